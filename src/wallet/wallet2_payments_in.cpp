// The last phase of transaction processing: what a transaction paid to the
// wallet becomes payment records, one per receiving subaddress, under the
// payment id the transaction carries; then tx-notify runs.
//
// Change is money that returns to the account that paid: it is no payment,
// so it is taken out first. An 8-byte payment id is kept in the first 8 bytes
// of the 32-byte key, the other 24 bytes zero; no payment id is the null hash.
#include "wallet/wallet2.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Unencrypted 32-byte payment ids are ignored from this block version on.
    constexpr uint8_t first_version_ignoring_long_payment_ids = 12;

    // The payment id of a transaction as the wallet files it: the null hash
    // when it has none, cannot be decrypted, or is an obsolete long id.
    crypto::hash find_payment_id(const std::vector<cryptonote::tx_extra_field> &tx_extra_fields,
                                 const crypto::public_key &tx_pub_key, const crypto::hash &txid,
                                 uint8_t block_version, const cryptonote::account_keys &keys)
    {
      crypto::hash payment_id = crypto::null_hash;
      cryptonote::tx_extra_nonce extra_nonce;
      if (!cryptonote::find_tx_extra_field_by_type(tx_extra_fields, extra_nonce))
        return payment_id;

      crypto::hash8 payment_id8 = crypto::null_hash8;
      crypto::hash long_payment_id = crypto::null_hash;
      if (cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(extra_nonce.nonce, payment_id8))
      {
        LOG_PRINT_L2("Found encrypted payment ID: " << payment_id8);
        MINFO("Consider using subaddresses instead of encrypted payment IDs");
        if (keys.get_device().encrypt_payment_id(payment_id8, crypto::clear_torsion(tx_pub_key),
                                                 keys.m_view_secret_key))
        {
          LOG_PRINT_L2("Decrypted payment ID: " << payment_id8);
          std::memcpy(payment_id.data, payment_id8.data, sizeof(payment_id8.data));
        }
        else
        {
          LOG_PRINT_L0("Failed to decrypt payment ID: " << payment_id8);
        }
      }
      else if (cryptonote::get_payment_id_from_tx_extra_nonce(extra_nonce.nonce, long_payment_id))
      {
        if (block_version < first_version_ignoring_long_payment_ids)
        {
          LOG_PRINT_L2("Found unencrypted payment ID: " << long_payment_id);
          MWARNING("Found unencrypted payment ID: these are bad for privacy, consider using subaddresses instead");
          payment_id = long_payment_id;
        }
        else
        {
          LOG_PRINT_L2("Found unencrypted payment ID in tx " << txid << " (ignored)");
          MWARNING("Found OBSOLETE AND IGNORED unencrypted payment ID: these are bad for privacy, use subaddresses instead");
        }
      }
      return payment_id;
    }
  }

  bool wallet2::insert_or_update_pool_payment(std::unordered_multimap<crypto::hash, pool_payment_details> &container,
                                              const crypto::hash &payment_id, const pool_payment_details &pd)
  {
    const auto range = container.equal_range(payment_id);
    for (auto it = range.first; it != range.second; ++it)
    {
      if (it->second.m_pd.m_tx_hash == pd.m_pd.m_tx_hash && it->second.m_pd.m_subaddr_index == pd.m_pd.m_subaddr_index)
      {
        it->second = pd;
        return false;
      }
    }
    container.emplace(payment_id, pd);
    return true;
  }

  // What came back to the spending account is counted once: as the change
  // of the transfer's record, or as a receipt. The listings take a mined
  // transfer's record for amount in less its change, so a mined transfer
  // that this wallet sent, whose record knows its change, keeps as receipts
  // whatever else came back to the account (a payment to one of its own
  // subaddresses); taken as change too, it would count as sent and never as
  // received. The change goes to the account's first address, so it is
  // taken from there first. Otherwise (a pool transaction, whose pending
  // record the balance counts with its own destinations, or a record that
  // counts all of it as change) everything that came back is change.
  uint64_t wallet2::take_out_change(const process_tx_args &args, process_tx_state &state)
  {
    const uint32_t account = *state.subaddr_account;
    std::vector<cryptonote::subaddress_index> returned;
    uint64_t self_received = 0;
    for (const auto &received : state.tx_money_got_in_outs)
      if (received.first.major == account)
      {
        returned.push_back(received.first);
        self_received += received.second;
      }
    std::sort(returned.begin(), returned.end(), [](const cryptonote::subaddress_index &a,
                                                   const cryptonote::subaddress_index &b) {
      return a.minor < b.minor;
    });

    uint64_t to_take = self_received;
    if (!args.pool)
    {
      const auto record = m_confirmed_txs.find(args.txid);
      if (record != m_confirmed_txs.end() && record->second.m_change < self_received)
        to_take = record->second.m_change;
    }

    const auto drop = [&state](const cryptonote::subaddress_index &index) {
      state.tx_amounts_individual_outs.erase(index);
      state.tx_money_got_in_outs.erase(index);
    };
    if (to_take == self_received)
    {
      for (const cryptonote::subaddress_index &index : returned)
        drop(index);
      return self_received;
    }

    uint64_t taken = 0;
    for (const cryptonote::subaddress_index &index : returned)
    {
      if (taken == to_take)
        break;
      uint64_t &amount = state.tx_money_got_in_outs[index];
      const uint64_t part = std::min(amount, to_take - taken);
      taken += part;
      if (part == amount)
      {
        drop(index);
        continue;
      }
      // The change is one output: what is left is the other outputs'.
      amount -= part;
      amounts_container &amounts = state.tx_amounts_individual_outs[index];
      const auto change_output = std::find(amounts.begin(), amounts.end(), part);
      if (change_output != amounts.end())
        amounts.erase(change_output);
    }
    return taken;
  }

  void wallet2::process_incoming_payments(const process_tx_args &args, process_tx_state &state)
  {
    std::unordered_map<cryptonote::subaddress_index, uint64_t> &tx_money_got_in_outs = state.tx_money_got_in_outs;

    uint64_t change = 0;
    if (state.subaddr_account)
      change = take_out_change(args, state);

    if (!tx_money_got_in_outs.empty())
    {
      const crypto::hash payment_id =
          find_payment_id(state.tx_extra_fields, state.tx_pub_key, args.txid, args.block_version, m_account.get_keys());

      // What the payments record plus the change must be what the received
      // outputs credited; anything else is a fault of the scan, and
      // recording it would put wrong amounts in the wallet's files.
      bool consistent = change <= state.received_total;
      uint64_t left = consistent ? state.received_total - change : 0;
      for (const auto &received : tx_money_got_in_outs)
      {
        if (!consistent || received.second > left)
        {
          consistent = false;
          break;
        }
        left -= received.second;
      }
      if (!consistent || left != 0)
      {
        const std::string stars(70, '*');
        MCLOG_RED(el::Level::Warning, "global", stars);
        MCLOG_RED(el::Level::Warning, "global", "Consistency failure in amounts received");
        MCLOG_RED(el::Level::Warning, "global", "Check transaction " << args.txid);
        MCLOG_RED(el::Level::Warning, "global", stars);
        // The outputs, spends and records of this transaction are in place
        // already; none of them may outlive the failure.
        state.rollback.undo(*this, args.output_tracker_cache);
        WALLET_THROW(error::wallet_internal_error, "Consistency failure in amounts received");
      }

      bool inserted = false;
      for (const auto &received : tx_money_got_in_outs)
      {
        payment_details payment;
        payment.m_tx_hash = args.txid;
        payment.m_amount = received.second;
        payment.m_amounts = state.tx_amounts_individual_outs[received.first];
        payment.m_fee = state.fee;
        payment.m_block_height = args.height;
        payment.m_unlock_time = args.tx.unlock_time;
        payment.m_timestamp = args.block_timestamp;
        payment.m_coinbase = args.miner_tx;
        payment.m_subaddr_index = received.first;
        if (args.pool)
        {
          pool_payment_details pool_payment;
          pool_payment.m_pd = payment;
          pool_payment.m_double_spend_seen = args.double_spend_seen;
          if (insert_or_update_pool_payment(m_unconfirmed_payments, payment_id, pool_payment))
            inserted = true;
          if (m_callback)
            m_callback->on_unconfirmed_money_received(args.height, args.txid, args.tx, payment.m_amount,
                                                      payment.m_subaddr_index);
        }
        else
        {
          m_payments.emplace(payment_id, payment);
        }
        LOG_PRINT_L2("Payment found in " << (args.pool ? "pool" : "block") << ": " << payment_id << " / "
                                         << args.txid << " / " << payment.m_amount);
      }

      // A pool transaction seen before was notified the first time.
      if (args.pool && !inserted)
        return;
    }

    if (state.notify_due)
    {
      // A copy keeps the notifier alive should the setting change meanwhile.
      const std::shared_ptr<tools::Notify> tx_notify = m_tx_notify;
      if (tx_notify)
      {
        const std::string txid_hex = larch::to_hex::string(larch::as_byte_span(args.txid));
        tx_notify->notify("%s", txid_hex.c_str(), nullptr);
      }
    }
  }
}
