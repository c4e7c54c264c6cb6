// The wallet's height questions: the genesis check, the hash chain exported
// and imported whole, the daemon's heights and clock with what an untrusted
// daemon may show of its errors, whether the wallet has caught up, the link's
// traffic and the start height of a new wallet.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/random.h"
#include "cryptonote_basic/tx_weight.h"
#include "hex.h"
#include "node_rpc_proxy_test_rig.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet2_chain_test_support.h"
#include "wallet2_daemon_test_support.h"

namespace wallet2_chain_height_test
{
namespace
{
  using proxy_test::call_t;
  using proxy_test::json_body;
  using proxy_test::rpc_result;
  using proxy_test::scripted_reply;
  using wallet_test::genesis_block_of;
  using wallet_test::genesis_of;

  // Runs a wallet against a scripted daemon client, with no node behind it. Each test writes the
  // wallet's hash chain directly through set_chain, scripts a get_info reply where one is needed,
  // then compares what the wallet answers, throws or leaves in its fields. wallet_rig joins the
  // wallet to counting_client, and a rig that gets no get_info reply stands for a daemon that does
  // not answer. The reply has to be installed before the query that reads it.
  const char genesis_mismatch[] = "Genesis block mismatch. You probably use wallet without testnet (or stagenet) flag "
                                  "with blockchain from test (or stage) network or vice versa";

  // The scripted daemon, with traffic counters the test sets.
  class counting_client : public proxy_test::scripted_http_client
  {
  public:
    // Both counters are returned unchanged by the getters below, so a test can set a value and
    // look for exactly that value on the wallet's side.
    uint64_t sent = 0;
    uint64_t received = 0;

    // Any proxy string is accepted and then ignored.
    bool set_proxy(const std::string &) override { return true; }
    std::uint64_t get_bytes_sent() const override { return sent; }
    std::uint64_t get_bytes_received() const override { return received; }
  };

  // The inherited constructor takes a flag that says whether the daemon counts as trusted, as in
  // r(c.trusted) and r(true) below.
  struct wallet_rig : wallet_test::scripted_daemon_wallet<counting_client>
  {
    using scripted_daemon_wallet::scripted_daemon_wallet;

    // Assigning to the map entry replaces an earlier reply, so the last one installed is the one
    // that counts.
    void get_info(const std::function<scripted_reply(const call_t &)> &answer) { client.handlers["get_info"] = answer; }
    // Every get_info call gets this same reply, however often the wallet asks. Tests of heights
    // alone leave adjusted_time at 0.
    void daemon_at(uint64_t height, uint64_t target_height, uint64_t adjusted_time = 0)
    {
      const std::string reply = "{\"status\":\"OK\",\"height\":" + std::to_string(height) + ",\"target_height\":" +
                                std::to_string(target_height) + ",\"adjusted_time\":" +
                                std::to_string(adjusted_time) + "}";
      // The string is captured by value because the handler outlives this function's local
      // variable.
      get_info([reply](const call_t &) { return rpc_result(reply); });
    }
  };

  crypto::hash random_hash() { return crypto::rand<crypto::hash>(); }

  // A chain as a trimmed wallet holds it: `offset`, then `hashes`.
  void set_chain(tools::hashchain &chain, uint64_t offset, const crypto::hash &genesis,
                 const std::vector<crypto::hash> &hashes)
  {
    // The fields are written after clear(), so whatever it resets cannot undo them. The genesis is
    // stored apart from the hashes and is not compared with them, which lets tests build chains
    // whose parts disagree. The size comes out as offset plus held hashes.
    chain.clear();
    chain.m_genesis = genesis;
    chain.m_offset = offset;
    chain.m_blockchain.assign(hashes.begin(), hashes.end());
  }

  std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }
}

// ---- the genesis check --------------------------------------------------------------------------

