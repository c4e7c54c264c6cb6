// The wallet object's life: construction, the daemon settings, clearing,
// stopping, destruction, the file-name rules, the small accessors and the
// glue to the key device. The keys file, the secrets in memory and the saved
// files live in wallet2_keys.cpp, wallet2_secrets.cpp and wallet2_files.cpp.
#include "wallet/wallet2.h"

#include <filesystem>
#include <system_error>

#include "common/i18n.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"
#include "hex.h"
#include "wallet/ringdb.h"
#include "multisig/multisig_account.h"
#include "net/http.h"
#include "ringct/rctOps.h"
#include "wallet/wallet_errors.h"

#include "memwipe.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  // The texts below are part of file formats or of what other programs read;
  // they must never change.
  const std::string OLD_LANGUAGE_NAME = "EnglishOld";
  const std::string MULTISIG_SIGNATURE_MAGIC = "SigMultisigPkV1";
  const std::string ASCII_OUTPUT_MAGIC = "TessaldoVarnickAsciiDataV1";
  const std::string BACKGROUND_WALLET_SUFFIX = ".background";

  const char *const wallet2::ATTRIBUTE_DESCRIPTION = "wallet2.description";

  std::mutex wallet2::default_daemon_address_lock;
  std::string wallet2::default_daemon_address;

  // ------------------------------------------------------------ file names

  void prepare_file_names(const std::string &file_path, std::string &keys_file, std::string &wallet_file,
                          std::string &mms_file)
  {
    keys_file = file_path;
    wallet_file = file_path;
    // Only the extension of the last path component counts: "dir.keys/w" is
    // the wallet "dir.keys/w", not a keys file. A last component that is just
    // ".keys" is a dot-file name without an extension: cutting it off would
    // leave a wallet file naming the folder, which no cache can be written
    // to, or naming nothing, which makes a wallet in memory only whose
    // stores silently write nothing.
    if (std::filesystem::path(file_path).extension() == ".keys")
      wallet_file = file_path.substr(0, file_path.size() - std::string(".keys").size());
    else
      keys_file += ".keys";
    mms_file = file_path + ".mms";
  }

  std::string make_background_wallet_file_name(const std::string &wallet_file)
  {
    return wallet_file + BACKGROUND_WALLET_SUFFIX;
  }

  std::string make_background_keys_file_name(const std::string &wallet_file)
  {
    return make_background_wallet_file_name(wallet_file) + ".keys";
  }

  namespace
  {
    // The random identity of the wallet's paid daemon calls.
    crypto::secret_key fresh_rpc_client_key()
    {
      rct::key scalar = rct::skGen();
      crypto::secret_key key = rct::rct2sk(scalar);
      memwipe(&scalar, sizeof(scalar));
      return key;
    }

    // A wallet given no factory talks through the program's own clients.
    larch::net_utils::http::http_client_factory &
    factory_or_default(std::unique_ptr<larch::net_utils::http::http_client_factory> &factory)
    {
      if (!factory)
        factory.reset(new net::http::client_factory());
      return *factory;
    }
  }

  // ------------------------------------------------------- device callback

  void wallet_device_callback::on_button_request(uint64_t code)
  {
    if (wallet)
      wallet->on_device_button_request(code);
  }

  void wallet_device_callback::on_button_pressed()
  {
    if (wallet)
      wallet->on_device_button_pressed();
  }

  boost::optional<larch::wipeable_string> wallet_device_callback::on_pin_request()
  {
    if (wallet)
      return wallet->on_device_pin_request();
    return boost::none;
  }

  boost::optional<larch::wipeable_string> wallet_device_callback::on_passphrase_request(bool &on_device)
  {
    if (wallet)
      return wallet->on_device_passphrase_request(on_device);
    on_device = true;
    return boost::none;
  }

  void wallet_device_callback::on_progress(const hw::device_progress &event)
  {
    if (wallet)
      wallet->on_device_progress(event);
  }

  // ---------------------------------------------------------- construction

  wallet2::wallet2(cryptonote::network_type nettype, uint64_t kdf_rounds, bool unattended,
                   std::unique_ptr<larch::net_utils::http::http_client_factory> http_client_factory)
    : m_http_client(factory_or_default(http_client_factory).create()),
      m_nettype(nettype),
      m_kdf_rounds(kdf_rounds),
      m_node_rpc_proxy(*m_http_client, m_rpc_payment_state, m_daemon_rpc_mutex),
      m_message_store(http_client_factory->create()),
      m_unattended(unattended)
  {
    // The cache key is page-locked by its type; start it from zero.
    std::fill(m_cache_key.begin(), m_cache_key.end(), 0);
    set_rpc_client_secret_key(fresh_rpc_client_key());
  }

  // Members then go in reverse order: the lockers close their files, which
  // releases any lock, and the secret members wipe themselves.
  wallet2::~wallet2()
  {
    deinit();
  }

  bool wallet2::deinit()
  {
    if (m_is_initialized)
    {
      m_is_initialized = false;
      unlock_keys_file();
      unlock_background_keys_file();
      m_account.deinit();
    }
    return true;
  }

  bool wallet2::clear()
  {
    m_blockchain.clear();
    m_transfers.clear();
    m_key_images.clear();
    m_pub_keys.clear();
    m_unconfirmed_txs.clear();
    m_payments.clear();
    m_tx_keys.clear();
    m_additional_tx_keys.clear();
    m_confirmed_txs.clear();
    m_unconfirmed_payments.clear();
    m_scanned_pool_txs[0].clear();
    m_scanned_pool_txs[1].clear();
    m_address_book.clear();
    m_subaddresses.clear();
    m_subaddress_labels.clear();
    m_multisig_rounds_passed = 0;
    m_device_last_key_image_sync = 0;
    m_pool_info_query_time = 0;
    m_skip_to_height = 0;
    m_background_sync_data = background_sync_data_t{};
    return true;
  }

  // ------------------------------------------------------- daemon settings

  void wallet2::set_offline(bool offline)
  {
    m_offline = offline;
    m_node_rpc_proxy.set_offline(offline);
    m_http_client->set_auto_connect(!offline);
    if (offline)
    {
      std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      if (m_http_client->is_connected())
        m_http_client->disconnect();
    }
  }

  bool wallet2::init(std::string daemon_address, boost::optional<larch::net_utils::http::login> daemon_login,
                     const std::string &proxy_address, uint64_t upper_transaction_weight_limit, bool trusted_daemon,
                     larch::net_utils::ssl_options_t ssl_options)
  {
    m_proxy = proxy_address;
    if (!m_http_client->set_proxy(proxy_address))
    {
      MERROR("failed to set proxy address");
      return false;
    }
    m_checkpoints.init_default_checkpoints(m_nettype);
    m_is_initialized = true;
    m_upper_transaction_weight_limit = upper_transaction_weight_limit;
    return set_daemon(std::move(daemon_address), std::move(daemon_login), trusted_daemon, std::move(ssl_options), "");
  }

  bool wallet2::set_daemon(std::string daemon_address, boost::optional<larch::net_utils::http::login> daemon_login,
                           bool trusted_daemon, larch::net_utils::ssl_options_t ssl_options,
                           const std::string &proxy)
  {
    std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);

    if (m_http_client->is_connected())
      m_http_client->disconnect();

    if (m_proxy.empty())
    {
      if (!m_http_client->set_proxy(proxy))
      {
        MERROR("failed to set proxy address");
        return false;
      }
    }
    else if (!proxy.empty())
    {
      MERROR("It is not possible to set global proxy (--proxy) and daemon specific proxy together.");
    }

    const bool changed = m_daemon_address != daemon_address;
    m_daemon_address = std::move(daemon_address);
    m_daemon_login = std::move(daemon_login);
    m_trusted_daemon = trusted_daemon;
    if (changed)
    {
      // A new daemon must not be able to link this wallet to the old one
      // through the client identity of paid calls.
      if (!m_persistent_rpc_client_id)
        set_rpc_client_secret_key(fresh_rpc_client_key());
      m_rpc_version = 0;
      m_rpc_payment_state.expected_spent = 0;
      m_rpc_payment_state.discrepancy = 0;
      m_pool_info_query_time = 0;
      m_node_rpc_proxy.invalidate();
    }

    MINFO("setting daemon to " << get_daemon_address());
    m_light_wallet_route =
        light_wallet_rpc::route_to(m_daemon_address, !m_proxy.empty() || !proxy.empty(), ssl_options.support);
    const bool ret = m_http_client->set_server(get_daemon_address(), get_daemon_login(), std::move(ssl_options));
    if (ret)
    {
      std::lock_guard<std::mutex> address_lock(default_daemon_address_lock);
      default_daemon_address = m_daemon_address;
    }
    return ret;
  }

  const char *wallet2::daemon_address_login_refusal(const std::string &address)
  {
    // The address is shown, logged and handed on whole, and its URL reading
    // takes a user name for the host, which would then be looked up: a login
    // goes only in its own option, whose password is never shown.
    const std::size_t scheme_end = address.find("://");
    const std::size_t host_start = scheme_end != std::string::npos && address.find(':') == scheme_end
                                       ? scheme_end + 3
                                       : 0;
    const std::size_t host_end = address.find_first_of("/?#", host_start);
    if (address.find('@', host_start) >= host_end)
      return nullptr;
    return tr("A daemon address must not hold a login: give the login with --daemon-login");
  }

  bool wallet2::set_proxy(const std::string &address)
  {
    std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
    // A proxy now stands between the wallet and a loopback server.
    if (!address.empty())
      m_light_wallet_route.loopback = false;
    return m_http_client->set_proxy(address);
  }

  std::string wallet2::get_default_daemon_address()
  {
    std::lock_guard<std::mutex> lock(default_daemon_address_lock);
    return default_daemon_address;
  }

  std::string wallet2::get_daemon_address() const
  {
    return m_daemon_address;
  }

  // ------------------------------------------------------------ file names

  bool wallet2::prepare_file_names(const std::string &file_path)
  {
    tools::prepare_file_names(file_path, m_keys_file, m_wallet_file, m_mms_file);
    return true;
  }

  bool wallet2::wallet_exists(const std::string &file_path, bool &keys_file_exists, bool &wallet_file_exists)
  {
    std::string keys_file, wallet_file, mms_file;
    tools::prepare_file_names(file_path, keys_file, wallet_file, mms_file);

    std::error_code ignore;
    keys_file_exists = std::filesystem::exists(keys_file, ignore);
    wallet_file_exists = std::filesystem::exists(wallet_file, ignore);
    return true;
  }

  bool wallet2::wallet_valid_path_format(const std::string &file_path)
  {
    return !file_path.empty();
  }

  std::string wallet2::path() const
  {
    return m_wallet_file;
  }

  std::string wallet2::get_wallet_file() const
  {
    return m_wallet_file;
  }

  std::string wallet2::get_keys_file() const
  {
    return m_keys_file;
  }

  // -------------------------------------------------------- small accessors

  const char *wallet2::tr(const char *str)
  {
    return i18n_translate(str, "tools::wallet2");
  }

  const std::string &wallet2::get_seed_language() const
  {
    return m_seed_language;
  }

  void wallet2::set_seed_language(const std::string &language)
  {
    m_seed_language = language;
  }

  bool wallet2::multisig(bool *ready, uint32_t *threshold, uint32_t *total) const
  {
    if (!m_multisig)
      return false;
    if (threshold)
      *threshold = m_multisig_threshold;
    if (total)
      *total = m_multisig_signers.size();
    if (ready)
    {
      const crypto::public_key &spend = m_account.get_keys().m_account_address.m_spend_public_key;
      *ready = !(spend == rct::rct2pk(rct::identity())) &&
               m_multisig_rounds_passed ==
                   multisig::multisig_setup_rounds_required(m_multisig_signers.size(), m_multisig_threshold);
    }
    return true;
  }

  bool wallet2::has_multisig_partial_key_images() const
  {
    if (!m_multisig)
      return false;
    for (const auto &td : m_transfers)
      if (td.m_key_image_partial)
        return true;
    return false;
  }

  bool wallet2::has_unknown_key_images() const
  {
    for (const auto &td : m_transfers)
      if (!td.m_key_image_known)
        return true;
    return false;
  }

  void wallet2::generate_chacha_key_from_secret_keys(crypto::chacha_key &key) const
  {
    const cryptonote::account_keys &keys = m_account.get_keys();
    hw::device &hwdev = keys.get_device();
    WALLET_THROW_IF(!hwdev.generate_chacha_key(keys, key, m_kdf_rounds), error::wallet_internal_error,
                    "Failed to generate ChaCha key");
  }

  bool wallet2::has_proxy_option() const
  {
    return !m_proxy.empty();
  }

  // ------------------------------------------------------------ ring database

  bool wallet2::set_ring_database(const std::string &filename)
  {
    m_ring_database = filename;
    MINFO("ringdb path set to " << filename);
    m_ringdb.reset();
    if (filename.empty())
      return true;
    try
    {
      // The tables are named after the network's genesis block, so wallets of
      // different networks can share one folder.
      cryptonote::block genesis;
      generate_genesis(genesis);
      const crypto::hash genesis_hash = cryptonote::get_block_hash_value(genesis);
      m_ringdb.reset(new tools::ringdb(filename, larch::to_hex::string(larch::as_byte_span(genesis_hash))));
    }
    catch (const std::exception &e)
    {
      MERROR("Failed to initialize ringdb: " << e.what());
      m_ring_database = "";
      return false;
    }
    return true;
  }


  crypto::chacha_key wallet2::get_ringdb_key()
  {
    if (!m_ringdb_key)
    {
      MINFO("caching ringdb key");
      crypto::chacha_key key;
      generate_chacha_key_from_secret_keys(key);
      m_ringdb_key = key;
    }
    return *m_ringdb_key;
  }

  // ------------------------------------------------ background keys-file lock

  bool wallet2::lock_background_keys_file(const std::string &background_keys_file)
  {
    if (background_keys_file.empty())
      return true;
    std::error_code ignore;
    if (!std::filesystem::exists(background_keys_file, ignore))
      return true;
    if (m_background_keys_file_locker && m_background_keys_file_locker->locked())
    {
      // Only a lock on this very file keeps another program out of it; one
      // left on another file (of a renamed wallet, or one since deleted) is
      // given up for it.
      std::error_code ec;
      if (!m_background_keys_file_locked_name.empty() &&
          std::filesystem::equivalent(m_background_keys_file_locked_name, background_keys_file, ec) && !ec)
        return true;
    }
    m_background_keys_file_locker.reset();
    m_background_keys_file_locked_name.clear();
    m_background_keys_file_locker.reset(new tools::file_locker(background_keys_file));
    if (!m_background_keys_file_locker->locked())
      return false;
    m_background_keys_file_locked_name = background_keys_file;
    return true;
  }

  bool wallet2::unlock_background_keys_file()
  {
    if (!m_background_keys_file_locker)
    {
      MDEBUG("background keys file locker is not set");
      return false;
    }
    m_background_keys_file_locker.reset();
    m_background_keys_file_locked_name.clear();
    return true;
  }

  bool wallet2::is_background_keys_file_locked() const
  {
    return m_background_keys_file_locker && m_background_keys_file_locker->locked();
  }

  // ------------------------------------------------------------- key device

  hw::device &wallet2::lookup_device(const std::string &device_descriptor)
  {
    if (!m_devices_registered)
    {
      m_devices_registered = true;
      hw::register_hardware_devices();
    }
    return hw::get_device(device_descriptor);
  }

  wallet_device_callback *wallet2::get_device_callback()
  {
    if (!m_device_callback)
      m_device_callback.reset(new wallet_device_callback(this));
    return m_device_callback.get();
  }

  bool wallet2::reconnect_device()
  {
    hw::device &hwdev = lookup_device(m_device_name);
    hwdev.set_name(m_device_name);
    hwdev.set_network_type(m_nettype);
    hwdev.set_derivation_path(m_device_derivation_path);
    hwdev.set_callback(get_device_callback());
    if (!hwdev.init())
    {
      MERROR("Could not init device");
      return false;
    }
    if (!hwdev.connect())
    {
      MERROR("Could not connect to the device");
      return false;
    }
    m_account.set_device(hwdev);
    return true;
  }

  void wallet2::on_device_button_request(uint64_t code)
  {
    if (m_callback)
      m_callback->on_device_button_request(code);
  }

  void wallet2::on_device_button_pressed()
  {
    if (m_callback)
      m_callback->on_device_button_pressed();
  }

  boost::optional<larch::wipeable_string> wallet2::on_device_pin_request()
  {
    if (m_callback)
      return m_callback->on_device_pin_request();
    return boost::none;
  }

  boost::optional<larch::wipeable_string> wallet2::on_device_passphrase_request(bool &on_device)
  {
    if (m_callback)
      return m_callback->on_device_passphrase_request(on_device);
    on_device = true;
    return boost::none;
  }

  void wallet2::on_device_progress(const hw::device_progress &event)
  {
    if (m_callback)
      m_callback->on_device_progress(event);
  }
}
