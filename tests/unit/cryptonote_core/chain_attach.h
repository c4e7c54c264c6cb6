// The chain object over a new store of its own, attached as start-up attaches
// it. The tests, benchmarks and fuzz targets share it; each program brings its
// own pool (the chain's tests a recording one).
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blockchain_db/blockchain_db.h"
#include "cryptonote_basic/hardfork.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"

namespace cryptonote
{
  struct attach_tag;

  // The chain owns the store and the fork object from here on.
  template <>
  struct blockchain_test_access<attach_tag>
  {
    static void attach(Blockchain &bc, BlockchainDB *db, HardFork *hf, network_type nettype)
    {
      bc.m_db = db;
      bc.m_hardfork = hf;
      bc.m_nettype = nettype;
    }
  };
}

namespace chain_test
{
  // One fork row: version, first height, and the share of votes it needs
  // (the table's default when negative; 0 lets the blocks' versions rule at
  // once).
  struct fork_row
  {
    uint8_t version;
    uint64_t height;
    int threshold = -1;
  };

  // As the core holds them: the pool first, with a reference to the chain
  // that is constructed next.
  struct chain_and_pool
  {
    cryptonote::tx_memory_pool pool;
    cryptonote::Blockchain chain;
    chain_and_pool() : pool(*chain_storage()), chain(pool) {}
    // The pool only keeps the reference until the chain exists.
    cryptonote::Blockchain *chain_storage() { return &chain; }
  };

  // Opens `db` in `folder` with the fork table (version 1 from height 0 when
  // empty), lets `fill` write blocks into it, and attaches it.
  inline void attach_store(cryptonote::Blockchain &chain, std::unique_ptr<cryptonote::BlockchainDB> db,
                           const std::string &folder, const std::vector<fork_row> &forks = {},
                           cryptonote::network_type nettype = cryptonote::TESTNET,
                           const std::function<void(cryptonote::BlockchainDB &)> &fill = {})
  {
    db->open(folder, cryptonote::db_fast);
    std::unique_ptr<cryptonote::HardFork> hf(new cryptonote::HardFork(*db, 1, 0, 0, 0, 1000, 80));
    if (forks.empty())
      hf->add_fork(1, 0, 0);
    int64_t t = 0;
    for (const fork_row &r : forks)
    {
      if (r.threshold < 0)
        hf->add_fork(r.version, r.height, t++);
      else
        hf->add_fork(r.version, r.height, static_cast<uint8_t>(r.threshold), t++);
    }
    hf->init();
    db->set_hard_fork(hf.get());
    if (fill)
      fill(*db);
    cryptonote::blockchain_test_access<cryptonote::attach_tag>::attach(chain, db.release(), hf.release(), nettype);
  }

  // The same over a new store of the engine's own.
  inline void attach_new_store(cryptonote::Blockchain &chain, const std::string &folder,
                               const std::vector<fork_row> &forks = {},
                               cryptonote::network_type nettype = cryptonote::TESTNET,
                               const std::function<void(cryptonote::BlockchainDB &)> &fill = {})
  {
    attach_store(chain, std::unique_ptr<cryptonote::BlockchainDB>(cryptonote::new_db()), folder, forks, nettype, fill);
  }
}
