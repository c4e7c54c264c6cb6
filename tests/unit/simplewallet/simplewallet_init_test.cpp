// The shell's start-up: how the options are read and checked against each
// other, the one-command path of the program, the warnings about the daemon,
// the console interrupt and closing the wallet.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/program_options.hpp>
#include <gtest/gtest.h>

#include "cli_rig.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"

namespace simplewallet_init_test
{
using namespace cli_test;
namespace po = boost::program_options;

namespace
{
  std::string all_of(const outcome &o) { return o.out + o.err; }

  // The names in a folder, sorted.
  std::vector<std::string> names_in(const scratch &t)
  {
    std::vector<std::string> names;
    for (fs::directory_iterator it(t.path()), end; it != end; ++it)
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string make_wallet(const std::string &file)
  {
    tools::wallet2 w(wallet_node_test::node_nettype, 1, true);
    w.generate(file, larch::wipeable_string("pw"));
    return w.get_address_as_str();
  }

  // The options as the program parses them.
  po::variables_map parse(const std::vector<std::string> &args)
  {
    po::options_description desc;
    tools::wallet2::init_options(desc);
    cryptonote::add_creation_options(desc);
    po::positional_options_description positional;
    positional.add("command", -1);
    po::variables_map vm;
    po::store(po::command_line_parser(args).options(desc).positional(positional).run(), vm);
    po::notify(vm);
    return vm;
  }

  bool lock_is_free(const std::string &file)
  {
    return bp::system(bp::search_path("flock"), "-n", file, "true", bp::std_out > bp::null, bp::std_err > bp::null) ==
           0;
  }

  struct get_info_override
  {
    std::string path = "/get_info";
    std::string method;
    std::uint64_t count = 0;
    std::string field;
    bool value = true;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(path)
      KV_SERIALIZE(method)
      KV_SERIALIZE(count)
      KV_SERIALIZE(field)
      KV_SERIALIZE(value)
    END_KV_SERIALIZE_MAP()
  };
}

TEST(shell_init, refusals_leave_no_file)
{
  scratch t;
  const std::string w = t / "w", n = t / "n";
  const std::string long_text =
      "Error: can't specify more than one of --generate-new-wallet=\"wallet_name\", --wallet-file=\"wallet_name\", "
      "--generate-from-view-key=\"wallet_name\", --generate-from-spend-key=\"wallet_name\", "
      "--generate-from-keys=\"wallet_name\", --generate-from-multisig-keys=\"wallet_name\", "
      "--generate-from-json=\"jsonfilename\" and --generate-from-device=\"wallet_name\"";
  struct case_t
  {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--testnet", "--stagenet", "--generate-new-wallet=" + n}, "Error: Can't specify more than one of --testnet and --stagenet"},
      {{"--testnet", "--wallet-file=" + w, "--generate-new-wallet=" + n}, long_text},
      {{"--testnet", "--generate-from-keys=" + w, "--generate-from-json=" + n}, long_text},
      {{"--testnet", "--wallet-file=" + w, "--subaddress-lookahead=5:100"},
       "Error: can't specify --subaddress-lookahead and --wallet-file at the same time"},
      {{"--testnet", "--generate-new-wallet=" + n, "--subaddress-lookahead=5-100"},
       "Error: invalid format for subaddress lookahead; must be <major>:<minor>"},
      {{"--testnet", "--generate-new-wallet=" + n, "--restore-date=2020-1-1"}, "Error: date format must be YYYY-MM-DD"},
      {{"--testnet", "--restore-deterministic-wallet", "--wallet-file=" + w},
       "Error: --restore-deterministic-wallet uses --generate-new-wallet, not --wallet-file"},
  };
  for (const case_t &c : cases)
  {
    std::vector<std::string> args = c.args;
    for (const char *o : {"--kdf-rounds=1", "--offline", "--password=pw", "--mnemonic-language=English", "version"})
      args.push_back(o);
    const outcome o = run_cli(args);
    EXPECT_EQ(1, o.rc) << c.text << "\n" << all_of(o);
    EXPECT_TRUE(contains(o.out, c.text + "\n")) << c.text << "\n" << all_of(o);
    EXPECT_EQ(std::vector<std::string>{}, names_in(t)) << c.text;
  }

  // The RPC client secret key is read once the wallet is open or made: a bad
  // one ends the start-up after the new wallet's files are written.
  const std::string bad_key = "Error: RPC client secret key should be 32 byte in hex format\n";
  const std::string bad_keys[] = {"abc", std::string(63, 'a'), std::string(63, 'a') + "g"};
  for (const std::string &key : bad_keys)
  {
    scratch made;
    const std::string m = made / "m";
    const outcome o = run_cli({"--testnet", "--kdf-rounds=1", "--offline", "--password=pw", "--mnemonic-language=English",
                               "--generate-new-wallet=" + m, "--rpc-client-secret-key=" + key, "version"});
    EXPECT_EQ(1, o.rc) << key << "\n" << all_of(o);
    EXPECT_TRUE(contains(o.out, bad_key)) << key << "\n" << all_of(o);
    EXPECT_TRUE(fs::exists(m + ".keys")) << key;
  }
  {
    scratch opened;
    const std::string m = opened / "m";
    make_wallet(m);
    const outcome o = run_cli({"--kdf-rounds=1", "--offline", "--password=pw", "--wallet-file=" + m,
                               "--rpc-client-secret-key=0x", "version"});
    EXPECT_EQ(1, o.rc) << all_of(o);
    const std::size_t opened_at = o.out.find("Opened wallet: "), refused_at = o.out.find(bad_key);
    EXPECT_NE(std::string::npos, refused_at) << all_of(o);
    EXPECT_LT(opened_at, refused_at) << all_of(o);
  }

  // A key of the right form is taken, and the wallet made.
  const outcome o = run_cli({"--testnet", "--kdf-rounds=1", "--offline", "--password=pw", "--mnemonic-language=English",
                             "--generate-new-wallet=" + n, "--rpc-client-secret-key=" + std::string(64, 'A'), "version"});
  EXPECT_EQ(0, o.rc) << all_of(o);
  EXPECT_FALSE(contains(o.out, "RPC client secret key")) << o.out;
  EXPECT_TRUE(fs::exists(n + ".keys"));
}

TEST(shell_init, one_command_from_the_command_line)
{
  scratch t;
  const std::string w = t / "w";
  make_wallet(w);
  const std::vector<std::string> base =
      joined(offline_options(), {"--wallet-file=" + w, "--password=pw"});
  const std::string version_line = "TessaldoVarnick 'Basalt Lantern' (v0.18.5.4-unknown)";
  struct case_t
  {
    std::vector<std::string> words;
    int rc;  // a command that is unknown is a failure a script must see
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {{"nosuch"}, 1, {"Error: Unknown command 'nosuch', try 'help'\n"}, {"Error: Unknown command: "}},
      {{"exit"}, 1, {"Error: Unknown command: exit\n"}, {}},
      {{"help", "version"}, 0, {"Command usage: \n  version\n"}, {"Unknown"}},
      {{"version"}, 0, {version_line + "\n"}, {"Unknown"}},
  };
  for (const case_t &c : cases)
  {
    const outcome o = run_cli(joined(base, c.words));
    EXPECT_EQ(c.rc, o.rc) << c.words[0] << "\n" << all_of(o);
    for (const std::string &p : c.present)
      EXPECT_TRUE(contains(o.out, p)) << c.words[0] << ": no \"" << p << "\" in\n" << o.out;
    for (const std::string &a : c.absent)
      EXPECT_FALSE(contains(o.out, a)) << c.words[0] << ": \"" << a << "\" in\n" << o.out;
    // A command given: the background-mining question is never asked.
    EXPECT_FALSE(contains(o.out, "background mining")) << o.out;
  }
  // The one command ran against the stored wallet, and its files stay owner-only.
  struct stat st{};
  ASSERT_EQ(0, ::stat(w.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
}

// What the wallet logs tells which outputs it owns and spends, and a line
// typed at the prompt may be a password or a key pasted one prompt late: the
// log file and its rolled copies are their owner's alone, and an unknown
// word is shown, never logged.
TEST(shell_init, an_unknown_word_at_the_prompt_is_shown_not_logged_and_the_logs_are_owner_only)
{
  scratch t;
  const std::string w = t / "w";
  make_wallet(w);
  const std::string log = t / "cli.log";
  const std::string pasted = "Tr0ub4dor-and-3";
  // The usual umask, which would leave a plainly created file readable by all.
  const outcome o = run_program(
      "/bin/sh",
      joined({"-c", "umask 022 && exec \"$0\" \"$@\"", cli()},
             joined(offline_options(), {"--wallet-file=" + w, "--password=pw", "--log-file=" + log,
                                        "--log-level=2", "--max-log-file-size=4096", "--max-log-files=3"})),
      // The first opening asks about background mining first.
      "n\n" + pasted + "\nexit\n", nullptr);
  EXPECT_EQ(0, o.rc) << all_of(o);
  EXPECT_TRUE(contains(o.out, "Error: Unknown command '" + pasted + "', try 'help'\n")) << o.out;

  std::size_t files = 0;
  for (fs::directory_iterator it(t.path()), end; it != end; ++it)
  {
    const std::string name = it->path().filename().string();
    if (name.compare(0, 7, "cli.log") != 0)
      continue;
    ++files;
    EXPECT_FALSE(contains(read_file(it->path()), pasted)) << name;
    struct stat st{};
    ASSERT_EQ(0, ::stat(it->path().c_str(), &st)) << name;
    EXPECT_EQ(0600u, st.st_mode & 0777u) << name;
  }
  // The live file and at least one rolled copy.
  EXPECT_GE(files, 2u) << all_of(o);
}

TEST(shell_init, untrusted_daemon_warnings)
{
  wallet_node_test::fixture_node node;
  scratch t;
  const std::string w = t / "w";
  make_wallet(w);
  const std::string daemon = "127.0.0.1:" + node.node.port_text();
  const std::string untrusted = "Warning: using an untrusted daemon at ";
  const std::string third_party = "Using a third party daemon can be detrimental to your security and privacy";
  const std::string no_ssl = "Using your own without SSL exposes your RPC traffic to monitoring";
  const std::string own = "You are strongly encouraged to connect to the TessaldoVarnick network using your own daemon";
  const std::string trusted_hint = "If you or someone you trust are operating this daemon, you can use --trusted-daemon";
  const std::string bootstrap = "Moreover, a daemon is also less secure when running in bootstrap mode";

  struct case_t
  {
    const char *what;
    std::vector<std::string> options;
    const char *bootstrap_field;  // made true in the node's "/get_info" answers
    std::vector<std::string> lines;  // in this order
    std::vector<std::string> absent;
  } cases[] = {
      // A daemon on this machine counts as trusted unless it is said not to be.
      {"untrusted", joined(node_options(node.node), {"--untrusted-daemon"}), nullptr,
       {untrusted, third_party, no_ssl, own, trusted_hint}, {bootstrap}},
      {"bootstrap ever used", joined(node_options(node.node), {"--untrusted-daemon"}), "was_bootstrap_ever_used",
       {untrusted, third_party, no_ssl, own, trusted_hint, bootstrap}, {}},
      {"trusted", joined(node_options(node.node), {"--trusted-daemon"}), "was_bootstrap_ever_used", {},
       {untrusted, third_party, no_ssl, own, trusted_hint, bootstrap}},
      {"local", node_options(node.node), "was_bootstrap_ever_used", {},
       {untrusted, third_party, no_ssl, own, trusted_hint, bootstrap}},
      {"offline", joined(offline_options(), {"--daemon-address=" + daemon, "--untrusted-daemon"}),
       "was_bootstrap_ever_used", {untrusted, third_party, own, trusted_hint}, {no_ssl, bootstrap}},
  };
  for (const case_t &c : cases)
  {
    node.client.call("reset");
    if (c.bootstrap_field)
    {
      get_info_override o;
      o.field = c.bootstrap_field;
      node.client.call("override", o);
    }
    const outcome o = run_cli(joined(c.options, {"--wallet-file=" + w, "--password=pw", "version"}));
    EXPECT_EQ(0, o.rc) << c.what << "\n" << all_of(o);
    std::size_t at = 0;
    for (const std::string &line : c.lines)
    {
      const std::size_t found = o.out.find(line, at);
      EXPECT_NE(std::string::npos, found) << c.what << ": \"" << line << "\" not in order in\n" << o.out;
      if (found != std::string::npos)
        at = found + line.size();
    }
    for (const std::string &a : c.absent)
      EXPECT_FALSE(contains(o.out, a)) << c.what << ": \"" << a << "\" in\n" << o.out;
    if (!c.lines.empty())
    {
      EXPECT_TRUE(contains(o.out, untrusted + "http://" + daemon) || contains(o.out, untrusted + daemon)) << o.out;
    }
  }
}

// A login written into the daemon address would be shown in the untrusted
// daemon warning and logged, and its user name taken for the host. The
// program runs with no network at all: a host looked up would go nowhere.
TEST(shell_init, a_daemon_address_holding_a_login_is_refused)
{
  const std::string refusal = "A daemon address must not hold a login: give the login with --daemon-login\n";
  struct case_t
  {
    std::string option;
  } cases[] = {
      {"--daemon-address=http://user:topsecret@127.0.0.1:28482"},
      {"--daemon-address=user:topsecret@127.0.0.1:28482"},
      {"--daemon-address=https://user@127.0.0.1:28482/json_rpc"},
      {"--daemon-host=user:topsecret@127.0.0.1"},
  };
  for (const case_t &c : cases)
  {
    scratch t;
    const std::string log = t / "cli.log";
    const outcome o = run_program("/usr/bin/unshare",
                                  {"-rn", cli(), c.option, "--kdf-rounds=1", "--daemon-ssl=disabled", "--password=pw",
                                   "--mnemonic-language=English", "--generate-new-wallet=" + (t / "n"),
                                   "--log-file=" + log, "--log-level=4", "version"},
                                  "", nullptr);
    EXPECT_EQ(1, o.rc) << c.option << "\n" << all_of(o);
    EXPECT_TRUE(contains(o.out, refusal)) << c.option << "\n" << all_of(o);
    const std::string logged = read_file(log);
    EXPECT_TRUE(contains(logged, "Setting log level = 4")) << c.option;
    for (const std::string &shown : {o.out, o.err, logged})
      EXPECT_FALSE(contains(shown, "topsecret")) << c.option << "\n" << shown;
    EXPECT_EQ(std::vector<std::string>{"cli.log"}, names_in(t)) << c.option;
  }
}

TEST(shell_init, reading_the_wallet_options)
{
  struct case_t
  {
    std::vector<std::string> args;
    bool ok;
    bool restoring;
    bool deterministic;
  } cases[] = {
      {{"--wallet-file=w"}, true, false, false},
      {{"--generate-new-wallet=w"}, true, false, false},
      {{"--generate-new-wallet=w", "--restore-from-seed"}, true, true, true},
      {{"--generate-new-wallet=w", "--restore-deterministic-wallet"}, true, true, true},
      {{"--generate-new-wallet=w", "--restore-multisig-wallet"}, true, true, false},
      {{"--generate-from-view-key=w"}, true, true, false},
      {{"--generate-from-spend-key=w"}, true, true, false},
      {{"--generate-from-keys=w"}, true, true, false},
      {{"--generate-from-multisig-keys=w"}, true, true, false},
      {{"--generate-from-json=w.json"}, true, true, false},
      {{"--generate-from-device=w"}, true, true, false},
      {{"--generate-new-wallet=w", "--restore-date=2020-01-01"}, true, false, false},
      {{"--generate-new-wallet=w", "--restore-date=2020/01/01"}, false, false, false},
      {{"--generate-new-wallet=w", "--rpc-client-secret-key=" + std::string(64, '0')}, true, false, false},
      // The key is read only once the wallet is open or made.
      {{"--generate-new-wallet=w", "--rpc-client-secret-key=" + std::string(66, '0')}, true, false, false},
  };
  for (const case_t &c : cases)
  {
    cryptonote::simple_wallet shell;
    cryptonote::simple_wallet_tester tester(shell);
    const po::variables_map vm = parse(c.args);
    EXPECT_EQ(c.ok, tester.read_wallet_options(vm)) << c.args.back();
    if (!c.ok)
      continue;
    EXPECT_EQ(c.restoring, tester.restoring()) << c.args.back();
    EXPECT_EQ(c.deterministic, tester.restore_deterministic_wallet()) << c.args.back();
  }

  // The seed is the shell's own wiped copy; the map's text is overwritten.
  const std::string seed = "abbey acid adept aerial afield agenda aglow ahead aided aisle";
  cryptonote::simple_wallet shell;
  cryptonote::simple_wallet_tester tester(shell);
  const po::variables_map vm =
      parse({"--generate-new-wallet=w", "--restore-deterministic-wallet", "--electrum-seed=" + seed, "--restore-height=7",
             "--rpc-client-secret-key=" + std::string(64, 'f')});
  ASSERT_TRUE(tester.read_wallet_options(vm));
  EXPECT_EQ(seed, std::string(tester.electrum_seed().data(), tester.electrum_seed().size()));
  EXPECT_EQ(std::string::npos, vm["electrum-seed"].as<std::string>().find("abbey"));
  EXPECT_EQ(7u, tester.restore_height());
  EXPECT_EQ("w", tester.generate_new());
}

TEST(shell_init, seed_is_wiped_when_init_ends)
{
  // A refusal after the options were read: init ends, the seed goes.
  cryptonote::simple_wallet shell;
  cryptonote::simple_wallet_tester tester(shell);
  const po::variables_map vm = parse({"--testnet", "--restore-deterministic-wallet", "--wallet-file=w",
                                      "--electrum-seed=abbey acid adept"});
  EXPECT_FALSE(shell.init(vm));
  const larch::wipeable_string &seed = tester.electrum_seed();
  EXPECT_EQ(std::string(seed.size(), '\0'), std::string(seed.data(), seed.size()));
}

TEST(shell_init, interrupt_stops_only_a_manual_refresh)
{
  cryptonote::simple_wallet shell;
  cryptonote::simple_wallet_tester tester(shell);
  tester.wallet().reset(new tools::wallet2(cryptonote::TESTNET, 1, true));
  tester.wallet()->m_run.store(true);
  {
    cryptonote::simple_wallet::manual_refresh_mark mark(shell);
    shell.interrupt();
  }
  EXPECT_FALSE(tester.wallet()->m_run.load());

  // Outside a refresh the console loop is asked to end and the wallet is left alone.
  tester.wallet()->m_run.store(true);
  shell.interrupt();
  EXPECT_TRUE(tester.wallet()->m_run.load());
}

TEST(shell_init, closing_stores_then_releases_the_keys_file)
{
  // Nothing to close.
  {
    cryptonote::simple_wallet shell;
    EXPECT_TRUE(shell.deinit());
  }

  struct case_t
  {
    bool store_fails;
  } cases[] = {{false}, {true}};
  for (const case_t &c : cases)
  {
    scratch t;
    const std::string w = t / "w";
    make_wallet(w);
    cryptonote::simple_wallet shell;
    cryptonote::simple_wallet_tester tester(shell);
    tester.wallet().reset(new tools::wallet2(wallet_node_test::node_nettype, 1, true));
    ASSERT_TRUE(tester.wallet()->init("127.0.0.1:1", boost::none, "", 0, true,
                                      larch::net_utils::ssl_support_t::disabled));
    tester.wallet()->load(w, larch::wipeable_string("pw"));
    ASSERT_FALSE(lock_is_free(w + ".keys"));
    const auto before = fs::last_write_time(w);
    // A folder in the place of the new cache file makes the store fail.
    if (c.store_fails)
      fs::create_directory(w + ".new");
    else
      fs::last_write_time(w, before - 100);

    EXPECT_EQ(!c.store_fails, shell.deinit()) << c.store_fails;
    // Either way the wallet is let go: another program may open it now.
    EXPECT_TRUE(lock_is_free(w + ".keys")) << c.store_fails;
    EXPECT_FALSE(tester.idle_run());
    if (!c.store_fails)
    {
      EXPECT_LT(before - 100, fs::last_write_time(w)) << "the cache was not written";
    }
  }
}

TEST(shell_init, console_interrupts)
{
  scratch t;
  const std::string w = t / "w";
  const std::string address = make_wallet(w);
  tmux_session s(cli(), joined(offline_options(), {"--wallet-file=" + w, "--password=pw"}));
  // Without a command the start-up offers background mining first.
  ASSERT_TRUE(s.wait_for("Do you want to do it now?")) << s.capture();
  s.send_line("n");
  ASSERT_TRUE(s.wait_for("[wallet " + address.substr(0, 6))) << s.capture();
  s.send_line("save_watch_only");
  ASSERT_TRUE(s.wait_for("Password for new watch-only wallet: ")) << s.capture();
  // A password prompt keeps its Ctrl-C: the entry goes on.
  s.send_key("C-c");
  s.send_line("view");
  ASSERT_TRUE(s.wait_for("Confirm password: ")) << s.capture();
  s.send_line("view");
  ASSERT_TRUE(s.wait_for("Watch only wallet saved as: ")) << s.capture();
  const std::size_t saved = s.capture().find("Watch only wallet saved as: ");
  ASSERT_TRUE(s.wait_for("[wallet " + address.substr(0, 6), std::chrono::milliseconds(20000), saved)) << s.capture();

  const auto before = fs::last_write_time(w);
  fs::last_write_time(w, before - 100);
  // At the console's prompt it ends the loop; the wallet is stored on the way out.
  s.send_key("C-c");
  EXPECT_EQ(0, s.wait_exit()) << s.capture();
  EXPECT_LT(before - 100, fs::last_write_time(w));
  EXPECT_TRUE(lock_is_free(w + ".keys"));
  EXPECT_TRUE(fs::exists(w + "-watchonly.keys"));
}

}  // namespace simplewallet_init_test
