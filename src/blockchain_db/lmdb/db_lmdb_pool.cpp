// The node's transaction pool in the chain store: a fixed 192-byte record
// per transaction in "txpool_meta" and its blob in "txpool_blob", both
// under the transaction hash. Presence tests, category checks and counts
// read the records only; a blob is touched only when one is asked for.
#include "blockchain_db/lmdb/db_lmdb.h"
#include "blockchain_db/lmdb/db_lmdb_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Pool entries are kept as pairs: adding and removing work on both tables under one hash, while an
// update replaces the record and leaves the blob alone. Writers get their cursors from
// write_cursor, and readers get theirs from a read_scope that lives as long as the method, so
// results are copied out before it ends. Questions about a category are settled by the relay
// method in the record, handed to matches_category, before any blob is fetched. Lookups and counts
// skip that test for the category all.
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain.db.lmdb"

namespace cryptonote
{
  using namespace lmdb_internal;

  namespace
  {
    // Only a whole record is read: a damaged or foreign store's value of
    // another length is refused before any byte of it is.
    void require_meta_size(const MDB_val &v)
    {
      if (v.mv_size != sizeof(txpool_tx_meta_t))
        throw0(DB_ERROR("Unexpected record size in txpool_meta"));
    }

    // The relay method from the four flag bytes at offset 112 of a stored
    // record, read in place.
    relay_method relay_method_of(const MDB_val &v)
    {
      require_meta_size(v);
      // The rest of the record stays zero, so the answer may depend on nothing outside the four
      // copied bytes, 112 to 115. A flag that get_relay_method consults but that lies elsewhere in
      // the record would read as zero here, whatever is stored.
      txpool_tx_meta_t flags{};
      constexpr size_t at = offsetof(txpool_tx_meta_t, kept_by_block);
      memcpy(reinterpret_cast<char *>(&flags) + at, static_cast<const char *>(v.mv_data) + at, 4);
      return flags.get_relay_method();
    }

    bool category_is_all(relay_category category) { return category == relay_category::all; }
  }

