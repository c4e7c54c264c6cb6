// Stores of the older formats opened for writing: converted in place to the
// current format, resumable after a kill at any commit, and refused whole
// where their records cannot be converted.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/log_records.h"
#include "lmdb_test_store.h"
#include "old_format_stores.h"
#include "platform/process.h"
#include "synthetic_chain.h"

namespace
{
namespace lmdb_migrations_test
{
namespace
{
  namespace fs = boost::filesystem;
  using namespace cryptonote;
  using namespace db_test;

  constexpr const char *lmdb_category = "blockchain.db.lmdb";
  constexpr size_t chain_length = 2100;

  // Major version 1, then 4 (RingCT outputs from here only), then 10 (the
  // long-term weight rule).
  uint8_t major_version_at(uint64_t height) { return height < 300 ? 1 : height < 600 ? 4 : 10; }

  // Heavy blocks under the long-term rule up to 1600, so that the cap
  // depends on the window's median and not only on its floor, and every
  // tenth block one that the cap cuts. (Light blocks at the top keep the
  // batch estimates, and so the map, small.)
  std::vector<chain_block> make_migration_chain(size_t length)
  {
    chain_shape shape;
    shape.v2_from = 300;
    shape.major_version = major_version_at;
    std::vector<chain_block> c = make_chain(length, shape, 60);
    for (uint64_t h = 600; h < c.size(); ++h)
      if (h % 10 == 0)
        c[h].weight = 800000;
      else if (h < 1600)
        c[h].weight = 350000 + (h * 7919) % 300000;
    set_long_term_weights(c);
    return c;
  }

  const std::vector<chain_block> &migration_chain()
  {
    static const std::vector<chain_block> chain = make_migration_chain(chain_length);
    return chain;
  }

  // Miner transactions included.
  size_t transaction_count(const std::vector<chain_block> &chain)
  {
    size_t n = 0;
    for (const chain_block &cb : chain)
      n += 1 + cb.txs.size();
    return n;
  }

  std::string temp_folder(const std::string &name)
  {
    return (fs::path(testing::TempDir()) / ("chainmigrations_" + std::to_string(getpid()) + "_" + name)).string();
  }

  // The current store of a chain as the store's own writers lay it out.
  store_dump current_dump_of(const std::vector<chain_block> &chain, const std::string &name)
  {
    const std::string folder = temp_folder(name);
    fs::remove_all(folder);
    write_current_store(folder, chain);
    store_dump d = dump_store(folder);
    fs::remove_all(folder);
    return d;
  }

  const store_dump &current_store()
  {
    static const store_dump d = current_dump_of(migration_chain(), "current");
    return d;
  }

  uint32_t stored_version(const store_dump &d)
  {
    for (const auto &r : d.at("properties").records)
      if (r.first == text_key_of("version"))
        return static_cast<uint32_t>(u64_of(r.second + std::string(4, '\0')));
    return ~0u;
  }

  bool has_property(const store_dump &d, const char *key)
  {
    for (const auto &r : d.at("properties").records)
      if (r.first == text_key_of(key))
        return true;
    return false;
  }

  void expect_same_store(const store_dump &expected, const store_dump &actual, const std::string &what)
  {
    std::set<std::string> names, actual_names;
    for (const auto &t : expected)
      names.insert(t.first);
    for (const auto &t : actual)
      actual_names.insert(t.first);
    EXPECT_EQ(names, actual_names) << what;
    for (const auto &t : expected)
    {
      const auto it = actual.find(t.first);
      if (it == actual.end())
        continue;
      EXPECT_EQ(t.second.flags, it->second.flags) << what << ": " << t.first;
      EXPECT_EQ(t.second.records.size(), it->second.records.size()) << what << ": " << t.first;
      EXPECT_TRUE(t.second.records == it->second.records) << what << ": " << t.first << " differs";
    }
  }

  class migrations : public testing::Test
  {
  protected:
    migrations()
    {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      root = temp_folder(testing::UnitTest::GetInstance()->current_test_info()->name());
      fs::remove_all(root);
      folder = (fs::path(root) / "lmdb").string();
    }
    ~migrations() override { fs::remove_all(root); }

    void lay_out(const old_store_options &options)
    {
      write_old_store(folder, current_store(), migration_chain(), options);
    }

