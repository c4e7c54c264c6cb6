// A block template served from the chain's cache, beside the same template
// rebuilt from a pool of 100 transactions, in one run (goal: the cache hit is
// at least 100 times faster than the rebuild).
//
// The pool holds 100 real 2-in/2-out ring-16 CLSAG/Bulletproofs+ transfers
// over members the store holds, admitted through the pool's own admission,
// so that their input checks are cached as they would be on a node. A
// rebuild is forced by asking with the include-unrelayed flag flipped on
// every call: both flags take these fluff-relayed transactions, so every
// rebuild walks the pool, fills the same 100 and fits the miner transaction
// again. The hit asks the same thing over and over.
//
// Set-up is not timed. Logging runs at warnings.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>

#include <boost/filesystem.hpp>

#include "../unit/blockchain/block_maker.h"
#include "../unit/cryptonote_core/tx_checks_chain.h"
#include "misc_log_ex.h"

namespace
{
  constexpr size_t pool_txs = 100;

  struct fixture
  {
    fixture()
    {
      el::ext::Loggers::setCategories("*:WARNING", true);
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      folder = (boost::filesystem::temp_directory_path() / ("bench_chain_template_" + std::to_string(getpid()))).string();
      maker.attach_chain({{1, 0, 0}, {16, 1, 0}}, folder);
      std::mt19937_64 rng(209);
      for (size_t i = 0; i < pool_txs; ++i)
      {
        tx_checks_chain::built_tx b;
        tx_checks_chain::build_over_store(maker.db(), 16, rng, b, {4000000000000, 2000000000000}, 16, {2, 4}, true);
        if (!maker.chain().update_next_cumulative_weight_limit())
          fail("the weight limit");
        cryptonote::tx_verification_context tvc{};
        if (!maker.pool().add_tx(b.tx, tvc, cryptonote::relay_method::fluff, true, 16) || !tvc.m_added_to_pool)
          fail("the pool refused a transaction");
      }
      if (request(true).tx_hashes.size() != pool_txs)
        fail("the template does not take every pool transaction");
    }

    ~fixture()
    {
      maker.node.reset();
      boost::filesystem::remove_all(folder);
    }

    static void fail(const char *what)
    {
      std::cerr << "set-up: " << what << std::endl;
      std::exit(1);
    }

    cryptonote::block request(bool include_unrelayed)
    {
      cryptonote::block b;
      cryptonote::difficulty_type difficulty;
      uint64_t height = 0, reward = 0, seed_height = 0;
      crypto::hash seed_hash;
      if (!maker.chain().create_block_template(b, maker.miner.get_keys().m_account_address, difficulty, height,
                                               reward, cryptonote::blobdata(), seed_height, seed_hash,
                                               include_unrelayed))
        fail("a template was refused");
      return b;
    }

    std::string folder;
    chain_rig_test::block_maker maker;
  };

  fixture &state()
  {
    static fixture f;
    return f;
  }

  void template_cache_hit(benchmark::State &st)
  {
    fixture &f = state();
    f.request(true);
    for (auto _ : st)
      benchmark::DoNotOptimize(f.request(true));
  }
  BENCHMARK(template_cache_hit)->Unit(benchmark::kMicrosecond);

  void template_rebuild_100_txs(benchmark::State &st)
  {
    fixture &f = state();
    bool flag = false;
    for (auto _ : st)
    {
      benchmark::DoNotOptimize(f.request(flag));
      flag = !flag;
    }
  }
  BENCHMARK(template_rebuild_100_txs)->Unit(benchmark::kMicrosecond);
}
