/*
 * Checks the byte and JSON forms of RingCT signatures by writing random samples, reading them back
 * and damaging them. A signature is stored in two parts, a base and a prunable part, and neither
 * records the input, output or ring counts, so the helpers pass the same counts to writer and
 * reader. Key material is random bytes and not valid points or proofs, so the tests concern
 * layout, sizes and refusals, not verification. A sample is made by make_sig, turned into bytes by
 * write_base and write_prunable, and read by read_base and read_prunable.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "../serialization/blob_literals.h"
#include "rct_samples.h"
#include "ringct/rctTypes.h"

namespace
{
namespace rct_serialization_test
{
namespace
{
  // One generator with a fixed seed is shared by all tests here, so the values a test gets depend
  // on the tests run before it. Expectations must be built from the sample and not from remembered
  // key bytes.
  std::mt19937_64 rng(4242);

  rct::key random_key() { return rct_samples::random_pod<rct::key>(rng); }

  rct::keyV random_keys(size_t n) { return rct_samples::random_keys(rng, n); }

  using blob_literals::bytes;

  // Fills A, L and R, with `rounds` keys in L and in R; the other members stay zero until a caller
  // sets them.
  template <class Proof>
  Proof random_proof(size_t rounds)
  {
    return rct_samples::random_proof<Proof>(rng, rounds);
  }

  // Every signature here pays the fee 300, whose varint AC 02 the known
  // bytes below show.
  rct::rctSig make_sig(uint8_t type, size_t inputs, size_t outputs, size_t ring)
  {
    return rct_samples::random_sig(rng, type, inputs, outputs, ring, 300);
  }

  // The signature is not const because one serialize function serves both reading and writing. out
  // is set even on failure and then holds what was written before the refusal.
  bool write_base(rct::rctSig &s, size_t inputs, size_t outputs, std::string &out)
  {
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    const bool r = s.serialize_rctsig_base(ar, inputs, outputs);
    out = ss.str();
    return r && ar.good();
  }

  // mixin is the ring size minus 1: a sample with rings of 11 is written with 10.
  bool write_prunable(rct::rctSig &s, size_t inputs, size_t outputs, size_t mixin, std::string &out)
  {
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    const bool r = s.p.serialize_rctsig_prunable(ar, s.type, inputs, outputs, mixin);
    out = ss.str();
    return r && ar.good();
  }

  bool read_base(const std::string &in, rct::rctSig &s, size_t inputs, size_t outputs)
  {
    binary_archive<false> ar(in.data(), in.size());
    // Bytes left over after the base are not an error here, in contrast to read_prunable, which
    // also demands the end of the input.
    return s.serialize_rctsig_base(ar, inputs, outputs) && ar.good();
  }

  // The type is a parameter because the prunable bytes do not contain it. A fresh signature can
  // therefore be read without reading its base first.
  bool read_prunable(const std::string &in, rct::rctSig &s, uint8_t type, size_t inputs, size_t outputs,
                     size_t mixin)
  {
    binary_archive<false> ar(in.data(), in.size());
    return s.p.serialize_rctsig_prunable(ar, type, inputs, outputs, mixin) && ar.good() && ar.eof();
  }

  std::string key_string(const rct::key &k) { return std::string(reinterpret_cast<const char *>(k.bytes), 32); }
}

TEST(rct_serialization, null_base_is_one_zero_byte)
{
  rct::rctSig s;
  std::string out;
  ASSERT_TRUE(write_base(s, 1, 2, out));
  // For the null type nothing follows the type byte, not even the fee.
  EXPECT_EQ(out, bytes({0}));

  rct::rctSig r;
  r.type = 5;
  EXPECT_FALSE(read_base("", r, 1, 2));
  // The 5 set before must not survive the failed read: the type ends as 0, the null type.
  EXPECT_EQ(r.type, 0);
}

TEST(rct_serialization, compact_base_with_two_outputs_and_fee_300)
{
  rct::rctSig s = make_sig(rct::rct_type_bulletproof2, 1, 2, 11);
  // Only the first 8 amount bytes belong to the compact form.
  s.ecdhInfo[0].amount[20] = 0x77;
  std::string out;
  ASSERT_TRUE(write_base(s, 1, 2, out));
  // 300 is 2·128 + 44, so the varint is 44 with the continuation bit, ac, and then 02. No output
  // count is written. The whole base is 3 + 2·8 + 2·32 = 83 bytes.
  const std::string expected = bytes({0x04, 0xac, 0x02}) + key_string(s.ecdhInfo[0].amount).substr(0, 8) +
                               key_string(s.ecdhInfo[1].amount).substr(0, 8) + key_string(s.outPk[0].mask) +
                               key_string(s.outPk[1].mask);
  EXPECT_EQ(out, expected);

  rct::rctSig r;
  // Starts with more tuples than the blob has, all filled with random bytes. Reading must cut the
  // vector to 2 and clear amount bytes 8 to 31, or old data would remain behind the 8 bytes read.
  r.ecdhInfo.resize(5, rct::ecdhTuple{random_key(), random_key()});
  ASSERT_TRUE(read_base(out, r, 1, 2));
  ASSERT_EQ(r.ecdhInfo.size(), 2u);
  EXPECT_EQ(r.txnFee, 300u);
  for (const auto &e : r.ecdhInfo)
    for (int i = 8; i < 32; ++i)
      EXPECT_EQ(e.amount[i], 0);
  EXPECT_EQ(r.outPk[1].mask, s.outPk[1].mask);
}

TEST(rct_serialization, base_refusals)
{
  rct::rctSig r;
  EXPECT_FALSE(read_base(bytes({0x07, 0x01}), r, 1, 1)) << "type 7 is no RingCT type";

  // Type 1, fee, then 150 bytes for 3 outputs: 150 / 3 is below 64.
  std::string short_full = bytes({0x01, 0x05}) + std::string(150, '\x01');
  rct::rctSig r2;
  // In this form an output needs a mask and an amount of 32 bytes each, so 3 outputs need 192
  // bytes and the 150 present cannot be enough.
  EXPECT_FALSE(read_base(short_full, r2, 1, 3));
  EXPECT_TRUE(r2.ecdhInfo.empty()) << "refused before sizing";

  rct::rctSig s = make_sig(rct::rct_type_simple, 2, 1, 3);
  // Leaves one pseudo output for two inputs. The writer has to notice, because the count is not
  // stored and a reader would take the following bytes for the lost key.
  s.pseudoOuts.pop_back();
  std::string out;
  EXPECT_FALSE(write_base(s, 2, 1, out)) << "type 2 needs one pseudo output per input";

  rct::rctSig bad_type;
  bad_type.type = 9;
  EXPECT_FALSE(write_base(bad_type, 1, 1, out));
}

TEST(rct_serialization, prunable_starts_with_the_proof_count)
{
  struct case_t
  {
    uint8_t type;
    // Type 3 stores the count as four bytes, lowest first, while the later types store it as a
    // single byte for a value this small.
    std::string start;
  } cases[] = {
    {rct::rct_type_bulletproof, bytes({1, 0, 0, 0})},
    {rct::rct_type_bulletproof2, bytes({1})},
    {rct::rct_type_clsag, bytes({1})},
    {rct::rct_type_bulletproof_plus, bytes({1})},
  };
  for (const case_t &c : cases)
  {
    rct::rctSig s = make_sig(c.type, 2, 2, 11);
    std::string out;
    ASSERT_TRUE(write_prunable(s, 2, 2, 10, out)) << int(c.type);
    EXPECT_EQ(out.substr(0, c.start.size()), c.start) << int(c.type);
    if (c.type == rct::rct_type_bulletproof_plus)
    {
      // nbp, A A1 B r1 s1 d1, L (7 keys), R, two CLSAGs of 11 + 2 keys, two pseudo outputs.
      EXPECT_EQ(out.size(), 1 + 6 * 32u + 2 * (1 + 7 * 32u) + 2 * 13 * 32u + 2 * 32u);
    }
  }
}

TEST(rct_serialization, mlsag_shapes_follow_the_type)
{
  struct case_t
  {
    uint8_t type;
    // Expected shape for two inputs and rings of 11. The full type has one MLSAG with inputs + 1 =
    // 3 columns; the other types have one per input with 2 columns.
    size_t mgs, rows, cols;
  } cases[] = {
    {rct::rct_type_full, 1, 11, 3},
    {rct::rct_type_simple, 2, 11, 2},
    {rct::rct_type_bulletproof, 2, 11, 2},
    {rct::rct_type_bulletproof2, 2, 11, 2},
  };
  for (const case_t &c : cases)
  {
    rct::rctSig s = make_sig(c.type, 2, 1, 11);
    std::string out;
    ASSERT_TRUE(write_prunable(s, 2, 1, 10, out)) << int(c.type);
    rct::rctSig r;
    // The reader must also arrive exactly at the end of the blob, so a wrong shape that used too
    // few bytes would fail here.
    ASSERT_TRUE(read_prunable(out, r, c.type, 2, 1, 10)) << int(c.type);
    ASSERT_EQ(r.p.MGs.size(), c.mgs);
    for (const auto &m : r.p.MGs)
    {
      ASSERT_EQ(m.ss.size(), c.rows);
      for (const auto &row : m.ss)
        EXPECT_EQ(row.size(), c.cols);
    }
    EXPECT_EQ(r.p.MGs[0].ss, s.p.MGs[0].ss);
    EXPECT_EQ(r.p.MGs[0].cc, s.p.MGs[0].cc);

    rct::rctSig wrong = s;
    // A single short row in the middle must be caught by the writer, since row lengths are not
    // stored and all later keys would shift.
    wrong.p.MGs[0].ss[4].pop_back();
    EXPECT_FALSE(write_prunable(wrong, 2, 1, 10, out)) << "a row of the wrong size";
  }
}

TEST(rct_serialization, proofs_must_cover_every_output)
{
  rct::rctSig s = make_sig(rct::rct_type_clsag, 1, 3, 2);
  std::string out;
  // Three outputs are padded to 4 slots, which takes 8 rounds: 2^(8 - 6) = 4.
  ASSERT_TRUE(write_prunable(s, 1, 3, 1, out));

  std::string four = out;
  // The first byte is the proof count. 4 exceeds the 3 outputs, and each proof covers at least one
  // output.
  four[0] = 4;
  rct::rctSig r;
  EXPECT_FALSE(read_prunable(four, r, rct::rct_type_clsag, 1, 3, 1)) << "nbp above the output count";

  rct::rctSig small = s;
  // 7 rounds give 2^(7 - 6) = 2 slots. L and R are changed together, so their lengths still agree
  // and only the coverage is wrong.
  small.p.bulletproofs[0].L = random_keys(7);
  small.p.bulletproofs[0].R = random_keys(7);
  EXPECT_FALSE(write_prunable(small, 1, 3, 1, out)) << "2 slots for 3 outputs";
  small.p.bulletproofs[0].L.resize(8);
  small.p.bulletproofs[0].R.resize(8);
  ASSERT_TRUE(write_prunable(small, 1, 3, 1, out));
  rct::rctSig four_slots;
  // The same blob fits 3 or 4 outputs, because the prunable part depends on the output count only
  // through the 4 slots. The fifth output is the first without one.
  EXPECT_TRUE(read_prunable(out, four_slots, rct::rct_type_clsag, 1, 4, 1));
  EXPECT_FALSE(read_prunable(out, four_slots, rct::rct_type_clsag, 1, 5, 1)) << "4 slots for 5 outputs";
}

TEST(rct_serialization, malformed_proofs_fail_in_both_directions)
{
  struct case_t
  {
    // Lengths of L and R: both empty, then unequal. These are faults of the proof alone, found
    // without knowing any output count.
    size_t l, r;
  } cases[] = {{0, 0}, {7, 8}};
  for (const case_t &c : cases)
  {
    rct::Bulletproof p = random_proof<rct::Bulletproof>(c.l);
    p.R = random_keys(c.r);
    std::ostringstream ss;
    binary_archive<true> w(ss);
    EXPECT_FALSE(p.serialize(w)) << c.l << "/" << c.r;
    const std::string bytes_written = ss.str();
    rct::Bulletproof q;
    // The reader is given whatever the writer put out before it refused, and has to refuse that as
    // well.
    binary_archive<false> rd(bytes_written.data(), bytes_written.size());
    EXPECT_FALSE(q.serialize(rd)) << c.l << "/" << c.r;

    rct::BulletproofPlus pp = random_proof<rct::BulletproofPlus>(c.l);
    pp.R = random_keys(c.r);
    std::ostringstream ss2;
    binary_archive<true> w2(ss2);
    EXPECT_FALSE(pp.serialize(w2));
  }
}

TEST(rct_serialization, huge_implied_counts_fail_before_allocating)
{
  for (uint8_t type = 0; type <= 6; ++type)
  {
    rct::rctSig s = make_sig(type, 1, 1, 2);
    std::string out;
    // Type 0 has no prunable data and is written successfully with ordinary counts. Its failure
    // here shows that the counts are checked before the type is looked at.
    EXPECT_FALSE(write_prunable(s, 1, 1, 0xffffffff, out)) << int(type);
    rct::rctSig r;
    EXPECT_FALSE(read_prunable(std::string(64, '\0'), r, type, 1, 1, 0xffffffff)) << int(type);
    EXPECT_FALSE(read_prunable(std::string(64, '\0'), r, type, 0xffffffff, 1, 1)) << int(type);
  }

  // A ring size of a million claimed over a few hundred bytes.
  rct::rctSig s = make_sig(rct::rct_type_bulletproof_plus, 1, 1, 2);
  std::string out;
  ASSERT_TRUE(write_prunable(s, 1, 1, 1, out));
  rct::rctSig r;
  // A ring of 1000001 members would need about 32 MB of keys for one CLSAG.
  EXPECT_FALSE(read_prunable(out, r, rct::rct_type_bulletproof_plus, 1, 1, 1000000));
  ASSERT_EQ(r.p.CLSAGs.size(), 1u);
  // The CLSAG vector was already sized from the input count, but the responses were not: the
  // remaining bytes are compared with the claimed size before the resize.
  EXPECT_TRUE(r.p.CLSAGs[0].s.empty());

  // Many inputs claimed for a short blob of MLSAGs.
  rct::rctSig r2;
  // With a ring of 2 and 2 columns an MLSAG takes 4 + 1 keys, or 160 bytes, so 1000 of them cannot
  // fit in 200. Zero outputs means that no range signatures come first, and the failure falls on
  // the MLSAG count.
  EXPECT_FALSE(read_prunable(std::string(200, '\0'), r2, rct::rct_type_simple, 1000, 0, 1));
  EXPECT_TRUE(r2.p.MGs.empty());
}

TEST(rct_serialization, every_type_round_trips)
{
  for (uint8_t type = 0; type <= 6; ++type)
  {
    const size_t inputs = type == rct::rct_type_full ? 1 : 2, outputs = 2, ring = 4;
    rct::rctSig s = make_sig(type, inputs, outputs, ring);
    std::string base, prunable;
    ASSERT_TRUE(write_base(s, inputs, outputs, base)) << int(type);
    ASSERT_TRUE(write_prunable(s, inputs, outputs, ring - 1, prunable)) << int(type);
    rct::rctSig r;
    ASSERT_TRUE(read_base(base, r, inputs, outputs)) << int(type);
    // Both parts are read into the same object, base first, as the type passed here is the one the
    // base has just delivered.
    ASSERT_TRUE(read_prunable(prunable, r, type, inputs, outputs, ring - 1)) << int(type);
    std::string base2, prunable2;
    ASSERT_TRUE(write_base(r, inputs, outputs, base2));
    ASSERT_TRUE(write_prunable(r, inputs, outputs, ring - 1, prunable2));
    // Comparing the rewritten bytes covers whatever the format stores, without needing a
    // comparison operator for every nested type.
    EXPECT_EQ(base, base2) << int(type);
    EXPECT_EQ(prunable, prunable2) << int(type);
  }
}

TEST(rct_serialization, object_form_carries_its_own_counts)
{
  rct::rctSig s = make_sig(rct::rct_type_clsag, 2, 2, 3);
  s.message = random_key();
  // One ring per input, each with 3 members. The split form does not carry the message or the
  // rings, so only this test covers them.
  s.mixRing.assign(2, rct::ctkeyV(3, rct::ctkey{random_key(), random_key()}));
  std::string blob;
  // The whole object is written with its vector lengths, so from_binary needs no counts from the
  // caller.
  ASSERT_TRUE(serialization::to_binary(s, blob));
  rct::rctSig r;
  ASSERT_TRUE(serialization::from_binary(blob, r));
  EXPECT_EQ(r.message, s.message);
  ASSERT_EQ(r.mixRing.size(), 2u);
  EXPECT_EQ(r.mixRing[1][2].dest, s.mixRing[1][2].dest);
  EXPECT_EQ(r.p.CLSAGs.size(), 2u);
  EXPECT_EQ(r.p.CLSAGs[1].s, s.p.CLSAGs[1].s);
  EXPECT_EQ(r.p.bulletproofs[0].L, s.p.bulletproofs[0].L);
  std::string again;
  ASSERT_TRUE(serialization::to_binary(r, again));
  EXPECT_EQ(again, blob);
}

TEST(rct_serialization, json_members_of_the_clsag_plus_form)
{
  rct::rctSig s = make_sig(rct::rct_type_bulletproof_plus, 1, 1, 2);
  std::ostringstream ss;
  json_archive<true> ar(ss, false);
  // The two serialize functions write members only. The caller has to supply the braces around
  // each part.
  ar.begin_object();
  ASSERT_TRUE(s.serialize_rctsig_base(ar, 1, 1));
  ar.end_object();
  ar.begin_object();
  ASSERT_TRUE(s.p.serialize_rctsig_prunable(ar, s.type, 1, 1, 1));
  ar.end_object();
  const std::string text = ss.str();
  const char *order[] = {"\"type\": 6", "\"txnFee\": 300", "\"ecdhInfo\": [ {\"amount\": \"", "\"outPk\": [ \"",
                         "\"nbp\": 1", "\"bpp\": [ {\"A\": ", "\"A1\"", "\"d1\"", "\"L\": [ \"", "\"R\"",
                         "\"CLSAGs\": [ {\"s\": [ \"", "\"c1\"", "\"D\"", "\"pseudoOuts\": [ \""};
  size_t at = 0;
  for (const char *needle : order)
  {
    // Searching on from the last match makes this a test of order: a member that appears only
    // earlier in the text is not found.
    const size_t found = text.find(needle, at);
    ASSERT_NE(found, std::string::npos) << needle << " in " << text;
    at = found;
  }
  EXPECT_EQ(text.find("\"V\""), std::string::npos) << "commitments of proofs are never written";
}

TEST(rct_serialization, unknown_type_fails_after_its_byte)
{
  const std::string in = bytes({0x07, 0xac, 0x02});
  binary_archive<false> ar(in.data(), in.size());
  rct::rctSig r;
  EXPECT_FALSE(r.serialize_rctsig_base(ar, 1, 1));
  // The refused type is still stored in the signature, so after a failed read the field can hold a
  // value that is no known type.
  EXPECT_EQ(r.type, 7);
  EXPECT_EQ(ar.remaining_bytes(), 2u) << "only the type byte is consumed";
}

namespace
{
  std::string json_of(rct::rctSig &s, size_t inputs, size_t outputs, size_t mixin)
  {
    std::ostringstream ss;
    json_archive<true> ar(ss, false);
    ar.begin_object();
    // EXPECT is used because an ASSERT would need a function returning void. The result is two
    // JSON objects in a row, meant for text searches and not for a JSON parser.
    EXPECT_TRUE(s.serialize_rctsig_base(ar, inputs, outputs));
    ar.end_object();
    ar.begin_object();
    EXPECT_TRUE(s.p.serialize_rctsig_prunable(ar, s.type, inputs, outputs, mixin));
    ar.end_object();
    return ss.str();
  }
}

// Member names and their order per type, as the dump shows them; members that
// a type does not have must not appear at all.
TEST(rct_serialization, json_members_of_every_type)
{
  struct case_t
  {
    uint8_t type;
    // pseudoOuts changes its place with the type: type 1 has none, type 2 has it before ecdhInfo
    // in the base, and from type 3 on it closes the prunable part.
    std::vector<std::string> order;
    // These are searched for in the whole text, so a name may be listed only if no other member of
    // that type uses it.
    std::vector<std::string> absent;
  } cases[] = {
    {rct::rct_type_full,
     {"\"type\": 1", "\"txnFee\": 300", "\"ecdhInfo\": [ {\"mask\": \"", "\"amount\": \"", "\"outPk\": [ \"",
      "\"rangeSigs\": [ {\"asig\": \"", "\"Ci\": \"", "\"MGs\": [ {\"ss\": [ [ \"", "\"cc\": \""},
     {"\"pseudoOuts\"", "\"nbp\"", "\"CLSAGs\"", "\"bp\""}},
    {rct::rct_type_simple,
     {"\"type\": 2", "\"txnFee\": 300", "\"pseudoOuts\": [ \"", "\"ecdhInfo\": [ {\"mask\": \"", "\"outPk\"",
      "\"rangeSigs\"", "\"MGs\"", "\"cc\""},
     {"\"nbp\"", "\"CLSAGs\""}},
    {rct::rct_type_bulletproof,
     {"\"type\": 3", "\"ecdhInfo\": [ {\"mask\": \"", "\"outPk\"", "\"nbp\": 1", "\"bp\": [ {\"A\": \"", "\"S\"",
      "\"T1\"", "\"T2\"", "\"taux\"", "\"mu\"", "\"L\": [ \"", "\"R\": [ \"", "\"a\"", "\"b\"", "\"t\"",
      "\"MGs\": [ {\"ss\"", "\"pseudoOuts\": [ \""},
     {"\"rangeSigs\"", "\"CLSAGs\"", "\"bpp\""}},
    {rct::rct_type_bulletproof2,
     {"\"type\": 4", "\"ecdhInfo\": [ {\"amount\": \"", "\"outPk\"", "\"nbp\": 1", "\"bp\": [ {", "\"MGs\"",
      "\"pseudoOuts\""},
     {"\"mask\"", "\"rangeSigs\"", "\"CLSAGs\""}},
    {rct::rct_type_clsag,
     {"\"type\": 5", "\"ecdhInfo\": [ {\"amount\": \"", "\"nbp\": 1", "\"bp\": [ {\"A\"", "\"t\"",
      "\"CLSAGs\": [ {\"s\": [ \"", "\"c1\"", "\"D\"", "\"pseudoOuts\""},
     {"\"mask\"", "\"MGs\"", "\"bpp\"", "\"V\""}},
  };
  for (const case_t &c : cases)
  {
    const size_t inputs = c.type == rct::rct_type_full ? 1 : 2;
    rct::rctSig s = make_sig(c.type, inputs, 2, 3);
    const std::string text = json_of(s, inputs, 2, 2);
    size_t at = 0;
    for (const std::string &needle : c.order)
    {
      const size_t found = text.find(needle, at);
      ASSERT_NE(found, std::string::npos) << int(c.type) << ": " << needle << " in " << text;
      at = found;
    }
    for (const std::string &needle : c.absent)
      EXPECT_EQ(text.find(needle), std::string::npos) << int(c.type) << ": " << needle;
  }

  // A Borromean signature prints as two blobs of 4128 and 2048 bytes.
  rct::rctSig full = make_sig(rct::rct_type_full, 1, 1, 2);
  const std::string text = json_of(full, 1, 1, 1);
  // Skips the 9 characters of the search text, so the index points at the first hex digit and the
  // distance to the next quote is the length of the value.
  const size_t asig = text.find("\"asig\": \"") + 9;
  // Each byte prints as two hex digits, which makes 8256 characters here and 4096 for Ci.
  EXPECT_EQ(text.find('"', asig) - asig, 2 * 4128u);
  const size_t ci = text.find("\"Ci\": \"") + 7;
  EXPECT_EQ(text.find('"', ci) - ci, 2 * 2048u);
}

// The exact characters of an indented base dump: arrays of implied length
// close without a line break, even after an object, and a compact tuple is an
// object of one member.
TEST(rct_serialization, json_base_character_for_character)
{
  rct::rctSig s;
  s.type = rct::rct_type_bulletproof2;
  s.txnFee = 300;
  s.ecdhInfo.resize(1);
  // The number is stored lowest byte first, so it prints as 01 to 08 in ascending order. Only
  // these 8 bytes appear in the compact form.
  s.ecdhInfo[0].amount = rct::d2h(0x0807060504030201ull);
  s.outPk.resize(1);
  memset(s.outPk[0].mask.bytes, 0xab, 32);
  std::ostringstream ss;
  json_archive<true> ar(ss, true);
  ar.begin_object();
  ASSERT_TRUE(s.serialize_rctsig_base(ar, 1, 1));
  ar.end_object();
  std::string commitment;
  for (int i = 0; i < 32; ++i)
    commitment += "ab";
  // Spaces count as well: a comma between members is followed by a space and then the line break.
  // The members of the tuple are indented by 6, its closing brace by 4.
  EXPECT_EQ(ss.str(), "{\n"
                      "  \"type\": 4, \n"
                      "  \"txnFee\": 300, \n"
                      "  \"ecdhInfo\": [ {\n"
                      "      \"amount\": \"0102030405060708\"\n"
                      "    }], \n"
                      "  \"outPk\": [ \"" +
                        commitment + "\"]\n"
                      "}");
}
}  // namespace rct_serialization_test
}
