// Field constants, field operations and the group law of Ed25519.
#include "crypto/crypto-ops.h"

#include <cstring>

#include "crypto/crypto-ops-impl.h"

namespace {

namespace ops = crypto::ops;

// A field element as a value, so that constexpr functions can return one.
struct fe_value {
  int32_t v[10];
};

// Negative x works too, as in small(-1). Multiplying by one leaves the value alone and is done
// only for its carry.
constexpr fe_value small(int32_t x)
{
  fe_value r{};
  r.v[0] = x;
  // Carried form, as every constant must be a valid operand of any formula.
  int32_t one[10]{};
  ops::one(one);
  ops::mul(r.v, r.v, one);
  return r;
}

constexpr fe_value times(const fe_value &a, const fe_value &b)
{
  fe_value r{};
  ops::mul(r.v, a.v, b.v);
  return r;
}

// ops::neg does not carry, so the result is multiplied by one to make it a valid operand again.
constexpr fe_value negated(const fe_value &a)
{
  fe_value r{};
  ops::neg(r.v, a.v);
  return times(r, small(1));
}

// Compares encodings because limbs are not unique: 0 and p can differ as limbs, yet both encode as
// 32 zero bytes.
constexpr bool equal(const fe_value &a, const fe_value &b)
{
  unsigned char sa[32]{}, sb[32]{};
  ops::tobytes(sa, a.v);
  ops::tobytes(sb, b.v);
  for (int i = 0; i < 32; ++i)
    if (sa[i] != sb[i])
      return false;
  return true;
}

// p is odd, so of the two roots r and p - r of a nonzero square exactly one is even.
constexpr fe_value even_root(const fe_value &r)
{
  return ops::isnegative(r.v) ? negated(r) : r;
}

constexpr fe_value derive_d()
{
  fe_value inv{};
  const fe_value den = small(121666);
  ops::invert(inv.v, den.v);
  return times(small(-121665), inv);
}

// 2^((p - 1) / 4) = 2 * (2^((p - 5) / 8))^2, since (p - 1) / 4 = 2 * (p - 5) / 8 + 1.
constexpr fe_value derive_sqrtm1()
{
  fe_value t{};
  const fe_value two = small(2);
  ops::pow_p58(t.v, two.v);
  const fe_value r = times(times(t, t), two);
  // r * r is 2^((p - 1) / 2), which equals -1 exactly when 2 is a non-square. A throw reached
  // during constant evaluation stops the build.
  if (!equal(times(r, r), small(-1)))
    throw "2 is not a quadratic non-residue";
  return even_root(r);
}

constexpr fe_value k_d = derive_d();
// Has to be defined ahead of even_sqrt, which reads it during constant evaluation.
constexpr fe_value k_sqrtm1 = derive_sqrtm1();

// For p = 5 mod 8 a square a has the root a^((p + 3) / 8) or that times sqrt(-1).
constexpr fe_value even_sqrt(const fe_value &a)
{
  fe_value r{};
  const fe_value one = small(1);
  ops::divpowm1(r.v, a.v, one.v);  // a^((p + 3) / 8)
  // For a square a, r^4 = a^2 * a^((p - 1) / 2) = a^2, so r^2 is a or -a. In the second case the
  // factor sqrt(-1) flips the sign.
  if (!equal(times(r, r), a))
    r = times(r, k_sqrtm1);
  if (!equal(times(r, r), a))
    throw "not a square";
  return even_root(r);
}

constexpr int32_t montgomery_a = 486662;
// Formed in the field because 486662 * 486664 = 236840875568 does not fit an int32_t.
constexpr fe_value k_a_a2 = times(small(montgomery_a), small(montgomery_a + 2));  // A(A + 2)
constexpr fe_value k_2aa2 = times(small(2), k_a_a2);
constexpr fe_value k_d2 = times(small(2), k_d);
constexpr fe_value k_ma = negated(small(montgomery_a));
constexpr fe_value k_ma2 = negated(times(small(montgomery_a), small(montgomery_a)));
constexpr fe_value k_sqrt_2aa2 = even_sqrt(k_2aa2);
constexpr fe_value k_sqrt_m2aa2 = even_sqrt(negated(k_2aa2));
constexpr fe_value k_sqrt_iaa2 = even_sqrt(times(k_sqrtm1, k_a_a2));
constexpr fe_value k_sqrt_miaa2 = even_sqrt(negated(times(k_sqrtm1, k_a_a2)));

}  // namespace

