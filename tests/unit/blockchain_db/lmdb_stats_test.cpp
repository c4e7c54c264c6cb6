// The output histogram and distribution of the LMDB store over a chain of
// 20 blocks whose miner transactions each hold one amount-0 output, so
// that the outputs sit at heights H-20 ... H-1 of a store of height H = 20.

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lmdb_engine_fixture.h"

namespace
{
namespace lmdb_stats_test
{
namespace
{
  using namespace cryptonote;
  using db_test::expect_throw_text;
  using counts = std::tuple<uint64_t, uint64_t, uint64_t>;
  using histogram = std::map<uint64_t, counts>;

  // Kept equal to the heights the fixture adds, since the expected totals, the unlocked count and
  // the lengths of the distributions below all follow from it.
  constexpr uint64_t chain_height = 20;
  // Version 2 miner transactions from height 0 and no transfers: the
  // transfer rules h % 1 == 1 and h % 2 == 3 never hold.
  const db_test::chain_shape miners_only{0, 99999, 99999, 1, 2, 0};

  // The cutoff cases need block h to carry exactly this time. Height 5 gives 1600000000 + 5 * 120
  // = 1600000600, and one second more already leaves that block out.
  uint64_t timestamp_at(uint64_t h) { return 1600000000 + h * 120; }

  class stats_store : public db_test::engine_store
  {
  protected:
    stats_store() { add_chain(db_test::make_chain(chain_height, miners_only)); }
  };

  TEST_F(stats_store, histogram_counts_total_unlocked_and_recent_outputs)
  {
    ASSERT_EQ(chain_height, db->height());
    struct case_t
    {
      // The tuples hold total, unlocked and recent outputs in that order, as the case values show.
      const char *name;
      // An empty list asks for every amount in the store. A listed amount without outputs is still
      // reported, with zeros, unless the minimum drops it; naming it twice yields one entry.
      std::vector<uint64_t> amounts;
      bool unlocked;
      // A nonzero cutoff fills in the unlocked count even when `unlocked` is false. Recent outputs
      // are counted among the unlocked ones: a cutoff at height 5 takes heights 5 to 10, which is
      // 6, not the 15 up to the top.
      uint64_t recent_cutoff;
      // Compared with the total: 21 drops the amount holding 20 outputs, and 1 drops an amount
      // holding none.
      uint64_t min_count;
      histogram expected;
    };
    // Unlocked: blocks at least 10 deep, heights 0..10 of 20: total - 9.
    const case_t cases[] = {
        {"all amounts", {}, false, 0, 0, {{0, counts{20, 0, 0}}}},
        {"all amounts, minimum above the count", {}, false, 0, 21, {}},
        {"unlocked", {0}, true, 0, 0, {{0, counts{20, 11, 0}}}},
        {"cutoff after every block", {0}, false, timestamp_at(chain_height), 0, {{0, counts{20, 11, 0}}}},
        {"cutoff at the first block", {0}, true, timestamp_at(0), 0, {{0, counts{20, 11, 11}}}},
        {"cutoff at height 5", {0}, true, timestamp_at(5), 0, {{0, counts{20, 11, 6}}}},
        {"cutoff a second after height 5", {0}, true, timestamp_at(5) + 1, 0, {{0, counts{20, 11, 5}}}},
        {"an amount without outputs, minimum 0", {12345, 0, 12345}, false, 0, 0,
         {{0, counts{20, 0, 0}}, {12345, counts{0, 0, 0}}}},
        {"an amount without outputs, minimum 1", {12345, 0}, true, 0, 1, {{0, counts{20, 11, 0}}}},
    };
    for (const case_t &c : cases)
      EXPECT_EQ(c.expected, db->get_output_histogram(c.amounts, c.unlocked, c.recent_cutoff, c.min_count)) << c.name;
  }

