// A server's bytes reach the blocking connection unchecked: whatever a peer on
// 127.0.0.1 sends before it closes is delivered whole and in order by the
// probe and recv, and the first bytes run through the ClientHello sniff.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "net/net_helper.h"
#include "net/net_ssl.h"

namespace
{
  struct peer
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
    std::string port = std::to_string(acceptor.local_endpoint().port());
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static peer server;
  using std::chrono::milliseconds;

  (void)larch::net_utils::is_ssl(data, size);
  larch::net_utils::ssl_support_t mode = larch::net_utils::ssl_support_t::autodetect;
  (void)larch::net_utils::ssl_support_from_string(mode, std::string(reinterpret_cast<const char *>(data), size));

  larch::net_utils::blocked_mode_client client;
  client.set_ssl(larch::net_utils::ssl_options_t{larch::net_utils::ssl_support_t::disabled});
  // The kernel completes the connection before the accept below.
  if (!client.connect("127.0.0.1", server.port, milliseconds(2000)))
    std::abort();
  boost::asio::ip::tcp::socket accepted{server.io};
  server.acceptor.accept(accepted);
  boost::asio::write(accepted, boost::asio::buffer(data, size));
  accepted.shutdown(boost::asio::ip::tcp::socket::shutdown_send);

  std::string got, part;
  for (;;)
  {
    (void)client.is_connected();
    if (!client.recv(part, milliseconds(2000)))
      std::abort();
    if (part.empty())
      break;
    got += part;
  }
  if (got != std::string(reinterpret_cast<const char *>(data), size) || client.get_bytes_received() != size)
    std::abort();
  return 0;
}
