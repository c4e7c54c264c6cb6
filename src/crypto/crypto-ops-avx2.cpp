// AVX2 paths of the two constant-time scalar multiplications.
//
// The group-law formulas are those of the portable code, but the independent
// field products of each formula run side by side: a point's four coordinates
// (or the four operands of one step) sit in the four 64-bit lanes of each limb
// vector, and one vpmuldq forms four limb products. Products and carry chains
// are those of the portable field arithmetic, lane by lane; results are equal
// to the portable ones as field elements.
//
// The table entries are chosen with masks over every entry, as in the portable
// code: no branch and no address depends on a digit.
#include "crypto/crypto-ops-impl.h"

#if CRYPTO_OPS_HAVE_AVX2

#include <immintrin.h>

#define AVX2 __attribute__((target("avx2")))
// For helpers whose arguments are many vectors: a call would pass them through
// memory.
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace {

// Limb i of four field elements, one per lane, sign-extended to 64 bits.
struct fe4 {
  __m256i v[10];
};

AVX2 inline __m256i M(__m256i a, __m256i b) { return _mm256_mul_epi32(a, b); }
AVX2 inline __m256i A(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }

// Rounded signed carry of 64-bit lanes without an arithmetic 64-bit shift
// (AVX2 has none): flipping the sign bit maps the lane monotonically onto
// unsigned values, and 2^63 is a multiple of 2^W.
template <int W>
AVX2_INLINE void carry4(__m256i &from, __m256i &to)
{
  const __m256i bias = _mm256_set1_epi64x(int64_t((uint64_t(1) << 63) | (uint64_t(1) << (W - 1))));
  const __m256i unbias = _mm256_set1_epi64x(int64_t(1) << (63 - W));
  const __m256i c = _mm256_sub_epi64(_mm256_srli_epi64(_mm256_add_epi64(from, bias), W), unbias);
  to = _mm256_add_epi64(to, c);
  from = _mm256_sub_epi64(from, _mm256_slli_epi64(c, W));
}

// Exact in 64 bits, unlike vpmuldq, which reads only the low 32 bits.
AVX2 inline __m256i times19(__m256i c)
{
  return _mm256_add_epi64(_mm256_add_epi64(_mm256_slli_epi64(c, 4), _mm256_slli_epi64(c, 1)), c);
}

AVX2 inline void carry4_top(__m256i &h9, __m256i &h0)
{
  __m256i carry = _mm256_setzero_si256();
  carry4<25>(h9, carry);
  h0 = _mm256_add_epi64(h0, times19(carry));
}

AVX2_INLINE void reduce4(fe4 &h, __m256i h0, __m256i h1, __m256i h2, __m256i h3, __m256i h4,
                         __m256i h5, __m256i h6, __m256i h7, __m256i h8, __m256i h9)
{
  carry4<26>(h0, h1);
  carry4<26>(h4, h5);
  carry4<25>(h1, h2);
  carry4<25>(h5, h6);
  carry4<26>(h2, h3);
  carry4<26>(h6, h7);
  carry4<25>(h3, h4);
  carry4<25>(h7, h8);
  carry4<26>(h4, h5);
  carry4<26>(h8, h9);
  carry4_top(h9, h0);
  carry4<26>(h0, h1);
  h.v[0] = h0;
  h.v[1] = h1;
  h.v[2] = h2;
  h.v[3] = h3;
  h.v[4] = h4;
  h.v[5] = h5;
  h.v[6] = h6;
  h.v[7] = h7;
  h.v[8] = h8;
  h.v[9] = h9;
}

// Four independent products, the lane form of crypto::ops::mul. Row by row
// (one limb of f against every limb of g) so that the ten sums stay in
// registers and the other operand comes straight from memory.
AVX2 void mul4(fe4 &h, const fe4 &fin, const fe4 &gin)
{
  const __m256i *f = fin.v, *g = gin.v;
  __m256i g19[10];
  const __m256i nineteen = _mm256_set1_epi64x(19);
  for (int i = 0; i < 10; ++i)
    g19[i] = _mm256_mul_epi32(g[i], nineteen);
  __m256i h0 = _mm256_setzero_si256(), h1 = h0, h2 = h0, h3 = h0, h4 = h0, h5 = h0, h6 = h0,
          h7 = h0, h8 = h0, h9 = h0;
  {
    const __m256i a = f[0];
    h0 = A(h0, M(a, g[0]));
    h1 = A(h1, M(a, g[1]));
    h2 = A(h2, M(a, g[2]));
    h3 = A(h3, M(a, g[3]));
    h4 = A(h4, M(a, g[4]));
    h5 = A(h5, M(a, g[5]));
    h6 = A(h6, M(a, g[6]));
    h7 = A(h7, M(a, g[7]));
    h8 = A(h8, M(a, g[8]));
    h9 = A(h9, M(a, g[9]));
  }
  {
    const __m256i a = f[1]; const __m256i a2 = A(a, a);
    h1 = A(h1, M(a, g[0]));
    h2 = A(h2, M(a2, g[1]));
    h3 = A(h3, M(a, g[2]));
    h4 = A(h4, M(a2, g[3]));
    h5 = A(h5, M(a, g[4]));
    h6 = A(h6, M(a2, g[5]));
    h7 = A(h7, M(a, g[6]));
    h8 = A(h8, M(a2, g[7]));
    h9 = A(h9, M(a, g[8]));
    h0 = A(h0, M(a2, g19[9]));
  }
  {
    const __m256i a = f[2];
    h2 = A(h2, M(a, g[0]));
    h3 = A(h3, M(a, g[1]));
    h4 = A(h4, M(a, g[2]));
    h5 = A(h5, M(a, g[3]));
    h6 = A(h6, M(a, g[4]));
    h7 = A(h7, M(a, g[5]));
    h8 = A(h8, M(a, g[6]));
    h9 = A(h9, M(a, g[7]));
    h0 = A(h0, M(a, g19[8]));
    h1 = A(h1, M(a, g19[9]));
  }
  {
    const __m256i a = f[3]; const __m256i a2 = A(a, a);
    h3 = A(h3, M(a, g[0]));
    h4 = A(h4, M(a2, g[1]));
    h5 = A(h5, M(a, g[2]));
    h6 = A(h6, M(a2, g[3]));
    h7 = A(h7, M(a, g[4]));
    h8 = A(h8, M(a2, g[5]));
    h9 = A(h9, M(a, g[6]));
    h0 = A(h0, M(a2, g19[7]));
    h1 = A(h1, M(a, g19[8]));
    h2 = A(h2, M(a2, g19[9]));
  }
  {
    const __m256i a = f[4];
    h4 = A(h4, M(a, g[0]));
    h5 = A(h5, M(a, g[1]));
    h6 = A(h6, M(a, g[2]));
    h7 = A(h7, M(a, g[3]));
    h8 = A(h8, M(a, g[4]));
    h9 = A(h9, M(a, g[5]));
    h0 = A(h0, M(a, g19[6]));
    h1 = A(h1, M(a, g19[7]));
    h2 = A(h2, M(a, g19[8]));
    h3 = A(h3, M(a, g19[9]));
  }
  {
    const __m256i a = f[5]; const __m256i a2 = A(a, a);
    h5 = A(h5, M(a, g[0]));
    h6 = A(h6, M(a2, g[1]));
    h7 = A(h7, M(a, g[2]));
    h8 = A(h8, M(a2, g[3]));
    h9 = A(h9, M(a, g[4]));
    h0 = A(h0, M(a2, g19[5]));
    h1 = A(h1, M(a, g19[6]));
    h2 = A(h2, M(a2, g19[7]));
    h3 = A(h3, M(a, g19[8]));
    h4 = A(h4, M(a2, g19[9]));
  }
  {
    const __m256i a = f[6];
    h6 = A(h6, M(a, g[0]));
    h7 = A(h7, M(a, g[1]));
    h8 = A(h8, M(a, g[2]));
    h9 = A(h9, M(a, g[3]));
    h0 = A(h0, M(a, g19[4]));
    h1 = A(h1, M(a, g19[5]));
    h2 = A(h2, M(a, g19[6]));
    h3 = A(h3, M(a, g19[7]));
    h4 = A(h4, M(a, g19[8]));
    h5 = A(h5, M(a, g19[9]));
  }
  {
    const __m256i a = f[7]; const __m256i a2 = A(a, a);
    h7 = A(h7, M(a, g[0]));
    h8 = A(h8, M(a2, g[1]));
    h9 = A(h9, M(a, g[2]));
    h0 = A(h0, M(a2, g19[3]));
    h1 = A(h1, M(a, g19[4]));
    h2 = A(h2, M(a2, g19[5]));
    h3 = A(h3, M(a, g19[6]));
    h4 = A(h4, M(a2, g19[7]));
    h5 = A(h5, M(a, g19[8]));
    h6 = A(h6, M(a2, g19[9]));
  }
  {
    const __m256i a = f[8];
    h8 = A(h8, M(a, g[0]));
    h9 = A(h9, M(a, g[1]));
    h0 = A(h0, M(a, g19[2]));
    h1 = A(h1, M(a, g19[3]));
    h2 = A(h2, M(a, g19[4]));
    h3 = A(h3, M(a, g19[5]));
    h4 = A(h4, M(a, g19[6]));
    h5 = A(h5, M(a, g19[7]));
    h6 = A(h6, M(a, g19[8]));
    h7 = A(h7, M(a, g19[9]));
  }
  {
    const __m256i a = f[9]; const __m256i a2 = A(a, a);
    h9 = A(h9, M(a, g[0]));
    h0 = A(h0, M(a2, g19[1]));
    h1 = A(h1, M(a, g19[2]));
    h2 = A(h2, M(a2, g19[3]));
    h3 = A(h3, M(a, g19[4]));
    h4 = A(h4, M(a2, g19[5]));
    h5 = A(h5, M(a, g19[6]));
    h6 = A(h6, M(a2, g19[7]));
    h7 = A(h7, M(a, g19[8]));
    h8 = A(h8, M(a2, g19[9]));
  }
  reduce4(h, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9);
}

// Four independent squares, the lane form of crypto::ops::sq; the lanes set in
// `twice` are doubled before carrying, as crypto::ops::sq2 does.
AVX2 void sq4(fe4 &h, const fe4 &fin, __m256i twice)
{
  const __m256i *f = fin.v;
  __m256i f19[10];
  const __m256i nineteen = _mm256_set1_epi64x(19);
  for (int i = 0; i < 10; ++i)
    f19[i] = _mm256_mul_epi32(f[i], nineteen);
  __m256i h0 = _mm256_setzero_si256(), h1 = h0, h2 = h0, h3 = h0, h4 = h0, h5 = h0, h6 = h0,
          h7 = h0, h8 = h0, h9 = h0;
  {
    const __m256i a = f[0], a2 = A(a, a);
    h0 = A(h0, M(a, f[0]));
    h1 = A(h1, M(a2, f[1]));
    h2 = A(h2, M(a2, f[2]));
    h3 = A(h3, M(a2, f[3]));
    h4 = A(h4, M(a2, f[4]));
    h5 = A(h5, M(a2, f[5]));
    h6 = A(h6, M(a2, f[6]));
    h7 = A(h7, M(a2, f[7]));
    h8 = A(h8, M(a2, f[8]));
    h9 = A(h9, M(a2, f[9]));
  }
  {
    const __m256i a = f[1], a2 = A(a, a); const __m256i a4 = A(a2, a2);
    h2 = A(h2, M(a2, f[1]));
    h3 = A(h3, M(a2, f[2]));
    h4 = A(h4, M(a4, f[3]));
    h5 = A(h5, M(a2, f[4]));
    h6 = A(h6, M(a4, f[5]));
    h7 = A(h7, M(a2, f[6]));
    h8 = A(h8, M(a4, f[7]));
    h9 = A(h9, M(a2, f[8]));
    h0 = A(h0, M(a4, f19[9]));
  }
  {
    const __m256i a = f[2], a2 = A(a, a);
    h4 = A(h4, M(a, f[2]));
    h5 = A(h5, M(a2, f[3]));
    h6 = A(h6, M(a2, f[4]));
    h7 = A(h7, M(a2, f[5]));
    h8 = A(h8, M(a2, f[6]));
    h9 = A(h9, M(a2, f[7]));
    h0 = A(h0, M(a2, f19[8]));
    h1 = A(h1, M(a2, f19[9]));
  }
  {
    const __m256i a = f[3], a2 = A(a, a); const __m256i a4 = A(a2, a2);
    h6 = A(h6, M(a2, f[3]));
    h7 = A(h7, M(a2, f[4]));
    h8 = A(h8, M(a4, f[5]));
    h9 = A(h9, M(a2, f[6]));
    h0 = A(h0, M(a4, f19[7]));
    h1 = A(h1, M(a2, f19[8]));
    h2 = A(h2, M(a4, f19[9]));
  }
  {
    const __m256i a = f[4], a2 = A(a, a);
    h8 = A(h8, M(a, f[4]));
    h9 = A(h9, M(a2, f[5]));
    h0 = A(h0, M(a2, f19[6]));
    h1 = A(h1, M(a2, f19[7]));
    h2 = A(h2, M(a2, f19[8]));
    h3 = A(h3, M(a2, f19[9]));
  }
  {
    const __m256i a = f[5], a2 = A(a, a); const __m256i a4 = A(a2, a2);
    h0 = A(h0, M(a2, f19[5]));
    h1 = A(h1, M(a2, f19[6]));
    h2 = A(h2, M(a4, f19[7]));
    h3 = A(h3, M(a2, f19[8]));
    h4 = A(h4, M(a4, f19[9]));
  }
  {
    const __m256i a = f[6], a2 = A(a, a);
    h2 = A(h2, M(a, f19[6]));
    h3 = A(h3, M(a2, f19[7]));
    h4 = A(h4, M(a2, f19[8]));
    h5 = A(h5, M(a2, f19[9]));
  }
  {
    const __m256i a = f[7], a2 = A(a, a); const __m256i a4 = A(a2, a2);
    h4 = A(h4, M(a2, f19[7]));
    h5 = A(h5, M(a2, f19[8]));
    h6 = A(h6, M(a4, f19[9]));
  }
  {
    const __m256i a = f[8], a2 = A(a, a);
    h6 = A(h6, M(a, f19[8]));
    h7 = A(h7, M(a2, f19[9]));
  }
  {
    const __m256i a = f[9], a2 = A(a, a);
    h8 = A(h8, M(a2, f19[9]));
  }
  __m256i *hs[10] = {&h0, &h1, &h2, &h3, &h4, &h5, &h6, &h7, &h8, &h9};
  for (__m256i *x : hs)
    *x = _mm256_add_epi64(*x, _mm256_and_si256(*x, twice));
  reduce4(h, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9);
}

AVX2 inline __m256i lane(int64_t a, int64_t b, int64_t c, int64_t d)
{
  return _mm256_setr_epi64x(a, b, c, d);
}

AVX2 inline void load4(fe4 &r, const int32_t *a, const int32_t *b, const int32_t *c,
                       const int32_t *d)
{
  for (int i = 0; i < 10; ++i)
    r.v[i] = lane(a[i], b[i], c[i], d[i]);
}

AVX2 inline void store4(int32_t *a, int32_t *b, int32_t *c, int32_t *d, const fe4 &r)
{
  alignas(32) int64_t t[4];
  for (int i = 0; i < 10; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(t), r.v[i]);
    a[i] = int32_t(t[0]);
    b[i] = int32_t(t[1]);
    c[i] = int32_t(t[2]);
    d[i] = int32_t(t[3]);
  }
}

