// The miner's nonce search over a block.
#pragma once

#include <stdint.h>

#include <functional>

#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_block.h"
#include "cryptonote_basic/difficulty.h"

namespace cryptonote
{
  class miner
  {
  public:
    // (block, height, seed hash or null, thread count, hash out); the result
    // is not read, only the hash.
    using block_hash_function =
      std::function<bool(const block &, uint64_t, const crypto::hash *, unsigned int, crypto::hash &)>;

    // Single-threaded search from the block's current nonce upwards. Never
    // tries 0xFFFFFFFF, which marks an exhausted search. An empty `fn` throws
    // std::bad_function_call.
    static bool find_nonce(const block_hash_function &fn, block &b, const difficulty_type &difficulty,
                           uint64_t height, const crypto::hash *seed_hash);
  };
}
