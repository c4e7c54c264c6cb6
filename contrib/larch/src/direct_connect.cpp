#include "net/direct_connect.h"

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

    boost::unique_future<boost::asio::ip::tcp::socket>
    direct_connect::operator()(const std::string &host, const std::string &port, boost::asio::steady_timer &timeout) const
    {
      using boost::asio::ip::tcp;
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
