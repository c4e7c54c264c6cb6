// Opening an existing wallet from the command line, the commands that write
// password-protected files, and closing the wallet at the end of a run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <gtest/gtest.h>

#include "cli_rig.h"
#include "crypto/chacha.h"
#include "crypto/random.h"
#include "mnemonics/electrum-words.h"
#include "serialization/keyvalue_serialization_overloads.h"
#include "storages/portable_storage.h"
#include "wallet/wallet2.h"
#include "wallet2_keys_test_support.h"

namespace simplewallet_open_test
{
using namespace cli_test;

namespace
{
  const char *const asterisks = "**********************************************************************";

  // A wallet as creation leaves it (keys file and cache), let go again so
  // that the program under test can lock it. Returns its address.
  std::string make_wallet(const std::string &file, const char *password = "pw")
  {
    tools::wallet2 w(wallet_node_test::node_nettype, 1, true);
    w.generate(file, larch::wipeable_string(password));
    return w.get_address_as_str();
  }

  std::string all_of(const outcome &o) { return o.out + o.err; }

  // Whether another process can take the lock of `file` right now.
  bool lock_is_free(const std::string &file)
  {
    return bp::system(bp::search_path("flock"), "-n", file, "true", bp::std_out > bp::null, bp::std_err > bp::null) ==
           0;
  }

  // Whether a thread of process `pid` waits in the open of a FIFO that no
  // reader has opened yet.
  bool waits_for_fifo_reader(int pid)
  {
    boost::system::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc/" + std::to_string(pid) + "/task"), ec), end; !ec && it != end;
         it.increment(ec))
      if (read_file(it->path() / "wchan") == "wait_for_partner")
        return true;
    return false;
  }
}

