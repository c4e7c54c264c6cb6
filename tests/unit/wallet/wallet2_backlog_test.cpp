// The pool backlog in blocks of the full reward zone, and the automatic low
// priority, against the loopback test node with its replies bent where a
// case needs a pool or a chain the node does not have.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "error_text.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "wallet/wallet2.h"
#include "wallet2_proof_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_backlog_test
{
namespace
{
  using wallet_test::error_text;
  using levels_t = std::vector<std::pair<double, double>>;
  using blocks_t = std::vector<std::pair<uint64_t, uint64_t>>;

  // Bends one numeric field in the node's replies to a JSON-RPC method. With the default count of
  // 0 the rule stays in force over several calls until "reset", which the tests rely on when they
  // estimate repeatedly; a count of 1 bends a single reply.
  void override_number(wallet_node_test::control_client &client, const std::string &method, const std::string &field,
                       uint64_t value, uint64_t count = 0)
  {
    wallet_node_test::override_with<uint64_t> o{"/json_rpc", method, count, field, value};
    client.call("override", o);
  }

  // The value may hold raw bytes: the pool tests send a backlog_blob through here.
  void override_text(wallet_node_test::control_client &client, const std::string &method, const std::string &field,
                     const std::string &value, uint64_t count = 0)
  {
    wallet_node_test::override_with<std::string> o{"/json_rpc", method, count, field, value};
    client.call("override", o);
  }

  // The rule is spent by one matching request, so later calls meet the node's own replies again.
  void fail_once(wallet_node_test::control_client &client, const std::string &method, const std::string &kind)
  {
    test_node::control_rpc::rule_params p;
    p.path = "/json_rpc";
    p.method = method;
    p.count = 1;
    p.kind = kind;
    client.call("fail", p);
  }

  // Pool records as the node sends them: weight, fee, time in the pool.
  std::string backlog_blob(const std::vector<cryptonote::tx_backlog_entry> &rows)
  {
    // The bytes are copied as they lie in memory, so the blob follows the struct's layout and the
    // host's byte order. The length is passed because zero bytes inside the numbers would end a C
    // string early.
    return std::string(reinterpret_cast<const char *>(rows.data()), rows.size() * sizeof(rows[0]));
  }

  std::vector<std::string> messages(common_test::log_records &logs)
  {
    std::vector<std::string> out;
    for (const auto &rec : logs.take())
      out.push_back(rec.message);
    return out;
  }

  // Matches a substring, so a case may give just the telling part of a log line.
  bool has(const std::vector<std::string> &lines, const std::string &text)
  {
    for (const std::string &l : lines)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }
}

// An expected pair holds the blocks to wait at the higher fee first, then at the lower one, with
// one pair per level in the order asked.
TEST(wallet2_backlog, pool_records_count_towards_each_level_they_reach)
{
  proof_test::node_rig r;
  std::unique_ptr<tools::wallet2> w = wallet_node_test::synced_fixture_wallet(r.node, "alice");
  // The fixture's pool transaction goes into a block.
  r.client.mine(1, proof_test::address_text(w->get_address()));
  w->refresh(true);
  EXPECT_EQ((blocks_t{{0, 0}, {0, 0}}), w->estimate_backlog(levels_t{{1, 1}, {2, 5}}));

  // A zone of 1000 bytes, and records the test writes.
  override_number(r.client, "get_info", "block_weight_limit", 2000);
  // The proxy may still hold the get_info reply from the refresh; without this the old limit could
  // be used instead of 2000.
  w->m_node_rpc_proxy.invalidate();
  // Level {1000, 2000} gives {2, 5}: the records paying at least 2000 weigh 1000 + 1000, and those
  // paying at least 1000 add 3000 more, 5000 in all. At {2001, 5001} nothing reaches the higher
  // fee and one record of 1000 bytes reaches the lower, so {0, 1}. The record of weight 0 has no
  // fee per byte and is left out.
  override_text(r.client, "get_txpool_backlog", "backlog",
                backlog_blob({{0, 5000, 0}, {1000, 2000000, 0}, {3000, 3000000, 0}, {1000, 5000000, 0}}));
  {
    common_test::log_records logs("*:FATAL,wallet.wallet2:DEBUG", {"wallet.wallet2"});
    // Per byte the records pay 2000, 1000 and 5000.
    EXPECT_EQ((blocks_t{{5, 5}, {2, 5}, {1, 2}, {0, 1}}),
              w->estimate_backlog(levels_t{{1000, 1000}, {1000, 2000}, {2000, 5000}, {2001, 5001}}));
    const std::vector<std::string> lines = messages(logs);
    EXPECT_TRUE(has(lines, "Got 0 weight tx from txpool, ignored"));
    EXPECT_TRUE(has(lines, "estimate_backlog: given a block weight of 1000 you will need to wait 1 when paying 5000 "
                           "picocorvan per byte and 2 when paying 2000 picocorvans per byte."));
  }

  // From whole fees and a weight range: the larger weight, the lower level.
  struct case_t
  {
    // Equal weights turn a fee into a single level, 2500000 / 2500 = 1000. A range spreads it:
    // 13312000 is about 928.6 per byte at weight 14335 and 1000 at weight 13312.
    uint64_t min_weight, max_weight;
    std::vector<uint64_t> fees;
  } cases[] = {
      {2500, 2500, {2500000, 5000000, 12500000}},
      {13312, 14335, {13312000, 20000000, 28670000}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.max_weight);
    levels_t levels;
    for (uint64_t f : c.fees)
      levels.emplace_back(double(f) / double(c.max_weight), double(f) / double(c.min_weight));
    // Both overloads must agree on the same levels. The first number of a pair cannot exceed the
    // second, since a record that reaches the higher fee reaches the lower one too.
    const blocks_t by_weight = w->estimate_backlog(c.min_weight, c.max_weight, c.fees);
    EXPECT_EQ(w->estimate_backlog(levels), by_weight);
    for (const auto &b : by_weight)
      EXPECT_LE(b.first, b.second);
  }
    // 28670000 / 14335 is 2000 exactly, which the record paying 2000 reaches.
  EXPECT_EQ((blocks_t{{1, 2}}), w->estimate_backlog(13312, 14335, {28670000}));

  // Refusals, before the daemon is asked.
  struct refusal_t
  {
    const char *name;
    std::function<void()> call;
    const char *text;
  } refusals[] = {
      {"low 0", [&] { w->estimate_backlog(levels_t{{0, 1}}); }, "Invalid 0 fee"},
      {"high 0", [&] { w->estimate_backlog(levels_t{{1, 0}}); }, "Invalid 0 fee"},
      {"low above high", [&] { w->estimate_backlog(levels_t{{2, 1}}); }, "Minimum fee cannot be less than maximum fee"},
      {"min weight 0", [&] { w->estimate_backlog(0, 1, {1}); }, "Invalid 0 fee"},
      {"max weight 0", [&] { w->estimate_backlog(1, 0, {1}); }, "Invalid 0 fee"},
      {"fee 0", [&] { w->estimate_backlog(1, 1, {1, 0}); }, "Invalid 0 fee"},
  };
  // Drops the requests made so far, so the count of 0 below speaks for the refusals alone.
  r.client.clear_log();
  for (const refusal_t &c : refusals)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, error_text(c.call));
  }
  EXPECT_EQ(0u, r.client.calls_to("/json_rpc"));

  // A limit whose half is 0.
  for (uint64_t limit : {0, 1})
  {
    SCOPED_TRACE(limit);
    r.client.call("reset", test_node::control_rpc::rule_params{});
    // A weight limit of 0 stands for "take the size limit".
    override_number(r.client, "get_info", "block_weight_limit", limit);
    // Both limits are bent, or a weight limit of 0 would bring in the node's own size limit. Half
    // of 1 is 0 in whole numbers, so a limit of 1 is refused just as 0 is.
    override_number(r.client, "get_info", "block_size_limit", limit);
    w->m_node_rpc_proxy.invalidate();
    EXPECT_EQ("Invalid block weight limit from daemon", error_text([&] { w->estimate_backlog(levels_t{{1, 1}}); }));
  }

  r.client.call("reset", test_node::control_rpc::rule_params{});
  fail_once(r.client, "get_txpool_backlog", "busy");
  // estimate_backlog lets the failure out as an exception, while adjust_priority turns the same
  // one into priority 1, as the next test shows.
  EXPECT_EQ("daemon is busy", error_text([&] { w->estimate_backlog(levels_t{{1, 1}}); }));
}

