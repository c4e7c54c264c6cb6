// One serialize operation per type, written once against an archive parameter
// and run unchanged by the binary reader, the binary writer and the JSON
// writer: the member list is the wire form, the stored form and the dump.
//
// A record type provides `template <class Archive> bool serialize(Archive &)`
// that visits its members in declaration order and returns false at the first
// failure. Fixed-size byte values (keys, hashes, arrays) are declared raw with
// SERIALIZATION_BLOB_TYPE and travel as their bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/variant.hpp>

#include "serialization/binary_archive.h"
#include "serialization/json_archive.h"

namespace serialization
{
  // Raw items: values whose archive form is their bytes, with no prefix.
  template <class T>
  struct is_blob_type : std::false_type
  {
  };

  // Raw items that are secrets: a container reads each through a temporary
  // of the item's own locked, self-wiping type, which is gone as soon as the
  // item is stored, rather than dropping input bytes into its storage in bulk.
  template <class T>
  struct is_secret_blob_type : std::false_type
  {
  };

  // Tag of one alternative of a tagged union: a byte in the binary form and a
  // member name in the JSON form.
  template <class T>
  struct variant_tag;

  constexpr size_t no_limit = std::numeric_limits<size_t>::max();
}

#define SERIALIZATION_BLOB_TYPE(type)                                         \
  namespace serialization                                                     \
  {                                                                           \
    template <>                                                               \
    struct is_blob_type<type> : std::true_type                                \
    {                                                                         \
    };                                                                        \
  }

#define SERIALIZATION_VARIANT_TAG(type, binary_tag, json_name)                \
  namespace serialization                                                     \
  {                                                                           \
    template <>                                                               \
    struct variant_tag<type>                                                  \
    {                                                                         \
      [[maybe_unused]] static constexpr uint8_t binary = binary_tag;          \
      [[maybe_unused]] static constexpr const char *json = json_name;         \
    };                                                                        \
  }

SERIALIZATION_BLOB_TYPE(uint8_t)
SERIALIZATION_BLOB_TYPE(int8_t)
SERIALIZATION_BLOB_TYPE(char)

// The overloads are all declared before any body that calls them, so that a
// record's serialize operation finds the container forms of std types (which
// argument-dependent lookup would not reach in this namespace).
template <class Archive, class T>
bool do_serialize(Archive &ar, T &v);
template <class Archive>
bool do_serialize(Archive &ar, std::string &v);
template <class Archive, class T, class A>
bool do_serialize(Archive &ar, std::vector<T, A> &v);
template <class Archive, class T, class A>
bool do_serialize(Archive &ar, std::deque<T, A> &v);
template <class Archive, class T, class C, class A>
bool do_serialize(Archive &ar, std::set<T, C, A> &v);
template <class Archive, class K, class V, class C, class A>
bool do_serialize(Archive &ar, std::map<K, V, C, A> &v);
template <class Archive, class T, class H, class E, class A>
bool do_serialize(Archive &ar, std::unordered_set<T, H, E, A> &v);
template <class Archive, class K, class V, class H, class E, class A>
bool do_serialize(Archive &ar, std::unordered_map<K, V, H, E, A> &v);
template <class Archive, class K, class V, class H, class E, class A>
bool do_serialize(Archive &ar, std::unordered_multimap<K, V, H, E, A> &v);
template <class Archive, class F, class S>
bool do_serialize(Archive &ar, std::pair<F, S> &v);
template <class Archive, class... Ts>
bool do_serialize(Archive &ar, std::tuple<Ts...> &v);
template <class Archive, class... Ts>
bool do_serialize(Archive &ar, boost::variant<Ts...> &v);

template <class Archive, class C>
bool do_serialize_container(Archive &ar, C &c, size_t max_count = serialization::no_limit);

namespace serialization
{
  namespace detail
  {
    template <class Archive>
    constexpr bool is_reader() { return !Archive::is_saving; }

    template <class Archive, class F, class S>
    bool write_pair(Archive &ar, F &first, S &second);

