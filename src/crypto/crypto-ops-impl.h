// Inline field arithmetic shared by the crypto-ops sources.
//
// Everything here is constexpr so that the field constants can be derived from
// their definitions at compile time by the same code that runs at run time; no
// constant is typed in as limbs. C++17 constant evaluation rejects signed
// overflow and shifts of negative values, so those never occur: carries are
// taken by arithmetic right shift and put back by multiplication.
//
// Limb bounds: a carried element has |h_i| <= 2^25 (even i) or 2^24 (odd i),
// plus at most 2^17 (the vector squaring's two parallel carry rounds leave that
// much). mul/sq/sq2 accept sums of three carried elements (|f_i| below about
// 3.3 * 2^25); the widest output sum is then 267 * (3.3 * 2^25)^2 < 2^62, and
// twice that for sq2, still below 2^63. 19 times such a limb stays below 2^31,
// which the vector products (signed 32 x 32 -> 64 bits) need.
#pragma once

#include <cstdint>

#include "crypto/crypto-ops.h"

namespace crypto {
namespace ops {

// Limb i starts at bit ceil(25.5 * i): even limbs are 26 bits wide, odd 25.
constexpr int limb_bits(int i) { return (i & 1) ? 25 : 26; }
constexpr int limb_offset(int i) { return (i * 51 + 1) / 2; }

constexpr void zero(int32_t *h)
{
  for (int i = 0; i < 10; ++i)
    h[i] = 0;
}

constexpr void one(int32_t *h)
{
  zero(h);
  h[0] = 1;
}

constexpr void copy(int32_t *h, const int32_t *f)
{
  for (int i = 0; i < 10; ++i)
    h[i] = f[i];
}

constexpr void add(int32_t *h, const int32_t *f, const int32_t *g)
{
  for (int i = 0; i < 10; ++i)
    h[i] = f[i] + g[i];
}

constexpr void sub(int32_t *h, const int32_t *f, const int32_t *g)
{
  for (int i = 0; i < 10; ++i)
    h[i] = f[i] - g[i];
}

constexpr void neg(int32_t *h, const int32_t *f)
{
  for (int i = 0; i < 10; ++i)
    h[i] = -f[i];
}

// Signed carry: rounds to nearest so the remainder is centred on zero, which
// keeps every limb of a carried element within half its modulus.
template <int W>
constexpr void carry(int64_t &from, int64_t &to)
{
  const int64_t c = (from + (int64_t(1) << (W - 1))) >> W;
  to += c;
  from -= c * (int64_t(1) << W);
}

// Carry out of the top limb wraps to limb 0 times 19, since 2^255 = 19 mod p.
constexpr void carry_top(int64_t &h9, int64_t &h0)
{
  const int64_t c = (h9 + (int64_t(1) << 24)) >> 25;
  h0 += c * 19;
  h9 -= c * (int64_t(1) << 25);
}

// Two interleaved chains (from limbs 0 and 4) halve the dependency depth.
constexpr void reduce(int32_t *h, int64_t h0, int64_t h1, int64_t h2, int64_t h3, int64_t h4,
                      int64_t h5, int64_t h6, int64_t h7, int64_t h8, int64_t h9)
{
  carry<26>(h0, h1);
  carry<26>(h4, h5);
  carry<25>(h1, h2);
  carry<25>(h5, h6);
  carry<26>(h2, h3);
  carry<26>(h6, h7);
  carry<25>(h3, h4);
  carry<25>(h7, h8);
  carry<26>(h4, h5);
  carry<26>(h8, h9);
  carry_top(h9, h0);
  carry<26>(h0, h1);
  h[0] = int32_t(h0);
  h[1] = int32_t(h1);
  h[2] = int32_t(h2);
  h[3] = int32_t(h3);
  h[4] = int32_t(h4);
  h[5] = int32_t(h5);
  h[6] = int32_t(h6);
  h[7] = int32_t(h7);
  h[8] = int32_t(h8);
  h[9] = int32_t(h9);
}

// Schoolbook product. Limb weights add exactly except for two odd limbs, whose
// product sits one bit above the target limb (hence the doubled odd f limbs);
// products reaching 2^255 or beyond wrap with the factor 19.
constexpr void mul(int32_t *h, const int32_t *f, const int32_t *g)
{
  const int64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
  const int64_t f5 = f[5], f6 = f[6], f7 = f[7], f8 = f[8], f9 = f[9];
  const int64_t g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3], g4 = g[4];
  const int64_t g5 = g[5], g6 = g[6], g7 = g[7], g8 = g[8], g9 = g[9];
  const int64_t f1_2 = 2 * f1, f3_2 = 2 * f3, f5_2 = 2 * f5, f7_2 = 2 * f7, f9_2 = 2 * f9;
  const int64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  const int64_t g5_19 = 19 * g5, g6_19 = 19 * g6, g7_19 = 19 * g7, g8_19 = 19 * g8;
  const int64_t g9_19 = 19 * g9;

