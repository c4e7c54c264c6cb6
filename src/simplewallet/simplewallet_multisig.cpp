// The shell's multisig set-up and info commands: a fresh wallet's first key
// exchange message, the rounds that turn it into one signer of an M-of-N
// group, and the swap of partial key images and nonces between the signers.
//
// Each command has a body that the messaging system calls as well; with its
// messaging flag set, what the command made also goes to the message store
// for the other signers. The bodies apply the multisig switch themselves, so
// the messaging system's calls meet it too.
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "misc_log_ex.h"
#include "string_tools.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet/simplewallet_text.h"
#include "wallet/message_store.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    const char *const USAGE_MAKE_MULTISIG = "make_multisig <threshold> <string1> [<string>...]";
    const char *const USAGE_EXCHANGE_MULTISIG_KEYS =
        "exchange_multisig_keys [force-update-use-with-caution] <string> [<string>...]";
    const char *const USAGE_EXPORT_MULTISIG_INFO = "export_multisig_info <filename>";
    const char *const USAGE_IMPORT_MULTISIG_INFO = "import_multisig_info <filename> [<filename>...]";
    const char *const MSIG_FORCE_UPDATE_WORD = "force-update-use-with-caution";
    const char *const MSIG_SEND_FOR_EXCHANGE =
        "Send this multisig info to all other participants, then use exchange_multisig_keys <info1> [<info2>...] with "
        "others' multisig info";

    // A set-up starts from a wallet that is not multisig yet and holds the
    // spend key the group's keys are made from.
    bool msig_setup_refuses_wallet(const tools::wallet2 &w)
    {
      const char *refusal = nullptr;
      if (w.multisig())
        refusal = "This wallet is already multisig";
      else if (w.watch_only())
        refusal = "wallet is watch-only and cannot be made multisig";
      if (refusal)
        tools::fail_msg_writer() << simple_wallet::tr(refusal);
      return refusal != nullptr;
    }

    // What the wallet received would stay with keys the group replaces.
    bool msig_setup_refuses_used_wallet(const tools::wallet2 &w)
    {
      if (w.get_num_transfer_details() == 0)
        return false;
      tools::fail_msg_writer() << simple_wallet::tr(
          "This wallet has been used before, please use a new wallet to create a multisig wallet");
      return true;
    }

    // Multisig info exists only between the signers of a finished group.
    bool msig_info_refuses_wallet(const tools::wallet2 &w)
    {
      bool ready = false;
      const char *refusal = nullptr;
      if (!w.multisig(&ready))
        refusal = "This wallet is not multisig";
      else if (!ready)
        refusal = "This multisig wallet is not yet finalized";
      if (refusal)
        tools::fail_msg_writer() << simple_wallet::tr(refusal);
      return refusal != nullptr;
    }

    void msig_hand_to_message_store(tools::wallet2 &w, mms::message_type type, const std::string &content)
    {
      w.get_message_store().process_wallet_created_data(w.get_multisig_wallet_state(), type, content);
    }
  }

  void simple_wallet::register_multisig_commands()
  {
    set_command("prepare_multisig", &simple_wallet::prepare_multisig,
                "Export data needed to create a multisig wallet", "");
    set_command("make_multisig", &simple_wallet::make_multisig, USAGE_MAKE_MULTISIG,
                "Turn this wallet into a multisig wallet");
    set_command("exchange_multisig_keys", &simple_wallet::exchange_multisig_keys, USAGE_EXCHANGE_MULTISIG_KEYS,
                "Performs extra multisig keys exchange rounds. Needed for arbitrary M/N multisig wallets");
    set_command("export_multisig_info", &simple_wallet::export_multisig_info, USAGE_EXPORT_MULTISIG_INFO,
                "Export multisig info for other participants");
    set_command("import_multisig_info", &simple_wallet::import_multisig_info, USAGE_IMPORT_MULTISIG_INFO,
                "Import multisig info from other participants");
  }

  bool simple_wallet::refuse_disabled_multisig()
  {
    if (m_wallet->is_multisig_enabled())
      return false;
    tools::fail_msg_writer() << tr("Multisig is disabled.");
    tools::fail_msg_writer() << tr(
        "Multisig is an experimental feature and may have bugs. Things that could go wrong include: funds sent to a "
        "multisig wallet can't be spent at all, can only be spent with the participation of a malicious group member, "
        "or can be stolen by a malicious group member.");
    tools::fail_msg_writer() << tr("You can enable it with:");
    tools::fail_msg_writer() << tr("  set enable-multisig-experimental 1");
    return true;
  }

  bool simple_wallet::run_behind_multisig_switch(const std::function<void()> &body)
  {
    if (refuse_disabled_multisig())
      return false;
    body();
    return true;
  }

  bool simple_wallet::refuse_multisig_unavailable()
  {
    if (refuse_disabled_multisig())
      return true;
    // Every device, a cold-signing one too: the multisig keys are made and
    // used in this program's memory.
    if (!m_wallet->key_on_device())
      return false;
    tools::fail_msg_writer() << tr("command not supported by HW wallet");
    return true;
  }

  // ---- set-up

  bool simple_wallet::prepare_multisig(const std::vector<std::string> &args)
  {
    return run_behind_multisig_switch([&] { prepare_multisig_main(args, false); });
  }

  bool simple_wallet::prepare_multisig_main(const std::vector<std::string> &, bool called_by_mms)
  {
    if (refuse_multisig_unavailable() || msig_setup_refuses_wallet(*m_wallet) ||
        refuse_in_background_wallet("cannot be made multisig") || msig_setup_refuses_used_wallet(*m_wallet))
      return false;

    scoped_wallet_unlock unlock(*this);
    if (!unlock.ok())
      return false;

    // Straight to the console: the message carries the private view key,
    // which a message writer would copy into the log file.
    const std::string message = m_wallet->get_multisig_first_kex_msg();
    std::cout << message << std::endl;
    tools::success_msg_writer() << tr("Send this multisig info to all other participants, then use make_multisig "
                                      "<threshold> <info1> [<info2>...] with others' multisig info");
    tools::success_msg_writer() << tr("This includes the PRIVATE view key, so needs to be disclosed only to that "
                                      "multisig wallet's participants ");
    if (called_by_mms)
      msig_hand_to_message_store(*m_wallet, mms::message_type::key_set, message);
    return true;
  }

  bool simple_wallet::make_multisig(const std::vector<std::string> &args)
  {
    return run_behind_multisig_switch([&] { make_multisig_main(args, false); });
  }

  bool simple_wallet::make_multisig_main(const std::vector<std::string> &args, bool called_by_mms)
  {
    if (refuse_multisig_unavailable() || msig_setup_refuses_wallet(*m_wallet) ||
        msig_setup_refuses_used_wallet(*m_wallet))
      return false;
    if (args.size() < 2)
    {
      print_usage(USAGE_MAKE_MULTISIG);
      return false;
    }
    // Digits only: no sign, blank or base prefix, and nothing past 32 bits.
    uint32_t threshold = 0;
    if (!larch::string_tools::get_xtype_from_string(threshold, args[0]))
    {
      tools::fail_msg_writer() << tr("Invalid threshold");
      return false;
    }

    // Asked whatever the ask-password setting: the keys file is rewritten
    // with the new keys under this password.
    const boost::optional<larch::wipeable_string> password = get_and_verify_password();
    if (!password)
    {
      tools::fail_msg_writer() << tr("Your original password was incorrect.");
      return false;
    }

    idle_lock_scope guard(*this);
    const std::vector<std::string> messages(args.begin() + 1, args.end());
    std::string next_message;
    try
    {
      next_message = m_wallet->make_multisig(*password, messages, threshold);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Error creating multisig: ") << e.what();
      return false;
    }

    bool ready = false;
    m_wallet->multisig(&ready);
    if (!ready)
    {
      tools::success_msg_writer() << tr("Another step is needed");
      tools::success_msg_writer() << next_message;
      tools::success_msg_writer() << tr(MSIG_SEND_FOR_EXCHANGE);
      if (called_by_mms)
        msig_hand_to_message_store(*m_wallet, mms::message_type::additional_key_set, next_message);
      return true;
    }

    uint32_t total = 0;
    if (!m_wallet->multisig(nullptr, &threshold, &total))
    {
      tools::fail_msg_writer() << tr("Error creating multisig: new wallet is not multisig");
      return false;
    }
    tools::success_msg_writer() << threshold << "/" << total << tr(" multisig address: ")
                                << m_wallet->get_account().get_public_address_str(m_wallet->nettype());
    return true;
  }

  bool simple_wallet::exchange_multisig_keys(const std::vector<std::string> &args)
  {
    return run_behind_multisig_switch([&] {
      // The argument count is the wallet's to judge: without messages it
      // repeats the verification message once the main rounds are done.
      std::vector<std::string> messages = args;
      bool force_update = false;
      if (!messages.empty() && messages.front() == MSIG_FORCE_UPDATE_WORD)
      {
        force_update = true;
        messages.erase(messages.begin());
      }
      exchange_multisig_keys_main(messages, force_update, false);
    });
  }

  bool simple_wallet::exchange_multisig_keys_main(const std::vector<std::string> &messages, bool force_update,
                                                  bool called_by_mms)
  {
    if (refuse_multisig_unavailable())
      return false;
    bool ready = false;
    if (!m_wallet->multisig(&ready))
    {
      tools::fail_msg_writer() << tr("This wallet is not multisig");
      return false;
    }
    if (ready)
    {
      tools::fail_msg_writer() << tr("This wallet is already finalized");
      return false;
    }

    // A round replaces the account keys and the subaddresses that the idle
    // thread's refresh derives with: no refresh may run beside it.
    idle_lock_scope guard(*this);
    const boost::optional<larch::wipeable_string> password = get_and_verify_password();
    if (!password)
    {
      tools::fail_msg_writer() << tr("Your original password was incorrect.");
      return false;
    }

    std::string next_message;
    try
    {
      next_message = m_wallet->exchange_multisig_keys(*password, messages, force_update);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to perform multisig keys exchange: ") << e.what();
      return false;
    }

    uint32_t threshold = 0, total = 0;
    m_wallet->multisig(&ready, &threshold, &total);
    if (ready)
    {
      tools::success_msg_writer() << tr("Multisig wallet has been successfully created. Current wallet type: ")
                                  << threshold << "/" << total;
      tools::success_msg_writer() << tr("Multisig address: ")
                                  << m_wallet->get_account().get_public_address_str(m_wallet->nettype());
      return true;
    }
    message_writer() << tr("Another step is needed");
    message_writer() << next_message;
    message_writer() << tr(MSIG_SEND_FOR_EXCHANGE);
    if (called_by_mms)
      msig_hand_to_message_store(*m_wallet, mms::message_type::additional_key_set, next_message);
    return true;
  }

  // ---- info exchange

  bool simple_wallet::export_multisig_info(const std::vector<std::string> &args)
  {
    return run_behind_multisig_switch([&] { export_multisig_main(args, false); });
  }

  bool simple_wallet::export_multisig_main(const std::vector<std::string> &args, bool called_by_mms)
  {
    if (refuse_multisig_unavailable() || msig_info_refuses_wallet(*m_wallet))
      return false;
    if (args.size() != 1)
    {
      print_usage(USAGE_EXPORT_MULTISIG_INFO);
      return false;
    }
    const std::string &filename = args[0];
    if (!called_by_mms && !confirm_file_overwrite(filename))
      return true;

    try
    {
      scoped_wallet_unlock unlock(*this);
      if (!unlock.ok())
        return false;
      const cryptonote::blobdata info = m_wallet->export_multisig();
      if (called_by_mms)
        msig_hand_to_message_store(*m_wallet, mms::message_type::multisig_sync_data, info);
      else if (!m_wallet->save_to_file(filename, info))
      {
        tools::fail_msg_writer() << tr("failed to save file ") << filename;
        return false;
      }
    }
    catch (const std::exception &e)
    {
      LOG_ERROR("Error exporting multisig info: " << e.what());
      tools::fail_msg_writer() << tr("Error exporting multisig info: ") << e.what();
      return false;
    }
    tools::success_msg_writer() << tr("Multisig info exported to ") << filename;
    return true;
  }

  bool simple_wallet::import_multisig_info(const std::vector<std::string> &args)
  {
    return run_behind_multisig_switch([&] { import_multisig_main(args, false); });
  }

  bool simple_wallet::import_multisig_main(const std::vector<std::string> &args, bool called_by_mms)
  {
    if (refuse_multisig_unavailable() || msig_info_refuses_wallet(*m_wallet))
      return false;
    uint32_t threshold = 0;
    m_wallet->multisig(nullptr, &threshold);
    if (args.size() + 1 < threshold)
    {
      print_usage(USAGE_IMPORT_MULTISIG_INFO);
      return false;
    }

    // Every file is read before anything is imported: one bad file leaves
    // the wallet as it was.
    std::vector<cryptonote::blobdata> info;
    if (called_by_mms)
      info = args;
    else
    {
      info.reserve(args.size());
      for (const std::string &filename : args)
      {
        cryptonote::blobdata data;
        if (!tools::wallet2::load_from_file(filename, data))
        {
          tools::fail_msg_writer() << tr("failed to read file ") << filename;
          return false;
        }
        info.push_back(std::move(data));
      }
    }

    scoped_wallet_unlock unlock(*this);
    if (!unlock.ok())
      return false;
    // The import refreshes, and a refresh asks for the password at the
    // console only while this mark is set.
    manual_refresh_mark refreshing(*this);
    try
    {
      const size_t updated = m_wallet->import_multisig(std::move(info), true);
      // Clears the refresh's progress line.
      std::cout << "\r" << std::string(64, ' ') << "\r";
      tools::success_msg_writer() << tr("Multisig info imported. Number of outputs updated: ") << updated;
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to import multisig info: ") << e.what();
      return false;
    }

    if (!m_wallet->is_trusted_daemon())
    {
      message_writer() << tr(
          "Untrusted daemon, spent status may be incorrect. Use a trusted daemon and run \"rescan_spent\"");
      return false;
    }
    try
    {
      m_wallet->rescan_spent();
    }
    catch (const std::exception &e)
    {
      message_writer() << tr("Failed to update spent status after importing multisig info: ") << e.what();
      return false;
    }
    return true;
  }
}
