// The pool part of a block-batch reply against the loopback test daemon: the
// delivered transactions come first, the named ones are fetched after them,
// one bad blob stops everything before any fetch, an unreachable daemon
// leaves only a warning, and the extent decides an incremental or a full
// reconciliation.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "../common/log_records.h"
#include "net/http.h"
#include "net/http_client.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet_node_rig.h"

namespace wallet2_pool_extent_test
{
namespace
{
  using pool_tx = std::tuple<cryptonote::transaction, crypto::hash, bool>;

  // The whole pool, as the daemon answers a pool-only block request.
  cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response pool_of(node_test::node_client &client)
  {
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request req;
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res;
    req.requested_info = 2;
    req.prune = true;
    if (!client.bin<cryptonote::COMMAND_RPC_GET_BLOCKS_FAST>("/getblocks.bin", req, res) ||
        res.status != cryptonote::CORE_RPC_STATUS_OK)
      throw std::runtime_error("the node gave no pool");
    return res;
  }

  std::unique_ptr<tools::wallet2> wallet_on(const std::string &port)
  {
    std::unique_ptr<tools::wallet2> w(
        new tools::wallet2(wallet_node_test::node_nettype, 1, true,
                           std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
    w->m_account.generate();
    EXPECT_TRUE(w->set_daemon("127.0.0.1:" + port, boost::none, true, larch::net_utils::ssl_support_t::disabled));
    return w;
  }

  std::vector<crypto::hash> ids_of(const std::vector<pool_tx> &txs)
  {
    std::vector<crypto::hash> ids;
    for (const pool_tx &t : txs)
      ids.push_back(std::get<1>(t));
    return ids;
  }

  // A node whose pool holds the fixture's pool transaction and those of the
  // top blocks it gave back: five in all.
  struct pool_rig
  {
    common_test::log_records logs{"*:WARNING,wallet.wallet2:INFO,net.http:ERROR",
                                  {"wallet.wallet2", "net.http", "default"}};
    wallet_node_test::node_process node{{"--fixture", wallet_node_test::fixture_dir()}};
    wallet_node_test::control_client client{node};
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response full;

    pool_rig()
    {
      client.pop(12);
      full = pool_of(client);
      client.clear_log();
    }

    // The reply with only the first `delivered` transactions sent in full,
    // the others named.
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response split(size_t delivered) const
    {
      cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res = full;
      res.added_pool_txs.resize(delivered);
      res.remaining_added_pool_txids.clear();
      for (size_t i = delivered; i < full.added_pool_txs.size(); ++i)
        res.remaining_added_pool_txids.push_back(full.added_pool_txs[i].tx_hash);
      return res;
    }

    std::vector<crypto::hash> all_ids() const
    {
      std::vector<crypto::hash> ids;
      for (const auto &t : full.added_pool_txs)
        ids.push_back(t.tx_hash);
      return ids;
    }
  };

  TEST(wallet2_pool_extent, delivered_transactions_come_first_then_the_fetched_ones)
  {
    pool_rig rig;
    ASSERT_EQ(rig.full.pool_info_extent, 2);
    ASSERT_EQ(rig.full.added_pool_txs.size(), 5u);
    auto w = wallet_on(rig.node.port_text());

    // Named ids in another order than the daemon's: the fetched ones follow
    // in the order asked for.
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res = rig.split(2);
    std::swap(res.remaining_added_pool_txids[0], res.remaining_added_pool_txids[2]);
    std::vector<crypto::hash> expected{res.added_pool_txs[0].tx_hash, res.added_pool_txs[1].tx_hash};
    expected.insert(expected.end(), res.remaining_added_pool_txids.begin(), res.remaining_added_pool_txids.end());

    std::vector<pool_tx> process_txs;
    w->process_pool_info_extent(res, process_txs, true);
    EXPECT_EQ(ids_of(process_txs), expected);
    EXPECT_EQ(rig.client.calls_to("/gettransactions"), 1u);
    for (const pool_tx &t : process_txs)
      EXPECT_FALSE(std::get<0>(t).vin.empty());
  }

  TEST(wallet2_pool_extent, one_bad_blob_fails_the_call_before_any_fetch)
  {
    pool_rig rig;
    auto w = wallet_on(rig.node.port_text());
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res = rig.split(3);
    res.added_pool_txs[1].tx_blob = "not a transaction";

    std::vector<pool_tx> process_txs(1);
    std::get<1>(process_txs[0]) = crypto::hash{{1}};
    try
    {
      w->process_pool_info_extent(res, process_txs, true);
      ADD_FAILURE() << "no exception";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_EQ(std::string(e.what()), "Failed to validate transaction base from daemon");
    }
    EXPECT_EQ(rig.client.calls_to("/gettransactions"), 0u);
    ASSERT_EQ(process_txs.size(), 1u);
    EXPECT_EQ(std::get<1>(process_txs[0]), crypto::hash{{1}});
  }

  TEST(wallet2_pool_extent, unreachable_daemon_leaves_a_warning_and_the_delivered_transactions)
  {
    pool_rig rig;
    const cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res = rig.split(2);
    const std::string port = rig.node.port_text();
    rig.node.stop();
    auto w = wallet_on(port);
    rig.logs.take();

    std::vector<pool_tx> process_txs;
    w->process_pool_info_extent(res, process_txs, true);
    EXPECT_EQ(ids_of(process_txs), (std::vector<crypto::hash>{res.added_pool_txs[0].tx_hash, res.added_pool_txs[1].tx_hash}));
    size_t warnings = 0;
    for (const common_test::record &r : rig.logs.take())
      if (r.category == "wallet.wallet2" && r.message.rfind("Error calling gettransactions daemon RPC: r ", 0) == 0)
      {
        EXPECT_EQ(r.level, el::Level::Warning);
        EXPECT_EQ(r.message, "Error calling gettransactions daemon RPC: r 0, status " + w->get_rpc_status(""));
        ++warnings;
      }
    // Three named ids: one batch, one warning.
    EXPECT_EQ(warnings, 1u);
  }

  // The extent decides whether the reply lists what left the pool (1) or is
  // the whole pool (anything else): a pool payment the reply does not list
  // is dropped only by a full reply, and one listed as removed only by an
  // incremental one.
  TEST(wallet2_pool_extent, extent_one_is_incremental_and_any_other_is_full)
  {
    struct case_t
    {
      const char *name;
      uint8_t extent;
      bool listed_as_removed;
      bool payment_kept;
    };
    const case_t cases[] = {
        {"incremental, not named", 1, false, true},
        {"incremental, named as removed", 1, true, false},
        {"full", 2, false, false},
        {"full, any other value", 7, false, false},
    };
    pool_rig rig;
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      auto w = wallet_on(rig.node.port_text());
      const crypto::hash gone{{0x5a, 0x11}};
      tools::wallet2::pool_payment_details payment;
      payment.m_pd.m_tx_hash = gone;
      payment.m_pd.m_amount = 42;
      w->m_unconfirmed_payments.emplace(crypto::null_hash, payment);

      cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res;
      res.pool_info_extent = c.extent;
      if (c.listed_as_removed)
        res.removed_pool_txids.push_back(gone);
      std::vector<pool_tx> process_txs(1);
      w->process_pool_info_extent(res, process_txs, true);
      EXPECT_TRUE(process_txs.empty());
      EXPECT_EQ(w->m_unconfirmed_payments.size(), c.payment_kept ? 1u : 0u);
    }
    EXPECT_EQ(rig.client.calls_to("/gettransactions"), 0u);
  }
}

}  // namespace wallet2_pool_extent_test
