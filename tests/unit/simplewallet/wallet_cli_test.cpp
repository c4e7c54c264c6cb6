// The wallet program as users start it, and the shell's console on a pipe.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"

namespace wallet_cli_test
{
using namespace cli_test;

namespace
{
  const char *const version_line = "TessaldoVarnick 'Basalt Lantern' (v0.18.5.4-unknown)";
}

TEST(wallet_cli, version_and_help)
{
  const outcome version = run_cli({"--version"});
  EXPECT_EQ(0, version.rc);
  EXPECT_EQ(std::string(version_line) + "\n", version.out);

  // A locale this machine lacks, named the ways a login hands it on: the
  // program falls back to the C locale instead of ending without a word.
  // "zz_ZZ" exists nowhere; the others are absent from a bare system.
  const std::vector<std::string> absent_locales[] = {
    {"-u", "LC_ALL", "LANG=en_US.UTF-8"},
    {"LC_ALL=de_DE.UTF-8"},
    {"-u", "LC_ALL", "LANG=C", "LC_CTYPE=zz_ZZ.UTF-8"},
    {"LC_ALL=zz_ZZ.UTF-8", "LANG=zz_ZZ.UTF-8"},
  };
  for (const auto &environment : absent_locales)
  {
    std::vector<std::string> args = environment;
    args.push_back(cli());
    args.push_back("--version");
    const outcome o = run_program("/usr/bin/env", args);
    EXPECT_EQ(0, o.rc) << environment.back() << "\n" << o.err;
    EXPECT_EQ(std::string(version_line) + "\n", o.out) << environment.back();
  }

  struct case_t
  {
    std::vector<std::string> args;
  } help_cases[] = {{{"--help"}}, {{"--help", "--version"}}, {{"--version", "--help"}}};
  for (const auto &c : help_cases)
  {
    const outcome help = run_cli(c.args);
    EXPECT_EQ(0, help.rc);
    const std::string expected_start = std::string(version_line) + "\n\n" +
                                       "This is the command line corvan wallet. It needs to connect to a corvan\n"
                                       "daemon to work correctly.\n\n"
                                       "Usage:\n  TessaldoVarnick-wallet-cli [--wallet-file=<filename>|"
                                       "--generate-new-wallet=<filename>] [<COMMAND>]\n\n"
                                       "General options:\n  --help ";
    EXPECT_TRUE(starts_with(help.out, expected_start)) << help.out.substr(0, 400);
    // The caller's options come before the start-up's own.
    const std::size_t wallet_file = help.out.find("--wallet-file");
    const std::size_t log_file = help.out.find("--log-file");
    const std::size_t config_file = help.out.find("--config-file");
    EXPECT_NE(std::string::npos, wallet_file);
    EXPECT_LT(wallet_file, log_file);
    EXPECT_LT(log_file, config_file);
    EXPECT_EQ(help.out.find(version_line), help.out.rfind(version_line)) << "one version line only";
  }
}

TEST(wallet_cli, parse_failures)
{
  scratch tmp;
  const std::string help_config = tmp.write("help.conf", "help=1\n");
  // A line without "=" may be a password alone: it is told by its number.
  const std::string bare_password = tmp.write("bare.conf", "kdf-rounds=1\n\npassword topsecret\nlog-level=1\n");
  const std::string bare_login =
      tmp.write("login.conf", "# a comment = no setting\n \t\nkdf-rounds=1\ndaemon-login u:topsecret # mine\n");
  const std::string placeholder = tmp.write("placeholder.conf", "kdf-rounds=%value%\n");
  const std::string folder = (tmp.path() / "conf.d").string();
  fs::create_directories(folder);
  struct case_t
  {
    std::vector<std::string> args;
    int rc;
    std::string err_start;
    bool listing;
  } cases[] = {
    {{"--no-such-option"}, 1, "Failed to parse arguments: ", true},
    {{"--config-file=" + help_config}, 1, "Failed to parse arguments: ", true},
    {{"--daemon-port=abc"}, 1, "Failed to parse arguments: ", true},
    {{"--config-file=" + bare_password}, 1,
     "Failed to parse arguments: line 3 of config file " + bare_password + " is not a name=value setting\n", true},
    {{"--config-file=" + bare_login}, 1,
     "Failed to parse arguments: line 4 of config file " + bare_login + " is not a name=value setting\n", true},
    // The option library's message, whose placeholders a typed "%value%"
    // would bring back for ever.
    {{"--kdf-rounds=%value%"}, 1,
     "Failed to parse arguments: the argument ('%25value%25') for option '--kdf-rounds' is invalid\n", true},
    {{"--%canonical_option%"}, 1, "Failed to parse arguments: unrecognised option '--%25canonical_option%25'\n",
     true},
    {{"--config-file=" + placeholder}, 1,
     "Failed to parse arguments: the argument ('%25value%25') for option 'kdf-rounds' is invalid\n", true},
    // A folder opens as a stream that reads as empty.
    {{"--config-file=" + folder}, 1, "Failed to parse arguments: config file " + folder + " is not a regular file\n",
     true},
  };
  for (const auto &c : cases)
  {
    const outcome o = run_cli(c.args);
    EXPECT_EQ(c.rc, o.rc) << c.args[0];
    EXPECT_TRUE(starts_with(o.err, c.err_start)) << o.err.substr(0, 200);
    EXPECT_EQ(c.listing, o.err.find("Wallet options:") != std::string::npos) << c.args[0];
    EXPECT_FALSE(contains(o.out + o.err, "topsecret")) << c.args[0];
  }
  // A missing config file is told once, by the start-up's console log,
  // which the rig's own levels would hide.
  {
    const outcome o = run_cli({"--config-file=/nonexistent"}, "", nullptr);
    EXPECT_EQ(1, o.rc);
    const std::string told = o.out + o.err;
    const std::string line = "Can't find config file /nonexistent";
    EXPECT_NE(std::string::npos, told.find(line)) << told.substr(0, 400);
    EXPECT_EQ(told.find(line), told.rfind(line)) << told.substr(0, 400);
    EXPECT_EQ(std::string::npos, told.find("Wallet options:"));
  }
  const outcome version = run_cli({"--config-file=/nonexistent", "--version"});
  EXPECT_EQ(0, version.rc);
  EXPECT_EQ(std::string(version_line) + "\n", version.out);
}

TEST(wallet_cli, logging_set_up)
{
  scratch tmp;
  const std::string config = tmp.write("levels.conf", "log-level=3\n");
  const std::string log = tmp / "w.log";

  // The command line wins over the config file. No wallet is named and no
  // input comes, so the file-name dialog ends the run after the start-up.
  outcome o = run_cli({"--config-file=" + config, "--log-level=1", "--log-file=" + log});
  EXPECT_EQ(1, o.rc);
  std::string written = read_file(log);
  EXPECT_NE(std::string::npos, written.find("Setting log level = 1")) << written;
  EXPECT_EQ(std::string::npos, written.find("Setting log level = 3"));
  EXPECT_NE(std::string::npos, written.find("Logging to: " + log));
  EXPECT_NE(std::string::npos, o.out.find("Logging to " + log + "\n"));

  // Level 0 hides the line itself; its preset is what the log was set to.
  fs::remove(log);
  o = run_cli({"--config-file=" + config, "--log-level=0", "--log-file=" + log});
  written = read_file(log);
  EXPECT_NE(std::string::npos, written.find("New log categories: *:WARNING,")) << written;
  EXPECT_EQ(std::string::npos, written.find("*:INFO,*:DEBUG"));

  // Levels from the environment hold only until the start-up empties the
  // rules: its own lines after that are not logged.
  fs::remove(log);
  o = run_cli({"--log-file=" + log}, "", "*:INFO");
  written = read_file(log);
  EXPECT_NE(std::string::npos, written.find("New log categories: *:INFO")) << written;
  EXPECT_EQ(std::string::npos, written.find("Setting log levels")) << written;

  // Neither: the start-up empties the rules, so nothing at all is logged.
  fs::remove(log);
  o = run_cli({"--log-file=" + log}, "", nullptr);
  EXPECT_EQ(1, o.rc);
  EXPECT_EQ(std::string::npos, read_file(log).find("Setting log"));

  // Without a log file option the log lies beside the program.
  o = run_cli({});
  EXPECT_NE(std::string::npos, o.out.find("Logging to " + corvan_test::bin_dir() + "/TessaldoVarnick-wallet-cli.log\n"))
      << o.out;
}

TEST(wallet_cli, lockable_memory_warning)
{
  const char *warning = "WARNING: You may not have a high enough lockable memory limit, see ulimit -l";
  struct case_t
  {
    long kib;
    bool warned;
  } cases[] = {{1023, true}, {1024, false}};
  for (const auto &c : cases)
  {
    const outcome o = run_cli({}, "", "*:FATAL", c.kib);
    EXPECT_EQ(1, o.rc);
    EXPECT_EQ(c.warned, o.out.find(warning) != std::string::npos) << c.kib << "\n" << o.out;
  }
}

TEST(wallet_cli, secret_options_leave_the_command_line)
{
  const std::string seed = "abbey acid adept aerial afield agenda aglow ahead aided aisle";
  const outcome o = run_program(corvan_test::bin_dir() + "/test_program_startup_secrets",
                                {"--password=pw-secret", "--electrum-seed", seed, "--daemon-login=alice:hunter2",
                                 "--rpc-client-secret-key=0123abcd", "--bitmessage-login", "bob:hunter3",
                                 "--wallet-file=w"});
  ASSERT_EQ(0, o.rc) << o.err;
  const std::string cmdline = o.out.substr(0, o.out.find('\n'));
  for (const char *secret : {"pw-secret", "abbey", "aisle", "hunter2", "0123abcd", "hunter3"})
    EXPECT_EQ(std::string::npos, cmdline.find(secret)) << secret << " in " << cmdline;
  EXPECT_NE(std::string::npos, cmdline.find("--daemon-login=alice:")) << cmdline;
  EXPECT_NE(std::string::npos, cmdline.find("--bitmessage-login bob:")) << cmdline;
  EXPECT_NE(std::string::npos, cmdline.find("--wallet-file=w")) << cmdline;
  // The parsed values are whole.
  EXPECT_NE(std::string::npos, o.out.find("\npassword=pw-secret\n"));
  EXPECT_NE(std::string::npos, o.out.find("\nelectrum-seed=" + seed + "\n"));
  EXPECT_NE(std::string::npos, o.out.find("\ndaemon-login=alice:hunter2\n"));
  EXPECT_NE(std::string::npos, o.out.find("\nbitmessage-login=bob:hunter3\n"));
}

// The program as it waits at its first question: what the process list
// shows of its command line from then on.
TEST(wallet_cli, logins_are_starred_in_the_running_program)
{
  struct case_t
  {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"--bitmessage-login=bob:hunter3"}, " --bitmessage-login=bob:******* "},
      {{"--bitmessage-login", "bob:hunter3"}, " --bitmessage-login bob:******* "},
  };
  for (const auto &c : cases)
  {
    scratch tmp;
    std::vector<std::string> args = c.args;
    args.push_back("--offline");
    bp::opstream in;
    bp::child program(cli(), bp::args(args), bp::std_in < in, bp::std_out > (tmp / "out"), bp::std_err > bp::null);
    const std::string question = "Specify wallet file name";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!contains(read_file(tmp / "out"), question) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string cmdline = read_file("/proc/" + std::to_string(program.id()) + "/cmdline");
    for (char &ch : cmdline)
      if (ch == '\0')
        ch = ' ';
    in.pipe().close();
    program.wait();
    EXPECT_TRUE(contains(read_file(tmp / "out"), question)) << read_file(tmp / "out");
    EXPECT_TRUE(contains(cmdline, c.shown)) << cmdline;
    EXPECT_FALSE(contains(cmdline, "hunter3")) << cmdline;
  }
}

