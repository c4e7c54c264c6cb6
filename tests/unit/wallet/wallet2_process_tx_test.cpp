// Transaction processing from end to end on real transactions: payments to
// the wallet's accounts and subaddresses, spends of what it received with
// their outgoing records, the coinbase scan modes, transactions without (or
// with two) public keys, failed derivations, precomputed scan data that does
// not fit, and tx-notify for mined and pool transactions.

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "../cryptonote_core/tx_test_util.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "cryptonote_core/miner_tx.h"
#include "ringct/rctCommitments.h"
#include "ringct/rctSigs.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet2_cache_test_support.h"
#include "wallet2_tx_test_support.h"

namespace wallet2_process_tx_test
{
namespace
{
  using index_t = cryptonote::subaddress_index;
  using wallet_test::hex;
  using wallet_test::notify_runs;
  using wallet_test::recorder;

  struct calls_t : public tools::i_wallet2_callback
  {
    struct received_t
    {
      uint64_t height, amount, burnt;
      index_t index;
      bool is_change;
    };
    std::vector<received_t> received;
    std::vector<uint64_t> spent;
    std::vector<uint64_t> unconfirmed;
    size_t skipped = 0;

    void on_money_received(uint64_t height, const crypto::hash &, const cryptonote::transaction &, uint64_t amount,
                           uint64_t burnt, const index_t &index, bool is_change, uint64_t) override
    {
      received.push_back({height, amount, burnt, index, is_change});
    }
    void on_money_spent(uint64_t, const crypto::hash &, const cryptonote::transaction &, uint64_t amount,
                        const cryptonote::transaction &, const index_t &) override
    {
      spent.push_back(amount);
    }
    void on_unconfirmed_money_received(uint64_t, const crypto::hash &, const cryptonote::transaction &, uint64_t amount,
                                       const index_t &) override
    {
      unconfirmed.push_back(amount);
    }
    void on_skip_transaction(uint64_t, const crypto::hash &, const cryptonote::transaction &) override { ++skipped; }
  };

  struct chain_fixture
  {
    common_test::log_records logs{"*:WARNING,wallet.wallet2:INFO",
                                  {"wallet.wallet2", "global", "default", "construct_tx", "cn", "serialization"}};
    tx_test::wallet owner, stranger;
    tools::wallet2 w{cryptonote::TESTNET, 1, true};
    calls_t calls;
    uint64_t next_global_index = 1000;

    chain_fixture()
    {
      w.m_account = owner.account;
      w.m_subaddress_lookahead_major = 3;
      w.m_subaddress_lookahead_minor = 5;
      w.expand_subaddresses({0, 0});
      w.callback(&calls);
    }

    cryptonote::account_public_address address(index_t index)
    {
      return w.m_account.get_device().get_subaddress(w.m_account.get_keys(), index);
    }

    // The stranger pays the given amounts to the wallet's subaddresses.
    cryptonote::transaction pay(const std::vector<std::pair<index_t, uint64_t>> &payments,
                                const std::vector<uint8_t> &extra = {})
    {
      return wallet_test::payment_of(
          stranger, payments, [this](const index_t &i) { return address(i); }, extra, 30000, 2, 10);
    }

    // The wallet spends owned outputs `spent`, sending `to_stranger` away
    // and `back` to its own subaddresses; the rest is the fee.
    cryptonote::transaction spend(const std::vector<size_t> &spent, uint64_t to_stranger,
                                  const std::vector<std::pair<index_t, uint64_t>> &back, bool rct = true,
                                  const std::vector<uint8_t> &extra = {})
    {
      std::vector<cryptonote::tx_source_entry> sources;
      for (const size_t idx : spent)
      {
        const tools::wallet2::transfer_details &td = w.m_transfers[idx];
        cryptonote::tx_source_entry src;
        const size_t real = 5;
        for (size_t k = 0; k < 11; ++k)
        {
          rct::ctkey member;
          rct::genRandomRingMember(member);
          uint64_t global = td.m_global_output_index + 20 * k - 20 * real;
          if (k == real)
          {
            member.dest = rct::pk2rct(td.get_public_key());
            member.mask = td.m_rct ? rct::commit(td.m_amount, td.m_mask) : rct::zeroCommit(td.m_amount);
          }
          src.outputs.emplace_back(global, member);
        }
        src.real_output = real;
        src.real_out_tx_key = cryptonote::get_tx_pub_key_from_extra(td.m_tx, td.m_pk_index);
        src.real_out_additional_tx_keys = cryptonote::get_additional_tx_pub_keys_from_extra(td.m_tx);
        src.real_output_in_tx_index = td.m_internal_output_index;
        src.amount = td.m_amount;
        src.rct = td.m_rct;
        src.mask = td.m_mask;
        sources.push_back(src);
      }
      std::vector<cryptonote::tx_destination_entry> dsts = {tx_test::destination(to_stranger, stranger.address())};
      for (const auto &b : back)
        dsts.push_back(tx_test::destination(b.second, address(b.first), b.first.major != 0 || b.first.minor != 0));
      cryptonote::transaction tx;
      crypto::secret_key tx_key;
      std::vector<crypto::secret_key> additional;
      EXPECT_TRUE(cryptonote::construct_tx_with_new_tx_key(w.m_account.get_keys(), w.m_subaddresses, sources, dsts,
                                                           boost::none, extra, tx, tx_key, additional, rct,
                                                           rct::RCTConfig{2, 4}, rct));
      return tx;
    }

