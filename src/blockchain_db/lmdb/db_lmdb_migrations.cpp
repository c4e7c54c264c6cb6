// Conversion of a store written in an older format (versions 0 to 4) to the
// current one, in place, one version at a time.
//
// Every step can be killed between any two commits and run again: a
// converted record leaves its old table in the transaction that adds it to
// the new one, so a rerun finds the converted records in the new table and
// the rest in the old, and goes on from there. The stored version moves only
// in a step's last transaction.
#include "blockchain_db/lmdb/db_lmdb.h"
#include "blockchain_db/lmdb/db_lmdb_internal.h"

#include <string.h>

#include <deque>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "misc_language.h"
#include "misc_log_ex.h"
#include "serialization/binary_archive.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain.db.lmdb"

namespace cryptonote
{
  using namespace lmdb_internal;

  namespace
  {
    // LMDB's unnamed table, whose keys are the names of the named tables.
    constexpr MDB_dbi main_table = 1;
    constexpr uint64_t first_step_batch = 2000;
    constexpr uint64_t later_step_batch = 1000;
    constexpr uint64_t txs_batch_blocks = 1000;
    // The long-term weight rule: a window of this many weights, whose median
    // is never taken below the floor.
    constexpr size_t long_term_window = 100000;
    constexpr uint64_t long_term_floor = 300000;
    constexpr uint8_t long_term_major_version = 10;

    [[noreturn]] void fail(const std::string &text) { throw0(DB_ERROR(text)); }
    [[noreturn]] void fail(const std::string &text, int rc) { throw0(DB_ERROR(lmdb_error_text(text, rc))); }

    void put_u64(char *p, size_t offset, uint64_t v) { memcpy(p + offset, &v, sizeof(v)); }

    void require_size(const MDB_val &v, size_t size, const char *table)
    {
      if (v.mv_size != size)
        fail(std::string("Unexpected record size in ") + table);
    }

    // The one write transaction a step has open at a time. The holder takes
    // no unit of the resize counts; whatever is still open when a step fails
    // is abandoned here, and the commits before it stay.
    class step_txn
    {
    public:
      explicit step_txn(MDB_env *env) : m_env(env) {}
      step_txn(const step_txn &) = delete;
      step_txn &operator=(const step_txn &) = delete;
      ~step_txn()
      {
        if (m_holder.m_txn)
          mdb_txn_abort(m_holder.m_txn);
        m_holder.m_txn = nullptr;
      }
      void begin()
      {
        if (const int rc = mdb_txn_begin(m_env, nullptr, 0, &m_holder.m_txn))
        {
          m_holder.m_txn = nullptr;
          fail("Failed to create a transaction for the db: ", rc);
        }
      }
      void commit() { m_holder.commit(); }
      void abort() { m_holder.abort(); }
      MDB_txn *get() const { return m_holder.m_txn; }

    private:
      MDB_env *m_env;
      mdb_txn_safe m_holder{false};
    };

    MDB_cursor *open_cursor(MDB_txn *txn, MDB_dbi dbi, const std::string &name)
    {
      MDB_cursor *c;
      if (const int rc = mdb_cursor_open(txn, dbi, &c))
        fail("Failed to open a cursor for " + name + ": ", rc);
      return c;
    }

    uint64_t entries(MDB_txn *txn, MDB_dbi dbi, const char *error)
    {
      MDB_stat st;
      if (const int rc = mdb_stat(txn, dbi, &st))
        fail(error, rc);
      return st.ms_entries;
    }

    unsigned table_flags(MDB_txn *txn, MDB_dbi dbi, const char *error)
    {
      unsigned flags = 0;
      if (const int rc = mdb_dbi_flags(txn, dbi, &flags))
        fail(error, rc);
      return flags;
    }

    void open_table(MDB_txn *txn, const char *name, unsigned flags, MDB_dbi &dbi, const char *message)
    {
      if (const int rc = mdb_dbi_open(txn, name, flags, &dbi))
        throw0(DB_OPEN_FAILURE(std::string(message) + " : " + mdb_strerror(rc) +
                               " - you may want to start with --db-salvage"));
    }

    void drop_table(MDB_txn *txn, MDB_dbi dbi, const char *error)
    {
      if (const int rc = mdb_drop(txn, dbi, 1))
        fail(error, rc);
    }

    // An info-level "global" configuration asks for it; it never goes to
    // the log, and the carriage return keeps it on one line.
    void progress(uint64_t done, uint64_t total)
    {
      if (!el::ext::Loggers::allowed(el::Level::Info, "global"))
        return;
      std::cout << done << " / " << total << "  \r" << std::flush;
    }

    void put_version(MDB_txn *txn, MDB_dbi properties, uint32_t version)
    {
      MDB_val k = text_key("version");
      MDB_val v{sizeof(version), &version};
      if (const int rc = mdb_put(txn, properties, &k, &v, 0))
        fail("Failed to update version for the db: ", rc);
    }

