// Rescans of the chain: throwing away what the wallet learnt from the chain
// so that the next refresh learns it again from the genesis block, the
// fingerprint of the owned outputs that lets a rescan keep its key images,
// and putting those key images back once the outputs have been found again.
// Beside them, what a rescan or a detach must not throw away with the chain
// state, as the chain cannot give it back: the freezes of the forgotten
// outputs and the sent transfers the user made.
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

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

  // Only what the chain gives back goes. The sent transfers carry what the
  // user typed (destinations, payment id) and what the wallet knew when it
  // sent (amounts, change, sent time): the pending ones stay as they are, and
  // each confirmed one waits as pending until the refresh finds its
  // transaction again and confirms it with all of that. Frozen outputs are
  // frozen again when found again.
  void wallet2::clear_soft(bool keep_key_images)
  {
    set_aside_freezes(0);
    m_pending_inputs_set_aside = key_images_spent_by_pending();
    for (const auto &entry : m_confirmed_txs)
      keep_sent_as_pending(entry.first, entry.second);
    m_blockchain.clear();
    m_transfers.clear();
    // Kept key images point into the list that the next refresh rebuilds.
    if (!keep_key_images)
      m_key_images.clear();
    m_pub_keys.clear();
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

  // A sent transfer whose block the wallet forgets is, as far as the wallet
  // knows, waiting for a block again: a pending record, stored with the
  // wallet, that the transaction's next sight in a block turns back into a
  // confirmed one with everything it had. Should it be gone for good, the
  // pool check fails it and frees its inputs, as for any pending transfer.
  // Its time is that of this new wait, which the pool check measures.
  void wallet2::keep_sent_as_pending(const crypto::hash &txid, const confirmed_transfer_details &ctd)
  {
    // A record of an old wallet file that never learnt its change or account
    // cannot stand as a pending transfer; the chain builds it again. One the
    // pool gave back whole already stays as it is.
    if (ctd.m_change == std::numeric_limits<uint64_t>::max() ||
        ctd.m_subaddr_account == std::numeric_limits<uint32_t>::max() || m_unconfirmed_txs.count(txid) != 0)
      return;
    cryptonote::transaction tx;
    static_cast<cryptonote::transaction_prefix &>(tx) = ctd.m_tx;
    pend_confirmed_transfer(txid, tx, ctd, ctd.m_change);
  }

  void wallet2::pend_confirmed_transfer(const crypto::hash &txid, const cryptonote::transaction &tx,
                                        const confirmed_transfer_details &ctd, uint64_t change)
  {
    add_unconfirmed_tx(txid, tx, ctd.m_amount_in, ctd.m_dests, ctd.m_payment_id, change, ctd.m_subaddr_account,
                       ctd.m_subaddr_indices);
    m_unconfirmed_txs[txid].m_amount_out = ctd.m_amount_out;
  }

  std::unordered_set<crypto::key_image> wallet2::key_images_spent_by_pending() const
  {
    std::unordered_set<crypto::key_image> spent;
    for (const auto &entry : m_unconfirmed_txs)
    {
      if (entry.second.m_state == unconfirmed_transfer_details::failed)
        continue;
      for (const cryptonote::txin_v &in : entry.second.m_tx.vin)
        if (const cryptonote::txin_to_key *key_in = boost::get<cryptonote::txin_to_key>(&in))
          spent.insert(key_in->k_image);
    }
    return spent;
  }

  // A transfer waiting for a block holds its inputs spent, with no height,
  // as it did when it was sent: otherwise its change and its inputs would
  // both count.
  void wallet2::hold_pending_spends(size_t first)
  {
    if (m_unconfirmed_txs.empty())
      return;
    const std::unordered_set<crypto::key_image> spent = key_images_spent_by_pending();
    for (size_t i = first; i < m_transfers.size(); ++i)
    {
      const transfer_details &td = m_transfers[i];
      if (td.m_key_image_known && !td.m_key_image_partial && !td.m_spent && spent.count(td.m_key_image) != 0)
        set_spent(i, 0);
    }
  }

  // For an output the chain has just shown, after its key image is settled.
  // A transfer a rescan kept pending spends an output the refresh finds
  // before any block that could spend it; one that a rescan turned pending
  // is found in its block later, which marks its inputs itself.
  void wallet2::restore_set_aside_marks(size_t idx)
  {
    transfer_details &td = m_transfers[idx];
    if (m_set_aside_frozen.count(td.get_public_key()) != 0)
      td.m_frozen = true;
    if (m_pending_inputs_set_aside.count(td.m_key_image) != 0)
      hold_pending_spends(idx);
  }
}
