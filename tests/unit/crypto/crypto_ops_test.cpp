// Field elements, point encoding and the group law, checked against OpenSSL big
// numbers (field) and libsodium (points).
#include "crypto/crypto-ops.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/crypto-ops-impl.h"
#include "crypto_ops_test_util.h"

namespace
{
namespace crypto_ops_test_file
{
using namespace crypto_ops_test;

namespace {

// One field element has many limb representations, so the tests compare these canonical bytes
// instead of limbs.
bytes32 fe_bytes(const fe f)
{
  bytes32 s;
  fe_tobytes(s.data(), f);
  return s;
}

// Accepts negative and oversized values; the result is in 0..p-1, ready to compare with fe_bytes.
bytes32 bn_mod_p(const BIGNUM *v)
{
  std::unique_ptr<BN_CTX, bn_ctx_free> ctx(BN_CTX_new());
  bn_ptr r(BN_new());
  bn_ptr p = bn_field_p();
  BN_nnmod(r.get(), v, p.get(), ctx.get());
  return bn_to_le(r.get());
}

// The canonical value of a field element as a big number.
bn_ptr fe_bn(const fe f)
{
  const bytes32 s = fe_bytes(f);
  return bn_le(s.data());
}

// The roots of a square are r and p - r, and since p is odd exactly one of them is even when r is
// not zero. Choosing the even one makes the expected bytes unique, whichever root BN_mod_sqrt
// returns. The input is reduced first because callers pass negative radicands.
bytes32 bn_even_root(const BIGNUM *a)
{
  std::unique_ptr<BN_CTX, bn_ctx_free> ctx(BN_CTX_new());
  bn_ptr p = bn_field_p();
  bn_ptr a_mod(BN_new());
  BN_nnmod(a_mod.get(), a, p.get(), ctx.get());
  bn_ptr r(BN_mod_sqrt(nullptr, a_mod.get(), p.get(), ctx.get()));
  EXPECT_TRUE(r);
  if (BN_is_odd(r.get()))
    BN_sub(r.get(), p.get(), r.get());
  return bn_to_le(r.get());
}

// BN_set_word takes only an unsigned magnitude, so the sign is applied as a separate step.
bn_ptr bn_int(long v)
{
  bn_ptr b(BN_new());
  BN_set_word(b.get(), (BN_ULONG)(v < 0 ? -v : v));
  BN_set_negative(b.get(), v < 0);
  return b;
}

}  // namespace

TEST(crypto_ops, field_constants_match_their_definitions)
{
  std::unique_ptr<BN_CTX, bn_ctx_free> ctx(BN_CTX_new());
  bn_ptr p = bn_field_p();

  // d = -121665/121666 mod p, built as the inverse of the denominator times the negative
  // numerator.
  bn_ptr d(BN_mod_inverse(nullptr, bn_int(121666).get(), p.get(), ctx.get()));
  BN_mod_mul(d.get(), d.get(), bn_int(-121665).get(), p.get(), ctx.get());
  EXPECT_EQ(to_hex(fe_bytes(fe_d)), to_hex(bn_mod_p(d.get())));
  bn_ptr d2(BN_new());
  BN_mod_add(d2.get(), d.get(), d.get(), p.get(), ctx.get());
  EXPECT_EQ(to_hex(fe_bytes(fe_d2)), to_hex(bn_mod_p(d2.get())));

  // i = 2^((p-1)/4). Since p is 5 mod 8, 2 is not a square, so i^2 = 2^((p-1)/2) = -1. Both i and
  // p - i are roots of -1, and the parity check confirms that this formula yields the even one,
  // which is the one the constant holds.
  bn_ptr e(BN_new()), i(BN_new());
  BN_sub_word(BN_copy(e.get(), p.get()), 1);
  BN_rshift(e.get(), e.get(), 2);
  BN_mod_exp(i.get(), bn_int(2).get(), e.get(), p.get(), ctx.get());
  EXPECT_FALSE(BN_is_odd(i.get()));
  EXPECT_EQ(to_hex(fe_bytes(fe_sqrtm1)), to_hex(bn_mod_p(i.get())));

  // A is the Montgomery coefficient of curve25519. The two constants checked here are -A and -A^2
  // modulo p.
  const long A = 486662;
  EXPECT_EQ(to_hex(fe_bytes(fe_ma)), to_hex(bn_mod_p(bn_int(-A).get())));
  bn_ptr a2 = bn_int(A);
  BN_mul(a2.get(), a2.get(), a2.get(), ctx.get());
  BN_set_negative(a2.get(), 1);
  EXPECT_EQ(to_hex(fe_bytes(fe_ma2)), to_hex(bn_mod_p(a2.get())));

  // The radicands are 2A(A+2), -2A(A+2), iA(A+2) and -iA(A+2). The last two reuse i from above, so
  // they depend on which root of -1 was taken.
  bn_ptr aa2 = bn_int(A);
  BN_mul_word(aa2.get(), A + 2);  // A(A + 2)
  bn_ptr r2(BN_dup(aa2.get())), rm2(BN_dup(aa2.get())), ri(BN_new()), rmi(BN_new());
  BN_mul_word(r2.get(), 2);
  BN_mul_word(rm2.get(), 2);
  BN_set_negative(rm2.get(), 1);
  BN_mod_mul(ri.get(), i.get(), aa2.get(), p.get(), ctx.get());
  BN_sub(rmi.get(), p.get(), ri.get());
  // The pointer member lets arrays of type fe sit in one table. Each constant must be the even
  // root of its radicand, not merely some root.
  struct case_t {
    const char *name;
    const int32_t *value;
    const BIGNUM *radicand;
  } cases[] = {
      {"fe_sqrt_2aa2", fe_sqrt_2aa2, r2.get()},
      {"fe_sqrt_m2aa2", fe_sqrt_m2aa2, rm2.get()},
      {"fe_sqrt_iaa2", fe_sqrt_iaa2, ri.get()},
      {"fe_sqrt_miaa2", fe_sqrt_miaa2, rmi.get()},
  };
  for (const auto &c : cases)
    EXPECT_EQ(to_hex(fe_bytes(c.value)), to_hex(bn_even_root(c.radicand))) << c.name;
}

TEST(crypto_ops, field_operations_agree_with_big_numbers)
{
  rng r;
  std::unique_ptr<BN_CTX, bn_ctx_free> ctx(BN_CTX_new());
  bn_ptr p = bn_field_p();
  // Builds a limb form and the integer it stands for side by side. The integer is a plain sum that
  // may exceed p, and the limbs are left as fe_add leaves them, so the operations see operands
  // wider than a freshly decoded element.
  auto random_fe = [&](fe out, bn_ptr &value) {
    // Up to three carried elements summed, the widest operand any formula feeds in.
    const int terms = 1 + int(r.gen() % 3);
    crypto::ops::zero(out);
    value.reset(BN_new());
    BN_zero(value.get());
    for (int t = 0; t < terms; ++t) {
      bytes32 b = r.bytes();
      fe x;
      crypto::ops::frombytes(x, b.data(), false);
      if (r.gen() & 1)
        fe_neg(x, x);
      fe_add(out, out, x);
      // Read from x after the optional negation, so the integer follows the sign actually added.
      BN_add(value.get(), value.get(), fe_bn(x).get());
    }
  };

  for (int iter = 0; iter < 2000; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    fe f, g, h;
    bn_ptr bf, bg;
    random_fe(f, bf);
    random_fe(g, bg);
    bn_ptr want(BN_new());

    fe_mul(h, f, g);
    BN_mod_mul(want.get(), bf.get(), bg.get(), p.get(), ctx.get());
    ASSERT_EQ(to_hex(fe_bytes(h)), to_hex(bn_mod_p(want.get())));

    fe_sq(h, f);
    BN_mod_sqr(want.get(), bf.get(), p.get(), ctx.get());
    ASSERT_EQ(to_hex(fe_bytes(h)), to_hex(bn_mod_p(want.get())));

    fe_sq2(h, f);
    // want still holds f^2 from the fe_sq check, so one modular doubling gives the expected 2f^2.
    // This step has to stay directly after that one.
    BN_mod_lshift1(want.get(), want.get(), p.get(), ctx.get());
    ASSERT_EQ(to_hex(fe_bytes(h)), to_hex(bn_mod_p(want.get())));

    fe_sub(h, f, g);
    BN_mod_sub(want.get(), bf.get(), bg.get(), p.get(), ctx.get());
    ASSERT_EQ(to_hex(fe_bytes(h)), to_hex(bn_mod_p(want.get())));

    if (iter % 10 == 0) {
      // The public exponentiations may take the vector squarings; the portable
      // chains must give the same.
      fe_invert(h, f);
      bn_ptr inv(BN_mod_inverse(nullptr, bf.get(), p.get(), ctx.get()));
      ASSERT_EQ(to_hex(fe_bytes(h)), to_hex(bn_mod_p(inv.get())));
      crypto::ops::invert(h, f);
      ASSERT_EQ(to_hex(fe_bytes(h)), to_hex(bn_mod_p(inv.get())));

      // u*v^3*(u*v^7)^((p-5)/8)
      bn_ptr e(BN_new()), t(BN_new()), v3(BN_new()), v7(BN_new());
      // p is 5 mod 8, so p - 5 is divisible by 8 and the shift by 3 loses nothing.
      BN_sub_word(BN_copy(e.get(), p.get()), 5);
      BN_rshift(e.get(), e.get(), 3);
      BN_mod_exp(v3.get(), bg.get(), bn_int(3).get(), p.get(), ctx.get());
      BN_mod_exp(v7.get(), bg.get(), bn_int(7).get(), p.get(), ctx.get());
      // t grows in the order of the formula: u*v^7, then the power, then v^3, then u, with f as u
      // and g as v.
      BN_mod_mul(t.get(), bf.get(), v7.get(), p.get(), ctx.get());
      BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
      BN_mod_mul(t.get(), t.get(), v3.get(), p.get(), ctx.get());
      BN_mod_mul(t.get(), t.get(), bf.get(), p.get(), ctx.get());
      fe_divpowm1(h, f, g);
      ASSERT_EQ(to_hex(fe_bytes(h)), to_hex(bn_mod_p(t.get())));
      crypto::ops::divpowm1(h, f, g);
      ASSERT_EQ(to_hex(fe_bytes(h)), to_hex(bn_mod_p(t.get())));
    }

    // In place, every output aliasing an input.
    fe a;
    // A product with output and both inputs in one array must match the separate squaring.
    crypto::ops::copy(a, f);
    fe_mul(a, a, a);
    fe_sq(h, f);
    ASSERT_EQ(to_hex(fe_bytes(a)), to_hex(fe_bytes(h)));

    fe c0, c1;
    crypto::ops::copy(c0, f);
    crypto::ops::copy(c1, f);
    // Condition 0 keeps the target and 1 replaces it. The comparison is on raw limbs, so a move
    // that only kept the value modulo p would fail.
    fe_cmov(c0, g, 0);
    fe_cmov(c1, g, 1);
    ASSERT_EQ(std::memcmp(c0, f, sizeof(fe)), 0);
    ASSERT_EQ(std::memcmp(c1, g, sizeof(fe)), 0);
  }
}

TEST(crypto_ops, field_encoding_is_canonical)
{
  // Limb forms of p and p + 1: every limb at its full width.
  fe p_limbs = {(1 << 26) - 19, (1 << 25) - 1, (1 << 26) - 1, (1 << 25) - 1, (1 << 26) - 1,
                (1 << 25) - 1,  (1 << 26) - 1, (1 << 25) - 1, (1 << 26) - 1, (1 << 25) - 1};
  // Limbs alternate between 26 and 25 bits, 255 in total, so all limbs full is 2^255 - 1, and
  // lowering the first by 18 gives p = 2^255 - 19. This must encode as 0 although no limb is zero.
  EXPECT_EQ(to_hex(fe_bytes(p_limbs)), to_hex(bytes32{}));
  EXPECT_EQ(fe_isnonzero(p_limbs), 0);
  // One more gives p + 1, which must encode as 1.
  p_limbs[0] += 1;
  EXPECT_EQ(to_hex(fe_bytes(p_limbs)), to_hex(identity_bytes));
  EXPECT_EQ(fe_isnonzero(p_limbs), 1);

  // Zero has no inverse; fe_invert returns zero for it instead of signalling an error.
  fe zero = {0}, inv;
  fe_invert(inv, zero);
  EXPECT_EQ(fe_isnonzero(inv), 0);
}

TEST(crypto_ops, decode_rejects_exactly_the_invalid_encodings)
{
  struct case_t {
    std::string hex;
    int result;
  };
  // Short strings give the low bytes, with the rest zero. The sign bit is refused only where x =
  // 0: for y = 0, x^2 = -1 has two nonzero roots, so both signs decode.
  std::vector<case_t> cases = {
      {"01", 0},                                                                  // identity
      {"0100000000000000000000000000000000000000000000000000000000000080", -1},  // x = 0, sign set
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 0},   // (0, -1)
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", -1},  // x = 0, sign set
      {"02", -1},                                                                 // y = 2: no x
      {"00", 0},                                                                  // y = 0: order 4
      {"0000000000000000000000000000000000000000000000000000000000000080", 0},
      {"5866666666666666666666666666666666666666666666666666666666666666", 0},   // B
      {"58666666666666666666666666666666666666666666666666666666666666e6", 0},   // -B
  };
  // y = p + k for k = 0..18 is not canonical, whatever bit 255 holds.
  for (int k = 0; k < 19; ++k) {
    // 0xed + k ends at 0xff for k = 18, so two digits plus the terminator suffice. With 30 bytes
    // of ff and a top byte of 7f, this spells 2^255 - 19 + k.
    char low[3];
    std::snprintf(low, sizeof low, "%02x", 0xed + k);
    const std::string mid(60, 'f');
    cases.push_back({std::string(low) + mid + "7f", -1});
    cases.push_back({std::string(low) + mid + "ff", -1});
  }
  for (const auto &c : cases) {
    const bytes32 s = from_hex(c.hex);
    ge_p3 h;
    EXPECT_EQ(ge_frombytes_vartime(&h, s.data()), c.result) << c.hex;
    // h is examined only after success. Re-encoding must give back the input, sign bit included.
    if (c.result == 0) {
      EXPECT_EQ(to_hex(encode(h)), to_hex(s)) << c.hex;
    }
  }