TEST(shell_open, opening_from_the_command_line)
{
  wallet_node_test::fixture_node node;
  const std::vector<std::string> options = node_options(node.node);
  struct case_t
  {
    const char *what;
    std::function<void(const std::string &file)> arrange;  // after the wallet was made
    std::vector<std::string> args;
    std::string input;
    int rc;
    std::vector<std::string> present;  // "@" stands for the address, "#" for the file name
    std::vector<std::string> absent;
  } cases[] = {
      {"right password", {}, {"--password=pw", "version"}, "", 0,
       {"Opened wallet: @\n", std::string(asterisks) + "\n", "Use the \"help\" command to see a simplified list of available commands.\n",
        "Use \"help all\" to see the list of all available commands.\n",
        "Use \"help <command>\" to see a command's documentation.\n"},
       {"failed to load wallet"}},
      {"password typed", {}, {"version"}, "pw\n", 0, {"Opened wallet: @\n"}, {}},
      {"wrong password", {}, {"--password=nope", "version"}, "", 1,
       {"Error: failed to load wallet: "}, {"You may want to remove the file", "Opened wallet"}},
      {"no cache file",
       [](const std::string &file) { fs::remove(file); },
       {"--password=pw", "version"}, "", 0, {"Opened wallet: @\n"}, {}},
      {"cache that does not load",
       [](const std::string &file) { std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a wallet cache"; },
       {"--password=pw", "version"}, "", 1,
       {"Error: failed to load wallet: ", "Error: You may want to remove the file \"#\" and try again"}, {"Opened wallet"}},
      {"no keys file",
       [](const std::string &file) { fs::remove(file + ".keys"); },
       {"--password=pw", "version"}, "", 1, {"Error: Key file not found. Failed to open wallet"}, {"Opened"}},
  };
  for (const case_t &c : cases)
  {
    scratch t;
    const std::string file = t / "w";
    const std::string address = make_wallet(file);
    if (c.arrange)
      c.arrange(file);
    const outcome o = run_cli(joined(joined(options, {"--wallet-file=" + file}), c.args), c.input);
    const std::string text = all_of(o);
    EXPECT_EQ(c.rc, o.rc) << c.what << "\n" << text;
    for (std::string p : c.present)
    {
      boost::replace_all(p, "@", address);
      boost::replace_all(p, "#", file);
      EXPECT_TRUE(contains(text, p)) << c.what << ": no \"" << p << "\" in\n" << text;
    }
    for (const std::string &a : c.absent)
      EXPECT_FALSE(contains(text, a)) << c.what << ": \"" << a << "\" in\n" << text;
  }
}

// A wallet open in another program is refused as such. Its files are sound:
// the hint to remove the cache, which the same error text used to bring,
// would cost the user the labels, notes and transaction keys kept there.
TEST(shell_open, wallet_open_in_another_program_is_refused_without_the_hint)
{
  struct case_t
  {
    const char *what;
    // Holds the wallet's keys file until the result is released.
    std::function<std::shared_ptr<void>(const std::string &file)> hold;
  } cases[] = {
      {"a second wallet program",
       [](const std::string &file) -> std::shared_ptr<void> {
         auto w = std::make_shared<tools::wallet2>(wallet_node_test::node_nettype, 1, true);
         w->load(file, larch::wipeable_string("pw"));
         return w;
       }},
      // The shell keeps the locked descriptor and becomes the sleep, so
      // ending that one process lets go of the lock. It waits for the lock:
      // the probe below takes it for a moment too.
      {"flock(1) on the keys file",
       [](const std::string &file) -> std::shared_ptr<void> {
         std::shared_ptr<bp::child> holder(
             new bp::child(bp::search_path("sh"), "-c", "exec 9<\"$0\" && flock 9 && exec sleep 600",
                           file + ".keys", bp::std_out > bp::null, bp::std_err > bp::null),
             [](bp::child *c) {
               c->terminate();
               delete c;
             });
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         while (lock_is_free(file + ".keys") && holder->running() && std::chrono::steady_clock::now() < until)
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         return holder;
       }},
  };
  for (const case_t &c : cases)
  {
    scratch t;
    const std::string file = t / "w";
    const std::string address = make_wallet(file);
    const std::string cache_before = read_file(file);
    const std::vector<std::string> args = joined(offline_options(), {"--wallet-file=" + file, "--password=pw", "version"});
    {
      const std::shared_ptr<void> held = c.hold(file);
      ASSERT_FALSE(lock_is_free(file + ".keys")) << c.what;
      const outcome o = run_cli(args);
      EXPECT_EQ(1, o.rc) << c.what << "\n" << all_of(o);
      EXPECT_TRUE(contains(o.out, "Error: failed to load wallet: internal error: \"" + file +
                                      ".keys\" is opened by another wallet program\n"))
          << c.what << "\n" << o.out;
      EXPECT_FALSE(contains(all_of(o), "You may want to remove the file")) << c.what << "\n" << o.out;
      EXPECT_FALSE(contains(o.out, "Opened wallet")) << c.what << "\n" << o.out;
    }
    // Untouched, and it opens as soon as the other program lets go.
    EXPECT_EQ(cache_before, read_file(file)) << c.what;
    const outcome o = run_cli(args);
    EXPECT_EQ(0, o.rc) << c.what << "\n" << all_of(o);
    EXPECT_TRUE(contains(o.out, "Opened wallet: " + address + "\n")) << c.what << "\n" << o.out;
  }
}

TEST(shell_open, watch_only_copy_reopens_as_watch_only)
{
  scratch t;
  const std::string file = t / "w";
  const std::string address = make_wallet(file);
  const std::vector<std::string> options = offline_options();

  outcome o = run_cli(joined(options, {"--wallet-file=" + file, "--password=pw", "save_watch_only"}), "view pw\n");
  ASSERT_EQ(0, o.rc) << all_of(o);
  EXPECT_TRUE(contains(o.out, "Watch only wallet saved as: " + file + "-watchonly.keys")) << o.out;
  struct stat st{};
  ASSERT_EQ(0, ::stat((file + "-watchonly.keys").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);

  o = run_cli(joined(options, {"--wallet-file=" + file + "-watchonly", "--password=view pw", "version"}));
  EXPECT_EQ(0, o.rc) << all_of(o);
  EXPECT_TRUE(contains(o.out, "Opened watch-only wallet: " + address + "\n")) << o.out;
}

TEST(shell_open, watch_only_password_is_asked_until_both_entries_agree)
{
  scratch t;
  const std::string file = t / "w";
  make_wallet(file);
  tmux_session s(cli(), joined(offline_options(), {"--wallet-file=" + file, "--password=pw", "save_watch_only"}));
  ASSERT_TRUE(s.wait_for("Password for new watch-only wallet: ")) << s.capture();
  s.send_line("one");
  ASSERT_TRUE(s.wait_for("Confirm password: ")) << s.capture();
  s.send_line("two");
  ASSERT_TRUE(s.wait_for("Passwords do not match! Please try again.")) << s.capture();
  const std::size_t after_mismatch = s.capture().find("Passwords do not match!");
  ASSERT_TRUE(s.wait_for("Password for new watch-only wallet: ", std::chrono::milliseconds(20000), after_mismatch))
      << s.capture();
  s.send_line("three");
  ASSERT_TRUE(s.wait_for("Confirm password: ", std::chrono::milliseconds(20000), after_mismatch)) << s.capture();
  s.send_line("three");
  EXPECT_EQ(0, s.wait_exit()) << s.capture();
  const std::string screen = s.capture();
  EXPECT_TRUE(contains(screen, "Watch only wallet saved as: ")) << screen;
  // Hidden entry: nothing typed shows.
  EXPECT_FALSE(contains(screen, "three")) << screen;
  EXPECT_FALSE(contains(screen, "one")) << screen;

  const outcome o = run_cli(joined(offline_options(), {"--wallet-file=" + file + "-watchonly", "--password=three", "version"}));
  EXPECT_EQ(0, o.rc) << all_of(o);
  EXPECT_TRUE(contains(o.out, "Opened watch-only wallet: ")) << o.out;
}

TEST(shell_open, password_command_changes_the_password)
{
  scratch t;
  const std::string file = t / "w";
  const std::string address = make_wallet(file);
  const std::vector<std::string> options = offline_options();

  struct case_t
  {
    std::string input;  // the current password, then the new one
    std::vector<std::string> present;
  } cases[] = {
      // In this order: only the last one changes the password.
      {"bad\nnew\n", {"Error: invalid password", "Error: Your original password was incorrect."}},
      // At the end of piped input the password read is empty.
      {"", {"Error: invalid password", "Error: Your original password was incorrect."}},
      {"pw\nnew pw\n", {}},
  };
  for (const case_t &c : cases)
  {
    const outcome o = run_cli(joined(options, {"--wallet-file=" + file, "--password=pw", "password"}), c.input);
    EXPECT_EQ(c.present.empty() ? 0 : 1, o.rc) << c.input << all_of(o);
    for (const std::string &p : c.present)
      EXPECT_TRUE(contains(o.out, p)) << c.input << ": no \"" << p << "\" in\n" << o.out;
    if (c.present.empty())
    {
      EXPECT_FALSE(contains(o.out, "Error:")) << o.out;
    }
  }
  // The new password opens both files; the old one no longer does.
  outcome o = run_cli(joined(options, {"--wallet-file=" + file, "--password=new pw", "version"}));
  EXPECT_EQ(0, o.rc) << all_of(o);
  EXPECT_TRUE(contains(o.out, "Opened wallet: " + address)) << o.out;
  EXPECT_FALSE(contains(o.out, "failed to load")) << o.out;
  o = run_cli(joined(options, {"--wallet-file=" + file, "--password=pw", "version"}));
  EXPECT_EQ(1, o.rc);
  EXPECT_TRUE(contains(o.out, "failed to load wallet: ")) << o.out;
}

// A wallet may be named like a side file of another: "X.new" (the name X's
// cache is written under before it takes its own), "X.background" (X's
// background wallet), "X.mms" (X's message store). Whatever X's user does,
// that wallet's files stay as they were and open as before.
TEST(shell_open, a_wallet_named_after_a_side_file_of_the_open_one_keeps_its_files)
{
  scratch t;
  struct case_t
  {
    const char *suffix;
    std::vector<std::string> command; // after the options
    std::string input;                // an interactive run first answers the question of a first opening
    // The refusal is the line head + the other wallet's name + tail; none
    // when head is empty.
    std::string head, tail;
  } cases[] = {
      {".new", {}, "n\nsave\nexit\n", "", ""},
      {".new", {"password"}, "pw\nnew pw\n", "", ""},
      {".background", {}, "n\nset background-sync custom-background-password\npw\nbackground secret\nexit\n",
       "Error: Error setting background sync type: file already exists \"", "\"\n"},
      {".mms", {}, "n\nset enable-multisig-experimental 1\npw\nmms init 2/2 me BM-me\nexit\n",
       "Error: Error in MMS command: The message store file ", " is the cache of another wallet ("},
  };
  int round = 0;
  for (const case_t &c : cases)
  {
    const std::string folder = t / ("round" + std::to_string(round++));
    fs::create_directories(folder);
    const std::string file = folder + "/X";
    const std::string other = file + c.suffix;
    SCOPED_TRACE(other);
    make_wallet(file);
    make_wallet(other);
    const std::string other_cache = read_file(other);
    const std::string other_keys = read_file(other + ".keys");

    const outcome o = run_cli(joined(joined(offline_options(), {"--wallet-file=" + file, "--password=pw"}), c.command),
                              c.input);
    EXPECT_EQ(0, o.rc) << all_of(o);
    if (!c.head.empty())
    {
      EXPECT_TRUE(contains(o.out, c.head + other + c.tail)) << o.out;
    }
    EXPECT_TRUE(read_file(other) == other_cache) << "the other wallet's cache changed";
    EXPECT_TRUE(read_file(other + ".keys") == other_keys) << "its keys file changed";
  }
}

// The keys file stays locked until the wallet's files are written: the store
// is held on a FIFO in place of the new cache file while another process
// tries the lock.
TEST(shell_open, keys_file_stays_locked_while_the_wallet_is_stored)
{
  scratch t;
  const std::string file = t / "w";
  make_wallet(file);
  ASSERT_TRUE(lock_is_free(file + ".keys"));
  const std::string fifo = file + ".new";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));

  const std::string out = t / "out";
  bp::child c(cli(), bp::args(joined(offline_options(), {"--wallet-file=" + file, "--password=pw", "version"})),
              bp::std_in < bp::null, bp::std_out > out, bp::std_err > bp::null);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool held = false;
  while (!(held = waits_for_fifo_reader(c.id())) && c.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(held) << read_file(out);

  EXPECT_FALSE(lock_is_free(file + ".keys")) << "the lock was released before the store";

  // Let the store go on: read the cache the program writes.
  const int fd = ::open(fifo.c_str(), O_RDONLY);
  ASSERT_LE(0, fd);
  char buffer[4096];
  std::size_t cache_size = 0;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;)
    cache_size += static_cast<std::size_t>(n);
  ::close(fd);
  // Before the rename the new file is opened once more to be synced: that
  // open waits for a writer.
  for (int w = -1; w < 0 && c.running() && std::chrono::steady_clock::now() < until;)
  {
    w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0)
      ::close(w);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!c.wait_for(std::chrono::seconds(30)))
    c.terminate();
  // A FIFO cannot be synced: the store fails, says so, and the exit status
  // follows.
  EXPECT_EQ(1, c.exit_code()) << read_file(out);
  EXPECT_TRUE(contains(read_file(out), "Error: failed to save file \"" + file + "\"")) << read_file(out);
  EXPECT_LT(0u, cache_size);
  EXPECT_TRUE(lock_is_free(file + ".keys"));
}