TEST(wallet2_check_genesis, the_networks_genesis_ids_are_the_known_ones)
{
  // Literal ids keep genesis_of honest: the other tests take their expected genesis from it, so a
  // change in the genesis transaction, the nonce or the hashing would otherwise move both sides
  // together.
  EXPECT_EQ(hex(genesis_of(cryptonote::TESTNET)), "48ca7cd3c8de5b6a4d53d2861fbdaedca141553559f9be9520068053cda8430b");
  EXPECT_EQ(hex(genesis_of(cryptonote::STAGENET)), "76ee3cc98646292206cd3e86f74d88b4dcc1d937088645e9b0cbca84b7ce74eb");
}

TEST(wallet2_check_genesis, a_chain_of_another_network_fails_with_the_mismatch_text)
{
  wallet_rig r;
  const crypto::hash main = genesis_of(cryptonote::MAINNET);
  const crypto::hash stage = genesis_of(cryptonote::STAGENET);
  // check_genesis measures its argument against the genesis the chain holds, so the chain has to
  // be seeded first.
  set_chain(r.w->m_blockchain, 0, main, {main});
  EXPECT_NO_THROW(r.w->check_genesis(main));
  // EXPECT_THROW would test only the type. Catching the exception here lets the whole message be
  // compared as well.
  try
  {
    r.w->check_genesis(stage);
    ADD_FAILURE() << "no throw";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()), genesis_mismatch);
  }
}

// ---- export and import of the hash chain --------------------------------------------------------

TEST(wallet2_export_blockchain, gives_offset_genesis_and_the_held_hashes_in_height_order)
{
  wallet_rig r;
  const crypto::hash g = genesis_of(cryptonote::MAINNET);
  const crypto::hash a = random_hash(), b = random_hash();

  set_chain(r.w->m_blockchain, 1000, g, {a, b});
  auto bc = r.w->export_blockchain();
  EXPECT_EQ(std::get<0>(bc), 1000u);
  EXPECT_EQ(std::get<1>(bc), g);
  EXPECT_EQ(std::get<2>(bc), (std::vector<crypto::hash>{a, b}));
  // The size counts the trimmed heights too: 1000 below the offset plus 2 held hashes. Exporting
  // leaves the chain as it was.
  EXPECT_EQ(r.w->m_blockchain.size(), 1002u);

  // A chain of size 0 has no genesis to give.
  set_chain(r.w->m_blockchain, 0, g, {});
  bc = r.w->export_blockchain();
  EXPECT_EQ(std::get<0>(bc), 0u);
  // The stored genesis is still g here, yet the export reports null_hash: the size decides, not
  // the field.
  EXPECT_EQ(std::get<1>(bc), crypto::null_hash);
  EXPECT_TRUE(std::get<2>(bc).empty());

  // An emptied chain with an offset still has a size and so a genesis.
  set_chain(r.w->m_blockchain, 1000, g, {});
  bc = r.w->export_blockchain();
  // With no hashes held, the offset alone gives a size of 1000.
  EXPECT_EQ(std::get<0>(bc), 1000u);
  EXPECT_EQ(std::get<1>(bc), g);
  EXPECT_TRUE(std::get<2>(bc).empty());
}

