// The chain store's pool reads, output distribution and pruning beside
// plain LMDB doing the same work, in one run:
// - txpool_has_tx with a relay category on a pool of 10000 records,
//   against a raw mdb_get of the record in a renewed read transaction and
//   a look at its flag bytes (target: at least 0.8 of the raw rate);
// - for_all_txpool_txes without blobs over the 10000 records, against a
//   raw cursor walk that looks at every record's flags (target: 0.8);
// - get_output_distribution of one amount with 10^6 outputs over 10000
//   heights, against a raw MDB_NEXT_DUP walk that counts the heights
//   (target: 0.8);
// - pruning a 50000-height store of a version 1 and a version 2
//   transaction per block with seed 386, against raw deletes of the same
//   36864 prunable records in one transaction (target: at least 0.5).
//
// Stores are opened in the "fast" mode (no sync on commit); store set-up,
// copying and opening are not timed. Logging runs at the program's
// default rules.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <lmdb.h>

#include "../unit/blockchain_db/lmdb_test_store.h"
#include "../unit/blockchain_db/pruned_store.h"
#include "misc_log_ex.h"

namespace
{
  namespace fs = boost::filesystem;
  using namespace cryptonote;

  struct folder_t
  {
    explicit folder_t(const char *name)
      : path((fs::temp_directory_path() / (std::string("chain_pool_bench_") + name + std::to_string(getpid()))).string())
    {
      fs::remove_all(path);
    }
    ~folder_t() { fs::remove_all(path); }
    std::string path;
  };

  void default_log_rules() { el::ext::Loggers::setCategories("*:WARNING", true); }

  // A read transaction of the raw side, begun once and renewed per use as
  // the store renews its thread's.
  struct raw_reader
  {
    raw_reader(MDB_env *env, const char *table)
    {
      mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
      mdb_dbi_open(txn, table, 0, &dbi);
      mdb_cursor_open(txn, dbi, &cursor);
      mdb_txn_reset(txn);
    }
    ~raw_reader()
    {
      mdb_cursor_close(cursor);
      mdb_txn_abort(txn);
    }
    MDB_txn *txn;
    MDB_dbi dbi;
    MDB_cursor *cursor;
  };

  // 10000 pool records of every relay method, with 300-byte blobs.
  struct pool_store
  {
    pool_store() : folder("pool")
    {
      db.open(folder.path, db_fast);
      std::mt19937_64 rng(59);
      const std::string blob(300, 'b');
      db.block_wtxn_start();
      for (size_t i = 0; i < count; ++i)
      {
        crypto::hash h;
        for (auto &b : h.data)
          b = static_cast<unsigned char>(rng());
        txpool_tx_meta_t meta{};
        meta.fee = i;
        meta.set_relay_method(static_cast<relay_method>(i % 6));
        db.add_txpool_tx(h, blobdata_ref(blob.data(), blob.size()), meta);
        hashes.push_back(h);
      }
      db.block_wtxn_stop();
    }
    static constexpr size_t count = 10000;
    folder_t folder;
    db_test::lmdb_test_store db;
    std::vector<crypto::hash> hashes;
  };

  pool_store &pool()
  {
    static pool_store p;
    return p;
  }

  // The raw side's relay test: the flag bytes kept_by_block, relayed,
  // do_not_relay and the flag bits, as the record stores them.
  bool raw_broadcasted(const MDB_val &v)
  {
    // Broadcasted: none of the five relay flags or two of them (fluff), or
    // kept_by_block alone (block).
    const unsigned char *f = static_cast<const unsigned char *>(v.mv_data) + 112;
    const int set = (f[0] != 0) + (f[2] != 0) + ((f[3] >> 2) & 1) + ((f[3] >> 3) & 1) + ((f[3] >> 4) & 1);
    return set != 1 || f[0] != 0;
  }

