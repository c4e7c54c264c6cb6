#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/log_records.h"
#include "../common/temp_folder.h"
#include "crypto/chacha.h"
#include "crypto/crypto-ops.h"
#include "device/device_default.hpp"
#include "fake_http_client.h"
#include "net/http.h"
#include "node_rpc_proxy_inspector.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"

namespace wallet2_object_test
{
namespace
{
  using wallet_test::fake_http_client_factory;
  using wallet_test::fake_http_client_state;
  using made_clients = std::vector<std::shared_ptr<fake_http_client_state>>;

  // A wallet whose two HTTP clients are fakes the test can look at.
  struct wallet_fixture
  {
    explicit wallet_fixture(cryptonote::network_type nettype = cryptonote::MAINNET, uint64_t kdf_rounds = 1,
                            bool unattended = false)
      : made(std::make_shared<made_clients>()),
        w(nettype, kdf_rounds, unattended,
          std::unique_ptr<larch::net_utils::http::http_client_factory>(new fake_http_client_factory(made)))
    {
    }
    fake_http_client_state &daemon_client() { return *(*made)[0]; }

    std::shared_ptr<made_clients> made;
    tools::wallet2 w;
  };

  bool is_zero(const crypto::chacha_key &key)
  {
    return std::all_of(key.begin(), key.end(), [](unsigned char c) { return c == 0; });
  }

  bool same_key(const crypto::secret_key &a, const crypto::secret_key &b)
  {
    return memcmp(&a, &b, sizeof(a)) == 0;
  }

  // The key device the tests register: it records how the wallet set it up
  // and lets a test decide whether init and connect work.
  class test_device : public hw::core::device_default
  {
  public:
    bool set_name(const std::string &n) override
    {
      calls.push_back("set_name " + n);
      return device_default::set_name(n);
    }
    void set_network_type(cryptonote::network_type nettype) override
    {
      calls.push_back("set_network_type " + std::to_string(int(nettype)));
    }
    void set_derivation_path(const std::string &path) override { calls.push_back("set_derivation_path " + path); }
    void set_callback(hw::i_device_callback *cb) override
    {
      calls.push_back("set_callback");
      callback = cb;
    }
    bool init() override
    {
      calls.push_back("init");
      return init_works;
    }
    bool connect() override
    {
      calls.push_back("connect");
      return connect_works;
    }

    std::vector<std::string> calls;
    hw::i_device_callback *callback = nullptr;
    bool init_works = true;
    bool connect_works = true;
  };

  test_device &registered_test_device()
  {
    static test_device *device = [] {
      test_device *d = new test_device();
      // The registry owns it from here on.
      EXPECT_TRUE(hw::register_device("wallet_object_test", d));
      return d;
    }();
    device->calls.clear();
    device->callback = nullptr;
    device->init_works = device->connect_works = true;
    return *device;
  }

  // A callback that records what reached it.
  struct recording_callback : tools::i_wallet2_callback
  {
    void on_device_button_request(uint64_t code) override { events.push_back("button " + std::to_string(code)); }
    void on_device_button_pressed() override { events.push_back("pressed"); }
    boost::optional<larch::wipeable_string> on_device_pin_request() override
    {
      events.push_back("pin");
      return larch::wipeable_string("1234");
    }
    boost::optional<larch::wipeable_string> on_device_passphrase_request(bool &on_device) override
    {
      events.push_back("passphrase");
      on_device = false;
      return larch::wipeable_string("phrase");
    }
    void on_device_progress(const hw::device_progress &) override { events.push_back("progress"); }

