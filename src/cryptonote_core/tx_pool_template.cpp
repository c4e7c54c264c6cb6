// Which pool transactions a miner should take: the template filler, which
// walks the fee order under the block's weight and reward rules, and the
// backlog of mineable transactions for miner data.
#include "cryptonote_core/tx_pool.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/blockchain_markers.h"
#include "cryptonote_core/tx_pool_locks.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "txpool"

namespace cryptonote
{
  namespace
  {
    // From this version a block may weigh twice the median and every
    // candidate must keep the miner's total from shrinking; before it the
    // limit is 130% of the median and the walk ends once the median is passed.
    constexpr uint8_t hf_version_full_penalty_walk = 5;
    // The room a block keeps for its miner transaction.
    constexpr uint64_t miner_tx_reserve = 600;

    // One error line per process for records that vanish from under the fee
    // order; written only under the pool lock.
    bool missing_meta_reported = false;

    uint64_t max_template_weight(size_t median_weight, uint8_t version)
    {
      const uint64_t median = median_weight;
      if (version >= hf_version_full_penalty_walk)
        return 2 * median - miner_tx_reserve;
      return (130 * median) / 100 - miner_tx_reserve;
    }

    // The running coinbase as a single-precision float, truncated back: a
    // candidate is measured against this rounded value, not the exact one.
    // A value that rounds up to 2^64 has no 64-bit integer; it saturates.
    uint64_t coinbase_threshold(uint64_t best_coinbase)
    {
      const float rounded = static_cast<float>(best_coinbase);
      if (rounded >= 18446744073709551616.0f)
        return std::numeric_limits<uint64_t>::max();
      return static_cast<uint64_t>(rounded);
    }

    // The prefix to test for key-image conflicts and NFT markers, the parts
    // of a transaction both tests read. The readiness check parses the
    // transaction only when it really verifies it; a verdict taken from the
    // input-check cache leaves `tx` empty, and an empty transaction would
    // conflict with nothing and carry no marker, letting two spenders of one
    // output, or two buyers of one NFT, into one template. The blob then
    // gives the prefix.
    const transaction &template_prefix_of(const transaction &tx, const blobdata &blob, transaction &parsed)
    {
      if (!tx.vin.empty())
        return tx;
      if (!parse_and_validate_tx_prefix_from_blob(blobdata_ref(blob.data(), blob.size()), parsed))
        throw std::runtime_error("failed to parse transaction blob");
      return parsed;
    }

    // The pool transactions that share a key image with another pool
    // transaction: only they can conflict within one template. Admission
    // lets such pairs in only for transactions of blocks that left the main
    // chain, so the set is nearly always empty; the others need no place in
    // the template's set, since no other pool transaction spends any of
    // their key images.
    std::unordered_set<crypto::hash> contested_transactions(
        const std::unordered_map<crypto::key_image, std::unordered_set<crypto::hash>> &spenders)
    {
      std::unordered_set<crypto::hash> contested;
      for (const auto &spent : spenders)
        if (spent.second.size() > 1)
          contested.insert(spent.second.begin(), spent.second.end());
      return contested;
    }
  }

