// Peer addresses, proxy settings and subnets come from the command line, the
// config file and the daemon's public-node list. The parsers must refuse bad
// text with a code, never throw, and an accepted address must print to a text
// that parses back to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/i2p_address.h"
#include "net/parse.h"
#include "net/socks.h"
#include "net/tor_address.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);

  std::string host;
  std::string port;
  net::split_host_and_port(text, host, port);
  require(host.size() <= text.size() && port.size() <= text.size());

  const auto address = net::parse_network_address(text, 18081);
  if (address)
  {
    // A Tor address with port 0 prints without a port, so the port it had is
    // the default of the second parse.
    const auto again = net::parse_network_address(address->str(), address->port());
    require(bool(again));
    require(again->equal(*address));
    require(address->is_same_host(*again));
  }

  const auto endpoint = net::parse_tcp_endpoint(text);
  if (endpoint)
    require(endpoint->port() != 0);

  const auto proxy = net::socks::endpoint::get(text);
  if (proxy)
  {
    require(proxy->address.port() != 0);
    require(proxy->version == net::socks::version::socks5 || (proxy->username.empty() && proxy->password.empty()));
  }

  for (const bool implicit : {false, true})
  {
    const auto subnet = net::parse_ipv4_subnet(text, implicit);
    if (subnet)
      require(subnet->mask <= 32);
  }

  const auto tor = net::tor_address::parse(text, 1);
  if (tor)
    require(!net::tor_address::check_host(tor->host_str()) && !tor->is_placeholder());
  const auto i2p = net::i2p_address::parse(text);
  if (i2p)
    require(!net::i2p_address::check_host(i2p->host_str()) && !i2p->is_placeholder());
  return 0;
}
