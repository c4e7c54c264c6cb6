#pragma once

#include <cstdint>

// Pruning stripes: a pruned node keeps the prunable data of one stripe of 4096
// blocks out of every cycle of 2^log_stripes stripes, plus the most recent blocks.
// The seed layout and the constants below decide which data nodes keep and
// exchange; they must never change.
namespace tools
{
  constexpr uint32_t PRUNING_STRIPE_SHIFT = 12;            // 4096 blocks a stripe
  constexpr uint32_t PRUNING_LOG_STRIPES = 3;              // default: 8 stripes
  constexpr uint64_t PRUNING_TIP_BLOCKS = 5500;            // never pruned
  constexpr uint32_t PRUNING_SEED_LOG_STRIPES_SHIFT = 7;
  constexpr uint32_t PRUNING_SEED_LOG_STRIPES_MASK = 0x7;
  constexpr uint32_t PRUNING_SEED_STRIPE_MASK = 0x7F;
  constexpr uint64_t PRUNING_MAX_HEIGHT = 500000001;
  constexpr uint32_t PRUNING_MAX_LOG_STRIPES = 7;

  uint32_t make_pruning_seed(uint32_t stripe, uint32_t log_stripes);

  inline uint32_t get_seed_stripe(uint32_t seed)
  {
    return seed == 0 ? 0 : 1 + (seed & PRUNING_SEED_STRIPE_MASK);
  }
  inline uint32_t get_seed_log_stripes(uint32_t seed)
  {
    return (seed >> PRUNING_SEED_LOG_STRIPES_SHIFT) & PRUNING_SEED_LOG_STRIPES_MASK;
  }

  uint32_t get_block_pruning_stripe(uint64_t block_height, uint64_t blockchain_height, uint32_t log_stripes);
  uint32_t get_block_pruning_seed(uint64_t block_height, uint64_t blockchain_height, uint32_t log_stripes);
  bool has_unpruned_block(uint64_t block_height, uint64_t blockchain_height, uint32_t pruning_seed);
  uint64_t get_next_unpruned_block_height(uint64_t block_height, uint64_t blockchain_height, uint32_t pruning_seed);
  uint64_t get_next_pruned_block_height(uint64_t block_height, uint64_t blockchain_height, uint32_t pruning_seed);
  uint32_t get_random_stripe();
}
