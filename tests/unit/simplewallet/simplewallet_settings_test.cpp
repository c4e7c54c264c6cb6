// The set command: the word parsers it shares with other commands, the listing
// of a wallet's settings, what each setter accepts, refuses and stores, and
// that a change survives a restart of the program.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "shell_test_io.h"

namespace simplewallet_settings_test
{
using namespace cli_test;
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;
  using shell_test::lines_of;
  using shell_test::piped_stdin;

  // A shell holding a new wallet with password "pw" in a scratch folder.
  class settings_shell : public ::testing::Test
  {
  protected:
    // GoogleTest builds a new fixture object for every TEST_F, so each test starts with its own
    // folder, shell and wallet, and no setting carries over from one test to the next through the
    // wallet.
    void SetUp() override { install(make_wallet("w")); }
    // The decimal point belongs to the process, not to the wallet, and `set unit` changes it.
    // TearDown runs even when a test stopped early on a failed ASSERT, so a test that left
    // millicorvan (9 digits) behind cannot alter how the next one prints amounts.
    void TearDown() override { cryptonote::set_default_decimal_point(12); }

    // Generates a wallet with password "pw" on disk under the scratch folder but does not give it
    // to the shell; install() does that. With `watch_only`, the result is built from another
    // wallet's address and view key, so it never receives a spend key.
    std::unique_ptr<tools::wallet2> make_wallet(const std::string &name, bool watch_only = false)
    {
      std::unique_ptr<tools::wallet2> w(new tools::wallet2(cryptonote::TESTNET, 1, false));
      // The language has to be chosen before generate(); the listing of a new wallet expects it
      // back as "seed = English".
      w->set_seed_language("English");
      if (watch_only)
      {
        // This wallet is only a source of keys and dies at the end of the branch. Its "-full"
        // suffix keeps its files apart from those of the watch-only wallet in the same folder.
        tools::wallet2 full(cryptonote::TESTNET, 1, false);
        full.generate(tmp / (name + "-full"), "pw");
        // This overload takes the public address and the secret view key only, which is what makes
        // the wallet watch-only.
        w->generate(tmp / name, "pw", full.get_account().get_keys().m_account_address,
                    full.get_account().get_keys().m_view_secret_key);
      }
      else
      {
        w->generate(tmp / name, "pw");
      }
      return w;
    }

    // Puts a wallet into the shell as if it had been opened there. A wallet already in the slot is
    // destroyed by the assignment, so a reference taken earlier from wallet() must not be used
    // afterwards.
    void install(std::unique_ptr<tools::wallet2> w)
    {
      // The name has to be read before the move: after it, the pointer is null and the path could
      // no longer be asked for.
      t.wallet_file() = w->get_wallet_file();
      t.wallet_slot() = std::move(w);
    }

    // Runs one command with `input` as everything standard input holds.
    std::string run(const std::vector<std::string> &words, const std::string &input = "")
    {
      // Input and capture must both be in place before the command runs, and both end with this
      // call, so each command gets its own input and its own text.
      piped_stdin in(input);
      captured_stdout out;
      // The return value is dropped; the tests judge a command by its text and by the settings. If
      // the command throws, the exception passes through to the caller and `unread` keeps the
      // value of the run before.
      shell.process_command(words);
      unread = in.unread();
      return out.text();
    }

    // The listing line that starts with `label` and " = ".
    std::string listed(const std::string &label)
    {
      // Comparing the label together with its " = " keeps one name from matching a longer one. For
      // "confirm-backlog" (15 characters), 18 characters are compared: "confirm-backlog = "
      // differs from "confirm-backlog-th", the start of the threshold's line. Each call runs `set`
      // with empty input and so overwrites `unread`; check that field before calling this.
      for (const std::string &line : lines_of(run({"set"})))
        if (line.compare(0, label.size() + 3, label + " = ") == 0)
          return line.substr(label.size() + 3);
      // An empty string would not do as the sign of a missing line, because a setting may be
      // listed with an empty value, as device-name is.
      return "<missing>";
    }

    // The reference is good only until install() puts another wallet in the slot.
    tools::wallet2 &wallet() { return *t.wallet_slot(); }

    // Members are destroyed in reverse order of declaration, so the folder object outlives the
    // shell and the wallet whose files lie in it. The tester is built from the shell and has to
    // come after it.
    scratch tmp;
    simple_wallet shell;
    simple_wallet_tester t{shell};
    // What the last run left of its input: a password prompt takes one line.
    std::string unread;
  };