  void BlockchainLMDB::add_txpool_tx(const crypto::hash &txid, const blobdata_ref &blob, const txpool_tx_meta_t &meta)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    MDB_cursor *c_meta = write_cursor(slot_txpool_meta, __func__);
    MDB_cursor *c_blob = write_cursor(slot_txpool_blob, __func__);
    // The record goes in before the blob. If the second put throws, nothing here takes the first
    // one back, so undoing it falls to whoever ends the write transaction.
    put_new(c_meta, val_of(txid), val_of(meta), "Attempting to add txpool tx metadata that's already in the db",
            "Error adding txpool tx metadata to db transaction: ");
    put_new(c_blob, val_of(txid), MDB_val{blob.size(), const_cast<char *>(blob.data())},
            "Attempting to add txpool tx blob that's already in the db", "Error adding txpool tx blob to db transaction: ");
  }

  void BlockchainLMDB::update_txpool_tx(const crypto::hash &txid, const txpool_tx_meta_t &meta)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    MDB_cursor *c_meta = write_cursor(slot_txpool_meta, __func__);
    write_cursor(slot_txpool_blob, __func__);
    MDB_val k = val_of(txid);
    MDB_val v;
    int rc = mdb_cursor_get(c_meta, &k, &v, MDB_SET);
    // MDB_NOTFOUND is not zero, so a hash without a record throws as well: an update never creates
    // an entry. The lookup also places the cursor on the record that the next step deletes.
    if (rc)
      throw1(DB_ERROR(lmdb_error_text("Error finding txpool tx meta to update: ", rc)));
    if ((rc = mdb_cursor_del(c_meta, 0)))
      throw1(DB_ERROR(lmdb_error_text("Error adding removal of txpool tx metadata to db transaction: ", rc)));
    k = val_of(txid);
    // Until here v pointed at the stored record, which has just been deleted. It has to be set to
    // the caller's meta before the put.
    v = val_of(meta);
    if ((rc = mdb_cursor_put(c_meta, &k, &v, 0)))
      throw1(DB_ERROR(lmdb_error_text("Error adding txpool tx metadata to db transaction: ", rc)));
  }

  void BlockchainLMDB::remove_txpool_tx(const crypto::hash &txid)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    MDB_cursor *c_meta = write_cursor(slot_txpool_meta, __func__);
    MDB_cursor *c_blob = write_cursor(slot_txpool_blob, __func__);
    // Both halves go together. A record left without its blob would make for_all_txpool_txes throw
    // when blobs are asked for.
    delete_if_present(c_meta, txid, "Error finding txpool tx meta to remove: ",
                      "Error adding removal of txpool tx metadata to db transaction: ");
    delete_if_present(c_blob, txid, "Error finding txpool tx blob to remove: ",
                      "Error adding removal of txpool tx blob to db transaction: ");
  }

  bool BlockchainLMDB::get_txpool_tx_meta(const crypto::hash &txid, txpool_tx_meta_t &meta) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_val v;
    // On a miss the caller's meta is left as it was.
    if (!find_by_hash(scope.cursor(slot_txpool_meta), txid, v, "Error finding txpool tx meta: ", true))
      return false;
    meta = record_of<txpool_tx_meta_t>(v, "txpool_meta");
    return true;
  }

  bool BlockchainLMDB::txpool_has_tx(const crypto::hash &txid, relay_category category) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_val v;
    if (!find_by_hash(scope.cursor(slot_txpool_meta), txid, v, "Error finding txpool tx meta: ", true))
      return false;
    // For the category all, presence is enough and the record's bytes are not looked at, not even
    // its length.
    return category_is_all(category) || matches_category(relay_method_of(v), category);
  }

  uint64_t BlockchainLMDB::get_txpool_tx_count(relay_category category) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    if (category_is_all(category))
    {
      MDB_stat st;
      if (const int rc = mdb_stat(scope.txn(), m_txpool_meta, &st))
        throw0(DB_ERROR(lmdb_error_text("Failed to query m_txpool_meta: ", rc)));
      // The table holds one entry per transaction, so LMDB's own entry count answers without a
      // walk.
      return st.ms_entries;
    }
    MDB_cursor *c = scope.cursor(slot_txpool_meta);
    scope.cursor(slot_txpool_blob);
    uint64_t count = 0;
    walk_records(c, "Failed to enumerate txpool tx metadata: ", [&](const MDB_val &, const MDB_val &v) {
      // A match adds 1 and a mismatch 0. With five records of which two match, the result is 2,
      // where the category all would give 5.
      count += matches_category(relay_method_of(v), category);
      return true;
    });
    return count;
  }

  bool BlockchainLMDB::get_txpool_tx_blob(const crypto::hash &txid, blobdata &bd, relay_category category) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c_blob = scope.cursor(slot_txpool_blob);
    MDB_val v;
    // A false return can mean no record, a record of another category, or no blob, and bd is
    // unchanged in each case. For the category all the record is not consulted, so the blob's
    // presence alone decides.
    if (!category_is_all(category))
    {
      if (!find_by_hash(scope.cursor(slot_txpool_meta), txid, v, "Error finding txpool tx meta: ", true))
        return false;
      if (!matches_category(relay_method_of(v), category))
        return false;
    }
    if (!find_by_hash(c_blob, txid, v, "Error finding txpool tx blob: ", true))
      return false;
    // LMDB hands out a pointer into its map that holds only while the read transaction lasts,
    // hence the copy.
    bd.assign(static_cast<const char *>(v.mv_data), v.mv_size);
    return true;
  }

  blobdata BlockchainLMDB::get_txpool_tx_blob(const crypto::hash &txid, relay_category category) const
  {
    blobdata bd;
    // Turns the other overload's false into an exception, so a transaction outside the category is
    // reported just like an absent one.
    if (!get_txpool_tx_blob(txid, bd, category))
      throw1(DB_ERROR("Tx not found in txpool: "));
    return bd;
  }

  bool BlockchainLMDB::for_all_txpool_txes(
      std::function<bool(const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *)> f, bool include_blob,
      relay_category category) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c_meta = scope.cursor(slot_txpool_meta);
    MDB_cursor *c_blob = scope.cursor(slot_txpool_blob);
    return walk_records(c_meta, "Failed to enumerate txpool tx metadata: ", [&](const MDB_val &k, const MDB_val &v) {
      // LMDB gives no alignment for values: the record is copied rather
      // than viewed in place.
      const txpool_tx_meta_t meta = record_of<txpool_tx_meta_t>(v, "txpool_meta");
      if (!matches_category(meta.get_relay_method(), category))
        return true;
      const crypto::hash txid = record_of<crypto::hash>(k, "txpool_meta keys");
      blobdata_ref blob;
      if (include_blob)
      {
        MDB_val bv;
        // A missing blob is an error here, not a skip, since the walk has just found the record it
        // belongs to.
        if (!find_by_hash(c_blob, txid, bv, "Failed to enumerate txpool tx blob: ", false))
          throw0(DB_ERROR("Failed to find txpool tx blob to match metadata"));
        blob = blobdata_ref(static_cast<const char *>(bv.mv_data), bv.mv_size);
      }
      // The blob pointer is never null. Without include_blob it points to a default-constructed
      // view, so f cannot use a null test to tell whether blobs were requested. With it, the view
      // refers to LMDB's memory, and f must copy the bytes it wants to keep.
      return f(txid, meta, &blob);
    });
  }
}
