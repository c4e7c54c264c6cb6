// Scalars modulo l: known answers, then libsodium (canonical inputs) and OpenSSL
// big numbers (any 32-byte input) as oracles.
#include <gtest/gtest.h>

#include "crypto_ops_test_util.h"

namespace
{
namespace crypto_ops_scalar_test
{
using namespace crypto_ops_test;

namespace {

// Stored little-endian: the last byte, 0x10 at weight 2^248, is the 2^252 term of l, and the first
// 16 bytes hold the remainder.
const bytes32 l_bytes = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// BN_nnmod returns a residue in 0..l-1 even when v is negative, so the subtraction tests can pass
// a - b with a < b straight in.
bytes32 bn_mod_l(const BIGNUM *v)
{
  std::unique_ptr<BN_CTX, bn_ctx_free> ctx(BN_CTX_new());
  bn_ptr r(BN_new());
  BN_nnmod(r.get(), v, bn_group_l().get(), ctx.get());
  return bn_to_le(r.get());
}

// The word functions take an unsigned magnitude, so the sign of k selects between adding and
// subtracting. The sum has to stay within 0..2^256 - 1 to fit the 32-byte result.
bytes32 l_plus(long k)
{
  bn_ptr v = bn_le(l_bytes.data());
  if (k >= 0)
    BN_add_word(v.get(), (BN_ULONG)k);
  else
    BN_sub_word(v.get(), (BN_ULONG)-k);
  return bn_to_le(v.get());
}

// 2^256 - 1, the largest 32-byte input. It lies between 15l and 16l, so subtracting l once is not
// enough to reduce it.
bytes32 ones() { return from_hex(std::string(64, 'f')); }

// Bits count from the low end of the little-endian array and must be in 0..255. Bit 252, for
// example, lands in byte 31 as 1 << 4 = 0x10.
bytes32 power_of_two(int bit)
{
  bytes32 s{};
  s[bit / 8] = (unsigned char)(1 << (bit % 8));
  return s;
}

}  // namespace

// The expected values come from both l_bytes and bn_group_l, so the two must agree before a
// failure in the other tests can be read correctly.
TEST(crypto_ops_scalar, group_order_constant_is_l)
{
  EXPECT_EQ(to_hex(bn_to_le(bn_group_l().get())), to_hex(l_bytes));
}

TEST(crypto_ops_scalar, check_accepts_exactly_the_values_below_l)
{
  // 2^252 has the same top byte as l but is smaller, so the check cannot decide on that byte
  // alone. The last case turns byte 4 from 0x1a into 0x1b, which leaves the lowest 32 bits equal
  // to those of l and puts the excess just above them.
  struct case_t {
    const char *name;
    bytes32 value;
    int expected;
  } cases[] = {
      {"0", bytes32{}, 0},
      {"l - 1", l_plus(-1), 0},
      {"2^252", power_of_two(252), 0},
      {"l", l_bytes, -1},
      {"l + 1", l_plus(1), -1},
      {"2^253", power_of_two(253), -1},
      {"2^256 - 1", ones(), -1},
      {"l + 2^32", [] { bytes32 v = l_bytes; v[4] ^= 1; return v; }(), -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sc_check(c.value.data()), c.expected) << c.name;
}

TEST(crypto_ops_scalar, reduce32_gives_the_canonical_residue)
{
  bn_ptr all = bn_le(ones().data());
  struct case_t {
    const char *name;
    bytes32 in;
    bytes32 expected;
  } cases[] = {
      {"0", bytes32{}, bytes32{}},
      {"1", scalar_of(1), scalar_of(1)},
      {"l - 1", l_plus(-1), l_plus(-1)},
      {"l", l_bytes, bytes32{}},
      {"l + 1", l_plus(1), scalar_of(1)},
      {"2^256 - 1", ones(), bn_mod_l(all.get())},
  };
  for (const auto &c : cases) {
    // sc_reduce32 overwrites its argument, so it works on a copy of the table entry.
    bytes32 s = c.in;
    sc_reduce32(s.data());
    EXPECT_EQ(to_hex(s), to_hex(c.expected)) << c.name;
  }
}

TEST(crypto_ops_scalar, arithmetic_known_answers)
{
  bn_ptr twice = bn_le(ones().data());
  BN_lshift1(twice.get(), twice.get());  // 2^257 - 2
  const bytes32 one = scalar_of(1), zero{};
  // Modulo l, l - 1 is -1, so its square is 1, and l itself is 0, so l * 5 is 0. Several operands
  // are deliberately not reduced, yet each result has to be.
  struct case_t {
    const char *name;
    void (*op)(unsigned char *, const unsigned char *, const unsigned char *);
    bytes32 a, b, expected;
  } cases[] = {
      {"(l - 1) + 1", sc_add, l_plus(-1), one, zero},
      {"0 - 1", sc_sub, zero, one, l_plus(-1)},
      {"(2^256 - 1) + (2^256 - 1)", sc_add, ones(), ones(), bn_mod_l(twice.get())},
      {"(l - 1) * (l - 1)", sc_mul, l_plus(-1), l_plus(-1), one},
      {"l * 5", sc_mul, l_bytes, scalar_of(5), zero},
      {"8 * INV_EIGHT", sc_mul, scalar_of(8), from_hex(to_hex(INV_EIGHT)), one},
  };
  for (const auto &c : cases) {
    bytes32 s;
    c.op(s.data(), c.a.data(), c.b.data());
    EXPECT_EQ(to_hex(s), to_hex(c.expected)) << c.name;
  }

  // The product test above would also pass for INV_EIGHT + l, so the exact bytes are pinned too.
  EXPECT_EQ(to_hex(INV_EIGHT),
            "792fdce229e50661d0da1c7db39dd30700000000000000000000000000000006");
}

// l is congruent to zero but its bytes are not, so the answer for it is 1. A caller asking about
// the residue has to reduce first.
TEST(crypto_ops_scalar, isnonzero_looks_at_the_bytes_only)
{
  EXPECT_EQ(sc_isnonzero(bytes32{}.data()), 0);
  EXPECT_EQ(sc_isnonzero(l_bytes.data()), 1);
  // Visits bits 0, 37, 74 and so on up to 222, so the single set bit falls in a different byte and
  // at a different position each time.
  for (int bit = 0; bit < 256; bit += 37)
    EXPECT_EQ(sc_isnonzero(power_of_two(bit).data()), 1) << bit;
  // Left uninitialised on purpose: sc_0 has to write the whole array for the comparison to hold.
  bytes32 z;
  sc_0(z.data());
  EXPECT_EQ(to_hex(z), to_hex(bytes32{}));
}

TEST(crypto_ops_scalar, arithmetic_agrees_with_libsodium)
{
  rng r;
  for (int iter = 0; iter < 2000; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    unsigned char wide[64], wide_copy[64];
    r.fill(wide, 64);
    // sc_reduce works in place, so the original is kept as the reference for the upper half.
    std::memcpy(wide_copy, wide, 64);
    bytes32 a, b, want, got;
    crypto_core_ed25519_scalar_reduce(a.data(), wide);
    sc_reduce(wide_copy);
    ASSERT_EQ(to_hex(wide_copy, 32), to_hex(a));
    // Only the low 32 bytes receive the result; the upper 32 must come back unchanged.
    ASSERT_EQ(to_hex(wide_copy + 32, 32), to_hex(wide + 32, 32));
    r.fill(wide, 64);
    crypto_core_ed25519_scalar_reduce(b.data(), wide);

    crypto_core_ed25519_scalar_add(want.data(), a.data(), b.data());
    sc_add(got.data(), a.data(), b.data());
    ASSERT_EQ(to_hex(got), to_hex(want));
    crypto_core_ed25519_scalar_sub(want.data(), a.data(), b.data());
    sc_sub(got.data(), a.data(), b.data());
    ASSERT_EQ(to_hex(got), to_hex(want));
    crypto_core_ed25519_scalar_mul(want.data(), a.data(), b.data());
    sc_mul(got.data(), a.data(), b.data());
    ASSERT_EQ(to_hex(got), to_hex(want));

    // Zero has no inverse. For any other a, the inverse comes from libsodium and only the product
    // is computed by the code under test.
    if (sc_isnonzero(a.data())) {
      bytes32 inv, product;
      ASSERT_EQ(crypto_core_ed25519_scalar_invert(inv.data(), a.data()), 0);
      sc_mul(product.data(), a.data(), inv.data());
      ASSERT_EQ(to_hex(product), to_hex(scalar_of(1)));
    }
  }
}

// Non-canonical inputs up to 2^256 - 1 are valid arithmetic inputs; the result
// must still be the canonical residue of the exact integer.
TEST(crypto_ops_scalar, arithmetic_on_any_32_bytes_agrees_with_big_numbers)
{
  rng r;
  std::unique_ptr<BN_CTX, bn_ctx_free> ctx(BN_CTX_new());
  for (int iter = 0; iter < 2000; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    bytes32 a = r.bytes(), b = r.bytes(), c = r.bytes();
    // Random bytes almost never reach the upper limit, so it is forced in. Every 28th iteration
    // has both a and c at 2^256 - 1.
    if (iter % 4 == 0)
      a = ones();
    if (iter % 7 == 0)
      c = ones();
    bn_ptr A = bn_le(a.data()), B = bn_le(b.data()), C = bn_le(c.data());
    bn_ptr t(BN_new());

    bytes32 s = a;
    sc_reduce32(s.data());
    ASSERT_EQ(to_hex(s), to_hex(bn_mod_l(A.get())));

    // The big-number side works on exact integers and reduces once at the end, so carries past 256
    // bits are kept: a + b can reach 2^257 - 2.
    BN_add(t.get(), A.get(), B.get());
    sc_add(s.data(), a.data(), b.data());
    ASSERT_EQ(to_hex(s), to_hex(bn_mod_l(t.get())));

    BN_sub(t.get(), A.get(), B.get());
    sc_sub(s.data(), a.data(), b.data());
    ASSERT_EQ(to_hex(s), to_hex(bn_mod_l(t.get())));

    BN_mul(t.get(), A.get(), B.get(), ctx.get());
    sc_mul(s.data(), a.data(), b.data());
    ASSERT_EQ(to_hex(s), to_hex(bn_mod_l(t.get())));

    // sc_muladd is a*b + c and sc_mulsub is c - a*b, with c as the last argument in both. At the
    // maximum, a*b + c is 2^512 - 2^256, which still fits 512 bits, while c - a*b can be negative.
    bn_ptr ab(BN_new()), u(BN_new());
    BN_mul(ab.get(), A.get(), B.get(), ctx.get());
    BN_add(u.get(), C.get(), ab.get());
    sc_muladd(s.data(), a.data(), b.data(), c.data());
    ASSERT_EQ(to_hex(s), to_hex(bn_mod_l(u.get())));
    BN_sub(u.get(), C.get(), ab.get());
    sc_mulsub(s.data(), a.data(), b.data(), c.data());
    ASSERT_EQ(to_hex(s), to_hex(bn_mod_l(u.get())));

    unsigned char wide[64];
    r.fill(wide, 64);
    if (iter % 5 == 0)
      std::memset(wide, 0xff, 64);
    bn_ptr W = bn_le(wide, 64);
    sc_reduce(wide);
    ASSERT_EQ(to_hex(wide, 32), to_hex(bn_mod_l(W.get())));
  }
}

TEST(crypto_ops_scalar, fused_forms_and_aliasing)
{
  rng r;
  for (int iter = 0; iter < 200; ++iter) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << iter);
    const bytes32 a = r.scalar(), b = r.scalar(), c = r.scalar();
    bytes32 ab, s;
    sc_mul(ab.data(), a.data(), b.data());
    // With c = a*b the subtraction must cancel to exactly zero, and below, with c = 0, sc_muladd
    // must equal sc_mul.
    sc_mulsub(s.data(), a.data(), b.data(), ab.data());
    ASSERT_EQ(to_hex(s), to_hex(bytes32{}));
    sc_muladd(s.data(), a.data(), b.data(), bytes32{}.data());
    ASSERT_EQ(to_hex(s), to_hex(ab));

    bytes32 want;
    sc_muladd(want.data(), a.data(), b.data(), c.data());
    struct case_t {
      int alias;  // 0: a, 1: b, 2: c
    } cases[] = {{0}, {1}, {2}};
    for (const auto &k : cases) {
      // Fresh copies for each round, because the call overwrites whichever input the output
      // aliases.
      bytes32 x = a, y = b, z = c;
      unsigned char *out = k.alias == 0 ? x.data() : k.alias == 1 ? y.data() : z.data();
      sc_muladd(out, x.data(), y.data(), z.data());
      ASSERT_EQ(to_hex(out), to_hex(want)) << k.alias;
    }
    bytes32 x = a, sum;
    sc_add(sum.data(), a.data(), a.data());
    // Output and both inputs are one buffer here, so a result byte written before all input is
    // read would corrupt the sum.
    sc_add(x.data(), x.data(), x.data());
    ASSERT_EQ(to_hex(x), to_hex(sum));
    x = a;
    sc_sub(x.data(), x.data(), x.data());
    ASSERT_EQ(to_hex(x), to_hex(bytes32{}));
  }
}
}  // namespace crypto_ops_scalar_test
}
