/*
 * Implements the chain database on an LMDB environment: blocks, transactions, outputs, key images
 * and fork versions live in named tables that queries and writes walk through cursors. Reads go
 * through a read_scope, which reuses one read transaction per thread and opening, or the write
 * transaction when the calling thread owns it. The record writers need a transaction begun by
 * block_wtxn_start or batch_start and take their cursors from write_cursor, which checks the
 * owner. A process-wide count of running transactions and a gate let a map resize wait until none
 * is left. While add_block runs, a memo carries the height, the counts and the pruning seed from
 * one writer to the next.
 */
#include "blockchain_db/lmdb/db_lmdb.h"
#include "blockchain_db/lmdb/db_lmdb_internal.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <boost/filesystem.hpp>

#include "common/util.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "platform/files.h"
#include "ringct/rctCommitments.h"
#include "serialization/binary_archive.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Replaces whatever category the headers set, so the log lines below carry this one.
// get_output_key also asks for this category's trace level before it reads the clock.
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain.db.lmdb"

namespace cryptonote
{
  using namespace lmdb_internal;

  namespace
  {
    // Share of the map in use at which map_needs_growth asks for more, even without a size
    // threshold. As a float it lies slightly below 0.9, so 900 used of 1000 already passes the
    // test.
    constexpr float resize_percent = 0.9f;
    // Window for the average block size: get_estimated_batch_size uses the running sum only once
    // it covers this many added blocks, and otherwise reads the weights of up to this many stored
    // ones.
    constexpr uint64_t resize_check_blocks = 500;

    // Taken from the steady clock, so a change of the system time cannot make a measured span
    // negative. The zero point is arbitrary: only the difference of two readings means anything.
    uint64_t monotonic_ms()
    {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    }

    // A write transaction is ended only where one is open, and only by the
    // thread that opened it.
    void require_held_write_txn(bool exists, bool held_here, const char *action, const char *caller)
    {
      // Existence is tested before ownership because the recorded owner outlives its transaction:
      // the last writer would pass the thread test with nothing left to end.
      if (!exists)
        throw0(DB_ERROR_TXN_START(std::string("Attempted to ") + action + " write txn when no such txn exists in " +
                                  caller));
      // Both callers are ended transactions' own methods, so a wrong thread is stopped here before
      // it touches a handle that LMDB ties to its creator.
      if (!held_here)
        throw0(DB_ERROR_TXN_START(std::string("Attempted to ") + action + " write txn from the wrong thread in " +
                                  caller));
    }

    // Every thread's count of the counted transactions it holds; the
    // process-wide sum is num_active_txns.
    thread_local uint64_t num_thread_txns = 0;
    // Moves together with each thread's own count in add_to_txn_count, and a resize waits for it
    // to reach zero. Only release_all lowers it alone, for units that belong to other threads.
    std::atomic<uint64_t> num_active_txns{0};
    std::atomic_flag creation_gate = ATOMIC_FLAG_INIT;
    std::atomic<bool> gate_closed{false};

    // Each opening of any store gets its own number, so a thread's read
    // state from an earlier opening (perhaps of another store at the same
    // address) is never taken for a current one.
    std::atomic<uint64_t> next_generation{1};

    // The calling thread's read states, one per opening it has read in, and
    // the one it used last (plain thread-local data, the common case).
    thread_local std::vector<std::shared_ptr<mdb_threadinfo>> t_read_states;
    // open hands out numbers from 1 upwards, so this 0 matches no number given to a store.
    thread_local uint64_t t_last_generation = 0;
    // Points at a state that t_read_states keeps alive. Whoever removes entries from that list
    // must clear this pointer too, as new_thread_info does.
    thread_local mdb_threadinfo *t_last_state = nullptr;

    // Renews once more after another process has grown the map.
    int renew_with_retry(MDB_env *env, MDB_txn *txn)
    {
      // A renewed transaction takes a fresh snapshot. LMDB answers MDB_MAP_RESIZED when the file
      // has outgrown this process's map, and then no read can start until the new size is adopted.
      int rc = mdb_txn_renew(txn);
      if (rc == MDB_MAP_RESIZED)
      {
        // The 1 says that the caller holds a unit of the transaction count. lmdb_resized sets it
        // aside while it waits for zero, since that wait could not end otherwise.
        lmdb_resized(env, 1);
        rc = mdb_txn_renew(txn);
      }
      return rc;
    }

    // One row of the table list in open. A row marked writable_only is skipped when the store is
    // opened read-only, so its handle is not opened there and must not be used on that path.
    struct table_t
    {
      const char *name;
      unsigned flags;
      // A pointer to member rather than to a variable, so that one static list serves every store
      // object.
      MDB_dbi BlockchainLMDB::*handle;
      const char *field;
      bool writable_only;
    };
  }

  // Compares only the first 8 bytes, as integers in the machine's own byte order. Records led by a
  // height, an output id or an amount index sort by that number, and a bare 8-byte value is enough
  // to find a whole record with MDB_GET_BOTH.
  int order_by_u64(const MDB_val *a, const MDB_val *b)
  {
    uint64_t va, vb;
    // Copied out instead of read through a cast pointer, because a value inside the map need not
    // be aligned for a 64-bit load.
    memcpy(&va, a->mv_data, sizeof(va));
    memcpy(&vb, b->mv_data, sizeof(vb));
    return va < vb ? -1 : va > vb;
  }

  // Compares 32 bytes as eight 32-bit words, starting with the last word, so hashes that differ in
  // bytes 28 to 31 are decided in the first round. Stored tables are sorted this way: with another
  // order, lookups in existing files would miss. Bytes after the first 32 are ignored, so a record
  // led by a hash is found by the hash alone.
  int order_by_hash(const MDB_val *a, const MDB_val *b)
  {
    uint32_t va[8], vb[8];
    memcpy(va, a->mv_data, sizeof(va));
    memcpy(vb, b->mv_data, sizeof(vb));
    for (int n = 7; n >= 0; n--)
    {
      if (va[n] == vb[n])
        continue;
      return va[n] < vb[n] ? -1 : 1;
    }
    return 0;
  }

  // Compares up to the shorter length, and on a tie the shorter key sorts first. The text "ab" in
  // 2 bytes therefore comes before the same text stored with its closing NUL in 3 bytes: the two
  // are different keys.
  int order_by_text(const MDB_val *a, const MDB_val *b)
  {
    const int ret = strncmp(static_cast<const char *>(a->mv_data), static_cast<const char *>(b->mv_data),
                            std::min(a->mv_size, b->mv_size));
    if (ret)
      return ret;
    return a->mv_size < b->mv_size ? -1 : a->mv_size > b->mv_size;
  }

  // Either of two tests is enough: the free space is no larger than the threshold, or the used
  // share reaches resize_percent. A threshold of 0 turns the first test off. With a map of 1000
  // and 700 used, 300 remain: a threshold of 300 asks for growth, one of 200 does not. map_size
  // must be nonzero and at least used, because it is the divisor and the subtraction is unsigned.
  bool map_needs_growth(uint64_t map_size, uint64_t used, uint64_t threshold)
  {
    MDEBUG("DB map size:     " << map_size);
    MDEBUG("Space used:      " << used);
    MDEBUG("Space remaining: " << map_size - used);
    MDEBUG("Size threshold:  " << threshold);
    char line[96];
    snprintf(line, sizeof(line), "Percent used: %.04f  Percent threshold: %.04f", 100. * used / map_size,
             100. * resize_percent);
    MDEBUG(line);
    if (threshold != 0 && threshold >= map_size - used)
    {
      MINFO("Threshold met (size-based)");
      return true;
    }
    if (static_cast<double>(used) / map_size >= resize_percent)
    {
      MINFO("Threshold met (percent-based)");
      return true;
    }
    return false;
  }

  // Puts nothing between the prefix and LMDB's text, so a caller that wants a separator ends the
  // prefix with one.
  std::string lmdb_error_text(const std::string &prefix, int code) { return prefix + mdb_strerror(code); }

  bool disable_ntfs_compression(const std::string &) { return true; }

  // Ends the read state for good: cursors, transaction and flags go, and start_read makes a new
  // state when it meets a released one. A second call does nothing.
  void mdb_threadinfo::release()
  {
    if (released)
      return;
    released = true;
    // LMDB does not close the cursors of a read transaction when the transaction ends, so each one
    // is closed here by hand.
    for (MDB_cursor *&c : read_cursors.slots)
      if (c)
      {
        mdb_cursor_close(c);
        c = nullptr;
      }
    if (read_txn)
    {
      mdb_txn_abort(read_txn);
      read_txn = nullptr;
    }
    read_flags.clear();
  }

  mdb_txn_safe::mdb_txn_safe(bool counted) : counted(counted)
  {
    if (!counted)
      return;
    // A thread that already holds a unit must not wait at the gate. The resizer may be waiting for
    // that very unit, and then both would stand still for ever.
    if (num_thread_txns > 0)
    {
      add_to_txn_count(1);
      return;
    }
    // A thread that holds no counted transaction waits while a resize runs.
    // It counts itself first and then looks at the gate, the resizer closes
    // the gate first and then looks at the count (both sequentially
    // consistent): either this thread sees the gate closed and steps back,
    // or the resizer sees its unit and waits for it.
    for (;;)
    {
      add_to_txn_count(1);
      if (!gate_closed.load())
        return;
      // The unit goes back before the wait: kept, it would hold up the resizer that this thread is
      // waiting for.
      add_to_txn_count(-1);
      while (gate_closed.load())
        std::this_thread::yield();
    }
  }

  // Ends what the guard still holds. A guard tied to a thread's read state only resets that
  // transaction, so that the thread can renew it later; one with a transaction of its own aborts
  // it, unless commit or abort has cleared the handle. An uncounted guard returns at once, so
  // stop_counting belongs only where the guard has no transaction left to end.
  mdb_txn_safe::~mdb_txn_safe()
  {
    if (!counted)
      return;
    MTRACE("mdb_txn_safe: destructor");
    if (thread_info)
    {
      if (thread_info->read_txn)
        mdb_txn_reset(thread_info->read_txn);
      // The cursors stay open but belong to the snapshot just ended. read_scope::cursor renews
      // each one before its first use in the next read.
      thread_info->read_flags.clear();
    }
    else if (m_txn)
    {
      if (is_batch)
        MWARNING("WARNING: mdb_txn_safe: m_txn is a batch txn and it's not NULL in destructor - calling mdb_txn_abort()");
      else
        MTRACE("mdb_txn_safe: m_txn not NULL in destructor - calling mdb_txn_abort()");
      mdb_txn_abort(m_txn);
    }
    // Last, after the transaction has ended: a resizer that saw the count fall earlier could remap
    // the file under a running transaction.
    add_to_txn_count(-1);
  }

  // Returns the unit before the guard goes out of scope. Clearing the flag keeps the destructor
  // from returning it a second time.
  void mdb_txn_safe::stop_counting()
  {
    if (!counted)
      return;
    add_to_txn_count(-1);
    counted = false;
  }

  void mdb_txn_safe::commit(std::string message)
  {
    if (message.empty())
      message = "Failed to commit a transaction to the db";
    const int rc = mdb_txn_commit(m_txn);
    // LMDB frees the transaction whether the commit succeeds or fails, so the handle is forgotten
    // before the result is looked at. Otherwise the destructor would abort a freed transaction
    // after a failed commit.
    m_txn = nullptr;
    if (rc)
      throw0(DB_ERROR(lmdb_error_text(message + ": ", rc)));
  }

  void mdb_txn_safe::abort()
  {
    MTRACE("mdb_txn_safe: abort()");
    if (m_txn)
    {
      mdb_txn_abort(m_txn);
      // Tells the destructor that nothing is left to abort.
      m_txn = nullptr;
    }
    else
      MWARNING("WARNING: mdb_txn_safe: abort() called, but m_txn is NULL");
  }

  uint64_t mdb_txn_safe::active_txn_count() { return num_active_txns; }

  void mdb_txn_safe::close_creation_gate()
  {
    // One closer at a time; the flag is what the guards look at.
    while (creation_gate.test_and_set(std::memory_order_acquire))
      std::this_thread::yield();
    gate_closed.store(true);
  }

  // Spins without a time limit. The gate must be closed first, or new transactions could keep the
  // count above zero, and a caller that holds a unit must give it back before calling.
  void mdb_txn_safe::wait_until_no_active_txns()
  {
    while (num_active_txns > 0)
      std::this_thread::yield();
  }

  void mdb_txn_safe::open_creation_gate()
  {
    // The flag falls before the lock is freed. The other way round, the next resizer could raise
    // the flag and then have it cleared by this store.
    gate_closed.store(false);
    creation_gate.clear(std::memory_order_release);
  }

  bool mdb_txn_safe::creation_gate_closed() { return gate_closed; }

  // Moves the thread's count and the process-wide sum by the same step. A step of -1 on the
  // unsigned counters wraps to a subtraction, so 3 becomes 2.
  void mdb_txn_safe::add_to_txn_count(int n)
  {
    num_thread_txns += n;
    num_active_txns += n;
  }