  void store_txpool_has_tx(benchmark::State &state)
  {
    default_log_rules();
    pool_store &p = pool();
    size_t n = 0;
    for (auto _ : state)
      benchmark::DoNotOptimize(p.db.txpool_has_tx(p.hashes[n++ % pool_store::count], relay_category::broadcasted));
  }

  void raw_txpool_mdb_get(benchmark::State &state)
  {
    default_log_rules();
    pool_store &p = pool();
    raw_reader r(p.db.environment(), "txpool_meta");
    size_t n = 0;
    for (auto _ : state)
    {
      mdb_txn_renew(r.txn);
      MDB_val k{32, p.hashes[n++ % pool_store::count].data}, v;
      benchmark::DoNotOptimize(mdb_get(r.txn, r.dbi, &k, &v) == 0 && raw_broadcasted(v));
      mdb_txn_reset(r.txn);
    }
  }

  void store_for_all_txpool_txes(benchmark::State &state)
  {
    default_log_rules();
    pool_store &p = pool();
    for (auto _ : state)
    {
      uint64_t fees = 0;
      p.db.for_all_txpool_txes(
          [&](const crypto::hash &, const txpool_tx_meta_t &meta, const blobdata_ref *) {
            fees += meta.fee;
            return true;
          },
          false, relay_category::broadcasted);
      benchmark::DoNotOptimize(fees);
    }
  }

  void raw_txpool_cursor_walk(benchmark::State &state)
  {
    default_log_rules();
    pool_store &p = pool();
    raw_reader r(p.db.environment(), "txpool_meta");
    for (auto _ : state)
    {
      mdb_txn_renew(r.txn);
      mdb_cursor_renew(r.txn, r.cursor);
      uint64_t fees = 0;
      MDB_val k, v;
      for (MDB_cursor_op op = MDB_FIRST; mdb_cursor_get(r.cursor, &k, &v, op) == 0; op = MDB_NEXT)
        if (raw_broadcasted(v))
        {
          uint64_t fee;
          memcpy(&fee, static_cast<const char *>(v.mv_data) + 72, 8);
          fees += fee;
        }
      benchmark::DoNotOptimize(fees);
      mdb_txn_reset(r.txn);
    }
  }

  // 10^6 amount-0 outputs, 100 a block over 10000 blocks, written raw.
  struct outputs_store
  {
    outputs_store() : folder("outputs")
    {
      db.open(folder.path, db_fast);
      db.block_wtxn_start();
      const std::string amount(8, '\0');
      for (uint64_t h = 0; h < heights; ++h)
        db.put_raw(slot_blocks, db_test::u64_bytes(h), "b", MDB_APPEND);
      std::string record(96, '\0');
      for (uint64_t i = 0; i < count; ++i)
      {
        const uint64_t height = i / (count / heights);
        memcpy(&record[0], &i, 8);
        memcpy(&record[8], &i, 8);
        memcpy(&record[56], &height, 8);
        db.put_raw(slot_output_amounts, amount, record, MDB_APPENDDUP);
      }
      db.block_wtxn_stop();
    }
    static constexpr uint64_t count = 1000000, heights = 10000;
    folder_t folder;
    db_test::lmdb_test_store db;
  };

  outputs_store &outputs()
  {
    static outputs_store o;
    return o;
  }

  void store_output_distribution(benchmark::State &state)
  {
    default_log_rules();
    outputs_store &o = outputs();
    std::vector<uint64_t> distribution;
    uint64_t base;
    for (auto _ : state)
    {
      o.db.get_output_distribution(0, 0, 0, distribution, base);
      benchmark::DoNotOptimize(distribution.data());
    }
  }

