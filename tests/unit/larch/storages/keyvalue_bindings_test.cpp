/*
 * Checks how the KV_SERIALIZE bindings move C++ fields into and out of a portable_storage tree,
 * and through it to binary and JSON. Small structs declare binding maps; the tests either call
 * store and load on them, call the unserialize_ functions directly, or go through the load_t_ and
 * store_t_ entry points. Targets are usually filled with recognisable values first, so that a
 * field left alone, one reset to its default and one really read can be told apart. Two tables pin
 * the result for absent, mistyped, wrongly sized and refused input, first per binding function and
 * then through the guarded load of a whole structure.
 */
#include "serialization/keyvalue_serialization.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "storage_test_util.h"
#include "storages/portable_storage_template_helper.h"
#include "test_paths.h"

namespace
{
namespace keyvalue_bindings_test
{
using namespace larch::serialization;
using storage_test::as_span;
using storage_test::records;

namespace
{
  // Stand-ins for the fixed-size key types: only their size matters here.
  struct key32
  {
    unsigned char data[32];
    bool operator==(const key32& o) const { return std::memcmp(data, o.data, sizeof(data)) == 0; }
  };
  struct iv8
  {
    unsigned char data[8];
    bool operator==(const iv8& o) const { return std::memcmp(data, o.data, sizeof(data)) == 0; }
  };

  // Repeats one byte over the whole key, so looking at data[0] is enough to tell which key a test
  // ended up with.
  key32 key_of(unsigned char fill)
  {
    key32 k;
    std::memset(k.data, fill, sizeof(k.data));
    return k;
  }

  struct item
  {
    std::uint64_t amount = 0;
    // The unusual starting text marks an element whose tag was not in the input: a row showing "1
    // initial" read the amount and left the tag at this value.
    std::string tag = "initial";

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(amount)
      KV_SERIALIZE(tag)
    END_KV_SERIALIZE_MAP()

    bool operator==(const item& o) const { return amount == o.amount && tag == o.tag; }
  };

  // Reaches the tree through KV_CHAIN_BASE in sample, whose map is thereby shown to carry
  // inherited fields as well as its own.
  struct base_reply
  {
    std::string status;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(status)
    END_KV_SERIALIZE_MAP()
  };

  // One field of every binding kind and form.
  struct sample : base_reply
  {
    std::uint64_t height = 0;
    std::uint32_t nonce = 0;
    std::uint16_t port = 0;
    std::uint8_t version = 0;
    std::int64_t code = 0;
    bool flag = false;
    // Holds a whole entry of whatever kind is stored, so no conversion to a fixed type takes part.
    // expect_same leaves it out; the binary round trip compares it separately.
    storage_entry id;
    // This initial value and that of relay equal the defaults given in their KV_SERIALIZE_OPT
    // bindings, so a freshly built sample writes neither of them.
    std::uint64_t since = 0;
    bool relay = true;
    item nested;
    std::vector<std::uint64_t> amounts;
    std::vector<std::string> names;
    std::vector<std::int32_t> spent;
    std::vector<item> items;
    std::list<item> item_list;
    // The braces zero the bytes. The blob binding copies raw memory, so storing a default sample
    // would otherwise read indeterminate bytes.
    key32 key{};
    iv8 iv{};
    std::vector<key32> keys;
    std::list<key32> key_list;
    std::vector<std::uint64_t> distribution;
    // Selects the stored form of distribution. Its binding must stay ahead of the branch in the
    // map: on load the branch would otherwise test the value held before loading and might look
    // for the wrong form.
    bool compressed = false;

    // The order of the bindings is the order in which fields are read. The load guard test relies
    // on height coming before port and port before version, so moving those lines changes what it
    // observes.
    BEGIN_KV_SERIALIZE_MAP()
      KV_CHAIN_BASE(base_reply)
      KV_SERIALIZE(height)
      KV_SERIALIZE(nonce)
      KV_SERIALIZE(port)
      KV_SERIALIZE(version)
      KV_SERIALIZE(code)
      KV_SERIALIZE(flag)
      KV_SERIALIZE(id)
      KV_SERIALIZE_OPT(since, (std::uint64_t)0)
      KV_SERIALIZE_OPT(relay, true)
      KV_SERIALIZE(nested)
      KV_SERIALIZE(amounts)
      KV_SERIALIZE(names)
      KV_SERIALIZE(spent)
      KV_SERIALIZE(items)
      KV_SERIALIZE(item_list)
      KV_SERIALIZE_VAL_POD_AS_BLOB(key)
      KV_SERIALIZE_VAL_POD_AS_BLOB_OPT(iv, iv8{})
      KV_SERIALIZE_CONTAINER_POD_AS_BLOB(keys)
      KV_SERIALIZE_CONTAINER_POD_AS_BLOB(key_list)
      KV_SERIALIZE(compressed)
      // A statement between bindings sees what was bound before it.
      if (this_ref.compressed)
        KV_SERIALIZE_CONTAINER_POD_AS_BLOB(distribution)
      else
        KV_SERIALIZE(distribution)
    END_KV_SERIALIZE_MAP()
  };

