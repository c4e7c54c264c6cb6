/*
 * Checks the shell object with no wallet open: its command table, help texts, log settings, exit
 * words and the wrapper around command handlers, plus the free formatting helpers next to it.
 * Commands enter as word lists through process_command, and their text is caught by swapping the
 * buffer behind std::cout. The tester reaches the shell's inner state and adds commands where a
 * test needs known texts or a handler that throws. Tests build their own shells, so such additions
 * stay local, but the log categories belong to the process and have to be put back by the test
 * that changes them.
 */
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "misc_log_ex.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"

namespace simplewallet_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  // Collects what the shell writes to standard output while it lives.
  class captured_stdout
  {
  public:
    // Installing the new buffer returns the old one, which is kept for the destructor. This relies
    // on m_buffer being declared before m_old: it must exist by the time its buffer is handed to
    // std::cout.
    captured_stdout() : m_old(std::cout.rdbuf(m_buffer.rdbuf())) {}
    // Runs before the members are destroyed, so std::cout is not left pointing at a dead buffer.
    // Nested captures have to end in reverse order.
    ~captured_stdout() { std::cout.rdbuf(m_old); }
    std::string text() const { return m_buffer.str(); }
    // Empty lines inside the text count, but the newline at the very end adds none: "a\n\n" gives
    // "a" and one empty line.
    std::vector<std::string> lines() const
    {
      std::vector<std::string> out;
      std::istringstream in(m_buffer.str());
      std::string line;
      while (std::getline(in, line))
        out.push_back(line);
      return out;
    }

  private:
    std::ostringstream m_buffer;
    std::streambuf *m_old;
  };

  // Runs one command and returns its output. If the command throws, result stays as it was and the
  // capture is still undone.
  std::string run(simple_wallet &shell, const std::vector<std::string> &words, bool *result = nullptr)
  {
    captured_stdout out;
    const bool r = shell.process_command(words);
    if (result)
      *result = r;
    return out.text();
  }
}

TEST(simple_wallet, starts_with_no_wallet_and_the_idle_defaults)
{
  simple_wallet shell;
  simple_wallet_tester t(shell);
  // The commands of the table built so far, in the table's byte order.
  const std::vector<std::string> names = {
      "account", "address", "address_book", "apropos", "award_miner_nft", "balance", "bc_height", "buy_founder_nft",
      "check_reserve_proof", "check_spend_proof", "check_tx_key", "check_tx_proof", "donate", "encrypted_seed",
      "exchange_multisig_keys", "export_key_images", "export_multisig_info", "export_outputs",
      "export_raw_multisig_tx", "export_transfers", "fee", "freeze", "frozen", "get_description", "get_reserve_proof",
      "get_spend_proof", "get_tx_key", "get_tx_note", "get_tx_proof", "help", "hw_key_images_sync", "hw_reconnect",
      "import_key_images", "import_multisig_info", "import_outputs", "incoming_transfers", "integrated_address",
      "is_output_spent", "lock", "make_multisig", "mark_output_spent", "mark_output_unspent", "mms", "mms auto_config",
      "mms config_checksum", "mms delete", "mms export", "mms info", "mms init", "mms list", "mms next", "mms note",
      "mms receive", "mms send", "mms send_signer_config", "mms set", "mms show", "mms signer",
      "mms start_auto_config", "mms stop_auto_config", "mms sync", "mms transfer", "net_stats", "password",
      "payment_id", "payments", "prepare_multisig", "print_ring", "public_nodes", "refresh", "rescan_bc",
      "rescan_spent", "restore_height", "rpc_payment_info", "save", "save_bc", "save_known_rings", "save_watch_only",
      "scan_tx", "seed", "set", "set_daemon", "set_description", "set_log", "set_ring", "set_tx_key", "set_tx_note",
      "show_qr_code", "show_transfer", "show_transfers", "sign", "sign_multisig", "sign_transfer", "spendkey",
      "start_mining", "start_mining_for_rpc", "status", "stop_mining", "stop_mining_for_rpc", "submit_multisig",
      "submit_transfer", "sweep_account", "sweep_all", "sweep_below", "sweep_single", "sweep_unmixable", "thaw",
      "transfer", "unset_ring", "unspent_outputs", "verify", "version", "viewkey", "wallet_info", "welcome"};
  // Compares the full list, so a command that is added, dropped or out of order fails here. A
  // space sorts before letters and the underscore, which puts the "mms ..." names right behind
  // "mms". The exit words are not in the table.
  EXPECT_EQ(names, t.command_names());
  EXPECT_TRUE(t.idle_run());
  EXPECT_FALSE(t.in_command());
  EXPECT_FALSE(t.auto_refresh_enabled());
  EXPECT_FALSE(t.in_manual_refresh());
  EXPECT_FALSE(t.suspend_rpc_payment_mining());
  EXPECT_EQ(-1.0f, t.rpc_payment_hash_rate());
  EXPECT_EQ(boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)), t.last_rpc_payment_mining_time());
  const unsigned char *key = reinterpret_cast<const unsigned char *>(&t.recovery_key());
  for (std::size_t i = 0; i < 32; ++i)
    ASSERT_EQ(0, key[i]);

  // One second, as the intervals are in microseconds.
  EXPECT_EQ(1000000u, t.inactivity_checker().interval_us);
  EXPECT_EQ(0u, t.refresh_checker().last_run_us);
  struct range_t
  {
    const cryptonote::periodic_check &slot;
    uint64_t low, high;
  } ranges[] = {
    {t.refresh_checker(), 80000000, 100000000},
    {t.mms_checker(), 90000000, 110000000},
    {t.rpc_payment_checker(), 90000000, 115000000},
  };
  // These intervals have no fixed value, so both ends of a range are checked as allowed values,
  // for instance 80 to 100 seconds for the refresh.
  for (const auto &r : ranges)
  {
    EXPECT_GE(r.slot.interval_us, r.low);
    EXPECT_LE(r.slot.interval_us, r.high);
  }
}

