// Start-up, revalidation and removal: the indices rebuilt from the store's
// pool records, every transaction admitted again under a new fork version, and
// one transaction taken out of the pool.
#include <exception>
#include <utility>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "cryptonote_core/tx_pool_locks.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "txpool"

namespace cryptonote
{
  namespace
  {
    // Stands in for a limit of 0: init(0) sets 648000000, init(1000) sets 1000, so 0 cannot be
    // used to ask for an empty pool.
    constexpr size_t max_total_weight_when_unset = 648000000;
  }

  bool tx_memory_pool::init(size_t max_txpool_weight, bool mine_stem_txes)
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    m_max_total_weight = max_txpool_weight ? max_txpool_weight : max_total_weight_when_unset;
    // On false the weight limit is already set but the indices may be only partly filled, so the
    // pool is not ready for use.
    if (!index_stored_txs())
      return false;
    m_template_includes_stem = mine_stem_txes;
    // Set after the indexing, because insert_key_images raises the cookie for each transaction it
    // enters.
    m_change_cookie = 0;
    return true;
  }

  bool tx_memory_pool::reload_from_store()
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    // Both caches may describe transactions or a chain top the store no
    // longer has.
    m_input_check_cache.clear();
    m_parsed_txs.clear();
    // The result is held back until the cookie has moved: the old indices are cleared even when
    // the rebuild fails, so the pool has changed either way.
    const bool indexed = index_stored_txs();
    // Whoever holds the old cookie must not take the pool for unchanged.
    ++m_change_cookie;
    return indexed;
  }

  // Rebuilds from empty because the walk adds to whatever is there: leftover spenders could make
  // insert_key_images refuse a stored transaction, and leftover weight would be counted twice.
  // Both callers hold the pool and chain locks throughout.
  bool tx_memory_pool::index_stored_txs()
  {
    m_sorted_txs.clear();
    m_added_txs.clear();
    m_added_txs_since = 0;
    m_removed_txs.clear();
    m_removed_txs_since = 0;
    m_key_image_spenders.clear();
    m_contested_key_images = 0;
    m_total_weight = 0;

    // Transactions that arrived on their own index their key images before
    // those kept by block, which may conflict with them.
    std::vector<crypto::hash> corrupt;
    // Say N arrived on its own and K was kept by block, both spending image X. The first pass
    // lists N under X alone; the second lets K join it, and X becomes contested. In the other
    // order N would meet a set already holding K, be refused, and fail the whole rebuild.
    for (const bool kept_pass : {false, true})
    {
      const bool walked = m_chain.for_all_txpool_txes(
          [&](const crypto::hash &id, const txpool_tx_meta_t &meta, const blobdata_ref *blob) {
            // Returning true moves on to the next record. Each record gets past this test in one
            // pass only, so its weight is added once and a corrupt id is collected once.
            if (static_cast<bool>(meta.kept_by_block) != kept_pass)
              return true;
            transaction_prefix tx;
            // The prefix is enough here, since insert_key_images reads nothing but the inputs.
            if (!blob || !parse_and_validate_tx_prefix_from_blob(*blob, tx))
            {
              MWARNING("Failed to parse tx from txpool, removing");
              corrupt.push_back(id);
              return true;
            }
            if (!insert_key_images(tx, id, meta.get_relay_method()))
            {
              MFATAL("Failed to insert key images from txpool tx");
              return false;
            }
            add_tx_to_transient_lists(id, fee_per_byte(meta),
                                      static_cast<std::time_t>(meta.receive_time));
            m_total_weight += meta.weight;
            return true;
          },
          true, relay_category::all);
      if (!walked)
        return false;
    }

    // Removal waits until both walks are over, so the table does not change under them. A record
    // that cannot be removed stays in the store unindexed and does not fail the rebuild.
    if (!corrupt.empty())
    {
      LockedTXN txn(m_chain.get_db());
      for (const crypto::hash &id : corrupt)
      {
        try
        {
          m_chain.remove_txpool_tx(id);
        }
        catch (const std::exception &)
        {
          MWARNING("Failed to remove corrupt transaction: " << id);
        }
      }
      txn.commit();
    }
    return true;
  }

  size_t tx_memory_pool::validate(uint8_t version)
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    m_added_txs.clear();
    m_added_txs_since = 0;
    m_removed_txs.clear();
    m_removed_txs_since = 0;

    MINFO("Validating txpool contents for v" << static_cast<unsigned>(version));

    LockedTXN txn(m_chain.get_db());
    // The walk ends before anything changes: taking out and admitting again
    // rewrites the tables it walks.
    std::vector<std::pair<crypto::hash, txpool_tx_meta_t>> collected;
    m_chain.for_all_txpool_txes(
        [&collected](const crypto::hash &id, const txpool_tx_meta_t &meta, const blobdata_ref *) {
          // Pruned transactions are neither taken out nor admitted again, and the returned count
          // leaves them out.
          if (!meta.pruned)
            collected.emplace_back(id, meta);
          return true;
        },
        false, relay_category::all);

    size_t kept = 0;
    for (const auto &entry : collected)
    {
      const crypto::hash &id = entry.first;
      const txpool_tx_meta_t &meta = entry.second;
      try
      {
        transaction tx;
        blobdata blob;
        size_t weight = 0;
        uint64_t fee = 0;
        bool relayed = false, do_not_relay = false, double_spend_seen = false, pruned = false;
        // Taken out before it is offered again: still listed, a broadcast transaction would count
        // as spending its own key images, and add_tx would refuse it as a double spend. One that
        // add_tx then refuses is already out of the pool.
        if (!take_tx(id, tx, blob, weight, fee, relayed, do_not_relay, double_spend_seen, pruned))
        {
          MERROR("Failed to get tx " << id << " from txpool for re-validation");
          continue;
        }
        tx_verification_context tvc{};
        // The last argument, 0, is the version already checked. Since it differs from the new fork
        // version, add_tx runs the non-input consensus rules again. Passing the old relay method
        // lets transactions kept by block skip the fee, extra-size and unlock-time tests as
        // before.
        if (add_tx(tx, id, blob, meta.weight, tvc, meta.get_relay_method(), relayed, version, 0))
        {
          // Back to its first arrival's times and flags.
          m_chain.update_txpool_tx(id, meta);
          ++kept;
        }
        else
        {
          MINFO("Failed to re-validate tx " << id << " for v" << static_cast<unsigned>(version) << ", dropped");
        }
      }
      catch (const std::exception &)
      {
        MERROR("Failed to re-validate tx from pool");
      }
    }
    txn.commit();

    if (kept != collected.size())
      ++m_change_cookie;
    // With 10 collected and 8 admitted again, this returns 2.
    return collected.size() - kept;
  }

  // Hands out the transaction with its record's fields and removes it from store, weight total and
  // indices. The outputs count only when it returns true: a failure after the record is found may
  // already have overwritten some of them.
  bool tx_memory_pool::take_tx(const crypto::hash &id, transaction &tx, blobdata &txblob, size_t &tx_weight,
                               uint64_t &fee, bool &relayed, bool &do_not_relay, bool &double_spend_seen,
                               bool &pruned, bool suppress_missing_msg)
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    LockedTXN txn(m_chain.get_db());
    txpool_tx_meta_t meta;
    if (!m_chain.get_txpool_tx_meta(id, meta))
    {
      if (!suppress_missing_msg)
        MERROR("Failed to find tx_meta in txpool");
      return false;
    }

    bool sensitive = false;
    try
    {
      txblob = m_chain.get_txpool_tx_blob(id, relay_category::all);
      const auto parsed = m_parsed_txs.find(id);
      if (parsed != m_parsed_txs.end())
      {
        tx = parsed->second;
      }
      else
      {
        const bool ok = meta.pruned ? parse_and_validate_tx_base_from_blob(txblob, tx)
                                    : parse_and_validate_tx_from_blob(txblob, tx);
        if (!ok)
        {
          MERROR("Failed to parse tx from txpool");
          return false;
        }
        // The store's key serves as the hash, so nobody has to compute it from the parsed copy,
        // which for a pruned transaction holds only the base.
        tx.hash = id;
        tx.hash_valid = true;
      }
      tx_weight = meta.weight;
      fee = meta.fee;
      relayed = meta.relayed;
      do_not_relay = meta.do_not_relay;
      double_spend_seen = meta.double_spend_seen;
      pruned = meta.pruned;
      sensitive = !matches_category(meta.get_relay_method(), relay_category::broadcasted);

      // The store first: when its removal throws, memory has not changed and
      // the aborted batch keeps the transaction, so nothing needs undoing.
      m_chain.remove_txpool_tx(id);
      reduce_txpool_weight(meta.weight);
      remove_transaction_keyimages(tx, id);
      txn.commit();
    }
    catch (const std::exception &e)
    {
      MERROR("Failed to remove tx from txpool: " << e.what());
      return false;
    }

    // Reached only once the batch is committed, so a store failure above leaves the fee index
    // still listing a transaction the store still holds.
    remove_tx_from_transient_lists(find_in_sorted_txs(id), id, sensitive);
    ++m_change_cookie;
    return true;
  }
}
