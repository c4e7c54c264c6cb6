// The spending commands in process, against the test node with its fee-proof
// rule from height 0: the transfer grammar and its refusals, the fee-treasury
// split, the questions, where built transactions go, the NFT commands, the
// donation, the sweeps' refusals and the OpenAlias confirmation.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "daemon_links.h"
#include "hex.h"
#include "nft/awards.h"
#include "nft/fee_proof.h"
#include "nft/markers.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet_mining_rig.h"
#include "wallet_node_rig.h"

namespace simplewallet_spend_test
{
using cryptonote::simple_wallet;

namespace
{
  using shell_test::captured_stdout;
  using shell_test::piped_stdin;
  using tools::wallet2;
  // Amounts are counted in units of the twelfth decimal place, so 1.000000000000 is 10^12 units
  // and the typed 0.000000000399 is 399 units. The tables below mix both forms: words carry the
  // decimal text, expected values the units.
  constexpr uint64_t coin = 1000000000000ull;

  // A match anywhere in the text is enough, so a case passes even when the command prints more
  // around the expected line. Where position matters, the tests compare the result of find with 0
  // instead.
  bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

  std::string text_of(const cryptonote::account_public_address &a, bool sub = false)
  {
    return wallet_node_test::address_text(a, sub);
  }

  // The shell holding fixture wallet alice (or its view-only twin), synced
  // from a node that demands the fee proof from the start; files the
  // commands write go to a scratch folder.
  struct spend_shell
  {
    // The node is started before the wallet is synced from it in the body. The initializers run in
    // the order the members are declared, not in the order written here, so moving a member can
    // break construction.
    explicit spend_shell(bool view_only = false)
      : node({"--fixture", wallet_node_test::fixture_dir(), "--fee-proof-height", "0"}), client(node), tester(shell)
    {
      std::unique_ptr<wallet2> w = wallet_node_test::synced_wallet(
          node, wallet_node_test::fixture_spend_key("alice"), nullptr, view_only);
      // The shell checks the connection, which init would have allowed.
      w->m_is_initialized = true;
      // The text piped into a command is read by whatever asks first. With no password asked for,
      // the "y\n" or "n\n" of a case reaches the transfer's own question; the test that does want
      // a password sets another mode and pipes "pw\n".
      w->ask_password(wallet2::AskPasswordNever);
      // A backlog question would take the answer meant for the transfer in the same way.
      w->confirm_backlog(false);
      // This pointer does not own the wallet: the next line moves ownership away, and the object
      // itself stays where it is. A test that installs another wallet must set this pointer again,
      // or it points to a destroyed object.
      wallet = w.get();
      tester.wallet() = std::move(w);
      payee = text_of(wallet_node_test::random_address());
    }

    // Runs one command as if typed, with input as the whole of standard input, and returns what it
    // printed. An empty input means the first question meets the end of input. What
    // process_command returns is dropped, so the tests judge by the text, by files and by what the
    // node was sent.
    std::string run(const std::vector<std::string> &words, const std::string &input = "")
    {
      // The pipe and the capture are locals, so both end with this one command, and unread input
      // cannot leak into the next.
      piped_stdin in(input);
      captured_stdout cap;
      shell.process_command(words);
      return cap.text();
    }

    // Returns the bytes of a file in the scratch folder. A file that cannot be opened gives an
    // empty string and no error, so a caller must check separately that the command wrote it, by
    // its success line or by testing for emptiness.
    std::string read(const std::string &name) const
    {
      std::ifstream f(dir.file(name), std::ios::binary);
      std::ostringstream s;
      s << f.rdbuf();
      return s.str();
    }

    // The order of the members matters twice. The client needs a running node and the tester a
    // built shell; and as destruction runs backwards, the shell and its wallet are gone before the
    // scratch folder, the client and the node.
    wallet_node_test::node_process node;
    wallet_node_test::control_client client;
    shell_test::in_scratch_dir dir;
    simple_wallet shell;
    cryptonote::simple_wallet_tester tester;
    wallet2 *wallet = nullptr;
    std::string payee;
  };

  // The fee proof a transaction's extra carries.
  cryptonote::tvk_fee_proof proof_of(const cryptonote::transaction &tx)
  {
    std::vector<cryptonote::tx_extra_field> fields;
    cryptonote::parse_tx_extra(tx.extra, fields);
    cryptonote::tvk_fee_proof proof;
    // Extra may hold several fields, and a nonce may hold something other than a proof, so the
    // search goes on until one nonce parses; the first that does is returned.
    for (const cryptonote::tx_extra_field &f : fields)
      if (const auto *nonce = boost::get<cryptonote::tx_extra_nonce>(&f))
        if (cryptonote::parse_tvk_fee_proof(nonce->nonce, proof))
          return proof;
    // Finding no proof is not reported as such: the caller gets the local object in whatever state
    // it was left. The treasury test therefore checks version and kind before it relies on the
    // indices.
    return proof;
  }

  // Decodes a transaction from hex, whether from the saved file or from a request the node
  // received. Bad hex or a blob that does not parse throws, which fails the running test; the
  // message quotes at most the first 40 characters, since a whole transaction would bury it.
  cryptonote::transaction tx_of_hex(const std::string &hex)
  {
    std::string blob;
    cryptonote::transaction tx;
    if (!larch::from_hex::to_string(blob, larch::strspan<char>(hex)) ||
        !cryptonote::parse_and_validate_tx_from_blob(blob, tx))
      throw std::runtime_error("no transaction in " + hex.substr(0, 40));
    return tx;
  }

