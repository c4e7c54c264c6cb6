/*
 * Decodes the portable Boost archive form, in which integers are stored as a size byte and only as
 * many magnitude bytes as that states. Both constructors run init, which consumes the header and
 * sets m_flags before the framework asks for any object. From then on the typed load and
 * load_override functions pass integers to load_integer with the widest size their target accepts,
 * and it consults m_flags for the byte order. Bytes enter through load_raw, so a truncated input
 * surfaces as an exception from whichever load was running.
 */
#include "serialization/legacy/portable_binary_iarchive.h"

#include <algorithm>
#include <cstring>

#include <boost/serialization/throw_exception.hpp>

namespace boost
{
namespace archive
{
  namespace
  {
    // Strings are appended in steps of this size, so a corrupt length costs
    // no more memory than the bytes actually present.
    constexpr std::size_t string_step = 64 * 1024;
  }

  // The base class gets other_exception, so a handler that looks only at the library's code cannot
  // tell the cause; portable_code carries it.
  portable_binary_iarchive_exception::portable_binary_iarchive_exception(exception_code c) noexcept
    : archive_exception(other_exception), portable_code(c)
  {
  }

  const char *portable_binary_iarchive_exception::what() const noexcept
  {
    switch (portable_code)
    {
    case incompatible_integer_size:
      return "integer cannot be represented";
    }
    // Reached for a code outside the enumeration, which gets the base class's text.
    return archive_exception::what();
  }

  portable_binary_iarchive::portable_binary_iarchive(std::istream &is, unsigned int flags)
    : primitive_base_t(*is.rdbuf(), 0 != (flags & no_codecvt)), archive_base_t(flags)
  {
    init(flags);
  }

  portable_binary_iarchive::portable_binary_iarchive(std::streambuf &sb, unsigned int flags)
    : primitive_base_t(sb, 0 != (flags & no_codecvt)), archive_base_t(flags)
  {
    init(flags);
  }

  void portable_binary_iarchive::load_raw(void *address, std::size_t count)
  {
    // load_binary throws input_stream_error on a short read.
    this->primitive_base_t::load_binary(address, count);
  }

  void portable_binary_iarchive::load_integer(std::uint64_t &value, unsigned int max_width)
  {
    // Cleared first, so a zero size byte yields 0 and a throw further down leaves no stale value
    // behind.
    value = 0;
    signed char size = 0;
    load_raw(&size, 1);
    if (size == 0)
      return;

    const bool negative = size < 0;
    // Negation happens in int, so a size byte of -128 becomes 128 and is refused by the width
    // check instead of overflowing.
    const unsigned int magnitude = negative ? static_cast<unsigned int>(-size) : static_cast<unsigned int>(size);
    if (magnitude > max_width)
      serialization::throw_exception(
        portable_binary_iarchive_exception(portable_binary_iarchive_exception::incompatible_integer_size));

    // Eight bytes bound max_width: a caller passing more than 8 would let load_raw write past this
    // array.
    unsigned char bytes[8] = {};
    load_raw(bytes, magnitude);
    // Only the bytes read are reversed, giving least significant first. Big-endian 01 02 becomes
    // 02 01, and the loop below builds 0x0102, or 258, whatever the host's own order.
    if (m_flags & flag_big_endian)
      std::reverse(bytes, bytes + magnitude);

    std::uint64_t v = 0;
    for (unsigned int i = 0; i < magnitude; ++i)
      v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    // Two's complement negation in 64 bits: size -1 with byte 05 gives 2^64 - 5, which a cast to a
    // signed type turns into -5.
    value = negative ? ~v + 1 : v;
  }

  void portable_binary_iarchive::load(bool &t)
  {
    std::uint64_t v = 0;
    load_integer(v, 1);
    t = v != 0;
  }

  // These exact overloads win over the load template, which would take the character itself for a
  // size byte.
  void portable_binary_iarchive::load(char &t) { load_raw(&t, 1); }
  void portable_binary_iarchive::load(signed char &t) { load_raw(&t, 1); }
  void portable_binary_iarchive::load(unsigned char &t) { load_raw(&t, 1); }

