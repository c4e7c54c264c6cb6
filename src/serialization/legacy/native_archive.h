// Opening Boost's own native binary archive on bytes that may be damaged.
#pragma once

#include <cstddef>
#include <cstring>
#include <istream>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>
#include <boost/serialization/throw_exception.hpp>

namespace serialization
{
namespace legacy
{
  // The native reader takes the first 8 bytes as the length of its signature
  // string and allocates that much before it compares anything, so a damaged
  // file can ask for terabytes. Call this on the stream or its buffer before
  // constructing a boost::archive::binary_iarchive: it refuses a length other
  // than the signature's with the library's invalid-signature error and
  // leaves the stream where it was. A stream too short to hold the length is
  // left to the reader, which refuses it itself.
  inline void check_native_signature(std::streambuf &buffer)
  {
    std::streambuf *sb = &buffer;
    // Read as the native reader does: a size_t in the host's own layout.
    char length_bytes[sizeof(std::size_t)];
    const std::streamsize got = sb->sgetn(length_bytes, sizeof(length_bytes));
    // Put the bytes back: within the get area where possible (any buffered
    // or in-memory stream), by seeking otherwise.
    std::streamsize restored = 0;
    while (restored < got && sb->sungetc() != std::streambuf::traits_type::eof())
      ++restored;
    if (restored < got &&
        sb->pubseekoff(-(got - restored), std::ios_base::cur, std::ios_base::in) == std::streampos(-1))
      boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    if (got != static_cast<std::streamsize>(sizeof(length_bytes)))
      return;
    std::size_t length = 0;
    std::memcpy(&length, length_bytes, sizeof(length));
    if (length != std::strlen(boost::archive::BOOST_ARCHIVE_SIGNATURE()))
      boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::invalid_signature));
  }

  inline void check_native_signature(std::istream &is)
  {
    if (is.rdbuf() == nullptr)
      boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    check_native_signature(*is.rdbuf());
  }
}
}
