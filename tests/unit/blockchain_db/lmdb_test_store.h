// The LMDB engine with raw access to the "properties" and "blocks" tables through
// its read and write scopes, and the seams (free disk space, thread count,
// the pruning pass's intermediate commits) a test sets.
#pragma once

#include <lmdb.h>
#include <string.h>

#include <functional>
#include <string>

#include "blockchain_db/lmdb/db_lmdb.h"

namespace db_test
{
  class lmdb_test_store : public cryptonote::BlockchainLMDB
  {
  public:
    using BlockchainLMDB::BlockchainLMDB;
    using BlockchainLMDB::pruned_tx_is_v1;
    using BlockchainLMDB::remove_transaction_data;

    // Keys as the store writes them: the text and its NUL.
    void put_property(const std::string &key, const std::string &value)
    {
      MDB_cursor *c = write_cursor(cryptonote::slot_properties, "put_property");
      MDB_val k{key.size() + 1, const_cast<char *>(key.c_str())};
      MDB_val v{value.size(), const_cast<char *>(value.data())};
      if (const int rc = mdb_cursor_put(c, &k, &v, 0))
        throw cryptonote::DB_ERROR(cryptonote::lmdb_error_text("put_property: ", rc));
    }
    void del_property(const std::string &key)
    {
      MDB_cursor *c = write_cursor(cryptonote::slot_properties, "del_property");
      MDB_val k{key.size() + 1, const_cast<char *>(key.c_str())};
      MDB_val v;
      if (mdb_cursor_get(c, &k, &v, MDB_SET) == 0)
        mdb_cursor_del(c, 0);
    }
    bool get_property(const std::string &key, std::string &value) const
    {
      read_scope scope(*this);
      MDB_cursor *c = scope.cursor(cryptonote::slot_properties);
      MDB_val k{key.size() + 1, const_cast<char *>(key.c_str())};
      MDB_val v;
      const int rc = mdb_cursor_get(c, &k, &v, MDB_SET);
      if (rc == MDB_NOTFOUND)
        return false;
      if (rc)
        throw cryptonote::DB_ERROR(cryptonote::lmdb_error_text("get_property: ", rc));
      value.assign(static_cast<const char *>(v.mv_data), v.mv_size);
      return true;
    }
    // The size of a property's value, 0 when absent: a lookup with no copy.
    size_t property_size(const MDB_val &key) const
    {
      read_scope scope(*this);
      MDB_val k = key, v{0, nullptr};
      mdb_cursor_get(scope.cursor(cryptonote::slot_properties), &k, &v, MDB_SET);
      return v.mv_size;
    }
    void put_block_entry(uint64_t height, const std::string &blob)
    {
      MDB_cursor *c = write_cursor(cryptonote::slot_blocks, "put_block_entry");
      MDB_val k{sizeof(height), &height};
      MDB_val v{blob.size(), const_cast<char *>(blob.data())};
      if (const int rc = mdb_cursor_put(c, &k, &v, MDB_APPEND))
        throw cryptonote::DB_ERROR(cryptonote::lmdb_error_text("put_block_entry: ", rc));
    }
    // Any record into any table, in the write transaction this thread holds.
    void put_raw(cryptonote::cursor_slot slot, const std::string &key, const std::string &value, unsigned flags = 0)
    {
      MDB_cursor *c = write_cursor(slot, "put_raw");
      MDB_val k{key.size(), const_cast<char *>(key.data())};
      MDB_val v{value.size(), const_cast<char *>(value.data())};
      if (const int rc = mdb_cursor_put(c, &k, &v, flags))
        throw cryptonote::DB_ERROR(cryptonote::lmdb_error_text("put_raw: ", rc));
    }
    // Deletes the record under `key` of a table with one record per key,
    // in the write transaction this thread holds; false when there is none.
    bool del_raw(cryptonote::cursor_slot slot, const std::string &key)
    {
      MDB_cursor *c = write_cursor(slot, "del_raw");
      MDB_val k{key.size(), const_cast<char *>(key.data())};
      MDB_val v;
      if (mdb_cursor_get(c, &k, &v, MDB_SET))
        return false;
      if (const int rc = mdb_cursor_del(c, 0))
        throw cryptonote::DB_ERROR(cryptonote::lmdb_error_text("del_raw: ", rc));
      return true;
    }
    // Points the writer's cursor of `slot` at the table of `other`, in the
    // write transaction this thread holds: a duplicate lookup through it
    // then fails as on a damaged table, rather than finding nothing.
    void misroute_write_cursor(cryptonote::cursor_slot slot, cryptonote::cursor_slot other)
    {
      write_cursor(slot, "misroute_write_cursor");
      MDB_cursor *c = nullptr;
      if (const int rc = mdb_cursor_open(m_write_txn.load()->m_txn, table_of(other), &c))
        throw cryptonote::DB_ERROR(cryptonote::lmdb_error_text("misroute_write_cursor: ", rc));
      m_write_cursors.slots[slot] = c;
    }
    uint64_t added_weight_sum() const { return m_size_sum; }
    uint32_t added_block_count() const { return m_size_count; }

    // A reader that fails after it has begun its transaction.
    void read_and_throw() const
    {
      read_scope scope(*this);
      scope.cursor(cryptonote::slot_properties);
      throw cryptonote::DB_ERROR("reader failed");
    }

    MDB_env *environment() const { return m_environment; }
    unsigned environment_flags() const
    {
      unsigned flags = 0;
      mdb_env_get_flags(m_environment, &flags);
      return flags;
    }
    uint64_t map_size() const
    {
      MDB_envinfo info;
      mdb_env_info(m_environment, &info);
      return info.me_mapsize;
    }
    // Shrinks this process's map to the data in use: a store grown by
    // another process then no longer fits it.
    void shrink_map() { mdb_env_set_mapsize(m_environment, 1); }

    std::function<void()> on_pruning_checkpoint;

    bool space_known = true;
    uint64_t free_space = uint64_t(1) << 40;
    unsigned threads = 8;

  protected:
    bool available_space(uint64_t &bytes) const override
    {
      bytes = free_space;
      return space_known;
    }
    unsigned max_concurrency() const override { return threads; }
    void pruning_checkpoint_committed() override
    {
      if (on_pruning_checkpoint)
        on_pruning_checkpoint();
    }
  };
}
