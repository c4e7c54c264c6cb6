// A write-only archive that prints the same serialize operations as indented
// JSON text, for log lines and error messages. Nothing reads it back, but
// operators compare dumps by eye and by diff, so the characters are fixed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <type_traits>

class json_archive_base
{
public:
  static constexpr bool is_saving = true;
  static constexpr bool is_json = true;

  json_archive_base(std::ostream &s, bool indent) : m_stream(s), m_indent(indent), m_object_begin(false), m_depth(0) {}

  void tag(const char *name);
  void begin_object();
  void end_object();

  bool good() const { return m_stream.good(); }
  void set_fail() { m_stream.setstate(std::ios::failbit); }
  std::ostream &stream() noexcept { return m_stream; }

protected:
  void make_indent();

  std::ostream &m_stream;
  bool m_indent;
  bool m_object_begin;
  size_t m_depth;
};

template <bool IsSaving>
class json_archive;

template <>
class json_archive<true> : public json_archive_base
{
public:
  explicit json_archive(std::ostream &s, bool indent = true) : json_archive_base(s, indent), m_inner_array_size(0) {}

  template <class T>
  void serialize_int(const T &v)
  {
    static_assert(std::is_integral<T>::value, "integers only");
    // Widen so that 8-bit values print as numbers, not characters.
    if constexpr (std::is_signed<T>::value)
      m_stream << std::dec << static_cast<int64_t>(v);
    else
      m_stream << std::dec << static_cast<uint64_t>(v);
  }

  template <class T>
  void serialize_varint(const T &v)
  {
    serialize_int(v);
  }

  void serialize_blob(const void *data, size_t size, const char *delimiter = "\"");

  void begin_array(size_t count);
  void begin_array();
  void delimit_array();
  void end_array();

  void write_variant_tag(const char *name) { tag(name); }

private:
  // The count given to the latest begin_array at any depth: an array that
  // holds a counted inner array closes as the inner one did.
  size_t m_inner_array_size;
};
