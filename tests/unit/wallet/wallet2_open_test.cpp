// Opening a wallet from its files or from buffers: the names it opens by, the
// keys-file lock against a second object and a second process, the genesis
// check of the cache, and what opening repairs in older files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_folder.h"
#include "cryptonote_basic/tx_weight.h"
#include "ringct/rctOps.h"
#include "wallet2_cache_test_support.h"
#include "wallet2_chain_test_support.h"
#include "wallet2_daemon_test_support.h"
#include "wallet2_options_test_support.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_options.h"
#include "wallet/wallet_errors.h"

namespace wallet2_open_test
{
namespace
{
  using wallet_test::genesis_block_of;
  using wallet_test::genesis_of;

  // The prompter and the password check in the factory tests spell the same text as a plain
  // string, so a change here has to be made there too.
  const larch::wipeable_string password("open sesame");

  // Callers pass the name ending in ".keys", since the lock is on the keys file. Tests compare the
  // whole message, so the quotes and wording count.
  std::string lock_text(const std::string &keys_file)
  {
    return "internal error: \"" + keys_file + "\" is opened by another wallet program";
  }

  // A wallet written as creation leaves it, then let go, so that its files
  // are free; `prepare` fills it before its files are written.
  std::string write_wallet(const common_test::temp_folder &dir, const std::function<void(tools::wallet2 &)> &prepare = {},
                           cryptonote::account_public_address *address = nullptr)
  {
    const std::string path = dir.path("w");
    std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(path, password);
    if (prepare)
      prepare(*w);
    // Both files are written before the address is copied out: the keys file here, the cache by
    // the store that follows. The object dies on return, and that frees the files for the test.
    w->create_keys_file(path, false, password, false);
    w->store();
    if (address)
      *address = w->m_account.get_keys().m_account_address;
    return path;
  }

  // The lock lasts as long as the returned pointer. A test that drops the result at once, as in
  // EXPECT_NO_THROW(open(path)), therefore checks that the files are free and leaves them free
  // again. If load throws, the object goes with the exception.
  std::unique_ptr<tools::wallet2> open(const std::string &path,
                                       cryptonote::network_type nettype = cryptonote::MAINNET)
  {
    std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet(nettype);
    w->load(path, password);
    return w;
  }

