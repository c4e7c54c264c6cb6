// What the shell does once transactions are built or loaded: the report of
// each wallet failure, relaying or saving raw transactions, the question
// before very old outputs are spent together, the review of sets built
// elsewhere, and the lookups of one transfer and of payments.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include "../common/log_records.h"
#include "common/util.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "listing_test_support.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "daemon_links.h"
#include "wallet_node_rig.h"

namespace simplewallet_transfer_support_test
{
using cryptonote::simple_wallet;

namespace
{
  using listing_test::bare_wallet;
  using listing_test::hash_of;
  using listing_test::hex;
  using shell_test::captured_stdout;
  using shell_test::piped_stdin;
  using tools::wallet2;
  // One whole coin in the smallest unit. Amounts are printed with twelve decimals, so coin / 10
  // shows as 0.100000000000 and a raw amount of 5 as 0.000000000005.
  constexpr uint64_t coin = 1000000000000ull;

  // Kept apart from the expected texts of the cases, because the same case prints it or not
  // depending on whether the daemon is trusted.
  const std::string probing_warning =
      "Error: There was an error, which could mean the node may be trying to get you to retry creating a "
      "transaction, and zero in on which outputs you own. Or it could be a bona fide error. It may be prudent to "
      "disconnect from this node, and not try to send a transaction immediately. Alternatively, connect to another "
      "node so the original node cannot correlate information.\n";

  // A shell with a given wallet installed in offline mode. The shell owns the wallet; the pointer
  // kept here is for arranging and checking its state.
  struct shell_of
  {
    explicit shell_of(std::unique_ptr<wallet2> w) : tester(shell)
    {
      // Offline, a step that needs the daemon fails at once. That is why show_transfer reports a
      // failed pool query in the tests below.
      w->set_offline(true);
      // Taken before the move, which leaves w empty.
      wallet = w.get();
      tester.wallet() = std::move(w);
    }

    // A command's printed text with `input` on standard input.
    std::string run(const std::vector<std::string> &words, const std::string &input = "")
    {
      // Input and capture are both in place before the command starts and are undone when this
      // method returns. Empty input means that a question meets the end of input.
      piped_stdin in(input);
      captured_stdout cap;
      shell.process_command(words);
      return cap.text();
    }

    // Must stay ahead of the tester, which is bound to it during construction.
    simple_wallet shell;
    cryptonote::simple_wallet_tester tester;
    // Borrowed: valid only while the shell still holds the wallet installed by the constructor.
    wallet2 *wallet = nullptr;
  };

  // Files of the working directory go to a scratch one per test.
  class in_scratch_dir
  {
  public:
    // The old directory is recorded in the initialiser list, before the body changes it.
    in_scratch_dir() : m_old(std::filesystem::current_path())
    {
      // An empty name gives the path of the scratch directory itself.
      std::filesystem::current_path(m_dir.file(""));
    }
    // Runs before the members are destroyed, so the process has already left the scratch directory
    // when m_dir goes.
    ~in_scratch_dir() { std::filesystem::current_path(m_old); }

  private:
    shell_test::scratch_dir m_dir;
    std::filesystem::path m_old;
  };

