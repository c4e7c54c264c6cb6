// Removing blocks from the top of the main chain: the store's records, the
// NFT ownership and catalogue records the block created, the fork state, the
// caches that depend on the top, and the block's transactions, which go back
// to the pool.
#include "cryptonote_core/blockchain.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/util.h"
#include "crypto/rx-slow-hash.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain_markers.h"
#include "debug_lock_sleep.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "nft/catalogue.h"
#include "nft/founder_claims.h"
#include "nft/markers.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    bool is_miner_tx(const transaction &tx)
    {
      return tx.vin.size() == 1 && tx.vin[0].type() == typeid(txin_gen);
    }
  }

  block Blockchain::pop_block_from_blockchain()
  {
    MTRACE("Blockchain::pop_block_from_blockchain");
    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);

    m_reset_timestamps_and_difficulties_height = true;
    m_timestamps_and_difficulties_height = 0;

    if (m_db->height() < 2)
      ASSERT_MES_AND_THROW("Cannot pop the genesis block");

    const uint8_t version_before = m_hardfork->get_current_version();

    block popped;
    std::vector<transaction> popped_txs;
    try
    {
      m_db->pop_block(popped, popped_txs);
    }
    catch (const std::exception &e)
    {
      MERROR("Error popping block from blockchain: " << e.what());
      throw;
    }
    catch (...)
    {
      MERROR("Error popping block from blockchain, throwing!");
      throw;
    }

    // The popped block's height.
    const uint64_t new_height = m_db->height();
    undo_nft_records(popped, popped_txs, new_height);

    m_hardfork->on_block_popped(1);
    return_popped_txs_to_pool(popped_txs, new_height);

    m_block_longhash_table.clear();
    m_output_scan_table.clear();

    uint64_t top_height = 0;
    const crypto::hash top_id = get_tail_id(top_height);
    m_tx_pool.on_chain_block_removed(top_height, top_id);
    invalidate_block_template_cache();

    const uint8_t version_after = m_hardfork->get_current_version();
    if (version_after != version_before)
    {
      MINFO("Validating txpool for v" << static_cast<unsigned>(version_after));
      m_tx_pool.validate(version_after);
    }
    return popped;
  }

  void Blockchain::undo_nft_records(const block &popped, const std::vector<transaction> &txs, uint64_t height)
  {
    for (size_t i = 0; i < txs.size(); ++i)
    {
      const transaction &tx = txs[i];
      tvk_nft::purchase_marker purchase;
      tvk_nft::award_marker award;
      const bool has_purchase = get_tvk_nft_purchase_from_tx_extra(tx, purchase);
      const bool has_award = get_tvk_genesis_award_from_tx_extra(tx, award, height);
      if (!has_purchase && !has_award)
        continue;

      // The store hands the transactions back last first. Its block names
      // them: a pruned transaction may not hash.
      const crypto::hash id =
          txs.size() == popped.tx_hashes.size() ? popped.tx_hashes[txs.size() - 1 - i] : get_transaction_hash(tx);
      const std::string txid = larch::to_hex::string(larch::as_byte_span(id));

      // A record that names another transaction belongs to a purchase or
      // award that stays in the chain.
      std::string record;
      if (has_purchase && m_db->get_tvk_nft_owner(purchase.nft_id, record) &&
          record.find(";purchase_tx=" + txid + ";") != std::string::npos &&
          !tvk_nft::restore_founder_claim_on_pop(*m_db, purchase.nft_id, txid))
        ASSERT_MES_AND_THROW("Cannot restore prior NFT claim after reorg");

      record.clear();
      if (has_award && m_db->get_tvk_nft_owner(award.nft_id, record) &&
          record.find(";award_tx=" + txid + ";") != std::string::npos)
        m_db->remove_tvk_nft_owner(award.nft_id);
    }

    for (const tvk_nft::catalogue_entry &entry : tvk_nft::get_catalogue_entries(height))
      m_db->remove_tvk_nft_record(entry.id);
  }

  void Blockchain::return_popped_txs_to_pool(std::vector<transaction> &txs, uint64_t height)
  {
    const uint8_t version = m_hardfork->get_ideal_version_at_height(height);
    size_t pruned = 0;
    for (transaction &tx : txs)
    {
      if (tx.pruned)
      {
        ++pruned;
        continue;
      }
      if (is_miner_tx(tx))
        continue;
      tx_verification_context tvc{};
      if (!m_tx_pool.add_tx(tx, tvc, relay_method::block, true, version))
        MERROR("Error returning transaction to tx_pool");
    }
    if (pruned)
      MWARNING(pruned << " pruned txes could not be added back to the txpool");
  }

  void Blockchain::pop_blocks(uint64_t nblocks)
  {
    larch::critical_region_t<tx_memory_pool> pool_region(m_tx_pool);
    larch::debug::sleep_before_lock();
    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);

    const bool started_batch = m_db->batch_start();
    // Whatever throws from here on must not leave the batch this call began
    // open or half committed: the store goes back to where it was.
    const auto abort_started_batch = [&]() {
      if (!started_batch)
        return;
      try
      {
        m_db->batch_abort();
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to abort the batch of popped blocks: " << e.what());
      }
      // The fork state was stepped back with each pop; the store holds
      // those blocks again.
      try
      {
        m_hardfork->reorganize_from_chain_height(m_db->height());
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to rebuild the hard fork state after an aborted pop: " << e.what());
      }
      // The popped transactions went back to the pool, whose store records
      // of them went with the batch while its indices still list them: they
      // are in the chain again, and the pool must show what the store holds.
      try
      {
        if (!m_tx_pool.reload_from_store())
          MERROR("Failed to reload the pool after an aborted pop");
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to reload the pool after an aborted pop: " << e.what());
      }
    };

    uint64_t popped = 0;
    try
    {
      const uint64_t height = m_db->height();
      const uint64_t n = std::min(nblocks, height > 0 ? height - 1 : 0);
      while (popped < n)
      {
        pop_block_from_blockchain();
        ++popped;
      }
    }
    catch (const std::exception &e)
    {
      MERROR("Error when popping blocks after processing " << popped << " blocks: " << e.what());
      abort_started_batch();
      return;
    }
    catch (...)
    {
      abort_started_batch();
      throw;
    }

    try
    {
      if (popped)
        drop_alt_blocks_from(m_db->height());
      if (!update_next_cumulative_weight_limit())
        ASSERT_MES_AND_THROW("Error updating next cumulative weight limit");
      if (started_batch)
        m_db->batch_stop();
    }
    catch (...)
    {
      abort_started_batch();
      throw;
    }

    if (m_hardfork->get_current_version() >= first_randomx_version)
    {
      const uint64_t seed_height = rx_seedheight(m_db->height());
      const crypto::hash seed_hash = get_block_id_by_height(seed_height);
      rx_set_main_seedhash(reinterpret_cast<const char *>(seed_hash.data), tools::get_max_concurrency());
    }
  }
}
