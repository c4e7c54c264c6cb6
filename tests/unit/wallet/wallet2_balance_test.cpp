// Balances, unlocked funds and payments over hand-made wallet state: the
// unlock rules at their boundaries, strict and loose spends, frozen outputs,
// money on its way back from the pool, the time left until funds unlock,
// the payment filters, and the address accessors.

#include <gtest/gtest.h>

#include <stdint.h>

#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "fake_http_client.h"
#include "scripted_http_client.h"
#include "wallet/wallet2.h"

namespace wallet2_balance_test
{
namespace
{
  // The two keys of an address, in a form that compares.
  std::pair<crypto::public_key, crypto::public_key> keys_of(const cryptonote::account_public_address &a)
  {
    return {a.m_spend_public_key, a.m_view_public_key};
  }

  using index_t = cryptonote::subaddress_index;

  // A wallet that never reaches a daemon: every exchange fails, so time
  // locks are judged by the local clock.
  std::unique_ptr<tools::wallet2> offline_wallet(cryptonote::network_type nettype = cryptonote::MAINNET)
  {
    auto made = std::make_shared<std::vector<std::shared_ptr<wallet_test::fake_http_client_state>>>();
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(
        nettype, 1, true,
        std::unique_ptr<larch::net_utils::http::http_client_factory>(new wallet_test::fake_http_client_factory(made))));
    w->m_account.generate();
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->m_subaddress_lookahead_major = 2;
    w->m_subaddress_lookahead_minor = 5;
    w->add_subaddress_account("Primary account");
    w->add_subaddress_account("second");
    return w;
  }

  // The local chain is `height` blocks long.
  void set_chain_height(tools::wallet2 &w, uint64_t height)
  {
    w.m_blockchain.clear();
    w.m_blockchain.m_offset = height - 1;
    w.m_blockchain.m_blockchain.push_back(crypto::hash{});
  }

  tools::wallet2::transfer_details output(uint64_t amount, index_t index, uint64_t block_height = 1,
                                          uint64_t unlock_time = 0)
  {
    tools::wallet2::transfer_details td;
    td.m_amount = amount;
    td.m_subaddr_index = index;
    td.m_block_height = block_height;
    td.m_tx.unlock_time = unlock_time;
    return td;
  }

  uint64_t now() { return static_cast<uint64_t>(std::time(nullptr)); }

  crypto::hash hash_of(unsigned char b)
  {
    crypto::hash h{};
    h.data[0] = b;
    return h;
  }

  common_test::log_records quiet_logs()
  {
    return common_test::log_records("*:WARNING,wallet.wallet2:FATAL,net.http:FATAL",
                                    {"wallet.wallet2", "net.http", "default"});
  }
}

TEST(unlock_rules, height_locks_and_the_spendable_age_meet_at_their_boundaries)
{
  std::unique_ptr<tools::wallet2> w = offline_wallet();
  struct case_t
  {
    uint64_t chain_height;
    uint64_t unlock_time;
    uint64_t block_height;
    bool spendtime_unlocked;
    bool transfer_unlocked;
  };
  const case_t cases[] = {
      // Unlock time 0 at block 100: spendable from chain height 110 on.
      {109, 0, 100, true, false},
      {110, 0, 100, true, true},
      // A height lock: the chain must have reached it.
      {199, 200, 100, false, false},
      {200, 200, 100, true, true},
      // 499999999 is still a height, far above this chain.
      {200, 499999999, 100, false, false},
      {499999999, 499999999, 100, true, true},
  };
  for (const case_t &c : cases)
  {
    set_chain_height(*w, c.chain_height);
    EXPECT_EQ(w->is_tx_spendtime_unlocked(c.unlock_time, c.block_height), c.spendtime_unlocked)
        << c.chain_height << " " << c.unlock_time;
    EXPECT_EQ(w->is_transfer_unlocked(c.unlock_time, c.block_height), c.transfer_unlocked)
        << c.chain_height << " " << c.unlock_time;
  }
}

