// The idle thread's periodic slots and their random intervals, the console
// prompt, and the lines the wallet's callbacks print.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device.hpp"
#include "cli_rig.h"
#include "hex.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"
#include "shell_test_io.h"

namespace simplewallet_loop_test
{
using cryptonote::periodic_check;
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;

  // Plain substring search. The tests after the callbacks call both this one and
  // `cli_test::contains`, which need the qualifier to be told apart because that name is not
  // imported here.
  bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

  // A wallet with keys and no daemon that answers: port 1 refuses at once.
  std::unique_ptr<tools::wallet2> bare_wallet()
  {
    // Builds the wallet in memory instead of opening one. The order matters: the account must be
    // generated before its address is copied into `m_account_public_address`, or the prompt and
    // the callbacks would work with an address that does not belong to the keys.
    // `m_is_initialized` is set by hand at the end.
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(cryptonote::TESTNET, 1, true));
    w->m_account.generate();
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->setup_new_blockchain();
    w->set_daemon("127.0.0.1:1", boost::none, true, larch::net_utils::ssl_support_t::disabled);
    w->m_is_initialized = true;
    return w;
  }

  // Every byte gets the same value, so different fills give different hashes and the printed id is
  // easy to recognise: 0xab comes out as "ab" repeated once for each byte.
  crypto::hash hash_of(unsigned char fill)
  {
    crypto::hash h;
    std::fill(h.data, h.data + sizeof(h.data), static_cast<char>(fill));
    return h;
  }

  // Gives the bare digits without angle brackets. The money lines put "<" and ">" around the id
  // and the locked note does not, so each expectation adds its own.
  std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // 2^64 mod r by long division in 32-bit halves: independent of the
  // 128-bit arithmetic the draw itself uses.
  uint64_t two_pow_64_mod(uint64_t r)
  {
    // Starts from 1 and doubles 64 times, reducing after each step. With r = 5 the remainders go
    // 2, 4, 3, 1 and repeat, so the 64th is 1, which is 2^64 mod 5. `r` must not be zero, and
    // `rest * 2` cannot overflow while `r` is at most 2^63.
    uint64_t rest = 1;
    for (int i = 0; i < 64; ++i)
      rest = (rest * 2) % r;
    return rest;
  }
}

TEST(idle_intervals, rejection_thresholds_match_the_known_values)
{
  struct case_t
  {
    uint64_t n;
    uint64_t threshold;
  };
  // `n` is the largest value a draw may give, so there are n + 1 possible results and the modulus
  // is n + 1. For 20000000 that is 2^64 mod 20000001 = 12394048. Setting aside that many of the
  // 2^64 raw values leaves an exact multiple of n + 1, so no result is favoured.
  const case_t cases[] = {{20000000, 12394048}, {25000000, 14818183}};
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.threshold, two_pow_64_mod(c.n + 1)) << c.n;
    // The same remainder without 128-bit arithmetic: 0 - (n + 1) wraps to 2^64 - (n + 1), which
    // differs from 2^64 by one modulus and so leaves the same remainder. The cast keeps the
    // subtraction at 64 bits.
    EXPECT_EQ(c.threshold, static_cast<uint64_t>(0 - (c.n + 1)) % (c.n + 1)) << c.n;
  }
}

TEST(idle_intervals, uniform_draw_stays_in_range_and_reaches_both_ends)
{
  // A bound of 0 leaves a single possible result.
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(0u, cryptonote::uniform_up_to(0));
  // The bound is inclusive, so 3 means four values, 0 to 3. A uniform draw misses a given one 400
  // times in a row with probability 0.75^400, about 10^-50, so a failure here is not bad luck.
  // ASSERT_LE comes before the array write because a larger value would index past `seen`.
  bool seen[4] = {false, false, false, false};
  for (int i = 0; i < 400; ++i)
  {
    const uint64_t v = cryptonote::uniform_up_to(3);
    ASSERT_LE(v, 3u);
    seen[v] = true;
  }
  for (bool s : seen)
    EXPECT_TRUE(s);
  for (int i = 0; i < 1000; ++i)
    ASSERT_LE(cryptonote::uniform_up_to(20000000), 20000000u);
}

