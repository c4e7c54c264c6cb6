/*
 * Turns user text into addresses, TCP endpoints, proxy settings and subnets, and returns failure
 * as an error value. The host and port are split first, then the host's suffix or literal form
 * picks the kind of address. The proxy reader takes the scheme and the login off its text and
 * hands the rest to the TCP endpoint parser, which in turn uses the general address parser and
 * narrows the result to IPv4 or IPv6.
 */
#include "net/parse.h"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/optional/optional.hpp>

#include "net/host_text.h"
#include "net/i2p_address.h"
#include "net/socks.h"
#include "net/tor_address.h"
#include "string_tools.h"

namespace net
{
  namespace
  {
    // Only a numeric zone is taken: an interface name would make the result
    // depend on the machine's interfaces.
    bool parse_ipv6(const std::string &text, boost::asio::ip::address_v6 &out)
    {
      // "fe80::1%2" gives fe80::1 with scope 2, while an empty zone is refused. Without a '%',
      // percent is npos, so the later substr takes the whole text and the scope stays 0.
      const std::size_t percent = text.find('%');
      std::uint32_t scope = 0;
      if (percent != std::string::npos)
      {
        const std::string zone = text.substr(percent + 1);
        if (zone.empty() || !larch::string_tools::get_xtype_from_string(scope, zone))
          return false;
      }
      boost::system::error_code ec;
      out = boost::asio::ip::make_address_v6(text.substr(0, percent), ec);
      if (ec)
        return false;
      out.scope_id(scope);
      return true;
    }

