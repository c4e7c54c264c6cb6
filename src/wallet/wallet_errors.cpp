/*
 * Supplies the out-of-line parts of the wallet's exceptions: the shared message tables, the
 * shortening of source paths and the to_string() reports. A throw form passes its "path:line"
 * through relative_source_path, then throw_wallet_ex builds the error, renders its report for the
 * log and throws it. Each report here starts with its base's text, which gives the location, type
 * name and message, and then appends the data its own class keeps.
 */
#include "wallet/wallet_errors.h"

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/tx_weight.h"
#include "el_registry.h"

namespace tools
{
  namespace error
  {
    // The position is the msg_index of file_error_base, so file_save_error reads entry 3;
    // reordering the texts silently changes what the aliases say.
    const char *const file_error_messages[4] = {
      "file already exists",
      "file not found",
      "failed to read file",
      "failed to save file",
    };

    // Entry 2 must keep its place: without it get_outs_error, which reads entry 3, would find a
    // null pointer, as the array would still have four elements.
    const char *const failed_rpc_request_messages[4] = {
      "failed to get blocks",
      "failed to get hashes",
      "failed to get out indices",
      "failed to get random outs",
    };

    namespace
    {
      // A relative path that no form of the root matched, from a unit built
      // elsewhere, loses its leading "./" and "../" steps.
      std::string without_leading_dots(const std::string &stripped)
      {
        const char *p = stripped.c_str();
        // Each further character is read only after a matching '.', so the scan never passes the
        // terminator. "./../src/a.cpp:7" loses two characters, then three, leaving "src/a.cpp:7";
        // a name such as ".hidden" stays whole.
        while (p[0] == '.' && (p[1] == '/' || (p[1] == '.' && p[2] == '/')))
          p += p[1] == '/' ? 2 : 3;
        return p;
      }
    }

    std::string relative_source_path(const char *path)
    {
      return without_leading_dots(el::ext::strip_source_prefix(path));
    }

    std::string relative_source_path(const char *path, const std::vector<std::string> &prefixes)
    {
      return without_leading_dots(el::ext::strip_source_prefix(path, prefixes));
    }

    std::string type_name(const std::type_info &type)
    {
      // The spelling is the implementation's own: GCC and Clang give the mangled form, so
      // zero_amount appears as "N5tools5error11zero_amountE".
      const char *name = type.name();
      // Some ABIs mark types local to a unit with a leading '*'.
      if (*name == '*')
        ++name;
      return name;
    }

    // The base applies typeid to a polymorphic object, so the report names the class thrown, such
    // as daemon_busy, although the text is assembled here.
    std::string wallet_rpc_error::to_string() const { return logic_family::to_string() + ", request = " + m_request; }

    std::string unexpected_txin_type::to_string() const
    {
      return wallet_internal_error::to_string() + ", tx:\n" + cryptonote::obj_to_json_str(m_tx);
    }

    std::string not_enough_money::to_string() const
    {
      return transfer_error::to_string() + ", available = " + cryptonote::print_money(m_available) +
             ", tx_amount = " + cryptonote::print_money(m_tx_amount);
    }

    std::string not_enough_unlocked_money::to_string() const
    {
      return transfer_error::to_string() + ", available = " + cryptonote::print_money(m_available) +
             ", tx_amount = " + cryptonote::print_money(m_tx_amount);
    }

    std::string tx_not_possible::to_string() const
    {
      return transfer_error::to_string() + ", available = " + cryptonote::print_money(m_available) +
             ", tx_amount = " + cryptonote::print_money(m_tx_amount) + ", fee = " + cryptonote::print_money(m_fee);
    }

    std::string not_enough_outs_to_mix::to_string() const
    {
      std::ostringstream ss;
      // The mixin count leaves out the real output, so a count of 15 is reported as ring size 16.
      // The amounts below come in the unordered map's unspecified order.
      ss << transfer_error::to_string() << ", ring size = " << (m_mixin_count + 1) << ", scanty_outs:";
      for (const auto &outs : m_scanty_outs)
        ss << '\n' << cryptonote::print_money(outs.first) << " - " << outs.second;
      return ss.str();
    }

    namespace
    {
      // The same keys encode differently per network and for subaddresses, which is why errors
      // listing destinations carry a network type.
      std::string address_of(cryptonote::network_type nettype, const cryptonote::tx_destination_entry &d)
      {
        return cryptonote::get_account_address_as_str(nettype, d.is_subaddress, d.addr);
      }
    }

    std::string tx_not_constructed::to_string() const
    {
      std::ostringstream ss;
      ss << transfer_error::to_string() << "\nSources:";
      for (std::size_t i = 0; i < m_sources.size(); ++i)
        ss << "\n  source " << i << ":\n    amount: " << cryptonote::print_money(m_sources[i].amount);
      ss << "\nDestinations:";
      for (std::size_t i = 0; i < m_destinations.size(); ++i)
        ss << "\n  " << i << ": " << address_of(m_nettype, m_destinations[i]) << ' '
           << cryptonote::print_money(m_destinations[i].amount);
      return ss.str();
    }

    std::string tx_sum_overflow::to_string() const
    {
      std::ostringstream ss;
      ss << transfer_error::to_string() << ", fee = " << cryptonote::print_money(m_fee) << ", destinations:";
      for (const cryptonote::tx_destination_entry &d : m_destinations)
        ss << '\n' << cryptonote::print_money(d.amount) << " -> " << address_of(m_nettype, d);
      return ss.str();
    }

    tx_too_big::tx_too_big(std::string &&loc, const cryptonote::transaction &tx, std::uint64_t tx_weight_limit)
      : transfer_error(std::move(loc), "transaction is too big"), m_tx(tx), m_tx_valid(true),
        m_tx_weight(cryptonote::compute_transaction_weight(tx)), m_tx_weight_limit(tx_weight_limit)
    {
    }

    // The limit comes before the weight, and the two labels differ in form;
    // log readers match these texts.
    std::string tx_too_big::to_string() const
    {
      std::ostringstream ss;
      ss << transfer_error::to_string() << ", tx_weight_limit = " << m_tx_weight_limit
         << ", tx weight = " << m_tx_weight;
      // An error built from an estimated weight holds only a default-constructed m_tx, which would
      // print as a meaningless empty transaction.
      if (m_tx_valid)
        ss << ", tx:\n" << cryptonote::obj_to_json_str(m_tx);
      return ss.str();
    }

    std::string acc_outs_lookup_error::to_string() const
    {
      // Only the transaction is rendered. This text goes to the log, so m_acc_keys, which holds
      // secret keys, must stay out of it.
      return refresh_error::to_string() + ", tx: " + cryptonote::obj_to_json_str(m_tx);
    }

    std::string tx_outcome_unknown::to_string() const
    {
      std::ostringstream ss;
      ss << transfer_error::to_string() << ", txid = " << m_txid;
      return ss.str();
    }

    std::string tx_rejected::to_string() const
    {
      std::string report = transfer_error::to_string() + ", status = " + m_status + ", tx:\n" +
                           cryptonote::obj_to_json_str(m_tx);
      // The daemon's reason follows the JSON, and an empty one adds no bare "()".
      if (!m_reason.empty())
        report += " (" + m_reason + ")";
      return report;
    }
  }
}
