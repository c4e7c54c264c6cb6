// The chain store's record work beside plain LMDB doing the same lookups
// and puts, in one run:
// - adding 1000 blocks of ten transactions each in one batch, against
//   putting the records that adding them wrote into the same tables of a
//   fresh store in one transaction (target: at least 0.6 of the raw rate);
// - fetching a ring of 16 amount-0 outputs and testing one key image,
//   against 17 raw MDB_GET_BOTH lookups in a renewed read transaction
//   (target: at least 0.8);
// - the weights of 100000 blocks read a page run at a time, against one raw
//   lookup per height (target: at least twice as fast).
//
// Stores are opened in the "fast" mode (no sync on commit); folder set-up
// and store opening are not timed. Logging runs at the program's default
// rules.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <lmdb.h>

#include "../unit/blockchain_db/lmdb_test_store.h"
#include "../unit/blockchain_db/synthetic_chain.h"
#include "cryptonote_basic/hardfork.h"
#include "misc_log_ex.h"

namespace
{
  namespace fs = boost::filesystem;
  using namespace cryptonote;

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

  // The records as the store's add wrote them, table by table, with the
  // put flags the store uses for each.
  struct table_records
  {
    const char *name;
    unsigned flags;
    std::vector<std::pair<std::string, std::string>> records;
  };
  const std::vector<table_records> &written_records()
  {
    static const std::vector<table_records> tables = [] {
      folder_t folder("records");
      open_store s(folder.path);
      add_chain(s.db, ten_tx_chain());
      std::vector<table_records> t = {
          {"blocks", MDB_APPEND, {}},         {"block_info", MDB_APPENDDUP, {}},  {"block_heights", 0, {}},
          {"txs_pruned", MDB_APPEND, {}},     {"txs_prunable", MDB_APPEND, {}},   {"txs_prunable_hash", MDB_APPEND, {}},
          {"tx_indices", 0, {}},              {"tx_outputs", MDB_APPEND, {}},     {"output_txs", MDB_APPENDDUP, {}},
          {"output_amounts", MDB_APPENDDUP, {}}, {"spent_keys", 0, {}},         {"hf_versions", MDB_APPEND, {}}};
      for (table_records &r : t)
        r.records = db_test::raw_records(s.db.environment(), r.name);
      return t;
    }();
    return tables;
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
    const auto &tables = written_records();
    for (auto _ : state)
    {
      state.PauseTiming();
      folder_t folder("raw_put");
      {
        open_store s(folder.path);
        MDB_env *env = s.db.environment();
        std::vector<MDB_dbi> dbis;
        {
          MDB_txn *txn;
          mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
          for (const table_records &t : tables)
          {
            MDB_dbi dbi;
            mdb_dbi_open(txn, t.name, 0, &dbi);
            dbis.push_back(dbi);
          }
          mdb_txn_abort(txn);
        }
        state.ResumeTiming();
        MDB_txn *txn;
        mdb_txn_begin(env, nullptr, 0, &txn);
        for (size_t i = 0; i < tables.size(); ++i)
        {
          MDB_cursor *c;
          mdb_cursor_open(txn, dbis[i], &c);
          for (const auto &r : tables[i].records)
          {
            MDB_val k{r.first.size(), const_cast<char *>(r.first.data())};
            MDB_val v{r.second.size(), const_cast<char *>(r.second.data())};
            benchmark::DoNotOptimize(mdb_cursor_put(c, &k, &v, tables[i].flags));
          }
          mdb_cursor_close(c);
        }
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
BENCHMARK(store_block_weights)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_block_weight_loop)->Unit(benchmark::kMillisecond);
