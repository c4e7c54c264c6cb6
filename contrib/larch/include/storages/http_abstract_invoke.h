// One remote call over an HTTP client: a request structure posted as binary
// portable storage, as JSON, or inside a JSON-RPC 2.0 envelope, and the reply
// loaded into the response structure.
//
// Nothing here keeps state or takes a lock. The reply lives in the client and
// is overwritten by its next request, and the client's own lock is released
// when `invoke` returns, before the reply is loaded: a caller that shares a
// client between threads holds its own lock across the whole call.
//
// `log_category` is the category of a reply value that the load refuses to
// convert: the calling unit's, which this header cannot see.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/utility/string_ref.hpp>

#include "byte_slice.h"
#include "misc_log_ex.h"
#include "net/http_base.h"
#include "net/jsonrpc_structs.h"
#include "span.h"
#include "storages/portable_storage.h"
#include "storages/portable_storage_template_helper.h"

namespace larch
{
namespace net_utils
{
  namespace detail
  {
    // A binary reply is read in place and its tree built before the response
    // sees it; these caps bound what a hostile or broken node can make that
    // cost. JSON replies have no counterpart: the client's body cap bounds them.
    constexpr std::size_t binary_reply_cap = 3 * 65536;
    constexpr serialization::portable_storage::limits_t binary_reply_limits{
      binary_reply_cap, binary_reply_cap, binary_reply_cap};

    // Steps shared by both forms after the body is sent: the reply must exist
    // and carry status 200. Headers, Content-Type included, are not looked at.
    inline bool check_http_reply(bool invoked, const boost::string_ref uri,
      const http::http_response_info* reply)
    {
      // The double space after "to" is part of the line operators grep for.
      if (!invoked)
      {
        MCINFO("net.http", "Failed to invoke http request to  " << uri);
        return false;
      }
      if (!reply)
      {
        MCINFO("net.http", "Failed to invoke http request to  " << uri << ", internal error (null response ptr)");
        return false;
      }
      if (reply->status_code != 200)
      {
        // to_string, not the stream: the user's locale must not add digit separators.
        MCINFO("net.http", "Failed to invoke http request to  " << uri << ", wrong response code: "
          << std::to_string(reply->status_code));
        return false;
      }
      return true;
    }
  }

  //! Posts the request as binary portable storage and loads a binary reply
  //! within the reply caps. False on any failure, logged where it happened;
  //! the response is untouched unless its own load ran.
  template<class t_request, class t_response, class t_transport>
  bool invoke_http_bin(const boost::string_ref uri, const t_request& out_struct, t_response& result_struct,
    t_transport& transport, std::chrono::milliseconds timeout, const boost::string_ref method = "POST",
    const char* log_category = serialization::default_log_category)
  {
    byte_slice body;
    if (!serialization::store_t_to_binary(out_struct, body, 16 * 1024))
      return false;

    // No extra fields: a binary request carries no Content-Type.
    const http::http_response_info* reply = nullptr;
    const bool invoked = transport.invoke(uri, method,
      boost::string_ref(reinterpret_cast<const char*>(body.data()), body.size()), timeout,
      std::addressof(reply), http::fields_list{});
    if (!detail::check_http_reply(invoked, uri, reply))
      return false;

    serialization::portable_storage storage(log_category);
    if (!storage.load_from_binary(strspan<unsigned char>(reply->body), std::addressof(detail::binary_reply_limits)))
      return false;
    // The tree dies with this call: the response takes its strings rather
    // than a copy of each, which halves what a block batch costs to load.
    storage.give_strings_on_read();
    return result_struct.load(storage, nullptr);
  }

  //! Posts the request as JSON and loads a JSON reply. Same results as the
  //! binary form.
  template<class t_request, class t_response, class t_transport>
  bool invoke_http_json(const boost::string_ref uri, const t_request& out_struct, t_response& result_struct,
    t_transport& transport, std::chrono::milliseconds timeout, const boost::string_ref method = "POST",
    const char* log_category = serialization::default_log_category)
  {
    std::string body;
    // The dump cannot fail for a tree that the request's map just built.
    serialization::store_t_to_json(out_struct, body, 0, true);

    const http::fields_list fields{{"Content-Type", "application/json; charset=utf-8"}};
    const http::http_response_info* reply = nullptr;
    const bool invoked = transport.invoke(uri, method, body, timeout, std::addressof(reply), fields);
    if (!detail::check_http_reply(invoked, uri, reply))
      return false;

    serialization::portable_storage storage(log_category);
    if (!storage.load_from_json(reply->body))
      return false;
    return result_struct.load(storage, nullptr);
  }

  //! One JSON-RPC 2.0 call. True with the reply's result in `result_struct`;
  //! false with the daemon's code and message in `error_struct` when it sent
  //! an error, or with code 0 and an empty message when no JSON-RPC reply was
  //! received at all. The response is written only on success.
  template<class t_request, class t_response, class t_transport>
  bool invoke_http_json_rpc(const boost::string_ref uri, std::string method_name, const t_request& out_struct,
    t_response& result_struct, json_rpc::error& error_struct, t_transport& transport,
    std::chrono::milliseconds timeout, const boost::string_ref http_method = "POST",
    const std::string& req_id = "0", const char* log_category = serialization::default_log_category)
  {
    json_rpc::request<t_request> req_t{};
    req_t.jsonrpc = "2.0";
    req_t.id = req_id;
    req_t.method = std::move(method_name);
    req_t.params = out_struct;

    json_rpc::response<t_response, json_rpc::error> resp_t{};
    if (!invoke_http_json(uri, req_t, resp_t, transport, timeout, http_method, log_category))
    {
      error_struct = json_rpc::error{};
      return false;
    }
    if (resp_t.error.code || !resp_t.error.message.empty())
    {
      error_struct = resp_t.error;
      MCERROR("net.http", "RPC call of \"" << req_t.method << "\" returned error: "
        << std::to_string(resp_t.error.code) << ", message: " << resp_t.error.message);
      return false;
    }
    result_struct = resp_t.result;
    return true;
  }

  //! The same call for callers that only need to know whether it worked.
  template<class t_command, class t_transport>
  bool invoke_http_json_rpc(const boost::string_ref uri, const std::string& method_name,
    const typename t_command::request& out_struct, typename t_command::response& result_struct,
    t_transport& transport, std::chrono::milliseconds timeout, const boost::string_ref http_method = "POST",
    const std::string& req_id = "0", const char* log_category = serialization::default_log_category)
  {
    json_rpc::error error_struct{};
    return invoke_http_json_rpc(uri, method_name, out_struct, result_struct, error_struct, transport,
      timeout, http_method, req_id, log_category);
  }
}
}
