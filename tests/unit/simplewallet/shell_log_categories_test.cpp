// The daemon calls that the shell makes itself log a reply value they cannot
// convert under the shell's category, "console_handler", not the wallet's.
#include <functional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "common/log_records.h"
#include "node_rpc_proxy_test_rig.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet2_daemon_test_support.h"

namespace shell_log_categories_test
{
using cryptonote::simple_wallet;

namespace
{
  // The scripted daemon, reached without a proxy.
  struct shell_daemon_client : proxy_test::scripted_http_client
  {
    // Reports success and drops the address, so a proxy setting never gets in the way of the
    // scripted replies.
    bool set_proxy(const std::string &) override { return true; }
  };

  // A shell whose wallet, trusting its daemon, talks to the scripted one.
  struct shell_rig
  {
    // Members are built in the order they are declared: client refers into daemon, and tester
    // works on shell, so both targets must exist first.
    shell_rig() : daemon(true, cryptonote::TESTNET), client(daemon.client), tester(shell)
    {
      // The wallet is set up through this reference before ownership moves to the shell; daemon.w
      // is not to be used after that move.
      tools::wallet2 &w = *daemon.w;
      w.set_subaddress_lookahead(1, 1);
      w.get_account().generate();
      w.allow_mismatched_daemon_version(true);
      tester.wallet_slot() = std::move(daemon.w);
      // A reply whose values all convert, so that the version query adds no conversion error to
      // the ones being looked for.
      client.handlers["get_version"] = [](const proxy_test::call_t &) {
        return proxy_test::rpc_result(
            R"({"status":"OK","version":196612,"current_height":10,"target_height":0,"hard_forks":[]})");
      };
    }

    wallet_test::scripted_daemon_wallet<shell_daemon_client> daemon;
    shell_daemon_client &client;
    simple_wallet shell;
    cryptonote::simple_wallet_tester tester;
  };
}

TEST(shell_log_categories, a_refused_reply_value_of_the_shells_own_call_is_logged_under_console_handler)
{
  // The text is compared whole, and type names differ between compilers, so it is built from
  // typeid here. The number 5 is read as uint64_t where the reply's status is a string.
  const std::string number_for_text = std::string("WRONG DATA CONVERSION: from type=") + typeid(uint64_t).name() +
                                      " to type " + typeid(std::string).name();
  // Makes the action for a plain command. It must count as handled even though the daemon's reply
  // is refused, and what it prints is kept off the test's output.
  const auto command = [](const char *name) {
    return [name](shell_rig &rig) {
      shell_test::captured_stdout out;
      EXPECT_TRUE(rig.shell.process_command({name}));
    };
  };
  struct case_t
  {
    const char *caller;
    const char *path; // its first reply carries the refused value; later ones say background mining is on
    // How many requests the path must receive while the action runs.
    size_t calls;
    std::function<void(shell_rig &)> act;
  };
  const case_t cases[] = {
      {"start_mining", "/start_mining", 1, command("start_mining")},
      {"stop_mining", "/stop_mining", 1, command("stop_mining")},
      {"save_bc", "/save_bc", 1, command("save_bc")},
      // The check finds no answer and, set to yes, switches background
      // mining on, which asks again.
      {"the start-up check of background mining", "/mining_status", 2,
       [](shell_rig &rig) {
         tools::wallet2 &w = *rig.tester.wallet_slot();
         w.setup_background_mining(tools::wallet2::BackgroundMiningYes);
         shell_test::captured_stdout out;
         rig.tester.check_background_mining(larch::wipeable_string("pw"));
       }},
      {"switching background mining on", "/mining_status", 1,
       [](shell_rig &rig) {
         shell_test::captured_stdout out;
         rig.tester.start_background_mining();
       }},
      {"switching background mining off", "/mining_status", 1,
       [](shell_rig &rig) {
         shell_test::captured_stdout out;
         rig.tester.stop_background_mining();
       }},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.caller);
    // A new rig for each case, so the request count starts at zero and no mining state carries
    // over.
    shell_rig rig;
    size_t answered = 0;
    // The first request gets a number as its status, later ones a good reply. In the start-up
    // check, request one is refused and request two is told that mining is on, which gives two
    // calls but a single error.
    rig.client.handlers[c.path] = [&answered](const proxy_test::call_t &) {
      return proxy_test::json_body(answered++ == 0 ? R"({"status":5})"
                                                   : R"({"status":"OK","is_background_mining_enabled":true})");
    };
    // Collecting starts after the rig is built, which leaves out its set-up. The wallet's
    // categories are listed too, so a message logged under the wrong one is caught and fails the
    // comparison.
    common_test::log_records logs("*:ERROR", {"default", "net.http", "serialization", "console_handler",
                                              "wallet.simplewallet", "wallet.wallet2"});
    c.act(rig);
    EXPECT_EQ(c.calls, rig.client.count(c.path));
    std::vector<std::string> categories;
    for (const common_test::record &r : logs.take())
      if (r.message == number_for_text)
        categories.push_back(r.category);
    // Equality with a list of one demands exactly one such record: none, a second one or another
    // category fails.
    EXPECT_EQ(categories, std::vector<std::string>{"console_handler"});
  }
}

// The start-up asks an untrusted daemon for its information itself, to warn
// of bootstrap mode: a value of that reply the shell cannot convert is logged
// under the shell's category.
TEST(shell_log_categories, a_refused_value_of_the_start_up_daemon_information_is_logged_under_console_handler)
{
  wallet_node_test::fixture_node node;
  cli_test::scratch t;
  const std::string file = t / "w";
  {
    // The inner block ends this wallet before the program opens the same file.
    tools::wallet2 w(wallet_node_test::node_nettype, 1, true);
    w.generate(file, larch::wipeable_string("pw"));
  }
  wallet_node_test::override_with<std::uint64_t> o;
  o.path = "/get_info";
  o.count = 0;
  o.field = "bootstrap_daemon_address";
  o.value = 5;
  node.client.call("override", o);
  const std::string log = t / "wallet.log";
  // Errors pass for console_handler alone, so the same message under another category would be
  // missing from the file and leave the list below empty.
  const cli_test::outcome run =
      cli_test::run_cli(cli_test::joined(cli_test::node_options(node.node),
                                         {"--untrusted-daemon", "--wallet-file=" + file, "--password=pw",
                                          "--log-file=" + log, "--log-level=*:FATAL,console_handler:ERROR", "version"}));
  ASSERT_EQ(0, run.rc) << run.out << run.err;
  EXPECT_LE(1u, node.client.calls_to("/get_info"));
  const std::string number_for_text = std::string("WRONG DATA CONVERSION: from type=") + typeid(uint64_t).name() +
                                      " to type " + typeid(std::string).name();
  // Tab-separated: time, thread, level, category, place, message.
  std::vector<std::string> categories;
  std::istringstream lines(cli_test::read_file(log));
  for (std::string line; std::getline(lines, line);)
  {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');)
      fields.push_back(field);
    // The size check guards both indexes, as a line with fewer columns is not a full record.
    // Counted from zero, column 3 is the category and column 5 the message.
    if (fields.size() >= 6 && fields[5] == number_for_text)
      categories.push_back(fields[3]);
  }
  // The daemon may be asked more than once, yet the log must hold the message once.
  EXPECT_EQ(categories, std::vector<std::string>{"console_handler"}) << cli_test::read_file(log);
}
}
