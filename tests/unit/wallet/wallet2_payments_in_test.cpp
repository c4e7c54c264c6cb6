// Incoming payments: change taken out, payment ids in their three forms,
// pool payments updated in place, the amount check, and tx-notify run once
// per crediting transaction with the transaction id as its argument.

#include <gtest/gtest.h>

#include <stdint.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "../cryptonote_core/tx_test_util.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet2_tx_test_support.h"

namespace wallet2_payments_in_test
{
namespace
{
  using index_t = cryptonote::subaddress_index;
  using wallet_test::hex;
  using wallet_test::notify_runs;
  using wallet_test::recorder;

  struct unconfirmed_call
  {
    uint64_t height;
    crypto::hash txid;
    uint64_t amount;
    index_t index;
  };

  // Plays the part of the shell by overriding the report of unconfirmed money and no other.
  // Reports the wallet makes through other callbacks do not reach `calls`, so its size counts pool
  // payments reported, one per payment and sighting.
  class payment_recorder : public tools::i_wallet2_callback
  {
  public:
    void on_unconfirmed_money_received(uint64_t height, const crypto::hash &txid, const cryptonote::transaction &,
                                       uint64_t amount, const index_t &index) override
    {
      calls.push_back({height, txid, amount, index});
    }
    std::vector<unconfirmed_call> calls;
  };

  // Sets up a wallet that holds the receiver's keys and runs the payments phase on it alone,
  // without a node. A test calls `pay` to build a transaction, `scanned` to make the state an
  // earlier scan would leave, and `run` to hand both to the wallet; the results are then read from
  // the wallet's own containers, from `state`, from `callback` and from `logs`.
  struct payments_fixture
  {
    // The tests read the payment id warnings under `wallet.wallet2` and the amount check's lines
    // under `global`, so both categories have to be let through at warning level or lower.
    common_test::log_records logs{"*:WARNING,wallet.wallet2:DEBUG,global:WARNING",
                                  {"wallet.wallet2", "global", "default", "construct_tx", "cn"}};
    tx_test::wallet receiver, sender;
    tools::wallet2 w{cryptonote::TESTNET, 1, true};
    payment_recorder callback;

    payments_fixture()
    {
      // The returned addresses are dropped: the calls matter for what they leave in `receiver`.
      // They come before the table is copied into the wallet, since an index added to `receiver`
      // later would be unknown to `w`.
      receiver.subaddress(0, 1);
      receiver.subaddress(1, 0);
      receiver.subaddress(1, 2);
      w.m_account = receiver.account;
      w.m_subaddresses = receiver.subaddresses;
      w.callback(&callback);
    }

    // A transaction of the sender paying the given amounts to the
    // receiver's subaddresses, with `extra` as its extra.
    cryptonote::transaction pay(const std::vector<std::pair<index_t, uint64_t>> &payments,
                                const std::vector<uint8_t> &extra = {})
    {
      // Index (0,0) is the account's main address, which is not derived like a subaddress, so it
      // has to be taken from `address()`.
      const auto to = [this](const index_t &i) {
        return i.major != 0 || i.minor != 0 ? receiver.subaddress(i.major, i.minor) : receiver.address();
      };
      const uint64_t fee = 20000;
      return wallet_test::payment_of(sender, payments, to, extra, fee, 4, 500);
    }

    // What the scan of the receiver leaves for this phase: the amounts per
    // subaddress, all of them credited.
    tools::wallet2::process_tx_state scanned(const cryptonote::transaction &tx)
    {
      // Amounts are gathered twice, as a sum and as a list. Outputs of 1000000 and 2000000 to
      // (0,0) give one entry of 3000000 in the first map and {1000000, 2000000} in the second; the
      // wallet has to keep the two in step when it takes change out. With no output found,
      // `notify_due` stays as the state was made.
      tools::wallet2::process_tx_state state;
      cryptonote::parse_tx_extra(tx.extra, state.tx_extra_fields);
      state.tx_pub_key = cryptonote::get_tx_pub_key_from_extra(tx);
      for (const tx_test::found_output &o : tx_test::scan(receiver, tx))
      {
        state.tx_money_got_in_outs[o.subaddress] += o.amount;
        state.tx_amounts_individual_outs[o.subaddress].push_back(o.amount);
        state.received_total += o.amount;
        state.notify_due = true;
      }
      state.fee = tx.rct_signatures.txnFee;
      return state;
    }