  struct account
  {
    // Has no initial value, so a test must fill it before it can tell whether a load wrote to it.
    iv8 m_encryption_iv;
    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE_VAL_POD_AS_BLOB_OPT(m_encryption_iv, iv8{})
    END_KV_SERIALIZE_MAP()
  };

  // Carries nothing but a whole entry, which lets one struct send a number, a text or a section
  // through the binary format.
  struct envelope
  {
    storage_entry id;
    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(id)
    END_KV_SERIALIZE_MAP()
  };

  // An empty map is still a valid structure; in JSON it comes out as a bare pair of braces.
  struct nothing
  {
    BEGIN_KV_SERIALIZE_MAP()
    END_KV_SERIALIZE_MAP()
  };

  struct strings_reply
  {
    std::vector<std::string> txs;
    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(txs)
    END_KV_SERIALIZE_MAP()
  };

  // Gives the fields values that differ from their initial ones, so a binding that failed to write
  // or read would show as a difference. The load tests also use the result as earlier content,
  // where "OK" in status and 0xab in key mean the field was not touched.
  sample filled()
  {
    sample s;
    s.status = "OK";
    // This is 2^64 - 1, and the nonce below is 2^32 - 1: the largest values of their types, which
    // a detour through a signed or narrower integer would not preserve.
    s.height = 18446744073709551615ull;
    s.nonce = 4294967295u;
    s.port = 18081;
    s.version = 16;
    // A negative number takes the signed path, which the unsigned fields do not reach.
    s.code = -32601;
    s.flag = true;
    s.id = std::string("req-1");
    s.since = 77;
    s.relay = false;
    s.nested.amount = 5;
    s.nested.tag = "n";
    s.amounts = {5, 7};
    // The quote has to be escaped in JSON text and restored on reading, so this name tests the
    // string handling as well as the array.
    s.names = {"a", "b/\"c"};
    s.spent = {0, 1, 2};
    s.items = {{1, "x"}, {2, "y"}};
    s.item_list = {{3, "z"}};
    s.key = key_of(0xab);
    std::memset(s.iv.data, 0x11, sizeof(s.iv.data));
    s.keys = {key_of(1), key_of(2)};
    s.key_list = {key_of(3)};
    s.distribution = {1, 2, 3};
    // Makes the map store distribution as a blob; the round-trip test switches this off on a copy
    // to reach the plain array.
    s.compressed = true;
    return s;
  }

  // Compares field by field so that a failure names the field concerned. The EXPECT checks carry
  // on after a mismatch and report the remaining differences too.
  void expect_same(const sample& a, const sample& b)
  {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.nonce, b.nonce);
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(a.since, b.since);
    EXPECT_EQ(a.relay, b.relay);
    EXPECT_EQ(a.nested, b.nested);
    EXPECT_EQ(a.amounts, b.amounts);
    EXPECT_EQ(a.names, b.names);
    EXPECT_EQ(a.spent, b.spent);
    EXPECT_EQ(a.items, b.items);
    EXPECT_EQ(a.item_list, b.item_list);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.iv, b.iv);
    EXPECT_EQ(a.keys, b.keys);
    EXPECT_EQ(a.key_list, b.key_list);
    EXPECT_EQ(a.distribution, b.distribution);
    EXPECT_EQ(a.compressed, b.compressed);
  }
}