// An array cannot be initialised from another array, so the limbs are spelled out. As c is
// constexpr, the constants below are ready before any run-time initialiser could read them.
#define FE_LIMBS(c) {c.v[0], c.v[1], c.v[2], c.v[3], c.v[4], c.v[5], c.v[6], c.v[7], c.v[8], c.v[9]}
const fe fe_d = FE_LIMBS(k_d);
const fe fe_d2 = FE_LIMBS(k_d2);
const fe fe_sqrtm1 = FE_LIMBS(k_sqrtm1);
const fe fe_ma = FE_LIMBS(k_ma);
const fe fe_ma2 = FE_LIMBS(k_ma2);
const fe fe_sqrt_2aa2 = FE_LIMBS(k_sqrt_2aa2);
const fe fe_sqrt_m2aa2 = FE_LIMBS(k_sqrt_m2aa2);
const fe fe_sqrt_iaa2 = FE_LIMBS(k_sqrt_iaa2);
const fe fe_sqrt_miaa2 = FE_LIMBS(k_sqrt_miaa2);
#undef FE_LIMBS

// --- field operations -------------------------------------------------------

void fe_add(fe h, const fe f, const fe g) { ops::add(h, f, g); }
void fe_sub(fe h, const fe f, const fe g) { ops::sub(h, f, g); }
void fe_neg(fe h, const fe f) { ops::neg(h, f); }
void fe_mul(fe h, const fe f, const fe g) { ops::mul(h, f, g); }
void fe_sq(fe h, const fe f) { ops::sq(h, f); }
void fe_sq2(fe h, const fe f) { ops::sq2(h, f); }
// The two exponentiations are chains of squarings of one element, the larger
// part of encoding and decoding a point; with AVX2 each squaring spreads its
// limbs across vector lanes.
void fe_invert(fe out, const fe z)
{
#if CRYPTO_OPS_HAVE_AVX2
  // The macro only says that the vector code was built in; whether this processor can run it is
  // asked at run time. Both paths must return the same field value.
  if (ops::have_avx2())
    return ops::invert_by(out, z, ops::sq_n_avx2);
#endif
  ops::invert(out, z);
}

void fe_divpowm1(fe r, const fe u, const fe v)
{
#if CRYPTO_OPS_HAVE_AVX2
  if (ops::have_avx2())
    return ops::divpowm1_by(r, u, v, ops::sq_n_avx2);
#endif
  ops::divpowm1(r, u, v);
}
void fe_cmov(fe f, const fe g, unsigned int b) { ops::cmov(f, g, b); }
void fe_tobytes(unsigned char *s, const fe h) { ops::tobytes(s, h); }
int fe_isnonzero(const fe f) { return ops::isnonzero(f); }

// --- encoding -----------------------------------------------------------------

namespace {

// The low 255 bits of s are at least p = 2^255 - 19.
bool y_not_canonical(const unsigned char *s)
{
  // The mask drops the sign bit. The values caught are the 19 from p to 2^255 - 1, whose lowest
  // byte runs from 0xed to 0xff.
  if ((s[31] & 0x7f) != 0x7f)
    return false;
  for (int i = 30; i > 0; --i)
    if (s[i] != 0xff)
      return false;
  return s[0] >= 0xed;
}

void encode(unsigned char *s, const fe X, const fe Y, const fe Z)
{
  fe recip, x, y;
  // One inversion serves both coordinates. Z = 0 inverts to 0 and would encode as 32 zero bytes.
  fe_invert(recip, Z);
  ops::mul(x, X, recip);
  ops::mul(y, Y, recip);
  ops::tobytes(s, y);
  // ops::tobytes leaves bit 255 clear, so the XOR simply sets it to the sign of x.
  s[31] ^= (unsigned char)(ops::isnegative(x) << 7);
}

}  // namespace

