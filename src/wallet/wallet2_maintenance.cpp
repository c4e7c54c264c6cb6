// Writing the keys file outside the normal store: for a new wallet, as a
// view-only copy, under a new password and after a setting changed; and the
// height at which a new wallet starts scanning.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <filesystem>
#include <system_error>

#include "cryptonote_basic/hardforks.h"
#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // A month of blocks at one block per 120 seconds: how far below the
    // expected chain height a new wallet starts when no daemon narrows it.
    constexpr uint64_t start_height_margin = 21600;
    constexpr uint64_t block_seconds = 120;

  }

  void wallet2::create_keys_file(const std::string &wallet_, bool watch_only, const larch::wipeable_string &password,
                                 bool create_address_file)
  {
    if (wallet_.empty())
      return;
    WALLET_THROW_IF(!store_keys(m_keys_file, password, watch_only), error::file_save_error, m_keys_file);
    if (create_address_file)
    {
      if (!save_to_file(m_wallet_file + ".address.txt", m_account.get_public_address_str(m_nettype), true))
        MERROR("String with address text not saved");
    }
  }

  void wallet2::write_watch_only_wallet(const std::string &wallet_name, const larch::wipeable_string &password,
                                        std::string &new_keys_filename)
  {
    prepare_file_names(wallet_name);
    const std::string filename = m_wallet_file + "-watchonly.keys";
    new_keys_filename = filename;
    WALLET_THROW_IF(file_present(filename), error::file_save_error, filename);
    // The copy has a password of its own, so it is written with that
    // password's key rather than checked against the wallet's. The spend key
    // is dropped from the copy; the view key goes under the new key.
    crypto::chacha_key key;
    derive_password_key(password, key);
    WALLET_THROW_IF(!store_keys(filename, key, true), error::file_save_error, filename);
  }

  void wallet2::change_password(const std::string &filename, const larch::wipeable_string &original_password,
                                const larch::wipeable_string &new_password)
  {
    WALLET_THROW_IF(m_background_syncing || m_is_background_wallet, error::wallet_internal_error,
                    "cannot change password from background wallet");
    const bool protected_keys = m_ask_password == AskPasswordToDecrypt && !m_unattended && !m_watch_only;
    if (protected_keys)
      decrypt_keys(original_password);
    const crypto::chacha_key old_cache_key = m_cache_key;
    setup_keys(new_password);
    if (filename.empty())
      return;

    // A keys file under the new password holds the wallet's lock from the
    // moment it takes its name, so a new lock says the files changed over
    // (the new lock is made while the old one is still held: the two never
    // share an address).
    // Until then the files are under the old password, and so must the
    // wallet be: with the new cache key it would write a cache beside the
    // old keys file at its next store, and neither password would open them.
    const tools::file_locker *const old_lock = m_keys_file_locker.get();
    m_store_changes_cache_key = memcmp(old_cache_key.data(), m_cache_key.data(), m_cache_key.size()) != 0;
    try
    {
      store_to(filename, new_password, true);
      m_store_changes_cache_key = false;
    }
    catch (...)
    {
      m_store_changes_cache_key = false;
      if (m_keys_file_locker.get() == old_lock)
      {
        if (protected_keys)
          decrypt_keys(new_password);
        m_cache_key = old_cache_key;
        if (protected_keys)
          encrypt_keys(original_password);
      }
      throw;
    }
  }

  void wallet2::rewrite(const std::string &wallet_name, const larch::wipeable_string &password)
  {
    if (wallet_name.empty())
      return;
    WALLET_THROW_IF(m_background_syncing || m_is_background_wallet, error::wallet_internal_error,
                    "cannot change wallet settings from background wallet");
    prepare_file_names(wallet_name);
    WALLET_THROW_IF(!file_present(m_keys_file), error::file_not_found, m_keys_file);
    WALLET_THROW_IF(!store_keys(m_keys_file, password, m_watch_only), error::file_save_error, m_keys_file);

    if (m_background_sync_type == BackgroundSyncCustomPassword && m_custom_background_key)
    {
      const std::string background_keys_file = make_background_keys_file_name(wallet_name);
      if (!lock_background_keys_file(background_keys_file))
      {
        MERROR("Background keys file " << background_keys_file
                                       << " is opened by another wallet program and cannot be rewritten");
        return;
      }
      store_background_keys(*m_custom_background_key);
      store_background_cache(*m_custom_background_key, true);
    }
    if (m_background_sync_type == BackgroundSyncReusePassword)
      reset_background_sync_data(m_background_sync_data);
  }

  uint64_t wallet2::get_approximate_blockchain_height() const
  {
    const cryptonote::hard_fork_row *forks = cryptonote::mainnet_hard_forks;
    uint64_t count = cryptonote::num_mainnet_hard_forks;
    // Each network's distance kept below the fork table's projection.
    uint64_t margin = 33600;
    if (m_nettype == cryptonote::TESTNET)
    {
      forks = cryptonote::testnet_hard_forks;
      count = cryptonote::num_testnet_hard_forks;
      margin = 26600;
    }
    else if (m_nettype == cryptonote::STAGENET)
    {
      forks = cryptonote::stagenet_hard_forks;
      count = cryptonote::num_stagenet_hard_forks;
      margin = 48600;
    }
    const cryptonote::hard_fork_row &last = forks[count - 1];
    uint64_t approx = last.height;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (last.time < now)
      approx += static_cast<uint64_t>(now - last.time) / block_seconds;
    if (approx > margin)
      approx -= margin;
    MDEBUG("Calculated blockchain height: " << approx);
    return approx;
  }

  uint64_t wallet2::estimate_blockchain_height()
  {
    // The fork table's projection may run ahead of the chain: the daemon's
    // target caps it, and without one the margin keeps a new wallet from
    // starting past its own first output.
    uint64_t height = get_approximate_blockchain_height();
    std::string err;
    const uint64_t target_height = get_daemon_blockchain_target_height(err);
    if (err.empty())
      height = std::min(height, target_height);
    else
      height = height > start_height_margin ? height - start_height_margin : 0;

    // A daemon already past the estimate knows better.
    const uint64_t daemon_height = get_daemon_blockchain_height(err);
    if (err.empty())
      height = std::max(height, daemon_height);
    return height;
  }
}
