// The frame around every batch of incoming blocks: the one-block opening,
// the closing with its sync rules, the work done ahead of a batch on the
// compute pool, the pool give-back of a refused block, and the notifier
// registrations.
#include "cryptonote_core/blockchain.h"

#include <exception>
#include <functional>

#include "common/util.h"
#include "crypto/rx-slow-hash.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/block_utils.h"
#include "debug_lock_sleep.h"
#include "misc_language.h"
#include "misc_log_ex.h"
#include "misc_os_dependent.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    using chain_region = larch::critical_region_t<larch::critical_section>;

    constexpr int32_t batch_retry_sleep_ms = 1000;
    // The compiled-in expectations are dropped this many blocks past their end.
    constexpr uint64_t hash_check_keep_blocks = 4096;
  }

  void Blockchain::prepare_handle_single_incoming_block(uint64_t block_byte_estimate)
  {
    m_tx_pool.lock();
    larch::debug::sleep_before_lock();
    // Held by hand: the retry releases it, after the pool's order is undone.
    m_blockchain_lock.lock();
    m_bytes_to_sync += block_byte_estimate;
    try
    {
      while (!m_db->batch_start(1, block_byte_estimate))
      {
        m_blockchain_lock.unlock();
        m_tx_pool.unlock();
        larch::misc_utils::sleep_ms(batch_retry_sleep_ms);
        m_tx_pool.lock();
        m_blockchain_lock.lock();
      }
    }
    catch (...)
    {
      // No batch is open, so no clean-up will follow: nothing stays held.
      m_blockchain_lock.unlock();
      m_tx_pool.unlock();
      throw;
    }
    m_batch_success = true;
    m_blockchain_lock.unlock();
  }

  bool Blockchain::cleanup_handle_incoming_blocks(bool force_sync)
  {
    bool success = true;
    MTRACE("Blockchain::cleanup_handle_incoming_blocks");
    try
    {
      larch::debug::sleep_before_lock();
      chain_region region(m_blockchain_lock);
      bool closed = false;
      bool kept = false;
      try
      {
        if (m_batch_success)
        {
          m_db->batch_stop();
          kept = true;
          if (m_reset_timestamps_and_difficulties_height)
          {
            m_timestamps_and_difficulties_height = 0;
            m_reset_timestamps_and_difficulties_height = false;
          }
        }
        else
        {
          m_db->batch_abort();
        }
        closed = true;
      }
      catch (const std::exception &e)
      {
        MERROR("Exception in cleanup_handle_incoming_blocks: " << e.what());
        success = false;
      }
      // An abort, or a commit that failed, drops every block of the batch,
      // also those accepted in full before a failing one, while what their
      // acceptance did in memory stays.
      if (!kept && !rebuild_state_after_lost_batch())
        success = false;

      if (closed && m_sync_counter > 0)
      {
        if (force_sync)
        {
          if (m_db_sync_mode != db_nosync)
            store_blockchain();
          m_sync_counter = 0;
        }
        else if (m_db_sync_threshold != 0 &&
                 (m_db_sync_on_blocks ? m_sync_counter : m_bytes_to_sync) >= m_db_sync_threshold)
        {
          MDEBUG("Sync threshold met, syncing");
          if (m_db_sync_mode == db_async)
          {
            m_sync_counter = 0;
            m_bytes_to_sync = 0;
            post_store_blockchain();
          }
          else if (m_db_sync_mode == db_sync)
          {
            store_blockchain();
          }
        }
      }

      // A cleared map keeps its buckets, and clearing zeroes them all: after
      // one large batch every single block would pay for them.
      if (!m_block_longhash_table.empty())
        m_block_longhash_table.clear();
      if (!m_output_scan_table.empty())
        m_output_scan_table.clear();

      if (!m_blocks_hash_check.empty() && m_db->height() > m_blocks_hash_check.size() + hash_check_keep_blocks)
      {
        MINFO("Dumping block hashes, we're now 4k past " << m_blocks_hash_check.size());
        m_blocks_hash_check.clear();
        m_blocks_hash_check.shrink_to_fit();
      }
    }
    catch (...)
    {
      // A failed sync goes up to the caller, but the pool is never left
      // locked behind a closed batch.
      m_tx_pool.unlock();
      throw;
    }
    m_tx_pool.unlock();
    update_blockchain_pruning();
    return success;
  }

  bool Blockchain::rebuild_state_after_lost_batch()
  {
    // The store has just failed, so any step may fail too; each later step
    // still runs, since a pool left without the records the store gave back
    // is worse than a limit left stale, and the close reports the failure.
    bool rebuilt = true;
    const auto step = [&rebuilt](const char *what, const std::function<bool()> &run) {
      try
      {
        if (run())
          return;
        MERROR("Failed to rebuild the " << what << " after a lost batch");
      }
      catch (const std::exception &e)
      {
        MERROR("Exception while rebuilding the " << what << " after a lost batch: " << e.what());
      }
      rebuilt = false;
    };
    // The votes and the version in force of blocks the store no longer
    // holds go with them.
    step("fork state", [this]() {
      m_hardfork->init();
      return true;
    });
    // The difficulty window may hold such blocks too.
    m_reset_timestamps_and_difficulties_height = true;
    step("weight limit", [this]() { return update_next_cumulative_weight_limit_in_own_transaction(); });
    // The store gave back the pool records those blocks had taken; the
    // pool's indices must list them again, or their key images could be
    // spent a second time and templates would never see them.
    step("pool", [this]() { return m_tx_pool.reload_from_store(); });
    invalidate_block_template_cache();
    step("mining seed", [this]() {
      if (m_hardfork->get_current_version() >= first_randomx_version)
      {
        const crypto::hash seed_hash = get_block_id_by_height(rx_seedheight(m_db->height()));
        if (seed_hash != crypto::null_hash)
          rx_set_main_seedhash(reinterpret_cast<const char *>(seed_hash.data), tools::get_max_concurrency());
      }
      return true;
    });
    if (!rebuilt)
      MERROR("Failed to rebuild the chain state after a lost batch");
    return rebuilt;
  }

  void Blockchain::longhash_worker(uint64_t height, const larch::span<const block> &blocks,
                                   std::unordered_map<crypto::hash, crypto::hash> &map) const
  {
    hash_allocate_state();
    // The state is this thread's for all its blocks, and freed however the
    // loop ends.
    const auto free_state = larch::misc_utils::make_call_befor_die([]() { hash_free_state(); });
    for (const block &b : blocks)
    {
      if (m_cancel)
        break;
      const crypto::hash id = get_block_hash_value(b);
      const crypto::hash pow = compute_block_longhash(this, b, height++, nullptr, 0);
      map.emplace(id, pow);
    }
  }

  void Blockchain::output_scan_worker(uint64_t amount, const std::vector<uint64_t> &offsets,
                                      std::vector<output_data_t> &outputs) const
  {
    try
    {
      m_db->get_output_key(larch::span<const uint64_t>(&amount, 1), offsets, outputs, true);
    }
    catch (const std::exception &e)
    {
      MCERROR("verify", "EXCEPTION: " << e.what());
    }
    catch (...)
    {
    }
  }

  void Blockchain::return_taken_txs_to_pool(taken_txs &taken)
  {
    if (taken.txs.size() != taken.txs_meta.size())
    {
      MCERROR("blockchain", "BUG: txs_meta and txs not matching size!!!");
      return;
    }
    for (size_t i = 0; i < taken.txs.size(); ++i)
    {
      const taken_tx_record &meta = taken.txs_meta[i];
      if (!meta.taken_from_pool)
        continue;
      tx_verification_context tvc{};
      if (!m_tx_pool.add_tx(taken.txs[i].first, meta.id, taken.txs[i].second, meta.weight, tvc, relay_method::block,
                            true, taken.hf_version, taken.hf_version))
        MCERROR("blockchain", "Failed to return taken transaction with hash: " << meta.id << " to tx_pool");
    }
  }

  bool Blockchain::flush_txes_from_pool(const std::vector<crypto::hash> &txids)
  {
    m_tx_pool.lock();
    const auto pool_unlock = larch::misc_utils::make_call_befor_die([this]() { m_tx_pool.unlock(); });
    bool res = true;
    for (const crypto::hash &txid : txids)
    {
      MCINFO("blockchain", "Removing txid " << txid << " from the pool");
      if (!m_tx_pool.have_tx(txid, relay_category::all))
        continue;
      transaction tx;
      blobdata txblob;
      size_t tx_weight = 0;
      uint64_t fee = 0;
      bool relayed = false, do_not_relay = false, double_spend_seen = false, pruned = false;
      if (!m_tx_pool.take_tx(txid, tx, txblob, tx_weight, fee, relayed, do_not_relay, double_spend_seen, pruned))
      {
        MCERROR("blockchain", "Failed to remove txid " << txid << " from the pool");
        res = false;
      }
    }
    return res;
  }

  void Blockchain::invalidate_block_template_cache()
  {
    MCDEBUG("blockchain", "Invalidating block template cache");
    m_btc_valid = false;
  }

  void Blockchain::add_block_notify(block_notifier &&notify)
  {
    if (!notify)
      return;
    chain_region region(m_blockchain_lock);
    m_block_notifiers.push_back(std::move(notify));
  }

  void Blockchain::add_miner_notify(miner_notifier &&notify)
  {
    if (!notify)
      return;
    chain_region region(m_blockchain_lock);
    m_miner_notifiers.push_back(std::move(notify));
  }
}