  std::string read_text(const std::string &path)
  {
    // Binary mode keeps the bytes as written. A file that cannot be opened yields an empty string,
    // so a comparison with expected content fails instead of throwing.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // The shell prints hashes between angle brackets. Where a message shows the bare form, a test
  // cuts them off with substr(1, 64).
  std::string bracketed(const crypto::hash &h) { return "<" + hex(h) + ">"; }

  // The keys are random, so each call gives another address and expected texts must be built from
  // the returned value.
  cryptonote::account_public_address new_address()
  {
    cryptonote::account_base a;
    a.generate();
    return a.get_keys().m_account_address;
  }

  // The sub flag chooses the subaddress form of the text. It has to match how the shell classifies
  // the address, or the same keys give a different string.
  std::string address_text(const cryptonote::account_public_address &a, bool sub = false)
  {
    return cryptonote::get_account_address_as_str(cryptonote::TESTNET, sub, a);
  }

  using wallet_node_test::dest;

  // A transaction without inputs or outputs. The unlock time is part of its hash and its blob, so
  // different values give transactions that can be told apart.
  wallet2::pending_tx pending_with_unlock_time(uint64_t unlock_time)
  {
    wallet2::pending_tx ptx;
    ptx.tx.version = 1;
    ptx.tx.unlock_time = unlock_time;
    return ptx;
  }
}

// ---- the report of a failure

TEST(handle_transfer_exception, one_message_per_class_and_the_warning_only_where_a_node_could_provoke_it)
{
  using namespace tools::error;
  // Both fields are set before the hash is taken below, since the expected messages name the
  // transaction by that hash.
  cryptonote::transaction rejected_tx;
  rejected_tx.version = 1;
  rejected_tx.unlock_time = 77;
  const std::string rejected_hash = bracketed(cryptonote::get_transaction_hash(rejected_tx));
  // Shared by the two money errors: both are built with 1 coin available and 2 coins sent.
  const std::string money_log = "not enough money to transfer, available only 1.000000000000, sent amount "
                                "2.000000000000";

  // One row for each kind of failure. An exception_ptr lets unrelated classes share one array and
  // keeps the concrete type until the shell rethrows it. The payment row must stay first, because
  // the loop below identifies it by position.
  struct case_t
  {
    const char *name;
    std::exception_ptr error;
    // Numbers come out worked up. A mixin of 15 is reported as ring size 16 and 10 as 11, as the
    // real output counts too. For a transaction that is not possible, 2.0 to send plus 0.1 fee
    // gives the logged 2.1.
    std::string printed;           // without the closing warning
    bool warns;                    // whether an untrusted daemon adds it
    // An empty list is a claim as well: the failure is shown to the user and leaves no warning in
    // that category.
    std::vector<std::string> logs; // the lines of the shell's own category
  } cases[] = {
      {"payment required", std::make_exception_ptr(payment_required("here", "/getinfo")),
       "Error: Payment required, see the 'rpc_payment_info' command\n", true, {}},
      {"no connection", std::make_exception_ptr(no_connection_to_daemon("here", "/getinfo")),
       "Error: no connection to daemon. Please make sure daemon is running.\n", true, {}},
      {"busy", std::make_exception_ptr(daemon_busy("here", "/sendrawtransaction")),
       "Error: daemon is busy. Please try again later.\n", true, {}},
      {"other RPC error", std::make_exception_ptr(wallet_generic_rpc_error("here", "get_info", "Failed")),
       "Error: RPC error: error in get_info RPC: Failed\n", true,
       {"RPC error: " + wallet_generic_rpc_error("here", "get_info", "Failed").to_string()}},
      {"outs", std::make_exception_ptr(get_outs_error("here", "BUSY")),
       std::string("Error: failed to get random outputs to mix: ") + get_outs_error("here", "BUSY").what() + "\n",
       true, {}},
      {"unlocked money", std::make_exception_ptr(not_enough_unlocked_money("here", coin, 2 * coin, 5)),
       "Error: Not enough money in unlocked balance\n", false, {money_log}},
      {"money", std::make_exception_ptr(not_enough_money("here", coin, 2 * coin, 5)),
       "Error: Not enough money in unlocked balance\n", false, {money_log}},
      {"not possible", std::make_exception_ptr(tx_not_possible("here", coin, 2 * coin, coin / 10)),
       "Error: Failed to find a way to create transactions. This is usually due to dust which is so small it "
       "cannot pay for itself in fees, or trying to send more money than the unlocked balance, or not leaving "
       "enough for fees\n",
       false,
       {"not enough money to transfer, available only 1.000000000000, transaction amount 2.100000000000 = "
        "2.000000000000 + 0.100000000000 (fee)"}},
      {"scanty outs", std::make_exception_ptr(not_enough_outs_to_mix("here", {{0, 3}}, 15)),
       "Error: not enough outputs for specified ring size = 16:\noutput amount = 0.000000000000, found outputs to "
       "use = 3Please use sweep_unmixable.\n",
       true, {}},
      {"no scanty outs", std::make_exception_ptr(not_enough_outs_to_mix("here", {}, 10)),
       "Error: not enough outputs for specified ring size = 11:Please use sweep_unmixable.\n", true, {}},
      {"not constructed",
       std::make_exception_ptr(tx_not_constructed("here", {}, {}, cryptonote::TESTNET)),
       "Error: transaction was not constructed\n", false, {}},
      {"rejected with reason", std::make_exception_ptr(tx_rejected("here", rejected_tx, "Failed", "double spend")),
       "Error: transaction " + rejected_hash + " was rejected by daemon\nError: Reason: double spend\n", true, {}},
      {"rejected", std::make_exception_ptr(tx_rejected("here", rejected_tx, "Failed", "")),
       "Error: transaction " + rejected_hash + " was rejected by daemon\n", true, {}},
      // Sent and unanswered: the user learns it may be paid and where to look.
      {"outcome unknown",
       std::make_exception_ptr(tx_outcome_unknown("here", cryptonote::get_transaction_hash(rejected_tx))),
       "Error: transaction " + rejected_hash +
           " was sent, but the daemon did not answer: it may have taken the transaction\n"
           "It is kept as pending, with its inputs spent. Look it up with `show_transfer " +
           rejected_hash.substr(1, 64) +
           "` or `show_transfers pending` before you pay again; if it never reaches the pool, it is marked failed "
           "and its inputs are freed.\n",
       true, {}},
      {"sum overflow", std::make_exception_ptr(tx_sum_overflow("here", {}, 1, cryptonote::TESTNET)),
       std::string("Error: ") + tx_sum_overflow("here", {}, 1, cryptonote::TESTNET).what() + "\n", false, {}},
      {"zero amount", std::make_exception_ptr(zero_amount("here")), "Error: destination amount is zero\n", false, {}},
      {"zero destination", std::make_exception_ptr(zero_destination("here")),
       "Error: transaction has no destination\n", false, {}},
      {"too big", std::make_exception_ptr(tx_too_big("here", 500000, 300000)),
       "Error: failed to find a suitable way to split transactions\n", false, {}},
      {"other transfer error", std::make_exception_ptr(nonzero_unlock_time("here")),
       "Error: unknown transfer error: transaction cannot have non-zero unlock time\n", true,
       {"unknown transfer error: " + nonzero_unlock_time("here").to_string()}},
      {"multisig", std::make_exception_ptr(multisig_export_needed("here")),
       std::string("Error: Multisig error: ") + multisig_export_needed("here").what() + "\n", false,
       {"Multisig error: " + multisig_export_needed("here").to_string()}},
      {"internal", std::make_exception_ptr(wallet_internal_error("here", "bad state")),
       "Error: internal error: bad state\n", true,
       {"internal error: " + wallet_internal_error("here", "bad state").to_string()}},
      {"anything else", std::make_exception_ptr(std::out_of_range("index 9")), "Error: unexpected error: index 9\n",
       true, {"unexpected error: index 9"}},
  };

  // Each row runs with an untrusted and then a trusted daemon, which is 2 passes with the same
  // expected log lines.
  for (const case_t &c : cases)
    for (bool trusted : {false, true})
    {
      SCOPED_TRACE(std::string(c.name) + (trusted ? ", trusted" : ", untrusted"));
      // A new shell for each pass, so that the payment flag raised by the first row cannot carry
      // over into the next.
      simple_wallet shell;
      cryptonote::simple_wallet_tester t(shell);
      // Set up before the call, because records are collected only while this object exists.
      common_test::log_records logs("wallet.simplewallet:WARNING", {"wallet.simplewallet"});
      captured_stdout cap;
      shell.handle_transfer_exception(c.error, trusted);
      // The warning needs both conditions. Zero amount prints the same text in both passes, while
      // a busy daemon gets the longer text only when it is untrusted.
      EXPECT_EQ(c.printed + (c.warns && !trusted ? probing_warning : ""), cap.text());
      EXPECT_EQ(c.logs, logs.messages("wallet.simplewallet"));
      // Two exception_ptr values are equal when they refer to the same exception object, so this
      // is true for the payment row alone. The flag is expected whether or not the daemon is
      // trusted.
      EXPECT_EQ(c.error == cases[0].error, t.need_payment());
    }
}

TEST(handle_transfer_exception, what_is_no_standard_exception_reaches_the_caller)
{
  simple_wallet shell;
  captured_stdout cap;
  // The int does not derive from std::exception, so no message fits it. It must leave with its own
  // type, and nothing may be printed on the way.
  EXPECT_THROW(shell.handle_transfer_exception(std::make_exception_ptr(42), false), int);
  EXPECT_EQ("", cap.text());
}

// ---- relaying off: raw files

TEST(relay_or_save, saves_each_transaction_as_bare_hex_the_last_built_first)
{
  // The files are written under relative names, so the directory has to change before the first
  // save.
  in_scratch_dir cwd;
  shell_of s(bare_wallet(10));
  std::vector<wallet2::pending_tx> built = {pending_with_unlock_time(1), pending_with_unlock_time(2),
                                            pending_with_unlock_time(3)};
  std::vector<std::string> hexes, hashes;
  for (const auto &p : built)
  {
    // Expected content is the hex of the transaction blob alone, without the rest of the
    // pending_tx.
    hexes.push_back(larch::to_hex::string(larch::strspan<std::uint8_t>(cryptonote::tx_to_blob(p.tx))));
    hashes.push_back(bracketed(cryptonote::get_transaction_hash(p.tx)));
  }

  // A copy, because relay_or_save empties the list it is given and the originals are needed again
  // below.
  std::vector<wallet2::pending_tx> list = built;
  {
    captured_stdout cap;
    // The list is worked off from its back and the number rises with each file. With three
    // entries, the third goes to suffix 0, the second to suffix 1, and the first, being the last
    // one left, gets the name without a suffix.
    s.shell.relay_or_save(list, true);
    EXPECT_EQ("Transaction successfully saved to raw_corvan_tx_0, txid " + hashes[2] + "\n" +
                  "Transaction successfully saved to raw_corvan_tx_1, txid " + hashes[1] + "\n" +
                  "Transaction successfully saved to raw_corvan_tx, txid " + hashes[0] + "\n",
              cap.text());
  }
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(hexes[2], read_text("raw_corvan_tx_0"));
  EXPECT_EQ(hexes[1], read_text("raw_corvan_tx_1"));
  EXPECT_EQ(hexes[0], read_text("raw_corvan_tx"));
  // Saving records nothing in the wallet: the transactions do not count as sent.
  EXPECT_TRUE(s.wallet->m_unconfirmed_txs.empty());

  // A file that cannot be written is reported and the others still are.
  std::filesystem::remove("raw_corvan_tx_0");
  // Removed so that the read further down proves the second call wrote this file anew.
  std::filesystem::remove("raw_corvan_tx");
  // A directory under the expected name makes opening the file for writing fail. The file of the
  // first round had to go first, as it would be in the way.
  std::filesystem::create_directory("raw_corvan_tx_0");
  // Two entries now, so the second one is due for suffix 0 and meets the directory.
  list = {built[0], built[1]};
  {
    captured_stdout cap;
    s.shell.relay_or_save(list, true);
    EXPECT_EQ("Error: Failed to save transaction to raw_corvan_tx_0, txid " + hashes[1] + "\n" +
                  "Transaction successfully saved to raw_corvan_tx, txid " + hashes[0] + "\n",
              cap.text());
  }
  // The entry that could not be written has left the list too, so a caller cannot find the failed
  // ones by looking at what remains.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(hexes[0], read_text("raw_corvan_tx"));

  list.clear();
  captured_stdout cap;
  // With nothing in the list, both modes end without output. The relaying call does not fail
  // either, although this wallet is offline.
  s.shell.relay_or_save(list, true);
  s.shell.relay_or_save(list, false);
  EXPECT_EQ("", cap.text());
}

TEST(relay_or_save, a_relay_that_fails_keeps_that_transaction_and_the_earlier_ones)
{
  in_scratch_dir cwd;
  shell_of s(bare_wallet(10));
  std::vector<wallet2::pending_tx> list = {pending_with_unlock_time(1), pending_with_unlock_time(2)};
  captured_stdout cap;
  // The wallet is offline, so relaying throws. The list keeps both entries, which means that an
  // entry is removed only after its relay has succeeded, and the caller still has what was not
  // sent.
  EXPECT_ANY_THROW(s.shell.relay_or_save(list, false));
  EXPECT_EQ(2u, list.size());
  EXPECT_EQ("", cap.text());
}

// ---- very old outputs

TEST(confirm_very_old_outputs, asks_only_when_one_transaction_spends_two_outputs_older_than_21600_blocks)
{
  wallet_node_test::node_process node(wallet_node_test::core_node());
  wallet_node_test::control_client client(node);
  // Makes the node report a height of 30000 without mining that many blocks. The ages below follow
  // from it: 30000 - 8400 = 21600 and 30000 - 8399 = 21601.
  wallet_node_test::override_params height{"/json_rpc", "get_info", 0, "height", 30000};
  client.call("override", height);

  shell_of s(bare_wallet(10, wallet_node_test::node_nettype));
  // Undoes what shell_of set, because the age of an output can be worked out only with the
  // daemon's height.
  s.wallet->set_offline(false);
  s.wallet->m_allow_mismatched_daemon_version = true;
  ASSERT_TRUE(s.wallet->set_daemon("127.0.0.1:" + node.port_text(), boost::none, true,
                                   larch::net_utils::ssl_support_t::disabled));
  // Outputs 21600 (not very old) and 21601 blocks old (very old).
  for (uint64_t h : {8400u, 8399u})
  {
    // Only the block height is filled in, as the age is what this test varies.
    wallet2::transfer_details td;
    td.m_block_height = h;
    s.wallet->m_transfers.push_back(td);
  }
  // Positions in m_transfers, in the order of the loop above; a change of that order must be made
  // here as well.
  const size_t not_old = 0, old = 1;
  // Builds one pending transaction for each inner list, holding just the indices it spends. An
  // empty inner list is a transaction that spends nothing.
  const auto spending = [](std::vector<std::vector<size_t>> inputs) {
    std::vector<wallet2::pending_tx> ptxs;
    for (auto &i : inputs)
    {
      ptxs.emplace_back();
      ptxs.back().selected_transfers = i;
    }
    return ptxs;
  };
  const std::string question = "Transaction spends more than one very old output. Privacy would be better if they "
                               "were sent separately.\nSpend them now anyway?  (Y/Yes/N/No): ";

  // The fields go_on and asked are separate because going on has two causes: no question was
  // needed, or it was answered with yes.
  struct case_t
  {
    const char *name;
    std::vector<std::vector<size_t>> inputs;
    // Empty for the rows that must not ask, so an unexpected question would meet the end of input
    // and turn the result into a refusal.
    std::string input;
    bool go_on;
    bool asked;
  } cases[] = {
      {"one very old input", {{old, not_old}, {}}, "", true, false},
      {"21600 blocks is not very old", {{not_old, not_old, not_old}}, "", true, false},
      {"counts of two transactions are not added", {{old}, {old}}, "", true, false},
      {"two in one, yes", {{old, old}, {}}, "y\n", true, true},
      {"two in one, no", {{old, not_old, old}}, "n\n", false, true},
      {"two in one, end of input", {{}, {old, old}}, "", false, true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    piped_stdin in(c.input);
    captured_stdout cap;
    EXPECT_EQ(c.go_on, s.shell.confirm_very_old_outputs(spending(c.inputs)));
    // The whole output is compared, so the question may appear once at most, even when the set
    // holds several transactions.
    EXPECT_EQ(c.asked ? question : "", cap.text());
  }

  // A daemon that does not answer counts as no input being very old: a node
  // that is gone (of either chain; the one that starts quicker).
  wallet_node_test::node_process gone(wallet_node_test::memory_node());
  shell_of t(bare_wallet(10, wallet_node_test::node_nettype));
  t.wallet->set_offline(false);
  // The same two outputs as before, so the silent daemon is the difference that matters.
  t.wallet->m_transfers = s.wallet->m_transfers;
  ASSERT_TRUE(t.wallet->set_daemon("127.0.0.1:" + gone.port_text(), boost::none, true,
                                   larch::net_utils::ssl_support_t::disabled));
  // Stopped only after the address was set, which leaves the wallet with a well-formed address
  // where nothing answers.
  gone.stop();
  piped_stdin in("");
  captured_stdout cap;
  // This input was asked about while a daemon answered. Here a question would hit the end of input
  // and give false, so true shows that none was asked.
  EXPECT_TRUE(t.shell.confirm_very_old_outputs(spending({{old, old}})));
  EXPECT_EQ("", cap.text());
}

// ---- the review of loaded sets

namespace
{
  // Construction data with a single source. The fee is not stored: the review gets it as the sum
  // of the sources less the sum of the destinations.
  wallet2::tx_construction_data spending_coins(uint64_t amount, size_t ring_size,
                                               std::vector<cryptonote::tx_destination_entry> dsts,
                                               cryptonote::tx_destination_entry change = {})
  {
    wallet2::tx_construction_data cd;
    cryptonote::tx_source_entry src;
    src.amount = amount;
    // The ring members stay empty, since the review only needs their number as the ring size.
    src.outputs.resize(ring_size);
    cd.sources.push_back(src);
    cd.splitted_dsts = std::move(dsts);
    // Recorded as a claim only. A valid set must also pay the change address in its destinations,
    // so callers name it in both places, and the error rows leave that out on purpose.
    cd.change_dts = change;
    return cd;
  }

  std::vector<uint8_t> extra_with_nonce(const std::string &nonce)
  {
    std::vector<uint8_t> extra;
    // A failed expectation here marks the test as failed but does not stop it; the caller still
    // receives the extra as it is.
    EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(extra, nonce));
    return extra;
  }
}

TEST(accept_loaded_tx, one_summary_line_from_the_construction_data_and_the_change_checks)
{
  shell_of s(bare_wallet(10));
  const cryptonote::account_public_address a = new_address(), b = new_address(), own = s.wallet->get_address();
  const cryptonote::account_public_address own_sub = s.wallet->get_subaddress({1, 0});
  // Each summary ends in this text. The rows that print an error lack it, because the set is
  // turned down before a question is asked.
  const std::string ask = "  (Y/Yes/N/No): ";

  crypto::hash8 short_id{{1, 2, 3, 4, 5, 6, 7, 8}};
  // Three kinds of payment ID, each of which the review words differently: a real encrypted one, a
  // dummy encrypted one and a long unencrypted one.
  std::string encrypted_nonce, dummy_nonce, long_nonce;
  cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(encrypted_nonce, short_id);
  cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(dummy_nonce, crypto::null_hash8);
  cryptonote::set_payment_id_to_tx_extra_nonce(long_nonce, hash_of(0xab));

  // Takes the data by value and returns the changed copy, so these helpers can be wrapped around
  // one another inside a row.
  auto with_extra = [](wallet2::tx_construction_data cd, const std::string &nonce) {
    cd.extra = extra_with_nonce(nonce);
    return cd;
  };
  // The account matters for the change: the review shows the change address in subaddress form for
  // account 1 and in standard form for account 0.
  auto in_account = [](wallet2::tx_construction_data cd, uint32_t account) {
    cd.subaddr_account = account;
    return cd;
  };
  // A second source with its own ring size. The summary gives the smallest ring, so sizes 16 and
  // 11 are reported as 11.
  auto second_source = [](wallet2::tx_construction_data cd, uint64_t amount, size_t ring) {
    cryptonote::tx_source_entry src;
    src.amount = amount;
    src.outputs.resize(ring);
    cd.sources.push_back(src);
    return cd;
  };

  // In the first row the sources are 10 + 1 = 11 and the destinations 3 + 6 = 9, so the fee is 2.
  // The change of 6 is then taken off the 6 paid to that address, which leaves nothing, so only
  // the other address is listed as a recipient.
  struct case_t
  {
    const char *name;
    // Amounts add up over the whole set. Two transactions of 4 that each pay 3 to the same address
    // are shown as 8 in total, fee 2 and a single payment of 6.
    std::vector<wallet2::tx_construction_data> txs;
    // The empty answer of the dummy output row is the end of input, and it counts as a refusal.
    std::string answer;
    bool accepted;
    // A change claim is checked against what the set pays to that address. A claim of 3 against a
    // payment of 2 is refused, while 9 against 9 is accepted as a claim and leaves no
    // destinations.
    std::string printed;
  } cases[] = {
      {"payment and change",
       {second_source(spending_coins(10 * coin, 16, {dest(3 * coin, a), dest(6 * coin, own)}, dest(6 * coin, own)),
                      coin, 11)},
       "y\n", true,
       "Loaded 1 transactions, for 11.000000000000, fee 2.000000000000, sending 3.000000000000 to " +
           address_text(a) + ", 6.000000000000 change to " + address_text(own) +
           ", with min ring size 11, no payment ID. Is this okay?" + ask},
      {"change that is the whole payment to its address",
       {spending_coins(10 * coin, 16, {dest(9 * coin, own)}, dest(9 * coin, own))}, "no\n", false,
       "Loaded 1 transactions, for 10.000000000000, fee 1.000000000000, with no destinations, 9.000000000000 change "
       "to " + address_text(own) + ", with min ring size 16, no payment ID. Is this okay?" + ask},
      {"a dummy output", {spending_coins(coin, 16, {dest(0, a)})}, "", false,
       "Loaded 1 transactions, for 1.000000000000, fee 1.000000000000, 1 dummy output(s), no change, with min ring "
       "size 16, no payment ID. Is this okay?" + ask},
      {"a real encrypted id shows the integrated address",
       {with_extra(spending_coins(10 * coin, 16, {dest(3 * coin, a), dest(7 * coin, b, true)}, dest(7 * coin, b)),
                   encrypted_nonce)},
       "Y\n", true,
       "Loaded 1 transactions, for 10.000000000000, fee 0.000000000000, sending 3.000000000000 to " +
           cryptonote::get_account_integrated_address_as_str(cryptonote::TESTNET, a, short_id) + " (" +
           address_text(a) + " with encrypted payment id 0102030405060708), 7.000000000000 change to " +
           address_text(b) + ", with min ring size 16, encrypted payment ID 0102030405060708. Is this okay?" + ask},
      {"a dummy encrypted id leaves the address plain",
       {with_extra(spending_coins(4 * coin, 11, {dest(3 * coin, a)}), dummy_nonce)}, "y\n", true,
       "Loaded 1 transactions, for 4.000000000000, fee 1.000000000000, sending 3.000000000000 to " +
           address_text(a) + ", no change, with min ring size 11, dummy encrypted payment ID. Is this okay?" + ask},
      {"ids of two transactions, one unencrypted",
       {with_extra(spending_coins(4 * coin, 11, {dest(3 * coin, a)}), long_nonce),
        with_extra(spending_coins(4 * coin, 11, {dest(3 * coin, a)}), dummy_nonce)},
       "y\n", true,
       "Loaded 2 transactions, for 8.000000000000, fee 2.000000000000, sending 6.000000000000 to " +
           address_text(a) + ", no change, with min ring size 11, unencrypted payment ID " + hex(hash_of(0xab)) +
           " (OBSOLETE), dummy encrypted payment ID. Is this okay?" + ask},
      {"change of another account goes to a subaddress",
       {in_account(spending_coins(5 * coin, 16, {dest(2 * coin, a), dest(2 * coin, own_sub, true)},
                                  dest(2 * coin, own_sub, true)),
                   1)},
       "y\n", true,
       "Loaded 1 transactions, for 5.000000000000, fee 1.000000000000, sending 2.000000000000 to " +
           address_text(a) + ", 2.000000000000 change to " + address_text(own_sub, true) +
           ", with min ring size 16, no payment ID. Is this okay?" + ask},
      {"change to an unpaid address", {spending_coins(5 * coin, 16, {dest(2 * coin, a)}, dest(coin, own))}, "y\n",
       false, "Error: Claimed change does not go to a paid address\n"},
      {"change above the payment", {spending_coins(5 * coin, 16, {dest(2 * coin, own)}, dest(3 * coin, own))}, "y\n",
       false, "Error: Claimed change is larger than payment to the change address\n"},
      {"change to two addresses",
       {spending_coins(5 * coin, 16, {dest(2 * coin, a), dest(2 * coin, own)}, dest(2 * coin, own)),
        spending_coins(5 * coin, 16, {dest(2 * coin, b)}, dest(coin, b))},
       "y\n", false, "Error: Change goes to more than one address\n"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    piped_stdin in(c.answer);
    captured_stdout cap;
    // The set is passed as two callbacks, one for the count and one for the transaction at an
    // index. The second returns a reference, so the row it points into must outlive the call. The
    // last argument, empty here, is where a caller adds its own sentence.
    const bool accepted = s.shell.accept_loaded_tx([&] { return c.txs.size(); },
                                                   [&](size_t n) -> const wallet2::tx_construction_data & {
                                                     return c.txs[n];
                                                   },
                                                   "");
    EXPECT_EQ(c.accepted, accepted);
    EXPECT_EQ(c.printed, cap.text());
  }
}

TEST(accept_loaded_tx, lists_destinations_as_first_seen_and_names_the_change_of_the_first_transaction_with_change)
{
  shell_of s(bare_wallet(10));
  const cryptonote::account_public_address own = s.wallet->get_address();
  const cryptonote::account_public_address own_sub = s.wallet->get_subaddress({1, 0});
  // Enough addresses that an order by address bytes all but never matches
  // the order of the set.
  std::vector<cryptonote::account_public_address> to;
  // Eight addresses can be ordered in 8! = 40320 ways, so a listing sorted by bytes would pass by
  // accident only about once in that many runs.
  for (int i = 0; i < 8; ++i)
    to.push_back(new_address());
  const std::string ask = "  (Y/Yes/N/No): ";
  auto in_account = [](wallet2::tx_construction_data cd, uint32_t account) {
    cd.subaddr_account = account;
    return cd;
  };
  // One recipient as the summary words it. The amount is in whole coins and is scaled here.
  auto sending = [](const cryptonote::account_public_address &a, uint64_t coins) {
    return "sending " + cryptonote::print_money(coins * coin) + " to " + address_text(a);
  };

  std::vector<cryptonote::tx_destination_entry> many;
  std::string many_text;
  for (size_t i = 0; i < to.size(); ++i)
  {
    // Amounts 1 to 8 add up to 36, so the row that spends 40 shows a fee of 4.
    many.push_back(dest((i + 1) * coin, to[i]));
    // The separator goes in front of every entry but the first, so the text has no comma at its
    // end.
    many_text += (i ? ", " : "") + sending(to[i], i + 1);
  }

  // No field for the answer: each row is declined, and what counts is the order of the recipients
  // and the change that is named.
  struct case_t
  {
    const char *name;
    // In the third row the wallet's own address is paid 2, and change of 2 removes it from the
    // list. The second transaction pays it 3 again, so it enters as new, behind the recipients
    // already there. Its old place is not kept.
    std::vector<wallet2::tx_construction_data> txs;
    // In the last row the subaddress is paid 3 + 2 = 5 and claims 3 + 1 = 4 as change, so 1 is
    // shown as sent and 4 as change. The outputs are 1 + 1 + 3 + 2 = 7 of 15, which gives the fee
    // of 8.
    std::string printed;
  } cases[] = {
      {"the order of the set", {spending_coins(40 * coin, 16, many)},
       "Loaded 1 transactions, for 40.000000000000, fee 4.000000000000, " + many_text +
           ", no change, with min ring size 16, no payment ID. Is this okay?" + ask},
      {"a repeated address keeps its first place",
       {spending_coins(10 * coin, 16, {dest(coin, to[3]), dest(coin, to[1])}),
        spending_coins(10 * coin, 16, {dest(coin, to[5]), dest(2 * coin, to[3])})},
       "Loaded 2 transactions, for 20.000000000000, fee 15.000000000000, " + sending(to[3], 3) + ", " +
           sending(to[1], 1) + ", " + sending(to[5], 1) +
           ", no change, with min ring size 16, no payment ID. Is this okay?" + ask},
      {"an address paid off by change and paid again comes last",
       {spending_coins(10 * coin, 16, {dest(coin, to[2]), dest(2 * coin, own), dest(coin, to[6])}, dest(2 * coin, own)),
        spending_coins(10 * coin, 16, {dest(3 * coin, own), dest(coin, to[4])})},
       "Loaded 2 transactions, for 20.000000000000, fee 12.000000000000, " + sending(to[2], 1) + ", " +
           sending(to[6], 1) + ", " + sending(own, 3) + ", " + sending(to[4], 1) +
           ", 2.000000000000 change to " + address_text(own) + ", with min ring size 16, no payment ID. Is this okay?" +
           ask},
      {"the first transaction has no change, the second's is named",
       {in_account(spending_coins(5 * coin, 16, {dest(coin, to[0])}), 1),
        spending_coins(5 * coin, 16, {dest(coin, to[1]), dest(3 * coin, own)}, dest(3 * coin, own))},
       "Loaded 2 transactions, for 10.000000000000, fee 5.000000000000, " + sending(to[0], 1) + ", " +
           sending(to[1], 1) + ", 3.000000000000 change to " + address_text(own) +
           ", with min ring size 16, no payment ID. Is this okay?" + ask},
      {"and that transaction's account decides the subaddress form",
       {spending_coins(5 * coin, 16, {dest(coin, to[0])}),
        in_account(spending_coins(5 * coin, 16, {dest(coin, to[1]), dest(3 * coin, own_sub, true)},
                                  dest(3 * coin, own_sub, true)),
                   1),
        in_account(spending_coins(5 * coin, 16, {dest(2 * coin, own_sub, true)}, dest(coin, own_sub, true)), 1)},
       "Loaded 3 transactions, for 15.000000000000, fee 8.000000000000, " + sending(to[0], 1) + ", " +
           sending(to[1], 1) + ", sending 1.000000000000 to " + address_text(own_sub, true) +
           ", 4.000000000000 change to " + address_text(own_sub, true) +
           ", with min ring size 16, no payment ID. Is this okay?" + ask},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Declining is enough here, because the summary is printed before the answer is read.
    piped_stdin in("n\n");
    captured_stdout cap;
    EXPECT_FALSE(s.shell.accept_loaded_tx([&] { return c.txs.size(); },
                                          [&](size_t n) -> const wallet2::tx_construction_data & {
                                            return c.txs[n];
                                          },
                                          ""));
    EXPECT_EQ(c.printed, cap.text());
  }
}

TEST(accept_loaded_tx, each_kind_of_set_adds_its_own_count_and_a_background_wallet_refuses)
{
  shell_of s(bare_wallet(10));
  const cryptonote::account_public_address a = new_address();
  // The same transaction goes into each kind of set, so the summaries may differ only in the
  // sentence about imports.
  const wallet2::tx_construction_data one = spending_coins(2 * coin, 16, {dest(coin, a)});
  const std::string head = "Loaded 1 transactions, for 2.000000000000, fee 1.000000000000, sending 1.000000000000 "
                           "to " + address_text(a) + ", no change, with min ring size 16, no payment ID. ";
  const std::string ask = "Is this okay?  (Y/Yes/N/No): ";

  // Has both lists filled, 5 old entries and 2 new ones. The expected count is 2, so the new list
  // takes precedence and the two are not added up.
  wallet2::unsigned_tx_set both;
  both.txes = {one};
  std::get<2>(both.transfers).resize(5);
  std::get<2>(both.new_transfers).resize(2);
  // With the new list left empty, the old one is counted and 5 is reported.
  wallet2::unsigned_tx_set old_only;
  old_only.txes = {one};
  std::get<2>(old_only.transfers).resize(5);
  // Neither list has entries, so the sentence is left out altogether instead of reporting 0
  // outputs.
  wallet2::unsigned_tx_set none;
  none.txes = {one};
  wallet2::signed_tx_set signed_set;
  signed_set.ptx.resize(1);
  // Signed and multisig sets carry the construction data inside each pending transaction, not at
  // the top level as unsigned sets do.
  signed_set.ptx[0].construction_data = one;
  signed_set.key_images.resize(3);
  wallet2::multisig_tx_set multisig_set;
  // Shares the transaction of the signed set but has no key images of that set, so no count is
  // expected.
  multisig_set.m_ptx = signed_set.ptx;

  struct case_t
  {
    const char *name;
    // The sets have different types, so each overload call is wrapped in a function that takes
    // nothing and the loop can treat them alike.
    std::function<bool()> review;
    std::string extra;
  } cases[] = {
      {"unsigned, both lists", [&] { return s.shell.accept_loaded_tx(both); }, "2 outputs to import. "},
      {"unsigned, old list", [&] { return s.shell.accept_loaded_tx(old_only); }, "5 outputs to import. "},
      {"unsigned, none", [&] { return s.shell.accept_loaded_tx(none); }, ""},
      {"signed", [&] { return s.shell.accept_loaded_tx(signed_set); }, "3 key images to import. "},
      {"multisig", [&] { return s.shell.accept_loaded_tx(multisig_set); }, ""},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    piped_stdin in("yes\n");
    captured_stdout cap;
    EXPECT_TRUE(c.review());
    EXPECT_EQ(head + c.extra + ask, cap.text());
  }

  // Set only after the loop, since the earlier rows need a wallet that may load sets.
  s.wallet->m_is_background_wallet = true;
  piped_stdin in("y\n");
  captured_stdout cap;
  // A yes is waiting on standard input, yet the set is refused before the summary and the question
  // are printed.
  EXPECT_FALSE(s.shell.accept_loaded_tx(signed_set));
  EXPECT_EQ("Error: background wallet cannot load tx\n", cap.text());
}

// ---- show_transfer

TEST(show_transfer, finds_the_first_record_in_order_and_prints_its_lock_state)
{
  using listing_test::hash_of;
  // The hash is the same for each payment made here, since show_transfer searches by transaction
  // and not by the payment ID under which the wallet files it.
  const auto payment = [](uint64_t height, uint64_t amount, uint64_t unlock_time, uint32_t major, uint32_t minor) {
    wallet2::payment_details pd;
    pd.m_tx_hash = hash_of(1);
    pd.m_amount = amount;
    pd.m_block_height = height;
    pd.m_unlock_time = unlock_time;
    pd.m_timestamp = 1700000000;
    pd.m_subaddr_index = {major, minor};
    return pd;
  };
  // Formatted by the library's own function, so the test does not depend on how a timestamp is
  // written.
  const std::string when = tools::get_human_readable_timestamp(1700000000);
  const std::string txid = hex(hash_of(1));
  // Printed when the search gets as far as the pool, which this offline wallet cannot query. Its
  // absence from an expected text shows that the record was found earlier.
  const std::string pool_failure = "Error: Failed to get pool state\n";

  // The payment sits at height 1000 and unlocks at 1010, or at its own unlock height if that is
  // later. At 1005 there are 5 blocks to go. At 1020 it has 1020 - 1010 = 10 confirmations, and
  // with an unlock height of 1030 it is locked for 10 more blocks.
  struct case_t
  {
    const char *name;
    uint64_t local_height;
    // The suggested threshold is the amount divided by the block reward, rounded up: 5 / 2 gives
    // 3. With a reward of 0 there is nothing to divide by, and the line leaves the threshold out.
    uint64_t reward;
    uint64_t unlock_time;
    uint32_t account;
    // Empty means that the payment must not be found, as for the row of account 1, which is not
    // the account the shell starts in.
    std::string lock_line;
  } cases[] = {
      {"five blocks to go", 1005, 2, 0, 0, "Locked: 5 blocks to unlock\n"},
      {"confirmed with a threshold", 1020, 2, 0, 0, "10 confirmations (3 suggested threshold)\n"},
      {"no reward known", 1020, 0, 0, 0, "10 confirmations\n"},
      {"an unlock height beyond ten blocks", 1020, 2, 1030, 0, "Locked: 10 blocks to unlock\n"},
      {"another account", 1005, 2, 0, 1, ""},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    shell_of s(bare_wallet(c.local_height));
    s.wallet->m_last_block_reward = c.reward;
    crypto::hash pid{};
    // One byte is set and the rest of the ID is zero, so the short form of 16 digits is printed
    // instead of all 64.
    pid.data[0] = 0x42;
    s.wallet->m_payments.emplace(pid, payment(1000, 5, c.unlock_time, c.account, 3));
    s.wallet->m_tx_notes[hash_of(1)] = "rent";
    const std::string out = s.run({"show_transfer", txid});
    if (c.lock_line.empty())
    {
      // The payment exists, but under another account it does not count. The search goes on
      // through the pool step and ends with the transaction not found.
      EXPECT_EQ(pool_failure + "Error: Transaction ID not found\n", out);
      continue;
    }
    EXPECT_EQ("Incoming transaction found\ntxid: <" + txid + ">\nHeight: 1000\nTimestamp: " + when +
                  "\nAmount: 0.000000000005\nPayment ID: 4200000000000000\n" + c.lock_line +
                  "Address index: 3\nNote: rent\n",
              out);
  }

  // Confirmed outgoing, then, after the pool failed, pending outgoing.
  shell_of s(bare_wallet(1020));
  const cryptonote::account_public_address a = new_address();
  wallet2::confirmed_transfer_details out;
  out.m_block_height = 1010;
  out.m_timestamp = 1700000000;
  // The fee is 10 - 9 = 1, and the amount sent is what remains of the 10 after fee and change: 10
  // - 1 - 4 = 5.
  out.m_amount_in = 10 * coin;
  out.m_amount_out = 9 * coin;
  out.m_change = 4 * coin;
  out.m_subaddr_account = 0;
  out.m_dests = {dest(5 * coin, a)};
  s.wallet->m_confirmed_txs[hash_of(2)] = out;
  wallet2::unconfirmed_transfer_details pending;
  pending.m_timestamp = 1700000000;
  // By the same sum, 3 - 1 - 0.5 leaves 1.5.
  pending.m_amount_in = 3 * coin;
  pending.m_amount_out = 2 * coin;
  pending.m_change = coin / 2;
  // The state picks the first word of the report. The same kind of record is shown as pending
  // further down.
  pending.m_state = wallet2::unconfirmed_transfer_details::failed;
  s.wallet->m_unconfirmed_txs[hash_of(3)] = pending;

  // No pool message in front: confirmed outgoing transfers are searched before the pool is asked.
  EXPECT_EQ("Outgoing transaction found\ntxid: " + bracketed(hash_of(2)) + "\nHeight: 1010\nTimestamp: " + when +
                "\nAmount: 5.000000000000\nPayment ID: 0000000000000000\nChange: 4.000000000000\nFee: "
                "1.000000000000\nDestinations: " + address_text(a) + ": 5.000000000000\nNote: \n",
            s.run({"show_transfer", hex(hash_of(2))}));
  // The unconfirmed records come after the pool step, so its failure is reported first and does
  // not end the search.
  EXPECT_EQ(pool_failure + "Failed outgoing transaction found\ntxid: " + bracketed(hash_of(3)) +
                "\nTimestamp: " + when + "\nAmount: 1.500000000000\nPayment ID: 0000000000000000\nChange: "
                "0.500000000000\nFee: 1.000000000000\nNote: \n",
            s.run({"show_transfer", hex(hash_of(3))}));
  EXPECT_EQ(pool_failure + "Error: Transaction ID not found\n", s.run({"show_transfer", hex(hash_of(4))}));
  // One digit short. The text is rejected before any search, so no pool message appears.
  EXPECT_EQ("Error: failed to parse txid\n", s.run({"show_transfer", hex(hash_of(4)).substr(1)}));
  // Spent from outputs the wallet owns only partly: it counts 0.5 in and
  // 0.49 out, while 3.0 came back as change. The amount is 0, not a wrap.
  out.m_amount_in = coin / 2;
  // The fee still comes out as a normal difference, 0.50 - 0.49 = 0.01; only the amount needs the
  // floor at zero.
  out.m_amount_out = 49 * coin / 100;
  out.m_change = 3 * coin;
  // The destinations line is still printed for a confirmed transfer without recipients, with
  // nothing after the colon.
  out.m_dests.clear();
  s.wallet->m_confirmed_txs[hash_of(5)] = out;
  pending.m_amount_in = coin / 2;
  pending.m_amount_out = 49 * coin / 100;
  pending.m_change = 3 * coin;
  pending.m_state = wallet2::unconfirmed_transfer_details::pending;
  s.wallet->m_unconfirmed_txs[hash_of(6)] = pending;
  EXPECT_EQ("Outgoing transaction found\ntxid: " + bracketed(hash_of(5)) + "\nHeight: 1010\nTimestamp: " + when +
                "\nAmount: 0.000000000000\nPayment ID: 0000000000000000\nChange: 3.000000000000\nFee: "
                "0.010000000000\nDestinations: \nNote: \n",
            s.run({"show_transfer", hex(hash_of(5))}));
  EXPECT_EQ(pool_failure + "Pending outgoing transaction found\ntxid: " + bracketed(hash_of(6)) +
                "\nTimestamp: " + when + "\nAmount: 0.000000000000\nPayment ID: 0000000000000000\nChange: "
                "3.000000000000\nFee: 0.010000000000\nNote: \n",
            s.run({"show_transfer", hex(hash_of(6))}));

  // The length of 64 is right but the last character is no hex digit, so this covers the other way
  // a txid can be malformed.
  EXPECT_EQ("Error: failed to parse txid\n", s.run({"show_transfer", std::string(63, 'a') + "g"}));
  EXPECT_EQ("Error: usage: show_transfer <txid>\n", s.run({"show_transfer", "a", "b"}));
  EXPECT_EQ("Error: usage: show_transfer <txid>\n", s.run({"show_transfer"}));
}

// ---- payments

TEST(payments, lists_every_account_skips_a_bad_id_and_says_when_none_was_paid)
{
  shell_of s(bare_wallet(100));
  // The first and the last of the eight short bytes are set, so the printed 12000000000000ab
  // covers both ends of the short ID.
  crypto::hash short_id{};
  short_id.data[0] = 0x12;
  short_id.data[7] = 0xab;
  wallet2::payment_details pd;
  pd.m_tx_hash = hash_of(7);
  pd.m_amount = 3 * coin;
  pd.m_block_height = 42;
  pd.m_unlock_time = 60;
  // Account 1 is not the one the shell starts in, yet the payment must be listed. The 2 is the
  // value in the last column.
  pd.m_subaddr_index = {1, 2};
  s.wallet->m_payments.emplace(short_id, pd);
  // A well-formed ID under which nothing is stored, which asks for the message about no payments
  // and not for a format error.
  const crypto::hash unpaid = hash_of(0x5c);

  // A hash in brackets takes 64 + 2 = 66 characters, so a column of 68 leaves two spaces in front.
  const std::string format = "%68s%68s%12s%21s%16s%16s";
  const std::string header = (boost::format(format) % "payment" % "transaction" % "height" % "amount" %
                              "unlock time" % "addr index").str();
  const std::string row = (boost::format(format) % bracketed(short_id) % bracketed(hash_of(7)) % 42 %
                           "3.000000000000" % 60 % 2).str();
  // Checks the expected row itself: the short ID is shown at full length, filled up with 48 zeros.
  EXPECT_EQ(0u, row.find("  <12000000000000ab" + std::string(48, '0') + ">"));
  // The header comes once and the answers follow the order of the arguments. A bad ID, too short
  // by one digit or ending in a letter that is no hex digit, is reported and the next one is still
  // handled. The last argument is the long form of the first and gives the same row.
  EXPECT_EQ(header + "\n" + row + "\nError: payment ID has invalid format, expected 16 or 64 character hex string: " +
                "12000000000000a\nNo payments with id " + bracketed(unpaid) + "\n" +
                "Error: payment ID has invalid format, expected 16 or 64 character hex string: 12000000000000ax\n" +
                row + "\n",
            s.run({"payments", "12000000000000ab", "12000000000000a", hex(unpaid), "12000000000000ax",
                   "12000000000000ab" + std::string(48, '0')}));
  EXPECT_EQ("Error: usage: payments <PID_1> [<PID_2> ... <PID_N>]\n", s.run({"payments"}));
}

// ---- the table rows

TEST(transfer_support_commands, are_registered_with_their_usage_texts)
{
  // No wallet is installed, because the help text comes from the command table alone.
  simple_wallet shell;
  struct case_t
  {
    const char *name;
    const char *usage;
    const char *description;
  } cases[] = {
      {"payments", "payments <PID_1> [<PID_2> ... <PID_N>]", "Show the payments for the given payment IDs."},
      {"sign_transfer", "sign_transfer [export_raw] [<filename>]",
       "Sign a transaction from a file. If the parameter \"export_raw\" is specified, transaction raw hex data "
       "suitable for the daemon RPC /sendrawtransaction is exported.\n  Use the parameter <filename> to specify the "
       "file to read from. If not specified, the default \"unsigned_corvan_tx\" will be used."},
      {"submit_transfer", "submit_transfer", "Submit a signed transaction from a file."},
      {"show_transfer", "show_transfer <txid>", "Show information about a transfer to/from this address."},
      {"fee", "fee", "Print the information about the current fee and transaction backlog."},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(std::string("Command usage: \n  ") + c.usage + "\n\nCommand description: \n  " + c.description + "\n",
              shell.command_help_text({c.name}));
}

// ---- the refusals of sign_transfer and submit_transfer

TEST(sign_transfer, refuses_in_order_before_touching_any_file)
{
  // An empty directory guarantees that the default input file is missing and that an output file
  // found later was made by the command.
  in_scratch_dir cwd;
  // Builds a new wallet for each row and applies the row's change last, so that it has the final
  // say over the defaults set here.
  const auto wallet_that = [](std::function<void(wallet2 &)> change) {
    std::unique_ptr<wallet2> w = bare_wallet(10);
    w->m_is_initialized = true;
    change(*w);
    return w;
  };
  const auto on_device = [](wallet2 &w) { w.m_key_device_type = hw::device::LEDGER; };
  const auto multisig = [](wallet2 &w) { w.m_multisig = true; };
  const auto watch_only = [](wallet2 &w) { w.m_watch_only = true; };
  const auto background = [](wallet2 &w) { w.m_is_background_wallet = true; };
  const auto syncing = [](wallet2 &w) { w.m_background_syncing = true; };
  // For rows whose refusal must come from the words, the files or the offline mode and not from
  // the kind of wallet.
  const auto usable = [](wallet2 &) {};

  // Some rows set several obstacles at once to fix the order of the checks. A wallet that is on a
  // device, multisig and watch-only gets the device message, multisig goes before watch-only, and
  // watch-only before background.
  struct case_t
  {
    const char *name;
    std::function<void(wallet2 &)> wallet;
    std::vector<std::string> words;
    std::string printed;
    // What process_command returns. Most refusals still count as a handled command and give true;
    // the two background rows give false.
    bool result;
  } cases[] = {
      {"hardware device", [&](wallet2 &w) { on_device(w), multisig(w), watch_only(w); }, {"sign_transfer"},
       "Error: command not supported by HW wallet\n", true},
      {"multisig and watch-only", [&](wallet2 &w) { multisig(w), watch_only(w); }, {"sign_transfer"},
       "Error: This is a multisig wallet, it can only sign with sign_multisig\n", true},
      {"watch-only", [&](wallet2 &w) { watch_only(w), background(w); }, {"sign_transfer"},
       "Error: This is a watch only wallet\n", true},
      {"background", background, {"sign_transfer"}, "Error: background wallet cannot sign transfer\n", false},
      {"background syncing", syncing, {"sign_transfer"}, "Error: background syncing wallet cannot sign transfer\n",
       false},
      {"export_raw must come first", usable, {"sign_transfer", "unsigned_corvan_tx", "export_raw"},
       "Error: usage: sign_transfer [export_raw] [<filename>]\n", true},
      {"three words", usable, {"sign_transfer", "export_raw", "a", "b"},
       "Error: usage: sign_transfer [export_raw] [<filename>]\n", true},
      {"the default file is missing", usable, {"sign_transfer", "export_raw"},
       "Error: Failed to sign transaction\n", true},
      {"a named file is missing", usable, {"sign_transfer", "elsewhere"}, "Error: Failed to sign transaction\n",
       true},
      {"submit on a hardware device", on_device, {"submit_transfer"}, "Error: command not supported by HW wallet\n",
       true},
      {"submit offline", usable, {"submit_transfer"},
       "Error: wallet failed to connect to daemon, because it is set to offline mode\n", true},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    shell_of s(wallet_that(c.wallet));
    // Keeps a password question out of the compared output.
    s.wallet->ask_password(wallet2::AskPasswordNever);
    piped_stdin in("");
    captured_stdout cap;
    EXPECT_EQ(c.result, s.shell.process_command(c.words));
    EXPECT_EQ(c.printed, cap.text());
    // Holds for each row: a refused or failed command must leave no signed file behind.
    EXPECT_FALSE(std::filesystem::exists("signed_corvan_tx"));
  }
}

// ---- the work that changes the wallet runs under the command guard

namespace
{
  using shell_test::gated_stdin;
  using cryptonote::idle_mutex_taken;

  struct online_shell
  {
    // Differs from shell_of in that the wallet is not forced offline, so commands can reach the
    // node it was synced with.
    explicit online_shell(std::unique_ptr<wallet2> w) : tester(shell)
    {
      w->m_is_initialized = true;
      w->ask_password(wallet2::AskPasswordNever);
      // Taken while w still owns the wallet; after the move it is empty.
      wallet = w.get();
      tester.wallet() = std::move(w);
    }
    simple_wallet shell;
    cryptonote::simple_wallet_tester tester;
    wallet2 *wallet = nullptr;
  };
}

TEST(command_guard, submit_transfer_and_the_pool_step_of_show_transfer_hold_it)
{
  in_scratch_dir cwd;
  wallet_node_test::fixture_node f;
  const crypto::secret_key alice = wallet_node_test::fixture_spend_key("alice");
  // The wallet that plans and submits. The full wallet below has the same spend key, signs for it
  // and supplies the key images.
  std::unique_ptr<wallet2> view = wallet_node_test::synced_wallet(f.node, alice, nullptr, true);
  std::unique_ptr<wallet2> full = wallet_node_test::synced_wallet(f.node, alice);
  ASSERT_TRUE(full->export_key_images("ki", true));
  uint64_t spent = 0, unspent = 0;
  // A wallet that cannot sign learns from the key images which of its outputs are spent, so this
  // comes before a transaction is planned.
  view->import_key_images("ki", spent, unspent);
  std::vector<wallet2::pending_tx> planned = view->create_transactions_2(
      {dest(coin / 10, new_address())}, 15, 0, {}, 0, {});
  ASSERT_TRUE(view->save_tx(planned, "unsigned"));
  std::vector<wallet2::pending_tx> kept;
  // The output name is the one submit_transfer reads, since that command takes no file name.
  ASSERT_TRUE(full->sign_tx("unsigned", "signed_corvan_tx", kept, nullptr, false));
  // With exactly one transaction, the single hash below stands for the whole submission.
  ASSERT_EQ(1u, kept.size());
  const crypto::hash txid = cryptonote::get_transaction_hash(kept[0].tx);

  // From here on the local pointer view is empty, and the wallet is reached through s.wallet.
  online_shell s(std::move(view));
  // Starts switched on, so that a pause during the command and the return to the old value
  // afterwards can both be seen.
  s.tester.set_auto_refresh_enabled(true);
  {
    // The review waits for its answer inside the guarded work.
    gated_stdin in;
    captured_stdout cap;
    // Runs on a thread of its own because the command stops at its question while this thread
    // looks at the mutex from outside.
    std::thread command([&] { s.shell.process_command({"submit_transfer"}); });
    const bool taken = idle_mutex_taken(s.tester);
    // Read before the answer is given; after it the command may finish at any moment and switch
    // refreshing on again.
    const bool refresh_paused = !s.tester.auto_refresh_enabled();
    // Must come before the join, as the command waits for this line and would otherwise not end.
    in.say("y\n");
    command.join();
    // The findings were kept in variables and are checked only now, when the thread has been
    // joined.
    EXPECT_TRUE(taken);
    EXPECT_TRUE(refresh_paused);
    EXPECT_TRUE(s.tester.auto_refresh_enabled());
    EXPECT_NE(std::string::npos, cap.text().find("Transaction successfully submitted, transaction " +
                                                 bracketed(txid)))
        << cap.text();
  }
  // Unlike a transaction saved to a file, a submitted one is recorded by the wallet as
  // unconfirmed.
  EXPECT_EQ(1u, s.wallet->m_unconfirmed_txs.count(txid));

  // The pool query is slowed so that the guard can be seen held.
  wallet_node_test::control_rpc::rule_params slow;
  slow.path = "/get_transaction_pool_hashes.bin";
  // The mutex is probed about every 5 ms, so a delay of 1500 ms leaves room for some 300 probes
  // while the query is under way.
  slow.ms = 1500;
  f.client.call("delay", slow);
  piped_stdin in("");
  captured_stdout cap;
  // The hash belongs to no record, so the search passes the incoming and confirmed transfers and
  // does reach the pool step.
  std::thread command([&] { s.shell.process_command({"show_transfer", hex(hash_of(0x77))}); });
  const bool taken = idle_mutex_taken(s.tester);
  command.join();
  EXPECT_TRUE(taken);
  // The node answers, only late, so the message about a failed pool query must be missing here.
  EXPECT_EQ("Error: Transaction ID not found\n", cap.text());
}

}  // namespace simplewallet_transfer_support_test
