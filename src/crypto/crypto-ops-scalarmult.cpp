// Scalar multiplication in time independent of the scalar, on signed radix-16
// digits. Table entries are chosen by scanning the whole row with masked moves:
// neither a branch nor a memory address depends on a digit.
#include "crypto/crypto-ops.h"

#include <cstring>

#include "crypto/crypto-ops-impl.h"

namespace {

namespace ops = crypto::ops;

static_assert(sizeof(ge_precomp) == 120 && sizeof(ge_cached) == 160, "packed fe fields");

struct base_table {
  ge_base_table_t rows;
};

// Row i holds 1..8 times 256^i * P: two radix-16 digits per row, the odd ones
// applied before the final multiplication by 16.
void build_rows(ge_precomp (*rows)[8], int count, const ge_p3 *P)
{
  ge_p3 row_base = *P;
  for (int i = 0; i < count; ++i) {
    ge_cached c;
    ge_p1p1 s;
    ge_p3 Q = row_base;
    ge_p3_to_cached(&c, &row_base);
    for (int j = 0; j < 8; ++j) {
      ops::to_precomp(&rows[i][j], &Q);
      ge_add(&s, &Q, &c);
      ge_p1p1_to_p3(&Q, &s);
    }
    ge_p2 q;
    ge_p3_to_p2(&q, &row_base);
    for (int k = 0; k < 8; ++k) {
      ge_p2_dbl(&s, &q);
      ge_p1p1_to_p2(&q, &s);
    }
    ge_p1p1_to_p3(&row_base, &s);
  }
}

base_table build_base_table()
{
  base_table t;
  ge_p3 B;
  ops::base_point(&B);
  build_rows(t.rows, 32, &B);
  return t;
}

// 1 when x = y, else 0, without a branch.
unsigned int equal(signed char x, signed char y)
{
  const uint32_t d = (unsigned char)(x ^ y);
  return (d - 1) >> 31;
}

unsigned int negative(signed char b)
{
  return (unsigned char)b >> 7;
}

signed char absolute(signed char b)
{
  const int m = -int(negative(b));
  return (signed char)(b - ((m & b) * 2));
}

// Constant-time choice among the identity and eight table entries: every entry
// is read whole and masked, and exactly one of the nine masks is all ones.
// Working on raw bytes, sixteen at a time (memcpy lets the compiler use
// unaligned vector moves), keeps the choice in registers.
typedef uint32_t words4 __attribute__((vector_size(16)));

template <typename T>
void select_entry(T *out, const T &identity, const T *entries, signed char babs)
{
  static_assert(sizeof(T) % 8 == 0, "entries are whole 64-bit words");
  // The identity also stands for a digit that matches no entry (a top digit
  // above 8, from a scalar of 2^255 or more): such a digit adds nothing.
  uint32_t m[9], any = 0;
  for (int j = 0; j < 8; ++j) {
    m[j + 1] = -equal(babs, (signed char)(j + 1));
    any |= m[j + 1];
  }
  m[0] = ~any;

  const unsigned char *id = reinterpret_cast<const unsigned char *>(&identity);
  const unsigned char *e = reinterpret_cast<const unsigned char *>(entries);
  unsigned char *o = reinterpret_cast<unsigned char *>(out);
  size_t i = 0;
  for (; i + 16 <= sizeof(T); i += 16) {
    words4 acc, x;
    std::memcpy(&acc, id + i, 16);
    acc &= m[0];
    for (int j = 0; j < 8; ++j) {
      std::memcpy(&x, e + j * sizeof(T) + i, 16);
      acc |= x & m[j + 1];
    }
    std::memcpy(o + i, &acc, 16);
  }
  if (i < sizeof(T)) {
    uint64_t acc, x;
    std::memcpy(&acc, id + i, 8);
    acc &= -uint64_t(m[0] & 1);
    for (int j = 0; j < 8; ++j) {
      std::memcpy(&x, e + j * sizeof(T) + i, 8);
      acc |= x & -uint64_t(m[j + 1] & 1);
    }
    std::memcpy(o + i, &acc, 8);
  }
}

void cmov_precomp(ge_precomp *t, const ge_precomp *u, unsigned int b)
{
  ops::cmov(t->yplusx, u->yplusx, b);
  ops::cmov(t->yminusx, u->yminusx, b);
  ops::cmov(t->xy2d, u->xy2d, b);
}

void cmov_cached(ge_cached *t, const ge_cached *u, unsigned int b)
{
  ops::cmov(t->YplusX, u->YplusX, b);
  ops::cmov(t->YminusX, u->YminusX, b);
  ops::cmov(t->Z, u->Z, b);
  ops::cmov(t->T2d, u->T2d, b);
}

// Constant-initialised, so usable from any other file's static initialisers.
const ge_precomp precomp_id = {{1}, {1}, {0}};
const ge_cached cached_id = {{1}, {1}, {1}, {0}};

void select_base(ge_precomp *t, const ge_precomp *row, signed char b)
{
  select_entry(t, precomp_id, row, absolute(b));

  ge_precomp minus;
  ops::copy(minus.yplusx, t->yminusx);
  ops::copy(minus.yminusx, t->yplusx);
  ops::neg(minus.xy2d, t->xy2d);
  cmov_precomp(t, &minus, negative(b));
}

// Digits e[0..63] in [-8, 7] (the top one in [0, 8]) with a = sum e[i]*16^i.
void radix16(signed char *e, const unsigned char *a)
{
  int carry = 0;
  for (int i = 0; i < 31; ++i) {
    carry += a[i];
    const int carry2 = (carry + 8) >> 4;
    e[2 * i] = (signed char)(carry - 16 * carry2);
    carry = (carry2 + 8) >> 4;
    e[2 * i + 1] = (signed char)(carry2 - 16 * carry);
  }
  carry += a[31];
  const int carry2 = (carry + 8) >> 4;
  e[62] = (signed char)(carry - 16 * carry2);
  e[63] = (signed char)carry2;
}

// The signed table entry of digit d: |d|*A, negated when d < 0.
void select_cached(ge_cached *cur, const ge_cached *Ai, signed char d)
{
  ge_cached minus;
  select_entry(cur, cached_id, Ai, absolute(d));
  ops::copy(minus.YplusX, cur->YminusX);
  ops::copy(minus.YminusX, cur->YplusX);
  ops::copy(minus.Z, cur->Z);
  ops::neg(minus.T2d, cur->T2d);
  cmov_cached(cur, &minus, negative(d));
}

// Shared body of ge_scalarmult and ge_scalarmult_p3: leaves the completed form
// of the last addition in t.
void scalarmult_p1p1(ge_p1p1 *t, const unsigned char *a, const ge_p3 *A, bool allow_avx2)
{
  signed char e[64];
  radix16(e, a);

  // A is public: the table may take any time to build.
  ge_cached Ai[8];
  ge_p3_to_cached(&Ai[0], A);
  for (int i = 0; i < 7; ++i) {
    ge_p3 u;
    ge_add(t, A, &Ai[i]);
    ge_p1p1_to_p3(&u, t);
    ge_p3_to_cached(&Ai[i + 1], &u);
  }

#if CRYPTO_OPS_HAVE_AVX2
  if (allow_avx2 && ops::have_avx2()) {
    ops::scalarmult_avx2(t, Ai, e);
    return;
  }
#else
  (void)allow_avx2;
#endif

  ge_p2 r;
  ops::zero(r.X);
  ops::one(r.Y);
  ops::one(r.Z);
  for (int i = 63; i >= 0; --i) {
    ge_p3 u;
    ge_p2_dbl(t, &r);
    ge_p1p1_to_p2(&r, t);
    ge_p2_dbl(t, &r);
    ge_p1p1_to_p2(&r, t);
    ge_p2_dbl(t, &r);
    ge_p1p1_to_p2(&r, t);
    ge_p2_dbl(t, &r);
    ge_p1p1_to_p3(&u, t);

    ge_cached cur;
    select_cached(&cur, Ai, e[i]);
    ge_add(t, &u, &cur);
    if (i > 0)
      ge_p1p1_to_p2(&r, t);
  }
}

// h = sum of e[i] * 16^i * P over the table rows of P, for `digits` signed
// radix-16 digits (an even count): the odd digits first, one multiplication by
// 16, then the even ones, so that every row serves two digits.
void comb(ge_p3 *h, const ge_precomp (*rows)[8], const signed char *e, int digits)
{
  ge_p1p1 r;
  ge_p2 s;
  ge_precomp t;
  ops::zero(h->X);
  ops::one(h->Y);
  ops::one(h->Z);
  ops::zero(h->T);
  for (int i = 1; i < digits; i += 2) {
    select_base(&t, rows[i / 2], e[i]);
    ge_madd(&r, h, &t);
    ge_p1p1_to_p3(h, &r);
  }

  ge_p3_to_p2(&s, h);
  ge_p2_dbl(&r, &s);
  ge_p1p1_to_p2(&s, &r);
  ge_p2_dbl(&r, &s);
  ge_p1p1_to_p2(&s, &r);
  ge_p2_dbl(&r, &s);
  ge_p1p1_to_p2(&s, &r);
  ge_p2_dbl(&r, &s);
  ge_p1p1_to_p3(h, &r);

  for (int i = 0; i < digits; i += 2) {
    select_base(&t, rows[i / 2], e[i]);
    ge_madd(&r, h, &t);
    ge_p1p1_to_p3(h, &r);
  }
}

void scalarmult_base(ge_p3 *h, const unsigned char *a, bool allow_avx2)
{
  const ge_base_table_t &table = ge_base_table();
  signed char e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = (signed char)(a[i] & 15);
    e[2 * i + 1] = (signed char)((a[i] >> 4) & 15);
  }
  // Recentre to [-8, 7]; the top digit takes the last carry and stays in [0, 8].
  signed char carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = (signed char)(e[i] + carry);
    carry = (signed char)((e[i] + 8) >> 4);
    e[i] = (signed char)(e[i] - carry * 16);
  }
  e[63] = (signed char)(e[63] + carry);

