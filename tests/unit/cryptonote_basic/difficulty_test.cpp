/*
 * Checks the difficulty arithmetic at the edges where integer width matters: the proof-of-work
 * comparison, the next-difficulty formula in its wide and 64-bit forms, and hex printing. Most of
 * the expectations sit in tables of literal cases, whose index is printed on failure. The wide
 * type holds values up to 2^128 - 1, and a result that does not fit is reported as 0 rather than
 * wrapped.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "cryptonote_basic/difficulty.h"

namespace
{
namespace difficulty_test
{
namespace
{
  using cryptonote::difficulty_type;

  // The hash is read as a little-endian number, so a byte at index i weighs 256^i: index 24 with
  // value 1 gives 2^192, and index 31 is the most significant. The index must stay below 32.
  crypto::hash hash_with(size_t index, unsigned char value, unsigned char fill = 0)
  {
    crypto::hash h;
    memset(h.data, fill, sizeof(h.data));
    h.data[index] = static_cast<char>(value);
    return h;
  }

  // The smallest difficulty that no longer fits in 64 bits. The shift has to be done on the wide
  // type, since shifting a 64-bit integer by 64 is undefined.
  const difficulty_type two_64 = difficulty_type(1) << 64;
}

TEST(difficulty, check_hash_follows_the_exact_product_rule_on_both_paths)
{
  const crypto::hash zero = hash_with(0, 0);
  const crypto::hash ones = hash_with(0, 0xff, 0xff);
  const crypto::hash top_bit = hash_with(31, 0x80);     // 2^255
  const crypto::hash below_half = hash_with(31, 0x7f, 0xff); // 2^255 - 1
  const crypto::hash top_word_one = hash_with(24, 1);   // 2^192
  struct case_t
  {
    crypto::hash h;
    difficulty_type d;
    bool expected;
  };
  // A hash passes when hash * difficulty stays below 2^256. All ones times 1 is 2^256 - 1 and
  // passes, times 2 it does not; 2^255 - 1 times 2 is 2^256 - 2 and still passes.
  const case_t cases[] = {
    {zero, 0, true},
    {zero, UINT64_MAX, true},
    {zero, std::numeric_limits<difficulty_type>::max(), true},
    {ones, 0, true},
    {ones, 1, true},
    {ones, 2, false},
    {top_bit, 2, false},
    {below_half, 2, true},
    {top_word_one, UINT64_MAX, true},  // 2^192 (2^64 - 1) < 2^256
    {top_word_one, two_64, false},     // 2^256: just too big, slow path
    {hash_with(23, 0x80), two_64, true},       // 2^191 * 2^64
    {hash_with(16, 1, 0), two_64 * 2, true},   // 2^128 * 2^65
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(cases[i].expected, cryptonote::check_hash(cases[i].h, cases[i].d)) << i;
}

TEST(difficulty, next_difficulty_known_answers)
{
  struct case_t
  {
    std::vector<uint64_t> timestamps;
    std::vector<difficulty_type> cumulative;
    size_t target;
    difficulty_type expected;
  };
  // The result is work * target / span, rounded up by adding span - 1 before dividing. With fewer
  // than two blocks there is no span to measure, and the answer is 1.
  const case_t cases[] = {
    {{}, {}, 120, 1},
    {{5}, {10}, 120, 1},
    {{0, 100}, {0, 1000}, 120, 1200}, // (1000 * 120 + 99) / 100
    {{100, 0}, {0, 1000}, 120, 1200}, // sorted timestamps, difficulties as passed
    {{7, 7}, {0, 1000}, 120, 120000}, // no time passed: the span counts as 1
    {{0, 100}, {1000, 1000}, 120, 0}, // no work
    {{0, 1}, {0, std::numeric_limits<difficulty_type>::max()}, 120, 0}, // above 2^128 - 1
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(cases[i].expected, cryptonote::next_difficulty(cases[i].timestamps, cases[i].cumulative, cases[i].target))
      << i;
}

TEST(difficulty, a_long_window_is_cut_to_720_and_its_outliers_dropped)
{
  // 735 blocks: the last 15 are ignored; of the first 720, entries 60 to 659 are used.
  std::vector<uint64_t> timestamps;
  std::vector<difficulty_type> cumulative;
  for (uint64_t i = 0; i < 735; ++i)
  {
    timestamps.push_back(i * 10);
    cumulative.push_back(difficulty_type(i) * 100);
  }
  const std::vector<uint64_t> passed = timestamps;
  // Span (659 - 60) * 10 = 5990, work (659 - 60) * 100 = 59900.
  const difficulty_type expected = (difficulty_type(59900) * 120 + 5989) / 5990;
  EXPECT_EQ(expected, cryptonote::next_difficulty(timestamps, cumulative, 120));
  EXPECT_EQ(passed, timestamps); // taken by value
  // The 64-bit variant takes its own vector type, so the same work values are built again; both
  // variants must agree, here on 7193989 / 5990 = 1200.
  std::vector<uint64_t> cumulative64;
  for (uint64_t i = 0; i < 735; ++i)
    cumulative64.push_back(i * 100);
  EXPECT_EQ(static_cast<uint64_t>(expected), cryptonote::next_difficulty_64(timestamps, cumulative64, 120));
}

TEST(difficulty, next_difficulty_64_reports_overflow_as_zero)
{
  EXPECT_EQ(1200u, cryptonote::next_difficulty_64({0, 100}, {0, 1000}, 120));
  // Here the product itself overflows: about 2^63 of work times 120 does not fit in 64 bits.
  EXPECT_EQ(0u, cryptonote::next_difficulty_64({0, 100}, {0, UINT64_MAX / 2}, 120));
  // The product fits, the rounding addition does not.
  EXPECT_EQ(0u, cryptonote::next_difficulty_64({0, 2}, {0, UINT64_MAX}, 1));
}

TEST(difficulty, hex_has_no_leading_zeros)
{
  EXPECT_EQ("0x0", cryptonote::hex(0));
  EXPECT_EQ("0xff", cryptonote::hex(255));
  // 2^64 is a 1 followed by sixteen zeros, so digits above the low 64-bit word must be printed
  // too.
  EXPECT_EQ("0x10000000000000000", cryptonote::hex(two_64));
  EXPECT_EQ("0xffffffffffffffffffffffffffffffff", cryptonote::hex(std::numeric_limits<difficulty_type>::max()));
}
}  // namespace difficulty_test
}