TEST(simple_wallet, draws_uniformly_within_the_bound)
{
  // The bound itself can be drawn, so a bound of 0 leaves 0 as the one result.
  EXPECT_EQ(0u, cryptonote::uniform_up_to(0));
  bool seen[3] = {false, false, false};
  // With three equally likely values, the chance that 200 draws miss one is about 2 in 10^35, so
  // the check does not fail by bad luck.
  for (int i = 0; i < 200; ++i)
  {
    const uint64_t v = cryptonote::uniform_up_to(2);
    // Fatal, because v indexes an array of three next.
    ASSERT_LE(v, 2u);
    seen[v] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
  // The full range has no rejection threshold at all.
  cryptonote::uniform_up_to(~static_cast<uint64_t>(0));
}

TEST(simple_wallet, help_without_words_prints_the_overview)
{
  simple_wallet shell;
  captured_stdout out;
  shell.process_command({"help"});
  const std::vector<std::string> lines = out.lines();
  // Fatal, because fixed positions up to 21 are read below.
  ASSERT_EQ(23u, lines.size());
  int empty = 0;
  for (const std::string &l : lines)
    empty += l.empty();
  EXPECT_EQ(5, empty);
  EXPECT_EQ("Important commands:", lines[1]);
  EXPECT_EQ("\"welcome\" - Show welcome message.", lines[3]);
  // The overview names exit although the table has no such command; the handler for unknown words
  // deals with it.
  EXPECT_EQ("\"exit\" - Exit wallet.", lines[19]);
  EXPECT_EQ("\"donate <amount>\" - Donate CVN to the development team.", lines[21]);
}

TEST(simple_wallet, help_texts_of_commands)
{
  simple_wallet shell;
  simple_wallet_tester t(shell);
  // A multi-line usage and two help-only names that sort among the others.
  t.add_command("account", [](simple_wallet &) { return true; }, "account\n  account new <label>",
                "Manage accounts.\nSecond line.");
  // The table already has "mms" and "mms init". Adding a name again replaces its entry, which is
  // how the expected texts below become the ones given here.
  t.add_command("mms", [](simple_wallet &) { return true; }, "mms [<subcommand>]", "The messaging system.");
  t.add_command("mms init", [](simple_wallet &) { return true; }, "mms init <m>/<n>", "Start a group.");

  // Help joins "mms" with the next word into one name, while words after another command such as
  // "account" are ignored. Apropos wants a command to match all the keywords, and it searches the
  // usage text too, as "<command>" shows. Command names are case sensitive, so "Exit" is unknown.
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
    {{"help", "version"},
     "Command usage: \n  version\n\nCommand description: \n  Returns version information\n\n"},
    {{"help", "account", "extra", "words"},
     "Command usage: \n  account\n  account new <label>\n\nCommand description: \n  Manage accounts.\n  Second line.\n\n"},
    {{"help", "mms", "init"}, "Command usage: \n  mms init <m>/<n>\n\nCommand description: \n  Start a group.\n\n"},
    {{"help", "nosuch"}, "Unknown command: nosuch\n"},
    {{"help", "mms", "nosuch"}, "Unknown command: mms nosuch\n"},
    {{"apropos"}, "Error: usage: apropos <keyword> [<keyword> ...]\n"},
    {{"apropos", "daemon", "nosuchword"}, "Error: No commands found mentioning keyword(s)\n"},
    {{"apropos", "version"}, "\n  version\n\n"},
    {{"apropos", "<command>", "help"}, "\n  help [<command> | all]\n\n"},
    {{"version"}, "TessaldoVarnick 'Basalt Lantern' (v0.18.5.4-unknown)\n"},
    {{"payment_id"},
     "Error: Error: Long payment IDs are obsolete.\n"
     "Error: Long payment IDs were not encrypted on the blockchain and would harm your privacy.\n"
     "Error: If the party you're sending to still requires a long payment ID, please notify them.\n"},
    {{"Exit"}, "Error: Unknown command 'Exit', try 'help'\n"},
  };
  // Wrong usage and unknown commands return true as well, since false would end the command loop.
  for (const auto &c : cases)
  {
    bool result = false;
    EXPECT_EQ(c.output, run(shell, c.words, &result)) << c.words[0] << " " << c.words.size();
    EXPECT_TRUE(result);
  }

  // "help all": every usage in the table's byte order, continuation lines
  // indented, the help-only names among the others.
  const std::string all = run(shell, {"help", "all"});
  // The continuation line has two spaces in its usage text and gets two more from the listing,
  // hence four.
  EXPECT_EQ(0u, all.find("Commands: \n  account\n    account new <label>\n  address "));
  EXPECT_NE(std::string::npos, all.find("\n  mms [<subcommand>]\n  mms auto_config <auto_config_token>\n"));
  EXPECT_NE(std::string::npos, all.find("\n  mms info\n  mms init <m>/<n>\n  mms list\n"));
  EXPECT_NE(std::string::npos, all.find("\n  mms transfer <transfer_command_arguments>\n  net_stats\n"));
  // The indent is also put after the last newline, which leaves a line of two spaces at the end.
  EXPECT_NE(std::string::npos, all.find("\n  version\n  viewkey\n  wallet_info\n  welcome\n  \n\n"));
}

