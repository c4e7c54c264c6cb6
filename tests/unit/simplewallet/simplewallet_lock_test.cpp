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

  // Whether another process can take the lock of `file` right now.
  bool lock_is_free(const std::string &file)
  {
    namespace bp = cli_test::bp;
    return bp::system(bp::search_path("flock"), "-n", file, "true", bp::std_out > bp::null, bp::std_err > bp::null) ==
           0;
  }

  // Another program holding `file` under its lock, from construction until
  // destruction: a shell that takes the lock, waiting for it (the probe
  // takes it for a moment too), and becomes the sleep that keeps it.
  class held_by_another_program
  {
  public:
    explicit held_by_another_program(const std::string &file)
      : m_holder(cli_test::bp::search_path("sh"), "-c", "exec 9<\"$0\" && flock 9 && exec sleep 600", file,
                 cli_test::bp::std_out > cli_test::bp::null, cli_test::bp::std_err > cli_test::bp::null)
    {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (lock_is_free(file) && m_holder.running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (lock_is_free(file))
        throw std::runtime_error("nothing holds " + file);
    }
    ~held_by_another_program()
    {
      m_holder.terminate();
      m_holder.wait();
    }
    held_by_another_program(const held_by_another_program &) = delete;
    held_by_another_program &operator=(const held_by_another_program &) = delete;

  private:
    cli_test::bp::child m_holder;
  };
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

// The background wallet open in another program refuses every write of the
// background cache: the wallet's own files are written all the same, the
// refusal is logged, and neither the lock screen nor a single command stops.
TEST(lock_cli, a_background_wallet_open_elsewhere_stops_neither_the_lock_screen_nor_a_command)
{
  cli_test::scratch dir;
  const std::string file = new_wallet(dir);
  const cli_test::outcome setup = cli_test::run_cli(
      open_args(file), "set background-sync custom-background-password\npw\nbackground secret\nexit\n");
  ASSERT_EQ(0, setup.rc) << setup.out << setup.err;
  ASSERT_TRUE(cli_test::fs::exists(file + ".background.keys")) << setup.out;
  const std::string refused =
      "background wallet " + file + ".background is already opened by another wallet program";

  struct case_t
  {
    const char *what;
    std::vector<std::string> command; // after the options
    std::string input;
  };
  const case_t cases[] = {
      {"the lock screen", {}, "lock\npw\nrestore_height\nexit\n"},
      {"a single command", {"balance"}, ""},
  };
  for (const case_t &c : cases)
  {
    const std::string log = dir / "cli.log";
    cli_test::fs::remove(log);
    const std::string cache_before = cli_test::read_file(file);
    const held_by_another_program other(file + ".background.keys");
    const cli_test::outcome o = cli_test::run_cli(
        cli_test::joined(cli_test::joined(open_args(file), {"--log-file=" + log, "--log-level=0"}), c.command),
        c.input, nullptr);
    EXPECT_EQ(0, o.rc) << c.what << "\n" << o.out << o.err;
    EXPECT_NE(cache_before, cli_test::read_file(file)) << c.what << ": the wallet's own cache was not stored";
    const std::string logged = cli_test::read_file(log);
    EXPECT_TRUE(contains(logged, "Failed to update background cache: " + refused)) << c.what << "\n" << logged;
    if (c.command.empty())
    {
      // Unlocked with the password, once, and the next command runs.
      EXPECT_EQ(1u, count_of(o.out, password_sentence)) << o.out;
      const std::size_t unlocked = o.out.find(password_sentence);
      EXPECT_TRUE(unlocked != std::string::npos &&
                  std::regex_search(o.out.substr(unlocked), std::regex("\\]: [0-9]+\n")))
          << o.out;
    }
    else
    {
      EXPECT_TRUE(contains(o.out, "Balance: ")) << o.out;
    }
  }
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
