// The subaddress table and its labels. Scanning recognises an output only when
// its spend key is in the table, so the table reaches a lookahead window past
// the labelled subaddresses: payments to subaddresses another copy of this
// wallet handed out are still found, and the window moves on when one arrives.
#include "wallet/wallet2.h"

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    constexpr uint64_t max_index = UINT32_MAX;

    // Window ends are sums of 32-bit counts and lookaheads; they stop at the
    // largest index instead of wrapping to a small window.
    uint32_t saturated_end(uint64_t base, uint64_t lookahead)
    {
      const uint64_t end = base + lookahead;
      return static_cast<uint32_t>(end > max_index ? max_index : end);
    }
  }

  void wallet2::expand_subaddresses(const cryptonote::subaddress_index &index)
  {
    if (index.major >= m_subaddress_labels.size())
      m_subaddress_labels.resize(static_cast<size_t>(index.major) + 1, {"Untitled account"});
    std::vector<std::string> &labels = m_subaddress_labels[index.major];
    if (index.minor >= labels.size())
      labels.resize(static_cast<size_t>(index.minor) + 1);
    get_account_tags();

    // Each account's first gap: a table that lost an entry (or was filled by
    // an older wallet) is mended from there on, and entries present stay.
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> minors_of;
    for (const auto &entry : m_subaddresses)
      minors_of[entry.second.major].insert(entry.second.minor);
    std::unordered_map<uint32_t, uint32_t> first_missing;
    for (const auto &account : minors_of)
    {
      uint32_t minor = 0;
      while (minor < max_index && account.second.count(minor))
        ++minor;
      first_missing[account.first] = minor;
    }
    minors_of.clear();

    const size_t accounts = m_subaddress_labels.size();
    const uint32_t major_end =
        accounts == 0 ? saturated_end(0, m_subaddress_lookahead_major)
                      : saturated_end(accounts - 1, m_subaddress_lookahead_major);
    hw::device &hwdev = m_account.get_device();
    for (uint32_t major = 0; major < major_end; ++major)
    {
      const uint32_t minor_end = major < accounts && !m_subaddress_labels[major].empty()
                                     ? saturated_end(m_subaddress_labels[major].size() - 1, m_subaddress_lookahead_minor)
                                     : saturated_end(0, m_subaddress_lookahead_minor);
      const auto missing = first_missing.find(major);
      const uint32_t begin = missing == first_missing.end() ? 0 : missing->second;
      if (begin >= minor_end)
        continue;
      const std::vector<crypto::public_key> keys =
          hwdev.get_subaddress_spend_public_keys(m_account.get_keys(), major, begin, minor_end);
      const uint64_t wanted = static_cast<uint64_t>(minor_end) - begin;
      // The keys the device did give are good ones, in order from `begin`:
      // they are kept before the shortfall ends the expansion, as those of
      // the accounts before this one are.
      const uint64_t given = keys.size() < wanted ? keys.size() : wanted;
      for (uint64_t k = 0; k < given; ++k)
        m_subaddresses[keys[static_cast<size_t>(k)]] = {major, static_cast<uint32_t>(begin + k)};
      if (given < wanted)
        throw std::out_of_range("the key device returned " + std::to_string(keys.size()) + " subaddress keys of " +
                                std::to_string(wanted));
    }
  }

  void wallet2::add_subaddress_account(const std::string &label)
  {
    const uint32_t major = static_cast<uint32_t>(m_subaddress_labels.size());
    expand_subaddresses({major, 0});
    m_subaddress_labels[major][0] = label;
  }

  void wallet2::add_subaddress(uint32_t index_major, const std::string &label)
  {
    WALLET_THROW_IF(index_major >= m_subaddress_labels.size(), error::account_index_outofbound);
    const uint32_t minor = static_cast<uint32_t>(m_subaddress_labels[index_major].size());
    expand_subaddresses({index_major, minor});
    m_subaddress_labels[index_major][minor] = label;
  }

  size_t wallet2::get_num_subaddresses(uint32_t index_major) const
  {
    return index_major < m_subaddress_labels.size() ? m_subaddress_labels[index_major].size() : 0;
  }

  void wallet2::set_subaddress_lookahead(size_t major, size_t minor)
  {
    WALLET_THROW_IF(major == 0, error::wallet_internal_error, "Subaddress major lookahead may not be zero");
    WALLET_THROW_IF(major > max_index, error::wallet_internal_error, "Subaddress major lookahead is too large");
    WALLET_THROW_IF(minor == 0, error::wallet_internal_error, "Subaddress minor lookahead may not be zero");
    WALLET_THROW_IF(minor > max_index, error::wallet_internal_error, "Subaddress minor lookahead is too large");
    const bool grows = major > m_subaddress_lookahead_major || minor > m_subaddress_lookahead_minor;
    m_subaddress_lookahead_major = major;
    m_subaddress_lookahead_minor = minor;
    // A smaller window keeps what the table holds: those keys may already
    // have matched outputs.
    if (grows)
      expand_subaddresses({0, 0});
  }

  boost::optional<cryptonote::subaddress_index>
  wallet2::lookup_subaddress_index(const cryptonote::account_public_address &address) const
  {
    // The spend key alone names a subaddress: scanning matches outputs by it.
    const auto found = m_subaddresses.find(address.m_spend_public_key);
    if (found == m_subaddresses.end())
      return boost::none;
    return found->second;
  }

  std::string wallet2::get_subaddress_label(const cryptonote::subaddress_index &index) const
  {
    if (index.major >= m_subaddress_labels.size() || index.minor >= m_subaddress_labels[index.major].size())
    {
      MERROR("Subaddress label doesn't exist");
      return "";
    }
    return m_subaddress_labels[index.major][index.minor];
  }

  void wallet2::set_subaddress_label(const cryptonote::subaddress_index &index, const std::string &label)
  {
    WALLET_THROW_IF(index.major >= m_subaddress_labels.size(), error::account_index_outofbound);
    WALLET_THROW_IF(index.minor >= m_subaddress_labels[index.major].size(), error::address_index_outofbound);
    m_subaddress_labels[index.major][index.minor] = label;
  }
}
