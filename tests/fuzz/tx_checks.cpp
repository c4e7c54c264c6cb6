// A relayed transaction blob meets the node's checks that need no chain:
// the semantic rules, the output rules of every hard-fork version, the RingCT
// semantics (range proofs included), the ring sanity heuristic and the Founder
// payment check. None may crash, and the one-transaction check and the
// block-supplement check must reach the same verdict. Two refusals arrive as
// exceptions, which the node's caller turns into a false result: a key image
// that is not a curve point (the semantic rules' scalar multiplication), and
// a Bulletproof transaction of more than 16 outputs (its weight).

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_extra.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/cryptonote_core.h"
#include "cryptonote_core/tx_sanity_check.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "misc_log_ex.h"
#include "quiet_logs.h"
#include "nft/founder_payment.h"
#include "nft/markers.h"

namespace
{
  // The versions where the output rules change, and the fewer where the
  // semantic rules do (each semantic pass multiplies every key image by the
  // group order, so it runs only where it can differ).
  const uint8_t output_rule_forks[] = {1, 2, 3, 8, 9, 10, 11, 13, 14, 15, 16};
  const uint8_t semantic_rule_forks[] = {5, 6, 15, 16};

  bool any_failure_flag(const cryptonote::tx_verification_context &tvc)
  {
    return tvc.m_verification_failed || tvc.m_invalid_input || tvc.m_invalid_output || tvc.m_too_big ||
           tvc.m_overspend;
  }
}

namespace
{
  int founder_check(const cryptonote::transaction &tx)
  {
    std::vector<cryptonote::tx_extra_field> fields;
    cryptonote::parse_tx_extra(tx.extra, fields);
    for (const cryptonote::tx_extra_field &f : fields)
    {
      const auto *purchase = boost::get<cryptonote::tx_extra_tvk_nft_purchase>(&f);
      cryptonote::tvk_nft::purchase_marker marker;
      if (purchase && cryptonote::tvk_nft::parse_purchase_marker(purchase->marker, marker))
        cryptonote::tvk_nft::verify_founder_payment(tx, marker, cryptonote::MAINNET);
    }
    return 0;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::build_logs_but_write_none({"default", "verify", "blockchain", "cn", "serialization", "ringct", "perf.blockchain"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const cryptonote::blobdata blob(reinterpret_cast<const char *>(data), size);

  // Parses the blob itself, so it sees inputs that do not parse as well.
  cryptonote::tx_sanity_check(blob, 1000000);

  cryptonote::transaction tx;
  if (!cryptonote::parse_and_validate_tx_from_blob(blob, tx))
    return 0;

  for (uint8_t hf : semantic_rule_forks)
  {
    cryptonote::tx_verification_context semantic{};
    try
    {
      const bool semantic_ok = cryptonote::core::check_tx_semantic(tx, semantic, hf);
      if (semantic_ok == semantic.m_verification_failed)
        abort(); // a refusal must say so, and a pass must leave no mark
    }
    catch (const std::exception &)
    {
    }
  }
  for (uint8_t hf : output_rule_forks)
  {
    cryptonote::tx_verification_context outputs{};
    if (cryptonote::Blockchain::check_tx_outputs(tx, outputs, hf) == outputs.m_invalid_output)
      abort();
  }

  // The costly RingCT semantics run at the current version only.
  const uint8_t hf = 16;
  cryptonote::tx_verification_context single{};
  int single_verdict = -1; // thrown
  try
  {
    single_verdict = cryptonote::verify_non_input_consensus(tx, single, hf) ? 1 : 0;
    if (single_verdict == 1 && any_failure_flag(single))
      abort();
  }
  catch (const std::exception &)
  {
  }

  // A transaction without inputs has no id; the map only needs some key.
  crypto::hash id = crypto::null_hash;
  cryptonote::get_transaction_hash(tx, id);
  // The supplement repeats the range-proof batch, the dearest step by far;
  // one input in eight, picked by its id, is enough to hold the two paths
  // together and leaves the rest of the time to new inputs.
  if ((id.data[0] & 7) != 0)
    return founder_check(tx);
  cryptonote::pool_supplement ps;
  ps.txs_by_txid[id] = {tx, blob};
  cryptonote::tx_verification_context batch{};
  int batch_verdict = -1;
  try
  {
    batch_verdict = cryptonote::verify_pool_supplement_non_input_consensus(ps, batch, hf) ? 1 : 0;
  }
  catch (const std::exception &)
  {
  }
  // Only a pass marks the supplement as checked.
  if (batch_verdict != single_verdict || ps.nic_verified_hf_version.load() != (batch_verdict == 1 ? hf : 0))
    abort();

  return founder_check(tx);
}
