#pragma once

#include <cstddef>
#include <cstdint>

// JH-256, the final 42-round version.
void cn_final_jh256(const void *data, std::size_t length, uint8_t *out);

namespace crypto
{
  // JH with another digest size (224, 256, 384 or 512 bits): the same
  // permutation under a different initial value. Only the 256-bit form is
  // part of the proof of work; the others let tests compare the permutation
  // with independent implementations.
  void jh_hash(int hash_bits, const void *data, std::size_t length, uint8_t *out);
}
