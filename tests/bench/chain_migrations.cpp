// Converting a store of format version 4 with 100000 blocks to the current
// format, beside plain LMDB reading, appending and deleting the same
// records in the same batches of 1000 (target: at least 0.7 of the raw
// rate). Each iteration starts from a fresh copy of the same version 4
// files; copying is not timed, opening and closing the environment is, on
// both sides. Stores are opened in the "fast" mode (no sync on commit).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include <boost/filesystem.hpp>
#include <lmdb.h>

#include "../unit/blockchain_db/lmdb_test_store.h"
#include "../unit/blockchain_db/old_format_stores.h"
#include "misc_log_ex.h"

namespace
{
  namespace fs = boost::filesystem;
  using namespace cryptonote;

  constexpr uint64_t block_count = 100000;

  std::string folder_named(const char *name)
  {
    return (fs::temp_directory_path() / (std::string("chain_migrations_bench_") + name + std::to_string(getpid())))
        .string();
  }

  // The version 4 files, written once.
  const std::string &v4_store()
  {
    // Built on the first call, which comes from fresh_copy before either side starts its clock, so
    // writing the template is not timed.
    static const std::string folder = [] {
      const std::string f = folder_named("v4");
      fs::remove_all(f);
      db_test::raw_writer w(f);
      db_test::record_list blocks, info;
      for (uint64_t h = 0; h < block_count; ++h)
      {
        blocks.emplace_back(db_test::bytes_of(h), std::string(1, char(h < 50000 ? 4 : 10)) + std::string(80, 'b'));
        std::string r;
        // Five 8-byte numbers make the first 40 bytes; the 32-byte string and two more numbers
        // bring the record to 88.
        for (uint64_t v : {h, 1600000000 + 120 * h, 1000 * (h + 1), 300000 + h % 7000, 1000000 * (h + 1)})
          r += db_test::bytes_of(v);
        r += std::string(32, char(h));
        r += db_test::bytes_of(h * 3) + db_test::bytes_of(300000 + h % 5000);
        // Every record is a duplicate under key 0, told apart and ordered by the height it starts
        // with.
        info.emplace_back(db_test::bytes_of(uint64_t(0)), r);
      }
      w.put_all("blocks", db_test::current_layout("blocks"), blocks);
      w.put_all("block_info", db_test::current_layout("block_info"), info);
      w.put_all("properties", db_test::current_layout("properties"),
                {{db_test::text_key_of("version"), db_test::version_value(4)}});
      w.commit();
      return f;
    }();
    return folder;
  }

  void fresh_copy(const std::string &to)
  {
    fs::remove_all(to);
    fs::create_directories(to);
    fs::copy_file(fs::path(v4_store()) / "data.mdb", fs::path(to) / "data.mdb");
  }

  void BM_store_converts_version_4(benchmark::State &state)
  {
    el::ext::Loggers::setCategories("*:WARNING", true);
    const std::string folder = folder_named("store");
    for (auto _ : state)
    {
      fresh_copy(folder);
      const auto start = std::chrono::steady_clock::now();
      db_test::lmdb_test_store db;
      // The conversion happens inside this open, set off by the version 4 in the properties table.
      db.open(folder, db_fast);
      if (!db.is_open())
        state.SkipWithError("conversion failed");
      db.close();
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * block_count);
    fs::remove_all(folder);
  }

  // The same reads, appends and deletions with LMDB alone.
  void BM_raw_lmdb_same_records(benchmark::State &state)
  {
    const std::string folder = folder_named("raw");
    for (auto _ : state)
    {
      fresh_copy(folder);
      const auto start = std::chrono::steady_clock::now();
      MDB_env *env;
      mdb_env_create(&env);
      mdb_env_set_maxdbs(env, 32);
      // MDB_NOSYNC leaves out the flush at commit, to match the store side's fast mode.
      mdb_env_open(env, folder.c_str(), MDB_NORDAHEAD | MDB_NOTLS | MDB_NOSYNC, 0644);
      MDB_txn *txn;
      mdb_txn_begin(env, nullptr, 0, &txn);
      const unsigned flags = MDB_CREATE | MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED;
      MDB_dbi old_info, new_info;
      mdb_dbi_open(txn, "block_info", flags, &old_info);
      // Without this comparator LMDB would compare duplicates byte by byte. On a little-endian
      // machine height 256 (00 01 ...) would then sort before 255 (ff 00 ...), and the
      // MDB_APPENDDUP below would refuse it.
      mdb_set_dupsort(txn, old_info, order_by_u64);
      mdb_dbi_open(txn, "block_new", flags, &new_info);
      mdb_set_dupsort(txn, new_info, order_by_u64);
      uint64_t zero = 0;
      char record[96];
      MDB_cursor *c_old = nullptr, *c_new = nullptr;
      for (uint64_t i = 0;; ++i)
      {
        // A commit ends the write transaction and its cursors, so each batch of 1000 opens both
        // again. The fresh c_old has no position, so MDB_NEXT gives the first record left, which
        // is where the last batch stopped because the copied ones are deleted.
        if (i % 1000 == 0)
        {
          if (i)
          {
            mdb_txn_commit(txn);
            mdb_txn_begin(env, nullptr, 0, &txn);
          }
          mdb_cursor_open(txn, old_info, &c_old);
          mdb_cursor_open(txn, new_info, &c_new);
        }
        MDB_val k, v;
        if (mdb_cursor_get(c_old, &k, &v, MDB_NEXT))
          break;
        // The 88-byte record grows to 96: bytes 0 to 39 stay, 8 zero bytes go in at 40, and the
        // old bytes 40 to 87 move to 48. It is built in a local buffer because v points into
        // LMDB's own pages, which the put may change.
        memcpy(record, v.mv_data, 40);
        memset(record + 40, 0, 8);
        memcpy(record + 48, static_cast<const char *>(v.mv_data) + 40, 48);
        MDB_val nk{8, &zero}, nv{sizeof(record), record};
        // The old record is deleted only once its copy is in. After the deletion the cursor stands
        // at the following record, and MDB_NEXT returns that one without skipping it.
        if (mdb_cursor_put(c_new, &nk, &nv, MDB_APPENDDUP) || mdb_cursor_del(c_old, 0))
          state.SkipWithError("raw copy failed");
      }
      mdb_txn_commit(txn);
      mdb_txn_begin(env, nullptr, 0, &txn);
      // The last argument 1 removes the emptied table itself, not just its contents.
      mdb_drop(txn, old_info, 1);
      uint32_t version = 5;
      MDB_dbi props;
      mdb_dbi_open(txn, "properties", MDB_CREATE, &props);
      // The key is 8 bytes long because it includes the terminating zero after the seven letters.
      MDB_val vk{8, const_cast<char *>("version")}, vv{4, &version};
      mdb_put(txn, props, &vk, &vv, 0);
      mdb_txn_commit(txn);
      mdb_env_close(env);
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * block_count);
    fs::remove_all(folder);
  }
}

// Manual time makes the reported figure the one given to SetIterationTime, which leaves out
// fresh_copy.
BENCHMARK(BM_store_converts_version_4)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_raw_lmdb_same_records)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