  // An empty result means that the opening succeeded, so comparing with a non-empty expected
  // message fails in that case as well.
  std::string what_open_throws(const std::string &path)
  {
    try
    {
      open(path);
    }
    catch (const std::exception &e)
    {
      return e.what();
    }
    return std::string();
  }
}

// ---- names and lock -----------------------------------------------------------------------------

TEST(wallet2_load, the_wallet_name_and_the_keys_name_open_one_wallet)
{
  common_test::temp_folder dir;
  cryptonote::account_public_address address;
  const std::string path = write_wallet(dir, {}, &address);
  struct case_t
  {
    std::string opened_as;
    std::string mms_file;
  };
  // The wallet and keys names are brought to one form, but the message store name is built from
  // the name as given: opening "w.keys" yields wallet file "w" and keys file "w.keys", yet message
  // store "w.keys.mms".
  const case_t cases[] = {
      {path, path + ".mms"},
      {path + ".keys", path + ".keys.mms"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.opened_as);
    // Destroyed at the end of each pass, which releases the lock before the next name opens the
    // same files.
    std::unique_ptr<tools::wallet2> w = open(c.opened_as);
    EXPECT_EQ(w->get_wallet_file(), path);
    EXPECT_EQ(w->get_keys_file(), path + ".keys");
    EXPECT_EQ(w->m_mms_file, c.mms_file);
    EXPECT_EQ(w->m_account.get_keys().m_account_address.m_spend_public_key, address.m_spend_public_key);
    EXPECT_EQ(w->m_account.get_keys().m_account_address.m_view_public_key, address.m_view_public_key);
    EXPECT_TRUE(w->is_keys_file_locked());
  }
}

TEST(wallet2_load, a_second_object_cannot_open_a_wallet_that_is_open)
{
  common_test::temp_folder dir;
  const std::string path = write_wallet(dir);
  // Has to stay alive through the loop, as it is the holder of the lock that both attempts run
  // into.
  std::unique_ptr<tools::wallet2> first = open(path);
  for (const std::string &name : {path, path + ".keys"})
  {
    SCOPED_TRACE(name);
    std::unique_ptr<tools::wallet2> second = wallet_test::make_wallet();
    try
    {
      second->load(name, password);
      ADD_FAILURE() << "opened twice";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      // The message names the keys file whichever name was asked for, so "w.keys" must not turn
      // into "w.keys.keys".
      EXPECT_EQ(std::string(e.what()), lock_text(path + ".keys"));
    }
  }
  // Once the holder is gone the wallet opens again, which also shows that the two refused attempts
  // left no lock behind.
  first.reset();
  EXPECT_NO_THROW(open(path));
}

TEST(wallet2_load, another_process_cannot_open_a_wallet_that_is_open)
{
  common_test::temp_folder dir;
  const std::string path = write_wallet(dir);
  std::unique_ptr<tools::wallet2> first = open(path);

  // The child reports by its exit code: 0 refused with the lock text, 1
  // opened, 2 refused otherwise.
  const std::string expected = lock_text(path + ".keys");
  // The child gets a copy of `first`, but the lock was taken by the parent, so its load is an
  // attempt from another process. The expected text is built before the fork and is the same on
  // both sides.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    // Stands if load returns normally; both handlers overwrite it.
    int code = 1;
    try
    {
      std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
      w->load(path, password);
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      code = std::string(e.what()) == expected ? 0 : 2;
    }
    catch (...)
    {
      code = 2;
    }
    // Ends the child without running destructors or exit handlers, so its copies of `first` and
    // `dir` are not torn down and it does not go on into the rest of the test run.
    _exit(code);
  }
  int status = 0;
  pid_t done = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs. 3000 rounds of 10 ms bound the wait
  // to about 30 seconds, so a child that hangs on the lock cannot hang the tests.
  for (int i = 0; i < 3000 && done == 0; ++i)
  {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0)
  {
    // The killed child is still waited for, so that no zombie is left; this wait may block because
    // SIGKILL cannot be ignored.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child did not finish";
  }
  // The exit code has a meaning only after a normal exit, so a child ended by a signal is reported
  // here and not as a wrong code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The lock is let go while the keys are read. A program that takes it then
// has the wallet open, and the opening is refused as for any wallet open
// elsewhere: going on, both would write the same files.
TEST(wallet2_load, a_lock_taken_while_the_keys_are_read_refuses_the_opening)
{
  common_test::temp_folder dir;
  const std::string path = dir.path("w");
  // The device is shared by reference and outlives this test, hence a reset both before and after
  // its use.
  wallet_test::test_device &device = wallet_test::registered_test_device();
  device.reset();
  {
    std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(path, password);
    // The device type goes into the keys file, so that opening it connects to the test device and
    // runs the hook set below.
    w->m_key_device_type = hw::device::device_type::LEDGER;
    w->m_device_name = "keys-file-test";
    ASSERT_TRUE(w->store_keys(w->get_keys_file_name(), password));
    // The address is taken while the wallet that holds it still exists. The end of this block then
    // frees the files for the opening under test.
    device.has_address = true;
    device.address = w->m_account.get_keys().m_account_address;
  }

  // Declared outside the hook so that the rival lock outlives the connect call and is still held
  // when the opening tries to take its own back.
  std::unique_ptr<tools::file_locker> other;
  device.on_connect = [&] { other.reset(new tools::file_locker(path + ".keys")); };
  EXPECT_EQ(what_open_throws(path), lock_text(path + ".keys"));
  // One connect proves that the hook ran, so the refusal comes from the lock taken midway and not
  // from one that was there at the start.
  EXPECT_EQ(device.connect_calls, 1);
  EXPECT_TRUE(other && other->locked());
  // The hook refers to locals of this test, so the shared device is reset before they go out of
  // scope.
  device.reset();
}

TEST(wallet2_load, keys_come_from_exactly_one_of_the_path_and_the_buffer)
{
  common_test::temp_folder dir;
  const std::string path = write_wallet(dir);
  const std::string keys = common_test::temp_folder::read(path + ".keys");
  struct case_t
  {
    std::string path;
    std::string keys_buf;
  };
  // The two ways to break the rule: both sources given, and neither given.
  const case_t cases[] = {{path, keys}, {"", ""}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.path);
    std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
    try
    {
      w->load(c.path, password, c.keys_buf);
      ADD_FAILURE() << "opened";
    }
    catch (const tools::error::file_read_error &e)
    {
      // This error carries its explanation where a file name would normally be, so file() is
      // compared with a sentence.
      EXPECT_EQ(e.file(), "must load keys either from file system or from buffer");
    }
    // A refused call must not leave the object holding the keys file, even in the case where a
    // real path was passed.
    EXPECT_FALSE(w->is_keys_file_locked());
  }
}