    std::vector<std::string> events;
  };
}

TEST(wallet2_object, a_new_wallet_has_the_documented_defaults)
{
  wallet_fixture f(cryptonote::TESTNET, 7, true);
  const tools::wallet2 &w = f.w;

  EXPECT_EQ(w.m_nettype, cryptonote::TESTNET);
  EXPECT_EQ(w.m_kdf_rounds, 7u);
  EXPECT_TRUE(w.m_unattended);
  EXPECT_FALSE(w.m_is_initialized);
  EXPECT_TRUE(w.m_run.load());
  EXPECT_TRUE(w.m_ring_history_saved);
  EXPECT_EQ(w.m_ignore_outputs_above, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(w.get_subaddress_lookahead(), std::make_pair(size_t(50), size_t(200)));
  EXPECT_EQ(w.m_ask_password, tools::wallet2::AskPasswordToDecrypt);
  EXPECT_EQ(w.m_refresh_type, tools::wallet2::RefreshOptimizeCoinbase);
  EXPECT_EQ(w.m_background_sync_type, tools::wallet2::BackgroundSyncOff);
  EXPECT_EQ(w.m_export_format, tools::wallet2::Binary);
  EXPECT_EQ(w.m_max_reorg_depth, 100u);
  EXPECT_EQ(w.m_inactivity_lock_timeout, 90u);
  EXPECT_EQ(w.m_auto_mine_for_rpc_payment_threshold, -1.0f);
  EXPECT_EQ(w.m_light_wallet_per_kb_fee, 2000000000u);
  EXPECT_TRUE(w.m_always_confirm_transfers && w.m_store_tx_info && w.m_auto_refresh &&
              w.m_confirm_non_default_ring_size && w.m_confirm_backlog && w.m_confirm_export_overwrite &&
              w.m_auto_low_priority && w.m_segregate_pre_fork_outputs && w.m_key_reuse_mitigation2 &&
              w.m_ignore_fractional_outputs && w.m_explicit_refresh_from_block_height && w.m_use_dns);
  EXPECT_FALSE(w.m_watch_only || w.m_multisig || w.m_print_ring_members || w.m_merge_destinations ||
               w.m_track_uses || w.m_persistent_rpc_client_id || w.m_enable_multisig || w.m_offline ||
               w.m_is_background_wallet || w.m_background_syncing || w.m_original_keys_available ||
               w.m_load_deprecated_formats || w.m_devices_registered);
  EXPECT_EQ(w.m_key_device_type, hw::device::device_type::SOFTWARE);
  EXPECT_EQ(w.m_account_public_address.m_spend_public_key, crypto::null_pkey);
  EXPECT_EQ(w.m_account_public_address.m_view_public_key, crypto::null_pkey);
  EXPECT_TRUE(w.m_wallet_file.empty() && w.m_keys_file.empty() && w.m_mms_file.empty());
  EXPECT_TRUE(w.m_daemon_address.empty() && w.m_proxy.empty() && !w.m_daemon_login);
  EXPECT_EQ(w.m_blockchain.size(), 0u);
  EXPECT_EQ(w.m_blockchain.genesis(), crypto::null_hash);
  EXPECT_TRUE(w.m_checkpoints.get_hash_checkpoints().empty());
  EXPECT_TRUE(is_zero(w.m_cache_key));
  EXPECT_FALSE(w.m_custom_background_key || w.m_ringdb_key || w.m_ringdb || w.m_keys_file_locker ||
               w.m_background_keys_file_locker || w.m_device_callback);

  EXPECT_EQ(w.m_rpc_payment_state.credits, 0u);
  EXPECT_EQ(w.m_rpc_payment_state.expected_spent, 0u);
  EXPECT_EQ(w.m_rpc_payment_state.discrepancy, 0u);
  EXPECT_TRUE(w.m_rpc_payment_state.top_hash.empty());
  EXPECT_TRUE(w.m_rpc_payment_state.stale);

  // One client for the daemon, a second one for the message store.
  ASSERT_EQ(f.made->size(), 2u);
  EXPECT_NE((*f.made)[0], (*f.made)[1]);
  EXPECT_FALSE(w.m_message_store.get_active());
}

TEST(wallet2_object, a_wallet_given_no_client_factory_uses_the_programs_clients)
{
  tools::wallet2 w(cryptonote::MAINNET, 1, false, nullptr);
  EXPECT_NE(dynamic_cast<net::http::client *>(&w.http_client()), nullptr);
  EXPECT_FALSE(w.http_client().is_connected());
}

TEST(wallet2_object, the_rpc_client_key_is_random_and_shared_with_the_node_proxy)
{
  wallet_fixture a, b;
  const crypto::secret_key zero{};
  EXPECT_FALSE(same_key(a.w.m_rpc_client_secret_key, zero));
  EXPECT_FALSE(same_key(a.w.m_rpc_client_secret_key, b.w.m_rpc_client_secret_key));
  EXPECT_TRUE(same_key(a.w.m_rpc_client_secret_key,
                       tools::node_rpc_proxy_inspector::client_secret_key(a.w.m_node_rpc_proxy)));
  // A reduced scalar: the key signs paid requests.
  EXPECT_EQ(sc_check(reinterpret_cast<const unsigned char *>(&a.w.m_rpc_client_secret_key)), 0);
}

TEST(wallet2_object, file_names_follow_the_last_path_component)
{
  struct case_t
  {
    const char *path, *keys, *wallet, *mms;
  } cases[] = {
      {"w", "w.keys", "w", "w.mms"},
      {"w.keys", "w.keys", "w", "w.keys.mms"},
      {"dir.x/w", "dir.x/w.keys", "dir.x/w", "dir.x/w.mms"},
      {"dir.keys/w", "dir.keys/w.keys", "dir.keys/w", "dir.keys/w.mms"},
      {"a/b.keys", "a/b.keys", "a/b", "a/b.keys.mms"},
      {"w.key", "w.key.keys", "w.key", "w.key.mms"},
      {"w.keys.bak", "w.keys.bak.keys", "w.keys.bak", "w.keys.bak.mms"},
  };
  for (const case_t &c : cases)
  {
    std::string keys, wallet, mms;
    tools::prepare_file_names(c.path, keys, wallet, mms);
    EXPECT_EQ(keys, c.keys) << c.path;
    EXPECT_EQ(wallet, c.wallet) << c.path;
    EXPECT_EQ(mms, c.mms) << c.path;

    wallet_fixture f;
    EXPECT_TRUE(f.w.prepare_file_names(c.path));
    EXPECT_EQ(f.w.m_keys_file, c.keys);
    EXPECT_EQ(f.w.m_wallet_file, c.wallet);
    EXPECT_EQ(f.w.m_mms_file, c.mms);
    EXPECT_EQ(f.w.path(), c.wallet);
  }
  EXPECT_EQ(tools::make_background_wallet_file_name("d/w"), "d/w.background");
  EXPECT_EQ(tools::make_background_keys_file_name("d/w"), "d/w.background.keys");
}

TEST(wallet2_object, only_the_empty_path_is_an_invalid_path_format)
{
  EXPECT_FALSE(tools::wallet2::wallet_valid_path_format(""));
  EXPECT_TRUE(tools::wallet2::wallet_valid_path_format(" "));
  EXPECT_TRUE(tools::wallet2::wallet_valid_path_format("w"));
}

TEST(wallet2_object, wallet_exists_reports_each_file_on_its_own)
{
  common_test::temp_folder dir;
  struct case_t
  {
    bool make_keys, make_cache;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  int n = 0;
  for (const case_t &c : cases)
  {
    const std::string base = dir.path("w" + std::to_string(n++));
    if (c.make_keys)
      dir.write(std::filesystem::path(base + ".keys").filename().string(), "k");
    if (c.make_cache)
      dir.write(std::filesystem::path(base).filename().string(), "c");
    for (const std::string &p : {base, base + ".keys"})
    {
      bool keys = !c.make_keys, cache = !c.make_cache;
      tools::wallet2::wallet_exists(p, keys, cache);
      EXPECT_EQ(keys, c.make_keys) << p;
      EXPECT_EQ(cache, c.make_cache) << p;
    }
  }
  // A name the status query cannot even look at counts as missing.
  bool keys = true, cache = true;
  tools::wallet2::wallet_exists(std::string(5000, 'x') + "/w", keys, cache);
  EXPECT_FALSE(keys);
  EXPECT_FALSE(cache);
}

TEST(wallet2_object, init_with_a_rejected_global_proxy_changes_nothing_but_the_proxy)
{
  wallet_fixture f;
  f.daemon_client().accept_proxy = false;
  common_test::log_records log("wallet.wallet2:ERROR", {"wallet.wallet2"});
  EXPECT_FALSE(f.w.init("http://127.0.0.1:18081", boost::none, "127.0.0.1:9050"));
  EXPECT_FALSE(f.w.m_is_initialized);
  EXPECT_EQ(f.w.m_proxy, "127.0.0.1:9050");
  EXPECT_TRUE(f.w.m_checkpoints.get_hash_checkpoints().empty());
  EXPECT_TRUE(f.w.m_daemon_address.empty());
  const auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "failed to set proxy address");
}

TEST(wallet2_object, init_marks_the_wallet_initialized_even_when_the_daemon_is_refused)
{
  struct case_t
  {
    const char *address;
    bool ok;
  } cases[] = {{"http://127.0.0.1:18081", true}, {"http://bad\rhost:1", false}};
  for (const case_t &c : cases)
  {
    wallet_fixture f(cryptonote::STAGENET);
    EXPECT_EQ(f.w.init(c.address, boost::none, "", 12345, false), c.ok) << c.address;
    EXPECT_TRUE(f.w.m_is_initialized);
    EXPECT_EQ(f.w.m_upper_transaction_weight_limit, 12345u);
    EXPECT_EQ(f.w.m_checkpoints.get_highest_height(), 550000u);
    EXPECT_EQ(f.w.m_daemon_address, c.address);
    EXPECT_FALSE(f.w.m_trusted_daemon);
  }
}

TEST(wallet2_object, set_daemon_hands_address_login_and_trust_to_the_client)
{
  wallet_fixture f;
  EXPECT_TRUE(f.w.set_daemon("http://127.0.0.1:28081", larch::net_utils::http::login("user", "pass"), true));
  EXPECT_EQ(f.daemon_client().host, "127.0.0.1");
  EXPECT_EQ(f.daemon_client().port, "28081");
  EXPECT_TRUE(f.daemon_client().has_login);
  EXPECT_EQ(f.daemon_client().login_user, "user");
  EXPECT_TRUE(f.w.is_trusted_daemon());
  EXPECT_EQ(f.w.get_daemon_address(), "http://127.0.0.1:28081");

  // An empty login clears the stored one.
  EXPECT_TRUE(f.w.set_daemon("http://127.0.0.1:28081", boost::none, false));
  EXPECT_FALSE(f.w.get_daemon_login());
  EXPECT_FALSE(f.daemon_client().has_login);
  EXPECT_FALSE(f.w.is_trusted_daemon());
}

TEST(wallet2_object, set_daemon_drops_an_open_connection_first)
{
  wallet_fixture f;
  f.daemon_client().connected = true;
  EXPECT_TRUE(f.w.set_daemon("http://127.0.0.1:18081"));
  EXPECT_EQ(f.daemon_client().disconnects, 1);
  EXPECT_TRUE(f.w.set_daemon("http://127.0.0.1:18081"));
  EXPECT_EQ(f.daemon_client().disconnects, 1);
}

TEST(wallet2_object, set_daemon_chooses_between_global_and_daemon_proxy)
{
  struct case_t
  {
    const char *global, *daemon;
    bool accept;
    bool ok;
    std::vector<std::string> proxies_set; // by set_daemon, after init's own
    const char *logged;
  } cases[] = {
      {"", "", true, true, {""}, nullptr},
      {"", "127.0.0.1:9050", true, true, {"127.0.0.1:9050"}, nullptr},
      {"", "127.0.0.1:9050", false, false, {"127.0.0.1:9050"}, "failed to set proxy address"},
      {"127.0.0.1:9150", "", true, true, {}, nullptr},
      {"127.0.0.1:9150", "127.0.0.1:9050", true, true, {},
       "It is not possible to set global proxy (--proxy) and daemon specific proxy together."},
  };
  for (const case_t &c : cases)
  {
    wallet_fixture f;
    ASSERT_TRUE(f.w.init("http://127.0.0.1:18081", boost::none, c.global));
    f.daemon_client().proxies.clear();
    f.daemon_client().accept_proxy = c.accept;
    common_test::log_records log("wallet.wallet2:ERROR", {"wallet.wallet2"});
    EXPECT_EQ(f.w.set_daemon("http://127.0.0.1:18081", boost::none, false,
                             larch::net_utils::ssl_support_t::autodetect, c.daemon),
              c.ok)
        << c.global << " " << c.daemon;
    EXPECT_EQ(f.daemon_client().proxies, c.proxies_set) << c.global << " " << c.daemon;
    const auto records = log.take();
    if (c.logged)
    {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, c.logged);
    }
    else
      EXPECT_TRUE(records.empty());
    EXPECT_EQ(f.w.m_proxy, c.global);
  }
}

TEST(wallet2_object, a_new_daemon_address_resets_the_daemon_state)
{
  struct case_t
  {
    bool same_address;
    bool persistent_id;
    bool key_changes;
  } cases[] = {{true, false, false}, {false, false, true}, {false, true, false}};
  for (const case_t &c : cases)
  {
    wallet_fixture f;
    ASSERT_TRUE(f.w.set_daemon("http://127.0.0.1:18081"));
    f.w.m_persistent_rpc_client_id = c.persistent_id;
    f.w.m_rpc_version = 3;
    f.w.m_pool_info_query_time = 4;
    f.w.m_rpc_payment_state.credits = 5;
    f.w.m_rpc_payment_state.expected_spent = 6;
    f.w.m_rpc_payment_state.discrepancy = 7;
    tools::node_rpc_proxy_inspector::fill_caches(f.w.m_node_rpc_proxy);
    const crypto::secret_key before = f.w.m_rpc_client_secret_key;

    ASSERT_TRUE(f.w.set_daemon(c.same_address ? "http://127.0.0.1:18081" : "http://127.0.0.2:18081"));

    EXPECT_EQ(!same_key(before, f.w.m_rpc_client_secret_key), c.key_changes);
    EXPECT_TRUE(same_key(f.w.m_rpc_client_secret_key,
                         tools::node_rpc_proxy_inspector::client_secret_key(f.w.m_node_rpc_proxy)));
    const bool reset = !c.same_address;
    EXPECT_EQ(tools::node_rpc_proxy_inspector::caches_reset(f.w.m_node_rpc_proxy), reset);
    EXPECT_EQ(f.w.m_rpc_version, reset ? 0u : 3u);
    EXPECT_EQ(f.w.m_pool_info_query_time, reset ? 0u : 4u);
    EXPECT_EQ(f.w.m_rpc_payment_state.expected_spent, reset ? 0u : 6u);
    EXPECT_EQ(f.w.m_rpc_payment_state.discrepancy, reset ? 0u : 7u);
    EXPECT_EQ(f.w.m_rpc_payment_state.credits, 5u);
  }
}

TEST(wallet2_object, the_default_daemon_address_is_the_last_one_installed_with_success)
{
  wallet_fixture f;
  ASSERT_TRUE(f.w.set_daemon("http://127.0.0.1:38081"));
  EXPECT_EQ(tools::wallet2::get_default_daemon_address(), "http://127.0.0.1:38081");
  EXPECT_FALSE(f.w.set_daemon("http://bad\rhost:1"));
  EXPECT_EQ(tools::wallet2::get_default_daemon_address(), "http://127.0.0.1:38081");
  wallet_fixture g;
  ASSERT_TRUE(g.w.set_daemon("http://localhost:38082"));
  EXPECT_EQ(tools::wallet2::get_default_daemon_address(), "http://localhost:38082");
}

TEST(wallet2_object, clear_empties_the_learnt_state_and_keeps_the_rest)
{
  wallet_fixture f;
  tools::wallet2 &w = f.w;
  crypto::hash h = crypto::null_hash;
  h.data[0] = 1;
  crypto::public_key pk = crypto::null_pkey;
  pk.data[0] = 2;
  crypto::key_image ki{};
  ki.data[0] = 3;

  w.m_blockchain.m_genesis = h;
  w.m_blockchain.m_offset = 10;
  w.m_blockchain.m_blockchain.push_back(h);
  w.m_transfers.resize(2);
  w.m_key_images[ki] = 0;
  w.m_pub_keys[pk] = 1;
  w.m_unconfirmed_txs[h];
  w.m_payments.emplace(h, tools::wallet2::payment_details{});
  w.m_tx_keys[h];
  w.m_additional_tx_keys[h].resize(1);
  w.m_confirmed_txs[h];
  w.m_unconfirmed_payments.emplace(h, tools::wallet2::pool_payment_details{});
  w.m_scanned_pool_txs[0].insert(h);
  w.m_scanned_pool_txs[1].insert(h);
  w.m_address_book.resize(1);
  w.m_subaddresses[pk] = {0, 1};
  w.m_subaddress_labels.push_back({"primary"});
  w.m_multisig_rounds_passed = 2;
  w.m_device_last_key_image_sync = 3;
  w.m_pool_info_query_time = 4;
  w.m_skip_to_height = 5;
  w.m_background_sync_data.first_refresh_done = true;
  w.m_background_sync_data.start_height = 6;
  w.m_background_sync_data.txs[h];
  w.m_background_sync_data.wallet_refresh_type = tools::wallet2::RefreshNoCoinbase;
  // Untouched by clear:
  w.m_tx_notes[h] = "note";
  w.m_attributes["a"] = "b";
  w.m_account_tags.second.push_back("tag");
  w.m_wallet_file = "w";
  w.m_daemon_address = "d";
  w.m_default_mixin = 15;
  w.m_cold_key_images[pk] = ki;

  EXPECT_TRUE(w.clear());

  EXPECT_EQ(w.m_blockchain.size(), 0u);
  EXPECT_EQ(w.m_blockchain.offset(), 0u);
  EXPECT_EQ(w.m_blockchain.genesis(), h);
  EXPECT_TRUE(w.m_transfers.empty() && w.m_key_images.empty() && w.m_pub_keys.empty() &&
              w.m_unconfirmed_txs.empty() && w.m_payments.empty() && w.m_tx_keys.empty() &&
              w.m_additional_tx_keys.empty() && w.m_confirmed_txs.empty() && w.m_unconfirmed_payments.empty() &&
              w.m_scanned_pool_txs[0].empty() && w.m_scanned_pool_txs[1].empty() && w.m_address_book.empty() &&
              w.m_subaddresses.empty() && w.m_subaddress_labels.empty());
  EXPECT_EQ(w.m_multisig_rounds_passed, 0u);
  EXPECT_EQ(w.m_device_last_key_image_sync, 0u);
  EXPECT_EQ(w.m_pool_info_query_time, 0u);
  EXPECT_EQ(w.m_skip_to_height, 0u);
  EXPECT_FALSE(w.m_background_sync_data.first_refresh_done);
  EXPECT_EQ(w.m_background_sync_data.start_height, 0u);
  EXPECT_TRUE(w.m_background_sync_data.txs.empty());
  EXPECT_EQ(w.m_background_sync_data.wallet_refresh_type, tools::wallet2::RefreshFull);

  EXPECT_EQ(w.m_tx_notes.size(), 1u);
  EXPECT_EQ(w.m_attributes.size(), 1u);
  EXPECT_EQ(w.m_account_tags.second.size(), 1u);
  EXPECT_EQ(w.m_wallet_file, "w");
  EXPECT_EQ(w.m_daemon_address, "d");
  EXPECT_EQ(w.m_default_mixin, 15u);
  EXPECT_EQ(w.m_cold_key_images.size(), 1u);
}

TEST(wallet2_object, stop_clears_the_run_flags_of_the_wallet_and_the_message_store)
{
  wallet_fixture f;
  EXPECT_TRUE(f.w.m_message_store.running());
  EXPECT_TRUE(f.w.m_message_store.transporter().running());
  std::thread other([&] { f.w.stop(); });
  other.join();
  EXPECT_FALSE(f.w.m_run.load());
  EXPECT_FALSE(f.w.m_message_store.running());
  EXPECT_FALSE(f.w.m_message_store.transporter().running());
}

TEST(wallet2_object, multisig_reports_readiness_from_rounds_and_spend_key)
{
  crypto::public_key signer = crypto::null_pkey;
  const crypto::public_key identity = rct::rct2pk(rct::identity());
  crypto::public_key spend = crypto::null_pkey;
  spend.data[0] = 9;
  struct case_t
  {
    bool multisig;
    uint32_t threshold, signers, rounds;
    crypto::public_key spend;
    bool result, ready;
  } cases[] = {
      {false, 2, 2, 2, spend, false, false},
      {true, 2, 2, 2, spend, true, true},     // 2/2: one main round and the verification round
      {true, 2, 2, 1, spend, true, false},
      {true, 2, 2, 2, identity, true, false}, // no multisig spend key yet
      {true, 2, 3, 3, spend, true, true},
      {true, 2, 3, 2, spend, true, false},
      {true, 3, 5, 4, spend, true, true},
      {true, 1, 2, 3, spend, true, true},
  };
  for (const case_t &c : cases)
  {
    wallet_fixture f;
    f.w.m_multisig = c.multisig;
    f.w.m_multisig_threshold = c.threshold;
    f.w.m_multisig_signers.assign(c.signers, signer);
    f.w.m_multisig_rounds_passed = c.rounds;
    const_cast<cryptonote::account_keys &>(f.w.m_account.get_keys()).m_account_address.m_spend_public_key = c.spend;

    bool ready = !c.ready;
    uint32_t threshold = 77, total = 77;
    EXPECT_EQ(f.w.multisig(&ready, &threshold, &total), c.result);
    if (c.result)
    {
      EXPECT_EQ(ready, c.ready) << c.threshold << "/" << c.signers << " after " << c.rounds;
      EXPECT_EQ(threshold, c.threshold);
      EXPECT_EQ(total, c.signers);
    }
    else
    {
      EXPECT_EQ(threshold, 77u);
      EXPECT_EQ(total, 77u);
    }
    // The outputs are optional.
    EXPECT_EQ(f.w.multisig(), c.result);
  }
}

TEST(wallet2_object, key_image_queries_look_at_every_transfer)
{
  struct case_t
  {
    bool multisig;
    std::vector<std::pair<bool, bool>> transfers; // (known, partial)
    bool unknown, partial;
  } cases[] = {
      {false, {}, false, false},
      {false, {{true, false}, {true, true}}, false, false}, // partial counts only in multisig wallets
      {true, {{true, false}, {true, true}}, false, true},
      {true, {{true, false}, {false, false}}, true, false},
      {false, {{false, false}}, true, false},
  };
  for (const case_t &c : cases)
  {
    wallet_fixture f;
    f.w.m_multisig = c.multisig;
    for (const auto &t : c.transfers)
    {
      tools::wallet2::transfer_details td;
      td.m_key_image_known = t.first;
      td.m_key_image_partial = t.second;
      f.w.m_transfers.push_back(td);
    }
    EXPECT_EQ(f.w.has_unknown_key_images(), c.unknown);
    EXPECT_EQ(f.w.has_multisig_partial_key_images(), c.partial);
  }
}

TEST(wallet2_object, small_accessors)
{
  wallet_fixture f;
  f.w.set_seed_language("Deutsch");
  EXPECT_EQ(f.w.get_seed_language(), "Deutsch");
  EXPECT_FALSE(f.w.has_proxy_option());
  f.w.m_proxy = "127.0.0.1:9050";
  EXPECT_TRUE(f.w.has_proxy_option());
  EXPECT_TRUE(f.w.set_proxy("x"));
  EXPECT_EQ(f.daemon_client().proxies.back(), "x");
  f.daemon_client().accept_proxy = false;
  EXPECT_FALSE(f.w.set_proxy("y"));
  EXPECT_STREQ(tools::wallet2::tr("no translation"), "no translation");
  EXPECT_STREQ(tools::wallet2::ATTRIBUTE_DESCRIPTION, "wallet2.description");

  boost::program_options::variables_map vm;
  EXPECT_FALSE(tools::wallet2::has_password_option(vm));
  vm.emplace("password", boost::program_options::variable_value(std::string("secret"), false));
  EXPECT_TRUE(tools::wallet2::has_password_option(vm));
}

TEST(wallet2_object, start_up_constants)
{
  EXPECT_EQ(tools::OLD_LANGUAGE_NAME, "EnglishOld");
  EXPECT_EQ(tools::MULTISIG_SIGNATURE_MAGIC, "SigMultisigPkV1");
  EXPECT_EQ(tools::ASCII_OUTPUT_MAGIC, "TessaldoVarnickAsciiDataV1");
  EXPECT_EQ(tools::BACKGROUND_WALLET_SUFFIX, ".background");
}

TEST(wallet2_object, secret_key_derived_keys_come_from_the_device_with_the_kdf_rounds)
{
  for (uint64_t rounds : {1, 2})
  {
    wallet_fixture f(cryptonote::MAINNET, rounds);
    f.w.m_account.generate();
    crypto::chacha_key expected, got;
    ASSERT_TRUE(f.w.m_account.get_keys().get_device().generate_chacha_key(f.w.m_account.get_keys(), expected, rounds));
    f.w.generate_chacha_key_from_secret_keys(got);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));