    // Opens the store writable and closes it again: "" when it ended open,
    // else the text of the failure.
    std::string open_and_close(int flags = db_fast)
    {
      lmdb_test_store db;
      try
      {
        db.open(folder, flags);
      }
      catch (const DB_EXCEPTION &e)
      {
        EXPECT_FALSE(db.is_open()) << "a failed conversion leaves the store closed";
        return e.what();
      }
      if (!db.is_open())
        return "closed";
      db.close();
      return "";
    }

    std::string root;
    std::string folder;
  };

  TEST_F(migrations, every_old_format_reaches_the_current_records_the_writers_store_directly)
  {
    struct case_t
    {
      unsigned layout;
      int flags;
    };
    // Version 0 runs all five steps and all four table renames, in every
    // sync mode (the rename edits LMDB's name record in place, which the
    // write-map mode does in the map itself). Its block sizes alternate
    // between 4 and 8 bytes: both give the 64-bit weights the writers
    // stored.
    const case_t cases[] = {{0, db_fast}, {1, db_fast}, {2, db_fast}, {3, db_fast}, {4, db_fast},
                            {0, db_safe}, {0, db_fastest}};
    for (const case_t &c : cases)
    {
      const std::string what = "version " + std::to_string(c.layout) + ", flags " + std::to_string(c.flags);
      lay_out({c.layout});
      ASSERT_EQ("", open_and_close(c.flags)) << what;
      const store_dump after = dump_store(folder);
      expect_same_store(current_store(), after, what);
      EXPECT_EQ(5u, stored_version(after)) << what;
      EXPECT_FALSE(has_property(after, "txblk")) << what;
      EXPECT_TRUE(after.at("txs").records.empty()) << what;
      // And the converted store is one the store reads.
      lmdb_test_store db;
      db.open(folder, db_fast);
      ASSERT_TRUE(db.is_open());
      EXPECT_EQ(chain_length, db.height());
      const chain_block &top = migration_chain().back();
      EXPECT_EQ(top.id, db.top_block_hash());
      EXPECT_EQ(top.long_term_weight, db.get_block_long_term_weight(chain_length - 1));
      EXPECT_EQ(top.cumulative_difficulty, db.get_block_cumulative_difficulty(chain_length - 1));
    }
  }

  // A small store laid out record by record: `blocks` entries of major
  // version `major`, block_info records of `width` bytes made by `record`.
  struct small_store
  {
    unsigned version;
    std::vector<std::string> blocks;
    size_t width;
    std::function<std::string(uint64_t)> record;
    record_list rct_outputs; // amount-0 records of output_amounts
  };

  void write_small_store(const std::string &folder, const small_store &s)
  {
    fs::remove_all(folder);
    raw_writer w(folder);
    record_list blocks, info;
    for (uint64_t h = 0; h < s.blocks.size(); ++h)
    {
      blocks.emplace_back(bytes_of(h), s.blocks[h]);
      std::string r = s.record(h);
      r.resize(s.width);
      info.emplace_back(bytes_of(uint64_t(0)), r);
    }
    w.put_all("blocks", current_layout("blocks"), blocks);
    w.put_all("block_info", current_layout("block_info"), info);
    w.put_all("output_amounts", current_layout("output_amounts"), s.rct_outputs);
    w.put_all("properties", current_layout("properties"), {{text_key_of("version"), version_value(s.version)}});
    w.commit();
  }

  std::string u64s(std::initializer_list<uint64_t> values)
  {
    std::string s;
    for (uint64_t v : values)
      s += bytes_of(v);
    return s;
  }

  std::string rct_output_at(uint64_t index, uint64_t height)
  {
    return u64s({index, index}) + std::string(32, 'k') + u64s({0, height}) + std::string(32, 'c');
  }

