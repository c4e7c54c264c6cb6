// A summary of the pool for the node's statistics query: counts, weight and
// fee totals, the oldest arrival and a histogram of waiting times that keeps
// the oldest 2% apart.
#include "cryptonote_core/tx_pool.h"

#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool_locks.h"
#include "misc_language.h"

namespace cryptonote
{
  namespace
  {
    // The share of the oldest transactions that gets the last bin of its own.
    constexpr double oldest_share = 0.02;
    constexpr uint64_t percentile_bins = 10;
    constexpr uint64_t ten_minutes = 600;

    // Seconds since `then`; a time after now (a clock stepped back) is none.
    uint64_t seconds_since(uint64_t now, uint64_t then) { return then > now ? 0 : now - then; }
  }

  void tx_memory_pool::get_transaction_stats(txpool_stats &stats, bool include_sensitive) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);

    const uint64_t now = static_cast<uint64_t>(now_seconds());
    stats.tx_count = static_cast<uint32_t>(m_chain.get_txpool_tx_count(include_sensitive));
    std::vector<uint32_t> weights;
    weights.reserve(stats.tx_count);

    // age -> (count, weight); an age is never 0, so that the bin arithmetic
    // below always has a second to work with.
    std::map<uint64_t, std::pair<uint32_t, uint64_t>> ages;
    m_chain.for_all_txpool_txes(
        [&stats, &weights, &ages, now](const crypto::hash &, const txpool_tx_meta_t &meta, const blobdata_ref *) {
          const uint32_t weight = static_cast<uint32_t>(meta.weight);
          weights.push_back(weight);
          stats.total_weight += meta.weight;
          if (stats.min_weight == 0 || weight < stats.min_weight)
            stats.min_weight = weight;
          if (weight > stats.max_weight)
            stats.max_weight = weight;
          if (!meta.relayed)
            ++stats.not_relayed_count;
          stats.total_fee += meta.fee;
          if (stats.oldest_receive_time == 0 || meta.receive_time < stats.oldest_receive_time)
            stats.oldest_receive_time = meta.receive_time;
          if (meta.receive_time < now - ten_minutes)
            ++stats.older_than_10m_count;
          if (meta.last_failed_height)
            ++stats.failing_count;
          uint64_t age = seconds_since(now, meta.receive_time);
          if (age == 0)
            age = 1;
          std::pair<uint32_t, uint64_t> &bucket = ages[age];
          ++bucket.first;
          bucket.second += meta.weight;
          if (meta.double_spend_seen)
            ++stats.double_spend_count;
          return true;
        },
        false, include_sensitive ? relay_category::all : relay_category::broadcasted);

    stats.median_weight = larch::misc_utils::median(weights);
    if (stats.tx_count <= 1)
      return;

    const uint64_t oldest_count = static_cast<uint64_t>(stats.tx_count * oldest_share);
    uint64_t span;
    uint64_t factor;
    auto percentile = ages.end();
    if (oldest_count > 0)
    {
      uint64_t seen = 0;
      for (auto it = ages.rbegin(); it != ages.rend(); ++it)
      {
        seen += it->second.first;
        percentile = std::prev(it.base());
        if (seen >= oldest_count)
          break;
      }
      // The walk ends at the youngest age at the latest; only a store that
      // counted records the visit did not see leaves no age to split at.
      stats.age_98th_percentile = percentile == ages.end() ? 0 : percentile->first;
      span = stats.age_98th_percentile;
      factor = percentile_bins - 1;
      stats.age_histogram.resize(percentile_bins);
    }
    else
    {
      stats.age_98th_percentile = 0;
      factor = stats.tx_count <= percentile_bins ? stats.tx_count : percentile_bins;
      span = seconds_since(now, stats.oldest_receive_time);
      stats.age_histogram.resize(factor);
    }
    if (span == 0)
      span = 1;

    // Ages past the span cannot arise from the ages above, but a bin past
    // the last would write outside the histogram; it is the last.
    const size_t last_bin = stats.age_histogram.size() - 1;
    for (auto it = ages.begin(); it != percentile; ++it)
    {
      const uint64_t bin = (it->first * factor - 1) / span;
      txpool_histo &h = stats.age_histogram[bin > last_bin ? last_bin : bin];
      h.tx_count += it->second.first;
      h.total_weight += it->second.second;
    }
    for (auto it = percentile; it != ages.end(); ++it)
    {
      txpool_histo &h = stats.age_histogram[percentile_bins - 1];
      h.tx_count += it->second.first;
      h.total_weight += it->second.second;
    }
  }
}
