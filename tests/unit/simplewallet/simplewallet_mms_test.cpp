// The mms command in the shell object, on fresh wallets with files of their
// own and the PyBitmessage stand-in on 127.0.0.1: the checks in front of every
// subcommand, the set-up and signer commands with their argument rules, the
// message commands, the processing menu, the idle thread's poll, and the
// command guard held while a send runs.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/log_records.h"
#include "bitmessage_standin_rig.h"
#include "common/i18n.h"
#include "common/qm_builder.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "multisig_cli_rig.h"
#include "multisig_shell_rig.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/message_store.h"
#include "wallet/wallet2.h"

namespace simplewallet_mms_test
{
using cryptonote::parse_number_in_range;
using shell_test::lines_of;
using shell_test::msig_shell;

namespace
{
  const char *const mms_login = "username:kelvomit";
  const std::string mms_not_active = "Error: The MMS is not active. Activate using the \"mms init\" command\n";
  // The blanks at the end belong to it: the header is compared as a whole line, and a test below
  // pins its width to 131 characters.
  const std::string mms_table_header =
      "  Id I/O  Authorized Signer              Message Type           Height   R Message State   Since"
      "                                   ";

  // The address of the wallet's account as it is at the time of the call, so callers that need a
  // signer's own address take it before the wallet is made multisig. The `false` asks for a main
  // address, not a subaddress.
  std::string mms_address_of(const tools::wallet2 &w)
  {
    return cryptonote::get_account_address_as_str(cryptonote::TESTNET, false, w.get_account().get_keys().m_account_address);
  }

  // Gives the store that the shell itself works on, so a test can place messages or read states
  // without going through a command.
  mms::message_store &store_of(msig_shell &s) { return s.wallet->get_message_store(); }

  // The made-up translation of a shell text.
  std::string translated(const std::string &text) { return "x" + text; }

  // While it lives, the shell's catalogue turns each of `texts` into its
  // made-up translation. The catalogue stays loaded for the process, so each
  // text goes back to itself afterwards.
  class translated_texts
  {
  public:
    // The list is moved into the member first, since load reads it from there.
    explicit translated_texts(std::vector<std::string> texts) : m_texts(std::move(texts)) { load(translated); }
    // Loads the same texts once more, each as its own translation, which undoes the effect for the
    // tests that follow in this process.
    ~translated_texts()
    {
      load([](const std::string &text) { return text; });
    }
    // A copy would put the texts back when it ends, while the first object still counts on its
    // translations.
    translated_texts(const translated_texts &) = delete;
    translated_texts &operator=(const translated_texts &) = delete;

  private:
    // Puts the whole list into one catalogue, so that all the texts are translated at the same
    // time. The context has to be the shell's class name, under which its texts are looked up.
    void load(const std::function<std::string(const std::string &)> &translation)
    {
      std::vector<common_test::qm_message> messages;
      for (const std::string &text : m_texts)
        messages.push_back({"cryptonote::simple_wallet", text, common_test::utf16be(translation(text))});
      EXPECT_EQ(0, i18n_load_catalogue(common_test::qm_catalogue(messages)));
    }
    std::vector<std::string> m_texts;
  };

  // The first line that `run` prints while the shell's catalogue translates
  // `text`.
  std::string first_line_translated(const char *text, const std::function<std::string()> &run)
  {
    // The inner block puts the catalogue back before the output is taken apart. When there are no
    // lines the output is returned as it is, so a failed comparison shows it.
    std::string out;
    {
      const translated_texts catalogue({text});
      out = run();
    }
    const std::vector<std::string> lines = lines_of(out);
    return lines.empty() ? out : lines[0];
  }

  bool multisig_ready(const tools::wallet2 &w)
  {
    // A wallet counts as multisig from its first key exchange step on; only the flag tells whether
    // the exchange has been completed, so both are needed.
    bool ready = false;
    return w.multisig(&ready) && ready;
  }

  std::size_t mms_count_calls(bitmessage_test::standin &bm, const std::string &method)
  {
    std::size_t n = 0;
    for (const std::string &r : bm.requests())
      if (r.find("<methodName>" + method + "</methodName>") != std::string::npos)
        ++n;
    return n;
  }

  // What the shell prints on std::cout, readable while another thread
  // prints.
  class mms_watched_stdout : public std::streambuf
  {
  public:
    // Takes the place of the buffer of std::cout for its lifetime. It has to exist before a
    // watched thread starts and must outlast it, because the old buffer comes back in the
    // destructor.
    mms_watched_stdout() : m_old(std::cout.rdbuf(this)) {}
    ~mms_watched_stdout() override { std::cout.rdbuf(m_old); }
    std::string text()
    {
      std::lock_guard<std::mutex> lock(m_lock);
      return m_text;
    }
    // Returns at once when the text was printed earlier, since nothing is ever dropped from
    // m_text. There is no time limit: a text that never comes keeps the test waiting.
    void wait_for(const std::string &part)
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_grown.wait(lock, [&] { return m_text.find(part) != std::string::npos; });
    }

  protected:
    // No buffer area is set, so single characters arrive here one by one. They are passed on to
    // xsputn, which takes the lock; taking it here as well would lock a mutex that is not
    // recursive twice.
    int overflow(int c) override
    {
      if (c != EOF)
      {
        const char ch = static_cast<char>(c);
        xsputn(&ch, 1);
      }
      return c;
    }
    // Appending and waking happen under the same lock that wait_for checks its condition with, so
    // no growth can slip through between its check and its wait.
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_text.append(s, static_cast<std::size_t>(n));
      m_grown.notify_all();
      return n;
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_grown;
    std::string m_text;
    // The last member on purpose: its initialiser redirects std::cout, and by then the lock, the
    // condition and the text have been built.
    std::streambuf *m_old;
  };

  // One wallet in a scratch folder, its store pointed at `url`.
  struct mms_single
  {
    explicit mms_single(const std::string &url = "http://127.0.0.1:1") : s(dir.file("w"))
    {
      store_of(s).set_options(url, larch::wipeable_string(mms_login));
    }
    // Comes before the shell, whose wallet file lies in it: the folder is made first and removed
    // last.
    shell_test::scratch_dir dir;
    msig_shell s;
  };

