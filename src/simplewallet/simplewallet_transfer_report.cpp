// What every command that builds, signs or relays transactions does at its
// end: report a wallet failure in the user's terms, relay the transactions or
// save them as raw hex, have a cold-signing device sign them, and ask before
// several very old outputs are spent together.
#include <algorithm>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "common/command_line.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "simplewallet/simplewallet.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Turns the outcome of building a transaction into console messages and wallet changes. Pending
// transactions come in as a vector: confirm_very_old_outputs only reads it and answers yes or no,
// cold_sign_tx hands it to the wallet for a device to sign, and relay_or_save empties it while
// committing or writing each entry. An exception from such a step can be captured and given to
// handle_transfer_exception, which prints it. The methods share m_wallet but do not call one
// another, so their order is up to the caller.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    // Older than this many blocks an output stands out in a ring: spending
    // two of them together links them.
    constexpr uint64_t very_old_output_age = 21600;

    // A relative name, so the file lands in the working directory of the process.
    const char *const RAW_TX_FILE = "raw_corvan_tx";
  }

  // Rethrows the captured exception so that its dynamic type picks a handler. Handlers are tried
  // from top to bottom, so one for a base class has to stay below those for classes derived from
  // it, or it would hide them. `e` must not be null, since rethrowing a null pointer is undefined,
  // and an exception not derived from std::exception leaves this method.
  void simple_wallet::handle_transfer_exception(const std::exception_ptr &e, bool trusted_daemon)
  {
    // Failures that a node can provoke at will may be its way of making us
    // retry with other outputs until it learns which ones are ours.
    bool may_be_probing = true;
    try
    {
      std::rethrow_exception(e);
    }
    catch (const tools::error::payment_required &)
    {
      tools::fail_msg_writer() << tr("Payment required, see the 'rpc_payment_info' command");
      // The flag outlives this call, so other code of the object can learn that the node asks for
      // payment.
      m_need_payment.exchange(true);
    }
    catch (const tools::error::no_connection_to_daemon &)
    {
      tools::fail_msg_writer() << tr("no connection to daemon. Please make sure daemon is running.");
    }
    catch (const tools::error::daemon_busy &)
    {
      tools::fail_msg_writer() << tr("daemon is busy. Please try again later.");
    }
    catch (const tools::error::wallet_rpc_error &err)
    {
      LOG_ERROR("RPC error: " << err.to_string());
      tools::fail_msg_writer() << tr("RPC error: ") << err.what();
    }
    catch (const tools::error::get_outs_error &err)
    {
      tools::fail_msg_writer() << tr("failed to get random outputs to mix: ") << err.what();
    }
    catch (const tools::error::not_enough_unlocked_money &err)
    {
      // The amounts go to the log; the console gets the short sentence. A shortage counts as a
      // local condition, so the probing warning is switched off.
      LOG_PRINT_L0(boost::format("not enough money to transfer, available only %s, sent amount %s") %
                   print_money(err.available()) % print_money(err.tx_amount()));
      tools::fail_msg_writer() << tr("Not enough money in unlocked balance");
      may_be_probing = false;
    }
    catch (const tools::error::not_enough_money &err)
    {
      LOG_PRINT_L0(boost::format("not enough money to transfer, available only %s, sent amount %s") %
                   print_money(err.available()) % print_money(err.tx_amount()));
      tools::fail_msg_writer() << tr("Not enough money in unlocked balance");
      may_be_probing = false;
    }
    catch (const tools::error::tx_not_possible &err)
    {
      // The total is put together from its parts: an amount of 2 and a fee of 0.1 are logged as
      // 2.1 = 2 + 0.1, apart from trailing zeros.
      LOG_PRINT_L0(boost::format("not enough money to transfer, available only %s, transaction amount %s = %s + %s "
                                 "(fee)") %
                   print_money(err.available()) % print_money(err.tx_amount() + err.fee()) %
                   print_money(err.tx_amount()) % print_money(err.fee()));
      tools::fail_msg_writer() << tr("Failed to find a way to create transactions. This is usually due to dust which "
                                     "is so small it cannot pay for itself in fees, or trying to send more money than "
                                     "the unlocked balance, or not leaving enough for fees");
      may_be_probing = false;
    }
    catch (const tools::error::not_enough_outs_to_mix &err)
    {
      std::ostringstream report;
      // The error counts decoys while the user chooses a ring size, which includes the real
      // output: a mixin count of 15 is reported as ring size 16.
      report << tr("not enough outputs for specified ring size") << " = " << (err.mixin_count() + 1) << ":";
      for (const auto &outs : err.scanty_outs())
        report << "\n"
               << tr("output amount") << " = " << print_money(outs.first) << ", " << tr("found outputs to use")
               << " = " << outs.second;
      report << tr("Please use sweep_unmixable.");
      tools::fail_msg_writer() << report.str();
    }
    catch (const tools::error::tx_not_constructed &)
    {
      tools::fail_msg_writer() << tr("transaction was not constructed");
      may_be_probing = false;
    }
    catch (const tools::error::tx_rejected &err)
    {
      std::ostringstream hash;
      hash << get_transaction_hash(err.tx());
      tools::fail_msg_writer() << (boost::format(tr("transaction %s was rejected by daemon")) % hash.str()).str();
      // The reason is optional, and an empty one prints no line. A rejection is the daemon's word
      // alone, so may_be_probing stays set.
      if (!err.reason().empty())
        tools::fail_msg_writer() << tr("Reason: ") << err.reason();
    }
    catch (const tools::error::tx_outcome_unknown &err)
    {
      // Not a failure to report as such: the payment may be on its way, and
      // a user told it failed might pay again by other means.
      std::ostringstream hash;
      hash << err.txid();
      tools::fail_msg_writer() << (boost::format(tr("transaction %s was sent, but the daemon did not answer: it may "
                                                    "have taken the transaction")) %
                                   hash.str())
                                      .str();
      // The id is written as plain hex because the user is to type it after show_transfer. The
      // flag stays set here too, so with an untrusted daemon the general warning follows this
      // advice.
      tools::msg_writer() << (boost::format(tr("It is kept as pending, with its inputs spent. Look it up with "
                                               "`show_transfer %s` or `show_transfers pending` before you pay "
                                               "again; if it never reaches the pool, it is marked failed and its "
                                               "inputs are freed.")) %
                              larch::to_hex::string(larch::as_byte_span(err.txid())))
                                 .str();
    }
    catch (const tools::error::tx_sum_overflow &err)
    {
      tools::fail_msg_writer() << err.what();
      may_be_probing = false;
    }
    catch (const tools::error::zero_amount &)
    {
      tools::fail_msg_writer() << tr("destination amount is zero");
      may_be_probing = false;
    }
    catch (const tools::error::zero_destination &)
    {
      tools::fail_msg_writer() << tr("transaction has no destination");
      may_be_probing = false;
    }
    catch (const tools::error::tx_too_big &)
    {
      tools::fail_msg_writer() << tr("failed to find a suitable way to split transactions");
      may_be_probing = false;
    }
    catch (const tools::error::transfer_error &err)
    {
      // Takes the transfer errors that no handler above has claimed. Their cause is unknown, so
      // they still count as possible probing.
      LOG_ERROR("unknown transfer error: " << err.to_string());
      tools::fail_msg_writer() << tr("unknown transfer error: ") << err.what();
    }
    catch (const tools::error::multisig_export_needed &err)
    {
      LOG_ERROR("Multisig error: " << err.to_string());
      tools::fail_msg_writer() << tr("Multisig error: ") << err.what();
      may_be_probing = false;
    }
    catch (const tools::error::wallet_internal_error &err)
    {
      LOG_ERROR("internal error: " << err.to_string());
      tools::fail_msg_writer() << tr("internal error: ") << err.what();
    }
    catch (const std::exception &err)
    {
      LOG_ERROR("unexpected error: " << err.what());
      tools::fail_msg_writer() << tr("unexpected error: ") << err.what();
    }

    // Adds to the specific message, never replaces it. With an untrusted daemon a rejected
    // transaction prints its own lines and then this warning, while a zero amount prints just its
    // own line.
    if (may_be_probing && !trusted_daemon)
      tools::fail_msg_writer() << tr(
          "There was an error, which could mean the node may be trying to get you to retry creating a transaction, "
          "and zero in on which outputs you own. Or it could be a bona fide error. It may be prudent to disconnect "
          "from this node, and not try to send a transaction immediately. Alternatively, connect to another node so "
          "the original node cannot correlate information.");
  }

  // Works from the back of the vector and removes each entry once it is dealt with, so the vector
  // is empty on a normal return. A save that fails is reported and the loop goes on with the next
  // entry.
  void simple_wallet::relay_or_save(std::vector<tools::wallet2::pending_tx> &ptx_vector, bool do_not_relay)
  {
    size_t saved = 0;
    while (!ptx_vector.empty())
    {
      tools::wallet2::pending_tx &ptx = ptx_vector.back();
      const crypto::hash txid = get_transaction_hash(ptx.tx);
      if (do_not_relay)
      {
        const std::string blob_hex = larch::to_hex::string(larch::strspan<std::uint8_t>(tx_to_blob(ptx.tx)));
        // The one transaction left keeps the plain name, so a single
        // transaction is always found under it.
        std::string filename = RAW_TX_FILE;
        // With three transactions, the third is written as raw_corvan_tx_0, the second as
        // raw_corvan_tx_1 and the first, by then alone, as raw_corvan_tx. The numbers therefore
        // run against the order of the vector.
        if (ptx_vector.size() > 1)
          filename += "_" + std::to_string(saved++);
        if (m_wallet->save_to_file(filename, blob_hex, true))
          tools::success_msg_writer(true) << tr("Transaction successfully saved to ") << filename << tr(", txid ")
                                          << txid;
        else
          tools::fail_msg_writer() << tr("Failed to save transaction to ") << filename << tr(", txid ") << txid;
      }
      else
      {
        // An exception from here skips pop_back: the vector still holds this transaction and those
        // not yet tried, while the ones already committed are gone from it and cannot be submitted
        // twice from the same vector.
        m_wallet->commit_tx(ptx);
        tools::success_msg_writer(true) << tr("Transaction successfully submitted, transaction ") << txid << "\n"
                                        << tr("You can check its status by using the `show_transfers` command.");
      }
      // ptx refers to this last element and dangles from here on.
      ptx_vector.pop_back();
    }
  }

  // Fills exported_txs with the signed set and returns the result of the key image import. On a
  // refusal by accept_func it returns false with exported_txs already filled, so a caller must go
  // by the return value and not by the contents of the set.
  bool simple_wallet::cold_sign_tx(const std::vector<tools::wallet2::pending_tx> &ptx_vector,
                                   tools::wallet2::signed_tx_set &exported_txs,
                                   std::vector<cryptonote::address_parse_info> &dsts_info,
                                   const std::function<bool(const tools::wallet2::signed_tx_set &)> &accept_func)
  {
    std::vector<std::string> tx_aux;
    // Printed before the device is asked, as the request would be useless once the signing call
    // has returned.
    message_writer(larch::console_color_white, false) << tr("Please confirm the transaction on the device");
    m_wallet->cold_sign_tx(ptx_vector, exported_txs, dsts_info, tx_aux);
    // An empty accept_func counts as consent. The check sits before both imports, so a refused set
    // leaves neither its auxiliary data nor its key images in the wallet.
    if (accept_func && !accept_func(exported_txs))
    {
      MERROR("Transactions rejected by callback");
      return false;
    }
    m_wallet->cold_tx_aux_import(exported_txs.ptx, tx_aux);
    return m_wallet->import_key_images(exported_txs, 0, true);
  }

  // Returns true when the spending may go on, either because there is nothing to ask or because
  // the user agreed.
  bool simple_wallet::confirm_very_old_outputs(const std::vector<tools::wallet2::pending_tx> &ptx_vector)
  {
    std::string err;
    const uint64_t chain_height = get_daemon_blockchain_height(err);
    // Without a chain height no age can be worked out, so the question is dropped and the transfer
    // is not held up.
    if (!err.empty())
      return true;

    size_t most_very_old = 0;
    for (const tools::wallet2::pending_tx &ptx : ptx_vector)
    {
      size_t very_old = 0;
      // The limit itself is not yet very old: at height 100000 an output from block 78400 has age
      // 21600 and is not counted, one from block 78399 is.
      for (size_t idx : ptx.selected_transfers)
        if (chain_height - m_wallet->get_transfer_details(idx).m_block_height > very_old_output_age)
          ++very_old;
      // The highest count of a single transaction matters, not the sum, since only outputs spent
      // together get linked. Two transactions with one very old output each raise no question; one
      // transaction with two does.
      most_very_old = std::max(most_very_old, very_old);
    }
    if (most_very_old < 2)
      return true;

    const std::string prompt = std::string(tr("Transaction spends more than one very old output. Privacy would be "
                                              "better if they were sent separately.")) +
                               "\n" + tr("Spend them now anyway?");
    const std::string answer = input_line(prompt, true);
    // The end of input is no consent, so it declines like an answer that is_yes does not accept.
    if (input_at_end())
      return false;
    return command_line::is_yes(answer);
  }
}
