// The commands that move key images and outputs between wallets, the spent
// rescan, scan_tx, and the key-image question after a cold device's first
// refresh: in the shell object, on a wallet of its own or against the test
// node.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/cold_test_device.h"
#include "hex.h"
#include "listing_test_support.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"

namespace simplewallet_exchange_test
{
using cryptonote::simple_wallet;
using shell_test::captured_stdout;
using shell_test::piped_stdin;

namespace
{
  using shell_test::in_scratch_dir;

  // A file that cannot be opened gives an empty string, not an error, so callers compare the text
  // with something known or check that it is not empty.
  std::string read_text(const std::string &path)
  {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // A shell around a ready-made wallet, without the shell's own opening steps. Commands go in
  // through run(), and `tester` reaches the shell's private state.
  struct shell_of
  {
    explicit shell_of(std::unique_ptr<tools::wallet2> w) : tester(shell)
    {
      w->m_is_initialized = true;
      // No command may stop for a password here: the prompt would take the answers piped in for
      // the command's own questions.
      w->ask_password(tools::wallet2::AskPasswordNever);
      // The pointer has to be taken before the move, which empties `w`. The shell owns the wallet
      // afterwards, and `wallet` is valid only as long as the shell keeps it.
      wallet = w.get();
      tester.wallet() = std::move(w);
    }

    // Runs one command with `input` as its whole standard input and returns what it printed. An
    // empty input means that a question meets end of file at once. The redirections last for this
    // call only; `handled`, when given, receives the result of process_command.
    std::string run(const std::vector<std::string> &words, const std::string &input = "", bool *handled = nullptr)
    {
      piped_stdin in(input);
      captured_stdout cap;
      const bool r = shell.process_command(words);
      if (handled)
        *handled = r;
      return cap.text();
    }

    // `tester` is constructed from `shell`, so `shell` has to be declared before it.
    simple_wallet shell;
    cryptonote::simple_wallet_tester tester;
    tools::wallet2 *wallet = nullptr;
  };

  std::unique_ptr<tools::wallet2> keyed_wallet() { return listing_test::bare_wallet(10); }
}

TEST(exchange_commands, export_arguments_and_the_overwrite_rules)
{
  in_scratch_dir cwd;
  shell_of s(keyed_wallet());
  struct command_t
  {
    const char *name;
    const char *usage;
    const char *written;
  } commands[] = {
      {"export_key_images", "export_key_images [all] <filename>", "Signed key images exported to "},
      {"export_outputs", "export_outputs [all] <filename>", "Outputs exported to "},
  };
  // Both export commands must follow the same rules, so each runs through the whole list.
  for (const command_t &c : commands)
  {
    const std::string usage = std::string("Error: usage: ") + c.usage + "\n";
    EXPECT_EQ(usage, s.run({c.name}));
    // Two words are accepted only if the first is "all"; three are refused even then.
    EXPECT_EQ(usage, s.run({c.name, "x", "f.bin"}));
    EXPECT_EQ(usage, s.run({c.name, "all", "f.bin", "g.bin"}));
    // A single word is the file name, even "all".
    EXPECT_EQ(c.written + std::string("all\n"), s.run({c.name, "all"}));
    EXPECT_FALSE(read_text(cwd.file("all")).empty());
    EXPECT_EQ(c.written + std::string("f.bin\n"), s.run({c.name, "all", "f.bin"}));
    // The next command exports to the same names. A file left behind would make it ask about
    // overwriting and change the expected output.
    ASSERT_EQ(0, ::unlink(cwd.file("all").c_str()));
    ASSERT_EQ(0, ::unlink(cwd.file("f.bin").c_str()));

    const std::string question = "File old.bin already exists. Are you sure to overwrite it?  (Y/Yes/N/No): ";
    const std::string keys_refusal = "Error: File w.keys likely stores wallet private keys! Use a different file name.\n";
    // `output` is compared in full, so a case without the question in it also proves that none was
    // asked, even where an answer is waiting in the pipe. An empty `answer` is end of input, which
    // must count as a no.
    struct case_t
    {
      bool confirm;
      const char *file;
      const char *answer;
      std::string output;
      bool replaced;
    } cases[] = {
        {true, "w.keys", "y\n", keys_refusal, false},
        // Off, the keys file is refused all the same.
        {false, "w.keys", "y\n", keys_refusal, false},
        {true, "old.bin", "n\n", question, false},
        {true, "old.bin", "", question, false},
        {true, "old.bin", "y\n", question + c.written + "old.bin\n", true},
        {false, "old.bin", "", c.written + std::string("old.bin\n"), true},
        {true, "new.bin", "", c.written + std::string("new.bin\n"), true},
    };
    for (const case_t &k : cases)
    {
      const std::string path = cwd.file(k.file);
      // The known text tells afterwards whether the export touched the file. new.bin is not
      // created, so its export must go through without a question although confirmation is on.
      if (std::string(k.file) != "new.bin")
        std::ofstream(path) << "precious";
      s.wallet->confirm_export_overwrite(k.confirm);
      EXPECT_EQ(k.output, s.run({c.name, k.file}, k.answer)) << c.name << " " << k.file << " " << k.confirm;
      EXPECT_EQ(k.replaced, read_text(path) != "precious") << c.name << " " << k.file << " " << k.confirm;
      ::unlink(path.c_str());
    }
  }
}

TEST(exchange_commands, refusals_before_any_file_or_daemon_is_touched)
{
  in_scratch_dir cwd;
  shell_of s(keyed_wallet());
  tools::wallet2 &w = *s.wallet;

  // The flag alone turns the key-holding wallet into a background one for these commands. It is
  // cleared after the loop, since the later cases have to get past this check.
  w.m_is_background_wallet = true;
  struct refused_t
  {
    std::vector<std::string> words;
    const char *action;
  } refused[] = {
      {{"export_key_images", "ki"}, "cannot export key images"},
      {{"import_key_images", "ki"}, "cannot import key images"},
      {{"export_outputs", "o"}, "cannot export outputs"},
      {{"import_outputs", "o"}, "cannot import outputs"},
      {{"rescan_spent"}, "cannot rescan spent"},
      {{"scan_tx", std::string(64, 'a')}, "cannot scan tx"},
  };
  for (const refused_t &c : refused)
  {
    // Starts as true, so the false expected below can only have come from the command.
    bool handled = true;
    EXPECT_EQ(std::string("Error: background wallet ") + c.action + "\n", s.run(c.words, "", &handled));
    EXPECT_FALSE(handled) << c.words[0];
  }
  w.m_is_background_wallet = false;

  // import_outputs gets as far as its usage text and the file while the daemon is untrusted:
  // unlike import_key_images, it does not need a trusted one.
  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{"hw_key_images_sync"}, "Error: command only supported by HW wallet\n"},
      {{"hw_reconnect", "x"}, "Error: command only supported by HW wallet\n"},
      // Untrusted: refused before the argument count is looked at.
      {{"import_key_images"}, "Error: this command requires a trusted daemon. Enable with --trusted-daemon\n"},
      {{"rescan_spent"}, "Error: this command requires a trusted daemon. Enable with --trusted-daemon\n"},
      {{"import_outputs"}, "Error: usage: import_outputs <filename>\n"},
      {{"import_outputs", "missing.bin"}, "Error: failed to read file missing.bin\n"},
  };
  w.set_trusted_daemon(false);
  for (const case_t &c : cases)
    EXPECT_EQ(c.output, s.run(c.words)) << c.words[0];
  w.set_trusted_daemon(true);
  // With trust granted, the same command now reaches its argument check.
  EXPECT_EQ("Error: usage: import_key_images <filename>\n", s.run({"import_key_images", "a", "b"}));

