#include <gtest/gtest.h>

#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <sodium.h>

#include "crypto/keccak.h"
#include "ringct/rctOps.h"
#include "ringct/rct_test_util.h"

namespace
{
namespace commitments_test
{
using key_test::to_hex;

namespace
{
  const uint64_t seed = 0x5eed0151;

  // mask·G + amount·H straight from libsodium, independent of our curve code.
  rct::key oracle_commit(rct::cvn_amount amount, const rct::key &mask)
  {
    // libsodium refuses to produce the identity, so each term is added only
    // when it is present.
    const rct::key zero{};
    const rct::key b = rct::d2h(amount);
    rct::key C = rct::I;
    bool have = false;
    if (mask != zero)
    {
      EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(C.bytes, mask.bytes), 0);
      have = true;
    }
    if (amount != 0)
    {
      rct::key bH;
      EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(bH.bytes, b.bytes, rct::H.bytes), 0);
      if (have)
        EXPECT_EQ(crypto_core_ed25519_add(C.bytes, C.bytes, bH.bytes), 0);
      else
        C = bH;
    }
    return C;
  }

  // The hashes of the amount encryption, built here from their defining byte
  // strings rather than through the code under test.
  rct::key keccak_of(const std::string &bytes)
  {
    rct::key k;
    keccak(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), k.bytes, 32);
    return k;
  }
  std::string str(const rct::key &k)
  {
    return std::string(reinterpret_cast<const char *>(k.bytes), 32);
  }
  rct::key Hs(const rct::key &k)
  {
    rct::key h = keccak_of(str(k));
    sc_reduce32(h.bytes);
    return h;
  }
  rct::key expected_mask(const rct::key &s)
  {
    rct::key h = keccak_of("commitment_mask" + str(s));
    sc_reduce32(h.bytes);
    return h;
  }
  rct::key expected_pad(const rct::key &s)
  {
    return keccak_of("amount" + str(s));
  }

  class commitments : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  };
}

TEST_F(commitments, zero_commit_table_rows_follow_their_rule)
{
  std::vector<rct::cvn_amount> amounts{0};
  rct::cvn_amount p = 1;
  for (int k = 0; k <= 18; ++k, p *= 10)
    for (rct::cvn_amount d = 1; d <= 9; ++d)
      amounts.push_back(d * p);
  amounts.push_back(10000000000000000000ull);
  ASSERT_EQ(amounts.size(), rct::zero_commit_table_size);

  for (size_t i = 0; i < rct::zero_commit_table_size; ++i)
  {
    const rct::zero_commit_row &row = rct::zeroCommitTable[i];
    EXPECT_EQ(row.amount, amounts[i]) << "row " << i;
    const rct::key computed = rct::commit(row.amount, rct::I);
    EXPECT_EQ(to_hex(row.commitment), to_hex(computed)) << "row " << i << ", amount " << row.amount;
    EXPECT_EQ(to_hex(row.commitment), to_hex(oracle_commit(row.amount, rct::I))) << "row " << i;
    EXPECT_EQ(rct::zeroCommit(row.amount), row.commitment) << "row " << i;
  }
}

TEST_F(commitments, zero_commit_off_the_table_is_computed)
{
  EXPECT_EQ(rct::zeroCommit(0), rct::G);
  EXPECT_EQ(rct::zeroCommit(1), rct::addKeys(rct::G, rct::H));
  EXPECT_EQ(rct::zeroCommit(10000000000000000000ull), rct::zeroCommitTable[rct::zero_commit_table_size - 1].commitment);
  for (const rct::cvn_amount amount : {11ull, 12345ull, 10000000000000000001ull, ~0ull})
  {
    EXPECT_EQ(rct::zeroCommit(amount), rct::commit(amount, rct::I)) << amount;
    EXPECT_EQ(rct::zeroCommit(amount), oracle_commit(amount, rct::I)) << amount;
  }
}

