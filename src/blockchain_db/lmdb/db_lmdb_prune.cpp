// Pruning: a pruned store keeps the prunable part of a transaction only
// for the newest blocks, for one stripe of 4096 blocks in every eight, and
// for every version 1 transaction (whose signatures are not prunable).
// The pass runs in write transactions of its own and commits after every
// 4096 deletions, so a run that is cut short keeps what it did and a later
// run carries on from there.
#include <chrono>

#include "blockchain_db/lmdb/db_lmdb.h"
#include "blockchain_db/lmdb/db_lmdb_internal.h"
#include "common/pruning.h"
#include "cryptonote_basic/block_utils.h"
#include "string_tools.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Pruning, updating and checking share prune_worker, which settles the store's seed, picks one of
// two walks and logs a summary. A prune or a check visits each record of tx_indices; an update
// visits only the tip table, which lists transactions that were too recent to prune when they were
// entered. In both walks kept() decides by block height and transaction version, and prune_one
// deletes. The cursors belong to the current write transaction, so each checkpoint must reopen
// them and find its place again. prune_outputs stands apart: it removes one amount's outputs from
// two tables and leaves the commit to others.
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain.db.lmdb"

namespace cryptonote
{
  using namespace lmdb_internal;

  namespace
  {
    // The mode travels as a plain int, because a class declared in a header cannot name an enum
    // from this unnamed namespace.
    enum prune_mode
    {
      // Creates the seed when the store has none, then walks every transaction.
      prune_mode_prune = 0,
      // Handles only tip entries that have grown old enough; does nothing on a store without a
      // seed.
      prune_mode_update = 1,
      // Compares the tables with the seed and logs differences; it writes no record.
      prune_mode_check = 2,
    };

    // Counts deleted prunable records, not records visited, so a long stretch with nothing to
    // delete causes no commits.
    constexpr uint64_t commit_every = 4096;

    // Sums the table's branch, leaf and overflow pages as the given transaction sees them, its own
    // uncommitted deletions included. The page size comes back through the reference.
    uint64_t page_count(MDB_txn *txn, MDB_dbi dbi, uint32_t &page_size)
    {
      MDB_stat st;
      if (const int rc = mdb_stat(txn, dbi, &st))
        throw0(DB_ERROR(lmdb_error_text("Failed to query m_txs_prunable: ", rc)));
      page_size = st.ms_psize;
      return st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages;
    }

    void open_cursor(MDB_txn *txn, MDB_dbi dbi, MDB_cursor **c, const char *table)
    {
      if (const int rc = mdb_cursor_open(txn, dbi, c))
        throw0(DB_ERROR(lmdb_error_text(std::string("Failed to open a cursor for ") + table + ": ", rc)));
    }
  }

  // Looks the transaction id up in the table the cursor is open on. A missing record throws like
  // any other error, since without the pruned part the version cannot be told and deleting on a
  // guess could not be undone.
  bool BlockchainLMDB::pruned_tx_is_v1(MDB_cursor *cursor, MDB_val *key) const
  {
    MDB_val v;
    if (const int rc = mdb_cursor_get(cursor, key, &v, MDB_SET))
      throw0(DB_ERROR(lmdb_error_text("Failed to find transaction pruned data: ", rc)));
    // An empty value is refused here so that the version test has at least one byte to read.
    if (v.mv_size == 0)
      throw0(DB_ERROR("Invalid transaction pruned data"));
    return is_v1_tx_blob(blobdata_ref(static_cast<const char *>(v.mv_data), v.mv_size));
  }

  // With a seed that names no stripe, a store pruned before keeps its stripe and a fresh one gets
  // a random stripe.
  bool BlockchainLMDB::prune_blockchain(uint32_t pruning_seed) { return prune_worker(prune_mode_prune, pruning_seed); }

  // Seed 0 stands for "use the stored one"; this never starts pruning on a full store.
  bool BlockchainLMDB::update_pruning() { return prune_worker(prune_mode_update, 0); }

  // Returns true even when differences were found: they go to the log, and only database errors
  // throw.
  bool BlockchainLMDB::check_pruning() { return prune_worker(prune_mode_check, 0); }

