// Variable-time sums of scalar multiples over one shared chain of doublings, on
// width-5 sliding-window digits. Running time depends on the scalars: public
// values only.
#include "crypto/crypto-ops.h"

#include "crypto/crypto-ops-impl.h"

namespace {

namespace ops = crypto::ops;

// Each sum recodes its scalars with slide, pairs every digit string with a table of the odd
// multiples 1, 3, ..., 15 of its point, and passes these terms to evaluate. The base point's table
// is affine and built once; other points use cached tables from ge_dsm_precomp, made per call or
// supplied by the caller. evaluate stops at the completed form, so to_p2 and to_p3 can share it,
// and they write the identity themselves when it reports no digits.
struct odd_multiples {
  ge_precomp_row row;
};

// P starts at B and gains 2B each round, so row[i] holds (2i+1)B: B, 3B, ..., 15B.
odd_multiples build_base_odd_multiples()
{
  odd_multiples t;
  ge_p3 B;
  ops::base_point(&B);
  ge_p3 P = B, B2;
  ge_p1p1 s;
  ge_p2 p2;
  ge_p3_to_p2(&p2, &B);
  ge_p2_dbl(&s, &p2);
  ge_p1p1_to_p3(&B2, &s);
  ge_cached B2c;
  ge_p3_to_cached(&B2c, &B2);
  for (int i = 0; i < 8; ++i) {
    ops::to_precomp(&t.row[i], &P);
    ge_add(&s, &P, &B2c);
    ge_p1p1_to_p3(&P, &s);
  }
  return t;
}

// One term of a sum: the digits of its scalar and where its odd multiples come
// from (exactly one of the two tables).
struct term {
  // Digit i weighs 2^i and is zero or odd, between -15 and 15.
  signed char digits[256];
  // Both tables are borrowed and must outlive the evaluation; a non-null cached decides which one
  // is read.
  const ge_cached *cached;
  const ge_precomp *affine;
};

// Returns the completed result of the last step, or false when every digit is
// zero (the sum is the identity).
bool evaluate(ge_p1p1 *t, const term *terms, int n)
{
  ge_p2 R;
  int i = 255;
  for (; i >= 0; --i) {
    bool any = false;
    for (int k = 0; k < n; ++k)
      any = any || terms[k].digits[i] != 0;
    if (any)
      break;
  }
  if (i < 0)
    return false;

  ops::zero(R.X);
  ops::one(R.Y);
  ops::one(R.Z);
  for (; i >= 0; --i) {
    // Doubling precedes this position's additions, so a digit added at position i is doubled
    // exactly i more times.
    ge_p2_dbl(t, &R);
    for (int k = 0; k < n; ++k) {
      const int d = terms[k].digits[i];
      if (d == 0)
        continue;
      ge_p3 u;
      // Additions need the T coordinate, which the doubling does not; converting here spends that
      // extra work only on nonzero digits.
      ge_p1p1_to_p3(&u, t);
      if (terms[k].cached) {
        // Digits are odd, so halving the magnitude gives the index: d = 7 adds entry 3, which is
        // 7P, and d = -5 subtracts entry 2, which is 5P.
        if (d > 0)
          ge_add(t, &u, &terms[k].cached[d / 2]);
        else
          ge_sub(t, &u, &terms[k].cached[(-d) / 2]);
      } else {
        if (d > 0)
          ge_madd(t, &u, &terms[k].affine[d / 2]);
        else
          ge_msub(t, &u, &terms[k].affine[(-d) / 2]);
      }
    }
    if (i > 0)
      ge_p1p1_to_p2(&R, t);
  }
  return true;
}

void to_p2(ge_p2 *r, const term *terms, int n)
{
  ge_p1p1 t;
  if (evaluate(&t, terms, n)) {
    ge_p1p1_to_p2(r, &t);
  } else {
    ops::zero(r->X);
    ops::one(r->Y);
    ops::one(r->Z);
  }
}

void to_p3(ge_p3 *r, const term *terms, int n)
{
  ge_p1p1 t;
  if (evaluate(&t, terms, n)) {
    ge_p1p1_to_p3(r, &t);
  } else {
    ops::zero(r->X);
    ops::one(r->Y);
    ops::one(r->Z);
    // T must equal XY/Z, which is 0 for the identity.
    ops::zero(r->T);
  }
}

void set_term(term *t, const unsigned char *scalar, const ge_cached *cached,
              const ge_precomp *affine)
{
  slide(t->digits, scalar);
  t->cached = cached;
  t->affine = affine;
}

}  // namespace

