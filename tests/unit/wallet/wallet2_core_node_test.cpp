// Wallets against the node core through the real test_node process: a
// reorganisation made by popping and mining again, a node that ends and
// comes back over the same store with its chain and its pool, and a second
// spend of a key image that the core's pool refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/temp_folder.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet_node_rig.h"

namespace wallet2_core_node_test
{
namespace
{
  using wallet_node_test::control_client;
  using wallet_node_test::node_process;
  using test_node::control_rpc::pool_tx_params;

  std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  class reorg_recorder : public tools::i_wallet2_callback
  {
  public:
    void on_reorg(uint64_t height, uint64_t blocks, uint64_t txs) override { reorgs.push_back({height, blocks, txs}); }
    std::vector<std::vector<uint64_t>> reorgs;
  };

  // What a wallet shows of its funds and of the pool.
  struct wallet_view
  {
    uint64_t balance = 0;
    uint64_t unlocked = 0;
    uint64_t loose_balance = 0; // spends in the pool taken off
    size_t transfers = 0;
    std::set<crypto::hash> pool_payments;
    std::map<crypto::hash, bool> sent_failed; // pending, in the pool or not, is not failed

    bool operator==(const wallet_view &o) const
    {
      return balance == o.balance && unlocked == o.unlocked && loose_balance == o.loose_balance &&
             transfers == o.transfers && pool_payments == o.pool_payments && sent_failed == o.sent_failed;
    }
  };

  std::ostream &operator<<(std::ostream &os, const wallet_view &v)
  {
    os << "balance " << v.balance << ", unlocked " << v.unlocked << ", loose " << v.loose_balance << ", "
       << v.transfers << " transfers, pool payments";
    for (const crypto::hash &h : v.pool_payments)
      os << " " << hex(h);
    os << ", sent";
    for (const auto &s : v.sent_failed)
      os << " " << hex(s.first) << ":" << s.second;
    return os;
  }

  wallet_view view_of(tools::wallet2 &w)
  {
    wallet_view v;
    v.balance = w.balance_all(true);
    v.unlocked = w.unlocked_balance_all(true);
    v.loose_balance = w.balance_all(false);
    v.transfers = w.m_transfers.size();
    for (const auto &p : w.m_unconfirmed_payments)
      v.pool_payments.insert(p.second.m_pd.m_tx_hash);
    for (const auto &u : w.m_unconfirmed_txs)
      v.sent_failed[u.first] = u.second.m_state == tools::wallet2::unconfirmed_transfer_details::failed;
    return v;
  }

  struct fixture_wallets
  {
    explicit fixture_wallets(const node_process &node)
    {
      for (const char *name : wallet_node_test::fixture_wallet_names)
      {
        names.push_back(name);
        wallets.push_back(wallet_node_test::synced_fixture_wallet(node, name));
      }
    }

    void refresh_all()
    {
      for (auto &w : wallets)
        w->refresh(true);
    }

    std::vector<wallet_view> views()
    {
      std::vector<wallet_view> out;
      for (auto &w : wallets)
        out.push_back(view_of(*w));
      return out;
    }

    //! The fixture's pool transaction, as the wallet it pays sees it.
    crypto::hash pool_tx() const
    {
      for (const auto &w : wallets)
        if (!w->m_unconfirmed_payments.empty())
          return w->m_unconfirmed_payments.begin()->second.m_pd.m_tx_hash;
      throw std::runtime_error("the fixture's pool pays none of its wallets");
    }

    std::vector<std::string> names;
    std::vector<std::unique_ptr<tools::wallet2>> wallets;
  };

  // The heights at which `w` was paid by `txid`, from its payments.
  std::vector<uint64_t> payment_heights(const tools::wallet2 &w, const crypto::hash &txid)
  {
    std::vector<uint64_t> out;
    for (const auto &p : w.m_payments)
      if (p.second.m_tx_hash == txid)
        out.push_back(p.second.m_block_height);
    return out;
  }

  bool has_transfer_of(const tools::wallet2 &w, const crypto::hash &txid)
  {
    for (const auto &td : w.m_transfers)
      if (td.m_txid == txid)
        return true;
    return false;
  }

  std::string stranger_address()
  {
    cryptonote::account_base other;
    other.generate();
    return wallet_node_test::address_text(other.get_keys().m_account_address);
  }

  std::vector<crypto::hash> pool_hashes(control_client &c)
  {
    cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request req{};
    cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response res{};
    // The node answers this one in JSON, whatever its name says.
    if (!c.json<cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN>("/get_transaction_pool_hashes.bin", req, res))
      throw std::runtime_error("the pool's hashes do not read");
    return res.tx_hashes;
  }