// Once the requested priority, the default and the automatic switch leave the choice open, 2 means
// a backlog or full recent blocks and 1 is the low priority, which is also the answer on failure.
TEST(wallet2_backlog, the_low_priority_is_taken_unless_the_pool_or_recent_blocks_say_otherwise)
{
  proof_test::node_rig r;
  std::unique_ptr<tools::wallet2> w = wallet_node_test::synced_fixture_wallet(r.node, "alice");
  r.client.mine(1, proof_test::address_text(w->get_address()));
  w->refresh(true);
  w->auto_low_priority(true);
  w->set_default_priority(0);

  // Asked for a priority, or with a default one: the daemon is not asked.
  r.client.clear_log();
  EXPECT_EQ(3u, w->adjust_priority(3));
  w->set_default_priority(2);
  // The 0 comes back as it is and is not replaced by the default of 2. The settings are put back
  // between checks, so a single condition at a time keeps the wallet from asking.
  EXPECT_EQ(0u, w->adjust_priority(0));
  w->set_default_priority(0);
  w->auto_low_priority(false);
  EXPECT_EQ(0u, w->adjust_priority(0));
  w->auto_low_priority(true);
  EXPECT_TRUE(r.client.paths().empty());

  // A zone of 1000 bytes; ten recent blocks of the weights below.
  struct case_t
  {
    const char *name;
    uint64_t each_weight;
    // Bytes added to one of the ten headers. 8001 bytes over ten zones of 1000 is 80.01%, cut to
    // 80 in whole numbers, which still gives priority 1; 81 gives 2.
    uint64_t first_extra;
    uint32_t want;
    const char *line;
  } cases[] = {
      {"80%", 800, 0, 1, "The last 10 blocks fill roughly 80% of the full reward zone."},
      {"80% and a byte", 800, 1, 1, "We'll use the low priority because probably it's safe to do so."},
      {"81%", 810, 0, 2, "The last 10 blocks fill roughly 81% of the full reward zone."},
      {"full", 1000, 0, 2, "We don't use the low priority because recent blocks are quite full."},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Without the reset, header rules from the case before would still be in force.
    r.client.call("reset", test_node::control_rpc::rule_params{});
    override_number(r.client, "get_info", "block_weight_limit", 2000);
    override_number(r.client, "getblockheadersrange", "headers.*.block_weight", c.each_weight);
    if (c.first_extra)
      override_number(r.client, "getblockheadersrange", "headers.0.block_weight", c.each_weight + c.first_extra);
    w->m_node_rpc_proxy.invalidate();
    common_test::log_records logs("*:FATAL,wallet.wallet2:INFO", {"wallet.wallet2"});
    EXPECT_EQ(c.want, w->adjust_priority(0));
    EXPECT_TRUE(has(messages(logs), c.line));
  }

  // A backlog at the low fee: priority 2 whatever the blocks hold.
  r.client.call("reset", test_node::control_rpc::rule_params{});
  override_number(r.client, "get_info", "block_weight_limit", 2000);
  // One record of 1000 bytes fills a whole zone, and its 1000000000 per byte lies above the low
  // fee, so the wait at that fee is 1 block and not 0.
  override_text(r.client, "get_txpool_backlog", "backlog", backlog_blob({{1000, 1000000000000ull, 0}}));
  w->m_node_rpc_proxy.invalidate();
  {
    common_test::log_records logs("*:FATAL,wallet.wallet2:INFO", {"wallet.wallet2"});
    EXPECT_EQ(2u, w->adjust_priority(0));
    EXPECT_TRUE(has(messages(logs), "We don't use the low priority because there's a backlog in the tx pool."));
  }

  // Every failure gives 1.
  r.client.call("reset", test_node::control_rpc::rule_params{});
  // The reset changes the node, not what the wallet remembers, so the limit of 2000 has to be
  // dropped here as well.
  w->m_node_rpc_proxy.invalidate();
  {
    // One header is cut from the reply, so the list is shorter than the ten asked for. The count
    // of 1 spends the rule here and leaves the next checks to fail for their own reason.
    test_node::control_rpc::rule_params trim;
    trim.path = "/json_rpc";
    trim.method = "getblockheadersrange";
    trim.count = 1;
    trim.field = "headers";
    trim.drop = 1;
    r.client.call("trim", trim);
    common_test::log_records logs("*:FATAL,wallet.wallet2:INFO", {"wallet.wallet2"});
    EXPECT_EQ(1u, w->adjust_priority(0));
    EXPECT_TRUE(has(messages(logs), "Bad blockheaders size"));
  }
  // The three calls from here on must return rather than throw: on a busy header request, on a
  // busy backlog request, and on a header reply whose status is not "OK".
  fail_once(r.client, "getblockheadersrange", "busy");
  EXPECT_EQ(1u, w->adjust_priority(0));
  fail_once(r.client, "get_txpool_backlog", "busy");
  EXPECT_EQ(1u, w->adjust_priority(0));
  override_text(r.client, "getblockheadersrange", "status", "Failed", 1);
  EXPECT_EQ(1u, w->adjust_priority(0));
}

