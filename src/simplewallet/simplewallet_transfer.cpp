// The transfer command and the body behind every payment of chosen amounts:
// the argument grammar, the coin's fee-treasury split with its proof, the
// optional NFT purchase and award markers, building, the questions and the
// hand-over. The steps the sweeps share with it (ring size, the question and
// its cancellation, the address index lines, committing, the failure report)
// live here too, once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "common/command_line.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "misc_log_ex.h"
#include "string_tools.h"
#include "nft/fee_proof.h"
#include "nft/founder_payment.h"
#include "nft/markers.h"
#include "nft/nft_config.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet/simplewallet_text.h"
#include "wallet/message_store.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    // Each name goes both to the save call and to the message in hand_over_spend, so what the user
    // reads matches the file that was asked for.
    const char *const MULTISIG_TX_FILE = "multisig_corvan_tx";
    const char *const UNSIGNED_SPEND_FILE = "unsigned_corvan_tx";

    // A wallet made from its view key alone holds the zero spend key.
    bool spend_key_is_zero(const crypto::secret_key &key)
    {
      // Every byte is OR-ed into one accumulator, which stays 0 only if all of them are 0. The
      // loop runs over the whole key without an early exit, so its length does not depend on the
      // secret.
      unsigned char any = 0;
      for (size_t i = 0; i < sizeof(key.data); ++i)
        any |= static_cast<unsigned char>(key.data[i]);
      return any == 0;
    }

    // The "subtractfeefrom=" list: numbers separated by any one character, or
    // "all" where a number would start. Each number is what the standard
    // string-to-unsigned conversion reads there (blanks and a sign first, '-'
    // negating), held in 32 bits: a larger one saturates.
    bool parse_subtract_fee_list(const std::string &list, std::set<uint32_t> &indices, bool &all)
    {
      // An empty list succeeds with nothing set. A separator at the end is accepted, since the
      // loop then stops at the end of the text, but two in a row are refused: in "0,,1" the second
      // comma is neither a number nor "all".
      const char *const begin = list.c_str();
      const char *const end = begin + list.size();
      const char *at = begin;
      while (at < end)
      {
        char *number_end = nullptr;
        const unsigned long value = std::strtoul(at, &number_end, 10);
        // No number could be read here. Only three characters are compared and the rest of the
        // list is not read after "all". Numbers before it stay in the set, so the caller has to
        // let the flag override them.
        if (number_end == at)
        {
          if (std::strncmp(at, "all", 3) == 0)
          {
            all = true;
            return true;
          }
          return false;
        }
        // Saturating keeps a huge number from wrapping onto a real destination: 4294967296 is held
        // as 4294967295, where a plain cast would make it 0, the first destination.
        indices.insert(value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                      : static_cast<uint32_t>(value));
        // Steps over the one separator. After the last number number_end equals end, so this is
        // one past the terminating null: still a valid pointer to compare, and it ends the loop.
        at = number_end + 1;
      }
      return true;
    }
  }

  const char *const simple_wallet::usage_transfer =
      "transfer [index=<N1>[,<N2>,...]] [<priority>] [<ring_size>] (<URI> | <address> <amount>) "
      "[subtractfeefrom=<D0>[,<D1>,all,...]] [<payment_id>]";

  // ---- Steps shared with the sweeps

  bool simple_wallet::take_output_count(std::vector<std::string> &args, uint64_t &outputs)
  {
    // Without the prefix nothing is consumed and outputs keeps the value the caller gave it, so
    // true means "go on", not "a count was found". The 8 is the length of "outputs=".
    if (args.empty() || args[0].compare(0, 8, "outputs=") != 0)
      return true;
    uint64_t count = 0;
    if (!larch::string_tools::get_xtype_from_string(count, args[0].substr(8)))
    {
      tools::fail_msg_writer() << tr("Failed to parse number of outputs");
      return false;
    }
    if (count == 0)
    {
      tools::fail_msg_writer() << tr("Amount of outputs should be greater than 0");
      return false;
    }
    // The result and the argument list change only after both checks have passed, so a refused
    // word leaves both as they were.
    outputs = count;
    args.erase(args.begin());
    return true;
  }


  bool simple_wallet::take_priority_and_ring_size(std::vector<std::string> &args, uint32_t &priority,
                                                  uint64_t &ring_size)
  {
    // Words are taken from the front, so a priority has to come before a ring size. The caller
    // passes its default in priority, and the wallet's adjustment below runs whether or not the
    // user named one.
    if (!args.empty() && parse_priority(args[0], priority))
      args.erase(args.begin());
    priority = m_wallet->adjust_priority(priority);
    return take_ring_size(args, ring_size);
  }

  bool simple_wallet::take_ring_size(std::vector<std::string> &args, uint64_t &ring_size)
  {
    // The default is set first, so a command without a ring size still goes through the wallet's
    // limit check below.
    ring_size = m_wallet->get_min_ring_size();
    uint64_t asked = 0;
    // Digits that do not fit 64 bits are no ring size: the word stays for
    // the destinations, where it fails as what it is.
    if (!args.empty() && larch::string_tools::get_xtype_from_string(asked, args[0]))
    {
      // Zero must be refused before the check below, where ring_size - 1 would wrap to the largest
      // 64-bit value.
      if (asked == 0)
      {
        tools::fail_msg_writer() << tr("Ring size must not be 0");
        return false;
      }
      ring_size = asked;
      args.erase(args.begin());
    }
    // A ring counts the real output and the wallet's limit counts only the others, hence the - 1
    // here and the + 1 in the messages. If 11 is asked and the wallet raises 10 to 15, the user is
    // told that 11 is too small and the minimum is 16.
    const uint64_t members = m_wallet->adjust_mixin(ring_size - 1);
    if (members > ring_size - 1)
    {
      tools::fail_msg_writer() << (boost::format(tr("ring size %u is too small, minimum is %u")) % ring_size %
                                   (members + 1))
                                      .str();
      return false;
    }
    if (members < ring_size - 1)
    {
      tools::fail_msg_writer() << (boost::format(tr("ring size %u is too large, maximum is %u")) % ring_size %
                                   (members + 1))
                                      .str();
      return false;
    }
    return true;
  }

  bool simple_wallet::add_payment_id_nonce(std::vector<uint8_t> &extra, const crypto::hash8 &payment_id)
  {
    // The id is first packed into a nonce, and that nonce is then appended to extra. The function
    // does not look for an id already there; transfer_body keeps to one per transaction with
    // payment_id_seen.
    blobdata nonce;
    set_encrypted_payment_id_to_tx_extra_nonce(nonce, payment_id);
    if (!add_extra_nonce_to_tx_extra(extra, nonce))
    {
      tools::fail_msg_writer() << tr("failed to set up payment id, though it was decoded correctly");
      return false;
    }
    return true;
  }

  bool simple_wallet::confirm_spend(const std::string &prompt)
  {
    const std::string answer = input_line(prompt, true);
    // End of input is tested before the answer, because there is then no answer to judge. It
    // counts as a refusal, but sets a flag instead of printing that the transaction was cancelled.
    if (input_at_end())
    {
      m_spend_refused_silently = true;
      return false;
    }
    if (!command_line::is_yes(answer))
    {
      tools::fail_msg_writer() << tr("transaction cancelled.");
      return false;
    }
    return true;
  }

  bool simple_wallet::confirm_old_outputs_or_cancel(const std::vector<tools::wallet2::pending_tx> &ptx_vector)
  {
    if (confirm_very_old_outputs(ptx_vector))
      return true;
    // Draws the same line as confirm_spend: a refusal by the user is reported, while input that
    // has ended only sets the flag.
    if (input_at_end())
      m_spend_refused_silently = true;
    else
      tools::fail_msg_writer() << tr("transaction cancelled.");
    return false;
  }

  uint64_t simple_wallet::selected_amount(const tools::wallet2::pending_tx &ptx) const
  {
    // Adds up the wallet's outputs that this transaction spends. The result is therefore the gross
    // input, with change and fee still inside; the summary in transfer_body subtracts both.
    uint64_t amount = 0;
    for (size_t idx : ptx.selected_transfers)
      amount += m_wallet->get_transfer_details(idx).amount();
    return amount;
  }

  std::string simple_wallet::spending_from_lines(const std::vector<tools::wallet2::pending_tx> &ptx_vector)
  {
    std::ostringstream out;
    for (size_t n = 0; n < ptx_vector.size(); ++n)
    {
      out << tr("\nTransaction ") << (n + 1) << "/" << ptx_vector.size() << ":\n";
      // A std::set iterates in ascending order and holds no duplicates, so each address index gets
      // one line however many outputs come from it. The warning looks at one transaction at a
      // time, not at the indices of the whole batch.
      const std::set<uint32_t> &indices = ptx_vector[n].construction_data.subaddr_indices;
      for (uint32_t index : indices)
        out << boost::format(tr("Spending from address index %d\n")) % index;
      if (indices.size() > 1)
        out << tr("WARNING: Outputs of multiple addresses are being used together, which might potentially "
                  "compromise your privacy.\n");
    }
    return out.str();
  }

  void simple_wallet::run_spend_step(const std::function<void()> &step, const char *unknown_log)
  {
    // Nothing thrown by the step gets past this function, and it returns nothing. A caller that
    // must know whether the step finished has to let the step set a variable, as transfer_main
    // does with done.
    try
    {
      step();
    }
    catch (const std::exception &)
    {
      handle_transfer_exception(std::current_exception(), m_wallet->is_trusted_daemon());
    }
    catch (...)
    {
      LOG_ERROR(unknown_log);
      tools::fail_msg_writer() << tr("unknown error");
    }
  }

  void simple_wallet::hand_over_spend(std::vector<tools::wallet2::pending_tx> &ptx_vector, bool called_by_mms,
                                      bool multisig_must_be_enabled,
                                      std::vector<cryptonote::address_parse_info> &dsts_info)
  {
    // Shared by the multisig and the watch-only branch, so both report a written or failed file in
    // the same words.
    const auto report_file = [](bool written, const char *file) {
      if (written)
        tools::success_msg_writer(true) << tr("Unsigned transaction(s) successfully written to file: ") << file;
      else
        tools::fail_msg_writer() << tr("Failed to write transaction(s) to file");
    };

    // The order of the branches decides who finishes the spend: multisig first, then a device that
    // signs cold, then a watch-only wallet, and direct relaying only when none of these applies.
    // The outcome is told through messages alone, as the function returns nothing.
    if (m_wallet->multisig())
    {
      if (multisig_must_be_enabled && refuse_disabled_multisig())
        return;
      if (called_by_mms)
      {
        // For the message store the set is taken as a string instead of a file, and an empty
        // string means failure. It is checked before the store is given the data, so an empty set
        // is never recorded as a partially signed transaction.
        const std::string set = m_wallet->save_multisig_tx(ptx_vector);
        if (set.empty())
        {
          // The user said yes: a set that went nowhere must not pass
          // silently.
          tools::fail_msg_writer() << tr("Failed to write transaction(s) to MMS");
          return;
        }
        m_wallet->get_message_store().process_wallet_created_data(m_wallet->get_multisig_wallet_state(),
                                                                  mms::message_type::partially_signed_tx, set);
        tools::success_msg_writer(true) << tr("Unsigned transaction(s) successfully written to MMS");
        return;
      }
      report_file(m_wallet->save_multisig_tx(ptx_vector, MULTISIG_TX_FILE), MULTISIG_TX_FILE);
      return;
    }

    if (m_wallet->get_account().get_device().has_tx_cold_sign())
    {
      // Cold signing gets its own guard, so an exception in it is reported here and does not reach
      // the caller. What is relayed or saved is signed_txs.ptx, the set filled by the signing
      // call, not the ptx_vector that went in.
      run_spend_step(
          [&] {
            tools::wallet2::signed_tx_set signed_txs;
            const bool signed_ok =
                cold_sign_tx(ptx_vector, signed_txs, dsts_info,
                             [this](const tools::wallet2::signed_tx_set &txs) { return accept_loaded_tx(txs); });
            if (!signed_ok)
            {
              tools::fail_msg_writer() << tr("Failed to cold sign transaction with HW wallet");
              return;
            }
            relay_or_save(signed_txs.ptx, m_do_not_relay);
          },
          "Unknown error");
      return;
    }

    if (m_wallet->watch_only())
    {
      // This wallet cannot sign, so the set is written out unsigned and nothing is relayed from
      // here.
      report_file(m_wallet->save_tx(ptx_vector, UNSIGNED_SPEND_FILE), UNSIGNED_SPEND_FILE);
      return;
    }

    relay_or_save(ptx_vector, m_do_not_relay);
  }

  // ---- The transfer command

  bool simple_wallet::transfer(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot transfer"))
      return false;
    if (args.empty())
    {
      print_usage(usage_transfer);
      return true;
    }
    // Empty NFT ids make transfer_body skip both the purchase and the award marker, and the winner
    // and window values are then not used. The result is dropped: transfer returns true even when
    // the payment failed, as the failure has already been reported.
    transfer_main(args, false, std::string(), std::string(), std::string(), 0, 0);
    return true;
  }

  bool simple_wallet::transfer_main(const std::vector<std::string> &args_in, bool called_by_mms,
                                    const std::string &founder_nft_id, const std::string &miner_nft_id,
                                    const std::string &award_winner, uint64_t window_start, uint64_t window_end)
  {
    // Repeated from transfer, because this function also takes calls with NFT ids or from the
    // message system, which do not come through that command.
    if (refuse_in_background_wallet("cannot transfer"))
      return false;
    if (!try_connect_to_daemon())
      return false;
    // Stays false if the body throws, since the assignment inside the step is then never reached.
    // A caller thus sees the same result for an exception as for a refusal.
    bool done = false;
    run_spend_step(
        [&] {
          done = transfer_body(args_in, called_by_mms, founder_nft_id, miner_nft_id, award_winner, window_start,
                               window_end);
        },
        "unknown error");
    return done;
  }

  bool simple_wallet::transfer_body(const std::vector<std::string> &args_in, bool called_by_mms,
                                    const std::string &founder_nft_id, const std::string &miner_nft_id,
                                    const std::string &award_winner, uint64_t window_start, uint64_t window_end)
  {
    // A working copy, because the parsing steps erase each word they recognise. Their order is the
    // grammar: address indices, priority, ring size, and then whatever is left is read as
    // destinations.
    std::vector<std::string> args = args_in;
    const network_type nettype = m_wallet->nettype();

    std::set<uint32_t> subaddr_indices;
    if (!take_subaddress_index_list(args, subaddr_indices))
      return false;

    uint32_t priority = m_wallet->get_default_priority();
    uint64_t ring_size = 0;
    if (!take_priority_and_ring_size(args, priority, ring_size))
      return false;

    if (args.empty())
    {
      tools::fail_msg_writer() << tr("wrong number of arguments");
      return false;
    }

    crypto::hash long_id;
    // A long payment id at the end is caught before the destination loop, which would otherwise
    // take it for an address or an amount. The command stops here and does not go on without the
    // id.
    if (tools::wallet2::parse_long_payment_id(args.back(), long_id))
    {
      payment_id({});
      return false;
    }

    std::set<uint32_t> subtract_fee_from;
    bool subtract_fee_from_all = false;
    // The word may stand anywhere among the remaining arguments, but only the first one is taken;
    // a second would be read as a destination. The loop must end after the erase, which
    // invalidates the iterator.
    for (auto it = args.begin(); it != args.end(); ++it)
    {
      static const std::string prefix = "subtractfeefrom=";
      if (it->size() < prefix.size() || it->compare(0, prefix.size(), prefix) != 0)
        continue;
      if (!parse_subtract_fee_list(it->substr(prefix.size()), subtract_fee_from, subtract_fee_from_all))
      {
        tools::fail_msg_writer() << tr("Failed to parse subtractfeefrom list");
        return false;
      }
      args.erase(it);
      break;
    }

    const auto resolve = [&](address_parse_info &info, const std::string &text) {
      return get_account_address_from_str_or_url(info, nettype, text, confirm_openalias_address);
    };

    std::vector<uint8_t> extra;
    bool payment_id_seen = false;
    std::vector<address_parse_info> dsts_info;
    std::vector<tx_destination_entry> dsts;
    // The step size depends on the form: a URI carries its own amount and uses one word, while an
    // address and its amount use two. That is why the loop header does not advance i.
    for (size_t i = 0; i < args.size();)
    {
      address_parse_info info;
      tx_destination_entry de;
      std::string uri_address, uri_payment_id, description, recipient, uri_error;
      std::vector<std::string> unknown_parameters;
      uint64_t uri_amount = 0;
      bool resolved = false;
      if (m_wallet->parse_uri(args[i], uri_address, uri_payment_id, uri_amount, description, recipient,
                              unknown_parameters, uri_error))
      {
        resolved = resolve(info, uri_address);
        // Sixteen hex digits are the 8 bytes of a short payment id. It is stored in info as if the
        // address had carried it, so integrated addresses and such URIs share the path below. An
        // id of another length leaves has_payment_id unset and is refused there.
        if (uri_payment_id.size() == 16)
        {
          if (!tools::wallet2::parse_short_payment_id(uri_payment_id, info.payment_id))
          {
            tools::fail_msg_writer() << tr("failed to parse short payment ID from URI");
            return false;
          }
          info.has_payment_id = true;
        }
        de.amount = uri_amount;
        de.original = args[i];
        ++i;
      }
      else if (i + 1 < args.size())
      {
        resolved = resolve(info, args[i]);
        if (!parse_amount(de.amount, args[i + 1]) || de.amount == 0)
        {
          tools::fail_msg_writer() << tr("amount is wrong: ") << args[i] << ' ' << args[i + 1] << ", "
                                   << tr("expected number from 0 to ")
                                   << print_money(std::numeric_limits<uint64_t>::max());
          return false;
        }
        de.original = args[i];
        i += 2;
      }
      else
      {
        // Only one word is left and it is not a valid URI. If it at least starts like one, the
        // parser's own error is added, as it tells more than the bare word.
        if (args[i].compare(0, 7, "corvan:") == 0)
          tools::fail_msg_writer() << tr("Invalid last argument: ") << args.back() << ": " << uri_error;
        else
          tools::fail_msg_writer() << tr("Invalid last argument: ") << args.back();
        return false;
      }

      if (!resolved)
      {
        tools::fail_msg_writer() << tr("failed to parse address");
        return false;
      }
      de.addr = info.address;
      de.is_subaddress = info.is_subaddress;
      de.is_integrated = info.has_payment_id;

      if (info.has_payment_id || !uri_payment_id.empty())
      {
        // The limit holds across all destinations, not for each one, because the id goes into the
        // extra field they share. Two integrated addresses in one command are refused even if
        // their ids are equal.
        if (payment_id_seen)
        {
          tools::fail_msg_writer() << tr("a single transaction cannot use more than one payment id");
          return false;
        }
        // Reached when a URI brought an id that is not a short one. Both outcomes end the command;
        // the parse only decides which message the user gets.
        if (!info.has_payment_id)
        {
          crypto::hash any_id;
          if (tools::wallet2::parse_payment_id(uri_payment_id, any_id))
            payment_id({});
          else
            tools::fail_msg_writer() << tr("failed to parse payment id, though it was detected");
          return false;
        }
        if (!add_payment_id_nonce(extra, info.payment_id))
          return false;
        payment_id_seen = true;
      }

      dsts_info.push_back(info);
      dsts.push_back(de);
    }

    // Counted before the treasury's entry is appended, so this number is also the index that entry
    // will get. With three destinations "all" becomes 0, 1 and 2, and the treasury at 3 stays out.
    const size_t user_destinations = dsts.size();
    if (subtract_fee_from_all)
    {
      subtract_fee_from.clear();
      for (size_t n = 0; n < user_destinations; ++n)
        subtract_fee_from.insert(static_cast<uint32_t>(n));
    }

    std::string purchase_field;
    // The marker is serialized before the wallet is unlocked, so a failure here ends the command
    // without touching the keys. The bytes are kept aside and join extra only after the fee proof.
    if (!founder_nft_id.empty())
    {
      tvk_nft::purchase_marker marker;
      marker.version = 2;
      marker.nft_id = founder_nft_id;
      marker.owner = m_wallet->get_address_as_str();
      marker.price = tvk_nft::founder_price;
      marker.fee = tvk_nft::founder_fee;
      marker.seller_amount = tvk_nft::founder_seller_amount;
      // Transaction construction writes the proofs once it knows the
      // transaction key.
      marker.sales_tx_key.assign(tvk_nft::payment_tx_key_size, '\0');
      marker.sales_proof.assign(tvk_nft::payment_proof_size, '\0');
      marker.fee_tx_key.assign(tvk_nft::payment_tx_key_size, '\0');
      marker.fee_proof.assign(tvk_nft::payment_proof_size, '\0');
      if (!tvk_nft::serialize_purchase_marker(marker, purchase_field))
      {
        tools::fail_msg_writer() << tr("Failed to serialize TVK Founder NFT purchase marker");
        return false;
      }
    }

    // Lives until the function returns, so it covers signing the award, building the transactions
    // and handing them over. It must come before sign_miner_award, which uses the secret spend
    // key.
    scoped_wallet_unlock unlocked(*this);
    if (!unlocked.ok())
      return false;

    std::string award_field;
    if (!miner_nft_id.empty() && !sign_miner_award(miner_nft_id, award_winner, window_start, window_end, award_field))
      return false;

    // The treasury's address exists only as a main-network text; the proof,
    // not the address text, is what nodes check on every network.
    address_parse_info treasury;
    if (!get_account_address_from_str(treasury, MAINNET, tvk_nft::fee_treasury_address))
    {
      tools::fail_msg_writer() << tr("Invalid TVK reserve address");
      return false;
    }
    uint64_t cut_total = 0;
    for (tx_destination_entry &d : dsts)
    {
      // Integer division would give 0 below the divisor, so such an amount is left whole. The cut
      // comes out of what the user typed, not on top of it: were the divisor 100, an amount of 250
      // would become 248 for the receiver and 2 for the treasury.
      if (d.amount < tvk_fee_proof_divisor)
        continue;
      const uint64_t cut = d.amount / tvk_fee_proof_divisor;
      d.amount -= cut;
      cut_total += cut;
    }
    if (cut_total != 0)
    {
      tx_destination_entry treasury_dest;
      treasury_dest.amount = cut_total;
      treasury_dest.addr = treasury.address;
      treasury_dest.is_subaddress = treasury.is_subaddress;
      treasury_dest.is_integrated = false;
      dsts.push_back(treasury_dest);
    }
    // A single payment below the divisor gives no cut, so no treasury entry was added and the
    // command ends here.
    if (dsts.size() < 2)
    {
      tools::fail_msg_writer() << tr("TVK fee proof requires receiver output and fee output");
      return false;
    }

    uint64_t receivers_total = 0;
    bool overflow = false;
    // Sums all entries but the last, using the amounts left after the cuts. Unsigned addition
    // wraps, so a sum smaller than before the addition shows an overflow, and the proof is then
    // not made.
    for (size_t n = 0; n + 1 < dsts.size(); ++n)
    {
      if (receivers_total + dsts[n].amount < receivers_total)
        overflow = true;
      receivers_total += dsts[n].amount;
    }
    tvk_fee_proof proof;
    if (overflow || !make_tvk_fee_proof(receivers_total, dsts.back().amount, 0, dsts.size() - 1, proof))
    {
      tools::fail_msg_writer() << tr("Failed to generate TVK fee proof");
      return false;
    }
    std::string proof_bytes;
    if (!serialize_tvk_fee_proof(proof, proof_bytes))
    {
      tools::fail_msg_writer() << tr("Failed to serialize TVK fee proof");
      return false;
    }
    if (!add_extra_nonce_to_tx_extra(extra, proof_bytes))
    {
      tools::fail_msg_writer() << tr("Failed to add TVK fee proof to transaction extra");
      return false;
    }
    if (!purchase_field.empty() && !add_tvk_nft_purchase_to_tx_extra(extra, purchase_field))
    {
      tools::fail_msg_writer() << tr("Failed to add TVK Founder NFT purchase marker to transaction extra");
      return false;
    }
    if (!award_field.empty() && !add_tvk_genesis_award_to_tx_extra(extra, award_field))
    {
      tools::fail_msg_writer() << tr("Failed to add TVK Genesis NFT award marker to transaction extra");
      return false;
    }

    // The wallet refuses an index past its destinations itself, but the
    // treasury's output is one of them: an index naming it must be refused
    // here, or the treasury would pay the fee out of its share and the proof
    // would no longer match. Reported as the wallet's refusal of the others.
    if (!subtract_fee_from.empty() && *subtract_fee_from.rbegin() == user_destinations)
    {
      handle_transfer_exception(std::make_exception_ptr(tools::error::subtract_fee_from_bad_index(
                                    CORVAN_WALLET_THROW_LOCATION, static_cast<int>(*subtract_fee_from.rbegin()))),
                                m_wallet->is_trusted_daemon());
      return false;
    }
    std::vector<tools::wallet2::pending_tx> ptx_vector = m_wallet->create_transactions_2(
        dsts, ring_size - 1, priority, extra, m_current_subaddress_account, subaddr_indices, subtract_fee_from);
    // This comes before the check for an empty result, so an NFT operation that yields no
    // transaction at all also ends with this message.
    if ((!founder_nft_id.empty() || !miner_nft_id.empty()) && ptx_vector.size() != 1)
    {
      tools::fail_msg_writer() << tr("NFT operation requires exactly one transaction; consolidate wallet outputs "
                                     "first");
      return false;
    }
    if (ptx_vector.empty())
    {
      tools::fail_msg_writer() << tr("No outputs found, or daemon is not ready");
      return false;
    }

    // The questions come in a fixed order: backlog, old outputs, then the summary. Each refusal
    // returns before hand_over_spend, the one place in this function that relays or saves the
    // result.
    if (m_wallet->confirm_backlog() && !confirm_backlog_of(ptx_vector))
      return false;

    if (!confirm_old_outputs_or_cancel(ptx_vector))
      return false;

    // A payment split into several transactions is put to the user even when confirmations are
    // turned off, because it costs more than one fee.
    if (m_wallet->always_confirm_transfers() || ptx_vector.size() > 1)
    {
      uint64_t total_fee = 0, total_sent = 0, dust_in_fee = 0, dust_not_in_fee = 0;
      for (const tools::wallet2::pending_tx &ptx : ptx_vector)
      {
        total_fee += ptx.fee;
        // Inputs less change and fee. With inputs of 10, change of 3 and a fee of 1 the user sees
        // 6, and that includes the treasury's share.
        total_sent += selected_amount(ptx) - ptx.change_dts.amount - ptx.fee;
        if (ptx.dust_added_to_fee)
          dust_in_fee += ptx.dust;
        else
          dust_not_in_fee += ptx.dust;
      }

      std::ostringstream prompt;
      prompt << spending_from_lines(ptx_vector);
      prompt << boost::format(tr("Sending %s.  ")) % print_money(total_sent);
      if (ptx_vector.size() > 1)
        prompt << boost::format(tr("Your transaction needs to be split into %llu transactions.  This will result "
                                   "in a transaction fee being applied to each transaction, for a total fee of %s")) %
                      static_cast<unsigned long long>(ptx_vector.size()) % print_money(total_fee);
      else
        prompt << boost::format(tr("The transaction fee is %s")) % print_money(total_fee);
      if (dust_in_fee != 0)
        prompt << boost::format(tr(", of which %s is dust from change")) % print_money(dust_in_fee);
      if (dust_not_in_fee != 0)
        prompt << tr(".") << '\n'
               << boost::format(tr("A total of %s from dust change will be sent to dust address")) %
                      print_money(dust_not_in_fee);

      if (!review_ring_members(ptx_vector, prompt, m_wallet->print_ring_members()))
        return false;

      if (m_wallet->m_confirm_non_default_ring_size)
      {
        bool non_default = false;
        for (const tools::wallet2::pending_tx &ptx : ptx_vector)
          for (const txin_v &in : ptx.tx.vin)
            if (const txin_to_key *key_in = boost::get<txin_to_key>(&in))
              if (key_in->key_offsets.size() != m_wallet->get_min_ring_size())
                non_default = true;
        if (non_default)
          prompt << tr("WARNING: this is a non default ring size, which may harm your privacy. Default is "
                       "recommended.");
      }
      prompt << '\n' << tr("Is this okay?");
      if (!confirm_spend(prompt.str()))
        return false;
    }

    hand_over_spend(ptx_vector, called_by_mms, false, dsts_info);
    // True means that the spend got as far as the hand-over. A failure to write, sign or relay
    // after that point is not reflected here.
    return true;
  }

  bool simple_wallet::confirm_backlog_of(const std::vector<tools::wallet2::pending_tx> &ptx_vector)
  {
    // The transaction paying least per byte is expected to wait longest, so it stands for the
    // whole batch. A fee of 3000 on 1500 bytes gives 2, and a second transaction at 1.5 would
    // replace it. The starting maximum makes the first one always count.
    double lowest = std::numeric_limits<double>::max();
    for (const tools::wallet2::pending_tx &ptx : ptx_vector)
    {
      const double per_byte = static_cast<double>(ptx.fee) / static_cast<double>(tx_to_blob(ptx.tx).size());
      if (per_byte < lowest)
        lowest = per_byte;
    }
    std::string prompt;
    try
    {
      // One fee level goes in, so exactly one answer is expected back. An exception is caught here
      // and not left to run_spend_step, so a failed estimate becomes a question and does not end
      // the payment.
      const std::vector<std::pair<uint64_t, uint64_t>> blocks = m_wallet->estimate_backlog({{lowest, lowest}});
      if (blocks.size() != 1)
        prompt = std::string("Internal error checking for backlog. ") + tr("Is this okay anyway?");
      else if (blocks[0].first > m_wallet->get_confirm_backlog_threshold())
        prompt = (boost::format(tr("There is currently a %u block backlog at that fee level. Is this okay?")) %
                  blocks[0].first)
                     .str();
    }
    catch (const std::exception &e)
    {
      prompt = std::string(tr("Failed to check for backlog: ")) + e.what() + "\n" + tr("Is this okay anyway?");
    }
    // An empty prompt means that there is nothing to ask, and the payment goes on.
    return prompt.empty() || confirm_spend(prompt);
  }

  bool simple_wallet::sign_miner_award(const std::string &nft_id, const std::string &winner, uint64_t window_start,
                                       uint64_t window_end, std::string &award_field)
  {
    const account_keys &keys = m_wallet->get_account().get_keys();
    // The address must match the rewards address, and the wallet must also be able to sign alone:
    // a watch-only or multisig wallet, or one without a spend key, can show the right address and
    // still not produce this signature.
    if (m_wallet->get_address_as_str() != m_nft_rewards_address || m_wallet->watch_only() || m_wallet->multisig() ||
        spend_key_is_zero(keys.m_spend_secret_key))
    {
      tools::fail_msg_writer() << tr("Miner NFT awards must be signed by the NFT Rewards wallet");
      return false;
    }
    tvk_nft::award_marker marker;
    marker.version = 2;
    marker.nft_id = nft_id;
    marker.winner = winner;
    marker.window_start = window_start;
    marker.window_end = window_end;
    // All other fields must be set before this call, as the payload is built from the marker while
    // its signature is still empty. The network type goes in as well.
    const std::string payload = tvk_nft::get_award_signing_payload(marker, static_cast<int>(m_wallet->nettype()));
    if (payload.empty())
    {
      // The award is not sent; a silent end would leave the user waiting
      // for a transfer that never comes.
      tools::fail_msg_writer() << tr("Failed to serialize signed miner NFT award");
      return false;
    }
    const crypto::hash digest = crypto::cn_fast_hash(payload.data(), payload.size());
    crypto::signature signature;
    crypto::generate_signature(digest, keys.m_account_address.m_spend_public_key, keys.m_spend_secret_key,
                               signature);
    // The signature is stored as its raw bytes, and only then is the complete marker serialized
    // into award_field, which transfer_body later adds to extra.
    marker.signature.assign(reinterpret_cast<const char *>(&signature), sizeof(signature));
    if (!tvk_nft::serialize_award_marker(marker, award_field))
    {
      tools::fail_msg_writer() << tr("Failed to serialize signed miner NFT award");
      return false;
    }
    return true;
  }
}