  w.m_watch_only = true;
  EXPECT_EQ("Error: wallet is watch-only and cannot export key images\n", s.run({"export_key_images", "ki"}));
  w.m_watch_only = false;

  // Keys on a device never leave it through a file.
  device_test::cold_test_device dev(crypto::secret_key(), false);
  // The device and the recorded device type are separate settings, and both have to be changed for
  // the wallet to count as one on a cold device.
  w.m_account.set_device(dev);
  w.m_key_device_type = hw::device::COLD;
  for (const char *name : {"export_key_images", "import_key_images", "export_outputs", "import_outputs"})
    EXPECT_EQ("Error: command not supported by HW wallet\n", s.run({name, "f"})) << name;
  w.m_key_device_type = hw::device::SOFTWARE;
  // `dev` is declared after `s` and so is destroyed before it. The default device is put back so
  // that the wallet is not left pointing at a dead one.
  w.m_account.set_device(hw::get_device("default"));
  // "ki" and "f" are the names given to the refused exports, so neither command may have created
  // its file before refusing.
  EXPECT_FALSE(std::ifstream(cwd.file("ki")).good());
  EXPECT_FALSE(std::ifstream(cwd.file("f")).good());
}

// A command that returns false counts as not handled, so the console adds its own "unknown
// command" line after the refusal. The second search starts at the refusal to check that order.
TEST(exchange_commands, a_background_refusal_reaches_the_console_as_an_unknown_command)
{
  shell_of s(keyed_wallet());
  s.wallet->m_is_background_wallet = true;
  piped_stdin in("export_outputs o.bin\n");
  captured_stdout cap;
  // The pipe holds one line. After it the console meets end of input, which ends its loop.
  s.tester.run_console();
  const std::string out = cap.text();
  const std::size_t refused = out.find("Error: background wallet cannot export outputs\n");
  ASSERT_NE(std::string::npos, refused) << out;
  EXPECT_NE(std::string::npos, out.find("unknown command: export_outputs o.bin\n", refused)) << out;
}

