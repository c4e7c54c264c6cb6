// The chain store's read scope (renew the thread's read transaction, one
// lookup in "properties", reset) and its write transaction (begin, one put,
// commit) beside the same LMDB calls made directly, in the same run. What
// the store adds is the transaction count a map resize waits on, the
// per-thread state lookup and the cursor slots; beside LMDB's own work it
// should stay small (at least 0.8 of raw LMDB's rate).
//
// Both sides use a store opened in the "fast" mode (no sync on commit) in a
// fresh folder; folder set-up is not timed. Logging runs at the program's
// default rules, under which the store's trace lines are not built.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <lmdb.h>

#include "../unit/blockchain_db/lmdb_test_store.h"
#include "misc_log_ex.h"

namespace
{
  namespace fs = boost::filesystem;

  struct folder_t
  {
    explicit folder_t(const char *name)
      : path((fs::temp_directory_path() / (std::string("chain_store_bench_") + name + std::to_string(getpid()))).string())
    {
      fs::remove_all(path);
    }
    ~folder_t() { fs::remove_all(path); }
    std::string path;
  };

  // Plain LMDB on the files of a new store: the same tables open (LMDB's
  // renew and reset walk every open table), the same environment flags as
  // the "fast" mode, the same key order.
  struct raw_env
  {
    explicit raw_env(const std::string &path)
    {
      {
        db_test::lmdb_test_store db;
        db.open(path, cryptonote::db_fast);
      }
      mdb_env_create(&env);
      mdb_env_set_maxdbs(env, 32);
      mdb_env_open(env, path.c_str(), MDB_NORDAHEAD | MDB_NOTLS | MDB_NOSYNC, 0644);
      MDB_txn *txn;
      mdb_txn_begin(env, nullptr, 0, &txn);
      for (const char *name : {"blocks", "block_info", "block_heights", "txs", "txs_pruned", "txs_prunable",
                               "txs_prunable_hash", "txs_prunable_tip", "tx_indices", "tx_outputs", "output_txs",
                               "output_amounts", "spent_keys", "txpool_meta", "txpool_blob", "alt_blocks",
                               "hf_versions"})
      {
        MDB_dbi other;
        mdb_dbi_open(txn, name, 0, &other);
      }
      mdb_dbi_open(txn, "properties", 0, &dbi);
      mdb_set_compare(txn, dbi, cryptonote::order_by_text);
      mdb_txn_commit(txn);
    }
    ~raw_env() { mdb_env_close(env); }
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
  };

  void default_log_rules() { el::ext::Loggers::setCategories("*:WARNING", true); }

  void raw_read(benchmark::State &state)
  {
    default_log_rules();
    folder_t folder("raw_read");
    raw_env raw(folder.path);
    MDB_txn *txn;
    mdb_txn_begin(raw.env, nullptr, MDB_RDONLY, &txn);
    mdb_txn_reset(txn);
    for (auto _ : state)
    {
      mdb_txn_renew(txn);
      MDB_val k{8, const_cast<char *>("version")}, v;
      benchmark::DoNotOptimize(mdb_get(txn, raw.dbi, &k, &v));
      mdb_txn_reset(txn);
    }
    mdb_txn_abort(txn);
  }

  void store_read(benchmark::State &state)
  {
    default_log_rules();
    folder_t folder("store_read");
    db_test::lmdb_test_store db;
    db.open(folder.path, cryptonote::db_fast);
    const MDB_val key{8, const_cast<char *>("version")};
    for (auto _ : state)
      benchmark::DoNotOptimize(db.property_size(key));
  }

  void raw_write(benchmark::State &state)
  {
    default_log_rules();
    folder_t folder("raw_write");
    raw_env raw(folder.path);
    uint64_t n = 0;
    for (auto _ : state)
    {
      MDB_txn *txn;
      mdb_txn_begin(raw.env, nullptr, 0, &txn);
      const std::string key = "k" + std::to_string(n++ % 1000);
      MDB_val k{key.size() + 1, const_cast<char *>(key.c_str())}, v{5, const_cast<char *>("value")};
      mdb_put(txn, raw.dbi, &k, &v, 0);
      mdb_txn_commit(txn);
    }
  }

  void store_write(benchmark::State &state)
  {
    default_log_rules();
    folder_t folder("store_write");
    db_test::lmdb_test_store db;
    db.open(folder.path, cryptonote::db_fast);
    uint64_t n = 0;
    for (auto _ : state)
    {
      db.block_wtxn_start();
      db.put_property("k" + std::to_string(n++ % 1000), "value");
      db.block_wtxn_stop();
    }
  }
}

BENCHMARK(raw_read);
BENCHMARK(store_read);
BENCHMARK(raw_write);
BENCHMARK(store_write);
