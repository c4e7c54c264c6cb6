// The chain's input check of a 2-in/2-out ring-16 CLSAG/BP+ transaction over
// ring members in the store, beside `rct::verRctNonSemanticsSimple` of the
// same expanded signature, in the same run. With a cold verification cache
// the check adds the coin's rules, the ring rules, two bulk lookups of 16
// members and the expansion to the signature check, and should stay within a
// tenth of it (at most 1.1 times); with the cache warm it skips the
// signature and should be at least 20 times faster than cold.
//
// The store holds the members 11 blocks below the top, at fork version 16.
// Building the chain and the transaction is not timed; the same transaction
// object is checked every time, so its hashes are computed once.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "../fuzz/chain_object_fixture.h"
#include "../unit/cryptonote_core/tx_checks_chain.h"
#include "ringct/rctSigs.h"

namespace cryptonote
{
  struct bench_tx_checks_tag;

  template <>
  struct blockchain_test_access<bench_tx_checks_tag>
  {
    static void forget_verifications(Blockchain &bc)
    {
      std::lock_guard<std::mutex> guard(bc.m_rct_ver_cache.lock);
      bc.m_rct_ver_cache.keys.clear();
    }
  };
}

namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::bench_tx_checks_tag>;

  struct fixture
  {
    std::unique_ptr<fuzz::chain_node> node;
    tx_checks_chain::built_tx built;
    cryptonote::transaction expanded;

    fixture()
    {
      fuzz::quiet_chain_logs();
      namespace fs = boost::filesystem;
      const fs::path folder = fs::temp_directory_path() / ("bench_chain_tx_checks_" + std::to_string(getpid()));
      fs::remove_all(folder);
      fs::create_directories(folder / "lmdb");
      std::unique_ptr<cryptonote::BlockchainDB> db(cryptonote::new_db());
      db->open((folder / "lmdb").string(), cryptonote::db_fast);
      std::unique_ptr<cryptonote::HardFork> hf(new cryptonote::HardFork(*db, 1, 0, 0, 0, 1000, 80));
      hf->add_fork(16, 0, 0);
      hf->init();
      db->set_hard_fork(hf.get());
      std::mt19937_64 rng(62);
      tx_checks_chain::build_over_store(*db, 16, rng, built, {5000000, 3000000}, 16, {2, 4}, true);
      node.reset(new fuzz::chain_node());
      cryptonote::blockchain_test_access<cryptonote::attach_tag>::attach(node->chain, db.release(),
                                                                            hf.release(), cryptonote::TESTNET);
      expanded = built.tx;
      rct::ctkeyM rings;
      for (const auto &src : built.sources)
        rings.push_back(tx_checks_chain::ring_of(src));
      if (!cryptonote::Blockchain::expand_transaction_2(expanded, cryptonote::get_transaction_prefix_hash(expanded),
                                                        rings) ||
          !rct::verRctNonSemanticsSimple(expanded.rct_signatures))
        throw std::runtime_error("the built transaction does not verify");
    }
  };

  fixture &shared()
  {
    static fixture f;
    return f;
  }

  bool check(fixture &f, cryptonote::transaction &tx)
  {
    uint64_t height = 0;
    crypto::hash id{};
    cryptonote::tx_verification_context tvc{};
    return f.node->chain.check_tx_inputs(tx, height, id, tvc, false);
  }

  void BM_verRctNonSemanticsSimple(benchmark::State &state)
  {
    fixture &f = shared();
    for (auto _ : state)
      benchmark::DoNotOptimize(rct::verRctNonSemanticsSimple(f.expanded.rct_signatures));
  }
  BENCHMARK(BM_verRctNonSemanticsSimple)->Unit(benchmark::kMicrosecond);

  void BM_check_tx_inputs_cold(benchmark::State &state)
  {
    fixture &f = shared();
    cryptonote::transaction tx = f.built.tx;
    for (auto _ : state)
    {
      state.PauseTiming();
      access::forget_verifications(f.node->chain);
      state.ResumeTiming();
      if (!check(f, tx))
        state.SkipWithError("the check refused the transaction");
    }
  }
  BENCHMARK(BM_check_tx_inputs_cold)->Unit(benchmark::kMicrosecond);

  void BM_check_tx_inputs_warm(benchmark::State &state)
  {
    fixture &f = shared();
    cryptonote::transaction tx = f.built.tx;
    if (!check(f, tx))
      state.SkipWithError("the check refused the transaction");
    for (auto _ : state)
      if (!check(f, tx))
        state.SkipWithError("the check refused the transaction");
  }
  BENCHMARK(BM_check_tx_inputs_warm)->Unit(benchmark::kMicrosecond);
}