// Sends one filled structure through both formats and then inspects the tree itself for the branch
// that the two round trips do not take.
TEST(keyvalue_bindings, every_binding_kind_round_trips_through_binary_and_json)
{
  const sample in = filled();

  larch::byte_slice bytes;
  ASSERT_TRUE(store_t_to_binary(in, bytes, 16384));
  // Starts from initial values rather than a copy of the input, so equality afterwards can only
  // come from what was loaded.
  sample from_binary;
  ASSERT_TRUE(load_t_from_binary(from_binary, larch::span<const unsigned char>(bytes.data(), bytes.size())));
  expect_same(in, from_binary);
  EXPECT_EQ(in.id, from_binary.id);

  // JSON narrows nothing the bindings cannot widen back: small integers come
  // back as 64-bit kinds and the conversions range-check them into the fields.
  std::string text;
  ASSERT_TRUE(store_t_to_json(in, text));
  sample from_json;
  ASSERT_TRUE(load_t_from_json(from_json, text)) << text;
  expect_same(in, from_json);

  // The uncompressed branch of the map stores a plain array instead.
  sample plain = in;
  // The copy keeps the values 1, 2, 3 in distribution; only the choice of binding changes.
  plain.compressed = false;
  portable_storage ps;
  // Storing into a tree instead of bytes lets the test look at the kind of the entry before it is
  // read back.
  plain.store(ps);
  ASSERT_NE(nullptr, ps.find_storage_entry("distribution", ps.root()));
  EXPECT_TRUE(std::holds_alternative<array_entry>(*ps.find_storage_entry("distribution", ps.root())));
  sample back;
  ASSERT_TRUE(back.load(ps));
  EXPECT_EQ(plain.distribution, back.distribution);
}

// Covers both directions of the optional bindings: what storing leaves out, and what loading from
// a tree without the entry puts back.
TEST(keyvalue_bindings, optional_fields_are_left_out_at_their_default_and_restored_when_absent)
{
  sample s;
  s.since = 0;
  s.relay = true;
  portable_storage ps;
  s.store(ps);
  EXPECT_EQ(nullptr, ps.find_storage_entry("since", ps.root()));
  EXPECT_EQ(nullptr, ps.find_storage_entry("relay", ps.root()));
  EXPECT_NE(nullptr, ps.find_storage_entry("iv", ps.root())) << "an optional blob is always stored";
  EXPECT_EQ(nullptr, ps.find_storage_entry("amounts", ps.root())) << "an empty container writes nothing";
  EXPECT_EQ(nullptr, ps.find_storage_entry("keys", ps.root()));

  // The optional fields hold values other than their defaults here: since goes from 77 to 0, relay
  // from false to true and iv from 0x11 bytes to zeros. A load that skipped absent optional fields
  // would leave the old values.
  sample target = filled();
  portable_storage empty;
  ASSERT_TRUE(target.load(empty));
  EXPECT_EQ(0u, target.since);
  EXPECT_TRUE(target.relay);
  EXPECT_EQ(iv8{}, target.iv);
  // Plain fields keep what they held.
  EXPECT_EQ(18446744073709551615ull, target.height);
  EXPECT_EQ(std::string("OK"), target.status);
  EXPECT_EQ(key_of(0xab), target.key);
  // Containers are emptied.
  EXPECT_TRUE(target.amounts.empty());
  EXPECT_TRUE(target.items.empty());
  EXPECT_TRUE(target.keys.empty());
}

