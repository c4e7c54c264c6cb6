// A node RPC proxy on a scripted HTTP client and a hand-set clock: every
// request the proxy makes is parsed and kept, and each is answered by the
// handler the test set for its JSON-RPC method or path.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "net/abstract_http_client.h"
#include "storages/portable_storage.h"
#include "wallet/node_rpc_proxy.h"

namespace proxy_test
{
  namespace lhttp = larch::net_utils::http;
  using larch::serialization::portable_storage;

  // One request as the client received it.
  struct call_t
  {
    std::string uri;
    std::string http_method;
    std::string body;
    lhttp::fields_list fields;
    std::chrono::milliseconds timeout{0};

    // Parsed body. For "/json_rpc" the envelope's "method" and "id" and the
    // "params" section; for a plain JSON path the whole body is the params.
    bool parsed = false;
    std::string rpc_method;
    std::string jsonrpc;
    bool id_is_string = false;
    std::string id;
    bool has_params = false;
    // Copies of a call share this storage. params is a handle into it, so the shared ownership is
    // what keeps the handle usable after the call is copied into the client's list and the local
    // one in invoke is gone.
    std::shared_ptr<portable_storage> storage;
    portable_storage::hsection params = nullptr;

    // Requests to "/json_rpc" share one path, so they are told apart by method; other requests go
    // by their path. A JSON-RPC body that did not parse has an empty rpc_method and so an empty
    // key.
    std::string key() const { return uri == "/json_rpc" ? rpc_method : uri; }

    bool has(const char *name) const { return params && storage->find_storage_entry(name, params) != nullptr; }
    std::string text(const char *name) const
    {
      // Without params the result is the empty string, the same as for an entry that holds one. A
      // test that cares whether the name was sent at all has to ask has(); number() has the same
      // limit with 0.
      std::string out;
      if (params)
        storage->get_value(name, out, params);
      return out;
    }
    uint64_t number(const char *name) const
    {
      uint64_t out = 0;
      if (params)
        storage->get_value(name, out, params);
      return out;
    }
    // Bools are asked for by kind: a number 1 must not pass for true.
    bool flag_is(const char *name, bool value) const
    {
      if (!params)
        return false;
      const larch::serialization::storage_entry *e = storage->find_storage_entry(name, params);
      return e && std::holds_alternative<bool>(*e) && std::get<bool>(*e) == value;
    }
    std::vector<std::string> texts(const char *name) const
    {
      std::vector<std::string> out;
      if (!params)
        return out;
      std::string v;
      larch::serialization::harray a = storage->get_first_value(name, v, params);
      if (!a)
        return out;
      // get_first_value has already put the first element into v, so it is stored before the next
      // one is asked for. A while loop here would drop the first element.
      do
        out.push_back(v);
      while (storage->get_next_value(a, v));
      return out;
    }
    std::string field(const std::string &name) const
    {
      for (const auto &f : fields)
        if (f.first == name)
          return f.second;
      return {};
    }
  };

  struct scripted_reply
  {
    bool delivered = true; // false: the client reports a failed exchange
    int code = 200;
    std::string body;
  };

  // A JSON-RPC 2.0 reply around a result object.
  inline scripted_reply rpc_result(const std::string &result_json)
  {
    // The id is the fixed text "0", whatever id the request carried, and result_json is pasted in
    // as it is, so it must be valid JSON by itself.
    return {true, 200, "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"result\":" + result_json + "}"};
  }
  inline scripted_reply rpc_error(int64_t code, const std::string &message)
  {
    // The message goes between the quotes without escaping; a quote or backslash in it would break
    // the reply's JSON.
    return {true, 200,
            "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" +
                message + "\"}}"};
  }
  inline scripted_reply json_body(const std::string &json) { return {true, 200, json}; }

  class scripted_http_client : public lhttp::abstract_http_client
  {
  public:
    using handler = std::function<scripted_reply(const call_t &)>;

    std::map<std::string, handler> handlers; // by JSON-RPC method or plain path
    std::vector<call_t> calls;

    size_t count(const std::string &key) const
    {
      size_t n = 0;
      for (const call_t &c : calls)
        n += c.key() == key ? 1 : 0;
      return n;
    }
    const call_t &last(const std::string &key) const
    {
      // Searches from the newest call back. The returned reference points into the calls vector,
      // so a later request may invalidate it; copy the call if it is needed after the proxy is
      // used again.
      for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->key() == key)
          return *it;
      throw std::runtime_error("no call of " + key);
    }

