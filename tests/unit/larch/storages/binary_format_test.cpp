/*
 * Checks the binary form of portable_storage in both directions. Writer tests build trees in
 * memory, or put entries straight into them, and compare the output as hex with bytes worked out
 * by hand. Reader tests join header_hex to a hand-made body, load it, and look at the resulting
 * tree or at the last line caught by a records object made before the load. The size and depth
 * tests sit one step on either side of a limit, so a change in how the reader counts shows up as a
 * flipped result. A seeded random generator, fill_random, ties the two directions together with a
 * write, read and write-again loop.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_stream.h"
#include "storage_test_util.h"
#include "storages/portable_storage.h"
#include "storages/portable_storage_to_bin.h"

namespace
{
namespace binary_format_test
{
using namespace larch::serialization;
using storage_test::as_span;
using storage_test::from_hex;
using storage_test::records;
using storage_test::to_binary;
using storage_test::to_hex;

namespace
{
  // Nine bytes: two four-byte signatures, 01110101 and 01010201, then the version byte 01. The
  // root section's entry count comes straight after them, so a body appended to this string starts
  // with that count.
  const std::string header_hex = "011101010101020101";

  // Gives an empty string when nothing was logged, because back() on an empty vector is undefined;
  // the comparison in the test then fails in the ordinary way.
  std::string last_line(records& rec)
  {
    const auto lines = rec.take();
    return lines.empty() ? std::string() : lines.back();
  }

  // Fills a tree with every alternative and every array kind the writer can
  // produce, nested a few levels; the same seed always gives the same tree.
  void fill_random(portable_storage& ps, section* s, std::mt19937_64& rng, int depth)
  {
    // The modulo gives 0 to n - 1, so n must not be zero. A slight bias does not matter here,
    // where variety is the aim.
    auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    // Lengths run from 0 to 39 and the bytes take any value, NUL included, so a writer or reader
    // that stopped at a terminator would be caught.
    auto random_string = [&] {
      std::string out(pick(40), '\0');
      for (auto& c : out)
        c = static_cast<char>(rng());
      return out;
    };
    // One to eight entries keep the index a single digit, which the naming below relies on.
    const unsigned count = 1 + pick(8);
    for (unsigned i = 0; i < count; ++i)
    {
      // The digit right after "e" differs between siblings, so names stay unique whatever the
      // suffix is, and no entry replaces an earlier one. The suffix is zero to two copies of one
      // byte from 0x80 to 0xff, which exercises names that are not ASCII.
      const std::string name = "e" + std::to_string(i) + std::string(pick(3), static_cast<char>(0x80 + pick(128)));
      const auto r = rng();
      // Kinds 14 and 15 open sections and are drawn only while depth is above zero, which is what
      // ends the recursion: a call with depth 0 picks from 0 to 13. Kind 15 lands in the default
      // branch.
      switch (pick(depth > 0 ? 16 : 14))
      {
      case 0: ps.set_value(name, std::uint64_t(r), s); break;
      case 1: ps.set_value(name, storage_entry(std::uint32_t(r)), s); break;
      case 2: ps.set_value(name, storage_entry(std::uint16_t(r)), s); break;
      case 3: ps.set_value(name, storage_entry(std::uint8_t(r)), s); break;
      case 4: ps.set_value(name, std::int64_t(r), s); break;
      case 5: ps.set_value(name, storage_entry(std::int32_t(r)), s); break;
      case 6: ps.set_value(name, storage_entry(std::int16_t(r)), s); break;
      case 7: ps.set_value(name, storage_entry(std::int8_t(r)), s); break;
      case 8:
      {
        double d;
        // Copying the raw bits reaches infinities, denormals and both zeros, which a conversion
        // from the integer would not.
        std::memcpy(&d, &r, sizeof(d));
        // A NaN never compares equal to itself, so one in the tree would fail the equality check
        // of the round trip even when its bytes survived. Negative zero takes its place.
        ps.set_value(name, std::isnan(d) ? -0.0 : d, s);
        break;
      }
      case 9: ps.set_value(name, (r & 1) != 0, s); break;
      case 10: ps.set_value(name, random_string(), s); break;
      case 11:
      {
        // The first insert creates the array and its handle, and the loop adds zero to four more,
        // so this array has one to five items and is never empty.
        harray a = ps.insert_first_value(name, std::uint64_t(rng()), s);
        for (unsigned k = pick(5); k; --k)
          ps.insert_next_value(a, std::uint64_t(rng()));
        break;
      }
      case 12:
      {
        harray a = ps.insert_first_value(name, random_string(), s);
        for (unsigned k = pick(5); k; --k)
          ps.insert_next_value(a, random_string());
        break;
      }
      case 13:
      {
        // Alternative 10 holds bools. It is filled directly instead of through insert_first_value,
        // so this branch can also give an empty array, when pick(5) returns 0.
        storage_entry e{array_entry(std::in_place_index<10>)};
        auto& items = std::get<10>(std::get<array_entry>(e).as_variant()).m_items;
        for (unsigned k = pick(5); k; --k)
          items.push_back((rng() & 1) != 0);
        ps.set_value(name, std::move(e), s);
        break;
      }
      case 14: fill_random(ps, ps.open_section(name, s, true), rng, depth - 1); break;
      default:
      {
        section* child = nullptr;
        // Each insert points child at the new section, so a section has to be filled before the
        // next insert moves the pointer on. One to three sections result.
        harray a = ps.insert_first_section(name, child, s);
        fill_random(ps, child, rng, depth - 1);
        for (unsigned k = pick(3); k; --k)
        {
          ps.insert_next_section(a, child);
          fill_random(ps, child, rng, depth - 1);
        }
        break;
      }
      }
    }
  }
}

TEST(binary_format, writes_one_entry_of_each_kind_byte_for_byte)
{
  portable_storage ps;
  ps.set_value("count", std::uint64_t(300), nullptr);
  // Alternative 3 holds 16-bit unsigned items, which is why the expected bytes show type 87 and
  // two bytes for each item.
  storage_entry list{array_entry(std::in_place_index<3>)};
  std::get<3>(std::get<array_entry>(list).as_variant()).m_items = {1, 2};
  ps.set_value("list", std::move(list), nullptr);
  ps.set_value("name", std::string("abc"), nullptr);
  ps.set_value("ok", true, nullptr);
  ps.set_value("x", storage_entry(std::int8_t(-1)), ps.open_section("sub", nullptr, true));

  // The first row is the header and 14, the varint for 5 entries (5 * 4). Each further row is a
  // name length as a plain byte, the name, a type code and the value. In an array the code has
  // 0x80 added, so 87 is a uint16 array and the 08 after it is a count of 2. The same byte can
  // play two parts: 0c is the length 3 of "abc" in the third row but the section type in the last.
  const std::string expected = from_hex(
    "01 11 01 01 01 01 02 01 01 14"
    "05 63 6f 75 6e 74 05 2c 01 00 00 00 00 00 00"
    "04 6c 69 73 74 87 08 01 00 02 00"
    "04 6e 61 6d 65 0a 0c 61 62 63"
    "02 6f 6b 0b 01"
    "03 73 75 62 0c 04 01 78 04 ff");
  ASSERT_EQ(61u, expected.size());
  EXPECT_EQ(to_hex(expected), to_hex(to_binary(ps)));

  portable_storage back;
  ASSERT_TRUE(back.load_from_binary(as_span(expected)));
  EXPECT_EQ(ps.root_section(), back.root_section());
  // Arrays of sections come back under the index the tree's own operations use.
}

// The smallest valid output is ten bytes: the header and a zero count.
TEST(binary_format, empty_tree_is_the_header_and_a_zero_count)
{
  portable_storage ps;
  EXPECT_EQ(header_hex + "00", to_hex(to_binary(ps)));

  // The stream form appends and does not clear.
  larch::byte_stream stream;
  // A byte placed before the store has to be still there afterwards, in front of the header.
  stream.put(0xaa);
  ASSERT_TRUE(ps.store_to_binary(stream));
  EXPECT_EQ("aa" + header_hex + "00",
    to_hex(std::string(reinterpret_cast<const char*>(stream.data()), stream.size())));
}

TEST(binary_format, varints_take_the_shortest_width)
{
  struct case_t
  {
    std::uint64_t value;
    const char* hex;
  };
  // The low two bits choose the width (0, 1, 2, 3 for 1, 2, 4, 8 bytes) and the value sits above
  // them, little-endian. For 300 that is 300 * 4 + 1 = 1201 = 0x04b1, written as b1 04. Most rows
  // come in pairs around a change of width: 63 is the last value for one byte, 16383 for two,
  // 1073741823 for four.
  const case_t cases[] = {
    {0, "00"},
    {5, "14"},
    {63, "fc"},
    {64, "0101"},
    {300, "b104"},
    {16383, "fdff"},
    {16384, "02000100"},
    {1073741823, "feffffff"},
    {1073741824, "0300000001000000"},
    {0x3fffffffffffffffull, "ffffffffffffffff"},
  };
  for (const auto& c : cases)
  {
    std::string out;
    // pack_varint gets by with a target that offers nothing but write(pointer, size), so a wrapper
    // around a string is enough.
    struct string_stream
    {
      std::string& s;
      void write(const unsigned char* p, std::size_t n) { s.append(reinterpret_cast<const char*>(p), n); }
    } strm{out};
    pack_varint(strm, c.value);
    EXPECT_EQ(c.hex, to_hex(out)) << c.value;
  }

  records rec;
  std::string sink;
  struct string_stream
  {
    std::string& s;
    void write(const unsigned char* p, std::size_t n) { s.append(reinterpret_cast<const char*>(p), n); }
  } strm{sink};
  try
  {
    // Two of the 64 bits go to the width, so 2^62 is the first value that cannot be packed. It has
    // to throw, since shifting it left by two would lose its top bit.
    pack_varint(strm, 0x4000000000000000ull);
    FAIL() << "2^62 has no varint";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_EQ(std::string("failed to pack varint - too big amount = 4611686018427387904"), e.what());
  }
}

TEST(binary_format, value_encodings_of_every_kind)
{
  struct case_t
  {
    const char* what;
    storage_entry value;
    const char* hex;  // after the name "v"
  };
  double neg_zero = -0.0;
  double nan_payload;
  // A quiet NaN with extra payload bits. The expected hex holds the same eight bytes in reverse
  // order, so a writer that replaced NaNs with a standard one would fail.
  const std::uint64_t nan_bits = 0x7ff8000000abcdefull;
  std::memcpy(&nan_payload, &nan_bits, sizeof(nan_payload));
  // Builds one outer item that is itself a uint64 array holding 7. In the expected hex, 8d 04 is
  // the outer array with a count of 1, 85 04 the inner array with a count of 1, and then come the
  // eight bytes of the 7.
  storage_entry arr_of_arrays{array_entry(std::in_place_index<13>)};
  {
    auto& outer = std::get<13>(std::get<array_entry>(arr_of_arrays).as_variant()).m_items;
    array_entry inner(std::in_place_index<1>);
    std::get<1>(inner.as_variant()).m_items = {7};
    outer.push_back(inner);
  }
  const case_t cases[] = {
    {"int64", std::int64_t(-2), "01feffffffffffffff"},
    {"int32", std::int32_t(-2), "02feffffff"},
    {"int16", std::int16_t(-2), "03feff"},
    {"int8", std::int8_t(-2), "04fe"},
    {"uint32", std::uint32_t(0x01020304), "0604030201"},
    {"uint16", std::uint16_t(0x0102), "070201"},
    {"uint8", std::uint8_t(0xff), "08ff"},
    {"double 1.0", 1.0, "09000000000000f03f"},
    {"double -0", neg_zero, "090000000000000080"},
    {"double nan payload", nan_payload, "09efcdab000000f87f"},
    {"bool false", false, "0b00"},
    {"empty string", std::string(), "0a00"},
    {"empty section", section(), "0c00"},
    {"empty uint64 array", array_entry(std::in_place_index<1>), "8500"},
    {"array without element type", array_entry(), "8c00"},
    {"array of arrays", arr_of_arrays, "8d04850407000000000000 00"},
  };
  for (const auto& c : cases)
  {
    portable_storage ps;
    ps.set_value("v", storage_entry(c.value), nullptr);
    // In front of the value stand 04, a count of one entry, and 01 76, the one-byte name "v".
    // Passing the hex through from_hex and to_hex drops the space in the last row, so that both
    // sides are spelled alike.
    EXPECT_EQ(header_hex + "04" + "0176" + to_hex(from_hex(c.hex)), to_hex(to_binary(ps))) << c.what;
  }
}

TEST(binary_format, names_up_to_254_bytes_are_written_and_longer_or_empty_refused)
{
  {
    portable_storage ps;
    ps.set_value(std::string(254, 'n'), true, nullptr);
    const std::string out = to_binary(ps);
    // Header, entry count, name length, 254 name bytes, type and bool value: 267 bytes.
    EXPECT_EQ(9u + 1 + 1 + 254 + 1 + 1, out.size());
    // Index 10 follows the nine header bytes and the count. The name length there is the raw byte
    // 0xfe, not a varint, which would need two bytes for 254.
    EXPECT_EQ('\xfe', out[10]);
  }

  records rec;
  const std::string long_name(255, 'n');
  portable_storage ps;
  ps.set_value("a", std::uint64_t(1), nullptr);
  // The long name is put inside "b", after a valid entry "a", so the failure comes when part of
  // the output has already been produced.
  ps.set_value(long_name, true, ps.open_section("b", nullptr, true));
  larch::byte_slice slice(std::string("previous"));
  EXPECT_FALSE(ps.store_to_binary(slice, 16384));
  // A failed store into a slice leaves the caller's old contents alone, unlike the stream form
  // below.
  EXPECT_EQ(std::string("previous"), std::string(reinterpret_cast<const char*>(slice.data()), slice.size()));
  const std::string message = "storage_entry_name is too long: 255, val: " + long_name;
  EXPECT_EQ((std::vector<std::string>{message, "Exception at [portable_storage::store_to_binary], what=" + message}),
    rec.take());

  // The stream form keeps what it wrote before the failure.
  larch::byte_stream stream;
  EXPECT_FALSE(ps.store_to_binary(stream));
  // What was written before the refusal: a count of 2, the whole entry "a", then name and type of
  // "b" and its count of 1. Nothing of the long name appears, not even its length byte, so the
  // check runs before any of it is written.
  EXPECT_EQ(header_hex + "08" + "0161" + "050100000000000000" + "0162" + "0c" + "04",
    to_hex(std::string(reinterpret_cast<const char*>(stream.data()), stream.size())));
  rec.take();

  // An empty name can only be put in by hand; the writer still refuses it.
  portable_storage empty_name;
  // Goes around set_value and writes to the map itself, to get the empty name as far as the
  // writer.
  empty_name.root()->m_entry_map.emplace("", storage_entry(true));
  EXPECT_FALSE(empty_name.store_to_binary(slice, 0));
  EXPECT_EQ("Exception at [portable_storage::store_to_binary], what=storage_entry_name is empty", last_line(rec));
}

TEST(binary_format, reader_refuses_every_malformed_input_with_its_message)
{
  struct case_t
  {
    const char* what;
    std::string input_hex;  // after the header, unless with_header is false
    bool with_header;
    // The text after "what=" (up to a NUL byte, which what() cannot carry), or the header refusal line.
    std::string message;
  };
  const std::string h = header_hex;
  // Each row breaks one rule and is otherwise well formed up to that point, so the message shows
  // which check fired. In "count varint cut", 01 promises two bytes and one is left. In "uint64
  // array count", 08 means two items, or 16 bytes, and 15 follow. In "version" the byte 32 is
  // printed as a character and so reads as 2. Array code 8e is reported as 0e, without the array
  // bit.
  const case_t cases[] = {
    {"8 bytes", "0111010101010201", false,
     "portable_storage: wrong binary format, packet size = 8 less than expected sizeof(storage_block_header)=9"},
    {"first signature", "021101010101020101", false, "portable_storage: wrong binary format - signature mismatch"},
    {"second signature", "011101010101020201", false, "portable_storage: wrong binary format - signature mismatch"},
    {"version", "011101010101020132", false, "portable_storage: wrong binary format - unknown format ver = 2"},
    {"header only", "", true, "throwable_buffer_reader: sz==0"},
    {"count varint cut", "01", true, " attempt to read 2 bytes from buffer with 1 bytes remained"},
    {"name missing", "0400", true, "Section name is missing"},
    {"name cut", "04056162", true, " attempt to read 5 bytes from buffer with 2 bytes remained"},
    {"value missing", "040161", true, " attempt to read 1 bytes from buffer with 0 bytes remained"},
    {"duplicate", "080161080101610802", true, "duplicate key: a"},
    {"nested duplicate", "0401610c08016208010162080202", true, "duplicate key: b"},
    {"type 0", "04016100", true, "unknown entry_type code = "},
    {"type 0x0e", "0401610e", true, "unknown entry_type code = \x0e"},
    {"array code 0", "04016180", true, "unknown entry_type code = "},
    {"array code 14", "0401618e", true, "unknown entry_type code = \x0e"},
    {"announced non-array", "0401610d05", true, "wrong type sequenses"},
    {"bool 2", "0401610b02", true, "Invalid bool value \x02"},
    {"uint32 cut", "040161060102", true, " attempt to read 4 bytes from buffer with 2 bytes remained"},
    {"string longer than input", "0401610a10616263", true, "string len count value 4 goes out of remain storage len 3"},
    {"string above the cap", "0401610a" "0350d6dc01000000" "00", true, "to big string len value in storage: 2000000000"},
    {"array of one empty string at the end", "0401618a0400", true, "Size sanity check failed"},
    {"uint64 array count", "0401618508" "0102030405060708" "01020304050607", true, "Size sanity check failed"},
    {"array of arrays with an item", "0401618d04850400", true, "Reading array entry is not supported"},
    {"varint at the end", "0401610a", true, "empty buff, expected place for varint"},
  };
  for (const auto& c : cases)
  {
    records rec;
    const std::string input = (c.with_header ? from_hex(h) : std::string()) + from_hex(c.input_hex);
    portable_storage ps;
    EXPECT_FALSE(ps.load_from_binary(as_span(input))) << c.what;
    const auto lines = rec.take();
    ASSERT_FALSE(lines.empty()) << c.what;
    // Header refusals are logged as a bare line, while errors in the body come out as exceptions
    // whose text gets the prefix below.
    const bool header_refusal = !c.with_header;
    const std::string expected =
      header_refusal ? c.message : "Exception at [portable_storage::load_from_binary], what=" + c.message;
    EXPECT_EQ(expected, lines.back()) << c.what;
  }
}

TEST(binary_format, reader_accepts_lenient_forms)
{
  struct case_t
  {
    const char* what;
    std::string body;
    std::size_t entries;
  };
  // The reader takes more than the writer makes: it ignores bytes after the root section, accepts
  // 5 in eight bytes (17 is 5 * 4 + 3), and allows a 255-byte name, which the writer refuses.
  const case_t cases[] = {
    {"trailing bytes", from_hex("00deadbeef"), 0},
    {"eight-byte varint for 5", from_hex("1700000000000000" "0161" "0b01" "0162" "0b01" "0163" "0b01" "0164" "0b01"
                                         "0165" "0b01"), 5},
    {"name of 255 bytes", from_hex("04ff") + std::string(255, 'n') + from_hex("0b01"), 1},
    {"empty array of arrays", from_hex("0401618d00"), 1},
  };
  for (const auto& c : cases)
  {
    portable_storage ps;
    EXPECT_TRUE(ps.load_from_binary(as_span(from_hex(header_hex) + c.body))) << c.what;
    EXPECT_EQ(c.entries, ps.root_section().m_entry_map.size()) << c.what;
  }

  // The code 0d may stand in front of an array's own type code. It adds nothing to the tree, so
  // both loads must give equal roots.
  portable_storage announced;
  ASSERT_TRUE(announced.load_from_binary(as_span(from_hex(header_hex + "0401610d8504" "0700000000000000"))));
  portable_storage direct;
  ASSERT_TRUE(direct.load_from_binary(as_span(from_hex(header_hex + "04016185" "04" "0700000000000000"))));
  EXPECT_EQ(direct.root_section(), announced.root_section()) << "0d 85 reads as 85";
}

TEST(binary_format, reader_keeps_completed_root_entries_after_a_refusal)
{
  portable_storage ps;
  ps.set_value("old", true, nullptr);
  // Entry "a" is complete, and "b" fails because 07 is not a valid bool. Loading is not all or
  // nothing: after a refusal the old contents are gone and the entries read so far remain, so a
  // caller must not take the tree for unchanged.
  EXPECT_FALSE(ps.load_from_binary(as_span(from_hex(header_hex + "08" "0161" "0b01" "0162" "0b07"))));
  ASSERT_EQ(1u, ps.root_section().m_entry_map.size()) << "the root was cleared first";
  EXPECT_TRUE(std::get<bool>(ps.root_section().m_entry_map.at("a")));
}

TEST(binary_format, limits_hold_at_their_boundaries)
{
  constexpr std::size_t L = 196608;
  // The three limits are given by position: sections, then fields, then strings. The later cases
  // that lower one of them depend on this order.
  const portable_storage::limits_t limits{L, L, L};
  auto varint = [](std::size_t v) {
    std::string s;
    struct string_stream
    {
      std::string& s;
      void write(const unsigned char* p, std::size_t n) { s.append(reinterpret_cast<const char*>(p), n); }
    } strm{s};
    pack_varint(strm, v);
    return s;
  };
  auto load = [&](const std::string& body, std::string* last = nullptr) {
    records rec;
    portable_storage ps;
    const bool ok = ps.load_from_binary(as_span(from_hex(header_hex) + body), &limits);
    if (last)
      *last = last_line(rec);
    return ok;
  };
  const std::string prefix = "Exception at [portable_storage::load_from_binary], what=";
  std::string last;

  // Entries: one section may declare no more than the whole budget, checked before reading.
  EXPECT_FALSE(load(varint(L + 1), &last));
  EXPECT_EQ(prefix + "Too many object fields", last);

  // Sections: an array of L empty sections under the root fits; one more does not.
  auto sections = [&](std::size_t n) { return varint(1) + from_hex("01618c") + varint(n) + std::string(n, '\0'); };
  EXPECT_TRUE(load(sections(L - 1) + ""));  // root entries count toward fields, not objects
  EXPECT_TRUE(load(sections(L)));
  EXPECT_FALSE(load(sections(L + 1), &last));
  EXPECT_EQ(prefix + "Too many objects", last);

  // Strings: L empty strings in an array fit; one more string value does not.
  auto strings = [&](std::size_t n, bool extra) {
    return varint(extra ? 2 : 1) + from_hex("01618a") + varint(n) + std::string(n, '\0') +
      (extra ? from_hex("01620a00") : std::string());
  };
  // An empty string takes one byte but the sanity check counts two: pad the input.
  const std::string padding(L + 8, '\0');
  EXPECT_TRUE(load(strings(L, false) + padding));
  EXPECT_FALSE(load(strings(L + 1, false) + padding, &last));
  EXPECT_EQ(prefix + "Too many strings", last);
  EXPECT_FALSE(load(strings(L, true) + padding, &last));
  EXPECT_EQ(prefix + "Too many strings", last);

  // The same bytes pass without limits.
  portable_storage unlimited;
  EXPECT_TRUE(unlimited.load_from_binary(as_span(from_hex(header_hex) + sections(L + 1))));

  // Fields of all sections together, the root's included, may total the limit.
  const std::size_t inner = L - 1;
  // The root declares one field and its section "s" declares L - 1, which makes exactly L.
  // Lowering the field limit by one, as done below, must turn the same bytes into a refusal.
  std::string body = varint(1) + from_hex("01730c") + varint(inner);
  for (std::size_t i = 0; i < inner; ++i)
  {
    const std::string name = std::to_string(i);
    // A name length is one raw byte; the indices have at most six digits, so the cast loses
    // nothing.
    body += static_cast<char>(name.size());
    body += name;
    body += from_hex("0b01");
  }
  EXPECT_TRUE(load(body));
  const portable_storage::limits_t tighter{L, L - 1, L};
  portable_storage ps;
  EXPECT_FALSE(ps.load_from_binary(as_span(from_hex(header_hex) + body), &tighter));
}

TEST(binary_format, depth_guard_stops_nesting_at_its_section_and_array_limits)
{
  struct case_t
  {
    const char* what;
    int levels;
    bool through_arrays;
    const char* innermost_hex;  // body of the innermost section
    bool accepted;
  };
  // The rows bracket the point where the recursion limit of 100 is reached. What the innermost
  // section holds matters too: at 31 sections a number still passes and a string does not. Going
  // through arrays uses up the limit faster, 18 levels against 31. A change to the reader's call
  // structure can move these numbers.
  const case_t cases[] = {
    {"31 sections, number", 31, false, "04016b0801", true},
    {"31 sections, empty", 31, false, "00", true},
    {"30 sections, string", 30, false, "04016b0a00", true},
    {"31 sections, string", 31, false, "04016b0a00", false},
    {"32 sections, empty", 32, false, "00", false},
    {"18 arrays, number", 18, true, "04016b0801", true},
    {"18 arrays, empty", 18, true, "00", true},
    {"19 arrays, empty", 19, true, "00", false},
  };
  for (const auto& c : cases)
  {
    std::string body = from_hex(c.innermost_hex);
    // Built from the inside out: each pass wraps the body in one more entry "s", either a section
    // (0c) or an array holding one section (8c 04).
    for (int i = 0; i < c.levels; ++i)
      body = from_hex(c.through_arrays ? "0401738c04" : "0401730c") + body;
    records rec;
    portable_storage ps;
    EXPECT_EQ(c.accepted, ps.load_from_binary(as_span(from_hex(header_hex) + body))) << c.what;
    if (!c.accepted)
    {
      EXPECT_EQ("Exception at [portable_storage::load_from_binary], what="
                "Wrong blob data in portable storage: recursion limitation (100) exceeded",
        last_line(rec))
        << c.what;
    }
  }
}

TEST(binary_format, every_written_tree_reads_back_equal)
{
  const std::uint64_t seed = 20261215;
  // The generator runs on across the rounds, so the tree of a failing round can only be rebuilt by
  // replaying the earlier rounds from the same seed.
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 200; ++round)
  {
    portable_storage ps;
    // Depth 3 allows sections up to three levels below the root. The trees hold no arrays of
    // arrays, which the reader refuses as soon as they have an item.
    fill_random(ps, ps.root(), rng, 3);
    const std::string bytes = to_binary(ps);
    portable_storage back;
    ASSERT_TRUE(back.load_from_binary(as_span(bytes))) << "seed " << seed << " round " << round;
    // Comparing the bytes as well as the trees catches differences that equality would pass over,
    // such as 0.0 against -0.0.
    ASSERT_EQ(bytes, to_binary(back)) << "seed " << seed << " round " << round;
    EXPECT_EQ(ps.root_section(), back.root_section()) << "seed " << seed << " round " << round;
  }
}

TEST(binary_format, reader_takes_every_varint_width_of_the_known_answers)
{
  // A string length the input cannot satisfy is echoed in the refusal, which
  // shows what the reader made of each varint.
  struct case_t
  {
    const char* hex;
    const char* message;
  };
  // The varint is the last thing in the input, so zero bytes remain and any non-zero length must
  // fail. For b1 04 the reader takes 0x04b1 = 1201, drops the two width bits and reports 300.
  const case_t cases[] = {
    {"14", "string len count value 5 goes out of remain storage len 0"},
    {"fc", "string len count value 63 goes out of remain storage len 0"},
    {"0101", "string len count value 64 goes out of remain storage len 0"},
    {"b104", "string len count value 300 goes out of remain storage len 0"},
    {"fdff", "string len count value 16383 goes out of remain storage len 0"},
    {"02000100", "string len count value 16384 goes out of remain storage len 0"},
    {"0300000001000000", "string len count value 1073741824 goes out of remain storage len 0"},
    {"1700000000000000", "string len count value 5 goes out of remain storage len 0"},
    {"feffffff", "string len count value 1073741823 goes out of remain storage len 0"},
    {"02286bee", "string len count value 1000000000 goes out of remain storage len 0"},
    // 1999999999 passes the cap and then needs that many bytes; one more is over the cap.
    {"ff4fd6dc01000000", "string len count value 1999999999 goes out of remain storage len 0"},
    {"0350d6dc01000000", "to big string len value in storage: 2000000000"},
    {"ffffffffffffffff", "to big string len value in storage: 4611686018427387903"},
  };
  for (const auto& c : cases)
  {
    records rec;
    portable_storage ps;
    EXPECT_FALSE(ps.load_from_binary(as_span(from_hex(header_hex + "0401610a" + c.hex)))) << c.hex;
    EXPECT_EQ(std::string("Exception at [portable_storage::load_from_binary], what=") + c.message, last_line(rec))
      << c.hex;
  }

  // The 10-byte empty tree reads back as an empty tree, and 00 as a length is an empty string.
  portable_storage empty;
  // An entry set beforehand shows that loading an empty tree clears the root instead of merging
  // into it.
  empty.set_value("stale", true, nullptr);
  ASSERT_TRUE(empty.load_from_binary(as_span(from_hex(header_hex + "00"))));
  EXPECT_TRUE(empty.root_section().m_entry_map.empty());
  portable_storage one;
  ASSERT_TRUE(one.load_from_binary(as_span(from_hex(header_hex + "0401610a00"))));
  EXPECT_EQ(storage_entry(std::string()), one.root_section().m_entry_map.at("a"));
}

TEST(binary_format, reader_builds_the_tree_operations_array_alternatives)
{
  // Arrays of sections under index 12 (never the default 0), an empty array of arrays under 13.
  portable_storage ps;
  ASSERT_TRUE(ps.load_from_binary(as_span(from_hex(header_hex + "08" "01618c0400" "01628d00"))));
  // The writer gives a default array_entry the same code, 8c, so the bytes cannot tell the two
  // apart and the reader has to settle on one alternative.
  EXPECT_EQ(ARRAY_OF_SECTIONS_INDEX, std::get<array_entry>(ps.root_section().m_entry_map.at("a")).index());
  EXPECT_EQ(ARRAY_OF_ARRAYS_INDEX, std::get<array_entry>(ps.root_section().m_entry_map.at("b")).index());
  // So an array read from bytes takes further sections like one built in memory.
  section* child = nullptr;
  harray a = ps.get_first_section("a", child, nullptr);
  ASSERT_NE(nullptr, a);
  EXPECT_TRUE(ps.insert_next_section(a, child));
}

TEST(binary_format, limits_count_single_sections_strings_and_all_fields)
{
  constexpr std::size_t L = 196608;
  struct case_t
  {
    const char* what;
    portable_storage::limits_t limits;
    std::string body;
    const char* refusal;  // null when accepted
  };
  // The root section itself is not counted as a section, but its entries count as fields. In
  // "fields in array items" the root declares 1 and each of the two items 1, so the second item
  // brings the total to 3 and is refused at limit 2. The extra 0000 after the string arrays is
  // padding for the size sanity check, which wants two bytes per string.
  const case_t cases[] = {
    // sections: single section values count one each, at any depth; arrays their whole count
    {"2 section values, limit 2", {2, L, L}, from_hex("08" "01610c00" "01620c00"), nullptr},
    {"3 section values, limit 2", {2, L, L}, from_hex("0c" "01610c00" "01620c00" "01630c00"), "Too many objects"},
    {"nested section values, limit 2", {2, L, L}, from_hex("04" "01610c04" "01620c04" "01630c00"), "Too many objects"},
    {"array of 2 and a value, limit 3", {3, L, L}, from_hex("08" "01618c080000" "01620c00"), nullptr},
    {"array of 2 and 2 values, limit 3", {3, L, L}, from_hex("0c" "01618c080000" "01620c00" "01630c00"),
     "Too many objects"},
    {"value then array over the rest, limit 3", {3, L, L}, from_hex("08" "01610c00" "01628c0c000000"),
     "Too many objects"},
    // strings: values count one each, arrays their whole count; names never
    {"2 string values, limit 2", {L, L, 2}, from_hex("08" "01610a00" "01620a00"), nullptr},
    {"3 string values, limit 2", {L, L, 2}, from_hex("0c" "01610a00" "01620a00" "01630a00"), "Too many strings"},
    {"array of 2 strings, limit 2", {L, L, 2}, from_hex("04" "01618a080000" "0000"), nullptr},
    {"string then array of 2, limit 2", {L, L, 2}, from_hex("08" "01610a00" "01628a080000" "0000"),
     "Too many strings"},
    // fields: declared counts summed over all sections, the root's included
    {"3 fields in all, limit 3", {L, 3, L}, from_hex("08" "01610c04" "01780801" "01620801"), nullptr},
    {"4 fields in all, limit 3", {L, 3, L}, from_hex("08" "01610c08" "017808010179080101620801"),
     "Too many object fields"},
    {"fields in array items count, limit 2", {L, 2, L}, from_hex("04" "01618c08" "04" "01780801" "04" "01780801"),
     "Too many object fields"},
    {"zero limits, empty root", {0, 0, 0}, from_hex("00"), nullptr},
  };
  for (const auto& c : cases)
  {
    records rec;
    portable_storage ps;
    const bool ok = ps.load_from_binary(as_span(from_hex(header_hex) + c.body), &c.limits);
    EXPECT_EQ(c.refusal == nullptr, ok) << c.what;
    if (c.refusal)
    {
      EXPECT_EQ(std::string("Exception at [portable_storage::load_from_binary], what=") + c.refusal, last_line(rec))
        << c.what;
    }
  }
}

TEST(binary_format, depth_guard_through_announced_arrays)
{
  // An array announced with 0d costs one level more per section than a bare one.
  for (const int levels : {15, 16})
  {
    std::string body = from_hex("00");
    for (int i = 0; i < levels; ++i)
      body = from_hex("0401730d8c04") + body;
    records rec;
    portable_storage ps;
    const bool accepted = levels == 15;
    EXPECT_EQ(accepted, ps.load_from_binary(as_span(from_hex(header_hex) + body))) << levels;
    if (!accepted)
    {
      EXPECT_EQ("Exception at [portable_storage::load_from_binary], what="
                "Wrong blob data in portable storage: recursion limitation (100) exceeded",
        last_line(rec));
    }
  }
}
}  // namespace binary_format_test
}
