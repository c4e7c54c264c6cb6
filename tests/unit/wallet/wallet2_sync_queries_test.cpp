// Queries over what synchronisation built: totals over all accounts, the
// ten-block rule for one output, the outgoing-transfer filters, and the
// height of a date found by bisection over a test node's block timestamps.

#include <cstring>
#include <ctime>
#include <list>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "wallet/wallet2.h"
#include "wallet2_keys_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_sync_queries_test
{
namespace
{
  // Equal text gives an equal hash, so the tests can name a transaction or block by a string and
  // find it again by hashing the same string.
  crypto::hash hash_of(const std::string &text) { return crypto::cn_fast_hash(text.data(), text.size()); }

  // Makes a wallet with fresh keys, no daemon connection and exactly `accounts` subaddress
  // accounts. The light-wallet totals depend on that count: 2 accounts turn a balance of 40 into
  // 80. The small lookahead is set before the accounts are added, so that it already holds for
  // them.
  std::unique_ptr<tools::wallet2> wallet_with_accounts(size_t accounts)
  {
    auto w = wallet_test::make_wallet(cryptonote::TESTNET);
    w->m_account.generate();
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->set_subaddress_lookahead(2, 4);
    for (size_t i = 0; i < accounts; ++i)
      w->add_subaddress_account("account " + std::to_string(i));
    return w;
  }

  // Puts an output straight into the wallet's list, with no block scanned. Only the fields the
  // queries under test need are filled in, and the output counts as unspent until a test marks it
  // otherwise.
  void add_output(tools::wallet2 &w, uint32_t major, uint32_t minor, uint64_t amount, uint64_t height)
  {
    tools::wallet2::transfer_details td;
    td.m_subaddr_index = {major, minor};
    td.m_amount = amount;
    td.m_block_height = height;
    // The list's size before the push goes into the text ("out 0", "out 1"), so outputs of one
    // wallet get distinct txids.
    td.m_txid = hash_of("out " + std::to_string(w.m_transfers.size()));
    w.m_transfers.push_back(td);
  }

  // Only appends: a chain already at `height` or above stays as it is, so going back to a lower
  // height needs a clear first. The list's size is the chain height, and the top block is at
  // `height` - 1.
  void grow_chain(tools::wallet2 &w, uint64_t height)
  {
    while (w.m_blockchain.size() < height)
      w.m_blockchain.push_back(hash_of("block " + std::to_string(w.m_blockchain.size())));
  }
}

TEST(wallet2_sync_queries, totals_over_all_accounts)
{
  // At chain height 100 an output is unlocked if its block is at 90 or below. The unspent outputs
  // add up to 100 + 20 + 5 + 1000 = 1125. The one at height 95 waits until 105, which leaves 125
  // unlocked, and the spent 7000 counts in neither total.
  auto w = wallet_with_accounts(2);
  grow_chain(*w, 100);
  add_output(*w, 0, 0, 100, 10);
  add_output(*w, 0, 3, 20, 85);  // unlocked at 95
  add_output(*w, 1, 1, 5, 89);   // unlocked at 99
  add_output(*w, 1, 0, 1000, 95); // 5 more blocks
  add_output(*w, 1, 2, 7000, 20);
  w->m_transfers.back().m_spent = true;
  w->m_transfers.back().m_spent_height = 30;

  EXPECT_EQ(w->balance_all(false), 1125u);
  EXPECT_EQ(w->balance_all(true), 1125u);
  EXPECT_EQ(w->unlocked_balance_all(false), 125u);
  // 77 is a value no query here returns, so finding it afterwards shows that a result whose
  // pointer was null was left alone.
  uint64_t blocks = 77, seconds = 77;
  EXPECT_EQ(w->unlocked_balance_all(false, &blocks, nullptr), 125u);
  EXPECT_EQ(blocks, 5u);
  EXPECT_EQ(seconds, 77u);
  blocks = 77;
  EXPECT_EQ(w->unlocked_balance_all(false, nullptr, &seconds), 125u);
  EXPECT_EQ(blocks, 77u);
  // Zero although 1000 is still locked: that output waits for blocks, not for a time.
  EXPECT_EQ(seconds, 0u);
  EXPECT_EQ(w->unlocked_balance_all(false, &blocks, &seconds), 125u);
  EXPECT_EQ(blocks, 5u);

  // A light-wallet server's totals count once per account.
  w->m_light_wallet = true;
  // These totals replace the sums over the outputs above: two accounts give 2 * 40 = 80 and 2 * 30
  // = 60. The blocks to wait go from the 5 of the last call to 0, so the result is written and not
  // merely left over.
  w->m_light_wallet_balance = 40;
  w->m_light_wallet_unlocked_balance = 30;
  EXPECT_EQ(w->balance_all(false), 80u);
  EXPECT_EQ(w->unlocked_balance_all(false, &blocks, &seconds), 60u);
  EXPECT_EQ(blocks, 0u);
  EXPECT_EQ(seconds, 0u);
}

TEST(wallet2_sync_queries, an_output_unlocks_ten_blocks_after_its_block)
{
  // The output is handed to the check directly and never joins the wallet's list. Its block is 50,
  // so with no unlock time the boundary is 50 + 10 = 60: locked at chain height 59, unlocked at
  // 60.
  auto w = wallet_with_accounts(1);
  tools::wallet2::transfer_details td;
  td.m_block_height = 50;
  struct case_t
  {
    uint64_t chain_height;
    uint64_t unlock_time;
    bool unlocked;
  } cases[] = {
    {59, 0, false}, {60, 0, true}, {61, 0, true},
    // An unlock height beyond the chain keeps it locked however deep it is.
    {70, 71, false}, {71, 71, true},
  };
  for (const auto &c : cases)
  {
    // The chain can only grow through the helper, so starting from empty lets the cases stand in
    // any order of height.
    w->m_blockchain.clear();
    grow_chain(*w, c.chain_height);
    td.m_tx.unlock_time = c.unlock_time;
    EXPECT_EQ(w->is_transfer_unlocked(td), c.unlocked) << c.chain_height << " " << c.unlock_time;
  }
}

TEST(wallet2_sync_queries, outgoing_transfers_by_height_account_and_subaddress)
{
  auto w = wallet_with_accounts(2);
  // Files the same name under both the confirmed and the unconfirmed transfers, so one set of
  // names serves to check both queries.
  auto confirmed = [&](const std::string &name, uint64_t height, uint32_t account, std::set<uint32_t> minors) {
    tools::wallet2::confirmed_transfer_details ctd;
    ctd.m_block_height = height;
    ctd.m_subaddr_account = account;
    ctd.m_subaddr_indices = std::move(minors);
    w->m_confirmed_txs[hash_of(name)] = ctd;
    tools::wallet2::unconfirmed_transfer_details utd;
    utd.m_subaddr_account = account;
    // Copied from the confirmed record because `minors` has been moved from by now.
    utd.m_subaddr_indices = ctd.m_subaddr_indices;
    w->m_unconfirmed_txs[hash_of(name)] = utd;
  };
  confirmed("at 5", 5, 0, {0});
  confirmed("at 6", 6, 0, {1, 2});
  confirmed("at 10", 10, 0, {1});
  confirmed("at 11", 11, 0, {2});
  confirmed("account 1", 8, 1, {2});
  confirmed("no indices", 7, 0, {});

  struct case_t
  {
    // The lower bound is exclusive and the upper one inclusive: with 5 and 10, "at 5" is left out
    // and "at 10" is listed.
    uint64_t min_height, max_height;
    boost::optional<uint32_t> account;
    // An empty set lets any subaddress through. Otherwise one shared index is enough: {2} finds
    // "at 6", which has {1, 2}, but not "no indices". Without an account, the index matches in
    // both accounts, so {2} also finds "account 1".
    std::set<uint32_t> minors;
    std::set<std::string> listed;
    std::set<std::string> unconfirmed; // the same filter without heights
  } cases[] = {
    {5, 10, boost::none, {}, {"at 6", "at 10", "account 1", "no indices"},
     {"at 5", "at 6", "at 10", "at 11", "account 1", "no indices"}},
    {5, 10, 0u, {}, {"at 6", "at 10", "no indices"}, {"at 5", "at 6", "at 10", "at 11", "no indices"}},
    {0, (uint64_t)-1, 0u, {2}, {"at 6", "at 11"}, {"at 6", "at 11"}},
    {0, (uint64_t)-1, boost::none, {2}, {"at 6", "at 11", "account 1"}, {"at 6", "at 11", "account 1"}},
    {0, (uint64_t)-1, 1u, {1}, {}, {}},
  };
  for (const auto &c : cases)
  {
    std::list<std::pair<crypto::hash, tools::wallet2::confirmed_transfer_details>> out;
    // A marker entry that must still be in front after the query. It is removed before the
    // comparison, as it belongs to no case.
    out.emplace_back(hash_of("kept"), tools::wallet2::confirmed_transfer_details());
    w->get_payments_out(out, c.min_height, c.max_height, c.account, c.minors);
    ASSERT_EQ(out.front().first, hash_of("kept")) << "the list is appended to";
    out.pop_front();
    // Sets, because the order in which the wallet lists transfers follows from hashes and is not
    // part of what is checked.
    std::set<crypto::hash> got, want, got_u, want_u;
    for (const auto &e : out)
      got.insert(e.first);
    for (const auto &n : c.listed)
      want.insert(hash_of(n));
    EXPECT_EQ(got, want) << c.min_height << "-" << c.max_height;

    std::list<std::pair<crypto::hash, tools::wallet2::unconfirmed_transfer_details>> uout;
    w->get_unconfirmed_payments_out(uout, c.account, c.minors);
    for (const auto &e : uout)
      got_u.insert(e.first);
    for (const auto &n : c.unconfirmed)
      want_u.insert(hash_of(n));
    EXPECT_EQ(got_u, want_u) << c.min_height << "-" << c.max_height;
  }

  // Replacing the list: a txid given twice keeps its first record.
  std::list<std::pair<crypto::hash, tools::wallet2::confirmed_transfer_details>> replacement;
  tools::wallet2::confirmed_transfer_details first, second;
  first.m_block_height = 1;
  second.m_block_height = 2;
  replacement.emplace_back(hash_of("x"), first);
  replacement.emplace_back(hash_of("x"), second);
  replacement.emplace_back(hash_of("y"), second);
  w->set_payments_out(replacement);
  // Six records were there before, so a size of 2 shows that the old ones are gone. It is checked
  // before the lookup by key, which would itself insert a missing record.
  ASSERT_EQ(w->m_confirmed_txs.size(), 2u);
  EXPECT_EQ(w->m_confirmed_txs[hash_of("x")].m_block_height, 1u);
}

namespace
{
  using test_node::control_rpc::mine_params;
  using test_node::control_rpc::rule_params;
  using test_node::control_rpc::timestamps_params;
  using wallet_node_test::override_params;

  // Blocks an hour apart from 2024-01-01 00:00 UTC after the genesis block.
  constexpr uint64_t first_block_time = 1704067200;
  constexpr uint64_t spacing = 3600;
  // The last block, at height 4000, is 3999 hours after the first, on 15 June 2024 at 15:00 UTC.
  // Dates searched for successfully must lie before that.
  constexpr uint64_t blocks = 4000;

  // A node with a long chain of known timestamps and a wallet connected to it. The node is
  // declared before the client that is built on it, and the constructor's body needs both.
  struct date_rig
  {
    date_rig()
    {
      miner.generate();
      // Must come before mining, since the blocks take their timestamps as they are made.
      client.call("set_timestamps", timestamps_params{first_block_time, spacing});
      client.call("mine", mine_params{blocks, miner.get_public_address_str(wallet_node_test::node_nettype)});

      w = wallet_test::make_wallet(wallet_node_test::node_nettype);
      w->m_account.generate();
      w->allow_mismatched_daemon_version(true);
      // EXPECT and not ASSERT: a fatal assertion returns from the function with a value, which a
      // constructor does not allow.
      EXPECT_TRUE(w->init("127.0.0.1:" + node.port_text(), boost::none, "", 0, true,
                          larch::net_utils::ssl_support_t::disabled));
      cryptonote::block genesis;
      w->generate_genesis(genesis);
      genesis_timestamp = genesis.timestamp;
    }

    // Counts since the node started, so the tests compare the numbers before and after a call.
    size_t date_calls() { return client.calls_to("/getblocks_by_height.bin"); }

    // Turns the exception of a failed search into its text. A search that succeeds gives "no
    // failure", which matches none of the expected errors.
    std::string failure(uint16_t y, uint8_t m, uint8_t d)
    {
      try
      {
        w->get_blockchain_height_by_date(y, m, d);
      }
      catch (const std::runtime_error &e)
      {
        return e.what();
      }
      return "no failure";
    }

    // Height 1 has the first block time, height 2 an hour more. The genesis block is outside this
    // series and keeps its own timestamp.
    uint64_t timestamp_at(uint64_t height) const
    {
      return height == 0 ? genesis_timestamp : first_block_time + (height - 1) * spacing;
    }

    // Thousands of blocks an hour apart: the in-memory chain, which makes
    // them without proof of work.
    wallet_node_test::node_process node{wallet_node_test::memory_node()};
    wallet_node_test::control_client client{node};
    cryptonote::account_base miner;
    std::unique_ptr<tools::wallet2> w;
    uint64_t genesis_timestamp = 0;
  };

  // Midnight UTC of the date, in the same time zone as the first block time; mktime would shift it
  // by the machine's local zone. Years count from 1900 and months from 0 in std::tm.
  uint64_t day_start(int y, int m, int d)
  {
    std::tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    return static_cast<uint64_t>(timegm(&t));
  }
}

TEST(wallet2_sync_queries, height_by_date_bisects_towards_earlier_blocks)
{
  date_rig r;
  struct case_t
  {
    int y, m, d;
  } cases[] = {{2024, 2, 15}, {2024, 3, 1}, {2024, 6, 10}, {2024, 1, 10}};
  for (const auto &c : cases)
  {
    const uint64_t target = day_start(c.y, c.m, c.d);
    const uint64_t h = r.w->get_blockchain_height_by_date(c.y, c.m, c.d);
    // The first block that reaches the date.
    const uint64_t reaching = 1 + (target - first_block_time + spacing - 1) / spacing;
    // Never at or after the date, and at most the search window before the
    // first block that reaches it.
    EXPECT_LT(r.timestamp_at(h), target) << c.y << "-" << c.m << "-" << c.d;
    // Keeps the subtraction below meaningful, as a height above `reaching` would wrap. For 10 June
    // `reaching` is 3865, so heights from 2425 to 3864 are accepted.
    EXPECT_LE(h, reaching) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_LE(reaching - h, 1440u) << c.y << "-" << c.m << "-" << c.d;
  }

  // Within two days of the genesis block: one request, height 0.
  const std::time_t next_day = static_cast<std::time_t>(r.genesis_timestamp + 86400);
  std::tm day{};
  gmtime_r(&next_day, &day);
  const size_t before = r.date_calls();
  EXPECT_EQ(r.w->get_blockchain_height_by_date(static_cast<uint16_t>(day.tm_year + 1900),
                                               static_cast<uint8_t>(day.tm_mon + 1), static_cast<uint8_t>(day.tm_mday)),
            0u);
  EXPECT_EQ(r.date_calls(), before + 1);
}

TEST(wallet2_sync_queries, height_by_date_failures)
{
  date_rig r;
  struct case_t
  {
    int y, m, d;
    const char *error;
    // A day or month out of range is refused without asking for blocks. The year 2030 lies past
    // the last block, but the refusal comes only after blocks have been asked for.
    bool asks_blocks;
  } cases[] = {
    {2024, 1, 0, "month or day out of range", false},
    {2024, 13, 1, "month or day out of range", false},
    {2024, 0, 1, "month or day out of range", false},
    {2024, 1, 32, "month or day out of range", false},
    {2030, 1, 1, "specified date is in the future", true},
  };
  for (const auto &c : cases)
  {
    const size_t before = r.date_calls();
    EXPECT_EQ(r.failure(static_cast<uint16_t>(c.y), static_cast<uint8_t>(c.m), static_cast<uint8_t>(c.d)), c.error)
        << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(r.date_calls() > before, c.asks_blocks) << c.y << "-" << c.m << "-" << c.d;
  }

  // A busy daemon ends the search with its reason.
  rule_params busy{};
  busy.path = "/getblocks_by_height.bin";
  busy.kind = "busy";
  r.client.call("fail", busy);
  const std::string busy_text = r.failure(2024, 3, 1);
  // Only the start and the reason are compared: the request begins with height 0, and the other
  // heights in the text are left open.
  EXPECT_EQ(busy_text.rfind("failed to get blocks by heights: 0 ", 0), 0u) << busy_text;
  EXPECT_NE(busy_text.find("\nreason: daemon is busy"), std::string::npos) << busy_text;

  // Before 1.6 the call is refused before the date is looked at.
  r.w->set_daemon("127.0.0.1:" + r.node.port_text(), boost::none, true, larch::net_utils::ssl_support_t::disabled);
  override_params old{};
  old.path = "/json_rpc";
  old.method = "get_version";
  old.field = "version";
  // The major version is in the upper 16 bits and the minor in the lower: this is 1.5, or 65541,
  // one below the 1.6 that is required.
  old.value = (1u << 16) | 5u;
  old.count = 0;
  r.client.call("override", old);
  const size_t before = r.date_calls();
  // Month 13 gives "month or day out of range" on its own, so this text shows which of the two
  // checks comes first.
  EXPECT_EQ(r.failure(2024, 13, 1), "this function requires RPC version 1.6 or higher");
  EXPECT_EQ(r.date_calls(), before);
}

}  // namespace wallet2_sync_queries_test
