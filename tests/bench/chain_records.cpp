// The chain store's record work beside plain LMDB doing the same lookups
// and puts, in one run:
// - adding 1000 blocks of ten transactions each in one batch, against
//   making the very puts that adding them made (same tables, records, flags
//   and order, caught on their way into LMDB) in a fresh store in one
//   transaction (target: at least 0.6 of the raw rate);
// - fetching a ring of 16 amount-0 outputs and testing one key image,
//   against 17 raw MDB_GET_BOTH lookups in a renewed read transaction,
//   and testing the key image alone against its one raw lookup (target
//   for both: at least 0.8);
// - the weights of 100000 blocks read a page run at a time, against one raw
//   lookup per height (target: at least twice as fast).
//
// Stores are opened in the "fast" mode (no sync on commit); folder set-up
// and store opening are not timed. Logging runs at the program's default
// rules. The heap is never handed back to the system (see keep_heap).

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <climits>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <lmdb.h>

#include "../unit/blockchain_db/lmdb_test_store.h"
#include "../unit/blockchain_db/synthetic_chain.h"
#include "cryptonote_basic/hardfork.h"
#include "misc_log_ex.h"

// Every put the store makes goes through these two, defined here ahead of
// LMDB's own so that the puts of one run can be recorded and replayed raw.
namespace
{
  struct recorded_put
  {
    MDB_dbi dbi;
    unsigned flags;
    std::string key, value;
  };
  bool recording = false;
  std::vector<recorded_put> recorded;

  void record(MDB_dbi dbi, const MDB_val *k, const MDB_val *v, unsigned flags)
  {
    recorded.push_back({dbi, flags, std::string(static_cast<const char *>(k->mv_data), k->mv_size),
                        std::string(static_cast<const char *>(v->mv_data), v->mv_size)});
  }

  template <typename F>
  F next_definition(const char *name)
  {
    void *f = dlsym(RTLD_NEXT, name);
    if (!f)
      abort();
    return reinterpret_cast<F>(f);
  }
}

extern "C" int mdb_cursor_put(MDB_cursor *cursor, MDB_val *key, MDB_val *data, unsigned int flags)
{
  static const auto next = next_definition<int (*)(MDB_cursor *, MDB_val *, MDB_val *, unsigned int)>("mdb_cursor_put");
  if (recording)
    record(mdb_cursor_dbi(cursor), key, data, flags);
  return next(cursor, key, data, flags);
}

extern "C" int mdb_put(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data, unsigned int flags)
{
  static const auto next = next_definition<int (*)(MDB_txn *, MDB_dbi, MDB_val *, MDB_val *, unsigned int)>("mdb_put");
  if (recording)
    record(dbi, key, data, flags);
  return next(txn, dbi, key, data, flags);
}

namespace
{
  namespace fs = boost::filesystem;
  using namespace cryptonote;

  // Each timed pass of the two writing benchmarks works in a fresh
  // environment: LMDB allocates its dirty pages one by one and frees them
  // all when the store closes. Whether glibc then gives the top of the heap
  // back, so that the next pass faults every page in anew (costly on a
  // virtual machine), depends only on whether some longer-lived allocation
  // happens to lie above those pages: the raw side's recorded puts keep its
  // heap in place, the store side has nothing of its own there. Neither
  // side is meant to time the allocator's page faults, so neither pays them.
  // Fixing the trim threshold also stops glibc from raising its mmap
  // threshold after the first large free, as it otherwise would: every
  // result list of the weights pair (800 kB) would then be mapped and
  // faulted in afresh on both sides, so the threshold is raised here.
  struct heap_keeper
  {
    heap_keeper()
    {
      mallopt(M_TRIM_THRESHOLD, INT_MAX);
      mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }
  } keep_heap;

  struct folder_t
  {
    explicit folder_t(const char *name)
      : path((fs::temp_directory_path() / (std::string("chain_records_bench_") + name + std::to_string(getpid()))).string())
    {
      fs::remove_all(path);
    }
    ~folder_t() { fs::remove_all(path); }
    std::string path;
  };

  void default_log_rules() { el::ext::Loggers::setCategories("*:WARNING", true); }

  struct open_store
  {
    explicit open_store(const std::string &path) : hf(db)
    {
      db.open(path, db_fast);
      hf.init();
      db.set_hard_fork(&hf);
    }
    db_test::lmdb_test_store db;
    HardFork hf;
  };

  const std::vector<db_test::chain_block> &ten_tx_chain()
  {
    static const std::vector<db_test::chain_block> chain =
        db_test::make_chain(1000, {/*v2_from*/ 500, 99999, 99999, /*v1_every*/ 1, /*v2_every*/ 1, /*extra*/ 10});
    return chain;
  }

