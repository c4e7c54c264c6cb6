// What one transaction, mined or in the pool, means to the wallet. Block
// processing, the pool code, background-cache merging and the re-scan of
// chosen transactions all come through process_new_transaction; its phases
// share one working state and run in a fixed order: outputs under each
// transaction public key (with the received outputs of each key), inputs,
// the outgoing records, and last the payments and tx-notify.
#include "wallet/wallet2.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "common/perf_timer.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "ringct/rctOps.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#include "memwipe.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // A derivation that failed becomes the identity point: it matches no
    // output, so the outputs sent under that key are simply not found.
    void set_identity(crypto::key_derivation &derivation)
    {
      static_assert(sizeof(derivation) == sizeof(rct::key), "a derivation is a 32-byte point");
      const rct::key identity = rct::identity();
      std::memcpy(&derivation, identity.bytes, sizeof(derivation));
    }

    // The device's mode goes back to normal however the derivations end.
    class parse_mode_guard
    {
    public:
      explicit parse_mode_guard(hw::device &hwdev) : m_hwdev(hwdev)
      {
        m_hwdev.set_mode(hw::device::TRANSACTION_PARSE);
      }
      ~parse_mode_guard() { m_hwdev.set_mode(hw::device::NONE); }
      parse_mode_guard(const parse_mode_guard &) = delete;
      parse_mode_guard &operator=(const parse_mode_guard &) = delete;

    private:
      hw::device &m_hwdev;
    };

    // Every scan record holds a secret key, and a new secret pins its memory
    // page (a system call each way). A fresh set per transaction spent the
    // apply phase of a scan in mlock, so each thread keeps one set and lends
    // it to the transaction in hand; the secrets are wiped when it comes back.
    class scan_info_loan
    {
    public:
      scan_info_loan(std::vector<wallet2::tx_scan_info_t> &borrower, size_t count) : m_borrower(borrower)
      {
        m_borrower.swap(pool());
        if (m_borrower.size() < count)
          m_borrower.resize(count);
        // Shrinking ends only the records past the count; the first one keeps
        // their page pinned for the next transaction.
        m_borrower.resize(count);
        for (wallet2::tx_scan_info_t &info : m_borrower)
          reset(info);
      }
      ~scan_info_loan()
      {
        for (wallet2::tx_scan_info_t &info : m_borrower)
          memwipe(&info.in_ephemeral.sec, sizeof(info.in_ephemeral.sec));
        pool().swap(m_borrower);
      }
      scan_info_loan(const scan_info_loan &) = delete;
      scan_info_loan &operator=(const scan_info_loan &) = delete;

    private:
      static std::vector<wallet2::tx_scan_info_t> &pool()
      {
        static thread_local std::vector<wallet2::tx_scan_info_t> records;
        return records;
      }
      static void reset(wallet2::tx_scan_info_t &info)
      {
        info.in_ephemeral.pub = crypto::null_pkey;
        memwipe(&info.in_ephemeral.sec, sizeof(info.in_ephemeral.sec));
        info.ki = crypto::key_image{};
        info.mask = rct::key{};
        info.amount = 0;
        info.money_transfered = 0;
        info.error = true;
        info.received = boost::none;
      }

      std::vector<wallet2::tx_scan_info_t> &m_borrower;
    };
  }

  void wallet2::process_new_transaction(const crypto::hash &txid, const cryptonote::transaction &tx,
                                        const std::vector<uint64_t> &o_indices, uint64_t height, uint8_t block_version,
                                        uint64_t ts, bool miner_tx, bool pool, bool double_spend_seen,
                                        const tx_cache_data &tx_cache_data,
                                        std::map<std::pair<uint64_t, uint64_t>, size_t> *output_tracker_cache,
                                        bool ignore_callbacks)
  {
    // Named once: every transaction of a scan passes here.
    static const std::string timer_name = "process_new_transaction";
    static const std::string timer_category = "perf." CORVAN_DEFAULT_LOG_CATEGORY;
    tools::LoggingPerformanceTimer timer(timer_name, timer_category, 1000000, tools::performance_timer_log_level);
    const process_tx_args args{txid,     tx,   o_indices,         height,               block_version,   ts,
                               miner_tx, pool, double_spend_seen, output_tracker_cache, ignore_callbacks};
    process_tx_state state;
    process_new_transaction(args, tx_cache_data, state);
  }

  void wallet2::process_new_transaction(const process_tx_args &args, const tx_cache_data &tx_cache_data,
                                        process_tx_state &state)
  {
    const crypto::hash &txid = args.txid;
    const cryptonote::transaction &tx = args.tx;
    const uint64_t height = args.height;
    const bool miner_tx = args.miner_tx;
    const bool pool = args.pool;
    const bool ignore_callbacks = args.ignore_callbacks;
    state.rollback.begin(*this, txid);

    // A sent transaction that is now mined leaves the unconfirmed list first.
    if (!miner_tx && !pool)
      process_unconfirmed(txid, tx, height);

    if (!tx_cache_data.tx_extra_fields.empty())
    {
      state.tx_extra_fields = tx_cache_data.tx_extra_fields;
    }
    else if (!cryptonote::parse_tx_extra(tx.extra, state.tx_extra_fields))
    {
      // What could be parsed is still used.
      LOG_PRINT_L0("Transaction extra has unsupported format: " << txid);
    }

    const scan_info_loan scan_records(state.tx_scan_info, tx.vout.size());
    state.output_found.assign(tx.vout.size(), false);

    std::vector<tx_scan_info_t> &tx_scan_info = state.tx_scan_info;
    std::unordered_map<cryptonote::subaddress_index, uint64_t> &tx_money_got_in_outs = state.tx_money_got_in_outs;
    std::unordered_map<cryptonote::subaddress_index, amounts_container> &tx_amounts_individual_outs =
        state.tx_amounts_individual_outs;
    hw::device &hwdev = m_account.get_device();
    const cryptonote::account_keys &keys = m_account.get_keys();

    while (!tx.vout.empty())
    {
      cryptonote::tx_extra_pub_key pub_key_field;
      const bool key_found = cryptonote::find_tx_extra_field_by_type(state.tx_extra_fields, pub_key_field, state.pk_index);
      ++state.pk_index;
      const size_t pk_index = state.pk_index;
      if (!key_found)
      {
        if (pk_index > 1)
          break; // every key has been tried
        LOG_PRINT_L0("Public key wasn't found in the transaction extra. Skipping transaction " << txid);
        if (!ignore_callbacks && m_callback)
          m_callback->on_skip_transaction(height, txid, tx);
        break;
      }
      if (!tx_cache_data.primary.empty())
      {
        WALLET_THROW_IF(tx_cache_data.primary.size() < pk_index ||
                            pub_key_field.pub_key != tx_cache_data.primary[pk_index - 1].pkey,
                        error::wallet_internal_error, "tx_cache_data is out of sync");
      }
      state.tx_pub_key = pub_key_field.pub_key;
      const crypto::public_key &tx_pub_key = state.tx_pub_key;
      state.num_vouts_received = 0;
      state.outs.clear();
      size_t tested_against = m_subaddresses.size();

      crypto::key_derivation derivation;
      std::vector<crypto::public_key> additional_tx_pub_keys;
      std::vector<crypto::key_derivation> additional_derivations;
      const is_out_data *cached = nullptr;
      if (!tx_cache_data.primary.empty())
      {
        cached = &tx_cache_data.primary[pk_index - 1];
        derivation = cached->derivation;
        if (pk_index == 1)
        {
          for (const is_out_data &additional : tx_cache_data.additional)
          {
            additional_tx_pub_keys.push_back(additional.pkey);
            additional_derivations.push_back(additional.derivation);
          }
        }
      }
      else
      {
        std::lock_guard<hw::device> lock(hwdev);
        parse_mode_guard mode(hwdev);
        if (!hwdev.generate_key_derivation(tx_pub_key, keys.m_view_secret_key, derivation))
        {
          MWARNING("Failed to generate key derivation from tx pubkey in " << txid << ", skipping");
          set_identity(derivation);
        }
        cryptonote::tx_extra_additional_pub_keys additional_field;
        if (pk_index == 1 && cryptonote::find_tx_extra_field_by_type(state.tx_extra_fields, additional_field) &&
            !additional_field.data.empty())
        {
          additional_tx_pub_keys = additional_field.data;
          for (const crypto::public_key &additional_key : additional_tx_pub_keys)
          {
            additional_derivations.push_back(crypto::key_derivation{});
            if (!hwdev.generate_key_derivation(additional_key, keys.m_view_secret_key, additional_derivations.back()))
            {
              MWARNING("Failed to generate key derivation from additional tx pubkey in " << txid << ", skipping");
              set_identity(additional_derivations.back());
            }
          }
        }
      }

      // An owned output: the device may conceal its derivation, then the
      // scan takes its key image and amount.
      const auto scan_owned = [&](size_t i, bool as_miner_tx) {
        hwdev.conceal_derivation(tx_scan_info[i].received->derivation, tx_pub_key, additional_tx_pub_keys, derivation,
                                 additional_derivations);
        scan_output(tx, as_miner_tx, tx_pub_key, i, tx_scan_info[i], state.num_vouts_received, tx_money_got_in_outs,
                    state.outs, pool);
        if (!tx_scan_info[i].error)
          tx_amounts_individual_outs[tx_scan_info[i].received->index].push_back(tx_scan_info[i].money_transfered);
      };

      // Every output not yet attributed, with the batch's answers where
      // they stand (none: each tested against the whole table).
      const auto scan_unattributed = [&](const is_out_data *answers) {
        for (size_t i = 0; i < tx.vout.size(); ++i)
        {
          check_acc_out_precomp(tx.vout[i], derivation, additional_derivations, i, answers, tx_scan_info[i],
                                state.output_found[i]);
          WALLET_THROW_IF(tx_scan_info[i].error, error::acc_outs_lookup_error, tx, tx_pub_key, keys);
          if (tx_scan_info[i].received)
          {
            std::lock_guard<hw::device> lock(hwdev);
            hwdev.set_mode(hw::device::NONE);
            scan_owned(i, miner_tx);
          }
        }
      };

      if (miner_tx && m_refresh_type == RefreshNoCoinbase)
      {
        // The coinbase is not scanned at all.
      }
      else if (miner_tx && m_refresh_type == RefreshOptimizeCoinbase && tx.version <= 1)
      {
        // The whole coinbase goes to one address: when output 0 is not ours,
        // no other output is.
        check_acc_out_precomp(tx.vout[0], derivation, additional_derivations, 0, cached, tx_scan_info[0],
                              state.output_found[0]);
        WALLET_THROW_IF(tx_scan_info[0].error, error::acc_outs_lookup_error, tx, tx_pub_key, keys);
        if (tx_scan_info[0].received)
        {
          for (size_t i = 1; i < tx.vout.size(); ++i)
            check_acc_out_precomp(tx.vout[i], derivation, additional_derivations, i, cached, tx_scan_info[i],
                                  state.output_found[i]);
          std::lock_guard<hw::device> lock(hwdev);
          hwdev.set_mode(hw::device::NONE);
          for (size_t i = 0; i < tx.vout.size(); ++i)
          {
            WALLET_THROW_IF(tx_scan_info[i].error, error::acc_outs_lookup_error, tx, tx_pub_key, keys);
            if (tx_scan_info[i].received)
              scan_owned(i, true);
          }
        }
      }
      else
      {
        scan_unattributed(cached);
      }

      if (!state.outs.empty() && state.num_vouts_received > 0)
        process_received_outputs(args, state);

      // What this key paid may have moved the lookahead window on: the
      // outputs it left were tested against the narrower table, and one of
      // them may pay a subaddress that the table reaches now. They are
      // tested again, each round against the whole table, until a round
      // adds no subaddress.
      while (m_subaddresses.size() != tested_against)
      {
        tested_against = m_subaddresses.size();
        state.num_vouts_received = 0;
        state.outs.clear();
        scan_unattributed(nullptr);
        if (!state.outs.empty() && state.num_vouts_received > 0)
          process_received_outputs(args, state);
      }
    }

    WALLET_THROW_IF(tx_money_got_in_outs.size() != tx_amounts_individual_outs.size(), error::wallet_internal_error,
                    "Inconsistent size of output arrays");

    process_spent_inputs(args, state);
    process_outgoing_phase(args, state);
    process_incoming_payments(args, state);
  }

  // ---------------------------------------------------------------- rollback

  namespace
  {
    template <class MAP, class LOG>
    void keep_entry(const MAP &map, const typename MAP::key_type &key, LOG &log)
    {
      const auto it = map.find(key);
      log.emplace_back(key, it == map.end() ? boost::none : boost::optional<size_t>(it->second));
    }

    // Latest change first: an entry changed twice ends as it was before the first.
    template <class MAP, class LOG>
    void put_back(MAP &map, const LOG &log)
    {
      for (auto it = log.rbegin(); it != log.rend(); ++it)
      {
        if (it->second)
          map[it->first] = *it->second;
        else
          map.erase(it->first);
      }
    }

    template <class MAP, class VALUE>
    void put_back(MAP &map, const crypto::hash &txid, const boost::optional<VALUE> &before)
    {
      if (before)
        map[txid] = *before;
      else
        map.erase(txid);
    }
  }

  void wallet2::tx_rollback::begin(const wallet2 &w, const crypto::hash &txid)
  {
    m_begun = true;
    m_txid = txid;
    m_transfer_count = w.m_transfers.size();
    const auto unconfirmed = w.m_unconfirmed_txs.find(txid);
    if (unconfirmed != w.m_unconfirmed_txs.end())
      m_unconfirmed = unconfirmed->second;
    const auto confirmed = w.m_confirmed_txs.find(txid);
    if (confirmed != w.m_confirmed_txs.end())
      m_confirmed = confirmed->second;
    m_background_tx_held = w.m_background_sync_data.txs.count(txid) != 0;
  }

  void wallet2::tx_rollback::keep_transfer(const wallet2 &w, size_t idx)
  {
    // A record the transaction appended goes as a whole.
    if (!m_begun || idx >= m_transfer_count || idx >= w.m_transfers.size())
      return;
    for (const auto &kept : m_transfers)
      if (kept.first == idx)
        return;
    m_transfers.emplace_back(idx, w.m_transfers[idx]);
  }

  void wallet2::tx_rollback::keep_key_image(const wallet2 &w, const crypto::key_image &ki)
  {
    if (m_begun)
      keep_entry(w.m_key_images, ki, m_key_images);
  }

  void wallet2::tx_rollback::keep_pub_key(const wallet2 &w, const crypto::public_key &pk)
  {
    if (m_begun)
      keep_entry(w.m_pub_keys, pk, m_pub_keys);
  }

  void wallet2::tx_rollback::keep_tracker_entry(const std::map<std::pair<uint64_t, uint64_t>, size_t> &tracker,
                                                const std::pair<uint64_t, uint64_t> &key)
  {
    if (m_begun)
      keep_entry(tracker, key, m_tracker);
  }

  void wallet2::tx_rollback::keep_subaddresses(const wallet2 &w)
  {
    if (!m_begun || m_subaddress_tables)
      return;
    m_subaddress_tables = subaddress_tables{w.m_subaddresses, w.m_subaddress_labels, w.m_account_tags};
  }

  void wallet2::tx_rollback::undo(wallet2 &w, std::map<std::pair<uint64_t, uint64_t>, size_t> *tracker) const
  {
    if (!m_begun)
      return;
    for (const auto &kept : m_transfers)
      w.m_transfers[kept.first] = kept.second;
    if (w.m_transfers.size() > m_transfer_count)
      w.m_transfers.erase(w.m_transfers.begin() + m_transfer_count, w.m_transfers.end());
    put_back(w.m_key_images, m_key_images);
    put_back(w.m_pub_keys, m_pub_keys);
    // The tracker outlives the transaction: an entry left there would name
    // whatever output takes the index next.
    if (tracker)
      put_back(*tracker, m_tracker);
    if (m_subaddress_tables)
    {
      w.m_subaddresses = m_subaddress_tables->subaddresses;
      w.m_subaddress_labels = m_subaddress_tables->labels;
      w.m_account_tags = m_subaddress_tables->account_tags;
    }
    put_back(w.m_unconfirmed_txs, m_txid, m_unconfirmed);
    put_back(w.m_confirmed_txs, m_txid, m_confirmed);
    if (!m_background_tx_held)
      w.m_background_sync_data.txs.erase(m_txid);
  }

  // ---------------------------------------------------------------- outgoing

  // The wallet sees only the inputs it owns. When it owns part of them,
  // what it spent minus what the outputs state (or minus the RingCT fee)
  // may be negative: such a value stands for nothing, so it is 0 instead of
  // a wrapped huge amount.
  void wallet2::process_outgoing_phase(const process_tx_args &args, process_tx_state &state)
  {
    const cryptonote::transaction &tx = args.tx;
    if (args.miner_tx)
    {
      state.fee = 0;
    }
    else if (tx.version == 1)
    {
      const uint64_t outs_amount = cryptonote::get_outs_money_amount(tx);
      state.fee = state.spent_total > outs_amount ? state.spent_total - outs_amount : 0;
    }
    else
    {
      state.fee = tx.rct_signatures.txnFee;
    }

    if (state.spent_total == 0)
      return;
    // Every owned input set the account, so it is set whenever something was spent.
    const uint32_t subaddr_account = state.subaddr_account.value_or(0);

    uint64_t self_received = 0;
    for (const auto &received : state.tx_money_got_in_outs)
      if (received.first.major == subaddr_account)
        self_received += received.second;

    if (!args.pool)
    {
      process_outgoing(args.txid, tx, args.height, args.block_timestamp, state.spent_total, self_received,
                       subaddr_account, state.subaddr_indices);
      // Everything came back but the fee: all of the change is known.
      if (self_received <= state.spent_total && state.fee == state.spent_total - self_received)
        m_confirmed_txs[args.txid].m_change = self_received;
      return;
    }

    // A transaction this wallet sent is already there with its full data.
    if (m_unconfirmed_txs.find(args.txid) != m_unconfirmed_txs.end())
      return;

    // Back in the pool from a block the wallet still holds: the node's chain
    // has gone shorter under the wallet. The confirmed record knows what the
    // sender knew (destinations, payment id, change), and once the block is
    // detached the pending record is all that is left of the transfer.
    const auto confirmed = m_confirmed_txs.find(args.txid);
    if (confirmed != m_confirmed_txs.end())
    {
      const confirmed_transfer_details &ctd = confirmed->second;
      // A record that could not learn its change says so with all ones.
      const uint64_t change = ctd.m_change != std::numeric_limits<uint64_t>::max() ? ctd.m_change : self_received;
      pend_confirmed_transfer(args.txid, tx, ctd, change);
      return;
    }

    add_unconfirmed_tx(args.txid, tx, state.spent_total, std::vector<cryptonote::tx_destination_entry>(),
                       unencrypted_payment_id(tx), self_received, subaddr_account, state.subaddr_indices);
    const auto it = m_unconfirmed_txs.find(args.txid);
    if (it == m_unconfirmed_txs.end())
      return;
    if (tx.version == 1)
      it->second.m_amount_out = cryptonote::get_outs_money_amount(tx);
    else
      it->second.m_amount_out = state.spent_total > tx.rct_signatures.txnFee ? state.spent_total - tx.rct_signatures.txnFee : 0;
  }
}