TEST(shell_console, dispatch_through_the_loop_on_a_pipe)
{
  const std::string program = corvan_test::bin_dir() + "/test_program_shell_console";
  struct case_t
  {
    std::string input;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    bool loop_ended;
  } cases[] = {
    // Blanks around and between words still name the command and its word.
    {"  help    version \n", {"Command usage: \n  version\n"}, {"Unknown command"}, true},
    {"Exit\n", {"Error: Unknown command 'Exit', try 'help'\n"}, {}, true},
    {"exit now\n", {"unknown command: exit now\n"}, {}, true},
    {"\nversion\nexit\nversion\n", {"TessaldoVarnick 'Basalt Lantern' (v0.18.5.4-unknown)\n"}, {"Unknown"}, true},
    {"q\nhelp nosuch\n", {}, {"Unknown command: nosuch"}, true},
    {"help nosuch\n", {"Unknown command: nosuch\n"}, {}, true},
  };
  for (const auto &c : cases)
  {
    const outcome o = run_program(program, {}, c.input);
    EXPECT_EQ(0, o.rc);
    for (const std::string &p : c.present)
      EXPECT_NE(std::string::npos, o.out.find(p)) << c.input << "\n" << o.out;
    for (const std::string &a : c.absent)
      EXPECT_EQ(std::string::npos, o.out.find(a)) << c.input << "\n" << o.out;
    EXPECT_EQ(c.loop_ended, o.out.find("\nloop ended ") != std::string::npos) << o.out;
  }
  // "exit" after "version": one version line only, the rest is never read.
  const outcome o = run_program(program, {}, "version\nexit\nversion\n");
  const std::string v = "TessaldoVarnick 'Basalt Lantern'";
  EXPECT_EQ(o.out.find(v), o.out.rfind(v));
}

