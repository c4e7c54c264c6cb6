// The foreground refresh: its progress line, its report, the one line each
// kind of failure turns into, and the program's refresh against a busy node.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/account.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"
#include "shell_test_io.h"

namespace simplewallet_refresh_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;

  bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

  std::size_t count_of(const std::string &text, const std::string &part)
  {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }

  const uint64_t ms = 1000000;
  const uint64_t second = 1000 * ms;
}

// ---- progress reporter

TEST(progress_reporter, prints_at_most_every_20_ms_unless_forced)
{
  // No wallet: every height fetch fails, and the shown total is at least h.
  simple_wallet shell;
  simple_wallet_tester t(shell);
  simple_wallet::refresh_progress_reporter_t &r = t.progress_reporter();
  struct case_t
  {
    uint64_t at;
    uint64_t height;
    bool force;
    const char *printed;
  };
  const uint64_t t0 = 1000 * second;
  const case_t cases[] = {
      {t0, 5, false, "Height 5 / 5\r"}, // the first update always prints
      {t0 + 10 * ms, 6, false, ""},
      {t0 + 20 * ms, 6, false, ""},      // exactly 20 ms is not more than 20 ms
      {t0 + 20 * ms, 6, true, "Height 6 / 6\r"},
      {t0 + 20 * ms + 1, 7, false, ""},  // measured from the forced print
      {t0 + 40 * ms + 1, 7, false, "Height 7 / 7\r"},
  };
  for (const case_t &c : cases)
  {
    captured_stdout out;
    r.update_at(c.at, c.height, c.force);
    EXPECT_EQ(c.printed, out.text()) << c.at - t0 << " " << c.height;
  }
  // A failed fetch leaves the fetch time alone, so the next update asks again.
  EXPECT_EQ(0u, r.m_blockchain_height_update_time_ns);
}

TEST(progress_reporter, refetches_the_chain_height_after_30_s_or_when_reached)
{
  wallet_node_test::fixture_node node;
  simple_wallet shell;
  simple_wallet_tester t(shell);
  t.wallet() = wallet_node_test::synced_fixture_wallet(node.node, "alice");
  t.wallet()->m_is_initialized = true;
  const uint64_t h0 = node.client.height();
  simple_wallet::refresh_progress_reporter_t &r = t.progress_reporter();

  const uint64_t t0 = 1000 * second;
  {
    captured_stdout out;
    r.update_at(t0, 3, false);
    EXPECT_EQ("Height 3 / " + std::to_string(h0) + "\r", out.text());
  }
  EXPECT_EQ(t0, r.m_blockchain_height_update_time_ns);

  // The node's answers are cached by the wallet for a while, so what shows a
  // fetch is the fetch time it leaves behind.
  struct case_t
  {
    uint64_t at;
    uint64_t height;
    uint64_t fetched_at;
    uint64_t shown_total;
  };
  const case_t cases[] = {
      {t0 + 1 * second, 2, t0, h0},                           // fetched recently, below the total
      {t0 + 30 * second, 2, t0, h0},                          // exactly 30 s is not more than 30 s
      {t0 + 30 * second + 1, 2, t0 + 30 * second + 1, h0},    // now it asks again
      {t0 + 31 * second, h0, t0 + 31 * second, h0},           // reaching the total asks at once
      {t0 + 32 * second, h0 + 50, t0 + 32 * second, h0 + 50}, // ahead of the daemon: shown as h
  };
  for (const case_t &c : cases)
  {
    captured_stdout out;
    r.update_at(c.at, c.height, true);
    EXPECT_EQ("Height " + std::to_string(c.height) + " / " + std::to_string(c.shown_total) + "\r", out.text());
    EXPECT_EQ(c.fetched_at, r.m_blockchain_height_update_time_ns) << c.at - t0;
  }

  // The reporter times itself on the steady clock, which setting the system
  // time never moves: both of its stamps come from it.
  const auto steady_ns = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  const uint64_t before = steady_ns();
  {
    // Reaching the known total fetches it again whenever the last fetch was.
    captured_stdout out;
    r.update(r.m_blockchain_height, true);
  }
  const uint64_t after = steady_ns();
  for (uint64_t stamp : {r.m_print_time_ns, r.m_blockchain_height_update_time_ns})
  {
    EXPECT_LE(before, stamp);
    EXPECT_GE(after, stamp);
  }
}

// ---- refresh_main

namespace
{
  struct refresh_fixture : ::testing::Test
  {
    refresh_fixture() : t(shell)
    {
      t.wallet() = wallet_node_test::synced_fixture_wallet(node.node, "alice");
      t.wallet()->m_is_initialized = true;
      t.wallet()->callback(&shell);
      address = t.wallet()->get_address_as_str();
    }

    std::string refresh(const std::vector<std::string> &args = {})
    {
      captured_stdout out;
      EXPECT_TRUE(shell.refresh(args));
      return out.text();
    }

    wallet_node_test::fixture_node node;
    simple_wallet shell;
    simple_wallet_tester t;
    std::string address;
  };
}

