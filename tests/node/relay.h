// The checks the loopback node runs on a relayed transaction before it pools
// it: the consensus checks that need no chain, then the rings resolved from
// the node's own outputs, the key images against chain and pool, and the fee.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/verification_context.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "ringct/rctTypes.h"
#include "rpc/core_rpc_server_commands_defs.h"

namespace test_node
{
  // What the checks read of the chain. Called with the chain's lock held.
  class relay_view
  {
  public:
    virtual ~relay_view() = default;
    virtual std::uint8_t hf_version() const = 0;
    // Spent by a block of the chain, or by a transaction already pooled.
    virtual bool key_image_seen(const crypto::key_image &image) const = 0;
    // False when the output does not exist; `unlocked` applies the unlock
    // time of its transaction at the current height and time, `height` is
    // that of the block holding it.
    virtual bool ring_member(std::uint64_t amount, std::uint64_t index, rct::ctkey &member, bool &unlocked,
                             std::uint64_t &height) const = 0;
    // Blocks on the chain, the genesis block included.
    virtual std::uint64_t chain_height() const = 0;
    virtual std::uint64_t rct_outputs() const = 0;
  };

  struct relay_rules
  {
    std::uint64_t fee_per_byte = 0;
    std::uint64_t fee_quantization_mask = 1;
    bool sanity_checks = true;
    std::uint64_t fee_proof_start_height = 30000;
  };

  struct relay_verdict
  {
    cryptonote::tx_verification_context tvc{};
    bool sanity_check_failed = false;
    std::string reason; // empty when accepted
  };

  // `tx` is parsed from `blob`; its RingCT data is expanded in place.
  relay_verdict check_relayed_tx(cryptonote::transaction &tx, const cryptonote::blobdata &blob,
                                 const relay_view &view, const relay_rules &rules,
                                 cryptonote::rct_ver_cache_t &cache);

  // The refusal as the node reports it: status "Failed", one flag per broken
  // rule and "reason" naming them.
  void fill_refusal(const relay_verdict &verdict, cryptonote::COMMAND_RPC_SEND_RAW_TX::response &res);
}
