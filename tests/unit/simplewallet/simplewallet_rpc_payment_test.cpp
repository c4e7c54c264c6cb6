// Paying a daemon for RPC access from the shell: the payment report behind
// the password, mining for credits by request, and the idle check that mines
// only for a positive threshold.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "hex.h"
#include "cli_rig.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"
#include "shell_test_io.h"

namespace simplewallet_rpc_payment_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;

  using scoped_stdin = shell_test::piped_stdin;
  using shell_test::scratch_dir;

  void override_field(node_test::node_process &node, const std::string &field, const std::string &json_value)
  {
    node_test::node_client client(node);
    const std::string body =
        "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"override\",\"params\":{\"path\":\"/json_rpc\","
        "\"method\":\"rpc_access_info\",\"count\":0,\"field\":\"" +
        field + "\",\"value\":" + json_value + "}}";
    const auto *reply = client.post("/control", body);
    ASSERT_NE(nullptr, reply);
    ASSERT_EQ(std::string::npos, reply->body.find("\"error\"")) << reply->body;
  }

  // The node charges: `diff` and `credits_per_hash_found` as given, with a
  // blob that hashes quickly (version byte 1).
  void make_paying(node_test::node_process &node, uint64_t diff, uint64_t credits_per_hash_found)
  {
    override_field(node, "diff", std::to_string(diff));
    override_field(node, "credits_per_hash_found", std::to_string(credits_per_hash_found));
    override_field(node, "hashing_blob", "\"01" + std::string(150, '0') + "\"");
  }

  const larch::wipeable_string password("pw");

  struct shell_rig
  {
    explicit shell_rig(uint16_t port) : tester(shell)
    {
      std::unique_ptr<tools::wallet2> w(new tools::wallet2(wallet_node_test::node_nettype, 1, true));
      w->generate(dir.file("w"), password, wallet_node_test::fixture_spend_key("alice"), true, false);
      w->allow_mismatched_daemon_version(true);
      w->init("127.0.0.1:" + std::to_string(port), boost::none, "", 0, true,
              larch::net_utils::ssl_support_t::disabled);
      tester.owned_wallet() = std::move(w);
      tester.set_wallet_file(dir.file("w"));
    }

    std::string run(const std::vector<std::string> &words, const std::string &input = "")
    {
      scoped_stdin in(input);
      captured_stdout out;
      EXPECT_TRUE(shell.process_command(words));
      return out.text();
    }

    std::string check()
    {
      captured_stdout out;
      EXPECT_TRUE(tester.check_rpc_payment());
      return out.text();
    }

    tools::wallet2 &wallet() { return *tester.owned_wallet(); }

    scratch_dir dir;
    simple_wallet shell;
    simple_wallet_tester tester;
  };

  std::size_t calls_of(wallet_node_test::fixture_node &n, const std::string &method)
  {
    std::size_t count = 0;
    for (const test_node::call_record &c :
         n.client.call<test_node::control_rpc::call_log_result>("get_call_log").calls)
      if (c.method == method)
        ++count;
    return count;
  }

  std::string identity_lines(tools::wallet2 &w)
  {
    const crypto::secret_key key = w.get_rpc_client_secret_key();
    crypto::public_key pub;
    EXPECT_TRUE(crypto::secret_key_to_public_key(key, pub));
    return "RPC client ID: <" + larch::to_hex::string(larch::as_byte_span(pub)) + ">\nRPC client secret key: <" +
           larch::to_hex::string(larch::as_byte_span(key)) + ">\n";
  }

}

