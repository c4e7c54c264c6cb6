// The HTTP client interface's companions: the URL percent-encoding of
// payment-URI values.
#pragma once

#include <string>

namespace larch
{
  namespace net_utils
  {
    //! The byte's digits in `radix`, upper case, at least two.
    std::string byte_to_hex_pair(unsigned char byte, unsigned radix = 16);
    //! True for the bytes that url_encode escapes.
    bool url_escape_needed(unsigned char byte) noexcept;
    //! "%" and two upper-case hex digits.
    std::string url_escape_byte(unsigned char byte);
    //! The byte that the two hex digits spell, or "%" and both unchanged
    //! when either is no hex digit.
    std::string url_unescape_pair(const char *pair);

    //! Letters, digits and '()*-./=?_ pass; every other byte is escaped.
    std::string url_encode(const std::string &text);
    std::string url_encode_all(const std::string &text);
    //! "+" stays "+"; an incomplete or non-hex escape is kept as it is.
    std::string url_decode(const std::string &text);
  }
}
