// The plain TCP connector of the blocking connection: resolves the host on the
// calling thread, then connects asynchronously under the caller's deadline.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/future.hpp>

namespace larch
{
  namespace net_utils
  {
    //! Connects directly to `host`:`port`. The timer's expiry is the caller's
    //! connect deadline and its I/O context runs the connect; the call adds one
    //! wait on it that closes the unconnected socket when the deadline passes.
    //! Throws boost::system::system_error only when the host does not resolve;
    //! connect failures arrive through the future.
    struct direct_connect
    {
      boost::unique_future<boost::asio::ip::tcp::socket>
      operator()(const std::string &host, const std::string &port, boost::asio::steady_timer &timeout) const;
    };
  }
}
