#pragma once

#include <cstddef>
#include <string>

namespace larch
{
  namespace string_encoding
  {
    // RFC 4648 Base64 with "=" padding and no line breaks.
    std::string base64_encode(const unsigned char *data, std::size_t length);
    // Never fails: reading stops at the first "=" or at the first character
    // outside the alphabet, and the rest is ignored. A trailing partial group
    // of 2 or 3 characters gives its 1 or 2 whole bytes.
    std::string base64_decode(const std::string &text);
  }
}
