/*
 * Round-trips unordered maps, multimaps and sets through Boost archives, in the portable and the
 * native binary form. Typed tests run one body per archive kind; plain ones build or patch the
 * bytes by hand where the exact layout matters. A class header (tracking flag, version) stands
 * before the first object of a class in an archive, so the bytes of an object depend on what was
 * written earlier. A portable integer is a length byte and then its value bytes: 2 is 01 02, and 0
 * is a lone 00. The native form stores a count as eight raw bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blob_literals.h"
#include "legacy_archive_kinds.h"
#include "legacy_samples.h"
#include "legacy_writers.h"
#include "cryptonote_basic/legacy_chain_types.h"
#include "serialization/legacy/unordered_containers.h"

namespace
{
namespace legacy_unordered_containers_test
{
namespace
{
  using blob_literals::bytes;
  using boost::archive::archive_exception;
  using legacy_kinds::failure_of;
  using legacy_kinds::portable_header;
  using legacy_samples::filler;

  // Holds no state: the archive kind arrives as TypeParam, whose write() and is_portable the test
  // bodies use, so each test starts from containers of its own.
  template <class Kind>
  class legacy_unordered_containers : public ::testing::Test
  {
  };
  TYPED_TEST_SUITE(legacy_unordered_containers, legacy_kinds::both, legacy_kinds::names);


  // The explicit length keeps zero bytes inside the key, which a C-string constructor would stop
  // at.
  std::string key_bytes(const crypto::public_key &k) { return std::string(reinterpret_cast<const char *>(k.data), 32); }

  // Two fills give two different keys, and the same fill gives equal ones, which the equal-key
  // tests rely on.
  crypto::public_key pk(unsigned char fill)
  {
    crypto::public_key k;
    std::memset(k.data, fill, 32);
    return k;
  }

  crypto::hash hash_of(unsigned char fill)
  {
    crypto::hash h;
    std::memset(h.data, fill, 32);
    return h;
  }

  // The native archive's header, taken from its writer: what comes before the
  // first object.
  std::string native_header()
  {
    std::ostringstream os;
    {
      // The constructor alone writes the header. The inner scope ends the archive before the
      // string is taken, and no object is saved, so nothing follows the header.
      boost::archive::binary_oarchive ar(os);
    }
    return os.str();
  }

  // The map's equality still tells indexes apart, so a collision here costs time and not
  // correctness. {2, 3} hashes to 2 * 65599 + 3 = 131201.
  struct index_hash
  {
    size_t operator()(const cryptonote::subaddress_index &i) const { return i.major * 65599u + i.minor; }
  };

  // Copies the integer as it lies in memory, which on a little-endian host turns 1 into 01 and
  // seven zero bytes.
  std::string u64_le(uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
}

// Every container kind the legacy files hold, written and read back.
TYPED_TEST(legacy_unordered_containers, container_kinds_round_trip)
{
  filler f;
  std::unordered_map<cryptonote::subaddress_index, crypto::public_key, index_hash> by_index = {
    {{0, 1}, f.bytes_of<crypto::public_key>()}, {{2, 3}, f.bytes_of<crypto::public_key>()}};
  std::unordered_map<crypto::public_key, cryptonote::subaddress_index, std::hash<crypto::public_key>> by_key = {
    {f.bytes_of<crypto::public_key>(), {4, 5}}};
  std::unordered_map<crypto::public_key, crypto::key_image> images = {
    {f.bytes_of<crypto::public_key>(), f.bytes_of<crypto::key_image>()}};
  // The largest 64-bit value shows whether the full width survives in both forms.
  std::unordered_map<crypto::public_key, uint64_t> amounts = {{f.bytes_of<crypto::public_key>(), UINT64_MAX}};
  std::unordered_map<crypto::key_image, uint64_t> spent = {{f.bytes_of<crypto::key_image>(), 3}};
  std::unordered_map<crypto::hash, std::string> notes = {{f.bytes_of<crypto::hash>(), "note"},
                                                         {f.bytes_of<crypto::hash>(), ""}};
  // The empty key, like the empty note above, is a string of length zero: the reader must go on to
  // the next field without taking a byte.
  std::unordered_map<std::string, std::string> attributes = {{"a", "b"}, {"", "empty key"}};
  std::unordered_set<crypto::hash> hashes = {f.bytes_of<crypto::hash>(), f.bytes_of<crypto::hash>()};
  // One archive takes the eight containers in a row, so key classes that occur in several of them
  // get their class header just once. The read below must name the same types in the same order.
  const std::string written = TypeParam::write(by_index, by_key, images, amounts, spent, notes, attributes, hashes);

  decltype(by_index) by_index2;
  decltype(by_key) by_key2;
  decltype(images) images2;
  decltype(amounts) amounts2;
  decltype(spent) spent2;
  decltype(notes) notes2;
  decltype(attributes) attributes2;
  decltype(hashes) hashes2;
  legacy_kinds::read<TypeParam>(written, by_index2, by_key2, images2, amounts2, spent2, notes2, attributes2, hashes2);
  EXPECT_EQ(by_index2.size(), 2u);
  // at() throws if the key itself came back wrong, so this checks the pair and not just the value.
  EXPECT_EQ(std::memcmp(&by_index2.at({2, 3}), &by_index.at({2, 3}), 32), 0);
  EXPECT_TRUE(by_key2.begin()->second == (cryptonote::subaddress_index{4, 5}));
  // begin() will do here because the map was written with a single item.
  EXPECT_EQ(std::memcmp(&images2.begin()->second, &images.begin()->second, 32), 0);
  EXPECT_EQ(amounts2.begin()->second, UINT64_MAX);
  EXPECT_EQ(spent2.begin()->second, 3u);
  // Equality of unordered containers ignores iteration order, which may differ after loading.
  EXPECT_EQ(notes2, notes);
  EXPECT_EQ(attributes2, attributes);
  EXPECT_EQ(hashes2, hashes);
}

TEST(legacy_unordered_containers_portable, portable_only_container_kinds_round_trip)
{
  filler f;
  std::unordered_map<crypto::public_key, crypto::signature> proofs = {
    {f.bytes_of<crypto::public_key>(), f.bytes_of<crypto::signature>()}};
  std::unordered_set<crypto::public_key> keys = {f.bytes_of<crypto::public_key>()};
  std::unordered_set<rct::key> rct_keys = {f.key(), f.key(), f.key()};
  // These kinds are written through the portable writer alone, so this is a plain test and not one
  // run per archive kind.
  const std::string written = legacy_writers::write_portable(proofs, keys, rct_keys);
  decltype(proofs) proofs2;
  decltype(keys) keys2;
  decltype(rct_keys) rct_keys2;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(written, proofs2, keys2, rct_keys2);
  // A signature is compared over its 64 bytes.
  EXPECT_EQ(std::memcmp(&proofs2.begin()->second, &proofs.begin()->second, 64), 0);
  EXPECT_EQ(keys2, keys);
  EXPECT_EQ(rct_keys2.size(), 3u);
}

// Secret keys go straight into the container's own locked, self-wiping
// values; a vector of them is read in the archive's collection form.
TYPED_TEST(legacy_unordered_containers, secret_key_values)
{
  crypto::secret_key a, b, c;
  std::memset(a.data, 0xa1, 32);
  std::memset(b.data, 0xb2, 32);
  std::memset(c.data, 0xc3, 32);
  std::unordered_map<crypto::hash, crypto::secret_key> tx_keys = {{hash_of(1), a}};
  // One entry has two keys and one has none, so the inner count is read both as 2 and as 0.
  std::unordered_map<crypto::hash, std::vector<crypto::secret_key>> additional = {{hash_of(2), {b, c}},
                                                                                  {hash_of(3), {}}};
  const std::string written = TypeParam::write(tx_keys, additional);
  decltype(tx_keys) tx_keys2;
  decltype(additional) additional2;
  legacy_kinds::read<TypeParam>(written, tx_keys2, additional2);
  EXPECT_EQ(std::memcmp(tx_keys2.at(hash_of(1)).data, a.data, 32), 0);
  // Stops the test here on a wrong size, since the next line indexes element 1. That element must
  // be c, which also shows that the order within the vector is kept.
  ASSERT_EQ(additional2.at(hash_of(2)).size(), 2u);
  EXPECT_EQ(std::memcmp(additional2.at(hash_of(2))[1].data, c.data, 32), 0);
  EXPECT_TRUE(additional2.at(hash_of(3)).empty());
}

TYPED_TEST(legacy_unordered_containers, count_zero_empties_the_container)
{
  std::unordered_map<crypto::hash, std::string> empty;
  std::unordered_set<crypto::hash> empty_set;
  const std::string written = TypeParam::write(empty, empty_set);
  // Both targets hold an item before the read, so a loader that merged into the container instead
  // of replacing its content would leave "old" behind.
  std::unordered_map<crypto::hash, std::string> held = {{hash_of(1), "old"}};
  std::unordered_set<crypto::hash> held_set = {hash_of(2)};
  legacy_kinds::read<TypeParam>(written, held, held_set);
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(held_set.empty());
}

// Items with equal keys: a map keeps the first, a multimap keeps them all.
// The writers cannot produce such a file, so the count is patched: the map
// is written as two one-item maps' worth of items under one header.
TEST(legacy_unordered_containers_portable, equal_keys)
{
  // Hand-built: map<string, string> header, count 2, ("k","first"), ("k","second").
  const std::string items = bytes({0x01, 0x02}) + bytes({0x01, 0x01}) + "k" + bytes({0x01, 0x05}) + "first" +
                            bytes({0x01, 0x01}) + "k" + bytes({0x01, 0x06}) + "second";
  std::unordered_map<std::string, std::string> map;
  // The two zero bytes are the map's class header, tracking flag 0 and version 0. The items then
  // read as count 2, a one-byte key, a five-byte value, the same key and a six-byte value.
  legacy_writers::read<boost::archive::portable_binary_iarchive>(portable_header() + bytes({0x00, 0x00}) + items, map);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("k"), "first");

  std::unordered_multimap<std::string, std::string> multimap;
  // The very same bytes load into a multimap, as the class header carries no type name.
  legacy_writers::read<boost::archive::portable_binary_iarchive>(portable_header() + bytes({0x00, 0x00}) + items,
                                                                 multimap);
  EXPECT_EQ(multimap.size(), 2u);
  EXPECT_EQ(multimap.count("k"), 2u);
}

TEST(legacy_unordered_containers_native, equal_keys_in_the_plain_archive)
{
  std::unordered_map<crypto::public_key, uint64_t> one = {{pk(7), 1}};
  std::string written = legacy_writers::write_native(one);
  // After the container's class header: count, key (class header, 8-byte
  // count, 32 bytes), 8 raw bytes of value. Append a second item with the
  // same key (no key header now) and bump the count.
  const std::string tail = u64_le(1) + bytes({0}) + bytes({0, 0, 0, 0}) + u64_le(32) + key_bytes(pk(7)) + u64_le(1);
  // The tail is 8 + 1 + 4 + 8 + 32 + 8 = 61 bytes and starts at the count. Checking it first makes
  // sure that the patch below hits the count and not some other byte.
  ASSERT_EQ(written.substr(written.size() - tail.size()), tail);
  // Adds 8 + 32 + 8 = 48 bytes: the second item, with value 2.
  written += u64_le(32) + key_bytes(pk(7)) + u64_le(2);
  // Taking off the 48 new bytes and the 61 of the tail leads back to the first byte of the count,
  // its lowest one, which goes from 1 to 2.
  written[written.size() - tail.size() - 48] = 2;

  std::unordered_map<crypto::public_key, uint64_t> map;
  legacy_kinds::read<legacy_kinds::native>(written, map);
  ASSERT_EQ(map.size(), 1u);
  // The value 1 belongs to the first item; 2 would mean that the later one had overwritten it.
  EXPECT_EQ(map.begin()->second, 1u);
}

TEST(legacy_unordered_containers_portable, multimap_of_records_keeps_equal_keys)
{
  std::unordered_multimap<crypto::hash, uint64_t> payments = {{hash_of(1), 10}, {hash_of(1), 20}, {hash_of(2), 30}};
  const std::string written = legacy_writers::write_portable(payments);
  std::unordered_multimap<crypto::hash, uint64_t> loaded;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(written, loaded);
  EXPECT_EQ(loaded.size(), 3u);
  // The writer stores one entry per item, repeated keys included, so the count is 3 and both
  // payments of hash_of(1) come back.
  EXPECT_EQ(loaded.count(hash_of(1)), 2u);
}

TEST(legacy_unordered_containers_native, short_count_is_an_input_stream_error)
{
  // Tries each incomplete length, from no byte of the count to seven of its eight.
  for (size_t have = 0; have < 8; ++have)
  {
    // The container's class header (tracking flag, version), then part of the count.
    const std::string input = native_header() + bytes({0, 0, 0, 0, 0}) + std::string(have, '\x01');
    // The old item must be gone after the failed read, so a caller never takes stale content for
    // loaded data.
    std::unordered_map<crypto::hash, std::string> map = {{hash_of(1), "old"}};
    EXPECT_EQ(failure_of([&] { legacy_kinds::read<legacy_kinds::native>(input, map); }),
              archive_exception::input_stream_error)
      << have;
    EXPECT_TRUE(map.empty()) << have;
  }
}

// A count larger than the items present fails once the stream runs out;
// the items read before stay.
TYPED_TEST(legacy_unordered_containers, count_past_the_items)
{
  std::unordered_map<std::string, std::string> map = {{"a", "1"}};
  std::string written = TypeParam::write(map);
  if constexpr (TypeParam::is_portable)
  {
    // Skips the archive header and the two bytes of the map's class header.
    const size_t at = portable_header().size() + 2;
    ASSERT_EQ(written.substr(at, 2), bytes({0x01, 0x01}));
    // The new count is 2^63 - 1, in eight value bytes behind the length byte 08, so the archive
    // grows by seven bytes.
    written.replace(at, 2, bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}));
  }
  else
  {
    // Counts back from the end: value byte "1", its length, key byte "a", its length, then the
    // count, 26 bytes in total.
    const size_t at = written.size() - 8 - 1 - 8 - 1 - 8;
    ASSERT_EQ(written.substr(at, 8), u64_le(1));
    // No memory could hold this many items, so a loader that reserved space by the count would
    // fail in another way than the stream error expected below.
    written.replace(at, 8, u64_le(UINT64_MAX));
  }
  std::unordered_map<std::string, std::string> loaded;
  EXPECT_EQ(failure_of([&] { legacy_kinds::read<TypeParam>(written, loaded); }),
            archive_exception::input_stream_error);
  EXPECT_EQ(loaded, map);
}

TYPED_TEST(legacy_unordered_containers, string_map_items_are_lengths_and_bytes)
{
  // A single item leaves no doubt about the order in the expected bytes.
  std::unordered_map<std::string, std::string> map = {{"key", "value!"}};
  const std::string written = TypeParam::write(map);
  std::string expected;
  if constexpr (TypeParam::is_portable)
    expected = portable_header() + bytes({0x00, 0x00, 0x01, 0x01, 0x01, 0x03}) + "key" + bytes({0x01, 0x06}) + "value!";
  else
    expected = native_header() + bytes({0, 0, 0, 0, 0}) + u64_le(1) + u64_le(3) + "key" + u64_le(6) + "value!";
  EXPECT_EQ(written, expected);
  std::unordered_map<std::string, std::string> loaded;
  // Loads the hand-written bytes, not the writer's output, so writer and loader are each held to
  // the layout on their own.
  legacy_kinds::read<TypeParam>(expected, loaded);
  EXPECT_EQ(loaded, map);
}

// A set of three public keys: the count, then three key forms; the key
// class header only before the first key of the archive.
TEST(legacy_unordered_containers_portable, public_key_set_layout)
{
  std::unordered_set<crypto::public_key> set = {pk(1), pk(2), pk(3)};
  crypto::public_key earlier = pk(9);
  std::string body = bytes({0x00, 0x00, 0x01, 0x03});
  bool first = true;
  // The set's order is unspecified, but repeated passes over the unchanged set agree, so this is
  // the order in which the writer will emit the keys.
  std::vector<crypto::public_key> order(set.begin(), set.end());
  for (const crypto::public_key &k : order)
  {
    // 01 20 is the key's width, 32, stored as a count before its bytes.
    body += (first ? bytes({0x00, 0x00}) : "") + bytes({0x01, 0x20}) + key_bytes(k);
    first = false;
  }
  EXPECT_EQ(legacy_writers::write_portable(set), portable_header() + body);
  std::unordered_set<crypto::public_key> loaded;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(portable_header() + body, loaded);
  EXPECT_EQ(loaded, set);

  // After a key elsewhere in the archive, the set's keys have no header.
  std::string after_key = bytes({0x00, 0x00, 0x01, 0x20}) + key_bytes(earlier) + bytes({0x00, 0x00, 0x01, 0x03});
  for (const crypto::public_key &k : order)
    after_key += bytes({0x01, 0x20}) + key_bytes(k);
  EXPECT_EQ(legacy_writers::write_portable(earlier, set), portable_header() + after_key);
  // Read just to move past the first key and its class header; its value is not compared.
  crypto::public_key e2;
  std::unordered_set<crypto::public_key> loaded2;
  legacy_writers::read<boost::archive::portable_binary_iarchive>(portable_header() + after_key, e2, loaded2);
  EXPECT_EQ(loaded2, set);
}
}  // namespace legacy_unordered_containers_test
}
