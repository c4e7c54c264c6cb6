// A block template filled from a pool of 5000 ready broadcast transactions,
// beside 5000 get_txpool_tx_meta plus get_txpool_tx_blob reads of the same
// store in the same order, in one run (goal: the fill takes at most twice as
// long as the reads). The reads run once under one read transaction, as the
// fill's run under its batch, and once each in a transaction of its own.
//
// The pool holds cheap transactions: random 2-in/2-out ring-16 RingCT
// (Bulletproofs+, CLSAG) transactions of realistic shape and size that parse
// but whose signatures are not valid, written to the store as pool records
// and indexed by init. Verifying 5000 real ones would take minutes and is not
// what is measured: the input-check cache is warmed instead, through the
// bench's own test access, with the positive verdicts a verification against
// the current top leaves there. From there on the measured path is the real
// one: the fee-order walk, every record and blob read inside the fill's
// batch, the readiness check taking the cached verdict, the look through the
// key-image index for transactions that share key images (none here) and
// the reward per candidate. The median is large enough for all 5000 to be
// taken, the heaviest walk.
//
// The store is opened in the "fast" mode; set-up is not timed. Logging runs
// at warnings, so the walk's debug lines are tested but not built.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../unit/cryptonote_basic/tx_samples.h"
#include "../unit/cryptonote_core/chain_attach.h"
#include "../unit/cryptonote_core/tx_checks_chain.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"

namespace cryptonote
{
  struct bench_fill_template_tag;

  template <>
  struct tx_pool_test_access<bench_fill_template_tag>
  {
    static void cache_verdict(tx_memory_pool &p, const crypto::hash &id, uint64_t height, const crypto::hash &top)
    {
      p.m_input_check_cache.emplace(id, tx_memory_pool::input_check_entry{true, tx_verification_context{}, height, top});
    }
    static std::vector<crypto::hash> fee_order(const tx_memory_pool &p)
    {
      std::vector<crypto::hash> ids;
      for (const auto &entry : p.m_sorted_txs)
        ids.push_back(entry.second);
      return ids;
    }
  };
}

namespace
{
  namespace fs = boost::filesystem;
  using namespace cryptonote;
  using access = tx_pool_test_access<bench_fill_template_tag>;

  constexpr size_t pool_size = 5000;
  constexpr size_t median_weight = 64000000;
  constexpr uint64_t generated_coins = 1000000000000000000;

  [[noreturn]] void fail(const char *what)
  {
    std::cerr << "bench set-up: " << what << std::endl;
    std::abort();
  }

  struct fixture
  {
    fs::path folder;
    std::unique_ptr<chain_test::chain_and_pool> node;
    std::vector<crypto::hash> order;

    fixture() : folder(fs::temp_directory_path() / ("bench_pool_fill_template_" + std::to_string(getpid())))
    {
      el::ext::Loggers::setCategories("*:WARNING", true);
      fs::remove_all(folder);
      fs::create_directories(folder);
      node.reset(new chain_test::chain_and_pool());
      chain_test::attach_new_store(node->chain, (folder / "lmdb").string(), {{16, 0}}, TESTNET,
                                   [](BlockchainDB &db) { tx_checks_chain::block_writer(db, 16).add(); });
      Blockchain &chain = node->chain;

      std::mt19937_64 rng(71);
      const uint64_t now = chain_clock_now();
      {
        LockedTXN txn(chain.get_db());
        for (size_t i = 0; i < pool_size; ++i)
        {
          transaction tx = tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 2, 2, 16);
          // Parsing expands the commitments, which must be points.
          for (rct::ctkey &out : tx.rct_signatures.outPk)
            out.mask = rct::scalarmultBaseKey(rct::skGen());
          const blobdata blob = tx_to_blob(tx);
          transaction parsed;
          if (!parse_and_validate_tx_from_blob(blobdata_ref(blob.data(), blob.size()), parsed))
            fail("a sample transaction does not parse");
          txpool_tx_meta_t meta{};
          meta.weight = blob.size();
          // Well above a float step of the running coinbase (2^21 here), which a
          // fee must clear to be taken once the coinbase rounds up.
          meta.fee = 100000000 + rng() % 1000000000;
          meta.receive_time = now;
          meta.last_relayed_time = now;
          meta.set_relay_method(relay_method::fluff);
          meta.relayed = 1;
          chain.add_txpool_tx(get_transaction_hash(tx), blob, meta);
        }
        txn.commit();
      }
      if (!node->pool.init())
        fail("init refused the pool");

      const uint64_t height = chain.get_current_blockchain_height();
      const crypto::hash top = chain.get_block_id_by_height(height - 1);
      order = access::fee_order(node->pool);
      for (const crypto::hash &id : order)
        access::cache_verdict(node->pool, id, height - 1, top);

      block bl;
      size_t weight;
      uint64_t fee, reward;
      if (!node->pool.fill_block_template(bl, median_weight, generated_coins, weight, fee, reward, 16, false) ||
          bl.tx_hashes.size() != pool_size)
      {
        std::cerr << bl.tx_hashes.size() << " of " << pool_size << " taken, weight " << weight << std::endl;
        fail("the template does not take the whole pool");
      }
    }
    ~fixture()
    {
      node.reset();
      fs::remove_all(folder);
    }
  };

  fixture &the_pool()
  {
    static fixture f;
    return f;
  }

  void fill_block_template_5000_ready(benchmark::State &state)
  {
    fixture &f = the_pool();
    for (auto _ : state)
    {
      block bl;
      size_t weight;
      uint64_t fee, reward;
      f.node->pool.fill_block_template(bl, median_weight, generated_coins, weight, fee, reward, 16, false);
      benchmark::DoNotOptimize(bl.tx_hashes.data());
    }
    state.SetItemsProcessed(state.iterations() * pool_size);
  }
  BENCHMARK(fill_block_template_5000_ready)->Unit(benchmark::kMillisecond);

  // The reads the fill makes of each transaction, and nothing else.
  void read_records_and_blobs(const Blockchain &chain, const std::vector<crypto::hash> &order)
  {
    for (const crypto::hash &id : order)
    {
      txpool_tx_meta_t meta;
      blobdata blob;
      benchmark::DoNotOptimize(chain.get_txpool_tx_meta(id, meta));
      benchmark::DoNotOptimize(chain.get_txpool_tx_blob(id, blob, relay_category::all));
      benchmark::DoNotOptimize(blob.data());
    }
  }

  // state.range(0): 1 reads under one read transaction, 0 each read in one
  // of its own.
  void meta_and_blob_reads_5000(benchmark::State &state)
  {
    fixture &f = the_pool();
    Blockchain &chain = f.node->chain;
    for (auto _ : state)
    {
      if (state.range(0))
      {
        db_rtxn_guard guard(chain.get_db());
        read_records_and_blobs(chain, f.order);
      }
      else
        read_records_and_blobs(chain, f.order);
    }
    state.SetItemsProcessed(state.iterations() * pool_size);
  }
  BENCHMARK(meta_and_blob_reads_5000)->ArgName("one_read_txn")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
}