TEST(idle_intervals, construction_draws_every_slot_within_its_range)
{
  // The intervals are random, so one shell could land inside the range by chance. Twenty new
  // shells give a wrong bound more opportunities to show.
  for (int round = 0; round < 20; ++round)
  {
    simple_wallet shell;
    simple_wallet_tester t(shell);
    struct case_t
    {
      // A reference into the shell, not a copy, so the table must not outlive the `shell` of the
      // same round.
      const periodic_check &slot;
      uint64_t low, high;
    };
    // Both limits are inclusive microseconds: a fixed part plus the largest random part. The
    // refresh slot, for example, lies between 80 and 100 seconds, while the inactivity slot has no
    // random part and is exactly one second.
    const case_t cases[] = {
        {t.inactivity_checker(), 1000000, 1000000},
        {t.refresh_checker(), 80000000, 100000000},
        {t.mms_checker(), 90000000, 110000000},
        {t.rpc_payment_checker(), 90000000, 115000000},
    };
    for (const case_t &c : cases)
    {
      // A last run of 0 makes the slot due at once under any present-day wall clock, whatever
      // interval was drawn.
      EXPECT_EQ(0u, c.slot.last_run_us);
      EXPECT_GE(c.slot.interval_us, c.low);
      EXPECT_LE(c.slot.interval_us, c.high);
    }
  }
}

// A wall clock that the checks themselves move forward.
struct fake_clock
{
  uint64_t now = 0;
  std::function<uint64_t()> reader()
  {
    // The lambda holds `this` and reads `now` at each call, so a change made inside a check is
    // seen by the next reading. The clock object must stay in place for as long as the reader is
    // used.
    return [this] { return now; };
  }
};

TEST(idle_slots, a_slot_is_due_only_when_strictly_more_than_its_interval_passed)
{
  struct case_t
  {
    uint64_t last, interval, now;
    bool due;
  };
  // The rule is now - last > interval on unsigned numbers. At 6000000 with a last run of 5000000
  // exactly one interval has passed and the slot waits; one microsecond later it runs. In the last
  // row 4000000 - 5000000 wraps to 2^64 - 1000000, far above the interval.
  const case_t cases[] = {
      {0, 1000000, 0, false},
      {0, 1000000, 1000000, false},
      {0, 1000000, 1000001, true},
      {5000000, 1000000, 6000000, false},
      {5000000, 1000000, 6000001, true},
      // A wall clock set back: the unsigned difference is huge, so it runs.
      {5000000, 1000000, 4000000, true},
  };
  for (const case_t &c : cases)
  {
    periodic_check slot;
    slot.last_run_us = c.last;
    slot.interval_us = c.interval;
    EXPECT_EQ(c.due, slot.due(c.now)) << c.last << " " << c.interval << " " << c.now;
  }
}

TEST(idle_slots, due_slots_run_in_order_and_are_stamped_after_their_check)
{
  fake_clock clock;
  clock.now = 1000000000;
  periodic_check a, b, c;
  a.interval_us = 10;
  b.interval_us = 10;
  c.interval_us = 2000000000; // not due at the first window
  std::vector<std::string> ran;
  // Each entry is a slot, the fixed part of its next interval, the largest random part, and the
  // check. The slots are held by pointer, so `a`, `b` and `c` must outlive the table. The checks
  // move the clock themselves, which lets the stamps reveal when they were taken.
  const std::vector<simple_wallet::idle_slot> slots = {
      {&a, 80000000, 20000000, [&] { ran.push_back("a"); clock.now += 3000000; return true; }},
      {&b, 90000000, 25000000, [&] { ran.push_back("b"); clock.now += 5; return false; }},
      {&c, 1000000, 0, [&] { ran.push_back("c"); return true; }},
  };
  simple_wallet::run_due_slots(slots, clock.reader());

  ASSERT_EQ((std::vector<std::string>{"a", "b"}), ran);
  // Each stamp is the time after its own check returned.
  EXPECT_EQ(1003000000u, a.last_run_us);
  // 1000000000 at the start, plus 3000000 spent in a and 5 in b. A single time read at the start
  // of the window would give both slots the same stamp. The check of b returned false and its slot
  // is stamped all the same.
  EXPECT_EQ(1003000005u, b.last_run_us);
  EXPECT_EQ(0u, c.last_run_us);
  // The tiny starting interval of 10 is replaced once the check has run, by a new draw from
  // 80000000 to 80000000 + 20000000.
  EXPECT_GE(a.interval_us, 80000000u);
  EXPECT_LE(a.interval_us, 100000000u);
  EXPECT_GE(b.interval_us, 90000000u);
  EXPECT_LE(b.interval_us, 115000000u);
  // A slot that was not due keeps both its stamp and its interval; drawing again here would keep
  // pushing its next run away.
  EXPECT_EQ(2000000000u, c.interval_us);

  // A second window right after runs nothing until an interval has passed.
  ran.clear();
  simple_wallet::run_due_slots(slots, clock.reader());
  EXPECT_TRUE(ran.empty());
  // One microsecond past the interval, because exactly one interval is not yet due. Slot b may be
  // due as well, depending on the two random draws, so only the first entry is compared. Slot c
  // cannot be: the clock is at most 1103000001, still below its 2000000000.
  clock.now = a.last_run_us + a.interval_us + 1;
  simple_wallet::run_due_slots(slots, clock.reader());
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ("a", ran.front());
}

