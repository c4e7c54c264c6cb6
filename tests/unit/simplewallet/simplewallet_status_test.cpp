// status, wallet_info, bc_height and rescan_bc against the test node, in the
// shell object and in the wallet program on a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"
#include "shell_test_io.h"

namespace simplewallet_status_test
{
using cryptonote::simple_wallet;
using cryptonote::simple_wallet_tester;

namespace
{
  using shell_test::captured_stdout;
  using shell_test::piped_stdin;

  // Runs commands on a shell inside the test process, with a wallet already put in. The shell owns
  // that wallet; the plain pointer is a view of it for the tests and holds while the shell keeps
  // the wallet. Members are built in declaration order, so shell has to stay above tester, which
  // is built on it.
  struct shell_with_wallet
  {
    explicit shell_with_wallet(std::unique_ptr<tools::wallet2> w) : tester(shell)
    {
      // As the shell's opening code leaves it.
      w->m_is_initialized = true;
      // Taken before the move, because w is null once the shell has the wallet.
      wallet = w.get();
      tester.wallet() = std::move(w);
    }

    // Runs one command and returns what it wrote to standard output. A question the command asks
    // reads its answer from input, so with the default empty input it meets the end of input at
    // once. When result is given, it receives what process_command returned.
    std::string run(const std::vector<std::string> &words, const std::string &input = "", bool *result = nullptr)
    {
      // Both guards last until the function returns, so the text is read before the capture is
      // undone.
      piped_stdin in(input);
      captured_stdout cap;
      const bool r = shell.process_command(words);
      if (result)
        *result = r;
      return cap.text();
    }

    simple_wallet shell;
    simple_wallet_tester tester;
    tools::wallet2 *wallet = nullptr;
  };

  // Builds a wallet with a freshly generated account and a newly set up chain, with no node
  // involved. The account differs on each call, so a test has to read the address from the wallet
  // instead of expecting a fixed one.
  std::unique_ptr<tools::wallet2> offline_wallet(cryptonote::network_type nettype)
  {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(nettype, 1, true));
    w->m_account.generate();
    // The wallet keeps the address in a field of its own, which generating the account does not
    // fill.
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->setup_new_blockchain();
    return w;
  }

  // The address of an account whose keys are dropped on return. Blocks mined to it make the chain
  // longer without paying the wallet under test.
  std::string other_address()
  {
    cryptonote::account_base other;
    other.generate();
    return other.get_public_address_str(wallet_node_test::node_nettype);
  }
}

// The first number is the wallet's height and the second the daemon's. Neither command refreshes,
// so a block mined in between shows up as h/h+1 and turns "synced" into "syncing".
TEST(status_command, reports_synced_syncing_and_no_daemon)
{
  wallet_node_test::fixture_node node;
  shell_with_wallet s(wallet_node_test::synced_fixture_wallet(node.node, "alice"));
  const uint64_t h = s.wallet->get_blockchain_current_height();
  const std::string n = std::to_string(h);
  EXPECT_EQ("Refreshed " + n + "/" + n + ", synced, daemon RPC v3.12, no SSL\n", s.run({"status"}));
  EXPECT_EQ(n + "\n", s.run({"bc_height"}));

  node.client.mine(1, other_address());
  // The wallet keeps the daemon's height for a while; a new daemon answer
  // is what this step is about.
  s.wallet->m_node_rpc_proxy.invalidate();
  EXPECT_EQ("Refreshed " + n + "/" + std::to_string(h + 1) + ", syncing, daemon RPC v3.12, no SSL\n",
            s.run({"status"}));

  node.node.stop();
  // Without a daemon, status still knows the wallet's half and puts a question mark for the other.
  // bc_height has nothing to put in its place and reports an error.
  EXPECT_EQ("Refreshed " + n + "/?, no daemon connected\n", s.run({"status"}));
  const std::string no_daemon = s.run({"bc_height"});
  EXPECT_EQ(0u, no_daemon.find("Error: ")) << no_daemon;
}

