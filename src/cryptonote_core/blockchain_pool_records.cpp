// The pool's records and the store walks reached through the chain, the
// pool-event notifier, and what a miner needs to build the next block.
//
// The forwarders take no lock of their own: the pool calls them under its
// own lock and, where it needs one, the chain lock, in that order. Taking the
// chain lock here would reverse that order for a caller that holds only the
// chain lock and reaches the pool.
#include "cryptonote_core/blockchain.h"

#include "crypto/rx-slow-hash.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  void Blockchain::add_txpool_tx(const crypto::hash &txid, const blobdata &blob, const txpool_tx_meta_t &meta)
  {
    m_db->add_txpool_tx(txid, blobdata_ref(blob.data(), blob.size()), meta);
  }

  void Blockchain::update_txpool_tx(const crypto::hash &txid, const txpool_tx_meta_t &meta)
  {
    m_db->update_txpool_tx(txid, meta);
  }

  void Blockchain::remove_txpool_tx(const crypto::hash &txid)
  {
    m_db->remove_txpool_tx(txid);
  }

  uint64_t Blockchain::get_txpool_tx_count(bool include_sensitive) const
  {
    return m_db->get_txpool_tx_count(include_sensitive ? relay_category::all : relay_category::broadcasted);
  }

  bool Blockchain::get_txpool_tx_meta(const crypto::hash &txid, txpool_tx_meta_t &meta) const
  {
    return m_db->get_txpool_tx_meta(txid, meta);
  }

  bool Blockchain::get_txpool_tx_blob(const crypto::hash &txid, blobdata &bd, relay_category tx_category) const
  {
    return m_db->get_txpool_tx_blob(txid, bd, tx_category);
  }

  blobdata Blockchain::get_txpool_tx_blob(const crypto::hash &txid, relay_category tx_category) const
  {
    return m_db->get_txpool_tx_blob(txid, tx_category);
  }

  bool Blockchain::for_all_txpool_txes(
      std::function<bool(const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *)> f, bool include_blob,
      relay_category tx_category) const
  {
    return m_db->for_all_txpool_txes(f, include_blob, tx_category);
  }

  bool Blockchain::txpool_tx_matches_category(const crypto::hash &tx_hash, relay_category category)
  {
    return m_db->txpool_tx_matches_category(tx_hash, category);
  }

  bool Blockchain::for_blocks_range(const uint64_t &h1, const uint64_t &h2,
                                    std::function<bool(uint64_t, const crypto::hash &, const block &)> f) const
  {
    return m_db->for_blocks_range(h1, h2, f);
  }

  bool Blockchain::for_all_key_images(std::function<bool(const crypto::key_image &)> f) const
  {
    return m_db->for_all_key_images(f);
  }

  bool Blockchain::for_all_transactions(std::function<bool(const crypto::hash &, const transaction &)> f,
                                        bool pruned) const
  {
    return m_db->for_all_transactions(f, pruned);
  }

  bool Blockchain::for_all_outputs(
      std::function<bool(uint64_t amount, const crypto::hash &tx_hash, uint64_t height, size_t tx_idx)> f) const
  {
    return m_db->for_all_outputs(f);
  }

  bool Blockchain::for_all_outputs(uint64_t amount, std::function<bool(uint64_t height)> f) const
  {
    return m_db->for_all_outputs(amount, f);
  }

  void Blockchain::set_txpool_notify(txpool_notifier &&notify)
  {
    std::lock_guard<std::mutex> guard(m_txpool_notifier_lock);
    m_txpool_notifier = std::move(notify);
  }

  // The notifier runs under its mutex, so a replacement cannot destroy it
  // mid-call. A subscriber's failure must never abort the block or the
  // transaction handling that reports to it.
  void Blockchain::notify_txpool_event(std::vector<txpool_event> &&event) const
  {
    std::lock_guard<std::mutex> guard(m_txpool_notifier_lock);
    if (!m_txpool_notifier)
      return;
    std::vector<txpool_event> events(std::move(event));
    try
    {
      m_txpool_notifier(std::move(events));
    }
    catch (const std::exception &e)
    {
      MDEBUG("During Blockchain::notify_txpool_event(), ignored exception: " << e.what());
    }
  }

  // Reached from block handling, which holds the pool lock and then the chain
  // lock; the pool's backlog re-enters both in that order, and the next
  // difficulty takes its own lock after the chain lock.
  void Blockchain::send_miner_notifications(uint64_t height, const crypto::hash &seed_hash,
                                            const crypto::hash &prev_id, uint64_t already_generated_coins)
  {
    if (m_miner_notifiers.empty())
      return;

    const uint8_t major_version = m_hardfork->get_ideal_version_at_height(height);
    const difficulty_type diff = get_difficulty_for_next_block();
    const uint64_t median_weight = m_current_cumulative_block_weight_median;
    std::vector<tx_block_template_backlog_entry> tx_backlog;
    m_tx_pool.get_block_template_backlog(tx_backlog, false);

    for (const miner_notifier &notify : m_miner_notifiers)
      notify(major_version, height, prev_id, seed_hash, diff, median_weight, already_generated_coins, tx_backlog);
  }

  // Takes no lock: the next difficulty and the pool's backlog take theirs,
  // each in the pool, chain, difficulty order, so a caller holding none
  // cannot invert it.
  bool Blockchain::get_miner_data(uint8_t &major_version, uint64_t &height, crypto::hash &prev_id,
                                  crypto::hash &seed_hash, difficulty_type &difficulty, uint64_t &median_weight,
                                  uint64_t &already_generated_coins,
                                  std::vector<tx_block_template_backlog_entry> &tx_backlog)
  {
    prev_id = m_db->top_block_hash(&height);
    ++height;

    major_version = m_hardfork->get_ideal_version_at_height(height);

    seed_hash = crypto::null_hash;
    // The proof of work is seeded by an older block only from version 12.
    if (m_hardfork->get_current_version() > 11)
    {
      uint64_t seed_height = 0, next_seed_height = 0;
      rx_seedheights(height, &seed_height, &next_seed_height);
      seed_hash = get_block_id_by_height(seed_height);
    }

    difficulty = get_difficulty_for_next_block();
    median_weight = m_current_cumulative_block_weight_median;
    already_generated_coins = m_db->get_block_already_generated_coins(height - 1);
    m_tx_pool.get_block_template_backlog(tx_backlog, false);
    return true;
  }
}
