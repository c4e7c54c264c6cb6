// The wallet's HTTP client: the blocking HTTP/1.1 client with a choice of
// how its connection reaches the server, directly or through a SOCKS proxy,
// and the factory that hands such clients out behind the abstract interface.
#pragma once

#include <memory>
#include <string>

#include "net/abstract_http_client.h"
#include "net/http_client.h"
#include "net/net_helper.h"

namespace net
{
  namespace http
  {
    class client : public larch::net_utils::http::http_simple_client_template<larch::net_utils::blocked_mode_client>
    {
    public:
      //! Empty: connect directly. Otherwise a proxy setting as
      //! net::socks::endpoint::get reads it. Always true: a setting that does
      //! not parse leaves a proxy connector without an endpoint, so every
      //! later connect fails rather than going direct. Closes any open
      //! connection, so the next request uses the new route.
      bool set_proxy(const std::string &address) override;
    };

    class client_factory : public larch::net_utils::http::http_client_factory
    {
    public:
      //! A new client, no server set, not connected, connecting directly.
      std::unique_ptr<larch::net_utils::http::abstract_http_client> create() override;
    };
  }
}