TEST(wallet2_import_blockchain, rebuilds_the_chain_with_the_genesis_below_the_offset)
{
  const crypto::hash g = genesis_of(cryptonote::MAINNET);
  // The reward expected after an import is the sum of the outputs of the genesis block's miner
  // transaction.
  const uint64_t reward = cryptonote::get_outs_money_amount(genesis_block_of(cryptonote::MAINNET).miner_tx);
  ASSERT_NE(reward, 0u);
  const crypto::hash a = random_hash(), b = random_hash();
  // `offset` and `hashes` go into the import. `size`, `kept_offset` and `held` describe the chain
  // that must come out, where size equals kept_offset plus the number of held hashes.
  struct case_t
  {
    uint64_t offset;
    std::vector<crypto::hash> hashes;
    uint64_t size;
    uint64_t kept_offset;
    std::vector<crypto::hash> held;
  };
  // A nonzero offset comes out one lower, because the genesis takes the slot just below the first
  // imported hash. In the first row g sits at 999 and a at 1000, so the chain holds three hashes
  // from 999 and its size is 999 + 3 = 1002.
  const case_t cases[] = {
      {1000, {a, b}, 1002, 999, {g, a, b}},
      {1, {a, b}, 3, 0, {g, a, b}},
      {1, {}, 1, 0, {g}},
      // With offset 0 the first imported hash is the genesis.
      {0, {g, a}, 2, 0, {g, a}},
      // An offset from outside costs nothing per height.
      {uint64_t(1) << 50, {a}, (uint64_t(1) << 50) + 1, (uint64_t(1) << 50) - 1, {g, a}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.offset);
    wallet_rig r;
    // The wallet starts with an unrelated chain of size 10 and a random genesis, so anything the
    // import failed to replace would show in the checks below.
    set_chain(r.w->m_blockchain, 7, random_hash(), {random_hash(), random_hash(), random_hash()});
    // A value other than the genesis reward shows that the import really wrote the field.
    r.w->m_last_block_reward = 1;
    ASSERT_NO_THROW(r.w->import_blockchain(std::make_tuple(c.offset, g, c.hashes)));
    const tools::hashchain &chain = r.w->m_blockchain;
    EXPECT_EQ(chain.size(), c.size);
    EXPECT_EQ(chain.offset(), c.kept_offset);
    EXPECT_EQ(chain.genesis(), g);
    std::vector<crypto::hash> held(chain.m_blockchain.begin(), chain.m_blockchain.end());
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(r.w->m_last_block_reward, reward);
  }
}

TEST(wallet2_import_blockchain, what_export_gave_comes_back)
{
  wallet_rig r;
  const crypto::hash g = genesis_of(cryptonote::MAINNET);
  const crypto::hash a = random_hash(), b = random_hash(), c = random_hash();
  // Offset 0 is what makes the round trip exact. With a nonzero offset the import also holds the
  // genesis, so a second export would start one lower and carry one more hash.
  set_chain(r.w->m_blockchain, 0, g, {g, a, b, c});
  const auto bc = r.w->export_blockchain();
  wallet_rig other;
  other.w->import_blockchain(bc);
  EXPECT_EQ(other.w->export_blockchain(), bc);
  EXPECT_EQ(other.w->m_blockchain.size(), 4u);
}

TEST(wallet2_import_blockchain, a_foreign_genesis_throws_after_the_chain_is_replaced)
{
  const crypto::hash g = genesis_of(cryptonote::MAINNET);
  const crypto::hash stage = genesis_of(cryptonote::STAGENET);
  const crypto::hash a = random_hash();
  {
    wallet_rig r;
    // A marker value: finding it unchanged after the throw shows that the reward is written only
    // once the genesis check has passed.
    r.w->m_last_block_reward = 1234;
    try
    {
      r.w->import_blockchain(std::make_tuple(size_t(5), stage, std::vector<crypto::hash>{a}));
      ADD_FAILURE() << "no throw";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(std::string(e.what()), genesis_mismatch);
    }
    // Offset 5 plus one hash. The foreign chain stays in the wallet after the exception, so a
    // caller that catches it must not go on as if the old chain were still there.
    EXPECT_EQ(r.w->m_blockchain.size(), 6u);
    EXPECT_EQ(r.w->m_blockchain.genesis(), stage);
    EXPECT_EQ(r.w->m_last_block_reward, 1234u);
  }
  {
    // Nothing imported: the chain keeps the genesis it had, and that is what
    // is checked.
    wallet_rig r;
    set_chain(r.w->m_blockchain, 0, stage, {stage});
    EXPECT_THROW(r.w->import_blockchain(std::make_tuple(size_t(0), g, std::vector<crypto::hash>{})),
                 tools::error::wallet_internal_error);
    // The hashes are gone although the call threw, while the genesis field outlived the emptying.
    EXPECT_EQ(r.w->m_blockchain.size(), 0u);
    EXPECT_EQ(r.w->m_blockchain.genesis(), stage);

    set_chain(r.w->m_blockchain, 0, g, {g});
    // The genesis in the tuple is the wrong one this time, but with offset 0 and no hashes it is
    // not used, so the chain's own g passes.
    EXPECT_NO_THROW(r.w->import_blockchain(std::make_tuple(size_t(0), stage, std::vector<crypto::hash>{})));
    EXPECT_EQ(r.w->m_blockchain.size(), 0u);
  }
}