// A status other than "OK" is logged with the condition that refused it,
// in the words that name each reply.
TEST(wallet2_backlog, a_refused_status_logs_the_condition_that_refused_it)
{
  proof_test::node_rig r;
  std::unique_ptr<tools::wallet2> w = wallet_node_test::synced_fixture_wallet(r.node, "alice");
  r.client.mine(1, proof_test::address_text(w->get_address()));
  w->refresh(true);
  w->auto_low_priority(true);
  w->set_default_priority(0);

  struct case_t
  {
    const char *method;
    // estimate_backlog throws on the refusal, so error_text takes the exception; adjust_priority
    // handles it inside and returns 1.
    std::function<void()> call;
    const char *line;
  } cases[] = {
      {"get_txpool_backlog", [&] { error_text([&] { w->estimate_backlog(levels_t{{1, 1}}); }); },
       "res.status != CORE_RPC_STATUS_OK. THROW EXCEPTION: error::get_tx_pool_error"},
      {"getblockheadersrange", [&] { EXPECT_EQ(1u, w->adjust_priority(0)); },
       "getbh_res.status != CORE_RPC_STATUS_OK. THROW EXCEPTION: error::get_blocks_error"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.method);
    r.client.call("reset", test_node::control_rpc::rule_params{});
    w->m_node_rpc_proxy.invalidate();
    override_text(r.client, c.method, "status", "Failed", 1);
    common_test::log_records logs("*:FATAL,wallet.wallet2:ERROR", {"wallet.wallet2"});
    c.call();
    const std::vector<std::string> lines = messages(logs);
    // Whole messages are compared and the count must be exactly 1, so logging the refusal twice
    // breaks this. So does renaming a reply variable in the wallet's condition, as its name is
    // part of the text.
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), std::string(c.line)));
  }
}

