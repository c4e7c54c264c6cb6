// The records the chain fills for a peer. The node here speaks no peer
// protocol, so they are plain structures without a wire form.
#pragma once

#include <stdint.h>

#include <vector>

#include "crypto/hash.h"

namespace cryptonote
{
  struct NOTIFY_RESPONSE_CHAIN_ENTRY
  {
    struct request
    {
      uint64_t start_height = 0;
      uint64_t total_height = 0;
      // The top block's cumulative difficulty, low and high 64 bits.
      uint64_t cumulative_difficulty = 0;
      uint64_t cumulative_difficulty_top64 = 0;
      std::vector<crypto::hash> m_block_ids;
      std::vector<uint64_t> m_block_weights;
    };
  };
}