  TEST_F(migrations, the_block_info_steps_compute_the_known_answers)
  {
    // 2 -> 3: amount-0 outputs at heights 0, 2 and 2 of four blocks.
    {
      small_store s{2, std::vector<std::string>(4, "\x01"), 72, [](uint64_t h) { return u64s({h}); },
                    {{bytes_of(uint64_t(0)), rct_output_at(0, 0)},
                     {bytes_of(uint64_t(0)), rct_output_at(1, 2)},
                     {bytes_of(uint64_t(0)), rct_output_at(2, 2)}}};
      write_small_store(folder, s);
      ASSERT_EQ("", open_and_close());
      std::vector<uint64_t> counts;
      for (const auto &r : dump_store(folder).at("block_info").records)
        counts.push_back(u64_of(r.second, 80));
      EXPECT_EQ(std::vector<uint64_t>({1, 1, 3, 3}), counts);
    }
    // 3 -> 4: five blocks of weight 1000 below major version 10, then the
    // first block of version 10.
    struct weight_case_t
    {
      uint64_t weight;
      uint64_t long_term;
    };
    for (const weight_case_t c : {weight_case_t{500000, 420000}, weight_case_t{250000, 250000}})
    {
      std::vector<std::string> blocks(5, "\x09");
      blocks.push_back("\x0a");
      small_store s{3, blocks, 80, [&](uint64_t h) { return u64s({h, 0, 0, h < 5 ? 1000 : c.weight}); }, {}};
      write_small_store(folder, s);
      ASSERT_EQ("", open_and_close());
      const record_list info = dump_store(folder).at("block_info").records;
      ASSERT_EQ(6u, info.size());
      for (size_t h = 0; h < 5; ++h)
        EXPECT_EQ(1000u, u64_of(info[h].second, 88));
      EXPECT_EQ(c.long_term, u64_of(info[5].second, 88)) << c.weight;
    }
    // 4 -> 5: the 64-bit difficulty becomes the low half, every later field
    // moves on by 8.
    {
      const uint64_t d = 0xfedcba9876543210ull;
      small_store s{4, {"\x01"}, 88, [&](uint64_t) {
                      return u64s({0, 11, 22, 33, d}) + std::string(32, 'h') + u64s({44, 55});
                    },
                    {}};
      write_small_store(folder, s);
      ASSERT_EQ("", open_and_close());
      const record_list info = dump_store(folder).at("block_info").records;
      ASSERT_EQ(1u, info.size());
      EXPECT_EQ(u64s({0, 11, 22, 33, d, 0}) + std::string(32, 'h') + u64s({44, 55}), info[0].second);
    }
  }

  // Watches "txblk" while old transactions are re-added: as the writers
  // see it (they read the pruning seed for every transaction), and as
  // committed when the batch ends.
  class txblk_watch : public lmdb_test_store
  {
  public:
    uint32_t get_blockchain_pruning_seed() const override
    {
      std::string v;
      if (get_property("txblk", v))
        seen_by_writers.insert(u64_of(v));
      return lmdb_test_store::get_blockchain_pruning_seed();
    }
    void batch_stop() override
    {
      std::string v;
      owner_sees_txblk_at_end = get_property("txblk", v);
      MDB_txn *t;
      if (mdb_txn_begin(m_environment, nullptr, MDB_RDONLY, &t) == 0)
      {
        MDB_val k{6, const_cast<char *>("txblk")}, value;
        if (mdb_get(t, m_properties, &k, &value) == 0 && value.mv_size == 8)
          committed_at_end = u64_of(bytes(value));
        mdb_txn_abort(t);
      }
      lmdb_test_store::batch_stop();
    }
    mutable std::set<uint64_t> seen_by_writers;
    bool owner_sees_txblk_at_end = true;
    uint64_t committed_at_end = 0;
  };

  TEST_F(migrations, txblk_counts_the_converted_blocks_at_each_batch_and_goes_at_the_end)
  {
    const std::vector<chain_block> thousand(migration_chain().begin(), migration_chain().begin() + 1000);
    const store_dump thousand_current = current_dump_of(thousand, "thousand");
    struct case_t
    {
      const std::vector<chain_block> *chain;
      const store_dump *current;
      std::set<uint64_t> seen;
      uint64_t committed;
    };
    const case_t cases[] = {{&thousand, &thousand_current, {}, 1000},
                            {&migration_chain(), &current_store(), {1000, 2000}, 2000}};
    for (const case_t &c : cases)
    {
      write_old_store(folder, *c.current, *c.chain, {0});
      txblk_watch db;
      db.open(folder, db_fast);
      ASSERT_TRUE(db.is_open());
      EXPECT_EQ(c.seen, db.seen_by_writers) << c.chain->size();
      EXPECT_FALSE(db.owner_sees_txblk_at_end) << c.chain->size();
      EXPECT_EQ(c.committed, db.committed_at_end) << c.chain->size();
      db.close();
      const store_dump after = dump_store(folder);
      expect_same_store(*c.current, after, std::to_string(c.chain->size()) + " blocks");
    }
  }

