// Scanning named transactions against the loopback test node: the refusal
// on an untrusted node, the re-processing of a detached stretch with the
// user's callbacks only for what was named, the order within a block, the
// skip forward to transactions beyond the wallet's chain, and a node that
// fails half-way.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet_node_rig.h"

namespace wallet2_scan_tx_test
{
namespace
{
  using wallet_node_test::fixture_node;

  std::string error_text(const std::function<void()> &f)
  {
    try
    {
      f();
    }
    catch (const std::exception &e)
    {
      return e.what();
    }
    return "(no error)";
  }

  // Which transactions raised which of the user's callbacks.
  class tx_callbacks : public tools::i_wallet2_callback
  {
  public:
    std::multiset<crypto::hash> txids;

    void on_money_received(uint64_t, const crypto::hash &txid, const cryptonote::transaction &, uint64_t, uint64_t,
                           const cryptonote::subaddress_index &, bool, uint64_t) override
    {
      txids.insert(txid);
    }
    void on_unconfirmed_money_received(uint64_t, const crypto::hash &txid, const cryptonote::transaction &,
                                       uint64_t, const cryptonote::subaddress_index &) override
    {
      txids.insert(txid);
    }
    void on_money_spent(uint64_t, const crypto::hash &txid, const cryptonote::transaction &, uint64_t,
                        const cryptonote::transaction &, const cryptonote::subaddress_index &) override
    {
      txids.insert(txid);
    }
  };

  // What a scan that changes nothing must leave as it was. The balance is
  // the strict one: a re-processed output that a pool transaction spends
  // keeps its pool mark only until that pool transaction is seen again.
  struct wallet_state
  {
    size_t chain_height;
    size_t transfers;
    crypto::hash fingerprint;
    uint64_t balance;
    size_t payments;
    size_t confirmed;

    explicit wallet_state(tools::wallet2 &w)
      : chain_height(w.m_blockchain.size()), transfers(w.m_transfers.size()), fingerprint{},
        balance(w.balance_all(true)), payments(w.m_payments.size()), confirmed(w.m_confirmed_txs.size())
    {
      w.hash_m_transfers(boost::none, fingerprint);
    }

    void expect_same(tools::wallet2 &w) const
    {
      const wallet_state now(w);
      EXPECT_EQ(now.chain_height, chain_height);
      EXPECT_EQ(now.transfers, transfers);
      EXPECT_EQ(now.fingerprint, fingerprint);
      EXPECT_EQ(now.balance, balance);
      EXPECT_EQ(now.payments, payments);
      EXPECT_EQ(now.confirmed, confirmed);
    }
  };

  // The fixture wallet with the most owned outputs from different
  // transactions: the one with most history to detach.
  std::unique_ptr<tools::wallet2> busiest_fixture_wallet(const fixture_node &f)
  {
    std::unique_ptr<tools::wallet2> best;
    size_t best_txs = 0;
    for (const char *name : wallet_node_test::fixture_wallet_names)
    {
      auto w = wallet_node_test::synced_fixture_wallet(f.node, name);
      std::set<crypto::hash> txs;
      for (const auto &td : w->m_transfers)
        txs.insert(td.m_txid);
      if (txs.size() > best_txs)
      {
        best_txs = txs.size();
        best = std::move(w);
      }
    }
    return best;
  }

  // The earliest owned output's transaction, with a later owned one beside it.
  const tools::wallet2::transfer_details &earliest_transfer(const tools::wallet2 &w)
  {
    const auto &tds = w.m_transfers;
    const auto later = std::find_if(tds.begin(), tds.end(), [&](const tools::wallet2::transfer_details &td) {
      return td.m_block_height > tds.front().m_block_height && td.m_txid != tds.front().m_txid;
    });
    if (tds.empty() || later == tds.end())
      throw std::runtime_error("the fixture wallet has no owned outputs at two heights");
    return tds.front();
  }