TEST(keyvalue_bindings, load_outcome_by_binding_kind_and_situation)
{
  // Each row loads one binding from a one-entry section given as JSON (or as
  // a hand-made entry) and reports "result, field" or "throws: <text>".
  struct case_t
  {
    const char* what;
    // Fills the storage of this row; run then performs a single read of the entry named f and
    // describes what happened as text.
    std::function<void(portable_storage&)> setup;
    std::function<std::string(portable_storage&)> run;
    std::string outcome;
  };
  // Builds a setup step from JSON text. Only the pointer is captured, which holds because the rows
  // pass string literals. A failed ASSERT_TRUE leaves just the inner lambda, so the row is still
  // run afterwards.
  const auto json = [](const char* text) {
    return [text](portable_storage& ps) { ASSERT_TRUE(ps.load_from_json(text)) << text; };
  };
  // Stores an entry of an exact kind, such as an array of a chosen alternative or raw bytes,
  // without the JSON reader deciding the type. The captured entry is copied on each call, so the
  // setup can be repeated.
  const auto put = [](storage_entry e) { return [e](portable_storage& ps) { ps.set_value("f", storage_entry(e), nullptr); }; };
  // Turns a refused conversion into text that can be compared like any other outcome. Other
  // exception types pass through and fail the test.
  const auto guarded = [](const std::function<std::string()>& f) {
    try
    {
      return f();
    }
    catch (const std::runtime_error& e)
    {
      return std::string("throws: ") + e.what();
    }
  };
  const auto value_u64 = [guarded](portable_storage& ps) {
    // 99 appears in no input, so "false, 99" shows both that nothing was found and that the target
    // was not written.
    std::uint64_t v = 99;
    return guarded([&] {
      const bool r = unserialize_t_val(v, ps, nullptr, "f");
      return std::string(r ? "true, " : "false, ") + std::to_string(v);
    });
  };
  // Reports only the state of the object, because that is what the rows compare: "42 kept" means
  // the entry was absent or not a section.
  const auto object = [guarded](portable_storage& ps) {
    item v{42, "kept"};
    return guarded([&] {
      unserialize_t_obj(v, ps, nullptr, "f");
      return std::to_string(v.amount) + " " + v.tag;
    });
  };
  // The list bindings throw part-way, so the outcome shows the text and the
  // elements kept.
  const auto listed = [](const std::function<void()>& load, const std::function<std::string()>& show) {
    std::string out;
    try
    {
      load();
    }
    catch (const std::runtime_error& e)
    {
      out = std::string("throws: ") + e.what() + "; ";
    }
    // show runs only after load has finished or thrown, so it sees the container as the failure
    // left it, including elements added before the refused one.
    return out + "[" + show() + "]";
  };
  const auto numbers = [](const std::vector<std::uint64_t>& v) {
    std::string out;
    for (auto x : v)
      out += std::to_string(x) + ",";
    return out;
  };
  const auto values = [listed, numbers](portable_storage& ps) {
    // Begins with an element so that "[]" proves the container was cleared, even where the entry
    // is absent.
    std::vector<std::uint64_t> v = {99};
    return listed([&] { unserialize_stl_container_t_val(v, ps, nullptr, "f"); }, [&] { return numbers(v); });
  };
  const auto objects = [listed](portable_storage& ps) {
    std::vector<item> v = {{99, "old"}};
    return listed([&] { unserialize_stl_container_t_obj(v, ps, nullptr, "f"); },
      [&] {
        std::string out;
        for (auto& x : v)
          out += std::to_string(x.amount) + " " + x.tag + ",";
        return out;
      });
  };
  const auto blob = [guarded](portable_storage& ps) {
    // The outcome prints the first byte, so 7 stands for a key that was left as it was.
    key32 v = key_of(7);
    return guarded([&] {
      const bool r = unserialize_t_val_as_blob(v, ps, nullptr, "f");
      return std::string(r ? "true, " : "false, ") + std::to_string(v.data[0]);
    });
  };
  const auto blobs = [listed, numbers](portable_storage& ps) {
    // The elements are 8 bytes wide, so a blob of 16 bytes gives two numbers, while 17 leaves a
    // remainder of 1 and gives none.
    std::vector<std::uint64_t> v = {99};
    return listed([&] { unserialize_stl_container_pod_val_as_blob(v, ps, nullptr, "f"); }, [&] { return numbers(v); });
  };

  // The text of typeid names depends on the compiler, so the expected messages are put together
  // from the same calls instead of being written out.
  const std::string u64 = typeid(std::uint64_t).name();
  const std::string str = typeid(std::string).name();
  const std::string sec = typeid(section).name();
  const std::string arr = typeid(array_entry).name();
  const std::string wrong_str_u64 = "WRONG DATA CONVERSION: from type=" + str + " to type " + u64;
  const std::string wrong_to_str = "WRONG DATA CONVERSION: from type=" + u64 + " to type " + str;
  const std::string blob16 = std::string(8, '\x01') + std::string(8, '\0');
  // Holds 1 and 2 as 8-byte little-endian numbers: the byte 01 and seven zeros, then 02 and seven
  // zeros. The blob reader takes the bytes as they lie in memory.
  std::string le12;
  le12 += '\x01';
  le12.append(7, '\0');
  le12 += '\x02';
  le12.append(7, '\0');

  // Absent entries, wrong lengths and containers of another kind give a quiet result, while a
  // scalar that cannot be converted throws. For "values with a refused element", the starting 99
  // is cleared, "12" is converted and kept, and "x" throws, which gives the error text followed by
  // [12,].
  const case_t cases[] = {
    // entry absent
    {"value, absent", json("{}"), value_u64, "false, 99"},
    {"object, absent", json("{}"), object, "42 kept"},
    {"values, absent", json("{}"), values, "[]"},
    {"objects, absent", json("{}"), objects, "[]"},
    {"blob, absent", json("{}"), blob, "false, 7"},
    {"blobs, absent", json("{}"), blobs, "[]"},
    // entry of another kind
    {"value from decimal text", json("{\"f\": \"123\"}"), value_u64, "true, 123"},
    {"value from refused text", json("{\"f\": \"-1\"}"), value_u64, "throws: " + wrong_str_u64},
    {"value from section", json("{\"f\": {}}"), value_u64,
     "throws: WRONG DATA CONVERSION: from type=" + sec + " to type " + u64},
    {"value from array", json("{\"f\": [1]}"), value_u64,
     "throws: WRONG DATA CONVERSION: from type=" + arr + " to type " + u64},
    {"object from string", json("{\"f\": \"s\"}"), object, "42 kept"},
    {"values from string", json("{\"f\": \"abc\"}"), values, "[]"},
    {"values from section", json("{\"f\": {}}"), values, "[]"},
    {"values from converting array", put(array_entry(std::in_place_index<2>)), values, "[]"},
    {"values from array of narrower integers", json("{\"f\": [1, 2]}"), values, "[1,2,]"},
    {"values from array of texts", json("{\"f\": [\"12\", \"13\"]}"), values, "[12,13,]"},
    {"objects from array of strings", json("{\"f\": [\"s\"]}"), objects, "[]"},
    {"objects from section", json("{\"f\": {}}"), objects, "[]"},
    {"blob from integer", json("{\"f\": 5}"), blob, "throws: " + wrong_to_str},
    {"blobs from integer", json("{\"f\": 5}"), blobs, "throws: " + wrong_to_str + "; []"},
    // string of the wrong length
    {"blob of 31 bytes", put(std::string(31, 'x')), blob, "false, 7"},
    {"blobs of 17 bytes", put(std::string(17, 'x')), blobs, "[]"},
    {"blobs of 16 bytes", put(le12), blobs, "[1,2,]"},
    {"blobs empty", put(std::string()), blobs, "[]"},
    // element refused
    {"values with a refused element", json("{\"f\": [\"12\", \"x\"]}"), values, "throws: " + wrong_str_u64 + "; [12,]"},
    {"objects with a refused field", json("{\"f\": [{\"amount\": 1}, {\"amount\": -1}]}"), objects,
     "throws: unexpected int value with signed storage value less than 0, and unsigned receiver value; [1 initial,]"},
    // every element starts from the type's own initial values
    {"objects start fresh", json("{\"f\": [{\"amount\": 1, \"tag\": \"t\"}, {}]}"), objects, "[1 t,0 initial,]"},
  };
  for (const auto& c : cases)
  {
    // A new storage for each row keeps an entry f from an earlier row from standing in for an
    // absent one.
    portable_storage ps;
    c.setup(ps);
    EXPECT_EQ(c.outcome, c.run(ps)) << c.what;
  }
}