TEST_F(refresh_fixture, failures_become_one_line_with_the_reason)
{
  struct case_t
  {
    const char *kind;
    std::string reason;
    bool need_payment;
  };
  const case_t cases[] = {
      {"busy", "daemon is busy. Please try again later.", false},
      {"payment_required", "payment required.", true},
      {"no_reply", "no connection to daemon. Please make sure daemon is running.", false},
  };
  for (const case_t &c : cases)
  {
    t.set_need_payment(false);
    node.client.call("reset");
    node.client.mine(1, address);
    node.client.rule("fail", "/getblocks.bin", 0, c.kind);
    const std::string out = refresh();
    EXPECT_TRUE(contains(out, "Starting refresh...")) << c.kind << out;
    EXPECT_TRUE(contains(out, "Error: refresh failed: " + c.reason + ". Blocks received: 0")) << c.kind << "\n" << out;
    EXPECT_FALSE(contains(out, "Refresh done")) << c.kind << out;
    EXPECT_EQ(c.need_payment, t.need_payment()) << c.kind;
  }
  node.client.call("reset");
}

TEST_F(refresh_fixture, other_daemon_faults_report_their_class_and_message)
{
  struct case_t
  {
    const char *kind;
  };
  const case_t cases[] = {{"http_500"}, {"truncated"}};
  for (const case_t &c : cases)
  {
    node.client.call("reset");
    node.client.mine(1, address);
    node.client.rule("fail", "/getblocks.bin", 0, c.kind);
    const std::string out = refresh();
    const std::size_t at = out.find("Error: refresh failed: ");
    ASSERT_NE(std::string::npos, at) << c.kind << out;
    const std::string reason = out.substr(at + 23);
    const bool known_class = reason.rfind("RPC error: ", 0) == 0 || reason.rfind("refresh error: ", 0) == 0 ||
                             reason.rfind("internal error: ", 0) == 0 || reason.rfind("no connection to daemon", 0) == 0;
    EXPECT_TRUE(known_class) << c.kind << ": " << reason;
    EXPECT_TRUE(contains(reason, ". Blocks received: ")) << reason;
  }
  node.client.call("reset");
}

TEST_F(refresh_fixture, success_erases_the_progress_line_and_prints_balance_only)
{
  node.client.mine(3, address);
  t.set_last_activity_time(1);
  const std::string out = refresh();
  const std::string erase = "\r" + std::string(64, ' ') + "\r";
  const std::size_t erased = out.find(erase + "Refresh done, blocks received: 3");
  ASSERT_NE(std::string::npos, erased) << out;
  // The new coinbase outputs printed their lines and a progress line each.
  EXPECT_LE(3u, count_of(out, "\rHeight ")) << out;
  EXPECT_TRUE(contains(out.substr(0, erased), " / ")) << out;
  EXPECT_TRUE(contains(out.substr(erased), "Balance: ")) << out;
  // Only the first refresh of `run` shows the accounts table.
  EXPECT_FALSE(contains(out.substr(erased), "Account")) << out;
  EXPECT_GT(t.last_activity_time(), 1);
  EXPECT_FALSE(t.in_manual_refresh());
}

TEST_F(refresh_fixture, initial_refresh_shows_the_accounts_before_the_balance)
{
  captured_stdout out;
  EXPECT_TRUE(shell.refresh_main(0, simple_wallet::ResetNone, true));
  const std::string text = out.text();
  const std::size_t done = text.find("Refresh done, blocks received: 0");
  ASSERT_NE(std::string::npos, done) << text;
  const std::size_t accounts = text.find("Account", done);
  const std::size_t balance = text.find("Balance: ", done);
  ASSERT_NE(std::string::npos, accounts) << text;
  ASSERT_NE(std::string::npos, balance) << text;
  EXPECT_LT(accounts, balance) << text;
}

TEST_F(refresh_fixture, refresh_from_height_above_the_daemon_warns_after_success)
{
  t.wallet()->set_refresh_from_block_height(node.client.height() + 100);
  const std::string out = refresh();
  EXPECT_TRUE(contains(out, "The wallet's refresh-from-block-height setting is higher than the daemon's height: this "
                            "may mean your wallet will skip over transactions"))
      << out;
}

TEST_F(refresh_fixture, start_height_word_is_read_as_a_signed_decimal)
{
  // A wallet that has only the genesis block takes the blocks below the
  // start height as hashes and receives the rest: the node's height less
  // the start, or all but the genesis block from a start of 0 or 1.
  const uint64_t h = node.client.height();
  ASSERT_LT(5u, h);
  ASSERT_GT(12345u, h);
  struct case_t
  {
    std::vector<std::string> args;
    uint64_t start;
  };
  const case_t cases[] = {
      {{"x"}, 0},
      {{"5"}, 5},
      {{"+5"}, 5},
      {{"12345"}, 12345},
      // '-' negates modulo 2^64.
      {{"-1"}, std::numeric_limits<uint64_t>::max()},
      {{"-18446744073709551611"}, 5},
      // Past 64 bits the word is no number.
      {{"99999999999999999999999"}, 0},
      {{"5", "extra"}, 5},
  };
  for (const case_t &c : cases)
  {
    std::unique_ptr<tools::wallet2> w = wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("alice"));
    w->m_allow_mismatched_daemon_version = true;
    ASSERT_TRUE(w->set_daemon("127.0.0.1:" + node.node.port_text(), boost::none, true,
                              larch::net_utils::ssl_support_t::disabled));
    w->m_is_initialized = true;
    w->callback(&shell);
    t.wallet() = std::move(w);
    const uint64_t received = c.start >= h ? 0 : h - std::max<uint64_t>(c.start, 1);
    const std::string out = refresh(c.args);
    EXPECT_TRUE(contains(out, "Refresh done, blocks received: " + std::to_string(received) + "\n"))
        << c.args[0] << out;
  }
}

