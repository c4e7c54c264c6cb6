// The map from 32 bytes to a curve point: the fixed points from its derivation,
// and for random inputs the curve equation and the sign that the branch taken
// prescribes, the branch being found independently from a Legendre symbol.
#include <gtest/gtest.h>

#include "crypto/crypto-ops-impl.h"
#include "crypto_ops_test_util.h"

namespace
{
namespace hash_to_point_test
{
using namespace crypto_ops_test;

namespace {

struct affine {
  bytes32 x, y;
};

affine to_affine(const ge_p2 &p)
{
  fe recip, x, y;
  affine a;
  EXPECT_EQ(fe_isnonzero(p.Z), 1);
  fe_invert(recip, p.Z);
  fe_mul(x, p.X, recip);
  fe_mul(y, p.Y, recip);
  fe_tobytes(a.x.data(), x);
  fe_tobytes(a.y.data(), y);
  return a;
}

ge_p2 map(const bytes32 &s)
{
  ge_p2 r;
  ge_fromfe_frombytes_vartime(&r, s.data());
  return r;
}

}  // namespace

TEST(hash_to_point, fixed_inputs_give_their_points)
{
  const bytes32 minus_one = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  struct case_t {
    const char *name;
    bytes32 input;
    bytes32 x, y;
  } cases[] = {
      // u = 0 takes the first branch and lands on (0, -1), of order two.
      {"zero", bytes32{}, bytes32{}, minus_one},
      {"p", from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), bytes32{},
       minus_one},
  };
  for (const auto &c : cases) {
    const affine a = to_affine(map(c.input));
    EXPECT_EQ(to_hex(a.x), to_hex(c.x)) << c.name;
    EXPECT_EQ(to_hex(a.y), to_hex(c.y)) << c.name;
  }

  ge_p2 r = map(bytes32{});
  ge_p1p1 t;
  ge_mul8(&t, &r);
  ge_p2 r8;
  ge_p1p1_to_p2(&r8, &t);
  EXPECT_EQ(to_hex(encode(r8)), to_hex(identity_bytes));

  // Bit 255 counts: 2^255 = 19 mod p.
  bytes32 top{}, nineteen = scalar_of(19);
  top[31] = 0x80;
  EXPECT_EQ(to_hex(encode(map(top))), to_hex(encode(map(nineteen))));
  bytes32 p_plus_5 = from_hex("f2ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(to_hex(encode(map(p_plus_5))), to_hex(encode(map(scalar_of(5)))));
}

TEST(hash_to_point, random_inputs_land_on_the_curve_with_the_branch_sign)
{
  rng r;
  std::unique_ptr<BN_CTX, bn_ctx_free> ctx(BN_CTX_new());
  bn_ptr p = bn_field_p();
  // d = -121665/121666
  bn_ptr d(BN_new()), den(BN_new());
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(d.get(), den.get(), p.get(), ctx.get());
  BN_mul_word(d.get(), 121665);
  BN_sub(d.get(), p.get(), d.get());
  BN_nnmod(d.get(), d.get(), p.get(), ctx.get());
  int branches[2] = {0, 0};
  for (int iter = 0; iter < 400; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    const bytes32 s = r.bytes();
    const affine a = to_affine(map(s));

    // -x^2 + y^2 = 1 + d*x^2*y^2
    bn_ptr x = bn_le(a.x.data()), y = bn_le(a.y.data());
    bn_ptr x2(BN_new()), y2(BN_new()), lhs(BN_new()), rhs(BN_new());
    BN_mod_sqr(x2.get(), x.get(), p.get(), ctx.get());
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(lhs.get(), y2.get(), x2.get(), p.get(), ctx.get());
    BN_mod_mul(rhs.get(), x2.get(), y2.get(), p.get(), ctx.get());
    BN_mod_mul(rhs.get(), rhs.get(), d.get(), p.get(), ctx.get());
    BN_add_word(rhs.get(), 1);
    BN_nnmod(rhs.get(), rhs.get(), p.get(), ctx.get());
    ASSERT_EQ(BN_cmp(lhs.get(), rhs.get()), 0);

    // The first two branches serve w/x a square, with w = 2u^2 + 1 and
    // x = w^2 - 2A^2u^2; they give an even x, the third an odd one.
    bn_ptr u = bn_le(s.data()), w(BN_new()), t(BN_new()), q(BN_new());
    BN_nnmod(u.get(), u.get(), p.get(), ctx.get());
    BN_mod_sqr(w.get(), u.get(), p.get(), ctx.get());
    BN_mod_lshift1(t.get(), w.get(), p.get(), ctx.get());  // 2u^2
    BN_copy(w.get(), t.get());
    BN_add_word(w.get(), 1);
    BN_mul_word(t.get(), 486662);
    BN_mul_word(t.get(), 486662);  // 2A^2u^2
    BN_mod_sqr(q.get(), w.get(), p.get(), ctx.get());
    BN_mod_sub(q.get(), q.get(), t.get(), p.get(), ctx.get());
    BN_mod_mul(q.get(), q.get(), w.get(), p.get(), ctx.get());
    const bool square = BN_kronecker(q.get(), p.get(), ctx.get()) == 1;
    ++branches[square ? 0 : 1];
    ASSERT_EQ(a.x[0] & 1, square ? 0 : 1);
  }
  EXPECT_GT(branches[0], 100);
  EXPECT_GT(branches[1], 100);
}
}  // namespace hash_to_point_test
}
