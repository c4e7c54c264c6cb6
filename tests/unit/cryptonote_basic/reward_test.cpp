/*
 * Checks block reward calculation and its neighbours: the emission curve with its floor, the
 * penalty for heavy blocks, the limits that depend on the version, and the parsing of 64-digit
 * hashes. The tests are independent and mostly run tables of inputs with exact expected integers,
 * so a change in rounding shows up as well as a change in a rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "log_capture.h"

namespace
{
namespace reward_test
{
namespace
{
  // A marker placed in the reward beforehand; finding it afterwards shows that a refused call
  // wrote nothing.
  constexpr uint64_t untouched = 0x5a5a5a5a5a5a5a5aull;
}

TEST(reward, base_reward_follows_the_emission_curve_and_its_floor)
{
  struct case_t
  {
    uint8_t version;
    uint64_t generated;
    uint64_t expected;
  };
  // The reward is the coins still to be issued, shifted right by 20 below version 2 and by 19 from
  // then on. With 2^20 left the shifts give 1 and 2, far below the floor, so the floor is paid.
  const case_t cases[] = {
    {1, 0, 17592186044415ull},                  // (2^64 - 1) >> 20
    {0, 0, 17592186044415ull},
    {2, 0, 35184372088831ull},                  // (2^64 - 1) >> 19
    {16, 0, 35184372088831ull},
    {1, UINT64_MAX - (uint64_t(1) << 20), 300000000000ull}, // below the floor
    {2, UINT64_MAX - (uint64_t(1) << 20), 600000000000ull},
    {1, UINT64_MAX, 300000000000ull},
  };
  for (const case_t &c : cases)
  {
    uint64_t reward = untouched;
    ASSERT_TRUE(cryptonote::get_block_reward(0, 0, c.generated, reward, c.version));
    EXPECT_EQ(c.expected, reward) << int(c.version) << " " << c.generated;
  }
}

TEST(reward, weight_above_the_effective_median_is_penalised_up_to_twice_the_median)
{
  // Version 5, median 0: the median is raised to the full-reward weight 300000.
  const uint64_t base = 35184372088831ull;
  struct case_t
  {
    size_t median, weight;
    bool ok;
    uint64_t expected;
  };
  // Above the median M a weight w earns base·w·(2M − w)/M², rounded down. For 450000 and M =
  // 300000 that is 1.5 · 0.5 = 0.75 of the base. At exactly 2M the reward is 0 but the call
  // succeeds; one more unit is refused.
  const case_t cases[] = {
    {0, 300000, true, base},
    {0, 300001, true, 35184372088440ull},
    {0, 450000, true, 26388279066623ull},
    {0, 599999, true, 234562089ull},
    {0, 600000, true, 0},
    {0, 600001, false, untouched},
    {400000, 400000, true, base},    // a median above the zone is kept
    {400000, 800001, false, untouched},
  };
  log_capture::scope logs;
  for (const case_t &c : cases)
  {
    uint64_t reward = untouched;
    EXPECT_EQ(c.ok, cryptonote::get_block_reward(c.median, c.weight, 0, reward, 5)) << c.weight;
    EXPECT_EQ(c.expected, reward) << c.weight;
  }
  uint64_t reward = untouched;
  // The 600001 row above was refused in the same way, so the captured log is taken out first and
  // the next check rests on this call.
  logs.take();
  EXPECT_FALSE(cryptonote::get_block_reward(0, 600001, 0, reward, 5));
  EXPECT_TRUE(logs.saw("cn", "Block cumulative weight is too big: 600001, expected less than 600000"));
}

TEST(reward, full_reward_zone_and_size_limits_by_version)
{
  struct case_t
  {
    uint8_t version;
    size_t expected;
  };
  // The value changes at versions 2 and 5; 255 is the largest version the type can hold.
  const case_t cases[] = {{0, 20000}, {1, 20000}, {2, 60000}, {3, 60000}, {4, 60000}, {5, 300000}, {255, 300000}};
  for (const case_t &c : cases)
    EXPECT_EQ(c.expected, cryptonote::get_min_block_weight(c.version)) << int(c.version);
  EXPECT_EQ(1000000u, cryptonote::get_max_tx_size());

  // Version 1 raises a small median to 20000.
  uint64_t reward = 0;
  EXPECT_TRUE(cryptonote::get_block_reward(100, 20000, 0, reward, 1));
  EXPECT_EQ(17592186044415ull, reward);
  // Twice the raised median is 40000, so 40001 is the first weight refused.
  EXPECT_FALSE(cryptonote::get_block_reward(100, 40001, 0, reward, 1));
}

TEST(reward, parse_hash256_takes_exactly_64_hex_digits)
{
  log_capture::scope logs;
  const std::string good = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  crypto::hash h;
  ASSERT_TRUE(cryptonote::parse_hash256(good, h));
  EXPECT_EQ(0x00, static_cast<unsigned char>(h.data[0]));
  // The cast keeps 0xff at 255 where plain char is signed.
  EXPECT_EQ(0xff, static_cast<unsigned char>(h.data[31]));
  // One digit short, one too many, the right length with a non-hex character, and nothing at all.
  for (const std::string &bad : {good.substr(1), good + "0", good.substr(0, 63) + "g", std::string()})
  {
    EXPECT_FALSE(cryptonote::parse_hash256(bad, h)) << bad;
    EXPECT_TRUE(logs.saw("cn", "invalid hash format: " + bad));
  }
}
}  // namespace reward_test
}