  // The full listing, in the order in which `set` prints it: 38 lines. The order matters, since
  // tests compare the whole vector and also pick lines by index (7 is priority, 9 unit, 12
  // min-outputs-value, 24 ignore-outputs-above). A new option changes the count of 38 used further
  // down and perhaps those indexes. The refresh height of 0 is a placeholder: a new wallet has an
  // estimated height there, which the tests reset or skip.
  const std::vector<std::string> new_wallet_listing = {
      "seed = English",
      "always-confirm-transfers = 1",
      "print-ring-members = 0",
      "store-tx-info = 1",
      "default-ring-size = 0",
      "auto-refresh = 1",
      "refresh-type = optimize-coinbase",
      "priority = 0 (default)",
      "ask-password = 2 (decrypt)",
      "unit = corvan",
      "max-reorg-depth = 100",
      "min-outputs-count = 0",
      "min-outputs-value = 0.000000000000",
      "merge-destinations = 0",
      "confirm-backlog = 1",
      "confirm-backlog-threshold = 0",
      "confirm-export-overwrite = 1",
      "refresh-from-block-height = 0",
      "auto-low-priority = 1",
      "segregate-pre-fork-outputs = 1",
      "key-reuse-mitigation2 = 1",
      "subaddress-lookahead = 50:200",
      "segregation-height = 0",
      "ignore-fractional-outputs = 1",
      "ignore-outputs-above = 18446744.073709551615",
      "ignore-outputs-below = 0.000000000000",
      "track-uses = 0",
      "background-sync = off",
      "setup-background-mining = maybe",
      "device-name = ",
      "export-format = binary",
      "show-wallet-name-when-locked = 0",
      "inactivity-lock-timeout = 90 (disabled on Windows)",
      "persistent-rpc-client-id = 0",
      "auto-mine-for-rpc-payment-threshold = -1",
      "credits-target = 0",
      "load-deprecated-formats = 0",
      "enable-multisig-experimental = 0",
  };
}

// The words match in any letter case but only as a whole: nothing is trimmed (" 1") and no prefix
// or longer word passes ("10", "yess"). "on" and "off" are not among them.
TEST(shell_settings, parse_bool_reads_the_boolean_words)
{
  struct case_t
  {
    const char *text;
    bool understood;
    bool value;
  } cases[] = {
      {"1", true, true},     {"y", true, true},      {"Y", true, true},     {"yes", true, true},
      {"YeS", true, true},   {"true", true, true},   {"TRUE", true, true},  {"tRuE", true, true},
      {"0", true, false},    {"n", true, false},     {"N", true, false},    {"no", true, false},
      {"NO", true, false},   {"false", true, false}, {"False", true, false}, {"on", false, false},
      {"off", false, false}, {"2", false, false},    {"", false, false},    {" 1", false, false},
      {"10", false, false},  {"truee", false, false}, {"yess", false, false},
  };
  for (const case_t &c : cases)
  {
    // The value is left alone on refusal: start from the opposite of any answer.
    for (const bool start : {false, true})
    {
      bool value = start;
      EXPECT_EQ(c.understood, simple_wallet::parse_bool(c.text, value)) << "'" << c.text << "'";
      // Both starting values are needed. For "on", a parser that wrote false while refusing would
      // go unnoticed if the variable had started as false; starting from true exposes it.
      EXPECT_EQ(c.understood ? c.value : start, value) << "'" << c.text << "'";
    }
  }
}

// This parser knows names only, and only in lower case. Digits are refused here although `set
// priority 4` works, so the command must handle numbers on its own path, apart from this function.
TEST(shell_settings, parse_priority_takes_exact_names_only)
{
  struct case_t
  {
    const char *text;
    bool understood;
    uint32_t value;
  } cases[] = {
      {"default", true, 0}, {"unimportant", true, 1}, {"normal", true, 2},   {"elevated", true, 3},
      {"priority", true, 4}, {"Elevated", false, 0},  {"3", false, 0},       {"0", false, 0},
      {"", false, 0},        {"normal ", false, 0},   {"highest", false, 0},
  };
  for (const case_t &c : cases)
  {
    // 99 lies outside the valid range 0 to 4, so it shows whether a refused text left the output
    // untouched. For "Elevated" the variable must still hold 99, not the 0 of "default".
    uint32_t value = 99;
    EXPECT_EQ(c.understood, simple_wallet::parse_priority(c.text, value)) << c.text;
    EXPECT_EQ(c.understood ? c.value : 99u, value) << c.text;
  }
  // The names come out in the order of their values, 0 to 4, with the separator only between them.
  // The setter's messages about a wrong priority show the same comma-separated list.
  EXPECT_EQ("default, unimportant, normal, elevated, priority", cryptonote::join_priority_strings(", "));
  EXPECT_EQ("default|unimportant|normal|elevated|priority", cryptonote::join_priority_strings("|"));
}

