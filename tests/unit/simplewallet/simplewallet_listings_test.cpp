// The transfer listing: index-list arguments, the rows built from the
// wallet's records, their order and the lines of show_transfers.
#include <algorithm>
#include <iostream>
#include <limits>
#include <regex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "daemon_links.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "shell_test_io.h"
#include "listing_test_support.h"
#include "../common/log_records.h"
#include "wallet2_fork_rig.h"

namespace simplewallet_listings_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;

  using listing_test::bare_wallet;
  using listing_test::hash_of;
  using listing_test::hex;
  using listing_test::shell_with_wallet;

  // Every record it builds sits in account 0; `minor` alone picks the subaddress. The id is a
  // single byte spread by hash_of, so a test finds the row again with the same byte.
  tools::wallet2::payment_details payment(uint64_t height, uint64_t amount, uint32_t minor, unsigned char txid,
                                          uint64_t unlock_time = 0, bool coinbase = false)
  {
    tools::wallet2::payment_details pd;
    pd.m_tx_hash = hash_of(txid);
    pd.m_amount = amount;
    pd.m_block_height = height;
    pd.m_unlock_time = unlock_time;
    // The time follows from the height, so a test can work out the printed date: height 900 gives
    // 1700000900, the value the show_transfers test formats for its expected line.
    pd.m_timestamp = 1700000000 + height;
    pd.m_coinbase = coinbase;
    pd.m_subaddr_index = {0, minor};
    return pd;
  }
}

// The table pairs each argument with the set and the message expected from it. Parsing stops at
// the first bad token, so "index=1,x,y" names x and leaves y unmentioned. 4294967295 is the
// largest uint32_t and is taken; one more is refused, not wrapped to 0. An argument without the
// exact lower-case "index=" is refused with no message.
TEST(parse_subaddress_index_list, reads_digits_only_and_reports_the_first_bad_token)
{
  struct case_t
  {
    std::string arg;
    bool ok;
    // Empty for each refusal, even where good tokens came first: "index=1,x,y" must not leave 1
    // behind.
    std::set<uint32_t> indices;
    std::string printed;
  } cases[] = {
    {"index=3,1,3", true, {1, 3}, ""},
    {"index=007", true, {7}, ""},
    {"index=0,4294967295", true, {0, 4294967295u}, ""},
    {"index=", false, {}, "Error: failed to parse index: \n"},
    {"index=1,,2", false, {}, "Error: failed to parse index: \n"},
    {"index=1,", false, {}, "Error: failed to parse index: \n"},
    {"index=,1", false, {}, "Error: failed to parse index: \n"},
    {"index=-1", false, {}, "Error: failed to parse index: -1\n"},
    {"index=+1", false, {}, "Error: failed to parse index: +1\n"},
    {"index= 1", false, {}, "Error: failed to parse index:  1\n"},
    {"index=1,x,y", false, {}, "Error: failed to parse index: x\n"},
    {"index=4294967296", false, {}, "Error: failed to parse index: 4294967296\n"},
    {"Index=1", false, {}, ""},
    {"index", false, {}, ""},
    {"", false, {}, ""},
  };
  for (const auto &c : cases)
  {
    // The 99 stands for leftovers from an earlier use. No case expects it, so the parser has to
    // replace the set's contents whether it accepts or refuses the argument.
    std::set<uint32_t> got = {99};
    captured_stdout cap;
    const bool ok = cryptonote::parse_subaddress_index_list(c.arg, got);
    EXPECT_EQ(c.ok, ok) << c.arg;
    EXPECT_EQ(c.indices, got) << c.arg;
    EXPECT_EQ(c.printed, cap.text()) << c.arg;
  }
}

TEST(transfer_listing, incoming_rows_carry_lock_state_payment_id_and_receiving_address)
{
  shell_with_wallet s(bare_wallet(1005));
  tools::wallet2 &w = *s.wallet;

  // The braces zero the whole hash, and only bytes 0 and 7 are set below. With nothing beyond the
  // first eight bytes the listing prints the short form of 16 hex digits, here 12000000000000ab.
  crypto::hash short_id{};
  short_id.data[0] = 0x12;
  short_id.data[7] = 0xab;
  crypto::hash long_id = hash_of(0x5c);
  // Height 1000 with no unlock time of its own: the ten-block rule leaves 1010 - 1005 = 5 blocks.
  // The record below asks for height 1020, and 1020 - 1005 = 15 is the longer wait, so that one is
  // shown.
  w.m_payments.emplace(short_id, payment(1000, 1500000000000, 1, 1));
  w.m_payments.emplace(crypto::null_hash, payment(1000, 2, 2, 2, 1020));
  w.m_payments.emplace(long_id, payment(900, 3, 0, 3, 0, true));
  // Notes are kept apart from the payments and joined to a row by transaction hash, so just the
  // row of transaction 2 shows one.
  w.m_tx_notes[hash_of(2)] = "rent";

  struct case_t
  {
    unsigned char txid;
    std::string type;
    std::string unlocked;
    std::string payment_id;
    uint32_t minor;
    std::string note;
  } cases[] = {
    // Ten blocks after 1000 it unlocks: at height 1005, 5 are left.
    {1, "in", "5 blks", "12000000000000ab", 1, ""},
    // An unlock height beyond those ten decides.
    {2, "in", "15 blks", "0000000000000000", 2, "rent"},
    {3, "block", "unlocked", "", 0, ""},
  };
  // The long id has all 32 bytes in use and is printed in full, as 64 hex digits: "5c" repeated 32
  // times.
  for (int i = 0; i < 32; ++i)
    cases[2].payment_id += "5c";

  // "in" takes in block rewards as well, which is why the row of type "block" is among the three.
  const std::vector<simple_wallet::transfer_view> rows = s.rows({"in"});
  ASSERT_EQ(3u, rows.size());
  for (const auto &c : cases)
  {
    // Two payments share height 1000, so the rows are looked up by hash and nothing here rests on
    // which of the two comes first.
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const simple_wallet::transfer_view &r) {
      return r.hash == hash_of(c.txid);
    });
    // This has to be an ASSERT: the checks below dereference the iterator, which must not happen
    // at the end of the vector.
    ASSERT_NE(rows.end(), it) << int(c.txid);
    EXPECT_EQ(c.type, it->type);
    EXPECT_EQ(c.type, it->direction);
    EXPECT_TRUE(it->confirmed);
    EXPECT_EQ(c.unlocked, it->unlocked) << int(c.txid);
    EXPECT_EQ(c.payment_id, it->payment_id);
    EXPECT_EQ(std::set<uint32_t>{c.minor}, it->index);
    EXPECT_EQ(c.note, it->note);
    EXPECT_EQ(0u, it->fee);
    // An incoming row names one output, the receiving subaddress, and that output carries the
    // row's whole amount.
    ASSERT_EQ(1u, it->outputs.size());
    EXPECT_EQ(w.get_subaddress_as_str({0, c.minor}), it->outputs[0].first);
    EXPECT_EQ(it->amount, it->outputs[0].second);
  }

  // "coinbase" keeps only the reward.
  const std::vector<simple_wallet::transfer_view> coinbase = s.rows({"coinbase"});
  ASSERT_EQ(1u, coinbase.size());
  EXPECT_EQ(hash_of(3), coinbase[0].hash);
}

