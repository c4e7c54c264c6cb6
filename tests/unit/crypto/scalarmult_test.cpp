// Constant-time scalar multiplication against libsodium, the base table against
// its defining rule, and torsion clearing.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/crypto-ops-impl.h"
#include "crypto_ops_test_util.h"

namespace
{
namespace scalarmult_test
{
using namespace crypto_ops_test;

namespace {

const bytes32 l_bytes = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
const bytes32 l_minus_1 = from_hex("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

bytes32 times(const bytes32 &a, const ge_p3 &P)
{
  ge_p2 r;
  ge_scalarmult(&r, a.data(), &P);
  return encode(r);
}

bytes32 precomp_bytes(const ge_precomp &q)
{
  const ge_p3 identity = decode(identity_bytes);
  ge_p1p1 t;
  ge_madd(&t, &identity, &q);
  return encode(to_p3(t));
}

// A point of order dividing 8 with a component of order 8: l times a point
// that is not in the prime-order subgroup.
ge_p3 order8_point(rng &r)
{
  for (;;) {
    bytes32 s = r.bytes();
    ge_p3 P;
    if (ge_frombytes_vartime(&P, s.data()) != 0)
      continue;
    ge_p3 T;
    ge_scalarmult_p3(&T, l_bytes.data(), &P);
    ge_p2 T2;
    ge_p1p1 t;
    ge_p3_to_p2(&T2, &T);
    ge_p2_dbl(&t, &T2);
    ge_p1p1_to_p2(&T2, &t);
    ge_p2_dbl(&t, &T2);  // 4T is the identity only if T has order 1, 2 or 4
    if (encode(to_p3(t)) != identity_bytes)
      return T;
  }
}

}  // namespace

TEST(scalarmult, known_multiples)
{
  rng r;
  const ge_p3 A = decode(base_mult(r.scalar()));
  const ge_p3 B = decode(base_bytes);
  bytes32 minus_b = base_bytes;
  minus_b[31] ^= 0x80;
  struct case_t {
    const char *name;
    bytes32 scalar;
    bytes32 base_result;
    bytes32 point_result;
  } cases[] = {
      {"0", bytes32{}, identity_bytes, identity_bytes},
      {"1", scalar_of(1), base_bytes, encode(A)},
      {"l - 1", l_minus_1, minus_b, [&] {
         bytes32 e = encode(A);
         e[31] ^= 0x80;
         return e;
       }()},
      {"l", l_bytes, identity_bytes, identity_bytes},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(to_hex(base_mult(c.scalar)), to_hex(c.base_result)) << c.name;
    EXPECT_EQ(to_hex(times(c.scalar, A)), to_hex(c.point_result)) << c.name;
    EXPECT_EQ(to_hex(times(c.scalar, B)), to_hex(c.base_result)) << c.name;
  }
}

TEST(scalarmult, agrees_with_libsodium)
{
  rng r;
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    // Every scalar below 2^255, reduced or not, is multiplied exactly.
    bytes32 a = r.bytes();
    a[31] &= iter % 2 ? 0x0f : 0x7f;
    bytes32 want_base, A = base_mult(r.scalar()), want_point;
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(want_base.data(), a.data()), 0);
    ASSERT_EQ(to_hex(base_mult(a)), to_hex(want_base));

    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(want_point.data(), a.data(), A.data()), 0);
    const ge_p3 P = decode(A);
    ASSERT_EQ(to_hex(times(a, P)), to_hex(want_point));
    ge_p3 r3;
    ge_scalarmult_p3(&r3, a.data(), &P);
    ASSERT_EQ(to_hex(encode(r3)), to_hex(want_point));

    // The portable forms, which the public ones replace when AVX2 is present.
    crypto::ops::scalarmult_base_portable(&r3, a.data());
    ASSERT_EQ(to_hex(encode(r3)), to_hex(want_base));
    ge_p1p1 t;
    crypto::ops::scalarmult_portable(&t, a.data(), &P);
    ASSERT_EQ(to_hex(encode(to_p3(t))), to_hex(want_point));
  }
}