    common_test::log_records log("wallet.wallet2:INFO", {"wallet.wallet2"});
    const crypto::chacha_key first = f.w.get_ringdb_key();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), first.begin()));
    // Cached: a later change of the keys does not change it.
    f.w.m_account.generate();
    const crypto::chacha_key second = f.w.get_ringdb_key();
    EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
    const auto records = log.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "caching ringdb key");
  }
}

TEST(wallet2_object, background_keys_file_lock)
{
  common_test::temp_folder dir;
  wallet_fixture a, b;
  const std::string missing = dir.path("missing.background.keys");
  const std::string present = dir.write("w.background.keys", "keys");

  EXPECT_TRUE(a.w.lock_background_keys_file(""));
  EXPECT_TRUE(a.w.lock_background_keys_file(missing));
  EXPECT_FALSE(a.w.is_background_keys_file_locked());
  EXPECT_FALSE(std::filesystem::exists(missing));

  EXPECT_TRUE(a.w.lock_background_keys_file(present));
  EXPECT_TRUE(a.w.is_background_keys_file_locked());
  // Held: a second call keeps the lock, and another wallet cannot take it.
  EXPECT_TRUE(a.w.lock_background_keys_file(present));
  EXPECT_FALSE(b.w.lock_background_keys_file(present));
  EXPECT_FALSE(b.w.is_background_keys_file_locked());

  EXPECT_TRUE(a.w.unlock_background_keys_file());
  EXPECT_FALSE(a.w.is_background_keys_file_locked());
  EXPECT_TRUE(b.w.lock_background_keys_file(present));

  common_test::log_records log("wallet.wallet2:DEBUG", {"wallet.wallet2"});
  EXPECT_FALSE(a.w.unlock_background_keys_file());
  const auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "background keys file locker is not set");
}

