// The plain TCP connector of the blocking connection: resolves the host on the
// calling thread, then connects asynchronously under the caller's deadline.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/future.hpp>
#include <boost/utility/string_ref.hpp>

namespace larch
{
  namespace net_utils
  {
    //! True for a Tor (".onion") or I2P (".i2p") name, in any letter case and
    //! with or without the root's final dot: only that network's proxy can
    //! reach it, and asking the system's resolver would tell its servers
    //! which hidden service this machine wants.
    bool is_overlay_network_host(boost::string_ref host) noexcept;

    //! Connects directly to `host`:`port`. The timer's expiry is the caller's
    //! connect deadline and its I/O context runs the connect; the call adds one
    //! wait on it that closes the unconnected socket when the deadline passes.
    //! Throws boost::system::system_error when the host does not resolve, and
    //! for a Tor or I2P name, which it never looks up; connect failures arrive
    //! through the future.
    struct direct_connect
    {
      boost::unique_future<boost::asio::ip::tcp::socket>
      operator()(const std::string &host, const std::string &port, boost::asio::steady_timer &timeout) const;
    };
  }
}