TEST(idle_slots, fixed_interval_slot_runs_once_a_second)
{
  fake_clock clock;
  clock.now = 1;
  periodic_check slot;
  slot.interval_us = 1000000;
  int runs = 0;
  const std::vector<simple_wallet::idle_slot> slots = {{&slot, 1000000, 0, [&] { ++runs; return true; }}};
  for (int second = 0; second < 5; ++second)
  {
    // One microsecond more than the interval, so each of the five windows finds the slot due. The
    // check leaves the clock alone, so the stamp equals the window's time and the next step is
    // again 1000001 long. With a random part of 0 the redrawn interval stays 1000000.
    clock.now += 1000001;
    simple_wallet::run_due_slots(slots, clock.reader());
    EXPECT_EQ(1000000u, slot.interval_us);
  }
  EXPECT_EQ(5, runs);
}

TEST(shell_prompt, locked_console_shows_only_the_lock_word)
{
  simple_wallet shell;
  simple_wallet_tester t(shell);
  t.wallet() = bare_wallet();
  t.set_locked(true);
  // The whole string is compared, so this also proves that neither the address nor the daemon mark
  // appears, although the wallet has an address and its daemon does not answer.
  EXPECT_EQ("[locked due to inactivity]", shell.get_prompt());
}

TEST(shell_prompt, unreachable_daemon_is_marked_after_the_address)
{
  simple_wallet shell;
  simple_wallet_tester t(shell);
  t.wallet() = bare_wallet();
  const std::string address = t.wallet()->get_address_as_str();
  EXPECT_EQ("[wallet " + address.substr(0, 6) + " (no daemon)]: ", shell.get_prompt());

  // The first added account gets index 1. The prompt has to follow the current account, so the
  // expected text now starts from that account's own address, index {1, 0}, and not from the main
  // one.
  t.wallet()->add_subaddress_account("second");
  t.set_current_account(1);
  const std::string second = t.wallet()->get_subaddress_as_str({1, 0});
  EXPECT_EQ("[wallet " + second.substr(0, 6) + " (no daemon)]: ", shell.get_prompt());
}

TEST(shell_prompt, synced_wallet_has_no_mark_and_falls_out_of_sync_when_the_node_mines)
{
  wallet_node_test::fixture_node node;
  simple_wallet shell;
  simple_wallet_tester t(shell);
  t.wallet() = wallet_node_test::synced_fixture_wallet(node.node, "alice");
  t.wallet()->m_is_initialized = true;
  const std::string address = t.wallet()->get_address_as_str();
  EXPECT_EQ("[wallet " + address.substr(0, 6) + "]: ", shell.get_prompt());

  // The node gains two blocks and the wallet does not refresh, so its own chain stays behind. The
  // mark must come from comparing the two heights, as the daemon still answers.
  node.client.mine(2, address);
  // The wallet keeps the daemon's height for a while; a new one is asked now.
  t.wallet()->m_node_rpc_proxy.invalidate();
  EXPECT_EQ("[wallet " + address.substr(0, 6) + " (out of sync)]: ", shell.get_prompt());
}

// ---- callbacks

namespace
{
  struct callback_fixture : ::testing::Test
  {
    callback_fixture() : t(shell) { t.wallet() = bare_wallet(); }

    // A transfer to this wallet: one key input, a public key in extra and,
    // when given, an extra nonce.
    cryptonote::transaction transfer(const std::string &nonce = std::string())
    {
      cryptonote::transaction tx;
      cryptonote::txin_to_key in;
      in.amount = 0;
      tx.vin.push_back(in);
      // Each call replaces `tx_pub` and `tx_sec` with a new pair. Anything encrypted with the
      // earlier secret key no longer matches a transaction made afterwards.
      crypto::generate_keys(tx_pub, tx_sec);
      cryptonote::add_tx_pub_key_to_extra(tx, tx_pub);
      if (!nonce.empty())
        cryptonote::add_extra_nonce_to_tx_extra(tx.extra, nonce);
      return tx;
    }

