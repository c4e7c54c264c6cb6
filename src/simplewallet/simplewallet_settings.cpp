// The set command with its setters, the commands that reveal keys and seeds,
// and the free-text notes and description of a wallet.
#include "simplewallet/simplewallet.h"

#include <cstring>
#include <iostream>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>

#include <boost/lexical_cast.hpp>

#include "common/command_line.h"
#include "common/i18n.h"
#include "common/password.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "mnemonics/electrum-words.h"
#include "platform/console.h"
#include "string_tools.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Turns the words of a typed command into reads and changes of m_wallet, answering through message
// writers or std::cout. A bare `set` prints the current values; otherwise set_option looks the
// first word up in a table and calls the setter bound to it, which checks the value, obtains the
// wallet password, changes the wallet in memory and usually rewrites the keys file with that
// password. Commands that show or need secret keys go through scoped_wallet_unlock, which keeps
// the keys usable for one scope. State shared with the idle thread is changed under
// idle_lock_scope or m_idle_mutex. Handlers return true even when they refuse or fail, so the
// printed message is what tells the user the outcome.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    // Equal length and equal characters after upper-casing with the global
    // locale's table.
    bool equals_ignoring_case(const std::string &a, const std::string &b)
    {
      // The size test comes first because the loop indexes b with positions taken from a; without
      // it a shorter b would be read past its end.
      if (a.size() != b.size())
        return false;
      // A default-constructed std::locale is a copy of the global locale, taken once here so that
      // the whole comparison uses one table. The two-argument std::toupper works on char itself,
      // so negative char values need no cast. The comparison is byte by byte, so multi-byte
      // letters are not folded as letters.
      const std::locale locale;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(a[i], locale) != std::toupper(b[i], locale))
          return false;
      return true;
    }
  }

  // The position of a name is the numeric priority, so the order must not change: "default" is 0
  // and "priority" is 4. Code that indexes with a stored number must check the range first, as
  // set_option does with `priority <= 4`.
  const char *const simple_wallet::priority_strings[5] = {"default", "unimportant", "normal", "elevated",
                                                          "priority"};

  // Tries the accepted spellings in turn and returns whether one matched. On failure result is
  // left untouched, so callers must look at the return value and not at the variable.
  bool simple_wallet::parse_bool(const std::string &s, bool &result)
  {
    if (s == "1" || command_line::is_yes(s))
    {
      result = true;
      return true;
    }
    if (s == "0" || command_line::is_no(s))
    {
      result = false;
      return true;
    }
    // The words are compared both in English and in the user's language, so "TRUE" is accepted
    // even when the translation of "true" is a different word.
    if (equals_ignoring_case(s, "true") || equals_ignoring_case(s, tr("true")))
    {
      result = true;
      return true;
    }
    if (equals_ignoring_case(s, "false") || equals_ignoring_case(s, tr("false")))
    {
      result = false;
      return true;
    }
    return false;
  }

  // Accepts only the exact, case-sensitive names and yields their index: "elevated" gives 3, while
  // "3" or "Elevated" gives false and leaves priority unchanged. Digits are handled separately in
  // set_default_priority.
  bool simple_wallet::parse_priority(const std::string &s, uint32_t &priority)
  {
    for (uint32_t i = 0; i < sizeof(priority_strings) / sizeof(priority_strings[0]); ++i)
    {
      if (s == priority_strings[i])
      {
        priority = i;
        return true;
      }
    }
    return false;
  }

  // Returns true when the command must stop, having already printed why, so callers write `if
  // (refuse_in_background_wallet(...)) return true;`. The action text completes a sentence whose
  // subject is the kind of wallet: "has no seed" becomes "background wallet has no seed".
  bool simple_wallet::refuse_in_background_wallet(const char *action)
  {
    // Stays null for an ordinary wallet, which is the signal to let the command proceed. A
    // background wallet is tested before one that is merely syncing in the background, so the
    // first description wins if both hold.
    const char *type = nullptr;
    if (m_wallet->is_background_wallet())
      type = "background wallet";
    else if (m_wallet->is_background_syncing())
      type = "background syncing wallet";
    if (!type)
      return false;
    // The pattern is translated before it is filled, so a translation may put words around the two
    // markers. The first marker still takes the wallet kind and the second the action.
    std::string text = tr("%s %s");
    const std::size_t first = text.find("%s");
    if (first != std::string::npos)
    {
      text.replace(first, 2, type);
      // The search resumes behind the inserted type, not at the start, so only text of the pattern
      // itself can match. If a translation lacks a marker, that replacement is skipped and the
      // rest is still printed.
      const std::size_t second = text.find("%s", first + std::char_traits<char>::length(type));
      if (second != std::string::npos)
        text.replace(second, 2, action);
    }
    tools::fail_msg_writer() << text;
    return true;
  }

  // m_ok is computed from references to m_password and m_unlocker, so both must already be
  // constructed. Members are initialised in the order of their declaration in the class, not the
  // order written here, so the declaration has to keep m_ok last. Destruction runs the other way
  // round: m_unlocker goes before m_idle, so the keys are dealt with while m_idle still exists.
  // Callers must test ok() before they touch a key.
  simple_wallet::scoped_wallet_unlock::scoped_wallet_unlock(simple_wallet &shell)
    : m_password(), m_idle(shell), m_unlocker(), m_ok(shell.unlock_keys(m_password, m_unlocker))
  {
  }

  // Fills the two output arguments and returns whether the keys may be used. False means that no
  // password was obtained; unlocker is then left as it came in, empty when called from the
  // constructor above.
  bool simple_wallet::unlock_keys(boost::optional<larch::wipeable_string> &password,
                                  std::unique_ptr<tools::wallet_keys_unlocker> &unlocker)
  {
    if (m_wallet->ask_password() == tools::wallet2::AskPasswordNever)
    {
      // With ask-password set to never, the unlocker is created without a password and the
      // password argument stays empty. seed_set_language relies on that emptiness to know that it
      // still has to ask for one.
      unlocker.reset(new tools::wallet_keys_unlocker(*m_wallet, boost::optional<tools::password_container>()));
      return true;
    }
    password = get_and_verify_password();
    if (!password)
      return false;
    // The verified password is kept in password for the caller and also put in a container for the
    // unlocker, so the caller can still use it, for example to rewrite the keys file.
    unlocker.reset(new tools::wallet_keys_unlocker(*m_wallet, tools::password_container(*password)));
    return true;
  }

  // Destroying m_unlocker is what ends the unlock. The destructor is defined in this file because
  // deleting through unique_ptr needs wallet_keys_unlocker to be a complete type, which it is
  // here.
  simple_wallet::scoped_wallet_unlock::~scoped_wallet_unlock() = default;


  namespace
  {
    // The usage texts are named constants because the same string serves registration and, for the
    // note and description commands, the error printed on a wrong argument count. Changing one
    // here keeps both in step.
    const char *const USAGE_SET = "set <option> [<value>]";
    const char *const USAGE_SET_TX_NOTE = "set_tx_note <txid> [free text note]";
    const char *const USAGE_GET_TX_NOTE = "get_tx_note <txid>";
    const char *const USAGE_SET_DESCRIPTION = "set_description [free text note]";
    const char *const USAGE_GET_DESCRIPTION = "get_description";

    // The format with its one "%s" replaced.
    std::string with_argument(const char *format, const std::string &value)
    {
      // Only the first marker is replaced: "usage: %s" with "get_description" gives "usage:
      // get_description". A translated format without a marker is returned as it is, and the value
      // is dropped.
      std::string text = format;
      const std::size_t at = text.find("%s");
      if (at != std::string::npos)
        text.replace(at, 2, value);
      return text;
    }

    // One word accepted by `set refresh-type` and the mode it selects. Several names may share a
    // mode, so the table cannot serve to turn a mode back into a unique name; refresh_type_label
    // does that.
    struct refresh_type_name
    {
      const char *name;
      tools::wallet2::RefreshType type;
    };
    // Both "optimize-coinbase" and "optimized-coinbase" select the same mode. Matching in
    // parse_refresh_type is exact and case-sensitive, so each spelling to be accepted needs its
    // own row.
    const refresh_type_name refresh_type_names[] = {
        {"full", tools::wallet2::RefreshFull},
        {"optimize-coinbase", tools::wallet2::RefreshOptimizeCoinbase},
        {"optimized-coinbase", tools::wallet2::RefreshOptimizeCoinbase},
        {"no-coinbase", tools::wallet2::RefreshNoCoinbase},
        {"default", tools::wallet2::RefreshDefault},
    };

    struct background_sync_type_name
    {
      const char *name;
      tools::wallet2::BackgroundSyncType type;
    };
    // These names are repeated in background_sync_label. Keep the two in step, so that the value
    // printed by a bare `set` can be typed back as an argument.
    const background_sync_type_name background_sync_type_names[] = {
        {"off", tools::wallet2::BackgroundSyncOff},
        {"reuse-wallet-password", tools::wallet2::BackgroundSyncReusePassword},
        {"custom-background-password", tools::wallet2::BackgroundSyncCustomPassword},
    };

    // decimal_point is the number of decimal places between this unit and the smallest one, which
    // has 0. With 12 places an amount of 1500000000000 reads as 1.5 corvan; with 9 places the same
    // amount reads as 1500 millicorvan.
    struct unit_name
    {
      const char *name;
      unsigned int decimal_point;
    };
    const unit_name unit_names[] = {
        {"corvan", 12}, {"millicorvan", 9}, {"microcorvan", 6}, {"nanocorvan", 3}, {"picocorvan", 0},
    };

    void print_invalid_bool()
    {
      tools::fail_msg_writer() << simple_wallet::tr("invalid argument: must be either 0/1, true/false, y/n, yes/no");
    }

    // Runs action with the parsed value, or prints the accepted spellings and does not run it.
    // Setters put both the change and the rewrite inside action, so a mistyped value alters
    // neither the wallet nor the keys file.
    template <typename F> void parse_bool_and_use(const std::string &value, F action)
    {
      bool r = false;
      if (simple_wallet::parse_bool(value, r))
        action(r);
      else
        print_invalid_bool();
    }

    // Prints its own error on an unknown name and leaves type unchanged, so the caller only has to
    // return when this gives false.
    bool parse_refresh_type(const std::string &value, tools::wallet2::RefreshType &type)
    {
      for (const refresh_type_name &entry : refresh_type_names)
      {
        if (value == entry.name)
        {
          type = entry.type;
          return true;
        }
      }
      tools::fail_msg_writer() << simple_wallet::tr("failed to parse refresh type");
      return false;
    }

    // Takes int, so a value outside the listed enumerators still reaches the default branch and
    // prints "invalid". RefreshDefault has no case of its own: the option's help calls it the same
    // as optimize-coinbase, and two case labels of equal value would not compile.
    const char *refresh_type_label(int type)
    {
      switch (type)
      {
      case tools::wallet2::RefreshFull:
        return "full";
      case tools::wallet2::RefreshOptimizeCoinbase:
        return "optimize-coinbase";
      case tools::wallet2::RefreshNoCoinbase:
        return "no-coinbase";
      default:
        return "invalid";
      }
    }

    // Gives the same words that set_ask_password accepts. That setter also takes "encrypt" for the
    // third mode, but the mode is printed back as "decrypt".
    const char *ask_password_label(int mode)
    {
      switch (mode)
      {
      case tools::wallet2::AskPasswordNever:
        return "never";
      case tools::wallet2::AskPasswordOnAction:
        return "action";
      case tools::wallet2::AskPasswordToDecrypt:
        return "decrypt";
      default:
        return "invalid";
      }
    }

    const char *background_sync_label(int type)
    {
      switch (type)
      {
      case tools::wallet2::BackgroundSyncOff:
        return "off";
      case tools::wallet2::BackgroundSyncReusePassword:
        return "reuse-wallet-password";
      case tools::wallet2::BackgroundSyncCustomPassword:
        return "custom-background-password";
      default:
        return "invalid";
      }
    }

    // Three states are printed although the option is described as yes or no: "maybe" is a state
    // of its own and should not be folded into "no".
    const char *background_mining_label(int setup)
    {
      switch (setup)
      {
      case tools::wallet2::BackgroundMiningMaybe:
        return "maybe";
      case tools::wallet2::BackgroundMiningYes:
        return "yes";
      case tools::wallet2::BackgroundMiningNo:
        return "no";
      default:
        return "invalid";
      }
    }

    // The help of `set`: option lines indented by one space, their
    // descriptions by three, except where the entry carries its own indent.
    std::string set_help_text()
    {
      // One option of the help text. The description is a list so that an option may have several
      // lines, as ask-password does, or none, as the obsolete confirm-missing-payment-id does; in
      // that case only the option line is printed.
      struct entry
      {
        const char *option;
        std::vector<const char *> description;
      };
      // This list is written apart from the table in set_option that does the dispatch, and
      // nothing checks one against the other. When an option is added, renamed or given new
      // values, both places have to be edited.
      const entry entries[] = {
          {" seed language", {"   Set the wallet's seed language."}},
          {" always-confirm-transfers <1|0>", {"   Whether to confirm unsplit txes."}},
          {" print-ring-members <1|0>",
           {"   Whether to print detailed information about ring members during confirmation."}},
          {" store-tx-info <1|0>",
           {"   Whether to store outgoing tx info (destination address, payment ID, tx secret key) for future "
            "reference."}},
          {" auto-refresh <1|0>", {"   Whether to automatically synchronize new blocks from the daemon."}},
          {" refresh-type <full|optimize-coinbase|no-coinbase|default>", {"   Set the wallet's refresh behaviour."}},
          {" priority [0|1|2|3|4]", {"   Set the fee to default/unimportant/normal/elevated/priority."}},
          {" confirm-missing-payment-id <1|0> (obsolete)", {}},
          {" ask-password <0|1|2   (or never|action|decrypt)>",
           {"   action: ask the password before many actions such as transfer, etc",
            "   decrypt: same as action, but keeps the spend key encrypted in memory when not needed"}},
          {" unit <corvan|millicorvan|microcorvan|nanocorvan|picocorvan>", {"   Set the default corvan (sub-)unit."}},
          {" min-outputs-count [n]",
           {"   Try to keep at least that many outputs of value at least min-outputs-value."}},
          {" min-outputs-value [n]", {"   Try to keep at least min-outputs-count outputs of at least that value."}},
          {" merge-destinations <1|0>", {"   Whether to merge multiple payments to the same destination address."}},
          {" confirm-backlog <1|0>", {"   Whether to warn if there is transaction backlog."}},
          {" confirm-backlog-threshold [n]",
           {"   Set a threshold for confirm-backlog to only warn if the transaction backlog is greater than n "
            "blocks."}},
          {" confirm-export-overwrite <1|0>", {"   Whether to warn if the file to be exported already exists."}},
          {" refresh-from-block-height [n]", {"   Set the height before which to ignore blocks."}},
          {" auto-low-priority <1|0>",
           {"   Whether to automatically use the low priority fee level when it's safe to do so."}},
          {" segregate-pre-fork-outputs <1|0>",
           {"   Set this if you intend to spend outputs on both TessaldoVarnick AND a key reusing fork."}},
          {" key-reuse-mitigation2 <1|0>",
           {"   Set this if you are not sure whether you will spend on a key reusing TessaldoVarnick fork later."}},
          {" subaddress-lookahead <major>:<minor>", {"   Set the lookahead sizes for the subaddress hash table."}},
          {" segregation-height <n>", {"   Set to the height of a key reusing fork you want to use, 0 to use default."}},
          {" ignore-fractional-outputs <1|0>",
           {"   Whether to ignore fractional outputs that result in net loss when spending due to fee."}},
          {" ignore-outputs-above <amount>",
           {"   Ignore outputs of amount above this threshold when spending. Value 0 is translated to the maximum "
            "value (18 million) which disables this filter."}},
          {" ignore-outputs-below <amount>", {"   Ignore outputs of amount below this threshold when spending."}},
          {" track-uses <1|0>", {"   Whether to keep track of owned outputs uses."}},
          {" background-sync <off|reuse-wallet-password|custom-background-password>",
           {"   Set this to enable scanning in the background with just the view key while the wallet is locked."}},
          {" setup-background-mining <1|0>",
           {"   Whether to enable background mining. Set this to support the network and to get a chance to receive "
            "new corvan."}},
          {" device-name <device_name[:device_spec]>", {"   Device name for hardware wallet."}},
          {" export-format <\"binary\"|\"ascii\">",
           {"   Save all exported files as binary (cannot be copied and pasted) or ascii (can be)."}},
          {" persistent-rpc-client-id <1|0>",
           {"   Whether to keep using the same client id for RPC payment over wallet restarts."}},
          {"auto-mine-for-rpc-payment-threshold <float>",
           {"   Whether to automatically start mining for RPC payment if the daemon requires it."}},
          {"credits-target <unsigned int>", {"  The RPC payment credits balance to target (0 for default)."}},
          {" show-wallet-name-when-locked <1|0>",
           {"   Set this if you would like to display the wallet name when locked."}},
          {" enable-multisig-experimental <1|0>",
           {"   Set this to allow multisig commands. Multisig may currently be exploitable if parties do not trust "
            "each other."}},
          {" inactivity-lock-timeout <unsigned int>",
           {"   How many seconds to wait before locking the wallet (0 to disable)."}},
      };
      // Each later line is preceded by its newline, so the finished text ends without one. For
      // ask-password this adds three lines: the option and its two descriptions.
      std::string text = "Available options:";
      for (const entry &e : entries)
      {
        text += "\n";
        text += e.option;
        for (const char *line : e.description)
        {
          text += "\n";
          text += line;
        }
      }
      return text;
    }
  }

  void simple_wallet::register_settings_commands()
  {
    // The help of `set` is translated as a whole, once, at registration.
    static const std::string set_help = set_help_text();
    // Ties each command word to its member function. The seed language has no command of its own
    // here; it is reached as `set seed language` through set_option.
    set_command("viewkey", &simple_wallet::viewkey, "Display the private view key.", "");
    set_command("spendkey", &simple_wallet::spendkey, "Display the private spend key.", "");
    set_command("seed", &simple_wallet::seed, "Display the Electrum-style mnemonic seed.", "");
    // set_help is a function-local static, so the pointer from c_str() stays valid after this
    // function returns, whether or not set_command keeps it.
    set_command("set", &simple_wallet::set_option, USAGE_SET, set_help.c_str());
    set_command("encrypted_seed", &simple_wallet::encrypted_seed,
                "Display the encrypted Electrum-style mnemonic seed.", "");
    set_command("set_tx_note", &simple_wallet::set_tx_note, USAGE_SET_TX_NOTE,
                "Set an arbitrary string note for a <txid>.");
    set_command("get_tx_note", &simple_wallet::get_tx_note, USAGE_GET_TX_NOTE, "Get a string note for a txid.");
    set_command("set_description", &simple_wallet::set_description, USAGE_SET_DESCRIPTION,
                "Set an arbitrary description for the wallet.");
    set_command("get_description", &simple_wallet::get_description, USAGE_GET_DESCRIPTION,
                "Get the description of the wallet.");
  }

  // ---- set

  bool simple_wallet::set_option(const std::vector<std::string> &args)
  {
    // With no words after `set`, the current values are listed and nothing is changed. This branch
    // comes before the background-wallet refusal, so the settings can still be viewed in such a
    // wallet.
    if (args.empty())
    {
      std::string seed_language = m_wallet->get_seed_language();
      // The stored language name may be written in its own language; when English names are
      // preferred, it is mapped to its English name for display only.
      if (m_use_english_language_names)
        seed_language = crypto::ElectrumWords::get_english_name_for(seed_language);
      const uint32_t priority = m_wallet->get_default_priority();
      // The stored number is range-checked before it indexes priority_strings, since a value of 5
      // or more would read past the array. The number itself is still printed next to "invalid".
      const char *priority_name = priority <= 4 ? priority_strings[priority] : "invalid";
      const std::pair<size_t, size_t> lookahead = m_wallet->get_subaddress_lookahead();
      const uint32_t mixin = m_wallet->default_mixin();

      tools::success_msg_writer(false) << "seed = " << seed_language;
      tools::success_msg_writer(false) << "always-confirm-transfers = " << m_wallet->always_confirm_transfers();
      tools::success_msg_writer(false) << "print-ring-members = " << m_wallet->print_ring_members();
      tools::success_msg_writer(false) << "store-tx-info = " << m_wallet->store_tx_info();
      // The wallet holds the count of other ring members, so the ring size is one more: 15 is
      // shown as 16. Zero is kept as 0 instead of being shown as 1. The value is widened to 64
      // bits before the addition so that the largest 32-bit value does not wrap to 0.
      tools::success_msg_writer(false) << "default-ring-size = " << (mixin ? uint64_t(mixin) + 1 : 0);
      tools::success_msg_writer(false) << "auto-refresh = " << m_wallet->auto_refresh();
      tools::success_msg_writer(false) << "refresh-type = " << refresh_type_label(m_wallet->get_refresh_type());
      tools::success_msg_writer(false) << "priority = " << priority << " (" << priority_name << ")";
      // The mode is printed both as a number and as a word, because set_ask_password accepts
      // either form.
      tools::success_msg_writer(false) << "ask-password = " << static_cast<int>(m_wallet->ask_password()) << " ("
                                       << ask_password_label(m_wallet->ask_password()) << ")";
      // The unit is read from cryptonote's global decimal point and not from m_wallet, which is
      // also where set_unit writes it.
      tools::success_msg_writer(false) << "unit = " << cryptonote::get_unit(cryptonote::get_default_decimal_point());
      tools::success_msg_writer(false) << "max-reorg-depth = " << m_wallet->max_reorg_depth();
      tools::success_msg_writer(false) << "min-outputs-count = " << m_wallet->get_min_output_count();
      tools::success_msg_writer(false) << "min-outputs-value = "
                                       << cryptonote::print_money(m_wallet->get_min_output_value());
      tools::success_msg_writer(false) << "merge-destinations = " << m_wallet->merge_destinations();
      tools::success_msg_writer(false) << "confirm-backlog = " << m_wallet->confirm_backlog();
      tools::success_msg_writer(false) << "confirm-backlog-threshold = " << m_wallet->get_confirm_backlog_threshold();
      tools::success_msg_writer(false) << "confirm-export-overwrite = " << m_wallet->confirm_export_overwrite();
      tools::success_msg_writer(false) << "refresh-from-block-height = " << m_wallet->get_refresh_from_block_height();
      tools::success_msg_writer(false) << "auto-low-priority = " << m_wallet->auto_low_priority();
      tools::success_msg_writer(false) << "segregate-pre-fork-outputs = " << m_wallet->segregate_pre_fork_outputs();
      tools::success_msg_writer(false) << "key-reuse-mitigation2 = " << m_wallet->key_reuse_mitigation2();
      tools::success_msg_writer(false) << "subaddress-lookahead = " << lookahead.first << ":" << lookahead.second;
      tools::success_msg_writer(false) << "segregation-height = " << m_wallet->segregation_height();
      tools::success_msg_writer(false) << "ignore-fractional-outputs = " << m_wallet->ignore_fractional_outputs();
      tools::success_msg_writer(false) << "ignore-outputs-above = "
                                       << cryptonote::print_money(m_wallet->ignore_outputs_above());
      tools::success_msg_writer(false) << "ignore-outputs-below = "
                                       << cryptonote::print_money(m_wallet->ignore_outputs_below());
      tools::success_msg_writer(false) << "track-uses = " << m_wallet->track_uses();
      tools::success_msg_writer(false) << "background-sync = "
                                       << background_sync_label(m_wallet->background_sync_type());
      tools::success_msg_writer(false) << "setup-background-mining = "
                                       << background_mining_label(m_wallet->setup_background_mining());
      tools::success_msg_writer(false) << "device-name = " << m_wallet->device_name();
      // Only Ascii is tested, so a value other than Ascii is shown as "binary".
      tools::success_msg_writer(false) << "export-format = "
                                       << (m_wallet->export_format() == tools::wallet2::Ascii ? "ascii" : "binary");
      tools::success_msg_writer(false) << "show-wallet-name-when-locked = "
                                       << m_wallet->show_wallet_name_when_locked();
      tools::success_msg_writer(false) << "inactivity-lock-timeout = " << m_wallet->inactivity_lock_timeout()
                                       << " (disabled on Windows)";
      tools::success_msg_writer(false) << "persistent-rpc-client-id = " << m_wallet->persistent_rpc_client_id();
      tools::success_msg_writer(false) << "auto-mine-for-rpc-payment-threshold = "
                                       << static_cast<double>(m_wallet->auto_mine_for_rpc_payment_threshold());
      tools::success_msg_writer(false) << "credits-target = " << m_wallet->credits_target();
      tools::success_msg_writer(false) << "load-deprecated-formats = " << m_wallet->load_deprecated_formats();
      tools::success_msg_writer(false) << "enable-multisig-experimental = " << m_wallet->is_multisig_enabled();
      return true;
    }

    // Past this point a setting would be changed. One check here covers the whole table, so the
    // individual setters do not repeat it.
    if (refuse_in_background_wallet("cannot change wallet settings"))
      return true;

    // `seed` is the one option whose name has two words, so it is handled ahead of the table. A
    // second word other than "language" falls through, matches nothing in the table and ends in
    // the "unrecognized" message.
    if (args[0] == "seed")
    {
      if (args.size() == 1)
      {
        tools::fail_msg_writer() << tr("set seed: needs an argument. available options: language");
        return true;
      }
      if (args[1] == "language")
      {
        seed_set_language(args);
        return true;
      }
    }

    // One row of the dispatch table. help is an std::string and not a pointer because the text for
    // priority is concatenated at run time and the row has to own it.
    struct option
    {
      const char *name;
      std::string help;
      command_member setter;
    };
    // Built on each call that reaches it, so tr() is evaluated then and not at program start. A
    // new option needs a row here with a setter of the command_member type; its help entry and its
    // line in the listing above are added separately.
    const option options[] = {
        {"always-confirm-transfers", tr("0 or 1"), &simple_wallet::set_always_confirm_transfers},
        {"print-ring-members", tr("0 or 1"), &simple_wallet::set_print_ring_members},
        {"store-tx-info", tr("0 or 1"), &simple_wallet::set_store_tx_info},
        {"auto-refresh", tr("0 or 1"), &simple_wallet::set_auto_refresh},
        {"refresh-type",
         tr("full (slowest, no assumptions); optimize-coinbase (fast, assumes the whole coinbase is paid to a single "
            "address); no-coinbase (fastest, assumes we receive no coinbase transaction), default (same as "
            "optimize-coinbase)"),
         &simple_wallet::set_refresh_type},
        {"priority", std::string(tr("0, 1, 2, 3, or 4, or one of ")) + join_priority_strings(", "),
         &simple_wallet::set_default_priority},
        {"ask-password", tr("0|1|2 (or never|action|decrypt)"), &simple_wallet::set_ask_password},
        {"unit", tr("corvan, millicorvan, microcorvan, nanocorvan, picocorvan"), &simple_wallet::set_unit},
        {"max-reorg-depth", tr("unsigned integer"), &simple_wallet::set_max_reorg_depth},
        {"min-outputs-count", tr("unsigned integer"), &simple_wallet::set_min_output_count},
        {"min-outputs-value", tr("amount"), &simple_wallet::set_min_output_value},
        {"merge-destinations", tr("0 or 1"), &simple_wallet::set_merge_destinations},
        {"confirm-backlog", tr("0 or 1"), &simple_wallet::set_confirm_backlog},
        {"confirm-backlog-threshold", tr("unsigned integer"), &simple_wallet::set_confirm_backlog_threshold},
        {"confirm-export-overwrite", tr("0 or 1"), &simple_wallet::set_confirm_export_overwrite},
        {"refresh-from-block-height", tr("block height"), &simple_wallet::set_refresh_from_block_height},
        {"auto-low-priority", tr("0 or 1"), &simple_wallet::set_auto_low_priority},
        {"segregate-pre-fork-outputs", tr("0 or 1"), &simple_wallet::set_segregate_pre_fork_outputs},
        {"key-reuse-mitigation2", tr("0 or 1"), &simple_wallet::set_key_reuse_mitigation2},
        {"subaddress-lookahead", tr("<major>:<minor>"), &simple_wallet::set_subaddress_lookahead},
        {"segregation-height", tr("unsigned integer"), &simple_wallet::set_segregation_height},
        {"ignore-fractional-outputs", tr("0 or 1"), &simple_wallet::set_ignore_fractional_outputs},
        {"ignore-outputs-above", tr("amount"), &simple_wallet::set_ignore_outputs_above},
        {"ignore-outputs-below", tr("amount"), &simple_wallet::set_ignore_outputs_below},
        {"track-uses", tr("0 or 1"), &simple_wallet::set_track_uses},
        {"background-sync",
         tr("off (default); reuse-wallet-password (reuse the wallet password to encrypt the background cache); "
            "custom-background-password (use a custom background password to encrypt the background cache)"),
         &simple_wallet::setup_background_sync},
        {"show-wallet-name-when-locked", tr("1 or 0"), &simple_wallet::set_show_wallet_name_when_locked},
        {"inactivity-lock-timeout", tr("unsigned integer (seconds, 0 to disable)"),
         &simple_wallet::set_inactivity_lock_timeout},
        {"setup-background-mining", tr("1/yes or 0/no"), &simple_wallet::set_setup_background_mining},
        {"device-name", tr("<device_name[:device_spec]>"), &simple_wallet::set_device_name},
        {"export-format", tr("\"binary\" or \"ascii\""), &simple_wallet::set_export_format},
        {"load-deprecated-formats", tr("0 or 1"), &simple_wallet::set_load_deprecated_formats},
        {"persistent-rpc-client-id", tr("0 or 1"), &simple_wallet::set_persistent_rpc_client_id},
        {"auto-mine-for-rpc-payment-threshold", tr("floating point >= 0"),
         &simple_wallet::set_auto_mine_for_rpc_payment_threshold},
        {"credits-target", tr("unsigned integer"), &simple_wallet::set_credits_target},
        {"enable-multisig-experimental", tr("0 or 1"), &simple_wallet::set_enable_multisig},
    };
    for (const option &o : options)
    {
      if (args[0] != o.name)
        continue;
      // The setters read args[1] without checking. This test is what makes that valid: they are
      // called only when there is at least one word after the option name. Code that calls a
      // setter directly must keep the same promise.
      if (args.size() == 1)
        tools::fail_msg_writer() << "set \"" << o.name << "\": " << tr("needs an argument") << " (" << o.help << ")";
      else
        (this->*o.setter)(args);
      // The setter's own result is not looked at. The name has been found, so the search ends here
      // whatever the setter did.
      return true;
    }
    // Reached when no row has the exact name; matching is case-sensitive and abbreviations are not
    // expanded.
    tools::fail_msg_writer() << tr("set: unrecognized argument(s)");
    return true;
  }

  // ---- setters

  bool simple_wallet::set_always_confirm_transfers(const std::vector<std::string> &args)
  {
    // The pattern of most setters. The password is needed not just as permission but as the
    // argument of rewrite, so it is requested directly and not through unlock_keys, which may
    // succeed without one. An empty result means none was obtained, and the setting stays as it
    // was.
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      // The value is set in memory before the rewrite, so that the file written next is made from
      // the new state. Reversing the two would save the old value.
      m_wallet->always_confirm_transfers(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  // The password is asked before the argument is examined, so a mistyped value is reported only
  // after a successful password entry. The other yes/no setters built on parse_bool_and_use work
  // in the same order.
  bool simple_wallet::set_print_ring_members(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      m_wallet->print_ring_members(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  // The watch-only test stands before the password prompt, so the user is not asked for a password
  // for a setting that such a wallet refuses anyway.
  bool simple_wallet::set_store_tx_info(const std::vector<std::string> &args)
  {
    if (m_wallet->watch_only())
    {
      tools::fail_msg_writer() << tr("wallet is watch-only and cannot transfer");
      return true;
    }
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    bool r = false;
    // Parsed directly instead of through parse_bool_and_use. The effect is the same: on a bad
    // value the function leaves before the wallet or the file is touched.
    if (!parse_bool(args[1], r))
    {
      print_invalid_bool();
      return true;
    }
    m_wallet->store_tx_info(r);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  // This setting lives in two places: the wallet's value, which goes with the rewrite, and
  // m_auto_refresh_enabled, which governs the idle thread of the running shell. Both have to be
  // changed together, or the shell would behave differently from what `set` prints.
  bool simple_wallet::set_auto_refresh(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool auto_refresh) {
      // Cleared before the mutex is taken so that the idle thread starts no
      // refresh while this waits for it.
      m_auto_refresh_enabled.store(false, std::memory_order_relaxed);
      m_wallet->auto_refresh(auto_refresh);
      {
        // The final flag value is stored and the condition notified while the mutex is held, so a
        // thread that tests the flag under this mutex before waiting cannot miss the change. The
        // braces release the mutex before the keys file is rewritten.
        std::lock_guard<idle_mutex> lock(m_idle_mutex);
        m_auto_refresh_enabled.store(auto_refresh, std::memory_order_relaxed);
        m_idle_cond.notify_one();
      }
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  // The name is parsed before the password is requested, so a typing mistake is reported without a
  // prompt. The initial value is just a placeholder that parse_refresh_type overwrites on success.
  bool simple_wallet::set_refresh_type(const std::vector<std::string> &args)
  {
    tools::wallet2::RefreshType type = tools::wallet2::RefreshDefault;
    if (!parse_refresh_type(args[1], type))
      return true;
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    m_wallet->set_refresh_type(type);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  // Accepts a name or a number from 0 to 4. "elevated" matches at index 3 and "3" converts to 3,
  // so both store the same priority. The value is settled before the password prompt, and refuse()
  // prints the same message for each kind of bad input.
  bool simple_wallet::set_default_priority(const std::vector<std::string> &args)
  {
    const std::string &value = args[1];
    const auto refuse = [] {
      tools::fail_msg_writer() << tr("priority must be either 0, 1, 2, 3, or 4, or one of: ")
                               << join_priority_strings(", ");
    };
    try
    {
      // A minus sign anywhere is turned down at once, so "-1" never reaches the number conversion.
      if (value.find('-') != std::string::npos)
      {
        refuse();
        return true;
      }
      uint32_t priority = 0;
      // The literal "0" is handled on its own, so the conversion below can treat zero as out of
      // range. As a result "00" is refused although its numeric value is 0.
      if (value != "0")
      {
        bool named = false;
        for (uint32_t i = 0; i < sizeof(priority_strings) / sizeof(priority_strings[0]); ++i)
        {
          if (value == priority_strings[i])
          {
            priority = i;
            named = true;
            break;
          }
        }
        if (!named)
        {
          int number = 0;
          // try_lexical_convert reports failure by returning false instead of throwing, and it
          // must consume the whole text, so "2x" is refused. Reading into a signed int and testing
          // 1 to 4 makes the later cast to uint32_t lossless.
          if (!boost::conversion::try_lexical_convert(value, number) || number < 1 || number > 4)
          {
            refuse();
            return true;
          }
          priority = static_cast<uint32_t>(number);
        }
      }
      const auto pwd = get_and_verify_password();
      if (!pwd)
        return true;
      m_wallet->set_default_priority(priority);
      m_wallet->rewrite(m_wallet_file, *pwd);
    }
    catch (...)
    {
      // Catches whatever the steps above throw, including a failure while the keys file is
      // written, so that the shell goes on with a message instead of an exception.
      tools::fail_msg_writer() << tr("could not change default priority");
    }
    return true;
  }

  // Changing the mode may also change how the keys are held in memory: in decrypt mode the spend
  // key is kept encrypted while not needed. The keys, the recorded mode and the file must
  // therefore move together, under one password and one idle lock.
  bool simple_wallet::set_ask_password(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    const std::string &value = args[1];
    // Left without an initial value because each branch below either assigns it or returns.
    tools::wallet2::AskPasswordType ask;
    if (value == "never" || value == "0")
      ask = tools::wallet2::AskPasswordNever;
    else if (value == "action" || value == "1")
      ask = tools::wallet2::AskPasswordOnAction;
    else if (value == "encrypt" || value == "decrypt" || value == "2")
      ask = tools::wallet2::AskPasswordToDecrypt;
    else
    {
      tools::fail_msg_writer() << tr("invalid argument: must be either 0/never, 1/action, or 2/encrypt/decrypt");
      return true;
    }
    // The keys change in place, and the idle thread's refresh copies the
    // view key at the start of each batch: a batch begun meanwhile would be
    // scanned with a garbled key, and what it brought missed until a rescan.
    idle_lock_scope scope(*this);
    // Read under the idle lock and before the mode is overwritten, because the old mode is what
    // tells whether the keys are encrypted at this moment.
    const tools::wallet2::AskPasswordType current = m_wallet->ask_password();
    if (!m_wallet->watch_only())
    {
      // Only a step into or out of decrypt mode touches the keys. From never to action both tests
      // fail, and from decrypt to decrypt both fail too, which matters because encrypting keys
      // that are already encrypted would garble them. A watch-only wallet skips the conversion but
      // still records the mode.
      if (current == tools::wallet2::AskPasswordToDecrypt && ask != tools::wallet2::AskPasswordToDecrypt)
        m_wallet->decrypt_keys(*pwd);
      else if (current != tools::wallet2::AskPasswordToDecrypt && ask == tools::wallet2::AskPasswordToDecrypt)
        m_wallet->encrypt_keys(*pwd);
    }
    // Recorded once the keys are in their new form. If the conversion throws, this line and the
    // rewrite are not reached, and the old mode stays recorded.
    m_wallet->ask_password(ask);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  // The unit is looked up before the password prompt. The pointer refers into the static table, so
  // it stays valid for the rest of the function, and null means that no name matched.
  bool simple_wallet::set_unit(const std::vector<std::string> &args)
  {
    const unit_name *unit = nullptr;
    for (const unit_name &entry : unit_names)
      if (args[1] == entry.name)
        unit = &entry;
    if (!unit)
    {
      tools::fail_msg_writer() << tr("invalid unit");
      return true;
    }
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    // This changes cryptonote's global decimal point, so it affects amounts shown across the
    // program and not just in this wallet object. The rewrite comes after it, like in the other
    // setters.
    cryptonote::set_default_decimal_point(unit->decimal_point);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  // The number is converted before the password is asked. The target variable is 64 bits wide, and
  // text that does not convert leaves the wallet unchanged.
  bool simple_wallet::set_max_reorg_depth(const std::vector<std::string> &args)
  {
    uint64_t depth = 0;
    if (!larch::string_tools::get_xtype_from_string(depth, args[1]))
    {
      tools::fail_msg_writer() << tr("invalid value");
      return true;
    }
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    m_wallet->max_reorg_depth(depth);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  // Works together with min-outputs-value: this is how many outputs to keep, the other is how
  // large each should at least be. Setting one does not touch the other.
  bool simple_wallet::set_min_output_count(const std::vector<std::string> &args)
  {
    uint32_t count = 0;
    if (!larch::string_tools::get_xtype_from_string(count, args[1]))
    {
      tools::fail_msg_writer() << tr("invalid count: must be an unsigned integer");
      return true;
    }
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    m_wallet->set_min_output_count(count);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  // Read as an amount with parse_amount and not as a plain integer, so decimals are possible here,
  // unlike in the count next to it. The listing prints it back with print_money.
  bool simple_wallet::set_min_output_value(const std::vector<std::string> &args)
  {
    uint64_t value = 0;
    if (!cryptonote::parse_amount(value, args[1]))
    {
      tools::fail_msg_writer() << tr("invalid value");
      return true;
    }
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    m_wallet->set_min_output_value(value);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  bool simple_wallet::set_merge_destinations(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      m_wallet->merge_destinations(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  bool simple_wallet::set_confirm_backlog(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      m_wallet->confirm_backlog(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  // The threshold is stored even when confirm-backlog is off; the two settings are independent and
  // neither setter looks at the other.
  bool simple_wallet::set_confirm_backlog_threshold(const std::vector<std::string> &args)
  {
    uint32_t threshold = 0;
    if (!larch::string_tools::get_xtype_from_string(threshold, args[1]))
    {
      tools::fail_msg_writer() << tr("invalid count: must be an unsigned integer");
      return true;
    }
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    m_wallet->set_confirm_backlog_threshold(threshold);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  bool simple_wallet::set_confirm_export_overwrite(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      m_wallet->confirm_export_overwrite(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  // Here the password comes first and the number is parsed afterwards, unlike in the depth and
  // count setters. Either way nothing is changed until both have succeeded.
  bool simple_wallet::set_refresh_from_block_height(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    uint64_t height = 0;
    if (!larch::string_tools::get_xtype_from_string(height, args[1]))
    {
      tools::fail_msg_writer() << tr("Invalid height");
      return true;
    }
    m_wallet->set_refresh_from_block_height(height);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  bool simple_wallet::set_auto_low_priority(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      m_wallet->auto_low_priority(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  bool simple_wallet::set_segregate_pre_fork_outputs(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      m_wallet->segregate_pre_fork_outputs(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  bool simple_wallet::set_key_reuse_mitigation2(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      m_wallet->key_reuse_mitigation2(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  // The argument has the form major:minor, so "50:200" gives first = 50 and second = 200.
  // check_subaddress_lookahead returns an empty value for text it does not accept, and this
  // function then leaves without a message of its own.
  bool simple_wallet::set_subaddress_lookahead(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    const auto lookahead = check_subaddress_lookahead(args[1]);
    if (!lookahead)
      return true;
    // A larger window grows the subaddress table the idle thread's refresh reads.
    idle_lock_scope scope(*this);
    // A zero size throws here, before anything is written.
    m_wallet->set_subaddress_lookahead(lookahead->first, lookahead->second);
    // Reached only when the new sizes were accepted, so the file does not receive a pair that the
    // wallet rejected. The idle lock is still held during the write.
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  bool simple_wallet::set_segregation_height(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    uint64_t height = 0;
    if (!larch::string_tools::get_xtype_from_string(height, args[1]))
    {
      tools::fail_msg_writer() << tr("Invalid height");
      return true;
    }
    m_wallet->segregation_height(height);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  bool simple_wallet::set_ignore_fractional_outputs(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      m_wallet->ignore_fractional_outputs(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  // The upper of two limits on which outputs are spent. The order of this limit and the one set by
  // ignore-outputs-below is not compared here, so each can be changed without regard to the other.
  bool simple_wallet::set_ignore_outputs_above(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    uint64_t amount = 0;
    if (!cryptonote::parse_amount(amount, args[1]))
    {
      tools::fail_msg_writer() << tr("Invalid amount");
      return true;
    }
    // Zero stands for "no limit". Stored literally it would put every output of non-zero value
    // above the threshold, so the largest 64-bit number is stored instead, which no amount can
    // exceed. The listing then shows that maximum and not 0.
    if (amount == 0)
      amount = std::numeric_limits<uint64_t>::max();
    m_wallet->ignore_outputs_above(amount);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  // Zero needs no translation here: amounts are unsigned, so nothing lies below 0 and the limit is
  // already without effect.
  bool simple_wallet::set_ignore_outputs_below(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    uint64_t amount = 0;
    if (!cryptonote::parse_amount(amount, args[1]))
    {
      tools::fail_msg_writer() << tr("Invalid amount");
      return true;
    }
    m_wallet->ignore_outputs_below(amount);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  bool simple_wallet::set_track_uses(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      m_wallet->track_uses(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  // The kinds of wallet that cannot do this are turned away first, then the mode name is checked,
  // and only then are passwords asked, so the user types nothing for a request that is bound to be
  // refused.
  bool simple_wallet::setup_background_sync(const std::vector<std::string> &args)
  {
    if (m_wallet->multisig())
    {
      tools::fail_msg_writer() << tr("background sync not implemented for multisig wallet");
      return true;
    }
    if (m_wallet->watch_only())
    {
      tools::fail_msg_writer() << tr("background sync not implemented for watch only wallet");
      return true;
    }
    if (m_wallet->key_on_device())
    {
      tools::fail_msg_writer() << tr("command not supported by HW wallet");
      return true;
    }
    const background_sync_type_name *type = nullptr;
    for (const background_sync_type_name &entry : background_sync_type_names)
      if (args[1] == entry.name)
        type = &entry;
    if (!type)
    {
      tools::fail_msg_writer() << tr("failed to parse background sync type");
      tools::fail_msg_writer() << tr("invalid option");
      return true;
    }
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    // Stays empty for off and reuse-wallet-password; only the custom mode fills it. The wallet
    // receives the type, the wallet password and this optional one in a single call.
    boost::optional<larch::wipeable_string> background_password;
    if (type->type == tools::wallet2::BackgroundSyncCustomPassword)
    {
      const auto entered = prompt_for_password(tr("Enter a custom password for the background sync cache"), true);
      // Abandoning the second prompt cancels the whole change. Nothing has been altered yet, so
      // the former mode stays in force.
      if (!entered)
        return true;
      background_password = entered->password();
    }
    // Taken after both prompts, so this lock does not hold up the idle thread while the user
    // types, and before the wallet is reconfigured, so no refresh runs in the middle of it.
    idle_lock_scope idle(*this);
    try
    {
      m_wallet->setup_background_sync(type->type, *pwd, background_password);
    }
    catch (const std::exception &e)
    {
      // The exception's text is shown and the command ends normally; the idle lock is released on
      // this path as well, by its destructor.
      tools::fail_msg_writer() << tr("Error setting background sync type: ") << e.what();
    }
    return true;
  }

  bool simple_wallet::set_show_wallet_name_when_locked(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      m_wallet->show_wallet_name_when_locked(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  // The value is a number of seconds, and 0 turns the lock off. It is parsed before the password
  // prompt.
  bool simple_wallet::set_inactivity_lock_timeout(const std::vector<std::string> &args)
  {
    uint32_t seconds = 0;
    if (!larch::string_tools::get_xtype_from_string(seconds, args[1]))
    {
      tools::fail_msg_writer() << tr("invalid value");
      return true;
    }
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    m_wallet->inactivity_lock_timeout(seconds);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  bool simple_wallet::set_device_name(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    m_wallet->device_name(args[1]);
    // The name is set first because the reconnect is meant to use it. A false result and an
    // exception are both reported to the user, but only the exception has a text that is also
    // logged. A failed reconnect does not bring back the former name.
    try
    {
      if (!m_wallet->reconnect_device())
        tools::fail_msg_writer() << tr("Device reconnect failed");
    }
    catch (const std::exception &e)
    {
      MWARNING("Device reconnect failed: " << e.what());
      tools::fail_msg_writer() << tr("Device reconnect failed: ") << e.what();
    }
    return true;
  }

  // Unlike in the other setters, a missing password does not cancel the change; it only prevents
  // the rewrite.
  bool simple_wallet::set_export_format(const std::vector<std::string> &args)
  {
    // Assigned in both accepted branches, while the third one returns, so it is never read without
    // a value. The words are compared without regard to case, so "ASCII" works.
    tools::wallet2::ExportFormat format;
    if (equals_ignoring_case(args[1], "ascii"))
      format = tools::wallet2::Ascii;
    else if (equals_ignoring_case(args[1], "binary"))
      format = tools::wallet2::Binary;
    else
    {
      tools::fail_msg_writer() << tr("Export format not recognized.");
      return true;
    }
    // The format governs this session's exports at once; the password only
    // decides whether it is kept in the keys file.
    m_wallet->set_export_format(format);
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  bool simple_wallet::set_load_deprecated_formats(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    bool r = false;
    if (!parse_bool(args[1], r))
    {
      print_invalid_bool();
      return true;
    }
    m_wallet->load_deprecated_formats(r);
    m_wallet->rewrite(m_wallet_file, *pwd);
    // The warning is given only when loading is switched on, and after the setting has been saved;
    // it informs and does not ask for confirmation.
    if (r)
      message_writer() << tr("Warning: deprecated formats use boost serialization, which has buffer overflows and "
                             "crashers. Only load deprecated formats from sources you trust.");
    return true;
  }

  bool simple_wallet::set_persistent_rpc_client_id(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    parse_bool_and_use(args[1], [&](bool r) {
      m_wallet->persistent_rpc_client_id(r);
      m_wallet->rewrite(m_wallet_file, *pwd);
    });
    return true;
  }

  bool simple_wallet::set_auto_mine_for_rpc_payment_threshold(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    const std::string &value = args[1];
    float threshold = 0;
    // A text that ends in a sign or an exponent letter, such as "1e" or "2e+", is an unfinished
    // number and is refused whatever the conversion would make of it. The empty test must come
    // first because back() on an empty string is undefined.
    const bool dangling = !value.empty() && std::strchr("+-eE", value.back()) != nullptr;
    // try_lexical_convert covers text that is not a number, the empty string included, and the
    // last test turns down negative values. Zero passes.
    if (dangling || !boost::conversion::try_lexical_convert(value, threshold) || threshold < 0.0f)
    {
      tools::fail_msg_writer() << tr("Invalid threshold");
      return true;
    }
    m_wallet->auto_mine_for_rpc_payment_threshold(threshold);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  // Zero is a valid target and, as the help of this option says, means the default; it is stored
  // as 0 and not translated here.
  bool simple_wallet::set_credits_target(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    uint64_t target = 0;
    if (!larch::string_tools::get_xtype_from_string(target, args[1]))
    {
      tools::fail_msg_writer() << tr("Invalid target");
      return true;
    }
    m_wallet->credits_target(target);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  bool simple_wallet::set_enable_multisig(const std::vector<std::string> &args)
  {
    const auto pwd = get_and_verify_password();
    if (!pwd)
      return true;
    bool r = false;
    if (!parse_bool(args[1], r))
    {
      print_invalid_bool();
      return true;
    }
    m_wallet->enable_multisig(r);
    m_wallet->rewrite(m_wallet_file, *pwd);
    return true;
  }

  // ---- keys and seeds

  namespace
  {
    // Digit by digit straight to the stream: no string ever holds the key.
    void write_secret_hex(const crypto::secret_key &key)
    {
      // The key object is read as raw bytes, most significant half of each byte first: the byte
      // 0x3f is written as "3" and then "f". The loop covers sizeof(key) bytes, so the type must
      // consist of nothing but the key.
      static const char digits[] = "0123456789abcdef";
      const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&key);
      for (std::size_t i = 0; i < sizeof(key); ++i)
      {
        std::cout.put(digits[bytes[i] >> 4]);
        std::cout.put(digits[bytes[i] & 0x0f]);
      }
    }

    // Accepts exactly one hash in hexadecimal. The text must decode and give sizeof(txid) bytes,
    // so a 32-byte hash takes 64 digits. On false txid has not been written and must not be used,
    // since the callers declare it without a value.
    bool parse_txid(const std::string &word, crypto::hash &txid)
    {
      std::string bytes;
      if (!larch::from_hex::to_string(bytes, larch::span<const char>(word.data(), word.size())) ||
          bytes.size() != sizeof(txid))
        return false;
      // The size was checked just before, so the copy neither reads past the decoded bytes nor
      // leaves part of the hash unset.
      std::memcpy(&txid, bytes.data(), sizeof(txid));
      return true;
    }

    // Puts one space between words and none at the ends, whatever separated them when they were
    // typed. An empty range gives an empty string, which the note and description commands pass on
    // as the new text.
    std::string join_words(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end)
    {
      std::string text;
      for (auto it = begin; it != end; ++it)
      {
        if (it != begin)
          text += ' ';
        text += *it;
      }
      return text;
    }
  }

  namespace
  {
    // Marks a prompt in progress, as the password prompt does, so that a
    // Ctrl-C typed at it is left to the prompt.
    struct prompting_mark
    {
      // The flag is raised for the lifetime of the object, so it is lowered on every way out of
      // the function. The destructor stores false and not the former value, so marks must not be
      // nested: the inner one would end the outer one early.
      prompting_mark() { tools::password_container::is_prompting.exchange(true); }
      ~prompting_mark() { tools::password_container::is_prompting.exchange(false); }
      prompting_mark(const prompting_mark &) = delete;
      prompting_mark &operator=(const prompting_mark &) = delete;
    };

    // An empty passphrase shows the raw seed, so the end of input must not be
    // taken for one. The prompt cannot tell the two apart on a pipe, where it
    // reads one line without confirmation; that line is read here instead.
    boost::optional<larch::wipeable_string> read_seed_passphrase()
    {
      // An empty return value means that no passphrase was given and no seed may be shown. An
      // empty string inside the optional is a valid answer. Callers must keep the two apart by
      // testing the optional, not the length.
      const char *prompt = simple_wallet::tr("Enter optional seed offset passphrase, empty to see raw seed");
      if (platform::stdin_is_terminal())
      {
        const auto entered = simple_wallet::prompt_for_password(prompt, true);
        if (!entered)
          return boost::none;
        return entered->password();
      }
      // Needed only on this path, where the line is read directly; it lives until the function
      // returns and so covers the whole read.
      const prompting_mark mark;
      larch::wipeable_string line;
      switch (tools::read_stream_line(line))
      {
      case tools::stream_line::failed:
        // Said as the terminal prompt says it: the line could not be read.
        tools::fail_msg_writer() << simple_wallet::tr("failed to read password");
        return boost::none;
      case tools::stream_line::end_of_input:
        // A line cut short by the end of the input may be cut anywhere: a
        // seed offset by part of the passphrase is a seed that restores
        // nothing. No seed, and nothing to report.
        return boost::none;
      // Only a complete line leaves the switch and is returned; the other two outcomes have
      // returned already.
      case tools::stream_line::whole:
        break;
      }
      return line;
    }
  }

  bool simple_wallet::viewkey(const std::vector<std::string> &)
  {
    // A reference, bound before the unlock but read after it. The unlock changes the keys in
    // place, so the secret must not be copied out here, where it may still be encrypted.
    const cryptonote::account_keys &keys = m_wallet->get_account().get_keys();
    if (m_wallet->key_on_device())
    {
      std::cout << "secret: On device. Not available" << std::endl;
    }
    else
    {
      // The unlock lasts only to the end of this block, so the keys are locked again before the
      // public part is printed. If it fails, the command ends and not even the public key is
      // shown.
      scoped_wallet_unlock unlock(*this);
      if (!unlock.ok())
        return true;
      std::cout << "secret: ";
      write_secret_hex(keys.m_view_secret_key);
      std::cout << std::endl;
    }
    // The public key needs no unlock, so it is printed in the on-device case too, where the secret
    // cannot be.
    std::cout << "public: " << larch::to_hex::string(larch::as_byte_span(keys.m_account_address.m_view_public_key))
              << std::endl;
    return true;
  }

  // A watch-only or background wallet has no spend key to show, so both are refused before a
  // prompt. viewkey has no such checks, since those wallets do have a view key.
  bool simple_wallet::spendkey(const std::vector<std::string> &)
  {
    if (m_wallet->watch_only())
    {
      tools::fail_msg_writer() << tr("wallet is watch-only and has no spend key");
      return true;
    }
    if (refuse_in_background_wallet("has no spend key"))
      return true;
    const cryptonote::account_keys &keys = m_wallet->get_account().get_keys();
    if (m_wallet->key_on_device())
    {
      std::cout << "secret: On device. Not available" << std::endl;
    }
    else
    {
      scoped_wallet_unlock unlock(*this);
      if (!unlock.ok())
        return true;
      std::cout << "secret: ";
      // Must stay inside the block that holds the unlock: in decrypt mode the spend key is
      // encrypted in memory outside it.
      write_secret_hex(keys.m_spend_secret_key);
      std::cout << std::endl;
    }
    std::cout << "public: " << larch::to_hex::string(larch::as_byte_span(keys.m_account_address.m_spend_public_key))
              << std::endl;
    return true;
  }

  bool simple_wallet::seed(const std::vector<std::string> &) { return print_seed(false); }

  bool simple_wallet::encrypted_seed(const std::vector<std::string> &) { return print_seed(true); }

  // Common body of `seed` and `encrypted_seed`, which differ only in whether a passphrase is read.
  // Wallets that cannot yield a seed are sorted out first, then the keys are unlocked, and the
  // unlock lasts until the words have been displayed.
  bool simple_wallet::print_seed(bool encrypted)
  {
    if (m_wallet->key_on_device())
    {
      tools::fail_msg_writer() << tr("command not supported by HW wallet");
      return true;
    }
    if (m_wallet->watch_only())
    {
      tools::fail_msg_writer() << tr("wallet is watch-only and has no seed");
      return true;
    }
    if (refuse_in_background_wallet("has no seed"))
      return true;
    // multisig(&ready) answers two questions at once: whether this is a multisig wallet and,
    // through the pointer, whether its setup is complete. The variable starts as false, so it
    // reads as not ready unless the call says otherwise.
    bool ready = false;
    const bool multisig = m_wallet->multisig(&ready);
    if (multisig && !ready)
    {
      tools::fail_msg_writer() << tr("wallet is multisig but not yet finalized");
      return true;
    }

    scoped_wallet_unlock unlock(*this);
    if (!unlock.ok())
      return true;
    // Asked after the unlock, so that the wallet's keys are available to the answer;
    // seed_set_language keeps the same order. Multisig wallets skip this test because they have a
    // seed form of their own, fetched by get_multisig_seed below.
    if (!multisig && !m_wallet->is_deterministic())
    {
      tools::fail_msg_writer() << tr("wallet is non-deterministic and has no seed");
      return true;
    }

    // Stays empty for the plain `seed` command. For `encrypted_seed` it is filled only from an
    // answer that was really given; otherwise the command stops without showing a seed.
    larch::wipeable_string passphrase;
    if (encrypted)
    {
      const auto entered = read_seed_passphrase();
      if (!entered)
        return true;
      passphrase = *entered;
    }

    // Both the seed and the passphrase are held in wipeable strings and not in std::string, so
    // these copies can be wiped when they are no longer needed. Keep that type when passing them
    // on.
    larch::wipeable_string seed;
    const bool success =
        multisig ? m_wallet->get_multisig_seed(seed, passphrase) : m_wallet->get_seed(seed, passphrase);
    if (success)
      display_seed_words(seed);
    else
      tools::fail_msg_writer() << tr("Failed to retrieve seed");
    return true;
  }

  // Reached through `set seed language`. The argument list is unused because set_option has
  // already matched the word and the language is chosen interactively.
  bool simple_wallet::seed_set_language(const std::vector<std::string> &)
  {
    if (m_wallet->key_on_device())
    {
      tools::fail_msg_writer() << tr("command not supported by HW wallet");
      return true;
    }
    if (m_wallet->multisig())
    {
      tools::fail_msg_writer() << tr("wallet is multisig and has no seed");
      return true;
    }
    if (m_wallet->watch_only())
    {
      tools::fail_msg_writer() << tr("wallet is watch-only and has no seed");
      return true;
    }
    if (refuse_in_background_wallet("has no seed"))
      return true;

    // Declared outside the block because it has to outlive the unlock: the password is fetched
    // while the keys are open but used only for the rewrite at the end.
    larch::wipeable_string password;
    {
      scoped_wallet_unlock unlock(*this);
      if (!unlock.ok())
        return true;
      if (!m_wallet->is_deterministic())
      {
        tools::fail_msg_writer() << tr("wallet is non-deterministic and has no seed");
        return true;
      }
      // The keys file is rewritten below, which takes the password even when
      // ask-password is "never".
      if (unlock.password())
      {
        // Copied out, because the unlock object that holds the password is destroyed at the end of
        // this block.
        password = *unlock.password();
      }
      else
      {
        const auto pwd = get_and_verify_password();
        if (!pwd)
        {
          tools::fail_msg_writer() << tr("Incorrect password");
          return true;
        }
        password = *pwd;
      }
    }

    // The unlock has ended by now, so the keys do not stay open while the user picks a language.
    // An empty answer means that none was chosen, and neither the wallet nor the file is changed.
    const std::string language = choose_seed_language();
    if (language.empty())
      return true;
    m_wallet->set_seed_language(language);
    m_wallet->rewrite(m_wallet_file, password);
    return true;
  }

  // ---- notes and description

  bool simple_wallet::set_tx_note(const std::vector<std::string> &args)
  {
    // Checked before the arguments, so in a background wallet even a malformed call gets this
    // refusal and not the usage text.
    if (refuse_in_background_wallet("cannot set tx note"))
      return true;
    if (args.empty())
    {
      tools::fail_msg_writer() << with_argument(tr("usage: %s"), USAGE_SET_TX_NOTE);
      return true;
    }
    crypto::hash txid;
    if (!parse_txid(args[0], txid))
    {
      tools::fail_msg_writer() << tr("failed to parse txid");
      return true;
    }
    // args is not empty here, so begin() + 1 is valid and equals end() when only the txid was
    // given. The note then becomes the empty string, which get_tx_note reports as "no note found";
    // this is how a note can be blanked.
    m_wallet->set_tx_note(txid, join_words(args.begin() + 1, args.end()));
    return true;
  }

  bool simple_wallet::get_tx_note(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot get tx note"))
      return true;
    // Exactly one word is required, so extra words are an error here, while set_tx_note takes them
    // as the note.
    if (args.size() != 1)
    {
      tools::fail_msg_writer() << with_argument(tr("usage: %s"), USAGE_GET_TX_NOTE);
      return true;
    }
    crypto::hash txid;
    if (!parse_txid(args[0], txid))
    {
      tools::fail_msg_writer() << tr("failed to parse txid");
      return true;
    }
    // An empty note and a missing one look the same from here, and both give the first message.
    // The note is printed as stored, on the same line as its label.
    const std::string note = m_wallet->get_tx_note(txid);
    if (note.empty())
      tools::success_msg_writer(false) << "no note found";
    else
      tools::success_msg_writer(false) << "note found: " << note;
    return true;
  }

  // There is no usage error: any number of words is accepted, and with none the description is set
  // to the empty string, which get_description reports as not found.
  bool simple_wallet::set_description(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot set description"))
      return true;
    m_wallet->set_description(join_words(args.begin(), args.end()));
    return true;
  }

  bool simple_wallet::get_description(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot get description"))
      return true;
    // Words after the command are refused instead of ignored, so someone who meant set_description
    // sees the usage text and not the old description.
    if (!args.empty())
    {
      tools::fail_msg_writer() << with_argument(tr("usage: %s"), USAGE_GET_DESCRIPTION);
      return true;
    }
    const std::string description = m_wallet->get_description();
    if (description.empty())
      tools::success_msg_writer(false) << tr("no description found");
    else
      tools::success_msg_writer(false) << tr("description found: ") << description;
    return true;
  }
}
