// An HTTP client whose replies a test writes: every request is recorded and
// handed to the test's answer function, which says whether the exchange
// worked and with what status and body. Nothing touches the network.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/abstract_http_client.h"

namespace wallet_test
{
  // Owns copies of the strings, because the views given to invoke need not outlive that call.
  struct scripted_request
  {
    std::string uri;
    std::string method;
    std::string body;
    larch::net_utils::http::fields_list fields;
  };

  struct scripted_reply
  {
    bool invoked = true; // false: the exchange failed, no reply at all
    int status = 200;
    std::string body;
  };

  // Shared by the test and the client, so the test can still read the requests once the wallet
  // owns the client. The lock guards requests only; answer is read without it and has to be set
  // before exchanges begin.
  struct scripted_http_state
  {
    std::function<scripted_reply(const scripted_request &)> answer;
    std::vector<scripted_request> requests;
    std::mutex lock;

    // Returns a copy made under the lock and leaves the list as it is, so later calls return the
    // earlier requests again.
    std::vector<scripted_request> taken()
    {
      std::lock_guard<std::mutex> guard(lock);
      return requests;
    }
  };

  class scripted_http_client : public larch::net_utils::http::abstract_http_client
  {
  public:
    explicit scripted_http_client(std::shared_ptr<scripted_http_state> state) : state(std::move(state)) {}

    void set_server(std::string, std::string, boost::optional<larch::net_utils::http::login>,
                    larch::net_utils::ssl_options_t) override
    {
    }
    void set_auto_connect(bool) override {}
    // The connection looks up at all times; a script makes an exchange fail through invoke alone.
    bool connect(std::chrono::milliseconds) override { return true; }
    bool disconnect() override { return true; }
    bool is_connected(bool * = nullptr) override { return true; }
    bool invoke(const boost::string_ref uri, const boost::string_ref method, const boost::string_ref body,
                std::chrono::milliseconds, const larch::net_utils::http::http_response_info **reply = nullptr,
                const larch::net_utils::http::fields_list &fields = larch::net_utils::http::fields_list()) override
    {
      scripted_request request{std::string(uri), std::string(method), std::string(body), fields};
      {
        // Recording comes before answering, so a failed exchange is listed too. The lock is
        // released before answer runs, which lets an answer function call taken() without blocking
        // on a mutex its own thread holds.
        std::lock_guard<std::mutex> guard(state->lock);
        state->requests.push_back(request);
      }
      // With no answer function set, the exchange fails as if the script had said invoked = false.
      const scripted_reply r = state->answer ? state->answer(request) : scripted_reply{false, 0, {}};
      // A failed exchange leaves both *reply and the previous response untouched.
      if (!r.invoked)
        return false;
      // Starts from an empty response so that nothing but the scripted status and body is filled
      // in, whatever the last reply held.
      last = larch::net_utils::http::http_response_info{};
      last.status_code = r.status;
      last.body = r.body;
      // The caller gets a pointer into this client: it dies with the client, and the next
      // successful invoke overwrites what it points to.
      if (reply)
        *reply = &last;
      return true;
    }
    bool invoke_get(const boost::string_ref uri, std::chrono::milliseconds timeout, const std::string &body = {},
                    const larch::net_utils::http::http_response_info **reply = nullptr,
                    const larch::net_utils::http::fields_list &fields = {}) override
    {
      // Goes through invoke, as POST does, so both are recorded and answered in one place.
      return invoke(uri, "GET", body, timeout, reply, fields);
    }
    bool invoke_post(const boost::string_ref uri, const std::string &body, std::chrono::milliseconds timeout,
                     const larch::net_utils::http::http_response_info **reply = nullptr,
                     const larch::net_utils::http::fields_list &fields = {}) override
    {
      return invoke(uri, "POST", body, timeout, reply, fields);
    }
    std::uint64_t get_bytes_sent() const override { return 0; }
    std::uint64_t get_bytes_received() const override { return 0; }

    std::shared_ptr<scripted_http_state> state;

  private:
    larch::net_utils::http::http_response_info last;
  };

  // The first client made (the wallet's daemon client) follows the script;
  // any later one fails every exchange.
  class scripted_http_client_factory : public larch::net_utils::http::http_client_factory
  {
  public:
    explicit scripted_http_client_factory(std::shared_ptr<scripted_http_state> state) : state(std::move(state)) {}
    std::unique_ptr<larch::net_utils::http::abstract_http_client> create() override
    {
      // Only the first call sees 0 here. Later clients get a state of their own with no answer
      // function, so their requests do not show up in the test's list either.
      auto s = made++ == 0 ? state : std::make_shared<scripted_http_state>();
      return std::unique_ptr<larch::net_utils::http::abstract_http_client>(new scripted_http_client(s));
    }

  private:
    std::shared_ptr<scripted_http_state> state;
    int made = 0;
  };
}