// Lane masks for _mm256_blend_epi32 (two 32-bit halves per 64-bit lane).
constexpr int lane0 = 0x03, lane1 = 0x0c, lane2 = 0x30, lane3 = 0xc0;

#define PERM(v, a, b, c, d) _mm256_permute4x64_epi64(v, (a) | ((b) << 2) | ((c) << 4) | ((d) << 6))

// (X, Y, Z, T) -> (Y + X, Y - X, T, Z): the left operands of an addition.
AVX2 inline void addition_operands(fe4 &p, const fe4 &h)
{
  const __m256i zero = _mm256_setzero_si256();
  for (int i = 0; i < 10; ++i) {
    const __m256i yytz = PERM(h.v[i], 1, 1, 3, 2);
    const __m256i x = PERM(h.v[i], 0, 0, 0, 0);
    __m256i sx = _mm256_blend_epi32(zero, x, lane0);
    sx = _mm256_blend_epi32(sx, _mm256_sub_epi64(zero, x), lane1);
    p.v[i] = _mm256_add_epi64(yytz, sx);
  }
}

// (a, b, c, d) -> (a - b, a + b, d + c, d - c): the completed sum of the
// products Y+X, Y-X, T and the doubled Z term.
AVX2 inline void completed_sum(fe4 &e, const fe4 &m)
{
  const __m256i zero = _mm256_setzero_si256();
  for (int i = 0; i < 10; ++i) {
    const __m256i aadd = PERM(m.v[i], 0, 0, 3, 3);
    const __m256i bbcc = PERM(m.v[i], 1, 1, 2, 2);
    const __m256i signed_bbcc = _mm256_blend_epi32(bbcc, _mm256_sub_epi64(zero, bbcc), lane0 | lane3);
    e.v[i] = _mm256_add_epi64(aadd, signed_bbcc);
  }
}

