/*
 * Hashes a byte string with the Groestl construction, as one template over the column count: 8
 * columns give the 256-bit digest, 16 the 512-bit one. The chaining value starts from the digest
 * size, each block goes through compress, which runs both permutations, and a last pass through P
 * yields the output. The working state lives on the stack, so calls share nothing but constant
 * tables.
 */
#include "crypto/groestl.h"

#include <cstring>

#include "crypto/aes.h"

namespace
{
  // Doubling in GF(2^8) modulo 0x11b: 0x80 shifts to 0x100, and the XOR with 0x1b and the cast
  // leave 0x1b.
  inline uint8_t mul2(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

  // State of `Cols` columns of 8 bytes; byte k of a block is row k mod 8 of
  // column k div 8, so a column is 8 consecutive bytes.
  template <int Cols>
  struct groestl_params;

  template <>
  struct groestl_params<8>
  {
    static constexpr int rounds = 10;
    static constexpr int shift_p[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    static constexpr int shift_q[8] = {1, 3, 5, 7, 0, 2, 4, 6};
  };

  template <>
  struct groestl_params<16>
  {
    static constexpr int rounds = 14;
    static constexpr int shift_p[8] = {0, 1, 2, 3, 4, 5, 6, 11};
    static constexpr int shift_q[8] = {1, 3, 5, 11, 0, 2, 4, 6};
  };

  template <int Cols, bool IsQ>
  void permute(uint8_t *s)
  {
    using P = groestl_params<Cols>;
    constexpr int n = Cols * 8;
    uint8_t t[n];
    for (int r = 0; r < P::rounds; ++r)
    {
      // AddRoundConstant
      for (int j = 0; j < Cols; ++j)
      {
        if (!IsQ)
          s[8 * j] ^= uint8_t((j << 4) ^ r);
        else
        {
          for (int i = 0; i < 7; ++i)
            s[8 * j + i] ^= 0xff;
          s[8 * j + 7] ^= uint8_t(0xff ^ (j << 4) ^ r);
        }
      }
      // SubBytes and ShiftBytes together: row i moves left by its shift.
      const int *shift = IsQ ? P::shift_q : P::shift_p;
      // t takes the result because a column gathers bytes from other columns of s, which must
      // still hold their old values. With Cols 8, row 2 of column 7 in P comes from column (7 + 2)
      // % 8 = 1.
      for (int j = 0; j < Cols; ++j)
        for (int i = 0; i < 8; ++i)
          t[8 * j + i] = crypto::aes_sbox[s[8 * ((j + shift[i]) % Cols) + i]];
      // MixBytes with circ(02, 02, 03, 04, 05, 03, 05, 07).
      for (int j = 0; j < Cols; ++j)
      {
        const uint8_t *a = t + 8 * j;
        uint8_t x2[8], x4[8];
        for (int k = 0; k < 8; ++k)
        {
          // The odd coefficients are built from these doublings: 3a = 2a ^ a, 5a = 4a ^ a, 7a = 4a
          // ^ 2a ^ a.
          x2[k] = mul2(a[k]);
          x4[k] = mul2(x2[k]);
        }
        for (int i = 0; i < 8; ++i)
        {
          auto at = [&](int k) { return (i + k) % 8; };
          // coefficients b[k] applied to a[i + k]
          const uint8_t v = uint8_t(x2[at(0)] ^ x2[at(1)] ^ (x2[at(2)] ^ a[at(2)]) ^ x4[at(3)] ^
                                    (x4[at(4)] ^ a[at(4)]) ^ (x2[at(5)] ^ a[at(5)]) ^ (x4[at(6)] ^ a[at(6)]) ^
                                    (x4[at(7)] ^ x2[at(7)] ^ a[at(7)]));
          s[8 * j + i] = v;
        }
      }
    }
  }

  // h becomes h ^ P(h ^ m) ^ Q(m); p and q are copies, so the old h is still there for the final
  // XOR.
  template <int Cols>
  void compress(uint8_t *h, const uint8_t *m)
  {
    constexpr int n = Cols * 8;
    uint8_t p[n], q[n];
    for (int i = 0; i < n; ++i)
      p[i] = h[i] ^ m[i];
    std::memcpy(q, m, n);
    permute<Cols, false>(p);
    permute<Cols, true>(q);
    for (int i = 0; i < n; ++i)
      h[i] ^= p[i] ^ q[i];
  }

  template <int Cols>
  void groestl(const void *data, std::size_t length, uint8_t *out, int out_bits)
  {
    constexpr int n = Cols * 8;
    uint8_t h[n] = {};
    h[n - 2] = uint8_t(out_bits >> 8);
    h[n - 1] = uint8_t(out_bits);

    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::size_t left = length;
    uint64_t blocks = 0;
    while (left >= std::size_t(n))
    {
      compress<Cols>(h, p);
      p += n;
      left -= n;
      ++blocks;
    }

    // A 1 bit, zeros, and the 64-bit big-endian count of all blocks,
    // padding included.
    uint8_t pad[2 * n] = {};
    if (left)
      std::memcpy(pad, p, left);
    pad[left] = 0x80;
    // The 0x80 byte and the 8-byte count need 9 free bytes: with n = 64, 55 leftover bytes fit one
    // block, 56 need two.
    const int pad_blocks = left <= std::size_t(n - 9) ? 1 : 2;
    blocks += pad_blocks;
    for (int i = 0; i < 8; ++i)
      pad[pad_blocks * n - 1 - i] = uint8_t(blocks >> (8 * i));
    for (int b = 0; b < pad_blocks; ++b)
      compress<Cols>(h, pad + b * n);

    // h must survive beside x, since the digest is the tail of P(h) ^ h.
    uint8_t x[n];
    std::memcpy(x, h, n);
    permute<Cols, false>(x);
    const int out_bytes = out_bits / 8;
    for (int i = 0; i < out_bytes; ++i)
      out[i] = x[n - out_bytes + i] ^ h[n - out_bytes + i];
  }
}

void cn_final_groestl256(const void *data, std::size_t length, uint8_t *out) { groestl<8>(data, length, out, 256); }

namespace crypto
{
  void groestl512(const void *data, std::size_t length, uint8_t *out) { groestl<16>(data, length, out, 512); }
}