TEST(unlock_rules, a_light_wallet_server_height_replaces_the_local_one_unless_zero)
{
  std::unique_ptr<tools::wallet2> w = offline_wallet();
  set_chain_height(*w, 105);
  w->m_light_wallet_blockchain_height = 0;
  EXPECT_FALSE(w->is_transfer_unlocked(0, 100));
  w->m_light_wallet_blockchain_height = 110;
  EXPECT_TRUE(w->is_transfer_unlocked(0, 100));
}

TEST(unlock_rules, time_locks_get_more_leeway_from_the_second_fork_on)
{
  common_test::log_records quiet = quiet_logs();
  struct case_t
  {
    cryptonote::network_type nettype;
    uint64_t block_height;
    uint64_t ahead; // seconds the lock lies ahead of the clock
    bool unlocked;
  };
  const case_t cases[] = {
      {cryptonote::MAINNET, 1009826, 90, false}, {cryptonote::MAINNET, 1009827, 90, true},
      {cryptonote::MAINNET, 1009826, 30, true},  {cryptonote::MAINNET, 1009827, 300, false},
      {cryptonote::TESTNET, 624633, 90, false},  {cryptonote::TESTNET, 624634, 90, true},
      {cryptonote::STAGENET, 31999, 90, false},  {cryptonote::STAGENET, 32000, 90, true},
  };
  for (const case_t &c : cases)
  {
    std::unique_ptr<tools::wallet2> w = offline_wallet(c.nettype);
    // 500000000 and later are Unix times; the lock here is far above any
    // chain height, so only the clock can open it. The check reads the clock
    // again: a run in which 30 s (the least distance of a case from its
    // leeway) or more passed between the readings tells nothing and is made
    // again.
    for (int run = 0;; ++run)
    {
      ASSERT_LT(run, 5) << "no run came within 30 s";
      const uint64_t dated_at = now();
      const bool unlocked = w->is_tx_spendtime_unlocked(dated_at + c.ahead, c.block_height);
      if (now() - dated_at >= 30)
        continue;
      EXPECT_EQ(unlocked, c.unlocked) << c.nettype << " " << c.block_height << " " << c.ahead;
      break;
    }
  }
  std::unique_ptr<tools::wallet2> w = offline_wallet();
  set_chain_height(*w, 10);
  EXPECT_TRUE(w->is_tx_spendtime_unlocked(500000000, 1));
}

TEST(unlock_rules, time_locks_follow_the_daemon_clock_when_it_answers)
{
  common_test::log_records quiet = quiet_logs();
  auto state = std::make_shared<wallet_test::scripted_http_state>();
  // The daemon's clock runs a day behind ours.
  const uint64_t daemon_time = now() - 86400;
  state->answer = [daemon_time](const wallet_test::scripted_request &r) {
    wallet_test::scripted_reply reply;
    if (r.uri != "/json_rpc" || r.body.find("get_info") == std::string::npos)
      return wallet_test::scripted_reply{false, 0, {}};
    reply.body = R"({"jsonrpc":"2.0","id":"0","result":{"status":"OK","height":1000,"target_height":1000,)"
                 R"("block_weight_limit":300000,"adjusted_time":)" +
                 std::to_string(daemon_time) + "}}";
    return reply;
  };
  std::unique_ptr<tools::wallet2> w(new tools::wallet2(
      cryptonote::MAINNET, 1, true,
      std::unique_ptr<larch::net_utils::http::http_client_factory>(new wallet_test::scripted_http_client_factory(state))));
  EXPECT_TRUE(w->is_tx_spendtime_unlocked(daemon_time + 100, 1009827));
  // By our own clock this lock is long open; the daemon's decides.
  EXPECT_FALSE(w->is_tx_spendtime_unlocked(daemon_time + 200, 1009827));
  EXPECT_FALSE(state->taken().empty());
}