    // Fills in the arguments that the tests do not vary and runs the phase. `state` is changed in
    // place, which lets a test look afterwards at what is left in it.
    void run(const cryptonote::transaction &tx, tools::wallet2::process_tx_state &state, uint64_t height, bool pool,
             uint8_t block_version = 16, bool double_spend_seen = false)
    {
      // Kept in a member and set before the call, so that a test can compare against it even when
      // the call throws.
      txid = cryptonote::get_transaction_hash(tx);
      const std::vector<uint64_t> o_indices;
      const tools::wallet2::process_tx_args args{txid,  tx,   o_indices,         height, block_version,
                                                 12345, false, pool, double_spend_seen, nullptr, false};
      w.process_incoming_payments(args, state);
    }

    crypto::hash txid;
  };

  std::vector<uint8_t> extra_with_nonce(const std::string &nonce)
  {
    std::vector<uint8_t> extra;
    EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(extra, nonce));
    return extra;
  }
}

// The cases run in order on one container, so `size_after` grows from case to case and reordering
// them would break the sizes. An entry is found again when the id, the transaction and the
// subaddress all match; a difference in one of them adds an entry.
TEST(wallet2_payments_in, pool_payments_are_keyed_by_transaction_and_subaddress)
{
  tools::wallet2 w(cryptonote::TESTNET, 1, true);
  std::unordered_multimap<crypto::hash, tools::wallet2::pool_payment_details> container;
  crypto::hash id1 = crypto::null_hash, id2 = crypto::null_hash, tx1 = crypto::null_hash, tx2 = crypto::null_hash;
  id1.data[0] = 1;
  id2.data[0] = 2;
  tx1.data[0] = 0xa1;
  tx2.data[0] = 0xa2;
  const auto pd = [](const crypto::hash &tx, index_t index, uint64_t amount, bool double_spend) {
    tools::wallet2::pool_payment_details p;
    p.m_pd.m_tx_hash = tx;
    p.m_pd.m_subaddr_index = index;
    p.m_pd.m_amount = amount;
    p.m_double_spend_seen = double_spend;
    return p;
  };
  struct case_t
  {
    const char *name;
    crypto::hash id;
    tools::wallet2::pool_payment_details value;
    bool inserted;
    size_t size_after;
  } cases[] = {
    {"new", id1, pd(tx1, {0, 1}, 5, false), true, 1},
    {"same transaction, other subaddress", id1, pd(tx1, {0, 2}, 6, false), true, 2},
    {"seen again with a double spend", id1, pd(tx1, {0, 1}, 7, true), false, 2},
    {"other transaction", id1, pd(tx2, {0, 1}, 8, false), true, 3},
    {"same transaction under another id", id2, pd(tx1, {0, 1}, 9, false), true, 4},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.inserted, w.insert_or_update_pool_payment(container, c.id, c.value));
    EXPECT_EQ(c.size_after, container.size());
  }
  // The third case must have replaced the first one's values: amount 5 has become 7 and the double
  // spend flag is set, on one entry and not on a second copy beside it.
  size_t updated = 0;
  const auto range = container.equal_range(id1);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.m_pd.m_tx_hash == tx1 && it->second.m_pd.m_subaddr_index == index_t{0, 1})
    {
      ++updated;
      EXPECT_EQ(7u, it->second.m_pd.m_amount);
      EXPECT_TRUE(it->second.m_double_spend_seen);
    }
  EXPECT_EQ(1u, updated);
}

