// Rescans of the chain: throwing away what the wallet learnt from the chain
// so that the next refresh learns it again from the genesis block, the
// fingerprint of the owned outputs that lets a rescan keep its key images,
// and putting those key images back once the outputs have been found again.
// Beside them, what a rescan or a detach must not throw away with the chain
// state, as the chain cannot give it back: the freezes of the forgotten
// outputs.
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "crypto/keccak.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    void put_le64(uint8_t *out, uint64_t v)
    {
      for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }

  void wallet2::rescan_blockchain(bool hard, bool refresh, bool keep_key_images)
  {
    if (hard && keep_key_images)
    {
      // A hard rescan forgets the outputs' order, which the key images' positions depend on.
      MERROR("Cannot preserve key images on hard rescan");
      throw std::runtime_error("Cannot preserve key images on hard rescan");
    }

    const size_t transfers_cnt = m_transfers.size();
    crypto::hash transfers_hash{};

    if (hard)
    {
      // A freeze is the user's guard on an output, not something learnt from
      // the chain: even the rescan that forgets everything else keeps it.
      set_aside_freezes(0);
      clear();
      setup_new_blockchain();
    }
    else
    {
      if (keep_key_images && refresh)
        hash_m_transfers(transfers_cnt, transfers_hash);
      clear_soft(keep_key_images);
    }

    if (refresh)
    {
      uint64_t blocks_fetched = 0;
      bool received_money = false;
      this->refresh(false, 0, blocks_fetched, received_money, true, true, std::numeric_limits<uint64_t>::max());
    }

    if (refresh && keep_key_images)
      finish_rescan_bc_keep_key_images(transfers_cnt, transfers_hash);
  }

  // Only what the chain gives back goes: frozen outputs are frozen again
  // when found again.
  void wallet2::clear_soft(bool keep_key_images)
  {
    set_aside_freezes(0);
    m_blockchain.clear();
    m_transfers.clear();
    // Kept key images point into the list that the next refresh rebuilds.
    if (!keep_key_images)
      m_key_images.clear();
    m_pub_keys.clear();
    m_unconfirmed_txs.clear();
    m_payments.clear();
    m_confirmed_txs.clear();
    m_unconfirmed_payments.clear();
    m_scanned_pool_txs[0].clear();
    m_scanned_pool_txs[1].clear();
    m_pool_info_query_time = 0;
    m_skip_to_height = 0;
    m_background_sync_data = background_sync_data_t{};

    cryptonote::block b;
    generate_genesis(b);
    m_blockchain.push_back(cryptonote::get_block_hash_value(b));
    m_last_block_reward = cryptonote::get_outs_money_amount(b.miner_tx);
  }

  void wallet2::hash_one_transfer(const transfer_details &td, crypto::hash &hash) const
  {
    uint8_t data[32 + 3 * 8];
    std::memcpy(data, td.m_txid.data, 32);
    put_le64(data + 32, td.m_internal_output_index);
    put_le64(data + 40, td.m_global_output_index);
    put_le64(data + 48, td.m_amount);
    crypto::cn_fast_hash(data, sizeof(data), hash);
  }

  uint64_t wallet2::hash_m_transfers(boost::optional<uint64_t> transfer_height, crypto::hash &hash) const
  {
    if (transfer_height && *transfer_height > m_transfers.size())
    {
      MERROR("Hash height is greater than number of transfers");
      throw std::runtime_error("Hash height is greater than number of transfers");
    }

    keccak_context state;
    keccak_init(&state);
    uint64_t current_height = 0;
    for (const transfer_details &td : m_transfers)
    {
      if (transfer_height && current_height >= *transfer_height)
        break;
      crypto::hash entry_hash;
      hash_one_transfer(td, entry_hash);
      uint8_t height[8];
      put_le64(height, td.m_block_height);
      keccak_update(&state, height, sizeof(height));
      keccak_update(&state, reinterpret_cast<const uint8_t *>(entry_hash.data), sizeof(entry_hash.data));
      ++current_height;
    }
    keccak_finish(&state, reinterpret_cast<uint8_t *>(hash.data));
    return current_height;
  }

  void wallet2::finish_rescan_bc_keep_key_images(uint64_t transfer_height, const crypto::hash &hash)
  {
    // The kept key images are positions into the old list; they fit the new
    // one only if it starts with the same outputs in the same order.
    bool transfers_changed = transfer_height > m_transfers.size();
    if (!transfers_changed)
    {
      crypto::hash new_transfers_hash{};
      hash_m_transfers(transfer_height, new_transfers_hash);
      transfers_changed = new_transfers_hash != hash;
    }
    if (transfers_changed)
    {
      clear_soft(false);
      WALLET_THROW(error::wallet_internal_error, "Transfers changed during rescan, soft or hard rescan is needed");
    }

    for (const auto &entry : m_key_images)
    {
      WALLET_THROW_IF(entry.second >= m_transfers.size(), error::wallet_internal_error,
                      "Key images cache contains illegal transfer offset");
      m_transfers[entry.second].m_key_image = entry.first;
      m_transfers[entry.second].m_key_image_known = true;
    }
  }

  // A frozen output stays out of spends and balances; a reorganisation that
  // undoes its spend thaws it as well. A thawed output is not frozen again by
  // an earlier rescan's or detach's record of it.
  void wallet2::thaw(size_t idx)
  {
    if (idx >= m_transfers.size())
    {
      MERROR("Invalid transfer_details index");
      throw std::runtime_error("Invalid transfer_details index");
    }
    m_transfers[idx].m_frozen = false;
    if (!m_set_aside_frozen.empty())
      m_set_aside_frozen.erase(m_transfers[idx].get_public_key());
  }

  // ------------------------------------------ kept through a rescan or a detach

  void wallet2::set_aside_freezes(size_t first)
  {
    for (size_t i = first; i < m_transfers.size(); ++i)
      if (m_transfers[i].m_frozen)
        m_set_aside_frozen.insert(m_transfers[i].get_public_key());
  }

  // For an output the chain has just shown, after its key image is settled.
  void wallet2::restore_set_aside_marks(size_t idx)
  {
    transfer_details &td = m_transfers[idx];
    if (m_set_aside_frozen.count(td.get_public_key()) != 0)
      td.m_frozen = true;
  }
}
