#include "blockchain_db/lmdb/db_lmdb.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <boost/filesystem.hpp>

#include "common/util.h"
#include "misc_log_ex.h"
#include "platform/files.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain.db.lmdb"

namespace cryptonote
{
  namespace
  {
    constexpr float resize_percent = 0.9f;
    constexpr uint64_t resize_check_blocks = 500;

    template <typename T>
    [[noreturn]] void throw0(const T &e)
    {
      MWARNING(e.what());
      throw e;
    }

    template <typename T>
    [[noreturn]] void throw1(const T &e)
    {
      MINFO(e.what());
      throw e;
    }

    uint64_t monotonic_ms()
    {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    }

    MDB_val text_key(const char *text) { return MDB_val{strlen(text) + 1, const_cast<char *>(text)}; }

    // Every thread's count of the counted transactions it holds; the
    // process-wide sum is num_active_txns.
    thread_local uint64_t num_thread_txns = 0;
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
    thread_local uint64_t t_last_generation = 0;
    thread_local mdb_threadinfo *t_last_state = nullptr;

    // Begins (or renews) once more after another process has grown the map.
    int begin_with_retry(MDB_env *env, unsigned flags, MDB_txn **txn)
    {
      int rc = mdb_txn_begin(env, nullptr, flags, txn);
      if (rc == MDB_MAP_RESIZED)
      {
        lmdb_resized(env, 1);
        rc = mdb_txn_begin(env, nullptr, flags, txn);
      }
      return rc;
    }

    int renew_with_retry(MDB_env *env, MDB_txn *txn)
    {
      int rc = mdb_txn_renew(txn);
      if (rc == MDB_MAP_RESIZED)
      {
        lmdb_resized(env, 1);
        rc = mdb_txn_renew(txn);
      }
      return rc;
    }

    struct table_t
    {
      const char *name;
      unsigned flags;
      MDB_dbi BlockchainLMDB::*handle;
      const char *field;
      bool writable_only;
    };
  }

  int order_by_u64(const MDB_val *a, const MDB_val *b)
  {
    uint64_t va, vb;
    memcpy(&va, a->mv_data, sizeof(va));
    memcpy(&vb, b->mv_data, sizeof(vb));
    return va < vb ? -1 : va > vb;
  }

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

  int order_by_text(const MDB_val *a, const MDB_val *b)
  {
    const int ret = strncmp(static_cast<const char *>(a->mv_data), static_cast<const char *>(b->mv_data),
                            std::min(a->mv_size, b->mv_size));
    if (ret)
      return ret;
    return a->mv_size < b->mv_size ? -1 : a->mv_size > b->mv_size;
  }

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

  std::string lmdb_error_text(const std::string &prefix, int code) { return prefix + mdb_strerror(code); }

  bool disable_ntfs_compression(const std::string &) { return true; }