namespace
{
  // A keys file of the layout that carried the account alone (no settings,
  // no seed language): plain keys in portable storage under ChaCha8.
  std::string old_format_keys_file(const cryptonote::account_base &account, const larch::wipeable_string &password)
  {
    namespace kv = larch::serialization;
    const cryptonote::account_keys &k = account.get_keys();
    kv::portable_storage ps;
    auto keys = ps.open_section("m_keys", ps.root(), true);
    auto address = ps.open_section("m_account_address", keys, true);
    kv::serialize_t_val_as_blob(k.m_account_address.m_spend_public_key, ps, address, "m_spend_public_key");
    kv::serialize_t_val_as_blob(k.m_account_address.m_view_public_key, ps, address, "m_view_public_key");
    kv::serialize_t_val_as_blob(k.m_spend_secret_key, ps, keys, "m_spend_secret_key");
    kv::serialize_t_val_as_blob(k.m_view_secret_key, ps, keys, "m_view_secret_key");
    ps.set_value("m_creation_timestamp", uint64_t(1400000000), ps.root());
    larch::byte_slice blob;
    EXPECT_TRUE(ps.store_to_binary(blob, 1024));
    const std::string plain(reinterpret_cast<const char *>(blob.data()), blob.size());
    const crypto::chacha_iv iv = crypto::rand<crypto::chacha_iv>();
    std::string payload(plain.size(), '\0');
    crypto::chacha8(plain.data(), plain.size(), wallet_test::password_key(password), iv, &payload[0]);
    return wallet_test::join_record(iv, payload);
  }
}

