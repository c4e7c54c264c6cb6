// Block weights and dynamic fees: the short- and long-term weight medians, the
// block weight limit they give the next block, the long-term weight a new
// block is stored with, and the fees the pool demands and wallets are offered.
#include "cryptonote_core/blockchain.h"

#include <algorithm>
#include <stdexcept>

#include "common/perf_timer.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "misc_language.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    // Blocks of the short-term (reward) median.
    constexpr uint64_t short_term_window = 100;
    // The full-reward zone from version 5: the floor of the long-term and of
    // the effective median.
    constexpr uint64_t full_reward_zone = 300000;
    // The effective median is at most this many long-term medians, so that a
    // burst of large blocks cannot lift the limit without bound.
    constexpr uint64_t surge_factor = 50;
    constexpr uint64_t reference_tx_weight = 3000;
    // The fixed fee per kB below version 4, and the per-kB base of the
    // dynamic fee below version 5 and from it.
    constexpr uint64_t fee_per_kb_old = 2000000000;
    constexpr uint64_t fee_per_kb_v4 = 2000000000;
    constexpr uint64_t fee_per_kb_v5 = 400000000;
    constexpr uint64_t reference_block_reward = 10000000000000;
    constexpr uint64_t fee_quantization_mask = 10000;
    // Stands in for a reward that cannot be computed: high, so that an
    // estimate errs towards a fee that is accepted.
    constexpr uint64_t placeholder_block_reward = 10000000000000;
    constexpr unsigned fee_level_significant_digits = 2;

    uint64_t round_up_to_mask(uint64_t value)
    {
      return (value + fee_quantization_mask - 1) / fee_quantization_mask * fee_quantization_mask;
    }

    uint64_t median_of(std::vector<uint64_t> &values)
    {
      return larch::misc_utils::median(values);
    }

    // An empty window (nothing computed yet, or no block) counts as 0, which
    // the floors then raise; the rolling median itself needs a value.
    uint64_t median_of(const larch::misc_utils::rolling_median_t<uint64_t> &window)
    {
      return window.size() == 0 ? 0 : window.median();
    }
  }

  uint64_t Blockchain::get_current_cumulative_block_weight_limit() const
  {
    MTRACE("Blockchain::get_current_cumulative_block_weight_limit");
    return m_current_cumulative_block_weight_limit;
  }

  uint64_t Blockchain::get_current_cumulative_block_weight_median() const
  {
    MTRACE("Blockchain::get_current_cumulative_block_weight_median");
    return m_current_cumulative_block_weight_median;
  }

  void Blockchain::get_last_n_blocks_weights(std::vector<uint64_t> &weights, size_t count) const
  {
    MTRACE("Blockchain::get_last_n_blocks_weights");
    larch::critical_region_t<larch::critical_section> region(m_blockchain_lock);
    const uint64_t h = m_db->height();
    if (h == 0)
      return;
    // The store refuses a start at the chain height, which is where the last
    // 0 blocks would begin: they are none.
    if (count == 0)
    {
      weights.clear();
      return;
    }
    weights = m_db->get_block_weights(h - std::min<uint64_t>(count, h), count);
  }

  uint64_t Blockchain::get_long_term_block_weight_median(uint64_t start_height, size_t count) const
  {
    MTRACE("Blockchain::get_long_term_block_weight_median");
    larch::critical_region_t<larch::critical_section> region(m_blockchain_lock);
    PERF_TIMER(get_long_term_block_weights);

    if (count == 0)
    {
      MERROR("count == 0");
      throw std::runtime_error("count == 0");
    }

    larch::misc_utils::rolling_median_t<uint64_t> &window = m_long_term_block_weights_cache_rolling_median;
    const uint64_t db_height = m_db->height();
    const uint64_t tip = start_height + count - 1;
    const bool same_length = count == static_cast<uint64_t>(window.size());
    crypto::hash tip_hash{};

    if (tip < db_height && same_length)
    {
      tip_hash = m_db->get_block_hash_from_height(tip);
      if (tip_hash == m_long_term_block_weights_cache_tip_hash)
      {
        MTRACE("requesting " << count << " from " << start_height << ", cached");
        return window.median();
      }
    }

    // One insertion moves the range up by one block only when it pushes the
    // oldest value out, that is when the window is full; below that the
    // range would grow instead, and it is read afresh.
    if (tip > 0 && same_length && count == static_cast<uint64_t>(window.capacity()) && tip < db_height &&
        m_db->get_block_hash_from_height(tip - 1) == m_long_term_block_weights_cache_tip_hash)
    {
      MTRACE("requesting " << count << " from " << start_height << ", incremental");
      m_long_term_block_weights_cache_tip_hash = tip_hash;
      window.insert(m_db->get_block_long_term_weight(tip));
      return window.median();
    }

    MTRACE("requesting " << count << " from " << start_height << ", uncached");
    const std::vector<uint64_t> weights = m_db->get_long_term_block_weights(start_height, count);
    // Null unless the window had the asked length already: the next request
    // is then uncached once more, and from there on the tip is known.
    m_long_term_block_weights_cache_tip_hash = tip_hash;
    window.clear();
    for (const uint64_t w : weights)
      window.insert(w);
    return median_of(window);
  }

  uint64_t Blockchain::long_term_median_below(uint64_t db_height) const
  {
    const uint64_t n = std::min<uint64_t>(m_long_term_block_weights_window, db_height);
    // No block yet: a chain that starts at version 10 or later must still be
    // able to store its genesis, so an empty range has median 0 and the
    // floor applies.
    const uint64_t median = n == 0 ? 0 : get_long_term_block_weight_median(db_height - n, n);
    return std::max(full_reward_zone, median);
  }

  uint64_t Blockchain::get_next_long_term_block_weight(uint64_t block_weight) const
  {
    PERF_TIMER(get_next_long_term_block_weight);
    const uint8_t version = m_hardfork->get_current_version();
    if (version < 10)
      return block_weight;

    const uint64_t m = long_term_median_below(m_db->height());
    if (version < 15)
      return std::min(block_weight, m + m * 2 / 5);
    const uint64_t raised = std::max(block_weight, m * 10 / 17);
    return std::min(raised, m + m * 7 / 10);
  }

  bool Blockchain::update_next_cumulative_weight_limit(uint64_t *long_term_effective_median_block_weight)
  {
    MTRACE("Blockchain::update_next_cumulative_weight_limit");
    PERF_TIMER(update_next_cumulative_weight_limit);

    const uint8_t version = m_hardfork->get_current_version();
    const uint64_t db_height = m_db->height();
    const uint64_t min_weight = get_min_block_weight(version);

    std::vector<uint64_t> weights;
    uint64_t effective;
    if (version < 10)
    {
      get_last_n_blocks_weights(weights, short_term_window);
      effective = median_of(weights);
    }
    else
    {
      const uint64_t long_term = long_term_median_below(db_height);
      m_long_term_effective_median_block_weight = long_term;
      get_last_n_blocks_weights(weights, short_term_window);
      const uint64_t short_term = median_of(weights);
      if (version < 15)
        effective = std::min(std::max(short_term, full_reward_zone), surge_factor * long_term);
      else
        effective = std::min(std::max(long_term, short_term), surge_factor * long_term);
    }

    if (effective <= min_weight)
      effective = min_weight;
    m_current_cumulative_block_weight_median = effective;
    m_current_cumulative_block_weight_limit = effective * 2;

    if (long_term_effective_median_block_weight)
      *long_term_effective_median_block_weight = m_long_term_effective_median_block_weight;

    if (!m_db->is_read_only())
      m_db->add_max_block_size(m_current_cumulative_block_weight_limit);
    return true;
  }

  uint64_t Blockchain::get_dynamic_base_fee(uint64_t block_reward, size_t median_block_weight, uint8_t version)
  {
    const uint64_t min_weight = get_min_block_weight(version);
    const uint64_t median = std::max<uint64_t>(median_block_weight, min_weight);

    if (version >= 8)
    {
      unsigned __int128 scaled = static_cast<unsigned __int128>(block_reward) * reference_tx_weight / median;
      if (version < 15)
      {
        // Divided by the minimum block weight, not the median: the fee per
        // byte falls with the median only once.
        scaled /= min_weight;
        return static_cast<uint64_t>(scaled) / 5;
      }
      scaled /= median;
      const uint64_t lo = static_cast<uint64_t>(scaled);
      const uint64_t fee = lo - lo / 20;
      // A fee of 0 would let anything through.
      return fee == 0 ? 1 : fee;
    }

    const uint64_t unscaled = (version < 5 ? fee_per_kb_v4 : fee_per_kb_v5) * min_weight / median;
    // Below the largest reward times the base fee this fits 64 bits again.
    const uint64_t lo = static_cast<uint64_t>(static_cast<unsigned __int128>(unscaled) * block_reward /
                                              reference_block_reward);
    const uint64_t qlo = round_up_to_mask(lo);
    MDEBUG("lo " << print_money(lo) << ", qlo " << print_money(qlo) << ", mask " << fee_quantization_mask);
    return qlo;
  }

  uint64_t Blockchain::top_already_generated_coins() const
  {
    const uint64_t db_height = m_db->height();
    return db_height == 0 ? 0 : m_db->get_block_already_generated_coins(db_height - 1);
  }

  bool Blockchain::fee_base_reward(uint8_t version, uint64_t &reward) const
  {
    const uint64_t median = m_current_cumulative_block_weight_limit / 2;
    return get_block_reward(median, 1, top_already_generated_coins(), reward, version);
  }

  uint64_t Blockchain::fee_base_reward_or_placeholder(uint8_t version) const
  {
    uint64_t reward = 0;
    if (!fee_base_reward(version, reward))
    {
      MERROR("Failed to determine block reward, using placeholder " << print_money(placeholder_block_reward)
                                                                     << " as a high bound");
      reward = placeholder_block_reward;
    }
    return reward;
  }

  bool Blockchain::check_fee(size_t tx_weight, uint64_t fee) const
  {
    const uint8_t version = m_hardfork->get_current_version();
    uint64_t needed;
    if (version < 4)
    {
      MDEBUG("Using " << print_money(fee_per_kb_old) << "/kB fee");
      needed = fee_per_kb_old * ((tx_weight + 1023) / 1024);
    }
    else
    {
      uint64_t median = m_current_cumulative_block_weight_limit / 2;
      uint64_t base_reward;
      if (!fee_base_reward(version, base_reward))
        return false;
      if (version >= 8)
      {
        // The reward keeps the full median; only the fee's median is capped.
        if (version >= 10)
          median = std::min<uint64_t>(median, m_long_term_effective_median_block_weight);
        const uint64_t fee_per_byte = get_dynamic_base_fee(base_reward, median, version);
        MDEBUG("Using " << print_money(fee_per_byte) << "/byte fee");
        needed = round_up_to_mask(tx_weight * fee_per_byte);
      }
      else
      {
        const uint64_t fee_per_kb = get_dynamic_base_fee(base_reward, median, version);
        MDEBUG("Using " << print_money(fee_per_kb) << "/kB fee");
        needed = fee_per_kb * ((tx_weight + 1023) / 1024);
      }
    }

    // A fee computed against a slightly different median still passes.
    if (fee < needed - needed / 50)
    {
      MCERROR("verify", "transaction fee is not enough: " << print_money(fee) << ", minimum fee: "
                                                          << print_money(needed));
      return false;
    }
    return true;
  }

  uint64_t Blockchain::get_dynamic_base_fee_estimate(uint64_t grace_blocks) const
  {
    const uint8_t version = m_hardfork->get_current_version();
    if (version < 4)
      return fee_per_kb_old;

    // At least one real block stays in the median.
    grace_blocks = std::min<uint64_t>(grace_blocks, short_term_window - 1);

    if (version >= 15)
    {
      std::vector<uint64_t> fees;
      get_dynamic_base_fee_estimate_2021_scaling(grace_blocks, fees);
      return fees[0];
    }

    const uint64_t min_weight = get_min_block_weight(version);
    std::vector<uint64_t> weights;
    get_last_n_blocks_weights(weights, short_term_window - grace_blocks);
    weights.insert(weights.end(), grace_blocks, min_weight);
    uint64_t median = std::max(median_of(weights), min_weight);

    const uint64_t reward = fee_base_reward_or_placeholder(version);
    if (version >= 10)
      median = std::min<uint64_t>(median, m_long_term_effective_median_block_weight);

    const uint64_t fee = get_dynamic_base_fee(reward, median, version);
    MDEBUG("Estimating " << grace_blocks << "-block fee at " << print_money(fee) << "/"
                         << (version < 8 ? "kB" : "byte"));
    return fee;
  }

  void Blockchain::get_dynamic_base_fee_estimate_2021_scaling(uint64_t grace_blocks, std::vector<uint64_t> &fees) const
  {
    larch::critical_region_t<larch::critical_section> region(m_blockchain_lock);
    const uint8_t version = m_hardfork->get_current_version();

    if (grace_blocks > short_term_window)
    {
      MERROR("Grace blocks invalid In 2021 fee scaling estimate.");
      throw std::runtime_error("Grace blocks invalid In 2021 fee scaling estimate.");
    }

    uint64_t long_term;
    if (grace_blocks == 0)
    {
      long_term = median_of(m_long_term_block_weights_cache_rolling_median);
    }
    else
    {
      // The empty blocks are tried on a copy: the cache belongs to its tip.
      larch::misc_utils::rolling_median_t<uint64_t> window(m_long_term_block_weights_cache_rolling_median);
      for (uint64_t i = 0; i < grace_blocks; ++i)
        window.insert(0);
      long_term = median_of(window);
    }
    const uint64_t mlw = std::max(long_term, full_reward_zone);

    std::vector<uint64_t> weights;
    get_last_n_blocks_weights(weights, short_term_window - grace_blocks);
    weights.insert(weights.end(), grace_blocks, 0);
    const uint64_t msw = std::max(median_of(weights), mlw);
    const uint64_t mnw = std::min(msw, surge_factor * mlw);

    const uint64_t reward = fee_base_reward_or_placeholder(version);
    get_2021_scaling_fee_levels(reward, mnw, mlw, fees);
  }

  void Blockchain::get_2021_scaling_fee_levels(uint64_t base_reward, uint64_t Mnw, uint64_t Mlw,
                                               std::vector<uint64_t> &fees) const
  {
    const uint64_t mfw = std::min(Mnw, Mlw);
    const uint64_t low = base_reward * 3000 / (mfw * mfw);
    const uint64_t normal = base_reward * 12000 / (mfw * mfw);
    const uint64_t elevated = base_reward * 48000 / (full_reward_zone * mfw);
    const uint64_t priority = std::max(4 * elevated, (4 * mfw * elevated) / (Mnw * 96000 / full_reward_zone));

    fees.resize(4);
    fees[0] = round_money_up(low, fee_level_significant_digits);
    fees[1] = round_money_up(normal, fee_level_significant_digits);
    fees[2] = round_money_up(elevated, fee_level_significant_digits);
    fees[3] = round_money_up(priority, fee_level_significant_digits);
  }

  bool Blockchain::has_block_weights(uint64_t height, uint64_t nblocks) const
  {
    if (nblocks == 0)
    {
      MERROR("nblocks is 0");
      return false;
    }
    const uint64_t known = m_blocks_hash_check.size();
    // Compared without forming height + nblocks, which a peer's height could
    // wrap around to a small value.
    if (height >= known || nblocks > known - height)
      return false;
    for (uint64_t h = height; h < height + nblocks; ++h)
      if (m_blocks_hash_check[h].second == 0)
        return false;
    return true;
  }
}
