// Asking the daemon to mine, stop and save, and the start-up check that keeps
// the daemon's background mining in line with the wallet's setting.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"
#include "shell_test_io.h"

namespace simplewallet_mining_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;

  using scoped_stdin = shell_test::piped_stdin;
  using shell_test::scratch_dir;

  // generate, check and stored_setting all use this one password, since the keys file written by
  // the first is rewritten and reopened by the others.
  const larch::wipeable_string password("pw");

  // A shell holding alice's wallet, stored in a scratch folder so that the
  // keys file can be rewritten, and connected to a node over plain HTTP.
  struct shell_rig
  {
    // The wallet is built and connected outside the shell and then handed over, so no open or
    // create command runs and no start-up prompt can get into a test's captured output. Each rig
    // has its own folder and starts with a freshly generated wallet, which is why a test can take
    // a new rig whenever it needs an undecided setting.
    explicit shell_rig(uint16_t port, bool trusted = true) : tester(shell)
    {
      std::unique_ptr<tools::wallet2> w(new tools::wallet2(wallet_node_test::node_nettype, 1, true));
      // The key is fixed by the name "alice", so every rig has the same address. The mining tests
      // rely on that when they compare the address the node reports.
      w->generate(dir.file("w"), password, wallet_node_test::fixture_spend_key("alice"), true, false);
      w->allow_mismatched_daemon_version(true);
      w->init("127.0.0.1:" + std::to_string(port), boost::none, "", 0, trusted,
              larch::net_utils::ssl_support_t::disabled);
      // The move leaves w empty, so anything that needs the wallet from here on goes through
      // wallet().
      tester.owned_wallet() = std::move(w);
      // The shell did not open this file itself, so it is told the path separately. It must be the
      // same path generate wrote, because stored_setting loads that file to see what the check
      // saved.
      tester.set_wallet_file(dir.file("w"));
    }

    // Feeds one command to the shell and returns what it printed. process_command is expected to
    // return true even when the command is refused, so tests tell success from failure by the text
    // alone.
    std::string run(const std::vector<std::string> &words)
    {
      captured_stdout out;
      EXPECT_TRUE(shell.process_command(words));
      return out.text();
    }

    // Runs the start-up check with `answers` as the whole of standard input. With the default
    // empty string a prompt meets end of input at once, so a check that wrongly asked would not
    // hang but would show the question in the returned text.
    std::string check(const std::string &answers = "")
    {
      scoped_stdin in(answers);
      captured_stdout out;
      tester.check_background_mining(password);
      return out.text();
    }

    // The setting as the keys file holds it.
    tools::wallet2::BackgroundMiningSetupType stored_setting()
    {
      // The shell's wallet holds the keys file's lock.
      wallet().unlock_keys_file();
      // Declared outside the inner scope so that the second wallet is destroyed, and has let go of
      // the file, before the shell's wallet takes its lock back.
      tools::wallet2::BackgroundMiningSetupType stored;
      {
        tools::wallet2 w(wallet_node_test::node_nettype, 1, true);
        w.load(dir.file("w"), password);
        stored = w.setup_background_mining();
      }
      // Restores the state the shell's wallet was in, so a test can run further commands or checks
      // after looking at the file.
      wallet().lock_keys_file();
      return stored;
    }

    tools::wallet2 &wallet() { return *tester.owned_wallet(); }
    std::string address() { return wallet().get_account().get_public_address_str(wallet_node_test::node_nettype); }

    // The order of these three members matters. tester is constructed from shell, so shell comes
    // first, and destruction runs backwards, so the folder goes only after the shell and the
    // tester that work on the wallet inside it.
    scratch_dir dir;
    simple_wallet shell;
    simple_wallet_tester tester;
  };

  // Asks the node directly instead of going through the shell, so a test can compare what the
  // shell printed with what the daemon is really doing.
  cryptonote::COMMAND_RPC_MINING_STATUS::response mining_status(wallet_node_test::fixture_node &n)
  {
    cryptonote::COMMAND_RPC_MINING_STATUS::request req{};
    cryptonote::COMMAND_RPC_MINING_STATUS::response res{};
    EXPECT_TRUE(n.client.json<cryptonote::COMMAND_RPC_MINING_STATUS>("/mining_status", req, res));
    return res;
  }

  // The node's next reply on `path` carries `field` = `value`.
  template <class V>
  void override_once(wallet_node_test::fixture_node &n, const std::string &path, const std::string &field, V value)
  {
    n.client.call("override", wallet_node_test::override_with<V>{path, "", 1, field, value});
  }

  const char *const thanks = "Background mining enabled. Thank you for supporting the TessaldoVarnick network.\n";
  // Printed when a no is already stored. A no given just now to the question ends in a different
  // hint, "Set setup-background-mining to 1 to change.", so the two texts show which path the
  // check took.
  const char *const not_enabled = "Background mining not enabled. Run \"set setup-background-mining 1\" to change.\n";
  // The text ends without a newline because the piped answer is not echoed. The next message
  // follows directly, which is why tests expect question + thanks as one string.
  const char *const question = "The daemon is not set up to background mine.\n"
                               "With background mining enabled, the daemon will mine when idle and not on battery.\n"
                               "Enabling this supports the network you are using, and makes you eligible for "
                               "receiving new corvan\n"
                               // The question carries its own ": " before the prompt's.
                               "Do you want to do it now? (Y/Yes/N/No): : ";
}