    // What block processing computes ahead on its workers: the derivations
    // of every key, then each output tested under the main keys (the first
    // together with the additional derivations).
    void precompute(const cryptonote::transaction &tx, tools::wallet2::tx_cache_data &cache)
    {
      hw::device &dev = w.m_account.get_device();
      const crypto::secret_key &view = w.m_account.get_keys().m_view_secret_key;
      for (auto *list : {&cache.primary, &cache.additional})
        for (tools::wallet2::is_out_data &entry : *list)
          ASSERT_TRUE(dev.generate_key_derivation(entry.pkey, view, entry.derivation));
      for (size_t k = 0; k < tx.vout.size(); ++k)
      {
        crypto::public_key out_key;
        ASSERT_TRUE(cryptonote::get_output_public_key(tx.vout[k], out_key));
        std::vector<crypto::key_derivation> additional;
        for (const tools::wallet2::is_out_data &entry : cache.additional)
          additional.push_back(entry.derivation);
        for (tools::wallet2::is_out_data &entry : cache.primary)
        {
          entry.received[k] = cryptonote::is_out_to_acc_precomp(w.m_subaddresses, out_key, entry.derivation, additional,
                                                                k, dev, cryptonote::get_output_view_tag(tx.vout[k]));
          additional.clear();
        }
      }
    }

    std::vector<uint64_t> indices_for(const cryptonote::transaction &tx)
    {
      std::vector<uint64_t> o_indices;
      for (size_t i = 0; i < tx.vout.size(); ++i)
      {
        o_indices.push_back(next_global_index);
        next_global_index += 1000;
      }
      return o_indices;
    }

    void mine(const cryptonote::transaction &tx, uint64_t height, bool miner_tx = false,
              const tools::wallet2::tx_cache_data &cache = {}, bool ignore_callbacks = false,
              uint8_t block_version = 16)
    {
      w.process_new_transaction(cryptonote::get_transaction_hash(tx), tx, indices_for(tx), height, block_version,
                                1700000000 + height, miner_tx, false, false, cache, nullptr, ignore_callbacks);
    }

    void pool(const cryptonote::transaction &tx, bool double_spend_seen = false)
    {
      w.process_new_transaction(cryptonote::get_transaction_hash(tx), tx, {}, 0, 0, 1700009999, false, true,
                                double_spend_seen, {});
    }

    uint64_t unspent_total() const
    {
      uint64_t total = 0;
      for (const tools::wallet2::transfer_details &td : w.m_transfers)
        if (!td.m_spent)
          total += td.m_amount;
      return total;
    }

    std::vector<std::string> messages(el::Level level)
    {
      std::vector<std::string> out;
      for (const common_test::record &r : logs.take())
        if (r.level == level && r.category == "wallet.wallet2")
          out.push_back(r.message);
      return out;
    }
  };

