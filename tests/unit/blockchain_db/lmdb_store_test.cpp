/*
 * Exercises the LMDB store from the order of its keys and the layout of its files up to
 * transactions, batches, map growth and reopening. One fixture gives a test its own folder, and a
 * second one adds an open store and checks at the end that no transaction unit is still counted.
 * Refusals show up either as exceptions or as log records beside a store that stays closed, so the
 * tests look for both. Behaviour that needs another process, such as a map grown elsewhere or a
 * death in mid-batch, runs in a forked child on the same folder. A wrapper around LMDB's cursor
 * opening lets a test look at the store's state while a scan is under way.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <lmdb.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/log_records.h"
#include "lmdb_test_store.h"
#include "platform/process.h"

namespace
{
namespace lmdb_store_test
{
  // Called, when set, as any code of this program opens an LMDB cursor:
  // the moment a reader has begun its transaction and not yet read.
  std::function<void()> on_cursor_open;
}
}

// Takes the place of the library's function of the same name, because the dynamic linker resolves
// the symbol in the program first. It needs LMDB linked as a shared library, with the real
// function next in the search order.
extern "C" int mdb_cursor_open(MDB_txn *txn, MDB_dbi dbi, MDB_cursor **cursor)
{
  // Looked up once, on the first call; the initialisation of a local static is safe between
  // threads.
  static const auto next =
      reinterpret_cast<int (*)(MDB_txn *, MDB_dbi, MDB_cursor **)>(dlsym(RTLD_NEXT, "mdb_cursor_open"));
  if (!next)
    abort();
  // The hook itself has no lock, so it should be set and cleared while no other thread is opening
  // cursors.
  if (lmdb_store_test::on_cursor_open)
    lmdb_store_test::on_cursor_open();
  return next(txn, dbi, cursor);
}

namespace
{
namespace lmdb_store_test
{
namespace
{
  namespace fs = boost::filesystem;
  using cryptonote::DB_ERROR;
  using cryptonote::DB_ERROR_TXN_START;
  using cryptonote::mdb_txn_safe;
  using db_test::lmdb_test_store;

  const char *const lmdb_category = "blockchain.db.lmdb";

  // Orders: the hash order reads the hash as a little-endian number, the
  // text order stops at a NUL both share and puts a prefix first.
  TEST(lmdb_orders, compare_as_the_file_format_requires)
  {
    struct case_t
    {
      int (*order)(const MDB_val *, const MDB_val *);
      std::string a, b;
      // The expected sign alone, since a comparator may return any positive or negative number.
      int sign;
    };
    // Byte 31 is the most significant one, so h0 sorts after h1 although h1 starts with 0x7f. An
    // ordinary memcmp would give the opposite answer.
    std::string h0(32, '\0'), h1(32, '\0');
    h0[31] = 1;
    h1[0] = 0x7f; // larger first bytes, smaller byte 31
    std::string l0(32, '\0'), l1(32, '\0');
    l0[0] = 1;
    l1[0] = 2;
    // Little-endian values 2 and 256. The case with "zz" and "aa" appended shows that bytes past
    // the eighth play no part in the order.
    std::string u0(8, '\0'), u1(8, '\0');
    u0[0] = 2;
    u1[1] = 1; // 256 > 2, although byte 0 is smaller
    const case_t cases[] = {
        {cryptonote::order_by_hash, h0, h1, 1},
        {cryptonote::order_by_hash, h1, h0, -1},
        {cryptonote::order_by_hash, l0, l1, -1},
        {cryptonote::order_by_hash, l0, l0, 0},
        {cryptonote::order_by_u64, u0, u1, -1},
        {cryptonote::order_by_u64, u0 + "zz", u0 + "aa", 0},
        {cryptonote::order_by_text, "abc", "abcd", -1},
        {cryptonote::order_by_text, "abcd", "abc", 1},
        {cryptonote::order_by_text, std::string("ab\0x", 4), std::string("ab\0y", 4), 0},
        {cryptonote::order_by_text, "version", "version", 0},
        {cryptonote::order_by_text, "b", "a", 1},
    };
    for (const case_t &c : cases)
    {
      MDB_val a{c.a.size(), const_cast<char *>(c.a.data())};
      MDB_val b{c.b.size(), const_cast<char *>(c.b.data())};
      const int r = c.order(&a, &b);
      // Reduces the result to -1, 0 or 1 before comparing.
      EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << "case " << (&c - cases);
    }
  }


  // A folder of its own per test, removed afterwards.
  class store_folder : public testing::Test
  {
  protected:
    store_folder()
    {
      // As the program's log set-up does: the store logs its refusals at
      // fatal level and goes on.
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
      // The process id and the test name keep runs that go on side by side out of each other's
      // folders.
      root = fs::path(testing::TempDir()) / ("chainstore_" + std::to_string(getpid()) + "_" + info->name());
      // Clears what an earlier run with the same process id may have left behind.
      fs::remove_all(root);
      fs::create_directories(root);
      // Not created here: opening the store makes it. Its parent is `root`, which the test about
      // LMDB files in the parent folder relies on.
      folder = (root / "lmdb").string();
    }
    // Members of a derived fixture are destroyed before this runs, so a store held there is gone
    // before its files are removed.
    ~store_folder() override { fs::remove_all(root); }

    // Expects the message of the exception `f` throws.
    template <typename E, typename F>
    static void expect_throw_text(F f, const std::string &text)
    {
      // A missing exception is recorded as a failure and the test goes on. An exception of an
      // unrelated type is not caught here and passes to the caller, which inside a plain
      // std::thread would end the program.
      try
      {
        f();
        ADD_FAILURE() << "no exception; expected " << text;
      }
      catch (const E &e)
      {
        EXPECT_EQ(text, e.what());
      }
    }

    // The message must match in full, and category and level too, so a change of wording in the
    // store has to be made here as well.
    static bool saw(const std::vector<common_test::record> &records, el::Level level, const std::string &message)
    {
      for (const common_test::record &r : records)
        if (r.category == lmdb_category && r.level == level && r.message == message)
          return true;
      return false;
    }

    fs::path root;
    std::string folder;
  };

  // The stock dump tool reads the files with LMDB alone: every named table
  // with its persistent flags, and the properties' bytes in hex.
  struct dumped_table
  {
    std::set<std::string> flags;
    // Key and value lines alternate, one entry for each, in the order the tool prints them.
    std::vector<std::string> data;
  };
  std::map<std::string, dumped_table> dump_store(const std::string &folder)
  {
    std::string out;
    int code = -1;
    // -a dumps every named table. The checks do not stop the helper, so after a failed run the
    // caller sees few or no tables.
    EXPECT_TRUE(platform::run_with_pipes("/usr/bin/mdb_dump", {"mdb_dump", "-a", folder}, {}, "", out, code));
    EXPECT_EQ(0, code) << out;
    std::map<std::string, dumped_table> tables;
    std::istringstream lines(out);
    std::string line, current;
    bool header = false;
    while (std::getline(lines, line))
    {
      if (line.rfind("database=", 0) == 0)
      {
        current = line.substr(9);
        // Creates the entry at once, so that a table with neither flags nor data is still counted.
        tables[current];
        header = true;
      }
      else if (line == "HEADER=END")
        header = false;
      else if (header && line.size() > 2 && line.compare(line.size() - 2, 2, "=1") == 0)
        tables[current].flags.insert(line.substr(0, line.size() - 2));
      else if (!header && !line.empty() && line[0] == ' ')
        tables[current].data.push_back(line.substr(1));
    }
    return tables;
  }

  TEST_F(store_folder, a_new_store_has_the_format_tables_and_version)
  {
    {
      lmdb_test_store db;
      db.open(folder, 0);
      ASSERT_TRUE(db.is_open());
      db.close();
    }
    // LMDB keeps these flags in the file, and a table opened with other ones would be read in
    // another order or layout.
    const std::set<std::string> dupfixed = {"dupfixed", "duplicates", "dupsort", "integerkey"};
    const std::set<std::string> integer = {"integerkey"};
    const std::set<std::string> plain;
    const std::map<std::string, std::set<std::string>> expected = {
        {"blocks", integer},          {"block_info", dupfixed},     {"block_heights", dupfixed},
        {"txs", integer},             {"txs_pruned", integer},      {"txs_prunable", integer},
        {"txs_prunable_hash", dupfixed}, {"txs_prunable_tip", dupfixed}, {"tx_indices", dupfixed},
        {"tx_outputs", integer},      {"output_txs", dupfixed},     {"output_amounts", dupfixed},
        {"spent_keys", dupfixed},     {"txpool_meta", plain},       {"txpool_blob", plain},
        {"alt_blocks", plain},        {"hf_versions", integer},     {"properties", plain}};
    const std::map<std::string, dumped_table> tables = dump_store(folder);
    // The exact count together with the loop below pins the whole set: a table added to the store
    // fails here until it is listed.
    ASSERT_EQ(18u, tables.size());
    EXPECT_EQ(0u, tables.count("hf_starting_heights"));
    for (const auto &t : expected)
    {
      ASSERT_EQ(1u, tables.count(t.first)) << t.first;
      EXPECT_EQ(t.second, tables.at(t.first).flags) << t.first;
    }
    // Key first, then value. The key is stored with its closing NUL, and the version is a
    // four-byte little-endian 5.
    const std::vector<std::string> properties = {"76657273696f6e00", "05000000"};
    EXPECT_EQ(properties, tables.at("properties").data);
  }

  TEST_F(store_folder, open_modes_set_their_environment_flags)
  {
    {
      // Creates the files first, because a read-only open cannot make them.
      lmdb_test_store db;
      db.open(folder, 0);
    }
    struct case_t
    {
      int flags;
      // The flags LMDB reports after the open. Fast adds 0x10000 to the default 0xa00000 and
      // fastest adds 0x190000, while read-only replaces the lot, even when combined with fast.
      unsigned environment;
    };
    const case_t cases[] = {
        {0, 0xa00000}, {cryptonote::db_safe, 0xa00000}, {cryptonote::db_fast, 0xa10000},
        {cryptonote::db_fastest, 0xb90000}, {cryptonote::db_read_only, 0x20000},
        {cryptonote::db_fast | cryptonote::db_read_only, 0x20000}};
    for (const case_t &c : cases)
    {
      lmdb_test_store db;
      db.open(folder, c.flags);
      ASSERT_TRUE(db.is_open()) << c.flags;
      EXPECT_EQ(c.environment, db.environment_flags()) << c.flags;
      EXPECT_EQ(c.environment == 0x20000, db.is_read_only());
      if (c.environment != 0x20000)
      {
        // Switched off and on again, so that the final state comes from the second call and not
        // from the mode of the open. The mask 0x110000 must then be clear in every writable mode;
        // for fastest, 0x80000 is outside it.
        db.safesyncmode(false);
        db.safesyncmode(true);
        EXPECT_EQ(0u, db.environment_flags() & 0x110000) << c.flags;
      }
      db.close();
      EXPECT_FALSE(db.is_open());
    }
  }

  // Both meta pages of a closed store made to report `share` of a 1 GiB map
  // as used: the last page number is all the usage test reads, and a
  // reader never touches the pages past the file's end.
  void claim_map_share(const std::string &folder, double share)
  {
    // The store must be closed at this point, since the bytes are changed behind LMDB's back.
    std::fstream f((fs::path(folder) / "data.mdb").string(), std::ios::in | std::ios::out | std::ios::binary);
    // The free table's record in the meta page keeps the page size.
    const std::streamoff meta = 16, page_size_at = meta + 24, last_page_at = meta + 120;
    uint32_t page_size = 0;
    f.seekg(page_size_at);
    f.read(reinterpret_cast<char *>(&page_size), sizeof(page_size));
    // Checks the assumed layout before anything is overwritten. A failed assertion leaves this
    // helper but not the calling test.
    ASSERT_EQ(4096u, page_size);
    // A share of 0.95 gives page 249036 and a share of 0.5 gives page 131072, out of 262144 pages
    // in the map.
    const uint64_t last_page = static_cast<uint64_t>(share * double(1ull << 30)) / page_size;
    // LMDB goes by the meta page with the newer transaction, so both are changed rather than
    // working out which one that is.
    for (const std::streamoff page : {0, 1})
    {
      f.seekp(page * page_size + last_page_at);
      f.write(reinterpret_cast<const char *>(&last_page), sizeof(last_page));
    }
    ASSERT_TRUE(f.good());
  }

  TEST_F(store_folder, a_read_only_open_of_a_nearly_full_map_grows_it)
  {
    struct case_t
    {
      // One share on either side of the ninety percent at which growth falls due.
      double share;
      bool grown;
    };
    for (const case_t c : {case_t{0.95, true}, case_t{0.5, false}})
    {
      SCOPED_TRACE(c.share);
      // Starts from a fresh store, since the page number written for the previous share is still
      // in the files.
      fs::remove_all(folder);
      {
        lmdb_test_store db;
        db.open(folder, 0);
        ASSERT_TRUE(db.is_open());
      }
      claim_map_share(folder, c.share);
      common_test::log_records logs("*:WARNING,global:INFO", {lmdb_category, "global"});
      lmdb_test_store db;
      db.open(folder, cryptonote::db_read_only);
      ASSERT_TRUE(db.is_open());
      EXPECT_EQ(c.grown, saw(logs.take(), el::Level::Warning, "LMDB memory map needs to be resized, doing that now."));
      // Growth adds one gigabyte to the map of one; below the limit the size stays as it was.
      EXPECT_EQ(c.grown ? 2ull << 30 : 1ull << 30, db.map_size());
      EXPECT_EQ(0u, db.height()) << "the store still reads";
    }
  }

  TEST_F(store_folder, salvage_on_an_lmdb_without_snapshots_warns_and_opens)
  {
    common_test::log_records logs("*:WARNING", {lmdb_category});
    lmdb_test_store db;
    db.open(folder, cryptonote::db_salvage);
    EXPECT_TRUE(db.is_open());
#ifndef MDB_PREVSNAPSHOT
    // Where the LMDB header defines the macro this check is compiled out, and the test asks no
    // more than that the store opens.
    EXPECT_TRUE(saw(logs.take(), el::Level::Warning, "db-salvage ignored: this LMDB has no previous-snapshot open"));
#endif
  }

  TEST_F(store_folder, thread_count_above_110_raises_the_reader_limit)
  {
    struct case_t
    {
      unsigned threads;
      // Sixteen more than the thread count. At 110 threads that is 126, LMDB's own default, so 111
      // is the first count that makes a difference.
      unsigned readers;
    };
    const case_t cases[] = {{110, 126}, {111, 127}, {200, 216}};
    for (const case_t &c : cases)
    {
      lmdb_test_store db;
      // Set before the open, because LMDB accepts a new reader limit only until the environment is
      // opened.
      db.threads = c.threads;
      db.open(folder, 0);
      unsigned readers = 0;
      mdb_env_get_maxreaders(db.environment(), &readers);
      EXPECT_EQ(c.readers, readers) << c.threads;
    }
  }

  // Writes one property through a committed write transaction.
  void write_property(const std::string &folder, const std::string &key, const std::string &value)
  {
    // An empty value deletes the property, so this helper cannot store an empty one. The store is
    // closed again on return, which lets the caller open or dump the folder.
    lmdb_test_store db;
    db.open(folder, 0);
    ASSERT_TRUE(db.is_open());
    db.block_wtxn_start();
    if (value.empty())
      db.del_property(key);
    else
      db.put_property(key, value);
    db.block_wtxn_stop();
  }

  TEST_F(store_folder, open_refuses_stores_it_cannot_use)
  {
    {
      lmdb_test_store db;
      db.open(folder, 0);
      // The refused second open must leave the first one working.
      expect_throw_text<cryptonote::DB_OPEN_FAILURE>([&] { db.open(folder, 0); },
                                                     "Attempted to open db, but it's already open");
      EXPECT_TRUE(db.is_open());
    }
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    const std::string v6("\x06\0\0\0", 4), v3("\x03\0\0\0", 4);
    const std::vector<std::string> incompatible = {"Existing lmdb database is incompatible with this version.",
                                                   "Please delete the existing database and resync."};
    struct case_t
    {
      const char *name;
      std::string version; // empty: removed, with a block entry written
      int flags;
      std::vector<std::string> fatal;
      const char *warning;
    };
    const case_t cases[] = {
        {"later version", v6, 0, incompatible,
         "Existing lmdb database was made by a later version (6). We don't know how it will change yet."},
        {"older version read-only", v3, cryptonote::db_read_only,
         {"Existing lmdb database needs to be converted, which cannot be done on a read-only database.",
          "Please run TessaldoVarnickd once to convert the database."},
         nullptr},
        {"blocks without version", "", 0, incompatible, nullptr},
    };
    for (const case_t &c : cases)
    {
      fs::remove_all(folder);
      write_property(folder, "version", c.version);
      if (c.version.empty())
      {
        lmdb_test_store db;
        db.open(folder, 0);
        db.block_wtxn_start();
        db.put_block_entry(0, "block");
        // Deleted again in the transaction that adds the block, so the store ends up with a block
        // and no version whatever the open just before has written.
        db.del_property("version");
        db.block_wtxn_stop();
      }
      common_test::log_records logs("*:WARNING", {lmdb_category});
      lmdb_test_store db;
      db.open(folder, c.flags);
      // These refusals do not throw: open() returns normally, and a caller has to ask is_open().
      EXPECT_FALSE(db.is_open()) << c.name;
      const std::vector<common_test::record> records = logs.take();
      for (const std::string &line : c.fatal)
        EXPECT_TRUE(saw(records, el::Level::Fatal, line)) << c.name << ": " << line;
      if (c.warning)
      {
        EXPECT_TRUE(saw(records, el::Level::Warning, c.warning)) << c.name;
      }
    }
    // The refused read-only open left the stored version alone.
    fs::remove_all(folder);
    write_property(folder, "version", v3);
    {
      lmdb_test_store db;
      db.open(folder, cryptonote::db_read_only);
    }
    EXPECT_EQ(std::vector<std::string>({"76657273696f6e00", "03000000"}), dump_store(folder).at("properties").data);
  }

  TEST_F(store_folder, a_version_of_the_wrong_size_is_refused)
  {
    // Two bytes instead of four. Unlike an unsuitable version, a record of the wrong size throws,
    // and the store must still count as closed.
    write_property(folder, "version", std::string("\x05\0", 2));
    lmdb_test_store db;
    expect_throw_text<DB_ERROR>([&] { db.open(folder, 0); }, "Unexpected record size in properties");
    EXPECT_FALSE(db.is_open());
  }

  TEST_F(store_folder, lmdb_files_in_the_parent_refuse_the_open)
  {
    // The content does not matter: one file of that name beside the store's folder is enough for
    // the refusal.
    std::ofstream(root / "data.mdb") << "x";
    common_test::log_records logs("*:WARNING", {lmdb_category});
    lmdb_test_store db;
    expect_throw_text<DB_ERROR>([&] { db.open(folder, 0); }, "Database could not be opened");
    EXPECT_FALSE(db.is_open());
    const std::vector<common_test::record> records = logs.take();
    EXPECT_TRUE(saw(records, el::Level::Warning, "Found existing LMDB files in " + root.string()));
    EXPECT_TRUE(saw(records, el::Level::Warning,
                    "Move data.mdb and/or lock.mdb to " + folder + ", or delete them, and then restart"));
  }

  class open_store : public store_folder
  {
  protected:
    open_store()
    {
      db.open(folder, cryptonote::db_fast);
      EXPECT_TRUE(db.is_open());
    }
    // Runs after the test body and before `db` is destroyed, so a unit that a test failed to give
    // back is noticed while the store still exists. The count is static, and a leftover would also
    // upset later tests.
    ~open_store() override { EXPECT_EQ(0u, mdb_txn_safe::active_txn_count()); }
    lmdb_test_store db;
  };

  TEST_F(open_store, read_scopes_share_the_threads_transaction_and_give_back_every_unit)
  {
    std::string value;
    EXPECT_TRUE(db.get_property("version", value));
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
    // The exception leaves a read scope that began its own transaction, so unwinding has to return
    // the unit.
    EXPECT_THROW(db.read_and_throw(), DB_ERROR);
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());

    ASSERT_TRUE(db.block_rtxn_start());
    EXPECT_EQ(1u, mdb_txn_safe::active_txn_count());
    // False means that the thread already reads and this call began nothing; a caller that gets
    // false must not stop the transaction.
    EXPECT_FALSE(db.block_rtxn_start());
    EXPECT_TRUE(db.get_property("version", value));
    // Here the scope had joined the outer transaction, so unwinding must leave that one alive and
    // the count at 1.
    EXPECT_THROW(db.read_and_throw(), DB_ERROR);
    EXPECT_EQ(1u, mdb_txn_safe::active_txn_count());
    {
      cryptonote::db_rtxn_guard nested(db);
      EXPECT_TRUE(db.get_property("version", value));
    }
    EXPECT_EQ(1u, mdb_txn_safe::active_txn_count());
    db.block_rtxn_stop();
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());

    // An abort gives the unit back too; a stop without read state is harmless.
    ASSERT_TRUE(db.block_rtxn_start());
    db.block_rtxn_abort();
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
    db.block_rtxn_stop();
    db.block_rtxn_abort();
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
    // A new thread has no read state at all, which is a different path from a state already reset.
    std::thread([&] { db.block_rtxn_stop(); }).join();
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
  }

  // A thread whose first read transaction could not begin (every reader
  // slot taken) begins afresh once a slot is free, rather than renewing a
  // transaction it never had.
  TEST_F(open_store, a_thread_whose_first_read_could_not_begin_reads_once_a_slot_is_free)
  {
    std::vector<MDB_txn *> slots;
    for (int rc = 0; rc == 0 && slots.size() < 100000;)
    {
      MDB_txn *t = nullptr;
      // One thread can hold several read transactions here only because the environment does not
      // tie reader slots to threads. The loop runs until the table is full; any other error fails
      // the test.
      rc = mdb_txn_begin(db.environment(), nullptr, MDB_RDONLY, &t);
      if (rc == 0)
        slots.push_back(t);
      else
        ASSERT_EQ(MDB_READERS_FULL, rc);
    }
    ASSERT_FALSE(slots.empty());
    std::string value;
    struct case_t
    {
      const char *what;
      std::function<void()> first_read;
    };
    const case_t cases[] = {
        {"a read scope", [&] { db.get_property("version", value); }},
        {"block_rtxn_start", [&] { db.block_rtxn_start(); }},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.what);
      // Each case needs a new thread, as the point is a first read: this one already has read
      // state from earlier use, or could gain it.
      std::thread([&] {
        expect_throw_text<DB_ERROR_TXN_START>(
            c.first_read,
            "Failed to create a read transaction for the db: MDB_READERS_FULL: Environment maxreaders limit reached");
        EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
        // Frees exactly one slot, which the reads below then take.
        mdb_txn_abort(slots.back());
        slots.pop_back();
        bool read = false, started = false;
        EXPECT_NO_THROW(read = db.get_property("version", value));
        EXPECT_TRUE(read);
        EXPECT_EQ(std::string("\x05\0\0\0", 4), value);
        EXPECT_NO_THROW(started = db.block_rtxn_start());
        // Leaves just the lambda on failure, not the test.
        ASSERT_TRUE(started);
        db.block_rtxn_stop();
        // Its slot stays with its reset transaction: the table is full again.
        MDB_txn *t = nullptr;
        ASSERT_EQ(MDB_READERS_FULL, mdb_txn_begin(db.environment(), nullptr, MDB_RDONLY, &t));
      }).join();
      // The slot the finished thread held is free again.
      MDB_txn *t = nullptr;
      ASSERT_EQ(0, mdb_txn_begin(db.environment(), nullptr, MDB_RDONLY, &t));
      // Taken again so that the table is full when the next case starts.
      slots.push_back(t);
    }
    // Ended here, while the environment they belong to is still open.
    for (MDB_txn *t : slots)
      mdb_txn_abort(t);
  }

  TEST_F(open_store, a_read_guard_stopped_early_ends_only_the_transaction_it_opened)
  {
    {
      cryptonote::db_rtxn_guard outer(db);
      EXPECT_EQ(1u, mdb_txn_safe::active_txn_count());
      {
        cryptonote::db_rtxn_guard joined(db);
        // The joined guard began nothing, so its stop must change neither the count nor the outer
        // transaction.
        joined.stop();
        EXPECT_EQ(1u, mdb_txn_safe::active_txn_count());
        EXPECT_FALSE(db.block_rtxn_start()) << "the outer read is still live";
      }
      outer.stop();
      EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
      // A read of another owner, begun after the stop: neither a second stop
      // nor the destructor ends it.
      ASSERT_TRUE(db.block_rtxn_start());
      outer.stop();
    }
    EXPECT_EQ(1u, mdb_txn_safe::active_txn_count());
    db.block_rtxn_stop();
  }

  TEST(mdb_txn_safe, an_abort_without_a_transaction_warns_and_the_unit_still_goes_back)
  {
    common_test::log_records logs("*:WARNING", {lmdb_category});
    {
      // The unit is taken on construction, before any transaction exists, and returned by the
      // destructor. That way the count also covers the moment between the two.
      mdb_txn_safe guard;
      EXPECT_EQ(1u, mdb_txn_safe::active_txn_count());
      guard.abort();
    }
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
    bool warned = false;
    for (const common_test::record &r : logs.take())
      warned |= r.level == el::Level::Warning && r.message == "WARNING: mdb_txn_safe: abort() called, but m_txn is NULL";
    EXPECT_TRUE(warned);
    {
      // Built with false, the guard stays out of the count from the start.
      mdb_txn_safe uncounted(false);
      EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
    }
  }

  TEST_F(open_store, the_writer_reads_its_own_changes_and_no_other_thread_does)
  {
    db.block_wtxn_start();
    db.put_property("k", "uncommitted");
    // The writing thread needs no read transaction, since its reads go through the write
    // transaction; hence false, and nothing to stop.
    EXPECT_FALSE(db.block_rtxn_start());
    std::string value;
    EXPECT_TRUE(db.get_property("k", value));
    EXPECT_EQ("uncommitted", value);
    // Starts with the wrong answer, so the check passes only if the read really returned false.
    bool other_sees = true;
    std::thread([&] { other_sees = db.get_property("k", value); }).join();
    EXPECT_FALSE(other_sees);
    db.block_wtxn_stop();
    std::thread([&] { other_sees = db.get_property("k", value); }).join();
    EXPECT_TRUE(other_sees);
  }

  TEST_F(open_store, write_transactions_refuse_second_starts_strangers_and_missing_transactions)
  {
    expect_throw_text<DB_ERROR_TXN_START>([&] { db.put_property("k", "v"); },
                                          "Attempted to write with no write txn in put_property");
    expect_throw_text<DB_ERROR_TXN_START>([&] { db.block_wtxn_stop(); },
                                          "Attempted to stop write txn when no such txn exists in block_wtxn_stop");
    expect_throw_text<DB_ERROR_TXN_START>([&] { db.block_wtxn_abort(); },
                                          "Attempted to abort write txn when no such txn exists in block_wtxn_abort");
    // A live read transaction is reset by the write start and renewed after.
    ASSERT_TRUE(db.block_rtxn_start());
    // The start succeeds with a read transaction live on the same thread. After the write has been
    // committed, the read that follows sees the new value, so it is not held to the old snapshot.
    db.block_wtxn_start();
    expect_throw_text<DB_ERROR_TXN_START>(
        [&] { db.block_wtxn_start(); }, "Attempted to start new write txn when write txn already exists in block_wtxn_start");
    std::thread([&] {
      expect_throw_text<DB_ERROR_TXN_START>([&] { db.block_wtxn_stop(); },
                                            "Attempted to stop write txn from the wrong thread in block_wtxn_stop");
      expect_throw_text<DB_ERROR_TXN_START>([&] { db.block_wtxn_abort(); },
                                            "Attempted to abort write txn from the wrong thread in block_wtxn_abort");
      expect_throw_text<DB_ERROR_TXN_START>([&] { db.put_property("k", "v"); },
                                            "Attempted to write from the wrong thread in put_property");
    }).join();
    db.put_property("k", "v");
    db.block_wtxn_stop();
    std::string value;
    EXPECT_TRUE(db.get_property("k", value));
    // Ends the read begun before the write. The next read opens a scope of its own.
    db.block_rtxn_stop();
    EXPECT_TRUE(db.get_property("k", value));

    // False even on an open store, so the result does not tell a caller that a lock was gained. On
    // a closed store the call throws.
    EXPECT_FALSE(db.lock());
    db.unlock();
    db.close();
    expect_throw_text<DB_ERROR>([&] { db.lock(); }, "DB operation attempted on a not-open DB instance");
    expect_throw_text<DB_ERROR>([&] { db.close(); }, "DB operation attempted on a not-open DB instance");
  }

  TEST_F(open_store, a_batch_holds_the_owners_writes_and_refuses_everyone_else)
  {
    common_test::log_records logs("*:WARNING,blockchain.db.lmdb:INFO", {lmdb_category});
    // Reported twice over, as a log record and as an exception with the same text.
    expect_throw_text<DB_ERROR>([&] { db.batch_stop(); }, "batch transaction not in progress");
    EXPECT_TRUE(saw(logs.take(), el::Level::Info, "batch transaction not in progress"));
    ASSERT_TRUE(db.batch_start(0, 0));
    // A second start by the owner returns false instead of throwing, and the batch goes on.
    EXPECT_FALSE(db.batch_start(0, 0));
    db.block_wtxn_start();
    db.put_property("a", "1");
    // Within a batch the owner's block calls neither commit nor discard: the batch alone decides.
    // The abort that follows has no block transaction to end and passes without the exception it
    // would raise outside a batch.
    db.block_wtxn_stop();
    db.block_wtxn_abort();
    db.block_wtxn_start();
    db.put_property("b", "2");
    std::thread([&] {
      expect_throw_text<DB_ERROR_TXN_START>(
          [&] { db.block_wtxn_start(); }, "Attempted to start new write txn when batch txn already exists in block_wtxn_start");
      expect_throw_text<DB_ERROR>([&] { db.batch_stop(); }, "batch transaction owned by other thread");
      expect_throw_text<DB_ERROR>([&] { db.batch_abort(); }, "batch transaction owned by other thread");
      EXPECT_FALSE(db.batch_start(0, 0));
    }).join();
    EXPECT_TRUE(saw(logs.take(), el::Level::Info, "batch transaction owned by other thread"));
    // Takes back "a" as well, although its block transaction had been stopped.
    db.batch_abort();
    std::string value;
    EXPECT_FALSE(db.get_property("a", value));
    EXPECT_FALSE(db.get_property("b", value));

    ASSERT_TRUE(db.batch_start(0, 0));
    db.put_property("c", "3");
    // Stores the writes and ends the batch, which is why block transactions can start on their own
    // below.
    db.batch_commit();
    EXPECT_TRUE(db.get_property("c", value));
    db.block_wtxn_start();
    db.block_wtxn_abort();

    db.block_wtxn_start();
    // A block transaction already open makes batch_start throw, whereas a running batch makes it
    // return false.
    expect_throw_text<DB_ERROR>([&] { db.batch_start(0, 0); },
                                "batch transaction attempted, but m_write_txn already in use");
    db.block_wtxn_abort();

    db.set_batch_transactions(false);
    logs.take();
    expect_throw_text<DB_ERROR>([&] { db.batch_stop(); }, "batch transactions not enabled");
    EXPECT_TRUE(saw(logs.take(), el::Level::Warning, "batch transactions not enabled"));
    expect_throw_text<DB_ERROR>([&] { db.batch_start(0, 0); }, "batch transactions not enabled");
  }

  TEST_F(open_store, batch_estimates_follow_the_block_count_and_bytes)
  {
    struct case_t
    {
      // The expected value is bytes per block, times 4.5, times 1.7 times the block count. The
      // floor of 5000 blocks applies when no byte count is given: with bytes known, 100 blocks
      // count as 170.
      uint64_t blocks, bytes, expected;
    };
    const case_t cases[] = {
        {10, 0, 92160000},          // 4096 * 4.5 * 5000
        {1000, 0, 92160000},        // 1.7 * 1000 is below 5000
        {10000, 0, 313344000},      // 4096 * 4.5 * 17000
        {100, 10000000, 76500000},  // 100,000 * 4.5 * 170
        {0, 10000000, 76500000},    // no blocks counts as one
        {100, 1000, 3133440},       // 10 bytes a block is raised to 4096: 4096 * 4.5 * 170
    };
    for (const case_t &c : cases)
      EXPECT_EQ(c.expected, db.get_estimated_batch_size(c.blocks, c.bytes)) << c.blocks << " " << c.bytes;
  }

  TEST(lmdb_map, growth_is_due_at_ninety_percent_or_when_the_write_does_not_fit)
  {
    struct case_t
    {
      // Threshold is the size of the coming write, and 0 leaves the share of the map alone to
      // decide. With 10 of 1000 used, a write of 990 is already due and one of 989 is not.
      uint64_t map, used, threshold;
      bool due;
    };
    // For one gigabyte, ninety percent is 966367641.6, so 966367642 is the first used size that
    // asks for growth.
    const case_t cases[] = {
        {1000, 900, 0, true},    {1000, 899, 0, false},   {1u << 30, 966367642, 0, true},
        {1000, 10, 990, true},   {1000, 10, 989, false},  {1000, 10, 5000, true},
        {1000, 900, 5, true},    {1000, 0, 0, false},
    };
    for (const case_t &c : cases)
      EXPECT_EQ(c.due, cryptonote::map_needs_growth(c.map, c.used, c.threshold))
          << c.map << " " << c.used << " " << c.threshold;
  }

  TEST_F(open_store, resize_grows_by_a_gigabyte_only_with_a_gigabyte_free)
  {
    EXPECT_EQ(1ull << 30, db.map_size());
    EXPECT_FALSE(db.need_resize());
    common_test::log_records logs("*:WARNING", {lmdb_category});
    // One byte short of the need. The message counts whole megabytes and therefore says 1023.
    db.free_space = (1ull << 30) - 1;
    db.do_resize(0);
    EXPECT_EQ(1ull << 30, db.map_size());
    EXPECT_TRUE(saw(logs.take(), el::Level::Error,
                    "!! WARNING: Insufficient free space to extend database !!: 1023 MB available, 1024 MB needed"));
    db.free_space = 1ull << 30;
    db.do_resize(0);
    EXPECT_EQ(2ull << 30, db.map_size());
    // With the free space unknown, the store warns and grows all the same.
    db.space_known = false;
    db.do_resize(4096 * 3 + 1); // the remainder modulo the page is added, not rounded away
    // The request is 12289 bytes, which leaves 1 over a 4096-byte page, and that 1 is added again:
    // 12290 above two gigabytes.
    EXPECT_EQ((2ull << 30) + 4096 * 3 + 1 + 1, db.map_size());
    EXPECT_TRUE(saw(logs.take(), el::Level::Warning, "Unable to query free disk space."));

    db.block_wtxn_start();
    expect_throw_text<DB_ERROR>([&] { db.do_resize(0); },
                                "attempting resize with write transaction in progress, this should not happen!");
    // A refusal has to open the gate again on its way out; left closed, it would keep new
    // transactions from starting.
    EXPECT_FALSE(mdb_txn_safe::creation_gate_closed());
    db.block_wtxn_abort();
    ASSERT_TRUE(db.batch_start(0, 0));
    expect_throw_text<DB_ERROR>([&] { db.do_resize(0); },
                                "lmdb resizing not yet supported when batch transactions enabled!");
    EXPECT_FALSE(mdb_txn_safe::creation_gate_closed());
    db.batch_abort();
    // The lock was given back: another thread can resize.
    std::thread([&] { db.do_resize(0); }).join();
    // From 12290 above two gigabytes, a further gigabyte leaves a remainder of 2, which is added:
    // 12292 above three.
    EXPECT_EQ((3ull << 30) + 4096 * 3 + 2 + ((3ull << 30) + 4096 * 3 + 2) % 4096, db.map_size());
  }

  TEST_F(open_store, a_batch_that_would_not_fit_grows_the_map_by_its_estimate_first)
  {
    const uint64_t before = db.map_size();
    // 2000000 * 4.5 * 170 = 1530000000, more than the 1073741824 bytes of the first map.
    const uint64_t estimate = db.get_estimated_batch_size(100, 200000000); // 2 MB a block: beyond the map's room
    ASSERT_GT(estimate, before);
    ASSERT_TRUE(db.batch_start(100, 200000000));
    // Aborting the batch drops its writes but not the growth, which took place before the batch
    // began.
    db.batch_abort();
    const uint64_t grown = before + estimate;
    // The remainder is 640 here, so the map ends at 2603741824 + 640 bytes.
    EXPECT_EQ(grown + grown % 4096, db.map_size());
    // A batch that fits leaves the map alone.
    ASSERT_TRUE(db.batch_start(100, 1000000));
    db.batch_abort();
    EXPECT_EQ(grown + grown % 4096, db.map_size());
  }

  struct child_args
  {
    // Borrowed from the caller, whose string must live until the child has ended.
    const char *folder;
    int mode; // 0: grow the map and write past the other's map; 1: die in a batch; 2: die after batch_stop
  };
  // Runs in the forked child, so failures travel back as exit codes: 2 if the store did not open,
  // 3 for an exception, 0 when the map was grown.
  int child_main(void *context)
  {
    const child_args &a = *static_cast<child_args *>(context);
    try
    {
      lmdb_test_store db;
      db.open(a.folder, 0);
      if (!db.is_open())
        return 2;
      if (a.mode == 0)
      {
        db.block_wtxn_start();
        // One mebibyte, more than the whole map the parent has shrunk itself to.
        db.put_property("big", std::string(1 << 20, 'x'));
        db.block_wtxn_stop();
        db.close();
        return 0;
      }
      db.batch_start(100, 100 * 1000);
      for (int i = 0; i < 100; ++i)
        db.put_property("k" + std::to_string(i), std::string(1000, 'v'));
      if (a.mode == 2)
        db.batch_stop();
      // Cannot be caught, so no destructor runs and neither the batch nor the store is closed in
      // an orderly way. What is found afterwards is what LMDB had committed.
      std::raise(SIGKILL);
    }
    catch (...)
    {
    }
    return 3;
  }

  TEST_F(store_folder, a_batch_is_stored_whole_or_not_at_all)
  {
    {
      lmdb_test_store db;
      db.open(folder, 0);
      ASSERT_TRUE(db.batch_start(0, 0));
      db.put_property("lost", "1");
      // Closed with the batch still running: its write must be dropped, not stored on the way out.
      db.close();
      db.open(folder, 0);
      std::string value;
      EXPECT_FALSE(db.get_property("lost", value));
    }
    struct case_t
    {
      int mode;
      bool stored;
    };
    for (const case_t c : {case_t{1, false}, case_t{2, true}})
    {
      child_args args{folder.c_str(), c.mode};
      // A child ended by a signal is reported as 128 plus the signal number, here 137.
      EXPECT_EQ(128 + SIGKILL, platform::run_in_forked_child(child_main, &args));
      lmdb_test_store db;
      db.open(folder, 0);
      ASSERT_TRUE(db.is_open());
      int found = 0;
      std::string value;
      // Counts all hundred keys, so a batch stored in part would show as a number between 0 and
      // 100.
      for (int i = 0; i < 100; ++i)
        found += db.get_property("k" + std::to_string(i), value);
      EXPECT_EQ(c.stored ? 100 : 0, found) << c.mode;
    }
  }

  // Whichever reader meets the grown map first adopts it and reads on.
  TEST_F(store_folder, a_map_another_process_grew_is_adopted)
  {
    struct case_t
    {
      const char *what;
      // The two readers begin their transactions by different routes, and each must cope by itself
      // with a map that has become too small.
      std::function<void(lmdb_test_store &)> first_read;
    };
    const case_t cases[] = {
        {"a read scope",
         [](lmdb_test_store &db) {
           std::string value;
           EXPECT_TRUE(db.get_property("big", value));
           EXPECT_EQ(size_t(1) << 20, value.size());
         }},
        {"the NFT scan", [](lmdb_test_store &db) { EXPECT_TRUE(db.get_tvk_nft_records().empty()); }},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.what);
      fs::remove_all(folder);
      lmdb_test_store db;
      db.open(folder, cryptonote::db_fast);
      ASSERT_TRUE(db.is_open());
      // Makes the parent's map smaller than the value the child is about to write; the assertion
      // below guards that condition.
      db.shrink_map();
      const uint64_t shrunk = db.map_size();
      ASSERT_LT(shrunk, 1u << 20);
      common_test::log_records logs("*:WARNING,global:INFO", {"global"});
      child_args args{folder.c_str(), 0};
      ASSERT_EQ(0, platform::run_in_forked_child(child_main, &args));
      c.first_read(db);
      // The size of the child's map, taken over from the file by the read itself, with no
      // reopening.
      EXPECT_EQ(1ull << 30, db.map_size());
      bool detected = false;
      for (const common_test::record &r : logs.take())
        detected |= r.category == "global" && r.message == "LMDB map resize detected.";
      EXPECT_TRUE(detected);
      // Adopting the map closes the gate and waits for readers, so both the gate and the count
      // must be back at rest.
      EXPECT_FALSE(mdb_txn_safe::creation_gate_closed());
      EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
    }
  }

  TEST_F(open_store, close_releases_every_threads_read_state)
  {
    // A thread that read before the store closed reads again after it is
    // opened anew at the same address, and ends cleanly.
    std::promise<void> read_once, reopened, read_again;
    std::string seen;
    std::thread reader([&] {
      std::string value;
      db.get_property("version", value);
      read_once.set_value();
      reopened.get_future().wait();
      db.get_property("version", seen);
      read_again.set_value();
    });
    read_once.get_future().wait();
    db.close();
    db.open(folder, 0);
    reopened.set_value();
    read_again.get_future().wait();
    reader.join();
    EXPECT_EQ(std::string("\x05\0\0\0", 4), seen);
  }

  TEST_F(store_folder, the_factory_gives_a_closed_engine_with_batches_allowed)
  {
    // The caller owns the returned object.
    std::unique_ptr<cryptonote::BlockchainDB> db(cryptonote::new_db());
    ASSERT_NE(nullptr, dynamic_cast<cryptonote::BlockchainLMDB *>(db.get()));
    EXPECT_FALSE(db->is_open());
    EXPECT_EQ("lmdb", db->get_db_name());
    db->open(folder, 0);
    EXPECT_TRUE(db->is_open());
    EXPECT_TRUE(db->batch_start(0, 0));
    db->batch_abort();
    EXPECT_EQ(0u, db->get_txpool_tx_count(cryptonote::relay_category::all));
    EXPECT_EQ(0u, db->get_alt_block_count());
  }

  TEST_F(store_folder, files_are_named_measured_and_removed)
  {
    lmdb_test_store db;
    EXPECT_EQ("lmdb", db.get_db_name());
    // A store that is not open has size 0, and removing a data file that is not there counts as
    // success.
    EXPECT_EQ(0u, db.get_database_size());
    EXPECT_TRUE(db.remove_data_file(folder));
    db.open(folder, 0);
    EXPECT_EQ(std::vector<std::string>({folder + "/data.mdb", folder + "/lock.mdb"}), db.get_filenames());
    EXPECT_GT(db.get_database_size(), 0u);
    db.close();

    // A data file the system will not remove: a folder with something in it.
    const fs::path blocked = root / "blocked";
    // A folder with something in it cannot be removed like a file, which makes the removal fail
    // without relying on permissions.
    fs::create_directories(blocked / "data.mdb" / "inside");
    common_test::log_records logs("*:WARNING", {lmdb_category});
    EXPECT_FALSE(db.remove_data_file(blocked.string()));
    bool logged = false;
    for (const common_test::record &r : logs.take())
      logged |= r.level == el::Level::Error && r.message.rfind("Failed to remove " + (blocked / "data.mdb").string() + ": ", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(db.remove_data_file(folder));
    EXPECT_FALSE(fs::exists(fs::path(folder) / "data.mdb"));
  }

  TEST_F(open_store, the_nft_scan_returns_record_values_only_in_key_order)
  {
    EXPECT_TRUE(db.get_tvk_nft_records().empty());
    db.block_wtxn_start();
    // Written out of order, so the sorted result comes from the table and not from the insertion.
    db.put_property("tvk_nft:b", "second");
    db.put_property("tvk_nft:a", "first");
    // The prefix alone counts as a record with an empty id and sorts first. "tvk_nft_owner:a" and
    // "tvk_nft" are left out because the colon belongs to the prefix.
    db.put_property("tvk_nft:", "empty id");
    db.put_property("tvk_nft_owner:a", "owner");
    db.put_property("tvk_nft", "too short");
    db.put_property("max_block_size", std::string(8, '\x01'));
    db.block_wtxn_stop();
    {
      // While its cursor walks the map, the scan holds a unit of the count
      // a map resize waits for: the map is never remapped under it.
      common_test::log_records logs("*:WARNING,blockchain.db.lmdb:TRACE", {lmdb_category});
      uint64_t counted_while_scanning = 0;
      // Samples the count inside the scan, as its cursor is opened; before or after the call it
      // would read 0.
      on_cursor_open = [&] { counted_while_scanning = mdb_txn_safe::active_txn_count(); };
      const std::vector<std::string> records = db.get_tvk_nft_records();
      // Cleared before the captured local goes out of scope, and so that later cursors do not call
      // it.
      on_cursor_open = nullptr;
      EXPECT_EQ(std::vector<std::string>({"empty id", "first", "second"}), records);
      EXPECT_EQ(1u, counted_while_scanning);
      for (const common_test::record &r : logs.take())
        EXPECT_NE("BlockchainLMDB::get_tvk_nft_records", r.message) << "the scan writes no trace line";
    }
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
    db.close();
    expect_throw_text<DB_ERROR>([&] { db.get_tvk_nft_records(); }, "DB operation attempted on a not-open DB instance");
  }

  TEST_F(open_store, reset_empties_the_chain_and_keeps_the_version)
  {
    db.block_wtxn_start();
    db.put_block_entry(0, "block");
    db.put_property("tvk_nft:a", "record");
    db.block_wtxn_stop();
    EXPECT_EQ(1u, db.height());
    // Empties the properties along with the blocks, yet the version must still read as 5: a store
    // without it would be refused at the next open once it held blocks.
    db.reset();
    EXPECT_EQ(0u, db.height());
    std::string value;
    EXPECT_FALSE(db.get_property("tvk_nft:a", value));
    EXPECT_TRUE(db.get_tvk_nft_records().empty());
    EXPECT_TRUE(db.get_property("version", value));
    EXPECT_EQ(std::string("\x05\0\0\0", 4), value);
  }
}
}  // namespace lmdb_store_test
}
