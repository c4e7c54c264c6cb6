// Whether a pool transaction can go into the next block, and the cache of
// input-check verdicts against the current chain top that spares the chain's
// most expensive check when admission and template building ask again.
#include <stdexcept>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "txpool"

namespace cryptonote
{
  bool tx_memory_pool::check_tx_inputs_cached(const tx_supplier &get_tx, const crypto::hash &txid,
                                              uint64_t &max_used_block_height, crypto::hash &max_used_block_id,
                                              tx_verification_context &tvc, bool kept_by_block) const
  {
    // The suppliers hand out a transaction their caller may change (the one
    // being admitted, or the caller's parse target); the chain's check fills
    // the ring members into it.
    if (kept_by_block)
      return m_chain.check_tx_inputs(const_cast<transaction &>(get_tx()), max_used_block_height, max_used_block_id,
                                     tvc, true);

    const auto cached = m_input_check_cache.find(txid);
    if (cached != m_input_check_cache.end())
    {
      tvc = std::get<1>(cached->second);
      max_used_block_height = std::get<2>(cached->second);
      max_used_block_id = std::get<3>(cached->second);
      return std::get<0>(cached->second);
    }

    const bool ret = m_chain.check_tx_inputs(const_cast<transaction &>(get_tx()), max_used_block_height,
                                             max_used_block_id, tvc, false);
    m_input_check_cache.emplace(txid, input_check_entry{ret, tvc, max_used_block_height, max_used_block_id});
    return ret;
  }

  tx_memory_pool::chain_top tx_memory_pool::current_chain_top() const
  {
    const uint64_t height = m_chain.get_current_blockchain_height();
    return {height - 1, m_chain.get_block_id_by_height(height - 1)};
  }

  bool tx_memory_pool::is_transaction_ready_to_go(txpool_tx_meta_t &txd, const crypto::hash &txid,
                                                  const blobdata_ref &txblob, transaction &tx) const
  {
    return is_transaction_ready_to_go(txd, txid, txblob, tx, current_chain_top());
  }

  bool tx_memory_pool::is_transaction_ready_to_go(txpool_tx_meta_t &txd, const crypto::hash &txid,
                                                  const blobdata_ref &txblob, transaction &tx,
                                                  const chain_top &top) const
  {
    if (txd.last_failed_id == top.id)
      return false;

    bool parsed = false;
    const tx_supplier lazy_tx = [&]() -> const transaction & {
      if (!parsed)
      {
        if (!parse_and_validate_tx_from_blob(txblob, tx))
          throw std::runtime_error("failed to parse transaction blob");
        tx.hash = txid;
        tx.hash_valid = true;
        parsed = true;
      }
      return tx;
    };

    tx_verification_context tvc{};
    if (!check_tx_inputs_cached(lazy_tx, txid, txd.max_used_block_height, txd.max_used_block_id, tvc))
    {
      txd.last_failed_height = top.height;
      txd.last_failed_id = top.id;
      return false;
    }
    return true;
  }

  bool tx_memory_pool::is_transaction_ready_to_go(txpool_tx_meta_t &txd, const crypto::hash &txid,
                                                  const blobdata &txblob, transaction &tx) const
  {
    return is_transaction_ready_to_go(txd, txid, blobdata_ref{txblob.data(), txblob.size()}, tx);
  }
}
