/*
 * Checks portable_binary_iarchive against bytes spelled out by hand, so the stored format itself
 * is pinned and not just a round trip. Most tests put a header in front of a body, open the
 * archive on a string stream and compare the loaded value or the exception code; some also compare
 * such bytes with the output of legacy_writers. The archive reads its header in the constructor,
 * so loads start at the first byte of the body, and a load that takes too many or too few bytes
 * shifts whatever follows it.
 */
#include "legacy_writers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/archive_exception.hpp>

#include "blob_literals.h"
#include "cryptonote_basic/legacy_chain_types.h"
#include "serialization/legacy/portable_binary_iarchive.h"

namespace
{
namespace legacy_portable_binary_iarchive_test
{
namespace
{
  using blob_literals::bytes;
  using boost::archive::archive_exception;
  using boost::archive::portable_binary_iarchive;
  using boost::archive::portable_binary_iarchive_exception;

  const std::string signature = "serialization::archive";

  // The header as the portable writer lays it out: the signature as a
  // string (portable length), the library version, the flags byte.
  std::string header(int flags_byte = 0, const std::string &version = bytes({0x01, 0x11}))
  {
    // The 22 characters of the signature fit in one magnitude byte, so its length is stored as 01
    // 16. The default version 01 11 is 17 in the same encoding.
    return bytes({0x01, static_cast<int>(signature.size())}) + signature + version +
           std::string(1, static_cast<char>(flags_byte));
  }

  // The exception code of loading `bytes`, or no_exception.
  template <class F>
  archive_exception::exception_code failure_of(F &&load)
  {
    try
    {
      load();
    }
    catch (const archive_exception &e)
    {
      return e.code;
    }
    return archive_exception::no_exception;
  }

  // True only if the load itself is refused for its width, with both the portable code and the
  // message matching. The archive is built outside the try, so a bad header escapes as an
  // exception and cannot pass for a refusal; a load that succeeds gives false.
  bool is_width_refusal(const std::string &input, unsigned width)
  {
    std::istringstream is(header() + input);
    portable_binary_iarchive ar(is);
    uint64_t v = 0;
    try
    {
      ar.load_integer(v, width);
    }
    catch (const portable_binary_iarchive_exception &e)
    {
      return e.portable_code == portable_binary_iarchive_exception::incompatible_integer_size &&
             std::string(e.what()) == "integer cannot be represented";
    }
    return false;
  }

