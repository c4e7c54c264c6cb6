// The shell's face of the multisig messaging system: the "mms" command with
// its subcommands for the signer set-up, auto-config, the messages and the
// step button `mms next`, and the idle thread's poll for new messages.
//
// Every subcommand works on the wallet's one message store and hands it a
// fresh snapshot of the wallet's multisig state at the moment of the call.
#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <boost/optional.hpp>

#include "common/util.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "misc_log_ex.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet/simplewallet_text.h"
#include "wallet/message_store.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  // One text serves both the help row of the bare command and the general error handler in mms(),
  // so the two show the same syntax.
  const char *const simple_wallet::usage_mms = "mms [<subcommand> [<subcommand_parameters>]]";

  namespace
  {
    // mms_init spells this syntax out again in its own usage error, so a change to the parameters
    // has to be made in both places.
    const char *const USAGE_MMS_INIT =
        "mms init <required_signers>/<authorized_signers> <own_label> <own_transport_address>";
    const char *const USAGE_MMS_SIGNER = "mms signer [<number> <label> [<transport_address> [<corvan_address>]]]";
    // A bare name, so the file is written to the current directory of the process. The help row
    // for "mms export" repeats it as plain text and has to change with it.
    const char *const MMS_CONTENT_FILE = "mms_message_content";

    // Holds pointers only, so the texts have to outlive the table, as string literals and the
    // constants above do.
    struct mms_row
    {
      const char *name;
      const char *usage;
      const char *help;
    };

    // Only "mms" is ever dispatched: the console looks up a line's first
    // word. The others are there for "help mms <subcommand>" and the lists.
    const mms_row mms_rows[] = {
        {"mms", simple_wallet::usage_mms,
         "Interface with the MMS (Multisig Messaging System)\n"
         "<subcommand> is one of:\n"
         "  init, info, signer, list, next, sync, transfer, delete, send, receive, export, note, show, set, help\n"
         "  send_signer_config, start_auto_config, stop_auto_config, auto_config, config_checksum\n"
         "Get help about a subcommand with: help mms <subcommand>, or help mms <subcommand>"},
        {"mms init", USAGE_MMS_INIT,
         "Initialize and configure the MMS for M/N = number of required signers/number of authorized signers "
         "multisig"},
        {"mms info", "mms info", "Display current MMS configuration"},
        {"mms signer", USAGE_MMS_SIGNER,
         "Set or modify authorized signer info (single-word label, transport address, TessaldoVarnick address), or "
         "list all signers"},
        {"mms list", "mms list", "List all messages"},
        {"mms next", "mms next [sync]",
         "Evaluate the next possible multisig-related action(s) according to wallet state, and execute or offer for "
         "choice\n"
         "By using 'sync' processing of waiting messages with multisig sync info can be forced regardless of wallet "
         "state"},
        {"mms sync", "mms sync",
         "Force generation of multisig sync info regardless of wallet state, to recover from special situations like "
         "\"stale data\" errors"},
        {"mms transfer", "mms transfer <transfer_command_arguments>",
         "Initiate transfer with MMS support; arguments identical to normal 'transfer' command arguments, for info "
         "see there"},
        {"mms delete", "mms delete (<message_id> | all)",
         "Delete a single message by giving its id, or delete all messages by using 'all'"},
        {"mms send", "mms send [<message_id>]", "Send a single message by giving its id, or send all waiting messages"},
        {"mms receive", "mms receive", "Check right away for new messages to receive"},
        {"mms export", "mms export <message_id>", "Write the content of a message to a file \"mms_message_content\""},
        {"mms note", "mms note [<label> <text>]",
         "Send a one-line message to an authorized signer, identified by its label, or show any waiting unread "
         "notes"},
        {"mms show", "mms show <message_id>", "Show detailed info about a single message"},
        {"mms set", "mms set <option_name> [<option_value>]",
         "Available options:\n"
         " auto-send <1|0>\n"
         "   Whether to automatically send newly generated messages right away.\n"
         " "},
        {"mms send_signer_config", "mms send_signer_config",
         "Send completed signer config to all other authorized signers"},
        {"mms start_auto_config", "mms start_auto_config [<label> <label> ...]",
         "Start auto-config at the auto-config manager's wallet by issuing auto-config tokens and optionally set "
         "others' labels"},
        {"mms config_checksum", "mms config_checksum",
         "Get a checksum that allows signers to easily check for identical MMS configuration"},
        {"mms stop_auto_config", "mms stop_auto_config", "Delete any auto-config tokens and abort a auto-config process"},
        {"mms auto_config", "mms auto_config <auto_config_token>",
         "Start auto-config by using the token received from the auto-config manager"},
    };

    // Handlers return nothing: they report a failure by printing it or by throwing, and mms()
    // turns a thrown standard exception into an error line.
    typedef void (simple_wallet::*mms_handler)(const std::vector<std::string> &);

    // After "init", in the order they are compared.
    const std::pair<const char *, mms_handler> mms_subcommands[] = {
        {"info", &simple_wallet::mms_info},
        {"signer", &simple_wallet::mms_signer},
        {"list", &simple_wallet::mms_list},
        {"next", &simple_wallet::mms_next},
        {"sync", &simple_wallet::mms_sync},
        {"transfer", &simple_wallet::mms_transfer},
        {"delete", &simple_wallet::mms_delete},
        {"send", &simple_wallet::mms_send},
        {"receive", &simple_wallet::mms_receive},
        {"export", &simple_wallet::mms_export},
        {"note", &simple_wallet::mms_note},
        {"show", &simple_wallet::mms_show},
        {"set", &simple_wallet::mms_set},
        {"help", &simple_wallet::mms_help},
        {"send_signer_config", &simple_wallet::mms_send_signer_config},
        {"start_auto_config", &simple_wallet::mms_start_auto_config},
        {"config_checksum", &simple_wallet::mms_config_checksum},
        {"stop_auto_config", &simple_wallet::mms_stop_auto_config},
        {"auto_config", &simple_wallet::mms_auto_config},
    };

    uint64_t mms_now() { return static_cast<uint64_t>(std::time(nullptr)); }

    // The caller passes in the current time, so the rows of one table are all measured against the
    // same moment. With when = 1000 and now = 1060 the timespan formatted is that of 60.
    std::string mms_since_text(uint64_t when, uint64_t now)
    {
      return tools::get_human_readable_timestamp(when) + ", " + get_human_readable_timespan(now - when) +
             simple_wallet::tr(" ago");
    }
  }

  // Reads decimal digits with at most one leading sign and accepts a result within lower to upper,
  // both included. Empty text, a lone sign, a space or any other character is refused. On
  // malformed text the out parameter stays as it was, but a number that only misses the range has
  // already been written to it, so callers must go by the return value.
  bool parse_number_in_range(const std::string &text, uint32_t &number, uint32_t lower, uint32_t upper)
  {
    // The shell's own reading, not a library's: sign handling of unsigned
    // conversions differs between them.
    std::size_t at = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-'))
    {
      negative = text[0] == '-';
      at = 1;
    }
    if (at == text.size())
      return false;
    uint64_t value = 0;
    for (; at < text.size(); ++at)
    {
      const char c = text[at];
      if (c < '0' || c > '9')
        return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      // Checked after each digit, so value is at most 0xffffffff before the next multiplication
      // and the 64-bit arithmetic cannot overflow, however long the text is. 4294967295 passes,
      // 4294967296 is refused.
      if (value > 0xffffffffull)
        return false;
    }
    // A minus sign wraps modulo 2^32: "-1" becomes 4294967295, which fails a range such as 1 to 16
    // but passes where upper is 0xffffffff. The mask matters for "-0", where the subtraction gives
    // 0x100000000 and the result has to be 0.
    number = static_cast<uint32_t>(negative ? (0x100000000ull - value) & 0xffffffffull : value);
    return lower <= number && number <= upper;
  }

  // A new subcommand needs two entries: a row in mms_rows, registered here for the help, and one
  // in mms_subcommands, without which mms() answers that the subcommand is invalid.
  void simple_wallet::register_mms_commands()
  {
    for (const mms_row &row : mms_rows)
      set_command(row.name, &simple_wallet::mms, row.usage, row.help);
  }

  // Picks the handler by the first word and passes it the remaining ones. The result is false only
  // when multisig is disabled; a wrong subcommand, a usage error or a caught exception is reported
  // to the user and still returns true.
  bool simple_wallet::mms(const std::vector<std::string> &args)
  {
    if (refuse_disabled_multisig())
      return false;
    // Without the command guard: each subcommand takes it once its words
    // are checked, so that a usage error leaves the idle thread's work
    // alone. The probe therefore reads nothing the idle thread's refresh
    // writes, as building the state would (it counts the transfers); its
    // refusal is logged all the same.
    if (!m_wallet->multisig_wallet_state_available())
    {
      tools::fail_msg_writer() << tr("MMS not available in this wallet");
      return true;
    }

    try
    {
      // The bare command is answered before the check for an active store, so it can also say that
      // the MMS is not active. "mms info" goes through the table and gets the activation hint
      // instead.
      if (args.empty())
      {
        mms_info(args);
        return true;
      }
      const std::string &sub = args[0];
      const std::vector<std::string> sub_args(args.begin() + 1, args.end());
      // Has to come before the active check below, because the hint printed there sends the user
      // to this very subcommand.
      if (sub == "init")
      {
        mms_init(sub_args);
        return true;
      }
      if (!m_wallet->get_message_store().get_active())
      {
        tools::fail_msg_writer() << tr("The MMS is not active. Activate using the \"mms init\" command");
        return true;
      }
      // Names are compared whole and with case, so "send" does not catch "send_signer_config" and
      // the order of the entries does not affect which one matches.
      for (const auto &entry : mms_subcommands)
      {
        if (sub == entry.first)
        {
          (this->*entry.second)(sub_args);
          return true;
        }
      }
      tools::fail_msg_writer() << tr("Invalid MMS subcommand");
    }
    catch (const tools::error::no_connection_to_daemon &e)
    {
      // Catch clauses are tried in order, so this one has to stay ahead of the one for
      // std::exception if the request that failed is to be printed. No usage text follows here,
      // unlike for other exceptions.
      tools::fail_msg_writer() << tr("Error in MMS command: ") << e.what() << " " << e.request();
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Error in MMS command: ") << e.what();
      print_usage(usage_mms);
    }
    return true;
  }

  void simple_wallet::mms_info(const std::vector<std::string> &)
  {
    const mms::message_store &ms = m_wallet->get_message_store();
    if (ms.get_active())
      message_writer() << (boost::format("The MMS is active for %s/%s multisig.") % ms.get_num_required_signers() %
                           ms.get_num_authorized_signers())
                              .str();
    else
      message_writer() << tr("The MMS is not active.");
  }

  void simple_wallet::mms_transfer(const std::vector<std::string> &args)
  {
    transfer_main(args, true, std::string(), std::string(), std::string(), 0, 0);
  }

  // Malformed text and an id the store does not know give the same error line, printed here, so
  // callers just stop on false. The whole 32-bit range is let through, zero included; whether an
  // id exists is for the store to say.
  bool simple_wallet::parse_message_id(const std::string &text, mms::message &m)
  {
    uint32_t id = 0;
    const bool read = parse_number_in_range(text, id, 0, 0xffffffffu);
    if (read && m_wallet->get_message_store().get_message_by_id(id, m))
      return true;
    tools::fail_msg_writer() << tr("Invalid message id");
    return false;
  }

  // ---- set-up, signers, auto-config

  void simple_wallet::mms_init(const std::vector<std::string> &args)
  {
    if (args.size() != 3)
    {
      tools::fail_msg_writer() << tr("usage: mms init <required_signers>/<authorized_signers> <own_label> "
                                     "<own_transport_address>");
      return;
    }
    mms::message_store &ms = m_wallet->get_message_store();
    // Asked before the numbers are checked and before the guard is taken, so the idle thread is
    // not held up while the user thinks. On a no, nothing has been changed.
    if (ms.get_active() &&
        !user_confirms(tr("The MMS is already initialized. Re-initialize by deleting all signer info and messages?")))
      return;

    std::vector<std::string> numbers;
    boost::split(numbers, args[0], boost::is_any_of("/"));
    uint32_t num_authorized = 0, num_required = 0;
    // The size test comes first so that numbers[1] exists, and the authorized count is read before
    // the required one because it is the upper limit for it. "2/3" gives 3 within 2 to 16, then 2
    // within 1 to 3. "4/3" fails on the second range, "2" and "2/3/4" on the number of parts.
    if (numbers.size() != 2 || !parse_number_in_range(numbers[1], num_authorized, 2, 16) ||
        !parse_number_in_range(numbers[0], num_required, 1, num_authorized))
    {
      tools::fail_msg_writer() << tr("Error in the number of required signers and/or authorized signers");
      return;
    }
    // Taken before the snapshot, so the wallet state is read and the store set up anew with the
    // idle thread kept out of both.
    idle_lock_scope guard(*this);
    ms.init(m_wallet->get_multisig_wallet_state(), args[1], args[2], num_authorized, num_required);
  }

  void simple_wallet::mms_signer(const std::vector<std::string> &args)
  {
    mms::message_store &ms = m_wallet->get_message_store();
    if (args.empty())
    {
      print_signer_table(ms.get_all_signers());
      return;
    }
    uint32_t number = 0;
    // The limit is the count given at "mms init", so a signer can be changed but none added beyond
    // it. This test precedes the one on the word count, so a bad number is reported even when the
    // other words are wrong too.
    if (!parse_number_in_range(args[0], number, 1, ms.get_num_authorized_signers()))
    {
      tools::fail_msg_writer() << tr("Invalid signer number ") << args[0];
      return;
    }
    if (args.size() < 2 || args.size() > 4)
    {
      tools::fail_msg_writer() << tr(USAGE_MMS_SIGNER);
      return;
    }
    // Users count signers from 1, the store from 0. Slot 0 is this wallet's own signer, so "mms
    // signer 1 ..." changes the own entry.
    const uint32_t slot = number - 1;
    const std::string &label = args[1];
    // Stays empty when only a number and a label are typed, which tells the store that no
    // transport address was given.
    boost::optional<std::string> transport_address;
    if (args.size() >= 3)
      transport_address = args[2];

    idle_lock_scope guard(*this);
    const mms::multisig_wallet_state state = m_wallet->get_multisig_wallet_state();
    if (args.size() == 4)
    {
      cryptonote::address_parse_info info;
      // A name resolved without a valid DNSSEC verdict needs the user's yes.
      if (!cryptonote::get_account_address_from_str_or_url(info, m_wallet->nettype(), args[3],
                                                            confirm_openalias_address))
      {
        tools::fail_msg_writer() << tr("Invalid TessaldoVarnick address");
        return;
      }
      // Once there is any message, or the wallet is already multisig, an address change is
      // refused. The refusal covers the whole command: label and transport address are not stored
      // either, since set_signer has not been called yet.
      if (!ms.get_all_messages().empty() || state.multisig)
      {
        tools::fail_msg_writer() << tr("Wallet state does not allow changing TessaldoVarnick addresses anymore");
        return;
      }
      ms.set_signer(state, slot, label, transport_address, info.address);
      return;
    }
    ms.set_signer(state, slot, label, transport_address, boost::none);
  }

  // Works on the list it is given instead of reading the store, which lets mms_next show a
  // received config before it is merged. Each signer takes two lines matching the two header
  // lines, then a blank one, and the number shown is the one `mms signer` expects.
  void simple_wallet::print_signer_table(const std::vector<mms::authorized_signer> &signers)
  {
    const char *const line = "%2s %-20s %-s";
    message_writer() << (boost::format(line) % tr("#") % tr("Label") % tr("Transport Address")).str();
    message_writer() << (boost::format(line) % "" % tr("Auto-Config Token") % tr("TessaldoVarnick Address")).str();
    for (std::size_t i = 0; i < signers.size(); ++i)
    {
      const mms::authorized_signer &signer = signers[i];
      const std::string label = signer.label.empty() ? tr("<not set>") : signer.label;
      const std::string transport = signer.transport_address.empty() ? tr("<not set>") : signer.transport_address;
      const std::string address =
          signer.has_account_address
              ? cryptonote::get_account_address_as_str(m_wallet->nettype(), false, signer.account_address)
              : std::string(tr("<not set>"));
      message_writer() << (boost::format(line) % (i + 1) % label % transport).str();
      message_writer() << (boost::format(line) % "" % signer.auto_config_token % address).str();
      message_writer() << "";
    }
  }

  // Only adds messages to the store; sending them is left to offer_to_send_ready_messages. It
  // takes no guard because its callers already hold one and the guard is not re-entrant, so a new
  // caller has to hold it as well.
  void simple_wallet::queue_signer_config_messages()
  {
    mms::message_store &ms = m_wallet->get_message_store();
    std::string config;
    ms.get_signer_config(config);
    const mms::multisig_wallet_state state = m_wallet->get_multisig_wallet_state();
    // Starts at 1 because slot 0 is this wallet itself. With three authorized signers, slots 1 and
    // 2 each get a message with the same config.
    for (uint32_t slot = 1; slot < ms.get_num_authorized_signers(); ++slot)
      ms.add_message(state, slot, mms::message_type::signer_config, mms::message_direction::out, config);
  }

  void simple_wallet::mms_send_signer_config(const std::vector<std::string> &args)
  {
    if (!args.empty())
    {
      tools::fail_msg_writer() << tr("Usage: mms send_signer_config");
      return;
    }
    // Tested before anything is queued, so an incomplete config does not reach the other signers
    // through this command.
    if (!m_wallet->get_message_store().all_signers_configured())
    {
      tools::fail_msg_writer() << tr("Signer config not yet complete");
      return;
    }
    idle_lock_scope guard(*this);
    queue_signer_config_messages();
    offer_to_send_ready_messages();
  }

  // Without words, every signer must already have a label. With words, there must be one for each
  // of the other signers, so the own label cannot be given here: three authorized signers take
  // exactly two labels.
  void simple_wallet::mms_start_auto_config(const std::vector<std::string> &args)
  {
    mms::message_store &ms = m_wallet->get_message_store();
    const uint32_t n = ms.get_num_authorized_signers();
    if (args.empty())
    {
      if (!ms.all_signers_labelled())
      {
        tools::fail_msg_writer() << tr("There are signers without a label set. Complete labels before auto-config or "
                                       "specify them as parameters here.");
        return;
      }
    }
    else if (args.size() != n - 1)
    {
      tools::fail_msg_writer() << tr("Usage: mms start_auto_config [<label> <label> ...]");
      return;
    }
    if (ms.get_signer(0).in_auto_config && !user_confirms(tr("Auto-config is already running. Cancel and restart?")))
      return;

    idle_lock_scope guard(*this);
    const mms::multisig_wallet_state state = m_wallet->get_multisig_wallet_state();
    // The first word belongs to slot 1, hence the shift by one. Both empty optionals say that only
    // the label is being supplied. This has to follow the restart question, so that a no leaves
    // the labels as they were.
    for (uint32_t i = 0; i < args.size(); ++i)
      ms.set_signer(state, i + 1, args[i], boost::none, boost::none);
    ms.start_auto_config(state);
    print_signer_table(ms.get_all_signers());
  }

  // Returns the user's answer and changes nothing itself. It is asked when a token is entered and
  // again in mms_next when a signer config arrives that no running auto-config of this wallet
  // accounts for.
  bool simple_wallet::confirm_auto_config_risks()
  {
    message_writer(larch::console_color_red, true) << tr("WARNING: Using MMS auto-config mechanisms is not trustless");
    message_writer() << tr("A malicious auto-config manager could send you info about own wallets instead of other "
                           "signers' info");
    message_writer() << tr("If in doubt do not use auto-config or at least compare configs using the \"mms "
                           "config_checksum\" command");
    return user_confirms("Accept the risks and continue?");
  }

  // The signer's side of auto-config: the token is turned into a message holding this wallet's
  // data, which is then offered for sending. All questions come before the guard and before the
  // store is touched.
  void simple_wallet::mms_auto_config(const std::vector<std::string> &args)
  {
    if (args.size() != 1)
    {
      tools::fail_msg_writer() << tr("Usage: mms auto_config <auto_config_token>");
      return;
    }
    mms::message_store &ms = m_wallet->get_message_store();
    std::string token;
    // Done first so that a mistyped token is reported before the user is taken through the risk
    // warning. From here on the normalised form is used, not the text as typed.
    if (!mms::message_store::normalise_auto_config_token(args[0], token))
    {
      tools::fail_msg_writer() << tr("Invalid auto-config token");
      return;
    }
    if (!confirm_auto_config_risks())
      return;
    if (ms.get_signer(0).in_auto_config && !user_confirms(tr("Auto-config already running. Cancel and restart?")))
      return;

    idle_lock_scope guard(*this);
    ms.add_auto_config_data_message(m_wallet->get_multisig_wallet_state(), token);
    offer_to_send_ready_messages();
  }

  void simple_wallet::mms_stop_auto_config(const std::vector<std::string> &args)
  {
    if (!args.empty())
    {
      tools::fail_msg_writer() << tr("Usage: mms stop_auto_config");
      return;
    }
    if (!user_confirms(tr("Delete any auto-config tokens and stop auto-config?")))
      return;
    idle_lock_scope guard(*this);
    m_wallet->get_message_store().stop_auto_config();
  }

  void simple_wallet::mms_config_checksum(const std::vector<std::string> &args)
  {
    if (!args.empty())
    {
      tools::fail_msg_writer() << tr("Usage: mms config_checksum");
      return;
    }
    // The checksum only reads, but the guard keeps the idle thread from working on the same store
    // meanwhile.
    idle_lock_scope guard(*this);
    message_writer() << m_wallet->get_message_store().signer_config_checksum();
  }

  // ---- messages

  void simple_wallet::print_message_table(const std::vector<mms::message> &messages)
  {
    const char *const line = "%4s %-4s %-30s %-21s %7s %3s %-15s %-40s";
    message_writer() << (boost::format(line) % tr("Id") % tr("I/O") % tr("Authorized Signer") % tr("Message Type") %
                         tr("Height") % tr("R") % tr("Message State") % tr("Since"))
                            .str();
    // The rows hold only a signer index, so the store is consulted for each name. Commands that
    // print this table therefore keep the guard until it is done.
    const mms::message_store &ms = m_wallet->get_message_store();
    const uint64_t now = mms_now();
    for (const mms::message &m : messages)
    {
      const bool out = m.direction == mms::message_direction::out;
      // Bold marks the messages that still wait for something to happen: outgoing ones not yet
      // sent and incoming ones not yet processed. The colour alone tells the direction.
      const bool highlight = m.state == mms::message_state::ready_to_send || m.state == mms::message_state::waiting;
      const mms::authorized_signer &signer = ms.get_signer(m.signer_index);
      message_writer(out ? larch::console_color_green : larch::console_color_magenta, highlight)
          << (boost::format(line) % m.id % mms::message_direction_text(m.direction) %
              ms.format_signer(signer, 30) % mms::message_type_text(m.type) % m.wallet_transfer_count % m.round %
              mms::message_state_text(m.state) % mms_since_text(m.modified, now))
                 .str();
    }
  }

  // Not a pure display: a note is marked done at the end, which changes the store. Callers hold
  // the guard for that reason and pass a copy, so the message printed is not the entry being
  // changed.
  void simple_wallet::print_message_details(const mms::message &m)
  {
    mms::message_store &ms = m_wallet->get_message_store();
    const mms::authorized_signer &signer = ms.get_signer(m.signer_index);
    // Only these types are printed as text, and they pass through clean_foreign_text first because
    // they can come from another signer. For the rest a placeholder stands in, while the size line
    // below still gives the length of the real content.
    const bool shown = m.type == mms::message_type::key_set || m.type == mms::message_type::additional_key_set ||
                       m.type == mms::message_type::note;
    const std::string content = shown ? mms::clean_foreign_text(m.content, 1000) : std::string(tr("(binary data)"));
    const uint64_t now = mms_now();
    message_writer() << "";
    message_writer() << tr("Message ") << m.id;
    message_writer() << tr("In/out: ") << mms::message_direction_text(m.direction);
    message_writer() << tr("Type: ") << mms::message_type_text(m.type);
    message_writer() << tr("State: ")
                     << (boost::format(tr("%s since %s, %s ago")) % mms::message_state_text(m.state) %
                         tools::get_human_readable_timestamp(m.modified) % get_human_readable_timespan(now - m.modified))
                            .str();
    // Zero stands for a message that was never sent; without this branch it would be formatted as
    // a time and an age.
    if (m.sent == 0)
      message_writer() << tr("Sent: Never");
    else
      message_writer() << (boost::format(tr("Sent: %s, %s ago")) % tools::get_human_readable_timestamp(m.sent) %
                           get_human_readable_timespan(now - m.sent))
                              .str();
    message_writer() << tr("Authorized signer: ") << ms.format_signer(signer, 100);
    message_writer() << tr("Content size: ") << m.content.length() << tr(" bytes");
    message_writer() << tr("Content: ") << content;
    if (m.type == mms::message_type::note)
      ms.mark_message_done(m.id);
  }

  // The common last step of the commands that create messages. It picks up every message ready to
  // send, including ones left from earlier, and does nothing when there are none. It takes no
  // guard, so the caller must hold one across the whole call, the question included.
  void simple_wallet::offer_to_send_ready_messages()
  {
    mms::message_store &ms = m_wallet->get_message_store();
    // Copied out before anything is sent, because sending and marking change the entries of the
    // list that the loop below reads from.
    std::vector<mms::message> ready;
    for (const mms::message &m : ms.get_all_messages())
      if (m.state == mms::message_state::ready_to_send)
        ready.push_back(m);
    if (ready.empty())
      return;
    print_message_table(ready);
    // Auto-send skips the question but not the table, so the user still sees what goes out. After
    // a no the messages keep their state and are offered again by the next command that ends here.
    if (!ms.get_auto_send() && !user_confirms(tr("Send these messages now?")))
      return;
    const mms::multisig_wallet_state state = m_wallet->get_multisig_wallet_state();
    for (const mms::message &m : ready)
    {
      ms.send_message(state, m.id);
      // Marked one by one, right after the message's own send. If a send throws, the earlier
      // messages are already marked, while the failing one and those after it are not, and the
      // exception ends up in mms().
      ms.mark_message_done(m.id);
    }
    tools::success_msg_writer(true) << tr("Queued for sending.");
  }

  void simple_wallet::mms_list(const std::vector<std::string> &args)
  {
    if (!args.empty())
    {
      tools::fail_msg_writer() << tr("Usage: mms list");
      return;
    }
    idle_lock_scope guard(*this);
    // A copy: the table is printed from what the store held when asked.
    const std::vector<mms::message> messages = m_wallet->get_message_store().get_all_messages();
    print_message_table(messages);
  }

  // Showing a waiting note this way also marks it done, so a bare `mms note` no longer lists it
  // afterwards.
  void simple_wallet::mms_show(const std::vector<std::string> &args)
  {
    if (args.size() != 1)
    {
      tools::fail_msg_writer() << tr("Usage: mms show <message_id>");
      return;
    }
    idle_lock_scope guard(*this);
    mms::message m;
    if (parse_message_id(args[0], m))
      print_message_details(m);
  }

  void simple_wallet::mms_export(const std::vector<std::string> &args)
  {
    if (args.size() != 1)
    {
      tools::fail_msg_writer() << tr("Usage: mms export <message_id>");
      return;
    }
    idle_lock_scope guard(*this);
    mms::message m;
    if (!parse_message_id(args[0], m))
      return;
    // The content is passed on as stored, without the cleaning and the placeholder that `mms show`
    // applies, so this is the way to get at binary messages.
    if (m_wallet->save_to_file(MMS_CONTENT_FILE, m.content, false))
      tools::success_msg_writer(true) << tr("Message content saved to: ") << MMS_CONTENT_FILE;
    else
      tools::fail_msg_writer() << tr("Failed to to save message content");
  }

  void simple_wallet::mms_delete(const std::vector<std::string> &args)
  {
    if (args.size() != 1)
    {
      tools::fail_msg_writer() << tr("Usage: mms delete (<message_id> | all)");
      return;
    }
    // Held during the question too: a message the poll added between the question and the answer
    // would otherwise be deleted without the user having seen it.
    idle_lock_scope guard(*this);
    mms::message_store &ms = m_wallet->get_message_store();
    // Compared before the word is read as an id. Just this exact spelling works; "ALL" falls
    // through and is reported as an invalid message id.
    if (args[0] == "all")
    {
      if (user_confirms(tr("Delete all messages?")))
        ms.remove_all_messages();
      return;
    }
    mms::message m;
    if (parse_message_id(args[0], m))
      ms.delete_message(m.id);
  }

  // Without words it shows the notes still waiting, and showing marks them done, so a second call
  // prints nothing until new ones arrive. With words it queues a note for the signer with that
  // label; a label alone is a usage error.
  void simple_wallet::mms_note(const std::vector<std::string> &args)
  {
    mms::message_store &ms = m_wallet->get_message_store();
    if (args.empty())
    {
      idle_lock_scope guard(*this);
      // By index and copied: showing a note changes its state in the list.
      for (std::size_t i = 0; i < ms.get_all_messages().size(); ++i)
      {
        const mms::message m = ms.get_all_messages()[i];
        if (m.type == mms::message_type::note && m.state == mms::message_state::waiting)
          print_message_details(m);
      }
      return;
    }
    if (args.size() == 1)
    {
      tools::fail_msg_writer() << tr("Usage: mms note [<label> <text>]");
      return;
    }
    uint32_t slot = 0;
    if (!ms.get_signer_index_by_label(args[0], slot))
    {
      tools::fail_msg_writer() << tr("No signer found with label ") << args[0];
      return;
    }
    std::string note;
    // Puts the text back together with one space between words, starting behind the label: the
    // words "bob", "see" and "you" give the note "see you".
    for (std::size_t i = 1; i < args.size(); ++i)
      note += (i > 1 ? " " : "") + args[i];
    idle_lock_scope guard(*this);
    ms.add_message(m_wallet->get_multisig_wallet_state(), slot, mms::message_type::note,
                   mms::message_direction::out, note);
    // Covers all messages ready to send, not just this note, so older ones can show up in the
    // table as well.
    offer_to_send_ready_messages();
  }

  void simple_wallet::mms_send(const std::vector<std::string> &args)
  {
    if (args.empty())
    {
      // Guarded although it only sends: the idle thread's poll adds to the
      // same message list, and a send reads entries of it while it runs.
      idle_lock_scope guard(*this);
      offer_to_send_ready_messages();
      return;
    }
    if (args.size() != 1)
    {
      tools::fail_msg_writer() << tr("Usage: mms send [<message_id>]");
      return;
    }
    // The single form asks no question and ignores the auto-send option: naming the id is taken as
    // consent. Nor does it look at the state of the message before handing the id to the store.
    idle_lock_scope guard(*this);
    mms::message m;
    if (parse_message_id(args[0], m))
      m_wallet->get_message_store().send_message(m_wallet->get_multisig_wallet_state(), m.id);
  }

  // Does by hand what the idle thread's poll does, with the guard keeping the two apart. Unlike
  // the poll it lets exceptions through to mms(), so a failing message service becomes visible
  // here. When nothing new came in, it prints nothing.
  void simple_wallet::mms_receive(const std::vector<std::string> &args)
  {
    if (!args.empty())
    {
      tools::fail_msg_writer() << tr("Usage: mms receive");
      return;
    }
    idle_lock_scope guard(*this);
    std::vector<mms::message> new_messages;
    if (m_wallet->get_message_store().check_for_messages(m_wallet->get_multisig_wallet_state(), new_messages))
      print_message_table(new_messages);
  }

  // Goes straight to the export without asking find_next_actions, which is what makes it work
  // regardless of the state the store would judge the wallet to be in.
  void simple_wallet::mms_sync(const std::vector<std::string> &args)
  {
    if (!args.empty())
    {
      tools::fail_msg_writer() << tr("Usage: mms sync");
      return;
    }
    message_writer() << tr("export_multisig_info");
    export_multisig_main({"MMS"}, true);
    // The worker has released its own guard; the offer takes one of its own
    // for the same reason as `mms send`.
    idle_lock_scope guard(*this);
    offer_to_send_ready_messages();
  }

  // With a name alone it prints the current value, with a second word it changes it. The name is
  // checked first, so an unknown option is reported as such whatever value follows. The setting
  // decides whether offer_to_send_ready_messages asks before sending.
  void simple_wallet::mms_set(const std::vector<std::string> &args)
  {
    if (args.empty() || args.size() > 2)
    {
      tools::fail_msg_writer() << tr("Usage: mms set <option_name> [<option_value>]");
      return;
    }
    idle_lock_scope guard(*this);
    mms::message_store &ms = m_wallet->get_message_store();
    if (args[0] != "auto-send")
    {
      tools::fail_msg_writer() << tr("Unknown option");
      return;
    }
    if (args.size() == 2)
    {
      bool on = false;
      if (parse_bool(args[1], on))
        ms.set_auto_send(on);
      else
        tools::fail_msg_writer() << tr("Wrong option value");
      return;
    }
    message_writer() << (ms.get_auto_send() ? tr("Auto-send is on") : tr("Auto-send is off"));
  }

  bool simple_wallet::check_mms()
  {
    // The wallet pointer is tested before it is used, since there may be no wallet open. Switching
    // auto-refresh off stops this poll as well; `mms receive` does not depend on that setting.
    if (m_auto_refresh_enabled.load() && m_wallet && m_wallet->get_message_store().get_active())
      poll_mms_messages();
    return true;
  }

  // Runs without the user having asked for it, so it prints only when something arrived and
  // swallows every exception. An error let out here would reach the idle thread instead of the
  // handlers in mms().
  void simple_wallet::poll_mms_messages()
  {
    try
    {
      std::vector<mms::message> new_messages;
      if (m_wallet->get_message_store().check_for_messages(m_wallet->get_multisig_wallet_state(), new_messages))
      {
        message_writer(larch::console_color_magenta, true) << tr("MMS received new message");
        print_message_table(new_messages);
        // The lines above broke into the prompt the user is looking at.
        reprint_prompt(m_cmd_binder);
      }
    }
    catch (...)
    {
      // The next poll tries again.
    }
  }

  // ---- mms next

  bool simple_wallet::choose_processing_action(const std::vector<mms::next_action> &actions, uint32_t &choice)
  {
    // A single action is taken without a menu or any question, so `mms next` starts on it at once.
    if (actions.size() == 1)
    {
      choice = 0;
      return true;
    }
    const mms::message_store &ms = m_wallet->get_message_store();
    message_writer() << tr("Choose processing:");
    for (std::size_t i = 0; i < actions.size(); ++i)
    {
      const mms::next_action &action = actions[i];
      std::string text;
      switch (action.kind)
      {
      case mms::next_action_kind::send_tx:
      {
        mms::message m;
        // The first consumed message tells the two cases apart: a fully signed transaction goes to
        // the other signer for submission, any other for signing. If there is no consumed id or
        // the store does not find it, the text falls back to signing.
        const bool fully_signed = !action.consumed_ids.empty() && ms.get_message_by_id(action.consumed_ids[0], m) &&
                                  m.type == mms::message_type::fully_signed_tx;
        text = fully_signed ? tr("Send the tx for submission to ") : tr("Send the tx for signing to ");
        text += ms.format_signer(ms.get_signer(action.target_signer), 50);
        break;
      }
      case mms::next_action_kind::submit_tx:
        text = tr("Submit tx");
        break;
      case mms::next_action_kind::sign_tx:
        text = tr("Sign tx");
        break;
      default:
        text = tr("unknown");
        break;
      }
      message_writer() << (i + 1) << ": " << text;
    }
    const std::string line = input_line(tr("Choice: "));
    // An empty line or the end of input cancels quietly. The caller sees false, as after a wrong
    // number, and the choice is left unset.
    if (input_at_end() || line.empty())
      return false;
    uint32_t number = 0;
    // The menu counts from 1 and the vector from 0. With three actions 1 to 3 are accepted, and an
    // answer of 3 returns index 2.
    if (!parse_number_in_range(line, number, 1, static_cast<uint32_t>(actions.size())))
    {
      tools::fail_msg_writer() << tr("Wrong choice");
      return false;
    }
    choice = number - 1;
    return true;
  }

  // Runs in three stages: pick an action under the guard, carry it out with the guard released,
  // then take it again to mark the consumed messages and offer new ones. The middle stage has to
  // start unguarded, because the multisig workers take the guard themselves and it is not
  // re-entrant.
  void simple_wallet::mms_next(const std::vector<std::string> &args)
  {
    if (!args.empty() && !(args.size() == 1 && args[0] == "sync"))
    {
      tools::fail_msg_writer() << tr("Usage: mms next [sync]");
      return;
    }
    mms::message_store &ms = m_wallet->get_message_store();
    // Declared outside the block and filled by copy, since the vector of actions is gone once the
    // guard is released.
    mms::next_action action;
    {
      // Held while the menu waits: no poll or refresh changes what it offers.
      idle_lock_scope guard(*this);
      std::vector<mms::next_action> actions;
      std::string wait_reason;
      // The words were checked above, so a non-empty list can only be "sync" and asks for sync
      // processing regardless of wallet state. On false there may be a reason to show; without one
      // the command ends silently.
      if (!ms.find_next_actions(m_wallet->get_multisig_wallet_state(), !args.empty(), actions, wait_reason))
      {
        if (!wait_reason.empty())
          message_writer() << tr("No next step: ") << wait_reason;
        return;
      }
      uint32_t choice = 0;
      if (!choose_processing_action(actions, choice))
        return;
      action = actions[choice];
    }
    // Relies on the order of the enum: kinds declared after process_auto_config_data end here. A
    // new kind that needs work has to stand before it and get its own case below, or it leaves
    // `successful` false and nothing is marked or sent.
    if (static_cast<uint32_t>(action.kind) > static_cast<uint32_t>(mms::next_action_kind::process_auto_config_data))
    {
      message_writer() << tr("Nothing ready to process");
      return;
    }

    // Collects the contents in the order of the ids. The strings are copied, so the workers do not
    // depend on the store's list staying as it is while they run.
    const auto contents = [&ms](const std::vector<uint32_t> &ids) {
      std::vector<std::string> words;
      for (uint32_t id : ids)
        words.push_back(ms.get_message_by_id(id).content);
      return words;
    };
    // For the steps that work on one message. With no consumed id, at(0) throws instead of reading
    // past the end, and mms() reports it.
    const auto first_content = [&ms, &action] {
      return std::vector<std::string>{ms.get_message_by_id(action.consumed_ids.at(0)).content};
    };

    bool successful = false;
    switch (action.kind)
    {
    case mms::next_action_kind::prepare_multisig:
      message_writer() << tr("prepare_multisig");
      successful = prepare_multisig_main({}, true);
      break;
    case mms::next_action_kind::make_multisig:
    {
      message_writer() << tr("make_multisig");
      // The threshold goes first and the key sets follow. In a 2/3 wallet with two key sets
      // consumed, the worker gets three words: "2" and the two sets.
      std::vector<std::string> words{std::to_string(ms.get_num_required_signers())};
      const std::vector<std::string> key_sets = contents(action.consumed_ids);
      words.insert(words.end(), key_sets.begin(), key_sets.end());
      successful = make_multisig_main(words, true);
      break;
    }
    case mms::next_action_kind::exchange_multisig_keys:
      message_writer() << tr("exchange_multisig_keys");
      // The worker guards its round itself; the guard is not re-entrant.
      successful = exchange_multisig_keys_main(contents(action.consumed_ids), false, true);
      break;
    case mms::next_action_kind::create_sync_data:
      message_writer() << tr("export_multisig_info");
      successful = export_multisig_main({"MMS"}, true);
      break;
    case mms::next_action_kind::process_sync_data:
      message_writer() << tr("import_multisig_info");
      successful = import_multisig_main(contents(action.consumed_ids), true);
      break;
    case mms::next_action_kind::sign_tx:
      message_writer() << tr("sign_multisig");
      successful = sign_multisig_main(first_content(), true);
      break;
    case mms::next_action_kind::send_tx:
    {
      message_writer() << tr("Send tx");
      // A copy, because add_message changes the list it came from. Type and content are passed on
      // unchanged, so the receiver can still tell a fully signed transaction from a partly signed
      // one. The new message is sent only by the offer at the end.
      const mms::message m = ms.get_message_by_id(action.consumed_ids.at(0));
      idle_lock_scope guard(*this);
      ms.add_message(m_wallet->get_multisig_wallet_state(), action.target_signer, m.type,
                     mms::message_direction::out, m.content);
      successful = true;
      break;
    }
    case mms::next_action_kind::submit_tx:
      message_writer() << tr("submit_multisig");
      successful = submit_multisig_main(first_content(), true);
      break;
    case mms::next_action_kind::process_signer_config:
    {
      message_writer() << tr("Process signer config");
      // Lives in the braces of this case, so every break releases it before the guard at the end
      // of the method is taken. Widening its scope would have that second guard meet one still
      // held.
      idle_lock_scope guard(*this);
      const mms::message m = ms.get_message_by_id(action.consumed_ids.at(0));
      const mms::authorized_signer me = ms.get_signer(0);
      const mms::multisig_wallet_state state = m_wallet->get_multisig_wallet_state();
      if (!me.in_auto_config)
      {
        // Not the answer of an auto-config this wallet runs: shown first,
        // and taken only with two yes answers.
        std::vector<mms::authorized_signer> signers;
        ms.unpack_signer_config(state, m.content, signers);
        print_signer_table(signers);
        if (!user_confirms(tr("Replace current signer config with the one displayed above?")))
          break;
        // Either no leaves `successful` false, so the message is not marked done and can come up
        // again at the next `mms next`. That is why the hint points to "mms delete".
        if (!confirm_auto_config_risks())
        {
          message_writer() << tr("You can use the \"mms delete\" command to delete any unwanted message");
          break;
        }
      }
      ms.merge_received_signer_config(state, m.content);
      ms.stop_auto_config();
      print_signer_table(ms.get_all_signers());
      successful = true;
      break;
    }
    case mms::next_action_kind::process_auto_config_data:
    {
      message_writer() << tr("Process auto config data");
      idle_lock_scope guard(*this);
      // The manager's side: each consumed message brings in one signer's data. All have to be
      // processed before queue_signer_config_messages below, which takes the config from the store
      // as it then stands.
      for (uint32_t id : action.consumed_ids)
        ms.process_auto_config_data_message(id);
      ms.stop_auto_config();
      print_signer_table(ms.get_all_signers());
      queue_signer_config_messages();
      successful = true;
      break;
    }
    }

    // After a failed or declined step the consumed messages keep their state, so the same action
    // can be tried again.
    if (!successful)
      return;
    idle_lock_scope guard(*this);
    // Done before the offer, so that a send that throws, or a user who declines, does not leave
    // the finished step to be run a second time.
    ms.mark_action_messages_done(action);
    offer_to_send_ready_messages();
  }
}
