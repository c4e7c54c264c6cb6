// Admission: whether one transaction enters the pool, and if so its record and
// blob in the store and its entries in the pool's indices.
#include <string.h>

#include <exception>
#include <vector>

#include "common/perf_timer.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/blockchain_markers.h"
#include "cryptonote_core/tx_pool.h"
#include "cryptonote_core/tx_pool_locks.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "txpool"

namespace cryptonote
{
  namespace
  {
    constexpr size_t max_tx_extra_size = 1060;
    constexpr double forward_embargo_mean_seconds = 22;
    constexpr double stem_embargo_mean_seconds = 39;
    constexpr uint64_t never_relayed = ~uint64_t(0);

    using key_image_spenders = std::unordered_map<crypto::key_image, std::unordered_set<crypto::hash>>;

    // Whether the index lists `id` under none of the transaction's key
    // images, so that an insertion for it adds them all.
    bool listed_nowhere(const key_image_spenders &spenders, const transaction_prefix &tx, const crypto::hash &id)
    {
      for (const txin_v &in : tx.vin)
      {
        const txin_to_key *k = boost::get<txin_to_key>(&in);
        if (!k)
          continue;
        const auto it = spenders.find(k->k_image);
        if (it != spenders.end() && it->second.count(id))
          return false;
      }
      return true;
    }
  }

