// The commands that move a multisig transaction set between the signers and
// to the network: sign_multisig adds this signer's signatures, submit_multisig
// relays a complete set, export_raw_multisig_tx writes its transactions for
// another tool to relay. Also sweep_unmixable, whose multisig branch writes
// such a set. Every set built elsewhere is shown to the user before it is
// signed, relayed or written.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "common/command_line.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "simplewallet/simplewallet.h"
#include "wallet/message_store.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Takes a multisig transaction set from a file or a message through one path: the multisig switch,
// a shared check that yields the threshold M, the wallet unlock, then a load whose callback shows
// the set to the user. The set's signer list measured against M decides the rest: signing reports
// how many signatures are still needed, while submitting and exporting stop below M. Signing and
// submitting have bodies that the messaging system can call with the set itself in place of a file
// name. The sweep starts from transactions it builds here, and the kind of wallet decides whether
// they end in a file or go on to be relayed.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    const char *const MULTISIG_TX_SET_FILE = "multisig_corvan_tx";
    const char *const UNSIGNED_SWEEP_FILE = "unsigned_corvan_tx";
    // Only a prefix: the transaction id is appended, so each exported transaction gets a file of
    // its own. The two names above are used whole, so every sweep of that kind writes to the same
    // file name.
    const char *const RAW_MULTISIG_TX_PREFIX = "raw_multisig_corvan_tx_";

    const char *const USAGE_SIGN_MULTISIG = "sign_multisig <filename>";
    const char *const USAGE_SUBMIT_MULTISIG = "submit_multisig <filename>";
    const char *const USAGE_EXPORT_RAW_MULTISIG = "export_raw_multisig_tx <filename>";

    // Gives the hash as hex, two digits per byte, so a 32-byte id becomes 64 characters. The text
    // serves both in messages and in file names.
    std::string multisig_txid_text(const crypto::hash &txid)
    {
      return larch::to_hex::string(larch::as_byte_span(txid));
    }

    // The line of a set that still lacks signatures; the set is of no use to
    // the network until `threshold` signers have signed it.
    void print_missing_multisig_signatures(size_t signers, uint32_t threshold)
    {
      // Callers must have checked that signers is below the threshold, because the subtraction is
      // unsigned and would wrap to a huge number otherwise. With threshold 3 and 2 signers the
      // line says 2 signers and 1 more needed.
      tools::fail_msg_writer() << (boost::format(simple_wallet::tr(
                                       "Multisig transaction signed by only %u signers, needs %u more signatures")) %
                                   signers % (threshold - signers))
                                      .str();
    }
  }

  void simple_wallet::register_multisig_tx_commands()
  {
    // The sweep is registered with the multisig commands but also serves ordinary and watch-only
    // wallets, so its handler does not start with the multisig switch.
    set_command("sweep_unmixable", &simple_wallet::sweep_unmixable,
                "Send all unmixable outputs to yourself with ring_size 1", "");
    set_command("sign_multisig", &simple_wallet::sign_multisig, USAGE_SIGN_MULTISIG,
                "Sign a multisig transaction from a file");
    set_command("submit_multisig", &simple_wallet::submit_multisig, USAGE_SUBMIT_MULTISIG,
                "Submit a signed multisig transaction from a file");
    set_command("export_raw_multisig_tx", &simple_wallet::export_raw_multisig, USAGE_EXPORT_RAW_MULTISIG,
                "Export a signed multisig transaction to a file");
  }

  // Returns true when the command must stop, with the reason already printed. After false the
  // wallet is a finished multisig one, threshold holds its M, and args has exactly one element,
  // which is what lets the callers read args[0] without a check of their own.
  bool simple_wallet::refuse_multisig_tx_command(const std::vector<std::string> &args, const char *usage,
                                                 uint32_t &threshold)
  {
    if (refuse_multisig_unavailable())
      return true;
    bool ready = false;
    // One call answers three questions: whether the wallet is multisig, whether its key exchange
    // is finished, and how many signers it needs. A wallet still between exchange rounds is
    // multisig but not ready, and is turned away by the next test.
    if (!m_wallet->multisig(&ready, &threshold))
    {
      tools::fail_msg_writer() << tr("This is not a multisig wallet");
      return true;
    }
    if (!ready)
    {
      tools::fail_msg_writer() << tr("This multisig wallet is not yet finalized");
      return true;
    }
    if (args.size() != 1)
    {
      tools::fail_msg_writer() << (boost::format(tr("usage: %s")) % usage).str();
      return true;
    }
    return false;
  }

  // ---- sign_multisig

  bool simple_wallet::sign_multisig(const std::vector<std::string> &args)
  {
    // The result tells only whether the switch let the body run; what the body returned is dropped
    // here. The messaging system calls the body directly and so does see it.
    return run_behind_multisig_switch([&] { sign_multisig_main(args, false); });
  }

  // args[0] is a file name when the user typed the command, and the serialized set itself when
  // called_by_mms is true. The bool result is false for a refusal or a failed signing, and true
  // for a partly or a fully signed set.
  bool simple_wallet::sign_multisig_main(const std::vector<std::string> &args, bool called_by_mms)
  {
    uint32_t threshold = 0;
    if (refuse_multisig_tx_command(args, USAGE_SIGN_MULTISIG, threshold))
      return false;

    scoped_wallet_unlock unlock(*this);
    if (!unlock.ok())
      return false;

    // The signers already on the set, taken as the user accepts it: the
    // count of those still needed follows from it.
    uint32_t signers = 0;
    // The callback is the one place where both paths below can see the signer list before this
    // wallet's signature joins it. The file path never hands the set back, so signers has to be
    // captured by reference here.
    const auto accept = [this, &signers](const tools::wallet2::multisig_tx_set &txs) {
      signers = static_cast<uint32_t>(txs.m_signers.size());
      return accept_loaded_tx(txs);
    };

    std::string filename;
    std::vector<crypto::hash> txids;
    try
    {
      if (called_by_mms)
      {
        filename = "MMS";
        tools::wallet2::multisig_tx_set exported_txs;
        std::string ciphertext;
        // Load, sign and serialize form a chain in which each step runs only if the one before
        // succeeded, so a set that was not loaded is never signed and one failure message covers
        // all three.
        bool ok = m_wallet->load_multisig_tx(args[0], exported_txs, accept);
        if (ok)
          ok = m_wallet->sign_multisig_tx(exported_txs, txids);
        if (ok)
        {
          ciphertext = m_wallet->save_multisig_tx(exported_txs);
          // An empty result counts as a failure, which keeps an empty message from reaching the
          // message store and the other signers.
          ok = !ciphertext.empty();
        }
        if (!ok)
        {
          tools::fail_msg_writer() << tr("Failed to sign multisig transaction");
          return false;
        }
        // Signing fills txids only once the set has enough signatures. An empty list therefore
        // marks the message as one for a further signer, and a filled one as ready to submit.
        m_wallet->get_message_store().process_wallet_created_data(
            m_wallet->get_multisig_wallet_state(),
            txids.empty() ? mms::message_type::partially_signed_tx : mms::message_type::fully_signed_tx, ciphertext);
      }
      else
      {
        filename = args[0];
        // Here the wallet loads, asks, signs and saves in a single call, and the messages below
        // name the same file as the result.
        if (!m_wallet->sign_multisig_tx_from_file(filename, txids, accept))
        {
          tools::fail_msg_writer() << tr("Failed to sign multisig transaction");
          return false;
        }
      }
    }
    catch (const tools::error::multisig_export_needed &e)
    {
      // This handler has to stand before the general one, which would otherwise catch the
      // exception first. It sets apart the case where the signers must exchange multisig info
      // again before they can sign.
      tools::fail_msg_writer() << tr("Multisig error: ") << e.what();
      return false;
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to sign multisig transaction: ") << e.what();
      return false;
    }

    if (txids.empty())
    {
      // Unsigned arithmetic as the count is defined; a set that already had
      // enough signers does not come back without transaction ids.
      const uint32_t still_needed = threshold - signers - 1;
      tools::success_msg_writer(true) << tr("Transaction successfully signed to file ") << filename << ", "
                                      << still_needed << " more signer(s) needed";
      return true;
    }
    std::string ids;
    for (const crypto::hash &txid : txids)
    {
      if (!ids.empty())
        ids += ", ";
      ids += multisig_txid_text(txid);
    }
    tools::success_msg_writer(true) << tr("Transaction successfully signed to file ") << filename << ", txid "
                                    << ids;
    tools::success_msg_writer(true) << tr("It may be relayed to the network with submit_multisig");
    return true;
  }

  // ---- submit_multisig

  bool simple_wallet::submit_multisig(const std::vector<std::string> &args)
  {
    return run_behind_multisig_switch([&] { submit_multisig_main(args, false); });
  }

  bool simple_wallet::submit_multisig_main(const std::vector<std::string> &args, bool called_by_mms)
  {
    uint32_t threshold = 0;
    if (refuse_multisig_tx_command(args, USAGE_SUBMIT_MULTISIG, threshold))
      return false;
    // Tested before the unlock, so a missing daemon ends the command before the wallet is opened
    // for work it could not finish.
    if (!try_connect_to_daemon())
      return false;

    // Relaying records the transactions and marks the outputs spent: no
    // refresh of the idle thread may run meanwhile.
    scoped_wallet_unlock unlock(*this);
    if (!unlock.ok())
      return false;

    const auto accept = [this](const tools::wallet2::multisig_tx_set &txs) { return accept_loaded_tx(txs); };
    try
    {
      tools::wallet2::multisig_tx_set txs;
      if (called_by_mms)
      {
        if (!m_wallet->load_multisig_tx(args[0], txs, accept))
        {
          tools::fail_msg_writer() << tr("Failed to load multisig transaction from MMS");
          return false;
        }
      }
      else if (!m_wallet->load_multisig_tx_from_file(args[0], txs, accept))
      {
        tools::fail_msg_writer() << tr("Failed to load multisig transaction from file");
        return false;
      }
      // The wallet's own M is the measure, not the size of the group: in a 2-of-3 wallet a set
      // with 1 signer stops here and one with 2 goes on.
      if (txs.m_signers.size() < threshold)
      {
        print_missing_multisig_signatures(txs.m_signers.size(), threshold);
        return false;
      }
      // The fixed false means the shell's do-not-relay setting has no say here, unlike in the
      // sweep below, which passes that setting on.
      relay_or_save(txs.m_ptx, false);
    }
    catch (const std::exception &)
    {
      handle_transfer_exception(std::current_exception(), m_wallet->is_trusted_daemon());
    }
    catch (...)
    {
      LOG_ERROR("unknown error");
      tools::fail_msg_writer() << tr("unknown error");
      return false;
    }
    return true;
  }

  // ---- export_raw_multisig_tx

  bool simple_wallet::export_raw_multisig(const std::vector<std::string> &args)
  {
    // This command has no separate body for the messaging system, so the work sits in the lambda.
    // Each return inside it ends only the lambda, and the command's own result still comes from
    // the switch.
    return run_behind_multisig_switch([&] {
      uint32_t threshold = 0;
      if (refuse_multisig_tx_command(args, USAGE_EXPORT_RAW_MULTISIG, threshold))
        return;

      scoped_wallet_unlock unlock(*this);
      if (!unlock.ok())
        return;

      try
      {
        tools::wallet2::multisig_tx_set txs;
        if (!m_wallet->load_multisig_tx_from_file(
                args[0], txs, [this](const tools::wallet2::multisig_tx_set &set) { return accept_loaded_tx(set); }))
        {
          tools::fail_msg_writer() << tr("Failed to load multisig transaction from file");
          return;
        }
        // The files written below hold bare transactions without the set's signer list, so a set
        // that still lacks signatures has to be stopped here.
        if (txs.m_signers.size() < threshold)
        {
          print_missing_multisig_signatures(txs.m_signers.size(), threshold);
          return;
        }

        // These files are the ones written: every question comes before the
        // first write, so a "no" leaves the folder as it was.
        std::vector<std::string> filenames;
        // Names are built in the order of m_ptx, and the write loop relies on that: filenames[n]
        // belongs to m_ptx[n]. Neither list may be filtered or sorted alone.
        for (const tools::wallet2::pending_tx &ptx : txs.m_ptx)
          filenames.push_back(RAW_MULTISIG_TX_PREFIX + multisig_txid_text(cryptonote::get_transaction_hash(ptx.tx)));
        for (const std::string &filename : filenames)
          if (!confirm_file_overwrite(filename))
            return;

        std::string filenames_text;
        for (size_t n = 0; n < txs.m_ptx.size(); ++n)
        {
          if (!filenames_text.empty())
            filenames_text += ", ";
          filenames_text += filenames[n];
          // The first failed write ends the export. Files already written stay on disk, and the
          // closing success line is printed only when every file was saved.
          if (!m_wallet->save_to_file(filenames[n], cryptonote::tx_to_blob(txs.m_ptx[n].tx)))
          {
            tools::fail_msg_writer() << tr("Failed to export multisig transaction to file ") << filenames[n];
            return;
          }
        }
        tools::success_msg_writer() << tr("Saved exported multisig transaction file(s): ") << filenames_text;
      }
      catch (const std::exception &e)
      {
        LOG_ERROR("unexpected error: " << e.what());
        tools::fail_msg_writer() << tr("unexpected error: ") << e.what();
      }
      catch (...)
      {
        LOG_ERROR("Unknown error");
        tools::fail_msg_writer() << tr("unknown error");
      }
    });
  }

  // ---- sweep_unmixable

  bool simple_wallet::sweep_unmixable(const std::vector<std::string> &)
  {
    if (refuse_in_background_wallet("cannot sweep"))
      return false;
    if (!try_connect_to_daemon())
      return true;

    scoped_wallet_unlock unlock(*this);
    if (!unlock.ok())
      return true;

    try
    {
      // Nothing has been sent at this point: the transactions are only built, so the user can
      // still decline below.
      std::vector<tools::wallet2::pending_tx> ptx_vector = m_wallet->create_unmixable_sweep_transactions();
      if (ptx_vector.empty())
      {
        tools::fail_msg_writer() << tr("No unmixable outputs found");
        return true;
      }

      uint64_t total_fee = 0, total_unmixable = 0;
      for (const tools::wallet2::pending_tx &ptx : ptx_vector)
      {
        // Both sums run over the whole batch because one question covers all of it: two
        // transactions with fees of 3 and 4 units are confirmed as a total fee of 7.
        total_fee += ptx.fee;
        total_unmixable += selected_amount(ptx);
      }

      std::string prompt;
      if (ptx_vector.size() > 1)
        prompt = (boost::format(tr("Sweeping %s in %llu transactions for a total fee of %s.  Is this okay?")) %
                  print_money(total_unmixable) % static_cast<unsigned long long>(ptx_vector.size()) %
                  print_money(total_fee))
                     .str();
      else
        prompt = (boost::format(tr("Sweeping %s for a total fee of %s.  Is this okay?")) %
                  print_money(total_unmixable) % print_money(total_fee))
                     .str();
      const std::string accepted = input_line(prompt, true);
      // The end of input is tested before the answer is read as a yes or no, so a closed console
      // leaves quietly and only a real refusal prints the cancelled message.
      if (input_at_end())
        return true;
      if (!command_line::is_yes(accepted))
      {
        tools::fail_msg_writer() << tr("transaction cancelled.");
        return true;
      }

      const char *set_file = nullptr;
      bool saved = false;
      if (m_wallet->multisig())
      {
        // The switch is asked only in this branch, because the other kinds of wallet can sweep
        // without multisig being enabled.
        if (refuse_disabled_multisig())
          return false;
        set_file = MULTISIG_TX_SET_FILE;
        saved = m_wallet->save_multisig_tx(ptx_vector, set_file);
      }
      else if (m_wallet->watch_only())
      {
        set_file = UNSIGNED_SWEEP_FILE;
        saved = m_wallet->save_tx(ptx_vector, set_file);
      }
      else
      {
        // A wallet that can sign alone finishes here, and the return skips the file messages
        // below. Those are reached only from the two branches that set set_file, so it is never
        // null there.
        relay_or_save(ptx_vector, m_do_not_relay);
        return true;
      }
      if (saved)
        tools::success_msg_writer(true) << tr("Unsigned transaction(s) successfully written to file: ") << set_file;
      else
        tools::fail_msg_writer() << tr("Failed to write transaction(s) to file");
    }
    catch (const tools::error::not_enough_unlocked_money &e)
    {
      // Must precede the general handler to be reached. Instead of only reporting the error, it
      // offers to set the outputs aside, and the question quotes the amount the exception carries.
      tools::fail_msg_writer() << tr("Not enough money in unlocked balance");
      // Freezing is what the discard does, and thaw is what undoes it.
      const std::string question =
          (boost::format(tr("Discarding %s of unmixable outputs that cannot be spent, which can be undone by "
                            "\"thaw\".  Is this okay?")) %
           print_money(e.available()))
              .str();
      const std::string accepted = input_line(question, true);
      // A closed console counts as a no here, so outputs are discarded only after an explicit yes.
      if (!input_at_end() && command_line::is_yes(accepted))
      {
        try
        {
          m_wallet->discard_unmixable_outputs();
        }
        catch (const std::exception &discard_error)
        {
          // The user agreed and a discard prints nothing when it works: a
          // failed one must say so, or the outputs pass for frozen.
          tools::fail_msg_writer() << discard_error.what();
        }
      }
    }
    catch (const std::exception &)
    {
      // Passes on the exception being handled, along with whether the daemon is trusted, so the
      // shared handler can choose the message by the exception's real type.
      handle_transfer_exception(std::current_exception(), m_wallet->is_trusted_daemon());
    }
    catch (...)
    {
      LOG_ERROR("unknown error");
      tools::fail_msg_writer() << tr("unknown error");
    }
    return true;
  }
}
