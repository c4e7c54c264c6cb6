// Outgoing records and the life of a sent transaction's record: what a
// confirmed record holds for a spend found on the chain, what an unconfirmed
// one holds for a sent transaction, the states the latter goes through while
// the pool is watched (with the spent marks of its inputs), and its end when
// the transaction is mined.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_extra.h"
#include "hex.h"
#include "wallet/wallet2.h"
#include "wallet2_keys_test_support.h"

namespace wallet2_outgoing_test
{
namespace
{
  using utd_t = tools::wallet2::unconfirmed_transfer_details;
  using clock_t_ = std::chrono::system_clock;

  crypto::hash hash_of(const char *text) { return crypto::cn_fast_hash(text, std::strlen(text)); }

  crypto::key_image image_of(const char *text)
  {
    const crypto::hash h = hash_of(text);
    crypto::key_image ki;
    std::memcpy(&ki, &h, sizeof(ki));
    return ki;
  }

  cryptonote::txin_to_key key_input(const crypto::key_image &ki, std::vector<uint64_t> offsets)
  {
    cryptonote::txin_to_key in;
    in.amount = 0;
    in.k_image = ki;
    in.key_offsets = std::move(offsets);
    return in;
  }

  // A spend of two key inputs (a generation input in between, which every
  // step skips), two outputs and a RingCT fee.
  cryptonote::transaction spend_tx(uint8_t version, uint64_t fee, const std::vector<uint8_t> &extra = {})
  {
    cryptonote::transaction tx;
    tx.version = version;
    tx.unlock_time = 42;
    tx.vin.push_back(key_input(image_of("ki 1"), {5, 3, 9}));
    tx.vin.push_back(cryptonote::txin_gen{7});
    tx.vin.push_back(key_input(image_of("ki 2"), {11}));
    for (uint64_t amount : {version == 1 ? 300u : 0u, version == 1 ? 200u : 0u})
    {
      cryptonote::tx_out out;
      out.amount = amount;
      out.target = cryptonote::txout_to_key{};
      tx.vout.push_back(out);
    }
    tx.extra = extra;
    tx.rct_signatures.type = version == 1 ? rct::rct_type_null : rct::rct_type_bulletproof_plus;
    tx.rct_signatures.txnFee = fee;
    return tx;
  }

  std::vector<uint8_t> extra_with_nonce(const std::string &nonce)
  {
    std::vector<uint8_t> extra;
    EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(extra, nonce));
    return extra;
  }
}

TEST(wallet2_outgoing, confirmed_record_defaults)
{
  const tools::wallet2::confirmed_transfer_details ctd;
  EXPECT_EQ(ctd.m_change, 18446744073709551615ull);
  EXPECT_EQ(ctd.m_subaddr_account, 4294967295u);
  EXPECT_EQ(ctd.m_tx.version, 1u);
  EXPECT_EQ(ctd.m_amount_in, 0u);
  EXPECT_EQ(ctd.m_block_height, 0u);
  EXPECT_TRUE(ctd.m_dests.empty());
  EXPECT_EQ(ctd.m_payment_id, crypto::null_hash);
}

