// Account tags and wallet attributes: two small stores of user text that
// travel in the cache file.

#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  // The tag vector follows the number of accounts, which other operations
  // change without touching the tags; the map keeps exactly the tags that
  // some account carries.
  const std::pair<std::map<std::string, std::string>, std::vector<std::string>> &wallet2::get_account_tags()
  {
    std::map<std::string, std::string> &descriptions = m_account_tags.first;
    std::vector<std::string> &tags = m_account_tags.second;

    const size_t accounts = get_num_subaddress_accounts();
    if (tags.size() != accounts)
      tags.resize(accounts);

    for (const std::string &tag : tags)
      if (!tag.empty() && descriptions.count(tag) == 0)
        descriptions.emplace(tag, std::string());

    std::set<std::string> used(tags.begin(), tags.end());
    for (auto it = descriptions.begin(); it != descriptions.end();)
    {
      if (used.count(it->first) == 0)
        it = descriptions.erase(it);
      else
        ++it;
    }
    return m_account_tags;
  }

  // Accounts before a bad index keep their new tag; the consistency pass runs
  // only when every index was good.
  void wallet2::set_account_tag(const std::set<uint32_t> &account_indices, const std::string &tag)
  {
    const size_t accounts = get_num_subaddress_accounts();
    std::vector<std::string> &tags = m_account_tags.second;
    if (tags.size() < accounts)
      tags.resize(accounts);

    for (const uint32_t account_index : account_indices)
    {
      WALLET_THROW_IF(account_index >= accounts, error::wallet_internal_error, "Account index out of bound");
      if (tags[account_index] == tag)
        MDEBUG("This tag is already assigned to this account");
      else
        tags[account_index] = tag;
    }
    get_account_tags();
  }

  void wallet2::set_account_tag_description(const std::string &tag, const std::string &description)
  {
    WALLET_THROW_IF(tag.empty(), error::wallet_internal_error, "Tag must not be empty");
    const auto it = m_account_tags.first.find(tag);
    WALLET_THROW_IF(it == m_account_tags.first.end(), error::wallet_internal_error, "Tag is unregistered");
    it->second = description;
  }

  void wallet2::set_attribute(const std::string &key, const std::string &value) { m_attributes[key] = value; }

  bool wallet2::get_attribute(const std::string &key, std::string &value) const
  {
    const auto it = m_attributes.find(key);
    if (it == m_attributes.end())
      return false;
    value = it->second;
    return true;
  }

  void wallet2::set_description(const std::string &description) { set_attribute(ATTRIBUTE_DESCRIPTION, description); }

  std::string wallet2::get_description() const
  {
    std::string description;
    if (!get_attribute(ATTRIBUTE_DESCRIPTION, description))
      return std::string();
    return description;
  }
}