// The commitments as the variable-time multiplication from rows of multiples
// of H gave them, before amounts off the table were taken in constant time.
TEST_F(commitments, zero_commit_gives_the_bytes_of_the_variable_time_form)
{
  ge_p3 H3;
  ASSERT_EQ(ge_frombytes_vartime(&H3, rct::H.bytes), 0);
  static ge_u64_table_t rows;
  ge_u64_table(rows, &H3);
  const auto variable_time = [&](rct::cvn_amount amount) {
    ge_p3 aH, C;
    ge_p1p1 sum;
    ge_scalarmult_u64_vartime(&aH, amount, rows);
    ge_madd(&sum, &aH, &ge_base_table()[0][0]);
    ge_p1p1_to_p3(&C, &sum);
    rct::key out;
    ge_p3_tobytes(out.bytes, &C);
    return out;
  };
  struct case_t
  {
    rct::cvn_amount amount;
    bool on_table;
  } cases[] = {
      {0, true},
      {1, true},
      {7000, true},
      {900000000000ull, true},
      {10000000000000000000ull, true},
      {2, true},
      {11, false},
      {99, false},
      {1234567, false},
      {3000000000001ull, false},
      {0x8000000000000000ull, false},
      {10000000000000000001ull, false},
      {~0ull, false},
  };
  for (const case_t &c : cases)
  {
    const rct::zero_commit_row *row = rct::find_zero_commit_row(c.amount);
    EXPECT_EQ(row != nullptr, c.on_table) << c.amount;
    if (row != nullptr)
    {
      EXPECT_EQ(row->amount, c.amount);
    }
    EXPECT_EQ(to_hex(rct::zeroCommit(c.amount)), to_hex(variable_time(c.amount))) << c.amount;
    EXPECT_EQ(to_hex(rct::zeroCommit(c.amount)), to_hex(oracle_commit(c.amount, rct::I))) << c.amount;
  }
  // G itself for no amount: the byte 0x58, then 31 bytes 0x66.
  EXPECT_EQ(to_hex(rct::zeroCommit(0)), "58" + std::string(62, '6'));
}

TEST_F(commitments, commit_is_mask_times_G_plus_amount_times_H)
{
  rct_test::scalar_source src(seed);
  for (int i = 0; i < 8; ++i)
  {
    const rct::key mask = src.scalar();
    const rct::cvn_amount amount = src.u64();
    const rct::key C = rct::commit(amount, mask);
    EXPECT_EQ(to_hex(C), to_hex(oracle_commit(amount, mask))) << "seed " << seed << " round " << i;
    rct::key C2;
    rct::genC(C2, mask, amount);
    EXPECT_EQ(C2, C);
    EXPECT_EQ(rct::commit(0, mask), rct::scalarmultBaseKey(mask));
  }

  // The ends of the reduced masks, where one of the two terms vanishes or the
  // mask is the largest scalar below l.
  const rct::key zero{};
  rct::key l_minus_1 = rct::curveOrder();
  l_minus_1.bytes[0] -= 1;
  struct case_t
  {
    rct::cvn_amount amount;
    rct::key mask;
  } cases[] = {{0, zero}, {1, zero}, {~0ull, zero}, {0, l_minus_1}, {~0ull, l_minus_1}, {1, rct::I}};
  for (const case_t &c : cases)
  {
    rct::key double_mult;
    rct::addKeys2(double_mult, c.mask, rct::d2h(c.amount), rct::H);
    EXPECT_EQ(to_hex(rct::commit(c.amount, c.mask)), to_hex(double_mult)) << c.amount << " " << to_hex(c.mask);
    EXPECT_EQ(to_hex(rct::commit(c.amount, c.mask)), to_hex(oracle_commit(c.amount, c.mask)))
        << c.amount << " " << to_hex(c.mask);
  }
  EXPECT_EQ(rct::commit(0, zero), rct::I);
}

// Masks arrive unreduced from callers (any 32 bytes); the commitment must be the
// same point the plain double multiplication gives, top bits included.
TEST_F(commitments, commit_of_an_unreduced_mask_equals_the_double_multiplication)
{
  rct_test::scalar_source src(seed);
  for (int i = 0; i < 8; ++i)
  {
    rct::key mask = src.scalar();
    mask.bytes[31] |= static_cast<unsigned char>(i % 2 ? 0xF0 : 0x80); // at or above 2^255
    const rct::cvn_amount amount = src.u64();
    rct::key expected;
    rct::addKeys2(expected, mask, rct::d2h(amount), rct::H);
    EXPECT_EQ(to_hex(rct::commit(amount, mask)), to_hex(expected)) << "seed " << seed << " round " << i;
  }
  rct::key all_ones;
  memset(all_ones.bytes, 0xFF, sizeof(all_ones.bytes));
  rct::key expected;
  rct::addKeys2(expected, all_ones, rct::d2h(7), rct::H);
  EXPECT_EQ(to_hex(rct::commit(7, all_ones)), to_hex(expected));
}

