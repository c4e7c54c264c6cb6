// Ed25519 field, group and scalar arithmetic over caller-owned fixed-size values.
//
// Timing: every operation runs in time independent of its values except those
// whose names end in _vartime, sc_check and ge_p3_is_point_at_infinity, which may
// branch on their inputs and must only see public data.
//
// Every output may be the same object as an input unless a comment says otherwise.
#pragma once

#include <cstdint>

// A field element mod p = 2^255 - 19: ten signed limbs, alternately 26 and 25 bits
// wide (value = h0 + h1*2^26 + h2*2^51 + ... + h9*2^230). Not unique; only
// fe_tobytes gives the canonical value.
typedef int32_t fe[10];

// Projective: x = X/Z, y = Y/Z.
struct ge_p2 {
  fe X;
  fe Y;
  fe Z;
};

// Extended: x = X/Z, y = Y/Z, X*Y = Z*T.
struct ge_p3 {
  fe X;
  fe Y;
  fe Z;
  fe T;
};

// Completed: x = X/Z, y = Y/T; the raw result of an addition or doubling.
struct ge_p1p1 {
  fe X;
  fe Y;
  fe Z;
  fe T;
};

// Affine table entry: y + x, y - x, 2*d*x*y.
struct ge_precomp {
  fe yplusx;
  fe yminusx;
  fe xy2d;
};

// Second operand of ge_add/ge_sub: Y + X, Y - X, Z, 2*d*T.
struct ge_cached {
  fe YplusX;
  fe YminusX;
  fe Z;
  fe T2d;
};

// Odd multiples P, 3P, 5P, ..., 15P of one point, for the variable-time
// multi-scalar multiplications.
typedef ge_cached ge_dsmp[8];

// --- field constants -------------------------------------------------------

extern const fe fe_d;           // d = -121665/121666
extern const fe fe_d2;          // 2*d
extern const fe fe_sqrtm1;      // sqrt(-1) = 2^((p-1)/4), the even root
extern const fe fe_ma;          // -A, A = 486662 the Montgomery coefficient
extern const fe fe_ma2;         // -A^2
extern const fe fe_sqrt_2aa2;   // even sqrt(2*A*(A+2))
extern const fe fe_sqrt_m2aa2;  // even sqrt(-2*A*(A+2))
extern const fe fe_sqrt_iaa2;   // even sqrt(sqrt(-1)*A*(A+2))
extern const fe fe_sqrt_miaa2;  // even sqrt(-sqrt(-1)*A*(A+2))

// --- field operations ------------------------------------------------------

void fe_add(fe h, const fe f, const fe g);  // no carry
void fe_sub(fe h, const fe f, const fe g);  // no carry
void fe_neg(fe h, const fe f);              // no carry
void fe_mul(fe h, const fe f, const fe g);
void fe_sq(fe h, const fe f);
void fe_sq2(fe h, const fe f);              // 2*f^2
void fe_invert(fe out, const fe z);         // 1/z, and 0 for z = 0
void fe_divpowm1(fe r, const fe u, const fe v);  // u*v^3*(u*v^7)^((p-5)/8)
void fe_cmov(fe f, const fe g, unsigned int b);  // f = g when b = 1; b is 0 or 1
void fe_tobytes(unsigned char *s, const fe h);   // canonical, bit 255 clear
int fe_isnonzero(const fe f);

// --- point operations ------------------------------------------------------

// 0 on success, -1 for a non-canonical y, a y with no x, or x = 0 with the sign
// bit set. No subgroup check. After -1, h holds no point.
int ge_frombytes_vartime(ge_p3 *h, const unsigned char *s);
void ge_p3_tobytes(unsigned char *s, const ge_p3 *h);
void ge_tobytes(unsigned char *s, const ge_p2 *h);

void ge_add(ge_p1p1 *r, const ge_p3 *p, const ge_cached *q);
void ge_sub(ge_p1p1 *r, const ge_p3 *p, const ge_cached *q);
void ge_madd(ge_p1p1 *r, const ge_p3 *p, const ge_precomp *q);
void ge_msub(ge_p1p1 *r, const ge_p3 *p, const ge_precomp *q);
void ge_p2_dbl(ge_p1p1 *r, const ge_p2 *p);

void ge_p1p1_to_p2(ge_p2 *r, const ge_p1p1 *p);
void ge_p1p1_to_p3(ge_p3 *r, const ge_p1p1 *p);
void ge_p3_to_p2(ge_p2 *r, const ge_p3 *p);
void ge_p3_to_cached(ge_cached *r, const ge_p3 *p);

void ge_mul8(ge_p1p1 *r, const ge_p2 *p);  // 8*p, by three doublings
int ge_p3_is_point_at_infinity(const ge_p3 *p);  // variable time

// --- hashing to a point ----------------------------------------------------

