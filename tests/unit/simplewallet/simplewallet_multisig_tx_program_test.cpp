// Multisig transaction sets through the wallet program against the test node:
// groups of fresh wallets made multisig, funded and given each other's
// multisig info by the wallet library; one signer's set is then refused,
// signed, exported raw and submitted by the program, on a pipe and in a
// terminal; with the multisig commands off, the sweeps stop after their
// question. Also sweep_unmixable on a chain of pre-RingCT outputs, those too
// small for their fee included.
#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "daemon_links.h"
#include "hex.h"
#include "multisig_cli_rig.h"
#include "multisig_wallet_rig.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "wallet/wallet2.h"
#include "wallet_mining_rig.h"
#include "wallet_node_rig.h"

namespace simplewallet_multisig_tx_program_test
{
namespace
{
  using cli_test::contains;
  using tools::wallet2;
  using msig_group_t = std::vector<std::unique_ptr<wallet2>>;
  // Twelve zeros: the program prints amounts with 12 decimals, so this shows as 1.000000000000 and
  // a tenth of it as 0.100000000000.
  constexpr uint64_t msig_coin = 1000000000000ull;

  const std::string msig_password = "multisig-wallets";
  const std::string gate_lines = multisig_cli_test::gate_lines;

  std::string msig_address_text(const cryptonote::account_public_address &a)
  {
    return wallet_node_test::address_text(a);
  }

  // How the program should find a wallet made here: multisig commands on,
  // no password questions, no background mining question.
  void settle_for_program(wallet2 &w, const std::string &file, bool multisig_enabled = true)
  {
    // The program learns these settings from the wallet's files, so they are set before rewrite
    // and store write them out. Commands are mostly fed on a pipe, where an unexpected password
    // question would swallow the next line.
    w.enable_multisig(multisig_enabled);
    w.ask_password(wallet2::AskPasswordNever);
    w.setup_background_mining(wallet2::BackgroundMiningNo);
    w.rewrite(file, msig_password);
    w.store();
  }

  // Two groups, 2-of-3 (A, B, C) and 3-of-3 (P, Q, R), funded by the fixture's
  // alice, every signer holding every other signer's multisig info; A and P
  // have each planned one payment into "multisig_corvan_tx" of their own
  // folder. The library wallets are closed again: the program takes their
  // files, with the multisig commands on unless `multisig_enabled` is false.
  struct multisig_tx_rig
  {
    // Members are initialised in the order they are declared below, so f and its node are up
    // before options asks for the node's.
    explicit multisig_tx_rig(bool multisig_enabled = true)
        : options(cli_test::node_options(f.node)), multisig_enabled(multisig_enabled)
    {
      std::unique_ptr<wallet2> alice = wallet_node_test::synced_fixture_wallet(f.node, "alice");
      // The height before the groups exist is where their wallets begin to scan, so they skip the
      // older blocks and still see the funding.
      const uint64_t height = f.client.height();
      std::vector<msig_group_t> groups;
      groups.push_back(make_group({"A", "B", "C"}, 2, height));
      groups.push_back(make_group({"P", "Q", "R"}, 3, height));

      // The signers of a group share one address, so the first wallet's is enough to pay each
      // group. Both payments go out in one call.
      std::vector<wallet2::pending_tx> funding = alice->create_transactions_2(
          {wallet_node_test::dest(msig_coin, groups[0][0]->get_address()),
           wallet_node_test::dest(msig_coin, groups[1][0]->get_address())},
          15, 0, {}, 0, {}, {});
      multisig_wallet_test::commit(*alice, funding);
      // Puts the funding in a block and enough blocks on top for the output to be spendable when
      // the payments are planned below. The miner's address is a random one, so the groups gain no
      // output from it.
      f.client.mine(11, msig_address_text(wallet_node_test::random_address()));

      for (msig_group_t &g : groups)
      {
        // The exports of a whole group are collected before the first import, as each import takes
        // those of all the other signers.
        std::vector<std::string> exports;
        for (auto &w : g)
        {
          w->refresh(true);
          exports.push_back(w->export_multisig());
        }
        for (size_t i = 0; i < g.size(); ++i)
          g[i]->import_multisig(multisig_wallet_test::others(exports, i), true);
      }
      // Read after the import: until the other signers' info is in, a multisig output has only a
      // partial key image.
      a_key_image = larch::to_hex::string(larch::as_byte_span(groups[0][0]->get_transfer_details(0).m_key_image));

      payee = wallet_node_test::random_address();
      for (msig_group_t &g : groups)
      {
        // The planner's own signature goes into the set with the plan. That is why the set of the
        // 2-of-3 group lacks one signature and that of the 3-of-3 group two.
        std::vector<wallet2::pending_tx> planned = g[0]->create_transactions_2(
            {wallet_node_test::dest(msig_coin / 10, payee)}, 15, 0, {}, 0, {}, {});
        // The comparison of addresses tells the first group from the second, which gets the suffix
        // "_3". The / binds tighter than the +, so the suffix is added to the finished path.
        if (planned.size() != 1 || !g[0]->save_multisig_tx(planned, dir / "multisig_corvan_tx" + (&g == &groups[0] ? "" : "_3")))
          throw std::runtime_error("planning the multisig set failed");
      }
      // Stored last, so that the files hold the imported info and what planning left in the
      // wallets. They close when groups goes out of scope, before the program opens the files.
      for (msig_group_t &g : groups)
        for (size_t i = 0; i < g.size(); ++i)
          g[i]->store();
    }

