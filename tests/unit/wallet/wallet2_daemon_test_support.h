// What the daemon-link tests share: a wallet whose daemon client is a
// scripted one of the test's own kind, and the process-wide default daemon
// put back to none.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>

#include "net/abstract_http_client.h"
#include "wallet/wallet2.h"

namespace wallet_test
{
  // A daemon set with success is remembered process-wide for the next wallet
  // built from options; tests elsewhere rely on none being remembered.
  inline void forget_default_daemon()
  {
    std::lock_guard<std::mutex> lock(tools::wallet2::default_daemon_address_lock);
    tools::wallet2::default_daemon_address.clear();
  }

  template <class Client>
  class client_factory_of : public larch::net_utils::http::http_client_factory
  {
  public:
    std::unique_ptr<larch::net_utils::http::abstract_http_client> create() override
    {
      return std::unique_ptr<larch::net_utils::http::abstract_http_client>(new Client());
    }
  };

  // A wallet pointed at a daemon on 127.0.0.1 that only `client` answers.
  template <class Client>
  struct scripted_daemon_wallet
  {
    explicit scripted_daemon_wallet(bool trusted = false, cryptonote::network_type nettype = cryptonote::MAINNET)
      : w(new tools::wallet2(nettype, 1, true, std::unique_ptr<larch::net_utils::http::http_client_factory>(
                                                   new client_factory_of<Client>()))),
        client(dynamic_cast<Client &>(*w->m_http_client))
    {
      if (!w->init("http://127.0.0.1:18081", boost::none, "", 0, trusted,
                   larch::net_utils::ssl_support_t::disabled))
        throw std::runtime_error("wallet init failed");
      forget_default_daemon();
    }

    std::unique_ptr<tools::wallet2> w;
    Client &client;
  };
}
