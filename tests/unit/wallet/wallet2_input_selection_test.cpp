// Which owned outputs a transfer may spend: the preferred single RingCT input
// or least related pair, the outputs old and whole enough to spend, and the
// outputs the daemon's histogram says can or cannot be hidden in a ring.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet2_fork_rig.h"
#include "wallet2_keys_test_support.h"

namespace wallet2_input_selection_test
{
namespace
{
  using histogram_entry = cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::histogram_entry;

  // The wallet's chain is this long: outputs up to height 90 are ten blocks deep.
  constexpr uint64_t chain_height = 100;

  // Bits that add_outputs turns into transfer_details fields. They can be joined: pre_rct |
  // spent_unmined is 8 + 64 = 72 and gives an old-style output marked spent without a height.
  enum flag : unsigned
  {
    none = 0,
    spent = 1 << 0,
    frozen = 1 << 1,
    partial = 1 << 2,   // only a multisig partial key image
    pre_rct = 1 << 3,
    time_locked = 1 << 4, // unlock height beyond the chain
    other_account = 1 << 5,
    spent_unmined = 1 << 6, // marked spent, no spent height yet
  };

  // The defaults let a table row name only what matters: {"a", 50, 4} is an unspent RingCT output
  // of account 0, minor index 0, in block 50.
  struct out_t
  {
    // Hashed into the transaction id, so two outputs with the same text belong to the same
    // transaction.
    const char *tx;
    uint64_t height;
    uint64_t amount;
    unsigned flags = none;
    uint32_t minor = 0;
  };

  crypto::hash hash_of(const std::string &text) { return crypto::cn_fast_hash(text.data(), text.size()); }

  // Appends in table order, so the position in the table is the index that the selection functions
  // return, provided the wallet had no transfers before.
  void add_outputs(tools::wallet2 &w, const std::vector<out_t> &outs)
  {
    for (const out_t &o : outs)
    {
      tools::wallet2::transfer_details td;
      td.m_txid = hash_of(o.tx);
      td.m_block_height = o.height;
      td.m_amount = o.amount;
      td.m_rct = !(o.flags & pre_rct);
      td.m_spent = (o.flags & (spent | spent_unmined)) != 0;
      // Both spent flags set m_spent, but only the mined one gets a height, one block after the
      // output's own. Strict selection relies on this difference.
      td.m_spent_height = (o.flags & spent) ? o.height + 1 : 0;
      td.m_frozen = (o.flags & frozen) != 0;
      td.m_key_image_partial = (o.flags & partial) != 0;
      // Gives 150 on a chain of 100 blocks, far enough to stay locked when a test moves the height
      // to 101.
      td.m_tx.unlock_time = (o.flags & time_locked) ? chain_height + 50 : 0;
      td.m_subaddr_index = {(o.flags & other_account) ? 1u : 0u, o.minor};
      w.m_transfers.push_back(td);
    }
  }

  // Fills up from whatever the wallet starts with and leaves a longer chain alone. The hashes are
  // invented from the position; the length is what the depth checks need.
  void grow_chain(tools::wallet2 &w, uint64_t height)
  {
    while (w.m_blockchain.size() < height)
      w.m_blockchain.push_back(hash_of("block " + std::to_string(w.m_blockchain.size())));
  }

  std::unique_ptr<tools::wallet2> wallet_with(const std::vector<out_t> &outs)
  {
    auto w = wallet_test::make_wallet(cryptonote::TESTNET);
    grow_chain(*w, chain_height);
    add_outputs(*w, outs);
    return w;
  }

  common_test::log_records selection_logs()
  {
    return common_test::log_records("*:FATAL,wallet.wallet2:DEBUG", {"wallet.wallet2", "net.http", "default"});
  }

  // Matches the full text in one category, so a change of wording in the wallet's log makes the
  // positive checks fail.
  bool saw(const std::vector<common_test::record> &records, const std::string &message)
  {
    for (const common_test::record &r : records)
      if (r.category == "wallet.wallet2" && r.message == message)
        return true;
    return false;
  }

