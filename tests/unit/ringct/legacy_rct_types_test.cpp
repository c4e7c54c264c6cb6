/*
 * Checks that the RingCT types survive a write and a read in the old Boost archive layouts, and
 * pins down which fields those layouts store. Typed tests run on the archive kinds in
 * legacy_kinds::both, while the portable tests can also compare exact bytes. A typical test builds
 * a sample from a filler, writes it, loads it into another object, then compares fields or the
 * bytes of a second write. Many put a sentinel number after the object, so a reader that stops
 * early or runs on gives a wrong number or fails. Some preset a field that is not stored, to show
 * that loading leaves it alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#define CORVAN_LEGACY_WRITERS_IMPLEMENTATION
#include "serialization/blob_literals.h"
#include "serialization/legacy_archive_kinds.h"
#include "serialization/legacy_samples.h"
#include "serialization/legacy_writers.h"
#undef CORVAN_LEGACY_WRITERS_IMPLEMENTATION
#include "ringct/legacy_rct_types.h"

namespace
{
namespace legacy_rct_types_test
{
namespace
{
  using blob_literals::bytes;
  using boost::archive::archive_exception;
  using legacy_kinds::failure_of;
  using legacy_kinds::portable_header;
  using legacy_samples::filler;

  // The fixture has no state and serves to carry the archive kind. Tests write with Kind::write,
  // read with legacy_kinds::read<Kind>, and use Kind::is_portable for the checks that apply to the
  // portable layout alone.
  template <class Kind>
  class legacy_rct_types : public ::testing::Test
  {
  };
  TYPED_TEST_SUITE(legacy_rct_types, legacy_kinds::both, legacy_kinds::names);


  // Sizes are compared first, so the loop can index both vectors by the length of one. Two empty
  // vectors are equal.
  bool same(const rct::keyV &a, const rct::keyV &b)
  {
    if (a.size() != b.size())
      return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i]))
        return false;
    return true;
  }

  // The base part written alone, with a sentinel after it, to see where the
  // reader stops.
  template <class Kind>
  std::string base_then_sentinel(rct::rctSigBase &base)
  {
    uint64_t sentinel = 0x5e5e;
    return Kind::write(base, sentinel);
  }

  // The encoding of the curve's neutral element: the value 1 in little-endian order, with the
  // other 31 bytes zeroed by the braces. An all-zero key would be a different value.
  rct::key identity()
  {
    rct::key k{};
    k.bytes[0] = 1;
    return k;
  }
}

TYPED_TEST(legacy_rct_types, base_part_of_every_type_round_trips)
{
  // 0 to 6 are the types the reader accepts; 7 is refused in a later test.
  for (uint8_t type = 0; type <= 6; ++type)
  {
    filler f;
    rct::rctSig rv = legacy_samples::rct_sig(f, type);
    // The reference picks the serialization of the base class. Passing rv itself would write the
    // whole signature, with the prunable half between the base part and the sentinel.
    rct::rctSigBase &base = rv;
    const std::string written = base_then_sentinel<TypeParam>(base);
    rct::rctSigBase loaded;
    uint64_t after = 0;
    legacy_kinds::read<TypeParam>(written, loaded, after);
    EXPECT_EQ(after, 0x5e5eu) << int(type);
    // The comparison goes through the written form because some members are not stored, such as
    // the destination keys of outPk, and would differ in a direct comparison.
    EXPECT_EQ(TypeParam::write(loaded), TypeParam::write(base)) << int(type);
    EXPECT_EQ(loaded.txnFee, base.txnFee) << int(type);
  }
}

// Type 0 stops at the type byte, after the class header.
TEST(legacy_rct_types_portable, null_base_is_its_type_byte)
{
  // A new object has type 0. The three expected bytes are two for the class header (tracking and
  // version) and one for the type.
  rct::rctSigBase base;
  EXPECT_EQ(legacy_writers::write_portable(base), portable_header() + bytes({0x00, 0x00, 0x00}));
  rct::rctSigBase loaded;
  // The fee is set beforehand to a value the archive does not hold. It is still 3 after the read,
  // so loading type 0 does not reset the remaining fields and a reused object keeps its old ones.
  loaded.txnFee = 3;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(portable_header() + bytes({0x00, 0x00, 0x00}),
                                                                 loaded);
  EXPECT_EQ(loaded.type, 0);
  EXPECT_EQ(loaded.txnFee, 3u);
}

TYPED_TEST(legacy_rct_types, unknown_type_is_refused_after_its_byte)
{
  // 7 is the first value past the accepted range; the other two have the top bit set, and 0xff is
  // the largest a byte can hold.
  for (int type : {7, 0x80, 0xff})
  {
    rct::rctSigBase base;
    base.type = static_cast<uint8_t>(type);
    // Writing an unknown type has to succeed here, since the call stands outside the try block.
    // The refusal belongs to the reader.
    const std::string written = TypeParam::write(base);
    rct::rctSigBase loaded;
    try
    {
      legacy_kinds::read<TypeParam>(written, loaded);
      ADD_FAILURE() << type;
    }
    catch (const archive_exception &e)
    {
      EXPECT_EQ(e.code, archive_exception::other_exception) << type;
    }
    // The type byte is assigned before it is checked, so a caller that catches the exception is
    // left with a partly loaded object holding the refused type.
    EXPECT_EQ(loaded.type, type);

    rct::rctSig sig;
    // The condition depends on the template parameter, so for the other kind this block is not
    // instantiated and reading a whole rctSig need not compile there.
    if constexpr (TypeParam::is_portable)
    {
      rct::rctSig stored;
      stored.type = static_cast<uint8_t>(type);
      EXPECT_EQ(failure_of([&] { legacy_kinds::read<TypeParam>(TypeParam::write(stored), sig); }),
                archive_exception::other_exception);
    }
  }
}

TEST(legacy_rct_types_portable, unknown_type_text)
{
  rct::rctSigBase base;
  base.type = 9;
  const std::string written = legacy_writers::write_portable(base);
  rct::rctSigBase loaded;
  try
  {
    legacy_writers::read<boost::archive::portable_binary_iarchive>(written, loaded);
    FAIL();
  }
  catch (const archive_exception &e)
  {
    // The library keeps its own text for this code; the one given is the
    // library's detail string.
    const archive_exception expected(archive_exception::other_exception, "Unsupported rct type");
    EXPECT_STREQ(e.what(), expected.what());
  }
}

// Pseudo outputs sit in the base part for type 2 only, before ecdhInfo.
TYPED_TEST(legacy_rct_types, pseudo_outputs_in_the_base_for_type_two_only)
{
  filler f;
  for (uint8_t type : {uint8_t(2), uint8_t(3)})
  {
    rct::rctSig rv = legacy_samples::rct_sig(f, type);
    rv.pseudoOuts = f.keys(3); // present in memory either way
    rct::rctSigBase &base = rv;
    const std::string written = base_then_sentinel<TypeParam>(base);
    rct::rctSigBase loaded;
    uint64_t after = 0;
    legacy_kinds::read<TypeParam>(written, loaded, after);
    // For type 3 this shows that the three keys in memory were not written: stray bytes from them
    // would shift what the reader takes for the sentinel.
    EXPECT_EQ(after, 0x5e5eu);
    EXPECT_EQ(loaded.pseudoOuts.size(), type == 2 ? 3u : 0u);
    EXPECT_EQ(loaded.ecdhInfo.size(), 2u);
  }
  // In the bytes below a count or fee is a length byte followed by that many value bytes: 1 is 01
  // 01, the key's 32 bytes are announced by 01 20, and the fee 9 is 01 09. Zero is a single 00,
  // and the type is one raw byte.
  if constexpr (TypeParam::is_portable)
  {
    // Type 2 by hand: class header, type, pseudoOuts (vector header, count
    // 1, item version, key header, key), then ecdhInfo (empty), outPk
    // (empty, same vector class as pseudoOuts: no header), txnFee.
    const std::string body = bytes({0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20}) +
                             std::string(32, '\x61') + bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x09});
    rct::rctSigBase loaded;
    legacy_writers::read<boost::archive::portable_binary_iarchive>(portable_header() + body, loaded);
    ASSERT_EQ(loaded.pseudoOuts.size(), 1u);
    EXPECT_EQ(loaded.pseudoOuts[0].bytes[31], 0x61);
    EXPECT_EQ(loaded.txnFee, 9u);
  }
}

TYPED_TEST(legacy_rct_types, commitments_become_out_pk_with_identity_keys)
{
  filler f;
  rct::rctSigBase base;
  base.type = rct::rct_type_clsag;
  const rct::keyV commitments = f.keys(3);
  for (const rct::key &c : commitments)
    base.outPk.push_back({f.key(), c}); // the destination key is not stored
  const std::string written = TypeParam::write(base);
  rct::rctSigBase loaded;
  // Neither the message nor the ring is in the archive. Both are filled before the read, and the
  // checks at the end show that loading neither clears nor replaces them.
  loaded.message = f.key();
  loaded.mixRing = {{rct::ctkey{f.key(), f.key()}}};
  const rct::key message = loaded.message;
  legacy_kinds::read<TypeParam>(written, loaded);
  ASSERT_EQ(loaded.outPk.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
  {
    // The stored form holds the masks alone, so the reader has to supply a destination. It uses
    // the identity key, not the random key written above and not a zeroed one.
    EXPECT_TRUE(loaded.outPk[i].dest == identity()) << i;
    EXPECT_TRUE(loaded.outPk[i].mask == commitments[i]) << i;
  }
  EXPECT_TRUE(loaded.message == message);
  EXPECT_EQ(loaded.mixRing.size(), 1u);
}

TYPED_TEST(legacy_rct_types, prunable_part_fields_by_stored_version)
{
  filler f;
  // All proof kinds are filled at once, so what is missing after loading was left out by the
  // stored version and not by the sample. rangeSigs stays empty, which is what lets the
  // bulletproofs and pseudo outputs be stored.
  rct::rctSigPrunable p;
  p.bulletproofs = {legacy_samples::bulletproof(f)};
  p.bulletproofs_plus = {legacy_samples::bulletproof_plus(f)};
  p.MGs = {legacy_samples::mg(f)};
  p.CLSAGs = {legacy_samples::clsag(f)};
  p.pseudoOuts = f.keys(2);

  // What the stored versions add: version 0 has bulletproofs, MGs and pseudoOuts, version 1 adds
  // CLSAGs, and version 2 adds bulletproofs_plus.
  struct case_t
  {
    unsigned version;
    bool bulletproofs_plus;
    bool clsags;
  } cases[] = {{0, false, false}, {1, false, true}, {2, true, true}};
  for (const case_t &c : cases)
  {
    uint64_t sentinel = 0x77;
    std::string written;
    if (c.version == 0)
    {
      // as_version makes the writer emit an older layout from the same data. Writing p directly,
      // as the last branch does, gives version 2.
      auto w = legacy_writers::as_version<0>(p);
      written = TypeParam::write(w, sentinel);
    }
    else if (c.version == 1)
    {
      auto w = legacy_writers::as_version<1>(p);
      written = TypeParam::write(w, sentinel);
    }
    else
      written = TypeParam::write(p, sentinel);
    rct::rctSigPrunable loaded;
    uint64_t after = 0;
    legacy_kinds::read<TypeParam>(written, loaded, after);
    EXPECT_EQ(after, sentinel) << c.version;
    EXPECT_EQ(loaded.bulletproofs.size(), 1u) << c.version;
    EXPECT_EQ(loaded.bulletproofs_plus.size(), c.bulletproofs_plus ? 1u : 0u) << c.version;
    EXPECT_EQ(loaded.MGs.size(), 1u) << c.version;
    EXPECT_EQ(loaded.CLSAGs.size(), c.clsags ? 1u : 0u) << c.version;
    EXPECT_TRUE(same(loaded.pseudoOuts, p.pseudoOuts)) << c.version;
    // Older versions drop fields that p has, so a rewrite can match the bytes of p for version 2
    // only.
    if (c.version == 2)
    {
      EXPECT_EQ(TypeParam::write(loaded), TypeParam::write(p));
    }
  }
}

// With range signatures there are no bulletproofs and no pseudo outputs in
// the prunable part (they are in the base part then).
TYPED_TEST(legacy_rct_types, prunable_part_with_range_signatures)
{
  filler f;
  rct::rctSigPrunable p;
  p.rangeSigs = {legacy_samples::range_sig(f)};
  // Present in memory next to a range signature, but not written, as the empty vector after
  // loading shows.
  p.bulletproofs = {legacy_samples::bulletproof(f)};
  p.MGs = {legacy_samples::mg(f)};
  p.CLSAGs = {legacy_samples::clsag(f)};
  p.pseudoOuts = f.keys(2);
  for (unsigned version : {0u, 2u})
  {
    uint64_t sentinel = 0x78;
    std::string written;
    if (version == 0)
    {
      auto w = legacy_writers::as_version<0>(p);
      written = TypeParam::write(w, sentinel);
    }
    else
      written = TypeParam::write(p, sentinel);
    rct::rctSigPrunable loaded;
    uint64_t after = 0;
    legacy_kinds::read<TypeParam>(written, loaded, after);
    EXPECT_EQ(after, sentinel);
    ASSERT_EQ(loaded.rangeSigs.size(), 1u);
    // Compared as raw memory, which works because rangeSig is a flat block of keys. A member that
    // owns memory would break this check.
    EXPECT_EQ(std::memcmp(&loaded.rangeSigs[0], &p.rangeSigs[0], sizeof(rct::rangeSig)), 0);
    EXPECT_TRUE(loaded.bulletproofs.empty());
    EXPECT_EQ(loaded.MGs.size(), 1u);
    // The range signature does not affect the CLSAGs. They still depend on the version alone:
    // absent in 0, present in 2.
    EXPECT_EQ(loaded.CLSAGs.size(), version >= 1 ? 1u : 0u);
    EXPECT_TRUE(loaded.pseudoOuts.empty());
  }
}

TEST(legacy_rct_types_portable, whole_signature_of_every_type_round_trips)
{
  for (uint8_t type = 0; type <= 6; ++type)
  {
    filler f;
    rct::rctSig rv = legacy_samples::rct_sig(f, type);
    const std::string written = legacy_writers::write_portable(rv);
    rct::rctSig loaded;
    EXPECT_EQ(legacy_kinds::rewrite<legacy_kinds::portable>(written, loaded), written) << int(type);
    legacy_kinds::expect_every_truncation_refused<legacy_kinds::portable, rct::rctSig>(written);
  }
}

// In the whole-signature object the pseudo outputs follow for types 3 to 6
// whatever rangeSigs holds, unlike in the prunable part alone.
TEST(legacy_rct_types_portable, whole_signature_reads_pseudo_outputs_by_type)
{
  filler f;
  rct::rctSig rv = legacy_samples::rct_sig(f, rct::rct_type_bulletproof2);
  // A combination that separates the two rules: the type asks for pseudo outputs, while the filled
  // rangeSigs would suppress them in a prunable part stored by itself.
  rv.p.rangeSigs = {legacy_samples::range_sig(f)};
  uint64_t sentinel = 0x79;
  const std::string written = legacy_writers::write_portable(rv, sentinel);
  rct::rctSig loaded;
  uint64_t after = 0;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(written, loaded, after);
  EXPECT_EQ(after, sentinel);
  EXPECT_TRUE(same(loaded.p.pseudoOuts, rv.p.pseudoOuts));
  // The sample's bulletproofs give way to the range signature here as well; only the rule for
  // pseudo outputs differs between the two objects.
  EXPECT_TRUE(loaded.p.bulletproofs.empty());

  // The same data stored as a prunable part has no pseudo outputs.
  rct::rctSigPrunable p = rv.p;
  const std::string prunable = legacy_writers::write_portable(p, sentinel);
  rct::rctSigPrunable loaded_p;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(prunable, loaded_p, after);
  EXPECT_TRUE(loaded_p.pseudoOuts.empty());
  EXPECT_EQ(after, sentinel);

  // Types 1 and 2 carry none in the prunable half.
  rct::rctSig simple = legacy_samples::rct_sig(f, rct::rct_type_simple);
  // One key is put in the prunable half while the base half holds two from the sample. The counts
  // 0 and 2 after loading show that only the base copy was stored.
  simple.p.pseudoOuts = f.keys(1);
  const std::string s = legacy_writers::write_portable(simple, sentinel);
  rct::rctSig loaded_s;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(s, loaded_s, after);
  EXPECT_TRUE(loaded_s.p.pseudoOuts.empty());
  EXPECT_EQ(loaded_s.pseudoOuts.size(), 2u);
  EXPECT_EQ(after, sentinel);
}

TYPED_TEST(legacy_rct_types, proofs_and_signatures_round_trip)
{
  filler f;
  rct::Bulletproof bp = legacy_samples::bulletproof(f);
  rct::BulletproofPlus bpp = legacy_samples::bulletproof_plus(f);
  rct::mgSig mg = legacy_samples::mg(f);
  rct::rangeSig range = legacy_samples::range_sig(f);
  rct::ecdhTuple ecdh{f.key(), f.key()};
  // Five objects share one archive, so a reader that takes too much or too little of one spoils
  // those after it.
  const std::string written = TypeParam::write(bp, bpp, mg, range, ecdh);

  rct::Bulletproof bp2;
  rct::BulletproofPlus bpp2;
  rct::mgSig mg2;
  const rct::keyV images = f.keys(2);
  // Set before loading, because the archive has no images to give; a caller has to fill II from
  // elsewhere.
  mg2.II = images;
  rct::rangeSig range2{};
  rct::ecdhTuple ecdh2{};
  legacy_kinds::read<TypeParam>(written, bp2, bpp2, mg2, range2, ecdh2);
  EXPECT_EQ(TypeParam::write(bp2, bpp2, mg2, range2, ecdh2), written);
  EXPECT_TRUE(same(mg2.II, images)); // the key images are not stored
  EXPECT_EQ(std::memcmp(&range2, &range, sizeof(range)), 0);
  EXPECT_TRUE(ecdh2.amount == ecdh.amount); // a full key, whatever the type
}

TYPED_TEST(legacy_rct_types, clsag_leaves_its_key_image)
{
  filler f;
  rct::clsag sig = legacy_samples::clsag(f);
  const std::string written = TypeParam::write(sig);
  rct::clsag loaded;
  // As with mgSig, the key image is preset and has to survive the read, while s, c1 and D come
  // from the archive.
  loaded.I = f.key();
  const rct::key image = loaded.I;
  legacy_kinds::read<TypeParam>(written, loaded);
  EXPECT_TRUE(loaded.I == image);
  EXPECT_TRUE(same(loaded.s, sig.s));
  EXPECT_TRUE(loaded.c1 == sig.c1);
  EXPECT_TRUE(loaded.D == sig.D);
}

TYPED_TEST(legacy_rct_types, key_array_count_above_sixty_four_is_refused)
{
  filler f;
  rct::boroSig sig = f.bytes_of<rct::boroSig>();
  std::string written = TypeParam::write(sig);
  rct::boroSig loaded{};
  // The unpatched bytes load first, so the refusal below can be put down to the changed count.
  legacy_kinds::read<TypeParam>(written, loaded);
  EXPECT_EQ(std::memcmp(&loaded, &sig, sizeof(sig)), 0);

  // The first array count follows the class header; make it 65.
  std::string patched = written;
  if constexpr (TypeParam::is_portable)
  {
    const size_t at = portable_header().size() + 2; // boroSig header: tracking, version
    // Confirms that the offset really points at a count of 64, a length byte 01 and the value
    // 0x40, before its value byte is overwritten.
    ASSERT_EQ(patched.substr(at, 2), bytes({0x01, 0x40}));
    patched[at + 1] = 0x41;
  }
  else
  {
    // This layout stores the count as eight little-endian bytes. The first match is taken, which
    // is the first array's count as long as nothing earlier looks the same.
    const size_t at = patched.find(bytes({0x40, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_NE(at, std::string::npos);
    patched[at] = 0x41;
  }
  // This is Boost's code for a stored count larger than the array that is to receive it. The
  // reader has to check before it copies, or a 65th key would land past the end of the array.
  EXPECT_EQ(failure_of([&] { legacy_kinds::read<TypeParam>(patched, loaded); }),
            archive_exception::array_size_too_short);
}

TEST(legacy_rct_types_portable, construction_and_multisig_values)
{
  filler f;
  rct::ctkey ct{f.key(), f.key()};
  rct::multisig_kLRki kLRki{f.key(), f.key(), f.key(), f.key()};
  rct::multisig_out out{f.keys(2), f.keys(2)};
  // A negative number and the largest 32-bit signed one, to cover the sign and the full width of
  // the portable integers.
  rct::RCTConfig config{-1, 0x7fffffff};
  const std::string written = legacy_writers::write_portable(ct, kLRki, out, config);
  rct::ctkey ct2;
  rct::multisig_kLRki kLRki2;
  rct::multisig_out out2;
  rct::RCTConfig config2{};
  legacy_writers::read<boost::archive::portable_binary_iarchive>(written, ct2, kLRki2, out2, config2);
  EXPECT_EQ(legacy_writers::write_portable(ct2, kLRki2, out2, config2), written);
  EXPECT_EQ(config2.range_proof_type, -1);
  EXPECT_EQ(config2.bp_version, 0x7fffffff);
  // RCTConfig: class header, then two portable integers of at most 4 bytes.
  EXPECT_EQ(written.substr(written.size() - 9), bytes({0x00, 0x00, 0xff, 0x01, 0x04, 0xff, 0xff, 0xff, 0x7f}));

  // Version 0 of multisig_out had only the first vector.
  auto w = legacy_writers::as_version<0>(out);
  const std::string v0 = legacy_writers::write_portable(w);
  rct::multisig_out older;
  // Filled beforehand because version 0 has no data for it. Loading keeps the old contents instead
  // of clearing them.
  older.mu_p = f.keys(1);
  const rct::keyV kept = older.mu_p;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(v0, older);
  EXPECT_TRUE(same(older.c, out.c));
  EXPECT_TRUE(same(older.mu_p, kept));
}
}  // namespace legacy_rct_types_test
}
