// Pool admission of a 2-in/2-out ring-16 CLSAG/BP+ transaction against the
// two checks it must run, and the readiness check of the same transaction
// with the pool's verdict cache warm and cold.
//
// With every cache cold, add_tx runs the non-input rules, the chain's input
// check, the fee and key-image checks and one store batch writing the blob
// and record; beside the non-input rules plus the public input check of the
// same transaction, in the same run, it should stay within a tenth of them
// (at most 1.1 times). A readiness check answered by the cache reads the
// chain's top and one map entry, and should be at least 50 times faster than
// one that parses the blob and verifies the inputs.
//
// Building the chain and the transaction is not timed, nor is taking the
// transaction out of the pool again or emptying the caches between rounds.

#include <benchmark/benchmark.h>

#include <mutex>

#include "../fuzz/quiet_logs.h"
#include "../unit/tx_pool/standalone_pool.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "cryptonote_core/tx_verification_utils.h"

namespace bench_pool
{
  struct tag;
}

namespace cryptonote
{
  template <>
  struct blockchain_test_access<bench_pool::tag>
  {
    static void forget_verifications(Blockchain &bc)
    {
      std::lock_guard<std::mutex> guard(bc.m_rct_ver_cache.lock);
      bc.m_rct_ver_cache.keys.clear();
    }
  };

  template <>
  struct tx_pool_test_access<bench_pool::tag>
  {
    static bool ready(const tx_memory_pool &p, txpool_tx_meta_t &meta, const crypto::hash &id, const blobdata &blob,
                      transaction &tx)
    {
      return p.is_transaction_ready_to_go(meta, id, blob, tx);
    }
  };
}

namespace
{
  using chain_access = cryptonote::blockchain_test_access<bench_pool::tag>;
  using pool_access = cryptonote::tx_pool_test_access<bench_pool::tag>;

  struct fixture
  {
    standalone::pool_node node{"bench_pool_add_tx", 1, 73};
    cryptonote::transaction tx;
    cryptonote::blobdata blob;
    crypto::hash id{};
    size_t weight = 0;

    fixture()
    {
      tx = node.valid[0];
      blob = cryptonote::tx_to_blob(tx);
      id = cryptonote::get_transaction_hash(tx);
      weight = cryptonote::get_transaction_weight(tx, blob.size());
    }

    cryptonote::tx_memory_pool &pool() { return node.pool(); }
    cryptonote::Blockchain &chain() { return node.chain(); }

    // Nothing remembers an earlier verification: not the pool's verdicts,
    // not the chain's verified signatures.
    void forget()
    {
      pool().on_chain_block_added(chain().get_current_blockchain_height(), chain().get_db().top_block_hash());
      chain_access::forget_verifications(chain());
    }
  };

  // Lines as a node at its default level builds them, written nowhere.
  void quiet_logs()
  {
    fuzz::build_logs_but_write_none({"default", "blockchain", "blockchain.db.lmdb", "blockchain.db", "global",
                                     "verify", "txpool", "perf.txpool"});
    el::ext::Loggers::setCategories("*:WARNING", true);
  }

  fixture &shared()
  {
    quiet_logs();
    static fixture f;
    return f;
  }

  void BM_add_tx_cold(benchmark::State &state)
  {
    fixture &f = shared();
    for (auto _ : state)
    {
      state.PauseTiming();
      f.node.take_out(f.id);
      f.forget();
      cryptonote::transaction tx = f.tx;
      cryptonote::tx_verification_context tvc{};
      state.ResumeTiming();
      if (!f.pool().add_tx(tx, f.id, f.blob, f.weight, tvc, cryptonote::relay_method::fluff, false, 16) ||
          !tvc.m_added_to_pool)
        state.SkipWithError("admission refused the transaction");
    }
    f.node.take_out(f.id);
  }
  BENCHMARK(BM_add_tx_cold)->Unit(benchmark::kMicrosecond);

  void BM_non_input_consensus_and_check_tx_inputs(benchmark::State &state)
  {
    fixture &f = shared();
    for (auto _ : state)
    {
      state.PauseTiming();
      f.forget();
      cryptonote::transaction tx = f.tx;
      cryptonote::tx_verification_context tvc{};
      uint64_t height = 0;
      crypto::hash top{};
      state.ResumeTiming();
      if (!cryptonote::verify_non_input_consensus(tx, tvc, 16) ||
          !f.chain().check_tx_inputs(tx, height, top, tvc, false))
        state.SkipWithError("the checks refused the transaction");
    }
  }
  BENCHMARK(BM_non_input_consensus_and_check_tx_inputs)->Unit(benchmark::kMicrosecond);

  void BM_ready_to_go_cold(benchmark::State &state)
  {
    fixture &f = shared();
    for (auto _ : state)
    {
      state.PauseTiming();
      f.forget();
      cryptonote::txpool_tx_meta_t meta{};
      cryptonote::transaction tx;
      state.ResumeTiming();
      if (!pool_access::ready(f.pool(), meta, f.id, f.blob, tx))
        state.SkipWithError("the transaction is not ready");
    }
  }
  BENCHMARK(BM_ready_to_go_cold)->Unit(benchmark::kMicrosecond);

  void BM_ready_to_go_warm(benchmark::State &state)
  {
    fixture &f = shared();
    f.forget();
    cryptonote::txpool_tx_meta_t meta{};
    cryptonote::transaction tx;
    if (!pool_access::ready(f.pool(), meta, f.id, f.blob, tx))
      state.SkipWithError("the transaction is not ready");
    for (auto _ : state)
    {
      if (!pool_access::ready(f.pool(), meta, f.id, f.blob, tx))
        state.SkipWithError("the transaction is not ready");
    }
  }
  BENCHMARK(BM_ready_to_go_warm)->Unit(benchmark::kMicrosecond);
}
