// The daemon calls that the shell makes itself log a reply value they cannot
// convert under the shell's category, "console_handler", not the wallet's.
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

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
    bool set_proxy(const std::string &) override { return true; }
  };

  // A shell whose wallet, trusting its daemon, talks to the scripted one.
  struct shell_rig
  {
    shell_rig() : daemon(true, cryptonote::TESTNET), client(daemon.client), tester(shell)
    {
      tools::wallet2 &w = *daemon.w;
      w.set_subaddress_lookahead(1, 1);
      w.get_account().generate();
      w.allow_mismatched_daemon_version(true);
      tester.wallet_slot() = std::move(daemon.w);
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
  const std::string number_for_text = std::string("WRONG DATA CONVERSION: from type=") + typeid(uint64_t).name() +
                                      " to type " + typeid(std::string).name();
  struct case_t
  {
    const char *command;
    const char *path;
  };
  const case_t cases[] = {
      {"start_mining", "/start_mining"},
      {"stop_mining", "/stop_mining"},
      {"save_bc", "/save_bc"},
  };
  for (const case_t &c : cases)
  {
    shell_rig rig;
    rig.client.handlers[c.path] = [](const proxy_test::call_t &) { return proxy_test::json_body(R"({"status":5})"); };
    common_test::log_records logs("*:ERROR", {"default", "net.http", "serialization", "console_handler",
                                              "wallet.simplewallet", "wallet.wallet2"});
    {
      shell_test::captured_stdout out;
      EXPECT_TRUE(rig.shell.process_command({c.command}));
    }
    EXPECT_EQ(1u, rig.client.count(c.path)) << c.command;
    std::vector<std::string> categories;
    for (const common_test::record &r : logs.take())
      if (r.message == number_for_text)
        categories.push_back(r.category);
    EXPECT_EQ(categories, std::vector<std::string>{"console_handler"}) << c.command;
  }
}
}