  // Two wallets of one 2/2 group, each with the other's label, transport
  // address and account address, both on the stand-in.
  struct mms_pair
  {
    // In its own table each wallet is signer 1 and the other one signer 2. The addresses are
    // exchanged while both wallets are still ordinary ones. An empty output means that the command
    // was accepted.
    mms_pair() : alice(dir.file("alice")), bob(dir.file("bob"))
    {
      for (msig_shell *s : {&alice, &bob})
        store_of(*s).set_options(bm.url(), larch::wipeable_string(mms_login));
      EXPECT_EQ("", alice.run({"mms", "init", "2/2", "alice", "BM-alice"}));
      EXPECT_EQ("", bob.run({"mms", "init", "2/2", "bob", "BM-bob"}));
      EXPECT_EQ("", alice.run({"mms", "signer", "2", "bob", "BM-bob", mms_address_of(*bob.wallet)}));
      EXPECT_EQ("", bob.run({"mms", "signer", "2", "alice", "BM-alice", mms_address_of(*alice.wallet)}));
    }
    // First among the members, so it is there when the stores are pointed at it and goes away
    // after both shells.
    bitmessage_test::standin bm;
    shell_test::scratch_dir dir;
    msig_shell alice, bob;
  };

  // Makes the pair's wallets one group by themselves, without messages of
  // the stores.
  void make_group(mms_pair &p)
  {
    // Follows the key exchange on the wallets directly: both first messages are taken before
    // either wallet is made multisig, and then rounds follow until both report ready. The
    // threshold is 2.
    const larch::wipeable_string &pw = multisig_wallet_test::password();
    const std::string first[] = {p.alice.wallet->get_multisig_first_kex_msg(), p.bob.wallet->get_multisig_first_kex_msg()};
    std::string next[] = {p.alice.wallet->make_multisig(pw, {first[1]}, 2), p.bob.wallet->make_multisig(pw, {first[0]}, 2)};
    while (!multisig_ready(*p.alice.wallet) || !multisig_ready(*p.bob.wallet))
    {
      // Alice's new message waits in a separate variable, because bob still has to answer her
      // message of the current round in next[0]. Writing it there at once would hand him one from
      // the round after.
      const std::string alice_next = p.alice.wallet->exchange_multisig_keys(pw, {next[1]});
      next[1] = p.bob.wallet->exchange_multisig_keys(pw, {next[0]});
      next[0] = alice_next;
    }
  }
}

TEST(simplewallet_mms, parse_number_in_range_reads_sign_digits_and_32_bits)
{
  struct row
  {
    const char *text;
    uint32_t lower, upper;
    bool result;
    // Tells whether the number is written, which is not the same as the result: 17 against 1..16
    // is refused but stored, while 3a leaves the variable alone.
    bool set;
    uint32_t number;
  };
  // A minus wraps around in 32 bits: -1 becomes 4294967295 and falls outside 1..16, but
  // -4294967295 becomes 1 and passes the range from 0. A value that does not fit 32 bits, such as
  // 4294967296, is not stored at all.
  const row rows[] = {
      {"+3", 1, 16, true, true, 3},
      {"-1", 1, 16, false, true, 4294967295u},
      {"-0", 0, 0, true, true, 0},
      {"16", 1, 16, true, true, 16},
      {"17", 1, 16, false, true, 17},
      {"0", 1, 16, false, true, 0},
      {"4294967295", 0, 4294967295u, true, true, 4294967295u},
      {"-4294967295", 0, 4294967295u, true, true, 1},
      {"4294967296", 0, 4294967295u, false, false, 0},
      {"99999999999999999999", 0, 4294967295u, false, false, 0},
      {"3a", 1, 16, false, false, 0},
      {"", 1, 16, false, false, 0},
      {"+", 1, 16, false, false, 0},
      {"-", 1, 16, false, false, 0},
      {" 3", 1, 16, false, false, 0},
      {"3 ", 1, 16, false, false, 0},
      {"+-3", 1, 16, false, false, 0},
      {"0x10", 0, 4294967295u, false, false, 0},
  };
  for (const row &r : rows)
  {
    // 77777 is a result of no row, so finding it again proves that the variable was not touched.
    uint32_t number = 77777;
    EXPECT_EQ(r.result, parse_number_in_range(r.text, number, r.lower, r.upper)) << r.text;
    EXPECT_EQ(r.set ? r.number : 77777u, number) << r.text;
  }
}

TEST(simplewallet_mms, multisig_off_refuses_every_subcommand_with_false)
{
  mms_single one;
  // The other tests use the mms command without switching multisig on, so it has to be switched
  // off here explicitly.
  one.s.wallet->enable_multisig(false);
  for (const std::vector<std::string> &words :
       {std::vector<std::string>{"mms"}, {"mms", "help"}, {"mms", "init", "2/3", "a", "b"}})
  {
    // Starts as true, so the false below must come from the call. The gate is the one refusal in
    // these tests that reports the command as not handled.
    bool handled = true;
    EXPECT_EQ(multisig_cli_test::gate_lines, one.s.run(words, "", &handled));
    EXPECT_FALSE(handled);
  }
  // The `mms init` among the commands had valid words, and it must not have reached the store.
  EXPECT_FALSE(store_of(one.s).get_active());
}

TEST(simplewallet_mms, an_inactive_store_answers_only_the_bare_command_and_init)
{
  mms_single one;
  // None of these takes the command guard: the idle thread's work goes on
  // and the RPC-payment check is not made due.
  one.s.tester.set_auto_refresh_enabled(true);
  // 12345 is an arbitrary mark. The end of a command guard would set the time to 0, so finding the
  // mark again shows that no guard was taken.
  one.s.tester.rpc_payment_checker().last_run_us = 12345;
  const auto background_untouched = [&one] {
    return one.s.tester.auto_refresh_enabled() && !one.s.tester.suspend_rpc_payment_mining() &&
           one.s.tester.rpc_payment_checker().last_run_us == 12345;
  };
  bool handled = false;
  EXPECT_EQ("The MMS is not active.\n", one.s.run({"mms"}, "", &handled));
  EXPECT_TRUE(handled);
  EXPECT_TRUE(background_untouched());
  // Known and unknown words get the same answer, because the check for an active store comes
  // before the subcommand is looked up. INIT is included since only the lower-case word passes.
  for (const char *sub : {"help", "info", "INIT", "foo", "list", "next"})
  {
    EXPECT_EQ(mms_not_active, one.s.run({"mms", sub}, "", &handled)) << sub;
    EXPECT_TRUE(handled);
    EXPECT_TRUE(background_untouched()) << sub;
  }
  EXPECT_FALSE(store_of(one.s).get_active());
}

