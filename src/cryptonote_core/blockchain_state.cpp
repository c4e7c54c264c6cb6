// The chain object itself: construction, its locks, the store's sync policy
// and shutdown.
#include "cryptonote_core/blockchain.h"

#include <time.h>

#include <chrono>
#include <exception>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/notify.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Holds the chain clock that other code can replace, the locking and tip lookups of the chain
// object, and the life of the store from sync policy to closing. Syncs either run in the calling
// thread through store_blockchain or are posted to a single worker, which start_async_syncs must
// create before post_store_blockchain is used. Shutdown goes through deinit, which drains that
// worker before it closes and frees the store, so a posted sync never meets a deleted m_db.
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    // Null means no replacement clock is set. Both are atomic because a clock may be set while
    // other threads read the time.
    std::atomic<chain_clock_t> chain_clock{nullptr};
    std::atomic<chain_clock_t> chain_clock_us{nullptr};

    uint64_t steady_milliseconds()
    {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    }
  }

  void set_chain_clock(chain_clock_t clock) { chain_clock.store(clock); }
  void set_chain_clock_us(chain_clock_t clock) { chain_clock_us.store(clock); }

  // Seconds since the epoch, used for template timestamps. A seconds clock wins, then a
  // microsecond clock cut down to whole seconds (5999999 gives 5), then the system time.
  uint64_t chain_clock_now()
  {
    if (const chain_clock_t clock = chain_clock.load())
      return clock();
    if (const chain_clock_t clock = chain_clock_us.load())
      return clock() / 1000000;
    const time_t now = time(nullptr);
    // A time before the epoch becomes 0; cast directly, -1 would turn into the largest 64-bit
    // value.
    return now < 0 ? 0 : static_cast<uint64_t>(now);
  }

  // Mirrors chain_clock_now with the preference reversed: the microsecond clock comes first, and a
  // seconds clock is scaled up, so 5 gives 5000000 and the fraction is always zero.
  uint64_t chain_clock_now_us()
  {
    if (const chain_clock_t clock = chain_clock_us.load())
      return clock();
    if (const chain_clock_t clock = chain_clock.load())
      return clock() * 1000000;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return now < 0 ? 0 : static_cast<uint64_t>(now);
  }

  // One thread runs the posted store syncs in order. The work object keeps
  // the context's run loop alive while no sync is queued.
  struct Blockchain::async_syncer
  {
    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    boost::asio::io_context m_async_service;
    std::unique_ptr<work_guard> m_async_work_idle;
    // Must be joined before this object is destroyed, since destroying a joinable std::thread
    // terminates the program; deinit does that.
    std::thread m_async_pool;
  };

  Blockchain::Blockchain(tx_memory_pool &tx_pool)
      : m_tx_pool(tx_pool), m_long_term_block_weights_cache_rolling_median(100000)
  {
    MTRACE("Blockchain::" << __func__);
  }

  Blockchain::~Blockchain()
  {
    try
    {
      deinit();
    }
    catch (const std::exception &)
    {
      // Destruction goes on; anything else ends the program, as it must.
    }
  }

  void Blockchain::lock() { m_blockchain_lock.lock(); }

  void Blockchain::unlock() { m_blockchain_lock.unlock(); }

  // Takes no chain lock here. A caller that needs the tip to stay put while it uses the id holds
  // the lock itself, as create_block_template does.
  crypto::hash Blockchain::get_tail_id() const
  {
    MTRACE("Blockchain::" << __func__);
    return m_db->top_block_hash();
  }

  crypto::hash Blockchain::get_tail_id(uint64_t &height) const
  {
    MTRACE("Blockchain::" << __func__);
    larch::critical_region_t<larch::critical_section> lock(m_blockchain_lock);
    return m_db->top_block_hash(&height);
  }

  void Blockchain::set_sync_options(uint64_t maxthreads, bool sync_on_blocks, uint64_t sync_threshold,
                                    blockchain_db_sync_mode sync_mode, bool fast_sync)
  {
    if (sync_mode == db_defaultsync)
    {
      // Remembers that no explicit mode was chosen, which is what lets safesyncmode change the
      // mode later.
      m_db_default_sync = true;
      sync_mode = db_async;
    }
    m_db_sync_mode = sync_mode;
    m_fast_sync = fast_sync;
    m_db_sync_on_blocks = sync_on_blocks;
    m_db_sync_threshold = sync_threshold;
    m_max_prepare_blocks_threads = maxthreads;
  }

  // A mode the user chose is kept: only the default follows the node's
  // safe-sync switch.
  void Blockchain::safesyncmode(bool onoff)
  {
    if (!m_db_default_sync)
      return;
    m_db->safesyncmode(onoff);
    m_db_sync_mode = onoff ? db_nosync : db_async;
  }

  void Blockchain::cancel() { m_cancel = true; }

  void Blockchain::set_enforce_dns_checkpoints(bool enforce) { m_enforce_dns_checkpoints = enforce; }

  // Returns true or throws, never false. The store's own sync lock is held throughout, so syncs
  // made through here do not overlap.
  bool Blockchain::store_blockchain()
  {
    MTRACE("Blockchain::" << __func__);
    std::lock_guard<std::recursive_mutex> sync_lock(m_db->m_sync_lock);
    const uint64_t start = steady_milliseconds();
    try
    {
      m_db->sync();
    }
    catch (const std::exception &e)
    {
      MERROR("Error syncing blockchain db: " << e.what() << "-- shutting down now to prevent issues!");
      throw;
    }
    catch (...)
    {
      MERROR("There was an issue storing the blockchain, shutting down now to prevent issues!");
      throw;
    }
    if (m_show_time_stats)
      MINFO("Blockchain stored OK, took: " << steady_milliseconds() - start << " ms");
    return true;
  }

  void Blockchain::start_async_syncs()
  {
    if (m_async)
      return;
    m_async.reset(new async_syncer());
    // The work object must exist before the thread starts: run() returns at once when it finds
    // neither queued work nor a guard.
    m_async->m_async_work_idle.reset(new async_syncer::work_guard(m_async->m_async_service.get_executor()));
    m_async->m_async_pool = std::thread([this] { m_async->m_async_service.run(); });
  }

  void Blockchain::post_store_blockchain()
  {
    // Returns without waiting for the sync. An exception rethrown by store_blockchain leaves run()
    // and then the thread function uncaught, which ends the process.
    boost::asio::post(m_async->m_async_service, [this] { store_blockchain(); });
  }

  // Can be called again, as the destructor does after an explicit shutdown: the thread is no
  // longer joinable and the null pointers make the rest do nothing.
  bool Blockchain::deinit()
  {
    MTRACE("Blockchain::" << __func__);
    MTRACE("Stopping blockchain read/write activity");

    // Posted syncs still queued run before the store closes: releasing the
    // work object lets the run loop end once the queue is empty.
    if (m_async)
    {
      m_async->m_async_work_idle.reset();
      if (m_async->m_async_pool.joinable())
        m_async->m_async_pool.join();
      // Comes after the join, because stopping first would drop syncs still in the queue.
      m_async->m_async_service.stop();
    }

    if (m_db)
    {
      try
      {
        m_db->close();
        MTRACE("Local blockchain read/write activity stopped successfully");
      }
      catch (const std::exception &e)
      {
        // A failed close is logged and not passed on, so the objects below are still freed.
        MERROR("Error closing blockchain db: " << e.what());
      }
      catch (...)
      {
        MERROR("There was an issue closing/storing the blockchain, shutting down now to prevent issues!");
      }
    }

    delete m_hardfork;
    m_hardfork = nullptr;
    delete m_db;
    m_db = nullptr;
    m_main_chain_pows.clear();
    return true;
  }

  void Blockchain::flush_invalid_blocks()
  {
    MTRACE("Blockchain::" << __func__);
    larch::critical_region_t<larch::critical_section> lock(m_blockchain_lock);
    m_invalid_blocks.clear();
  }

  // The compiled-in data does not change after start-up, so no lock.
  bool Blockchain::is_within_compiled_block_hash_area(uint64_t height) const
  {
    // Each stored hash covers HASH_OF_HASHES_STEP blocks from height 0, so two hashes cover
    // heights up to 2 * HASH_OF_HASHES_STEP - 1. With no hashes loaded, every height is outside.
    return height < m_blocks_hash_of_hashes.size() * HASH_OF_HASHES_STEP;
  }
}