    // Calls `transfer` only for the key pair it leaves in the fixture and drops the transaction.
    // The id is encrypted in place in a local copy, so the caller's stays clear. The nonce can be
    // read only beside the `tx_pub` of this call, so the caller must build its transaction before
    // `transfer` runs again.
    std::string encrypted_nonce(const crypto::hash8 &clear_id)
    {
      // The sender's side: the recipient's view key and the transaction key.
      transfer();
      crypto::hash8 id = clear_id;
      const cryptonote::account_keys &keys = t.wallet()->get_account().get_keys();
      EXPECT_TRUE(keys.get_device().encrypt_payment_id(id, keys.m_account_address.m_view_public_key, tx_sec));
      std::string nonce;
      cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(nonce, id);
      return nonce;
    }

    // `shell` has to be declared before `t`: members are constructed in declaration order, and `t`
    // is built from the shell.
    simple_wallet shell;
    simple_wallet_tester t;
    crypto::public_key tx_pub;
    crypto::secret_key tx_sec;
  };

  const char *const encrypted_note = "NOTE: this transaction uses an encrypted payment ID";
  const char *const unencrypted_note = "WARNING: this transaction uses an unencrypted payment ID";
  // Ends with a space because the bare transaction id follows directly.
  const char *const locked_note = "NOTE: This transaction is locked, see details with: show_transfer ";
}

TEST_F(callback_fixture, money_line_shows_the_net_amount_and_the_burn)
{
  struct case_t
  {
    uint64_t amount, burnt;
    std::string shown;
  };
  // Amounts have twelve decimals. With 500000000000 of 1500000000000 burnt, the line leads with
  // the net 1.000000000000 and gives the gross and burnt amounts in brackets; with nothing burnt
  // the brackets are left out.
  const case_t cases[] = {
      {1500000000000, 0, ", 1.500000000000, idx 0/3"},
      {1500000000000, 500000000000, ", 1.000000000000 (1.500000000000 yet 0.500000000000 was burnt), idx 0/3"},
  };
  for (const case_t &c : cases)
  {
    captured_stdout out;
    // After the transaction come the amount, the burnt part, the subaddress index, whether it is
    // change, and the unlock time. The index {0, 3} is what appears as "idx 0/3".
    shell.on_money_received(42, hash_of(0xab), transfer(), c.amount, c.burnt, {0, 3}, false, 0);
    EXPECT_TRUE(contains(out.text(), "\rHeight 42, txid <" + hex(hash_of(0xab)) + ">" + c.shown)) << out.text();
    // A foreground refresh draws the progress line again under the money line.
    EXPECT_TRUE(contains(out.text(), "Height 42 / ")) << out.text();
  }
}

TEST_F(callback_fixture, payment_id_notes_depend_on_height_change_and_the_public_key)
{
  const std::string plain_nonce = [] {
    std::string n;
    cryptonote::set_payment_id_to_tx_extra_nonce(n, hash_of(7));
    return n;
  }();
  crypto::hash8 id;
  std::fill(id.data, id.data + 8, 0x5a);
  struct case_t
  {
    const char *what;
    uint64_t height;
    bool is_change;
    bool encrypted, zero_id;
    bool expect_encrypted_note, expect_plain_warning;
  };
  // The first two rows stand on either side of the height limit: 1000000 warns and 999999 does
  // not. The change row lies well above it, so only the change flag can silence the warning. An
  // encrypted id of all zeros stands for no payment id, and must be recognised after decryption,
  // since its encrypted bytes are not zero.
  const case_t cases[] = {
      {"plain id at the testnet warning height", 1000000, false, false, false, false, true},
      {"plain id below it", 999999, false, false, false, false, false},
      {"plain id on change", 2000000, true, false, false, false, false},
      {"encrypted real id", 1000000, false, true, false, true, false},
      {"encrypted dummy id", 1000000, false, true, true, false, false},
  };
  for (const case_t &c : cases)
  {
    crypto::hash8 clear_id = c.zero_id ? crypto::null_hash8 : id;
    std::string nonce = c.encrypted ? encrypted_nonce(clear_id) : plain_nonce;
    // encrypted_nonce made the transaction key the transfer must carry.
    cryptonote::transaction tx;
    if (c.encrypted)
    {
      // Assembled by hand because `transfer` would make a new key pair. The id would then decrypt
      // to other bytes, and the dummy id would no longer come out as zero.
      cryptonote::txin_to_key in;
      tx.vin.push_back(in);
      cryptonote::add_tx_pub_key_to_extra(tx, tx_pub);
      cryptonote::add_extra_nonce_to_tx_extra(tx.extra, nonce);
    }
    else
    {
      tx = transfer(nonce);
    }
    captured_stdout out;
    shell.on_money_received(c.height, hash_of(1), tx, 1000, 0, {0, 0}, c.is_change, 0);
    EXPECT_EQ(c.expect_encrypted_note, contains(out.text(), encrypted_note)) << c.what << "\n" << out.text();
    EXPECT_EQ(c.expect_plain_warning, contains(out.text(), unencrypted_note)) << c.what << "\n" << out.text();
  }

  // Without a public key field the nonce is not looked at.
  cryptonote::transaction bare;
  // The height is above the warning limit and the transfer is not change, so the absent public key
  // is the only thing left that can hold the warning back.
  bare.vin.push_back(cryptonote::txin_to_key());
  cryptonote::add_extra_nonce_to_tx_extra(bare.extra, plain_nonce);
  captured_stdout out;
  shell.on_money_received(2000000, hash_of(1), bare, 1000, 0, {0, 0}, false, 0);
  EXPECT_FALSE(contains(out.text(), unencrypted_note)) << out.text();
}

