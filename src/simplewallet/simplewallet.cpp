/*
 * Sets up the command table of an interactive wallet shell and carries typed commands to their
 * member functions, along with the console input and text helpers they use. The constructor fills
 * the table; a handler registered with set_command passes through on_command and run_command,
 * which stamp the activity time, run the lock check and only then call the member. Work that must
 * not overlap with the idle thread holds an idle_lock_scope, which quiets background activity
 * before it takes the shared mutex. help and apropos read their texts from the same table.
 * Questions go through input_line, and input_at_end tells whether the latest one met the end of
 * input.
 */
#include "simplewallet/simplewallet.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

#include <errno.h>
#include <unistd.h>

#include "common/command_line.h"
#include "common/i18n.h"
#include "common/util.h"
#include "common/version.h"
#include "crypto/random.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "simplewallet/simplewallet_text.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_args.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// The redefinition has to stay below the last include: a header that sets the category for its own
// code would otherwise override it for the log calls in this file.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    // Shared by the registration in the constructor and the error messages of the commands, so the
    // help text and the usage errors cannot drift apart.
    const char *const USAGE_SET_LOG = "set_log <level>|{+,-,}<categories>";
    const char *const USAGE_APROPOS = "apropos <keyword> [<keyword> ...]";
    const char *const USAGE_HELP = "help [<command> | all]";

    std::time_t now_seconds() { return std::time(nullptr); }

    // Accepts ASCII digits only, with no sign, space or locale involved, and refuses the empty
    // word. set_log relies on this so that std::stoul sees nothing it would have to reject.
    bool is_digits(const std::string &word)
    {
      if (word.empty())
        return false;
      for (char c : word)
        if (c < '0' || c > '9')
          return false;
      return true;
    }
  }

  // Fills in the first "%s" by plain text replacement, not through printf: a translated format
  // that lost its placeholder comes back unchanged, and percent signs in the value are not
  // interpreted. For example "usage: %s" with "version" gives "usage: version". A second "%s"
  // would stay as it is.
  std::string format_one(const char *format, const std::string &value)
  {
    std::string text = format;
    const std::size_t at = text.find("%s");
    if (at != std::string::npos)
      text.replace(at, 2, value);
    return text;
  }

  void print_usage(const char *usage)
  {
    tools::fail_msg_writer() << format_one(simple_wallet::tr("usage: %s"), usage);
  }

  void reprint_prompt(larch::console_handlers_binder &binder)
  {
    // Calling an empty std::function throws std::bad_function_call. A binder that has no prompt
    // function to call therefore simply prints nothing; other exceptions still reach the caller.
    try
    {
      binder.print_prompt();
    }
    catch (const std::bad_function_call &)
    {
    }
  }

  namespace
  {
    // The options that choose how the shell opens or creates a wallet. Built by
    // static initialisation, before any catalogue is loaded, so their help texts
    // stay in English.
    const command_line::arg_descriptor<std::string> arg_wallet_file = wallet_args::arg_wallet_file();
    const command_line::arg_descriptor<std::string> arg_generate_new_wallet = {
        "generate-new-wallet", simple_wallet::tr("Generate new wallet and save it to <arg>"), "", false};
    const command_line::arg_descriptor<std::string> arg_generate_from_device = {
        "generate-from-device", simple_wallet::tr("Generate new wallet from device and save it to <arg>"), "", false};
    const command_line::arg_descriptor<std::string> arg_generate_from_view_key = {
        "generate-from-view-key", simple_wallet::tr("Generate incoming-only wallet from view key"), "", false};
    const command_line::arg_descriptor<std::string> arg_generate_from_spend_key = {
        "generate-from-spend-key", simple_wallet::tr("Generate deterministic wallet from spend key"), "", false};
    const command_line::arg_descriptor<std::string> arg_generate_from_keys = {
        "generate-from-keys", simple_wallet::tr("Generate wallet from private keys"), "", false};
    const command_line::arg_descriptor<std::string> arg_generate_from_multisig_keys = {
        "generate-from-multisig-keys", simple_wallet::tr("Generate a master wallet from multisig wallet keys"), "",
        false};
    const command_line::arg_descriptor<std::string> arg_generate_from_json = wallet_args::arg_generate_from_json();
    const command_line::arg_descriptor<std::string> arg_mnemonic_language = {
        "mnemonic-language", simple_wallet::tr("Language for mnemonic"), "", false};
    const command_line::arg_descriptor<std::vector<std::string>> arg_command = {"command", "", {}, false};
    const command_line::arg_descriptor<bool> arg_restore_deterministic_wallet = {
        "restore-deterministic-wallet", simple_wallet::tr("Recover wallet using Electrum-style mnemonic seed"), false,
        false};
    // A switch of its own, not merged with the option it is an alias for: code that asks whether
    // to restore from a seed has to test both.
    const command_line::arg_descriptor<bool> arg_restore_from_seed = {
        "restore-from-seed", simple_wallet::tr("alias for --restore-deterministic-wallet"), false, false};
    const command_line::arg_descriptor<bool> arg_restore_multisig_wallet = {
        "restore-multisig-wallet", simple_wallet::tr("Recover multisig wallet using Electrum-style mnemonic seed"),
        false, false};
    const command_line::arg_descriptor<bool> arg_non_deterministic = {
        "non-deterministic", simple_wallet::tr("Generate non-deterministic view and spend keys"), false, false};
    const command_line::arg_descriptor<std::string> arg_electrum_seed = {
        "electrum-seed", simple_wallet::tr("Specify Electrum seed for wallet recovery/creation"), "", false};
    const command_line::arg_descriptor<uint64_t> arg_restore_height = {
        "restore-height", simple_wallet::tr("Restore from specific blockchain height"), 0, false};
    const command_line::arg_descriptor<std::string> arg_restore_date = {
        "restore-date", simple_wallet::tr("Restore from estimated blockchain height on specified date"), "", false};
    const command_line::arg_descriptor<bool> arg_do_not_relay = {
        "do-not-relay", simple_wallet::tr("The newly created transaction will not be relayed to the corvan network"),
        false, false};
    const command_line::arg_descriptor<bool> arg_create_address_file = {
        "create-address-file", simple_wallet::tr("Create an address file for new wallets"), false, false};
    const command_line::arg_descriptor<std::string> arg_subaddress_lookahead = {
        "subaddress-lookahead", tools::wallet2::tr("Set subaddress lookahead sizes to <major>:<minor>"), "", false};
    const command_line::arg_descriptor<bool> arg_use_english_language_names = {
        "use-english-language-names", simple_wallet::tr("Display English language names"), false, false};
    const command_line::arg_descriptor<std::string> arg_rpc_client_secret_key = wallet_args::arg_rpc_client_secret_key();
  }

  // An option has to be added here as well as declared above, or the command line parser will not
  // know it.
  void add_creation_options(boost::program_options::options_description &desc_params)
  {
    command_line::add_arg(desc_params, arg_wallet_file);
    command_line::add_arg(desc_params, arg_generate_new_wallet);
    command_line::add_arg(desc_params, arg_generate_from_device);
    command_line::add_arg(desc_params, arg_generate_from_view_key);
    command_line::add_arg(desc_params, arg_generate_from_spend_key);
    command_line::add_arg(desc_params, arg_generate_from_keys);
    command_line::add_arg(desc_params, arg_generate_from_multisig_keys);
    command_line::add_arg(desc_params, arg_generate_from_json);
    command_line::add_arg(desc_params, arg_mnemonic_language);
    command_line::add_arg(desc_params, arg_command);
    command_line::add_arg(desc_params, arg_restore_deterministic_wallet);
    command_line::add_arg(desc_params, arg_restore_from_seed);
    command_line::add_arg(desc_params, arg_restore_multisig_wallet);
    command_line::add_arg(desc_params, arg_non_deterministic);
    command_line::add_arg(desc_params, arg_electrum_seed);
    command_line::add_arg(desc_params, arg_restore_height);
    command_line::add_arg(desc_params, arg_restore_date);
    command_line::add_arg(desc_params, arg_do_not_relay);
    command_line::add_arg(desc_params, arg_create_address_file);
    command_line::add_arg(desc_params, arg_subaddress_lookahead);
    command_line::add_arg(desc_params, arg_use_english_language_names);
    command_line::add_arg(desc_params, arg_rpc_client_secret_key);
  }

  // Expects a map that was parsed with the options of add_creation_options, because that is where
  // arg_command is registered.
  std::vector<std::string> command_words(const boost::program_options::variables_map &vm)
  {
    return command_line::get_arg(vm, arg_command);
  }

  // Returns a uniformly distributed number from 0 to n, both included, by scaling a random 64-bit
  // value x to the high half of x * (n + 1). Some high halves would be hit once more often than
  // others, so draws whose low half falls below the threshold are thrown away. With n = 2 the
  // range is 3 and 2^64 mod 3 is 1, so only x = 0 is redrawn and the remaining 2^64 - 1 values
  // split evenly among 0, 1 and 2.
  uint64_t uniform_up_to(uint64_t n)
  {
    typedef unsigned __int128 u128;
    // Widened before the addition: for the largest n the range is 2^64, which does not fit in 64
    // bits. The threshold is then 0 and x itself is returned. For n = 0 the range is 1 and the
    // result is 0.
    const u128 range = static_cast<u128>(n) + 1;
    // 2^64 mod range: the low products below it would make some results more
    // likely than others.
    const uint64_t threshold = static_cast<uint64_t>((static_cast<u128>(1) << 64) % range);
    for (;;)
    {
      uint64_t x;
      crypto::generate_random_bytes_thread_safe(sizeof(x), &x);
      const u128 product = static_cast<u128>(x) * range;
      // The cast keeps the low 64 bits for the test, while the shift below takes the high 64 bits
      // as the result. The chance of a redraw is below one half for any n, so the loop ends
      // quickly.
      if (static_cast<uint64_t>(product) >= threshold)
        return static_cast<uint64_t>(product >> 64);
    }
  }

  // The mutex is not to be taken again by the thread that holds it. Builds without NDEBUG record
  // the owner and abort with a log message on such a call, instead of leaving the thread stuck on
  // itself; release builds do no such check.
  void idle_mutex::lock()
  {
#ifndef NDEBUG
    if (held_by_this_thread())
    {
      MFATAL("idle mutex taken twice by one thread");
      std::abort();
    }
#endif
    m_mutex.lock();
#ifndef NDEBUG
    // Recorded only once the mutex is held, so that a thread still waiting never shows up as the
    // owner.
    m_owner.store(std::this_thread::get_id());
#endif
  }

  // Follows the same owner rule as lock(): a failed attempt leaves the recorded owner alone, but a
  // second attempt by the holder is a programming error in debug builds, not a plain false.
  bool idle_mutex::try_lock()
  {
#ifndef NDEBUG
    if (held_by_this_thread())
    {
      MFATAL("idle mutex taken twice by one thread");
      std::abort();
    }
#endif
    if (!m_mutex.try_lock())
      return false;
#ifndef NDEBUG
    m_owner.store(std::this_thread::get_id());
#endif
    return true;
  }

  void idle_mutex::unlock()
  {
#ifndef NDEBUG
    if (!held_by_this_thread())
    {
      MFATAL("idle mutex released by a thread that does not hold it");
      std::abort();
    }
    // Cleared while the mutex is still held. Done after the release, it could wipe out the id that
    // the next holder has just stored.
    m_owner.store(std::thread::id());
#endif
    m_mutex.unlock();
  }

  // The context string is fixed, so the free functions of this file that call simple_wallet::tr
  // look up their texts in the same translation context as the members.
  const char *simple_wallet::tr(const char *str) { return i18n_translate(str, "cryptonote::simple_wallet"); }

  simple_wallet::simple_wallet()
    : m_restore_deterministic_wallet(false),
      m_restore_multisig_wallet(false),
      m_non_deterministic(false),
      m_restoring(false),
      m_restore_height(0),
      m_do_not_relay(false),
      m_spend_refused_silently(false),
      m_use_english_language_names(false),
      m_refresh_progress_reporter(*this),
      m_idle_run(true),
      m_auto_refresh_enabled(false),
      m_auto_refresh_refreshing(false),
      m_in_manual_refresh(false),
      m_current_subaddress_account(0),
      m_last_activity_time(now_seconds()),
      m_locked(false),
      m_in_command(false),
      m_need_payment(false),
      m_last_rpc_payment_mining_time(boost::gregorian::date(1970, 1, 1)),
      m_rpc_payment_mining_requested(false),
      m_rpc_payment_threads(0),
      m_daemon_rpc_payment_message_displayed(false),
      m_rpc_payment_hash_rate(-1.0f),
      m_suspend_rpc_payment_mining(false)
  {
    memwipe(&m_recovery_key, sizeof(m_recovery_key));

    // The intervals are in microseconds: one second for the inactivity check, and a random part
    // added to the others. The refresh interval falls between 80 and 100 seconds, the mms one
    // between 90 and 110, the payment one between 90 and 115. The random part is drawn once per
    // shell, so one shell keeps its rhythm while different shells do not run in step.
    m_inactivity_checker.interval_us = 1000000;
    m_refresh_checker.interval_us = 80000000 + uniform_up_to(20000000);
    m_mms_checker.interval_us = 90000000 + uniform_up_to(20000000);
    m_rpc_payment_checker.interval_us = 90000000 + uniform_up_to(25000000);

    set_command("payment_id", &simple_wallet::payment_id, "payment_id",
                "Generate a new random full size payment id (obsolete). These will be unencrypted on the blockchain, "
                "see integrated_address for encrypted short payment ids.");
    set_command("set_log", &simple_wallet::set_log, USAGE_SET_LOG,
                "Change the current log detail (level must be <0-4>).");
    set_command("welcome", &simple_wallet::welcome, "welcome", "Prints basic info about TessaldoVarnick for first time users");
    set_command("version", &simple_wallet::version, "version", "Returns version information");
    set_command("help", &simple_wallet::help, USAGE_HELP, "Show the help section or the documentation about a <command>.");
    set_command("apropos", &simple_wallet::apropos, USAGE_APROPOS, "Search all command descriptions for keyword(s)");
    register_daemon_commands();
    register_loop_commands();
    register_settings_commands();
    register_listing_commands();
    register_wallet_file_commands();
    register_proof_commands();
    register_transfer_support_commands();
    register_exchange_commands();
    register_ring_commands();
    register_mark_commands();
    register_spend_commands();
    register_multisig_tx_commands();
    register_multisig_commands();
    register_mms_commands();

    // Unknown words take the on_command path like a registered command, with its activity stamp
    // and lock check. The empty and cancel handlers below are bound directly and do not mark a
    // command as running. The lambdas hold a plain pointer to this shell, so it must stay at its
    // address while the binder can call them.
    m_cmd_binder.set_unknown_command_handler(
        [this](const std::vector<std::string> &args) { return on_command(&simple_wallet::on_unknown_command, args); });
    m_cmd_binder.set_empty_command_handler([this]() { return on_empty_command(); });
    m_cmd_binder.set_cancel_handler([this]() { return on_cancelled_command(); });
  }

  simple_wallet::~simple_wallet()
  {
    if (m_idle_thread.joinable())
      m_idle_thread.detach();
    m_wallet.reset();
    // Secrets are overwritten before their storage is given back. An ordinary memset just before
    // the end of an object's life may be dropped as a dead store.
    memwipe(&m_recovery_key, sizeof(m_recovery_key));
    m_electrum_seed.wipe();
  }

  // Wraps the member in on_command, so a command added this way cannot skip the lock check. Usage
  // and description are translated now and stored in the table: a catalogue loaded after the shell
  // was built does not change them. Empty texts are stored as empty strings without asking for a
  // translation.
  void simple_wallet::set_command(const char *name, command_member handler, const char *usage,
                                  const char *description)
  {
    m_cmd_binder.set_handler(
        name, [this, handler](const std::vector<std::string> &args) { return on_command(handler, args); },
        *usage ? tr(usage) : std::string(), *description ? tr(description) : std::string());
  }

  // Runs words that are already split, through the same table and therefore the same on_command
  // wrapper as typed input.
  bool simple_wallet::process_command(const std::vector<std::string> &args)
  {
    return m_cmd_binder.process_command_vec(args);
  }

  void simple_wallet::stop() { m_cmd_binder.stop_handling(); }

  // The check may lock the console and ask for the password, so m_locked is read after it and not
  // before. A command skipped because of the lock still returns true, as if it had been handled.
  // Capturing args by reference is sound because run_command calls the body before it returns.
  bool simple_wallet::on_command(command_member handler, const std::vector<std::string> &args)
  {
    return run_command([this, handler, &args] {
      check_for_inactivity_lock(false);
      // Still locked only when nobody can type the password any more; the
      // command must not run on a locked console.
      if (m_locked.load())
        return true;
      return (this->*handler)(args);
    });
  }

  bool simple_wallet::run_command(const std::function<bool()> &body)
  {
    m_last_activity_time.store(now_seconds());
    m_in_command.store(true);
    // A guard object rather than plain statements after the call, so that the flag is also cleared
    // when the body throws.
    struct exit_guard
    {
      simple_wallet &shell;
      ~exit_guard()
      {
        // The time is renewed before the flag is cleared. In the other order another thread could
        // see no command running and still read the time at which a long command began, and so
        // count its whole duration as idleness.
        shell.m_last_activity_time.store(now_seconds());
        shell.m_in_command.store(false);
      }
    } guard{*this};
    return body();
  }

  // Also the place where "exit" and "q" are understood, which works only while no command of that
  // name is in the table. Of the handlers defined here it is the only one that returns false; the
  // others return true even after a usage error.
  bool simple_wallet::on_unknown_command(const std::vector<std::string> &args)
  {
    const std::string first = args.empty() ? std::string() : args.front();
    if (first == "exit" || first == "q")
      return false;
    // The word typed may be a password or a key pasted at the prompt, or a
    // script's answer one line off its question: the console shows it, the
    // log file does not keep it.
    tools::fail_msg_writer().console_only() << format_one(tr("Unknown command '%s', try 'help'"), first);
    return true;
  }

  bool simple_wallet::on_empty_command() { return true; }

  // Runs the lock check without going through run_command, so the cancel itself does not stamp the
  // activity time here.
  bool simple_wallet::on_cancelled_command()
  {
    check_for_inactivity_lock(false);
    return true;
  }

  // Gives the caller exclusive use of what the idle thread shares. The order matters: the refresh
  // flag is saved before it is cleared, and new background work is turned off and the wallet told
  // to stop before the constructor waits for the mutex, since otherwise the wait could last as
  // long as a running refresh. Scopes must not be nested on one thread, because idle_mutex cannot
  // be taken twice.
  simple_wallet::idle_lock_scope::idle_lock_scope(simple_wallet &shell)
    : m_shell(shell), m_auto_refresh_was_enabled(shell.m_auto_refresh_enabled.load(std::memory_order_relaxed)),
      m_lock()
  {
    m_shell.m_auto_refresh_enabled.store(false, std::memory_order_relaxed);
    m_shell.m_suspend_rpc_payment_mining.store(true, std::memory_order_relaxed);
    if (m_shell.m_wallet)
      m_shell.m_wallet->stop();
    m_lock = std::unique_lock<idle_mutex>(m_shell.m_idle_mutex);
    m_shell.m_idle_cond.notify_all();
  }

  // Puts back the refresh setting saved at entry, so a change made to m_auto_refresh_enabled
  // inside the scope is lost. Mining suspension is simply switched off, whatever it was before.
  // These writes and the reset of last_run_us happen under the mutex, so a woken thread that has
  // to take it finds them complete.
  simple_wallet::idle_lock_scope::~idle_lock_scope()
  {
    m_shell.m_auto_refresh_enabled.store(m_auto_refresh_was_enabled, std::memory_order_relaxed);
    m_shell.m_suspend_rpc_payment_mining.store(false, std::memory_order_relaxed);
    m_shell.m_rpc_payment_checker.last_run_us = 0;
    m_shell.m_idle_cond.notify_one();
    // m_lock releases the mutex only now, after the idle thread was woken.
  }

  // The flag is set and cleared, not counted or restored: if two marks overlapped, the end of the
  // first would clear it for both.
  simple_wallet::manual_refresh_mark::manual_refresh_mark(simple_wallet &shell) : m_shell(shell)
  {
    m_shell.m_in_manual_refresh.store(true, std::memory_order_relaxed);
  }

  simple_wallet::manual_refresh_mark::~manual_refresh_mark()
  {
    m_shell.m_in_manual_refresh.store(false, std::memory_order_relaxed);
  }

  bool simple_wallet::help(const std::vector<std::string> &args)
  {
    if (args.empty())
    {
      static const char *const lines[] = {
          "",
          "Important commands:",
          "",
          "\"welcome\" - Show welcome message.",
          "\"help all\" - Show the list of all available commands.",
          "\"help <command>\" - Show a command's documentation.",
          "\"apropos <keyword>\" - Show commands related to a keyword.",
          "",
          "\"wallet_info\" - Show wallet main address and other info.",
          "\"balance\" - Show balance.",
          "\"address all\" - Show all addresses.",
          "\"address new\" - Create new subaddress.",
          "\"transfer <address> <amount>\" - Send CVN to an address.",
          "\"show_transfers [in|out|pending|failed|pool]\" - Show transactions.",
          "\"sweep_all <address>\" - Send whole balance to another wallet.",
          "\"seed\" - Show secret 25 words that can be used to recover this wallet.",
          "\"refresh\" - Synchronize wallet with the TessaldoVarnick network.",
          "\"status\" - Check current status of wallet.",
          "\"version\" - Check software version.",
          "\"exit\" - Exit wallet.",
          "",
          "\"donate <amount>\" - Donate CVN to the development team.",
          "",
      };
      // Empty entries stand for blank lines and are printed without a lookup, because a
      // translation catalogue may hold something other than an empty text under the empty key.
      for (const char *line : lines)
        message_writer() << (*line ? tr(line) : "");
    }
    else if (args.size() == 1 && args[0] == "all")
    {
      tools::success_msg_writer(false) << all_commands_text();
    }
    else if (args.size() == 2 && args[0] == "mms")
    {
      // Subcommands of mms are looked up under a joined name, so "help mms init" looks for the
      // single entry "mms init". With any other first word, command_help_text uses that word and
      // ignores the rest.
      tools::success_msg_writer(false) << command_help_text({args[0] + " " + args[1]});
    }
    else
    {
      tools::success_msg_writer(false) << command_help_text(args);
    }
    return true;
  }

  // A table entry holds the handler first and then the pair of usage and description. The lookup
  // is by exact name, and an unknown name gives an error text instead of a failure, so the caller
  // prints the result either way.
  std::string simple_wallet::command_help_text(const std::vector<std::string> &args) const
  {
    const std::string name = args.empty() ? std::string() : args.front();
    const larch::command_handler::lookup &table = m_cmd_binder.get_command_table();
    const auto it = table.find(name);
    if (it == table.end())
      return std::string(tr("Unknown command: ")) + name;

    std::string usage = it->second.second.first;
    std::string description = it->second.second.second;
    if (description.empty())
    {
      // A command registered with one text only has it in the usage slot. That text is shown as
      // the description, and the bare name takes its place as the usage.
      description = usage;
      usage = name;
    }
    // Continuation lines get the same two-space indent as the first line, which is indented where
    // the text is put together below.
    boost::replace_all(description, "\n", "\n  ");
    std::string text = tr("Command usage: ");
    text += "\n  " + usage + "\n\n";
    text += tr("Command description: ");
    text += "\n  " + description + "\n";
    return text;
  }

  // Lists the usage texts, not the names, in the order of the table. The replacement indents what
  // follows each newline, and the first entry gets its two spaces in the return statement: "a" and
  // "b" become "  a", "  b" and a last line holding only the indent.
  std::string simple_wallet::all_commands_text() const
  {
    std::string list;
    for (const auto &entry : m_cmd_binder.get_command_table())
      list += entry.second.second.first + "\n";
    boost::replace_all(list, "\n", "\n  ");
    return std::string(tr("Commands: ")) + "\n" + "  " + list + "\n";
  }

  // Rebuilds the argument list that help expects: no argument asks for the entry "mms" itself, one
  // argument for the joined subcommand entry.
  void simple_wallet::mms_help(const std::vector<std::string> &args)
  {
    if (args.size() > 1)
    {
      tools::fail_msg_writer() << tr("Usage: help mms [<subcommand>]");
      return;
    }
    std::vector<std::string> help_args;
    help_args.push_back("mms");
    if (!args.empty())
      help_args.push_back(args[0]);
    help(help_args);
  }

  // Lists the commands whose texts contain all the keywords. Each keyword may match in either the
  // usage or the description, so two keywords can be found in different texts of one command. The
  // match is a case-sensitive substring search, and a command's name counts only as far as its
  // usage or description contains it.
  bool simple_wallet::apropos(const std::vector<std::string> &args)
  {
    if (args.empty())
    {
      tools::fail_msg_writer() << format_one(tr("usage: %s"), USAGE_APROPOS);
      return true;
    }
    std::vector<std::string> found;
    for (const auto &entry : m_cmd_binder.get_command_table())
    {
      const std::string &usage = entry.second.second.first;
      const std::string &description = entry.second.second.second;
      bool all = true;
      for (const std::string &keyword : args)
      {
        if (usage.find(keyword) == std::string::npos && description.find(keyword) == std::string::npos)
        {
          all = false;
          break;
        }
      }
      if (all)
        found.push_back(usage);
    }
    if (found.empty())
    {
      tools::fail_msg_writer() << tr("No commands found mentioning keyword(s)");
      return true;
    }
    tools::success_msg_writer(false) << "";
    for (const std::string &usage : found)
      tools::success_msg_writer(false) << "  " << usage;
    tools::success_msg_writer(false) << "";
    return true;
  }

  // Takes a numeric level from 0 to 4 or a category text. Without an argument it changes nothing
  // and just prints the categories in force.
  bool simple_wallet::set_log(const std::vector<std::string> &args)
  {
    if (args.size() > 1)
    {
      tools::fail_msg_writer() << format_one(tr("usage: %s"), USAGE_SET_LOG);
      return true;
    }
    if (args.size() == 1)
    {
      const std::string &word = args[0];
      // A level is read by its value: leading zeros make it no larger, so
      // "000005" is out of range like "5" rather than a category text.
      unsigned long level = 0;
      // For a word of zeros only, no significant digit is found and the value becomes "0". A word
      // that is not a number starts at position 0 and so stays whole. "0003" becomes "3".
      const std::size_t significant = is_digits(word) ? word.find_first_not_of('0') : 0;
      const std::string value = significant == std::string::npos ? "0" : word.substr(significant);
      // The order of the tests matters: std::stoul runs only on one to five digits, so it can
      // neither throw for bad input nor overflow. level is assigned within the condition and is
      // used only when the whole condition holds.
      const bool small_number = is_digits(word) && value.size() <= 5 && (level = std::stoul(value)) <= 0xffff;
      if (small_number)
      {
        if (level > 4)
        {
          tools::fail_msg_writer() << format_one(tr("wrong number range, use: %s"), USAGE_SET_LOG);
          return true;
        }
        clog_set_log_level(static_cast<int>(level));
      }
      else
      {
        clog_set_log(word.c_str());
      }
    }
    tools::success_msg_writer(false) << "New log categories: " << clog_get_categories();
    return true;
  }

  bool simple_wallet::welcome(const std::vector<std::string> &)
  {
    static const char *const lines[] = {
        "Welcome to TessaldoVarnick, the private cryptocurrency.",
        "",
        "TessaldoVarnick, like Bitcoin, is a cryptocurrency. That is, it is digital money.",
        "Unlike Bitcoin, your TessaldoVarnick transactions and balance stay private and are not visible to the world by "
        "default.",
        "However, you have the option of making those available to select parties if you choose to.",
        "",
        "TessaldoVarnick protects your privacy on the blockchain, and while TessaldoVarnick strives to improve all the "
        "time,",
        "no privacy technology can be 100% perfect, TessaldoVarnick included.",
        "TessaldoVarnick cannot protect you from malware, and it may not be as effective as we hope against powerful "
        "adversaries.",
        "Flaws in TessaldoVarnick may be discovered in the future, and attacks may be developed to peek under some",
        "of the layers of privacy TessaldoVarnick provides. Be safe and practice defense in depth.",
        "",
    };
    for (const char *line : lines)
      message_writer() << (*line ? tr(line) : "");
    message_writer() << tr("Welcome to TessaldoVarnick and financial privacy. For more information see ")
                     << CORVAN_PROJECT_WEBSITE;
    return true;
  }

  bool simple_wallet::version(const std::vector<std::string> &)
  {
    message_writer() << wallet_args::version_line();
    return true;
  }

  // Generates nothing: it reports that long payment ids are obsolete and leaves wallet and console
  // state untouched.
  bool simple_wallet::payment_id(const std::vector<std::string> &)
  {
    tools::fail_msg_writer() << tr("Error: Long payment IDs are obsolete.");
    tools::fail_msg_writer() << tr("Long payment IDs were not encrypted on the blockchain and would harm your privacy.");
    tools::fail_msg_writer() << tr("If the party you're sending to still requires a long payment ID, please notify them.");
    return true;
  }

  // ---- Console helpers

  tools::scoped_message_writer message_writer(int color, bool bright)
  {
    return tools::scoped_message_writer(color, bright, std::string(), el::Level::Info);
  }

  namespace
  {
    // Overwritten by each call of input_line, so it describes only the latest question. A caller
    // has to ask input_at_end before it prompts again.
    std::atomic<bool> input_ended{false};

    // One line of the user's input: from the terminal when there is one, else
    // from standard input a byte at a time, so that the console loop's reader
    // loses nothing it would read next. False at the end of input.
    bool read_user_line(std::string &line)
    {
      line.clear();
      if (isatty(STDIN_FILENO) == 1)
      {
        line = tools::read_console_line();
        return !line.empty();
      }
      for (;;)
      {
        char c;
        // One byte per call, straight from the descriptor: a buffered reader would take more than
        // the current line and keep the surplus from whoever reads next. A read interrupted by a
        // signal is repeated and not taken for the end of input.
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
          continue;
        // A last line without a newline still counts as a line: input that ends in "yes" returns
        // "yes" with true, and only the following call returns false. A read error is treated like
        // the end of input.
        if (n <= 0)
          return !line.empty();
        if (c == '\n')
          return true;
        line += c;
      }
    }
  }

  // Returns the answer without surrounding white space. An empty result can mean a blank answer or
  // the end of input, and input_at_end tells the two apart. The flush is needed because the prompt
  // does not end in a newline and might otherwise stay in the buffer while the shell waits.
  std::string input_line(const std::string &prompt, bool yesno)
  {
    std::cout << prompt;
    if (yesno)
      std::cout << "  (Y/Yes/N/No)";
    std::cout << ": " << std::flush;
    std::string line;
    input_ended.store(!read_user_line(line));
    boost::trim(line);
    return line;
  }

  bool input_at_end() { return input_ended.load(); }

  bool simple_wallet::user_confirms(const std::string &question)
  {
    const std::string answer = input_line(question + tr(" (Y/Yes/N/No): "));
    // The end of input counts as a refusal, so a script that runs out of answers confirms nothing.
    return !input_at_end() && command_line::is_yes(answer);
  }

  // Turns the outcome of a daemon call into an error text, where an empty string means success. A
  // status other than "BUSY" or "OK" is passed on untranslated as the error itself.
  std::string interpret_rpc_response(bool received, const std::string &status)
  {
    // Every reply the daemon sends carries a status: an empty one is what a
    // reply that never came leaves behind, and taking it as success would
    // report mining started, or the chain saved, when nothing was done.
    if (!received || status.empty())
      return simple_wallet::tr("possibly lost connection to daemon");
    if (status == "BUSY")
      return simple_wallet::tr("daemon is busy. Please try again later.");
    if (status == "OK")
      return std::string();
    return status;
  }

  // Rounds down to one unit, so 7199 seconds read "1 hours". A month is 2635200 seconds, or 30.5
  // days, and a year 31557600 seconds, or 365.25 days; the largest results before the next unit
  // are therefore "30 days" and "11 months", and a year or more gives "a long time".
  std::string get_human_readable_timespan(uint64_t seconds)
  {
    if (seconds < 60)
      return std::to_string(seconds) + simple_wallet::tr(" seconds");
    if (seconds < 3600)
      return std::to_string(seconds / 60) + simple_wallet::tr(" minutes");
    if (seconds < 86400)
      return std::to_string(seconds / 3600) + simple_wallet::tr(" hours");
    if (static_cast<double>(seconds) < 2635200.0)
      return std::to_string(seconds / 86400) + simple_wallet::tr(" days");
    if (static_cast<double>(seconds) < 3.15576e7)
      return std::to_string(static_cast<uint64_t>(static_cast<double>(seconds) / 2635200.0)) +
             simple_wallet::tr(" months");
    return simple_wallet::tr("a long time");
  }

  std::string join_priority_strings(const char *separator)
  {
    std::string text;
    for (const char *name : simple_wallet::priority_strings)
    {
      if (!text.empty())
        text += separator;
      text += name;
    }
    return text;
  }

  // The set supplies the indices in ascending order and without duplicates, so 3, 0 and 1 print as
  // "0, 1, 3". An empty set gives an empty string.
  std::string format_subaddress_indices(const std::set<uint32_t> &indices)
  {
    std::string text;
    for (uint32_t index : indices)
    {
      if (!text.empty())
        text += ", ";
      text += std::to_string(index);
    }
    return text;
  }

  // Returns the heights as a text list, with the highlighted one starred, and a 79-character bar
  // showing where they lie. Heights 10 and 20 with highlight 1 give the list " 10 *20". A
  // highlight beyond the end of the list marks nothing.
  std::pair<std::string, std::string> simple_wallet::render_ring_members(const std::vector<uint64_t> &heights,
                                                                         uint64_t highest, size_t highlight)
  {
    // Raises the top of the scale to the largest member, so a height above the value passed in
    // cannot index past the end of the bar.
    for (uint64_t h : heights)
      if (h > highest)
        highest = h;
    std::string list;
    for (size_t i = 0; i < heights.size(); ++i)
      list += (i == highlight ? " *" : " ") + std::to_string(heights[i]);

    // A value below the highest maps below position 79; with every value at
    // the highest (or all zero) the bar stays empty.
    std::string bar(79, '_');
    const auto position = [highest](uint64_t value) {
      // The product is formed in 128 bits because a 64-bit height times 79 could overflow. With
      // highest = 1000, a height of 500 lands at 39 and 999 at 78, the last position. Callers test
      // value < highest first, which also rules out a division by zero.
      return static_cast<size_t>(static_cast<unsigned __int128>(value) * 79 / highest);
    };
    for (uint64_t h : heights)
      if (h < highest)
        bar[position(h)] = 'o';
    // Drawn after the loop so that the star replaces an "o" when several heights share a position.
    if (highlight < heights.size() && heights[highlight] < highest)
      bar[position(heights[highlight])] = '*';
    return {list, bar};
  }

  // Offers only the first address and returns it if the user agrees. An empty string stands for
  // every other outcome: no address, end of input or a refusal, and only a refusal prints the
  // cancel message. The DNSSEC result changes the note in the question, not the course of the
  // function, so the decision stays with the user.
  std::string confirm_openalias_address(const std::string &url, const std::vector<std::string> &addresses,
                                        bool dnssec_valid)
  {
    if (addresses.empty())
      return std::string();
    const char *note = dnssec_valid
                           ? simple_wallet::tr("DNSSEC validation passed")
                           : simple_wallet::tr(
                                 "WARNING: DNSSEC validation was unsuccessful, this address may not be correct!");
    std::ostringstream question;
    question << simple_wallet::tr("For URL: ") << url << ", " << note << '\n'
             << simple_wallet::tr(" TessaldoVarnick Address = ") << addresses[0] << '\n'
             << simple_wallet::tr("Is this OK?");
    const std::string answer = input_line(question.str(), true);
    if (input_at_end())
      return std::string();
    if (command_line::is_yes(answer))
      return addresses[0];
    std::cout << simple_wallet::tr("you have cancelled the transfer request") << std::endl;
    return std::string();
  }

  void print_startup_message(const std::string &text, bool emphasis)
  {
    tools::scoped_message_writer(emphasis ? larch::console_color_white : larch::console_color_default, true,
                                 std::string(), el::Level::Info)
        << text;
  }
}
