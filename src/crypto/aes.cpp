/*
 * Derives the AES S-box and the four round tables at compile time, then uses them for AES rounds
 * in plain C++, next to the same rounds and the AES-256 key expansion on processor instructions.
 * Data flows from the S-box into the round tables and from there into the exported arrays that the
 * table-driven round reads. The ten-round functions chain single rounds over consecutive 16-byte
 * round keys. Nothing here keeps mutable state between calls, and nothing checks the processor, so
 * the choice between the two kinds of round rests with the caller.
 */
#include "crypto/aes.h"

#include <cstring>
#include <immintrin.h>

namespace
{
  // Doubling in GF(2^8): when the top bit falls out, 0x1b, the low byte of the AES polynomial
  // 0x11b, is folded back in. For 0x80 the shift gives 0x100, the XOR 0x11b, and the cast leaves
  // 0x1b.
  constexpr uint8_t gf_mul2(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

  // x is promoted to int before the shift, so the cast is what drops the bits above 7: 0x81 by 1
  // gives 0x103, stored as 0x03.
  constexpr uint8_t rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }

  // The S-box is derived rather than typed in: the multiplicative inverse in
  // GF(2^8) (through powers of the generator 3) followed by the FIPS-197
  // affine map. The tests pin known entries.
  struct sbox_table
  {
    uint8_t v[256];
    constexpr sbox_table() : v{}
    {
      // The powers of 3 repeat after 255 steps, so exp needs 255 entries. Zero is no power of 3,
      // so log[0] is not a real logarithm and must not be used.
      uint8_t exp[255] = {}, log[256] = {};
      uint8_t x = 1;
      for (int i = 0; i < 255; ++i)
      {
        exp[i] = x;
        log[x] = uint8_t(i);
        // x XOR 2x is 3x in this field. The walk runs 1, 3, 5, 15 and so on, meeting each nonzero
        // byte once, which fills log completely apart from entry 0.
        x = uint8_t(x ^ gf_mul2(x));  // x * 3
      }
      for (int a = 0; a < 256; ++a)
      {
        // The inverse of 3^k is 3^(255-k). The modulo matters for a = 1, where log is 0 and the
        // index would be 255, one past the end. Zero has no inverse and maps to itself.
        const uint8_t inv = a == 0 ? 0 : exp[(255 - log[a]) % 255];
        // Worked entries: a = 0 leaves just the constant 0x63; a = 1 has inverse 1, the rotations
        // XOR to 0x1f, and the result is 0x7c.
        v[a] = uint8_t(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
      }
    }
  };

  constexpr sbox_table sbox_values{};

  struct te_tables
  {
    uint32_t t[4][256];
    constexpr te_tables() : t{}
    {
      for (int x = 0; x < 256; ++x)
      {
        const uint8_t s = sbox_values.v[x];
        // From the low byte up, w holds 2s, s, s, 3s: the MixColumns column for a row 0 byte. For
        // x = 0, s is 0x63 and w is 0xa56363c6.
        const uint32_t w = uint32_t(gf_mul2(s)) | (uint32_t(s) << 8) | (uint32_t(s) << 16) |
                           (uint32_t(uint8_t(gf_mul2(s) ^ s)) << 24);
        t[0][x] = w;
        // Each further row of MixColumns is the same column turned by one byte, so rotation is
        // enough: t[1][0] is 0x6363c6a5.
        t[1][x] = (w << 8) | (w >> 24);
        t[2][x] = (w << 16) | (w >> 16);
        t[3][x] = (w << 24) | (w >> 8);
      }
    }
  };

  constexpr te_tables te_values{};

  // memcpy permits unaligned pointers. On a little-endian machine byte 0, the row 0 byte, lands in
  // the low bits, which is the order the tables are packed in.
  inline uint32_t load32(const uint8_t *p)
  {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  inline void store32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
}

namespace crypto
{
  // A C++ array can't be initialised from another array, so the macros spell out all the elements.
  // The extern declaration in the header gives this const array external linkage.
  const uint8_t aes_sbox[256] = {
#define S16(i)                                                                                                    \
  sbox_values.v[i], sbox_values.v[i + 1], sbox_values.v[i + 2], sbox_values.v[i + 3], sbox_values.v[i + 4],      \
      sbox_values.v[i + 5], sbox_values.v[i + 6], sbox_values.v[i + 7], sbox_values.v[i + 8],                     \
      sbox_values.v[i + 9], sbox_values.v[i + 10], sbox_values.v[i + 11], sbox_values.v[i + 12],                  \
      sbox_values.v[i + 13], sbox_values.v[i + 14], sbox_values.v[i + 15]
      S16(0), S16(16), S16(32), S16(48), S16(64), S16(80), S16(96), S16(112),
      S16(128), S16(144), S16(160), S16(176), S16(192), S16(208), S16(224), S16(240)
#undef S16
  };

