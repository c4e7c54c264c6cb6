#pragma once

#include <cstdint>

// The AES building blocks of the slow hash. None is a complete AES
// encryption: a "round" here is ShiftRows, SubBytes, MixColumns, then the key
// XOR, exactly one AESENC, with no initial key addition and no special last
// round. Byte i of a block is row i mod 4, column i div 4, as in FIPS-197.

namespace crypto
{
  extern const uint8_t aes_sbox[256];
  // Encryption tables in little-endian column form; aes_te[1..3] are aes_te[0]
  // rotated left by 8, 16 and 24 bits.
  extern const uint32_t aes_te[4][256];

  // One round with a 16-byte round key; in and out may be the same block.
  void soft_aes_round(const uint8_t *in, uint8_t *out, const uint8_t *round_key);
  // Ten rounds with round keys 0..9 of a 160-byte expanded key; in == out allowed.
  void soft_aes_ten_rounds(const uint8_t *in, uint8_t *out, const uint8_t *expanded_key);

  // The same three operations on the processor's AES instructions. Callers
  // must have checked `platform::cpu_has_aes()`.
  // Round keys 0..10 of the AES-256 expansion of a 32-byte key (176 bytes).
  void aesni_round_keys(const uint8_t *key, uint8_t *out);
  void aesni_round(const uint8_t *in, uint8_t *out, const uint8_t *round_key);
  void aesni_ten_rounds(const uint8_t *in, uint8_t *out, const uint8_t *expanded_key);
}
