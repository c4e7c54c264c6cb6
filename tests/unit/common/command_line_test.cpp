/*
 * Tests the command_line helpers on top of boost::program_options: registering typed descriptors,
 * reading values back, default texts in the help, and yes/no answers. The descriptors below are
 * shared by the tests; all_options registers them and parse turns a list of words into a
 * variables_map for get_arg and its companions. One option has a default that depends on two
 * switches, and the tests follow it through absent, switched and typed values. Refused
 * registrations are observed through the log.
 */
#include <gtest/gtest.h>

#include <boost/program_options/parsers.hpp>
#include <filesystem>

#include "common/command_line.h"
#include "common/i18n.h"
#include "log_records.h"
#include "qm_builder.h"

namespace po = boost::program_options;

namespace
{
namespace command_line_test
{
namespace
{
  const command_line::arg_descriptor<bool> arg_testnet = {"testnet", "Testnet", false, false};
  const command_line::arg_descriptor<bool> arg_stagenet = {"stagenet", "Stagenet", false, false};
  // Its descriptor default is true; as a switch it is still false unless given.
  const command_line::arg_descriptor<bool> arg_offline = {"offline", "Offline", true, false};
  const command_line::arg_descriptor<std::string> arg_daemon = {"daemon-address", "Daemon", "127.0.0.1:18081", false};
  // The last field is true here, and the option acts as one with no default: when it is absent,
  // has_arg is false and get_arg throws.
  const command_line::arg_descriptor<std::string> arg_login = {"daemon-login", "Login", "", true};
  // The two entries of this default are never seen in the tests below: an absent list reads as
  // empty.
  const command_line::arg_descriptor<std::vector<std::string>> arg_peers = {"add-peer", "Peers", {"a", "b"}, false};
  const command_line::arg_descriptor<int> arg_offset = {"offset", "Offset", -5, false};
  const command_line::arg_descriptor<unsigned int> arg_threads = {"max-concurrency", "Threads", 0, false};
  const command_line::arg_descriptor<std::uint16_t> arg_port = {"port", "Port", 18081, false};
  // Too large for 32 bits, so a narrowing on the way to the value or the help text would show.
  const command_line::arg_descriptor<std::uint64_t> arg_height = {"restore-height", "Height", 123456789012ull, false};
  const command_line::arg_descriptor<boost::multiprecision::uint128_t> arg_credits = {
    "credits", "Credits", boost::multiprecision::uint128_t(1) << 100, false};
  // The default depends on the two switches named here, and flags holds their values in the same
  // order. The function gets the folder and returns the one to use; testnet is looked at first and
  // so wins when both are set.
  const command_line::arg_descriptor<std::string, false, true, 2> arg_ringdb = {
    "shared-ringdb-dir", "Ring database", "/home/u/.shared-ringdb", {{&arg_testnet, &arg_stagenet}},
    [](std::array<bool, 2> flags, bool, std::string value) {
      if (flags[0])
        return (std::filesystem::path(value) / "testnet").string();
      if (flags[1])
        return (std::filesystem::path(value) / "stagenet").string();
      return value;
    },
    false};

  // Takes the words without a program name and puts "wallet" in front, because the boost parser
  // skips argv[0] and would otherwise swallow the first real option. The vector is taken by value
  // so that the insertion stays local.
  po::variables_map parse(const po::options_description &desc, std::vector<const char *> argv)
  {
    argv.insert(argv.begin(), "wallet");
    po::variables_map vm;
    po::store(po::parse_command_line(static_cast<int>(argv.size()), argv.data(), desc), vm);
    po::notify(vm);
    return vm;
  }

