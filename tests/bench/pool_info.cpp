// The pool's view for a caller that polls it, in one run: get_pool_info from
// a start past the transient lists' start times, after 10 changes (5 stem
// transactions relayed to the public and 5 public ones taken out), against
// the whole-pool answer that a start of 0 gives, on a pool of 10000
// transactions (target: the incremental answer at least 100 times faster).
//
// The transactions are cheap ones that parse but were never verified (one
// input with one ring member, one output, one signature), written straight
// into the store's pool tables and indexed by init: admission would verify
// 10000 ring signatures before the first measurement, and neither answer
// looks at anything admission checked. The store is opened in the "fast"
// mode (no sync on commit); the set-up is not timed; the chain's clock is
// pinned so that both answers see the same lists at every iteration.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../unit/cryptonote_core/chain_attach.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "misc_log_ex.h"

namespace
{
  namespace fs = boost::filesystem;
  using namespace cryptonote;

  constexpr size_t pool_size = 10000;
  constexpr size_t relayed_count = 5;
  constexpr size_t removed_count = 5;
  constexpr uint64_t t0 = 1700000000;

  std::atomic<uint64_t> pinned_us{t0 * 1000000};
  uint64_t read_pinned_us() { return pinned_us.load(); }
  void set_now(uint64_t seconds) { pinned_us = seconds * 1000000; }

  transaction cheap_tx(std::mt19937_64 &rng)
  {
    transaction tx;
    tx.version = 1;
    txin_to_key in;
    in.key_offsets = {rng() % 1000};
    for (auto &b : in.k_image.data)
      b = static_cast<char>(rng());
    tx.vin.push_back(in);
    tx_out out;
    out.amount = 1000;
    txout_to_key key;
    for (auto &b : key.key.data)
      b = static_cast<char>(rng());
    out.target = key;
    tx.vout.push_back(out);
    tx.signatures.resize(1);
    tx.signatures[0].resize(1);
    return tx;
  }

  struct pool_fixture
  {
    pool_fixture() : folder((fs::temp_directory_path() / ("pool_info_bench_" + std::to_string(getpid()))).string())
    {
      el::ext::Loggers::setCategories("*:WARNING", true);
      set_chain_clock_us(&read_pinned_us);
      fs::remove_all(folder);
      fs::create_directories(folder);
      node.reset(new chain_test::chain_and_pool());
      chain_test::attach_new_store(node->chain, folder, {{16, 0}});

      std::mt19937_64 rng(94);
      std::vector<crypto::hash> stem_ids, public_ids;
      {
        LockedTXN txn(node->chain.get_db());
        for (size_t i = 0; i < pool_size; ++i)
        {
          const transaction tx = cheap_tx(rng);
          const blobdata blob = tx_to_blob(tx);
          transaction parsed;
          if (!parse_and_validate_tx_from_blob(blob, parsed))
            abort();
          const crypto::hash id = get_transaction_hash(tx);
          txpool_tx_meta_t meta{};
          meta.weight = blob.size();
          meta.fee = 1000 + i;
          meta.receive_time = t0;
          meta.last_relayed_time = t0;
          const bool stem = i < relayed_count;
          meta.set_relay_method(stem ? relay_method::stem : relay_method::fluff);
          node->chain.add_txpool_tx(id, blob, meta);
          (stem ? stem_ids : public_ids).push_back(id);
        }
        txn.commit();
      }
      if (!node->pool.init())
        abort();

      // The removed list is complete only from its first removal on.
      set_now(t0 + 10);
      take(public_ids.back());
      public_ids.pop_back();

      set_now(t0 + 20);
      std::vector<bool> made_public;
      node->pool.set_relayed(larch::span<const crypto::hash>(stem_ids.data(), stem_ids.size()), relay_method::fluff,
                             made_public);
      for (size_t i = 0; i < removed_count; ++i)
        take(public_ids[i]);
      start = static_cast<std::time_t>(t0 + 11);
    }

    ~pool_fixture()
    {
      node.reset();
      fs::remove_all(folder);
      set_chain_clock_us(nullptr);
    }

    void take(const crypto::hash &id)
    {
      transaction tx;
      blobdata blob;
      size_t weight;
      uint64_t fee;
      bool relayed, do_not_relay, double_spend_seen, pruned;
      if (!node->pool.take_tx(id, tx, blob, weight, fee, relayed, do_not_relay, double_spend_seen, pruned))
        abort();
    }

    std::string folder;
    std::unique_ptr<chain_test::chain_and_pool> node;
    std::time_t start = 0;
  };

  pool_fixture &fixture()
  {
    static pool_fixture f;
    return f;
  }

  void pool_info(benchmark::State &state, bool incremental_start)
  {
    pool_fixture &f = fixture();
    const std::time_t start = incremental_start ? f.start : 0;
    std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> added;
    std::vector<crypto::hash> remaining, removed;
    bool incremental = false;
    for (auto _ : state)
    {
      f.node->pool.get_pool_info(start, false, pool_size, added, remaining, removed, incremental);
      benchmark::DoNotOptimize(added.data());
    }
    if (incremental != incremental_start)
      state.SkipWithError("the answer was not of the kind asked for");
    state.counters["added"] = static_cast<double>(added.size());
    state.counters["removed"] = static_cast<double>(removed.size());
  }

  void pool_info_incremental_after_10_changes(benchmark::State &state) { pool_info(state, true); }
  void pool_info_whole_pool(benchmark::State &state) { pool_info(state, false); }
}

BENCHMARK(pool_info_incremental_after_10_changes)->Unit(benchmark::kMicrosecond);
BENCHMARK(pool_info_whole_pool)->Unit(benchmark::kMillisecond);