TEST(wallet2_backlog, before_per_byte_fees_the_level_is_scaled_and_a_short_chain_gives_1)
{
  // A chain of nine blocks of version 7.
  wallet_node_test::node_process node(wallet_node_test::core_node({"--major-version", "7"}));
  wallet_node_test::control_client client(node);
  crypto::public_key ignored;
  crypto::secret_key spend_key;
  crypto::generate_keys(ignored, spend_key);
  std::unique_ptr<tools::wallet2> w = wallet_node_test::restored_wallet(spend_key);
  // Eight blocks on top of the genesis block make nine, one short of the ten recent blocks that
  // adjust_priority looks at.
  client.mine(8, proof_test::address_text(w->get_address()));
  // Set before the wallet connects, since this chain stays at version 7.
  w->m_allow_mismatched_daemon_version = true;
  ASSERT_TRUE(w->set_daemon("127.0.0.1:" + node.port_text(), boost::none, true,
                            larch::net_utils::ssl_support_t::disabled));
  w->refresh(true);
  ASSERT_EQ(9u, w->get_blockchain_current_height());
  w->auto_low_priority(true);
  w->set_default_priority(0);

  // Here the base fee is for a kilobyte while the backlog is counted per byte; the factor below
  // brings one to the other.
  const double per_kb = static_cast<double>(w->get_base_fee(1));
  common_test::log_records logs("*:FATAL,wallet.wallet2:DEBUG", {"wallet.wallet2"});
  // Both log lines checked below come from this one call: the backlog is estimated even though the
  // chain is too short.
  EXPECT_EQ(1u, w->adjust_priority(0));
  const std::vector<std::string> lines = messages(logs);
  // A stream writes a double with six significant digits by default, as the log line does;
  // std::to_string would print six decimals and not match.
  std::ostringstream level;
  level << per_kb * 0.0009014423076923077;
  EXPECT_TRUE(has(lines, "when paying " + level.str() + " picocorvan per byte")) << level.str();
  EXPECT_TRUE(has(lines, "The blockchain is too short"));
}

}  // namespace wallet2_backlog_test