#if CRYPTO_OPS_HAVE_AVX2
  if (allow_avx2 && ops::have_avx2()) {
    ops::scalarmult_base_avx2(h, table, e);
    return;
  }
#else
  (void)allow_avx2;
#endif

  comb(h, table, e, 64);
}

}  // namespace

const unsigned char INV_EIGHT[32] = {
    0x79, 0x2f, 0xdc, 0xe2, 0x29, 0xe5, 0x06, 0x61, 0xd0, 0xda, 0x1c, 0x7d, 0xb3, 0x9d, 0xd3, 0x07,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06};

void ge_u64_table(ge_u64_table_t t, const ge_p3 *P) { build_rows(t, 9, P); }

namespace {

// Sixteen digits in [-8, 7] and the last carry, 0 or 1, as a seventeenth;
// an eighteenth zero digit pairs it with row 8.
void u64_digits(signed char (&e)[18], uint64_t a)
{
  signed char carry = 0;
  for (int i = 0; i < 16; ++i) {
    e[i] = (signed char)(((a >> (4 * i)) & 15) + carry);
    carry = (signed char)((e[i] + 8) >> 4);
    e[i] = (signed char)(e[i] - carry * 16);
  }
  e[16] = carry;
  e[17] = 0;
}

}  // namespace

void ge_scalarmult_u64(ge_p3 *h, uint64_t a, const ge_u64_table_t t)
{
  signed char e[18];
  u64_digits(e, a);
  comb(h, t, e, 18);
}