// Reads 32 little-endian bytes and writes 256 digits, keeping the sum of r[i] * 2^i equal to the
// scalar.
void slide(signed char *r, const unsigned char *a)
{
  for (int i = 0; i < 256; ++i)
    r[i] = (signed char)(1 & (a[i >> 3] >> (i & 7)));

  for (int i = 0; i < 256; ++i) {
    if (!r[i])
      continue;
    for (int b = 1; b <= 6 && i + b < 256; ++b) {
      if (!r[i + b])
        continue;
      const int shifted = r[i + b] * (1 << b);
      if (r[i] + shifted <= 15) {
        r[i] = (signed char)(r[i] + shifted);
        r[i + b] = 0;
      } else if (r[i] - shifted >= -15) {
        // Taking 2^b away instead of adding it leaves the sum short by 2^(b+1), which the carry
        // restores. For 31, the low bits merge to 15, then 15 - 16 = -1 and the carry clears bit 4
        // and sets bit 5: 32 - 1.
        r[i] = (signed char)(r[i] - shifted);
        // Carry upward; one running past bit 255 is lost (scalars < 2^255).
        for (int k = i + b; k < 256; ++k) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        // The bit no longer fits in this digit, so it stays to start a window of its own.
        break;
      }
    }
  }
}

// Fills r[i] with (2i+1)s, each entry being the previous one plus 2s; evaluate's d / 2 indexing
// relies on this order.
void ge_dsm_precomp(ge_dsmp r, const ge_p3 *s)
{
  ge_p1p1 t;
  ge_p2 s2;
  ge_p3 s3, twice;
  ge_p3_to_cached(&r[0], s);
  ge_p3_to_p2(&s2, s);
  ge_p2_dbl(&t, &s2);
  ge_p1p1_to_p3(&twice, &t);
  for (int i = 0; i < 7; ++i) {
    ge_add(&t, &twice, &r[i]);
    ge_p1p1_to_p3(&s3, &t);
    ge_p3_to_cached(&r[i + 1], &s3);
  }
}

const ge_precomp_row &ge_base_odd_multiples()
{
  static const odd_multiples table = build_base_odd_multiples();
  return table.row;
}

void ge_double_scalarmult_base_vartime(ge_p2 *r, const unsigned char *a, const ge_p3 *A,
                                       const unsigned char *b)
{
  ge_dsmp Ai;
  term terms[2];
  ge_dsm_precomp(Ai, A);
  set_term(&terms[0], a, Ai, nullptr);
  set_term(&terms[1], b, nullptr, ge_base_odd_multiples());
  to_p2(r, terms, 2);
}

// A is fully read into the table before r is written, so both may be the same point.
void ge_double_scalarmult_base_vartime_p3(ge_p3 *r, const unsigned char *a, const ge_p3 *A,
                                          const unsigned char *b)
{
  ge_dsmp Ai;
  term terms[2];
  ge_dsm_precomp(Ai, A);
  set_term(&terms[0], a, Ai, nullptr);
  set_term(&terms[1], b, nullptr, ge_base_odd_multiples());
  to_p3(r, terms, 2);
}

void ge_triple_scalarmult_base_vartime(ge_p2 *r, const unsigned char *a, const unsigned char *b,
                                       const ge_dsmp Bi, const unsigned char *c,
                                       const ge_dsmp Ci)
{
  term terms[3];
  set_term(&terms[0], a, nullptr, ge_base_odd_multiples());
  set_term(&terms[1], b, Bi, nullptr);
  set_term(&terms[2], c, Ci, nullptr);
  to_p2(r, terms, 3);
}

// The table for A is rebuilt on every call; with a repeated A, build it once and use
// ge_double_scalarmult_precomp_vartime2.
void ge_double_scalarmult_precomp_vartime(ge_p2 *r, const unsigned char *a, const ge_p3 *A,
                                          const unsigned char *b, const ge_dsmp Bi)
{
  ge_dsmp Ai;
  ge_dsm_precomp(Ai, A);
  ge_double_scalarmult_precomp_vartime2(r, a, Ai, b, Bi);
}

void ge_double_scalarmult_precomp_vartime2(ge_p2 *r, const unsigned char *a, const ge_dsmp Ai,
                                           const unsigned char *b, const ge_dsmp Bi)
{
  term terms[2];
  set_term(&terms[0], a, Ai, nullptr);
  set_term(&terms[1], b, Bi, nullptr);
  to_p2(r, terms, 2);
}

void ge_double_scalarmult_precomp_vartime2_p3(ge_p3 *r, const unsigned char *a, const ge_dsmp Ai,
                                              const unsigned char *b, const ge_dsmp Bi)
{
  term terms[2];
  set_term(&terms[0], a, Ai, nullptr);
  set_term(&terms[1], b, Bi, nullptr);
  to_p3(r, terms, 2);
}

// Computes aA + bB + cC, where each table must be laid out as ge_dsm_precomp leaves it; the three
// terms share one run of doublings.
void ge_triple_scalarmult_precomp_vartime(ge_p2 *r, const unsigned char *a, const ge_dsmp Ai,
                                          const unsigned char *b, const ge_dsmp Bi,
                                          const unsigned char *c, const ge_dsmp Ci)
{
  term terms[3];
  set_term(&terms[0], a, Ai, nullptr);
  set_term(&terms[1], b, Bi, nullptr);
  set_term(&terms[2], c, Ci, nullptr);
  to_p2(r, terms, 3);
}