// ---- the daemon's heights and clock -------------------------------------------------------------

TEST(wallet2_daemon_heights, an_untrusted_daemons_error_text_never_reaches_the_caller)
{
  struct case_t
  {
    const char *name;
    bool trusted;
    scripted_reply reply;
    std::string expected_err; // "" for success
  };
  // A reply of {false, 0, {}} means the call itself failed. For a trusted daemon the caller sees
  // the reason or the status text; for an untrusted one each failure collapses to the same "daemon
  // error".
  const case_t cases[] = {
      {"ok", false, rpc_result(R"({"status":"OK","height":1500,"target_height":1600})"), ""},
      {"no reply, trusted", true, {false, 0, {}}, "Failed to connect to daemon"},
      {"no reply, untrusted", false, {false, 0, {}}, "daemon error"},
      {"busy, trusted", true, rpc_result(R"({"status":"BUSY"})"), "BUSY"},
      {"busy, untrusted", false, rpc_result(R"({"status":"BUSY"})"), "daemon error"},
      {"own words, trusted", true, rpc_result(R"({"status":"Node is syncing"})"), "Node is syncing"},
      {"own words, untrusted", false, rpc_result(R"({"status":"Node is syncing"})"), "daemon error"},
  };
  struct query_t
  {
    const char *name;
    std::function<uint64_t(tools::wallet2 &, std::string &)> ask;
    uint64_t answer;
  };
  const query_t queries[] = {
      {"height", [](tools::wallet2 &w, std::string &err) { return w.get_daemon_blockchain_height(err); }, 1500},
      {"target height", [](tools::wallet2 &w, std::string &err) { return w.get_daemon_blockchain_target_height(err); },
       1600},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    for (const query_t &q : queries)
    {
      SCOPED_TRACE(q.name);
      // A new rig for each pair of case and query keeps an answer the wallet may have remembered
      // from reaching the next pair.
      wallet_rig r(c.trusted);
      const scripted_reply reply = c.reply;
      r.get_info([reply](const call_t &) { return reply; });
      // Starting from a nonempty string shows that success clears err and does not merely leave it
      // alone.
      std::string err = "stale";
      const uint64_t h = q.ask(*r.w, err);
      EXPECT_EQ(err, c.expected_err);
      // A failed query returns 0, which is also a possible height, so callers have to look at err
      // to tell the two apart.
      EXPECT_EQ(h, c.expected_err.empty() ? q.answer : 0u);
    }
  }
}

TEST(wallet2_daemon_heights, synced_when_the_wallet_holds_at_least_the_daemons_height)
{
  struct case_t
  {
    uint64_t wallet_size;
    bool daemon_answers;
    uint64_t daemon_height;
    bool synced;
  };
  // Equal heights count as synced, even 0 against 0. In the last row the daemon gives no answer,
  // and the result is false although 10 is more than 0.
  const case_t cases[] = {
      {10, true, 10, true},
      {11, true, 10, true},
      {9, true, 10, false},
      {0, true, 0, true},
      {10, false, 0, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.wallet_size) + " vs " + std::to_string(c.daemon_height));
    wallet_rig r;
    // An offset without hashes is enough to give the chain the wanted size, and the null genesis
    // does no harm because nothing here checks it.
    set_chain(r.w->m_blockchain, c.wallet_size, crypto::null_hash, {});
    if (c.daemon_answers)
      r.daemon_at(c.daemon_height, 0);
    EXPECT_EQ(r.w->is_synced(), c.synced);
  }
}

