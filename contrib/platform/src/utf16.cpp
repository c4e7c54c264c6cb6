/*
 * Converts between UTF-8 bytes and UTF-16 code units held one per wchar_t. Each direction decodes
 * one code point at a time and passes it to the writer for the other encoding. Ill-formed input
 * becomes U+FFFD and does not stop the conversion; the only failure is a length above the signed
 * 32-bit maximum, which sets EOVERFLOW and leaves the output empty.
 */
#include "platform/utf16.h"

#include <cerrno>
#include <cstdint>
#include <limits>

namespace
{
  constexpr char32_t replacement = 0xFFFD;
  constexpr std::size_t length_limit = std::numeric_limits<std::int32_t>::max();

  bool in(unsigned char byte, unsigned char low, unsigned char high)
  {
    return byte >= low && byte <= high;
  }

  void put_utf16(std::wstring &out, char32_t cp)
  {
    if (cp < 0x10000)
    {
      out.push_back(static_cast<wchar_t>(cp));
      return;
    }
    // U+1F600 becomes 0xF600 here; its upper bits, 0x3D, give 0xD83D and its low ten bits, 0x200,
    // give 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  }

  void put_utf8(std::string &out, char32_t cp)
  {
    if (cp < 0x80)
      out.push_back(static_cast<char>(cp));
    else if (cp < 0x800)
    {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
      // U+20AC is written as E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Decodes one code point at text[i], advancing i. An ill-formed sequence
  // gives U+FFFD for its longest valid-looking start (at least one byte), so
  // overlong forms, surrogates and values above U+10FFFF never get through.
  char32_t next_code_point(const unsigned char *text, std::size_t length, std::size_t &i)
  {
    const unsigned char lead = text[i++];
    if (lead < 0x80)
      return lead;

    std::size_t trail;
    unsigned char second_low = 0x80, second_high = 0xBF;
    char32_t cp;
    // Leads 0x80 to 0xC1 and 0xF5 to 0xFF match no range and are replaced one byte at a time.
    if (in(lead, 0xC2, 0xDF))
    {
      trail = 1;
      cp = lead & 0x1F;
    }
    else if (in(lead, 0xE0, 0xEF))
    {
      trail = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0)
        second_low = 0xA0; // below: overlong
      else if (lead == 0xED)
        second_high = 0x9F; // above: surrogates
    }
    else if (in(lead, 0xF0, 0xF4))
    {
      trail = 3;
      cp = lead & 0x07;
      if (lead == 0xF0)
        second_low = 0x90; // below: overlong
      else if (lead == 0xF4)
        second_high = 0x8F; // above: beyond U+10FFFF
    }
    else
      return replacement;

    for (std::size_t k = 0; k < trail; ++k)
    {
      const unsigned char low = k == 0 ? second_low : 0x80;
      const unsigned char high = k == 0 ? second_high : 0xBF;
      // The offending byte is not consumed, so the next call starts on it: E2 82 41 gives U+FFFD
      // and then 'A'.
      if (i >= length || !in(text[i], low, high))
        return replacement;
      cp = (cp << 6) | (text[i++] & 0x3F);
    }
    return cp;
  }
}

namespace platform
{
  bool utf8_to_utf16(const char *text, std::size_t length, std::wstring &out, int &error)
  {
    out.clear();
    if (length > length_limit)
    {
      error = EOVERFLOW;
      return false;
    }
    // No sequence gives more units than it has bytes (four bytes make two units), so this is
    // enough room and the result needs no second length check.
    out.reserve(length);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (std::size_t i = 0; i < length;)
      put_utf16(out, next_code_point(bytes, length, i));
    return true;
  }

  bool utf16_to_utf8(const wchar_t *text, std::size_t length, std::string &out, int &error)
  {
    out.clear();
    if (length > length_limit)
    {
      error = EOVERFLOW;
      return false;
    }
    // Only a starting size: one unit can need three bytes, which is why the result is measured
    // again after the loop.
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
    {
      const auto unit = static_cast<std::uint32_t>(text[i]);
      char32_t cp = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length)
      {
        const auto next = static_cast<std::uint32_t>(text[i + 1]);
        if (next >= 0xDC00 && next <= 0xDFFF)
        {
          // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra increment skips the low
          // half.
          cp = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
          ++i;
        }
      }
      // An unpaired surrogate, or a unit no UTF-16 text can hold.
      if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = replacement;
      put_utf8(out, cp);
    }
    if (out.size() > length_limit)
    {
      out.clear();
      error = EOVERFLOW;
      return false;
    }
    return true;
  }
}
