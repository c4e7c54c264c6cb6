// The first file of this folder, in build order, to include the legacy writers:
// the one that defines their implementation.
#define CORVAN_LEGACY_WRITERS_IMPLEMENTATION
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>

#include "legacy_archive_kinds.h"
#undef CORVAN_LEGACY_WRITERS_IMPLEMENTATION
#include "serialization/legacy/native_archive.h"

namespace
{
namespace legacy_native_archive_test
{
namespace
{
  using boost::archive::archive_exception;
  using legacy_kinds::failure_of;

  std::string native_archive_with(uint64_t value)
  {
    std::ostringstream os;
    {
      boost::archive::binary_oarchive ar(os);
      ar << value;
    }
    return os.str();
  }

  std::string with_length_field(std::string bytes, uint64_t length)
  {
    bytes.replace(0, 8, std::string(reinterpret_cast<const char *>(&length), 8));
    return bytes;
  }
}

// The check reads the signature length and puts the stream back, so the
// native reader then opens a sound archive as if nothing had happened.
TEST(legacy_native_archive, sound_archive_passes_the_signature_check_untouched)
{
  std::istringstream is(native_archive_with(0x1122334455667788ull));
  serialization::legacy::check_native_signature(is);
  boost::archive::binary_iarchive ar(is);
  uint64_t value = 0;
  ar >> value;
  EXPECT_EQ(value, 0x1122334455667788ull);
}

// A damaged length would make the native reader allocate that much before
// comparing; the check refuses it first.
TEST(legacy_native_archive, damaged_signature_length_is_refused_before_reading)
{
  const std::string sound = native_archive_with(1);
  struct case_t
  {
    std::string input;
    archive_exception::exception_code check;
  } cases[] = {
    {with_length_field(sound, 0x0000ffff00000016ull), archive_exception::invalid_signature},
    {with_length_field(sound, 0xffffffffffffffffull), archive_exception::invalid_signature},
    {with_length_field(sound, 21), archive_exception::invalid_signature},
    {with_length_field(sound, 0), archive_exception::invalid_signature},
    {sound.substr(0, 7), archive_exception::no_exception}, // too short: left to the reader
    {"", archive_exception::no_exception},
  };
  for (const case_t &c : cases)
  {
    std::istringstream is(c.input);
    EXPECT_EQ(failure_of([&] { serialization::legacy::check_native_signature(is); }), c.check) << c.input.size();
    if (c.check == archive_exception::no_exception)
    {
      EXPECT_NE(failure_of([&] { boost::archive::binary_iarchive ar(is); }), archive_exception::no_exception);
    }
  }
}
}  // namespace legacy_native_archive_test
}
