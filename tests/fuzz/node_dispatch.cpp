// The test node's request dispatch over arbitrary bodies, answered by a small
// in-memory chain (node_dispatch_target.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cryptonote_basic/account.h"
#include "node_dispatch_target.h"

namespace
{
  test_node::chain &fuzz_chain()
  {
    // The first call builds and mines the chain; later calls reuse it, so whatever one input
    // changes in it is still there for the next.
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
  // An empty input needs no check here, since dispatch_one returns before it reads the path byte.
  return fuzz::dispatch_one(fuzz_chain(), cryptonote::TESTNET, data, size);
}
