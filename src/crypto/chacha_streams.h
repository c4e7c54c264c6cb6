#pragma once

// Many short ChaCha20 texts under one key, each with its own IV: a text of
// one block costs a whole block's rounds, and blocks of different streams
// run side by side as those of one long text do.

#include <cstddef>
#include <cstdint>

#include "crypto/chacha.h"

// Block 0 of the key stream of each IV, as chacha20 of 64 zero bytes under
// that IV would give it; blocks[i] belongs to ivs[i]. The blocks are as
// secret as the texts they encrypt: the caller wipes them.
void chacha20_first_blocks(const uint8_t *key, const uint8_t (*ivs)[CHACHA_IV_SIZE], std::size_t count,
                           uint8_t (*blocks)[64]);

namespace crypto
{
  namespace chacha_detail
  {
    // The same on one code path, for tests and benchmarks.
    void first_blocks_with(kernel k, const uint8_t *key, const uint8_t (*ivs)[CHACHA_IV_SIZE], std::size_t count,
                           uint8_t (*blocks)[64]);
  }
}
