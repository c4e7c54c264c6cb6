/*
 * Writes JSON text straight to the stream as calls arrive, so begin and end calls must pair up:
 * the depth they share sets each new line's indent.
 */
#include "serialization/json_archive.h"

#include <iomanip>

void json_archive_base::make_indent()
{
  if (!m_indent)
    return;
  m_stream << '\n';
  for (size_t i = 0; i < m_depth; ++i)
    m_stream << "  ";
}

void json_archive_base::tag(const char *name)
{
  // The first member after an opening brace takes no comma.
  if (!m_object_begin)
    m_stream << ", ";
  make_indent();
  m_stream << '"' << name << "\": ";
  m_object_begin = false;
}

void json_archive_base::begin_object()
{
  m_stream << '{';
  ++m_depth;
  m_object_begin = true;
}

void json_archive_base::end_object()
{
  // Lowered before indenting, so the brace sits one level left of the object's members.
  --m_depth;
  make_indent();
  m_stream << '}';
}

void json_archive<true>::serialize_blob(const void *data, size_t size, const char *delimiter)
{
  static const char digits[] = "0123456789abcdef";
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  m_stream << delimiter;
  for (size_t i = 0; i < size; ++i)
  {
    // High nibble first: 0x3f gives '3', then 'f'.
    const char pair[2] = {digits[bytes[i] >> 4], digits[bytes[i] & 0x0f]};
    m_stream.write(pair, 2);
  }
  m_stream << delimiter;
  // Dumps have always left the stream in this mode; integer writers reset it.
  m_stream << std::hex << std::setfill('0');
}

void json_archive<true>::begin_array(size_t count)
{
  ++m_depth;
  m_inner_array_size = count;
  m_stream << "[ ";
}

void json_archive<true>::begin_array()
{
  // With a zero count the closing bracket gets no line of its own, unless a non-empty counted
  // array inside replaces the count.
  begin_array(0);
}

void json_archive<true>::delimit_array()
{
  m_stream << ", ";
}

void json_archive<true>::end_array()
{
  --m_depth;
  if (m_inner_array_size != 0)
    make_indent();
  m_stream << ']';
}
