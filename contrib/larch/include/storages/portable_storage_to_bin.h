// Binary form, writer side.
//
// The same tree always gives the same bytes: entries go in name order and
// every count takes its shortest varint. Everything is little-endian whatever
// the host, so values are laid out byte by byte instead of copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

#include "storages/portable_storage_base.h"
#include "storages/portable_storage_log.h"

namespace larch
{
namespace serialization
{
  // A name's length is written as one plain byte, so this bound has to stay below 256 or the cast
  // in pack_entry_to_buff would lose bits.
  constexpr std::size_t PORTABLE_STORAGE_MAX_NAME_LENGTH = 254;
  // 2^62 - 1: the two lowest bits of a varint hold its width mark, which leaves 62 of 64 for the
  // value.
  constexpr std::uint64_t PORTABLE_STORAGE_VARINT_MAX = 0x3fffffffffffffffull;

  // Writes the low `width` bytes of v, lowest first: 0x0102 with width 2 gives 02 01. Higher bytes
  // are dropped silently, and width must not exceed 8, the size of the buffer.
  template<class t_stream>
  void put_le(t_stream& strm, std::uint64_t v, std::size_t width)
  {
    unsigned char buf[8];
    for (std::size_t i = 0; i < width; ++i)
      buf[i] = static_cast<unsigned char>(v >> (8 * i));
    strm.write(buf, width);
  }

  // The two low bits of the first byte tell a reader the width: 0, 1, 2, 3 for 1, 2, 4, 8 bytes.
  // 63 becomes 63 << 2 = 252, the single byte FC; 64 becomes (64 << 2) | 1 = 257, the bytes 01 01.
  // Returns the number of bytes written.
  template<class t_stream>
  std::size_t pack_varint(t_stream& strm, std::size_t val)
  {
    // Widened before the shifts, so that v << 2 cannot lose its top bits where size_t has 32 bits.
    const std::uint64_t v = val;
    if (v <= 63)
    {
      put_le(strm, v << 2, 1);
      return 1;
    }
    if (v <= 16383)
    {
      put_le(strm, (v << 2) | 1, 2);
      return 2;
    }
    if (v <= 1073741823)
    {
      put_le(strm, (v << 2) | 2, 4);
      return 4;
    }
    if (v <= PORTABLE_STORAGE_VARINT_MAX)
    {
      put_le(strm, (v << 2) | 3, 8);
      return 8;
    }
    LARCH_PS_THROW_CAT("serialization", "failed to pack varint - too big amount = ", v);
  }

  // The last branch takes every type not named above it, so a new value type needs its own branch
  // here or it would be written with the array code.
  template<class T>
  constexpr std::uint8_t binary_type_code()
  {
    if constexpr (std::is_same<T, std::int64_t>::value) return SERIALIZE_TYPE_INT64;
    else if constexpr (std::is_same<T, std::int32_t>::value) return SERIALIZE_TYPE_INT32;
    else if constexpr (std::is_same<T, std::int16_t>::value) return SERIALIZE_TYPE_INT16;
    else if constexpr (std::is_same<T, std::int8_t>::value) return SERIALIZE_TYPE_INT8;
    else if constexpr (std::is_same<T, std::uint64_t>::value) return SERIALIZE_TYPE_UINT64;
    else if constexpr (std::is_same<T, std::uint32_t>::value) return SERIALIZE_TYPE_UINT32;
    else if constexpr (std::is_same<T, std::uint16_t>::value) return SERIALIZE_TYPE_UINT16;
    else if constexpr (std::is_same<T, std::uint8_t>::value) return SERIALIZE_TYPE_UINT8;
    else if constexpr (std::is_same<T, double>::value) return SERIALIZE_TYPE_DOUBLE;
    else if constexpr (std::is_same<T, std::string>::value) return SERIALIZE_TYPE_STRING;
    else if constexpr (std::is_same<T, bool>::value) return SERIALIZE_TYPE_BOOL;
    else if constexpr (std::is_same<T, section>::value) return SERIALIZE_TYPE_OBJECT;
    else return SERIALIZE_TYPE_ARRAY;
  }