    msig_group_t make_group(const std::vector<std::string> &names, uint32_t threshold, uint64_t height)
    {
      msig_group_t g;
      for (const std::string &name : names)
        g.push_back(multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, dir / name));
      // The key exchange is finished before the files get their settings, and it needs no node:
      // the daemon is set afterwards.
      multisig_wallet_test::exchange_until_ready(g, multisig_wallet_test::make_all(g, threshold));
      for (size_t i = 0; i < g.size(); ++i)
      {
        g[i]->set_refresh_from_block_height(height);
        g[i]->m_allow_mismatched_daemon_version = true;
        if (!g[i]->set_daemon("127.0.0.1:" + f.node.port_text(), boost::none, true,
                              larch::net_utils::ssl_support_t::disabled))
          throw std::runtime_error("set_daemon failed");
        settle_for_program(*g[i], dir / names[i], multisig_enabled);
      }
      return g;
    }

    std::vector<std::string> wallet_args(const std::string &name) const
    {
      return cli_test::joined(options, {"--wallet-file=" + (dir / name), "--password=" + msig_password});
    }

    cli_test::outcome run(const std::string &name, const std::string &input)
    {
      // A new process for each call, started in the scratch folder: a bare name such as
      // multisig_corvan_tx is found there, and only the files carry anything from one call to the
      // next.
      return cli_test::run_cli_in(dir.str(), wallet_args(name), input);
    }

    wallet_node_test::fixture_node f;
    std::vector<std::string> options;
    bool multisig_enabled;
    cli_test::scratch dir;
    cryptonote::account_public_address payee{};
    std::string a_key_image; // of A's one output, in hex
  };

  // True only for a transaction the node knows and has in a block. A failed call and an unknown id
  // give false, so a test cannot tell these two apart from a transaction still in the pool.
  bool mined(wallet_node_test::control_client &client, const std::string &txid)
  {
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req{};
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res{};
    req.txs_hashes = {txid};
    if (!client.json<cryptonote::COMMAND_RPC_GET_TRANSACTIONS>("/gettransactions", req, res) || res.txs.size() != 1)
      return false;
    return !res.txs[0].in_pool && res.txs[0].block_height > 0;
  }
}