  // Whether a command relayed one transaction: its success line, the fee
  // its question named, and the one transaction the node was sent.
  bool relayed_one(const std::string &out, wallet_node_test::control_client &client, uint64_t &fee,
                   cryptonote::transaction &tx)
  {
    std::smatch fee_text, hex;
    // The list is kept in a local because the match below holds iterators into sent[0].body; they
    // must stay valid until the hex is decoded.
    const std::vector<wallet_node_test::sent_tx> sent = wallet_node_test::sent_txs(client);
    // The order of these conditions matters. The fee's match must succeed before its group is
    // parsed, and the size must be known to be 1 before sent[0] is read. On failure fee may
    // already be set, while tx is untouched, so a caller should use neither after a false.
    if (!has(out, "Transaction successfully submitted, transaction <") ||
        !std::regex_search(out, fee_text, std::regex("The transaction fee is ([0-9.]+)")) ||
        !cryptonote::parse_amount(fee, fee_text[1]) || sent.size() != 1 ||
        !std::regex_search(sent[0].body, hex, std::regex("\"tx_as_hex\": *\"([0-9a-f]+)\"")))
      return false;
    tx = tx_of_hex(hex[1]);
    return true;
  }
}

// The cases run without input, so even a command line that got through the grammar would meet the
// end of input at its question. The check for sent transactions comes once, after the loop, and
// covers all the cases together.
TEST(spend_commands, the_transfer_grammar_refuses_with_one_line_each_and_sends_nothing)
{
  spend_shell s;
  const std::string b = s.payee;
  const std::string c = text_of(wallet_node_test::random_address());
  // The short payment id has its first byte set and is packed into the integrated address. One
  // case below pairs that address with a URI that brings an id of its own, which makes two ids for
  // one transaction.
  crypto::hash8 pid{};
  pid.data[0] = 0x42;
  const std::string integrated =
      cryptonote::get_account_integrated_address_as_str(wallet_node_test::node_nettype, wallet_node_test::random_address(), pid);
  // Sixty-four hex digits are a well-formed 32-byte id, so these cases are refused for the kind of
  // id and not for its spelling.
  const std::string long_id(64, 'a');
  // The upper bound is 2^64 - 1 units, 18446744073709551615, printed with twelve decimals.
  const std::string max_amount = "expected number from 0 to 18446744.073709551615";

  struct case_t
  {
    std::vector<std::string> words;
    std::string printed;
  };
  // A lone small number before the address is read as a ring size: 0, 3 and 17 each get a ring
  // size refusal, and 16, the one size allowed here, passes but leaves no destinations. The last
  // cases turn on the treasury's share, a four-hundredth of each amount rounded down: 399 gives 0,
  // and 799 gives 1 and leaves 798, so two of them make 1596 for the receivers and 2 for the
  // treasury.
  const case_t cases[] = {
      {{"transfer"}, "Error: usage: transfer [index=<N1>[,<N2>,...]] [<priority>] [<ring_size>] (<URI> | <address> "
                     "<amount>) [subtractfeefrom=<D0>[,<D1>,all,...]] [<payment_id>]\n"},
      {{"transfer", "0", b, "10"}, "Error: Ring size must not be 0\n"},
      {{"transfer", "3", b, "10"}, "Error: ring size 3 is too small, minimum is 16\n"},
      {{"transfer", "17", b, "10"}, "Error: ring size 17 is too large, maximum is 16\n"},
      {{"transfer", "16"}, "Error: wrong number of arguments\n"},
      {{"transfer", "index=1,x", b, "1"}, "Error: failed to parse index: x\n"},
      {{"transfer", b, "10", "subtractfeefrom=x"}, "Error: Failed to parse subtractfeefrom list\n"},
      {{"transfer", b, "0"}, "Error: amount is wrong: " + b + " 0, " + max_amount + "\n"},
      // Too many digits for a ring size: the word is left for the destinations.
      {{"transfer", "99999999999999999999", b, "1"},
       "Error: amount is wrong: 99999999999999999999 " + b + ", " + max_amount + "\n"},
      {{"transfer", b}, "Error: Invalid last argument: " + b + "\n"},
      {{"transfer", "corvan:" + b + "?tx_amount=x"},
       "Error: Invalid last argument: corvan:" + b + "?tx_amount=x: URI has invalid amount: x\n"},
      {{"transfer", b, "1", long_id},
       "Error: Error: Long payment IDs are obsolete.\nError: Long payment IDs were not encrypted on the blockchain "
       "and would harm your privacy.\nError: If the party you're sending to still requires a long payment ID, please "
       "notify them.\n"},
      {{"transfer", integrated, "1", "corvan:" + b + "?tx_amount=1&tx_payment_id=" + long_id},
       "Error: a single transaction cannot use more than one payment id\n"},
      {{"transfer", "corvan:" + b + "?tx_amount=1&tx_payment_id=" + long_id},
       "Error: Error: Long payment IDs are obsolete.\n"},
      {{"transfer", "not-an-address", "1"}, "Error: failed to parse address\n"},
      // 399 units give the treasury nothing, so no second output exists.
      {{"transfer", b, "0.000000000399"}, "Error: TVK fee proof requires receiver output and fee output\n"},
      // Without a cut the last destination stands where the treasury's
      // output would, and 399 is no four-hundredth of 798.
      {{"transfer", b, "0.000000000399", c, "0.000000000399"}, "Error: Failed to generate TVK fee proof\n"},
      // 1 + 1 to the treasury, but (1596 + 2) / 400 is 3.
      {{"transfer", b, "0.000000000799", c, "0.000000000799"}, "Error: Failed to generate TVK fee proof\n"},
  };
  // Inside the loop c is the case and hides the second address of the same name, which the table
  // has already used.
  for (const case_t &c : cases)
  {
    const std::string out = s.run(c.words);
    EXPECT_TRUE(has(out, c.printed)) << c.words.back() << "\n" << out;
  }
  EXPECT_TRUE(wallet_node_test::sent_txs(s.client).empty());
}

// The list is read number by number as the standard conversion reads one;
// its indices are checked only once the guard is held and the password
// given, and an index past the destinations is the wallet's transfer error.
TEST(spend_commands, subtractfeefrom_indices_are_read_as_numbers_and_checked_after_the_password)
{
  // The wallet that the constructor installs is replaced in the block below, as it never asks for
  // a password and these cases depend on when one is asked.
  spend_shell s;
  const std::string c = text_of(wallet_node_test::random_address());
  {
    // A wallet with its file and password, on a daemon it does not trust.
    std::unique_ptr<wallet2> w(new wallet2(wallet_node_test::node_nettype, 1, true));
    // The wallet is restored from alice's spend key into the scratch folder under the password
    // "pw". That gives the password question something to verify, so "pw\n" gets through and
    // "wrong\n" is refused.
    w->generate(s.dir.file("alice"), "pw", wallet_node_test::fixture_spend_key("alice"), true, false);
    w->m_allow_mismatched_daemon_version = true;
    // The third argument is the trust flag. A refusal from a wallet on an untrusted daemon is
    // followed by the long advice held in probing, which the expected texts include.
    ASSERT_TRUE(w->set_daemon("127.0.0.1:" + s.node.port_text(), boost::none, false,
                              larch::net_utils::ssl_support_t::disabled));
    w->refresh(false);
    w->m_is_initialized = true;
    // The password is now asked for when a command acts, and takes the first line of the input.
    // Nothing is left after it, so a transfer that gets as far as its question finds the end of
    // input.
    w->ask_password(wallet2::AskPasswordOnAction);
    w->confirm_backlog(false);
    // The pointer is renewed before the assignment below, which destroys the wallet the
    // constructor had installed.
    s.wallet = w.get();
    s.tester.wallet() = std::move(w);
    s.tester.wallet_file() = s.dir.file("alice");
  }
  const std::string probing =
      "Error: There was an error, which could mean the node may be trying to get you to retry creating a "
      "transaction, and zero in on which outputs you own. Or it could be a bona fide error. It may be prudent to "
      "disconnect from this node, and not try to send a transaction immediately. Alternatively, connect to another "
      "node so the original node cannot correlate information.\n";
  // Joins the refusal and the advice into one string, so a match proves that both were printed, in
  // this order and with nothing between them.
  const auto bad_index = [&](const std::string &index) {
    return "Error: unknown transfer error: subtractfeefrom: bad index: " + index + " (indexes are 0-based)\n" +
           probing;
  };
  // Where the fee comes from, when the question is reached.
  const char *const from_change = "change";
  // The loop compares fee_from, and likewise refused_in, by address and not by content. A new case
  // must use these named constants; an equal literal written in the table might not compare equal.
  const char *const from_destinations = "destinations";
  // Which file refuses a bad index: the shell knows the treasury's output
  // for what it is, the wallet refuses every index past its destinations.
  const char *const shell_refuses = "src/simplewallet/simplewallet_transfer.cpp:";
  const char *const wallet_refuses = "src/wallet/wallet2_planner.cpp:";

  struct case_t
  {
    // The arguments only; the loop puts the command name in front.
    std::vector<std::string> words;
    std::string input;
    std::string printed; // the refusal, when the question is not reached
    const char *fee_from;
    // Whether the command gets as far as taking the guard. A list that does not parse is refused
    // before that, a wrong password after it.
    bool guarded;
    const char *refused_in;
  };
  // The treasury's output is placed after the user's destinations and has an index of its own.
  // With one destination, 0 is the payee, 1 the treasury and 2 past the end; with two, 0 and 1 are
  // the user's, 2 is the treasury and 3 past the end. An empty list names nobody, so the fee comes
  // from the change as in a plain transfer.
  const case_t cases[] = {
      {{s.payee, "10", "subtractfeefrom=0"}, "pw\n", "", from_destinations, true, nullptr},
      {{s.payee, "10", "subtractfeefrom=+0"}, "pw\n", "", from_destinations, true, nullptr},
      {{s.payee, "5", c, "5", "subtractfeefrom=1,+0"}, "pw\n", "", from_destinations, true, nullptr},
      {{s.payee, "10", "subtractfeefrom="}, "pw\n", "", from_change, true, nullptr},
      {{s.payee, "10", "subtractfeefrom=+x"}, "pw\n", "Error: Failed to parse subtractfeefrom list\n", nullptr, false,
       nullptr},
      // The treasury's output is no user destination.
      {{s.payee, "10", "subtractfeefrom=1"}, "pw\n", bad_index("1"), nullptr, true, shell_refuses},
      {{s.payee, "5", c, "5", "subtractfeefrom=0,2"}, "pw\n", bad_index("2"), nullptr, true, shell_refuses},
      // Past the treasury's output too.
      {{s.payee, "10", "subtractfeefrom=2"}, "pw\n", bad_index("2"), nullptr, true, wallet_refuses},
      {{s.payee, "5", c, "5", "subtractfeefrom=1,3"}, "pw\n", bad_index("3"), nullptr, true, wallet_refuses},
      // Past 32 bits the index saturates; the error shows it signed.
      {{s.payee, "10", "subtractfeefrom=99999999999"}, "pw\n", bad_index("-1"), nullptr, true, wallet_refuses},
      {{s.payee, "10", "subtractfeefrom=-1"}, "pw\n", bad_index("-1"), nullptr, true, wallet_refuses},
      // No password, no check: only the password's refusal.
      {{s.payee, "10", "subtractfeefrom=1"}, "wrong\n", "Error: invalid password\n", nullptr, true, nullptr},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.words.back() + " " + c.input);
    // A nonzero mark, set afresh for each case. A command that takes the guard leaves zero here,
    // and one refused earlier leaves the mark, which is what the check after the run reads.
    s.tester.rpc_payment_checker().last_run_us = 12345;
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "transfer");
    // The capture starts before the command and lives for one case, so the records taken below
    // cannot come from an earlier refusal.
    common_test::log_records logs("wallet.wallet2:ERROR,wallet.simplewallet:ERROR",
                                  {"wallet.wallet2", "wallet.simplewallet"});
    // The question is answered with the end of the input: nothing is sent.
    const std::string out = s.run(words, c.input);
    if (c.fee_from)
    {
      // The class in the first pattern also matches a dot, but the literal dot and two spaces
      // after the group make it give back the one that ends the sentence. From "Sending
      // 10.000000000000.  " the group holds 10.000000000000, which parse_amount accepts.
      std::smatch sending, fee;
      uint64_t sent = 0, paid = 0;
      if (!std::regex_search(out, sending, std::regex("Sending ([0-9.]+)\\.  ")) ||
          !std::regex_search(out, fee, std::regex("The transaction fee is ([0-9.]+)")) ||
          !cryptonote::parse_amount(sent, sending[1]) || !cryptonote::parse_amount(paid, fee[1]))
      {
        ADD_FAILURE() << "no question: " << out;
        continue;
      }
      // A fee of zero would let the sum below hold for either source of the fee, so it is ruled
      // out first.
      EXPECT_LT(0u, paid);
      // From the destinations, what they are sent is 10 less the fee.
      EXPECT_EQ(10 * coin, c.fee_from == from_destinations ? sent + paid : sent) << out;
    }
    else
    {
      EXPECT_TRUE(has(out, c.printed)) << out;
      EXPECT_FALSE(has(out, "Sending ")) << out;
    }
    // This holds for each case, refused or not, and so stands before the loop skips the cases that
    // have no refusing file.
    EXPECT_EQ(c.guarded, s.tester.rpc_payment_checker().last_run_us == 0);
    if (!c.refused_in)
      continue;
    // The error's location names the refusing file, and the wallet's own
    // refusal leaves its error-level line.
    std::string refused;
    // Set once and then kept through the loop, because the wallet's line and the shell's line are
    // separate records and may have others between them.
    bool wallet_line = false;
    for (const common_test::record &r : logs.take())
    {
      // The logged form of the error has the source location right after this prefix, which the
      // printed form checked above does not show. Cutting the prefix off leaves a text that starts
      // with the file's path.
      if (r.message.find("unknown transfer error: ") == 0)
        refused = r.message.substr(std::string("unknown transfer error: ").size());
      wallet_line = wallet_line || (r.category == "wallet.wallet2" && r.level == el::Level::Error &&
                                    has(r.message, "THROW EXCEPTION: error::subtract_fee_from_bad_index"));
    }
    // The path must stand at the very start. If no such record was found, refused is empty, find
    // returns npos and the check fails, so a missing record cannot pass unnoticed.
    EXPECT_EQ(0u, refused.find(c.refused_in)) << refused;
    // Checked in both directions: when the shell refuses an index, the wallet's error line must be
    // absent, which shows that the wallet's own check was not what stopped the transfer.
    EXPECT_EQ(c.refused_in == wallet_refuses, wallet_line);
  }
  EXPECT_TRUE(wallet_node_test::sent_txs(s.client).empty());
}