TEST_F(commitments, commitment_pairs_open_to_their_amount)
{
  for (const rct::cvn_amount amount : {0ull, 1ull, 123456789ull, ~0ull})
  {
    const auto pair = rct::ctkeyPairGen(amount);
    const rct::ctkey &sk = pair.first, &pk = pair.second;
    EXPECT_EQ(pk.dest, rct::scalarmultBaseKey(sk.dest)) << amount;
    EXPECT_EQ(pk.mask, rct::commit(amount, sk.mask)) << amount;
  }
  const rct::key bH = rct::scalarmultByH(rct::d2h(77));
  const auto pair = rct::ctkeyPairGen(bH);
  EXPECT_EQ(pair.second.mask, rct::commit(77, pair.first.mask));

  rct_test::records log;
  try
  {
    rct::ctkeyPairGen(rct_test::undecodable());
    ADD_FAILURE() << "no exception";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ(e.what(), "ge_frombytes_vartime failed at 434");
  }
  const std::vector<rct_test::record_t> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, el::Level::Warning);
  EXPECT_EQ(lines[0].category, "ringct");
  EXPECT_EQ(lines[0].message, "ge_frombytes_vartime failed at 434");
}

// The receiver's check of an output used to take amount·H through the
// variable-time window of the double multiplication; the constant-time sum
// must give the same bytes for every amount key below l, on both of its
// paths (the rows of multiples of H up to 64 bits, the full multiplication
// above), and the same as the plain double multiplication.
TEST_F(commitments, amount_key_commitment_equals_the_variable_time_sum)
{
  ge_p3 H3;
  ASSERT_EQ(ge_frombytes_vartime(&H3, rct::H.bytes), 0);
  ge_dsmp H_table;
  ge_dsm_precomp(H_table, &H3);
  const rct::key zero{};
  const auto vartime_commit = [&H_table, &zero](const rct::key &mask, const rct::key &amount) {
    ge_p3 mask_part, amount_part;
    ge_scalarmult_base(&mask_part, mask.bytes);
    ge_double_scalarmult_precomp_vartime2_p3(&amount_part, amount.bytes, H_table, zero.bytes, H_table);
    ge_cached addend;
    ge_p3_to_cached(&addend, &mask_part);
    ge_p1p1 total;
    ge_add(&total, &amount_part, &addend);
    ge_p2 sum;
    ge_p1p1_to_p2(&sum, &total);
    rct::key C;
    ge_tobytes(C.bytes, &sum);
    return C;
  };

  rct::key l_minus_1 = rct::curveOrder();
  l_minus_1.bytes[0] -= 1;
  rct::key two_to_64{};
  two_to_64.bytes[8] = 1;
  // bits: a random amount key of that width with its top bit set (0 is the
  // zero key, 256 any scalar); fixed: that key instead.
  struct case_t
  {
    const char *name;
    unsigned bits;
    const rct::key *fixed;
  } cases[] = {
      {"zero", 0, nullptr},          {"one bit", 1, nullptr},       {"one row", 4, nullptr},
      {"32 bits", 32, nullptr},      {"63 bits", 63, nullptr},      {"64 bits", 64, nullptr},
      {"2^64", 0, &two_to_64},       {"65 bits", 65, nullptr},      {"128 bits", 128, nullptr},
      {"252 bits", 252, nullptr},    {"any scalar", 256, nullptr},  {"l - 1", 0, &l_minus_1},
  };
  rct_test::scalar_source src(seed + 4);
  for (const case_t &c : cases)
    for (int round = 0; round < 6; ++round)
    {
      rct::key amount{};
      if (c.fixed)
        amount = *c.fixed;
      else if (c.bits == 256)
        amount = src.scalar();
      else if (c.bits > 0)
      {
        for (size_t i = 0; i < 32; i += 8)
        {
          const uint64_t w = src.u64();
          memcpy(amount.bytes + i, &w, 8);
        }
        for (unsigned bit = c.bits; bit < 256; ++bit)
          amount.bytes[bit / 8] &= static_cast<unsigned char>(~(1u << (bit % 8)));
        amount.bytes[(c.bits - 1) / 8] |= static_cast<unsigned char>(1u << ((c.bits - 1) % 8));
      }
      const rct::key mask = round == 0 ? zero : round == 1 ? l_minus_1 : src.scalar();
      ASSERT_EQ(sc_check(amount.bytes), 0) << c.name;
      const rct::key C = rct::commit_amount_key(mask, amount);
      EXPECT_EQ(to_hex(C), to_hex(vartime_commit(mask, amount)))
          << c.name << " round " << round << " seed " << seed + 4 << " amount " << to_hex(amount);
      rct::key double_mult;
      rct::addKeys2(double_mult, mask, amount, rct::H);
      EXPECT_EQ(to_hex(C), to_hex(double_mult)) << c.name << " round " << round << " amount " << to_hex(amount);
    }
  // A 64-bit amount key is the commitment of that amount.
  const rct::key mask = src.scalar();
  EXPECT_EQ(rct::commit_amount_key(mask, rct::d2h(~0ull)), rct::commit(~0ull, mask));
  EXPECT_EQ(rct::commit_amount_key(zero, zero), rct::I);
}