TEST(wallet2_load, a_missing_keys_file_or_a_wrong_password_fails)
{
  common_test::temp_folder dir;
  const std::string path = write_wallet(dir);
  {
    std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
    try
    {
      w->load(dir.path("nothing"), password);
      ADD_FAILURE() << "opened";
    }
    catch (const tools::error::file_not_found &e)
    {
      // The error names the keys file that was looked for, with the suffix added, and not the name
      // passed in.
      EXPECT_EQ(e.file(), dir.path("nothing.keys"));
    }
  }
  {
    // A wrong password fails in the keys file's reader, and the lock goes
    // with the object.
    std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
    EXPECT_THROW(w->load(path, larch::wipeable_string("wrong")), tools::error::invalid_password);
  }
  // A lock left over from the failed attempt would make this opening throw.
  EXPECT_NO_THROW(open(path));
}

TEST(wallet2_load, buffers_open_the_same_wallet_without_taking_the_lock)
{
  common_test::temp_folder dir;
  cryptonote::account_public_address address;
  // The label "rent" is not one that opening supplies by itself, so finding it later proves that
  // the cache buffer was read.
  const std::string path = write_wallet(
      dir, [](tools::wallet2 &w) { w.m_subaddress_labels = {{"Primary account", "rent"}}; }, &address);
  const std::string keys = common_test::temp_folder::read(path + ".keys");
  const std::string cache = common_test::temp_folder::read(path);

  std::unique_ptr<tools::wallet2> from_buffers = wallet_test::make_wallet();
  // An empty path selects the buffers: the third argument holds the keys, the fourth the cache.
  from_buffers->load("", password, keys, cache);
  EXPECT_EQ(from_buffers->m_account.get_keys().m_account_address.m_spend_public_key, address.m_spend_public_key);
  EXPECT_EQ(from_buffers->m_subaddress_labels[0], (std::vector<std::string>{"Primary account", "rent"}));
  EXPECT_FALSE(from_buffers->is_keys_file_locked());
  // No file name is taken on, so the object stays unattached to the files the buffers were read
  // from.
  EXPECT_TRUE(from_buffers->get_wallet_file().empty());
  EXPECT_EQ(from_buffers->m_blockchain.genesis(), genesis_of(cryptonote::MAINNET));
  // The files stay free for a program that opens them.
  EXPECT_NO_THROW(open(path));

  // No cache buffer: a wallet with keys and no chain yet.
  std::unique_ptr<tools::wallet2> keys_only = wallet_test::make_wallet();
  // With the cache argument left out, opening supplies what a missing cache lacks: a chain holding
  // just the genesis and a first account with the default label.
  keys_only->load("", password, keys);
  EXPECT_EQ(keys_only->m_blockchain.size(), 1u);
  EXPECT_EQ(keys_only->m_subaddress_labels[0][0], "Primary account");

  std::unique_ptr<tools::wallet2> garbage = wallet_test::make_wallet();
  EXPECT_THROW(garbage->load("", password, "not a keys file"), tools::error::wallet_internal_error);
}