  TEST_F(stats_store, distribution_is_a_running_total_per_height)
  {
    // Takes its argument by value, so the per-height vectors can be reused: 1, 1, 1 comes back as
    // 1, 2, 3.
    auto running = [](std::vector<uint64_t> per_height) {
      for (size_t n = 1; n < per_height.size(); ++n)
        per_height[n] += per_height[n - 1];
      return per_height;
    };
    const std::vector<uint64_t> ones(chain_height, 1);
    // Fifteen entries, for heights 5 to 19. The first one carries what came before the start, so
    // the running total reads 6, 7, ... 20.
    std::vector<uint64_t> from_five(ones.begin() + 5, ones.end());
    from_five[0] = 6; // the outputs at heights 0 to 5
    // Heights 0 to 8 keep their output, so the total climbs to 9 and then stays at 9 up to the
    // top: the result has 20 entries even with an upper height of 7.
    std::vector<uint64_t> up_to_eight(ones);
    for (size_t h = 9; h < up_to_eight.size(); ++h)
      up_to_eight[h] = 0; // the walk stops after the first output above 7
    struct case_t
    {
      const char *name;
      // An upper height of 0 means no limit, not height 0.
      uint64_t from, to;
      std::vector<uint64_t> expected;
    };
    const case_t cases[] = {
        {"from 0", 0, 0, running(ones)},
        {"from 5", 5, 0, running(from_five)},
        {"from 0 to 7", 0, 7, running(up_to_eight)},
        {"from the top block", chain_height - 1, 0, {20}},
        {"to a height past the top", 0, 1000, running(ones)},
    };
    for (const case_t &c : cases)
    {
      // Stale contents on purpose: the call must replace the vector, not append to it, and must
      // overwrite the base.
      std::vector<uint64_t> distribution{9, 9};
      uint64_t base = 77;
      ASSERT_TRUE(db->get_output_distribution(0, c.from, c.to, distribution, base)) << c.name;
      EXPECT_EQ(c.expected, distribution) << c.name;
      EXPECT_EQ(0u, base) << c.name;
    }
    EXPECT_EQ(chain_height, running(ones).back());

    std::vector<uint64_t> distribution{9};
    uint64_t base = 77;
    // The first height not in the store is refused by returning false. The vector is emptied,
    // while the base keeps its old value.
    EXPECT_FALSE(db->get_output_distribution(0, chain_height, 0, distribution, base));
    EXPECT_TRUE(distribution.empty());
    EXPECT_EQ(77u, base);
    // An amount without outputs: zeros throughout.
    ASSERT_TRUE(db->get_output_distribution(555, 10, 0, distribution, base));
    // Ten entries, for heights 10 to 19.
    EXPECT_EQ(std::vector<uint64_t>(10, 0), distribution);
  }

  TEST_F(stats_store, a_distribution_record_at_or_above_the_store_height_is_left_out)
  {
    const uint64_t amount = 777;
    db->block_wtxn_start();
    uint64_t index = 0;
    for (const uint64_t h : {uint64_t(3), chain_height, chain_height + 5})
    {
      // A 64-byte record with the output index in its first 8 bytes and the height at offset 56;
      // the rest is not needed here and stays zero.
      std::string record(64, '\0');
      memcpy(&record[0], &index, 8);
      memcpy(&record[56], &h, 8);
      db->put_raw(slot_output_amounts, std::string(reinterpret_cast<const char *>(&amount), 8), record);
      ++index;
    }
    db->block_wtxn_stop();
    std::vector<uint64_t> distribution;
    uint64_t base = 0;
    ASSERT_TRUE(db->get_output_distribution(amount, 0, 0, distribution, base));
    std::vector<uint64_t> expected(chain_height, 1);
    // The one counted output is at height 3, so the total is 0 for heights 0 to 2 and 1 from there
    // on. Counting the records at 20 or 25 would raise the last entry.
    expected[0] = expected[1] = expected[2] = 0;
    EXPECT_EQ(expected, distribution);

    // A record of neither length is refused, not read past.
    db->block_wtxn_start();
    // A separate amount, so that the 20-byte record does not share a key with the 64-byte ones.
    const uint64_t bad = 778;
    db->put_raw(slot_output_amounts, std::string(reinterpret_cast<const char *>(&bad), 8), std::string(20, '\0'));
    db->block_wtxn_stop();
    expect_throw_text<DB_ERROR>([&] { db->get_output_distribution(bad, 0, 0, distribution, base); },
                                "Unexpected record size in output_amounts");
    db->close();
    expect_throw_text<DB_ERROR>([&] { db->get_output_histogram({}, false, 0, 0); },
                                "DB operation attempted on a not-open DB instance");
    expect_throw_text<DB_ERROR>([&] { db->get_output_distribution(0, 0, 0, distribution, base); },
                                "DB operation attempted on a not-open DB instance");
  }
}
}  // namespace lmdb_stats_test
}
