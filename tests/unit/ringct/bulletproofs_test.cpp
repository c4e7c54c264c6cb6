/*
 * Checks the range-proof prover and verifier by comparing their fast paths with plain sums of
 * single scalar multiplications, and pins the text of their errors. Most tests build proofs
 * through prove(), which keeps the amounts and masks beside the proof so that its commitments can
 * be recomputed. Bad input shows up in two ways: a thrown std::runtime_error, checked by
 * expect_failure, or a false verdict, checked by expect_rejected; both also require the same text
 * in the log. Tests that read the generator tables call bp::init_exponents() before bp::tables().
 */
#include "ringct/bulletproofs.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/log_records.h"
#include "crypto/key_test_util.h"
#include "ringct/bulletproofs_impl.h"
#include "ringct/multiexp.h"
#include "ringct/rctOps.h"
#include "rct_test_util.h"

namespace
{
namespace bulletproofs_test
{
namespace
{
  namespace bp = rct::bp;

  class bp_records : public common_test::log_records
  {
  public:
    // The default rules keep warnings and above. The set-up test passes its own rules because the
    // cache size lines are wanted at INFO.
    explicit bp_records(const char *rules = "*:WARNING")
      : common_test::log_records(rules, {"bulletproofs", "multiexp", "ringct", "default"})
    {
    }
    // Category, level and full text must all match, so rewording a message or logging it at
    // another level makes the callers fail.
    bool saw_error(const std::string &message)
    {
      for (const common_test::record &r : take())
        if (r.category == "bulletproofs" && r.level == el::Level::Error && r.message == message)
          return true;
      return false;
    }
  };

