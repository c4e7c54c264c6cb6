// The core's intake of one 2-in/2-out ring-16 CLSAG/BP+ transaction against
// what it must do anyway: parse the blob and hand it to the pool's admission.
// Everything else the intake adds (the size test, the pool and chain lookups,
// the intake lock, one pool event) should stay within a twentieth of that
// (at most 1.05 times), with every verdict cache cold on both sides.
//
// Building the chain and the transaction is not timed, nor is taking the
// transaction out of the pool again or emptying the caches between rounds.

#include <benchmark/benchmark.h>

#include <mutex>

#include "../fuzz/quiet_logs.h"
#include "../unit/cryptonote_node/core_tx_intake_node.h"
#include "../unit/tx_pool/pool_invariants.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"

namespace bench_core_tx_intake
{
  struct tag;
}

namespace cryptonote
{
  template <>
  struct blockchain_test_access<bench_core_tx_intake::tag>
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
  using chain_access = cryptonote::blockchain_test_access<bench_core_tx_intake::tag>;

  struct fixture
  {
    core_txin_test::intake_node node{"bench_core_tx_intake", 1, 74};
    cryptonote::blobdata blob;
    crypto::hash id{};

    fixture()
    {
      blob = cryptonote::tx_to_blob(node.valid[0]);
      id = cryptonote::get_transaction_hash(node.valid[0]);
    }

    // The pool holds nothing, and nothing remembers an earlier
    // verification: not the pool's verdicts, not the chain's verified
    // signatures.
    void reset()
    {
      pool_test::take_out(node.pool(), id, true);
      node.pool().on_chain_block_added(node.chain().get_current_blockchain_height(),
                                       node.chain().get_db().top_block_hash());
      chain_access::forget_verifications(node.chain());
    }
  };

  // Lines as a node at its default level builds them, written nowhere.
  void quiet_logs()
  {
    fuzz::build_logs_but_write_none({"default", "blockchain", "blockchain.db.lmdb", "blockchain.db", "global",
                                     "verify", "txpool", "perf.txpool", "cn"});
    el::ext::Loggers::setCategories("*:WARNING", true);
  }

  fixture &shared()
  {
    quiet_logs();
    static fixture f;
    return f;
  }

  void tx_intake_handle_incoming_tx_cold(benchmark::State &state)
  {
    fixture &f = shared();
    for (auto _ : state)
    {
      state.PauseTiming();
      f.reset();
      cryptonote::tx_verification_context tvc{};
      state.ResumeTiming();
      if (!f.node.core().handle_incoming_tx(f.blob, tvc, cryptonote::relay_method::fluff, false) ||
          !tvc.m_added_to_pool)
        state.SkipWithError("the intake refused the transaction");
    }
    f.reset();
  }
  BENCHMARK(tx_intake_handle_incoming_tx_cold)->Unit(benchmark::kMicrosecond);

  void tx_intake_parse_and_add_tx_cold(benchmark::State &state)
  {
    fixture &f = shared();
    for (auto _ : state)
    {
      state.PauseTiming();
      f.reset();
      cryptonote::tx_verification_context tvc{};
      state.ResumeTiming();
      cryptonote::transaction tx;
      crypto::hash id{};
      if (!cryptonote::parse_and_validate_tx_from_blob(f.blob, tx, id, true))
        state.SkipWithError("the blob does not parse");
      const size_t weight = cryptonote::get_transaction_weight(tx, f.blob.size());
      if (!f.node.pool().add_tx(tx, id, f.blob, weight, tvc, cryptonote::relay_method::fluff, false,
                                f.node.chain().get_current_hard_fork_version()) ||
          !tvc.m_added_to_pool)
        state.SkipWithError("admission refused the transaction");
    }
    f.reset();
  }
  BENCHMARK(tx_intake_parse_and_add_tx_cold)->Unit(benchmark::kMicrosecond);
}
