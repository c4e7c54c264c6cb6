// What built transactions are checked for before they leave the wallet, and
// the payment id one of them carries.
#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device.hpp"
#include "misc_log_ex.h"
#include "wallet/pending_tx_validation.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Checks built transactions against the payments asked for and reads back the payment id one of
// them carries. sanity_check turns the destinations into a least amount per address, adds each
// transaction's change, then has the wallet make and check payment proofs and throws when an
// address comes up short. sanity_check_pending_tx hands one transaction, with the wallet's keys,
// subaddresses and transfers, to the shared validation. get_payment_id works on the transaction's
// extra field alone, plus the device when the id is encrypted.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Orders addresses by their raw bytes. The order has no meaning; it only gives std::map the
    // strict ordering it needs, so equal addresses share one entry.
    struct address_less
    {
      bool operator()(const cryptonote::account_public_address &a, const cryptonote::account_public_address &b) const
      {
        return std::memcmp(&a, &b, sizeof(a)) < 0;
      }
    };

    // Per address: the least it must receive, and whether it is a subaddress.
    using required_map = std::map<cryptonote::account_public_address, std::pair<uint64_t, bool>, address_less>;
  }

  bool wallet2::sanity_check(const std::vector<wallet2::pending_tx> &ptx_vector,
                             const std::vector<cryptonote::tx_destination_entry> &dsts,
                             const std::set<uint32_t> &subtract_fee_from_outputs) const
  {
    MDEBUG("sanity_check: " << ptx_vector.size() << " txes, " << dsts.size()
                            << " destinations, subtract_fee_from_outputs "
                            << (subtract_fee_from_outputs.empty() ? "disabled" : "enabled"));

    // The fee share below reads the first transaction, so an empty list has to stop here.
    WALLET_THROW_IF(ptx_vector.empty(), error::wallet_internal_error, "No transactions");
    WALLET_THROW_IF(!subtract_fee_from_outputs.empty() && ptx_vector.size() > 1, error::wallet_internal_error,
                    "feature subtractfeefrom not supported for split transactions");

    // The fee is split evenly between the destinations that pay it, each
    // rounded up by one so the shares never fall short of the fee.
    uint64_t fee_share = 0;
    // With a fee of 10 over three destinations the share is 10 / 3 + 1 = 4. The planner takes 4, 3
    // and 3, so the amount less 4 is a lower bound for each of them.
    if (!subtract_fee_from_outputs.empty())
      fee_share = ptx_vector.front().fee / subtract_fee_from_outputs.size() + 1;

    required_map required;
    for (size_t i = 0; i < dsts.size(); ++i)
    {
      const cryptonote::tx_destination_entry &d = dsts[i];
      const uint64_t deduction = subtract_fee_from_outputs.count(static_cast<uint32_t>(i)) ? fee_share : 0;
      // An address listed twice gets one entry holding the sum, since a proof shows what an
      // address receives and not which payment it was for.
      std::pair<uint64_t, bool> &r = required[d.addr];
      // The deduction is capped at the amount, which keeps the unsigned subtraction from wrapping.
      r.first += d.amount - std::min(deduction, d.amount);
      r.second = d.is_subaddress;
    }

    // Inputs less fees less payments. This total serves the debug line; the requirement below uses
    // each transaction's own change amount.
    uint64_t change = 0;
    for (const pending_tx &ptx : ptx_vector)
    {
      for (size_t idx : ptx.selected_transfers)
        change += m_transfers[idx].amount();
      change -= ptx.fee;
    }
    for (const auto &r : required)
      change -= r.second.first;
    MDEBUG("Adding " << cryptonote::print_money(change) << " expected change");

    for (const pending_tx &ptx : ptx_vector)
    {
      // Without change the change address carries no money, so it need not belong to the wallet.
      if (ptx.change_dts.amount == 0)
        continue;
      WALLET_THROW_IF(m_subaddresses.find(ptx.change_dts.addr.m_spend_public_key) == m_subaddresses.end(),
                      error::wallet_internal_error, "Change address is not ours");
      // Change sent to an address that is also paid adds to that payment's requirement.
      std::pair<uint64_t, bool> &r = required[ptx.change_dts.addr];
      r.first += ptx.change_dts.amount;
      r.second = ptx.change_dts.is_subaddress;
    }

    // Each address must be able to see its money as a third party would be
    // shown it: through a payment proof of every transaction.
    for (const auto &r : required)
    {
      const cryptonote::account_public_address &address = r.first;
      const bool is_subaddress = r.second.second;
      uint64_t total_received = 0;
      for (const pending_tx &ptx : ptx_vector)
      {
        uint64_t received = 0;
        try
        {
          // A proof that cannot be made or checked counts as nothing received. The sum over the
          // other transactions may still meet the requirement, as a payment can be split.
          const std::string proof = get_tx_proof(ptx.tx, ptx.tx_key, ptx.additional_tx_keys, address,
                                                 is_subaddress, "automatic-sanity-check");
          check_tx_proof(ptx.tx, address, is_subaddress, "automatic-sanity-check", proof, received);
        }
        catch (const std::exception &)
        {
          received = 0;
        }
        total_received += received;
      }

      std::stringstream ss;
      ss << "Total received by " << cryptonote::get_account_address_as_str(m_nettype, is_subaddress, address)
         << ": " << cryptonote::print_money(total_received) << ", expected "
         << cryptonote::print_money(r.second.first);
      MDEBUG(ss.str());
      // Receiving more than required passes, because the requirement is a lower bound.
      WALLET_THROW_IF(total_received < r.second.first, error::wallet_internal_error, ss.str());
    }

    return true;
  }

  void wallet2::sanity_check_pending_tx(
      const pending_tx &ptx, bool use_view_keys, bool expect_imported_key_images,
      const boost::optional<std::function<const crypto::key_image(uint64_t)>> &ki_resolver, bool read_only) const
  {
    const auto resolver = make_transfer_ki_resolver(m_transfers, expect_imported_key_images, ki_resolver);
    tools::wallet::sanity_check_pending_tx(ptx, m_nettype, m_account.get_keys(), m_subaddresses, m_transfers,
                                           use_view_keys, resolver, read_only);
  }

  crypto::hash wallet2::get_payment_id(const pending_tx &ptx) const
  {
    std::vector<cryptonote::tx_extra_field> tx_extra_fields;
    // What parses is enough: the nonce, if any, comes before a bad field or not.
    cryptonote::parse_tx_extra(ptx.tx.extra, tx_extra_fields);
    cryptonote::tx_extra_nonce extra_nonce;
    crypto::hash payment_id = crypto::null_hash;
    if (!cryptonote::find_tx_extra_field_by_type(tx_extra_fields, extra_nonce))
      return payment_id;

    crypto::hash8 payment_id8 = crypto::null_hash8;
    // The short encrypted id is tried first, the long plain one after it.
    if (cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(extra_nonce.nonce, payment_id8))
    {
      if (ptx.dests.empty())
      {
        MWARNING("Encrypted payment id found, but no destinations public key, cannot decrypt");
        return crypto::null_hash;
      }
      // The call that encrypts an id also decrypts it, using the first destination's view key and
      // the transaction key. The 8 bytes go to the front of the hash and the rest stays zero; if
      // the device fails, the result stays null.
      if (m_account.get_device().encrypt_payment_id(payment_id8, ptx.dests.front().addr.m_view_public_key,
                                                    ptx.tx_key))
        memcpy(payment_id.data, payment_id8.data, sizeof(payment_id8.data));
    }
    else if (!cryptonote::get_payment_id_from_tx_extra_nonce(extra_nonce.nonce, payment_id))
    {
      payment_id = crypto::null_hash;
    }
    return payment_id;
  }
}
