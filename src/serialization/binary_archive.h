// The protocol's own binary encoding: little-endian fixed integers, base-128
// varints, raw blobs and counted sequences, with no names and no framing.
// Transaction and block ids are hashes of these bytes, so nothing here may
// change the bytes that a value produces or accepts.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <ostream>
#include <streambuf>
#include <type_traits>

template <bool IsSaving>
class binary_archive;

// Reader over a borrowed byte range. It never throws and never allocates:
// every malformation clears the sticky good flag, which callers test between
// fields. Once failed, remaining_bytes() reports 0, so every later bound check
// against it fails too.
template <>
class binary_archive<false>
{
public:
  static constexpr bool is_saving = false;
  static constexpr bool is_json = false;

  binary_archive(const void *data, size_t size) noexcept
    : m_cursor(static_cast<const uint8_t *>(data)), m_remaining(size), m_good(true)
  {
  }

  template <class T>
  void serialize_int(T &v) noexcept
  {
    static_assert(std::is_integral<T>::value && std::is_unsigned<T>::value, "unsigned integers only");
    if (m_remaining < sizeof(T))
    {
      v = 0;
      skip_to_end();
      return;
    }
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      value |= static_cast<T>(static_cast<T>(m_cursor[i]) << (8 * i));
    v = value;
    m_cursor += sizeof(T);
    m_remaining -= sizeof(T);
  }

  // Only the shortest encoding of a value that fits the target is accepted:
  // a zero group after the first byte, or bits beyond the target's width,
  // would let two different blobs carry the same value (and so two ids).
  // A continuation bit on the input's last byte ends the varint with success
  // and the groups read so far: that is how the chain reads it, so an extra
  // ending in a nonce tag and 0x80 holds one empty nonce, and a node that
  // refused it would refuse transactions and blocks that others accept. A
  // reader of its own file format that must tell such a cut from a whole
  // length checks that itself.
  template <class T>
  void serialize_varint(T &v) noexcept
  {
    static_assert(std::is_integral<T>::value && std::is_unsigned<T>::value, "unsigned integers only");
    constexpr unsigned width = sizeof(T) * 8;
    v = 0;
    if (m_remaining == 0)
    {
      m_good = false;
      return;
    }
    for (unsigned shift = 0;; shift += 7)
    {
      const uint8_t b = *m_cursor++;
      --m_remaining;
      if (shift > 0 && b == 0)
      {
        m_good = false;
        return;
      }
      if (shift + 7 >= width && b >= (1u << (width - shift)))
      {
        m_good = false;
        return;
      }
      v = static_cast<T>(v | static_cast<T>(static_cast<T>(b & 0x7f) << shift));
      if ((b & 0x80) == 0 || m_remaining == 0)
        return;
    }
  }

  void serialize_blob(void *dest, size_t size) noexcept
  {
    const size_t n = size < m_remaining ? size : m_remaining;
    if (n != 0)
      memcpy(dest, m_cursor, n);
    m_cursor += n;
    m_remaining -= n;
    if (n < size)
      m_good = false;
  }

  void begin_array(size_t &count) noexcept
  {
    uint64_t c = 0;
    serialize_varint(c);
    count = static_cast<size_t>(c);
  }
  void begin_array() noexcept {}
  void delimit_array() noexcept {}
  void end_array() noexcept {}
  void begin_object() noexcept {}
  void end_object() noexcept {}
  void tag(const char *) noexcept {}

  void read_variant_tag(uint8_t &t) noexcept { serialize_int(t); }

  bool good() const noexcept { return m_good; }
  void set_fail() noexcept { m_good = false; }
  size_t remaining_bytes() const noexcept { return m_good ? m_remaining : 0; }
  bool eof() const noexcept { return m_remaining == 0; }

private:
  void skip_to_end() noexcept
  {
    m_cursor += m_remaining;
    m_remaining = 0;
    m_good = false;
  }

  const uint8_t *m_cursor;
  size_t m_remaining;
  bool m_good;
};

// Takes the bytes of an archive that writes through a buffer of its own:
// each full buffer in turn, then the rest. The bytes may be changed in place
// (encrypted) before they are passed on; false fails the archive.
class binary_archive_sink
{
public:
  virtual bool take(char *data, size_t size) = 0;

protected:
  ~binary_archive_sink() = default;
};

// Writer onto a caller's stream, or onto a range of memory. Onto a stream it
// holds no state of its own: its success is the stream's. Primitives do not
// test the sink first; serialize operations test good() between fields.
template <>
class binary_archive<true>
{
public:
  static constexpr bool is_saving = true;
  static constexpr bool is_json = false;

  explicit binary_archive(std::ostream &s) noexcept : m_stream(&s) {}

  // Writes into the `size` bytes at `begin`; with a null `begin` it only
  // counts what it would write. A write past the end fails the archive and
  // writes nothing. Large records (a wallet's cache) are millions of small
  // fields, measured and then written: these forms take no call through a
  // stream buffer for each.
  binary_archive(char *begin, size_t size) noexcept : m_begin(begin), m_cursor(begin), m_end(begin ? begin + size : nullptr)
  {
  }