TEST(simplewallet_mms, a_multisig_wallet_without_its_original_keys_has_no_mms)
{
  mms_single one;
  tools::wallet2 &w = *one.s.wallet;
  // Sets the fields directly to get a 2-signer wallet without its original keys; no real group is
  // needed. Reading the multisig state of such a wallet throws, and the shell has to turn that
  // into one plain error line.
  w.m_multisig = true;
  w.m_multisig_threshold = 2;
  w.m_multisig_signers.resize(2);
  w.m_original_keys_available = false;
  for (const char *sub : {"init", "info", "help"})
  {
    // Made anew in every pass, so the list compared below holds the records of one subcommand
    // only, and exactly one is expected.
    common_test::log_records log("wallet.wallet2:ERROR", {"wallet.wallet2"});
    bool handled = false;
    EXPECT_EQ("Error: MMS not available in this wallet\n", one.s.run({"mms", sub}, "", &handled)) << sub;
    EXPECT_TRUE(handled);
    EXPECT_EQ(log.messages("wallet.wallet2"),
              (std::vector<std::string>{"!w.m_original_keys_available. THROW EXCEPTION: error::wallet_internal_error"}))
        << sub;
  }
  bool handled = false;
  EXPECT_EQ("Error: MMS not available in this wallet\n", one.s.run({"mms"}, "", &handled));
  EXPECT_TRUE(handled);
}

TEST(simplewallet_mms, help_shows_a_subcommand_row)
{
  mms_single one;
  ASSERT_EQ("", one.s.run({"mms", "init", "2/2", "me", "BM-me"}));
  EXPECT_EQ("Command usage: \n  mms init <required_signers>/<authorized_signers> <own_label> <own_transport_address>"
            "\n\nCommand description: \n  Initialize and configure the MMS for M/N = number of required "
            "signers/number of authorized signers multisig\n\n",
            one.s.run({"mms", "help", "init"}));
  // A position of 0 means that the output begins with this text; what follows it is left open.
  EXPECT_EQ(0u, one.s.run({"mms", "help"}).find("Command usage: \n  mms [<subcommand> [<subcommand_parameters>]]\n"));
  EXPECT_EQ("Error: Usage: help mms [<subcommand>]\n", one.s.run({"mms", "help", "init", "info"}));
  // The twenty rows, and "help mms set" through the shell's own help.
  std::size_t rows = 0;
  // Counts the bare name and the names that begin with "mms " with its blank, so a command that
  // merely starts with the same letters is not counted.
  for (const std::string &name : one.s.tester.command_names())
    rows += name == "mms" || name.compare(0, 4, "mms ") == 0;
  EXPECT_EQ(20u, rows);
  EXPECT_NE(std::string::npos, one.s.run({"help", "mms", "set"})
                                   .find("Available options:\n   auto-send <1|0>\n     Whether to automatically send "
                                         "newly generated messages right away.\n"));
}

TEST(simplewallet_mms, init_checks_the_group_size_and_asks_before_starting_over)
{
  mms_single one;
  const std::string bad = "Error: Error in the number of required signers and/or authorized signers\n";
  // 3/2 asks for more signatures than there are signers, 1/1 has only one signer and 2/17 has too
  // many. The other rows have a part that is missing, zero, negative or followed by a stray
  // character.
  for (const char *mn : {"3/2", "1/1", "2/17", "2//3", "/3", "2/", "2", "0/3", "+2/+3x", "-1/3"})
    EXPECT_EQ(bad, one.s.run({"mms", "init", mn, "me", "BM-me"})) << mn;
  EXPECT_FALSE(store_of(one.s).get_active());
  for (const std::vector<std::string> &words : {std::vector<std::string>{"mms", "init"},
                                                {"mms", "init", "2/3", "me"},
                                                {"mms", "init", "2/3", "me", "BM-me", "x"}})
    EXPECT_EQ("Error: usage: mms init <required_signers>/<authorized_signers> <own_label> <own_transport_address>\n",
              one.s.run(words));

  // One required signer is allowed.
  EXPECT_EQ("", one.s.run({"mms", "init", "1/2", "me", "BM-me"}));
  EXPECT_EQ("The MMS is active for 1/2 multisig.\n", one.s.run({"mms"}));
  // Unlike the other subcommands, info takes extra words without complaint.
  EXPECT_EQ("The MMS is active for 1/2 multisig.\n", one.s.run({"mms", "info", "ignored", "words"}));
  EXPECT_EQ("Error: Invalid MMS subcommand\n", one.s.run({"mms", "foo"}));
  EXPECT_EQ("Error: Invalid MMS subcommand\n", one.s.run({"mms", "Info"}));

  const std::string question =
      "The MMS is already initialized. Re-initialize by deleting all signer info and messages? (Y/Yes/N/No): : ";
  EXPECT_EQ(question, one.s.run({"mms", "init", "2/3", "me", "BM-me"}, "n\n"));
  // Still the 2 of the 1/2 set-up: after a no the 2/3 on the command line has changed nothing.
  EXPECT_EQ(2u, store_of(one.s).get_num_authorized_signers());
  // A yes does not save a bad group size.
  EXPECT_EQ(question + bad, one.s.run({"mms", "init", "3/2", "me", "BM-me"}, "y\n"));
  // The size is checked after the question but before anything is deleted, so the old 1/2 set-up
  // has survived the y.
  EXPECT_EQ(1u, store_of(one.s).get_num_required_signers());
  // End of input is no consent.
  EXPECT_EQ(question, one.s.run({"mms", "init", "2/3", "me", "BM-me"}, ""));
  EXPECT_EQ(question, one.s.run({"mms", "init", "2/3", "other", "BM-other"}, "yes\n"));
  EXPECT_EQ("The MMS is active for 2/3 multisig.\n", one.s.run({"mms", "info"}));
  // Index 0 is the wallet's own entry, so the new label shows that the signers were set up afresh.
  EXPECT_EQ("other", store_of(one.s).get_signer(0).label);
}

