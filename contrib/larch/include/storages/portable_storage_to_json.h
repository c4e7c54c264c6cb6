// JSON form, writer side.
//
// Layout is fixed: entries in name order, two spaces of indentation per
// level (kept even without line breaks), CR LF line breaks, array elements
// back to back. Numbers are formatted without any locale: peers parse them,
// and a user's decimal comma must never reach the wire.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "storages/parserse_base_utils.h"
#include "storages/portable_storage_base.h"

namespace larch
{
namespace serialization
{
  template<class t_stream>
  void dump_as_json(t_stream& strm, const section& sec, std::size_t indent, bool insert_newlines);
  template<class t_stream>
  void dump_array_as_json(t_stream& strm, const array_entry& arr, std::size_t indent, bool insert_newlines);

  template<class t_stream>
  void dump_string_as_json(t_stream& strm, const std::string& v)
  {
    strm += '"';
    misc_utils::parse::append_escaped_json_string(strm, v);
    strm += '"';
  }

  template<class t_stream>
  void dump_number_as_json(t_stream& strm, double v)
  {
    // JSON has no text for these; null is what other JSON writers emit.
    if (!std::isfinite(v))
    {
      strm += "null";
      return;
    }
    char buf[32];
    // %g with precision 6, as the classic C locale prints it.
    const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, 6);
    strm.append(buf, res.ptr);
  }

  template<class t_stream, class T>
  std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>
  dump_number_as_json(t_stream& strm, T v)
  {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), v);
    strm.append(buf, res.ptr);
  }

  template<class t_stream, class T>
  void dump_value_as_json(t_stream& strm, const T& v, std::size_t indent, bool insert_newlines)
  {
    if constexpr (std::is_same<T, bool>::value)
      strm += v ? "true" : "false";
    else if constexpr (std::is_arithmetic<T>::value)
      dump_number_as_json(strm, v);
    else if constexpr (std::is_same<T, std::string>::value)
      dump_string_as_json(strm, v);
    else if constexpr (std::is_same<T, section>::value)
      dump_as_json(strm, v, indent, insert_newlines);
    else
      dump_array_as_json(strm, v, indent, insert_newlines);
  }

  template<class t_stream>
  void dump_array_as_json(t_stream& strm, const array_entry& arr, std::size_t indent, bool insert_newlines)
  {
    std::visit([&](const auto& typed) {
      using elem_t = typename std::decay_t<decltype(typed)>::value_type;
      strm += '[';
      bool first = true;
      for (const auto& item : typed.m_items)
      {
        if (!first)
          strm += ',';
        first = false;
        dump_value_as_json(strm, static_cast<const elem_t&>(item), indent, insert_newlines);
      }
      strm += ']';
    }, arr.as_variant());
  }

  template<class t_stream>
  void dump_as_json(t_stream& strm, const section& sec, std::size_t indent, bool insert_newlines)
  {
    const char* const nl = insert_newlines ? "\r\n" : "";
    strm += '{';
    strm += nl;
    const std::size_t entry_indent = 2 * (indent + 1);
    std::size_t left = sec.m_entry_map.size();
    for (const auto& kv : sec.m_entry_map)
    {
      strm.append(entry_indent, ' ');
      dump_string_as_json(strm, kv.first);
      strm += ": ";
      std::visit([&](const auto& v) { dump_value_as_json(strm, v, indent + 1, insert_newlines); }, kv.second);
      if (--left)
        strm += ',';
      strm += nl;
    }
    strm.append(2 * indent, ' ');
    strm += '}';
  }
}
}