TEST(wallet2_daemon_heights, the_adjusted_time_comes_from_the_daemon_or_throws)
{
  {
    wallet_rig r;
    r.daemon_at(10, 0, 1700000123);
    EXPECT_EQ(r.w->get_daemon_adjusted_time(), 1700000123u);
  }
  {
    // No get_info reply is installed, so the wallet has no time to return and must throw instead
    // of handing back 0.
    wallet_rig r(true);
    try
    {
      r.w->get_daemon_adjusted_time();
      ADD_FAILURE() << "no throw";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(std::string(e.what()), "Invalid adjusted time from daemon");
    }
  }
}

TEST(wallet2_daemon_heights, traffic_counters_are_the_clients)
{
  wallet_rig r;
  r.client.sent = 123;
  r.client.received = 456789;
  EXPECT_EQ(r.w->get_bytes_sent(), 123u);
  EXPECT_EQ(r.w->get_bytes_received(), 456789u);
}

TEST(wallet2_daemon_heights, offline_queries_report_errors_and_ask_nobody)
{
  wallet_rig r(true);
  // The daemon would answer 100 to both height queries, so the zeros below come from the offline
  // switch and not from a missing reply.
  r.daemon_at(100, 100);
  r.w->set_offline(true);
  std::string err;
  EXPECT_EQ(r.w->get_daemon_blockchain_height(err), 0u);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(r.w->get_daemon_blockchain_target_height(err), 0u);
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(r.w->is_synced());
  // An empty call list shows that the wallet gave up before reaching the client.
  EXPECT_TRUE(r.client.calls.empty());
}

// ---- the start height of a new wallet -----------------------------------------------------------

TEST(wallet2_estimate_blockchain_height, the_daemons_target_caps_the_projection_and_its_height_wins_over_both)
{
  // `none` leaves get_info without a reply; `heights` installs one with the case's height and
  // target.
  enum answer
  {
    none,
    heights,
  };
  struct case_t
  {
    const char *name;
    answer daemon;
    uint64_t height;
    uint64_t target;
    // Expected result given the projection p of the fork table.
    std::function<uint64_t(uint64_t)> expected;
  };
  // With a daemon the result is max(height, min(target, p)). Height 900 and target 1000 give 1000,
  // height 5000 and target 1000 give 5000, and height 10 with target 2^40 gives p. Without a
  // daemon it is p less 21600, held at 0 so that the unsigned subtraction cannot wrap.
  const case_t cases[] = {
      {"no daemon", none, 0, 0, [](uint64_t p) { return p > 21600 ? p - 21600 : 0; }},
      {"target below the projection", heights, 900, 1000, [](uint64_t) { return uint64_t(1000); }},
      {"height above the target", heights, 5000, 1000, [](uint64_t) { return uint64_t(5000); }},
      {"target above the projection", heights, 10, uint64_t(1) << 40, [](uint64_t p) { return p; }},
      {"height above the projection", heights, uint64_t(1) << 41, uint64_t(1) << 40,
       [](uint64_t) { return uint64_t(1) << 41; }},
      // A synced daemon may report no target at all: its height still counts.
      {"target zero", heights, 5000, 0, [](uint64_t) { return uint64_t(5000); }},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    wallet_rig r;
    if (c.daemon == heights)
      r.daemon_at(c.height, c.target);
    // The projection may move on between calls, so the estimate is bracketed by one taken before
    // and one taken after. This works because no expected function falls as p grows; for those
    // that ignore p, both bounds are equal and the check is exact.
    const uint64_t before = r.w->get_approximate_blockchain_height();
    const uint64_t estimate = r.w->estimate_blockchain_height();
    const uint64_t after = r.w->get_approximate_blockchain_height();
    EXPECT_GE(estimate, c.expected(before));
    EXPECT_LE(estimate, c.expected(after));
  }
}

}  // namespace wallet2_chain_height_test