// Pins the exact log text for blobs whose length does not match, for a single value, a container
// and an optional field.
TEST(keyvalue_bindings, size_mismatches_are_logged_with_the_type_and_name)
{
  records rec;
  portable_storage ps;
  // The lengths miss by one byte: 31 against 32, 65 against 2 * 32 = 64, and 7 against 8.
  ps.set_value("tx_hash", std::string(31, 'x'), nullptr);
  ps.set_value("hashes", std::string(65, 'x'), nullptr);
  ps.set_value("m_encryption_iv", std::string(7, 'x'), nullptr);
  key32 k = key_of(1);
  EXPECT_FALSE(unserialize_t_val_as_blob(k, ps, nullptr, "tx_hash"));
  std::vector<key32> ks = {key_of(1)};
  EXPECT_FALSE(unserialize_stl_container_pod_val_as_blob(ks, ps, nullptr, "hashes"));
  EXPECT_TRUE(ks.empty());

  account acc;
  // The pattern differs from the zero default, so finding zeros afterwards proves that the load
  // assigned the default despite the entry being present.
  std::memset(acc.m_encryption_iv.data, 0x55, sizeof(acc.m_encryption_iv.data));
  // A blob of the wrong length is logged but does not make the load fail, so the result here stays
  // true.
  ASSERT_TRUE(acc.load(ps));
  EXPECT_EQ(iv8{}, acc.m_encryption_iv);

  const std::string key_name = typeid(key32).name();
  // The records must match in text and in the order of the three reads above. The extra
  // parentheses keep the commas of the list from being taken as separators of macro arguments.
  EXPECT_EQ((std::vector<std::string>{
              "unserialize_t_val_as_blob: size of " + key_name + " = 32, but stored blod size = 31, value name = tx_hash",
              "size in blob 65 not have not zero modulo for sizeof(value_type) = 32, type " + key_name,
              std::string("unserialize_t_val_as_blob: size of ") + typeid(iv8).name() +
                " = 8, but stored blod size = 7, value name = m_encryption_iv"}),
    rec.take());
}

