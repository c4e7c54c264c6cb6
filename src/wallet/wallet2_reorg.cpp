// Forgetting the blocks above a fork: their hashes, the outputs they paid the
// wallet, the spends, payments, outgoing records and uses they held; and the
// reattachment of detached hashes. What the chain cannot give back of them
// is kept: the freezes of the detached outputs, and each detached sent
// transfer as a pending one until its transaction is seen in a block again.

#include <unordered_set>

#include "hex.h"
#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  wallet2::detached_blockchain_data
  wallet2::detach_blockchain(uint64_t height, std::map<std::pair<uint64_t, uint64_t>, size_t> *output_tracker_cache)
  {
    MWARNING("Detaching blockchain on height " << height);
    detached_blockchain_data dbd;

    size_t i_start = 0;
    while (i_start < m_transfers.size() && m_transfers[i_start].m_block_height < height)
      ++i_start;

    // Every index entry of a detached output is found before anything
    // changes: a wallet whose indexes lack one is left as it was, not with
    // half its state detached and its indexes out of step with its outputs.
    std::vector<std::unordered_map<crypto::key_image, size_t>::iterator> key_image_entries;
    std::vector<std::unordered_map<crypto::public_key, size_t>::iterator> pub_key_entries;
    {
      std::unordered_set<crypto::key_image> taken_key_images;
      for (size_t i = i_start; i < m_transfers.size(); ++i)
      {
        const transfer_details &td = m_transfers[i];
        if (!td.m_key_image_known || td.m_key_image_partial)
          continue;
        const auto it_ki = taken_key_images.insert(td.m_key_image).second ? m_key_images.find(td.m_key_image)
                                                                          : m_key_images.end();
        WALLET_THROW_IF(it_ki == m_key_images.end(), error::wallet_internal_error,
                        "key image not found: index " + std::to_string(i) + ", ki " +
                            larch::to_hex::string(larch::as_byte_span(td.m_key_image)) + ", " +
                            std::to_string(m_key_images.size()) + " key images known");
        key_image_entries.push_back(it_ki);
      }
      std::unordered_set<crypto::public_key> taken_pub_keys;
      for (size_t i = i_start; i < m_transfers.size(); ++i)
      {
        const crypto::public_key pk = m_transfers[i].get_public_key();
        const auto it_pk = taken_pub_keys.insert(pk).second ? m_pub_keys.find(pk) : m_pub_keys.end();
        WALLET_THROW_IF(it_pk == m_pub_keys.end(), error::wallet_internal_error, "public key not found");
        pub_key_entries.push_back(it_pk);
      }
    }

    for (size_t i = 0; i < m_transfers.size(); ++i)
    {
      const transfer_details &td = m_transfers[i];
      if (td.m_spent && td.m_spent_height >= height)
      {
        MINFO("Resetting spent/frozen status for output " << i << ": <"
                                                          << larch::to_hex::string(larch::as_byte_span(td.m_key_image))
                                                          << ">");
        set_unspent(i);
        thaw(i);
      }
    }

    for (transfer_details &td : m_transfers)
      while (!td.m_uses.empty() && td.m_uses.back().first >= height)
        td.m_uses.pop_back();

    for (auto it = m_background_sync_data.txs.begin(); it != m_background_sync_data.txs.end();)
    {
      if (it->second.height >= height)
        it = m_background_sync_data.txs.erase(it);
      else
        ++it;
    }

    if (output_tracker_cache)
      output_tracker_cache->clear();

    for (const auto &it : key_image_entries)
      m_key_images.erase(it);
    for (const auto &it : pub_key_entries)
      m_pub_keys.erase(it);

    set_aside_freezes(i_start);

    const size_t transfers_detached = m_transfers.size() - i_start;
    dbd.detached_tx_hashes.reserve(transfers_detached);
    for (size_t i = i_start; i < m_transfers.size(); ++i)
      dbd.detached_tx_hashes.insert(m_transfers[i].m_txid);
    MDEBUG(transfers_detached << " transfers detached / expected " << dbd.detached_tx_hashes.size());
    m_transfers.erase(m_transfers.begin() + i_start, m_transfers.end());

    dbd.original_chain_size = m_blockchain.size();
    size_t blocks_detached = 0;
    if (height >= m_blockchain.offset())
    {
      for (uint64_t h = height; h < m_blockchain.size(); ++h)
        dbd.detached_blockchain.push_back(m_blockchain[h]);
      // A height above the chain would make the crop grow it with null hashes.
      if (height < m_blockchain.size())
      {
        blocks_detached = m_blockchain.size() - height;
        m_blockchain.crop(height);
      }
      MDEBUG(blocks_detached << " blocks detached / expected " << dbd.detached_blockchain.size());
    }

    for (auto it = m_payments.begin(); it != m_payments.end();)
    {
      if (it->second.m_block_height >= height)
      {
        dbd.detached_tx_hashes.insert(it->second.m_tx_hash);
        it = m_payments.erase(it);
      }
      else
      {
        ++it;
      }
    }

    for (auto it = m_confirmed_txs.begin(); it != m_confirmed_txs.end();)
    {
      if (it->second.m_block_height >= height)
      {
        dbd.detached_tx_hashes.insert(it->first);
        keep_sent_as_pending(it->first, it->second);
        dbd.detached_confirmed_txs_dests[it->first] = std::move(it->second.m_dests);
        it = m_confirmed_txs.erase(it);
      }
      else
      {
        ++it;
      }
    }
    // The spent marks reset above include those of the transfers now pending.
    hold_pending_spends(0);

    // A transaction of a detached block may be back in the pool. Scanned
    // there once, it would be skipped as seen for good, and the wallet would
    // not learn again what it spends or pays. Incremental pool information
    // names only what entered the pool since the last look, which such a
    // transaction may have done before: the next look takes the whole pool.
    bool forgot_pool_tx = false;
    for (const crypto::hash &txid : dbd.detached_tx_hashes)
    {
      const size_t forgotten = m_scanned_pool_txs[0].erase(txid) + m_scanned_pool_txs[1].erase(txid);
      forgot_pool_tx = forgot_pool_tx || forgotten != 0;
    }
    if (forgot_pool_tx)
      m_pool_info_query_time = 0;

    MWARNING("Detached blockchain on height " << height << ", transfers detached " << transfers_detached
                                              << ", blocks detached " << blocks_detached);
    return dbd;
  }

  void wallet2::handle_reorg(uint64_t height, std::map<std::pair<uint64_t, uint64_t>, size_t> *output_tracker_cache)
  {
    // The hashes below the offset were trimmed away: a fork there cannot be
    // undone. A chain that holds no hash at all has nothing to keep.
    WALLET_THROW_IF(height < m_blockchain.offset() && m_blockchain.size() > m_blockchain.offset(),
                    error::wallet_internal_error, "Daemon claims reorg below last checkpoint");

    const detached_blockchain_data dbd = detach_blockchain(height, output_tracker_cache);

    if (m_background_syncing && height < m_background_sync_data.start_height)
      m_background_sync_data.start_height = height;

    if (m_callback)
      m_callback->on_reorg(height, dbd.detached_blockchain.size(), dbd.detached_tx_hashes.size());
  }

  void reattach_blockchain(hashchain &blockchain, wallet2::detached_blockchain_data &dbd)
  {
    if (!dbd.detached_blockchain.empty())
    {
      MWARNING("Re-attaching " << dbd.detached_blockchain.size() << " blocks");
      for (size_t h = 0; h < dbd.detached_blockchain.size(); ++h)
        blockchain.push_back(dbd.detached_blockchain[h]);
    }
    WALLET_THROW_IF(blockchain.size() != dbd.original_chain_size, error::wallet_internal_error,
                    "Unexpected blockchain size after re-attaching");
  }
}
