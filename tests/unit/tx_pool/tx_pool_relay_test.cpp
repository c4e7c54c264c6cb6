// Relay bookkeeping: when the relay scan runs and what it returns, how a
// relay changes the records, what a peer is missing, and the lists of recent
// additions and removals. The clock is stepped; ages and relay times are set
// by rewriting the stored record.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay_rig.h"

namespace
{
namespace tx_pool_relay_test
{
namespace
{
  using cryptonote::relay_method;
  using pool_test::offered_tx;
  using pool_test::relay_access;

  // The tests drive the pool's relay logic through time: they admit transactions under a relay
  // method, step the clock or rewrite stored records, and then scan or report a relay. A scan
  // answers only when it is due and then sets the time of the next one, so tests about what it
  // returns make it due first, while tests about its pace leave that time alone. One stored time,
  // the last relay time, serves two purposes: for relayed transactions it lies in the past and
  // starts a delay, for stem and forward ones it can lie in the future and end an embargo. Tests
  // of the recent lists feed them directly with made-up ids.
  class tx_pool_relay : public pool_test::relay_rig
  {
  protected:
    bool returned(const crypto::hash &id)
    {
      std::map<crypto::hash, relay_method> got;
      // Forcing the scan removes its pace from the answer, so the result depends on the record
      // alone. The scan is a real one: it can give a stem or forward transaction whose embargo is
      // over a new attempt time.
      make_scan_due();
      EXPECT_TRUE(scan(got));
      return got.count(id) != 0;
    }
  };

  // The low 24 bits of the number fill the last three bytes, highest first, so ids differ for
  // numbers below 2^24. For 20000, which is 0x4e20, bytes 29 to 31 become 00, 4e and 20.
  crypto::hash fake_id(unsigned n)
  {
    crypto::hash h{};
    h.data[0] = static_cast<char>(0xab);
    h.data[29] = static_cast<char>(n >> 16);
    h.data[30] = static_cast<char>(n >> 8);
    h.data[31] = static_cast<char>(n);
    return h;
  }

  // ---- the scan's pace ---------------------------------------------------

  TEST_F(tx_pool_relay, a_scan_runs_120_s_after_the_last_unless_an_embargo_ends_sooner)
  {
    const offered_tx a = admitted(relay_method::local);
    EXPECT_TRUE(invariants_hold());
    const uint64_t t0 = now();

    std::map<crypto::hash, relay_method> got;
    ASSERT_TRUE(scan(got)) << "the first scan may run at once";
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(1u, got.count(a.id));
    EXPECT_EQ(relay_method::local, got[a.id]);
    EXPECT_EQ(static_cast<std::time_t>(t0 + 120), next_check());

    struct row
    {
      uint64_t at;
      bool due;
    };
    // Only a scan that ran moves the next one. The one at t0 + 120 sets t0 + 240, which is why t0
    // + 121 and t0 + 239 are both refused.
    const row rows[] = {{t0 + 1, false}, {t0 + 119, false}, {t0 + 120, true}, {t0 + 121, false}, {t0 + 239, false},
                        {t0 + 240, true}};
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.at - t0);
      set_now(r.at);
      // The vector starts with one element, so a due scan leaves two and a refused one leaves one.
      // A scan that cleared its output would show up as a wrong size.
      std::vector<std::tuple<crypto::hash, cryptonote::blobdata, relay_method>> out(1);
      EXPECT_EQ(r.due, pool().get_relayable_transactions(out));
      EXPECT_TRUE(invariants_hold());
      // Appended to what the caller had; a local transaction never relayed
      // comes back with every scan.
      EXPECT_EQ(r.due ? 2u : 1u, out.size());
    }

    // A stem transaction whose embargo ends before the next scan pulls it in.
    cryptonote::set_pool_random_words(&pool_test::counter_words);
    const offered_tx s = admitted(relay_method::stem);
    EXPECT_TRUE(invariants_hold());
    // For a stem record the last relay time holds the end of the embargo, which lies ahead, so the
    // difference is the length drawn.
    const uint64_t embargo = meta_of(s.id).last_relayed_time - now();
    ASSERT_GT(embargo, 0u);
    ASSERT_LT(embargo, 120u) << "the word sequence must draw an embargo that ends before the next scan";
    EXPECT_EQ(static_cast<std::time_t>(now() + embargo), next_check());
    // The two steps meet the limit from both sides: one second before the embargo ends the scan is
    // refused, at its end it runs.
    step(embargo - 1);
    EXPECT_FALSE(scan(got));
    step(1);
    ASSERT_TRUE(scan(got));
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(1u, got.count(s.id));
    EXPECT_EQ(relay_method::stem, got[s.id]);
  }

