#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace larch_test
{
  // Bytes that differ from their neighbours, so a shifted or dropped byte shows.
  inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0)
  {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
      bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
  }
}