  // Adopts a map size that another process has set. The gate is closed, all counted transactions
  // of this process end, and a size of 0 then tells LMDB to take the size from the environment
  // itself. caller_is_active says that the calling thread holds one of the units being waited for.
  void lmdb_resized(MDB_env *env, int caller_is_active)
  {
    mdb_txn_safe::close_creation_gate();
    // The gate reopens on every way out: a gate left closed would hold back
    // every later transaction of the process for ever.
    struct gate_reopener
    {
      ~gate_reopener() { mdb_txn_safe::open_creation_gate(); }
    } reopen_gate;
    MCINFO("global", "LMDB map resize detected.");
    MDB_envinfo mei;
    mdb_env_info(env, &mei);
    const uint64_t old_size = mei.me_mapsize;
    // The caller's unit is set aside for the wait only. It comes back afterwards because the
    // caller's guard will return it later, and the closed gate keeps other threads out in the
    // meantime.
    if (caller_is_active)
      mdb_txn_safe::add_to_txn_count(-1);
    mdb_txn_safe::wait_until_no_active_txns();
    if (caller_is_active)
      mdb_txn_safe::add_to_txn_count(1);
    const int rc = mdb_env_set_mapsize(env, 0);
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("Failed to set new mapsize: ", rc)));
    mdb_env_info(env, &mei);
    MCINFO("global", "LMDB Mapsize increased."
                         << "  Old: " << (old_size >> 20) << "MiB"
                         << ", New: " << (static_cast<uint64_t>(mei.me_mapsize) >> 20) << "MiB");
  }

  // The per-thread slot: every thread's states of this store, so that close
  // can release them all. Each thread keeps its own states alive; this
  // registry only reaches them while they live.
  class BlockchainLMDB::thread_states
  {
  public:
    void add(const std::shared_ptr<mdb_threadinfo> &state)
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Entries whose thread has dropped its state are swept out at each addition, so the list
      // does not grow with every thread that has read at some time.
      m_states.erase(std::remove_if(m_states.begin(), m_states.end(),
                                    [](const std::weak_ptr<mdb_threadinfo> &w) { return w.expired(); }),
                     m_states.end());
      m_states.push_back(state);
    }

    // Every thread's read transaction belongs to the environment about to
    // close; none may be used, renewed or freed through LMDB after that.
    void release_all()
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (const std::weak_ptr<mdb_threadinfo> &w : m_states)
        if (const std::shared_ptr<mdb_threadinfo> state = w.lock())
        {
          // A read begun by block_rtxn_start and not yet stopped still holds a unit. It goes back
          // here, or a resize after this close would wait for it without end.
          if (state->holds_unit)
          {
            state->holds_unit = false;
            // add_to_txn_count lowers the calling thread's own count, which is right only when
            // that thread owns the state. For another thread's state just the shared sum is
            // lowered.
            if (state->owner == std::this_thread::get_id())
              mdb_txn_safe::add_to_txn_count(-1);
            else
              num_active_txns -= 1;
          }
          state->release();
        }
      m_states.clear();
    }

  private:
    // add runs on reading threads and release_all on the closing one, and both work on the same
    // list.
    std::mutex m_lock;
    std::vector<std::weak_ptr<mdb_threadinfo>> m_states;
  };

  // Creates no environment; open does that. The argument only decides whether batch_start is
  // allowed.
  BlockchainLMDB::BlockchainLMDB(bool batch_transactions)
    : m_store_folder("thishsouldnotexistbecauseitisgibberish"), m_batch_enabled(batch_transactions),
      m_thread_info(new thread_states)
  {
    MTRACE("BlockchainLMDB::" << __func__);
  }

  BlockchainLMDB::~BlockchainLMDB()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    // An unfinished batch is dropped, not committed. batch_abort throws when another thread owns
    // the batch, and since an exception that leaves a destructor ends the program, it is caught
    // and discarded.
    if (m_batch_in_progress)
    {
      try
      {
        batch_abort();
      }
      catch (...)
      {
      }
    }
    if (m_open)
    {
      // close throws when the final sync fails. The failure is logged here, as no caller is left
      // to receive it.
      try
      {
        close();
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to close the chain store: " << e.what());
      }
    }
  }

  void BlockchainLMDB::require_open() const
  {
    if (!m_open)
      throw0(DB_ERROR("DB operation attempted on a not-open DB instance"));
  }

  MDB_dbi BlockchainLMDB::table_of(cursor_slot slot) const
  {
    // The slot is the index, so the order must match the values of cursor_slot exactly. A swapped
    // pair would open cursors on the wrong table without any error at this point.
    static const MDB_dbi BlockchainLMDB::*const handles[cursor_slot_count] = {
        &BlockchainLMDB::m_blocks,           &BlockchainLMDB::m_block_heights,     &BlockchainLMDB::m_block_info,
        &BlockchainLMDB::m_output_txs,       &BlockchainLMDB::m_output_amounts,    &BlockchainLMDB::m_txs,
        &BlockchainLMDB::m_txs_pruned,       &BlockchainLMDB::m_txs_prunable,      &BlockchainLMDB::m_txs_prunable_hash,
        &BlockchainLMDB::m_txs_prunable_tip, &BlockchainLMDB::m_tx_indices,        &BlockchainLMDB::m_tx_outputs,
        &BlockchainLMDB::m_spent_keys,       &BlockchainLMDB::m_txpool_meta,       &BlockchainLMDB::m_txpool_blob,
        &BlockchainLMDB::m_alt_blocks,       &BlockchainLMDB::m_hf_versions,       &BlockchainLMDB::m_properties};
    return this->*handles[slot];
  }

  bool BlockchainLMDB::available_space(uint64_t &bytes) const
  {
    // The error code is not passed on: a false result tells do_resize only that the free space is
    // unknown, and the resize then goes ahead with a warning.
    int error = 0;
    return platform::available_space(m_store_folder, bytes, error);
  }

  unsigned BlockchainLMDB::max_concurrency() const { return tools::get_max_concurrency(); }

  // Finds the calling thread's read state for the current opening, or null when it has none. The
  // state used last is tried first, and comparing generations keeps out one left from an earlier
  // opening. The state returned may be released or hold no transaction, which start_read checks
  // for itself.
  mdb_threadinfo *BlockchainLMDB::thread_info() const
  {
    if (t_last_state && t_last_generation == m_generation)
      return t_last_state;
    for (const std::shared_ptr<mdb_threadinfo> &state : t_read_states)
      if (state->generation == m_generation)
      {
        t_last_generation = m_generation;
        t_last_state = state.get();
        return t_last_state;
      }
    return nullptr;
  }

  mdb_threadinfo *BlockchainLMDB::new_thread_info() const
  {
    // States of closed openings were released by their close: dropping
    // them here frees memory only.
    t_read_states.erase(std::remove_if(t_read_states.begin(), t_read_states.end(),
                                       [this](const std::shared_ptr<mdb_threadinfo> &s) {
                                         // A state of the current opening reaches this point only
                                         // when it is unusable, for example after a failed first
                                         // begin. Dropping it keeps a thread at one state per
                                         // opening.
                                         return s->released || s->generation == m_generation;
                                       }),
                        t_read_states.end());
    // The cached pointer may name a state that the line above has just freed.
    t_last_state = nullptr;
    auto state = std::make_shared<mdb_threadinfo>(m_generation);
    // Registered before its transaction begins, so that a close finds every state that may hold
    // one.
    m_thread_info->add(state);
    t_read_states.push_back(state);
    t_last_generation = m_generation;
    t_last_state = state.get();
    return t_last_state;
  }

  // Both halves are needed: the recorded owner keeps its old value after a transaction ends, and
  // while one is open it may belong to another thread.
  bool BlockchainLMDB::owns_write_txn() const
  {
    return m_write_txn.load() != nullptr && m_writer_thread.load() == std::this_thread::get_id();
  }

  // The raw form: it hands out the transaction and the cursor set and takes no lasting unit, so
  // counting is left to the caller.
  bool BlockchainLMDB::block_rtxn_start(MDB_txn **mtxn, mdb_txn_cursors **mcur) const
  {
    mdb_threadinfo *state;
    return start_read(mtxn, mcur, &state);
  }

  // Picks the transaction for a read. The writer reads through its own write transaction and so
  // sees its uncommitted changes; a thread already inside a read shares that snapshot; otherwise
  // the idle transaction is renewed or a first one is begun. True is returned only in the last
  // case and means that the caller has to end the read. The state stays null on the writer's path,
  // which tells cursor that no renewal marks apply.
  bool BlockchainLMDB::start_read(MDB_txn **mtxn, mdb_txn_cursors **mcur, mdb_threadinfo **state_out) const
  {
    *state_out = nullptr;
    if (owns_write_txn())
    {
      *mtxn = m_write_txn.load()->m_txn;
      *mcur = const_cast<mdb_txn_cursors *>(&m_write_cursors);
      return false;
    }
    mdb_threadinfo *state = thread_info();
    *state_out = state;
    // A state whose first begin failed (a full reader table, say) has no
    // transaction to renew: it begins afresh, or the thread could never
    // read this store again.
    if (!state || state->released || !state->read_txn)
    {
      state = new_thread_info();
      *state_out = state;
      if (const int rc = begin_with_retry(m_environment, MDB_RDONLY, &state->read_txn))
      {
        // Nothing usable came back from the failed begin. The null sends this thread's next read
        // down the same path to try again.
        state->read_txn = nullptr;
        throw0(DB_ERROR_TXN_START(lmdb_error_text("Failed to create a read transaction for the db: ", rc)));
      }
    }
    else if (state->read_flags.live)
    {
      *mtxn = state->read_txn;
      *mcur = &state->read_cursors;
      return false;
    }
    else if (const int rc = renew_with_retry(m_environment, state->read_txn))
      throw0(DB_ERROR_TXN_START(lmdb_error_text("Failed to renew a read transaction for the db: ", rc)));
    // Set only after the begin or renewal succeeded, so a throw above leaves the state idle and
    // the next read starts over.
    state->read_flags.live = true;
    *mtxn = state->read_txn;
    *mcur = &state->read_cursors;
    MTRACE("BlockchainLMDB::block_rtxn_start");
    return true;
  }

  bool BlockchainLMDB::block_rtxn_start() const
  {
    require_open();
    MDB_txn *txn;
    mdb_txn_cursors *cursors;
    mdb_threadinfo *state;
    // Holds a unit while the transaction starts, so that no resize can run in between. It ends
    // with this function, which is why a read that was started takes a lasting unit below.
    mdb_txn_safe guard;
    // False leaves nothing to undo: the thread was already reading, or owns the write transaction,
    // and the outer holder ends it.
    if (!start_read(&txn, &cursors, &state))
      return false;
    // Kept in the state because the unit outlives this call. end_read, or release_all at a close,
    // finds the mark and gives the unit back.
    state->holds_unit = true;
    mdb_txn_safe::add_to_txn_count(1);
    return true;
  }

  void BlockchainLMDB::block_rtxn_stop() const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    end_read();
  }

  void BlockchainLMDB::block_rtxn_abort() const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    end_read();
  }

  // A stop and an abort end a read the same way: the unit that
  // block_rtxn_start took goes back either way, or a later resize would
  // wait for it for ever. A thread without read state has nothing to end.
  void BlockchainLMDB::end_read() const
  {
    mdb_threadinfo *state = thread_info();
    if (!state || state->released)
      return;
    // Reset, not aborted: the handle and its cursors are kept, so the next read costs a renewal
    // instead of a new begin.
    if (state->read_flags.live)
      mdb_txn_reset(state->read_txn);
    state->read_flags.clear();
    // Only a read begun by block_rtxn_start left its unit with the state. A read_scope keeps its
    // unit in its own guard.
    if (state->holds_unit)
    {
      state->holds_unit = false;
      mdb_txn_safe::add_to_txn_count(-1);
    }
  }

  // The owner of the write transaction reads through it, and that
  // transaction already holds the thread's count: its reads take none.
  BlockchainLMDB::read_scope::read_scope(const BlockchainLMDB &db)
    : m_db((db.require_open(), db)), m_guard(!db.owns_write_txn())
  {
    // The scope that starts the read hands the state to its guard, whose destructor then resets
    // it. A nested scope gives its unit back at once and ends nothing, because the outer holder
    // keeps both the transaction and a unit for it.
    if (m_db.start_read(&m_txn, &m_cursors, &m_state))
      m_guard.thread_info = m_state;
    else
      m_guard.stop_counting();
  }

  // Cursors are opened at first use and kept with the transaction. After a renewal of the read
  // transaction, a kept cursor still belongs to the old snapshot and must be renewed once, which
  // the mark records. In a write transaction there is no state, and a fresh cursor set is filled
  // after every start.
  MDB_cursor *BlockchainLMDB::read_scope::cursor(cursor_slot slot)
  {
    MDB_cursor *&c = m_cursors->slots[slot];
    mdb_threadinfo *const state = m_state;
    if (!c)
    {
      if (const int rc = mdb_cursor_open(m_txn, m_db.table_of(slot), &c))
        throw0(DB_ERROR(lmdb_error_text("Failed to open cursor: ", rc)));
      if (state)
        state->read_flags.renewed[slot] = true;
    }
    else if (state && !state->read_flags.renewed[slot])
    {
      if (const int rc = mdb_cursor_renew(m_txn, c))
        throw0(DB_ERROR(lmdb_error_text("Failed to renew cursor: ", rc)));
      state->read_flags.renewed[slot] = true;
    }
    // This is the slot's one shared cursor. A nested scope on the same thread gets the same
    // object, so an inner lookup on the same slot moves the position that an outer walk relies on.
    return c;
  }

  // Checks that the store is open, that a write transaction exists and that this thread owns it,
  // then returns the slot's cursor. The argument writer is the name that goes into the error
  // texts.
  MDB_cursor *BlockchainLMDB::write_cursor(cursor_slot slot, const char *writer)
  {
    require_open();
    mdb_txn_safe *txn = m_write_txn.load();
    if (!txn || !txn->m_txn)
      throw0(DB_ERROR_TXN_START(std::string("Attempted to write with no write txn in ") + writer));
    if (m_writer_thread.load() != std::this_thread::get_id())
      throw0(DB_ERROR_TXN_START(std::string("Attempted to write from the wrong thread in ") + writer));
    // The owner's reads use this same cursor set. Between placing a cursor and deleting through
    // it, no read on the same slot may come in, or another record would be deleted.
    MDB_cursor *&c = m_write_cursors.slots[slot];
    if (!c)
      if (const int rc = mdb_cursor_open(txn->m_txn, table_of(slot), &c))
        throw0(DB_ERROR(lmdb_error_text("Failed to open cursor: ", rc)));
    return c;
  }

  void BlockchainLMDB::block_wtxn_start()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    // Inside a batch a block joins the batch's transaction. Nothing starts here, and
    // block_wtxn_stop and block_wtxn_abort leave that transaction alone as well.
    if (m_batch_in_progress)
    {
      if (m_writer_thread.load() != std::this_thread::get_id())
        throw0(DB_ERROR_TXN_START(std::string("Attempted to start new write txn when batch txn already exists in ") +
                                  __func__));
      return;
    }
    if (m_write_txn.load())
      throw0(DB_ERROR_TXN_START(std::string("Attempted to start new write txn when write txn already exists in ") +
                                __func__));
    // Held by the smart pointer until the begin has succeeded, so a failure frees the guard and
    // returns its unit.
    std::unique_ptr<mdb_txn_safe> txn(new mdb_txn_safe());
    if (const int rc = begin_with_retry(m_environment, 0, &txn->m_txn))
    {
      txn->m_txn = nullptr;
      throw0(DB_ERROR_TXN_START(lmdb_error_text("Failed to create a transaction for the db: ", rc)));
    }
    // The owner is recorded before the pointer is published. owns_write_txn looks at the pointer
    // first, so a thread that sees the new transaction also sees who owns it and cannot take
    // itself for the owner.
    m_writer_thread = std::this_thread::get_id();
    m_write_txn = txn.release();
    m_write_cursors.clear();
    // From here on this thread reads through the write transaction, so its older snapshot is
    // ended; kept open, it would stop LMDB from reusing freed pages. A unit taken by
    // block_rtxn_start stays with the state until the matching stop.
    if (mdb_threadinfo *state = thread_info())
    {
      if (state->read_flags.live)
        mdb_txn_reset(state->read_txn);
      state->read_flags.clear();
    }
  }

  void BlockchainLMDB::block_wtxn_stop()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_held_write_txn(m_write_txn.load() != nullptr, m_writer_thread.load() == std::this_thread::get_id(), "stop",
                           __func__);
    // Nothing is committed here inside a batch: the blocks of a batch become durable together,
    // when the batch's owner commits it.
    if (m_batch_in_progress)
      return;
    const uint64_t start = monotonic_ms();
    // If the commit throws, m_write_txn still points at the guard, whose handle is already
    // cleared. block_wtxn_abort can then be called to free the guard, which is what the catch in
    // pop_block does.
    m_write_txn.load()->commit();
    time_commit1 += monotonic_ms() - start;
    delete m_write_txn.exchange(nullptr);
    // LMDB closes a write transaction's cursors together with it, so the old pointers must not be
    // reached again.
    m_write_cursors.clear();
  }

  void BlockchainLMDB::block_wtxn_abort()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_held_write_txn(m_write_txn.load() != nullptr, m_writer_thread.load() == std::this_thread::get_id(), "abort",
                           __func__);
    if (m_batch_in_progress)
      return;
    // Deleting the guard is the abort: its destructor finds the handle still set, ends the
    // transaction and returns the unit.
    delete m_write_txn.exchange(nullptr);
    m_write_cursors.clear();
  }

  bool BlockchainLMDB::lock()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    return false;
  }

  void BlockchainLMDB::unlock()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
  }

  uint64_t BlockchainLMDB::height() const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_stat st;
    // The blocks table holds one record per height from 0 upwards, so its number of entries is the
    // height of the next block. Called by the writer, it also counts a block that is not committed
    // yet.
    if (const int rc = mdb_stat(scope.txn(), m_blocks, &st))
      throw0(DB_ERROR(lmdb_error_text("Failed to query m_blocks: ", rc)));
    return st.ms_entries;
  }

  void BlockchainLMDB::set_batch_transactions(bool batch_transactions)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    if (batch_transactions && m_batch_enabled)
      MINFO("batch transaction mode already enabled, but asked to enable batch mode");
    m_batch_enabled = batch_transactions;
    MINFO("batch transactions " << (m_batch_enabled ? "enabled" : "disabled"));
  }

  // Begins one write transaction that later block transactions join. The map is grown before it
  // begins, because do_resize refuses to work while a write transaction is open, and so the room
  // for the whole batch has to be found here.
  bool BlockchainLMDB::batch_start(uint64_t batch_num_blocks, uint64_t batch_bytes)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    if (!m_batch_enabled)
      throw0(DB_ERROR("batch transactions not enabled"));
    if (m_batch_in_progress || m_batch_txn)
      return false;
    if (m_write_txn.load())
      throw0(DB_ERROR("batch transaction attempted, but m_write_txn already in use"));
    require_open();
    m_writer_thread = std::this_thread::get_id();
    check_and_resize_for_batch(batch_num_blocks, batch_bytes);
    std::unique_ptr<mdb_txn_safe> txn(new mdb_txn_safe());
    if (const int rc = begin_with_retry(m_environment, 0, &txn->m_txn))
    {
      txn->m_txn = nullptr;
      throw0(DB_ERROR(lmdb_error_text("Failed to create a transaction for the db: ", rc)));
    }
    // Makes the guard's destructor warn when a batch is dropped without a stop or an abort.
    txn->is_batch = true;
    m_batch_txn = std::move(txn);
    // m_batch_txn owns the guard and m_write_txn only points at it, so that the writers find the
    // transaction in the usual place. The end of a batch therefore nulls m_write_txn and does not
    // delete it.
    m_write_txn = m_batch_txn.get();
    m_batch_in_progress = true;
    m_write_cursors.clear();
    if (mdb_threadinfo *state = thread_info())
    {
      if (state->read_flags.live)
        mdb_txn_reset(state->read_txn);
      state->read_flags.clear();
    }
    MTRACE("batch transaction: begin");
    return true;
  }

  namespace
  {
    // The checks every ending of a batch makes first, in this order.
    template <typename Store>
    void check_batch_owner(const Store &db, bool enabled, bool in_progress, bool have_txn, std::thread::id owner)
    {
      if (!enabled)
        throw0(DB_ERROR("batch transactions not enabled"));
      if (!in_progress || !have_txn)
        throw1(DB_ERROR("batch transaction not in progress"));
      if (owner != std::this_thread::get_id())
        throw1(DB_ERROR("batch transaction owned by other thread"));
      (void)db;
    }
  }

  void BlockchainLMDB::release_batch()
  {
    // The plain pointer goes before the owner frees the guard, so that m_write_txn is not left
    // pointing at freed memory.
    m_write_txn = nullptr;
    m_batch_txn.reset();
    m_batch_in_progress = false;
    m_write_cursors.clear();
  }

  // A failed commit has ended the LMDB transaction: the batch ends with it
  // rather than stay marked with no transaction.
  void BlockchainLMDB::commit_batch(const char *done)
  {
    check_batch_owner(*this, m_batch_enabled, m_batch_in_progress, m_batch_txn != nullptr, m_writer_thread.load());
    require_open();
    MTRACE("batch transaction: committing...");
    const uint64_t start = monotonic_ms();
    try
    {
      // On success this ends the LMDB transaction but not yet the batch: release_batch must follow
      // to clear the marks and the cursors.
      m_write_txn.load()->commit();
    }
    catch (...)
    {
      release_batch();
      throw;
    }
    time_commit1 += monotonic_ms() - start;
    release_batch();
    MTRACE(done);
  }

  void BlockchainLMDB::batch_stop()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    commit_batch("batch transaction: end");
  }

  void BlockchainLMDB::batch_commit()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    commit_batch("batch transaction: committed");
  }

  void BlockchainLMDB::batch_abort()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    check_batch_owner(*this, m_batch_enabled, m_batch_in_progress, m_batch_txn != nullptr, m_writer_thread.load());
    require_open();
    m_write_txn = nullptr;
    // Ended by name, so that the guard's destructor finds no open handle and does not log its
    // warning about a forgotten batch.
    m_batch_txn->abort();
    m_batch_txn.reset();
    m_batch_in_progress = false;
    m_write_cursors.clear();
    MTRACE("batch transaction: aborted");
  }

  // Estimates the map space a batch may need: the average block size times 4.5, times 1.7 for each
  // block. With 100 blocks and 10000000 bytes the average is 100000 and the factor about 170,
  // which gives roughly 100000 * 4.5 * 170 = 76500000 bytes. The average comes from the caller's
  // byte count, from the running sum or from stored blocks, in that order.
  uint64_t BlockchainLMDB::get_estimated_batch_size(uint64_t batch_num_blocks, uint64_t batch_bytes) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    // Zero blocks count as one, which also keeps the division of batch_bytes below from dividing
    // by zero.
    if (batch_num_blocks == 0)
      batch_num_blocks = 1;
    uint64_t threshold_size = 0;
    uint64_t m_height = height();
    float batch_safety_factor = 1.7f;
    float batch_fudge_factor = batch_safety_factor * batch_num_blocks;
    const uint64_t min_block_size = 4 * 1024;
    uint64_t block_stop = 0;
    if (m_height > 1)
      block_stop = m_height - 1;
    uint64_t block_start = 0;
    // The window includes both ends. At height 1000 block_stop is 999 and block_start 500, which
    // is 500 blocks; at height 300 the whole chain from 0 to 299 is read.
    if (block_stop >= resize_check_blocks)
      block_start = block_stop - resize_check_blocks + 1;
    MDEBUG("[" << __func__ << "] " << "m_height: " << m_height << "  block_start: " << block_start
               << "  block_stop: " << block_stop);
    uint64_t avg_block_size = 0;
    if (batch_bytes)
      avg_block_size = batch_bytes / batch_num_blocks;
    else if (m_height == 0)
      MDEBUG("No existing blocks to check for average block size");
    else if (m_size_count >= resize_check_blocks)
    {
      // add_block has kept this sum up to date, so no stored record needs reading. It is then
      // cleared, so the next average covers only blocks added after this estimate.
      avg_block_size = m_size_sum / m_size_count;
      MDEBUG("average block size across recent " << m_size_count << " blocks: " << avg_block_size);
      m_size_sum = 0;
      m_size_count = 0;
    }
    else
    {
      // Holds one snapshot for the whole loop. Each get_block_weight opens a nested scope that
      // joins it, instead of renewing the transaction up to 500 times.
      read_scope scope(*this);
      uint64_t total_block_size = 0, num_blocks_used = 0;
      for (uint64_t block_num = block_start; block_num <= block_stop; ++block_num)
      {
        total_block_size += get_block_weight(block_num);
        ++num_blocks_used;
      }
      avg_block_size = total_block_size / (num_blocks_used ? num_blocks_used : 1);
      MDEBUG("average block size across recent " << num_blocks_used << " blocks: " << avg_block_size);
    }
    // A floor of 4 KiB: blocks that are nearly empty would otherwise make the estimate far too
    // small for what a later block may bring.
    if (avg_block_size < min_block_size)
      avg_block_size = min_block_size;
    MDEBUG("estimated average block size for batch: " << avg_block_size);
    // Without a byte count the factor is at least 5000. For 10 blocks at the 4096-byte floor, 1.7
    // * 10 = 17 is raised to 5000, and the estimate is 4096 * 4.5 * 5000 = 92160000 bytes.
    if (batch_bytes == 0)
      batch_fudge_factor = std::max(5000.0f, batch_fudge_factor);
    threshold_size = static_cast<uint64_t>((avg_block_size * 4.5f) * batch_fudge_factor);
    return threshold_size;
  }

  bool BlockchainLMDB::need_resize(uint64_t threshold_size) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    MDB_envinfo mei;
    mdb_env_info(m_environment, &mei);
    MDB_stat mst;
    mdb_env_stat(m_environment, &mst);
    // The last page number times the page size marks how far the file has been used. Pages that
    // were freed and wait for reuse are included, so deleting records does not lower it.
    const uint64_t used = static_cast<uint64_t>(mst.ms_psize) * mei.me_last_pgno;
    return map_needs_growth(mei.me_mapsize, used, threshold_size);
  }

  // Grows the map by increase_size, or by the default step when that is 0. In turn it takes the
  // sync lock, checks the disk, closes the gate, refuses an open write transaction and waits for
  // the remaining reads. The calling thread must hold no unit of the transaction count, or the
  // wait does not end.
  void BlockchainLMDB::do_resize(uint64_t increase_size)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    std::lock_guard<std::recursive_mutex> guard(m_sync_lock);
    uint64_t free_bytes = 0;
    if (!available_space(free_bytes))
      MWARNING("Unable to query free disk space.");
    else if (free_bytes < lmdb_min_free_disk)
    {
      // Too little disk space is reported and the map stays as it is. The caller is not told by an
      // exception; a later write fails in LMDB if the map does run full.
      MERROR("!! WARNING: Insufficient free space to extend database !!: " << (free_bytes >> 20) << " MB available, "
                                                                           << (lmdb_min_free_disk >> 20) << " MB needed");
      return;
    }
    MDB_envinfo mei;
    mdb_env_info(m_environment, &mei);
    MDB_stat mst;
    mdb_env_stat(m_environment, &mst);
    uint64_t new_mapsize = static_cast<uint64_t>(mei.me_mapsize) + (increase_size ? increase_size : lmdb_default_growth);
    mdb_txn_safe::close_creation_gate();
    // As in lmdb_resized, the gate has to reopen on a throw as well, and both refusals below
    // throw.
    struct gate_reopener
    {
      ~gate_reopener() { mdb_txn_safe::open_creation_gate(); }
    } reopen_gate;
    // A write transaction keeps its unit until it ends, so waiting for one that this very thread
    // holds would not return. It is refused with an exception instead.
    if (m_write_txn.load())
    {
      if (m_batch_in_progress)
        throw0(DB_ERROR("lmdb resizing not yet supported when batch transactions enabled!"));
      throw0(DB_ERROR("attempting resize with write transaction in progress, this should not happen!"));
    }
    // LMDB requires that no transaction of this process is active while the map size changes,
    // since the file may be mapped at another address.
    mdb_txn_safe::wait_until_no_active_txns();
    new_mapsize += new_mapsize % mst.ms_psize;
    if (const int rc = mdb_env_set_mapsize(m_environment, new_mapsize))
      throw0(DB_ERROR(lmdb_error_text("Failed to set new mapsize: ", rc)));
    MCINFO("global", "LMDB Mapsize increased."
                         << "  Old: " << (static_cast<uint64_t>(mei.me_mapsize) >> 20) << "MiB"
                         << ", New: " << (new_mapsize >> 20) << "MiB");
  }

  void BlockchainLMDB::check_and_resize_for_batch(uint64_t batch_num_blocks, uint64_t batch_bytes)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    MTRACE("[" << __func__ << "] " << "checking DB size");
    uint64_t threshold_size = 0, increase_size = 0;
    // Without a block count no estimate is made. The threshold then stays 0, which leaves
    // need_resize only its percentage test, and the increase of 0 makes do_resize use the default
    // step.
    if (batch_num_blocks > 0)
    {
      threshold_size = get_estimated_batch_size(batch_num_blocks, batch_bytes);
      MDEBUG("calculated batch size: " << threshold_size);
      // The map grows by at least lmdb_min_batch_growth, so that small batches do not cause a
      // resize each time.
      increase_size = std::max(threshold_size, lmdb_min_batch_growth);
      MDEBUG("increase size: " << increase_size);
    }
    if (need_resize(threshold_size))
    {
      MCINFO("global", "[batch] DB resize needed");
      do_resize(increase_size);
    }
  }

  void BlockchainLMDB::safesyncmode(const bool onoff)
  {
    MINFO("switching safe mode " << (onoff ? "on" : "off"));
    // The last argument says whether to set or clear the flags, so it is the inverse of onoff:
    // safe mode clears both, and commits are flushed again.
    mdb_env_set_flags(m_environment, MDB_NOSYNC | MDB_MAPASYNC, !onoff);
  }

  void BlockchainLMDB::sync()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    // A read-only environment has nothing of its own to flush.
    if (is_read_only())
      return;
    // The true forces the flush even when the environment was opened with MDB_NOSYNC, where an
    // ordinary sync request may leave the work to the system.
    if (const int rc = mdb_env_sync(m_environment, true))
      throw0(DB_ERROR(lmdb_error_text("Failed to sync database: ", rc)));
  }

  bool BlockchainLMDB::is_read_only() const
  {
    unsigned int flags;
    if (const int rc = mdb_env_get_flags(m_environment, &flags))
      throw0(DB_ERROR(lmdb_error_text("Error getting database environment info: ", rc)));
    return flags & MDB_RDONLY;
  }

  std::vector<std::string> BlockchainLMDB::get_filenames() const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    const boost::filesystem::path folder(m_store_folder);
    return {(folder / "data.mdb").string(), (folder / "lock.mdb").string()};
  }

  bool BlockchainLMDB::remove_data_file(const std::string &folder) const
  {
    const boost::filesystem::path file = boost::filesystem::path(folder) / "data.mdb";
    boost::system::error_code ec;
    // With an error code this form does not throw, and a file that is not there counts as removed:
    // the answer is then true.
    boost::filesystem::remove(file, ec);
    if (ec)
    {
      MERROR("Failed to remove " << file.string() << ": " << ec.message());
      return false;
    }
    return true;
  }

  std::string BlockchainLMDB::get_db_name() const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    return "lmdb";
  }

  uint64_t BlockchainLMDB::get_database_size() const
  {
    boost::system::error_code ec;
    const uint64_t size = boost::filesystem::file_size(boost::filesystem::path(m_store_folder) / "data.mdb", ec);
    // 0 also stands for a size that could not be read, so callers cannot tell that case from an
    // empty file.
    return ec ? 0 : size;
  }

  void BlockchainLMDB::close_environment()
  {
    // All read transactions and cursors have to end before the environment closes, including those
    // of other threads. This is the one place that reaches them.
    m_thread_info->release_all();
    mdb_env_close(m_environment);
    m_environment = nullptr;
  }

  void BlockchainLMDB::close()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    // Work of an unfinished batch is dropped. close must then run on the thread that owns the
    // batch, because batch_abort refuses any other.
    if (m_batch_in_progress)
    {
      MTRACE("close() first calling batch_abort() due to active batch transaction");
      batch_abort();
    }
    // Writes out what commits without a sync left in memory. When it fails, the exception leaves
    // the environment and m_open as they were, so the store still counts as open.
    sync();
    close_environment();
    m_open = false;
  }

  // Opens or creates the store: it checks the folder, creates and sizes the environment, opens the
  // tables in one transaction, sets their sort orders and compares the stored format version. Some
  // failures throw, while an incompatible or unconvertible store is logged and the function
  // returns normally with the store closed. A caller must therefore ask is_open afterwards.
  void BlockchainLMDB::open(const std::string &filename, const int db_flags)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    if (m_open)
      throw0(DB_OPEN_FAILURE("Attempted to open db, but it's already open"));

    namespace fs = boost::filesystem;
    const fs::path direc(filename);
    boost::system::error_code ec;
    if (!fs::exists(direc, ec))
    {
      if (!fs::create_directories(direc, ec))
        throw0(DB_OPEN_FAILURE(std::string("Failed to create directory ").append(filename)));
    }
    const fs::path parent = direc.parent_path();
    // LMDB files one level up stop the open, so that this folder is not used beside a store that
    // lies in its parent.
    if (!parent.empty() && (fs::exists(parent / "data.mdb", ec) || fs::exists(parent / "lock.mdb", ec)))
    {
      MWARNING("Found existing LMDB files in " << parent.string());
      MWARNING("Move " << "data.mdb" << " and/or " << "lock.mdb" << " to " << filename
                       << ", or delete them, and then restart");
      throw DB_ERROR("Database could not be opened");
    }
    if (!disable_ntfs_compression(filename))
      MWARNING("Failed to disable NTFS compression on folder: " << filename << ". Error: 0");
    if (!disable_ntfs_compression((direc / "data.mdb").string()))
      throw DB_ERROR("Database file is NTFS compressed and compression could not be disabled");
    const boost::optional<bool> rotating = tools::is_rotating_drive(direc.string());
    if (rotating && *rotating)
      MCWARNING("global", "The blockchain is on a rotating drive: this will be very slow, use an SSD if possible");

    // Set before the map is checked, because do_resize asks for the free space of this folder.
    m_store_folder = filename;

    if (const int rc = mdb_env_create(&m_environment))
      throw0(DB_ERROR(lmdb_error_text("Failed to create lmdb environment: ", rc)));
    // Until the store is open, any failure leaves no environment behind.
    struct environment_closer
    {
      BlockchainLMDB &db;
      // Cleared as soon as m_open takes over: from then on close, or the catch around the
      // migrations, closes the environment.
      bool armed = true;
      ~environment_closer()
      {
        if (armed)
        {
          db.close_environment();
        }
      }
    } closer{*this};
    // Has to be set before mdb_env_open and must cover every named table. The list below has 19 of
    // them.
    if (const int rc = mdb_env_set_maxdbs(m_environment, 32))
      throw0(DB_ERROR(lmdb_error_text("Failed to set max number of dbs: ", rc)));
    const unsigned threads = max_concurrency();
    // LMDB's default reader table has 126 slots. Up to 110 threads fit into it with 16 to spare,
    // so only a larger number needs a bigger table.
    if (threads > 110)
      if (const int rc = mdb_env_set_maxreaders(m_environment, threads + 16))
        throw0(DB_ERROR(lmdb_error_text("Failed to set max number of readers: ", rc)));

    // MDB_NOTLS ties a reader slot to the transaction object instead of the thread. That lets one
    // thread hold its shared read and the separate one of get_tvk_nft_records at the same time,
    // and lets release_all end another thread's read.
    unsigned mdb_flags = MDB_NORDAHEAD | MDB_NOTLS;
    if (db_flags & db_fast)
      mdb_flags |= MDB_NOSYNC;
    // Replaces the flags collected so far. Writes go straight into a writable map and reach the
    // disk later, so a crash of the machine can damage the file in exchange for the speed.
    if (db_flags & db_fastest)
      mdb_flags = MDB_NORDAHEAD | MDB_NOTLS | MDB_NOSYNC | MDB_WRITEMAP | MDB_MAPASYNC;
    // Tested after the two speed flags, so read-only wins when several bits are given.
    if (db_flags & db_read_only)
      mdb_flags = MDB_RDONLY;
    // Opening the previous snapshot needs an LMDB that has it (0.9.24, as
    // Debian ships it, does not); without it the store opens as usual.
    if (db_flags & db_salvage)
    {
#ifdef MDB_PREVSNAPSHOT
      mdb_flags |= MDB_PREVSNAPSHOT;
#else
      MWARNING("db-salvage ignored: this LMDB has no previous-snapshot open");
#endif
    }

    if (const int rc = mdb_env_open(m_environment, filename.c_str(), mdb_flags, 0644))
      throw0(DB_ERROR(lmdb_error_text("Failed to open lmdb environment: ", rc)));

    MDB_envinfo mei;
    mdb_env_info(m_environment, &mei);
    // A new or small map is raised to the minimum, and a larger size found in the file is kept.
    // The change is allowed here because no transaction exists yet.
    if (mei.me_mapsize < lmdb_min_map_size)
    {
      if (const int rc = mdb_env_set_mapsize(m_environment, lmdb_min_map_size))
        throw0(DB_ERROR(lmdb_error_text("Failed to set max memory map size: ", rc)));
      mdb_env_info(m_environment, &mei);
      MINFO("LMDB memory map size: " << mei.me_mapsize);
    }
    const bool read_only = db_flags & db_read_only;
    // A read-only environment grows only this process's view of the file:
    // nothing is written, and a writer that grows the file later finds the
    // reader's map already covering it.
    if (need_resize())
    {
      MWARNING("LMDB memory map needs to be resized, doing that now.");
      do_resize();
    }

    // Declared after the closer, so that on a throw it is destroyed first: the transaction is
    // aborted before the environment closes.
    mdb_txn_safe txn;
    if (const int rc = mdb_txn_begin(m_environment, nullptr, read_only ? MDB_RDONLY : 0, &txn.m_txn))
    {
      txn.m_txn = nullptr;
      throw0(DB_ERROR(lmdb_error_text("Failed to create a transaction for the db: ", rc)));
    }

    // Names and flags are part of the file format. MDB_INTEGERKEY tables have number keys;
    // MDB_DUPSORT with MDB_DUPFIXED keeps many records of equal size under one key. Several
    // tables, block_info and spent_keys among them, put all their records under a single zero key
    // and find them by the leading field of the record.
    static const table_t tables[] = {
        {"blocks", MDB_INTEGERKEY, &BlockchainLMDB::m_blocks, "m_blocks", false},
        {"block_info", MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED, &BlockchainLMDB::m_block_info, "m_block_info", false},
        {"block_heights", MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED, &BlockchainLMDB::m_block_heights, "m_block_heights", false},
        {"txs", MDB_INTEGERKEY, &BlockchainLMDB::m_txs, "m_txs", false},
        {"txs_pruned", MDB_INTEGERKEY, &BlockchainLMDB::m_txs_pruned, "m_txs_pruned", false},
        {"txs_prunable", MDB_INTEGERKEY, &BlockchainLMDB::m_txs_prunable, "m_txs_prunable", false},
        {"txs_prunable_hash", MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED, &BlockchainLMDB::m_txs_prunable_hash, "m_txs_prunable_hash", false},
        {"txs_prunable_tip", MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED, &BlockchainLMDB::m_txs_prunable_tip, "m_txs_prunable_tip", true},
        {"tx_indices", MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED, &BlockchainLMDB::m_tx_indices, "m_tx_indices", false},
        {"tx_outputs", MDB_INTEGERKEY, &BlockchainLMDB::m_tx_outputs, "m_tx_outputs", false},
        {"output_txs", MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED, &BlockchainLMDB::m_output_txs, "m_output_txs", false},
        {"output_amounts", MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED, &BlockchainLMDB::m_output_amounts, "m_output_amounts", false},
        {"spent_keys", MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED, &BlockchainLMDB::m_spent_keys, "m_spent_keys", false},
        {"txpool_meta", 0, &BlockchainLMDB::m_txpool_meta, "m_txpool_meta", false},
        {"txpool_blob", 0, &BlockchainLMDB::m_txpool_blob, "m_txpool_blob", false},
        {"alt_blocks", 0, &BlockchainLMDB::m_alt_blocks, "m_alt_blocks", false},
        {"hf_starting_heights", 0, &BlockchainLMDB::m_hf_starting_heights, "m_hf_starting_heights", true},
        {"hf_versions", MDB_INTEGERKEY, &BlockchainLMDB::m_hf_versions, "m_hf_versions", false},
        {"properties", 0, &BlockchainLMDB::m_properties, "m_properties", false},
    };
    for (const table_t &t : tables)
    {
      if (t.writable_only && read_only)
        continue;
      if (const int rc = mdb_dbi_open(txn.m_txn, t.name, MDB_CREATE | t.flags, &(this->*t.handle)))
        throw0(DB_OPEN_FAILURE(std::string("Failed to open db handle for ") + t.field + " : " + mdb_strerror(rc) +
                               " - you may want to start with --db-salvage"));
    }

    // LMDB does not keep custom sort orders in the file, so they are set on every open, before any
    // record is read or written. A table used with a different order would miss records that are
    // there.
    mdb_set_dupsort(txn.m_txn, m_spent_keys, order_by_hash);
    mdb_set_dupsort(txn.m_txn, m_block_heights, order_by_hash);
    mdb_set_dupsort(txn.m_txn, m_tx_indices, order_by_hash);
    mdb_set_dupsort(txn.m_txn, m_output_amounts, order_by_u64);
    mdb_set_dupsort(txn.m_txn, m_output_txs, order_by_u64);
    mdb_set_dupsort(txn.m_txn, m_block_info, order_by_u64);
    if (!read_only)
      mdb_set_dupsort(txn.m_txn, m_txs_prunable_tip, order_by_u64);
    mdb_set_compare(txn.m_txn, m_txs_prunable, order_by_u64);
    mdb_set_dupsort(txn.m_txn, m_txs_prunable_hash, order_by_u64);
    mdb_set_compare(txn.m_txn, m_txpool_meta, order_by_hash);
    mdb_set_compare(txn.m_txn, m_txpool_blob, order_by_hash);
    mdb_set_compare(txn.m_txn, m_alt_blocks, order_by_hash);
    mdb_set_compare(txn.m_txn, m_properties, order_by_text);

    if (!read_only)
    {
      // The last argument 1 deletes the table itself and not only its records, so from here on the
      // handle names no table.
      const int rc = mdb_drop(txn.m_txn, m_hf_starting_heights, 1);
      if (rc && rc != MDB_NOTFOUND)
        throw0(DB_ERROR(lmdb_error_text("Failed to drop m_hf_starting_heights: ", rc)));
    }

    MDB_stat db_stats;
    if (const int rc = mdb_stat(txn.m_txn, m_blocks, &db_stats))
      throw0(DB_ERROR(lmdb_error_text("Failed to query m_blocks: ", rc)));
    MDEBUG("Setting m_height to: " << db_stats.ms_entries);
    // Blocks without a version record mark a store of unknown format, while no blocks and no
    // version record mean a new store, which gets its version below.
    const bool have_blocks = db_stats.ms_entries > 0;

    MDB_val k = text_key("version");
    MDB_val v;
    // MDB_NOTFOUND is an expected answer here. Any other failure must not be taken for a missing
    // version, or a readable store would be judged incompatible.
    const int get_rc = mdb_get(txn.m_txn, m_properties, &k, &v);
    if (get_rc && get_rc != MDB_NOTFOUND)
      throw0(DB_ERROR(lmdb_error_text("Failed to read the database version: ", get_rc)));
    bool compatible = true;
    if (get_rc == 0)
    {
      if (v.mv_size != sizeof(uint32_t))
        throw0(DB_ERROR("Unexpected record size in properties"));
      uint32_t db_version;
      memcpy(&db_version, v.mv_data, sizeof(db_version));
      if (db_version > lmdb_db_version)
      {
        MWARNING("Existing lmdb database was made by a later version (" << db_version
                                                                       << "). We don't know how it will change yet.");
        compatible = false;
      }
      else if (db_version < lmdb_db_version)
      {
        if (read_only)
        {
          txn.abort();
          MFATAL("Existing lmdb database needs to be converted, which cannot be done on a read-only database.");
          MFATAL("Please run TessaldoVarnickd once to convert the database.");
          return;
        }
        // The migrations work in transactions of their own, and LMDB allows one writer at a time.
        // This commit also makes the table handles usable outside the transaction that opened
        // them.
        txn.commit();
        // The steps resize the map, which waits for every counted unit.
        txn.stop_counting();
        closer.armed = false;
        m_generation = next_generation++;
        // The store counts as open while the migrations run, so that require_open lets their reads
        // and writes through. The catch below takes this back when a step fails.
        m_open = true;
        try
        {
          run_migrations(db_version);
        }
        catch (...)
        {
          // A store left between two formats must not be used: it closes,
          // and the next open resumes from what the steps committed.
          m_converting_txs = false;
          // A batch left by the failed step must end first, because the environment may not close
          // under a live write transaction.
          if (m_batch_in_progress)
          {
            try
            {
              batch_abort();
            }
            catch (...)
            {
            }
          }
          close_environment();
          m_open = false;
          throw;
        }
        return;
      }
    }
    else if (have_blocks)
      compatible = false;

    if (!compatible)
    {
      txn.abort();
      MFATAL("Existing lmdb database is incompatible with this version.");
      MFATAL("Please delete the existing database and resync.");
      return;
    }

    if (!read_only && !have_blocks)
    {
      uint32_t version = lmdb_db_version;
      MDB_val vv{sizeof(version), &version};
      // Written in the transaction that created the tables, so that the version and the tables
      // reach the file together or not at all.
      if (mdb_put(txn.m_txn, m_properties, &k, &vv, 0))
      {
        txn.abort();
        MERROR("Failed to write version to database.");
        return;
      }
    }

    // Needed on the read-only path as well: table handles stay private to the transaction that
    // opened them until it commits.
    txn.commit();
    closer.armed = false;
    m_generation = next_generation++;
    m_open = true;
  }

  // Empties the listed chain tables and writes the version anew in one transaction, so a failure
  // leaves the store as it was. The pool and alternative-block tables are not in the list and keep
  // their records. Clearing properties also removes the pruning seed, the largest block size and
  // the NFT records, which live in that table.
  void BlockchainLMDB::reset()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    mdb_txn_safe txn;
    if (const int rc = begin_with_retry(m_environment, 0, &txn.m_txn))
    {
      txn.m_txn = nullptr;
      throw0(DB_ERROR(lmdb_error_text("Failed to create a transaction for the db: ", rc)));
    }
    const std::pair<MDB_dbi, const char *> emptied[] = {
        {m_blocks, "m_blocks"},         {m_block_info, "m_block_info"},
        {m_block_heights, "m_block_heights"}, {m_txs_pruned, "m_txs_pruned"},
        {m_txs_prunable, "m_txs_prunable"},   {m_txs_prunable_hash, "m_txs_prunable_hash"},
        {m_txs_prunable_tip, "m_txs_prunable_tip"}, {m_tx_indices, "m_tx_indices"},
        {m_tx_outputs, "m_tx_outputs"},       {m_output_txs, "m_output_txs"},
        {m_output_amounts, "m_output_amounts"}, {m_spent_keys, "m_spent_keys"}};
    // The last argument 0 empties a table and keeps its handle valid, so the store can be used at
    // once without a new open.
    for (const auto &t : emptied)
      if (const int rc = mdb_drop(txn.m_txn, t.first, 0))
        throw0(DB_ERROR(lmdb_error_text(std::string("Failed to drop ") + t.second + ": ", rc)));
    (void)mdb_drop(txn.m_txn, m_hf_starting_heights, 0);
    if (const int rc = mdb_drop(txn.m_txn, m_hf_versions, 0))
      throw0(DB_ERROR(lmdb_error_text("Failed to drop m_hf_versions: ", rc)));
    if (const int rc = mdb_drop(txn.m_txn, m_properties, 0))
      throw0(DB_ERROR(lmdb_error_text("Failed to drop m_properties: ", rc)));
    uint32_t version = lmdb_db_version;
    MDB_val k = text_key("version");
    MDB_val v{sizeof(version), &version};
    if (const int rc = mdb_put(txn.m_txn, m_properties, &k, &v, 0))
      throw0(DB_ERROR(lmdb_error_text("Failed to write version to database: ", rc)));
    txn.commit();
    // The running average described blocks that no longer exist.
    m_size_sum = 0;
    m_size_count = 0;
  }

  // Like the other NFT record operations, the scan writes no trace line.
  std::vector<std::string> BlockchainLMDB::get_tvk_nft_records()
  {
    require_open();
    // A read transaction of its own, not the thread's shared one, but
    // counted like every reader: a map resize waits for the scan instead of
    // remapping the file under its cursor. The guard aborts it on every way
    // out.
    mdb_txn_safe txn;
    if (const int rc = begin_with_retry(m_environment, MDB_RDONLY, &txn.m_txn))
    {
      txn.m_txn = nullptr;
      throw0(DB_ERROR(lmdb_error_text("Failed to create read transaction for TVK NFT records: ", rc)));
    }
    MDB_cursor *cursor;
    if (const int rc = mdb_cursor_open(txn.m_txn, m_properties, &cursor))
      throw0(DB_ERROR(lmdb_error_text("Failed to open cursor for TVK NFT records: ", rc)));
    static const char prefix[] = "tvk_nft:";
    const size_t prefix_size = sizeof(prefix) - 1;
    std::vector<std::string> records;
    MDB_val k, v;
    int rc;
    // Visits every key of the properties table and keeps those with the prefix. The normal end is
    // MDB_NOTFOUND after the last key; any other code that stops the loop is a failed read and
    // throws below.
    for (MDB_cursor_op op = MDB_FIRST; (rc = mdb_cursor_get(cursor, &k, &v, op)) == 0; op = MDB_NEXT)
    {
      size_t key_size = k.mv_size;
      const char *key = static_cast<const char *>(k.mv_data);
      // Keys may be stored with their closing NUL, which does not count as part of the text.
      if (key_size > 0 && key[key_size - 1] == '\0')
        --key_size;
      // The colon keeps the ownership records out: "tvk_nft_owner:" has an underscore as its
      // eighth character, where the prefix has the colon.
      if (key_size >= prefix_size && memcmp(key, prefix, prefix_size) == 0)
        records.emplace_back(static_cast<const char *>(v.mv_data), v.mv_size);
    }
    // Closed before the result is judged, so a failed scan leaves no cursor behind when it throws.
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND)
      throw0(DB_ERROR(lmdb_error_text("Failed while scanning TVK NFT records: ", rc)));
    return records;
  }
}

