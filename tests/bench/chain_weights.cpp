// The long-term weight median over the chain's real window of 100000 blocks,
// in one run: the window moved up by one new block (one store read and one
// insertion into the rolling median) beside the same window rebuilt from the
// store (uncached). The incremental step should be at least 100 times faster.
//
// The store is a fresh LMDB store in the "fast" mode holding 100000 + 20001
// minimal blocks with varied long-term weights; building it is not timed.
// Logging runs at "*:WARNING", under which the trace lines are not built.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <boost/filesystem.hpp>

#include "../unit/blockchain_db/synthetic_chain.h"
#include "../unit/cryptonote_core/chain_attach.h"
#include "cryptonote_core/blockchain.h"
#include "misc_log_ex.h"
// The weights never call the pool; the chain object only keeps the reference.
#include "silent_pool.h"

namespace
{
  namespace fs = boost::filesystem;

  constexpr uint64_t window = 100000;
  constexpr uint64_t incremental_steps = 20000;
  constexpr uint64_t chain_height = window + incremental_steps + 1;

  struct weights_chain
  {
    weights_chain()
      : folder((fs::temp_directory_path() / ("chain_weights_bench_" + std::to_string(getpid()))).string()),
        pool(chain), chain(pool)
    {
      el::ext::Loggers::setCategories("*:WARNING", true);
      fs::remove_all(folder);
      fs::create_directories(folder);
      chain_test::attach_new_store(chain, folder, {}, cryptonote::TESTNET, fill);
    }

    ~weights_chain()
    {
      chain.deinit();
      fs::remove_all(folder);
    }

    // Minimal linked blocks: a version 1 miner transaction of one output each.
    static void fill(cryptonote::BlockchainDB &db)
    {
      std::mt19937_64 rng(100000);
      crypto::hash prev{};
      db.batch_start(chain_height, 0);
      for (uint64_t h = 0; h < chain_height; ++h)
      {
        cryptonote::block b;
        b.major_version = 1;
        b.minor_version = 1;
        b.timestamp = 1600000000 + h * 120;
        b.prev_id = prev;
        b.nonce = static_cast<uint32_t>(h);
        cryptonote::transaction miner;
        miner.version = 1;
        miner.unlock_time = h + 60;
        miner.vin.push_back(cryptonote::txin_gen{h});
        miner.vout.push_back(tx_samples::random_output(rng, false));
        miner.vout.back().amount = 1000 * (h + 1); // a plain output needs its amount
        b.miner_tx = db_test::parsed(miner).first;
        const std::pair<cryptonote::block, cryptonote::blobdata> blk(b, cryptonote::block_to_blob(b));
        const uint64_t long_term_weight = 300000 + rng() % 200000;
        db.add_block(blk, long_term_weight, long_term_weight, 100 * (h + 1), 1000 * (h + 1), {});
        prev = cryptonote::get_block_hash_value(b);
        if (h % 10000 == 9999)
        {
          db.batch_stop();
          db.batch_start(chain_height, 0);
        }
      }
      db.batch_stop();
    }

    std::string folder;
    cryptonote::tx_memory_pool pool;
    cryptonote::Blockchain chain;
  };

  cryptonote::Blockchain &the_chain()
  {
    static weights_chain c;
    return c.chain;
  }

  // Two uncached requests make the window known by its tip.
  void prime(cryptonote::Blockchain &chain, uint64_t start)
  {
    chain.get_long_term_block_weight_median(start, window);
    chain.get_long_term_block_weight_median(start, window);
  }

  void long_term_median_incremental(benchmark::State &state)
  {
    cryptonote::Blockchain &chain = the_chain();
    uint64_t start = 0;
    prime(chain, start);
    for (auto _ : state)
    {
      if (start + window >= chain_height)
      {
        state.PauseTiming();
        start = 0;
        prime(chain, start);
        state.ResumeTiming();
      }
      benchmark::DoNotOptimize(chain.get_long_term_block_weight_median(++start, window));
    }
  }

  void long_term_median_uncached(benchmark::State &state)
  {
    cryptonote::Blockchain &chain = the_chain();
    uint64_t start = 0;
    for (auto _ : state)
    {
      // Two blocks apart, the cached tip never fits.
      start = start == 0 ? 2 : 0;
      benchmark::DoNotOptimize(chain.get_long_term_block_weight_median(start, window));
    }
  }
}

BENCHMARK(long_term_median_incremental)->Iterations(incremental_steps)->Unit(benchmark::kMicrosecond);
BENCHMARK(long_term_median_uncached)->Unit(benchmark::kMicrosecond);