TEST(simplewallet_rpc_payment, payment_info_shows_the_identity_only_after_the_password)
{
  wallet_node_test::fixture_node n;
  shell_rig rig(n.node.port());
  ASSERT_NE(tools::wallet2::AskPasswordNever, rig.wallet().ask_password());
  const std::string identity = identity_lines(rig.wallet());

  const std::string wrong = rig.run({"rpc_payment_info"}, "nope\n");
  EXPECT_NE(std::string::npos, wrong.find("Error: invalid password")) << wrong;
  EXPECT_EQ(std::string::npos, wrong.find("RPC client")) << wrong;

  const std::string free_node = rig.run({"rpc_payment_info"}, "pw\n");
  const std::string after_prompt = identity + "No payment needed for node use\n";
  ASSERT_GE(free_node.size(), after_prompt.size()) << free_node;
  EXPECT_EQ(after_prompt, free_node.substr(free_node.size() - after_prompt.size())) << free_node;
  EXPECT_EQ(std::string::npos, free_node.substr(0, free_node.size() - after_prompt.size()).find("RPC client"));

  // A wallet that never asks for its password shows the lines at once.
  rig.wallet().ask_password(tools::wallet2::AskPasswordNever);
  EXPECT_EQ(identity + "No payment needed for node use\n", rig.run({"rpc_payment_info"}));

  n.client.rule("fail", "/json_rpc", 0, "http_500");
  rig.wallet().rpc_payment_state().stale = true;
  EXPECT_EQ(identity + "Error: Failed to query daemon\n", rig.run({"rpc_payment_info"}));
}

TEST(simplewallet_rpc_payment, payment_info_reports_price_credits_and_mining)
{
  wallet_node_test::fixture_node n;
  make_paying(n.node, 100, 50);
  shell_rig rig(n.node.port());
  rig.wallet().ask_password(tools::wallet2::AskPasswordNever);
  const std::string head = identity_lines(rig.wallet()) + "Using daemon: 127.0.0.1:" + n.node.port_text() +
                           "\nPayments required for node use, current credits: 0\n"
                           "Credits target: 50000\nCredits spent this session: 0\n"
                           "Difficulty: 100, 50 credits per hash found, 0.5 credits/hash\n";
  EXPECT_EQ(head + "Not mining\n", rig.run({"rpc_payment_info"}));

  // The shell counts a pass as running for less than a second after its
  // stamp, by its own clock. Each listing is stamped just before it runs; a
  // listing that took a second or more (a stalled machine) tells nothing
  // and is made again.
  const auto info_while_mining = [&rig] {
    for (int run = 0; run < 5; ++run)
    {
      const auto stamped = boost::posix_time::microsec_clock::universal_time();
      rig.tester.set_last_rpc_payment_mining_time(stamped);
      const std::string out = rig.run({"rpc_payment_info"});
      if (boost::posix_time::microsec_clock::universal_time() - stamped < boost::posix_time::seconds(1))
        return out;
    }
    return std::string("no listing came within a second of its stamp");
  };

  rig.tester.set_rpc_payment_hash_rate(-1.0f);
  EXPECT_EQ(head + "Mining for payment\n", info_while_mining());

  // 50000 credits at 0.5 per hash and 2.5 H/s: 40000 s.
  rig.tester.set_rpc_payment_hash_rate(2.5f);
  EXPECT_EQ(head + "Mining for payment at 2.5 H/s\nEstimated time till 50000 credits target mined: 11 hours\n",
            info_while_mining());

  struct target_case
  {
    uint64_t target;
    const char *time;
  };
  const target_case targets[] = {
      {1000, "13 minutes"},
      // Past 32 bits, the target still shows whole: 4000000000 s to go.
      {5000000000ull, "a long time"},
  };
  for (const target_case &c : targets)
  {
    rig.wallet().credits_target(c.target);
    const std::string custom = info_while_mining();
    const std::string target = std::to_string(c.target);
    EXPECT_NE(std::string::npos, custom.find("Credits target: " + target + "\n")) << custom;
    EXPECT_NE(std::string::npos,
              custom.find("Estimated time till " + target + " credits target mined: " + c.time + "\n"))
        << custom;
  }

  // Stopping forgets the pass.
  EXPECT_EQ("", rig.run({"stop_mining_for_rpc"}));
  EXPECT_EQ(-1.0f, rig.tester.rpc_payment_hash_rate());
  EXPECT_EQ(boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)), rig.tester.last_rpc_payment_mining_time());
  const std::string stopped = rig.run({"rpc_payment_info"});
  EXPECT_NE(std::string::npos, stopped.find("\nNot mining\n")) << stopped;
}