// A conversion that throws inside the map ends the load with false and a log line, without undoing
// the fields already assigned.
TEST(keyvalue_bindings, load_guard_logs_and_fails_keeping_fields_read_before)
{
  records rec;
  sample s;
  s.port = 1;
  s.version = 2;
  // The map reads height before port, and port's value does not fit.
  ASSERT_FALSE(load_t_from_json(s, "{\"height\": 9, \"port\": 70000, \"version\": 3}"));
  // height was assigned before port threw, so it keeps the new 9 while port and version stay at 1
  // and 2. A caller cannot treat a failed load as having no effect.
  EXPECT_EQ(9u, s.height);
  EXPECT_EQ(1, s.port);
  EXPECT_EQ(2, s.version) << "fields after the failing one are not reached";
  const auto lines = rec.take();
  // Must come before lines.back(), which is undefined on an empty vector. Only the last record is
  // compared, so the conversion may log its own line ahead of the guard's.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Exception on unserializing: uint value overhead: try to set value 70000 to type " +
      std::string(typeid(std::uint16_t).name()) + " with max possible value = 65535",
    lines.back());

  // A nested object whose entry holds a string is skipped; the load goes on.
  sample t;
  // height is bound ahead of nested, so it is the true result that tells the mistyped object did
  // not end the load.
  ASSERT_TRUE(load_t_from_json(t, "{\"nested\": \"s\", \"height\": 4}"));
  EXPECT_EQ(4u, t.height);
  EXPECT_EQ(0u, t.nested.amount);
}

// Sends a number, a text and a section through the binary format, using a field that takes the
// entry whole.
TEST(keyvalue_bindings, whole_entry_fields_are_deep_copies)
{
  section inner;
  // Gives the section an entry of its own, so the comparison has to go below the top level.
  inner.m_entry_map.emplace("k", storage_entry(std::string("v")));
  for (const storage_entry& id : {storage_entry(std::uint64_t(5)), storage_entry(std::string("x")), storage_entry(inner)})
  {
    envelope e;
    e.id = id;
    larch::byte_slice bytes;
    ASSERT_TRUE(store_t_to_binary(e, bytes, 8192));
    envelope back;
    ASSERT_TRUE(load_t_from_binary(back, larch::span<const unsigned char>(bytes.data(), bytes.size())));
    EXPECT_EQ(id, back.id);
  }
}

// Checks the bool and 64-bit readers on matching kinds, convertible text and refused input, and
// that the target survives a refusal.
TEST(keyvalue_bindings, value_readers_for_flags_and_64_bit_numbers)
{
  portable_storage ps;
  ASSERT_TRUE(ps.load_from_json("{\"flag\": true, \"n\": \"42\", \"neg\": -3, \"bad\": \"4x\"}"));
  // Set by hand because the JSON reader would store the number as a 64-bit kind.
  ps.set_value("small", storage_entry(std::uint8_t(1)), nullptr);
  bool flag = false;
  EXPECT_TRUE(unserialize_t_val(flag, ps, nullptr, "flag"));
  EXPECT_TRUE(flag);
  // An integer is not accepted for a bool, even when its value is 1.
  EXPECT_THROW(unserialize_t_val(flag, ps, nullptr, "small"), std::runtime_error);
  // Starts as true so that a reader writing false for an absent name would be noticed.
  bool untouched = true;
  EXPECT_FALSE(unserialize_t_val(untouched, ps, nullptr, "absent"));
  EXPECT_TRUE(untouched);

  std::uint64_t n = 0;
  EXPECT_TRUE(unserialize_t_val(n, ps, nullptr, "n"));
  EXPECT_EQ(42u, n);
  EXPECT_THROW(unserialize_t_val(n, ps, nullptr, "neg"), std::runtime_error);
  EXPECT_THROW(unserialize_t_val(n, ps, nullptr, "bad"), std::runtime_error);
  // Still the 42 read from text: neither the negative number nor "4x", which has a character after
  // its digit, reached the target before throwing.
  EXPECT_EQ(42u, n);
  // A null name ends in a logic_error, which a handler for runtime_error, like the one in the
  // table above, would not catch.
  EXPECT_THROW(unserialize_t_val(n, ps, nullptr, nullptr), std::logic_error);
}