TEST(wallet_info_command, names_description_address_type_and_network)
{
  struct case_t
  {
    cryptonote::network_type nettype;
    const char *network;
  } networks[] = {{cryptonote::TESTNET, "Testnet"}, {cryptonote::STAGENET, "Stagenet"}, {cryptonote::MAINNET, "Mainnet"}};
  for (const auto &c : networks)
  {
    // The network is fixed when the wallet is constructed, so each case needs a wallet and a shell
    // of its own.
    shell_with_wallet s(offline_wallet(c.nettype));
    const std::string address = s.wallet->get_account().get_public_address_str(c.nettype);
    EXPECT_EQ("Filename: \nDescription: <Not set>\nAddress: " + address + "\nType: Normal\nNetwork type: " +
                  c.network + "\n",
              s.run({"wallet_info"}));
  }

  shell_with_wallet s(offline_wallet(cryptonote::TESTNET));
  tools::wallet2 &w = *s.wallet;
  // Cuts the text from "Type: " up to the end of that line. The search is case sensitive, so the
  // "type: " inside "Network type: " does not match.
  const auto type_line = [&s] {
    const std::string text = s.run({"wallet_info"});
    const std::size_t at = text.find("Type: ");
    return text.substr(at, text.find('\n', at) - at);
  };
  w.set_description("cold storage");
  EXPECT_NE(std::string::npos, s.run({"wallet_info"}).find("\nDescription: cold storage\n"));
  // The flags from here on pile up and none is cleared, which makes the order of the steps part of
  // the check: multisig is named although the background flag is still set, and watch only is
  // named over both.
  w.m_is_background_wallet = true;
  EXPECT_EQ("Type: Background wallet", type_line());
  w.m_multisig = true;
  w.m_multisig_threshold = 2;
  // The line shows threshold over signers, so a threshold of 2 and three signer entries give
  // "2/3".
  w.m_multisig_signers.resize(3);
  EXPECT_EQ("Type: 2/3 multisig (not yet finalized)", type_line());
  w.m_watch_only = true;
  EXPECT_EQ("Type: Watch only", type_line());
}

TEST(rescan_bc_command, asks_before_a_hard_rescan_and_keeps_the_balance)
{
  wallet_node_test::fixture_node node;
  shell_with_wallet s(wallet_node_test::synced_fixture_wallet(node.node, "alice"));
  tools::wallet2 &w = *s.wallet;
  const uint64_t balance = w.balance_all(false);
  const std::size_t transfers = w.m_transfers.size();
  // A fatal check, because the next line reads the first transfer.
  ASSERT_GT(transfers, 0u);
  w.set_tx_note(w.m_transfers[0].m_txid, "kept unless hard");

  const char *warning = "Warning: this will lose any information which can not be recovered from the blockchain.\n"
                        "This includes destination addresses, tx secret keys, tx notes, etc\n"
                        "Rescan anyway?  (Y/Yes/N/No): ";
  // The end of input is no consent to a loss that cannot be undone.
  struct refusal_t
  {
    std::string input;
  } refusals[] = {{""}, {"n\n"}, {"maybe\n"}};
  // The whole output must equal the warning, so nothing may follow the question. The command still
  // returns true: declining is an answer, not a failure. The log is cleared per round, and zero
  // block requests show that no rescan began.
  for (const auto &r : refusals)
  {
    node.client.clear_log();
    bool handled = false;
    EXPECT_EQ(warning, s.run({"rescan_bc", "hard"}, r.input, &handled)) << r.input;
    EXPECT_TRUE(handled);
    EXPECT_EQ(0u, node.client.calls_to("/getblocks.bin")) << r.input;
    EXPECT_EQ(transfers, w.m_transfers.size());
  }

  const std::string done = s.run({"rescan_bc", "hard"}, "y\n");
  EXPECT_NE(std::string::npos, done.find("Refresh done, blocks received: ")) << done;
  EXPECT_EQ(balance, w.balance_all(false));
  EXPECT_EQ(transfers, w.m_transfers.size());
  // The mark for a manual refresh has to be gone once the command is over.
  EXPECT_FALSE(s.tester.in_manual_refresh());

  EXPECT_EQ("Error: usage: rescan_bc [hard|soft|keep_ki] [start_height=0]\n", s.run({"rescan_bc", "firm"}));
  // A start height that does not read is 0, and soft asks nothing.
  const std::string soft = s.run({"rescan_bc", "soft", "x"});
  // The output as a whole has no question mark, so no question in whatever wording was asked.
  EXPECT_EQ(std::string::npos, soft.find("?")) << soft;
  EXPECT_NE(std::string::npos, soft.find("Refresh done, blocks received: "));
  EXPECT_EQ(balance, w.balance_all(false));
}

