// One plain or TLS connection behind blocking calls. Each call starts an
// asynchronous operation on the object's own I/O context and runs that context
// on the calling thread until the operation is done; a deadline timer closes
// the socket under an operation that takes too long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/future.hpp>
#include <boost/utility/string_ref.hpp>

#include "net/direct_connect.h"
#include "net/net_ssl.h"

namespace larch
{
  namespace net_utils
  {
    class blocked_mode_client
    {
    public:
      enum try_connect_result_t
      {
        CONNECT_SUCCESS = 0,
        CONNECT_FAILURE = 1,
        //! The TLS handshake of an autodetect connection failed and the socket
        //! is closed, so that a plain attempt can follow.
        CONNECT_NO_SSL = 2
      };

      //! (host, port, deadline timer whose expiry is already set) -> future of
      //! a connected socket. It may throw at once, e.g. for a name that does not
      //! resolve.
      using connector_func = std::function<boost::unique_future<boost::asio::ip::tcp::socket>(
        const std::string &, const std::string &, boost::asio::steady_timer &)>;

      //! Completion record of one read: stores the outcome into the caller's
      //! error code and byte count.
      struct handler_obj
      {
        handler_obj(boost::system::error_code &error, std::size_t &bytes) : ref_error(error), ref_bytes(bytes) {}
        handler_obj(const handler_obj &) = default;

        void operator()(const boost::system::error_code &error, std::size_t bytes_transferred)
        {
          ref_error = error;
          ref_bytes = bytes_transferred;
        }

        boost::system::error_code &ref_error;
        std::size_t &ref_bytes;
      };

      //! The one-byte read that stays outstanding on an idle TLS connection, so
      //! that a peer closing it is noticed without sending anything.
      struct pending_read
      {
        char byte = 0;
        //! Holds the would-block marker while the read runs.
        boost::system::error_code error;
        //! Installed when a receive takes the read over.
        std::function<void(const boost::system::error_code &, char)> continuation;
      };

      //! Completes a receive that took over a pending read: the probe's byte
      //! comes first, then, if the receive needs more, the stream is read on.
      struct pending_read_continuation
      {
        std::shared_ptr<ssl_stream> stream;
        char *buffer;
        std::uint64_t size;
        std::uint64_t minimum;
        handler_obj handler;

        void operator()(const boost::system::error_code &error, char byte);
      };

      //! Completion of the probe read: records the outcome and hands it to the
      //! receive that took the read over, if any.
      struct probe_handler
      {
        std::shared_ptr<ssl_stream> stream;
        std::shared_ptr<pending_read> read;

        void operator()(const boost::system::error_code &error, std::size_t bytes_transferred);
      };

      blocked_mode_client();
      ~blocked_mode_client();
      blocked_mode_client(const blocked_mode_client &) = delete;
      blocked_mode_client &operator=(const blocked_mode_client &) = delete;

      //! Builds the TLS context of the options (or the default one when TLS is
      //! disabled) for the next connect; throws when the context can't be built.
      void set_ssl(ssl_options_t ssl_options);
      void set_connector(connector_func connector);

      bool connect(const std::string &addr, const std::string &port, std::chrono::milliseconds timeout);
      try_connect_result_t try_connect(const std::string &addr, const std::string &port, std::chrono::milliseconds timeout);
      bool disconnect();
      //! Ends the object's use for good and wakes a blocked call; any thread.
      void abort();

      //! Probes without blocking whether the peer still holds the connection.
      bool is_connected(bool *ssl = nullptr);

      bool send(boost::string_ref buff, std::chrono::milliseconds timeout);
      //! 1 to 16384 bytes; an empty buffer with true means the peer closed.
      bool recv(std::string &buff, std::chrono::milliseconds timeout);
      //! Whether the last send or recv ended because the peer closed or
      //! reset the connection; not at a deadline, by an abort or a local fault.
      bool closed_by_peer() const { return m_closed_by_peer; }
      void async_read(char *buff, std::size_t sz, std::size_t minimum, handler_obj &hndlr);

      void shutdown_ssl();
      void check_deadline();

      std::uint64_t get_bytes_sent() const { return m_bytes_sent; }
      std::uint64_t get_bytes_received() const { return m_bytes_received; }

    private:
      void set_deadline(std::chrono::milliseconds timeout);
      //! The timer itself set to the deadline, for a connector that waits on it.
      void set_exact_deadline(std::chrono::milliseconds timeout);
      void clear_deadline();
      void wait_for_completion(const boost::system::error_code &error);
      boost::asio::ip::tcp::socket &socket() { return m_ssl_socket->next_layer(); }

      boost::asio::io_context m_io_service;
      boost::asio::ssl::context m_ctx;
      std::shared_ptr<ssl_stream> m_ssl_socket;
      std::shared_ptr<pending_read> m_pending_read;
      connector_func m_connector;
      ssl_options_t m_ssl_options;
      std::atomic<bool> m_initialized;
      boost::asio::steady_timer m_deadline;
      //! When the running operation must end; the timer may be armed earlier
      //! than this, never later (see set_deadline).
      std::chrono::steady_clock::time_point m_deadline_at;
      std::atomic<bool> m_shutdowned;
      bool m_closed_by_peer;
      std::atomic<std::uint64_t> m_bytes_sent;
      std::atomic<std::uint64_t> m_bytes_received;
    };
  }
}