// Completed (X1, Y1, Z1, T1) -> extended (X1*T1, Y1*Z1, Z1*T1, X1*Y1); the
// first three lanes are also the projective form.
AVX2 inline void completed_to_extended(fe4 &h, const fe4 &e)
{
  fe4 l, r;
  for (int i = 0; i < 10; ++i) {
    l.v[i] = PERM(e.v[i], 0, 1, 2, 0);
    r.v[i] = PERM(e.v[i], 3, 2, 3, 1);
  }
  mul4(h, l, r);
}

// Extended or projective (X, Y, Z, .) -> 2*(X, Y, Z) in completed form.
AVX2 inline void double_completed(fe4 &e, const fe4 &h)
{
  const __m256i zero = _mm256_setzero_si256();
  const __m256i twice = _mm256_blend_epi32(zero, _mm256_set1_epi64x(-1), lane2);
  fe4 s, m;
  for (int i = 0; i < 10; ++i) {
    const __m256i xyzx = PERM(h.v[i], 0, 1, 2, 0);
    const __m256i y = _mm256_blend_epi32(zero, PERM(h.v[i], 1, 1, 1, 1), lane3);
    s.v[i] = _mm256_add_epi64(xyzx, y);  // (X, Y, Z, X + Y)
  }
  sq4(m, s, twice);  // (a, b, c, d) = (X^2, Y^2, 2Z^2, (X + Y)^2)
  for (int i = 0; i < 10; ++i) {
    // X1 = d - b - a, Y1 = b + a, Z1 = b - a, T1 = c - b + a
    const __m256i a = PERM(m.v[i], 0, 0, 0, 0), b = PERM(m.v[i], 1, 1, 1, 1);
    const __m256i dc = _mm256_blend_epi32(zero, PERM(m.v[i], 3, 3, 2, 2), lane0 | lane3);
    const __m256i sb = _mm256_blend_epi32(b, _mm256_sub_epi64(zero, b), lane0 | lane3);
    const __m256i sa = _mm256_blend_epi32(a, _mm256_sub_epi64(zero, a), lane0 | lane2);
    e.v[i] = _mm256_add_epi64(_mm256_add_epi64(dc, sb), sa);
  }
}