TEST(wallet2_outgoing, process_outgoing_creates_a_record_for_a_spend_sent_elsewhere)
{
  crypto::hash plain_id = hash_of("plain payment id");
  std::string plain_nonce, encrypted_nonce;
  cryptonote::set_payment_id_to_tx_extra_nonce(plain_nonce, plain_id);
  crypto::hash8 short_id{};
  short_id.data[0] = 9;
  cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(encrypted_nonce, short_id);

  struct case_t
  {
    const char *what;
    uint8_t version;
    uint64_t fee;
    uint64_t spent;
    std::vector<uint8_t> extra;
    uint64_t amount_out;
    crypto::hash payment_id;
  } cases[] = {
    {"RingCT spend, plain id", 2, 30, 1000, extra_with_nonce(plain_nonce), 970, plain_id},
    // The key to an encrypted id is the recipient's.
    {"RingCT spend, encrypted id", 2, 30, 1000, extra_with_nonce(encrypted_nonce), 970, crypto::null_hash},
    {"version 1: the written amounts", 1, 0, 1000, {}, 500, crypto::null_hash},
    // Owning only some inputs may mean spending less than the fee.
    {"spent below the fee", 2, 30, 20, {}, 0, crypto::null_hash},
    {"unparsable extra", 2, 30, 1000, {0x02, 0xff}, 970, crypto::null_hash},
  };
  for (const auto &c : cases)
  {
    auto w = wallet_test::make_wallet();
    const crypto::hash txid = hash_of(c.what);
    const cryptonote::transaction tx = spend_tx(c.version, c.fee, c.extra);
    w->process_outgoing(txid, tx, 77, 1600000000, c.spent, 123, 1, {0, 2});
    ASSERT_EQ(w->m_confirmed_txs.count(txid), 1u) << c.what;
    const auto &ctd = w->m_confirmed_txs[txid];
    EXPECT_EQ(ctd.m_amount_in, c.spent) << c.what;
    EXPECT_EQ(ctd.m_amount_out, c.amount_out) << c.what;
    EXPECT_EQ(ctd.m_change, 123u) << c.what;
    EXPECT_EQ(ctd.m_payment_id, c.payment_id) << c.what;
    EXPECT_EQ(ctd.m_subaddr_account, 1u) << c.what;
    EXPECT_EQ(ctd.m_subaddr_indices, (std::set<uint32_t>{0, 2})) << c.what;
    EXPECT_EQ(ctd.m_block_height, 77u) << c.what;
    EXPECT_EQ(ctd.m_timestamp, 1600000000u) << c.what;
    EXPECT_EQ(ctd.m_unlock_time, 42u) << c.what;
    // Neither the prefix nor the destinations can be read from the chain.
    EXPECT_TRUE(ctd.m_tx.vin.empty()) << c.what;
    EXPECT_TRUE(ctd.m_dests.empty()) << c.what;
    const std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> rings{
        {image_of("ki 1"), {5, 3, 9}}, {image_of("ki 2"), {11}}};
    EXPECT_EQ(ctd.m_rings, rings) << c.what;
  }
}

TEST(wallet2_outgoing, process_outgoing_on_an_existing_record_refreshes_only_chain_fields)
{
  auto w = wallet_test::make_wallet();
  const crypto::hash txid = hash_of("sent by this wallet");
  tools::wallet2::confirmed_transfer_details before;
  before.m_amount_in = 5;
  before.m_amount_out = 4;
  before.m_change = 1;
  before.m_payment_id = hash_of("mine");
  before.m_subaddr_account = 0;
  before.m_dests.resize(1);
  before.m_rings.push_back({image_of("old"), {1}});
  w->m_confirmed_txs[txid] = before;

  const cryptonote::transaction tx = spend_tx(2, 30);
  for (int pass = 0; pass < 2; ++pass)
    w->process_outgoing(txid, tx, 90 + pass, 1700000000, 1000, 123, 1, {3});
  const auto &ctd = w->m_confirmed_txs[txid];
  EXPECT_EQ(ctd.m_amount_in, 5u);
  EXPECT_EQ(ctd.m_amount_out, 4u);
  EXPECT_EQ(ctd.m_change, 1u);
  EXPECT_EQ(ctd.m_payment_id, hash_of("mine"));
  EXPECT_EQ(ctd.m_subaddr_account, 0u);
  EXPECT_EQ(ctd.m_dests.size(), 1u);
  EXPECT_EQ(ctd.m_block_height, 91u);
  EXPECT_EQ(ctd.m_unlock_time, 42u);
  // The rings are replaced, not appended to, however often it runs.
  ASSERT_EQ(ctd.m_rings.size(), 2u);
  EXPECT_EQ(ctd.m_rings[0].first, image_of("ki 1"));
}