  TEST_F(migrations, a_version_0_store_without_blocks_ends_at_version_5)
  {
    const store_dump empty = current_dump_of({}, "empty");
    write_old_store(folder, empty, {}, {0});
    common_test::log_records logs("*:WARNING,blockchain.db.lmdb:INFO", {lmdb_category});
    ASSERT_EQ("", open_and_close());
    const std::vector<std::string> lines = logs.messages(lmdb_category);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "txs already migrated"));
    expect_same_store(empty, dump_store(folder), "empty");
  }

  // Records each log line with its colour.
  struct coloured_record
  {
    std::string category;
    int color;
    std::string message;
  };
  std::vector<coloured_record> &coloured_records()
  {
    static std::vector<coloured_record> r;
    return r;
  }
  class colour_sink final : public el::LogDispatchCallback
  {
  protected:
    void handle(const el::LogDispatchData *data) override
    {
      coloured_records().push_back({data->logMessage()->logger()->id(), el::ext::current_record_color(),
                                    data->logMessage()->message()});
    }
  };

  // Standard output of this process while it lives.
  class stdout_capture
  {
  public:
    stdout_capture() : m_saved(std::cout.rdbuf(m_text.rdbuf())) {}
    ~stdout_capture() { std::cout.rdbuf(m_saved); }
    std::string text() const { return m_text.str(); }

  private:
    std::ostringstream m_text;
    std::streambuf *m_saved;
  };