// 1 when x = y, else 0, without a branch.
inline uint32_t equal(unsigned char x, unsigned char y)
{
  return (uint32_t(x ^ y) - 1) >> 31;
}

// Masked choice among the identity and eight public table entries: all nine are
// read whole and exactly one mask is all ones. As in the portable code the
// identity also stands for a digit above 8 (a scalar of 2^255 or more).
template <typename T>
AVX2 inline void select_entry(T *out, const T &identity, const T *entries, unsigned char babs)
{
  __m256i m[9];
  uint32_t any = 0;
  for (int j = 1; j < 9; ++j) {
    const uint32_t mj = -equal(babs, (unsigned char)j);
    any |= mj;
    m[j] = _mm256_set1_epi32(int32_t(mj));
  }
  m[0] = _mm256_set1_epi32(int32_t(~any));
  const char *id = reinterpret_cast<const char *>(&identity);
  const char *e = reinterpret_cast<const char *>(entries);
  char *o = reinterpret_cast<char *>(out);
  // 32 bytes at a time; a size that is no multiple of 32 ends with one chunk
  // that overlaps the one before (the same bytes are chosen twice).
  static_assert(sizeof(T) >= 32, "entries span at least one vector");
  for (size_t k = 0; k < sizeof(T); k += 32) {
    const size_t i = k + 32 <= sizeof(T) ? k : sizeof(T) - 32;
    __m256i acc = _mm256_and_si256(m[0], _mm256_loadu_si256(reinterpret_cast<const __m256i *>(id + i)));
    for (int j = 0; j < 8; ++j) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(e + j * sizeof(T) + i));
      acc = _mm256_or_si256(acc, _mm256_and_si256(m[j + 1], x));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + i), acc);
  }
}