TEST(rescan_bc_command, keep_ki_keeps_key_images_and_checks_the_restore_height)
{
  wallet_node_test::fixture_node node;
  shell_with_wallet s(wallet_node_test::synced_fixture_wallet(node.node, "alice"));
  tools::wallet2 &w = *s.wallet;
  const uint64_t balance = w.balance_all(false);
  // Copied out beforehand, because the rescan builds the wallet's transfers again.
  std::vector<crypto::key_image> images;
  for (const auto &td : w.m_transfers)
    images.push_back(td.m_key_image);

  const std::string kept = s.run({"rescan_bc", "keep_ki"});
  EXPECT_NE(std::string::npos, kept.find("Refresh done, blocks received: ")) << kept;
  // Fatal, since the loop below indexes the new transfers by the old count. Comparing by index
  // also requires the transfers to come back in their former order.
  ASSERT_EQ(images.size(), w.m_transfers.size());
  for (std::size_t i = 0; i < images.size(); ++i)
  {
    EXPECT_EQ(images[i], w.m_transfers[i].m_key_image);
    EXPECT_TRUE(w.m_transfers[i].m_key_image_known);
  }
  EXPECT_EQ(balance, w.balance_all(false));

  // A start height above the wallet's restore height asks; the end of input
  // goes ahead, a "no" does not.
  w.set_refresh_from_block_height(4);
  const std::string question = "Warning: your restore height is higher than wallet restore height: 4\n"
                               "Rescan anyway ? (Y/Yes/N/No): : ";
  // Drops the block requests of the rescan above, which would otherwise count against the refused
  // one. The 5 is above the restore height of 4, so the question comes.
  node.client.clear_log();
  EXPECT_EQ(question, s.run({"rescan_bc", "keep_ki", "5"}, "no\n"));
  EXPECT_EQ(0u, node.client.calls_to("/getblocks.bin"));
  const std::string went_on = s.run({"rescan_bc", "keep_ki", "5"});
  EXPECT_EQ(0u, went_on.find(question)) << went_on;
  // Going on is the point here; a rescan from above the first transfers
  // cannot keep the key images, which the refresh then reports.
  EXPECT_NE(std::string::npos, went_on.find(question + "Starting refresh...")) << went_on;
  // At or below the restore height nothing is asked.
  const std::string quiet = s.run({"rescan_bc", "keep_ki", "4"});
  // The comparison is strict: 4 is not above 4, so the rescan goes ahead unasked.
  EXPECT_EQ(std::string::npos, quiet.find("Rescan anyway")) << quiet;
}

TEST(rescan_bc_command, refuses_in_a_background_wallet_and_reports_a_busy_daemon)
{
  wallet_node_test::fixture_node node;
  shell_with_wallet s(wallet_node_test::synced_fixture_wallet(node.node, "alice"));
  s.wallet->m_is_background_wallet = true;
  // Starts as true so that the false below must come from the command. A background wallet's
  // refusal counts as a failed command, unlike a declined question.
  bool handled = true;
  EXPECT_EQ("Error: background wallet cannot rescan\n", s.run({"rescan_bc"}, "", &handled));
  EXPECT_FALSE(handled);
  s.wallet->m_is_background_wallet = false;

  node.client.rule("fail", "/getblocks.bin", 0, "busy");
  const std::string busy = s.run({"rescan_bc"});
  // The two full stops are expected: the busy text ends with its own, and the refresh message adds
  // another before the block count.
  EXPECT_NE(std::string::npos,
            busy.find("Error: refresh failed: daemon is busy. Please try again later.. Blocks received: 0\n"))
      << busy;
}