  // The recorder has to exist before the call, or the error line would be missed. Exceptions other
  // than std::runtime_error are not caught here and fail the test through gtest.
  void expect_failure(const std::function<void()> &call, const std::string &message)
  {
    bp_records records;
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

  // For proofs the verifier turns down by returning false. An exception from it would leave this
  // helper and fail the test.
  void expect_rejected(const std::vector<const rct::Bulletproof *> &proofs, const std::string &message)
  {
    bp_records records;
    EXPECT_FALSE(rct::bulletproof_VERIFY(proofs));
    EXPECT_TRUE(records.saw_error(message)) << message;
  }

  rct::key hex_key(const std::string &hex)
  {
    return key_test::from_hex_as<rct::key>(hex);
  }

  // A multiple of the base point, so it decodes as a valid curve point. A proof tampered with it
  // therefore gets as far as the verification equation instead of failing at decoding.
  rct::key random_point()
  {
    return rct::scalarmultBaseKey(rct::skGen());
  }

  // A ge_p3 holds projective coordinates, so one point has many representations. Its 32-byte
  // encoding is unique, which is why the tests compare points in this form.
  rct::key encode(const ge_p3 &p)
  {
    rct::key k;
    ge_p3_tobytes(k.bytes, &p);
    return k;
  }

  struct proved_t
  {
    std::vector<uint64_t> amounts;
    rct::keyV masks;
    rct::Bulletproof proof;
  };

  proved_t prove(std::vector<uint64_t> amounts)
  {
    proved_t p;
    p.amounts = std::move(amounts);
    // Sizes come from p.amounts, since the parameter has been moved from by now. The prover needs
    // exactly one mask per amount.
    p.masks = rct::skvGen(p.amounts.size());
    p.proof = rct::bulletproof_PROVE(p.amounts, p.masks);
    return p;
  }

  // Puts both ends of the 64-bit range first and fills up with random amounts: n = 3 gives 0, 2^64
  // - 1 and one random value, n = 1 gives just 0.
  std::vector<uint64_t> amounts_of(size_t n)
  {
    std::vector<uint64_t> v;
    for (size_t i = 0; i < n; ++i)
      v.push_back(i == 0 ? 0 : i == 1 ? ~uint64_t(0) : rct::randomAmountBelow(~uint64_t(0)));
    return v;
  }

  // The reference for the multiexp code: one full multiplication per term, added one by one. No
  // terms give the identity.
  rct::key naive_sum(const std::vector<rct::MultiexpData> &terms)
  {
    rct::key sum = rct::identity();
    for (const rct::MultiexpData &t : terms)
      sum = rct::addKeys(sum, rct::scalarmultKey(encode(t.point), t.scalar));
    return sum;
  }
}

TEST(bulletproof, scalar_constants)
{
  // Scalars are written little-endian. The group order l begins with byte ed, so l - 1, which is
  // -1 modulo l, begins with ec.
  EXPECT_EQ(hex_key("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"), bp::minus_one);
  EXPECT_EQ(hex_key("792fdce229e50661d0da1c7db39dd30700000000000000000000000000000006"), bp::inv_eight);
  EXPECT_EQ(hex_key("74a4197af07d0bf705c2da252b5c0b0d0000000000000000000000000000000a"), bp::minus_inv_eight);
  rct::key k;
  sc_sub(k.bytes, bp::zero.bytes, bp::one.bytes);
  EXPECT_EQ(bp::minus_one, k);
  sc_sub(k.bytes, bp::zero.bytes, bp::inv_eight.bytes);
  EXPECT_EQ(bp::minus_inv_eight, k);
  // The same constant is also defined outside bp; the two copies must stay equal.
  EXPECT_EQ(0, memcmp(INV_EIGHT, bp::inv_eight.bytes, 32));

  EXPECT_EQ(rct::d2h(8), bp::invert(bp::inv_eight));
  EXPECT_EQ(bp::one, bp::invert(bp::one));
  // Zero has no inverse. The function returns zero for it instead of throwing, so a caller has to
  // rule out zero itself.
  EXPECT_EQ(bp::zero, bp::invert(bp::zero));
  rct_test::scalar_source source(21);
  for (int i = 0; i < 20; ++i)
  {
    const rct::key x = source.scalar();
    EXPECT_EQ(bp::one, bp::sc_mul_k(x, bp::invert(x)));
  }

  const bp::constants_t &c = bp::constants();
  ASSERT_EQ(64u, c.twoN.size());
  // 2^63 sets the top bit of byte 7, as 7·8 + 7 = 63, hence 80 in the eighth byte.
  EXPECT_EQ(hex_key("0000000000000080000000000000000000000000000000000000000000000000"), c.twoN[63]);
  for (size_t i = 0; i < 64; ++i)
    EXPECT_EQ(rct::pow2(i), c.twoN[i]) << i;
  // Eight ff bytes are 2^64 - 1, which is also the sum of the 64 entries of twoN.
  EXPECT_EQ(hex_key("ffffffffffffffff000000000000000000000000000000000000000000000000"), c.two_64_minus_one);
}

TEST(bulletproof, generator_strings)
{
  struct case_t
  {
    size_t idx;
    size_t length;
    std::string tail_hex;
  };
  // The index is appended as a varint, seven bits per byte, low bits first, with the top bit set
  // when more follow. 127 fits in 7f; 128 becomes 80 01; 2047 = 15·128 + 127 becomes ff 0f. The
  // lengths are 32 + 11 plus one or two bytes. 2047 is the last index that 1024 pairs use.
  const case_t cases[] = {{0, 44, "00"}, {127, 44, "7f"}, {128, 45, "8001"}, {2047, 45, "ff0f"}};
  for (const case_t &c : cases)
  {
    const std::string s = bp::generator_preimage(rct::H, c.idx);
    ASSERT_EQ(c.length, s.size()) << c.idx;
    EXPECT_EQ(0, memcmp(s.data(), rct::H.bytes, 32));
    EXPECT_EQ("bulletproof", s.substr(32, 11));
    // The index starts after the 32 bytes of the base and the 11 of the text.
    const std::string tail = s.substr(43);
    EXPECT_EQ(c.tail_hex, key_test::to_hex(tail.data(), tail.size())) << c.idx;
  }
  // The two units derive different generators from the same base.
  const std::string s = bp::generator_preimage(rct::H, 5);
  rct::key hash;
  rct::cn_fast_hash_bytes(hash, s.data(), s.size());
  ge_p3 p;
  rct::hash_to_p3(p, hash);
  EXPECT_EQ(encode(p), bp::get_exponent(rct::H, 5));
}

namespace
{
  // 0 when a first set-up and a second one log exactly the four size lines.
  int set_up_lines_status()
  {
    std::vector<std::string> lines;
    {
      // Recording ends with this block, before the lines are printed below.
      bp_records records("*:WARNING,bulletproofs:INFO");
      bp::init_exponents();
      bp::init_exponents();
      lines = records.messages("bulletproofs");
    }
    const std::vector<std::string> expected = {"Hi_p3/Gi_p3 cache size: 320 kB", "Straus cache size: 543 kB",
                                               "Pippenger cache size: 320 kB", "Total cache size: 863kB"};
    // Goes to the child's stderr, which gtest shows when the death test fails, so a changed size
    // can be read from the report.
    for (const std::string &l : lines)
      fprintf(stderr, "%s\n", l.c_str());
    // The result travels as an exit status because a failed gtest expectation inside the child
    // would not reach the parent process.
    return lines == expected ? 0 : 1;
  }
}

TEST(bulletproof, set_up_logs_its_cache_sizes_once_per_process)
{
  // The threadsafe style runs the test binary again for the child. A plain fork would inherit
  // tables that an earlier test had already built, and the set-up lines would be missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, where nothing has built the tables yet.
  EXPECT_EXIT(std::exit(set_up_lines_status()), testing::ExitedWithCode(0), "");
}

TEST(bulletproof, generator_tables)
{
  bp::init_exponents();
  const bp::tables_t &t = bp::tables();
  std::vector<std::string> seen;
  for (size_t i = 0; i < bp::generator_pairs; ++i)
  {
    // A sample of the pairs, 0, 101, 202 and so on, is derived again. Pair i takes index 2i for Hi
    // and 2i + 1 for Gi, so pair 101 uses 202 and 203.
    if (i % 101 == 0)
    {
      EXPECT_EQ(bp::get_exponent(rct::H, 2 * i), encode(t.Hi_p3[i])) << i;
      EXPECT_EQ(bp::get_exponent(rct::H, 2 * i + 1), encode(t.Gi_p3[i])) << i;
    }
    seen.push_back(key_test::to_hex(encode(t.Hi_p3[i])));
    seen.push_back(key_test::to_hex(encode(t.Gi_p3[i])));
  }
  // Sorting puts equal encodings side by side, so adjacent_find reports any generator that occurs
  // twice. A repeat would let different vectors share one commitment.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));
  EXPECT_EQ(232u, t.straus_cache->size);
  EXPECT_EQ(2048u, t.pippenger_cache->size);
}

TEST(bulletproof, multiexp_front_end_on_both_sides_of_its_thresholds)
{
  bp::init_exponents();
  const bp::tables_t &t = bp::tables();
  rct_test::scalar_source source(22);
  // Without generators: Straus up to 95 terms, Pippenger above.
  for (size_t n : {95, 96})
  {
    // The points do come from the tables, but the count of 0 passed below presents them as
    // ordinary terms.
    std::vector<rct::MultiexpData> terms;
    for (size_t i = 0; i < n; ++i)
      terms.emplace_back(source.scalar(), t.Hi_p3[1000 - i]);
    EXPECT_EQ(naive_sum(terms), bp::bulletproof_multiexp(terms, 0)) << n;
  }
  // With generators: Straus from its cache for 232 of 232 terms, else Pippenger.
  struct case_t
  {
    size_t generators, extra;
  };
  // The cases sit around the 232 terms of the Straus cache: exactly full, one foreign term too
  // many, and more generators than it holds. The last one uses the whole Pippenger cache of 2048
  // points plus three others.
  for (const case_t &c : {case_t{232, 0}, case_t{232, 1}, case_t{234, 0}, case_t{2048, 3}})
  {
    std::vector<rct::MultiexpData> terms;
    // Terms counted as generators come first and alternate as Gi[0], Hi[0], Gi[1], Hi[1]; term 5
    // is Hi[2]. The caches go by position, so another order would pair scalars with the wrong
    // points.
    for (size_t i = 0; i < c.generators; ++i)
      terms.emplace_back(source.scalar(), i % 2 ? t.Hi_p3[i / 2] : t.Gi_p3[i / 2]);
    // With 2048 generators these points, Hi[1023] downwards, are already among the terms, so the
    // case also covers a point that appears twice with different scalars.
    for (size_t i = 0; i < c.extra; ++i)
      terms.emplace_back(source.scalar(), t.Hi_p3[1023 - i]);
    EXPECT_EQ(naive_sum(terms), bp::bulletproof_multiexp(terms, c.generators)) << c.generators << "+" << c.extra;
  }
}

TEST(bulletproof, vector_helpers)
{
  const rct::keyV a = {rct::d2h(2), rct::d2h(3), rct::d2h(5)};
  const rct::keyV b = {rct::d2h(7), rct::d2h(11), rct::d2h(13)};
  EXPECT_EQ(rct::d2h(14 + 33 + 65), bp::inner_product(a, b));
  EXPECT_EQ(rct::d2h(14 + 33 + 65), bp::inner_product(bp::slice(a, 0, 3), bp::slice(b, 0, 3)));
  EXPECT_EQ(bp::zero, bp::inner_product(rct::keyV(), rct::keyV()));
  // Just the lengths matter here: the size check must come before any element is used.
  expect_failure([&] { bp::inner_product(rct::keyV(2), rct::keyV(3)); }, "Incompatible sizes of a and b");
  expect_failure([&] { bp::hadamard(rct::keyV(2), rct::keyV(3)); }, "Incompatible sizes of a and b");
  expect_failure([&] { bp::vector_add(rct::keyV(2), rct::keyV(3)); }, "Incompatible sizes of a and b");
  EXPECT_EQ((rct::keyV{rct::d2h(14), rct::d2h(33), rct::d2h(65)}), bp::hadamard(a, b));
  EXPECT_EQ((rct::keyV{rct::d2h(9), rct::d2h(14), rct::d2h(18)}), bp::vector_add(a, b));
  EXPECT_EQ((rct::keyV{rct::d2h(6), rct::d2h(9), rct::d2h(15)}), bp::vector_times_scalar(bp::slice(a, 0, 3), rct::d2h(3)));

  // The list starts at x^0, so n = 4 ends at 3^3 = 27, and n = 0 gives an empty list.
  EXPECT_TRUE(bp::vector_powers(rct::d2h(3), 0).empty());
  EXPECT_EQ(rct::keyV{bp::one}, bp::vector_powers(rct::d2h(3), 1));
  EXPECT_EQ((rct::keyV{bp::one, rct::d2h(3)}), bp::vector_powers(rct::d2h(3), 2));
  EXPECT_EQ((rct::keyV{bp::one, rct::d2h(3), rct::d2h(9), rct::d2h(27)}), bp::vector_powers(rct::d2h(3), 4));

  struct slice_case
  {
    size_t start, stop;
    const char *message;
  };
  // The stop index is exclusive and may equal the size. The start is checked first: {3, 3} on
  // three elements breaks two rules but reports the start index. An empty slice such as {1, 1} is
  // refused too.
  const slice_case bad_slices[] = {
      {3, 3, "Invalid start index"}, {1, 1, "Invalid start/stop indices"}, {0, 4, "Invalid stop index"}};
  for (const slice_case &c : bad_slices)
    expect_failure([&] { bp::slice(a, c.start, c.stop); }, c.message);
  EXPECT_EQ(3u, bp::slice(a, 0, 3).size());
}

TEST(bulletproof, commitment_helpers)
{
  bp::init_exponents();
  const bp::tables_t &t = bp::tables();
  rct_test::scalar_source source(23);

  const rct::keyV k1024(1024, bp::one), k1025(1025, bp::one);
  rct::key all = rct::identity();
  for (size_t i = 0; i < 1024; ++i)
    all = rct::addKeys(all, rct::addKeys(encode(t.Gi_p3[i]), encode(t.Hi_p3[i])));
  EXPECT_EQ(all, bp::vector_exponent(k1024, k1024));
  expect_failure([&] { bp::vector_exponent(k1025, k1025); }, "Incompatible sizes of a and maxN");
  // Here a is too long and also differs from b; the mismatch is what gets reported.
  expect_failure([&] { bp::vector_exponent(k1025, k1024); }, "Incompatible sizes of a and b");

  const std::vector<ge_p3> A(t.Gi_p3, t.Gi_p3 + 8), B(t.Hi_p3, t.Hi_p3 + 8);
  // Five entries are the longest scale that size 2 accepts, and the offsets below reach its last
  // one.
  rct::keyV a(8), b(8), scale(5);
  for (rct::key &k : a)
    k = source.scalar();
  for (rct::key &k : b)
    k = source.scalar();
  for (rct::key &k : scale)
    k = source.scalar();
  const ge_p3 H_p3 = bp::decode_constant(rct::H);
  const rct::key e = source.scalar();
  // inv8·(Σ a[1+i]·A[2+i] + scale[3+i]·b[4+i]·B[3+i] + e·H), i < 2
  rct::key expected = rct::scalarmultKey(rct::H, e);
  // The four offsets differ, so mixing up any two changes the sum. The scale follows the offset of
  // B: for i = 1 the terms are a[2]·A[3] and scale[4]·b[5]·B[4].
  for (size_t i = 0; i < 2; ++i)
  {
    expected = rct::addKeys(expected, rct::scalarmultKey(encode(A[2 + i]), a[1 + i]));
    expected = rct::addKeys(expected, rct::scalarmultKey(encode(B[3 + i]), bp::sc_mul_k(scale[3 + i], b[4 + i])));
  }
  expected = rct::scalarmultKey(expected, bp::inv_eight);
  EXPECT_EQ(expected, bp::cross_vector_exponent8(2, A, 2, B, 3, a, 1, b, 4, &scale, &H_p3, &e));

  struct case_t
  {
    size_t size, Ao, Bo, ao, bo;
    const char *message;
  };
  // Each row moves one offset to 7. Size 2 would then read entries 7 and 8 of a vector whose last
  // index is 7.
  const case_t cases[] = {{2, 7, 0, 0, 0, "Incompatible size for A"},
                          {2, 0, 7, 0, 0, "Incompatible size for B"},
                          {2, 0, 0, 7, 0, "Incompatible size for a"},
                          {2, 0, 0, 0, 7, "Incompatible size for b"}};
  for (const case_t &c : cases)
    expect_failure([&] { bp::cross_vector_exponent8(c.size, A, c.Ao, B, c.Bo, a, c.ao, b, c.bo, nullptr, &H_p3, &e); },
                   c.message);
  // Every vector has the full 1025 entries, so the per-vector checks pass and the upper limit on
  // the size is what fails.
  const std::vector<ge_p3> big(1025, H_p3);
  expect_failure([&] { bp::cross_vector_exponent8(1025, big, 0, big, 0, k1025, 0, k1025, 0, nullptr, &H_p3, &e); },
                 "size is too large");
  // size = scale.size() / 2: 2·size + 1 entries pass, 2·size + 2 do not.
  const rct::keyV scale5(5, bp::one), scale6(6, bp::one);
  EXPECT_NO_THROW(bp::cross_vector_exponent8(2, A, 0, B, 0, a, 0, b, 0, &scale5, &H_p3, &e));
  expect_failure([&] { bp::cross_vector_exponent8(2, A, 0, B, 0, a, 0, b, 0, &scale6, &H_p3, &e); },
                 "Incompatible size for scale");

  std::vector<ge_p3> three(A.begin(), A.begin() + 3);
  expect_failure([&] { bp::hadamard_fold(three, nullptr, bp::one, bp::one); }, "Vector size should be even");
  std::vector<ge_p3> two(A.begin(), A.begin() + 2);
  const rct::keyV s2 = {rct::d2h(5), rct::d2h(7)};
  // Folding joins entry i of the lower half with entry i of the upper half: 2·5 = 10 times the
  // first point plus 3·7 = 21 times the second. The vector is halved in place.
  bp::hadamard_fold(two, &s2, rct::d2h(2), rct::d2h(3));
  ASSERT_EQ(1u, two.size());
  EXPECT_EQ(rct::addKeys(rct::scalarmultKey(encode(A[0]), rct::d2h(10)), rct::scalarmultKey(encode(A[1]), rct::d2h(21))),
            encode(two[0]));
  // Zero is even, so an empty vector passes and stays empty.
  std::vector<ge_p3> none;
  bp::hadamard_fold(none, nullptr, bp::one, bp::one);
  EXPECT_TRUE(none.empty());
}

TEST(bulletproof, proves_and_verifies_every_amount_count)
{
  std::vector<proved_t> all;
  for (size_t m = 1; m <= 16; ++m)
  {
    SCOPED_TRACE(std::to_string(m) + " amounts");
    proved_t p = prove(amounts_of(m));
    size_t logM = 0;
    // Rounds log2(m) up: m = 5 gives 3, hence 9 pairs of L and R. The fixed 6 comes from the 64
    // bits of an amount.
    while ((size_t(1) << logM) < m)
      ++logM;
    ASSERT_EQ(m, p.proof.V.size());
    EXPECT_EQ(logM + 6, p.proof.L.size());
    EXPECT_EQ(logM + 6, p.proof.R.size());
    // The proof stores each commitment multiplied by the inverse of 8, so it is multiplied by 8
    // before the comparison.
    for (size_t i = 0; i < m; ++i)
      EXPECT_EQ(rct::commit(p.amounts[i], p.masks[i]), rct::scalarmult8(p.proof.V[i])) << i;
    EXPECT_TRUE(rct::bulletproof_VERIFY(p.proof));
    all.push_back(std::move(p));
  }
  // The pointers are collected after the last push_back, because growth of the vector moves its
  // elements and would leave earlier pointers dangling.
  std::vector<const rct::Bulletproof *> batch;
  for (const proved_t &p : all)
    batch.push_back(&p.proof);
  EXPECT_TRUE(rct::bulletproof_VERIFY(batch));
}

TEST(bulletproof, batches_of_mixed_sizes)
{
  std::vector<rct::Bulletproof> proofs;
  for (size_t m : {1, 2, 3, 16})
    proofs.push_back(prove(amounts_of(m)).proof);
  EXPECT_TRUE(rct::bulletproof_VERIFY(proofs));
  EXPECT_TRUE(rct::bulletproof_VERIFY(proofs));
  std::vector<const rct::Bulletproof *> pointers;
  for (const rct::Bulletproof &p : proofs)
    pointers.push_back(&p);
  EXPECT_TRUE(rct::bulletproof_VERIFY(pointers));
  // A batch without proofs counts as valid; a caller that needs at least one must check for that
  // itself.
  EXPECT_TRUE(rct::bulletproof_VERIFY(std::vector<const rct::Bulletproof *>()));
  EXPECT_TRUE(rct::bulletproof_VERIFY(rct::bulletproof_PROVE(uint64_t(3), rct::skGen())));
  EXPECT_TRUE(rct::bulletproof_VERIFY(rct::bulletproof_PROVE(rct::d2h(3), bp::zero)));
}

TEST(bulletproof, an_amount_of_2_to_the_64_does_not_prove_its_commitment)
{
  // 2^64 is one above the largest provable amount. It is a reduced scalar, so the prover accepts
  // it and returns a proof; the verifier is what turns it down.
  const rct::Bulletproof p = rct::bulletproof_PROVE(rct::keyV{rct::pow2(64)}, rct::keyV{rct::skGen()});
  bp_records records;
  EXPECT_FALSE(rct::bulletproof_VERIFY(p));
}

TEST(bulletproof, prover_input_checks)
{
  const rct::key l = rct::curveOrder();
  struct case_t
  {
    const char *name;
    rct::keyV sv, gamma;
    const char *message;
  };
  // The rows also fix the order of the checks. Lengths are compared before emptiness, and the
  // amounts are checked before the masks: in the amount row the bad mask stands at index 0 and the
  // bad amount at index 1, yet the amount is reported. The value l is the smallest scalar that is
  // not reduced.
  const case_t cases[] = {
      {"lengths 2 and 3", rct::keyV(2, bp::one), rct::keyV(3, bp::one), "Incompatible sizes of sv and gamma"},
      {"empty amounts, one mask", rct::keyV(), rct::keyV(1, bp::one), "Incompatible sizes of sv and gamma"},
      {"both empty", rct::keyV(), rct::keyV(), "sv is empty"},
      {"amount l", rct::keyV{bp::one, l}, rct::keyV{l, bp::one}, "Invalid sv input"},
      {"mask l", rct::keyV{bp::one, bp::one}, rct::keyV{bp::one, l}, "Invalid gamma input"},
      {"17 amounts", rct::keyV(17, bp::one), rct::keyV(17, bp::one), "sv/gamma are too large"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    expect_failure([&] { rct::bulletproof_PROVE(c.sv, c.gamma); }, c.message);
  }
  expect_failure([] { rct::bulletproof_PROVE(std::vector<uint64_t>{1, 2}, rct::keyV(1, bp::one)); },
                 "Incompatible sizes of v and gamma");
}

namespace
{
  struct tamper_case
  {
    const char *name;
    std::function<void(rct::Bulletproof &)> change;
    const char *message;
  };

  // The changes assume a proof of one amount, that is one commitment and six pairs of L and R. A
  // different starting proof would invalidate the pair counts below.
  std::vector<tamper_case> tamper_cases()
  {
    const rct::key l = rct::curveOrder();
    using P = rct::Bulletproof;
    std::vector<tamper_case> cases;
    const std::pair<const char *, rct::key P::*> points[] = {{"A", &P::A}, {"S", &P::S}, {"T1", &P::T1}, {"T2", &P::T2}};
    for (const auto &f : points)
    {
      const auto member = f.second;
      cases.push_back({f.first, [=](P &p) { p.*member = random_point(); }, "Verification failure"});
    }
    const std::pair<const char *, rct::key P::*> scalars[] = {
        {"taux", &P::taux}, {"mu", &P::mu}, {"a", &P::a}, {"b", &P::b}, {"t", &P::t}};
    for (const auto &f : scalars)
    {
      const auto member = f.second;
      // Adding one modulo l keeps the scalar reduced, so it passes the range check and fails in
      // the equation. Setting it to l itself stops at the range check.
      cases.push_back({f.first, [=](P &p) { p.*member = bp::sc_add_k(p.*member, bp::one); }, "Verification failure"});
      cases.push_back({f.first, [=](P &p) { p.*member = l; }, "Input scalar not in range"});
    }
    const std::pair<const char *, rct::keyV P::*> lists[] = {{"V", &P::V}, {"L", &P::L}, {"R", &P::R}};
    for (const auto &f : lists)
    {
      const auto member = f.second;
      // First and last entries are both replaced, so an error at either end of L or R is noticed.
      // V has one entry here, so both changes hit the same one.
      cases.push_back({f.first, [=](P &p) { (p.*member).front() = random_point(); }, "Verification failure"});
      cases.push_back({f.first, [=](P &p) { (p.*member).back() = random_point(); }, "Verification failure"});
    }
    cases.push_back({"V empty", [](P &p) { p.V.clear(); }, "V does not have at least one element"});
    // With everything empty, the missing commitment is reported ahead of the missing pairs.
    cases.push_back({"V, L and R empty",
                     [](P &p) {
                       p.V.clear();
                       p.L.clear();
                       p.R.clear();
                     },
                     "V does not have at least one element"});
    cases.push_back({"7 L, 6 R", [](P &p) { p.L.push_back(random_point()); }, "Mismatched L and R sizes"});
    cases.push_back({"L and R empty",
                     [](P &p) {
                       p.L.clear();
                       p.R.clear();
                     },
                     "Empty proof"});
    // Two commitments need 1 + 6 = 7 pairs.
    cases.push_back({"two commitments, 6 pairs", [](P &p) { p.V.push_back(random_point()); },
                     "Proof is not the expected size"});
    // Three commitments round up to four and need 2 + 6 = 8 pairs, so these are one too few and
    // one too many.
    for (size_t pairs : {7, 9})
      cases.push_back({"three commitments, 7 or 9 pairs",
                       [=](P &p) {
                         p.V.resize(3, random_point());
                         p.L.resize(pairs, random_point());
                         p.R.resize(pairs, random_point());
                       },
                       "Proof is not the expected size"});
    // Needs generator positions beyond the 1024 pairs of the tables.
    for (size_t pairs : {10, 11})
      cases.push_back({"17 commitments",
                       [=](P &p) {
                         // 17 commitments would round up to 32 and need 5 + 6 = 11 pairs, while 10
                         // is the most that 16 allow. Both counts must give the same message, so
                         // the limit on V applies even where the pair count fits.
                         p.V.resize(17, random_point());
                         p.L.resize(pairs, random_point());
                         p.R.resize(pairs, random_point());
                       },
                       "V has more than 16 elements"});
    return cases;
  }
}

TEST(bulletproof, tampered_proofs_fail_alone_and_in_a_batch)
{
  const proved_t good = prove({12345});
  const proved_t other = prove({1, 2, 3});
  ASSERT_TRUE(rct::bulletproof_VERIFY(good.proof));
  for (const tamper_case &c : tamper_cases())
  {
    SCOPED_TRACE(c.name);
    rct::Bulletproof bad = good.proof;
    c.change(bad);
    expect_rejected({&bad}, c.message);
    // The bad proof sits between valid ones of different sizes: one bad member must fail the whole
    // batch, with the same message as when it is checked alone.
    expect_rejected({&other.proof, &bad, &good.proof}, c.message);
  }
}

TEST(bulletproof, undecodable_points_throw)
{
  const proved_t good = prove({99});
  using P = rct::Bulletproof;
  for (rct::key P::*member : {&P::A, &P::S, &P::T1, &P::T2})
  {
    rct::Bulletproof bad = good.proof;
    // These bytes are not the encoding of a curve point. Unlike a wrong but valid point, they make
    // the verifier throw instead of returning false, so callers must handle both outcomes.
    bad.*member = rct_test::undecodable();
    rct_test::records quiet;
    EXPECT_THROW(rct::bulletproof_VERIFY(bad), std::runtime_error);
  }
  for (rct::keyV P::*member : {&P::V, &P::L, &P::R})
  {
    rct::Bulletproof bad = good.proof;
    (bad.*member).back() = rct_test::undecodable();
    rct_test::records quiet;
    EXPECT_THROW(rct::bulletproof_VERIFY(bad), std::runtime_error);
  }
}
}  // namespace bulletproofs_test
}
