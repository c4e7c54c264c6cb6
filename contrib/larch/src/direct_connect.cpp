#include "net/direct_connect.h"

#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/system/system_error.hpp>

namespace larch
{
  namespace net_utils
  {
    namespace
    {
      // One attempt. The timer wait and the connect each hold a reference; the
      // socket is created closed and opened by the connect itself.
      struct new_connection
      {
        boost::promise<boost::asio::ip::tcp::socket> result_;
        boost::asio::ip::tcp::socket socket_;

        explicit new_connection(boost::asio::io_context &io) : result_(), socket_(io) {}
      };
    }

    bool is_overlay_network_host(boost::string_ref host) noexcept
    {
      if (host.ends_with("."))
        host.remove_suffix(1);
      const auto ends_with = [host](const boost::string_ref suffix) {
        if (host.size() < suffix.size())
          return false;
        const boost::string_ref tail = host.substr(host.size() - suffix.size());
        for (std::size_t i = 0; i < tail.size(); ++i)
          if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i])
            return false;
        return true;
      };
      return ends_with(".onion") || ends_with(".i2p");
    }

    boost::unique_future<boost::asio::ip::tcp::socket>
    direct_connect::operator()(const std::string &host, const std::string &port, boost::asio::steady_timer &timeout) const
    {
      using boost::asio::ip::tcp;
      // A proxy is the only way to such a name. Without one, the lookup would
      // leak the name to the system's DNS servers, and whatever address came
      // back would be dialled in the clear.
      if (is_overlay_network_host(host))
        throw boost::system::system_error{
          boost::system::errc::make_error_code(boost::system::errc::host_unreachable),
          "Not looking up " + host + ": a Tor or I2P address is reached only through a proxy"};

      auto &io = static_cast<boost::asio::io_context &>(timeout.get_executor().context());

      tcp::resolver resolver{io};
      const auto flags = tcp::resolver::canonical_name;

      // IPv4 first: a host with both kinds of address is always reached over
      // IPv4. The first query's error is deliberately not examined; an empty
      // answer and a failure both lead to the IPv6 query.
      boost::system::error_code error;
      tcp::resolver::results_type results = resolver.resolve(tcp::v4(), host, port, flags, error);
      if (results.empty())
      {
        error.clear();
        results = resolver.resolve(tcp::v6(), host, port, flags, error);
        if (error)
          throw boost::system::system_error{error, "resolve"};
        if (results.empty())
          throw boost::system::system_error{
            boost::system::error_code{EFAULT, boost::system::system_category()}, "Failed to resolve " + host};
      }

      const auto shared = std::make_shared<new_connection>(io);
      boost::unique_future<tcp::socket> future = shared->result_.get_future();

      timeout.async_wait([shared](const boost::system::error_code &wait_error) {
        if (wait_error == boost::system::errc::operation_canceled)
          return;
        if (shared && shared->socket_.is_open())
        {
          // Shutting down a socket that is still connecting aborts the attempt
          // and succeeds; the close then ends the pending connect. A shutdown
          // fails only on a socket whose connect has ended already, with its
          // result on the way: the error goes out of the caller's loop, which
          // counts the attempt as failed.
          boost::system::error_code shutdown_error;
          shared->socket_.shutdown(tcp::socket::shutdown_both, shutdown_error);
          if (shutdown_error)
            throw boost::system::system_error{shutdown_error, "shutdown"};
          shared->socket_.close();
        }
      });

      // Only the first endpoint is tried; a connect that fails there fails.
      shared->socket_.async_connect(results.begin()->endpoint(), [shared](const boost::system::error_code &connect_error) {
        if (connect_error)
          shared->result_.set_exception(boost::copy_exception(boost::system::system_error{connect_error}));
        else
          shared->result_.set_value(std::move(shared->socket_));
      });

      return future;
    }
  }
}
