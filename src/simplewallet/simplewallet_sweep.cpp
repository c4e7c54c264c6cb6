// The sweeps: whole outputs to one address without change. sweep_all,
// sweep_account and sweep_below share one body; sweep_single sends the one
// output of a key image. The treasury's share and its proof are the sweep
// planner's business, not the commands'.
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "string_tools.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet/simplewallet_text.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  // The order of the optional parts mirrors the parsing in sweep_main_body: index= is looked for
  // first, then priority and ring size, then outputs=, and what is left has to be the address.
  // Changing one side means changing the other, since print_usage shows this text after a rejected
  // command and register_spend_commands uses it too.
  const char *const simple_wallet::usage_sweep_all =
      "sweep_all [index=<N1>[,<N2>,...] | index=all] [<priority>] [<ring_size>] [outputs=<N>] <address> "
      "[<payment_id (obsolete)>]";
  // The leading account is removed by sweep_account before the shared body runs, so everything
  // after it follows the same order as in sweep_all.
  const char *const simple_wallet::usage_sweep_account =
      "sweep_account <account> [index=<N1>[,<N2>,...] | index=all] [<priority>] [<ring_size>] [outputs=<N>] "
      "<address> [<payment_id (obsolete)>]";
  const char *const simple_wallet::usage_sweep_below =
      "sweep_below <amount_threshold> [index=<N1>[,<N2>,...]] [<priority>] [<ring_size>] <address> "
      "[<payment_id (obsolete)>]";
  const char *const simple_wallet::usage_sweep_single =
      "sweep_single [<priority>] [<ring_size>] [outputs=<N>] <key_image> <address> [<payment_id (obsolete)>]";

  // Turns the address text into info and, for an address that carries a payment id, writes that id
  // into extra, which the caller later passes to transaction creation. A null usage means a bad
  // address gets the error message alone, as sweep_single wants.
  bool simple_wallet::take_sweep_destination(const std::string &text, const char *usage, address_parse_info &info,
                                             std::vector<uint8_t> &extra)
  {
    if (!get_account_address_from_str_or_url(info, m_wallet->nettype(), text, confirm_openalias_address))
    {
      tools::fail_msg_writer() << tr("failed to parse address");
      if (usage)
        print_usage(usage);
      return false;
    }
    // Without a payment id the first half is already true and extra stays untouched. With one, the
    // result is that of add_payment_id_nonce, and a failure there stops the sweep without a
    // message from this method, so the payment can't go out with the id missing.
    return !info.has_payment_id || add_payment_id_nonce(extra, info.payment_id);
  }

  // Sweeps the current account, with 0 as the threshold that stands for no limit. False is
  // returned only for the background wallet refusal; once past that, the result is true even if
  // the sweep fails or is cancelled.
  bool simple_wallet::sweep_all(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot sweep"))
      return false;
    sweep_main(m_current_subaddress_account, 0, args);
    return true;
  }

  bool simple_wallet::sweep_account(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot sweep"))
      return false;
    // This check has to come before args[0] is read and before args.begin() + 1 is formed, as
    // neither is valid on an empty list.
    if (args.empty())
    {
      print_usage(usage_sweep_account);
      return true;
    }
    uint32_t account = 0;
    // Only the number's form is checked here. Whether the wallet has such an account is not tested
    // before the value goes on to create_transactions_all.
    if (!larch::string_tools::get_xtype_from_string(account, args[0]))
    {
      tools::fail_msg_writer() << tr("Invalid account");
      return true;
    }
    sweep_main(account, 0, std::vector<std::string>(args.begin() + 1, args.end()));
    return true;
  }

  // Consumes the threshold and leaves the remaining arguments to the shared body, which applies it
  // to the current account.
  bool simple_wallet::sweep_below(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot sweep"))
      return false;
    if (args.empty())
    {
      tools::fail_msg_writer() << tr("missing threshold amount");
      print_usage(usage_sweep_below);
      return true;
    }
    uint64_t below = 0;
    if (!parse_amount(below, args[0]))
    {
      tools::fail_msg_writer() << tr("invalid amount threshold");
      return true;
    }
    sweep_main(m_current_subaddress_account, below, std::vector<std::string>(args.begin() + 1, args.end()));
    return true;
  }

  bool simple_wallet::sweep_main(uint32_t account, uint64_t below, const std::vector<std::string> &args_in)
  {
    // The command's name is not passed in, so the usage text is derived from the values: a nonzero
    // threshold decides first, then the account. With account 0 current, a threshold of 0 and
    // account 2 give the sweep_account text.
    const char *usage = below != 0                               ? usage_sweep_below
                        : account == m_current_subaddress_account ? usage_sweep_all
                                                                  : usage_sweep_account;
    // Tested before the connection attempt, so a bare command gets its usage text even when no
    // daemon can be reached.
    if (args_in.empty())
    {
      tools::fail_msg_writer() << tr("No address given");
      print_usage(usage);
      return true;
    }
    if (!try_connect_to_daemon())
      return true;
    // The lambda captures the parameters and usage by reference, so the step must finish before
    // this method returns. Running it later or on a detached thread would leave those references
    // dangling.
    run_spend_step([&] { sweep_main_body(account, below, args_in, usage); }, "unknown error");
    return true;
  }

  // Works in three stages: strip the options off a copy of the arguments until just the address is
  // left, let the wallet build the transactions, then show totals and hand over after a yes. Each
  // early return before the last line leaves without handing anything over.
  void simple_wallet::sweep_main_body(uint32_t account, uint64_t below, const std::vector<std::string> &args_in,
                                      const char *usage)
  {
    std::vector<std::string> args = args_in;

    std::set<uint32_t> subaddr_indices;
    bool all_indices = false;
    // Comparing from position 0 can't throw, and a first argument shorter than the prefix simply
    // doesn't match. The exact "index=all" is tested before the list parser gets its turn, because
    // it names no numbers.
    if (!args.empty() && args[0].compare(0, 6, "index=") == 0)
    {
      if (args[0] == "index=all")
      {
        all_indices = true;
      }
      else if (!parse_subaddress_index_list(args[0], subaddr_indices))
      {
        print_usage(usage);
        return;
      }
      // Removed so that the priority and ring size are at the front for the next parser.
      args.erase(args.begin());
    }

    // The sweeps start from the "default" priority, not the wallet's.
    uint32_t priority = 0;
    uint64_t ring_size = 0, outputs = 1;
    // Both helpers work on args itself, and the size checks below count what they leave. For
    // example "index=0 normal outputs=2 ADDR" should be down to ADDR alone by then.
    if (!take_priority_and_ring_size(args, priority, ring_size) || !take_output_count(args, outputs))
      return;

    // More than the address is left, so every path in this block ends the command. A long payment
    // id is recognised first, because it gets its own answer through payment_id rather than a
    // format error.
    if (args.size() >= 2)
    {
      crypto::hash long_id;
      if (tools::wallet2::parse_long_payment_id(args.back(), long_id))
      {
        payment_id({});
        return;
      }
      if (args.size() == 3)
      {
        tools::fail_msg_writer() << tr("payment id has invalid format, expected 16 or 64 character hex string: ")
                                 << args.back();
        print_usage(usage);
        return;
      }
      // Nothing else may follow the address. A short payment id swept
      // without would leave the receiver unable to tell whose payment it is
      // (it belongs in an integrated address), and an amount would be read
      // as nothing while everything goes: refused as the transfer refuses a
      // trailing argument it cannot place.
      tools::fail_msg_writer() << tr("Invalid last argument: ") << args.back();
      print_usage(usage);
      return;
    }
    if (args.empty())
    {
      tools::fail_msg_writer() << tr("No address given");
      print_usage(usage);
      return;
    }

    address_parse_info info;
    std::vector<uint8_t> extra;
    // The address is settled before the wallet is unlocked, so a mistyped one ends the command
    // without an unlock.
    if (!take_sweep_destination(args[0], usage, info, extra))
      return;

    // Lives until the method returns, so the unlock covers building the transactions, the
    // questions to the user and the final hand-over. Narrowing its scope would end it before the
    // spend is done.
    scoped_wallet_unlock unlocked(*this);
    if (!unlocked.ok())
      return;

    // The current account's count, also when another account is swept. It
    // is taken only now that the idle thread is held off: its refresh grows
    // the subaddress table the count is read from.
    if (all_indices)
    {
      // A count of 3 inserts 0, 1 and 2. If no index was given at all, the set stays empty, which
      // leaves the choice of address to the wallet, as the command's help text says.
      const size_t n = m_wallet->get_num_subaddresses(m_current_subaddress_account);
      for (size_t i = 0; i < n; ++i)
        subaddr_indices.insert(static_cast<uint32_t>(i));
    }

    // The ring size counts the real output as well, so a ring of 16 asks for 15 decoys. The
    // subtraction is unsigned: the initial 0 must have been replaced by now, or it would wrap to a
    // huge number.
    std::vector<tools::wallet2::pending_tx> ptx_vector =
        m_wallet->create_transactions_all(below, info.address, info.is_subaddress, outputs, ring_size - 1, priority,
                                          extra, account, subaddr_indices);
    if (ptx_vector.empty())
    {
      tools::fail_msg_writer() << tr("No outputs found, or daemon is not ready");
      return;
    }
    if (!confirm_old_outputs_or_cancel(ptx_vector))
      return;

    // A sweep may need several transactions but is confirmed once, so the question shows sums:
    // fees of 0.01 and 0.02 appear as 0.03.
    uint64_t total_fee = 0, total_swept = 0;
    for (const tools::wallet2::pending_tx &ptx : ptx_vector)
    {
      total_fee += ptx.fee;
      total_swept += selected_amount(ptx);
    }

    std::ostringstream prompt;
    prompt << spending_from_lines(ptx_vector);
    // Takes the same stream as the question, so whatever it adds is shown ahead of the amounts. A
    // false result ends the sweep here.
    if (!review_ring_members(ptx_vector, prompt, m_wallet->print_ring_members()))
      return;
    if (ptx_vector.size() > 1)
      prompt << boost::format(tr("Sweeping %s in %llu transactions for a total fee of %s.  Is this okay?")) %
                    print_money(total_swept) % static_cast<unsigned long long>(ptx_vector.size()) %
                    print_money(total_fee);
    else
      prompt << boost::format(tr("Sweeping %s for a total fee of %s.  Is this okay?")) % print_money(total_swept) %
                    print_money(total_fee);
    if (!confirm_spend(prompt.str()))
      return;

    std::vector<address_parse_info> dsts_info{info};
    // Reached only after the user has agreed to the totals. The address list has one entry however
    // many transactions there are, since all of them pay the same destination.
    hand_over_spend(ptx_vector, false, true, dsts_info);
  }

  bool simple_wallet::sweep_single(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot sweep"))
      return false;
    if (!try_connect_to_daemon())
      return true;
    run_spend_step([&] { sweep_single_body(args); }, "unknown error");
    return true;
  }

  // Differs from the shared body in taking no index= and no threshold: the key image already names
  // the output, so after the options exactly two arguments must remain.
  void simple_wallet::sweep_single_body(const std::vector<std::string> &args_in)
  {
    std::vector<std::string> args = args_in;

    // The sweeps start from the "default" priority, not the wallet's.
    uint32_t priority = 0;
    uint64_t ring_size = 0, outputs = 1;
    if (!take_priority_and_ring_size(args, priority, ring_size) || !take_output_count(args, outputs))
      return;

    // A third argument is refused whatever it holds; the test only selects which answer the user
    // gets.
    if (args.size() == 3)
    {
      crypto::hash long_id;
      if (tools::wallet2::parse_long_payment_id(args.back(), long_id))
        payment_id({});
      else
        tools::fail_msg_writer() << tr("failed to parse Payment ID");
      return;
    }
    if (args.size() != 2)
    {
      print_usage(usage_sweep_single);
      return;
    }

    crypto::key_image ki;
    // A key image is 32 bytes, hence 64 hex digits. The length is tested first, and ki is
    // uninitialised until to_buffer succeeds, so it must not be used on the failing path.
    if (args[0].size() != 64 ||
        !larch::from_hex::to_buffer(larch::as_mut_byte_span(ki), larch::strspan<char>(args[0])))
    {
      tools::fail_msg_writer() << tr("failed to parse key image");
      return;
    }

    address_parse_info info;
    std::vector<uint8_t> extra;
    if (!take_sweep_destination(args[1], nullptr, info, extra))
      return;

    scoped_wallet_unlock unlocked(*this);
    if (!unlocked.ok())
      return;

    std::vector<tools::wallet2::pending_tx> ptx_vector = m_wallet->create_transactions_single(
        ki, info.address, info.is_subaddress, outputs, ring_size - 1, priority, extra);
    // This check and the next two establish that there is exactly one transaction with exactly one
    // input. The prompt below relies on it when it reads ptx_vector[0] and the front of
    // selected_transfers without further tests.
    if (ptx_vector.empty())
    {
      tools::fail_msg_writer() << tr("No outputs found");
      return;
    }
    if (ptx_vector.size() > 1)
    {
      tools::fail_msg_writer() << tr("Multiple transactions are created, which is not supposed to happen");
      return;
    }
    if (ptx_vector[0].selected_transfers.size() != 1)
    {
      tools::fail_msg_writer() << tr("The transaction uses multiple or no inputs, which is not supposed to happen");
      return;
    }

    std::ostringstream prompt;
    if (!review_ring_members(ptx_vector, prompt, m_wallet->print_ring_members()))
      return;
    // The amount is looked up from the spent output itself, so it is the full value before the fee
    // is taken, not what the receiver gets.
    prompt << boost::format(tr("Sweeping %s for a total fee of %s.  Is this okay?")) %
                  print_money(m_wallet->get_transfer_details(ptx_vector[0].selected_transfers.front()).amount()) %
                  print_money(ptx_vector[0].fee);
    if (!confirm_spend(prompt.str()))
      return;

    std::vector<address_parse_info> dsts_info{info};
    hand_over_spend(ptx_vector, false, true, dsts_info);
  }

  // Binds each command word to its handler, usage line and help text. The help is plain text that
  // nothing here checks against the handlers, so a change in parsing or fees has to be repeated in
  // it by hand.
  void simple_wallet::register_spend_commands()
  {
    // The worked example in the help splits the fee by amount: of 0.1, the payment of 3 bears
    // 0.075 and the payment of 1 bears 0.025, leaving 2.925 and 0.975. Together with the untouched
    // 0.5 and the fee that makes 4.5.
    set_command("transfer", &simple_wallet::transfer, usage_transfer,
                "Transfer <address> <amount>. If the parameter \"index=<N1>[,<N2>,...]\" is specified, the wallet "
                "uses outputs received by addresses of those indices. If omitted, the wallet randomly chooses address "
                "indices to be used. In any case, it tries its best not to combine outputs across multiple addresses. "
                "<priority> is the priority of the transaction. The higher the priority, the higher the transaction "
                "fee. Valid values in priority order (from lowest to highest) are: unimportant, normal, elevated, "
                "priority. If omitted, the default value (see the command \"set priority\") is used. <ring_size> is "
                "the number of inputs to include for untraceability. Multiple payments can be made at once by adding "
                "URI_2 or <address_2> <amount_2> etcetera (before the payment ID, if it's included). The "
                "\"subtractfeefrom=\" list allows you to choose which destinations to fund the tx fee from instead "
                "of the change output. The fee will be split across the chosen destinations proportionally equally. "
                "For example, to make 3 transfers where the fee is taken from the first and third destinations, one "
                "could do: \"transfer <addr1> 3 <addr2> 0.5 <addr3> 1 subtractfeefrom=0,2\". Let's say the tx fee is "
                "0.1. The balance would drop by exactly 4.5 CVN including fees, and addr1 & addr3 would receive "
                "2.925 & 0.975 CVN, respectively. Use \"subtractfeefrom=all\" to spread the fee across all "
                "destinations.");
    set_command("award_miner_nft", &simple_wallet::award_miner_nft,
                "award_miner_nft <NFT_ID> <winner_address> <window_start> <window_end>",
                "Submit a signed Genesis or Series 02 miner award from the NFT Rewards wallet. Uses a minimal issuer "
                "self-transfer plus transaction fee; requires a finalized lottery selection.");
    // The figures belong together: 0.25% of 500000 is 1250, which leaves 498750. Altering the
    // price or the rate means recomputing both shares.
    set_command("buy_founder_nft", &simple_wallet::buy_founder_nft, "buy_founder_nft <FOUNDER_NFT_ID>",
                "Purchase an unowned Founder NFT for exactly 500000 TVK. The existing TVK 0.25% transfer split sends "
                "1250 TVK to the fee treasury and 498750 TVK to the Founder Sales Wallet.");
    set_command("sweep_all", &simple_wallet::sweep_all, usage_sweep_all,
                "Send all unlocked balance to an address. If the parameter \"index=<N1>[,<N2>,...]\" or "
                "\"index=all\" is specified, the wallet sweeps outputs received by those or all address indices, "
                "respectively. If omitted, the wallet randomly chooses an address index to be used. If the parameter "
                "\"outputs=<N>\" is specified and  N > 0, wallet splits the transaction into N even outputs.");
    set_command("sweep_account", &simple_wallet::sweep_account, usage_sweep_account,
                "Send all unlocked balance from a given account to an address. If the parameter "
                "\"index=<N1>[,<N2>,...]\" or \"index=all\" is specified, the wallet sweeps outputs received by those "
                "or all address indices, respectively. If omitted, the wallet randomly chooses an address index to "
                "be used. If the parameter \"outputs=<N>\" is specified and  N > 0, wallet splits the transaction "
                "into N even outputs.");
    set_command("sweep_below", &simple_wallet::sweep_below, usage_sweep_below,
                "Send all unlocked outputs below the threshold to an address.");
    set_command("sweep_single", &simple_wallet::sweep_single, usage_sweep_single,
                "Send a single output of the given key image to an address without change.");
    set_command("donate", &simple_wallet::donate, usage_donate,
                "Donate <amount> to the development team (donate.tessaldovarnick.com).");
  }
}