TEST(balances, strict_and_loose_spends_frozen_outputs_and_accounts)
{
  std::unique_ptr<tools::wallet2> w = offline_wallet();
  set_chain_height(*w, 1000);
  w->m_transfers.push_back(output(1, {0, 0}));
  w->m_transfers.push_back(output(2, {0, 1}));
  // Spent in the pool: gone for a loose balance, still there for a strict one.
  w->m_transfers.push_back(output(4, {0, 1}));
  w->m_transfers.back().m_spent = true;
  w->m_transfers.back().m_spent_height = 0;
  // Spent in a block: gone for both.
  w->m_transfers.push_back(output(8, {0, 2}));
  w->m_transfers.back().m_spent = true;
  w->m_transfers.back().m_spent_height = 500;
  // Frozen: in neither.
  w->m_transfers.push_back(output(16, {0, 3}));
  w->m_transfers.back().m_frozen = true;
  // Another account.
  w->m_transfers.push_back(output(32, {1, 0}));

  struct case_t
  {
    uint32_t account;
    bool strict;
    std::map<uint32_t, uint64_t> per_subaddress;
    uint64_t total;
  };
  const case_t cases[] = {
      {0, false, {{0, 1}, {1, 2}}, 3},
      {0, true, {{0, 1}, {1, 6}}, 7},
      {1, false, {{0, 32}}, 32},
      {1, true, {{0, 32}}, 32},
      {2, false, {}, 0},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(w->balance_per_subaddress(c.account, c.strict), c.per_subaddress) << c.account << " " << c.strict;
    EXPECT_EQ(w->balance(c.account, c.strict), c.total) << c.account << " " << c.strict;
    auto unlocked = w->unlocked_balance_per_subaddress(c.account, c.strict);
    std::map<uint32_t, uint64_t> unlocked_amounts;
    for (const auto &e : unlocked)
      unlocked_amounts[e.first] = e.second.first;
    // Everything is old enough to spend, so the unlocked view is the same.
    EXPECT_EQ(unlocked_amounts, c.per_subaddress) << c.account << " " << c.strict;
    EXPECT_EQ(w->unlocked_balance(c.account, c.strict), c.total) << c.account << " " << c.strict;
  }
}

TEST(balances, a_loose_balance_counts_money_on_its_way_back_from_the_pool)
{
  std::unique_ptr<tools::wallet2> w = offline_wallet();
  set_chain_height(*w, 1000);
  w->m_transfers.push_back(output(1000, {0, 3}));

  auto pending_tx = [&](uint32_t account, uint64_t change, decltype(tools::wallet2::unconfirmed_transfer_details::m_state) state) {
    tools::wallet2::unconfirmed_transfer_details utx;
    utx.m_subaddr_account = account;
    utx.m_change = change;
    utx.m_state = state;
    return utx;
  };
  using utd = tools::wallet2::unconfirmed_transfer_details;

  // Pending, account 0: change 10 to index 0 (which has no outputs), 20 to our
  // own (0, 2), 40 to someone else, 80 to our own subaddress of account 1.
  utd a = pending_tx(0, 10, utd::pending);
  cryptonote::tx_destination_entry to_self, to_other, to_other_account;
  to_self.amount = 20;
  to_self.addr = w->get_subaddress({0, 2});
  crypto::secret_key unused;
  to_other.amount = 40;
  crypto::generate_keys(to_other.addr.m_spend_public_key, unused);
  to_other_account.amount = 80;
  to_other_account.addr = w->get_subaddress({1, 1});
  a.m_dests = {to_self, to_other, to_other_account};
  w->m_unconfirmed_txs[hash_of(1)] = a;
  // Not in the pool any more but not failed: still counted.
  w->m_unconfirmed_txs[hash_of(2)] = pending_tx(0, 100, utd::pending_in_pool);
  // Failed: adds nothing.
  w->m_unconfirmed_txs[hash_of(3)] = pending_tx(0, 1000000, utd::failed);
  // Another account's change stays there.
  w->m_unconfirmed_txs[hash_of(4)] = pending_tx(1, 5000, utd::pending);

  // Incoming pool payments.
  tools::wallet2::pool_payment_details in0, in1;
  in0.m_pd.m_amount = 300;
  in0.m_pd.m_subaddr_index = {0, 4};
  in1.m_pd.m_amount = 700;
  in1.m_pd.m_subaddr_index = {1, 0};
  w->m_unconfirmed_payments.emplace(hash_of(9), in0);
  w->m_unconfirmed_payments.emplace(hash_of(9), in1);

  const std::map<uint32_t, uint64_t> loose0 = {{0, 110}, {2, 20}, {3, 1000}, {4, 300}};
  EXPECT_EQ(w->balance_per_subaddress(0, false), loose0);
  EXPECT_EQ(w->balance(0, false), 1430u);
  const std::map<uint32_t, uint64_t> strict0 = {{3, 1000}};
  EXPECT_EQ(w->balance_per_subaddress(0, true), strict0);
  const std::map<uint32_t, uint64_t> loose1 = {{0, 5700}};
  EXPECT_EQ(w->balance_per_subaddress(1, false), loose1);
  // The unlocked balance counts only outputs.
  EXPECT_EQ(w->unlocked_balance(0, false), 1000u);
  EXPECT_EQ(w->unlocked_balance(1, false), 0u);
}

