// Conversion of a stored entry into the type a field wants.
//
// A stored value is taken only when it already has the wanted type, when both
// are integers and the value fits, or when decimal text is wanted as an
// unsigned 64-bit integer (JSON peers send big numbers as strings). Nothing
// is ever truncated or wrapped: a value that does not fit is refused, and the
// target keeps what it held.
//
// A refusal is logged under the category its caller passes. It cannot be the
// default category of the including unit: the linker keeps one copy of each
// instance for the whole program, and precompiled headers and batched builds
// include this header before a unit names its category.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>

#include "storages/portable_storage_base.h"
#include "storages/portable_storage_log.h"

namespace larch
{
namespace serialization
{
  template<class T>
  constexpr bool is_kv_integer = std::is_integral<T>::value && !std::is_same<T, bool>::value;

  template<class from_type, class to_type>
  void convert_int_to_uint(const from_type& from, to_type& to, const char* log_category = default_log_category)
  {
    static_assert(std::is_signed<from_type>::value && std::is_unsigned<to_type>::value, "signed to unsigned only");
    if (from < 0)
      LARCH_PS_THROW_CAT(log_category,
        "unexpected int value with signed storage value less than 0, and unsigned receiver value");
    using wide_t = std::make_unsigned_t<from_type>;
    if constexpr (std::numeric_limits<to_type>::max() < static_cast<wide_t>(std::numeric_limits<from_type>::max()))
    {
      if (static_cast<wide_t>(from) > std::numeric_limits<to_type>::max())
        LARCH_PS_THROW_CAT(log_category, "int value overhead: try to set value ", from, " to type ",
          typeid(to_type).name(), " with max possible value = ", std::numeric_limits<to_type>::max());
    }
    to = static_cast<to_type>(from);
  }

  template<class from_type, class to_type>
  void convert_int_to_int(const from_type& from, to_type& to, const char* log_category = default_log_category)
  {
    static_assert(std::is_signed<from_type>::value && std::is_signed<to_type>::value, "signed to signed only");
    if constexpr (std::numeric_limits<to_type>::lowest() > std::numeric_limits<from_type>::lowest())
    {
      if (from < std::numeric_limits<to_type>::lowest())
        LARCH_PS_THROW_CAT(log_category, "int value overhead: try to set value ", from, " to type ",
          typeid(to_type).name(), " with lowest possible value = ", std::numeric_limits<to_type>::lowest());
    }
    if constexpr (std::numeric_limits<to_type>::max() < std::numeric_limits<from_type>::max())
    {
      if (from > std::numeric_limits<to_type>::max())
        LARCH_PS_THROW_CAT(log_category, "int value overhead: try to set value ", from, " to type ",
          typeid(to_type).name(), " with max possible value = ", std::numeric_limits<to_type>::max());
    }
    to = static_cast<to_type>(from);
  }

  template<class from_type, class to_type>
  void convert_uint_to_any_int(const from_type& from, to_type& to,
    const char* log_category = default_log_category)
  {
    static_assert(std::is_unsigned<from_type>::value && is_kv_integer<to_type>, "unsigned to integer only");
    using umax_t = std::uintmax_t;
    if constexpr (static_cast<umax_t>(std::numeric_limits<to_type>::max()) <
      static_cast<umax_t>(std::numeric_limits<from_type>::max()))
    {
      if (static_cast<umax_t>(from) > static_cast<umax_t>(std::numeric_limits<to_type>::max()))
        LARCH_PS_THROW_CAT(log_category, "uint value overhead: try to set value ", from, " to type ",
          typeid(to_type).name(), " with max possible value = ", std::numeric_limits<to_type>::max());
    }
    to = static_cast<to_type>(from);
  }

  template<class from_type, class to_type, bool both_integers>
  struct convert_to_integral;

  template<class from_type, class to_type>
  struct convert_to_integral<from_type, to_type, true>
  {
    static void convert(const from_type& from, to_type& to, const char* log_category = default_log_category)
    {
      if constexpr (std::is_signed<from_type>::value && std::is_signed<to_type>::value)
        convert_int_to_int(from, to, log_category);
      else if constexpr (std::is_signed<from_type>::value)
        convert_int_to_uint(from, to, log_category);
      else
        convert_uint_to_any_int(from, to, log_category);
    }
  };

  template<class from_type, class to_type>
  struct convert_to_integral<from_type, to_type, false>
  {
    static void convert(const from_type&, to_type&, const char* log_category = default_log_category)
    {
      LARCH_PS_THROW_CAT(log_category, "WRONG DATA CONVERSION: from type=", typeid(from_type).name(), " to type ",
        typeid(to_type).name());
    }
  };

  // Decimal digits only: no sign, no blank, no other base. Leading zeros never
  // overflow because the bound is checked before each digit is taken.
  template<>
  struct convert_to_integral<std::string, std::uint64_t, false>
  {
    static void convert(const std::string& from, std::uint64_t& to, const char* log_category = default_log_category)
    {
      bool ok = !from.empty();
      std::uint64_t acc = 0;
      for (const char c : from)
      {
        if (!ok)
          break;
        if (c < '0' || c > '9')
        {
          ok = false;
          break;
        }
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
        {
          ok = false;
          break;
        }
        acc = acc * 10 + d;
      }
      if (!ok)
        LARCH_PS_THROW_CAT(log_category, "WRONG DATA CONVERSION: from type=", typeid(std::string).name(), " to type ",
          typeid(std::uint64_t).name());
      to = acc;
    }
  };

  // unsigned long long is a type of its own on LP64; it reads text like uint64_t.
  template<class to_type>
  struct text_to_u64_alias
  {
    static constexpr bool value = std::is_unsigned<to_type>::value && sizeof(to_type) == 8 &&
      !std::is_same<to_type, std::uint64_t>::value && !std::is_same<to_type, bool>::value;
  };

  template<class from_type, class to_type>
  void convert_value(const from_type& from, to_type& to, const char* log_category = default_log_category)
  {
    if constexpr (std::is_same<from_type, to_type>::value)
      to = from;
    else if constexpr (is_kv_integer<from_type> && is_kv_integer<to_type>)
      convert_to_integral<from_type, to_type, true>::convert(from, to, log_category);
    else if constexpr (std::is_same<from_type, std::string>::value && text_to_u64_alias<to_type>::value)
    {
      std::uint64_t v = 0;
      convert_to_integral<std::string, std::uint64_t, false>::convert(from, v, log_category);
      to = v;
    }
    else
      convert_to_integral<from_type, to_type, false>::convert(from, to, log_category);
  }

  template<class to_type>
  void convert_storage_entry(const storage_entry& entry, to_type& to, const char* log_category = default_log_category)
  {
    std::visit([&to, log_category](const auto& stored) { convert_value(stored, to, log_category); }, entry);
  }
}
}
