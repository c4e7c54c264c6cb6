// The input archive of the wallet's older Boost-serialization files (caches,
// transaction sets, exports, reserve proofs). Every integer carries its own
// length, so a file does not depend on the integer widths or byte order of
// the host that wrote it. Read-only: nothing in the system writes this form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <type_traits>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>
#include <boost/archive/basic_binary_iprimitive.hpp>
#include <boost/archive/detail/common_iarchive.hpp>
#include <boost/archive/detail/register_archive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/library_version_type.hpp>

namespace boost
{
namespace archive
{
  // Raised when a stored integer is wider than the field it is read into;
  // every other failure of the archive is the library's own archive_exception.
  class portable_binary_iarchive_exception : public archive_exception
  {
  public:
    enum exception_code
    {
      incompatible_integer_size = 0,
    };

    explicit portable_binary_iarchive_exception(exception_code c = incompatible_integer_size) noexcept;
    const char *what() const noexcept override;

    exception_code portable_code;
  };

  class portable_binary_iarchive
    : public basic_binary_iprimitive<portable_binary_iarchive, std::istream::char_type, std::istream::traits_type>,
      public detail::common_iarchive<portable_binary_iarchive>
  {
    using primitive_base_t =
      basic_binary_iprimitive<portable_binary_iarchive, std::istream::char_type, std::istream::traits_type>;
    using archive_base_t = detail::common_iarchive<portable_binary_iarchive>;

    friend primitive_base_t;
    friend archive_base_t;
    friend class detail::interface_iarchive<portable_binary_iarchive>;
    friend class load_access;

  public:
    // The flags byte of the header, held in the upper 8 bits.
    static constexpr std::uint16_t flag_big_endian = 0x4000;

    // Reads the header from the stream's buffer at once (the signature and
    // library version unless `flags` has no_header); throws archive_exception
    // on a bad or truncated header.
    explicit portable_binary_iarchive(std::istream &is, unsigned int flags = 0);
    portable_binary_iarchive(std::streambuf &sb, unsigned int flags = 0);

    // One size byte s (signed), then |s| magnitude bytes; s < 0 negates. A
    // magnitude wider than `max_width` bytes is refused before any of it is
    // read, so a field never silently loses high bytes.
    void load_integer(std::uint64_t &value, unsigned int max_width);

    std::uint16_t stored_flags() const { return m_flags; }

    // Typed primitive loads, called by the framework for primitive members.
    template <class T>
    void load(T &t)
    {
      static_assert(std::is_integral<T>::value || std::is_enum<T>::value,
                    "the portable archive stores integers only");
      std::uint64_t v = 0;
      load_integer(v, sizeof(T));
      t = static_cast<T>(v);
    }
    void load(bool &t);
    // 8-bit characters are single raw bytes, not portable integers.
    void load(char &t);
    void load(signed char &t);
    void load(unsigned char &t);
    void load(std::string &s);
    void load(serialization::collection_size_type &t);
    void load(serialization::item_version_type &t);
    void load(library_version_type &t);

    // Header items of class information, called back by the framework.
    template <class T>
    void load_override(T &t)
    {
      this->archive_base_t::load_override(t);
    }
    void load_override(version_type &t);
    void load_override(object_id_type &t);
    void load_override(class_id_type &t);
    void load_override(class_id_reference_type &t);
    void load_override(class_id_optional_type &t);
    void load_override(class_name_type &t);
    void load_override(tracking_type &t);

  private:
    void init(unsigned int flags);
    void load_raw(void *address, std::size_t count);

    std::uint16_t m_flags = 0;
  };
}
}

BOOST_SERIALIZATION_REGISTER_ARCHIVE(boost::archive::portable_binary_iarchive)