  std::vector<cryptonote::block> blocks_at(tools::wallet2 &w, const std::vector<uint64_t> &heights)
  {
    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req;
    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res;
    req.heights = heights;
    if (!larch::net_utils::invoke_http_bin("/getblocks_by_height.bin", req, res, w.http_client(),
                                           std::chrono::seconds(30)) ||
        res.blocks.size() != heights.size())
      throw std::runtime_error("blocks by height failed");
    std::vector<cryptonote::block> out(heights.size());
    for (size_t i = 0; i < heights.size(); ++i)
      if (!cryptonote::parse_and_validate_block_from_blob(res.blocks[i].block, out[i]))
        throw std::runtime_error("a block does not parse");
    return out;
  }
}

TEST(wallet2_scan_tx, untrusted_node_refuses_to_reprocess_later_owned_transactions)
{
  fixture_node f;
  auto w = busiest_fixture_wallet(f);
  w->m_trusted_daemon = false;
  const tools::wallet2::transfer_details td = earliest_transfer(*w);
  const wallet_state before(*w);

  EXPECT_EQ(error_text([&] { w->scan_tx({td.m_txid}); }),
            "The wallet has already seen 1 or more recent transactions than the scanned tx");
  EXPECT_THROW(w->scan_tx({td.m_txid}), tools::error::wont_reprocess_recent_txs_via_untrusted_daemon);
  before.expect_same(*w);

  // Naming every transaction the wallet knows from that height on is allowed.
  std::unordered_set<crypto::hash> all;
  for (const auto &t : w->m_transfers)
    if (t.m_block_height >= td.m_block_height)
      all.insert(t.m_txid);
  for (const auto &p : w->m_payments)
    if (p.second.m_block_height >= td.m_block_height)
      all.insert(p.second.m_tx_hash);
  for (const auto &c : w->m_confirmed_txs)
    if (c.second.m_block_height >= td.m_block_height)
      all.insert(c.first);
  w->scan_tx(all);
  before.expect_same(*w);
}

TEST(wallet2_scan_tx, trusted_node_reprocesses_with_callbacks_only_for_the_named_transaction)
{
  fixture_node f;
  auto w = busiest_fixture_wallet(f);
  const tools::wallet2::transfer_details td = earliest_transfer(*w);

  // Destinations the user typed are not on the chain: one detached confirmed
  // transfer gets some, which the rebuilt record must keep.
  crypto::hash marked = crypto::null_hash;
  for (auto &c : w->m_confirmed_txs)
    if (c.second.m_block_height >= td.m_block_height && c.first != td.m_txid)
    {
      marked = c.first;
      cryptonote::tx_destination_entry dest;
      dest.amount = 12345;
      dest.addr = w->get_address();
      c.second.m_dests.assign(1, dest);
      break;
    }

  const wallet_state before(*w);
  tx_callbacks cb;
  w->m_callback = &cb;
  f.client.clear_log();

  w->scan_tx({td.m_txid});

  before.expect_same(*w);
  ASSERT_FALSE(cb.txids.empty());
  for (const crypto::hash &h : cb.txids)
    EXPECT_EQ(h, td.m_txid);
  // Once for the named transaction, once for the detached others.
  EXPECT_EQ(f.client.calls_to("/gettransactions"), 2u);
  EXPECT_EQ(f.client.calls_to("/getblocks_by_height.bin"), 1u);
  if (marked != crypto::null_hash)
  {
    ASSERT_EQ(w->m_confirmed_txs.at(marked).m_dests.size(), 1u);
    EXPECT_EQ(w->m_confirmed_txs.at(marked).m_dests[0].amount, 12345u);
  }
}

TEST(wallet2_scan_tx, background_wallet_and_empty_set_send_nothing)
{
  fixture_node f;
  auto w = wallet_node_test::synced_fixture_wallet(f.node, "bob");
  ASSERT_FALSE(w->m_transfers.empty());
  const crypto::hash txid = w->m_transfers.front().m_txid;
  f.client.clear_log();

  struct case_t
  {
    bool background_wallet;
    bool background_syncing;
  };
  for (const case_t c : {case_t{true, false}, case_t{false, true}})
  {
    w->m_is_background_wallet = c.background_wallet;
    w->m_background_syncing = c.background_syncing;
    EXPECT_EQ(error_text([&] { w->scan_tx({txid}); }), "cannot scan tx from background wallet");
  }
  w->m_is_background_wallet = false;
  w->m_background_syncing = false;

  const wallet_state before(*w);
  w->scan_tx({});
  before.expect_same(*w);
  EXPECT_EQ(f.client.calls_to("/gettransactions"), 0u);
}

TEST(wallet2_scan_tx, transactions_of_one_block_are_processed_in_the_blocks_order)
{
  fixture_node f;
  auto w = wallet_node_test::synced_fixture_wallet(f.node, "bob");
  // The first block of the fixture with two or more transactions.
  const uint64_t top = f.client.height();
  std::vector<uint64_t> heights;
  for (uint64_t h = 1; h < top; ++h)
    heights.push_back(h);
  const std::vector<cryptonote::block> blocks = blocks_at(*w, heights);
  const auto busy = std::find_if(blocks.begin(), blocks.end(),
                                 [](const cryptonote::block &b) { return b.tx_hashes.size() >= 2; });
  ASSERT_NE(busy, blocks.end()) << "the fixture has no block with two transactions";
  const cryptonote::block &b = *busy;
  const uint64_t height = heights[busy - blocks.begin()];

  std::vector<crypto::hash> expected{cryptonote::get_transaction_hash(b.miner_tx)};
  expected.insert(expected.end(), b.tx_hashes.begin(), b.tx_hashes.end());
  const std::unordered_set<crypto::hash> ids(expected.begin(), expected.end());
  tools::wallet2::tx_entry_data entries = w->get_tx_entries(ids);
  ASSERT_EQ(entries.tx_entries.size(), expected.size());
  EXPECT_EQ(entries.lowest_height, height);
  EXPECT_EQ(entries.highest_height, height);

  // Every starting order ends in the block's order, the coinbase first.
  for (int round = 0; round < 3; ++round)
  {
    if (round == 1)
      std::reverse(entries.tx_entries.begin(), entries.tx_entries.end());
    if (round == 2)
      std::rotate(entries.tx_entries.begin(), entries.tx_entries.begin() + 1, entries.tx_entries.end());
    std::vector<tools::wallet2::process_tx_entry_t> v = entries.tx_entries;
    w->sort_scan_tx_entries(v);
    std::vector<crypto::hash> got;
    for (const auto &e : v)
      got.push_back(e.tx_hash);
    EXPECT_EQ(got, expected) << "round " << round;
  }
}

TEST(wallet2_scan_tx, transactions_beyond_the_chain_skip_to_them_and_refresh)
{
  fixture_node f;
  auto synced = busiest_fixture_wallet(f);
  // The latest owned output's transaction, named to a wallet that has not
  // synced at all.
  const tools::wallet2::transfer_details td = synced->m_transfers.back();
  ASSERT_GT(td.m_block_height, 1u);

  std::unique_ptr<tools::wallet2> w(new tools::wallet2(wallet_node_test::node_nettype, 1, true));
  w->m_account.generate(synced->m_account.get_keys().m_spend_secret_key, true, false);
  w->m_account_public_address = w->m_account.get_keys().m_account_address;
  w->setup_new_blockchain();
  w->add_subaddress_account("second");
  w->expand_subaddresses({1, 3});
  w->m_allow_mismatched_daemon_version = true;
  ASSERT_TRUE(w->set_daemon("127.0.0.1:" + f.node.port_text(), boost::none, true,
                            larch::net_utils::ssl_support_t::disabled));
  ASSERT_EQ(w->m_blockchain.size(), 1u);

  w->scan_tx({td.m_txid});

  EXPECT_EQ(w->m_skip_to_height, td.m_block_height + 1);
  EXPECT_EQ(w->m_blockchain.size(), synced->m_blockchain.size());
  EXPECT_EQ(w->m_blockchain[w->m_blockchain.size() - 1], synced->m_blockchain[synced->m_blockchain.size() - 1]);
  // The named transaction and what lies above it; nothing below was scanned.
  std::set<crypto::hash> expected, got;
  for (const auto &t : synced->m_transfers)
    if (t.m_txid == td.m_txid || t.m_block_height > td.m_block_height)
      expected.insert(t.m_txid);
  for (const auto &t : w->m_transfers)
    got.insert(t.m_txid);
  EXPECT_EQ(got, expected);
}

TEST(wallet2_scan_tx, a_node_failing_after_the_detach_leaves_it_for_the_next_refresh)
{
  fixture_node f;
  auto w = busiest_fixture_wallet(f);
  const tools::wallet2::transfer_details td = earliest_transfer(*w);
  const wallet_state before(*w);

  f.client.rule("fail", "/getblocks_by_height.bin", 1, "http_500");
  EXPECT_EQ(error_text([&] { w->scan_tx({td.m_txid}); }), "Failed to get blocks by height from daemon");
  EXPECT_EQ(w->m_blockchain.size(), td.m_block_height);

  w->refresh(true);
  before.expect_same(*w);
}

}  // namespace wallet2_scan_tx_test