TEST(shell_open, old_keys_file_is_upgraded_on_opening)
{
  struct case_t
  {
    bool deterministic;
    std::string input;  // the password check, then the seed language
    std::vector<std::string> present;  // "$" stands for the account's English seed as shown
    std::vector<std::string> absent;
  } cases[] = {
      {true, "pw\n1\n",
       {"You had been using a deprecated version of the wallet. Please proceed to upgrade your wallet.\n",
        "List of available languages for your wallet's seed:", "1 : English",
        "NOTE: the following 25 words can be used to recover access to your wallet.", "$"},
       {"is being upgraded now", "This is not a deterministic wallet"}},
      {false, "pw\n",
       {"You had been using a deprecated version of the wallet. Your wallet file format is being upgraded now.\n"},
       {"List of available languages", "Please proceed to upgrade"}},
      // A wrong password at the check ends the opening.
      {true, "bad\n", {"Error: invalid password"},
       {"List of available languages", "Use \"help all\" to see the list of all available commands."}},
  };
  for (const case_t &c : cases)
  {
    scratch t;
    const std::string file = t / "old";
    cryptonote::account_base account;
    account.generate(crypto::secret_key(), false, !c.deterministic);
    const std::string address = account.get_public_address_str(wallet_node_test::node_nettype);
    t.write("old.keys", old_format_keys_file(account, larch::wipeable_string("pw")));
    // Shown 8, 8 and 9 words to a line.
    larch::wipeable_string words;
    ASSERT_TRUE(crypto::ElectrumWords::bytes_to_words(account.get_keys().m_spend_secret_key, words, "English"));
    std::string seed(words.data(), words.size());
    std::size_t spaces = 0;
    for (char &ch : seed)
      if (ch == ' ')
        ch = ++spaces == 8 || spaces == 16 ? '\n' : ' ';

    const outcome o =
        run_cli(joined(offline_options(), {"--wallet-file=" + file, "--password=pw", "version"}), c.input);
    const bool opens = c.input != "bad\n";
    EXPECT_EQ(opens ? 0 : 1, o.rc) << all_of(o);
    EXPECT_TRUE(contains(o.out, "Opened wallet: " + address + "\n")) << o.out;
    for (const std::string &p : c.present)
      EXPECT_TRUE(contains(o.out, p == "$" ? "\n\n" + seed + "\n" : p)) << c.input << ": no \"" << p << "\" in\n"
                                                                     << o.out;
    for (const std::string &a : c.absent)
      EXPECT_FALSE(contains(o.out, a)) << c.input << ": \"" << a << "\" in\n" << o.out;
    if (!opens)
      continue;
    // Upgraded: the next opening asks nothing.
    const outcome again = run_cli(joined(offline_options(), {"--wallet-file=" + file, "--password=pw", "version"}));
    EXPECT_EQ(0, again.rc) << all_of(again);
    EXPECT_FALSE(contains(again.out, "deprecated")) << again.out;
    EXPECT_TRUE(contains(again.out, "Opened wallet: " + address + "\n")) << again.out;
  }
}