TEST(shell_settings, help_of_set_lists_the_options)
{
  simple_wallet shell;
  captured_stdout out;
  shell.process_command({"help", "set"});
  const std::vector<std::string> lines = lines_of(out.text());
  // Only the head of the help text is fixed line by line; the long list of options after it is
  // sampled by the fragments below, so adding an option does not break this part.
  const std::vector<std::string> expected_start = {
      "Command usage: ",
      "  set <option> [<value>]",
      "",
      "Command description: ",
      "  Available options:",
      "   seed language",
      "     Set the wallet's seed language.",
  };
  // This has to stop the test on failure: with fewer than seven lines, the iterator `begin() +
  // expected_start.size()` in the next check would run past the end.
  ASSERT_GE(lines.size(), expected_start.size()) << out.text();
  EXPECT_EQ(expected_start, std::vector<std::string>(lines.begin(), lines.begin() + expected_start.size()));
  const std::string text = out.text();
  // The newlines around the fragments pin the indentation and the line ends too. The spacing is
  // not uniform: ask-password is expected with three spaces before it and credits-target with two.
  for (const char *part : {"\n     decrypt: same as action, but keeps the spend key encrypted in memory when not needed\n",
                           "\n   confirm-missing-payment-id <1|0> (obsolete)\n   ask-password",
                           "\n  auto-mine-for-rpc-payment-threshold <float>\n",
                           "\n  credits-target <unsigned int>\n    The RPC payment credits balance to target",
                           "\n   export-format <\"binary\"|\"ascii\">\n",
                           "\n     How many seconds to wait before locking the wallet (0 to disable).\n"})
    EXPECT_NE(std::string::npos, text.find(part)) << part << "\n" << text;
  // This option can be set and is listed, but the help text does not mention it.
  EXPECT_EQ(std::string::npos, text.find("load-deprecated-formats"));

  // Single-text entries are stored under their bare names.
  captured_stdout all;
  shell.process_command({"help", "viewkey"});
  EXPECT_NE(std::string::npos, all.text().find("Command usage: \n  viewkey\n")) << all.text();
}

TEST_F(settings_shell, listing_of_a_new_wallet)
{
  // A wallet made today starts its scan at the height estimated for today.
  wallet().set_refresh_from_block_height(0);
  // Comparing the vectors as a whole also catches an added, missing or reordered line, which
  // looking up single labels would not.
  EXPECT_EQ(new_wallet_listing, lines_of(run({"set"})));

  // The wallet stores the number of decoys, while the listing shows the ring size, which counts
  // the real output too: 15 is listed as 16. The unset value 0 is the exception and stays 0, as
  // the listing of a new wallet shows.
  wallet().default_mixin(15);
  // These values go straight into the wallet because the `set` command would refuse them. The
  // listing must cope with numbers outside the known names: priority and ask-password show the
  // number with "(invalid)", the refresh type just the word.
  wallet().set_default_priority(7);
  wallet().ask_password(static_cast<tools::wallet2::AskPasswordType>(5));
  wallet().set_refresh_type(static_cast<tools::wallet2::RefreshType>(9));
  EXPECT_EQ("16", listed("default-ring-size"));
  EXPECT_EQ("7 (invalid)", listed("priority"));
  EXPECT_EQ("5 (invalid)", listed("ask-password"));
  EXPECT_EQ("invalid", listed("refresh-type"));
}

TEST_F(settings_shell, seed_language_lists_its_english_name_on_request)
{
  // The wallet keeps the language under its own name. The choice between "Deutsch" and "German" is
  // a flag of the shell, applied when the listing is printed, so the second check needs no change
  // to the wallet.
  wallet().set_seed_language("Deutsch");
  EXPECT_EQ("Deutsch", listed("seed"));
  t.set_use_english_language_names(true);
  EXPECT_EQ("German", listed("seed"));
}

