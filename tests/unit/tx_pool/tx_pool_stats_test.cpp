// The pool's statistics over the real store: the per-record sums, counts and
// extremes, the median of the weights, and the waiting-time histogram with
// its bins for the oldest 2%, its spread over the time since the oldest
// arrival, and receive times that lie after now.
//
// The statistics read only the stored records, so the records are written
// into the store directly, over small well-formed transactions whose key
// images init indexes, and under ids that fix the store's visiting order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../cryptonote_basic/tx_samples.h"
#include "pool_rig.h"

namespace
{
namespace tx_pool_stats_test
{
namespace
{
  using namespace cryptonote;

  // A receive time of 0, which the oldest-arrival field cannot hold apart
  // from "unset".
  constexpr int64_t at_epoch = INT64_MIN;

  // One stored record: its age at the pinned now (negative: received after
  // now) and what the statistics count.
  struct rec
  {
    int64_t age;
    uint64_t weight;
    uint64_t fee = 0;
    bool relayed = true;
    uint64_t failed_height = 0;
    bool double_spend = false;
    relay_method method = relay_method::fluff;
  };

  std::vector<rec> many(size_t count, int64_t age, uint64_t weight = 100)
  {
    return std::vector<rec>(count, rec{age, weight});
  }

  std::vector<rec> operator+(std::vector<rec> a, const std::vector<rec> &b)
  {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  using bins = std::vector<std::pair<uint32_t, uint64_t>>;

  bins histogram_of(const txpool_stats &s)
  {
    bins out;
    for (const txpool_histo &h : s.age_histogram)
      out.emplace_back(h.tx_count, h.total_weight);
    return out;
  }

  class tx_pool_stats : public pool_test::pool_rig
  {
  protected:
    // Records visited in the order given: the store walks ids in byte order.
    void seed(const std::vector<rec> &records)
    {
      std::mt19937_64 tx_rng(7);
      LockedTXN txn(db());
      for (size_t i = 0; i < records.size(); ++i)
      {
        const rec &r = records[i];
        crypto::hash id{};
        id.data[0] = static_cast<char>(i >> 8);
        id.data[1] = static_cast<char>(i);
        txpool_tx_meta_t meta{};
        meta.weight = r.weight;
        meta.fee = r.fee;
        meta.receive_time = r.age == at_epoch ? 0 : now() - r.age;
        meta.set_relay_method(r.method);
        meta.relayed = r.relayed;
        meta.last_relayed_time = r.relayed ? now() : ~uint64_t(0);
        meta.last_failed_height = r.failed_height;
        meta.double_spend_seen = r.double_spend;
        chain().add_txpool_tx(id, tx_to_blob(tx_samples::random_v1(tx_rng, 1, 1, 1)), meta);
      }
      txn.commit();
      ASSERT_TRUE(pool().init());
      EXPECT_TRUE(invariants_hold());
    }

    txpool_stats stats(bool sensitive)
    {
      txpool_stats s{};
      pool().get_transaction_stats(s, sensitive);
      EXPECT_TRUE(invariants_hold());
      return s;
    }
  };

  TEST_F(tx_pool_stats, every_field_sums_counts_or_bounds_the_records)
  {
    struct row
    {
      const char *what;
      std::vector<rec> records;
      txpool_stats expected;
    };
    const uint64_t t = 1700000000;
    const row rows[] = {
        {"an empty pool leaves every field 0", {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0}},
        {"one transaction fills the record fields and no histogram",
         {{700, 1500, 7, false, 5, true}},
         {1500, 1500, 1500, 1500, 7, t - 700, 1, 1, 1, 1, 0, {}, 1}},
        // More than 600 s old counts as older than ten minutes; the median of
        // 1000, 2000 and 3000 is the middle one.
        {"several transactions",
         {{700, 3000, 5, false}, {601, 1000, 6, true, 9, true}, {600, 2000, 7}},
         {6000, 1000, 3000, 2000, 18, t - 700, 3, 1, 2, 1, 0, {{0, 0}, {0, 0}, {3, 6000}}, 1}},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      make_pool();
      seed(r.records);
      const txpool_stats s = stats(true);
      const txpool_stats &e = r.expected;
      EXPECT_EQ(e.total_weight, s.total_weight);
      EXPECT_EQ(e.min_weight, s.min_weight);
      EXPECT_EQ(e.max_weight, s.max_weight);
      EXPECT_EQ(e.median_weight, s.median_weight);
      EXPECT_EQ(e.total_fee, s.total_fee);
      EXPECT_EQ(e.oldest_receive_time, s.oldest_receive_time);
      EXPECT_EQ(e.tx_count, s.tx_count);
      EXPECT_EQ(e.failing_count, s.failing_count);
      EXPECT_EQ(e.older_than_10m_count, s.older_than_10m_count);
      EXPECT_EQ(e.not_relayed_count, s.not_relayed_count);
      EXPECT_EQ(e.age_98th_percentile, s.age_98th_percentile);
      EXPECT_EQ(histogram_of(e), histogram_of(s));
      EXPECT_EQ(e.double_spend_count, s.double_spend_count);
    }
  }

  TEST_F(tx_pool_stats, the_histogram_spreads_the_young_and_keeps_the_oldest_two_percent_apart)
  {
    struct row
    {
      const char *what;
      std::vector<rec> records;
      uint32_t median;
      uint64_t percentile_age;
      bins histogram;
      uint64_t oldest;  // seconds before now; negative after now
    };
    // Ages 1 to 8, six of each: below a percentile age of 9 an age k falls
    // into bin (9k - 1) / 9 = k - 1.
    std::vector<rec> young;
    for (int64_t age = 1; age <= 8; ++age)
      young = young + many(6, age);
    const row rows[] = {
        // (2 x 10 - 1) / 10 = 1 and (2 x 1 - 1) / 10 = 0.
        {"two transactions: two bins over the time since the oldest; 1 and 2 give a median of 1",
         {{10, 1}, {0, 2}}, 1, 0, {{1, 2}, {1, 1}}, 10},
        {"two equal middle weights give their value", {{40, 5}, {30, 7}, {20, 7}, {10, 9}}, 7, 0,
         {{1, 9}, {1, 7}, {1, 7}, {1, 5}}, 40},
        // (10k - 1) / 12 for ages 1 to 12.
        {"twelve transactions: ten bins",
         many(1, 1) + many(1, 2) + many(1, 3) + many(1, 4) + many(1, 5) + many(1, 6) + many(1, 7) + many(1, 8) +
             many(1, 9) + many(1, 10) + many(1, 11) + many(1, 12),
         100, 0,
         {{1, 100}, {1, 100}, {1, 100}, {1, 100}, {2, 200}, {1, 100}, {1, 100}, {1, 100}, {1, 100}, {2, 200}}, 12},
        {"fifty transactions: the oldest two, received in one second, take the last bin", many(2, 9) + young, 100, 9,
         {{6, 600}, {6, 600}, {6, 600}, {6, 600}, {6, 600}, {6, 600}, {6, 600}, {6, 600}, {0, 0}, {2, 200}}, 9},
        {"fifty transactions: the oldest alone takes the last bin, the next one the bin before the gap",
         many(1, 9) + many(1, 8) + young, 100, 9,
         {{6, 600}, {6, 600}, {6, 600}, {6, 600}, {6, 600}, {6, 600}, {6, 600}, {7, 700}, {0, 0}, {1, 100}}, 9},
        // n = 2: the walk from the oldest stops at age 19; (9 - 1) / 19 = 0.
        {"a hundred transactions: the oldest two take the last bin", many(1, 20) + many(1, 19) + many(98, 1), 100,
         19, {{98, 9800}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {2, 200}}, 20},
        // The current second and a receive time after now are both age 1,
        // bin 0; age 2 is bin 1 and age 5 bin 4.
        {"received now or after now is one second old", many(1, 9) + many(1, 0) + many(1, -100) + many(1, 2) +
             many(46, 5), 100, 9,
         {{2, 200}, {1, 100}, {0, 0}, {0, 0}, {46, 4600}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 100}}, 9},
        {"after now without a percentile: one second old, in the first bin", {{10, 1}, {-50, 2}}, 1, 0,
         {{1, 2}, {1, 1}}, 10},
        // The span from the oldest arrival, after now, is none and becomes 1:
        // (2 x 1 - 1) / 1 = 1.
        {"every arrival after now", {{-5, 1}, {-7, 2}}, 1, 0, {{0, 0}, {2, 3}}, uint64_t(-5)},
        // A receive time of 0 does not count as the oldest arrival, so its
        // age is far past the span of the others: the last bin.
        {"a record received at time 0 lands in the last bin", {{at_epoch, 1}, {10, 2}, {5, 4}}, 2, 0,
         {{0, 0}, {1, 4}, {2, 3}}, 10},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      make_pool();
      seed(r.records);
      const txpool_stats s = stats(false);
      EXPECT_EQ(r.records.size(), s.tx_count);
      EXPECT_EQ(r.median, s.median_weight);
      EXPECT_EQ(r.percentile_age, s.age_98th_percentile);
      EXPECT_EQ(r.histogram, histogram_of(s));
      EXPECT_EQ(now() - r.oldest, s.oldest_receive_time);
    }
  }