  void add_chain(db_test::lmdb_test_store &db, const std::vector<db_test::chain_block> &chain)
  {
    db.batch_start(chain.size(), 0);
    for (const db_test::chain_block &cb : chain)
      db_test::add_chain_block(db, cb);
    db.batch_stop();
  }

  // The puts that adding the chain to a fresh store made, in their order.
  // Stores opened alike number their tables alike, so the recorded table
  // handles serve in another fresh store.
  const std::vector<recorded_put> &chain_puts()
  {
    static const std::vector<recorded_put> puts = [] {
      folder_t folder("records");
      open_store s(folder.path);
      recorded.clear();
      recording = true;
      add_chain(s.db, ten_tx_chain());
      recording = false;
      return std::move(recorded);
    }();
    return puts;
  }

  void store_add_blocks(benchmark::State &state)
  {
    default_log_rules();
    const auto &chain = ten_tx_chain();
    for (auto _ : state)
    {
      state.PauseTiming();
      folder_t folder("add");
      {
        open_store s(folder.path);
        state.ResumeTiming();
        add_chain(s.db, chain);
        state.PauseTiming();
      }
      state.ResumeTiming();
    }
  }

  void raw_put_records(benchmark::State &state)
  {
    default_log_rules();
    const std::vector<recorded_put> &puts = chain_puts();
    for (auto _ : state)
    {
      state.PauseTiming();
      folder_t folder("raw_put");
      {
        open_store s(folder.path);
        MDB_env *env = s.db.environment();
        state.ResumeTiming();
        MDB_txn *txn;
        mdb_txn_begin(env, nullptr, 0, &txn);
        // One cursor per table, as the store keeps them.
        std::vector<MDB_cursor *> cursors;
        for (const recorded_put &p : puts)
        {
          if (p.dbi >= cursors.size())
            cursors.resize(p.dbi + 1, nullptr);
          MDB_cursor *&c = cursors[p.dbi];
          if (!c)
            mdb_cursor_open(txn, p.dbi, &c);
          MDB_val k{p.key.size(), const_cast<char *>(p.key.data())};
          MDB_val v{p.value.size(), const_cast<char *>(p.value.data())};
          benchmark::DoNotOptimize(mdb_cursor_put(c, &k, &v, p.flags));
        }
        for (MDB_cursor *c : cursors)
          if (c)
            mdb_cursor_close(c);
        mdb_txn_commit(txn);
        state.PauseTiming();
      }
      state.ResumeTiming();
    }
  }

  // A store of 1000 blocks whose miner outputs are all amount 0.
  struct ring_store
  {
    ring_store() : folder("ring"), s(folder.path)
    {
      add_chain(s.db, db_test::make_chain(1000, {0, 99999, 99999, 7, 1, 0}));
      for (uint64_t i = 0; i < 16; ++i)
        offsets.push_back(i * 61);
      spent = boost::get<txin_to_key>(db_test::make_chain(2, {0, 99999, 99999, 7, 1, 0})[1].txs[0].first.vin[0]).k_image;
    }
    folder_t folder;
    open_store s;
    std::vector<uint64_t> offsets;
    crypto::key_image spent;
  };

  void store_ring_lookup(benchmark::State &state)
  {
    default_log_rules();
    ring_store r;
    const uint64_t amount = 0;
    std::vector<output_data_t> outs;
    for (auto _ : state)
    {
      r.s.db.get_output_key(larch::span<const uint64_t>(&amount, 1), r.offsets, outs);
      benchmark::DoNotOptimize(r.s.db.has_key_image(r.spent));
    }
  }

  void raw_ring_lookup(benchmark::State &state)
  {
    default_log_rules();
    ring_store r;
    MDB_env *env = r.s.db.environment();
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    MDB_dbi amounts, spent;
    mdb_dbi_open(txn, "output_amounts", 0, &amounts);
    mdb_dbi_open(txn, "spent_keys", 0, &spent);
    MDB_cursor *ca, *cs;
    mdb_cursor_open(txn, amounts, &ca);
    mdb_cursor_open(txn, spent, &cs);
    mdb_txn_reset(txn);
    std::vector<output_data_t> outs;
    uint64_t zero = 0;
    for (auto _ : state)
    {
      mdb_txn_renew(txn);
      mdb_cursor_renew(txn, ca);
      mdb_cursor_renew(txn, cs);
      outs.clear();
      for (const uint64_t index : r.offsets)
      {
        MDB_val k{sizeof(zero), &zero}, v{sizeof(index), const_cast<uint64_t *>(&index)};
        if (mdb_cursor_get(ca, &k, &v, MDB_GET_BOTH) == 0)
        {
          outs.emplace_back();
          memcpy(&outs.back(), static_cast<const char *>(v.mv_data) + 16, sizeof(output_data_t));
        }
      }
      MDB_val k{sizeof(zero), &zero}, v{sizeof(r.spent), &r.spent};
      benchmark::DoNotOptimize(mdb_cursor_get(cs, &k, &v, MDB_GET_BOTH));
      mdb_txn_reset(txn);
    }
    mdb_cursor_close(ca);
    mdb_cursor_close(cs);
    mdb_txn_abort(txn);
  }