    // The form of one element of a container, pair or tuple: raw items as
    // bytes, integers as varints, bytes as numbers in JSON, everything else by
    // its own operation.
    template <class Archive, class T>
    bool serialize_element(Archive &ar, T &e)
    {
      if constexpr (std::is_same<T, bool>::value)
        return do_serialize(ar, e);
      else if constexpr (std::is_integral<T>::value && sizeof(T) == 1)
      {
        if constexpr (Archive::is_json)
          ar.serialize_int(static_cast<std::make_unsigned_t<T>>(e));
        else
          ar.serialize_blob(&e, 1);
        return ar.good();
      }
      else if constexpr (std::is_integral<T>::value)
      {
        static_assert(std::is_unsigned<T>::value, "container integers are unsigned varints");
        ar.serialize_varint(e);
        return ar.good();
      }
      else
        return do_serialize(ar, e);
    }

    // Resizes a vector whose length the enclosing record implies, after
    // checking that the input left could hold that many items of at least
    // `min_item_size` bytes: a forged count fails before anything is allocated.
    template <class Vector>
    bool prepare_vector_serialization(size_t n, Vector &vec, size_t min_item_size, binary_archive<false> &ar)
    {
      if (n > 0 && ar.remaining_bytes() / n < min_item_size)
        return false;
      vec.resize(n);
      return true;
    }
  }

  // Runs the value's operation; a reader must also have consumed every byte,
  // so that a blob with trailing garbage is not taken for the value.
  template <class Archive, class T>
  bool serialize(Archive &ar, T &v)
  {
    const bool r = do_serialize(ar, v);
    if constexpr (detail::is_reader<Archive>())
      return r && ar.good() && ar.eof();
    else
      return r && ar.good();
  }

  // The output receives the bytes written so far even when writing fails.
  template <class T>
  bool to_binary(const T &v, std::string &out)
  {
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    // Writers never modify the value; the operations take one signature for
    // both directions.
    const bool r = serialize(ar, const_cast<T &>(v));
    out = ss.str();
    return r && ss.good();
  }

  template <class T>
  bool from_binary(const std::string &blob, T &v)
  {
    binary_archive<false> ar(blob.data(), blob.size());
    return serialize(ar, v);
  }
}

// Member helpers for serialize operations: each names the member for the JSON
// form and reports whether the archive is still good.
template <class Archive, class T>
bool field(Archive &ar, const char *name, T &v)
{
  ar.tag(name);
  return do_serialize(ar, v) && ar.good();
}

template <class Archive, class T>
bool field_varint(Archive &ar, const char *name, T &v)
{
  ar.tag(name);
  ar.serialize_varint(v);
  return ar.good();
}

template <class Archive, class T>
bool field_int(Archive &ar, const char *name, T &v)
{
  ar.tag(name);
  ar.serialize_int(v);
  return ar.good();
}

template <class Archive, class C>
bool field_container(Archive &ar, const char *name, C &c, size_t max_count)
{
  ar.tag(name);
  return do_serialize_container(ar, c, max_count);
}

template <class Archive, class T>
bool do_serialize(Archive &ar, T &v)
{
  if constexpr (std::is_same<T, bool>::value)
  {
    if constexpr (Archive::is_saving)
    {
      if constexpr (Archive::is_json)
        ar.serialize_int(static_cast<unsigned>(v ? 1 : 0));
      else
      {
        const uint8_t b = v ? 1 : 0;
        ar.serialize_int(b);
      }
    }
    else
    {
      uint8_t b = 0;
      ar.serialize_int(b);
      v = b != 0;
    }
    return ar.good();
  }
  else if constexpr (serialization::is_blob_type<T>::value)
  {
    ar.serialize_blob(&v, sizeof(T));
    return ar.good();
  }
  else
  {
    static_assert(std::is_class<T>::value, "integers need an explicit int or varint form");
    return v.serialize(ar);
  }
}

#include "serialization/string.h"
#include "serialization/containers.h"
#include "serialization/pair.h"
#include "serialization/variant.h"