TEST(multisig_tx_program, a_set_is_refused_signed_exported_raw_and_submitted)
{
  multisig_tx_rig r;
  const std::string set = r.dir / "multisig_corvan_tx";
  // What the file holds before any command, with A's signature alone. Each refusal below has to
  // leave it byte for byte the same.
  const std::string planned = cli_test::read_file(set);
  const std::string review = "Loaded 1 transactions, for ";

  // Refusals before any set is read, and a set short of signatures.
  struct refusal_case_t
  {
    const char *name;
    const char *wallet;
    std::string input;
    // A set with one signature in a 2-of-3 group needs 2 - 1 = 1 more, the number in the first two
    // rows.
    std::string expected;
  } refusals[] = {
      {"A alone cannot submit", "A", "submit_multisig multisig_corvan_tx\ny\n",
       "Error: Multisig transaction signed by only 1 signers, needs 1 more signatures\n"},
      {"nor export", "A", "export_raw_multisig_tx multisig_corvan_tx\ny\n",
       "Error: Multisig transaction signed by only 1 signers, needs 1 more signatures\n"},
      {"B declines the review", "B", "sign_multisig multisig_corvan_tx\nn\n",
       "Error: Failed to sign multisig transaction\n"},
      {"A declines its submit", "A", "submit_multisig multisig_corvan_tx\nn\n",
       "Error: Failed to load multisig transaction from file\n"},
      {"no file name", "B", "sign_multisig\n", "Error: usage: sign_multisig <filename>\n"},
      {"two file names", "A", "submit_multisig a b\n", "Error: usage: submit_multisig <filename>\n"},
      {"export without a name", "A", "export_raw_multisig_tx\n",
       "Error: usage: export_raw_multisig_tx <filename>\n"},
      {"a file that is not there", "B", "sign_multisig nothing_here\n",
       "Error: Failed to sign multisig transaction\n"},
  };
  for (const refusal_case_t &c : refusals)
  {
    SCOPED_TRACE(c.name);
    // The added exit ends the program with code 0 also after a refused command.
    const cli_test::outcome o = r.run(c.wallet, c.input + "exit\n");
    EXPECT_EQ(0, o.rc) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, c.expected)) << o.out;
    EXPECT_FALSE(contains(o.out, "successfully")) << o.out;
    EXPECT_EQ(planned, cli_test::read_file(set)) << "the set file changed";
  }
  EXPECT_FALSE(boost::filesystem::exists(r.dir / "nothing_here"));

  // B signs in a terminal: the review is a question there.
  std::string txid;
  {
    // The shell takes the folder as $0 and the program with its arguments as $@. exec puts the
    // program in the shell's place, so the exit code read at the end is the program's own.
    std::vector<std::string> args{"-c", "cd \"$0\" && exec \"$@\"", r.dir.str(), cli_test::cli()};
    for (const std::string &a : r.wallet_args("B"))
      args.push_back(a);
    cli_test::tmux_session t("/bin/sh", args);
    ASSERT_TRUE(t.wait_for("[wallet ")) << t.capture();
    t.send_line("sign_multisig multisig_corvan_tx");
    ASSERT_TRUE(t.wait_for("Is this okay?  (Y/Yes/N/No): ")) << t.capture();
    t.send_line("y");
    // The hint appears once the set has all its signatures; the 3-of-3 case at the end shows a
    // signing without it.
    ASSERT_TRUE(t.wait_for("It may be relayed to the network with submit_multisig")) << t.capture();
    const std::string screen = t.capture();
    EXPECT_TRUE(contains(screen, review + "1.000000000000, fee ")) << screen;
    EXPECT_TRUE(contains(screen, "sending 0.100000000000 to " + msig_address_text(r.payee))) << screen;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        screen, m, std::regex("Transaction successfully signed to file multisig_corvan_tx, txid ([0-9a-f]{64})\n")))
        << screen;
    txid = m[1];
    t.send_line("exit");
    EXPECT_EQ(0, t.wait_exit()) << t.capture();
  }
  EXPECT_NE(planned, cli_test::read_file(set));

  // The raw file: the transaction's blob, named by its hash.
  const cli_test::outcome exported = r.run("A", "export_raw_multisig_tx multisig_corvan_tx\ny\nexit\n");
  EXPECT_TRUE(contains(exported.out, review)) << exported.out;
  EXPECT_TRUE(contains(exported.out, "Saved exported multisig transaction file(s): raw_multisig_corvan_tx_" + txid +
                                         "\n"))
      << exported.out;
  const std::string raw = cli_test::read_file(r.dir.path() / ("raw_multisig_corvan_tx_" + txid));
  cryptonote::transaction tx;
  crypto::hash hash;
  // The file is the binary blob, not hex, so it parses as read. Fatal, since tx and hash mean
  // nothing after a failed parse.
  ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(raw, tx, hash)) << raw.size() << " bytes";
  EXPECT_EQ(txid, larch::to_hex::string(larch::as_byte_span(hash)));
  EXPECT_EQ(raw, cryptonote::tx_to_blob(tx)) << "more than the transaction's blob";

  // Written again only once the user agrees to replace it.
  const cli_test::outcome kept = r.run("A", "export_raw_multisig_tx multisig_corvan_tx\ny\nn\nexit\n");
  EXPECT_TRUE(contains(kept.out, "File raw_multisig_corvan_tx_" + txid +
                                     " already exists. Are you sure to overwrite it?"))
      << kept.out;
  EXPECT_FALSE(contains(kept.out, "Saved exported")) << kept.out;

  // A submits although B's signature completed the set: the signatures are in the file, which the
  // signers share.
  const cli_test::outcome submitted = r.run("A", "submit_multisig multisig_corvan_tx\ny\nexit\n");
  EXPECT_EQ(0, submitted.rc) << submitted.out << submitted.err;
  EXPECT_TRUE(contains(submitted.out, review)) << submitted.out;
  EXPECT_TRUE(contains(submitted.out, "Transaction successfully submitted, transaction <" + txid + ">\n"))
      << submitted.out;
  // One block takes the transaction out of the pool, where mined does not count it.
  r.f.client.mine(1, msig_address_text(wallet_node_test::random_address()));
  EXPECT_TRUE(mined(r.f.client, txid));

  // In a 3-of-3 group the second signer still leaves one to go.
  const cli_test::outcome second = r.run("Q", "sign_multisig multisig_corvan_tx_3\ny\nexit\n");
  // P signed by planning and Q signs now: 3 - 2 = 1 to go. With a signature missing, the line ends
  // in the count of signers instead of a txid.
  EXPECT_TRUE(contains(second.out, "Transaction successfully signed to file multisig_corvan_tx_3, 1 more signer(s) "
                                   "needed\n"))
      << second.out;
  EXPECT_FALSE(contains(second.out, "submit_multisig")) << second.out;
}

TEST(multisig_tx_program, the_commands_refuse_without_the_setting_or_a_finished_multisig_wallet)
{
  wallet_node_test::fixture_node f;
  cli_test::scratch dir;
  {
    // The wallets live in this block only, so their files are closed before the program opens
    // them.
    std::unique_ptr<wallet2> plain = multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, dir / "plain");
    settle_for_program(*plain, dir / "plain");
    std::unique_ptr<wallet2> off = multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, dir / "off");
    settle_for_program(*off, dir / "off", false);
    // These two play the other signers of started's group. Only their first messages are needed,
    // so they get no files.
    msig_group_t half = multisig_wallet_test::fresh_wallets(2);
    std::unique_ptr<wallet2> started = multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, dir / "started");
    std::vector<std::string> first;
    for (auto &w : half)
      first.push_back(w->get_multisig_first_kex_msg());
    // One round of a 2-of-3 set-up: multisig, but not finished.
    started->make_multisig(multisig_wallet_test::password(), first, 2);
    settle_for_program(*started, dir / "started");
  }
  const std::vector<std::string> options = cli_test::node_options(f.node);

  struct case_t
  {
    const char *wallet;
    std::string command;
    // The wallet off is no multisig wallet either, yet its rows expect the gate's lines: the
    // setting is checked before the wallet's kind. The name x belongs to no file, and no refusal
    // complains of that, so they come before any reading.
    std::string expected;
  } cases[] = {
      {"off", "sign_multisig x", gate_lines + "unknown command: sign_multisig x\n"},
      {"off", "submit_multisig x", gate_lines + "unknown command: submit_multisig x\n"},
      {"off", "export_raw_multisig_tx x", gate_lines + "unknown command: export_raw_multisig_tx x\n"},
      {"plain", "sign_multisig x", "Error: This is not a multisig wallet\n"},
      {"plain", "submit_multisig x", "Error: This is not a multisig wallet\n"},
      {"plain", "export_raw_multisig_tx x", "Error: This is not a multisig wallet\n"},
      {"started", "sign_multisig x", "Error: This multisig wallet is not yet finalized\n"},
      {"started", "submit_multisig x", "Error: This multisig wallet is not yet finalized\n"},
      {"started", "export_raw_multisig_tx x", "Error: This multisig wallet is not yet finalized\n"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.command + " in " + c.wallet);
    const cli_test::outcome o = cli_test::run_cli_in(
        dir.str(), cli_test::joined(options, {"--wallet-file=" + (dir / c.wallet), "--password=" + msig_password}),
        c.command + "\nexit\n");
    EXPECT_EQ(0, o.rc) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, c.expected)) << o.out;
    // Only the setting makes the command unknown; a body's refusal does not.
    if (std::string(c.wallet) != "off")
    {
      EXPECT_FALSE(contains(o.out, "unknown command")) << o.out;
    }
  }
}