// Text or bytes that cannot be parsed are refused before the binding map runs, so the structure
// keeps its contents, unlike after a conversion failing part-way.
TEST(keyvalue_bindings, entry_points_leave_the_structure_alone_on_refused_input)
{
  // Earlier content shows that the writer replaces the string instead of appending to it.
  std::string text = "previous";
  ASSERT_TRUE(store_t_to_json(nothing{}, text));
  EXPECT_EQ("{\r\n}", text);

  sample s = filled();
  // An empty tree still runs the map: status stays as a plain field, while containers and optional
  // fields of s are reset by this call.
  EXPECT_TRUE(load_t_from_json(s, "")) << "an empty text is an empty tree";
  EXPECT_EQ(std::string("OK"), s.status);
  // The closing brace is missing. status comes before the error in the text, yet does not change,
  // because the whole text is parsed before a field is assigned.
  EXPECT_FALSE(load_t_from_json(s, "{\"status\": \"changed\", \"height\": 1"));
  EXPECT_EQ(std::string("OK"), s.status) << "a refused text leaves the structure as it was";

  const std::string bad_bytes = storage_test::from_hex("0111010101010201010801610b01");
  EXPECT_FALSE(load_t_from_binary(s, as_span(bad_bytes)));
  EXPECT_EQ(std::string("OK"), s.status);

  // Limits on a reply: more strings than allowed refuse the bytes; no limits read them.
  strings_reply many, reply;
  // One more string than the limit of 196608 set below.
  many.txs.assign(196609, std::string());
  larch::byte_slice bytes;
  ASSERT_TRUE(store_t_to_binary(many, bytes, 16384));
  // Copies the bytes into a string because the padding has to be appended to them.
  std::string padded(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  padded.append(196609, '\0');  // empty strings need two bytes each by the reader's sanity check
  // The same number is used for all three limits, and the 196609 strings exceed it by one.
  const portable_storage::limits_t limits{196608, 196608, 196608};
  reply.txs = {"kept"};
  EXPECT_FALSE(load_t_from_binary(reply, as_span(padded), &limits));
  EXPECT_EQ(std::vector<std::string>{"kept"}, reply.txs);
  // The same padded bytes load without limits, so the refusal above came from the limits and not
  // from the padding.
  EXPECT_TRUE(load_t_from_binary(reply, as_span(padded), nullptr));
  EXPECT_EQ(196609u, reply.txs.size());
}

// Covers writing and reading a file, a missing file and a file whose text is cut short.
TEST(keyvalue_bindings, json_files_round_trip_and_missing_files_fail_quietly)
{
  records rec;
  const std::string path = corvan_test::bin_dir() + "/kv_bindings_test.json";
  const sample in = filled();
  ASSERT_TRUE(store_t_to_json_file(in, path));
  sample back;
  ASSERT_TRUE(load_t_from_json_file(back, path));
  expect_same(in, back);

  sample untouched = filled();
  EXPECT_FALSE(load_t_from_json_file(untouched, path + ".missing"));
  // A missing file is reported by the false result alone, so callers that want a message have to
  // write it themselves.
  EXPECT_TRUE(rec.take().empty());

  // Overwrites the good file with text that lacks its closing brace; the file can be read, but its
  // content cannot be parsed.
  ASSERT_TRUE(larch::file_io_utils::save_string_to_file(path, "{\"status\": 1"));
  EXPECT_FALSE(load_t_from_json_file(untouched, path));
  EXPECT_EQ(std::string("OK"), untouched.status);
  // An ASSERT failing earlier returns from the test before this point and leaves the file in the
  // directory.
  std::remove(path.c_str());
}

TEST(keyvalue_bindings, json_files_above_the_size_cap_are_refused_unread)
{
  // A sparse file of 10^9 + 1 bytes costs no disk; reading it would cost a
  // gigabyte, so a quick false also shows that nothing was read.
  records rec;
  const std::string path = corvan_test::bin_dir() + "/kv_bindings_oversized.json";
  ASSERT_TRUE(larch::file_io_utils::save_string_to_file(path, "{}"));
  // Extends the two-byte file to one byte above 10^9, which is the smallest size this test expects
  // to be refused.
  std::filesystem::resize_file(path, 1000000001);
  sample s = filled();
  EXPECT_FALSE(load_t_from_json_file(s, path));
  EXPECT_EQ(std::string("OK"), s.status);
  // The refusal for size is as silent as the one for a missing file.
  EXPECT_TRUE(rec.take().empty());
  std::filesystem::remove(path);
}

TEST(keyvalue_bindings, outcome_table_through_the_guarded_load_of_one_structure)
{
  // The same situations as above, met by the bindings of one structure that
  // has every kind, through its guarded load: each row gives the one entry
  // present, the result of load and the state of the field concerned.
  struct case_t
  {
    const char* what;
    const char* json;             // the whole section, or null with `blob` below
    const char* blob_name;
    // Length of a string of x characters stored under blob_name; rows that give JSON leave it at
    // 0.
    std::size_t blob_size;
    bool loaded;
    // Looks only at the field the row is about, since containers and optional fields with no entry
    // are reset by the same load.
    std::function<bool(const sample&)> field_as_expected;
  };
  // Has to outlive the table, because several rows capture it by reference to check that a field
  // kept its earlier value.
  const sample before = filled();
  // Only a thrown conversion makes load return false. A blob of the wrong length is skipped and
  // the load still succeeds: 33 bytes for keys is 32 plus 1, so keys ends up empty with a true
  // result. With the amounts 1 and -1 the load fails, but items keeps its first element, {1,
  // "initial"}.
  const case_t cases[] = {
    {"value absent", "{}", nullptr, 0, true, [&](const sample& s) { return s.height == before.height; }},
    {"object absent", "{}", nullptr, 0, true, [&](const sample& s) { return s.nested == before.nested; }},
    {"values absent", "{}", nullptr, 0, true, [](const sample& s) { return s.amounts.empty(); }},
    {"objects absent", "{}", nullptr, 0, true, [](const sample& s) { return s.items.empty() && s.item_list.empty(); }},
    {"blob absent", "{}", nullptr, 0, true, [&](const sample& s) { return s.key == before.key; }},
    {"blobs absent", "{}", nullptr, 0, true, [](const sample& s) { return s.keys.empty() && s.key_list.empty(); }},
    {"value of another kind", "{\"height\": \"tall\"}", nullptr, 0, false,
     [&](const sample& s) { return s.height == before.height; }},
    {"value of a convertible kind", "{\"port\": 8}", nullptr, 0, true, [](const sample& s) { return s.port == 8; }},
    {"object of another kind", "{\"nested\": 1}", nullptr, 0, true,
     [&](const sample& s) { return s.nested == before.nested; }},
    {"values of another kind", "{\"amounts\": \"abc\"}", nullptr, 0, true,
     [](const sample& s) { return s.amounts.empty(); }},
    {"objects of another kind", "{\"items\": [1]}", nullptr, 0, true, [](const sample& s) { return s.items.empty(); }},
    {"blob of another kind", "{\"key\": 5}", nullptr, 0, false, [&](const sample& s) { return s.key == before.key; }},
    {"blobs of another kind", "{\"keys\": 5}", nullptr, 0, false, [](const sample& s) { return s.keys.empty(); }},
    {"blob of the wrong length", nullptr, "key", 31, true, [&](const sample& s) { return s.key == before.key; }},
    {"optional blob of the wrong length", nullptr, "iv", 7, true, [](const sample& s) { return s.iv == iv8{}; }},
    {"blobs of the wrong length", nullptr, "keys", 33, true, [](const sample& s) { return s.keys.empty(); }},
    {"values with a refused element", "{\"amounts\": [\"12\", \"x\"]}", nullptr, 0, false,
     [](const sample& s) { return s.amounts == std::vector<std::uint64_t>{12}; }},
    {"objects with a refused element", "{\"items\": [{\"amount\": 1}, {\"amount\": -1}]}", nullptr, 0, false,
     [](const sample& s) { return s.items == std::vector<item>{{1, "initial"}}; }},
  };
  for (const auto& c : cases)
  {
    // Created per row, so the records taken below belong to this row only.
    records rec;
    portable_storage ps;
    if (c.json)
      ASSERT_TRUE(ps.load_from_json(c.json)) << c.what;
    else
      ASSERT_TRUE(ps.set_value(c.blob_name, std::string(c.blob_size, 'x'), nullptr));
    // Built by the same function as before, so a field that was not touched compares equal to it.
    sample s = filled();
    EXPECT_EQ(c.loaded, s.load(ps)) << c.what;
    EXPECT_TRUE(c.field_as_expected(s)) << c.what;
    const auto lines = rec.take();
    // A failed load must end with the guard's message, a successful one from JSON must log
    // nothing, and a wrongly sized blob must leave exactly one record.
    if (!c.loaded)
    {
      ASSERT_FALSE(lines.empty()) << c.what;
      // rfind with position 0 can only match at the very start, so a result of 0 means that the
      // line begins with this prefix.
      EXPECT_EQ(0u, lines.back().rfind("Exception on unserializing: ", 0)) << c.what << ": " << lines.back();
    }
    else if (c.json)
      EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines.front());
    else
      EXPECT_EQ(1u, lines.size()) << c.what << ": a size record";
  }
}
}  // namespace keyvalue_bindings_test
}