// All cases run in turn on one wallet, so each starts from what the earlier ones left. The unit
// cases must stay last: the amounts above them are expected with 12 decimals, and after `unit
// millicorvan` they would be listed with 9.
TEST_F(settings_shell, setters_store_what_they_accept)
{
  tools::wallet2 &w = wallet();
  struct case_t
  {
    // The words that follow `set`, then the label to look up, then the value expected in the
    // listing. The listed form may differ from the typed one: "+3" becomes "3 (elevated)", and
    // "optimized-coinbase" is shown as "optimize-coinbase".
    std::vector<std::string> words;
    std::string label;
    std::string shown;
  } cases[] = {
      {{"always-confirm-transfers", "0"}, "always-confirm-transfers", "0"},
      {{"always-confirm-transfers", "TRUE"}, "always-confirm-transfers", "1"},
      {{"print-ring-members", "Yes"}, "print-ring-members", "1"},
      {{"store-tx-info", "no"}, "store-tx-info", "0"},
      {{"auto-refresh", "0"}, "auto-refresh", "0"},
      {{"refresh-type", "full"}, "refresh-type", "full"},
      {{"refresh-type", "optimized-coinbase"}, "refresh-type", "optimize-coinbase"},
      {{"refresh-type", "no-coinbase"}, "refresh-type", "no-coinbase"},
      {{"refresh-type", "default"}, "refresh-type", "optimize-coinbase"},
      {{"priority", "normal"}, "priority", "2 (normal)"},
      {{"priority", "+3"}, "priority", "3 (elevated)"},
      {{"priority", "0"}, "priority", "0 (default)"},
      {{"priority", "4"}, "priority", "4 (priority)"},
      {{"max-reorg-depth", "18446744073709551615"}, "max-reorg-depth", "18446744073709551615"},
      {{"min-outputs-count", "4294967295"}, "min-outputs-count", "4294967295"},
      {{"min-outputs-value", "1.5"}, "min-outputs-value", "1.500000000000"},
      {{"merge-destinations", "y"}, "merge-destinations", "1"},
      {{"confirm-backlog", "false"}, "confirm-backlog", "0"},
      {{"confirm-backlog-threshold", "12"}, "confirm-backlog-threshold", "12"},
      {{"confirm-export-overwrite", "N"}, "confirm-export-overwrite", "0"},
      {{"refresh-from-block-height", "1234"}, "refresh-from-block-height", "1234"},
      {{"auto-low-priority", "0"}, "auto-low-priority", "0"},
      {{"segregate-pre-fork-outputs", "0"}, "segregate-pre-fork-outputs", "0"},
      {{"key-reuse-mitigation2", "0"}, "key-reuse-mitigation2", "0"},
      {{"subaddress-lookahead", "3:7"}, "subaddress-lookahead", "3:7"},
      {{"segregation-height", "99"}, "segregation-height", "99"},
      {{"ignore-fractional-outputs", "0"}, "ignore-fractional-outputs", "0"},
      {{"ignore-outputs-above", "2"}, "ignore-outputs-above", "2.000000000000"},
      {{"ignore-outputs-above", "0"}, "ignore-outputs-above", "18446744.073709551615"},
      {{"ignore-outputs-below", "0.25"}, "ignore-outputs-below", "0.250000000000"},
      {{"track-uses", "1"}, "track-uses", "1"},
      {{"show-wallet-name-when-locked", "1"}, "show-wallet-name-when-locked", "1"},
      {{"inactivity-lock-timeout", "2"}, "inactivity-lock-timeout", "2 (disabled on Windows)"},
      {{"inactivity-lock-timeout", "0"}, "inactivity-lock-timeout", "0 (disabled on Windows)"},
      {{"export-format", "ASCII"}, "export-format", "ascii"},
      {{"export-format", "Binary"}, "export-format", "binary"},
      {{"load-deprecated-formats", "1"}, "load-deprecated-formats", "1"},
      {{"persistent-rpc-client-id", "1"}, "persistent-rpc-client-id", "1"},
      {{"auto-mine-for-rpc-payment-threshold", "0"}, "auto-mine-for-rpc-payment-threshold", "0"},
      {{"auto-mine-for-rpc-payment-threshold", "2.5"}, "auto-mine-for-rpc-payment-threshold", "2.5"},
      {{"credits-target", "60000"}, "credits-target", "60000"},
      {{"enable-multisig-experimental", "1"}, "enable-multisig-experimental", "1"},
      // Words after the value are ignored.
      {{"unit", "millicorvan", "and", "more"}, "unit", "millicorvan"},
      {{"unit", "picocorvan"}, "unit", "picocorvan"},
      {{"unit", "corvan"}, "unit", "corvan"},
  };
  for (const case_t &c : cases)
  {
    std::vector<std::string> words{"set"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // One line answers one password prompt. A setter that does not prompt simply leaves it unread,
    // so the same input serves every case.
    const std::string out = run(words, "pw\n");
    EXPECT_EQ(std::string::npos, out.find("Error")) << c.words[0] << " " << c.words[1] << "\n" << out;
    // Reading the value back through a second command checks the stored setting, not just that the
    // setter printed no error.
    EXPECT_EQ(c.shown, listed(c.label)) << c.words[0] << " " << c.words[1];
  }
  // An upper limit of 0 would ignore every output, so the setter takes 0 to mean no limit and
  // stores the largest 64-bit number. The last ignore-outputs-above case in the table typed 0,
  // which is why the maximum is expected here.
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), w.ignore_outputs_above());
}

