// The node options the core registers, their order, texts, types and
// defaults, and what the command line makes of them before start-up.
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/program_options.hpp>

#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/command_line.h"
#include "common/util.h"
#include "core_rig.h"
#include "cryptonote_core/cryptonote_core_options.h"
#include "debug_lock_sleep.h"

namespace cryptonote
{
  // Compares hand-written tables with what core::init_options registers and with what parsing an
  // argument list yields. Control runs in two stages: parse_core_options turns arguments into a
  // variables_map, then handle_command_line applies that map to a freshly built core, whose fields
  // are read back through an access struct under this tag. The table of node options and the list
  // of later names serve several tests, so a change to the registered options has to be made in
  // them and in the tables of defaults. No test calls init, so the cores here are examined only in
  // their state before start-up.
  struct core_options_tag;

  // A tag of its own keeps this specialisation apart from the one core_maker.h defines for
  // core_rig_tag, which reaches this file through core_rig.h; sharing a tag would define the same
  // struct twice. The string getters return references into the core, so they are valid only while
  // that core lives.
  template <>
  struct core_test_access<core_options_tag>
  {
    static const std::string &data_dir(const core &c) { return c.data_dir; }
    static const std::string &checkpoints_path(const core &c) { return c.checkpoints_path; }
    static bool keep_downloaded_blocks(const core &c) { return c.keep_downloaded_blocks; }
    static uint64_t drop_download_height(const core &c) { return c.drop_download_height; }
    static bool offline(const core &c) { return c.offline; }
    static bool dns_checkpoints_disabled(const core &c) { return c.dns_checkpoints_disabled; }
    // The one writer here. It puts a core into the state of already having a network, which has to
    // happen before handle_command_line runs to have any effect on it.
    static void set_nettype(core &c, network_type n) { c.nettype = n; }
  };
}

namespace
{
namespace core_options_test
{
namespace
{
  namespace po = boost::program_options;
  using access = cryptonote::core_test_access<cryptonote::core_options_tag>;

  // Turns each run of spaces, newlines and tabs into one space and drops runs at either end, so "
  // a \n b " becomes "a b". The option library wraps and indents long descriptions in its help
  // output, so a plain search for the original text would miss them.
  std::string collapse_blanks(const std::string &text)
  {
    std::string out;
    bool blank = false;
    for (char c : text)
    {
      if (c == ' ' || c == '\n' || c == '\t')
      {
        // A blank is only remembered, not written. A trailing run therefore leaves nothing behind,
        // since no later character comes to turn it into a space.
        blank = true;
        continue;
      }
      // The test for an empty result drops a leading run; otherwise the text would begin with a
      // space.
      if (blank && !out.empty())
        out += ' ';
      blank = false;
      out += c;
    }
    return out;
  }

  struct option_row
  {
    const char *name;
    // A reference because std::type_info cannot be copied. The objects typeid refers to last until
    // the program ends, so the rows never dangle.
    const std::type_info &type;
    const char *description;
  };

