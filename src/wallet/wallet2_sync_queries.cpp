// Questions answered from what synchronisation has built: totals over all
// accounts, whether one owned output can be spent yet, the outgoing transfers
// by height and account, and the chain height at which a date begins.
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>

#include "cryptonote_basic/block_utils.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Daemons before this RPC version cannot serve blocks by height.
    constexpr uint32_t min_rpc_version_for_date_lookup = (1u << 16) | 6u;

    // A block within this many seconds before the date is close enough.
    constexpr uint64_t date_lookup_slack_seconds = 2 * 24 * 60 * 60;
    // Blocks between the bounds at which the bisection stops (about two days).
    constexpr uint64_t date_lookup_block_window = 1440;

    // The outgoing-transfer filter: an absent account or an empty set of minor
    // indices leaves that side open.
    bool passes_account_filter(uint32_t record_account, const std::set<uint32_t> &record_indices,
                               const boost::optional<uint32_t> &subaddr_account,
                               const std::set<uint32_t> &subaddr_indices)
    {
      // An absent account passes every record here, and the minor indices below are then matched
      // whichever account the record belongs to.
      if (subaddr_account && *subaddr_account != record_account)
        return false;
      if (subaddr_indices.empty())
        return true;
      // One shared index is enough: a record that used {0, 3} passes a filter of {3, 5} through 3.
      // A record with no indices fails any filter that names some.
      for (uint32_t minor : record_indices)
        if (subaddr_indices.count(minor) != 0)
          return true;
      return false;
    }
  }

  // Walks the major accounts by their rows in m_subaddress_labels and adds up the per-subaddress
  // amounts of each. `strict` goes through unchanged, so the total follows the same rule as the
  // single-account balance.
  uint64_t wallet2::balance_all(bool strict) const
  {
    uint64_t total = 0;
    for (uint32_t account = 0; account < m_subaddress_labels.size(); ++account)
    {
      if (m_light_wallet)
      {
        total += m_light_wallet_balance;
        continue;
      }
      for (const auto &entry : balance_per_subaddress(account, strict))
        total += entry.second;
    }
    return total;
  }

  // The amounts are summed, but the two waits are the longest of any account, since accounts
  // unlock side by side: waits of 3, 10 and 0 blocks give 10, not 13. Either pointer may be null
  // when the caller has no use for that wait.
  uint64_t wallet2::unlocked_balance_all(bool strict, uint64_t *blocks_to_unlock, uint64_t *time_to_unlock)
  {
    // The loop only ever raises these values, so they must start from 0 and not from whatever the
    // caller left in them.
    if (blocks_to_unlock)
      *blocks_to_unlock = 0;
    if (time_to_unlock)
      *time_to_unlock = 0;

    uint64_t total = 0;
    for (uint32_t account = 0; account < m_subaddress_labels.size(); ++account)
    {
      if (m_light_wallet)
      {
        total += m_light_wallet_unlocked_balance;
        continue;
      }
      // Fresh per account, so that one account's wait is compared with the running maximum instead
      // of overwriting it.
      uint64_t account_blocks = 0, account_time = 0;
      total += unlocked_balance(account, strict, blocks_to_unlock ? &account_blocks : nullptr,
                                time_to_unlock ? &account_time : nullptr);
      if (blocks_to_unlock && account_blocks > *blocks_to_unlock)
        *blocks_to_unlock = account_blocks;
      if (time_to_unlock && account_time > *time_to_unlock)
        *time_to_unlock = account_time;
    }
    return total;
  }

  // Takes the unlock time and the block height from the record and leaves the decision to the
  // overload that works on those two values.
  bool wallet2::is_transfer_unlocked(const transfer_details &td)
  {
    return is_transfer_unlocked(td.m_tx.unlock_time, td.m_block_height);
  }

  // Appends to the caller's list without clearing it, so results of several calls can be gathered
  // in one list.
  void wallet2::get_payments_out(
      std::list<std::pair<crypto::hash, wallet2::confirmed_transfer_details>> &confirmed_payments,
      uint64_t min_height, uint64_t max_height, const boost::optional<uint32_t> &subaddr_account,
      const std::set<uint32_t> &subaddr_indices) const
  {
    for (const auto &entry : m_confirmed_txs)
    {
      const confirmed_transfer_details &ctd = entry.second;
      // The lower bound is exclusive and the upper inclusive: 100 and 200 select heights 101 to
      // 200. A caller can therefore pass the last height it has handled as the next minimum
      // without seeing a transfer twice.
      if (ctd.m_block_height <= min_height || ctd.m_block_height > max_height)
        continue;
      if (!passes_account_filter(ctd.m_subaddr_account, ctd.m_subaddr_indices, subaddr_account, subaddr_indices))
        continue;
      confirmed_payments.push_back(entry);
    }
  }

  // Works like get_payments_out but takes no height range, as these transfers are not in a block
  // yet. It also appends without clearing.
  void wallet2::get_unconfirmed_payments_out(
      std::list<std::pair<crypto::hash, wallet2::unconfirmed_transfer_details>> &unconfirmed_payments,
      const boost::optional<uint32_t> &subaddr_account, const std::set<uint32_t> &subaddr_indices) const
  {
    for (const auto &entry : m_unconfirmed_txs)
    {
      const unconfirmed_transfer_details &utd = entry.second;
      if (!passes_account_filter(utd.m_subaddr_account, utd.m_subaddr_indices, subaddr_account, subaddr_indices))
        continue;
      unconfirmed_payments.push_back(entry);
    }
  }

  // Replaces the whole record instead of merging into it. Feeding back a list that
  // get_payments_out narrowed by height or account would drop every other confirmed transfer.
  void wallet2::set_payments_out(
      const std::list<std::pair<crypto::hash, confirmed_transfer_details>> &confirmed_payments)
  {
    m_confirmed_txs.clear();
    for (const auto &entry : confirmed_payments)
      m_confirmed_txs.insert(entry);
  }

  // Bisects the chain by block timestamp, asking the daemon for three blocks a round. The answer
  // is approximate and leans early, so a scan from it starts before the date. Every failure is
  // thrown as std::runtime_error.
  uint64_t wallet2::get_blockchain_height_by_date(uint16_t year, uint8_t month, uint8_t day)
  {
    uint32_t version = 0;
    if (!check_connection(&version, nullptr, 200000))
      throw std::runtime_error("failed to connect to daemon: " + get_daemon_address());
    if (version < min_rpc_version_for_date_lookup)
      throw std::runtime_error("this function requires RPC version 1.6 or higher");
    if (day < 1 || day > 31 || month < 1 || month > 12)
      throw std::runtime_error("month or day out of range");

    // tm counts years from 1900 and months from 0, so 15 March 2021 becomes 121, 2, 15. The zeroed
    // hour, minute and second give midnight.
    std::tm date = {};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_isdst = 0;
    // Midnight at the start of the day, in the user's local time.
    const uint64_t target = static_cast<uint64_t>(std::mktime(&date));

    std::string err;
    const uint64_t height = get_daemon_blockchain_height(err);
    // The height call reports failure through `err`, so this must be checked before `height` sets
    // the upper bound.
    if (!err.empty())
      throw std::runtime_error("failed to get blockchain height");

    uint64_t low = 0;
    uint64_t high = height - 1;
    // After a round that does not return, `low` is a block before the date and `high` one at or
    // after it. The gap halves each time: from 100000 it falls to about 781 in seven rounds, which
    // is inside the window.
    while (true)
    {
      const uint64_t mid = (low + high) / 2;
      cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req;
      cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res;
      // The order matters, as the reply is read by position: low, mid, high. Neighbouring bounds
      // repeat a height, and three blocks are still expected back.
      req.heights = {low, mid, high};
      bool r = false;
      {
        // Held from reading the credits until the cost check, so that another call under this
        // mutex cannot change the balance in between.
        const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
        const uint64_t pre_call_credits = m_rpc_payment_state.credits;
        req.client = get_client_signature();
        r = larch::net_utils::invoke_http_bin("/getblocks_by_height.bin", req, res, *m_http_client, rpc_timeout,
                                              "POST", wallet_conversion_log_category);
        if (r && res.status == cryptonote::CORE_RPC_STATUS_OK)
          check_rpc_cost("/getblocks_by_height.bin", res.credits, pre_call_credits, 3 * 0.05);
      }

      if (!r || res.status != cryptonote::CORE_RPC_STATUS_OK)
      {
        std::string message = "failed to get blocks by heights: ";
        for (uint64_t h : req.heights)
          message += std::to_string(h) + ' ';
        message += "\nreason: ";
        if (!r)
          message += "possibly lost connection to daemon";
        else if (res.status == cryptonote::CORE_RPC_STATUS_BUSY)
          message += "daemon is busy";
        else
          message += get_rpc_status(res.status);
        throw std::runtime_error(message);
      }

      if (res.blocks.size() < 3)
        throw std::runtime_error("Not enough blocks returned from daemon");
      cryptonote::block blk_low, blk_mid, blk_high;
      if (!cryptonote::parse_and_validate_block_from_blob(res.blocks[0].block, blk_low))
        throw std::runtime_error("failed to parse blob at height " + std::to_string(low));
      if (!cryptonote::parse_and_validate_block_from_blob(res.blocks[1].block, blk_mid))
        throw std::runtime_error("failed to parse blob at height " + std::to_string(mid));
      if (!cryptonote::parse_and_validate_block_from_blob(res.blocks[2].block, blk_high))
        throw std::runtime_error("failed to parse blob at height " + std::to_string(high));

      // Timestamps out of order cannot be bisected; the earliest height is
      // the safe answer for a restore.
      if (!(blk_low.timestamp <= blk_mid.timestamp && blk_mid.timestamp <= blk_high.timestamp))
        return low;
      // Only the first round can throw here, when `high` is the chain's top block; later `high` is
      // either that same block or a midpoint already found to be at or after the date.
      if (blk_high.timestamp < target)
        throw std::runtime_error("specified date is in the future");
      // With a target of 1000000 and a low block at 830000, the slack of 172800 reaches 1002800
      // and the search ends. A date before the first block also ends here, with height 0.
      if (target <= blk_low.timestamp + date_lookup_slack_seconds)
        return low;
      if (blk_mid.timestamp < target)
        low = mid;
      else
        high = mid;
      if (high - low <= date_lookup_block_window)
        return low;
    }
  }
}
