// The spending commands through the wallet program, on a pipe and in a
// terminal, against the test node with its fee-proof rule from height 0: what
// the node is handed carries the fee-treasury proof, and once mined the
// payee holds exactly its share.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "daemon_links.h"
#include "hex.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"

namespace simplewallet_spend_program_test
{
namespace
{
  using cli_test::contains;
  // One coin in the smallest units, so amounts carry twelve decimals: `transfer ... 10` moves 10 *
  // coin units, and 0.000000001000 is 1000 units.
  constexpr uint64_t coin = 1000000000000ull;

  // The relayed transactions' extra fields, in hex, in the order sent.
  std::vector<std::string> relayed_extras(wallet_node_test::control_client &client)
  {
    // Every sent body has to yield a transaction. A body that doesn't match or parse throws
    // instead of being skipped, so the size of the result can be used as the number of
    // transactions relayed.
    std::vector<std::string> extras;
    for (const wallet_node_test::sent_tx &s : wallet_node_test::sent_txs(client))
    {
      // The matches point into s.body, which stays alive for the whole loop step, so reading m[1]
      // further down is valid.
      std::smatch m;
      if (!std::regex_search(s.body, m, std::regex("\"tx_as_hex\": *\"([0-9a-f]+)\"")))
        throw std::runtime_error("no transaction in " + s.body);
      std::string blob;
      cryptonote::transaction tx;
      if (!larch::from_hex::to_string(blob, larch::strspan<char>(m[1].str())) ||
          !cryptonote::parse_and_validate_tx_from_blob(blob, tx))
        throw std::runtime_error("a relayed transaction that does not parse");
      extras.push_back(larch::to_hex::string(larch::span<const uint8_t>(tx.extra.data(), tx.extra.size())));
    }
    return extras;
  }

  // Collects the first capture group of each match, in output order, as smallest units: a shown
  // 0.5 becomes 500000000000. The pattern therefore needs a group that holds just the amount; a
  // group that parse_amount rejects throws.
  std::vector<uint64_t> fees_shown(const std::string &out, const char *pattern)
  {
    std::vector<uint64_t> fees;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    {
      uint64_t fee = 0;
      if (!cryptonote::parse_amount(fee, (*it)[1].str()))
        throw std::runtime_error("no amount: " + (*it)[1].str());
      fees.push_back(fee);
    }
    return fees;
  }

  // Wallet file A of fixture wallet `name` in a scratch folder, beside a
  // node that demands the fee proof from height 0.
  struct spend_program_rig
  {
    explicit spend_program_rig(const std::string &name = "alice")
      : node({"--fixture", wallet_node_test::fixture_dir(), "--fee-proof-height", "0"}), client(node),
        options(cli_test::node_options(node))
    {
      // The program works on this file, while sender below is a separate library wallet of the
      // same fixture. What the program spends shows up in sender only after a refresh, which is
      // how the tests check the program's figures independently.
      cli_test::restore_fixture_wallet(cli_test::offline_options(), name, dir / "A");
      cli_test::settle_first_opening(dir / "A");
      sender = wallet_node_test::synced_fixture_wallet(node, name);
      payee = wallet_node_test::synced_fixture_wallet(node, "bob");
      payee_address = payee->get_address_as_str();
    }

    std::vector<std::string> program_args() const
    {
      // With `sh -c`, the word after the script becomes $0 and the rest "$@": $0 is the scratch
      // folder and "$@" is the program with its options. The shell changes into that folder, and
      // exec then replaces it, so the exit code seen by the caller is the program's own.
      std::vector<std::string> args{"-c", "cd \"$0\" && exec \"$@\"", dir.str(), cli_test::cli()};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back("--wallet-file=" + (dir / "A"));
      args.push_back("--password=pw");
      return args;
    }

    // Each call starts a new process with `input` as its whole standard input, so one run hands
    // state to the next only through wallet file A and the node.
    cli_test::outcome run(const std::string &input) { return cli_test::run_program("/bin/sh", program_args(), input); }