  TEST_F(tx_pool_stats, only_broadcast_transactions_count_unless_sensitive_ones_are_asked_for)
  {
    make_pool();
    seed({{30, 100, 1, false, 0, false, relay_method::none},
          {20, 200, 2, false, 0, false, relay_method::local},
          {10, 400, 4, true, 0, false, relay_method::block}});
    const txpool_stats broadcast = stats(false);
    EXPECT_EQ(1u, broadcast.tx_count);
    EXPECT_EQ(400u, broadcast.total_weight);
    EXPECT_EQ(4u, broadcast.total_fee);
    EXPECT_EQ(0u, broadcast.not_relayed_count);
    EXPECT_EQ(now() - 10, broadcast.oldest_receive_time);
    EXPECT_TRUE(broadcast.age_histogram.empty());

    const txpool_stats all = stats(true);
    EXPECT_EQ(3u, all.tx_count);
    EXPECT_EQ(700u, all.total_weight);
    EXPECT_EQ(7u, all.total_fee);
    EXPECT_EQ(2u, all.not_relayed_count);
    EXPECT_EQ(now() - 30, all.oldest_receive_time);
    EXPECT_EQ((bins{{1, 400}, {1, 200}, {1, 100}}), histogram_of(all));
  }
}
}  // namespace tx_pool_stats_test
}
