// The pool's bounds: pruning to the weight limit from the worst payer up,
// the age limits of stuck transactions, the idle hook that paces their
// removal, and the weight total that never goes below 0.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay_rig.h"

namespace
{
namespace tx_pool_prune_test
{
namespace
{
  using cryptonote::relay_method;
  using pool_test::offered_tx;
  using pool_test::relay_access;

  class tx_pool_prune : public pool_test::relay_rig
  {
  protected:
    // Entries are ordered by fee per byte and time, so looking one up by id takes a walk over the
    // whole index.
    bool in_fee_index(const crypto::hash &id)
    {
      for (const auto &e : relay_access::sorted(pool()))
        if (e.second == id)
          return true;
      return false;
    }
    // False has two meanings: the id is not in the list, or it is there with the other
    // sensitivity. The first entry with this id decides.
    bool in_removed_list(const crypto::hash &id, bool sensitive)
    {
      for (const auto &r : relay_access::removed(pool()))
        if (std::get<1>(r) == id)
          return std::get<2>(r) == sensitive;
      return false;
    }
    // Needs the record and the fee entry together. A false result can mean that only one of them
    // went, so tests of removal check stored() by itself.
    bool in_pool(const crypto::hash &id) { return stored(id) && in_fee_index(id); }
    bool expired(const crypto::hash &id) { return relay_access::expired(pool()).count(id) != 0; }
  };

  // Keeps the lines in the order they were logged, which lets a test check the sequence of
  // removals and not just their number.
  std::vector<std::string> starting(const std::vector<std::string> &lines, const std::string &prefix)
  {
    std::vector<std::string> out;
    for (const std::string &l : lines)
      if (l.compare(0, prefix.size(), prefix) == 0)
        out.push_back(l);
    return out;
  }

  // A made-up id that is not taken from any transaction, for an entry the store must not know.
  crypto::hash lost_id()
  {
    crypto::hash h{};
    h.data[0] = 0x11;
    return h;
  }

  // ---- pruning ----------------------------------------------------------------

  TEST_F(tx_pool_prune, the_worst_payers_go_first_the_best_and_block_ones_never)
  {
    // Fees are a quarter of the inputs, weights alike: the inputs order them.
    const offered_tx kept = admitted(relay_method::block, 2000000000000, 2000000000000);
    const offered_tx worst = admitted(relay_method::local, 4000000000000, 2000000000000);
    const offered_tx low = admitted(relay_method::fluff, 8000000000000, 4000000000000);
    const offered_tx mid = admitted(relay_method::stem, 12000000000000, 6000000000000);
    const offered_tx best = admitted(relay_method::fluff, 16000000000000, 8000000000000);
    EXPECT_TRUE(invariants_hold());
    // A copy, so it shows the order before any pruning. The best payer is at the front and the
    // worst at the back. The block transaction is the worst of all, so pruning from the back meets
    // it first and has to pass over it.
    const auto order = relay_access::sorted(pool());
    ASSERT_EQ(best.id, order.begin()->second);
    ASSERT_EQ(kept.id, order.rbegin()->second);
    const size_t all = pool().get_total_weight();

    common_test::log_records logs{"*:WARNING,txpool:INFO", {"txpool", "cn"}};
    struct row
    {
      const char *what;
      size_t bound;
      std::vector<const offered_tx *> pruned;
      bool over_limit;
    };
    // The rows run on the same pool. At a bound of all nothing goes; at all - 1 the removal of
    // worst is already enough; at 1 low and then mid go, and best and kept stay although the bound
    // is still exceeded. The last row repeats the call and finds nothing more to take.
    const row rows[] = {
        {"within the limit", all, {}, false},
        {"one byte over", all - 1, {&worst}, false},
        {"down to nothing", 1, {&low, &mid}, true},
        {"again", 1, {}, true},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      const uint64_t cookie = pool().cookie();
      pool().prune(r.bound);
      EXPECT_TRUE(invariants_hold());
      const auto lines = logs.messages("txpool");
      const auto pruning = starting(lines, "Pruning tx ");
      ASSERT_EQ(r.pruned.size(), pruning.size());
      for (size_t i = 0; i < r.pruned.size(); ++i)
      {
        const offered_tx &o = *r.pruned[i];
        // Written through a stream because that prints a double with six significant digits, while
        // std::to_string would print six decimals and not match the logged text.
        std::ostringstream fee;
        fee << static_cast<double>(o.fee) / static_cast<double>(o.weight);
        EXPECT_EQ("Pruning tx " + pool_test::bracketed(o.id) + " from txpool: weight: " + std::to_string(o.weight) +
                      ", fee/byte: " + fee.str(),
                  pruning[i]);
        EXPECT_FALSE(stored(o.id));
      }
      EXPECT_EQ(r.pruned.size(), starting(lines, "Pruned tx ").size());
      EXPECT_EQ(!r.pruned.empty(), pool().cookie() != cookie) << "the change counter moves only when something went";
      const auto over = starting(lines, "Pool weight after pruning is larger than limit: ");
      // The weight reported is that of the two that may not be pruned, so the limit can stay
      // exceeded after a prune that did all it could.
      if (r.over_limit)
      {
        ASSERT_EQ(1u, over.size());
        EXPECT_EQ("Pool weight after pruning is larger than limit: " + std::to_string(kept.weight + best.weight) +
                      "/" + std::to_string(r.bound),
                  over[0]);
      }
      else
        EXPECT_TRUE(over.empty());
    }
    EXPECT_TRUE(in_pool(best.id));
    EXPECT_TRUE(in_pool(kept.id));
    EXPECT_EQ(kept.weight + best.weight, pool().get_total_weight());
    // Private ones are marked sensitive in the removed list.
    EXPECT_TRUE(in_removed_list(worst.id, true));
    EXPECT_TRUE(in_removed_list(low.id, false));
    EXPECT_TRUE(in_removed_list(mid.id, true));
    // A pruned transaction must also leave the list of additions, or it would be announced as
    // added after it had gone.
    EXPECT_EQ(0u, relay_access::added(pool()).count(worst.id));
    EXPECT_FALSE(expired(worst.id)) << "pruned ones may come back";
  }

