// Variable-time multi-scalar multiplication: the recoding reproduces its scalar,
// and every member of the family agrees with separate constant-time products.
#include <gtest/gtest.h>

#include "crypto/crypto-ops-impl.h"
#include "crypto_ops_test_util.h"

namespace
{
namespace multiexp_test
{
using namespace crypto_ops_test;

namespace {

// The largest canonical scalar: the group order with its lowest byte, 0xed, lowered by one.
const bytes32 l_minus_1 = from_hex("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// Results are compared as encodings because one point has many projective representations, and
// different formulas may end in different ones.
bytes32 times(const bytes32 &a, const ge_p3 &P)
{
  ge_p2 r;
  ge_scalarmult(&r, a.data(), &P);
  return encode(r);
}

bytes32 sum(const bytes32 &x, const bytes32 &y) { return encode(add(decode(x), decode(y))); }

// The base multiple alone lies in the prime-order subgroup. With the order-four part added, a
// multiplication that reduced its scalar mod l, or assumed prime order, could give a different
// point.
ge_p3 random_point(rng &r, bool with_torsion)
{
  ge_p3 P = decode(base_mult(r.scalar()));
  if (with_torsion)  // y = 0: a point of order four
    P = add(P, decode(bytes32{}));
  return P;
}

}  // namespace

// Digit i has weight 2^i, so the signed digits must add up to the scalar: -1 at position 0 and 1
// at position 5 stand for 31. The total is kept in OpenSSL big numbers, which can go negative and
// do not wrap at 256 bits.
TEST(multiexp, slide_reproduces_the_scalar_with_odd_digits)
{
  rng r;
  // The values of all ones force the longest carries. The first two random scalars have bit 255
  // cleared, so they stay below 2^255 and no carry is lost off the top.
  struct case_t {
    const char *name;
    bytes32 scalar;
    bool minus_one;  // 2^256 - 1 loses its top carry and reads as -1
  } cases[] = {
      {"l - 1", l_minus_1, false},
      {"2^255 - 1", from_hex(std::string(62, 'f') + "7f"), false},
      {"2^256 - 1", from_hex(std::string(64, 'f')), true},
      {"0", bytes32{}, false},
      {"1", scalar_of(1), false},
      {"random 1", [&] { bytes32 b = r.bytes(); b[31] &= 0x7f; return b; }(), false},
      {"random 2", [&] { bytes32 b = r.bytes(); b[31] &= 0x7f; return b; }(), false},
      {"random 3", r.scalar(), false},
  };
  for (const auto &c : cases) {
    signed char digits[256];
    slide(digits, c.scalar.data());
    bn_ptr total(BN_new()), term(BN_new());
    BN_zero(total.get());
    for (int i = 0; i < 256; ++i) {
      const int d = digits[i];
      if (!d)
        continue;
      // Odd digits up to 15 in size are what a table of eight odd multiples, 1 to 15, can serve;
      // negative ones are handled by subtracting the same entry.
      EXPECT_TRUE((d & 1) && d >= -15 && d <= 15) << c.name << " digit " << i << " = " << d;
      // BN_set_word takes an unsigned word, so the magnitude is loaded here and the sign decides
      // between adding and subtracting below.
      BN_set_word(term.get(), (BN_ULONG)(d < 0 ? -d : d));
      BN_lshift(term.get(), term.get(), i);
      if (d < 0)
        BN_sub(total.get(), total.get(), term.get());
      else
        BN_add(total.get(), total.get(), term.get());
    }
    // bn_le would give 2^256 - 1 here, so the expected -1 is built by hand. The two differ by
    // 2^256, a weight for which there is no digit.
    bn_ptr want = c.minus_one ? bn_ptr(BN_new()) : bn_le(c.scalar.data());
    if (c.minus_one) {
      BN_one(want.get());
      BN_set_negative(want.get(), 1);
    }
    EXPECT_EQ(BN_cmp(total.get(), want.get()), 0) << c.name;
  }
}

TEST(multiexp, every_member_agrees_with_constant_time_products)
{
  rng r;
  for (int iter = 0; iter < 60; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    const bytes32 a = r.scalar(), b = r.scalar(), c = r.scalar();
    // P has the order-four part in iterations 0, 3, 6 and so on, Q in 1, 5, 9 and so on, so both
    // have it in iteration 9. R stays in the prime-order subgroup throughout.
    const ge_p3 P = random_point(r, iter % 3 == 0), Q = random_point(r, iter % 4 == 1),
                R = random_point(r, false);
    // The tables are built once and shared by the calls below, so a call that changed its table
    // would upset a later comparison.
    ge_dsmp Pi, Qi, Ri;
    ge_dsm_precomp(Pi, &P);
    ge_dsm_precomp(Qi, &Q);
    ge_dsm_precomp(Ri, &R);
    const bytes32 aP = times(a, P), bQ = times(b, Q), cR = times(c, R);
    const bytes32 aB = base_mult(a), bB = base_mult(b);

    ge_p2 r2;
    ge_p3 r3;
    // In this form the first scalar goes with P and the second with the base point; the p3 form
    // must give the same point in the other output type.
    const bytes32 want_aP_bB = sum(aP, bB);
    ge_double_scalarmult_base_vartime(&r2, a.data(), &P, b.data());
    ASSERT_EQ(to_hex(encode(r2)), to_hex(want_aP_bB));
    ge_double_scalarmult_base_vartime_p3(&r3, a.data(), &P, b.data());
    ASSERT_EQ(to_hex(encode(r3)), to_hex(want_aP_bB));

    // Here the first scalar belongs to the base point, and b and c to the tables that follow them.
    ge_triple_scalarmult_base_vartime(&r2, a.data(), b.data(), Qi, c.data(), Ri);
    ASSERT_EQ(to_hex(encode(r2)), to_hex(sum(sum(aB, bQ), cR)));

    const bytes32 want_aP_bQ = sum(aP, bQ);
    // This form takes P as a plain point and only Q as a table, while the next two take both as
    // tables; all three must agree on aP + bQ.
    ge_double_scalarmult_precomp_vartime(&r2, a.data(), &P, b.data(), Qi);
    ASSERT_EQ(to_hex(encode(r2)), to_hex(want_aP_bQ));
    ge_double_scalarmult_precomp_vartime2(&r2, a.data(), Pi, b.data(), Qi);
    ASSERT_EQ(to_hex(encode(r2)), to_hex(want_aP_bQ));
    ge_double_scalarmult_precomp_vartime2_p3(&r3, a.data(), Pi, b.data(), Qi);
    ASSERT_EQ(to_hex(encode(r3)), to_hex(want_aP_bQ));

    ge_triple_scalarmult_precomp_vartime(&r2, a.data(), Pi, b.data(), Qi, c.data(), Ri);
    ASSERT_EQ(to_hex(encode(r2)), to_hex(sum(want_aP_bQ, cR)));
  }
}

TEST(multiexp, double_base_form_agrees_with_libsodium)
{
  rng r;
  for (int iter = 0; iter < 50; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    // A is a multiple of the base point without torsion because libsodium refuses points outside
    // the prime-order subgroup. The expected value uses none of the project's own multiplication
    // or addition beyond making A.
    const bytes32 a = r.scalar(), b = r.scalar(), A = base_mult(r.scalar());
    bytes32 aA, bB, want;
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(aA.data(), a.data(), A.data()), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(bB.data(), b.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_add(want.data(), aA.data(), bB.data()), 0);
    const ge_p3 P = decode(A);
    ge_p2 r2;
    ge_double_scalarmult_base_vartime(&r2, a.data(), &P, b.data());
    ASSERT_EQ(to_hex(encode(r2)), to_hex(want));
  }
}

TEST(multiexp, edge_scalars)
{
  rng r;
  const ge_p3 P = random_point(r, true);
  const bytes32 Pbytes = encode(P);
  ge_dsmp Pi;
  ge_dsm_precomp(Pi, &P);
  const bytes32 zero{}, one = scalar_of(1);
  bytes32 bit254{};
  // Bit 6 of byte 31 is bit 254, so this scalar is 2^254, well above l. P has an order-four part,
  // so reducing the scalar mod l first would give a different point.
  bit254[31] = 0x40;

  ge_p2 r2;
  ge_double_scalarmult_base_vartime(&r2, one.data(), &P, zero.data());
  EXPECT_EQ(to_hex(encode(r2)), to_hex(Pbytes));
  ge_double_scalarmult_base_vartime(&r2, zero.data(), &P, one.data());
  EXPECT_EQ(to_hex(encode(r2)), to_hex(base_bytes));
  ge_double_scalarmult_precomp_vartime2(&r2, bit254.data(), Pi, zero.data(), Pi);
  EXPECT_EQ(to_hex(encode(r2)), to_hex(times(bit254, P)));

  // All scalars zero: the identity, with nothing of the output's old content.
  ge_p2 z2;
  ge_p3 z3;
  // Each output is filled with junk before its call, so a function that returns early for zero
  // scalars without writing all coordinates fails the comparison.
  auto scribble = [](void *p, size_t n) { std::memset(p, 0x5a, n); };
  const ge_p3 identity = decode(identity_bytes);
  // The raw bytes are compared, which is stricter than comparing encodings: the result must have
  // the very coordinates that decoding the identity gives, not a scaled form of them.
  auto expect_identity_p3 = [&](const ge_p3 &v, const char *name) {
    EXPECT_EQ(std::memcmp(&v, &identity, sizeof v), 0) << name;
  };
  // Only the first sizeof(ge_p2) bytes of the identity are used, which relies on ge_p3 starting
  // with the same X, Y and Z as ge_p2.
  auto expect_identity_p2 = [&](const ge_p2 &v, const char *name) {
    EXPECT_EQ(std::memcmp(&v, &identity, sizeof v), 0) << name;
  };
  scribble(&z2, sizeof z2);
  ge_double_scalarmult_base_vartime(&z2, zero.data(), &P, zero.data());
  expect_identity_p2(z2, "double base");
  scribble(&z3, sizeof z3);
  ge_double_scalarmult_base_vartime_p3(&z3, zero.data(), &P, zero.data());
  expect_identity_p3(z3, "double base p3");
  scribble(&z2, sizeof z2);
  ge_triple_scalarmult_base_vartime(&z2, zero.data(), zero.data(), Pi, zero.data(), Pi);
  expect_identity_p2(z2, "triple base");
  scribble(&z2, sizeof z2);
  ge_double_scalarmult_precomp_vartime(&z2, zero.data(), &P, zero.data(), Pi);
  expect_identity_p2(z2, "double precomp");
  scribble(&z2, sizeof z2);
  ge_double_scalarmult_precomp_vartime2(&z2, zero.data(), Pi, zero.data(), Pi);
  expect_identity_p2(z2, "double precomp2");
  scribble(&z3, sizeof z3);
  ge_double_scalarmult_precomp_vartime2_p3(&z3, zero.data(), Pi, zero.data(), Pi);
  expect_identity_p3(z3, "double precomp2 p3");
  scribble(&z2, sizeof z2);
  ge_triple_scalarmult_precomp_vartime(&z2, zero.data(), Pi, zero.data(), Pi, zero.data(), Pi);
  expect_identity_p2(z2, "triple precomp");
}

TEST(multiexp, odd_multiple_tables_hold_odd_multiples)
{
  rng r;
  const ge_p3 P = random_point(r, true);
  ge_dsmp Pi;
  ge_dsm_precomp(Pi, &P);
  const ge_precomp_row &base = ge_base_odd_multiples();
  const ge_p3 identity = decode(identity_bytes);
  for (int i = 0; i < 8; ++i) {
    const bytes32 k = scalar_of(2 * i + 1);
    ge_p1p1 t;
    // Table entries are in a form meant only as the second operand of an addition, so adding one
    // to the identity turns it into a point that can be encoded. Entry i must be (2i + 1)P, from P
    // at 0 to 15P at 7.
    ge_add(&t, &identity, &Pi[i]);
    EXPECT_EQ(to_hex(encode(to_p3(t))), to_hex(times(k, P))) << i;
    // The fixed base table holds another entry type, which needs the mixed addition ge_madd.
    ge_madd(&t, &identity, &base[i]);
    EXPECT_EQ(to_hex(encode(to_p3(t))), to_hex(base_mult(k))) << i;
  }
}
}  // namespace multiexp_test
}