// ---- the cache: genesis, accounts, repairs ------------------------------------------------------

TEST(wallet2_load, a_stage_network_cache_under_a_main_keys_file_fails_the_genesis_check)
{
  common_test::temp_folder dir;
  const crypto::hash stage = genesis_of(cryptonote::STAGENET);
  // The written wallet has no chain yet, so this hash lands at height 0, where the check expects
  // the main network's genesis.
  const std::string path = write_wallet(dir, [&](tools::wallet2 &w) { w.m_blockchain.push_back(stage); });
  const std::string what = what_open_throws(path);
  EXPECT_EQ(what, "Genesis block mismatch. You probably use wallet without testnet (or stagenet) flag with blockchain "
                  "from test (or stage) network or vice versa");
}

TEST(wallet2_load, a_cache_without_a_chain_is_given_the_genesis_and_an_account)
{
  common_test::temp_folder dir;
  const std::string path = write_wallet(dir);
  std::unique_ptr<tools::wallet2> w = open(path);
  const cryptonote::block genesis = genesis_block_of(cryptonote::MAINNET);
  // Size 1 with offset 0 means that the genesis is the sole entry and that nothing has been
  // trimmed from the front.
  EXPECT_EQ(w->m_blockchain.size(), 1u);
  EXPECT_EQ(w->m_blockchain.offset(), 0u);
  EXPECT_EQ(w->m_blockchain.genesis(), cryptonote::get_block_hash_value(genesis));
  // The last reward starts as the sum of the outputs of the genesis miner transaction.
  EXPECT_EQ(w->m_last_block_reward, cryptonote::get_outs_money_amount(genesis.miner_tx));
  ASSERT_EQ(w->m_subaddress_labels.size(), 1u);
  EXPECT_EQ(w->m_subaddress_labels[0][0], "Primary account");

  // Stored and opened again, the chain is checked, not given a second hash.
  w->store();
  // Needed before the next line: `w = open(path)` runs the opening before it destroys the old
  // object, so the old lock would refuse it.
  w.reset();
  w = open(path);
  // Still 1: adding the genesis on each opening would give 2 here.
  EXPECT_EQ(w->m_blockchain.size(), 1u);
  EXPECT_EQ(w->m_subaddress_labels.size(), 1u);
}

TEST(wallet2_load, a_testnet_wallet_opens_with_the_testnet_genesis)
{
  common_test::temp_folder dir;
  const std::string path = dir.path("t");
  {
    // write_wallet has no network parameter, so its steps are repeated here. The network is the
    // last argument, which is why the ask-password setting has to be spelled out before it.
    std::unique_ptr<tools::wallet2> w =
        wallet_test::make_full_wallet(path, password, tools::wallet2::AskPasswordToDecrypt, cryptonote::TESTNET);
    w->create_keys_file(path, false, password, false);
    w->store();
  }
  // The network is passed again on opening, as it decides which genesis the cache is checked
  // against.
  std::unique_ptr<tools::wallet2> w = open(path, cryptonote::TESTNET);
  EXPECT_EQ(w->m_blockchain.genesis(), genesis_of(cryptonote::TESTNET));
}

