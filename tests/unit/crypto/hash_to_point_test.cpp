// The map from 32 bytes to a curve point: the fixed points from its derivation,
// for random inputs the curve equation and the sign that the branch taken
// prescribes, the branch being found independently from a Legendre symbol,
// and the whole point against a plain second map over big numbers.
#include <gtest/gtest.h>

#include "crypto/crypto-ops-impl.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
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

// The map and Hp written from their formulas over OpenSSL's big numbers:
// nothing is shared with the ten-limb field code that they check.
class plain_map {
public:
  plain_map() : ctx_(BN_CTX_new()), p_(bn_field_p()), A_(word(486662))
  {
    // sqrt(-1) = 2^((p - 1) / 4)
    bn_ptr e = sub(p_.get(), word(1).get());
    BN_rshift(e.get(), e.get(), 2);
    sqrtm1_ = pow(word(2).get(), e.get());
    const bn_ptr aa2 = mul(A_.get(), add(A_.get(), word(2).get()).get());  // A(A + 2)
    const bn_ptr two_aa2 = mul(word(2).get(), aa2.get());
    sqrt_2aa2_ = even_root(two_aa2.get());
    sqrt_m2aa2_ = even_root(neg(two_aa2.get()).get());
    sqrt_iaa2_ = even_root(mul(sqrtm1_.get(), aa2.get()).get());
    sqrt_miaa2_ = even_root(neg(mul(sqrtm1_.get(), aa2.get()).get()).get());
    // d = -121665 / 121666
    d_ = neg(mul(word(121665).get(), inv(word(121666).get()).get()).get());
    branch_count.fill(0);
  }

  // The affine point of the map, as (x, y).
  std::pair<bn_ptr, bn_ptr> map(const bytes32 &s)
  {
    const bn_ptr u = reduce(bn_le(s.data()).get());  // all 256 bits count
    const bn_ptr v = mul(word(2).get(), mul(u.get(), u.get()).get());
    const bn_ptr w = add(v.get(), word(1).get());
    const bn_ptr A2 = mul(A_.get(), A_.get());
    bn_ptr x = sub(mul(w.get(), w.get()).get(), mul(A2.get(), v.get()).get());
    // rX = w x^3 (w x^7)^((p - 5) / 8)
    bn_ptr e = sub(p_.get(), word(5).get());
    BN_rshift(e.get(), e.get(), 3);
    const bn_ptr x3 = pow(x.get(), word(3).get()), x7 = pow(x.get(), word(7).get());
    bn_ptr rX = mul(mul(w.get(), x3.get()).get(), pow(mul(w.get(), x7.get()).get(), e.get()).get());
    x = mul(mul(rX.get(), rX.get()).get(), x.get());
    bn_ptr z = neg(A_.get());
    int sign;
    if (BN_is_zero(sub(w.get(), x.get()).get())) {
      rX = mul(mul(rX.get(), sqrt_2aa2_.get()).get(), u.get());
      z = mul(z.get(), v.get());
      sign = 0;
      ++branch_count[0];
    } else if (BN_is_zero(add(w.get(), x.get()).get())) {
      rX = mul(mul(rX.get(), sqrt_m2aa2_.get()).get(), u.get());
      z = mul(z.get(), v.get());
      sign = 0;
      ++branch_count[1];
    } else {
      x = mul(x.get(), sqrtm1_.get());
      const bool first = BN_is_zero(sub(w.get(), x.get()).get());
      rX = mul(rX.get(), first ? sqrt_iaa2_.get() : sqrt_miaa2_.get());
      sign = 1;
      ++branch_count[first ? 2 : 3];
    }
    if (BN_is_odd(rX.get()) != sign)
      rX = neg(rX.get());
    const bn_ptr Z = add(z.get(), w.get()), Y = sub(z.get(), w.get());
    // X = rX Z, so X / Z = rX.
    return {std::move(rX), mul(Y.get(), inv(Z.get()).get())};
  }

  bytes32 encode_map(const bytes32 &s)
  {
    auto xy = map(s);
    return encode(xy.first.get(), xy.second.get());
  }