TEST(balances, locked_outputs_report_the_longest_wait)
{
  // The time lock below asks the absent daemon for its clock.
  common_test::log_records quiet = quiet_logs();
  std::unique_ptr<tools::wallet2> w = offline_wallet();
  set_chain_height(*w, 105);
  w->m_transfers.push_back(output(1, {0, 0}, 100));      // 5 blocks of age to go
  w->m_transfers.push_back(output(2, {0, 0}, 100, 200)); // a height lock: 95 blocks
  w->m_transfers.push_back(output(4, {0, 1}, 100));
  w->m_transfers.push_back(output(8, {0, 1}, 50));       // unlocked
  const uint64_t lock_time = now() + 3600;
  w->m_transfers.push_back(output(16, {0, 2}, 50, lock_time));

  // The wait is the lock less the clock's reading inside the call; the
  // readings on either side bound it, however long the calls take.
  uint64_t blocks = 99, seconds = 99;
  EXPECT_EQ(w->unlocked_balance(0, false, &blocks, &seconds), 8u);
  EXPECT_EQ(blocks, 95u);
  EXPECT_GE(seconds, lock_time - now());
  EXPECT_LE(seconds, 3600u);

  const auto per = w->unlocked_balance_per_subaddress(0, false);
  const uint64_t end = now();
  ASSERT_EQ(per.size(), 3u);
  EXPECT_EQ(per.at(0).first, 0u);
  EXPECT_EQ(per.at(0).second.first, 95u);
  EXPECT_EQ(per.at(0).second.second, 0u);
  EXPECT_EQ(per.at(1).first, 8u);
  EXPECT_EQ(per.at(1).second.first, 5u);
  EXPECT_EQ(per.at(2).first, 0u);
  // A time lock waits for its time; its age has long passed.
  EXPECT_EQ(per.at(2).second.first, 0u);
  EXPECT_GE(per.at(2).second.second, lock_time - end);
  EXPECT_LE(per.at(2).second.second, 3600u);

  // Only the asked-for outputs are written, and both start from 0.
  blocks = 77;
  EXPECT_EQ(w->unlocked_balance(1, false, &blocks, nullptr), 0u);
  EXPECT_EQ(blocks, 0u);

  // One locked output alone: 5 blocks to go.
  w->m_transfers = {output(1, {0, 0}, 100)};
  EXPECT_EQ(w->unlocked_balance(0, false, &blocks, &seconds), 0u);
  EXPECT_EQ(blocks, 5u);
  EXPECT_EQ(seconds, 0u);
}

TEST(balances, light_wallet_mode_reports_the_server_balances)
{
  std::unique_ptr<tools::wallet2> w = offline_wallet();
  set_chain_height(*w, 1000);
  w->m_transfers.push_back(output(1, {0, 0}));
  w->m_light_wallet = true;
  w->m_light_wallet_balance = 500;
  w->m_light_wallet_unlocked_balance = 300;
  uint64_t blocks = 9, seconds = 9;
  EXPECT_EQ(w->balance(0, false), 500u);
  EXPECT_EQ(w->balance(1, true), 500u);
  EXPECT_EQ(w->unlocked_balance(0, false, &blocks, &seconds), 300u);
  EXPECT_EQ(blocks, 0u);
  EXPECT_EQ(seconds, 0u);
}

