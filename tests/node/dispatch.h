// Request dispatch of the test node: each daemon path and JSON-RPC method
// decoded into its request structure, answered by the chain and encoded in
// the form the path speaks, with the faults and rewrites that "/control" set
// up laid over the answer.
//
// A request that cannot be decoded gets an error reply of its own (HTTP 400,
// 404 or 405; a JSON-RPC error object inside "/json_rpc"); nothing of it
// reaches the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain.h"
#include "control.h"
#include "server.h"

namespace test_node
{
  // JSON-RPC 2.0 error codes of the envelope itself.
  constexpr std::int64_t json_rpc_parse_error = -32700;
  constexpr std::int64_t json_rpc_invalid_request = -32600;
  constexpr std::int64_t json_rpc_method_not_found = -32601;
  constexpr std::int64_t json_rpc_invalid_params = -32602;
  // A request the chain refused; the message is the chain's reason.
  constexpr std::int64_t json_rpc_refused = -1;

  class dispatcher
  {
  public:
    dispatcher(chain &node_chain, control &node_control);
    ~dispatcher();
    dispatcher(const dispatcher &) = delete;
    dispatcher &operator=(const dispatcher &) = delete;

    http_reply handle(const http_request &request);

    //! Every daemon path served, "/json_rpc" among them.
    static std::vector<std::string> paths();
    //! Every method "/json_rpc" answers.
    static std::vector<std::string> json_rpc_methods();

  private:
    http_reply answer(const std::string &path, const http_request &request, call_record &record);

  public:
    struct routes;

  private:
    control &m_control;
    std::unique_ptr<routes> m_routes;
  };
}
