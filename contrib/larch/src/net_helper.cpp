/*
 * Builds blocking connect, send and receive on asynchronous Boost.Asio operations: a method starts
 * an operation, then runs the I/O context on its own thread until the handler replaces a
 * would-block code. A timer wait that check_deadline keeps renewing is the watcher; when the
 * stored deadline passes it closes the socket, which ends the operation with an error.
 * is_connected may leave a one-byte TLS read running, and the next receive takes that byte over
 * before reading more. abort raises a flag and wakes the loop, so the socket stays with the thread
 * that runs the calls.
 */
#include "net/net_helper.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

#include "misc_log_ex.h"
#include "net_deadline.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "net"

namespace larch
{
  namespace net_utils
  {
    namespace
    {
      // No completed operation reports would-block, so a code that still holds
      // it means the operation is running.
      const boost::system::error_code &would_block()
      {
        static const boost::system::error_code code{boost::asio::error::would_block};
        return code;
      }

      bool ended_by_peer(const boost::system::error_code &error)
      {
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset ||
               error == boost::asio::error::broken_pipe || error == boost::asio::ssl::error::stream_truncated;
      }

      // Before any set_ssl: TLS 1.2 only, no compression.
      boost::asio::ssl::context make_default_context()
      {
        boost::asio::ssl::context ctx{boost::asio::ssl::context::tlsv12};
        SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_COMPRESSION);
        return ctx;
      }
    }

    // Finishes a receive that found a liveness probe's byte waiting: the byte goes to the front of
    // the caller's buffer and is counted in the total given to the handler.
    void blocked_mode_client::pending_read_continuation::operator()(const boost::system::error_code &error, char byte)
    {
      if (error)
      {
        handler(error, 0);
        return;
      }
      buffer[0] = byte;
      // One byte already satisfies the request, or fills the buffer. recv asks for a minimum of 1,
      // so right after a probe it returns that single byte and the rest comes with the next call.
      if (minimum <= 1 || size == 1)
      {
        handler(error, 1);
        return;
      }
      // Copied, since this object is a local of its caller and gone before the read completes.
      // With size 100 and minimum 10, the read below takes 9 to 99 more bytes and reports them
      // plus one.
      handler_obj done = handler;
      boost::asio::async_read(*stream, boost::asio::buffer(buffer + 1, size - 1),
                              boost::asio::transfer_at_least(minimum - 1),
                              [done, keep = stream](const boost::system::error_code &read_error, std::size_t bytes) mutable {
                                (void)keep; // the stream outlives the read
                                done(read_error, bytes + 1);
                              });
    }

    void blocked_mode_client::probe_handler::operator()(const boost::system::error_code &error, std::size_t)
    {
      read->error = error;
      if (read->continuation)
      {
        // Moved out first: the continuation may start reads that outlive it.
        auto continuation = std::move(read->continuation);
        read->continuation = nullptr;
        continuation(read->error, read->byte);
      }
    }

    blocked_mode_client::blocked_mode_client()
      : m_io_service(),
        m_ctx(make_default_context()),
        m_ssl_socket(std::make_shared<ssl_stream>(m_io_service, m_ctx)),
        m_pending_read(),
        m_connector(direct_connect{}),
        m_ssl_options(ssl_support_t::autodetect),
        m_initialized(false),
        m_deadline(m_io_service, std::chrono::steady_clock::time_point::max()),
        m_deadline_at(std::chrono::steady_clock::time_point::max()),
        m_shutdowned(false),
        m_closed_by_peer(false),
        m_bytes_sent(0),
        m_bytes_received(0)
    {
      // Starts the watcher's chain of waits. It reads the timer and the deadline, so it comes
      // after the members are set.
      check_deadline();
    }

    blocked_mode_client::~blocked_mode_client()
    {
      try
      {
        // Comes before the timer is cancelled: the TLS shutdown inside relies on the watcher to
        // end when the peer stays silent.
        disconnect();
      }
      catch (...)
      {
      }
      // The watcher's wait is dropped with the I/O context, unrun.
      m_deadline.cancel();
    }

    // Belongs before connect: a new context reaches the stream that connect builds, while send and
    // recv look at the support mode at once.
    void blocked_mode_client::set_ssl(ssl_options_t ssl_options)
    {
      if (ssl_options)
        m_ctx = ssl_options.create_client_context();
      else
        m_ctx = make_default_context();
      m_ssl_options = std::move(ssl_options);
    }

    void blocked_mode_client::set_connector(connector_func connector)
    {
      m_connector = std::move(connector);
    }