  TEST_F(tx_pool_prune, at_equal_fee_the_latest_arrival_goes_first)
  {
    // All three are built before any is admitted, so the ASSERTs can confirm equal fee and weight
    // first. If these differed, fee per byte would decide and the test would say nothing about
    // arrival time.
    const offered_tx best = make_tx(16000000000000, 8000000000000);
    const offered_tx early = make_tx();
    const offered_tx late = make_tx();
    ASSERT_EQ(early.fee, late.fee);
    ASSERT_EQ(early.weight, late.weight) << "the order needs equal fees per byte";
    admit(best, relay_method::fluff);
    admit(early, relay_method::fluff);
    // Moves the clock so that the two equal payers get different receive times, the second part of
    // the fee index key.
    step(10);
    admit(late, relay_method::fluff);
    EXPECT_TRUE(invariants_hold());

    // A bound of 0 means the pool's limit.
    pool().set_max_total_weight(pool().get_total_weight() - 1);
    EXPECT_TRUE(invariants_hold()) << "setting the limit prunes nothing";
    EXPECT_EQ(3u, relay_access::sorted(pool()).size());
    // The limit is one byte below the total, so a single removal is enough and only the later of
    // the two equal payers may go.
    pool().prune(0);
    EXPECT_TRUE(invariants_hold());
    EXPECT_FALSE(stored(late.id));
    EXPECT_TRUE(in_pool(early.id));
    EXPECT_TRUE(in_pool(best.id));
  }

