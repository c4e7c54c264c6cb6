#pragma once

#include <cstddef>
#include <cstdint>

// Skein 1.3, Skein-512-256: the 512-bit state with a 256-bit output.
void cn_final_skein256(const void *data, std::size_t length, uint8_t *out);

namespace crypto
{
  // Skein-512 with another output size in bits (a multiple of 8, at most 512).
  // Only the 256-bit form is part of the proof of work; the others let tests
  // compare Threefish-512 and the chaining with independent implementations.
  void skein512_hash(int out_bits, const void *data, std::size_t length, uint8_t *out);
}
