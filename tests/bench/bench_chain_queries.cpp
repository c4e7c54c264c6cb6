// The chain's `get_outs` for 16 RingCT outputs beside the store's list lookup
// of the same 16 keys (`get_output_key`, list form), in the same run. What the
// chain adds is the chain lock, the request copied into two index lists, the
// unlock rule per output and the reply records; beside the store's reads it
// should stay within a tenth (at most 1.1 times the store's time).
//
// Both sides read the same store: 400 synthetic blocks whose miner outputs
// are all RingCT outputs, unlocked by height 60 blocks after their own; the
// 16 outputs asked for come from blocks far enough down to be unlocked.
// Building the chain is not timed. Logging runs at the program's default
// rules, under which the trace lines are not built.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../unit/blockchain_db/synthetic_chain.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "misc_log_ex.h"

namespace cryptonote
{
  struct bench_access_tag;

  template <>
  struct blockchain_test_access<bench_access_tag>
  {
    static void attach(Blockchain &bc, BlockchainDB *db, HardFork *hf)
    {
      bc.m_db = db;
      bc.m_hardfork = hf;
      bc.m_nettype = TESTNET;
    }
  };

  // The chain's queries take the pool's lock only in the pruning entry
  // points, which are not measured; the pool here is the least that links.
  tx_memory_pool::tx_memory_pool(Blockchain &) {}
  tx_memory_pool::~tx_memory_pool() = default;
  void tx_memory_pool::lock() const {}
  void tx_memory_pool::unlock() const {}
}

namespace
{
  namespace fs = boost::filesystem;

  constexpr size_t chain_length = 400;
  constexpr size_t wanted_outputs = 16;

  struct chain_fixture
  {
    chain_fixture()
      : folder((fs::temp_directory_path() / ("chain_queries_bench_" + std::to_string(getpid()))).string()),
        pool(chain), chain(pool)
    {
      el::ext::Loggers::setCategories("*:WARNING", true);
      fs::remove_all(folder);
      fs::create_directories(folder);
      std::unique_ptr<cryptonote::BlockchainDB> db(cryptonote::new_db());
      db->open(folder, cryptonote::db_fast);
      std::unique_ptr<cryptonote::HardFork> hf(new cryptonote::HardFork(*db, 1, 0, 0, 0, 1000, 80));
      hf->add_fork(1, 0, 0);
      hf->init();
      db->set_hard_fork(hf.get());

      db_test::chain_shape shape;
      shape.v2_from = 0;           // every miner output is a RingCT output
      shape.v1_every = 1ull << 40; // and there are no transfers
      const std::vector<db_test::chain_block> blocks = db_test::make_chain(chain_length, shape);
      db->batch_start(chain_length);
      for (const db_test::chain_block &cb : blocks)
        db_test::add_chain_block(*db, cb);
      db->batch_stop();

      store = db.get();
      cryptonote::blockchain_test_access<cryptonote::bench_access_tag>::attach(chain, db.release(), hf.release());

      // Spread over the unlocked part of the chain (blocks 0 to 340).
      for (size_t i = 0; i < wanted_outputs; ++i)
      {
        amounts.push_back(0);
        offsets.push_back(3 + i * 21);
        request.outputs.push_back({0, offsets.back()});
      }
      request.get_txid = false;
    }

    ~chain_fixture()
    {
      chain.deinit();
      fs::remove_all(folder);
    }

    std::string folder;
    // The chain holds the pool by reference, the pool the chain: the pool is
    // constructed first with a reference to the chain that follows.
    cryptonote::tx_memory_pool pool;
    cryptonote::Blockchain chain;
    cryptonote::BlockchainDB *store = nullptr; // owned by the chain
    std::vector<uint64_t> amounts;
    std::vector<uint64_t> offsets;
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request request;
  };

  chain_fixture &fixture()
  {
    static chain_fixture f;
    return f;
  }

  void chain_get_outs(benchmark::State &state)
  {
    chain_fixture &f = fixture();
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res;
    for (auto _ : state)
    {
      if (!f.chain.get_outs(f.request, res) || res.outs.size() != wanted_outputs || !res.outs.back().unlocked)
      {
        state.SkipWithError("get_outs failed");
        break;
      }
      benchmark::DoNotOptimize(res.outs.data());
    }
  }

  void store_output_key_list(benchmark::State &state)
  {
    chain_fixture &f = fixture();
    std::vector<cryptonote::output_data_t> outputs;
    for (auto _ : state)
    {
      outputs.clear();
      f.store->get_output_key(larch::span<const uint64_t>(f.amounts.data(), f.amounts.size()), f.offsets, outputs,
                              false);
      benchmark::DoNotOptimize(outputs.data());
    }
  }
}

BENCHMARK(chain_get_outs)->Unit(benchmark::kMicrosecond);
BENCHMARK(store_output_key_list)->Unit(benchmark::kMicrosecond);