  // The prune that ends an admission takes the arriving transaction itself
  // when the pool is full of better payers: it is not held, so it is
  // refused as paying too little, not reported as added.
  TEST_F(tx_pool_prune, a_transaction_its_own_admission_prunes_is_refused_as_paying_too_little)
  {
    // The two cases differ in whether the pool already has a record: one tests a new entry, the
    // other a private record that is being turned public.
    struct case_t
    {
      const char *name;
      relay_method held; // how the pool held it before; none: not at all
      relay_method arriving;
    };
    const case_t cases[] = {
        {"a newcomer", relay_method::none, relay_method::fluff},
        {"a local transaction coming back public", relay_method::local, relay_method::fluff},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      // A pool of its own for each case, so that the limit set below and the transactions of the
      // case before do not carry over.
      make_pool();
      const offered_tx best = admitted(relay_method::fluff, 16000000000000, 8000000000000);
      const offered_tx poor = make_tx();
      if (c.held != relay_method::none)
        admit(poor, c.held);
      // Full: the best payer alone fits.
      pool().set_max_total_weight(best.weight);

      cryptonote::transaction tx = poor.tx;
      cryptonote::tx_verification_context tvc{};
      // In the second case the pool is already over the limit when this call starts, since setting
      // the limit prunes nothing. The prune at the end of the admission then takes the transaction
      // that has just arrived.
      EXPECT_FALSE(pool().add_tx(tx, poor.id, poor.blob, poor.weight, tvc, c.arriving, true, version));
      EXPECT_EQ("failed soft fee_too_low", pool_test::flags_of(tvc));
      EXPECT_EQ(relay_method::none, tvc.m_relay) << "nothing to relay";
      EXPECT_FALSE(stored(poor.id));
      EXPECT_TRUE(in_pool(best.id));
      // The exact total shows that the weight of the refused transaction was taken off as often as
      // it was added, also where the pool held it before.
      EXPECT_EQ(best.weight, pool().get_total_weight());
      EXPECT_TRUE(invariants_hold());
    }
  }

  TEST_F(tx_pool_prune, a_pool_of_one_is_never_pruned_and_an_empty_one_leaves_the_chain_alone)
  {
    // Another thread holds the chain: pruning an empty pool must not wait
    // for it.
    std::promise<void> locked;
    // Two signals in opposite directions: locked tells the test that the chain is held, release
    // tells the holder to let go. The holder locks and unlocks on its own thread, since a lock
    // must be given back by the thread that took it.
    std::promise<void> release;
    std::future<void> released = release.get_future();
    std::thread holder([&]() {
      chain().lock();
      locked.set_value();
      released.wait();
      chain().unlock();
    });
    // Without this wait the prune could run before the chain is locked, and the test would pass
    // without showing anything.
    locked.get_future().wait();
    // If this call waited for the chain, the release below would never be reached: the failure
    // would show as a hang, not as a failed check.
    pool().prune(1);
    release.set_value();
    holder.join();
    EXPECT_TRUE(invariants_hold());

    // The only transaction is also the best payer, and the best one is kept whatever the bound.
    // Neither its private method nor a bound of 1 changes that.
    const offered_tx only = admitted(relay_method::local);
    common_test::log_records logs{"*:WARNING,txpool:INFO", {"txpool", "cn"}};
    pool().prune(1);
    EXPECT_TRUE(invariants_hold());
    EXPECT_TRUE(in_pool(only.id));
    EXPECT_EQ(std::vector<std::string>{"Pool weight after pruning is larger than limit: " +
                                       std::to_string(only.weight) + "/1"},
              logs.messages("txpool"));
  }

  TEST_F(tx_pool_prune, an_unparsable_blob_ends_pruning_with_the_removals_so_far_committed)
  {
    const offered_tx best = admitted(relay_method::fluff, 16000000000000, 8000000000000);
    const offered_tx worst = admitted(relay_method::fluff);
    EXPECT_TRUE(invariants_hold());
    // Between the two in fee per byte.
    const double middle = (static_cast<double>(best.fee) / best.weight + static_cast<double>(worst.fee) / worst.weight) / 2;
    // With a weight of 1000, a fee of middle * 1000 gives middle per byte: 2.5 becomes 2500 /
    // 1000. The cast drops less than one unit of fee, under 0.001 per byte, so the entry stays
    // between the two when they are further apart than that.
    const crypto::hash bad = plant_unparsable(static_cast<uint64_t>(middle * 1000), 1000, now());
    // From here until the planted record leaves, the key-image invariant
    // cannot hold (its blob has none to read); the other parts are checked
    // one by one.
    const uint64_t cookie = pool().cookie();

    common_test::log_records logs{"*:WARNING,txpool:INFO", {"txpool", "cn"}};
    // From the back, worst is removed, then the planted record fails to parse and pruning ends
    // there. That is why no line about the remaining weight is expected, though the pool is far
    // above the bound.
    pool().prune(1);
    const auto lines = logs.messages("txpool");
    EXPECT_TRUE(pool_test::has_prefix(lines, "Failed to parse tx from txpool"));
    EXPECT_FALSE(pool_test::has_prefix(lines, "Pool weight after pruning is larger than limit: "));
    // The worst payer left the store as it left the indices.
    EXPECT_FALSE(stored(worst.id));
    EXPECT_FALSE(in_fee_index(worst.id));
    EXPECT_TRUE(in_removed_list(worst.id, false));
    EXPECT_NE(cookie, pool().cookie());
    EXPECT_TRUE(in_pool(bad));
    EXPECT_TRUE(in_pool(best.id));
    // The best payer plus the planted 1000: only the weight of worst was taken off.
    EXPECT_EQ(best.weight + 1000, pool().get_total_weight());

    remove_planted(bad);
    EXPECT_TRUE(invariants_hold());
    EXPECT_TRUE(in_pool(best.id));
  }