TEST(simplewallet_rpc_payment, payment_info_estimate_takes_any_daemon_price)
{
  wallet_node_test::fixture_node n;
  shell_rig rig(n.node.port());
  rig.wallet().ask_password(tools::wallet2::AskPasswordNever);
  rig.tester.set_rpc_payment_hash_rate(2.5f);
  const std::string estimate = "Estimated time till 50000 credits target mined: ";
  struct case_t
  {
    uint64_t diff;
    uint64_t credits_per_hash_found;
    const char *shown; // the estimate's time, or nothing for no estimate line
  } cases[] = {
      {100, 50, "11 hours"},
      // Nothing per hash: the target is never reached.
      {100, 0, nullptr},
      {1, 1000000, "0 seconds"},
      // 20000 * 214748 = 4294960000 s, just short of 2^32.
      {214748, 1, "a long time"},
      // From 2^32 s on there is no estimate: 20000 * 214749 s would wrap to
      // about 12704 s, and 20000 * 2^62 s to 0 s.
      {214749, 1, nullptr},
      {4611686018427387904ull, 1, nullptr},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.diff) + " " + std::to_string(c.credits_per_hash_found));
    make_paying(n.node, c.diff, c.credits_per_hash_found);
    rig.wallet().rpc_payment_state().stale = true;
    // The listing counts as mining only within a second of its stamp; one
    // that took longer (a stalled machine) is made again.
    std::string out = "no listing came within a second of its stamp";
    for (int run = 0; run < 5; ++run)
    {
      const auto stamped = boost::posix_time::microsec_clock::universal_time();
      rig.tester.set_last_rpc_payment_mining_time(stamped);
      const std::string listed = rig.run({"rpc_payment_info"});
      if (boost::posix_time::microsec_clock::universal_time() - stamped < boost::posix_time::seconds(1))
      {
        out = listed;
        break;
      }
    }
    EXPECT_NE(std::string::npos, out.find("Difficulty: " + std::to_string(c.diff) + ", ")) << out;
    EXPECT_NE(std::string::npos, out.find("Mining for payment at 2.5 H/s\n")) << out;
    if (c.shown)
      EXPECT_NE(std::string::npos, out.find(estimate + c.shown + "\n")) << out;
    else
      EXPECT_EQ(std::string::npos, out.find(estimate)) << out;
  }
}

TEST(simplewallet_rpc_payment, start_mining_for_rpc_reads_threads_and_prices)
{
  wallet_node_test::fixture_node n;
  shell_rig rig(n.node.port());
  const std::string usage = "Error: usage: start_mining_for_rpc [<number_of_threads>]\n";

  rig.tester.set_rpc_payment_threads(7);
  EXPECT_EQ("Error: Daemon does not require payment for RPC access\n", rig.run({"start_mining_for_rpc", "3"}));
  EXPECT_EQ(3u, rig.tester.rpc_payment_threads());
  EXPECT_FALSE(rig.tester.rpc_payment_mining_requested());

  struct bad_t
  {
    const char *word;
  } bad[] = {{"-1"}, {"65536"}, {"x"}, {"+1"}};
  for (const bad_t &b : bad)
  {
    rig.tester.set_rpc_payment_threads(7);
    EXPECT_EQ(usage, rig.run({"start_mining_for_rpc", b.word})) << b.word;
    EXPECT_EQ(0u, rig.tester.rpc_payment_threads()) << b.word;
  }

  struct case_t
  {
    uint64_t diff;
    uint64_t credits_per_hash_found;
    std::string line;
  } cases[] = {
      {100, 50, "Starting mining for RPC access: diff 100, 0.500000 credits/hash"},
      {20000, 40000, "Starting mining for RPC access: diff 20000, 2.000000 credits/hash - this is low"},
      {1000, 5, "Starting mining for RPC access: diff 1000, 0.005000 credits/hash - this is low"},
  };
  for (const case_t &c : cases)
  {
    n.client.call("reset");
    make_paying(n.node, c.diff, c.credits_per_hash_found);
    // A daemon switch makes the wallet ask the terms again.
    ASSERT_NE(std::string::npos, rig.run({"set_daemon", "http://127.0.0.1:" + n.node.port_text()}).find("Daemon set"));
    ASSERT_NE(std::string::npos, rig.run({"set_daemon", "127.0.0.1:" + n.node.port_text()}).find("Daemon set"));
    rig.tester.rpc_payment_checker().last_run_us = 12345;
    EXPECT_EQ(c.line + "\nRun stop_mining_for_rpc to stop\n", rig.run({"start_mining_for_rpc"})) << c.diff;
    EXPECT_TRUE(rig.tester.rpc_payment_mining_requested());
    EXPECT_EQ(0u, rig.tester.rpc_payment_threads());
    EXPECT_EQ(0u, rig.tester.rpc_payment_checker().last_run_us);
    EXPECT_EQ("", rig.run({"stop_mining_for_rpc"}));
    EXPECT_FALSE(rig.tester.rpc_payment_mining_requested());
  }
}