TEST(multisig_tx_program, sweeps_of_a_multisig_wallet_stop_at_the_setting_after_the_question)
{
  // The rig funds the groups and plans their payments with the setting already off: the library's
  // calls go through, and it is the program's commands that it stops.
  multisig_tx_rig r(false);
  const std::string set = r.dir / "multisig_corvan_tx";
  const std::string planned = cli_test::read_file(set);
  // Counted beforehand, because the rig's own funding went through this node; the check at the end
  // compares with this number instead of asking for none.
  const size_t sent_before = wallet_node_test::sent_txs(r.f.client).size();
  const std::string to = msig_address_text(r.payee);
  const std::string question = "for a total fee of ";
  // Each form picks A's only output, of 1.000000000000: it is below the 2 of sweep_below, and
  // sweep_single names it by its key image. Nothing is sent, so the same output serves all four.
  const std::string commands[] = {
      "sweep_all " + to,
      "sweep_account 0 " + to,
      "sweep_below 2 " + to,
      "sweep_single " + r.a_key_image + " " + to,
  };
  for (const std::string &command : commands)
  {
    SCOPED_TRACE(command);
    const cli_test::outcome o = r.run("A", command + "\ny\nexit\n");
    EXPECT_EQ(0, o.rc) << o.out << o.err;
    const size_t asked = o.out.find(question);
    ASSERT_NE(std::string::npos, asked) << o.out;
    // Built and confirmed: only then does the setting stop the sweep.
    const std::string after = o.out.substr(asked);
    // The gate's lines stand right after the question: on a pipe the y is not echoed between them.
    EXPECT_TRUE(contains(after, ".  Is this okay?  (Y/Yes/N/No): " + gate_lines)) << o.out;
    EXPECT_FALSE(contains(after, "successfully")) << o.out;
    EXPECT_FALSE(contains(after, "unknown command")) << o.out;
    EXPECT_EQ(planned, cli_test::read_file(set)) << "the set file changed";
    EXPECT_FALSE(boost::filesystem::exists(r.dir / "unsigned_corvan_tx"));
  }
  EXPECT_EQ(sent_before, wallet_node_test::sent_txs(r.f.client).size()) << "a sweep was relayed";
}