  // Encoding alone would not show the projective form, so the coordinates are checked directly:
  // decoding the identity gives X = 0, Y = 1, Z = 1, T = 0.
  ge_p3 id;
  ASSERT_EQ(ge_frombytes_vartime(&id, identity_bytes.data()), 0);
  const fe one = {1};
  EXPECT_EQ(fe_isnonzero(id.X), 0);
  EXPECT_EQ(to_hex(fe_bytes(id.Y)), to_hex(fe_bytes(one)));
  EXPECT_EQ(to_hex(fe_bytes(id.Z)), to_hex(fe_bytes(one)));
  EXPECT_EQ(fe_isnonzero(id.T), 0);
}

TEST(crypto_ops, decode_agrees_with_libsodium_and_round_trips)
{
  rng r;
  // About half of all y values have an x, so some 500 of 1000 should be accepted. The lower bound
  // of 300 stops a decoder that rejects too much from passing unnoticed.
  int accepted = 0;
  for (int iter = 0; iter < 1000; ++iter) {
    bytes32 s = r.bytes();
    ge_p3 h;
    const int ours = ge_frombytes_vartime(&h, s.data());
    if (ours == 0) {
      ++accepted;
      ASSERT_EQ(to_hex(encode(h)), to_hex(s)) << "seed " << seed;
    }
    // libsodium accepts a subset (it refuses small-order points), never more.
    if (crypto_core_ed25519_is_valid_point(s.data())) {
      ASSERT_EQ(ours, 0) << to_hex(s) << " seed " << seed;
    }
  }
  EXPECT_GT(accepted, 300);
}

// The decoding rule worked out from its definition with big numbers: y must be
// below p, (y^2 - 1)/(d*y^2 + 1) must be a square, and x = 0 admits no sign
// bit. Inputs are biased towards the edges: y just below or above p, small y.
TEST(crypto_ops, decode_agrees_with_the_rule_on_big_numbers)
{
  rng r;
  std::unique_ptr<BN_CTX, bn_ctx_free> ctx(BN_CTX_new());
  BN_CTX *c = ctx.get();
  bn_ptr p = bn_field_p();
  bn_ptr d(BN_mod_inverse(nullptr, bn_int(121666).get(), p.get(), c));
  BN_mod_mul(d.get(), d.get(), bn_int(-121665).get(), p.get(), c);
  bn_ptr half(BN_dup(p.get()));
  BN_sub_word(half.get(), 1);
  BN_rshift1(half.get(), half.get());  // (p - 1)/2, Euler's criterion

  int outcome[3] = {0, 0, 0};  // accepted, not canonical, no x or x = 0 signed
  for (int iter = 0; iter < 3000; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    bytes32 s = r.bytes();
    // The first byte and the sign bit stay random, so y = 2^255 - 256 + s[0]. It is not canonical
    // when s[0] is 0xed or more: 19 chances in 256 over 375 such inputs, or about 28 cases.
    if (iter % 8 == 1) {  // y within 256 of 2^255
      std::memset(s.data() + 1, 0xff, 30);
      s[31] |= 0x7f;
    } else if (iter % 8 == 2) {  // y below 256
      std::memset(s.data() + 1, 0, 30);
      s[31] &= 0x80;
    }
    // The encoding is y in the low 255 bits and the parity of x in bit 255. They are separated
    // before y is compared with p.
    const bool sign = s[31] >> 7;
    bytes32 low = s;
    low[31] &= 0x7f;
    bn_ptr y = bn_le(low.data());

    bool accept = false;
    bn_ptr x(BN_new());
    if (BN_cmp(y.get(), p.get()) < 0) {
      bn_ptr y2(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), leg(BN_new());
      BN_mod_sqr(y2.get(), y.get(), p.get(), c);
      BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), c);
      BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), c);
      BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), c);
      // The denominator d*y^2 + 1 is never zero: -1 is a square modulo p and d is not, so d*y^2
      // cannot equal -1. The inverse therefore exists for every y.
      bn_ptr vinv(BN_mod_inverse(nullptr, v.get(), p.get(), c));
      ASSERT_TRUE(vinv);
      BN_mod_mul(x2.get(), u.get(), vinv.get(), p.get(), c);
      // Happens for y = 1 and y = p - 1. Zero has no odd root, so a set sign bit cannot be
      // honoured and the encoding is refused.
      if (BN_is_zero(x2.get())) {
        BN_zero(x.get());
        accept = !sign;
      } else {
        // For nonzero x^2 candidates this power is 1 when the value is a square and p - 1 when it
        // is not, so BN_mod_sqrt runs only where a root exists.
        BN_mod_exp(leg.get(), x2.get(), half.get(), p.get(), c);
        if (BN_is_one(leg.get())) {
          x.reset(BN_mod_sqrt(nullptr, x2.get(), p.get(), c));
          ASSERT_TRUE(x);
          // The roots x and p - x differ in parity, so at most one subtraction matches the sign
          // bit.
          if (BN_is_odd(x.get()) != sign)
            BN_sub(x.get(), p.get(), x.get());
          accept = true;
        }
      }
      ++outcome[accept ? 0 : 2];
    } else {
      ++outcome[1];
    }

    ge_p3 h;
    const int ours = ge_frombytes_vartime(&h, s.data());
    ASSERT_EQ(ours, accept ? 0 : -1) << to_hex(s);
    if (!accept)
      continue;
    // Decoding yields Z = 1, so X and Y can be compared with the affine values directly, and T
    // must be x*y. An encoding round trip would not reveal a wrong T.
    ASSERT_EQ(to_hex(fe_bytes(h.X)), to_hex(bn_to_le(x.get()))) << to_hex(s);
    ASSERT_EQ(to_hex(fe_bytes(h.Y)), to_hex(low)) << to_hex(s);
    ASSERT_EQ(to_hex(fe_bytes(h.Z)), to_hex(identity_bytes)) << to_hex(s);
    bn_ptr t(BN_new());
    BN_mod_mul(t.get(), x.get(), y.get(), p.get(), c);
    ASSERT_EQ(to_hex(fe_bytes(h.T)), to_hex(bn_to_le(t.get()))) << to_hex(s);
  }
  // These minimums show that each outcome was really exercised; the non-canonical one would almost
  // never occur without the biased inputs.
  EXPECT_GT(outcome[0], 1000);
  EXPECT_GT(outcome[1], 10);
  EXPECT_GT(outcome[2], 1000);
}

