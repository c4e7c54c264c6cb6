// The picker's table checks and where a given age lands, with its draws fed
// by the test.
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wallet/gamma_picker.h"
#include "wallet/wallet_errors.h"

namespace gamma_picker_test
{
namespace
{
  constexpr std::uint64_t nowhere = std::numeric_limits<std::uint64_t>::max();

  // Hands out the log-ages and uniform draws a case lists, and keeps the
  // ranges the picker asked its uniform draws in.
  class fixed_draws final : public tools::gamma_picker::draw_source
  {
  public:
    std::deque<double> ages;     // seconds; the picker gets their logarithm
    std::deque<std::uint64_t> uniforms;
    std::vector<std::uint64_t> asked_below;

    double log_age(std::gamma_distribution<double> &) override
    {
      const double age = ages.front();
      ages.pop_front();
      return std::log(age);
    }
    std::uint64_t below(std::uint64_t n) override
    {
      asked_below.push_back(n);
      const std::uint64_t u = uniforms.empty() ? 0 : uniforms.front();
      if (!uniforms.empty())
        uniforms.pop_front();
      return u;
    }
  };

  std::vector<std::uint64_t> cumulative(const std::vector<std::uint64_t> &counts)
  {
    std::vector<std::uint64_t> t(counts);
    for (std::size_t i = 1; i < t.size(); ++i)
      t[i] += t[i - 1];
    return t;
  }

