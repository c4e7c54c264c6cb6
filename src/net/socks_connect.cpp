/*
 * Opens a TCP connection to a remote host through a SOCKS proxy and hands the socket back as a
 * future. The call checks the endpoint and the port, picks the request form that matches the host
 * text and starts the handshake. A small functor owned by the client turns the outcome into the
 * future's value or exception, while a wait on the caller's timer can end the attempt early.
 */
#include "net/socks_connect.h"

#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/system_error.hpp>

#include "net/error.h"
#include "net/host_text.h"
#include "net/net_utils_base.h"
#include "net/socks.h"
#include "string_tools.h"

namespace net
{
  namespace socks
  {
    boost::unique_future<boost::asio::ip::tcp::socket>
    connector::operator()(const std::string &remote_host, const std::string &remote_port, boost::asio::steady_timer &timeout) const
    {
      struct future_socket
      {
        boost::promise<boost::asio::ip::tcp::socket> result_;

        void operator()(const boost::system::error_code &error, boost::asio::ip::tcp::socket &&socket)
        {
          if (error)
            result_.set_exception(boost::copy_exception(boost::system::system_error{error}));
          else
            result_.set_value(std::move(socket));
        }
      };

      if (!proxy)
        throw std::runtime_error{"Unexpected nullptr of net::socks::endpoint"};

      std::uint16_t port = 0;
      if (!net::detail::parse_port(remote_port, port))
        throw std::system_error{net::make_error_code(net::error::port_out_of_range), "Remote port for socks proxy"};

      // The future is taken before the promise moves into the client; afterwards result no longer
      // owns the shared state.
      future_socket result{};
      boost::unique_future<boost::asio::ip::tcp::socket> future = result.result_.get_future();
      auto &io = static_cast<boost::asio::io_context &>(timeout.get_executor().context());
      const std::shared_ptr<client> handshake =
        make_connect_client(boost::asio::ip::tcp::socket{io}, proxy->version, std::move(result));

      const credentials login{proxy->username, proxy->password};
      bool prepared = false;
      std::uint32_t ipv4 = 0;
      boost::system::error_code not_ipv6;
      const boost::asio::ip::address_v6 ipv6 = boost::asio::ip::make_address_v6(remote_host, not_ipv6);
      // Literal addresses are tried first, IPv4 then IPv6, so only text that is neither goes out
      // as a name.
      if (larch::string_tools::get_ip_int32_from_string(ipv4, remote_host))
        prepared = handshake->prepare_connect(larch::net_utils::ipv4_network_address{ipv4, port}, login);
      else if (!not_ipv6)
        prepared = handshake->prepare_connect(larch::net_utils::ipv6_network_address{ipv6, port}, login);
      else // the proxy resolves names; a local lookup would leak the destination
        prepared = handshake->prepare_connect(remote_host, port, login);

      if (!prepared || !client::connect_and_start(handshake, proxy->address))
        throw std::system_error{net::make_error_code(net::error::host_invalid), "Address for socks proxy"};

      // The caller must have set the deadline already. The handler's pointer keeps the client
      // alive until the timer expires or is cancelled.
      timeout.async_wait(client::close_on_expiry{handshake});
      return future;
    }
  }
}
