// The multisig RingCT transaction builder: it builds (initiator) or rebuilds
// and checks (every further signer) an unsigned transaction whose CLSAGs lack
// only their real responses and first challenges, and keeps one signing
// context per input from which the signers add their partial responses.
// Every operation reports failure by returning false.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <vector>

#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/tx_entries.h"
#include "multisig/multisig_clsag_context.h"
#include "ringct/rctTypes.h"

namespace cryptonote
{
  struct account_keys;
}

namespace multisig
{
  namespace signing
  {
    // Fills the extra of `unsigned_tx` from `extra`: the payment id for the
    // single recipient, R and the additional public keys, in canonical order.
    bool set_tx_extra(const cryptonote::account_keys &account_keys,
                      const std::vector<cryptonote::tx_destination_entry> &destinations,
                      const cryptonote::tx_destination_entry &change, const crypto::secret_key &tx_secret_key,
                      const crypto::public_key &tx_public_key,
                      const std::vector<crypto::public_key> &tx_aux_public_keys, const std::vector<uint8_t> &extra,
                      cryptonote::transaction &unsigned_tx);

    class tx_builder_ringct_t
    {
    public:
      tx_builder_ringct_t();
      ~tx_builder_ringct_t();
      tx_builder_ringct_t(const tx_builder_ringct_t &) = delete;
      tx_builder_ringct_t &operator=(const tx_builder_ringct_t &) = delete;

      // The initiator (reconstruction off) draws the entropy, the order of the
      // destinations and every random part, and writes the keys and the
      // transaction. A further signer (reconstruction on) gives the
      // initiator's data back and gets false unless everything it derives
      // again matches. Sources are sorted in place. On false whatever was
      // written stays written. A key that is no point throws.
      bool init(const cryptonote::account_keys &account_keys, const std::vector<uint8_t> &extra,
                uint32_t subaddr_account, const std::set<uint32_t> &subaddr_minor_indices,
                std::vector<cryptonote::tx_source_entry> &sources,
                std::vector<cryptonote::tx_destination_entry> &destinations,
                const cryptonote::tx_destination_entry &change, const rct::RCTConfig &rct_config, bool use_rct,
                bool reconstruction, crypto::secret_key &tx_secret_key,
                std::vector<crypto::secret_key> &tx_aux_secret_keys, crypto::secret_key &tx_secret_key_entropy,
                cryptonote::transaction &unsigned_tx);

      // The initiator's partial response for input `source`: two summed
      // commitments per position on G and on Hp(P_l), and its own two nonces.
      bool first_partial_sign(size_t source, const rct::keyV &total_alpha_G, const rct::keyV &total_alpha_H,
                              const rct::keyV &alpha, rct::key &c_0, rct::key &s);

      // A further signer's responses added to s for every input; x is the sum
      // of its key shares not yet used in this attempt. Nothing is written for
      // wrong list sizes; on a later failure the inputs before it stay written.
      bool next_partial_sign(const rct::keyM &total_alpha_G, const rct::keyM &total_alpha_H, const rct::keyM &alpha,
                             const rct::key &x, rct::keyV &c_0, rct::keyV &s);

      // Writes the summed responses and the first challenges into the CLSAGs.
      static bool finalize_tx(const std::vector<cryptonote::tx_source_entry> &sources, const rct::keyV &c_0,
                              const rct::keyV &s, cryptonote::transaction &unsigned_tx);

    private:
      bool initialized;
      bool reconstruction;
      rct::keyV initiator_key_shares; // secret
      std::vector<CLSAG_context_t> clsag_contexts;
    };
  }
}