  // The order of the rows is part of what is tested: row i is compared with the i-th registered
  // option. A new option must go in at its registered position, and the literal counts of 27 in
  // the tests must follow.
  const std::vector<option_row> &node_option_rows()
  {
    static const std::vector<option_row> rows = {
        {"data-dir", typeid(std::string), "Specify data directory"},
        {"test-drop-download", typeid(bool),
         "For net tests: in download, discard ALL blocks instead checking/saving them (very fast)"},
        {"test-drop-download-height", typeid(uint64_t),
         "Like test-drop-download but discards only after around certain height"},
        {"testnet", typeid(bool), "Run on testnet. The wallet must be launched with --testnet flag."},
        {"stagenet", typeid(bool), "Run on stagenet. The wallet must be launched with --stagenet flag."},
        {"regtest", typeid(bool), "Run in a regression testing mode."},
        {"regtest-hard-fork-version", typeid(uint64_t),
         "Regression-test fork version at height 1 (0 uses the existing latest-version default; requires "
         "--regtest)."},
        {"keep-fakechain", typeid(bool), "Don't delete any existing database when in fakechain mode."},
        {"fixed-difficulty", typeid(cryptonote::difficulty_type), "Fixed difficulty used for testing."},
        {"enforce-dns-checkpointing", typeid(bool), "checkpoints from DNS server will be enforced"},
        {"prep-blocks-threads", typeid(uint64_t), "Max number of threads to use when preparing block hashes in groups."},
        {"fast-block-sync", typeid(uint64_t), "Sync up most of the way by using embedded, known block hashes."},
        {"show-time-stats", typeid(uint64_t), "Show time-stats when processing blocks/txs and disk synchronization."},
        {"block-sync-size", typeid(uint64_t),
         "How many blocks to sync at once during chain synchronization (0 = adaptive)."},
        {"check-updates", typeid(std::string), "Check for new versions of corvan: [disabled|notify|download|update]"},
        {"fluffy-blocks", typeid(bool), "Relay blocks as fluffy blocks (obsolete, now default)"},
        {"test-dbg-lock-sleep", typeid(int),
         "Sleep time in ms, defaults to 0 (off), used to debug before/after locking mutex. Values 100 to 1000 are "
         "good for tests."},
        {"offline", typeid(bool), "Do not listen for peers, nor connect to any"},
        {"disable-dns-checkpoints", typeid(bool), "Do not retrieve checkpoints from DNS"},
        {"block-download-max-size", typeid(uint64_t),
         "Set maximum size of block download queue in bytes (0 for default)"},
        {"sync-pruned-blocks", typeid(bool), "Allow syncing from nodes with only pruned blocks"},
        {"max-txpool-weight", typeid(uint64_t), "Set maximum txpool weight in bytes."},
        {"block-notify", typeid(std::string),
         "Run a program for each new block, '%s' will be replaced by the block hash"},
        {"prune-blockchain", typeid(bool), "Prune blockchain"},
        {"reorg-notify", typeid(std::string),
         "Run a program for each reorg, '%s' will be replaced by the split height, '%h' will be replaced by the new "
         "blockchain height, '%n' will be replaced by the number of new blocks in the new chain, and '%d' will be "
         "replaced by the number of blocks discarded from the old chain"},
        {"block-rate-notify", typeid(std::string),
         "Run a program when the block rate undergoes large fluctuations. This might be a sign of large amounts of "
         "hash rate going on and off the TessaldoVarnick network, and thus be of potential interest in predicting "
         "attacks. %t will be replaced by the number of minutes for the observation window, %b by the number of "
         "blocks observed within that window, and %e by the number of blocks that was expected in that window. It "
         "is suggested that this notification is used to automatically increase the number of confirmations "
         "required before a payment is acted upon."},
        {"keep-alt-blocks", typeid(bool), "Keep alternative blocks on restart"},
    };
    return rows;
  }

  // Names expected directly after the node options, in this order. Their texts are not compared;
  // of these ten, only the two store options also have their defaults checked.
  const std::vector<std::string> later_option_names = {
      "extra-messages-file",         "start-mining",
      "mining-threads",              "bg-mining-enable",
      "bg-mining-ignore-battery",    "bg-mining-min-idle-interval",
      "bg-mining-idle-threshold",    "bg-mining-miner-target",
      "db-sync-mode",                "db-salvage"};

  TEST(core_options, the_node_options_come_in_their_order_with_their_texts_then_the_miners_and_the_stores)
  {
    po::options_description desc;
    cryptonote::core::init_options(desc);

    const std::vector<option_row> &rows = node_option_rows();
    ASSERT_EQ(rows.size(), 27u);
    // Fatal on purpose: the loops below index desc.options() up to 27 + 10 - 1 = 36, which is in
    // range only once this count holds.
    ASSERT_EQ(desc.options().size(), rows.size() + later_option_names.size());
    for (size_t i = 0; i < rows.size(); ++i)
    {
      const po::option_description &option = *desc.options()[i];
      EXPECT_EQ(option.long_name(), rows[i].name) << "at " << i;
      EXPECT_EQ(option.description(), rows[i].description) << rows[i].name;
    }
    for (size_t i = 0; i < later_option_names.size(); ++i)
      EXPECT_EQ(desc.options()[rows.size() + i]->long_name(), later_option_names[i]);

    // The help output shows them in the same order, each with its text.
    std::ostringstream help;
    help << desc;
    const std::string text = collapse_blanks(help.str());
    // Where the next search begins. It only moves forward, so an option printed earlier than its
    // place in the table is not found and is reported as out of order.
    size_t at = 0;
    for (const option_row &row : rows)
    {
      // The trailing space makes the match cover a whole name: "--test-drop-download " cannot
      // match inside "--test-drop-download-height". It relies on the collapsed text, where a line
      // break after a long name has become a space too.
      const size_t name_at = text.find(std::string("--") + row.name + " ", at);
      ASSERT_NE(name_at, std::string::npos) << row.name << " missing or out of order in:\n" << help.str();
      // The description is collapsed the same way as the help text, and the search starts at the
      // name, so an equal text printed before the name does not count.
      const size_t text_at = text.find(collapse_blanks(row.description), name_at);
      ASSERT_NE(text_at, std::string::npos) << row.name << "'s text in:\n" << help.str();
      at = name_at + 1;
    }
    for (const std::string &name : later_option_names)
    {
      const size_t name_at = text.find("--" + name + " ", at);
      ASSERT_NE(name_at, std::string::npos) << name << " missing or out of order";
      at = name_at + 1;
    }
  }