  std::vector<size_t> frozen_indices(const tools::wallet2 &w)
  {
    std::vector<size_t> out;
    for (size_t i = 0; i < w.m_transfers.size(); ++i)
      if (w.m_transfers[i].m_frozen)
        out.push_back(i);
    return out;
  }
}

// ---------------------------------------------------------- preferred inputs

TEST(wallet2_input_selection, relatedness_by_transaction_and_block_distance)
{
  // The same transaction gives 1.0 even 495 blocks apart. Otherwise the distance decides, in
  // either order: 0 gives 0.9, 1 gives 0.8, 2 to 9 give 0.2, and from 10 on it is 0. The rows with
  // distance 9 (16 and 7) and 10 (7 and 17) mark the last edge.
  struct case_t
  {
    const char *tx0, *tx1;
    uint64_t height0, height1;
    float relatedness;
  } cases[] = {
    {"a", "a", 5, 500, 1.0f}, {"a", "b", 7, 7, 0.9f},   {"a", "b", 7, 8, 0.8f},  {"a", "b", 8, 7, 0.8f},
    {"a", "b", 7, 9, 0.2f},   {"a", "b", 16, 7, 0.2f},  {"a", "b", 7, 17, 0.0f}, {"a", "b", 1000, 0, 0.0f},
  };
  auto w = wallet_test::make_wallet(cryptonote::TESTNET);
  for (const case_t &c : cases)
  {
    tools::wallet2::transfer_details a, b;
    a.m_txid = hash_of(c.tx0);
    a.m_block_height = c.height0;
    b.m_txid = hash_of(c.tx1);
    b.m_block_height = c.height1;
    EXPECT_EQ(w->get_output_relatedness(a, b), c.relatedness) << c.tx0 << c.height0 << " " << c.tx1 << c.height1;
  }
}

// A single output that covers the amount wins over any pair; failing that, the least related pair
// is taken. For heights 50, 51, 53, 55 and need 7, pair 0-1 scores 0.8, then 0-2 scores 0.2 and
// replaces it, and 0-3 also scores 0.2 and does not.
TEST(wallet2_input_selection, preferred_inputs_single_or_least_related_pair)
{
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  struct case_t
  {
    const char *what;
    std::vector<out_t> outs;
    uint64_t needed;
    // Indices into the table; an empty list means that neither a single output nor a pair will do.
    std::vector<size_t> picks;
    // The range applies to each output, not to the sum: with an upper bound of 50, two outputs of
    // 30 still make a pair worth 60. The defaults shut nothing out.
    uint64_t below = 0, above = max;
    // Minor indices that may be spent from. A pair also has to share one index, so allowing both 0
    // and 1 does not let them mix.
    std::set<uint32_t> minors = {0};
  } cases[] = {
    {"two of one transaction and an unrelated one", {{"a", 50, 4}, {"a", 50, 4}, {"b", 70, 4}}, 7, {0, 2}},
    {"all in one block: the first pair stays", {{"a", 50, 4}, {"b", 50, 4}, {"c", 50, 4}}, 7, {0, 1}},
    {"a later pair only replaces when strictly less related",
     {{"a", 50, 4}, {"b", 51, 4}, {"c", 53, 4}, {"d", 55, 4}}, 7, {0, 2}},
    {"all of one transaction: no pair", {{"a", 50, 4}, {"a", 50, 4}, {"a", 50, 4}}, 7, {}},
    {"the lowest single candidate", {{"a", 50, 3}, {"b", 50, 10}, {"c", 50, 12}}, 8, {1}},
    {"a single is preferred to any pair", {{"a", 10, 5}, {"b", 40, 5}, {"c", 60, 9}}, 9, {2}},
    {"nothing covers the amount", {{"a", 10, 5}, {"b", 40, 5}}, 11, {}},
    {"an exact pair", {{"a", 10, 5}, {"b", 40, 6}}, 11, {0, 1}},
    {"a single above the range, a pair within it", {{"a", 10, 100}, {"b", 30, 30}, {"c", 60, 30}}, 50, {1, 2}, 0, 50},
    {"a single below the range, a pair within it", {{"a", 10, 10}, {"b", 30, 30}, {"c", 60, 30}}, 40, {1, 2}, 20},
    {"the range bounds are inside it", {{"a", 10, 20}, {"b", 30, 30}}, 20, {0}, 20, 30},
    {"a pair needs one subaddress", {{"a", 10, 30, none, 1}, {"b", 40, 30}, {"c", 80, 30}}, 50, {1, 2}, 0, max, {0, 1}},
    {"minor indices outside the set", {{"a", 10, 100, none, 1}, {"b", 40, 100, none, 2}}, 50, {}},
    {"no indices at all", {{"a", 10, 100}}, 50, {}, 0, max, {}},
    {"ten blocks deep", {{"a", 91, 100}, {"b", 90, 100}}, 50, {1}},
    // A partial key image would sign the spend with the wrong key image:
    // such an output is neither the single input nor half of a pair.
    {"a partial key image is no single input", {{"a", 10, 100, partial}, {"b", 30, 60}, {"c", 60, 60}}, 100, {1, 2}},
    {"a lone partial key image", {{"a", 10, 100, partial}}, 50, {}},
    {"a partial key image is in no pair", {{"a", 10, 60, partial}, {"b", 40, 60}}, 100, {}},
  };
  for (const case_t &c : cases)
  {
    // A new wallet for each row, so that neither outputs nor range limits carry over to the next.
    auto w = wallet_with(c.outs);
    w->ignore_outputs_below(c.below);
    w->ignore_outputs_above(c.above);
    EXPECT_EQ(w->pick_preferred_rct_inputs(c.needed, 0, c.minors), c.picks) << c.what;
  }
}

// Every row puts one obstacle on output 0 and expects the choice to move on to the next output or
// pair. The unflagged runs at the end show that output 0 would have been chosen otherwise.
TEST(wallet2_input_selection, preferred_inputs_pass_over_outputs_that_cannot_be_spent)
{
  // Output 0 would be the single pick and half of the first pair found.
  struct case_t
  {
    const char *what;
    unsigned flags;
    uint32_t minor;
  } cases[] = {
    {"spent", spent, 0},          {"spent, not yet mined", spent_unmined, 0},
    {"frozen", frozen, 0},        {"partial key image", partial, 0},
    {"not RingCT", pre_rct, 0},   {"time locked", time_locked, 0},
    {"other account", other_account, 0}, {"other minor index", none, 3},
  };
  for (const case_t &c : cases)
  {
    // Both outputs of 100 cover the 50 needed, so index 1 can only come from output 0 being passed
    // over.
    auto single = wallet_with({{"x", 10, 100, c.flags, c.minor}, {"y", 20, 100}});
    EXPECT_EQ(single->pick_preferred_rct_inputs(50, 0, {0}), std::vector<size_t>({1})) << c.what;
    // No output of 30 covers 50 alone, so a pair is needed. With output 0 out, 1 and 2 remain, 40
    // blocks apart.
    auto pair = wallet_with({{"x", 10, 30, c.flags, c.minor}, {"y", 40, 30}, {"z", 80, 30}});
    EXPECT_EQ(pair->pick_preferred_rct_inputs(50, 0, {0}), std::vector<size_t>({1, 2})) << c.what;
  }
  // Without the flag output 0 is taken.
  auto single = wallet_with({{"x", 10, 100}, {"y", 20, 100}});
  EXPECT_EQ(single->pick_preferred_rct_inputs(50, 0, {0}), std::vector<size_t>({0}));
  // Outputs 0 and 1 are 30 blocks apart, which is relatedness 0, so the search ends at the first
  // pair and never weighs 2.
  auto pair = wallet_with({{"x", 10, 30}, {"y", 40, 30}, {"z", 80, 30}});
  EXPECT_EQ(pair->pick_preferred_rct_inputs(50, 0, {0}), std::vector<size_t>({0, 1}));
}

TEST(wallet2_input_selection, preferred_inputs_log_what_they_ignore_and_stop_at_an_unrelated_pair)
{
  // Output 0 is above the limit of 50 set below. Outputs 1 and 2 together make 60 and lie 30
  // blocks apart, so the search can stop before pairing anything with 3.
  auto w = wallet_with({{"a", 10, 100}, {"b", 30, 30}, {"c", 60, 30}, {"d", 80, 30}});
  w->ignore_outputs_above(50);
  common_test::log_records logs = selection_logs();
  EXPECT_EQ(w->pick_preferred_rct_inputs(50, 0, {0}), std::vector<size_t>({1, 2}));
  // Taken once and kept, because the checks below all search the same set of records.
  const auto records = logs.take();
  using cryptonote::print_money;
  EXPECT_TRUE(saw(records, "pick_preferred_rct_inputs: needed_money " + print_money(50)));
  EXPECT_TRUE(saw(records, "Ignoring output 0 of amount " + print_money(100) + " which is outside prescribed range [" +
                               print_money(0) + ", " + print_money(50) + "]"));
  EXPECT_TRUE(saw(records, "Considering input 1, " + print_money(30)));
  EXPECT_TRUE(saw(records, "we could use 1 and 2"));
  // Relatedness 0 ends the search: no later input is considered.
  EXPECT_FALSE(saw(records, "Considering input 2, " + print_money(30)));
}

// ------------------------------------------------------- available outputs

TEST(wallet2_input_selection, unspent_amounts_strict_and_not)
{
  // Each amount is different except the two of 7, so the result shows which outputs counted and
  // that equal amounts are reported once. RingCT outputs appear as 0 whatever they hold.
  auto w = wallet_with({
    {"a", 10, 5},                   // RingCT: amount 0
    {"b", 10, 7, pre_rct},
    {"c", 10, 7, pre_rct},
    {"d", 10, 9, pre_rct | spent_unmined},
    {"e", 10, 11, pre_rct | spent},
    {"f", 10, 13, pre_rct | frozen},
    {"g", 10, 3, pre_rct | partial},
  });
  // The frozen 13 is left out, while the partial key image does not hide the 3. Both spent
  // outputs, 9 and 11, are missing.
  EXPECT_EQ(w->get_unspent_amounts(false), std::vector<uint64_t>({0, 3, 7}));
  // Strict: spent only once mined.
  EXPECT_EQ(w->get_unspent_amounts(true), std::vector<uint64_t>({0, 3, 7, 9}));
}

TEST(wallet2_input_selection, available_outputs_are_whole_old_enough_and_chosen)
{
  auto w = wallet_with({
    {"a", 10, 1},                  // 0
    {"b", 90, 2},                  // 1: exactly ten blocks deep
    {"c", 91, 3},                  // 2: nine
    {"d", 10, 4, spent},           // 3
    {"e", 10, 5, spent_unmined},   // 4
    {"f", 10, 6, frozen},          // 5
    {"g", 10, 7, partial},         // 6
    {"h", 10, 8, time_locked},     // 7
    {"i", 10, 9, pre_rct},         // 8
    {"j", 10, 10, other_account},  // 9
  });
  // Unlike the preferred inputs, this selection takes outputs that are not RingCT and those of
  // other accounts, so 8 and 9 are in. Narrowing by account is left to the predicate.
  EXPECT_EQ(w->select_available_outputs([](const tools::wallet2::transfer_details &) { return true; }),
            std::vector<size_t>({0, 1, 8, 9}));
  // The predicate only narrows the eligible set. Of the amounts 1, 2, 9 and 10 the odd ones are at
  // 0 and 8; the odd 3, 5 and 7 stay out for their own reasons.
  EXPECT_EQ(w->select_available_outputs([](const tools::wallet2::transfer_details &td) { return td.amount() % 2 != 0; }),
            std::vector<size_t>({0, 8}));
  // A light-wallet server's height stands for the wallet's own chain.
  w->m_light_wallet_blockchain_height = 101;
  // At height 101 the output of block 91 is ten blocks deep and index 2 joins. The time-locked
  // output needs 150 and stays out.
  EXPECT_EQ(w->select_available_outputs([](const tools::wallet2::transfer_details &) { return true; }),
            std::vector<size_t>({0, 1, 2, 8, 9}));
}

// ---------------------------------------------------------------- histogram

namespace
{
  // A node at version 16 (minimum ring size 16) and a wallet whose outputs
  // are all ten blocks deep.
  struct histogram_rig : wallet_fork_test::fork_rig
  {
    explicit histogram_rig(bool trusted, const std::vector<out_t> &outs) : fork_rig(16, trusted)
    {
      // The base class has already connected the wallet to the node; the chain and outputs added
      // here are invented and exist only in the wallet.
      grow_chain(*w, chain_height);
      add_outputs(*w, outs);
    }

