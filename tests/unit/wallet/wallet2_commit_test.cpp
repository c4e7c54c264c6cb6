// Committing against the test node when the node's answer to
// "/sendrawtransaction" does not come back: a request that went out whole may
// have been taken, so the transaction is recorded as pending with its inputs
// spent and the pool watch settles it; one the node never got, or answered
// with an error, leaves nothing behind.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "daemon_links.h"
#include "hex.h"
#include "net/http.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet2_daemon_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_commit_test
{
namespace
{
  using namespace std::chrono_literals;
  using utd_t = tools::wallet2::unconfirmed_transfer_details;

  // The wallet waits 210 s for a send; a row waits this long instead. Only
  // the row whose answer comes late needs it short: every other answer, or
  // closed connection, comes at once, and a long wait keeps a loaded machine
  // from turning it into a time-out.
  std::chrono::milliseconds send_timeout = 500ms;

  // The program's client, with the wait of a send cut short.
  class short_send_client : public net::http::client
  {
  public:
    bool invoke(const boost::string_ref uri, const boost::string_ref method, const boost::string_ref body,
                std::chrono::milliseconds timeout, const larch::net_utils::http::http_response_info **reply = nullptr,
                const larch::net_utils::http::fields_list &fields = larch::net_utils::http::fields_list()) override
    {
      if (uri == "/sendrawtransaction")
        timeout = std::min(timeout, send_timeout);
      return net::http::client::invoke(uri, method, body, timeout, reply, fields);
    }
  };

  std::vector<crypto::hash> pool_hashes(wallet_node_test::control_client &c)
  {
    cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request req{};
    cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response res{};
    // The node answers this one in JSON, whatever its name says.
    if (!c.json<cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN>("/get_transaction_pool_hashes.bin", req, res))
      throw std::runtime_error("the pool's hashes do not read");
    return res.tx_hashes;
  }

  bool in_pool(wallet_node_test::control_client &c, const crypto::hash &txid)
  {
    const std::vector<crypto::hash> pool = pool_hashes(c);
    return std::find(pool.begin(), pool.end(), txid) != pool.end();
  }

  // A node that took the request may still be at work on it when the
  // wallet gives up waiting.
  bool reaches_pool(wallet_node_test::control_client &c, const crypto::hash &txid)
  {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!in_pool(c, txid))
    {
      if (std::chrono::steady_clock::now() > until)
        return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::vector<bool> spent_marks(const tools::wallet2 &w, const tools::wallet2::pending_tx &ptx)
  {
    std::vector<bool> marks;
    for (size_t idx : ptx.selected_transfers)
      marks.push_back(w.m_transfers[idx].m_spent);
    return marks;
  }
}

TEST(wallet2_commit, a_send_without_an_answer_stays_pending_until_the_pool_settles_it)
{
  struct case_t
  {
    const char *name;
    const char *rule;  // a "/control" rule for the one send, or "refused": no node on the port
    const char *fault; // the "fail" rule's kind
    uint64_t delay_ms; // the "delay" rule's wait
    bool taken;        // the node pools the transaction
    bool kept;         // the wallet keeps it as pending
  } cases[] = {
    {"answered after the wallet stopped waiting", "delay", "", 2000, true, true},
    {"the answer cut off", "fail", "truncated", 0, true, true},
    {"the connection closed after the request", "fail", "no_reply", 0, false, true},
    // Answers and refused connects, which say the node has not taken it.
    {"answered with HTTP 500", "fail", "http_500", 0, false, false},
    {"no node on the port", "refused", "", 0, false, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    send_timeout = c.delay_ms != 0 ? 500ms : 20s;
    wallet_node_test::fixture_node f;
    std::unique_ptr<tools::wallet2> w = wallet_node_test::synced_wallet(
        f.node, wallet_node_test::fixture_spend_key("alice"),
        std::make_unique<wallet_test::client_factory_of<short_send_client>>());
    std::vector<tools::wallet2::pending_tx> ptxs = w->create_transactions_2(
        {wallet_node_test::dest(1000000000000ull, wallet_node_test::random_address())}, 15, 0, {}, 0, {});
    ASSERT_EQ(1u, ptxs.size());
    const crypto::hash txid = cryptonote::get_transaction_hash(ptxs[0].tx);
    const std::vector<bool> unspent(ptxs[0].selected_transfers.size(), false);
    ASSERT_FALSE(unspent.empty());
    ASSERT_EQ(unspent, spent_marks(*w, ptxs[0]));
    const uint64_t balance = w->balance_all(false);

    test_node::control_rpc::rule_params rule;
    rule.path = "/sendrawtransaction";
    rule.kind = c.fault;
    rule.ms = c.delay_ms;
    if (std::string(c.rule) == "refused")
      ASSERT_TRUE(w->set_daemon("127.0.0.1:" + std::to_string(net_test::free_port()), boost::none, true,
                                larch::net_utils::ssl_support_t::disabled));
    else
      f.client.call(c.rule, rule);

    bool unknown = false, no_connection = false;
    try
    {
      w->commit_tx(ptxs);
      ADD_FAILURE() << "the send passed for accepted";
    }
    catch (const tools::error::tx_outcome_unknown &e)
    {
      unknown = true;
      EXPECT_EQ(txid, e.txid());
    }
    catch (const tools::error::no_connection_to_daemon &)
    {
      no_connection = true;
    }
    EXPECT_EQ(c.kept, unknown);
    EXPECT_EQ(!c.kept, no_connection);
    if (c.taken)
    {
      EXPECT_TRUE(reaches_pool(f.client, txid));
    }
    else
    {
      EXPECT_FALSE(in_pool(f.client, txid));
    }

    if (!c.kept)
    {
      EXPECT_EQ(0u, w->m_unconfirmed_txs.count(txid));
      EXPECT_EQ(unspent, spent_marks(*w, ptxs[0]));
      EXPECT_EQ(balance, w->balance_all(false));
      continue;
    }
    // Recorded as after an acceptance.
    if (w->m_unconfirmed_txs.count(txid) != 1)
    {
      ADD_FAILURE() << "no pending record";
      continue;
    }
    EXPECT_EQ(utd_t::pending, w->m_unconfirmed_txs.at(txid).m_state);
    EXPECT_EQ(std::vector<bool>(unspent.size(), true), spent_marks(*w, ptxs[0]));
    EXPECT_LT(w->balance_all(false), balance);

    // Then settled by the chain and the pool: mined, or failed with its
    // inputs freed.
    if (c.taken)
    {
      f.client.mine(1, wallet_node_test::address_text(wallet_node_test::random_address()));
      w->refresh(true);
      EXPECT_EQ(0u, w->m_unconfirmed_txs.count(txid));
      EXPECT_EQ(1u, w->m_confirmed_txs.count(txid));
      for (size_t idx : ptxs[0].selected_transfers)
        EXPECT_GT(w->m_transfers[idx].m_spent_height, 0u);
    }
    else
    {
      w->m_unconfirmed_txs.at(txid).m_sent_time -= 501;
      std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> scan;
      w->update_pool_state(scan, true, false);
      EXPECT_EQ(utd_t::failed, w->m_unconfirmed_txs.at(txid).m_state);
      EXPECT_EQ(unspent, spent_marks(*w, ptxs[0]));
      EXPECT_EQ(balance, w->balance_all(false));
    }
  }
}

// Whether or not it keeps destinations, payment id and key, the record of a
// sent transfer holds what went in and what went out: the listings take its
// amount and fee from those, pending and once mined.
TEST(wallet2_commit, the_record_holds_the_amounts_with_or_without_the_transfer_details)
{
  const uint64_t sent = 1000000000000ull;
  struct case_t
  {
    bool store_tx_info;
    bool store_when_mined; // the setting when the block comes
    size_t dests;          // destinations kept
    size_t keys;           // transaction keys kept
  } cases[] = {
    {true, true, 1, 1},
    {false, false, 0, 0},
    // Turned back on before the block: the mined record is the sent one.
    {false, true, 0, 0},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::string("store-tx-info ") + (c.store_tx_info ? "1" : "0") + ", then " +
                 (c.store_when_mined ? "1" : "0"));
    wallet_node_test::fixture_node f;
    std::unique_ptr<tools::wallet2> w =
        wallet_node_test::synced_wallet(f.node, wallet_node_test::fixture_spend_key("alice"));
    w->store_tx_info(c.store_tx_info);
    std::vector<tools::wallet2::pending_tx> ptxs =
        w->create_transactions_2({wallet_node_test::dest(sent, wallet_node_test::random_address())}, 15, 0, {}, 0, {});
    ASSERT_EQ(1u, ptxs.size());
    const tools::wallet2::pending_tx &ptx = ptxs[0];
    uint64_t in = 0;
    for (size_t idx : ptx.selected_transfers)
      in += w->m_transfers[idx].amount();
    const crypto::hash txid = cryptonote::get_transaction_hash(ptx.tx);
    w->commit_tx(ptxs);

    ASSERT_EQ(1u, w->m_unconfirmed_txs.count(txid));
    const utd_t &pending = w->m_unconfirmed_txs.at(txid);
    EXPECT_EQ(in, pending.m_amount_in);
    EXPECT_EQ(ptx.fee, pending.m_amount_in - pending.m_amount_out);
    EXPECT_EQ(sent, pending.m_amount_out - pending.m_change);
    EXPECT_EQ(c.dests, pending.m_dests.size());
    EXPECT_EQ(c.keys, w->m_tx_keys.count(txid));
    if (!c.store_tx_info)
    {
      EXPECT_EQ(crypto::null_hash, pending.m_payment_id);
    }

    w->store_tx_info(c.store_when_mined);
    f.client.mine(1, wallet_node_test::address_text(wallet_node_test::random_address()));
    w->refresh(true);
    ASSERT_EQ(1u, w->m_confirmed_txs.count(txid));
    const tools::wallet2::confirmed_transfer_details &mined = w->m_confirmed_txs.at(txid);
    EXPECT_EQ(in, mined.m_amount_in);
    EXPECT_EQ(ptx.fee, mined.m_amount_in - mined.m_amount_out);
    EXPECT_EQ(sent, mined.m_amount_out - mined.m_change);
    EXPECT_EQ(c.dests, mined.m_dests.size());
  }
}
}  // namespace wallet2_commit_test
