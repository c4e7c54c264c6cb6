/*
 * Checks how whole values are turned into bytes and back: sequences, sets, maps, pairs, tuples,
 * tagged unions and records. Known byte strings fix the format, round trips cover nested forms,
 * and damaged inputs fix what a failed read leaves in its target. The write and read helpers
 * handle whole values and demand that the input ends with the value, while tests that look at a
 * partial result drive an archive directly. The last test also counts locked memory, so that
 * secret keys passing through a reader are shown to leave no registrations behind.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <vector>
#include <string>

#include "blob_literals.h"
#include "mlocker.h"
#include "serialization/crypto.h"
#include "serialization/serialization.h"

namespace
{
namespace containers_test
{
namespace
{
  using blob_literals::bytes;

  // key_of and key_bytes belong together: the same fill byte gives a key and the 32 bytes it is
  // expected to take in a blob.
  crypto::public_key key_of(uint8_t fill)
  {
    crypto::public_key k;
    memset(&k, fill, sizeof(k));
    return k;
  }

  std::string key_bytes(uint8_t fill) { return std::string(32, static_cast<char>(fill)); }

  // The secret key an element of a sequence or of a map by id holds.
  const crypto::secret_key &secret_of(const crypto::secret_key &k) { return k; }
  // The const on the hash matters. It is the exact element type of the map; a pair without it
  // would be converted into a temporary, and the returned reference would point into a dead
  // object.
  const crypto::secret_key &secret_of(const std::pair<const crypto::hash, crypto::secret_key> &e)
  {
    return e.second;
  }

  template <class T>
  std::string write(const T &v)
  {
    std::string out;
    // A failed write is reported here and the string still returned, so the caller's comparison
    // may fail as well.
    EXPECT_TRUE(serialization::to_binary(v, out));
    return out;
  }

  template <class T>
  bool read(const std::string &blob, T &v)
  {
    return serialization::from_binary(blob, v);
  }

  // A record with a version field and a bounded container, as wallet records
  // are built.
  struct sample_record
  {
    uint32_t version = 1;
    std::string name;
    std::vector<uint64_t> values;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      // Fields are read in this order and the first failure ends the record. The 3 is the greatest
      // number of values, applied on top of the bound set by the bytes left.
      if (!field_varint(ar, "version", version) || !field(ar, "name", name) ||
          !field_container(ar, "values", values, 3))
        return false;
      ar.end_object();
      return ar.good();
    }
  };

  struct alt_a
  {
    // Starts at 0 and has a varint body, so its encoded size varies, in contrast to the fixed 32
    // bytes of the other alternative.
    uint64_t x = 0;
    template <class Archive>
    bool serialize(Archive &ar)
    {
      return field_varint(ar, "x", x);
    }
  };
  struct alt_b
  {
    crypto::hash h{};
    template <class Archive>
    bool serialize(Archive &ar)
    {
      return do_serialize(ar, h);
    }
  };
}

}  // namespace containers_test
}

// The tags specialise a template of the serialization namespace, outside the file's own.
SERIALIZATION_VARIANT_TAG(containers_test::alt_a, 0x07, "a")
SERIALIZATION_VARIANT_TAG(containers_test::alt_b, 0xfe, "b")

namespace
{
namespace containers_test
{

TEST(containers, known_bytes_of_sequences_maps_and_pairs)
{
  const std::vector<crypto::public_key> three = {key_of(1), key_of(2), key_of(3)};
  // Keys have a fixed size, so they follow the count without lengths of their own.
  EXPECT_EQ(write(three), bytes({3}) + key_bytes(1) + key_bytes(2) + key_bytes(3));
  EXPECT_EQ(write(std::vector<crypto::public_key>()), bytes({0}));

  std::map<crypto::hash, crypto::hash> one;
  crypto::hash k, v;
  memset(&k, 0x11, sizeof(k));
  memset(&v, 0x22, sizeof(v));
  one[k] = v;
  // Each map entry is a pair, and a pair opens with its member count: 1 entry, 2 members, key,
  // value.
  EXPECT_EQ(write(one), bytes({1, 2}) + key_bytes(0x11) + key_bytes(0x22));

  EXPECT_EQ(write(std::vector<uint64_t>{1, 300}), bytes({2, 1, 0xac, 0x02}));
  // 200 needs eight bits and so two varint bytes: 200 - 128 = 72, written as 72 | 0x80 = 0xc8,
  // then 1.
  EXPECT_EQ(write(std::set<uint32_t>{5, 200}), bytes({2, 5, 0xc8, 0x01}));
  EXPECT_EQ(write(std::vector<uint8_t>{9, 8}), bytes({2, 9, 8}));
  EXPECT_EQ(write(std::string("hi")), bytes({2, 'h', 'i'}));
  EXPECT_EQ(write(std::vector<std::string>{"a", ""}), bytes({2, 1, 'a', 0}));
  EXPECT_EQ(write(std::pair<uint64_t, crypto::hash>(7, k)), bytes({2, 7}) + key_bytes(0x11));
  // The first 3 is the number of members and the second is the first member's value. 128 follows
  // as 0x80 0x01, then the string with its length 1.
  EXPECT_EQ(write(std::tuple<uint64_t, uint64_t, std::string>(3, 128, "z")), bytes({3, 3, 0x80, 0x01, 1, 'z'}));
  EXPECT_EQ(write(std::map<std::string, std::string>{{"k", "v"}}), bytes({1, 2, 1, 'k', 1, 'v'}));
}

TEST(containers, round_trips_of_every_form)
{
  // An unordered map has no fixed order of entries, so the maps are compared as values and not by
  // their bytes.
  std::unordered_map<crypto::public_key, uint64_t> um{{key_of(1), 5}, {key_of(2), 1u << 20}};
  std::unordered_map<crypto::public_key, uint64_t> um2;
  ASSERT_TRUE(read(write(um), um2));
  EXPECT_EQ(um, um2);

  std::deque<crypto::hash> dq(3);
  // Only the middle hash differs from zero, so a shift or a swap of elements would show.
  memset(&dq[1], 0x42, sizeof(dq[1]));
  std::deque<crypto::hash> dq2;
  ASSERT_TRUE(read(write(dq), dq2));
  EXPECT_EQ(dq, dq2);

  std::pair<std::map<std::string, std::string>, std::vector<std::string>> tags{{{"a", "b"}}, {"c", "d"}};
  decltype(tags) tags2;
  ASSERT_TRUE(read(write(tags), tags2));
  EXPECT_EQ(tags, tags2);

  std::vector<std::vector<std::string>> nested{{"x"}, {}, {"y", "z"}};
  decltype(nested) nested2;
  ASSERT_TRUE(read(write(nested), nested2));
  EXPECT_EQ(nested, nested2);

  std::vector<crypto::secret_key> secrets(2);
  memset(secrets[1].data, 0x33, sizeof(secrets[1].data));
  std::vector<crypto::secret_key> secrets2;
  ASSERT_TRUE(read(write(secrets), secrets2));
  ASSERT_EQ(secrets2.size(), 2u);
  EXPECT_EQ(memcmp(secrets2[1].data, secrets[1].data, 32), 0);

  sample_record r;
  r.name = "wallet";
  // Three values are exactly the maximum the record allows, so the limit itself must pass.
  r.values = {1, 2, 3};
  sample_record r2;
  ASSERT_TRUE(read(write(r), r2));
  EXPECT_EQ(r2.name, "wallet");
  EXPECT_EQ(r2.values, r.values);
}

TEST(containers, reader_refusals)
{
  // As a record, 5 1 2 3 4 reads as version 5, a name of one byte, a count of 3 and just one byte
  // left. The second row has four bytes for its count of 4, so only the maximum of 3 refuses it.
  // The third passes both bounds and fails at 0x80 0x00, a longer form of 0.
  struct case_t
  {
    const char *what;
    std::string input;
  } cases[] = {
    {"count above the bytes left", bytes({5, 1, 2, 3, 4})},
    {"count above the maximum", bytes({1, 0, 4, 1, 2, 3, 4})},
    {"non-minimal element", bytes({1, 0, 2, 0x80, 0x00})},
  };
  for (const case_t &c : cases)
  {
    sample_record r;
    r.values = {9};
    EXPECT_FALSE(read(c.input, r)) << c.what;
  }

  std::vector<uint64_t> v{42};
  // The same bytes read as a bare sequence claim 5 elements with four bytes left, so they are
  // refused here too, for a count at the very front.
  binary_archive<false> ar(cases[0].input.data(), cases[0].input.size());
  EXPECT_FALSE(do_serialize(ar, v));
  EXPECT_TRUE(v.empty()) << "the count is read, the container dropped, nothing added";

  std::pair<uint64_t, uint64_t> p;
  // The leading 3 disagrees with the two members of the type, and that alone refuses the input,
  // although enough bytes follow.
  EXPECT_FALSE(read(bytes({3, 1, 2, 3}), p)) << "a pair is exactly two members";
  std::tuple<uint64_t, uint64_t> t;
  EXPECT_FALSE(read(bytes({3, 1, 2, 3}), t));
}

TEST(containers, vectors_of_raw_items_keep_what_was_read_before_a_failure)
{
  std::vector<crypto::public_key> keys;
  ASSERT_TRUE(read(bytes({2}) + key_bytes(7) + key_bytes(8), keys));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(memcmp(&keys[0], key_bytes(7).data(), 32), 0);
  EXPECT_EQ(memcmp(&keys[1], key_bytes(8).data(), 32), 0);

  // The target starts with an element so that a read which appended instead of replacing would
  // show.
  std::vector<uint8_t> small{1};
  ASSERT_TRUE(read(bytes({3, 9, 8, 7}), small));
  EXPECT_EQ(small, (std::vector<uint8_t>{9, 8, 7}));

  struct case_t
  {
    // Both fail, but at different points: the first has 63 bytes for its two keys and breaks
    // inside the second, while the second claims one key with nothing left.
    const char *what;
    std::string input;
  } cases[] = {
    {"one byte short of the last key", bytes({2}) + key_bytes(7) + std::string(31, '\x08')},
    {"a count with no keys", bytes({1})},
  };
  for (const case_t &c : cases)
  {
    std::vector<crypto::public_key> k{key_of(1)};
    EXPECT_FALSE(read(c.input, k)) << c.what;
  }
  std::vector<uint8_t> cut{5};
  // Four items of one byte are claimed and three are there.
  EXPECT_FALSE(read(bytes({4, 1, 2, 3}), cut));

  // A failed read keeps the items read whole and the one the input ran out in.
  struct kept_t
  {
    const char *what;
    std::string input;
    // Counts the item under way even if none of its bytes came: with two whole keys of three, the
    // third is kept as all zeros, which makes 3.
    size_t kept;
    std::string last_first_bytes;
  } kept_cases[] = {
    {"ten bytes of the second key", bytes({3}) + key_bytes(7) + std::string(10, '\x08'), 2, std::string(10, '\x08')},
    {"input ends after the second key", bytes({3}) + key_bytes(7) + key_bytes(8), 3, ""},
    {"ten bytes of the first key", bytes({2}) + std::string(10, '\x08'), 1, std::string(10, '\x08')},
  };
  for (const kept_t &c : kept_cases)
  {
    std::vector<crypto::public_key> k{key_of(1)};
    binary_archive<false> ar(c.input.data(), c.input.size());
    EXPECT_FALSE(do_serialize(ar, k)) << c.what;
    EXPECT_EQ(k.size(), c.kept) << c.what;
    // The size check above does not stop the test, and back() on an empty vector would be
    // undefined.
    if (k.size() != c.kept)
      continue;
    std::string last(reinterpret_cast<const char *>(&k.back()), 32);
    // The bytes that did arrive stand at the front of the key, and the rest is zero rather than
    // leftover memory.
    EXPECT_EQ(last, c.last_first_bytes + std::string(32 - c.last_first_bytes.size(), '\0')) << c.what;
    EXPECT_TRUE(ar.eof()) << c.what;
  }
  std::unordered_set<crypto::public_key> set_cut;
  const std::string set_input = bytes({2}) + key_bytes(7) + std::string(10, '\x08');
  binary_archive<false> set_ar(set_input.data(), set_input.size());
  EXPECT_FALSE(do_serialize(set_ar, set_cut));
  // The cut key is ten bytes of 8 and then zeros, which differs from the first key, so the set
  // holds both.
  EXPECT_EQ(set_cut.size(), 2u) << "a set too keeps the key it ran out in";
  std::vector<crypto::public_key> one;
  const std::string extra = bytes({1}) + key_bytes(3) + bytes({0});
  EXPECT_FALSE(read(extra, one)) << "trailing bytes after a whole read";
}

TEST(containers, maximum_count_is_enforced_in_both_directions)
{
  std::string blob;
  {
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    // One element more than the maximum used below, each of a single byte, so the bytes left would
    // allow the count and just the maximum can refuse it.
    ar.serialize_varint(uint64_t(31251));
    for (int i = 0; i < 31251; ++i)
      ar.serialize_varint(uint64_t(1));
    blob = ss.str();
  }
  std::vector<uint64_t> v;
  binary_archive<false> ar(blob.data(), blob.size());
  EXPECT_FALSE(do_serialize_container(ar, v, 31250));
  EXPECT_TRUE(v.empty());

  // The refusal above has failed the first archive for good, so the larger maximum is tried from
  // the start with a new one.
  binary_archive<false> ar_ok(blob.data(), blob.size());
  EXPECT_TRUE(do_serialize_container(ar_ok, v, 31251));
  EXPECT_EQ(v.size(), 31251u);

  std::ostringstream ss;
  binary_archive<true> w(ss);
  // The size is checked before the count is written, so a refused container leaves no half-made
  // output, though the writer is marked as failed.
  EXPECT_FALSE(do_serialize_container(w, v, 31250));
  EXPECT_FALSE(w.good());
  EXPECT_TRUE(ss.str().empty()) << "nothing is written for a container above its maximum";
}

TEST(containers, forged_count_never_reserves_beyond_the_input)
{
  // 2^40 elements claimed, five bytes present: refused before any allocation.
  const std::string forged = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 1, 2, 3, 4, 5});
  // Five groups of zeros take up 35 bits, and 0x20 in the sixth is 2^5, hence 2^40.
  std::vector<crypto::public_key> keys;
  EXPECT_FALSE(read(forged, keys));
  EXPECT_EQ(keys.capacity(), 0u);

  // A count the input could hold by its byte count, but not by item size: the
  // reservation follows the bytes left (three keys), the vector grows once
  // past it, and the read fails on the fourth key.
  std::string blob = bytes({100});
  blob += std::string(100, '\0');
  std::vector<crypto::public_key> k2;
  EXPECT_FALSE(read(blob, k2));
  // 100 / 32 is 3, and room for a fourth key at most doubles that to 6. A reservation by the
  // claimed count would be 100.
  EXPECT_LE(k2.capacity(), 2 * (100u / 32));
}

TEST(containers, duplicates_in_sets_and_multimaps)
{
  const std::string twice = bytes({2}) + key_bytes(7) + key_bytes(7);
  std::unordered_set<crypto::public_key> set;
  ASSERT_TRUE(read(twice, set));
  // A repeated key is not an error. The size of the set can therefore be lower than the count in
  // the input.
  EXPECT_EQ(set.size(), 1u);

  std::unordered_map<crypto::hash, std::string> map;
  // Two entries, each a pair: member count 2, the key, then a string of length 1. Both have the
  // same key and differ in their value, which shows which one is kept.
  const std::string map_bytes = bytes({2, 2}) + key_bytes(1) + bytes({1, 'a', 2}) + key_bytes(1) + bytes({1, 'b'});
  ASSERT_TRUE(read(map_bytes, map));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second, "a") << "the first value read stays";

  std::unordered_multimap<crypto::hash, std::string> multi;
  ASSERT_TRUE(read(map_bytes, multi));
  EXPECT_EQ(multi.size(), 2u);
}

TEST(containers, whole_value_reads_require_the_end_of_input)
{
  const std::string blob = bytes({1, 5, 0x99});
  std::vector<uint64_t> v;
  // One element, 5, is read in full, and the byte 0x99 after it is what makes the whole-value read
  // fail. The plain archive read below accepts the same input and leaves that byte to its caller.
  EXPECT_FALSE(read(blob, v));
  binary_archive<false> ar(blob.data(), blob.size());
  EXPECT_TRUE(do_serialize(ar, v));
  EXPECT_EQ(v, std::vector<uint64_t>{5});
}

TEST(containers, prepare_vector_serialization_bounds_implied_counts)
{
  const std::string hundred(100, '\0');
  const std::string one_twenty_eight(128, '\0');
  std::vector<crypto::public_key> v(1);
  binary_archive<false> short_ar(hundred.data(), hundred.size());
  // Four items of 32 bytes need 128 and 100 are there. The refusal shows only in the return value,
  // so a caller must test that and not good().
  EXPECT_FALSE(serialization::detail::prepare_vector_serialization(4, v, 32, short_ar));
  EXPECT_EQ(v.size(), 1u);
  EXPECT_TRUE(short_ar.good()) << "the good flag is not touched";

  binary_archive<false> ar(one_twenty_eight.data(), one_twenty_eight.size());
  // Exactly 128 bytes for 128 needed is enough. The vector is resized to the count, so it also
  // shrinks to nothing for a count of 0.
  EXPECT_TRUE(serialization::detail::prepare_vector_serialization(4, v, 32, ar));
  EXPECT_EQ(v.size(), 4u);
  EXPECT_TRUE(serialization::detail::prepare_vector_serialization(0, v, 32, ar));
  EXPECT_TRUE(v.empty());
}

TEST(containers, tagged_union_tags_and_unknown_tags)
{
  using either = boost::variant<alt_a, alt_b>;
  either v = alt_a{300};
  // One tag byte, then the body of the alternative with no length: 0x07 and the varint of 300.
  EXPECT_EQ(write(v), bytes({0x07, 0xac, 0x02}));
  either h = alt_b{};
  EXPECT_EQ(write(h), bytes({0xfe}) + std::string(32, '\0'));

  // Starts as the other alternative, so the tag has to switch the union and not merely fill the
  // one it holds.
  either r = alt_b{};
  ASSERT_TRUE(read(bytes({0x07, 0x05}), r));
  ASSERT_NE(boost::get<alt_a>(&r), nullptr);
  EXPECT_EQ(boost::get<alt_a>(r).x, 5u);

  either kept = alt_a{9};
  EXPECT_FALSE(read(bytes({0x08, 0x05}), kept)) << "no alternative has tag 08";
  // The tag is known, but its hash needs 32 bytes and gets one.
  EXPECT_FALSE(read(bytes({0xfe, 0x01}), kept)) << "a short body";
  ASSERT_NE(boost::get<alt_a>(&kept), nullptr) << "a failed body leaves the union as it was";
  EXPECT_EQ(boost::get<alt_a>(kept).x, 9u);
}

TEST(containers, bools_read_any_nonzero_byte_as_true)
{
  bool b = false;
  // The writer produces only 0 and 1, so a flag read from 5 does not come out as the same byte
  // when written again.
  ASSERT_TRUE(read(bytes({0x05}), b));
  EXPECT_TRUE(b);
  EXPECT_EQ(write(true), bytes({1}));
  EXPECT_EQ(write(false), bytes({0}));
}

// Secret keys read into containers end up only in the containers' own locked
// keys: whatever the reader held them in on the way is released again, also
// when the input runs out inside a key (which, like any raw item, is kept).
TEST(containers, secret_keys_read_into_containers_leave_only_the_stored_keys_locked)
{
  // The registry counts only with a page size; every key of this test is
  // gone before the system's size is back.
  struct page_size_guard
  {
    // Member initialisers run before the constructor body, so this is the size from before the
    // change to 4096.
    size_t saved = larch::mlocker::page_size();
    page_size_guard() { larch::mlocker::set_page_size(4096); }
    ~page_size_guard() { larch::mlocker::set_page_size(saved); }
  } page_size;

  // Reads into a copy of a container holding one key and hands back the
  // bytes of the keys it stored; while the copy lives, its keys are the only
  // registrations beyond those before it, and none is left once it is gone.
  using reader_t = std::function<bool(const std::string &, std::vector<std::string> &)>;
  auto keys_read_into = [](const auto &prior) -> reader_t {
    // prior is held by reference, so the containers given to keys_read_into must outlive the
    // readers; they are declared ahead of the table for that reason.
    return [&prior](const std::string &input, std::vector<std::string> &out) {
      // Counted before the copy is made, so the key in prior is part of the base and does not
      // count as a registration of the read.
      const size_t before = larch::mlocker::locked_object_count();
      bool ok;
      {
        // The copy starts with one key, so its registration too must be released when the read
        // replaces the contents.
        auto container = prior;
        binary_archive<false> ar(input.data(), input.size());
        // Success means the same here as for a whole-value read: no failure and no bytes left
        // over.
        ok = do_serialize(ar, container) && ar.eof();
        for (const auto &e : container)
        {
          const crypto::secret_key &k = secret_of(e);
          out.push_back(std::string(reinterpret_cast<const char *>(k.data), 32));
        }
        // Must be taken while the container lives. One registration per stored key means that no
        // temporary key of the reader is still locked.
        EXPECT_EQ(larch::mlocker::locked_object_count() - before, container.size());
      }
      // The inner block has ended and the container with it, also after a failed read, so the
      // count must be back at its base.
      EXPECT_EQ(larch::mlocker::locked_object_count(), before);
      return ok;
    };
  };
  crypto::hash id;
  memset(&id, 0x55, sizeof(id));
  const std::string id_bytes(reinterpret_cast<const char *>(&id), sizeof(id));
  const std::string k7 = key_bytes(7), k8 = key_bytes(8);
  // Ten bytes that arrived and 22 zeros, the 32 bytes of a key the input ran out in.
  const std::string cut = std::string(10, '\x08') + std::string(22, '\0');
  const std::vector<crypto::secret_key> one_vector(1);
  const std::deque<crypto::secret_key> one_deque(1);
  const std::unordered_map<crypto::hash, crypto::secret_key> one_map{{crypto::hash{}, crypto::secret_key{}}};

  struct case_t
  {
    const char *what;
    reader_t read_keys;
    std::string input;
    bool whole;
    std::vector<std::string> keys;
  };
  // The keys are compared in the order of iteration. The map row has a single entry because an
  // unordered map promises no order for two, and its expected list also shows that the prior entry
  // is gone.
  const case_t cases[] = {
      {"vector", keys_read_into(one_vector), bytes({2}) + k7 + k8, true, {k7, k8}},
      {"vector ending inside a key", keys_read_into(one_vector), bytes({3}) + k7 + std::string(10, '\x08'), false,
       {k7, cut}},
      {"deque", keys_read_into(one_deque), bytes({2}) + k7 + k8, true, {k7, k8}},
      {"map by id", keys_read_into(one_map), bytes({1, 2}) + id_bytes + k8, true, {k8}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::vector<std::string> keys;
    EXPECT_EQ(c.read_keys(c.input, keys), c.whole);
    EXPECT_EQ(keys, c.keys);
  }
}
}  // namespace containers_test
}
