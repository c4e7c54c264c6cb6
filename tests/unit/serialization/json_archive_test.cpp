/*
 * Pins the exact text that the writing json_archive puts into a stream, spaces and line breaks
 * included. One helper drives the archive call by call through an object holding a number and
 * arrays; the other passes a whole value through serialization::serialize; both return the
 * stream's text for comparison. The later tests call the archive directly for uncounted arrays,
 * blobs mixed with integers and a container over its limit.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "serialization/crypto.h"
#include "serialization/json_archive.h"
#include "serialization/serialization.h"

namespace
{
namespace json_archive_test
{
namespace
{
  std::string worked_example(bool indent)
  {
    std::ostringstream ss;
    json_archive<true> ar(ss, indent);
    const unsigned char a[2] = {0x0a, 0x0b}, b[2] = {0x0c, 0x0d};
    ar.begin_object();
    ar.tag("height");
    ar.serialize_int(uint64_t(2));
    ar.tag("key");
    ar.begin_array(2);
    ar.serialize_blob(a, 2);
    ar.delimit_array();
    ar.serialize_blob(b, 2);
    ar.end_array();
    ar.tag("extra");
    ar.begin_array(0);
    ar.end_array();
    ar.end_object();
    return ss.str();
  }

  template <class T>
  std::string dump(T &v, bool indent = true)
  {
    std::ostringstream ss;
    json_archive<true> ar(ss, indent);
    EXPECT_TRUE(serialization::serialize(ar, v));
    return ss.str();
  }
}

TEST(json_archive, worked_example_character_for_character)
{
  EXPECT_EQ(worked_example(true), "{\n"
                                  "  \"height\": 2, \n"
                                  "  \"key\": [ \"0a0b\", \"0c0d\"\n"
                                  "  ], \n"
                                  "  \"extra\": [ ]\n"
                                  "}");
  EXPECT_EQ(worked_example(false), "{\"height\": 2, \"key\": [ \"0a0b\", \"0c0d\"], \"extra\": [ ]}");
}

TEST(json_archive, containers_and_values)
{
  std::vector<uint8_t> extra{7, 200};
  EXPECT_EQ(dump(extra), "[ 7, 200\n]");
  std::vector<uint64_t> empty;
  EXPECT_EQ(dump(empty), "[ ]");
  std::vector<crypto::public_key> keys(1);
  EXPECT_EQ(dump(keys), "[ \"" + std::string(64, '0') + "\"\n]");
}

TEST(json_archive, uncounted_arrays_close_on_the_same_line_and_empty_objects_break)
{
  std::ostringstream ss;
  json_archive<true> ar(ss, true);
  ar.begin_object();
  ar.tag("fixed");
  // With no count given, the closing bracket stays on the line, as in [ 1, 2], while
  // begin_array(2) in worked_example moves it to a line of its own when indenting.
  ar.begin_array();
  ar.serialize_int(uint8_t(1));
  ar.delimit_array();
  ar.serialize_int(uint8_t(2));
  ar.end_array();
  ar.tag("nothing");
  ar.begin_object();
  ar.end_object();
  ar.end_object();
  EXPECT_EQ(ss.str(), "{\n  \"fixed\": [ 1, 2], \n  \"nothing\": {\n  }\n}");
}

TEST(json_archive, integers_print_decimal_after_a_blob)
{
  std::ostringstream ss;
  json_archive<true> ar(ss, false);
  const unsigned char b = 0xff;
  ar.serialize_blob(&b, 1);
  // Were hex formatting still in force after the blob, 255 would print as ff here and the 10 below
  // as a.
  ar.serialize_int(uint32_t(255));
  ar.serialize_blob(&b, 1, "");
  ar.serialize_varint(uint64_t(10));
  EXPECT_EQ(ss.str(), "\"ff\"255ff10");
}

TEST(json_archive, container_above_its_maximum_fails_and_prints_nothing)
{
  std::ostringstream ss;
  json_archive<true> ar(ss, true);
  std::vector<uint64_t> v{1, 2, 3};
  // Three elements against a maximum of 2: the size has to be refused before the opening bracket
  // is written, or the stream would not stay empty.
  EXPECT_FALSE(do_serialize_container(ar, v, 2));
  EXPECT_FALSE(ar.good());
  EXPECT_TRUE(ss.str().empty());
}
}  // namespace json_archive_test
}
