// The real pool beside a chain object over a store of its own, for the
// programs that run without GoogleTest (the pool's benchmark and fuzz
// target): the store holds the ring members of valid 2-in/2-out ring-16
// CLSAG/BP+ transactions at fork version 16, and the chain's weight limits
// are computed as start-up computes them, so that the fee check passes.
#pragma once

#include <unistd.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../cryptonote_core/chain_attach.h"
#include "../cryptonote_core/tx_checks_chain.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "pool_invariants.h"

namespace standalone
{
  struct pool_node
  {
    // `count` transactions, each over twelve blocks of its own.
    pool_node(const std::string &name, size_t count, uint64_t seed)
      : folder(boost::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid())))
    {
      boost::filesystem::remove_all(folder);
      boost::filesystem::create_directories(folder);
      node.reset(new chain_test::chain_and_pool());
      chain_test::attach_new_store(node->chain, (folder / "lmdb").string(), {{16, 0}});
      std::mt19937_64 rng(seed);
      for (size_t i = 0; i < count; ++i)
      {
        tx_checks_chain::built_tx b;
        tx_checks_chain::build_over_store(node->chain.get_db(), 16, rng, b, {4000000000000, 2000000000000}, 16,
                                          {2, 4}, true);
        valid.push_back(b.tx);
      }
      if (!node->chain.update_next_cumulative_weight_limit())
        throw std::runtime_error("the chain's weight limits cannot be computed");
    }

    ~pool_node()
    {
      node.reset();
      boost::filesystem::remove_all(folder);
    }

    cryptonote::tx_memory_pool &pool() { return node->pool; }
    cryptonote::Blockchain &chain() { return node->chain; }

    // False when the pool did not hold it.
    bool take_out(const crypto::hash &id) { return pool_test::take_out(pool(), id, true); }

    boost::filesystem::path folder;
    std::unique_ptr<chain_test::chain_and_pool> node;
    std::vector<cryptonote::transaction> valid;
  };
}