TEST(wallet2_object, deinit_and_destruction_release_the_background_lock)
{
  common_test::temp_folder dir;
  const std::string present = dir.write("w.background.keys", "keys");
  wallet_fixture other;
  {
    wallet_fixture f;
    // Not initialized: deinit leaves everything.
    ASSERT_TRUE(f.w.lock_background_keys_file(present));
    EXPECT_TRUE(f.w.deinit());
    EXPECT_TRUE(f.w.is_background_keys_file_locked());

    ASSERT_TRUE(f.w.init("http://127.0.0.1:18081"));
    EXPECT_TRUE(f.w.deinit());
    EXPECT_FALSE(f.w.m_is_initialized);
    EXPECT_FALSE(f.w.is_background_keys_file_locked());
    EXPECT_TRUE(f.w.deinit());

    ASSERT_TRUE(f.w.lock_background_keys_file(present));
    EXPECT_FALSE(other.w.lock_background_keys_file(present));
  }
  EXPECT_TRUE(other.w.lock_background_keys_file(present));
}

TEST(wallet2_object, lookup_device_finds_registered_devices)
{
  test_device &device = registered_test_device();
  wallet_fixture f;
  EXPECT_EQ(&f.w.lookup_device("wallet_object_test"), &device);
  EXPECT_TRUE(f.w.m_devices_registered);
  EXPECT_EQ(&f.w.lookup_device("wallet_object_test:unit 2"), &device);
  EXPECT_EQ(&f.w.lookup_device("default"), &hw::get_device("default"));
  EXPECT_THROW(f.w.lookup_device("no_such_device"), std::exception);
}

