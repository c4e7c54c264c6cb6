/*
 * Converts bytes to lowercase hex text and back. The encoders share one loop and differ in where
 * the characters go: a string, a wipeable string, a caller's buffer or a stream. Strict decoding
 * looks digits up in a table built at compile time and reports failure by returning false, while
 * the lenient decoder skips separators and throws on bad input.
 */
#include "hex.h"

#include <array>
#include <cctype>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

namespace
{
  constexpr char hex_digits[] = "0123456789abcdef";
  constexpr std::uint8_t not_hex = 0xff;

  // Maps every byte value to its digit value, or to not_hex, which no digit can equal as digits
  // stop at 15.
  constexpr std::array<std::uint8_t, 256> make_decode_table()
  {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i)
      table[i] = not_hex;
    for (int i = 0; i < 10; ++i)
      table['0' + i] = i;
    for (int i = 0; i < 6; ++i)
    {
      table['a' + i] = 10 + i;
      table['A' + i] = 10 + i;
    }
    return table;
  }
  constexpr std::array<std::uint8_t, 256> decode_table = make_decode_table();

  // Needs room for two characters per byte at out and writes no terminator. The high half goes
  // first, so 0x3f becomes "3f".
  void encode(char *out, larch::span<const std::uint8_t> src) noexcept
  {
    for (const std::uint8_t byte : src)
    {
      *out++ = hex_digits[byte >> 4];
      *out++ = hex_digits[byte & 0x0f];
    }
  }

  // 2 * n characters must fit a size_t (and a container's size).
  std::size_t encoded_size(std::size_t n)
  {
    // With a 64-bit size_t, doubling 2^63 would wrap to 0 and leave encode writing past an empty
    // buffer.
    if (n >= (std::size_t(1) << 63))
      throw std::range_error("hex_view::to_string exceeded maximum size");
    return n * 2;
  }

  // Writes src.size() / 2 bytes at out unless a character is not a hex digit;
  // the bytes before the fault stay written.
  bool decode(std::uint8_t *out, larch::span<const char> src) noexcept
  {
    if (src.size() % 2 != 0)
      return false;
    for (std::size_t i = 0; i < src.size(); i += 2)
    {
      // The cast keeps the index within 0 to 255 where char is signed.
      const std::uint8_t high = decode_table[static_cast<unsigned char>(src[i])];
      const std::uint8_t low = decode_table[static_cast<unsigned char>(src[i + 1])];
      if (high == not_hex || low == not_hex)
        return false;
      *out++ = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
  }

  // Bytes from 0x80 up are refused before isspace, whose answer for them depends on the locale.
  bool is_separator(char c) noexcept
  {
    const unsigned char byte = static_cast<unsigned char>(c);
    return c == ':' || (byte < 0x80 && std::isspace(byte));
  }

  int lenient_digit(char c)
  {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= '0' && byte <= '9')
      return byte - '0';
    if (byte >= 'a' && byte <= 'f')
      return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F')
      return byte - 'A' + 10;
    throw std::range_error("Invalid hexadecimal input");
  }
}

namespace larch
{
  std::string to_hex::string(span<const std::uint8_t> src)
  {
    std::string out(encoded_size(src.size()), '\0');
    encode(&out[0], src);
    return out;
  }

  wipeable_string to_hex::wipeable(span<const std::uint8_t> src)
  {
    wipeable_string out;
    out.resize(encoded_size(src.size()));
    encode(out.data(), src);
    return out;
  }

  void to_hex::buffer(char *out, span<const std::uint8_t> src) noexcept
  {
    encode(out, src);
  }

  // Writes straight to the stream's buffer, so width and number flags have no effect. It stops at
  // the first character the buffer refuses, and writes nothing when there is no buffer.
  void to_hex::raw(std::ostream &out, span<const std::uint8_t> src)
  {
    std::streambuf *const sink = out.rdbuf();
    if (sink == nullptr)
      return;
    using traits = std::ostream::traits_type;
    for (const std::uint8_t byte : src)
    {
      if (traits::eq_int_type(sink->sputc(hex_digits[byte >> 4]), traits::eof()) ||
          traits::eq_int_type(sink->sputc(hex_digits[byte & 0x0f]), traits::eof()))
        return;
    }
  }

  std::ostream &to_hex::formatted(std::ostream &out, span<const std::uint8_t> src)
  {
    out.put('<');
    raw(out, src);
    out.put('>');
    return out;
  }

  // Sized before the input is checked, so out is overwritten even when the result is false.
  bool from_hex::to_string(std::string &out, span<const char> src)
  {
    out.resize(src.size() / 2);
    return decode(reinterpret_cast<std::uint8_t *>(&out[0]), src);
  }

  bool from_hex::to_buffer(span<std::uint8_t> out, span<const char> src) noexcept
  {
    // Halving rounds down, so 5 characters pass for a 2-byte buffer here; decode then refuses the
    // odd length.
    if (src.size() / 2 != out.size())
      return false;
    return decode(out.data(), src);
  }

  // Reads "0a:FF 10" as the three bytes 0x0a, 0xff and 0x10. Digits are counted first, which
  // settles the length check and the exact reservation.
  std::vector<std::uint8_t> from_hex::to_vector_lenient(span<const char> src)
  {
    std::size_t digits = 0;
    for (const char c : src)
      if (!is_separator(c))
        ++digits;
    if (digits % 2 != 0)
      throw std::length_error("Invalid hexadecimal input length");

    // Separators stand between bytes only: the two digits of one byte are
    // adjacent, so "A:BCD" is refused rather than read as some other grouping.
    std::vector<std::uint8_t> out;
    out.reserve(digits / 2);
    for (std::size_t i = 0; i < src.size(); ++i)
    {
      if (is_separator(src[i]))
        continue;
      const int high = lenient_digit(src[i]);
      if (i + 1 >= src.size())
        throw std::range_error("Invalid hexadecimal input");
      // A separator here reaches lenient_digit and throws, which is how a split pair is refused
      // although the digit count is even.
      const int low = lenient_digit(src[++i]);
      out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
  }
}