TEST(exchange_commands, are_registered_with_their_usage_texts)
{
  // No wallet is opened: the commands and their help texts are there as soon as the shell is
  // constructed.
  simple_wallet shell;
  struct case_t
  {
    const char *name;
    const char *usage;
  } cases[] = {
      {"export_key_images", "export_key_images [all] <filename>"},
      {"import_key_images", "import_key_images <filename>"},
      {"hw_key_images_sync", "hw_key_images_sync"},
      {"hw_reconnect", "hw_reconnect"},
      {"export_outputs", "export_outputs [all] <filename>"},
      {"import_outputs", "import_outputs <filename>"},
      {"rescan_spent", "rescan_spent"},
      {"scan_tx", "scan_tx <txid> [<txid> ...]"},
      {"print_ring", "print_ring <key_image> | <txid>"},
      {"set_ring", "set_ring <filename> | ( <key_image> absolute|relative <index> [<index>...] )"},
      {"unset_ring", "unset_ring <txid> | ( <key_image> [<key_image>...] )"},
      {"save_known_rings", "save_known_rings"},
      {"mark_output_spent", "mark_output_spent <amount>/<offset> | <filename> [add]"},
      {"mark_output_unspent", "mark_output_unspent <amount>/<offset>"},
      {"is_output_spent", "is_output_spent <amount>/<offset>"},
      {"freeze", "freeze <key_image>"},
      {"thaw", "thaw <key_image>"},
      {"frozen", "frozen <key_image>"},
  };
  for (const case_t &c : cases)
  {
    const std::string help = shell.command_help_text({c.name});
    // Position 0 means the help has to begin with this usage, and the description heading right
    // after it rules out any extra text in the usage.
    EXPECT_EQ(0u, help.find(std::string("Command usage: \n  ") + c.usage + "\n\nCommand description: \n  "))
        << help;
  }
  EXPECT_NE(std::string::npos, shell.command_help_text({"print_ring"}).find("Key Image, \"absolute\", list of rings"));
}

// ---- against the test node

namespace
{
  // The node comes first because the wallet is synced from it while `s` is being constructed.
  // Destruction runs the other way, so the wallet is gone before its node stops.
  struct node_rig
  {
    node_rig() : s(wallet_node_test::synced_fixture_wallet(f.node, "alice")) {}

    wallet_node_test::fixture_node f;
    shell_of s;
  };
}

TEST(exchange_commands, rescan_spent_reports_a_busy_daemon_and_lets_the_idle_thread_go_on)
{
  node_rig r;
  // Switched on beforehand, so the check after the failed command can tell a restored setting from
  // one left off.
  r.s.tester.set_auto_refresh_enabled(true);
  wallet_node_test::override_with<std::string> busy{"/is_key_image_spent", "", 1, "status", "BUSY"};
  r.f.client.call("override", busy);
  EXPECT_EQ("Error: daemon is busy. Please try again later.\n", r.s.run({"rescan_spent"}));
  EXPECT_TRUE(r.s.tester.auto_refresh_enabled());
  // The lock can be taken only if the failed command has let go of it. It is released at once, as
  // the next rescan_spent runs in this same thread.
  ASSERT_TRUE(r.s.tester.idle().try_lock());
  r.s.tester.idle().unlock();

  // The next call answers: nothing is printed.
  EXPECT_EQ("", r.s.run({"rescan_spent"}));
  // One call for the busy answer and at least one for the real one, so the silent run did ask the
  // node.
  EXPECT_GE(r.f.client.calls_to("/is_key_image_spent"), 2u);
}