// Negates the table operand (y + x, y - x, 2dxy, .) when the digit is negative:
// -P swaps the first two lanes and negates the third.
AVX2 inline void negate_if(fe4 &q, signed char digit)
{
  const __m256i zero = _mm256_setzero_si256();
  const __m256i neg = _mm256_set1_epi64x(-int64_t((unsigned char)digit >> 7));
  for (int i = 0; i < 10; ++i) {
    __m256i minus = PERM(q.v[i], 1, 0, 2, 3);
    minus = _mm256_blend_epi32(minus, _mm256_sub_epi64(zero, minus), lane2);
    q.v[i] = _mm256_xor_si256(q.v[i], _mm256_and_si256(neg, _mm256_xor_si256(q.v[i], minus)));
  }
}

inline unsigned char absolute(signed char b)
{
  const int m = -int((unsigned char)b >> 7);
  return (unsigned char)(b - ((m & b) * 2));
}

AVX2 inline void select_base_operand(fe4 &q, const ge_precomp *row, signed char digit)
{
  static const ge_precomp identity = {{1}, {1}, {0}};
  static const int32_t two[10] = {2};
  ge_precomp t;
  select_entry(&t, identity, row, absolute(digit));
  load4(q, t.yplusx, t.yminusx, t.xy2d, two);
  negate_if(q, digit);
}