TEST(spend_commands, a_transfer_asks_and_a_no_or_the_end_of_input_sends_nothing)
{
  spend_shell s;
  struct case_t
  {
    std::string input;
    bool cancelled_line;
  };
  // A typed no is acknowledged with the cancellation line, while the end of input ends the command
  // without it. The flag keeps the two apart, though neither sends.
  const case_t cases[] = {{"n\n", true}, {"", false}};
  for (const case_t &c : cases)
  {
    const std::string out = s.run({"transfer", s.payee, "10"}, c.input);
    EXPECT_TRUE(has(out, "Sending 10.000000000000.  The transaction fee is ")) << out;
    EXPECT_TRUE(has(out, "Is this okay?")) << out;
    EXPECT_EQ(c.cancelled_line, has(out, "Error: transaction cancelled.\n")) << out;
    EXPECT_FALSE(has(out, "successfully")) << out;
  }
  EXPECT_TRUE(wallet_node_test::sent_txs(s.client).empty());
}

TEST(spend_commands, the_treasury_gets_a_four_hundredth_and_the_proof_says_so)
{
  spend_shell s;
  // The finished transaction goes to a file instead of to the node, so its outputs and its proof
  // can be read back from there.
  s.tester.set_do_not_relay(true);
  const cryptonote::account_public_address c_addr = wallet_node_test::random_address();
  const std::string c = text_of(c_addr);

  struct case_t
  {
    std::vector<std::string> words;
    // Receivers and treasury are the two sides of the split in units, before any network fee is
    // taken off; fee_index is the treasury's place, right after the user's destinations.
    uint64_t receivers, treasury, fee_index;
    std::vector<uint64_t> subtracted; // destinations that pay the fee
  };
  // Each amount is cut by itself, rounding down. 10 coins give 10^13 / 400 = 25000000000; 1000
  // units give 2 and leave 998; 399 gives 0 and 800 gives 2, leaving 399 + 798. In that last pair
  // the total is 1199 and 1199 / 400 is 2 as well, so the proof can be made.
  const case_t cases[] = {
      {{"transfer", s.payee, "10"}, 10 * coin - 25000000000ull, 25000000000ull, 1, {}},
      {{"transfer", s.payee, "0.000000001000"}, 998, 2, 1, {}},
      // 399 stays whole beside a destination that is cut.
      {{"transfer", s.payee, "0.000000000399", c, "0.000000000800"}, 399 + 798, 2, 2, {}},
      {{"transfer", s.payee, "1", c, "1", "subtractfeefrom=all"}, 2 * coin - 5000000000ull, 5000000000ull, 2, {0, 1}},
  };
  for (const case_t &c : cases)
  {
    // The file name is the same for each case. Without this, a command that failed to write could
    // be judged by the transaction of the case before.
    std::filesystem::remove(s.dir.file("raw_corvan_tx"));
    const std::string out = s.run(c.words, "y\n");
    ASSERT_TRUE(has(out, "Transaction successfully saved to raw_corvan_tx, txid <")) << out;
    const cryptonote::transaction tx = tx_of_hex(s.read("raw_corvan_tx"));
    const cryptonote::tvk_fee_proof proof = proof_of(tx);
    EXPECT_EQ(1, proof.version);
    EXPECT_EQ(1, proof.kind);
    EXPECT_EQ(0u, proof.receiver_index);
    EXPECT_EQ(c.fee_index, proof.fee_index) << c.words[1];
    // The remainder is what the division of the whole sum leaves over. For 1000 units it is 200,
    // for 399 + 800 it is 1199 - 2 * 400 = 399, and for whole coins it is 0. In the
    // subtractfeefrom case the sum is still the typed 2 coins, not what remains after the fee.
    EXPECT_EQ((c.receivers + c.treasury) % 400, proof.remainder) << c.words[1];
    // The user's destinations, the treasury, the change.
    EXPECT_EQ(c.fee_index + 2, tx.vout.size()) << c.words[1];
  }
  EXPECT_TRUE(wallet_node_test::sent_txs(s.client).empty());
}

