#pragma once

#include <cstddef>
#include <string>

namespace platform
{
  // The system's UTF-8 <-> UTF-16 text conversion. UTF-16 travels in a
  // std::wstring with one code unit (0 to 0xFFFF) per element, as the
  // wide-character interfaces expect, whatever the width of wchar_t.
  //
  // Ill-formed input is not refused: each bad UTF-8 sequence, and each
  // unpaired surrogate, becomes U+FFFD; an element above 0xFFFF (a UTF-32
  // text from a wide literal) is read as that code point. The only failure is a text too long
  // for the 32-bit lengths of the conversion (2^31 units or more): then the
  // result is false and `error` holds the system error code.
  bool utf8_to_utf16(const char *text, std::size_t length, std::wstring &out, int &error);
  bool utf16_to_utf8(const wchar_t *text, std::size_t length, std::string &out, int &error);
}