  std::string construction_error(const std::vector<std::uint64_t> &table)
  {
    fixed_draws draws;
    try
    {
      tools::gamma_picker picker(table, tools::DECOY_GAMMA_SHAPE, tools::DECOY_GAMMA_SCALE, draws);
      return "";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      return e.what();
    }
  }
}

TEST(gamma_picker, table_checks_run_in_order_and_name_the_fault)
{
  struct case_t
  {
    const char *name;
    std::vector<std::uint64_t> table;
    const char *error; // empty: accepted
  } cases[] = {
    {"empty", {}, "Bad offset calculation"},
    {"10 entries", cumulative(std::vector<std::uint64_t>(10, 5)), "Bad offset calculation"},
    {"11 entries", cumulative(std::vector<std::uint64_t>(11, 5)), ""},
    {"nothing before the locked entries", cumulative({0, 0, 7, 7, 7, 7, 7, 7, 7, 7, 7}), "No rct outputs"},
    {"no outputs at all", std::vector<std::uint64_t>(11, 0), "No rct outputs"},
    // Every output older than a year of blocks.
    {"nothing in the last year", cumulative([] {
       std::vector<std::uint64_t> counts(262811, 0);
       counts[0] = 5;
       return counts;
     }()),
     "No outputs in consideration window"},
  };
  for (const case_t &c : cases)
  {
    const std::string error = construction_error(c.table);
    if (*c.error == 0)
      EXPECT_EQ("", error) << c.name;
    else
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

TEST(gamma_picker, eleven_entries_offer_entry_one_and_never_the_newest_nine)
{
  const std::vector<std::uint64_t> table = cumulative({3, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  fixed_draws draws;
  tools::gamma_picker picker(table, tools::DECOY_GAMMA_SHAPE, tools::DECOY_GAMMA_SCALE, draws);
  EXPECT_EQ(7u, picker.get_num_rct_outs());
}

// 20 blocks of 120 outputs: one output per second, so an age in seconds past
// the locked window is the number of outputs counted back from the youngest
// usable one (index 1319, the last of block 10).
TEST(gamma_picker, ages_land_where_the_age_model_puts_them)
{
  const std::vector<std::uint64_t> table = cumulative(std::vector<std::uint64_t>(20, 120));
  struct case_t
  {
    const char *name;
    double age;
    std::uint64_t locked_window_draw; // used when the age is inside the locked window
    std::uint64_t in_block_draw;
    std::vector<std::uint64_t> asked_below;
    std::uint64_t expected;
  } cases[] = {
    // 1300 s is 100 s past the locked 1200 s: 100 outputs back from 1319.
    {"past the locked window", 1300, 0, 7, {120}, 1200 + 7},
    // 1000 s is still locked: a uniform age below 1800 s replaces it.
    {"inside the locked window", 1000, 500, 3, {1800, 120}, 720 + 3},
    {"the youngest usable output", 1200.5, 0, 119, {120}, 1200 + 119},
    // 1319 outputs back is index 0: the first block's outputs start at 0.
    {"the oldest output", 1200 + 1319.5, 0, 5, {120}, 5},
    {"older than the chain", 1200 + 1320.5, 0, 0, {}, nowhere},
    {"far older than the chain", 1e300, 0, 0, {}, nowhere},
    {"an infinite age", std::numeric_limits<double>::infinity(), 0, 0, {}, nowhere},
  };
  for (const case_t &c : cases)
  {
    fixed_draws draws;
    draws.ages = {c.age};
    if (c.age <= 1200)
      draws.uniforms = {c.locked_window_draw, c.in_block_draw};
    else
      draws.uniforms = {c.in_block_draw};
    tools::gamma_picker picker(table, tools::DECOY_GAMMA_SHAPE, tools::DECOY_GAMMA_SCALE, draws);
    EXPECT_EQ(c.expected, picker.pick()) << c.name;
    EXPECT_EQ(c.asked_below, draws.asked_below) << c.name;
  }
}

TEST(gamma_picker, a_block_without_outputs_is_a_miss)
{
  // Block 0 is empty: the oldest target, index 0, finds it first.
  std::vector<std::uint64_t> counts(20, 120);
  counts[0] = 0;
  const std::vector<std::uint64_t> table = cumulative(counts);
  fixed_draws draws;
  tools::gamma_picker picker(table, tools::DECOY_GAMMA_SHAPE, tools::DECOY_GAMMA_SCALE, draws);
  ASSERT_EQ(1200u, picker.get_num_rct_outs());
  const double per_output = 120.0 * 20 / 2280;
  draws.ages = {1200 + 1199.5 * per_output, 1200 + 1198.5 * per_output};
  EXPECT_EQ(nowhere, picker.pick());
  EXPECT_TRUE(draws.asked_below.empty());
  // One output younger lands in block 1, whose outputs start at 0.
  draws.uniforms = {4};
  EXPECT_EQ(4u, picker.pick());
  EXPECT_EQ(std::vector<std::uint64_t>{120}, draws.asked_below);
}

TEST(gamma_picker, only_the_last_year_of_blocks_sets_the_output_time)
{
  // 300000 blocks: a first block of 1000000 outputs, then one per block. The
  // last 262800 blocks hold 262800 outputs, 120 s each; counting the first
  // block too would make each output about 24 s.
  std::vector<std::uint64_t> counts(300000, 1);
  counts[0] = 1000000;
  const std::vector<std::uint64_t> long_table = cumulative(counts);
  // Exactly 262800 blocks of one output: nothing is subtracted.
  const std::vector<std::uint64_t> year_table = cumulative(std::vector<std::uint64_t>(262800, 1));
  struct case_t
  {
    const char *name;
    const std::vector<std::uint64_t> &table;
    std::uint64_t expected;
  } cases[] = {
    // 600 s past the locked window: 5 outputs back from the youngest usable
    // one (entry size-10 less one), and the first-found block holds one.
    {"300000 entries", long_table, 1000000 + 299983},
    {"262800 entries", year_table, 262784},
  };
  for (const case_t &c : cases)
  {
    fixed_draws draws;
    draws.ages = {1200 + 5.5 * 120};
    tools::gamma_picker picker(c.table, tools::DECOY_GAMMA_SHAPE, tools::DECOY_GAMMA_SCALE, draws);
    EXPECT_EQ(c.expected, picker.pick()) << c.name;
  }
}

TEST(gamma_picker, picks_from_a_non_decreasing_table_stay_below_the_usable_count)
{
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> counts(400);
  for (std::uint64_t &c : counts)
    c = rng() % 4 == 0 ? 0 : rng() % 50;
  counts[0] = 1;
  const std::vector<std::uint64_t> table = cumulative(counts);
  tools::gamma_picker picker(table);
  for (int i = 0; i < 20000; ++i)
  {
    const std::uint64_t pick = picker.pick();
    ASSERT_TRUE(pick == nowhere || pick < picker.get_num_rct_outs()) << "seed " << seed << ": " << pick;
  }
}

}  // namespace gamma_picker_test