  po::options_description all_options()
  {
    po::options_description desc("test");
    command_line::add_arg(desc, arg_testnet);
    command_line::add_arg(desc, arg_stagenet);
    command_line::add_arg(desc, arg_offline);
    command_line::add_arg(desc, arg_daemon);
    command_line::add_arg(desc, arg_login);
    command_line::add_arg(desc, arg_peers);
    command_line::add_arg(desc, arg_offset);
    command_line::add_arg(desc, arg_threads);
    command_line::add_arg(desc, arg_port);
    command_line::add_arg(desc, arg_height);
    command_line::add_arg(desc, arg_credits);
    command_line::add_arg(desc, arg_ringdb);
    return desc;
  }
}

TEST(command_line, defaults_switches_and_lists)
{
  const po::options_description desc = all_options();
  const po::variables_map vm = parse(desc, {});
  // The switch is false when absent, whatever its descriptor's default says.
  EXPECT_FALSE(command_line::get_arg(vm, arg_offline));
  EXPECT_EQ(command_line::get_arg(vm, arg_daemon), "127.0.0.1:18081");
  // An option filled from its default still counts as present; is_arg_defaulted is what tells it
  // from a typed one.
  EXPECT_TRUE(command_line::has_arg(vm, arg_daemon));
  EXPECT_TRUE(command_line::is_arg_defaulted(vm, arg_daemon));
  EXPECT_FALSE(command_line::has_arg(vm, arg_login));
  // The absent option holds an empty value, and casting that to a string throws.
  EXPECT_THROW(command_line::get_arg(vm, arg_login), boost::bad_any_cast);
  EXPECT_TRUE(command_line::get_arg(vm, arg_peers).empty());
  EXPECT_EQ(command_line::get_arg(vm, arg_offset), -5);
  EXPECT_EQ(command_line::get_arg(vm, arg_height), 123456789012ull);
  EXPECT_EQ(command_line::get_arg(vm, arg_credits), boost::multiprecision::uint128_t(1) << 100);
  EXPECT_EQ(command_line::get_arg(vm, arg_ringdb), "/home/u/.shared-ringdb");

  // Help texts carry the default's text form.
  struct case_t
  {
    const char *name, *text;
  };
  // For the dependent option the help lists the plain folder and then the result for each switch
  // set alone. The text for credits is 2^100 written out in decimal.
  const case_t texts[] = {
    {"daemon-address", "127.0.0.1:18081"},
    {"offset", "-5"},
    {"port", "18081"},
    {"restore-height", "123456789012"},
    {"credits", "1267650600228229401496703205376"},
    {"shared-ringdb-dir",
     "/home/u/.shared-ringdb, /home/u/.shared-ringdb/testnet if 'testnet', /home/u/.shared-ringdb/stagenet if 'stagenet'"},
  };
  for (const case_t &c : texts)
  {
    const std::string shown = desc.find(c.name, false).format_parameter();
    // The opening "(=" and the closing bracket are part of the search, so a default that is cut
    // short or followed by something extra does not match.
    EXPECT_NE(shown.find(std::string("(=") + c.text + ")"), std::string::npos) << c.name << ": " << shown;
  }
  // A list shows no default, whatever its descriptor holds.
  EXPECT_EQ(desc.find("add-peer", false).format_parameter(), "arg");
}

TEST(command_line, typed_values_and_dependent_defaults)
{
  const po::options_description desc = all_options();
  {
    const po::variables_map vm = parse(desc, {"--stagenet", "--daemon-address", "127.0.0.1:18081", "--add-peer", "x"});
    EXPECT_TRUE(command_line::get_arg(vm, arg_stagenet));
    // Typed, even with the default's text: not defaulted.
    EXPECT_FALSE(command_line::is_arg_defaulted(vm, arg_daemon));
    EXPECT_EQ(command_line::get_arg(vm, arg_peers), std::vector<std::string>{"x"});
    EXPECT_EQ(command_line::get_arg(vm, arg_ringdb), "/home/u/.shared-ringdb/stagenet");
  }
  {
    // The switches are typed in the opposite order to show that the choice does not depend on
    // their place on the command line.
    const po::variables_map vm = parse(desc, {"--stagenet", "--testnet"});
    EXPECT_EQ(command_line::get_arg(vm, arg_ringdb), "/home/u/.shared-ringdb/testnet");
  }
  {
    // A typed folder is resolved too.
    const po::variables_map vm = parse(desc, {"--testnet", "--shared-ringdb-dir", "/data/rings"});
    EXPECT_EQ(command_line::get_arg(vm, arg_ringdb), "/data/rings/testnet");
  }
}

TEST(command_line, a_second_registration_is_refused_and_logged_once)
{
  common_test::log_records records("*:ERROR", {"console_handler", "net.http"});
  po::options_description desc("test");
  command_line::add_arg(desc, arg_daemon);
  command_line::add_arg(desc, arg_daemon);
  command_line::add_arg(desc, arg_daemon, false);
  // Both repeats are dropped, leaving one option, yet just one message is expected: the call that
  // passes false is refused silently.
  EXPECT_EQ(desc.options().size(), 1u);
  EXPECT_EQ(records.messages("console_handler"), std::vector<std::string>{"Argument already exists: daemon-address"});

  command_line::add_arg(desc, arg_testnet);
  command_line::add_arg(desc, arg_stagenet);
  command_line::add_arg(desc, arg_ringdb);
  command_line::add_arg(desc, arg_ringdb);
  // A repeat of the dependent option is logged under another category than the plain one above,
  // which is why the recorder is given both names.
  EXPECT_EQ(records.messages("net.http"), std::vector<std::string>{"Argument already exists: shared-ringdb-dir"});

  // Exact matching: a prefix of a registered name is a different option.
  const command_line::arg_descriptor<std::string> prefix = {"daemon", "Prefix", "", false};
  command_line::add_arg(desc, prefix);
  // The five are daemon-address, testnet, stagenet, shared-ringdb-dir and now daemon.
  EXPECT_EQ(desc.options().size(), 5u);
}

TEST(command_line, yes_and_no_answers)
{
  struct case_t
  {
    const char *answer;
    bool yes, no;
  };
  // Letter case is ignored, but the whole answer has to match: a shortened word, an extra letter
  // or a space at either end makes it neither yes nor no.
  const case_t cases[] = {
    {"y", true, false}, {"Y", true, false}, {"yes", true, false}, {"YES", true, false}, {"yEs", true, false},
    {"n", false, true}, {"N", false, true}, {"no", false, true}, {"No", false, true},
    {"ye", false, false}, {"yess", false, false}, {" yes", false, false}, {"yes ", false, false},
    {"", false, false}, {"nope", false, false}, {"ja", false, false},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(command_line::is_yes(c.answer), c.yes) << c.answer;
    EXPECT_EQ(command_line::is_no(c.answer), c.no) << c.answer;
  }

  using namespace common_test;
  // The catalogue has to be loaded after the table above has run, because from here on "ja" is a
  // yes while the table expects it to be neither.
  ASSERT_EQ(i18n_load_catalogue(qm_catalogue({{"command_line", "yes", utf16be("ja")}, {"command_line", "no", utf16be("nein")}})), 0);
  EXPECT_TRUE(command_line::is_yes("ja"));
  // Case is ignored for the translated words too, and the next check shows that the English word
  // still works beside them.
  EXPECT_TRUE(command_line::is_yes("JA"));
  EXPECT_TRUE(command_line::is_yes("yes"));
  EXPECT_TRUE(command_line::is_no("Nein"));
  EXPECT_FALSE(command_line::is_yes("nein"));
}
}  // namespace command_line_test
}