TEST(shell_console, confirmations_on_a_pipe)
{
  const std::string program = corvan_test::bin_dir() + "/test_program_shell_console";
  const outcome o = run_program(program, {"confirm", "4"}, "   yes  \n\nn\n");
  EXPECT_EQ(0, o.rc);
  // The question, the answer hint and the input line's own ": ".
  EXPECT_NE(std::string::npos, o.out.find("Go? (Y/Yes/N/No): : "));
  const std::regex answers("=(yes|no)");
  std::vector<std::string> got;
  for (std::sregex_iterator it(o.out.begin(), o.out.end(), answers), end; it != end; ++it)
    got.push_back((*it)[1]);
  EXPECT_EQ((std::vector<std::string>{"yes", "no", "no", "no"}), got) << o.out;
}

// A FIFO named to a command that reads a file is refused at once: opened for
// reading it would wait for a writer, holding the console where no Ctrl-C
// reaches.
TEST(shell_console, a_fifo_named_for_a_file_is_refused_without_waiting)
{
  scratch t;
  const std::string file = t / "w";
  const outcome made = generate_wallet(offline_options(), file);
  ASSERT_EQ(0, made.rc) << made.out << made.err;
  std::smatch address;
  ASSERT_TRUE(std::regex_search(made.out, address, std::regex("Generated new wallet: ([0-9A-Za-z]+)"))) << made.out;
  settle_first_opening(file);
  const std::string fifo = t / "fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct case_t
  {
    std::string command;
    std::string refusal;
  } cases[] = {
      {"sign " + fifo, "Error: failed to read file " + fifo},
      {"verify " + fifo + " " + address[1].str() + " SigV2", "Error: failed to read file " + fifo},
      {"set_ring " + fifo, "Error: Failed to open file"},
      {"mark_output_spent " + fifo, "Error: Failed to open file"},
  };
  for (const case_t &c : cases)
  {
    const outcome o = run_program(cli(), joined(offline_options(), {"--wallet-file=" + file, "--password=pw"}),
                                  c.command + "\nexit\n", "*:FATAL", -1, std::chrono::seconds(10));
    EXPECT_EQ(0, o.rc) << c.command << "\n" << o.out << o.err;
    EXPECT_TRUE(contains(o.out, c.refusal)) << c.command << "\n" << o.out;
  }
}

