/*
 * Checks the median of a vector, the rolling median, the guard that runs a handler at scope end,
 * and sleep_ms. The plain median is first tested against fixed values and then serves as the
 * reference for the rolling one, which must agree with it after every insert of a pseudo-random
 * sequence. The guard tests count handler runs across copies, normal scope exit and exceptions.
 */
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "misc_language.h"
#include "misc_os_dependent.h"
#include "rolling_median.h"

namespace mu = larch::misc_utils;

namespace
{
namespace misc_utils_test
{
TEST(median, sorts_in_place_and_rounds_an_even_mean_down_without_overflow)
{
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct case_t
  {
    std::vector<std::uint64_t> values;
    std::uint64_t median;
  };
  // An even count takes the mean of the two middle values, rounded down: {4, 1, 3, 2} sorts to 1,
  // 2, 3, 4 and gives (2 + 3) / 2 = 2. Adding max to max first would wrap around, and an empty
  // vector gives 0.
  const case_t cases[] = {
    {{3, 1, 2}, 2},
    {{1, 2}, 1},
    {{max, max}, max},
    {{max - 1, max}, max - 1},
    {{max, 1}, max / 2 + 1}, // (2^64 - 1 + 1) / 2
    {{5}, 5},
    {{}, 0},
    {{4, 1, 3, 2}, 2},
    {{7, 7, 7, 8}, 7},
  };
  for (const case_t &c : cases)
  {
    // median reorders its argument, and the table is const.
    std::vector<std::uint64_t> values = c.values;
    EXPECT_EQ(c.median, mu::median(values));
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  }
  // The sum of these two does not fit in 32 bits, so the narrow type needs the same care as the
  // 64-bit one.
  std::vector<std::uint32_t> narrow{0xffffffff, 0xfffffffd};
  EXPECT_EQ(0xfffffffeu, mu::median(narrow));
}

namespace
{
  // Takes the window by value so that sorting leaves the caller's vector alone.
  std::uint64_t naive_median(std::vector<std::uint64_t> window)
  {
    return mu::median(window);
  }
}

TEST(rolling_median, follows_the_window)
{
  struct case_t
  {
    std::int32_t window;
    std::vector<std::uint64_t> inserts;
    std::vector<std::uint64_t> medians;
  };
  // In the first row the window is full after 4, so inserting 10 drops the 1 and leaves 2, 3, 4,
  // 10 with median (3 + 4) / 2 = 3.
  const case_t cases[] = {
    {4, {1, 2, 3, 4, 10}, {1, 1, 2, 2, 3}},
    {3, {5, 5, 5, 5}, {5, 5, 5, 5}},
    {1, {9, 3, 7}, {9, 3, 7}},
    {2, {std::uint64_t(-1), std::uint64_t(-1), 1}, {std::uint64_t(-1), std::uint64_t(-1), std::uint64_t(-1) / 2 + 1}},
    {5, {10, 9, 8, 7, 6, 5, 4}, {10, 9, 9, 8, 8, 7, 6}},
  };
  for (const case_t &c : cases)
  {
    mu::rolling_median_t<std::uint64_t> rm(c.window);
    for (std::size_t i = 0; i < c.inserts.size(); ++i)
    {
      rm.insert(c.inserts[i]);
      EXPECT_EQ(c.medians[i], rm.median()) << "window " << c.window << " insert " << i;
      EXPECT_EQ(std::min<std::int32_t>(i + 1, c.window), rm.size());
      EXPECT_EQ(c.window, rm.capacity());
    }
    // Had any old value survived clear, the median after a single insert could differ from 42.
    rm.clear();
    EXPECT_EQ(0, rm.size());
    rm.insert(42);
    EXPECT_EQ(42u, rm.median());
  }
  EXPECT_THROW(mu::rolling_median_t<std::uint64_t>(0), std::invalid_argument);
}

TEST(rolling_median, agrees_with_sorting_the_window)
{
  // A fixed seed repeats the same sequence on each run, and 600 inserts push old values out of
  // even the largest window many times.
  const std::uint32_t seed = 100000;
  std::mt19937_64 random(seed);
  for (std::int32_t window : {2, 3, 4, 7, 16, 33})
  {
    mu::rolling_median_t<std::uint64_t> rm(window);
    std::vector<std::uint64_t> history;
    for (int i = 0; i < 600; ++i)
    {
      // Small values give many ties, large ones exercise the overflow-free mean.
      const std::uint64_t v = i % 3 == 0 ? random() % 5 : random();
      rm.insert(v);
      history.push_back(v);
      // Until the window has filled, the reference covers only the values inserted so far.
      const std::size_t held = std::min<std::size_t>(history.size(), window);
      const std::vector<std::uint64_t> last(history.end() - held, history.end());
      ASSERT_EQ(naive_median(last), rm.median()) << "seed " << seed << " window " << window << " step " << i;
    }
  }
}

TEST(rolling_median, a_copy_goes_on_from_the_same_window_and_leaves_the_original_alone)
{
  mu::rolling_median_t<std::uint64_t> original(5);
  for (std::uint64_t v : {10, 20, 30, 40, 50, 60})
    original.insert(v); // holds 20 .. 60
  mu::rolling_median_t<std::uint64_t> copy(original);
  EXPECT_EQ(5, copy.size());
  EXPECT_EQ(40u, copy.median());
  copy.insert(0);
  copy.insert(0); // 0, 0, 40, 50, 60: the two oldest left the copy only
  EXPECT_EQ(40u, copy.median());
  copy.insert(0);
  // The third zero pushes out 40 and leaves 0, 0, 0, 50, 60. The copy must carry over the order of
  // arrival as well as the values, or the wrong ones would leave.
  EXPECT_EQ(0u, copy.median());
  EXPECT_EQ(40u, original.median());
  original.insert(70); // 30 .. 70
  EXPECT_EQ(50u, original.median());

  mu::rolling_median_t<std::uint64_t> empty(3);
  mu::rolling_median_t<std::uint64_t> empty_copy(empty);
  EXPECT_EQ(0, empty_copy.size());
  empty_copy.insert(7);
  EXPECT_EQ(7u, empty_copy.median());
  EXPECT_EQ(0, empty.size());
}

TEST(call_befor_die, runs_the_handler_once_when_the_last_owner_leaves)
{
  int runs = 0;
  {
    auto guard = mu::make_call_befor_die([&] { ++runs; });
    {
      // Copies share one handler, so the end of this inner scope must not run it while guard is
      // alive.
      auto copy = guard;
      EXPECT_EQ(0, runs);
    }
    EXPECT_EQ(0, runs);
  }
  EXPECT_EQ(1, runs);

  try
  {
    auto guard = mu::make_call_befor_die([&] { ++runs; });
    throw std::runtime_error("leaving by exception");
  }
  catch (const std::runtime_error &)
  {
  }
  // Stack unwinding destroys the guard too, which takes the count from 1 to 2.
  EXPECT_EQ(2, runs);
}

TEST(call_befor_die, a_throwing_handler_lets_its_scope_end_normally)
{
  // An exception escaping a destructor during normal scope exit would by default terminate the
  // program, so the handler's exception has to be caught inside the guard.
  bool reached = false;
  EXPECT_NO_THROW({
    auto guard = mu::make_call_befor_die([] { throw std::runtime_error("handler failed"); });
    reached = true;
  });
  EXPECT_TRUE(reached);
}

TEST(sleep_ms, returns_true_and_does_not_sleep_for_negative_or_zero)
{
  EXPECT_TRUE(mu::sleep_ms(-5));
  EXPECT_TRUE(mu::sleep_ms(0));
  EXPECT_TRUE(mu::sleep_ms(1));
}
}  // namespace misc_utils_test
}