TEST(simplewallet_mms, signer_lists_sets_and_refuses_by_its_rules)
{
  mms_single one;
  ASSERT_EQ("", one.s.run({"mms", "init", "2/3", "me", "BM-me"}));
  const std::string own = mms_address_of(*one.s.wallet);
  // Init makes all three entries at once and fills only the first, with the wallet's own label and
  // addresses. Entry 1 has no token, so its column is blank.
  EXPECT_EQ(" # Label                Transport Address\n"
            "   Auto-Config Token    TessaldoVarnick Address\n"
            " 1 me                   BM-me\n"
            "                        " + own + "\n"
            "\n"
            " 2 <not set>            <not set>\n"
            "                        <not set>\n"
            "\n"
            " 3 <not set>            <not set>\n"
            "                        <not set>\n"
            "\n",
            one.s.run({"mms", "signer"}));

  // Signers are numbered from 1 on the command line and this group has three, so 0 and 4 lie just
  // outside the range.
  for (const char *number : {"0", "4", "x", "-1"})
    EXPECT_EQ(std::string("Error: Invalid signer number ") + number + "\n", one.s.run({"mms", "signer", number, "l"}));
  const std::string usage = "Error: mms signer [<number> <label> [<transport_address> [<corvan_address>]]]\n";
  // A number without a label is too little, and a fifth word is too much.
  EXPECT_EQ(usage, one.s.run({"mms", "signer", "2"}));
  EXPECT_EQ(usage, one.s.run({"mms", "signer", "2", "l", "t", own, "x"}));

  EXPECT_EQ("", one.s.run({"mms", "signer", "2", "bob", "BM-bob"}));
  // A label alone keeps the transport address.
  EXPECT_EQ("", one.s.run({"mms", "signer", "2", "robert"}));
  // The store counts from 0, so signer 2 of the command line is entry 1 here.
  EXPECT_EQ("robert", store_of(one.s).get_signer(1).label);
  EXPECT_EQ("BM-bob", store_of(one.s).get_signer(1).transport_address);
  EXPECT_FALSE(store_of(one.s).get_signer(1).has_account_address);

  const std::string other = mms_address_of(*multisig_wallet_test::fresh_wallet());
  EXPECT_EQ("Error: Invalid TessaldoVarnick address\n", one.s.run({"mms", "signer", "3", "carol", "BM-c", "9xyz"}));
  EXPECT_EQ("", one.s.run({"mms", "signer", "3", "carol", "BM-c", other}));
  EXPECT_TRUE(store_of(one.s).get_signer(2).has_account_address);
  // Turned back into text with the same network type, the stored address has to equal the one that
  // was typed in.
  EXPECT_EQ(other, cryptonote::get_account_address_as_str(cryptonote::TESTNET, false,
                                                          store_of(one.s).get_signer(2).account_address));

  // Once a message exists the addresses stay; a bad one is still named first.
  store_of(one.s).add_message(one.s.wallet->get_multisig_wallet_state(), 2, mms::message_type::note,
                              mms::message_direction::out, "hi");
  EXPECT_EQ("Error: Invalid TessaldoVarnick address\n", one.s.run({"mms", "signer", "2", "bob", "BM-b", "9xyz"}));
  EXPECT_EQ("Error: Wallet state does not allow changing TessaldoVarnick addresses anymore\n",
            one.s.run({"mms", "signer", "2", "bob", "BM-b", other}));
  // Signer 2 had no address before, and the refused command must not have left one behind.
  EXPECT_FALSE(store_of(one.s).get_signer(1).has_account_address);
}

TEST(simplewallet_mms, set_reads_auto_send_and_names_bad_values)
{
  mms_single one;
  ASSERT_EQ("", one.s.run({"mms", "init", "2/2", "me", "BM-me"}));
  EXPECT_EQ("Auto-send is off\n", one.s.run({"mms", "set", "auto-send"}));
  EXPECT_EQ("", one.s.run({"mms", "set", "auto-send", "1"}));
  EXPECT_EQ("Auto-send is on\n", one.s.run({"mms", "set", "auto-send"}));
  EXPECT_EQ("Error: Wrong option value\n", one.s.run({"mms", "set", "auto-send", "x"}));
  // The bad value left the setting as it was, which is on.
  EXPECT_TRUE(store_of(one.s).get_auto_send());
  EXPECT_EQ("", one.s.run({"mms", "set", "auto-send", "no"}));
  EXPECT_FALSE(store_of(one.s).get_auto_send());
  EXPECT_EQ("Error: Unknown option\n", one.s.run({"mms", "set", "auto_send", "1"}));
  // The option name is checked without a value as well, so reading an unknown option is refused
  // just like setting one.
  EXPECT_EQ("Error: Unknown option\n", one.s.run({"mms", "set", "foo"}));
  const std::string usage = "Error: Usage: mms set <option_name> [<option_value>]\n";
  EXPECT_EQ(usage, one.s.run({"mms", "set"}));
  // A third word after `set` is refused as a whole, even though the first two would be valid.
  EXPECT_EQ(usage, one.s.run({"mms", "set", "auto-send", "1", "2"}));
}

// The line that names the sync worker is a text of the shell like any other:
// it reaches the user in the user's language.
TEST(simplewallet_mms, sync_names_its_worker_in_the_users_language)
{
  mms_single one;
  ASSERT_EQ("", one.s.run({"mms", "init", "2/2", "me", "BM-me"}));
  // The command runs while the catalogue is loaded, so the x in front shows that the line went
  // through the translation.
  EXPECT_EQ("xexport_multisig_info",
            first_line_translated("export_multisig_info", [&] { return one.s.run({"mms", "sync"}); }));
}

// So are the lines of `mms next` that name the worker it runs.
TEST(simplewallet_mms, next_names_its_worker_in_the_users_language)
{
  mms_single one;
  ASSERT_EQ("", one.s.run({"mms", "init", "2/2", "me", "BM-me"}));
  // The wallet's own address serves for the second signer too: the signer config only has to be
  // complete for `mms next` to offer a step.
  ASSERT_EQ("", one.s.run({"mms", "signer", "2", "you", "BM-you", mms_address_of(*one.s.wallet)}));
  // The n declines to send the message that the worker has made, so the test needs no transport.
  EXPECT_EQ("xprepare_multisig",
            first_line_translated("prepare_multisig", [&] { return one.s.run({"mms", "next"}, "n\n"); }));
}

