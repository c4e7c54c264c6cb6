#pragma once

#include <cstddef>
#include <cstdint>

// Groestl-256 in its final (tweaked) form.
void cn_final_groestl256(const void *data, std::size_t length, uint8_t *out);

namespace crypto
{
  // The family member with the 1024-bit state (Groestl-512). The proof of work
  // never uses it; it exists so that the shared round structure can be checked
  // against independent implementations, which mostly offer only this size.
  void groestl512(const void *data, std::size_t length, uint8_t *out);
}