  // Order matters here: the seed is validated or created first, then the cursors are opened, then
  // one walk runs, and the page count is taken again before the last commit.
  bool BlockchainLMDB::prune_worker(int mode, uint32_t pruning_seed)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    // Zero is let through because callers without a stripe of their own pass seed 0. Other values
    // must match the one layout this store supports.
    const uint32_t log_stripes = tools::get_seed_log_stripes(pruning_seed);
    if (log_stripes && log_stripes != tools::PRUNING_LOG_STRIPES)
      throw0(DB_ERROR("Pruning seed not in range"));
    uint32_t stripe = tools::get_seed_stripe(pruning_seed);
    // Stripes count from 1 to 8, with 0 for "none given", so 8 passes and 9 throws.
    if (stripe > (1u << tools::PRUNING_LOG_STRIPES))
      throw0(DB_ERROR("Pruning seed not in range"));
    require_open();
    // Its own begin would wait at LMDB's writer lock for the transaction
    // this thread already holds.
    if (owns_write_txn())
      throw0(DB_ERROR_TXN_START(std::string("Attempted to start new write txn when write txn already exists in ") +
                                __func__));

    const auto started = std::chrono::steady_clock::now();
    const bool checking = mode == prune_mode_check;
    // Counted, so that a map resize waits for the pass rather than pulling
    // the map from under it.
    mdb_txn_safe txn;
    // Used for the first transaction and again after each checkpoint, always filling the same
    // wrapper.
    auto begin = [&] {
      if (const int rc = begin_with_retry(m_environment, 0, &txn.m_txn))
      {
        // Clears the handle before throwing, so that unwinding does not meet a stale transaction
        // pointer.
        txn.m_txn = nullptr;
        throw0(DB_ERROR(lmdb_error_text("Failed to create a transaction for the db: ", rc)));
      }
    };
    begin();

    uint32_t page_size = 0;
    // Taken before the first deletion, as the baseline for the freed pages in the summary.
    const uint64_t pages_before = page_count(txn.m_txn, m_txs_prunable, page_size);

    bool walk_tip_table = false;
    MDB_val k = text_key("pruning_seed");
    MDB_val v;
    int rc = mdb_get(txn.m_txn, m_properties, &k, &v);
    if (rc == MDB_NOTFOUND)
    {
      // No seed means the store was never pruned, so an update or a check succeeds with nothing
      // done.
      if (mode != prune_mode_prune)
      {
        txn.abort();
        MDEBUG("Pruning not enabled, nothing to do");
        return true;
      }
      if (stripe == 0)
        stripe = tools::get_random_stripe();
      pruning_seed = tools::make_pruning_seed(stripe, tools::PRUNING_LOG_STRIPES);
      v = val_of(pruning_seed);
      // The seed is written in the same transaction as the first deletions, so no commit can hold
      // pruned data without the seed that explains it.
      if (mdb_put(txn.m_txn, m_properties, &k, &v, 0))
        throw0(DB_ERROR("Failed to save pruning seed"));
    }
    else if (rc == 0)
    {
      if (v.mv_size != sizeof(uint32_t))
        throw0(DB_ERROR("Failed to retrieve or create pruning seed: unexpected value size"));
      // Copied out because the value LMDB returns lies in its map and need not be aligned for a
      // uint32_t.
      uint32_t stored;
      memcpy(&stored, v.mv_data, sizeof(stored));
      // No stripe was asked for: take the stored one. A stripe that was asked for must equal the
      // stored one, because the parts belonging to another stripe may already be deleted.
      if (stripe == 0)
      {
        stripe = tools::get_seed_stripe(stored);
        if (stripe == 0)
          throw0(DB_ERROR("Blockchain already pruned with different base"));
      }
      else if (stored == 0 || tools::get_seed_stripe(stored) != stripe)
        throw0(DB_ERROR("Blockchain already pruned with different seed"));
      if (tools::get_seed_log_stripes(stored) != tools::PRUNING_LOG_STRIPES)
        throw0(DB_ERROR("Blockchain already pruned with different base"));
      // A damaged store's seed may name a stripe that 8 stripes do not have.
      if (stripe > (1u << tools::PRUNING_LOG_STRIPES))
        throw0(DB_ERROR("Pruning seed not in range"));
      pruning_seed = tools::make_pruning_seed(stripe, tools::PRUNING_LOG_STRIPES);
      // Only an update can rely on the tip table alone; prune and check need the full walk.
      walk_tip_table = mode == prune_mode_update;
    }
    else
      throw0(DB_ERROR(lmdb_error_text("Failed to retrieve or create pruning seed: ", rc)));