TEST(wallet2_load, zeroed_multisig_keys_are_gone_and_the_others_keep_their_order)
{
  common_test::temp_folder dir;
  const rct::key zero{};
  const rct::key a = rct::skGen(), b = rct::skGen(), c = rct::skGen();
  const std::string path = write_wallet(dir, [&](tools::wallet2 &w) {
    w.m_blockchain.push_back(genesis_of(cryptonote::MAINNET));
    tools::wallet2::transfer_details td;
    td.m_block_height = 0;
    // Zeros at the front, in the middle and at the end: six entries shrink to a, b, c in that
    // order, so a removal that swaps or skips neighbours would show.
    td.m_multisig_k = {zero, a, zero, b, c, zero};
    w.m_transfers.push_back(td);
    // When nothing but zeros is listed, the list becomes empty while the transfer itself stays, so
    // the count of transfers remains 2.
    tools::wallet2::transfer_details all_zero;
    all_zero.m_multisig_k = {zero, zero};
    w.m_transfers.push_back(all_zero);
  });
  const std::vector<rct::key> kept = {a, b, c};
  {
    std::unique_ptr<tools::wallet2> w = open(path);
    ASSERT_EQ(w->m_transfers.size(), 2u);
    EXPECT_EQ(w->m_transfers[0].m_multisig_k, kept);
    EXPECT_TRUE(w->m_transfers[1].m_multisig_k.empty());
    // Writes the cleaned lists back; the block then ends so that the lock is free for the reader
    // below.
    w->store();
  }
  // What the next store wrote is the cleaned list, whoever reads it.
  std::unique_ptr<tools::wallet2> reader = cache_test::open_wallet(path, password);
  ASSERT_EQ(reader->m_transfers.size(), 2u);
  EXPECT_EQ(reader->m_transfers[0].m_multisig_k, kept);
  EXPECT_TRUE(reader->m_transfers[1].m_multisig_k.empty());
}

TEST(wallet2_load, each_open_draws_a_new_rpc_client_key_unless_it_is_persistent)
{
  for (bool persistent : {false, true})
  {
    SCOPED_TRACE(persistent);
    common_test::temp_folder dir;
    crypto::secret_key stored;
    const std::string path = write_wallet(dir, [&](tools::wallet2 &w) {
      w.persistent_rpc_client_id(persistent);
      w.set_rpc_client_secret_key(cache_test::random_secret());
      // Copied after the setter, so this is the key the wallet holds when its files are written.
      stored = w.m_rpc_client_secret_key;
    });
    crypto::secret_key first, second;
    {
      // Each opening has its own block, because two objects cannot hold the wallet at once.
      std::unique_ptr<tools::wallet2> w = open(path);
      first = w->m_rpc_client_secret_key;
    }
    {
      std::unique_ptr<tools::wallet2> w = open(path);
      second = w->m_rpc_client_secret_key;
    }
    // The flag is the expected result of both comparisons: if persistent, the stored key and both
    // opened keys are equal; if not, the second opening differs from the first and the first from
    // what was stored.
    EXPECT_EQ(first == second, persistent);
    EXPECT_EQ(first == stored, persistent);
  }
}

TEST(wallet2_load, the_spend_key_is_encrypted_again_after_opening)
{
  common_test::temp_folder dir;
  crypto::secret_key spend;
  const std::string path = write_wallet(dir, [&](tools::wallet2 &w) {
    // The spend key is in the clear only while the unlocker lives, so it is copied inside that
    // span; read later, it would be the encrypted form.
    tools::wallet_keys_unlocker unlocker(w, true, password);
    spend = w.m_account.get_keys().m_spend_secret_key;
  });
  std::unique_ptr<tools::wallet2> w = open(path);
  // Before unlocking, the key in memory must differ from the plain one. The block below then shows
  // that it is the same key under encryption and not a lost or different one.
  EXPECT_FALSE(w->m_account.get_keys().m_spend_secret_key == spend);
  {
    tools::wallet_keys_unlocker unlocker(*w, true, password);
    EXPECT_TRUE(w->m_account.get_keys().m_spend_secret_key == spend);
  }
}

