/*
 * Checks the RingCT signature code by signing with freshly made keys, verifying the result, then
 * damaging one thing at a time and expecting refusal. Where a second opinion is possible, the
 * tests compute it themselves: a CLSAG verifier built on libsodium point arithmetic, and the
 * pre-signature message assembled byte by byte from the signature's fields. Small builders in the
 * anonymous namespaces prepare inputs and expected values, while whole signatures and log capture
 * come from the test utility header. Most refusals are checked twice, by the return value or
 * exception and by the logged reason, so a record object has to exist before the call it observes.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <sodium.h>

#include "crypto/hash.h"
#include "ringct/rctSigs_test_util.h"

namespace
{
namespace rctSigs_test
{
using rctsigs_test::records;
using rctsigs_test::software_device;

namespace
{
  // As a scalar, the group order is congruent to zero but not reduced, being the smallest value
  // outside the canonical range. The tests plant it in responses and challenges to reach the range
  // checks.
  rct::key curve_order() { return rct::curveOrder(); }

  // Returns the hash-to-point result in its 32-byte encoded form, which both the libsodium helpers
  // and rct::scalarmultKey take as input.
  rct::key hp_key(const rct::key &P)
  {
    ge_p3 p;
    rct::hash_to_p3(p, P);
    rct::key k;
    ge_p3_tobytes(k.bytes, &p);
    return k;
  }

  // Builds a domain separator as a hash input slot: the characters come first and zeros fill the
  // rest. "CLSAG_agg_0" takes 11 bytes and leaves 21 zeros. The terminator is not copied, and the
  // name must fit in 32 bytes.
  rct::key domain(const char *name)
  {
    rct::key k{};
    memcpy(k.bytes, name, strlen(name));
    return k;
  }

  // --- a second CLSAG verifier over libsodium's point arithmetic --------------------

  rct::key s_base(const rct::key &a)
  {
    // The noclamp variant is needed because signature scalars are plain values modulo the group
    // order; clamping would alter their bits and give a different product. libsodium reports
    // failure for a zero scalar, which would show up here as a test failure.
    rct::key r;
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.bytes, a.bytes), 0);
    return r;
  }
  rct::key s_mult(const rct::key &P, const rct::key &a)
  {
    // libsodium also refuses points of small order and products equal to the identity, so this
    // helper suits well-formed signatures and not the malformed ones tested further down.
    rct::key r;
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(r.bytes, a.bytes, P.bytes), 0);
    return r;
  }
  rct::key s_add(const rct::key &A, const rct::key &B)
  {
    rct::key r;
    EXPECT_EQ(crypto_core_ed25519_add(r.bytes, A.bytes, B.bytes), 0);
    return r;
  }
  rct::key s_sub(const rct::key &A, const rct::key &B)
  {
    rct::key r;
    EXPECT_EQ(crypto_core_ed25519_sub(r.bytes, A.bytes, B.bytes), 0);
    return r;
  }
  rct::key s_mul(const rct::key &a, const rct::key &b)
  {
    rct::key r;
    crypto_core_ed25519_scalar_mul(r.bytes, a.bytes, b.bytes);
    return r;
  }

  // The verification equations written out term by term: six separate
  // products per member instead of the multi-scalar passes.
  bool oracle_clsag_verify(const rct::key &message, const rct::clsag &sig, const rct::ctkeyV &ring,
                           const rct::key &C_offset)
  {
    // Ring size n fixes every slot position in the two hash inputs below, so the response count is
    // compared with it before anything is indexed.
    const size_t n = ring.size();
    if (sig.s.size() != n)
      return false;
    // The scalar 8 in little-endian form. The signature carries D divided by 8, so the equations
    // need 8·D, while the aggregation hash takes D as stored.
    rct::key eight{};
    eight.bytes[0] = 8;
    const rct::key D8 = s_mult(sig.D, eight);
    rct::keyV agg(2 * n + 4);
    for (size_t i = 0; i < n; ++i)
    {
      agg[1 + i] = ring[i].dest;
      agg[1 + n + i] = ring[i].mask;
    }
    agg[2 * n + 1] = sig.I;
    agg[2 * n + 2] = sig.D;
    agg[2 * n + 3] = C_offset;
    // Both aggregation coefficients hash the same data and differ only in slot 0, so the second
    // one needs just that slot rewritten.
    agg[0] = domain("CLSAG_agg_0");
    const rct::key mu_P = rct::hash_to_scalar_keyV(agg);
    agg[0] = domain("CLSAG_agg_1");
    const rct::key mu_C = rct::hash_to_scalar_keyV(agg);
    // One slot more than the aggregation input: domain, keys, commitments, offset, message, and
    // the two points of the current member. For n = 2 those points land in slots 7 and 8, the only
    // ones that change between rounds.
    rct::keyV round(2 * n + 5);
    round[0] = domain("CLSAG_round");
    for (size_t i = 0; i < n; ++i)
    {
      round[1 + i] = ring[i].dest;
      round[1 + n + i] = ring[i].mask;
    }
    round[2 * n + 1] = C_offset;
    round[2 * n + 2] = message;
    // The challenge runs once around the ring: each member's two points are hashed into the
    // challenge for the next member. A valid signature closes the loop, so the value after the
    // last member equals the starting c1.
    rct::key c = sig.c1;
    for (size_t i = 0; i < n; ++i)
    {
      const rct::key c_p = s_mul(mu_P, c), c_c = s_mul(mu_C, c);
      // At the real member both commitments hold the same amount, so the H parts cancel and a
      // multiple of G remains, with the difference of the masks as its secret.
      const rct::key C_diff = s_sub(ring[i].mask, C_offset);
      round[2 * n + 3] = s_add(s_add(s_base(sig.s[i]), s_mult(ring[i].dest, c_p)), s_mult(C_diff, c_c));
      round[2 * n + 4] =
          s_add(s_add(s_mult(hp_key(ring[i].dest), sig.s[i]), s_mult(sig.I, c_p)), s_mult(D8, c_c));
      c = rct::hash_to_scalar_keyV(round);
    }
    return c == sig.c1;
  }

  // What a CLSAG call needs: the ring, the real member's secrets, and the pseudo output C_offset
  // together with its mask a.
  struct clsag_input_t
  {
    rct::ctkeyV ring;
    rct::ctkey sk;
    rct::key a;
    rct::key C_offset;
  };

  // A ring of n with the real member at l, and a pseudo output of the same
  // amount under another mask.
  clsag_input_t clsag_input(size_t n, size_t l)
  {
    // The pseudo output must reuse this amount. With a different one, the commitment difference
    // would keep an H component and the signature could not verify.
    const rctsigs_test::owned_t real = rctsigs_test::owned(123456);
    clsag_input_t in;
    in.ring = rctsigs_test::ring_around(real.pk, n, l);
    in.sk = real.sk;
    in.a = rct::skGen();
    rct::genC(in.C_offset, in.a, real.amount);
    return in;
  }
}

// --- CLSAG -------------------------------------------------------------------------------

TEST(rct_sigs_clsag, signatures_verify_for_every_ring_shape_and_agree_with_a_term_by_term_verifier)
{
  // Pairs of ring size and real position. They cover the single-member ring as well as the first,
  // a middle and the last position, where the challenge loop starts or wraps differently.
  struct case_t
  {
    size_t n, l;
  } cases[] = {{1, 0}, {2, 0}, {2, 1}, {4, 1}, {4, 3}, {11, 0}, {16, 7}, {16, 15}};
  for (const case_t &c : cases)
  {
    const clsag_input_t in = clsag_input(c.n, c.l);
    const rct::key message = rct::skGen();
    const rct::clsag sig = rct::proveRctCLSAGSimple(message, in.ring, in.sk, in.a, in.C_offset,
                                                    static_cast<unsigned int>(c.l), software_device());
    ASSERT_EQ(sig.s.size(), c.n);
    // The key image depends on the real key pair alone, so it can be computed without looking at
    // the ring or the signature.
    EXPECT_EQ(sig.I, rctsigs_test::key_image(in.sk, in.ring[c.l])) << "n " << c.n;
    EXPECT_TRUE(rct::verRctCLSAGSimple(message, sig, in.ring, in.C_offset)) << "n " << c.n << " l " << c.l;
    EXPECT_TRUE(oracle_clsag_verify(message, sig, in.ring, in.C_offset)) << "n " << c.n << " l " << c.l;

    rct::key other = message;
    // One flipped bit is enough, since the message enters the hash of each round.
    other.bytes[5] ^= 1;
    EXPECT_FALSE(rct::verRctCLSAGSimple(other, sig, in.ring, in.C_offset));
    // Adding H raises the committed amount by one and leaves the mask as it was, so this checks
    // that the signature is tied to the amount.
    EXPECT_FALSE(rct::verRctCLSAGSimple(message, sig, in.ring, rct::addKeys(in.C_offset, rct::H)));
    rct::ctkeyV changed = in.ring;
    // Adding G shifts the mask of member 0 by one. That member is a decoy in some cases and the
    // real one in others, and verification has to fail in both.
    changed[0].mask = rct::addKeys(changed[0].mask, rct::G);
    EXPECT_FALSE(rct::verRctCLSAGSimple(message, sig, changed, in.C_offset));
    // A swap needs two members. It leaves the set of members unchanged, so the failure shows that
    // their order is bound too.
    if (c.n >= 2)
    {
      rct::ctkeyV swapped = in.ring;
      std::swap(swapped[0], swapped[1]);
      EXPECT_FALSE(rct::verRctCLSAGSimple(message, sig, swapped, in.C_offset)) << "n " << c.n;
    }
  }
}

TEST(rct_sigs_clsag, signer_refuses_bad_shapes)
{
  const clsag_input_t in = clsag_input(4, 1);
  // P, C and Cn all get four entries. The calls below are expected to stop at the shape checks, so
  // C can hold the plain ring commitments and z can be random.
  rct::keyV P, C, Cn;
  for (const rct::ctkey &m : in.ring)
  {
    P.push_back(m.dest);
    Cn.push_back(m.mask);
    C.push_back(m.mask);
  }
  const rct::key z = rct::skGen();
  // Each row breaks one condition against a ring of 4: three commitments, five original
  // commitments, or index 4 where 3 is the last valid one.
  struct case_t
  {
    rct::keyV C, Cn;
    unsigned int l;
    const char *what;
  } cases[] = {
      {rct::keyV(3), Cn, 1, "Signing and commitment key vector sizes must match!"},
      {C, rct::keyV(5), 1, "Signing and commitment key vector sizes must match!"},
      {C, Cn, 4, "Signing index out of range!"},
  };
  for (const case_t &c : cases)
  {
    records log;
    try
    {
      rct::CLSAG_Gen(rct::skGen(), P, in.sk.dest, c.C, z, c.Cn, in.C_offset, c.l, software_device());
      // Reached only when the call returned without throwing, which would otherwise pass
      // unnoticed.
      ADD_FAILURE() << c.what;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_TRUE(log.saw("ringct", c.what)) << c.what;
  }
  try
  {
    // With an empty ring all vector sizes agree at zero, so the size checks have nothing to object
    // to. Index 0 is already outside a ring of size 0, hence the index message.
    rct::CLSAG_Gen(rct::skGen(), {}, in.sk.dest, {}, z, {}, in.C_offset, 0, software_device());
    ADD_FAILURE() << "an empty ring was signed";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ(e.what(), "Signing index out of range!");
  }
  // The wrapper has to throw on an empty ring as well; here only the exception type is pinned, not
  // its text.
  EXPECT_THROW(rct::proveRctCLSAGSimple(rct::skGen(), {}, in.sk, in.a, in.C_offset, 0, software_device()),
               std::runtime_error);
}

TEST(rct_sigs_clsag, verifier_rejects_malformed_signatures_with_their_reason)
{
  const clsag_input_t in = clsag_input(5, 2);
  const rct::key message = rct::skGen();
  const rct::clsag good =
      rct::proveRctCLSAGSimple(message, in.ring, in.sk, in.a, in.C_offset, 2, software_device());
  // If the untouched signature did not verify, the rejections below would prove nothing.
  ASSERT_TRUE(rct::verRctCLSAGSimple(message, good, in.ring, in.C_offset));

  // A point of order 8 disappears when D is multiplied back by 8.
  const rct::key order8 =
      key_test::from_hex_as<rct::key>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  // Each change receives copies of the signature, the ring and the offset, and damages one of
  // them. The expected reason ties the refusal to a particular check, so a case cannot pass by
  // failing somewhere else.
  struct case_t
  {
    const char *name;
    std::function<void(rct::clsag &, rct::ctkeyV &, rct::key &)> change;
    const char *message; // nullptr: false without a message of its own
  } cases[] = {
      {"short s", [](rct::clsag &s, rct::ctkeyV &, rct::key &) { s.s.pop_back(); },
       "Signature scalar vector is the wrong size!"},
      {"s[0] = l", [](rct::clsag &s, rct::ctkeyV &, rct::key &) { s.s[0] = curve_order(); }, "Bad signature scalar!"},
      {"c1 = l", [](rct::clsag &s, rct::ctkeyV &, rct::key &) { s.c1 = curve_order(); }, "Bad signature commitment!"},
      {"I identity", [](rct::clsag &s, rct::ctkeyV &, rct::key &) { s.I = rct::identity(); }, "Bad key image!"},
      {"D identity", [](rct::clsag &s, rct::ctkeyV &, rct::key &) { s.D = rct::identity(); },
       "Bad auxiliary key image!"},
      {"D of order 8", [&](rct::clsag &s, rct::ctkeyV &, rct::key &) { s.D = order8; }, "Bad auxiliary key image!"},
      {"C_offset undecodable", [](rct::clsag &, rct::ctkeyV &, rct::key &C) { C = rct_test::undecodable(); },
       "point conv failed"},
      {"ring commitment undecodable", [](rct::clsag &, rct::ctkeyV &r, rct::key &) { r[3].mask = rct_test::undecodable(); },
       "point conv failed"},
      {"ring key undecodable", [](rct::clsag &, rct::ctkeyV &r, rct::key &) { r[4].dest = rct_test::undecodable(); },
       nullptr},
      {"D undecodable", [](rct::clsag &s, rct::ctkeyV &, rct::key &) { s.D = rct_test::undecodable(); }, nullptr},
      {"D stored in full", [](rct::clsag &s, rct::ctkeyV &, rct::key &) { s.D = rct::scalarmult8(s.D); }, nullptr},
      {"empty ring", [](rct::clsag &, rct::ctkeyV &r, rct::key &) { r.clear(); }, "Empty pubs"},
  };
  for (const case_t &c : cases)
  {
    // Fresh copies for each row keep one row's damage from leaking into the next.
    rct::clsag sig = good;
    rct::ctkeyV ring = in.ring;
    rct::key C = in.C_offset;
    c.change(sig, ring, C);
    records log;
    // Starting from true means that a call which throws leaves ok set, so the expectation after it
    // fails as well.
    bool ok = true;
    // Undecodable points must lead to a false result and not to an exception escaping the
    // verifier.
    EXPECT_NO_THROW(ok = rct::verRctCLSAGSimple(message, sig, ring, C)) << c.name;
    EXPECT_FALSE(ok) << c.name;
    if (c.message)
    {
      EXPECT_TRUE(log.saw("ringct", c.message)) << c.name;
    }
  }
}

// --- MLSAG -------------------------------------------------------------------------------

TEST(rct_sigs_mlsag, matrices_of_every_shape_sign_and_verify)
{
  // Columns are ring members and rows are the keys each member holds. The first dsRows rows get
  // key images; the table includes 0, where there are none, and 3 of 3, where each row has one.
  struct case_t
  {
    size_t cols, rows, dsRows;
    unsigned int index;
  } cases[] = {{2, 1, 1, 0}, {2, 1, 0, 1}, {3, 2, 1, 2}, {3, 2, 1, 0}, {4, 3, 0, 1}, {4, 3, 3, 3}, {5, 4, 3, 2}};
  for (const case_t &c : cases)
  {
    // Indexed as pk[column][row]. Only the real column gets matching secrets in xx; the others are
    // random points whose secrets are not kept.
    rct::keyM pk(c.cols, rct::keyV(c.rows));
    rct::keyV xx(c.rows);
    for (size_t i = 0; i < c.cols; ++i)
      for (size_t j = 0; j < c.rows; ++j)
      {
        if (i == c.index)
          rct::skpkGen(xx[j], pk[i][j]);
        else
          pk[i][j] = rct::pointGen();
      }
    const rct::key message = rct::skGen();
    const rct::mgSig sig = rct::MLSAG_Gen(message, pk, xx, c.index, c.dsRows, software_device());
    // One key image per double-spend row, each being the row's secret times the hash-to-point of
    // its public key. The remaining rows are signed without one.
    ASSERT_EQ(sig.II.size(), c.dsRows);
    for (size_t j = 0; j < c.dsRows; ++j)
      EXPECT_EQ(sig.II[j], rct::scalarmultKey(hp_key(pk[c.index][j]), xx[j]));
    EXPECT_TRUE(rct::MLSAG_Ver(message, pk, sig, c.dsRows)) << c.cols << "x" << c.rows << "/" << c.dsRows;

    rct::key other = message;
    other.bytes[0] ^= 1;
    EXPECT_FALSE(rct::MLSAG_Ver(other, pk, sig, c.dsRows));
    // Exchanging two whole columns keeps every key but changes the order in which the challenges
    // run.
    rct::keyM swapped = pk;
    std::swap(swapped[0], swapped[1]);
    EXPECT_FALSE(rct::MLSAG_Ver(message, swapped, sig, c.dsRows));
  }
}

TEST(rct_sigs_mlsag, signer_and_verifier_refuse_bad_shapes_with_their_reason)
{
  // Three members with two keys each, and the secrets in the middle column. The tables below
  // derive their broken shapes from this valid matrix.
  rct::keyM pk(3, rct::keyV(2));
  rct::keyV xx(2);
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 2; ++j)
    {
      if (i == 1)
        rct::skpkGen(xx[j], pk[i][j]);
      else
        pk[i][j] = rct::pointGen();
    }
  const rct::key message = rct::skGen();
  // Rows keep the other arguments plausible so that the intended check is the one that fires. The
  // single-column case, for instance, uses index 0, which is within range, and the ragged case
  // shortens only the last column.
  struct gen_case_t
  {
    rct::keyM pk;
    rct::keyV xx;
    unsigned int index;
    size_t dsRows;
    const char *what;
  } gen_cases[] = {
      {rct::keyM(1, pk[1]), xx, 0, 1, "Error! What is c if cols = 1!"},
      {pk, xx, 3, 1, "Index out of range"},
      {rct::keyM(3, rct::keyV()), xx, 1, 0, "Empty pk"},
      {rct::keyM{pk[0], pk[1], rct::keyV(1)}, xx, 1, 1, "pk is not rectangular"},
      {pk, rct::keyV(1), 1, 1, "Bad xx size"},
      {pk, xx, 1, 3, "Bad dsRows size"},
  };
  for (const gen_case_t &c : gen_cases)
  {
    records log;
    try
    {
      rct::MLSAG_Gen(message, c.pk, c.xx, c.index, c.dsRows, software_device());
      ADD_FAILURE() << c.what;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_TRUE(log.saw("ringct", c.what)) << c.what;
  }

  // Signed with dsRows = 1, which gives one key image and a 3 by 2 response matrix. The changes
  // below index into exactly these shapes.
  const rct::mgSig good = rct::MLSAG_Gen(message, pk, xx, 1, 1, software_device());
  ASSERT_TRUE(rct::MLSAG_Ver(message, pk, good, 1));
  // dsRows is passed by reference so that a row can change it too. The case that sets it to 3 also
  // grows II to 3 entries, leaving the two matrix rows as the only thing that disagrees.
  struct ver_case_t
  {
    const char *name;
    std::function<void(rct::mgSig &, rct::keyM &, size_t &)> change;
    const char *what;
  } ver_cases[] = {
      {"one column", [](rct::mgSig &, rct::keyM &m, size_t &) { m.resize(1); },
       "Signature must contain more than one public key"},
      {"no rows", [](rct::mgSig &, rct::keyM &m, size_t &) { m.assign(3, rct::keyV()); }, "Bad total row number"},
      {"ragged", [](rct::mgSig &, rct::keyM &m, size_t &) { m[2].pop_back(); }, "Bad public key matrix dimensions"},
      {"extra key image", [](rct::mgSig &s, rct::keyM &, size_t &) { s.II.push_back(s.II[0]); },
       "Wrong number of key images present"},
      {"ss short", [](rct::mgSig &s, rct::keyM &, size_t &) { s.ss.pop_back(); }, "Bad scalar matrix dimensions"},
      {"ss ragged", [](rct::mgSig &s, rct::keyM &, size_t &) { s.ss[1].pop_back(); }, "Bad scalar matrix dimensions"},
      {"dsRows above rows", [](rct::mgSig &s, rct::keyM &, size_t &d) { d = 3; s.II.resize(3, s.II[0]); },
       "Non-double-spend rows cannot exceed total rows"},
      {"response = l", [](rct::mgSig &s, rct::keyM &, size_t &) { s.ss[2][1] = curve_order(); }, "Bad signature scalar"},
      {"cc = l", [](rct::mgSig &s, rct::keyM &, size_t &) { s.cc = curve_order(); }, "Bad initial signature hash"},
      {"identity key image", [](rct::mgSig &s, rct::keyM &, size_t &) { s.II[0] = rct::identity(); }, "Bad key image"},
  };
  for (const ver_case_t &c : ver_cases)
  {
    rct::mgSig sig = good;
    rct::keyM m = pk;
    // Must match the value used for signing, or rows that leave it alone would fail for the wrong
    // reason.
    size_t dsRows = 1;
    c.change(sig, m, dsRows);
    records log;
    EXPECT_FALSE(rct::MLSAG_Ver(message, m, sig, dsRows)) << c.name;
    EXPECT_TRUE(log.saw("ringct", c.what)) << c.name;
  }
}

TEST(rct_sigs_mlsag, simple_and_full_wrappers_bind_amounts)
{
  // Simple: one ring, commitment row against the pseudo output.
  const rctsigs_test::owned_t real = rctsigs_test::owned(5000);
  const rct::ctkeyV ring = rctsigs_test::ring_around(real.pk, 4, 3);
  // The mask of the pseudo output. Signing uses it with the real member's mask, since their
  // difference is the secret of the commitment row.
  const rct::key a = rct::skGen();
  rct::key Cout;
  rct::genC(Cout, a, 5000);
  const rct::key message = rct::skGen();
  const rct::mgSig simple = rct::proveRctMGSimple(message, ring, real.sk, a, Cout, 3, software_device());
  EXPECT_TRUE(rct::verRctMGSimple(message, simple, ring, Cout));
  rct::key Cwrong;
  // With the mask unchanged, the difference to the real commitment is off by exactly one H, which
  // no known multiple of G can make up for.
  rct::genC(Cwrong, a, 5001);
  EXPECT_FALSE(rct::verRctMGSimple(message, simple, ring, Cwrong)) << "another amount under the same mask";
  {
    records log;
    EXPECT_FALSE(rct::verRctMGSimple(message, simple, ring, rct_test::undecodable()));
    EXPECT_TRUE(log.saw("verify", "point conv failed"));
    rct::ctkeyV bad = ring;
    bad[0].mask = rct_test::undecodable();
    EXPECT_FALSE(rct::verRctMGSimple(message, simple, bad, Cout));
    EXPECT_TRUE(log.saw("verify", "point conv failed"));
    EXPECT_FALSE(rct::verRctMGSimple(message, simple, {}, Cout));
    EXPECT_TRUE(log.saw("ringct", "Empty pubs"));
  }

  // Full: two inputs in one matrix, balanced by outputs and fee.
  const rctsigs_test::owned_t in0 = rctsigs_test::owned(900), in1 = rctsigs_test::owned(100);
  rct::ctkeyV outSk(2), outPk(2);
  // The amounts balance: inputs of 900 + 100 make 1000, and so do outputs of 600 + 350 with the
  // fee of 50.
  const rct::cvn_amount outs[2] = {600, 350};
  for (size_t k = 0; k < 2; ++k)
  {
    outSk[k].mask = rct::skGen();
    rct::genC(outPk[k].mask, outSk[k].mask, outs[k]);
    outPk[k].dest = rct::pointGen();
  }
  // The fee is public, so it is a bare multiple of H without a mask. It therefore shifts the
  // balance in amount only.
  const rct::key fee = rct::scalarmultByH(rct::d2h(50));
  // Indexed as pubs[member][input]. The real inputs share one member position, here 2, because a
  // single index serves the whole matrix.
  rct::ctkeyM pubs(3, rct::ctkeyV(2));
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 2; ++j)
      rct::genRandomRingMember(pubs[i][j]);
  pubs[2][0] = in0.pk;
  pubs[2][1] = in1.pk;
  const rct::mgSig full = rct::proveRctMG(message, pubs, {in0.sk, in1.sk}, outSk, outPk, 2, fee, software_device());
  // Only the input rows have key images; the balance row does not.
  EXPECT_EQ(full.II.size(), 2u);
  EXPECT_EQ(full.ss[0].size(), 3u) << "one row per input and the balance row";
  EXPECT_TRUE(rct::verRctMG(full, pubs, outPk, fee, message));
  EXPECT_FALSE(rct::verRctMG(full, pubs, outPk, rct::scalarmultByH(rct::d2h(51)), message));
  // With a fee of 49 the outputs add up to 999 against 1000 from the inputs. Signing still returns
  // a result, and it is verification under that same fee that must fail.
  const rct::mgSig unbalanced = rct::proveRctMG(message, pubs, {in0.sk, in1.sk}, outSk, outPk, 2,
                                                rct::scalarmultByH(rct::d2h(49)), software_device());
  EXPECT_FALSE(rct::verRctMG(unbalanced, pubs, outPk, rct::scalarmultByH(rct::d2h(49)), message))
      << "amounts that do not balance cannot be signed";

  // Each row breaks one shape. The first three damage the ring matrix and the last two the secret
  // vectors.
  struct case_t
  {
    rct::ctkeyM pubs;
    rct::ctkeyV inSk, outSk;
    const char *what;
  } cases[] = {
      {{}, {in0.sk}, outSk, "Empty pubs"},
      {rct::ctkeyM(3), {in0.sk}, outSk, "Empty pubs"},
      {{pubs[0], pubs[1], rct::ctkeyV(1)}, {in0.sk, in1.sk}, outSk, "pubs is not rectangular"},
      {pubs, {in0.sk}, outSk, "Bad inSk size"},
      {pubs, {in0.sk, in1.sk}, rct::ctkeyV(1), "Bad outSk/outPk size"},
  };
  for (const case_t &c : cases)
  {
    records log;
    try
    {
      rct::proveRctMG(message, c.pubs, c.inSk, c.outSk, outPk, 0, fee, software_device());
      ADD_FAILURE() << c.what;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.what);
    }
    // Picks the rows whose ring matrix is at fault, as the verifier takes no secrets and could not
    // notice the others. The order matters: pubs[0] is read only if pubs is not empty, and pubs[2]
    // exists in all the remaining rows.
    if (c.pubs.empty() || c.pubs[0].empty() || c.pubs[2].size() != c.pubs[0].size())
    {
      EXPECT_FALSE(rct::verRctMG(full, c.pubs, outPk, fee, message)) << c.what;
      EXPECT_TRUE(log.saw("ringct", c.what)) << c.what;
    }
  }
}

// --- Borromean ---------------------------------------------------------------------------

TEST(rct_sigs_borromean, range_signatures_commit_to_the_amount_and_verify)
{
  // Covers no bits set, single low bits, the top bit alone, all 64 bits, and a mixed value.
  const rct::cvn_amount amounts[] = {0, 1, 2, 0x8000000000000000ull, 0xffffffffffffffffull, 1234567890123ull};
  for (const rct::cvn_amount amount : amounts)
  {
    rct::key C, mask;
    // C and mask are outputs here: the proof chooses the mask and returns the commitment that goes
    // with it.
    const rct::rangeSig sig = rct::proveRange(C, mask, amount);
    rct::key expected;
    rct::genC(expected, mask, amount);
    EXPECT_EQ(C, expected) << amount;
    // Ci commits to bit i times 2^i, so the 64 points must add up to C. For amount 2 only C1
    // carries a value and the rest commit to zero. The sum starts at the identity, the neutral
    // element of addition.
    rct::key total = rct::identity();
    for (size_t i = 0; i < 64; ++i)
      total = rct::addKeys(total, sig.Ci[i]);
    EXPECT_EQ(total, C);
    EXPECT_TRUE(rct::verRange(C, sig)) << amount;

    rct::key other = C;
    // The altered bytes may or may not still decode to a point; verRange has to return false
    // either way.
    other.bytes[7] ^= 4;
    EXPECT_FALSE(rct::verRange(other, sig));
  }
}

TEST(rct_sigs_borromean, any_changed_key_fails_and_undecodable_points_are_reported)
{
  rct::key C, mask;
  const rct::rangeSig good = rct::proveRange(C, mask, 987654321);
  ASSERT_TRUE(rct::verRange(C, good));
  // Positions and scalars are drawn from a source given a constant seed; the replacement point for
  // Ci comes from pointGen instead.
  rct_test::scalar_source src(0x5eed0b0b);
  struct case_t
  {
    const char *name;
    std::function<void(rct::rangeSig &)> change;
  } cases[] = {
      {"s0", [&](rct::rangeSig &s) { s.asig.s0[src.u64() % 64] = src.scalar(); }},
      {"s1", [&](rct::rangeSig &s) { s.asig.s1[src.u64() % 64] = src.scalar(); }},
      {"ee", [&](rct::rangeSig &s) { s.asig.ee = src.scalar(); }},
      {"Ci", [&](rct::rangeSig &s) { s.Ci[src.u64() % 64] = rct::pointGen(); }},
  };
  // Four rounds per row let the random index, reduced modulo 64 to stay within the arrays, fall on
  // different bits.
  for (const case_t &c : cases)
    for (int round = 0; round < 4; ++round)
    {
      rct::rangeSig sig = good;
      c.change(sig);
      EXPECT_FALSE(rct::verRange(C, sig)) << c.name;
    }

  rct::rangeSig bad = good;
  bad.Ci[17] = rct_test::undecodable();
  records log;
  EXPECT_FALSE(rct::verRange(C, bad));
  EXPECT_TRUE(log.saw("verify", "point conv failed"));

  rct::key64 P1, P2;
  for (size_t i = 0; i < 64; ++i)
  {
    P1[i] = good.Ci[i];
    // The shift must be done in 64 bits, as i goes up to 63. For a set bit, subtracting 2^i·H
    // leaves a pure multiple of G; for a clear bit, Ci is one already. So the signer knows the
    // secret of one member in each pair.
    rct::subKeys(P2[i], good.Ci[i], rct::scalarmultByH(rct::d2h(uint64_t(1) << i)));
  }
  EXPECT_TRUE(rct::verifyBorromean(good.asig, P1, P2)) << "the rings are {Ci, Ci - 2^i H}";
  P2[63] = rct_test::undecodable();
  EXPECT_FALSE(rct::verifyBorromean(good.asig, P1, P2));
  EXPECT_TRUE(log.saw("verify", "point conv failed"));
}

// --- the pre-signature message -------------------------------------------------------------

namespace
{
  // Writes seven bits per byte, lowest group first, with the high bit marking that more follow. A
  // fee of 5000 is 39·128 + 8 and becomes 0x88 0x27. Zero still produces one byte.
  void put_varint(std::string &out, uint64_t v)
  {
    while (v >= 0x80)
    {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }

  // Appends the raw 32 bytes with no length or count, so the order of the calls alone defines the
  // layout.
  void put_key(std::string &out, const rct::key &k) { out.append(reinterpret_cast<const char *>(k.bytes), 32); }

  // The message laid out from the table of fields, not through the archive.
  rct::key message_by_hand(const rct::rctSig &rv)
  {
    std::string base;
    base.push_back(static_cast<char>(rv.type));
    put_varint(base, rv.txnFee);
    // Only this type has its pseudo outputs in the base part; the tests below treat the prunable
    // ones as outside the message.
    if (rv.type == rct::rct_type_simple)
      for (const rct::key &k : rv.pseudoOuts)
        put_key(base, k);
    for (const rct::ecdhTuple &t : rv.ecdhInfo)
    {
      // From this type on, just the first 8 bytes of the amount are written and the mask is
      // dropped. Older types write both as full 32-byte keys.
      if (rv.type >= rct::rct_type_bulletproof2)
        base.append(reinterpret_cast<const char *>(t.amount.bytes), 8);
      else
      {
        put_key(base, t.mask);
        put_key(base, t.amount);
      }
    }
    // Only the commitment is hashed here; dest is left out.
    for (const rct::ctkey &k : rv.outPk)
      put_key(base, k.mask);

    // The range proof keys go into a hash of their own. No vector lengths are written, and V is
    // skipped for both bulletproof kinds.
    std::string keys;
    if (rv.type == rct::rct_type_bulletproof_plus)
      for (const rct::BulletproofPlus &p : rv.p.bulletproofs_plus)
      {
        for (const rct::key *k : {&p.A, &p.A1, &p.B, &p.r1, &p.s1, &p.d1})
          put_key(keys, *k);
        for (const rct::key &k : p.L)
          put_key(keys, k);
        for (const rct::key &k : p.R)
          put_key(keys, k);
      }
    else if (rct::is_rct_bulletproof(rv.type))
      for (const rct::Bulletproof &p : rv.p.bulletproofs)
      {
        for (const rct::key *k : {&p.A, &p.S, &p.T1, &p.T2, &p.taux, &p.mu})
          put_key(keys, *k);
        for (const rct::key &k : p.L)
          put_key(keys, k);
        for (const rct::key &k : p.R)
          put_key(keys, k);
        for (const rct::key *k : {&p.a, &p.b, &p.t})
          put_key(keys, *k);
      }
    else
      for (const rct::rangeSig &r : rv.p.rangeSigs)
      {
        // Each range signature adds 64 + 64 + 1 + 64 = 193 keys, or 6176 bytes. The count taken
        // here lets the check at the end catch a forgotten or doubled field.
        const size_t before = keys.size();
        for (size_t i = 0; i < 64; ++i)
          put_key(keys, r.asig.s0[i]);
        for (size_t i = 0; i < 64; ++i)
          put_key(keys, r.asig.s1[i]);
        put_key(keys, r.asig.ee);
        for (size_t i = 0; i < 64; ++i)
          put_key(keys, r.Ci[i]);
        EXPECT_EQ(keys.size() - before, 193u * 32u);
      }

    std::string all;
    // The final input is 96 bytes: the message, the hash of the base part and the hash of the
    // proof keys, in that order.
    put_key(all, rv.message);
    const crypto::hash h1 = crypto::cn_fast_hash(base.data(), base.size());
    const crypto::hash h2 = crypto::cn_fast_hash(keys.data(), keys.size());
    all.append(reinterpret_cast<const char *>(&h1), 32);
    all.append(reinterpret_cast<const char *>(&h2), 32);
    const crypto::hash h = crypto::cn_fast_hash(all.data(), all.size());
    rct::key out;
    memcpy(out.bytes, &h, 32);
    return out;
  }

  // Apart from the first entry, the leading two arguments select the range proof kind and version,
  // which decide the resulting type; the others are inputs, outputs and ring size. The mix makes
  // the message tests pass through each branch of the hand-built layout.
  std::vector<rctsigs_test::signed_t> one_of_each_type()
  {
    std::vector<rctsigs_test::signed_t> v;
    v.push_back(rctsigs_test::sign_full(2, 3));
    v.push_back(rctsigs_test::sign_simple(0, 0, 2, 2, 3));
    v.push_back(rctsigs_test::sign_simple(2, 1, 2, 3, 3));
    v.push_back(rctsigs_test::sign_simple(2, 2, 1, 3, 3));
    v.push_back(rctsigs_test::sign_simple(1, 3, 2, 2, 3));
    v.push_back(rctsigs_test::sign_simple(3, 4, 2, 3, 3));
    return v;
  }
}

TEST(rct_sigs_message, equals_the_hash_laid_out_by_hand_and_covers_what_signatures_do_not)
{
  for (const rctsigs_test::signed_t &s : one_of_each_type())
  {
    const rct::rctSig &rv = s.rv;
    const int type = rv.type;
    // The reference value: every change below is judged by whether it moves the hash away from m.
    const rct::key m = rct::get_pre_mlsag_hash(rv, software_device());
    EXPECT_EQ(m, message_by_hand(rv)) << "type " << type;

    // Left out: ring signatures, prunable pseudo outputs, ring keys, V.
    std::vector<std::pair<const char *, std::function<void(rct::rctSig &)>>> same = {
        {"ring member", [](rct::rctSig &r) { r.mixRing[0][0].dest = rct::pointGen(); }},
    };
    // Each type fills different proof vectors, so the changes are added only where element 0
    // exists.
    if (!rv.p.CLSAGs.empty())
      same.push_back({"CLSAG", [](rct::rctSig &r) { r.p.CLSAGs[0].s[0] = rct::skGen(); }});
    if (!rv.p.MGs.empty())
      same.push_back({"MLSAG", [](rct::rctSig &r) { r.p.MGs[0].cc = rct::skGen(); }});
    if (!rv.p.pseudoOuts.empty())
      same.push_back({"prunable pseudo output", [](rct::rctSig &r) { r.p.pseudoOuts[0] = rct::pointGen(); }});
    if (!rv.p.bulletproofs.empty())
      same.push_back({"V", [](rct::rctSig &r) { r.p.bulletproofs[0].V[0] = rct::pointGen(); }});
    if (!rv.p.bulletproofs_plus.empty())
      same.push_back({"V", [](rct::rctSig &r) { r.p.bulletproofs_plus[0].V[0] = rct::pointGen(); }});
    if (type >= rct::rct_type_bulletproof2)
    {
      // These types hash 8 amount bytes, indexes 0 to 7. Byte 8 is the first one outside, so
      // changing it or the mask must not matter.
      same.push_back({"compact mask", [](rct::rctSig &r) { r.ecdhInfo[0].mask = rct::skGen(); }});
      same.push_back({"amount tail", [](rct::rctSig &r) { r.ecdhInfo[0].amount.bytes[8] ^= 1; }});
    }
    if (type == rct::rct_type_full)
      same.push_back({"first ring position's keys", [](rct::rctSig &r) { r.mixRing[0][0].mask = rct::pointGen(); }});
    for (const auto &c : same)
    {
      // Every change works on its own copy, so a result can be traced to one field.
      rct::rctSig changed = rv;
      c.second(changed);
      EXPECT_EQ(rct::get_pre_mlsag_hash(changed, software_device()), m) << "type " << type << ": " << c.first;
    }

    std::vector<std::pair<const char *, std::function<void(rct::rctSig &)>>> differ = {
        {"fee", [](rct::rctSig &r) { r.txnFee += 1; }},
        {"commitment", [](rct::rctSig &r) { r.outPk[0].mask = rct::pointGen(); }},
        {"amount byte", [](rct::rctSig &r) { r.ecdhInfo[0].amount.bytes[3] ^= 1; }},
        {"message", [](rct::rctSig &r) { r.message.bytes[0] ^= 1; }},
    };
    // Alters the end of the last proof, which shows that hashing does not stop before it.
    if (!rv.p.bulletproofs.empty())
      differ.push_back({"proof key", [](rct::rctSig &r) { r.p.bulletproofs.back().L.back() = rct::pointGen(); }});
    if (!rv.p.bulletproofs_plus.empty())
      differ.push_back({"proof key", [](rct::rctSig &r) { r.p.bulletproofs_plus.back().d1 = rct::skGen(); }});
    if (!rv.p.rangeSigs.empty())
      differ.push_back({"range key", [](rct::rctSig &r) { r.p.rangeSigs.back().asig.ee = rct::skGen(); }});
    if (type == rct::rct_type_simple)
      differ.push_back({"base pseudo output", [](rct::rctSig &r) { r.pseudoOuts[0] = rct::pointGen(); }});
    // The counterpart of the compact case: here the mask is written in full and has to influence
    // the hash.
    if (type < rct::rct_type_bulletproof2)
      differ.push_back({"full mask", [](rct::rctSig &r) { r.ecdhInfo[0].mask = rct::skGen(); }});
    for (const auto &c : differ)
    {
      rct::rctSig changed = rv;
      c.second(changed);
      EXPECT_NE(rct::get_pre_mlsag_hash(changed, software_device()), m) << "type " << type << ": " << c.first;
    }
  }
}

TEST(rct_sigs_message, refuses_what_the_base_form_cannot_hold)
{
  // The valid starting point has two inputs and two outputs, so removing one entry from a vector
  // makes its count disagree with the others.
  const rctsigs_test::signed_t s = rctsigs_test::sign_simple(0, 0, 2, 2, 3);
  // The first row also sets the type to 9, yet expects the message about rings, so the ring check
  // has to come before the base part is serialized. The other rows keep their rings and must fail
  // in serialization.
  struct case_t
  {
    const char *name;
    std::function<void(rct::rctSig &)> change;
    const char *what;
  } cases[] = {
      {"no rings", [](rct::rctSig &r) { r.mixRing.clear(); r.type = 9; }, "Empty mixRing"},
      {"type 7", [](rct::rctSig &r) { r.type = 7; }, "Failed to serialize rctSigBase"},
      {"type 2 pseudo outputs", [](rct::rctSig &r) { r.pseudoOuts.pop_back(); }, "Failed to serialize rctSigBase"},
      {"outPk and ecdhInfo", [](rct::rctSig &r) { r.outPk.pop_back(); }, "Failed to serialize rctSigBase"},
  };
  for (const case_t &c : cases)
  {
    rct::rctSig rv = s.rv;
    c.change(rv);
    records log;
    try
    {
      rct::get_pre_mlsag_hash(rv, software_device());
      ADD_FAILURE() << c.name;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), c.what) << c.name;
    }
    EXPECT_TRUE(log.saw("ringct", c.what)) << c.name;
  }

  // Type 0 writes only its type byte and hashes range signatures.
  rct::rctSig null_sig = s.rv;
  // Only the type changes; the range signatures of the original stay in place and are still
  // expected in the hash.
  null_sig.type = rct::rct_type_null;
  std::string base(1, '\0');
  const crypto::hash h1 = crypto::cn_fast_hash(base.data(), 1);
  std::string keys;
  // Takes each structure's memory as it stands, which relies on it holding its keys back to back
  // in the order s0, s1, ee, Ci.
  for (const rct::rangeSig &r : null_sig.p.rangeSigs)
    keys.append(reinterpret_cast<const char *>(&r), sizeof(r));
  const crypto::hash h2 = crypto::cn_fast_hash(keys.data(), keys.size());
  std::string all(reinterpret_cast<const char *>(null_sig.message.bytes), 32);
  all.append(reinterpret_cast<const char *>(&h1), 32);
  all.append(reinterpret_cast<const char *>(&h2), 32);
  const crypto::hash h = crypto::cn_fast_hash(all.data(), all.size());
  // Compares the raw 32 bytes, since one side is a rct::key and the other a crypto::hash.
  EXPECT_EQ(memcmp(rct::get_pre_mlsag_hash(null_sig, software_device()).bytes, &h, 32), 0);
}
}  // namespace rctSigs_test
}