  bool tx_memory_pool::add_tx(transaction &tx, const crypto::hash &id, const blobdata &blob, size_t tx_weight,
                              tx_verification_context &tvc, relay_method tx_relay, bool relayed, uint8_t version,
                              uint8_t checked_version)
  {
    const bool kept_by_block = (tx_relay == relay_method::block);
    const relay_method caller_relay = tvc.m_relay;
    larch::critical_region_t<larch::critical_section> pool_lock(m_pool_lock);
    PERF_TIMER(add_tx);

    uint64_t fee = 0;
    if (!kept_by_block)
    {
      if (m_expired_txs.count(id))
      {
        tvc.m_verification_failed = true;
        return false;
      }

      fee = get_tx_fee_or_zero(tx);
      bool fee_good = false;
      try
      {
        fee_good = m_chain.check_fee(tx_weight, fee);
      }
      catch (...)
      {
        fee_good = false;
      }
      if (!fee_good)
      {
        tvc.m_verification_failed = true;
        tvc.m_soft_reject = true;
        tvc.m_fee_too_low = true;
        return false;
      }

      if (tx.extra.size() > max_tx_extra_size)
      {
        MINFO("transaction tx-extra is too big: " << tx.extra.size() << " bytes, the limit is: " << max_tx_extra_size);
        tvc.m_verification_failed = true;
        tvc.m_soft_reject = true;
        tvc.m_tx_extra_too_big = true;
        return false;
      }

      if (tx.unlock_time != 0)
      {
        MINFO("transaction unlock time is not zero: " << tx.unlock_time);
        tvc.m_verification_failed = true;
        tvc.m_soft_reject = true;
        tvc.m_nonzero_unlock_time = true;
        return false;
      }

      if (spends_pool_key_images(tx, id))
      {
        mark_double_spend(tx);
        MINFO("Transaction with id= " << id << " used already spent key images");
        tvc.m_verification_failed = true;
        tvc.m_soft_reject = true;
        tvc.m_double_spend = true;
        return false;
      }
    }
    else
    {
      fee = get_tx_fee_or_zero(tx);
    }

    if (version != checked_version && !verify_non_input_consensus(tx, tvc, version))
    {
      MINFO("transaction " << id << " failed non-input consensus rule checks");
      tvc.m_verification_failed = true;
      return false;
    }

    tvc.m_verification_failed = true;
    // Taken once, before the input checks: the record's receive time.
    const std::time_t receive_time = now_seconds();
    txpool_tx_meta_t meta;
    memset(&meta, 0, sizeof(meta));
    uint64_t max_used_block_height = 0;
    crypto::hash max_used_block_id{};

    const bool inputs_ok = check_tx_inputs_cached([&tx]() -> const transaction & { return tx; }, id,
                                                  max_used_block_height, max_used_block_id, tvc, kept_by_block);
    if (!inputs_ok && !kept_by_block)
    {
      MINFO("tx used wrong inputs, rejected");
      tvc.m_verification_failed = true;
      tvc.m_invalid_input = true;
      return false;
    }

    // A transaction whose NFT markers the next block could not hold (an id
    // already owned, an award copied from the chain) would be relayed and put
    // into templates, and every block mined with it refused, handing it back:
    // its sender would stop the chain for nothing. One that a block brought
    // back stays: its block left the chain, another switch may free its id
    // again, and the template filler keeps it out meanwhile.
    if (!kept_by_block)
    {
      std::string why;
      bool fits = false;
      try
      {
        pool_and_chain_lock locks(m_pool_lock, m_chain);
        tvk_nft_block_ids alone;
        fits = m_chain.check_tvk_nft_markers_for_next_block(tx, alone, why);
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to check the NFT markers of transaction " << id << ": " << e.what());
      }
      if (!fits)
      {
        MINFO("transaction " << id << " carries an NFT marker the next block would refuse"
                             << (why.empty() ? std::string() : ": " + why));
        tvc.m_verification_failed = true;
        tvc.m_invalid_input = true;
        return false;
      }
    }

    // What the end of a success needs: the arriving method (fluff when a stem
    // transaction moved on), and the fee of the record the store holds.
    relay_method admitted_relay = tx_relay;
    uint64_t record_fee = fee;

    // Inserts the key images, writes the store and updates the fee index
    // and transient lists, inside the caller's batch. One that fails after
    // its insertion leaves neither the spenders it added (a spender the store
    // never got would refuse every later spend of these outputs as a double
    // spend) nor a fee-index entry behind. False when the insertion refused.
    auto store_and_index = [&](LockedTXN &txn, const txpool_tx_meta_t &record, bool existing) {
      const bool newcomer = listed_nowhere(m_key_image_spenders, tx, id);
      if (!insert_key_images(tx, id, record.get_relay_method()))
        return false;
      bool indexing = false;
      try
      {
        if (existing)
          m_chain.remove_txpool_tx(id);
        m_chain.add_txpool_tx(id, blob, record);
        indexing = true;
        add_tx_to_transient_lists(id, fee_per_byte(record), receive_time);
        txn.commit();
      }
      catch (...)
      {
        if (newcomer)
          remove_transaction_keyimages(tx, id);
        if (indexing && !existing)
        {
          const auto it = find_in_sorted_txs(id);
          if (it != m_sorted_txs.end())
            m_sorted_txs.erase(it);
          m_added_txs.erase(id);
        }
        throw;
      }
      return true;
    };

    if (!inputs_ok)
    {
      // Kept by block: its inputs may pass again once the chain switches back.
      meta.weight = tx_weight;
      meta.fee = fee;
      meta.receive_time = receive_time;
      // The time of storing, not of arrival: the failed input checks lie
      // between the two.
      meta.last_relayed_time = static_cast<uint64_t>(now_seconds());
      meta.relayed = relayed;
      meta.set_relay_method(relay_method::block);
      meta.double_spend_seen = spends_pool_key_images(tx, id);
      meta.pruned = tx.pruned;

      try
      {
        m_parsed_txs.emplace(id, tx);
        pool_and_chain_lock locks(m_pool_lock, m_chain);
        LockedTXN txn(m_chain.get_db());
        // Nothing asks whether the id is stored: a stored copy makes the
        // store's write throw.
        if (!store_and_index(txn, meta, false))
          return false;
      }
      catch (const std::exception &e)
      {
        MERROR("Error adding transaction to txpool: " << e.what());
        return false;
      }
      tvc.m_verification_impossible = true;
      tvc.m_added_to_pool = true;
    }
    else
    {
      try
      {
        if (kept_by_block)
          m_parsed_txs.emplace(id, tx);
        pool_and_chain_lock locks(m_pool_lock, m_chain);
        LockedTXN txn(m_chain.get_db());
        txpool_tx_meta_t stored;
        const bool existing = m_chain.get_txpool_tx_meta(id, stored);

        // The relay method only moves up; an arrival that does not move it
        // writes nothing.
        bool store = true;
        if (!existing)
        {
          meta.set_relay_method(relay_method::none);
          meta.upgrade_relay_method(tx_relay);
        }
        else
        {
          meta = stored;
          if (tx_relay == relay_method::stem && stored.is_stem)
          {
            // Seen again while in the stem phase: it came back round the
            // stem, so it goes public.
            admitted_relay = relay_method::fluff;
            store = meta.upgrade_relay_method(relay_method::fluff);
          }
          else
          {
            store = meta.upgrade_relay_method(tx_relay);
          }
        }

        if (!store)
        {
          tvc.m_added_to_pool = false;
          record_fee = stored.fee;
        }
        else
        {
          const relay_method method = meta.get_relay_method();
          uint64_t relay_time = never_relayed;
          if (method == relay_method::forward || method == relay_method::stem)
          {
            const double mean =
                method == relay_method::forward ? forward_embargo_mean_seconds : stem_embargo_mean_seconds;
            // Counted from the storing, as a kept transaction's relay time is:
            // the input checks lie between arrival and storing, and would
            // shorten an embargo counted from the arrival.
            const std::time_t embargo = now_seconds() + static_cast<std::time_t>(draw_embargo_seconds(mean));
            relay_time = static_cast<uint64_t>(embargo);
            if (embargo < m_next_relay_check.load())
              m_next_relay_check.exchange(embargo);
          }

          const txpool_tx_meta_t relay_bits = meta;
          memset(&meta, 0, sizeof(meta));
          meta.max_used_block_id = max_used_block_id;
          meta.max_used_block_height = max_used_block_height;
          meta.weight = tx_weight;
          meta.fee = fee;
          meta.receive_time = receive_time;
          meta.last_relayed_time = relay_time;
          meta.relayed = relayed;
          meta.pruned = tx.pruned;
          meta.set_relay_method(relay_bits.get_relay_method());

          if (!store_and_index(txn, meta, existing))
            return false;
          tvc.m_added_to_pool = !existing;
        }
      }
      catch (const std::exception &e)
      {
        MERROR("internal error: error adding transaction to txpool: " << e.what());
        return false;
      }
    }

    tvc.m_verification_failed = false;
    if (tvc.m_added_to_pool)
      m_total_weight += tx_weight;
    if (record_fee != 0 && admitted_relay != relay_method::forward)
      tvc.m_relay = admitted_relay;
    ++m_change_cookie;
    txpool_tx_meta_t arrived;
    memset(&arrived, 0, sizeof(arrived));
    arrived.fee = fee;
    arrived.weight = tx_weight;
    MINFO("Transaction added to pool: txid " << id << " weight: " << tx_weight << " fee/byte: " << fee_per_byte(arrived)
                                             << ", count: " << m_added_txs.size());
    prune(m_max_total_weight);
    // A pool full of better payers lets this one go at once: it is neither
    // held nor relayed, so its sender hears that its fee was too low for
    // this pool, not that it went in.
    if (!kept_by_block && !have_tx(id, relay_category::all))
    {
      tvc.m_verification_failed = true;
      tvc.m_soft_reject = true;
      tvc.m_fee_too_low = true;
      tvc.m_added_to_pool = false;
      tvc.m_relay = caller_relay;
      return false;
    }
    return true;
  }

