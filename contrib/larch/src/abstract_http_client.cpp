#include "net/abstract_http_client.h"

#include <cstring>

#include "misc_log_ex.h"
#include "net/net_parse_helpers.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "net.http"

namespace larch
{
  namespace net_utils
  {
    namespace http
    {
      bool abstract_http_client::set_proxy(const std::string &)
      {
        return false;
      }

      bool abstract_http_client::abort()
      {
        return disconnect();
      }

      bool abstract_http_client::set_server(const std::string &address, boost::optional<login> user,
        ssl_options_t ssl_options)
      {
        url_content parsed{};
        // A host holding CR, LF or NUL would end up in the "Host" field and
        // let the URL's writer add header lines of their own.
        if (!parse_url(address, parsed) || parsed.host.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        {
          // A login written into the URL must not reach the log.
          MERROR("failed to parse url: " << url_without_login(address));
          return false;
        }
        if (parsed.port == 0)
        {
          if (parsed.schema == "http")
            parsed.port = 80;
          else if (parsed.schema == "https")
            parsed.port = 443;
        }
        // Whoever wrote "https://" asked for TLS. Autodetection would go on
        // in plain text with a server, or anyone in between, that refuses the
        // handshake, so TLS becomes required; the stricter setting also wins
        // over TLS disabled. How the peer's certificate is checked stays as
        // the options say.
        if (parsed.schema == "https" && ssl_options.support != ssl_support_t::enabled)
        {
          if (ssl_options.support == ssl_support_t::disabled)
            MWARNING("TLS is disabled, but " << url_without_login(address) << " asks for it: TLS is required");
          ssl_options.support = ssl_support_t::enabled;
        }
        set_server(std::move(parsed.host), std::to_string(parsed.port), std::move(user), std::move(ssl_options));
        return true;
      }
    }

    namespace
    {
      constexpr const char digits[] = "0123456789ABCDEF";

      int digit_value(const char c) noexcept
      {
        const char upper = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        const char *found = upper ? std::strchr(digits, upper) : nullptr;
        return found ? int(found - digits) : -1;
      }
    }

    std::string byte_to_hex_pair(const unsigned char byte, const unsigned radix)
    {
      std::string out;
      unsigned value = byte;
      do
      {
        out.insert(out.begin(), digits[value % radix]);
        value /= radix;
      } while (value);
      if (out.size() == 1)
        out.insert(out.begin(), '0');
      return out;
    }

    // The set is this system's own and not the URI standard's unreserved set:
    // payment URIs written by older versions must decode the same.
    bool url_escape_needed(const unsigned char byte) noexcept
    {
      if (byte <= 32 || byte >= 123)
        return true;
      static constexpr const char escaped[] = "\"<>%\\^[]`+$,@:;!#&";
      return std::strchr(escaped, char(byte)) != nullptr;
    }

    std::string url_escape_byte(const unsigned char byte)
    {
      return "%" + byte_to_hex_pair(byte, 16);
    }

    std::string url_unescape_pair(const char *const pair)
    {
      const int high = digit_value(pair[0]);
      const int low = digit_value(pair[1]);
      if (high < 0 || low < 0)
        return std::string{'%', pair[0], pair[1]};
      return std::string(1, char(high * 16 + low));
    }

    std::string url_encode(const std::string &text)
    {
      std::string out;
      for (const char c : text)
      {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (url_escape_needed(byte))
          out += url_escape_byte(byte);
        else
          out += c;
      }
      return out;
    }

    std::string url_encode_all(const std::string &text)
    {
      std::string out;
      for (const char c : text)
        out += url_escape_byte(static_cast<unsigned char>(c));
      return out;
    }

    std::string url_decode(const std::string &text)
    {
      std::string out;
      std::size_t i = 0;
      while (i < text.size())
      {
        if (text[i] == '%' && i + 2 < text.size())
        {
          out += url_unescape_pair(text.data() + i + 1);
          i += 3;
        }
        else
        {
          out += text[i];
          ++i;
        }
      }
      return out;
    }
  }
}
