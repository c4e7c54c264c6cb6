// A co-signer's partial signatures over a multisig transaction set, and the
// completion of the transactions by the signer who brings the set to the
// threshold.
//
// All work happens on a copy of the set: a refusal at any point leaves the
// caller's set as it was, so that it can be handed to another signer. Nonces
// handed out before a refusal stay consumed, as a nonce that may have been
// used must never be used again.
#include "wallet/wallet2.h"

#include <utility>

#include "crypto/crypto-ops.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "multisig/multisig_tx_builder_ringct.h"
#include "ringct/rctOps.h"
#include "wallet/pending_tx_validation.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // One attempt's secrets: a pair of nonces per input and the sum of the
    // key shares the attempt still lacks.
    struct attempt_secrets
    {
      explicit attempt_secrets(size_t inputs) : nonces(inputs, rct::keyV(2, rct::key{})), skey{} {}
      ~attempt_secrets()
      {
        for (rct::keyV &pair : nonces)
          memwipe(pair.data(), pair.size() * sizeof(rct::key));
        memwipe(&skey, sizeof(skey));
      }
      attempt_secrets(const attempt_secrets &) = delete;
      attempt_secrets &operator=(const attempt_secrets &) = delete;

      rct::keyM nonces;
      rct::key skey;
    };

    bool shares_a_key(const std::unordered_set<crypto::public_key> &a, const std::unordered_set<crypto::public_key> &b)
    {
      for (const crypto::public_key &key : a)
        if (b.count(key))
          return true;
      return false;
    }
  }

  bool wallet2::sign_multisig_tx(multisig_tx_set &exported_txs, std::vector<crypto::hash> &txids)
  {
    tools::wallet::check_consistent_ins_outs(exported_txs.m_ptx);
    for (const pending_tx &ptx : exported_txs.m_ptx)
      tools::wallet::sanity_check_tx_construction_data(ptx.construction_data);

    multisig_tx_set txs = exported_txs;
    std::vector<crypto::hash> completed;
    const crypto::public_key local_signer = get_multisig_signer_public_key();

    WALLET_THROW_IF(txs.m_ptx.empty(), error::wallet_internal_error, "No tx found");
    WALLET_THROW_IF(txs.m_signers.find(local_signer) != txs.m_signers.end(), error::wallet_internal_error,
                    "Transaction already signed by this private key");
    WALLET_THROW_IF(txs.m_signers.size() > m_multisig_threshold, error::wallet_internal_error,
                    "Transaction was signed by too many signers");
    WALLET_THROW_IF(txs.m_signers.size() == m_multisig_threshold, error::wallet_internal_error,
                    "Transaction is already fully signed");
    WALLET_THROW_IF(frozen(txs), error::wallet_internal_error, "Will not sign multisig tx containing frozen outputs");
    for (const pending_tx &ptx : txs.m_ptx)
      for (const size_t idx : ptx.construction_data.selected_transfers)
        WALLET_THROW_IF(idx >= m_transfers.size() || !m_transfers[idx].m_key_image_known,
                        error::multisig_import_needed);

    const cryptonote::account_keys &keys = get_account().get_keys();
    const bool completes = txs.m_signers.size() + 1 >= m_multisig_threshold;
    std::vector<std::pair<crypto::hash, size_t>> keys_to_remember;
    for (size_t n = 0; n < txs.m_ptx.size(); ++n)
    {
      pending_tx &ptx = txs.m_ptx[n];
      WALLET_THROW_IF(ptx.multisig_sigs.empty(), error::wallet_internal_error, "No signatures found in multisig tx");
      const tx_construction_data &cd = ptx.construction_data;
      MINFO(" " << (n + 1) << ": " << cd.sources.size() << " inputs, ring size "
                << (cd.sources.empty() ? 0 : cd.sources[0].outputs.size()) << ", signed by "
                << txs.m_signers.size() << "/" << m_multisig_threshold);

      // The builder rebuilds the transaction from the construction data and
      // signs that one, whatever the set's own transaction says (its extra,
      // its RingCT type). A set whose transaction differs would be completed
      // under a txid no node accepts, with this signer's nonces spent and a
      // tx key kept for it: it is refused before any nonce is taken, and the
      // rebuilt transaction is the one completed.
      multisig::signing::tx_builder_ringct_t builder;
      std::vector<cryptonote::tx_source_entry> sources = cd.sources;
      std::vector<cryptonote::tx_destination_entry> destinations = cd.splitted_dsts;
      crypto::secret_key tx_key = ptx.tx_key;
      std::vector<crypto::secret_key> additional_tx_keys = ptx.additional_tx_keys;
      crypto::secret_key entropy = ptx.multisig_tx_key_entropy;
      cryptonote::transaction rebuilt = ptx.tx;
      WALLET_THROW_IF(!builder.init(keys, cd.extra, cd.subaddr_account, cd.subaddr_indices, sources, destinations,
                                    cd.change_dts, cd.rct_config, cd.use_rct, true, tx_key, additional_tx_keys, entropy,
                                    rebuilt),
                      error::wallet_internal_error, "error: multisig::signing::tx_builder_ringct_t::init");
      if (cryptonote::tx_to_blob(rebuilt) != cryptonote::tx_to_blob(ptx.tx))
      {
        MERROR("Multisig tx " << (n + 1) << " is not the one its construction data makes");
        WALLET_THROW(error::wallet_internal_error, "error: multisig::signing::tx_builder_ringct_t::init");
      }

      sanity_check_pending_tx(ptx, false, true, boost::none, false);

      for (multisig_sig &sig : ptx.multisig_sigs)
      {
        if (sig.ignore.count(local_signer))
          continue;
        attempt_secrets secrets(cd.selected_transfers.size());
        for (size_t i = 0; i < cd.selected_transfers.size(); ++i)
          for (size_t slot = 0; slot < 2; ++slot)
            get_multisig_k(cd.selected_transfers[i], sig.used_L, secrets.nonces[i][slot]);
        for (const crypto::secret_key &msk : keys.m_multisig_keys)
        {
          const crypto::public_key signing_key = get_multisig_signing_public_key(msk);
          if (sig.signing_keys.insert(signing_key).second)
            sc_add(secrets.skey.bytes, secrets.skey.bytes, rct::sk2rct(msk).bytes);
        }
        WALLET_THROW_IF(!builder.next_partial_sign(sig.total_alpha_G, sig.total_alpha_H, secrets.nonces, secrets.skey,
                                                   sig.c_0, sig.s),
                        error::wallet_internal_error, "error: multisig::signing::tx_builder_ringct_t::next_partial_sign");
      }

      if (!completes)
        continue;
      // The attempt that completes is the one whose left-out signers are
      // neither this one nor any that already signed.
      bool finalized = false;
      for (const multisig_sig &sig : ptx.multisig_sigs)
      {
        if (sig.ignore.count(local_signer))
          continue;
        if (!sig.ignore.empty() && !txs.m_signers.empty() && shares_a_key(sig.ignore, txs.m_signers))
          continue;
        WALLET_THROW_IF(finalized, error::wallet_internal_error, "More than one transaction is final");
        WALLET_THROW_IF(!multisig::signing::tx_builder_ringct_t::finalize_tx(sources, sig.c_0, sig.s, rebuilt),
                        error::wallet_internal_error, "error: multisig::signing::tx_builder_ringct_t::finalize_tx");
        finalized = true;
      }
      WALLET_THROW_IF(!finalized, error::wallet_internal_error,
                      "Unable to finalize the transaction: the ignore sets for these tx attempts seem to be malformed.");
      ptx.tx = std::move(rebuilt);
      const crypto::hash txid = cryptonote::get_transaction_hash(ptx.tx);
      completed.push_back(txid);
      if (m_store_tx_info)
        keys_to_remember.emplace_back(txid, n);
    }

    txs.m_signers.insert(local_signer);
    forget_multisig_nonces(txs);
    for (const auto &entry : keys_to_remember)
    {
      m_tx_keys[entry.first] = txs.m_ptx[entry.second].tx_key;
      m_additional_tx_keys[entry.first] = txs.m_ptx[entry.second].additional_tx_keys;
    }
    exported_txs = std::move(txs);
    txids = std::move(completed);
    return true;
  }

  bool wallet2::sign_multisig_tx(multisig_tx_set &exported_txs, const std::string &filename,
                                 std::vector<crypto::hash> &txids)
  {
    if (!sign_multisig_tx(exported_txs, txids))
      return false;
    return save_multisig_tx(exported_txs, filename);
  }

  bool wallet2::sign_multisig_tx_from_file(const std::string &filename, std::vector<crypto::hash> &txids,
                                           std::function<bool(const multisig_tx_set &)> accept_func)
  {
    multisig_tx_set exported_txs;
    if (!load_multisig_tx_from_file(filename, exported_txs, accept_func))
      return false;
    return sign_multisig_tx(exported_txs, filename, txids);
  }
}