int ge_frombytes_vartime(ge_p3 *h, const unsigned char *s)
{
  // A non-canonical y would give a second encoding of the same point; values
  // that must be unique on the chain (key images) depend on this rejection.
  if (y_not_canonical(s))
    return -1;

  fe u, v, vxx, check;
  ops::frombytes(h->Y, s, false);
  ops::one(h->Z);
  ops::sq(u, h->Y);
  ops::mul(v, u, fe_d);
  ops::sub(u, u, h->Z);  // y^2 - 1
  ops::add(v, v, h->Z);  // d*y^2 + 1

  // The curve equation gives x^2 = u/v. This single exponentiation yields a candidate root without
  // a separate inversion, and the checks below decide whether it is one.
  fe_divpowm1(h->X, u, v);

  ops::sq(vxx, h->X);
  ops::mul(vxx, vxx, v);
  ops::sub(check, vxx, u);
  // v*x^2 = u means x is a root; v*x^2 = -u means x times sqrt(-1) is one; anything else means no
  // point has this y.
  if (ops::isnonzero(check)) {
    ops::add(check, vxx, u);
    if (ops::isnonzero(check))
      return -1;
    ops::mul(h->X, h->X, fe_sqrtm1);
  }

  if (ops::isnegative(h->X) != ((s[31] >> 7) != 0)) {
    // x = 0 has no negative twin: that encoding is not the point's own.
    if (!ops::isnonzero(h->X))
      return -1;
    ops::neg(h->X, h->X);
  }

  // Z is 1 here, so X*Y = Z*T holds with the plain product. It must follow the sign fix, or T
  // would have the wrong sign.
  ops::mul(h->T, h->X, h->Y);
  return 0;
}

void ge_p3_tobytes(unsigned char *s, const ge_p3 *h) { encode(s, h->X, h->Y, h->Z); }
void ge_tobytes(unsigned char *s, const ge_p2 *h) { encode(s, h->X, h->Y, h->Z); }

// --- group law (extended twisted Edwards, a = -1) -----------------------------

void ge_add(ge_p1p1 *r, const ge_p3 *p, const ge_cached *q)
{
  // The same formula also covers p = q and the identity, so callers need no special cases.
  fe t0;
  ops::add(r->X, p->Y, p->X);
  ops::sub(r->Y, p->Y, p->X);
  ops::mul(r->Z, r->X, q->YplusX);
  ops::mul(r->Y, r->Y, q->YminusX);
  ops::mul(r->T, q->T2d, p->T);
  ops::mul(r->X, p->Z, q->Z);
  ops::add(t0, r->X, r->X);
  // Z and Y hold the two products here. X must be taken first, as the next line overwrites Y, and
  // Z is reused only after that.
  ops::sub(r->X, r->Z, r->Y);
  ops::add(r->Y, r->Z, r->Y);
  ops::add(r->Z, t0, r->T);
  ops::sub(r->T, t0, r->T);
}

// Negating a point swaps Y + X with Y - X and flips the sign of T. Hence ge_add with the two
// factors of q exchanged and Z and T trading their signs.
void ge_sub(ge_p1p1 *r, const ge_p3 *p, const ge_cached *q)
{
  fe t0;
  ops::add(r->X, p->Y, p->X);
  ops::sub(r->Y, p->Y, p->X);
  ops::mul(r->Z, r->X, q->YminusX);
  ops::mul(r->Y, r->Y, q->YplusX);
  ops::mul(r->T, q->T2d, p->T);
  ops::mul(r->X, p->Z, q->Z);
  ops::add(t0, r->X, r->X);
  ops::sub(r->X, r->Z, r->Y);
  ops::add(r->Y, r->Z, r->Y);
  ops::sub(r->Z, t0, r->T);
  ops::add(r->T, t0, r->T);
}

void ge_madd(ge_p1p1 *r, const ge_p3 *p, const ge_precomp *q)
{
  fe t0;
  ops::add(r->X, p->Y, p->X);
  ops::sub(r->Y, p->Y, p->X);
  ops::mul(r->Z, r->X, q->yplusx);
  ops::mul(r->Y, r->Y, q->yminusx);
  ops::mul(r->T, q->xy2d, p->T);
  // A table entry is affine, so its Z is 1 and 2*Z1*Z2 shrinks to a sum, one multiplication fewer
  // than ge_add.
  ops::add(t0, p->Z, p->Z);
  ops::sub(r->X, r->Z, r->Y);
  ops::add(r->Y, r->Z, r->Y);
  ops::add(r->Z, t0, r->T);
  ops::sub(r->T, t0, r->T);
}

void ge_msub(ge_p1p1 *r, const ge_p3 *p, const ge_precomp *q)
{
  fe t0;
  ops::add(r->X, p->Y, p->X);
  ops::sub(r->Y, p->Y, p->X);
  ops::mul(r->Z, r->X, q->yminusx);
  ops::mul(r->Y, r->Y, q->yplusx);
  ops::mul(r->T, q->xy2d, p->T);
  ops::add(t0, p->Z, p->Z);
  ops::sub(r->X, r->Z, r->Y);
  ops::add(r->Y, r->Z, r->Y);
  ops::sub(r->Z, t0, r->T);
  ops::add(r->T, t0, r->T);
}