TEST(crypto_ops, addition_and_subtraction_agree_with_libsodium)
{
  rng r;
  // Points with and without a small-order component: libsodium's add/sub accept
  // any point on the curve.
  const bytes32 order4 = from_hex("00");
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    bytes32 a = base_mult(r.scalar()), b = base_mult(r.scalar());
    // The encoding of zero is y = 0, a point of order 4. Adding it takes b out of the prime-order
    // subgroup that base_mult produces.
    if (iter % 3 == 1)
      b = encode(add(decode(b), decode(order4)));
    // Comes second so that it wins when both conditions hold, as at iteration 7. It also makes A -
    // B the identity, so the subtraction is tested on that result too.
    if (iter % 5 == 2)
      b = a;  // doubling through the addition formula
    const ge_p3 A = decode(a), B = decode(b);
    ge_cached Bc;
    ge_p1p1 t;
    // ge_add and ge_sub take their second operand in cached form, so B is converted once and used
    // for both.
    ge_p3_to_cached(&Bc, &B);

    bytes32 want_sum, want_diff;
    ASSERT_EQ(crypto_core_ed25519_add(want_sum.data(), a.data(), b.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_sub(want_diff.data(), a.data(), b.data()), 0);

    ge_add(&t, &A, &Bc);
    ASSERT_EQ(to_hex(encode(to_p3(t))), to_hex(want_sum));
    ge_sub(&t, &A, &Bc);
    ASSERT_EQ(to_hex(encode(to_p3(t))), to_hex(want_diff));

    // The affine forms give the same sums.
    ge_precomp Bp;
    // ge_madd and ge_msub need B in precomputed form, and must reach the same encodings as the
    // cached route.
    crypto::ops::to_precomp(&Bp, &B);
    ge_madd(&t, &A, &Bp);
    ASSERT_EQ(to_hex(encode(to_p3(t))), to_hex(want_sum));
    ge_msub(&t, &A, &Bp);
    ASSERT_EQ(to_hex(encode(to_p3(t))), to_hex(want_diff));

    // Doubling, and both encoders on a point with Z != 1.
    ge_p2 A2;
    ge_p3_to_p2(&A2, &A);
    ge_p2_dbl(&t, &A2);
    bytes32 want_double;
    ASSERT_EQ(crypto_core_ed25519_add(want_double.data(), a.data(), a.data()), 0);
    ge_p2 d2;
    // One doubling result is converted to both ge_p2 and ge_p3, so each encoder is checked against
    // the same expected bytes.
    ge_p1p1_to_p2(&d2, &t);
    const ge_p3 d3 = to_p3(t);
    ASSERT_EQ(to_hex(encode(d2)), to_hex(want_double));
    ASSERT_EQ(to_hex(encode(d3)), to_hex(want_double));
  }
}

