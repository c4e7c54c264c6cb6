// Stored blocks handed out to the rest of the node: one block by id from the
// main chain or the alternative store, runs of main-chain blocks by height,
// and the objects a peer asks for. All of it only reads.
#include "cryptonote_core/blockchain.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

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

    // The first height past a run of `count` from `start`; a run that would
    // pass the largest 64-bit height ends there instead of wrapping round to
    // a small bound.
    uint64_t run_end(uint64_t start, uint64_t count)
    {
      const uint64_t room = std::numeric_limits<uint64_t>::max() - start;
      return count > room ? std::numeric_limits<uint64_t>::max() : start + count;
    }
  }

  bool Blockchain::get_block_by_hash(const crypto::hash &h, block &blk, bool *orphan) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);

    try
    {
      blk = m_db->get_block(h);
      if (orphan)
        *orphan = false;
      return true;
    }
    catch (const BLOCK_DNE &)
    {
      // Not on the main chain: the alternative store is asked below.
    }
    catch (const std::exception &e)
    {
      MERROR("Something went wrong fetching block by hash: " << e.what());
      throw;
    }
    catch (...)
    {
      MERROR("Something went wrong fetching block hash by hash");
      throw;
    }

    blobdata blob;
    if (!m_db->get_alt_block(h, nullptr, &blob))
      return false;
    if (!parse_and_validate_block_from_blob(blob, blk))
    {
      MERROR("Found block " << h << " in alt chain, but failed to parse it");
      throw std::runtime_error("Found block in alt chain, but failed to parse it");
    }
    if (orphan)
      *orphan = true;
    return true;
  }

  bool Blockchain::get_blocks(uint64_t start_offset, size_t count, std::vector<std::pair<blobdata, block>> &blocks) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    const uint64_t height = m_db->height();
    if (start_offset >= height)
      return false;

    const uint64_t end = std::min(run_end(start_offset, count), height);
    // Room for what this call appends, not for the rest of the chain: a
    // short run from low on a long chain would otherwise reserve a pair for
    // every stored block.
    blocks.reserve(blocks.size() + (end - start_offset));
    for (uint64_t h = start_offset; h < end; ++h)
    {
      blocks.emplace_back(m_db->get_block_blob_from_height(h), block());
      std::pair<blobdata, block> &pair = blocks.back();
      if (!parse_and_validate_block_from_blob(pair.first, pair.second))
      {
        MERROR("Invalid block");
        return false;
      }
    }
    return true;
  }

  bool Blockchain::get_blocks(uint64_t start_offset, size_t count, std::vector<std::pair<blobdata, block>> &blocks,
                              std::vector<blobdata> &txs) const
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    if (start_offset >= m_db->height())
      return false;
    if (!get_blocks(start_offset, count, blocks))
      return false;

    for (const std::pair<blobdata, block> &pair : blocks)
    {
      std::vector<crypto::hash> missed;
      // A store error leaves the block's transactions neither fetched nor
      // listed as missed: it is as much a hole in the reply as a missed one.
      if (!get_transactions_blobs(pair.second.tx_hashes, txs, missed) || !missed.empty())
      {
        MERROR("has missed transactions in own block in main blockchain");
        return false;
      }
    }
    return true;
  }

  bool Blockchain::handle_get_objects(const NOTIFY_REQUEST_GET_OBJECTS::request &arg,
                                      NOTIFY_RESPONSE_GET_OBJECTS::request &rsp)
  {
    MTRACE("Blockchain::" << __func__);
    chain_region region(m_blockchain_lock);
    // All reads of the reply see one state of the store.
    db_rtxn_guard rtxn_guard(m_db);
    rsp.current_blockchain_height = get_current_blockchain_height();

    std::vector<std::pair<blobdata, block>> blocks;
    MTRACE("Blockchain::get_blocks");
    blocks.reserve(arg.blocks.size());
    for (const crypto::hash &id : arg.blocks)
    {
      bool appended = false;
      try
      {
        uint64_t height = 0;
        if (!m_db->block_exists(id, &height))
        {
          rsp.missed_ids.push_back(id);
          continue;
        }
        blocks.emplace_back(m_db->get_block_blob_from_height(height), block());
        appended = true;
        std::pair<blobdata, block> &pair = blocks.back();
        if (!parse_and_validate_block_from_blob(pair.first, pair.second))
        {
          MERROR("Invalid block: " << id);
          blocks.pop_back();
          rsp.missed_ids.push_back(id);
        }
      }
      catch (const std::exception &)
      {
        // A pair whose parse threw holds no block worth serving.
        if (appended)
          blocks.pop_back();
        break;
      }
    }

    for (std::pair<blobdata, block> &pair : blocks)
    {
      rsp.blocks.emplace_back();
      block_complete_entry &entry = rsp.blocks.back();
      entry.pruned = arg.prune;

      std::vector<crypto::hash> missed_txs;
      const bool read = get_transactions_blobs(pair.second.tx_hashes, entry.txs, missed_txs, arg.prune);
      if (!missed_txs.empty())
      {
        const uint32_t pruning_seed = m_db->get_blockchain_pruning_seed();
        // A pruned node lacks some blocks' transactions by design; only a
        // block it should hold whole is worth an error line.
        if (tools::has_unpruned_block(get_block_height(pair.second), rsp.current_blockchain_height, pruning_seed))
          MERROR("Error retrieving blocks, missed " << missed_txs.size()
                                                    << " transactions for block with hash: "
                                                    << get_block_hash_value(pair.second) << std::endl);
        rsp.missed_ids.insert(rsp.missed_ids.end(), missed_txs.begin(), missed_txs.end());
        return false;
      }
      // A store error leaves the entry short of transactions that are not
      // listed as missed either; serving it would hand out a broken block.
      if (!read)
        return false;

      entry.block = std::move(pair.first);
      entry.block_weight = arg.prune ? m_db->get_block_weight(get_block_height(pair.second)) : 0;
    }
    return true;
  }
}
