// Accepting a block of ten 2-in/2-out ring-16 CLSAG/BP+ transactions that
// the chain takes from the pool, on a fake chain of fixed difficulty 1 at fork
// version 16, against the work it cannot avoid:
// - cold: the signature cache empty and no proof-of-work hash computed
//   ahead. Compare with `inputs_and_randomx_alone`, the ten transactions'
//   input checks with the cache empty plus the block's RandomX hash: the
//   acceptance around them (pool, miner transaction, store write) should
//   stay within 15 % of it (at most 1.15 times).
// - warm: the pool's admission verified the signatures, and the
//   proof-of-work hash was computed ahead as a batch preparation does; it
//   should be at least 5 times faster than cold.
//
// Each timed acceptance runs in a one-block intake batch that commits; the
// block is then popped (untimed), which gives its transactions back to the
// pool through the pool's admission, so the next iteration starts from the
// same chain with the same pool.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "../fuzz/quiet_logs.h"
#include "../unit/blockchain/block_maker.h"
#include "../unit/cryptonote_core/tx_checks_chain.h"
#include "cryptonote_core/pow.h"

namespace cryptonote
{
  struct bench_accept_tag;

  template <>
  struct blockchain_test_access<bench_accept_tag>
  {
    static void forget_verifications(Blockchain &bc)
    {
      std::lock_guard<std::mutex> guard(bc.m_rct_ver_cache.lock);
      bc.m_rct_ver_cache.keys.clear();
    }
    static std::unordered_map<crypto::hash, crypto::hash> &longhash_table(Blockchain &bc)
    {
      return bc.m_block_longhash_table;
    }
    static bool check_inputs(Blockchain &bc, transaction &tx)
    {
      tx_verification_context tvc{};
      return bc.check_tx_inputs(tx, tvc);
    }
  };
}

namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::bench_accept_tag>;
  constexpr size_t block_txs = 10;

  struct fixture
  {
    chain_rig_test::block_maker maker;
    boost::filesystem::path folder;
    std::vector<cryptonote::transaction> txs;
    chain_rig_test::made_block block;
    crypto::hash pow{};

    fixture()
    {
      fuzz::build_logs_but_write_none(
          {"default", "blockchain", "verify", "global", "txpool", "blockchain.db.lmdb", "blockchain.db", "ringct"});
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      folder = boost::filesystem::temp_directory_path() / ("bench_chain_accept_" + std::to_string(getpid()));
      // The table starts at the genesis block's version, so that popped
      // transactions go back to the pool under version 16.
      maker.attach_chain({{1, 0, 0}, {16, 1, 0}}, folder.string());
      if (!maker.pool().init())
        throw std::runtime_error("the pool");
      std::mt19937_64 rng(66);
      for (size_t i = 0; i < block_txs; ++i)
      {
        tx_checks_chain::built_tx b;
        tx_checks_chain::build_over_store(maker.db(), 16, rng, b, {4000000000000, 2000000000000}, 16, {2, 4}, true);
        txs.push_back(b.tx);
      }
      if (!maker.chain().update_next_cumulative_weight_limit())
        throw std::runtime_error("the weight limit");
      for (cryptonote::transaction tx : txs)
      {
        cryptonote::tx_verification_context tvc{};
        if (!maker.pool().add_tx(tx, tvc, cryptonote::relay_method::fluff, true, 16) || !tvc.m_added_to_pool)
          throw std::runtime_error("the pool refused a transaction");
      }
      block = maker.make_block_on_top(txs);
      const uint64_t height = maker.db().height();
      pow = cryptonote::compute_block_longhash(&maker.chain(), block.b, height, nullptr, 0);
      // The first acceptance sets up RandomX for the chain's seed.
      accept();
      pop();
    }

    ~fixture()
    {
      maker.node.reset();
      boost::filesystem::remove_all(folder);
    }

    void open_batch() { maker.chain().prepare_handle_single_incoming_block(block.blob.size()); }

    bool add()
    {
      cryptonote::block_verification_context bvc{};
      cryptonote::pool_supplement none_supplied;
      return maker.chain().add_new_block(block.b, bvc, none_supplied) && bvc.m_added_to_main_chain;
    }

    void close_batch()
    {
      if (!maker.chain().cleanup_handle_incoming_blocks())
        throw std::runtime_error("the batch did not close");
    }

    void accept()
    {
      open_batch();
      const bool ok = add();
      close_batch();
      if (!ok)
        throw std::runtime_error("the chain refused the block");
    }

    // Back to the chain before the block, its transactions in the pool.
    void pop()
    {
      maker.chain().pop_blocks(1);
      if (maker.pool().get_pool_tx_count(true) != block_txs)
        throw std::runtime_error("the pop did not give the pool its transactions back");
    }
  };

  fixture &state()
  {
    static fixture *f = new fixture();
    return *f;
  }

  void accept_block(benchmark::State &st, bool warm)
  {
    fixture &f = state();
    for (auto _ : st)
    {
      st.PauseTiming();
      if (!warm)
        access::forget_verifications(f.maker.chain());
      f.open_batch();
      if (warm)
        access::longhash_table(f.maker.chain())[f.block.id] = f.pow;
      st.ResumeTiming();
      const bool ok = f.add();
      st.PauseTiming();
      f.close_batch();
      if (!ok)
      {
        st.SkipWithError("the chain refused the block");
        break;
      }
      f.pop();
      st.ResumeTiming();
    }
  }

  void BM_accept_cold(benchmark::State &st) { accept_block(st, false); }
  void BM_accept_warm(benchmark::State &st) { accept_block(st, true); }

  void BM_inputs_and_randomx_alone(benchmark::State &st)
  {
    fixture &f = state();
    cryptonote::Blockchain &chain = f.maker.chain();
    const uint64_t height = f.maker.db().height();
    for (auto _ : st)
    {
      st.PauseTiming();
      access::forget_verifications(chain);
      std::vector<cryptonote::transaction> copies = f.txs;
      st.ResumeTiming();
      chain.lock();
      bool ok = true;
      for (cryptonote::transaction &tx : copies)
        ok = access::check_inputs(chain, tx) && ok;
      chain.unlock();
      benchmark::DoNotOptimize(cryptonote::compute_block_longhash(&chain, f.block.b, height, nullptr, 0));
      if (!ok)
      {
        st.SkipWithError("an input check failed");
        break;
      }
    }
  }

  BENCHMARK(BM_inputs_and_randomx_alone)->Unit(benchmark::kMillisecond);
  BENCHMARK(BM_accept_cold)->Unit(benchmark::kMillisecond);
  BENCHMARK(BM_accept_warm)->Unit(benchmark::kMillisecond);
}
