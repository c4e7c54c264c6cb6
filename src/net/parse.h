// User text to addresses: host/port split, network addresses of every kind,
// TCP endpoints for direct socket use, proxy settings and IPv4 subnets.
// Nothing here throws for bad input or resolves a name.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/utility/string_ref.hpp>

#include "net/error.h"
#include "net/net_utils_base.h"

namespace net
{
  //! IPv4 address in network byte order and a prefix length 0 to 32.
  struct ipv4_subnet
  {
    std::uint32_t ip = 0;
    std::uint8_t mask = 0;
  };

  //! "[v6]:port", "[v6]", bare v6 (two or more ':'), "host:port", "host".
  //! `port` is left untouched when the text has no port.
  void split_host_and_port(const std::string &address, std::string &host, std::string &port);

  //! IPv4, IPv6 (numeric "%zone" as scope id), ".onion" and ".i2p" hosts
  //! with an optional port; `default_port` when none is given.
  expect<larch::net_utils::network_address> parse_network_address(boost::string_ref address, std::uint16_t default_port);

  //! An IPv4 or IPv6 literal with an explicit non-zero port.
  expect<boost::asio::ip::tcp::endpoint> parse_tcp_endpoint(boost::string_ref address);

  //! "a.b.c.d/mask"; without "/mask" only when `allow_implicit_32`.
  expect<ipv4_subnet> parse_ipv4_subnet(boost::string_ref address, bool allow_implicit_32);
}