// Before the fork that fixes the ring size, a larger ring may be asked for;
// the question then warns of it.
TEST(spend_commands, a_ring_size_other_than_the_default_is_warned_of_in_the_question)
{
  // The shared fixture shell is not used here, as its node takes the rules under which 17 was
  // refused above. This node runs at major version 7, so the wallet, the shell and the tester are
  // set up by hand.
  wallet_node_test::node_process node(wallet_node_test::memory_node({"--major-version", "7"}));
  wallet_node_test::control_client client(node);
  std::unique_ptr<wallet2> w = wallet_node_test::mining_wallet(node, client, 80);
  w->m_is_initialized = true;
  w->ask_password(wallet2::AskPasswordNever);
  w->confirm_backlog(false);
  // The warning belongs to this wallet setting, so it is switched on explicitly; the case with
  // ring size 7 then shows that the setting alone does not cause it.
  w->m_confirm_non_default_ring_size = true;
  // The table below takes 7 as the default and 8 as the larger ring. If the node's rules gave
  // another minimum, both cases would test something else, so the test stops here.
  ASSERT_EQ(7u, w->get_min_ring_size());
  simple_wallet shell;
  cryptonote::simple_wallet_tester tester(shell);
  tester.wallet() = std::move(w);
  const std::string payee = text_of(wallet_node_test::random_address());

  const std::string warning =
      "WARNING: this is a non default ring size, which may harm your privacy. Default is recommended.";
  struct case_t
  {
    const char *ring_size;
    bool warned;
  };
  const case_t cases[] = {{"7", false}, {"8", true}};
  for (const case_t &c : cases)
  {
    std::string out;
    {
      // The inner block closes the pipe and the capture before the checks, so a failure message
      // goes to the real output and not into the captured text.
      piped_stdin in("");
      captured_stdout cap;
      shell.process_command({"transfer", c.ring_size, payee, "1"});
      out = cap.text();
    }
    std::smatch fee;
    ASSERT_TRUE(std::regex_search(out, fee, std::regex("The transaction fee is [0-9.]+"))) << out;
    // The ring review ends its report with a line end; the warning stands
    // on the next line, with no blank line before it.
    const std::string after_fee = fee.suffix();
    EXPECT_EQ(0u, after_fee.find(c.warned ? "\n" + warning + "\nIs this okay?" : "\n\nIs this okay?")) << out;
  }
  EXPECT_TRUE(wallet_node_test::sent_txs(client).empty());
}