// Besides the message, this fixes when each refusal comes. Some setters reject the value before
// they prompt (priority 5), others only after the password was read (credits-target -3).
TEST_F(settings_shell, refusals_leave_the_setting_and_say_why)
{
  struct case_t
  {
    std::vector<std::string> words;
    std::string message;  // after "Error: "
    std::string label;    // the listing line that must not change
    // True if the command reads the password line before it refuses the value, false if it refuses
    // without a prompt.
    bool asks_password;
  } cases[] = {
      {{"nosuch", "1"}, "set: unrecognized argument(s)", "", false},
      {{"default-ring-size", "16"}, "set: unrecognized argument(s)", "default-ring-size", false},
      {{"confirm-missing-payment-id", "1"}, "set: unrecognized argument(s)", "", false},
      {{"Unit", "corvan"}, "set: unrecognized argument(s)", "unit", false},
      {{"seed"}, "set seed: needs an argument. available options: language", "seed", false},
      {{"seed", "words"}, "set: unrecognized argument(s)", "seed", false},
      {{"always-confirm-transfers"}, "set \"always-confirm-transfers\": needs an argument (0 or 1)",
       "always-confirm-transfers", false},
      {{"priority"},
       "set \"priority\": needs an argument (0, 1, 2, 3, or 4, or one of default, unimportant, normal, elevated, "
       "priority)",
       "priority", false},
      {{"export-format"}, "set \"export-format\": needs an argument (\"binary\" or \"ascii\")", "export-format",
       false},
      {{"always-confirm-transfers", "2"}, "invalid argument: must be either 0/1, true/false, y/n, yes/no",
       "always-confirm-transfers", true},
      {{"store-tx-info", "maybe"}, "invalid argument: must be either 0/1, true/false, y/n, yes/no", "store-tx-info",
       true},
      {{"refresh-type", "fast"}, "failed to parse refresh type", "refresh-type", false},
      {{"priority", "-1"}, "priority must be either 0, 1, 2, 3, or 4, or one of: default, unimportant, normal, "
                           "elevated, priority",
       "priority", false},
      {{"priority", "00"}, "priority must be either 0, 1, 2, 3, or 4, or one of: default, unimportant, normal, "
                           "elevated, priority",
       "priority", false},
      {{"priority", "5"}, "priority must be either 0, 1, 2, 3, or 4, or one of: default, unimportant, normal, "
                          "elevated, priority",
       "priority", false},
      {{"priority", "Normal"}, "priority must be either 0, 1, 2, 3, or 4, or one of: default, unimportant, normal, "
                               "elevated, priority",
       "priority", false},
      {{"ask-password", "sometimes"}, "invalid argument: must be either 0/never, 1/action, or 2/encrypt/decrypt",
       "ask-password", true},
      {{"unit", "kilocorvan"}, "invalid unit", "unit", false},
      {{"max-reorg-depth", "-5"}, "invalid value", "max-reorg-depth", false},
      {{"min-outputs-count", "-1"}, "invalid count: must be an unsigned integer", "min-outputs-count", false},
      {{"min-outputs-count", "1.5"}, "invalid count: must be an unsigned integer", "min-outputs-count", false},
      {{"min-outputs-count", "4294967296"}, "invalid count: must be an unsigned integer", "min-outputs-count", false},
      {{"min-outputs-value", "abc"}, "invalid value", "min-outputs-value", false},
      {{"confirm-backlog-threshold", "x"}, "invalid count: must be an unsigned integer", "confirm-backlog-threshold",
       false},
      {{"refresh-from-block-height", "-1"}, "Invalid height", "refresh-from-block-height", true},
      {{"segregation-height", "1e3"}, "Invalid height", "segregation-height", true},
      {{"subaddress-lookahead", "5"}, "invalid format for subaddress lookahead; must be <major>:<minor>",
       "subaddress-lookahead", true},
      {{"ignore-outputs-above", "lots"}, "Invalid amount", "ignore-outputs-above", true},
      {{"ignore-outputs-below", "-1"}, "Invalid amount", "ignore-outputs-below", true},
      {{"inactivity-lock-timeout", "4294967296"}, "invalid value", "inactivity-lock-timeout", false},
      {{"export-format", "text"}, "Export format not recognized.", "export-format", false},
      {{"background-sync", "sometimes"}, "failed to parse background sync type", "background-sync", false},
      {{"credits-target", "-3"}, "Invalid target", "credits-target", true},
      {{"auto-mine-for-rpc-payment-threshold", "-0.5"}, "Invalid threshold", "auto-mine-for-rpc-payment-threshold",
       true},
      {{"auto-mine-for-rpc-payment-threshold", "1e"}, "Invalid threshold", "auto-mine-for-rpc-payment-threshold",
       true},
      {{"auto-mine-for-rpc-payment-threshold", "1+"}, "Invalid threshold", "auto-mine-for-rpc-payment-threshold",
       true},
      {{"auto-mine-for-rpc-payment-threshold", "abc"}, "Invalid threshold", "auto-mine-for-rpc-payment-threshold",
       true},
      {{"load-deprecated-formats", "2"}, "invalid argument: must be either 0/1, true/false, y/n, yes/no",
       "load-deprecated-formats", true},
      {{"enable-multisig-experimental", "yes please"}, "invalid argument: must be either 0/1, true/false, y/n, yes/no",
       "enable-multisig-experimental", true},
  };
  for (const case_t &c : cases)
  {
    // The label is empty for names that have no line in the listing, such as "nosuch"; those cases
    // have no setting to compare.
    const std::string before = c.label.empty() ? "" : listed(c.label);
    std::vector<std::string> words{"set"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const std::string out = run(words, "pw\n");
    // Some cases give only the option name, so the second word may be taken only when there is
    // one.
    const std::string what = c.words.size() > 1 ? c.words[0] + " " + c.words[1] : c.words[0];
    // The closing newline makes the message match to its end: a longer text that merely begins the
    // same way would fail.
    EXPECT_NE(std::string::npos, out.find("Error: " + c.message + "\n")) << what << "\n" << out;
    // A prompt consumes the only line, so empty leftover input means the password was asked for.
    // This must come before the next listed() call, which runs `set` with no input and leaves
    // `unread` empty; cases that ask for no password would then fail.
    EXPECT_EQ(c.asks_password, unread.empty()) << what << "\n" << out;
    if (!c.label.empty())
    {
      EXPECT_EQ(before, listed(c.label)) << what;
    }
  }
}

TEST_F(settings_shell, a_wrong_password_changes_nothing)
{
  struct case_t
  {
    std::vector<std::string> words;
    std::string label;
  } cases[] = {
      {{"export-format", "ascii"}, "export-format"},
      {{"priority", "normal"}, "priority"},
      {{"auto-refresh", "0"}, "auto-refresh"},
      {{"unit", "millicorvan"}, "unit"},
      {{"ask-password", "never"}, "ask-password"},
      {{"inactivity-lock-timeout", "5"}, "inactivity-lock-timeout"},
  };
  // The raw bytes of the keys file are compared afterwards, so even a rewrite with unchanged
  // settings would show.
  const std::string keys_before = read_file(t.wallet_file() + ".keys");
  for (const case_t &c : cases)
  {
    const std::string before = listed(c.label);
    const std::string out = run({"set", c.words[0], c.words[1]}, "wrong\n");
    EXPECT_NE(std::string::npos, out.find("Error: invalid password\n")) << c.words[0] << "\n" << out;
    // The export format takes the new value before the password is asked.
    EXPECT_EQ(c.words[0] == "export-format" ? std::string("ascii") : before, listed(c.label)) << c.words[0];
  }
  // The new format lives in the wallet object only. The keys file checked next is unchanged, so a
  // wallet opened again from it still has the old format.
  EXPECT_EQ(tools::wallet2::Ascii, wallet().export_format());
  EXPECT_EQ(keys_before, read_file(t.wallet_file() + ".keys"));

  // End of input at the password prompt gives no password either.
  const std::string out = run({"set", "export-format", "binary"}, "");
  // Only the start of the message is checked here, because running out of input need not read the
  // same as a wrong password.
  EXPECT_NE(std::string::npos, out.find("Error: ")) << out;
  EXPECT_EQ("binary", listed("export-format"));
  EXPECT_EQ(keys_before, read_file(t.wallet_file() + ".keys"));
}

// Amounts are stored in the smallest unit; the unit setting decides only where the decimal point
// goes when they are typed or printed.
TEST_F(settings_shell, unit_changes_how_amounts_print_and_parse)
{
  run({"set", "unit", "millicorvan"}, "pw\n");
  EXPECT_EQ(9u, cryptonote::get_default_decimal_point());
  EXPECT_EQ("0.000000000", listed("min-outputs-value"));
  run({"set", "min-outputs-value", "1.5"}, "pw\n");
  // With 9 decimals, 1.5 is 1.5 * 10^9 = 1500000000 smallest units. Typed under corvan, with 12
  // decimals, the same text would mean a thousand times more.
  EXPECT_EQ(1500000000u, wallet().get_min_output_value());
  EXPECT_EQ("1.500000000", listed("min-outputs-value"));
  run({"set", "unit", "corvan"}, "pw\n");
  // The stored 1500000000 did not change with the unit; with 12 decimals it reads 0.0015.
  EXPECT_EQ("0.001500000000", listed("min-outputs-value"));
}

TEST_F(settings_shell, auto_refresh_reaches_the_idle_thread_flag)
{
  // The shell keeps its own flag beside the wallet's setting, and the setter has to update both.
  // Starting from true ensures that the false seen after the first command came from that command.
  t.set_auto_refresh_enabled(true);
  run({"set", "auto-refresh", "0"}, "pw\n");
  EXPECT_FALSE(t.auto_refresh_enabled());
  EXPECT_FALSE(wallet().auto_refresh());
  run({"set", "auto-refresh", "1"}, "pw\n");
  EXPECT_TRUE(t.auto_refresh_enabled());
  EXPECT_TRUE(wallet().auto_refresh());
}

TEST_F(settings_shell, ask_password_encrypts_and_decrypts_the_keys_in_memory)
{
  tools::wallet2 &w = wallet();
  crypto::secret_key plain;
  {
    // In this mode the spend key is held encrypted, so a plain copy can be taken only while the
    // unlocker is alive. When the block ends, the wallet's key is encrypted again, which the
    // ASSERT below confirms; only the copy stays plain.
    tools::wallet_keys_unlocker unlock(w, tools::password_container(larch::wipeable_string("pw")));
    plain = w.get_account().get_keys().m_spend_secret_key;
  }
  // Reads the wallet's key in memory anew at each call and compares its bytes with the plain copy,
  // so it tells the state after the latest command.
  const auto spend_key_is_plain = [&] {
    return 0 == std::memcmp(&plain, &w.get_account().get_keys().m_spend_secret_key, sizeof(plain));
  };
  // Without this starting state, finding a plain key after `ask-password action` would prove
  // nothing about decryption.
  ASSERT_FALSE(spend_key_is_plain()) << "mode decrypt keeps the key encrypted between actions";

  run({"set", "ask-password", "action"}, "pw\n");
  EXPECT_EQ(tools::wallet2::AskPasswordOnAction, w.ask_password());
  EXPECT_TRUE(spend_key_is_plain());
  // "encrypt" and "decrypt" name the same mode, number 2: the key rests encrypted and is decrypted
  // when it is needed.
  run({"set", "ask-password", "encrypt"}, "pw\n");
  EXPECT_EQ(tools::wallet2::AskPasswordToDecrypt, w.ask_password());
  EXPECT_FALSE(spend_key_is_plain());
  run({"set", "ask-password", "0"}, "pw\n");
  EXPECT_EQ(tools::wallet2::AskPasswordNever, w.ask_password());
  EXPECT_TRUE(spend_key_is_plain());
  EXPECT_EQ("0 (never)", listed("ask-password"));
}

TEST_F(settings_shell, watch_only_wallets)
{
  // Replaces the ordinary wallet from SetUp. The shell's file name changes with it, so the
  // commands below work on the watch-only wallet's files.
  install(make_wallet("view", true));
  const std::string out = run({"set", "store-tx-info", "0"}, "pw\n");
  EXPECT_NE(std::string::npos, out.find("Error: wallet is watch-only and cannot transfer\n")) << out;
  // The refusal comes before the prompt, so the password line is still there in full. This is
  // checked before listed() overwrites the field.
  EXPECT_EQ("pw\n", unread) << "no password asked";
  EXPECT_EQ("1", listed("store-tx-info"));

  // Only the mode changes: a watch-only wallet has no spend key to encrypt.
  run({"set", "ask-password", "1"}, "pw\n");
  EXPECT_EQ(tools::wallet2::AskPasswordOnAction, wallet().ask_password());

  const std::string sync = run({"set", "background-sync", "reuse-wallet-password"}, "pw\n");
  EXPECT_NE(std::string::npos, sync.find("Error: background sync not implemented for watch only wallet\n")) << sync;
}

TEST_F(settings_shell, background_sync_types)
{
  // The first line answers the prompt for the wallet password, the second the one for the
  // background password. A custom password equal to the wallet's own is refused, and the type
  // stays off.
  std::string out = run({"set", "background-sync", "custom-background-password"}, "pw\npw\n");
  EXPECT_NE(std::string::npos, out.find("Error: Error setting background sync type: ")) << out;
  EXPECT_EQ("off", listed("background-sync"));

  out = run({"set", "background-sync", "reuse-wallet-password"}, "pw\n");
  EXPECT_EQ(std::string::npos, out.find("Error")) << out;
  EXPECT_EQ("reuse-wallet-password", listed("background-sync"));

  // The switch from one active type straight to the other works without going through off,
  // provided that the second password differs from the first.
  out = run({"set", "background-sync", "custom-background-password"}, "pw\nanother secret\n");
  EXPECT_EQ(std::string::npos, out.find("Error")) << out;
  EXPECT_EQ("custom-background-password", listed("background-sync"));

  // Going back to off first makes the last case meaningful: the custom type seen after it must
  // have been set by that command.
  out = run({"set", "background-sync", "off"}, "pw\n");
  EXPECT_EQ("off", listed("background-sync"));

  // End of input at the background password prompt gives an empty
  // password, which is taken as an empty wallet password is.
  out = run({"set", "background-sync", "custom-background-password"}, "pw\n");
  EXPECT_EQ(std::string::npos, out.find("Error")) << out;
  EXPECT_EQ("custom-background-password", listed("background-sync"));
}

TEST_F(settings_shell, subaddress_lookahead_of_zero_is_refused_by_the_wallet)
{
  const std::string keys_before = read_file(t.wallet_file() + ".keys");
  // "0:10" has the right <major>:<minor> form, so it passes the parser, and the wallet itself
  // rejects the zero. The exception leaves process_command and run(), unlike "5", which is refused
  // with a printed message.
  EXPECT_ANY_THROW(run({"set", "subaddress-lookahead", "0:10"}, "pw\n"));
  EXPECT_EQ("50:200", listed("subaddress-lookahead"));
  // The throw comes before anything is written, so neither the listing nor the file on disk
  // changes.
  EXPECT_EQ(keys_before, read_file(t.wallet_file() + ".keys"));
}

TEST_F(settings_shell, deprecated_formats_warn_when_allowed)
{
  const char *warning = "Warning: deprecated formats use boost serialization, which has buffer overflows and "
                        "crashers. Only load deprecated formats from sources you trust.";
  // The warning belongs to switching the formats on; switching them off must stay silent.
  EXPECT_NE(std::string::npos, run({"set", "load-deprecated-formats", "1"}, "pw\n").find(warning));
  EXPECT_EQ(std::string::npos, run({"set", "load-deprecated-formats", "0"}, "pw\n").find(warning));
}

TEST_F(settings_shell, a_failing_rewrite_of_the_priority_is_reported)
{
  // The password is checked against the wallet's own keys file; the rewrite
  // goes to the shell's file name, in a folder that does not exist.
  t.wallet_file() = tmp / "no-such-folder/w";
  // The password is right, so the command gets past the check and fails only when it writes the
  // keys file.
  const std::string out = run({"set", "priority", "normal"}, "pw\n");
  EXPECT_NE(std::string::npos, out.find("Error: could not change default priority\n")) << out;
}

TEST_F(settings_shell, background_wallets_list_but_refuse_changes)
{
  struct case_t
  {
    bool background_wallet;
    bool syncing;
    const char *type;
  } cases[] = {{true, false, "background wallet"}, {false, true, "background syncing wallet"}};
  for (const case_t &c : cases)
  {
    // The flags are set by hand, so no background wallet or running sync is needed. Either one
    // alone must be enough to block changes, hence one case for each.
    wallet().m_is_background_wallet = c.background_wallet;
    wallet().m_background_syncing = c.syncing;
    // Reading stays allowed: the listing must still have all of its 38 lines.
    EXPECT_EQ(38u, lines_of(run({"set"})).size());
    const std::string out = run({"set", "auto-refresh", "0"}, "pw\n");
    // Comparing the whole output, not a fragment, also shows that the refusal is the only thing
    // printed.
    EXPECT_EQ(std::string("Error: ") + c.type + " cannot change wallet settings\n", out);
    EXPECT_EQ("1", listed("auto-refresh"));
    // Both flags go back to false, so that the next case is refused for its own flag alone and not
    // for one left over.
    wallet().m_is_background_wallet = false;
    wallet().m_background_syncing = false;
  }
}

// ---- the real program

namespace
{
  std::vector<std::string> listing_in(const std::string &out)
  {
    const std::vector<std::string> lines = lines_of(out);
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].compare(0, 7, "seed = ") == 0)
        return std::vector<std::string>(lines.begin() + i, lines.begin() + std::min(lines.size(), i + 38));
    return {};
  }

  // The password given here only opens the wallet. A `set` that changes something asks for it
  // again on standard input, so the runs below pass "pw\n" as well.
  std::vector<std::string> open_options(const std::string &file)
  {
    return joined(offline_options(), {"--wallet-file=" + file, "--password=pw"});
  }
}