  TEST_F(tx_pool_relay, a_scan_that_is_not_due_takes_no_lock)
  {
    admit(make_tx(), relay_method::local);
    std::map<crypto::hash, relay_method> got;
    ASSERT_TRUE(scan(got));
    EXPECT_TRUE(invariants_hold());

    // Another thread holds the pool: a scan that locked would wait forever.
    std::promise<void> locked;
    std::promise<void> release;
    std::future<void> released = release.get_future();
    // The thread that locks the pool also has to unlock it, so it stays alive and waits for the
    // signal in between.
    std::thread holder([&]() {
      pool().lock();
      locked.set_value();
      released.wait();
      pool().unlock();
    });
    // Without this wait the scan could run before the lock is taken, and the test would pass
    // without showing anything.
    locked.get_future().wait();
    step(119);
    // This check must not leave the test early: the holder would still be waiting, and destroying
    // a thread that was not joined ends the process.
    EXPECT_FALSE(scan(got));
    release.set_value();
    holder.join();
    EXPECT_TRUE(invariants_hold());
  }

  // ---- what a scan returns ------------------------------------------------

  TEST_F(tx_pool_relay, a_relayed_transaction_waits_a_delay_that_grows_with_its_time_in_the_pool)
  {
    const offered_tx a = admitted(relay_method::local);
    EXPECT_TRUE(returned(a.id)) << "never relayed";
    EXPECT_TRUE(invariants_hold());

    struct row
    {
      uint64_t in_pool_at_relay;
      uint64_t delay;
    };
    // The delay is the time in the pool rounded down to a multiple of 300 s, plus 300, and at most
    // 14400. For 1234 s that is 1200 + 300 = 1500; for 90000 s the sum of 90300 is cut to 14400.
    const row rows[] = {{0, 300},    {299, 300},    {300, 600},     {599, 600},    {600, 900},
                        {1234, 1500}, {14099, 14100}, {14100, 14400}, {14399, 14400}, {90000, 14400}};
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.in_pool_at_relay);
      // Moving the arrival back sets the time in the pool at the relay without waiting for it, and
      // gives each row a fresh start after the steps of the row before.
      rewrite(a.id, [&](cryptonote::txpool_tx_meta_t &m) { m.receive_time = now() - r.in_pool_at_relay; });
      EXPECT_EQ(std::vector<bool>{false}, relayed({a.id}, relay_method::local)) << "a local one stays private";
      EXPECT_TRUE(invariants_hold());
      const cryptonote::txpool_tx_meta_t meta = meta_of(a.id);
      EXPECT_EQ(now(), meta.last_relayed_time);
      EXPECT_TRUE(meta.relayed);
      EXPECT_FALSE(returned(a.id)) << "just relayed";
      step(r.delay);
      EXPECT_FALSE(returned(a.id)) << "at the delay";
      step(1);
      // The delay has to be exceeded, not just reached. Even in the last row the age is now only
      // 90000 + 14401 = 104401 s, below the limit of 129600 s that would stop the relay for
      // another reason.
      EXPECT_TRUE(returned(a.id)) << "one second past it";
      EXPECT_TRUE(invariants_hold());
    }
  }

  TEST_F(tx_pool_relay, old_transactions_are_not_relayed_again_block_ones_for_longer)
  {
    const offered_tx local = admitted(relay_method::local);
    const offered_tx fluff = admitted(relay_method::fluff);
    const offered_tx block = admitted(relay_method::block);
    EXPECT_TRUE(invariants_hold());

    // The transaction is held by reference, so the admitted ones must outlive the table.
    struct row
    {
      const offered_tx &tx;
      uint64_t age;
      bool returned;
    };
    // Both limits include their last second: 129600 s, or 36 hours, for local and fluff, and
    // 302400 s, or 84 hours, for block. The row with block at 129601 s shows that the shorter
    // limit does not apply to it.
    const row rows[] = {
        {local, 129600, true},  {local, 129601, false}, {fluff, 129600, true},  {fluff, 129601, false},
        {block, 129601, true},  {block, 302400, true},  {block, 302401, false},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(std::to_string(static_cast<int>(meta_of(r.tx.id).get_relay_method())) + " aged " +
                   std::to_string(r.age));
      rewrite(r.tx.id, [&](cryptonote::txpool_tx_meta_t &m) {
        m.receive_time = now() - r.age;
        // An unrelayed record has no delay to wait out, so only its age can decide the result.
        m.relayed = false;
      });
      EXPECT_EQ(r.returned, returned(r.tx.id));
      EXPECT_TRUE(invariants_hold());
    }
  }

  TEST_F(tx_pool_relay, transactions_without_fee_pruned_or_not_to_relay_are_never_returned)
  {
    const offered_tx a = admitted(relay_method::local);
    // The complete record is kept so that each row starts from the same state and differs from it
    // in one property alone.
    const cryptonote::txpool_tx_meta_t original = meta_of(a.id);
    ASSERT_TRUE(returned(a.id));

    struct row
    {
      const char *what;
      std::function<void(cryptonote::txpool_tx_meta_t &)> change;
    };
    const row rows[] = {
        {"fee 0", [](cryptonote::txpool_tx_meta_t &m) { m.fee = 0; }},
        {"pruned", [](cryptonote::txpool_tx_meta_t &m) { m.pruned = 1; }},
        {"do_not_relay", [](cryptonote::txpool_tx_meta_t &m) { m.do_not_relay = 1; }},
        {"relay method none", [](cryptonote::txpool_tx_meta_t &m) { m.set_relay_method(relay_method::none); }},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      rewrite(a.id, r.change);
      EXPECT_FALSE(returned(a.id));
      // This is longer than the largest delay of 14400 s, so a refusal after it cannot be a matter
      // of waiting.
      step(20000);
      EXPECT_FALSE(returned(a.id)) << "not later either";
      EXPECT_TRUE(invariants_hold());
      rewrite(a.id, [&](cryptonote::txpool_tx_meta_t &m) {
        m = original;
        // Restarting the arrival time keeps the steps of 20000 s from adding up towards the age
        // limit from row to row.
        m.receive_time = now();
      });
      EXPECT_TRUE(returned(a.id)) << "the control";
    }
  }

  TEST_F(tx_pool_relay, stem_and_forward_wait_out_their_embargo_then_get_a_next_attempt_time)
  {
    const offered_tx stem = admitted(relay_method::stem);
    const offered_tx forward = admitted(relay_method::forward);
    const uint64_t t0 = now();
    // Embargoes of 50 and 70 s instead of the drawn ones.
    rewrite(stem.id, [&](cryptonote::txpool_tx_meta_t &m) { m.last_relayed_time = t0 + 50; });
    rewrite(forward.id, [&](cryptonote::txpool_tx_meta_t &m) { m.last_relayed_time = t0 + 70; });
    // Rewriting a record does not change the time of the next scan, which was set for the
    // embargoes drawn at admission.
    make_scan_due();
    EXPECT_TRUE(invariants_hold());

    std::map<crypto::hash, relay_method> got;
    ASSERT_TRUE(scan(got));
    EXPECT_TRUE(got.empty()) << "both still under embargo";
    EXPECT_EQ(static_cast<std::time_t>(t0 + 50), next_check()) << "the earliest embargo end, before now + 120";

    set_now(t0 + 49);
    EXPECT_FALSE(scan(got));
    set_now(t0 + 50);
    ASSERT_TRUE(scan(got));
    EXPECT_TRUE(invariants_hold());
    // The whole map is compared, so the forward transaction must be absent while its own embargo
    // runs.
    EXPECT_EQ((std::map<crypto::hash, relay_method>{{stem.id, relay_method::stem}}), got);
    EXPECT_EQ(static_cast<std::time_t>(t0 + 70), next_check()) << "the forward embargo ends first now";
    // The next attempt: 300 s from now, as its relay time lay within 300 s of
    // its arrival; the record keeps its stem state.
    cryptonote::txpool_tx_meta_t meta = meta_of(stem.id);
    // The delay rule is applied to the old relay time: 50 s after arrival falls in the first 300
    // s, so the next attempt is 300 s away. The field then acts as the end of a new waiting time.
    EXPECT_EQ(t0 + 50 + 300, meta.last_relayed_time);
    EXPECT_EQ(relay_method::stem, meta.get_relay_method());
    // Handing a transaction out is not yet a relay. The record is marked only when the relay is
    // reported back to the pool.
    EXPECT_FALSE(meta.relayed);

    set_now(t0 + 70);
    ASSERT_TRUE(scan(got));
    EXPECT_EQ((std::map<crypto::hash, relay_method>{{forward.id, relay_method::forward}}), got);
    EXPECT_EQ(t0 + 70 + 300, meta_of(forward.id).last_relayed_time);
    // The candidates are the stem attempt at t0 + 350, the forward one at t0 + 370 and the regular
    // pace at t0 + 190; the earliest wins.
    EXPECT_EQ(static_cast<std::time_t>(t0 + 190), next_check()) << "now + 120 comes before both attempts";
    EXPECT_TRUE(invariants_hold());

    // Past the age limit the embargo still moves on, but nothing goes out.
    rewrite(stem.id, [&](cryptonote::txpool_tx_meta_t &m) {
      m.receive_time = now() - 129601;
      // The embargo ends at this moment, so the scan does handle the record, and only its age
      // keeps it from being returned.
      m.last_relayed_time = now();
    });
    EXPECT_FALSE(returned(stem.id));
    EXPECT_EQ(now() + 14400, meta_of(stem.id).last_relayed_time) << "the delay's cap";
    EXPECT_TRUE(invariants_hold());
  }

  TEST_F(tx_pool_relay, ages_after_a_clock_step_back_are_zero_not_huge)
  {
    const offered_tx fresh = admitted(relay_method::local);
    const offered_tx relayed_one = admitted(relay_method::local);
    EXPECT_EQ((std::vector<bool>{false}), relayed({relayed_one.id}, relay_method::local));
    EXPECT_TRUE(invariants_hold());

    // Both records now carry times 1000 s ahead of the clock. Plain unsigned subtraction would
    // turn that into an enormous age.
    set_now(now() - 1000);
    // Received "in the future": its age is 0, within every limit.
    EXPECT_TRUE(returned(fresh.id));
    // Relayed "in the future": no time has passed since, so it is not due.
    EXPECT_FALSE(returned(relayed_one.id));
    // Relayed now, before its arrival time: the shortest delay, not one that
    // never ends.
    EXPECT_EQ((std::vector<bool>{false}), relayed({fresh.id}, relay_method::local));
    const uint64_t relayed_at = now();
    step(300);
    EXPECT_FALSE(returned(fresh.id));
    step(1);
    EXPECT_TRUE(returned(fresh.id));
    // This transaction was relayed before the clock went back, at relayed_at + 1000. Its 300 s
    // therefore end at relayed_at + 1300, and it is due one second later.
    set_now(relayed_at + 1000 + 300);
    EXPECT_FALSE(returned(relayed_one.id));
    step(1);
    EXPECT_TRUE(returned(relayed_one.id));
    EXPECT_TRUE(invariants_hold());
  }

  // ---- recording a relay ----------------------------------------------------

  TEST_F(tx_pool_relay, fluffing_a_stem_transaction_makes_it_public_once)
  {
    const offered_tx s = admitted(relay_method::stem);
    EXPECT_TRUE(invariants_hold());
    const std::time_t arrived = now();
    // The sort key is a pair of fee per weight and time, followed by the id. For a stem
    // transaction the time is still that of its arrival.
    EXPECT_EQ(arrived, entry_of(s.id).first.second);

    step(7);
    EXPECT_EQ(std::vector<bool>{true}, relayed({s.id}, relay_method::fluff)) << "the output is replaced";
    EXPECT_TRUE(invariants_hold());
    cryptonote::txpool_tx_meta_t meta = meta_of(s.id);
    EXPECT_EQ(relay_method::fluff, meta.get_relay_method());
    EXPECT_TRUE(meta.relayed);
    EXPECT_EQ(now(), meta.last_relayed_time);
    // Re-keyed with the time it became public.
    const auto entry = entry_of(s.id);
    // The fee part is compared exactly, so the pool has to compute it with the same division of
    // doubles.
    EXPECT_EQ(static_cast<double>(s.fee) / static_cast<double>(s.weight), entry.first.first);
    EXPECT_EQ(static_cast<std::time_t>(now()), entry.first.second);
    EXPECT_EQ(static_cast<std::time_t>(now()), relay_access::added(pool()).at(s.id));
    EXPECT_EQ(arrived, relay_access::added_since(pool())) << "the added list was complete since the arrival";

    // The clock moves so that a second re-keying would show: the key must keep the time of the
    // first fluff, now 5 s ago.
    step(5);
    EXPECT_EQ(std::vector<bool>{false}, relayed({s.id}, relay_method::fluff)) << "already public";
    EXPECT_EQ(static_cast<std::time_t>(now() - 5), entry_of(s.id).first.second) << "not re-keyed again";
    EXPECT_EQ(std::vector<bool>{false}, relayed({s.id}, relay_method::local)) << "never moved down";
    EXPECT_EQ(relay_method::fluff, meta_of(s.id).get_relay_method());
    EXPECT_TRUE(invariants_hold());
  }

  TEST_F(tx_pool_relay, relaying_ids_that_left_the_pool_affects_only_them)
  {
    const offered_tx a = admitted(relay_method::local);
    const offered_tx b = admitted(relay_method::stem);
    EXPECT_EQ((std::vector<bool>{false, true, false, true, false}),
              relayed({fake_id(1), a.id, fake_id(2), b.id, fake_id(3)}, relay_method::fluff));
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(relay_method::fluff, meta_of(a.id).get_relay_method());
    EXPECT_EQ(relay_method::fluff, meta_of(b.id).get_relay_method());
    // An empty request gives an empty result, one flag per id also holding for none.
    EXPECT_EQ(std::vector<bool>{}, relayed({}, relay_method::fluff));
  }

  TEST_F(tx_pool_relay, a_stem_relay_starts_an_embargo_that_pulls_the_next_scan_in)
  {
    cryptonote::set_pool_random_words(&pool_test::counter_words);
    const offered_tx a = admitted(relay_method::local);
    std::map<crypto::hash, relay_method> got;
    ASSERT_TRUE(scan(got));
    ASSERT_EQ(static_cast<std::time_t>(now() + 120), next_check());

    // The embargo is drawn once here to learn its length, and the word index is set back before
    // the relay so that the pool gets the same words. The match below also needs the pool to draw
    // with the same argument.
    pool_test::counter_word_index() = 0;
    const uint64_t draw = relay_access::draw_embargo_seconds(39);
    // After the step of 3 s the regular scan is 117 s away, so a draw below 100 surely ends sooner
    // and must become the next scan time.
    ASSERT_LT(draw, 100u) << "the word sequence must draw an embargo that ends before the next scan";
    step(3);
    pool_test::counter_word_index() = 0;
    EXPECT_EQ(std::vector<bool>{false}, relayed({a.id}, relay_method::stem)) << "a stem relay is no broadcast";
    EXPECT_TRUE(invariants_hold());
    const cryptonote::txpool_tx_meta_t meta = meta_of(a.id);
    EXPECT_EQ(relay_method::stem, meta.get_relay_method());
    EXPECT_EQ(now() + draw, meta.last_relayed_time);
    EXPECT_EQ(static_cast<std::time_t>(now() + draw), next_check());

    // A later embargo never pushes the next scan back.
    cryptonote::set_pool_random_words(nullptr);
    const std::time_t before = next_check();
    step(1);
    relayed({a.id}, relay_method::stem);
    // The draw is no longer known in advance, so only the direction can be checked: the scan time
    // may move closer or stay.
    EXPECT_LE(next_check(), before);
    EXPECT_TRUE(invariants_hold());
  }

  TEST_F(tx_pool_relay, a_weightless_record_is_rekeyed_by_its_fee)
  {
    const offered_tx s = admitted(relay_method::stem);
    // The record says weight 0 and the total follows it, so the pool stays
    // consistent.
    rewrite(s.id, [](cryptonote::txpool_tx_meta_t &m) { m.weight = 0; });
    // The pool keeps a running total of weights that has to match its records, so changing one
    // record by hand requires changing the total too.
    relay_access::total_weight(pool()) -= s.weight;
    EXPECT_TRUE(invariants_hold());
    step(2);
    EXPECT_EQ(std::vector<bool>{true}, relayed({s.id}, relay_method::fluff));
    EXPECT_TRUE(invariants_hold());
    // Without a weight there is nothing to divide by, so the fee itself becomes the first part of
    // the sort key.
    EXPECT_EQ(static_cast<double>(s.fee), entry_of(s.id).first.first);
  }

  // ---- what a peer lacks ------------------------------------------------------

  TEST_F(tx_pool_relay, a_peer_gets_the_public_transactions_it_does_not_name)
  {
    const offered_tx local = admitted(relay_method::local);
    const offered_tx stem = admitted(relay_method::stem);
    const offered_tx forward = admitted(relay_method::forward);
    const offered_tx fluff = admitted(relay_method::fluff);
    const offered_tx block = admitted(relay_method::block);
    EXPECT_TRUE(invariants_hold());

    struct row
    {
      const char *what;
      std::vector<crypto::hash> has;
      std::set<cryptonote::blobdata> expected;
    };
    // Local, stem and forward transactions are missing from every expected set, and naming them
    // changes nothing. The ids a peer names need not be sorted or known to the pool.
    const row rows[] = {
        {"names nothing", {}, {fluff.blob, block.blob}},
        {"names the fluff one", {fluff.id}, {block.blob}},
        {"names both, out of order", {block.id, fake_id(7), fluff.id, fake_id(1)}, {}},
        {"names the private ones", {local.id, stem.id, forward.id}, {fluff.blob, block.blob}},
        {"names unknown ids", {fake_id(9), fake_id(3), fake_id(5)}, {fluff.blob, block.blob}},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      std::vector<cryptonote::blobdata> out{"kept"};
      EXPECT_TRUE(pool().get_complement(r.has, out));
      EXPECT_TRUE(invariants_hold());
      ASSERT_FALSE(out.empty());
      EXPECT_EQ("kept", out.front()) << "appended";
      EXPECT_EQ(r.expected, std::set<cryptonote::blobdata>(out.begin() + 1, out.end()));
      // The set above would hide a transaction sent twice, so the number of entries is checked as
      // well.
      EXPECT_EQ(r.expected.size() + 1, out.size());
    }
  }

  // ---- the lists of recent additions and removals ---------------------------

  TEST_F(tx_pool_relay, the_removed_list_is_cut_from_20001_to_15000_entries)
  {
    const std::time_t t0 = now();
    // Twenty removals a second, so the whole run stays inside the list's age.
    for (unsigned i = 0; i < 20000; ++i)
    {
      // Nothing is stepped before the first entry, so it is stamped t0. The run takes 999 steps of
      // one second, which is below the 1800 s after which entries go by age.
      if (i && i % 20 == 0)
        step(1);
      relay_access::track_removed_tx(pool(), fake_id(i), i % 2 == 0);
    }
    // The limit itself is allowed: 20000 entries stay, and the next one triggers the cut.
    EXPECT_EQ(20000u, relay_access::removed_count(pool()));
    EXPECT_EQ(t0, relay_access::removed_since(pool()));

    common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
    relay_access::track_removed_tx(pool(), fake_id(20000), true);
    EXPECT_TRUE(invariants_hold());
    EXPECT_TRUE(pool_test::has_prefix(logs.messages("txpool"),
                                      "Erased old transactions from big removed list, leaving 15000"));
    const auto removed = relay_access::removed(pool());
    ASSERT_EQ(15000u, removed.size());
    // The 5001 oldest went: entry 5001 (at t0 + 250) leads now, and the
    // list is complete from its time.
    EXPECT_EQ(fake_id(5001), std::get<1>(removed.front()));
    // The flag must stay with its entry through the cut. Even numbers were tracked with true, so
    // 5001 carries false.
    EXPECT_FALSE(std::get<2>(removed.front()));
    EXPECT_EQ(t0 + 250, std::get<0>(removed.front()));
    EXPECT_EQ(t0 + 250, relay_access::removed_since(pool()));
    EXPECT_EQ(fake_id(20000), std::get<1>(removed.back()));
  }

  TEST_F(tx_pool_relay, removals_older_than_30_minutes_go_at_the_next_removal)
  {
    // Zero stands for a list that has not started yet; the first removal sets the real time.
    EXPECT_EQ(0, relay_access::removed_since(pool()));
    const std::time_t t0 = now();
    relay_access::track_removed_tx(pool(), fake_id(1), true);
    EXPECT_EQ(t0, relay_access::removed_since(pool()));
    step(1800);
    relay_access::track_removed_tx(pool(), fake_id(2), false);
    EXPECT_EQ(2u, relay_access::removed_count(pool())) << "exactly 1800 s old stays";
    EXPECT_EQ(t0, relay_access::removed_since(pool()));

    common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
    step(1);
    relay_access::track_removed_tx(pool(), fake_id(3), false);
    EXPECT_TRUE(invariants_hold());
    const auto removed = relay_access::removed(pool());
    ASSERT_EQ(2u, removed.size());
    EXPECT_EQ(fake_id(2), std::get<1>(removed[0]));
    EXPECT_EQ(fake_id(3), std::get<1>(removed[1]));
    // After a cut by age the list counts as complete from the age limit, here t0 + 1, and not from
    // its oldest entry, which was made at t0 + 1800. A cut by size uses the time of the first
    // entry left instead.
    EXPECT_EQ(static_cast<std::time_t>(now() - 1800), relay_access::removed_since(pool()));
    const auto lines = logs.messages("txpool");
    EXPECT_TRUE(pool_test::has_prefix(lines, "Erased 1 old transactions from removed list, leaving 2")) << lines.size();
    // The total of 3 shows the order of work: the new entry is added first, and the old one is
    // erased after that, leaving 2.
    EXPECT_TRUE(pool_test::has_prefix(lines, "Transaction removed from pool: txid " + pool_test::bracketed(fake_id(3)) +
                                                 ", total entries in removed list now 3"));
  }

  TEST_F(tx_pool_relay, removing_an_id_the_lists_do_not_hold_is_logged_and_tracked)
  {
    common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
    // The id was never admitted, so both lookups miss. Neither miss may stop the call, since the
    // removal still has to reach the removed list.
    relay_access::remove_tx_from_transient_lists(pool(), fake_id(4), true);
    EXPECT_TRUE(invariants_hold());
    const auto lines = logs.messages("txpool");
    const std::string id = pool_test::bracketed(fake_id(4));
    EXPECT_TRUE(pool_test::has_prefix(
        lines, "Removing tx " + id + " from tx pool, but it was not found in the sorted txs container!"));
    EXPECT_TRUE(
        pool_test::has_prefix(lines, "Removing tx " + id + " from tx pool, but it was not found in the map of added txs"));
    const auto removed = relay_access::removed(pool());
    ASSERT_EQ(1u, removed.size());
    EXPECT_EQ(fake_id(4), std::get<1>(removed[0]));
    EXPECT_TRUE(std::get<2>(removed[0]));
  }

  TEST_F(tx_pool_relay, the_added_list_starts_at_the_first_addition)
  {
    EXPECT_EQ(0, relay_access::added_since(pool()));
    // The step separates the first addition from the start of the test, so a list dated from the
    // pool's creation would be noticed.
    step(10);
    const offered_tx a = admitted(relay_method::local);
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(static_cast<std::time_t>(now()), relay_access::added_since(pool()));
    EXPECT_EQ(static_cast<std::time_t>(now()), relay_access::added(pool()).at(a.id));
    step(10);
    const offered_tx b = admitted(relay_method::local);
    // A later addition leaves the start alone; moving it would claim that the list knows nothing
    // of the first one.
    EXPECT_EQ(static_cast<std::time_t>(now() - 10), relay_access::added_since(pool()));
    EXPECT_EQ(2u, relay_access::added(pool()).size());
    EXPECT_EQ(2u, relay_access::sorted(pool()).size());
    EXPECT_TRUE(invariants_hold());
  }
}
}  // namespace tx_pool_relay_test
}