AVX2 inline void select_cached_operand(fe4 &q, const ge_cached *Ai, signed char digit)
{
  static const ge_cached identity = {{1}, {1}, {1}, {0}};
  ge_cached t;
  select_entry(&t, identity, Ai, absolute(digit));
  load4(q, t.YplusX, t.YminusX, t.T2d, t.Z);
  negate_if(q, digit);
}

// --- one element, limbs across lanes (the inversion and square-root chains) ---
//
// A chain of squarings cannot run four at a time, so here the ten limbs of one
// element spread over three vectors (limbs 0-3, 4-7, 8-9 and two zero lanes)
// and each vpmuldq forms four of the products of one limb. Carries run on all
// limbs at once; two such rounds bring the limbs from below 2^62 back to within
// 2^(w-1) + 2^17 of zero, inside the bounds every formula allows.

struct fe1 {
  __m256i a, b, c;
};

AVX2 inline void load1(fe1 &r, const int32_t *f)
{
  r.a = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i *>(f)));
  r.b = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i *>(f + 4)));
  r.c = _mm256_cvtepi32_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(f + 8)));
}

AVX2 inline void store1(int32_t *f, const fe1 &r)
{
  alignas(32) int64_t t[12];
  _mm256_store_si256(reinterpret_cast<__m256i *>(t), r.a);
  _mm256_store_si256(reinterpret_cast<__m256i *>(t + 4), r.b);
  _mm256_store_si256(reinterpret_cast<__m256i *>(t + 8), r.c);
  for (int i = 0; i < 10; ++i)
    f[i] = int32_t(t[i]);
}

