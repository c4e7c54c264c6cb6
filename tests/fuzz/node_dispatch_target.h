// The body of the test node's dispatch targets: the first byte picks a
// daemon path (every path, "/json_rpc" among them), the rest is the body,
// decoded as that path's binary or JSON form and answered by `chain`.
// Nothing the body says may crash the node or leave it unable to answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chain.h"
#include "control.h"
#include "dispatch.h"

namespace fuzz
{
  inline int dispatch_one(test_node::chain &chain, cryptonote::network_type nettype, const std::uint8_t *data,
                          std::size_t size)
  {
    static const std::vector<std::string> paths = test_node::dispatcher::paths();
    if (size == 0)
      return 0;
    // Fresh rules and call log per input: only the chain carries over.
    test_node::control control{chain, nettype};
    test_node::dispatcher dispatcher{chain, control};

    test_node::http_request request{};
    request.method = "POST";
    request.target = paths[data[0] % paths.size()];
    request.body.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    const test_node::http_reply reply = dispatcher.handle(request);
    if (reply.status == 0)
      __builtin_trap();
    return 0;
  }
}
