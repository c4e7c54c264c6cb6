#include "common/combinator.h"

namespace tools
{
  uint64_t combinations_count(uint32_t k, uint32_t n)
  {
    if (n < k)
      throw std::runtime_error("k must not be greater than n");
    // choose(n, k) = choose(n, n - k); on the smaller side the running values
    // choose(n, i) only grow, so if the result fits, every step before it does.
    if (k > n - k)
      k = n - k;
    // After step i the value is choose(n, i), so each division is exact. The
    // product of a 64-bit value and a 32-bit factor always fits in 128 bits.
    uint64_t result = 1;
    for (uint32_t i = 1; i <= k; ++i)
    {
      const unsigned __int128 next = static_cast<unsigned __int128>(result) * (n + 1 - i) / i;
      if (next > UINT64_MAX)
        throw std::overflow_error("combinations count does not fit in 64 bits");
      result = static_cast<uint64_t>(next);
    }
    return result;
  }
}