TEST(multisig_tx_program, an_import_without_a_working_node_keeps_the_change_and_its_nonces)
{
  // A 2-of-2 group X and Y after one spend: the change waits for the next
  // exchange with a partial key image. Y has X's new info and has planned a
  // payment spending the change ("set"), and the same set with a byte added
  // to its transaction's extra ("altered").
  wallet_node_test::fixture_node f;
  cli_test::scratch dir;
  // The blocks mined in this test pay this address, so X and Y get no outputs from mining and the
  // transfer counts below hold.
  const std::string nobody = msig_address_text(wallet_node_test::random_address());
  {
    std::unique_ptr<wallet2> alice = wallet_node_test::synced_fixture_wallet(f.node, "alice");
    msig_group_t g;
    for (const char *name : {"X", "Y"})
      g.push_back(multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, dir / name));
    multisig_wallet_test::exchange_until_ready(g, multisig_wallet_test::make_all(g, 2));
    const uint64_t height = f.client.height();
    for (auto &w : g)
    {
      w->set_refresh_from_block_height(height);
      w->m_allow_mismatched_daemon_version = true;
      ASSERT_TRUE(w->set_daemon("127.0.0.1:" + f.node.port_text(), boost::none, true,
                                larch::net_utils::ssl_support_t::disabled));
    }
    std::vector<wallet2::pending_tx> funding = alice->create_transactions_2(
        std::vector<cryptonote::tx_destination_entry>(3, wallet_node_test::dest(msig_coin, g[0]->get_address())), 15,
        0, {}, 0, {}, {});
    // A fatal assertion inside a helper returns from the helper only; the wrapper lets the test
    // see it and stop.
    ASSERT_NO_FATAL_FAILURE(multisig_wallet_test::commit(*alice, funding));
    f.client.mine(11, nobody);
    // Half a coin is paid out of one output: the rest comes back as change, a little under 0.5
    // after the fee. Two whole outputs stay unspent.
    ASSERT_NO_FATAL_FAILURE(multisig_wallet_test::spend_leaving_change_partial(
        *g[0], *g[1], wallet_node_test::dest(msig_coin / 2, wallet_node_test::random_address()),
        [&](uint64_t blocks) { f.client.mine(blocks, nobody); }));
    // Y's info is kept for X's program to import later. Until then X's change has its partial key
    // image, the state the runs below start from.
    ASSERT_TRUE(g[0]->save_to_file(dir / "fY", g[1]->export_multisig()));
    // The 4 are the three funding outputs and the change, the same 4 that the listings below
    // count.
    ASSERT_EQ(4u, g[1]->import_multisig({g[0]->export_multisig()}, true));
    // The 2.2 coins are more than the two whole outputs hold, so the plan has to take the change
    // as third input, as the selection of 3 checks.
    std::vector<wallet2::pending_tx> planned = g[1]->create_transactions_2(
        {wallet_node_test::dest(msig_coin * 2 + msig_coin / 5, wallet_node_test::random_address())}, 15, 0, {}, 0, {},
        {});
    ASSERT_EQ(1u, planned.size());
    ASSERT_EQ(3u, planned[0].selected_transfers.size());
    const std::string text = g[1]->save_multisig_tx(planned);
    ASSERT_TRUE(g[1]->save_to_file(dir / "set", text));
    wallet2::multisig_tx_set altered;
    ASSERT_TRUE(g[1]->parse_multisig_tx_from_str(text, altered));
    // One byte more in extra makes the transaction differ from the one its own plan leads to; the
    // cached hashes are dropped because they belong to the old content.
    altered.m_ptx[0].tx.extra.push_back(0);
    altered.m_ptx[0].tx.invalidate_hashes();
    ASSERT_TRUE(g[1]->save_multisig_tx(altered, dir / "altered"));
    for (size_t i = 0; i < g.size(); ++i)
      settle_for_program(*g[i], dir / (i == 0 ? "X" : "Y"));
  }
  const auto run = [&](const std::string &name, const std::string &input, const std::vector<std::string> &options) {
    return cli_test::run_cli_in(
        dir.str(), cli_test::joined(options, {"--wallet-file=" + (dir / name), "--password=" + msig_password}), input);
  };
  const std::vector<std::string> online = cli_test::node_options(f.node);
  const std::vector<std::string> offline = cli_test::joined(online, {"--offline"});
  const std::regex balance_line("Balance: [0-9.]+, unlocked balance: [0-9.]+");
  // Without a match the result holds the whole output, so a comparison fails and shows what was
  // printed.
  const auto balance_of = [&](const std::string &out) {
    std::smatch m;
    return std::regex_search(out, m, balance_line) ? m.str() : std::string("no balance in:\n" + out);
  };
  const std::string four_transfers = "Found 4/4 transfers\n";
  const std::string partial = "(Some owned outputs have partial key images - import_multisig_info needed)";
  const std::string listing = "balance\nincoming_transfers\n";
  // The state to compare with, read offline so that no refresh can change it.
  const cli_test::outcome start = run("X", listing + "exit\n", offline);
  const std::string balance = balance_of(start.out);
  EXPECT_TRUE(contains(start.out, partial)) << start.out;
  EXPECT_TRUE(contains(start.out, four_transfers)) << start.out;

  // The node drops the block pulls of the scan after the detach: the import
  // says it failed, and the wallet, then and reopened, is as it was.
  f.client.rule("fail", "/getblocks.bin", 0, "no_reply");
  // The listing runs in the same process right after the failed import, and once more below in a
  // new one from the files: neither the memory nor the files may have lost the change.
  const cli_test::outcome failed = run("X", "import_multisig_info fY\n" + listing + "exit\n", online);
  // Lifts the rule, so that Y's submit at the end reaches a working node.
  f.client.call("reset");
  EXPECT_TRUE(contains(failed.out, "Error: Failed to import multisig info: no connection to daemon")) << failed.out;
  const cli_test::outcome after_failure = run("X", listing + "exit\n", offline);
  for (const cli_test::outcome *o : {&failed, &after_failure})
  {
    EXPECT_EQ(balance, balance_of(o->out)) << o->out;
    EXPECT_TRUE(contains(o->out, partial)) << o->out;
    EXPECT_TRUE(contains(o->out, four_transfers)) << o->out;
  }

  // Offline, as a cold signer: every transfer keeps its place and takes its
  // key image, and the nonces Y planned with are there to sign with once the
  // altered set is refused.
  const cli_test::outcome signed_offline =
      run("X", "import_multisig_info fY\n" + listing + "sign_multisig altered\ny\nsign_multisig set\ny\nexit\n",
          offline);
  EXPECT_TRUE(contains(signed_offline.out, "Multisig info imported. Number of outputs updated: 4\n"))
      << signed_offline.out;
  EXPECT_EQ(balance, balance_of(signed_offline.out)) << signed_offline.out;
  EXPECT_FALSE(contains(signed_offline.out, partial)) << signed_offline.out;
  EXPECT_TRUE(contains(signed_offline.out, four_transfers)) << signed_offline.out;
  // The altered set is refused while the transaction is rebuilt. The attempt must not use up the
  // nonces of the import, since the true set is signed with them right after.
  EXPECT_TRUE(contains(signed_offline.out, "Error: Failed to sign multisig transaction: error: "
                                           "multisig::signing::tx_builder_ringct_t::init\n"))
      << signed_offline.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(signed_offline.out, m,
                                std::regex("Transaction successfully signed to file set, txid ([0-9a-f]{64})\n")))
      << signed_offline.out;
  const std::string txid = m[1];

  // Y planned and so signed first; X's signature makes it two of two.
  const cli_test::outcome submitted = run("Y", "submit_multisig set\ny\nexit\n", online);
  EXPECT_TRUE(contains(submitted.out, "Transaction successfully submitted, transaction <" + txid + ">\n"))
      << submitted.out;
  f.client.mine(1, nobody);
  EXPECT_TRUE(mined(f.client, txid));
}

