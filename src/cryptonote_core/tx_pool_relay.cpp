// Relay bookkeeping of the pool: which transactions are due for (re-)relay,
// what a relay changed in their records, what a peer lacks, and the lists of
// recent additions and removals that the incremental pool listing reads.
#include "cryptonote_core/tx_pool.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool_locks.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "txpool"

namespace cryptonote
{
  namespace
  {
    // A scan at most this often, unless an embargo ends sooner.
    constexpr uint64_t relay_scan_interval = 120;
    constexpr int64_t relay_delay_step = 300;
    constexpr int64_t max_relay_delay = 14400;
    // Older transactions are not pushed to peers again: whoever wanted them
    // has them, and a node should not keep flooding stale ones.
    constexpr uint64_t relay_age_limit = 129600;
    constexpr uint64_t block_relay_age_limit = 302400;
    constexpr double stem_embargo_mean_seconds = 39;
    constexpr size_t removed_list_bound = 20000;
    constexpr size_t removed_list_cut = 5001;
    constexpr std::time_t removed_list_age = 1800;

    // The re-relay delay grows with the time between arrival and the last
    // relay, so a transaction nobody mines is offered less and less often.
    // A relay time before the arrival (a clock stepped back between them)
    // counts as no time at all: the delay never falls below one step.
    uint64_t relay_delay(const txpool_tx_meta_t &meta)
    {
      const int64_t gap = std::max<int64_t>(
          static_cast<int64_t>(meta.last_relayed_time) - static_cast<int64_t>(meta.receive_time), 0);
      const int64_t d = (gap + relay_delay_step) / relay_delay_step;
      return static_cast<uint64_t>(std::min(d * relay_delay_step, max_relay_delay));
    }

    bool hash_bytes_less(const crypto::hash &a, const crypto::hash &b)
    {
      return memcmp(a.data, b.data, sizeof(a.data)) < 0;
    }
  }

  uint64_t tx_memory_pool::elapsed_seconds(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

  double tx_memory_pool::fee_per_byte(const txpool_tx_meta_t &meta)
  {
    return meta.weight ? static_cast<double>(meta.fee) / static_cast<double>(meta.weight)
                       : static_cast<double>(meta.fee);
  }

  bool tx_memory_pool::get_relayable_transactions(std::vector<std::tuple<crypto::hash, blobdata, relay_method>> &txs)
  {
    const std::time_t now = now_seconds();
    // Read without a lock: the idle loop asks far more often than a scan is
    // due, and an early call must cost nothing.
    if (now < 0 || now < m_next_relay_check.load())
      return false;
    const uint64_t unow = static_cast<uint64_t>(now);
    uint64_t next = unow + relay_scan_interval;

    pool_and_chain_lock locks(m_pool_lock, m_chain);
    LockedTXN txn(m_chain.get_db());
    txs.reserve(txs.size() + m_chain.get_txpool_tx_count(false));
    std::vector<std::pair<crypto::hash, txpool_tx_meta_t>> change;
    m_chain.for_all_txpool_txes(
        [&](const crypto::hash &id, const txpool_tx_meta_t &meta, const blobdata_ref *) {
          if (meta.pruned || meta.fee == 0 || meta.do_not_relay)
            return true;
          const relay_method method = meta.get_relay_method();
          uint64_t age_limit = relay_age_limit;
          switch (method)
          {
          case relay_method::forward:
          case relay_method::stem:
            if (unow < meta.last_relayed_time)
            {
              next = std::min<uint64_t>(next, meta.last_relayed_time);
              return true;
            }
            change.emplace_back(id, meta);
            break;
          case relay_method::local:
          case relay_method::fluff:
          case relay_method::block:
            if (meta.relayed && elapsed_seconds(unow, meta.last_relayed_time) <= relay_delay(meta))
              return true;
            if (method == relay_method::block)
              age_limit = block_relay_age_limit;
            break;
          case relay_method::none:
          default:
            return true;
          }
          if (elapsed_seconds(unow, meta.receive_time) <= age_limit)
          {
            try
            {
              txs.emplace_back(id, m_chain.get_txpool_tx_blob(id, relay_category::all), method);
            }
            catch (const std::exception &)
            {
              MERROR("Failed to get transaction blob from db");
            }
          }
          return true;
        },
        false, relay_category::relayable);

    // A forward or stem transaction keeps its state; its relay time becomes
    // the time of the next attempt, should the peer protocol not fluff it.
    for (auto &entry : change)
    {
      entry.second.last_relayed_time = unow + relay_delay(entry.second);
      m_chain.update_txpool_tx(entry.first, entry.second);
    }
    txn.commit();
    m_next_relay_check.exchange(static_cast<std::time_t>(next));
    return true;
  }

  void tx_memory_pool::set_relayed(larch::span<const crypto::hash> hashes, relay_method tx_relay,
                                   std::vector<bool> &just_broadcasted)
  {
    just_broadcasted.clear();
    const uint64_t now_s = chain_clock_now_us() / 1000000;
    uint64_t next_relay = static_cast<uint64_t>(std::numeric_limits<std::time_t>::max());

    pool_and_chain_lock locks(m_pool_lock, m_chain);
    LockedTXN txn(m_chain.get_db());
    for (const crypto::hash &id : hashes)
    {
      bool became_public = false;
      try
      {
        txpool_tx_meta_t meta;
        if (m_chain.get_txpool_tx_meta(id, meta))
        {
          const bool already = matches_category(meta.get_relay_method(), relay_category::broadcasted);
          meta.upgrade_relay_method(tx_relay);
          meta.relayed = true;
          // A stem transaction waits out a random embargo before this node
          // fluffs it itself, so its origin stays hidden.
          if (meta.is_stem)
          {
            meta.last_relayed_time = now_s + draw_embargo_seconds(stem_embargo_mean_seconds);
            next_relay = std::min<uint64_t>(next_relay, meta.last_relayed_time);
          }
          else
            meta.last_relayed_time = now_s;
          m_chain.update_txpool_tx(id, meta);
          became_public = !already && matches_category(meta.get_relay_method(), relay_category::broadcasted);
          // Re-keyed with the time it became public: the listings and the
          // templates see it from then on. The key is the one every fee-index
          // entry has, the fee itself for a weight of 0: a division by 0
          // would give 0/0 for a free transaction, and a NaN key breaks the
          // index's order.
          if (became_public)
            add_tx_to_transient_lists(id, fee_per_byte(meta), static_cast<std::time_t>(now_s));
        }
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to update txpool transaction metadata: " << e.what());
        became_public = false;
      }
      just_broadcasted.push_back(became_public);
    }
    txn.commit();
    if (static_cast<std::time_t>(next_relay) < m_next_relay_check.load())
      m_next_relay_check.store(static_cast<std::time_t>(next_relay));
  }

  bool tx_memory_pool::get_complement(std::vector<crypto::hash> hashes, std::vector<blobdata> &txes) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    std::sort(hashes.begin(), hashes.end(), hash_bytes_less);
    m_chain.for_all_txpool_txes(
        [&](const crypto::hash &id, const txpool_tx_meta_t &meta, const blobdata_ref *) {
          const relay_method method = meta.get_relay_method();
          if (method != relay_method::fluff && method != relay_method::block)
            return true;
          if (std::binary_search(hashes.begin(), hashes.end(), id, hash_bytes_less))
            return true;
          try
          {
            blobdata blob;
            if (m_chain.get_txpool_tx_blob(id, blob, relay_category::broadcasted))
              txes.push_back(std::move(blob));
            else
              MERROR("Failed to get blob for txpool transaction " << id);
          }
          catch (const std::exception &e)
          {
            MERROR("Failed to get blob for txpool transaction " << id << ": " << e.what());
          }
          return true;
        },
        false, relay_category::broadcasted);
    return true;
  }

