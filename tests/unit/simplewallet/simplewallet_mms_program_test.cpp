// The mms command through the wallet program, with the PyBitmessage stand-in
// on 127.0.0.1: the checks in front of the subcommands on a pipe, the colours
// of the message table in a terminal, and two fresh wallets against the test
// node that configure a 2/2 group by hand and by auto-config, become ready
// through `mms next` and pay a third wallet from the group.
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitmessage_standin_rig.h"
#include "cli_rig.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "daemon_links.h"
#include "multisig_cli_rig.h"
#include "shell_test_io.h"
#include "wallet_node_rig.h"

namespace simplewallet_mms_program_test
{
namespace
{
  using cli_test::contains;

  // Kept as a std::string so that a test can append the line expected after the gate text with a
  // plain +.
  const std::string mms_gate = multisig_cli_test::gate_lines;
  // One turn of a signer: receive, then the next step with automatic
  // sending; a step that asks for the password gets it.
  const char *const mms_step = "mms set auto-send 1\nmms receive\nmms next\npw\nexit\n";

  // The address gets a slash at its end here, and the program's connection error repeats it, so
  // tests that compare that error have to append the slash as well.
  std::vector<std::string> mms_options(const std::string &url)
  {
    return {"--bitmessage-address=" + url + "/", "--bitmessage-login=username:kelvomit"};
  }

  using cli_test::text_after;

