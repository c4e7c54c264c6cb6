// The one-block frame of the chain (`prepare_handle_single_incoming_block`
// then `cleanup_handle_incoming_blocks`, with nothing handled between) beside
// the store's own `batch_start` and `batch_stop` of the same empty batch, in
// the same run. What the frame adds is the pool's and the chain's locks, the
// counters, the table clears, the compiled-in hash check and the pruning
// update of the closing; it should run at least 0.9 times as often as the
// store's pair.
//
// Both sides use one store of 200 synthetic blocks; no sync is due (the sync
// counter stays 0), so neither side touches the disk. Logging runs at the
// program's default rules, under which the trace lines are not built.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../unit/blockchain_db/synthetic_chain.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
// The frame only locks and unlocks the pool.
#include "silent_pool.h"
#include "misc_log_ex.h"

namespace cryptonote
{
  struct batches_bench_tag;

  template <>
  struct blockchain_test_access<batches_bench_tag>
  {
    static void attach(Blockchain &bc, BlockchainDB *db, HardFork *hf)
    {
      bc.m_db = db;
      bc.m_hardfork = hf;
      bc.m_nettype = TESTNET;
    }
  };
}

namespace
{
  namespace fs = boost::filesystem;

  constexpr size_t chain_length = 200;
  constexpr uint64_t block_bytes = 1000;

  struct chain_fixture
  {
    chain_fixture()
        : folder(fs::temp_directory_path() / ("bench_chain_batches_" + std::to_string(getpid()))),
          pool(chain), chain(pool)
    {
      fs::remove_all(folder);
      fs::create_directories(folder);
      std::unique_ptr<cryptonote::BlockchainDB> db(cryptonote::new_db());
      db->open((folder / "lmdb").string(), cryptonote::db_fast);
      std::unique_ptr<cryptonote::HardFork> hf(new cryptonote::HardFork(*db, 1, 0, 0, 0, 1000, 80));
      hf->add_fork(1, 0, 0);
      hf->init();
      db->set_hard_fork(hf.get());
      db_test::chain_shape shape;
      shape.v2_from = std::numeric_limits<uint64_t>::max();
      db->batch_start(chain_length, 0);
      for (const db_test::chain_block &cb : db_test::make_chain(chain_length, shape))
        db_test::add_chain_block(*db, cb);
      db->batch_stop();
      cryptonote::blockchain_test_access<cryptonote::batches_bench_tag>::attach(chain, db.release(), hf.release());
    }
    ~chain_fixture()
    {
      chain.deinit();
      fs::remove_all(folder);
    }

    fs::path folder;
    cryptonote::tx_memory_pool pool;
    cryptonote::Blockchain chain;
  };

  chain_fixture &fixture()
  {
    static chain_fixture f;
    return f;
  }

  void BM_chain_one_block_frame(benchmark::State &state)
  {
    cryptonote::Blockchain &chain = fixture().chain;
    for (auto _ : state)
    {
      chain.prepare_handle_single_incoming_block(block_bytes);
      benchmark::DoNotOptimize(chain.cleanup_handle_incoming_blocks(false));
    }
  }
  BENCHMARK(BM_chain_one_block_frame);

  void BM_store_batch_start_stop(benchmark::State &state)
  {
    cryptonote::BlockchainDB &db = fixture().chain.get_db();
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(db.batch_start(1, block_bytes));
      db.batch_stop();
    }
  }
  BENCHMARK(BM_store_batch_start_stop);

  // The closing's last step on its own, so that the frame's cost beyond the
  // store's pair can be told apart from the pruning update the closing owes.
  void BM_chain_pruning_update(benchmark::State &state)
  {
    cryptonote::Blockchain &chain = fixture().chain;
    for (auto _ : state)
      benchmark::DoNotOptimize(chain.update_blockchain_pruning());
  }
  BENCHMARK(BM_chain_pruning_update);
}