TEST(simple_wallet, mms_help_takes_at_most_one_word)
{
  simple_wallet shell;
  simple_wallet_tester t(shell);
  t.add_command("mms init", [](simple_wallet &) { return true; }, "mms init <m>/<n>", "Start a group.");
  // One capture spans both calls, so the order of the two messages is checked as well. The
  // functions are called directly, with the words that would follow "help mms".
  captured_stdout out;
  shell.mms_help({"a", "b"});
  shell.mms_help({"init"});
  EXPECT_EQ("Error: Usage: help mms [<subcommand>]\n"
            "Command usage: \n  mms init <m>/<n>\n\nCommand description: \n  Start a group.\n\n",
            out.text());
}

// A false result tells the loop to stop. Further words do not change that, while "quit" and "Q"
// are ordinary unknown commands and the loop goes on.
TEST(simple_wallet, exit_words_end_the_loop_through_the_unknown_handler)
{
  simple_wallet shell;
  struct case_t
  {
    std::vector<std::string> words;
    bool result;
  } cases[] = {
    {{"exit"}, false}, {{"q"}, false}, {{"exit", "now"}, false}, {{"quit"}, true}, {{"Q"}, true},
  };
  for (const auto &c : cases)
  {
    // Starts as the opposite of what is expected, so a result that was not stored fails.
    bool result = !c.result;
    run(shell, c.words, &result);
    EXPECT_EQ(c.result, result) << c.words[0];
  }
}

