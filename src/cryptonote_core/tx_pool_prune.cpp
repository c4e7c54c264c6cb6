// The pool's two bounds: its total weight, kept under the limit by dropping
// the worst-paying transactions after each admission, and the age of its
// transactions, checked from the idle loop.
#include "cryptonote_core/tx_pool.h"

#include <atomic>
#include <iterator>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool_locks.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "txpool"

namespace cryptonote
{
  namespace
  {
    constexpr uint64_t stuck_age = 259200;
    constexpr uint64_t stuck_age_kept_by_block = 604800;
    constexpr uint64_t stuck_check_interval_us = 30000000;

    // A fee index out of step with the store would otherwise print this for
    // every entry of every pruning.
    std::atomic<bool> missing_meta_reported{false};
  }

  void tx_memory_pool::reduce_txpool_weight(size_t weight)
  {
    if (m_total_weight < weight)
    {
      MERROR("Underflow in txpool weight");
      m_total_weight = 0;
      return;
    }
    m_total_weight -= weight;
  }

  void tx_memory_pool::prune(size_t bytes)
  {
    larch::critical_region_t<larch::critical_section> pool_lock(m_pool_lock);
    if (m_sorted_txs.empty())
      return;
    if (bytes == 0)
      bytes = m_max_total_weight;

    pool_and_chain_lock locks(m_pool_lock, m_chain);
    LockedTXN txn(m_chain.get_db());
    bool changed = false;
    bool ended_early = false;
    // From the worst payer up; the best paying transaction always stays, so
    // a pool of one is never emptied by its own weight.
    auto it = std::prev(m_sorted_txs.end());
    while (it != m_sorted_txs.begin() && m_total_weight > bytes)
    {
      const auto previous = std::prev(it);
      try
      {
        const crypto::hash id = it->second;
        txpool_tx_meta_t meta;
        if (!m_chain.get_txpool_tx_meta(id, meta))
        {
          if (!missing_meta_reported.exchange(true))
            MERROR("Failed to find tx_meta in txpool (will only print once)");
          it = previous;
          continue;
        }
        if (meta.kept_by_block)
        {
          it = previous;
          continue;
        }
        const blobdata blob = m_chain.get_txpool_tx_blob(id, relay_category::all);
        transaction_prefix prefix;
        if (!parse_and_validate_tx_prefix_from_blob(blobdata_ref(blob.data(), blob.size()), prefix))
        {
          MERROR("Failed to parse tx from txpool");
          ended_early = true;
          break;
        }
        const double fee_per_byte = it->first.first;
        MINFO("Pruning tx " << id << " from txpool: weight: " << meta.weight << ", fee/byte: " << fee_per_byte);
        // The store goes first: when it refuses, the weight and the
        // key-image index still describe what it holds.
        m_chain.remove_txpool_tx(id);
        reduce_txpool_weight(meta.weight);
        remove_transaction_keyimages(prefix, id);
        MINFO("Pruned tx " << id << " from txpool: weight: " << meta.weight << ", fee/byte: " << fee_per_byte);
        remove_tx_from_transient_lists(it, id, !matches_category(meta.get_relay_method(), relay_category::broadcasted));
        it = previous;
        changed = true;
      }
      catch (const std::exception &e)
      {
        MERROR("Error while pruning txpool: " << e.what());
        ended_early = true;
        break;
      }
    }
    // Also after an early end: the removals made so far are already gone
    // from the indices, so the store must lose them too.
    txn.commit();
    if (changed)
      ++m_change_cookie;
    if (!ended_early && m_total_weight > bytes)
      MINFO("Pool weight after pruning is larger than limit: " << m_total_weight << "/" << bytes);
  }

  bool tx_memory_pool::remove_stuck_transactions()
  {
    struct stuck_tx
    {
      crypto::hash id;
      size_t weight;
      bool sensitive;
    };

    pool_and_chain_lock locks(m_pool_lock, m_chain);
    std::vector<stuck_tx> stuck;
    const uint64_t now = static_cast<uint64_t>(now_seconds());
    m_chain.for_all_txpool_txes(
        [&](const crypto::hash &id, const txpool_tx_meta_t &meta, const blobdata_ref *) {
          const uint64_t age = elapsed_seconds(now, meta.receive_time);
          if (age > stuck_age && (!meta.kept_by_block || age > stuck_age_kept_by_block))
          {
            MINFO("Tx " << id << " removed from tx pool due to outdated, age: " << age);
            stuck.push_back({id, static_cast<size_t>(meta.weight),
                             !matches_category(meta.get_relay_method(), relay_category::broadcasted)});
          }
          return true;
        },
        false, relay_category::all);
    if (stuck.empty())
      return true;

    // A transaction leaves the indices only once the store has let it go;
    // one that cannot be removed stays whole and is tried again next time.
    LockedTXN txn(m_chain.get_db());
    for (const stuck_tx &s : stuck)
    {
      try
      {
        const blobdata blob = m_chain.get_txpool_tx_blob(s.id, relay_category::all);
        transaction_prefix prefix;
        if (!parse_and_validate_tx_prefix_from_blob(blobdata_ref(blob.data(), blob.size()), prefix))
        {
          MERROR("Failed to parse tx from txpool");
          continue;
        }
        m_chain.remove_txpool_tx(s.id);
        reduce_txpool_weight(s.weight);
        remove_transaction_keyimages(prefix, s.id);
        remove_tx_from_transient_lists(find_in_sorted_txs(s.id), s.id, s.sensitive);
        m_expired_txs.insert(s.id);
      }
      catch (const std::exception &)
      {
        MWARNING("Failed to remove stuck transaction: " << s.id);
      }
    }
    txn.commit();
    ++m_change_cookie;
    return true;
  }

  void tx_memory_pool::on_idle()
  {
    const uint64_t now = chain_clock_now_us();
    // Unsigned on purpose: a clock stepped back wraps the difference round,
    // so the check runs at once rather than after the old time comes back.
    if (now - m_stuck_check_timer.last_run_us > m_stuck_check_timer.interval_us)
    {
      remove_stuck_transactions();
      m_stuck_check_timer.last_run_us = chain_clock_now_us();
      m_stuck_check_timer.interval_us = stuck_check_interval_us;
    }
  }
}