    void write_version(MDB_env *env, MDB_dbi properties, uint32_t version)
    {
      step_txn txn(env);
      txn.begin();
      put_version(txn.get(), properties, version);
      txn.commit();
    }

    // The temporary table `temp` takes the final name, whose last letter
    // is one above: the name record of LMDB's main table is edited in
    // place. Creating and deleting the table one letter below first makes
    // the page that holds the name writable in this transaction.
    void rename_table(MDB_txn *txn, const std::string &temp)
    {
      std::string below = temp;
      --below.back();
      MDB_dbi dbi;
      if (const int rc = mdb_dbi_open(txn, below.c_str(), MDB_CREATE, &dbi))
        fail("Failed to create " + below + ": ", rc);
      if (const int rc = mdb_drop(txn, dbi, 1))
        fail("Failed to delete " + below + ": ", rc);
      MDB_cursor *c = open_cursor(txn, main_table, temp);
      MDB_val k{temp.size(), const_cast<char *>(temp.data())};
      MDB_val v;
      if (const int rc = mdb_cursor_get(c, &k, &v, MDB_SET_KEY))
        fail("Failed to get DB record for " + temp + ": ", rc);
      ++static_cast<char *>(k.mv_data)[k.mv_size - 1];
    }

    // A table rewritten through a temporary one of other flags.
    struct temp_table
    {
      const char *temp;
      const char *final_name;
      unsigned flags;          // of the final table, the create flag aside
      MDB_cmp_func *dup_order; // or null
    };

    // Opens (creating) the temporary table into `handle`; returns the
    // handle of the old table.
    MDB_dbi open_temporary(MDB_txn *txn, MDB_dbi &handle, const temp_table &t, const char *error)
    {
      const MDB_dbi old = handle;
      open_table(txn, t.temp, MDB_CREATE | t.flags, handle, error);
      if (t.dup_order)
        mdb_set_dupsort(txn, handle, t.dup_order);
      return old;
    }

    // In the caller's transaction: deletes the old table, gives the
    // temporary one the final name and reopens it into `handle`.
    void replace_with_temporary(MDB_env *env, MDB_txn *txn, MDB_dbi old, MDB_dbi &handle, const temp_table &t,
                                unsigned create, const char *drop_error, const char *reopen_error)
    {
      drop_table(txn, old, drop_error);
      rename_table(txn, t.temp);
      mdb_dbi_close(env, handle);
      open_table(txn, t.final_name, create | t.flags, handle, reopen_error);
      if (t.dup_order)
        mdb_set_dupsort(txn, handle, t.dup_order);
    }

    // How one table is copied record by record into its new form.
    struct copy_plan
    {
      uint64_t batch;
      uint64_t total;
      std::string new_name;
      std::string old_name;
      const char *count_error;
      // Further cursors of a batch, opened after the two of the copy.
      std::function<void(MDB_txn *)> open_more;
      // Writes the new record of one old record through the new table's cursor.
      std::function<void(MDB_cursor *, const MDB_val &, const MDB_val &)> convert;
      // Runs after the old record has been deleted.
      std::function<void()> after_delete;
    };

    // Returns when the old table is empty, in the transaction of the last
    // batch, which is still open.
    void batch_copy(step_txn &txn, MDB_dbi new_dbi, MDB_dbi old_dbi, const copy_plan &p)
    {
      uint64_t i = 0;
      MDB_cursor *c_new = nullptr, *c_old = nullptr;
      for (;;)
      {
        if (i % p.batch == 0)
        {
          if (i != 0)
          {
            progress(i, p.total);
            txn.commit();
            txn.begin();
          }
          c_new = open_cursor(txn.get(), new_dbi, p.new_name);
          c_old = open_cursor(txn.get(), old_dbi, p.old_name);
          if (p.open_more)
            p.open_more(txn.get());
          // Records converted by an earlier run count as done: the batch
          // boundaries and the progress line go on from there.
          if (i == 0)
            i = entries(txn.get(), new_dbi, p.count_error);
        }
        MDB_val k, v;
        int rc = mdb_cursor_get(c_old, &k, &v, MDB_NEXT);
        if (rc == MDB_NOTFOUND)
          return;
        if (rc)
          fail("Failed to get a record from " + p.old_name + ": ", rc);
        p.convert(c_new, k, v);
        if ((rc = mdb_cursor_del(c_old, 0)))
          fail("Failed to delete a record from " + p.old_name + ": ", rc);
        if (p.after_delete)
          p.after_delete();
        ++i;
      }
    }