TEST(exchange_commands, scan_tx_asks_once_per_txid_and_never_behind_a_refusal)
{
  node_rig r;
  const test_node::fixture_manifest m = wallet_node_test::load_fixture_manifest();
  ASSERT_FALSE(m.pool_txids.empty());
  const std::string txid = m.pool_txids.front();
  // Goes through the node's call log and returns two counts: the requests to /gettransactions, and
  // how often `hex` occurs in their decoded bodies. One request naming a txid twice gives {1, 2},
  // so a repeat inside a single request is seen as well.
  const auto requests_naming = [&](const std::string &hex) {
    std::size_t asked = 0, named = 0;
    for (const auto &call : r.f.client.call<test_node::control_rpc::call_log_result>("get_call_log").calls)
    {
      if (call.path != "/gettransactions")
        continue;
      ++asked;
      std::string body;
      larch::from_hex::to_string(body, larch::strspan<char>(call.request_hex));
      for (std::size_t at = body.find(hex); at != std::string::npos; at = body.find(hex, at + 1))
        ++named;
    }
    return std::make_pair(asked, named);
  };

  // Syncing the wallet made requests of its own; without this they would be counted below.
  r.f.client.clear_log();
  // The valid txid stands before the bad one, so zero requests shows that the whole list is
  // checked before anything is sent.
  EXPECT_EQ("Error: Invalid txid specified: zz\n", r.s.run({"scan_tx", txid, "zz"}));
  EXPECT_EQ("Error: usage: scan_tx <txid> [<txid> ...]\n", r.s.run({"scan_tx"}));
  EXPECT_EQ(0u, requests_naming(txid).first);

  const std::string warning =
      "WARNING: this operation may reveal the txids to the remote node and affect your privacy\n"
      "Do you want to continue?  (Y/Yes/N/No): ";
  r.s.wallet->set_trusted_daemon(false);
  // A typed no and end of input both cancel, and the txid must not have left the wallet in either
  // case.
  for (const char *answer : {"n\n", ""})
    EXPECT_EQ(warning + "You have canceled the operation\n", r.s.run({"scan_tx", txid}, answer));
  EXPECT_EQ(0u, requests_naming(txid).first);

  // Trusted: no question, and the txid given twice is asked for once.
  r.s.wallet->set_trusted_daemon(true);
  EXPECT_EQ("", r.s.run({"scan_tx", txid, txid}));
  // The command must not leave the shell marked as being in a manual refresh.
  EXPECT_FALSE(r.s.tester.in_manual_refresh());
  const auto asked = requests_naming(txid);
  // Other lookups may go to the same path, so the number of requests has only a lower bound, while
  // the txid itself must be named exactly once.
  EXPECT_GE(asked.first, 1u);
  EXPECT_EQ(1u, asked.second);
}

namespace
{
  // A cold device that signs offline and computes no key images while the
  // wallet refreshes: the wallet must sync them after its first refresh.
  class offline_signer : public device_test::cold_test_device
  {
  public:
    // `live_refresh` chooses between the two kinds of device: with true, the key images are
    // computed during the refresh and there is nothing left to ask for.
    explicit offline_signer(bool live_refresh) : cold_test_device(crypto::secret_key(), false), m_live(live_refresh) {}
    bool has_tx_cold_sign() const override { return true; }
    bool has_ki_live_refresh() const override { return m_live; }

  private:
    bool m_live;
  };
}

