/*
 * Holds the binary archive to known bytes in both directions: varints in groups of seven bits,
 * fixed-width little-endian integers, raw blobs, and the lengths and counts in front of strings
 * and sequences. Readers run over a pointer and a size; writers go to a stream, to a memory range,
 * or to a bare counter. Failures show in the archive's good flag, which stays down once it has
 * dropped, so the tests read first, ask good() afterwards and take a new archive for each input.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "blob_literals.h"
#include "serialization/binary_archive.h"
#include "serialization/containers.h"
#include "serialization/serialization.h"

namespace
{
namespace binary_archive_test
{
namespace
{
  using blob_literals::bytes;

  // Nine bytes of 0xff carry 9 * 7 = 63 one-bits and each asks for more, so the tenth byte
  // supplies bit 63 and up. A last byte of 1 completes UINT64_MAX; 2 would be bit 64 and does not
  // fit.
  std::string nine_ff_then(int last)
  {
    std::string s(9, '\xff');
    s.push_back(static_cast<char>(last));
    return s;
  }

  template <class T>
  std::string write_varint(T v)
  {
    // The value keeps its own type on the way into the archive, so narrow integers are tested as
    // such and not widened to 64 bits first.
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    ar.serialize_varint(v);
    return ss.str();
  }
}

TEST(binary_archive, varint_writes_shortest_form)
{
  // Low groups come first, and the top bit of a byte says that another follows. 300 is 2 * 128 +
  // 44, so it is written as 44 | 0x80 = 0xac and then 0x02. 0xffffffff fills four groups with 28
  // bits and leaves 0x0f for the fifth.
  struct case_t
  {
    uint64_t value;
    std::string expected;
  } cases[] = {
    {0, bytes({0x00})},
    {127, bytes({0x7f})},
    {128, bytes({0x80, 0x01})},
    {300, bytes({0xac, 0x02})},
    {1u << 14, bytes({0x80, 0x80, 0x01})},
    {0xffffffffu, bytes({0xff, 0xff, 0xff, 0xff, 0x0f})},
    {UINT64_MAX, nine_ff_then(0x01)},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(write_varint(c.value), c.expected) << c.value;
  EXPECT_EQ(write_varint(uint8_t(255)), bytes({0xff, 0x01}));
  EXPECT_EQ(write_varint(uint32_t(0xffffffffu)), bytes({0xff, 0xff, 0xff, 0xff, 0x0f}));
}

TEST(binary_archive, varint_reader_accepts_only_minimal_values_that_fit)
{
  // A closing zero group is refused, as 0x80 0x00 would be a second form of 0. The last byte must
  // also fit the width: at 32 bits the fifth holds bits 28 to 31, so 0x0f passes and 0x10 does
  // not; at 8 bits the second holds just bit 7, so 0x80 0x02, which is 256, fails.
  struct case_t
  {
    int width;
    std::string input;
    bool ok;
    uint64_t value;
    size_t left; // bytes left after the read (meaningful when ok)
  } cases[] = {
    {64, bytes({0x00}), true, 0, 0},
    {64, bytes({0x80, 0x01}), true, 128, 0},
    {64, bytes({0x80, 0x00}), false, 0, 0},
    {64, bytes({0xac, 0x02, 0x07}), true, 300, 1},
    {32, bytes({0xff, 0xff, 0xff, 0xff, 0x0f}), true, 0xffffffffu, 0},
    {32, bytes({0xff, 0xff, 0xff, 0xff, 0x10}), false, 0, 0},
    {64, nine_ff_then(0x01), true, UINT64_MAX, 0},
    {64, nine_ff_then(0x02), false, 0, 0},
    {8, bytes({0xff, 0x01}), true, 255, 0},
    {8, bytes({0x80, 0x01}), true, 128, 0},
    {8, bytes({0x80, 0x02}), false, 0, 0},
    {8, bytes({0xff, 0x00}), false, 0, 0},
    {64, bytes({0xff, 0x7f}), true, 16383, 0},
    // A continuation bit at the very end of the input still succeeds, with
    // the groups read so far.
    {64, bytes({0x80}), true, 0, 0},
    {64, bytes({0x81, 0x80}), true, 1, 0},
    {64, bytes({0x80, 0x80}), true, 0, 0},
    {64, bytes({0xff, 0xff}), true, 16383, 0},
    {64, std::string(9, '\xff'), true, UINT64_MAX >> 1, 0},
    {32, bytes({0x80}), true, 0, 0},
    {32, bytes({0xff, 0xff, 0xff, 0xff}), true, 0x0fffffffu, 0},
    {8, bytes({0x80}), true, 0, 0},
    // The width and zero-group rules still hold on the last byte.
    {32, bytes({0xff, 0xff, 0xff, 0xff, 0x8f}), false, 0, 0},
    {64, std::string(10, '\xff'), false, 0, 0},
    {8, bytes({0x80, 0x81}), false, 0, 0},
    {64, "", false, 0, 0},
    {32, "", false, 0, 0},
  };
  for (const case_t &c : cases)
  {
    binary_archive<false> ar(c.input.data(), c.input.size());
    uint64_t got = 0;
    // The type of the variable sets the limit the reader applies, so each width needs a variable
    // of its own.
    if (c.width == 8)
    {
      uint8_t v = 0;
      ar.serialize_varint(v);
      got = v;
    }
    else if (c.width == 32)
    {
      uint32_t v = 0;
      ar.serialize_varint(v);
      got = v;
    }
    else
      ar.serialize_varint(got);
    EXPECT_EQ(ar.good(), c.ok) << c.width << " " << c.input.size();
    if (c.ok)
    {
      EXPECT_EQ(got, c.value);
      EXPECT_EQ(ar.remaining_bytes(), c.left);
    }
  }
}

TEST(binary_archive, a_varint_cut_off_by_the_end_succeeds_with_its_groups)
{
  const std::string in = bytes({0x81, 0x80});
  binary_archive<false> ar(in.data(), in.size());
  // A start value other than 0 or 1 shows that the cut-off read really stores its result.
  uint64_t v = 77;
  ar.serialize_varint(v);
  EXPECT_TRUE(ar.good());
  EXPECT_EQ(v, 1u) << "the groups read before the input ended";
  EXPECT_TRUE(ar.eof());
  EXPECT_EQ(ar.remaining_bytes(), 0u);
}

// A length or count cut off by the end of the input is the value of its
// groups, which then meets the usual bound against the bytes left.
TEST(binary_archive, a_length_or_count_cut_off_by_the_end_is_the_value_of_its_groups)
{
  // With no bytes left after the prefix, 0 is the one length that passes. 0xff 0xff gives 16383
  // and 0x81 0x80 gives 1, and both exceed the 0 bytes that remain.
  struct case_t
  {
    const char *what;
    std::string input;
    bool ok; // the groups read are 0: an empty string or sequence
  } cases[] = {
    {"one byte asking for more", bytes({0x80}), true},
    {"two bytes asking for more", bytes({0x80, 0x80}), true},
    {"a large value cut off", bytes({0xff, 0xff}), false},
    {"a value of 1 cut off", bytes({0x81, 0x80}), false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    {
      binary_archive<false> ar(c.input.data(), c.input.size());
      std::string s = "kept";
      EXPECT_EQ(do_serialize(ar, s), c.ok);
      EXPECT_EQ(s, c.ok ? "" : "kept");
    }
    {
      binary_archive<false> ar(c.input.data(), c.input.size());
      // The old element must go even when the count read is 0.
      std::vector<uint64_t> v{42};
      EXPECT_EQ(do_serialize(ar, v), c.ok);
      if (c.ok)
      {
        EXPECT_TRUE(v.empty());
      }
    }
  }
  // The last element of a sequence, cut off in the same way, is its groups.
  const struct
  {
    std::string input;
    uint64_t element;
  } last[] = {
    {bytes({0x01, 0x80}), 0},
    {bytes({0x01, 0x81, 0x80}), 1},
    {bytes({0x01, 0xff, 0xff}), 16383},
  };
  // The leading 0x01 is the count. It passes the bound because at least one byte follows, and the
  // element then takes all the rest of the input.
  for (const auto &c : last)
  {
    binary_archive<false> ar(c.input.data(), c.input.size());
    std::vector<uint64_t> v;
    ASSERT_TRUE(do_serialize(ar, v)) << c.input.size();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], c.element);
  }
}

TEST(binary_archive, fixed_integers_are_little_endian)
{
  std::ostringstream ss;
  binary_archive<true> ar(ss);
  ar.serialize_int(uint32_t(1));
  ar.serialize_int(uint64_t(256));
  ar.serialize_int(uint8_t(0xab));
  // Four bytes for 1, eight for 256 with the one in second place, and a single byte for 0xab:
  // thirteen in all, without lengths or padding.
  EXPECT_EQ(ss.str(), bytes({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xab}));

  // The reader is given a pointer, so the bytes need a named string that outlives it; ss.str()
  // alone is a temporary.
  const std::string in = ss.str();
  binary_archive<false> rd(in.data(), in.size());
  uint32_t a = 0;
  uint64_t b = 0;
  uint8_t c = 0;
  rd.serialize_int(a);
  rd.serialize_int(b);
  rd.serialize_int(c);
  EXPECT_TRUE(rd.good());
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 256u);
  EXPECT_EQ(c, 0xab);
  EXPECT_TRUE(rd.eof());
}

TEST(binary_archive, short_reads_fail_and_consume_the_rest)
{
  const std::string three = bytes({1, 2, 3});
  {
    binary_archive<false> ar(three.data(), three.size());
    // Three bytes cannot fill four. The target ends as 0, neither its old 77 nor a value made of
    // the bytes present.
    uint32_t v = 77;
    ar.serialize_int(v);
    EXPECT_FALSE(ar.good());
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(ar.eof());
  }
  {
    const std::string ten(10, '\x5a');
    binary_archive<false> ar(ten.data(), ten.size());
    unsigned char dest[32];
    memset(dest, 0, sizeof(dest));
    // The ten bytes present are copied before the read is reported as failed, so a caller must not
    // take a partly filled buffer for a result.
    ar.serialize_blob(dest, sizeof(dest));
    EXPECT_FALSE(ar.good());
    EXPECT_TRUE(ar.eof());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dest), 10), ten);
    EXPECT_EQ(dest[10], 0);
  }
  {
    binary_archive<false> ar(nullptr, 0);
    unsigned char none = 0;
    ar.serialize_blob(&none, 0);
    EXPECT_TRUE(ar.good()) << "a zero-byte blob always succeeds";
    uint8_t v = 0;
    ar.serialize_int(v);
    EXPECT_FALSE(ar.good());
  }
  {
    binary_archive<false> ar(nullptr, 0);
    std::string s = "kept";
    EXPECT_FALSE(do_serialize(ar, s));
    EXPECT_EQ(s, "kept");
  }
}

TEST(binary_archive, failure_is_sticky_and_hides_remaining_bytes)
{
  // The varint is refused at its second byte, with 1, 2 and 3 still ahead of the cursor.
  const std::string in = bytes({0x80, 0x00, 1, 2, 3});
  binary_archive<false> ar(in.data(), in.size());
  uint64_t v = 0;
  ar.serialize_varint(v);
  EXPECT_FALSE(ar.good());
  EXPECT_EQ(ar.remaining_bytes(), 0u);
  EXPECT_FALSE(ar.eof()) << "eof only tells where the cursor is";
  uint8_t b = 0;
  // A read after a failure still moves the cursor and stores a byte, so a plausible value proves
  // nothing until good() has been asked.
  ar.serialize_int(b);
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(ar.good());
}

TEST(binary_archive, string_longer_than_input_is_refused_unchanged)
{
  // The length says 5 and four bytes follow. The bound is tested before the string is touched, so
  // the old text survives.
  const std::string in = bytes({5, 'a', 'b', 'c', 'd'});
  binary_archive<false> ar(in.data(), in.size());
  std::string s = "before";
  EXPECT_FALSE(do_serialize(ar, s));
  EXPECT_EQ(s, "before");
  EXPECT_FALSE(ar.good());
  EXPECT_EQ(ar.remaining_bytes(), 0u);
  EXPECT_FALSE(ar.eof()) << "the cursor stops just after the length";

  // The failed archive would stay failed, so the good input gets one of its own.
  const std::string ok = bytes({3, 'x', 'y', 'z'});
  binary_archive<false> ar2(ok.data(), ok.size());
  EXPECT_TRUE(do_serialize(ar2, s));
  EXPECT_EQ(s, "xyz");
}

TEST(binary_archive, writer_state_is_the_stream_state)
{
  std::ostringstream ss;
  binary_archive<true> ar(ss);
  EXPECT_TRUE(ar.good());
  // The writer's failure must reach the stream, so that code holding just the stream notices it.
  ar.set_fail();
  EXPECT_FALSE(ar.good());
  EXPECT_TRUE(ss.fail());
}

TEST(binary_archive, memory_writer_counts_and_writes_the_stream_bytes)
{
  // One record of every primitive, written onto a stream, counted, and
  // written onto a range of the counted size: the same bytes each way.
  auto write_all = [](binary_archive<true> &ar) {
    // Sizes in order: 2 for the varint, 4 for the integer, 1 for the tag, 3 for the blob, 0 for
    // the empty blob and 1 for the array count, 11 together.
    ar.serialize_varint(uint64_t(300));
    ar.serialize_int(uint32_t(0x01020304));
    ar.write_variant_tag(0xfe);
    ar.serialize_blob("abc", 3);
    ar.serialize_blob("", 0);
    ar.begin_array(2);
  };
  std::ostringstream ss;
  binary_archive<true> streamed(ss);
  write_all(streamed);
  ASSERT_TRUE(streamed.good());
  const std::string expected = bytes({0xac, 0x02, 4, 3, 2, 1, 0xfe, 'a', 'b', 'c', 2});
  EXPECT_EQ(ss.str(), expected);
  EXPECT_EQ(streamed.position(), static_cast<std::streamoff>(expected.size()));

  // A null pointer with size 0 selects counting: nothing is stored, yet the position advances and
  // the state stays good. A real pointer with size 0, as in the loop below, is a full range and
  // fails.
  binary_archive<true> counter(nullptr, 0);
  write_all(counter);
  EXPECT_TRUE(counter.good());
  EXPECT_EQ(counter.position(), static_cast<std::streamoff>(expected.size()));

  // A guard byte after the range shows that nothing is written past it.
  for (size_t room : {expected.size(), expected.size() - 1, size_t(0)})
  {
    std::string out(expected.size() + 1, '\x55');
    binary_archive<true> ranged(&out[0], room);
    write_all(ranged);
    EXPECT_EQ(ranged.good(), room == expected.size()) << room;
    EXPECT_EQ(out.back(), '\x55') << room;
    if (room == expected.size())
    {
      EXPECT_EQ(out.substr(0, room), expected);
      EXPECT_EQ(ranged.position(), static_cast<std::streamoff>(room));
    }
    else
    {
      // Where the position stops within a range that is too small is left open; it just may not
      // pass the end.
      EXPECT_LE(ranged.position(), static_cast<std::streamoff>(room)) << room;
    }
  }

  binary_archive<true> failed(nullptr, 0);
  failed.set_fail();
  EXPECT_FALSE(failed.good());
}
}  // namespace binary_archive_test
}
