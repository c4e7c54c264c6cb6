// Lookups of what the wallet knows and the daemon asks: one transfer by its
// hash, the payments that carried given payment ids, and the fee with the
// pool's backlog per priority. The table rows of the commands that finish a
// built transaction are registered here too.
#include <cstdint>
#include <exception>
#include <list>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/format.hpp>

#include "common/util.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet/simplewallet_text.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Each command here checks its arguments, reads the wallet (for fee and the transaction pool also
// the daemon) and prints straight to the console. The handlers return true on every path, so
// success or failure shows only in the printed text. The two lookups hold off the idle thread for
// their whole run, because its refresh changes the same records. A hash is searched for in
// confirmed incoming, confirmed outgoing, pool and unsent or pending outgoing records in that
// order, and the first match ends the search. The fee report turns one base fee into four priority
// fees, has the backlog estimated for them and prints one line per priority.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    const char *const USAGE_SHOW_TRANSFER = "show_transfer <txid>";
    const char *const USAGE_PAYMENTS = "payments <PID_1> [<PID_2> ... <PID_N>]";
    // The heading and the rows go through this one format, which is what keeps the columns
    // aligned. It takes exactly six arguments, and boost::format throws when it is given more or
    // is printed with fewer.
    const char *const PAYMENTS_ROW_FORMAT = "%68s%68s%12s%21s%16s%16s";

    // Unlock times above this are seconds since the epoch, not heights.
    constexpr uint64_t max_unlock_height = 499999999;


    // Goes through the stream operator of the hash, so the table shows hashes in the same form as
    // the other messages that stream them.
    std::string bracketed(const crypto::hash &h)
    {
      std::ostringstream s;
      s << h;
      return s.str();
    }

    std::string note_of(const tools::wallet2 &w, const crypto::hash &txid) { return w.get_tx_note(txid); }
  }

  // Ties command names to handlers, two of which, sign_transfer and submit_transfer, belong to the
  // group that finishes a built transaction. Where a command has no separate usage text, its
  // sentence is passed as the third argument and the fourth stays empty.
  void simple_wallet::register_transfer_support_commands()
  {
    set_command("payments", &simple_wallet::show_payments, USAGE_PAYMENTS,
                "Show the payments for the given payment IDs.");
    set_command("sign_transfer", &simple_wallet::sign_transfer, usage_sign_transfer,
                "Sign a transaction from a file. If the parameter \"export_raw\" is specified, transaction raw hex "
                "data suitable for the daemon RPC /sendrawtransaction is exported.\nUse the parameter <filename> to "
                "specify the file to read from. If not specified, the default \"unsigned_corvan_tx\" will be used.");
    set_command("submit_transfer", &simple_wallet::submit_transfer, "Submit a signed transaction from a file.", "");
    set_command("show_transfer", &simple_wallet::show_transfer, USAGE_SHOW_TRANSFER,
                "Show information about a transfer to/from this address.");
    set_command("fee", &simple_wallet::fee, "Print the information about the current fee and transaction backlog.",
                "");
  }

  // Looks through four record lists one after the other and returns at the first entry with the
  // given hash. A transaction that both spends from and pays to the current account is therefore
  // shown as incoming, since that list is searched first.
  bool simple_wallet::show_transfer(const std::vector<std::string> &args)
  {
    if (args.size() != 1)
    {
      print_usage(USAGE_SHOW_TRANSFER);
      return true;
    }
    // Nothing may read txid until the conversion has succeeded; a word that is not a valid hash
    // ends the command before the wallet is touched.
    crypto::hash txid;
    if (!larch::from_hex::to_buffer(larch::as_mut_byte_span(txid), larch::strspan<char>(args[0])))
    {
      tools::fail_msg_writer() << tr("failed to parse txid");
      return true;
    }

    // Every search reads records the idle thread's refresh appends to (and
    // the pool step changes the wallet): all of them run with it held off.
    idle_lock_scope guard(*this);
    // Read once, under the lock, so that the lock and confirmation figures below all refer to the
    // same chain height.
    const uint64_t last_block_height = m_wallet->get_blockchain_current_height();

    std::list<std::pair<crypto::hash, tools::wallet2::payment_details>> payments;
    // The bounds 0 and (uint64_t)-1 span all heights. The search is limited to the currently
    // selected account, so the answer for a given hash can change when the user switches accounts.
    m_wallet->get_payments(payments, 0, (uint64_t)-1, m_current_subaddress_account);
    for (const auto &entry : payments)
    {
      const tools::wallet2::payment_details &pd = entry.second;
      if (pd.m_tx_hash != txid)
        continue;
      tools::success_msg_writer(false) << "Incoming transaction found";
      tools::success_msg_writer(false) << "txid: " << txid;
      tools::success_msg_writer(false) << "Height: " << pd.m_block_height;
      tools::success_msg_writer(false) << "Timestamp: " << tools::get_human_readable_timestamp(pd.m_timestamp);
      tools::success_msg_writer(false) << "Amount: " << print_money(pd.m_amount);
      // The payment ID is the first half of the pair, not a member of the payment details, hence
      // entry.first here.
      tools::success_msg_writer(false) << "Payment ID: " << listed_payment_id(entry.first);
      if (pd.m_unlock_time > max_unlock_height)
      {
        // The deadline is compared with the adjusted time plus one block target, not with the bare
        // time. For example, with a target of 120 seconds, an adjusted time of 1000000000 and an
        // unlock time of 1000000720, the threshold is 1000000120 and the output is locked for
        // another 600 seconds.
        const uint64_t threshold =
            m_wallet->get_daemon_adjusted_time() +
            (m_wallet->use_fork_rules(2, 0) ? config::difficulty_target_v2 : config::difficulty_target_v1);
        // Both differences are unsigned, so the branch puts the larger value first in each of
        // them. Equal values count as unlocked, for a span of zero.
        if (threshold < pd.m_unlock_time)
          tools::success_msg_writer(false) << "locked for "
                                           << get_human_readable_timespan(pd.m_unlock_time - threshold);
        else
          tools::success_msg_writer(false) << "unlocked for "
                                           << get_human_readable_timespan(threshold - pd.m_unlock_time);
      }
      else
      {
        // The later of two heights decides: the minimum age after the block, or the height the
        // sender asked for. With an age of 10, a payment in block 100 with unlock time 0 gives
        // 110, and one with unlock time 150 gives 150.
        const uint64_t unlock_height = std::max(pd.m_block_height + cryptonote::config::tx_spendable_age, pd.m_unlock_time);
        if (unlock_height >= last_block_height)
        {
          tools::success_msg_writer(false) << "Locked: " << (unlock_height - last_block_height)
                                           << " blocks to unlock";
        }
        else
        {
          // Counted from the unlock height, not from the block that holds the payment. The branch
          // above took the case of equal heights, so this is at least 1.
          const uint64_t confirmations = last_block_height - unlock_height;
          const uint64_t reward = m_wallet->last_block_reward();
          // The threshold is the amount divided by the block reward, rounded up: a reward of 600
          // and an amount of 1300 give (600 + 1300 - 1) / 600 = 3. A zero reward would divide by
          // zero, and a zero amount has no useful threshold, so both print the count alone.
          if (reward != 0 && pd.m_amount != 0)
            tools::success_msg_writer(false) << confirmations << " confirmations ("
                                             << (reward + pd.m_amount - 1) / reward << " suggested threshold)";
          else
            tools::success_msg_writer(false) << confirmations << " confirmations";
        }
      }
      tools::success_msg_writer(false) << "Address index: " << pd.m_subaddr_index.minor;
      tools::success_msg_writer(false) << "Note: " << note_of(*m_wallet, txid);
      return true;
    }

    std::list<std::pair<crypto::hash, tools::wallet2::confirmed_transfer_details>> payments_out;
    m_wallet->get_payments_out(payments_out, 0, (uint64_t)-1, m_current_subaddress_account);
    for (const auto &entry : payments_out)
    {
      if (entry.first != txid)
        continue;
      const tools::wallet2::confirmed_transfer_details &pd = entry.second;
      // An m_change with all bits set is a marker and not an amount. It is replaced by 0 before it
      // is printed or handed to listed_amount_out.
      const uint64_t change = pd.m_change == (uint64_t)-1 ? 0 : pd.m_change;
      // Inputs minus outputs, where the outputs still include the change: 10 in and 9 out is a fee
      // of 1, however much of the 9 came back to the wallet.
      const uint64_t fee = pd.m_amount_in - pd.m_amount_out;
      std::string dests;
      for (const tx_destination_entry &d : pd.m_dests)
      {
        // The separator goes in front of every entry but the first, giving "address: amount,
        // address: amount". A transfer without recorded destinations leaves the string empty.
        if (!dests.empty())
          dests += ", ";
        dests += destination_text(*m_wallet, d, pd.m_payment_id) + ": " + print_money(d.amount);
      }
      tools::success_msg_writer(false) << "Outgoing transaction found";
      tools::success_msg_writer(false) << "txid: " << txid;
      tools::success_msg_writer(false) << "Height: " << pd.m_block_height;
      tools::success_msg_writer(false) << "Timestamp: " << tools::get_human_readable_timestamp(pd.m_timestamp);
      tools::success_msg_writer(false) << "Amount: " << print_money(listed_amount_out(pd.m_amount_out, change));
      tools::success_msg_writer(false) << "Payment ID: " << listed_payment_id(pd.m_payment_id);
      tools::success_msg_writer(false) << "Change: " << print_money(change);
      tools::success_msg_writer(false) << "Fee: " << print_money(fee);
      tools::success_msg_writer(false) << "Destinations: " << dests;
      tools::success_msg_writer(false) << "Note: " << note_of(*m_wallet, txid);
      return true;
    }

    // Only this search depends on the daemon. An exception from it is reported and the method goes
    // on, because the pending outgoing transfers searched last are the wallet's own records.
    try
    {
      std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> process_txs;
      // The order matters: the first call collects the pool transactions in process_txs, the
      // second lets the wallet take them in, and only then can get_unconfirmed_payments list them.
      m_wallet->update_pool_state(process_txs, false, false);
      m_wallet->process_pool_state(process_txs);
      std::list<std::pair<crypto::hash, tools::wallet2::pool_payment_details>> pool_payments;
      m_wallet->get_unconfirmed_payments(pool_payments, m_current_subaddress_account);
      for (const auto &entry : pool_payments)
      {
        // A pool entry wraps ordinary payment details and adds the double spend flag. No height is
        // printed, since the transaction is not in a block yet.
        const tools::wallet2::payment_details &pd = entry.second.m_pd;
        if (pd.m_tx_hash != txid)
          continue;
        tools::success_msg_writer(false) << "Unconfirmed incoming transaction found in the txpool";
        tools::success_msg_writer(false) << "txid: " << txid;
        tools::success_msg_writer(false) << "Timestamp: " << tools::get_human_readable_timestamp(pd.m_timestamp);
        tools::success_msg_writer(false) << "Amount: " << print_money(pd.m_amount);
        tools::success_msg_writer(false) << "Payment ID: " << listed_payment_id(entry.first);
        tools::success_msg_writer(false) << "Address index: " << pd.m_subaddr_index.minor;
        tools::success_msg_writer(false) << "Note: " << note_of(*m_wallet, txid);
        if (entry.second.m_double_spend_seen)
          tools::success_msg_writer(false)
              << tr("Double spend seen on the network: this transaction may or may not end up being mined");
        return true;
      }
    }
    catch (const std::exception &)
    {
      tools::fail_msg_writer() << "Failed to get pool state";
    }

    std::list<std::pair<crypto::hash, tools::wallet2::unconfirmed_transfer_details>> upayments;
    m_wallet->get_unconfirmed_payments_out(upayments, m_current_subaddress_account);
    for (const auto &entry : upayments)
    {
      if (entry.first != txid)
        continue;
      const tools::wallet2::unconfirmed_transfer_details &pd = entry.second;
      const uint64_t fee = pd.m_amount_in - pd.m_amount_out;
      // Only the failed state is told apart; a transfer in any other state is headed "Pending".
      const bool failed = pd.m_state == tools::wallet2::unconfirmed_transfer_details::failed;
      tools::success_msg_writer(false) << (failed ? "Failed" : "Pending") << " outgoing transaction found";
      tools::success_msg_writer(false) << "txid: " << txid;
      tools::success_msg_writer(false) << "Timestamp: " << tools::get_human_readable_timestamp(pd.m_timestamp);
      tools::success_msg_writer(false) << "Amount: " << print_money(listed_amount_out(pd.m_amount_out, pd.m_change));
      tools::success_msg_writer(false) << "Payment ID: " << listed_payment_id(pd.m_payment_id);
      tools::success_msg_writer(false) << "Change: " << print_money(pd.m_change);
      tools::success_msg_writer(false) << "Fee: " << print_money(fee);
      tools::success_msg_writer(false) << "Note: " << note_of(*m_wallet, txid);
      return true;
    }

    // Reached when none of the searches returned. After a pool failure both messages appear, so
    // this one does not prove that the pool was looked through.
    tools::fail_msg_writer() << tr("Transaction ID not found");
    return true;
  }

  // Handles each payment ID on its own: a malformed one or one without payments gets its message
  // and the loop moves on, so one bad argument does not hide the results of the others.
  bool simple_wallet::show_payments(const std::vector<std::string> &args)
  {
    if (args.empty())
    {
      print_usage(USAGE_PAYMENTS);
      return true;
    }

    idle_lock_scope guard(*this);
    // The heading is printed before any ID is parsed, so it appears even if no row follows.
    message_writer() << boost::format(PAYMENTS_ROW_FORMAT) % tr("payment") % tr("transaction") % tr("height") %
                            tr("amount") % tr("unlock time") % tr("addr index");

    for (const std::string &arg : args)
    {
      crypto::hash payment_id;
      if (!tools::wallet2::parse_payment_id(arg, payment_id))
      {
        tools::fail_msg_writer() << tr("payment ID has invalid format, expected 16 or 64 character hex string: ")
                                 << arg;
        continue;
      }
      std::list<tools::wallet2::payment_details> payments;
      // Unlike show_transfer, this passes boost::none for the account and an empty set of address
      // indices, so the current account does not narrow the result. The list is declared inside
      // the loop and starts empty for each ID.
      m_wallet->get_payments(payment_id, payments, 0, boost::none, {});
      if (payments.empty())
      {
        tools::success_msg_writer(false) << tr("No payments with id ") << payment_id;
        continue;
      }
      // The unlock time is printed raw, so the column can hold a height or a time in seconds. The
      // last column is the minor index alone, without the account.
      for (const tools::wallet2::payment_details &pd : payments)
        tools::success_msg_writer(true) << boost::format(PAYMENTS_ROW_FORMAT) % bracketed(payment_id) %
                                               bracketed(pd.m_tx_hash) % pd.m_block_height %
                                               print_money(pd.m_amount) % pd.m_unlock_time %
                                               pd.m_subaddr_index.minor;
    }
    return true;
  }

  // Prices a typical transaction at priorities 1 to 4 and asks how many blocks of backlog lie
  // ahead at each price.
  bool simple_wallet::fee(const std::vector<std::string> &)
  {
    if (!try_connect_to_daemon())
      return true;

    // Per-byte fees price a typical transaction of 2500 bytes; before them
    // the fee is per kilobyte and a typical transaction 13 of them.
    const bool per_byte = m_wallet->use_fork_rules(8, 0);
    // These two belong together: granularity is the number of bytes in one fee unit, and
    // typical_size counts such units. Changing one without the other breaks both the fees and the
    // weight range below.
    const uint64_t granularity = per_byte ? 1 : 1024;
    const uint64_t typical_size = per_byte ? 2500 : 13;
    const uint64_t base_fee = m_wallet->get_base_fee();
    message_writer() << (boost::format(tr("Current fee is %s %s per %s")) % print_money(base_fee) %
                         get_unit(get_default_decimal_point()) % (per_byte ? "byte" : "kB"))
                            .str();

    // Read once so that all four multipliers come from the same algorithm.
    const int fee_algorithm = m_wallet->get_fee_algorithm();
    std::vector<uint64_t> fees;
    // Priority p lands at index p - 1. With per-byte fees, a multiplier of 5 and a base fee of 20,
    // the entry is 5 * 20 * 2500 = 250000.
    for (uint32_t priority = 1; priority <= 4; ++priority)
      fees.push_back(m_wallet->get_fee_multiplier(priority, fee_algorithm) * base_fee * typical_size);

    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    try
    {
      // The range covers one fee unit. Per byte it is 2500 to 2500; per kilobyte it is 13 * 1024 =
      // 13312 to 14335, all the weights that start with 13 full units.
      const uint64_t min_weight = granularity * typical_size;
      blocks = m_wallet->estimate_backlog(min_weight, min_weight + granularity - 1, fees);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Error: failed to estimate backlog array size: ") << e.what();
      return true;
    }
    // The loop below reads indexes 0 to 3 without a further check, so exactly one pair for each
    // fee must have come back.
    if (blocks.size() != 4)
    {
      tools::fail_msg_writer() << tr("Error: bad estimated backlog array size");
      return true;
    }

    const uint32_t default_priority = m_wallet->get_default_priority();
    for (uint32_t priority = 1; priority <= 4; ++priority)
    {
      const uint64_t low = blocks[priority - 1].first, high = blocks[priority - 1].second;
      // The lower bound alone decides: with a zero there, the priority counts as having no backlog
      // whatever the upper bound says.
      if (low == 0)
      {
        message_writer() << tr("No backlog at priority ") << priority;
        continue;
      }
      // Blocks times the target in seconds, divided by 60 and rounded down. With a target of 120
      // seconds, 7 blocks make 14 minutes.
      const uint64_t low_minutes = low * config::difficulty_target_v2 / 60;
      const uint64_t high_minutes = high * config::difficulty_target_v2 / 60;
      // A default priority of 0 means that none was chosen; priority 2 is then taken as the
      // current one.
      const bool current = priority == default_priority || (default_priority == 0 && priority == 2);
      if (low == high)
        message_writer() << (boost::format(tr("%u block (%u minutes) backlog at priority %u%s")) % low %
                             low_minutes % priority % (current ? tr(" (current)") : ""))
                                .str();
      else
        message_writer() << (boost::format(tr("%u to %u block (%u to %u minutes) backlog at priority %u")) % low %
                             high % low_minutes % high_minutes % priority)
                                .str();
    }
    return true;
  }
}