void ge_scalarmult_u64_vartime(ge_p3 *h, uint64_t a, const ge_u64_table_t t)
{
  signed char e[18];
  u64_digits(e, a);

  // The comb's two passes, but a zero digit costs nothing and an entry is
  // read straight from its place: the time follows the multiplier, which
  // is why only public ones may come here.
  bool identity = true;
  const auto add_digit = [&](int i) {
    const signed char d = e[i];
    if (d == 0)
      return;
    const ge_precomp &entry = t[i / 2][(d < 0 ? -d : d) - 1];
    const ge_precomp *term = &entry;
    ge_precomp minus;
    if (d < 0) {
      ops::copy(minus.yplusx, entry.yminusx);
      ops::copy(minus.yminusx, entry.yplusx);
      ops::neg(minus.xy2d, entry.xy2d);
      term = &minus;
    }
    ge_p1p1 r;
    ge_madd(&r, h, term);
    ge_p1p1_to_p3(h, &r);
    identity = false;
  };

  ops::zero(h->X);
  ops::one(h->Y);
  ops::one(h->Z);
  ops::zero(h->T);
  for (int i = 1; i < 18; i += 2)
    add_digit(i);
  if (!identity) {
    ge_p1p1 r;
    ge_p2 s;
    ge_p3_to_p2(&s, h);
    for (int k = 0; k < 3; ++k) {
      ge_p2_dbl(&r, &s);
      ge_p1p1_to_p2(&s, &r);
    }
    ge_p2_dbl(&r, &s);
    ge_p1p1_to_p3(h, &r);
  }
  for (int i = 0; i < 18; i += 2)
    add_digit(i);
}

const ge_base_table_t &ge_base_table()
{
  // Built once, before any reader sees it (the initialisation of a local
  // static is thread-safe).
  static const base_table table = build_base_table();
  return table.rows;
}

void ge_select_base(ge_precomp *t, int pos, signed char b)
{
  select_base(t, ge_base_table()[pos], b);
}


void ge_scalarmult_base(ge_p3 *h, const unsigned char *a) { scalarmult_base(h, a, true); }

void crypto::ops::scalarmult_base_portable(ge_p3 *h, const unsigned char *a)
{
  scalarmult_base(h, a, false);
}

void crypto::ops::scalarmult_portable(ge_p1p1 *r, const unsigned char *a, const ge_p3 *A)
{
  scalarmult_p1p1(r, a, A, false);
}

void ge_scalarmult(ge_p2 *r, const unsigned char *a, const ge_p3 *A)
{
  ge_p1p1 t;
  scalarmult_p1p1(&t, a, A, true);
  ge_p1p1_to_p2(r, &t);
}

void ge_scalarmult_p3(ge_p3 *r, const unsigned char *a, const ge_p3 *A)
{
  ge_p1p1 t;
  scalarmult_p1p1(&t, a, A, true);
  ge_p1p1_to_p3(r, &t);
}

void ge_p3_clear_torsion_tobytes(unsigned char *s, const ge_p3 *P)
{
  ge_p2 t;
  ge_p1p1 d;
  ge_scalarmult(&t, INV_EIGHT, P);
  for (int i = 0; i < 3; ++i) {
    ge_p2_dbl(&d, &t);
    ge_p1p1_to_p2(&t, &d);
  }
  ge_tobytes(s, &t);
}
