// Character boundaries in UTF-8 text, for code that walks a string one
// character at a time (display widths, erasing typed characters), and the
// encoding of one code point.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tools
{
  // The byte length of the character that starts with `lead`: 1 to 4, or 0
  // for a byte that cannot start one (a continuation byte, 0xf8 and above).
  inline std::size_t utf8_sequence_length(unsigned char lead) noexcept
  {
    if (lead < 0x80)
      return 1;
    if (lead >= 0xc0 && lead <= 0xdf)
      return 2;
    if (lead >= 0xe0 && lead <= 0xef)
      return 3;
    if (lead >= 0xf0 && lead <= 0xf7)
      return 4;
    return 0;
  }

  // Appends the UTF-8 form of `cp` (at most U+10FFFF) to any string type with
  // push_back, so that secrets can be built in wiped strings the same way.
  template <typename String>
  void append_utf8(String &out, std::uint32_t cp)
  {
    if (cp < 0x80)
    {
      out.push_back(static_cast<char>(cp));
    }
    else if (cp < 0x800)
    {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
    else if (cp < 0x10000)
    {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
    else
    {
      out.push_back(static_cast<char>(0xf0 | ((cp >> 18) & 0x07)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
}