// ---- records: blocks, transactions, outputs, key images, fork versions ----

namespace cryptonote
{
  // Record layouts of the zero-key tables and of "output_amounts"; their
  // sizes and offsets are the file format and must never change.
  struct mdb_block_info
  {
    // Has to stay first: order_by_u64 sorts and finds the records by it.
    uint64_t bi_height;
    uint64_t bi_timestamp;
    uint64_t bi_coins;
    uint64_t bi_weight;
    uint64_t bi_diff_lo;
    uint64_t bi_diff_hi;
    crypto::hash bi_hash;
    // From block version 4 on this is a running total over the chain. For older versions it is
    // only the block's own count, since add_block adds the previous total from version 4 upwards.
    uint64_t bi_cum_rct;
    uint64_t bi_long_term_block_weight;
  };

  namespace
  {
    using blk_info_t = mdb_block_info;
    static_assert(sizeof(blk_info_t) == 96, "a block_info record is 96 bytes");

    struct blk_height_t
    {
      // Leads the record so that order_by_hash finds it by the hash alone. A search value built
      // with height 0 therefore matches whatever height is stored.
      crypto::hash bh_hash;
      uint64_t bh_height;
    };
    static_assert(sizeof(blk_height_t) == 40, "a block_heights record is 40 bytes");