// ---- sweep_unmixable

namespace
{
  // A chain of blocks of version 3, without RingCT, and wallets of the
  // program on it. The in-memory chain: it mints outputs of amounts no other
  // output has, and trims the histogram the node answers.
  struct pre_ringct_rig
  {
    // The options need the node's port, so node is declared before client and options, and
    // initialised in that order.
    pre_ringct_rig()
        : node(wallet_node_test::memory_node({"--major-version", "3"})), client(node),
          options(cli_test::node_options(node))
    {
    }

    void prepare(wallet2 &w, const std::string &file)
    {
      w.set_refresh_from_block_height(0);
      w.m_allow_mismatched_daemon_version = true;
      if (!w.set_daemon("127.0.0.1:" + node.port_text(), boost::none, true, larch::net_utils::ssl_support_t::disabled))
        throw std::runtime_error("set_daemon failed");
      settle_for_program(w, file);
    }

    // Coinbase outputs unlock 60 blocks after their own.
    void unlock() { client.mine(61, msig_address_text(wallet_node_test::random_address())); }

    // The node's histogram lists no amount from now on: every pre-RingCT
    // output lacks the outputs of its amount a ring would need.
    void no_mixable_amounts()
    {
      // The drop is far more than the entries this short chain can have, so the list arrives
      // empty. As the node is asked for it during the selection, the rule has to stand before a
      // wallet selects its unmixable outputs.
      test_node::control_rpc::rule_params p;
      p.path = "/json_rpc";
      p.method = "get_output_histogram";
      p.count = 0;
      p.field = "histogram";
      p.drop = 1000000;
      client.call("trim", p);
    }

    cli_test::outcome run(const std::string &name, const std::string &input,
                          const std::vector<std::string> &extra = {})
    {
      std::vector<std::string> args =
          cli_test::joined(options, {"--wallet-file=" + (dir / name), "--password=" + msig_password});
      return cli_test::run_cli_in(dir.str(), cli_test::joined(args, extra), input);
    }

    wallet_node_test::node_process node;
    wallet_node_test::control_client client;
    std::vector<std::string> options;
    cli_test::scratch dir;
  };
}

TEST(sweep_unmixable_program, a_ringct_wallet_has_nothing_to_sweep)
{
  wallet_node_test::fixture_node f;
  cli_test::scratch dir;
  cli_test::restore_fixture_wallet(cli_test::offline_options(), "alice", dir / "alice");
  cli_test::settle_first_opening(dir / "alice");
  const cli_test::outcome o = cli_test::run_cli_in(
      dir.str(), cli_test::joined(cli_test::node_options(f.node), {"--wallet-file=" + (dir / "alice"), "--password=pw"}),
      "sweep_unmixable\nexit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "Error: No unmixable outputs found\n")) << o.out;
  EXPECT_FALSE(contains(o.out, "Is this okay?")) << o.out;
}

TEST(sweep_unmixable_program, pre_ringct_outputs_are_swept_declined_or_saved)
{
  // M mined the first two blocks, and no amount has the three outputs a
  // ring needs. V is M's view-only twin.
  pre_ringct_rig r;
  uint64_t unmixable_total = 0;
  {
    std::unique_ptr<wallet2> m = multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, r.dir / "M");
    r.prepare(*m, r.dir / "M");
    r.client.mine(2, m->get_account().get_public_address_str(wallet_node_test::node_nettype));
    r.unlock();
    // The blocks mined by unlock also bring outputs, which may share M's amounts, hence the
    // trimmed histogram.
    r.no_mixable_amounts();
    m->refresh(true);
    // The sum is taken from the library with the same histogram rule in force, and is the amount
    // the program's question has to name.
    for (size_t idx : m->select_available_unmixable_outputs())
      unmixable_total += m->get_transfer_details(idx).amount();
    m->store();
    const cryptonote::account_keys &k = m->get_account().get_keys();
    // Made from M's address and view key without a spend key, so it sees the same outputs and
    // cannot sign: a yes then gives an unsigned file.
    wallet2 v(wallet_node_test::node_nettype, 1, true);
    v.generate(r.dir / "V", msig_password, k.m_account_address, k.m_view_secret_key);
    r.prepare(v, r.dir / "V");
  }
  ASSERT_LT(0u, unmixable_total) << "the miner has no unmixable outputs";

  const std::regex prompt("Sweeping ([0-9.]+)( in [0-9]+ transactions)? for a total fee of ([0-9.]+)\\.  Is this "
                          "okay\\?  \\(Y/Yes/N/No\\): ");
  struct case_t
  {
    const char *name;
    const char *wallet;
    std::string answer;
    std::vector<std::string> options;
    std::string expected; // after the prompt
    const char *file;     // written in the folder, or null
  } cases[] = {
      {"declined", "M", "n\n", {}, "Error: transaction cancelled.\n", nullptr},
      {"end of input", "M", "", {}, "", nullptr},
      {"view-only", "V", "y\n", {}, "Unsigned transaction(s) successfully written to file: unsigned_corvan_tx\n",
       "unsigned_corvan_tx"},
      {"not relayed", "M", "y\n", {"--do-not-relay"}, "Transaction successfully saved to raw_corvan_tx, txid <",
       "raw_corvan_tx"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // With an empty answer the input ends at the question. An exit added there would be read as
    // the answer, and the end of input would go untested.
    const cli_test::outcome o =
        r.run(c.wallet, "sweep_unmixable\n" + c.answer + (c.answer.empty() ? "" : "exit\n"), c.options);
    EXPECT_EQ(0, o.rc) << o.out << o.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.out, m, prompt)) << o.out;
    EXPECT_EQ(cryptonote::print_money(unmixable_total), m[1].str());
    // The text from the end of the question on, so the outcome has to follow it directly.
    const std::string rest = m.suffix();
    if (c.expected.empty())
    {
      // Only the console's own prompt follows.
      EXPECT_FALSE(contains(rest, "Error")) << rest;
      EXPECT_FALSE(contains(rest, "ransaction")) << rest;
    }
    else
    {
      EXPECT_TRUE(cli_test::starts_with(rest, c.expected)) << rest;
    }
    if (c.file)
    {
      EXPECT_TRUE(boost::filesystem::exists(r.dir / c.file));
    }
  }
  // One search for a character outside the hex digits covers the whole file, a line end included.
  const std::string raw_hex = cli_test::read_file(r.dir.path() / "raw_corvan_tx");
  EXPECT_EQ(std::string::npos, raw_hex.find_first_not_of("0123456789abcdef")) << raw_hex;
  // This chain is new and its coins are mined, so an empty list can be asked for, with no earlier
  // transaction to allow for.
  EXPECT_TRUE(wallet_node_test::sent_txs(r.client).empty()) << "nothing may be relayed";
}