// Runs start_mining over a table of argument lists and checks three things for each: the text
// printed, whether a request was sent, and what the node then mines with.
TEST(simplewallet_mining, start_mining_reads_threads_and_booleans)
{
  wallet_node_test::fixture_node n;
  shell_rig rig(n.node.port());
  const std::string usage = "Error: usage: start_mining [<number_of_threads>] [bg_mining] [ignore_battery]\n";
  const std::string not_bool = "Error: invalid argument: must be either 0/1, true/false, y/n, yes/no\n";
  const std::string started = "Mining started in daemon\n";
  // The thread count doubles as the expected outcome, with 0 meaning a refusal. For example "3 0 1
  // ignored" gives 3 threads, no background mining, battery ignored, and the fourth word has no
  // effect. 65535 is accepted and 70000 is not. "x 1 on" has two bad words, and the boolean error
  // rather than the usage text shows that "on" was met before "x".
  struct case_t
  {
    std::vector<std::string> args;
    std::string output;
    uint32_t threads; // what the node then mines with; 0: nothing sent
    bool background;
    bool ignore_battery;
  } cases[] = {
      {{}, started, 1, false, false},
      {{"65535"}, started, 65535, false, false},
      {{"2", "yes", "true"}, started, 2, true, true},
      {{"3", "0", "1", "ignored"}, started, 3, false, true},
      {{"0"}, usage, 0, false, false},
      {{"-1"}, usage, 0, false, false},
      {{"+2"}, usage, 0, false, false},
      {{"70000"}, usage, 0, false, false},
      {{"two"}, usage, 0, false, false},
      {{"1", "maybe"}, not_bool, 0, false, false},
      // The third word is read first.
      {{"x", "1", "on"}, not_bool, 0, false, false},
  };
  for (const case_t &c : cases)
  {
    const std::string label = c.args.empty() ? std::string("(none)") : c.args.front();
    // A miner left over from the case before would make a refused case look active. After "3 0 1
    // ignored", the "0" case would otherwise still find three threads running.
    if (mining_status(n).active)
      rig.run({"stop_mining"});
    // Cleared after the stop above, so that the call count below covers this case's command only.
    n.client.clear_log();
    std::vector<std::string> words{"start_mining"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(c.output, rig.run(words)) << label;
    const auto status = mining_status(n);
    EXPECT_EQ(c.threads != 0, status.active) << label;
    // A refused command must fail in the shell itself: no request may reach the node, not even one
    // the node would turn down.
    EXPECT_EQ(c.threads != 0 ? 1u : 0u, n.client.calls_to("/start_mining")) << label;
    if (c.threads)
    {
      EXPECT_EQ(rig.address(), status.address) << label;
      EXPECT_EQ(c.threads, status.threads_count) << label;
      EXPECT_EQ(c.background, status.is_background_mining_enabled) << label;
      EXPECT_EQ(c.ignore_battery, status.bg_ignore_battery) << label;
    }
  }
}

TEST(simplewallet_mining, daemon_requests_and_their_refusals)
{
  wallet_node_test::fixture_node n;
  {
    // The false marks the daemon as untrusted, and the log is cleared after connecting, so an
    // empty path list means start_mining was refused before anything was sent.
    shell_rig untrusted(n.node.port(), false);
    n.client.clear_log();
    EXPECT_EQ("Error: this command requires a trusted daemon. Enable with --trusted-daemon\n",
              untrusted.run({"start_mining"}));
    EXPECT_EQ(0u, n.client.paths().size());
    // Stopping and saving need no trust.
    EXPECT_EQ("Error: mining has NOT been stopped: Mining never started\n", untrusted.run({"stop_mining"}));
    EXPECT_EQ("Blockchain saved\n", untrusted.run({"save_bc"}));
    // The rule is good for one reply: the save just before succeeded, and the same command now
    // reports a busy daemon.
    n.client.rule("fail", "/save_bc", 1, "busy");
    EXPECT_EQ("Error: blockchain can't be saved: daemon is busy. Please try again later.\n",
              untrusted.run({"save_bc"}));
  }

  shell_rig rig(n.node.port());
  EXPECT_EQ("Mining started in daemon\n", rig.run({"start_mining"}));
  EXPECT_EQ("Mining stopped in daemon\n", rig.run({"stop_mining"}));
  EXPECT_FALSE(mining_status(n).active);

  // Here the request gets no reply at all, which the shell words as a lost connection, unlike the
  // busy answer above.
  n.client.rule("fail", "/start_mining", 1, "no_reply");
  EXPECT_EQ("Error: mining has NOT been started: possibly lost connection to daemon\n", rig.run({"start_mining"}));

  // Comes last because the wallet stays offline for the rest of the test. The rig is trusted, so
  // the refusals below come from offline mode and not from the trust check.
  rig.wallet().set_offline(true);
  n.client.clear_log();
  const std::string offline = "Error: wallet failed to connect to daemon, because it is set to offline mode\n";
  for (const char *command : {"start_mining", "stop_mining", "save_bc"})
    EXPECT_EQ(offline, rig.run({command})) << command;
  EXPECT_EQ(0u, n.client.paths().size());
}

// All blocks share one node, and its mining state decides what the check does. A block that starts
// mining therefore has to stop it before it ends, while a new rig per block brings the setting
// back to undecided.
TEST(simplewallet_mining, start_up_check_follows_the_setting)
{
  wallet_node_test::fixture_node n;
  using bm = tools::wallet2;

  {
    // Never decided, the daemon idle: the question; "n" stores no, and the
    // next start only prints the hint.
    shell_rig rig(n.node.port());
    // The question is only asked while the setting is undecided, so the rest of the block depends
    // on this and stops here if it does not hold.
    ASSERT_EQ(bm::BackgroundMiningMaybe, rig.wallet().setup_background_mining());
    EXPECT_EQ(std::string(question) +
                  "Background mining not enabled. Set setup-background-mining to 1 to change.\n",
              rig.check("n\n"));
    EXPECT_EQ(bm::BackgroundMiningNo, rig.stored_setting());
    // A "y" is waiting on standard input, but a stored no means that nothing is asked and the
    // answer is never taken.
    EXPECT_EQ(not_enabled, rig.check("y\n"));
    EXPECT_FALSE(mining_status(n).active);
  }
  {
    // End of input answers no.
    shell_rig rig(n.node.port());
    EXPECT_EQ(std::string(question) +
                  "Background mining not enabled. Set setup-background-mining to 1 to change.\n",
              rig.check(""));
    EXPECT_EQ(bm::BackgroundMiningNo, rig.stored_setting());
  }
  {
    // "y" stores yes and starts background mining.
    shell_rig rig(n.node.port());
    EXPECT_EQ(std::string(question) + thanks, rig.check("y\n"));
    EXPECT_EQ(bm::BackgroundMiningYes, rig.stored_setting());
    const auto status = mining_status(n);
    EXPECT_TRUE(status.active);
    EXPECT_TRUE(status.is_background_mining_enabled);
    EXPECT_EQ(1u, status.threads_count);

    // Already on in the daemon: a wallet that never decided takes yes.
    shell_rig other(n.node.port());
    // The first rig has already sent a start request, so the log is cleared to count only what the
    // second wallet sends.
    n.client.clear_log();
    EXPECT_EQ(thanks, other.check());
    EXPECT_EQ(bm::BackgroundMiningYes, other.stored_setting());
    // The wallet takes over the daemon's state as its own setting and has nothing to start,
    // although the same thanks is printed.
    EXPECT_EQ(0u, n.client.calls_to("/start_mining"));
    // Mining belongs to the node, not to a wallet, so it would run on into the next block.
    rig.run({"stop_mining"});
  }
  {
    // Mining in the foreground: no question and no output.
    shell_rig rig(n.node.port());
    ASSERT_EQ("Mining started in daemon\n", rig.run({"start_mining"}));
    EXPECT_EQ("", rig.check("y\n"));
    // The undecided setting is kept as well, so the question is put off to a later start rather
    // than settled by the foreground miner.
    EXPECT_EQ(bm::BackgroundMiningMaybe, rig.stored_setting());

    // Setting yes with the daemon mining in the foreground: nothing either.
    rig.wallet().setup_background_mining(bm::BackgroundMiningYes);
    // A miner running in the foreground is left as it is, not switched to background mining.
    EXPECT_EQ("", rig.check());
    rig.run({"stop_mining"});

    // Setting yes, daemon idle: background mining is switched on.
    EXPECT_EQ(thanks, rig.check());
    EXPECT_TRUE(mining_status(n).is_background_mining_enabled);
    rig.run({"stop_mining"});
  }
  {
    shell_rig untrusted(n.node.port(), false);
    n.client.clear_log();
    // The undecided wallet is not asked either, even with a "y" ready.
    EXPECT_EQ("Using an untrusted daemon, skipping background mining check\n", untrusted.check("y\n"));
    untrusted.wallet().setup_background_mining(bm::BackgroundMiningNo);
    // A stored no is looked at before trust: the same untrusted daemon now gets the ordinary hint
    // instead of the skipping message.
    EXPECT_EQ(not_enabled, untrusted.check("y\n"));
    EXPECT_EQ(0u, n.client.paths().size());
  }
  {
    // An unreachable daemon still asks.
    shell_rig rig(n.node.port());
    rig.wallet().set_offline(true);
    EXPECT_EQ(std::string(question) +
                  "Background mining not enabled. Set setup-background-mining to 1 to change.\n",
              rig.check("n\n"));
    // Yes with no daemon: stored, and the silent start finds nobody to tell.
    shell_rig again(n.node.port());
    again.wallet().set_offline(true);
    // The question stands alone in the output. Neither the thanks nor an error follows when the
    // start cannot be delivered, yet the yes is kept.
    EXPECT_EQ(std::string(question), again.check("yes\n"));
    EXPECT_EQ(bm::BackgroundMiningYes, again.stored_setting());
  }
}

// ---- the wallet program itself

namespace
{
  // The program's arguments that open alice's wallet, restored into `dir`,
  // against the node.
  std::vector<std::string> alice_program(wallet_node_test::fixture_node &n, const cli_test::scratch &dir)
  {
    const auto options = cli_test::node_options(n.node);
    cli_test::restore_fixture_wallet(options, "alice", dir / "w");
    // With these arguments alone the program starts interactively and runs the mining check. Tests
    // append a command word to run just that command and exit.
    return cli_test::joined(options, {"--wallet-file=" + (dir / "w"), "--password=pw"});
  }
}

// Each run_cli is a run of its own, so whatever is carried from one step to the next lives in the
// node or in the wallet's files.
TEST(simplewallet_mining_cli, start_mining_in_the_daemon)
{
  wallet_node_test::fixture_node n;
  cli_test::scratch dir;
  const auto open = alice_program(n, dir);

  const cli_test::outcome refused = cli_test::run_cli(cli_test::joined(open, {"start_mining", "0"}));
  EXPECT_EQ(1, refused.rc);
  EXPECT_TRUE(cli_test::contains(
      refused.out, "Error: usage: start_mining [<number_of_threads>] [bg_mining] [ignore_battery]"))
      << refused.out << refused.err;
  EXPECT_FALSE(mining_status(n).active);

  const cli_test::outcome started = cli_test::run_cli(cli_test::joined(open, {"start_mining", "2"}));
  EXPECT_EQ(0, started.rc);
  EXPECT_TRUE(cli_test::contains(started.out, "Mining started in daemon")) << started.out << started.err;
  // The program has already exited, so this also shows that the daemon goes on mining without it.
  const auto status = mining_status(n);
  EXPECT_TRUE(status.active);
  EXPECT_EQ(2u, status.threads_count);
  EXPECT_FALSE(status.is_background_mining_enabled);
  cryptonote::account_base alice;
  // Derives the address from the fixture key without using the wallet files, to confirm that the
  // rewards go to alice.
  alice.generate(wallet_node_test::fixture_spend_key("alice"), true, false);
  EXPECT_EQ(alice.get_public_address_str(wallet_node_test::node_nettype), status.address);

  const cli_test::outcome stopped = cli_test::run_cli(cli_test::joined(open, {"stop_mining"}));
  EXPECT_TRUE(cli_test::contains(stopped.out, "Mining stopped in daemon")) << stopped.out;
  EXPECT_FALSE(mining_status(n).active);
}

TEST(simplewallet_mining_cli, background_mining_question_answered_no_is_not_asked_again)
{
  wallet_node_test::fixture_node n;
  cli_test::scratch dir;
  const auto open = alice_program(n, dir);

  // The interactive start asks once; "n" is stored in the keys file.
  const cli_test::outcome first = cli_test::run_cli(open, "n\n");
  // After the "n" the input is at its end, which closes the shell normally with exit code 0.
  EXPECT_EQ(0, first.rc) << first.out << first.err;
  EXPECT_TRUE(cli_test::contains(first.out, "The daemon is not set up to background mine.")) << first.out;
  EXPECT_TRUE(cli_test::contains(first.out, "Do you want to do it now? (Y/Yes/N/No): ")) << first.out;
  EXPECT_TRUE(cli_test::contains(first.out,
                                 "Background mining not enabled. Set setup-background-mining to 1 to change."))
      << first.out;

  const cli_test::outcome second = cli_test::run_cli(open, "");
  EXPECT_EQ(0, second.rc) << second.out << second.err;
  EXPECT_FALSE(cli_test::contains(second.out, "Do you want to do it now?")) << second.out;
  EXPECT_TRUE(cli_test::contains(
      second.out, "Background mining not enabled. Run \"set setup-background-mining 1\" to change."))
      << second.out;
  EXPECT_FALSE(mining_status(n).active);

  // A command given on the command line skips the check.
  cli_test::scratch other;
  // A newly restored wallet is needed here. Alice's already holds a no and would not be asked in
  // any case, so it could not show that the check was skipped.
  const auto options = cli_test::node_options(n.node);
  cli_test::restore_fixture_wallet(options, "bob", other / "w");
  const cli_test::outcome once = cli_test::run_cli(
      cli_test::joined(options, {"--wallet-file=" + (other / "w"), "--password=pw", "save_bc"}), "n\n");
  EXPECT_FALSE(cli_test::contains(once.out, "Do you want to do it now?")) << once.out;
}

TEST(simplewallet_mining_cli, a_reply_with_an_empty_status_is_a_lost_connection)
{
  wallet_node_test::fixture_node n;
  cli_test::scratch dir;
  const auto open = alice_program(n, dir);

  // Pairs each command with the path whose reply is altered and the full error line expected for
  // it.
  struct case_t
  {
    const char *command;
    const char *path;
    const char *error;
  } cases[] = {
      {"start_mining", "/start_mining", "Error: mining has NOT been started: possibly lost connection to daemon\n"},
      {"stop_mining", "/stop_mining", "Error: mining has NOT been stopped: possibly lost connection to daemon\n"},
      {"save_bc", "/save_bc", "Error: blockchain can't be saved: possibly lost connection to daemon\n"},
  };
  for (const case_t &c : cases)
  {
    // The override lasts for one reply, so it is set again for each command, just before the run
    // that uses it.
    override_once(n, c.path, "status", std::string());
    const cli_test::outcome o = cli_test::run_cli(cli_test::joined(open, {c.command}));
    EXPECT_EQ(1, o.rc) << c.command << "\n" << o.out << o.err;
    EXPECT_TRUE(cli_test::contains(o.out, c.error)) << o.out;
    // The fragment " in daemon\n" covers the success lines of both start_mining and stop_mining.
    // save_bc words its success differently, hence the separate check below.
    EXPECT_FALSE(cli_test::contains(o.out, " in daemon\n")) << o.out;
    EXPECT_FALSE(cli_test::contains(o.out, "Blockchain saved")) << o.out;
  }

  // At start-up the same reply claiming background mining is on is no
  // answer: the never-decided wallet asks, and takes no "yes" on its own.
  override_once(n, "/mining_status", "status", std::string());
  // If the check trusted this field despite the empty status, the wallet would store yes and print
  // the thanks without asking.
  override_once(n, "/mining_status", "is_background_mining_enabled", true);
  const cli_test::outcome start = cli_test::run_cli(open, "n\n");
  EXPECT_EQ(0, start.rc) << start.out << start.err;
  EXPECT_TRUE(cli_test::contains(start.out, question)) << start.out;
  EXPECT_FALSE(cli_test::contains(start.out, "Thank you for supporting")) << start.out;
  EXPECT_FALSE(mining_status(n).active);
  // A separate run reads the setting back from the stored wallet. The "no" can only come from the
  // typed answer, since the wallet was undecided before it.
  const cli_test::outcome shown = cli_test::run_cli(cli_test::joined(open, {"set"}));
  EXPECT_TRUE(cli_test::contains(shown.out, "setup-background-mining = no")) << shown.out;
}

}  // namespace simplewallet_mining_test
