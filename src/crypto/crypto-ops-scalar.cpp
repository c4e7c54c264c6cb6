// Scalars modulo l = 2^252 + delta on signed 21-bit limbs.
//
// Integers are held as int64 limbs of weight 2^(21k) and reduced by folding:
// 2^252 = -delta (mod l), and -delta has the six signed 21-bit digits below, so
// limb k >= 12 moves into limbs k-12 .. k-7. Every loop has a fixed trip count
// and no branch looks at a value: these functions see secret keys and nonces.
//
// Bounds (why nothing overflows): product limbs are sums of at most 12 products
// of a 21-bit limb with a 21- or 25-bit limb (the top limb of a 32-byte input is
// 25 bits wide), so below 2^51. Each fold multiplies a carried limb (below 2^31)
// by a digit below 2^20, and at most six folds land on one limb.
#include "crypto/crypto-ops.h"

#include <cstring>

namespace {

constexpr int64_t minus_delta[6] = {666643, 470296, 654183, -997805, 136657, -683901};
constexpr int64_t mask21 = (int64_t(1) << 21) - 1;

void fold(int64_t *s, int k)
{
  for (int j = 0; j < 6; ++j)
    s[k - 12 + j] += s[k] * minus_delta[j];
  s[k] = 0;
}

// Rounded carry: leaves limb k in [-2^20, 2^20).
void carry_round(int64_t *s, int from, int to)
{
  for (int k = from; k < to; ++k) {
    const int64_t c = (s[k] + (int64_t(1) << 20)) >> 21;
    s[k + 1] += c;
    s[k] -= c * (int64_t(1) << 21);
  }
}

// Floor carry: leaves limb k in [0, 2^21).
void carry_floor(int64_t *s, int from, int to)
{
  for (int k = from; k < to; ++k) {
    const int64_t c = s[k] >> 21;
    s[k + 1] += c;
    s[k] -= c * (int64_t(1) << 21);
  }
}

// n limbs of 21 bits from n*21 bits of input; the last limb takes every
// remaining bit of the buffer.
void load_limbs(int64_t *out, const unsigned char *in, int n, int len)
{
  for (int k = 0; k < n; ++k) {
    const int bit = 21 * k;
    const int byte = bit / 8;
    const uint64_t v = (byte + 4 <= len ? load_4(in + byte) : load_3(in + byte)) >> (bit % 8);
    out[k] = int64_t(k == n - 1 ? v : v & uint64_t(mask21));
  }
}

// From limbs 0..12 of a value in any residue class to the canonical residue.
//
// On entry limbs 0..11 are rounded-carried (|s_k| <= 2^20), so the part below
// 2^252 lies strictly within +-2^251 and limb 12 is small. Folding limb 12 keeps
// the value within +-2^252, so the floor carry out of limb 11 is 0 or -1; folding
// that -1 adds delta to a low part of at least 2^251 - 2^137 and the result is in
// [0, l) either way.
void finish(unsigned char *out, int64_t *s)
{
  fold(s, 12);
  carry_floor(s, 0, 12);
  fold(s, 12);
  carry_floor(s, 0, 11);

  uint64_t acc = 0;
  int bits = 0, n = 0;
  for (int k = 0; k < 12; ++k) {
    acc |= uint64_t(s[k]) << bits;
    bits += 21;
    while (bits >= 8 && n < 32) {
      out[n++] = (unsigned char)(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  }
  while (n < 32) {
    out[n++] = (unsigned char)(acc & 0xff);
    acc >>= 8;
  }
}

// Reduces limbs 0..23 (limb 23 may be large) down to limbs 0..12.
void reduce_wide(int64_t *s)
{
  for (int k = 23; k >= 18; --k)
    fold(s, k);
  carry_round(s, 6, 17);
  for (int k = 17; k >= 12; --k)
    fold(s, k);
  carry_round(s, 0, 12);
}

// s (24 limbs) = c + sign * a*b, with c optional.
void multiply(int64_t *s, const unsigned char *a, const unsigned char *b, const unsigned char *c,
              int64_t sign)
{
  int64_t al[12], bl[12], cl[12] = {0};
  load_limbs(al, a, 12, 32);
  load_limbs(bl, b, 12, 32);
  if (c)
    load_limbs(cl, c, 12, 32);

  for (int k = 0; k < 24; ++k)
    s[k] = 0;
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j)
      s[i + j] += al[i] * bl[j];
  for (int k = 0; k < 23; ++k)
    s[k] *= sign;
  for (int k = 0; k < 12; ++k)
    s[k] += cl[k];

  // Limb 22 holds the product of the two widest limbs; carry before folding.
  carry_round(s, 0, 23);
  reduce_wide(s);
}

void add_or_sub(unsigned char *out, const unsigned char *a, const unsigned char *b, int64_t sign)
{
  int64_t al[12], bl[12], s[13];
  load_limbs(al, a, 12, 32);
  load_limbs(bl, b, 12, 32);
  for (int k = 0; k < 12; ++k)
    s[k] = al[k] + sign * bl[k];
  s[12] = 0;
  carry_round(s, 0, 12);
  finish(out, s);
}

}  // namespace

uint64_t load_3(const unsigned char *in)
{
  return uint64_t(in[0]) | (uint64_t(in[1]) << 8) | (uint64_t(in[2]) << 16);
}

uint64_t load_4(const unsigned char *in)
{
  return uint64_t(in[0]) | (uint64_t(in[1]) << 8) | (uint64_t(in[2]) << 16) |
         (uint64_t(in[3]) << 24);
}

void sc_0(unsigned char *s) { std::memset(s, 0, 32); }

void sc_reduce32(unsigned char *s)
{
  int64_t l[13];
  load_limbs(l, s, 12, 32);
  l[12] = 0;
  carry_round(l, 0, 12);
  finish(s, l);
}

void sc_reduce(unsigned char *s)
{
  int64_t l[24];
  load_limbs(l, s, 24, 64);
  reduce_wide(l);
  finish(s, l);
}

void sc_add(unsigned char *s, const unsigned char *a, const unsigned char *b)
{
  add_or_sub(s, a, b, 1);
}

void sc_sub(unsigned char *s, const unsigned char *a, const unsigned char *b)
{
  add_or_sub(s, a, b, -1);
}

void sc_mul(unsigned char *s, const unsigned char *a, const unsigned char *b)
{
  int64_t l[24];
  multiply(l, a, b, nullptr, 1);
  finish(s, l);
}

void sc_muladd(unsigned char *s, const unsigned char *a, const unsigned char *b,
               const unsigned char *c)
{
  int64_t l[24];
  multiply(l, a, b, c, 1);
  finish(s, l);
}

void sc_mulsub(unsigned char *s, const unsigned char *a, const unsigned char *b,
               const unsigned char *c)
{
  int64_t l[24];
  multiply(l, a, b, c, -1);
  finish(s, l);
}

int sc_check(const unsigned char *s)
{
  // Words of l - 1: the sum below has the sign of the highest word that differs.
  static const uint32_t l_minus_1[8] = {0x5CF5D3EC, 0x5812631A, 0xA2F79CD6, 0x14DEF9DE,
                                        0,          0,          0,          0x10000000};
  int sum = 0;
  for (int i = 0; i < 8; ++i) {
    const uint32_t w = uint32_t(load_4(s + 4 * i));
    const int sign = (l_minus_1[i] > w) - (l_minus_1[i] < w);
    sum += sign * (1 << i);
  }
  return sum >> 8;
}

int sc_isnonzero(const unsigned char *s)
{
  int acc = 0;
  for (int i = 0; i < 32; ++i)
    acc |= s[i];
  return ((acc - 1) >> 8) + 1;
}