  // The key image test alone, beside the one raw lookup it makes.
  void store_key_image_lookup(benchmark::State &state)
  {
    default_log_rules();
    ring_store r;
    for (auto _ : state)
      benchmark::DoNotOptimize(r.s.db.has_key_image(r.spent));
  }

  void raw_key_image_lookup(benchmark::State &state)
  {
    default_log_rules();
    ring_store r;
    MDB_env *env = r.s.db.environment();
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    MDB_dbi spent;
    mdb_dbi_open(txn, "spent_keys", 0, &spent);
    MDB_cursor *cs;
    mdb_cursor_open(txn, spent, &cs);
    mdb_txn_reset(txn);
    uint64_t zero = 0;
    for (auto _ : state)
    {
      mdb_txn_renew(txn);
      mdb_cursor_renew(txn, cs);
      MDB_val k{sizeof(zero), &zero}, v{sizeof(r.spent), &r.spent};
      benchmark::DoNotOptimize(mdb_cursor_get(cs, &k, &v, MDB_GET_BOTH));
      mdb_txn_reset(txn);
    }
    mdb_cursor_close(cs);
    mdb_txn_abort(txn);
  }

  // 100000 block_info records (and as many one-byte blocks, which make the
  // height), written raw: the weights read only these.
  struct weights_store
  {
    weights_store() : folder("weights"), s(folder.path)
    {
      s.db.batch_start(0, 0);
      const std::string zero(8, '\0');
      for (uint64_t h = 0; h < count; ++h)
      {
        std::string key(reinterpret_cast<const char *>(&h), 8);
        s.db.put_raw(slot_blocks, key, "b", MDB_APPEND);
        std::string info(96, '\0');
        memcpy(&info[0], &h, 8);
        const uint64_t weight = 1000 + h % 777;
        memcpy(&info[24], &weight, 8);
        s.db.put_raw(slot_block_info, zero, info, MDB_APPENDDUP);
      }
      s.db.batch_stop();
    }
    static constexpr uint64_t count = 100000;
    folder_t folder;
    open_store s;
  };

  void store_block_weights(benchmark::State &state)
  {
    default_log_rules();
    weights_store w;
    for (auto _ : state)
      benchmark::DoNotOptimize(w.s.db.get_block_weights(0, weights_store::count));
  }

  void raw_block_weight_loop(benchmark::State &state)
  {
    default_log_rules();
    weights_store w;
    MDB_env *env = w.s.db.environment();
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    MDB_dbi info;
    mdb_dbi_open(txn, "block_info", 0, &info);
    MDB_cursor *c;
    mdb_cursor_open(txn, info, &c);
    mdb_txn_reset(txn);
    uint64_t zero = 0;
    for (auto _ : state)
    {
      mdb_txn_renew(txn);
      mdb_cursor_renew(txn, c);
      std::vector<uint64_t> weights;
      weights.reserve(weights_store::count);
      for (uint64_t h = 0; h < weights_store::count; ++h)
      {
        MDB_val k{sizeof(zero), &zero}, v{sizeof(h), &h};
        if (mdb_cursor_get(c, &k, &v, MDB_GET_BOTH) == 0)
        {
          uint64_t weight;
          memcpy(&weight, static_cast<const char *>(v.mv_data) + 24, sizeof(weight));
          weights.push_back(weight);
        }
      }
      benchmark::DoNotOptimize(weights.data());
      mdb_txn_reset(txn);
    }
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
  }
}

BENCHMARK(store_add_blocks)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(raw_put_records)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(store_ring_lookup);
BENCHMARK(raw_ring_lookup);
BENCHMARK(store_key_image_lookup);
BENCHMARK(raw_key_image_lookup);
BENCHMARK(store_block_weights)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_block_weight_loop)->Unit(benchmark::kMillisecond);