    // A rewrite of the first step: the table through its temporary form,
    // unless it has its final flags already (an earlier run did it). Runs
    // in `txn`, begun, and leaves no transaction open.
    void rewrite_table(MDB_env *env, step_txn &txn, MDB_dbi &handle, const temp_table &t, const char *flags_error,
                       const char *skipped, const char *temp_error, copy_plan p, const char *drop_error,
                       const char *reopen_error)
    {
      if ((table_flags(txn.get(), handle, flags_error) & t.flags) == t.flags)
      {
        txn.abort();
        MINFO(skipped);
        return;
      }
      const MDB_dbi old = open_temporary(txn.get(), handle, t, temp_error);
      p.new_name = t.temp;
      batch_copy(txn, handle, old, p);
      txn.commit();
      txn.begin();
      replace_with_temporary(env, txn.get(), old, handle, t, 0, drop_error, reopen_error);
      txn.commit();
    }

    void put_record(MDB_cursor *c, MDB_val k, const void *data, size_t size, unsigned flags, const std::string &table)
    {
      MDB_val v{size, const_cast<void *>(data)};
      if (const int rc = mdb_cursor_put(c, &k, &v, flags))
        fail("Failed to put a record into " + table + ": ", rc);
    }

    void opening_line(uint32_t from)
    {
      MGINFO_YELLOW("Migrating blockchain from DB version " << from << " to " << from + 1
                                                            << " - this may take a while:");
    }
  }


  void BlockchainLMDB::run_migrations(uint32_t version)
  {
    if (version == 0)
      migrate_0_1();
    if (version <= 1)
      migrate_1_2();
    if (version <= 2)
      migrate_2_3();
    if (version <= 3)
      migrate_3_4();
    if (version <= 4)
      migrate_4_5();
  }

  // ---- 0 -> 1 ----

  void BlockchainLMDB::migrate_0_1()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    opening_line(0);
    MINFO("updating blocks, hf_versions, outputs, txs, and spent_keys tables...");
    step_txn txn(m_environment);
    txn.begin();
    const uint64_t total = entries(txn.get(), m_blocks, "Failed to query m_blocks: ");
    MINFO("Total number of blocks: " << total);
    MINFO("block migration will update block_heights, block_info, and hf_versions...");

    const unsigned dup_flags = MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED;
    MINFO("migrating block_heights:");
    {
      copy_plan p;
      p.batch = first_step_batch;
      p.total = total;
      p.old_name = "block_heights";
      p.count_error = "Failed to query block_heights table: ";
      p.convert = [](MDB_cursor *c, const MDB_val &k, const MDB_val &v) {
        require_size(k, sizeof(crypto::hash), "block_heights");
        require_size(v, sizeof(uint64_t), "block_heights");
        char record[sizeof(crypto::hash) + sizeof(uint64_t)];
        memcpy(record, k.mv_data, sizeof(crypto::hash));
        memcpy(record + sizeof(crypto::hash), v.mv_data, sizeof(uint64_t));
        put_record(c, zero_key(), record, sizeof(record), MDB_APPENDDUP, "block_heightr");
      };
      rewrite_table(m_environment, txn, m_block_heights, {"block_heightr", "block_heights", dup_flags, order_by_hash},
                    "Failed to retrieve block_heights flags: ", "  block_heights already migrated",
                    "Failed to open db handle for block_heightr", p, "Failed to delete old block_heights table: ",
                    "Failed to open db handle for block_heights");
    }

