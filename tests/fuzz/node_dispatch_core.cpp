// The test node's request dispatch over arbitrary bodies, answered by the
// node core over LMDB in a temporary folder (node_dispatch_target.h). The
// core's own queries meet whatever the bodies decode to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core_chain.h"
#include "cryptonote_basic/account.h"
#include "node_dispatch_target.h"
#include "quiet_logs.h"

namespace
{
  test_node::chain &fuzz_chain()
  {
    static const std::unique_ptr<test_node::chain> chain = [] {
      auto c = test_node::make_core_chain({});
      cryptonote::account_base miner;
      miner.generate();
      std::vector<crypto::hash> ids;
      std::string error;
      if (!c->mine(4, miner.get_keys().m_account_address, true, ids, error))
        __builtin_trap();
      return c;
    }();
    return *chain;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // The system's RandomX library loses its cache record when a cache in
  // large pages cannot be had, which the leak check would report at exit:
  // this process asks for ordinary pages only.
  setenv("CORVAN_RANDOMX_UMASK", "1", 1);
  fuzz::build_logs_but_write_none({"blockchain", "verify", "txpool", "cn", "global", "miner", "hardfork"});
  fuzz_chain();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  return fuzz::dispatch_one(fuzz_chain(), cryptonote::MAINNET, data, size);
}