TEST(sweep_unmixable_program, a_multisig_wallet_meets_the_builder_before_the_setting)
{
  pre_ringct_rig r;
  {
    msig_group_t g;
    // Only A gets files, as the program runs for A alone. The second wallet stays in memory and
    // supplies its keys and its info.
    g.push_back(multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, r.dir / "A"));
    g.push_back(multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype));
    multisig_wallet_test::exchange_until_ready(g, multisig_wallet_test::make_all(g, 2));
    for (auto &w : g)
    {
      w->set_refresh_from_block_height(0);
      w->m_allow_mismatched_daemon_version = true;
      ASSERT_TRUE(w->set_daemon("127.0.0.1:" + r.node.port_text(), boost::none, true,
                                larch::net_utils::ssl_support_t::disabled));
    }
    r.client.mine(2, g[0]->get_account().get_public_address_str(wallet_node_test::node_nettype));
    r.unlock();
    r.no_mixable_amounts();
    std::vector<std::string> exports;
    for (auto &w : g)
    {
      w->refresh(true);
      exports.push_back(w->export_multisig());
    }
    // A then has the other signer's info, so the refusal below is about the kind of the outputs
    // and not about missing info.
    g[0]->import_multisig({exports[1]}, true);
    // The setting is off, so the gate's lines would appear if the command got that far; the last
    // checks look for them.
    settle_for_program(*g[0], r.dir / "A", false);
  }
  const cli_test::outcome o = r.run("A", "sweep_unmixable\ny\nexit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  // A multisig group signs RingCT transactions only: the builder refuses
  // before anything is shown, so the setting is never reached.
  EXPECT_TRUE(contains(o.out, "Multisig wallets cannot spend non rct outputs")) << o.out;
  EXPECT_FALSE(contains(o.out, "Is this okay?")) << o.out;
  EXPECT_FALSE(contains(o.out, "Multisig is disabled.")) << o.out;
  EXPECT_FALSE(boost::filesystem::exists(r.dir / "multisig_corvan_tx"));
}

