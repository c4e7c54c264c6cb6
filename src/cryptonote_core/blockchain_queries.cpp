// The chain's read side: blocks, transactions, outputs and key images over the
// store, the short history and the supplements a syncing peer asks for, and
// the pruning entry points.
#include "cryptonote_core/blockchain.h"

#include <algorithm>

#include "common/pruning.h"
#include "cryptonote_basic/block_utils.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    using chain_region = larch::critical_region_t<larch::critical_section>;

    // The amount-0 distribution starts where RingCT outputs may first appear.
    constexpr uint8_t first_rct_version = 4;
    // A block supplement returns at least this many blocks, whatever the
    // byte and transaction limits say, so that a peer always progresses.
    constexpr size_t supplement_min_block_count = 3;
    // get_outs keeps its lists for the next request up to this many
    // outputs (a wallet asks in chunks of 1000), and gives back the memory
    // of a larger one.
    constexpr size_t outs_scratch_kept = 1000;

    bool fill(const BlockchainDB &db, const crypto::hash &tx_hash, blobdata &tx, bool pruned)
    {
      if (pruned)
      {
        if (!db.get_pruned_tx_blob(tx_hash, tx))
        {
          MDEBUG("Pruned transaction blob not found for " << tx_hash);
          return false;
        }
      }
      else if (!db.get_tx_blob(tx_hash, tx))
      {
        MDEBUG("Transaction blob not found for " << tx_hash);
        return false;
      }
      return true;
    }

    // A pruned version 1 transaction has no prunable hash, so the peer gets
    // it whole; a later one comes with the hash of the part left out.
    bool fill(const BlockchainDB &db, const crypto::hash &tx_hash, tx_blob_entry &tx, bool pruned)
    {
      tx.prunable_hash = crypto::null_hash;
      if (!fill(db, tx_hash, tx.blob, pruned))
        return false;
      if (!pruned)
        return true;
      if (is_v1_tx_blob(blobdata_ref(tx.blob.data(), tx.blob.size())))
      {
        blobdata prunable;
        if (!db.get_prunable_tx_blob(tx_hash, prunable))
        {
          MDEBUG("Prunable transaction blob not found for " << tx_hash);
          return false;
        }
        tx.blob.append(prunable);
      }
      else if (!db.get_prunable_tx_hash(tx_hash, tx.prunable_hash))
      {
        MDEBUG("Prunable transaction data hash not found for " << tx_hash);
        return false;
      }
      return true;
    }

    template <typename T>
    bool get_transactions_blobs_of(const BlockchainDB &db, const std::vector<crypto::hash> &txs_ids,
                                   std::vector<T> &txs, std::vector<crypto::hash> &missed_txs, bool pruned)
    {
      txs.reserve(txs_ids.size());
      for (const crypto::hash &id : txs_ids)
      {
        try
        {
          T tx;
          if (fill(db, id, tx, pruned))
            txs.push_back(std::move(tx));
          else
            missed_txs.push_back(id);
        }
        catch (const std::exception &)
        {
          return false;
        }
      }
      return true;
    }

    // The amount indices of the outputs of `n` transactions in a row from
    // `tx_id`'s on; `indices` keeps what was read when the count is off.
    bool read_output_indices(const BlockchainDB &db, const crypto::hash &tx_id, size_t n,
                             std::vector<std::vector<uint64_t>> &indices, const char *wrong_size_text)
    {
      uint64_t tx_index = 0;
      if (!db.tx_exists(tx_id, tx_index))
      {
        MCERROR("verify", "get_tx_outputs_gindexs failed to find transaction with id = " << tx_id);
        return false;
      }
      indices = db.get_tx_amount_output_indices(tx_index, n);
      if (indices.size() != n)
      {
        MERROR(wrong_size_text);
        return false;
      }
      return true;
    }

    // Both chain lock and pool lock: the pool's first, released last. The
    // pool's unlock runs from a scope-leave object, so a throwing store
    // operation releases it too.
    template <typename F>
    bool under_pool_and_chain_locks(tx_memory_pool &pool, larch::critical_section &chain_lock, F &&operation)
    {
      larch::critical_region_t<tx_memory_pool> pool_region(pool);
      chain_region region(chain_lock);
      return operation();
    }
  }

  // ---- without the chain lock ------------------------------------------------

  bool Blockchain::have_tx(const crypto::hash &id) const
  {
    MTRACE("Blockchain::" << __func__);
    return m_db->tx_exists(id);
  }

  bool Blockchain::have_tx_keyimg_as_spent(const crypto::key_image &key_im) const
  {
    MTRACE("Blockchain::" << __func__);
    return m_db->has_key_image(key_im);
  }

  uint64_t Blockchain::get_current_blockchain_height() const
  {
    MTRACE("Blockchain::" << __func__);
    return m_db->height();
  }

  size_t Blockchain::get_total_transactions() const
  {
    MTRACE("Blockchain::" << __func__);
    return m_db->get_tx_count();
  }

  bool Blockchain::have_block_unlocked(const crypto::hash &id, int *where) const
  {
    MTRACE("Blockchain::" << __func__);
    if (m_db->block_exists(id))
    {
      MDEBUG("block " << id << " found in main chain");
      if (where)
        *where = BLOCK_FOUND_MAIN_CHAIN;
      return true;
    }
    if (m_db->get_alt_block(id, nullptr, nullptr))
    {
      MDEBUG("block " << id << " found in alternative chains");
      if (where)
        *where = BLOCK_FOUND_ALT_CHAIN;
      return true;
    }
    if (m_invalid_blocks.count(id))
    {
      MDEBUG("block " << id << " found in m_invalid_blocks");
      if (where)
        *where = BLOCK_FOUND_INVALID;
      return true;
    }
    return false;
  }

  uint64_t Blockchain::get_num_mature_outputs(uint64_t amount) const
  {
    uint64_t n = m_db->get_num_outputs(amount);
    const uint64_t height = m_db->height();
    while (n > 0)
    {
      const tx_out_index toi = m_db->get_output_tx_and_index(amount, n - 1);
      if (m_db->get_tx_block_height(toi.first) + cryptonote::config::tx_spendable_age <= height)
        return n;
      --n;
    }
    return 0;
  }

  crypto::public_key Blockchain::get_output_key(uint64_t amount, uint64_t global_index) const
  {
    return m_db->get_output_key(amount, global_index, true).pubkey;
  }

  std::pair<bool, uint64_t> Blockchain::check_difficulty_checkpoints() const
  {
    uint64_t res = 0;
    const uint64_t height = m_db->height();
    for (const auto &point : m_checkpoints.get_difficulty_checkpoints())
    {
      if (point.first >= height)
        break;
      if (m_db->get_block_cumulative_difficulty(point.first) != point.second)
        return {false, res};
      res = point.first;
    }
    return {true, res};
  }

  bool Blockchain::get_output_distribution(uint64_t amount, uint64_t from_height, uint64_t to_height,
                                           uint64_t &start_height, std::vector<uint64_t> &distribution,
                                           uint64_t &base) const
  {
    start_height = amount == 0 && m_nettype != FAKECHAIN ? m_hardfork->get_earliest_height_for_version(first_rct_version)
                                                         : 0;
    base = 0;
    if (to_height > 0 && to_height < from_height)
      return false;
    if (start_height < from_height)
      start_height = from_height;
    distribution.clear();
    const uint64_t height = m_db->height();
    if (height == 0 || std::max(start_height, to_height) >= height)
      return false;

    if (amount != 0)
      return m_db->get_output_distribution(amount, start_height, to_height, distribution, base);

    // A range ending more than one height below the start lists no height
    // at all, and there would be no first entry to take the base from. One
    // ending just below the start still has that entry: its answer is the
    // base alone.
    if (start_height > 0 && to_height < start_height - 1)
      return false;
    std::vector<uint64_t> heights;
    heights.reserve(to_height + 1 - start_height + 1);
    for (uint64_t h = start_height > 0 ? start_height - 1 : 0; h <= to_height; ++h)
      heights.push_back(h);
    distribution = m_db->get_block_cumulative_rct_outputs(heights);
    if (start_height > 0)
    {
      base = distribution.front();
      distribution.erase(distribution.begin());
    }
    return true;
  }

  std::map<uint64_t, std::tuple<uint64_t, uint64_t, uint64_t>>
  Blockchain::get_output_histogram(const std::vector<uint64_t> &amounts, bool unlocked, uint64_t recent_cutoff,
                                   uint64_t min_count) const
  {
    return m_db->get_output_histogram(amounts, unlocked, recent_cutoff, min_count);
  }

  HardFork::State Blockchain::get_hard_fork_state() const
  {
    return m_hardfork->get_state(static_cast<int64_t>(chain_clock_now()));
  }

  bool Blockchain::get_hard_fork_voting_info(uint8_t version, uint32_t &window, uint32_t &votes, uint32_t &threshold,
                                             uint64_t &earliest_height, uint8_t &voting) const
  {
    return m_hardfork->get_voting_info(version, window, votes, threshold, earliest_height, voting);
  }

  uint64_t Blockchain::get_difficulty_target() const
  {
    return m_hardfork->get_current_version() < 2 ? config::difficulty_target_v1 : config::difficulty_target_v2;
  }

  // ---- under the chain lock ----------------------------------------------------

  bool Blockchain::have_block(const crypto::hash &id, int *where) const
  {
    chain_region region(m_blockchain_lock);
    return have_block_unlocked(id, where);
  }

  size_t Blockchain::get_alternative_blocks_count() const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    return m_db->get_alt_block_count();
  }

  bool Blockchain::get_short_chain_history(std::list<crypto::hash> &ids, uint64_t &current_height) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    const uint64_t sz = m_db->height();
    current_height = sz;
    if (sz == 0)
      return true;

    db_rtxn_guard rtxn_guard(m_db);
    if (sz > 1)
    {
      // Eleven dense ids below the top, then each gap twice the last, so that
      // a peer finds the fork point in O(log height) ids.
      uint64_t back = 1;
      uint64_t step = 1;
      for (size_t i = 0; back < sz; ++i)
      {
        ids.push_back(m_db->get_block_hash_from_height(sz - back));
        if (i <= 9)
          ++back;
        else
        {
          step *= 2;
          back += step;
        }
      }
    }
    ids.push_back(m_db->get_block_hash_from_height(0));
    return true;
  }

  bool Blockchain::find_blockchain_supplement(const std::list<crypto::hash> &qblock_ids,
                                              uint64_t &starter_offset) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    if (qblock_ids.empty())
    {
      MCERROR("net.p2p", "Client sent wrong NOTIFY_REQUEST_CHAIN: m_block_ids.size()=" << qblock_ids.size()
                                                                                       << ", dropping connection");
      return false;
    }

    db_rtxn_guard rtxn_guard(m_db);
    const crypto::hash genesis = m_db->get_block_hash_from_height(0);
    if (qblock_ids.back() != genesis)
    {
      MCERROR("net.p2p", "Client sent wrong NOTIFY_REQUEST_CHAIN: genesis block mismatch: "
                             << "\n"
                             << "id: " << qblock_ids.back() << ", "
                             << "\n"
                             << "expected: " << genesis << ","
                             << "\n"
                             << " dropping connection");
      return false;
    }

    for (const crypto::hash &id : qblock_ids)
    {
      try
      {
        uint64_t height = 0;
        if (m_db->block_exists(id, &height))
        {
          starter_offset = height;
          return true;
        }
      }
      catch (const std::exception &)
      {
        MWARNING("Non-critical error trying to find block by hash in BlockchainDB, hash: " << id);
        return false;
      }
    }
    MERROR("Internal error handling connection, can't find split point");
    return false;
  }

  bool Blockchain::find_blockchain_supplement(const std::list<crypto::hash> &qblock_ids,
                                              std::vector<crypto::hash> &hashes, std::vector<uint64_t> *weights,
                                              uint64_t &start_height, uint64_t &current_height,
                                              bool clip_pruned) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    if (!find_blockchain_supplement(qblock_ids, start_height))
      return false;

    db_rtxn_guard rtxn_guard(m_db);
    current_height = get_current_blockchain_height();
    uint64_t stop_height = current_height;
    if (clip_pruned)
    {
      // A peer must not be offered a run of blocks whose prunable data this
      // node has dropped.
      const uint32_t pruning_seed = m_db->get_blockchain_pruning_seed();
      if (start_height < tools::get_next_unpruned_block_height(start_height, current_height, pruning_seed))
      {
        MDEBUG("We only have a pruned version of the common ancestor");
        return false;
      }
      stop_height = tools::get_next_pruned_block_height(start_height, current_height, pruning_seed);
    }

    const size_t count = static_cast<size_t>(std::min<uint64_t>(stop_height - start_height, SUPPLEMENT_MAX_BLOCK_IDS));
    hashes.reserve(count);
    if (weights)
      weights->reserve(count);
    for (uint64_t i = start_height; i < stop_height && hashes.size() < SUPPLEMENT_MAX_BLOCK_IDS; ++i)
    {
      hashes.push_back(m_db->get_block_hash_from_height(i));
      if (weights)
        weights->push_back(m_db->get_block_weight(i));
    }
    return true;
  }

  bool Blockchain::find_blockchain_supplement(const std::list<crypto::hash> &qblock_ids, bool clip_pruned,
                                              NOTIFY_RESPONSE_CHAIN_ENTRY::request &resp) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    const bool result = find_blockchain_supplement(qblock_ids, resp.m_block_ids, &resp.m_block_weights,
                                                   resp.start_height, resp.total_height, clip_pruned);
    if (result)
    {
      const difficulty_type cumulative_difficulty = m_db->get_block_cumulative_difficulty(resp.total_height - 1);
      resp.cumulative_difficulty = static_cast<uint64_t>(cumulative_difficulty & 0xffffffffffffffffull);
      resp.cumulative_difficulty_top64 = static_cast<uint64_t>(cumulative_difficulty >> 64);
    }
    return result;
  }

  bool Blockchain::find_blockchain_supplement(uint64_t req_start_block, const std::list<crypto::hash> &qblock_ids,
                                              block_supplement &blocks, uint64_t &total_height,
                                              uint64_t &start_height, bool pruned, bool get_miner_tx_hash,
                                              size_t max_block_count, size_t max_tx_count) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    if (req_start_block > 0)
    {
      if (req_start_block >= m_db->height())
        return false;
      start_height = req_start_block;
    }
    else if (!find_blockchain_supplement(qblock_ids, start_height))
      return false;

    db_rtxn_guard rtxn_guard(m_db);
    total_height = get_current_blockchain_height();
    blocks.reserve(static_cast<size_t>(
        std::min<uint64_t>(std::min<uint64_t>(max_block_count, SUPPLEMENT_MAX_BLOCK_IDS), total_height - start_height)));
    if (!m_db->get_blocks_from(start_height, supplement_min_block_count, max_block_count, max_tx_count,
                               SUPPLEMENT_MAX_BYTES, blocks, pruned, true, get_miner_tx_hash))
    {
      MERROR("Error getting blocks");
      return false;
    }
    return true;
  }

  bool Blockchain::get_tx_outputs_gindexs(const crypto::hash &tx_id, size_t n_txes,
                                          std::vector<std::vector<uint64_t>> &indexs) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    return read_output_indices(*m_db, tx_id, n_txes, indexs, "Wrong indexs size");
  }

  bool Blockchain::get_tx_outputs_gindexs(const crypto::hash &tx_id, std::vector<uint64_t> &indexs) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    std::vector<std::vector<uint64_t>> indices;
    if (!read_output_indices(*m_db, tx_id, 1, indices, "Wrong indices size"))
      return false;
    indexs = std::move(indices.front());
    return true;
  }

  std::vector<uint64_t> Blockchain::get_last_block_timestamps(unsigned int blocks) const
  {
    chain_region region(m_blockchain_lock);
    const uint64_t height = m_db->height();
    const uint64_t count = std::min<uint64_t>(blocks, height);
    std::vector<uint64_t> timestamps;
    timestamps.reserve(static_cast<size_t>(count));
    for (uint64_t i = 1; i <= count; ++i)
      timestamps.push_back(m_db->get_block_timestamp(height - i));
    return timestamps;
  }

  bool Blockchain::get_outs(const COMMAND_RPC_GET_OUTPUTS_BIN::request &req,
                            COMMAND_RPC_GET_OUTPUTS_BIN::response &res) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    // Every field of every entry is written once the store has answered, so
    // that a reused reply needs no clearing pass first; a failure before
    // then leaves the reply empty.
    struct empty_unless_written
    {
      std::vector<COMMAND_RPC_GET_OUTPUTS_BIN::out_entry> &outs;
      bool written;
      ~empty_unless_written()
      {
        if (!written)
          outs.clear();
      }
    } reply{res.outs, false};
    outs_scratch &scratch = m_outs_scratch;
    // An unusually large request gives its memory back on every path.
    struct trim_on_exit
    {
      outs_scratch &lists;
      ~trim_on_exit()
      {
        if (lists.offsets.capacity() > outs_scratch_kept)
          lists = outs_scratch();
      }
    } trim{scratch};
    try
    {
      // The keys, the height the unlock rule needs and the transaction ids,
      // when asked for, all come from one read transaction.
      db_rtxn_guard rtxn_guard(m_db);
      // The store reads a single amount as that of every offset, so a
      // request of one amount (RingCT outputs, the usual one) needs no
      // amount list.
      const uint64_t first_amount = req.outputs.empty() ? 0 : req.outputs.front().amount;
      bool one_amount = true;
      scratch.offsets.clear();
      for (const get_outputs_out &out : req.outputs)
      {
        scratch.offsets.push_back(out.index);
        one_amount &= out.amount == first_amount;
      }
      scratch.amounts.clear();
      if (one_amount)
        scratch.amounts.push_back(first_amount);
      else
        for (const get_outputs_out &out : req.outputs)
          scratch.amounts.push_back(out.amount);
      // One list lookup for every key rather than one store call per output.
      std::vector<output_data_t> &data = scratch.data;
      m_db->get_output_key(larch::span<const uint64_t>(scratch.amounts.data(), scratch.amounts.size()),
                           scratch.offsets, data, false);
      const uint64_t chain_height = m_db->height();
      if (data.size() != req.outputs.size())
      {
        MERROR("Unexpected output data size: expected " << req.outputs.size() << ", got " << data.size());
        return false;
      }
      // Through plain pointers: the compiler cannot tell that the entries
      // written do not alias the lists' own bounds, and would read those
      // again for every output.
      const size_t count = data.size();
      res.outs.resize(count);
      const output_data_t *const first = data.data();
      COMMAND_RPC_GET_OUTPUTS_BIN::out_entry *const entries = res.outs.data();
      for (size_t i = 0; i < count; ++i)
      {
        const output_data_t &od = first[i];
        COMMAND_RPC_GET_OUTPUTS_BIN::out_entry &entry = entries[i];
        entry.key = od.pubkey;
        entry.mask = od.commitment;
        // A height lock needs only the height read above; the fork version
        // is read for the rare lock by time alone.
        entry.unlocked = od.unlock_time < max_block_number
                             ? height_lock_open(od.unlock_time, chain_height)
                             : is_tx_spendtime_unlocked_at(od.unlock_time, m_hardfork->get_current_version(),
                                                           chain_height);
        entry.height = od.height;
        entry.txid = crypto::null_hash;
      }
      reply.written = true;
      if (req.get_txid)
      {
        for (size_t i = 0; i < req.outputs.size(); ++i)
        {
          const tx_out_index toi = m_db->get_output_tx_and_index(req.outputs[i].amount, req.outputs[i].index);
          res.outs[i].txid = toi.first;
        }
      }
    }
    catch (const std::exception &)
    {
      return false;
    }
    return true;
  }

  bool Blockchain::get_transactions_blobs(const std::vector<crypto::hash> &txs_ids, std::vector<blobdata> &txs,
                                          std::vector<crypto::hash> &missed_txs, bool pruned) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    return get_transactions_blobs_of(*m_db, txs_ids, txs, missed_txs, pruned);
  }

  bool Blockchain::get_transactions_blobs(const std::vector<crypto::hash> &txs_ids, std::vector<tx_blob_entry> &txs,
                                          std::vector<crypto::hash> &missed_txs, bool pruned) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    return get_transactions_blobs_of(*m_db, txs_ids, txs, missed_txs, pruned);
  }

  // ---- pruning -----------------------------------------------------------------

  bool Blockchain::check_blockchain_pruning()
  {
    return under_pool_and_chain_locks(m_tx_pool, m_blockchain_lock, [this]() { return m_db->check_pruning(); });
  }

  bool Blockchain::update_blockchain_pruning()
  {
    return under_pool_and_chain_locks(m_tx_pool, m_blockchain_lock, [this]() { return m_db->update_pruning(); });
  }

  bool Blockchain::prune_blockchain(uint32_t pruning_seed)
  {
    return under_pool_and_chain_locks(m_tx_pool, m_blockchain_lock,
                                      [this, pruning_seed]() { return m_db->prune_blockchain(pruning_seed); });
  }
}