namespace
{
  // Replaces texts in the settings of the keys file `keys`, whose password
  // is "pw"; each must be there once.
  void edit_keys_settings(const std::string &keys, const std::vector<std::pair<std::string, std::string>> &edits)
  {
    std::string iv_text, payload;
    ASSERT_TRUE(wallet_test::split_record(read_file(keys), iv_text, payload));
    crypto::chacha_iv iv;
    std::memcpy(iv.data, iv_text.data(), sizeof(iv.data));
    const crypto::chacha_key key = wallet_test::password_key(larch::wipeable_string("pw"));
    std::string settings(payload.size(), '\0');
    crypto::chacha20(payload.data(), payload.size(), key, iv, &settings[0]);
    for (const auto &e : edits)
    {
      const std::size_t at = settings.find(e.first);
      ASSERT_NE(std::string::npos, at) << e.first;
      settings.replace(at, e.first.size(), e.second);
    }
    payload.assign(settings.size(), '\0');
    crypto::chacha20(settings.data(), settings.size(), key, iv, &payload[0]);
    std::ofstream(keys, std::ios::binary | std::ios::trunc) << wallet_test::join_record(iv, payload);
  }
}

// Opening may fail while the keys file is read, which it reads with its lock
// let go for a moment; the wallet is this program's all the same, and with
// the right password the hint to remove the cache is given, as for any other
// failure of a wallet no other program holds.
TEST(shell_open, a_failure_while_the_keys_file_is_read_still_gives_the_hint)
{
  struct case_t
  {
    const char *what;
    std::function<void(const std::string &file)> make;
    std::string error;
  } cases[] = {
      {"another network's wallet",
       [](const std::string &file) {
         tools::wallet2 w(cryptonote::TESTNET, 1, true);
         w.generate(file, larch::wipeable_string("pw"));
       },
       "Error: failed to load wallet: "},
      {"a device that cannot be reached",
       [](const std::string &file) {
         make_wallet(file);
         edit_keys_settings(file + ".keys", {{"\"key_on_device\":0", "\"key_on_device\":1"},
                                             {"\"device_name\":\"\"", "\"device_name\":\"Ledger\""}});
       },
       "Error: failed to load wallet: "},
      // The keys reader turns it down by returning, not by throwing; the
      // password check, which reads only the account, passes.
      {"a view-only flag that is no number",
       [](const std::string &file) {
         make_wallet(file);
         edit_keys_settings(file + ".keys", {{"\"watch_only\":0", "\"watch_only\":\"no\""}});
       },
       "Error: failed to load wallet: failed to read file \""},
  };
  for (const case_t &c : cases)
  {
    scratch t;
    const std::string file = t / "w";
    c.make(file);
    const outcome o = run_cli(joined(offline_options(), {"--wallet-file=" + file, "--password=pw", "version"}));
    EXPECT_EQ(1, o.rc) << c.what << "\n" << all_of(o);
    EXPECT_TRUE(contains(o.out, c.error)) << c.what << "\n" << o.out;
    EXPECT_TRUE(contains(o.out, "Error: You may want to remove the file \"" + file + "\" and try again"))
        << c.what << "\n" << o.out;
    EXPECT_FALSE(contains(o.out, "Opened wallet")) << c.what << "\n" << o.out;
    // A wrong password still gets no hint.
    const outcome wrong = run_cli(joined(offline_options(), {"--wallet-file=" + file, "--password=nope", "version"}));
    EXPECT_EQ(1, wrong.rc) << c.what << "\n" << all_of(wrong);
    EXPECT_FALSE(contains(all_of(wrong), "You may want to remove the file")) << c.what << "\n" << wrong.out;
  }
}

}  // namespace simplewallet_open_test
