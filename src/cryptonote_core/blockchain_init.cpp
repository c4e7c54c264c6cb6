// Start-up of the chain over an opened store: the fork schedule, the genesis
// block of an empty store, the repairs and NFT catalogue backfill of a store
// written earlier, the blocks whose version no longer fits the schedule, and
// the caches the next block needs. Also the restart of a chain from a given
// genesis block.
#include "cryptonote_core/blockchain.h"

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/util.h"
#include "crypto/rx-slow-hash.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/hardforks.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"
#include "debug_lock_sleep.h"
#include "misc_log_ex.h"
#include "nft/awards.h"
#include "nft/catalogue.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    // The age of a store without timestamps is counted from this moment.
    constexpr uint64_t chain_epoch = 1397818133;

    // Heights at which the catalogue mints, whose records a store written
    // before the records existed lacks.
    constexpr uint64_t genesis_mint_first = 100000;
    constexpr uint64_t genesis_mint_last = 101000;
    constexpr uint64_t series02_mint_first = 200000;
    constexpr uint64_t series02_mint_last = 201000;
    constexpr uint64_t series03_mint_first = 300000;
    constexpr uint64_t series03_mint_last = 301000;

    struct fork_schedule
    {
      const hard_fork_row *rows;
      uint64_t count;
      uint64_t version_1_till;
    };

    fork_schedule schedule_of(network_type nettype)
    {
      switch (nettype)
      {
      case MAINNET:
        return {mainnet_hard_forks, num_mainnet_hard_forks, mainnet_hard_fork_version_1_till};
      case TESTNET:
        return {testnet_hard_forks, num_testnet_hard_forks, testnet_hard_fork_version_1_till};
      case STAGENET:
        return {stagenet_hard_forks, num_stagenet_hard_forks, 0};
      default:
        return {nullptr, 0, 0};
      }
    }

    std::string age_text(uint64_t age)
    {
      const uint64_t days = age / 86400;
      const uint64_t hours = age % 86400 / 3600;
      const uint64_t minutes = age % 3600 / 60;
      const uint64_t seconds = age % 60;
      return "d" + std::to_string(days) + ".h" + std::to_string(hours) + ".m" + std::to_string(minutes) + ".s" +
             std::to_string(seconds);
    }

    void backfill_range(BlockchainDB &db, uint64_t first, uint64_t last)
    {
      for (uint64_t h = first; h <= last; ++h)
        store_tvk_nft_for_height(db, h, db.get_block_hash_from_height(h), true);
    }

    // The catalogue records of every mint height the chain has passed. A
    // record that exists is left as it is, so this runs at every start-up.
    void backfill_nft_catalogue(BlockchainDB &db)
    {
      const uint64_t top = db.height() - 1;
      backfill_range(db, genesis_mint_first, std::min(top, genesis_mint_last));
      for (const tvk_nft::founder_row &row : tvk_nft::get_founder_catalogue())
        if (row.mint_height > genesis_mint_last && row.mint_height <= top)
          store_tvk_nft_for_height(db, row.mint_height, db.get_block_hash_from_height(row.mint_height), true);
      if (top >= series02_mint_first)
        backfill_range(db, series02_mint_first, std::min(top, series02_mint_last));
      if (top >= series03_mint_first)
        backfill_range(db, series03_mint_first, std::min(top, series03_mint_last));
    }
  }

  bool Blockchain::init(BlockchainDB *db, network_type nettype, bool offline, const test_options *test_options,
                        difficulty_type fixed_difficulty, const GetCheckpointsCallback &get_checkpoints)
  {
    MTRACE("Blockchain::init");

    if (nettype == FAKECHAIN && !test_options)
    {
      MERROR("fake chain network type used without options");
      return false;
    }

    larch::critical_region_t<tx_memory_pool> pool_region(m_tx_pool);
    larch::debug::sleep_before_lock();
    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);

    if (db == nullptr)
    {
      MERROR("Attempted to init Blockchain with null DB");
      return false;
    }
    if (!db->is_open())
    {
      MERROR("Attempted to init Blockchain with unopened DB");
      delete db;
      return false;
    }

    m_db = db;
    m_nettype = test_options ? FAKECHAIN : nettype;
    m_offline = offline;
    m_fixed_difficulty = fixed_difficulty;

    if (m_hardfork == nullptr)
    {
      const uint64_t version_1_till = schedule_of(m_nettype).version_1_till;
      m_hardfork = new HardFork(*m_db, 1, version_1_till, config::hard_fork_forked_time,
                                config::hard_fork_update_time, config::hard_fork_window_size,
                                config::hard_fork_default_threshold_percent);
    }
    if (m_nettype == FAKECHAIN)
    {
      // The rows' times only have to rise, so their positions serve.
      int64_t position = 0;
      for (const std::pair<uint8_t, uint64_t> &row : test_options->hard_forks)
      {
        if (row.first == 0)
          break;
        m_hardfork->add_fork(row.first, row.second, 0, ++position);
      }
    }
    else
    {
      const fork_schedule schedule = schedule_of(m_nettype);
      for (uint64_t n = 0; n < schedule.count; ++n)
        m_hardfork->add_fork(schedule.rows[n].version, schedule.rows[n].height, schedule.rows[n].threshold,
                             schedule.rows[n].time);
    }
    m_hardfork->init();
    m_db->set_hard_fork(m_hardfork);

    if (m_db->height() == 0)
    {
      MINFO("Blockchain not loaded, generating genesis block.");
      block genesis;
      const network_config &config = get_config(m_nettype);
      if (!generate_genesis_block(genesis, config.genesis_tx, config.genesis_nonce))
      {
        MERROR("Failed to add genesis block to blockchain");
        return false;
      }
      block_verification_context bvc{};
      // Ended here on every path rather than by the guard's destructor: a
      // commit that fails there, as on a full map or disk, would end the
      // process. A failed commit leaves the store's handle to its ended
      // transaction, which the abort releases.
      db_wtxn_guard wtxn_guard(m_db);
      bool refused = false;
      try
      {
        add_new_block(genesis, bvc);
        refused = bvc.m_verification_failed || !bvc.m_added_to_main_chain;
        if (!refused)
          wtxn_guard.stop();
      }
      catch (...)
      {
        wtxn_guard.abort();
        throw;
      }
      // Whatever a refused genesis left in the write transaction goes with
      // it: a store that holds no genesis must stay empty, or the next
      // start-up would take the remains for a chain.
      if (refused)
      {
        MERROR("Failed to add genesis block to blockchain");
        wtxn_guard.abort();
        return false;
      }
    }

    if (m_nettype != FAKECHAIN)
    {
      m_db->fixup();
      if (m_db->height() > genesis_mint_first)
        backfill_nft_catalogue(*m_db);
    }

    db_rtxn_guard rtxn_guard(m_db);
    const uint64_t now = chain_clock_now();
    const uint64_t top_timestamp = m_db->get_top_block_timestamp();
    const uint64_t since = top_timestamp == 0 ? chain_epoch : top_timestamp;
    const uint64_t age = now > since ? now - since : 0;

    start_async_syncs();

    if (m_nettype != FAKECHAIN)
      load_compiled_in_block_hashes(get_checkpoints);

    // The stream is built only when the line is logged, and so is the
    // difficulty it shows.
    MINFO("Blockchain initialized. last block: " << m_db->height() - 1 << ", " << age_text(age)
                                                 << " time ago, current difficulty: " << get_difficulty_for_next_block());
    rtxn_guard.stop();

    uint64_t num_popped = 0;
    while (!m_db->is_read_only())
    {
      uint64_t top_height = 0;
      const crypto::hash top_id = m_db->top_block_hash(&top_height);
      const block top_block = m_db->get_top_block();
      const uint8_t ideal_version = m_hardfork->get_ideal_version_at_height(top_height);
      if (ideal_version <= 1 || ideal_version == top_block.major_version)
      {
        if (num_popped > 0)
          MGINFO("Initial popping done, top block: " << top_id << ", top height: " << top_height
                                                     << ", block version: " << static_cast<unsigned>(top_block.major_version));
        break;
      }
      if (num_popped == 0)
        MGINFO("Current top block " << top_id << " at height " << top_height << " has version "
                                    << static_cast<unsigned>(top_block.major_version)
                                    << " which disagrees with the ideal version " << static_cast<unsigned>(ideal_version));
      if (num_popped % 100 == 0)
        MGINFO("Popping blocks... " << top_height);
      pop_block_with_nft_records();
      ++num_popped;
    }

    if (num_popped > 0)
    {
      m_timestamps_and_difficulties_height = 0;
      m_reset_timestamps_and_difficulties_height = true;
      m_hardfork->rescan_from_chain_height(m_db->height());
      uint64_t top_height = 0;
      const crypto::hash top_id = get_tail_id(top_height);
      m_tx_pool.on_chain_block_removed(top_height, top_id);
    }

    if (test_options && test_options->long_term_block_weight_window)
    {
      m_long_term_block_weights_window = test_options->long_term_block_weight_window;
      // The median keeps no assignment: it is built afresh in place for the
      // new window, and forgets the tip it was computed for.
      using median_t = larch::misc_utils::rolling_median_t<uint64_t>;
      m_long_term_block_weights_cache_rolling_median.~median_t();
      new (&m_long_term_block_weights_cache_rolling_median)
          median_t(static_cast<int32_t>(m_long_term_block_weights_window));
      m_long_term_block_weights_cache_tip_hash = crypto::hash{};
    }

    const std::pair<bool, uint64_t> difficulty_points = check_difficulty_checkpoints();
    if (!difficulty_points.first)
    {
      MERROR("Difficulty drift detected!");
      recalculate_difficulties(difficulty_points.second);
    }

    if (!update_next_cumulative_weight_limit_in_own_transaction())
      return false;

    if (m_hardfork->get_current_version() >= first_randomx_version)
    {
      const crypto::hash seed_hash = get_block_id_by_height(rx_seedheight(m_db->height()));
      if (seed_hash != crypto::null_hash)
        rx_set_main_seedhash(reinterpret_cast<const char *>(seed_hash.data), tools::get_max_concurrency());
    }
    return true;
  }

  bool Blockchain::init(BlockchainDB *db, HardFork *&hf, network_type nettype, bool offline)
  {
    if (hf != nullptr)
      m_hardfork = hf;
    const bool res = init(db, nettype, offline, nullptr, 0, nullptr);
    if (hf == nullptr)
      hf = m_hardfork;
    return res;
  }

  // A popped block's NFT records go with it, in the same store batch: a
  // purchase left recorded on a chain that no longer holds it would make the
  // NFT look owned, and the block refused as "already owned" when it comes
  // back. Its transactions are dropped; a peer gives them again.
  void Blockchain::pop_block_with_nft_records()
  {
    const bool started_batch = m_db->batch_start();
    try
    {
      block popped;
      std::vector<transaction> popped_txs;
      m_db->pop_block(popped, popped_txs);
      undo_nft_records(popped, popped_txs, m_db->height());
      if (started_batch)
        m_db->batch_stop();
    }
    catch (const std::exception &e)
    {
      abort_batch_after_failure(started_batch);
      MERROR("Error popping block from blockchain: " << e.what());
      throw;
    }
    catch (...)
    {
      abort_batch_after_failure(started_batch);
      MERROR("Error popping block from blockchain, throwing!");
      throw;
    }
  }

  void Blockchain::abort_batch_after_failure(bool started_batch)
  {
    if (!started_batch)
      return;
    try
    {
      m_db->batch_abort();
    }
    catch (const std::exception &e)
    {
      MERROR("Failed to abort the store batch: " << e.what());
    }
  }

  bool Blockchain::update_next_cumulative_weight_limit_in_own_transaction()
  {
    // The limit adds its value to the store, which needs a transaction.
    if (m_db->is_read_only())
    {
      db_rtxn_guard weight_guard(m_db);
      return update_next_cumulative_weight_limit();
    }
    // Ended here rather than by the guard's destructor: a commit that fails
    // there, as on a full map or disk, would end the process. A commit that
    // fails leaves the store's handle to its ended transaction, which the
    // abort releases.
    db_wtxn_guard weight_guard(m_db);
    bool updated = false;
    try
    {
      updated = update_next_cumulative_weight_limit();
      weight_guard.stop();
    }
    catch (...)
    {
      weight_guard.abort();
      throw;
    }
    return updated;
  }

  bool Blockchain::reset_and_set_genesis_block(const block &b)
  {
    MTRACE("Blockchain::reset_and_set_genesis_block");
    // The pool first, as every other writer of the chain takes them: the
    // genesis block's acceptance takes the pool lock again. No debug lock
    // pause before them: that acceptance pauses before it takes them again.
    larch::critical_region_t<tx_memory_pool> pool_region(m_tx_pool);
    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);

    m_timestamps_and_difficulties_height = 0;
    m_reset_timestamps_and_difficulties_height = true;
    invalidate_block_template_cache();

    m_db->reset();
    m_db->drop_alt_blocks();
    m_hardfork->init();

    // Committed here, not by the guard's destructor, whose failing commit
    // would end the process; a failed commit leaves the store's handle to
    // its ended transaction, which the abort releases.
    db_wtxn_guard wtxn_guard(m_db);
    bool ok = false;
    try
    {
      block_verification_context bvc{};
      add_new_block(b, bvc);
      ok = update_next_cumulative_weight_limit();
      if (ok)
        ok = bvc.m_added_to_main_chain && !bvc.m_verification_failed;
      wtxn_guard.stop();
    }
    catch (...)
    {
      wtxn_guard.abort();
      throw;
    }
    return ok;
  }
}
