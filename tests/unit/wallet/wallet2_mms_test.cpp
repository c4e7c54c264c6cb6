// The wallet's side of the message store: opening reads it, storing writes
// it while it is active, and a store that cannot be read leaves the wallet
// usable and its file untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "platform/process.h"
#include "test_paths.h"
#include "wallet2_cache_test_support.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace wallet2_mms_test
{
namespace
{
  const larch::wipeable_string password("mms test password");

  // The wallet object is destroyed on return, so the tests that follow start from the files it
  // left at the path and not from its memory. Its message store was not activated here.
  std::string write_wallet(const common_test::temp_folder &dir)
  {
    const std::string path = dir.path("w");
    std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(path, password);
    w->create_keys_file(path, false, password, false);
    w->store();
    return path;
  }

  // Each call makes a fresh wallet object and fills it through load, so state from an earlier
  // object can reach a test through the files alone.
  std::unique_ptr<tools::wallet2> open(const std::string &path)
  {
    std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
    w->load(path, password);
    return w;
  }
}

TEST(wallet2_mms, reopening_keeps_an_active_store)
{
  common_test::temp_folder dir;
  const std::string path = write_wallet(dir);
  {
    // This scope ends the first wallet before the second one opens the same files.
    std::unique_ptr<tools::wallet2> w = open(path);
    const mms::multisig_wallet_state state = w->get_multisig_wallet_state();
    EXPECT_EQ(state.store_file_path, path + ".mms");
    w->get_message_store().init(state, "me", "BM-me", 2, 2);
    // Set after init and before the store, so that the second wallet can find the flag true only
    // if it travelled through the state file.
    w->get_message_store().set_auto_send(true);
    w->store();
  }
  std::unique_ptr<tools::wallet2> w = open(path);
  const mms::message_store &store = w->get_message_store();
  EXPECT_TRUE(store.get_active());
  EXPECT_TRUE(store.get_auto_send());
  // An ASSERT, because get_signer(0) below needs a signer to exist.
  ASSERT_EQ(store.get_all_signers().size(), 2u);
  EXPECT_EQ(store.get_signer(0).label, "me");
  EXPECT_EQ(store.get_filename(), path + ".mms");
}

TEST(wallet2_mms, a_damaged_store_is_logged_left_inactive_and_kept_by_the_next_store)
{
  common_test::temp_folder dir;
  const std::string path = write_wallet(dir);
  const std::string damaged = "MMS but not a state file";
  // Planted while no wallet is open, so the load below is the first to meet these bytes.
  dir.write("w.mms", damaged);
  // The capture has to exist before the open. The wallet's category is let through at ERROR for
  // the message searched for below, while the store's own is held to FATAL.
  common_test::log_records logs("wallet.wallet2:ERROR,wallet.mms:FATAL", {"wallet.wallet2", "wallet.mms"});
  std::unique_ptr<tools::wallet2> w = open(path);
  bool logged = false;
  for (const auto &r : logs.take())
    logged = logged || r.message.find("Failed to initialize MMS, it will be unusable") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(w->get_message_store().get_active());
  // With the store inactive this must leave the state file alone; writing a fresh state here would
  // destroy what a user might still recover.
  w->store();
  EXPECT_EQ(common_test::temp_folder::read(path + ".mms"), damaged);
}

// "w.mms" may be a wallet of its own beside "w": its cache is never read as
// w's message store, a store there is refused before anything changes, and
// one already active is not saved over it.
TEST(wallet2_mms, the_cache_of_a_wallet_named_like_the_state_file_is_never_the_store)
{
  common_test::temp_folder dir;
  common_test::log_records logs("wallet.wallet2:WARNING,wallet.mms:WARNING", {"wallet.wallet2", "wallet.mms"});
  const std::string path = write_wallet(dir);
  const std::string other = path + ".mms";
  // The other wallet has its own password and a filled cache, and it is closed when the lambda
  // returns, so its files are complete before anything else looks at them.
  const auto make_other = [&] {
    std::unique_ptr<tools::wallet2> o = cache_test::created_wallet(other, larch::wipeable_string("other password"));
    cache_test::fill(*o);
    o->store();
  };
  // Both ways of writing the state file, storing an active store and initialising a new one, must
  // give this same text, so it is built once.
  const std::string refusal = "The message store file " + other + " is the cache of another wallet (" + other +
                              ".keys is beside it): the MMS cannot be kept under this name";

  // A store active before the other wallet came is not saved over it.
  {
    std::unique_ptr<tools::wallet2> active = open(path);
    active->get_message_store().init(active->get_multisig_wallet_state(), "me", "BM-me", 2, 2);
    // Frees the name for the other wallet's cache. If no file is there, remove returns false and
    // does not throw.
    std::filesystem::remove(other);
    make_other();
    try
    {
      active->store();
      ADD_FAILURE() << "the active store was saved";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(std::string(e.what()), refusal);
    }
  }
  // The baseline for the comparison at the end: the open, the refused init and the plain store
  // that follow must all leave these bytes as they are.
  const std::string other_cache = common_test::temp_folder::read(other);

  // Discards what was logged up to here, so that the loop below judges the records of the next
  // open alone.
  logs.take();
  std::unique_ptr<tools::wallet2> w = open(path);
  bool read_as_store = false, skipped = false;
  // Two outcomes are told apart: the cache was tried as a store and failed to parse, or it was
  // recognised and passed over. The second must happen without the first, since an attempt to
  // parse would mean that the check came too late.
  for (const auto &r : logs.take())
  {
    read_as_store = read_as_store || r.message.find("Failed to initialize MMS") != std::string::npos;
    skipped = skipped || r.message == "Not reading " + other + " as the message store: it is the cache of another wallet";
  }
  EXPECT_FALSE(read_as_store);
  EXPECT_TRUE(skipped);

  try
  {
    // The refusal must come out of init itself, and the check after the catch shows that it leaves
    // no half-made active store behind.
    w->get_message_store().init(w->get_multisig_wallet_state(), "me", "BM-me", 2, 2);
    ADD_FAILURE() << "the store was made";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
  EXPECT_FALSE(w->get_message_store().get_active());
  // Unlike the store of the active wallet above, this one must succeed: with no active message
  // store there is nothing to write under the taken name.
  w->store();
  // Closes the wallet first, so the comparison also covers whatever its destruction does to the
  // files.
  w.reset();

  // Comparing inside EXPECT_TRUE keeps the binary cache out of the failure message.
  EXPECT_TRUE(common_test::temp_folder::read(other) == other_cache) << "the other wallet's cache changed";
  EXPECT_NO_THROW(cache_test::open_wallet(other, larch::wipeable_string("other password")));
}

// A move takes the old state file away once the new one is written. When
// the new name is another wallet's cache no state file is written there,
// and when the old name is one it never was this wallet's: either way the
// file under the old name stays.
TEST(wallet2_mms, a_move_beside_another_wallets_cache_keeps_the_old_state_file)
{
  common_test::temp_folder dir;
  common_test::log_records quiet("wallet.wallet2:FATAL,wallet.mms:FATAL", {"wallet.wallet2", "wallet.mms"});
  struct case_t
  {
    const char *name;
    bool old_is_a_wallet; // else a state file of w's that does not read
  };
  const case_t cases[] = {
      {"the old name is this wallet's", false},
      {"the old name is another wallet's", true},
  };
  int round = 0;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Both rounds use the names w and v, so each gets its own folder, round0 and round1.
    const std::string folder = dir.path("round" + std::to_string(round++));
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/w";
    {
      std::unique_ptr<tools::wallet2> w = wallet_test::make_full_wallet(path, password);
      w->create_keys_file(path, false, password, false);
      w->store();
    }
    // The returned wallet is dropped at once in the first branch, which leaves its files under the
    // old state name. In the other branch the file is plain text with no wallet beside it.
    if (c.old_is_a_wallet)
      cache_test::created_wallet(path + ".mms", larch::wipeable_string("other password"));
    else
      std::ofstream(path + ".mms") << "MMS but not a state file";
    // The move goes to "v", whose state file would be "v.mms", so in both rounds the new name is
    // already taken by a wallet.
    cache_test::created_wallet(folder + "/v.mms", larch::wipeable_string("third password"));
    const std::string old_state = common_test::temp_folder::read(path + ".mms");
    const std::string new_state = common_test::temp_folder::read(folder + "/v.mms");

    std::unique_ptr<tools::wallet2> w = open(path);
    // Both rounds arrive here by different ways, an unreadable file or a skipped cache, and the
    // rest of the round relies on the store being inactive.
    ASSERT_FALSE(w->get_message_store().get_active());
    w->store_to(folder + "/v", password);
    EXPECT_TRUE(common_test::temp_folder::read(path + ".mms") == old_state) << "the old name's file changed";
    EXPECT_TRUE(common_test::temp_folder::read(folder + "/v.mms") == new_state) << "the new name's file changed";
  }
}

TEST(wallet2_mms, a_store_killed_at_any_step_leaves_the_old_or_the_new_state_file)
{
  common_test::log_records quiet("wallet.wallet2:FATAL,wallet.mms:FATAL", {"wallet.wallet2", "wallet.mms"});
  common_test::temp_folder dir;
  std::string output;
  int exit_code = -1;
  // The kills happen in a child process, so this one survives to inspect the folders they leave.
  // Without a clean exit the output could not be relied on, hence the ASSERTs.
  ASSERT_TRUE(platform::run_with_pipes(corvan_test::bin_dir() + "/test_program_wallet_store_kill",
                                       {"wallet_store_kill", "mms", dir.root(), "every"}, {}, "", output, exit_code));
  ASSERT_EQ(exit_code, 0) << output;
  std::istringstream lines(output);
  int steps = 0;
  for (std::string line; std::getline(lines, line);)
  {
    std::istringstream words(line);
    long n = 0;
    std::string what;
    // A step line starts with a number and a word; other output is passed over. For example "3
    // finished" gives n = 3, and the wallet is then loaded from "3/w" in the test's folder.
    if (!(words >> n >> what))
      continue;
    ++steps;
    SCOPED_TRACE(line);
    const larch::wipeable_string kill_password("kill test password");
    std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet();
    w->load(dir.path(std::to_string(n)) + "/w", kill_password);
    const mms::message_store &store = w->get_message_store();
    // A half-written state file would show up here, since a store that cannot be read is left
    // inactive.
    ASSERT_TRUE(store.get_active());
    const std::string label = store.get_signer(0).label;
    EXPECT_TRUE(label == "before" || label == "after") << label;
    // A run that reached its end must show the new label; for the other steps either label will
    // do, as the kill may fall before or after the state file is replaced.
    if (what == "finished")
    {
      EXPECT_EQ(label, "after");
    }
  }
  // If no line could be parsed the loop would check nothing and still pass, so a minimum number of
  // steps is demanded.
  EXPECT_GT(steps, 2);
}

}  // namespace wallet2_mms_test