  // Writes through the `size` bytes at `begin`, handing them to `sink`
  // whenever they are full and at finish(): a record of any length passes
  // through one small buffer, and is never whole in memory.
  binary_archive(char *begin, size_t size, binary_archive_sink &sink) noexcept
    : m_begin(begin), m_cursor(begin), m_end(begin + size), m_sink(&sink)
  {
  }

  template <class T>
  void serialize_int(const T &v)
  {
    static_assert(std::is_integral<T>::value && std::is_unsigned<T>::value, "unsigned integers only");
    char bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
      bytes[i] = static_cast<char>(static_cast<uint8_t>(v >> (8 * i)));
    put_bytes(bytes, sizeof(T));
  }

  template <class T>
  void serialize_varint(const T &v)
  {
    static_assert(std::is_integral<T>::value && std::is_unsigned<T>::value, "unsigned integers only");
    T value = v;
    char bytes[(sizeof(T) * 8 + 6) / 7];
    size_t n = 0;
    while (value >= 0x80)
    {
      bytes[n++] = static_cast<char>((value & 0x7f) | 0x80);
      value = static_cast<T>(value >> 7);
    }
    bytes[n++] = static_cast<char>(value);
    put_bytes(bytes, n);
  }

  void serialize_blob(const void *src, size_t size)
  {
    if (size != 0)
      put_bytes(static_cast<const char *>(src), size);
  }

  void begin_array(size_t count) { serialize_varint(static_cast<uint64_t>(count)); }
  void begin_array() noexcept {}
  void delimit_array() noexcept {}
  void end_array() noexcept {}
  void begin_object() noexcept {}
  void end_object() noexcept {}
  void tag(const char *) noexcept {}

  void write_variant_tag(uint8_t t)
  {
    const char c = static_cast<char>(t);
    put_bytes(&c, 1);
  }

  bool good() const { return m_stream ? m_stream->good() : m_good; }
  void set_fail()
  {
    if (m_stream)
      m_stream->setstate(std::ios::failbit);
    else
      m_good = false;
  }
  // Where the next byte goes: the stream's put position, or the bytes written
  // (or counted) so far onto memory.
  std::streamoff position()
  {
    if (m_stream)
      return static_cast<std::streamoff>(m_stream->tellp());
    return static_cast<std::streamoff>(m_begin ? m_taken + (m_cursor - m_begin) : m_counted);
  }
  // Hands what is left in the buffer to the sink; without a sink, only
  // tells whether the archive is good.
  bool finish()
  {
    if (m_sink && m_good && m_cursor != m_begin)
      hand_over();
    return good();
  }
  // The stream written to; an archive onto memory has none.
  std::ostream &stream() noexcept { return *m_stream; }

private:
  // Straight to the stream's buffer: a whole wallet cache is millions of small
  // fields, and the stream's own write builds a sentry for each. A short write
  // fails the stream as its own write would.
  void put_bytes(const char *bytes, size_t size)
  {
    if (!m_stream)
    {
      if (!m_begin)
      {
        m_counted += size;
      }
      else if (static_cast<size_t>(m_end - m_cursor) >= size)
      {
        memcpy(m_cursor, bytes, size);
        m_cursor += size;
      }
      else
      {
        spill(bytes, size);
      }
      return;
    }
    std::streambuf *buffer = m_stream->rdbuf();
    if (buffer == nullptr || buffer->sputn(bytes, static_cast<std::streamsize>(size)) != static_cast<std::streamsize>(size))
      m_stream->setstate(std::ios::badbit);
  }

  // The buffer is full: without a sink that is a failure. With one, the
  // buffer is filled to its end before it is handed over, so that every piece
  // but the last has the buffer's size (a stream cipher's blocks line up).
  // Out of line, so that the common case stays small enough to inline.
  [[gnu::noinline]] void spill(const char *bytes, size_t size)
  {
    if (!m_sink)
    {
      m_good = false;
      return;
    }
    while (m_good && size != 0)
    {
      const size_t room = static_cast<size_t>(m_end - m_cursor);
      const size_t n = size < room ? size : room;
      memcpy(m_cursor, bytes, n);
      m_cursor += n;
      bytes += n;
      size -= n;
      if (m_cursor == m_end)
        hand_over();
    }
  }

  void hand_over()
  {
    const size_t n = static_cast<size_t>(m_cursor - m_begin);
    if (!m_sink->take(m_begin, n))
      m_good = false;
    m_taken += n;
    m_cursor = m_begin;
  }

  std::ostream *m_stream = nullptr;
  char *m_begin = nullptr;
  char *m_cursor = nullptr;
  char *m_end = nullptr;
  size_t m_counted = 0;
  binary_archive_sink *m_sink = nullptr;
  size_t m_taken = 0;
  bool m_good = true;
};