TEST(shell_settings_program, listing_of_a_new_wallet_and_a_change_that_survives_a_restart)
{
  scratch tmp;
  const std::string file = tmp / "w";
  // The `set` command is handed over with the creation, so this listing comes from the run that
  // made the wallet and not from a later opening.
  const outcome created = generate_wallet(offline_options(), file, "set");
  ASSERT_EQ(0, created.rc) << created.out << created.err;
  std::vector<std::string> expected = new_wallet_listing;
  const std::vector<std::string> listing = listing_in(created.out);
  // Must stop the test on failure, because the loop below uses `listing[i]` for each of the 38
  // expected lines.
  ASSERT_EQ(38u, listing.size()) << created.out;
  // A new wallet starts scanning at the height the wallet estimates for today.
  for (std::size_t i = 0; i < expected.size(); ++i)
  {
    // The 26 compared characters include the space after the name. This line depends on the day of
    // the run and is left out; the in-process test sets the height to 0 instead.
    if (expected[i].compare(0, 26, "refresh-from-block-height ") != 0)
    {
      EXPECT_EQ(expected[i], listing[i]);
    }
  }

  // Each run_cli call is a separate run of the program, so the keys file is the only way the new
  // priority can reach the next one. The unit change that follows must also keep the priority when
  // it rewrites that file.
  outcome o = run_cli(joined(open_options(file), {"set", "priority", "normal"}), "pw\n");
  ASSERT_EQ(0, o.rc) << o.out << o.err;
  o = run_cli(joined(open_options(file), {"set", "unit", "millicorvan"}), "pw\n");
  ASSERT_EQ(0, o.rc) << o.out << o.err;

  // No input is given: listing the settings asks for no password.
  o = run_cli(joined(open_options(file), {"set"}));
  ASSERT_EQ(0, o.rc) << o.out << o.err;
  const std::vector<std::string> after = listing_in(o.out);
  ASSERT_EQ(38u, after.size()) << o.out;
  // The positions are those of the expected listing above: 7 for priority, 9 for the unit, 12 and
  // 24 for the two amounts.
  EXPECT_EQ("priority = 2 (normal)", after[7]);
  EXPECT_EQ("unit = millicorvan", after[9]);
  // Amounts follow the unit, which the keys file kept.
  EXPECT_EQ("min-outputs-value = 0.000000000", after[12]);
  // The largest 64-bit number again, now with 9 digits after the point instead of 12: the same
  // stored value, printed in the new unit.
  EXPECT_EQ("ignore-outputs-above = 18446744073.709551615", after[24]);
}