// libsodium multiplies points of the prime-order subgroup only, while ours
// accepts any decodable point. For P + T, with T = (sqrt(-1), 0) of order four,
// a*(P + T) = a*P + (a mod 4)*T, every piece of which libsodium can give: the
// product of P, and the sums through its addition, which takes any point.
TEST(scalarmult, points_with_a_small_order_part_agree_with_libsodium)
{
  rng r;
  const bytes32 T = from_hex("00");
  for (int iter = 0; iter < 100; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    bytes32 a = r.bytes();
    a[31] &= iter % 2 ? 0x0f : 0x7f;
    const bytes32 P = base_mult(r.scalar());
    bytes32 PT, aT = identity_bytes, aP, want;
    ASSERT_EQ(crypto_core_ed25519_add(PT.data(), P.data(), T.data()), 0);
    for (int k = 0; k < (a[0] & 3); ++k)
      ASSERT_EQ(crypto_core_ed25519_add(aT.data(), aT.data(), T.data()), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(aP.data(), a.data(), P.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_add(want.data(), aP.data(), aT.data()), 0);

    const ge_p3 PTp = decode(PT);
    ASSERT_EQ(to_hex(times(a, PTp)), to_hex(want));
    ge_p3 r3;
    ge_scalarmult_p3(&r3, a.data(), &PTp);
    ASSERT_EQ(to_hex(encode(r3)), to_hex(want));
    ge_p1p1 t;
    crypto::ops::scalarmult_portable(&t, a.data(), &PTp);
    ASSERT_EQ(to_hex(encode(to_p3(t))), to_hex(want));
  }
}

// A scalar of 2^255 or more has a top digit above 8, which matches no table
// entry and so adds nothing: 9*2^252 + x gives x times the point.
TEST(scalarmult, top_digit_above_eight_adds_nothing)
{
  rng r;
  for (int iter = 0; iter < 20; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    bytes32 low = r.bytes();
    low[31] &= 0x03;  // below 2^250: no carry reaches the top digit
    bytes32 high = low;
    high[31] |= iter % 2 ? 0x90 : 0xf0;
    const ge_p3 P = decode(base_mult(r.scalar()));
    ASSERT_EQ(to_hex(base_mult(high)), to_hex(base_mult(low)));
    ASSERT_EQ(to_hex(times(high, P)), to_hex(times(low, P)));
    ge_p3 r3;
    crypto::ops::scalarmult_base_portable(&r3, high.data());
    ASSERT_EQ(to_hex(encode(r3)), to_hex(base_mult(low)));
    ge_p1p1 t;
    crypto::ops::scalarmult_portable(&t, high.data(), &P);
    ASSERT_EQ(to_hex(encode(to_p3(t))), to_hex(times(low, P)));
  }
}

TEST(scalarmult, base_table_follows_its_rule)
{
  const ge_base_table_t &table = ge_base_table();
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      bytes32 k{};  // (j + 1) * 256^i
      k[i] = (unsigned char)(j + 1);
      bytes32 want;
      ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(want.data(), k.data()), 0);
      ASSERT_EQ(to_hex(precomp_bytes(table[i][j])), to_hex(want)) << i << " " << j;
    }
  }
  EXPECT_EQ(to_hex(precomp_bytes(table[0][0])), to_hex(base_bytes));
}

TEST(scalarmult, select_base_covers_minus_eight_to_eight)
{
  const ge_base_table_t &table = ge_base_table();
  struct case_t {
    int pos;
    signed char b;
  } cases[] = {{0, -8}, {0, 0}, {5, 8}, {5, -1}, {31, 3}, {31, -8}, {17, 0}};
  for (const auto &c : cases) {
    ge_precomp t;
    ge_select_base(&t, c.pos, c.b);
    bytes32 want = identity_bytes;
    if (c.b != 0) {
      want = precomp_bytes(table[c.pos][(c.b < 0 ? -c.b : c.b) - 1]);
      if (c.b < 0)
        want[31] ^= 0x80;
    }
    EXPECT_EQ(to_hex(precomp_bytes(t)), to_hex(want)) << c.pos << " " << int(c.b);
  }
  ge_precomp zero;
  ge_select_base(&zero, 9, 0);
  const fe one = {1};
  EXPECT_EQ(std::memcmp(zero.yplusx, one, sizeof(fe)), 0);
  EXPECT_EQ(std::memcmp(zero.yminusx, one, sizeof(fe)), 0);
  EXPECT_EQ(fe_isnonzero(zero.xy2d), 0);
}

// The 64-bit multiplication over a point's own table, in constant and in
// variable time: every digit pattern that moves the carry (runs of 8s and
// 15s, the top nibble, all ones), zero runs, and random values, against
// libsodium.
TEST(scalarmult, u64_table_multiplication_agrees_with_libsodium)
{
  rng r;
  const bytes32 A = base_mult(r.scalar());
  const ge_p3 P = decode(A);
  static ge_u64_table_t table;
  ge_u64_table(table, &P);
  std::vector<uint64_t> multipliers = {0,  1,  7,  8,  9,  15, 16, 0x88, 0x8888888888888888ull, 0x7777777777777777ull,
                                       0xf000000000000000ull, 0x8000000000000000ull, 0xffffffffffffffffull,
                                       0xfffffffffffffff8ull, 1000000, 10000000000000000000ull,
                                       0x10, 0x100000000ull, 0x0800000000000000ull};
  for (int i = 0; i < 100; ++i)
    multipliers.push_back(r.gen() >> (i % 64));
  for (const uint64_t a : multipliers) {
    ge_p3 got, got_vartime;
    ge_scalarmult_u64(&got, a, table);
    ge_scalarmult_u64_vartime(&got_vartime, a, table);
    bytes32 want = identity_bytes;
    if (a != 0) {
      ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(want.data(), scalar_of(a).data(), A.data()), 0);
    }
    ASSERT_EQ(to_hex(encode(got)), to_hex(want)) << "seed " << seed << " multiplier " << a;
    ASSERT_EQ(to_hex(encode(got_vartime)), to_hex(want)) << "seed " << seed << " multiplier " << a << " (vartime)";
  }
}

TEST(scalarmult, clearing_torsion_keeps_the_prime_order_part)
{
  rng r;
  const ge_p3 B = decode(base_bytes);
  const ge_p3 order2 = decode(from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  const ge_p3 order4 = decode(bytes32{});
  const ge_p3 T8 = order8_point(r);
  const ge_p3 P = decode(base_mult(r.scalar()));
  struct case_t {
    const char *name;
    ge_p3 point;
    bytes32 expected;
  } cases[] = {
      {"order 2", order2, identity_bytes},
      {"order 8", T8, identity_bytes},
      {"B", B, base_bytes},
      {"B + order 4", add(B, order4), base_bytes},
      {"P + order 8", add(P, T8), encode(P)},
  };
  for (const auto &c : cases) {
    bytes32 s;
    ge_p3_clear_torsion_tobytes(s.data(), &c.point);
    EXPECT_EQ(to_hex(s), to_hex(c.expected)) << c.name;
  }
}
}  // namespace scalarmult_test
}