TEST(transfer_listing, arguments_select_kinds_subaddresses_and_heights)
{
  // The records give every filter something to keep and something to drop: payments on both sides
  // of heights 100 and 200 and on two subaddresses, one confirmed spend at 150, one pending and
  // one failed spend. The first table covers what is accepted, the second what is refused.
  shell_with_wallet s(bare_wallet(2000));
  tools::wallet2 &w = *s.wallet;
  const uint64_t heights[] = {100, 101, 200, 201};
  unsigned char id = 1;
  // Ids run from 1 to 4, so the minors alternate: heights 100 and 200 go to minor 1, heights 101
  // and 201 to minor 0. "index=1" therefore finds two rows, and "index=0" above 150 only the one
  // at 201.
  for (uint64_t h : heights)
    w.m_payments.emplace(crypto::null_hash, payment(h, 10, static_cast<uint32_t>(id % 2), id)), ++id;

  tools::wallet2::confirmed_transfer_details out;
  out.m_block_height = 150;
  // The fee is 100 - 90 = 10. Of the 90 sent on, 30 came back as change, which leaves the listed
  // amount of 60.
  out.m_amount_in = 100;
  out.m_amount_out = 90;
  out.m_change = 30;
  out.m_subaddr_account = 0;
  out.m_subaddr_indices = {0};
  w.m_confirmed_txs[hash_of(0xa0)] = out;

  tools::wallet2::unconfirmed_transfer_details pending;
  pending.m_subaddr_account = 0;
  pending.m_timestamp = 20;
  w.m_unconfirmed_txs[hash_of(0xb0)] = pending;
  // Copied before the state and time are changed, so the two records differ in nothing else. The
  // failed one is listed first under "out", ahead of the pending one.
  tools::wallet2::unconfirmed_transfer_details failed = pending;
  failed.m_state = tools::wallet2::unconfirmed_transfer_details::failed;
  failed.m_timestamp = 10;
  w.m_unconfirmed_txs[hash_of(0xb1)] = failed;

  struct case_t
  {
    // A bare number after the kind is the lower height, a second one the upper. Height limits
    // apply to confirmed rows only: "out 0 149" drops the spend at 150 but keeps the failed and
    // pending ones. In "149 x=y z" the word with "=" ends the heights, so z is handed back instead
    // of being refused as a max_height.
    std::vector<std::string> args;
    std::vector<std::string> kinds; // type of each row, in order
    std::vector<std::string> left;  // arguments left for the caller
  } cases[] = {
    {{"out"}, {"out", "failed", "pending"}, {}},
    {{"outgoing", "extra=1"}, {"out", "failed", "pending"}, {"extra=1"}},
    {{"failed"}, {"failed"}, {}},
    {{"in", "100", "200"}, {"in", "in"}, {}},
    {{"incoming", "index=1"}, {"in", "in"}, {}},
    {{"in", "index=0", "150"}, {"in"}, {}},
    {{"in", "+200"}, {"in"}, {}},
    {{"out", "0", "149"}, {"failed", "pending"}, {}},
    {{"out", "149", "x=y", "z"}, {"out", "failed", "pending"}, {"x=y", "z"}},
  };
  for (const auto &c : cases)
  {
    // get_transfers removes from the vector what it has understood, so it works on a copy. What
    // remains is compared with `left` afterwards.
    std::vector<std::string> args = c.args;
    std::vector<simple_wallet::transfer_view> rows;
    captured_stdout cap;
    ASSERT_TRUE(s.shell.get_transfers(args, rows)) << c.args[0] << cap.text();
    std::vector<std::string> kinds;
    for (const auto &r : rows)
      kinds.push_back(r.type);
    EXPECT_EQ(c.kinds, kinds) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(c.left, args);
  }

  // "in 100 200": heights above 100 and up to 200.
  const std::vector<simple_wallet::transfer_view> in = s.rows({"in", "100", "200"});
  ASSERT_EQ(2u, in.size());
  // The block field is a variant: a confirmed row holds its height as a number, an unconfirmed one
  // a word such as "pending". boost::get throws when asked for the type that is not held.
  EXPECT_EQ(101u, boost::get<uint64_t>(in[0].block));
  EXPECT_EQ(200u, boost::get<uint64_t>(in[1].block));

  // The outgoing row: fee in minus out, amount without change and fee.
  const std::vector<simple_wallet::transfer_view> outs = s.rows({"out"});
  ASSERT_FALSE(outs.empty());
  // The confirmed spend comes first, followed by the failed and the pending one, which is why the
  // word "pending" is looked for at index 2.
  EXPECT_EQ(10u, outs[0].fee);
  EXPECT_EQ(60u, outs[0].amount);
  EXPECT_EQ("-", outs[0].unlocked);
  EXPECT_EQ(std::string("pending"), boost::get<std::string>(outs[2].block));

  // With no kind given, the first word is already read as a height, so a lone "x" is a bad
  // min_height. 18446744073709551616 is 2^64, one above the largest uint64_t, and must be refused
  // rather than wrapped to 0.
  struct refusal_t
  {
    std::vector<std::string> args;
    std::string printed;
  } refusals[] = {
    {{"x"}, "Error: bad min_height parameter: x\n"},
    {{"in", "100", "y"}, "Error: bad max_height parameter: y\n"},
    {{"in", "index=1,a"}, "Error: failed to parse index: a\n"},
    {{"all", "18446744073709551616"}, "Error: bad min_height parameter: 18446744073709551616\n"},
  };
  for (const auto &r : refusals)
  {
    // Starts as true, so the check below passes only if the call reports the refusal.
    bool ok = true;
    std::string printed;
    EXPECT_TRUE(s.rows(r.args, &ok, &printed).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.printed, printed);
  }
}