AVX2 inline void carry_round1(fe1 &h)
{
  const __m256i w = _mm256_setr_epi64x(26, 25, 26, 25);
  const __m256i bias = _mm256_setr_epi64x(int64_t((uint64_t(1) << 63) | (uint64_t(1) << 25)),
                                          int64_t((uint64_t(1) << 63) | (uint64_t(1) << 24)),
                                          int64_t((uint64_t(1) << 63) | (uint64_t(1) << 25)),
                                          int64_t((uint64_t(1) << 63) | (uint64_t(1) << 24)));
  const __m256i unbias = _mm256_setr_epi64x(int64_t(1) << 37, int64_t(1) << 38, int64_t(1) << 37,
                                            int64_t(1) << 38);
  __m256i *v[3] = {&h.a, &h.b, &h.c};
  __m256i c[3];
  for (int k = 0; k < 3; ++k) {
    c[k] = _mm256_sub_epi64(_mm256_srlv_epi64(_mm256_add_epi64(*v[k], bias), w), unbias);
    *v[k] = _mm256_sub_epi64(*v[k], _mm256_sllv_epi64(c[k], w));
  }
  // Each carry moves one lane up; the carry out of limb 9 wraps to limb 0 times 19.
  const __m256i sa = PERM(c[0], 3, 0, 1, 2), sb = PERM(c[1], 3, 0, 1, 2), sc = PERM(c[2], 3, 0, 1, 2);
  const __m256i wrap = times19(PERM(c[2], 1, 1, 1, 1));
  h.a = _mm256_add_epi64(h.a, _mm256_blend_epi32(sa, wrap, lane0));
  h.b = _mm256_add_epi64(h.b, _mm256_blend_epi32(sb, sa, lane0));
  const __m256i cc = _mm256_blend_epi32(_mm256_blend_epi32(sc, sb, lane0), _mm256_setzero_si256(),
                                        lane2 | lane3);
  h.c = _mm256_add_epi64(h.c, cc);
}

// Four consecutive entries x[o .. o+3] of the sequence x held in the vectors v
// (x[4q .. 4q+3] = v[q]), built in registers: a load spanning two earlier
// stores would wait for both to retire.
template <int O>
AVX2 inline __m256i window(const __m256i *v)
{
  constexpr int q = O / 4, r = O % 4;
  if (r == 0)
    return v[q];
  const __m256i mid = _mm256_permute2x128_si256(v[q], v[q + 1], 0x21);
  if (r == 2)
    return mid;
  if (r == 1)
    return _mm256_alignr_epi8(mid, v[q], 8);
  return _mm256_alignr_epi8(v[q + 1], mid, 8);
}

template <int I>
AVX2 inline void square_term(__m256i &a, __m256i &b, __m256i &c, const __m256i *v, __m256i fi)
{
  a = _mm256_add_epi64(a, _mm256_mul_epi32(fi, window<10 - I>(v)));
  b = _mm256_add_epi64(b, _mm256_mul_epi32(fi, window<14 - I>(v)));
  c = _mm256_add_epi64(c, _mm256_mul_epi32(fi, window<18 - I>(v)));
}