TEST_F(callback_fixture, locked_note_only_for_transfers_with_an_unlock_time)
{
  cryptonote::transaction coinbase;
  // The generation input is what marks a transaction as coinbase. The third case gives it a
  // non-zero unlock time as well, so the missing note is due to the input type and not to the
  // time.
  coinbase.vin.push_back(cryptonote::txin_gen{5});
  struct case_t
  {
    const char *what;
    bool coinbase;
    uint64_t unlock_time;
    bool note;
  };
  const case_t cases[] = {
      {"transfer locked", false, 100, true},
      {"transfer unlocked", false, 0, false},
      {"coinbase locked", true, 65, false},
  };
  for (const case_t &c : cases)
  {
    captured_stdout out;
    shell.on_money_received(5, hash_of(9), c.coinbase ? coinbase : transfer(), 1000, 0, {0, 0}, false,
                            c.unlock_time);
    EXPECT_EQ(c.note, contains(out.text(), std::string(locked_note) + hex(hash_of(9)))) << c.what << out.text();
  }
}

TEST_F(callback_fixture, spent_line_and_background_refresh_prompt)
{
  {
    captured_stdout out;
    shell.on_money_spent(77, hash_of(3), transfer(), 2000000000000, transfer(), {1, 2});
    EXPECT_TRUE(contains(out.text(), "\rHeight 77, txid <" + hex(hash_of(3)) + ">, spent 2.000000000000, idx 1/2"))
        << out.text();
  }
  // A background refresh prints no progress, and a fresh prompt after money.
  t.set_auto_refresh_refreshing(true);
  captured_stdout out;
  shell.on_new_block(78, cryptonote::block());
  shell.on_money_spent(78, hash_of(3), transfer(), 1, transfer(), {0, 0});
  // The progress line puts spaces around its slash and the index does not, so "idx 0/0" in the
  // same output cannot trip this check.
  EXPECT_FALSE(contains(out.text(), " / ")) << out.text();
  EXPECT_TRUE(contains(out.text(), "spent 0.000000000001, idx 0/0")) << out.text();
}

TEST_F(callback_fixture, locked_console_silences_every_callback)
{
  t.set_locked(true);
  // Marks a manual refresh, unlike the background test below, so the refused password and the
  // missing notice have to come from the lock. The unlock time of 9 likewise gives the money
  // callback a note it must hold back.
  t.set_in_manual_refresh(true);
  captured_stdout out;
  shell.on_new_block(1, cryptonote::block());
  shell.on_money_received(1, hash_of(1), transfer(), 1, 0, {0, 0}, false, 9);
  shell.on_money_spent(1, hash_of(1), transfer(), 1, transfer(), {0, 0});
  EXPECT_FALSE(shell.on_get_password("output received"));
  EXPECT_EQ("", out.text());
}

TEST_F(callback_fixture, background_refresh_gets_no_password_but_a_notice)
{
  captured_stdout out;
  EXPECT_FALSE(shell.on_get_password("output found in pool"));
  EXPECT_TRUE(contains(out.text(), "Password needed (output found in pool) - use the refresh command")) << out.text();
}

// ---- the program

namespace
{
  std::string fixture_address(const std::string &name)
  {
    // An unknown name throws instead of giving an empty address, which would make later prompt
    // comparisons fail in a confusing place.
    for (const auto &w : wallet_node_test::load_fixture_manifest().wallets)
      if (w.name == name)
        return w.address;
    throw std::runtime_error("no fixture wallet " + name);
  }