  const uint32_t aes_te[4][256] = {
#define T16(k, i)                                                                                                 \
  te_values.t[k][i], te_values.t[k][i + 1], te_values.t[k][i + 2], te_values.t[k][i + 3], te_values.t[k][i + 4], \
      te_values.t[k][i + 5], te_values.t[k][i + 6], te_values.t[k][i + 7], te_values.t[k][i + 8],                \
      te_values.t[k][i + 9], te_values.t[k][i + 10], te_values.t[k][i + 11], te_values.t[k][i + 12],             \
      te_values.t[k][i + 13], te_values.t[k][i + 14], te_values.t[k][i + 15]
#define T256(k)                                                                                                   \
  {                                                                                                               \
    T16(k, 0), T16(k, 16), T16(k, 32), T16(k, 48), T16(k, 64), T16(k, 80), T16(k, 96), T16(k, 112),              \
        T16(k, 128), T16(k, 144), T16(k, 160), T16(k, 176), T16(k, 192), T16(k, 208), T16(k, 224), T16(k, 240)    \
  }
      T256(0), T256(1), T256(2), T256(3)
#undef T256
#undef T16
  };

  void soft_aes_round(const uint8_t *in, uint8_t *out, const uint8_t *round_key)
  {
    // Each word is one column, with row r in bits 8r to 8r+7; (w1 >> 8) & 0xff is therefore byte 5
    // of the block.
    const uint32_t w0 = load32(in), w1 = load32(in + 4), w2 = load32(in + 8), w3 = load32(in + 12);
    // Column j takes row r from column j + r: that is ShiftRows; the tables
    // fold SubBytes and MixColumns. All four are computed before any store.
    const uint32_t o0 = aes_te[0][w0 & 0xff] ^ aes_te[1][(w1 >> 8) & 0xff] ^ aes_te[2][(w2 >> 16) & 0xff] ^
                        aes_te[3][w3 >> 24] ^ load32(round_key);
    // Column numbers wrap modulo 4: column 1 takes its row 3 byte from column 4, which is column
    // 0, hence w0 >> 24.
    const uint32_t o1 = aes_te[0][w1 & 0xff] ^ aes_te[1][(w2 >> 8) & 0xff] ^ aes_te[2][(w3 >> 16) & 0xff] ^
                        aes_te[3][w0 >> 24] ^ load32(round_key + 4);
    const uint32_t o2 = aes_te[0][w2 & 0xff] ^ aes_te[1][(w3 >> 8) & 0xff] ^ aes_te[2][(w0 >> 16) & 0xff] ^
                        aes_te[3][w1 >> 24] ^ load32(round_key + 8);
    const uint32_t o3 = aes_te[0][w3 & 0xff] ^ aes_te[1][(w0 >> 8) & 0xff] ^ aes_te[2][(w1 >> 16) & 0xff] ^
                        aes_te[3][w2 >> 24] ^ load32(round_key + 12);
    store32(out, o0);
    store32(out + 4, o1);
    store32(out + 8, o2);
    store32(out + 12, o3);
  }

  void soft_aes_ten_rounds(const uint8_t *in, uint8_t *out, const uint8_t *expanded_key)
  {
    // Working on a local copy means out is written once, after the last round key has been read,
    // so out may overlap the input or the keys.
    uint8_t block[16];
    std::memcpy(block, in, 16);
    for (int r = 0; r < 10; ++r)
      soft_aes_round(block, block, expanded_key + 16 * r);
    std::memcpy(out, block, 16);
  }

  namespace
  {
    // One step of the AES-256 schedule. `assist` is AESKEYGENASSIST of the
    // previous round key; the broadcast lane picks RotWord+SubWord+Rcon (even
    // steps) or SubWord alone (odd steps).
    __attribute__((target("aes,sse2"))) inline __m128i expand_step(__m128i prev, __m128i assist)
    {
      // Three shift-and-XOR steps form running XORs: words a, b, c, d become a, a^b, a^b^c,
      // a^b^c^d. With assist XORed into all four, this equals the schedule's word-by-word chain.
      prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
      prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
      prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
      return _mm_xor_si128(prev, assist);
    }
  }

  // Each round key needs the one before it and the one two places back, so the steps must run in
  // ascending order. All eleven are held in k and stored at the end, so out may overlap key.
  __attribute__((target("aes,sse2"))) void aesni_round_keys(const uint8_t *key, uint8_t *out)
  {
    __m128i k[11];
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16));
// The round constant is an immediate operand of the instruction, so it must be known at compile
// time; a macro per step meets that where a loop variable would not.
#define EVEN_STEP(i, rcon) \
  k[i] = expand_step(k[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], rcon), 0xff))
#define ODD_STEP(i) k[i] = expand_step(k[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], 0), 0xaa))
    EVEN_STEP(2, 0x01);
    ODD_STEP(3);
    EVEN_STEP(4, 0x02);
    ODD_STEP(5);
    EVEN_STEP(6, 0x04);
    ODD_STEP(7);
    EVEN_STEP(8, 0x08);
    ODD_STEP(9);
    EVEN_STEP(10, 0x10);
#undef EVEN_STEP
#undef ODD_STEP
    for (int i = 0; i < 11; ++i)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), k[i]);
  }

  // All of the input is loaded before the store, so in and out may be the same block. Pointers
  // need no alignment.
  __attribute__((target("aes,sse2"))) void aesni_round(const uint8_t *in, uint8_t *out, const uint8_t *round_key)
  {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(round_key));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_aesenc_si128(b, k));
  }

  __attribute__((target("aes,sse2"))) void aesni_ten_rounds(const uint8_t *in, uint8_t *out, const uint8_t *expanded_key)
  {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    for (int r = 0; r < 10; ++r)
      b = _mm_aesenc_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i *>(expanded_key + 16 * r)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), b);
  }
}
