// Synchronising through a light-wallet server: the loopback TLS server of
// light_wallet_server_rig.h answers with the project's reply structures, and
// the wallet's records, balances and callbacks are checked against what the
// replies say. A server reached without TLS never sees a
// request, since every request carries the view key.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "device/device.hpp"
#include "hex.h"
#include "larch/net/tls_fixture.h"
#include "light_wallet_server_rig.h"
#include "loopback_http_server.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_light_rpc.h"
#include "wallet2_keys_test_support.h"

namespace wallet2_light_sync_test
{
namespace
{
  using address_info = tools::COMMAND_RPC_GET_ADDRESS_INFO;
  using address_txs = tools::COMMAND_RPC_GET_ADDRESS_TXS;

  using namespace light_wallet_test;

  // Builds one spent-output entry as the server would send it, with both keys in hex. The wallet
  // decides ownership by deriving its own key image for tx_key and index and comparing it with ki,
  // so a ki made for some other key or index turns the entry into someone else's output.
  address_info::spent_output spend(uint64_t amount, const crypto::key_image &ki, const crypto::public_key &tx_key,
                                   uint64_t index)
  {
    address_info::spent_output so;
    so.amount = amount;
    so.key_image = hex_of(ki);
    so.tx_pub_key = hex_of(tx_key);
    so.out_index = index;
    return so;
  }

  // Builds one server row from a short name. The hash and payment id come from different prefixes,
  // so the two differ for the same name and a lookup under the wrong one fails. Times follow from
  // the height: at height 100 the timestamp is 1600000100 and the unlock time 110. The amounts are
  // not derived from spent, so a caller has to keep total_sent in step with the outputs it lists.
  address_txs::transaction tx_row(const std::string &name, uint64_t received, uint64_t sent, uint64_t height,
                                  bool mempool, std::vector<address_info::spent_output> spent = {})
  {
    address_txs::transaction t;
    t.hash = hex_of(hash_of("tx " + name));
    t.payment_id = hex_of(hash_of("pid " + name));
    t.total_received = received;
    t.total_sent = sent;
    t.height = height;
    t.mempool = mempool;
    t.timestamp = 1600000000 + height;
    t.unlock_time = height + 10;
    t.spent_outputs = std::move(spent);
    return t;
  }

  // These two must use the same prefixes as tx_row, or lookups would miss the records made from
  // its rows.
  crypto::hash txid_of(const std::string &name) { return hash_of("tx " + name); }
  crypto::hash pid_of(const std::string &name) { return hash_of("pid " + name); }

