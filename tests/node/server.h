// The test node's HTTP/1.1 server: keep-alive connections on 127.0.0.1, TLS
// and plain text on the same port, and the Digest check of its one user. All
// connections run on the one thread that drives the io_context, so the
// request handler is never entered twice at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/optional/optional.hpp>

#include "net/http_auth.h"
#include "net/http_base.h"

namespace test_node
{
  struct http_request
  {
    std::string method;
    std::string target;
    larch::net_utils::http::fields_list fields;
    std::string body;
  };

  struct http_reply
  {
    // How the reply leaves: whole, cut inside its body (the header still
    // announces the whole length) or not at all, the connection then closed.
    enum class delivery
    {
      whole,
      truncated,
      no_reply,
    };

    unsigned status = 200;
    std::string content_type;
    larch::net_utils::http::fields_list extra_fields;
    std::string body;
    delivery how = delivery::whole;
    std::chrono::milliseconds delay{0};
    // Closes the connection after the reply, as every error in the request's
    // framing must: the stream position of the next request is unknown.
    bool close = false;
  };

  using request_handler = std::function<http_reply(const http_request &)>;

  struct server_options
  {
    std::uint16_t port = 0;
    boost::optional<larch::net_utils::http::login> login;
    // Both or neither; without them a TLS ClientHello is answered by closing.
    std::string tls_certificate_file;
    std::string tls_key_file;
    // Clients must then show a certificate that this file's certificates
    // (a CA, or the client's own self-signed one) vouch for.
    std::string tls_client_ca_file;
    // A request body past this is refused before it is read.
    std::uint64_t body_limit = 64ull * 1024 * 1024;
    std::chrono::seconds idle_timeout{60};
  };

  class server
  {
  public:
    //! Binds 127.0.0.1:port; throws std::runtime_error (bind, TLS files).
    server(boost::asio::io_context &io, server_options options, request_handler handler);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    std::uint16_t port() const;
    void start();
    void stop();

    struct impl;

  private:
    std::shared_ptr<impl> m_impl;
  };
}
