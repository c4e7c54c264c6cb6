/*
 * Checks how integer amounts become decimal text and back, how they are rounded up to a few
 * leading digits, and how ring offsets convert between absolute and relative form. Most tests walk
 * a table that pairs an input with the result wanted. The default decimal point steers get_unit,
 * parse_amount and print_money when no point is passed, so tests that change it hold a guard,
 * while the parsing table counts on 12 being in force.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "log_capture.h"

namespace
{
namespace amounts_test
{
namespace
{
  // The default decimal point is process-wide; every test leaves it at 12.
  struct decimal_point_guard
  {
    // Runs on a fatal assertion's early return as well, so a failing test does not hand its own
    // unit to later ones.
    ~decimal_point_guard() { cryptonote::set_default_decimal_point(12); }
  };
}

// The point stands dp digits from the right, with zeros put in front of a short amount: 1 at 12
// decimals is 0.000000000001. At dp 0 there is no point.
TEST(amounts, print_money)
{
  struct case_t
  {
    uint64_t amount;
    unsigned dp;
    const char *text;
  } cases[] = {
    {0, 12, "0.000000000000"},
    {0, 0, "0"},
    {0, 3, "0.000"},
    {1, 12, "0.000000000001"},
    {1000000000000ull, 12, "1.000000000000"},
    {UINT64_MAX, 12, "18446744.073709551615"},
    {1500000000, 9, "1.500000000"},
    {123456, 0, "123456"},
    {123456, 6, "0.123456"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(cryptonote::print_money(c.amount, c.dp), c.text);
  EXPECT_EQ(cryptonote::print_money(1), "0.000000000001") << "the default is 12";

  boost::multiprecision::uint128_t big = UINT64_MAX;
  big *= 1000;
  EXPECT_EQ(cryptonote::print_money(big, 12), "18446744073.709551615000");
}

// Blanks around the number are dropped, one inside refuses it. A thirteenth decimal is accepted if
// it is 0, since nothing is lost, and refused if it is 1. The upper bound is exact: one unit above
// UINT64_MAX is refused.
TEST(amounts, parse_amount_under_twelve_decimals)
{
  struct case_t
  {
    const char *text;
    bool ok;
    uint64_t amount;
  } cases[] = {
    {"1", true, 1000000000000ull},
    {"0.5", true, 500000000000ull},
    {".5", true, 500000000000ull},
    {"1.", true, 1000000000000ull},
    {" \t2.25 \n", true, 2250000000000ull},
    {"1.0000000000000", true, 1000000000000ull},
    {"1.0000000000001", false, 0},
    {"0.000000000001", true, 1},
    {".0000000000001", false, 0},
    {"0", true, 0},
    {" 7 ", true, 7000000000000ull},
    {"18446744.073709551615", true, UINT64_MAX},
    {"18446744.073709551616", false, 0},
    {"99999999999", false, 0},
    {"", false, 0},
    {".", false, 0},
    {"-1", false, 0},
    {"+1", false, 0},
    {"1,5", false, 0},
    {"1.2.3", false, 0},
    {"1 2", false, 0},
    {"1e3", false, 0},
  };
  for (const case_t &c : cases)
  {
    // 42 marks the output as untouched: refused text must leave the caller's value as it was.
    uint64_t amount = 42;
    EXPECT_EQ(cryptonote::parse_amount(amount, c.text), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(amount, c.ok ? c.amount : 42) << "'" << c.text << "'";
  }
}

TEST(amounts, decimal_point_and_units)
{
  decimal_point_guard guard;
  EXPECT_EQ(cryptonote::get_unit(), "corvan");
  struct case_t
  {
    unsigned dp;
    const char *unit;
  } cases[] = {{0, "picocorvan"}, {3, "nanocorvan"}, {6, "microcorvan"}, {9, "millicorvan"}, {12, "corvan"}};
  for (const case_t &c : cases)
    EXPECT_EQ(cryptonote::get_unit(c.dp), c.unit);

  cryptonote::set_default_decimal_point(9);
  EXPECT_EQ(cryptonote::get_unit(), "millicorvan");
  EXPECT_EQ(cryptonote::print_money(1500000000), "1.500000000");

  try
  {
    cryptonote::set_default_decimal_point(4);
    FAIL() << "4 is no unit";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ(e.what(), "Invalid decimal point specification: 4");
  }
  // A refused value must not be stored: the 9 set earlier is still in force.
  EXPECT_EQ(cryptonote::get_default_decimal_point(), 9u);
  EXPECT_THROW(cryptonote::get_unit(5), std::runtime_error);

  // With no decimals, 5.000 is still the whole number 5, but 5.1 would need a tenth of the
  // smallest unit.
  cryptonote::set_default_decimal_point(0);
  uint64_t amount = 0;
  EXPECT_TRUE(cryptonote::parse_amount(amount, "5.000"));
  EXPECT_EQ(amount, 5u);
  EXPECT_FALSE(cryptonote::parse_amount(amount, "5.1"));
}

// Keeps the leading digits asked for and raises the last of them if a nonzero digit is dropped:
// 123456 at 2 digits becomes 130000, while 120000 stays. A carry can lengthen the number, as 999
// becomes 1000.
TEST(amounts, round_money_up)
{
  struct case_t
  {
    uint64_t amount;
    unsigned digits;
    uint64_t rounded;
  } cases[] = {
    {123456, 2, 130000}, {120000, 2, 120000}, {999, 1, 1000}, {5, 3, 5}, {0, 1, 0}, {19, 1, 20}, {91, 1, 100},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(cryptonote::round_money_up(c.amount, c.digits), c.rounded) << c.amount;

  // UINT64_MAX at one digit rounds to 2 followed by 19 zeros, more than 64 bits hold, so it must
  // throw rather than wrap.
  struct throw_case
  {
    uint64_t amount;
    unsigned digits;
    const char *message;
  } throws[] = {
    {0, 0, "significant_digits must not be 0"},
    {UINT64_MAX, 1, "Failed to parse rounded amount: 20000000000000000000"},
  };
  for (const throw_case &c : throws)
  {
    try
    {
      cryptonote::round_money_up(c.amount, c.digits);
      ADD_FAILURE() << c.message;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.message);
    }
  }

  EXPECT_EQ(cryptonote::round_money_up(std::string("1.2345"), 2), "1.300000000000");
  try
  {
    cryptonote::round_money_up(std::string("x1"), 2);
    ADD_FAILURE();
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ(e.what(), "Failed to parse amount: x1");
  }
}

// Valid means one nonzero digit followed by nothing but zeros: 90 and 200 pass, 11 and 210 have
// two such digits, 0 has none.
TEST(amounts, decomposed_amounts)
{
  struct case_t
  {
    uint64_t amount;
    bool valid;
  } cases[] = {
    {0, false}, {1, true}, {11, false}, {90, true}, {10000000000000000000ull, true}, {UINT64_MAX, false},
    {9000000000000000000ull, true}, {200, true}, {210, false},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(cryptonote::is_valid_decomposed_amount(c.amount), c.valid) << c.amount;
}

// Relative form is the smallest offset, then the gap to each next one in sorted order: {9, 5, 8}
// sorts to 5, 8, 9 and gives {5, 3, 1}. Equal offsets give a gap of 0. The caller's order is lost,
// so the way back is compared with a sorted copy.
TEST(amounts, ring_offsets_between_relative_and_absolute)
{
  struct case_t
  {
    std::vector<uint64_t> absolute;
    std::vector<uint64_t> relative;
  } cases[] = {
    {{}, {}}, {{7}, {7}}, {{3, 3}, {3, 0}}, {{9, 5, 8}, {5, 3, 1}}, {{1, 10, 100}, {1, 9, 90}},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(cryptonote::absolute_output_offsets_to_relative(c.absolute), c.relative);
    std::vector<uint64_t> sorted = c.absolute;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(cryptonote::relative_output_offsets_to_absolute(c.relative), sorted);
  }
}

// Printing and parsing under each unit are inverse: what the shell shows, a
// user can type back. A second, plain check of the printed text (digit count
// and the point's place) guards against both sides sharing one mistake.
TEST(amounts, money_text_round_trips_in_every_unit)
{
  decimal_point_guard guard;
  const uint64_t seed = 4120;
  std::mt19937_64 rng(seed);
  for (unsigned dp : {0u, 3u, 6u, 9u, 12u})
  {
    cryptonote::set_default_decimal_point(dp);
    for (int i = 0; i < 300; ++i)
    {
      // The first two rounds pin both ends of the range. Shifting the others by 0 to 63 bits mixes
      // in small amounts, which need zero padding.
      const uint64_t amount = i == 0 ? 0 : i == 1 ? UINT64_MAX : rng() >> (rng() % 64);
      const std::string text = cryptonote::print_money(amount);
      EXPECT_EQ(text, cryptonote::print_money(amount, cryptonote::default_decimal_point_marker));
      const size_t point = text.find('.');
      if (dp == 0)
        EXPECT_EQ(point, std::string::npos) << text;
      else
        EXPECT_EQ(text.size() - point - 1, dp) << text;
      std::string digits = text;
      if (point != std::string::npos)
        digits.erase(point, 1);
      EXPECT_EQ(std::stoull(digits), amount) << text;
      uint64_t back = 0;
      ASSERT_TRUE(cryptonote::parse_amount(back, text)) << "seed " << seed << " dp " << dp << " " << text;
      EXPECT_EQ(back, amount) << "seed " << seed << " dp " << dp << " " << text;
    }
  }
}

TEST(amounts, refusals_are_logged_before_they_are_thrown)
{
  // Needed in case the first row does not throw: the default could then stay at 4 for later tests.
  decimal_point_guard guard;
  struct case_t
  {
    std::function<void()> call;
    const char *message;
  } cases[] = {
    {[] { cryptonote::set_default_decimal_point(4); }, "Invalid decimal point specification: 4"},
    {[] { cryptonote::get_unit(7); }, "Invalid decimal point specification: 7"},
    {[] { cryptonote::round_money_up(0, 0); }, "significant_digits must not be 0"},
    {[] { cryptonote::round_money_up(UINT64_MAX, 1); }, "Failed to parse rounded amount: 20000000000000000000"},
    {[] { cryptonote::round_money_up(std::string(" 1.2.3"), 2); }, "Failed to parse amount:  1.2.3"},
  };
  for (const case_t &c : cases)
  {
    log_capture::scope log;
    EXPECT_THROW(c.call(), std::runtime_error) << c.message;
    EXPECT_TRUE(log.saw("cn", c.message)) << c.message;
  }
}
}  // namespace amounts_test
}