  // Every "/getblocks.bin" request of the node's call log, decoded.
  std::vector<cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request> block_requests(control_client &c)
  {
    return wallet_node_test::logged_requests<cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request>(c, "/getblocks.bin");
  }
}

// The fixture's pool transaction is mined in a block paying one of the
// wallets; that block is popped, which puts the transaction back in the
// pool, and two blocks without it are mined on top. Every wallet detaches
// the block and holds what the chain gave it before the mining; once the
// transaction is mined again, it is at its new height.
TEST(wallet2_core_node, pop_and_mine_replace_the_block_at_the_split_and_the_wallets_follow)
{
  wallet_node_test::fixture_node f;
  fixture_wallets fw(f.node);
  const crypto::hash txid = fw.pool_tx();
  const std::vector<wallet_view> before = fw.views();
  std::vector<reorg_recorder> recorders(fw.wallets.size());
  for (size_t i = 0; i < fw.wallets.size(); ++i)
    fw.wallets[i]->callback(&recorders[i]);

  tools::wallet2 &alice = *fw.wallets[0];
  const uint64_t split = f.client.height();
  f.client.mine(1, wallet_node_test::address_of(alice));
  fw.refresh_all();
  const crypto::hash replaced = f.client.block_id(split);
  ASSERT_EQ(alice.m_blockchain.size(), split + 1);
  ASSERT_EQ(alice.m_blockchain[split], replaced);
  // The coinbase of the block and the pool transaction are in the chain now.
  crypto::hash coinbase{};
  for (const auto &td : alice.m_transfers)
    if (td.m_block_height == split && td.m_tx.vin.size() == 1 && td.m_tx.vin[0].type() == typeid(cryptonote::txin_gen))
      coinbase = td.m_txid;
  ASSERT_NE(coinbase, crypto::null_hash);
  bool paid_in_block = false;
  for (const auto &w : fw.wallets)
  {
    EXPECT_TRUE(w->m_unconfirmed_payments.empty());
    paid_in_block = paid_in_block || payment_heights(*w, txid) == std::vector<uint64_t>{split};
  }
  EXPECT_TRUE(paid_in_block);

  f.client.pop(1);
  EXPECT_EQ(pool_hashes(f.client), std::vector<crypto::hash>{txid});
  f.client.call("hold_tx", pool_tx_params{hex(txid)});
  f.client.mine(2, stranger_address());
  EXPECT_NE(f.client.block_id(split), replaced);
  fw.refresh_all();
  for (size_t i = 0; i < fw.wallets.size(); ++i)
  {
    SCOPED_TRACE(fw.names[i]);
    tools::wallet2 &w = *fw.wallets[i];
    ASSERT_EQ(recorders[i].reorgs.size(), 1u);
    EXPECT_EQ(recorders[i].reorgs[0][0], split);
    EXPECT_EQ(recorders[i].reorgs[0][1], 1u);
    ASSERT_EQ(w.m_blockchain.size(), split + 2);
    EXPECT_EQ(w.m_blockchain[split], f.client.block_id(split));
    EXPECT_EQ(w.m_blockchain[split + 1], f.client.block_id(split + 1));
    EXPECT_TRUE(payment_heights(w, txid).empty());
    // The chain's part; the pool's view is not compared: this refresh looked
    // at the pool before the blocks that detached the transaction, and only
    // the next one finds it there again.
    const wallet_view now = view_of(w);
    EXPECT_EQ(now.balance, before[i].balance);
    EXPECT_EQ(now.transfers, before[i].transfers);
  }
  EXPECT_FALSE(has_transfer_of(alice, coinbase));
  // The transactions detached: the coinbase for alice, and the pool
  // transaction for each wallet it pays or spends from.
  for (size_t i = 0; i < fw.wallets.size(); ++i)
  {
    const bool involved = before[i].pool_payments.count(txid) + before[i].sent_failed.count(txid) > 0;
    EXPECT_EQ(recorders[i].reorgs.at(0).at(2), (i == 0 ? 1u : 0u) + (involved ? 1u : 0u)) << fw.names[i];
  }

  // Mined again, on the new chain.
  f.client.call("release_tx", pool_tx_params{hex(txid)});
  f.client.mine(1, stranger_address());
  fw.refresh_all();
  bool paid_again = false;
  for (const auto &w : fw.wallets)
  {
    EXPECT_TRUE(w->m_unconfirmed_payments.empty());
    paid_again = paid_again || payment_heights(*w, txid) == std::vector<uint64_t>{split + 2};
  }
  EXPECT_TRUE(paid_again);
  for (auto &w : fw.wallets)
    w->callback(nullptr);
}

// The node ends and starts again over its store: the same chain and the
// same pool. The wallets, pointed at it, ask only from their own top on and
// show what they showed; the pool transaction that came back is mined.
TEST(wallet2_core_node, restart_on_the_same_store_brings_back_chain_and_pool_without_a_rescan)
{
  common_test::temp_folder dir;
  const std::string store = dir.path("node");
  std::unique_ptr<node_process> node(new node_process(wallet_node_test::with_fixture({"--data-dir", store})));
  std::unique_ptr<control_client> client(new control_client(*node));
  fixture_wallets fw(*node);
  const crypto::hash txid = fw.pool_tx();
  const uint64_t height = client->height();
  const crypto::hash top = client->block_id(height - 1);
  const std::vector<crypto::hash> pool = pool_hashes(*client);
  ASSERT_EQ(pool, std::vector<crypto::hash>{txid});
  const std::vector<wallet_view> before = fw.views();
  std::vector<crypto::hash> transfers_before;
  for (auto &w : fw.wallets)
  {
    ASSERT_EQ(w->m_blockchain.size(), height);
    crypto::hash h{};
    w->hash_m_transfers(boost::none, h);
    transfers_before.push_back(h);
  }

  client.reset();
  ASSERT_EQ(node->stop(), 0);
  node.reset(new node_process(wallet_node_test::core_node({"--data-dir", store})));
  client.reset(new control_client(*node));
  EXPECT_EQ(client->height(), height);
  EXPECT_EQ(client->block_id(height - 1), top);
  EXPECT_EQ(pool_hashes(*client), pool);

  std::vector<reorg_recorder> recorders(fw.wallets.size());
  for (size_t i = 0; i < fw.wallets.size(); ++i)
  {
    SCOPED_TRACE(fw.names[i]);
    tools::wallet2 &w = *fw.wallets[i];
    ASSERT_TRUE(w.set_daemon("127.0.0.1:" + node->port_text(), boost::none, true,
                             larch::net_utils::ssl_support_t::disabled));
    w.callback(&recorders[i]);
    client->clear_log();
    w.refresh(true);
    const auto requests = block_requests(*client);
    ASSERT_FALSE(requests.empty());
    for (const auto &req : requests)
    {
      // The short history starts at the wallet's top block: the node answers
      // from there, not from the genesis block.
      ASSERT_FALSE(req.block_ids.empty());
      EXPECT_EQ(req.block_ids.front(), top);
    }
    EXPECT_EQ(client->calls_to("/gethashes.bin"), 0u);
    EXPECT_TRUE(recorders[i].reorgs.empty());
    EXPECT_EQ(w.m_blockchain.size(), height);
    crypto::hash h{};
    w.hash_m_transfers(boost::none, h);
    EXPECT_EQ(h, transfers_before[i]);
    EXPECT_EQ(view_of(w), before[i]);
    w.callback(nullptr);
  }

  // The pool that came back is a pool the next block takes from.
  client->mine(1, stranger_address());
  fw.refresh_all();
  bool paid = false;
  for (const auto &w : fw.wallets)
  {
    EXPECT_TRUE(w->m_unconfirmed_payments.empty());
    paid = paid || payment_heights(*w, txid) == std::vector<uint64_t>{height};
  }
  EXPECT_TRUE(paid);
}

// One wallet plans two spends before it sends either, the second of a key
// image the first spends: the core pools the first and refuses the second
// as a double spend, which the wallet reports and keeps no record of.
TEST(wallet2_core_node, a_second_spend_of_a_key_image_is_refused_as_a_double_spend)
{
  constexpr size_t fake_outs = 15;
  wallet_node_test::fixture_node f;
  std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  cryptonote::tx_destination_entry d;
  d.amount = 100000000000ull;
  d.addr = alice->get_subaddress({0, 1});
  d.is_subaddress = true;
  std::vector<tools::wallet2::pending_tx> first = alice->create_transactions_2({d}, fake_outs, 0, {}, 0, {});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_FALSE(first[0].selected_transfers.empty());
  const crypto::key_image image = alice->m_transfers[first[0].selected_transfers[0]].m_key_image;
  std::vector<tools::wallet2::pending_tx> second =
      alice->create_transactions_single(image, alice->get_subaddress({0, 2}), true, 1, fake_outs, 0, {});
  ASSERT_EQ(second.size(), 1u);
  const crypto::hash second_id = cryptonote::get_transaction_hash(second[0].tx);

  alice->commit_tx(first);
  const std::vector<crypto::hash> pool = pool_hashes(f.client);
  ASSERT_EQ(std::count(pool.begin(), pool.end(), cryptonote::get_transaction_hash(first[0].tx)), 1);
  try
  {
    alice->commit_tx(second);
    ADD_FAILURE() << "the second spend was taken";
  }
  catch (const tools::error::tx_rejected &e)
  {
    EXPECT_EQ(e.status(), "Failed");
    EXPECT_EQ(e.reason(), "double spend");
  }
  EXPECT_EQ(alice->m_unconfirmed_txs.count(second_id), 0u);
  EXPECT_EQ(pool_hashes(f.client), pool);

  // The node's reply itself: the flag and the core's reason.
  cryptonote::COMMAND_RPC_SEND_RAW_TX::request req{};
  cryptonote::COMMAND_RPC_SEND_RAW_TX::response res{};
  req.tx_as_hex = larch::to_hex::string(larch::strspan<std::uint8_t>(cryptonote::tx_to_blob(second[0].tx)));
  ASSERT_TRUE(f.client.json<cryptonote::COMMAND_RPC_SEND_RAW_TX>("/sendrawtransaction", req, res));
  EXPECT_EQ(res.status, "Failed");
  EXPECT_TRUE(res.double_spend);
  EXPECT_NE(res.reason.find("double spend"), std::string::npos) << res.reason;
}

}  // namespace wallet2_core_node_test