TEST(wallet2_load, a_message_store_or_background_state_that_cannot_be_read_does_not_stop_opening)
{
  struct case_t
  {
    const char *name;
    std::function<void(tools::wallet2 &)> prepare;
    bool mms_file;
  };
  // An empty `prepare` leaves the wallet as written; that row gets its trouble from a file placed
  // beside the wallet instead.
  const case_t cases[] = {
      {"message store file", {}, true},
      {"multisig wallet without its original keys",
       [](tools::wallet2 &w) {
         w.m_multisig = true;
         w.m_original_keys_available = false;
       },
       false},
      {"reuse-password background state with a first refresh done",
       [](tools::wallet2 &w) {
         w.m_background_sync_type = tools::wallet2::BackgroundSyncReusePassword;
         w.m_background_sync_data.first_refresh_done = true;
       },
       false},
      {"reuse-password background state never refreshed",
       [](tools::wallet2 &w) { w.m_background_sync_type = tools::wallet2::BackgroundSyncReusePassword; }, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::temp_folder dir;
    const std::string path = write_wallet(dir, c.prepare);
    // The length is given because the text contains a zero byte: 3 letters, the zero and 8 letters
    // make 12. Without it the string would stop after "MMS".
    if (c.mms_file)
      dir.write("w.mms", std::string("MMS\x00whatever", 12));
    std::unique_ptr<tools::wallet2> w;
    ASSERT_NO_THROW(w = open(path));
    EXPECT_TRUE(w->is_keys_file_locked());
    // The opening succeeds with the message store left inactive, in the rows without a message
    // store file too.
    EXPECT_FALSE(w->get_message_store().get_active());
    if (c.mms_file)
    {
      // The unreadable file must survive byte for byte, so opening may not replace it with a fresh
      // one.
      EXPECT_EQ(common_test::temp_folder::read(path + ".mms"), std::string("MMS\x00whatever", 12));
    }
  }
}

TEST(wallet2_process_background_cache_on_open, does_nothing_without_a_background_sync_to_merge)
{
  struct case_t
  {
    const char *name;
    std::string wallet_file;
    tools::wallet2::BackgroundSyncType type;
    bool first_refresh_done;
    bool throws;
  };
  // With reuse of the password the call returns quietly whether or not a first refresh was
  // captured, and also with no wallet file name. The custom and unknown types throw in these rows
  // although nothing was captured. The value 7 stands outside the named types.
  const case_t cases[] = {
      {"off", "w", tools::wallet2::BackgroundSyncOff, true, false},
      {"in memory", "", tools::wallet2::BackgroundSyncReusePassword, true, false},
      {"reuse, nothing captured", "w", tools::wallet2::BackgroundSyncReusePassword, false, false},
      {"reuse, captured", "w", tools::wallet2::BackgroundSyncReusePassword, true, false},
      {"custom", "w", tools::wallet2::BackgroundSyncCustomPassword, false, true},
      {"unknown", "w", static_cast<tools::wallet2::BackgroundSyncType>(7), false, true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // No file is loaded here: the fields the decision depends on are set by hand and the step is
    // called directly.
    std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
    w->m_wallet_file = c.wallet_file;
    w->m_background_sync_type = c.type;
    w->m_background_sync_data.first_refresh_done = c.first_refresh_done;
    if (c.throws)
    {
      EXPECT_THROW(w->process_background_cache_on_open(), tools::error::wallet_internal_error);
    }
    else
    {
      EXPECT_NO_THROW(w->process_background_cache_on_open());
    }
  }
  // The custom and unknown types throw the same exception class, so the loop cannot tell them
  // apart. That an unknown type throws is checked there; its message is checked here.
  std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
  w->m_wallet_file = "w";
  w->m_background_sync_type = static_cast<tools::wallet2::BackgroundSyncType>(7);
  try
  {
    w->process_background_cache_on_open();
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()), "unknown background sync type");
  }
}

// ---- the factory --------------------------------------------------------------------------------