// h = f^2: the products of limb i with every limb, wrapped ones taken from the
// 19-fold copy, as in crypto::ops::mul with g = f. With x = (19*f, f, 0, 0),
// output limb k takes x[10 + k - i] times limb i.
AVX2 inline void sq1(fe1 &h, const fe1 &f)
{
  const __m256i f19c = times19(f.c);
  const __m256i v[6] = {times19(f.a),
                        times19(f.b),
                        _mm256_permute2x128_si256(f19c, f.a, 0x20),
                        _mm256_permute2x128_si256(f.a, f.b, 0x21),
                        _mm256_permute2x128_si256(f.b, f.c, 0x21),
                        _mm256_setzero_si256()};
  // For odd i the products with odd limbs (even k) are doubled.
  const __m256i even_lanes = _mm256_setr_epi64x(-1, 0, -1, 0);
  auto odd = [&](__m256i x) AVX2 { return _mm256_add_epi64(x, _mm256_and_si256(x, even_lanes)); };
  __m256i ea = _mm256_setzero_si256(), eb = ea, ec = ea, oa = ea, ob = ea, oc = ea;
  square_term<0>(ea, eb, ec, v, PERM(f.a, 0, 0, 0, 0));
  square_term<1>(oa, ob, oc, v, odd(PERM(f.a, 1, 1, 1, 1)));
  square_term<2>(ea, eb, ec, v, PERM(f.a, 2, 2, 2, 2));
  square_term<3>(oa, ob, oc, v, odd(PERM(f.a, 3, 3, 3, 3)));
  square_term<4>(ea, eb, ec, v, PERM(f.b, 0, 0, 0, 0));
  square_term<5>(oa, ob, oc, v, odd(PERM(f.b, 1, 1, 1, 1)));
  square_term<6>(ea, eb, ec, v, PERM(f.b, 2, 2, 2, 2));
  square_term<7>(oa, ob, oc, v, odd(PERM(f.b, 3, 3, 3, 3)));
  square_term<8>(ea, eb, ec, v, PERM(f.c, 0, 0, 0, 0));
  square_term<9>(oa, ob, oc, v, odd(PERM(f.c, 1, 1, 1, 1)));
  h.a = _mm256_add_epi64(ea, oa);
  h.b = _mm256_add_epi64(eb, ob);
  h.c = _mm256_blend_epi32(_mm256_add_epi64(ec, oc), _mm256_setzero_si256(), lane2 | lane3);
  carry_round1(h);
  carry_round1(h);
}

}  // namespace

bool crypto::ops::have_avx2()
{
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}

AVX2 void crypto::ops::scalarmult_base_avx2(ge_p3 *h, const ge_base_table_t &table,
                                            const signed char *e)
{
  fe4 H, P, Q, Mv, E;
  const int32_t zero[10] = {0}, one[10] = {1};
  load4(H, zero, one, one, zero);
  for (int pass = 0; pass < 2; ++pass) {
    // Odd digits first, then sixteen times that plus the even digits.
    for (int i = 0; i < 32; ++i) {
      addition_operands(P, H);
      select_base_operand(Q, table[i], e[2 * i + 1 - pass]);
      mul4(Mv, P, Q);
      completed_sum(E, Mv);
      completed_to_extended(H, E);
    }
    if (pass == 0) {
      // Times 16 between the two halves of the digits.
      for (int k = 0; k < 4; ++k) {
        double_completed(E, H);
        completed_to_extended(H, E);
      }
    }
  }
  store4(h->X, h->Y, h->Z, h->T, H);
}

AVX2 void crypto::ops::scalarmult_avx2(ge_p1p1 *r, const ge_cached *Ai, const signed char *e)
{
  fe4 H, P, Q, Mv, E;
  const int32_t zero[10] = {0}, one[10] = {1};
  load4(H, zero, one, one, zero);
  for (int i = 0; i < 64; ++i) {
    for (int k = 0; k < 4; ++k) {
      double_completed(E, H);
      completed_to_extended(H, E);
    }
    addition_operands(P, H);
    select_cached_operand(Q, Ai, e[63 - i]);
    mul4(Mv, P, Q);
    // (a, b, c, d) -> (a - b, a + b, 2d + c, 2d - c)
    const __m256i zero4 = _mm256_setzero_si256();
    for (int l = 0; l < 10; ++l)
      Mv.v[l] = _mm256_add_epi64(Mv.v[l], _mm256_blend_epi32(zero4, Mv.v[l], lane3));
    completed_sum(E, Mv);
    if (i < 63)
      completed_to_extended(H, E);
  }
  store4(r->X, r->Y, r->Z, r->T, E);
}

AVX2 void crypto::ops::sq_n_avx2(int32_t *h, const int32_t *f, int n)
{
  fe1 x;
  load1(x, f);
  for (int i = 0; i < n; ++i)
    sq1(x, x);
  store1(h, x);
}

#endif