    MINFO((checking ? "Checking blockchain pruning..." : "Pruning blockchain..."));

    // c_indices stays null when the tip table is walked, and that branch neither uses nor closes
    // it.
    MDB_cursor *c_pruned, *c_prunable, *c_tip, *c_indices = nullptr;
    auto open_cursors = [&] {
      open_cursor(txn.m_txn, m_txs_pruned, &c_pruned, "txs_pruned");
      open_cursor(txn.m_txn, m_txs_prunable, &c_prunable, "txs_prunable");
      open_cursor(txn.m_txn, m_txs_prunable_tip, &c_tip, "txs_prunable_tip");
      if (!walk_tip_table)
        open_cursor(txn.m_txn, m_tx_indices, &c_indices, "tx_indices");
    };
    open_cursors();

    MDB_stat blocks_stat;
    if ((rc = mdb_stat(txn.m_txn, m_blocks, &blocks_stat)))
      throw0(DB_ERROR(lmdb_error_text("Failed to query m_blocks: ", rc)));
    // The number of records in the blocks table serves as the chain height, one above the newest
    // block's height. It is read once and holds for the whole pass.
    const uint64_t blockchain_height = blocks_stat.ms_entries;

    uint64_t n_total_records = 0, n_prunable_records = 0, n_pruned_records = 0, n_bytes = 0, commit_counter = 0;
    const std::string seed_hex = larch::string_tools::uint32_to_hex_string(pruning_seed);
    // The height test comes first because it needs no database read; the version is looked up only
    // for blocks the seed would prune.
    auto kept = [&](uint64_t block_height, uint64_t tx_id) {
      if (tools::has_unpruned_block(block_height, blockchain_height, pruning_seed))
        return true;
      MDB_val id = val_of(tx_id);
      return pruned_tx_is_v1(c_pruned, &id);
    };
    // LMDB closes a write transaction's cursors when it commits, so the old pointers are dead
    // after this and are replaced, not closed. The new cursors have no position: the calling loop
    // must set one before it goes on.
    auto checkpoint = [&] {
      MDEBUG("Committing txn at checkpoint...");
      txn.commit();
      pruning_checkpoint_committed();
      begin();
      open_cursors();
      commit_counter = 0;
    };
    // Deletes the transaction's prunable part when it is still there.
    auto prune_one = [&](uint64_t block_height, uint64_t tx_id, const char *find_error) {
      // Counts each transaction that should be pruned, including those found already pruned, while
      // n_pruned_records counts only real deletions.
      ++n_prunable_records;
      MDB_val id = val_of(tx_id);
      MDB_val data;
      const int found = mdb_cursor_get(c_prunable, &id, &data, MDB_SET);
      if (found == MDB_NOTFOUND)
      {
        MDEBUG("Already pruned at height " << block_height << "/" << blockchain_height);
        return;
      }
      if (found)
        throw0(DB_ERROR(lmdb_error_text(find_error, found)));
      MDEBUG("Pruning at height " << block_height << "/" << blockchain_height);
      ++n_pruned_records;
      // Key and value sizes are added up before the deletion, while the cursor is still on the
      // record.
      n_bytes += id.mv_size + data.mv_size;
      if (const int del = mdb_cursor_del(c_prunable, 0))
        throw0(DB_ERROR(lmdb_error_text("Failed to delete transaction prunable data: ", del)));
      ++commit_counter;
    };