    // Mines the pool and refreshes both library wallets.
    void mine()
    {
      // The block reward goes to a random address. Paid to either wallet, it would shift the
      // balances that the tests compare to the unit.
      client.mine(1, cryptonote::get_account_address_as_str(wallet_node_test::node_nettype, false,
                                                            wallet_node_test::random_address()));
      sender->refresh(true);
      payee->refresh(true);
    }

    // Members are initialised in declaration order, and client and options are built from node, so
    // node has to stay first. Destruction runs the other way, so the wallets are gone before the
    // node is.
    wallet_node_test::node_process node;
    wallet_node_test::control_client client;
    cli_test::scratch dir;
    std::vector<std::string> options;
    std::unique_ptr<tools::wallet2> sender, payee;
    std::string payee_address;
  };
}

TEST(spend_commands_program, a_transfer_on_a_pipe_carries_the_proof_and_the_payee_gets_its_share)
{
  spend_program_rig r;
  // The full balance is compared, not the unlocked one, because an output mined a moment ago is
  // still locked.
  const uint64_t sender_before = r.sender->balance_all(false);
  const uint64_t payee_before = r.payee->balance_all(false);

  // Each y answers the question of the transfer before it. Both payments are made in one session,
  // before any block is mined, so the second has to be built while the first is still in the pool.
  const cli_test::outcome o = r.run("transfer " + r.payee_address + " 10\ny\n" + "transfer " + r.payee_address +
                                    " 0.000000001000\ny\n" + "exit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "Sending 10.000000000000.  The transaction fee is ")) << o.out;
  EXPECT_TRUE(contains(o.out, "Sending 0.000000001000.  The transaction fee is ")) << o.out;
  const std::regex submitted("Transaction successfully submitted, transaction <[0-9a-f]{64}>\n");
  // The line is counted, not just looked for, since a single success would satisfy a plain search.
  EXPECT_EQ(2, std::distance(std::sregex_iterator(o.out.begin(), o.out.end(), submitted), std::sregex_iterator()))
      << o.out;
  const std::vector<uint64_t> fees = fees_shown(o.out, "The transaction fee is ([0-9.]+)");
  ASSERT_EQ(2u, fees.size()) << o.out;

  // Receiver 0, treasury 1, remainder (9.975 + 0.025) mod 400 = 0; then 1000
  // units: 998 + 2, remainder 200.
  const std::vector<std::string> extras = relayed_extras(r.client);
  ASSERT_EQ(2u, extras.size());
  // The treasury takes a 400th, rounded down: 10000000000000 / 400 is 25000000000 with nothing
  // left over, while 1000 / 400 is 2 with 200 left over. The two amounts thus cover both a zero
  // and a non-zero remainder.
  EXPECT_TRUE(contains(extras[0], "0223d601010000000000000000010000000000000000000000000000000000000000000000"))
      << extras[0];
  EXPECT_TRUE(contains(extras[1], "0223d6010100000000000000000100000000000000c8000000000000000000000000000000"))
      << extras[1];

  r.mine();
  EXPECT_EQ(payee_before + 9975000000000ull + 998, r.payee->balance_all(false));
  // The treasury's share comes out of the amount sent, not on top of it, so the sender loses just
  // the two amounts and the two fees shown.
  EXPECT_EQ(sender_before - 10 * coin - 1000 - fees[0] - fees[1], r.sender->balance_all(false));
}

TEST(spend_commands_program, a_transfer_in_a_terminal_is_asked_declined_then_sent)
{
  spend_program_rig r;
  const uint64_t payee_before = r.payee->balance_all(false);
  cli_test::tmux_session t("/bin/sh", r.program_args());
  ASSERT_TRUE(t.wait_for("[wallet ")) << t.capture();
  t.send_line("transfer " + r.payee_address + " 10");
  ASSERT_TRUE(t.wait_for("Is this okay?  (Y/Yes/N/No): ")) << t.capture();
  t.send_line("n");
  ASSERT_TRUE(t.wait_for("Error: transaction cancelled.")) << t.capture();
  // The first question is still in the captured text. The second wait starts from this offset;
  // without it the old question would match at once and the y could be typed before the new one is
  // asked.
  const std::size_t declined = t.capture().size();
  t.send_line("transfer " + r.payee_address + " 10");
  ASSERT_TRUE(t.wait_for("Is this okay?  (Y/Yes/N/No): ", std::chrono::milliseconds(20000), declined))
      << t.capture();
  t.send_line("y");
  ASSERT_TRUE(t.wait_for("Transaction successfully submitted, transaction <")) << t.capture();
  const std::string screen = t.capture();
  EXPECT_TRUE(contains(screen, "Sending 10.000000000000.  The transaction fee is ")) << screen;
  t.send_line("exit");
  EXPECT_EQ(0, t.wait_exit()) << t.capture();

  // Two transfers were typed but one was relayed, so the declined one never reached the node.
  ASSERT_EQ(1u, relayed_extras(r.client).size());
  r.mine();
  EXPECT_EQ(payee_before + 9975000000000ull, r.payee->balance_all(false));
}

// The node pools the transfer and its answer is cut off on the way back: the
// wallet says the payment may be made, keeps it pending and lists it so, and
// the block that takes it confirms it.
TEST(spend_commands_program, a_transfer_whose_answer_is_lost_is_reported_as_maybe_sent_and_kept_pending)
{
  spend_program_rig r;
  const uint64_t payee_before = r.payee->balance_all(false);
  // The rule has to be in place before the program starts, as the transfer is the first command it
  // reads.
  wallet_node_test::control_rpc::rule_params cut;
  cut.path = "/sendrawtransaction";
  cut.kind = "truncated";
  r.client.call("fail", cut);
  const cli_test::outcome o =
      r.run("transfer " + r.payee_address + " 10\ny\n" + "show_transfers pending\n" + "exit\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.out, m,
                                std::regex("Error: transaction <([0-9a-f]{64})> was sent, but the daemon did not "
                                           "answer: it may have taken the transaction\n")))
      << o.out << o.err;
  // The id from the error is looked for again in the advice and in the pending list, which ties
  // all three to the same transaction.
  const std::string txid = m[1].str();
  EXPECT_TRUE(contains(o.out, "It is kept as pending, with its inputs spent. Look it up with `show_transfer " + txid +
                                  "` or `show_transfers pending` before you pay again"))
      << o.out;
  // This message would suggest that nothing was sent and invite a second payment.
  EXPECT_FALSE(contains(o.out, "no connection to daemon")) << o.out;
  EXPECT_FALSE(contains(o.out, "Transaction successfully submitted")) << o.out;
  // [^\n]* keeps the match on one line, so "pending" and the id must belong to the same entry.
  EXPECT_TRUE(std::regex_search(o.out, std::regex("pending[^\n]*" + txid))) << o.out;

  r.mine();
  EXPECT_EQ(payee_before + 9975000000000ull, r.payee->balance_all(false));
}

TEST(spend_commands_program, sweep_all_delivers_all_but_the_fee_and_the_treasurys_share)
{
  spend_program_rig r("carol");
  const uint64_t payee_before = r.payee->balance_all(false);

  // A word after the address is refused before anything is built: a short
  // payment id would be swept without, an amount would sweep everything.
  const cli_test::outcome refused = r.run("sweep_all " + r.payee_address + " 0123456789abcdef\ny\n" + "sweep_all " +
                                          r.payee_address + " 0.5\ny\nexit\n");
  // A refused command doesn't end the console session, so the exit code is still 0. The y after
  // each one would have confirmed a sweep had the question been asked.
  EXPECT_EQ(0, refused.rc) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.out, "Error: Invalid last argument: 0123456789abcdef\n")) << refused.out;
  EXPECT_TRUE(contains(refused.out, "Error: Invalid last argument: 0.5\n")) << refused.out;
  EXPECT_FALSE(contains(refused.out, "Sweeping ")) << refused.out;
  EXPECT_TRUE(relayed_extras(r.client).empty());

  const cli_test::outcome o = r.run("sweep_all " + r.payee_address + "\ny\nexit\n");
  EXPECT_EQ(0, o.rc) << o.out << o.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.out, m, std::regex("Sweeping ([0-9.]+) for a total fee of ([0-9.]+)\\.  Is this "
                                                     "okay\\?")))
      << o.out;
  uint64_t swept = 0, fee = 0;
  ASSERT_TRUE(cryptonote::parse_amount(swept, m[1].str()));
  ASSERT_TRUE(cryptonote::parse_amount(fee, m[2].str()));
  EXPECT_TRUE(contains(o.out, "Transaction successfully submitted, transaction <")) << o.out;
  // One transaction means one rounding of the share. Split into 1000 and 600 units, the shares
  // would be 2 + 1 = 3, whereas 1600 / 400 gives 4, and the sum below would no longer hold.
  ASSERT_EQ(1u, relayed_extras(r.client).size());

  r.mine();
  // The swept figure includes the fee, so the fee comes off first and the 400th is taken from what
  // is left.
  const uint64_t sent = swept - fee;
  EXPECT_EQ(payee_before + sent - sent / 400, r.payee->balance_all(false));
}