TEST(wallet2_object, reconnect_device_sets_the_device_up_in_order)
{
  struct case_t
  {
    bool init_works, connect_works;
    bool result;
    std::vector<std::string> tail;
    const char *logged;
  } cases[] = {
      {true, true, true, {"init", "connect"}, nullptr},
      {false, true, false, {"init"}, "Could not init device"},
      {true, false, false, {"init", "connect"}, "Could not connect to the device"},
  };
  for (const case_t &c : cases)
  {
    test_device &device = registered_test_device();
    device.init_works = c.init_works;
    device.connect_works = c.connect_works;
    wallet_fixture f(cryptonote::STAGENET);
    f.w.m_device_name = "wallet_object_test";
    f.w.m_device_derivation_path = "m/44'";
    common_test::log_records log("wallet.wallet2:ERROR", {"wallet.wallet2"});

    EXPECT_EQ(f.w.reconnect_device(), c.result);

    std::vector<std::string> expected = {"set_name wallet_object_test", "set_network_type 2",
                                         "set_derivation_path m/44'", "set_callback"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(device.calls, expected);
    EXPECT_EQ(device.callback, f.w.get_device_callback());
    EXPECT_EQ(&f.w.m_account.get_keys().get_device(), c.result ? static_cast<hw::device *>(&device)
                                                                : &hw::get_device("default"));
    const auto records = log.take();
    if (c.logged)
    {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, c.logged);
    }
    else
      EXPECT_TRUE(records.empty());
  }
}

