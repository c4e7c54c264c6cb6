/*
 * Tests the Bulletproofs+ range proofs from their building blocks up: scalar constants, generator
 * tables, vector helpers and inversion come first, then proving and verifying, alone and in
 * batches, then damaged proofs and the serialized form. prove makes amounts, masks and a proof
 * that belong together, and later tests verify such proofs or alter copies of them. A refusal with
 * a known message is checked twice, by the exception or false result and by the error record that
 * bpp_records finds. Tests that read the generator tables directly call bulletproof_plus_init
 * first.
 */
#include "ringct/bulletproofs_plus.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_records.h"
#include "crypto/key_test_util.h"
#include "ringct/bulletproofs_plus_impl.h"
#include "ringct/rctOps.h"
#include "rct_test_util.h"
#include "serialization/binary_archive.h"

namespace
{
namespace bulletproofs_plus_test
{
namespace
{
  namespace bpp = rct::bpp;

  class bpp_records : public common_test::log_records
  {
  public:
    bpp_records() : common_test::log_records("*:WARNING", {"bulletproof_plus", "multiexp", "ringct", "default"}) {}
    // A match needs the category, the error level and the exact message, so a warning or a longer
    // text with the same words does not count.
    bool saw_error(const std::string &message)
    {
      for (const common_test::record &r : take())
        if (r.category == "bulletproof_plus" && r.level == el::Level::Error && r.message == message)
          return true;
      return false;
    }
  };

  // Passes only if the call throws a std::runtime_error with exactly this text and the same text
  // is logged as an error. ADD_FAILURE records a failure and goes on, so a call that returns
  // normally still has its log checked. Other exception types are not caught here and fail the
  // whole test.
  void expect_failure(const std::function<void()> &call, const std::string &message)
  {
    bpp_records records;
    try
    {
      call();
      ADD_FAILURE() << "no exception, expected " << message;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_EQ(message, e.what());
    }
    EXPECT_TRUE(records.saw_error(message)) << message;
  }

  // False, with the message logged at error level.
  void expect_rejected(const std::vector<const rct::BulletproofPlus *> &proofs, const std::string &message)
  {
    // Has to exist before the verifier runs, or the error record would not be captured.
    bpp_records records;
    EXPECT_FALSE(rct::bulletproof_plus_VERIFY(proofs));
    EXPECT_TRUE(records.saw_error(message)) << message;
  }

  rct::key hex_key(const std::string &hex)
  {
    return key_test::from_hex_as<rct::key>(hex);
  }

  // A random multiple of the base point. It always decodes, so a proof spoiled with it gets past
  // decoding and has to fail in the verification equation.
  rct::key random_point()
  {
    return rct::scalarmultBaseKey(rct::skGen());
  }

  // Keeps the secret inputs next to the proof, so that a test can recompute the commitments in
  // proof.V.
  struct proved_t
  {
    std::vector<uint64_t> amounts;
    rct::keyV masks;
    rct::BulletproofPlus proof;
  };

  proved_t prove(std::vector<uint64_t> amounts)
  {
    proved_t p;
    p.amounts = std::move(amounts);
    // Sized from the member, because the parameter was moved from on the line before.
    p.masks = rct::skvGen(p.amounts.size());
    p.proof = rct::bulletproof_plus_PROVE(p.amounts, p.masks);
    return p;
  }