namespace
{
  namespace po = boost::program_options;

  // The default daemon a factory test leaves is forgotten however it ends.
  struct forget_default_daemon
  {
    // A destructor also runs when an ASSERT returns early or an exception passes. The qualified
    // name is needed, since inside the struct the plain name means the struct itself.
    ~forget_default_daemon() { wallet_test::forget_default_daemon(); }
  };

  po::variables_map parse(const common_test::temp_folder &dir, std::vector<std::string> args)
  {
    // The fixed options go in front of the test's own. They keep the ring database inside the
    // temporary folder and the wallet offline, so a test touches neither the user's data nor a
    // daemon.
    args.insert(args.begin(), {"--shared-ringdb-dir=" + dir.path("rings"), "--offline", "--daemon-ssl=disabled"});
    return wallet_test::parsed_wallet_options(args);
  }
}

TEST(wallet2_make_from_file, opens_the_named_wallet_with_the_settled_password)
{
  // Declared first and so destroyed last, after the wallets made below are gone.
  const forget_default_daemon forget;
  common_test::temp_folder dir;
  cryptonote::account_public_address address;
  const std::string path = write_wallet(dir, {}, &address);
  std::vector<std::string> prompts;
  // Records each prompt, marking those that ask for the password twice, and then answers with the
  // right password.
  const auto prompter = [&](const char *prompt, bool verify) -> boost::optional<tools::password_container> {
    prompts.push_back(prompt + std::string(verify ? " (verify)" : ""));
    return tools::password_container(std::string("open sesame"));
  };

  auto made = tools::wallet2::make_from_file(parse(dir, {}), true, path, prompter);
  ASSERT_TRUE(made.first);
  // One plain prompt: with no --password option the prompter is asked once, and opening an
  // existing wallet does not ask for verification.
  EXPECT_EQ(prompts, std::vector<std::string>{"Wallet password"});
  EXPECT_EQ(std::string(made.second.password().data(), made.second.password().size()), "open sesame");
  EXPECT_EQ(made.first->m_account.get_keys().m_account_address.m_spend_public_key, address.m_spend_public_key);
  EXPECT_TRUE(made.first->is_keys_file_locked());
  EXPECT_TRUE(made.first->is_offline());
  // The made wallet holds the lock, so it must go before the next call, which would otherwise meet
  // the lock and not the wrong password.
  made.first.reset();

  // A wrong password passes out; the object is gone with its lock.
  EXPECT_THROW(tools::wallet2::make_from_file(parse(dir, {"--password=wrong"}), true, path, {}),
               tools::error::invalid_password);
  EXPECT_NO_THROW(open(path));
}

TEST(wallet2_make_from_file, an_empty_name_or_a_cancelled_prompt_opens_nothing)
{
  const forget_default_daemon forget;
  common_test::temp_folder dir;
  // An empty name is no failure: a wallet object comes back with no keys file attached, together
  // with the password settled from the options.
  auto unnamed = tools::wallet2::make_from_file(parse(dir, {"--password=pw"}), true, "", {});
  ASSERT_TRUE(unnamed.first);
  EXPECT_TRUE(unnamed.first->get_keys_file().empty());
  EXPECT_EQ(std::string(unnamed.second.password().data(), unnamed.second.password().size()), "pw");

  const std::string path = write_wallet(dir);
  // An empty optional is how a prompter says that the user gave up.
  const auto cancel = [](const char *, bool) { return boost::optional<tools::password_container>(); };
  auto cancelled = tools::wallet2::make_from_file(parse(dir, {}), true, path, cancel);
  // Cancelling gives a null wallet and an empty password instead of an exception, so callers have
  // to test the pointer. The opening that follows shows that the files were left unlocked.
  EXPECT_FALSE(cancelled.first);
  EXPECT_TRUE(cancelled.second.password().empty());
  EXPECT_NO_THROW(open(path));
}

}  // namespace wallet2_open_test
