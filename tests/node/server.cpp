/*
 * Listens on a loopback port, reads the first bytes of a connection to tell TLS from plain text,
 * and serves HTTP requests on it one after another. The shared impl holds the options, the TLS
 * context, the Digest state and the acceptor. accept() passes a socket to detect(), which moves it
 * into a session; the session loops through read(), on_read(), respond() and deliver(), calling
 * impl::answer() for the reply. Pending handlers keep a session alive, and the session keeps impl
 * alive, so open connections outlast the server object. The constructor binds the port, but
 * nothing is accepted before start().
 */
#include "server.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "misc_log_ex.h"
#include "net/net_ssl.h"
#include "platform/random.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "test_node"

namespace test_node
{
  namespace
  {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = boost::beast::http;
    using tcp = asio::ip::tcp;

    // is_ssl judges a ClientHello by its first nine bytes.
    constexpr std::size_t detection_bytes = 9;

    // Both ways of sending a reply take the phrase from here, so a truncated reply starts with the
    // same status line as a whole one.
    std::string reason_of(unsigned status)
    {
      const beast::string_view text = http::obsolete_reason(http::int_to_status(status));
      return text.empty() ? std::string{"Unknown"} : std::string{text.data(), text.size()};
    }

    // An oversized body gives 413 and other parse errors 400, with the parser's own message as the
    // body. Setting close matters because the unread rest of the request would otherwise be parsed
    // as the next one.
    http_reply framing_error(const beast::error_code &ec)
    {
      http_reply reply{};
      reply.status = ec == http::error::body_limit ? 413 : 400;
      reply.content_type = "text/plain";
      reply.body = ec.message();
      reply.close = true;
      return reply;
    }

    // Leaves reply.close false, so a client that is refused can repeat the request with
    // credentials on the same connection.
    http_reply from_digest(larch::net_utils::http::http_response_info info)
    {
      http_reply reply{};
      reply.status = static_cast<unsigned>(info.status_code);
      reply.content_type = info.mime_type;
      reply.extra_fields = std::move(info.extra_fields);
      reply.body = std::move(info.body);
      return reply;
    }
  }

  // Must be owned by a shared_ptr: accept() and detect() call shared_from_this(). The pending
  // accept holds only a weak reference, while detection and sessions hold strong ones.
  struct server::impl : std::enable_shared_from_this<server::impl>
  {
    impl(asio::io_context &io_, server_options options_, request_handler handler_)
      : io(io_), options(std::move(options_)), handler(std::move(handler_)), acceptor(io_),
        ssl_options(larch::net_utils::ssl_support_t::disabled), ssl_context(), digest()
    {}

    // Does the work that can fail, and throws at the first failure. The option checks come first,
    // so a bad combination is reported before a certificate is loaded or the port is taken.
    void open()
    {
      const bool has_cert = !options.tls_certificate_file.empty();
      if (has_cert != !options.tls_key_file.empty())
        throw std::runtime_error("--tls-cert and --tls-key go together");
      if (!options.tls_client_ca_file.empty() && !has_cert)
        throw std::runtime_error("a client certificate check needs --tls-cert and --tls-key");
      if (has_cert)
      {
        ssl_options.support = larch::net_utils::ssl_support_t::enabled;
        ssl_options.auth.certificate_file = options.tls_certificate_file;
        ssl_options.auth.private_key_file = options.tls_key_file;
        ssl_options.ca_file = options.tls_client_ca_file;
        ssl_options.verification = options.tls_client_ca_file.empty() ? larch::net_utils::ssl_verification_t::none
                                                                      : larch::net_utils::ssl_verification_t::user_ca;
        // The context is built from ssl_options as they stand at this point, so the fields above
        // must be filled in first. Without a certificate the pointer stays null, which detect()
        // reads as "no TLS here".
        ssl_context.reset(new asio::ssl::context(ssl_options.create_context()));
      }
      if (options.login)
      {
        digest = larch::net_utils::http::digest_server{std::move(options.login), [](std::size_t n, std::uint8_t *out) {
          if (!platform::system_random_bytes(out, n))
            throw std::runtime_error("no random bytes for a Digest nonce");
        }};
        // Moving from an optional leaves it engaged with a moved-from value; this empties it, so
        // the digest server is the one holder of the login.
        options.login = boost::none;
      }

      const tcp::endpoint endpoint{asio::ip::make_address_v4("127.0.0.1"), options.port};
      boost::system::error_code ec;
      // Each step runs only if those before it succeeded, so ec still holds the first failure when
      // it is reported below.
      acceptor.open(endpoint.protocol(), ec);
      if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec)
        acceptor.bind(endpoint, ec);
      if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
      // With options.port 0 the system picks a free port, so the real number has to be read back
      // from the socket.
      port = acceptor.local_endpoint().port();
    }