  // Puts both ends of the 64-bit range first: item 0 is 0, item 1 is 2^64 - 1, and the others are
  // random. A single amount is therefore 0.
  std::vector<uint64_t> amounts_of(size_t n)
  {
    std::vector<uint64_t> v;
    for (size_t i = 0; i < n; ++i)
      v.push_back(i == 0 ? 0 : i == 1 ? ~uint64_t(0) : rct::randomAmountBelow(~uint64_t(0)));
    return v;
  }
}

TEST(bulletproof_plus, scalar_constants)
{
  EXPECT_EQ(hex_key("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"), bpp::minus_one);
  EXPECT_EQ(hex_key("792fdce229e50661d0da1c7db39dd30700000000000000000000000000000006"), bpp::inv_eight);
  EXPECT_EQ(hex_key("74a4197af07d0bf705c2da252b5c0b0d0000000000000000000000000000000a"), bpp::minus_inv_eight);

  // Independent derivations of the same values.
  rct::key k;
  sc_sub(k.bytes, bpp::zero.bytes, bpp::one.bytes);
  EXPECT_EQ(bpp::minus_one, k);
  sc_sub(k.bytes, bpp::zero.bytes, bpp::inv_eight.bytes);
  EXPECT_EQ(bpp::minus_inv_eight, k);
  EXPECT_EQ(0, memcmp(INV_EIGHT, bpp::inv_eight.bytes, 32));
  // Eight times its inverse is 1 modulo the group order, and inverting that inverse must lead back
  // to 8.
  sc_mul(k.bytes, bpp::inv_eight.bytes, rct::d2h(8).bytes);
  EXPECT_EQ(bpp::one, k);
  EXPECT_EQ(rct::d2h(8), bpp::invert(bpp::inv_eight));

  bpp::bulletproof_plus_init();
  EXPECT_EQ(hex_key("ffffffffffffffff000000000000000000000000000000000000000000000000"),
            bpp::tables().two_64_minus_one);
  // Adding 2^0 to 2^63 gives 2^64 - 1, just as 1 + 2 + 4 gives 2^3 - 1.
  rct::key sum = bpp::zero;
  for (size_t i = 0; i < 64; ++i)
    sum = bpp::sc_add_k(sum, rct::pow2(i));
  EXPECT_EQ(sum, bpp::tables().two_64_minus_one);
}

TEST(bulletproof_plus, generator_strings)
{
  struct case_t
  {
    size_t idx;
    size_t length;
    std::string tail_hex;
  };
  // The tail is the index as a varint, seven bits a byte, low group first. 127 still fits in 7f,
  // 128 becomes 80 01, and 2047 = 15·128 + 127 becomes ff 0f. The length is 32 + 16 bytes plus one
  // or two for the index.
  const case_t cases[] = {{0, 49, "00"}, {127, 49, "7f"}, {128, 50, "8001"}, {2047, 50, "ff0f"}};
  for (const case_t &c : cases)
  {
    const std::string s = bpp::generator_preimage(rct::H, c.idx);
    ASSERT_EQ(c.length, s.size()) << c.idx;
    EXPECT_EQ(0, memcmp(s.data(), rct::H.bytes, 32));
    EXPECT_EQ("bulletproof_plus", s.substr(32, 16));
    const std::string tail = s.substr(48);
    EXPECT_EQ(c.tail_hex, key_test::to_hex(tail.data(), tail.size())) << c.idx;
  }
}

TEST(bulletproof_plus, generator_tables_and_initial_transcript)
{
  bpp::bulletproof_plus_init();
  const bpp::tables_t &t = bpp::tables();

  // H_i from the even derivation indices, G_i from the odd ones, all of the
  // prime-order subgroup and all distinct.
  std::vector<std::string> seen;
  for (size_t i = 0; i < bpp::generator_pairs; ++i)
  {
    rct::key h, g;
    ge_p3_tobytes(h.bytes, &t.Hi_p3[i]);
    ge_p3_tobytes(g.bytes, &t.Gi_p3[i]);
    // Only a sample of pairs, i = 0, 97, 194 and so on, is derived again; the check for duplicates
    // below covers the whole table.
    if (i % 97 == 0)
    {
      const std::string he = bpp::generator_preimage(rct::H, 2 * i);
      rct::key hash;
      rct::cn_fast_hash_bytes(hash, he.data(), he.size());
      ge_p3 p;
      rct::hash_to_p3(p, hash);
      rct::key expected;
      ge_p3_tobytes(expected.bytes, &p);
      EXPECT_EQ(expected, h) << i;
      EXPECT_TRUE(rct::isInMainSubgroup(g)) << i;
    }
    seen.push_back(key_test::to_hex(h));
    seen.push_back(key_test::to_hex(g));
  }
  // Sorting makes equal encodings neighbours, so an adjacent_find that reaches the end proves that
  // no point occurs twice, within G, within H or across them.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));

  const char domain[] = "bulletproof_plus_transcript";
  rct::key hash;
  // 27 is the length of the text without its closing NUL, which must stay out of the hash.
  rct::cn_fast_hash_bytes(hash, domain, 27);
  ge_p3 p;
  rct::hash_to_p3(p, hash);
  rct::key expected;
  ge_p3_tobytes(expected.bytes, &p);
  EXPECT_EQ(expected, t.initial_transcript);

  // The caches hold the term list G_0, H_0, G_1, H_1, …
  EXPECT_EQ(232u, t.straus_cache->size);
  // 2048 terms are all 1024 pairs. The 232 terms of the Straus cache are 116 pairs, enough for the
  // 64 pairs summed first but not for the 128 pairs after them.
  EXPECT_EQ(2048u, t.pippenger_cache->size);
  rct::keyV a(64), b(64);
  // Adds up a_i·G_i + b_i·H_i one point at a time, as a reference that uses neither cache.
  rct::key expected_sum = rct::identity();
  for (size_t i = 0; i < 64; ++i)
  {
    a[i] = rct::skGen();
    b[i] = rct::skGen();
    rct::key gi, hi;
    ge_p3_tobytes(gi.bytes, &t.Gi_p3[i]);
    ge_p3_tobytes(hi.bytes, &t.Hi_p3[i]);
    expected_sum = rct::addKeys(expected_sum, rct::addKeys(rct::scalarmultKey(gi, a[i]), rct::scalarmultKey(hi, b[i])));
  }
  EXPECT_EQ(expected_sum, bpp::vector_exponent(a, b)); // Straus from the cache
  // The 64 new pairs get a = 1 and b = 0, so each adds just G_i and the reference sum can be
  // carried on.
  a.resize(128, bpp::one);
  b.resize(128, bpp::zero);
  for (size_t i = 64; i < 128; ++i)
  {
    rct::key gi;
    ge_p3_tobytes(gi.bytes, &t.Gi_p3[i]);
    expected_sum = rct::addKeys(expected_sum, gi);
  }
  EXPECT_EQ(expected_sum, bpp::vector_exponent(a, b)); // Pippenger from the cache
}

TEST(bulletproof_plus, concurrent_first_use_builds_one_set_of_tables)
{
  // This style runs the test binary again for the child. A plain fork would inherit tables that
  // earlier tests in this process had built, and there would be no first use left to race for.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, where nothing has built the tables yet.
  EXPECT_EXIT(
      {
        rct::key first[2];
        std::thread t1([&] {
          // Each thread reads the last G entry right after its own init call returns, so that call
          // must not return while the other thread is still filling the tables. The later third
          // call must leave the cache pointer as it is.
          bpp::bulletproof_plus_init();
          ge_p3_tobytes(first[0].bytes, &bpp::tables().Gi_p3[1023]);
        });
        std::thread t2([&] {
          bpp::bulletproof_plus_init();
          ge_p3_tobytes(first[1].bytes, &bpp::tables().Gi_p3[1023]);
        });
        t1.join();
        t2.join();
        const auto cache = bpp::tables().pippenger_cache;
        bpp::bulletproof_plus_init();
        std::exit(first[0] == first[1] && cache == bpp::tables().pippenger_cache ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(bulletproof_plus, vector_helpers)
{
  const rct::keyV a = {rct::d2h(2), rct::d2h(3), rct::d2h(5)};
  const rct::keyV b = {rct::d2h(7), rct::d2h(11), rct::d2h(13)};
  const rct::key y = rct::d2h(10);
  // 2·7·10 + 3·11·100 + 5·13·1000
  EXPECT_EQ(rct::d2h(140 + 3300 + 65000), bpp::weighted_inner_product(a, bpp::slice(b, 0, 3), y));
  // One item leaves only the first term, 2·7·10 = 140, so the weights start at y and not at 1.
  EXPECT_EQ(rct::d2h(140), bpp::weighted_inner_product(bpp::slice(a, 0, 1), bpp::slice(b, 0, 1), y));
  // Empty inputs are no error here: the sum without terms is zero.
  EXPECT_EQ(bpp::zero, bpp::weighted_inner_product(larch::span<const rct::key>(), larch::span<const rct::key>(), y));
  expect_failure([&] { bpp::weighted_inner_product(a, bpp::slice(b, 0, 2), y); }, "Incompatible sizes of a and b");
  expect_failure([&] { bpp::weighted_inner_product(bpp::slice(a, 0, 3), bpp::slice(b, 0, 2), y); },
                 "Incompatible sizes of a and b");

  EXPECT_EQ(3u, bpp::slice(a, 0, a.size()).size());
  // A slice points into the vector and copies nothing, so the vector must outlive it. The stop
  // index is exclusive.
  EXPECT_EQ(&a[1], bpp::slice(a, 1, 2).data());
  struct slice_case
  {
    size_t start, stop;
    const char *message;
  };
  // For a vector of three, start must be below 3 and stop at most 3, and an empty range is
  // refused. {3, 3} is an empty range too, but its message shows that start is compared with the
  // size first.
  const slice_case bad_slices[] = {{1, 1, "Invalid start/stop indices"},
                                   {2, 1, "Invalid start/stop indices"},
                                   {3, 3, "Invalid start index"},
                                   {0, 4, "Invalid stop index"}};
  for (const slice_case &c : bad_slices)
    expect_failure([&] { bpp::slice(a, c.start, c.stop); }, c.message);
  // In an empty vector no start is valid, so even 0 fails.
  expect_failure([&] { bpp::slice(rct::keyV(), 0, 0); }, "Invalid start index");

  EXPECT_EQ((rct::keyV{rct::d2h(20), rct::d2h(30), rct::d2h(50)}), bpp::vector_times_scalar(bpp::slice(a, 0, 3), y));
  EXPECT_EQ((rct::keyV{rct::d2h(9), rct::d2h(14), rct::d2h(18)}), bpp::vector_add(a, b));
  expect_failure([&] { bpp::vector_add(a, rct::keyV(2)); }, "Incompatible sizes of a and b");

  // x² + x⁴ + … + x^n
  struct even_case
  {
    size_t n;
    uint64_t expected;
  };
  // With x = 3, n = 4 gives 3^2 + 3^4 = 9 + 81 = 90, and n = 8 adds 3^6 = 729 and 3^8 = 6561. n =
  // 1 gives x², the same as n = 2.
  const even_case evens[] = {{1, 9}, {2, 9}, {4, 9 + 81}, {8, 9 + 81 + 729 + 6561}};
  for (const even_case &c : evens)
    EXPECT_EQ(rct::d2h(c.expected), bpp::sum_of_even_powers(rct::d2h(3), c.n)) << c.n;
  expect_failure([] { bpp::sum_of_even_powers(rct::d2h(3), 6); }, "Need n to be a power of 2");
  expect_failure([] { bpp::sum_of_even_powers(rct::d2h(3), 0); }, "Need n > 0");
}

TEST(bulletproof_plus, inversion)
{
  EXPECT_EQ(bpp::one, bpp::invert(bpp::one));
  expect_failure([] { bpp::invert(bpp::zero); }, "Cannot invert zero!");
  rct_test::scalar_source source(15);
  rct::keyV values;
  for (int i = 0; i < 20; ++i)
  {
    const rct::key x = source.scalar();
    EXPECT_EQ(bpp::one, bpp::sc_mul_k(x, bpp::invert(x)));
    values.push_back(x);
  }
  values.push_back(bpp::minus_one);
  // -1 is its own inverse, since (-1)·(-1) = 1.
  EXPECT_EQ(bpp::minus_one, bpp::invert(bpp::minus_one));

  // The vector form must keep the order and agree with the single inversions item by item.
  const rct::keyV inverses = bpp::invert(values);
  ASSERT_EQ(values.size(), inverses.size());
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(bpp::invert(values[i]), inverses[i]) << i;
  EXPECT_TRUE(bpp::invert(rct::keyV()).empty());
  // One zero among the 21 values makes the whole call fail; the caller gets no partial result.
  values[3] = bpp::zero;
  expect_failure([&] { bpp::invert(values); }, "Cannot invert zero!");
}

TEST(bulletproof_plus, round_commitment_and_fold_checks)
{
  bpp::bulletproof_plus_init();
  const std::vector<ge_p3> G4(bpp::tables().Gi_p3, bpp::tables().Gi_p3 + 4);
  const rct::keyV k4(4, bpp::one);
  struct case_t
  {
    size_t gOff, hOff, aOff, bOff;
    const char *message;
  };
  // Size 2 at offset 3 would need 3 + 2 = 5 items where each vector has four. Each case moves one
  // offset only, so the message must name that vector.
  const case_t cases[] = {{3, 0, 0, 0, "Incompatible size for G"},
                          {0, 3, 0, 0, "Incompatible size for H"},
                          {0, 0, 3, 0, "Incompatible size for a"},
                          {0, 0, 0, 3, "Incompatible size for b"}};
  for (const case_t &c : cases)
    expect_failure(
        [&] { bpp::compute_LR(2, bpp::one, G4, c.gOff, G4, c.hOff, k4, c.aOff, k4, c.bOff, bpp::one, bpp::one); },
        c.message);
  // All vectors hold 1025 items, enough for the size asked for, so only the limit on the size
  // itself can refuse the call.
  const std::vector<ge_p3> big(1025, G4[0]);
  const rct::keyV kbig(1025, bpp::one);
  expect_failure([&] { bpp::compute_LR(1025, bpp::one, big, 0, big, 0, kbig, 0, kbig, 0, bpp::one, bpp::one); },
                 "size is too large");
  expect_failure([&] { bpp::vector_exponent(kbig, kbig); }, "Incompatible sizes of a and maxN");
  // Two rules are broken here, unequal lengths and more than 1024 items; the lengths are compared
  // first.
  expect_failure([&] { bpp::vector_exponent(kbig, k4); }, "Incompatible sizes of a and b");

  std::vector<ge_p3> three(G4.begin(), G4.begin() + 3);
  expect_failure([&] { bpp::hadamard_fold(three, bpp::one, bpp::one); }, "Vector size should be even");
  std::vector<ge_p3> two(G4.begin(), G4.begin() + 2);
  // Folds in place: G_0 and G_1 become the single point 2·G_0 + 3·G_1, so the vector ends at half
  // its length.
  bpp::hadamard_fold(two, rct::d2h(2), rct::d2h(3));
  ASSERT_EQ(1u, two.size());
  rct::key g0, g1, folded;
  ge_p3_tobytes(g0.bytes, &G4[0]);
  ge_p3_tobytes(g1.bytes, &G4[1]);
  ge_p3_tobytes(folded.bytes, &two[0]);
  EXPECT_EQ(rct::addKeys(rct::scalarmultKey(g0, rct::d2h(2)), rct::scalarmultKey(g1, rct::d2h(3))), folded);
  std::vector<ge_p3> none;
  // Zero is an even size, so an empty vector is accepted and stays empty.
  bpp::hadamard_fold(none, bpp::one, bpp::one);
  EXPECT_TRUE(none.empty());
}

TEST(bulletproof_plus, proves_and_verifies_every_amount_count)
{
  std::vector<proved_t> all;
  for (size_t m = 1; m <= 16; ++m)
  {
    SCOPED_TRACE(std::to_string(m) + " amounts");
    proved_t p = prove(amounts_of(m));
    size_t logM = 0;
    // Rounds m up to a power of two. For m = 3, logM is 2: four amounts of 64 bits make 256 = 2^8
    // positions, and halving these down to one takes 8 rounds, each with one L and one R.
    while ((size_t(1) << logM) < m)
      ++logM;
    ASSERT_EQ(m, p.proof.V.size());
    EXPECT_EQ(logM + 6, p.proof.L.size());
    EXPECT_EQ(logM + 6, p.proof.R.size());
    // proof.V holds the commitments multiplied by 1/8, so they have to be multiplied by 8 before
    // they equal commit(amount, mask).
    for (size_t i = 0; i < m; ++i)
      EXPECT_EQ(rct::commit(p.amounts[i], p.masks[i]), rct::scalarmult8(p.proof.V[i])) << i;
    EXPECT_TRUE(rct::bulletproof_plus_VERIFY(p.proof));
    all.push_back(std::move(p));
  }
  // The pointers are taken only now that all has stopped growing, because push_back may move its
  // items.
  std::vector<const rct::BulletproofPlus *> batch;
  for (const proved_t &p : all)
    batch.push_back(&p.proof);
  EXPECT_TRUE(rct::bulletproof_plus_VERIFY(batch));
}

TEST(bulletproof_plus, batches_of_mixed_sizes)
{
  std::vector<rct::BulletproofPlus> proofs;
  // These counts give 6, 7, 8 and 10 rounds, so one batch combines proofs of different lengths.
  for (size_t m : {1, 2, 3, 16})
    proofs.push_back(prove(amounts_of(m)).proof);
  EXPECT_TRUE(rct::bulletproof_plus_VERIFY(proofs));
  // The same batch again, with other weights.
  EXPECT_TRUE(rct::bulletproof_plus_VERIFY(proofs));
  // An empty batch counts as valid in both forms. A caller that needs at least one proof has to
  // check that itself.
  EXPECT_TRUE(rct::bulletproof_plus_VERIFY(std::vector<const rct::BulletproofPlus *>()));
  EXPECT_TRUE(rct::bulletproof_plus_VERIFY(std::vector<rct::BulletproofPlus>()));
}

TEST(bulletproof_plus, each_proof_draws_fresh_randomness)
{
  const rct::keyV masks = rct::skvGen(2);
  const rct::BulletproofPlus a = rct::bulletproof_plus_PROVE(std::vector<uint64_t>{5, 6}, masks);
  const rct::BulletproofPlus b = rct::bulletproof_plus_PROVE(std::vector<uint64_t>{5, 6}, masks);
  // The commitments follow from amounts and masks alone, so they match. The parts compared below
  // also depend on random scalars that the prover draws for each proof.
  EXPECT_EQ(a.V, b.V);
  EXPECT_NE(a.A, b.A);
  EXPECT_NE(a.A1, b.A1);
  EXPECT_NE(a.B, b.B);
  EXPECT_NE(a.L, b.L);
  EXPECT_NE(a.r1, b.r1);
  // A mask of zero is a mask like any other.
  EXPECT_TRUE(rct::bulletproof_plus_VERIFY(rct::bulletproof_plus_PROVE(uint64_t(7), bpp::zero)));
  // The same amount, this time passed as a scalar and not as an integer.
  EXPECT_TRUE(rct::bulletproof_plus_VERIFY(rct::bulletproof_plus_PROVE(rct::d2h(7), rct::skGen())));
}

TEST(bulletproof_plus, an_amount_of_2_to_the_64_does_not_prove_its_commitment)
{
  // A valid scalar, so the prover's input check takes it, but it needs 65 bits where a proof
  // covers 64. It is the verifier that has to say no.
  rct::key too_big = rct::pow2(64);
  const rct::BulletproofPlus p = rct::bulletproof_plus_PROVE(rct::keyV{too_big}, rct::keyV{rct::skGen()});
  bpp_records records;
  EXPECT_FALSE(rct::bulletproof_plus_VERIFY(p));
}

TEST(bulletproof_plus, prover_input_checks)
{
  // The group order is the smallest value that is not a reduced scalar, so it tests the exact edge
  // of the range check.
  const rct::key l = rct::curveOrder();
  struct case_t
  {
    const char *name;
    rct::keyV sv, gamma;
    const char *message;
  };
  // Some cases break two rules and so fix the order of the checks. Empty amounts with one mask
  // fail on the lengths, not on emptiness, and in "amount l" a mask is l as well, yet the amount
  // is reported.
  const case_t cases[] = {
      {"lengths 2 and 3", rct::keyV(2, bpp::one), rct::keyV(3, bpp::one), "Incompatible sizes of sv and gamma"},
      {"empty amounts, one mask", rct::keyV(), rct::keyV(1, bpp::one), "Incompatible sizes of sv and gamma"},
      {"both empty", rct::keyV(), rct::keyV(), "sv is empty"},
      {"amount l", rct::keyV{bpp::one, l}, rct::keyV{l, bpp::one}, "Invalid sv input"},
      {"mask l", rct::keyV{bpp::one, bpp::one}, rct::keyV{bpp::one, l}, "Invalid gamma input"},
      {"17 amounts", rct::keyV(17, bpp::one), rct::keyV(17, bpp::one), "sv/gamma are too large"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    expect_failure([&] { rct::bulletproof_plus_PROVE(c.sv, c.gamma); }, c.message);
  }
  expect_failure([] { rct::bulletproof_plus_PROVE(std::vector<uint64_t>{1, 2}, rct::keyV(1, bpp::one)); },
                 "Incompatible sizes of v and gamma");
}

namespace
{
  // change is applied to a valid proof of one amount, which has one commitment and 6 points each
  // in L and R. The counts in the names are those after the change.
  struct tamper_case
  {
    const char *name;
    std::function<void(rct::BulletproofPlus &)> change;
    const char *message;
  };

  std::vector<tamper_case> tamper_cases()
  {
    const rct::key l = rct::curveOrder();
    // The addition is modulo l, so the result stays a reduced scalar, passes the range check and
    // has to fail in the equation.
    auto other_scalar = [](rct::key &k) {
      k = bpp::sc_add_k(k, bpp::one);
    };
    // Replaced points and shifted scalars keep the proof well formed and fail in the final
    // equation. Scalars equal to l fail the range check, and the cases after them fail on the
    // sizes of V, L and R.
    return {
        {"A", [](rct::BulletproofPlus &p) { p.A = random_point(); }, "Verification failure"},
        {"A1", [](rct::BulletproofPlus &p) { p.A1 = random_point(); }, "Verification failure"},
        {"B", [](rct::BulletproofPlus &p) { p.B = random_point(); }, "Verification failure"},
        {"V first", [](rct::BulletproofPlus &p) { p.V.front() = random_point(); }, "Verification failure"},
        {"V last", [](rct::BulletproofPlus &p) { p.V.back() = random_point(); }, "Verification failure"},
        {"L first", [](rct::BulletproofPlus &p) { p.L.front() = random_point(); }, "Verification failure"},
        {"L last", [](rct::BulletproofPlus &p) { p.L.back() = random_point(); }, "Verification failure"},
        {"R first", [](rct::BulletproofPlus &p) { p.R.front() = random_point(); }, "Verification failure"},
        {"R last", [](rct::BulletproofPlus &p) { p.R.back() = random_point(); }, "Verification failure"},
        {"L and R swapped", [](rct::BulletproofPlus &p) { std::swap(p.L[2], p.R[2]); }, "Verification failure"},
        {"r1", [=](rct::BulletproofPlus &p) { other_scalar(p.r1); }, "Verification failure"},
        {"s1", [=](rct::BulletproofPlus &p) { other_scalar(p.s1); }, "Verification failure"},
        {"d1", [=](rct::BulletproofPlus &p) { other_scalar(p.d1); }, "Verification failure"},
        {"r1 = l", [=](rct::BulletproofPlus &p) { p.r1 = l; }, "Input scalar not in range"},
        {"s1 = l", [=](rct::BulletproofPlus &p) { p.s1 = l; }, "Input scalar not in range"},
        {"d1 = l", [=](rct::BulletproofPlus &p) { p.d1 = l; }, "Input scalar not in range"},
        {"V empty", [](rct::BulletproofPlus &p) { p.V.clear(); }, "V does not have at least one element"},
        {"7 L, 6 R", [](rct::BulletproofPlus &p) { p.L.push_back(random_point()); }, "Mismatched L and R sizes"},
        {"L and R empty",
         [](rct::BulletproofPlus &p) {
           p.L.clear();
           p.R.clear();
         },
         "Empty proof"},
        {"two commitments, 6 pairs", [](rct::BulletproofPlus &p) { p.V.push_back(random_point()); },
         "Proof is not the expected size"},
        {"three commitments, 7 pairs",
         [](rct::BulletproofPlus &p) {
           // Three commitments round up to four and need 2 + 6 = 8 pairs. This case has one too
           // few, and the next one has one too many.
           p.V.resize(3, random_point());
           p.L.push_back(random_point());
           p.R.push_back(random_point());
         },
         "Proof is not the expected size"},
        {"three commitments, 9 pairs",
         [](rct::BulletproofPlus &p) {
           p.V.resize(3, random_point());
           p.L.resize(9, random_point());
           p.R.resize(9, random_point());
         },
         "Proof is not the expected size"},
        // Too many commitments is found only once the proof has the size
        // that their count asks for.
        {"17 commitments, 7 L, 6 R",
         [](rct::BulletproofPlus &p) {
           p.V.resize(17, random_point());
           p.L.push_back(random_point());
         },
         "Mismatched L and R sizes"},
        {"17 commitments, L and R empty",
         [](rct::BulletproofPlus &p) {
           p.V.resize(17, random_point());
           p.L.clear();
           p.R.clear();
         },
         "Empty proof"},
        {"17 commitments, 10 pairs",
         [](rct::BulletproofPlus &p) {
           // 17 commitments round up to 32 and need 5 + 6 = 11 pairs; 10 pairs would suit 16
           // commitments.
           p.V.resize(17, random_point());
           p.L.resize(10, random_point());
           p.R.resize(10, random_point());
         },
         "Proof is not the expected size"},
        // Needs generator positions 1024 to 2047, beyond the tables.
        {"17 commitments, 11 pairs",
         [](rct::BulletproofPlus &p) {
           p.V.resize(17, random_point());
           p.L.resize(11, random_point());
           p.R.resize(11, random_point());
         },
         "V has more than 16 elements"},
        {"33 commitments, 11 pairs",
         [](rct::BulletproofPlus &p) {
           // Rounding 33 up to 64 would ask for 6 + 6 = 12 pairs, yet 11 pairs get as far as the
           // limit on V. The pair count asked for is thus the same here as for 17 commitments.
           p.V.resize(33, random_point());
           p.L.resize(11, random_point());
           p.R.resize(11, random_point());
         },
         "V has more than 16 elements"},
    };
  }
}

TEST(bulletproof_plus, tampered_proofs_fail_alone_and_in_a_batch)
{
  const proved_t good = prove({12345});
  // Three amounts make this proof two rounds longer than good, so the batches below also mix
  // sizes.
  const proved_t other = prove({1, 2, 3});
  ASSERT_TRUE(rct::bulletproof_plus_VERIFY(good.proof));
  for (const tamper_case &c : tamper_cases())
  {
    SCOPED_TRACE(c.name);
    // Starts from a fresh copy each time, so that changes do not add up.
    rct::BulletproofPlus bad = good.proof;
    c.change(bad);
    expect_rejected({&bad}, c.message);
    // Valid neighbours on both sides must neither hide the damaged proof nor change the message.
    expect_rejected({&other.proof, &bad, &good.proof}, c.message);
  }
  // The checks before any hashing still catch a proof after a valid one.
  rct::BulletproofPlus bad = good.proof;
  bad.r1 = rct::curveOrder();
  expect_rejected({&good.proof, &bad}, "Input scalar not in range");
}

TEST(bulletproof_plus, undecodable_points_throw)
{
  const proved_t good = prove({99});
  // Pointers to members let one loop spoil a different field on each pass.
  const std::pair<const char *, rct::key rct::BulletproofPlus::*> points[] = {
      {"A", &rct::BulletproofPlus::A}, {"A1", &rct::BulletproofPlus::A1}, {"B", &rct::BulletproofPlus::B}};
  for (const auto &field : points)
  {
    SCOPED_TRACE(field.first);
    rct::BulletproofPlus bad = good.proof;
    // A key that does not decode to a point makes the verifier throw, where the tampered proofs
    // above made it return false. Callers have to handle both outcomes.
    bad.*field.second = rct_test::undecodable();
    rct_test::records quiet;
    EXPECT_THROW(rct::bulletproof_plus_VERIFY(bad), std::runtime_error);
  }
  for (rct::keyV rct::BulletproofPlus::*list : {&rct::BulletproofPlus::V, &rct::BulletproofPlus::L, &rct::BulletproofPlus::R})
  {
    rct::BulletproofPlus bad = good.proof;
    (bad.*list).back() = rct_test::undecodable();
    rct_test::records quiet;
    EXPECT_THROW(rct::bulletproof_plus_VERIFY(bad), std::runtime_error);
  }
}

TEST(bulletproof_plus, one_amount_proof_serializes_to_578_bytes)
{
  // 15 points and 3 scalars (V is not stored), plus the one-byte counts of
  // L and R.
  rct::BulletproofPlus p = rct::bulletproof_plus_PROVE(~uint64_t(0), rct::skGen());
  EXPECT_TRUE(rct::bulletproof_plus_VERIFY(p));
  std::ostringstream ss;
  binary_archive<true> ar(ss);
  ASSERT_TRUE(p.serialize(ar));
  const std::string bytes = ss.str();
  ASSERT_EQ(578u, bytes.size());
  // Three points and three scalars come first, 6·32 = 192 bytes. Then follow the count of L, its
  // six points, the count of R and its six points: 192 + 2·(1 + 192) = 578.
  EXPECT_EQ(0x06, bytes[192]);
  EXPECT_EQ(0x06, bytes[192 + 1 + 6 * 32]);

  rct::BulletproofPlus back;
  binary_archive<false> in(bytes.data(), bytes.size());
  ASSERT_TRUE(back.serialize(in));
  // The reader gets no commitments from the bytes and must put them back before verifying.
  back.V = p.V;
  EXPECT_TRUE(rct::bulletproof_plus_VERIFY(back));
}
}  // namespace bulletproofs_plus_test
}
