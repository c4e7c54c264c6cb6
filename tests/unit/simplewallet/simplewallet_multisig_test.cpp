// The multisig set-up and info commands in the shell object, on fresh
// wallets with files of their own: the switch in front of every command, the
// refusals and the argument rules, a 2-of-3 group made through the commands,
// what the messaging system's calls hand to the message store, and the idle
// thread kept away while a key exchange round replaces the account keys.
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "multisig_cli_rig.h"
#include "multisig_shell_rig.h"
#include "multisig_wallet_rig.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/message_store.h"
#include "wallet/wallet2.h"

namespace simplewallet_multisig_test
{
using cryptonote::simple_wallet;
using shell_test::captured_stdout;
using shell_test::lines_of;
using shell_test::piped_stdin;

namespace
{
  using shell_test::msig_shell;

  const std::string msig_gate_lines = multisig_cli_test::gate_lines;

  const std::string msig_password = std::string(multisig_wallet_test::password().data(),
                                                multisig_wallet_test::password().size()) + "\n";
  // The message a signer has to pass on stands on the line just above this one, which is how the
  // tests find it with line_before.
  const std::string msig_send_exchange = multisig_cli_test::send_for_exchange;

  // The line printed before `marker`: the message a command made.
  std::string line_before(const std::string &out, const std::string &marker)
  {
    // The search starts at the second line, because a marker on the first has nothing before it.
    // The first match wins, so a marker printed twice yields the line above its first place.
    const std::vector<std::string> lines = lines_of(out);
    for (size_t i = 1; i < lines.size(); ++i)
      if (lines[i] == marker)
        return lines[i - 1];
    ADD_FAILURE() << "no line before \"" << marker << "\" in:\n" << out;
    return "";
  }

  std::string first_message(msig_shell &s)
  {
    // No password is fed here, so this works only while the wallet's ask-password setting keeps
    // prepare_multisig from asking. The test that turns the question on feeds the answer itself.
    return line_before(s.run({"prepare_multisig"}),
                       "Send this multisig info to all other participants, then use make_multisig <threshold> "
                       "<info1> [<info2>...] with others' multisig info");
  }

  std::vector<std::string> words_with(std::vector<std::string> words, const std::vector<std::string> &more)
  {
    // Works on a copy, as the list came by value, and keeps the order: {"make_multisig", "2"} with
    // {m1, m2} gives make_multisig 2 m1 m2.
    words.insert(words.end(), more.begin(), more.end());
    return words;
  }

  // Three fresh signers in a scratch folder, taken as far as asked through
  // the shell's commands.
  struct msig_trio
  {
    msig_trio()
    {
      // The wallets' files take the names A, B and C, and the position in signers is also the
      // position of that signer's message in the lists below, which others(list, i) relies on.
      for (const char *name : {"A", "B", "C"})
        signers.emplace_back(new msig_shell(dir.file(name)));
    }

    std::vector<std::string> first_messages()
    {
      std::vector<std::string> m;
      for (auto &s : signers)
        m.push_back(first_message(*s));
      return m;
    }

    // make_multisig 2 on each with the others' first messages; the next
    // round's messages.
    std::vector<std::string> make_all()
    {
      // The first messages are gathered from the whole trio before anyone makes the wallet: each
      // signer needs the two others' messages, and prepare_multisig is refused once a wallet is
      // multisig.
      const std::vector<std::string> first = first_messages();
      std::vector<std::string> next;
      for (size_t i = 0; i < signers.size(); ++i)
      {
        const std::string out =
            signers[i]->run(words_with({"make_multisig", "2"}, multisig_wallet_test::others(first, i)), msig_password);
        EXPECT_EQ(0u, out.find("Another step is needed\n")) << out;
        next.push_back(line_before(out, msig_send_exchange));
      }
      return next;
    }

    // One exchange round on each; the outputs.
    std::vector<std::string> exchange_all(const std::vector<std::string> &msgs)
    {
      std::vector<std::string> outs;
      for (size_t i = 0; i < signers.size(); ++i)
        outs.push_back(signers[i]->run(words_with({"exchange_multisig_keys"}, multisig_wallet_test::others(msgs, i)),
                                       msig_password));
      return outs;
    }

    bool all_ready() const
    {
      for (const auto &s : signers)
      {
        bool ready = false;
        if (!s->wallet->multisig(&ready) || !ready)
          return false;
      }
      return true;
    }