TEST_F(refresh_fixture, no_daemon_returns_quietly_when_initial)
{
  t.wallet()->set_daemon("127.0.0.1:1", boost::none, true, larch::net_utils::ssl_support_t::disabled);
  captured_stdout out;
  EXPECT_TRUE(shell.refresh_main(0, simple_wallet::ResetNone, true));
  EXPECT_FALSE(contains(out.text(), "Starting refresh...")) << out.text();
}

// ---- the program

namespace
{
  // alice's wallet file, restored from the fixture node, and how to open it.
  struct restored_alice
  {
    restored_alice() : options(cli_test::node_options(node.node)), file(dir / "alice")
    {
      cli_test::restore_fixture_wallet(options, "alice", file);
    }

    std::vector<std::string> open_args() const
    {
      return cli_test::joined(options, {"--wallet-file=" + file, "--password=pw"});
    }

    wallet_node_test::fixture_node node;
    cli_test::scratch dir;
    std::vector<std::string> options;
    std::string file;
  };
}

TEST(refresh_cli, busy_node_fails_the_refresh_command_with_its_reason)
{
  restored_alice a;
  a.node.client.rule("fail", "/getblocks.bin", 0, "busy");
  const cli_test::outcome o = cli_test::run_cli(a.open_args(), "n\nrefresh\nexit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "Error: refresh failed: daemon is busy. Please try again later.. Blocks received: 0"))
      << o.out;
}

namespace
{
  // The amount of the first "Balance: " line that `command` prints.
  std::string balance_after(cli_test::tmux_session &s, const std::string &command)
  {
    const std::size_t from = s.capture().size();
    s.send_line(command);
    if (!s.wait_for("unlocked balance: ", std::chrono::milliseconds(20000), from))
      return "no balance after " + command + ":\n" + s.capture().substr(from);
    const std::string shown = s.capture().substr(from);
    std::smatch m;
    if (!std::regex_search(shown, m, std::regex("Balance: ([0-9.]+), unlocked balance: ")))
      return "no balance after " + command + ":\n" + shown;
    return m[1].str();
  }
}

// One session of alice's, as a user keeps it open: her transfer and the
// fixture's pool spend of hers (scanned in the pool by her first refresh)
// are mined; the node pops their block, so both are back in its pool, and
// later mines a block without them. While her wallet holds the popped block
// it counts the transfer's change once; the refresh that detaches the block
// shows what a wallet restored on the final chain shows.
TEST(refresh_tmux, transfers_back_in_the_pool_count_as_on_a_fresh_restore)
{
  restored_alice a;
  cli_test::settle_first_opening(a.file);
  const std::string bob =
      wallet_node_test::address_of(*wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("bob")));
  cryptonote::account_base stranger;
  stranger.generate();
  test_node::control_rpc::mine_params mine;
  mine.count = 1;
  mine.address = wallet_node_test::address_text(stranger.get_keys().m_account_address);

  cli_test::tmux_session s(cli_test::cli(), a.open_args());
  ASSERT_TRUE(s.wait_for("Background refresh thread started")) << s.capture();
  std::size_t from = s.capture().size();
  s.send_line("transfer " + bob + " 3");
  ASSERT_TRUE(s.wait_for("Is this okay?", std::chrono::milliseconds(20000), from)) << s.capture();
  s.send_line("y");
  ASSERT_TRUE(s.wait_for("Transaction successfully submitted", std::chrono::milliseconds(20000), from))
      << s.capture();

  mine.include_pool = true;
  a.node.client.call("mine", mine);
  const std::string before_pop = balance_after(s, "refresh");

  a.node.client.pop(1);
  from = s.capture().size();
  s.send_line("show_transfers pending");
  ASSERT_TRUE(s.wait_for("]: ", std::chrono::milliseconds(20000), from)) << s.capture();
  EXPECT_EQ(before_pop, balance_after(s, "balance"));

  mine.include_pool = false;
  a.node.client.call("mine", mine);
  const std::string once = balance_after(s, "refresh");
  const std::unique_ptr<tools::wallet2> restored = wallet_node_test::synced_fixture_wallet(a.node.node, "alice");
  EXPECT_EQ(cryptonote::print_money(restored->balance(0, false)), once);
  s.send_line("exit");
  EXPECT_EQ(0, s.wait_exit()) << s.capture();
}

}  // namespace simplewallet_refresh_test
