/*
 * Checks the command-line options that wallet2::init_options registers: their order, the effect of
 * registering them twice, and the values read back after parsing. Each test builds its own
 * description through wallet_options(). The last one also passes argument lists through parse()
 * and queries the resulting map with the command_line helpers and wallet2's static functions. The
 * second test sends the process-wide log to a temporary file, so its setup, flush and teardown
 * must stay in order.
 */
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/program_options/variables_map.hpp>
#include <gtest/gtest.h>

#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_options.h"
#include "wallet2_options_test_support.h"

namespace wallet2_options_test
{
namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace
{
  // The args leave out the program name, because the helper puts one in front before parsing.
  po::variables_map parse(const po::options_description &desc, const std::vector<std::string> &args)
  {
    return wallet_test::parsed_command_line(desc, args);
  }

  po::options_description wallet_options()
  {
    po::options_description desc("Wallet options");
    tools::wallet2::init_options(desc);
    return desc;
  }
}

TEST(wallet2_options, registers_in_order_with_the_message_store_inside)
{
  const po::options_description desc = wallet_options();
  std::vector<std::string> names;
  for (const auto &o : desc.options())
    names.push_back(o->long_name());
  // The whole vector is compared, so adding, removing, renaming or moving an option fails here.
  // The two bitmessage entries must sit between kdf-rounds and hw-device.
  const std::vector<std::string> expected = {
      "daemon-address", "daemon-host", "proxy", "trusted-daemon", "untrusted-daemon", "password", "password-file",
      "daemon-port", "daemon-login", "daemon-ssl", "daemon-ssl-private-key", "daemon-ssl-certificate",
      "daemon-ssl-ca-certificates", "daemon-ssl-allowed-fingerprints", "daemon-ssl-allow-any-cert",
      "daemon-ssl-allow-chained", "testnet", "stagenet", "shared-ringdb-dir", "kdf-rounds", "bitmessage-address",
      "bitmessage-login", "hw-device", "hw-device-deriv-path", "tx-notify", "no-dns", "offline", "extra-entropy",
      "allow-mismatched-daemon-version"};
  EXPECT_EQ(expected, names);
  // Passing false asks for an exact name match, not a prefix; find throws if there is none.
  EXPECT_NE(std::string::npos, desc.find("daemon-port", false).description().find("instead of 18081"));
}

TEST(wallet2_options, a_second_registration_adds_nothing_and_says_so)
{
  // Each % becomes a random hex digit, so concurrent runs get separate directories.
  const fs::path dir = fs::temp_directory_path() / fs::unique_path("corvan-opts-%%%%-%%%%");
  fs::create_directories(dir);
  const std::string log = (dir / "opts.log").string();
  clog_configure(log, false);
  clog_set_categories("*:ERROR");

  // Logging is already on for this first registration, so a complaint from it would push the count
  // below past 29.
  po::options_description desc = wallet_options();
  tools::wallet2::init_options(desc);
  EXPECT_EQ(29u, desc.options().size());

  // Buffered lines must reach the file before it is read back.
  el::Loggers::flushAll();
  std::ifstream f(log);
  std::ostringstream text;
  text << f.rdbuf();
  const std::string written = text.str();
  std::size_t count = 0;
  for (std::size_t at = written.find("Argument already exists: "); at != std::string::npos;
       at = written.find("Argument already exists: ", at + 1))
    ++count;
  EXPECT_EQ(29u, count);
  EXPECT_NE(std::string::npos, written.find("Argument already exists: bitmessage-login"));
  // Logging is reconfigured before the directory is removed, since the log file lives inside it.
  clog_configure("", false);
  fs::remove_all(dir);
}

TEST(wallet2_options, presence_defaults_and_the_ring_database_folder)
{
  const po::options_description desc = wallet_options();
  const tools::wallet2_detail::options opts;
  const std::string base = tools::wallet2_detail::default_shared_ringdb_dir();
  ASSERT_EQ(".shared-ringdb", fs::path(base).filename().string());
  // The ring database folder is a sibling of the default data directory, not a child of it.
  EXPECT_EQ(fs::path(tools::get_default_data_dir()).parent_path(), fs::path(base).parent_path());

  // One command line and what it should yield. The network adds a subfolder even to a folder given
  // by the user: /srv/rings with --stagenet gives /srv/rings/stagenet. With both network flags,
  // testnet wins. An empty password still counts as given.
  struct case_t
  {
    std::vector<std::string> args;
    std::string ringdb;
    bool password, proxy, login;
  } cases[] = {
    {{}, base, false, false, false},
    {{"--testnet"}, base + "/testnet", false, false, false},
    {{"--stagenet"}, base + "/stagenet", false, false, false},
    {{"--testnet", "--stagenet"}, base + "/testnet", false, false, false},
    {{"--shared-ringdb-dir=/srv/rings", "--stagenet"}, "/srv/rings/stagenet", false, false, false},
    {{"--shared-ringdb-dir=/srv/rings"}, "/srv/rings", false, false, false},
    {{"--password", ""}, base, true, false, false},
    {{"--proxy=127.0.0.1:9050", "--daemon-login=alice"}, base, false, true, true},
  };
  for (const auto &c : cases)
  {
    const po::variables_map vm = parse(desc, c.args);
    EXPECT_EQ(c.ringdb, command_line::get_arg(vm, opts.shared_ringdb_dir));
    EXPECT_EQ(c.password, tools::wallet2::has_password_option(vm));
    EXPECT_EQ(c.proxy, command_line::has_arg(vm, opts.proxy));
    EXPECT_EQ(c.login, command_line::has_arg(vm, opts.daemon_login));
    // True only for the row whose sole argument is --testnet; with both flags the stagenet check
    // makes the right side false.
    EXPECT_EQ(c.args.size() == 1 && c.args[0] == "--testnet", tools::wallet2::has_testnet_option(vm) &&
                                                                   !tools::wallet2::has_stagenet_option(vm));
  }

  const po::variables_map vm = parse(desc, {"--hw-device=Ledger", "--hw-device-deriv-path=m/44"});
  EXPECT_EQ("Ledger", tools::wallet2::device_name_option(vm));
  EXPECT_EQ("m/44", tools::wallet2::device_derivation_path_option(vm));
  // Options with defaults are always present and marked as defaulted.
  EXPECT_TRUE(command_line::is_arg_defaulted(vm, opts.password_file));
  EXPECT_EQ("autodetect", command_line::get_arg(vm, opts.daemon_ssl));
  EXPECT_TRUE(command_line::is_arg_defaulted(vm, opts.daemon_ssl));
  EXPECT_TRUE(command_line::get_arg(vm, opts.daemon_ssl_allowed_fingerprints).empty());
  EXPECT_EQ(1u, command_line::get_arg(vm, opts.kdf_rounds));
  EXPECT_EQ(0, command_line::get_arg(vm, opts.daemon_port));
  // Read by its literal name; as<std::string>() throws if the option holds another type.
  EXPECT_EQ("username:kelvomit", vm["bitmessage-login"].as<std::string>());
}

}  // namespace wallet2_options_test