    // Moving the timer costs a cancelled wait, a run of the watcher and a system
    // call that re-programs the timer, twice per send or receive; a reply body is
    // many receives. So the timer is moved only when the new deadline comes
    // sooner than it is armed for. Armed too early, it wakes the watcher, which
    // finds the real deadline still ahead and re-arms for it.
    void blocked_mode_client::set_deadline(std::chrono::milliseconds timeout)
    {
      // With the timer armed for 10 s ahead and a new timeout of 30 s, only the stored deadline
      // changes; the watcher wakes at 10 s and re-arms for the remaining 20.
      m_deadline_at = saturating_deadline(timeout);
      if (m_deadline_at < m_deadline.expiry())
        m_deadline.expires_at(m_deadline_at);
    }

    // For connecting, where the connector waits on the same timer and so needs its expiry to be
    // the true deadline, even when that is later than before. Setting the expiry cancels the
    // watcher's wait, whose handler then waits anew.
    void blocked_mode_client::set_exact_deadline(std::chrono::milliseconds timeout)
    {
      m_deadline_at = saturating_deadline(timeout);
      m_deadline.expires_at(m_deadline_at);
    }

    void blocked_mode_client::clear_deadline()
    {
      m_deadline_at = std::chrono::steady_clock::time_point::max();
    }

    // Replaces whatever connection there was. The timeout is handed whole to the connector phase,
    // to the handshake and to the plain retry, so it applies to each phase and not to the whole
    // call.
    bool blocked_mode_client::connect(const std::string &addr, const std::string &port, std::chrono::milliseconds timeout)
    {
      // No method here lowers this flag, so after abort the client cannot connect again.
      if (m_shutdowned)
        return false;
      try
      {
        m_initialized = false;
        if (socket().is_open())
          socket().close();
        // A probe left over from the old stream must not feed its byte or its error into the new
        // connection.
        m_pending_read.reset();
        // Whoever still holds the old stream (a pending handler) keeps it alive.
        m_ssl_socket = std::make_shared<ssl_stream>(m_io_service, m_ctx);

        try_connect_result_t result = try_connect(addr, port, timeout);
        if (result == CONNECT_FAILURE)
          return false;
        if (result == CONNECT_NO_SSL)
        {
          MERROR("SSL handshake failed on an autodetect connection, reconnecting without SSL");
          // The change outlasts this call: later connects go straight to plain text until set_ssl
          // gives new options.
          m_ssl_options.support = ssl_support_t::disabled;
          return try_connect(addr, port, timeout) == CONNECT_SUCCESS;
        }
        return true;
      }
      catch (const boost::system::system_error &e)
      {
        MDEBUG("Some problems at connect, message: " << e.what());
        return false;
      }
      catch (const std::system_error &e)
      {
        MDEBUG("Some problems at connect, message: " << e.what());
        return false;
      }
      catch (...)
      {
        MDEBUG("Some fatal problems.");
        return false;
      }
    }

    blocked_mode_client::try_connect_result_t blocked_mode_client::try_connect(const std::string &addr,
                                                                               const std::string &port,
                                                                               std::chrono::milliseconds timeout)
    {
      // Kept apart from m_deadline_at, which the watcher resets to the maximum once the time is
      // up; the loop could not see the timeout there.
      const auto end = saturating_deadline(timeout);
      set_exact_deadline(timeout);
      if (!m_connector)
        throw std::bad_function_call();
      boost::unique_future<boost::asio::ip::tcp::socket> connection = m_connector(addr, port, m_deadline);
      for (;;)
      {
        if (m_shutdowned || end <= std::chrono::steady_clock::now())
          return CONNECT_FAILURE;
        // The I/O context stops when it runs out of work, and a stopped one returns from run_one
        // at once without doing anything.
        m_io_service.restart();
        m_io_service.run_one();
        if (connection.is_ready())
          break;
      }

      socket() = connection.get();
      // Ends waits the connector left on the timer. The watcher's wait goes too, but its handler
      // ignores the error code and waits again.
      m_deadline.cancel();

      if (m_shutdowned)
      {
        boost::system::error_code ignored;
        socket().close(ignored);
        return CONNECT_FAILURE;
      }
      if (!socket().is_open())
      {
        MWARNING("Some problems at connect, expected open socket");
        return CONNECT_FAILURE;
      }

      m_initialized = true;
      // Without this the watcher would still close the socket at the connect deadline, in
      // mid-handshake or while idle.
      clear_deadline();

      if (m_ssl_options.support == ssl_support_t::enabled || m_ssl_options.support == ssl_support_t::autodetect)
      {
        const bool handshaked =
          m_ssl_options.handshake(m_io_service, *m_ssl_socket, boost::asio::ssl::stream_base::client, {}, addr, timeout,
                                  [this] { return m_shutdowned.load(); });
        if (!handshaked)
        {
          // Checked before the autodetect case, or an aborted handshake would lead connect to dial
          // again in plain text.
          if (m_shutdowned)
          {
            m_initialized = false;
            return CONNECT_FAILURE;
          }
          if (m_ssl_options.support == ssl_support_t::autodetect)
          {
            boost::system::error_code ignored;
            socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            socket().close(ignored);
            m_initialized = false;
            return CONNECT_NO_SSL;
          }
          MWARNING("Failed to establish SSL connection");
          m_initialized = false;
          return CONNECT_FAILURE;
        }
      }
      else
      {
        // A request goes out as two writes (header block, then body): without
        // no-delay the second waits for the peer's delayed acknowledgement.
        boost::system::error_code ignored;
        socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
      }

      // abort may have cleared m_initialized just before it was set to true above, so the flag is
      // taken back here.
      if (m_shutdowned)
      {
        m_initialized = false;
        boost::system::error_code ignored;
        socket().close(ignored);
        return CONNECT_FAILURE;
      }
      return CONNECT_SUCCESS;
    }

