// The console lock: when inactivity locks, the lock screen on a pipe and in a
// terminal, and leaving the program from a lock screen nobody can answer.
#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"

namespace simplewallet_lock_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;
using cli_test::contains;

namespace
{
  std::size_t count_of(const std::string &text, const std::string &part)
  {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }

  const char *const password_sentence = "The wallet password is required to unlock the console.";

  // A new offline wallet with password "pw" in `dir`.
  std::string new_wallet(const cli_test::scratch &dir)
  {
    const std::string file = dir / "w";
    const cli_test::outcome o = cli_test::generate_wallet(cli_test::offline_options(), file);
    if (o.rc != 0)
      throw std::runtime_error("generating a wallet failed:\n" + o.out + o.err);
    // The first interactive opening asks about background mining once.
    cli_test::run_cli(cli_test::joined(cli_test::offline_options(), {"--wallet-file=" + file, "--password=pw"}),
                      "n\nexit\n");
    return file;
  }

  std::vector<std::string> open_args(const std::string &file)
  {
    return cli_test::joined(cli_test::offline_options(), {"--wallet-file=" + file, "--password=pw"});
  }
}

TEST(inactivity_check, locks_only_after_more_than_the_timeout_outside_a_command)
{
  struct case_t
  {
    const char *what;
    uint32_t timeout;
    std::time_t idle;
    bool in_command;
    bool locks;
  };
  // The check reads the clock again: idle times lie minutes from the
  // timeout, so however long the test takes, no case crosses it.
  const case_t cases[] = {
      {"timeout off", 0, 100000, false, false},
      {"idle below the timeout", 600, 300, false, false},
      {"idle above the timeout", 600, 1200, false, true},
      {"a command runs", 600, 1200, true, false},
  };
  for (const case_t &c : cases)
  {
    simple_wallet shell;
    simple_wallet_tester t(shell);
    t.wallet().reset(new tools::wallet2(cryptonote::TESTNET, 1, true));
    t.wallet()->inactivity_lock_timeout(c.timeout);
    t.set_last_activity_time(std::time(nullptr) - c.idle);
    t.set_in_command(c.in_command);
    EXPECT_TRUE(shell.check_inactivity());
    EXPECT_EQ(c.locks, t.locked()) << c.what;
  }
}