TEST(transfer_listing, outgoing_destinations_and_the_no_change_marker)
{
  // The three destinations cover the three ways an address gets its text: as typed by the user,
  // encoded as a subaddress, or joined with the payment id into an integrated address. Their
  // amounts 1, 2 and 3 are listed as stored and are not summed into the row's amount.
  shell_with_wallet s(bare_wallet(500));
  tools::wallet2 &w = *s.wallet;
  cryptonote::account_base other;
  other.generate();
  const cryptonote::account_public_address addr = other.get_keys().m_account_address;

  // Bytes 0 to 7 become 1 to 8 and the rest stay zero, so the id counts as a short one and prints
  // as 0102030405060708.
  crypto::hash pid{};
  for (int i = 0; i < 8; ++i)
    pid.data[i] = static_cast<char>(i + 1);
  tools::wallet2::confirmed_transfer_details out;
  out.m_block_height = 300;
  out.m_amount_in = 1000;
  out.m_amount_out = 990;
  out.m_subaddr_account = 0;
  out.m_payment_id = pid;
  cryptonote::tx_destination_entry typed, sub, integrated;
  // The typed text wins over the address set beside it: the row shows "typed-text", not an
  // encoding of addr.
  typed.original = "typed-text";
  typed.amount = 1;
  typed.addr = addr;
  sub.amount = 2;
  sub.addr = addr;
  sub.is_subaddress = true;
  integrated.amount = 3;
  integrated.addr = addr;
  integrated.is_integrated = true;
  out.m_dests = {typed, sub, integrated};
  w.m_confirmed_txs[hash_of(7)] = out;

  const std::vector<simple_wallet::transfer_view> rows = s.rows({"out"});
  ASSERT_EQ(1u, rows.size());
  crypto::hash8 short_pid;
  // An integrated address carries an eight-byte id, so the expected text is built from the first
  // eight bytes of the stored hash.
  std::copy(pid.data, pid.data + 8, short_pid.data);
  const std::vector<std::pair<std::string, uint64_t>> expected = {
    {"typed-text", 1},
    {cryptonote::get_account_address_as_str(cryptonote::TESTNET, true, addr), 2},
    {cryptonote::get_account_integrated_address_as_str(cryptonote::TESTNET, addr, short_pid), 3},
  };
  EXPECT_EQ(expected, rows[0].outputs);
  // No change recorded: amount is everything in but the fee.
  EXPECT_EQ(10u, rows[0].fee);
  // m_change was never set on the record, and its default stands for "not recorded". Taking it for
  // a real amount would spoil the subtraction; without it the row shows 1000 - 10 = 990.
  EXPECT_EQ(990u, rows[0].amount);
  EXPECT_EQ("0102030405060708", rows[0].payment_id);
}

// Each case goes through a confirmed or a pending record and expects the same arithmetic from
// both: fee is in minus out, amount is out minus change. With 1000 in, 990 out and 300 change that
// gives 10 and 690.
TEST(transfer_listing, an_outgoing_amount_is_what_left_less_the_change_and_never_wraps)
{
  struct case_t
  {
    const char *name;
    bool confirmed;
    uint64_t amount_in;
    uint64_t amount_out;
    uint64_t change;
    // Zero when the change exceeds what went out. In unsigned arithmetic 490000000000 -
    // 3000000000000 would come out as 18446741563709551616, while the fee of 10000000000 can still
    // be told.
    uint64_t amount; // listed
    uint64_t fee;    // listed
  } cases[] = {
    {"sent with change", true, 1000, 990, 300, 690, 10},
    {"pending with change", false, 1000, 990, 300, 690, 10},
    // Spent from outputs the wallet owns only partly: it counts 0.5 in and
    // 0.49 out, while 3.0 came back to it. The difference stands for nothing.
    {"confirmed, inputs owned partly", true, 500000000000, 490000000000, 3000000000000, 0, 10000000000},
    {"pending, inputs owned partly", false, 500000000000, 490000000000, 3000000000000, 0, 10000000000},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // A new wallet for each case: both kinds of record use hash_of(7), and a record left from the
    // case before would add a second row.
    shell_with_wallet s(bare_wallet(500));
    tools::wallet2 &w = *s.wallet;
    // Confirmed and unconfirmed spends are separate types in separate maps, so the same numbers
    // are filled in twice. Only the confirmed one has a height.
    if (c.confirmed)
    {
      tools::wallet2::confirmed_transfer_details out;
      out.m_block_height = 300;
      out.m_amount_in = c.amount_in;
      out.m_amount_out = c.amount_out;
      out.m_change = c.change;
      out.m_subaddr_account = 0;
      w.m_confirmed_txs[hash_of(7)] = out;
    }
    else
    {
      tools::wallet2::unconfirmed_transfer_details out;
      out.m_amount_in = c.amount_in;
      out.m_amount_out = c.amount_out;
      out.m_change = c.change;
      out.m_subaddr_account = 0;
      w.m_unconfirmed_txs[hash_of(7)] = out;
    }
    const std::vector<simple_wallet::transfer_view> rows = s.rows({"out"});
    ASSERT_EQ(1u, rows.size());
    // The type tells which map the row was built from, so a case cannot pass on the other kind of
    // record.
    EXPECT_EQ(c.confirmed ? "out" : "pending", rows[0].type);
    EXPECT_EQ(c.amount, rows[0].amount);
    EXPECT_EQ(c.fee, rows[0].fee);
  }
}

TEST(transfer_listing, rows_sort_confirmed_by_height_then_unconfirmed_by_word_and_time)
{
  shell_with_wallet s(bare_wallet(1000));
  tools::wallet2 &w = *s.wallet;
  // Put in with the higher block first, so the ascending order checked at the end must come from
  // the listing and not from the order of insertion.
  w.m_payments.emplace(crypto::null_hash, payment(300, 1, 0, 1));
  w.m_payments.emplace(crypto::null_hash, payment(100, 1, 0, 2));
  tools::wallet2::confirmed_transfer_details out;
  out.m_block_height = 200;
  out.m_subaddr_account = 0;
  w.m_confirmed_txs[hash_of(3)] = out;
  // The times are mixed across the two states. Record 6 is the oldest of the four at time 10, yet
  // it must follow both failed ones, because the state's word is compared before the time.
  struct unconfirmed_t
  {
    unsigned char id;
    bool failed;
    uint64_t timestamp;
  } unconfirmed[] = {{4, false, 50}, {5, true, 70}, {6, false, 10}, {7, true, 20}};
  for (const auto &u : unconfirmed)
  {
    tools::wallet2::unconfirmed_transfer_details d;
    d.m_subaddr_account = 0;
    d.m_timestamp = u.timestamp;
    if (u.failed)
      d.m_state = tools::wallet2::unconfirmed_transfer_details::failed;
    w.m_unconfirmed_txs[hash_of(u.id)] = d;
  }
  const std::vector<simple_wallet::transfer_view> rows = s.rows({"out"});
  std::vector<crypto::hash> order;
  for (const auto &r : rows)
    order.push_back(r.hash);
  // The confirmed spend 3 leads. Then "failed" sorts before "pending": 7 at time 20, 5 at time 70,
  // and after them 6 at time 10 and 4 at time 50. The extra parentheses keep the commas in the
  // braces from being read as further macro arguments.
  EXPECT_EQ((std::vector<crypto::hash>{hash_of(3), hash_of(7), hash_of(5), hash_of(6), hash_of(4)}), order);

  const std::vector<simple_wallet::transfer_view> in = s.rows({"in"}, nullptr, nullptr);
  ASSERT_GE(in.size(), 2u);
  EXPECT_EQ(100u, boost::get<uint64_t>(in[0].block));
  EXPECT_EQ(300u, boost::get<uint64_t>(in[1].block));
}