// A command given on the command line decides the exit status: a script
// must tell a command that failed, by its handler's refusal or by an error
// line, from one that worked.
TEST(wallet_cli, a_command_on_the_command_line_sets_the_exit_status)
{
  wallet_node_test::fixture_node node;
  scratch t;
  const std::string file = t / "w";
  const std::vector<std::string> at_node = node_options(node.node);
  ASSERT_EQ(0, generate_wallet(at_node, file).rc);
  // Nothing listens on port 1 of the loopback address.
  const std::vector<std::string> at_nothing = {"--kdf-rounds=1", "--daemon-ssl=disabled",
                                               "--daemon-address=127.0.0.1:1"};
  struct case_t
  {
    const char *what;
    std::vector<std::string> options;
    std::vector<std::string> words;
    bool node_refuses_blocks;
    int rc;
    std::string shown;
  } cases[] = {
      {"balance", at_node, {"balance"}, false, 0, "Balance: "},
      {"unknown command", at_node, {"nosuch"}, false, 1, "Error: Unknown command 'nosuch', try 'help'\n"},
      {"setting refused", at_node, {"set", "priority", "99"}, false, 1,
       "Error: priority must be either 0, 1, 2, 3, or 4, or one of: "},
      {"setting taken", at_node, {"set", "priority", "2"}, false, 0, ""},
      {"refresh", at_node, {"refresh"}, false, 0, "Refresh done, blocks received: "},
      {"refresh the node refuses", at_node, {"refresh"}, true, 1, "Error: refresh failed: "},
      {"refresh with no node", at_nothing, {"refresh"}, false, 1,
       "Error: wallet failed to connect to daemon: 127.0.0.1:1. "},
  };
  for (const case_t &c : cases)
  {
    if (c.node_refuses_blocks)
      node.client.rule("fail", "/getblocks.bin", 0, "busy");
    const outcome o = run_cli(joined(joined(c.options, {"--wallet-file=" + file, "--password=pw"}), c.words), "pw\n");
    node.client.call("reset");
    EXPECT_EQ(c.rc, o.rc) << c.what << "\n" << o.out << o.err;
    EXPECT_TRUE(contains(o.out, c.shown)) << c.what << ": no \"" << c.shown << "\" in\n" << o.out;
    EXPECT_EQ(c.rc != 0, contains(o.out, "Error: ")) << c.what << "\n" << o.out;
  }
}

}  // namespace wallet_cli_test