TEST(payments, confirmed_payments_are_filtered_by_height_account_and_index)
{
  std::unique_ptr<tools::wallet2> w = offline_wallet();
  auto payment = [](uint64_t height, index_t index, unsigned char tag) {
    tools::wallet2::payment_details pd;
    pd.m_block_height = height;
    pd.m_subaddr_index = index;
    pd.m_tx_hash = hash_of(tag);
    return pd;
  };
  w->m_payments.emplace(hash_of(100), payment(5, {0, 0}, 1));
  w->m_payments.emplace(hash_of(100), payment(10, {0, 1}, 2));
  w->m_payments.emplace(hash_of(101), payment(11, {1, 1}, 3));
  w->m_payments.emplace(hash_of(102), payment(20, {0, 2}, 4));

  struct case_t
  {
    uint64_t min_height, max_height;
    boost::optional<uint32_t> account;
    std::set<uint32_t> indices;
    std::set<unsigned char> expected;
  };
  const case_t cases[] = {
      {0, (uint64_t)-1, boost::none, {}, {1, 2, 3, 4}},
      // The lower bound is exclusive, the upper inclusive.
      {5, 10, boost::none, {}, {2}},
      {4, 5, boost::none, {}, {1}},
      {0, 20, 0u, {}, {1, 2, 4}},
      {0, 20, 1u, {}, {3}},
      {0, 20, boost::none, {1}, {2, 3}},
      {0, 20, 0u, {1, 2}, {2, 4}},
      {20, 30, boost::none, {}, {}},
  };
  for (const case_t &c : cases)
  {
    std::list<std::pair<crypto::hash, tools::wallet2::payment_details>> out;
    // The list is appended to, not replaced.
    out.emplace_back(hash_of(200), payment(0, {9, 9}, 99));
    w->get_payments(out, c.min_height, c.max_height, c.account, c.indices);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().second.m_tx_hash, hash_of(99));
    out.pop_front();
    std::set<unsigned char> got;
    for (const auto &e : out)
    {
      got.insert(e.second.m_tx_hash.data[0]);
      // Each entry keeps its payment id.
      const auto range = w->m_payments.equal_range(e.first);
      bool found = false;
      for (auto it = range.first; it != range.second; ++it)
        found = found || it->second.m_tx_hash == e.second.m_tx_hash;
      EXPECT_TRUE(found);
    }
    EXPECT_EQ(got, c.expected) << c.min_height << ".." << c.max_height;
  }
}

