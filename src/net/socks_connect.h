// The connection function of the blocking connection when a SOCKS proxy is
// set: the remote host is reached through the proxy and never resolved here.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/future.hpp>

namespace net
{
  namespace socks
  {
    struct endpoint;

    //! Copies share the endpoint. An empty `proxy` makes every call throw, so
    //! that a bad proxy setting never turns into a direct connection.
    struct connector
    {
      std::shared_ptr<const endpoint> proxy;

      //! Starts the proxy connection and handshake on the timer's I/O context
      //! and returns at once. Throws std::runtime_error without an endpoint,
      //! std::system_error (net::error) for a bad port or a destination the
      //! proxy version can't carry; everything later arrives through the
      //! future, the deadline's expiry as operation-aborted.
      boost::unique_future<boost::asio::ip::tcp::socket>
      operator()(const std::string &remote_host, const std::string &remote_port, boost::asio::steady_timer &timeout) const;
    };
  }
}