  // Renders a parsed value as text, so that one table can hold defaults of different types.
  // any_cast needs the exact type held, hence a branch for each; a type without a branch yields
  // the marker at the end, which equals no expected default and so fails the comparison instead of
  // throwing.
  std::string value_text(const po::variable_value &v)
  {
    const boost::any &a = v.value();
    if (a.type() == typeid(bool))
      return boost::any_cast<bool>(a) ? "true" : "false";
    if (a.type() == typeid(uint64_t))
      return std::to_string(boost::any_cast<uint64_t>(a));
    if (a.type() == typeid(int))
      return std::to_string(boost::any_cast<int>(a));
    if (a.type() == typeid(std::string))
      return boost::any_cast<std::string>(a);
    if (a.type() == typeid(cryptonote::difficulty_type))
      return boost::any_cast<cryptonote::difficulty_type>(a).str();
    return "<another type>";
  }

  // The value table leaves out fluffy-blocks and the mining options. The type check further down
  // runs over the node option table instead, so it does cover fluffy-blocks.
  TEST(core_options, every_option_has_its_type_and_its_default_when_not_given)
  {
    const po::variables_map vm = core_test::parse_core_options({});
    // The data folder's default is computed, because it depends on the machine and user running
    // the test; the others are fixed texts in the form value_text produces.
    const std::vector<std::pair<const char *, std::string>> defaults = {
        {"data-dir", tools::get_default_data_dir()},
        {"test-drop-download", "false"},
        {"test-drop-download-height", "0"},
        {"testnet", "false"},
        {"stagenet", "false"},
        {"regtest", "false"},
        {"regtest-hard-fork-version", "0"},
        {"keep-fakechain", "false"},
        {"fixed-difficulty", "0"},
        {"enforce-dns-checkpointing", "false"},
        {"prep-blocks-threads", "4"},
        {"fast-block-sync", "0"},
        {"show-time-stats", "0"},
        {"block-sync-size", "0"},
        {"check-updates", "notify"},
        {"test-dbg-lock-sleep", "0"},
        {"offline", "false"},
        {"disable-dns-checkpoints", "false"},
        {"block-download-max-size", "0"},
        {"sync-pruned-blocks", "false"},
        {"max-txpool-weight", "648000000"},
        {"block-notify", ""},
        {"prune-blockchain", "false"},
        {"reorg-notify", ""},
        {"block-rate-notify", ""},
        {"keep-alt-blocks", "false"},
        {"db-sync-mode", "fast:async:250000000bytes"},
        {"db-salvage", "false"},
    };
    for (const auto &d : defaults)
    {
      // Looking up an absent name in a variables_map gives an empty value rather than an error, so
      // presence is settled first.
      ASSERT_EQ(vm.count(d.first), 1u) << d.first;
      // Equal text alone would not tell a default from the same value given by the user;
      // defaulted() does.
      EXPECT_TRUE(vm[d.first].defaulted()) << d.first;
      EXPECT_EQ(value_text(vm[d.first]), d.second) << d.first;
    }
    for (const option_row &row : node_option_rows())
      EXPECT_EQ(vm[row.name].value().type(), row.type) << row.name;
    // Only whether the obsolete switch was given counts.
    EXPECT_TRUE(vm["fluffy-blocks"].defaulted());
    EXPECT_FALSE(core_test::parse_core_options({"--fluffy-blocks"})["fluffy-blocks"].defaulted());
  }

  // The host registers testnet before the core does, with another type and text, so the surviving
  // description shows whose registration won.
  TEST(core_options, a_name_the_description_already_holds_keeps_its_first_registration)
  {
    po::options_description desc;
    desc.add_options()("testnet", po::value<std::string>(), "the host's own");
    cryptonote::core::init_options(desc);
    // Still 37 options in all: the core's own testnet was skipped, not added beside the host's,
    // which would make 38.
    ASSERT_EQ(desc.options().size(), 27u + later_option_names.size());
    EXPECT_EQ(desc.find("testnet", false).description(), "the host's own");
    EXPECT_EQ(desc.find("stagenet", false).description(),
              "Run on stagenet. The wallet must be launched with --stagenet flag.");
  }