TEST(simplewallet_rpc_payment, idle_check_mines_only_when_asked_or_worth_it)
{
  wallet_node_test::fixture_node n;
  make_paying(n.node, 1, 1); // one credit per hash, every hash wins
  const std::string notice = "Daemon requests payment at diff 1, with 1.000000 credits/hash. Run "
                             "start_mining_for_rpc to start mining to pay for RPC access, or use another daemon\n";

  {
    // Threshold 0, even after a command failed for lack of payment: nothing
    // is asked and nothing mined.
    shell_rig rig(n.node.port());
    rig.wallet().auto_mine_for_rpc_payment_threshold(0.0f);
    rig.tester.set_need_payment(true);
    n.client.clear_log();
    EXPECT_EQ("", rig.check());
    EXPECT_EQ(0u, n.client.paths().size());
  }
  {
    // The default threshold -1 mines nothing; the notice comes once.
    shell_rig rig(n.node.port());
    ASSERT_EQ(-1.0f, rig.wallet().auto_mine_for_rpc_payment_threshold());
    n.client.clear_log();
    EXPECT_EQ(notice, rig.check());
    EXPECT_TRUE(rig.tester.payment_message_displayed());
    EXPECT_EQ("", rig.check());
    rig.tester.set_need_payment(true);
    EXPECT_EQ("", rig.check());
    EXPECT_EQ(0u, calls_of(n, "rpc_access_submit_nonce"));
    EXPECT_TRUE(rig.tester.need_payment());

    // Above the price: refused as well.
    rig.wallet().auto_mine_for_rpc_payment_threshold(1.5f);
    rig.tester.set_payment_message_displayed(false);
    EXPECT_EQ(notice, rig.check());
    EXPECT_EQ(0u, calls_of(n, "rpc_access_submit_nonce"));
  }

  struct case_t
  {
    const char *what;
    float threshold;
    bool requested;
  } cases[] = {{"positive threshold at the price", 1.0f, false}, {"by request", -1.0f, true}};
  for (const case_t &c : cases)
  {
    shell_rig rig(n.node.port());
    rig.wallet().auto_mine_for_rpc_payment_threshold(c.threshold);
    rig.tester.set_rpc_payment_threads(1);
    if (c.requested)
    {
      ASSERT_NE(std::string::npos, rig.run({"start_mining_for_rpc", "1"}).find("Starting mining for RPC access"));
    }
    n.client.clear_log();
    std::string output;
    std::thread idle([&] { output = rig.check(); });
    // Hashing starts after the pass's first call; stop once the node saw a
    // nonce, as a command's idle-lock scope would.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calls_of(n, "rpc_access_submit_nonce") == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rig.tester.set_suspend_rpc_payment_mining(true);
    idle.join();
    rig.tester.set_suspend_rpc_payment_mining(false);
    EXPECT_GT(calls_of(n, "rpc_access_submit_nonce"), 0u) << c.what;
    EXPECT_EQ(std::string::npos, output.find("Daemon requests payment")) << c.what << ": " << output;
    EXPECT_NE(boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)), rig.tester.last_rpc_payment_mining_time())
        << c.what;
  }
}

// ---- the wallet program itself

