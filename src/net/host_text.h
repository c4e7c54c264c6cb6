// Character rules shared by the address parsers.
#pragma once

#include <cstdint>
#include <string>

#include <boost/utility/string_ref.hpp>

namespace net
{
  namespace detail
  {
    //! Letters of either case and the digits 2 to 7: 0, 1, 8 and 9 are left out
    //! because they look like letters.
    inline bool is_base32(const boost::string_ref text) noexcept
    {
      for (const char c : text)
      {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
        if (!ok)
          return false;
      }
      return true;
    }

    //! ASCII 'A' to 'Z' only, so the result does not depend on the locale.
    inline std::string fold_ascii_lower(const boost::string_ref text)
    {
      std::string out(text.data(), text.size());
      for (char &c : out)
        if (c >= 'A' && c <= 'Z')
          c = char(c - 'A' + 'a');
      return out;
    }

    //! Decimal digits only (no sign, no space), not empty, at most 65535;
    //! leading zeros are fine.
    inline bool parse_port(const boost::string_ref text, std::uint16_t &port) noexcept
    {
      if (text.empty())
        return false;
      std::uint32_t value = 0;
      for (const char c : text)
      {
        if (c < '0' || c > '9')
          return false;
        value = value * 10 + std::uint32_t(c - '0');
        if (value > 65535)
          return false;
      }
      port = std::uint16_t(value);
      return true;
    }

    inline bool ends_with(const boost::string_ref text, const boost::string_ref suffix) noexcept
    {
      return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
    }
  }
}