  bool tx_memory_pool::fill_block_template(block &bl, size_t median_weight, uint64_t already_generated_coins,
                                           size_t &total_weight, uint64_t &fee, uint64_t &expected_reward,
                                           uint8_t version, bool include_unrelayed_txes)
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);

    total_weight = 0;
    fee = 0;
    uint64_t best_coinbase = 0;
    if (!get_block_reward(median_weight, 0, already_generated_coins, best_coinbase, version))
    {
      MERROR("Failed to get block reward for empty block");
      return false;
    }

    const bool full_penalty_walk = version >= hf_version_full_penalty_walk;
    const uint64_t max_total_weight = max_template_weight(median_weight, version);
    const relay_category category =
        include_unrelayed_txes ? relay_category::broadcasted_or_none : relay_category::broadcasted;
    std::unordered_set<crypto::key_image> k_images;
    tvk_nft_block_ids nft_ids;
    const std::unordered_set<crypto::hash> contested =
        m_contested_key_images ? contested_transactions(m_key_image_spenders) : std::unordered_set<crypto::hash>{};

    MDEBUG("Filling block template, median weight " << median_weight << ", " << m_sorted_txs.size()
                                                    << " txes in the pool");

    LockedTXN txn(m_chain.get_db());
    // Both locks are held for the walk, so the top stays where it is.
    const chain_top top = current_chain_top();

    for (const tx_by_fee_and_receive_time_entry &entry : m_sorted_txs)
    {
      const crypto::hash &id = entry.second;
      txpool_tx_meta_t meta;
      if (!m_chain.get_txpool_tx_meta(id, meta))
      {
        if (!missing_meta_reported)
          MERROR("  failed to find tx meta: " << id << " (will only print once)");
        missing_meta_reported = true;
        continue;
      }
      const relay_method method = meta.get_relay_method();
      MDEBUG("Considering " << id << ", weight " << meta.weight << ", current block weight " << total_weight << "/"
                            << max_total_weight << ", current coinbase " << print_money(best_coinbase)
                            << ", relay method " << static_cast<unsigned>(method));

      if (!matches_category(method, category) && !(m_template_includes_stem && method == relay_method::stem))
      {
        MDEBUG("  tx relay method is " << static_cast<unsigned>(method));
        continue;
      }
      if (meta.pruned)
      {
        MDEBUG("  tx is pruned");
        continue;
      }
      if (max_total_weight < total_weight + meta.weight)
      {
        MDEBUG("  would exceed maximum block weight");
        continue;
      }

      // Below the full-penalty versions the candidate is not weighed against
      // the running coinbase, but the miner's total still follows the chosen
      // transactions, so that the expected reward includes their fees.
      if (!full_penalty_walk && median_weight < total_weight)
      {
        MDEBUG("  would exceed median block weight");
        break;
      }
      uint64_t block_reward;
      if (!get_block_reward(median_weight, total_weight + meta.weight, already_generated_coins, block_reward,
                            version))
      {
        MDEBUG("  would exceed maximum block weight");
        continue;
      }
      const uint64_t coinbase = block_reward + fee + meta.fee;
      if (full_penalty_walk && coinbase < coinbase_threshold(best_coinbase))
      {
        MDEBUG("  would decrease coinbase to " << print_money(coinbase));
        continue;
      }

      const blobdata txblob = m_chain.get_txpool_tx_blob(id, relay_category::all);

      // The readiness check records against which top it last failed; that
      // record is kept even when the transaction is not taken, so the next
      // template does not verify it again against the same top.
      const txpool_tx_meta_t original_meta = meta;
      transaction tx;
      bool ready = false;
      try
      {
        ready = is_transaction_ready_to_go(meta, id, blobdata_ref(txblob.data(), txblob.size()), tx, top);
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to check transaction readiness: " << e.what());
      }
      if (memcmp(&original_meta, &meta, sizeof(meta)) != 0)
      {
        try
        {
          m_chain.update_txpool_tx(id, meta);
        }
        catch (const std::exception &e)
        {
          MERROR("Failed to update tx meta: " << e.what());
        }
      }
      if (!ready)
      {
        MDEBUG("  not ready to go");
        continue;
      }

      transaction parsed;
      const transaction *prefix = nullptr;
      try
      {
        prefix = &template_prefix_of(tx, txblob, parsed);
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to check transaction readiness: " << e.what());
        MDEBUG("  not ready to go");
        continue;
      }
      const bool is_contested = contested.count(id) != 0;
      if (is_contested && have_key_images(k_images, *prefix))
      {
        MDEBUG("  key images already seen");
        continue;
      }
      // Admission keeps out what the next block would refuse for its NFT
      // markers, but not a transaction a block brought back, nor two that
      // each fit alone and name one id: a template holding one of them would
      // be refused whole and the chain would stop. Judged as the block check
      // judges them, after the ones this template took.
      std::string why;
      if (!m_chain.check_tvk_nft_markers_for_next_block(*prefix, nft_ids, why))
      {
        MDEBUG("  NFT markers the block would refuse" << (why.empty() ? std::string() : ": " + why));
        continue;
      }

      bl.tx_hashes.push_back(id);
      total_weight += meta.weight;
      fee += meta.fee;
      best_coinbase = coinbase;
      if (is_contested)
        append_key_images(k_images, *prefix);
      MDEBUG("  added, new block weight " << total_weight << "/" << max_total_weight << ", coinbase "
                                          << print_money(best_coinbase));
    }

    txn.commit();
    expected_reward = best_coinbase;
    MDEBUG("Block template filled with " << bl.tx_hashes.size() << " txes, weight " << total_weight << "/"
                                         << max_total_weight << ", coinbase " << print_money(best_coinbase)
                                         << " (including " << print_money(fee) << " in fees)");
    return true;
  }

  void tx_memory_pool::get_block_template_backlog(std::vector<tx_block_template_backlog_entry> &backlog,
                                                  bool include_sensitive) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);

    std::vector<tx_block_template_backlog_entry> entries;
    uint64_t total_weight = 0;
    entries.reserve(m_chain.get_txpool_tx_count(include_sensitive));
    m_chain.for_all_txpool_txes(
        [&entries, &total_weight](const crypto::hash &id, const txpool_tx_meta_t &meta, const blobdata_ref *) {
          entries.push_back({id, meta.weight, meta.fee});
          total_weight += meta.weight;
          return true;
        },
        false, include_sensitive ? relay_category::all : relay_category::broadcasted);

    // 112.5% of the median: a little more than one block's worth, so that a
    // miner has room to choose.
    const uint64_t median = m_chain.get_current_cumulative_block_weight_median();
    const uint64_t max_backlog_weight = median + median / 8;

    // Only a backlog that does not fit needs the best payers first.
    if (total_weight > max_backlog_weight && !entries.empty())
      std::stable_sort(entries.begin(), entries.end(),
                       [](const tx_block_template_backlog_entry &a, const tx_block_template_backlog_entry &b) {
                         return a.fee * b.weight > b.fee * a.weight;
                       });

    backlog.clear();
    std::unordered_set<crypto::key_image> k_images;
    tvk_nft_block_ids nft_ids;
    const std::unordered_set<crypto::hash> contested =
        m_contested_key_images ? contested_transactions(m_key_image_spenders) : std::unordered_set<crypto::hash>{};
    const chain_top top = current_chain_top();
    uint64_t chosen_weight = 0;
    for (const tx_block_template_backlog_entry &entry : entries)
    {
      try
      {
        txpool_tx_meta_t meta;
        if (!m_chain.get_txpool_tx_meta(entry.id, meta))
          continue;
        blobdata txblob;
        if (!m_chain.get_txpool_tx_blob(entry.id, txblob, relay_category::all))
          continue;
        // A copy: what the check learns is not written back from here.
        txpool_tx_meta_t checked = meta;
        transaction tx;
        if (!is_transaction_ready_to_go(checked, entry.id, blobdata_ref(txblob.data(), txblob.size()), tx, top))
          continue;
        transaction parsed;
        const transaction &prefix = template_prefix_of(tx, txblob, parsed);
        const bool is_contested = contested.count(entry.id) != 0;
        if (is_contested && have_key_images(k_images, prefix))
          continue;
        // As in the template: a backlog a miner fills a block from must not
        // hold what the block check would refuse.
        std::string why;
        if (!m_chain.check_tvk_nft_markers_for_next_block(prefix, nft_ids, why))
          continue;
        if (is_contested)
          append_key_images(k_images, prefix);
        backlog.push_back(entry);
        chosen_weight += entry.weight;
        if (chosen_weight > max_backlog_weight)
          break;
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to check transaction readiness: " << e.what());
      }
    }
  }
}
