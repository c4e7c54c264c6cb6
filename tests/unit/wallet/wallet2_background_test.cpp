// Background sync: choosing the mode and its refusals, the background wallet
// files and their lock against another program, entering and leaving the
// mode against the test node, the merge of a captured state, and the form of
// that state inside a cache.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "common/util.h"
#include "hex.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "ringct/rctOps.h"
#include "serialization/binary_archive.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet_node_rig.h"

namespace wallet2_background_test
{
namespace
{
  using tools::wallet2;
  using wallet_node_test::fixture_node;

  const larch::wipeable_string password("wallet password");
  const larch::wipeable_string background_password("background password");

  std::string read_file(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  bool exists(const std::string &path)
  {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }

  // The message a call throws, or "" when it throws nothing.
  template <class F>
  std::string thrown_text(F f)
  {
    try
    {
      f();
    }
    catch (const std::exception &e)
    {
      return e.what();
    }
    return "";
  }

  bool logged(const std::vector<common_test::record> &records, const std::string &text)
  {
    for (const common_test::record &r : records)
      if (r.message.find(text) != std::string::npos)
        return true;
    return false;
  }

  // A fixture wallet written to `path` on testnet, with the subaddresses the
  // fixture pays, pointed at `node`; not refreshed. Not unattended, so the
  // spend key is kept encrypted in memory.
  std::unique_ptr<wallet2> fixture_wallet_file(const std::string &path, const std::string &name)
  {
    std::unique_ptr<wallet2> w(new wallet2(wallet_node_test::node_nettype, 1, false));
    w->generate(path, password, wallet_node_test::fixture_spend_key(name), true, false);
    w->add_subaddress_account("second");
    w->expand_subaddresses({1, 3});
    w->store();
    return w;
  }

  void connect(wallet2 &w, const fixture_node &f)
  {
    w.m_allow_mismatched_daemon_version = true;
    ASSERT_TRUE(w.set_daemon("127.0.0.1:" + f.node.port_text(), boost::none, true,
                             larch::net_utils::ssl_support_t::disabled));
  }

  // The fixture wallet alice written to `path`, pointed at the node of `f`.
  std::unique_ptr<wallet2> alice_file_on(const std::string &path, const fixture_node &f)
  {
    std::unique_ptr<wallet2> w = fixture_wallet_file(path, "alice");
    connect(*w, f);
    return w;
  }

  std::unique_ptr<wallet2> open_wallet(const std::string &path, const larch::wipeable_string &pw,
                                       cryptonote::network_type net = wallet_node_test::node_nettype)
  {
    std::unique_ptr<wallet2> w(new wallet2(net, 1, false));
    w->load(path, pw);
    return w;
  }

  const test_node::manifest_wallet &manifest_of(const test_node::fixture_manifest &m, const std::string &name)
  {
    for (const test_node::manifest_wallet &mw : m.wallets)
      if (mw.name == name)
        return mw;
    throw std::runtime_error("no wallet " + name + " in the manifest");
  }

  bool all_key_images_known(const wallet2 &w)
  {
    for (const wallet2::transfer_details &td : w.m_transfers)
      if (!td.m_key_image_known)
        return false;
    return true;
  }

  crypto::secret_key plain_spend_key(wallet2 &w)
  {
    tools::wallet_keys_unlocker unlocker(w, true, password);
    return w.get_account().get_keys().m_spend_secret_key;
  }

  // "Another program" holding the background keys file: flock(1) in a
  // process group of its own, so that it and its child go together.
  class other_program_lock
  {
  public:
    explicit other_program_lock(const std::string &file) : m_file(file)
    {
      // The readiness probe below takes the lock for a moment itself, and a
      // "flock -n" that starts just then gives up: it is started again.
      for (int attempt = 0; attempt < 20; ++attempt)
      {
        m_pid = ::fork();
        if (m_pid == 0)
        {
          ::setpgid(0, 0);
          ::execlp("flock", "flock", "-n", file.c_str(), "sleep", "30", static_cast<char *>(nullptr));
          ::_exit(127);
        }
        ::setpgid(m_pid, m_pid);
        for (int i = 0; i < 200; ++i)
        {
          if (!tools::file_locker(file).locked())
            return;
          int status = 0;
          if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
          {
            m_pid = -1;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
      }
      throw std::runtime_error("flock did not take " + file);
    }
    ~other_program_lock() { stop(); }
    other_program_lock(const other_program_lock &) = delete;
    other_program_lock &operator=(const other_program_lock &) = delete;

    void stop()
    {
      if (m_pid <= 0)
        return;
      ::kill(-m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
      m_pid = -1;
      // The child that holds the lock too goes a moment later.
      for (int i = 0; i < 500 && !tools::file_locker(m_file).locked(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

  private:
    std::string m_file;
    pid_t m_pid = -1;
  };
}

// ---- choosing the mode --------------------------------------------------------------

TEST(wallet2_background, mode_refusals_name_the_reason)
{
  using bst = wallet2::BackgroundSyncType;
  struct case_t
  {
    const char *what;
    bst type;
    boost::optional<larch::wipeable_string> background;
    bool multisig, watch_only, on_device;
    const char *expected; // "" when accepted
  };
  const case_t cases[] = {
      {"multisig", wallet2::BackgroundSyncReusePassword, boost::none, true, false, false,
       "Background sync not implemented for multisig wallets"},
      {"multisig and view-only", wallet2::BackgroundSyncReusePassword, boost::none, true, true, true,
       "Background sync not implemented for multisig wallets"},
      {"view-only", wallet2::BackgroundSyncCustomPassword, background_password, false, true, false,
       "Background sync not implemented for view only wallets"},
      {"device", wallet2::BackgroundSyncReusePassword, boost::none, false, false, true,
       "Background sync not implemented for HW wallets"},
      {"off", wallet2::BackgroundSyncOff, boost::none, false, false, false, "background sync is not enabled"},
      {"reuse with a password", wallet2::BackgroundSyncReusePassword, background_password, false, false, false,
       "unexpected custom background cache password"},
      {"custom without one", wallet2::BackgroundSyncCustomPassword, boost::none, false, false, false,
       "expected custom background cache password"},
      // As an empty wallet password is.
      {"custom with an empty one", wallet2::BackgroundSyncCustomPassword, larch::wipeable_string(""), false, false,
       false, ""},
      {"unknown", static_cast<bst>(3), boost::none, false, false, false, "unknown background sync type"},
      {"reuse", wallet2::BackgroundSyncReusePassword, boost::none, false, false, false, ""},
      {"custom", wallet2::BackgroundSyncCustomPassword, background_password, false, false, false, ""},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(thrown_text([&] {
                tools::validate_background_cache_password_usage(c.type, c.background, c.multisig, c.watch_only,
                                                                c.on_device);
              }),
              c.expected);
  }
}

TEST(wallet2_background, setup_refuses_before_touching_any_file)
{
  common_test::temp_folder dir;
  const std::string path = dir.path("w");
  std::unique_ptr<wallet2> w(new wallet2(cryptonote::TESTNET, 1, false));
  w->generate(path, password);
  const std::string keys_before = read_file(path + ".keys");

  struct case_t
  {
    const char *what;
    larch::wipeable_string wallet_password;
    boost::optional<larch::wipeable_string> background;
    const char *expected;
  };
  const case_t cases[] = {
      {"wrong wallet password", larch::wipeable_string("nope"), background_password, "invalid password"},
      {"the wallet password", password, password, "custom background password must be different than wallet password"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(thrown_text([&] { w->setup_background_sync(wallet2::BackgroundSyncCustomPassword, c.wallet_password,
                                                         c.background); }),
              c.expected);
    EXPECT_EQ(w->background_sync_type(), wallet2::BackgroundSyncOff);
    EXPECT_FALSE(exists(path + ".background.keys"));
    EXPECT_FALSE(exists(path + ".background"));
    EXPECT_EQ(read_file(path + ".keys"), keys_before);
  }

  // Multisig and view-only wallets are refused through the same check.
  w->m_multisig = true;
  EXPECT_EQ(thrown_text([&] { w->setup_background_sync(wallet2::BackgroundSyncReusePassword, password, boost::none); }),
            "Background sync not implemented for multisig wallets");
  w->m_multisig = false;

  std::unique_ptr<wallet2> view_only(new wallet2(cryptonote::TESTNET, 1, false));
  view_only->generate(dir.path("v"), password, w->get_account().get_keys().m_account_address,
                      w->get_account().get_keys().m_view_secret_key);
  EXPECT_EQ(thrown_text([&] {
              view_only->setup_background_sync(wallet2::BackgroundSyncCustomPassword, password, background_password);
            }),
            "Background sync not implemented for view only wallets");

  // An empty background password is taken as an empty wallet password is,
  // and opens the background wallet.
  w->setup_background_sync(wallet2::BackgroundSyncCustomPassword, password, larch::wipeable_string(""));
  EXPECT_EQ(w->background_sync_type(), wallet2::BackgroundSyncCustomPassword);
  ASSERT_TRUE(w->unlock_background_keys_file());
  EXPECT_TRUE(open_wallet(path + ".background", larch::wipeable_string(""), cryptonote::TESTNET)->is_background_wallet());
  w->setup_background_sync(wallet2::BackgroundSyncOff, password, boost::none);

  // Reuse mode set twice: the second call returns after the password check.
  w->setup_background_sync(wallet2::BackgroundSyncReusePassword, password, boost::none);
  EXPECT_EQ(w->background_sync_type(), wallet2::BackgroundSyncReusePassword);
  {
    common_test::log_records logs("wallet.wallet2:DEBUG", {"wallet.wallet2"});
    const std::string keys_reuse = read_file(path + ".keys");
    w->setup_background_sync(wallet2::BackgroundSyncReusePassword, password, boost::none);
    EXPECT_EQ(read_file(path + ".keys"), keys_reuse);
    EXPECT_FALSE(logged(logs.take(), "Done setting background sync type"));
  }
}

// Background files are this wallet's only while its mode is the custom
// password. Any other time, files of those names are someone else's (here a
// wallet called "w.background"): a mode that would remove or write them is
// refused, naming the file, and turning the mode off leaves them be.
TEST(wallet2_background, files_of_the_background_names_this_wallet_did_not_make_stay)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL", {"wallet.wallet2"});
  struct case_t
  {
    const char *what;
    wallet2::BackgroundSyncType from, to;
    boost::optional<larch::wipeable_string> background;
    bool refused;
  };
  const case_t cases[] = {
      {"off to reuse", wallet2::BackgroundSyncOff, wallet2::BackgroundSyncReusePassword, boost::none, true},
      {"off to custom", wallet2::BackgroundSyncOff, wallet2::BackgroundSyncCustomPassword, background_password, true},
      {"reuse to custom", wallet2::BackgroundSyncReusePassword, wallet2::BackgroundSyncCustomPassword,
       background_password, true},
      {"reuse to off", wallet2::BackgroundSyncReusePassword, wallet2::BackgroundSyncOff, boost::none, false},
  };
  int round = 0;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path("w" + std::to_string(round++));
    std::unique_ptr<wallet2> w(new wallet2(cryptonote::TESTNET, 1, false));
    w->generate(path, password);
    if (c.from != wallet2::BackgroundSyncOff)
      w->setup_background_sync(c.from, password, boost::none);
    const std::string other = path + ".background";
    {
      std::unique_ptr<wallet2> o(new wallet2(cryptonote::TESTNET, 1, false));
      o->generate(other, larch::wipeable_string("the other wallet's password"));
    }
    const std::string other_cache = read_file(other);
    const std::string other_keys = read_file(other + ".keys");
    ASSERT_FALSE(other_keys.empty());

    const std::string thrown = thrown_text([&] { w->setup_background_sync(c.to, password, c.background); });
    if (c.refused)
    {
      EXPECT_EQ(thrown, "file already exists \"" + other + "\"");
      EXPECT_EQ(w->background_sync_type(), c.from);
      EXPECT_FALSE(w->is_background_keys_file_locked());
    }
    else
    {
      EXPECT_EQ(thrown, "");
      EXPECT_EQ(w->background_sync_type(), c.to);
    }
    EXPECT_TRUE(read_file(other) == other_cache) << "the other wallet's cache changed";
    EXPECT_TRUE(read_file(other + ".keys") == other_keys) << "its keys file changed";
  }
}

TEST(wallet2_background, custom_setup_writes_the_background_wallet_under_its_own_password)
{
  common_test::temp_folder dir;
  const std::string path = dir.path("w");
  std::unique_ptr<wallet2> w(new wallet2(cryptonote::TESTNET, 1, false));
  w->generate(path, password);
  w->m_address_book.push_back(wallet2::address_book_row{});
  w->m_address_book.back().m_description = "landlord";
  w->store();

  w->setup_background_sync(wallet2::BackgroundSyncCustomPassword, password, background_password);
  ASSERT_TRUE(exists(path + ".background"));
  ASSERT_TRUE(exists(path + ".background.keys"));
  ASSERT_TRUE(exists(path + ".background.address.txt"));
  EXPECT_EQ(read_file(path + ".background.address.txt"), w->get_account().get_public_address_str(cryptonote::TESTNET));
  struct stat st;
  ASSERT_EQ(::stat((path + ".background.keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(w->is_background_keys_file_locked());
  w.reset();

  // Only the background password opens it, and then as a background wallet
  // without the spend key or the private data.
  EXPECT_NE(thrown_text([&] { open_wallet(path + ".background", password, cryptonote::TESTNET); }), "");
  std::unique_ptr<wallet2> b = open_wallet(path + ".background", background_password, cryptonote::TESTNET);
  EXPECT_TRUE(b->is_background_wallet());
  EXPECT_TRUE(b->is_background_syncing());
  EXPECT_EQ(b->get_account().get_keys().m_spend_secret_key, crypto::secret_key());
  EXPECT_TRUE(b->m_address_book.empty());
  EXPECT_EQ(thrown_text([&] { b->start_background_sync(); }),
            "Can't start background syncing from a background wallet (it is always background syncing)");
  EXPECT_EQ(thrown_text([&] { b->store_to(dir.path("elsewhere"), background_password); }),
            "Cannot save background wallet files to a different location");
  b.reset();

  // The main wallet still opens with its own password, its key for the
  // background files read back from its keys file.
  std::unique_ptr<wallet2> again = open_wallet(path, password, cryptonote::TESTNET);
  EXPECT_EQ(again->background_sync_type(), wallet2::BackgroundSyncCustomPassword);
  ASSERT_TRUE(again->m_custom_background_key);
  ASSERT_EQ(again->m_address_book.size(), 1u);

  // Back to off: the background files go.
  again->setup_background_sync(wallet2::BackgroundSyncOff, password, boost::none);
  EXPECT_FALSE(exists(path + ".background"));
  EXPECT_FALSE(exists(path + ".background.keys"));
  EXPECT_FALSE(exists(path + ".background.address.txt"));
}

// ---- against the test node ---------------------------------------------------------------

TEST(wallet2_background, custom_mode_captures_with_the_view_key_and_merges_on_stop_and_on_open)
{
  fixture_node f;
  const test_node::fixture_manifest manifest = wallet_node_test::load_fixture_manifest();
  const test_node::manifest_wallet &alice = manifest_of(manifest, "alice");
  common_test::temp_folder dir;
  const std::string path = dir.path("w");

  std::unique_ptr<wallet2> w = alice_file_on(path, f);
  w->setup_background_sync(wallet2::BackgroundSyncCustomPassword, password, background_password);

  // Private data the background wallet must never hold.
  wallet2::address_book_row row;
  row.m_description = "landlord";
  w->m_address_book.push_back(row);
  const crypto::hash noted = crypto::rand<crypto::hash>();
  w->m_tx_notes[noted] = "rent";
  w->m_tx_keys[noted] = crypto::secret_key();
  w->store();

  w->start_background_sync();
  EXPECT_TRUE(w->is_background_syncing());
  EXPECT_EQ(w->get_account().get_keys().m_spend_secret_key, crypto::secret_key());
  EXPECT_TRUE(w->m_address_book.empty());
  EXPECT_TRUE(w->m_tx_notes.empty());
  EXPECT_TRUE(w->m_tx_keys.empty());
  EXPECT_EQ(w->background_sync_type(), wallet2::BackgroundSyncCustomPassword);

  w->refresh(true);
  EXPECT_TRUE(w->m_background_sync_data.first_refresh_done);
  EXPECT_FALSE(w->m_background_sync_data.txs.empty());
  EXPECT_FALSE(all_key_images_known(*w));

  // A store while syncing renews the background cache only.
  const std::string cache_before = read_file(path);
  const std::string background_before = read_file(path + ".background");
  w->store();
  EXPECT_EQ(read_file(path), cache_before);
  EXPECT_NE(read_file(path + ".background"), background_before);

  EXPECT_THROW(w->stop_background_sync(larch::wipeable_string("wrong")), tools::error::invalid_password);
  EXPECT_TRUE(w->is_background_syncing());

  w->stop_background_sync(password);
  EXPECT_FALSE(w->is_background_syncing());
  EXPECT_EQ(w->balance_all(true), alice.balance);
  EXPECT_TRUE(all_key_images_known(*w));
  ASSERT_EQ(w->m_address_book.size(), 1u);
  EXPECT_EQ(w->m_address_book[0].m_description, "landlord");
  EXPECT_EQ(w->m_tx_notes[noted], "rent");
  EXPECT_EQ(w->m_tx_keys.count(noted), 1u);
  // Kept encrypted in memory again, and still the account's key.
  const crypto::secret_key key = wallet_node_test::fixture_spend_key("alice");
  EXPECT_NE(w->get_account().get_keys().m_spend_secret_key, key);
  EXPECT_EQ(plain_spend_key(*w), key);

  // Capture again, this time of blocks mined to the wallet, then leave the
  // program while syncing.
  w->start_background_sync();
  const size_t captured_before_mining = w->m_background_sync_data.txs.size();
  f.client.mine(3, w->get_account().get_public_address_str(wallet_node_test::node_nettype));
  w->refresh(true);
  // The three coinbase transactions, and whatever of the pool the blocks took.
  EXPECT_GE(w->m_background_sync_data.txs.size(), captured_before_mining + 3);
  const std::string cache_at_start = read_file(path);
  w->store();
  EXPECT_EQ(read_file(path), cache_at_start);
  w.reset();

  // The background wallet, opened by a program that knows only its
  // password, goes on syncing.
  f.client.mine(2, manifest_of(manifest, "bob").address);
  std::unique_ptr<wallet2> b = open_wallet(path + ".background", background_password);
  connect(*b, f);
  b->refresh(true);
  b->store();
  EXPECT_FALSE(b->m_background_sync_data.txs.empty());
  b.reset();

  // The next opening merges what it found.
  std::unique_ptr<wallet2> reference = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  w = open_wallet(path, password);
  EXPECT_EQ(w->get_blockchain_current_height(), reference->get_blockchain_current_height());
  EXPECT_EQ(w->balance_all(true), reference->balance_all(true));
  EXPECT_GT(w->balance_all(true), alice.balance);
  EXPECT_TRUE(all_key_images_known(*w));
}

// Without a wallet file the spend key comes only from the caller, and
// nothing but the account's own key leaves the mode.
TEST(wallet2_background, stop_refuses_a_spend_key_that_is_not_the_accounts)
{
  struct case_t
  {
    const char *what;
    bool null_key;
  };
  const case_t cases[] = {
      {"another key", false},
      {"no key", true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    wallet2 w(cryptonote::TESTNET, 1, true);
    w.generate("", password);
    w.setup_background_sync(wallet2::BackgroundSyncReusePassword, password, boost::none);
    w.start_background_sync();
    const crypto::secret_key key = c.null_key ? crypto::secret_key() : rct::rct2sk(rct::skGen());
    common_test::log_records logs("wallet.wallet2:ERROR", {"wallet.wallet2"});
    EXPECT_EQ(thrown_text([&] { w.stop_background_sync(password, key); }), "invalid spend key");
    EXPECT_TRUE(logged(logs.take(), "!verify_spend_key(recovered_spend_key). THROW EXCEPTION: "));
    EXPECT_TRUE(w.is_background_syncing());
  }
}

TEST(wallet2_background, another_program_on_the_background_keys_file_fails_only_the_background_writes)
{
  common_test::temp_folder dir;
  const std::string path = dir.path("w");
  {
    std::unique_ptr<wallet2> w(new wallet2(cryptonote::TESTNET, 1, false));
    w->generate(path, password);
    w->setup_background_sync(wallet2::BackgroundSyncCustomPassword, password, background_password);
  }
  const std::string background_keys = path + ".background.keys";
  other_program_lock other(background_keys);
  const std::string already_open = "background wallet " + path + ".background is already opened by another wallet program";

  common_test::log_records logs("wallet.wallet2:DEBUG", {"wallet.wallet2"});
  std::unique_ptr<wallet2> w = open_wallet(path, password, cryptonote::TESTNET);
  EXPECT_TRUE(logged(logs.take(), "Failed to process background cache on open: " + already_open));

  // The wallet's own cache is written, and the refused background cache
  // only logged.
  const std::string cache_before = read_file(path);
  EXPECT_NO_THROW(w->store());
  EXPECT_NE(read_file(path), cache_before);
  EXPECT_TRUE(logged(logs.take(), "Failed to update background cache: " + already_open));

  // Syncing starts all the same; its stores log the refusal too.
  EXPECT_NO_THROW(w->start_background_sync());
  EXPECT_TRUE(w->is_background_syncing());
  EXPECT_NO_THROW(w->store());
  EXPECT_TRUE(logged(logs.take(), "Failed to store background cache while background syncing: " + already_open));

  // Once the other program is gone the wallet takes the lock again.
  other.stop();
  EXPECT_NO_THROW(w->store());
  EXPECT_TRUE(w->is_background_keys_file_locked());
  EXPECT_NO_THROW(w->stop_background_sync(password));
  EXPECT_FALSE(w->is_background_syncing());
}

TEST(wallet2_background, keys_file_lock_moves_to_the_named_file)
{
  common_test::temp_folder dir;
  const std::string first = dir.write("first.background.keys", "a");
  const std::string second = dir.write("second.background.keys", "b");
  wallet2 w(cryptonote::TESTNET, 1, false);

  EXPECT_TRUE(w.lock_background_keys_file(dir.path("missing.background.keys")));
  EXPECT_FALSE(w.is_background_keys_file_locked());
  ASSERT_TRUE(w.lock_background_keys_file(first));
  EXPECT_FALSE(tools::file_locker(first).locked());
  ASSERT_TRUE(w.lock_background_keys_file(first));

  // A lock held on another file is no lock on this one.
  ASSERT_TRUE(w.lock_background_keys_file(second));
  EXPECT_TRUE(w.is_background_keys_file_locked());
  EXPECT_FALSE(tools::file_locker(second).locked());
  EXPECT_TRUE(tools::file_locker(first).locked());

  // Held by another program: refused, and reported as such.
  EXPECT_TRUE(w.unlock_background_keys_file());
  EXPECT_FALSE(w.unlock_background_keys_file());
  other_program_lock other(first);
  EXPECT_FALSE(w.lock_background_keys_file(first));
  EXPECT_FALSE(w.is_background_keys_file_locked());
}

namespace
{
  // The user at a normal refresh: the spend key is kept encrypted in
  // memory, and the key images of new outputs need the password.
  struct password_giver : tools::i_wallet2_callback
  {
    boost::optional<larch::wipeable_string> on_get_password(const char *) override { return password; }
  };

  void refresh_with_keys(wallet2 &w)
  {
    password_giver user;
    w.callback(&user);
    w.refresh(true);
    w.callback(nullptr);
  }

  // Two ways a merge fails. Entries whose capture indices run against
  // their heights fail it before anything is detached; this one swaps the
  // lowest and the highest.
  void disorder(wallet2::background_sync_data_t &data)
  {
    auto low = data.txs.begin(), high = data.txs.begin();
    for (auto it = data.txs.begin(); it != data.txs.end(); ++it)
    {
      if (it->second.height < low->second.height)
        low = it;
      if (it->second.height > high->second.height)
        high = it;
    }
    std::swap(low->second.index_in_background_sync_data, high->second.index_in_background_sync_data);
  }

  // A damaged entry fails the merge after its detach: its output indices no
  // longer match its outputs, so its replay throws once the entries before it
  // are back.
  void damage_entry(wallet2::background_sync_data_t &data, const crypto::hash &txid)
  {
    data.txs.at(txid).output_indices.clear();
  }

  // The captured state where the wallet keeps it: its own cache in reuse
  // mode, the background cache in custom mode. Read past the keys-file
  // locks, which the wallet under test holds.
  wallet2::background_sync_data_t stored_capture(const std::string &path, wallet2::BackgroundSyncType type)
  {
    const bool custom = type == wallet2::BackgroundSyncCustomPassword;
    const std::string file = custom ? path + ".background" : path;
    std::unique_ptr<wallet2> w(new wallet2(wallet_node_test::node_nettype, 1, false));
    w->prepare_file_names(file);
    if (!w->load_keys(file + ".keys", custom ? background_password : password))
      throw std::runtime_error("keys of " + file + " not read");
    w->load_wallet_cache(true);
    return w->m_background_sync_data;
  }

  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // What the user sees of a wallet's history, in an order of its own: the
  // key images of its outputs, its payments and its outgoing records.
  struct history_t
  {
    std::vector<std::string> key_images, payments, outgoing;
    explicit history_t(const wallet2 &w)
    {
      for (const wallet2::transfer_details &td : w.m_transfers)
        key_images.push_back(td.m_key_image_known ? larch::to_hex::string(larch::as_byte_span(td.m_key_image))
                                                  : "unknown");
      for (const auto &p : w.m_payments)
        payments.push_back(hex_of(p.first) + " " + hex_of(p.second.m_tx_hash) + " " +
                           std::to_string(p.second.m_amount) + " at " + std::to_string(p.second.m_block_height));
      for (const auto &c : w.m_confirmed_txs)
        outgoing.push_back(hex_of(c.first) + " " + std::to_string(c.second.m_amount_in) + " -> " +
                           std::to_string(c.second.m_amount_out) + " at " + std::to_string(c.second.m_block_height));
      for (std::vector<std::string> *v : {&key_images, &payments, &outgoing})
        std::sort(v->begin(), v->end());
    }
  };

  // Both sorted; names what one holds that the other lacks.
  void expect_same(const char *what, const std::vector<std::string> &got, const std::vector<std::string> &expected)
  {
    std::vector<std::string> extra, missing;
    std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
    EXPECT_TRUE(extra.empty() && missing.empty())
        << what << ": " << extra.size() << " more than expected" << (extra.empty() ? "" : ", as " + extra.front())
        << "; " << missing.size() << " missing" << (missing.empty() ? "" : ", as " + missing.front());
  }

  // `w` holds what the same wallet holds that never synced in the background.
  void expect_as_never_background_synced(wallet2 &w, wallet2 &reference)
  {
    EXPECT_EQ(w.get_blockchain_current_height(), reference.get_blockchain_current_height());
    EXPECT_EQ(w.m_transfers.size(), reference.m_transfers.size());
    EXPECT_EQ(w.balance_all(true), reference.balance_all(true));
    EXPECT_TRUE(all_key_images_known(w));
    const history_t got(w), expected(reference);
    expect_same("key images", got.key_images, expected.key_images);
    expect_same("payments", got.payments, expected.payments);
    expect_same("outgoing records", got.outgoing, expected.outgoing);
  }
}

// A merge that failed is not tried again later: by then the wallet's own
// refresh has gone past the capture, and replaying the capture alone would
// take out what that refresh found. Whether the merge fails on leaving the
// mode or at the next opening, before or after its detach, the capture is
// dropped and the wallet ends up as the same wallet that never synced in
// the background.
TEST(wallet2_background, a_failed_merge_leaves_the_wallet_to_find_everything_again)
{
  fixture_node f;
  common_test::temp_folder dir;
  struct case_t
  {
    const char *what;
    wallet2::BackgroundSyncType type;
    bool out_of_order;
    bool closed_while_syncing; // else the merge fails on leaving the mode
  };
  const case_t cases[] = {
      {"reuse, a damaged entry fails on leaving", wallet2::BackgroundSyncReusePassword, false, false},
      {"reuse, the order fails on leaving", wallet2::BackgroundSyncReusePassword, true, false},
      {"reuse, a damaged entry fails on opening", wallet2::BackgroundSyncReusePassword, false, true},
      {"reuse, the order fails on opening", wallet2::BackgroundSyncReusePassword, true, true},
      {"custom, a damaged entry fails on leaving", wallet2::BackgroundSyncCustomPassword, false, false},
      {"custom, the order fails on leaving", wallet2::BackgroundSyncCustomPassword, true, false},
      {"custom, a damaged entry fails on opening", wallet2::BackgroundSyncCustomPassword, false, true},
      {"custom, the order fails on opening", wallet2::BackgroundSyncCustomPassword, true, true},
  };
  int n = 0;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path("w" + std::to_string(n++));
    std::unique_ptr<wallet2> w = alice_file_on(path, f);
    boost::optional<larch::wipeable_string> background;
    if (c.type == wallet2::BackgroundSyncCustomPassword)
      background = background_password;
    w->setup_background_sync(c.type, password, background);
    w->start_background_sync();
    w->refresh(true);
    ASSERT_FALSE(w->m_transfers.empty());
    // The last payment found, so that the replay has done part of its work.
    const crypto::hash faulty = w->m_transfers.back().m_txid;
    ASSERT_EQ(w->m_background_sync_data.txs.count(faulty), 1u);
    if (c.out_of_order)
      disorder(w->m_background_sync_data);
    else
      damage_entry(w->m_background_sync_data, faulty);
    // Stored while syncing: where each mode keeps its capture.
    w->store();

    if (c.closed_while_syncing)
    {
      w.reset(new wallet2(wallet_node_test::node_nettype, 1, false));
      common_test::log_records logs("wallet.wallet2:DEBUG", {"wallet.wallet2"});
      w->load(path, password);
      EXPECT_TRUE(logged(logs.take(), "Failed to process background cache on open: "));
      connect(*w, f);
    }
    else
    {
      EXPECT_THROW(w->stop_background_sync(password), tools::error::wallet_internal_error);
    }
    EXPECT_FALSE(w->is_background_syncing());
    // Nothing is left for a later merge, where each mode keeps its capture.
    const bool custom = c.type == wallet2::BackgroundSyncCustomPassword;
    const wallet2::background_sync_data_t left = custom ? stored_capture(path, c.type) : w->m_background_sync_data;
    EXPECT_FALSE(left.first_refresh_done);
    EXPECT_TRUE(left.txs.empty());

    // Three blocks mined to the wallet, found by a normal refresh, then the
    // wallet is closed and opened again.
    f.client.mine(3, w->get_account().get_public_address_str(wallet_node_test::node_nettype));
    refresh_with_keys(*w);
    w->store();
    EXPECT_TRUE(stored_capture(path, c.type).txs.empty());
    w.reset();
    w = open_wallet(path, password);
    connect(*w, f);
    refresh_with_keys(*w);

    std::unique_ptr<wallet2> reference = wallet_node_test::synced_fixture_wallet(f.node, "alice");
    expect_as_never_background_synced(*w, *reference);
  }
}

namespace
{
  // The node lost while a refresh is under way: its first answer stops
  // `drop` blocks short of the top, and every block pull fails from the
  // first block processed on. With no worker in the pool the next pull is
  // made only once the batch in hand is processed, so the rule is in place
  // before it.
  struct node_lost_part_way : tools::i_wallet2_callback
  {
    node_lost_part_way(wallet_node_test::control_client &client, uint64_t drop) : client(client)
    {
      for (const char *field : {"blocks", "output_indices"})
      {
        test_node::control_rpc::rule_params trim;
        trim.path = "/getblocks.bin";
        trim.count = 1;
        trim.field = field;
        trim.drop = drop;
        client.call("trim", trim);
      }
    }
    void on_new_block(uint64_t, const cryptonote::block &) override
    {
      if (lost)
        return;
      client.rule("fail", "/getblocks.bin", 0, "http_500");
      lost = true;
    }
    wallet_node_test::control_client &client;
    bool lost = false;
  };
}

// In reuse mode the view-key scan moves the wallet's own chain on. A merge
// that skips the capture, because its refresh never ended or because the
// wallet's settings now cover more than it did, must not leave that chain
// with outputs whose spends no one looked for.
TEST(wallet2_background, a_skipped_merge_in_reuse_mode_leaves_the_wallet_to_find_everything_again)
{
  fixture_node f;
  common_test::temp_folder dir;
  struct case_t
  {
    const char *what;
    bool refresh_lost; // else the refresh ends and the settings change after it
    bool closed_while_syncing; // else the merge is skipped on leaving the mode
  };
  const case_t cases[] = {
      {"refresh lost part-way, then leaving the mode", true, false},
      {"refresh lost part-way, then opening", true, true},
      {"more accounts ahead since the capture began, then leaving the mode", false, false},
  };
  // The chain stays as it is: one wallet that never synced in the background serves every row.
  std::unique_ptr<wallet2> reference = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  int n = 0;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path("w" + std::to_string(n++));
    std::unique_ptr<wallet2> w = alice_file_on(path, f);
    w->setup_background_sync(wallet2::BackgroundSyncReusePassword, password, boost::none);
    w->start_background_sync();
    if (c.refresh_lost)
    {
      wallet_node_test::pool_size no_workers(1);
      node_lost_part_way lose(f.client, 20);
      w->callback(&lose);
      EXPECT_THROW(w->refresh(true), tools::error::no_connection_to_daemon);
      w->callback(nullptr);
      f.client.call("reset", test_node::control_rpc::rule_params{});
      ASSERT_TRUE(lose.lost);
      EXPECT_EQ(w->get_blockchain_current_height(), f.client.height() - 20);
      EXPECT_FALSE(w->m_background_sync_data.first_refresh_done);
    }
    else
    {
      w->refresh(true);
      ASSERT_TRUE(w->m_background_sync_data.first_refresh_done);
      w->set_subaddress_lookahead(w->m_subaddress_lookahead_major + 1, w->m_subaddress_lookahead_minor);
    }
    // The scan moved the chain on and found outputs it cannot tell spent.
    ASSERT_GT(w->get_blockchain_current_height(), w->m_background_sync_data.start_height);
    ASSERT_FALSE(w->m_transfers.empty());
    ASSERT_FALSE(all_key_images_known(*w));

    if (c.closed_while_syncing)
    {
      w->store();
      w.reset();
      w = open_wallet(path, password);
      connect(*w, f);
    }
    else
    {
      w->stop_background_sync(password);
    }
    EXPECT_FALSE(w->is_background_syncing());
    EXPECT_TRUE(w->m_background_sync_data.txs.empty());
    refresh_with_keys(*w);
    expect_as_never_background_synced(*w, *reference);
  }
}

// Between two syncs the wallet keeps an empty capture that starts where the
// last one ended; the chain above it is the full keys' own, and an opening
// keeps it.
TEST(wallet2_background, an_empty_capture_in_reuse_mode_keeps_the_chain_at_opening)
{
  fixture_node f;
  common_test::temp_folder dir;
  const std::string path = dir.path("w");
  std::unique_ptr<wallet2> w = alice_file_on(path, f);
  w->setup_background_sync(wallet2::BackgroundSyncReusePassword, password, boost::none);
  refresh_with_keys(*w);
  ASSERT_LT(w->m_background_sync_data.start_height, w->get_blockchain_current_height());
  const uint64_t height = w->get_blockchain_current_height();
  const history_t before(*w);
  w->store();
  w.reset();

  common_test::log_records logs("wallet.wallet2:DEBUG", {"wallet.wallet2"});
  w = open_wallet(path, password);
  EXPECT_FALSE(logged(logs.take(), "Detaching blockchain"));
  EXPECT_EQ(w->get_blockchain_current_height(), height);
  const history_t after(*w);
  expect_same("payments", after.payments, before.payments);
  expect_same("outgoing records", after.outgoing, before.outgoing);
}

// ---- the merge, directly ------------------------------------------------------------------

namespace
{
  // A capture of the whole fixture by a view-key-only scan of `name`.
  struct capture_t
  {
    wallet2::background_sync_data_t data;
    tools::hashchain chain;
    uint64_t reward = 0;
  };

  capture_t capture_of(const fixture_node &f, const std::string &name)
  {
    std::unique_ptr<wallet2> b(new wallet2(wallet_node_test::node_nettype, 1, true));
    b->m_account.generate(wallet_node_test::fixture_spend_key(name), true, false);
    b->m_account_public_address = b->m_account.get_keys().m_account_address;
    b->setup_new_blockchain();
    b->add_subaddress_account("second");
    b->expand_subaddresses({1, 3});
    b->m_background_sync_type = wallet2::BackgroundSyncReusePassword;
    connect(*b, f);
    b->start_background_sync();
    b->refresh(true);
    return {b->m_background_sync_data, b->m_blockchain, b->last_block_reward()};
  }

  // The capture as a stored cache gives it back, written under `refresh_type`.
  void stored_under_refresh_type(wallet2::background_sync_data_t &data, uint32_t refresh_type)
  {
    data.wallet_refresh_type = static_cast<wallet2::RefreshType>(refresh_type);
    std::ostringstream out_stream;
    binary_archive<true> out(out_stream);
    ASSERT_TRUE(data.serialize(out));
    const std::string bytes = out_stream.str();
    wallet2::background_sync_data_t back;
    binary_archive<false> in(bytes.data(), bytes.size());
    ASSERT_TRUE(back.serialize(in));
    data = back;
  }

  struct state_t
  {
    size_t chain, transfers, confirmed;
    uint64_t balance;
    explicit state_t(wallet2 &w)
      : chain(w.m_blockchain.size()), transfers(w.m_transfers.size()), confirmed(w.m_confirmed_txs.size()),
        balance(w.balance_all(true))
    {
    }
    bool operator==(const state_t &o) const
    {
      return chain == o.chain && transfers == o.transfers && confirmed == o.confirmed && balance == o.balance;
    }
  };
}

TEST(wallet2_background, merge_skips_what_the_background_scan_did_not_cover)
{
  fixture_node f;
  const capture_t capture = capture_of(f, "alice");
  ASSERT_TRUE(capture.data.first_refresh_done);
  ASSERT_FALSE(capture.data.txs.empty());

  struct case_t
  {
    const char *what;
    void (*change)(wallet2 &, capture_t &);
    bool merged;
    const char *warning;
  };
  const case_t cases[] = {
      {"not synced yet", [](wallet2 &, capture_t &c) { c.data.first_refresh_done = false; }, false, ""},
      {"chain one block shorter", [](wallet2 &, capture_t &c) { c.chain.crop(c.chain.size() - 1); }, false,
       "Skipping processing background cache, synced height is higher than background cache"},
      {"wallet scans coinbase, capture did not",
       [](wallet2 &w, capture_t &) { w.set_refresh_type(wallet2::RefreshFull); }, false,
       "Skipping processing background cache, background wallet sync settings did not match main wallet's"},
      {"wallet has more accounts ahead",
       [](wallet2 &w, capture_t &) { w.m_subaddress_lookahead_major += 1; }, false,
       "background wallet sync settings did not match"},
      {"wallet starts earlier",
       [](wallet2 &, capture_t &c) { c.data.wallet_refresh_from_block_height = 1; }, false,
       "background wallet sync settings did not match"},
      // Merged, though under the wallet's own setting its coinbase funds
      // are then not its to count.
      {"wallet skips more coinbase than the capture",
       [](wallet2 &w, capture_t &) { w.set_refresh_type(wallet2::RefreshNoCoinbase); }, true, ""},
      {"same settings", [](wallet2 &, capture_t &) {}, true, ""},
      // Refresh types this program does not know compare as the signed
      // numbers they were written as.
      {"capture under refresh type 3",
       [](wallet2 &, capture_t &c) { stored_under_refresh_type(c.data, 3); }, false,
       "background wallet sync settings did not match"},
      {"wallet scans coinbase, capture under refresh type 0xffffffff",
       [](wallet2 &w, capture_t &c) {
         w.set_refresh_type(wallet2::RefreshFull);
         stored_under_refresh_type(c.data, 0xffffffffu);
       },
       true, ""},
  };
  const test_node::manifest_wallet alice = manifest_of(wallet_node_test::load_fixture_manifest(), "alice");
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::unique_ptr<wallet2> w = wallet_node_test::synced_fixture_wallet(f.node, "alice");
    capture_t changed = capture;
    c.change(*w, changed);
    // Forget the key images first, so that only a merge brings them back.
    for (wallet2::transfer_details &td : w->m_transfers)
      td.m_key_image_known = false;
    const state_t before(*w);
    common_test::log_records logs("wallet.wallet2:DEBUG", {"wallet.wallet2"});
    w->process_background_cache(changed.data, changed.chain, changed.reward);
    EXPECT_FALSE(w->m_processing_background_cache);
    if (c.merged)
    {
      EXPECT_TRUE(all_key_images_known(*w));
      EXPECT_EQ(w->m_blockchain.size(), capture.chain.size());
      if (w->get_refresh_type() == wallet2::RefreshOptimizeCoinbase)
      {
        EXPECT_EQ(w->balance_all(true), alice.balance);
      }
    }
    else
    {
      EXPECT_TRUE(state_t(*w) == before);
      EXPECT_FALSE(all_key_images_known(*w));
    }
    if (*c.warning)
    {
      EXPECT_TRUE(logged(logs.take(), c.warning));
    }
  }
}

TEST(wallet2_background, merge_keeps_the_users_destinations_and_refuses_a_disordered_capture)
{
  fixture_node f;
  capture_t capture = capture_of(f, "alice");
  std::unique_ptr<wallet2> w = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  ASSERT_FALSE(w->m_confirmed_txs.empty()) << "alice sends nothing in the fixture";

  // What the user entered when sending, which the chain cannot give back.
  const crypto::hash sent = w->m_confirmed_txs.begin()->first;
  ASSERT_EQ(capture.data.txs.count(sent), 1u);
  cryptonote::tx_destination_entry dest;
  dest.amount = 12345;
  dest.original = "the address the user typed";
  w->m_confirmed_txs[sent].m_dests = {dest};

  // Two entries whose indices run against their heights: refused before
  // anything is detached.
  {
    capture_t disordered = capture;
    auto low = disordered.data.txs.end(), high = disordered.data.txs.end();
    for (auto it = disordered.data.txs.begin(); it != disordered.data.txs.end(); ++it)
    {
      if (low == disordered.data.txs.end() || it->second.height < low->second.height)
        low = it;
      if (high == disordered.data.txs.end() || it->second.height > high->second.height)
        high = it;
    }
    ASSERT_LT(low->second.height, high->second.height);
    std::swap(low->second.index_in_background_sync_data, high->second.index_in_background_sync_data);
    const state_t before(*w);
    EXPECT_EQ(thrown_text([&] { w->process_background_cache(disordered.data, disordered.chain, disordered.reward); }),
              "Unexpected background sync data order");
    EXPECT_TRUE(state_t(*w) == before);
    EXPECT_FALSE(w->m_processing_background_cache);
  }

  capture.data.start_height = 1;
  w->process_background_cache(capture.data, capture.chain, capture.reward);
  ASSERT_EQ(w->m_confirmed_txs.count(sent), 1u);
  ASSERT_EQ(w->m_confirmed_txs[sent].m_dests.size(), 1u);
  EXPECT_EQ(w->m_confirmed_txs[sent].m_dests[0].original, "the address the user typed");
  EXPECT_EQ(w->m_confirmed_txs[sent].m_dests[0].amount, 12345u);
}

// ---- the state inside a cache -------------------------------------------------------------

TEST(wallet2_background, sync_data_bytes_load_field_by_field_and_store_back_equal)
{
  std::string bytes;
  const auto put = [&](std::initializer_list<int> b) {
    for (int x : b)
      bytes.push_back(static_cast<char>(x));
  };
  const auto put_n = [&](int value, size_t n) { bytes.append(n, static_cast<char>(value)); };

  put({0x00});                                           // structure version
  put({0x01});                                           // first_refresh_done
  put({0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); // start_height 0x1234
  put({0x01});                                           // one entry
  put({0x02});                                           // a pair follows
  put_n(0xab, 32);                                       // the transaction hash
  put({0x00});                                           // background_synced_tx_t version
  put({0x05});                                           // index_in_background_sync_data
  // The transaction prefix: version 2, unlock time 60, one generation input
  // at height 7, one output of 1000 to a plain key, no extra.
  put({0x02, 0x3c, 0x01, 0xff, 0x07, 0x01, 0xe8, 0x07, 0x02});
  put_n(0x11, 32);
  put({0x00});
  put({0x00});                   // RingCT base of type null
  put({0x02, 0x05, 0x96, 0x01}); // output_indices {5, 150}
  put({0x07});                   // height
  put({0x80, 0xe2, 0xcf, 0xaa, 0x06}); // block_timestamp 1700000000
  put({0x01});                   // double_spend_seen
  put({0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); // wallet_refresh_from_block_height 16
  put({0x32});                   // subaddress_lookahead_major 50
  put({0xc8, 0x01});             // subaddress_lookahead_minor 200
  put({0x02});                   // wallet_refresh_type RefreshNoCoinbase

  wallet2::background_sync_data_t data;
  binary_archive<false> in(bytes.data(), bytes.size());
  ASSERT_TRUE(data.serialize(in));
  EXPECT_TRUE(in.eof());
  EXPECT_TRUE(data.first_refresh_done);
  EXPECT_EQ(data.start_height, 0x1234u);
  EXPECT_EQ(data.wallet_refresh_from_block_height, 16u);
  EXPECT_EQ(data.subaddress_lookahead_major, 50u);
  EXPECT_EQ(data.subaddress_lookahead_minor, 200u);
  EXPECT_EQ(data.wallet_refresh_type, wallet2::RefreshNoCoinbase);
  crypto::hash id;
  std::memset(id.data, 0xab, sizeof(id.data));
  ASSERT_EQ(data.txs.count(id), 1u);
  const wallet2::background_synced_tx_t &e = data.txs.at(id);
  EXPECT_EQ(e.index_in_background_sync_data, 5u);
  EXPECT_EQ(e.tx.version, 2u);
  EXPECT_EQ(e.tx.unlock_time, 60u);
  ASSERT_EQ(e.tx.vin.size(), 1u);
  EXPECT_EQ(boost::get<cryptonote::txin_gen>(e.tx.vin[0]).height, 7u);
  ASSERT_EQ(e.tx.vout.size(), 1u);
  EXPECT_EQ(e.tx.vout[0].amount, 1000u);
  EXPECT_EQ(e.output_indices, (std::vector<uint64_t>{5, 150}));
  EXPECT_EQ(e.height, 7u);
  EXPECT_EQ(e.block_timestamp, 1700000000u);
  EXPECT_TRUE(e.double_spend_seen);

  std::ostringstream out_stream;
  binary_archive<true> out(out_stream);
  ASSERT_TRUE(data.serialize(out));
  EXPECT_EQ(out_stream.str(), bytes);
}

}  // namespace wallet2_background_test