  bool contains(const std::vector<std::string> &lines, const std::string &line)
  {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
}

// Payments to the main address, subaddresses of two accounts (which brings
// additional public keys), through the device and through the precomputed
// scan data alike.
TEST(wallet2_process_tx, a_payment_to_several_subaddresses_becomes_owned_outputs_and_payments)
{
  for (const bool precomputed : {false, true})
  {
    SCOPED_TRACE(precomputed ? "precomputed scan data" : "derivations by the device");
    chain_fixture f;
    const cryptonote::transaction tx = f.pay({{{0, 0}, 1000000}, {{0, 3}, 2000000}, {{1, 2}, 4000000}});
    ASSERT_FALSE(cryptonote::get_additional_tx_pub_keys_from_extra(tx).empty());
    tools::wallet2::tx_cache_data cache;
    if (precomputed)
    {
      f.w.cache_tx_data(tx, cryptonote::get_transaction_hash(tx), cache);
      ASSERT_FALSE(cache.primary.empty());
      f.precompute(tx, cache);
    }
    f.mine(tx, 40, false, cache);

    ASSERT_EQ(3u, f.w.m_transfers.size());
    EXPECT_EQ(7000000u, f.unspent_total());
    EXPECT_EQ(3u, f.w.m_key_images.size());
    EXPECT_EQ(3u, f.w.m_pub_keys.size());
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> by_subaddress;
    for (const auto &p : f.w.m_payments)
    {
      EXPECT_EQ(crypto::null_hash, p.first); // the dummy encrypted id decrypts to zeros
      EXPECT_EQ(40u, p.second.m_block_height);
      EXPECT_EQ(tx.rct_signatures.txnFee, p.second.m_fee);
      by_subaddress[{p.second.m_subaddr_index.major, p.second.m_subaddr_index.minor}] += p.second.m_amount;
    }
    const std::map<std::pair<uint32_t, uint32_t>, uint64_t> expected = {
        {{0, 0}, 1000000}, {{0, 3}, 2000000}, {{1, 2}, 4000000}};
    EXPECT_EQ(expected, by_subaddress);
    ASSERT_EQ(3u, f.calls.received.size());
    for (const auto &r : f.calls.received)
      EXPECT_FALSE(r.is_change);
    EXPECT_TRUE(f.w.m_confirmed_txs.empty());
  }
}

// The wallet spends what it received: the spent outputs are marked at the
// block's height, what comes back to the spending account is change (no
// payment), money to another account is a payment, and the outgoing record
// knows the change when only the fee is missing.
TEST(wallet2_process_tx, a_spend_of_owned_outputs_marks_them_and_records_the_outgoing_transfer)
{
  chain_fixture f;
  f.mine(f.pay({{{0, 1}, 5000000}, {{0, 2}, 3000000}}), 10);
  ASSERT_EQ(2u, f.w.m_transfers.size());
  f.calls = calls_t();

  const cryptonote::transaction spend = f.spend({0, 1}, 2000000, {{{0, 4}, 1000000}, {{2, 1}, 4000000}});
  const uint64_t fee = spend.rct_signatures.txnFee;
  ASSERT_EQ(8000000u - 7000000u, fee);
  f.mine(spend, 20);
  const crypto::hash txid = cryptonote::get_transaction_hash(spend);

  EXPECT_TRUE(f.w.is_spent(0, true) && f.w.is_spent(1, true));
  EXPECT_EQ(20u, f.w.m_transfers[0].m_spent_height);
  // Inputs go in key-image order, which is random here.
  std::vector<uint64_t> spent = f.calls.spent;
  std::sort(spent.begin(), spent.end());
  EXPECT_EQ((std::vector<uint64_t>{3000000, 5000000}), spent);
  ASSERT_EQ(4u, f.w.m_transfers.size());
  EXPECT_EQ(5000000u, f.unspent_total());
  for (const auto &r : f.calls.received)
    EXPECT_TRUE(r.is_change);

  // Payments: the two of the first transaction, and the one to account 2.
  size_t of_spend = 0;
  for (const auto &p : f.w.m_payments)
    if (p.second.m_tx_hash == txid)
    {
      ++of_spend;
      EXPECT_EQ((index_t{2, 1}), p.second.m_subaddr_index);
      EXPECT_EQ(4000000u, p.second.m_amount);
      EXPECT_EQ(fee, p.second.m_fee);
    }
  EXPECT_EQ(1u, of_spend);

  ASSERT_EQ(1u, f.w.m_confirmed_txs.count(txid));
  const tools::wallet2::confirmed_transfer_details &ctd = f.w.m_confirmed_txs[txid];
  EXPECT_EQ(8000000u, ctd.m_amount_in);
  EXPECT_EQ(8000000u - fee, ctd.m_amount_out);
  EXPECT_EQ(1000000u, ctd.m_change);
  EXPECT_EQ(0u, ctd.m_subaddr_account);
  EXPECT_EQ((std::set<uint32_t>{1, 2}), ctd.m_subaddr_indices);
  EXPECT_EQ(20u, ctd.m_block_height);
}

TEST(wallet2_process_tx, a_transfer_wholly_back_to_the_spending_account_records_its_change)
{
  chain_fixture f;
  f.mine(f.pay({{{1, 0}, 6000000}}), 10);
  const cryptonote::transaction spend = f.spend({0}, 1, {{{1, 3}, 5000000}});
  // Everything but the fee and one unit to a stranger: not wholly back.
  f.mine(spend, 11);
  EXPECT_EQ(5000000u, f.w.m_confirmed_txs[cryptonote::get_transaction_hash(spend)].m_change);

  chain_fixture g;
  g.mine(g.pay({{{1, 0}, 6000000}}), 10);
  // Nothing to the stranger: fee plus what came back is all that was spent.
  const cryptonote::transaction all_back = g.spend({0}, 0, {{{1, 3}, 5500000}});
  g.mine(all_back, 11);
  const auto &ctd = g.w.m_confirmed_txs[cryptonote::get_transaction_hash(all_back)];
  EXPECT_EQ(5500000u, ctd.m_change);
  EXPECT_EQ(1u, ctd.m_subaddr_account);
  EXPECT_TRUE(g.w.m_payments.size() == 1); // only the first transaction's payment
}

// A pool transaction of this wallet that it did not send (another copy of
// the wallet did): a pending record without destinations.
TEST(wallet2_process_tx, a_foreign_pool_spend_gets_a_pending_record_and_its_outputs_are_only_counted)
{
  chain_fixture f;
  notify_runs runs(f.w);
  const cryptonote::transaction pay = f.pay({{{0, 0}, 9000000}});
  f.mine(pay, 10);
  const cryptonote::transaction spend = f.spend({0}, 3000000, {{{0, 1}, 2000000}, {{1, 1}, 1000000}});
  const crypto::hash txid = cryptonote::get_transaction_hash(spend);
  f.pool(spend);

  EXPECT_TRUE(f.w.is_spent(0, false));
  EXPECT_FALSE(f.w.is_spent(0, true));
  EXPECT_EQ(1u, f.w.m_transfers.size()); // pool outputs are not owned yet
  ASSERT_EQ(1u, f.w.m_unconfirmed_txs.count(txid));
  const auto &utd = f.w.m_unconfirmed_txs[txid];
  EXPECT_EQ(9000000u, utd.m_amount_in);
  EXPECT_EQ(9000000u - spend.rct_signatures.txnFee, utd.m_amount_out);
  EXPECT_EQ(2000000u, utd.m_change);
  EXPECT_TRUE(utd.m_dests.empty());
  EXPECT_EQ(crypto::null_hash, utd.m_payment_id);
  ASSERT_EQ(1u, f.w.m_unconfirmed_payments.size());
  EXPECT_EQ((index_t{1, 1}), f.w.m_unconfirmed_payments.begin()->second.m_pd.m_subaddr_index);
  EXPECT_EQ((std::vector<uint64_t>{1000000}), f.calls.unconfirmed);

  // Seen again: entries updated, no second tx-notify. Then mined: notified.
  f.pool(spend, true);
  EXPECT_TRUE(f.w.m_unconfirmed_payments.begin()->second.m_double_spend_seen);
  f.mine(spend, 11);
  EXPECT_TRUE(f.w.is_spent(0, true));
  const std::vector<std::vector<std::string>> expected = {
      {recorder, hex(cryptonote::get_transaction_hash(pay))}, {recorder, hex(txid)}, {recorder, hex(txid)}};
  EXPECT_EQ(expected, runs.settle(3));
}

// The payment id of a pool spend the wallet did not send is read from the
// transaction, as it is once the spend is mined, and the record keeps it
// when the spend is mined.
TEST(wallet2_process_tx, a_foreign_pool_spend_takes_its_unencrypted_payment_id_from_the_extra)
{
  const crypto::hash payment_id = crypto::cn_fast_hash("long payment id", 15);
  chain_fixture f;
  f.mine(f.pay({{{0, 0}, 9000000}}), 10);
  std::string nonce;
  cryptonote::set_payment_id_to_tx_extra_nonce(nonce, payment_id);
  std::vector<uint8_t> extra;
  ASSERT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(extra, nonce));
  const cryptonote::transaction spend = f.spend({0}, 3000000, {{{0, 1}, 2000000}}, true, extra);
  const crypto::hash txid = cryptonote::get_transaction_hash(spend);
  f.pool(spend);
  ASSERT_EQ(1u, f.w.m_unconfirmed_txs.count(txid));
  EXPECT_EQ(payment_id, f.w.m_unconfirmed_txs[txid].m_payment_id);
  f.mine(spend, 11);
  ASSERT_EQ(1u, f.w.m_confirmed_txs.count(txid));
  EXPECT_EQ(payment_id, f.w.m_confirmed_txs[txid].m_payment_id);
}

// A spend mined in a block the wallet still holds shows up in the pool again
// (the node's chain went shorter). The wallet holds the outputs it paid
// back, yet the pending record must count them: once the block is detached,
// the pending record and the pool payments are all that show the transfer,
// and the balance is what it is on a wallet that only saw the pool. The
// record the wallet has of the mined spend gives the pending one its data;
// its change is what the sender knew, which the outputs that came back only
// match when none of them paid the sending account on purpose. The pool
// sight is told to tx-notify like any other.
TEST(wallet2_process_tx, a_spend_back_in_the_pool_from_a_held_block_counts_the_outputs_it_returned)
{
  enum class record_t
  {
    sent,            // this wallet sent it: destinations and payment id known
    mined,           // another copy of the wallet sent it
    change_unknown,  // its record never learnt the change, as a key-image import leaves it
    learnt_after,    // its key image came after the block: no outgoing record
  };
  crypto::hash short_id = crypto::null_hash;
  short_id.data[0] = 0x42;
  struct case_t
  {
    const char *what;
    record_t record;
    bool to_own_subaddress;  // 500000 more to (0, 2), a destination of the sender's account
    size_t dests;
    crypto::hash payment_id;
    uint64_t amount_out, change, balance_0;
  } cases[] = {
      {"sent by this wallet", record_t::sent, false, 2, short_id, 6000000, 2000000, 2000000},
      {"sent by this wallet, also to its own subaddress", record_t::sent, true, 3, short_id, 6500000, 2000000,
       2500000},
      {"sent by another copy of the wallet", record_t::mined, false, 0, crypto::null_hash, 6000000, 2000000, 2000000},
      {"change unknown to the record", record_t::change_unknown, false, 0, crypto::null_hash, 6000000, 2000000,
       2000000},
      {"key image learnt after the block", record_t::learnt_after, false, 0, crypto::null_hash, 6000000, 2000000,
       2000000},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    chain_fixture f;
    f.mine(f.pay({{{0, 0}, 9000000}}), 10);
    // 3000000 to a stranger, 2000000 back to account 0 as change, 1000000
    // to account 1, maybe 500000 to (0, 2), and the rest as the fee.
    std::vector<std::pair<index_t, uint64_t>> back = {{{0, 1}, 2000000}, {{1, 1}, 1000000}};
    std::vector<cryptonote::tx_destination_entry> dests = {tx_test::destination(3000000, f.stranger.address()),
                                                           tx_test::destination(1000000, f.address({1, 1}), true)};
    if (c.to_own_subaddress)
    {
      back.push_back({{0, 2}, 500000});
      dests.push_back(tx_test::destination(500000, f.address({0, 2}), true));
    }
    const cryptonote::transaction spend = f.spend({0}, 3000000, back);
    const crypto::hash txid = cryptonote::get_transaction_hash(spend);
    if (c.record == record_t::sent)
      f.w.add_unconfirmed_tx(txid, spend, 9000000, dests, short_id, 2000000, 0, {0});
    const crypto::key_image spent_image = f.w.m_transfers[0].m_key_image;
    if (c.record == record_t::learnt_after)
      f.w.m_key_images.erase(spent_image);
    f.mine(spend, 11);
    if (c.record == record_t::learnt_after)
      f.w.m_key_images[spent_image] = 0;
    if (c.record == record_t::change_unknown)
      f.w.m_confirmed_txs.at(txid).m_change = std::numeric_limits<uint64_t>::max();
    ASSERT_EQ(c.record == record_t::learnt_after ? 0u : 1u, f.w.m_confirmed_txs.count(txid));
    ASSERT_EQ(back.size() + 1, f.w.m_transfers.size());

    notify_runs runs(f.w);
    f.pool(spend);
    ASSERT_EQ(1u, f.w.m_unconfirmed_txs.count(txid));
    const tools::wallet2::unconfirmed_transfer_details &u = f.w.m_unconfirmed_txs[txid];
    EXPECT_EQ(9000000u, u.m_amount_in);
    EXPECT_EQ(c.amount_out, u.m_amount_out);
    EXPECT_EQ(c.change, u.m_change);
    EXPECT_EQ(c.dests, u.m_dests.size());
    EXPECT_EQ(c.payment_id, u.m_payment_id);
    EXPECT_EQ(0u, u.m_subaddr_account);
    if (c.record != record_t::learnt_after)
    {
      const tools::wallet2::confirmed_transfer_details &mined = f.w.m_confirmed_txs.at(txid);
      EXPECT_EQ(mined.m_amount_in, u.m_amount_in);
      EXPECT_EQ(mined.m_amount_out, u.m_amount_out);
    }
    EXPECT_EQ((std::vector<std::vector<std::string>>{{recorder, hex(txid)}}), runs.settle(1));

    f.w.detach_blockchain(11);
    ASSERT_EQ(1u, f.w.m_transfers.size());
    EXPECT_TRUE(f.w.is_spent(0, false));
    EXPECT_EQ(c.balance_0, f.w.balance(0, false));
    EXPECT_EQ(1000000u, f.w.balance(1, false));
  }
}

// A payment to the wallet, mined in a block the wallet still holds, back in
// the pool: it spends nothing of the wallet's, so its outputs are simply
// known already. Nothing of it is money waiting in the pool (the entries of
// its subaddresses stay, at 0, as for any output seen twice), and the
// balance counts it once.
TEST(wallet2_process_tx, a_payment_back_in_the_pool_from_a_held_block_is_not_counted_again)
{
  chain_fixture f;
  const cryptonote::transaction pay = f.pay({{{0, 2}, 2500000}, {{1, 0}, 700000}});
  f.mine(pay, 10);
  ASSERT_EQ(2u, f.w.m_transfers.size());
  f.calls = calls_t();
  f.pool(pay);
  uint64_t pooled = 0;
  for (const auto &entry : f.w.m_unconfirmed_payments)
    pooled += entry.second.m_pd.m_amount;
  EXPECT_EQ(0u, pooled);
  EXPECT_EQ(std::vector<uint64_t>(f.calls.unconfirmed.size(), 0), f.calls.unconfirmed);
  EXPECT_TRUE(f.w.m_unconfirmed_txs.empty());
  EXPECT_EQ(2u, f.w.m_transfers.size());
  EXPECT_EQ(2500000u, f.w.balance(0, false));
  EXPECT_EQ(700000u, f.w.balance(1, false));
}

// A mined transaction processed a second time: its outputs are known and the
// received outputs take them back out. Nothing is credited or notified, but
// the entry left at 0 is recorded as a payment of 0 with no amounts.
TEST(wallet2_process_tx, a_mined_transaction_processed_twice_adds_a_payment_of_zero)
{
  chain_fixture f;
  notify_runs runs(f.w);
  const cryptonote::transaction tx = f.pay({{{0, 2}, 2500000}});
  const std::vector<uint64_t> o_indices = f.indices_for(tx);
  const crypto::hash txid = cryptonote::get_transaction_hash(tx);
  for (int i = 0; i < 2; ++i)
    f.w.process_new_transaction(txid, tx, o_indices, 30, 16, 1700000030, false, false, false, {});
  EXPECT_EQ(1u, f.w.m_transfers.size());
  ASSERT_EQ(2u, f.w.m_payments.size());
  std::vector<uint64_t> amounts;
  for (const auto &entry : f.w.m_payments)
  {
    EXPECT_EQ(txid, entry.second.m_tx_hash);
    amounts.push_back(entry.second.m_amount);
    EXPECT_EQ(entry.second.m_amount == 0, entry.second.m_amounts.empty());
  }
  std::sort(amounts.begin(), amounts.end());
  EXPECT_EQ((std::vector<uint64_t>{0, 2500000}), amounts);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{recorder, hex(txid)}}), runs.settle(1));
}