// Maps any 32 bytes (all 256 bits count) to a curve point; never fails. The
// result need not lie in the prime-order subgroup: callers follow with ge_mul8.
void ge_fromfe_frombytes_vartime(ge_p2 *r, const unsigned char *s);

// --- variable-time multi-scalar multiplication ------------------------------
// Scalars must be below 2^255 (callers pass reduced ones). Public values only.

void slide(signed char *r, const unsigned char *a);  // r: 256 digits
void ge_dsm_precomp(ge_dsmp r, const ge_p3 *s);

// Read-only table of B, 3B, 5B, ..., 15B; built on first use.
typedef ge_precomp ge_precomp_row[8];
const ge_precomp_row &ge_base_odd_multiples();

void ge_double_scalarmult_base_vartime(ge_p2 *r, const unsigned char *a, const ge_p3 *A,
                                       const unsigned char *b);  // a*A + b*B
void ge_double_scalarmult_base_vartime_p3(ge_p3 *r, const unsigned char *a, const ge_p3 *A,
                                          const unsigned char *b);
void ge_triple_scalarmult_base_vartime(ge_p2 *r, const unsigned char *a, const unsigned char *b,
                                       const ge_dsmp Bi, const unsigned char *c,
                                       const ge_dsmp Ci);  // a*B + b*P + c*Q
void ge_double_scalarmult_precomp_vartime(ge_p2 *r, const unsigned char *a, const ge_p3 *A,
                                          const unsigned char *b, const ge_dsmp Bi);
void ge_double_scalarmult_precomp_vartime2(ge_p2 *r, const unsigned char *a, const ge_dsmp Ai,
                                           const unsigned char *b, const ge_dsmp Bi);
void ge_double_scalarmult_precomp_vartime2_p3(ge_p3 *r, const unsigned char *a, const ge_dsmp Ai,
                                              const unsigned char *b, const ge_dsmp Bi);
void ge_triple_scalarmult_precomp_vartime(ge_p2 *r, const unsigned char *a, const ge_dsmp Ai,
                                          const unsigned char *b, const ge_dsmp Bi,
                                          const unsigned char *c, const ge_dsmp Ci);

// --- constant-time scalar multiplication ------------------------------------
// Scalars must be below 2^255 (callers pass reduced ones).

// Entry [i][j] is (j + 1) * 256^i * B in affine form; built on first use.
typedef ge_precomp ge_base_table_t[32][8];
const ge_base_table_t &ge_base_table();

// 8^-1 mod l.
extern const unsigned char INV_EIGHT[32];

void ge_scalarmult_base(ge_p3 *h, const unsigned char *a);           // a*B
void ge_scalarmult(ge_p2 *r, const unsigned char *a, const ge_p3 *A);     // a*A
void ge_scalarmult_p3(ge_p3 *r, const unsigned char *a, const ge_p3 *A);  // a*A
void ge_select_base(ge_precomp *t, int pos, signed char b);  // b*256^pos*B, b in [-8, 8]

// The same rows for another fixed point, nine of them: enough for any 64-bit
// multiplier. The table is built in variable time (the point is public); the
// multiplication runs in time independent of the multiplier.
typedef ge_precomp ge_u64_table_t[9][8];
void ge_u64_table(ge_u64_table_t t, const ge_p3 *P);
void ge_scalarmult_u64(ge_p3 *h, uint64_t a, const ge_u64_table_t t);  // a*P
// a*P in time that depends on a: for public multipliers only.
void ge_scalarmult_u64_vartime(ge_p3 *h, uint64_t a, const ge_u64_table_t t);
// Encoding of 8*(INV_EIGHT*P): P without its small-order component.
void ge_p3_clear_torsion_tobytes(unsigned char *s, const ge_p3 *P);

// --- scalars modulo l = 2^252 + 27742317777372353535851937790883648493 -------
// 32-byte little-endian. Every arithmetic operation accepts any 32-byte input and
// returns the canonical residue; outputs may alias inputs.

uint64_t load_3(const unsigned char *in);
uint64_t load_4(const unsigned char *in);

void sc_0(unsigned char *s);
void sc_reduce32(unsigned char *s);  // in place
void sc_reduce(unsigned char *s);    // s is 64 bytes; s[0..31] = s mod l, s[32..63] kept
void sc_add(unsigned char *s, const unsigned char *a, const unsigned char *b);
void sc_sub(unsigned char *s, const unsigned char *a, const unsigned char *b);
void sc_mul(unsigned char *s, const unsigned char *a, const unsigned char *b);
void sc_muladd(unsigned char *s, const unsigned char *a, const unsigned char *b,
               const unsigned char *c);  // c + a*b
void sc_mulsub(unsigned char *s, const unsigned char *a, const unsigned char *b,
               const unsigned char *c);  // c - a*b
int sc_check(const unsigned char *s);      // 0 when s < l, else -1; variable time
int sc_isnonzero(const unsigned char *s);  // 1 unless all 32 bytes are zero