TEST_F(commitments, commitment_mask_is_the_reduced_domain_hash)
{
  rct_test::scalar_source src(seed + 1);
  for (int i = 0; i < 4; ++i)
  {
    const rct::key s = src.scalar();
    const rct::key m = rct::genCommitmentMask(s);
    EXPECT_EQ(to_hex(m), to_hex(expected_mask(s)));
    EXPECT_EQ(sc_check(m.bytes), 0);
    EXPECT_EQ(rct::genCommitmentMask(s), m);
  }
}

TEST_F(commitments, compact_amounts_xor_the_amount_pad)
{
  rct_test::scalar_source src(seed + 2);
  for (int i = 0; i < 8; ++i)
  {
    const rct::key s = src.scalar();
    rct::ecdhTuple plain;
    plain.mask = src.scalar();
    plain.amount = src.scalar(); // bytes 8 to 31 carry nothing but must survive

    rct::ecdhTuple t = plain;
    rct::ecdhEncode(t, s, true);
    EXPECT_EQ(t.mask, rct::key{}) << "round " << i;
    const rct::key pad = expected_pad(s);
    for (size_t j = 0; j < 8; ++j)
      EXPECT_EQ(t.amount.bytes[j], plain.amount.bytes[j] ^ pad.bytes[j]) << "round " << i << " byte " << j;
    EXPECT_EQ(memcmp(t.amount.bytes + 8, plain.amount.bytes + 8, 24), 0);

    t.mask = src.scalar(); // whatever the tuple holds, decoding derives the mask
    rct::ecdhDecode(t, s, true);
    EXPECT_EQ(t.amount, plain.amount) << "round " << i;
    EXPECT_EQ(to_hex(t.mask), to_hex(expected_mask(s))) << "round " << i;
    EXPECT_EQ(rct::key_to_amount(t.amount), rct::key_to_amount(plain.amount));
  }
}

TEST_F(commitments, full_amounts_add_the_hashed_secrets)
{
  rct_test::scalar_source src(seed + 3);
  for (int i = 0; i < 8; ++i)
  {
    const rct::key s = src.scalar();
    rct::ecdhTuple plain;
    plain.mask = src.scalar();
    plain.amount = rct::d2h(src.u64());

    const rct::key s1 = Hs(s), s2 = Hs(s1);
    // The sums modulo l from libsodium, not from our scalar code.
    rct::key mask_enc, amount_enc;
    crypto_core_ed25519_scalar_add(mask_enc.bytes, plain.mask.bytes, s1.bytes);
    crypto_core_ed25519_scalar_add(amount_enc.bytes, plain.amount.bytes, s2.bytes);

    rct::ecdhTuple t = plain;
    rct::ecdhEncode(t, s, false);
    EXPECT_EQ(to_hex(t.mask), to_hex(mask_enc)) << "round " << i;
    EXPECT_EQ(to_hex(t.amount), to_hex(amount_enc)) << "round " << i;
    rct::ecdhDecode(t, s, false);
    EXPECT_EQ(t.mask, plain.mask) << "round " << i;
    EXPECT_EQ(t.amount, plain.amount) << "round " << i;

    // The wrong secret decodes to an amount that does not open the commitment.
    rct::ecdhTuple w = plain;
    rct::ecdhEncode(w, s, false);
    rct::ecdhDecode(w, src.scalar(), false);
    EXPECT_NE(rct::commit(rct::key_to_amount(w.amount), w.mask), rct::commit(rct::key_to_amount(plain.amount), plain.mask));
  }
}
}  // namespace commitments_test
}