    bool blocked_mode_client::disconnect()
    {
      try
      {
        m_initialized = false;
        // After abort the socket is left alone and the call still reports success; an operation in
        // progress closes it in wait_for_completion.
        if (m_shutdowned || !socket().is_open())
          return true;
        if (m_ssl_options.support != ssl_support_t::disabled)
          shutdown_ssl();
        boost::system::error_code ignored;
        if (socket().is_open())
          socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        boost::system::error_code close_error;
        socket().close(close_error);
        return !close_error;
      }
      catch (...)
      {
        return false;
      }
    }

    void blocked_mode_client::abort()
    {
      // Raised before the post, so that the loop it wakes sees the flag. This may run on another
      // thread and so leaves the socket alone; the empty handler merely gets run_one to return
      // instead of waiting for the network or the timer.
      m_shutdowned = true;
      m_initialized = false;
      boost::asio::post(m_io_service, [] {});
    }

    void blocked_mode_client::shutdown_ssl()
    {
      // The watcher closes the socket when the peer never answers.
      set_deadline(std::chrono::milliseconds(2000));
      boost::system::error_code error = would_block();
      m_ssl_socket->async_shutdown([&error](const boost::system::error_code &result) { error = result; });
      while (error == would_block())
      {
        m_io_service.restart();
        m_io_service.run_one();
      }
      if (error.category() == boost::asio::error::get_ssl_category() && error.value() != 1)
        MDEBUG("Problems at ssl shutdown: " << error.message());
    }

    void blocked_mode_client::check_deadline()
    {
      // Runs after an expiry and after a cancelled wait alike, so it compares the stored deadline
      // with the clock instead of trusting the error code.
      if (m_deadline_at <= std::chrono::steady_clock::now())
      {
        MTRACE("Timed out socket");
        m_initialized = false;
        // Operations pending on the socket now end with an error, which releases the loop waiting
        // for them.
        socket().close();
        // With the past deadline left in place, the next wait would end at once, again and again.
        m_deadline_at = std::chrono::steady_clock::time_point::max();
      }
      // The connector's wait, the only other one, is pending only while the
      // timer is armed for exactly the deadline, so this never cancels it.
      if (m_deadline.expiry() != m_deadline_at)
        m_deadline.expires_at(m_deadline_at);
      m_deadline.async_wait([this](const boost::system::error_code &) { check_deadline(); });
    }

    bool blocked_mode_client::is_connected(bool *ssl)
    {
      if (!m_initialized || !socket().is_open())
        return false;

      boost::system::error_code outcome;
      if (m_ssl_options.support != ssl_support_t::disabled)
      {
        if (!m_pending_read)
        {
          m_pending_read = std::make_shared<pending_read>();
          m_pending_read->error = would_block();
          // This read takes the byte out of the stream for good, which is why it is kept for
          // async_read to put in front. While it runs, later calls look at the same probe instead
          // of starting a second read.
          boost::asio::async_read(*m_ssl_socket, boost::asio::buffer(&m_pending_read->byte, 1),
                                  probe_handler{m_ssl_socket, m_pending_read});
        }
        m_io_service.restart();
        m_io_service.poll();
        outcome = m_pending_read->error;
      }
      else
      {
        const bool was_non_blocking = socket().non_blocking();
        socket().non_blocking(true, outcome);
        if (!outcome)
        {
          char byte = 0;
          // Peek: a byte that is queued stays queued for the next receive.
          const std::size_t received =
            socket().receive(boost::asio::buffer(&byte, 1), boost::asio::ip::tcp::socket::message_peek, outcome);
          if (!outcome && received == 0)
            outcome = boost::asio::error::eof;
          boost::system::error_code ignored;
          socket().non_blocking(was_non_blocking, ignored);
        }
      }

      const bool alive = !outcome || (outcome.category() == boost::system::system_category() &&
                                      (outcome == boost::asio::error::would_block ||
                                       outcome == boost::asio::error::try_again ||
                                       outcome == boost::asio::error::interrupted));
      if (alive)
      {
        if (ssl)
          *ssl = m_ssl_options.support != ssl_support_t::disabled;
        // Not simply true: poll may have run the watcher, or abort may have been called, and both
        // clear the flag.
        return m_initialized;
      }
      MDEBUG("Peer closed idle connection, marking disconnected: " << outcome.message());
      m_initialized = false;
      return false;
    }

