// Spent marks of owned outputs, and the input phase of transaction processing:
// inputs whose key image is ours spend an owned output; rings that merely
// contain an owned output are recorded as its uses.
//
// A mark at height 0 is a spend not (yet) in a block: a pool transaction or
// one of our own still unconfirmed. The strict reading counts only spends in
// a block, the loose one counts both; m_spent false always goes with height 0.
#include "wallet/wallet2.h"

#include <stdexcept>

#include "common/perf_timer.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // A position past the owned outputs is the caller's fault, not the
    // wallet's state: a plain runtime_error, not a tools::error.
    void check_transfer_index(size_t idx, size_t size)
    {
      if (idx >= size)
      {
        MERROR("Invalid index");
        throw std::runtime_error("Invalid index");
      }
    }
  }

  void wallet2::set_spent(size_t idx, uint64_t height)
  {
    check_transfer_index(idx, m_transfers.size());
    transfer_details &td = m_transfers[idx];
    LOG_PRINT_L2("Setting SPENT at " << height << ": ki " << td.m_key_image << ", amount "
                                     << cryptonote::print_money(td.m_amount));
    td.m_spent = true;
    td.m_spent_height = height;
  }

  void wallet2::set_unspent(size_t idx)
  {
    check_transfer_index(idx, m_transfers.size());
    transfer_details &td = m_transfers[idx];
    LOG_PRINT_L2("Setting UNSPENT: ki " << td.m_key_image << ", amount " << cryptonote::print_money(td.m_amount));
    td.m_spent = false;
    td.m_spent_height = 0;
  }

  bool wallet2::is_spent(const transfer_details &td, bool strict) const
  {
    if (strict)
      return td.m_spent && td.m_spent_height > 0;
    return td.m_spent;
  }

  bool wallet2::is_spent(size_t idx, bool strict) const
  {
    check_transfer_index(idx, m_transfers.size());
    return is_spent(m_transfers[idx], strict);
  }

  // ------------------------------------------------------------- inputs

  void wallet2::process_spent_inputs(const process_tx_args &args, process_tx_state &state)
  {
    for (const cryptonote::txin_v &in : args.tx.vin)
    {
      if (in.type() != typeid(cryptonote::txin_to_key))
        continue;
      const cryptonote::txin_to_key &in_to_key = boost::get<cryptonote::txin_to_key>(in);
      const auto it = m_key_images.find(in_to_key.k_image);
      if (it == m_key_images.end())
      {
        if (args.pool)
          continue;
        if (m_track_uses || m_background_syncing)
          track_output_uses(args, state, in_to_key);
        continue;
      }

      WALLET_THROW_IF(it->second >= m_transfers.size(), error::wallet_internal_error,
                      std::string("Key images cache contains illegal transfer offset: ") +
                          std::to_string(it->second) + " m_transfers.size() = " + std::to_string(m_transfers.size()));
      const size_t k = it->second;
      state.rollback.keep_transfer(*this, k);
      transfer_details &td = m_transfers[k];

      // A pre-RingCT input states its amount; a record that disagrees takes
      // the amount the chain accepted.
      if (in_to_key.amount > 0 && in_to_key.amount != td.m_amount)
      {
        MERROR("Inconsistent amount in tx input: got " << cryptonote::print_money(in_to_key.amount) << ", expected "
                                                       << cryptonote::print_money(td.m_amount));
        td.m_amount = in_to_key.amount;
      }
      state.spent_total += td.m_amount;
      if (state.subaddr_account && *state.subaddr_account != td.m_subaddr_index.major)
        MERROR("spent funds are from different subaddress accounts; count of incoming/outgoing payments will be incorrect");
      state.subaddr_indices.insert(td.m_subaddr_index.minor);
      LOG_PRINT_L0("Spent money: " << cryptonote::print_money(td.m_amount) << ", with tx: " << args.txid);
      set_spent(k, args.height);
      if (args.pool)
      {
        state.subaddr_account = td.m_subaddr_index.major;
        continue;
      }
      if (!args.ignore_callbacks && m_callback)
        m_callback->on_money_spent(args.height, args.txid, args.tx, td.m_amount, args.tx, td.m_subaddr_index);
      if (m_background_syncing)
        capture_background_sync_tx(args, "Adding spent tx ");
      state.subaddr_account = m_transfers[k].m_subaddr_index.major;
      if (m_track_uses)
        track_output_uses(args, state, in_to_key);
    }
  }

  // Background sync sees spends only as key images it cannot compute:
  // every transaction that might concern the wallet is kept for the scan
  // that follows with the spend key.
  void wallet2::capture_background_sync_tx(const process_tx_args &args, const char *reason)
  {
    if (!m_background_syncing || m_background_sync_data.txs.count(args.txid))
      return;
    background_synced_tx_t entry;
    entry.index_in_background_sync_data = m_background_sync_data.txs.size();
    entry.tx = args.tx;
    entry.output_indices = args.o_indices;
    entry.height = args.height;
    entry.block_timestamp = args.block_timestamp;
    entry.double_spend_seen = args.double_spend_seen;
    LOG_PRINT_L2(reason << args.txid << " to background sync data (idx=" << entry.index_in_background_sync_data
                        << ")");
    m_background_sync_data.txs.emplace(args.txid, std::move(entry));
  }

  // Both paths match a ring member on the pair (index-space amount, global
  // index): global indices count per amount, so a ring of one amount never
  // names an output of another. RingCT outputs, and the clear-amount miner
  // outputs that are counted with them, live in the space of amount 0.
  void wallet2::track_output_uses(const process_tx_args &args, process_tx_state &state,
                                  const cryptonote::txin_to_key &in)
  {
    tools::LoggingPerformanceTimer timer("track_uses", "perf." CORVAN_DEFAULT_LOG_CATEGORY, 1000000,
                                         tools::performance_timer_log_level);
    const std::vector<uint64_t> offsets = cryptonote::relative_output_offsets_to_absolute(in.key_offsets);

    const auto use = [&](size_t idx) {
      WALLET_THROW_IF(idx >= m_transfers.size(), error::wallet_internal_error, "Output tracker cache index out of range");
      state.rollback.keep_transfer(*this, idx);
      transfer_details &td = m_transfers[idx];
      if (m_track_uses)
        td.m_uses.push_back(std::make_pair(args.height, args.txid));
      if (m_background_syncing && !td.m_key_image_known)
        capture_background_sync_tx(args, "Adding plausible spent tx ");
    };

    if (args.output_tracker_cache)
    {
      for (const uint64_t offset : offsets)
      {
        const auto hit = args.output_tracker_cache->find(std::make_pair(in.amount, offset));
        if (hit != args.output_tracker_cache->end())
          use(hit->second);
      }
      return;
    }

    for (size_t idx = 0; idx < m_transfers.size(); ++idx)
    {
      const transfer_details &td = m_transfers[idx];
      const uint64_t index_amount = td.m_rct ? 0 : td.m_amount;
      if (index_amount != in.amount)
        continue;
      for (const uint64_t offset : offsets)
        if (offset == td.m_global_output_index)
          use(idx);
    }
  }
}