TEST(spend_commands, built_transactions_go_to_a_file_when_not_relayed_or_not_signable)
{
  {
    // Each half has a shell of its own, and with it a node, a log of sent transactions and a
    // scratch folder, so neither half can pass on what the other left behind.
    spend_shell s;
    s.tester.set_do_not_relay(true);
    const std::string out = s.run({"transfer", s.payee, "1"}, "y\n");
    EXPECT_TRUE(has(out, "Transaction successfully saved to raw_corvan_tx, txid <")) << out;
    EXPECT_FALSE(s.read("raw_corvan_tx").empty());
    EXPECT_TRUE(wallet_node_test::sent_txs(s.client).empty());
  }
  {
    // The view-only wallet has no spend key and cannot sign. It writes an unsigned set even though
    // relaying was not switched off here, and a yes to the question changes nothing about that.
    spend_shell s(true);
    const std::string out = s.run({"transfer", s.payee, "1"}, "y\n");
    EXPECT_TRUE(has(out, "Unsigned transaction(s) successfully written to file: unsigned_corvan_tx")) << out;
    EXPECT_TRUE(std::filesystem::exists(s.dir.file("unsigned_corvan_tx")));
    EXPECT_TRUE(wallet_node_test::sent_txs(s.client).empty());
  }
}

TEST(spend_commands, an_openalias_answer_without_dnssec_needs_a_yes_and_then_goes_as_any_transfer)
{
  spend_shell s;
  // With confirmation left on, a second question would follow the one about the address and find
  // the input used up.
  s.wallet->always_confirm_transfers(false);
  s.tester.set_do_not_relay(true);
  const std::string found = s.payee;
  // The resolver is set for the whole process and not for this shell. It answers with the payee
  // for whatever name is asked, and leaves the decision to the confirm callback; without a
  // callback it returns an empty address.
  cryptonote::set_openalias_resolver(
      [&](const std::string &name, bool &dnssec_valid, const cryptonote::openalias_confirm_callback &confirm) {
        dnssec_valid = false;
        return confirm ? confirm(name, {found}, dnssec_valid) : std::string();
      });
  // Puts the resolver back when the test ends, also when an assertion leaves it early. It is
  // declared after found, which the lambdas hold by reference, so it runs before that string is
  // destroyed.
  struct reset_resolver
  {
    ~reset_resolver() { cryptonote::set_openalias_resolver({}); }
  } reset;

  const std::string warning = "WARNING: DNSSEC validation was unsuccessful, this address may not be correct!";
  const std::string saved = "Transaction successfully saved to raw_corvan_tx";
  struct case_t
  {
    std::string input;
    std::vector<std::string> printed;
    bool saved;
  };
  // A refused address comes back as no address at all, which is why the no and the end of input
  // both finish with the parse error. Only the typed no gets the line about cancelling.
  const case_t cases[] = {
      {"n\n", {warning, "you have cancelled the transfer request", "Error: failed to parse address\n"}, false},
      // End of input is no yes.
      {"", {warning, "Error: failed to parse address\n"}, false},
      // The user's yes to the address is the question: with always-confirm
      // off and one transaction, no second one is asked.
      {"y\n", {warning, saved}, true},
  };
  for (const case_t &c : cases)
  {
    const std::string out = s.run({"transfer", "pay.example.org", "1"}, c.input);
    for (const std::string &p : c.printed)
      EXPECT_TRUE(has(out, p)) << p << "\n" << out;
    EXPECT_FALSE(has(out, "Is this okay?")) << out;
    EXPECT_EQ(c.saved, has(out, saved)) << out;
  }

  // A name DNSSEC vouched for goes the same way.
  cryptonote::set_openalias_resolver(
      [&](const std::string &name, bool &dnssec_valid, const cryptonote::openalias_confirm_callback &confirm) {
        // This replaces the first resolver, and the same guard object clears it. The one yes is
        // still needed: a valid answer changes the message shown, not the question about the
        // address.
        dnssec_valid = true;
        return confirm ? confirm(name, {found}, dnssec_valid) : std::string();
      });
  const std::string out = s.run({"transfer", "pay.example.org", "1"}, "y\n");
  EXPECT_TRUE(has(out, "DNSSEC validation passed")) << out;
  EXPECT_FALSE(has(out, "Sending ")) << out;
  EXPECT_TRUE(has(out, saved)) << out;
}

TEST(spend_commands, award_windows_and_winners_are_checked_before_the_transfer_body_refuses_another_wallet)
{
  // The wallet here is not the rewards wallet, so no case can succeed. A window that is accepted
  // shows itself by getting as far as the refusal about the signer, while the others stop at an
  // earlier message.
  spend_shell s;
  crypto::hash8 pid{};
  const std::string integrated =
      cryptonote::get_account_integrated_address_as_str(wallet_node_test::node_nettype, wallet_node_test::random_address(), pid);
  const std::string w = s.payee;
  const std::string not_rewards = "Error: Miner NFT awards must be signed by the NFT Rewards wallet\n";
  const std::string bad_window = "Error: Invalid closed lottery window\n";
  struct case_t
  {
    std::vector<std::string> words;
    std::string printed;
  };
  // The windows that pass are 25000 blocks long and start at 100000 or 125000. The refused ones
  // each miss in one way: 75000 starts too early, 110000 has the right length but lies between two
  // windows, 150001 is one block too long, and the last has its ends exchanged.
  // 99999999999999999999 consists of digits but exceeds 2^64 - 1, so the conversion throws and its
  // bare "stoull" is what gets printed.
  const case_t cases[] = {
      {{"award_miner_nft", "GENESIS_0001", w, "100000"},
       "Error: Usage: award_miner_nft <NFT_ID> <winner_address> <window_start> <window_end>\n"},
      {{"award_miner_nft", "GENESIS_0001", w, "100000", "125000"}, not_rewards},
      {{"award_miner_nft", "GENESIS_0001", w, "125000", "150000"}, not_rewards},
      {{"award_miner_nft", "GENESIS_0001", w, "75000", "100000"}, bad_window},
      {{"award_miner_nft", "GENESIS_0001", w, "110000", "135000"}, bad_window},
      {{"award_miner_nft", "GENESIS_0001", w, "125000", "150001"}, bad_window},
      {{"award_miner_nft", "GENESIS_0001", w, "150000", "125000"}, bad_window},
      {{"award_miner_nft", "GENESIS_0001", w, "12500a", "150000"}, "Error: Window height must be an unsigned integer\n"},
      {{"award_miner_nft", "GENESIS_0001", w, "125000", "-150000"},
       "Error: Window height must be an unsigned integer\n"},
      {{"award_miner_nft", "GENESIS_0001", w, "125000", "99999999999999999999"}, "Error: stoull\n"},
      {{"award_miner_nft", "GENESIS_0001", integrated, "125000", "150000"},
       "Error: Invalid miner NFT recipient address\n"},
      {{"award_miner_nft", "GENESIS_0001", "nobody", "125000", "150000"}, "Error: Invalid miner NFT recipient address\n"},
  };
  for (const case_t &c : cases)
  {
    const std::string out = s.run(c.words);
    // The window's start names the case in a failure. Each case therefore needs at least four
    // words, the usage case included.
    EXPECT_TRUE(has(out, c.printed)) << c.words[3] << "\n" << out;
  }
  EXPECT_TRUE(wallet_node_test::sent_txs(s.client).empty());
}