  // A plain HTTP server as servers are: bytes that are no HTTP request (a
  // TLS hello) get "400 Bad Request" and the connection closed. It counts
  // the HTTP requests that reach it.
  struct plain_http_server
  {
    plain_http_server()
      : server([this](net_test::script_server::ssl_stream &s, bool, int) {
          // The bytes are read from the layer beneath the TLS stream, because no handshake takes
          // place here and the raw first bytes are what tells a TLS hello from an HTTP request.
          char buffer[4096];
          boost::system::error_code error;
          // With the error_code overload a failed read does not throw. It leaves n at 0, got
          // empty, and the request counter alone.
          const size_t n = s.next_layer().read_some(boost::asio::buffer(buffer), error);
          const std::string got(buffer, n);
          // rfind with position 0 is a prefix test: it matches at the very start or not at all.
          // One read is enough, since the method name comes first in a request.
          if (got.rfind("POST ", 0) == 0 || got.rfind("GET ", 0) == 0)
            ++http_requests;
          net_test::script_server::write(s, false,
                                         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        })
    {
    }

    // Declared before server because members are built in order and destroyed in reverse: the
    // handler increments this counter, so it has to exist before the server starts and outlive it.
    std::atomic<int> http_requests{0};
    net_test::script_server server;
  };
}

TEST(wallet2_light_sync, refresh_takes_heights_from_address_info_and_records_from_the_transaction_list)
{
  light_wallet_rig rig;
  // The two heights differ on purpose, so that a mix-up between the chain height and the scanned
  // height shows in the checks below.
  rig.replies.info.blockchain_height = 120;
  rig.replies.info.scanned_block_height = 117;
  rig.replies.txs.total_received = 5000;
  rig.replies.txs.transactions = {tx_row("in", 1000, 0, 100, false)};

  rig.w->refresh(true);

  EXPECT_TRUE(rig.w->m_light_wallet_connected);
  EXPECT_EQ(rig.w->get_light_wallet_blockchain_height(), 120u);
  EXPECT_EQ(rig.w->get_light_wallet_scanned_block_height(), 117u);
  EXPECT_EQ(rig.w->get_blockchain_current_height(), 120u);
  // The height counts blocks from zero, so a chain of height 120 has block 119 on top, and that is
  // the number the callback gets.
  EXPECT_EQ(rig.cb.new_blocks, std::vector<uint64_t>{119});
  EXPECT_EQ(rig.w->m_light_wallet_balance, 5000u);
  // No unlocked total: the unlocked balance is the balance.
  EXPECT_EQ(rig.w->m_light_wallet_unlocked_balance, 5000u);
  EXPECT_EQ(rig.w->balance(0, false), 5000u);
  // A confirmed payment is filed under its transaction hash, whereas a pool payment is filed under
  // its payment id, as the next test shows.
  ASSERT_EQ(rig.w->m_payments.count(txid_of("in")), 1u);
  EXPECT_EQ(rig.cb.events, (std::vector<lw_event>{{"received", 100, txid_of("in"), 1000}}));

  const std::vector<net_test::http_request> seen = rig.server.requests();
  // One refresh makes two requests, and the order matters: the address info comes first and brings
  // the heights, then the transaction list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/get_address_info");
  EXPECT_EQ(seen[1].target, "/get_address_txs");

  // The same chain height again is no new block; a known payment no news.
  rig.cb.events.clear();
  // new_blocks is not cleared before this second refresh, so finding the same single entry
  // afterwards proves that the callback did not run again.
  rig.w->refresh(true);
  EXPECT_EQ(rig.cb.new_blocks, std::vector<uint64_t>{119});
  EXPECT_TRUE(rig.cb.events.empty());
  EXPECT_EQ(rig.w->m_payments.size(), 1u);
}

TEST(wallet2_light_sync, transaction_list_fills_payments_transfers_and_balances)
{
  light_wallet_rig rig;
  tools::wallet2 &w = *rig.w;
  const crypto::public_key r1 = random_point(), r2 = random_point(), r3 = random_point();
  // This is a well-formed key image made from the wallet's own keys, but for a random point that
  // appears in no row. Paired with r2 below it does not match what the wallet derives for r2,
  // which makes the output foreign.
  const crypto::key_image foreign_ki = own_key_image(rig.keys(), random_point(), 0);

  // Known before the reply: a sent transaction still pending, a confirmed
  // one the server counts differently, and a pool payment no longer pooled.
  tools::wallet2::unconfirmed_transfer_details pending;
  // 70 equals the amount of the "mined" row, so the pending record and the server agree about this
  // transaction.
  pending.m_amount_in = pending.m_amount_out = 70;
  w.m_unconfirmed_txs[txid_of("mined")] = pending;
  tools::wallet2::confirmed_transfer_details known;
  // 999 and a change of 5 disagree with the row's 40, which lets the test see the stored record
  // being corrected. No block height is set here.
  known.m_amount_in = known.m_amount_out = 999;
  known.m_change = 5;
  w.m_confirmed_txs[txid_of("known")] = known;
  tools::wallet2::pool_payment_details gone;
  gone.m_pd.m_tx_hash = txid_of("gone");
  // Filed under the payment id, the key the wallet itself uses for pool payments. No row of the
  // reply mentions it, so the update has to drop it.
  w.m_unconfirmed_payments.emplace(pid_of("gone"), gone);

  rig.replies.txs.total_received = 10000;
  rig.replies.txs.total_received_unlocked = 8000;
  // Eight rows, one for each path through the update. A row's direction is settled after foreign
  // outputs are taken off its total sent: "equal" received 100 and sent 150 - 50 = 100, while
  // "foreign" comes down to 200 - 200 = 0 with nothing received and is skipped.
  rig.replies.txs.transactions = {
      tx_row("in", 1000, 0, 100, false),
      tx_row("pool in", 500, 0, 0, true),
      tx_row("out", 0, 300, 101, false, {spend(300, own_key_image(rig.keys(), r1, 0), r1, 0)}),
      // Only someone else's output: nothing of the wallet's moved.
      tx_row("foreign", 0, 200, 101, false, {spend(200, foreign_ki, r2, 0)}),
      // The server also counted a foreign output: it comes off the total.
      tx_row("equal", 100, 150, 102, false,
             {spend(100, own_key_image(rig.keys(), r1, 1), r1, 1), spend(50, foreign_ki, r2, 1)}),
      tx_row("pool out", 0, 50, 0, true, {spend(50, own_key_image(rig.keys(), r3, 0), r3, 0)}),
      tx_row("mined", 0, 70, 103, false, {spend(70, own_key_image(rig.keys(), r3, 1), r3, 1)}),
      tx_row("known", 0, 40, 99, false, {spend(40, own_key_image(rig.keys(), r3, 2), r3, 2)}),
  };

  w.light_wallet_get_address_txs();

  // Sent in total 300 + 100 + 50 + 70 + 40.
  EXPECT_EQ(w.m_light_wallet_balance, 10000u - 560u);
  // The same 560 comes off both totals, giving 9440 and 7440. The 50 of "pool out" is part of it,
  // so a spend lowers the unlocked balance before it is mined.
  EXPECT_EQ(w.m_light_wallet_unlocked_balance, 8000u - 560u);

  // "equal" also received something, but its net is zero and it counts as outgoing, so "in" is the
  // single confirmed payment.
  ASSERT_EQ(w.m_payments.size(), 1u);
  const tools::wallet2::payment_details &in = w.m_payments.find(txid_of("in"))->second;
  EXPECT_EQ(in.m_tx_hash, txid_of("in"));
  EXPECT_EQ(in.m_amount, 1000u);
  EXPECT_EQ(in.m_fee, 0u);
  EXPECT_TRUE(in.m_amounts.empty());
  EXPECT_EQ(in.m_block_height, 100u);
  EXPECT_EQ(in.m_unlock_time, 110u);
  EXPECT_EQ(in.m_timestamp, 1600000100u);

  // The pool payment that left the pool is gone; the pooled one is kept
  // under its payment id.
  ASSERT_EQ(w.m_unconfirmed_payments.size(), 1u);
  const auto pooled = w.m_unconfirmed_payments.find(pid_of("pool in"));
  ASSERT_NE(pooled, w.m_unconfirmed_payments.end());
  EXPECT_EQ(pooled->second.m_pd.m_tx_hash, txid_of("pool in"));
  EXPECT_EQ(pooled->second.m_pd.m_amount, 500u);
  EXPECT_FALSE(pooled->second.m_double_spend_seen);

  struct confirmed_case
  {
    const char *name;
    uint64_t amount;
    uint64_t height;
  };
  // Amounts are net of what came back: 300 - 0 for "out" and 100 - 100 = 0 for "equal". For
  // "known" the amounts go from 999 to 40 and the change from 5 to 0, but the height stays 0
  // although the row says 99: an existing confirmed record has its amounts corrected and its
  // height left alone.
  const confirmed_case confirmed[] = {{"out", 300, 101}, {"equal", 0, 102}, {"known", 40, 0}};
  for (const confirmed_case &c : confirmed)
  {
    const auto it = w.m_confirmed_txs.find(txid_of(c.name));
    ASSERT_NE(it, w.m_confirmed_txs.end()) << c.name;
    EXPECT_EQ(it->second.m_amount_in, c.amount) << c.name;
    EXPECT_EQ(it->second.m_amount_out, c.amount) << c.name;
    EXPECT_EQ(it->second.m_change, 0u) << c.name;
    EXPECT_EQ(it->second.m_block_height, c.height) << c.name;
  }
  EXPECT_EQ(w.m_confirmed_txs.find(txid_of("out"))->second.m_payment_id, pid_of("out"));
  // The pending transfer was mined: moved over with its own amounts.
  EXPECT_EQ(w.m_unconfirmed_txs.count(txid_of("mined")), 0u);
  ASSERT_EQ(w.m_confirmed_txs.count(txid_of("mined")), 1u);
  // The height comes from the row, as the pending record had none to carry over.
  EXPECT_EQ(w.m_confirmed_txs[txid_of("mined")].m_block_height, 103u);
  EXPECT_EQ(w.m_confirmed_txs.count(txid_of("foreign")), 0u);

  // With "mined" moved out, the pool spend is what remains here.
  ASSERT_EQ(w.m_unconfirmed_txs.size(), 1u);
  const tools::wallet2::unconfirmed_transfer_details &pool_out = w.m_unconfirmed_txs.at(txid_of("pool out"));
  EXPECT_EQ(pool_out.m_amount_in, 50u);
  EXPECT_EQ(pool_out.m_amount_out, 50u);
  EXPECT_EQ(pool_out.m_change, 0u);
  // The record holds an empty version 1 transaction. Its amounts and payment id come from the row,
  // so code that reads m_tx or m_dests of such a record finds no inputs and no destinations.
  EXPECT_EQ(pool_out.m_tx.version, 1u);
  EXPECT_TRUE(pool_out.m_tx.vin.empty());
  EXPECT_TRUE(pool_out.m_dests.empty());
  EXPECT_EQ(pool_out.m_payment_id, pid_of("pool out"));
  EXPECT_EQ(pool_out.m_state, tools::wallet2::unconfirmed_transfer_details::pending);

  // The light-wallet table: every transaction but the one that moved nothing.
  EXPECT_EQ(w.m_light_wallet_address_txs.size(), 7u);
  EXPECT_EQ(w.m_light_wallet_address_txs.count(txid_of("foreign")), 0u);
  EXPECT_TRUE(w.m_light_wallet_address_txs[txid_of("in")].m_incoming);
  // Equal amounts in and out count as outgoing: a row is incoming when it received more than it
  // sent.
  EXPECT_FALSE(w.m_light_wallet_address_txs[txid_of("equal")].m_incoming);
  EXPECT_TRUE(w.m_light_wallet_address_txs[txid_of("pool out")].m_mempool);
  EXPECT_EQ(w.m_light_wallet_address_txs[txid_of("out")].m_amount, 300u);

  // Events follow the order of the rows. "pool out" is recorded without a callback, "known" was
  // already confirmed and so is no news, and "foreign" is skipped altogether.
  const std::vector<lw_event> expected = {
      {"received", 100, txid_of("in"), 1000},
      {"unconfirmed", 0, txid_of("pool in"), 500},
      {"spent", 101, txid_of("out"), 300},
      {"spent", 102, txid_of("equal"), 0},
      {"spent", 103, txid_of("mined"), 70},
  };
  EXPECT_EQ(rig.cb.events, expected);

  // The same reply again records nothing new and reports nothing.
  rig.cb.events.clear();
  // Balances are worked out afresh from the reply's totals. If the 560 were taken off the stored
  // balance instead, this second call would leave 8880.
  w.light_wallet_get_address_txs();
  EXPECT_TRUE(rig.cb.events.empty());
  EXPECT_EQ(w.m_payments.size(), 1u);
  EXPECT_EQ(w.m_unconfirmed_payments.size(), 1u);
  EXPECT_EQ(w.m_light_wallet_address_txs.size(), 7u);
  EXPECT_EQ(w.m_light_wallet_balance, 10000u - 560u);
}

// A wallet that cannot make its own key images (view-only: no spend key;
// multisig: one share of it) cannot tell which of the server's spent outputs
// are its own: the server's total sent is taken as it is.
TEST(wallet2_light_sync, a_wallet_without_its_spend_key_keeps_the_servers_total_sent)
{
  struct case_t
  {
    const char *kind;
    std::function<void(tools::wallet2 &)> make;
  };
  const case_t cases[] = {
      {"full", [](tools::wallet2 &) {}},
      {"view-only",
       [](tools::wallet2 &w) {
         // A copy, not a reference: the next call rebuilds the account that these keys are read
         // from.
         const cryptonote::account_keys keys = w.m_account.get_keys();
         w.m_account.create_from_viewkey(keys.m_account_address, keys.m_view_secret_key);
         w.m_watch_only = true;
       }},
      {"multisig",
       [](tools::wallet2 &w) {
         const cryptonote::account_keys keys = w.m_account.get_keys();
         crypto::public_key unused;
         crypto::secret_key share;
         // A fresh random secret stands for the share. It does not belong to the address's public
         // spend key, so key images made with it would match none of the server's rows.
         crypto::generate_keys(unused, share);
         w.m_account.create_from_keys(keys.m_account_address, share, keys.m_view_secret_key);
         w.m_multisig = true;
       }},
  };
  for (const case_t &c : cases)
  {
    light_wallet_rig rig;
    const crypto::public_key r = random_point();
    // The server's rows, made with the whole account's key images.
    rig.replies.txs.total_received = 1000;
    rig.replies.txs.transactions = {tx_row("in", 1000, 0, 100, false),
                                    tx_row("out", 0, 300, 101, false, {spend(300, own_key_image(rig.keys(), r, 0), r, 0)})};
    // Comes after the rows are built, so that their key images are made with the full spend key in
    // each of the three cases.
    c.make(*rig.w);

    rig.w->light_wallet_get_address_txs();

    // 1000 - 300 in each case. If a wallet without the full key took the unmatched output for a
    // foreign one, the 300 would come off the total sent and the balance would read 1000.
    EXPECT_EQ(rig.w->m_light_wallet_balance, 700u) << c.kind;
    EXPECT_EQ(rig.w->m_light_wallet_unlocked_balance, 700u) << c.kind;
    const auto out = rig.w->m_confirmed_txs.find(txid_of("out"));
    // The end check comes first in one expression, so a missing record fails the test without
    // being dereferenced, and the remaining cases still run.
    EXPECT_TRUE(out != rig.w->m_confirmed_txs.end() && out->second.m_amount_in == 300u) << c.kind;
    EXPECT_EQ(rig.cb.events, (std::vector<lw_event>{{"received", 100, txid_of("in"), 1000},
                                                    {"spent", 101, txid_of("out"), 300}}))
        << c.kind;
  }
}

TEST(wallet2_light_sync, a_transaction_listed_twice_in_one_reply_is_recorded_once)
{
  light_wallet_rig rig;
  const crypto::public_key r = random_point();
  const address_txs::transaction in = tx_row("in", 1000, 0, 100, false);
  const address_txs::transaction pool_in = tx_row("pool in", 500, 0, 0, true);
  const address_txs::transaction out =
      tx_row("out", 0, 300, 101, false, {spend(300, own_key_image(rig.keys(), r, 0), r, 0)});
  const address_txs::transaction pool_out =
      tx_row("pool out", 0, 50, 0, true, {spend(50, own_key_image(rig.keys(), r, 1), r, 1)});
  rig.replies.txs.total_received = 1500;
  // The whole list is repeated rather than each row doubled in place, so a check against just the
  // previous row would not catch the duplicates.
  rig.replies.txs.transactions = {in, pool_in, out, pool_out, in, pool_in, out, pool_out};

  rig.w->light_wallet_get_address_txs();

  EXPECT_EQ(rig.w->m_payments.size(), 1u);
  EXPECT_EQ(rig.w->m_unconfirmed_payments.size(), 1u);
  // The sent amounts 300 and 50 count once, leaving 1150; counted twice they would leave 800. The
  // received total is the server's own figure and is not summed from the rows.
  EXPECT_EQ(rig.w->m_light_wallet_balance, 1500u - 350u);
  EXPECT_EQ(rig.cb.events, (std::vector<lw_event>{{"received", 100, txid_of("in"), 1000},
                                                  {"unconfirmed", 0, txid_of("pool in"), 500},
                                                  {"spent", 101, txid_of("out"), 300}}));
}

TEST(wallet2_light_sync, an_empty_transaction_list_keeps_the_balances)
{
  light_wallet_rig rig;
  rig.w->m_light_wallet_balance = 7;
  rig.w->m_light_wallet_unlocked_balance = 3;
  // A total that would change the balance if it were used: with no rows, the update leaves both
  // balances as they were and ignores it.
  rig.replies.txs.total_received = 9999;
  rig.w->light_wallet_get_address_txs();
  EXPECT_EQ(rig.w->m_light_wallet_balance, 7u);
  EXPECT_EQ(rig.w->m_light_wallet_unlocked_balance, 3u);
}

TEST(wallet2_light_sync, a_server_claiming_more_sent_than_received_shows_no_balance)
{
  light_wallet_rig rig;
  const crypto::public_key r = random_point();
  rig.replies.txs.total_received = 100;
  rig.replies.txs.transactions = {tx_row("out", 0, 300, 5, false, {spend(300, own_key_image(rig.keys(), r, 0), r, 0)})};
  rig.w->light_wallet_get_address_txs();
  // 100 - 300 in unsigned arithmetic would wrap round to a huge balance, so the result is held at
  // zero. The unlocked balance follows the same rule.
  EXPECT_EQ(rig.w->m_light_wallet_balance, 0u);
  EXPECT_EQ(rig.w->m_light_wallet_unlocked_balance, 0u);
}

TEST(wallet2_light_sync, malformed_fields_and_error_status_are_refused)
{
  struct case_t
  {
    const char *name;
    std::function<void(address_txs::transaction &)> spoil;
    const char *error;
  };
  const crypto::public_key r = random_point();
  const case_t cases[] = {
      {"short tx_pub_key", [](address_txs::transaction &t) { t.spent_outputs[0].tx_pub_key.pop_back(); },
       "Invalid tx_pub_key field"},
      {"non-hex key_image", [](address_txs::transaction &t) { t.spent_outputs[0].key_image[3] = 'g'; },
       "Invalid key_image field"},
      {"long payment_id", [](address_txs::transaction &t) { t.payment_id += "00"; }, "Invalid payment_id field"},
      {"empty hash", [](address_txs::transaction &t) { t.hash.clear(); }, "Invalid hash field"},
      {"foreign spend above the total",
       [](address_txs::transaction &t) {
         // A hash has the same size as a key image, so the field parses and the failure comes from
         // the arithmetic: the foreign 11 exceeds the row's total sent of 10.
         t.spent_outputs[0].key_image = hex_of(hash_of("not a key image of ours"));
         t.spent_outputs[0].amount = t.total_sent + 1;
       },
       "Lightwallet: total sent is negative!"},
  };
  for (const case_t &c : cases)
  {
    light_wallet_rig rig;
    // The row starts out valid and is then spoiled in one place, so the error text can be put down
    // to that change.
    address_txs::transaction bad = tx_row("bad", 0, 10, 7, false, {spend(10, own_key_image(rig.keys(), r, 0), r, 0)});
    c.spoil(bad);
    rig.replies.txs.total_received = 1000;
    rig.replies.txs.transactions = {tx_row("first", 1000, 0, 6, false), bad};
    // A marker value. The balance is written after the whole list has been processed, so an
    // exception halfway through leaves it at 42.
    rig.w->m_light_wallet_balance = 42;
    EXPECT_EQ(error_text([&] { rig.w->light_wallet_get_address_txs(); }), c.error) << c.name;
    // What came before the bad transaction stays; the balance is not touched.
    EXPECT_EQ(rig.w->m_payments.count(txid_of("first")), 1u) << c.name;
    EXPECT_EQ(rig.w->m_light_wallet_balance, 42u) << c.name;
  }

  light_wallet_rig rig;
  rig.replies.txs.status = "error";
  // The row itself is valid, so the empty m_payments below shows that the status is checked before
  // rows are recorded.
  rig.replies.txs.transactions = {tx_row("first", 1000, 0, 6, false)};
  EXPECT_THROW(rig.w->light_wallet_get_address_txs(), tools::error::no_connection_to_daemon);
  EXPECT_TRUE(rig.w->m_payments.empty());
}

TEST(wallet2_light_sync, login_reads_status_and_new_address)
{
  struct case_t
  {
    const char *status;
    bool new_address;
    bool logged_in;
  };
  // In the refused case the server still sends new_address as true, and the wallet passes it on:
  // the flag is copied from the reply whether or not the login succeeds.
  const case_t cases[] = {{"", false, true}, {"success", true, true}, {"error", true, false}};
  for (const case_t &c : cases)
  {
    light_wallet_rig rig;
    rig.replies.login.status = c.status;
    rig.replies.login.new_address = c.new_address;
    // Starts as the opposite of the expected value, so a login that left the argument unwritten
    // would fail the check.
    bool new_address = !c.new_address;
    EXPECT_EQ(rig.w->light_wallet_login(new_address), c.logged_in) << c.status;
    EXPECT_EQ(rig.w->m_light_wallet_connected, c.logged_in) << c.status;
    EXPECT_EQ(new_address, c.new_address) << c.status;

    // The server got the account and the wish to have it made.
    const std::vector<net_test::http_request> seen = rig.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    tools::COMMAND_RPC_LOGIN::request sent;
    // The body is parsed back into the request structure, which compares the fields by value and
    // does not depend on their order or spacing in the JSON.
    ASSERT_TRUE(larch::serialization::load_t_from_json(sent, seen[0].body));
    EXPECT_EQ(sent.address, rig.w->m_account.get_public_address_str(cryptonote::TESTNET));
    EXPECT_EQ(sent.view_key, hex_of(rig.keys().m_view_secret_key));
    EXPECT_TRUE(sent.create_account);
  }
}

TEST(wallet2_light_sync, import_and_address_info_return_the_whole_reply)
{
  light_wallet_rig rig;
  rig.replies.import.payment_address = "pay here";
  rig.replies.import.import_fee = 12;
  rig.replies.info.locked_funds = 33;
  tools::COMMAND_RPC_IMPORT_WALLET_REQUEST::response import;
  // The caller's structure is filled from the reply and the result tells whether it worked. On a
  // failed connection the call throws instead, as the tests below check.
  EXPECT_TRUE(rig.w->light_wallet_import_wallet_request(import));
  EXPECT_EQ(import.payment_address, "pay here");
  EXPECT_EQ(import.import_fee, 12u);
  address_info::response info;
  EXPECT_TRUE(rig.w->light_wallet_get_address_info(info));
  EXPECT_EQ(info.locked_funds, 33u);
}

// The server is on this machine, but named by its IPv4-mapped address, which
// the wallet does not take for the loopback: it is treated as any other host.
TEST(wallet2_light_sync, a_server_without_tls_never_sees_a_request)
{
  using larch::net_utils::ssl_support_t;
  for (const ssl_support_t support : {ssl_support_t::autodetect, ssl_support_t::disabled})
  {
    // Made anew for each mode, so both counters start from zero.
    plain_http_server plain;
    auto w = wallet_test::make_wallet(cryptonote::TESTNET);
    w->m_account.generate();
    w->m_light_wallet = true;
    // The brackets keep the colons of the IPv6 form apart from the one before the port.
    ASSERT_TRUE(w->set_daemon("[::ffff:127.0.0.1]:" + plain.server.port_text(), boost::none, true,
                              larch::net_utils::ssl_options_t(support)));
    // Starts as true to show that a failed login resets it to false, so a caller does not act on a
    // stale value.
    bool new_address = true;
    EXPECT_FALSE(w->light_wallet_login(new_address));
    EXPECT_FALSE(new_address);
    EXPECT_FALSE(w->m_light_wallet_connected);
    address_info::response info;
    // Login reports an unusable connection through its return value; the other calls, refresh
    // included, throw.
    EXPECT_THROW(w->light_wallet_get_address_info(info), tools::error::no_connection_to_daemon);
    tools::COMMAND_RPC_IMPORT_WALLET_REQUEST::response import;
    EXPECT_THROW(w->light_wallet_import_wallet_request(import), tools::error::no_connection_to_daemon);
    EXPECT_THROW(w->light_wallet_get_address_txs(), tools::error::no_connection_to_daemon);
    EXPECT_THROW(w->refresh(true), tools::error::no_connection_to_daemon);
    // The wallet is destroyed before the counters are read, so it can send nothing more while they
    // are checked.
    w.reset();
    // With TLS off the wallet knows without connecting. Otherwise the server
    // was reached (its accept loop polls: give it a moment to take the
    // connection), but no request went to it.
    if (support != ssl_support_t::disabled)
    {
      // Waits up to 200 times 10 ms, two seconds in all, and stops at the first accepted
      // connection.
      for (int i = 0; i < 200 && plain.server.accepted() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // At least one rather than an exact number, because the calls above may each connect anew.
      EXPECT_GE(plain.server.accepted(), 1);
    }
    else
    {
      EXPECT_EQ(plain.server.accepted(), 0);
    }
    EXPECT_EQ(plain.http_requests.load(), 0);
  }
}

TEST(wallet2_light_sync, offline_nothing_is_sent)
{
  light_wallet_rig rig;
  // The rig's server is up and would answer, so the failures below come from the offline flag.
  // They take the same form as for a server without TLS: login returns false, the others throw.
  rig.w->m_offline = true;
  bool new_address = true;
  EXPECT_FALSE(rig.w->light_wallet_login(new_address));
  EXPECT_FALSE(new_address);
  address_info::response info;
  EXPECT_THROW(rig.w->light_wallet_get_address_info(info), tools::error::no_connection_to_daemon);
  tools::COMMAND_RPC_IMPORT_WALLET_REQUEST::response import;
  EXPECT_THROW(rig.w->light_wallet_import_wallet_request(import), tools::error::no_connection_to_daemon);
  EXPECT_THROW(rig.w->light_wallet_get_address_txs(), tools::error::no_connection_to_daemon);
  EXPECT_EQ(rig.server.connection_count(), 0);
}

TEST(wallet2_light_sync, key_image_ownership_is_computed_once_per_output)
{
  auto w = wallet_test::make_wallet(cryptonote::TESTNET);
  w->m_account.generate();
  const cryptonote::account_keys &keys = w->m_account.get_keys();
  const crypto::public_key r = random_point();
  const crypto::key_image ki0 = own_key_image(keys, r, 0);
  const crypto::key_image ki1 = own_key_image(keys, r, 1);

  EXPECT_TRUE(w->light_wallet_key_image_is_ours(ki0, r, 0));
  // The answer is false, but the lookup still caches the image derived for index 1. The cache
  // holds what the wallet computed, not what it was asked about, which is why ki1 appears in the
  // map below.
  EXPECT_FALSE(w->light_wallet_key_image_is_ours(ki0, r, 1));
  ASSERT_EQ(w->m_key_image_cache.count(r), 1u);
  EXPECT_EQ(w->m_key_image_cache[r], (std::map<uint64_t, crypto::key_image>{{0, ki0}, {1, ki1}}));

  // A cache hit answers from the cache alone: a planted entry decides.
  const crypto::key_image planted = own_key_image(keys, random_point(), 0);
  // Replaces the correct image for index 0 with one belonging to another output. If the image were
  // derived again, the two answers that follow would be swapped.
  w->m_key_image_cache[r][0] = planted;
  EXPECT_TRUE(w->light_wallet_key_image_is_ours(planted, r, 0));
  EXPECT_FALSE(w->light_wallet_key_image_is_ours(ki0, r, 0));

  // An output received on a subaddress is not the main address's.
  const crypto::secret_key m = w->m_account.get_device().get_subaddress_secret_key(keys.m_view_secret_key, {0, 1});
  const crypto::public_key r2 = random_point();
  EXPECT_FALSE(w->light_wallet_key_image_is_ours(own_key_image(keys, r2, 0, &m), r2, 0));

  // Bytes that are no curve point: false, and nothing is cached for them.
  crypto::public_key not_a_point;
  std::memset(&not_a_point, 0, sizeof(not_a_point));
  // Steps through values of the first byte until check_key rejects the result, which spares the
  // test a hard-coded invalid encoding.
  while (crypto::check_key(not_a_point))
    ++not_a_point.data[0];
  EXPECT_FALSE(w->light_wallet_key_image_is_ours(ki0, not_a_point, 0));
  EXPECT_EQ(w->m_key_image_cache.count(not_a_point), 0u);
}

TEST(wallet2_light_sync, no_log_line_carries_the_view_key)
{
  light_wallet_rig rig;
  const std::string view_key = hex_of(rig.keys().m_view_secret_key);
  // Declared outside the block so that the records outlive the capture, which ends with the block.
  // They have to be taken before that.
  std::vector<common_test::record> records;
  {
    // The capture runs at the most detailed level, so that a key written in a trace line would be
    // found as well.
    common_test::log_records logs("*:TRACE", {"wallet.wallet2", "wallet.mms", "net.http", "net", "default"});
    bool new_address = false;
    rig.w->light_wallet_login(new_address);
    rig.w->refresh(true);
    records = logs.take();
  }
  // The capture works: the wallet's own debug lines are there.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const common_test::record &r) { return r.message == "Light wallet login request"; }));
  // With no records this loop would pass without checking anything, hence the test for a known
  // line before it. The search is for the key in hex, the form in which it goes to the server.
  for (const common_test::record &r : records)
    EXPECT_EQ(r.message.find(view_key), std::string::npos) << r.category << ": " << r.message;
  // It did travel, to the server over TLS.
  ASSERT_FALSE(rig.server.requests().empty());
  // The first request is the login, since that was the first call made. This confirms that
  // view_key is the string really sent, so the search through the log looked for the right text.
  EXPECT_NE(rig.server.requests()[0].body.find(view_key), std::string::npos);
}

}  // namespace wallet2_light_sync_test
