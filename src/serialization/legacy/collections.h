// What the legacy (Boost-serialization) loaders share: which archives they
// serve, and the loads of vectors, strings, flags and fixed-size arrays.
//
// The vector and string loads give exactly the library's bytes but never
// allocate on a stored count's word alone: a count or length is only a
// claim, and a file that claims billions of items must end in an
// input-stream error once its bytes run out, not in an allocation of that
// size. Storage grows with the items actually read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_iarchive.hpp>
#include <boost/serialization/array_optimization.hpp>
#include <boost/serialization/array_wrapper.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/serialization.hpp>
#include <boost/serialization/throw_exception.hpp>
#include <boost/serialization/vector.hpp>

#include "serialization/legacy/portable_binary_iarchive.h"

namespace serialization
{
namespace legacy
{
  // The two archive kinds the legacy files come in. The loaders are offered
  // for these only, so an output archive never picks them up.
  template <class Archive>
  struct is_input_archive : std::false_type
  {
  };
  template <>
  struct is_input_archive<boost::archive::portable_binary_iarchive> : std::true_type
  {
  };
  template <>
  struct is_input_archive<boost::archive::binary_iarchive> : std::true_type
  {
  };

  template <class Archive, class R = void>
  using if_input_archive = std::enable_if_t<is_input_archive<Archive>::value, R>;

  template <class Archive>
  inline constexpr bool is_portable = std::is_same<Archive, boost::archive::portable_binary_iarchive>::value;

  // Bytes that a count may make us allocate before they have been read.
  constexpr std::size_t read_ahead_bytes = 64 * 1024;

  // A string: its length (8 raw bytes, or a portable integer), then its bytes.
  template <class Archive>
  if_input_archive<Archive> load_string(Archive &ar, std::string &s)
  {
    if constexpr (is_portable<Archive>)
    {
      ar >> s; // the portable archive's own string load is already bounded
    }
    else
    {
      std::size_t length = 0;
      ar >> length;
      s.clear();
      while (s.size() < length)
      {
        const std::size_t done = s.size();
        const std::size_t step = std::min(length - done, read_ahead_bytes);
        s.resize(done + step);
        ar.load_binary(&s[done], step);
      }
    }
  }

  // A flag: one byte in the native archive, a portable integer of at most one
  // byte in the portable one; any non-zero value is true in both. (The native
  // archive's own bool load copies the byte into the bool unchecked.)
  template <class Archive>
  if_input_archive<Archive> load_bool(Archive &ar, bool &b)
  {
    if constexpr (is_portable<Archive>)
    {
      ar >> b;
    }
    else
    {
      unsigned char stored = 0;
      ar >> stored;
      b = stored != 0;
    }
  }

  // A fixed-size value of `width` bytes: a count of at most `width`, then
  // that many bytes into the start of the value; the rest keeps what it held.
  template <class Archive>
  if_input_archive<Archive> load_fixed_bytes(Archive &ar, unsigned char *data, std::size_t width)
  {
    boost::serialization::collection_size_type count;
    ar >> boost::serialization::make_nvp("count", count);
    if (static_cast<std::size_t>(count) > width)
      boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::array_size_too_short));
    if (count > 0)
      ar >> boost::serialization::make_array(data, static_cast<std::size_t>(count));
  }

  // A fixed-size array of objects (the 64-key arrays): a count of at most N,
  // then that many objects.
  template <class Archive, class T, std::size_t N>
  if_input_archive<Archive> load_object_array(Archive &ar, T (&items)[N])
  {
    boost::serialization::collection_size_type count;
    ar >> boost::serialization::make_nvp("count", count);
    if (static_cast<std::size_t>(count) > N)
      boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::array_size_too_short));
    for (std::size_t i = 0; i < count; ++i)
      ar >> boost::serialization::make_nvp("item", items[i]);
  }

  // The library's vector form: a count, an item version where the archive's
  // library version has one, then the items. Items the native archive keeps
  // as one block (arithmetic values) are read as blocks; single bytes of the
  // portable archive too, as they are raw there; everything else one by one,
  // in place.
  template <class Archive, class T, class A>
  if_input_archive<Archive> load_vector(Archive &ar, std::vector<T, A> &v)
  {
    using boost::serialization::library_version_type;
    constexpr bool native_block = boost::serialization::use_array_optimization<Archive>::template apply<T>::type::value;
    constexpr bool raw_bytes = native_block || (is_portable<Archive> && sizeof(T) == 1 && std::is_integral<T>::value &&
                                                !std::is_same<T, bool>::value);

    boost::serialization::collection_size_type stored_count;
    ar >> boost::serialization::make_nvp("count", stored_count);
    const std::size_t count = stored_count;
    const library_version_type lv = ar.get_library_version();
    const bool item_version_stored = native_block ? (lv == library_version_type(4) || lv == library_version_type(5))
                                                  : library_version_type(3) < lv;
    if (item_version_stored)
    {
      boost::serialization::item_version_type item_version(0);
      ar >> boost::serialization::make_nvp("item_version", item_version);
    }

    v.clear();
    if constexpr (raw_bytes)
    {
      constexpr std::size_t step_items = std::max<std::size_t>(1, read_ahead_bytes / sizeof(T));
      while (v.size() < count)
      {
        const std::size_t done = v.size();
        const std::size_t step = std::min(count - done, step_items);
        v.resize(done + step);
        ar.load_binary(v.data() + done, step * sizeof(T));
      }
    }
    else
    {
      v.reserve(std::min(count, std::max<std::size_t>(1, read_ahead_bytes / sizeof(T))));
      for (std::size_t i = 0; i < count; ++i)
      {
        v.emplace_back();
        ar >> boost::serialization::make_nvp("item", v.back());
      }
    }
  }
}
}

namespace boost
{
namespace serialization
{
  // Chosen over the library's own vector load (an exact match on the
  // version argument); the bytes are the same.
  template <class Archive, class T, class A>
  ::serialization::legacy::if_input_archive<Archive> serialize(Archive &ar, std::vector<T, A> &v, const version_type)
  {
    static_assert(!std::is_same<T, bool>::value, "vector<bool> has a form of its own");
    ::serialization::legacy::load_vector(ar, v);
  }
}
}