TEST(simplewallet_mms, message_commands_keep_their_word_rules)
{
  mms_single one;
  ASSERT_EQ("", one.s.run({"mms", "init", "2/3", "me", "BM-me"}));
  // An empty store: the header line alone.
  const std::string listed = one.s.run({"mms", "list"});
  EXPECT_EQ(mms_table_header + "\n", listed);
  EXPECT_EQ(131u, lines_of(listed)[0].size());

  // A subcommand takes the command guard only once its words are checked:
  // until then the idle thread's work goes on, and the RPC-payment check,
  // which the guard's end makes due, keeps its time. Looking a message up
  // comes after the guard.
  const struct
  {
    // `guarded` tells whether the error comes after the command guard was taken, which can be seen
    // from the time of the RPC-payment check.
    std::vector<std::string> words;
    const char *error;
    bool guarded;
  } usage_rows[] = {
      {{"mms", "list", "x"}, "Usage: mms list", false},
      {{"mms", "show"}, "Usage: mms show <message_id>", false},
      {{"mms", "show", "1", "2"}, "Usage: mms show <message_id>", false},
      {{"mms", "export"}, "Usage: mms export <message_id>", false},
      {{"mms", "delete"}, "Usage: mms delete (<message_id> | all)", false},
      {{"mms", "note", "bob"}, "Usage: mms note [<label> <text>]", false},
      {{"mms", "send", "1", "2"}, "Usage: mms send [<message_id>]", false},
      {{"mms", "receive", "x"}, "Usage: mms receive", false},
      {{"mms", "sync", "x"}, "Usage: mms sync", false},
      {{"mms", "next", "x"}, "Usage: mms next [sync]", false},
      {{"mms", "next", "sync", "x"}, "Usage: mms next [sync]", false},
      {{"mms", "send_signer_config", "x"}, "Usage: mms send_signer_config", false},
      {{"mms", "config_checksum", "x"}, "Usage: mms config_checksum", false},
      {{"mms", "stop_auto_config", "x"}, "Usage: mms stop_auto_config", false},
      {{"mms", "auto_config"}, "Usage: mms auto_config <auto_config_token>", false},
      {{"mms", "start_auto_config", "x"}, "Usage: mms start_auto_config [<label> <label> ...]", false},
      {{"mms", "show", "0"}, "Invalid message id", true},
      {{"mms", "show", "1"}, "Invalid message id", true},
      {{"mms", "export", "x"}, "Invalid message id", true},
      {{"mms", "delete", "-1"}, "Invalid message id", true},
      {{"mms", "send", "9"}, "Invalid message id", true},
      {{"mms", "note", "nobody", "hi"}, "No signer found with label nobody", false},
      {{"mms", "send_signer_config"}, "Signer config not yet complete", false},
      {{"mms", "start_auto_config"},
       "There are signers without a label set. Complete labels before auto-config or specify them as parameters "
       "here.",
       false},
      {{"mms", "auto_config", "abc"}, "Invalid auto-config token", false},
  };
  cryptonote::simple_wallet_tester &t = one.s.tester;
  for (const auto &r : usage_rows)
  {
    // Set again for every row, because a guarded one leaves the time at 0 and would spoil the
    // check of the next.
    t.set_auto_refresh_enabled(true);
    t.rpc_payment_checker().last_run_us = 12345;
    EXPECT_EQ(std::string("Error: ") + r.error + "\n", one.s.run(r.words)) << r.words[1];
    // For the guarded rows 0 means due at once; the others still hold the mark.
    EXPECT_EQ(r.guarded ? 0u : 12345u, t.rpc_payment_checker().last_run_us) << r.words[1];
    // These two hold for the guarded rows as well: the guard has put back what it changed by the
    // time the command returns.
    EXPECT_TRUE(t.auto_refresh_enabled()) << r.words[1];
    EXPECT_FALSE(t.suspend_rpc_payment_mining()) << r.words[1];
  }
  EXPECT_TRUE(store_of(one.s).get_all_messages().empty());
}

TEST(simplewallet_mms, notes_delete_and_export_work_on_the_store)
{
  // `mms export` writes to a fixed name in the current folder, so the test moves into a folder of
  // its own.
  shell_test::in_scratch_dir cwd;
  mms_single one;
  ASSERT_EQ("", one.s.run({"mms", "init", "2/3", "me", "BM-me"}));
  // Two signers may share a label, and the transport address is what tells them apart below.
  ASSERT_EQ("", one.s.run({"mms", "signer", "2", "twin", "BM-a"}));
  ASSERT_EQ("", one.s.run({"mms", "signer", "3", "twin", "BM-b"}));

  // The words are joined by single spaces; of two equal labels the first.
  const std::string out = one.s.run({"mms", "note", "twin", "see", "you", "soon"}, "n\n");
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(3u, lines.size()) << out;
  EXPECT_EQ(mms_table_header, lines[0]);
  // Only the beginning of the row is compared, since its end holds the time.
  EXPECT_EQ(0u, lines[1].find("   1 out  twin: BM-a                     note                        0   0 "
                              "ready to send   "))
      << lines[1];
  EXPECT_EQ("Send these messages now? (Y/Yes/N/No): : ", lines[2]);
  ASSERT_EQ(1u, store_of(one.s).get_all_messages().size());
  // A copy, because the messages added further down could move the ones in the store.
  const mms::message note = store_of(one.s).get_all_messages()[0];
  EXPECT_EQ("see you soon", note.content);
  // Entry 1 is the first of the two signers called twin, the one with BM-a.
  EXPECT_EQ(1u, note.signer_index);
  EXPECT_EQ(mms::message_state::ready_to_send, note.state);

  one.s.run({"mms", "note", "twin", "one"}, "n\n");
  EXPECT_EQ("one", store_of(one.s).get_all_messages()[1].content);

  // An empty message exports to an empty file.
  store_of(one.s).add_message(one.s.wallet->get_multisig_wallet_state(), 2, mms::message_type::note,
                              mms::message_direction::out, "");
  // Messages get their ids in the order they are added: the two notes have 1 and 2, so the empty
  // one is 3.
  EXPECT_EQ("Message content saved to: mms_message_content\n", one.s.run({"mms", "export", "3"}));
  EXPECT_TRUE(std::filesystem::exists(cwd.file("mms_message_content")));
  EXPECT_EQ(0u, std::filesystem::file_size(cwd.file("mms_message_content")));
  // Writes to the same file again; the comparison below fails if the content were appended or only
  // partly replaced.
  EXPECT_EQ("Message content saved to: mms_message_content\n", one.s.run({"mms", "export", "1"}));
  std::ifstream exported(cwd.file("mms_message_content"), std::ios::binary);
  EXPECT_EQ("see you soon", std::string(std::istreambuf_iterator<char>(exported), {}));

  const std::string shown = one.s.run({"mms", "show", "1"});
  const std::vector<std::string> detail = lines_of(shown);
  ASSERT_EQ(9u, detail.size()) << shown;
  EXPECT_EQ("", detail[0]);
  EXPECT_EQ("Message 1", detail[1]);
  EXPECT_EQ("In/out: out", detail[2]);
  EXPECT_EQ("Type: note", detail[3]);
  // Compared up to "since" only, because the time of the change follows.
  EXPECT_EQ(0u, detail[4].find("State: ready to send since "));
  EXPECT_EQ("Sent: Never", detail[5]);
  EXPECT_EQ("Authorized signer: twin: BM-a", detail[6]);
  // "see you soon" has 3 + 1 + 3 + 1 + 4 = 12 characters.
  EXPECT_EQ("Content size: 12 bytes", detail[7]);
  EXPECT_EQ("Content: see you soon", detail[8]);

  EXPECT_EQ("Delete all messages? (Y/Yes/N/No): : ", one.s.run({"mms", "delete", "all"}, "n\n"));
  EXPECT_EQ(3u, store_of(one.s).get_all_messages().size());
  EXPECT_EQ("", one.s.run({"mms", "delete", "2"}));
  ASSERT_EQ(2u, store_of(one.s).get_all_messages().size());
  // Deleting message 2 does not renumber the rest: the second message in the list is still number
  // 3.
  EXPECT_EQ(3u, store_of(one.s).get_all_messages()[1].id);
  EXPECT_EQ("Delete all messages? (Y/Yes/N/No): : ", one.s.run({"mms", "delete", "all"}, "y\n"));
  EXPECT_TRUE(store_of(one.s).get_all_messages().empty());
}