    if (walk_tip_table)
    {
      MDB_val tk, tv;
      for (MDB_cursor_op op = MDB_FIRST;;)
      {
        rc = mdb_cursor_get(c_tip, &tk, &tv, op);
        op = MDB_NEXT;
        if (rc == MDB_NOTFOUND)
          break;
        if (rc)
          throw0(DB_ERROR(lmdb_error_text("Failed to enumerate transactions: ", rc)));
        const uint64_t tx_id = record_of<uint64_t>(tk, "txs_prunable_tip");
        const uint64_t block_height = record_of<uint64_t>(tv, "txs_prunable_tip");
        // The tip length is added to the block height, not subtracted from the chain height, which
        // would wrap around on a chain shorter than the tip. Entries still inside the tip stay in
        // the table for a later update.
        if (block_height + tools::PRUNING_TIP_BLOCKS >= blockchain_height)
          continue;
        ++n_total_records;
        if (!kept(block_height, tx_id))
          prune_one(block_height, tx_id, "Failed to find transaction prunable data: ");
        // The tip entry goes whether or not the data was kept, since its block has left the tip
        // and the decision is final. LMDB then lets MDB_NEXT return the entry after the deleted
        // one.
        if ((rc = mdb_cursor_del(c_tip, 0)))
          throw0(DB_ERROR(lmdb_error_text("Failed to delete transaction tip data: ", rc)));
        if (commit_counter >= commit_every)
        {
          checkpoint();
          // The entries handled so far are gone: the fresh cursor starts
          // from the first that is left.
          op = MDB_FIRST;
        }
      }
    }
    else
    {
      MDB_val ik = zero_key(), iv;
      // The records are duplicates under one zero key, and MDB_NEXT steps through them one at a
      // time.
      for (MDB_cursor_op op = MDB_FIRST;; op = MDB_NEXT)
      {
        rc = mdb_cursor_get(c_indices, &ik, &iv, op);
        if (rc == MDB_NOTFOUND)
          break;
        if (rc)
          throw0(DB_ERROR(lmdb_error_text("Failed to enumerate transactions: ", rc)));
        ++n_total_records;
        const tx_index_t ti = record_of<tx_index_t>(iv, "tx_indices");
        const uint64_t block_height = ti.data.block_id;
        const uint64_t tx_id = ti.data.tx_id;
        // Prune mode enters recent transactions in the tip table, where a later update finds them.
        // Entering one that is already there is no error, so the pass can be repeated.
        if (block_height + tools::PRUNING_TIP_BLOCKS >= blockchain_height)
        {
          MDB_val id = val_of(tx_id);
          MDB_val h = val_of(block_height);
          if (checking)
          {
            rc = mdb_cursor_get(c_tip, &id, &h, MDB_SET);
            if (rc == MDB_NOTFOUND)
              MERROR("Transaction not found in prunable tip table for height " << block_height << "/"
                                                                                << blockchain_height << ", seed "
                                                                                << seed_hex);
          }
          else
            rc = mdb_cursor_put(c_tip, &id, &h, 0);
          // A missing entry can only come from the check above, which has already logged it.
          if (rc && rc != MDB_NOTFOUND)
            throw0(DB_ERROR(lmdb_error_text("Error looking for transaction prunable data: ", rc)));
        }
        if (!kept(block_height, tx_id))
        {
          if (checking)
          {
            MDB_val id = val_of(tx_id), data;
            rc = mdb_cursor_get(c_prunable, &id, &data, MDB_SET);
            if (rc && rc != MDB_NOTFOUND)
              throw0(DB_ERROR(lmdb_error_text("Error looking for transaction prunable data: ", rc)));
            if (rc == 0)
              MERROR("Prunable data found for pruned height " << block_height << "/" << blockchain_height << ", seed "
                                                               << seed_hex);
          }
          else
            prune_one(block_height, tx_id, "Error looking for transaction prunable data: ");
        }
        else if (checking)
        {
          // The opposite check: a transaction that must be kept has to have its prunable part.
          MDB_val id = val_of(tx_id), data;
          rc = mdb_cursor_get(c_prunable, &id, &data, MDB_SET);
          if (rc && rc != MDB_NOTFOUND)
            throw0(DB_ERROR(lmdb_error_text("Error looking for transaction prunable data: ", rc)));
          if (rc == MDB_NOTFOUND)
            MERROR("Prunable data not found for unpruned height " << block_height << "/" << blockchain_height
                                                                   << ", seed " << seed_hex);
        }
        if (!checking && commit_counter >= commit_every)
        {
          checkpoint();
          // Back to the record just handled, found by its whole value.
          ik = zero_key();
          iv = val_of(ti);
          // With the cursor back on this record, the loop's MDB_NEXT goes on to the following one,
          // so none is skipped or counted twice.
          if ((rc = mdb_cursor_get(c_indices, &ik, &iv, MDB_GET_BOTH)))
            throw0(DB_ERROR(lmdb_error_text("Failed to restore cursor for tx_indices: ", rc)));
        }
      }
      mdb_cursor_close(c_indices);
    }

