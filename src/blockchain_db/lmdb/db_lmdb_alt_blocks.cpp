// Blocks of competing chains, kept in "alt_blocks" under their hash until
// the node switches to their chain or discards them: the 40-byte record
// the chain logic hands over, copied whole, followed by the block's blob.
#include <memory>

#include "blockchain_db/lmdb/db_lmdb.h"
#include "blockchain_db/lmdb/db_lmdb_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain.db.lmdb"

namespace cryptonote
{
  using namespace lmdb_internal;

  // A hash already in the table is an error: the stored record stays as it was and `put_new`
  // throws.
  void BlockchainLMDB::add_alt_block(const crypto::hash &blkid, const alt_block_data_t &data, const blobdata_ref &blob)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    MDB_cursor *c = write_cursor(slot_alt_blocks, __func__);
    // The blob's length is stored nowhere: a 300-byte blob makes a 340-byte value, and readers get
    // the 300 back by subtracting the record size from the value size.
    const size_t size = sizeof(data) + blob.size();
    std::unique_ptr<char[]> value(new char[size]);
    memcpy(value.get(), &data, sizeof(data));
    // An empty blob may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (blob.size())
      memcpy(value.get() + sizeof(data), blob.data(), blob.size());
    put_new(c, val_of(blkid), MDB_val{size, value.get()}, "Attempting to add alternate block that's already in the db",
            "Error adding alternate block to db transaction: ");
  }

  // False means only that the hash is absent, and then neither output is touched; other failures
  // throw. Either pointer may be null when the caller doesn't need that part.
  bool BlockchainLMDB::get_alt_block(const crypto::hash &blkid, alt_block_data_t *data, blobdata *blob)
  {
    MTRACE("BlockchainLMDB:: " << __func__);
    read_scope scope(*this);
    // Points into LMDB's map and holds only while the read transaction lasts, so both parts are
    // copied out before `scope` ends.
    MDB_val v;
    if (!find_by_hash(scope.cursor(slot_alt_blocks), blkid, v,
                      "Error attempting to retrieve alternate block " + hex_of(blkid) + " from the db: ", false))
      return false;
    // Without this check a 39-byte value would wrap the blob length below to a huge number;
    // exactly 40 bytes passes and yields an empty blob.
    if (v.mv_size < sizeof(alt_block_data_t))
      throw0(DB_ERROR("Record size is less than expected"));
    if (data)
      memcpy(data, v.mv_data, sizeof(*data));
    if (blob)
      blob->assign(static_cast<const char *>(v.mv_data) + sizeof(alt_block_data_t), v.mv_size - sizeof(alt_block_data_t));
    return true;
  }

  // Unlike `delete_if_present`, this treats a missing hash as an error: MDB_NOTFOUND takes the
  // same throw as any other failure.
  void BlockchainLMDB::remove_alt_block(const crypto::hash &blkid)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    MDB_cursor *c = write_cursor(slot_alt_blocks, __func__);
    MDB_val k = val_of(blkid);
    MDB_val v;
    int rc = mdb_cursor_get(c, &k, &v, MDB_SET);
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("Error locating alternate block " + hex_of(blkid) + " in the db: ", rc)));
    // Deletes the record the MDB_SET lookup left the cursor on, so nothing may move the cursor in
    // between.
    if ((rc = mdb_cursor_del(c, 0)))
      throw0(DB_ERROR(lmdb_error_text("Error deleting alternate block " + hex_of(blkid) + " from the db: ", rc)));
  }

  uint64_t BlockchainLMDB::get_alt_block_count()
  {
    MTRACE("BlockchainLMDB:: " << __func__);
    read_scope scope(*this);
    scope.cursor(slot_alt_blocks);
    MDB_stat st;
    // LMDB keeps the entry count with the table, so no records are walked; since `put_new` refuses
    // duplicates, entries equal blocks.
    const int rc = mdb_stat(scope.txn(), m_alt_blocks, &st);
    if (rc == MDB_NOTFOUND)
      return 0;
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("Failed to query m_alt_blocks: ", rc)));
    return st.ms_entries;
  }

  // During a batch the emptying joins the batch's transaction and lasts only if that commits;
  // otherwise it gets a transaction of its own, committed here.
  void BlockchainLMDB::drop_alt_blocks()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    mdb_txn_safe txn;
    MDB_txn *in = nullptr;
    if (m_batch_in_progress)
    {
      if (m_writer_thread.load() != std::this_thread::get_id())
        throw0(DB_ERROR_TXN_START(std::string("Attempted to write from the wrong thread in ") + __func__));
      in = m_write_txn.load()->m_txn;
    }
    else
    {
      // LMDB has one writer lock, which a thread cannot take twice: a
      // begin here under this thread's own write transaction would wait
      // for itself.
      if (owns_write_txn())
        throw0(DB_ERROR_TXN_START(std::string("Attempted to start new write txn when write txn already exists in ") +
                                  __func__));
      if (const int rc = begin_with_retry(m_environment, 0, &txn.m_txn))
      {
        txn.m_txn = nullptr;
        throw0(DB_ERROR(lmdb_error_text(std::string("Failed to create a transaction for the db in ") + __func__ + ": ", rc)));
      }
      in = txn.m_txn;
    }
    // The 0 empties the table but keeps it and its handle; a 1 would delete the table and close
    // `m_alt_blocks`.
    if (const int rc = mdb_drop(in, m_alt_blocks, 0))
      throw1(DB_ERROR(lmdb_error_text("Error dropping alternative blocks: ", rc)));
    if (!m_batch_in_progress)
      txn.commit();
  }

  // Returns false as soon as `f` does, and true once the records run out, also for an empty table.
  // The order is that of the hash keys, not of height.
  bool BlockchainLMDB::for_all_alt_blocks(
      std::function<bool(const crypto::hash &, const alt_block_data_t &, const blobdata_ref *)> f,
      bool include_blob) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_alt_blocks);
    return walk_records(c, "Failed to enumerate alt blocks: ", [&](const MDB_val &k, const MDB_val &v) {
      if (v.mv_size < sizeof(alt_block_data_t))
        throw0(DB_ERROR("alt_blocks record is too small"));
      if (k.mv_size != sizeof(crypto::hash))
        throw0(DB_ERROR("Unexpected record size in alt_blocks keys"));
      // The hash is bytes and viewed in place; the record holds 64-bit
      // fields, and LMDB gives no alignment for values, so it is copied.
      const crypto::hash &blkid = *static_cast<const crypto::hash *>(k.mv_data);
      alt_block_data_t data;
      memcpy(&data, v.mv_data, sizeof(data));
      // Stays empty without `include_blob`, yet `f` still gets a non-null pointer to it. When
      // filled it views the map, as the hash does, so `f` must copy whatever it keeps.
      blobdata_ref blob;
      if (include_blob)
        blob = blobdata_ref(static_cast<const char *>(v.mv_data) + sizeof(data), v.mv_size - sizeof(data));
      return f(blkid, data, &blob);
    });
  }
}