TEST(transfer_listing, pool_failure_is_reported_and_the_rest_still_listed)
{
  // No daemon: the pool query fails, the confirmed rows remain.
  shell_with_wallet s(bare_wallet(1000));
  s.wallet->m_payments.emplace(crypto::null_hash, payment(500, 1, 0, 1));
  tools::wallet2::unconfirmed_transfer_details pending;
  pending.m_subaddr_account = 0;
  s.wallet->m_unconfirmed_txs[hash_of(2)] = pending;
  // Starts as false, so the call itself must report success although the pool query failed.
  bool ok = false;
  std::string printed;
  const std::vector<simple_wallet::transfer_view> rows = s.rows({}, &ok, &printed);
  EXPECT_TRUE(ok);
  // Position 0 means the message is the first thing printed, with nothing in front of it.
  EXPECT_EQ(0u, printed.find("Error: Failed to get pool state:")) << printed;
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("in", rows[0].type);
  EXPECT_EQ("pending", rows[1].type);
  // The failing query must not leave the shell marked as being in a manual refresh; the flag has
  // to be down again on this path too.
  EXPECT_FALSE(s.tester.in_manual_refresh());
}

// An unlock time above 499999999 is a time stamp: the time left is counted
// from the daemon's clock plus one block time of the rules in force, as the
// wallet itself decides them (and says so in its log). Up to 499999999 it is
// a height, for which no fork is asked about.
TEST(transfer_listing, a_time_stamp_lock_counts_from_the_daemons_clock_by_the_wallets_fork_decision)
{
  // The rig is declared before the shell and so outlives it. The wallet's ownership moves from the
  // rig to the shell below, while `w` keeps pointing at the same object and is valid for as long
  // as `s` lives.
  wallet_fork_test::fork_rig r(16);
  tools::wallet2 *w = r.w.get();
  w->setup_new_blockchain();
  // size() already includes the offset. Taking it off and adding the old offset back leaves 1005
  // minus the hashes really stored, so the wallet stands at height 1005 without holding that many
  // blocks.
  w->m_blockchain.m_offset = 1005 - w->m_blockchain.size() + w->m_blockchain.m_offset;
  shell_with_wallet s(std::move(r.w));
  // Makes the node answer one field of one RPC method with a chosen value. The wallet's proxy
  // caches such answers, so it is invalidated each time; otherwise the next case could still see
  // the clock or fork height of the one before.
  const auto set = [&](const char *method, const char *field, uint64_t value) {
    wallet_node_test::override_params p;
    p.path = "/json_rpc";
    p.method = method;
    p.count = 0;
    p.field = field;
    p.value = value;
    r.client.call("override", p);
    w->node_rpc_proxy().invalidate();
  };

  // With the clock at 1700000000, a stamp 150 s ahead leaves 150 - 120 = 30 seconds under
  // two-minute blocks and 150 - 60 = 90 seconds, shown as "1 minutes", under one-minute blocks.
  // 499999999 is still a height: less 1005 it leaves 499998994 blocks. The stamp long past leaves
  // no time to count, yet the payment is only five blocks deep, so the row is not "unlocked".
  struct case_t
  {
    const char *what;
    uint64_t unlock_time;
    bool v2_forked;
    std::string unlocked;
    // The log line the fork decision must leave, or null where no decision is to be made.
    const char *logged;
  } cases[] = {
      {"the largest height", 499999999, true, "499998994 blks", nullptr},
      {"the smallest time stamp, long past", 500000000, true, "locked", "Using v2 rules"},
      {"150 s ahead with two-minute blocks", 1700000150, true, "30 seconds", "Using v2 rules"},
      {"150 s ahead with one-minute blocks", 1700000150, false, "1 minutes", "Not using v2 rules"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Drops the overrides of the previous case, above all the fork height, which is set only for
    // the one-minute case. The call to set that follows also clears the proxy's cache.
    r.client.call("reset");
    set("get_info", "adjusted_time", 1700000000);
    // A fork height at the largest uint64_t is never reached, so the wallet decides that the
    // two-minute rules are not in force.
    if (!c.v2_forked)
      set("hard_fork_info", "earliest_height", std::numeric_limits<uint64_t>::max());
    // The container accepts several payments under one id, so without the clearing each case would
    // add a row and the check for a single row would fail.
    w->m_payments.clear();
    w->m_payments.emplace(crypto::null_hash, payment(1000, 7, 0, 1, c.unlock_time));

    // Recording starts only after the setup, so the records come from the listing call alone.
    // wallet.wallet2 is raised to DEBUG because the fork lines are logged at that level.
    common_test::log_records logs("*:FATAL,wallet.wallet2:DEBUG", {"wallet.wallet2", "net.http", "default"});
    const std::vector<simple_wallet::transfer_view> rows = s.rows({"in"});
    const std::vector<common_test::record> records = logs.take();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(c.unlocked, rows[0].unlocked);
    for (const char *line : {"Using v2 rules", "Not using v2 rules"})
    {
      const bool found = std::any_of(records.begin(), records.end(), [&](const common_test::record &rec) {
        return rec.category == "wallet.wallet2" && rec.level == el::Level::Debug && rec.message == line;
      });
      // Both lines are checked in every case, so the wrong one must be absent as well as the right
      // one present. The null test comes first because a std::string must not be built from a null
      // pointer.
      EXPECT_EQ(c.logged && std::string(c.logged) == line, found) << line;
    }
  }
}

// The expected lines are put together column by column, with each width written out, so a change
// in width, order or separator shows up as a mismatch. One confirmed incoming row and one pending
// outgoing row cover the two layouts, followed by two refused commands.
TEST(show_transfers, prints_one_fixed_width_line_per_row)
{
  shell_with_wallet s(bare_wallet(1000));
  tools::wallet2 &w = *s.wallet;
  w.m_payments.emplace(crypto::null_hash, payment(900, 1234500000000, 3, 1));
  w.m_tx_notes[hash_of(1)] = "salary";
  tools::wallet2::unconfirmed_transfer_details pending;
  pending.m_subaddr_account = 0;
  pending.m_amount_in = 50;
  pending.m_amount_out = 40;
  pending.m_change = 5;
  // Spent from two subaddresses: the index column joins them as "0, 2".
  pending.m_subaddr_indices = {0, 2};
  pending.m_timestamp = 0;
  w.m_unconfirmed_txs[hash_of(2)] = pending;

  // Pads on the left to the column's width. A text that is already wider is left whole; without
  // the comparison the unsigned subtraction would wrap and ask for a huge string.
  const auto right = [](const std::string &text, std::size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
  };
  const std::string in_out = s.run({"show_transfers", "in"});
  const std::string address = w.get_subaddress_as_str({0, 3});
  // Columns in order: height, direction, lock state, date, amount, hash, payment id, fee, outputs,
  // index and note. An output shows the first six characters of its address and its amount, with
  // twelve decimals: 1234500000000 prints as 1.234500000000.
  const std::string in_line = right("900", 8) + " " + right("in", 6) + " " + "unlocked" + " " +
                              right(tools::get_human_readable_timestamp(1700000900), 25) + " " +
                              right("1.234500000000", 20) + " " + hex(hash_of(1)) + " 0000000000000000 " +
                              "0.000000000000 " + address.substr(0, 6) + ":1.234500000000 3 - salary\n";
  // "in" asks for pool rows too, which fail without a daemon; the row stays.
  EXPECT_EQ(0u, in_out.find("Error: Failed to get pool state:")) << in_out;
  // Guards the substr below, whose start would wrap and make it throw if the output were shorter
  // than the line. The comparison is made with the end of the output, since the pool message
  // stands in front.
  ASSERT_GE(in_out.size(), in_line.size());
  EXPECT_EQ(in_line, in_out.substr(in_out.size() - in_line.size()));

  const std::string out = s.run({"show_transfers", "pending"});
  // "pending" also asks for pool rows; without a daemon that part fails.
  EXPECT_NE(std::string::npos, out.find("Error: Failed to get pool state:"));
  // Pending: 50 in, 40 out, 5 change: fee 10, amount 35; time 0 is unknown.
  const std::string pending_line = " pending" + std::string(" ") + right("out", 6) + " " + right("-", 8) + " " +
                                   right("<unknown>", 25) + " " + right("0.000000000035", 20) + " " +
                                   hex(hash_of(2)) + " 0000000000000000 0.000000000010 - 0, 2 - \n";
  EXPECT_NE(std::string::npos, out.find(pending_line)) << out;

  // In the second command "index=0", 1 and 2 are used up as the index and the two heights. The 3
  // is left over, and a leftover argument brings up the usage text.
  struct refusal_t
  {
    std::vector<std::string> words;
    std::string printed;
  } refusals[] = {
    {{"show_transfers", "x"}, "Error: bad min_height parameter: x\n"},
    {{"show_transfers", "in", "index=0", "1", "2", "3"},
     "Error: usage: show_transfers [in|out|all|pending|failed|pool|coinbase] [index=<N1>[,<N2>,...]] "
     "[<min_height> [<max_height>]]\n"},
  };
  for (const auto &r : refusals)
    EXPECT_EQ(r.printed, s.run(r.words));
}

// The listing moves its rows into place and sorts them: a moved-to view
// must carry every field of the row it came from.
TEST(transfer_view, a_moved_view_holds_every_field_of_its_row)
{
  using view = simple_wallet::transfer_view;
  // Gives every field a recognisable value, so one that is dropped in a move shows up. The values
  // need not fit together: the row is "pending" and confirmed at once.
  const auto row = [] {
    view r;
    r.type = "pending";
    r.block = std::string("pending");
    r.timestamp = 1700000123;
    r.direction = "out";
    r.confirmed = true;
    r.amount = 35;
    r.hash = hash_of(7);
    r.payment_id = "0123456789abcdef";
    r.fee = 10;
    r.outputs.emplace_back("addr", 5);
    r.index = {1, 2};
    r.note = "note";
    r.unlocked = "locked";
    return r;
  };
  // Alternative 1 of the block variant is the word. That check is an ASSERT, which leaves this
  // lambda before boost::get could throw; `how` tells in a failure which kind of move lost the
  // field.
  const auto expect_row = [](const view &v, const char *how) {
    EXPECT_EQ("pending", v.type) << how;
    ASSERT_EQ(1, v.block.which()) << how;
    EXPECT_EQ("pending", boost::get<std::string>(v.block)) << how;
    EXPECT_EQ(1700000123u, v.timestamp) << how;
    EXPECT_EQ("out", v.direction) << how;
    EXPECT_TRUE(v.confirmed) << how;
    EXPECT_EQ(35u, v.amount) << how;
    EXPECT_EQ(hash_of(7), v.hash) << how;
    EXPECT_EQ("0123456789abcdef", v.payment_id) << how;
    EXPECT_EQ(10u, v.fee) << how;
    EXPECT_EQ((std::vector<std::pair<std::string, uint64_t>>{{"addr", 5}}), v.outputs) << how;
    EXPECT_EQ(std::set<uint32_t>({1, 2}), v.index) << how;
    EXPECT_EQ("note", v.note) << how;
    EXPECT_EQ("locked", v.unlocked) << how;
  };

  // Moved from by name, so that the source can be inspected afterwards. If the constructor copied,
  // the source would keep its texts and the checks below would fail.
  view source = row();
  const view constructed(std::move(source));
  expect_row(constructed, "move-constructed");
  // The source gives up its texts and containers, the block's word with them.
  EXPECT_EQ("", source.type);
  // The emptied source must still hold the word alternative: the string inside the variant is
  // moved out, but the variant does not change its type.
  ASSERT_EQ(1, source.block.which());
  EXPECT_EQ("", boost::get<std::string>(source.block));
  EXPECT_EQ("", source.direction);
  EXPECT_EQ("", source.payment_id);
  EXPECT_TRUE(source.outputs.empty());
  EXPECT_TRUE(source.index.empty());
  EXPECT_EQ("", source.note);
  EXPECT_EQ("", source.unlocked);

  view other = row();
  // Built empty first and then assigned to, which goes through move assignment; an initialisation
  // on one line would use the constructor again.
  view assigned;
  assigned = std::move(other);
  expect_row(assigned, "move-assigned");

  std::vector<view> rows;
  view pushed = row();
  rows.push_back(std::move(pushed));
  ASSERT_EQ(1u, rows.size());
  expect_row(rows[0], "moved into the listing");
}

TEST(listing_commands, are_registered_with_their_usage_texts)
{
  // No wallet is opened: the help texts are there as soon as the shell object is built.
  simple_wallet shell;
  struct case_t
  {
    const char *name;
    const char *usage;
  } cases[] = {
    {"balance", "balance [detail]"},
    {"bc_height", "bc_height"},
    {"integrated_address", "integrated_address [device] [<payment_id> | <address>]"},
    {"rescan_bc", "rescan_bc [hard|soft|keep_ki] [start_height=0]"},
    {"status", "status"},
    {"wallet_info", "wallet_info"},
    {"show_qr_code", "show_qr_code [<subaddress_index>]"},
    {"show_transfers",
     "show_transfers [in|out|all|pending|failed|pool|coinbase] [index=<N1>[,<N2>,...]] [<min_height> [<max_height>]]"},
    {"incoming_transfers", "incoming_transfers [available|unavailable] [verbose] [uses] [index=<N1>[,<N2>[,...]]]"},
    {"unspent_outputs", "unspent_outputs [index=<N1>[,<N2>,...]] [<min_amount> [<max_amount>]]"},
    {"export_transfers",
     "export_transfers [in|out|all|pending|failed|pool|coinbase] [index=<N1>[,<N2>,...]] [<min_height> "
     "[<max_height>]] [output=<filepath>] [option=<with_keys>]"},
  };
  for (const auto &c : cases)
  {
    const std::string help = shell.command_help_text({c.name});
    // Position 0 ties the start of the help, and the description heading right after the usage
    // ties its end, so extra words in the usage are noticed too.
    EXPECT_EQ(0u, help.find(std::string("Command usage: \n  ") + c.usage + "\n\nCommand description: \n  "))
        << help;
  }
  EXPECT_NE(std::string::npos, shell.command_help_text({"status"}).find("Show the wallet's status."));
  EXPECT_NE(std::string::npos,
            shell.command_help_text({"incoming_transfers"})
                .find("Show the incoming transfers, all or filtered by availability and address index.\n  \n  Output "
                      "format:\n  Amount, Spent(\"T\"|\"F\"), \"frozen\"|\"locked\"|\"unlocked\", RingCT, Global "
                      "Index, Transaction Hash, Address Index, [Public Key, Key Image] "));
}

// ---- The wallet program on a pipe


TEST(wallet_program, show_transfers_lists_block_in_and_pool_rows)
{
  // The fixture wallet that another wallet's pooled transaction pays in its
  // first account: the change of a wallet's own pooled spend is no "in" row.
  const test_node::fixture_manifest manifest = wallet_node_test::load_fixture_manifest();
  // Stays empty until the first wallet qualifies and is not changed afterwards. A wallet qualifies
  // if none of its key images is spent in the pool and account 0 has a pooled payment coming in.
  std::string name;
  for (const auto &mw : manifest.wallets)
  {
    bool spends_in_pool = false;
    for (const auto &ki : mw.spent_key_images)
      spends_in_pool = spends_in_pool || ki.in_pool;
    for (const auto &sub : mw.subaddresses)
      if (name.empty() && !spends_in_pool && sub.major == 0 && sub.pool_incoming > 0)
        name = mw.name;
  }
  ASSERT_FALSE(name.empty()) << "no pooled payment in the fixture";
  ASSERT_FALSE(manifest.pool_txids.empty());

  wallet_node_test::fixture_node node;
  const std::vector<std::string> options = cli_test::node_options(node.node);
  cli_test::scratch dir;
  const std::string file = dir / "w";
  cli_test::restore_fixture_wallet(options, name, file);
  cli_test::settle_first_opening(file);

  // Three rewards to the wallet above the fixture's blocks, the pool left
  // alone: rows on both sides of the range asked for below.
  std::unique_ptr<tools::wallet2> probe = wallet_node_test::synced_fixture_wallet(node.node, name);
  // The chain's height is the index of the next block, so the three rewards land at first_reward,
  // first_reward + 1 and first_reward + 2.
  const uint64_t first_reward = node.client.height();
  test_node::control_rpc::mine_params mine;
  mine.count = 3;
  mine.address = probe->get_address_as_str();
  mine.include_pool = false;
  node.client.call("mine", mine);
  // Each pooled transaction is marked, so whichever of them the wallet is paid by must show the
  // warning checked below.
  for (const std::string &txid : manifest.pool_txids)
  {
    test_node::control_rpc::pool_tx_params p;
    p.tx_hash = txid;
    node.client.call("mark_double_spend", p);
  }

  // One run per listing: the rows of a run are the lines after its refresh.
  const std::regex line_shape("^ *(\\S+) +(in|block|out|pool|pending|failed) +(\\S+) .*$");
  // Runs the program once with the command on its input and returns the lines shaped like rows,
  // with any prompt cut off. `out` receives the full output, for messages that are not rows.
  const auto listing = [&](const std::string &command, std::string *out = nullptr) {
    const cli_test::outcome o =
        cli_test::run_cli(cli_test::joined(options, {"--wallet-file=" + file, "--password=pw"}),
                          command + "\n");
    EXPECT_EQ(0, o.rc) << o.err;
    if (out)
      *out = o.out;
    std::vector<std::string> lines;
    // Anything printed before this mark belongs to opening and refreshing. The EXPECT does not
    // stop the lambda, so a missing mark is handled again below, where substr would otherwise
    // throw.
    const std::size_t start = o.out.find("Refresh done");
    EXPECT_NE(std::string::npos, start) << o.out;
    std::istringstream in(start == std::string::npos ? std::string() : o.out.substr(start));
    std::string line;
    while (std::getline(in, line))
    {
      // The prompt of the loop may stand in front of the first row.
      const std::size_t prompt = line.find("]: ");
      if (line.compare(0, 8, "[wallet ") == 0 && prompt != std::string::npos)
        line = line.substr(prompt + 3);
      if (std::regex_match(line, line_shape))
        lines.push_back(line);
    }
    return lines;
  };
  // Group 1 is the height or the word in its place, group 2 the kind of row, group 3 the lock
  // state.
  const auto field = [&](const std::string &line, int n) {
    std::smatch m;
    std::regex_match(line, m, line_shape);
    return m[n].str();
  };

  bool block = false, incoming = false, pool = false;
  std::string shown;
  for (const std::string &l : listing("show_transfers", &shown))
  {
    block = block || field(l, 2) == "block";
    incoming = incoming || field(l, 2) == "in";
    if (field(l, 1) == "pool")
    {
      pool = true;
      // Fixes the widths as well as the words: the block column takes 8 characters, the direction
      // 6, the lock state 8.
      EXPECT_EQ(0u, l.find("    pool     in   locked ")) << l;
      EXPECT_TRUE(cli_test::contains(
          l, " - [Double spend seen on the network: this transaction may or may not end up being mined] "))
          << l;
      bool listed = false;
      for (const std::string &txid : manifest.pool_txids)
        listed = listed || cli_test::contains(l, " " + txid + " ");
      EXPECT_TRUE(listed) << l;
    }
  }
  EXPECT_TRUE(block) << shown;
  EXPECT_TRUE(incoming) << shown;
  EXPECT_TRUE(pool) << shown;

  // "in <lo> <hi>": confirmed incoming rows of heights lo + 1 to hi, then
  // pool rows; the fixture's rows lie below, the last reward above.
  const uint64_t lo = first_reward - 1, hi = first_reward + 1;
  const std::vector<std::string> ranged =
      listing("show_transfers in " + std::to_string(lo) + " " + std::to_string(hi));
  // Pool rows have no height, so they are passed over before the conversion to a number. The range
  // runs from first_reward - 1, excluded, to first_reward + 1, included, so two of the three
  // rewards count and the third lies above it.
  std::size_t confirmed = 0;
  for (const std::string &l : ranged)
  {
    if (field(l, 1) == "pool")
      continue;
    ++confirmed;
    const uint64_t height = std::stoull(field(l, 1));
    EXPECT_GT(height, lo) << l;
    EXPECT_LE(height, hi) << l;
    EXPECT_NE("out", field(l, 2)) << l;
  }
  EXPECT_EQ(2u, confirmed);

  // The listing lambda still expects exit code 0 here: a refused command prints its message but
  // does not make the program fail.
  std::string refused;
  EXPECT_TRUE(listing("show_transfers x", &refused).empty());
  EXPECT_TRUE(cli_test::contains(refused, "Error: bad min_height parameter: x\n")) << refused;
}

TEST(wallet_program, address_one_off_registers_the_subaddress_whose_outputs_are_then_found)
{
  wallet_node_test::fixture_node node;
  const std::vector<std::string> options = cli_test::node_options(node.node);
  cli_test::scratch dir;
  const std::string file = dir / "w";
  // A narrow lookahead: (3, 7) lies outside it, so only the registration
  // lets the scan see that subaddress.
  cli_test::restore_fixture_wallet(cli_test::joined(options, {"--subaddress-lookahead=2:5"}), "bob", file);
  cli_test::settle_first_opening(file);
  // A second copy of the wallet in the test process, from which the expected address text and the
  // payment's destination are derived independently of the program.
  std::unique_ptr<tools::wallet2> bob = wallet_node_test::synced_fixture_wallet(node.node, "bob");
  const std::string sub = bob->get_subaddress_as_str({3, 7});
  const std::string line = "Address at 3 7: " + sub;

  // This run comes before the payment is made, so the subaddress has been asked for once before
  // any block pays it.
  const cli_test::outcome piped = cli_test::run_cli(cli_test::joined(options, {"--wallet-file=" + file, "--password=pw"}),
                                                    "address one-off 3 7\nexit\n");
  EXPECT_EQ(0, piped.rc) << piped.err;
  EXPECT_TRUE(cli_test::contains(piped.out, line + "\n")) << piped.out;

  // alice pays the one-off subaddress; a block takes the payment.
  std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(node.node, "alice");
  cryptonote::tx_destination_entry d;
  d.amount = 1000000000000ull;
  // The address keys alone do not say that they belong to a subaddress; the flag beside them does,
  // and the two must be set together.
  d.addr = bob->get_subaddress({3, 7});
  d.is_subaddress = true;
  std::vector<tools::wallet2::pending_tx> ptxs = alice->create_transactions_2({d}, 15, 0, {}, 0, {});
  alice->commit_tx(ptxs);
  // A fresh account takes the block reward, so mining adds nothing to either wallet.
  cryptonote::account_base miner;
  miner.generate();
  node.client.mine(1, cryptonote::get_account_address_as_str(wallet_node_test::node_nettype, false,
                                                              miner.get_keys().m_account_address));

  // This time the program runs in a terminal and is driven step by step: the command goes in only
  // after the refresh has ended, and its answer must be the same line as on the pipe.
  cli_test::tmux_session s(cli_test::cli(), cli_test::joined(options, {"--wallet-file=" + file, "--password=pw"}));
  ASSERT_TRUE(s.wait_for("Refresh done", std::chrono::milliseconds(60000))) << s.capture();
  s.send_line("address one-off 3 7");
  ASSERT_TRUE(s.wait_for(line)) << s.capture();
  s.send_line("exit");
  // The program must have ended before its wallet file is loaded below, otherwise the file might
  // not yet hold what was found.
  EXPECT_EQ(0, s.wait_exit(std::chrono::milliseconds(60000))) << s.capture();

  // The wallet the program kept found the payment at that subaddress.
  tools::wallet2 kept(wallet_node_test::node_nettype, 1, true);
  kept.load(file, "pw");
  const crypto::hash txid = cryptonote::get_transaction_hash(ptxs[0].tx);
  bool found = false;
  // Hash, both parts of the subaddress index and the amount must agree in one record; the payment
  // arriving under another index would not count.
  for (const auto &td : kept.m_transfers)
    found = found || (td.m_txid == txid && td.m_subaddr_index.major == 3 && td.m_subaddr_index.minor == 7 &&
                      td.m_amount == d.amount);
  EXPECT_TRUE(found);
}

namespace
{
  // The running balance of the last row of an export_transfers file; empty
  // when it has no row. Rows after the first of a transfer with several
  // destinations leave the column empty.
  std::string last_running_balance(const std::string &csv)
  {
    // Splits each line at its commas and reads the sixth cell. The result is the last value found
    // in that column, not necessarily the value on the last line.
    std::istringstream in(csv);
    std::string line, last;
    std::getline(in, line); // the header
    while (std::getline(in, line))
    {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      std::string cell;
      while (std::getline(cells, cell, ','))
        fields.push_back(cell);
      // getline yields no cell after a trailing comma, so a short line may have fewer than six;
      // the check keeps the index below in range.
      if (fields.size() < 6)
        continue;
      // A blank column gives npos and leaves `last` as it was, so the further destinations of a
      // transfer do not wipe out its balance.
      const std::size_t first = fields[5].find_first_not_of(' ');
      if (first != std::string::npos)
        last = fields[5].substr(first);
    }
    return last;
  }

  // Turns a printed amount into atomic units, for instance "3.000000000000" into 3000000000000.
  // Text that is not an amount throws, which fails the test instead of letting a zero pass as a
  // value.
  uint64_t money(const std::string &text)
  {
    uint64_t amount = 0;
    if (!cryptonote::parse_amount(amount, text))
      throw std::runtime_error("no amount: " + text);
    return amount;
  }
}

namespace
{
  // The fixture wallet bob, restored into a folder of its own, run by the
  // wallet program against a node whose pool is mined first: the fixture's
  // pooled transfers are confirmed rows then.
  struct bob_program
  {
    // The body runs once the members below are ready. The block is mined before the restore, so
    // the wallet's first scan already meets the pooled transfers as confirmed ones.
    bob_program()
    {
      node.client.mine(1, miner);
      cli_test::restore_fixture_wallet(options, "bob", file);
      cli_test::settle_first_opening(file);
    }

    // The program's output for `input` on its standard input.
    std::string run(const std::string &input)
    {
      // Each call starts the program anew on the same file, so what one run saves is there for the
      // next, and a block mined in between is met by the next run's refresh.
      const cli_test::outcome o =
          cli_test::run_cli(cli_test::joined(options, {"--wallet-file=" + file, "--password=pw"}), input);
      EXPECT_EQ(0, o.rc) << o.out << o.err;
      return o.out;
    }

    // The order of the members matters, because they are initialised from top to bottom: options
    // needs the node, and file needs the folder.
    wallet_node_test::fixture_node node;
    const std::vector<std::string> options = cli_test::node_options(node.node);
    // An address drawn at random, so that the blocks mined during a test do not add rewards to
    // bob's balance.
    const std::string miner = cryptonote::get_account_address_as_str(wallet_node_test::node_nettype, false,
                                                                      wallet_node_test::random_address());
    cli_test::scratch dir;
    const std::string file = dir / "w";
  };
}

// A transfer to one of the sender's own subaddresses in the account it pays
// from: what came back is counted once, so the export's running balance
// ends at the balance, and show_transfers lists at that subaddress what
// "balance detail" holds there.
TEST(wallet_program, a_transfer_to_an_own_subaddress_is_counted_as_the_balance_counts_it)
{
  bob_program program;
  wallet_node_test::fixture_node &node = program.node;
  const std::string &miner = program.miner;
  cli_test::scratch &dir = program.dir;
  const auto run = [&](const std::string &input) { return program.run(input); };
  // Returns the first balance in the output. The plain balance command therefore has to run before
  // "balance detail", which follows it in the input below. The text is copied out of the match
  // before the function returns.
  const auto balance_of = [](const std::string &out) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("Balance: ([0-9.]+), unlocked balance: "))) << out;
    return m[1].str();
  };

  const std::string csv = dir / "transfers.csv";
  // A check of the starting point: if the export and the balance already differed here, a
  // difference after the transfer would say nothing about the transfer.
  const std::string before = run("export_transfers all output=" + csv + "\nbalance\n");
  ASSERT_EQ(balance_of(before), last_running_balance(cli_test::read_file(csv))) << before;

  const std::unique_ptr<tools::wallet2> bob = wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("bob"));
  const uint32_t own_minor = 7;
  // The input is the command with its amount of 2, then "y" for the confirmation. The subaddress
  // is in account 0, the account the transfer is paid from.
  const std::string sent = run("transfer " + bob->get_subaddress_as_str({0, own_minor}) + " 2\ny\n");
  ASSERT_TRUE(cli_test::contains(sent, "Transaction successfully submitted")) << sent;
  node.client.mine(1, miner);

  // Without this, a second export that wrote nothing would go unnoticed and the old file would be
  // read again.
  boost::filesystem::remove(csv);
  const std::string after =
      run("export_transfers all output=" + csv + "\nbalance\nbalance detail\nshow_transfers in\n");
  EXPECT_EQ(balance_of(after), last_running_balance(cli_test::read_file(csv))) << after;

  std::smatch m;
  // Finds the row of "balance detail" for minor 7: the index, six characters of the address, the
  // balance, the unlocked balance and a count. The first amount, the balance, is captured.
  ASSERT_TRUE(std::regex_search(after, m,
                                std::regex("\n +" + std::to_string(own_minor) + " \\S{6} +([0-9.]+) +[0-9.]+ +[0-9]+ ")))
      << after;
  const uint64_t held = money(m[1].str());
  // Rules out an empty agreement in which both sides are zero.
  EXPECT_GT(held, 0u);
  uint64_t listed = 0;
  // Captures the amount, which stands right before the 64-digit hash, and the index column. The
  // loop adds up only rows whose index column is exactly 7, so a row naming several indices is not
  // counted.
  const std::regex in_row(" in +\\S+ +.+ ([0-9]+\\.[0-9]{12}) [0-9a-f]{64} \\S+ +[0-9.]+ \\S+ ([0-9, ]+) - ");
  std::istringstream lines(after);
  std::string line;
  while (std::getline(lines, line))
    if (std::regex_search(line, m, in_row) && m[2].str() == std::to_string(own_minor))
      listed += money(m[1].str());
  // Compared as printed money, so that a failure shows readable amounts.
  EXPECT_EQ(cryptonote::print_money(held), cryptonote::print_money(listed)) << after;
}