TEST(wallet2_outgoing, add_unconfirmed_tx_records_a_pending_send_once)
{
  auto w = wallet_test::make_wallet();
  const crypto::hash txid = hash_of("sent");
  const cryptonote::transaction tx = spend_tx(2, 30);
  std::vector<cryptonote::tx_destination_entry> dests(2);
  dests[0].amount = 400;
  dests[1].amount = 100;
  const uint64_t before = std::chrono::duration_cast<std::chrono::seconds>(clock_t_::now().time_since_epoch()).count();
  // A second call for the same transaction (the pool seeing it again) must
  // not list its rings twice.
  for (int pass = 0; pass < 2; ++pass)
    w->add_unconfirmed_tx(txid, tx, 1000, dests, hash_of("pid"), 470, 1, {2});
  const uint64_t after = std::chrono::duration_cast<std::chrono::seconds>(clock_t_::now().time_since_epoch()).count();

  ASSERT_EQ(w->m_unconfirmed_txs.size(), 1u);
  const utd_t &utd = w->m_unconfirmed_txs[txid];
  EXPECT_EQ(utd.m_amount_in, 1000u);
  EXPECT_EQ(utd.m_amount_out, 970u);
  EXPECT_EQ(utd.m_change, 470u);
  EXPECT_EQ(utd.m_state, utd_t::pending);
  EXPECT_EQ(utd.m_payment_id, hash_of("pid"));
  EXPECT_EQ(utd.m_dests.size(), 2u);
  EXPECT_EQ(utd.m_subaddr_account, 1u);
  EXPECT_EQ(utd.m_subaddr_indices, std::set<uint32_t>{2});
  EXPECT_EQ(utd.m_tx.vin.size(), 3u);
  EXPECT_EQ(utd.m_tx.unlock_time, 42u);
  EXPECT_GE(utd.m_sent_time, before);
  EXPECT_LE(utd.m_sent_time, after);
  EXPECT_GE(utd.m_timestamp, utd.m_sent_time);
  ASSERT_EQ(utd.m_rings.size(), 2u);
  EXPECT_EQ(utd.m_rings[1].second, std::vector<uint64_t>{11});
}

