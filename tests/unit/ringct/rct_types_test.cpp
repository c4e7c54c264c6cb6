/*
 * Checks the type predicates, proof slot counts, conversions, key equality and hashing, and debug
 * printers of the RingCT types against tables and hand-worked values. The count tests depend on
 * vector sizes alone, so the proofs they build carry no meaningful points. Refusals are covered
 * twice: one test looks at the returned 0 or the thrown exception, and a later one puts a record
 * catcher in scope before the call and compares the logged line. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "rct_test_util.h"
#include "ringct/rctTypes.h"

namespace
{
namespace rct_types_test
{
namespace
{
  // Gives a proof the vector sizes asked for and leaves the rest value-initialised. That is enough
  // for the counting functions under test, but such a proof could not be verified.
  rct::Bulletproof proof_with(size_t l, size_t r, size_t v = 0)
  {
    rct::Bulletproof p{};
    p.L.resize(l);
    p.R.resize(r);
    p.V.resize(v);
    return p;
  }
}

TEST(rct_types, type_predicates)
{
  struct case_t
  {
    int type;
    bool simple, bulletproof, plus, borromean, clsag;
  } cases[] = {
    {-1, false, false, false, false, false}, {0, false, false, false, false, false},
    {1, false, false, false, true, false},   {2, true, false, false, true, false},
    {3, true, true, false, false, false},    {4, true, true, false, false, false},
    {5, true, true, false, false, true},     {6, true, false, true, false, true},
    {7, false, false, false, false, false},  {256 + 5, false, false, false, false, false},
  };
  // Type 256 + 5 must match no predicate: cut down to one byte it would become 5 and pass as a
  // simple, bulletproof and CLSAG type.
  for (const case_t &c : cases)
  {
    EXPECT_EQ(rct::is_rct_simple(c.type), c.simple) << c.type;
    EXPECT_EQ(rct::is_rct_bulletproof(c.type), c.bulletproof) << c.type;
    EXPECT_EQ(rct::is_rct_bulletproof_plus(c.type), c.plus) << c.type;
    EXPECT_EQ(rct::is_rct_borromean(c.type), c.borromean) << c.type;
    EXPECT_EQ(rct::is_rct_clsag(c.type), c.clsag) << c.type;
  }
}

TEST(rct_types, bulletproof_amount_slots)
{
  struct case_t
  {
    size_t l, r, max_amounts;
  } cases[] = {
    {6, 6, 1}, {7, 7, 2}, {8, 8, 4}, {10, 10, 16}, {5, 5, 0}, {11, 11, 0}, {7, 8, 0}, {5, 7, 0}, {0, 0, 0},
  };
  // For equal sizes from 6 to 10 the capacity is 2^(L-6), so 8/8 gives 2^2 = 4 and 10/10 gives 16.
  // Sizes 5 and 11 lie just outside the range, and unequal sizes give 0.
  for (const case_t &c : cases)
    EXPECT_EQ(rct::n_bulletproof_max_amounts_base(c.l, c.r), c.max_amounts) << c.l << "/" << c.r;
}

TEST(rct_types, bulletproof_must_use_more_than_half_its_slots)
{
  struct case_t
  {
    size_t v, amounts;
  } cases[] = {{3, 3}, {4, 4}, {2, 0}, {5, 0}, {0, 0}};
  // With 8/8 there are 4 slots, so 3 and 4 amounts are accepted. Two amounts would fit the smaller
  // 7/7 proof and are refused, as is 5, which exceeds the capacity.
  for (const case_t &c : cases)
    EXPECT_EQ(rct::n_bulletproof_amounts_base(8, 8, c.v), c.amounts) << c.v;
}

TEST(rct_types, proof_vectors_sum_and_fail_on_any_bad_proof)
{
  EXPECT_EQ(rct::n_bulletproof_max_amounts(std::vector<rct::Bulletproof>()), 0u);
  EXPECT_EQ(rct::n_bulletproof_max_amounts({proof_with(7, 7), proof_with(8, 8)}), 6u);
  // A bad proof turns the whole sum into 0 and does not merely drop out, which would leave the 2
  // slots of the first proof.
  EXPECT_EQ(rct::n_bulletproof_max_amounts({proof_with(7, 7), proof_with(7, 8)}), 0u);
  EXPECT_EQ(rct::n_bulletproof_amounts({proof_with(7, 7, 2), proof_with(6, 6, 1)}), 3u);
  // The second proof fills 2 of 4 slots, exactly half, so it is refused and the total is 0 instead
  // of 4.
  EXPECT_EQ(rct::n_bulletproof_amounts({proof_with(7, 7, 2), proof_with(8, 8, 2)}), 0u);

  // Nine rounds give 2^(9-6) = 8 slots. Seven amounts are more than half of them, so two such
  // proofs count 7 + 7 = 14.
  rct::BulletproofPlus plus{};
  plus.L.resize(9);
  plus.R.resize(9);
  plus.V.resize(7);
  EXPECT_EQ(rct::n_bulletproof_plus_max_amounts(plus), 8u);
  EXPECT_EQ(rct::n_bulletproof_plus_amounts(std::vector<rct::BulletproofPlus>{plus, plus}), 14u);
}

TEST(rct_types, amount_and_bit_conversions)
{
  rct::key one = rct::d2h(1);
  EXPECT_EQ(one[0], 1);
  for (int i = 1; i < 32; ++i)
    EXPECT_EQ(one[i], 0);

  rct::key k = rct::d2h(0x1122334455667788ull);
  EXPECT_EQ(k[0], 0x88);
  EXPECT_EQ(k[7], 0x11);
  // Byte 8 is the first one past the little-endian 64-bit amount; setting it must leave the amount
  // read back unchanged.
  k[8] = 0xff;
  EXPECT_EQ(rct::key_to_amount(k), 0x1122334455667788ull) << "bytes above 8 are ignored";

  // The seed is fixed so that a failing value comes up again on the next run.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 200; ++i)
  {
    const uint64_t x = rng();
    rct::amount_bits bits;
    rct::amount_to_bits(bits, x);
    rct::key from_bits;
    rct::bits_to_key(from_bits, bits);
    EXPECT_EQ(from_bits, rct::d2h(x)) << x;
    EXPECT_EQ(rct::bits_to_amount(bits), x);

    rct::key random_key;
    for (auto &b : random_key.bytes)
      b = static_cast<unsigned char>(rng());
    // The bits hold 64 binary digits, so of a random 32-byte key just the low 8 bytes can survive
    // the trip.
    rct::key_to_bits(bits, random_key);
    EXPECT_EQ(rct::bits_to_amount(bits), rct::key_to_amount(random_key));
  }
}

TEST(rct_types, key_equality_and_hashing)
{
  rct::key a = rct::d2h(5), b = rct::d2h(5), c = rct::d2h(6);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a != c);
  // Two equal keys must collapse into one entry, which needs the hash to agree with the equality
  // operator.
  std::unordered_set<rct::key> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
}

TEST(rct_types, multiexp_term_refuses_an_undecodable_point)
{
  // y = 2 has no x on the curve.
  rct::key bad = rct::d2h(2);
  EXPECT_THROW(rct::MultiexpData(rct::d2h(1), bad), std::runtime_error);
  // The encoding of 1 is y = 1, the identity point, which decodes and so must be accepted.
  rct::key identity = rct::d2h(1);
  EXPECT_NO_THROW(rct::MultiexpData(rct::d2h(1), identity));
}

// The counts return 0 for every malformation; the logged line is the only
// trace of which rule a proof broke, and the first rule broken is the one told.
TEST(rct_types, amount_counts_name_the_first_rule_broken)
{
  using messages_t = std::vector<std::string>;
  const std::string l_size = "Invalid bulletproof L size", mismatch = "Mismatched bulletproof L/R size",
                    v_l = "Invalid bulletproof V/L";
  struct case_t
  {
    size_t l, r, v;
    messages_t max_messages, exact_messages;
  } cases[] = {
    {5, 5, 1, {l_size}, {l_size}},
    {11, 11, 1, {l_size}, {l_size}},
    {7, 8, 2, {mismatch}, {mismatch}},
    {5, 7, 1, {l_size}, {l_size}}, // the L size is told, not the mismatch
    {8, 8, 2, {}, {v_l}},          // exactly half of the 4 slots
    {8, 8, 5, {}, {v_l}},
    {8, 8, 0, {}, {v_l}},
    {8, 8, 3, {}, {}},
  };
  for (const case_t &c : cases)
  {
    // One catcher serves both calls of a case. The second expectation lists just the second call's
    // line, so it relies on messages() handing over the records read so far and not returning them
    // again.
    rct_test::records log;
    rct::n_bulletproof_max_amounts_base(c.l, c.r);
    EXPECT_EQ(log.messages("ringct"), c.max_messages) << c.l << "/" << c.r;
    rct::n_bulletproof_amounts_base(c.l, c.r, c.v);
    EXPECT_EQ(log.messages("ringct"), c.exact_messages) << c.l << "/" << c.r << "/" << c.v;
  }

  rct_test::records log;
  EXPECT_EQ(rct::n_bulletproof_max_amounts(std::vector<rct::Bulletproof>()), 0u);
  EXPECT_TRUE(log.messages("ringct").empty()) << "an empty vector is no malformation";
  // The third proof would log an L size error if it were examined, so its absence shows that the
  // loop stops at the second.
  EXPECT_EQ(rct::n_bulletproof_max_amounts({proof_with(7, 7), proof_with(7, 8), proof_with(5, 5)}), 0u);
  EXPECT_EQ(log.messages("ringct"), messages_t{mismatch}) << "only the second proof's reason; the third is not looked at";
}

TEST(rct_types, multiexp_term_logs_the_refused_point)
{
  rct_test::records log;
  EXPECT_THROW(rct::MultiexpData(rct::d2h(1), rct::d2h(2)), std::runtime_error);
  EXPECT_EQ(log.messages("default"), std::vector<std::string>{"ge_frombytes_vartime failed"});
}

TEST(rct_types, debug_printers_write_their_fixed_forms)
{
  const rct::key zero = rct::d2h(0), one = rct::d2h(1);
  const std::string zero_text = "\"" + std::string(64, '0') + "\"";
  const std::string one_text = "\"01" + std::string(62, '0') + "\"";
  rct::amount_bits bits;
  // 5 is binary 101 and is printed lowest bit first, so the 61 zeros of the high bits follow the
  // digits.
  rct::amount_to_bits(bits, 5);
  const unsigned char buffer[2] = {0xab, 0x01};
  struct case_t
  {
    // Wrapping the call lets overloads for unrelated argument types share one table.
    std::function<void()> print;
    std::string expected;
  } cases[] = {
    {[&] { rct::debug_print(one); }, one_text + "\n"},
    {[&] { rct::debug_print(rct::keyV{zero, one}); }, "[" + zero_text + "\n," + one_text + "\n]\n"},
    {[&] { rct::debug_print(rct::keyV{}); }, "[]\n"},
    {[&] { rct::debug_print(rct::keyM{{zero}, {one, zero}}); },
     "[[" + zero_text + "\n]\n,[" + one_text + "\n," + zero_text + "\n]\n]\n"},
    {[&] { rct::debug_print(rct::keyM{}); }, "[]\n"},
    {[&] { rct::debug_print(rct::keyM{{}}); }, "[[]\n]\n"},
    {[] { rct::debug_print(true); }, " ... true ... \n"},
    {[] { rct::debug_print(false); }, " ... false ... \n"},
    {[&] { rct::debug_print(buffer, 2); }, "\"ab01\"\n"},
    {[&] { rct::debug_print(buffer, 0); }, "\"\"\n"},
    {[&] { rct::debug_print(buffer, -1); }, "\"\"\n"},
    {[] { rct::debug_print(rct::cvn_amount(18446744073709551615ull)); }, "x: 18446744073709551615\n\n"},
    {[] { rct::debug_print(int32_t(-3)); }, "x: -3\n\n"},
    {[&] { rct::debug_print(bits); }, "101" + std::string(61, '0') + "\n"},
    {[] { rct::debug_print(std::string("text")); }, "text\n"},
  };
  for (const case_t &c : cases)
  {
    // Capture has to end before the next one starts, so it encloses nothing but the print call.
    testing::internal::CaptureStdout();
    c.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}
}  // namespace rct_types_test
}
