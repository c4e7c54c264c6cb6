// What an account holds and what of it can be spent now: balances per
// subaddress, the unlock rules with the time left until locked outputs can be
// spent, the incoming payments the wallet has seen, and the accessors for
// subaddress and address texts. Everything here reads the wallet's state and
// changes nothing in it.
#include "wallet/wallet2.h"

#include <algorithm>
#include <ctime>

#include "cryptonote_basic/cryptonote_basic_impl.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Consensus rules of every network; they must never change.
    // An unlock time below this is a block height, at or above it a Unix time.
    constexpr uint64_t unlock_time_is_timestamp = 500000000;
    // Clock drift the nodes allow a time lock, before and from the second fork.
    constexpr uint64_t time_leeway_v1 = 60;
    constexpr uint64_t time_leeway_v2 = 120;

    uint64_t second_fork_height(cryptonote::network_type nettype)
    {
      switch (nettype)
      {
      case cryptonote::TESTNET:
        return 624634;
      case cryptonote::STAGENET:
        return 32000;
      default:
        return 1009827;
      }
    }

    // A strict balance counts a spend only once it is in a block; a spend
    // seen in the pool (height 0) might still be dropped.
    bool spent_for_balance(const wallet2::transfer_details &td, bool strict)
    {
      return td.m_spent && (!strict || td.m_spent_height > 0);
    }

    uint64_t local_clock()
    {
      return static_cast<uint64_t>(std::time(nullptr));
    }

    bool in_filter(const cryptonote::subaddress_index &index, const boost::optional<uint32_t> &subaddr_account,
                   const std::set<uint32_t> &subaddr_indices)
    {
      return (!subaddr_account || *subaddr_account == index.major) &&
             (subaddr_indices.empty() || subaddr_indices.count(index.minor) == 1);
    }
  }

  // ------------------------------------------------------------ unlock rules

  bool wallet2::is_tx_spendtime_unlocked(uint64_t unlock_time, uint64_t block_height)
  {
    if (unlock_time < unlock_time_is_timestamp)
      return get_blockchain_current_height() >= unlock_time;

    uint64_t now = 0;
    try
    {
      now = get_daemon_adjusted_time();
    }
    catch (...)
    {
      // Without the daemon's view of the time our own clock decides.
      now = local_clock();
    }
    const uint64_t leeway = block_height < second_fork_height(m_nettype) ? time_leeway_v1 : time_leeway_v2;
    return now + leeway >= unlock_time;
  }

  bool wallet2::is_transfer_unlocked(uint64_t unlock_time, uint64_t block_height)
  {
    if (!is_tx_spendtime_unlocked(unlock_time, block_height))
      return false;
    return get_blockchain_current_height() >= block_height + cryptonote::config::tx_spendable_age;
  }

  // ------------------------------------------------------------------ balances

  std::map<uint32_t, uint64_t> wallet2::balance_per_subaddress(uint32_t index_major, bool strict) const
  {
    std::map<uint32_t, uint64_t> amount_per_subaddr;
    for (const transfer_details &td : m_transfers)
    {
      if (td.m_subaddr_index.major != index_major || spent_for_balance(td, strict) || td.m_frozen)
        continue;
      amount_per_subaddr[td.m_subaddr_index.minor] += td.amount();
    }
    if (strict)
      return amount_per_subaddr;

    // Money on its way back to us: the change and the self-payments of our
    // own transactions still in the pool, and incoming pool payments.
    for (const auto &entry : m_unconfirmed_txs)
    {
      const unconfirmed_transfer_details &utx = entry.second;
      if (utx.m_subaddr_account != index_major || utx.m_state == unconfirmed_transfer_details::failed)
        continue;
      // A node whose chain went shorter puts a transaction back in its pool
      // while the wallet still holds the block that mined it: its change and
      // self-payments are owned outputs already, counted above, until a
      // detach drops the block and its confirmed record with it.
      if (m_confirmed_txs.count(entry.first) != 0)
        continue;
      amount_per_subaddr[0] += utx.m_change;
      for (const cryptonote::tx_destination_entry &dest : utx.m_dests)
      {
        const auto own = m_subaddresses.find(dest.addr.m_spend_public_key);
        if (own != m_subaddresses.end() && own->second.major == index_major)
          amount_per_subaddr[own->second.minor] += dest.amount;
      }
    }
    for (const auto &entry : m_unconfirmed_payments)
    {
      const payment_details &pd = entry.second.m_pd;
      if (pd.m_subaddr_index.major == index_major)
        amount_per_subaddr[pd.m_subaddr_index.minor] += pd.m_amount;
    }
    return amount_per_subaddr;
  }

  std::map<uint32_t, std::pair<uint64_t, std::pair<uint64_t, uint64_t>>>
  wallet2::unlocked_balance_per_subaddress(uint32_t index_major, bool strict)
  {
    std::map<uint32_t, std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> amount_per_subaddr;
    const uint64_t blockchain_height = get_blockchain_current_height();
    const uint64_t now = local_clock();
    for (const transfer_details &td : m_transfers)
    {
      if (td.m_subaddr_index.major != index_major || spent_for_balance(td, strict) || td.m_frozen)
        continue;

      uint64_t amount = 0;
      uint64_t blocks_to_unlock = 0;
      uint64_t time_to_unlock = 0;
      if (is_transfer_unlocked(td.m_tx.unlock_time, td.m_block_height))
      {
        amount = td.amount();
      }
      else
      {
        const uint64_t unlock_time = td.m_tx.unlock_time;
        uint64_t unlock_height = td.m_block_height + cryptonote::config::tx_spendable_age;
        if (unlock_time < unlock_time_is_timestamp && unlock_time > unlock_height)
          unlock_height = unlock_time;
        blocks_to_unlock = unlock_height > blockchain_height ? unlock_height - blockchain_height : 0;
        if (unlock_time >= unlock_time_is_timestamp)
          time_to_unlock = unlock_time > now ? unlock_time - now : 0;
      }

      auto found = amount_per_subaddr.find(td.m_subaddr_index.minor);
      if (found == amount_per_subaddr.end())
      {
        amount_per_subaddr[td.m_subaddr_index.minor] = {amount, {blocks_to_unlock, time_to_unlock}};
      }
      else
      {
        found->second.first += amount;
        found->second.second.first = std::max(found->second.second.first, blocks_to_unlock);
        found->second.second.second = std::max(found->second.second.second, time_to_unlock);
      }
    }
    return amount_per_subaddr;
  }

  uint64_t wallet2::balance(uint32_t index_major, bool strict) const
  {
    if (m_light_wallet)
      return m_light_wallet_balance;
    uint64_t amount = 0;
    for (const auto &entry : balance_per_subaddress(index_major, strict))
      amount += entry.second;
    return amount;
  }

  uint64_t wallet2::unlocked_balance(uint32_t index_major, bool strict, uint64_t *blocks_to_unlock,
                                     uint64_t *time_to_unlock)
  {
    if (blocks_to_unlock)
      *blocks_to_unlock = 0;
    if (time_to_unlock)
      *time_to_unlock = 0;
    if (m_light_wallet)
      return m_light_wallet_unlocked_balance;
    return sum_unlocked_balance(index_major, strict, blocks_to_unlock, time_to_unlock);
  }

  uint64_t wallet2::sum_unlocked_balance(uint32_t index_major, bool strict, uint64_t *blocks_to_unlock,
                                         uint64_t *time_to_unlock)
  {
    uint64_t amount = 0;
    for (const auto &entry : unlocked_balance_per_subaddress(index_major, strict))
    {
      amount += entry.second.first;
      if (blocks_to_unlock)
        *blocks_to_unlock = std::max(*blocks_to_unlock, entry.second.second.first);
      if (time_to_unlock)
        *time_to_unlock = std::max(*time_to_unlock, entry.second.second.second);
    }
    return amount;
  }

  // ------------------------------------------------------------------ payments

  void wallet2::get_payments(std::list<std::pair<crypto::hash, wallet2::payment_details>> &payments,
                             uint64_t min_height, uint64_t max_height,
                             const boost::optional<uint32_t> &subaddr_account,
                             const std::set<uint32_t> &subaddr_indices) const
  {
    for (const auto &entry : m_payments)
    {
      const payment_details &pd = entry.second;
      if (min_height < pd.m_block_height && pd.m_block_height <= max_height &&
          in_filter(pd.m_subaddr_index, subaddr_account, subaddr_indices))
        payments.emplace_back(entry.first, pd);
    }
  }

  void wallet2::get_unconfirmed_payments(
      std::list<std::pair<crypto::hash, wallet2::pool_payment_details>> &unconfirmed_payments,
      const boost::optional<uint32_t> &subaddr_account, const std::set<uint32_t> &subaddr_indices) const
  {
    for (const auto &entry : m_unconfirmed_payments)
    {
      if (in_filter(entry.second.m_pd.m_subaddr_index, subaddr_account, subaddr_indices))
        unconfirmed_payments.emplace_back(entry.first, entry.second);
    }
  }

  // ----------------------------------------------------------------- accessors

  cryptonote::account_public_address wallet2::get_subaddress(const cryptonote::subaddress_index &index) const
  {
    hw::device &hwdev = m_account.get_device();
    return hwdev.get_subaddress(m_account.get_keys(), index);
  }

  crypto::public_key wallet2::get_subaddress_spend_public_key(const cryptonote::subaddress_index &index) const
  {
    hw::device &hwdev = m_account.get_device();
    return hwdev.get_subaddress_spend_public_key(m_account.get_keys(), index);
  }

  std::vector<crypto::public_key> wallet2::get_subaddress_spend_public_keys(uint32_t account, uint32_t begin,
                                                                            uint32_t end) const
  {
    hw::device &hwdev = m_account.get_device();
    return hwdev.get_subaddress_spend_public_keys(m_account.get_keys(), account, begin, end);
  }

  std::string wallet2::get_subaddress_as_str(const cryptonote::subaddress_index &index) const
  {
    const cryptonote::account_public_address address = get_subaddress(index);
    return cryptonote::get_account_address_as_str(m_nettype, index.major != 0 || index.minor != 0, address);
  }

  std::string wallet2::get_integrated_address_as_str(const crypto::hash8 &payment_id) const
  {
    return cryptonote::get_account_integrated_address_as_str(m_nettype, get_address(), payment_id);
  }

  void wallet2::device_show_address(uint32_t account_index, uint32_t address_index,
                                    const boost::optional<crypto::hash8> &payment_id)
  {
    if (!key_on_device())
      return;
    hw::device &hwdev = m_account.get_device();
    hwdev.display_address({account_index, address_index}, payment_id);
  }

  void wallet2::get_hard_fork_info(uint8_t version, uint64_t &earliest_height)
  {
    // Any error is the caller's unknown height: the value it passed stays.
    m_node_rpc_proxy.get_earliest_height(version, earliest_height);
  }
}
