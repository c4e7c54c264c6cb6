/*
 * Gives tools::check_rpc_cost the credit balances around a call and the cost expected for it, then
 * checks what it books in the payment state and what it logs. The drop in balance is the charge,
 * which is compared with the expectation in whole credits. Tables of rows, each starting from a
 * fresh state, cover charging, rounding and extreme costs; single cases cover wraparound and log
 * categories. Where log lines are checked, the capture must exist before the call and be emptied
 * first, or earlier lines would be counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/log_records.h"
#include "wallet/wallet_rpc_helpers.h"

namespace rpc_cost_test
{
namespace
{
  constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();

  struct logged_t
  {
    el::Level level;
    std::string message;
  };

  // Goes through take(), which empties the capture, so records of other categories are dropped as
  // well and the next call sees only newer lines.
  std::vector<logged_t> lines_of(common_test::log_records &logs, const std::string &category)
  {
    std::vector<logged_t> out;
    for (const common_test::record &r : logs.take())
      if (r.category == category)
        out.push_back({r.level, r.message});
    return out;
  }
}

TEST(rpc_cost, books_credits_expectation_and_overcharge)
{
  struct case_t
  {
    const char *what;
    // The charge is pre - post, and counts as nothing when post is not lower: going from 100 to
    // 150 logs no line and leaves the discrepancy alone.
    uint64_t pre, post;
    double expected_cost;
    // Grows only by what was charged beyond the expectation: 100 to 97 against 1 adds 3 - 1 = 2,
    // so 5 becomes 7.
    uint64_t discrepancy_before;
    uint64_t expected_credits; // what expected_spent grows by
    uint64_t discrepancy_after;
    std::vector<logged_t> lines;
  };
  // A matching charge logs at Debug, a differing one at Warning. In the saturation rows 20 is
  // charged against 10, adding 10: from u64_max - 10 that lands exactly on the maximum, from
  // u64_max - 6 it would pass it, so the value is held there and an Error line follows the
  // Warning.
  const case_t cases[] = {
    {"exact charge", 100, 99, 1.0, 0, 1, 0, {{el::Level::Debug, "Call get_info cost 1 credits"}}},
    {"overcharge", 100, 97, 1.0, 5, 1, 7, {{el::Level::Warning, "Call get_info cost 3 credits, expected 1"}}},
    {"no charge", 100, 100, 1.0, 0, 1, 0, {}},
    {"credits earned meanwhile", 100, 150, 1.0, 0, 1, 0, {}},
    {"a tenth counts as one credit", 100, 99, 0.1, 0, 1, 0, {{el::Level::Debug, "Call get_info cost 1 credits"}}},
    {"nothing counts as one credit", 100, 99, 0.0, 0, 1, 0, {{el::Level::Debug, "Call get_info cost 1 credits"}}},
    {"undercharge is only logged", 100, 99, 2.0, 4, 2, 4,
     {{el::Level::Warning, "Call get_info cost 1 credits, expected 2"}}},
    {"fraction truncates", 100, 98, 2.9, 0, 2, 0, {{el::Level::Debug, "Call get_info cost 2 credits"}}},
    {"discrepancy saturates", 100, 80, 10.0, u64_max - 6, 10, u64_max,
     {{el::Level::Warning, "Call get_info cost 20 credits, expected 10"},
      {el::Level::Error, "Integer overflow in credit discrepancy calculation, setting to max"}}},
    {"saturated discrepancy stays", 100, 80, 10.0, u64_max, 10, u64_max,
     {{el::Level::Warning, "Call get_info cost 20 credits, expected 10"},
      {el::Level::Error, "Integer overflow in credit discrepancy calculation, setting to max"}}},
    {"discrepancy reaching max exactly is no overflow", 100, 80, 10.0, u64_max - 10, 10, u64_max,
     {{el::Level::Warning, "Call get_info cost 20 credits, expected 10"}}},
    {"whole balance charged", u64_max, 0, 1.0, 0, 1, u64_max - 1,
     {{el::Level::Warning, "Call get_info cost 18446744073709551615 credits, expected 1"}}},
  };

  common_test::log_records logs("default:DEBUG", {"default"});
  for (const case_t &c : cases)
  {
    rpc_payment_state_t state;
    // Starts above zero so that the check tells adding to the total from overwriting it.
    state.expected_spent = 1000;
    state.discrepancy = c.discrepancy_before;
    state.top_hash = "top";
    // Discards what came before, so the lines counted below belong to this row's call.
    logs.take();

    // The balance after the call goes first, then the one before it.
    tools::check_rpc_cost(state, "get_info", c.post, c.pre, c.expected_cost);

    EXPECT_EQ(state.credits, c.post) << c.what;
    EXPECT_EQ(state.expected_spent, 1000 + c.expected_credits) << c.what;
    EXPECT_EQ(state.discrepancy, c.discrepancy_after) << c.what;
    EXPECT_EQ(state.top_hash, "top") << c.what;
    EXPECT_TRUE(state.stale) << c.what;
    const std::vector<logged_t> got = lines_of(logs, "default");
    // Must stop the test on a mismatch, since the loop indexes both lists by the size of one.
    ASSERT_EQ(got.size(), c.lines.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i)
    {
      EXPECT_EQ(got[i].level, c.lines[i].level) << c.what;
      EXPECT_EQ(got[i].message, c.lines[i].message) << c.what;
    }
  }
}

// Equal balances mean no charge, so only the expectation moves. Three transactions give 0.5 * 3 =
// 1.5, cut to 1; none gives 0, raised to the minimum of 1.
TEST(rpc_cost, per_transaction_cost_truncates_to_whole_credits)
{
  // The transaction query expects half a credit for each transaction returned.
  struct case_t
  {
    unsigned transactions;
    uint64_t expected_credits;
  };
  const case_t cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {100, 50}};
  for (const case_t &c : cases)
  {
    rpc_payment_state_t state;
    tools::check_rpc_cost(state, "/gettransactions", 10, 10, 0.5 * c.transactions);
    EXPECT_EQ(state.expected_spent, c.expected_credits) << c.transactions;
  }
}

// Casting a double that does not fit into uint64_t is undefined in C++, so such costs have to be
// settled before the cast: negatives and NaN become 1, anything from 2^64 up becomes u64_max.
TEST(rpc_cost, converts_costs_outside_the_u64_range_without_undefined_behaviour)
{
  struct case_t
  {
    double expected_cost;
    uint64_t expected_credits;
  };
  // Doubles just below 2^64 are 2048 apart, so u64_max has no exact double and rounds up to 2^64
  // when converted.
  const case_t cases[] = {
    {-0.5, 1},
    {-1.0, 1},
    {-1e300, 1},
    {-std::numeric_limits<double>::infinity(), 1},
    {std::nan(""), 1},
    {-std::nan(""), 1},
    {std::numeric_limits<double>::denorm_min(), 1},
    {9223372036854775808.0, uint64_t(1) << 63}, // 2^63 converts as unsigned
    {18446744073709549568.0, 18446744073709549568u}, // the largest double below 2^64
    {18446744073709551616.0, u64_max}, // 2^64
    {1e300, u64_max},
    {std::numeric_limits<double>::infinity(), u64_max},
  };
  for (const case_t &c : cases)
  {
    rpc_payment_state_t state;
    tools::check_rpc_cost(state, "get_info", 5, 5, c.expected_cost);
    EXPECT_EQ(state.expected_spent, c.expected_credits) << c.expected_cost;
  }
}

// Unlike the discrepancy, this total does not saturate: u64_max + 3 comes round to 2.
TEST(rpc_cost, expected_spent_wraps_modulo_2_64)
{
  rpc_payment_state_t state;
  state.expected_spent = u64_max;
  tools::check_rpc_cost(state, "get_info", 5, 5, 3.0);
  EXPECT_EQ(state.expected_spent, 2u);
}

TEST(rpc_cost, logs_under_the_category_its_caller_names)
{
  common_test::log_records logs("default:DEBUG,serialization:DEBUG", {"default", "serialization"});
  rpc_payment_state_t state;
  tools::check_rpc_cost(state, "hard_fork_info", 97, 100, 1.0, "serialization");
  std::vector<common_test::record> got = logs.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].category, "serialization");
  EXPECT_EQ(got[0].message, "Call hard_fork_info cost 3 credits, expected 1");

  // Without the last argument the line goes to the default category.
  tools::check_rpc_cost(state, "get_info", 97, 100, 1.0);
  got = logs.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].category, "default");
}

// A Warning would be due here, as 10 credits are charged against 1; silencing it must not skip the
// booking of the 9 in excess.
TEST(rpc_cost, logs_nothing_when_the_category_is_off_and_books_the_same)
{
  common_test::log_records logs("default:FATAL", {"default"});
  rpc_payment_state_t state;
  tools::check_rpc_cost(state, "get_info", 90, 100, 1.0);
  EXPECT_TRUE(lines_of(logs, "default").empty());
  EXPECT_EQ(state.credits, 90u);
  EXPECT_EQ(state.expected_spent, 1u);
  EXPECT_EQ(state.discrepancy, 9u);
}

}  // namespace rpc_cost_test