  const int64_t h0 = f0 * g0 + f1_2 * g9_19 + f2 * g8_19 + f3_2 * g7_19 + f4 * g6_19 +
                     f5_2 * g5_19 + f6 * g4_19 + f7_2 * g3_19 + f8 * g2_19 + f9_2 * g1_19;
  const int64_t h1 = f0 * g1 + f1 * g0 + f2 * g9_19 + f3 * g8_19 + f4 * g7_19 + f5 * g6_19 +
                     f6 * g5_19 + f7 * g4_19 + f8 * g3_19 + f9 * g2_19;
  const int64_t h2 = f0 * g2 + f1_2 * g1 + f2 * g0 + f3_2 * g9_19 + f4 * g8_19 + f5_2 * g7_19 +
                     f6 * g6_19 + f7_2 * g5_19 + f8 * g4_19 + f9_2 * g3_19;
  const int64_t h3 = f0 * g3 + f1 * g2 + f2 * g1 + f3 * g0 + f4 * g9_19 + f5 * g8_19 +
                     f6 * g7_19 + f7 * g6_19 + f8 * g5_19 + f9 * g4_19;
  const int64_t h4 = f0 * g4 + f1_2 * g3 + f2 * g2 + f3_2 * g1 + f4 * g0 + f5_2 * g9_19 +
                     f6 * g8_19 + f7_2 * g7_19 + f8 * g6_19 + f9_2 * g5_19;
  const int64_t h5 = f0 * g5 + f1 * g4 + f2 * g3 + f3 * g2 + f4 * g1 + f5 * g0 + f6 * g9_19 +
                     f7 * g8_19 + f8 * g7_19 + f9 * g6_19;
  const int64_t h6 = f0 * g6 + f1_2 * g5 + f2 * g4 + f3_2 * g3 + f4 * g2 + f5_2 * g1 + f6 * g0 +
                     f7_2 * g9_19 + f8 * g8_19 + f9_2 * g7_19;
  const int64_t h7 = f0 * g7 + f1 * g6 + f2 * g5 + f3 * g4 + f4 * g3 + f5 * g2 + f6 * g1 +
                     f7 * g0 + f8 * g9_19 + f9 * g8_19;
  const int64_t h8 = f0 * g8 + f1_2 * g7 + f2 * g6 + f3_2 * g5 + f4 * g4 + f5_2 * g3 + f6 * g2 +
                     f7_2 * g1 + f8 * g0 + f9_2 * g9_19;
  const int64_t h9 = f0 * g9 + f1 * g8 + f2 * g7 + f3 * g6 + f4 * g5 + f5 * g4 + f6 * g3 +
                     f7 * g2 + f8 * g1 + f9 * g0;
  reduce(h, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9);
}

// The square folds the symmetric products f_i*f_j, i != j, into one doubled
// term: 55 products instead of 100. `times` is 1 for sq and 2 for sq2.
constexpr void square_times(int32_t *h, const int32_t *f, int64_t times)
{
  const int64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
  const int64_t f5 = f[5], f6 = f[6], f7 = f[7], f8 = f[8], f9 = f[9];
  const int64_t f0_2 = 2 * f0, f1_2 = 2 * f1, f2_2 = 2 * f2, f3_2 = 2 * f3, f4_2 = 2 * f4;
  const int64_t f5_2 = 2 * f5, f6_2 = 2 * f6, f7_2 = 2 * f7, f8_2 = 2 * f8, f9_2 = 2 * f9;
  const int64_t f1_4 = 4 * f1, f3_4 = 4 * f3, f5_4 = 4 * f5, f7_4 = 4 * f7;
  const int64_t f5_19 = 19 * f5, f6_19 = 19 * f6, f7_19 = 19 * f7, f8_19 = 19 * f8;
  const int64_t f9_19 = 19 * f9;

  int64_t h0 = f0 * f0 + f1_4 * f9_19 + f2_2 * f8_19 + f3_4 * f7_19 + f4_2 * f6_19 + f5_2 * f5_19;
  int64_t h1 = f0_2 * f1 + f2_2 * f9_19 + f3_2 * f8_19 + f4_2 * f7_19 + f5_2 * f6_19;
  int64_t h2 = f0_2 * f2 + f1_2 * f1 + f3_4 * f9_19 + f4_2 * f8_19 + f5_4 * f7_19 + f6 * f6_19;
  int64_t h3 = f0_2 * f3 + f1_2 * f2 + f4_2 * f9_19 + f5_2 * f8_19 + f6_2 * f7_19;
  int64_t h4 = f0_2 * f4 + f1_4 * f3 + f2 * f2 + f5_4 * f9_19 + f6_2 * f8_19 + f7_2 * f7_19;
  int64_t h5 = f0_2 * f5 + f1_2 * f4 + f2_2 * f3 + f6_2 * f9_19 + f7_2 * f8_19;
  int64_t h6 = f0_2 * f6 + f1_4 * f5 + f2_2 * f4 + f3_2 * f3 + f7_4 * f9_19 + f8 * f8_19;
  int64_t h7 = f0_2 * f7 + f1_2 * f6 + f2_2 * f5 + f3_2 * f4 + f8_2 * f9_19;
  int64_t h8 = f0_2 * f8 + f1_4 * f7 + f2_2 * f6 + f3_4 * f5 + f4 * f4 + f9_2 * f9_19;
  int64_t h9 = f0_2 * f9 + f1_2 * f8 + f2_2 * f7 + f3_2 * f6 + f4_2 * f5;
  h0 *= times;
  h1 *= times;
  h2 *= times;
  h3 *= times;
  h4 *= times;
  h5 *= times;
  h6 *= times;
  h7 *= times;
  h8 *= times;
  h9 *= times;
  reduce(h, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9);
}

constexpr void sq(int32_t *h, const int32_t *f) { square_times(h, f, 1); }
constexpr void sq2(int32_t *h, const int32_t *f) { square_times(h, f, 2); }

constexpr void sq_n(int32_t *h, const int32_t *f, int n)
{
  sq(h, f);
  for (int i = 1; i < n; ++i)
    sq(h, h);
}

// z^(2^250 - 1), the common trunk of inversion and the square-root power, and
// z^11 on the side (inversion needs it at the end). sq_n(h, f, n) is h = f^(2^n).
template <typename SqN>
constexpr void pow_2_250_1_by(int32_t *out, int32_t *z11, const int32_t *z, SqN sq_n)
{
  int32_t z2[10]{}, z9[10]{}, t[10]{}, a[10]{}, b[10]{};
  sq_n(z2, z, 1);
  sq_n(t, z2, 2);        // z^8
  mul(z9, t, z);         // z^9
  mul(z11, z9, z2);      // z^11
  sq_n(t, z11, 1);       // z^22
  mul(a, t, z9);         // z^(2^5 - 1)
  sq_n(t, a, 5);
  mul(a, t, a);          // z^(2^10 - 1)
  sq_n(t, a, 10);
  mul(b, t, a);          // z^(2^20 - 1)
  sq_n(t, b, 20);
  mul(t, t, b);          // z^(2^40 - 1)
  sq_n(t, t, 10);
  mul(a, t, a);          // z^(2^50 - 1)
  sq_n(t, a, 50);
  mul(b, t, a);          // z^(2^100 - 1)
  sq_n(t, b, 100);
  mul(t, t, b);          // z^(2^200 - 1)
  sq_n(t, t, 50);
  mul(out, t, a);        // z^(2^250 - 1)
}

constexpr void sq_n_portable(int32_t *h, const int32_t *f, int n) { sq_n(h, f, n); }

constexpr void pow_2_250_1(int32_t *out, int32_t *z11, const int32_t *z)
{
  pow_2_250_1_by(out, z11, z, sq_n_portable);
}

// z^(p - 2) = z^(2^255 - 21): 254 squarings and 11 multiplications.
template <typename SqN>
constexpr void invert_by(int32_t *out, const int32_t *z, SqN sq_n)
{
  int32_t t[10]{}, z11[10]{};
  pow_2_250_1_by(t, z11, z, sq_n);
  sq_n(t, t, 5);         // z^(2^255 - 32)
  mul(out, t, z11);
}

// u * v^3 * (u * v^7)^((p - 5) / 8): the square root of u/v when it exists, or
// that root times sqrt(-1) missing. (p - 5) / 8 = 2^252 - 3.
template <typename SqN>
constexpr void divpowm1_by(int32_t *r, const int32_t *u, const int32_t *v, SqN sq_n)
{
  int32_t v3[10]{}, uv7[10]{}, t[10]{}, z11[10]{};
  sq(v3, v);
  mul(v3, v3, v);        // v^3
  sq(uv7, v3);
  mul(uv7, uv7, v);      // v^7
  mul(uv7, uv7, u);      // u * v^7
  pow_2_250_1_by(t, z11, uv7, sq_n);
  sq_n(t, t, 2);         // (u * v^7)^(2^252 - 4)
  mul(t, t, uv7);
  mul(t, t, v3);
  mul(r, t, u);
}

constexpr void invert(int32_t *out, const int32_t *z) { invert_by(out, z, sq_n_portable); }

constexpr void divpowm1(int32_t *r, const int32_t *u, const int32_t *v)
{
  divpowm1_by(r, u, v, sq_n_portable);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
constexpr void pow_p58(int32_t *out, const int32_t *z)
{
  int32_t t[10]{}, z11[10]{};
  pow_2_250_1(t, z11, z);
  sq_n(t, t, 2);
  mul(out, t, z);
}

constexpr void tobytes(unsigned char *s, const int32_t *f)
{
  int64_t h[10]{};
  for (int i = 0; i < 10; ++i)
    h[i] = f[i];

  // The quotient by p, found from the bottom limb up: adding 19*q and dropping
  // bit 255 then leaves the canonical residue.
  int64_t q = (19 * h[9] + (int64_t(1) << 24)) >> 25;
  for (int i = 0; i < 10; ++i)
    q = (h[i] + q) >> limb_bits(i);
  h[0] += 19 * q;

  for (int i = 0; i < 9; ++i) {
    const int64_t c = h[i] >> limb_bits(i);
    h[i + 1] += c;
    h[i] -= c * (int64_t(1) << limb_bits(i));
  }
  h[9] &= (int64_t(1) << 25) - 1;

  uint64_t acc = 0;
  int bits = 0, n = 0;
  for (int i = 0; i < 10; ++i) {
    acc |= uint64_t(h[i]) << bits;
    bits += limb_bits(i);
    while (bits >= 8) {
      s[n++] = (unsigned char)(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  }
  s[n] = (unsigned char)acc;  // the last 7 bits
}

// Reads 256 little-endian bits; with keep_top_bit false bit 255 is ignored
// (point decoding), with true it counts as 2^255 = 19 (hashing to a point).
constexpr void frombytes(int32_t *h, const unsigned char *s, bool keep_top_bit)
{
  int64_t l[10]{};
  for (int i = 0; i < 10; ++i) {
    const int off = limb_offset(i);
    uint64_t v = 0;
    for (int k = 4; k >= 0; --k)
      if (off / 8 + k < 32)
        v = (v << 8) | s[off / 8 + k];
    v >>= off % 8;
    const int width = (i == 9 && keep_top_bit) ? 26 : limb_bits(i);
    l[i] = int64_t(v & ((uint64_t(1) << width) - 1));
  }
  reduce(h, l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], l[8], l[9]);
}

constexpr bool isnegative(const int32_t *f)
{
  unsigned char s[32]{};
  tobytes(s, f);
  return s[0] & 1;
}

constexpr int isnonzero(const int32_t *f)
{
  unsigned char s[32]{};
  tobytes(s, f);
  int acc = 0;
  for (int i = 0; i < 32; ++i)
    acc |= s[i];
  return ((acc - 1) >> 8) + 1;
}

// f ^= mask & (f ^ g) with mask all ones for b = 1: no branch on b.
inline void cmov(int32_t *f, const int32_t *g, unsigned int b)
{
  const int32_t mask = -int32_t(b);
  for (int i = 0; i < 10; ++i)
    f[i] ^= mask & (f[i] ^ g[i]);
}

// AVX2 forms of the two constant-time multiplications' main loops, chosen at
// run time when the processor has AVX2 (crypto-ops-avx2.cpp). They take the
// signed radix-16 digits and the public tables.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CRYPTO_OPS_HAVE_AVX2 1
bool have_avx2();
// h = f^(2^n), one element's limbs spread across the vector lanes.
void sq_n_avx2(int32_t *h, const int32_t *f, int n);
// h = sum of e[2i+1]*256^i*B, times 16, plus sum of e[2i]*256^i*B.
void scalarmult_base_avx2(ge_p3 *h, const ge_base_table_t &table, const signed char *e);
// r = completed result of: for i = 63 down to 0, four doublings then adding
// e[i]*A from the table Ai of 1..8 times A, starting from the identity.
void scalarmult_avx2(ge_p1p1 *r, const ge_cached *Ai, const signed char *e);
#else
#define CRYPTO_OPS_HAVE_AVX2 0
#endif

// The portable forms, which the public multiplications use when AVX2 is
// missing; callable directly so that both forms can be checked on one machine.
void scalarmult_base_portable(ge_p3 *h, const unsigned char *a);
void scalarmult_portable(ge_p1p1 *r, const unsigned char *a, const ge_p3 *A);

// The base point B: y = 4/5 with x even. Defined beside the group law.
void base_point(ge_p3 *B);

// Affine table form (y + x, y - x, 2dxy) of a point; not constant time.
void to_precomp(ge_precomp *r, const ge_p3 *p);

}  // namespace ops
}  // namespace crypto