TEST(sweep_unmixable_program, outputs_below_their_fee_are_discarded_by_freezing_and_thawed_one_by_one)
{
  // S holds three pre-RingCT outputs of amounts no other output has, each
  // below the fee of a transaction spending it, and nothing else.
  pre_ringct_rig r;
  // The sum 1000 + 2000 + 3000 = 6000 shows with 12 decimals as the 0.000000006000 of the
  // question.
  const std::vector<uint64_t> dust{1000, 2000, 3000};
  {
    std::unique_ptr<wallet2> s = multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, r.dir / "S");
    r.prepare(*s, r.dir / "S");
    // No histogram rule is needed here: with amounts of their own, these outputs lack partners for
    // a ring anyway.
    r.client.mint(s->get_account().get_public_address_str(wallet_node_test::node_nettype), dust);
    r.unlock();
  }
  // Group 1 is the 64-digit name that thaw takes below, group 2 the amount.
  const std::regex frozen_line("Frozen: <([0-9a-f]{64})> ([0-9.]+)\n");
  const auto frozen_of = [&](const std::string &out) {
    std::vector<std::pair<std::string, std::string>> list;
    for (std::sregex_iterator it(out.begin(), out.end(), frozen_line), stop; it != stop; ++it)
      list.emplace_back((*it)[1], (*it)[2]);
    return list;
  };
  const std::string refused = "Error: Not enough money in unlocked balance\n";
  const std::string question = "Discarding 0.000000006000 of unmixable outputs that cannot be spent, which can be "
                               "undone by \"thaw\".  Is this okay?  (Y/Yes/N/No): ";

  // Declined, and at the end of input: nothing is frozen.
  for (const std::string answer : {"n\n", ""})
  {
    SCOPED_TRACE(answer.empty() ? "end of input" : "declined");
    const cli_test::outcome o = r.run("S", "sweep_unmixable\n" + answer + (answer.empty() ? "" : "frozen\nexit\n"));
    EXPECT_EQ(0, o.rc) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, refused + question)) << o.out;
    // A fee above the amount leaves nothing to build, so the question is about discarding and no
    // sweep is announced.
    EXPECT_FALSE(contains(o.out, "Sweeping ")) << o.out;
    EXPECT_TRUE(frozen_of(o.out).empty()) << o.out;
  }

  // The question still names 6000, so the two runs above left all three outputs as they were.
  const cli_test::outcome discarded = r.run("S", "sweep_unmixable\ny\nfrozen\nexit\n");
  EXPECT_EQ(0, discarded.rc) << discarded.out << discarded.err;
  EXPECT_TRUE(contains(discarded.out, refused + question)) << discarded.out;
  std::vector<std::pair<std::string, std::string>> frozen = frozen_of(discarded.out);
  ASSERT_EQ(3u, frozen.size()) << discarded.out;
  for (size_t i = 0; i < dust.size(); ++i)
    EXPECT_EQ(cryptonote::print_money(dust[i]), frozen[i].second);
  // Frozen, they are no longer unmixable outputs to sweep.
  const cli_test::outcome after = r.run("S", "sweep_unmixable\nexit\n");
  EXPECT_TRUE(contains(after.out, "Error: No unmixable outputs found\n")) << after.out;

  // thaw frees the one it names; the freeze outlived the program.
  const cli_test::outcome thawed = r.run("S", "thaw " + frozen[1].first + "\nfrozen\nexit\n");
  EXPECT_EQ(0, thawed.rc) << thawed.out << thawed.err;
  // Position 1, the 2000, was thawed; the 1000 and the 3000 stay frozen and keep their order.
  const std::vector<std::pair<std::string, std::string>> left = frozen_of(thawed.out);
  ASSERT_EQ(2u, left.size()) << thawed.out;
  EXPECT_EQ(frozen[0], left[0]);
  EXPECT_EQ(frozen[2], left[1]);
  // With one output free the question names its amount alone: 2000 shows as 0.000000002000.
  const cli_test::outcome one = r.run("S", "sweep_unmixable\nn\nexit\n");
  EXPECT_TRUE(contains(one.out, refused + "Discarding 0.000000002000 of unmixable outputs")) << one.out;
  EXPECT_TRUE(wallet_node_test::sent_txs(r.client).empty()) << "nothing may be relayed";
}

TEST(sweep_unmixable_program, a_discard_that_fails_after_a_yes_says_so)
{
  pre_ringct_rig r;
  {
    std::unique_ptr<wallet2> s = multisig_wallet_test::fresh_wallet(wallet_node_test::node_nettype, r.dir / "S");
    r.prepare(*s, r.dir / "S");
    r.client.mint(s->get_account().get_public_address_str(wallet_node_test::node_nettype), {1000, 2000});
    r.unlock();
  }
  const std::string question = "Discarding 0.000000003000 of unmixable outputs that cannot be spent, which can be "
                               "undone by \"thaw\".  Is this okay?  (Y/Yes/N/No): ";
  // A terminal, because the node's rule has to be set between the question and the answer; input
  // on a pipe is written beforehand.
  cli_test::tmux_session t(cli_test::cli(), cli_test::joined(r.options, {"--wallet-file=" + (r.dir / "S"),
                                                                         "--password=" + msig_password}));
  ASSERT_TRUE(t.wait_for("[wallet ")) << t.capture();
  t.send_line("sweep_unmixable");
  ASSERT_TRUE(t.wait_for(question)) << t.capture();
  // The node stops answering the question the discard asks it first.
  test_node::control_rpc::rule_params p;
  // Set any earlier, this rule would fail the command before it asks.
  p.path = "/json_rpc";
  p.method = "get_output_histogram";
  p.count = 0;
  p.kind = "http_500";
  r.client.call("fail", p);
  // The refusal for lack of money is printed before the question and also begins with "Error: ".
  // Searching from the end of the question finds only the error that follows the yes.
  const std::size_t asked = t.capture().find(question) + question.size();
  t.send_line("y");
  ASSERT_TRUE(t.wait_for("Error: ", std::chrono::milliseconds(20000), asked)) << t.capture();
  t.send_line("frozen");
  t.send_line("exit");
  EXPECT_EQ(0, t.wait_exit()) << t.capture();
  const std::string screen = t.capture();
  // The yes was given, but the failed discard has to leave nothing frozen: the frozen command
  // lists none.
  EXPECT_EQ(std::string::npos, screen.find("Frozen: <", asked)) << screen;
}

}  // namespace simplewallet_multisig_tx_program_test