    void accept();
    void detect(std::shared_ptr<tcp::socket> socket, std::shared_ptr<beast::flat_buffer> buffer,
                std::shared_ptr<asio::steady_timer> timer);

    // With a client certificate demanded, a plain connection would walk
    // around the check: only TLS is served then.
    bool serves_plain() const { return options.tls_client_ca_file.empty(); }

    // The Digest check comes before the handler, so a refused request never reaches it. A
    // std::exception from the handler becomes a 500 with a fixed text; its message goes to the log
    // only, and the connection may stay open.
    http_reply answer(const http_request &request)
    {
      if (digest.has_login())
      {
        const larch::net_utils::http::digest_request check{request.method, request.fields};
        boost::optional<larch::net_utils::http::http_response_info> refusal = digest.check(check);
        if (refusal)
          return from_digest(std::move(*refusal));
      }
      try
      {
        return handler(request);
      }
      catch (const std::exception &e)
      {
        MERROR("request handler failed: " << e.what());
        http_reply reply{};
        reply.status = 500;
        reply.content_type = "text/plain";
        reply.body = "Internal Server Error";
        return reply;
      }
    }

    asio::io_context &io;
    std::uint16_t port = 0;
    server_options options;
    request_handler handler;
    tcp::acceptor acceptor;
    larch::net_utils::ssl_options_t ssl_options;
    std::unique_ptr<asio::ssl::context> ssl_context;
    larch::net_utils::http::digest_server digest;
    const std::string no_host_name;
  };

  namespace
  {
    // One connection, over a plain socket or a TLS stream. It has one request in hand at a time:
    // the next read starts only after the reply is written, which is why one buffer, parser and
    // response are enough.
    template<class Stream>
    class session : public std::enable_shared_from_this<session<Stream>>
    {
    public:
      template<class... Args>
      session(std::shared_ptr<server::impl> owner, beast::flat_buffer buffer, Args &&...args)
        : m_owner(std::move(owner)), m_stream(std::forward<Args>(args)...), m_buffer(std::move(buffer)),
          m_idle(m_owner->io), m_delay(m_owner->io), m_parser(), m_response(), m_raw()
      {}

      void start_plain() { read(); }

      void start_tls()
      {
        // Resolved at compile time, because a plain tcp::socket has no async_handshake and the
        // body would not compile for it.
        if constexpr (std::is_same<Stream, larch::net_utils::ssl_stream>::value)
        {
          // The verification callback keeps a reference to the host name:
          // it must outlive the connection, so it is the server's.
          m_owner->ssl_options.configure(m_stream, asio::ssl::stream_base::server, m_owner->no_host_name);
          arm_idle();
          auto self = this->shared_from_this();
          // detect() has already taken the start of the ClientHello off the socket, so those bytes
          // are handed to the handshake here; without them it would wait for data that never comes
          // again.
          m_stream.async_handshake(asio::ssl::stream_base::server, m_buffer.data(),
            [self](const beast::error_code &ec, std::size_t used) {
              self->m_idle.cancel();
              if (ec)
              {
                MDEBUG("TLS handshake failed: " << ec.message());
                return self->close();
              }
              // What the handshake used must leave the buffer, since read() parses whatever is
              // left in it as HTTP.
              self->m_buffer.consume(used);
              self->read();
            });
        }
      }

    private:
      // Setting a new expiry aborts the wait before it, whose handler then sees an error and does
      // nothing. The weak reference keeps the timer from prolonging the life of a finished
      // session.
      void arm_idle()
      {
        m_idle.expires_after(m_owner->options.idle_timeout);
        std::weak_ptr<session> weak = this->shared_from_this();
        m_idle.async_wait([weak](const beast::error_code &ec) {
          if (ec)
            return;
          if (auto self = weak.lock())
            self->close();
        });
      }

      // May run more than once: closing the socket makes pending operations fail, and their
      // handlers call close() again. The ignored error codes make the repeat harmless.
      void close()
      {
        boost::system::error_code ignored;
        m_idle.cancel();
        m_delay.cancel();
        m_stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.lowest_layer().close(ignored);
      }

      void read()
      {
        // A parser serves a single message, so each request gets a new one, with the limit set
        // before reading. m_buffer is kept, as it may already hold the start of the next request.
        // The timer covers the wait for a request and its whole arrival: with the default of 60
        // seconds, one still incomplete after that is cut off.
        m_parser.emplace();
        m_parser->body_limit(m_owner->options.body_limit);
        arm_idle();
        auto self = this->shared_from_this();
        http::async_read(m_stream, m_buffer, *m_parser, [self](const beast::error_code &ec, std::size_t) {
          self->m_idle.cancel();
          self->on_read(ec);
        });
      }

      void on_read(const beast::error_code &ec)
      {
        if (ec)
        {
          // A framing error leaves the stream at an unknown place: answer it
          // and close, so the client's next request starts on a clean line.
          if (ec.category() == beast::error_code{http::error::end_of_stream}.category() &&
              ec != http::error::end_of_stream &&
              ec != http::error::partial_message)
            return respond(framing_error(ec), false);
          // Reached when the client closed between requests or in the middle of one, and on socket
          // errors, including the aborted read after the idle timer closed the socket. Nobody is
          // left to answer.
          return close();
        }

        const auto &message = m_parser->get();
        http_request request{};
        request.method = std::string{message.method_string()};
        request.target = std::string{message.target()};
        // Fields are copied in the order received, repeats included. The copies also keep the
        // request independent of the parser, which the next read() replaces.
        for (const auto &field : message)
          request.fields.emplace_back(std::string{field.name_string()}, std::string{field.value()});
        request.body = message.body();
        const bool keep_alive = message.keep_alive();
        respond(m_owner->answer(request), keep_alive);
      }

      void respond(http_reply reply, bool keep_alive)
      {
        // A timer is used rather than a sleep, so other connections go on meanwhile. The idle
        // timer is not running here, so a delay of 90 seconds is honoured even with an idle
        // timeout of 60.
        if (reply.delay.count() > 0)
        {
          m_delay.expires_after(reply.delay);
          auto self = this->shared_from_this();
          auto held = std::make_shared<http_reply>(std::move(reply));
          m_delay.async_wait([self, held, keep_alive](const beast::error_code &ec) {
            if (ec)
              return self->close();
            self->deliver(std::move(*held), keep_alive);
          });
          return;
        }
        deliver(std::move(reply), keep_alive);
      }

      void deliver(http_reply reply, bool keep_alive)
      {
        auto self = this->shared_from_this();
        switch (reply.how)
        {
        case http_reply::delivery::no_reply:
          return close();
        case http_reply::delivery::truncated:
        {
          // The header promises the whole body; half of it arrives.
          m_raw = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
          if (!reply.content_type.empty())
            m_raw += "Content-Type: " + reply.content_type + "\r\n";
          m_raw += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
          // A body of 10 bytes is announced as 10 and sent as 5; one of 1 byte sends the header
          // alone. The text lives in m_raw because async_write refers to the buffer without
          // copying it.
          m_raw.append(reply.body, 0, reply.body.size() / 2);
          asio::async_write(m_stream, asio::buffer(m_raw),
            [self](const beast::error_code &, std::size_t) { self->close(); });
          return;
        }
        case http_reply::delivery::whole:
          break;
        }

        // Either side can end the connection: the client through its request, or the reply through
        // its close flag.
        const bool keep = keep_alive && !reply.close;
        m_response = {};
        m_response.version(11);
        m_response.result(reply.status);
        m_response.reason(reason_of(reply.status));
        m_response.set(http::field::server, "corvan-test-node");
        if (!reply.content_type.empty())
          m_response.set(http::field::content_type, reply.content_type);
        // insert adds a field beside others of the same name, where set would replace them, so
        // repeated extra fields all go out.
        for (const auto &field : reply.extra_fields)
          m_response.insert(field.first, field.second);
        m_response.body() = std::move(reply.body);
        m_response.keep_alive(keep);
        // Derives Content-Length from the body, so it has to follow the assignment of the body.
        m_response.prepare_payload();
        // Bounds the write as well: a client that stops reading its reply is dropped after the
        // idle timeout.
        arm_idle();
        http::async_write(m_stream, m_response, [self, keep](const beast::error_code &ec, std::size_t) {
          self->m_idle.cancel();
          if (ec || !keep)
            return self->close();
          self->read();
        });
      }

      // Declared first, because the timers below are built from m_owner->io, and so also destroyed
      // last.
      std::shared_ptr<server::impl> m_owner;
      Stream m_stream;
      beast::flat_buffer m_buffer;
      asio::steady_timer m_idle;
      asio::steady_timer m_delay;
      boost::optional<http::request_parser<http::string_body>> m_parser;
      http::response<http::string_body> m_response;
      std::string m_raw;
    };
  }

  void server::impl::accept()
  {
    std::weak_ptr<impl> weak = shared_from_this();
    acceptor.async_accept([weak](const boost::system::error_code &ec, tcp::socket socket) {
      auto self = weak.lock();
      // Ends the accept loop once stop() has closed the acceptor or impl is gone. Other accept
      // errors skip the connection and the loop goes on.
      if (!self || !self->acceptor.is_open())
        return;
      if (!ec)
      {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto held = std::make_shared<tcp::socket>(std::move(socket));
        // A peer that connects and never speaks would hold the socket for good.
        auto timer = std::make_shared<asio::steady_timer>(self->io, self->options.idle_timeout);
        timer->async_wait([held](const boost::system::error_code &e) {
          boost::system::error_code ignored;
          // The socket may have been moved into a session by now; a moved-from socket is not open,
          // so it is left alone.
          if (!e && held->is_open())
            held->close(ignored);
        });
        self->detect(held, std::make_shared<beast::flat_buffer>(), timer);
      }
      self->accept();
    });
  }

  // Reads until is_ssl can judge the first bytes, then hands the connection
  // and what was read to a plain or a TLS session.
  void server::impl::detect(std::shared_ptr<tcp::socket> socket, std::shared_ptr<beast::flat_buffer> buffer,
                            std::shared_ptr<asio::steady_timer> timer)
  {
    auto self = shared_from_this();
    socket->async_read_some(buffer->prepare(512), [self, socket, buffer, timer](const boost::system::error_code &ec,
                                                                             std::size_t n) {
      buffer->commit(n);
      // Waiting for nine bytes only makes sense for what could still be a
      // ClientHello: a short plain request would otherwise never be read.
      const bool may_be_tls = buffer->size() == 0 || *static_cast<const unsigned char *>(buffer->data().data()) == 0x16;
      if (!ec && buffer->size() < detection_bytes && may_be_tls)
        return self->detect(socket, buffer, timer);
      // Detection is over and the session brings its own idle timer, so this one must be stopped
      // before the socket changes hands.
      timer->cancel();
      if (buffer->size() == 0 || !socket->is_open())
        return;
      const auto *bytes = static_cast<const unsigned char *>(buffer->data().data());
      if (larch::net_utils::is_ssl(bytes, buffer->size()))
      {
        if (!self->ssl_context)
        {
          boost::system::error_code ignored;
          socket->close(ignored);
          return;
        }
        auto s = std::make_shared<session<larch::net_utils::ssl_stream>>(self, std::move(*buffer),
                                                                          std::move(*socket), *self->ssl_context);
        // Called after make_shared rather than from the constructor, since shared_from_this()
        // needs an owning pointer to exist.
        return s->start_tls();
      }
      if (!self->serves_plain())
      {
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
      }
      auto s = std::make_shared<session<tcp::socket>>(self, std::move(*buffer), std::move(*socket));
      s->start_plain();
    });
  }

  server::server(asio::io_context &io, server_options options, request_handler handler)
    : m_impl(std::make_shared<impl>(io, std::move(options), std::move(handler)))
  {
    // A failure here leaves the constructor by exception. On success the port is already
    // listening, so port() is valid and clients can queue before start().
    m_impl->open();
  }

  server::~server() { stop(); }

  std::uint16_t server::port() const { return m_impl->port; }

  void server::start() { m_impl->accept(); }

  // Closes the acceptor only: no new connections are taken, while open sessions run on until they
  // close themselves. Calling it again, as the destructor does after an explicit stop(), is
  // harmless.
  void server::stop()
  {
    boost::system::error_code ignored;
    m_impl->acceptor.close(ignored);
  }
}