TEST(wallet2_process_tx, coinbase_outputs_by_refresh_type)
{
  struct case_t
  {
    const char *name;
    tools::wallet2::RefreshType type;
    size_t version;
    bool hide_output_0;
    bool credited;
  } cases[] = {
    {"full, version 1", tools::wallet2::RefreshFull, 1, false, true},
    {"no coinbase", tools::wallet2::RefreshNoCoinbase, 1, false, false},
    {"no coinbase, version 2", tools::wallet2::RefreshNoCoinbase, 2, false, false},
    {"optimize, version 1", tools::wallet2::RefreshOptimizeCoinbase, 1, false, true},
    {"optimize, version 2", tools::wallet2::RefreshOptimizeCoinbase, 2, false, true},
    {"optimize, version 1, output 0 not ours", tools::wallet2::RefreshOptimizeCoinbase, 1, true, false},
    {"full, version 1, output 0 not ours", tools::wallet2::RefreshFull, 1, true, true},
    {"optimize, version 2, output 0 not ours", tools::wallet2::RefreshOptimizeCoinbase, 2, true, true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    chain_fixture f;
    f.w.set_refresh_type(c.type);
    cryptonote::transaction miner;
    ASSERT_TRUE(cryptonote::construct_miner_tx(50, 0, 0, 0, 0, f.owner.address(), miner, {}, 10, 1));
    ASSERT_GE(miner.vout.size(), 2u);
    // The same outputs as a version-2 coinbase: stated amounts, no RingCT.
    miner.version = c.version;
    uint64_t expected = cryptonote::get_outs_money_amount(miner);
    if (c.hide_output_0)
    {
      expected -= miner.vout[0].amount;
      crypto::public_key random_key;
      crypto::secret_key random_sec;
      crypto::generate_keys(random_key, random_sec);
      miner.vout[0].target = cryptonote::txout_to_key{random_key};
    }
    miner.invalidate_hashes();
    f.mine(miner, 50, true);
    uint64_t received = 0;
    for (const auto &td : f.w.m_transfers)
    {
      received += td.m_amount;
      EXPECT_EQ(c.version == 2, td.m_rct);
    }
    EXPECT_EQ(c.credited ? expected : 0, received);
    ASSERT_EQ(c.credited ? 1u : 0u, f.w.m_payments.size());
    if (c.credited)
    {
      EXPECT_TRUE(f.w.m_payments.begin()->second.m_coinbase);
      EXPECT_EQ(0u, f.w.m_payments.begin()->second.m_fee);
      EXPECT_EQ(expected, f.w.m_payments.begin()->second.m_amount);
    }
  }
}

// Without a transaction public key nothing can be received, but the inputs
// may still spend owned outputs.
TEST(wallet2_process_tx, a_transaction_without_public_key_is_skipped_but_its_inputs_count)
{
  for (const bool ignore_callbacks : {false, true})
  {
    SCOPED_TRACE(ignore_callbacks ? "callbacks suppressed" : "callbacks on");
    chain_fixture f;
    f.mine(f.pay({{{0, 0}, 4000000}}), 10);
    cryptonote::transaction spend = f.spend({0}, 3000000, {});
    spend.extra.clear();
    spend.invalidate_hashes();
    f.logs.take();
    f.calls = calls_t();
    f.mine(spend, 12, false, {}, ignore_callbacks);

    std::ostringstream txid;
    txid << cryptonote::get_transaction_hash(spend);
    const std::vector<std::string> warnings = f.messages(el::Level::Warning);
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(),
                            "Public key wasn't found in the transaction extra. Skipping transaction " + txid.str()));
    EXPECT_EQ(ignore_callbacks ? 0u : 1u, f.calls.skipped);
    EXPECT_TRUE(f.w.is_spent(0, true));
    EXPECT_EQ(ignore_callbacks ? 0u : 1u, f.calls.spent.size());
  }
}