    // Read inside the last transaction, so deletions not yet committed are counted too.
    const uint64_t pages_after = page_count(txn.m_txn, m_txs_prunable, page_size);
    // These must be closed before the commit, which frees any write cursor still open.
    mdb_cursor_close(c_pruned);
    mdb_cursor_close(c_prunable);
    mdb_cursor_close(c_tip);
    txn.commit();

    // Deleting records never adds pages to the table; should LMDB ever count
    // more after than before, the summary says none were freed rather than
    // print a count wrapped around 2^64.
    const uint64_t freed_pages = pages_before > pages_after ? pages_before - pages_after : 0;
    const uint64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // In a check only n_total_records moves, so the other record counts and the pruned size show
    // as zero.
    MINFO((checking ? "Checked" : "Pruned") << " blockchain in " << elapsed << " ms: " << (n_bytes / 1024.0f / 1024.0f)
                                            << " MB (" << (freed_pages * page_size / 1024.0f / 1024.0f)
                                            << " MB) pruned in " << n_pruned_records << " records (" << freed_pages
                                            << "/" << pages_before << " " << page_size << " byte pages), "
                                            << n_prunable_records << "/" << n_total_records << " pruned records");
    return true;
  }

  // Deletes every output of one amount, first from output_amounts and then, by output id, from
  // output_txs. An amount with no outputs is left alone. There is no commit here, so both tables
  // change together in the transaction the cursors belong to.
  void BlockchainLMDB::prune_outputs(uint64_t amount)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    MDB_cursor *c_amounts = write_cursor(slot_output_amounts, __func__);
    MDB_cursor *c_txs = write_cursor(slot_output_txs, __func__);
    MINFO("Pruning outputs for amount " << amount);

    MDB_val k = val_of(amount);
    MDB_val v;
    int rc = mdb_cursor_get(c_amounts, &k, &v, MDB_SET);
    if (rc == MDB_NOTFOUND)
      return;
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("Error looking up outputs: ", rc)));
    size_t count = 0;
    mdb_cursor_count(c_amounts, &count);
    MINFO(count << " outputs found");

    // The ids are copied first because deleting the amount's records also removes the only list of
    // which output_txs records to delete.
    std::vector<uint64_t> output_ids;
    output_ids.reserve(count);
    for (;;)
    {
      // Just a lower bound of 16 bytes, enough to read the id: records of amount 0 and of other
      // amounts differ in size.
      if (v.mv_size < 2 * sizeof(uint64_t))
        throw0(DB_ERROR("Unexpected record size in output_amounts"));
      const uint64_t output_id = u64_at(v.mv_data, offsetof(amount_output_t, output_id));
      MDEBUG("output id " << output_id);
      output_ids.push_back(output_id);
      rc = mdb_cursor_get(c_amounts, &k, &v, MDB_NEXT_DUP);
      if (rc == MDB_NOTFOUND)
        break;
      if (rc)
        throw0(DB_ERROR(lmdb_error_text("Error counting outputs: ", rc)));
    }
    if (output_ids.size() != count)
      throw0(DB_ERROR("Unexpected number of outputs"));
    // The cursor is still on the amount's key, and MDB_NODUPDATA removes all its duplicates in one
    // call.
    if ((rc = mdb_cursor_del(c_amounts, MDB_NODUPDATA)))
      throw0(DB_ERROR(lmdb_error_text("Error deleting outputs: ", rc)));

    for (const uint64_t output_id : output_ids)
    {
      MDB_val ok = zero_key();
      MDB_val ov = val_of(output_id);
      // A missing output_txs record throws, as the two tables are expected to hold the same
      // outputs.
      if ((rc = mdb_cursor_get(c_txs, &ok, &ov, MDB_GET_BOTH)))
        throw0(DB_ERROR(lmdb_error_text("Error looking up output: ", rc)));
      if ((rc = mdb_cursor_del(c_txs, 0)))
        throw0(DB_ERROR(lmdb_error_text("Error deleting output: ", rc)));
    }
  }
}
