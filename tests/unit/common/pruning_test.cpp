/*
 * Checks the pruning arithmetic against hand-worked values, then against itself. A seed holds the
 * logarithm of the stripe count from bit 7 up and the stripe number less one in the low bits,
 * while 0 means no pruning. The height tests use such a seed to tell which runs of 4096 blocks are
 * kept, with the last 5500 blocks of the chain kept whatever the stripe. The scan test ties the
 * search to has_unpruned_block.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/pruning.h"

namespace
{
namespace pruning_test
{
namespace
{
  TEST(pruning, seed_encoding_and_refusals)
  {
    EXPECT_EQ(tools::make_pruning_seed(1, 0), 0u);
    EXPECT_EQ(tools::make_pruning_seed(1, 3), 0x180u);
    EXPECT_EQ(tools::make_pruning_seed(2, 3), 0x181u);
    EXPECT_EQ(tools::make_pruning_seed(8, 3), 0x187u);
    EXPECT_EQ(tools::make_pruning_seed(128, 7), (7u << 7) | 127u);

    struct case_t { uint32_t stripe, log_stripes; const char *message; };
    // Stripe 9 exceeds the 2^3 = 8 stripes, and stripes count from 1, so 0 is refused too. The {0,
    // 8} row has both values wrong and pins the order: log_stripes is checked first.
    const case_t bad[] = {
      {9, 3, "stripe out of range"},
      {0, 3, "stripe out of range"},
      {1, 8, "log_stripes out of range"},
      {0, 8, "log_stripes out of range"},
    };
    for (const case_t &c : bad)
    {
      try
      {
        tools::make_pruning_seed(c.stripe, c.log_stripes);
        ADD_FAILURE() << "stripe " << c.stripe << " log " << c.log_stripes << " accepted";
      }
      catch (const std::runtime_error &e)
      {
        EXPECT_STREQ(e.what(), c.message);
      }
    }

    for (uint32_t log = 0; log <= 7; ++log)
      for (uint32_t stripe = 1; stripe <= (1u << log); ++stripe)
      {
        const uint32_t seed = tools::make_pruning_seed(stripe, log);
        if (seed == 0)
          continue; // stripe 1 of 1 is indistinguishable from "not pruning"
        EXPECT_EQ(tools::get_seed_stripe(seed), stripe);
        EXPECT_EQ(tools::get_seed_log_stripes(seed), log);
      }
    EXPECT_EQ(tools::get_seed_stripe(0), 0u);
  }

  TEST(pruning, next_heights_for_stripe_two_of_eight)
  {
    const uint32_t seed = 0x181;
    struct case_t { uint64_t height, chain, next_unpruned, next_pruned; bool kept; };
    // Stripe 2 of 8 keeps 4096 to 8191, repeating every 32768 blocks. Height 9000 is past that
    // run, so the next kept block is 32768 + 4096 = 36864. On a chain of 40000 the tip starts
    // sooner, at 40000 - 5500 = 34500, and wins.
    const case_t cases[] = {
      {0, 100000, 4096, 0, false},
      {5000, 100000, 5000, 8192, true},
      {9000, 100000, 36864, 9000, false},
      {9000, 40000, 34500, 9000, false},
      {95000, 100000, 95000, 100000, true},
      {94500, 100000, 94500, 100000, true}, // exactly at the tip boundary
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.height);
      EXPECT_EQ(tools::get_next_unpruned_block_height(c.height, c.chain, seed), c.next_unpruned);
      EXPECT_EQ(tools::get_next_pruned_block_height(c.height, c.chain, seed), c.next_pruned);
      EXPECT_EQ(tools::has_unpruned_block(c.height, c.chain, seed), c.kept);
    }
    // Seed 0 prunes nothing, so the search for a pruned block runs out at the chain height.
    EXPECT_EQ(tools::get_next_pruned_block_height(5000, 100000, 0), 100000u);
    for (uint64_t h : {0ull, 9000ull, 70000ull})
      EXPECT_TRUE(tools::has_unpruned_block(h, 100000, 0));
  }

  TEST(pruning, height_limits_are_logged_not_thrown)
  {
    EXPECT_EQ(tools::get_next_unpruned_block_height(500000001, 500000001, 0x181), 500000001u);
    EXPECT_EQ(tools::get_next_unpruned_block_height(500000002, 600000000, 0x181), 500000002u);
    // On a chain of 100000 this height moves on to 36864; here the chain is over the limit and the
    // height comes back unchanged.
    EXPECT_EQ(tools::get_next_unpruned_block_height(9000, 500000002, 0x181), 9000u);
  }

  TEST(pruning, block_stripes_and_seeds)
  {
    EXPECT_EQ(tools::get_block_pruning_stripe(0, 100000, 3), 1u);
    EXPECT_EQ(tools::get_block_pruning_stripe(4096, 100000, 3), 2u);
    EXPECT_EQ(tools::get_block_pruning_stripe(32768, 100000, 3), 1u);
    EXPECT_EQ(tools::get_block_pruning_stripe(94500, 100000, 3), 0u);
    EXPECT_EQ(tools::get_block_pruning_seed(4096, 100000, 3), 0x181u);
    EXPECT_EQ(tools::get_block_pruning_seed(94500, 100000, 9), 0u); // tip: no check
    // Height 0 is outside the tip, so the bad log_stripes of 9 is reached and refused.
    EXPECT_THROW(tools::get_block_pruning_seed(0, 100000, 9), std::runtime_error);
  }

  // Every height the search returns is kept by the seed (or starts the tip), and
  // no kept height lies between the start and the answer.
  TEST(pruning, next_unpruned_agrees_with_a_linear_scan)
  {
    const uint64_t chain = 80000;
    for (uint32_t stripe = 1; stripe <= 8; ++stripe)
    {
      const uint32_t seed = tools::make_pruning_seed(stripe, 3);
      for (uint64_t h = 0; h < chain; h += 997)
      {
        uint64_t expect = h;
        // Ends at 80000 - 5500 = 74500 at the latest, where the tip begins.
        while (!tools::has_unpruned_block(expect, chain, seed))
          ++expect;
        EXPECT_EQ(tools::get_next_unpruned_block_height(h, chain, seed), expect) << "stripe " << stripe << " height " << h;
      }
    }
  }

  TEST(pruning, random_stripe_is_one_of_eight)
  {
    for (int i = 0; i < 200; ++i)
    {
      const uint32_t s = tools::get_random_stripe();
      EXPECT_GE(s, 1u);
      EXPECT_LE(s, 8u);
    }
  }
}
}  // namespace pruning_test
}
