// Multisig transaction sets: the built transactions of a multisig wallet
// with the signers that have signed them, passed from signer to signer until
// enough have.
//
// Every signer of the group holds the view key the file is sealed under, so
// the seal says nothing about which signer wrote it. The reader therefore
// validates the transactions against this wallet and refuses a signer list
// naming anyone outside the group: a holder of the view key alone could
// otherwise make a set look fully signed, have its transaction keys stored,
// and lock the real co-signers out of it.
#include "wallet/wallet2.h"

#include <algorithm>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "wallet/wallet2_multisig_bodies.h"
#include "wallet/wallet2_tx_sets.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  wallet2::multisig_tx_set wallet2::start_multisig_tx_set(const std::vector<pending_tx> &ptx_vector) const
  {
    boost::optional<std::function<const crypto::key_image(uint64_t)>> resolver;
    sanity_check_pending_txs(ptx_vector, false, true, resolver, false);

    multisig_tx_set txs;
    txs.m_ptx = ptx_vector;
    for (const crypto::secret_key &msk : get_account().get_keys().m_multisig_keys)
    {
      const crypto::public_key signing_key = get_multisig_signing_public_key(msk);
      for (pending_tx &ptx : txs.m_ptx)
        for (multisig_sig &sig : ptx.multisig_sigs)
          sig.signing_keys.insert(signing_key);
    }
    txs.m_signers.insert(get_multisig_signer_public_key());
    return txs;
  }

  std::string wallet2::save_multisig_tx(multisig_tx_set txs)
  {
    MWARNING("saving " << txs.m_ptx.size() << " multisig transactions");
    for (pending_tx &ptx : txs.m_ptx)
    {
      // The builder's own nonces are its share of every attempt's secret:
      // they never leave the builder.
      for (cryptonote::tx_source_entry &src : ptx.construction_data.sources)
        memwipe(&src.multisig_kLRki.k, sizeof(src.multisig_kLRki.k));
      ptx.construction_data = tx_sets::construction_data_with_plain_payment_id(ptx, m_account.get_device());
    }

    std::string body;
    tx_sets::wiped_on_exit wipe_body{body};
    if (!multisig_files::write_tx_set_body(txs, body))
      return std::string();
    MDEBUG("Saving multisig unsigned tx data: " << body.size());
    const std::string sealed = encrypt_with_view_secret_key(body, true);
    forget_multisig_nonces(txs);
    return multisig_files::tx_set_magic + sealed;
  }

  bool wallet2::save_multisig_tx(const multisig_tx_set &txs, const std::string &filename)
  {
    const std::string text = save_multisig_tx(txs);
    if (text.empty())
      return false;
    return save_to_file(filename, text, false);
  }

  std::string wallet2::save_multisig_tx(const std::vector<pending_tx> &ptx_vector)
  {
    return save_multisig_tx(start_multisig_tx_set(ptx_vector));
  }

  bool wallet2::save_multisig_tx(const std::vector<pending_tx> &ptx_vector, const std::string &filename)
  {
    const std::string text = save_multisig_tx(ptx_vector);
    if (text.empty())
      return false;
    return save_to_file(filename, text, false);
  }

  void wallet2::forget_multisig_nonces(const multisig_tx_set &txs)
  {
    bool forgot = false;
    for (const pending_tx &ptx : txs.m_ptx)
      for (const size_t idx : ptx.construction_data.selected_transfers)
      {
        if (idx >= m_transfers.size())
          continue;
        std::vector<rct::key> &nonces = m_transfers[idx].m_multisig_k;
        if (nonces.empty())
          continue;
        memwipe(nonces.data(), nonces.size() * sizeof(rct::key));
        nonces.clear();
        forgot = true;
      }
    // The nonces must not come back from the wallet file after a restart.
    if (forgot)
      store();
  }

  bool wallet2::parse_multisig_tx_from_str(std::string multisig_tx_st, multisig_tx_set &exported_txs) const
  {
    const std::string &magic = multisig_files::tx_set_magic;
    if (multisig_tx_st.size() < magic.size() || multisig_tx_st.compare(0, magic.size(), magic) != 0)
    {
      MWARNING("Bad magic from multisig tx data");
      return false;
    }

    std::string body;
    tx_sets::wiped_on_exit wipe_body{body};
    try
    {
      body = decrypt_with_view_secret_key(multisig_tx_st.substr(magic.size()), true);
    }
    catch (const std::exception &e)
    {
      MWARNING("Failed to decrypt multisig tx data: " << e.what());
      return false;
    }

    multisig_tx_set txs;
    if (!multisig_files::read_tx_set_body(body, txs) &&
        (!m_load_deprecated_formats || !multisig_files::read_portable_tx_set_body(body, txs)))
    {
      MWARNING("Failed to parse multisig tx data");
      return false;
    }

    try
    {
      // The signer count decides when a set counts as fully signed: a key
      // outside the group would let a set with a signature missing be
      // completed and relayed as if it were whole.
      for (const crypto::public_key &signer : txs.m_signers)
        if (std::find(m_multisig_signers.begin(), m_multisig_signers.end(), signer) == m_multisig_signers.end())
          throw std::runtime_error("Signer is not a member of this multisig wallet");
      boost::optional<std::function<const crypto::key_image(uint64_t)>> resolver;
      sanity_check_pending_txs(txs.m_ptx, false, false, resolver, true);
    }
    catch (const std::exception &e)
    {
      MWARNING("Failed to validate multisig tx data: " << e.what());
      return false;
    }
    exported_txs = std::move(txs);
    return true;
  }

  bool wallet2::load_multisig_tx(cryptonote::blobdata blob, multisig_tx_set &exported_txs,
                                 std::function<bool(const multisig_tx_set &)> accept_func)
  {
    if (!parse_multisig_tx_from_str(blob, exported_txs))
    {
      MWARNING("Failed to parse multisig transaction from string");
      return false;
    }

    MINFO("Loaded multisig tx unsigned data from binary: " << exported_txs.m_ptx.size() << " transactions");
    // Until the last signer fills it, each ring's signature holds one zero
    // entry, at the position of the real output: the transaction as JSON
    // would name the spent output of every ring. Such a set is logged by
    // its prefix hashes, which the signatures do not change.
    const bool fully_signed = exported_txs.m_signers.size() >= m_multisig_threshold;
    for (const pending_tx &ptx : exported_txs.m_ptx)
    {
      if (fully_signed)
        MWARNING(cryptonote::obj_to_json_str(ptx.tx));
      else
        MWARNING("multisig tx prefix hash " << cryptonote::get_transaction_prefix_hash(ptx.tx) << ", "
                                            << exported_txs.m_signers.size() << "/" << m_multisig_threshold
                                            << " signers");
    }

    if (accept_func && !accept_func(exported_txs))
    {
      MINFO("Transactions rejected by callback");
      return false;
    }

    // A fully signed set is ready to relay: its transaction keys are kept
    // for the proofs that need them, once its inputs check out here.
    if (!fully_signed)
      return true;
    for (const pending_tx &ptx : exported_txs.m_ptx)
    {
      const crypto::hash txid = cryptonote::get_transaction_hash(ptx.tx);
      if (!m_store_tx_info)
        continue;
      for (const size_t idx : ptx.construction_data.selected_transfers)
        WALLET_THROW_IF(idx >= m_transfers.size() || !m_transfers[idx].m_key_image_known,
                        error::multisig_import_needed);
      try
      {
        sanity_check_pending_tx(ptx, false, true, boost::none, true);
      }
      catch (const std::exception &e)
      {
        MWARNING("load_multisig_tx failed: " << e.what());
        return false;
      }
      m_tx_keys[txid] = ptx.tx_key;
      m_additional_tx_keys[txid] = ptx.additional_tx_keys;
    }
    return true;
  }

  bool wallet2::load_multisig_tx_from_file(const std::string &filename, multisig_tx_set &exported_txs,
                                           std::function<bool(const multisig_tx_set &)> accept_func)
  {
    std::string text;
    if (!tx_sets::read_set_file(filename, text))
      return false;
    if (!load_multisig_tx(text, exported_txs, accept_func))
    {
      MWARNING("Failed to parse multisig tx data from " << filename);
      return false;
    }
    return true;
  }
}