TEST(payments, pool_payments_are_filtered_by_account_and_index_only)
{
  std::unique_ptr<tools::wallet2> w = offline_wallet();
  auto pool_payment = [](index_t index, unsigned char tag, bool double_spend) {
    tools::wallet2::pool_payment_details p;
    p.m_pd.m_subaddr_index = index;
    p.m_pd.m_tx_hash = hash_of(tag);
    p.m_pd.m_block_height = 0;
    p.m_double_spend_seen = double_spend;
    return p;
  };
  w->m_unconfirmed_payments.emplace(hash_of(100), pool_payment({0, 0}, 1, false));
  w->m_unconfirmed_payments.emplace(hash_of(101), pool_payment({0, 3}, 2, true));
  w->m_unconfirmed_payments.emplace(hash_of(102), pool_payment({1, 3}, 3, false));

  struct case_t
  {
    boost::optional<uint32_t> account;
    std::set<uint32_t> indices;
    std::set<unsigned char> expected;
  };
  const case_t cases[] = {
      {boost::none, {}, {1, 2, 3}},
      {0u, {}, {1, 2}},
      {boost::none, {3}, {2, 3}},
      {1u, {0}, {}},
  };
  for (const case_t &c : cases)
  {
    std::list<std::pair<crypto::hash, tools::wallet2::pool_payment_details>> out;
    w->get_unconfirmed_payments(out, c.account, c.indices);
    std::set<unsigned char> got;
    for (const auto &e : out)
    {
      got.insert(e.second.m_pd.m_tx_hash.data[0]);
      EXPECT_EQ(e.second.m_double_spend_seen, e.second.m_pd.m_tx_hash == hash_of(2));
      EXPECT_EQ(e.first.data[0], 99 + e.second.m_pd.m_tx_hash.data[0]);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(address_accessors, subaddresses_and_integrated_addresses_in_text)
{
  std::unique_ptr<tools::wallet2> w = offline_wallet(cryptonote::TESTNET);
  const cryptonote::account_public_address main = w->m_account.get_keys().m_account_address;
  EXPECT_EQ(keys_of(w->get_subaddress({0, 0})), keys_of(main));
  EXPECT_EQ(keys_of(w->get_address()), keys_of(main));
  EXPECT_EQ(w->get_address_as_str(), cryptonote::get_account_address_as_str(cryptonote::TESTNET, false, main));
  EXPECT_EQ(w->get_subaddress_spend_public_key({0, 0}), main.m_spend_public_key);

  struct case_t
  {
    index_t index;
  };
  const case_t cases[] = {{{0, 1}}, {{1, 0}}, {{1, 4}}, {{7, 9}}};
  for (const case_t &c : cases)
  {
    const cryptonote::account_public_address sub = w->get_subaddress(c.index);
    EXPECT_NE(keys_of(sub), keys_of(main));
    EXPECT_EQ(sub.m_spend_public_key, w->get_subaddress_spend_public_key(c.index));
    // A subaddress text parses back as a subaddress of this network.
    cryptonote::address_parse_info info;
    ASSERT_TRUE(cryptonote::get_account_address_from_str(info, cryptonote::TESTNET, w->get_subaddress_as_str(c.index)));
    EXPECT_TRUE(info.is_subaddress);
    EXPECT_EQ(keys_of(info.address), keys_of(sub));
    // The table filled by expansion holds the same keys.
    const auto entry = w->m_subaddresses.find(sub.m_spend_public_key);
    if (entry != w->m_subaddresses.end())
    {
      EXPECT_EQ(entry->second, c.index);
    }
  }
  const std::vector<crypto::public_key> batch = w->get_subaddress_spend_public_keys(1, 2, 5);
  ASSERT_EQ(batch.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(batch[i], w->get_subaddress_spend_public_key({1, 2 + i}));

  crypto::hash8 payment_id{};
  payment_id.data[0] = 0x12;
  payment_id.data[7] = 0x34;
  cryptonote::address_parse_info info;
  ASSERT_TRUE(
      cryptonote::get_account_address_from_str(info, cryptonote::TESTNET, w->get_integrated_address_as_str(payment_id)));
  EXPECT_TRUE(info.has_payment_id);
  EXPECT_FALSE(info.is_subaddress);
  EXPECT_EQ(keys_of(info.address), keys_of(main));
  EXPECT_EQ(info.payment_id, payment_id);
}

TEST(address_accessors, software_wallet_shows_no_address_on_a_device_and_names_its_files)
{
  std::unique_ptr<tools::wallet2> w = offline_wallet();
  // Nothing to show and nothing to fail.
  w->device_show_address(0, 1, boost::none);
  w->prepare_file_names("/nowhere/w.keys");
  EXPECT_EQ(w->get_wallet_file(), "/nowhere/w");
  EXPECT_EQ(w->get_keys_file(), "/nowhere/w.keys");
}

// The proxy has its say on a failed query; the wallet adds no line of its own.
TEST(address_accessors, hard_fork_info_keeps_the_height_when_the_daemon_cannot_say)
{
  std::unique_ptr<tools::wallet2> w = offline_wallet();
  common_test::log_records logs("*:FATAL,wallet.wallet2:TRACE", {"wallet.wallet2", "net.http", "default"});
  uint64_t height = 4242;
  w->get_hard_fork_info(16, height);
  EXPECT_EQ(height, 4242u);
  EXPECT_EQ(std::vector<std::string>{}, logs.messages("wallet.wallet2"));
}

}  // namespace wallet2_balance_test