  TEST_F(tx_pool_prune, an_entry_without_a_record_is_skipped_and_reported_once)
  {
    const offered_tx best = admitted(relay_method::fluff, 16000000000000, 8000000000000);
    const offered_tx worst = admitted(relay_method::fluff);
    // A fee index entry the store does not know, below everything: the
    // invariants cannot hold until it is taken out again.
    relay_access::add_tx_to_transient_lists(pool(), lost_id(), 0.0, now());

    // The line is printed once per process: no other test may reach it.
    common_test::log_records logs{"*:WARNING,txpool:INFO", {"txpool", "cn"}};
    // The entry with fee 0.0 sorts last, so pruning meets it first and must pass it to reach worst
    // at all.
    pool().prune(1);
    EXPECT_FALSE(stored(worst.id)) << "pruning went on past it";
    EXPECT_TRUE(in_pool(best.id));
    EXPECT_EQ(1u, starting(logs.messages("txpool"), "Failed to find tx_meta in txpool (will only print once)").size());
    // The lost entry is met again here, since skipping it did not take it out of the index, but
    // this time no line is printed.
    pool().prune(1);
    EXPECT_TRUE(in_pool(best.id));
    EXPECT_TRUE(starting(logs.messages("txpool"), "Failed to find tx_meta in txpool").empty()) << "once per process";

    relay_access::remove_tx_from_transient_lists(pool(), lost_id(), false);
    EXPECT_TRUE(invariants_hold());
  }

  // ---- stuck transactions -------------------------------------------------------

  TEST_F(tx_pool_prune, transactions_older_than_their_age_limit_are_dropped_and_refused)
  {
    struct row
    {
      relay_method method;
      int64_t age;
      bool stuck;
      offered_tx tx;
    };
    // Each pair brackets a limit: a local transaction of exactly 259200 s stays and one second
    // more drops it; for a block one the same holds at 604800 s. The age of -100 stands for a
    // receive time ahead of the clock.
    row rows[] = {
        {relay_method::local, 259200, false, {}}, {relay_method::local, 259201, true, {}},
        {relay_method::block, 259201, false, {}}, {relay_method::block, 604800, false, {}},
        {relay_method::block, 604801, true, {}},  {relay_method::fluff, -100, false, {}},
        {relay_method::fluff, 700000, true, {}},
    };
    for (row &r : rows)
    {
      r.tx = make_tx();
      admit(r.tx, r.method);
      // Ageing is done by moving the receive time in the record back while the clock stands still,
      // so rows with different ages can sit in one pool and be judged by a single run.
      rewrite(r.tx.id, [&](cryptonote::txpool_tx_meta_t &m) { m.receive_time = now() - r.age; });
    }
    EXPECT_TRUE(invariants_hold());
    const uint64_t cookie = pool().cookie();

    common_test::log_records logs{"*:WARNING,txpool:INFO", {"txpool", "cn"}};
    EXPECT_TRUE(relay_access::remove_stuck_transactions(pool()));
    EXPECT_TRUE(invariants_hold());
    const auto lines = logs.messages("txpool");
    EXPECT_NE(cookie, pool().cookie());
    for (const row &r : rows)
    {
      SCOPED_TRACE(std::to_string(static_cast<int>(r.method)) + " aged " + std::to_string(r.age));
      EXPECT_EQ(!r.stuck, in_pool(r.tx.id));
      EXPECT_EQ(r.stuck, expired(r.tx.id));
      // Local is the only private method among the rows, so it is the only one expected to be
      // marked sensitive. A row that is not stuck must be absent from the list altogether.
      EXPECT_EQ(r.stuck, in_removed_list(r.tx.id, r.method == relay_method::local));
      EXPECT_EQ(r.stuck, pool_test::has_prefix(lines, "Tx " + pool_test::bracketed(r.tx.id) +
                                                           " removed from tx pool due to outdated, age: " +
                                                           std::to_string(r.age)));
    }

    // Admission refuses them from now on, unless they come inside a block.
    const offered_tx &dropped = rows[1].tx;
    cryptonote::transaction tx = dropped.tx;
    // This attempt uses fluff although the transaction was local when it was dropped: the refusal
    // goes by the id, not by the method it had.
    cryptonote::tx_verification_context tvc{};
    EXPECT_FALSE(pool().add_tx(tx, dropped.id, dropped.blob, dropped.weight, tvc, relay_method::fluff, true, version));
    EXPECT_TRUE(tvc.m_verification_failed);
    EXPECT_TRUE(invariants_hold());
    EXPECT_FALSE(stored(dropped.id));
    admit(dropped, relay_method::block);
    EXPECT_TRUE(invariants_hold());
    EXPECT_TRUE(in_pool(dropped.id));
    // Gives it an age of 0, so that it cannot be due in the next run whatever receive time the
    // admission stored.
    rewrite(dropped.id, [&](cryptonote::txpool_tx_meta_t &m) { m.receive_time = now(); });

    // Nothing due: nothing changes.
    const uint64_t after = pool().cookie();
    // The local transaction of exactly 259200 s is still there and still not due, as the test
    // clock has not moved. An unchanged cookie shows that a run with nothing due leaves no trace.
    EXPECT_TRUE(relay_access::remove_stuck_transactions(pool()));
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(after, pool().cookie());
  }

