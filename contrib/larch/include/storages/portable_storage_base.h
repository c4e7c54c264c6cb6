// The key-value tree: sections of named, typed entries and typed arrays.
//
// The index order of both tagged unions is fixed: the binary writer and the
// readers pick alternatives by index, and arrays of sections exist under two
// indices (0, the default of an empty array, and 12, the one the tree's own
// operations create). Every operation that asks "is this an array of sections"
// compares element types, so both indices behave alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace larch
{
namespace serialization
{
  // Binary form. These values are what peers and wallet files carry: never change them.
  constexpr std::uint32_t PORTABLE_STORAGE_SIGNATUREA = 0x01011101;
  constexpr std::uint32_t PORTABLE_STORAGE_SIGNATUREB = 0x01020101;
  constexpr std::uint8_t PORTABLE_STORAGE_FORMAT_VER = 1;
  constexpr std::size_t PORTABLE_STORAGE_HEADER_SIZE = 9;

  constexpr std::uint8_t SERIALIZE_TYPE_INT64 = 1;
  constexpr std::uint8_t SERIALIZE_TYPE_INT32 = 2;
  constexpr std::uint8_t SERIALIZE_TYPE_INT16 = 3;
  constexpr std::uint8_t SERIALIZE_TYPE_INT8 = 4;
  constexpr std::uint8_t SERIALIZE_TYPE_UINT64 = 5;
  constexpr std::uint8_t SERIALIZE_TYPE_UINT32 = 6;
  constexpr std::uint8_t SERIALIZE_TYPE_UINT16 = 7;
  constexpr std::uint8_t SERIALIZE_TYPE_UINT8 = 8;
  constexpr std::uint8_t SERIALIZE_TYPE_DOUBLE = 9;
  constexpr std::uint8_t SERIALIZE_TYPE_STRING = 10;
  constexpr std::uint8_t SERIALIZE_TYPE_BOOL = 11;
  constexpr std::uint8_t SERIALIZE_TYPE_OBJECT = 12;
  constexpr std::uint8_t SERIALIZE_TYPE_ARRAY = 13;
  constexpr std::uint8_t SERIALIZE_FLAG_ARRAY = 0x80;

  struct section;
  struct array_entry;

  template<class T>
  struct array_container
  {
    using type = std::vector<T>;
  };
  template<>
  struct array_container<bool>
  {
    using type = std::deque<bool>;
  };

  // One typed array. The read cursor belongs to the array rather than to the
  // reader so that a handle alone is enough to walk it; a copy (or a move) never
  // carries a cursor over, reading always starts with get_first_*.
  template<class T>
  struct array_entry_t
  {
    using value_type = T;
    using container_type = typename array_container<T>::type;

    array_entry_t() : m_read_cursor(m_items.end()) {}
    array_entry_t(const array_entry_t& other) : m_items(other.m_items), m_read_cursor(m_items.end()) {}
    array_entry_t(array_entry_t&& other) noexcept : m_items(std::move(other.m_items)), m_read_cursor(m_items.end())
    {
      other.m_read_cursor = other.m_items.end();
    }
    array_entry_t& operator=(const array_entry_t& other)
    {
      if (this != &other)
        m_items = other.m_items;
      m_read_cursor = m_items.end();
      return *this;
    }
    array_entry_t& operator=(array_entry_t&& other) noexcept
    {
      if (this != &other)
      {
        m_items = std::move(other.m_items);
        other.m_read_cursor = other.m_items.end();
      }
      m_read_cursor = m_items.end();
      return *this;
    }

    bool operator==(const array_entry_t& other) const { return m_items == other.m_items; }
    bool operator!=(const array_entry_t& other) const { return !(*this == other); }

    container_type m_items;
    mutable typename container_type::const_iterator m_read_cursor;
  };

  using array_entry_variant = std::variant<
    array_entry_t<section>,        // 0: default of an empty array
    array_entry_t<std::uint64_t>,  // 1
    array_entry_t<std::uint32_t>,  // 2
    array_entry_t<std::uint16_t>,  // 3
    array_entry_t<std::uint8_t>,   // 4
    array_entry_t<std::int64_t>,   // 5
    array_entry_t<std::int32_t>,   // 6
    array_entry_t<std::int16_t>,   // 7
    array_entry_t<std::int8_t>,    // 8
    array_entry_t<double>,         // 9
    array_entry_t<bool>,           // 10
    array_entry_t<std::string>,    // 11
    array_entry_t<section>,        // 12: arrays of sections made by insert_first_section
    array_entry_t<array_entry>>;   // 13

  constexpr std::size_t ARRAY_OF_SECTIONS_INDEX = 12;
  constexpr std::size_t ARRAY_OF_ARRAYS_INDEX = 13;

  struct array_entry : array_entry_variant
  {
    using array_entry_variant::array_entry_variant;
    using array_entry_variant::operator=;

    array_entry_variant& as_variant() noexcept { return *this; }
    const array_entry_variant& as_variant() const noexcept { return *this; }
  };

  using storage_entry = std::variant<
    std::uint64_t,  // 0: default of a new entry
    std::uint32_t,  // 1
    std::uint16_t,  // 2
    std::uint8_t,   // 3
    std::int64_t,   // 4
    std::int32_t,   // 5
    std::int16_t,   // 6
    std::int8_t,    // 7
    double,         // 8
    bool,           // 9
    std::string,    // 10
    section,        // 11
    array_entry>;   // 12

  // Entries live in map nodes, so a pointer to one stays valid while its
  // siblings are inserted or overwritten; names are ordered bytewise.
  struct section
  {
    std::map<std::string, storage_entry> m_entry_map;
  };

  bool operator==(const section& a, const section& b);
  inline bool operator!=(const section& a, const section& b) { return !(a == b); }
  inline bool operator==(const array_entry& a, const array_entry& b) { return a.as_variant() == b.as_variant(); }
  inline bool operator!=(const array_entry& a, const array_entry& b) { return !(a == b); }

  using harray = array_entry*;

  // Calls f on the typed array an array_entry holds.
  template<class F>
  decltype(auto) visit_array(F&& f, array_entry& a)
  {
    return std::visit(std::forward<F>(f), a.as_variant());
  }
  template<class F>
  decltype(auto) visit_array(F&& f, const array_entry& a)
  {
    return std::visit(std::forward<F>(f), a.as_variant());
  }

  // Integral field types that are not one of the tree's alternatives
  // (unsigned long long, long long on LP64) are stored as the fixed-width
  // alternative of the same width and signedness.
  template<class T, class = void>
  struct stored_type
  {
    using type = T;
  };
  template<class T>
  struct stored_type<T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>>
  {
    template<std::size_t N, bool S> struct pick;
    template<bool S> struct pick<1, S> { using type = std::conditional_t<S, std::int8_t, std::uint8_t>; };
    template<bool S> struct pick<2, S> { using type = std::conditional_t<S, std::int16_t, std::uint16_t>; };
    template<bool S> struct pick<4, S> { using type = std::conditional_t<S, std::int32_t, std::uint32_t>; };
    template<bool S> struct pick<8, S> { using type = std::conditional_t<S, std::int64_t, std::uint64_t>; };
    using type = typename pick<sizeof(T), std::is_signed<T>::value>::type;
  };
  template<>
  struct stored_type<const char*>
  {
    using type = std::string;
  };
  template<>
  struct stored_type<char*>
  {
    using type = std::string;
  };
  template<class T>
  using stored_type_t = typename stored_type<std::decay_t<T>>::type;

  template<class T, class Variant>
  struct variant_has;
  template<class T, class... Ts>
  struct variant_has<T, std::variant<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};

  // Index of the first alternative holding T (arrays of sections: the default 0).
  template<class T, class Variant, std::size_t I = 0>
  constexpr std::size_t variant_index()
  {
    if constexpr (I >= std::variant_size<Variant>::value)
      return I;
    else if constexpr (std::is_same<T, std::variant_alternative_t<I, Variant>>::value)
      return I;
    else
      return variant_index<T, Variant, I + 1>();
  }

  template<class T>
  constexpr std::size_t array_index_of()
  {
    if constexpr (std::is_same<T, section>::value)
      return ARRAY_OF_SECTIONS_INDEX;
    else
      return variant_index<array_entry_t<T>, array_entry_variant>();
  }

  template<class T>
  constexpr bool is_array_element_type = variant_index<array_entry_t<T>, array_entry_variant>() <
    std::variant_size<array_entry_variant>::value;

  template<class T>
  constexpr bool is_entry_type = variant_has<T, storage_entry>::value;
}
}
