/*
 * Maps block heights to pruning stripes and answers, for a given seed, which blocks a node holds
 * and where its next held or dropped block lies. Everything rests on two helpers: one tests for
 * the recent blocks that are kept whole, the other cuts a zero-based stripe index out of the
 * height. Public stripe numbers start at 1, while seeds store them less one, so each function has
 * to keep track of which form it compares. The search for a dropped block is turned into a search
 * for a kept one under the following stripe's seed.
 */
#include "common/pruning.h"

#include <stdexcept>

#include "crypto/random.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "default"

namespace tools
{
  namespace
  {
    bool in_tip(uint64_t block_height, uint64_t blockchain_height)
    {
      // Adding on the left avoids the wrap that blockchain_height - 5500 would give on a shorter
      // chain. At a chain height of 10000, blocks from 4500 up are in the tip.
      return block_height + PRUNING_TIP_BLOCKS >= blockchain_height;
    }

    uint32_t stripe_index(uint64_t block_height, uint32_t log_stripes)
    {
      // With log_stripes 3, height 36864 is in 4096-block run 9, and 9 & 7 gives index 1.
      return static_cast<uint32_t>((block_height >> PRUNING_STRIPE_SHIFT) & ((uint64_t{1} << log_stripes) - 1));
    }

    [[noreturn]] void fail(const char *message)
    {
      MERROR(message);
      throw std::runtime_error(message);
    }

    // A non-zero seed with a stripe-count field of 0 means the default count when
    // searching forward; membership tests use the field as stored.
    uint32_t search_log_stripes(uint32_t seed)
    {
      const uint32_t log_stripes = get_seed_log_stripes(seed);
      return log_stripes ? log_stripes : PRUNING_LOG_STRIPES;
    }
  }

  uint32_t make_pruning_seed(uint32_t stripe, uint32_t log_stripes)
  {
    // Checked first, so that the shift in the stripe check stays within range.
    if (log_stripes > PRUNING_MAX_LOG_STRIPES)
      fail("log_stripes out of range");
    if (stripe == 0 || stripe > (1u << log_stripes))
      fail("stripe out of range");
    // Stripe 3 of 8 gives (3 << 7) | 2 = 386. Stripe 1 with log_stripes 0 gives 0, the value the
    // other functions read as not pruned.
    return (log_stripes << PRUNING_SEED_LOG_STRIPES_SHIFT) | (stripe - 1);
  }

  uint32_t get_block_pruning_stripe(uint64_t block_height, uint64_t blockchain_height, uint32_t log_stripes)
  {
    if (in_tip(block_height, blockchain_height))
      return 0;
    return stripe_index(block_height, log_stripes) + 1;
  }

  uint32_t get_block_pruning_seed(uint64_t block_height, uint64_t blockchain_height, uint32_t log_stripes)
  {
    const uint32_t stripe = get_block_pruning_stripe(block_height, blockchain_height, log_stripes);
    if (stripe == 0)
      return 0;
    return make_pruning_seed(stripe, log_stripes);
  }

  bool has_unpruned_block(uint64_t block_height, uint64_t blockchain_height, uint32_t pruning_seed)
  {
    if (pruning_seed == 0 || in_tip(block_height, blockchain_height))
      return true;
    return stripe_index(block_height, get_seed_log_stripes(pruning_seed)) == (pruning_seed & PRUNING_SEED_STRIPE_MASK);
  }

  uint64_t get_next_unpruned_block_height(uint64_t block_height, uint64_t blockchain_height, uint32_t pruning_seed)
  {
    if (block_height > PRUNING_MAX_HEIGHT)
    {
      MERROR("block_height too large");
      return block_height;
    }
    if (blockchain_height > PRUNING_MAX_HEIGHT)
    {
      MERROR("blockchain_height too large");
      return block_height;
    }
    if (pruning_seed == 0 || in_tip(block_height, blockchain_height))
      return block_height;

    const uint32_t log_stripes = search_log_stripes(pruning_seed);
    const uint64_t seed_stripe = get_seed_stripe(pruning_seed);
    const uint64_t block_stripe = stripe_index(block_height, log_stripes) + 1;
    if (block_stripe == seed_stripe)
      return block_height;

    // The target is the seed stripe's start in this cycle, or in the next one if that stripe has
    // already gone by. For seed stripe 3 of 8 and height 20480 (stripe 6, cycle 0), cycle becomes
    // 1 and h = 32768 + 2 * 4096 = 40960.
    uint64_t cycle = (block_height >> PRUNING_STRIPE_SHIFT) >> log_stripes;
    if (block_stripe > seed_stripe)
      ++cycle;
    const uint64_t h = cycle * (uint64_t{4096} << log_stripes) + (seed_stripe - 1) * 4096;
    // The tip begins before that stripe does, so the tip's first block is the answer: with h =
    // 40960 and a chain of 40000, it is 34500. The in_tip test above ensures that the subtraction
    // cannot wrap.
    if (h + PRUNING_TIP_BLOCKS > blockchain_height)
      return blockchain_height - PRUNING_TIP_BLOCKS;
    if (h < block_height)
    {
      MERROR("h < block_height, unexpected");
      return block_height;
    }
    return h;
  }

  uint64_t get_next_pruned_block_height(uint64_t block_height, uint64_t blockchain_height, uint32_t pruning_seed)
  {
    if (pruning_seed == 0 || in_tip(block_height, blockchain_height))
      return blockchain_height;
    const uint32_t log_stripes = search_log_stripes(pruning_seed);
    const uint32_t mask = (1u << log_stripes) - 1;
    const uint32_t block_stripe = stripe_index(block_height, log_stripes);
    // Outside the seed's stripe the block is itself pruned. Both sides are zero-based here.
    if (block_stripe != (pruning_seed & PRUNING_SEED_STRIPE_MASK))
      return block_height;
    // The kept run ends where the next stripe starts; the mask wraps the last one round, so index
    // 7 of 8 leads to stripe 1.
    const uint32_t next_stripe = ((block_stripe + 1) & mask) + 1;
    return get_next_unpruned_block_height(block_height, blockchain_height, make_pruning_seed(next_stripe, log_stripes));
  }

  uint32_t get_random_stripe()
  {
    // 256 is a multiple of 8, so the mask favours no stripe. The range 1 to 8 fits the default
    // count only and must follow PRUNING_LOG_STRIPES.
    return 1 + (crypto::rand<uint8_t>() & 7);
  }
}