// Sent with store-tx-info 0, a transfer keeps no destinations, payment id or
// key, yet the listings show what it paid and its fee, pending and mined, as
// a restore from the chain would.
TEST(wallet_program, a_transfer_sent_without_its_details_lists_its_amount_and_fee)
{
  bob_program program;
  const auto run = [&](const std::string &input) { return program.run(input); };
  // block, amount, txid, fee of the "out" rows of show_transfers
  const std::regex out_row("(?:^|\\n)[^\\n]*?(pending|[0-9]+) +out +- +[^\\n]+? ([0-9]+\\.[0-9]{12}) ([0-9a-f]{64}) "
                           "[0-9a-f]+ +([0-9]+\\.[0-9]+) - ");
  // Returns the rows whose block column equals `block`; an empty `block` selects the confirmed
  // ones. The matches point into the string passed in, so that string must outlive them: the
  // callers pass named outputs, not temporaries.
  const auto rows_of = [&](const std::string &out, const std::string &block) {
    std::vector<std::smatch> rows;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), out_row); it != std::sregex_iterator(); ++it)
      if ((*it)[1].str() == block || (block.empty() && (*it)[1].str() != "pending"))
        rows.push_back(*it);
    return rows;
  };

  const std::unique_ptr<tools::wallet2> to = wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("alice"));
  // The line "pw" answers the password question of the set command. Setting, transfer and listing
  // share one run, so the row is read while the transfer is still pending.
  const std::string sent =
      run("set store-tx-info 0\npw\ntransfer " + to->get_address_as_str() + " 3\ny\nshow_transfers out\n");
  ASSERT_TRUE(cli_test::contains(sent, "Transaction successfully submitted")) << sent;
  const std::vector<std::smatch> pending = rows_of(sent, "pending");
  // One row and no more: the fixture's own pooled transfers were mined before the wallet was
  // restored, so only the new transfer can be pending.
  ASSERT_EQ(1u, pending.size()) << sent;
  // What was paid, without the fee and the change, although no destination was stored to read it
  // from.
  EXPECT_EQ("3.000000000000", pending[0][2].str()) << sent;
  const std::string txid = pending[0][3].str();
  const uint64_t fee = money(pending[0][4].str());
  // The exact fee is not known beforehand, so it is only held between zero and 0.1 here; its value
  // is kept and compared with the mined row.
  EXPECT_GT(fee, 0u) << sent;
  EXPECT_LT(fee, money("0.1")) << sent;

  program.node.client.mine(1, program.miner);
  const std::string mined = run("show_transfers out\n");
  bool found = false;
  for (const std::smatch &row : rows_of(mined, ""))
  {
    // The wallet has other confirmed spends from the fixture, so the transfer is recognised by the
    // hash taken from its pending row.
    if (row[3].str() != txid)
      continue;
    found = true;
    EXPECT_EQ("3.000000000000", row[2].str()) << mined;
    EXPECT_EQ(fee, money(row[4].str())) << mined;
  }
  // Without this the test would pass if the transfer were missing from the listing, since the loop
  // would then compare nothing.
  EXPECT_TRUE(found) << mined;
}

}  // namespace simplewallet_listings_test