TEST(spend_commands, the_rewards_wallet_signs_an_award_that_verifies_and_pays_itself_399_units)
{
  spend_shell s;
  // The wallet's own address stands in for the rewards wallet's: the shell
  // compares addresses, the node's verification takes the signer's address.
  const std::string issuer = s.wallet->get_address_as_str();
  s.tester.set_nft_rewards_address(issuer);
  const std::string winner = s.payee;
  // Taken before the command, as the check at the end measures the whole cost against it.
  const uint64_t before = s.wallet->balance_all(false);

  const std::string out = s.run({"award_miner_nft", "GENESIS_0001", winner, "100000", "125000"}, "y\n");
  uint64_t fee = 0;
  cryptonote::transaction tx;
  ASSERT_TRUE(relayed_one(out, s.client, fee, tx)) << out;
  EXPECT_TRUE(cryptonote::check_tvk_genesis_awards_in_tx(tx, wallet_node_test::node_nettype, 300000, issuer));
  // Under another signer's address the signature fails.
  EXPECT_FALSE(cryptonote::check_tvk_genesis_awards_in_tx(tx, wallet_node_test::node_nettype, 300000, winner));
  const cryptonote::tvk_fee_proof proof = proof_of(tx);
  // The award sends 399 units to the wallet itself and 1 to the treasury: 400 in all, of which a
  // four-hundredth is exactly that 1, so nothing remains and the second output is the fee output.
  EXPECT_EQ(0u, proof.remainder);
  EXPECT_EQ(1u, proof.fee_index);

  // Mined, the wallet has paid the fee and the treasury's one unit; its 399
  // came back.
  s.client.mine(1, text_of(wallet_node_test::random_address()));
  s.wallet->refresh(true);
  EXPECT_EQ(before - fee - 1, s.wallet->balance_all(false));
}

// Amounts below 400 units give the treasury nothing; two of them whose last
// is the four-hundredth of both carry a proof nodes take.
TEST(spend_commands, a_transfer_of_399_and_1_units_is_mined_and_costs_the_fee_and_400)
{
  // The pair is chosen to fit the proof's rule without a cut: (399 + 1) / 400 is 1, which is just
  // what the last destination gets. Two amounts of 399 fail the same rule in the grammar test,
  // since 798 / 400 is 1 and the last output holds 399.
  spend_shell s;
  const std::string c = text_of(wallet_node_test::random_address());
  const uint64_t before = s.wallet->balance_all(false);

  const std::string out = s.run({"transfer", s.payee, "0.000000000399", c, "0.000000000001"}, "y\n");
  uint64_t fee = 0;
  cryptonote::transaction tx;
  ASSERT_TRUE(relayed_one(out, s.client, fee, tx)) << out;
  const cryptonote::tvk_fee_proof proof = proof_of(tx);
  EXPECT_EQ(0u, proof.receiver_index);
  EXPECT_EQ(1u, proof.fee_index);
  EXPECT_EQ(0u, proof.remainder);
  // The two destinations and the change: no treasury output.
  EXPECT_EQ(3u, tx.vout.size());

  // The height is compared after mining so that a rejected block fails here, and not later as a
  // puzzling balance.
  const uint64_t height = s.client.height();
  s.client.mine(1, text_of(wallet_node_test::random_address()));
  ASSERT_EQ(height + 1, s.client.height());
  s.wallet->refresh(true);
  // Both destinations belong to others, so their 400 units are gone along with the fee; the change
  // has come back and is counted although it is fresh.
  EXPECT_EQ(before - fee - 400, s.wallet->balance_all(false));
  // The wallet keeps a sent transaction in this list until it sees it in a block. An empty list
  // shows that the transaction was in the block just mined, which the balance alone would not
  // prove.
  EXPECT_TRUE(s.wallet->m_unconfirmed_txs.empty());
}

TEST(spend_commands, an_award_that_cannot_be_signed_says_so)
{
  spend_shell s;
  // With its own address set as the rewards address the wallet may sign, so a refusal below comes
  // from the window and not from who signs.
  s.tester.set_nft_rewards_address(s.wallet->get_address_as_str());
  const std::string failed = "Error: Failed to serialize signed miner NFT award\n";
  struct case_t
  {
    const char *nft_id;
    uint64_t window_start;
    uint64_t window_end;
    bool signed_award;
    std::string printed;
  } cases[] = {
      {"GENESIS_0001", 100000, 125000, true, ""},
      // The command's checks keep these out; the signer refuses them itself.
      {"GENESIS_0001", 125000, 125000, false, failed},
      {"GENESIS_0001", 150000, 125000, false, failed},
  };
  for (const case_t &c : cases)
  {
    // Fresh for each case, so a filled field can only come from this call.
    std::string field;
    bool done = false;
    std::string out;
    {
      captured_stdout cap;
      // Calls the signer directly and so gets past the window checks of the command. An empty
      // window, 125000 to 125000, and a reversed one reach it this way.
      done = s.tester.sign_miner_award(c.nft_id, s.payee, c.window_start, c.window_end, field);
      out = cap.text();
    }
    EXPECT_EQ(c.signed_award, done) << c.window_start << " " << c.window_end;
    EXPECT_EQ(c.signed_award, !field.empty()) << c.window_start << " " << c.window_end;
    // Compared whole, not searched: a successful signing must print nothing, and a failed one
    // exactly its one line.
    EXPECT_EQ(c.printed, out) << c.window_start << " " << c.window_end;
  }
  EXPECT_TRUE(wallet_node_test::sent_txs(s.client).empty());
}

