// A wallet made by the program today and the node's block times: a block
// mined to it after its creation shows in its balance once it refreshes,
// because the node stamps the block with its clock. A clock set far back
// makes the block older than the wallet less a day, which the wallet skips.
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "wallet_node_rig.h"

namespace simplewallet_new_wallet_sync_test
{
using namespace cli_test;

TEST(simplewallet_new_wallet_sync, a_block_mined_to_a_new_wallet_shows_in_its_balance)
{
  struct case_t
  {
    const char *name;
    std::uint64_t node_clock; // 0: the real time
    bool seen;
  };
  const case_t cases[] = {
    {"the node's clock follows the real time", 0, true},
    {"a clock set by \"/control\" to 2023", 1700000000, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    wallet_node_test::node_process node(wallet_node_test::core_node());
    wallet_node_test::control_client control(node);
    if (c.node_clock)
    {
      test_node::control_rpc::daemon_time_params t;
      t.now = c.node_clock;
      control.call("set_daemon_time", t);
    }
    scratch tmp;
    const std::string file = tmp / "w";
    const outcome made = generate_wallet(node_options(node), file);
    ASSERT_EQ(0, made.rc) << made.out << made.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(made.out, m, std::regex("Generated new wallet: ([1-9A-HJ-NP-Za-km-z]+)")))
        << made.out;
    settle_first_opening(file);

    control.mine(1, m[1]);
    cryptonote::COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request req{};
    cryptonote::COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response res{};
    req.height = control.height() - 1;
    ASSERT_TRUE(control.rpc<cryptonote::COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT>("getblockheaderbyheight", req, res));
    ASSERT_GT(res.block_header.reward, 0u);

    const outcome o =
        run_cli(joined(node_options(node), {"--wallet-file=" + file, "--password=pw"}), "refresh\nbalance\nexit\n");
    ASSERT_EQ(0, o.rc) << o.out << o.err;
    // Mined money waits 60 blocks before it is unlocked.
    const std::string balance =
        "Balance: " + cryptonote::print_money(c.seen ? res.block_header.reward : 0) + ", unlocked balance: " +
        cryptonote::print_money(0);
    EXPECT_TRUE(contains(o.out, balance)) << o.out;
  }
}

}  // namespace simplewallet_new_wallet_sync_test