  TEST_F(tx_pool_prune, a_clock_stepped_back_makes_no_transaction_stuck)
  {
    const offered_tx fresh = admitted(relay_method::local);
    // The receive time now lies 5000 s ahead of the clock. Both are unsigned, so a plain
    // subtraction would wrap and make the newest transaction look like the oldest.
    set_now(now() - 5000);
    EXPECT_TRUE(relay_access::remove_stuck_transactions(pool()));
    EXPECT_TRUE(invariants_hold());
    EXPECT_TRUE(in_pool(fresh.id)) << "its age is 0, not 2^64 - 5000";
    EXPECT_FALSE(expired(fresh.id));
  }

  TEST_F(tx_pool_prune, an_unparsable_stuck_transaction_stays_whole_for_the_next_run)
  {
    const offered_tx old_one = admitted(relay_method::fluff);
    rewrite(old_one.id, [&](cryptonote::txpool_tx_meta_t &m) { m.receive_time = now() - 300000; });
    // As old as the other one, so both are due in the same run and the failure of one can be seen
    // not to hold back the other.
    const crypto::hash bad = plant_unparsable(5000, 1000, now() - 300000);
    // The planted record's blob has no key images to read: the invariants
    // are checked part by part until it is gone.
    const size_t weight = pool().get_total_weight();
    uint64_t cookie = pool().cookie();

    common_test::log_records logs{"*:WARNING,txpool:INFO", {"txpool", "cn"}};
    EXPECT_TRUE(relay_access::remove_stuck_transactions(pool()));
    EXPECT_TRUE(pool_test::has_prefix(logs.messages("txpool"), "Failed to parse tx from txpool"));
    EXPECT_FALSE(stored(old_one.id));
    EXPECT_FALSE(in_fee_index(old_one.id));
    EXPECT_TRUE(expired(old_one.id));
    EXPECT_NE(cookie, pool().cookie());
    // The planted one keeps its record, its entry, its weight and its
    // chance to come back.
    EXPECT_TRUE(in_pool(bad));
    EXPECT_FALSE(expired(bad));
    EXPECT_EQ(1u, relay_access::added(pool()).count(bad));
    // Only the weight of the removed one is gone. Had the planted one's weight been taken off as
    // well, the retry in the next run would count it twice.
    EXPECT_EQ(weight - old_one.weight, pool().get_total_weight());

    // The failed removal left the record as it was, so it is due again. The cookie moves here with
    // nothing removed: a change in it does not prove that the pool's content changed.
    cookie = pool().cookie();
    EXPECT_TRUE(relay_access::remove_stuck_transactions(pool()));
    EXPECT_TRUE(pool_test::has_prefix(logs.messages("txpool"), "Failed to parse tx from txpool")) << "tried again";
    EXPECT_TRUE(in_pool(bad));
    EXPECT_NE(cookie, pool().cookie()) << "one was due, though nothing went";

    remove_planted(bad);
    EXPECT_TRUE(invariants_hold());
  }