TEST(spend_commands, founder_purchases_check_the_id_the_mint_height_and_the_network)
{
  spend_shell s;
  struct case_t
  {
    std::vector<std::string> words;
    std::string printed;
  };
  // The id is matched with its case, so the lower-case spelling is unknown while the upper-case
  // one gets as far as the height check.
  const case_t cases[] = {
      {{"buy_founder_nft"}, "Error: Usage: buy_founder_nft <FOUNDER_NFT_ID>\n"},
      {{"buy_founder_nft", "A", "B"}, "Error: Usage: buy_founder_nft <FOUNDER_NFT_ID>\n"},
      {{"buy_founder_nft", "founder_crown_001"}, "Error: Unknown Founder NFT ID: founder_crown_001\n"},
      // The fixture's chain is far below every mint height.
      {{"buy_founder_nft", "FOUNDER_CROWN_001"}, "Error: This Founder NFT has not minted yet. Mint block: 100000\n"},
  };
  for (const case_t &c : cases)
  {
    const std::string out = s.run(c.words);
    EXPECT_TRUE(has(out, c.printed)) << c.words.back() << "\n" << out;
  }

  // The node claims a chain of 100000 blocks: the crown is not minted yet;
  // one block more and the purchase goes on. Whether the chain still takes
  // it is the node's to say.
  struct height_case
  {
    uint64_t height;
    std::string printed;
  };
  // Blocks are numbered from 0, so a chain of 100000 blocks ends at block 99999 and the mint block
  // 100000 exists only once the count is 100001. The price splits as 500000 / 400 = 1250 for the
  // treasury, leaving 498750 for the sale.
  const height_case heights[] = {
      {100000, "Error: This Founder NFT has not minted yet. Mint block: 100000\n"},
      {100001, "Purchasing FOUNDER_CROWN_001 for 500000 TVK\n"
               "TVK split: 498750 TVK to Founder Sales Wallet + 1250 TVK to TVK fee treasury\n"},
  };
  for (const height_case &h : heights)
  {
    wallet_node_test::override_params o;
    o.path = "/json_rpc";
    o.method = "get_info";
    o.field = "height";
    o.value = h.height;
    o.count = 0;
    s.client.call("override", o);
    // The wallet's proxy remembers what the node told it. Without dropping that, the command could
    // go by the height fetched earlier and never see the claimed one.
    s.wallet->node_rpc_proxy().invalidate();
    const std::string out = s.run({"buy_founder_nft", "FOUNDER_CROWN_001"});
    EXPECT_TRUE(has(out, h.printed)) << h.height << "\n" << out;
    // Takes the claimed height back, so the next case starts from the node's real answers.
    s.client.call("reset");
  }
  EXPECT_TRUE(wallet_node_test::sent_txs(s.client).empty());
}

TEST(spend_commands, donations_take_the_amount_last_and_name_the_address_of_this_network)
{
  spend_shell s;
  cryptonote::address_parse_info info;
  // The built-in address is written for the main network. It is parsed as such and its keys are
  // encoded again for the network of this test, which gives the text the command is expected to
  // print.
  ASSERT_TRUE(cryptonote::get_account_address_from_str(info, cryptonote::MAINNET, simple_wallet::donation_address));
  ASSERT_EQ(97u, std::string(simple_wallet::donation_address).size());
  const std::string here = text_of(info.address);
  ASSERT_EQ(97u, here.size());
  const std::string usage = "Error: usage: donate [index=<N1>[,<N2>,...]] [<priority>] [<ring_size>] <amount> "
                            "[<payment_id (obsolete)>]\n";
  const std::string amount_error =
      "Error: amount is wrong: 0, expected number from 0 to 18446744.073709551615\n";
  struct case_t
  {
    std::vector<std::string> words;
    std::string input;
    std::string printed;
  };
  // The usage allows five arguments at most, so six get the usage line, as does a short id with no
  // amount beside it. The zero is refused later, by the transfer that the donation is turned into,
  // hence the wording about amounts.
  const case_t cases[] = {
      {{"donate"}, "", usage},
      {{"donate", "index=0", "normal", "16", "1", "2", "0123456789abcdef"}, "", usage},
      {{"donate", "0123456789abcdef"}, "", usage},
      {{"donate", "0"}, "", amount_error},
      // The short id is handed on, and the transfer grammar refuses a lone
      // trailing argument.
      {{"donate", "1", "0123456789abcdef"}, "", "Error: Invalid last argument: 0123456789abcdef\n"},
      {{"donate", "1.000000000000"}, "n\n",
       "Donating 1.000000000000 corvan to The TessaldoVarnick Project (donate.tessaldovarnick.com or " + here +
           ").\n"},
  };
  for (const case_t &c : cases)
  {
    const std::string out = s.run(c.words, c.input);
    EXPECT_TRUE(has(out, c.printed)) << c.words.back() << "\n" << out;
  }
  // The priority stands before the amount and is passed along. Seeing the transfer's own question
  // and its cancellation shows that a donation goes through the ordinary transfer path.
  const std::string asked = s.run({"donate", "normal", "1.000000000000"}, "n\n");
  EXPECT_TRUE(has(asked, "Sending 1.000000000000.  ")) << asked;
  EXPECT_TRUE(has(asked, "Error: transaction cancelled.\n")) << asked;
  EXPECT_TRUE(wallet_node_test::sent_txs(s.client).empty());
}

