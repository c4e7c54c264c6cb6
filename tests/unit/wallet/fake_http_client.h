// An HTTP client that records what the wallet asks of it and never touches
// the network, and the factory that hands such clients out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/abstract_http_client.h"

namespace wallet_test
{
  // What a test can set and read of one client. It is held by shared_ptr, so a test can still look
  // at it after the wallet has destroyed the client.
  struct fake_http_client_state
  {
    // The result set_proxy reports; the address is recorded whether it is accepted or not.
    bool accept_proxy = true;
    // The client itself never sets this to true, since connect always fails: a test sets it to
    // play an open connection, and disconnect clears it.
    bool connected = false;
    // Counts calls of disconnect, including those made while nothing was connected.
    int disconnects = 0;
    std::vector<std::string> proxies;
    std::string host, port;
    // Tells a server set without a login from one whose login has an empty user name, as
    // login_user is empty in both cases.
    bool has_login = false;
    std::string login_user;
  };

  class fake_http_client : public larch::net_utils::http::abstract_http_client
  {
  public:
    explicit fake_http_client(std::shared_ptr<fake_http_client_state> state) : state(std::move(state)) {}

    bool set_proxy(const std::string &address) override
    {
      state->proxies.push_back(address);
      return state->accept_proxy;
    }
    // Each call overwrites the values of the one before, so the state shows the last server set.
    // The TLS options are not recorded, nor is the login's password.
    void set_server(std::string host, std::string port, boost::optional<larch::net_utils::http::login> user,
                    larch::net_utils::ssl_options_t) override
    {
      state->host = host;
      state->port = port;
      state->has_login = bool(user);
      state->login_user = user ? user->username : std::string();
    }
    void set_auto_connect(bool) override {}
    bool connect(std::chrono::milliseconds) override { return false; }
    bool disconnect() override
    {
      ++state->disconnects;
      state->connected = false;
      return true;
    }
    bool is_connected(bool * = nullptr) override { return state->connected; }
    // All three request calls fail at once and leave the response pointer as the caller had it, so
    // a caller must look at the result before using it.
    bool invoke(const boost::string_ref, const boost::string_ref, const boost::string_ref, std::chrono::milliseconds,
                const larch::net_utils::http::http_response_info ** = nullptr,
                const larch::net_utils::http::fields_list & = larch::net_utils::http::fields_list()) override
    {
      return false;
    }
    bool invoke_get(const boost::string_ref, std::chrono::milliseconds, const std::string & = std::string(),
                    const larch::net_utils::http::http_response_info ** = nullptr,
                    const larch::net_utils::http::fields_list & = larch::net_utils::http::fields_list()) override
    {
      return false;
    }
    bool invoke_post(const boost::string_ref, const std::string &, std::chrono::milliseconds,
                     const larch::net_utils::http::http_response_info ** = nullptr,
                     const larch::net_utils::http::fields_list & = larch::net_utils::http::fields_list()) override
    {
      return false;
    }
    std::uint64_t get_bytes_sent() const override { return 0; }
    std::uint64_t get_bytes_received() const override { return 0; }

    std::shared_ptr<fake_http_client_state> state;
  };

  // Every client made shares nothing with the others; `made` keeps their
  // states in order of creation.
  class fake_http_client_factory : public larch::net_utils::http::http_client_factory
  {
  public:
    // The list must exist already: create() dereferences it without a check.
    explicit fake_http_client_factory(std::shared_ptr<std::vector<std::shared_ptr<fake_http_client_state>>> made)
      : made(std::move(made))
    {
    }
    // The state is listed before the client is handed out, so right after a call made->back()
    // belongs to the newest client. It starts with the defaults, so a proxy refusal can only be
    // set up once the client exists.
    std::unique_ptr<larch::net_utils::http::abstract_http_client> create() override
    {
      auto state = std::make_shared<fake_http_client_state>();
      made->push_back(state);
      return std::unique_ptr<larch::net_utils::http::abstract_http_client>(new fake_http_client(state));
    }

    std::shared_ptr<std::vector<std::shared_ptr<fake_http_client_state>>> made;
  };
}