  // Declared ahead because pack_value calls both and both call it back; nested sections and arrays
  // are written by this recursion.
  template<class t_stream>
  bool pack_entry_to_buff(t_stream& strm, const section& sec);
  template<class t_stream>
  void pack_array_entry(t_stream& strm, const array_entry& arr);

  // One value without its type byte.
  template<class t_stream, class T>
  void pack_value(t_stream& strm, const T& v)
  {
    // bool has to be tested before the integers: it counts as integral, but make_unsigned does not
    // accept it.
    if constexpr (std::is_same<T, bool>::value)
    {
      const unsigned char b = v ? 1 : 0;
      strm.write(&b, 1);
    }
    else if constexpr (std::is_integral<T>::value)
      put_le(strm, static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v)), sizeof(T));
    else if constexpr (std::is_same<T, double>::value)
    {
      // Bit for bit: negative zero and NaN payloads survive.
      std::uint64_t bits = 0;
      static_assert(sizeof(bits) == sizeof(v), "binary64 expected");
      std::memcpy(&bits, &v, sizeof(bits));
      put_le(strm, bits, 8);
    }
    else if constexpr (std::is_same<T, std::string>::value)
    {
      // An empty string is just its zero length, the single byte 00.
      pack_varint(strm, v.size());
      if (!v.empty())
        strm.write(reinterpret_cast<const unsigned char*>(v.data()), v.size());
    }
    else if constexpr (std::is_same<T, section>::value)
      pack_entry_to_buff(strm, v);
    else
      pack_array_entry(strm, v);
  }

  template<class t_stream>
  void pack_array_entry(t_stream& strm, const array_entry& arr)
  {
    // The type byte and the count come once, then the bare items. Two uint8_t items 1 and 2 give
    // the type byte, 08 (2 << 2), 01, 02. An empty array still writes its type byte and a zero
    // count.
    std::visit([&strm](const auto& typed) {
      using elem_t = typename std::decay_t<decltype(typed)>::value_type;
      const unsigned char code = SERIALIZE_FLAG_ARRAY | binary_type_code<elem_t>();
      strm.write(&code, 1);
      pack_varint(strm, typed.m_items.size());
      // The cast makes pack_value work on elem_t, the type announced in the type byte, whatever
      // type the container yields for its items.
      for (const auto& item : typed.m_items)
        pack_value(strm, static_cast<const elem_t&>(item));
    }, arr.as_variant());
  }

  // Writes the entry count, then for each entry the name length, name, type byte and value. A bad
  // name throws halfway, with the count and earlier entries already in the stream, so the output
  // is unusable after an exception.
  template<class t_stream>
  bool pack_entry_to_buff(t_stream& strm, const section& sec)
  {
    pack_varint(strm, sec.m_entry_map.size());
    for (const auto& kv : sec.m_entry_map)
    {
      const std::string& name = kv.first;
      if (name.size() > PORTABLE_STORAGE_MAX_NAME_LENGTH)
        LARCH_PS_THROW_CAT("serialization", "storage_entry_name is too long: ", name.size(), ", val: ", name);
      if (name.empty())
        LARCH_PS_THROW_CAT("serialization", "storage_entry_name is empty");
      // Not a varint, unlike the other lengths: a name of 100 characters gives the one byte 64
      // hex, where pack_varint would write two.
      const unsigned char len = static_cast<unsigned char>(name.size());
      strm.write(&len, 1);
      strm.write(reinterpret_cast<const unsigned char*>(name.data()), name.size());
      std::visit([&strm](const auto& v) {
        using value_t = std::decay_t<decltype(v)>;
        // An array writes its own type byte.
        if constexpr (!std::is_same<value_t, array_entry>::value)
        {
          const unsigned char code = binary_type_code<value_t>();
          strm.write(&code, 1);
        }
        pack_value(strm, v);
      }, kv.second);
    }
    // Reached on every normal return; failures leave by exception and never as false.
    return true;
  }
}
}