    // Position of bi_weight in the record: height, timestamp and coins come before it, 3 * 8 = 24
    // bytes. get_block_info_64bit_fields reads by this number, so it has to follow the struct.
    constexpr size_t block_info_offset_weight = 24;
    // Position of bi_long_term_block_weight: the hash covers bytes 48 to 79 and bi_cum_rct bytes
    // 80 to 87.
    constexpr size_t block_info_offset_long_term_weight = 88;

    // Under amount 0 a record carries its commitment, under any other amount
    // not; both are read into the full layout.
    // Each size is copied by a copy of its own, fixed length: one copy of a
    // length known only at run time costs more than the whole record (it
    // becomes a string move with its start-up), and ring lookups make one
    // per member.
    amount_output_t amount_output_of(const MDB_val &v, uint64_t amount)
    {
      amount_output_t r;
      if (amount == 0)
      {
        // Checked before the copy, because a shorter record would make memcpy read past its end
        // into whatever follows in the map.
        if (v.mv_size != sizeof(amount_output_t))
          throw0(DB_ERROR("Unexpected record size in output_amounts"));
        memcpy(&r, v.mv_data, sizeof(amount_output_t));
      }
      else
      {
        if (v.mv_size != pre_rct_output_size)
          throw0(DB_ERROR("Unexpected record size in output_amounts"));
        memcpy(&r, v.mv_data, pre_rct_output_size);
        // Nothing is stored for this field under a nonzero amount. It is zeroed so that no
        // uninitialised bytes reach a caller, and get_output_key replaces it when a commitment is
        // asked for.
        r.data.commitment = rct::key{};
      }
      return r;
    }

    // The output part of an amount-output record, written in place: a ring
    // lookup fills its list without a copy of the whole record between.
    void output_data_of(const MDB_val &v, uint64_t amount, output_data_t &out)
    {
      // The bytes of the amount index and the output id, which a ring lookup does not need.
      constexpr size_t ids_size = offsetof(amount_output_t, data);
      const char *const data = static_cast<const char *>(v.mv_data) + ids_size;
      if (amount == 0)
      {
        if (v.mv_size != sizeof(amount_output_t))
          throw0(DB_ERROR("Unexpected record size in output_amounts"));
        memcpy(&out, data, sizeof(output_data_t));
      }
      else
      {
        if (v.mv_size != pre_rct_output_size)
          throw0(DB_ERROR("Unexpected record size in output_amounts"));
        // The stored record stops short of the commitment, which is the last field, so only what
        // lies before it is copied and the rest is set on the next line.
        memcpy(&out, data, pre_rct_output_size - ids_size);
        out.commitment = rct::key{};
      }
    }

    // The next page run of block_info records: LMDB hands back the whole
    // page that holds the next record, whose heights are [begin, end). On a
    // failed read the run in hand stays as it was.
    int next_block_info_run(MDB_cursor *c, MDB_val &v, uint64_t &range_begin, uint64_t &range_end)
    {
      MDB_val k{0, nullptr};
      MDB_val run{0, nullptr};
      // The cursor ends on the last record of the page it returns, so repeated calls move from
      // page to page without overlap.
      const int result = mdb_cursor_get(c, &k, &run, MDB_NEXT_MULTIPLE);
      if (result)
        return result;
      // A run must consist of whole records. Any other size would shift the fields of every record
      // after the damage.
      if (run.mv_size == 0 || run.mv_size % sizeof(blk_info_t))
        throw0(DB_ERROR("Unexpected record size in block_info"));
      v = run;
      range_begin = u64_at(v.mv_data, 0);
      // A run of 480 bytes that starts at height 100 holds 480 / 96 = 5 records, so the range is
      // 100 up to but not including 105. This relies on the heights being stored without gaps.
      range_end = range_begin + v.mv_size / sizeof(blk_info_t);
      return 0;
    }

    difficulty_type difficulty_of(const blk_info_t &bi)
    {
      difficulty_type d = bi.bi_diff_hi;
      d <<= 64;
      d += bi.bi_diff_lo;
      return d;
    }

    // low_64 and high_64 split a difficulty for the two stored halves, and difficulty_of joins
    // them again: 2^64 + 5 is kept as low 5 and high 1.
    uint64_t low_64(const difficulty_type &d) { return static_cast<uint64_t>(d & 0xffffffffffffffffull); }
    uint64_t high_64(const difficulty_type &d) { return static_cast<uint64_t>(d >> 64); }
  }

  // ---- the figures one block's writers share ----

  void BlockchainLMDB::block_write_memo::begin(uint64_t chain_height)
  {
    // Begins a block with only its height known. The transaction count, the output count and the
    // seed are looked up when a writer first needs them, and the writers then keep the counts up
    // to date themselves, so a block with many outputs does not query the tables for each one.
    active = true;
    height_known = true;
    height = chain_height;
    tx_count_known = output_count_known = seed_known = false;
    amount_counts.clear();
  }

  // The number of outputs stored under an amount that this block has already touched, or null for
  // an amount it has not. The pointer leads into a vector and is good only until amount_counts
  // next grows.
  uint64_t *BlockchainLMDB::block_write_memo::amount_count(uint64_t amount)
  {
    for (std::pair<uint64_t, uint64_t> &a : amount_counts)
      if (a.first == amount)
        return &a.second;
    return nullptr;
  }

  // Switches the memo on for one add_block and off on every way out. After a failed block nothing
  // remembered can be taken for the state of the next one.
  class BlockchainLMDB::block_write_scope
  {
  public:
    block_write_scope(block_write_memo &memo, uint64_t chain_height) : m_memo(memo) { memo.begin(chain_height); }
    block_write_scope(const block_write_scope &) = delete;
    block_write_scope &operator=(const block_write_scope &) = delete;
    ~block_write_scope() { m_memo.end(); }

  private:
    block_write_memo &m_memo;
  };

  // Returns the height given to begin for as long as the block record is not written. The record
  // writer then marks it unknown, and the next call counts the table again. Outside add_block the
  // table is counted on every call.
  uint64_t BlockchainLMDB::height_for_writers()
  {
    block_write_memo &m = m_block_memo;
    if (!m.active)
      return height();
    if (!m.height_known)
    {
      m.height = height();
      m.height_known = true;
    }
    return m.height;
  }

  // While m_converting_txs is set, the transaction and output writers file their records under
  // m_converting_height instead of the height of the chain.
  uint64_t BlockchainLMDB::writer_height() { return m_converting_txs ? m_converting_height : height_for_writers(); }

  // The count is also the id of the next transaction, since ids run from 0 without gaps.
  // add_transaction_data_of raises the remembered value after each one it stores.
  uint64_t BlockchainLMDB::writer_tx_count()
  {
    block_write_memo &m = m_block_memo;
    if (!m.active)
      return get_tx_count();
    if (!m.tx_count_known)
    {
      m.tx_count = get_tx_count();
      m.tx_count_known = true;
    }
    return m.tx_count;
  }

  // Gives the global id for the next output. Only the first output of a block has to read the end
  // of output_txs; after that add_output raises the remembered value.
  uint64_t BlockchainLMDB::writer_output_count()
  {
    block_write_memo &m = m_block_memo;
    if (!m.active)
      return num_outputs();
    if (!m.output_count_known)
    {
      m.output_count = num_outputs();
      m.output_count_known = true;
    }
    return m.output_count;
  }

  // Read once per block and then reused, since every transaction of the block asks whether a seed
  // is set.
  uint32_t BlockchainLMDB::writer_pruning_seed()
  {
    block_write_memo &m = m_block_memo;
    if (!m.active)
      return get_blockchain_pruning_seed();
    if (!m.seed_known)
    {
      m.seed = get_blockchain_pruning_seed();
      m.seed_known = true;
    }
    return m.seed;
  }

  // ---- block records ----