  crypto::public_key key_of(unsigned char fill)
  {
    crypto::public_key k;
    std::memset(k.data, fill, sizeof(k.data));
    return k;
  }
}

TEST(legacy_portable_archive, integer_encoding_table)
{
  // The first byte is a signed count of the magnitude bytes that follow, negative for a negative
  // value, and a lone 00 is zero. So ff 01 is one byte of magnitude 1, negated to -1, which a
  // uint64_t holds as UINT64_MAX; fe 00 01 is two bytes, 0x0100, negated to -256. Leading zero
  // bytes are allowed: f8 01 and seven zeros is again -1.
  struct case_t
  {
    std::string input;
    unsigned width;
    bool big_endian;
    uint64_t value;
    size_t consumed;
  } cases[] = {
    {bytes({0x00}), 8, false, 0, 1},
    {bytes({0x00}), 1, false, 0, 1},
    {bytes({0xff, 0x01}), 8, false, UINT64_MAX, 2},
    {bytes({0x02, 0x34, 0x12}), 8, false, 0x1234, 3},
    {bytes({0x02, 0x34, 0x12}), 8, true, 0x3412, 3},
    {bytes({0x01, 0x02}), 1, false, 2, 2},
    {bytes({0x05, 0x01, 0x02, 0x03, 0x04, 0x05}), 8, false, 0x0504030201ull, 6},
    {bytes({0x05, 0x01, 0x02, 0x03, 0x04, 0x05}), 8, true, 0x0102030405ull, 6},
    {bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 8, false, UINT64_MAX, 9},
    {bytes({0xf8, 0x01, 0, 0, 0, 0, 0, 0, 0}), 8, false, UINT64_MAX, 9},
    {bytes({0xfe, 0x00, 0x01}), 8, false, static_cast<uint64_t>(-256), 3},
    {bytes({0x04, 0xff, 0xff, 0xff, 0xff}), 4, false, 0xffffffffull, 5},
  };
  for (const case_t &c : cases)
  {
    const std::string trailer = "xyz";
    // Flag 0x40 marks the magnitude bytes as big endian, so 02 34 12 loads as 0x3412 with it and
    // as 0x1234 without.
    std::istringstream is(header(c.big_endian ? 0x40 : 0x00) + c.input + trailer);
    portable_binary_iarchive ar(is);
    // Preset to a value no row expects, so the zero rows pass only if the load really stores a
    // zero.
    uint64_t v = 12345;
    ar.load_integer(v, c.width);
    EXPECT_EQ(v, c.value) << c.width;
    // Draining the stream shows how far the load read: here each row's input is consumed whole, so
    // just the trailer may be left. One byte too many or too few would show up in this string.
    std::string rest((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, c.input.substr(c.consumed) + trailer) << c.width;
  }
}

TEST(legacy_portable_archive, integer_wider_than_its_field_is_refused)
{
  // The refusal depends on the count byte against the field width, whatever its sign: fb is -5,
  // and five bytes do not fit a field of 4, just as 05 does not. The same five bytes pass with a
  // width of 8.
  struct case_t
  {
    std::string input;
    unsigned width;
    bool refused;
  } cases[] = {
    {bytes({0x05, 1, 2, 3, 4, 5}), 4, true},
    {bytes({0x05, 1, 2, 3, 4, 5}), 8, false},
    {bytes({0xfb, 1, 2, 3, 4, 5}), 4, true},
    {bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 8, true},
    {bytes({0x02, 1, 2}), 1, true},
    {bytes({0x03, 1, 2, 3}), 2, true},
    {bytes({0x80}), 8, true}, // -128: far past any width
  };
  for (const case_t &c : cases)
    EXPECT_EQ(is_width_refusal(c.input, c.width), c.refused) << c.width;
}

TEST(legacy_portable_archive, typed_loads_narrow_to_their_field)
{
  // The values lie back to back in one stream, so a load that takes the wrong number of bytes
  // spoils the ones after it. The int32 minimum is stored as fc, four bytes negated, with
  // magnitude 0x80000000.
  std::istringstream is(header() + bytes({0xff, 0x01,                   // int32 -1
                                          0xfc, 0x00, 0x00, 0x00, 0x80, // int32 minimum
                                          0xff, 0x01,                   // uint32 from -1
                                          0x01, 0x02,                   // bool true from 2
                                          0x00,                         // bool false
                                          0x05,                         // one raw byte
                                          0x03, 'a', 'b', 'c',          // uint32 of three bytes
                                          0x01, 0x03, 'x', 'y', 'z'}));
  portable_binary_iarchive ar(is);
  int32_t a = 0, b = 0;
  uint32_t c = 0;
  bool d = false, e = true;
  unsigned char f = 0;
  ar >> a >> b >> c >> d >> e >> f;
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, INT32_MIN);
  EXPECT_EQ(c, 0xffffffffu);
  EXPECT_TRUE(d);
  EXPECT_FALSE(e);
  // An unsigned char is stored raw with no count in front, so this 05 is the value and not the
  // start of a five-byte integer.
  EXPECT_EQ(f, 0x05);
  // A 32-bit field given three magnitude bytes reads them; a string is a
  // portable length then raw bytes.
  uint32_t g = 0;
  std::string s;
  ar >> g >> s;
  // The bytes 61 62 63 come lowest first, which gives 0x636261.
  EXPECT_EQ(g, 0x636261u);
  EXPECT_EQ(s, "xyz");
}

TEST(legacy_portable_archive, stream_ending_inside_a_value_is_an_input_stream_error)
{
  // In order: no count byte at all, one of two magnitude bytes, and two of eight for a negative
  // value. The header is whole each time, so the error comes from the load and not from the
  // constructor.
  const std::string cases[] = {
    "",
    bytes({0x02, 0x34}),
    bytes({0xf8, 0x01, 0x02}),
  };
  for (const std::string &input : cases)
  {
    EXPECT_EQ(failure_of([&] {
                std::istringstream is(header() + input);
                portable_binary_iarchive ar(is);
                uint64_t v = 0;
                ar >> v;
              }),
              archive_exception::input_stream_error)
      << input.size();
  }
  EXPECT_EQ(failure_of([&] {
              // The length promises five characters and two follow.
              std::istringstream is(header() + bytes({0x01, 0x05, 'a', 'b'}));
              portable_binary_iarchive ar(is);
              std::string s;
              ar >> s;
            }),
            archive_exception::input_stream_error);
}

TEST(legacy_portable_archive, header_accepts_any_library_version_and_keeps_its_own)
{
  // Stored versions 0, 5, 17 and 65535; the last takes two magnitude bytes, the widest the header
  // accepts here.
  const std::string versions[] = {
    bytes({0x00}),
    bytes({0x01, 0x05}),
    bytes({0x01, 0x11}),
    bytes({0x02, 0xff, 0xff}),
  };
  for (const std::string &version : versions)
  {
    // A byte vector carries an item version whatever the stored library
    // version said.
    std::istringstream is(header(0, version) + bytes({0x01, 0x02, 0x00, 0xaa, 0xbb}));
    portable_binary_iarchive ar(is);
    // The archive reports the version of the Boost it is built with, not the one found in the
    // file, so the layout it expects does not change with the header.
    EXPECT_EQ(ar.get_library_version(), boost::archive::BOOST_ARCHIVE_VERSION());
    std::vector<uint8_t> v;
    // The body reads as count 2 (01 02), item version 0 (00), then the raw bytes aa and bb.
    ar >> v;
    EXPECT_EQ(v, (std::vector<uint8_t>{0xaa, 0xbb}));
  }
}

TEST(legacy_portable_archive, header_failures)
{
  // A signature of the wrong length or text is invalid_signature, but one cut short, 19 of the 22
  // characters promised, is a stream error. A version of three magnitude bytes is too wide and
  // ends as other_exception.
  struct case_t
  {
    std::string input;
    // Flags for the constructor. With no_header the signature and version are not expected, yet
    // the flags byte still is: empty input fails, and a single 40 is enough.
    unsigned flags;
    archive_exception::exception_code code;
  } cases[] = {
    {"", 0, archive_exception::input_stream_error},
    {bytes({0x01, 0x16}) + "serialization::archivX" + bytes({0x01, 0x11, 0x00}), 0,
     archive_exception::invalid_signature},
    {bytes({0x01, 0x15}) + "serialization::archiv" + bytes({0x01, 0x11, 0x00}), 0,
     archive_exception::invalid_signature},
    {bytes({0x01, 0x16}) + "serialization::arch", 0, archive_exception::input_stream_error},
    {header().substr(0, header().size() - 1), 0, archive_exception::input_stream_error},
    {bytes({0x01, 0x16}) + signature + bytes({0x03, 1, 2, 3, 0x00}), 0, archive_exception::other_exception},
    {"", boost::archive::no_header, archive_exception::input_stream_error},
    {bytes({0x40}), boost::archive::no_header, archive_exception::no_exception},
    {header(0x40), 0, archive_exception::no_exception},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(failure_of([&] {
                std::istringstream is(c.input);
                portable_binary_iarchive ar(is, c.flags);
              }),
              c.code)
      << c.input.size();
  }
}

TEST(legacy_portable_archive, flags_byte_is_kept_in_the_upper_byte)
{
  // A flags byte of 0x40 is reported as 0x4000 and 0xc1 as 0xc100. Values above 127 are included
  // because widening them through a signed char would set higher bits as well.
  for (int flags_byte : {0x00, 0x40, 0x80, 0xc1})
  {
    std::istringstream is(header(flags_byte));
    portable_binary_iarchive ar(is);
    EXPECT_EQ(ar.stored_flags(), flags_byte << 8);
  }
  std::istringstream is(bytes({0x40}));
  portable_binary_iarchive ar(is, boost::archive::no_header);
  EXPECT_EQ(ar.stored_flags(), 0x4000);
}

TEST(legacy_portable_archive, header_matches_boosts_example_writer)
{
  crypto::public_key k = key_of(0x11);
  const std::string written = legacy_writers::write_portable(k);
  const int lv = boost::archive::BOOST_ARCHIVE_VERSION();
  // The expected header spells the version as 01 and one byte, so the comparison below holds only
  // while the version stays this small.
  ASSERT_LT(lv, 128);
  // The default header has the same length as the written one, 27 bytes, since both versions take
  // two bytes; that makes its size usable for cutting off the header.
  EXPECT_EQ(written.substr(0, header().size()), header(0, bytes({0x01, lv})));
  const std::string big = legacy_writers::write_portable_big_endian(k);
  EXPECT_EQ(big.substr(0, header().size()), header(0x40, bytes({0x01, lv})));
}

// The first object of a class carries its class header (tracking flag, then
// version); later ones of that class carry none, wherever they stand.
TEST(legacy_portable_archive, class_header_only_before_the_first_object_of_a_class)
{
  const std::string key1(32, '\x11'), key2(32, '\x22');
  // Reads as tracking flag 00, version 00, array count 01 20 (32) and the key's bytes; the second
  // key starts straight at its count.
  const std::string body = bytes({0x00, 0x00, 0x01, 0x20}) + key1 + bytes({0x01, 0x20}) + key2;

  std::istringstream is(header() + body);
  portable_binary_iarchive ar(is);
  crypto::public_key a{}, b{};
  ar >> a >> b;
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a.data), 32), key1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), 32), key2);

  crypto::public_key wa = key_of(0x11), wb = key_of(0x22);
  const int lv = boost::archive::BOOST_ARCHIVE_VERSION();
  EXPECT_EQ(legacy_writers::write_portable(wa, wb), header(0, bytes({0x01, lv})) + body);
}