TEST(spend_commands, sweeps_refuse_bad_arguments_and_without_an_address_never_call_the_node)
{
  spend_shell s;
  const std::string b = s.payee;
  const std::string usage_all = "Error: usage: sweep_all [index=<N1>[,<N2>,...] | index=all] [<priority>] "
                                "[<ring_size>] [outputs=<N>] <address> [<payment_id (obsolete)>]\n";
  const std::string usage_account = "Error: usage: sweep_account <account> [index=<N1>[,<N2>,...] | index=all] "
                                    "[<priority>] [<ring_size>] [outputs=<N>] <address> [<payment_id (obsolete)>]\n";
  const std::string usage_below = "Error: usage: sweep_below <amount_threshold> [index=<N1>[,<N2>,...]] [<priority>] "
                                  "[<ring_size>] <address> [<payment_id (obsolete)>]\n";
  const std::string usage_single = "Error: usage: sweep_single [<priority>] [<ring_size>] [outputs=<N>] <key_image> "
                                   "<address> [<payment_id (obsolete)>]\n";

  // Building and syncing the shell has already made requests. They are cleared so that the log
  // below holds only what the quiet cases cause.
  s.client.clear_log();
  struct quiet_case
  {
    std::vector<std::string> words;
    std::string printed;
  };
  const quiet_case quiet[] = {
      {{"sweep_all"}, "Error: No address given\n" + usage_all},
      {{"sweep_account"}, usage_account},
      {{"sweep_account", "x1", b}, "Error: Invalid account\n"},
      {{"sweep_account", "1"}, "Error: No address given\n" + usage_account},
      {{"sweep_below"}, "Error: missing threshold amount\n" + usage_below},
      {{"sweep_below", "x", b}, "Error: invalid amount threshold\n"},
      {{"sweep_below", "1"}, "Error: No address given\n" + usage_below},
  };
  for (const quiet_case &c : quiet)
  {
    const std::string out = s.run(c.words);
    EXPECT_TRUE(has(out, c.printed)) << c.words[0] << "\n" << out;
  }
  // This has to stand before the second table, whose commands name an address and may talk to the
  // node.
  EXPECT_TRUE(s.client.paths().empty());

  const std::string long_lines = "Error: Error: Long payment IDs are obsolete.\n";
  // A key image is 32 bytes, so 64 hex digits. Sixty-three are too short and 64 times x is not
  // hex, and both fail to parse; 64 times a parses but belongs to no output of this wallet, which
  // is a different refusal.
  const quiet_case cases[] = {
      {{"sweep_all", "outputs=0", b}, "Error: Amount of outputs should be greater than 0\n"},
      {{"sweep_all", "outputs=x", b}, "Error: Failed to parse number of outputs\n"},
      {{"sweep_all", "0", b}, "Error: Ring size must not be 0\n"},
      {{"sweep_all", "3", b}, "Error: ring size 3 is too small, minimum is 16\n"},
      {{"sweep_all", "index=x", b}, "Error: failed to parse index: x\n" + usage_all},
      {{"sweep_all", b, "extra", "0123"},
       "Error: payment id has invalid format, expected 16 or 64 character hex string: 0123\n" + usage_all},
      {{"sweep_all", b, std::string(64, 'a')}, long_lines},
      // Nothing may follow the address but a long payment id: a short one
      // would be swept without, an amount would sweep everything.
      {{"sweep_all", b, "0123456789abcdef"}, "Error: Invalid last argument: 0123456789abcdef\n" + usage_all},
      {{"sweep_all", b, "0.5"}, "Error: Invalid last argument: 0.5\n" + usage_all},
      {{"sweep_all", "outputs=2", b, "extra"}, "Error: Invalid last argument: extra\n" + usage_all},
      {{"sweep_all", b, "one", "two", "three"}, "Error: Invalid last argument: three\n" + usage_all},
      {{"sweep_account", "1", b, "0123456789abcdef"},
       "Error: Invalid last argument: 0123456789abcdef\n" + usage_account},
      {{"sweep_below", "1", b, "0123456789abcdef"}, "Error: Invalid last argument: 0123456789abcdef\n" + usage_below},
      {{"sweep_all", "nobody"}, "Error: failed to parse address\n" + usage_all},
      {{"sweep_account", "1", "nobody"}, "Error: failed to parse address\n" + usage_account},
      {{"sweep_single", std::string(63, 'a'), b}, "Error: failed to parse key image\n"},
      {{"sweep_single", std::string(64, 'x'), b}, "Error: failed to parse key image\n"},
      {{"sweep_single", b}, usage_single},
      {{"sweep_single", "outputs=0", std::string(64, 'a'), b}, "Error: Amount of outputs should be greater than 0\n"},
      {{"sweep_single", std::string(64, 'a'), b, "0123"}, "Error: failed to parse Payment ID\n"},
      {{"sweep_single", std::string(64, 'a'), b, std::string(64, 'a')}, long_lines},
      {{"sweep_single", std::string(64, 'a'), "nobody"}, "Error: failed to parse address\n"},
      {{"sweep_single", std::string(64, 'a'), b}, "Error: No outputs found\n"},
  };
  for (const quiet_case &c : cases)
  {
    const std::string out = s.run(c.words);
    EXPECT_TRUE(has(out, c.printed)) << c.words.back() << "\n" << out;
  }

  // sweep_single asks about the one output of its key image.
  const tools::wallet2::transfer_details *single = nullptr;
  // Looks for the first output that could be swept now: unspent, with a known key image, and
  // unlocked. The loop stops as soon as one is found, and the pointer refers into the wallet's own
  // list, so it is used before anything refreshes the wallet.
  for (size_t i = 0; i < s.wallet->get_num_transfer_details() && !single; ++i)
  {
    const tools::wallet2::transfer_details &td = s.wallet->get_transfer_details(i);
    if (!td.m_spent && td.m_key_image_known && s.wallet->is_transfer_unlocked(td))
      single = &td;
  }
  ASSERT_NE(nullptr, single);
  // The no keeps the output unspent. The amount in the question must be the full amount of that
  // one output, which shows that the key image selected it and nothing else was added.
  const std::string single_out =
      s.run({"sweep_single", larch::to_hex::string(larch::as_byte_span(single->m_key_image)), b}, "n\n");
  EXPECT_TRUE(has(single_out, "Sweeping " + cryptonote::print_money(single->amount()) + " for a total fee of "))
      << single_out;
  EXPECT_TRUE(has(single_out, "Error: transaction cancelled.\n")) << single_out;

  EXPECT_TRUE(wallet_node_test::sent_txs(s.client).empty());
}

TEST(spend_commands, sweep_account_with_index_all_counts_the_subaddresses_of_the_current_account)
{
  spend_shell s;
  // Funds at (1, 4) only; the current account 0 has the indices 0 to 3.
  s.wallet->expand_subaddresses({0, 3});
  s.wallet->expand_subaddresses({1, 4});
  ASSERT_EQ(4u, s.wallet->get_num_subaddresses(0));
  // The payment goes to the wallet itself, but to another account, and loses the treasury's share
  // on the way like any transfer.
  const std::string to_self = s.run({"transfer", s.wallet->get_subaddress_as_str({1, 4}), "1"}, "y\n");
  ASSERT_TRUE(has(to_self, "Transaction successfully submitted")) << to_self;
  // The new output must age before it can be spent. The blocks are mined to a random address, so
  // account 1 holds nothing but this payment.
  s.client.mine(test_node::spendable_age, text_of(wallet_node_test::random_address()));
  s.wallet->refresh(true);
  // One coin less its four-hundredth is 10^12 - 2500000000 = 997500000000 units, the
  // 0.997500000000 that the sweep's question shows further down.
  ASSERT_EQ(1 * coin - coin / 400, s.wallet->unlocked_balance(1, false));

  // With four subaddresses in account 0, "all" covers the indices 0 to 3 of account 1. The money
  // sits at index 4, so the sweep reports no unlocked balance although the account has one.
  const std::string four = s.run({"sweep_account", "1", "index=all", s.payee}, "n\n");
  EXPECT_TRUE(has(four, "Error: internal error: No unlocked balance in the specified subaddress(es)\n")) << four;
  EXPECT_FALSE(has(four, "Spending from address index 4")) << four;
  EXPECT_FALSE(has(four, "Sweeping ")) << four;

  // A fifth subaddress of the current account reaches index 4 of account 1.
  s.wallet->add_subaddress(0, "fifth");
  ASSERT_EQ(5u, s.wallet->get_num_subaddresses(0));
  const std::string five = s.run({"sweep_account", "1", "index=all", s.payee}, "n\n");
  EXPECT_TRUE(has(five, "Spending from address index 4\n")) << five;
  EXPECT_TRUE(has(five, "Sweeping 0.997500000000 for a total fee of ")) << five;
  EXPECT_TRUE(has(five, "Error: transaction cancelled.\n")) << five;
}

}  // namespace simplewallet_spend_test
