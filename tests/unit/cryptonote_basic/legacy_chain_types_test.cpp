/*
 * Pins the archive bytes of transactions, destination and source entries and small crypto values,
 * in the native and the portable Boost archive. A test fills an object from a sample or by hand,
 * writes it with the legacy writers, loads the bytes back and compares fields or the rewritten
 * bytes. The typed tests run once per archive kind through TypeParam, while the suites ending in
 * portable or native spell out bytes that exist in just that kind. Values set in the target before
 * a load show which fields a stored version leaves untouched, and a sentinel written after an
 * object shows that the loader stopped at its end.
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
#include "cryptonote_basic/legacy_chain_types.h"

namespace
{
namespace legacy_chain_types_test
{
namespace
{
  using blob_literals::bytes;
  using boost::archive::archive_exception;
  using legacy_kinds::failure_of;
  using legacy_kinds::portable_header;
  using legacy_samples::filler;

  // Holds no state: the fixture exists so that the typed suite has a class to instantiate per
  // archive kind.
  template <class Kind>
  class legacy_chain_types : public ::testing::Test
  {
  };
  TYPED_TEST_SUITE(legacy_chain_types, legacy_kinds::both, legacy_kinds::names);

  // The portable archive's header as Boost's example writer makes it.

  std::string key_form(const crypto::public_key &k)
  {
    // The count 32 is a portable integer, a length byte 01 and the value 20, and the key bytes
    // follow in one block. No class header is included; a caller must put 00 00 before the first
    // key of an archive.
    return bytes({0x01, 0x20}) + std::string(reinterpret_cast<const char *>(k.data), 32);
  }

  // The stored form of a public key in the native archive: an 8-byte count,
  // then the bytes in one block.
  std::string native_key_form(const crypto::public_key &k)
  {
    // The count is a 64-bit integer with the low byte first, so 32 is 20 followed by seven zero
    // bytes; with the key that makes 40 bytes.
    return bytes({0x20, 0, 0, 0, 0, 0, 0, 0}) + std::string(reinterpret_cast<const char *>(k.data), 32);
  }
}

TYPED_TEST(legacy_chain_types, transaction_of_every_form_round_trips)
{
  struct case_t
  {
    uint64_t version;
    // Means something for version 2 alone: version 1 stores signature lists and no RingCT base, so
    // its one row uses 0.
    uint8_t rct_type;
  } cases[] = {
    {1, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6},
  };
  for (const case_t &c : cases)
  {
    filler f;
    cryptonote::transaction tx = legacy_samples::transaction(f, c.version, c.rct_type);
    const std::string written = TypeParam::write(tx);
    cryptonote::transaction loaded;
    // Comparing the rewritten archive with the first one also covers fields that the checks below
    // don't name. The type is cast to int because a uint8_t would be printed as a character.
    EXPECT_EQ(legacy_kinds::rewrite<TypeParam>(written, loaded), written) << c.version << "/" << int(c.rct_type);
    ASSERT_EQ(loaded.vin.size(), 4u);
    // The fourth input must come back as the same variant member: boost::get on a reference throws
    // if the variant holds another type.
    EXPECT_EQ(boost::get<cryptonote::txin_to_key>(loaded.vin[3]).key_offsets,
              boost::get<cryptonote::txin_to_key>(tx.vin[3]).key_offsets);
    EXPECT_EQ(boost::get<cryptonote::txout_to_tagged_key>(loaded.vout[3].target).view_tag.data, 0x5c);
    EXPECT_EQ(loaded.extra, tx.extra);
    EXPECT_EQ(loaded.signatures.size(), tx.signatures.size());
    EXPECT_EQ(loaded.rct_signatures.type, tx.rct_signatures.type);
  }
}

TYPED_TEST(legacy_chain_types, transaction_leaves_its_caches_alone)
{
  filler f;
  cryptonote::transaction tx = legacy_samples::transaction(f, 2, 5);
  const std::string written = TypeParam::write(tx);
  cryptonote::transaction loaded;
  // Set before the load, so that a loader which reset or overwrote these members would be noticed.
  // They are not part of the archive.
  loaded.hash_valid = true;
  loaded.blob_size = 77;
  loaded.pruned = true;
  legacy_kinds::read<TypeParam>(written, loaded);
  EXPECT_TRUE(loaded.hash_valid);
  EXPECT_EQ(loaded.blob_size, 77u);
  EXPECT_TRUE(loaded.pruned);
}

// Only version 1 takes the signatures branch; any other version reads a
// RingCT base, and a null type ends the transaction at its type byte.
TYPED_TEST(legacy_chain_types, version_other_than_one_reads_ringct)
{
  for (uint64_t version : {0u, 2u, 3u})
  {
    filler f;
    // Built in the version 1 form and only then given another version, so any signature lists the
    // sample holds must be left out by the writer.
    cryptonote::transaction tx = legacy_samples::transaction(f, 1, 0);
    tx.version = version;
    tx.rct_signatures.type = rct::rct_type_null;
    // Written straight after the transaction. If the loader took a byte too many or too few, the
    // value read into `after` would differ or the load would fail.
    uint64_t sentinel = 0xabcdef;
    const std::string written = TypeParam::write(tx, sentinel);
    cryptonote::transaction loaded;
    uint64_t after = 0;
    legacy_kinds::read<TypeParam>(written, loaded, after);
    EXPECT_EQ(after, sentinel) << version;
    EXPECT_TRUE(loaded.signatures.empty()) << version;
  }
  // Version 1: the signatures as stored, however many lists there are.
  filler f;
  cryptonote::transaction tx = legacy_samples::transaction(f, 1, 0);
  // The sample has four inputs, so seven lists don't match them: the loader has to take the count
  // from the archive and not from vin.
  tx.signatures.resize(7);
  const std::string written = TypeParam::write(tx);
  cryptonote::transaction loaded;
  legacy_kinds::read<TypeParam>(written, loaded);
  EXPECT_EQ(loaded.signatures.size(), 7u);
}

// Bytes fixed by hand: the prefix fields of a transaction are its own, with
// no class header for a prefix; a prefix stored alone has one.
TEST(legacy_chain_types_portable, prefix_fields_have_no_header_inside_a_transaction)
{
  cryptonote::transaction tx;
  tx.version = 2;
  tx.unlock_time = 0x1234;
  tx.extra = {0xaa};
  tx.rct_signatures.type = rct::rct_type_null;
  // A portable integer is a length byte and then that many bytes, low byte first: 0x1234 becomes
  // 02 34 12. Zero has length 0 and is the single byte 00, which is why an untracked class of
  // version 0 has the header 00 00.
  const std::string tx_body = bytes({0x00, 0x00,               // transaction class header
                                     0x01, 0x02,               // version
                                     0x02, 0x34, 0x12,         // unlock_time
                                     0x00, 0x00, 0x00, 0x00,   // vin: class header, count 0, item version
                                     0x00, 0x00, 0x00, 0x00,   // vout: the same
                                     0x01, 0x01, 0x00, 0xaa,   // extra: count, item version, byte; no header
                                     0x00, 0x00, 0x00});       // rctSigBase class header, type 0
  // Writer and loader are each held to the fixed bytes, so the same mistake in both can't cancel
  // out as it could in a round trip.
  EXPECT_EQ(legacy_writers::write_portable(tx), portable_header() + tx_body);
  cryptonote::transaction loaded;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(portable_header() + tx_body, loaded);
  EXPECT_EQ(loaded.unlock_time, 0x1234u);
  EXPECT_EQ(loaded.extra, tx.extra);

  // Copies just the prefix part of the transaction, which makes it the outermost object of its own
  // archive.
  cryptonote::transaction_prefix prefix = tx;
  // The same as the first 19 bytes of tx_body, but the leading 00 00 is now the prefix's own class
  // header. The last three bytes, the RingCT base, are gone.
  const std::string prefix_body = bytes({0x00, 0x00, 0x01, 0x02, 0x02, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0xaa});
  EXPECT_EQ(legacy_writers::write_portable(prefix), portable_header() + prefix_body);
  cryptonote::transaction_prefix loaded_prefix;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(portable_header() + prefix_body, loaded_prefix);
  EXPECT_EQ(loaded_prefix.unlock_time, 0x1234u);
}

TYPED_TEST(legacy_chain_types, variant_index_names_a_member_or_fails)
{
  // Build one output and patch its index: the index is the 4-byte int
  // (native) or portable integer right before the member's class header.
  struct case_t
  {
    // The value stored as the variant's index. 3 is the last valid one, 4 the first past the end,
    // and -1 checks that a negative index is refused as well.
    int index;
    archive_exception::exception_code code;
    // Compared only when the load is expected to succeed; the 0 in the failing rows is a filler.
    int which;
  } cases[] = {
    {0, archive_exception::no_exception, 0},
    {3, archive_exception::no_exception, 3},
    {4, archive_exception::unsupported_version, 0},
    {-1, archive_exception::unsupported_version, 0},
  };
  for (const case_t &c : cases)
  {
    std::string body;
    if constexpr (TypeParam::is_portable)
    {
      // tx_out header, amount 1, variant header (tracked), id 0, index.
      body = portable_header() + bytes({0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00});
      // Zero is a lone 00, and 3 and 4 are 01 03 and 01 04. A negative number has a negative
      // length byte before its magnitude, so -1 is ff 01.
      body += c.index == 0 ? bytes({0x00}) : c.index > 0 ? bytes({0x01, c.index}) : bytes({0xff, 0x01});
      body += bytes({0x00, 0x00}); // member class header
      // The tagged key is a public-key header, count 32 and the key, then a view-tag header, count
      // 1 and the byte 07. The rows with index 4 and -1 use this body too.
      body += c.index == 0 ? bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) // txout_to_script: two empty vectors
                           : bytes({0x00, 0x00, 0x01, 0x20}) + std::string(32, '\x44') +
                               bytes({0x00, 0x00, 0x01, 0x01, 0x07});
    }
    else
    {
      // The native bytes come from the writer, with only the index replaced. Rows 4 and -1 start
      // from a tagged key, whose index is 3; for rows 0 and 3 the patch writes back the value
      // already there.
      cryptonote::tx_out out{1, cryptonote::txout_to_tagged_key{}};
      std::memset(boost::get<cryptonote::txout_to_tagged_key>(out.target).key.data, 0x44, 32);
      boost::get<cryptonote::txout_to_tagged_key>(out.target).view_tag.data = 7;
      if (c.index == 0)
        out.target = cryptonote::txout_to_script{};
      body = TypeParam::write(out);
      // Find the index: the int 0 or 3 that the writer put before the member.
      const std::string written_index = c.index == 0 ? bytes({0, 0, 0, 0}) : bytes({3, 0, 0, 0});
      // Searches from the end for the 4-byte index, a 1-byte tracking flag and a 4-byte version.
      // For index 0 the match may fall among the zeros of the empty vectors instead, which does no
      // harm, as zeros then replace zeros.
      const size_t at = body.rfind(written_index + bytes({0, 0, 0, 0, 0})); // then tracking 0, version 0
      ASSERT_NE(at, std::string::npos);
      // The conversion to unsigned turns -1 into ffffffff, the same four bytes as the signed int;
      // they are copied in the host's byte order.
      const uint32_t patched = static_cast<uint32_t>(c.index);
      body.replace(at, 4, std::string(reinterpret_cast<const char *>(&patched), 4));
    }
    cryptonote::tx_out loaded;
    // A successful load has to yield no_exception, so one comparison serves both the accepted and
    // the refused indices.
    EXPECT_EQ(failure_of([&] { legacy_kinds::read<TypeParam>(body, loaded); }), c.code) << c.index;
    if (c.code == archive_exception::no_exception)
    {
      EXPECT_EQ(loaded.target.which(), c.which) << c.index;
      if (c.which == 3)
      {
        // The tag is stored after the key, so a correct 7 also shows that the key before it was
        // read at its full length.
        EXPECT_EQ(boost::get<cryptonote::txout_to_tagged_key>(loaded.target).view_tag.data, 7);
      }
    }
  }
}

TYPED_TEST(legacy_chain_types, input_variant_indices_follow_the_type_list)
{
  // The sample holds one input of each kind in the order of the type list, so the index expected
  // at a position is the position itself.
  const int expected[] = {0, 1, 2, 3};
  filler f;
  cryptonote::transaction tx = legacy_samples::transaction(f, 2, 0);
  const std::string written = TypeParam::write(tx.vin);
  std::vector<cryptonote::txin_v> loaded;
  legacy_kinds::read<TypeParam>(written, loaded);
  ASSERT_EQ(loaded.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(loaded[i].which(), expected[i]);
  EXPECT_EQ(boost::get<cryptonote::txin_gen>(loaded[0]).height, boost::get<cryptonote::txin_gen>(tx.vin[0]).height);
}

TYPED_TEST(legacy_chain_types, destination_entry_fields_by_stored_version)
{
  filler f;
  cryptonote::tx_destination_entry stored = legacy_samples::destination(f);
  cryptonote::tx_destination_entry before;
  // These three values differ from what a version 1 or 2 archive puts in their place wherever the
  // table expects a change, so a kept field can be told from a loaded one. In version 1,
  // is_integrated is not stored but still becomes false.
  before.original = "kept";
  before.is_subaddress = true;
  before.is_integrated = true;

  struct case_t
  {
    unsigned version;
    std::string original;
    bool is_subaddress;
    bool is_integrated;
  } cases[] = {
    {0, "kept", true, true},              // only amount and addr are stored
    {1, "kept", false, false},            // is_subaddress stored; no integrated addresses then
    {2, stored.original, false, true},    // every field
    {3, stored.original, false, true},    // read like version 2
  };
  // Must be the opposite of the preset true: the false expected from version 1 on can then come
  // only from the load. Version 0 keeps the true.
  stored.is_subaddress = false;
  for (const case_t &c : cases)
  {
    std::string written;
    // The version is a template argument of as_version and must be a compile-time constant, hence
    // a switch instead of passing c.version. Version 2 is what the plain entry is written as.
    switch (c.version)
    {
    case 0: { auto w = legacy_writers::as_version<0>(stored); written = TypeParam::write(w); break; }
    case 1: { auto w = legacy_writers::as_version<1>(stored); written = TypeParam::write(w); break; }
    case 2: written = TypeParam::write(stored); break;
    default: { auto w = legacy_writers::as_version<3>(stored); written = TypeParam::write(w); break; }
    }
    // A fresh copy for each row, so that fields loaded by an earlier version can't pass for kept
    // ones.
    cryptonote::tx_destination_entry loaded = before;
    legacy_kinds::read<TypeParam>(written, loaded);
    EXPECT_EQ(loaded.amount, stored.amount) << c.version;
    EXPECT_EQ(std::memcmp(&loaded.addr, &stored.addr, sizeof(stored.addr)), 0) << c.version;
    EXPECT_EQ(loaded.original, c.original) << c.version;
    EXPECT_EQ(loaded.is_subaddress, c.is_subaddress) << c.version;
    EXPECT_EQ(loaded.is_integrated, c.is_integrated) << c.version;
  }
}

// The stored order differs from the in-memory one: amount, addr,
// is_subaddress, original, is_integrated.
TEST(legacy_chain_types_portable, destination_entry_stored_order)
{
  cryptonote::tx_destination_entry d;
  d.original = "ab";
  d.amount = 5;
  std::memset(&d.addr.m_spend_public_key, 0x01, 32);
  std::memset(&d.addr.m_view_public_key, 0x02, 32);
  d.is_subaddress = true;
  d.is_integrated = false;
  // Class header: tracking false, version 2; amount; then the address and
  // public-key class headers before the first key.
  const std::string body = bytes({0x00, 0x01, 0x02, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00}) +
                           key_form(d.addr.m_spend_public_key) + key_form(d.addr.m_view_public_key) +
                           bytes({0x01, 0x01, 0x01, 0x02, 'a', 'b', 0x00});
  EXPECT_EQ(legacy_writers::write_portable(d), portable_header() + body);
  cryptonote::tx_destination_entry loaded;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(portable_header() + body, loaded);
  EXPECT_TRUE(loaded == d);
}

TEST(legacy_chain_types_portable, source_entry_fields_by_stored_version)
{
  filler f;
  cryptonote::tx_source_entry stored = legacy_samples::source(f);
  stored.real_output = 5; // not below outputs.size(): loads all the same

  const std::string v1 = legacy_writers::write_portable(stored);
  cryptonote::tx_source_entry loaded;
  // The unusual real_output must survive both directions: the index is not checked against the
  // outputs on loading.
  EXPECT_EQ(legacy_kinds::rewrite<legacy_kinds::portable>(v1, loaded), v1);
  EXPECT_EQ(loaded.real_output, 5u);
  ASSERT_EQ(loaded.outputs.size(), 3u);
  EXPECT_EQ(loaded.outputs[2].first, stored.outputs[2].first);
  EXPECT_TRUE(loaded.outputs[2].second.mask == stored.outputs[2].second.mask);
  EXPECT_EQ(loaded.real_out_additional_tx_keys.size(), 2u);
  EXPECT_TRUE(loaded.multisig_kLRki.ki == stored.multisig_kLRki.ki);

  // Version 0 ends after the mask; the later fields keep their values.
  auto w = legacy_writers::as_version<0>(stored);
  // Follows the version 0 entry directly. A loader that went on to look for the later fields would
  // consume it, and `after` would not match.
  uint64_t sentinel = 99;
  const std::string v0 = legacy_writers::write_portable(w, sentinel);
  cryptonote::tx_source_entry older;
  // One key here against two in the stored entry, and 42 in the first byte of k, so the checks
  // below can tell kept values from loaded ones.
  older.real_out_additional_tx_keys = {crypto::public_key{}};
  older.multisig_kLRki.k = rct::key{{42}};
  uint64_t after = 0;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(v0, older, after);
  EXPECT_EQ(after, sentinel);
  EXPECT_TRUE(older.mask == stored.mask);
  EXPECT_EQ(older.real_out_additional_tx_keys.size(), 1u);
  EXPECT_EQ(older.multisig_kLRki.k.bytes[0], 42);
}

TYPED_TEST(legacy_chain_types, small_values_round_trip)
{
  filler f;
  cryptonote::account_public_address addr{f.bytes_of<crypto::public_key>(), f.bytes_of<crypto::public_key>()};
  // Four different bytes in one half and a set top bit in the other would expose a swapped byte
  // order or a sign error.
  cryptonote::subaddress_index index{0x01020304, 0xfffffffe};
  crypto::hash8 h8 = f.bytes_of<crypto::hash8>();
  crypto::view_tag tag{0x9d};
  crypto::signature sig = f.bytes_of<crypto::signature>();
  crypto::secret_key sk;
  std::memset(sk.data, 0x6b, 32);
  // The values share one archive and carry no names, so the read below must list them in exactly
  // this order.
  const std::string written = TypeParam::write(addr, index, h8, tag, sig, sk);

  cryptonote::account_public_address a2;
  cryptonote::subaddress_index i2;
  crypto::hash8 h2{};
  crypto::view_tag t2{};
  crypto::signature s2{};
  crypto::secret_key k2;
  legacy_kinds::read<TypeParam>(written, a2, i2, h2, t2, s2, k2);
  EXPECT_EQ(std::memcmp(&a2, &addr, sizeof(addr)), 0);
  EXPECT_TRUE(i2 == index);
  EXPECT_EQ(std::memcmp(&h2, &h8, sizeof(h8)), 0);
  EXPECT_EQ(t2.data, 0x9d);
  EXPECT_EQ(std::memcmp(&s2, &sig, sizeof(sig)), 0);
  EXPECT_EQ(std::memcmp(k2.data, sk.data, 32), 0);
}

TEST(legacy_chain_types_portable, chacha_iv_round_trips)
{
  crypto::chacha_iv iv{{1, 2, 3, 4, 5, 6, 7, 8}};
  const std::string written = legacy_writers::write_portable(iv);
  // Class header 00 00, count 8 as 01 08, then the raw bytes: the same layout as a public key,
  // with another length.
  EXPECT_EQ(written.substr(portable_header().size()), bytes({0x00, 0x00, 0x01, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}));
  crypto::chacha_iv loaded{};
  legacy_writers::read<boost::archive::portable_binary_iarchive>(written, loaded);
  EXPECT_EQ(std::memcmp(&loaded, &iv, sizeof(iv)), 0);
}

// The first public key of an archive carries the class header wherever it
// stands: alone, in an address or in a vector; the next one has none.
TEST(legacy_chain_types_portable, public_key_header_goes_with_the_first_key_anywhere)
{
  filler f;
  cryptonote::account_public_address addr{f.bytes_of<crypto::public_key>(), f.bytes_of<crypto::public_key>()};
  std::vector<crypto::public_key> keys = {f.bytes_of<crypto::public_key>()};
  const std::string written = legacy_writers::write_portable(keys, addr);
  // The first seven bytes are the vector's class header, count 1, item version 0 and the
  // public-key header. The 00 00 after the first key belongs to the address; its two keys follow
  // without a header of their own.
  EXPECT_EQ(written.substr(portable_header().size()),
            bytes({0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}) + key_form(keys[0]) + bytes({0x00, 0x00}) +
              key_form(addr.m_spend_public_key) + key_form(addr.m_view_public_key));
  std::vector<crypto::public_key> k2;
  cryptonote::account_public_address a2;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(written, k2, a2);
  EXPECT_EQ(std::memcmp(&a2, &addr, sizeof(addr)), 0);
}

TEST(legacy_chain_types_native, fixed_size_values_have_an_eight_byte_count)
{
  filler f;
  crypto::public_key a = f.bytes_of<crypto::public_key>(), b = f.bytes_of<crypto::public_key>();
  const std::string written = legacy_writers::write_native(a, b);
  // The first key follows its class header (tracking flag, version).
  ASSERT_GE(written.size(), 2 * 40u);
  // A key takes 8 + 32 = 40 bytes, so the last 80 are both keys, whatever the archive header and
  // class header before them are.
  EXPECT_EQ(written.substr(written.size() - 80), native_key_form(a) + native_key_form(b));

  std::string patched = written;
  // Forty bytes from the end is the low byte of the second key's count. 33 is one more than a key
  // can hold and must be refused rather than written past its end.
  patched[patched.size() - 40] = 33;
  crypto::public_key x, y;
  EXPECT_EQ(failure_of([&] { legacy_kinds::read<legacy_kinds::native>(patched, x, y); }),
            archive_exception::array_size_too_short);
  // A count below 32 is accepted: with 0 the loader reads no key bytes. The 32 bytes are cut off
  // below to match, and the target keeps its 0xee fill.
  patched[patched.size() - 40] = 0;
  crypto::public_key kept;
  std::memset(kept.data, 0xee, 32);
  patched.resize(patched.size() - 32);
  legacy_kinds::read<legacy_kinds::native>(patched, x, kept);
  EXPECT_EQ(kept.data[0], 0xee);
}

TYPED_TEST(legacy_chain_types, truncated_transactions_are_refused)
{
  for (uint8_t type : {uint8_t(1), uint8_t(5)})
  {
    filler f;
    cryptonote::transaction tx = legacy_samples::transaction(f, 2, type);
    // A range signature runs to thousands of bytes, and every cut length is another load, so a
    // single one keeps the test short.
    if (type == 1)
      tx.rct_signatures.p.rangeSigs.resize(1);
    legacy_kinds::expect_every_truncation_refused<TypeParam, cryptonote::transaction>(TypeParam::write(tx));
  }
  filler f;
  cryptonote::tx_destination_entry d = legacy_samples::destination(f);
  legacy_kinds::expect_every_truncation_refused<TypeParam, cryptonote::tx_destination_entry>(TypeParam::write(d));
}

TEST(legacy_chain_types_portable, truncated_source_entries_are_refused)
{
  filler f;
  cryptonote::tx_source_entry s = legacy_samples::source(f);
  legacy_kinds::expect_every_truncation_refused<legacy_kinds::portable, cryptonote::tx_source_entry>(
    legacy_writers::write_portable(s));
}

// A stored flag is true for any non-zero value, in both archive kinds.
TYPED_TEST(legacy_chain_types, flags_take_any_nonzero_value_as_true)
{
  filler f;
  cryptonote::tx_destination_entry d = legacy_samples::destination(f);
  // is_integrated is the last field stored, so false leaves a single 00 at the end in both kinds;
  // the assertion below makes sure of that before the byte is replaced.
  d.is_integrated = false;
  std::string written = TypeParam::write(d);
  ASSERT_EQ(written.back(), '\0');
  written.pop_back();
  // The portable form needs a length byte before the value 0x31, while the native one stores a
  // bool as one raw byte.
  written += TypeParam::is_portable ? bytes({0x01, 0x31}) : bytes({0x31});
  cryptonote::tx_destination_entry loaded;
  legacy_kinds::read<TypeParam>(written, loaded);
  EXPECT_TRUE(loaded.is_integrated);
}
}  // namespace legacy_chain_types_test
}