  // The prefix picks the base: "0x10" is 16, "010" is octal and gives 8, and "1000" stays decimal.
  // The largest value accepted here is 2^128 - 1, far beyond 64 bits, which is why the results are
  // compared as text.
  TEST(core_options, fixed_difficulty_takes_the_decimal_hex_and_octal_forms_and_refuses_others)
  {
    const struct
    {
      const char *text;
      const char *value;
    } forms[] = {{"1", "1"},
                 {"1000", "1000"},
                 {"0x10", "16"},
                 {"0X1f", "31"},
                 {"010", "8"},
                 {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455"}};
    for (const auto &f : forms)
      EXPECT_EQ(value_text(core_test::parse_core_options({"--fixed-difficulty", f.text})["fixed-difficulty"]),
                f.value)
          << f.text;
    // "08" is refused because its leading zero selects octal, where 8 is no digit. "12abc" and
    // "0x1g" show that a valid beginning is not enough: the whole text must parse.
    for (const char *bad : {"ten", "12abc", "0x1g", "08", "1.5"})
      EXPECT_THROW(core_test::parse_core_options({"--fixed-difficulty", bad}), po::invalid_option_value) << bad;
    // Giving the option twice is an error, so neither value silently wins.
    EXPECT_THROW(core_test::parse_core_options({"--fixed-difficulty", "1", "--fixed-difficulty", "2"}), po::error);
  }

  TEST(core_options, the_data_folder_takes_the_networks_element_also_below_a_folder_the_user_named)
  {
    const std::string home = tools::get_default_data_dir();
    // "D" and "D/" both lead to "D/testnet", so a trailing slash is not doubled. The pairs of
    // switches are accepted at this stage because only the folder is asked for;
    // handle_command_line is what rejects conflicting networks.
    const struct
    {
      std::vector<std::string> args;
      std::string data_dir;
    } cases[] = {
        {{"--data-dir", "D", "--stagenet"}, "D/stagenet"},
        {{"--stagenet"}, home + "/stagenet"},
        {{"--data-dir", "D", "--testnet"}, "D/testnet"},
        {{"--data-dir", "D/", "--testnet"}, "D/testnet"},
        {{"--data-dir", "D", "--regtest"}, "D/fake"},
        {{"--regtest"}, home + "/fake"},
        {{"--data-dir", "D"}, "D"},
        {{}, home},
        // A fake network with a second switch: the first element wins.
        {{"--data-dir", "D", "--regtest", "--testnet"}, "D/testnet"},
        {{"--data-dir", "D", "--regtest", "--stagenet"}, "D/stagenet"},
    };
    for (const auto &c : cases)
    {
      const po::variables_map vm = core_test::parse_core_options(c.args);
      EXPECT_EQ(command_line::get_arg(vm, cryptonote::arg_data_dir), c.data_dir);
    }
  }

  // The command line alone, as start-up hands it over, on a core that has
  // no chain yet: nothing here reaches the store.
  TEST(core_options, the_command_line_sets_the_cores_switches_and_the_network)
  {
    // Without this flag the logging library ends the whole process on a fatal log line, taking the
    // remaining tests with it.
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    struct case_t
    {
      std::vector<std::string> args;
      cryptonote::network_type nettype;
      std::string data_dir;
    };
    const case_t cases[] = {
        {{"--data-dir", "D", "--testnet"}, cryptonote::TESTNET, "D/testnet"},
        {{"--data-dir", "D", "--stagenet"}, cryptonote::STAGENET, "D/stagenet"},
        {{"--data-dir", "D", "--regtest"}, cryptonote::FAKECHAIN, "D/fake"},
        {{"--data-dir", "D"}, cryptonote::MAINNET, "D"},
    };
    for (const case_t &c : cases)
    {
      // A new core for each case, so no field set by one command line can be mistaken for the
      // result of the next.
      cryptonote::core core(nullptr);
      ASSERT_TRUE(core.handle_command_line(core_test::parse_core_options(c.args)));
      EXPECT_EQ(core.get_nettype(), c.nettype);
      EXPECT_EQ(access::data_dir(core), c.data_dir);
      // The checkpoint file and the built-in checkpoints are the main
      // network's alone.
      if (c.nettype == cryptonote::MAINNET)
        EXPECT_EQ(access::checkpoints_path(core), "D/checkpoints.json");
      else
        EXPECT_EQ(access::checkpoints_path(core), "");
      // This field is the inverse of its switch: without --test-drop-download it is true, and the
      // core below, which gets the switch, has it false.
      EXPECT_TRUE(access::keep_downloaded_blocks(core));
      EXPECT_EQ(access::drop_download_height(core), 0u);
      EXPECT_FALSE(access::offline(core));
      EXPECT_FALSE(access::dns_checkpoints_disabled(core));
    }

    // The counterpart of the cases above: each switch is given, so each field must leave the value
    // it had there. The height 77 differs from the default 0, which shows the number itself is
    // carried over.
    cryptonote::core core(nullptr);
    ASSERT_TRUE(core.handle_command_line(core_test::parse_core_options(
        {"--testnet", "--test-drop-download", "--test-drop-download-height", "77", "--offline",
         "--disable-dns-checkpoints"})));
    EXPECT_FALSE(access::keep_downloaded_blocks(core));
    EXPECT_EQ(access::drop_download_height(core), 77u);
    EXPECT_TRUE(access::offline(core));
    EXPECT_TRUE(access::dns_checkpoints_disabled(core));
  }

  TEST(core_options, the_lock_sleep_for_tests_is_set_from_the_command_line_and_never_negative)
  {
    // The value is joined with "=" so that "-5" is read as the option's value and not as an option
    // of its own. A negative time becomes 0, not a huge unsigned number.
    const struct
    {
      const char *arg;
      unsigned ms;
    } cases[] = {{"--test-dbg-lock-sleep=3", 3}, {"--test-dbg-lock-sleep=-5", 0}, {"--test-dbg-lock-sleep=0", 0}};
    for (const auto &c : cases)
    {
      // The sleep time is shared by the whole process, not held by a core. Starting from 77 proves
      // that a result of 0 was written by the call and not merely left over.
      larch::debug::lock_sleep = 77;
      cryptonote::core core(nullptr);
      ASSERT_TRUE(core.handle_command_line(core_test::parse_core_options({"--testnet", c.arg})));
      EXPECT_EQ(larch::debug::lock_sleep.load(), c.ms) << c.arg;
    }
    // Puts the shared value back to off, so that tests run later in this process do not sleep
    // around their locks.
    larch::debug::lock_sleep = 0;
  }

  // The reasons are compared word for word, so rewording a message in the core means changing this
  // table too. The fork version is refused in two ways: 3 because --regtest is absent, 17 because
  // it is out of range even with it.
  TEST(core_options, network_switches_that_conflict_throw_their_reason)
  {
    const struct
    {
      std::vector<std::string> args;
      const char *what;
    } cases[] = {
        {{"--testnet", "--stagenet"}, "More than one network type argument was specified"},
        {{"--testnet", "--regtest"}, "More than one network type argument was specified"},
        {{"--regtest-hard-fork-version", "3"}, "--regtest-hard-fork-version requires --regtest"},
        {{"--regtest", "--regtest-hard-fork-version", "17"},
         "Regression-test fork version is outside the supported range"},
    };
    for (const auto &c : cases)
    {
      cryptonote::core core(nullptr);
      // Parsing happens inside the try as well, but the option library's errors derive from
      // std::logic_error. They pass this handler by and fail the test, so a parse error cannot
      // pass for a network conflict.
      try
      {
        core.handle_command_line(core_test::parse_core_options(c.args));
        ADD_FAILURE() << c.what << ": nothing thrown";
      }
      catch (const std::runtime_error &e)
      {
        EXPECT_STREQ(e.what(), c.what);
      }
    }
    // A core that start-up already set to a fake network keeps it, and the
    // switches are not weighed against each other.
    cryptonote::core core(nullptr);
    // Must come before handle_command_line. The same two switches make a core without this setting
    // throw, as the first case above shows.
    access::set_nettype(core, cryptonote::FAKECHAIN);
    ASSERT_TRUE(core.handle_command_line(core_test::parse_core_options({"--testnet", "--stagenet"})));
    EXPECT_EQ(core.get_nettype(), cryptonote::FAKECHAIN);
  }

  // A default-constructed map holds no options at all, not even defaults, so the first value asked
  // for is empty and its cast throws. Callers must pass a map parsed against the options
  // init_options registers.
  TEST(core_options, a_command_line_without_the_cores_options_throws_the_option_librarys_cast_error)
  {
    cryptonote::core core(nullptr);
    EXPECT_THROW(core.handle_command_line(po::variables_map()), boost::bad_any_cast);
  }
}
}  // namespace core_options_test
}