  bool contains(const std::vector<std::string> &lines, const std::string &line)
  {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  TEST_F(migrations, each_step_opens_with_its_yellow_line_in_the_global_category)
  {
    lay_out({0});
    coloured_records().clear();
    common_test::log_records logs("*:WARNING,global:INFO,blockchain.db.lmdb:INFO", {"global", lmdb_category});
    el::Helpers::installLogDispatchCallback<colour_sink>("colour_sink");
    {
      stdout_capture out;
      ASSERT_EQ("", open_and_close());
    }
    el::Helpers::uninstallLogDispatchCallback<colour_sink>("colour_sink");
    std::vector<std::string> openings;
    for (const coloured_record &r : coloured_records())
      if (r.message.find("Migrating blockchain") == 0)
      {
        EXPECT_EQ("global", r.category) << r.message;
        EXPECT_EQ(int(el::ext::color_yellow), r.color) << r.message;
        openings.push_back(r.message);
      }
    std::vector<std::string> expected;
    for (int v = 0; v < 5; ++v)
      expected.push_back("Migrating blockchain from DB version " + std::to_string(v) + " to " + std::to_string(v + 1) +
                         " - this may take a while:");
    EXPECT_EQ(expected, openings);
    const std::vector<std::string> lines = logs.messages(lmdb_category);
    for (const char *line : {"Total number of blocks: 2100", "migrating block_heights:", "migrating hf_versions:",
                             "deleting old indices:", "  tx_unlocks:", "migrating txs and outputs:",
                             "updating txs tables:", "migrating block info:"})
      EXPECT_TRUE(contains(lines, line)) << line;
  }

  TEST_F(migrations, a_half_converted_store_skips_what_is_done_and_says_so)
  {
    // The version 1 layout under version 0: every part of the first step is
    // done, only its version record is missing.
    lay_out({1, 0});
    common_test::log_records logs("*:WARNING,blockchain.db.lmdb:INFO", {lmdb_category});
    ASSERT_EQ("", open_and_close());
    const std::vector<std::string> lines = logs.messages(lmdb_category);
    for (const char *line : {"  block_heights already migrated", "  block_info already migrated",
                             "  hf_versions already migrated", "  old indices already deleted", "  txs already migrated"})
      EXPECT_TRUE(contains(lines, line)) << line;
    expect_same_store(current_store(), dump_store(folder), "half converted");
  }

  TEST_F(migrations, a_transaction_split_killed_with_as_many_split_as_not_splits_the_rest)
  {
    // A chain one block shorter when needed: as many split as not needs an
    // even number of transactions.
    const std::vector<chain_block> chain = transaction_count(migration_chain()) % 2
                                               ? make_migration_chain(chain_length - 1)
                                               : migration_chain();
    const size_t txs = transaction_count(chain);
    ASSERT_EQ(0u, txs % 2);
    const store_dump current = current_dump_of(chain, "even");
    ASSERT_EQ(txs, current.at("txs_pruned").records.size());
    struct case_t
    {
      size_t split;
    };
    // None split, the lower half split (txs and txs_pruned then hold as
    // many records each), all but one split.
    for (const case_t c : {case_t{0}, case_t{txs / 2}, case_t{txs - 1}})
    {
      SCOPED_TRACE(c.split);
      old_store_options options{1};
      options.txs_converted = c.split;
      write_old_store(folder, current, chain, options);
      ASSERT_EQ("", open_and_close());
      expect_same_store(current, dump_store(folder), "split " + std::to_string(c.split));
    }
  }

  TEST_F(migrations, progress_goes_to_standard_output_only_when_global_shows_info)
  {
    struct case_t
    {
      const char *rules;
      size_t converted; // records already in the new table
      const char *output;
    };
    const case_t cases[] = {
        {"*:WARNING,global:INFO", 0, "1000 / 2100  \r2000 / 2100  \r"},
        {"*:WARNING,blockchain.db.lmdb:INFO", 0, ""},
        // A rerun after 1500 converted records commits its first batch at
        // the next boundary, 2000.
        {"*:WARNING,global:INFO", 1500, "2000 / 2100  \r"},
    };
    for (const case_t &c : cases)
    {
      lay_out({4, -1, false, c.converted});
      common_test::log_records logs(c.rules, {"global", lmdb_category});
      std::string output;
      {
        stdout_capture out;
        ASSERT_EQ("", open_and_close());
        output = out.text();
      }
      EXPECT_EQ(c.output, output) << c.rules << ", " << c.converted;
      for (const common_test::record &r : logs.take())
        EXPECT_EQ(std::string::npos, r.message.find(" / 2100")) << r.message;
      expect_same_store(current_store(), dump_store(folder), c.rules);
    }
  }

  TEST_F(migrations, a_read_only_open_of_an_old_store_refuses_and_changes_nothing)
  {
    lay_out({3});
    const store_dump before = dump_store(folder);
    common_test::log_records logs("*:WARNING", {lmdb_category});
    lmdb_test_store db;
    db.open(folder, db_read_only);
    EXPECT_FALSE(db.is_open());
    std::vector<std::string> fatal;
    for (const common_test::record &r : logs.take())
      if (r.level == el::Level::Fatal)
        fatal.push_back(r.message);
    EXPECT_EQ(std::vector<std::string>(
                  {"Existing lmdb database needs to be converted, which cannot be done on a read-only database.",
                   "Please run TessaldoVarnickd once to convert the database."}),
              fatal);
    EXPECT_TRUE(before == dump_store(folder));
  }

  // Changes one table of a laid-out store with LMDB alone.
  void change_raw(const std::string &folder, const std::function<void(MDB_txn *, MDB_env *)> &change)
  {
    MDB_env *env;
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 64);
    ASSERT_EQ(0, mdb_env_open(env, folder.c_str(), 0, 0644));
    MDB_txn *txn;
    ASSERT_EQ(0, mdb_txn_begin(env, nullptr, 0, &txn));
    change(txn, env);
    ASSERT_EQ(0, mdb_txn_commit(txn));
    mdb_env_close(env);
  }

  MDB_dbi raw_table_of(MDB_txn *txn, const char *name)
  {
    MDB_dbi dbi;
    const table_layout l = current_layout(name);
    EXPECT_EQ(0, mdb_dbi_open(txn, name, MDB_CREATE | l.flags, &dbi)) << name;
    if (l.key_order)
      mdb_set_compare(txn, dbi, l.key_order);
    if (l.dup_order)
      mdb_set_dupsort(txn, dbi, l.dup_order);
    return dbi;
  }

  void raw_put(MDB_txn *txn, const char *table, const std::string &key, const std::string &value, unsigned flags = 0)
  {
    MDB_val k{key.size(), const_cast<char *>(key.data())}, v{value.size(), const_cast<char *>(value.data())};
    EXPECT_EQ(0, mdb_put(txn, raw_table_of(txn, table), &k, &v, flags)) << table;
  }

