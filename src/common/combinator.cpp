#include "common/combinator.h"

namespace tools
{
  uint64_t combinations_count(uint32_t k, uint32_t n)
  {
    if (n < k)
      throw std::runtime_error("k must not be greater than n");
    // After step i the value is choose(n, i), so each division is exact.
    uint64_t result = 1;
    for (uint32_t i = 1; i <= k; ++i)
    {
      const uint32_t factor = n + 1 - i;
      result = result * factor / i;
    }
    return result;
  }
}