TEST(lock_cli, lock_asks_again_after_a_wrong_password_then_unlocks)
{
  cli_test::scratch dir;
  const std::string file = new_wallet(dir);
  const cli_test::outcome o =
      cli_test::run_cli(open_args(file), "lock\nnot-the-password\npw\nrestore_height\nexit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  // The user's own lock: no picture, no inactivity words.
  EXPECT_FALSE(contains(o.out, "Locked due to inactivity.")) << o.out;
  EXPECT_FALSE(contains(o.out, "(__)")) << o.out;
  EXPECT_EQ(2u, count_of(o.out, password_sentence)) << o.out;
  const std::size_t wrong = o.out.find("Error: invalid password");
  ASSERT_NE(std::string::npos, wrong) << o.out;
  // The whole screen text comes again before the next prompt.
  EXPECT_NE(std::string::npos, o.out.find(password_sentence, wrong)) << o.out;
  // Unlocked: the next command runs.
  EXPECT_TRUE(std::regex_search(o.out.substr(wrong), std::regex("\\]: [0-9]+\n"))) << o.out;
}

TEST(lock_cli, end_of_input_at_the_lock_screen_exits_and_stores_the_wallet)
{
  cli_test::scratch dir;
  const std::string file = new_wallet(dir);
  cli_test::fs::remove(file);
  ASSERT_FALSE(cli_test::fs::exists(file));
  const cli_test::outcome o = cli_test::run_cli(open_args(file), "lock\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_EQ(1u, count_of(o.out, password_sentence)) << o.out;
  EXPECT_FALSE(contains(o.out, "invalid password")) << o.out;
  EXPECT_TRUE(cli_test::fs::exists(file)) << "the cache was not stored";
}

TEST(lock_cli, a_command_behind_the_lock_does_not_run_when_nobody_unlocks)
{
  cli_test::scratch dir;
  const std::string file = new_wallet(dir);
  // The password line is missing: "restore_height" is taken as the password,
  // then input ends at the lock screen, so the later command never runs.
  const cli_test::outcome o = cli_test::run_cli(open_args(file), "lock\nrestore_height\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "Error: invalid password")) << o.out;
  EXPECT_EQ(2u, count_of(o.out, password_sentence)) << o.out;
}

TEST(lock_cli, wallet_name_and_network_follow_the_sentence_when_asked)
{
  cli_test::scratch dir;
  const std::string file = new_wallet(dir);
  const cli_test::outcome o = cli_test::run_cli(
      open_args(file), "set show-wallet-name-when-locked 1\npw\nlock\nbad\npw\nexit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_EQ(2u, count_of(o.out, "Filename: " + file)) << o.out;
  EXPECT_EQ(2u, count_of(o.out, "Network type: Mainnet")) << o.out;
}

TEST(lock_cli, background_sync_runs_while_locked_when_the_wallet_asks_for_it)
{
  cli_test::scratch dir;
  const std::string file = new_wallet(dir);
  const cli_test::outcome o = cli_test::run_cli(
      open_args(file), "set background-sync reuse-wallet-password\npw\nlock\npw\nexit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "\n\nSyncing in the background while locked...\n\n")) << o.out;
  const std::size_t locked = o.out.find(password_sentence);
  ASSERT_NE(std::string::npos, locked) << o.out;
}

TEST(lock_tmux, inactivity_locks_the_terminal_and_the_password_unlocks_it)
{
  cli_test::scratch dir;
  const std::string file = new_wallet(dir);
  cli_test::tmux_session s(cli_test::cli(), open_args(file));
  ASSERT_TRUE(s.wait_for("[wallet ")) << s.capture();
  s.send_line("set inactivity-lock-timeout 2");
  ASSERT_TRUE(s.wait_for("Wallet password: ")) << s.capture();
  s.send_line("pw");
  // Idle: the picture and the inactivity words come on their own.
  ASSERT_TRUE(s.wait_for("Locked due to inactivity. The wallet password is required to unlock the console.",
                         std::chrono::milliseconds(15000)))
      << s.capture();
  const std::string screen = s.capture();
  // The text wrapped at 45 columns inside a bubble as wide as its widest line.
  EXPECT_TRUE(contains(screen, " " + std::string(41, '_'))) << screen;
  EXPECT_TRUE(contains(screen, "/ I locked your TessaldoVarnick wallet to \\\n")) << screen;
  EXPECT_TRUE(contains(screen, "| protect you while you were away         |\n")) << screen;
  EXPECT_TRUE(contains(screen, "\\ see \"help set\" to configure/disable     /\n")) << screen;
  EXPECT_TRUE(contains(screen, " " + std::string(41, '-'))) << screen;
  EXPECT_TRUE(contains(screen, "        \\   (__)")) << screen;
  EXPECT_TRUE(contains(screen, "         \\  (oo)\\_______")) << screen;
  EXPECT_TRUE(contains(screen, "            (__)\\       )\\/\\")) << screen;
  EXPECT_TRUE(contains(screen, "                ||----w |")) << screen;
  EXPECT_TRUE(contains(screen, "                ||     ||")) << screen;
  ASSERT_TRUE(s.wait_for("Wallet password: ", std::chrono::milliseconds(5000), screen.find("Locked due"))) << screen;

  s.send_line("pw");
  ASSERT_TRUE(s.wait_for("[wallet ", std::chrono::milliseconds(5000), screen.find("Locked due"))) << s.capture();
  s.send_line("exit");
  EXPECT_EQ(0, s.wait_exit()) << s.capture();
}

}  // namespace simplewallet_lock_test
