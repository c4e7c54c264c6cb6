// A chain object over a store of synthetic blocks, for the programs that run
// without GoogleTest (benchmarks and fuzz targets): an empty pool, and the
// store and fork table attached as `init` would attach them.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../blockchain_db/synthetic_chain.h"
#include "chain_attach.h"
#include "cryptonote_basic/hardfork.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"

namespace standalone
{
  // The pool is constructed first, with a reference to the chain that
  // follows; the chain owns the store and the fork object once attached.
  struct chain_node
  {
    chain_node(const std::string &name, const std::vector<db_test::chain_block> &blocks)
      : folder((boost::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))).string()),
        pool(chain), chain(pool)
    {
      boost::filesystem::remove_all(folder);
      boost::filesystem::create_directories(folder);
      chain_test::attach_new_store(chain, folder, {}, cryptonote::TESTNET, [&](cryptonote::BlockchainDB &db) {
        db.batch_start(blocks.size());
        for (const db_test::chain_block &cb : blocks)
          db_test::add_chain_block(db, cb);
        db.batch_stop();
      });
      store = &chain.get_db();
    }

    ~chain_node()
    {
      chain.deinit();
      boost::filesystem::remove_all(folder);
    }

    std::string folder;
    cryptonote::tx_memory_pool pool;
    cryptonote::Blockchain chain;
    cryptonote::BlockchainDB *store = nullptr; // owned by the chain
  };
}