  // Hp(P) = 8 M(Keccak-256(P)), the eightfold by three affine doublings.
  bytes32 hp(const bytes32 &key)
  {
    const crypto::hash h = crypto::cn_fast_hash(key.data(), key.size());
    bytes32 hb;
    std::memcpy(hb.data(), h.data, 32);
    auto xy = map(hb);
    bn_ptr x = std::move(xy.first), y = std::move(xy.second);
    for (int i = 0; i < 3; ++i) {
      // -x^2 + y^2 = 1 + d x^2 y^2: 2P = (2xy / (1 + d x^2 y^2), (y^2 + x^2) / (1 - d x^2 y^2))
      const bn_ptr xx = mul(x.get(), x.get()), yy = mul(y.get(), y.get());
      const bn_ptr dxy = mul(d_.get(), mul(xx.get(), yy.get()).get());
      bn_ptr nx = mul(mul(word(2).get(), mul(x.get(), y.get()).get()).get(),
                      inv(add(word(1).get(), dxy.get()).get()).get());
      bn_ptr ny = mul(add(yy.get(), xx.get()).get(), inv(sub(word(1).get(), dxy.get()).get()).get());
      x = std::move(nx);
      y = std::move(ny);
    }
    return encode(x.get(), y.get());
  }

  // Inputs seen per branch: w = x, w = -x, w = sqrt(-1) x, w = -sqrt(-1) x.
  std::array<int, 4> branch_count;

private:
  bytes32 encode(const BIGNUM *x, const BIGNUM *y)
  {
    bytes32 out = bn_to_le(y);
    out[31] |= (unsigned char)(BN_is_odd(x) << 7);
    return out;
  }
  bn_ptr word(unsigned long v)
  {
    bn_ptr r(BN_new());
    BN_set_word(r.get(), v);
    return r;
  }
  bn_ptr reduce(const BIGNUM *a)
  {
    bn_ptr r(BN_new());
    BN_nnmod(r.get(), a, p_.get(), ctx_.get());
    return r;
  }
  bn_ptr add(const BIGNUM *a, const BIGNUM *b)
  {
    bn_ptr r(BN_new());
    BN_mod_add(r.get(), a, b, p_.get(), ctx_.get());
    return r;
  }
  bn_ptr sub(const BIGNUM *a, const BIGNUM *b)
  {
    bn_ptr r(BN_new());
    BN_mod_sub(r.get(), a, b, p_.get(), ctx_.get());
    return r;
  }
  bn_ptr neg(const BIGNUM *a) { return sub(word(0).get(), a); }
  bn_ptr mul(const BIGNUM *a, const BIGNUM *b)
  {
    bn_ptr r(BN_new());
    BN_mod_mul(r.get(), a, b, p_.get(), ctx_.get());
    return r;
  }
  bn_ptr pow(const BIGNUM *a, const BIGNUM *e)
  {
    bn_ptr r(BN_new());
    BN_mod_exp(r.get(), a, e, p_.get(), ctx_.get());
    return r;
  }
  bn_ptr inv(const BIGNUM *a)
  {
    bn_ptr r(BN_new());
    EXPECT_NE(BN_mod_inverse(r.get(), a, p_.get(), ctx_.get()), nullptr);
    return r;
  }
  // Of the two roots the one with bit 0 clear.
  bn_ptr even_root(const BIGNUM *a)
  {
    bn_ptr r(BN_new());
    EXPECT_NE(BN_mod_sqrt(r.get(), a, p_.get(), ctx_.get()), nullptr) << "not a square";
    EXPECT_TRUE(BN_is_zero(sub(mul(r.get(), r.get()).get(), a).get()));
    if (BN_is_odd(r.get()))
      r = neg(r.get());
    return r;
  }

  std::unique_ptr<BN_CTX, bn_ctx_free> ctx_;
  bn_ptr p_, A_, sqrtm1_, sqrt_2aa2_, sqrt_m2aa2_, sqrt_iaa2_, sqrt_miaa2_, d_;
};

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

// The map is consensus (key images, the RingCT hash-to-point): the whole
// point, not only its validity and sign, must be the one the formulas give,
// in every branch with its own root constant.
TEST(hash_to_point, map_and_hp_agree_with_a_plain_implementation)
{
  plain_map plain;
  rng r;
  std::vector<bytes32> inputs = {
      bytes32{}, scalar_of(1), scalar_of(19),
      from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // p
      from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
  };
  for (int i = 0; i < 600; ++i)
    inputs.push_back(r.bytes());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const bytes32 &s = inputs[i];
    ASSERT_EQ(to_hex(encode(map(s))), to_hex(plain.encode_map(s)))
        << "input " << to_hex(s) << " (seed " << seed << ", row " << i << ")";
  }
  for (int b = 0; b < 4; ++b)
    EXPECT_GT(plain.branch_count[b], 60) << "branch " << b;

  for (int i = 0; i < 100; ++i) {
    const bytes32 key = r.bytes();
    crypto::public_key pub;
    std::memcpy(pub.data, key.data(), 32);
    ge_p3 point;
    crypto::hash_to_ec(pub, point);
    ASSERT_EQ(to_hex(encode(point)), to_hex(plain.hp(key))) << "key " << to_hex(key) << " (seed " << seed << ")";
  }
}
}  // namespace hash_to_point_test
}