    bool invoke(const boost::string_ref uri, const boost::string_ref method, const boost::string_ref body,
                std::chrono::milliseconds timeout, const lhttp::http_response_info **ppresponse_info = nullptr,
                const lhttp::fields_list &additional_params = lhttp::fields_list()) override
    {
      call_t c;
      c.uri = std::string(uri);
      c.http_method = std::string(method);
      c.body = std::string(body);
      c.fields = additional_params;
      c.timeout = timeout;
      c.storage = std::make_shared<portable_storage>();
      c.parsed = c.storage->load_from_json(c.body);
      if (c.parsed && c.uri == "/json_rpc")
      {
        c.storage->get_value("method", c.rpc_method, nullptr);
        c.storage->get_value("jsonrpc", c.jsonrpc, nullptr);
        // Read as a variant rather than as a string so that the kind sent stays visible: an id of
        // "0" sets id_is_string, a numeric 0 leaves it false and id empty.
        larch::serialization::storage_entry id;
        if (c.storage->get_value("id", id, nullptr) && std::holds_alternative<std::string>(id))
        {
          c.id_is_string = true;
          c.id = std::get<std::string>(id);
        }
        c.params = c.storage->open_section("params", nullptr, false);
        c.has_params = c.params != nullptr;
      }
      else if (c.parsed)
      {
        c.params = c.storage->root();
        c.has_params = true;
      }
      // Recorded before a handler is looked up, so count() and last() also see requests that get
      // no answer. The handler receives a reference to this stored entry, so it must not send
      // another request while still reading it.
      calls.push_back(c);

      const auto h = handlers.find(c.key());
      // A key without a handler acts as a failed exchange, not as an error reply: invoke returns
      // false and the caller's response pointer stays untouched.
      const scripted_reply r = h == handlers.end() ? scripted_reply{false, 0, {}} : h->second(calls.back());
      if (!r.delivered)
        return false;
      // The caller gets a pointer to this member, not a copy, so the response is good only until
      // the next delivered reply overwrites it.
      reply.clear();
      reply.status_code = r.code;
      reply.body = r.body;
      if (ppresponse_info)
        *ppresponse_info = &reply;
      return true;
    }

    void set_server(std::string, std::string, boost::optional<lhttp::login>, larch::net_utils::ssl_options_t) override
    {
    }
    void set_auto_connect(bool) override {}
    bool connect(std::chrono::milliseconds) override { return true; }
    bool disconnect() override { return true; }
    bool is_connected(bool * = nullptr) override { return true; }
    bool invoke_get(const boost::string_ref, std::chrono::milliseconds, const std::string & = std::string(),
                    const lhttp::http_response_info ** = nullptr,
                    const lhttp::fields_list & = lhttp::fields_list()) override
    {
      ADD_FAILURE() << "the proxy sends every request by invoke";
      return false;
    }
    bool invoke_post(const boost::string_ref, const std::string &, std::chrono::milliseconds,
                     const lhttp::http_response_info ** = nullptr,
                     const lhttp::fields_list & = lhttp::fields_list()) override
    {
      ADD_FAILURE() << "the proxy sends every request by invoke";
      return false;
    }
    std::uint64_t get_bytes_sent() const override { return 0; }
    std::uint64_t get_bytes_received() const override { return 0; }

  private:
    lhttp::http_response_info reply;
  };

  // The proxy with its owner's objects; `t` is what the proxy's clock reads.
  struct rig
  {
    static constexpr int64_t start = 1700000000;

    scripted_http_client client;
    rpc_payment_state_t state;
    std::recursive_mutex mutex;
    int64_t t = start;
    // Declared last because it takes the members above by reference and they must exist first. The
    // clock captures this, so the rig has to stay where it was built; a copied rig's proxy would
    // still read the first rig's time and objects.
    tools::NodeRPCProxy proxy{client, state, mutex, [this] { return t; }};

    // Setting a key again replaces its handler, so a test can change the answer between two
    // requests.
    void on(const std::string &key, scripted_http_client::handler h) { client.handlers[key] = std::move(h); }
    void answer(const std::string &method, const std::string &result_json)
    {
      // The result is captured by value because the handler runs long after answer() has returned.
      on(method, [result_json](const call_t &) { return rpc_result(result_json); });
    }
    // A daemon at the given height, for the queries that ask for it first.
    void daemon_at(uint64_t height, uint64_t target_height = 0)
    {
      answer("get_info", "{\"status\":\"OK\",\"height\":" + std::to_string(height) +
                             ",\"target_height\":" + std::to_string(target_height) + "}");
    }
    size_t count(const std::string &key) const { return client.count(key); }
  };
}