  bool tx_memory_pool::keep_for_block(const crypto::hash &id)
  {
    // Not through admission: a broadcast entry's key images already list it,
    // and the index refuses to list it again. Only the hold changes; the
    // transaction, its indices and its times stay.
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    try
    {
      LockedTXN txn(m_chain.get_db());
      txpool_tx_meta_t meta;
      if (!m_chain.get_txpool_tx_meta(id, meta))
        return false;
      if (!meta.upgrade_relay_method(relay_method::block))
        return true;
      m_chain.update_txpool_tx(id, meta);
      txn.commit();
    }
    catch (const std::exception &e)
    {
      MERROR("Failed to keep transaction " << id << " for a block: " << e.what());
      return false;
    }
    ++m_change_cookie;
    return true;
  }

  bool tx_memory_pool::add_tx(transaction &tx, tx_verification_context &tvc, relay_method tx_relay, bool relayed,
                              uint8_t version, uint8_t checked_version)
  {
    blobdata blob;
    if (!tx_to_blob(tx, blob) || blob.empty())
      return false;
    crypto::hash id;
    if (!get_transaction_hash(tx, id))
      return false;
    const size_t tx_weight = get_transaction_weight(tx, blob.size());
    return add_tx(tx, id, blob, tx_weight, tvc, tx_relay, relayed, version, checked_version);
  }
}
