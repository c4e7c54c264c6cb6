// The test node's request dispatch over arbitrary bodies, answered by the
// node core over LMDB in a temporary folder (node_dispatch_target.h). The
// core's own queries meet whatever the bodies decode to.
#include <cstddef>
#include <cstdint>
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
      fuzz::build_logs_but_write_none({"blockchain", "txpool", "verify", "cn", "blockchain.db.lmdb"});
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  return fuzz::dispatch_one(fuzz_chain(), cryptonote::MAINNET, data, size);
}