TEST(shell_settings_program, a_wrong_password_leaves_the_export_format)
{
  scratch tmp;
  const std::string file = tmp / "w";
  ASSERT_EQ(0, generate_wallet(offline_options(), file).rc);
  // The option given to open the wallet holds the right password; only the answer to the setter's
  // own prompt is wrong.
  outcome o = run_cli(joined(open_options(file), {"set", "export-format", "ascii"}), "wrong\n");
  EXPECT_NE(std::string::npos, o.out.find("Error: invalid password")) << o.out;
  // A new run knows only what the keys file holds. Within one shell the listing already shows
  // "ascii" after a wrong password, but that value was never written, so here the format is
  // binary.
  o = run_cli(joined(open_options(file), {"set"}));
  EXPECT_NE(std::string::npos, o.out.find("\nexport-format = binary\n")) << o.out;

  // The same command with the right password is the counterpart: now the format is saved, and the
  // next run finds it.
  o = run_cli(joined(open_options(file), {"set", "export-format", "ascii"}), "pw\n");
  EXPECT_EQ(std::string::npos, o.out.find("Error")) << o.out;
  o = run_cli(joined(open_options(file), {"set"}));
  EXPECT_NE(std::string::npos, o.out.find("\nexport-format = ascii\n")) << o.out;
}

}  // namespace simplewallet_settings_test