TEST(crypto_ops, cofactor_multiplication_clears_small_order_points)
{
  // Orders 1, 2 and 4 all divide 8, so each of these points must become the identity, encoded as
  // 01.
  struct case_t {
    const char *point;
    const char *times8;
  } cases[] = {
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "01"},  // order 2
      {"00", "01"},                                                                 // order 4
      {"01", "01"},
  };
  for (const auto &c : cases) {
    ge_p3 P = decode(from_hex(c.point));
    ge_p2 P2;
    ge_p1p1 t;
    ge_p3_to_p2(&P2, &P);
    ge_mul8(&t, &P2);
    EXPECT_EQ(to_hex(encode(to_p3(t))), to_hex(from_hex(c.times8))) << c.point;
  }

  rng r;
  for (int iter = 0; iter < 20; ++iter) {
    const bytes32 a = base_mult(r.scalar());
    ge_p3 P = decode(a);
    ge_p2 P2;
    ge_p1p1 t;
    ge_p3_to_p2(&P2, &P);
    ge_mul8(&t, &P2);
    bytes32 eight = scalar_of(8), want;
    // The noclamp variant uses the scalar 8 as given; clamping would set a high bit and multiply
    // by something else.
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(want.data(), eight.data(), a.data()), 0);
    ASSERT_EQ(to_hex(encode(to_p3(t))), to_hex(want)) << "seed " << seed;
  }
}

