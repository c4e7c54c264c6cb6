/*
 * Computes Skein-512 digests in three chained stages: a configuration block that encodes the
 * output size, the message itself, and an output block holding a zero counter. The stages share
 * one 512-bit chaining value and must run in that order. Within a stage, each 64-byte block is
 * encrypted by Threefish-512 with the chaining value as key, and the ciphertext XORed with the
 * block becomes the next chaining value. Everything lives on the stack, so calls do not affect one
 * another.
 */
#include "crypto/skein.h"

#include <cstring>

namespace
{
  constexpr uint64_t key_parity = 0x1BD11BDAA9FC1A22ull;

  const int rot[8][4] = {{46, 36, 19, 37}, {33, 27, 14, 42}, {17, 49, 36, 39}, {44, 9, 54, 56},
                         {39, 30, 34, 24}, {13, 50, 10, 17}, {25, 29, 39, 43}, {8, 35, 56, 22}};
  const int perm[8] = {2, 1, 4, 7, 6, 5, 0, 3};

  enum : uint64_t
  {
    type_cfg = 4,
    type_msg = 48,
    type_out = 63,
  };
  constexpr uint64_t flag_first = 1ull << 62;
  constexpr uint64_t flag_final = 1ull << 63;

  inline uint64_t rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

  inline uint64_t load64(const uint8_t *p)
  {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
      v = (v << 8) | p[i];
    return v;
  }

  void threefish512(const uint64_t *key, const uint64_t *tweak, const uint64_t *in, uint64_t *out)
  {
    uint64_t k[9], t[3], v[8];
    // The ninth key word is the parity constant XORed with all eight key words; together with the
    // third tweak word it lets the subkeys cycle through 9 key and 3 tweak words.
    k[8] = key_parity;
    for (int i = 0; i < 8; ++i)
    {
      k[i] = key[i];
      k[8] ^= key[i];
    }
    t[0] = tweak[0];
    t[1] = tweak[1];
    t[2] = t[0] ^ t[1];

    auto inject = [&](int s) {
      for (int i = 0; i < 8; ++i)
        v[i] += k[(s + i) % 9];
      v[5] += t[s % 3];
      v[6] += t[(s + 1) % 3];
      v[7] += uint64_t(s);
    };

    std::memcpy(v, in, sizeof(v));
    // A subkey goes in before every fourth round: d = 0, 4, ..., 68 inject numbers 0 to 17, and
    // number 18 follows the loop.
    for (int d = 0; d < 72; ++d)
    {
      if (d % 4 == 0)
        inject(d / 4);
      uint64_t f[8];
      for (int j = 0; j < 4; ++j)
      {
        f[2 * j] = v[2 * j] + v[2 * j + 1];
        f[2 * j + 1] = rotl(v[2 * j + 1], rot[d % 8][j]) ^ f[2 * j];
      }
      for (int i = 0; i < 8; ++i)
        v[i] = f[perm[i]];
    }
    inject(18);
    std::memcpy(out, v, sizeof(v));
  }

  // Unique Block Iteration: chains `h` over the message, each block's tweak
  // carrying the byte position after it, the type and the first/final flags.
  void ubi(uint64_t *h, const uint8_t *msg, std::size_t len, uint64_t type)
  {
    uint64_t pos = 0;
    bool first = true;
    do
    {
      // An empty message still takes one pass, as a zero block at position 0 with both flags set.
      // A 65-byte message takes two, at positions 64 and 65.
      const std::size_t n = len > 64 ? 64 : len;
      uint8_t block[64] = {};
      if (n)
        std::memcpy(block, msg, n);
      msg += n;
      len -= n;
      pos += n;
      uint64_t m[8];
      for (int i = 0; i < 8; ++i)
        m[i] = load64(block + 8 * i);
      const uint64_t tweak[2] = {pos, (type << 56) | (first ? flag_first : 0) | (len == 0 ? flag_final : 0)};
      uint64_t e[8];
      threefish512(h, tweak, m, e);
      for (int i = 0; i < 8; ++i)
        h[i] = e[i] ^ m[i];
      first = false;
    } while (len > 0);
  }
}

namespace crypto
{
  void skein512_hash(int out_bits, const void *data, std::size_t length, uint8_t *out)
  {
    // The chaining value starts from the configuration block, which is what
    // the published precomputed initial values are.
    uint64_t h[8] = {};
    uint8_t cfg[32] = {'S', 'H', 'A', '3', 1, 0, 0, 0};
    for (int i = 0; i < 8; ++i)
      cfg[8 + i] = uint8_t(uint64_t(out_bits) >> (8 * i));
    ubi(h, cfg, sizeof(cfg), type_cfg);

    ubi(h, static_cast<const uint8_t *>(data), length, type_msg);

    const uint8_t counter[8] = {};
    ubi(h, counter, sizeof(counter), type_out);
    // Takes the bytes little-endian from the chaining value, so 256 bits come from h[0] to h[3].
    for (int i = 0; i < out_bits / 8; ++i)
      out[i] = uint8_t(h[i / 8] >> (8 * (i % 8)));
  }
}

void cn_final_skein256(const void *data, std::size_t length, uint8_t *out) { crypto::skein512_hash(256, data, length, out); }
