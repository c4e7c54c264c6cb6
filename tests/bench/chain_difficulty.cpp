// The next block's difficulty on a chain of 800 and more blocks, side by
// side: once one new block is on top (the cached window takes that block's
// two store reads), and with the window rebuild forced as after a pop (735
// timestamps and 735 cumulative difficulties read from the store). The
// first should be at least ten times the faster.
//
// Both grow one real LMDB store (a "fast" store in a fresh folder) by one
// block per iteration; making and storing that block is not timed. Logging
// runs at the program's default rules, under which the trace lines of the
// chain and the store are not built.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <random>
#include <string>

#include <boost/filesystem.hpp>

#include "../unit/cryptonote_core/chain_attach.h"
#include "../unit/cryptonote_core/difficulty_chain.h"
#include "cryptonote_basic/hardfork.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
// The difficulty never reaches the pool.
#include "silent_pool.h"

namespace cryptonote
{
  struct bench_access_tag;

  template <>
  struct blockchain_test_access<bench_access_tag>
  {
    static void force_rebuild(Blockchain &bc) { bc.m_reset_timestamps_and_difficulties_height = true; }
    static void allow_one_block_step(Blockchain &bc) { bc.m_reset_timestamps_and_difficulties_height = false; }
  };
}

namespace
{
  namespace fs = boost::filesystem;
  using access = cryptonote::blockchain_test_access<cryptonote::bench_access_tag>;

  constexpr uint64_t base_height = 800;

  struct chain_t
  {
    chain_t()
      : folder((fs::temp_directory_path() / ("chain_difficulty_bench_" + std::to_string(getpid()))).string()),
        pool(*chain_storage()), chain(pool)
    {
      fs::remove_all(folder);
      fs::create_directories(folder);
      chain_test::attach_new_store(chain, folder, {{1, 0, 0}, {2, 1, 0}});
      store = &chain.get_db();
      while (store->height() < base_height)
        add_block();
    }
    ~chain_t()
    {
      chain.deinit();
      fs::remove_all(folder);
    }
    cryptonote::Blockchain *chain_storage() { return &chain; }

    void add_block()
    {
      const uint64_t h = store->height();
      top = difficulty_chain::add_block(*store, top, 1600000000 + 120 * h + (h * 7919) % 97, h == 0 ? 1 : 2,
                                        cumulative += 1000 + h % 300, rng);
    }

    std::string folder;
    cryptonote::tx_memory_pool pool;
    cryptonote::Blockchain chain;
    cryptonote::BlockchainDB *store = nullptr;
    crypto::hash top{};
    cryptonote::difficulty_type cumulative = 0;
    std::mt19937_64 rng{105};
  };

  chain_t &the_chain()
  {
    static chain_t c;
    return c;
  }

  void next_difficulty_after_one_new_block(benchmark::State &state)
  {
    chain_t &c = the_chain();
    access::allow_one_block_step(c.chain);
    c.chain.get_difficulty_for_next_block();
    for (auto _ : state)
    {
      state.PauseTiming();
      c.add_block();
      state.ResumeTiming();
      benchmark::DoNotOptimize(c.chain.get_difficulty_for_next_block());
    }
  }
  BENCHMARK(next_difficulty_after_one_new_block)->Iterations(2000)->Unit(benchmark::kMicrosecond);

  void next_difficulty_forced_rebuild(benchmark::State &state)
  {
    chain_t &c = the_chain();
    for (auto _ : state)
    {
      state.PauseTiming();
      c.add_block();
      access::force_rebuild(c.chain);
      state.ResumeTiming();
      benchmark::DoNotOptimize(c.chain.get_difficulty_for_next_block());
    }
  }
  BENCHMARK(next_difficulty_forced_rebuild)->Iterations(2000)->Unit(benchmark::kMicrosecond);
}