TEST(wallet2_object, device_prompts_reach_the_wallet_callback)
{
  wallet_fixture f;
  tools::wallet_device_callback *cb = f.w.get_device_callback();
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(f.w.get_device_callback(), cb);

  // Without a wallet callback: nothing to forward, the device asks itself.
  bool on_device = false;
  EXPECT_FALSE(cb->on_passphrase_request(on_device));
  EXPECT_TRUE(on_device);
  EXPECT_FALSE(cb->on_pin_request());
  cb->on_button_request(1);
  cb->on_button_pressed();
  cb->on_progress(hw::device_progress());

  recording_callback rec;
  f.w.callback(&rec);
  cb->on_button_request(7);
  cb->on_button_pressed();
  const auto pin = cb->on_pin_request();
  ASSERT_TRUE(pin);
  EXPECT_EQ(std::string(pin->data(), pin->size()), "1234");
  on_device = true;
  const auto phrase = cb->on_passphrase_request(on_device);
  ASSERT_TRUE(phrase);
  EXPECT_EQ(std::string(phrase->data(), phrase->size()), "phrase");
  EXPECT_FALSE(on_device);
  cb->on_progress(hw::device_progress());
  EXPECT_EQ(rec.events, (std::vector<std::string>{"button 7", "pressed", "pin", "passphrase", "progress"}));

  // A callback without a wallet behaves as one whose wallet has no callback.
  tools::wallet_device_callback orphan(nullptr);
  on_device = false;
  EXPECT_FALSE(orphan.on_passphrase_request(on_device));
  EXPECT_TRUE(on_device);
  EXPECT_FALSE(orphan.on_pin_request());
  orphan.on_button_request(1);
  orphan.on_button_pressed();
  orphan.on_progress(hw::device_progress());
}

}  // namespace wallet2_object_test
