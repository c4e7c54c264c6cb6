// Records of the wallet's outgoing transfers and of its sent transactions
// while they wait in the pool: the confirmed record of a mined spend, the
// unconfirmed record of a sent one, the states that record goes through
// (pending, pending in pool, failed) with the spent marks of its inputs, and
// the rings kept in the ring database.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // A sent transaction not seen in the pool for this long, while the wallet
    // is at the top of the chain, is taken to have failed.
    constexpr std::chrono::seconds unconfirmed_tx_fail_after{500};

    // The time after which a record sent at `sent_time` (seconds) and still
    // missing from the pool counts as failed. The sent time comes from the
    // wallet file: one too late for the clock to count 500 seconds past it
    // would overflow the clock's count, so such a record never fails by age.
    std::chrono::system_clock::time_point failure_deadline(uint64_t sent_time)
    {
      using clock = std::chrono::system_clock;
      const uint64_t last_second = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(clock::duration::max() - unconfirmed_tx_fail_after)
              .count());
      if (sent_time > last_second)
        return clock::time_point::max();
      return clock::time_point(std::chrono::seconds(static_cast<int64_t>(sent_time))) + unconfirmed_tx_fail_after;
    }

    using ring_list = std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>>;

    void append_rings(const cryptonote::transaction_prefix &tx, ring_list &rings)
    {
      for (const cryptonote::txin_v &in : tx.vin)
      {
        if (in.type() != typeid(cryptonote::txin_to_key))
          continue;
        const cryptonote::txin_to_key &in_to_key = boost::get<cryptonote::txin_to_key>(in);
        rings.emplace_back(in_to_key.k_image, in_to_key.key_offsets);
      }
    }

    // What left the wallet: the written output amounts of a version-1
    // transaction, else what was spent less the RingCT fee. A wallet that owns
    // only some inputs may have spent less than the fee; that is 0, not a wrap.
    uint64_t amount_out_of(const cryptonote::transaction &tx, uint64_t spent)
    {
      if (tx.version == 1)
        return cryptonote::get_outs_money_amount(tx);
      const uint64_t fee = tx.rct_signatures.txnFee;
      return spent > fee ? spent - fee : 0;
    }

    uint64_t seconds_since_epoch()
    {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    }
  }

  crypto::hash unencrypted_payment_id(const cryptonote::transaction_prefix &tx)
  {
    std::vector<cryptonote::tx_extra_field> tx_extra_fields;
    cryptonote::parse_tx_extra(tx.extra, tx_extra_fields); // a partial parse is good enough here
    cryptonote::tx_extra_nonce extra_nonce;
    crypto::hash payment_id = crypto::null_hash;
    if (cryptonote::find_tx_extra_field_by_type(tx_extra_fields, extra_nonce) &&
        !cryptonote::get_payment_id_from_tx_extra_nonce(extra_nonce.nonce, payment_id))
      payment_id = crypto::null_hash;
    return payment_id;
  }

  void wallet2::process_outgoing(const crypto::hash &txid, const cryptonote::transaction &tx, uint64_t height,
                                 uint64_t ts, uint64_t spent, uint64_t received, uint32_t subaddr_account,
                                 const std::set<uint32_t> &subaddr_indices)
  {
    const auto inserted = m_confirmed_txs.emplace(txid, confirmed_transfer_details());
    confirmed_transfer_details &ctd = inserted.first->second;
    // A record that exists came from this wallet's own unconfirmed record
    // and holds better data than can be read from the chain.
    if (inserted.second)
    {
      ctd.m_amount_in = spent;
      ctd.m_amount_out = amount_out_of(tx, spent);
      ctd.m_change = received;
      ctd.m_payment_id = unencrypted_payment_id(tx);
      ctd.m_subaddr_account = subaddr_account;
      ctd.m_subaddr_indices = subaddr_indices;
    }

    ctd.m_rings.clear();
    append_rings(tx, ctd.m_rings);
    ctd.m_block_height = height;
    ctd.m_timestamp = ts;
    ctd.m_unlock_time = tx.unlock_time;

    // The rings are a convenience for later decoy selection, not wallet state.
    add_rings(tx);
  }

  void wallet2::add_unconfirmed_tx(const crypto::hash &txid, const cryptonote::transaction &tx, uint64_t amount_in,
                                   const std::vector<cryptonote::tx_destination_entry> &dests,
                                   const crypto::hash &payment_id, uint64_t change_amount, uint32_t subaddr_account,
                                   const std::set<uint32_t> &subaddr_indices)
  {
    unconfirmed_transfer_details &utd = m_unconfirmed_txs[txid];
    utd.m_amount_in = amount_in;
    utd.m_amount_out = change_amount;
    for (const cryptonote::tx_destination_entry &d : dests)
      utd.m_amount_out += d.amount;
    utd.m_change = change_amount;
    utd.m_sent_time = seconds_since_epoch();
    utd.m_tx = static_cast<const cryptonote::transaction_prefix &>(tx);
    utd.m_dests = dests;
    utd.m_payment_id = payment_id;
    utd.m_state = unconfirmed_transfer_details::pending;
    utd.m_timestamp = seconds_since_epoch();
    utd.m_subaddr_account = subaddr_account;
    utd.m_subaddr_indices = subaddr_indices;
    // Recording the same transaction again must not list its rings twice.
    utd.m_rings.clear();
    append_rings(tx, utd.m_rings);
  }

  bool wallet2::remove_rings(const cryptonote::transaction_prefix &tx)
  {
    if (!m_ringdb)
      return false;
    try
    {
      const crypto::chacha_key key = get_ringdb_key();
      return m_ringdb->remove_rings_of_tx(key, tx);
    }
    catch (const std::exception &)
    {
      return false;
    }
  }

  namespace
  {
    // Brings the spent marks of the owned outputs that `tx` consumes in line
    // with `spent`. The position logged is the input's within the transaction.
    //
    // Freeing takes back only marks without a height, the ones a record of
    // ours or the pool set. A mark with a height is a spend seen in a block,
    // maybe by another transaction of the same output (another copy of the
    // wallet sent it): that block is already processed and would never mark
    // it again, so freeing it would count the output in the balance for good
    // and have every later spend of it refused. A detach clears such a mark
    // when its block goes.
    void reset_spent_marks(wallet2 &w, const cryptonote::transaction_prefix &tx, bool spent)
    {
      for (size_t i = 0; i < tx.vin.size(); ++i)
      {
        if (tx.vin[i].type() != typeid(cryptonote::txin_to_key))
          continue;
        const crypto::key_image &ki = boost::get<cryptonote::txin_to_key>(tx.vin[i]).k_image;
        const auto found = w.m_key_images.find(ki);
        if (found == w.m_key_images.end())
          continue;
        const size_t idx = found->second;
        if (idx >= w.m_transfers.size())
          continue;
        const wallet2::transfer_details &td = w.m_transfers[idx];
        if (td.m_key_image != ki || td.m_spent == spent)
          continue;
        if (!spent && td.m_spent_height != 0)
          continue;
        MINFO("Resetting spent status for output " << i << ": " << ki << " (spent=" << (spent ? 1 : 0) << ")");
        if (spent)
          w.set_spent(idx, 0);
        else
          w.set_unspent(idx);
      }
    }
  }

  void wallet2::process_unconfirmed_transfer(bool incremental, const crypto::hash &txid,
                                             wallet2::unconfirmed_transfer_details &tx_details, bool seen_in_pool,
                                             std::chrono::system_clock::time_point now, bool refreshed)
  {
    if (seen_in_pool)
    {
      if (tx_details.m_state != unconfirmed_transfer_details::pending_in_pool)
      {
        tx_details.m_state = unconfirmed_transfer_details::pending_in_pool;
        MINFO("Pending txid " << txid << " seen in pool, marking as pending in pool");
      }
      // Also for a record that had failed: it is back, so are its spends.
      reset_spent_marks(*this, tx_details.m_tx, true);
      return;
    }

    // Incremental data lists only what was added since the last query, so a
    // transaction missing from it may well still be in the pool.
    if (!incremental && tx_details.m_state == unconfirmed_transfer_details::pending_in_pool)
    {
      tx_details.m_state = unconfirmed_transfer_details::pending;
      MINFO("Already seen txid " << txid << " vanished from pool, marking as pending");
    }

    // Only a wallet at the top of the chain knows the transaction was not mined.
    if (tx_details.m_state == unconfirmed_transfer_details::pending && refreshed &&
        now > failure_deadline(tx_details.m_sent_time))
    {
      MINFO("Pending txid " << txid << " not in pool after " << unconfirmed_tx_fail_after.count()
                            << " seconds, marking as failed");
      tx_details.m_state = unconfirmed_transfer_details::failed;
      reset_spent_marks(*this, tx_details.m_tx, false);
    }
  }

  void wallet2::process_unconfirmed(const crypto::hash &txid, const cryptonote::transaction &tx, uint64_t height)
  {
    (void)tx;
    if (m_unconfirmed_txs.empty())
      return;
    const auto unconf_it = m_unconfirmed_txs.find(txid);
    if (unconf_it == m_unconfirmed_txs.end())
      return;

    if (m_store_tx_info)
    {
      try
      {
        m_confirmed_txs.emplace(txid, confirmed_transfer_details(unconf_it->second, height));
      }
      catch (const std::exception &)
      {
        // The record goes anyway: a mined transaction never stays pending.
        MWARNING("Failed to add outgoing transaction to confirmed transaction map");
      }
    }
    m_unconfirmed_txs.erase(unconf_it);
  }
}