TEST(exchange_commands, a_cold_device_wallet_is_asked_for_its_key_images_after_its_first_refresh_with_money)
{
  wallet_node_test::fixture_node f;
  const std::string question =
      "The first refresh has finished for the HW-based wallet with received money. hw_key_images_sync is needed. \n"
      "Do you want to do it now? (Y/Yes/N/No): : ";
  // `last_sync` of 0 stands for never synced, the only value here with which the question appears;
  // the case with 5 must stay silent. `after` is what has to follow the question, and is looked at
  // only when `asked` is set.
  struct case_t
  {
    const char *what;
    bool live_refresh;
    uint64_t last_sync;
    const char *input;
    bool asked;
    const char *after;
  } cases[] = {
      {"end of input", false, 0, "", true, "hw_key_images_sync skipped. Run command manually before a transfer.\n"},
      {"no", false, 0, "n\n", true, "hw_key_images_sync skipped. Run command manually before a transfer.\n"},
      {"yes", false, 0, "y\n", true, "Please confirm the key image sync on the device\nKey images synchronized to height "},
      {"a device that computes key images", true, 0, "y\n", false, ""},
      {"after a sync", false, 5, "y\n", false, ""},
  };
  for (const case_t &c : cases)
  {
    offline_signer dev(c.live_refresh);
    // Restored but not yet synced, and new for each case, so the refresh_main below really is this
    // wallet's first refresh and finds alice's money.
    std::unique_ptr<tools::wallet2> w = wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("alice"));
    // The device gets its copy of the keys while the account still has its default device; the
    // switch to the cold one follows below.
    dev.hold_keys(w->m_account.get_keys());
    w->m_allow_mismatched_daemon_version = true;
    ASSERT_TRUE(w->set_daemon("127.0.0.1:" + f.node.port_text(), boost::none, true,
                              larch::net_utils::ssl_support_t::disabled));
    w->m_account.set_device(dev);
    w->m_key_device_type = hw::device::COLD;
    w->set_device_last_key_image_sync(c.last_sync);
    shell_of s(std::move(w));
    std::string out;
    {
      // Called directly, so the redirections of run() are set up by hand. The inner block ends
      // them before the checks, whose own messages go to standard output.
      piped_stdin in(c.input);
      captured_stdout cap;
      s.shell.refresh_main(0, simple_wallet::ResetNone, false);
      out = cap.text();
    }
    const std::size_t refreshed = out.find("Refresh done, blocks received: ");
    ASSERT_NE(std::string::npos, refreshed) << c.what << "\n" << out;
    // Searching from the "Refresh done" line makes sure that the question comes after the refresh,
    // not during it.
    const std::size_t asked = out.find(question, refreshed);
    EXPECT_EQ(c.asked, asked != std::string::npos) << c.what << "\n" << out;
    if (c.asked)
    {
      EXPECT_NE(std::string::npos, out.find(c.after, asked)) << c.what << "\n" << out;
    }
    if (std::string(c.what) == "yes")
    {
      // The device did one sync and the wallet recorded it. A recorded value other than 0 is what
      // keeps the question from coming back, as in the case with 5.
      EXPECT_EQ(1u, dev.syncs);
      EXPECT_NE(0u, s.wallet->get_device_last_key_image_sync());
      EXPECT_NE(std::string::npos, out.find(" spent, ", asked)) << out;
    }
    s.wallet->m_account.set_device(hw::get_device("default"));
  }

  // The command on the same kind of wallet; on a device without the sync
  // it is refused.
  offline_signer dev(false);
  // This wallet is already synced, so the output of the command is that of the key image sync
  // alone.
  std::unique_ptr<tools::wallet2> w = wallet_node_test::synced_fixture_wallet(f.node, "alice");
  dev.hold_keys(w->m_account.get_keys());
  w->m_account.set_device(dev);
  w->m_key_device_type = hw::device::COLD;
  shell_of s(std::move(w));
  // The sync itself still works with an untrusted daemon. Only the question which outputs are
  // spent stays open, and the command then points to rescan_spent.
  s.wallet->set_trusted_daemon(false);
  const std::string out = s.run({"hw_key_images_sync"});
  EXPECT_EQ(0u, out.find("Please confirm the key image sync on the device\nKey images synchronized to height ")) << out;
  EXPECT_NE(std::string::npos,
            out.find("\nRunning untrusted daemon, cannot determine which transaction output is spent. Use a trusted "
                     "daemon with --trusted-daemon and run rescan_spent\n"))
      << out;
  // A default device without any override does not offer the sync. The recorded type is still
  // COLD, so the command passes its hardware wallet check and is refused at the later one.
  struct no_sync : hw::core::device_default
  {
  } plain;
  s.wallet->m_account.set_device(plain);
  EXPECT_EQ("Error: hw wallet does not support cold KI sync\n", s.run({"hw_key_images_sync"}));
  // `plain` is destroyed before `s`, so the wallet has to be taken off it first.
  s.wallet->m_account.set_device(hw::get_device("default"));
}

}  // namespace simplewallet_exchange_test