    void finish()
    {
      std::vector<std::string> msgs = make_all();
      // For 2-of-3 two rounds are enough: the first gives three new messages, the second none, and
      // all_ready ends the loop. The bound of 4 turns a group that never finishes into a failed
      // assertion instead of an endless loop.
      for (int round = 0; round < 4 && !all_ready(); ++round)
      {
        // Outputs of finished signers hold no message, so next stays empty after the last round.
        std::vector<std::string> next;
        for (const std::string &out : exchange_all(msgs))
          if (out.find("Another step is needed") != std::string::npos)
            next.push_back(line_before(out, msig_send_exchange));
        msgs = next;
      }
      ASSERT_TRUE(all_ready());
    }

    // Declared before signers so that it outlives them: members are destroyed in reverse order,
    // and the wallets go before the folder that holds their files.
    shell_test::scratch_dir dir;
    std::vector<std::unique_ptr<msig_shell>> signers;
  };

}

TEST(multisig_commands, the_switch_prints_four_lines_and_reports_an_unknown_command)
{
  shell_test::scratch_dir dir;
  msig_shell s(dir.file("w"));
  // The trio's commands work without this setting being touched, so the shell object starts with
  // the commands on, and this line is what closes the gate.
  s.wallet->enable_multisig(false);
  // None of these messages or files could be used. The gate has to answer before the arguments are
  // looked at, otherwise an argument or file error would show in the output.
  const std::vector<std::vector<std::string>> commands = {
      {"prepare_multisig"},
      {"make_multisig", "2", "x", "y"},
      {"exchange_multisig_keys", "force-update-use-with-caution", "x"},
      {"export_multisig_info", "f"},
      {"import_multisig_info", "f", "g"},
  };
  for (const auto &words : commands)
  {
    bool handled = true;
    EXPECT_EQ(msig_gate_lines, s.run(words, msig_password, &handled)) << words[0];
    EXPECT_FALSE(handled) << words[0];
  }
  // The messaging system's calls meet the same switch.
  const std::vector<std::function<bool(simple_wallet &)>> bodies = {
      [](simple_wallet &w) { return w.prepare_multisig_main({}, true); },
      [](simple_wallet &w) { return w.make_multisig_main({"2", "x"}, true); },
      [](simple_wallet &w) { return w.exchange_multisig_keys_main({"x"}, false, true); },
      [](simple_wallet &w) { return w.export_multisig_main({"f"}, true); },
      [](simple_wallet &w) { return w.import_multisig_main({"x"}, true); },
  };
  // Called directly, a body has no console around it to report an unknown command: the refusal
  // shows as the same lines and a false result.
  for (const auto &body : bodies)
  {
    const msig_shell::outcome o = s.call(body);
    EXPECT_EQ(msig_gate_lines, o.out);
    EXPECT_FALSE(o.result);
  }
  EXPECT_FALSE(s.wallet->multisig());
  EXPECT_FALSE(std::ifstream(dir.file("f")).good());

  // In the console loop a refused command is an unknown one.
  piped_stdin in("prepare_multisig\n");
  captured_stdout cap;
  // One command and then the end of the input, which lets the console loop return.
  s.tester.run_console();
  EXPECT_EQ(0u, cap.text().find("[wallet]: " + msig_gate_lines + "unknown command: prepare_multisig\n")) << cap.text();
}

TEST(multisig_commands, refuse_wallets_unfit_for_each_step)
{
  shell_test::scratch_dir dir;
  msig_shell s(dir.file("w"));
  tools::wallet2 &w = *s.wallet;
  // For a wallet never made multisig. A group that has begun but lacks rounds gets "not yet
  // finalized" instead, as the 2-of-3 test shows.
  const std::string unfinished_a = "Error: This wallet is not multisig\n";

  struct case_t
  {
    std::vector<std::string> words;
    std::string output;
  };
  // A fresh wallet: the info commands need a finished group.
  const case_t fresh[] = {
      {{"exchange_multisig_keys", "x"}, unfinished_a},
      {{"export_multisig_info", "f"}, unfinished_a},
      {{"import_multisig_info", "f"}, unfinished_a},
  };
  for (const case_t &c : fresh)
    EXPECT_EQ(c.output, s.run(c.words)) << c.words[0];

  // Keys on any device, a cold-signing one too.
  w.m_key_device_type = hw::device::COLD;
  // The last three commands were refused above because the wallet is not multisig. The answer
  // changes with the device, so the device is checked before the wallet's multisig state.
  for (const auto &words : std::vector<std::vector<std::string>>{{"prepare_multisig"},
                                                                {"make_multisig", "2", "x"},
                                                                {"exchange_multisig_keys", "x"},
                                                                {"export_multisig_info", "f"},
                                                                {"import_multisig_info", "f"}})
    EXPECT_EQ("Error: command not supported by HW wallet\n", s.run(words)) << words[0];
  // Each unfit state is undone before the next one is set, so that a refusal has one cause.
  w.m_key_device_type = hw::device::SOFTWARE;

  w.m_watch_only = true;
  EXPECT_EQ("Error: wallet is watch-only and cannot be made multisig\n", s.run({"prepare_multisig"}));
  // No password is fed, and the exact output shows that the refusal comes before the password
  // question.
  EXPECT_EQ("Error: wallet is watch-only and cannot be made multisig\n", s.run({"make_multisig", "2", "x"}));
  w.m_watch_only = false;

  w.m_is_background_wallet = true;
  EXPECT_EQ("Error: background wallet cannot be made multisig\n", s.run({"prepare_multisig"}));
  w.m_is_background_wallet = false;
  w.m_background_syncing = true;
  EXPECT_EQ("Error: background syncing wallet cannot be made multisig\n", s.run({"prepare_multisig"}));
  w.m_background_syncing = false;

  // One received output and the wallet is no fresh one any more.
  w.m_transfers.emplace_back();
  const std::string used =
      "Error: This wallet has been used before, please use a new wallet to create a multisig wallet\n";
  EXPECT_EQ(used, s.run({"prepare_multisig"}));
  EXPECT_EQ(used, s.run({"make_multisig", "2", "x"}, msig_password));
  w.m_transfers.clear();
  EXPECT_FALSE(w.multisig());
}

TEST(multisig_commands, make_multisig_arguments_and_password)
{
  shell_test::scratch_dir dir;
  msig_shell s(dir.file("w"));
  const std::string usage = "Error: usage: make_multisig <threshold> <string1> [<string>...]\n";
  // An empty input shows that the argument is refused before the password is asked. The forms +2,
  // -1, a leading space and 0x2 are ones strtoul would accept at least in part, and 4294967296 is
  // 2^32, one more than 32 bits can hold.
  struct case_t
  {
    std::vector<std::string> words;
    std::string input;
    std::string output;
  } cases[] = {
      {{"make_multisig"}, "", usage},
      {{"make_multisig", "2"}, "", usage},
      {{"make_multisig", "two", "x"}, "", "Error: Invalid threshold\n"},
      {{"make_multisig", "+2", "x"}, "", "Error: Invalid threshold\n"},
      {{"make_multisig", "-1", "x"}, "", "Error: Invalid threshold\n"},
      {{"make_multisig", " 2", "x"}, "", "Error: Invalid threshold\n"},
      {{"make_multisig", "0x2", "x"}, "", "Error: Invalid threshold\n"},
      {{"make_multisig", "4294967296", "x"}, "", "Error: Invalid threshold\n"},
      // The password is asked whatever ask-password says.
      {{"make_multisig", "2", "x"}, "wrong\n",
       "Error: invalid password\nError: Your original password was incorrect.\n"},
  };
  for (const case_t &c : cases)
  {
    // A bad argument still counts as handled, unlike a command stopped by the gate; not handled
    // would make the console call it unknown.
    bool handled = false;
    EXPECT_EQ(c.output, s.run(c.words, c.input, &handled)) << c.words.size();
    EXPECT_TRUE(handled);
  }
  // The largest 32-bit number reaches the wallet, and so does a message
  // that is none.
  const std::string out = s.run({"make_multisig", "4294967295", "x"}, msig_password);
  EXPECT_EQ(0u, out.find("Error: Error creating multisig: ")) << out;
  EXPECT_FALSE(s.wallet->multisig());

  // The body reports each refusal to the messaging system.
  EXPECT_FALSE(s.call([](simple_wallet &w) { return w.make_multisig_main({"2"}, true); }).result);
  EXPECT_FALSE(s.call([](simple_wallet &w) { return w.make_multisig_main({"2", "x"}, true); }, "wrong\n").result);
}

TEST(multisig_commands, prepare_multisig_asks_the_password_unless_never)
{
  shell_test::scratch_dir dir;
  msig_shell s(dir.file("w"));
  s.wallet->ask_password(tools::wallet2::AskPasswordToDecrypt);
  bool handled = false;
  EXPECT_EQ("Error: invalid password\n", s.run({"prepare_multisig"}, "wrong\n", &handled));
  EXPECT_TRUE(handled);
  // The same wrong password through the body: the command above counts as handled, yet the body's
  // result is false, so a caller has to look at the result to learn that no message was made.
  EXPECT_FALSE(s.call([](simple_wallet &w) { return w.prepare_multisig_main({}, false); }, "wrong\n").result);

  const std::vector<std::string> lines = lines_of(s.run({"prepare_multisig"}, msig_password));
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(0u, lines[0].find("MultisigxV2R1")) << lines[0];
  EXPECT_EQ("Send this multisig info to all other participants, then use make_multisig <threshold> <info1> "
            "[<info2>...] with others' multisig info",
            lines[1]);
  EXPECT_EQ("This includes the PRIVATE view key, so needs to be disclosed only to that multisig wallet's "
            "participants ",
            lines[2]);
}

TEST(multisig_commands, a_two_of_three_group_made_and_its_info_exchanged_through_the_commands)
{
  msig_trio t;
  msig_shell &a = *t.signers[0];
  const std::vector<std::string> round2 = t.make_all();
  for (auto &s : t.signers)
    EXPECT_EQ("Type: 2/3 multisig (not yet finalized)", lines_of(s->run({"wallet_info"}))[3]);

  // Not ready: the info commands refuse, prepare and make too.
  EXPECT_EQ("Error: This multisig wallet is not yet finalized\n", a.run({"export_multisig_info", "x"}));
  EXPECT_EQ("Error: This multisig wallet is not yet finalized\n", a.run({"import_multisig_info", "x"}));
  EXPECT_EQ("Error: This wallet is already multisig\n", a.run({"prepare_multisig"}));
  EXPECT_EQ("Error: This wallet is already multisig\n", a.run({"make_multisig", "2", "x"}));
  // The force word is taken off: the wallet gets no message at all, which
  // before the main rounds are done it refuses.
  const std::string no_messages = "Error: Failed to perform multisig keys exchange: Exchange multisig "
                                  "keys: there are no kex messages but the main kex rounds are not done.\n";
  // None of the three failed calls here may move signer A on: the exchange below uses the same
  // round2 messages and still has to succeed.
  EXPECT_EQ(no_messages, a.run({"exchange_multisig_keys", "force-update-use-with-caution"}, msig_password));
  EXPECT_EQ(no_messages, a.run({"exchange_multisig_keys"}, msig_password));
  EXPECT_EQ("Error: invalid password\nError: Your original password was incorrect.\n",
            a.run({"exchange_multisig_keys", round2[1], round2[2]}, "wrong\n"));

  // A 2-of-3 group has 3 - 2 + 1 = 2 main rounds. make_multisig was the first and this is the
  // second, so the messages it prints are those of the verification round that follows.
  std::vector<std::string> outs = t.exchange_all(round2);
  std::vector<std::string> verification;
  for (const std::string &out : outs)
  {
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(3u, lines.size()) << out;
    EXPECT_EQ("Another step is needed", lines[0]);
    EXPECT_EQ(msig_send_exchange, lines[2]);
    verification.push_back(lines[1]);
  }
  // Past the main rounds an empty call repeats the verification message:
  // the same keys, under a signature of its own.
  EXPECT_EQ(verification[0].substr(0, 120),
            lines_of(a.run({"exchange_multisig_keys"}, msig_password))[1].substr(0, 120));

  outs = t.exchange_all(verification);
  // Read after the last round, when the group's address is settled. Comparing the three outputs
  // with A's address also proves that the signers agree on one.
  const std::string address = a.wallet->get_account().get_public_address_str(cryptonote::TESTNET);
  for (const std::string &out : outs)
    EXPECT_EQ("Multisig wallet has been successfully created. Current wallet type: 2/3\n"
              "Multisig address: " + address + "\n",
              out);
  EXPECT_TRUE(t.all_ready());
  EXPECT_EQ("Type: 2/3 multisig", lines_of(a.run({"wallet_info"}))[3]);
  EXPECT_EQ("Error: This wallet is already finalized\n", a.run({"exchange_multisig_keys", "x"}));

  // Info: the import needs threshold - 1 files; a file that does not read
  // stops it before anything is imported.
  for (size_t i = 0; i < 3; ++i)
  {
    const std::string file = t.dir.file(std::string("info") + char('A' + i));
    EXPECT_EQ("Multisig info exported to " + file + "\n", t.signers[i]->run({"export_multisig_info", file}));
  }
  EXPECT_EQ("Error: usage: export_multisig_info <filename>\n", a.run({"export_multisig_info"}));
  EXPECT_EQ("Error: usage: import_multisig_info <filename> [<filename>...]\n", a.run({"import_multisig_info"}));
  const std::string missing = t.dir.file("missing");
  EXPECT_EQ("Error: failed to read file " + missing + "\n",
            a.run({"import_multisig_info", t.dir.file("infoB"), missing}));
  const std::string untrusted = "Untrusted daemon, spent status may be incorrect. Use a trusted daemon and run "
                                "\"rescan_spent\"\n";
  // Threshold - 1 is 1 here, so one of the two files would do; giving both is accepted too. The
  // count is 0 because the group was never paid. The returns and 64 spaces wipe the progress line
  // first.
  bool handled = false;
  EXPECT_EQ("\r" + std::string(64, ' ') + "\rMultisig info imported. Number of outputs updated: 0\n" + untrusted,
            a.run({"import_multisig_info", t.dir.file("infoB"), t.dir.file("infoC")}, "", &handled));
  EXPECT_TRUE(handled);
  // The body reports the untrusted daemon's import as not done.
  EXPECT_FALSE(a.call([&](simple_wallet &w) { return w.import_multisig_main({t.dir.file("infoB")}, false); }).result);
  // An export of the wrong group reaches the wallet, and its refusal is printed.
  const std::string out = a.run({"import_multisig_info", t.dir.file("infoA")});
  // infoA is A's own export, so it brings no other signer's info, and the one file that a
  // threshold of 2 asks for is lacking.
  EXPECT_EQ(0u, out.find("Error: Failed to import multisig info: ")) << out;
}

TEST(multisig_commands, export_multisig_info_asks_before_replacing_a_file)
{
  msig_trio t;
  t.finish();
  msig_shell &a = *t.signers[0];
  const std::string old = t.dir.file("old");
  // With the question on, the end of the input counts as a no, like n. With it off no answer is
  // needed, so an empty input still replaces the file.
  struct case_t
  {
    bool confirm;
    const char *answer;
    bool replaced;
  } cases[] = {{true, "n\n", false}, {true, "", false}, {true, "y\n", true}, {false, "", true}};
  for (const case_t &c : cases)
  {
    // Written anew for each case, since an earlier one may have replaced it. The temporary stream
    // closes at the end of the statement, so the text is on disk before the command runs.
    std::ofstream(old) << "precious";
    a.wallet->confirm_export_overwrite(c.confirm);
    bool handled = false;
    const std::string out = a.run({"export_multisig_info", old}, c.answer, &handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(c.replaced, out.find("Multisig info exported to " + old + "\n") != std::string::npos) << out;
    std::ifstream f(old);
    // The extra parentheses keep this from being read as a function declaration.
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(c.replaced, text != "precious") << c.answer;
  }
  // Never over a keys file.
  const std::string keys = t.dir.file("A.keys");
  // The last case left the overwrite question off, so this refusal does not depend on that
  // setting.
  EXPECT_EQ("Error: File " + keys + " likely stores wallet private keys! Use a different file name.\n",
            a.run({"export_multisig_info", keys}));
}

TEST(multisig_commands, the_messaging_system_calls_hand_what_they_make_to_the_message_store)
{
  msig_trio t;
  const auto store_of = [](msig_shell &s) -> mms::message_store & { return s.wallet->get_message_store(); };
  const auto init_store = [&](msig_shell &s) {
    // The store has to know the group, 3 signers of whom 2 must sign, before a command can address
    // messages to the others.
    store_of(s).init(s.wallet->get_multisig_wallet_state(), "me", "", 3, 2);
  };
  // Each kind of data goes out to the two other signers, in the store's order.
  const auto check_out = [&](msig_shell &s, mms::message_type type, const std::string &content) {
    const std::vector<mms::message> &m = store_of(s).get_all_messages();
    // A fatal failure leaves only this lambda; the messages then stay in the store and upset the
    // counts of later steps.
    ASSERT_EQ(2u, m.size());
    for (uint32_t i = 0; i < 2; ++i)
    {
      EXPECT_EQ(type, m[i].type);
      EXPECT_EQ(mms::message_direction::out, m[i].direction);
      EXPECT_EQ(i + 1, m[i].signer_index);
      EXPECT_EQ(content, m[i].content);
    }
    // Emptied so that the count of two in the next check covers that step's messages alone.
    store_of(s).remove_all_messages();
  };

  std::vector<std::string> first;
  for (auto &s : t.signers)
  {
    init_store(*s);
    const msig_shell::outcome o = s->call([](simple_wallet &w) { return w.prepare_multisig_main({}, true); });
    EXPECT_TRUE(o.result);
    first.push_back(lines_of(o.out)[0]);
    check_out(*s, mms::message_type::key_set, first.back());
  }
  std::vector<std::string> msgs;
  for (size_t i = 0; i < 3; ++i)
  {
    const std::vector<std::string> args = words_with({"2"}, multisig_wallet_test::others(first, i));
    const msig_shell::outcome o =
        t.signers[i]->call([&](simple_wallet &w) { return w.make_multisig_main(args, true); }, msig_password);
    EXPECT_TRUE(o.result) << o.out;
    msgs.push_back(line_before(o.out, msig_send_exchange));
    check_out(*t.signers[i], mms::message_type::additional_key_set, msgs.back());
  }
  // Round 0 prints and stores the verification messages; round 1 finishes the group, so nothing is
  // left to send and the stores stay empty.
  for (int round = 0; round < 2; ++round)
  {
    std::vector<std::string> next;
    for (size_t i = 0; i < 3; ++i)
    {
      const std::vector<std::string> others = multisig_wallet_test::others(msgs, i);
      const msig_shell::outcome o = t.signers[i]->call(
          [&](simple_wallet &w) { return w.exchange_multisig_keys_main(others, false, true); }, msig_password);
      EXPECT_TRUE(o.result) << o.out;
      if (round == 0)
      {
        next.push_back(line_before(o.out, msig_send_exchange));
        check_out(*t.signers[i], mms::message_type::additional_key_set, next.back());
      }
      else
        EXPECT_TRUE(store_of(*t.signers[i]).get_all_messages().empty());
    }
    msgs = next;
  }
  ASSERT_TRUE(t.all_ready());

  // The export goes to the store instead of the named file; the import takes
  // the exports' contents.
  std::vector<std::string> exports;
  for (auto &s : t.signers)
  {
    const msig_shell::outcome o = s->call([](simple_wallet &w) { return w.export_multisig_main({"mms"}, true); });
    EXPECT_EQ("Multisig info exported to mms\n", o.out);
    EXPECT_TRUE(o.result);
    ASSERT_EQ(2u, store_of(*s).get_all_messages().size());
    // Copied out before check_out empties the store. check_out then compares both messages with
    // it, so the two signers get the same content.
    exports.push_back(store_of(*s).get_all_messages()[0].content);
    check_out(*s, mms::message_type::multisig_sync_data, exports.back());
  }
  EXPECT_FALSE(std::ifstream(t.dir.file("mms")).good());
  EXPECT_FALSE(std::ifstream("mms").good());
  // With an untrusted daemon the body's result is false even when the import succeeds, as the
  // 2-of-3 test shows, so the true result below needs this.
  t.signers[0]->wallet->set_trusted_daemon(true);
  const msig_shell::outcome o =
      t.signers[0]->call([&](simple_wallet &w) { return w.import_multisig_main({exports[1], exports[2]}, true); });
  EXPECT_EQ("\r" + std::string(64, ' ') + "\rMultisig info imported. Number of outputs updated: 0\n", o.out);
  EXPECT_TRUE(o.result);
}

// ---- the idle thread during a key exchange round

namespace
{
  // Tries the idle mutex from a thread of its own whenever the command's
  // thread logs in the multisig code, that is, inside the wallet's call.
  class msig_idle_probe final : public el::LogDispatchCallback
  {
  public:
    // The logging library creates the probe itself, from its type alone, so the test and the probe
    // share their state through function-local statics.
    static std::mutex &records_lock()
    {
      static std::mutex m;
      return m;
    }
    // Returned by reference so that the test can set it; handle uses the pointer without a check,
    // so it must be set before the probe is installed.
    static cryptonote::idle_mutex *&mutex()
    {
      static cryptonote::idle_mutex *m = nullptr;
      return m;
    }
    static std::thread::id &command_thread()
    {
      static std::thread::id id;
      return id;
    }
    // One entry per record: whether another thread found the mutex taken.
    static std::vector<bool> &held()
    {
      static std::vector<bool> h;
      return h;
    }

  protected:
    void handle(const el::LogDispatchData *data) override
    {
      // Runs on the thread that writes the log. Records of other categories or other threads say
      // nothing about the command's wallet call and are passed over.
      if (data->logMessage()->logger()->id() != "multisig" || std::this_thread::get_id() != command_thread())
        return;
      cryptonote::idle_mutex *m = mutex();
      // Tried from another thread, because the owner's own try_lock is undefined for a plain mutex
      // and succeeds for a recursive one. Waiting for the answer keeps the command inside the
      // wallet's call meanwhile.
      const bool taken = std::async(std::launch::async, [m] {
                           if (!m->try_lock())
                             return true;
                           m->unlock();
                           return false;
                         }).get();
      std::lock_guard<std::mutex> guard(records_lock());
      held().push_back(taken);
    }
  };
}

TEST(multisig_commands, exchange_multisig_keys_holds_the_idle_mutex_during_the_wallet_call)
{
  msig_trio t;
  const std::vector<std::string> round2 = t.make_all();
  msig_shell &a = *t.signers[0];

  {
    // The probe hears only records that are logged, so the multisig category is at ERROR level
    // while this block runs.
    common_test::log_records quiet("multisig:ERROR", {"multisig"});
    msig_idle_probe::mutex() = &a.tester.idle();
    msig_idle_probe::command_thread() = std::this_thread::get_id();
    msig_idle_probe::held().clear();
    el::Helpers::installLogDispatchCallback<msig_idle_probe>("msig_idle_probe");
    // A message that does not parse: the multisig code logs the refusal.
    const std::string out = a.run({"exchange_multisig_keys", round2[1].substr(0, 60)}, msig_password);
    el::Helpers::uninstallLogDispatchCallback<msig_idle_probe>("msig_idle_probe");
    EXPECT_EQ(0u, out.find("Error: Failed to perform multisig keys exchange: ")) << out;
    // Without a record the loop below would pass with nothing tested.
    ASSERT_FALSE(msig_idle_probe::held().empty());
    for (bool h : msig_idle_probe::held())
      EXPECT_TRUE(h);
  }

  // With the idle thread holding the mutex, as while it refreshes, the
  // round waits before it reads the password or touches the keys.
  a.tester.set_auto_refresh_enabled(true);
  // The round replaces the account's spend key, so an unchanged key below shows that the round has
  // not begun its work.
  const crypto::public_key spend_before = a.wallet->get_account().get_keys().m_account_address.m_spend_public_key;
  std::string out;
  {
    cryptonote::idle_held_elsewhere held(a.tester.idle());
    // Runs on its own thread, as it has to block. Until the mutex is released nothing may leave
    // this block: the future's destructor waits for the command, and the command waits for the
    // mutex.
    std::future<std::string> round = std::async(std::launch::async, [&] {
      return a.run({"exchange_multisig_keys", round2[1], round2[2]}, msig_password);
    });
    EXPECT_EQ(std::future_status::timeout, round.wait_for(std::chrono::milliseconds(300)));
    // The one round passed is make_multisig's; the exchange brings the number to 2 once the mutex
    // is free.
    EXPECT_EQ(1u, a.wallet->m_multisig_rounds_passed);
    EXPECT_EQ(spend_before, a.wallet->get_account().get_keys().m_account_address.m_spend_public_key);
    held.release();
    out = round.get();
  }
  EXPECT_EQ(0u, out.find("Another step is needed\n")) << out;
  EXPECT_EQ(2u, a.wallet->m_multisig_rounds_passed);
  // Left as it was found: auto-refresh back on, the mutex free.
  EXPECT_TRUE(a.tester.auto_refresh_enabled());
  // Fatal, because unlocking a mutex this thread does not own is undefined.
  ASSERT_TRUE(a.tester.idle().try_lock());
  a.tester.idle().unlock();
}

}  // namespace simplewallet_multisig_test
