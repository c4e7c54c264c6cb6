// The test node's request dispatch over arbitrary bodies: the first byte picks
// a daemon path (every path, "/json_rpc" among them), the rest is the body,
// decoded as that path's binary or JSON form and answered by a small chain.
// Nothing the body says may crash the node or leave it unable to answer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain.h"
#include "control.h"
#include "cryptonote_basic/account.h"
#include "dispatch.h"

namespace
{
  test_node::chain &fuzz_chain()
  {
    static const std::unique_ptr<test_node::chain> chain = [] {
      auto c = test_node::make_memory_chain();
      cryptonote::account_base miner;
      miner.generate();
      std::vector<crypto::hash> ids;
      std::string error;
      c->mine(4, miner.get_keys().m_account_address, true, ids, error);
      return c;
    }();
    return *chain;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static const std::vector<std::string> paths = test_node::dispatcher::paths();
  if (size == 0)
    return 0;
  test_node::chain &chain = fuzz_chain();
  // Fresh rules and call log per input: only the chain carries over.
  test_node::control control{chain, cryptonote::TESTNET};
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