  TEST_F(migrations, unconvertible_records_stop_the_conversion_after_the_last_committed_batch)
  {
    struct case_t
    {
      const char *name;
      unsigned layout;
      std::function<void(MDB_txn *)> damage;
      std::string error;
      const char *error_line; // logged at error level before, if any
      uint32_t version_left;
      size_t converted_left; // records in "block_infn" afterwards
    };
    const case_t cases[] = {
        {"a stray prunable part", 1,
         [](MDB_txn *t) { raw_put(t, "txs_prunable", bytes_of(uint64_t(999999)), "x"); },
         "Mismatched sizes for txs_pruned and txs_prunable", nullptr, 1, 0},
        {"an amount-0 output above the chain", 2,
         [](MDB_txn *t) { raw_put(t, "output_amounts", bytes_of(uint64_t(0)), rct_output_at(999999, chain_length)); },
         "Failed to build rct output distribution", "Output found claiming height >= blockchain height", 2, 0},
        {"a block_info record above the chain", 2,
         [](MDB_txn *t) {
           // The last record, so that two batches are committed first.
           const MDB_dbi info = raw_table_of(t, "block_info");
           MDB_cursor *c;
           mdb_cursor_open(t, info, &c);
           MDB_val k, v;
           ASSERT_EQ(0, mdb_cursor_get(c, &k, &v, MDB_LAST));
           std::string r = bytes(v);
           mdb_cursor_del(c, 0);
           const uint64_t above = chain_length + 5;
           memcpy(&r[0], &above, 8);
           mdb_cursor_close(c);
           raw_put(t, "block_info", bytes_of(uint64_t(0)), r);
         },
         "Bad height in block_info record", nullptr, 2, 2000},
        {"an empty block below the long-term rule", 2,
         [](MDB_txn *t) { raw_put(t, "blocks", bytes_of(uint64_t(500)), ""); }, "Invalid data from m_blocks", nullptr,
         3, 0},
        {"non-ascending fork version keys", 0, nullptr,
         std::string("Failed to put a record into hf_versionr: ") + mdb_strerror(MDB_KEYEXIST), nullptr, 0, 0},
    };
    for (const case_t &c : cases)
    {
      lay_out({c.layout, -1, c.damage == nullptr});
      if (c.damage)
        change_raw(folder, [&](MDB_txn *t, MDB_env *) { c.damage(t); });
      common_test::log_records logs("*:WARNING,blockchain.db.lmdb:ERROR", {lmdb_category});
      EXPECT_EQ(c.error, open_and_close()) << c.name;
      if (c.error_line)
      {
        bool seen = false;
        for (const common_test::record &r : logs.take())
          seen = seen || (r.level == el::Level::Error && r.message == c.error_line);
        EXPECT_TRUE(seen) << c.name;
      }
      const store_dump after = dump_store(folder);
      EXPECT_EQ(c.version_left, stored_version(after)) << c.name;
      const auto infn = after.find("block_infn");
      EXPECT_EQ(c.converted_left, infn == after.end() ? 0 : infn->second.records.size()) << c.name;
    }
    // The fork versions came after the two block sub-steps, whose results stay.
    const store_dump after = dump_store(folder);
    EXPECT_EQ(0u, after.count("block_coins"));
    EXPECT_EQ(current_store().at("block_heights"), after.at("block_heights"));
  }

  // ---- interrupted conversions ----

  // Splits a converting store's output into lines and progress counts and
  // names each point where a kill may fall: every progress line within its
  // step and table, and every old index table before it goes.
  class kill_points
  {
  public:
    // False at the first point that `known` lacks; never when it is null.
    bool feed(char ch, const std::set<std::string> *known)
    {
      if (ch != '\n' && ch != '\r')
      {
        m_pending += ch;
        return true;
      }
      const std::string token = m_pending;
      m_pending.clear();
      std::string point;
      if (token.find("Migrating blockchain") == 0)
        m_step = token;
      else if (token.find("migrating ") == 0 || token.find("updating ") == 0 || token == "deleting old indices:")
        m_table = token;
      else if (ch == '\r')
        point = m_step + " | " + m_table + " | " + token;
      else if (m_table == "deleting old indices:" && token.size() > 2 && token.compare(0, 2, "  ") == 0 &&
               token.back() == ':')
        point = m_step + " | " + token;
      if (point.empty())
        return true;
      seen.insert(point);
      return !known || known->count(point);
    }
    std::set<std::string> seen;

  private:
    std::string m_pending, m_step, m_table;
  };