  uint64_t BlockchainLMDB::add_block(const std::pair<block, blobdata> &blk, size_t block_weight,
                                     uint64_t long_term_block_weight, const difficulty_type &cumulative_difficulty,
                                     const uint64_t &coins_generated,
                                     const std::vector<std::pair<transaction, blobdata>> &txs)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    const uint64_t m_height = height();
    // The map is looked at only at every 1024th height: 0, 1024, 2048 and so on. A batch skips it,
    // because do_resize refuses to run inside one and batch_start has already checked the space.
    if (m_height % 1024 == 0 && !m_batch_in_progress && need_resize())
    {
      MWARNING("LMDB memory map needs to be resized, doing that now.");
      do_resize();
    }
    // Lives until this function returns, so all the writers that the base class calls for this
    // block share one height and one set of counts.
    block_write_scope memo(m_block_memo, m_height);
    BlockchainDB::add_block(blk, block_weight, long_term_block_weight, cumulative_difficulty, coins_generated, txs);
    // The result is the height of the chain after the addition: a block stored at height 5 gives
    // 6.
    return m_height + 1;
  }

  void BlockchainLMDB::add_block(const block &blk, size_t block_weight, uint64_t long_term_block_weight,
                                 const difficulty_type &cumulative_difficulty, const uint64_t &coins_generated,
                                 uint64_t num_rct_outs, const crypto::hash &blk_hash)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    // Taken before the block goes into its table, because the number of entries there is the
    // height.
    const uint64_t m_height = height_for_writers();

    MDB_cursor *c_heights = write_cursor(slot_block_heights, __func__);
    MDB_val k = zero_key();
    MDB_val v = val_of(blk_hash);
    // Looks for the hash before anything is written for the block record. On a match the exception
    // leaves it to the caller to abort what its transaction already holds.
    if (mdb_cursor_get(c_heights, &k, &v, MDB_GET_BOTH) == 0)
      throw1(BLOCK_EXISTS("Attempting to add block that's already in the db"));

    // The block at height 0 has no parent to look for.
    if (m_height > 0)
    {
      MDB_val parent_key = val_of(blk.prev_id);
      k = zero_key();
      if (const int rc = mdb_cursor_get(c_heights, &k, &parent_key, MDB_GET_BOTH))
      {
        MTRACE("m_height: " << m_height);
        MTRACE("parent_key: " << blk.prev_id);
        throw0(DB_ERROR(lmdb_error_text("Failed to get top block hash to check for new block's parent: ", rc)));
      }
      // The lookup went in with the bare hash and left parent_key pointing at the whole stored
      // record, so the height can be read from it.
      const blk_height_t prev = record_of<blk_height_t>(parent_key, "block_heights");
      // It is not enough that the parent exists; it has to be the top block. For a new block at
      // height 10 the parent's height must be 9.
      if (prev.bh_height != m_height - 1)
        throw0(BLOCK_PARENT_DNE("Top block is not new block's parent"));
    }

    MDB_cursor *c_blocks = write_cursor(slot_blocks, __func__);
    MDB_cursor *c_info = write_cursor(slot_block_info, __func__);

    const blobdata blob = block_to_blob(blk);
    k = val_of(m_height);
    v = MDB_val{blob.size(), const_cast<char *>(blob.data())};
    // MDB_APPEND skips the search for the position and requires the key to sort after all stored
    // ones, so a height out of order fails instead of being slipped in.
    if (const int rc = mdb_cursor_put(c_blocks, &k, &v, MDB_APPEND))
      throw0(DB_ERROR(lmdb_error_text("Failed to add block blob to db transaction: ", rc)));
    // The table has just grown by one, which makes the remembered height stale. The local m_height
    // stays the new block's own height for the records below.
    m_block_memo.height_known = false;

    blk_info_t bi;
    bi.bi_height = m_height;
    bi.bi_timestamp = blk.timestamp;
    bi.bi_coins = coins_generated;
    bi.bi_weight = block_weight;
    bi.bi_diff_lo = low_64(cumulative_difficulty);
    bi.bi_diff_hi = high_64(cumulative_difficulty);
    bi.bi_hash = blk_hash;
    bi.bi_cum_rct = num_rct_outs;
    // The running total starts with the block's own count: the first block
    // has no record below it to add.
    if (blk.major_version >= 4 && m_height > 0)
    {
      const uint64_t prev_height = m_height - 1;
      k = zero_key();
      MDB_val h = val_of(prev_height);
      if (const int rc = mdb_cursor_get(c_info, &k, &h, MDB_GET_BOTH))
        throw1(BLOCK_DNE(lmdb_error_text("Failed to get block info: ", rc)));
      // A block with 3 such outputs on top of a block whose total is 50 stores 53.
      // get_block_cumulative_rct_outputs returns this number without summing.
      bi.bi_cum_rct += record_of<blk_info_t>(h, "block_info").bi_cum_rct;
    }
    bi.bi_long_term_block_weight = long_term_block_weight;

    k = zero_key();
    v = val_of(bi);
    // Heights only grow, so the record belongs at the end of the zero key's list. LMDB rejects it
    // if it would not sort last.
    if (const int rc = mdb_cursor_put(c_info, &k, &v, MDB_APPENDDUP))
      throw0(DB_ERROR(lmdb_error_text("Failed to add block info to db transaction: ", rc)));

    const blk_height_t bh{blk_hash, m_height};
    k = zero_key();
    v = val_of(bh);
    // An ordinary put, because hashes arrive in no order and the record has to find its sorted
    // place.
    if (const int rc = mdb_cursor_put(c_heights, &k, &v, 0))
      throw0(DB_ERROR(lmdb_error_text("Failed to add block height by hash to db transaction: ", rc)));

    // Feeds the average in get_estimated_batch_size. These sums live in memory only and are not
    // taken back when the transaction is aborted, which is acceptable for an estimate.
    m_size_sum += block_weight;
    ++m_size_count;
  }

  // Takes off the three records of the top block. block_info is found by height and yields the
  // hash that leads to the block_heights record. The block's transactions are not touched here.
  void BlockchainLMDB::remove_block()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    uint64_t m_height = height();
    if (m_height == 0)
      throw0(BLOCK_DNE("Attempting to remove block from an empty blockchain"));
    // Turns the number of blocks into the height of the top one: of 100 blocks, the one at 99
    // goes.
    --m_height;

    MDB_cursor *c_info = write_cursor(slot_block_info, __func__);
    MDB_cursor *c_heights = write_cursor(slot_block_heights, __func__);
    MDB_cursor *c_blocks = write_cursor(slot_blocks, __func__);

    MDB_val k = zero_key();
    MDB_val h = val_of(m_height);
    if (const int rc = mdb_cursor_get(c_info, &k, &h, MDB_GET_BOTH))
      throw1(BLOCK_DNE(lmdb_error_text("Attempting to remove block that's not in the db: ", rc)));
    const blk_info_t bi = record_of<blk_info_t>(h, "block_info");

    const blk_height_t search{bi.bi_hash, 0};
    MDB_val v = val_of(search);
    k = zero_key();
    if (const int rc = mdb_cursor_get(c_heights, &k, &v, MDB_GET_BOTH))
      throw1(DB_ERROR(lmdb_error_text("Failed to locate block height by hash for removal: ", rc)));
    if (const int rc = mdb_cursor_del(c_heights, 0))
      throw1(DB_ERROR(lmdb_error_text("Failed to add removal of block height by hash to db transaction: ", rc)));

    // The top block's own entry, whatever a caller read last on this cursor.
    k = val_of(m_height);
    if (const int rc = mdb_cursor_get(c_blocks, &k, &v, MDB_SET))
      throw1(DB_ERROR(lmdb_error_text("Failed to add removal of block to db transaction: ", rc)));
    if (const int rc = mdb_cursor_del(c_blocks, 0))
      throw1(DB_ERROR(lmdb_error_text("Failed to add removal of block to db transaction: ", rc)));

    // This cursor still stands on the record found at the start, since the steps in between moved
    // only the two other cursors.
    if (const int rc = mdb_cursor_del(c_info, 0))
      throw1(DB_ERROR(lmdb_error_text("Failed to add removal of block info to db transaction: ", rc)));
  }

  bool BlockchainLMDB::block_exists(const crypto::hash &h, uint64_t *height) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_block_heights);
    MDB_val k = zero_key();
    MDB_val v = val_of(h);
    const int rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH);
    // Only a clean miss means that the block is unknown. Any other failure throws, so that a
    // damaged store is not taken for one without the block.
    if (rc == MDB_NOTFOUND)
    {
      MTRACE("Block with hash " << hex_of(h) << " not found in db");
      return false;
    }
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("DB error attempting to fetch block index from hash", rc)));
    const blk_height_t bh = record_of<blk_height_t>(v, "block_heights");
    if (height)
      *height = bh.bh_height;
    return true;
  }

  uint64_t BlockchainLMDB::get_block_height(const crypto::hash &h) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_block_heights);
    MDB_val k = zero_key();
    MDB_val v = val_of(h);
    const int rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH);
    if (rc == MDB_NOTFOUND)
      throw1(BLOCK_DNE("Attempted to retrieve non-existent block height"));
    if (rc)
      throw0(DB_ERROR("Error attempting to retrieve a block height from the db"));
    return record_of<blk_height_t>(v, "block_heights").bh_height;
  }

  blobdata BlockchainLMDB::get_block_blob(const crypto::hash &h) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    return get_block_blob_from_height(get_block_height(h));
  }

  block_header BlockchainLMDB::get_block_header(const crypto::hash &h) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    // The whole block is read and parsed, and the conversion on return keeps only its header part.
    return get_block(h);
  }

  blobdata BlockchainLMDB::get_block_blob_from_height(const uint64_t &height) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_blocks);
    MDB_val k = val_of(height);
    MDB_val v;
    const int rc = mdb_cursor_get(c, &k, &v, MDB_SET);
    if (rc == MDB_NOTFOUND)
      throw0(BLOCK_DNE("Attempt to get block from height " + std::to_string(height) + " failed -- block not in db"));
    if (rc)
      throw0(DB_ERROR("Error attempting to retrieve a block from the db"));
    return blob_of(v);
  }

  namespace
  {
    // One block_info record by height, in the scope's transaction.
    int find_block_info(MDB_cursor *c, uint64_t height, blk_info_t &out)
    {
      // The search value is just the 8 bytes of the height. order_by_u64 compares no more than
      // that, and on success v points at the full record. The output is written only when 0 is
      // returned.
      MDB_val k = zero_key();
      MDB_val v = val_of(height);
      const int rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH);
      if (rc == 0)
        out = record_of<blk_info_t>(v, "block_info");
      return rc;
    }
  }

  // Shared by the getters of single fields, which supply the words of their messages: "Attempt to
  // get timestamp from height 7 failed -- timestamp not in db". The record is returned as a copy,
  // because the mapped one may be used only while the scope lives.
  mdb_block_info BlockchainLMDB::block_info_at(const uint64_t &height, const char *what, const char *dne_tail,
                                               const char *error) const
  {
    read_scope scope(*this);
    blk_info_t bi;
    const int rc = find_block_info(scope.cursor(slot_block_info), height, bi);
    if (rc == MDB_NOTFOUND)
      throw0(BLOCK_DNE(std::string("Attempt to get ") + what + " from height " + std::to_string(height) +
                       " failed -- " + dne_tail));
    if (rc)
      throw0(DB_ERROR(error));
    return bi;
  }

  uint64_t BlockchainLMDB::get_block_timestamp(const uint64_t &height) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    return block_info_at(height, "timestamp", "timestamp not in db", "Error attempting to retrieve a timestamp from the db")
        .bi_timestamp;
  }

  size_t BlockchainLMDB::get_block_weight(const uint64_t &height) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    return block_info_at(height, "block size", "block size not in db", "Error attempting to retrieve a block size from the db")
        .bi_weight;
  }

  difficulty_type BlockchainLMDB::get_block_cumulative_difficulty(const uint64_t &height) const
  {
    MTRACE("BlockchainLMDB::" << __func__ << "  height: " << height);
    return difficulty_of(block_info_at(height, "cumulative difficulty", "difficulty not in db",
                                       "Error attempting to retrieve a cumulative difficulty from the db"));
  }

  uint64_t BlockchainLMDB::get_block_already_generated_coins(const uint64_t &height) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    return block_info_at(height, "generated coins", "block size not in db",
                         "Error attempting to retrieve a total generated coins from the db")
        .bi_coins;
  }

  uint64_t BlockchainLMDB::get_block_long_term_weight(const uint64_t &height) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    return block_info_at(height, "block long term weight", "block info not in db",
                         "Error attempting to retrieve a long term block weight from the db")
        .bi_long_term_block_weight;
  }

  // Does its own lookup instead of using block_info_at, because its failure text also carries
  // LMDB's message.
  crypto::hash BlockchainLMDB::get_block_hash_from_height(const uint64_t &height) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    blk_info_t bi;
    const int rc = find_block_info(scope.cursor(slot_block_info), height, bi);
    if (rc == MDB_NOTFOUND)
      throw0(BLOCK_DNE("Attempt to get hash from height " + std::to_string(height) + " failed -- hash not in db"));
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve a block hash from the db: ", rc)));
    return bi.bi_hash;
  }

  std::vector<uint64_t> BlockchainLMDB::get_block_info_64bit_fields(uint64_t start_height, size_t count,
                                                                    size_t offset) const
  {
    // Reads one 8-byte field from up to count consecutive blocks. The first record is found by its
    // height and the later ones arrive a page at a time, so a long range needs few cursor calls.
    // The result is shorter when the chain ends first: start 98 and count 5 on a chain of 100
    // blocks gives two values.
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_block_info);
    const uint64_t h = height();
    if (start_height >= h)
      throw0(DB_ERROR("Height " + std::to_string(start_height) + " not in blockchain"));

    std::vector<uint64_t> ret;
    ret.reserve(count);
    MDB_val v{0, nullptr};
    uint64_t range_begin = 0, range_end = 0;
    for (uint64_t height = start_height; height < h && ret.size() < count; ++height)
    {
      if (height < range_begin || height >= range_end)
      {
        int result;
        MDB_val k = zero_key();
        // A range_end of 0 means that nothing has been read yet. Only this first height is looked
        // up by key, which places the cursor for the page runs that follow.
        if (range_end == 0)
        {
          v = val_of(height);
          result = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH);
          range_begin = height;
          range_end = height + 1;
        }
        else
        {
          result = next_block_info_run(c, v, range_begin, range_end);
          if (height < range_begin || height >= range_end)
            throw0(DB_ERROR("Height " + std::to_string(height) + " not included in multiple record range: " +
                            std::to_string(range_begin) + "-" + std::to_string(range_end)));
        }
        if (result)
          throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve block_info from the db: ", result)));
        if (range_end - range_begin == 1 && v.mv_size != sizeof(blk_info_t))
          throw0(DB_ERROR("Unexpected record size in block_info"));
      }
      // LMDB returns whole pages, so a run may begin below the wanted height. For height 102 in a
      // run from 100, the weight lies at 2 * 96 + 24 = 216 bytes.
      ret.push_back(u64_at(v.mv_data, (height - range_begin) * sizeof(blk_info_t) + offset));
    }
    return ret;
  }

  std::vector<uint64_t> BlockchainLMDB::get_block_weights(uint64_t start_height, size_t count) const
  {
    return get_block_info_64bit_fields(start_height, count, block_info_offset_weight);
  }

  std::vector<uint64_t> BlockchainLMDB::get_long_term_block_weights(uint64_t start_height, size_t count) const
  {
    return get_block_info_64bit_fields(start_height, count, block_info_offset_long_term_weight);
  }

  std::vector<uint64_t> BlockchainLMDB::get_block_cumulative_rct_outputs(const std::vector<uint64_t> &heights) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    // A closed store fails every query, an empty one too.
    require_open();
    std::vector<uint64_t> res;
    if (heights.empty())
      return res;
    res.reserve(heights.size());
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_block_info);

    MDB_stat db_stats;
    if (const int rc = mdb_stat(scope.txn(), m_blocks, &db_stats))
      throw0(DB_ERROR(lmdb_error_text("Failed to query m_blocks: ", rc)));
    // All heights are checked before any record is read, so a height beyond the chain is reported
    // as such and not as a failed lookup halfway through.
    for (const uint64_t height : heights)
      if (height >= db_stats.ms_entries)
        throw0(BLOCK_DNE("Attempt to get rct distribution from height " + std::to_string(height) +
                         " failed -- block size not in db"));

    MDB_val v{0, nullptr};
    // Starts as the first height itself, so that the first pass is not taken for a successor and
    // goes to the lookup by key.
    uint64_t prev_height = heights[0];
    uint64_t range_begin = 0, range_end = 0;
    for (const uint64_t height : heights)
    {
      if (height < range_begin || height >= range_end)
      {
        int result;
        MDB_val k = zero_key();
        // A height that follows the previous one but lies outside the run means that the previous
        // one was the run's last, so the cursor stands just before the record wanted. For 5, 6, 20
        // the heights 5 and 6 take one lookup and one run, and 20 is looked up by key unless that
        // run already holds it.
        if (height == prev_height + 1)
        {
          result = next_block_info_run(c, v, range_begin, range_end);
          if (height < range_begin || height >= range_end)
            throw0(DB_ERROR("Height " + std::to_string(height) + " not included in multuple record range: " +
                            std::to_string(range_begin) + "-" + std::to_string(range_end)));
        }
        else
        {
          v = val_of(height);
          result = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH);
          range_begin = height;
          range_end = height + 1;
          if (result == 0 && v.mv_size != sizeof(blk_info_t))
            throw0(DB_ERROR("Unexpected record size in block_info"));
        }
        if (result)
          throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve rct distribution from the db: ", result)));
      }
      res.push_back(u64_at(v.mv_data, (height - range_begin) * sizeof(blk_info_t) + offsetof(blk_info_t, bi_cum_rct)));
      prev_height = height;
    }
    return res;
  }

  uint64_t BlockchainLMDB::get_top_block_timestamp() const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    const uint64_t m_height = height();
    return m_height == 0 ? 0 : get_block_timestamp(m_height - 1);
  }

  crypto::hash BlockchainLMDB::top_block_hash(uint64_t *block_height) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    const uint64_t m_height = height();
    if (block_height)
      *block_height = m_height - 1;
    return m_height == 0 ? crypto::hash{} : get_block_hash_from_height(m_height - 1);
  }

  block BlockchainLMDB::get_top_block() const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    const uint64_t m_height = height();
    return m_height == 0 ? block() : get_block_from_height(m_height - 1);
  }

  difficulty_type BlockchainLMDB::get_block_difficulty(const uint64_t &height) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    const difficulty_type cum = get_block_cumulative_difficulty(height);
    // The block's own difficulty is the difference of two totals: 620 at height 10 and 500 at
    // height 9 give 120. Block 0 has nothing below it, so its total is its own.
    return height == 0 ? cum : cum - get_block_cumulative_difficulty(height - 1);
  }

  std::vector<block> BlockchainLMDB::get_blocks_range(const uint64_t &h1, const uint64_t &h2) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    std::vector<block> v;
    // Both ends are included: 3 to 5 gives three blocks, and h1 above h2 gives none. A height
    // beyond the chain throws from the lookup.
    for (uint64_t height = h1; height <= h2 && h1 <= h2; ++height)
    {
      v.push_back(get_block_from_height(height));
      // When h2 is the largest 64-bit value, height <= h2 always holds and the counter would wrap
      // to 0, so the loop has to be left here.
      if (height == std::numeric_limits<uint64_t>::max())
        break;
    }
    return v;
  }

  std::vector<crypto::hash> BlockchainLMDB::get_hashes_range(const uint64_t &h1, const uint64_t &h2) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    std::vector<crypto::hash> v;
    // The same bounds and the same stop before the overflow as in get_blocks_range.
    for (uint64_t height = h1; height <= h2 && h1 <= h2; ++height)
    {
      v.push_back(get_block_hash_from_height(height));
      if (height == std::numeric_limits<uint64_t>::max())
        break;
    }
    return v;
  }

  void BlockchainLMDB::pop_block(block &blk, std::vector<transaction> &txs)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    // One write transaction surrounds the whole removal by the base class, so the block and its
    // transactions go together or stay together. Inside a batch the calls leave the batch's
    // transaction alone, and undoing a failed pop is up to the batch's owner.
    block_wtxn_start();
    try
    {
      BlockchainDB::pop_block(blk, txs);
      block_wtxn_stop();
    }
    catch (...)
    {
      block_wtxn_abort();
      throw;
    }
  }

  void BlockchainLMDB::correct_block_cumulative_difficulties(const uint64_t &start_height,
                                                             const std::vector<difficulty_type> &new_cumulative_difficulties)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    block_wtxn_start();
    MDB_cursor *c = write_cursor(slot_block_info, __func__);
    const uint64_t m_height = height();
    // The new values must reach exactly to the top of the chain: from start_height 90 with 100
    // blocks, ten are needed. Otherwise later blocks would keep totals that no longer build on the
    // corrected ones.
    if (m_height != start_height + new_cumulative_difficulties.size())
    {
      block_wtxn_abort();
      throw0(DB_ERROR("Incorrect new_cumulative_difficulties size"));
    }
    for (uint64_t height = start_height; height < m_height; ++height)
    {
      MDB_val k = zero_key();
      MDB_val v = val_of(height);
      if (const int rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH))
        throw1(BLOCK_DNE(lmdb_error_text("Failed to get block info: ", rc)));
      blk_info_t bi = record_of<blk_info_t>(v, "block_info");
      const difficulty_type &d = new_cumulative_difficulties[height - start_height];
      bi.bi_diff_lo = low_64(d);
      bi.bi_diff_hi = high_64(d);
      MDB_val nv = val_of(bi);
      // MDB_CURRENT overwrites the record under the cursor. This is allowed because height and
      // size stay the same, so the record keeps its place in the sorted list.
      if (const int rc = mdb_cursor_put(c, &k, &nv, MDB_CURRENT))
        throw0(DB_ERROR(lmdb_error_text("Failed to overwrite block info to db transaction: ", rc)));
    }
    block_wtxn_stop();
  }

  bool BlockchainLMDB::for_blocks_range(const uint64_t &h1, const uint64_t &h2,
                                        std::function<bool(uint64_t, const crypto::hash &, const block &)> f) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_blocks);
    MDB_val k = val_of(h1);
    MDB_val v;
    // Starts at the block h1 itself. When there is no such block, the first read finds nothing and
    // the function returns true without calling f.
    MDB_cursor_op op = h1 ? MDB_SET : MDB_FIRST;
    for (;;)
    {
      const int rc = mdb_cursor_get(c, &k, &v, op);
      op = MDB_NEXT;
      if (rc == MDB_NOTFOUND)
        break;
      if (rc)
        throw0(DB_ERROR("Failed to enumerate blocks"));
      const uint64_t height = u64_at(k.mv_data, 0);
      block b;
      if (!parse_and_validate_block_from_blob(blobdata_ref(static_cast<const char *>(v.mv_data), v.mv_size), b))
        throw0(DB_ERROR("Failed to parse block from blob retrieved from the db"));
      crypto::hash hash;
      if (!get_block_hash(b, hash))
        throw0(DB_ERROR("Failed to get block hash from blob retrieved from the db"));
      // A false from f stops the walk and is passed on to the caller.
      if (!f(height, hash, b))
        return false;
      // Tested after the call, so the block at h2 is included, and the block at h1 is visited even
      // when h2 is smaller.
      if (height >= h2)
        break;
    }
    return true;
  }

  bool BlockchainLMDB::get_blocks_from(
      uint64_t start_height, size_t min_block_count, size_t max_block_count, size_t max_tx_count, size_t max_size,
      std::vector<std::pair<std::pair<blobdata, crypto::hash>, std::vector<std::pair<crypto::hash, blobdata>>>> &blocks,
      bool pruned, bool skip_coinbase, bool get_miner_tx_hash) const
  {
    // Reads consecutive blocks and their transactions from one snapshot by moving its cursors in
    // step. Transaction ids run in chain order, with each block's miner transaction first, so only
    // the first block needs lookups by key and everything after it is reached by stepping forward.
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c_blocks = scope.cursor(slot_blocks);
    MDB_cursor *c_indices = scope.cursor(slot_tx_indices);
    MDB_cursor *c_pruned = scope.cursor(slot_txs_pruned);
    MDB_cursor *c_prunable = pruned ? nullptr : scope.cursor(slot_txs_prunable);

    // Bounded, so that a very large limit from the caller does not reserve memory to match. More
    // than 10000 blocks can still be returned.
    blocks.reserve(std::min<size_t>(max_block_count, 10000));
    const uint64_t h = height();
    uint64_t size = 0;
    size_t num_txes = 0;
    uint64_t tx_id = 0;
    for (uint64_t height = start_height; height < h; ++height)
    {
      // This limit is strict. The limits on size and on transactions end the walk only once
      // min_block_count blocks are in, and a block that was begun is finished, so the result may
      // exceed those two.
      if (blocks.size() >= max_block_count)
        break;
      if (blocks.size() >= min_block_count && size >= max_size)
        break;
      // The same operation serves the two transaction cursors below: all of them are placed by key
      // for the first block and step to the next record for later ones.
      const MDB_cursor_op op = height == start_height ? MDB_SET : MDB_NEXT;
      MDB_val k = val_of(height);
      MDB_val v;
      int rc = mdb_cursor_get(c_blocks, &k, &v, op);
      if (rc == MDB_NOTFOUND)
        throw0(BLOCK_DNE("Attempt to get block from height " + std::to_string(height) + " failed -- block not in db"));
      if (rc)
        throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve a block from the db", rc)));

      blocks.resize(blocks.size() + 1);
      auto &current = blocks.back();
      current.first.first = blob_of(v);
      size += v.mv_size;
      block b;
      if (!parse_and_validate_block_from_blob(blobdata_ref(current.first.first.data(), current.first.first.size()), b))
        throw0(DB_ERROR("Invalid block"));
      current.first.second = get_miner_tx_hash ? get_transaction_hash(b.miner_tx) : crypto::hash{};

      if (height == start_height)
      {
        // The id of the first block's miner transaction is where the transaction cursors start.
        // For later blocks they already stand just before the next miner transaction.
        const crypto::hash miner_hash = get_transaction_hash(b.miner_tx);
        MDB_val ik = zero_key();
        MDB_val iv = val_of(miner_hash);
        if ((rc = mdb_cursor_get(c_indices, &ik, &iv, MDB_GET_BOTH)))
          throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve block coinbase transaction from the db: ", rc)));
        tx_id = record_of<tx_index_t>(iv, "tx_indices").data.tx_id;
      }

      // The miner transaction's records come first in id order: step over
      // them whether or not its blob is wanted, so that the block's other
      // transactions follow with MDB_NEXT. Its blob stays out either way.
      MDB_val tk = val_of(tx_id);
      MDB_val tv;
      if ((rc = mdb_cursor_get(c_pruned, &tk, &tv, op)))
        throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve transaction data from the db: ", rc)));
      if (!pruned)
      {
        tk = val_of(tx_id);
        if ((rc = mdb_cursor_get(c_prunable, &tk, &tv, op)))
          throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve transaction data from the db: ", rc)));
      }

      current.second.reserve(b.tx_hashes.size());
      // skip_coinbase changes only this count, which is compared with max_tx_count at the end of
      // the round.
      num_txes += b.tx_hashes.size() + (skip_coinbase ? 0 : 1);
      for (const crypto::hash &tx_hash : b.tx_hashes)
      {
        // Hash and data are matched by order alone. This relies on the transactions having been
        // stored in the order of the block's hash list, right after the miner transaction.
        if ((rc = mdb_cursor_get(c_pruned, &tk, &tv, MDB_NEXT)))
          throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve transaction data from the db: ", rc)));
        blobdata tx_blob = blob_of(tv);
        if (!pruned)
        {
          if ((rc = mdb_cursor_get(c_prunable, &tk, &tv, MDB_NEXT)))
            throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve transaction data from the db: ", rc)));
          tx_blob.append(static_cast<const char *>(tv.mv_data), tv.mv_size);
        }
        size += tx_blob.size();
        current.second.emplace_back(tx_hash, std::move(tx_blob));
      }

      if (blocks.size() >= min_block_count && num_txes >= max_tx_count)
        break;
    }
    return true;
  }

  // ---- transaction records ----

  uint64_t BlockchainLMDB::add_transaction_data(const crypto::hash &blk_hash,
                                                const std::pair<transaction, blobdata_ref> &txp,
                                                const crypto::hash &tx_hash, const crypto::hash &tx_prunable_hash)
  {
    return add_transaction_data_of(blk_hash, txp.first, txp.second, tx_hash, tx_prunable_hash);
  }

  uint64_t BlockchainLMDB::add_transaction_data_of(const crypto::hash &, const transaction &tx,
                                                   const blobdata_ref &blob, const crypto::hash &tx_hash,
                                                   const crypto::hash &tx_prunable_hash)
  {
    // Named as the writer it is: its texts are those of add_transaction_data.
    static const char writer[] = "add_transaction_data";
    MTRACE("BlockchainLMDB::" << writer);
    require_open();
    const uint64_t m_height = writer_height();
    // The number of stored transactions becomes this one's id, the key under which its parts go
    // into the other tables.
    const uint64_t tx_id = writer_tx_count();

    MDB_cursor *c_pruned = write_cursor(slot_txs_pruned, writer);
    MDB_cursor *c_prunable = write_cursor(slot_txs_prunable, writer);
    MDB_cursor *c_prunable_hash = write_cursor(slot_txs_prunable_hash, writer);
    MDB_cursor *c_prunable_tip = write_cursor(slot_txs_prunable_tip, writer);
    MDB_cursor *c_indices = write_cursor(slot_tx_indices, writer);

    MDB_val k = zero_key();
    MDB_val v = val_of(tx_hash);
    int rc = mdb_cursor_get(c_indices, &k, &v, MDB_GET_BOTH);
    // The lookup doubles as the test for a duplicate, and the id of the stored copy goes into the
    // message.
    if (rc == 0)
      throw1(TX_EXISTS("Attempting to add transaction that's already in the db (tx id " +
                       std::to_string(record_of<tx_index_t>(v, "tx_indices").data.tx_id) + ")"));
    if (rc != MDB_NOTFOUND)
      throw1(DB_ERROR(lmdb_error_text("Error checking if tx index exists for tx hash " + hex_of(tx_hash) + ": ", rc)));

    tx_index_t ti;
    ti.key = tx_hash;
    ti.data.tx_id = tx_id;
    ti.data.unlock_time = tx.unlock_time;
    // Holds the height of the block and not an id of its own; get_tx_block_height returns this
    // field.
    ti.data.block_id = m_height;
    k = zero_key();
    v = val_of(ti);
    rc = mdb_cursor_put(c_indices, &k, &v, 0);
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("Failed to add tx data to db transaction: ", rc)));

    // Length of the leading part that pruning keeps. A transaction that does not carry the number
    // has 0 here, and its base part is then serialised only to measure it.
    size_t unprunable_size = tx.unprunable_size;
    if (unprunable_size == 0)
    {
      std::stringstream ss;
      binary_archive<true> ba(ss);
      // Serialised from a copy, since the transaction passed in is const.
      transaction copy = tx;
      if (!copy.serialize_base_binary(ba))
        throw0(DB_ERROR("Failed to serialize pruned tx"));
      unprunable_size = ss.str().size();
    }
    // Protects the subtraction below, which would wrap to a huge size for a blob shorter than its
    // own base part.
    if (unprunable_size > blob.size())
      throw0(DB_ERROR("pruned tx size is larger than tx size"));

    k = val_of(tx_id);
    // The blob is cut in two. With 1000 bytes and an unprunable size of 300, bytes 0 to 299 go
    // here and bytes 300 to 999 to txs_prunable; get_tx_blob puts them together again.
    v = MDB_val{unprunable_size, const_cast<char *>(blob.data())};
    if ((rc = mdb_cursor_put(c_pruned, &k, &v, MDB_APPEND)))
      throw0(DB_ERROR(lmdb_error_text("Failed to add pruned tx blob to db transaction: ", rc)));

    k = val_of(tx_id);
    // This part may be empty and is stored even so, because get_tx_blob reports a transaction only
    // when both records exist.
    v = MDB_val{blob.size() - unprunable_size, const_cast<char *>(blob.data() + unprunable_size)};
    if ((rc = mdb_cursor_put(c_prunable, &k, &v, MDB_APPEND)))
      throw0(DB_ERROR(lmdb_error_text("Failed to add prunable tx blob to db transaction: ", rc)));

    // Written only when the store has a pruning seed. A store without one has no such records, so
    // their removal must accept that there is none.
    if (writer_pruning_seed())
    {
      k = val_of(tx_id);
      v = val_of(m_height);
      if ((rc = mdb_cursor_put(c_prunable_tip, &k, &v, 0)))
        throw0(DB_ERROR(lmdb_error_text("Failed to add prunable tx id to db transaction: ", rc)));
    }

    // Version 1 transactions have no prunable hash. remove_transaction_data makes the same test to
    // decide whether a record must be there.
    if (tx.version > 1)
    {
      k = val_of(tx_id);
      v = val_of(tx_prunable_hash);
      if ((rc = mdb_cursor_put(c_prunable_hash, &k, &v, MDB_APPEND)))
        throw0(DB_ERROR(lmdb_error_text("Failed to add prunable tx prunable hash to db transaction: ", rc)));
    }
    // Keeps the remembered count equal to the table's without another query. It comes last, after
    // all the records have been stored.
    if (m_block_memo.active)
      m_block_memo.tx_count = tx_id + 1;
    return tx_id;
  }

  // Undoes the records of one transaction: its parts, its outputs, its index list and finally its
  // hash index. Spent key images are not handled here. Apart from the cases noted below, a missing
  // record throws and leaves the abort to the caller.
  void BlockchainLMDB::remove_transaction_data(const crypto::hash &tx_hash, const transaction &tx)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    MDB_cursor *c_indices = write_cursor(slot_tx_indices, __func__);
    MDB_cursor *c_pruned = write_cursor(slot_txs_pruned, __func__);
    MDB_cursor *c_prunable = write_cursor(slot_txs_prunable, __func__);
    MDB_cursor *c_prunable_hash = write_cursor(slot_txs_prunable_hash, __func__);
    MDB_cursor *c_prunable_tip = write_cursor(slot_txs_prunable_tip, __func__);
    MDB_cursor *c_outputs = write_cursor(slot_tx_outputs, __func__);

    MDB_val k = zero_key();
    MDB_val v = val_of(tx_hash);
    if (mdb_cursor_get(c_indices, &k, &v, MDB_GET_BOTH))
      throw1(TX_DNE("Attempting to remove transaction that isn't in the db"));
    const uint64_t tx_id = record_of<tx_index_t>(v, "tx_indices").data.tx_id;

    MDB_val id = val_of(tx_id);
    MDB_val unused;
    int rc;
    if ((rc = mdb_cursor_get(c_pruned, &id, &unused, MDB_SET)))
      throw1(DB_ERROR(lmdb_error_text("Failed to locate pruned tx for removal: ", rc)));
    if ((rc = mdb_cursor_del(c_pruned, 0)))
      throw1(DB_ERROR(lmdb_error_text("Failed to add removal of pruned tx to db transaction: ", rc)));

    // Pruning may already have taken the prunable part, and the tip record exists only in a store
    // with a seed, so neither absence is a failure.
    delete_if_present(c_prunable, tx_id, "Failed to locate prunable tx for removal: ",
                      "Failed to add removal of prunable tx to db transaction: ");
    delete_if_present(c_prunable_tip, tx_id, "Failed to locate tx id for removal: ",
                      "Error adding removal of tx id to db transaction");

    if (tx.version > 1)
    {
      id = val_of(tx_id);
      if ((rc = mdb_cursor_get(c_prunable_hash, &id, &unused, MDB_SET)))
        throw1(DB_ERROR(lmdb_error_text("Failed to locate prunable hash tx for removal: ", rc)));
      if ((rc = mdb_cursor_del(c_prunable_hash, 0)))
        throw1(DB_ERROR(lmdb_error_text("Failed to add removal of prunable hash tx to db transaction: ", rc)));
    }

    // Reads the transaction's list of output indices, which is why that list is deleted only after
    // this call.
    remove_tx_outputs(tx_id, tx);

    id = val_of(tx_id);
    rc = mdb_cursor_get(c_outputs, &id, &unused, MDB_SET);
    if (rc == MDB_NOTFOUND)
      MINFO("tx has no outputs to remove: " << tx_hash);
    else if (rc)
      throw1(DB_ERROR(lmdb_error_text("Failed to locate tx outputs for removal: ", rc)));
    else if ((rc = mdb_cursor_del(c_outputs, 0)))
      throw1(DB_ERROR(lmdb_error_text("Failed to add removal of tx outputs to db transaction: ", rc)));

    // remove_tx_outputs read through other cursors; this one still stands
    // on the index record found above.
    if (mdb_cursor_del(c_indices, 0))
      throw1(DB_ERROR("Failed to add removal of tx index to db transaction"));
  }

  void BlockchainLMDB::remove_tx_outputs(const uint64_t tx_id, const transaction &tx)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    const std::vector<uint64_t> amount_output_indices = get_tx_amount_output_indices(tx_id, 1).front();
    if (amount_output_indices.empty())
    {
      if (tx.vout.empty())
        MDEBUG("tx has no outputs, so no output indices");
      else
        throw0(DB_ERROR("tx has outputs, but no output indices found"));
    }
    // A damaged store's list may be shorter than the outputs: it cannot say
    // which records to remove.
    if (amount_output_indices.size() < tx.vout.size())
      throw0(DB_ERROR("tx has outputs, but no output indices found"));

    // A version 2 transaction with a single generating input is a miner transaction. Its outputs
    // show an amount but are filed under amount 0, so that is where they have to be looked up.
    const bool is_pseudo_rct = tx.version >= 2 && tx.vin.size() == 1 && boost::get<txin_gen>(&tx.vin[0]) != nullptr;
    // Runs from the last output to the first, for three outputs 2, 1, 0. The newest entry of an
    // amount goes first, so no gap opens in the list of amount indices on the way.
    for (size_t i = tx.vout.size(); i-- > 0;)
    {
      const uint64_t amount = is_pseudo_rct ? 0 : tx.vout[i].amount;
      remove_output(amount, amount_output_indices[i]);
    }
  }

  void BlockchainLMDB::remove_output(const uint64_t amount, const uint64_t &out_index)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    MDB_cursor *c_amounts = write_cursor(slot_output_amounts, __func__);
    MDB_cursor *c_txs = write_cursor(slot_output_txs, __func__);

    MDB_val k = val_of(amount);
    MDB_val v = val_of(out_index);
    int rc = mdb_cursor_get(c_amounts, &k, &v, MDB_GET_BOTH);
    if (rc == MDB_NOTFOUND)
      throw1(OUTPUT_DNE("Attempting to get an output index by amount and amount index, but amount not found"));
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("DB error attempting to get an output", rc)));
    // Copied out of the map because the output id in it leads to the second record, and a mapped
    // value must not be relied on once something has been deleted.
    const amount_output_t ao = amount_output_of(v, amount);

    // The output has two records, one by amount and index and one by global id. Both are found
    // before either is deleted.
    MDB_val ok = zero_key();
    MDB_val ov = val_of(ao.output_id);
    rc = mdb_cursor_get(c_txs, &ok, &ov, MDB_GET_BOTH);
    if (rc == MDB_NOTFOUND)
      throw0(DB_ERROR("Unexpected: global output index not found in m_output_txs"));
    if (rc)
      throw1(DB_ERROR(lmdb_error_text("Error adding removal of output tx to db transaction", rc)));
    if ((rc = mdb_cursor_del(c_txs, 0)))
      throw0(DB_ERROR(lmdb_error_text("Error deleting output index " + std::to_string(out_index) + ": ", rc)));
    if ((rc = mdb_cursor_del(c_amounts, 0)))
      throw0(DB_ERROR(lmdb_error_text("Error deleting amount for output index " + std::to_string(out_index) + ": ", rc)));
  }

  namespace
  {
    // The index lookup of both forms of tx_exists, timed for the store's
    // statistics. The form that only answers yes or no leaves a lookup that
    // fails out of its time; the form that also gives the id counts every
    // lookup it makes, failed or not. Each form names its own failure,
    // worded only when one happens. A damaged record is refused here as by
    // every reader of the index.
    template<class failure_text>
    bool find_tx_index(MDB_cursor *c, const crypto::hash &h, std::atomic<uint64_t> &time_spent,
                       bool time_failed_lookup, tx_index_t &found, const failure_text &failure)
    {
      MDB_val k = zero_key();
      MDB_val v = val_of(h);
      const uint64_t started = monotonic_ms();
      const int rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH);
      if (rc == MDB_NOTFOUND || rc == 0 || time_failed_lookup)
        time_spent += monotonic_ms() - started;
      if (rc == MDB_NOTFOUND)
      {
        MTRACE("transaction with hash " << hex_of(h) << " not found in db");
        return false;
      }
      if (rc)
        throw0(DB_ERROR(lmdb_error_text(failure(), rc)));
      found = record_of<tx_index_t>(v, "tx_indices");
      return true;
    }
  }

  bool BlockchainLMDB::tx_exists(const crypto::hash &h) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    tx_index_t found;
    return find_tx_index(scope.cursor(slot_tx_indices), h, time_tx_exists, false, found, [&] {
      return "DB error attempting to fetch transaction index from hash " + hex_of(h) + ": ";
    });
  }

  bool BlockchainLMDB::tx_exists(const crypto::hash &h, uint64_t &tx_id) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    tx_index_t found;
    if (!find_tx_index(scope.cursor(slot_tx_indices), h, time_tx_exists, true, found,
                       [] { return std::string("DB error attempting to fetch transaction from hash"); }))
      return false;
    // Written only on success: when the answer is false, the caller's tx_id keeps its old value.
    tx_id = found.data.tx_id;
    return true;
  }

  namespace
  {
    // A transaction's index record by hash.
    int find_tx_index(MDB_cursor *c, const crypto::hash &h, tx_index_t &out)
    {
      // Returns LMDB's code untouched, so that each caller can word its own error. The output is
      // filled only when the code is 0.
      MDB_val k = zero_key();
      MDB_val v = val_of(h);
      const int rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH);
      if (rc == 0)
        out = record_of<tx_index_t>(v, "tx_indices");
      return rc;
    }
  }

  uint64_t BlockchainLMDB::get_tx_unlock_time(const crypto::hash &h) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    tx_index_t ti;
    const int rc = find_tx_index(scope.cursor(slot_tx_indices), h, ti);
    if (rc == MDB_NOTFOUND)
      throw1(TX_DNE(lmdb_error_text("tx data with hash " + hex_of(h) + " not found in db: ", rc)));
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("DB error attempting to fetch tx data from hash: ", rc)));
    return ti.data.unlock_time;
  }

  uint64_t BlockchainLMDB::get_tx_block_height(const crypto::hash &h) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    tx_index_t ti;
    const int rc = find_tx_index(scope.cursor(slot_tx_indices), h, ti);
    if (rc == MDB_NOTFOUND)
      throw1(TX_DNE("tx_data_t with hash " + hex_of(h) + " not found in db"));
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("DB error attempting to fetch tx height from hash", rc)));
    return ti.data.block_id;
  }

  uint64_t BlockchainLMDB::get_tx_count() const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_stat db_stats;
    // txs_pruned gets one record per transaction of any version and keeps it until the transaction
    // is removed, so its size is the number of transactions and the next free id.
    if (const int rc = mdb_stat(scope.txn(), m_txs_pruned, &db_stats))
      throw0(DB_ERROR(lmdb_error_text("Failed to query m_txs_pruned: ", rc)));
    return db_stats.ms_entries;
  }

  namespace
  {
    // Looks the hash up, then the transaction id in `table`; 0 with the
    // value, MDB_NOTFOUND when either is absent, or LMDB's failure.
    int find_by_tx_id(MDB_cursor *c_indices, MDB_cursor *c_table, const crypto::hash &h, MDB_val &out)
    {
      tx_index_t ti;
      int rc = find_tx_index(c_indices, h, ti);
      if (rc)
        return rc;
      MDB_val k = val_of(ti.data.tx_id);
      // On success the value points into LMDB's map and may be used only while the caller's scope
      // is open.
      return mdb_cursor_get(c_table, &k, &out, MDB_SET);
    }

    // The same, false when absent; other failures throw `error` + LMDB text.
    bool tx_value_of(MDB_cursor *c_indices, MDB_cursor *c_table, const crypto::hash &h, MDB_val &out,
                     const char *error)
    {
      const int rc = find_by_tx_id(c_indices, c_table, h, out);
      if (rc == MDB_NOTFOUND)
        return false;
      if (rc)
        throw0(DB_ERROR(lmdb_error_text(error, rc)));
      return true;
    }
  }

  bool BlockchainLMDB::get_tx_blob(const crypto::hash &h, blobdata &bd) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c_indices = scope.cursor(slot_tx_indices);
    MDB_cursor *c_pruned = scope.cursor(slot_txs_pruned);
    MDB_cursor *c_prunable = scope.cursor(slot_txs_prunable);
    MDB_val pruned_v, prunable_v;
    tx_index_t ti;
    int rc = find_tx_index(c_indices, h, ti);
    if (rc == 0)
    {
      MDB_val k = val_of(ti.data.tx_id);
      rc = mdb_cursor_get(c_pruned, &k, &pruned_v, MDB_SET);
      if (rc == 0)
      {
        k = val_of(ti.data.tx_id);
        // Both parts have to exist. A transaction whose prunable part is gone gives false, just as
        // an unknown one does, and the caller's blob is left unchanged in both cases.
        rc = mdb_cursor_get(c_prunable, &k, &prunable_v, MDB_SET);
      }
    }
    if (rc == MDB_NOTFOUND)
      return false;
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("DB error attempting to fetch tx from hash", rc)));
    bd.assign(static_cast<const char *>(pruned_v.mv_data), pruned_v.mv_size);
    bd.append(static_cast<const char *>(prunable_v.mv_data), prunable_v.mv_size);
    return true;
  }

  bool BlockchainLMDB::tx_part_of(cursor_slot slot, const crypto::hash &h, blobdata &bd) const
  {
    read_scope scope(*this);
    MDB_val v;
    if (!tx_value_of(scope.cursor(slot_tx_indices), scope.cursor(slot), h, v, "DB error attempting to fetch tx from hash"))
      return false;
    // Copied while the scope still holds the snapshot that the value points into.
    bd = blob_of(v);
    return true;
  }

  bool BlockchainLMDB::get_pruned_tx_blob(const crypto::hash &h, blobdata &bd) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    return tx_part_of(slot_txs_pruned, h, bd);
  }

  bool BlockchainLMDB::get_prunable_tx_blob(const crypto::hash &h, blobdata &bd) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    return tx_part_of(slot_txs_prunable, h, bd);
  }

  bool BlockchainLMDB::get_prunable_tx_hash(const crypto::hash &tx_hash, crypto::hash &prunable_hash) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_val v;
    // Also false for a version 1 transaction: it is in the index, but no prunable hash is stored
    // for it.
    if (!tx_value_of(scope.cursor(slot_tx_indices), scope.cursor(slot_txs_prunable_hash), tx_hash, v,
                     "DB error attempting to fetch tx prunable hash from tx hash"))
      return false;
    prunable_hash = record_of<crypto::hash>(v, "txs_prunable_hash");
    return true;
  }

  bool BlockchainLMDB::get_pruned_tx_blobs_from(const crypto::hash &h, size_t count, std::vector<blobdata> &bd) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    // Asking for nothing succeeds without a look at the hash, so an unknown hash gives true here.
    if (count == 0)
      return true;
    read_scope scope(*this);
    MDB_cursor *c_indices = scope.cursor(slot_tx_indices);
    MDB_cursor *c_pruned = scope.cursor(slot_txs_pruned);
    // New blobs are added behind whatever the caller's list already holds; it is not cleared.
    bd.reserve(bd.size() + count);
    MDB_val v;
    if (!tx_value_of(c_indices, c_pruned, h, v, "DB error attempting to fetch tx from hash"))
      return false;
    bd.push_back(blob_of(v));
    // Steps on in id order, which is the order of the chain. When the store ends before count is
    // reached, the answer is false and the blobs found so far stay in the list.
    for (size_t n = 1; n < count; ++n)
    {
      MDB_val k;
      const int rc = mdb_cursor_get(c_pruned, &k, &v, MDB_NEXT);
      if (rc == MDB_NOTFOUND)
        return false;
      if (rc)
        throw0(DB_ERROR(lmdb_error_text("DB error attempting to fetch tx blob", rc)));
      bd.push_back(blob_of(v));
    }
    return true;
  }

  bool BlockchainLMDB::for_all_transactions(std::function<bool(const crypto::hash &, const transaction &)> f,
                                            bool pruned) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c_pruned = scope.cursor(slot_txs_pruned);
    MDB_cursor *c_prunable = scope.cursor(slot_txs_prunable);
    MDB_cursor *c_indices = scope.cursor(slot_tx_indices);
    MDB_val k, v;
    // The walk follows the index, which is sorted by hash, so the transactions arrive in hash
    // order and not in the order of the chain.
    for (MDB_cursor_op op = MDB_FIRST;; op = MDB_NEXT)
    {
      int rc = mdb_cursor_get(c_indices, &k, &v, op);
      if (rc == MDB_NOTFOUND)
        break;
      if (rc)
        throw0(DB_ERROR(lmdb_error_text("Failed to enumerate transactions: ", rc)));
      const tx_index_t ti = record_of<tx_index_t>(v, "tx_indices");
      MDB_val id = val_of(ti.data.tx_id);
      MDB_val pv;
      // An indexed transaction without its pruned part is a damaged store,
      // not the end of the walk.
      if ((rc = mdb_cursor_get(c_pruned, &id, &pv, MDB_SET)))
        throw0(DB_ERROR(lmdb_error_text("Failed to enumerate transactions: ", rc)));
      transaction tx;
      bool parsed;
      if (pruned)
        parsed = parse_and_validate_tx_base_from_blob(blobdata_ref(static_cast<const char *>(pv.mv_data), pv.mv_size), tx);
      else
      {
        blobdata bd = blob_of(pv);
        id = val_of(ti.data.tx_id);
        MDB_val prv;
        // Unless the caller asks for pruned transactions, one whose prunable part is missing stops
        // the walk with an exception; it is not skipped.
        if ((rc = mdb_cursor_get(c_prunable, &id, &prv, MDB_SET)))
          throw0(DB_ERROR(lmdb_error_text("Failed to get prunable tx data the db: ", rc)));
        bd.append(static_cast<const char *>(prv.mv_data), prv.mv_size);
        parsed = parse_and_validate_tx_from_blob(blobdata_ref(bd.data(), bd.size()), tx);
      }
      if (!parsed)
        throw0(DB_ERROR("Failed to parse tx from blob retrieved from the db"));
      if (!f(ti.key, tx))
        return false;
    }
    return true;
  }

  std::vector<transaction> BlockchainLMDB::get_tx_list(const std::vector<crypto::hash> &hlist) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    std::vector<transaction> v;
    for (const crypto::hash &h : hlist)
      v.push_back(get_tx(h));
    return v;
  }

  uint32_t BlockchainLMDB::get_blockchain_pruning_seed() const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_val k = text_key("pruning_seed");
    MDB_val v;
    const int rc = mdb_cursor_get(scope.cursor(slot_properties), &k, &v, MDB_SET);
    // No record means that the store has no seed. writer_pruning_seed passes this 0 on, and the
    // transaction writer then stores no tip record.
    if (rc == MDB_NOTFOUND)
      return 0;
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("Failed to retrieve pruning seed: ", rc)));
    if (v.mv_size != sizeof(uint32_t))
      throw0(DB_ERROR("Failed to retrieve or create pruning seed: unexpected value size"));
    uint32_t seed;
    memcpy(&seed, v.mv_data, sizeof(seed));
    return seed;
  }

  // ---- output records ----

  uint64_t BlockchainLMDB::add_output(const crypto::hash &tx_hash, const tx_out &tx_output, const uint64_t &local_index,
                                      const uint64_t unlock_time, const rct::key *commitment)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    const uint64_t m_height = writer_height();
    // The global id of the new output, counted over all amounts. The index returned at the end
    // counts within the output's own amount.
    const uint64_t m_num_outputs = writer_output_count();

    MDB_cursor *c_txs = write_cursor(slot_output_txs, __func__);
    MDB_cursor *c_amounts = write_cursor(slot_output_amounts, __func__);

    crypto::public_key pubkey;
    if (!get_output_public_key(tx_output, pubkey))
      throw0(DB_ERROR("Could not get an output public key from a tx output."));
    // Under amount 0 the commitment is stored with the record and is read from there later, so it
    // has to be given.
    if (tx_output.amount == 0 && !commitment)
      throw0(DB_ERROR("RCT output without commitment"));

    const output_tx_t ot{m_num_outputs, tx_hash, local_index};
    MDB_val k = zero_key();
    MDB_val v = val_of(ot);
    int rc;
    if ((rc = mdb_cursor_put(c_txs, &k, &v, MDB_APPENDDUP)))
      throw0(DB_ERROR(lmdb_error_text("Failed to add output tx hash to db transaction: ", rc)));

    // Zeroed throughout, so the first output of an amount gets index 0 without further work.
    amount_output_t ok{};
    MDB_val amount_key = val_of(tx_output.amount);
    // Null outside add_block, or when this block has not yet stored an output of this amount. The
    // table is then asked, and within a block that happens once per amount.
    uint64_t *const known_count = m_block_memo.active ? m_block_memo.amount_count(tx_output.amount) : nullptr;
    if (known_count)
      ok.amount_index = *known_count;
    else if ((rc = mdb_cursor_get(c_amounts, &amount_key, &v, MDB_SET)) == 0)
    {
      // Indices within an amount run from 0 without gaps, so the number of records is the next
      // index: with 4 stored, the new output gets 4.
      size_t num_elems = 0;
      if ((rc = mdb_cursor_count(c_amounts, &num_elems)))
        throw0(DB_ERROR(lmdb_error_text("Failed to get number of outputs for amount: ", rc)));
      ok.amount_index = num_elems;
    }
    else if (rc != MDB_NOTFOUND)
      throw0(DB_ERROR(lmdb_error_text("Failed to get output amount in db transaction: ", rc)));
    ok.output_id = m_num_outputs;
    ok.data.pubkey = pubkey;
    ok.data.unlock_time = unlock_time;
    ok.data.height = m_height;
    if (tx_output.amount == 0)
      ok.data.commitment = *commitment;
    // For a nonzero amount the record ends before the commitment, which the readers can compute
    // from the amount.
    v = MDB_val{tx_output.amount == 0 ? sizeof(amount_output_t) : pre_rct_output_size, &ok};
    amount_key = val_of(tx_output.amount);
    if ((rc = mdb_cursor_put(c_amounts, &amount_key, &v, MDB_APPENDDUP)))
      throw0(DB_ERROR(lmdb_error_text("Failed to add output pubkey to db transaction: ", rc)));
    // Only after both records are stored: the memo must not count an output whose writing failed.
    if (m_block_memo.active)
    {
      m_block_memo.output_count = m_num_outputs + 1;
      if (known_count)
        ++*known_count;
      else
        m_block_memo.amount_counts.emplace_back(tx_output.amount, ok.amount_index + 1);
    }
    return ok.amount_index;
  }

  void BlockchainLMDB::add_tx_amount_output_indices(const uint64_t tx_id,
                                                    const std::vector<uint64_t> &amount_output_indices)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    MDB_cursor *c = write_cursor(slot_tx_outputs, __func__);
    MDB_val k = val_of(tx_id);
    // The record is the bare array of numbers, so three indices take 24 bytes. An empty list is
    // stored as an empty record, and a transaction without outputs can then be told from one whose
    // record is missing.
    MDB_val v{amount_output_indices.size() * sizeof(uint64_t), const_cast<uint64_t *>(amount_output_indices.data())};
    if (const int rc = mdb_cursor_put(c, &k, &v, MDB_APPEND))
      throw0(DB_ERROR(lmdb_error_text("Failed to add <tx hash, amount output index array> to db transaction: ", rc)));
  }

  uint64_t BlockchainLMDB::get_num_outputs(const uint64_t &amount) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_output_amounts);
    MDB_val k = val_of(amount);
    MDB_val v;
    int rc = mdb_cursor_get(c, &k, &v, MDB_SET);
    // An amount without any output is a valid question with the answer 0, not an error.
    if (rc == MDB_NOTFOUND)
      return 0;
    size_t num_elems = 0;
    if (rc || (rc = mdb_cursor_count(c, &num_elems)))
      throw0(DB_ERROR("DB error attempting to get number of outputs of an amount"));
    return num_elems;
  }

  uint64_t BlockchainLMDB::num_outputs() const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_val k, v;
    // All records share the zero key and are sorted by output id, so the last one holds the
    // highest id.
    const int rc = mdb_cursor_get(scope.cursor(slot_output_txs), &k, &v, MDB_LAST);
    if (rc == MDB_NOTFOUND)
      return 0;
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("Failed to query m_output_txs: ", rc)));
    return record_of<output_tx_t>(v, "output_txs").output_id + 1;
  }

  output_data_t BlockchainLMDB::get_output_key(const uint64_t &amount, const uint64_t &index,
                                               bool include_commitment) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_val k = val_of(amount);
    MDB_val v = val_of(index);
    const int rc = mdb_cursor_get(scope.cursor(slot_output_amounts), &k, &v, MDB_GET_BOTH);
    if (rc == MDB_NOTFOUND)
      throw1(OUTPUT_DNE("Attempting to get output pubkey by index, but key does not exist: amount " +
                        std::to_string(amount) + ", index " + std::to_string(index)));
    if (rc)
      throw0(DB_ERROR("Error attempting to retrieve an output pubkey from the db"));
    output_data_t ret = amount_output_of(v, amount).data;
    // No commitment is stored for a nonzero amount, so it is computed here, and only when the
    // caller wants it. For amount 0 the flag has no effect, since the commitment comes with the
    // record.
    if (amount != 0 && include_commitment)
      ret.commitment = rct::zeroCommit(amount);
    return ret;
  }

  void BlockchainLMDB::get_output_key(const larch::span<const uint64_t> &amounts, const std::vector<uint64_t> &offsets,
                                      std::vector<output_data_t> &outputs, bool allow_partial) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    // Either one amount serves all offsets or each offset has its own. The amount 0 with offsets 4
    // and 9 looks up index 4 and index 9 of amount 0.
    if (amounts.size() != 1 && amounts.size() != offsets.size())
      throw0(DB_ERROR("Invalid sizes of amounts and offsets"));
    // The clock is read only for the trace line it feeds.
    const bool timed = el::ext::Loggers::allowed(el::Level::Trace, CORVAN_DEFAULT_LOG_CATEGORY);
    const uint64_t started = timed ? monotonic_ms() : 0;
    outputs.clear();
    outputs.reserve(offsets.size());
    read_scope scope(*this);
    read_output_keys(scope.cursor(slot_output_amounts), amounts, offsets, outputs, allow_partial);
    if (timed)
      MTRACE("db3: " << monotonic_ms() - started);
  }

  uint64_t BlockchainLMDB::get_output_key_and_height(const larch::span<const uint64_t> &amounts,
                                                     const std::vector<uint64_t> &offsets,
                                                     std::vector<output_data_t> &outputs) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    if (amounts.size() != 1 && amounts.size() != offsets.size())
      throw0(DB_ERROR("Invalid sizes of amounts and offsets"));
    outputs.clear();
    outputs.reserve(offsets.size());
    // Opened before the first lookup and kept to the end, so the block count below comes from the
    // same snapshot as the outputs.
    read_scope scope(*this);
    read_output_keys(scope.cursor(slot_output_amounts), amounts, offsets, outputs, false);
    MDB_stat st;
    if (const int rc = mdb_stat(scope.txn(), m_blocks, &st))
      throw0(DB_ERROR(lmdb_error_text("Failed to query m_blocks: ", rc)));
    return st.ms_entries;
  }

  // The common loop of both list lookups. The results stand in the order of the offsets, and the
  // list passed in must be empty if its positions are to match them. Commitments of nonzero
  // amounts are always filled in here.
  void BlockchainLMDB::read_output_keys(MDB_cursor *c, const larch::span<const uint64_t> &amounts,
                                        const std::vector<uint64_t> &offsets, std::vector<output_data_t> &outputs,
                                        bool allow_partial) const
  {
    for (size_t i = 0; i < offsets.size(); ++i)
    {
      const uint64_t amount = amounts.size() == 1 ? amounts[0] : amounts[i];
      MDB_val k = val_of(amount);
      MDB_val v = val_of(offsets[i]);
      const int rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH);
      if (rc == MDB_NOTFOUND)
      {
        // A partial result ends at the first missing output, and later offsets are not tried. The
        // list then answers the leading part of the offsets and nothing else.
        if (allow_partial)
        {
          MDEBUG("Partial result: " << outputs.size() << "/" << offsets.size());
          break;
        }
        throw1(OUTPUT_DNE("Attempting to get output pubkey by global index (amount " + std::to_string(amount) +
                          ", index " + std::to_string(offsets[i]) + ", count " +
                          std::to_string(get_num_outputs(amount)) +
                          "), but key does not exist (current height " + std::to_string(height()) + ")"));
      }
      if (rc)
        throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve an output pubkey from the db", rc)));
      outputs.emplace_back();
      output_data_of(v, amount, outputs.back());
      if (amount != 0)
        outputs.back().commitment = rct::zeroCommit(amount);
    }
  }

  tx_out_index BlockchainLMDB::get_output_tx_and_index_from_global(const uint64_t &output_id) const
  {
    std::vector<tx_out_index> where;
    get_output_tx_and_index_from_global(std::vector<uint64_t>{output_id}, where);
    return where.front();
  }

  void BlockchainLMDB::get_output_tx_and_index_from_global(const std::vector<uint64_t> &global_indices,
                                                           std::vector<tx_out_index> &tx_out_indices) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    tx_out_indices.clear();
    tx_out_indices.reserve(global_indices.size());
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_output_txs);
    // The results keep the order of the ids, on which get_output_tx_and_index relies, and a single
    // missing id makes the whole call throw.
    for (const uint64_t output_id : global_indices)
    {
      MDB_val k = zero_key();
      MDB_val v = val_of(output_id);
      const int rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH);
      if (rc == MDB_NOTFOUND)
        throw1(OUTPUT_DNE("output with given index not in db"));
      if (rc)
        throw0(DB_ERROR("DB error attempting to fetch output tx hash"));
      const output_tx_t ot = record_of<output_tx_t>(v, "output_txs");
      tx_out_indices.emplace_back(ot.tx_hash, ot.local_index);
    }
  }

  void BlockchainLMDB::get_output_tx_and_index(const uint64_t &amount, const std::vector<uint64_t> &offsets,
                                               std::vector<tx_out_index> &indices) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    indices.clear();
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_output_amounts);
    // The lookup has two stages: amount and index give the global output id, and the id gives the
    // transaction hash and the position inside it. All ids are collected before the second table
    // is read.
    std::vector<uint64_t> output_ids;
    output_ids.reserve(offsets.size());
    for (const uint64_t index : offsets)
    {
      MDB_val k = val_of(amount);
      MDB_val v = val_of(index);
      const int rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH);
      if (rc == MDB_NOTFOUND)
        throw1(OUTPUT_DNE("Attempting to get output by index, but key does not exist"));
      if (rc)
        throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve an output from the db", rc)));
      output_ids.push_back(amount_output_of(v, amount).output_id);
    }
    if (!output_ids.empty())
    {
      const uint64_t started = monotonic_ms();
      get_output_tx_and_index_from_global(output_ids, indices);
      MTRACE("db3: " << monotonic_ms() - started);
    }
  }

  tx_out_index BlockchainLMDB::get_output_tx_and_index(const uint64_t &amount, const uint64_t &index) const
  {
    std::vector<tx_out_index> indices;
    get_output_tx_and_index(amount, std::vector<uint64_t>{index}, indices);
    if (indices.empty())
      throw1(OUTPUT_DNE("Attempting to get an output index by amount and amount index, but amount not found"));
    return indices.front();
  }

  std::vector<std::vector<uint64_t>> BlockchainLMDB::get_tx_amount_output_indices(const uint64_t tx_id,
                                                                                  size_t n_txes) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_tx_outputs);
    std::vector<std::vector<uint64_t>> amount_output_indices_set;
    amount_output_indices_set.reserve(n_txes);
    MDB_val k = val_of(tx_id);
    MDB_val v;
    for (size_t n = 0; n < n_txes; ++n)
    {
      // The first list is found by the transaction's id and the others by stepping on, so n_txes
      // transactions with consecutive ids need only one lookup by key.
      const int rc = mdb_cursor_get(c, &k, &v, n == 0 ? MDB_SET : MDB_NEXT);
      // A missing record is logged and answered with an empty list, so the result has an entry for
      // each transaction asked for. remove_tx_outputs judges for itself whether an empty list is
      // acceptable.
      if (rc == MDB_NOTFOUND)
      {
        MWARNING("WARNING: Unexpected: tx has no amount indices stored in tx_outputs, but it should have an empty "
                 "entry even if it's a tx without outputs");
        amount_output_indices_set.emplace_back();
        continue;
      }
      if (rc)
        throw0(DB_ERROR(lmdb_error_text("DB error attempting to get data for tx_outputs[tx_index]", rc)));
      // The array must consist of whole 8-byte numbers: the division below would silently drop a
      // remainder.
      if (v.mv_size % sizeof(uint64_t))
        throw0(DB_ERROR("Unexpected record size in tx_outputs"));
      std::vector<uint64_t> indices(v.mv_size / sizeof(uint64_t));
      // An empty vector may give a null pointer, which memcpy must not receive even for a length
      // of 0.
      if (!indices.empty())
        memcpy(indices.data(), v.mv_data, v.mv_size);
      amount_output_indices_set.push_back(std::move(indices));
    }
    return amount_output_indices_set;
  }

  bool BlockchainLMDB::for_all_outputs(
      std::function<bool(uint64_t amount, const crypto::hash &tx_hash, uint64_t height, size_t tx_idx)> f) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_output_amounts);
    MDB_val k, v;
    for (MDB_cursor_op op = MDB_FIRST;; op = MDB_NEXT)
    {
      const int rc = mdb_cursor_get(c, &k, &v, op);
      if (rc == MDB_NOTFOUND)
        break;
      if (rc)
        throw0(DB_ERROR("Failed to enumerate outputs"));
      const uint64_t amount = u64_at(k.mv_data, 0);
      const amount_output_t ao = amount_output_of(v, amount);
      // Reads through the output_txs cursor, which is another slot, so this walk's own position in
      // output_amounts does not move.
      const tx_out_index toi = get_output_tx_and_index_from_global(ao.output_id);
      if (!f(amount, toi.first, ao.data.height, toi.second))
        return false;
    }
    return true;
  }

  bool BlockchainLMDB::for_all_outputs(uint64_t amount, const std::function<bool(uint64_t height)> &f) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_output_amounts);
    MDB_val k = val_of(amount);
    MDB_val v;
    // MDB_NEXT_DUP stays within the one amount, so the walk ends at its last output. An amount
    // without outputs ends at once, with true and no call of f.
    for (MDB_cursor_op op = MDB_SET;; op = MDB_NEXT_DUP)
    {
      const int rc = mdb_cursor_get(c, &k, &v, op);
      if (rc == MDB_NOTFOUND)
        break;
      if (rc)
        throw0(DB_ERROR("Failed to enumerate outputs"));
      if (u64_at(k.mv_data, 0) != amount)
      {
        MERROR("Amount is not the expected amount");
        return false;
      }
      if (!f(amount_output_of(v, amount).data.height))
        return false;
    }
    return true;
  }

  // ---- spent key images ----

  void BlockchainLMDB::add_spent_key(const crypto::key_image &k_image)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    MDB_cursor *c = write_cursor(slot_spent_keys, __func__);
    MDB_val k = zero_key();
    MDB_val v = val_of(k_image);
    // MDB_NODUPDATA makes the insertion itself the test for a double spend: LMDB refuses an image
    // that is already stored, so no separate lookup is needed.
    if (const int rc = mdb_cursor_put(c, &k, &v, MDB_NODUPDATA))
    {
      if (rc == MDB_KEYEXIST)
        throw1(KEY_IMAGE_EXISTS("Attempting to add spent key image that's already in the db"));
      throw1(DB_ERROR(lmdb_error_text("Error adding spent key image to db transaction: ", rc)));
    }
  }

  void BlockchainLMDB::remove_spent_key(const crypto::key_image &k_image)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    MDB_cursor *c = write_cursor(slot_spent_keys, __func__);
    MDB_val k = zero_key();
    MDB_val v = val_of(k_image);
    int rc = mdb_cursor_get(c, &k, &v, MDB_GET_BOTH);
    // Removing an image that is not stored is accepted in silence.
    if (rc == MDB_NOTFOUND)
      return;
    if (rc)
      throw1(DB_ERROR(lmdb_error_text("Error finding spent key to remove", rc)));
    if ((rc = mdb_cursor_del(c, 0)))
      throw1(DB_ERROR(lmdb_error_text("Error adding removal of key image to db transaction", rc)));
  }

  bool BlockchainLMDB::has_key_image(const crypto::key_image &img) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_val k = zero_key();
    MDB_val v = val_of(img);
    const int rc = mdb_cursor_get(scope.cursor(slot_spent_keys), &k, &v, MDB_GET_BOTH);
    if (rc == 0)
      return true;
    // A failed read is no answer: taken for "not spent", it would let a
    // double spend through.
    if (rc != MDB_NOTFOUND)
      throw0(DB_ERROR(lmdb_error_text("Failed to check spent key image: ", rc)));
    return false;
  }

  bool BlockchainLMDB::for_all_key_images(std::function<bool(const crypto::key_image &)> f) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_spent_keys);
    MDB_val k = zero_key();
    MDB_val v;
    for (MDB_cursor_op op = MDB_FIRST;; op = MDB_NEXT)
    {
      const int rc = mdb_cursor_get(c, &k, &v, op);
      if (rc == MDB_NOTFOUND)
        break;
      if (rc)
        throw0(DB_ERROR("Failed to enumerate key images"));
      // The walk hands over a copy of each image, in the order of order_by_hash, and ends early
      // when the callback returns false.
      if (!f(record_of<crypto::key_image>(v, "spent_keys")))
        return false;
    }
    return true;
  }

  // ---- fork versions and the largest block size limit ----

  template <typename F>
  void BlockchainLMDB::in_write_txn(const char *name, F change)
  {
    // Within the thread's own write transaction the change is only made, and the commit stays with
    // that transaction's owner. Otherwise the change gets a transaction of its own, committed at
    // the end; if the change throws, the guard aborts it.
    if (owns_write_txn())
    {
      change(m_write_txn.load()->m_txn);
      return;
    }
    // Another thread's write transaction is never touched: this one waits
    // at LMDB's writer lock until that one ends.
    mdb_txn_safe txn;
    if (const int rc = begin_with_retry(m_environment, 0, &txn.m_txn))
    {
      txn.m_txn = nullptr;
      throw0(DB_ERROR(lmdb_error_text(std::string("Failed to create a transaction for the db in ") + name + ": ", rc)));
    }
    change(txn.m_txn);
    txn.commit();
  }

  void BlockchainLMDB::set_hard_fork_version(uint64_t height, uint8_t version)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    in_write_txn(__func__, [&](MDB_txn *txn) {
      MDB_val k = val_of(height);
      MDB_val v = val_of(version);
      // Heights normally arrive in rising order, and appending is the quick way for them.
      // MDB_KEYEXIST says that the height is not above the last one stored, and the ordinary put
      // then inserts it or overwrites its version.
      int rc = mdb_put(txn, m_hf_versions, &k, &v, MDB_APPEND);
      if (rc == MDB_KEYEXIST)
        rc = mdb_put(txn, m_hf_versions, &k, &v, 0);
      if (rc)
        throw1(DB_ERROR(lmdb_error_text("Error adding hard fork version to db transaction: ", rc)));
    });
  }

  uint8_t BlockchainLMDB::get_hard_fork_version(uint64_t height) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_val k = val_of(height);
    MDB_val v;
    const int rc = mdb_cursor_get(scope.cursor(slot_hf_versions), &k, &v, MDB_SET);
    // A height without a record is an error as well. No version is assumed for it, so callers have
    // to store one before they ask.
    if (rc)
      throw0(DB_ERROR(lmdb_error_text("Error attempting to retrieve a hard fork version at height " +
                                          std::to_string(height) + " from the db: ",
                                      rc)));
    // A damaged store may hold an empty record here: reading its one byte
    // would read past the record, into whatever the map holds next.
    if (v.mv_size < 1)
      throw0(DB_ERROR("Unexpected record size in hf_versions"));
    return *static_cast<const uint8_t *>(v.mv_data);
  }

  void BlockchainLMDB::check_hard_fork_info() {}

  void BlockchainLMDB::drop_hard_fork_info()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    in_write_txn(__func__, [&](MDB_txn *txn) {
      // Every writable open deletes the legacy table already; its handle
      // then names no table, which is not a failure here.
      const int rc = mdb_drop(txn, m_hf_starting_heights, 1);
      if (rc && rc != EINVAL && rc != MDB_NOTFOUND)
        throw1(DB_ERROR(lmdb_error_text("Error dropping hard fork starting heights db: ", rc)));
      if (const int rc = mdb_drop(txn, m_hf_versions, 1))
        throw1(DB_ERROR(lmdb_error_text("Error dropping hard fork versions db: ", rc)));
    });
  }

  namespace
  {
    // The stored "max_block_size", or all bits set when there is none yet.
    bool read_max_block_size(MDB_txn *txn, MDB_dbi properties, uint64_t &out)
    {
      MDB_val k = text_key("max_block_size");
      MDB_val v;
      const int rc = mdb_get(txn, properties, &k, &v);
      // The output is left as it was, and the caller supplies the value that stands for no record.
      if (rc == MDB_NOTFOUND)
        return false;
      if (rc)
        throw0(DB_ERROR(lmdb_error_text("Failed to retrieve max block size: ", rc)));
      if (v.mv_size != sizeof(uint64_t))
        throw0(DB_ERROR("Failed to retrieve or create max block size: unexpected value size"));
      memcpy(&out, v.mv_data, sizeof(out));
      return true;
    }
  }

  uint64_t BlockchainLMDB::get_max_block_size()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    uint64_t sz;
    // With no record the largest 64-bit value is returned, so a comparison against the limit
    // passes for any size.
    return read_max_block_size(scope.txn(), m_properties, sz) ? sz : std::numeric_limits<uint64_t>::max();
  }

  void BlockchainLMDB::add_max_block_size(uint64_t sz)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    // Reading and writing happen in the same transaction, so no other writer can change the value
    // in between.
    in_write_txn(__func__, [&](MDB_txn *txn) {
      // Starts at 0 so that the given size wins when nothing is stored. The value can only rise:
      // with 300000 stored, a call with 200000 leaves 300000.
      uint64_t stored = 0;
      read_max_block_size(txn, m_properties, stored);
      const uint64_t max_block_size = std::max(stored, sz);
      MDB_val k = text_key("max_block_size");
      MDB_val v = val_of(max_block_size);
      if (const int rc = mdb_put(txn, m_properties, &k, &v, 0))
        throw0(DB_ERROR(lmdb_error_text("Failed to set max_block_size: ", rc)));
    });
  }

  void BlockchainLMDB::fixup()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    BlockchainDB::fixup();
  }
}
