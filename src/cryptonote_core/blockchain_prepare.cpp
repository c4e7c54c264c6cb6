// The opening of a batch of blocks received together: the store batch they
// are all added in, their proof-of-work hashes computed ahead in parallel,
// and the ring members of their transactions fetched in bulk, so that the
// serial block acceptance after it only looks both up.
#include "cryptonote_core/blockchain.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "common/threadpool.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "debug_lock_sleep.h"
#include "misc_language.h"
#include "misc_log_ex.h"
#include "misc_os_dependent.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    constexpr int32_t batch_retry_sleep_ms = 1000;
    // Ring-member references one batch gathers before the rest of it is left
    // to the input checks' own lookups: bounds the scan table's memory.
    constexpr uint64_t scan_cache_references = 625000;

    // Both readings of a timed phase are truncated to milliseconds apart, as
    // the credited times were always computed.
    uint64_t steady_ms()
    {
      const uint64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
      return ns / 1000000;
    }

    // The ring of a key input in absolute output indices.
    std::vector<uint64_t> absolute_ring(const txin_to_key &in)
    {
      return relative_output_offsets_to_absolute(in.key_offsets);
    }
  }

  Blockchain::batch_split Blockchain::split_incoming_batch(uint64_t height, uint64_t nblocks, uint64_t concurrency,
                                                           uint64_t threads_limit)
  {
    batch_split split;
    split.threads = std::max<uint64_t>(1, std::min(std::max<uint64_t>(1, concurrency), threads_limit));
    split.per_thread = nblocks / split.threads;
    split.extra = nblocks % split.threads;
    size_t first = 0;
    for (uint64_t i = 0; i < split.threads; ++i)
    {
      const size_t count = split.per_thread + (i < split.extra ? 1 : 0);
      if (count == 0)
        break;
      split.jobs.push_back({height + first, first, count});
      first += count;
    }
    return split;
  }

  bool Blockchain::prepare_batch_longhashes(uint64_t height, std::vector<block> &blocks, const batch_split &split)
  {
    m_block_longhash_table.clear();
    m_prepare_height = height;
    m_prepare_nblocks = blocks.size();
    m_prepare_blocks = &blocks;
    // The seeds of blocks inside the batch come from the window only while
    // the jobs run; it is withdrawn however the phase ends.
    const auto withdraw_window = larch::misc_utils::make_call_befor_die([this]() {
      m_prepare_height = 0;
      m_prepare_nblocks = 0;
      m_prepare_blocks = nullptr;
    });

    std::vector<std::unordered_map<crypto::hash, crypto::hash>> maps(split.jobs.size());
    bool jobs_ok = true;
    {
      tools::threadpool &pool = tools::threadpool::compute_instance();
      tools::threadpool::waiter waiter(pool);
      for (size_t i = 0; i < split.jobs.size(); ++i)
      {
        const longhash_job &job = split.jobs[i];
        const larch::span<const block> view(blocks.data() + job.first, job.count);
        std::unordered_map<crypto::hash, crypto::hash> &map = maps[i];
        pool.submit(&waiter, [this, &job, view, &map]() { longhash_worker(job.height, view, map); }, true);
      }
      jobs_ok = waiter.wait();
    }
    if (!jobs_ok || m_cancel)
      return false;

    for (const auto &map : maps)
      m_block_longhash_table.insert(map.begin(), map.end());
    return true;
  }

  bool Blockchain::prepare_batch_output_scan(const std::vector<block_complete_entry> &blocks_entry, size_t tx_count)
  {
    const auto refuse = [this](const char *why) {
      MCERROR("verify", why);
      m_output_scan_table.clear();
      return false;
    };

    // First pass: every ring member the batch references, by amount, until
    // the cache holds enough of them.
    std::vector<std::pair<transaction, crypto::hash>> txes(tx_count);
    std::map<uint64_t, std::vector<uint64_t>> offset_map;
    std::map<uint64_t, std::vector<output_data_t>> output_map;
    uint64_t references = 0;
    size_t tx_index = 0;
    for (const block_complete_entry &entry : blocks_entry)
    {
      if (m_cancel)
        return false;
      bool full = false;
      for (const tx_blob_entry &tx_blob : entry.txs)
      {
        if (tx_index >= txes.size())
          return refuse("tx_index is out of sync");
        transaction &tx = txes[tx_index].first;
        crypto::hash &prefix_hash = txes[tx_index].second;
        ++tx_index;
        if (!parse_and_validate_tx_base_from_blob(tx_blob.blob, tx))
          return refuse("Could not parse tx from incoming blocks.");
        calculate_transaction_prefix_hash(tx, prefix_hash);
        if (!m_output_scan_table.emplace(prefix_hash, std::unordered_map<crypto::key_image, std::vector<output_data_t>>())
                 .second)
          return refuse("Duplicate tx found from incoming blocks.");

        // Any input but a key input throws here: the caller's handler
        // cleans the batch up.
        for (const txin_v &in : tx.vin)
        {
          const txin_to_key &key_in = boost::get<txin_to_key>(in);
          offset_map[key_in.amount];
          output_map[key_in.amount];
        }
        for (const txin_v &in : tx.vin)
        {
          const txin_to_key &key_in = boost::get<txin_to_key>(in);
          std::vector<uint64_t> &offsets = offset_map[key_in.amount];
          for (uint64_t index : absolute_ring(key_in))
          {
            offsets.push_back(index);
            ++references;
          }
        }
        if (references >= scan_cache_references)
        {
          MWARNING("Preparing large batch to sync, we exceeded our cache limit");
          full = true;
          break;
        }
      }
      if (full)
        break;
    }

    std::vector<uint64_t> amounts;
    for (auto &by_amount : offset_map)
    {
      amounts.push_back(by_amount.first);
      std::vector<uint64_t> &offsets = by_amount.second;
      std::sort(offsets.begin(), offsets.end());
      offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    }

    tools::threadpool &pool = tools::threadpool::compute_instance();
    if (pool.get_max_concurrency() > 1 && m_db->can_thread_bulk_indices() && amounts.size() > 1)
    {
      tools::threadpool::waiter waiter(pool);
      for (uint64_t amount : amounts)
      {
        const std::vector<uint64_t> &offsets = offset_map[amount];
        std::vector<output_data_t> &outputs = output_map[amount];
        pool.submit(&waiter, [this, amount, &offsets, &outputs]() { output_scan_worker(amount, offsets, outputs); },
                    true);
      }
      if (!waiter.wait())
        return false;
    }
    else
    {
      for (uint64_t amount : amounts)
        output_scan_worker(amount, offset_map[amount], output_map[amount]);
    }

    // Second pass: each input's ring, in ring order, as far as its members
    // were all fetched.
    tx_index = 0;
    bool past_collected = false;
    for (const block_complete_entry &entry : blocks_entry)
    {
      if (m_cancel)
        return false;
      if (past_collected)
        break;
      for (size_t i = 0; i < entry.txs.size(); ++i)
      {
        if (tx_index >= txes.size())
          return refuse("tx_index is out of sync");
        const std::pair<transaction, crypto::hash> &tx = txes[tx_index++];
        const auto by_tx = m_output_scan_table.find(tx.second);
        if (by_tx == m_output_scan_table.end())
        {
          past_collected = true;
          break;
        }
        for (const txin_v &in : tx.first.vin)
        {
          const txin_to_key &key_in = boost::get<txin_to_key>(in);
          const auto offsets = offset_map.find(key_in.amount);
          const auto outputs = output_map.find(key_in.amount);
          if (offsets == offset_map.end() || outputs == output_map.end())
            return refuse("Amount not found on scan table from incoming blocks.");
          std::vector<output_data_t> ring;
          for (uint64_t index : absolute_ring(key_in))
          {
            const auto at = std::lower_bound(offsets->second.begin(), offsets->second.end(), index);
            if (at == offsets->second.end() || *at != index)
              break;
            const size_t position = static_cast<size_t>(at - offsets->second.begin());
            if (position >= outputs->second.size())
              break;
            ring.push_back(outputs->second[position]);
          }
          // A key image seen twice keeps its first ring: the block that
          // repeats it is refused by its acceptance.
          by_tx->second.emplace(key_in.k_image, std::move(ring));
        }
      }
    }
    return true;
  }

  bool Blockchain::prepare_handle_incoming_blocks(const std::vector<block_complete_entry> &blocks_entry,
                                                  std::vector<block> &blocks)
  {
    MTRACE("Blockchain::prepare_handle_incoming_blocks");
    const uint64_t pow_start_ms = steady_ms();
    blocks.clear();

    m_tx_pool.lock();
    larch::debug::sleep_before_lock();
    // Held by hand: the wait for a store batch releases it. The pool lock is
    // the clean-up's to release.
    m_blockchain_lock.lock();
    const auto chain_unlock = larch::misc_utils::make_call_befor_die([this]() { m_blockchain_lock.unlock(); });

    if (blocks_entry.empty())
      return false;

    uint64_t bytes = 0;
    size_t tx_count = 0;
    for (const block_complete_entry &entry : blocks_entry)
    {
      bytes += entry.block.size();
      for (const tx_blob_entry &tx_blob : entry.txs)
        bytes += tx_blob.blob.size();
      tx_count += entry.txs.size();
    }
    m_bytes_to_sync += bytes;

    while (!m_db->batch_start(blocks_entry.size(), bytes))
    {
      m_blockchain_lock.unlock();
      m_tx_pool.unlock();
      larch::misc_utils::sleep_ms(batch_retry_sleep_ms);
      m_tx_pool.lock();
      m_blockchain_lock.lock();
    }
    m_batch_success = true;

    const uint64_t height = m_db->height();
    const uint64_t nblocks = blocks_entry.size();
    // The compiled-in hashes vouch for every block of this batch.
    if (height + nblocks < m_blocks_hash_check.size())
      return true;

    const batch_split split = split_incoming_batch(
        height, nblocks, tools::threadpool::compute_instance().get_max_concurrency(), m_max_prepare_blocks_threads);
    blocks.resize(nblocks);
    MDEBUG("block_batches: " << split.per_thread);

    const crypto::hash top_hash = m_db->top_block_hash();
    bool blocks_exist = false;
    // False when a blob does not parse; `linked` false when the batch does
    // not go on from the top.
    const auto parse_entry = [&](size_t k, bool &linked) {
      crypto::hash id;
      if (!parse_and_validate_block_from_blob(blocks_entry[k].block, blocks[k], id))
        return false;
      linked = k != 0 || blocks[k].prev_id == top_hash;
      if (have_block(id))
        blocks_exist = true;
      return true;
    };
    const auto not_on_chain = [&blocks]() {
      MDEBUG("Skipping prepare blocks. New blocks don't belong to chain.");
      blocks.clear();
      return true;
    };

    const size_t even_part = static_cast<size_t>(split.threads * split.per_thread);
    for (size_t k = 0; k < even_part; ++k)
    {
      bool linked = true;
      if (!parse_entry(k, linked))
        return false;
      if (!linked)
        return not_on_chain();
    }
    for (size_t k = even_part; k < nblocks && !blocks_exist; ++k)
    {
      bool linked = true;
      if (!parse_entry(k, linked))
        return false;
      if (!linked)
        return not_on_chain();
    }

    if (!blocks_exist && !prepare_batch_longhashes(height, blocks, split))
      return false;
    if (m_cancel)
      return false;
    if (blocks_exist)
    {
      MDEBUG("Skipping remainder of prepare blocks. Blocks exist.");
      return true;
    }

    m_fake_pow_calc_time = 0;
    m_fake_scan_time = 0;
    m_output_scan_table.clear();
    const uint64_t pow_ms = steady_ms() - pow_start_ms;
    m_fake_pow_calc_time = pow_ms / nblocks;
    if (nblocks > 1 && split.threads > 1 && m_show_time_stats)
      MDEBUG("Prepare blocks took: " << pow_ms << " ms");

    const uint64_t scan_start_ms = steady_ms();
    if (!prepare_batch_output_scan(blocks_entry, tx_count))
      return false;

    if (tx_count > 0)
    {
      const uint64_t scan_ms = steady_ms() - scan_start_ms;
      m_fake_scan_time = scan_ms / tx_count;
      if (m_show_time_stats)
        MDEBUG("Prepare scantable took: " << scan_ms << " ms");
    }
    return true;
  }
}