TEST(legacy_portable_archive, fixed_size_array_counts)
{
  // The stored count may be smaller than the 32 bytes of the key but not larger.
  struct case_t
  {
    int count;
    archive_exception::exception_code code;
  } cases[] = {
    {0, archive_exception::no_exception},
    {31, archive_exception::no_exception},
    {32, archive_exception::no_exception},
    {33, archive_exception::array_size_too_short},
  };
  for (const case_t &c : cases)
  {
    // The fill 0xee differs from the stored 0x5a, so bytes the load did not touch can be told
    // apart. With a count of 31, the last byte must still be 0xee.
    crypto::public_key k = key_of(0xee);
    const std::string body = bytes({0x00, 0x00, 0x01, c.count}) + std::string(c.count, '\x5a');
    EXPECT_EQ(failure_of([&] { legacy_writers::read<portable_binary_iarchive>(header() + body, k); }), c.code);
    if (c.code != archive_exception::no_exception)
      continue;
    for (int i = 0; i < 32; ++i)
      EXPECT_EQ(k.data[i], i < c.count ? 0x5a : 0xee) << c.count << " " << i;
  }
}

// Variants are always tracked: each carries an object id, the first one
// after its class header. An id naming an object already read stands for
// that object and nothing else of it is stored.
TEST(legacy_portable_archive, variants_carry_object_ids)
{
  // vector<txin_v>: class header, count 3, item version; then
  // [header: tracking true (01 01), version 0][id 0][index 0]
  // [txin_gen header 00 00][height 5]
  // [id 1][index 3][txin_to_key ...]
  // [id 0]: a reference to the first, nothing else follows.
  const std::string body =
    bytes({0x00, 0x00, 0x01, 0x03, 0x00}) + bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x05}) +
    bytes({0x01, 0x01, 0x01, 0x03, 0x00, 0x00, 0x01, 0x07,  // id 1, index 3, header, amount 7
           0x01, 0x02, 0x00, 0x01, 0x09, 0x01, 0x0a, // key_offsets [9, 10], no class header
           0x00, 0x00, 0x01, 0x20}) +
    std::string(32, '\x33') + bytes({0x00}) + bytes({0x01, 0x2a});

  std::istringstream is(header() + body);
  portable_binary_iarchive ar(is);
  std::vector<cryptonote::txin_v> vin;
  uint64_t after = 0;
  ar >> vin >> after;
  ASSERT_EQ(vin.size(), 3u);
  EXPECT_EQ(boost::get<cryptonote::txin_gen>(vin[0]).height, 5u);
  const auto &in = boost::get<cryptonote::txin_to_key>(vin[1]);
  EXPECT_EQ(in.amount, 7u);
  EXPECT_EQ(in.key_offsets, (std::vector<uint64_t>{9, 10}));
  EXPECT_EQ(in.k_image.data[31], 0x33);
  // The third entry was stored as id 0 alone, so it must come out as the same alternative as the
  // first, txin_gen at index 0.
  EXPECT_EQ(vin[2].which(), 0);
  // The 42 (01 2a) stored right after the reference loads correctly only if the reference took its
  // single byte and nothing more.
  EXPECT_EQ(after, 42u);

  // The writer lays out two variants the same way: the second has an id
  // and no class header.
  std::vector<cryptonote::txin_v> two = {cryptonote::txin_gen{5}, cryptonote::txin_gen{6}};
  // After the vector's header, count 2 and item version come the tracking flag 01 01, version 00,
  // id 00, index 00, the txin_gen header 00 00 and height 01 05. The second entry is just id 01
  // 01, index 00 and height 01 06, since both classes have had their headers by then.
  const std::string written = legacy_writers::write_portable(two);
  EXPECT_EQ(written.substr(header().size()), bytes({0x00, 0x00, 0x01, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                                                    0x00, 0x01, 0x05, 0x01, 0x01, 0x00, 0x01, 0x06}));
}

