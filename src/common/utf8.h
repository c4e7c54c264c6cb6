// Character boundaries in UTF-8 text, for code that walks a string one
// character at a time (display widths, erasing typed characters).
#pragma once

#include <cstddef>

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
}