// Money back to the account that paid is change and no payment; money to
// another account of the wallet is. Of a mined transfer whose record knows
// its change (one this wallet sent), only that change is: a payment to one
// of the account's own addresses is a payment, or the listings would count
// it as sent and never as received.
TEST(wallet2_payments_in, change_to_the_spending_account_is_no_payment)
{
  struct case_t
  {
    const char *name;
    std::vector<std::pair<index_t, uint64_t>> paid;
    boost::optional<uint64_t> record_change; // the change of the transfer's record; none: no record
    // Holds at most one payment in each of the cases, so the order in which the wallet's container
    // is walked does not matter to the comparison.
    std::vector<std::pair<index_t, uint64_t>> recorded;
  } cases[] = {
    {"change and a payment to another account", {{{0, 1}, 1000000}, {{1, 2}, 2000000}}, boost::none,
     {{{1, 2}, 2000000}}},
    {"change only", {{{0, 0}, 1000000}}, boost::none, {}},
    {"a sent transfer's change and its payment to a subaddress of the account",
     {{{0, 0}, 1000000}, {{0, 1}, 2000000}}, 1000000, {{{0, 1}, 2000000}}},
    {"a sent transfer's change and its payment to the account's first address",
     {{{0, 0}, 1000000}, {{0, 0}, 2000000}}, 1000000, {{{0, 0}, 2000000}}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    payments_fixture f;
    notify_runs runs(f.w);
    const cryptonote::transaction tx = f.pay(c.paid);
    // The record has to be there before the run, under the transaction's own hash. In the last
    // case (0,0) received 1000000 + 2000000 = 3000000; with a known change of 1000000 a payment of
    // 2000000 remains, where the second case, without a record, takes everything paid to account 0
    // as change.
    if (c.record_change)
      f.w.m_confirmed_txs[cryptonote::get_transaction_hash(tx)].m_change = *c.record_change;
    tools::wallet2::process_tx_state state = f.scanned(tx);
    // These two lines make account 0 the spender of the transaction, which is what turns money
    // paid back to it into change.
    state.subaddr_account = 0;
    state.spent_total = 5000000;
    f.run(tx, state, 90, false);

    std::vector<std::pair<index_t, uint64_t>> recorded, recorded_in_account_0;
    for (const auto &p : f.w.m_payments)
    {
      EXPECT_EQ(crypto::null_hash, p.first);
      EXPECT_EQ(f.txid, p.second.m_tx_hash);
      // When change is cut out of an entry, its output has to leave the list of amounts as well,
      // or the list would add up to more than the payment.
      uint64_t outputs = 0;
      for (const uint64_t amount : p.second.m_amounts)
        outputs += amount;
      EXPECT_EQ(p.second.m_amount, outputs);
      recorded.emplace_back(p.second.m_subaddr_index, p.second.m_amount);
      if (p.second.m_subaddr_index.major == 0)
        recorded_in_account_0.emplace_back(p.second.m_subaddr_index, p.second.m_amount);
    }
    EXPECT_EQ(c.recorded, recorded);
    // The change must also be gone from the state, so that what is left there for account 0 is
    // just what was recorded as payments.
    std::vector<std::pair<index_t, uint64_t>> left_in_account_0;
    for (const auto &left : state.tx_money_got_in_outs)
      if (left.first.major == 0)
        left_in_account_0.emplace_back(left.first, left.second);
    EXPECT_EQ(recorded_in_account_0, left_in_account_0);
    // Something was credited, change or not: tx-notify runs.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{recorder, hex(f.txid)}}), runs.wait_for(1));
  }
}

TEST(wallet2_payments_in, payment_ids_in_their_forms_and_by_block_version)
{
  crypto::hash8 short_id;
  std::memcpy(short_id.data, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  // A payment is filed under a 32-byte key, so a short id is looked up as its 8 bytes followed by
  // the zeros of the null hash.
  crypto::hash short_as_key = crypto::null_hash;
  std::memcpy(short_as_key.data, short_id.data, 8);
  crypto::hash long_id;
  for (size_t i = 0; i < sizeof(long_id.data); ++i)
    long_id.data[i] = static_cast<char>(0x40 + i);
  std::string encrypted_nonce, long_nonce;
  cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(encrypted_nonce, short_id);
  cryptonote::set_payment_id_to_tx_extra_nonce(long_nonce, long_id);

  // One long nonce is used at three places: version 11 accepts its id with a warning, version 12
  // drops it and files the payment under the null key, and the pool, where the version is given as
  // 0, accepts it with the same warning as version 11.
  struct case_t
  {
    const char *name;
    std::string nonce;
    uint8_t block_version;
    bool pool;
    crypto::hash expected;
    const char *warning;
  } cases[] = {
    {"encrypted: 8 bytes then 24 zeros", encrypted_nonce, 16, false, short_as_key, nullptr},
    {"unencrypted in a version-11 block", long_nonce, 11, false, long_id,
     "Found unencrypted payment ID: these are bad for privacy, consider using subaddresses instead"},
    {"unencrypted in a version-12 block", long_nonce, 12, false, crypto::null_hash,
     "Found OBSOLETE AND IGNORED unencrypted payment ID: these are bad for privacy, use subaddresses instead"},
    {"unencrypted in the pool", long_nonce, 0, true, long_id,
     "Found unencrypted payment ID: these are bad for privacy, consider using subaddresses instead"},
    {"none", "", 16, false, crypto::null_hash, nullptr},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    payments_fixture f;
    const cryptonote::transaction tx =
        f.pay({{{1, 0}, 3000000}}, c.nonce.empty() ? std::vector<uint8_t>() : extra_with_nonce(c.nonce));
    tools::wallet2::process_tx_state state = f.scanned(tx);
    ASSERT_EQ(3000000u, state.received_total);
    f.logs.take();
    f.run(tx, state, c.pool ? 0 : 70, c.pool, c.block_version);

    // A pool payment wraps the same details in `m_pd`, so one pointer serves the checks for both
    // containers. The size is asserted before `begin()` is followed.
    const tools::wallet2::payment_details *found = nullptr;
    crypto::hash key = crypto::null_hash;
    if (c.pool)
    {
      ASSERT_EQ(1u, f.w.m_unconfirmed_payments.size());
      key = f.w.m_unconfirmed_payments.begin()->first;
      found = &f.w.m_unconfirmed_payments.begin()->second.m_pd;
    }
    else
    {
      ASSERT_EQ(1u, f.w.m_payments.size());
      key = f.w.m_payments.begin()->first;
      found = &f.w.m_payments.begin()->second;
    }
    EXPECT_EQ(c.expected, key);
    EXPECT_EQ(3000000u, found->m_amount);
    EXPECT_EQ((std::vector<uint64_t>{3000000}), found->m_amounts);
    EXPECT_EQ(tx.rct_signatures.txnFee, found->m_fee);
    EXPECT_EQ(c.pool ? 0u : 70u, found->m_block_height);
    EXPECT_EQ(12345u, found->m_timestamp);
    EXPECT_EQ((index_t{1, 0}), found->m_subaddr_index);
    EXPECT_FALSE(found->m_coinbase);

    std::vector<std::string> warnings;
    for (const common_test::record &r : f.logs.take())
      if (r.level == el::Level::Warning && r.category == "wallet.wallet2")
        warnings.push_back(r.message);
    if (c.warning)
      EXPECT_EQ((std::vector<std::string>{c.warning}), warnings);
    else
      EXPECT_TRUE(warnings.empty());
  }
}

// A pool transaction seen again updates its entries and is not notified a
// second time; its mined copy is a new, notified payment.
TEST(wallet2_payments_in, a_pool_transaction_seen_again_updates_in_place_without_tx_notify)
{
  payments_fixture f;
  notify_runs runs(f.w);
  const cryptonote::transaction tx = f.pay({{{0, 1}, 1500000}, {{1, 2}, 2500000}});

  tools::wallet2::process_tx_state first = f.scanned(tx);
  f.run(tx, first, 0, true, 0, false);
  EXPECT_EQ(2u, f.w.m_unconfirmed_payments.size());
  EXPECT_EQ(1u, runs.wait_for(1).size());

  // Each sighting gets a state scanned anew, because a run may change the one it is given. The
  // double spend flag differs from the first sighting, which makes the update visible in the
  // entries.
  tools::wallet2::process_tx_state again = f.scanned(tx);
  f.run(tx, again, 0, true, 0, true);
  EXPECT_EQ(2u, f.w.m_unconfirmed_payments.size());
  for (const auto &p : f.w.m_unconfirmed_payments)
    EXPECT_TRUE(p.second.m_double_spend_seen);
  // Both sightings are reported to the shell, each payment each time.
  EXPECT_EQ(4u, f.callback.calls.size());

  tools::wallet2::process_tx_state mined = f.scanned(tx);
  f.run(tx, mined, 80, false);
  EXPECT_EQ(2u, f.w.m_payments.size());
  // Time for a wrongly started run for the second sighting to show up.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{recorder, hex(f.txid)}, {recorder, hex(f.txid)}}),
            runs.settle(2));
  // Still 2 payments times 2 sightings: the mined copy was not reported as unconfirmed money.
  EXPECT_EQ(4u, f.callback.calls.size());
}

// A mined transaction processed again finds its outputs already owned: the
// received outputs take them back out and the entries fall to 0. The entry
// is still recorded, as a payment of 0 with no amounts; nothing is notified.
TEST(wallet2_payments_in, an_entry_that_fell_to_zero_records_a_payment_of_zero)
{
  payments_fixture f;
  notify_runs runs(f.w);
  const cryptonote::transaction tx = f.pay({{{1, 0}, 3000000}});
  tools::wallet2::process_tx_state state = f.scanned(tx);
  // The entries are set to zero and not erased, since it is the entry that makes the wallet record
  // a payment. `received_total` has to become 0 with them, or the check of the amounts would
  // throw.
  for (auto &entry : state.tx_money_got_in_outs)
    entry.second = 0;
  for (auto &entry : state.tx_amounts_individual_outs)
    entry.second.clear();
  state.received_total = 0;
  state.notify_due = false;
  f.run(tx, state, 85, false);
  ASSERT_EQ(1u, f.w.m_payments.size());
  const tools::wallet2::payment_details &p = f.w.m_payments.begin()->second;
  EXPECT_EQ(f.txid, p.m_tx_hash);
  EXPECT_EQ(0u, p.m_amount);
  EXPECT_TRUE(p.m_amounts.empty());
  EXPECT_EQ(85u, p.m_block_height);
  EXPECT_EQ(cryptonote::subaddress_index({1, 0}), p.m_subaddr_index);
  EXPECT_TRUE(runs.settle(0).empty());
}

TEST(wallet2_payments_in, amounts_that_do_not_add_up_log_four_red_lines_and_throw)
{
  payments_fixture f;
  const cryptonote::transaction tx = f.pay({{{1, 0}, 3000000}});
  struct case_t
  {
    const char *name;
    int64_t received_total_delta;
  } cases[] = {{"credited more than the payments", +1}, {"credited less", -1}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    tools::wallet2::process_tx_state state = f.scanned(tx);
    // The sum is unsigned, so adding -1 wraps around and lands on 2999999; the other case gives
    // 3000001. Either differs from the 3000000 of the payments.
    state.received_total += c.received_total_delta;
    f.logs.take();
    EXPECT_THROW(f.run(tx, state, 85, false), tools::error::wallet_internal_error);
    EXPECT_TRUE(f.w.m_payments.empty());
    const std::string stars(70, '*');
    EXPECT_EQ(f.logs.messages("global"),
              (std::vector<std::string>{stars, "Consistency failure in amounts received",
                                        "Check transaction <" + hex(f.txid) + ">", stars}));
  }
}

}  // namespace wallet2_payments_in_test