    MINFO("migrating block info:");
    txn.begin();
    MDB_dbi coins_dbi;
    int rc = mdb_dbi_open(txn.get(), "block_coins", 0, &coins_dbi);
    if (rc == MDB_NOTFOUND)
    {
      txn.abort();
      MINFO("  block_info already migrated");
    }
    else
    {
      if (rc)
        fail("Failed to open db handle for block_coins: ", rc);
      struct old_table
      {
        const char *name;
        const char *open_error;
        MDB_dbi dbi;
        MDB_cursor *c;
      };
      old_table diffs{"block_diffs", "Failed to open db handle for block_diffs", 0, nullptr},
          hashes{"block_hashes", "Failed to open db handle for block_hashes", 0, nullptr},
          sizes{"block_sizes", "Failed to open db handle for block_sizes", 0, nullptr},
          timestamps{"block_timestamps", "Failed to open db handle for block_timestamps", 0, nullptr};
      old_table *const others[] = {&diffs, &hashes, &sizes, &timestamps};
      for (old_table *t : others)
        open_table(txn.get(), t->name, 0, t->dbi, t->open_error);

      copy_plan p;
      p.batch = first_step_batch;
      p.total = total;
      p.new_name = "block_info";
      p.old_name = "block_coins";
      p.count_error = "Failed to query block_info table: ";
      p.open_more = [&](MDB_txn *t) {
        for (old_table *o : others)
          o->c = open_cursor(t, o->dbi, o->name);
      };
      p.convert = [&](MDB_cursor *c, const MDB_val &k, const MDB_val &v) {
        MDB_val values[4];
        for (size_t n = 0; n < 4; ++n)
        {
          MDB_val ok;
          if (const int r = mdb_cursor_get(others[n]->c, &ok, &values[n], MDB_NEXT))
            fail(std::string("Failed to get a record from ") + others[n]->name + ": ", r);
        }
        require_size(k, sizeof(uint64_t), "block_coins");
        require_size(v, sizeof(uint64_t), "block_coins");
        require_size(values[0], sizeof(uint64_t), "block_diffs");
        require_size(values[1], sizeof(crypto::hash), "block_hashes");
        require_size(values[3], sizeof(uint64_t), "block_timestamps");
        uint64_t size;
        if (values[2].mv_size == sizeof(uint32_t))
        {
          uint32_t narrow;
          memcpy(&narrow, values[2].mv_data, sizeof(narrow));
          size = narrow;
        }
        else
        {
          require_size(values[2], sizeof(uint64_t), "block_sizes");
          size = u64_at(values[2].mv_data, 0);
        }
        char record[72];
        put_u64(record, 0, u64_at(k.mv_data, 0));
        put_u64(record, 8, u64_at(values[3].mv_data, 0));
        put_u64(record, 16, u64_at(v.mv_data, 0));
        put_u64(record, 24, size);
        put_u64(record, 32, u64_at(values[0].mv_data, 0));
        memcpy(record + 40, values[1].mv_data, sizeof(crypto::hash));
        put_record(c, zero_key(), record, sizeof(record), MDB_APPENDDUP, "block_info");
      };
      p.after_delete = [&] {
        for (old_table *o : others)
          if (const int r = mdb_cursor_del(o->c, 0))
            fail(std::string("Failed to delete a record from ") + o->name + ": ", r);
      };
      batch_copy(txn, m_block_info, coins_dbi, p);
      for (old_table *o : {&timestamps, &sizes, &hashes, &diffs})
        mdb_cursor_close(o->c);
      const std::pair<MDB_dbi, const char *> dropped[] = {{timestamps.dbi, timestamps.name},
                                                          {sizes.dbi, sizes.name},
                                                          {hashes.dbi, hashes.name},
                                                          {diffs.dbi, diffs.name},
                                                          {coins_dbi, "block_coins"}};
      for (const auto &d : dropped)
        if (const int r = mdb_drop(txn.get(), d.first, 1))
          fail(std::string("Failed to delete ") + d.second + " from the db: ", r);
      txn.commit();
    }

    MINFO("migrating hf_versions:");
    txn.begin();
    {
      copy_plan p;
      p.batch = first_step_batch;
      p.total = total;
      p.old_name = "hf_versions";
      p.count_error = "Failed to query hf_versions table: ";
      p.convert = [](MDB_cursor *c, const MDB_val &k, const MDB_val &v) {
        // An integer key of another width would be compared past its end.
        require_size(k, sizeof(uint64_t), "hf_versions");
        require_size(v, sizeof(uint8_t), "hf_versions");
        put_record(c, k, v.mv_data, v.mv_size, MDB_APPEND, "hf_versionr");
      };
      rewrite_table(m_environment, txn, m_hf_versions, {"hf_versionr", "hf_versions", MDB_INTEGERKEY, nullptr},
                    "Failed to retrieve hf_versions flags: ", "  hf_versions already migrated",
                    "Failed to open db handle for hf_versionr", p, "Failed to delete old hf_versions table: ",
                    "Failed to open db handle for hf_versions");
    }

    MINFO("deleting old indices:");
    txn.begin();
    MDB_dbi probe;
    rc = mdb_dbi_open(txn.get(), "tx_unlocks", 0, &probe);
    txn.abort();
    if (rc == MDB_NOTFOUND)
      MINFO("  old indices already deleted");
    else
    {
      // tx_unlocks goes last: while it is there, this sub-step is unfinished.
      for (const char *name : {"tx_heights", "output_txs", "output_indices", "output_keys", "spent_keys",
                               "output_amounts", "tx_outputs", "tx_unlocks"})
      {
        MINFO("  " << name << ":");
        txn.begin();
        MDB_dbi dbi;
        if (mdb_dbi_open(txn.get(), name, 0, &dbi) == 0)
        {
          drop_table(txn.get(), dbi, (std::string("Failed to delete ") + name + ": ").c_str());
          txn.commit();
        }
        else
          txn.abort();
      }
      txn.begin();
      open_table(txn.get(), "output_txs", MDB_CREATE | dup_flags, m_output_txs, "Failed to open db handle for m_output_txs");
      mdb_set_dupsort(txn.get(), m_output_txs, order_by_u64);
      open_table(txn.get(), "tx_outputs", MDB_CREATE | MDB_INTEGERKEY, m_tx_outputs, "Failed to open db handle for m_tx_outputs");
      open_table(txn.get(), "spent_keys", MDB_CREATE | dup_flags, m_spent_keys, "Failed to open db handle for m_spent_keys");
      mdb_set_dupsort(txn.get(), m_spent_keys, order_by_hash);
      open_table(txn.get(), "output_amounts", MDB_CREATE | dup_flags, m_output_amounts,
                 "Failed to open db handle for m_output_amounts");
      mdb_set_dupsort(txn.get(), m_output_amounts, order_by_u64);
      txn.commit();
    }