  void tx_memory_pool::add_tx_to_transient_lists(const crypto::hash &txid, double fee, std::time_t receive_time)
  {
    const std::time_t now = now_seconds();
    const auto added = m_added_txs.find(txid);
    if (added != m_added_txs.end())
    {
      added->second = now;
      const auto sorted = find_in_sorted_txs(txid);
      if (sorted == m_sorted_txs.end())
        MDEBUG("Re-adding tx " << txid << " to tx pool, but it was not found in the sorted txs container");
      else
        m_sorted_txs.erase(sorted);
    }
    else
      m_added_txs.emplace(txid, now);
    m_sorted_txs.emplace(std::make_pair(fee, receive_time), txid);
    if (m_added_txs_since == 0)
      m_added_txs_since = now;
  }

  void tx_memory_pool::remove_tx_from_transient_lists(const sorted_tx_container::iterator &sorted_it,
                                                      const crypto::hash &txid, bool sensitive)
  {
    if (sorted_it == m_sorted_txs.end())
      MINFO("Removing tx " << txid << " from tx pool, but it was not found in the sorted txs container!");
    else
      m_sorted_txs.erase(sorted_it);
    if (m_added_txs.erase(txid) == 0)
      MDEBUG("Removing tx " << txid << " from tx pool, but it was not found in the map of added txs");
    track_removed_tx(txid, sensitive);
  }

  void tx_memory_pool::track_removed_tx(const crypto::hash &txid, bool sensitive)
  {
    const std::time_t now = now_seconds();
    m_removed_txs.emplace(now, removed_tx_info{txid, sensitive});
    MDEBUG("Transaction removed from pool: txid " << txid << ", total entries in removed list now "
                                                  << m_removed_txs.size());
    if (m_removed_txs_since == 0)
      m_removed_txs_since = now;

    if (m_removed_txs.size() > removed_list_bound)
    {
      m_removed_txs.erase(m_removed_txs.begin(), std::next(m_removed_txs.begin(), removed_list_cut));
      m_removed_txs_since = m_removed_txs.begin()->first;
      MDEBUG("Erased old transactions from big removed list, leaving " << m_removed_txs.size());
      return;
    }

    const std::time_t cutoff = now - removed_list_age;
    const auto first_kept = m_removed_txs.lower_bound(cutoff);
    const size_t erased = static_cast<size_t>(std::distance(m_removed_txs.begin(), first_kept));
    if (erased == 0)
      return;
    m_removed_txs.erase(m_removed_txs.begin(), first_kept);
    m_removed_txs_since = cutoff;
    MDEBUG("Erased " << erased << " old transactions from removed list, leaving " << m_removed_txs.size());
  }
}