  void portable_binary_iarchive::load(std::string &s)
  {
    std::uint64_t length = 0;
    load_integer(length, 8);
    s.clear();
    while (s.size() < length)
    {
      const std::size_t done = s.size();
      // The minimum is taken in 64 bits, so the cast cannot truncate. A length of 150000 is read
      // as 65536, 65536 and 18928 bytes.
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, string_step));
      s.resize(done + step);
      load_raw(&s[done], step);
    }
  }

  void portable_binary_iarchive::load(serialization::collection_size_type &t)
  {
    std::uint64_t v = 0;
    load_integer(v, 8);
    t = serialization::collection_size_type(static_cast<std::size_t>(v));
  }

  void portable_binary_iarchive::load(serialization::item_version_type &t)
  {
    std::uint64_t v = 0;
    load_integer(v, 4);
    t = serialization::item_version_type(static_cast<unsigned int>(v));
  }

  void portable_binary_iarchive::load(library_version_type &t)
  {
    std::uint64_t v = 0;
    load_integer(v, 2);
    t = library_version_type(static_cast<std::uint16_t>(v));
  }

  void portable_binary_iarchive::load_override(version_type &t)
  {
    std::uint64_t v = 0;
    load_integer(v, 4);
    t = version_type(static_cast<std::uint32_t>(v));
  }

  void portable_binary_iarchive::load_override(object_id_type &t)
  {
    std::uint64_t v = 0;
    load_integer(v, 4);
    t = object_id_type(static_cast<std::uint32_t>(v));
  }

  void portable_binary_iarchive::load_override(class_id_type &t)
  {
    std::uint64_t v = 0;
    load_integer(v, 2);
    // The sign matters: the framework marks a null pointer with class id -1, stored as size -1 and
    // byte 01, and the narrowing cast restores it.
    t = class_id_type(static_cast<std::int16_t>(v));
  }

  void portable_binary_iarchive::load_override(class_id_reference_type &t)
  {
    // The cast selects the class_id_type overload; without it this function would call itself
    // forever.
    load_override(static_cast<class_id_type &>(t));
  }

  // Binary archives never store the optional class id.
  void portable_binary_iarchive::load_override(class_id_optional_type &) {}

  void portable_binary_iarchive::load_override(class_name_type &t)
  {
    // The framework's buffer holds BOOST_SERIALIZATION_MAX_KEY_SIZE bytes with
    // the terminator; the length is checked before anything is copied.
    std::uint64_t length = 0;
    load_integer(length, 8);
    // Equality is refused too, since the terminator needs the last byte of the buffer.
    if (length >= BOOST_SERIALIZATION_MAX_KEY_SIZE)
      serialization::throw_exception(archive_exception(archive_exception::invalid_class_name));
    load_raw(t.t, static_cast<std::size_t>(length));
    t.t[length] = '\0';
  }

  void portable_binary_iarchive::load_override(tracking_type &t)
  {
    std::uint64_t v = 0;
    load_integer(v, 1);
    t = tracking_type(v != 0);
  }

  void portable_binary_iarchive::init(unsigned int flags)
  {
    if (0 == (flags & no_header))
    {
      std::string signature;
      load(signature);
      if (signature != BOOST_ARCHIVE_SIGNATURE())
        serialization::throw_exception(archive_exception(archive_exception::invalid_signature));
      // The writer's library version changes nothing here: the framework
      // keeps the reader's own, so every collection carries an item version.
      library_version_type stored_version;
      load(stored_version);
    }
    unsigned char stored_flags = 0;
    // Read even under no_header, which skips only the signature and library version. Those are
    // decoded while m_flags is still 0, hence as little-endian.
    load_raw(&stored_flags, 1);
    // A stored 0x40 becomes 0x4000, which is flag_big_endian.
    m_flags = static_cast<std::uint16_t>(stored_flags << 8);
  }
}
}

#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>

namespace boost
{
namespace archive
{
  namespace detail
  {
    // The member definitions come from the .ipp files included above; instantiating both templates
    // here gives other translation units something to link against.
    template class archive_serializer_map<portable_binary_iarchive>;
  }
  template class basic_binary_iprimitive<portable_binary_iarchive, std::istream::char_type, std::istream::traits_type>;
}
}