// A second public key: outputs found under the first are not tested again,
// and the end of the keys ends the loop without a warning.
TEST(wallet2_process_tx, a_second_public_key_adds_no_output_twice)
{
  chain_fixture f;
  cryptonote::transaction tx = f.pay({{{0, 0}, 1000000}, {{0, 1}, 2000000}});
  ASSERT_TRUE(cryptonote::add_tx_pub_key_to_extra(tx, cryptonote::get_tx_pub_key_from_extra(tx)));
  tx.invalidate_hashes();
  f.logs.take();
  f.mine(tx, 15);
  EXPECT_EQ(2u, f.w.m_transfers.size());
  EXPECT_EQ(3000000u, f.unspent_total());
  for (const auto &td : f.w.m_transfers)
    EXPECT_EQ(0u, td.m_pk_index);
  const std::vector<std::string> warnings = f.messages(el::Level::Warning);
  for (const std::string &line : warnings)
    EXPECT_EQ(std::string::npos, line.find("Public key wasn't found"));
}

// The payment id is decrypted under the last public key the loop found: a
// transaction with a second key files its payment under what the id
// decrypts to with that key.
TEST(wallet2_process_tx, an_encrypted_payment_id_is_read_with_the_last_public_key)
{
  crypto::hash8 id;
  std::memcpy(id.data, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  std::string nonce;
  cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(nonce, id);
  std::vector<uint8_t> extra;
  ASSERT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(extra, nonce));
  for (const bool second_key : {false, true})
  {
    SCOPED_TRACE(second_key ? "with a second key" : "one key");
    chain_fixture f;
    cryptonote::transaction tx = f.pay({{{0, 1}, 1000000}}, extra);
    crypto::public_key last = cryptonote::get_tx_pub_key_from_extra(tx);
    if (second_key)
    {
      crypto::secret_key sec;
      crypto::generate_keys(last, sec);
      ASSERT_TRUE(cryptonote::add_tx_pub_key_to_extra(tx, last));
      tx.invalidate_hashes();
    }
    crypto::hash8 expected = id;
    if (second_key)
    {
      // What the sender encrypted, opened with the wrong key.
      std::vector<cryptonote::tx_extra_field> fields;
      cryptonote::parse_tx_extra(tx.extra, fields);
      cryptonote::tx_extra_nonce n;
      ASSERT_TRUE(cryptonote::find_tx_extra_field_by_type(fields, n));
      ASSERT_TRUE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(n.nonce, expected));
      ASSERT_TRUE(tx_test::software_device().encrypt_payment_id(expected, crypto::clear_torsion(last),
                                                               f.w.m_account.get_keys().m_view_secret_key));
      ASSERT_FALSE(expected == id);
    }
    f.mine(tx, 18);
    ASSERT_EQ(1u, f.w.m_payments.size());
    crypto::hash key = crypto::null_hash;
    std::memcpy(key.data, expected.data, 8);
    EXPECT_EQ(key, f.w.m_payments.begin()->first);
  }
}

