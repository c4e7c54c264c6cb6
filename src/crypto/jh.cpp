#include "crypto/jh.h"

#include <cstring>

// JH works on 4-bit elements. This implementation follows the designer's
// description literally (grouping, S-box layer, linear layer L, permutation
// P8, degrouping) rather than the bit-sliced form: the hash is called once
// per slow hash, on 200 bytes, so clarity wins over speed here.

namespace
{
  const uint8_t jh_s[2][16] = {{9, 0, 4, 11, 13, 12, 3, 15, 1, 10, 2, 6, 7, 5, 8, 14},
                               {3, 12, 6, 13, 5, 7, 1, 9, 15, 2, 0, 4, 11, 10, 14, 8}};

  // (A, B) -> (C, D): D = B + 2A, C = A + 2D in GF(2^4) modulo x^4 + x + 1,
  // with the first bit of an element as its most significant.
  inline uint8_t times2(uint8_t a) { return uint8_t(((a << 1) & 0xf) ^ ((a & 8) ? 3 : 0)); }

  inline void linear(uint8_t &a, uint8_t &b)
  {
    const uint8_t d = uint8_t(b ^ times2(a));
    const uint8_t c = uint8_t(a ^ times2(d));
    a = c;
    b = d;
  }

  // P_d = phi . P' . pi over 2^d elements.
  template <int N>
  void permute(uint8_t *a)
  {
    uint8_t t[N];
    for (int i = 0; i < N / 4; ++i)
    {
      t[4 * i] = a[4 * i];
      t[4 * i + 1] = a[4 * i + 1];
      t[4 * i + 2] = a[4 * i + 3];
      t[4 * i + 3] = a[4 * i + 2];
    }
    for (int i = 0; i < N / 2; ++i)
    {
      a[i] = t[2 * i];
      a[i + N / 2] = t[2 * i + 1];
    }
    for (int i = N / 2; i < N; i += 2)
    {
      const uint8_t x = a[i];
      a[i] = a[i + 1];
      a[i + 1] = x;
    }
  }

  // One round over N elements; `select` holds the round constant's bit for
  // each element, choosing S0 or S1.
  template <int N>
  void jh_round(uint8_t *a, const uint8_t *select)
  {
    for (int i = 0; i < N; ++i)
      a[i] = jh_s[select[i]][a[i]];
    for (int i = 0; i < N; i += 2)
      linear(a[i], a[i + 1]);
    permute<N>(a);
  }

  struct jh_constants
  {
    uint8_t bits[42][256];  // round constant r, bit i (most significant first)
    jh_constants()
    {
      // C0 is the integer part of (sqrt(2) - 1) * 2^256; each next constant is
      // one round of the 64-element permutation with S0 throughout.
      static const uint8_t c0[32] = {0x6a, 0x09, 0xe6, 0x67, 0xf3, 0xbc, 0xc9, 0x08, 0xb2, 0xfb, 0x13,
                                     0x66, 0xea, 0x95, 0x7d, 0x3e, 0x3a, 0xde, 0xc1, 0x75, 0x12, 0x77,
                                     0x50, 0x99, 0xda, 0x2f, 0x59, 0x0b, 0x06, 0x67, 0x32, 0x2a};
      uint8_t e[64];
      for (int i = 0; i < 32; ++i)
      {
        e[2 * i] = c0[i] >> 4;
        e[2 * i + 1] = c0[i] & 0xf;
      }
      const uint8_t zero[64] = {};
      for (int r = 0; r < 42; ++r)
      {
        for (int i = 0; i < 64; ++i)
          for (int k = 0; k < 4; ++k)
            bits[r][4 * i + k] = (e[i] >> (3 - k)) & 1;
        jh_round<64>(e, zero);
      }
    }
  };

  const jh_constants &constants()
  {
    static const jh_constants c;
    return c;
  }

  inline int bit_at(const uint8_t *h, int k) { return (h[k >> 3] >> (7 - (k & 7))) & 1; }

  void e8(uint8_t *h)
  {
    uint8_t a[256];
    for (int i = 0; i < 128; ++i)
    {
      a[2 * i] = uint8_t((bit_at(h, i) << 3) | (bit_at(h, i + 256) << 2) | (bit_at(h, i + 512) << 1) |
                         bit_at(h, i + 768));
      a[2 * i + 1] = uint8_t((bit_at(h, i + 128) << 3) | (bit_at(h, i + 384) << 2) | (bit_at(h, i + 640) << 1) |
                             bit_at(h, i + 896));
    }
    const jh_constants &c = constants();
    for (int r = 0; r < 42; ++r)
      jh_round<256>(a, c.bits[r]);
    std::memset(h, 0, 128);
    auto put = [h](int k, int v) {
      if (v)
        h[k >> 3] |= uint8_t(0x80 >> (k & 7));
    };
    for (int i = 0; i < 128; ++i)
    {
      put(i, (a[2 * i] >> 3) & 1);
      put(i + 256, (a[2 * i] >> 2) & 1);
      put(i + 512, (a[2 * i] >> 1) & 1);
      put(i + 768, a[2 * i] & 1);
      put(i + 128, (a[2 * i + 1] >> 3) & 1);
      put(i + 384, (a[2 * i + 1] >> 2) & 1);
      put(i + 640, (a[2 * i + 1] >> 1) & 1);
      put(i + 896, a[2 * i + 1] & 1);
    }
  }

  void f8(uint8_t *h, const uint8_t *m)
  {
    for (int i = 0; i < 64; ++i)
      h[i] ^= m[i];
    e8(h);
    for (int i = 0; i < 64; ++i)
      h[64 + i] ^= m[i];
  }
}

namespace crypto
{
  void jh_hash(int hash_bits, const void *data, std::size_t length, uint8_t *out)
  {
    // The initial value is F8 applied to the digest size in the first two
    // bytes and a zero message block.
    uint8_t h[128] = {};
    h[0] = uint8_t(hash_bits >> 8);
    h[1] = uint8_t(hash_bits);
    const uint8_t zero[64] = {};
    f8(h, zero);

    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::size_t left = length;
    while (left >= 64)
    {
      f8(h, p);
      p += 64;
      left -= 64;
    }

    // A 1 bit, zeros, and the 128-bit big-endian bit length: always at least
    // 512 bits, so a partial block becomes two blocks.
    uint8_t pad[128] = {};
    if (left)
      std::memcpy(pad, p, left);
    pad[left] = 0x80;
    const int pad_len = left == 0 ? 64 : 128;
    const uint64_t bits = uint64_t(length) * 8;
    for (int i = 0; i < 8; ++i)
      pad[pad_len - 1 - i] = uint8_t(bits >> (8 * i));
    pad[pad_len - 9] = uint8_t(uint64_t(length) >> 61);
    for (int b = 0; b < pad_len; b += 64)
      f8(h, pad + b);

    const int out_bytes = hash_bits / 8;
    std::memcpy(out, h + 128 - out_bytes, out_bytes);
  }
}

void cn_final_jh256(const void *data, std::size_t length, uint8_t *out) { crypto::jh_hash(256, data, length, out); }
