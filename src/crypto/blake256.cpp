#include "crypto/blake256.h"

#include <cstring>

namespace
{
  const uint32_t blake_iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

  // The first digits of pi, as the designers fixed them.
  const uint32_t blake_c[16] = {0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0,
                                0x082EFA98, 0xEC4E6C89, 0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C,
                                0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917};

  const uint8_t blake_sigma[10][16] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
      {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
      {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
      {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
      {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

  inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  inline uint32_t load_be32(const uint8_t *p)
  {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  }

  inline void store_be32(uint8_t *p, uint32_t v)
  {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
  }

  struct blake_state
  {
    uint32_t h[8];
    uint64_t t;  // message bits compressed so far
  };

  // `counter` is the bit count to mix in: message bits up to the end of this
  // block, or 0 for a block that carries padding only.
  void compress(blake_state &S, const uint8_t *block, uint64_t counter)
  {
    uint32_t m[16], v[16];
    for (int i = 0; i < 16; ++i)
      m[i] = load_be32(block + 4 * i);
    for (int i = 0; i < 8; ++i)
      v[i] = S.h[i];
    for (int i = 0; i < 4; ++i)
      v[8 + i] = blake_c[i];  // zero salt
    v[12] = uint32_t(counter) ^ blake_c[4];
    v[13] = uint32_t(counter) ^ blake_c[5];
    v[14] = uint32_t(counter >> 32) ^ blake_c[6];
    v[15] = uint32_t(counter >> 32) ^ blake_c[7];

    auto g = [&](const uint8_t *s, int a, int b, int c, int d, int i) {
      v[a] += v[b] + (m[s[2 * i]] ^ blake_c[s[2 * i + 1]]);
      v[d] = rotr(v[d] ^ v[a], 16);
      v[c] += v[d];
      v[b] = rotr(v[b] ^ v[c], 12);
      v[a] += v[b] + (m[s[2 * i + 1]] ^ blake_c[s[2 * i]]);
      v[d] = rotr(v[d] ^ v[a], 8);
      v[c] += v[d];
      v[b] = rotr(v[b] ^ v[c], 7);
    };

    for (int r = 0; r < 14; ++r)
    {
      const uint8_t *s = blake_sigma[r % 10];
      g(s, 0, 4, 8, 12, 0);
      g(s, 1, 5, 9, 13, 1);
      g(s, 2, 6, 10, 14, 2);
      g(s, 3, 7, 11, 15, 3);
      g(s, 0, 5, 10, 15, 4);
      g(s, 1, 6, 11, 12, 5);
      g(s, 2, 7, 8, 13, 6);
      g(s, 3, 4, 9, 14, 7);
    }
    for (int i = 0; i < 8; ++i)
      S.h[i] ^= v[i] ^ v[i + 8];
  }
}

void cn_final_blake256(const void *data, std::size_t length, uint8_t *out)
{
  blake_state S;
  std::memcpy(S.h, blake_iv, sizeof(S.h));
  S.t = 0;

  const uint8_t *p = static_cast<const uint8_t *>(data);
  std::size_t left = length;
  while (left >= 64)
  {
    S.t += 512;
    compress(S, p, S.t);
    p += 64;
    left -= 64;
  }

  // Padding: a 1 bit, zeros, a 1 bit, the 64-bit big-endian bit length. The
  // message may be the output buffer, so it is fully read before any write.
  const uint64_t total_bits = uint64_t(length) * 8;
  uint8_t block[128] = {};
  if (left)
    std::memcpy(block, p, left);
  block[left] = 0x80;
  const std::size_t blocks = left <= 55 ? 1 : 2;
  block[blocks * 64 - 9] |= 0x01;
  for (int i = 0; i < 8; ++i)
    block[blocks * 64 - 1 - i] = uint8_t(total_bits >> (8 * i));

  if (blocks == 1)
  {
    // A block without any message bit is compressed with a zero counter.
    compress(S, block, left ? total_bits : 0);
  }
  else
  {
    compress(S, block, total_bits);
    compress(S, block + 64, 0);
  }

  for (int i = 0; i < 8; ++i)
    store_be32(out + 4 * i, S.h[i]);
}