TEST(wallet2_outgoing, rings_go_to_the_ring_database_when_there_is_one)
{
  auto w = wallet_test::make_wallet(cryptonote::TESTNET);
  w->m_account.generate();
  const cryptonote::transaction tx = spend_tx(2, 30);
  EXPECT_FALSE(w->add_rings(tx));
  EXPECT_FALSE(w->remove_rings(tx));

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("wallet2_outgoing_ringdb_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(w->set_ring_database(dir.string()));
  EXPECT_TRUE(w->add_rings(tx));
  std::vector<uint64_t> ring;
  ASSERT_TRUE(w->m_ringdb->get_ring(w->get_ringdb_key(), image_of("ki 1"), ring));
  EXPECT_EQ(ring, cryptonote::relative_output_offsets_to_absolute({5, 3, 9}));

  // A confirmed spend found on the chain records its rings too.
  w->process_outgoing(hash_of("t"), spend_tx(2, 30), 1, 1, 1000, 0, 0, {});
  EXPECT_TRUE(w->remove_rings(tx));
  EXPECT_FALSE(w->m_ringdb->get_ring(w->get_ringdb_key(), image_of("ki 1"), ring));
  w->set_ring_database("");
  std::filesystem::remove_all(dir);
}

namespace
{
  // A wallet owning the outputs that the record's two key inputs spend, the
  // second already marked spent in a block at height 50.
  struct lifecycle_rig
  {
    lifecycle_rig()
    {
      w = wallet_test::make_wallet();
      for (const char *name : {"ki 1", "ki 2", "ki other"})
      {
        tools::wallet2::transfer_details td;
        td.m_key_image = image_of(name);
        td.m_key_image_known = true;
        w->m_key_images[td.m_key_image] = w->m_transfers.size();
        w->m_transfers.push_back(td);
      }
      w->m_transfers[1].m_spent = true;
      w->m_transfers[1].m_spent_height = 50;
      record.m_tx = spend_tx(2, 30);
      // An input whose key image maps to a transfer holding another one is left alone.
      record.m_tx.vin.push_back(key_input(image_of("ki stale"), {1}));
      w->m_key_images[image_of("ki stale")] = 2;
      // And one whose index is out of range.
      record.m_tx.vin.push_back(key_input(image_of("ki gone"), {1}));
      w->m_key_images[image_of("ki gone")] = 99;
      record.m_sent_time = sent;
    }

    std::unique_ptr<tools::wallet2> w;
    utd_t record;
    const uint64_t sent = 1700000000;
  };
}

TEST(wallet2_outgoing, unconfirmed_lifecycle_table)
{
  using s = utd_t;
  struct case_t
  {
    const char *what;
    int from;
    bool seen;
    bool incremental;
    bool refreshed;
    int64_t seconds_after_send;
    int to;
    bool input_1_spent; // was unspent before
    bool input_2_spent; // was spent before, at input_2_height
    uint64_t input_2_height = 50;
  } cases[] = {
    {"pending, seen in pool", s::pending, true, false, true, 10, s::pending_in_pool, true, true},
    {"in pool, seen again", s::pending_in_pool, true, true, true, 10, s::pending_in_pool, true, true},
    {"failed, seen again", s::failed, true, false, false, 9000, s::pending_in_pool, true, true},
    {"in pool, missing from a full listing", s::pending_in_pool, false, false, false, 10, s::pending, false, true},
    {"in pool, missing from incremental data", s::pending_in_pool, false, true, true, 9000, s::pending_in_pool, false,
     true},
    {"pending 500 s after sending", s::pending, false, false, true, 500, s::pending, false, true},
    // Failing frees what the record marked; a spend a block holds (another
    // transaction of the same output) stays.
    {"pending 501 s after sending", s::pending, false, false, true, 501, s::failed, false, true},
    {"pending 501 s, incremental", s::pending, false, true, true, 501, s::failed, false, true},
    {"pending 501 s, input spent outside a block", s::pending, false, false, true, 501, s::failed, false, false, 0},
    {"pending 501 s, not refreshed", s::pending, false, false, false, 501, s::pending, false, true},
    {"pending for a day, not refreshed", s::pending, false, false, false, 86400, s::pending, false, true},
    // A full listing without it brings it back to pending, which can then fail at once.
    {"in pool, missing long after", s::pending_in_pool, false, false, true, 9000, s::failed, false, true},
    {"in pool, missing long after, input spent outside a block", s::pending_in_pool, false, false, true, 9000,
     s::failed, false, false, 0},
    {"failed, missing", s::failed, false, false, true, 9000, s::failed, false, true},
  };
  for (const auto &c : cases)
  {
    lifecycle_rig r;
    r.w->m_transfers[1].m_spent_height = c.input_2_height;
    r.record.m_state = static_cast<decltype(r.record.m_state)>(c.from);
    const clock_t_::time_point now =
        clock_t_::time_point(std::chrono::seconds(r.sent)) + std::chrono::seconds(c.seconds_after_send);
    r.w->process_unconfirmed_transfer(c.incremental, hash_of("tx"), r.record, c.seen, now, c.refreshed);
    EXPECT_EQ(static_cast<int>(r.record.m_state), c.to) << c.what;
    EXPECT_EQ(r.w->m_transfers[0].m_spent, c.input_1_spent) << c.what;
    EXPECT_EQ(r.w->m_transfers[1].m_spent, c.input_2_spent) << c.what;
    // Spent again from the pool means no height yet; the one already spent keeps its own.
    EXPECT_EQ(r.w->m_transfers[0].m_spent_height, 0u) << c.what;
    EXPECT_EQ(r.w->m_transfers[1].m_spent_height, c.input_2_spent ? c.input_2_height : 0u) << c.what;
    EXPECT_FALSE(r.w->m_transfers[2].m_spent) << c.what;
  }
}

// A sent time read from a wallet file can be any 64-bit value; the clock
// counts nanoseconds and holds about 9.22e9 seconds.
TEST(wallet2_outgoing, a_sent_time_beyond_the_clock_never_fails_the_record)
{
  using s = utd_t;
  const clock_t_::time_point late = clock_t_::time_point::max();
  const clock_t_::time_point today = clock_t_::time_point(std::chrono::seconds(1700000000));
  static_assert(std::is_same<clock_t_::duration, std::chrono::nanoseconds>::value, "the rows count in nanoseconds");
  // The last sent time the clock can count 500 seconds past:
  // floor((2^63 - 1) / 1e9) = 9223372036, less 500.
  const uint64_t last = 9223371536;
  struct case_t
  {
    const char *what;
    uint64_t sent;
    clock_t_::time_point now;
    int to;
  } cases[] = {
      {"the largest sent time", UINT64_MAX, today, s::pending},
      {"2^63 seconds", uint64_t(1) << 63, today, s::pending},
      {"2^62 seconds", uint64_t(1) << 62, today, s::pending},
      {"just past the clock's seconds", 9223372037, late, s::pending},
      {"one past the last countable", last + 1, late, s::pending},
      {"the last countable, at the end of the clock", last, late, s::failed},
      {"the last countable, today", last, today, s::pending},
  };
  for (const auto &c : cases)
  {
    lifecycle_rig r;
    r.record.m_state = s::pending;
    r.record.m_sent_time = c.sent;
    r.w->process_unconfirmed_transfer(false, hash_of("tx"), r.record, false, c.now, true);
    EXPECT_EQ(static_cast<int>(r.record.m_state), c.to) << c.what;
  }
}

TEST(wallet2_outgoing, a_mined_transaction_leaves_the_unconfirmed_records)
{
  // Mined transactions leave the unconfirmed records; with store_tx_info on
  // they become confirmed ones, an existing confirmed record staying as it is.
  struct case_t
  {
    const char *what;
    bool store_tx_info;
    bool confirmed_before;
    bool confirmed_after;
    uint64_t height_after;
  } cases[] = {
    {"stored", true, false, true, 321},
    {"not stored", false, false, false, 0},
    {"already confirmed", true, true, true, 5},
  };
  for (const auto &c : cases)
  {
    auto w = wallet_test::make_wallet();
    w->store_tx_info(c.store_tx_info);
    const crypto::hash txid = hash_of("mined");
    utd_t &utd = w->m_unconfirmed_txs[txid];
    utd.m_tx = spend_tx(2, 30);
    utd.m_amount_in = 1000;
    utd.m_dests.resize(2);
    if (c.confirmed_before)
      w->m_confirmed_txs[txid].m_block_height = 5;
    w->m_unconfirmed_txs[hash_of("other")];

    w->process_unconfirmed(hash_of("unknown"), cryptonote::transaction(), 321);
    EXPECT_EQ(w->m_unconfirmed_txs.size(), 2u) << c.what;
    w->process_unconfirmed(txid, cryptonote::transaction(), 321);
    EXPECT_EQ(w->m_unconfirmed_txs.count(txid), 0u) << c.what;
    EXPECT_EQ(w->m_unconfirmed_txs.size(), 1u) << c.what;
    ASSERT_EQ(w->m_confirmed_txs.count(txid), c.confirmed_after ? 1u : 0u) << c.what;
    if (!c.confirmed_after)
      continue;
    const auto &ctd = w->m_confirmed_txs[txid];
    EXPECT_EQ(ctd.m_block_height, c.height_after) << c.what;
    if (!c.confirmed_before)
    {
      EXPECT_EQ(ctd.m_amount_in, 1000u) << c.what;
      EXPECT_EQ(ctd.m_dests.size(), 2u) << c.what;
      EXPECT_EQ(ctd.m_unlock_time, 42u) << c.what;
    }
  }
}

TEST(wallet2_outgoing, lifecycle_log_names_the_input_position)
{
  lifecycle_rig r;
  // Spent outside a block, so that failing frees it too.
  r.w->m_transfers[1].m_spent_height = 0;
  const crypto::hash txid = hash_of("tx");
  const std::string id = "<" + larch::to_hex::string(larch::as_byte_span(txid)) + ">";
  auto ki_text = [](const char *name) {
    return "<" + larch::to_hex::string(larch::as_byte_span(image_of(name))) + ">";
  };
  const clock_t_::time_point late = clock_t_::time_point(std::chrono::seconds(r.sent + 501));
  struct step_t
  {
    bool seen;
    std::vector<std::string> lines;
  } steps[] = {
    // Input 2 (the third) is already spent: only input 0 is reset.
    {true,
     {"Pending txid " + id + " seen in pool, marking as pending in pool",
      "Resetting spent status for output 0: " + ki_text("ki 1") + " (spent=1)"}},
    {false,
     {"Already seen txid " + id + " vanished from pool, marking as pending",
      "Pending txid " + id + " not in pool after 500 seconds, marking as failed",
      "Resetting spent status for output 0: " + ki_text("ki 1") + " (spent=0)",
      "Resetting spent status for output 2: " + ki_text("ki 2") + " (spent=0)"}},
  };
  for (const auto &step : steps)
  {
    common_test::log_records logs("wallet.wallet2:INFO", {"wallet.wallet2"});
    r.w->process_unconfirmed_transfer(false, txid, r.record, step.seen, late, true);
    EXPECT_EQ(logs.messages("wallet.wallet2"), step.lines);
  }
}

}  // namespace wallet2_outgoing_test
