#include "net/http.h"

#include <utility>

#include "net/direct_connect.h"
#include "net/socks.h"
#include "net/socks_connect.h"

namespace net
{
  namespace http
  {
    bool client::set_proxy(const std::string &address)
    {
      if (address.empty())
      {
        set_connector(larch::net_utils::direct_connect{});
      }
      else
      {
        // The setting was checked at start-up; one that still fails to parse
        // must not silently become a direct connection, which would reveal
        // the user's address to the server. An empty endpoint makes every
        // connect attempt throw instead.
        auto endpoint = net::socks::endpoint::get(address);
        net::socks::connector proxied{};
        if (endpoint)
          proxied.proxy = std::make_shared<const net::socks::endpoint>(std::move(*endpoint));
        set_connector(std::move(proxied));
      }
      disconnect();
      return true;
    }

    std::unique_ptr<larch::net_utils::http::abstract_http_client> client_factory::create()
    {
      return std::unique_ptr<larch::net_utils::http::abstract_http_client>(new client());
    }
  }
}