TEST(legacy_portable_archive, class_name_longer_than_the_limit_is_refused)
{
  struct case_t
  {
    // Lengths go in one magnitude byte, so even the zero row is written as 01 00, which loads as 0
    // like a lone 00. The limit lies between 127, accepted, and 128, refused.
    int length;
    archive_exception::exception_code code;
  } cases[] = {
    {0, archive_exception::no_exception},
    {127, archive_exception::no_exception},
    {128, archive_exception::invalid_class_name},
    {255, archive_exception::invalid_class_name},
  };
  for (const case_t &c : cases)
  {
    const std::string input = header() + bytes({0x01, c.length}) + std::string(c.length, 'n');
    EXPECT_EQ(failure_of([&] {
                std::istringstream is(input);
                portable_binary_iarchive ar(is);
                char name[BOOST_SERIALIZATION_MAX_KEY_SIZE + 1];
                boost::archive::class_name_type t(name);
                ar.load_override(t);
                // Reached only when the load did not throw. The buffer starts uninitialised, so
                // the comparison also needs the load to write the terminating zero, even for an
                // empty name.
                EXPECT_EQ(std::string(name), std::string(c.length, 'n'));
              }),
              c.code)
      << c.length;
  }
}

TEST(legacy_portable_archive, huge_counts_fail_on_the_missing_bytes_not_on_allocation)
{
  // The counts are 2^63 - 1 and 2^32, each far beyond the few bytes that follow.
  const std::string counts[] = {
    bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
    bytes({0x05, 0x00, 0x00, 0x00, 0x00, 0x01}),
  };
  for (const std::string &count : counts)
  {
    // failure_of catches only archive exceptions, so a std::bad_alloc or std::length_error from
    // sizing the vector by its count would escape and fail the test. Elements have to be read
    // before memory for the whole count is claimed.
    EXPECT_EQ(failure_of([&] {
                std::vector<uint8_t> v;
                legacy_writers::read<portable_binary_iarchive>(header() + count + bytes({0x00, 1, 2, 3}), v);
              }),
              archive_exception::input_stream_error);
    // The bytes after the count are item version 00, the key's class header 00 00 and its array
    // count 01 20; the stream ends where the first key's 32 bytes should begin.
    EXPECT_EQ(failure_of([&] {
                std::vector<crypto::public_key> v;
                legacy_writers::read<portable_binary_iarchive>(
                  header() + bytes({0x00, 0x00}) + count + bytes({0x00, 0x00, 0x00, 0x01, 0x20}), v);
              }),
              archive_exception::input_stream_error);
    EXPECT_EQ(failure_of([&] {
                std::string s;
                legacy_writers::read<portable_binary_iarchive>(header() + count + "abc", s);
              }),
              archive_exception::input_stream_error);
  }
}
}  // namespace legacy_portable_binary_iarchive_test
}