TEST(simplewallet_mms, a_transport_failure_ends_with_the_error_and_the_usage)
{
  std::string url;
  {
    bitmessage_test::standin gone;
    // Here the slash is part of the address given to the store, so the error repeats the URL
    // unchanged.
    url = gone.url() + "/";
  }
  mms_single one(url);
  ASSERT_EQ("", one.s.run({"mms", "init", "2/2", "me", "BM-me"}));
  bool handled = false;
  EXPECT_EQ("Error: Error in MMS command: no connection to PyBitmessage at address " + url + "\n" +
                "Error: usage: mms [<subcommand> [<subcommand_parameters>]]\n",
            one.s.run({"mms", "receive"}, "", &handled));
  // A transport failure is reported as a handled command, in contrast to the gate for disabled
  // multisig.
  EXPECT_TRUE(handled);

  // The same failure in the idle thread's poll prints nothing.
  one.s.tester.set_auto_refresh_enabled(true);
  const std::string polled = one.s.call([](cryptonote::simple_wallet &w) { return w.check_mms(); }).out;
  EXPECT_EQ("", polled);
}

TEST(simplewallet_mms, the_idle_poll_announces_what_arrived_and_keeps_quiet_otherwise)
{
  mms_pair p;
  const std::string sent = p.alice.run({"mms", "note", "bob", "hello", "there"}, "y\n");
  EXPECT_NE(std::string::npos, sent.find("Queued for sending.\n")) << sent;

  // A fixed time in microseconds. Slots whose last run is `now` are not due, and the message slot
  // is made due by setting its last run to 0.
  const uint64_t now = 5000000000000ull;
  const auto clock = [now] { return now; };
  cryptonote::simple_wallet_tester &t = p.bob.tester;
  // Only the message slot is due.
  t.refresh_slot().last_run_us = now;
  t.rpc_payment_checker().last_run_us = now;
  t.mms_slot().last_run_us = 0;

  // Auto-refresh off: the slot runs, but no request goes out.
  const std::size_t before = mms_count_calls(p.bm, "getAllInboxMessages");
  t.set_auto_refresh_enabled(false);
  EXPECT_EQ("", p.bob.call([&](cryptonote::simple_wallet &w) { w.run_due_checks(clock); return true; }).out);
  EXPECT_EQ(before, mms_count_calls(p.bm, "getAllInboxMessages"));
  // The slot is marked as run although nothing was asked, so it does not come up again at once.
  EXPECT_EQ(now, t.mms_checker().last_run_us);
  // A new interval is set at each run: between 90 and 110 seconds, given in microseconds.
  EXPECT_GE(t.mms_checker().interval_us, 90000000u);
  EXPECT_LE(t.mms_checker().interval_us, 110000000u);

  // The run before has set the time to `now`, so the slot has to be made due again.
  t.mms_slot().last_run_us = 0;
  t.set_auto_refresh_enabled(true);
  const std::string out =
      p.bob.call([&](cryptonote::simple_wallet &w) { w.run_due_checks(clock); return true; }).out;
  const std::vector<std::string> lines = lines_of(out);
  // The announcement, the table header and one row for the new note.
  ASSERT_EQ(3u, lines.size()) << out;
  EXPECT_EQ("MMS received new message", lines[0]);
  EXPECT_EQ(mms_table_header, lines[1]);
  EXPECT_EQ(0u, lines[2].find("   1 in   alice: BM-alice                note                        0   0 "
                              "waiting         "))
      << lines[2];
  // One poll costs exactly one request to the inbox.
  EXPECT_EQ(before + 1, mms_count_calls(p.bm, "getAllInboxMessages"));

  // Nothing new: a request, no output.
  t.mms_slot().last_run_us = 0;
  EXPECT_EQ("", p.bob.call([&](cryptonote::simple_wallet &w) { w.run_due_checks(clock); return true; }).out);
  EXPECT_EQ(before + 2, mms_count_calls(p.bm, "getAllInboxMessages"));

  // Shown once, a note is read.
  const std::string notes = p.bob.run({"mms", "note"});
  EXPECT_NE(std::string::npos, notes.find("Content: hello there\n")) << notes;
  EXPECT_EQ(mms::message_state::processed, store_of(p.bob).get_all_messages()[0].state);
  // The note became processed when it was shown, so the same command has nothing left to print.
  EXPECT_EQ("", p.bob.run({"mms", "note"}));
}