    migrate_0_1_txs();
    write_version(m_environment, m_properties, 1);
  }

  // The old transactions go through the current writers, block by block,
  // in batches of 1000 blocks; "txblk" holds the number of blocks whose
  // transactions are committed.
  void BlockchainLMDB::migrate_0_1_txs()
  {
    MINFO("migrating txs and outputs:");
    step_txn txn(m_environment);
    txn.begin();
    if (table_flags(txn.get(), m_txs, "Failed to retrieve txs flags: ") & MDB_INTEGERKEY)
    {
      txn.abort();
      MINFO("  txs already migrated");
      return;
    }
    mdb_set_compare(txn.get(), m_txs, order_by_hash);
    const temp_table ids{"txr", "txs", MDB_INTEGERKEY, nullptr};
    const MDB_dbi old_txs = open_temporary(txn.get(), m_txs, ids, "Failed to open db handle for txr");
    const uint64_t total = entries(txn.get(), m_blocks, "Failed to query m_blocks: ");

    // Where an earlier run stopped. The current writers put nothing into
    // "txr", so only "txblk" and the stored transactions tell.
    uint64_t start = 0;
    bool done = false;
    {
      MDB_val k = text_key("txblk"), v;
      const int rc = mdb_get(txn.get(), m_properties, &k, &v);
      if (rc == 0)
      {
        require_size(v, sizeof(uint64_t), "properties");
        start = u64_at(v.mv_data, 0);
      }
      else if (rc != MDB_NOTFOUND)
        fail("Failed to get a record from props: ", rc);
      else
        done = entries(txn.get(), m_txs_pruned, "Failed to query m_txs_pruned: ") > 0;
    }

    // The batch size check reads recent block sizes through the current
    // record form, which block_info does not have yet: it gets the same
    // average from the converted records instead.
    uint64_t size_sum = 0, size_count = 0;
    if (total > 0 && !done)
    {
      const uint64_t stop = total - 1;
      const uint64_t first = stop >= 500 ? stop - 499 : 0;
      MDB_cursor *c = open_cursor(txn.get(), m_block_info, "block_info");
      for (uint64_t h = first; h <= stop; ++h)
      {
        MDB_val k = zero_key(), v{sizeof(h), &h};
        if (const int rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH))
          fail("Failed to get a record from block_info: ", rc);
        require_size(v, 72, "block_info");
        size_sum += u64_at(v.mv_data, 24);
        ++size_count;
      }
    }
    txn.commit();

    if (!done)
    {
      set_batch_transactions(true);
      m_size_sum = size_count ? size_sum / size_count * 500 : 0;
      m_size_count = size_count ? 500 : 0;
      batch_start(txs_batch_blocks, 0);
      struct converting_guard
      {
        bool &flag;
        ~converting_guard() { flag = false; }
      } guard{m_converting_txs};

      MDB_cursor *c_blocks = nullptr, *c_props = nullptr, *c_txs = nullptr;
      uint64_t i = start;
      bool first = true;
      for (;;)
      {
        if (first || i % txs_batch_blocks == 0)
        {
          if (!first)
          {
            progress(i, total);
            MDB_val k = text_key("txblk"), v{sizeof(i), &i};
            if (const int rc = mdb_cursor_put(c_props, &k, &v, 0))
              fail("Failed to update txblk property: ", rc);
            m_batch_txn->commit();
            if (const int rc = mdb_txn_begin(m_environment, nullptr, 0, &m_batch_txn->m_txn))
            {
              m_batch_txn->m_txn = nullptr;
              fail("Failed to create a transaction for the db: ", rc);
            }
            m_write_cursors.clear();
          }
          MDB_txn *const t = m_batch_txn->m_txn;
          c_blocks = open_cursor(t, m_blocks, "blocks");
          c_props = open_cursor(t, m_properties, "properties");
          c_txs = open_cursor(t, old_txs, "txs");
          if (i != 0)
          {
            uint64_t last = i - 1;
            MDB_val k{sizeof(last), &last}, v;
            if (const int rc = mdb_cursor_get(c_blocks, &k, &v, MDB_SET))
              fail("Failed to get a record from blocks: ", rc);
          }
          first = false;
        }
        MDB_val k, v;
        int rc = mdb_cursor_get(c_blocks, &k, &v, MDB_NEXT);
        if (rc == MDB_NOTFOUND)
          break;
        if (rc)
          fail("Failed to get a record from blocks: ", rc);
        block b;
        if (!parse_and_validate_block_from_blob(blobdata_ref(static_cast<const char *>(v.mv_data), v.mv_size), b))
          fail("Failed to parse block from blob retrieved from the db");

        m_converting_height = i;
        m_converting_txs = true;
        const blobdata miner_blob = tx_to_blob(b.miner_tx);
        add_converted_tx(b.miner_tx, miner_blob, nullptr);
        for (const crypto::hash &h : b.tx_hashes)
        {
          MDB_val hk{sizeof(h), const_cast<crypto::hash *>(&h)}, hv;
          if ((rc = mdb_cursor_get(c_txs, &hk, &hv, MDB_SET)))
            fail("Failed to get record from txs: ", rc);
          // A copy: the writers below change pages the value may lie on.
          const blobdata blob(static_cast<const char *>(hv.mv_data), hv.mv_size);
          transaction tx;
          if (!parse_and_validate_tx_from_blob(blobdata_ref(blob.data(), blob.size()), tx))
            fail("Failed to parse tx from blob retrieved from the db");
          add_converted_tx(tx, blob, &h);
          // The writers used other cursors: this one still stands on the
          // record found above.
          if ((rc = mdb_cursor_del(c_txs, 0)))
            fail("Failed to delete a record from txs: ", rc);
        }
        m_converting_txs = false;
        ++i;
      }

      MDB_val k = text_key("txblk"), v;
      const int rc = mdb_cursor_get(c_props, &k, &v, MDB_SET);
      if (rc == 0)
      {
        if (const int r = mdb_cursor_del(c_props, 0))
          fail("Failed to delete a record from props: ", r);
      }
      else if (rc != MDB_NOTFOUND)
        fail("Failed to get a record from props: ", rc);
      batch_stop();
    }

    txn.begin();
    replace_with_temporary(m_environment, txn.get(), old_txs, m_txs, ids, 0, "Failed to delete txs from the db: ",
                           "Failed to open db handle for txs");
    txn.commit();
  }

  // Old transactions belong to no block of the new tables yet (the zero
  // hash); every failure of the writers ends the step as a store failure.
  // Start-up reports and refuses a store failure of the open; anything else
  // the writers throw (an allocation failure, or their plain runtime error
  // for an input of an unknown kind, which the transaction reader refuses
  // before it gets here) would escape start-up instead, so it goes on as a
  // store failure with its own text.
  void BlockchainLMDB::add_converted_tx(const transaction &tx, const blobdata &blob, const crypto::hash *hash)
  {
    try
    {
      add_transaction(crypto::hash{}, std::make_pair(tx, blobdata_ref(blob.data(), blob.size())), hash);
    }
    catch (const DB_EXCEPTION &)
    {
      throw;
    }
    catch (const std::exception &e)
    {
      fail(e.what());
    }
  }

  // ---- 1 -> 2 ----

  void BlockchainLMDB::migrate_1_2()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    opening_line(1);
    MINFO("updating txs_pruned and txs_prunable tables...");
    step_txn txn(m_environment);
    txn.begin();
    const uint64_t txs_count = entries(txn.get(), m_txs, "Failed to query m_txs: ");
    const uint64_t pruned_count = entries(txn.get(), m_txs_pruned, "Failed to query m_txs_pruned: ");
    const uint64_t prunable_count = entries(txn.get(), m_txs_prunable, "Failed to query m_txs_prunable: ");
    entries(txn.get(), m_txs_prunable_hash, "Failed to query m_txs_prunable_hash: ");
    if (pruned_count != prunable_count)
      fail("Mismatched sizes for txs_pruned and txs_prunable");
    // Each split deletes its txs record in the same commit that writes the
    // split records: equal counts mean nothing is left only when txs is
    // empty. A kill half way leaves as many split as not, and the loop
    // below goes on from the count of split ones.
    if (pruned_count == txs_count && txs_count == 0)
    {
      txn.commit();
      MINFO("txs already migrated");
      write_version(m_environment, m_properties, 2);
      return;
    }

    MINFO("updating txs tables:");
    MDB_cursor *c_pruned = nullptr, *c_prunable = nullptr, *c_prunable_hash = nullptr, *c_txs = nullptr;
    for (uint64_t i = 0;;)
    {
      if (i % later_step_batch == 0)
      {
        if (i != 0)
        {
          const uint64_t left = entries(txn.get(), m_txs, "Failed to query m_txs: ");
          progress(i, i + left);
          txn.commit();
          txn.begin();
        }
        c_pruned = open_cursor(txn.get(), m_txs_pruned, "txs_pruned");
        c_prunable = open_cursor(txn.get(), m_txs_prunable, "txs_prunable");
        c_prunable_hash = open_cursor(txn.get(), m_txs_prunable_hash, "txs_prunable_hash");
        c_txs = open_cursor(txn.get(), m_txs, "txs");
        if (i == 0)
          i = pruned_count;
      }
      MDB_val k{sizeof(i), &i}, v;
      int rc = mdb_cursor_get(c_txs, &k, &v, MDB_SET);
      if (rc == MDB_NOTFOUND)
      {
        txn.commit();
        break;
      }
      if (rc)
        fail("Failed to get a record from txs: ", rc);
      const blobdata_ref blob(static_cast<const char *>(v.mv_data), v.mv_size);
      transaction tx;
      if (!parse_and_validate_tx_from_blob(blob, tx))
        fail("Failed to parse tx from blob retrieved from the db");
      std::stringstream ss;
      binary_archive<true> ba(ss);
      if (!tx.serialize_base_binary(ba))
        fail("Failed to serialize pruned tx");
      const std::string pruned = ss.str();
      if (pruned.size() > blob.size())
        fail("Pruned tx is larger than raw tx");
      if (memcmp(pruned.data(), blob.data(), pruned.size()))
        fail("Pruned tx is not a prefix of the raw tx");

      MDB_val id{sizeof(i), &i};
      put_record(c_pruned, id, pruned.data(), pruned.size(), 0, "txs_pruned");
      put_record(c_prunable, id, blob.data() + pruned.size(), blob.size() - pruned.size(), 0, "txs_prunable");
      if (tx.version > 1)
      {
        crypto::hash prunable_hash;
        try
        {
          prunable_hash = get_transaction_prunable_hash(tx);
        }
        catch (const std::exception &e)
        {
          fail(e.what());
        }
        put_record(c_prunable_hash, id, &prunable_hash, sizeof(prunable_hash), 0, "txs_prunable_hash");
      }
      if ((rc = mdb_cursor_del(c_txs, 0)))
        fail("Failed to delete a record from txs: ", rc);
      ++i;
    }
    write_version(m_environment, m_properties, 2);
  }

  // ---- the block_info steps: 2 -> 3, 3 -> 4, 4 -> 5 ----

  // What one of the three steps adds to the shared copy.
  class BlockchainLMDB::block_info_step
  {
  public:
    explicit block_info_step(size_t old_size) : old_size(old_size) {}
    virtual ~block_info_step() = default;
    // Runs in the step's first transaction, once the chain height is known.
    virtual void prepare(MDB_txn *, uint64_t) {}
    // Runs once "block_infn" is open, before the copy.
    virtual void resume(MDB_txn *, MDB_dbi) {}
    virtual void open_more(MDB_txn *) {}
    // `in` holds old_size bytes, `out` old_size + 8.
    virtual void transform(const char *in, char *out) = 0;
    const size_t old_size;
  };

  void BlockchainLMDB::migrate_block_info(uint32_t from, block_info_step &step)
  {
    opening_line(from);
    MINFO("migrating block info:");
    step_txn txn(m_environment);
    txn.begin();
    const uint64_t blocks = entries(txn.get(), m_blocks, "Failed to query m_blocks: ");
    step.prepare(txn.get(), blocks);

    const temp_table info{"block_infn", "block_info", MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED, order_by_u64};
    const MDB_dbi old_info = open_temporary(txn.get(), m_block_info, info, "Failed to open db handle for block_infn");
    step.resume(txn.get(), m_block_info);

    copy_plan p;
    p.batch = later_step_batch;
    p.total = blocks;
    p.new_name = "block_infn";
    p.old_name = "block_info";
    p.count_error = "Failed to query m_block_info: ";
    p.open_more = [&](MDB_txn *t) { step.open_more(t); };
    std::vector<char> record(step.old_size + 8);
    p.convert = [&](MDB_cursor *c, const MDB_val &, const MDB_val &v) {
      require_size(v, step.old_size, "block_info");
      step.transform(static_cast<const char *>(v.mv_data), record.data());
      put_record(c, zero_key(), record.data(), record.size(), MDB_APPENDDUP, "block_infn");
    };
    batch_copy(txn, m_block_info, old_info, p);
    txn.commit();

    // The version goes with the rename: once block_info holds the new form
    // under its own name, no rerun may take its records for old ones.
    txn.begin();
    replace_with_temporary(m_environment, txn.get(), old_info, m_block_info, info, MDB_CREATE,
                           "Failed to delete old block_info table: ", "Failed to open db handle for block_infn");
    put_version(txn.get(), m_properties, from + 1);
    txn.commit();
  }

  void BlockchainLMDB::migrate_2_3()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    // Adds at 72 the number of amount-0 outputs in the blocks up to the
    // record's height, counted from height 0.
    class rct_counts : public block_info_step
    {
    public:
      explicit rct_counts(const BlockchainLMDB &db) : block_info_step(72), m_db(db) {}
      void prepare(MDB_txn *, uint64_t blocks) override
      {
        MDEBUG("enumerating rct outputs...");
        m_counts.assign(blocks, 0);
        // The walk reads the committed outputs in a read transaction of its
        // own; this step changes none of them.
        const bool whole = m_db.for_all_outputs(0, [&](uint64_t height) {
          if (height >= blocks)
          {
            MERROR("Output found claiming height >= blockchain height");
            return false;
          }
          ++m_counts[height];
          return true;
        });
        if (!whole)
          fail("Failed to build rct output distribution");
        for (size_t j = 1; j < m_counts.size(); ++j)
          m_counts[j] += m_counts[j - 1];
      }
      void transform(const char *in, char *out) override
      {
        const uint64_t height = u64_at(in, 0);
        if (height >= m_counts.size())
          fail("Bad height in block_info record");
        memcpy(out, in, 72);
        put_u64(out, 72, m_counts[height]);
      }

    private:
      const BlockchainLMDB &m_db;
      std::vector<uint64_t> m_counts;
    } step(*this);
    migrate_block_info(2, step);
  }

  void BlockchainLMDB::migrate_3_4()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    // Adds at 80 the long-term weight: the block weight until the first
    // block of major version 10, then the weight capped at 1.4 times the
    // median of the last long-term weights (at least the floor).
    class long_term_weights : public block_info_step
    {
    public:
      explicit long_term_weights(const BlockchainLMDB &db) : block_info_step(80), m_db(db) {}
      // A rerun goes on with the window and the flag the records converted
      // before it imply, so that it stores what an unbroken run would.
      void resume(MDB_txn *txn, MDB_dbi converted) override
      {
        MDB_cursor *c = open_cursor(txn, converted, "block_infn");
        MDB_val k, v;
        int rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
        if (rc == MDB_NOTFOUND)
          return;
        if (rc)
          fail("Failed to get a record from block_infn: ", rc);
        require_size(v, 88, "block_infn");
        const uint64_t last_height = u64_at(v.mv_data, 0);
        while (rc == 0 && m_window.size() < long_term_window)
        {
          require_size(v, 88, "block_infn");
          m_window.push_front(u64_at(v.mv_data, 80));
          rc = mdb_cursor_get(c, &k, &v, MDB_PREV);
        }
        if (rc && rc != MDB_NOTFOUND)
          fail("Failed to get a record from block_infn: ", rc);
        mdb_cursor_close(c);
        m_long_term = major_version_above_9(txn, last_height);
      }
      void open_more(MDB_txn *txn) override { m_blocks = open_cursor(txn, m_db.m_blocks, "blocks"); }
      void transform(const char *in, char *out) override
      {
        memcpy(out, in, 80);
        const uint64_t weight = u64_at(in, 24);
        if (!m_long_term)
          m_long_term = major_version_above_9(nullptr, u64_at(in, 0));
        uint64_t long_term = weight;
        if (m_long_term)
        {
          std::vector<uint64_t> copy(m_window.begin(), m_window.end());
          uint64_t median = larch::misc_utils::median(copy);
          if (median < long_term_floor)
            median = long_term_floor;
          long_term = std::min<uint64_t>(weight, median + median * 2 / 5);
        }
        if (m_window.size() == long_term_window)
          m_window.pop_front();
        m_window.push_back(long_term);
        put_u64(out, 80, long_term);
      }

    private:
      // Through the batch's blocks cursor, or a cursor of `txn` when given.
      bool major_version_above_9(MDB_txn *txn, uint64_t height)
      {
        MDB_cursor *c = txn ? open_cursor(txn, m_db.m_blocks, "blocks") : m_blocks;
        MDB_val k{sizeof(height), &height}, v;
        if (const int rc = mdb_cursor_get(c, &k, &v, MDB_SET))
          fail("Failed to query m_blocks: ", rc);
        if (v.mv_size == 0)
          fail("Invalid data from m_blocks");
        const bool above = static_cast<const uint8_t *>(v.mv_data)[0] >= long_term_major_version;
        if (txn)
          mdb_cursor_close(c);
        return above;
      }

      const BlockchainLMDB &m_db;
      MDB_cursor *m_blocks = nullptr;
      std::deque<uint64_t> m_window;
      bool m_long_term = false;
    } step(*this);
    migrate_block_info(3, step);
  }

  void BlockchainLMDB::migrate_4_5()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    // Widens the cumulative difficulty at 32 to 128 bits, low half first;
    // every later field moves on by 8.
    class wide_difficulty : public block_info_step
    {
    public:
      wide_difficulty() : block_info_step(88) {}
      void transform(const char *in, char *out) override
      {
        memcpy(out, in, 40);
        put_u64(out, 40, 0);
        memcpy(out + 48, in + 40, 48);
      }
    } step;
    migrate_block_info(4, step);
  }
}