    void blocked_mode_client::wait_for_completion(const boost::system::error_code &error)
    {
      while (error == would_block())
      {
        if (!m_shutdowned)
        {
          m_io_service.restart();
          m_io_service.run_one();
          continue;
        }
        // Shut down from another thread: the socket is closed here, on the
        // thread that owns it, so that the operation ends with an error.
        boost::system::error_code ignored;
        socket().close(ignored);
        // Closing does not call the handler directly; it still has to run here, because it writes
        // into variables on the caller's stack.
        while (error == would_block())
        {
          m_io_service.restart();
          m_io_service.run_one();
        }
      }
    }

    bool blocked_mode_client::send(boost::string_ref buff, std::chrono::milliseconds timeout)
    {
      m_closed_by_peer = false;
      try
      {
        set_deadline(timeout);
        boost::system::error_code error = would_block();
        const auto on_written = [&error](const boost::system::error_code &result, std::size_t) { error = result; };
        if (m_ssl_options.support != ssl_support_t::disabled)
          boost::asio::async_write(*m_ssl_socket, boost::asio::buffer(buff.data(), buff.size()), on_written);
        else
          boost::asio::async_write(socket(), boost::asio::buffer(buff.data(), buff.size()), on_written);
        wait_for_completion(error);

        if (error)
        {
          MTRACE("Problems at write: " << error.message());
          m_closed_by_peer = ended_by_peer(error);
          m_initialized = false;
          return false;
        }
        clear_deadline();
        m_bytes_sent += buff.size();
        return true;
      }
      catch (const boost::system::system_error &e)
      {
        MERROR("Some problems at connect, message: " << e.what());
        return false;
      }
      catch (...)
      {
        MERROR("Some fatal problems.");
        return false;
      }
    }

    bool blocked_mode_client::recv(std::string &buff, std::chrono::milliseconds timeout)
    {
      m_closed_by_peer = false;
      try
      {
        // Room for one chunk; the call returns once at least one byte is there and trims the
        // string to what came.
        buff.resize(16384);
        std::size_t bytes_transferred = 0;
        set_deadline(timeout);
        boost::system::error_code error = would_block();
        handler_obj hndlr(error, bytes_transferred);
        async_read(&buff[0], buff.size(), 1, hndlr);
        wait_for_completion(error);

        if (error)
        {
          m_initialized = false;
          m_closed_by_peer = ended_by_peer(error);
          MTRACE("READ ENDS: Connection err_code " << error.value());
          // An orderly end of stream counts as success with an empty buffer; a reset or a
          // truncated TLS stream returns false. m_closed_by_peer is set in both cases.
          if (error == boost::asio::error::eof)
          {
            MTRACE("Connection err_code eof.");
            buff.clear();
            return true;
          }
          MDEBUG("Problems at read: " << error.message());
          return false;
        }
        MTRACE("READ ENDS: Success. bytes_tr: " << bytes_transferred);
        clear_deadline();
        m_bytes_received += bytes_transferred;
        buff.resize(bytes_transferred);
        return true;
      }
      catch (const boost::system::system_error &e)
      {
        MERROR("Some problems at read, message: " << e.what());
        m_initialized = false;
        return false;
      }
      catch (...)
      {
        MERROR("Some fatal problems at read.");
        return false;
      }
    }

    void blocked_mode_client::async_read(char *buff, std::size_t sz, std::size_t minimum, handler_obj &hndlr)
    {
      // A read of size 0 leaves the probe where it is, since there is no room for its byte.
      if (sz > 0 && m_pending_read)
      {
        std::shared_ptr<pending_read> read = std::move(m_pending_read);
        m_pending_read.reset();
        pending_read_continuation continuation{m_ssl_socket, buff, sz, minimum, hndlr};
        // A probe still running gets the rest of the work attached and finishes it from
        // probe_handler. A finished one is used up right here, so the caller may find its result
        // before it runs the I/O context.
        if (read->error == would_block())
          read->continuation = std::move(continuation);
        else
          continuation(read->error, read->byte);
        return;
      }
      if (m_ssl_options.support != ssl_support_t::disabled)
        boost::asio::async_read(*m_ssl_socket, boost::asio::buffer(buff, sz), boost::asio::transfer_at_least(minimum), hndlr);
      else
        boost::asio::async_read(socket(), boost::asio::buffer(buff, sz), boost::asio::transfer_at_least(minimum), hndlr);
    }
  }
}