  // Takes the rest of the line after "Opened wallet: ". An empty result means that no wallet was
  // opened, which the rig's constructor treats as a failure.
  std::string mms_opened_address(const std::string &out)
  {
    const std::size_t at = text_after(out, "Opened wallet: ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  }

  // Looks from the end of the output, so of several matching lines the last one counts. A head
  // that begins with a newline, such as "\nAddress: ", matches at the start of a line only. The
  // result is empty when the head does not occur.
  std::string mms_line_after(const std::string &out, const std::string &head)
  {
    const std::size_t at = out.rfind(head);
    if (at == std::string::npos)
      return std::string();
    const std::size_t start = at + head.size();
    return out.substr(start, out.find('\n', start) - start);
  }

  // The last "Balance: " figure printed, in atomic units.
  uint64_t mms_balance_in(const std::string &out)
  {
    // The figure ends at the comma, if there is one, and must have exactly twelve decimals, hence
    // dot + 13. With "0.997500000000" the dot is at 1 and the size is 14, so the digits join to
    // "0997500000000" and read as 997500000000. A missing line or any other form gives 0.
    std::string figure = mms_line_after(out, "Balance: ");
    figure = figure.substr(0, figure.find(','));
    const std::size_t dot = figure.find('.');
    if (dot == std::string::npos || figure.size() != dot + 13)
      return 0;
    return std::stoull(figure.substr(0, dot) + figure.substr(dot + 1));
  }

  // The last configuration checksum printed: eight hex digits alone after
  // a prompt.
  std::string mms_checksum_in(const std::string &out)
  {
    // The "]: " is the end of a prompt, and the newline right after the eight digits keeps longer
    // hex strings out.
    static const std::regex checksum("\\]: ([0-9a-f]{8})\n");
    std::string last;
    for (std::sregex_iterator it(out.begin(), out.end(), checksum), stop; it != stop; ++it)
      last = (*it)[1].str();
    return last;
  }

  // The colour (30..37, 39 default) and brightness (bold, or 90..97) in force at the first
  // character of each pane line that holds `marker`: the pane marks changes
  // only, so the state carries over from earlier lines.
  struct mms_style
  {
    // One of 30..37 or 39 once a visible character was seen; -1 marks a line where none has come
    // yet.
    int colour;
    bool bold;
  };
  std::vector<mms_style> mms_styles_of(const std::string &styled, const std::string &marker)
  {
    std::vector<mms_style> found;
    int colour = 39;
    bool bold = false;
    for (const std::string &line : shell_test::lines_of(styled))
    {
      std::string text;
      // Filled at the first character that is not a blank, so the padding in front of a
      // right-aligned message number does not decide the style of the row.
      mms_style first{-1, false};
      for (std::size_t k = 0; k < line.size(); ++k)
      {
        if (line.compare(k, 2, "\x1b[") == 0)
        {
          // A sequence without its closing m ends the scan of this line; the text gathered up to
          // there is still searched for the marker.
          const std::size_t end = line.find('m', k);
          if (end == std::string::npos)
            break;
          // Cuts out what lies between the two opening bytes and the m: for "\x1b[1;32m" the
          // stream holds "1;32", which the loop takes apart into 1 and 32.
          std::istringstream codes(line.substr(k + 2, end - k - 2));
          std::string code;
          bool any = false;
          while (std::getline(codes, code, ';'))
          {
            any = true;
            // An empty code between semicolons counts as 0, which is a reset.
            const int c = code.empty() ? 0 : std::atoi(code.c_str());
            if (c == 0)
            {
              colour = 39;
              bold = false;
            }
            else if (c == 1)
              bold = true;
            else if (c == 22)
              bold = false;
            else if ((c >= 30 && c <= 37) || c == 39)
            {
              // The console writes bright colours as 90..97.
              colour = c;
              // A plain colour ends a bright one: after 92 and then 32 the state is green without
              // bold.
              bold = false;
            }
            else if (c >= 90 && c <= 97)
            {
              // Bright colours are folded onto the plain numbers plus bold, so 92 becomes 32 with
              // bold set and a test needs only one form to compare with.
              colour = c - 60;
              bold = true;
            }
          }
          // "\x1b[m" carries no codes at all, so the loop above never runs for it; a terminal
          // takes it as a reset, and so does this.
          if (!any)
          {
            colour = 39;
            bold = false;
          }
          // Moves to the closing m; the loop's own increment then steps past it.
          k = end;
          continue;
        }
        if (first.colour < 0 && line[k] != ' ')
          first = {colour, bold};
        text += line[k];
      }
      // The text has lost its colour sequences by now, so a marker is found even where the colour
      // changes in the middle of it.
      if (contains(text, marker))
        found.push_back(first);
    }
    return found;
  }

  // Fresh wallets of the test node with the stand-in as their PyBitmessage,
  // multisig switched on; with `on_fixture` the node serves the small
  // fixture, whose wallets hold unlocked coins.
  struct mms_program_rig
  {
    // Opens every wallet once through the program, which both switches multisig on and yields the
    // address. `addresses` therefore has the order of `names`.
    explicit mms_program_rig(const std::vector<std::string> &names, bool on_fixture = false)
      : group(names, on_fixture ? wallet_node_test::with_fixture() : wallet_node_test::core_node())
    {
      for (const std::string &name : names)
      {
        const cli_test::outcome o = run(name, "set enable-multisig-experimental 1\npw\nexit\n");
        addresses.push_back(mms_opened_address(o.out));
        // The ASSERT macros need a function that returns void and so cannot be used in a
        // constructor; the exception stops the test and carries the program's output with it.
        if (o.rc != 0 || addresses.back().empty())
          throw std::runtime_error("enabling multisig on " + name + " failed:\n" + o.out + o.err);
      }
    }

    // Every script given here ends with `exit`, and what one run leaves for the next goes through
    // the wallet's files. `extra` holds options for this one call, such as --trusted-daemon.
    cli_test::outcome run(const std::string &name, const std::string &input,
                          const std::vector<std::string> &extra = {})
    {
      return group.run(name, input, cli_test::joined(mms_options(bm.url()), extra));
    }

    // A and B in turn take mms_step until both are made multisig; false,
    // after printing the last outputs, when the rounds do not end.
    bool become_ready()
    {
      // Works only on a rig whose names include A and B. Once set, an entry stays set, so a wallet
      // that finished in an earlier round still counts while the other one catches up.
      std::vector<bool> ready(2, false);
      std::vector<std::string> outs(2);
      for (int round = 0; round < 6 && !(ready[0] && ready[1]); ++round)
      {
        // B runs after A within a round, so it can already receive what A has just sent. Six
        // rounds are the limit, so a stuck exchange ends in a failure and not in an endless loop.
        for (std::size_t i = 0; i < 2; ++i)
        {
          outs[i] = run(i ? "B" : "A", mms_step).out;
          ready[i] = ready[i] || contains(outs[i], multisig_cli_test::created);
        }
      }
      // Adds the failure without leaving the function; the callers wrap the result in ASSERT_TRUE
      // to stop the test.
      if (!(ready[0] && ready[1]))
        ADD_FAILURE() << outs[0] << "\n----\n" << outs[1];
      return ready[0] && ready[1];
    }

    bitmessage_test::standin bm;
    multisig_cli_test::group_rig group;
    std::vector<std::string> addresses;
  };
}

TEST(mms_program, on_a_pipe_the_checks_come_before_every_subcommand)
{
  std::string gone_url;
  {
    bitmessage_test::standin gone;
    gone_url = gone.url();
  }
  cli_test::scratch dir;
  const std::string file = dir / "W";
  ASSERT_EQ(0, cli_test::generate_wallet(cli_test::offline_options(), file).rc);
  cli_test::settle_first_opening(file);
  // The first two commands run with multisig still off, the next four with an inactive MMS, and
  // the rest after `mms init`. The checks below follow the same order.
  const cli_test::outcome o = cli_test::run_cli(
      cli_test::joined(cli_test::offline_options(),
                       cli_test::joined(mms_options(gone_url), {"--wallet-file=" + file, "--password=pw"})),
      "mms help\nmms\nset enable-multisig-experimental 1\npw\nmms\nmms help\nmms info\nmms INIT\n"
      "mms init 2/2 me BM-me\nmms foo\nmms\nmms receive\nmms list\nexit\n");
  // Refused subcommands do not change the exit code: the program still ends with 0 after `exit`.
  ASSERT_EQ(0, o.rc) << o.out << o.err;
  const std::string not_active = "Error: The MMS is not active. Activate using the \"mms init\" command\n";
  // Each search starts where the one before it ended, so the single check at the end covers the
  // order of the texts as well as their presence.
  std::size_t at = text_after(o.out, mms_gate + "unknown command: mms help\n");
  at = text_after(o.out, mms_gate + "unknown command: mms\n", at);
  at = text_after(o.out, "]: The MMS is not active.\n", at);
  // The three refusals belong to `mms help`, `mms info` and `mms INIT`: in capitals the word is
  // not taken as init.
  at = text_after(o.out, "]: " + not_active, at);
  at = text_after(o.out, "]: " + not_active, at);
  at = text_after(o.out, "]: " + not_active, at);
  at = text_after(o.out, "]: Error: Invalid MMS subcommand\n", at);
  at = text_after(o.out, "]: The MMS is active for 2/2 multisig.\n", at);
  at = text_after(o.out,
                 "]: Error: Error in MMS command: no connection to PyBitmessage at address " + gone_url + "/\n" +
                     "Error: usage: mms [<subcommand> [<subcommand_parameters>]]\n",
                 at);
  // The prompt comes right after the header line, so the table has no rows.
  at = text_after(o.out,
                 "]:   Id I/O  Authorized Signer              Message Type           Height   R Message State   Since"
                 "                                   \n[wallet ",
                 at);
  EXPECT_NE(std::string::npos, at) << o.out;
  // Exactly two, for the two commands given before multisig was switched on.
  EXPECT_EQ(2u, cli_test::count_in(o.out, "Error: Multisig is disabled.\n")) << o.out;
}

TEST(mms_program, two_wallets_configure_by_hand_become_a_group_and_pay_through_mms_next)
{
  // The fixture is needed because the group has to be funded. C never joins the group and only
  // receives the payment.
  mms_program_rig r({"A", "B", "C"}, true);
  const std::string &alice = r.addresses[0], &bob = r.addresses[1], &carol = r.addresses[2];

  // ---- by hand: A names B and sends the config
  cli_test::outcome a = r.run("A", "mms init 2/2 alice BM-alice\nmms signer 2 bob BM-bob " + bob +
                                       "\nmms send_signer_config\ny\nmms config_checksum\nexit\n");
  ASSERT_EQ(0, a.rc) << a.out << a.err;
  // Auto-send is off in a fresh store, so sending waits for the y that follows `mms
  // send_signer_config` in the script.
  EXPECT_TRUE(contains(a.out, "Queued for sending.\n")) << a.out;
  const std::string checksum_a = mms_checksum_in(a.out);
  ASSERT_FALSE(checksum_a.empty()) << a.out;

  // B did not ask for it: shown, and taken only after two yes answers.
  cli_test::outcome b = r.run("B", "mms init 2/2 bob BM-bob\nmms receive\nmms next\ny\nn\nmms list\nexit\n");
  // The script says yes to replacing the config and no to the risk question, so the message has to
  // be still waiting in the list at the end.
  ASSERT_EQ(0, b.rc) << b.out << b.err;
  std::size_t at = text_after(b.out, "Process signer config\n");
  at = text_after(b.out, "Replace current signer config with the one displayed above? (Y/Yes/N/No): : ", at);
  at = text_after(b.out, "WARNING: Using MMS auto-config mechanisms is not trustless\n", at);
  at = text_after(b.out, "Accept the risks and continue? (Y/Yes/N/No): : ", at);
  at = text_after(b.out, "You can use the \"mms delete\" command to delete any unwanted message\n", at);
  at = text_after(b.out, " signer config               0   0 waiting ", at);
  EXPECT_NE(std::string::npos, at) << b.out;
  b = r.run("B", "mms next\ny\ny\nmms config_checksum\nmms list\nexit\n");
  ASSERT_EQ(0, b.rc) << b.out << b.err;
  // Equal checksums show that B now holds the config that A sent.
  EXPECT_EQ(checksum_a, mms_checksum_in(b.out)) << b.out;
  EXPECT_TRUE(contains(b.out, " signer config               0   0 processed ")) << b.out;

  // ---- the set-up rounds, each wallet in turn, until both are ready
  ASSERT_TRUE(r.become_ready());
  a = r.run("A", "wallet_info\nmms list\nexit\n");
  // Read only after the key exchange has ended, when the address shown is that of the group and no
  // longer A's own.
  const std::string group_address = mms_line_after(a.out, "\nAddress: ");
  EXPECT_TRUE(contains(a.out, "Type: 2/2 multisig\n")) << a.out;
  EXPECT_FALSE(contains(a.out, " waiting ")) << a.out;
  EXPECT_TRUE(contains(a.out, "in   bob: BM-bob                    key set                     0   0 processed "))
      << a.out;

  // ---- funded by the fixture's alice, then synced through mms next; the
  // fixture's chain holds the outputs for the rings of the payment.
  {
    cryptonote::address_parse_info group{};
    ASSERT_TRUE(cryptonote::get_account_address_from_str(group, wallet_node_test::node_nettype, group_address))
        << group_address;
    std::unique_ptr<tools::wallet2> funder = wallet_node_test::synced_fixture_wallet(r.group.node, "alice");
    // Two whole coins at twelve decimals, which covers the later payment of 1 and its fee.
    std::vector<tools::wallet2::pending_tx> funding =
        funder->create_transactions_2({wallet_node_test::dest(2000000000000ull, group.address)}, 15, 0, {}, 0, {});
    funder->commit_tx(funding);
  }
  // These blocks let the new output of the group age. Their rewards go to carol, but before
  // carol_before is read, so they do not blur the comparison at the end.
  r.group.client.mine(test_node::spendable_age, carol);
  const std::vector<std::string> trusted{"--trusted-daemon"};
  // In the first round each signer exports and sends its sync data, in the second it imports that
  // of the other. Only the outputs of the second round are kept and checked.
  for (int round = 0; round < 2; ++round)
  {
    a = r.run("A", mms_step, trusted);
    b = r.run("B", mms_step, trusted);
  }
  // The one output is the funding payment made above.
  EXPECT_TRUE(contains(a.out, "Multisig info imported. Number of outputs updated: 1\n")) << a.out;
  EXPECT_TRUE(contains(b.out, "Multisig info imported. Number of outputs updated: 1\n")) << b.out;

  cli_test::outcome c = r.run("C", "refresh\nbalance\nexit\n");
  const uint64_t carol_before = mms_balance_in(c.out);

  // ---- A plans, B signs and submits
  a = r.run("A", "mms set auto-send 1\nmms transfer " + carol + " 1\ny\nmms next\nexit\n", trusted);
  ASSERT_EQ(0, a.rc) << a.out << a.err;
  at = text_after(a.out, "Unsigned transaction(s) successfully written to MMS\n");
  // The set waits in the own slot; the one action on offer runs unasked.
  at = text_after(a.out, "]: Send tx\n", at);
  at = text_after(a.out, " partially signed tx         ", at);
  // No question comes before this line, because the script has switched auto-send on.
  at = text_after(a.out, "Queued for sending.\n", at);
  EXPECT_NE(std::string::npos, at) << a.out;
  b = r.run("B", "mms set auto-send 1\nmms receive\nmms next\ny\nmms next\n1\ny\nexit\n", trusted);
  // The first `mms next` signs after a y. The second finds the set fully signed and shows the
  // menu, where 1 picks submitting and the last y confirms it.
  ASSERT_EQ(0, b.rc) << b.out << b.err;
  at = text_after(b.out, "sign_multisig\n");
  at = text_after(b.out, "Choose processing:\n1: Submit tx\n2: Send the tx for submission to alice: BM-alice\n", at);
  at = text_after(b.out, "submit_multisig\n", at);
  EXPECT_NE(std::string::npos, at) << b.out;
  // The rewards of these blocks go to alice, so carol's balance grows by the payment alone.
  r.group.client.mine(10, alice);
  c = r.run("C", "refresh\nbalance\nexit\n");
  // The amount typed was 1, or 1000000000000 atomic units; the balance of C grows by 2500000000
  // less than that.
  EXPECT_EQ(carol_before + 997500000000ull, mms_balance_in(c.out)) << b.out << "\n----\n" << c.out;
}

TEST(mms_program, in_a_terminal_ready_rows_are_bright_green_and_processed_in_rows_plain_magenta)
{
  mms_program_rig r({"A", "B"});
  const std::string &alice = r.addresses[0], &bob = r.addresses[1];
  cli_test::outcome a =
      r.run("A", "mms init 2/2 alice BM-alice\nmms signer 2 bob BM-bob " + bob + "\nmms note bob hi\ny\nexit\n");
  ASSERT_TRUE(contains(a.out, "Queued for sending.\n")) << a.out;
  cli_test::outcome b = r.run("B", "mms init 2/2 bob BM-bob\nmms signer 2 alice BM-alice " + alice +
                                       "\nmms receive\nmms note\nmms note alice back\nn\nexit\n");
  // B's script leaves the two rows whose colours are read below: A's note, which the bare `mms
  // note` has shown and so made processed, and B's own note, which the n keeps ready to send.
  ASSERT_TRUE(contains(b.out, "Content: hi\n")) << b.out;

  cli_test::tmux_session t(
      cli_test::cli(),
      cli_test::joined(r.group.options, cli_test::joined(mms_options(r.bm.url()),
                                                         {"--wallet-file=" + (r.group.dir / "B"), "--password=pw"})));
  ASSERT_TRUE(t.wait_for("[wallet ", std::chrono::milliseconds(60000))) << t.capture();
  t.send_line("mms list");
  // Both waits look only from the typed `mms list` on, so nothing from the opening screen can
  // satisfy them. The second one makes sure that the last row has been drawn before the pane is
  // captured.
  ASSERT_TRUE(t.wait_for(" ago", std::chrono::milliseconds(20000), t.capture().find("mms list"))) << t.capture();
  ASSERT_TRUE(t.wait_for("ready to send", std::chrono::milliseconds(20000), t.capture().find("mms list")))
      << t.capture();
  // Captured before `exit` is sent, while the table is still on the screen.
  const std::string styled = t.capture_styled();
  t.send_line("exit");
  EXPECT_EQ(0, t.wait_exit(std::chrono::milliseconds(60000)));

  // 32 is green, 35 magenta.
  const std::vector<mms_style> processed = mms_styles_of(styled, " processed ");
  // One row for each state; with a second match the checks of element 0 would no longer say which
  // row they mean.
  ASSERT_EQ(1u, processed.size()) << styled;
  EXPECT_EQ(35, processed[0].colour) << styled;
  EXPECT_FALSE(processed[0].bold) << styled;
  const std::vector<mms_style> ready = mms_styles_of(styled, " ready to send ");
  ASSERT_EQ(1u, ready.size()) << styled;
  EXPECT_EQ(32, ready[0].colour) << styled;
  EXPECT_TRUE(ready[0].bold) << styled;
}

TEST(mms_program, two_wallets_configure_by_auto_config_and_become_a_group_through_mms_next)
{
  mms_program_rig r({"A", "B"});
  // The word after start_auto_config becomes the label of signer 2, whose transport address and
  // account address are still open.
  cli_test::outcome a = r.run("A", "mms init 2/2 alice BM-alice\nmms start_auto_config bob\nexit\n");
  ASSERT_EQ(0, a.rc) << a.out << a.err;
  // The token stands on the second line of a signer's entry, in front of the account address,
  // which is not set yet. The group in parentheses picks out the token without the padding.
  static const std::regex token_re("\n +(mms[0-9a-f]{10}) +<not set>\n");
  std::smatch token;
  ASSERT_TRUE(std::regex_search(a.out, token, token_re)) << a.out;
  EXPECT_TRUE(contains(a.out, " 2 bob                  <not set>\n")) << a.out;

  // The token typed in capitals still reads.
  std::string typed = token[1].str();
  // toupper is defined only for values of an unsigned char, hence the inner cast.
  for (char &ch : typed)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  cli_test::outcome b = r.run("B", "mms init 2/2 bob BM-bob\nmms auto_config " + typed + "\ny\ny\nexit\n");
  ASSERT_EQ(0, b.rc) << b.out << b.err;
  std::size_t at = text_after(b.out, "]: WARNING: Using MMS auto-config mechanisms is not trustless\n"
                                    "A malicious auto-config manager could send you info about own wallets instead "
                                    "of other signers' info\n"
                                    "If in doubt do not use auto-config or at least compare configs using the \"mms "
                                    "config_checksum\" command\n"
                                    "Accept the risks and continue? (Y/Yes/N/No): : ");
  // The first y of the script accepts the risks, the second one sends the data, so the row appears
  // as ready before the message is queued.
  at = text_after(b.out, " auto-config data            0   0 ready to send ", at);
  at = text_after(b.out, "Queued for sending.\n", at);
  EXPECT_NE(std::string::npos, at) << b.out;

  // `mms next` takes B's data and makes the signer config from it; the y sends that config to B.
  a = r.run("A", "mms receive\nmms next\ny\nmms config_checksum\nexit\n");
  ASSERT_EQ(0, a.rc) << a.out << a.err;
  at = text_after(a.out, "]: Process auto config data\n");
  at = text_after(a.out, " signer config               0   0 ready to send ", at);
  at = text_after(a.out, "Queued for sending.\n", at);
  EXPECT_NE(std::string::npos, at) << a.out;
  // The manager's table now holds the other signer's address, and no token.
  EXPECT_TRUE(contains(a.out, " 2 bob                  BM-")) << a.out;
  // The blanks in front fill the column where the token stood, so this also shows that the token
  // is gone.
  EXPECT_TRUE(contains(a.out, "\n                        " + r.addresses[1] + "\n")) << a.out;
  const std::string checksum_a = mms_checksum_in(a.out);
  ASSERT_FALSE(checksum_a.empty()) << a.out;

  // The answer of the manager: taken without a question.
  b = r.run("B", "mms receive\nmms next\nmms config_checksum\nexit\n");
  ASSERT_EQ(0, b.rc) << b.out << b.err;
  EXPECT_TRUE(contains(b.out, "]: Process signer config\n")) << b.out;
  EXPECT_FALSE(contains(b.out, "Replace current signer config")) << b.out;
  // Compared with the checksum printed by A after B's data came in, so both sides agree on the
  // completed config.
  EXPECT_EQ(checksum_a, mms_checksum_in(b.out)) << b.out;

  ASSERT_TRUE(r.become_ready());
  a = r.run("A", "wallet_info\nexit\n");
  b = r.run("B", "wallet_info\nexit\n");
  EXPECT_TRUE(contains(a.out, "Type: 2/2 multisig\n")) << a.out;
  // Both wallets must have arrived at the same group address, each by its own key exchange.
  EXPECT_EQ(mms_line_after(a.out, "\nAddress: "), mms_line_after(b.out, "\nAddress: "));
}

}  // namespace simplewallet_mms_program_test
