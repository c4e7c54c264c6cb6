// Outputs found under one transaction public key become owned outputs (or,
// for a pool transaction, only a count of money on its way).
//
// Two outputs can carry the same one-time public key: the key is all a spend
// proves, so only one of them can ever be spent, and crediting both would
// show money that does not exist. The wallet keeps the larger unspent one
// and takes the other back out of the amounts the scan already counted.
#include "wallet/wallet2.h"

#include <algorithm>
#include <limits>
#include <string>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "ringct/rctOps.h"
#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    std::string plain_hex(const crypto::public_key &key)
    {
      return larch::to_hex::string(larch::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&key), sizeof(key)));
    }

    // Rings name RingCT members, a version-2 coinbase output among them, in
    // the index space of amount 0: the tracker's key has to live there too.
    std::pair<uint64_t, uint64_t> tracker_key(const wallet2::transfer_details &td)
    {
      return {td.m_rct ? 0 : td.amount(), td.m_global_output_index};
    }

    // What an owned output is worth: its stated amount, or for a RingCT
    // output (which states 0) the amount the scan decoded.
    uint64_t output_amount(const cryptonote::tx_out &out, const wallet2::tx_scan_info_t &scan)
    {
      return out.amount ? out.amount : scan.amount;
    }

    // A RingCT output keeps its decoded mask. A stated amount has the
    // identity mask; the miner outputs of version-2 transactions still count
    // as RingCT, since they may only be spent in RingCT rings.
    void apply_mask_rule(wallet2::transfer_details &td, const cryptonote::transaction &tx, size_t o,
                         const wallet2::tx_scan_info_t &scan, bool miner_tx)
    {
      if (tx.vout[o].amount == 0)
      {
        td.m_mask = scan.mask;
        td.m_rct = true;
      }
      else if (miner_tx && tx.version == 2)
      {
        td.m_mask = rct::identity();
        td.m_rct = true;
      }
      else
      {
        td.m_mask = rct::identity();
        td.m_rct = false;
      }
    }

    // The end of a lookahead window of `count` known entries: every index
    // when the window would pass the largest 32-bit index.
    bool within_window(uint64_t count, uint64_t lookahead, uint32_t index)
    {
      constexpr uint64_t max_index = std::numeric_limits<uint32_t>::max();
      const uint64_t last_known = count - 1; // wraps for 0: every index is covered
      if (lookahead > max_index || last_known > max_index - lookahead)
        return true;
      return static_cast<uint64_t>(index) <= count + lookahead - 1;
    }
  }

  bool wallet2::should_expand(const cryptonote::subaddress_index &index) const
  {
    if (!within_window(m_subaddress_labels.size(), m_subaddress_lookahead_major, index.major))
      return false;
    const uint64_t minors = index.major < m_subaddress_labels.size() ? m_subaddress_labels[index.major].size() : 0;
    return within_window(minors, m_subaddress_lookahead_minor, index.minor);
  }

  bool wallet2::tx_spends_own_output(const cryptonote::transaction &tx) const
  {
    for (const cryptonote::txin_v &in : tx.vin)
    {
      const cryptonote::txin_to_key *key_input = boost::get<cryptonote::txin_to_key>(&in);
      if (key_input && m_key_images.find(key_input->k_image) != m_key_images.end())
        return true;
    }
    return false;
  }

  void wallet2::process_received_outputs(const process_tx_args &args, process_tx_state &state)
  {
    const cryptonote::transaction &tx = args.tx;
    const std::vector<uint64_t> &o_indices = args.o_indices;
    const std::vector<tx_scan_info_t> &tx_scan_info = state.tx_scan_info;
    std::unordered_map<cryptonote::subaddress_index, uint64_t> &tx_money_got_in_outs = state.tx_money_got_in_outs;

    if (!args.pool)
    {
      WALLET_THROW_IF(tx.vout.size() != o_indices.size(), error::wallet_internal_error,
                      "transactions outputs size=" + std::to_string(tx.vout.size()) +
                          " not match with daemon response size=" + std::to_string(o_indices.size()));
      if (m_background_syncing)
        capture_background_sync_tx(args, "Adding received tx ");
    }

    // The table must reach the receiving index's lookahead window. An index
    // that already has its label lies inside the window the table was last
    // grown to, so growing again would recompute keys it holds; only a new
    // label moves the window.
    const auto expand_subaddresses_for = [this, &state](const cryptonote::subaddress_index &index) {
      if (!should_expand(index))
        return;
      if (index.major < m_subaddress_labels.size() && index.minor < m_subaddress_labels[index.major].size())
        return;
      state.rollback.keep_subaddresses(*this);
      expand_subaddresses(index);
    };
    const auto track = [&args, &state](const transfer_details &td, size_t idx) {
      if (!args.output_tracker_cache)
        return;
      state.rollback.keep_tracker_entry(*args.output_tracker_cache, tracker_key(td));
      (*args.output_tracker_cache)[tracker_key(td)] = idx;
    };

    // The multisig data imported before a rescan goes back onto the output
    // it belongs to as soon as that output is known again, with its full key
    // image; a rollback of the transaction takes both key images' entries
    // back.
    const auto multisig_rescan_update = [this, &state](size_t index) {
      if (!m_multisig)
        return;
      WALLET_THROW_IF(m_multisig_rescan_k.empty() && !m_multisig_rescan_info.empty(), error::wallet_internal_error,
                      "NULL m_multisig_rescan_k");
      if (m_multisig_rescan_info.size() < m_transfers.size())
        return;
      transfer_details &td = m_transfers[index];
      state.rollback.keep_key_image(*this, td.m_key_image);
      td.m_multisig_info = m_multisig_rescan_info[index];
      state.rollback.keep_key_image(*this, get_multisig_composite_key_image(index));
      update_multisig_rescan_info(m_multisig_rescan_k, m_multisig_rescan_info, index);
    };

    for (const size_t o : state.outs)
    {
      WALLET_THROW_IF(tx.vout.size() <= o, error::wallet_internal_error,
                      "wrong out in transaction: internal index=" + std::to_string(o) +
                          ", total_outs=" + std::to_string(tx.vout.size()));

      const tx_scan_info_t &scan = tx_scan_info[o];
      const cryptonote::subaddress_index receiving = scan.received->index;
      const auto kit = m_pub_keys.find(scan.in_ephemeral.pub);
      WALLET_THROW_IF(kit != m_pub_keys.end() && kit->second >= m_transfers.size(), error::wallet_internal_error,
                      std::string("Unexpected transfer index from public key: ") + "got " +
                          (kit == m_pub_keys.end() ? std::string("N/A") : std::to_string(kit->second)) +
                          ", m_transfers.size() is " + std::to_string(m_transfers.size()));

      if (kit == m_pub_keys.end())
      {
        const uint64_t amount = output_amount(tx.vout[o], scan);
        if (args.pool)
        {
          state.received_total += amount;
          state.notify_due = true;
          continue;
        }

        m_transfers.push_back(transfer_details{});
        const size_t idx = m_transfers.size() - 1;
        transfer_details &td = m_transfers.back();
        td.m_block_height = args.height;
        td.m_internal_output_index = o;
        td.m_global_output_index = o_indices[o];
        td.m_tx = static_cast<const cryptonote::transaction_prefix &>(tx);
        td.m_txid = args.txid;
        td.m_key_image = scan.ki;
        td.m_key_image_known = !m_watch_only && !m_multisig && !m_background_syncing;
        if (!td.m_key_image_known)
        {
          // A cold wallet may already have told us this output's key image.
          const auto cold = m_cold_key_images.find(scan.in_ephemeral.pub);
          if (cold != m_cold_key_images.end())
          {
            td.m_key_image = cold->second;
            td.m_key_image_known = true;
          }
        }
        td.m_key_image_request = m_watch_only;
        td.m_key_image_partial = m_multisig;
        td.m_amount = amount;
        td.m_pk_index = state.pk_index - 1;
        td.m_subaddr_index = receiving;
        td.m_frozen = false;
        expand_subaddresses_for(receiving);
        apply_mask_rule(m_transfers[idx], tx, o, scan, args.miner_tx);
        set_unspent(idx);
        if (m_transfers[idx].m_key_image_known)
        {
          state.rollback.keep_key_image(*this, m_transfers[idx].m_key_image);
          m_key_images[m_transfers[idx].m_key_image] = idx;
        }
        state.rollback.keep_pub_key(*this, scan.in_ephemeral.pub);
        m_pub_keys[scan.in_ephemeral.pub] = idx;
        track(m_transfers[idx], idx);
        multisig_rescan_update(idx);
        restore_set_aside_marks(idx);

        LOG_PRINT_L0("Received money: " << cryptonote::print_money(m_transfers[idx].amount()) << ", with tx: "
                                        << args.txid);
        if (!args.ignore_callbacks && m_callback)
          m_callback->on_money_received(args.height, args.txid, tx, m_transfers[idx].m_amount, 0, receiving,
                                        tx_spends_own_output(tx), m_transfers[idx].m_tx.unlock_time);
        state.received_total += amount;
        state.notify_due = true;
        continue;
      }

      const size_t k = kit->second;
      // A transfer of a block the wallet still holds, back in the pool (the
      // node's chain went shorter): the output held is this very one, and
      // what the transfer returns to the wallet has to count it, or its
      // pending record would show the change as spent.
      if (args.pool && m_transfers[k].m_txid == args.txid && m_transfers[k].m_internal_output_index == o &&
          tx_spends_own_output(tx))
      {
        state.received_total += output_amount(tx.vout[o], scan);
        state.notify_due = true;
        continue;
      }
      const uint64_t old = m_transfers[k].amount();
      std::vector<uint64_t> &tx_amounts_this_out = state.tx_amounts_individual_outs[receiving];

      if (m_transfers[k].m_spent || old >= scan.amount)
      {
        LOG_ERROR("Public key " << plain_hex(scan.in_ephemeral.pub) << " from received "
                                << cryptonote::print_money(scan.amount) << " output already exists with "
                                << (m_transfers[k].m_spent ? "spent" : "unspent") << " "
                                << cryptonote::print_money(old) << " in tx " << m_transfers[k].m_txid
                                << ", received output ignored");
        WALLET_THROW_IF(tx_money_got_in_outs[tx_scan_info[o].received->index] < tx_scan_info[o].amount,
                        error::wallet_internal_error, "Unexpected values of new and old outputs");
        tx_money_got_in_outs[receiving] -= scan.amount;
        const auto amount_iterator = std::find(tx_amounts_this_out.begin(), tx_amounts_this_out.end(), scan.amount);
        WALLET_THROW_IF(amount_iterator == tx_amounts_this_out.end(), error::wallet_internal_error,
                        "Unexpected values of new and old outputs");
        tx_amounts_this_out.erase(amount_iterator);
        continue;
      }

      // The older output is unspent and smaller: this one takes its place,
      // and only the difference is new money.
      LOG_ERROR("Public key " << plain_hex(scan.in_ephemeral.pub) << " from received "
                              << cryptonote::print_money(scan.amount) << " output already exists with "
                              << cryptonote::print_money(old) << ", replacing with new output");
      WALLET_THROW_IF(tx_money_got_in_outs[tx_scan_info[o].received->index] < tx_scan_info[o].amount,
                      error::wallet_internal_error, "Unexpected values of new and old outputs");
      tx_money_got_in_outs[receiving] -= old;
      const uint64_t amount = output_amount(tx.vout[o], scan);
      const uint64_t extra_amount = amount - old;
      const auto amount_iterator = std::find(tx_amounts_this_out.begin(), tx_amounts_this_out.end(), amount);
      WALLET_THROW_IF(amount_iterator == tx_amounts_this_out.end(), error::wallet_internal_error,
                      "Unexpected values of new and old outputs");
      *amount_iterator = extra_amount;
      if (args.pool)
      {
        state.received_total += extra_amount;
        state.notify_due = true;
        continue;
      }

      state.rollback.keep_transfer(*this, k);
      transfer_details &td = m_transfers[k];
      td.m_block_height = args.height;
      td.m_internal_output_index = o;
      td.m_global_output_index = o_indices[o];
      td.m_tx = static_cast<const cryptonote::transaction_prefix &>(tx);
      td.m_txid = args.txid;
      td.m_pk_index = state.pk_index - 1;
      td.m_amount = amount;
      td.m_subaddr_index = receiving;
      expand_subaddresses_for(receiving);
      apply_mask_rule(m_transfers[k], tx, o, scan, args.miner_tx);
      track(m_transfers[k], k);
      multisig_rescan_update(k);
      WALLET_THROW_IF(td.get_public_key() != tx_scan_info[o].in_ephemeral.pub, error::wallet_internal_error,
                      "Inconsistent public keys");

      LOG_PRINT_L0("Received money: " << cryptonote::print_money(m_transfers[k].amount()) << ", with tx: "
                                      << args.txid);
      if (!args.ignore_callbacks && m_callback)
        m_callback->on_money_received(args.height, args.txid, tx, m_transfers[k].m_amount, old, receiving,
                                      tx_spends_own_output(tx), m_transfers[k].m_tx.unlock_time);
      state.received_total += extra_amount;
      state.notify_due = true;
    }
  }
}