TEST(wallet2_process_tx, a_failed_derivation_finds_nothing_under_that_key)
{
  chain_fixture f;
  cryptonote::transaction tx = f.pay({{{0, 0}, 1000000}});
  // A key that is no curve point: the derivation fails.
  crypto::public_key bad;
  std::memset(&bad, 0xff, sizeof(bad));
  ASSERT_TRUE(cryptonote::remove_field_from_tx_extra(tx.extra, typeid(cryptonote::tx_extra_pub_key)));
  ASSERT_TRUE(cryptonote::add_tx_pub_key_to_extra(tx, bad));
  tx.invalidate_hashes();
  f.logs.take();
  EXPECT_NO_THROW(f.mine(tx, 16));
  EXPECT_TRUE(f.w.m_transfers.empty());
  EXPECT_TRUE(f.w.m_payments.empty());
  std::ostringstream txid;
  txid << cryptonote::get_transaction_hash(tx);
  EXPECT_TRUE(contains(f.messages(el::Level::Warning),
                       "Failed to generate key derivation from tx pubkey in " + txid.str() + ", skipping"));
}

TEST(wallet2_process_tx, precomputed_data_for_other_keys_is_refused)
{
  chain_fixture f;
  const cryptonote::transaction tx = f.pay({{{0, 0}, 1000000}});
  const cryptonote::transaction other = f.pay({{{0, 0}, 1000000}});
  tools::wallet2::tx_cache_data cache;
  f.w.cache_tx_data(other, cryptonote::get_transaction_hash(other), cache);
  cache.tx_extra_fields.clear();
  try
  {
    f.mine(tx, 17, false, cache);
    ADD_FAILURE() << "accepted";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_STREQ("tx_cache_data is out of sync", e.what());
  }
  EXPECT_TRUE(contains(f.messages(el::Level::Error),
                       "tx_cache_data.primary.size() < pk_index || pub_key_field.pub_key != "
                       "tx_cache_data.primary[pk_index - 1].pkey. THROW EXCEPTION: error::wallet_internal_error"));
  EXPECT_TRUE(f.w.m_transfers.empty());
}

