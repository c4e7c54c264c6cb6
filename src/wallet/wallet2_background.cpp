// Background sync: choosing the mode, entering and leaving it, the merge of
// what a view-key-only scan captured, and the background wallet files that a
// custom background password keeps beside the wallet.
//
// While syncing, the wallet holds no spend key. In custom mode it also drops
// its private user data and its cache key, so that what stays in memory (and
// what the background files hold) is no more than a program knowing only the
// background password may see.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "memwipe.h"
#include "misc_log_ex.h"
#include "serialization/binary_archive.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Runs `f` when the scope ends, however it ends.
    template <class F>
    class on_scope_exit
    {
    public:
      explicit on_scope_exit(F f) : m_f(std::move(f)) {}
      ~on_scope_exit() { m_f(); }
      on_scope_exit(const on_scope_exit &) = delete;
      on_scope_exit &operator=(const on_scope_exit &) = delete;

    private:
      F m_f;
    };

    // The cache body holds the view key and the owned outputs in the clear:
    // it is measured first and written once into a wiping buffer of its
    // exact size, so no reallocation leaves a copy behind.
    bool serialize_cache_body(wallet2 &w, larch::wipeable_string &body)
    {
      size_t size = 0;
      if (!wallet2_detail::measure_cache_body(w, size))
        return false;
      body.resize(size);
      return wallet2_detail::write_cache_body(w, body.data(), body.size());
    }

    bool deserialize_cache_body(wallet2 &w, const larch::wipeable_string &body)
    {
      binary_archive<false> ar(body.data(), body.size());
      return w.serialize(ar) && ar.good() && ar.eof();
    }
  }

  void validate_background_cache_password_usage(wallet2::BackgroundSyncType background_sync_type,
                                                const boost::optional<larch::wipeable_string> &background_cache_password,
                                                bool multisig, bool watch_only, bool key_on_device)
  {
    const char *const unsupported = multisig     ? "Background sync not implemented for multisig wallets"
                                    : watch_only ? "Background sync not implemented for view only wallets"
                                                 : "Background sync not implemented for HW wallets";
    WALLET_THROW_IF(multisig || watch_only || key_on_device, error::wallet_internal_error, unsupported);
    switch (background_sync_type)
    {
    case wallet2::BackgroundSyncOff:
      WALLET_THROW(error::wallet_internal_error, "background sync is not enabled");
    case wallet2::BackgroundSyncReusePassword:
      WALLET_THROW_IF(background_cache_password, error::wallet_internal_error,
                      "unexpected custom background cache password");
      break;
    case wallet2::BackgroundSyncCustomPassword:
      WALLET_THROW_IF(!background_cache_password, error::wallet_internal_error,
                      "expected custom background cache password");
      break;
    default:
      WALLET_THROW(error::wallet_internal_error, "unknown background sync type");
    }
  }

  // ---- choosing, entering and leaving the mode ------------------------------------

  void wallet2::setup_background_sync(BackgroundSyncType background_sync_type,
                                      const larch::wipeable_string &wallet_password,
                                      const boost::optional<larch::wipeable_string> &background_cache_password)
  {
    MDEBUG("Setting background sync to type " << static_cast<int>(background_sync_type));
    WALLET_THROW_IF(m_background_syncing || m_is_background_wallet, error::wallet_internal_error,
                    "Can't set background sync type from an existing background cache");
    verify_password_with_cached_key(wallet_password);

    if (background_sync_type != BackgroundSyncOff)
      validate_background_cache_password_usage(background_sync_type, background_cache_password, m_multisig,
                                               m_watch_only, key_on_device());

    WALLET_THROW_IF(background_sync_type == BackgroundSyncCustomPassword && wallet_password == background_cache_password,
                    error::background_custom_password_same_as_wallet_password);

    // A custom password is always applied again: that is how a new one
    // replaces the old.
    if (background_sync_type == m_background_sync_type && background_sync_type != BackgroundSyncCustomPassword)
      return;

    // Only a wallet in custom mode made background files. Under any other
    // mode, files of those names are someone else's: "w.background" may be
    // a wallet of its own. They are neither removed nor written over, so a
    // mode that could write there is refused while one is in the way, and
    // turning the mode off leaves them alone.
    const bool own_background_files = m_background_sync_type == BackgroundSyncCustomPassword;
    if (!m_wallet_file.empty() && (own_background_files || background_sync_type != BackgroundSyncOff))
    {
      const std::string old_background_wallet_file = make_background_wallet_file_name(m_wallet_file);
      const std::string old_background_keys_file = make_background_keys_file_name(m_wallet_file);
      const std::string old_background_address_file = old_background_wallet_file + ".address.txt";

      const struct
      {
        const std::string &name;
        const char *error;
      } old_files[] = {
          {old_background_wallet_file, "Error deleting background wallet file: "},
          {old_background_keys_file, "Error deleting background keys file: "},
          {old_background_address_file, "Error deleting background address file: "},
      };
      if (!own_background_files)
        for (const auto &file : old_files)
          WALLET_THROW_IF(file_present(file.name), error::file_exists, file.name);

      // Held while the files go, so that no background wallet program has
      // them open meanwhile; on Linux a locked file can still be removed.
      WALLET_THROW_IF(!lock_background_keys_file(old_background_keys_file), error::background_wallet_already_open,
                      old_background_wallet_file);

      for (const auto &file : old_files)
      {
        if (std::filesystem::exists(file.name) && !std::filesystem::remove(file.name))
          MERROR(file.error << file.name);
      }
    }

    m_background_sync_type = background_sync_type;
    m_custom_background_key = boost::none;

    switch (background_sync_type)
    {
    case BackgroundSyncOff:
    case BackgroundSyncReusePassword:
      rewrite(m_wallet_file, wallet_password);
      break;
    case BackgroundSyncCustomPassword:
      write_background_sync_wallet(wallet_password, *background_cache_password);
      break;
    default:
      WALLET_THROW(error::wallet_internal_error, "unknown background sync type");
    }

    MDEBUG("Done setting background sync type");
  }

  void wallet2::write_background_sync_wallet(const larch::wipeable_string &wallet_password,
                                             const larch::wipeable_string &background_cache_password)
  {
    MDEBUG("Storing background sync wallet");
    WALLET_THROW_IF(m_background_sync_type != BackgroundSyncCustomPassword, error::wallet_internal_error,
                    "Can only write a background sync wallet when using a custom background password");
    WALLET_THROW_IF(m_background_syncing || m_is_background_wallet, error::wallet_internal_error,
                    "Can't write background sync wallet from an existing background cache");
    WALLET_THROW_IF(wallet_password == background_cache_password,
                    error::background_custom_password_same_as_wallet_password);

    // chacha_key wipes itself and lives in locked pages.
    crypto::chacha_key custom_background_key;
    derive_background_keys_file_key(background_cache_password, custom_background_key, m_kdf_rounds);
    m_custom_background_key = custom_background_key;

    if (!m_wallet_file.empty() && !m_keys_file.empty())
    {
      store_background_keys(custom_background_key);
      store_background_cache(custom_background_key, true);
      // The main keys file carries the key from now on, so that every store
      // can renew the background files without asking for their password.
      const bool r = store_keys(m_keys_file, wallet_password, false);
      WALLET_THROW_IF(!r, error::file_save_error, m_keys_file);
      MDEBUG("Background sync wallet saved successfully");
    }
  }

  void wallet2::start_background_sync()
  {
    WALLET_THROW_IF(m_background_sync_type == BackgroundSyncOff, error::wallet_internal_error,
                    "must setup background sync first before using background sync");
    WALLET_THROW_IF(m_is_background_wallet, error::wallet_internal_error,
                    "Can't start background syncing from a background wallet (it is always background syncing)");

    MDEBUG("Starting background sync");
    if (m_background_syncing)
    {
      MDEBUG("Already background syncing");
      return;
    }

    if (m_background_sync_type == BackgroundSyncCustomPassword && !m_wallet_file.empty())
    {
      // Written while the wallet still holds everything: its own files are
      // where the private data comes back from when syncing stops.
      store();
      clear_private_data();
      memwipe(m_cache_key.data(), m_cache_key.size());
    }

    reset_background_sync_data(m_background_sync_data);
    m_background_syncing = true;
    m_account.forget_spend_key();

    MDEBUG("Background sync started at height " << m_background_sync_data.start_height);
  }

  void wallet2::stop_background_sync(const larch::wipeable_string &wallet_password,
                                     const crypto::secret_key &spend_secret_key)
  {
    MDEBUG("Stopping background sync");

    // Whether `key` is the secret half of the account's public spend key;
    // after the reload below, of the account as read back from the file.
    const auto verify_spend_key = [this](const crypto::secret_key &key) {
      if (key == crypto::secret_key())
        return false;
      crypto::public_key public_key;
      if (!crypto::secret_key_to_public_key(key, public_key))
        return false;
      return public_key == m_account.get_keys().m_account_address.m_spend_public_key;
    };

    // secret_key lives in locked pages and wipes itself on every exit.
    crypto::secret_key recovered_spend_key = crypto::secret_key();
    if (!m_wallet_file.empty())
    {
      WALLET_THROW_IF(!verify_password(wallet_password, recovered_spend_key), error::invalid_password);
    }
    else
    {
      verify_password_with_cached_key(wallet_password);
    }

    if (spend_secret_key != crypto::secret_key())
    {
      WALLET_THROW_IF(!m_wallet_file.empty() && spend_secret_key != recovered_spend_key, error::invalid_spend_key);
      MDEBUG("Setting spend secret key with the provided key");
      recovered_spend_key = spend_secret_key;
    }

    WALLET_THROW_IF(!verify_spend_key(recovered_spend_key), error::invalid_spend_key);
    WALLET_THROW_IF(m_background_sync_type == BackgroundSyncOff, error::wallet_internal_error,
                    "must setup background sync first before using background sync");
    WALLET_THROW_IF(m_is_background_wallet, error::wallet_internal_error,
                    "Can't stop background syncing from a background wallet");

    if (!m_background_syncing)
      return;

    const background_sync_data_t background_sync_data = m_background_sync_data;
    const hashchain background_synced_chain = m_blockchain;
    const uint64_t last_block_reward = m_last_block_reward;

    if (m_background_sync_type == BackgroundSyncCustomPassword && !m_wallet_file.empty())
    {
      load(m_wallet_file, wallet_password);
      WALLET_THROW_IF(!verify_spend_key(recovered_spend_key), error::invalid_spend_key);
    }

    m_background_syncing = false;
    m_account.set_spend_key(recovered_spend_key);

    const bool reencrypt = m_ask_password == AskPasswordToDecrypt && !m_unattended && !m_watch_only;
    // Runs from a destructor, also while the exception of a failed merge
    // unwinds the stack: an exception leaving it there would end the
    // program, so a failure to encrypt is logged and the merge's own
    // outcome is what the caller learns.
    const on_scope_exit reencrypt_keys([&]() {
      if (!reencrypt)
        return;
      try
      {
        encrypt_keys(wallet_password);
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to re-encrypt wallet keys: " << e.what());
      }
    });

    merge_or_drop_background_capture(background_sync_data, background_synced_chain, last_block_reward);

    MDEBUG("Background sync stopped");
  }

  void wallet2::reset_background_sync_data(background_sync_data_t &background_sync_data)
  {
    background_sync_data.first_refresh_done = false;
    background_sync_data.start_height = get_blockchain_current_height();
    background_sync_data.txs.clear();
    background_sync_data.wallet_refresh_from_block_height = m_refresh_from_block_height;
    background_sync_data.subaddress_lookahead_major = m_subaddress_lookahead_major;
    background_sync_data.subaddress_lookahead_minor = m_subaddress_lookahead_minor;
    background_sync_data.wallet_refresh_type = m_refresh_type;
  }

  void wallet2::merge_or_drop_background_capture(const background_sync_data_t &background_sync_data,
                                                 const hashchain &background_synced_chain,
                                                 const uint64_t last_block_reward)
  {
    bool merged = false;
    try
    {
      merged = merge_background_cache(background_sync_data, background_synced_chain, last_block_reward);
    }
    catch (...)
    {
      drop_unmerged_background_capture(background_sync_data.start_height);
      throw;
    }
    // A capture without an entry is one whose scan recorded nothing here;
    // it is also what the wallet holds between two syncs, and the chain
    // above its start height is then the one the full keys scanned.
    if (merged || background_sync_data.txs.empty())
      reset_background_sync_data(m_background_sync_data);
    else
      drop_unmerged_background_capture(background_sync_data.start_height);
  }

  // A capture that was not merged, because the merge failed or skipped it,
  // is never tried again. By a later try the wallet's own refresh has gone
  // past the capture, and replaying the capture alone would detach
  // everything that refresh found; a capture as a failed detach leaves it,
  // its entries gone and its first refresh done, would detach all the wallet
  // has from the start height on. So the capture is reset.
  //
  // In reuse mode the view-key scan moved the wallet's own chain on, and the
  // outputs it recorded there lack their key images and spends; a scan that
  // ended part-way, with its first refresh never done, leaves that chain as
  // well. The chain goes back to where the capture began, as the merge's
  // detach would have taken it, and the next refresh finds it all again with
  // the full keys. In custom mode the wallet's own cache never moved: the
  // view-key scan ran on the background wallet's, and the next refresh goes
  // on from where this wallet stood.
  void wallet2::drop_unmerged_background_capture(const uint64_t start_height)
  {
    const on_scope_exit reset([this]() { reset_background_sync_data(m_background_sync_data); });
    if (m_background_sync_type == BackgroundSyncReusePassword && m_blockchain.size() > start_height)
      detach_blockchain(start_height);
  }

  void wallet2::clear_private_data()
  {
    for (auto &entry : m_confirmed_txs)
      entry.second.m_dests.clear();
    for (auto &entry : m_unconfirmed_txs)
      entry.second.m_dests.clear();
    for (transfer_details &td : m_transfers)
      td.m_frozen = false;
    // The key types wipe themselves as they are destroyed.
    m_tx_keys.clear();
    m_additional_tx_keys.clear();
    m_tx_notes.clear();
    m_address_book.clear();
    m_subaddress_labels.clear();
    m_attributes.clear();
    m_account_tags.first.clear();
    m_account_tags.second.clear();
  }

  // ---- the merge ----------------------------------------------------------------

  void wallet2::process_background_cache(const background_sync_data_t &background_sync_data,
                                         const hashchain &background_synced_chain, uint64_t last_block_reward)
  {
    merge_background_cache(background_sync_data, background_synced_chain, last_block_reward);
  }

  bool wallet2::merge_background_cache(const background_sync_data_t &background_sync_data,
                                       const hashchain &background_synced_chain, uint64_t last_block_reward)
  {
    m_processing_background_cache = true;
    const on_scope_exit clear_flag([this]() { m_processing_background_cache = false; });

    if (m_background_syncing)
      return false;
    if (m_multisig || m_watch_only || key_on_device())
      return false;

    if (!background_sync_data.first_refresh_done)
    {
      MDEBUG("Skipping processing background cache, background cache has not synced yet");
      return false;
    }

    const size_t background_height = background_synced_chain.size();
    const size_t wallet_height = m_blockchain.size();
    MDEBUG("Background cache height " << background_height << " , wallet height " << wallet_height);
    if (background_height < wallet_height)
    {
      MWARNING("Skipping processing background cache, synced height is higher than background cache");
      return false;
    }

    // Each test holds when the background scan covered less than this
    // wallet would: a later start, fewer subaddresses, or a refresh type
    // that skips more.
    if (m_refresh_from_block_height < background_sync_data.wallet_refresh_from_block_height ||
        background_sync_data.subaddress_lookahead_major < m_subaddress_lookahead_major ||
        background_sync_data.subaddress_lookahead_minor < m_subaddress_lookahead_minor ||
        static_cast<int>(m_refresh_type) < static_cast<int>(background_sync_data.wallet_refresh_type))
    {
      MWARNING("Skipping processing background cache, background wallet sync settings did not match main wallet's");
      MDEBUG("Wallet settings: "
             << ", m_refresh_from_block_height: " << m_refresh_from_block_height << " vs "
             << background_sync_data.wallet_refresh_from_block_height
             << ", m_subaddress_lookahead_major: " << m_subaddress_lookahead_major << " vs "
             << background_sync_data.subaddress_lookahead_major
             << ", m_subaddress_lookahead_minor: " << m_subaddress_lookahead_minor << " vs "
             << background_sync_data.subaddress_lookahead_minor << ", m_refresh_type: " << m_refresh_type << " vs "
             << background_sync_data.wallet_refresh_type);
      return false;
    }

    // Capture order is chain order; a pair whose indices run against its
    // heights means the state cannot be replayed as captured.
    std::vector<std::pair<crypto::hash, background_synced_tx_t>> txs(background_sync_data.txs.begin(),
                                                                     background_sync_data.txs.end());
    std::sort(txs.begin(), txs.end(),
              [](const std::pair<crypto::hash, background_synced_tx_t> &l,
                 const std::pair<crypto::hash, background_synced_tx_t> &r) {
                const uint64_t left_index = l.second.index_in_background_sync_data;
                const uint64_t right_index = r.second.index_in_background_sync_data;
                WALLET_THROW_IF((left_index < right_index && l.second.height > r.second.height) ||
                                    (left_index > right_index && l.second.height < r.second.height),
                                error::wallet_internal_error, "Unexpected background sync data order");
                return left_index < right_index;
              });

    if (!txs.empty() && txs.front().second.height < background_sync_data.start_height)
      MWARNING("First tx in background cache has height (" << txs.front().second.height
                                                           << ") lower than sync start height ("
                                                           << background_sync_data.start_height << ")");

    MDEBUG("Processing " << txs.size() << " background synced txs starting from height "
                         << background_sync_data.start_height);

    detached_blockchain_data dbd = detach_blockchain(background_sync_data.start_height);

    // A replay that fails part-way leaves nothing of itself. The chain stays
    // cut at the start height, so the next refresh brings these transactions
    // in again, and a transaction seen a second time adds a second payment,
    // of amount 0.
    try
    {
      for (const auto &entry : txs)
      {
        const crypto::hash &txid = entry.first;
        const background_synced_tx_t &btx = entry.second;
        MDEBUG("Processing background synced tx " << txid);
        process_new_transaction(txid, btx.tx, btx.output_indices, btx.height, 0, btx.block_timestamp,
                                cryptonote::is_coinbase(btx.tx), false, btx.double_spend_seen, tx_cache_data(),
                                nullptr, true);

        // What the user entered as destinations is nowhere in the chain.
        const auto confirmed = m_confirmed_txs.find(txid);
        const auto dests = dbd.detached_confirmed_txs_dests.find(txid);
        if (confirmed != m_confirmed_txs.end() && dests != dbd.detached_confirmed_txs_dests.end())
          confirmed->second.m_dests = std::move(dests->second);
      }
    }
    catch (...)
    {
      detach_blockchain(background_sync_data.start_height);
      throw;
    }

    m_blockchain = background_synced_chain;
    m_last_block_reward = last_block_reward;

    MDEBUG("Finished processing background sync data");
    return true;
  }

  // ---- the background wallet files ----------------------------------------------

  void wallet2::store_background_keys(const crypto::chacha_key &custom_background_key)
  {
    MDEBUG("Storing background keys");
    WALLET_THROW_IF(m_wallet_file.empty(), error::wallet_internal_error,
                    "No wallet file known, can't store background keys");

    const std::string background_keys_file = make_background_keys_file_name(m_wallet_file);
    const bool r = store_keys(background_keys_file, custom_background_key, false, true);
    WALLET_THROW_IF(!r, error::file_save_error, background_keys_file);
    // The writer leaves the lock on the file it put in place.
    if (is_background_keys_file_locked())
      m_background_keys_file_locked_name = background_keys_file;
    WALLET_THROW_IF(!is_background_keys_file_locked(), error::wallet_internal_error,
                    background_keys_file + "\" should be locked");

    if (m_nettype != cryptonote::MAINNET)
    {
      const std::string background_address_file = make_background_wallet_file_name(m_wallet_file) + ".address.txt";
      std::error_code ec;
      if (!std::filesystem::exists(background_address_file, ec))
      {
        if (!save_to_file(background_address_file, m_account.get_public_address_str(m_nettype), true))
          MERROR("String with address text not saved");
      }
    }

    MDEBUG("Background keys stored");
  }

  void wallet2::store_background_cache(const crypto::chacha_key &custom_background_key,
                                       const bool do_reset_background_sync_data)
  {
    MDEBUG("Storing background cache (do_reset_background_sync_data=" << (do_reset_background_sync_data ? 1 : 0)
                                                                        << ")");
    WALLET_THROW_IF(m_background_sync_type != BackgroundSyncCustomPassword, error::wallet_internal_error,
                    "Can only write a background cache when using a custom background password");
    WALLET_THROW_IF(m_wallet_file.empty(), error::wallet_internal_error,
                    "No wallet file known, can't store background cache");

    std::unique_ptr<wallet2> background_w2(new wallet2(m_nettype, 1, false));
    background_w2->prepare_file_names(make_background_wallet_file_name(m_wallet_file));

    WALLET_THROW_IF(!lock_background_keys_file(background_w2->m_keys_file), error::background_wallet_already_open,
                    background_w2->m_wallet_file);

    // A copy through the cache body takes exactly what a cache file holds;
    // the private data then goes from the copy, never from this wallet.
    larch::wipeable_string body;
    bool r = serialize_cache_body(*this, body);
    WALLET_THROW_IF(!r, error::wallet_internal_error, "Failed to serialize wallet cache");
    background_w2->clear();
    r = deserialize_cache_body(*background_w2, body);
    WALLET_THROW_IF(!r, error::wallet_internal_error, "Failed to deserialize wallet cache");

    background_w2->clear_private_data();
    background_w2->m_is_background_wallet = true;
    if (do_reset_background_sync_data)
      reset_background_sync_data(background_w2->m_background_sync_data);
    else
      background_w2->m_background_sync_data = m_background_sync_data;
    background_w2->m_background_syncing = true;
    background_w2->m_custom_background_key = custom_background_key;
    background_w2->m_background_sync_type = m_background_sync_type;

    background_w2->store();

    MDEBUG("Background cache stored (" << background_w2->m_transfers.size() << " transfers, "
                                       << background_w2->m_background_sync_data.txs.size()
                                       << " background synced txs)");
  }
}