TEST(simple_wallet, set_log_levels_and_categories)
{
  clog_configure("", false);
  simple_wallet shell;
  // A copy of the process-wide categories, needed for the restore at the end.
  const std::string before = clog_get_categories();
  // The order of the cases matters, since each prints the categories left by those before it.
  // Levels run from 0 to 4. 65536 does not fit 16 bits and leaves the preset of level 3 in place;
  // had it wrapped round to 0, the preset of level 0 would show. The last case changes nothing and
  // just prints what has built up.
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
    {{"set_log", "5"}, "Error: wrong number range, use: set_log <level>|{+,-,}<categories>\n"},
    // Leading zeros do not make a level a category text.
    {{"set_log", "000005"}, "Error: wrong number range, use: set_log <level>|{+,-,}<categories>\n"},
    {{"set_log", "0000003"}, std::string("New log categories: ") + clog_preset(3) + "\n"},
    {{"set_log", "0000000000065536"}, std::string("New log categories: ") + clog_preset(3) + "\n"},
    {{"set_log", "00000"}, std::string("New log categories: ") + clog_preset(0) + "\n"},
    {{"set_log", "a", "b"}, "Error: usage: set_log <level>|{+,-,}<categories>\n"},
    {{"set_log", "4"}, std::string("New log categories: ") + clog_preset(4) + "\n"},
    {{"set_log", "0"}, std::string("New log categories: ") + clog_preset(0) + "\n"},
    // Too large for 16 bits: a category text, which the log reads as an
    // invalid numeric level and leaves the rules alone.
    {{"set_log", "70000"}, std::string("New log categories: ") + clog_preset(0) + "\n"},
    {{"set_log", "+wallet:DEBUG"}, std::string("New log categories: ") + clog_preset(0) + ",wallet:DEBUG\n"},
    {{"set_log"}, std::string("New log categories: ") + clog_preset(0) + ",wallet:DEBUG\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.output, run(shell, c.words)) << c.words.size();
  // Other tests in the process log under these categories too.
  clog_set_categories(before.c_str());
}

TEST(simple_wallet, wrapped_handlers_stamp_activity_and_survive_throws)
{
  simple_wallet shell;
  simple_wallet_tester t(shell);
  // The three start as the opposite of what the handler should see.
  bool was_in_command = false;
  bool was_suspended = false;
  bool was_refreshing = true;
  t.add_command("boom",
                [&](simple_wallet &s) {
                  was_in_command = t.in_command();
                  // While both guards stand, payment mining is suspended and automatic refresh is
                  // off. The throw below unwinds them, and the checks after the command look for
                  // what they should have put back.
                  simple_wallet::idle_lock_scope scope(s);
                  simple_wallet::manual_refresh_mark mark(s);
                  was_suspended = t.suspend_rpc_payment_mining();
                  was_refreshing = t.auto_refresh_enabled();
                  throw std::runtime_error("boom");
                  // Not reached, but it gives the lambda its bool return type; with the throw
                  // alone the type would be void.
                  return true;
                },
                "boom", "Throws.");
  t.set_auto_refresh_enabled(true);
  // Marker values that show a change: the last run must go from 12345 to 0, and the activity time
  // must move on from 1.
  t.rpc_payment_checker().last_run_us = 12345;
  t.set_last_activity_time(1);

  // The exception passes through to the caller, so the wrapper has to clean up on the way out and
  // not after a normal return.
  EXPECT_THROW(shell.process_command({"boom"}), std::runtime_error);
  EXPECT_TRUE(was_in_command);
  EXPECT_TRUE(was_suspended);
  EXPECT_FALSE(was_refreshing);
  EXPECT_FALSE(t.in_command());
  EXPECT_TRUE(t.auto_refresh_enabled());
  EXPECT_FALSE(t.suspend_rpc_payment_mining());
  EXPECT_FALSE(t.in_manual_refresh());
  EXPECT_EQ(0u, t.rpc_payment_checker().last_run_us);
  EXPECT_GT(t.last_activity_time(), 1);
  // Taking the lock succeeds if the guard in the handler let go of it. It is released again so
  // that the mutex is not destroyed while held.
  ASSERT_TRUE(t.idle().try_lock());
  t.idle().unlock();
}

TEST(simple_wallet, empty_line_is_no_activity)
{
  simple_wallet shell;
  simple_wallet_tester t(shell);
  t.set_last_activity_time(1);
  bool result = false;
  EXPECT_EQ("", run(shell, {""}, &result));
  EXPECT_TRUE(result);
  // The marker is unchanged, so pressing return on an empty line does not count as use of the
  // wallet.
  EXPECT_EQ(1, t.last_activity_time());
}

TEST(console_helpers, time_spans)
{
  // A month is 30.5 days (30.5 * 86400 = 2635200) and a year 365.25 days. Units are cut off, not
  // rounded: one second short of a year is 11.97 months and gives 11. The unit keeps its plural
  // even for 1.
  const uint64_t month_start = 2635200, year = 31557600;
  struct case_t
  {
    uint64_t seconds;
    const char *text;
  } cases[] = {
    {0, "0 seconds"},
    {59, "59 seconds"},
    {60, "1 minutes"},
    {3599, "59 minutes"},
    {3600, "1 hours"},
    {86399, "23 hours"},
    {86400, "1 days"},
    {month_start - 1, "30 days"},
    {month_start, "1 months"},
    {year - 1, "11 months"},
    {year, "a long time"},
    {~static_cast<uint64_t>(0), "a long time"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.text, cryptonote::get_human_readable_timespan(c.seconds)) << c.seconds;
}

// The list puts a star before the highlighted index, and the bar of 79 places marks where the
// heights lie relative to the highest. Height 10 lands on place 9 when the highest is 80, but on
// place 4 when 160 raises it. A highlight past the end stars nothing, and a highest of 0 leaves
// the bar blank.
TEST(console_helpers, ring_member_rendering)
{
  struct case_t
  {
    std::vector<uint64_t> heights;
    uint64_t highest;
    size_t highlight;
    std::string list;
    std::vector<std::pair<size_t, char>> marks;
  } cases[] = {
    {{10, 20, 40}, 80, 1, " 10 *20 40", {{9, 'o'}, {19, '*'}, {39, 'o'}}},
    // A value above the given highest raises it; the value equal to it marks nothing.
    {{10, 20, 160}, 80, 0, " *10 20 160", {{4, '*'}, {9, 'o'}}},
    {{5}, 0, 3, " 5", {}},
    {{0, 0}, 0, 0, " *0 0", {}},
    {{}, 10, 0, "", {}},
  };
  for (const auto &c : cases)
  {
    const auto r = simple_wallet::render_ring_members(c.heights, c.highest, c.highlight);
    EXPECT_EQ(c.list, r.first);
    std::string bar(79, '_');
    for (const auto &m : c.marks)
      bar[m.first] = m.second;
    EXPECT_EQ(bar, r.second) << c.list;
  }
}

TEST(console_helpers, priorities_indices_and_daemon_replies)
{
  EXPECT_EQ("default, unimportant, normal, elevated, priority", cryptonote::join_priority_strings(", "));
  EXPECT_EQ("defaultunimportantnormalelevatedpriority", cryptonote::join_priority_strings(""));
  EXPECT_EQ("", cryptonote::format_subaddress_indices({}));
  // Sorted as numbers, whatever order they are given in; as text, 10 would come before 2.
  EXPECT_EQ("0, 2, 10", cryptonote::format_subaddress_indices({10, 2, 0}));

  // Whether a reply came is looked at before its status, so "OK" without a reply is still a lost
  // connection. An empty text means success, and an unfamiliar status is passed on as it is.
  struct case_t
  {
    bool received;
    const char *status;
    const char *text;
  } cases[] = {
    {false, "OK", "possibly lost connection to daemon"},
    {true, "BUSY", "daemon is busy. Please try again later."},
    {true, "OK", ""},
    {true, "Failed", "Failed"},
    // Every daemon reply carries a status; an empty one never came.
    {true, "", "possibly lost connection to daemon"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.text, cryptonote::interpret_rpc_response(c.received, c.status)) << c.status;
}

#ifndef NDEBUG
// The checks on who holds the mutex are tested in builds without NDEBUG. EXPECT_DEATH runs its
// block in a child process, so the abort ends the child while the test goes on, and the text is
// matched against the child's error output.
TEST(simple_wallet_death, idle_mutex_is_not_reentrant)
{
  EXPECT_DEATH(
      {
        cryptonote::idle_mutex m;
        m.lock();
        m.lock();
      },
      "taken twice");
  // Unlocking a mutex that nobody took must end the process too.
  EXPECT_DEATH(
      {
        cryptonote::idle_mutex m;
        m.unlock();
      },
      "does not hold");
}
#endif

}  // namespace simplewallet_test