namespace
{
  // An output of `amount` at position `index` to `addr`, with the public
  // key the receiver needs; pre-RingCT outputs state their amount.
  cryptonote::tx_out output_to(const cryptonote::account_public_address &addr, bool subaddress, uint64_t amount,
                               size_t index, crypto::public_key &tx_pub)
  {
    crypto::public_key unused;
    crypto::secret_key r;
    crypto::generate_keys(unused, r);
    tx_pub = subaddress ? rct::rct2pk(rct::scalarmultKey(rct::pk2rct(addr.m_spend_public_key), rct::sk2rct(r)))
                        : unused;
    crypto::key_derivation derivation;
    EXPECT_TRUE(crypto::generate_key_derivation(addr.m_view_public_key, r, derivation));
    crypto::public_key key;
    EXPECT_TRUE(crypto::derive_public_key(derivation, index, addr.m_spend_public_key, key));
    cryptonote::tx_out out;
    out.amount = amount;
    out.target = cryptonote::txout_to_key{key};
    return out;
  }

  cryptonote::txin_to_key input(uint64_t amount, uint64_t global_index, const crypto::key_image &ki)
  {
    cryptonote::txin_to_key in;
    in.amount = amount;
    in.key_offsets = {global_index};
    in.k_image = ki;
    return in;
  }
}

