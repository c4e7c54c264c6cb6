// The invocation layer over a client whose reply is untrusted bytes. The first
// byte picks the form (binary, JSON, JSON-RPC full or command form) and the
// status code; the rest is the body. Beyond not crashing, each outcome must
// keep the promises callers rely on: success only with status 200, a
// response untouched by a failed call, and an error object untouched by a
// successful one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "el_registry.h"
#include "net/abstract_http_client.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/http_abstract_invoke.h"

namespace
{
  namespace http = larch::net_utils::http;
  using std::chrono::milliseconds;

  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  class fuzzed_client final : public http::abstract_http_client
  {
  public:
    // Owned by the client, so the pointer that `invoke` hands out stays good only while the client
    // lives. The entry point fills it before the call.
    http::http_response_info reply;

    bool invoke(const boost::string_ref, const boost::string_ref, const boost::string_ref, milliseconds,
      const http::http_response_info **ppresponse_info, const http::fields_list &) override
    {
      if (ppresponse_info)
        *ppresponse_info = &reply;
      // Transport never fails here, so a failed call can only come from how the invocation layer
      // judges the status code or the body.
      return true;
    }
    void set_server(std::string, std::string, boost::optional<http::login>, larch::net_utils::ssl_options_t) override {}
    void set_auto_connect(bool) override {}
    bool connect(milliseconds) override { return true; }
    bool disconnect() override { return true; }
    bool is_connected(bool * = nullptr) override { return true; }
    bool invoke_get(const boost::string_ref, milliseconds, const std::string &, const http::http_response_info **,
      const http::fields_list &) override
    {
      // The shortcut verbs refuse and leave the caller's pointer unset; only the general `invoke`
      // serves the fuzzed reply.
      return false;
    }
    bool invoke_post(const boost::string_ref, const std::string &, milliseconds, const http::http_response_info **,
      const http::fields_list &) override
    {
      return false;
    }
    std::uint64_t get_bytes_sent() const override { return 0; }
    std::uint64_t get_bytes_received() const override { return 0; }
  };

  const milliseconds timeout{210000};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  // A function-local static runs its initialiser once per process, so the log setting is applied
  // on the first input and not repeated for later ones.
  static const bool quiet = [] {
    el::ext::Loggers::setCategories("*:FATAL", true);
    return true;
  }();
  (void)quiet;

  if (size < 1)
    return 0;
  const unsigned form = data[0] & 3;
  // Bit 2 forces 200 so that many inputs get past the status check; otherwise the top five bits
  // give 200 to 231. Byte 0x0A picks form 2 with status 201, while 0x02 picks form 2 and still
  // gives 200.
  const std::int32_t status = (data[0] & 4) ? 200 : 200 + (data[0] >> 3);
  fuzzed_client client;
  client.reply.status_code = status;
  client.reply.body.assign(reinterpret_cast<const char *>(data + 1), size - 1);

  switch (form)
  {
  case 0:
  {
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res;
    const bool ok = larch::net_utils::invoke_http_bin("/getblocks.bin", cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request{},
      res, client, timeout);
    // One-way check: a 200 reply may still fail on its body, but no other status may count as
    // success.
    require(!ok || status == 200);
    break;
  }
  case 1:
  {
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res;
    const bool ok = larch::net_utils::invoke_http_json("/gettransactions", cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request{},
      res, client, timeout);
    require(!ok || status == 200);
    break;
  }
  case 2:
  {
    using command = cryptonote::COMMAND_RPC_GET_BLOCK_HEADERS_RANGE;
    command::response res;
    // Marker values set before the call: a failed call that writes into the response, even partly,
    // would replace this text and trip the check below.
    res.status = "untouched";
    larch::json_rpc::error err;
    err.code = 77;
    err.message = "before";
    const bool ok = larch::net_utils::invoke_http_json_rpc("/json_rpc", "getblockheadersrange", command::request{}, res,
      err, client, timeout, "POST", "0");
    // The error object is checked only on success and the response only on failure, since a failed
    // call is free to fill in the error.
    if (ok)
      require(status == 200 && err.code == 77 && err.message == "before");
    else
      require(res.status == "untouched");
    break;
  }
  default:
  {
    using command = cryptonote::COMMAND_RPC_GET_INFO;
    command::response res;
    res.status = "untouched";
    const bool ok = larch::net_utils::invoke_http_json_rpc<command>("/json_rpc", "get_info", command::request{}, res,
      client, timeout, "POST", "0");
    // This form takes no error object from the caller, so only the response marker and the status
    // can be checked.
    require(ok || res.status == "untouched");
    require(!ok || status == 200);
    break;
  }
  }
  return 0;
}
