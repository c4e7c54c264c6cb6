// The shell's commands that move outputs and key images between wallets of
// the same keys (a view-only wallet, its offline signer, a cold device), keep
// the spent status current, and scan named transactions again. The file
// formats and the work are the wallet's.
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include "common/command_line.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device.hpp"
#include "hex.h"
#include "misc_log_ex.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet/simplewallet_text.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    // Each of these texts goes to set_command as the help line of its command. Those of commands
    // that take words are printed again through print_usage when the words do not fit, so one edit
    // here changes both places.
    const char *const USAGE_EXPORT_KEY_IMAGES = "export_key_images [all] <filename>";
    const char *const USAGE_IMPORT_KEY_IMAGES = "import_key_images <filename>";
    const char *const USAGE_HW_KEY_IMAGES_SYNC = "hw_key_images_sync";
    const char *const USAGE_HW_RECONNECT = "hw_reconnect";
    const char *const USAGE_EXPORT_OUTPUTS = "export_outputs [all] <filename>";
    const char *const USAGE_IMPORT_OUTPUTS = "import_outputs <filename>";
    const char *const USAGE_SCAN_TX = "scan_tx <txid> [<txid> ...]";

    // The file name and the "all" flag of an export. A single word is the
    // file name even when it is "all".
    bool take_export_arguments(std::vector<std::string> args, const char *usage, std::string &filename, bool &all)
    {
      // args comes in by value because the leading "all" is erased from it below. {"all",
      // "ki.bin"} gives the flag true and the name "ki.bin", {"all"} gives the flag false and the
      // name "all", and {"ki.bin", "all"} ends with the usage text.
      all = false;
      if (args.size() >= 2)
      {
        if (args[0] != "all")
        {
          print_usage(usage);
          return false;
        }
        all = true;
        args.erase(args.begin());
      }
      // Catches both an empty command and words left over once "all" is gone: {"all", "a", "b"} is
      // down to two words here and is refused.
      if (args.size() != 1)
      {
        print_usage(usage);
        return false;
      }
      filename = args[0];
      return true;
    }

    bool ends_with(const std::string &s, const std::string &end)
    {
      // The size test has to come first: for a shorter s the subtraction would wrap around and
      // compare would throw std::out_of_range.
      return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    }
  }

  void simple_wallet::register_exchange_commands()
  {
    set_command("rescan_spent", &simple_wallet::rescan_spent, "Rescan the blockchain for spent outputs.", "");
    set_command("export_key_images", &simple_wallet::export_key_images, USAGE_EXPORT_KEY_IMAGES,
                "Export a signed set of key images to a <filename>.");
    set_command("import_key_images", &simple_wallet::import_key_images, USAGE_IMPORT_KEY_IMAGES,
                "Import a signed key images list and verify their spent status.");
    set_command("hw_key_images_sync", &simple_wallet::hw_key_images_sync, USAGE_HW_KEY_IMAGES_SYNC,
                "Synchronizes key images with the hw wallet.");
    set_command("hw_reconnect", &simple_wallet::hw_reconnect, USAGE_HW_RECONNECT,
                "Attempts to reconnect HW wallet.");
    set_command("export_outputs", &simple_wallet::export_outputs, USAGE_EXPORT_OUTPUTS,
                "Export a set of outputs owned by this wallet.");
    set_command("import_outputs", &simple_wallet::import_outputs, USAGE_IMPORT_OUTPUTS,
                "Import a set of outputs owned by this wallet.");
    set_command("scan_tx", &simple_wallet::scan_tx, USAGE_SCAN_TX,
                "Scan the transactions given by <txid>(s), processing them as if the wallet had met them while "
                "synchronizing.");
  }

  // Returns true when the caller may go on and write. It decides from the path, the wallet's
  // setting and the user's answer, and it does not touch the file itself; export_to_file does the
  // writing afterwards.
  bool simple_wallet::confirm_file_overwrite(const std::string &filename)
  {
    // This overload reports trouble through the error code instead of throwing, which matters
    // because export_to_file calls this method before its try block begins.
    boost::system::error_code ignored;
    if (!boost::filesystem::exists(filename, ignored))
      return true;
    // Whatever the setting: an export must never take the place of a keys
    // file, the open wallet's own included.
    if (ends_with(filename, ".keys"))
    {
      tools::fail_msg_writer()
          << boost::format(tr("File %s likely stores wallet private keys! Use a different file name.")) % filename;
      return false;
    }
    // With the setting off, an existing file is replaced without a question.
    if (!m_wallet->confirm_export_overwrite())
      return true;
    const std::string answer = input_line(
        (boost::format(tr("File %s already exists. Are you sure to overwrite it?")) % filename).str(), true);
    return command_line::is_yes(answer);
  }

  // The common frame of export_key_images and export_outputs: read the words, settle the
  // overwrite, unlock, write, report. The callers supply the texts and the write callback, which
  // gets the file name and the "all" flag. It can report failure by returning false or by throwing
  // a std::exception, and both end as a message here.
  void simple_wallet::export_to_file(const std::vector<std::string> &args, const char *usage, const char *written,
                                     const char *error, const std::function<bool(const std::string &, bool)> &write)
  {
    std::string filename;
    bool all = false;
    if (!take_export_arguments(args, usage, filename, all))
      return;
    // Settled before the unlock, so a user who declines the overwrite ends the command without the
    // wallet having been unlocked for it.
    if (!confirm_file_overwrite(filename))
      return;
    try
    {
      // The unlock object lives until the end of the try block, so it covers the whole write, and
      // it is released before a handler below prints.
      scoped_wallet_unlock unlock(*this);
      if (!unlock.ok())
        return;
      if (write(filename, all))
        tools::success_msg_writer() << tr(written) << filename;
      else
        tools::fail_msg_writer() << tr("failed to save file ") << filename;
    }
    catch (const std::exception &e)
    {
      LOG_ERROR(error << e.what());
      tools::fail_msg_writer() << error << e.what();
    }
  }

  // ---- key images

  namespace
  {
    // Returns true when the command has to stop, with the reason already printed, so a caller just
    // returns. refuse_untrusted_daemon below follows the same convention.
    bool refuse_keys_on_device(const tools::wallet2 &wallet)
    {
      if (!wallet.key_on_device())
        return false;
      tools::fail_msg_writer() << simple_wallet::tr("command not supported by HW wallet");
      return true;
    }

    // import_key_images and rescan_spent stop here because their results rest on the spent status
    // that the daemon reports. run_hw_key_images_sync makes the same distinction in a milder way:
    // it goes on, but leaves the spent totals out.
    bool refuse_untrusted_daemon(const tools::wallet2 &wallet)
    {
      if (wallet.is_trusted_daemon())
        return false;
      tools::fail_msg_writer() << simple_wallet::tr(
          "this command requires a trusted daemon. Enable with --trusted-daemon");
      return true;
    }
  }

  // The kind of wallet is tested first and the words last, inside export_to_file, so a wallet that
  // cannot export gets the reason and not a usage text.
  bool simple_wallet::export_key_images(const std::vector<std::string> &args)
  {
    if (refuse_keys_on_device(*m_wallet))
      return true;
    if (refuse_in_background_wallet("cannot export key images"))
      return false;
    // Computing a key image takes the private spend key, which a watch-only wallet does not have.
    // Such a wallet is on the importing side of the exchange.
    if (m_wallet->watch_only())
    {
      tools::fail_msg_writer() << tr("wallet is watch-only and cannot export key images");
      return true;
    }
    export_to_file(args, USAGE_EXPORT_KEY_IMAGES, "Signed key images exported to ", "Error exporting key images: ",
                   [this](const std::string &filename, bool all) { return m_wallet->export_key_images(filename, all); });
    return true;
  }

  bool simple_wallet::import_key_images(const std::vector<std::string> &args)
  {
    if (refuse_keys_on_device(*m_wallet))
      return true;
    if (refuse_in_background_wallet("cannot import key images"))
      return false;
    if (refuse_untrusted_daemon(*m_wallet))
      return true;
    if (args.size() != 1)
    {
      print_usage(USAGE_IMPORT_KEY_IMAGES);
      return true;
    }

    try
    {
      // Holds off the idle thread while the import updates the wallet. It is taken after the
      // argument check, and it ends with the try block, before a failure is printed.
      idle_lock_scope guard(*this);
      // The wallet fills both with amounts in atomic units, not with counts of outputs, which is
      // why they go through print_money below.
      uint64_t spent = 0, unspent = 0;
      const uint64_t height = m_wallet->import_key_images(args[0], spent, unspent);
      tools::success_msg_writer() << "Signed key images imported to height " << height << ", " << print_money(spent)
                                  << " spent, " << print_money(unspent) << " unspent";
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << "Failed to import key images: " << e.what();
    }
    return true;
  }

  bool simple_wallet::hw_key_images_sync(const std::vector<std::string> &)
  {
    // The reverse of refuse_keys_on_device: this command and hw_reconnect make sense only when the
    // keys live on a device.
    if (!m_wallet->key_on_device())
    {
      tools::fail_msg_writer() << tr("command only supported by HW wallet");
      return true;
    }
    // Having the keys on a device is not enough; the device must also offer the cold sync, so this
    // is a second test with its own message.
    if (!m_wallet->get_account().get_device().has_ki_cold_sync())
    {
      tools::fail_msg_writer() << tr("hw wallet does not support cold KI sync");
      return true;
    }
    idle_lock_scope guard(*this);
    run_hw_key_images_sync();
    return true;
  }

  // Takes no idle guard of its own; hw_key_images_sync holds one around the call. The outcome is
  // printed here and not returned, so a caller cannot tell success from failure.
  void simple_wallet::run_hw_key_images_sync()
  {
    message_writer(larch::console_color_white, false) << tr("Please confirm the key image sync on the device");
    try
    {
      uint64_t spent = 0, unspent = 0;
      const uint64_t height = m_wallet->cold_key_image_sync(spent, unspent);
      // A height of 0 means failure without an exception, so the totals must not be printed in
      // that case.
      if (height == 0)
      {
        tools::fail_msg_writer() << tr("Failed to import key images");
        return;
      }
      tools::success_msg_writer() << tr("Key images synchronized to height ") << height;
      // The key images are in place by now whichever daemon is used. Only the split into spent and
      // unspent needs a daemon that can be believed, so without one the user is told how to get it
      // later.
      if (m_wallet->is_trusted_daemon())
        tools::success_msg_writer() << print_money(spent) << tr(" spent, ") << print_money(unspent)
                                    << tr(" unspent");
      else
        message_writer() << tr("Running untrusted daemon, cannot determine which transaction output is spent. Use "
                               "a trusted daemon with --trusted-daemon and run rescan_spent");
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to import key images: ") << e.what();
    }
  }

  bool simple_wallet::hw_reconnect(const std::vector<std::string> &)
  {
    if (!m_wallet->key_on_device())
    {
      tools::fail_msg_writer() << tr("command only supported by HW wallet");
      return true;
    }
    idle_lock_scope guard(*this);
    try
    {
      // Success prints nothing. Failure can come as false or as an exception, and each has its own
      // message.
      if (!m_wallet->reconnect_device())
        tools::fail_msg_writer() << tr("Failed to reconnect device");
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to reconnect device: ") << tr(e.what());
    }
    return true;
  }

  bool simple_wallet::rescan_spent(const std::vector<std::string> &)
  {
    if (refuse_in_background_wallet("cannot rescan spent"))
      return false;
    if (refuse_untrusted_daemon(*m_wallet))
      return true;
    if (!try_connect_to_daemon())
      return true;

    // The guard ends with the try block: the idle thread may go on before
    // the failure is printed.
    try
    {
      idle_lock_scope guard(*this);
      m_wallet->rescan_spent();
    }
    catch (const tools::error::daemon_busy &)
    {
      // Handlers are tried from top to bottom, so the specific error classes have to stay above
      // std::exception, and that one above the catch-all. Moved up, a broader handler would
      // swallow the more helpful messages.
      tools::fail_msg_writer() << tr("daemon is busy. Please try again later.");
    }
    catch (const tools::error::no_connection_to_daemon &)
    {
      tools::fail_msg_writer() << tr("no connection to daemon. Please make sure daemon is running.");
    }
    catch (const tools::error::payment_required &)
    {
      tools::fail_msg_writer() << tr("payment required.");
      // Unlike the other failures, this one leaves state behind: the flag stays set after the
      // command has returned.
      m_need_payment.store(true);
    }
    catch (const tools::error::is_key_image_spent_error &)
    {
      tools::fail_msg_writer() << tr("failed to get spent status");
    }
    catch (const tools::error::wallet_rpc_error &e)
    {
      LOG_ERROR("RPC error: " << e.to_string());
      tools::fail_msg_writer() << tr("RPC error: ") << e.what();
    }
    catch (const std::exception &e)
    {
      LOG_ERROR("unexpected error: " << e.what());
      tools::fail_msg_writer() << tr("unexpected error: ") << e.what();
    }
    catch (...)
    {
      LOG_ERROR("unknown error");
      tools::fail_msg_writer() << tr("unknown error");
    }
    return true;
  }

  // ---- outputs

  bool simple_wallet::export_outputs(const std::vector<std::string> &args)
  {
    if (refuse_keys_on_device(*m_wallet))
      return true;
    if (refuse_in_background_wallet("cannot export outputs"))
      return false;
    // An exception while the outputs are being collected ends in the handler of export_to_file,
    // while a false from save_to_file gives its "failed to save file" text.
    export_to_file(args, USAGE_EXPORT_OUTPUTS, "Outputs exported to ", "Error exporting outputs: ",
                   [this](const std::string &filename, bool all) {
                     // Not printable: the export format setting decides on the armour.
                     return m_wallet->save_to_file(filename, m_wallet->export_outputs_to_str(all, 0, 0xffffffff), false);
                   });
    return true;
  }

  bool simple_wallet::import_outputs(const std::vector<std::string> &args)
  {
    if (refuse_keys_on_device(*m_wallet))
      return true;
    if (refuse_in_background_wallet("cannot import outputs"))
      return false;
    if (args.size() != 1)
    {
      print_usage(USAGE_IMPORT_OUTPUTS);
      return true;
    }
    const std::string &filename = args[0];
    std::string data;
    // The file is read before the unlock, so a wrong name ends the command without unlocking the
    // wallet.
    if (!tools::wallet2::load_from_file(filename, data))
    {
      tools::fail_msg_writer() << tr("failed to read file ") << filename;
      return true;
    }

    try
    {
      scoped_wallet_unlock unlock(*this);
      if (!unlock.ok())
        return true;
      const size_t count = m_wallet->import_outputs_from_str(data);
      tools::success_msg_writer() << count << " outputs imported";
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << "Failed to import outputs " << filename << ": " << e.what();
    }
    return true;
  }

  // ---- scan_tx

  bool simple_wallet::scan_tx(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot scan tx"))
      return false;
    if (args.empty())
    {
      print_usage(USAGE_SCAN_TX);
      return true;
    }
    // A set, so a txid given twice is handed to the wallet once.
    std::unordered_set<crypto::hash> txids;
    for (const std::string &word : args)
    {
      crypto::hash txid;
      // The whole list is converted before anything is asked of the daemon. One bad word ends the
      // command, so a list is not scanned in part because of a typing error near its end.
      if (!larch::from_hex::to_buffer(larch::as_mut_byte_span(txid), larch::strspan<char>(word)))
      {
        tools::fail_msg_writer() << tr("Invalid txid specified: ") << word;
        return true;
      }
      txids.insert(txid);
    }

    // Looking up named transactions tells the node which ones the user cares about. A trusted
    // daemon skips the question; otherwise the end of input counts as a no, so a script that runs
    // out of input does not reveal them.
    if (!m_wallet->is_trusted_daemon())
    {
      message_writer(larch::console_color_red, true)
          << tr("WARNING: this operation may reveal the txids to the remote node and affect your privacy");
      const std::string answer = input_line("Do you want to continue?", true);
      if (input_at_end() || !command_line::is_yes(answer))
      {
        message_writer() << tr("You have canceled the operation");
        return true;
      }
    }

    idle_lock_scope guard(*this);
    // Objects are destroyed in reverse order, so this mark is lifted while the idle guard above is
    // still held. Swapping the two lines would reverse that.
    manual_refresh_mark mark(*this);
    try
    {
      m_wallet->scan_tx(txids);
    }
    catch (const tools::error::wont_reprocess_recent_txs_via_untrusted_daemon &e)
    {
      // This handler has to precede the one for std::exception, which would otherwise print the
      // bare error without the advice on how to go on.
      tools::fail_msg_writer() << e.what()
                               << ". Either connect to a trusted daemon by passing --trusted-daemon when starting "
                                  "the wallet, or use rescan_bc to rescan the chain.";
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << e.what();
    }
    return true;
  }
}