  void mdb_threadinfo::release()
  {
    if (released)
      return;
    released = true;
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
      add_to_txn_count(-1);
      while (gate_closed.load())
        std::this_thread::yield();
    }
  }

  mdb_txn_safe::~mdb_txn_safe()
  {
    if (!counted)
      return;
    MTRACE("mdb_txn_safe: destructor");
    if (thread_info)
    {
      if (thread_info->read_txn)
        mdb_txn_reset(thread_info->read_txn);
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
    add_to_txn_count(-1);
  }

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

  void mdb_txn_safe::wait_until_no_active_txns()
  {
    while (num_active_txns > 0)
      std::this_thread::yield();
  }

  void mdb_txn_safe::open_creation_gate()
  {
    gate_closed.store(false);
    creation_gate.clear(std::memory_order_release);
  }

  bool mdb_txn_safe::creation_gate_closed() { return gate_closed; }

  void mdb_txn_safe::add_to_txn_count(int n)
  {
    num_thread_txns += n;
    num_active_txns += n;
  }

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
          if (state->holds_unit)
          {
            state->holds_unit = false;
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
    std::mutex m_lock;
    std::vector<std::weak_ptr<mdb_threadinfo>> m_states;
  };

  BlockchainLMDB::BlockchainLMDB(bool batch_transactions)
    : m_store_folder("thishsouldnotexistbecauseitisgibberish"), m_batch_enabled(batch_transactions),
      m_thread_info(new thread_states)
  {
    MTRACE("BlockchainLMDB::" << __func__);
  }

  BlockchainLMDB::~BlockchainLMDB()
  {
    MTRACE("BlockchainLMDB::" << __func__);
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
    int error = 0;
    return platform::available_space(m_store_folder, bytes, error);
  }

  unsigned BlockchainLMDB::max_concurrency() const { return tools::get_max_concurrency(); }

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
                                         return s->released || s->generation == m_generation;
                                       }),
                        t_read_states.end());
    t_last_state = nullptr;
    auto state = std::make_shared<mdb_threadinfo>(m_generation);
    m_thread_info->add(state);
    t_read_states.push_back(state);
    t_last_generation = m_generation;
    t_last_state = state.get();
    return t_last_state;
  }

  bool BlockchainLMDB::owns_write_txn() const
  {
    return m_write_txn.load() != nullptr && m_writer_thread.load() == std::this_thread::get_id();
  }

  bool BlockchainLMDB::block_rtxn_start(MDB_txn **mtxn, mdb_txn_cursors **mcur) const
  {
    mdb_threadinfo *state;
    return start_read(mtxn, mcur, &state);
  }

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
    if (!state || state->released)
    {
      state = new_thread_info();
      *state_out = state;
      if (const int rc = begin_with_retry(m_environment, MDB_RDONLY, &state->read_txn))
      {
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
    mdb_txn_safe guard;
    if (!start_read(&txn, &cursors, &state))
      return false;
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
    if (state->read_flags.live)
      mdb_txn_reset(state->read_txn);
    state->read_flags.clear();
    if (state->holds_unit)
    {
      state->holds_unit = false;
      mdb_txn_safe::add_to_txn_count(-1);
    }
  }

  BlockchainLMDB::read_scope::read_scope(const BlockchainLMDB &db) : m_db((db.require_open(), db))
  {
    if (m_db.start_read(&m_txn, &m_cursors, &m_state))
      m_guard.thread_info = m_state;
    else
      m_guard.stop_counting();
  }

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
    return c;
  }

  MDB_cursor *BlockchainLMDB::write_cursor(cursor_slot slot, const char *writer)
  {
    require_open();
    mdb_txn_safe *txn = m_write_txn.load();
    if (!txn || !txn->m_txn)
      throw0(DB_ERROR_TXN_START(std::string("Attempted to write with no write txn in ") + writer));
    if (m_writer_thread.load() != std::this_thread::get_id())
      throw0(DB_ERROR_TXN_START(std::string("Attempted to write from the wrong thread in ") + writer));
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
    std::unique_ptr<mdb_txn_safe> txn(new mdb_txn_safe());
    if (const int rc = begin_with_retry(m_environment, 0, &txn->m_txn))
    {
      txn->m_txn = nullptr;
      throw0(DB_ERROR_TXN_START(lmdb_error_text("Failed to create a transaction for the db: ", rc)));
    }
    m_writer_thread = std::this_thread::get_id();
    m_write_txn = txn.release();
    m_write_cursors.clear();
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
    if (!m_write_txn.load())
      throw0(DB_ERROR_TXN_START(std::string("Attempted to stop write txn when no such txn exists in ") + __func__));
    if (m_writer_thread.load() != std::this_thread::get_id())
      throw0(DB_ERROR_TXN_START(std::string("Attempted to stop write txn from the wrong thread in ") + __func__));
    if (m_batch_in_progress)
      return;
    const uint64_t start = monotonic_ms();
    m_write_txn.load()->commit();
    time_commit1 += monotonic_ms() - start;
    delete m_write_txn.exchange(nullptr);
    m_write_cursors.clear();
  }

  void BlockchainLMDB::block_wtxn_abort()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    if (!m_write_txn.load())
      throw0(DB_ERROR_TXN_START(std::string("Attempted to abort write txn when no such txn exists in ") + __func__));
    if (m_writer_thread.load() != std::this_thread::get_id())
      throw0(DB_ERROR_TXN_START(std::string("Attempted to abort write txn from the wrong thread in ") + __func__));
    if (m_batch_in_progress)
      return;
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
    txn->is_batch = true;
    m_batch_txn = std::move(txn);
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
    m_batch_txn->abort();
    m_batch_txn.reset();
    m_batch_in_progress = false;
    m_write_cursors.clear();
    MTRACE("batch transaction: aborted");
  }

  uint64_t BlockchainLMDB::get_estimated_batch_size(uint64_t batch_num_blocks, uint64_t batch_bytes) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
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
      avg_block_size = m_size_sum / m_size_count;
      MDEBUG("average block size across recent " << m_size_count << " blocks: " << avg_block_size);
      m_size_sum = 0;
      m_size_count = 0;
    }
    else
    {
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
    if (avg_block_size < min_block_size)
      avg_block_size = min_block_size;
    MDEBUG("estimated average block size for batch: " << avg_block_size);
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
    const uint64_t used = static_cast<uint64_t>(mst.ms_psize) * mei.me_last_pgno;
    return map_needs_growth(mei.me_mapsize, used, threshold_size);
  }

  void BlockchainLMDB::do_resize(uint64_t increase_size)
  {
    MTRACE("BlockchainLMDB::" << __func__);
    std::lock_guard<std::recursive_mutex> guard(m_synchronization_lock);
    uint64_t free_bytes = 0;
    if (!available_space(free_bytes))
      MWARNING("Unable to query free disk space.");
    else if (free_bytes < lmdb_min_free_disk)
    {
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
    struct gate_reopener
    {
      ~gate_reopener() { mdb_txn_safe::open_creation_gate(); }
    } reopen_gate;
    if (m_write_txn.load())
    {
      if (m_batch_in_progress)
        throw0(DB_ERROR("lmdb resizing not yet supported when batch transactions enabled!"));
      throw0(DB_ERROR("attempting resize with write transaction in progress, this should not happen!"));
    }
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
    if (batch_num_blocks > 0)
    {
      threshold_size = get_estimated_batch_size(batch_num_blocks, batch_bytes);
      MDEBUG("calculated batch size: " << threshold_size);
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
    mdb_env_set_flags(m_environment, MDB_NOSYNC | MDB_MAPASYNC, !onoff);
  }

  void BlockchainLMDB::sync()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    if (is_read_only())
      return;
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
    return ec ? 0 : size;
  }

  void BlockchainLMDB::close_environment()
  {
    m_thread_info->release_all();
    mdb_env_close(m_environment);
    m_environment = nullptr;
  }

  void BlockchainLMDB::close()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    if (m_batch_in_progress)
    {
      MTRACE("close() first calling batch_abort() due to active batch transaction");
      batch_abort();
    }
    sync();
    close_environment();
    m_open = false;
  }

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

    m_store_folder = filename;

    if (const int rc = mdb_env_create(&m_environment))
      throw0(DB_ERROR(lmdb_error_text("Failed to create lmdb environment: ", rc)));
    // Until the store is open, any failure leaves no environment behind.
    struct environment_closer
    {
      BlockchainLMDB &db;
      bool armed = true;
      ~environment_closer()
      {
        if (armed)
        {
          db.close_environment();
        }
      }
    } closer{*this};
    if (const int rc = mdb_env_set_maxdbs(m_environment, 32))
      throw0(DB_ERROR(lmdb_error_text("Failed to set max number of dbs: ", rc)));
    const unsigned threads = max_concurrency();
    if (threads > 110)
      if (const int rc = mdb_env_set_maxreaders(m_environment, threads + 16))
        throw0(DB_ERROR(lmdb_error_text("Failed to set max number of readers: ", rc)));

    unsigned mdb_flags = MDB_NORDAHEAD | MDB_NOTLS;
    if (db_flags & db_fast)
      mdb_flags |= MDB_NOSYNC;
    if (db_flags & db_fastest)
      mdb_flags = MDB_NORDAHEAD | MDB_NOTLS | MDB_NOSYNC | MDB_WRITEMAP | MDB_MAPASYNC;
    if (db_flags & db_read_only)
      mdb_flags = MDB_RDONLY;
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
    if (mei.me_mapsize < lmdb_min_map_size)
    {
      if (const int rc = mdb_env_set_mapsize(m_environment, lmdb_min_map_size))
        throw0(DB_ERROR(lmdb_error_text("Failed to set max memory map size: ", rc)));
      mdb_env_info(m_environment, &mei);
      MINFO("LMDB memory map size: " << mei.me_mapsize);
    }
    const bool read_only = db_flags & db_read_only;
    if (!read_only && need_resize())
    {
      MWARNING("LMDB memory map needs to be resized, doing that now.");
      do_resize();
    }

    mdb_txn_safe txn;
    if (const int rc = mdb_txn_begin(m_environment, nullptr, read_only ? MDB_RDONLY : 0, &txn.m_txn))
    {
      txn.m_txn = nullptr;
      throw0(DB_ERROR(lmdb_error_text("Failed to create a transaction for the db: ", rc)));
    }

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
      const int rc = mdb_drop(txn.m_txn, m_hf_starting_heights, 1);
      if (rc && rc != MDB_NOTFOUND)
        throw0(DB_ERROR(lmdb_error_text("Failed to drop m_hf_starting_heights: ", rc)));
    }

    MDB_stat db_stats;
    if (const int rc = mdb_stat(txn.m_txn, m_blocks, &db_stats))
      throw0(DB_ERROR(lmdb_error_text("Failed to query m_blocks: ", rc)));
    MDEBUG("Setting m_height to: " << db_stats.ms_entries);
    const bool have_blocks = db_stats.ms_entries > 0;

    MDB_val k = text_key("version");
    MDB_val v;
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
        txn.abort();
        if (read_only)
        {
          MFATAL("Existing lmdb database needs to be converted, which cannot be done on a read-only database.");
          MFATAL("Please run TessaldoVarnickd once to convert the database.");
        }
        else
          MFATAL("Existing lmdb database needs to be converted, which this build cannot do.");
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
      if (mdb_put(txn.m_txn, m_properties, &k, &vv, 0))
      {
        txn.abort();
        MERROR("Failed to write version to database.");
        return;
      }
    }

    txn.commit();
    closer.armed = false;
    m_generation = next_generation++;
    m_open = true;
  }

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
    m_size_sum = 0;
    m_size_count = 0;
  }

  std::vector<std::string> BlockchainLMDB::get_tvk_nft_records()
  {
    MTRACE("BlockchainLMDB::" << __func__);
    require_open();
    // A transaction of its own, not the thread's shared one and not
    // counted: the scan never waits at the resize gate.
    mdb_txn_safe txn(false);
    if (const int rc = mdb_txn_begin(m_environment, nullptr, MDB_RDONLY, &txn.m_txn))
    {
      txn.m_txn = nullptr;
      throw0(DB_ERROR(lmdb_error_text("Failed to create read transaction for TVK NFT records: ", rc)));
    }
    struct txn_aborter
    {
      mdb_txn_safe &txn;
      ~txn_aborter()
      {
        if (txn.m_txn)
        {
          mdb_txn_abort(txn.m_txn);
          txn.m_txn = nullptr;
        }
      }
    } abort_on_exit{txn};
    MDB_cursor *cursor;
    if (const int rc = mdb_cursor_open(txn.m_txn, m_properties, &cursor))
      throw0(DB_ERROR(lmdb_error_text("Failed to open cursor for TVK NFT records: ", rc)));
    static const char prefix[] = "tvk_nft:";
    const size_t prefix_size = sizeof(prefix) - 1;
    std::vector<std::string> records;
    MDB_val k, v;
    int rc;
    for (MDB_cursor_op op = MDB_FIRST; (rc = mdb_cursor_get(cursor, &k, &v, op)) == 0; op = MDB_NEXT)
    {
      size_t key_size = k.mv_size;
      const char *key = static_cast<const char *>(k.mv_data);
      if (key_size > 0 && key[key_size - 1] == '\0')
        --key_size;
      if (key_size >= prefix_size && memcmp(key, prefix, prefix_size) == 0)
        records.emplace_back(static_cast<const char *>(v.mv_data), v.mv_size);
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND)
      throw0(DB_ERROR(lmdb_error_text("Failed while scanning TVK NFT records: ", rc)));
    return records;
  }
}