  TEST_F(tx_pool_prune, the_idle_hook_checks_at_most_every_30_seconds)
  {
    const offered_tx a = admitted(relay_method::fluff);
    const offered_tx b = admitted(relay_method::fluff);
    const offered_tx c = admitted(relay_method::fluff);
    const offered_tx d = admitted(relay_method::fluff);
    EXPECT_TRUE(invariants_hold());
    const uint64_t t = now();
    // Sets the age against the current test clock, so it has to be called after set_now() in each
    // row. One second over 259200 is enough to be due.
    const auto make_stuck = [&](const offered_tx &o) {
      rewrite(o.id, [&](cryptonote::txpool_tx_meta_t &m) { m.receive_time = now() - 259201; });
    };

    struct row
    {
      const char *what;
      uint64_t s, us;
      const offered_tx *stuck;
      bool runs;
      uint64_t last_run_us;
    };
    const uint64_t m = 1000000;
    // The interval must be exceeded, not just reached: 30000000 us after the last run does
    // nothing, 30000001 us runs. When the clock falls behind the last run, the hook runs at once
    // and counts from the earlier time; otherwise it would stay idle until the clock had caught
    // up. b and d appear twice because the first row of each pair leaves them in the pool.
    const row rows[] = {
        {"the first call runs at once", t, 0, &a, true, t * m},
        {"30 s after", t + 30, 0, &b, false, t * m},
        {"30 s and 1 us after", t + 30, 1, &b, true, (t + 30) * m + 1},
        {"a clock stepped back runs it at once", t - 100, 0, &c, true, (t - 100) * m},
        {"30 s after the step", t - 70, 0, &d, false, (t - 100) * m},
        {"30 s and 1 us after the step", t - 70, 1, &d, true, (t - 70) * m + 1},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      set_now(r.s, r.us);
      make_stuck(*r.stuck);
      pool().on_idle();
      EXPECT_TRUE(invariants_hold());
      // The transaction is due in every row, so whether it is still stored shows whether the check
      // ran at all.
      EXPECT_EQ(!r.runs, stored(r.stuck->id));
      EXPECT_EQ(r.last_run_us, relay_access::stuck_last_run_us(pool()));
    }
  }

  // ---- the weight total ---------------------------------------------------------

  TEST_F(tx_pool_prune, the_weight_total_never_goes_below_zero)
  {
    struct row
    {
      size_t start, by, end;
      bool underflow;
    };
    // Traced: 5 - 2 gives 3; 3 - 3 reaches 0 exactly and is no underflow; 3 - 4 stops at 0 and
    // logs a line where an unsigned result would wrap. Taking 0 from 0 is silent too.
    const row rows[] = {{5, 2, 3, false}, {3, 3, 0, false}, {3, 4, 0, true}, {0, 1, 0, true}, {0, 0, 0, false}};
    for (const row &r : rows)
    {
      SCOPED_TRACE(std::to_string(r.start) + " - " + std::to_string(r.by));
      // The pool is empty: a total other than 0 is set only to watch it
      // shrink, and every row ends with the invariants checked.
      relay_access::total_weight(pool()) = r.start;
      common_test::log_records logs{"*:WARNING,txpool:INFO", {"txpool", "cn"}};
      relay_access::reduce_txpool_weight(pool(), r.by);
      EXPECT_EQ(r.end, pool().get_total_weight());
      EXPECT_EQ(r.underflow ? std::vector<std::string>{"Underflow in txpool weight"} : std::vector<std::string>{},
                logs.messages("txpool"));
      // The pool holds nothing, so the total has to be 0 again before the invariants are checked;
      // the first row would otherwise leave 3.
      relay_access::total_weight(pool()) = 0;
      EXPECT_TRUE(invariants_hold());
    }
  }
}
}  // namespace tx_pool_prune_test
}