  // Standard output of a converting child: passed on to the parent, and the
  // child kills itself the moment it writes a point it has not been killed
  // at before, so the kill falls exactly there, before that batch commits.
  class dying_output final : public std::streambuf
  {
  public:
    dying_output(std::streambuf *real, const std::set<std::string> &killed) : m_real(real), m_killed(killed) {}

  protected:
    int overflow(int ch) override
    {
      if (ch == traits_type::eof())
        return 0;
      m_real->sputc(static_cast<char>(ch));
      if (!m_points.feed(static_cast<char>(ch), &m_killed))
      {
        m_real->pubsync();
        std::raise(SIGKILL);
      }
      return ch;
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
      for (std::streamsize i = 0; i < n; ++i)
        overflow(static_cast<unsigned char>(s[i]));
      return n;
    }
    int sync() override { return m_real->pubsync(); }

  private:
    std::streambuf *m_real;
    const std::set<std::string> &m_killed;
    kill_points m_points;
  };

  class stdout_sink final : public el::LogDispatchCallback
  {
  protected:
    void handle(const el::LogDispatchData *data) override { std::cout << data->logMessage()->message() << "\n"; }
  };

  struct child_args
  {
    const char *folder;
    const std::set<std::string> *killed; // null: never dies
  };

  // Converts the store with "global" at info, its log lines and progress
  // on standard output.
  int converting_child(void *context)
  {
    const child_args &a = *static_cast<child_args *>(context);
    std::unique_ptr<dying_output> dying;
    if (a.killed)
    {
      dying.reset(new dying_output(std::cout.rdbuf(), *a.killed));
      std::cout.rdbuf(dying.get());
    }
    common_test::log_records quiet("*:WARNING,global:INFO,blockchain.db.lmdb:INFO", {"global", lmdb_category});
    el::Helpers::installLogDispatchCallback<stdout_sink>("stdout_sink");
    int code = 3;
    try
    {
      lmdb_test_store db;
      db.open(a.folder, db_fast);
      code = db.is_open() ? 0 : 2;
    }
    catch (const std::exception &e)
    {
      std::cout << "failed: " << e.what() << "\n";
    }
    std::cout.flush();
    return code;
  }

  // What a child printed, as kill points.
  std::set<std::string> run_child(child_args &args, int &code)
  {
    kill_points points;
    code = platform::run_in_forked_child_watched(converting_child, &args, [&](const std::string &s) {
      for (char ch : s)
        points.feed(ch, nullptr);
      return true;
    });
    return points.seen;
  }

  TEST_F(migrations, a_conversion_killed_at_every_commit_resumes_to_the_unbroken_result)
  {
    // The points of unbroken runs from versions 0 and 1 (whose step 1 -> 2
    // has transactions to convert); a store of a later version passes
    // those of its own steps.
    std::set<std::string> all_points[2];
    int code;
    for (unsigned layout = 0; layout < 2; ++layout)
    {
      lay_out({layout});
      child_args unbroken_args{folder.c_str(), nullptr};
      all_points[layout] = run_child(unbroken_args, code);
      ASSERT_EQ(0, code);
    }
    const std::string opening = "Migrating blockchain from DB version ";
    for (unsigned layout = 0; layout < 5; ++layout)
    {
      const std::string what = "version " + std::to_string(layout);
      std::set<std::string> unbroken;
      for (const std::string &p : all_points[layout ? 1 : 0])
        if (p.compare(0, opening.size(), opening) == 0 && unsigned(p[opening.size()] - '0') >= layout)
          unbroken.insert(p);
      ASSERT_FALSE(unbroken.empty()) << what;

      lay_out({layout});
      std::set<std::string> killed;
      for (;;)
      {
        ASSERT_LT(killed.size(), 100u) << what;
        child_args args{folder.c_str(), &killed};
        const std::set<std::string> seen = run_child(args, code);
        if (code == 0)
          break;
        ASSERT_EQ(128 + SIGKILL, code) << what;
        // The one point this child died at.
        std::vector<std::string> fresh;
        for (const std::string &p : seen)
          if (!killed.count(p))
            fresh.push_back(p);
        ASSERT_EQ(1u, fresh.size()) << what;
        killed.insert(fresh[0]);
      }
      EXPECT_EQ(unbroken, killed) << what;
      expect_same_store(current_store(), dump_store(folder), what + " after " + std::to_string(killed.size()) + " kills");
    }
  }
}
}  // namespace lmdb_migrations_test
}
