// The proxy's replies are outside bytes. The client reads them from one end of
// a socket pair while the fuzzer's bytes sit in the other: every reply must end
// the handshake exactly once, with success only for a complete, well-formed one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "net/net_utils_base.h"
#include "net/socks.h"
#include "net/tor_address.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  const std::string user = "user";
  const larch::wipeable_string pass = "password";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 2 || size > 4096)
    return 0;
  const auto ver = net::socks::version(data[0] % 4);
  const unsigned destination = data[1] % 5;
  const bool with_login = data[1] & 0x80;
  data += 2;
  size -= 2;

  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket ours{io};
  boost::asio::local::stream_protocol::socket peer{io};
  boost::asio::local::connect_pair(ours, peer);
  boost::asio::ip::tcp::socket proxy{io};
  proxy.assign(boost::asio::ip::tcp::v4(), ours.release());

  int calls = 0;
  boost::system::error_code result;
  auto client = net::socks::make_connect_client(std::move(proxy), ver,
    [&](const boost::system::error_code &error, boost::asio::ip::tcp::socket &&) {
      ++calls;
      result = error;
    });

  const net::socks::optional_credentials login =
    with_login ? net::socks::optional_credentials{net::socks::credentials{user, pass}} : boost::none;
  bool prepared = false;
  switch (destination)
  {
  case 0:
    prepared = client->prepare_connect(larch::net_utils::ipv4_network_address{0x0100007f, 8080}, login);
    break;
  case 1:
    prepared = client->prepare_connect(
      larch::net_utils::ipv6_network_address{boost::asio::ip::address_v6::loopback(), 8080}, login);
    break;
  case 2:
    prepared = client->prepare_connect("example.org", 443, login);
    break;
  case 3:
    prepared = client->prepare_connect(net::tor_address{"xmrto2bturnore26.onion", 80}, login);
    break;
  default:
    prepared = client->prepare_resolve("example.org");
    break;
  }
  if (!prepared)
    return 0;

  // The reply is all there before the client starts; the end of it is the
  // proxy closing the connection.
  boost::asio::write(peer, boost::asio::buffer(data, size));
  peer.shutdown(boost::asio::socket_base::shutdown_send);

  require(net::socks::client::start(client));
  io.run();
  require(calls == 1);
  if (!result)
  {
    const std::size_t reply = client->buffer().second;
    if (ver == net::socks::version::socks5)
      require(reply == 10 || reply == 22);
    else
      require(reply == 8);
  }
  return 0;
}
