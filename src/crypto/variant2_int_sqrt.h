#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

// The integer step of slow-hash variants 2 and 3: floor(sqrt(2^66 + 4n)) - 2^33,
// which is always below 2^32. Computed through one correctly rounded double
// square root and an exact integer correction, so that every processor with
// IEEE-754 doubles gets the same bits. The build must not use fast-math.
inline uint64_t variant2_integer_sqrt(uint64_t n)
{
  const uint64_t x_bits = (n >> 12) + 0x3FF0000000000000ull;
  double x;
  std::memcpy(&x, &x_bits, sizeof(x));
  const double y = std::sqrt(x);
  uint64_t y_bits;
  std::memcpy(&y_bits, &y, sizeof(y_bits));
  uint64_t r = (y_bits - 0x3FF0000000000000ull) >> 19;

  const uint64_t s = r >> 1;
  const uint64_t e = r & 1;
  const uint64_t r2 = s * (s + e) + (r << 32);
  const bool too_big = r2 + e > n;
  const bool too_small = r2 + (uint64_t(1) << 32) < n - s;
  if (too_big)
    --r;
  if (too_small)
    ++r;
  return r;
}
