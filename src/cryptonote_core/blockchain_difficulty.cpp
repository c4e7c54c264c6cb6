// The chain's difficulty and time rules: the difficulty the next block must
// meet (with the window of recent blocks kept between calls), the same for a
// block of an alternative chain, the repair of stored cumulative
// difficulties, the timestamp checks and the time that unlocks outputs.
#include "cryptonote_core/blockchain.h"

#include <stdio.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <boost/multiprecision/cpp_int.hpp>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "debug_lock_sleep.h"
#include "misc_language.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    constexpr size_t window_blocks = config::difficulty_blocks_count;
    constexpr uint64_t check_window = config::timestamp_check_window;

    // The adjusted time projects the median of the check window, which lies
    // about half the window back, to the present: 61 blocks of 120 s, halved.
    constexpr uint64_t adjusted_time_median_offset = 61 * 120 / 2;
    // ...but never further than one block time past the newest timestamp, so
    // that miners who push timestamps ahead cannot unlock outputs early.
    constexpr uint64_t adjusted_time_newest_margin = 120;

    constexpr uint64_t repair_progress_interval = 100000;

    size_t target_seconds(uint8_t hf_version)
    {
      return hf_version < 2 ? config::difficulty_target_v1 : config::difficulty_target_v2;
    }

    // Appends the timestamps and cumulative difficulties of heights first
    // .. stop - 1, oldest first, in one read transaction.
    void read_window(const BlockchainDB &db, uint64_t first, uint64_t stop, std::vector<uint64_t> &timestamps,
                     std::vector<difficulty_type> &difficulties)
    {
      if (first >= stop)
        return;
      db_rtxn_guard guard(const_cast<BlockchainDB &>(db));
      timestamps.reserve(timestamps.size() + (stop - first));
      difficulties.reserve(difficulties.size() + (stop - first));
      for (uint64_t h = first; h < stop; ++h)
      {
        timestamps.push_back(db.get_block_timestamp(h));
        difficulties.push_back(db.get_block_cumulative_difficulty(h));
      }
    }

    // The timestamps of heights first .. stop - 1, oldest first.
    std::vector<uint64_t> read_timestamps(const BlockchainDB &db, uint64_t first, uint64_t stop)
    {
      std::vector<uint64_t> timestamps;
      if (first >= stop)
        return timestamps;
      db_rtxn_guard guard(const_cast<BlockchainDB &>(db));
      timestamps.reserve(stop - first);
      for (uint64_t h = first; h < stop; ++h)
        timestamps.push_back(db.get_block_timestamp(h));
      return timestamps;
    }
  }

  difficulty_type Blockchain::get_difficulty_for_next_block()
  {
    MTRACE("Blockchain::get_difficulty_for_next_block");
    if (m_fixed_difficulty)
      return m_db->height() ? m_fixed_difficulty : 1;

    // The cache test runs without the chain lock: a caller that does not hold
    // it may get the difficulty of a top that was just replaced, as it would
    // a moment later anyway.
    crypto::hash top_hash = get_tail_id();
    {
      larch::critical_region_t<larch::critical_section> difficulty_region(m_difficulty_lock);
      if (top_hash == m_difficulty_for_next_block_top_hash)
        return m_difficulty_for_next_block;
    }

    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);
    uint64_t top_height = 0;
    top_hash = get_tail_id(top_height);
    // The store reports the top of an empty chain as height -1, so N is 0.
    const uint64_t height = top_height + 1;

    if (m_reset_timestamps_and_difficulties_height)
      m_timestamps_and_difficulties_height = 0;

    std::vector<uint64_t> timestamps;
    std::vector<difficulty_type> difficulties;
    if (m_timestamps_and_difficulties_height != 0 && m_timestamps_and_difficulties_height == height - 1 &&
        m_timestamps.size() >= window_blocks)
    {
      // One block more than last time: two store reads instead of the window.
      m_timestamps.push_back(m_db->get_block_timestamp(height - 1));
      m_difficulties.push_back(m_db->get_block_cumulative_difficulty(height - 1));
      while (m_timestamps.size() > window_blocks)
        m_timestamps.erase(m_timestamps.begin());
      while (m_difficulties.size() > window_blocks)
        m_difficulties.erase(m_difficulties.begin());
      m_timestamps_and_difficulties_height = height;
      timestamps = m_timestamps;
      difficulties = m_difficulties;
    }
    else
    {
      // The genesis block's timestamp is nobody's choice, so it never counts.
      uint64_t first = height - std::min<uint64_t>(height, window_blocks);
      if (first == 0)
        first = 1;
      read_window(*m_db, first, height, timestamps, difficulties);
      m_timestamps = timestamps;
      m_difficulties = difficulties;
      m_timestamps_and_difficulties_height = height;
    }

    // The formula sorts and cuts its inputs: it gets copies.
    const difficulty_type diff =
        next_difficulty(std::move(timestamps), std::move(difficulties), target_seconds(m_hardfork->get_current_version()));

    larch::debug::sleep_before_lock();
    larch::critical_region_t<larch::critical_section> difficulty_region(m_difficulty_lock);
    m_difficulty_for_next_block_top_hash = top_hash;
    m_difficulty_for_next_block = diff;
    return diff;
  }

  difficulty_type Blockchain::get_next_difficulty_for_alternative_chain(const std::list<block_extended_info> &alt_chain,
                                                                        block_extended_info &bei) const
  {
    MTRACE("Blockchain::get_next_difficulty_for_alternative_chain");
    if (m_fixed_difficulty)
      return m_db->height() ? m_fixed_difficulty : 1;

    std::vector<uint64_t> timestamps;
    std::vector<difficulty_type> difficulties;
    if (alt_chain.size() >= window_blocks)
    {
      auto it = alt_chain.end();
      std::advance(it, -static_cast<std::ptrdiff_t>(window_blocks));
      timestamps.reserve(window_blocks);
      difficulties.reserve(window_blocks);
      for (; it != alt_chain.end(); ++it)
      {
        timestamps.push_back(it->block.timestamp);
        difficulties.push_back(it->cumulative_difficulty);
      }
    }
    else
    {
      larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);
      const uint64_t stop = alt_chain.empty() ? bei.height : alt_chain.front().height;
      const uint64_t count = std::min<uint64_t>(window_blocks - alt_chain.size(), stop);
      uint64_t first = stop - count;
      if (first == 0)
        first = 1;
      read_window(*m_db, first, stop, timestamps, difficulties);
      if (alt_chain.size() + timestamps.size() > window_blocks)
      {
        MERROR("Internal error, alt_chain.size()[" << alt_chain.size() << "] + vtimestampsec.size()["
                                                   << timestamps.size() << "] NOT <= DIFFICULTY_WINDOW[]"
                                                   << window_blocks);
        return 0;
      }
      for (const block_extended_info &entry : alt_chain)
      {
        timestamps.push_back(entry.block.timestamp);
        difficulties.push_back(entry.cumulative_difficulty);
      }
    }

    return next_difficulty(std::move(timestamps), std::move(difficulties),
                           target_seconds(m_hardfork->get_ideal_version_at_height(bei.height)));
  }

  size_t Blockchain::recalculate_difficulties(boost::optional<uint64_t> start_height_opt)
  {
    MTRACE("Blockchain::recalculate_difficulties");
    if (m_fixed_difficulty)
      return 0;

    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);
    const uint64_t start_height = start_height_opt ? *start_height_opt : check_difficulty_checkpoints().second;
    const uint64_t chain_height = m_db->height();
    const uint64_t top_height = chain_height - 1;
    MGINFO("Recalculating difficulties from height " << start_height << " to height " << top_height);
    // Nothing to recompute; the history below would read blocks that do not
    // exist.
    if (start_height >= chain_height)
      return 0;

    std::vector<uint64_t> timestamps;
    std::vector<difficulty_type> difficulties;
    difficulty_type last_cum_diff = start_height;
    if (start_height >= 2)
    {
      // The same window as the next-difficulty computation at start_height:
      // at most 735 blocks, never the genesis block.
      uint64_t first = start_height - std::min<uint64_t>(start_height, window_blocks);
      if (first == 0)
        first = 1;
      read_window(*m_db, first, start_height, timestamps, difficulties);
      last_cum_diff = m_db->get_block_cumulative_difficulty(start_height - 1);
    }

    using wide_t = boost::multiprecision::uint256_t;
    const wide_t max_cum_diff = wide_t(std::numeric_limits<difficulty_type>::max());

    bool drift_found = false;
    uint64_t drift_start_height = 0;
    std::vector<difficulty_type> new_cumulative_difficulties;
    {
      db_rtxn_guard guard(m_db);
      for (uint64_t height = start_height; height <= top_height; ++height)
      {
        const difficulty_type diff =
            next_difficulty(timestamps, difficulties, target_seconds(m_hardfork->get_ideal_version_at_height(height)));

        const wide_t sum = wide_t(diff) + wide_t(last_cum_diff);
        if (sum > max_cum_diff)
        {
          MERROR("Difficulty overflow!");
          throw std::runtime_error("Difficulty overflow!");
        }
        const difficulty_type cum_diff = static_cast<difficulty_type>(sum);

        if (!drift_found)
        {
          const difficulty_type existing_cum_diff = m_db->get_block_cumulative_difficulty(height);
          if (cum_diff != existing_cum_diff)
          {
            drift_found = true;
            drift_start_height = height;
            new_cumulative_difficulties.reserve(top_height - height + 1);
            MERROR("Difficulty drift found at height:" << height << ", hash:" << m_db->get_block_hash_from_height(height)
                                                       << ", existing:" << existing_cum_diff
                                                       << ", recalculated:" << cum_diff);
          }
        }
        if (drift_found)
        {
          new_cumulative_difficulties.push_back(cum_diff);
          if (height % repair_progress_interval == 0)
          {
            // Long repairs run for hours: the share done so far.
            const float done = 100.0f * static_cast<float>(height - drift_start_height) /
                               static_cast<float>(top_height - drift_start_height);
            char progress[96];
            snprintf(progress, sizeof(progress), "%llu / %llu (%.1f%%)", static_cast<unsigned long long>(height),
                     static_cast<unsigned long long>(top_height), static_cast<double>(done));
            MERROR(progress);
          }
        }

        // The genesis block never enters the window.
        if (height > 0)
        {
          timestamps.push_back(m_db->get_block_timestamp(height));
          difficulties.push_back(cum_diff);
        }
        if (timestamps.size() > window_blocks)
        {
          if (timestamps.size() != window_blocks + 1)
          {
            MERROR("Wrong timestamps size: " << timestamps.size());
            throw std::runtime_error("Wrong timestamps size: " + std::to_string(timestamps.size()));
          }
          timestamps.erase(timestamps.begin());
          difficulties.erase(difficulties.begin());
        }
        last_cum_diff = cum_diff;
      }
    }

    if (drift_found)
    {
      MERROR("Writing to the DB...");
      try
      {
        m_db->correct_block_cumulative_difficulties(drift_start_height, new_cumulative_difficulties);
      }
      catch (const std::exception &e)
      {
        MERROR("Error correcting cumulative difficulties from height " << start_height << ", what = " << e.what());
      }
      MERROR("Corrected difficulties for " << new_cumulative_difficulties.size() << " blocks");
      m_timestamps_and_difficulties_height = 0;
      larch::critical_region_t<larch::critical_section> difficulty_region(m_difficulty_lock);
      m_difficulty_for_next_block_top_hash = crypto::null_hash;
    }
    return new_cumulative_difficulties.size();
  }

  difficulty_type Blockchain::block_difficulty(uint64_t i) const
  {
    MTRACE("Blockchain::block_difficulty");
    try
    {
      return m_db->get_block_difficulty(i);
    }
    catch (const BLOCK_DNE &)
    {
      MERROR("Attempted to get block difficulty for height above blockchain height");
    }
    return 0;
  }

  bool Blockchain::check_block_timestamp(std::vector<uint64_t> &timestamps, const block &b, uint64_t *median_ts)
  {
    if (median_ts)
      *median_ts = 0;
    MTRACE("Blockchain::check_block_timestamp");
    if (b.timestamp > chain_clock_now() + config::block_future_time_limit)
    {
      MCERROR("verify", "Timestamp of block with id: " << get_block_hash_value(b) << ", " << b.timestamp
                                                       << ", bigger than local time + 2 hours");
      return false;
    }
    // Too few blocks for a meaningful median: the start of a chain.
    if (timestamps.size() < check_window)
      return true;
    const uint64_t median = larch::misc_utils::median(timestamps);
    if (median_ts)
      *median_ts = median;
    if (b.timestamp < median)
    {
      MCERROR("verify", "Timestamp of block with id: " << get_block_hash_value(b) << ", " << b.timestamp
                                                       << ", less than median of last " << check_window
                                                       << " blocks, " << median);
      return false;
    }
    return true;
  }

  bool Blockchain::check_block_timestamp_main_chain(const block &b, uint64_t *median_ts) const
  {
    MTRACE("Blockchain::check_block_timestamp_main_chain");
    const uint64_t height = m_db->height();
    std::vector<uint64_t> timestamps = read_timestamps(*m_db, height - std::min(height, check_window), height);
    return check_block_timestamp(timestamps, b, median_ts);
  }

  bool Blockchain::complete_timestamps_vector(uint64_t start_height, std::vector<uint64_t> &timestamps) const
  {
    MTRACE("Blockchain::complete_timestamps_vector");
    if (timestamps.size() >= check_window)
      return true;

    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);
    const uint64_t chain_height = m_db->height();
    if (start_height >= chain_height)
    {
      MERROR("internal error: passed start_height not < "
             << " m_db->height() -- " << start_height << " >= " << chain_height);
      return false;
    }
    const uint64_t need = check_window - timestamps.size();
    const uint64_t stop = start_height > need ? start_height - need : 0;
    db_rtxn_guard guard(m_db);
    // Newest first; `stop` itself, and so the genesis block, is never read.
    for (uint64_t h = start_height; h > stop; --h)
      timestamps.push_back(m_db->get_block_timestamp(h));
    return true;
  }

  uint64_t Blockchain::get_adjusted_time(uint64_t height) const
  {
    MTRACE("Blockchain::get_adjusted_time");
    if (height < check_window)
      return chain_clock_now();
    std::vector<uint64_t> timestamps = read_timestamps(*m_db, height - check_window, height);
    const uint64_t newest = *std::max_element(timestamps.begin(), timestamps.end());
    const uint64_t median = larch::misc_utils::median(timestamps);
    return std::min(median + adjusted_time_median_offset, newest + adjusted_time_newest_margin);
  }

  bool Blockchain::is_tx_spendtime_unlocked(uint64_t unlock_time, uint8_t hf_version) const
  {
    return is_tx_spendtime_unlocked_at(unlock_time, hf_version, m_db->height());
  }

  bool Blockchain::is_tx_spendtime_unlocked_at(uint64_t unlock_time, uint8_t hf_version, uint64_t chain_height) const
  {
    MTRACE("Blockchain::is_tx_spendtime_unlocked");
    if (unlock_time < max_block_number)
      return height_lock_open(unlock_time, chain_height);
    // From version 13 on the chain's own time decides, so that a node whose
    // clock runs ahead does not accept a spend the others refuse.
    const uint64_t now = hf_version < 13 ? chain_clock_now() : get_adjusted_time(chain_height);
    return now + target_seconds(m_hardfork->get_current_version()) >= unlock_time;
  }
}
