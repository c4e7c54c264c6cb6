/*
 * Converts bytes to base64 text and back. Both directions gather 24 bits in a group, as three
 * bytes or four 6-bit characters, and treat a shorter last group separately. The encoder pads with
 * '='; the decoder needs no padding and reports no errors, it just stops at the first character
 * outside the alphabet.
 */
#include "string_coding.h"

#include <cstdint>

namespace
{
  const std::string &alphabet()
  {
    static const std::string characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return characters;
  }

  // The 6-bit value of an alphabet character, or -1. Only ASCII letters and
  // digits count, whatever the locale, since peers send ASCII.
  int sextet(char c)
  {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
    return -1;
  }
}

namespace larch
{
  namespace string_encoding
  {
    std::string base64_encode(const unsigned char *data, std::size_t length)
    {
      const std::string &digits = alphabet();
      std::string text;
      // Rounds up to whole groups: 2 bytes give 4 / 3 * 4 = 4 characters.
      text.reserve((length + 2) / 3 * 4);
      for (std::size_t i = 0; i < length; i += 3)
      {
        const std::size_t left = length - i;
        // Missing bytes count as zero bits. "Hi" is 0x48 0x69, so the group is 0x486900 and its
        // sextets 18, 6, 36, 0 become "SGk=", the last one replaced by padding.
        const std::uint32_t group = std::uint32_t(data[i]) << 16 | (left > 1 ? std::uint32_t(data[i + 1]) << 8 : 0) |
                                    (left > 2 ? std::uint32_t(data[i + 2]) : 0);
        text.push_back(digits[group >> 18 & 0x3f]);
        text.push_back(digits[group >> 12 & 0x3f]);
        text.push_back(left > 1 ? digits[group >> 6 & 0x3f] : '=');
        text.push_back(left > 2 ? digits[group & 0x3f] : '=');
      }
      return text;
    }

    std::string base64_decode(const std::string &text)
    {
      std::string bytes;
      bytes.reserve(text.size() / 4 * 3 + 2);
      std::uint32_t group = 0;
      int count = 0;
      for (const char c : text)
      {
        const int value = sextet(c);
        // Also ends the loop at '=', and at a space or line break, so whatever follows is ignored.
        if (value < 0)
          break;
        group = group << 6 | static_cast<std::uint32_t>(value);
        if (++count == 4)
        {
          bytes.push_back(static_cast<char>(group >> 16 & 0xff));
          bytes.push_back(static_cast<char>(group >> 8 & 0xff));
          bytes.push_back(static_cast<char>(group & 0xff));
          group = 0;
          count = 0;
        }
      }
      // 2 characters carry one whole byte, 3 carry two; 1 carries none.
      if (count == 2)
        bytes.push_back(static_cast<char>(group >> 4 & 0xff));
      else if (count == 3)
      {
        // Three characters hold 18 bits, of which the lowest 2 are filler: "SGk" gives 0x121A4,
        // and shifting by 10 and by 2 yields 0x48 and 0x69.
        bytes.push_back(static_cast<char>(group >> 10 & 0xff));
        bytes.push_back(static_cast<char>(group >> 2 & 0xff));
      }
      return bytes;
    }
  }
}