TEST(simplewallet_mms, a_send_holds_the_command_guard_until_it_ends)
{
  mms_pair p;
  // The n leaves the note in the store ready to send, so the send below has something to do.
  p.alice.run({"mms", "note", "bob", "wait", "for", "me"}, "n\n");
  // Set before the thread starts; otherwise the call could be answered before anyone looks at the
  // mutex.
  p.bm.control("/control/hold", "sendMessage");
  std::string sent;
  std::thread sender([&] { sent = p.alice.run({"mms", "send"}, "y\n"); });
  // The call has reached the stand-in and waits there.
  for (int i = 0; i < 4000 && mms_count_calls(p.bm, "sendMessage") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(1u, mms_count_calls(p.bm, "sendMessage"));
  // A due poll of the idle thread would have to wait for the idle mutex.
  EXPECT_FALSE(p.alice.tester.idle().try_lock());
  p.bm.control("/control/release", "");
  // `sent` is written by the thread and may be read only after this.
  sender.join();
  EXPECT_NE(std::string::npos, sent.find("Queued for sending.\n")) << sent;
  // The lock is free again once the command has returned. A successful try_lock takes it, so it
  // has to be given back right away.
  ASSERT_TRUE(p.alice.tester.idle().try_lock());
  p.alice.tester.idle().unlock();
  EXPECT_EQ(mms::message_state::sent, store_of(p.alice).get_all_messages()[0].state);
}

TEST(simplewallet_mms, the_menu_of_a_fully_signed_transaction_in_a_2_of_3_group)
{
  mms_single one;
  ASSERT_EQ("", one.s.run({"mms", "init", "2/3", "me", "BM-me"}));
  ASSERT_EQ("", one.s.run({"mms", "signer", "2", "bob", "BM-bob"}));
  ASSERT_EQ("", one.s.run({"mms", "signer", "3", "carol", "BM-carol"}));
  mms::message_store &ms = store_of(one.s);
  // The 1 is the index of bob, who appears as the sender. The content plays no part in the menu;
  // the type of the message does.
  ms.add_message(one.s.wallet->get_multisig_wallet_state(), 1, mms::message_type::fully_signed_tx,
                 mms::message_direction::in, "set");
  const uint32_t id = ms.get_all_messages()[0].id;
  std::vector<mms::next_action> actions(3);
  actions[0].kind = mms::next_action_kind::submit_tx;
  for (std::size_t i = 0; i < 3; ++i)
  {
    // Each action points at the message it would use up. The type of that message decides whether
    // the menu says "for submission" or "for signing".
    actions[i].consumed_ids = {id};
    if (i)
    {
      actions[i].kind = mms::next_action_kind::send_tx;
      actions[i].target_signer = static_cast<uint32_t>(i);
    }
  }
  const std::string menu = "Choose processing:\n"
                           "1: Submit tx\n"
                           "2: Send the tx for submission to " + ms.format_signer(ms.get_signer(1), 50) + "\n"
                           "3: Send the tx for submission to " + ms.format_signer(ms.get_signer(2), 50) + "\n"
                           "Choice: : ";
  // Choices count from 1 and the index from 0, so "+2" gives index 1. An empty line and the end of
  // input choose nothing and print no error, while anything else outside 1..3 is a wrong choice.
  const struct
  {
    const char *input;
    bool chosen;
    uint32_t index;
    const char *after;
  } rows[] = {
      {"1\n", true, 0, ""},       {"3\n", true, 2, ""},     {"+2\n", true, 1, ""},
      {"0\n", false, 0, "Error: Wrong choice\n"}, {"4\n", false, 0, "Error: Wrong choice\n"},
      {"x\n", false, 0, "Error: Wrong choice\n"}, {"\n", false, 0, ""}, {"", false, 0, ""},
  };
  for (const auto &r : rows)
  {
    // 99 is no index of the list, so a right value afterwards must have been written by the call.
    uint32_t index = 99;
    const msig_shell::outcome o = one.s.call(
        [&](cryptonote::simple_wallet &w) { return w.choose_processing_action(actions, index); }, r.input);
    EXPECT_EQ(r.chosen, o.result) << r.input;
    EXPECT_EQ(menu + r.after, o.out) << r.input;
    if (r.chosen)
    {
      EXPECT_EQ(r.index, index);
    }
  }

  // A partially signed set is sent for signing; one action needs no menu.
  ms.add_message(one.s.wallet->get_multisig_wallet_state(), 1, mms::message_type::partially_signed_tx,
                 mms::message_direction::in, "set");
  // Now refers to the second message, which is partially signed, so the text for the same kind of
  // action changes from submission to signing.
  actions[1].consumed_ids = {ms.get_all_messages()[1].id};
  actions[1].kind = mms::next_action_kind::send_tx;
  actions[0].kind = mms::next_action_kind::sign_tx;
  // Not a kind the menu has a text for, so its line reads "unknown".
  actions[2].kind = mms::next_action_kind::prepare_multisig;
  uint32_t index = 99;
  const std::string out =
      one.s.call([&](cryptonote::simple_wallet &w) { return w.choose_processing_action(actions, index); }, "\n").out;
  EXPECT_EQ("Choose processing:\n1: Sign tx\n2: Send the tx for signing to " + ms.format_signer(ms.get_signer(1), 50) +
                "\n3: unknown\nChoice: : ",
            out);
  // With a single action the call returns true without any input and sets the index, which had no
  // valid value before.
  const std::vector<mms::next_action> single(1, actions[0]);
  EXPECT_TRUE(one.s.call([&](cryptonote::simple_wallet &w) { return w.choose_processing_action(single, index); }).result);
  EXPECT_EQ(0u, index);
}

TEST(simplewallet_mms, next_runs_the_set_up_and_the_key_exchange_holds_the_idle_mutex)
{
  mms_pair p;
  // Built from data and size because the password is held in a wipeable string; the newline
  // completes it as typed input.
  const std::string password = std::string(multisig_wallet_test::password().data(),
                                           multisig_wallet_test::password().size()) + "\n";
  // The workers' names reach the user in the user's language.
  const translated_texts names({"prepare_multisig", "make_multisig", "exchange_multisig_keys"});
  // Both signers have to send their first key set before either can go on, so the steps are in two
  // loops and not in one.
  for (msig_shell *s : {&p.alice, &p.bob})
  {
    s->run({"mms", "set", "auto-send", "1"});
    const std::string out = s->run({"mms", "next"});
    // The made-up translation only puts an x in front, so it can be applied to the name together
    // with the output that follows it.
    EXPECT_EQ(0u, out.find(translated("prepare_multisig\nMultisigxV2R"))) << out;
    EXPECT_NE(std::string::npos, out.find("Queued for sending.\n")) << out;
  }
  for (msig_shell *s : {&p.alice, &p.bob})
  {
    s->run({"mms", "receive"});
    const std::string out = s->run({"mms", "next"}, password);
    // By now each wallet has received the other's key set, and the password given as input lets
    // the worker use it.
    EXPECT_EQ(0u, out.find(translated("make_multisig\n"))) << out;
    EXPECT_NE(std::string::npos, out.find("Another step is needed\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Queued for sending.\n")) << out;
  }

  // The round's worker guards itself, and the idle thread stays out while
  // it waits for the password. Once the action's name is out, `mms next`
  // has released its own guard.
  p.alice.run({"mms", "receive"});
  std::string out;
  {
    // Holds the input back until say() is called, so the worker stays at its password question for
    // as long as the test needs.
    shell_test::gated_stdin in;
    mms_watched_stdout watch;
    // Calls the shell directly, since the output goes to the watcher, where this thread can read
    // it while the command is still running.
    std::thread next([&] { p.alice.shell.process_command({"mms", "next"}); });
    watch.wait_for("exchange_multisig_keys\n");
    // Taken while the worker waits for the password, and only kept here; it is checked once the
    // thread has been joined.
    const bool held = cryptonote::idle_mutex_taken(p.alice.tester);
    in.say(password);
    next.join();
    EXPECT_TRUE(held);
    // Read inside the block, before the watcher goes away and std::cout gets its old buffer back.
    out = watch.text();
  }
  EXPECT_EQ(0u, out.find(translated("exchange_multisig_keys\n"))) << out;
  EXPECT_NE(std::string::npos, out.find(multisig_cli_test::created + std::string("2/2\n"))) << out;
  bool ready = false;
  EXPECT_TRUE(p.alice.wallet->multisig(&ready));
  EXPECT_TRUE(ready);
  // Alice has used up every message she received during the set-up.
  for (const mms::message &m : store_of(p.alice).get_all_messages())
    EXPECT_NE(mms::message_state::waiting, m.state) << m.id;
  ASSERT_TRUE(p.alice.tester.idle().try_lock());
  p.alice.tester.idle().unlock();
}

// The recovery from stale data: a signer that sent sync data twice (`mms next`,
// then `mms sync`) has only its newer export left to sign with. One round of
// `mms next sync` at the other imports that one and retires the older, so
// nothing of the first signer's is left waiting for a round of its own.
TEST(simplewallet_mms, one_sync_round_takes_the_newest_data_and_retires_the_older)
{
  mms_pair p;
  // The messages of interest are the sync data, not the key sets.
  make_group(p);
  for (msig_shell *s : {&p.alice, &p.bob})
    s->run({"mms", "set", "auto-send", "1"});
  // The workers' names reach the user in the user's language.
  const translated_texts names({"export_multisig_info", "import_multisig_info"});

  std::string out = p.alice.run({"mms", "next", "sync"});
  EXPECT_EQ(0u, out.find(translated("export_multisig_info\n"))) << out;
  // The second export is forced by `mms sync`, so two messages with sync data are on their way to
  // bob.
  out = p.alice.run({"mms", "sync"});
  EXPECT_EQ(0u, out.find(translated("export_multisig_info\n"))) << out;

  // Without outputs the spent status is asked of nobody: the import counts
  // as done only on a trusted daemon.
  p.bob.wallet->set_trusted_daemon(true);
  p.bob.run({"mms", "receive"});
  std::vector<uint32_t> from_alice;
  // Picks out the incoming messages only, because bob's own export will be in the same store later
  // on. The ids are kept so that the states can be looked up after the import.
  for (const mms::message &m : store_of(p.bob).get_all_messages())
    if (m.type == mms::message_type::multisig_sync_data && m.direction == mms::message_direction::in)
      from_alice.push_back(m.id);
  ASSERT_EQ(2u, from_alice.size());
  // Bob has not sent his own data yet, so his first round exports; only the next one imports what
  // alice sent.
  out = p.bob.run({"mms", "next", "sync"});
  EXPECT_EQ(0u, out.find(translated("export_multisig_info\n"))) << out;
  out = p.bob.run({"mms", "next", "sync"});
  EXPECT_EQ(0u, out.find(translated("import_multisig_info\n"))) << out;
  // One import has settled both messages, the one it used and the older one.
  for (const uint32_t id : from_alice)
    EXPECT_EQ(mms::message_state::processed, store_of(p.bob).get_message_by_id(id).state) << id;
  out = p.bob.run({"mms", "next", "sync"});
  // Nothing of alice's is left waiting, so a further round has nothing to import.
  EXPECT_EQ(std::string::npos, out.find("import_multisig_info\n")) << out;
}

// The workers that sign and submit a transfer are named in the user's
// language too, before they look at what they are given.
TEST(simplewallet_mms, next_names_the_signing_workers_in_the_users_language)
{
  mms_pair p;
  make_group(p);
  const translated_texts names({"sign_multisig", "submit_multisig"});
  // The text is no real set, so the worker cannot get far with it. Only its name, printed before
  // it reads the content, is checked here.
  store_of(p.bob).add_message(p.bob.wallet->get_multisig_wallet_state(), 1, mms::message_type::partially_signed_tx,
                              mms::message_direction::in, "not a transaction set");
  std::string out = p.bob.run({"mms", "next"});
  EXPECT_EQ(0u, out.find(translated("sign_multisig\n"))) << out;
  // A fully signed set offers to submit it or to send it on: the first.
  store_of(p.alice).add_message(p.alice.wallet->get_multisig_wallet_state(), 1, mms::message_type::fully_signed_tx,
                                mms::message_direction::in, "not a transaction set");
  out = p.alice.run({"mms", "next"}, "1\n");
  // The name is looked for right behind the prompt of the menu, because the menu is printed first
  // and the 1 from the input is not echoed.
  EXPECT_NE(std::string::npos, out.find("Choice: : " + translated("submit_multisig\n"))) << out;
}

}  // namespace simplewallet_mms_test