    void set_histogram(const std::vector<histogram_entry> &entries)
    {
      // Replaces the field in every later reply until reset, whatever amounts the wallet asks for.
      set<std::vector<histogram_entry>>("get_output_histogram", "histogram", entries);
    }

    // A running total, so the tests take it before and after a call and compare the difference.
    uint64_t booked() const { return w->m_rpc_payment_state.expected_spent; }

    //! Blocks whose coinbase outputs are RingCT outputs on the node.
    void mine(uint64_t count)
    {
      // A new account with no link to the wallet under test, so the mined coinbases are not its
      // outputs.
      cryptonote::account_base miner;
      miner.generate();
      client.mine(count, miner.get_public_address_str(wallet_node_test::node_nettype));
    }
  };

  // Total and unlocked counts are equal, so a result does not depend on which of them a selection
  // reads.
  histogram_entry entry(uint64_t amount, uint64_t instances)
  {
    histogram_entry e;
    e.amount = amount;
    e.total_instances = instances;
    e.unlocked_instances = instances;
    return e;
  }

  // Three distinct amounts in four outputs: the two of 9 let a test tell a count by amount from a
  // count by output.
  const std::vector<out_t> three_amounts = {
    {"a", 10, 5},          // RingCT: amount 0
    {"b", 10, 7, pre_rct}, // the node has no output of 7 or 9
    {"c", 10, 9, pre_rct},
    {"d", 10, 9, pre_rct},
  };
}

TEST(wallet2_input_selection, histogram_names_the_amounts_only_to_a_trusted_daemon)
{
  struct case_t
  {
    bool trusted;
    // A trusted daemon is asked about 0, 7 and 9 by name, at 25000 each, which makes 75000; the
    // second output of 9 adds nothing. The request for all amounts costs a flat 5000000.
    double booked;
    std::vector<size_t> listed; // with min_count 0 the node lists every amount it is asked about
  } cases[] = {
    {true, 3 * 25000.0, {0, 1, 2, 3}},
    // Asked for all amounts, the node names only those it holds: the RingCT
    // outputs of its blocks.
    {false, 5000000.0, {0}},
  };
  for (const case_t &c : cases)
  {
    histogram_rig r(c.trusted, three_amounts);
    // Gives the node RingCT outputs to report. Without them the untrusted case would have no
    // amount 0 in its reply.
    r.mine(1);
    const uint64_t before = r.booked();
    EXPECT_EQ(r.w->select_available_outputs_from_histogram(0, true, false, true), c.listed) << c.trusted;
    EXPECT_EQ(r.booked() - before, static_cast<uint64_t>(c.booked)) << c.trusted;
  }
}

TEST(wallet2_input_selection, histogram_selects_mixable_and_unmixable_outputs)
{
  histogram_rig r(true, {
    {"a", 10, 5},               // 0: RingCT
    {"b", 10, 7000, pre_rct},   // 1: enough on the chain
    {"c", 10, 9000, pre_rct},   // 2: too few
    {"d", 95, 9000, pre_rct},   // 3: too young to spend
    {"e", 10, 9000, pre_rct | spent},
  });
  // The minimum ring size is 16. Amount 7000 has 20 instances and amount 0 has 500, so both can be
  // mixed; 9000 is not listed, which counts as too few.
  r.set_histogram({entry(7000, 20), entry(0, 500)});
  EXPECT_EQ(r.w->select_available_mixable_outputs(), std::vector<size_t>({0, 1}));
  // Only the output of 9000 in block 10 is left. Its twin in block 95 is five blocks deep and the
  // other is spent, so neither list contains them.
  EXPECT_EQ(r.w->select_available_unmixable_outputs(), std::vector<size_t>({2}));
  // With RingCT allowed, a RingCT output missing from the histogram is unmixable too.
  r.set_histogram({entry(7000, 20)});
  // Now amount 0 is missing as well, and output 0 appears beside output 2. Amount 7000 still has
  // its 20 and stays out.
  EXPECT_EQ(r.w->select_available_outputs_from_histogram(16, false, true, true), std::vector<size_t>({0, 2}));
}

TEST(wallet2_input_selection, discarding_unmixable_outputs_freezes_no_ringct_output)
{
  // The node holds too few of any amount for a ring of 16: every output is unmixable.
  histogram_rig r(true, {
    {"a", 10, 5},
    {"b", 10, 7000, pre_rct},
    {"c", 10, 9000, pre_rct},
    {"d", 10, 6, pre_rct},
  });
  r.w->discard_unmixable_outputs();
  // Output 0 is just as unmixable here but must stay unfrozen, since it is RingCT.
  EXPECT_EQ(frozen_indices(*r.w), std::vector<size_t>({1, 2, 3}));

  histogram_rig mixed(true, three_amounts);
  // Amounts 0 and 7 have enough instances at 100 each, so just the two outputs of 9 are frozen.
  mixed.set_histogram({entry(0, 100), entry(7, 100)});
  mixed.w->discard_unmixable_outputs();
  EXPECT_EQ(frozen_indices(*mixed.w), std::vector<size_t>({2, 3}));

  // A request that fails freezes nothing.
  histogram_rig busy(true, three_amounts);
  // The request has to fail before any output is touched; a partly frozen wallet would show in the
  // last check of this test.
  busy.fail("get_output_histogram", "busy");
  common_test::log_records quiet = selection_logs();
  EXPECT_THROW(busy.w->discard_unmixable_outputs(), tools::error::daemon_busy);
  EXPECT_TRUE(frozen_indices(*busy.w).empty());
}

TEST(wallet2_input_selection, number_of_ringct_outputs_and_refused_replies)
{
  {
    histogram_rig r(false, {});
    // The wallet owns nothing in this block, so the count it returns can only come from the node.
    r.mine(3);
    // The node's own count, asked directly.
    cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request req{};
    cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::response res{};
    req.amounts = {0};
    req.unlocked = true;
    // Goes through the control client's own connection, so the wallet's payment record is not
    // involved and the expected number is found independently.
    ASSERT_TRUE(larch::net_utils::invoke_http_json_rpc<cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM>(
        "/json_rpc", "get_output_histogram", req, res, r.client.http, std::chrono::seconds(10)));
    ASSERT_EQ(res.histogram.size(), 1u);
    // With a count of zero the comparison below would prove nothing.
    ASSERT_GT(res.histogram[0].total_instances, 0u);
    const uint64_t before = r.booked();
    EXPECT_EQ(r.w->get_num_rct_outputs(), res.histogram[0].total_instances);
    // One amount is asked for by name, which books 25000 even though the daemon is not trusted.
    EXPECT_EQ(r.booked() - before, 25000u);
  }

  struct case_t
  {
    const char *what;
    bool trusted;
    std::vector<histogram_entry> histogram; // replaces the reply's when status is empty
    std::string status;                     // replaces the reply's when not empty
    // A trusted daemon's status is passed on word for word, while for an untrusted one the error
    // carries "<error>" in its place. Malformed histograms get the wallet's own description.
    std::string request;                    // the error's request text
  } cases[] = {
    {"two entries", false, {entry(0, 3), entry(0, 4)}, "", "Expected exactly one response"},
    {"one entry of amount 5", false, {entry(5, 3)}, "", "Expected 0 amount"},
    {"a status of the daemon's own, trusted", true, {}, "Failed", "Failed"},
    {"a status of the daemon's own, untrusted", false, {}, "Failed", "<error>"},
  };
  common_test::log_records quiet = selection_logs();
  for (const case_t &c : cases)
  {
    histogram_rig r(c.trusted, {});
    // Each row replaces either the histogram or the status and leaves the rest of the node's reply
    // as it is.
    if (c.status.empty())
      r.set_histogram(c.histogram);
    else
      r.set<std::string>("get_output_histogram", "status", c.status);
    const uint64_t before = r.booked();
    try
    {
      r.w->get_num_rct_outputs();
      // Not FAIL, which would return from the test: the remaining rows still run after a missing
      // error.
      ADD_FAILURE() << c.what << ": no error";
    }
    catch (const tools::error::get_histogram_error &e)
    {
      EXPECT_EQ(e.request(), c.request) << c.what;
      // The message is the same for every row; only request() tells the causes apart.
      EXPECT_STREQ(e.what(), "failed to get output histogram") << c.what;
    }
    // A refused reply is not booked.
    EXPECT_EQ(r.booked(), before) << c.what;
  }

  histogram_rig busy(false, {});
  busy.fail("get_output_histogram", "busy");
  EXPECT_THROW(busy.w->get_num_rct_outputs(), tools::error::daemon_busy);
  // The failure was set without a count and lasts until reset, so it is cleared before the second
  // kind is set.
  busy.reset();
  busy.fail("get_output_histogram", "payment_required");
  EXPECT_THROW(busy.w->get_num_rct_outputs(), tools::error::payment_required);
}

}  // namespace wallet2_input_selection_test
