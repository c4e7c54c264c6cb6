// The requests the wallet sends a light-wallet server and the failures its
// replies can carry in themselves.
#include "wallet/wallet_light_rpc.h"

#include <limits>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "hex.h"
#include "net/net_parse_helpers.h"
#include "span.h"
#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace light_wallet_rpc
  {
    void set_account(light_wallet_account_request &req, const cryptonote::account_base &account,
                     cryptonote::network_type nettype)
    {
      req.address = account.get_public_address_str(nettype);
      const crypto::secret_key &view_key = account.get_keys().m_view_secret_key;
      // Written in place: the hex of the key never sits in a temporary.
      req.view_key.assign(2 * sizeof(view_key), '0');
      larch::to_hex::buffer(&req.view_key[0],
                            larch::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&view_key), sizeof(view_key)));
    }

    COMMAND_RPC_LOGIN::request make_login_request(const cryptonote::account_base &account,
                                                  cryptonote::network_type nettype)
    {
      COMMAND_RPC_LOGIN::request req = make_account_request<COMMAND_RPC_LOGIN>(account, nettype);
      // The server is to open the account if it does not know it yet.
      req.create_account = true;
      return req;
    }

    COMMAND_RPC_GET_UNSPENT_OUTS::request make_unspent_outs_request(const cryptonote::account_base &account,
                                                                    cryptonote::network_type nettype)
    {
      COMMAND_RPC_GET_UNSPENT_OUTS::request req = make_account_request<COMMAND_RPC_GET_UNSPENT_OUTS>(account, nettype);
      req.amount = unspent_outs_amount;
      req.mixin = unspent_outs_mixin;
      req.use_dust = true;
      req.dust_threshold = unspent_outs_dust_threshold;
      return req;
    }

    uint32_t random_outs_count(size_t fake_outputs_count)
    {
      const double wanted = (static_cast<double>(fake_outputs_count) + 1) * 1.5 + 1;
      // Converting a double at or beyond 2^64 to an integer is undefined; no
      // ring comes near it, but the count must still be some number.
      constexpr double two_to_64 = 18446744073709551616.0;
      const uint64_t count = wanted >= two_to_64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(wanted);
      return static_cast<uint32_t>(count);
    }

    COMMAND_RPC_GET_RANDOM_OUTS::request make_random_outs_request(const std::vector<uint64_t> &amounts,
                                                                  size_t fake_outputs_count)
    {
      COMMAND_RPC_GET_RANDOM_OUTS::request req;
      req.amounts.reserve(amounts.size());
      for (uint64_t amount : amounts)
        req.amounts.push_back(std::to_string(amount));
      req.count = random_outs_count(fake_outputs_count);
      return req;
    }

    bool status_is_success(const std::string &status)
    {
      return status.empty() || status == "success";
    }

    void throw_on_unspent_outs_reply(const COMMAND_RPC_GET_UNSPENT_OUTS::response &res)
    {
      WALLET_THROW_IF(res.status == "error", tools::error::wallet_internal_error, res.reason);
    }

    void throw_on_random_outs_reply(const COMMAND_RPC_GET_RANDOM_OUTS::response &res)
    {
      WALLET_THROW_IF(res.amount_outs.empty(), tools::error::wallet_internal_error,
                      "No outputs received from light wallet node. Error: " + res.Error);
    }

    bool is_loopback_server(const std::string &daemon_address)
    {
      // The parser the client's set_server uses: the host judged here is the
      // host it dials.
      larch::net_utils::http::url_content url;
      if (!larch::net_utils::parse_url(daemon_address, url) || url.host.empty())
        return false;
      const std::string &host = url.host;
      // A name other than this one could resolve anywhere.
      if (host == "localhost")
        return true;
      boost::system::error_code ec;
      const boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(host, ec);
      if (!ec)
        return v6.is_loopback();
      const boost::asio::ip::address_v4 v4 = boost::asio::ip::make_address_v4(host, ec);
      return !ec && v4.is_loopback();
    }

    server_route route_to(const std::string &daemon_address, bool proxied,
                          larch::net_utils::ssl_support_t ssl_support)
    {
      server_route route;
      // Through a proxy the host is the proxy's to reach, wherever that is.
      route.loopback = !proxied && is_loopback_server(daemon_address);
      route.plain_only = ssl_support == larch::net_utils::ssl_support_t::disabled;
      return route;
    }

    bool may_send_view_key(larch::net_utils::http::abstract_http_client &client, const server_route &route,
                           const std::string &uri)
    {
      if (route.loopback)
        return true;
      bool ssl = false;
      const bool connected = !route.plain_only && (client.is_connected(&ssl) ||
                                                   (client.connect(timeout) && client.is_connected(&ssl)));
      if (connected && ssl)
        return true;
      MERROR("Refusing to send " << uri << " to a light-wallet server not reached over TLS: the request carries "
                                            "the view key");
      return false;
    }
  }
}