// Transactions of which the wallet owns only a small input: what it spent
// minus the stated outputs, or minus the RingCT fee, is negative. The fee
// and the amount out it keeps are 0, never a wrapped amount.
TEST(wallet2_process_tx, a_partly_owned_spend_keeps_zero_instead_of_a_negative_amount)
{
  chain_fixture f;
  cryptonote::transaction miner;
  ASSERT_TRUE(cryptonote::construct_miner_tx(60, 0, 0, 0, 0, f.owner.address(), miner, {}, 10, 1));
  f.w.set_refresh_type(tools::wallet2::RefreshFull);
  f.mine(miner, 60, true);
  ASSERT_GE(f.w.m_transfers.size(), 2u);
  const tools::wallet2::transfer_details td0 = f.w.m_transfers[0], td1 = f.w.m_transfers[1];
  crypto::key_image foreign{};
  foreign.data[0] = 9;

  // Version 1, mined: the wallet's input and a large one of someone else,
  // paying a subaddress of account 1.
  cryptonote::transaction v1;
  v1.version = 1;
  v1.vin = {input(td0.m_amount, td0.m_global_output_index, td0.m_key_image), input(100 * td0.m_amount, 7, foreign)};
  crypto::public_key tx_pub;
  v1.vout = {output_to(f.address({1, 0}), true, 90 * td0.m_amount, 0, tx_pub)};
  cryptonote::add_tx_pub_key_to_extra(v1, tx_pub);
  f.mine(v1, 61);
  const crypto::hash v1_id = cryptonote::get_transaction_hash(v1);
  bool found = false;
  for (const auto &p : f.w.m_payments)
    if (p.second.m_tx_hash == v1_id)
    {
      found = true;
      EXPECT_EQ(90 * td0.m_amount, p.second.m_amount);
      EXPECT_EQ(0u, p.second.m_fee);
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(td0.m_amount, f.w.m_confirmed_txs[v1_id].m_amount_in);
  EXPECT_EQ(90 * td0.m_amount, f.w.m_confirmed_txs[v1_id].m_amount_out);

  // Version 2 in the pool, its fee above what the wallet put in.
  cryptonote::transaction v2;
  v2.version = 2;
  v2.vin = {input(0, td1.m_global_output_index, td1.m_key_image), input(0, 7, foreign)};
  v2.rct_signatures.type = rct::rct_type_bulletproof_plus;
  v2.rct_signatures.txnFee = td1.m_amount + 5;
  v2.vout.clear();
  crypto::public_key some_key;
  crypto::secret_key some_sec;
  crypto::generate_keys(some_key, some_sec);
  cryptonote::add_tx_pub_key_to_extra(v2, some_key);
  f.pool(v2);
  const auto it = f.w.m_unconfirmed_txs.find(cryptonote::get_transaction_hash(v2));
  ASSERT_TRUE(it != f.w.m_unconfirmed_txs.end());
  EXPECT_EQ(td1.m_amount, it->second.m_amount_in);
  EXPECT_EQ(0u, it->second.m_amount_out);
}

namespace
{
  // What processing a transaction can change, in forms that compare equal
  // whatever the bucket order of the hash containers.
  struct touched_state
  {
    std::string transfers;
    std::vector<std::string> key_images, pub_keys, confirmed, unconfirmed, payments, pool_payments, subaddresses;
    std::vector<std::vector<std::string>> labels;
    std::vector<std::string> account_tags;
    std::map<std::pair<uint64_t, uint64_t>, size_t> tracker;

    touched_state(tools::wallet2 &w, const std::map<std::pair<uint64_t, uint64_t>, size_t> &tracker_cache)
        : transfers(cache_test::bytes_of(w.m_transfers)), key_images(cache_test::entries(w.m_key_images)),
          pub_keys(cache_test::entries(w.m_pub_keys)), confirmed(cache_test::entries(w.m_confirmed_txs)),
          unconfirmed(cache_test::entries(w.m_unconfirmed_txs)), payments(cache_test::entries(w.m_payments)),
          pool_payments(cache_test::entries(w.m_unconfirmed_payments)),
          subaddresses(cache_test::entries(w.m_subaddresses)), labels(w.m_subaddress_labels),
          account_tags(w.m_account_tags.second), tracker(tracker_cache)
    {
    }
  };

  void expect_same(const touched_state &a, const touched_state &b, const char *what)
  {
    EXPECT_EQ(a.transfers, b.transfers) << what;
    EXPECT_EQ(a.key_images, b.key_images) << what;
    EXPECT_EQ(a.pub_keys, b.pub_keys) << what;
    EXPECT_EQ(a.confirmed, b.confirmed) << what;
    EXPECT_EQ(a.unconfirmed, b.unconfirmed) << what;
    EXPECT_EQ(a.payments, b.payments) << what;
    EXPECT_EQ(a.pool_payments, b.pool_payments) << what;
    EXPECT_EQ(a.subaddresses, b.subaddresses) << what;
    EXPECT_EQ(a.labels, b.labels) << what;
    EXPECT_EQ(a.account_tags, b.account_tags) << what;
    EXPECT_EQ(a.tracker, b.tracker) << what;
  }
}

// The amount check comes after the outputs, spends, uses and records of the
// transaction are in place: a transaction that fails it leaves the wallet
// as it found it, and the same transaction processed honestly afterwards
// counts in full.
TEST(wallet2_process_tx, a_transaction_failing_the_amount_check_leaves_the_wallet_as_it_was)
{
  struct case_t
  {
    const char *what;
    bool pool;
    bool sent_by_this_wallet; // its unconfirmed record waits for it
  } cases[] = {
      {"mined", false, false},
      {"mined, sent by this wallet", false, true},
      {"in the pool", true, false},
  };
  for (const case_t &c : cases)
  {
    chain_fixture f;
    f.w.m_track_uses = true;
    f.mine(f.pay({{{0, 1}, 5000000}, {{0, 2}, 3000000}}), 10);
    // Change to the spending account, a payment to an account the
    // subaddress table does not hold yet.
    const cryptonote::transaction spend = f.spend({0, 1}, 2000000, {{{0, 4}, 1000000}, {{2, 1}, 4000000}});
    const crypto::hash txid = cryptonote::get_transaction_hash(spend);
    if (c.sent_by_this_wallet)
      f.w.add_unconfirmed_tx(txid, spend, 8000000, {}, crypto::null_hash, 1000000, 0, {1, 2});
    const std::shared_ptr<std::map<std::pair<uint64_t, uint64_t>, size_t>> tracker =
        f.w.create_output_tracker_cache();
    const std::vector<uint64_t> o_indices = c.pool ? std::vector<uint64_t>() : f.indices_for(spend);
    const auto process = [&] {
      f.w.process_new_transaction(txid, spend, o_indices, c.pool ? 0 : 20, 16, 1700000020, false, c.pool, false, {},
                                  tracker.get(), false);
    };

    // A scan that credited one atomic unit more than its outputs hold.
    const touched_state before(f.w, *tracker);
    const tools::wallet2::process_tx_args args{txid,     spend,  o_indices, c.pool ? 0u : 20u, 16,  1700000020,
                                               false,    c.pool, false,     tracker.get(),     false};
    tools::wallet2::process_tx_state faulty;
    faulty.received_total = 1;
    EXPECT_THROW(f.w.process_new_transaction(args, {}, faulty), tools::error::wallet_internal_error) << c.what;
    EXPECT_GT(faulty.received_total, 1u) << c.what << ": the outputs were credited before the check";
    expect_same(before, touched_state(f.w, *tracker), c.what);

    process();
    EXPECT_TRUE(f.w.is_spent(0, false) && f.w.is_spent(1, false)) << c.what;
    if (c.pool)
    {
      EXPECT_EQ(f.w.m_unconfirmed_txs.count(txid), 1u) << c.what;
      EXPECT_EQ(f.w.m_unconfirmed_payments.size(), 1u) << c.what;
    }
    else
    {
      EXPECT_EQ(f.w.m_transfers.size(), 4u) << c.what;
      EXPECT_EQ(f.w.m_subaddress_labels.size(), 3u) << c.what;
      EXPECT_EQ(f.w.m_confirmed_txs.count(txid), 1u) << c.what;
      EXPECT_EQ(f.w.m_unconfirmed_txs.count(txid), 0u) << c.what;
      EXPECT_EQ(f.w.m_transfers[0].m_uses.size(), 1u) << c.what;
    }
  }
}

}  // namespace wallet2_process_tx_test