TEST(simplewallet_rpc_payment_cli, node_asking_payment)
{
  wallet_node_test::fixture_node n;
  cli_test::scratch dir;
  const auto options = cli_test::node_options(n.node);
  cli_test::restore_fixture_wallet(options, "alice", dir / "w");
  make_paying(n.node, 1, 1);
  const auto open = cli_test::joined(options, {"--wallet-file=" + (dir / "w"), "--password=pw"});

  // The report asks for the password before it shows the client key.
  const cli_test::outcome wrong = cli_test::run_cli(cli_test::joined(open, {"rpc_payment_info"}), "nope\n");
  EXPECT_TRUE(cli_test::contains(wrong.out, "invalid password")) << wrong.out << wrong.err;
  EXPECT_FALSE(cli_test::contains(wrong.out, "RPC client secret key")) << wrong.out;
  const cli_test::outcome info = cli_test::run_cli(cli_test::joined(open, {"rpc_payment_info"}), "pw\n");
  EXPECT_EQ(0, info.rc);
  EXPECT_TRUE(cli_test::contains(info.out, "RPC client secret key: <")) << info.out;
  EXPECT_TRUE(cli_test::contains(info.out, "RPC client ID: <")) << info.out;
  EXPECT_TRUE(cli_test::contains(info.out, "Payments required for node use, current credits: 0")) << info.out;
  EXPECT_TRUE(cli_test::contains(info.out, "Difficulty: 1, 1 credits per hash found, 1 credits/hash")) << info.out;

  // Interactive: with the default threshold the idle thread only tells;
  // start_mining_for_rpc makes it submit nonces.
  n.client.clear_log();
  cli_test::tmux_session t(cli_test::cli(), open);
  ASSERT_TRUE(t.wait_for("Do you want to do it now? (Y/Yes/N/No): ")) << t.capture();
  t.send_line("n");
  // The start-up refresh finds alice's outputs and may ask for the password.
  if (t.wait_for("Enter password (output received): ", std::chrono::seconds(10)))
    t.send_line("pw");
  ASSERT_TRUE(t.wait_for("Daemon requests payment at diff 1", std::chrono::seconds(60))) << t.capture();
  ASSERT_TRUE(t.wait_for("]: ")) << t.capture();
  EXPECT_EQ(0u, calls_of(n, "rpc_access_submit_nonce"));
  t.send_line("start_mining_for_rpc 1");
  ASSERT_TRUE(t.wait_for("Run stop_mining_for_rpc to stop")) << t.capture();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (calls_of(n, "rpc_access_submit_nonce") == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(calls_of(n, "rpc_access_submit_nonce"), 0u) << t.capture();
  t.send_line("stop_mining_for_rpc");
  t.send_line("exit");
  EXPECT_EQ(0, t.wait_exit(std::chrono::seconds(60))) << t.capture();
}

TEST(simplewallet_rpc_payment_cli, requested_mining_stays_quiet_while_the_daemon_is_away)
{
  wallet_node_test::fixture_node n;
  cli_test::scratch dir;
  const auto options = cli_test::node_options(n.node);
  cli_test::restore_fixture_wallet(options, "alice", dir / "w");
  // A price no hash meets in the test's time: the passes only ask for terms.
  make_paying(n.node, 1000000000000ull, 1);

  cli_test::tmux_session t(cli_test::cli(), cli_test::joined(options, {"--wallet-file=" + (dir / "w"),
                                                                       "--password=pw"}));
  ASSERT_TRUE(t.wait_for("Do you want to do it now? (Y/Yes/N/No): ")) << t.capture();
  t.send_line("n");
  if (t.wait_for("Enter password (output received): ", std::chrono::seconds(10)))
    t.send_line("pw");
  ASSERT_TRUE(t.wait_for("Daemon requests payment at diff", std::chrono::seconds(60))) << t.capture();
  ASSERT_TRUE(t.wait_for("]: ")) << t.capture();
  t.send_line("start_mining_for_rpc 1");
  ASSERT_TRUE(t.wait_for("Run stop_mining_for_rpc to stop")) << t.capture();

  // Once the terms the wallet holds are too old to mine on (10 s), every
  // pass asks the daemon, which is gone: the search just ends.
  n.node.stop();
  EXPECT_FALSE(t.wait_for("Failed to start mining for RPC payment", std::chrono::seconds(40))) << t.capture();
  t.send_line("exit");
  EXPECT_EQ(0, t.wait_exit(std::chrono::seconds(60))) << t.capture();
}

}  // namespace simplewallet_rpc_payment_test