void ge_p2_dbl(ge_p1p1 *r, const ge_p2 *p)
{
  fe t0;
  ops::sq(r->X, p->X);
  ops::sq(r->Z, p->Y);
  ops::sq2(r->T, p->Z);
  ops::add(r->Y, p->X, p->Y);
  // (X + Y)^2 must be taken before Y is reused. Subtracting X^2 + Y^2 from it below leaves 2*X*Y
  // without a separate product.
  ops::sq(t0, r->Y);
  ops::add(r->Y, r->Z, r->X);
  ops::sub(r->Z, r->Z, r->X);
  ops::sub(r->X, t0, r->Y);
  ops::sub(r->T, r->T, r->Z);
}

void ge_p1p1_to_p2(ge_p2 *r, const ge_p1p1 *p)
{
  // x = X/Z and y = Y/T get the common denominator Z*T, so X is scaled by T and Y by Z.
  ops::mul(r->X, p->X, p->T);
  ops::mul(r->Y, p->Y, p->Z);
  ops::mul(r->Z, p->Z, p->T);
}

void ge_p1p1_to_p3(ge_p3 *r, const ge_p1p1 *p)
{
  ops::mul(r->X, p->X, p->T);
  ops::mul(r->Y, p->Y, p->Z);
  ops::mul(r->Z, p->Z, p->T);
  // The fourth product keeps X*Y = Z*T. Doubling does not read T, so chains of doublings can use
  // ge_p1p1_to_p2 and skip it.
  ops::mul(r->T, p->X, p->Y);
}

void ge_p3_to_p2(ge_p2 *r, const ge_p3 *p)
{
  ops::copy(r->X, p->X);
  ops::copy(r->Y, p->Y);
  ops::copy(r->Z, p->Z);
}

void ge_p3_to_cached(ge_cached *r, const ge_p3 *p)
{
  ops::add(r->YplusX, p->Y, p->X);
  ops::sub(r->YminusX, p->Y, p->X);
  ops::copy(r->Z, p->Z);
  // Folding 2*d into T here spares each later ge_add or ge_sub with this operand a multiplication.
  ops::mul(r->T2d, p->T, fe_d2);
}

void ge_mul8(ge_p1p1 *r, const ge_p2 *p)
{
  // r doubles as scratch between steps and ends in completed form, leaving the caller to choose
  // projective or extended coordinates.
  ge_p2 t;
  ge_p2_dbl(r, p);
  ge_p1p1_to_p2(&t, r);
  ge_p2_dbl(r, &t);
  ge_p1p1_to_p2(&t, r);
  ge_p2_dbl(r, &t);
}

int ge_p3_is_point_at_infinity(const ge_p3 *p)
{
  unsigned char x[32], t[32], y[32], z[32];
  static const unsigned char zero[32] = {0};
  // The identity is x = 0, y = 1, so X and T are zero and Y equals Z. The point (0, -1) passes the
  // first two tests and fails the third.
  ops::tobytes(x, p->X);
  if (std::memcmp(x, zero, 32) != 0)
    return 0;
  ops::tobytes(t, p->T);
  if (std::memcmp(t, zero, 32) != 0)
    return 0;
  ops::tobytes(y, p->Y);
  ops::tobytes(z, p->Z);
  if (std::memcmp(y, z, 32) != 0)
    return 0;
  // (0 : 0 : 0 : 0) is no point at all, so not the identity either.
  return std::memcmp(y, zero, 32) != 0 ? 1 : 0;
}

// --- helpers for the table builders -------------------------------------------

void crypto::ops::base_point(ge_p3 *B)
{
  fe y, five;
  unsigned char s[32];
  ops::zero(five);
  // Limb 0 has weight 1, so this is the number 5.
  five[0] = 5;
  ops::invert(y, five);
  ops::add(y, y, y);
  ops::add(y, y, y);  // 4/5
  ops::tobytes(s, y);  // bit 255 clear: the even x
  ge_frombytes_vartime(B, s);
}

void crypto::ops::to_precomp(ge_precomp *r, const ge_p3 *p)
{
  fe recip, x, y;
  // Dividing by Z costs an inversion per entry; in return ge_madd and ge_msub can treat Z as 1.
  fe_invert(recip, p->Z);
  ops::mul(x, p->X, recip);
  ops::mul(y, p->Y, recip);
  ops::add(r->yplusx, y, x);
  ops::sub(r->yminusx, y, x);
  ops::mul(r->xy2d, x, y);
  ops::mul(r->xy2d, r->xy2d, fe_d2);
}