// ---- The wallet program on a pipe

namespace
{
  // A node and a restored wallet file for runs of the real program. Runs share nothing but the
  // file and the node, so what a later run knows of an earlier one was stored in the file or is on
  // the chain.
  struct cli_wallet
  {
    cli_wallet() : options(cli_test::node_options(node.node)), file(dir / "w")
    {
      cli_test::restore_fixture_wallet(options, "alice", file);
      cli_test::settle_first_opening(file);
    }

    // Opens the file and feeds input as the command lines. The loop ends when the input does, so
    // no exit command is needed.
    cli_test::outcome run(const std::string &input)
    {
      return cli_test::run_cli(cli_test::joined(options, {"--wallet-file=" + file, "--password=pw"}), input);
    }

    // Declaration order matters here too: options are made from node, and file from dir.
    wallet_node_test::fixture_node node;
    std::vector<std::string> options;
    cli_test::scratch dir;
    std::string file;
  };
}

TEST(wallet_program, status_wallet_info_and_rescan_on_a_pipe)
{
  cli_wallet c;
  const uint64_t height = c.node.client.height();
  const std::string n = std::to_string(height);
  const cli_test::outcome o = c.run("status\nwallet_info\nbc_height\nrescan_bc hard\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_TRUE(cli_test::contains(o.out, "Refreshed " + n + "/" + n + ", synced, daemon RPC v3.12, no SSL\n")) << o.out;
  EXPECT_TRUE(cli_test::contains(o.out, "Filename: " + c.file + "\n")) << o.out;
  EXPECT_TRUE(cli_test::contains(o.out, "Description: <Not set>\n"));
  EXPECT_TRUE(cli_test::contains(o.out, "Type: Normal\n"));
  EXPECT_TRUE(cli_test::contains(o.out, "Network type: Mainnet\n"));
  // The question met the end of input: no rescan followed it.
  const std::size_t asked = o.out.find("Rescan anyway?  (Y/Yes/N/No): ");
  // The check below looks at the text from the question on, so a refresh reported earlier in the
  // run cannot disturb it.
  ASSERT_NE(std::string::npos, asked) << o.out;
  EXPECT_FALSE(cli_test::contains(o.out.substr(asked), "Starting refresh...")) << o.out.substr(asked);

  // Consent on the pipe: the rescan runs and the balance stays.
  const cli_test::outcome before = c.run("balance\n");
  const std::regex balance_line("Balance: [0-9.]+, unlocked balance: [0-9.]+[^\n]*\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(before.out, m, balance_line)) << before.out;
  // The full line, kept word for word, so total and unlocked balance both have to survive the
  // rescan.
  const std::string expected_balance = m[0];
  // The question takes the "y" line and leaves "balance" for the command loop.
  const cli_test::outcome hard = c.run("rescan_bc hard\ny\nbalance\n");
  EXPECT_EQ(0, hard.rc);
  // Searching from the question on keeps a balance or refresh printed earlier from passing for the
  // result of the rescan.
  const std::size_t rescanned = hard.out.find("Rescan anyway?");
  ASSERT_NE(std::string::npos, rescanned) << hard.out;
  const std::string after = hard.out.substr(rescanned);
  EXPECT_TRUE(cli_test::contains(after, "Refresh done, blocks received: ")) << after;
  EXPECT_TRUE(cli_test::contains(after, expected_balance)) << after;
}

// A node whose chain is a shorter prefix of the wallet's, as another node
// that is behind: the wallet keeps its blocks and the node's height is the
// node's, not the wallet's.
TEST(wallet_program, status_and_bc_height_name_the_height_of_a_node_that_is_behind)
{
  cli_wallet c;
  // Read before mining. With a height of 10 here, the first run brings the wallet to 12, the pop
  // takes the node back to 10, and status must then read "12/10, syncing" while bc_height reads
  // 10.
  const uint64_t node_height = c.node.client.height();
  c.node.client.mine(2, other_address());
  const std::string wallet_height = std::to_string(node_height + 2);
  // bc_height's line, after the prompt of the loop.
  const auto height_shown = [](const std::string &out, const std::string &height) {
    // The height has to fill the rest of its line after a line start or the prompt's "]: ", so 12
    // is not found inside 112.
    return std::regex_search(out, std::regex("(^|\n|\\]: )" + height + "\n"));
  };
  const cli_test::outcome synced = c.run("bc_height\n");
  ASSERT_TRUE(height_shown(synced.out, wallet_height)) << synced.out;

  // From here on the wallet file is what still holds the two blocks, so the 12 of the example can
  // come from nowhere else.
  c.node.client.pop(2);
  const std::string n = std::to_string(node_height);
  const cli_test::outcome o = c.run("status\nbc_height\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_TRUE(
      cli_test::contains(o.out, "Refreshed " + wallet_height + "/" + n + ", syncing, daemon RPC v3.12, no SSL\n"))
      << o.out;
  EXPECT_TRUE(height_shown(o.out, n)) << o.out;
}

// What the shell's default rescan keeps: a frozen output is found again
// frozen, so a transfer only it could pay is refused, and a sent transfer
// keeps the destination typed for it.
TEST(wallet_program, rescan_bc_keeps_a_freeze_and_what_a_sent_transfer_went_to)
{
  cli_wallet c;
  const std::string payee = other_address();
  // A second copy of the same account, kept in the test to work out key images and amounts that
  // the program's output is compared with.
  std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(c.node.node, "alice");
  // The count of transfers stands for "none found yet". The loop tests for it before comparing
  // amounts, so it never reads past the end, and the check after the loop fails if no output
  // qualified.
  size_t big = alice->m_transfers.size();
  for (size_t i = 0; i < alice->m_transfers.size(); ++i)
  {
    const tools::wallet2::transfer_details &td = alice->m_transfers[i];
    // Looks for the largest output of account 0 that is unspent and unlocked, one the program
    // could pay with if it were not frozen.
    if (!td.m_spent && td.m_subaddr_index.major == 0 && alice->is_transfer_unlocked(td) &&
        (big == alice->m_transfers.size() || td.amount() > alice->m_transfers[big].amount()))
      big = i;
  }
  ASSERT_LT(big, alice->m_transfers.size());
  const crypto::key_image ki = alice->m_transfers[big].m_key_image;
  const uint64_t big_amount = alice->m_transfers[big].amount();
  const std::string ki_hex = larch::to_hex::string(larch::as_byte_span(ki));

  // The freeze comes first so that the payment of 1 cannot use up the output the rest of the test
  // depends on. The "y" confirms the transfer.
  const cli_test::outcome sent = c.run("freeze " + ki_hex + "\ntransfer " + payee + " 1\ny\n");
  std::smatch m;
  const std::regex submitted("Transaction successfully submitted, transaction <([0-9a-f]{64})>");
  ASSERT_TRUE(std::regex_search(sent.out, m, submitted)) << sent.out << sent.err;
  const std::string txid = m[1];
  // Puts the transfer into a block, paid to a stranger so that the reward does not alter the
  // balance computed next.
  c.node.client.mine(1, other_address());
  alice->refresh(true);
  // This copy has to freeze the output as well, or its unlocked balance would include it. With 30
  // left over and 100 frozen, the amount below is 30 + 50 = 80: too much for the 30, but payable
  // from 130 if the freeze were lost.
  alice->freeze(ki);
  // More than the rest of the account holds, well less than that and the
  // frozen output.
  const std::string amount = cryptonote::print_money(alice->unlocked_balance(0, false) + big_amount / 2);

  // No answer follows the transfer, because it must be refused before it asks anything; a question
  // would swallow the show_transfer line.
  const cli_test::outcome o =
      c.run("rescan_bc\nfrozen\ntransfer " + payee + " " + amount + "\nshow_transfer " + txid + "\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  const std::size_t rescanned = o.out.find("Refresh done, blocks received: ");
  ASSERT_NE(std::string::npos, rescanned) << o.out;
  const std::string after = o.out.substr(rescanned);
  EXPECT_TRUE(cli_test::contains(after, "Frozen: <" + ki_hex + "> " + cryptonote::print_money(big_amount) + "\n"))
      << after;
  EXPECT_TRUE(cli_test::contains(after, "Error: Not enough money in unlocked balance\n")) << after;
  EXPECT_TRUE(cli_test::contains(after, "Outgoing transaction found\n")) << after;
  // The fee treasury's share is paid out of the amount sent.
  EXPECT_TRUE(cli_test::contains(after, "Destinations: " + payee + ": 0.997500000000, ")) << after;
}

TEST(wallet_program, status_without_a_daemon)
{
  cli_wallet c;
  const uint64_t height = c.node.client.height();
  c.node.node.stop();
  const cli_test::outcome o = c.run("status\n");
  // Status reports a lost daemon as a state, so the program still ends with 0.
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  (void)height;
  EXPECT_TRUE(std::regex_search(o.out, std::regex("Refreshed [0-9]+/\\?, no daemon connected\n"))) << o.out;
}

TEST(wallet_program, rescan_without_a_daemon_says_so_before_asking_and_keeps_everything)
{
  cli_wallet c;
  const cli_test::outcome listed = c.run("show_transfers\n");
  std::smatch id;
  // The first run of 64 hex digits in the list serves as the transaction id. The match points into
  // listed.out, which therefore has to outlive the uses of id.
  ASSERT_TRUE(std::regex_search(listed.out, id, std::regex("[0-9a-f]{64}"))) << listed.out;
  const cli_test::outcome noted = c.run("set_tx_note " + id[0].str() + " kept unless hard\n");
  ASSERT_EQ(0, noted.rc) << noted.out << noted.err;
  // Stopped after the note is stored, since the runs so far needed the node.
  c.node.node.stop();

  const std::string unreachable = "Error: wallet failed to connect to daemon: 127.0.0.1:" + c.node.node.port_text() +
                                  ". Daemon either is not started or wrong port was passed.";
  struct case_t
  {
    std::vector<std::string> words;
    const char *input; // a yes to every question the rescan could ask
  } cases[] = {
      {{"rescan_bc"}, ""},
      {{"rescan_bc", "soft"}, ""},
      {{"rescan_bc", "keep_ki", "5"}, "y\n"},
      {{"rescan_bc", "hard"}, "y\n"},
      {{"rescan_bc", "hard", "5"}, "y\ny\n"},
  };
  // The command goes on the program's command line here, not through the pipe, and its failure
  // becomes exit code 1. The answers are ready on the pipe, so a question asked too early would be
  // granted, and its text would fail the checks below.
  for (const case_t &r : cases)
  {
    const std::string label = r.words.back();
    const cli_test::outcome o =
        cli_test::run_cli(cli_test::joined(c.options, cli_test::joined({"--wallet-file=" + c.file, "--password=pw"},
                                                                        r.words)),
                          r.input);
    EXPECT_EQ(1, o.rc) << label << "\n" << o.out << o.err;
    EXPECT_TRUE(cli_test::contains(o.out, unreachable)) << label << "\n" << o.out;
    EXPECT_FALSE(cli_test::contains(o.out, "Warning:")) << label << "\n" << o.out;
    EXPECT_FALSE(cli_test::contains(o.out, "Rescan anyway")) << label << "\n" << o.out;
    EXPECT_FALSE(cli_test::contains(o.out, "Starting refresh")) << label << "\n" << o.out;
  }

  // Reads the note back from the file without a node. It would be gone if one of the hard runs had
  // cleared the wallet before noticing that the daemon was away.
  const cli_test::outcome note = cli_test::run_cli(
      cli_test::joined(cli_test::offline_options(), {"--wallet-file=" + c.file, "--password=pw", "get_tx_note", id[0]}));
  EXPECT_TRUE(cli_test::contains(note.out, "kept unless hard")) << note.out << note.err;
}

}  // namespace simplewallet_status_test