TEST(crypto_ops, identity_test_compares_canonical_coordinates)
{
  // The identity is X = 0, T = 0 and Y = Z with Z nonzero, so 5:5 counts as well as 1:1, but all
  // zeros does not. The row with -1 uses negative limbs, which must be compared by the value they
  // stand for.
  struct case_t {
    int x, y, z, t;
    int expected;
  } cases[] = {
      {0, 1, 1, 0, 1}, {0, 5, 5, 0, 1}, {0, 0, 0, 0, 0}, {1, 1, 1, 0, 0},
      {0, 1, 1, 1, 0}, {0, 2, 1, 0, 0}, {0, -1, -1, 0, 1},
  };
  for (const auto &c : cases) {
    // The other limbs start at zero, so setting limb 0 alone makes each coordinate the small
    // integer from the table.
    ge_p3 p{};
    p.X[0] = c.x;
    p.Y[0] = c.y;
    p.Z[0] = c.z;
    p.T[0] = c.t;
    EXPECT_EQ(ge_p3_is_point_at_infinity(&p), c.expected)
        << c.x << " " << c.y << " " << c.z << " " << c.t;
  }
  const ge_p3 id = decode(identity_bytes), B = decode(base_bytes);
  EXPECT_EQ(ge_p3_is_point_at_infinity(&id), 1);
  EXPECT_EQ(ge_p3_is_point_at_infinity(&B), 0);
}
}  // namespace crypto_ops_test_file
}
