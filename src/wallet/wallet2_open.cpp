// Opening an existing wallet: its keys file under the keys-file lock, then
// its cache, with what older files may lack repaired on the way in, and the
// side stores that live beside the wallet file.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // A failed existence test is reported, not taken for a missing file.
    bool keys_file_present(const std::string &name, bool &exists)
    {
      std::error_code ec;
      exists = std::filesystem::exists(name, ec);
      return !ec;
    }

    bool side_file_present(const std::string &name)
    {
      std::error_code ec;
      return std::filesystem::exists(name, ec) && !ec;
    }

    bool is_zero_key(const rct::key &k)
    {
      return std::all_of(std::begin(k.bytes), std::end(k.bytes), [](unsigned char b) { return b == 0; });
    }

    // The message store's side of opening. A store that cannot be read
    // leaves the wallet usable without it; the file stays as it is.
    void read_message_store(wallet2 &w)
    {
      try
      {
        const mms::multisig_wallet_state state = w.get_multisig_wallet_state();
        w.get_message_store().read_from_file(state, w.m_mms_file, w.load_deprecated_formats());
      }
      catch (const std::exception &)
      {
        MERROR("Failed to initialize MMS, it will be unusable");
      }
    }
  }

  void wallet2::load(const std::string &wallet_, const larch::wipeable_string &password, const std::string &keys_buf,
                     const std::string &cache_buf)
  {
    clear();
    prepare_file_names(wallet_);

    const bool use_fs = !wallet_.empty();
    WALLET_THROW_IF((use_fs && !keys_buf.empty()) || (!use_fs && keys_buf.empty()), error::file_read_error,
                    "must load keys either from file system or from buffer");

    if (use_fs)
    {
      bool exists = false;
      const bool tested = keys_file_present(m_keys_file, exists);
      WALLET_THROW_IF(!tested || !exists, error::file_not_found, m_keys_file);

      // Taken first so that a wallet another program holds open is refused
      // before a byte of it is read.
      lock_keys_file();
      WALLET_THROW_IF(!is_keys_file_locked(), error::wallet_internal_error,
                      "internal error: \"" + m_keys_file + "\" is opened by another wallet program");

      // Released while the keys are read: reading may bring an older file up
      // to date, which replaces it under its own lock.
      unlock_keys_file();
      // A read that fails takes the lock back before it reports: the wallet
      // is still this program's, and a caller that finds the lock not held
      // takes the file to be open in another program. Should another one
      // have taken it meanwhile, the read's own error is still the one told.
      const auto retake_lock = [this] {
        try
        {
          lock_keys_file();
        }
        catch (const std::exception &)
        {
        }
      };
      bool keys_read = false;
      try
      {
        keys_read = load_keys(m_keys_file, password);
      }
      catch (...)
      {
        retake_lock();
        throw;
      }
      if (!keys_read)
        retake_lock();
      WALLET_THROW_IF(!keys_read, error::file_read_error, m_keys_file);
      MWARNING("Loaded wallet keys file, with public address: " << m_account.get_public_address_str(m_nettype));
      // Held from now on; a rewrite during reading may already have retaken it.
      // Another program that took it while the keys were read has the wallet
      // open: going on would let both write the same files, and the last
      // store would drop what the other recorded.
      lock_keys_file();
      WALLET_THROW_IF(!is_keys_file_locked(), error::wallet_internal_error,
                      "internal error: \"" + m_keys_file + "\" is opened by another wallet program");
    }
    else
    {
      WALLET_THROW_IF(!load_keys_buf(keys_buf, password), error::file_read_error, "failed to load keys from buffer");
    }

    // The cache of an older wallet may need the secret keys to decrypt it.
    wallet_keys_unlocker unlocker(*this,
                                  m_ask_password == AskPasswordToDecrypt && !m_unattended && !m_watch_only &&
                                      !m_is_background_wallet,
                                  password);

    load_wallet_cache(use_fs, cache_buf);

    // A daemon must not link this opening to the last through the client
    // identity of paid calls, unless the user asked for one identity.
    if (!m_persistent_rpc_client_id)
    {
      rct::key scalar = rct::skGen();
      set_rpc_client_secret_key(rct::rct2sk(scalar));
      memwipe(&scalar, sizeof(scalar));
    }

    // Older files kept placeholders of zero for multisig nonces never made.
    for (transfer_details &td : m_transfers)
      td.m_multisig_k.erase(std::remove_if(td.m_multisig_k.begin(), td.m_multisig_k.end(), is_zero_key),
                            td.m_multisig_k.end());

    cryptonote::block genesis;
    generate_genesis(genesis);
    const crypto::hash genesis_hash = cryptonote::get_block_hash_value(genesis);
    if (m_blockchain.empty())
    {
      m_blockchain.push_back(genesis_hash);
      m_last_block_reward = cryptonote::get_outs_money_amount(genesis.miner_tx);
    }
    else
    {
      check_genesis(genesis_hash);
    }

    trim_hashchain();

    if (m_subaddress_labels.empty())
      add_subaddress_account(tr("Primary account"));

    if (use_fs)
    {
      read_message_store(*this);
      try
      {
        process_background_cache_on_open();
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to process background cache on open: " << e.what());
      }
    }
  }

  void wallet2::process_background_cache_on_open()
  {
    if (m_wallet_file.empty() || m_background_syncing || m_is_background_wallet ||
        m_background_sync_type == BackgroundSyncOff)
      return;

    switch (m_background_sync_type)
    {
    case BackgroundSyncReusePassword:
    {
      const background_sync_data_t background_sync_data = m_background_sync_data;
      const hashchain background_synced_chain = m_blockchain;
      const uint64_t last_block_reward = m_last_block_reward;
      merge_or_drop_background_capture(background_sync_data, background_synced_chain, last_block_reward);
      return;
    }
    case BackgroundSyncCustomPassword:
    {
      const std::string background_keys_file = make_background_keys_file_name(m_wallet_file);
      const std::string background_wallet_file = make_background_wallet_file_name(m_wallet_file);
      const bool background_keys_file_exists = side_file_present(background_keys_file);
      const bool background_wallet_file_exists = side_file_present(background_wallet_file);

      WALLET_THROW_IF(!lock_background_keys_file(background_keys_file), error::background_wallet_already_open,
                      background_wallet_file);
      WALLET_THROW_IF(!m_custom_background_key, error::wallet_internal_error, "Custom background key not set");

      if (!background_keys_file_exists)
      {
        MDEBUG("Background keys file not found, restoring");
        store_background_keys(*m_custom_background_key);
      }

      if (!background_wallet_file_exists)
      {
        MDEBUG("Background cache not found, restoring");
        store_background_cache(*m_custom_background_key, true);
        return;
      }

      MDEBUG("Loading background cache");
      std::unique_ptr<wallet2> background_w2(new wallet2(m_nettype, 1, false));
      background_w2->m_is_background_wallet = true;
      background_w2->m_background_syncing = true;
      background_w2->m_background_sync_type = m_background_sync_type;
      background_w2->m_custom_background_key = m_custom_background_key;
      cryptonote::account_base account = m_account;
      account.forget_spend_key();
      background_w2->m_account = account;
      background_w2->clear();
      background_w2->prepare_file_names(background_wallet_file);
      background_w2->load_wallet_cache(true);

      try
      {
        process_background_cache(background_w2->m_background_sync_data, background_w2->m_blockchain,
                                 background_w2->m_last_block_reward);
      }
      catch (...)
      {
        // A capture whose merge failed is not kept for a later one (see
        // drop_unmerged_background_capture). This wallet's own chain never
        // moved under the view-key scan, so the next refresh finds whatever
        // the capture held.
        store_background_cache(*m_custom_background_key, true);
        throw;
      }
      store_background_cache(*m_custom_background_key, true);
      return;
    }
    default:
      WALLET_THROW(error::wallet_internal_error, "unknown background sync type");
    }
  }
}
