// A fixed clock, and embargo words that start over with every input, for the
// targets that admit transactions to a pool: an input does the same every
// time it is run. The words must vary, or the Poisson sampler's rejection
// loop never ends.
#pragma once

#include <cstdint>

namespace pool_fuzz_clock
{
  inline uint64_t fixed_now_us() { return 1700000000ull * 1000000; }
  inline uint64_t word_state = 0;
  inline uint64_t next_word()
  {
    uint64_t z = (word_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
}