TEST(spend_commands_program, a_one_shot_spend_whose_question_meets_the_end_of_input_exits_1_and_sends_nothing)
{
  spend_program_rig r;
  // A command given on the command line runs without the opening refresh.
  const cli_test::outcome synced = r.run("refresh\nexit\n");
  ASSERT_EQ(0, synced.rc) << synced.out << synced.err;
  const char *const okay = "Is this okay?  (Y/Yes/N/No): ";
  const char *const very_old = "Spend them now anyway?  (Y/Yes/N/No): ";
  struct case_t
  {
    // The command is given both after --command and as bare words. The label reads words[1], so
    // each case needs at least two words.
    std::vector<std::string> words;
    const char *question;
  } cases[] = {
      {{"--command", "transfer", r.payee_address, "10"}, okay},
      {{"transfer", r.payee_address, "10"}, okay},
      {{"sweep_all", r.payee_address}, okay},
      // A chain 30000 blocks high makes every output the sweep takes very old.
      {{"sweep_all", r.payee_address}, very_old},
  };
  for (const case_t &c : cases)
  {
    const std::string label = c.words[0] + " " + c.words[1] + " " + c.question;
    // The log is emptied for each case, so the count at the end covers this run alone.
    r.client.clear_log();
    // This compares pointers, not text. It works because the cases store the very pointers
    // declared above; a question written as a fresh literal might not match.
    if (c.question == very_old)
      r.client.call("override", wallet_node_test::override_params{"/json_rpc", "get_info", 0, "height", 30000});
    // Empty input means the first question asked already meets the end of input.
    const cli_test::outcome o = cli_test::run_program("/bin/sh", cli_test::joined(r.program_args(), c.words), "");
    r.client.call("reset");
    EXPECT_EQ(1, o.rc) << label << "\n" << o.out << o.err;
    EXPECT_TRUE(contains(o.out, c.question)) << label << "\n" << o.out;
    // The console stays silent, as at every question the input ends at.
    EXPECT_FALSE(contains(o.out, "Error: ")) << label << "\n" << o.out;
    // Counting calls is stricter than looking at relayed transactions: even a submission the node
    // turned down would show here.
    EXPECT_EQ(0u, r.client.calls_to("/sendrawtransaction")) << label;
  }
}

}  // namespace simplewallet_spend_program_test
