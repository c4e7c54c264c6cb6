/*
 * Checks the curve, scalar and hash operations of the rct layer against results obtained another
 * way: libsodium for point arithmetic, a direct Keccak call for hashes, and the group laws where
 * libsodium gives no answer. Random inputs come from a scalar_source that a test builds for itself
 * from the common seed plus its own offset, so tests do not influence one another and a failure
 * can be repeated. The failure tests compare the exception text, the log record and what is left
 * in the output. The fixture initialises libsodium before the first oracle call.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <sodium.h>

#include "crypto/crypto.h"
#include "crypto/keccak.h"
#include "ringct/rctOps.h"
#include "ringct/rct_test_util.h"

namespace
{
namespace rct_ops_test
{
using key_test::to_hex;

namespace
{
  // Tests add an offset from 0 to 10 to this value. Keep the offsets distinct, or two tests will
  // draw the same scalars.
  const uint64_t seed = 0x5eed0150;

  // libsodium as the independent oracle of the curve arithmetic. Its
  // multiplications refuse the identity as a result, so callers keep to
  // scalars and points where that cannot happen.
  rct::key sodium_base(const rct::key &a)
  {
    rct::key r;
    // The noclamp variant is needed because clamping would change bits of the scalar, and the
    // result would no longer be a·G for the given a.
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.bytes, a.bytes), 0);
    return r;
  }
  rct::key sodium_mult(const rct::key &P, const rct::key &a)
  {
    rct::key r;
    // libsodium takes the scalar before the point, the reverse of this helper and of
    // rct::scalarmultKey. It also refuses a P outside the prime-order subgroup, so torsioned
    // points cannot be checked through here.
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(r.bytes, a.bytes, P.bytes), 0);
    return r;
  }
  rct::key sodium_add(const rct::key &A, const rct::key &B)
  {
    rct::key r;
    // Addition only needs two valid points, so unlike the multiplications it may give the
    // identity.
    EXPECT_EQ(crypto_core_ed25519_add(r.bytes, A.bytes, B.bytes), 0);
    return r;
  }

  // Gives the plain 32-byte digest, which can be l or more. Expectations for scalar-valued hashes
  // therefore pass it through reduced().
  rct::key keccak_of(const void *data, size_t size)
  {
    rct::key k;
    keccak(static_cast<const uint8_t *>(data), size, k.bytes, 32);
    return k;
  }

  // Takes its key by value because sc_reduce32 works in place; the caller's key keeps its
  // unreduced bytes.
  rct::key reduced(rct::key k)
  {
    sc_reduce32(k.bytes);
    return k;
  }

  // (y = -1, x = 0): the point of order 2.
  rct::key order2_point()
  {
    // Encodings are little-endian: p = 2^255 - 19 would start with ed, so p - 1, which is -1,
    // starts with ec. The top bit of the last byte holds the sign of x and is clear.
    rct::key k = key_test::from_hex_as<rct::key>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    return k;
  }

  class rct_ops : public ::testing::Test
  {
  protected:
    // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure, so a repeated call must pass too.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  };
}

TEST_F(rct_ops, constants_have_their_defining_values)
{
  // The lowest byte comes first, so the closing 10 is bit 252: l is slightly more than 2^252.
  EXPECT_EQ(to_hex(rct::curveOrder()), "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  EXPECT_EQ(to_hex(rct::identity()), "0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(rct::I, rct::identity());

  // G is 1·B.
  ge_p3 B;
  ge_scalarmult_base(&B, rct::I.bytes);
  rct::key Genc;
  ge_p3_tobytes(Genc.bytes, &B);
  EXPECT_EQ(to_hex(Genc), to_hex(rct::G));

  // H = 8·P with P the point whose encoding is Keccak-256 of G's encoding.
  const rct::key hG = keccak_of(rct::G.bytes, 32);
  ge_p3 P;
  // Only about half of all 32-byte strings decode to a point, so this step can fail for an
  // arbitrary digest. The assertion stops the test before the multiplication would use a point
  // that was never decoded.
  ASSERT_EQ(ge_frombytes_vartime(&P, hG.bytes), 0);
  ge_p2 P2;
  // ge_mul8 reads projective coordinates and writes the completed form, hence a conversion on
  // either side. The factor 8 removes any torsion part of the hashed point and so puts H in the
  // prime-order subgroup.
  ge_p3_to_p2(&P2, &P);
  ge_p1p1 P8;
  ge_mul8(&P8, &P2);
  ge_p1p1_to_p2(&P2, &P8);
  rct::key Henc;
  ge_tobytes(Henc.bytes, &P2);
  EXPECT_EQ(to_hex(Henc), "8b655970153799af2aeadc9ff1add0ea6c7251d54154cfa92c173a0dd39c1f94");
  EXPECT_EQ(to_hex(Henc), to_hex(rct::H));
}

TEST_F(rct_ops, base_multiplication_reduces_its_scalar)
{
  // l reduces to 0, and 0·G is the identity.
  EXPECT_EQ(rct::scalarmultBaseKey(rct::curveOrder()), rct::I);
  rct::key ff;
  memset(ff.bytes, 0xff, 32);
  // All bits set gives 2^256 - 1, far above l and with the top bit set, which ge_scalarmult_base
  // does not accept. Agreement with the reduced value shows that reduction comes first.
  EXPECT_EQ(rct::scalarmultBaseKey(ff), rct::scalarmultBaseKey(reduced(ff)));

  rct_test::scalar_source src(seed);
  for (int i = 0; i < 16; ++i)
  {
    const rct::key a = src.scalar();
    rct::key a_plus_l;
    sc_0(a_plus_l.bytes);
    // a + l computed bytewise; a < l and l < 2^253, so it fits in 32 bytes.
    unsigned carry = 0;
    const rct::key l = rct::curveOrder();
    for (int j = 0; j < 32; ++j)
    {
      // Adds one byte pair and the carry from below. With a byte 20 hex and the first byte ed of
      // l, the sum is 10d: 0d is stored and 1 is carried on.
      const unsigned s = a.bytes[j] + l.bytes[j] + carry;
      a_plus_l.bytes[j] = static_cast<unsigned char>(s);
      carry = s >> 8;
    }
    rct::key aG;
    rct::scalarmultBase(aG, a);
    EXPECT_EQ(to_hex(aG), to_hex(sodium_base(a))) << "seed " << seed << " round " << i;
    // a and a + l are the same residue mod l, so both must give one point.
    EXPECT_EQ(rct::scalarmultBaseKey(a_plus_l), aG) << "seed " << seed << " round " << i;
    // equalKeys compares bytes and not residues, so the two forms of the same scalar count as
    // different.
    EXPECT_FALSE(rct::equalKeys(a, a_plus_l));
    EXPECT_TRUE(rct::equalKeys(a, a));
  }
}

TEST_F(rct_ops, variable_base_multiplications_match_libsodium)
{
  rct_test::scalar_source src(seed + 1);
  for (int i = 0; i < 16; ++i)
  {
    const rct::key P = rct::scalarmultBaseKey(src.scalar());
    const rct::key a = src.scalar();
    const rct::key expected = sodium_mult(P, a);
    rct::key aP;
    rct::scalarmultKey(aP, P, a);
    EXPECT_EQ(to_hex(aP), to_hex(expected)) << "seed " << seed + 1 << " round " << i;
    EXPECT_EQ(rct::scalarmultKey(P, a), expected);
    // Holds because P is a multiple of G and so has an order dividing l. The expectation is
    // written as the identity since libsodium would report an error for this product.
    EXPECT_EQ(rct::scalarmultKey(P, rct::curveOrder()), rct::I);
    EXPECT_EQ(to_hex(rct::scalarmultByH(a)), to_hex(sodium_mult(rct::H, a)));
  }
}

TEST_F(rct_ops, cofactor_multiplication_clears_torsion)
{
  rct_test::scalar_source src(seed + 2);
  const rct::key P = rct::scalarmultBaseKey(src.scalar());
  // The identity is encoded as 01 followed by zeros, which read as a scalar is 1. Replacing the
  // first byte turns it into the scalar 8.
  rct::key eight = rct::I;
  eight.bytes[0] = 8;
  const rct::key expected = rct::scalarmultKey(P, eight);
  EXPECT_EQ(rct::scalarmult8(P), expected);
  ge_p3 p3;
  // This overload leaves the result as a ge_p3, which has to be encoded before it can be compared.
  rct::scalarmult8(p3, P);
  rct::key enc;
  ge_p3_tobytes(enc.bytes, &p3);
  EXPECT_EQ(enc, expected);

  // A torsioned copy of P multiplies to the same point.
  const rct::key Pt = rct::addKeys(P, order2_point());
  // With T the point of order 2, 8·(P + T) = 8·P + 4·(2·T) = 8·P. The encodings of P + T and P
  // must still differ, or the next check would show nothing.
  EXPECT_NE(Pt, P);
  EXPECT_EQ(rct::scalarmult8(Pt), expected);
  EXPECT_EQ(rct::scalarmult8(order2_point()), rct::I);
}

TEST_F(rct_ops, subgroup_test_accepts_only_prime_order_points)
{
  rct_test::scalar_source src(seed + 3);
  const rct::key P = rct::scalarmultBaseKey(src.scalar());
  const rct::key zero{};
  struct case_t
  {
    const char *what;
    // The identity belongs among the accepted keys: its order is 1, but l times it is still the
    // identity, which is all that membership asks.
    rct::key k;
    bool expected;
  } cases[] = {
      {"G", rct::G, true},
      {"H", rct::H, true},
      {"identity", rct::I, true},
      {"random multiple of G", P, true},
      {"all-zero encoding (order 4)", zero, false},
      {"point of order 2", order2_point(), false},
      {"multiple of G plus torsion", rct::addKeys(P, order2_point()), false},
      {"undecodable", rct_test::undecodable(), false},
  };
  for (const case_t &c : cases)
  {
    // An undecodable key has to give false here and not an exception, unlike the arithmetic
    // functions, which throw for it.
    EXPECT_EQ(rct::isInMainSubgroup(c.k), c.expected) << c.what;
    ge_p3 R;
    // Only the returned flag is compared; R is there because the function needs somewhere to put
    // the decoded point.
    EXPECT_EQ(rct::decodeAndCheckOrder(R, c.k), c.expected) << c.what;
  }
}

TEST_F(rct_ops, additions_match_libsodium_and_group_laws)
{
  rct_test::scalar_source src(seed + 4);
  const rct::key A = rct::scalarmultBaseKey(src.scalar());
  const rct::key B = rct::scalarmultBaseKey(src.scalar());
  const rct::key C = rct::scalarmultBaseKey(src.scalar());

  rct::key AB;
  rct::addKeys(AB, A, B);
  EXPECT_EQ(to_hex(AB), to_hex(sodium_add(A, B)));
  EXPECT_EQ(rct::addKeys(A, B), AB);
  // The vector form must give (A + B) + C, and the next two lines fix its edges: one element is
  // returned as it is, and no elements give the identity.
  EXPECT_EQ(rct::addKeys(rct::keyV{A, B, C}), sodium_add(AB, C));
  EXPECT_EQ(rct::addKeys(rct::keyV{A}), A);
  EXPECT_EQ(rct::addKeys(rct::keyV{}), rct::I);

  rct::key sum;
  rct::totalKeys(sum, {A, B, C});
  EXPECT_EQ(sum, sodium_add(AB, C));
  // sum still holds A + B + C here, so an empty list has to overwrite the output with the identity
  // and may not leave it alone.
  rct::totalKeys(sum, {});
  EXPECT_EQ(sum, rct::I);

  rct::key diff;
  rct::subKeys(diff, AB, B);
  // Keys are compared as bytes, so (A + B) - B must come back in the very encoding A had.
  EXPECT_EQ(diff, A);
  rct::subKeys(diff, A, A);
  EXPECT_EQ(diff, rct::I);
  EXPECT_EQ(rct::addKeys(A, rct::I), A);

  const rct::key a = src.scalar();
  rct::key aGB;
  // Computes a·G + B: the scalar multiplies G, and B is added as it stands.
  rct::addKeysBase(aGB, a, B);
  EXPECT_EQ(aGB, sodium_add(sodium_base(a), B));
}

TEST_F(rct_ops, multi_scalar_forms_equal_their_sums_of_products)
{
  rct_test::scalar_source src(seed + 5);
  const rct::key a = src.scalar(), b = src.scalar(), c = src.scalar();
  const rct::key A = rct::scalarmultBaseKey(src.scalar());
  const rct::key B = rct::scalarmultBaseKey(src.scalar());
  const rct::key D = rct::scalarmultBaseKey(src.scalar());
  // The scalars and points are drawn independently, so a form that paired a scalar with the wrong
  // point would give a different sum.
  const rct::key aA = sodium_mult(A, a), bB = sodium_mult(B, b), cD = sodium_mult(D, c), aG = sodium_base(a);

  // Each table is computed once from its point and then reused by the calls below. A table must be
  // filled by precomp before an addKeys form reads it.
  ge_dsmp Ai, Bi, Di;
  rct::precomp(Ai, A);
  rct::precomp(Bi, B);
  rct::precomp(Di, D);

  rct::key out;
  rct::addKeys2(out, a, b, B);
  EXPECT_EQ(out, sodium_add(aG, bB)) << "addKeys2";
  EXPECT_EQ(out, rct::addKeys(rct::scalarmultBaseKey(a), rct::scalarmultKey(B, b)));
  // Here A is passed as an encoded key and only B as a table; the call after it takes both as
  // tables. Both must reach a·A + b·B.
  rct::addKeys3(out, a, A, b, Bi);
  EXPECT_EQ(out, sodium_add(aA, bB)) << "addKeys3, one table";
  rct::addKeys3(out, a, Ai, b, Bi);
  EXPECT_EQ(out, sodium_add(aA, bB)) << "addKeys3, two tables";
  rct::addKeysTripleBase(out, a, b, Bi, c, Di);
  EXPECT_EQ(out, sodium_add(sodium_add(aG, bB), cD)) << "addKeysTripleBase";
  rct::addKeysTriple(out, a, Ai, b, Bi, c, Di);
  EXPECT_EQ(out, sodium_add(sodium_add(aA, bB), cD)) << "addKeysTriple";
}

TEST_F(rct_ops, undecodable_points_throw_the_number_of_their_check)
{
  const rct::key bad = rct_test::undecodable();
  rct_test::scalar_source src(seed + 6);
  const rct::key good = rct::scalarmultBaseKey(src.scalar());
  const rct::key s = src.scalar();
  ge_dsmp table;
  // A valid table for the second point, so that in the addKeys3 case A is the only thing that can
  // fail.
  rct::precomp(table, good);

  // Each call writes into `out`, which must keep its sentinel on failure.
  struct case_t
  {
    const char *what;
    // Receives the sentinel key. Cases whose result is a ge_p3 or a table leave the parameter
    // unused.
    std::function<void(rct::key &out)> call;
    // The number expected at the end of the message. Forms can share one: 434 stands for a bad B
    // in addKeys and in addKeysBase. With both operands bad, it also reveals which is decoded
    // first.
    int number;
  } cases[] = {
      {"scalarmultKey, out-parameter", [&](rct::key &out) { rct::scalarmultKey(out, bad, s); }, 371},
      {"scalarmultKey, returning", [&](rct::key &out) { out = rct::scalarmultKey(bad, s); }, 380},
      {"scalarmult8, returning", [&](rct::key &out) { out = rct::scalarmult8(bad); }, 400},
      {"scalarmult8, into ge_p3", [&](rct::key &) { ge_p3 r; rct::scalarmult8(r, bad); }, 415},
      {"addKeys, B bad", [&](rct::key &out) { rct::addKeys(out, good, bad); }, 434},
      {"addKeys, both bad: B is decoded first", [&](rct::key &out) { rct::addKeys(out, bad, bad); }, 434},
      {"addKeys, returning, B bad", [&](rct::key &out) { out = rct::addKeys(good, bad); }, 434},
      {"addKeysBase, B bad", [&](rct::key &out) { rct::addKeysBase(out, s, bad); }, 434},
      {"addKeys, A bad", [&](rct::key &out) { rct::addKeys(out, bad, good); }, 435},
      {"addKeys vector, first bad", [&](rct::key &out) { out = rct::addKeys(rct::keyV{bad, good}); }, 454},
      {"addKeys vector, later bad", [&](rct::key &out) { out = rct::addKeys(rct::keyV{good, good, bad}); }, 457},
      {"addKeys2, B bad", [&](rct::key &out) { rct::addKeys2(out, s, s, bad); }, 481},
      {"precomp, B bad", [&](rct::key &) { ge_dsmp t; rct::precomp(t, bad); }, 490},
      {"addKeys3, A bad", [&](rct::key &out) { rct::addKeys3(out, s, bad, s, table); }, 500},
      {"subKeys, B bad", [&](rct::key &out) { rct::subKeys(out, good, bad); }, 536},
      {"subKeys, both bad: B is decoded first", [&](rct::key &out) { rct::subKeys(out, bad, bad); }, 536},
      {"subKeys, A bad", [&](rct::key &out) { rct::subKeys(out, bad, good); }, 537},
  };

  rct_test::records log;
  for (const case_t &c : cases)
  {
    const std::string expected = "ge_frombytes_vartime failed at " + std::to_string(c.number);
    // H is a valid point, so a partial or zeroed result would be noticed.
    rct::key out = rct::H;
    try
    {
      c.call(out);
      ADD_FAILURE() << c.what << ": no exception";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_EQ(std::string(e.what()), expected) << c.what;
    }
    EXPECT_EQ(out, rct::H) << c.what << ": output changed";
    // take() has to hand over the records and leave the log empty, because every case expects
    // exactly one.
    const std::vector<rct_test::record_t> lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].level, el::Level::Warning) << c.what;
    EXPECT_EQ(lines[0].category, "ringct") << c.what;
    EXPECT_EQ(lines[0].message, expected) << c.what;
  }
}

TEST_F(rct_ops, total_keeps_the_sum_before_an_undecodable_element)
{
  rct_test::scalar_source src(seed + 7);
  const rct::key A = rct::scalarmultBaseKey(src.scalar());
  const rct::key B = rct::scalarmultBaseKey(src.scalar());
  rct_test::records log;
  rct::key sum;
  try
  {
    // A and B are added before the third element fails, and the last A is never reached. The
    // output is thus changed despite the exception, in contrast to the single operations above.
    rct::totalKeys(sum, {A, B, rct_test::undecodable(), A});
    ADD_FAILURE() << "no exception";
  }
  catch (const std::runtime_error &e)
  {
    // 434 is the number addKeys reports for its second operand, so the new element is the second
    // operand and the running sum the first.
    EXPECT_STREQ(e.what(), "ge_frombytes_vartime failed at 434");
  }
  EXPECT_EQ(sum, rct::addKeys(A, B));
}

TEST_F(rct_ops, random_generators_give_scalars_below_l)
{
  rct_test::records log("*:ERROR");
  try
  {
    rct::skvGen(0);
    ADD_FAILURE() << "no exception";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ(e.what(), "0 keys requested");
  }
  const std::vector<rct_test::record_t> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  // A request for no keys is logged as an error, whereas decoding failures are logged as warnings.
  EXPECT_EQ(lines[0].level, el::Level::Error);
  EXPECT_EQ(lines[0].category, "ringct");
  EXPECT_EQ(lines[0].message, "0 keys requested");

  const rct::key zero{};
  const rct::keyV one = rct::skvGen(1);
  ASSERT_EQ(one.size(), 1u);
  // sc_check returns 0 exactly when the scalar is below l.
  EXPECT_EQ(sc_check(one[0].bytes), 0);
  EXPECT_NE(one[0], zero);
  const rct::keyV many = rct::skvGen(4);
  ASSERT_EQ(many.size(), 4u);
  // Two independent draws of this size coincide with negligible probability, so the check does not
  // fail by chance.
  EXPECT_NE(many[0], many[1]);

  rct::key sk, pk;
  rct::skpkGen(sk, pk);
  EXPECT_EQ(sc_check(sk.bytes), 0);
  EXPECT_EQ(pk, rct::scalarmultBaseKey(sk));
  const auto pair = rct::skpkGen();
  EXPECT_EQ(std::get<1>(pair), rct::scalarmultBaseKey(std::get<0>(pair)));
  EXPECT_TRUE(rct::isInMainSubgroup(rct::pointGen()));

  // The limit itself is excluded: 1 leaves 0 as the only result, and ~0ull allows everything up to
  // 2^64 - 2.
  for (const rct::cvn_amount limit : {1ull, 2ull, 1000ull, ~0ull})
    EXPECT_LT(rct::randomAmountBelow(limit), limit);
  // No unsigned amount lies below 0, so this limit has to be refused.
  EXPECT_THROW(rct::randomAmountBelow(0), std::invalid_argument);

  // The first argument is the number of rows and the second the number of columns. Storage is by
  // column, so the outer vector has 3 entries of 2 keys each.
  const rct::keyM m = rct::makeKeyM(2, 3);
  ASSERT_EQ(m.size(), 3u);
  for (const rct::keyV &col : m)
  {
    ASSERT_EQ(col.size(), 2u);
    EXPECT_EQ(col[0], zero);
    EXPECT_EQ(col[1], zero);
  }
}

TEST_F(rct_ops, hashes_cover_their_bytes_in_order)
{
  rct_test::scalar_source src(seed + 8);
  const rct::key A = src.scalar(), B = src.scalar();
  unsigned char AB[64];
  memcpy(AB, A.bytes, 32);
  memcpy(AB + 32, B.bytes, 32);
  rct::key64 keys64;
  for (rct::key &k : keys64)
    k = src.scalar();
  // The two entries mirror each other, which makes the order visible: dest before mask gives A B B
  // A, mask before dest would give B A A B.
  const rct::ctkeyV ct{{A, B}, {B, A}};
  unsigned char ct_bytes[128];
  memcpy(ct_bytes, A.bytes, 32);
  memcpy(ct_bytes + 32, B.bytes, 32);
  memcpy(ct_bytes + 64, B.bytes, 32);
  memcpy(ct_bytes + 96, A.bytes, 32);

  // Keccak-256 of the empty string, as published with Keccak.
  const rct::key empty = key_test::from_hex_as<rct::key>("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  rct::key out, out2;
  // The byte form and the keyV form of (A, B) must both hash the same 64 bytes, so no count or
  // separator goes into a key vector's hash.
  rct::cn_fast_hash_bytes(out, AB, 64);
  rct::hash_to_scalar_bytes(out2, AB, 64);
  rct::key from_key, scalar_from_key;
  rct::cn_fast_hash_key(from_key, A);
  rct::hash_to_scalar(scalar_from_key, A);

  struct case_t
  {
    const char *what;
    // got is computed while the table is being built; the loop below only compares. For the scalar
    // rows the expected value is the same digest reduced mod l.
    rct::key got, expected;
  } cases[] = {
      {"empty keyV", rct::cn_fast_hash_keyV({}), empty},
      {"empty keyV, scalar", rct::hash_to_scalar_keyV({}), reduced(empty)},
      {"bytes", out, keccak_of(AB, 64)},
      {"bytes, scalar", out2, reduced(keccak_of(AB, 64))},
      {"keyV (A, B)", rct::cn_fast_hash_keyV({A, B}), keccak_of(AB, 64)},
      {"keyV (A, B), scalar", rct::hash_to_scalar_keyV({A, B}), reduced(keccak_of(AB, 64))},
      {"one key", from_key, keccak_of(A.bytes, 32)},
      {"one key, returning", rct::cn_fast_hash_key(A), keccak_of(A.bytes, 32)},
      {"one key, scalar", scalar_from_key, reduced(keccak_of(A.bytes, 32))},
      {"one key, scalar, returning", rct::hash_to_scalar(A), reduced(keccak_of(A.bytes, 32))},
      {"128 bytes", rct::cn_fast_hash_128bytes(ct_bytes), keccak_of(ct_bytes, 128)},
      {"128 bytes, scalar", rct::hash_to_scalar_128bytes(ct_bytes), reduced(keccak_of(ct_bytes, 128))},
      {"ctkeyV dest then mask", rct::cn_fast_hash_ctkeyV(ct), keccak_of(ct_bytes, 128)},
      {"ctkeyV, scalar", rct::hash_to_scalar_ctkeyV(ct), reduced(keccak_of(ct_bytes, 128))},
      {"64 keys", rct::cn_fast_hash_64keys(keys64), keccak_of(keys64, sizeof(keys64))},
      {"64 keys, scalar", rct::hash_to_scalar_64keys(keys64), reduced(keccak_of(keys64, sizeof(keys64)))},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(to_hex(c.got), to_hex(c.expected)) << c.what;
}

TEST_F(rct_ops, hash_to_point_is_the_key_image_base)
{
  // A key image is x·Hp(P); the key-image code of the crypto layer and this
  // map must agree on Hp.
  rct_test::scalar_source src(seed + 9);
  const rct::key x = src.scalar();
  const rct::key P = rct::scalarmultBaseKey(x);
  crypto::key_image image;
  // P has to be x·G here, since the image is computed from the public key and the secret key
  // together.
  crypto::generate_key_image(rct::rct2pk(P), rct::rct2sk(x), image);

  ge_p3 hp;
  rct::hash_to_p3(hp, P);
  rct::key hp_enc;
  ge_p3_tobytes(hp_enc.bytes, &hp);
  // scalarmultKey needs the encoded point, and membership in the subgroup means that the image has
  // no torsion part.
  EXPECT_TRUE(rct::isInMainSubgroup(hp_enc));
  EXPECT_EQ(to_hex(rct::scalarmultKey(hp_enc, x)), to_hex(image));
}

TEST_F(rct_ops, reduce_copy_works_in_place_and_agrees_with_reduce)
{
  rct::key l = rct::curveOrder();
  // Source and destination are the same buffer, so the function must not overwrite input it still
  // has to read. l itself reduces to 0.
  sc_reduce32copy(l.bytes, l.bytes);
  EXPECT_EQ(l, rct::key{});

  rct_test::scalar_source src(seed + 10);
  for (int i = 0; i < 8; ++i)
  {
    rct::key raw;
    for (size_t j = 0; j < 32; j += 8)
    {
      // Four 64-bit words fill all 256 bits. As l is about 2^252, roughly 15 of 16 such values are
      // l or more and really need reducing.
      const uint64_t w = src.u64();
      memcpy(raw.bytes + j, &w, 8);
    }
    rct::key out;
    sc_reduce32copy(out.bytes, raw.bytes);
    EXPECT_EQ(out, reduced(raw)) << "seed " << seed + 10 << " round " << i;
    // The in-place call comes last because it destroys raw, which the comparison above still
    // needs.
    sc_reduce32copy(raw.bytes, raw.bytes);
    EXPECT_EQ(raw, out);
  }
}
}  // namespace rct_ops_test
}
