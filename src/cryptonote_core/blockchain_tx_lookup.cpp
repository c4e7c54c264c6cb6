// Stored transactions by id for the node core: parsed, whole or without their
// prunable part, or as the split blobs peers and light clients receive.
// Both append to the caller's lists and hold the chain lock for the whole
// walk, so no block joins or leaves the chain while they read.
#include "cryptonote_core/blockchain.h"

#include <exception>

#include "cryptonote_basic/block_utils.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    using chain_region = larch::critical_region_t<larch::critical_section>;
  }

  bool Blockchain::get_transactions(const std::vector<crypto::hash> &txs_ids, std::vector<transaction> &txs,
                                    std::vector<crypto::hash> &missed_txs, bool pruned) const
  {
    MTRACE("Blockchain::get_transactions");
    chain_region region(m_blockchain_lock);
    try
    {
      txs.reserve(txs.size() + txs_ids.size());
      for (const crypto::hash &id : txs_ids)
      {
        // No fallback between the two blobs: a pruned caller asked for the
        // pruned part, and a full caller must not get less than it asked for.
        blobdata blob;
        if (!(pruned ? m_db->get_pruned_tx_blob(id, blob) : m_db->get_tx_blob(id, blob)))
        {
          missed_txs.push_back(id);
          continue;
        }
        txs.emplace_back();
        const bool parsed = pruned ? parse_and_validate_tx_base_from_blob(blob, txs.back())
                                   : parse_and_validate_tx_from_blob(blob, txs.back());
        if (!parsed)
        {
          // A half-parsed transaction would pass for a stored one with callers
          // that read the list whatever the result.
          txs.pop_back();
          MERROR("Invalid transaction");
          return false;
        }
      }
    }
    catch (const std::exception &)
    {
      return false;
    }
    return true;
  }

  bool Blockchain::get_split_transactions_blobs(
    const std::vector<crypto::hash> &txs_ids,
    std::vector<std::tuple<crypto::hash, blobdata, crypto::hash, blobdata>> &txs,
    std::vector<crypto::hash> &missed_txs) const
  {
    MTRACE("Blockchain::get_split_transactions_blobs");
    chain_region region(m_blockchain_lock);
    try
    {
      txs.reserve(txs.size() + txs_ids.size());
      for (const crypto::hash &id : txs_ids)
      {
        blobdata pruned;
        if (!m_db->get_pruned_tx_blob(id, pruned))
        {
          missed_txs.push_back(id);
          continue;
        }
        txs.emplace_back(id, std::move(pruned), crypto::null_hash, blobdata());
        auto &entry = txs.back();
        // A version-1 transaction has no prunable part to hash.
        if (!is_v1_tx_blob(std::get<1>(entry)) && !m_db->get_prunable_tx_hash(id, std::get<2>(entry)))
        {
          MERROR("Prunable data hash not found for " << id);
          return false;
        }
        // A pruned store lacks the prunable blob: the tuple keeps it empty.
        m_db->get_prunable_tx_blob(id, std::get<3>(entry));
      }
    }
    catch (const std::exception &)
    {
      return false;
    }
    return true;
  }
}
