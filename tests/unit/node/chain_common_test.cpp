// What both chains of the loopback node answer alike. A difficulty past 64
// bits never arises on the test chains (1 per block, or the core's fixed 1),
// so its three reply fields are checked here against known answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "chain_common.h"

namespace
{
namespace chain_common_test
{
namespace
{
  using cryptonote::difficulty_type;

  TEST(chain_common, a_difficulty_fills_its_low_wide_and_top_fields)
  {
    struct case_t
    {
      difficulty_type value;
      std::uint64_t low;
      const char *wide;
      std::uint64_t top64;
    };
    const difficulty_type two_64 = difficulty_type(1) << 64;
    const case_t cases[] = {
      {0, 0, "0x0", 0},
      {1, 1, "0x1", 0},
      {0xabcdef, 0xabcdef, "0xabcdef", 0},
      {~std::uint64_t{0}, ~std::uint64_t{0}, "0xffffffffffffffff", 0},
      {two_64, 0, "0x10000000000000000", 1},
      {two_64 * 0x1234 + 5, 5, "0x12340000000000000005", 0x1234},
      {~difficulty_type(0), ~std::uint64_t{0}, "0xffffffffffffffffffffffffffffffff", ~std::uint64_t{0}},
    };
    for (const case_t &c : cases)
    {
      std::uint64_t low = 7, top64 = 7;
      std::string wide = "stale";
      test_node::set_difficulty(c.value, low, wide, top64);
      EXPECT_EQ(low, c.low) << c.wide;
      EXPECT_EQ(wide, c.wide);
      EXPECT_EQ(top64, c.top64) << c.wide;
    }
  }
}
}  // namespace chain_common_test
}