  void raw_next_dup_walk(benchmark::State &state)
  {
    default_log_rules();
    outputs_store &o = outputs();
    raw_reader r(o.db.environment(), "output_amounts");
    for (auto _ : state)
    {
      mdb_txn_renew(r.txn);
      mdb_cursor_renew(r.txn, r.cursor);
      std::vector<uint64_t> distribution(outputs_store::heights, 0);
      uint64_t amount = 0;
      MDB_val k{8, &amount}, v;
      for (MDB_cursor_op op = MDB_SET; mdb_cursor_get(r.cursor, &k, &v, op) == 0; op = MDB_NEXT_DUP)
      {
        uint64_t h;
        memcpy(&h, static_cast<const char *>(v.mv_data) + 56, 8);
        if (h < distribution.size())
          distribution[h]++;
      }
      for (size_t n = 1; n < distribution.size(); ++n)
        distribution[n] += distribution[n - 1];
      benchmark::DoNotOptimize(distribution.data());
      mdb_txn_reset(r.txn);
    }
  }

  // The unpruned 50000-height store, written once; each run prunes a copy.
  const db_test::pruned_store_shape prune_shape{50000, true};
  struct prune_template
  {
    prune_template() : folder("prune_template")
    {
      db_test::lmdb_test_store db;
      db.open(folder.path, db_fast);
      db_test::append_synthetic_heights(db, prune_shape, 0, prune_shape.heights, false);
      db.close();
      for (uint64_t h = 0; h < prune_shape.heights; ++h)
        if (!db_test::keeps_prunable(h, prune_shape.heights, 386, 2))
          pruned_ids.push_back(2 * h + 1);
    }
    folder_t folder;
    std::vector<uint64_t> pruned_ids;
  };

  prune_template &unpruned()
  {
    static prune_template t;
    return t;
  }

  struct store_copy
  {
    store_copy() : folder("prune_copy")
    {
      fs::create_directories(folder.path);
      fs::copy_file(fs::path(unpruned().folder.path) / "data.mdb", fs::path(folder.path) / "data.mdb");
      db.reset(new db_test::lmdb_test_store());
      db->open(folder.path, db_fast);
    }
    folder_t folder;
    std::unique_ptr<db_test::lmdb_test_store> db;
  };

  void store_prune_blockchain(benchmark::State &state)
  {
    default_log_rules();
    unpruned();
    for (auto _ : state)
    {
      state.PauseTiming();
      {
        store_copy copy;
        state.ResumeTiming();
        benchmark::DoNotOptimize(copy.db->prune_blockchain(386));
        state.PauseTiming();
      }
      state.ResumeTiming();
    }
  }

  void raw_delete_prunable(benchmark::State &state)
  {
    default_log_rules();
    const std::vector<uint64_t> &ids = unpruned().pruned_ids;
    for (auto _ : state)
    {
      state.PauseTiming();
      {
        store_copy copy;
        MDB_env *env = copy.db->environment();
        state.ResumeTiming();
        MDB_txn *txn;
        mdb_txn_begin(env, nullptr, 0, &txn);
        MDB_dbi dbi;
        mdb_dbi_open(txn, "txs_prunable", 0, &dbi);
        MDB_cursor *c;
        mdb_cursor_open(txn, dbi, &c);
        for (uint64_t id : ids)
        {
          MDB_val k{8, &id}, v;
          if (mdb_cursor_get(c, &k, &v, MDB_SET) == 0)
            mdb_cursor_del(c, 0);
        }
        mdb_cursor_close(c);
        benchmark::DoNotOptimize(mdb_txn_commit(txn));
        state.PauseTiming();
      }
      state.ResumeTiming();
    }
  }
}

BENCHMARK(store_txpool_has_tx);
BENCHMARK(raw_txpool_mdb_get);
BENCHMARK(store_for_all_txpool_txes)->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_txpool_cursor_walk)->Unit(benchmark::kMicrosecond);
BENCHMARK(store_output_distribution)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_next_dup_walk)->Unit(benchmark::kMillisecond);
BENCHMARK(store_prune_blockchain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(raw_delete_prunable)->Unit(benchmark::kMillisecond)->MinTime(2.0);