  // Delays every "/getblocks.bin" reply, so the progress line has time to show.
  void delay_blocks(wallet_node_test::control_client &client, uint64_t ms)
  {
    test_node::control_rpc::rule_params p;
    p.path = "/getblocks.bin";
    // A count of 0 sets no limit on the replies affected; the rule stays until a "reset" call.
    p.count = 0;
    p.ms = ms;
    client.call("delay", p);
  }

  // alice restored without a daemon: opening it against the node syncs from 0.
  std::string unsynced_alice(const cli_test::scratch &dir)
  {
    const std::string file = dir / "alice";
    cli_test::restore_fixture_wallet(cli_test::offline_options(), "alice", file);
    cli_test::settle_first_opening(file);
    return file;
  }

  std::vector<std::string> open_args(const wallet_node_test::node_process &node, const std::string &file)
  {
    return cli_test::joined(cli_test::node_options(node), {"--wallet-file=" + file, "--password=pw"});
  }
}

TEST(loop_cli, start_up_refreshes_with_progress_then_prompts)
{
  wallet_node_test::fixture_node node;
  cli_test::scratch dir;
  const std::string file = unsynced_alice(dir);
  delay_blocks(node.client, 100);
  const cli_test::outcome o = cli_test::run_cli(open_args(node.node, file), "exit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;

  const std::string address = fixture_address("alice");
  // Read after the program has ended. Nothing mines during the test, so this is also the height
  // the progress line had to show.
  const uint64_t height = node.client.height();
  const std::string steps[] = {
      "Starting refresh...",
      "Height ",
      " / " + std::to_string(height) + "\r",
      "Refresh done, blocks received: ",
      "Account",
      "Balance: ",
      "Background refresh thread started",
      "[wallet " + address.substr(0, 6) + "]: ",
  };
  // `at` moves past each match, so the steps must appear in this order, with any other text
  // between them. The assertion stops at the first gap, since later searches would have no valid
  // starting point.
  std::size_t at = 0;
  for (const std::string &step : steps)
  {
    const std::size_t found = o.out.find(step, at);
    ASSERT_NE(std::string::npos, found) << "missing after position " << at << ": " << step << "\n" << o.out;
    at = found + step.size();
  }
}

TEST(loop_tmux, prompt_marks_a_node_ahead_and_a_node_gone)
{
  wallet_node_test::fixture_node node;
  cli_test::scratch dir;
  const std::string file = unsynced_alice(dir);
  const std::string address = fixture_address("alice");
  // The first refresh fails, so the node stands ahead of the wallet.
  node.client.rule("fail", "/getblocks.bin", 0, "busy");
  cli_test::tmux_session s(cli_test::cli(), open_args(node.node, file));
  ASSERT_TRUE(s.wait_for("[wallet " + address.substr(0, 6) + " (out of sync)]: ")) << s.capture();

  // Lifts the failure rule, so the manual refresh can fetch the blocks that the first one could
  // not.
  node.client.call("reset");
  std::size_t from = s.capture().size();
  s.send_line("refresh");
  ASSERT_TRUE(s.wait_for("Refresh done, blocks received: ", std::chrono::milliseconds(20000), from)) << s.capture();
  ASSERT_TRUE(s.wait_for("[wallet " + address.substr(0, 6) + "]: ", std::chrono::milliseconds(10000), from))
      << s.capture();

  node.node.stop();
  from = s.capture().size();
  // An empty line runs no command and brings a new prompt, which has to reflect that the node has
  // stopped.
  s.send_line("");
  ASSERT_TRUE(s.wait_for("[wallet " + address.substr(0, 6) + " (no daemon)]: ", std::chrono::milliseconds(10000),
                         from))
      << s.capture();
  s.send_line("exit");
  EXPECT_EQ(0, s.wait_exit()) << s.capture();
}

TEST(loop_tmux, ctrl_c_at_the_prompt_stores_and_exits)
{
  wallet_node_test::fixture_node node;
  cli_test::scratch dir;
  const std::string file = unsynced_alice(dir);
  // With the cache removed first, its presence at the end can only come from this run having
  // stored it.
  cli_test::fs::remove(file);
  cli_test::tmux_session s(cli_test::cli(), open_args(node.node, file));
  // The thread message comes before the first prompt. Waiting for both makes sure Ctrl-C arrives
  // at the prompt and not during the start-up refresh, which reacts differently.
  ASSERT_TRUE(s.wait_for("Background refresh thread started")) << s.capture();
  ASSERT_TRUE(s.wait_for("]: ")) << s.capture();
  s.send_key("C-c");
  EXPECT_EQ(0, s.wait_exit()) << s.capture();
  EXPECT_TRUE(cli_test::fs::exists(file)) << "the cache was not stored";
}

TEST(loop_tmux, ctrl_c_during_a_refresh_stops_only_the_refresh)
{
  wallet_node_test::fixture_node node;
  cli_test::scratch dir;
  const std::string file = unsynced_alice(dir);
  cli_test::tmux_session s(cli_test::cli(), open_args(node.node, file));
  ASSERT_TRUE(s.wait_for("Background refresh thread started")) << s.capture();
  ASSERT_TRUE(s.wait_for("]: ")) << s.capture();

  // The new blocks give the refresh something to fetch, and the three-second delay keeps it busy
  // long enough for Ctrl-C to land inside it.
  node.client.mine(5, fixture_address("bob"));
  delay_blocks(node.client, 3000);
  std::size_t from = s.capture().size();
  s.send_line("refresh");
  ASSERT_TRUE(s.wait_for("Starting refresh...", std::chrono::milliseconds(10000), from)) << s.capture();
  // Moves the search start to the refresh's own first line, so the prompt at which the command was
  // typed cannot pass for the one that follows the interruption.
  from = s.capture().find("Starting refresh...", from);
  s.send_key("C-c");
  // The refresh ends early and the console goes on.
  ASSERT_TRUE(s.wait_for("]: ", std::chrono::milliseconds(15000), from)) << s.capture();
  EXPECT_FALSE(cli_test::contains(s.capture(), "[exited ")) << s.capture();
  node.client.call("reset");
  s.send_line("exit");
  EXPECT_EQ(0, s.wait_exit()) << s.capture();
}

// A question reads the terminal itself, beside the console's reader: Ctrl-C
// there must end it as it ends the prompt, refusing what was asked, and not
// leave it waiting for an answer that would still send.
TEST(loop_tmux, ctrl_c_at_a_question_refuses_it_and_ends_the_program)
{
  wallet_node_test::fixture_node node;
  cli_test::scratch dir;
  const std::string file = unsynced_alice(dir);
  struct case_t
  {
    std::string command;
    const char *question;
    const char *gone_on;  // what the command shows when it goes ahead
  } cases[] = {
      {"transfer " + fixture_address("bob") + " 10", "Is this okay?  (Y/Yes/N/No): ",
       "Transaction successfully submitted"},
      {"rescan_bc hard", "Rescan anyway?  (Y/Yes/N/No): ", "Refresh done"},
  };
  // Ctrl-C ends the program, so each case opens a new session on the same wallet file, and the
  // exit is awaited before the next one starts.
  for (const case_t &c : cases)
  {
    cli_test::tmux_session s(cli_test::cli(), open_args(node.node, file));
    ASSERT_TRUE(s.wait_for("Background refresh thread started")) << s.capture();
    ASSERT_TRUE(s.wait_for("]: ")) << s.capture();
    // The request log belongs to the node, which serves both cases, so it is emptied for the count
    // below to cover this command alone.
    node.client.clear_log();
    s.send_line(c.command);
    ASSERT_TRUE(s.wait_for(c.question)) << c.command << "\n" << s.capture();
    s.send_key("C-c");
    EXPECT_EQ(0, s.wait_exit(std::chrono::milliseconds(10000))) << c.command << "\n" << s.capture();
    const std::string screen = s.capture();
    // Only the text from the question onwards is searched, because the start-up refresh may
    // already have printed "Refresh done" higher on the screen.
    EXPECT_FALSE(contains(screen.substr(screen.find(c.question)), c.gone_on)) << c.command << "\n" << screen;
    EXPECT_EQ(0u, node.client.calls_to("/sendrawtransaction")) << c.command;
  }
}

namespace
{
  // Types at the session: "<Name>" is a tmux key name, anything else text.
  void type(cli_test::tmux_session &s, const std::vector<std::string> &keys)
  {
    for (const std::string &k : keys)
    {
      // "<Up>" is sent as the key Up, with the brackets cut off. The size test leaves "<>" as
      // plain text, since it holds no name. Text goes out without Enter, so keys can follow on the
      // same line until the single Enter at the end.
      if (k.size() > 2 && k.front() == '<' && k.back() == '>')
        s.send_key(k.substr(1, k.size() - 2));
      else
        s.send_line(k, false);
    }
    s.send_key("Enter");
  }
}

// At a terminal the prompt edits the line and keeps a history of the
// commands entered, as a console's line input does; what a password prompt
// reads is never part of it.
TEST(loop_tmux, the_prompt_edits_the_line_and_recalls_earlier_commands)
{
  cli_test::scratch dir;
  const std::string file = dir / "w";
  ASSERT_EQ(0, cli_test::generate_wallet(cli_test::offline_options(), file).rc);
  cli_test::settle_first_opening(file);
  cli_test::tmux_session s(cli_test::cli(),
                           cli_test::joined(cli_test::offline_options(), {"--wallet-file=" + file, "--password=pw"}));
  ASSERT_TRUE(s.wait_for("Background refresh thread started")) << s.capture();
  ASSERT_TRUE(s.wait_for("]: ")) << s.capture();

  const std::string version = "TessaldoVarnick 'Basalt Lantern'";
  const std::string usage = "Command usage: ";
  // The rows build on each other. Five Lefts from the end of "vrsion" put the cursor after the v,
  // where the e completes "version". After "help version", two Ups reach "version", which is
  // entered again. The last row then goes up through "version" and "help version" to the older
  // "version", and Down returns to "help version", whose usage is shown.
  struct case_t
  {
    const char *what;
    std::vector<std::string> keys;  // then Enter
    std::string shown;
  } cases[] = {
      // In this order: each case's history is the commands of the ones before.
      {"a command typed", {"version"}, version},
      {"Up brings back the last command", {"<Up>"}, version},
      {"Left moves within the line", {"vrsion", "<Left>", "<Left>", "<Left>", "<Left>", "<Left>", "e"}, version},
      {"another command", {"help version"}, usage},
      // A command entered twice in a row is one entry.
      {"Up twice goes back two commands", {"<Up>", "<Up>"}, version},
      {"Down comes forward again", {"<Up>", "<Up>", "<Up>", "<Down>"}, usage},
  };
  // What a command shows comes after the prompt it was typed at; the pane
  // has blank rows below that until it fills.
  const auto at_the_prompt = [&s] { return s.capture().rfind("]: "); };
  for (const case_t &c : cases)
  {
    // Taken before typing, so a match must lie after the current prompt; several rows show the
    // same text, and an earlier row's output would otherwise satisfy the wait.
    const std::size_t from = at_the_prompt();
    type(s, c.keys);
    ASSERT_TRUE(s.wait_for(c.shown, std::chrono::milliseconds(20000), from)) << c.what << "\n" << s.capture();
    ASSERT_TRUE(s.wait_for("]: ", std::chrono::milliseconds(20000), s.capture().find(c.shown, from)))
        << c.what << "\n" << s.capture();
  }
  // A wrong edit or a stray character in a recalled line would have been entered as a command that
  // does not exist.
  EXPECT_FALSE(cli_test::contains(s.capture(), "Unknown command")) << s.capture();

  // The passwords typed for save_watch_only: Up after them brings back the
  // command, which asks again, not a password. (The second time the file
  // exists and is not written over.)
  std::size_t from = at_the_prompt();
  s.send_line("save_watch_only");
  ASSERT_TRUE(s.wait_for("Password for new watch-only wallet: ", std::chrono::milliseconds(20000), from))
      << s.capture();
  s.send_line("view");
  ASSERT_TRUE(s.wait_for("Confirm password: ", std::chrono::milliseconds(20000), from)) << s.capture();
  s.send_line("view");
  ASSERT_TRUE(s.wait_for("Watch only wallet saved as: ", std::chrono::milliseconds(20000), from)) << s.capture();
  from = s.capture().find("Watch only wallet saved as: ", from);
  ASSERT_TRUE(s.wait_for("]: ", std::chrono::milliseconds(20000), from)) << s.capture();
  // Starts at the new prompt, so the check for "view" covers only what Up brings back and what
  // follows it.
  from = at_the_prompt();
  type(s, {"<Up>"});
  ASSERT_TRUE(s.wait_for("Password for new watch-only wallet: ", std::chrono::milliseconds(20000), from))
      << s.capture();
  EXPECT_FALSE(cli_test::contains(s.capture().substr(from), "view")) << s.capture();
  // A different password from the first time, so that typing it cannot be confused with the "view"
  // looked for above.
  s.send_line("other");
  ASSERT_TRUE(s.wait_for("Confirm password: ", std::chrono::milliseconds(20000), from)) << s.capture();
  s.send_line("other");
  ASSERT_TRUE(s.wait_for("Failed to save watch only wallet: ", std::chrono::milliseconds(20000), from))
      << s.capture();
  s.send_line("exit");
  EXPECT_EQ(0, s.wait_exit()) << s.capture();
}

}  // namespace simplewallet_loop_test