    bool is_hex_digit(const char c) noexcept
    {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // Expects a character that is_hex_digit accepts; any other would fall through to the last line
    // and give a meaningless number.
    unsigned hex_value(const char c) noexcept
    {
      if (c >= '0' && c <= '9')
        return unsigned(c - '0');
      if (c >= 'a' && c <= 'f')
        return unsigned(c - 'a' + 10);
      return unsigned(c - 'A' + 10);
    }

    // Strict percent-decoding: a '%' must start a complete escape. Output
    // bytes are never decoded again, so "%2541" is "%41".
    template <typename Out>
    bool percent_decode(const boost::string_ref in, Out &out)
    {
      for (std::size_t i = 0; i < in.size(); ++i)
      {
        if (in[i] != '%')
        {
          out.push_back(in[i]);
          continue;
        }
        // The length test comes first because it keeps both digit reads within the text: in
        // "ab%4", i is 2 and only two characters remain, so decoding fails. Bytes appended before
        // the failure stay in out.
        if (in.size() - i < 3 || !is_hex_digit(in[i + 1]) || !is_hex_digit(in[i + 2]))
          return false;
        // "%41" gives 4 * 16 + 1 = 65, 'A'. Only the two digits are skipped afterwards, as the
        // loop's own ++i steps over the '%'.
        out.push_back(char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
        i += 2;
      }
      return true;
    }
  }

  void split_host_and_port(const std::string &address, std::string &host, std::string &port)
  {
    // "[::1]:80" has its ']' at index 4, so host is "::1"; its 8 characters exceed 3 + 2, so text
    // follows the bracket and port becomes "80". "[::1]" has exactly 5 and leaves port untouched.
    const std::size_t close = address.rfind(']');
    if (close != std::string::npos)
    {
      // The first character is taken to be '['.
      host = close >= 1 ? address.substr(1, close - 1) : std::string{};
      if (address.size() > host.size() + 2)
      {
        const std::size_t colon = address.rfind(':');
        if (colon != std::string::npos)
          port = address.substr(colon + 1);
      }
      return;
    }

    const std::size_t first = address.find(':');
    if (first != std::string::npos && address.find(':', first + 1) != std::string::npos)
    {
      host = address;
      return;
    }
    if (first == std::string::npos)
    {
      host = address;
      return;
    }
    host = address.substr(0, first);
    port = address.substr(first + 1);
  }

  expect<larch::net_utils::network_address> parse_network_address(const boost::string_ref address, const std::uint16_t default_port)
  {
    std::string host;
    std::string port_text;
    split_host_and_port(std::string(address), host, port_text);

    if (host.empty())
      return error::host_invalid;
    if (host.size() > 5 && detail::ends_with(host, ".onion"))
    {
      // The whole text is passed on, not the split host, so the address type reads the port itself
      // and the port check further down is not reached.
      expect<tor_address> tor = tor_address::parse(address, default_port);
      if (!tor)
        return tor.error();
      return larch::net_utils::network_address{*tor};
    }
    if (host.size() > 3 && detail::ends_with(host, ".i2p"))
    {
      expect<i2p_address> i2p = i2p_address::parse(address);
      if (!i2p)
        return i2p.error();
      return larch::net_utils::network_address{*i2p};
    }

    boost::asio::ip::address_v6 v6;
    const bool is_v6 = parse_ipv6(host, v6);

    // Before the IPv4 attempt, so that a bad port is named even for a host
    // that would not parse.
    std::uint16_t port = default_port;
    if (!port_text.empty() && !detail::parse_port(port_text, port))
      return error::port_out_of_range;

    if (is_v6)
      return larch::net_utils::network_address{larch::net_utils::ipv6_network_address{v6, port}};

    std::uint32_t ip = 0;
    if (larch::string_tools::get_ip_int32_from_string(ip, host))
      return larch::net_utils::network_address{larch::net_utils::ipv4_network_address{ip, port}};
    return error::address_unsupported;
  }

  expect<boost::asio::ip::tcp::endpoint> parse_tcp_endpoint(const boost::string_ref address)
  {
    // With 0 as the default, a missing port and an explicit 0 look the same and are both refused
    // by the port test at the end.
    const expect<larch::net_utils::network_address> parsed = parse_network_address(address, 0);
    if (!parsed)
      return parsed.error();

    boost::asio::ip::tcp::endpoint out;
    switch (parsed->get_type_id())
    {
    case larch::net_utils::address_type::ipv4:
    {
      const auto &v4 = parsed->as<larch::net_utils::ipv4_network_address>();
      // ip() is in network byte order; address_v4 wants the value as read
      // from the dotted text, first octet most significant.
      const std::uint32_t ip = v4.ip();
      const unsigned char *octets = reinterpret_cast<const unsigned char *>(&ip);
      out = {boost::asio::ip::address_v4{{octets[0], octets[1], octets[2], octets[3]}}, v4.port()};
      break;
    }
    case larch::net_utils::address_type::ipv6:
    {
      const auto &v6 = parsed->as<larch::net_utils::ipv6_network_address>();
      out = {v6.ip(), v6.port()};
      break;
    }
    default:
      return error::address_unsupported;
    }
    if (out.port() == 0)
      return error::port_out_of_range;
    return out;
  }

  expect<ipv4_subnet> parse_ipv4_subnet(const boost::string_ref address, const bool allow_implicit_32)
  {
    ipv4_subnet out;
    const std::size_t slash = address.find('/');
    if (slash == boost::string_ref::npos)
    {
      if (!allow_implicit_32)
        return error::netmask_out_of_range;
      out.mask = 32;
    }
    else
    {
      std::uint16_t mask = 0;
      // The port reader serves as a 16-bit number reader here. The range is tested before the
      // narrowing below, since 288 cast to 8 bits would become 32 and pass.
      if (!detail::parse_port(address.substr(slash + 1), mask) || mask > 32)
        return error::netmask_out_of_range;
      out.mask = std::uint8_t(mask);
    }
    if (!larch::string_tools::get_ip_int32_from_string(out.ip, std::string(address.substr(0, slash))))
      return error::host_invalid;
    return out;
  }

  namespace socks
  {
    endpoint::endpoint() : endpoint(boost::asio::ip::tcp::endpoint{boost::asio::ip::address_v4::any(), 0}) {}

    endpoint::endpoint(const boost::asio::ip::tcp::endpoint &proxy_address)
      : address(proxy_address), username(), password(), version(socks::version::socks4a)
    {
    }

    expect<endpoint> endpoint::get(const boost::string_ref uri)
    {
      boost::optional<boost::string_ref> scheme;
      boost::string_ref rest = uri;
      const std::size_t mark = uri.find_first_of(":/");
      if (mark != boost::string_ref::npos && uri[mark] == ':' && uri.substr(mark + 1).starts_with("//"))
      {
        scheme = uri.substr(0, mark);
        rest = uri.substr(mark + 3);
      }
      rest = rest.substr(0, rest.find('/'));

      boost::string_ref userinfo;
      boost::string_ref host = rest;
      const std::size_t at = rest.find('@');
      if (at != boost::string_ref::npos)
      {
        userinfo = rest.substr(0, at);
        host = rest.substr(at + 1);
      }
      // The login is split while still encoded, so "%3A" stays part of the name. Colons after the
      // first belong to the password, and without one the whole text is the name.
      const std::size_t colon = userinfo.find(':');
      const boost::string_ref user_text = userinfo.substr(0, colon);
      const boost::string_ref pass_text =
        colon == boost::string_ref::npos ? boost::string_ref{} : userinfo.substr(colon + 1);

      endpoint out;
      if (!percent_decode(user_text, out.username) || !percent_decode(pass_text, out.password))
        return net::error::encoding_invalid;

      const expect<boost::asio::ip::tcp::endpoint> proxy_address = parse_tcp_endpoint(host);
      if (!proxy_address)
        return proxy_address.error();
      out.address = *proxy_address;

      // "://1.2.3.4:80" names a scheme, the empty one, which is no proxy
      // protocol: it is refused rather than read as a setting without one.
      if (!scheme || *scheme == "socks" || *scheme == "socks4a")
        out.version = socks::version::socks4a;
      else if (*scheme == "socks4")
        out.version = socks::version::socks4;
      else if (*scheme == "socks5")
        out.version = socks::version::socks5;
      else
        return net::error::scheme_unsupported;

      if (out.version != socks::version::socks5 && (!out.username.empty() || !out.password.empty()))
        return net::error::credentials_unexpected;
      return out;
    }
  }
}
