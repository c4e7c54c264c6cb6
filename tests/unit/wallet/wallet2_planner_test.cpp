/*
 * Drives the wallet's way of paying from the choice of outputs to the sent transaction. Small
 * tests check the picking of outputs by relatedness and the record of destinations; the larger
 * ones start a node, load a synced wallet, let `create_transactions_2` plan and build pending
 * transactions, and hand these to `commit_tx`, which sends and records them. A plan sends nothing
 * and a refused commit leaves the outputs unspent, so both can be repeated on one wallet. Cases of
 * a test share that wallet, so amount limits, frozen outputs and node rules are put back after
 * use.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "device/device.hpp"
#include "device/device_default.hpp"
#include "hex.h"
#include "larch/net/tls_fixture.h"
#include "nft/fee_proof.h"
#include "nft/nft_config.h"
#include "ringct/rctOps.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "span.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_planned_tx.h"
#include "wallet/wallet_errors.h"
#include "daemon_links.h"
#include "light_wallet_server_rig.h"
#include "wallet2_tx_test_support.h"
#include "wallet_mining_rig.h"
#include "wallet_node_rig.h"

namespace wallet2_planner_test
{
namespace
{
  using cryptonote::account_public_address;
  using cryptonote::tx_destination_entry;
  using tools::detail::planned_tx;
  using dests_t = std::vector<tx_destination_entry>;
  // The amounts of the wallet are whole numbers of the smallest unit, 10^12 to a coin.
  constexpr uint64_t coin = 1000000000000ull;
  // Decoys per input; with the real output they make a ring of 16.
  constexpr size_t fake_outs = 15;

  using wallet_node_test::dest;
  using wallet_node_test::random_address;

  // Returns the exception's text so that refusals can be compared as strings, with a fixed text
  // when nothing was thrown. An exception not derived from `std::exception` passes through.
  template <class F>
  std::string thrown_text(F &&f)
  {
    try
    {
      f();
    }
    catch (const std::exception &e)
    {
      return e.what();
    }
    return "(nothing thrown)";
  }

  account_public_address treasury()
  {
    cryptonote::address_parse_info info;
    EXPECT_TRUE(cryptonote::get_account_address_from_str(info, cryptonote::MAINNET,
                                                         cryptonote::tvk_nft::fee_treasury_address));
    return info.address;
  }

  // What the transfer command hands the planner: the receiver's amount less
  // its treasury share, the share, the proof of the split, an encrypted id.
  struct transfer_request
  {
    dests_t dsts;
    std::vector<uint8_t> extra;
  };

  // The share is rounded down and goes out of the amount, not on top of it. For one coin and a
  // divisor of 400 that is 2500000000 to the treasury and 997500000000 to the receiver. The
  // receiver is the first destination and the treasury the second.
  transfer_request transfer_of(uint64_t amount, const account_public_address &to, const crypto::hash8 &pid,
                               bool with_proof)
  {
    transfer_request r;
    const uint64_t share = amount / cryptonote::tvk_fee_proof_divisor;
    r.dsts = {dest(amount - share, to), dest(share, treasury())};
    if (with_proof)
    {
      cryptonote::tvk_fee_proof proof;
      std::string bytes;
      // The proof speaks of the same two amounts the destinations carry, so the share has to be
      // worked out before either is made.
      EXPECT_TRUE(cryptonote::make_tvk_fee_proof(amount - share, share, 0, 1, proof));
      EXPECT_TRUE(cryptonote::serialize_tvk_fee_proof(proof, bytes));
      EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(r.extra, bytes));
    }
    // The id gets a nonce field of its own behind the proof's; the receiving wallet has to find it
    // there to file the payment under it.
    cryptonote::blobdata nonce;
    cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(nonce, pid);
    EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(r.extra, nonce));
    return r;
  }

  // A wallet on a node of its own, started with `options`.
  struct planner_rig
  {
    // Passing TLS settings makes the wallet turn to the same node once more over TLS; the first
    // sync has been done by then. The log of requests is cleared last, so that a test counts its
    // own requests and not those of the setup.
    explicit planner_rig(std::vector<std::string> options = {},
                         larch::net_utils::ssl_options_t ssl = larch::net_utils::ssl_support_t::disabled)
      : node(with_fixture(std::move(options))), client(node), w(wallet_node_test::synced_fixture_wallet(node, "alice"))
    {
      if (ssl && !w->set_daemon("127.0.0.1:" + node.port_text(), boost::none, true, std::move(ssl)))
        throw std::runtime_error("set_daemon over TLS failed");
      client.clear_log();
    }

    static std::vector<std::string> with_fixture(std::vector<std::string> options)
    {
      options.insert(options.begin(), {"--fixture", wallet_node_test::fixture_dir()});
      return options;
    }

    // Plans from account 0 with 15 decoys and does not send: the caller passes the result to
    // `commit_tx` for that.
    std::vector<tools::wallet2::pending_tx> plan(const dests_t &dsts, const std::vector<uint8_t> &extra = {},
                                                 const std::set<uint32_t> &subtract = {})
    {
      return w->create_transactions_2(dsts, fake_outs, 0, extra, 0, {}, subtract);
    }

    // The order matters: members are set up from top to bottom, and the client and the wallet need
    // the node running. They are taken down in reverse, so the node goes last.
    wallet_node_test::node_process node;
    wallet_node_test::control_client client;
    std::unique_ptr<tools::wallet2> w;
  };

  // The software device, telling which mode each build started in and which
  // modes it was put in.
  class mode_spy : public hw::core::device_default
  {
  public:
    // Notes the request and passes it on, so the device still works as the software one does.
    bool set_mode(device_mode mode) override
    {
      modes_set.push_back(mode);
      return device_default::set_mode(mode);
    }
    // A build opens the transaction on the device once, so each entry here is one build, with the
    // mode it ran in.
    bool open_tx(crypto::secret_key &tx_key) override
    {
      build_modes.push_back(get_mode());
      return device_default::open_tx(tx_key);
    }

    std::vector<device_mode> modes_set, build_modes;
  };
}

namespace
{
  // Owned outputs whose relatedness to output 0 falls step by step: 1 the
  // same transaction, then 0.9, 0.8 and 0.2 by block distance, then none.
  // 5, 6 and 7 are unrelated to 0 and to each other; 6 and 7 hold the same
  // amount.
  struct related_outputs
  {
    // The outputs' positions here are the indexes the cases use, so new ones belong at the end.
    // Output 0 is in block 100 with outputs 1 and 2; 3 is one block later, 4 five blocks later,
    // and 5 to 7 are a hundred blocks apart.
    related_outputs()
    {
      struct output_t
      {
        unsigned char txid;
        uint64_t height, amount;
      } outputs[] = {{1, 100, 5}, {1, 100, 1}, {2, 100, 2}, {3, 101, 3},
                     {4, 105, 4}, {5, 200, 7}, {6, 300, 6}, {7, 400, 6}};
      for (const output_t &o : outputs)
      {
        tools::wallet2::transfer_details td;
        // One byte repeated over the whole hash is enough, since ids are compared for being equal
        // and nothing more.
        std::memset(&td.m_txid, o.txid, sizeof(td.m_txid));
        td.m_block_height = o.height;
        td.m_amount = o.amount;
        w.m_transfers.push_back(td);
      }
    }
    tools::wallet2 w;
  };
}

TEST(wallet2_planner, the_smallest_pick_takes_the_least_related_output_of_the_smallest_amount)
{
  related_outputs r;
  // The pick first keeps the candidates least related to what is selected, then takes the smallest
  // amount among them. In the first case 5, 6 and 7 are unrelated to 0; 6 and 7 hold 6 against 7
  // in output 5, and 6 comes first. In the last case 3 counts as 0.8 and 4 as 0.2, their closeness
  // to 0, although both are unrelated to 5.
  struct case_t
  {
    const char *what;
    std::vector<size_t> candidates, selected;
    size_t picked;
    std::vector<size_t> left; // the last candidate fills the gap
  } cases[] = {
      {"unrelated ones win, the first of equal amounts", {1, 2, 3, 4, 5, 6, 7}, {0}, 6, {1, 2, 3, 4, 5, 7}},
      {"the least related of related ones", {1, 2, 3, 4}, {0}, 4, {1, 2, 3}},
      {"closer in time is more related", {1, 2}, {0}, 2, {1}},
      {"one of the same transaction is still taken", {1}, {0}, 1, {}},
      {"without selected outputs only the amount counts", {2, 1, 3}, {}, 1, {2, 3}},
      {"the most related selected output counts", {3, 4}, {0, 5}, 4, {3}},
  };
  for (const case_t &c : cases)
  {
    // The pick takes its result out of the list, so each of the two calls starts from a fresh
    // copy. The second form is given the list of transfers and must agree with the first.
    std::vector<size_t> candidates = c.candidates;
    EXPECT_EQ(r.w.pop_least_related(candidates, c.selected, true), c.picked) << c.what;
    EXPECT_EQ(candidates, c.left) << c.what;
    candidates = c.candidates;
    EXPECT_EQ(r.w.pop_least_related_from(r.w.m_transfers, candidates, c.selected, true), c.picked) << c.what;
  }
}

TEST(wallet2_planner, the_random_pick_draws_among_the_least_related_outputs_only)
{
  related_outputs r;
  struct case_t
  {
    std::vector<size_t> candidates, selected;
    std::set<size_t> drawn; // every one of them, and no other, over the draws
  } cases[] = {
      {{1, 2, 3, 4, 5, 6, 7}, {0}, {5, 6, 7}},
      {{1, 2, 3, 4}, {0}, {4}},
      {{1, 2, 3}, {}, {1, 2, 3}},
      {{3, 4, 6}, {0, 5}, {6}},
  };
  for (const case_t &c : cases)
  {
    std::set<size_t> drawn;
    // Three equal choices all show within 300 draws but with odds of 1e-52.
    for (int n = 0; n < 300; ++n)
    {
      std::vector<size_t> candidates = c.candidates;
      // Without the third argument the pick is random among the least related candidates, where
      // the test above asks for the smallest.
      const size_t picked = r.w.pop_least_related(candidates, c.selected);
      drawn.insert(picked);
      ASSERT_EQ(candidates.size() + 1, c.candidates.size());
      EXPECT_EQ(std::count(candidates.begin(), candidates.end(), picked), 0);
    }
    EXPECT_EQ(drawn, c.drawn) << c.candidates.size() << " candidates";
  }
}

TEST(wallet2_planner, select_until_amount_stops_at_the_target_or_when_no_candidate_is_left)
{
  related_outputs r;
  // Picks go from the least related to the most: 5 is unrelated to output 0, 2 shares its block
  // and 1 its transaction. Each round has a single least related candidate, so the order is fixed
  // whether or not the pick is random. A target of 8 takes 7, is still short, and adds 2 for 9;
  // the 5 held by output 0 is not counted.
  struct case_t
  {
    const char *what;
    uint64_t target;
    std::vector<size_t> candidates;
    std::vector<size_t> selected; // after the one selected before, output 0
    uint64_t found;               // what the added ones hold
  } cases[] = {
      {"nothing to find", 0, {1, 2, 5}, {}, 0},
      {"no candidate", 100, {}, {}, 0},
      {"one reaches the target", 1, {1, 2, 5}, {5}, 7},
      {"the target exactly", 7, {1, 2, 5}, {5}, 7},
      {"one above the first", 8, {1, 2, 5}, {5, 2}, 9},
      {"candidates run out", 100, {1, 2, 5}, {5, 2, 1}, 10},
  };
  for (const case_t &c : cases)
  {
    std::vector<size_t> selected = {0};
    // Must come through unchanged: the picks are taken from a copy.
    const std::vector<size_t> candidates = c.candidates;
    EXPECT_EQ(r.w.select_until_amount(c.target, candidates, selected), c.found) << c.what;
    std::vector<size_t> expected = {0};
    expected.insert(expected.end(), c.selected.begin(), c.selected.end());
    EXPECT_EQ(selected, expected) << c.what;
    EXPECT_EQ(candidates, c.candidates) << c.what;
  }
}

TEST(wallet2_planned_tx, fee_shares_fall_on_the_subtractable_destinations_in_equal_parts)
{
  const account_public_address a = random_address(), b = random_address(), c = random_address();
  // The fee is divided by the number of flagged destinations and the first ones take one more
  // until the remainder is gone. 10 over three is 3 each with 1 left, giving 96, 97, 97; 2 over
  // three is 0 each with 2 left, giving 99, 99, 100. An amount brought down to exactly 0 and one
  // smaller than its share are refused with different texts.
  struct case_t
  {
    const char *name;
    std::vector<uint64_t> amounts;
    std::vector<bool> subtractable;
    uint64_t fee;
    std::vector<uint64_t> want; // empty: refused
    std::string refusal;
  } cases[] = {
      {"10 over three", {100, 100, 100}, {true, true, true}, 10, {96, 97, 97}, ""},
      {"2 over three", {100, 100, 100}, {true, true, true}, 2, {99, 99, 100}, ""},
      {"only the flagged one pays", {100, 100, 100}, {false, true, false}, 10, {100, 90, 100}, ""},
      {"none flagged: unchanged", {100, 100}, {false, false}, 77, {100, 100}, ""},
      {"999 from 1000 leaves 1", {1000}, {true}, 999, {1}, ""},
      {"1000 from 1000", {1000}, {true}, 1000, {}, "destination amount is zero"},
      {"the flagged ones cannot bear it", {1000, 5}, {false, true}, 6, {}, "tx not possible"},
  };
  for (const case_t &k : cases)
  {
    SCOPED_TRACE(k.name);
    planned_tx tx;
    const account_public_address addrs[] = {a, b, c};
    for (size_t i = 0; i < k.amounts.size(); ++i)
      ASSERT_TRUE(tx.add(dest(k.amounts[i], addrs[i]), k.amounts[i], i, false, 15, k.subtractable[i]));
    if (k.want.empty())
    {
      EXPECT_EQ(k.refusal, thrown_text([&] { tx.get_adjusted_dsts(k.fee); }));
      continue;
    }
    const dests_t got = tx.get_adjusted_dsts(k.fee);
    ASSERT_EQ(k.want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(k.want[i], got[i].amount) << i;
    // The record itself keeps the full amounts.
    for (size_t i = 0; i < tx.dsts.size(); ++i)
      EXPECT_EQ(k.amounts[i], tx.dsts[i].amount);
  }
}

TEST(wallet2_planned_tx, add_merges_by_address_refuses_a_sixteenth_and_checks_its_slot)
{
  const account_public_address a = random_address(), b = random_address();
  {
    planned_tx tx;
    ASSERT_TRUE(tx.add(dest(5, a), 5, 0, true, 15, true));
    // With merging on, the address decides and not the position 1: the amounts join as 5 + 7 = 12.
    // The flag set by the first call stays, though this one passes false.
    ASSERT_TRUE(tx.add(dest(7, a), 7, 1, true, 15, false));
    ASSERT_EQ(1u, tx.dsts.size());
    EXPECT_EQ(12u, tx.dsts[0].amount);
    EXPECT_TRUE(tx.dsts_are_fee_subtractable[0]);
  }
  {
    planned_tx tx;
    for (size_t i = 0; i < 15; ++i)
      ASSERT_TRUE(tx.add(dest(1, random_address()), 1, i, false, 15, false));
    // The limit counts entries, so a sixteenth address is turned away by the return value, with
    // merging on or off.
    EXPECT_FALSE(tx.add(dest(1, random_address()), 1, 15, false, 15, false));
    EXPECT_FALSE(tx.add(dest(1, random_address()), 1, 15, true, 15, false));
    // A partial payment finishing an entry needs no new slot.
    EXPECT_TRUE(tx.add(tx.dsts[14], 1, 14, false, 15, false));
    EXPECT_EQ(2u, tx.dsts[14].amount);
  }
  {
    planned_tx tx;
    ASSERT_TRUE(tx.add(dest(5, a), 5, 0, false, 15, false));
    // With one entry, position 0 adds to it and position 1 would open the next; 2 leaves a gap and
    // throws. At position 0 the address has to be the entry's own.
    EXPECT_EQ("original_output_index too large: 2 > 1", thrown_text([&] { tx.add(dest(1, b), 1, 2, false, 15, false); }));
    EXPECT_EQ("Mismatched destination address", thrown_text([&] { tx.add(dest(1, b), 1, 0, false, 15, false); }));
  }
}

TEST(wallet2_planner, one_transfer_with_its_fee_proof_is_planned_sent_recorded_and_received_over_http_and_tls)
{
  net_test::certificates certs;
  for (const wallet_node_test::daemon_link &c : wallet_node_test::http_and_tls(certs))
  {
    SCOPED_TRACE(c.name);
    // The node refuses a transaction without its fee proof from the first
    // block on: the in-memory chain, as the core's consensus has the rule
    // only from its fixed height, far above the fixture.
    std::vector<std::string> options = wallet_node_test::memory_node({"--fee-proof-height", "0"});
    options.insert(options.end(), c.node_options.begin(), c.node_options.end());
    planner_rig r(options, c.ssl);
    std::unique_ptr<tools::wallet2> bob = wallet_node_test::synced_fixture_wallet(r.node, "bob");
    const crypto::hash8 pid{{1, 2, 3, 4, 5, 6, 7, 8}};
    const uint64_t amount = coin;

    // Without the proof the node refuses, and the wallet records nothing.
    {
      // The plan itself goes through without a proof; it is the node that turns the transaction
      // down on commit.
      const transfer_request bare = transfer_of(amount, bob->get_address(), pid, false);
      std::vector<tools::wallet2::pending_tx> ptxs = r.plan(bare.dsts, bare.extra);
      ASSERT_EQ(1u, ptxs.size());
      EXPECT_EQ("transaction was rejected by daemon", thrown_text([&] { r.w->commit_tx(ptxs); }));
      EXPECT_EQ(0u, r.w->m_unconfirmed_txs.count(cryptonote::get_transaction_hash(ptxs[0].tx)));
      // The same bytes are sent once more past the wallet, since the wallet's text does not carry
      // the node's reason.
      cryptonote::COMMAND_RPC_SEND_RAW_TX::request req{};
      cryptonote::COMMAND_RPC_SEND_RAW_TX::response res{};
      req.tx_as_hex = larch::to_hex::string(larch::strspan<std::uint8_t>(cryptonote::tx_to_blob(ptxs[0].tx)));
      ASSERT_TRUE(r.client.json<cryptonote::COMMAND_RPC_SEND_RAW_TX>("/sendrawtransaction", req, res));
      EXPECT_EQ("Failed", res.status);
      EXPECT_EQ("TVK consensus: transaction rejected because it is missing a valid TVK fee proof", res.reason);
    }

    const transfer_request t = transfer_of(amount, bob->get_address(), pid, true);
    // Planning again can use the same outputs, as the refused commit marked none of them spent.
    std::vector<tools::wallet2::pending_tx> ptxs = r.plan(t.dsts, t.extra);
    ASSERT_EQ(1u, ptxs.size());
    tools::wallet2::pending_tx &ptx = ptxs[0];
    EXPECT_EQ(hw::device::NONE, r.w->m_account.get_device().get_mode());
    const cryptonote::blobdata blob = cryptonote::tx_to_blob(ptx.tx);
    // The fee has to be the one due for the finished bytes at their real size, not an estimate
    // made before the build.
    EXPECT_EQ(tools::detail::fee_for_built_tx(true, ptx.tx, blob.size(), r.w->get_base_fee(0),
                                              r.w->get_fee_quantization_mask()),
              ptx.fee);
    ASSERT_EQ(2u, ptx.dests.size());

    // Cleared after the two refused submissions above, so that the count of 1 below is that of the
    // commit alone.
    r.client.clear_log();
    common_test::log_records logs("*:WARNING,wallet.wallet2:INFO", {"wallet.wallet2"});
    r.w->commit_tx(ptxs);
    const crypto::hash txid = cryptonote::get_transaction_hash(ptx.tx);
    const std::string hash_hex = larch::to_hex::string(larch::as_byte_span(txid));

    // Exactly the blob went out, once.
    const std::vector<wallet_node_test::sent_tx> sent = wallet_node_test::sent_txs(r.client);
    ASSERT_EQ(1u, sent.size());
    // The quotes are part of the search, so the field must hold the whole blob and nothing beside
    // it.
    EXPECT_NE(std::string::npos, sent[0].body.find("\"" + larch::to_hex::string(larch::strspan<std::uint8_t>(blob)) + "\""));
    EXPECT_EQ("OK", sent[0].rpc_status);

    for (size_t idx : ptx.selected_transfers)
      EXPECT_TRUE(r.w->m_transfers[idx].m_spent) << idx;
    ASSERT_EQ(1u, r.w->m_unconfirmed_txs.count(txid));
    EXPECT_EQ(ptx.change_dts.amount, r.w->m_unconfirmed_txs[txid].m_change);
    ASSERT_EQ(1u, r.w->m_tx_keys.count(txid));
    EXPECT_TRUE(r.w->m_tx_keys[txid] == ptx.tx_key);

    bool logged = false;
    for (const auto &rec : logs.take())
      if (rec.message.rfind("Transaction successfully sent. <<" + hash_hex + ">>\n", 0) == 0)
      {
        logged = true;
        EXPECT_EQ(el::Level::Info, rec.level);
        EXPECT_NE(std::string::npos, rec.message.find("\nCommission: " + cryptonote::print_money(ptx.fee) +
                                                      " (dust sent to dust addr: " + cryptonote::print_money(0) +
                                                      ")\nBalance: "));
        EXPECT_NE(std::string::npos, rec.message.find("\nUnlocked: "));
        EXPECT_NE(std::string::npos,
                  rec.message.find("\nPlease, wait for confirmation for your balance to be unlocked."));
      }
    EXPECT_TRUE(logged);

    r.client.mine(1, wallet_node_test::address_text(random_address()));
    bob->refresh(true);
    crypto::hash long_pid = crypto::null_hash;
    std::memcpy(long_pid.data, pid.data, sizeof(pid.data));
    std::list<tools::wallet2::payment_details> payments;
    bob->get_payments(long_pid, payments);
    ASSERT_EQ(1u, payments.size());
    // Of 1000000000000 bob gets 997500000000: the 1/400 share went to the treasury.
    EXPECT_EQ(amount - amount / 400, payments.front().m_amount);
    EXPECT_EQ(txid, payments.front().m_tx_hash);
  }
}

TEST(wallet2_planner, destinations_split_subtract_and_refuse_as_the_rules_say)
{
  planner_rig r;
  const account_public_address to = random_address();

  dests_t twenty;
  for (int i = 0; i < 20; ++i)
    twenty.push_back(dest(coin / 100, random_address()));
  std::vector<tools::wallet2::pending_tx> ptxs = r.plan(twenty);
  ASSERT_EQ(2u, ptxs.size());
  size_t paid = 0;
  // A transaction takes up to 15 destinations, so 20 need two. The sum of 20 would be off if one
  // were lost or split over both.
  for (const auto &p : ptxs)
  {
    EXPECT_LE(p.dests.size(), 15u);
    paid += p.dests.size();
  }
  EXPECT_EQ(20u, paid);

  EXPECT_EQ("subtractfeefrom transfers cannot be split over multiple transactions yet",
            thrown_text([&] { r.plan(twenty, {}, {0}); }));
  const dests_t three{dest(coin / 10, to), dest(coin / 10, random_address()), dest(coin / 10, random_address())};
  EXPECT_EQ("subtractfeefrom: bad index: 3 (indexes are 0-based)", thrown_text([&] { r.plan(three, {}, {3}); }));

  // Fee subtraction: from D1 only, and in equal shares over all three.
  struct case_t
  {
    std::set<uint32_t> subtract;
  } cases[] = {{{1}}, {{0, 1, 2}}};
  for (const case_t &c : cases)
  {
    ptxs = r.plan(three, {}, c.subtract);
    ASSERT_EQ(1u, ptxs.size());
    const auto &p = ptxs[0];
    ASSERT_EQ(3u, p.dests.size());
    // The expected amounts follow the sharing rule of the planned record: with n positions the
    // first `fee % n` of them pay one unit more. A fee of 100 over three would take 34, 33 and 33;
    // with one position it takes the whole fee.
    const uint64_t n = c.subtract.size();
    uint64_t taken = 0;
    for (size_t i = 0; i < 3; ++i)
    {
      uint64_t want = three[i].amount;
      if (c.subtract.count(static_cast<uint32_t>(i)))
      {
        const size_t rank = std::distance(c.subtract.begin(), c.subtract.find(static_cast<uint32_t>(i)));
        want -= p.fee / n + (rank < p.fee % n ? 1 : 0);
      }
      // Found by its spend key, as the built transaction need not list the destinations in the
      // order given.
      const auto it = std::find_if(p.dests.begin(), p.dests.end(), [&](const tx_destination_entry &d) {
        return d.addr.m_spend_public_key == three[i].addr.m_spend_public_key;
      });
      ASSERT_NE(p.dests.end(), it);
      EXPECT_EQ(want, it->amount) << i;
      taken += three[i].amount - it->amount;
    }
    EXPECT_EQ(p.fee, taken);
  }

  EXPECT_EQ("not enough money", thrown_text([&] { r.plan({dest(r.w->balance(0, false) + 1, to)}); }));
  EXPECT_EQ(hw::device::NONE, r.w->m_account.get_device().get_mode());
  // A block just mined to the wallet is locked.
  r.client.mine(1, wallet_node_test::address_text(r.w->get_address()));
  r.w->refresh(true);
  const uint64_t unlocked = r.w->unlocked_balance(0, false);
  // The mined reward must lift the balance above the payment asked next. A payment of `unlocked`
  // plus a thousandth of a coin is then covered by the balance and refused for the lock alone.
  ASSERT_GT(r.w->balance(0, false), unlocked + coin / 100);
  EXPECT_EQ("not enough unlocked money", thrown_text([&] { r.plan({dest(unlocked + coin / 1000, to)}); }));

  // Candidates capped to an amount range that the balance covers: those in
  // it run out before the payment is met, and the refusal logs what ran out;
  // a range that holds none leaves nothing to plan, which is no error.
  std::vector<uint64_t> usable;
  for (const tools::wallet2::transfer_details &td : r.w->m_transfers)
    if (!td.m_spent && !td.m_frozen && td.m_subaddr_index.major == 0 && r.w->is_transfer_unlocked(td))
      usable.push_back(td.amount());
  ASSERT_FALSE(usable.empty());
  std::sort(usable.begin(), usable.end());
  const uint64_t smallest = usable.front();
  // What the outputs of the smallest amount hold together. One unit more than this cannot be met
  // from them, while the unlocked balance has to exceed it so that the refusal is not one for lack
  // of money.
  const uint64_t in_range = smallest * static_cast<uint64_t>(std::count(usable.begin(), usable.end(), smallest));
  ASSERT_LT(in_range + coin / 100, unlocked) << "the fixture's smallest outputs hold the whole balance";
  struct range_case
  {
    const char *what;
    // Both limits are inclusive: with the smallest amount at both ends exactly the outputs of that
    // amount stay candidates. One above the largest amount leaves none.
    uint64_t below, above;
    const char *refusal;
    const char *logged_check;
  } ranges[] = {
      {"the outputs in range run out", smallest, smallest, "tx not possible",
       "unused_transfers_indices->empty() && unused_dust_indices->empty(). THROW EXCEPTION: error::tx_not_possible"},
      {"no output in range", usable.back() + 1, std::numeric_limits<uint64_t>::max(), "(nothing thrown)", nullptr},
  };
  for (const range_case &c : ranges)
  {
    r.w->ignore_outputs_below(c.below);
    r.w->ignore_outputs_above(c.above);
    // Starts with one element, so that an empty list afterwards proves that the plan returned and
    // returned nothing.
    std::vector<tools::wallet2::pending_tx> planned{tools::wallet2::pending_tx{}};
    common_test::log_records logs("*:ERROR", {"wallet.wallet2"});
    EXPECT_EQ(c.refusal, thrown_text([&] { planned = r.plan({dest(in_range + 1, to)}); })) << c.what;
    std::vector<std::string> checks;
    for (const common_test::record &rec : logs.take())
      if (rec.category == "wallet.wallet2" && rec.message.find("THROW EXCEPTION") != std::string::npos)
        checks.push_back(rec.message);
    EXPECT_EQ(c.logged_check ? std::vector<std::string>{c.logged_check} : std::vector<std::string>{}, checks)
        << c.what;
    if (!c.logged_check)
    {
      EXPECT_TRUE(planned.empty()) << c.what;
    }
    EXPECT_EQ(hw::device::NONE, r.w->m_account.get_device().get_mode()) << c.what;
  }
  // The limits are settings of the wallet and outlast a plan, so they are opened again to their
  // full range.
  r.w->ignore_outputs_above(std::numeric_limits<uint64_t>::max());
  r.w->ignore_outputs_below(0);
}

TEST(wallet2_commit, refusals_record_nothing_and_a_bad_index_sends_nothing)
{
  planner_rig r;
  std::vector<tools::wallet2::pending_tx> ptxs = r.plan({dest(coin / 10, random_address())});
  ASSERT_EQ(1u, ptxs.size());
  const crypto::hash txid = cryptonote::get_transaction_hash(ptxs[0].tx);
  // Checked after each refusal, because the same set is sent again further down and has to be
  // found as it was.
  const auto nothing_recorded = [&] {
    EXPECT_EQ(0u, r.w->m_unconfirmed_txs.count(txid));
    for (size_t idx : ptxs[0].selected_transfers)
      EXPECT_FALSE(r.w->m_transfers[idx].m_spent);
  };

  // A bad index goes nowhere.
  {
    std::vector<tools::wallet2::pending_tx> bad = ptxs;
    // One past the last index, the smallest that is out of range. The check has to come before the
    // request, as the count of calls shows.
    bad[0].selected_transfers.push_back(r.w->m_transfers.size());
    r.client.clear_log();
    EXPECT_EQ("Bad output index in selected transfers: " + std::to_string(r.w->m_transfers.size()),
              thrown_text([&] { r.w->commit_tx(bad); }));
    EXPECT_EQ(0u, r.client.calls_to("/sendrawtransaction"));
    nothing_recorded();
  }

  // The node's answer bent: "Failed" with two flags, then "BUSY".
  for (const char *field : {"status", "double_spend", "fee_too_low"})
  {
    // The status is text and the two flags are booleans, so they need overrides of different
    // types.
    if (std::string(field) == "status")
    {
      wallet_node_test::override_with<std::string> o{"/sendrawtransaction", "", 1, field, "Failed"};
      r.client.call("override", o);
    }
    else
    {
      wallet_node_test::override_with<bool> o{"/sendrawtransaction", "", 1, field, true};
      r.client.call("override", o);
    }
  }
  // Caught by its type and not through `thrown_text`, because the flags are in `reason()` and not
  // in `what()`.
  try
  {
    r.w->commit_tx(ptxs);
    ADD_FAILURE() << "accepted";
  }
  catch (const tools::error::tx_rejected &e)
  {
    EXPECT_EQ("transaction was rejected by daemon", std::string(e.what()));
    EXPECT_EQ("double spend, fee too low", e.reason());
  }
  nothing_recorded();

  r.client.rule("fail", "/sendrawtransaction", 1, "busy");
  EXPECT_EQ("daemon is busy", thrown_text([&] { r.w->commit_tx(ptxs); }));
  nothing_recorded();

  // A signed set's stand-in key, the scalar 1, is no key of the transaction.
  ptxs[0].tx_key = crypto::secret_key{};
  // The number is stored with its lowest byte first, so a 1 here and zeros after it is the scalar
  // 1.
  ptxs[0].tx_key.data[0] = 1;
  // The node accepts now, which shows that the earlier refusals used nothing up. The transfer is
  // recorded, its keys are not.
  r.w->commit_tx(ptxs);
  EXPECT_EQ(1u, r.w->m_unconfirmed_txs.count(txid));
  EXPECT_EQ(0u, r.w->m_tx_keys.count(txid));
  EXPECT_EQ(0u, r.w->m_additional_tx_keys.count(txid));
}

TEST(wallet2_planner, device_plans_in_mode_2_builds_in_mode_1_and_is_left_in_mode_0_on_every_exit)
{
  planner_rig r;
  mode_spy spy;
  // Kept to be put back at the end: `spy` is local and goes before the wallet, which must not be
  // left pointing at it.
  hw::device &original = r.w->m_account.get_device();
  r.w->m_account.set_device(spy);
  const account_public_address to = random_address();

  // Only outputs of exactly one amount remain candidates, and they cannot pay
  // one unit more than they hold, though the balance could.
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  for (const auto &td : r.w->m_transfers)
    if (!td.m_spent && td.is_rct() && r.w->is_transfer_unlocked(td) && td.m_subaddr_index.major == 0)
      smallest = std::min(smallest, td.amount());
  uint64_t of_that_amount = 0;
  for (const auto &td : r.w->m_transfers)
    if (!td.m_spent && td.is_rct() && r.w->is_transfer_unlocked(td) && td.amount() == smallest &&
        td.m_subaddr_index.major == 0)
      of_that_amount += smallest;
  // Without this margin the plan could be refused for lack of money before the candidates were
  // tried.
  ASSERT_GT(r.w->unlocked_balance(0, false), of_that_amount + coin);

  struct case_t
  {
    const char *name;
    // `undo` runs right after the plan and before the checks, so that a setting or a node rule
    // does not reach the next case.
    std::function<void()> setup, undo;
    dests_t dsts;
    std::string refusal;    // empty: planned
    bool trial_builds_made; // some build ran before the refusal
  } cases[] = {
      {"planned", [] {}, [] {}, {dest(coin / 10, to)}, "", true},
      {"refused before planning", [] {}, [] {}, {dest(r.w->balance(0, false) + 1, to)}, "not enough money", false},
      {"candidates run out: strictly tx not possible",
       [&] {
         r.w->ignore_outputs_above(smallest);
         r.w->ignore_outputs_below(smallest);
       },
       [&] {
         r.w->ignore_outputs_above(std::numeric_limits<uint64_t>::max());
         r.w->ignore_outputs_below(0);
       },
       {dest(of_that_amount + 1, to)}, "tx not possible", false},
      {"the ring fetch fails in a trial", [&] { r.client.rule("fail", "/get_outs.bin", 0, "http_500"); },
       [&] { r.client.call("reset"); }, {dest(coin / 10, to)}, "*", false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    spy.modes_set.clear();
    spy.build_modes.clear();
    c.setup();
    std::vector<tools::wallet2::pending_tx> ptxs;
    const std::string refusal = thrown_text([&] { ptxs = r.plan(c.dsts); });
    c.undo();
    if (c.refusal.empty())
    {
      ASSERT_EQ("(nothing thrown)", refusal);
      // Every trial in mode 2, then one final build per transaction in mode 1.
      ASSERT_GT(spy.build_modes.size(), ptxs.size());
      // The last builds are the final ones, as many as there are transactions. With 1 transaction
      // and 4 builds, 0 to 2 must be trials in mode 2 and 3 the real build.
      const size_t trials = spy.build_modes.size() - ptxs.size();
      for (size_t i = 0; i < spy.build_modes.size(); ++i)
        EXPECT_EQ(i < trials ? hw::device::TRANSACTION_CREATE_FAKE : hw::device::TRANSACTION_CREATE_REAL,
                  spy.build_modes[i])
            << i;
      // The mode is switched once per phase and not per build, however many trials there are.
      EXPECT_EQ((std::vector<hw::device::device_mode>{hw::device::TRANSACTION_CREATE_FAKE,
                                                      hw::device::TRANSACTION_CREATE_REAL, hw::device::NONE}),
                spy.modes_set);
    }
    else
    {
      // A "*" accepts whatever text the failed fetch gives, as long as something was thrown.
      if (c.refusal != "*")
        EXPECT_EQ(c.refusal, refusal);
      else
        EXPECT_NE("(nothing thrown)", refusal);
      for (hw::device::device_mode m : spy.build_modes)
        EXPECT_EQ(hw::device::TRANSACTION_CREATE_FAKE, m);
      EXPECT_EQ(c.trial_builds_made, !spy.build_modes.empty());
      ASSERT_FALSE(spy.modes_set.empty());
      EXPECT_EQ(hw::device::NONE, spy.modes_set.back());
      for (hw::device::device_mode m : spy.modes_set)
        EXPECT_NE(hw::device::TRANSACTION_CREATE_REAL, m);
    }
    EXPECT_EQ(hw::device::NONE, spy.get_mode());
    // The lock was given back: another user can take it at once.
    ASSERT_TRUE(spy.try_lock());
    spy.unlock();
  }
  r.w->m_account.set_device(original);
}

// Blocks of version 3 carry no RingCT: the planner's final build is the
// older builder's, its payments cut into one output per decimal digit.
TEST(wallet2_planner, below_the_ringct_fork_transfers_are_version_1_with_digit_outputs)
{
  // Eighty blocks only to unlock coinbase outputs: the in-memory chain makes
  // them without the core's proof of work.
  wallet_node_test::node_process node(wallet_node_test::memory_node({"--major-version", "3"}));
  wallet_node_test::control_client client(node);
  std::unique_ptr<tools::wallet2> w = wallet_node_test::mining_wallet(node, client, 80);

  const account_public_address to = random_address();
  // Thirteen digits with one 0 among them, so the payment is cut into 12 outputs: 1000000000000,
  // 200000000000 and so on down to 3.
  const uint64_t amount = 1234567890123ull;
  std::vector<tools::wallet2::pending_tx> ptxs = w->create_transactions_2({dest(amount, to)}, 0, 0, {}, 0, {}, {});
  ASSERT_EQ(1u, ptxs.size());
  const tools::wallet2::pending_tx &ptx = ptxs[0];
  EXPECT_EQ(1u, ptx.tx.version);
  EXPECT_FALSE(ptx.construction_data.use_rct);
  uint64_t in = 0;
  // Amounts of version 1 stand in the transaction in the clear, so inputs against outputs plus fee
  // can be checked from the outside.
  ASSERT_TRUE(cryptonote::get_inputs_money_amount(ptx.tx, in));
  EXPECT_EQ(in, cryptonote::get_outs_money_amount(ptx.tx) + ptx.fee);
  for (const cryptonote::tx_out &o : ptx.tx.vout)
    EXPECT_TRUE(cryptonote::is_valid_decomposed_amount(o.amount)) << o.amount;
  // 1.234567890123: one output per non-zero digit to the payee, at least.
  EXPECT_GE(ptx.tx.vout.size(), 12u);
  for (const cryptonote::tx_destination_entry &d : ptx.construction_data.splitted_dsts)
    EXPECT_TRUE(cryptonote::is_valid_decomposed_amount(d.amount)) << d.amount;
}

// The light-wallet server takes the transaction instead of the daemon; the
// indices are checked before it is asked.
TEST(wallet2_commit, light_wallet_path_submits_the_blob_and_records_it_once_taken)
{
  light_wallet_test::light_wallet_rig lw;
  tx_test::wallet sender;
  // Built by a wallet that has nothing to do with the committing one: `commit_tx` is given the
  // finished transaction and does not need to have made it.
  const cryptonote::transaction tx = wallet_test::payment_of(
      sender, {{{0, 0}, coin}}, [&](const cryptonote::subaddress_index &) { return random_address(); }, {}, coin / 100,
      3, 1000);
  tools::wallet2::transfer_details td;
  td.m_amount = 2 * coin;
  td.m_key_image = rct::rct2ki(rct::scalarmultBaseKey(rct::skGen()));
  td.m_key_image_known = true;
  // The one owned output, at index 0, which `selected_transfers` points at; the key image is
  // entered under the same index. Index 1 is then the smallest bad one.
  lw.w->m_transfers.push_back(td);
  lw.w->m_key_images[td.m_key_image] = 0;

  tools::wallet2::pending_tx ptx;
  ptx.tx = tx;
  ptx.fee = coin / 100;
  ptx.selected_transfers = {0};
  const crypto::hash txid = cryptonote::get_transaction_hash(tx);
  const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);
  // Counts from the start of the test, since the server's requests are not cleared between cases.
  // That is why `sent` runs 0, 1, 1, 1, 2: the two cases stopped by the wallet add nothing to the
  // refused submission before them.
  const auto submissions = [&] {
    size_t n = 0;
    for (const net_test::http_request &req : lw.server.requests())
      if (req.target == "/submit_raw_tx")
      {
        ++n;
        EXPECT_NE(std::string::npos,
                  req.body.find("\"" + larch::to_hex::string(larch::strspan<std::uint8_t>(blob)) + "\""));
      }
    return n;
  };

  struct case_t
  {
    const char *name;
    std::vector<size_t> selected;
    std::string status;
    std::string refusal;
    size_t sent;
    bool offline = false;
    bool remote_plain = false; // the server counts as off this machine, with TLS switched off
  } cases[] = {
      {"a bad index sends nothing", {0, 1}, "success", "Bad output index in selected transfers: 1", 0},
      {"a refusal records nothing", {0}, "failed", "transaction was rejected by daemon", 1},
      // The request carries the view key, as every other one to the server.
      {"offline, nothing is sent", {0}, "success", "no connection to daemon", 1, true},
      {"a server off this machine without TLS is not sent the view key", {0}, "success", "no connection to daemon", 1,
       false, true},
      {"taken", {0}, "success", "", 2},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    {
      // The replies are shared with the server that answers from them, so they are changed under
      // their lock.
      const std::lock_guard<std::mutex> guard(lw.replies.lock);
      lw.replies.submit.status = c.status;
    }
    ptx.selected_transfers = c.selected;
    std::vector<tools::wallet2::pending_tx> ptxs{ptx};
    // Only the flags: the connection stays up, so that nothing but the
    // wallet's own checks can keep the request from going out.
    lw.w->m_offline = c.offline;
    // Saved to be put back with the flag before the checks, as the next case expects the route and
    // the wallet to be usable.
    const tools::light_wallet_rpc::server_route route = lw.w->m_light_wallet_route;
    if (c.remote_plain)
      lw.w->m_light_wallet_route = {false, true};
    EXPECT_EQ(c.refusal.empty() ? "(nothing thrown)" : c.refusal, thrown_text([&] { lw.w->commit_tx(ptxs); }));
    lw.w->m_offline = false;
    lw.w->m_light_wallet_route = route;
    EXPECT_EQ(c.sent, submissions());
    EXPECT_EQ(c.refusal.empty() ? 1u : 0u, lw.w->m_unconfirmed_txs.count(txid));
    // The accepted case has to stay last, because from then on the record and the spent mark are
    // there and the checks for their absence would fail.
    EXPECT_EQ(c.refusal.empty(), lw.w->m_transfers[0].m_spent);
  }
}

TEST(wallet2_planner, edge_cases_of_candidates_and_destinations)
{
  planner_rig r;
  const account_public_address to = random_address();
  const uint64_t unlocked = r.w->unlocked_balance(0, false);

  // Two outputs far below any fee, one of them spent: each is named as
  // ignored, the spent one too.
  tools::wallet2::transfer_details tiny;
  tiny.m_amount = 1;
  tiny.m_spent = true;
  // Its index is taken before it is added, as the log names outputs by index.
  const size_t spent_tiny = r.w->m_transfers.size();
  r.w->m_transfers.push_back(tiny);
  tiny.m_spent = false;
  tiny.m_key_image = rct::rct2ki(rct::scalarmultBaseKey(rct::skGen()));
  const size_t unspent_tiny = r.w->m_transfers.size();
  r.w->m_transfers.push_back(tiny);

  dests_t twenty_too_large;
  // Each asks for the whole unlocked balance, so twenty together are far beyond it. That the
  // refusal speaks of the subtraction shows which check comes first.
  for (int i = 0; i < 20; ++i)
    twenty_too_large.push_back(dest(unlocked, random_address()));

  struct case_t
  {
    const char *name;
    std::function<void()> setup, undo;
    dests_t dsts;
    std::set<uint32_t> subtract;
    size_t transactions;
    size_t outputs; // of the first transaction; 0: not checked
    std::string refusal;
  } cases[] = {
      {"every candidate outside the range: nothing, and no error",
       [&] { r.w->ignore_outputs_above(1); },
       [&] { r.w->ignore_outputs_above(std::numeric_limits<uint64_t>::max()); }, {dest(coin / 10, to)}, {}, 0, 0, ""},
      {"one destination with change: two outputs", [] {}, [] {}, {dest(coin / 10, to)}, {}, 1, 2, ""},
      {"twenty with subtraction are refused before the balance is looked at", [] {}, [] {}, twenty_too_large, {0}, 0,
       0, "subtractfeefrom transfers cannot be split over multiple transactions yet"},
      {"a subtraction position past the list", [] {}, [] {}, {dest(coin / 10, to)}, {1}, 0, 0,
       "subtractfeefrom: bad index: 1 (indexes are 0-based)"},
      {"a zero amount", [] {}, [] {}, {dest(coin / 10, to), dest(0, to)}, {}, 0, 0, "destination amount is zero"},
      {"no destination", [] {}, [] {}, {}, {}, 0, 0, "transaction has no destination"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::log_records logs("*:WARNING,wallet.wallet2:DEBUG,net.http:ERROR", {"wallet.wallet2", "net.http"});
    c.setup();
    std::vector<tools::wallet2::pending_tx> ptxs;
    const std::string refusal = thrown_text([&] { ptxs = r.plan(c.dsts, {}, c.subtract); });
    c.undo();
    EXPECT_EQ(c.refusal.empty() ? "(nothing thrown)" : c.refusal, refusal);
    EXPECT_EQ(c.transactions, ptxs.size());
    if (c.outputs)
    {
      EXPECT_EQ(c.outputs, ptxs.at(0).tx.vout.size());
    }
    // A refused plan may end before the candidates are walked, so the log lines are asked of the
    // planned cases alone.
    if (!c.refusal.empty())
      continue;
    size_t ignored_tiny = 0;
    for (const auto &rec : logs.take())
      for (size_t idx : {spent_tiny, unspent_tiny})
        if (rec.message.rfind("Ignoring output " + std::to_string(idx) + " of amount " +
                                  cryptonote::print_money(1) + " which is below fractional threshold ",
                              0) == 0)
          ++ignored_tiny;
    EXPECT_EQ(2u, ignored_tiny);
  }
}

namespace
{
  // The wallet's spendable outputs in account 0, by height, where one block
  // holds only one of them, and the outputs of a block holding two from
  // different transactions.
  struct spendable_by_height
  {
    explicit spendable_by_height(tools::wallet2 &w)
    {
      // Sorted by height, so `alone.begin()` is the lowest lone output and `same_block` comes from
      // the lowest block that fits.
      std::map<uint64_t, std::vector<size_t>> at;
      for (size_t i = 0; i < w.m_transfers.size(); ++i)
      {
        const tools::wallet2::transfer_details &td = w.m_transfers[i];
        if (!td.m_spent && !td.m_frozen && td.is_rct() && w.is_transfer_unlocked(td) && td.m_subaddr_index.major == 0)
          at[td.m_block_height].push_back(i);
      }
      for (const auto &h : at)
      {
        if (h.second.size() == 1)
          alone[h.first] = h.second[0];
        else if (same_block.empty() && w.m_transfers[h.second[0]].m_txid != w.m_transfers[h.second[1]].m_txid)
          same_block = {h.second[0], h.second[1]};
      }
    }

    std::map<uint64_t, size_t> alone;
    // Either empty or exactly two indexes; a test has to check before using it.
    std::vector<size_t> same_block;
  };

  // Freezes every output of the wallet but `kept` for one scope.
  struct only_spendable
  {
    only_spendable(tools::wallet2 &w, const std::vector<size_t> &kept) : w(w)
    {
      for (size_t i = 0; i < w.m_transfers.size(); ++i)
      {
        saved.push_back(w.m_transfers[i].m_frozen);
        // This also frees an output in `kept` that was frozen before; the destructor gives it its
        // old flag back.
        w.m_transfers[i].m_frozen = std::find(kept.begin(), kept.end(), i) == kept.end();
      }
    }
    ~only_spendable()
    {
      // Goes by the saved flags, so outputs the wallet gained in the meantime are not touched.
      for (size_t i = 0; i < saved.size(); ++i)
        w.m_transfers[i].m_frozen = saved[i];
    }

    tools::wallet2 &w;
    std::vector<bool> saved;
  };

  bool any_line_starting(const std::vector<common_test::record> &records, const std::string &start)
  {
    // Searching backwards from position 0 can match at the start alone, so this is a test for a
    // prefix.
    for (const auto &rec : records)
      if (rec.message.rfind(start, 0) == 0)
        return true;
    return false;
  }
}

// One output pays the transfer; a second is added only while enough large
// outputs stay for later transfers and when it tells nothing about the
// first one's owner.
TEST(wallet2_planner, a_second_input_is_added_only_with_large_outputs_to_spare_and_unrelated_to_the_first)
{
  planner_rig r;
  const spendable_by_height outputs(*r.w);
  ASSERT_FALSE(outputs.alone.empty());
  ASSERT_EQ(2u, outputs.same_block.size());
  const uint64_t base = outputs.alone.begin()->first;
  // The lone outputs at these heights above the lowest one. The first listed
  // has the lowest index of those kept, so it is the one preferred to pay
  // the transfer alone, and the first input.
  const auto at = [&](std::vector<uint64_t> offsets) {
    // A missing height throws with its number, so a changed fixture shows up here and not as a
    // puzzling result in one of the cases.
    std::vector<size_t> kept;
    for (uint64_t o : offsets)
    {
      const auto it = outputs.alone.find(base + o);
      if (it == outputs.alone.end())
        throw std::runtime_error("no lone output at height " + std::to_string(base + o));
      kept.push_back(it->second);
    }
    return kept;
  };
  const std::string few_left = "Second output was not strictly needed, and we're running out of outputs above ";
  const std::string related = "Second output was not strictly needed, and relatedness ";

  struct case_t
  {
    const char *name;
    // Outputs of at least `min_value` are counted without the first input, and `min_count` of them
    // must be there. With the defaults of 2 coins and 5, six kept outputs leave five and the
    // second input is added; five kept leave four and it is not. With a value set and a count of 0
    // this rule refuses nothing, and relatedness decides.
    uint64_t min_value;
    uint32_t min_count;
    std::vector<size_t> kept;
    bool added;
    std::string refusal; // the line that says why, when not added
  } cases[] = {
      // Both settings 0: 2 coins and 5 outputs.
      {"defaults: five outputs of 2 coins left, the pick among them", 0, 0, at({0, 22, 23, 24, 25, 26}), true, ""},
      {"defaults: four left", 0, 0, at({0, 22, 23, 24, 25}), false, few_left + cryptonote::print_money(2 * coin)},
      {"defaults: five left, all within nine blocks", 0, 0, at({0, 1, 2, 3, 4, 5}), false, related + "0.2"},
      // One setting given: the other is taken as it is.
      {"a count alone: every output is worth at least 0", 0, 1, at({0, 22}), true, ""},
      {"a value alone, below the pick: a count of 0 never refuses", coin, 0, at({0, 22}), true, ""},
      {"a value alone, above the pick: nothing is counted", 100 * coin, 0, at({0, 22}), true, ""},
      {"a count above what is left", coin, 3, at({0, 22, 23}), false, few_left + cryptonote::print_money(coin)},
      // The count out of the way: relatedness alone decides.
      {"the same block, another transaction", 100 * coin, 0, outputs.same_block, false, related + "0.9"},
      {"the next block", 100 * coin, 0, at({1, 2}), false, related + "0.8"},
      {"nine blocks apart", 100 * coin, 0, at({0, 9}), false, related + "0.2"},
      {"ten blocks apart", 100 * coin, 0, at({0, 10}), true, ""},
      {"the least related of several", 100 * coin, 0, at({0, 1, 5, 10, 22}), true, ""},
      {"all of several related", 100 * coin, 0, at({0, 1, 5, 9}), false, related + "0.2"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Held for the round: its destructor restores the frozen flags before the next case picks its
    // own outputs.
    const only_spendable frozen(*r.w, c.kept);
    r.w->set_min_output_value(c.min_value);
    r.w->set_min_output_count(c.min_count);
    common_test::log_records logs("*:WARNING,wallet.wallet2:DEBUG,net.http:ERROR", {"wallet.wallet2", "net.http"});
    const std::vector<tools::wallet2::pending_tx> ptxs = r.plan({dest(coin, random_address())});
    const std::vector<common_test::record> lines = logs.take();
    r.w->set_min_output_value(0);
    r.w->set_min_output_count(0);
    ASSERT_EQ(1u, ptxs.size());
    // The built transaction orders its inputs by key image.
    const std::vector<size_t> &inputs = ptxs[0].selected_transfers;
    EXPECT_EQ(inputs.size(), ptxs[0].tx.vin.size());
    const size_t first_index = c.kept.front();
    ASSERT_EQ(1, std::count(inputs.begin(), inputs.end(), first_index));
    if (!c.added)
    {
      EXPECT_EQ(1u, inputs.size());
      EXPECT_TRUE(any_line_starting(lines, c.refusal)) << c.refusal;
      continue;
    }
    // The second is the smallest of the least related to the first.
    ASSERT_EQ(2u, inputs.size());
    // The pair can come in either order, so the second is whichever is not the first one kept.
    const size_t second_index = inputs[0] == first_index ? inputs[1] : inputs[0];
    const tools::wallet2::transfer_details &first = r.w->m_transfers[first_index];
    // The expected pick is worked out again from the wallet's own relatedness: the lowest value
    // found, which must be 0 for a second input to be taken, and then the smallest amount at that
    // value.
    float least = 1.0f;
    for (size_t i : c.kept)
      if (i != first_index)
        least = std::min(least, r.w->get_output_relatedness(first, r.w->m_transfers[i]));
    EXPECT_EQ(0.0f, least);
    uint64_t smallest = std::numeric_limits<uint64_t>::max();
    for (size_t i : c.kept)
      if (i != first_index && r.w->get_output_relatedness(first, r.w->m_transfers[i]) == least)
        smallest = std::min(smallest, r.w->m_transfers[i].amount());
    EXPECT_EQ(smallest, r.w->m_transfers[second_index].amount());
    EXPECT_FALSE(any_line_starting(lines, "Second output was not strictly needed"));
  }
}

// A transfer whose planner takes a second input after a trial build with the
// first alone. Each draw puts the real output among fresh candidates, so two
// draws for one input would give it away where they overlap: the first input
// keeps its first ring through every build, and the node is asked for the
// candidates of each input once.
TEST(wallet2_planner, an_input_keeps_the_ring_first_drawn_for_it_through_every_build_of_a_transfer)
{
  planner_rig r;
  const spendable_by_height outputs(*r.w);
  ASSERT_FALSE(outputs.alone.empty());
  // Ten blocks apart: unrelated, so the second is added.
  const auto later = outputs.alone.lower_bound(outputs.alone.begin()->first + 10);
  ASSERT_NE(outputs.alone.end(), later);
  const std::vector<size_t> kept{outputs.alone.begin()->second, later->second};
  const only_spendable frozen(*r.w, kept);
  // No output counts as large, so none is kept back for later transfers.
  r.w->set_min_output_value(100 * coin);
  r.client.clear_log();
  common_test::log_records logs("*:WARNING,wallet.wallet2:DEBUG,net.http:ERROR", {"wallet.wallet2", "net.http"});
  const std::vector<tools::wallet2::pending_tx> ptxs = r.plan({dest(coin, random_address())});
  const std::vector<common_test::record> lines = logs.take();
  r.w->set_min_output_value(0);
  ASSERT_EQ(1u, ptxs.size());
  ASSERT_EQ(2u, ptxs[0].selected_transfers.size());

  // Every build logs its inputs' rings in the order the planner took them,
  // after the line that opens it.
  std::vector<std::vector<std::string>> builds;
  // Splits the log into builds: an opening line starts a new list, and the amount lines after it
  // add the ring of one input. Amount lines before the first opening line are passed over. The
  // text from the indexes on is kept, as that is what must not change.
  for (const common_test::record &rec : lines)
  {
    if (rec.message.rfind("transfer_selected_rct: starting with fee ", 0) == 0)
      builds.emplace_back();
    else if (rec.message.rfind("amount=", 0) == 0 && !builds.empty())
      builds.back().push_back(rec.message.substr(rec.message.find(", indexes: ")));
  }
  // A trial with one input, a trial with two and the final build make three at the least.
  ASSERT_GE(builds.size(), 3u);
  ASSERT_EQ(1u, builds.front().size()) << "no trial with the first input alone";
  ASSERT_EQ(2u, builds.back().size());
  for (size_t b = 0; b < builds.size(); ++b)
    EXPECT_EQ(builds.front().front(), builds[b].front()) << "build " << b;

  // 75 candidates for a RingCT input at ring size 16, for each input once,
  // its own output among them.
  const std::vector<cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request> requests =
      wallet_node_test::get_outs_requests(r.client);
  // Two inputs at 75 candidates make 150. Were an input's ring drawn again in a later build, its
  // candidates would be asked for again and the count would be higher.
  std::vector<uint64_t> asked;
  for (const auto &req : requests)
    for (const cryptonote::get_outputs_out &o : req.outputs)
      asked.push_back(o.index);
  EXPECT_EQ(2u * 75u, asked.size());
  for (size_t idx : kept)
    EXPECT_NE(asked.end(), std::find(asked.begin(), asked.end(), r.w->m_transfers[idx].m_global_output_index))
        << idx;
}

// Spending starts in the subaddress with the largest unlocked balance, unless
// the preferred input lies in another one, which then comes first.
TEST(wallet2_planner, a_preferred_input_brings_its_subaddress_to_the_front)
{
  planner_rig r;
  const std::string miner = wallet_node_test::address_text(random_address());
  // Pays one of the wallet's own subaddresses; the flag has to go with the address, since it tells
  // the builder which kind it is.
  const auto to_self = [&](uint32_t minor, uint64_t amount) {
    tx_destination_entry d = dest(amount, r.w->get_subaddress({0, minor}));
    d.is_subaddress = true;
    return d;
  };
  // (0,1) gets 45 coins first, then (0,2) 50 and 40 in one transaction: the
  // smaller subaddress holds the lower-indexed output, and (0,2)'s two are
  // never a preferred pair, being of one transaction.
  for (const dests_t &pay : {dests_t{to_self(1, 45 * coin)}, dests_t{to_self(2, 50 * coin), to_self(2, 40 * coin)}})
  {
    std::vector<tools::wallet2::pending_tx> ptxs = r.plan(pay);
    ASSERT_EQ(1u, ptxs.size());
    r.w->commit_tx(ptxs);
    // Mined one by one, so that the outputs of the second payment come after that of the first.
    r.client.mine(1, miner);
  }
  // Ten more blocks bring the new outputs to the age at which they can be spent.
  r.client.mine(10, miner);
  r.w->refresh(true);
  const auto unlocked = r.w->unlocked_balance_per_subaddress(0, false);
  ASSERT_EQ(45 * coin, unlocked.at(1).first);
  ASSERT_EQ(90 * coin, unlocked.at(2).first);
  uint64_t largest_in_main = 0;
  for (const auto &td : r.w->m_transfers)
    if (!td.m_spent && td.m_subaddr_index == cryptonote::subaddress_index{0, 0})
      largest_in_main = std::max(largest_in_main, td.amount());
  // Keeps single outputs of the main subaddress below 40 coins, so none of them can pay 42 alone;
  // and it has to hold the most in sum, or the case over all subaddresses would not start there.
  ASSERT_LT(largest_in_main, 40 * coin);
  ASSERT_GT(unlocked.at(0).first, 200 * coin);

  struct case_t
  {
    const char *name;
    std::set<uint32_t> indices;
    // Compared with the single outputs of 45, 50 and 40 coins. None covers 55. For 15 the 45 does
    // and has the lowest index. For 45 the fee comes on top, which leaves the 50. For 42 the 45
    // does again, and pulls (0,1) ahead of the two larger subaddresses.
    uint64_t amount;
    bool preferred;
    uint32_t minor; // of every input
  } cases[] = {
      {"none preferred: (0,2) holds more than (0,1)", {1, 2}, 55 * coin, false, 2},
      {"(0,1)'s output alone covers it, and comes first", {1, 2}, 15 * coin, true, 1},
      {"(0,2)'s output alone covers it", {1, 2}, 45 * coin, true, 2},
      {"none preferred over all: the main subaddress holds most", {}, 75 * coin, false, 0},
      {"over all: (0,1) pulled from last place", {}, 42 * coin, true, 1},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::log_records logs("*:WARNING,wallet.wallet2:INFO,net.http:ERROR", {"wallet.wallet2", "net.http"});
    // Called directly, as `plan` has no way to name the subaddresses to spend from; an empty set
    // allows them all.
    const std::vector<tools::wallet2::pending_tx> ptxs =
        r.w->create_transactions_2({dest(c.amount, random_address())}, fake_outs, 0, {}, 0, c.indices, {});
    EXPECT_EQ(c.preferred, any_line_starting(logs.take(), "Found preferred rct inputs for rct tx: "));
    ASSERT_EQ(1u, ptxs.size());
    for (size_t idx : ptxs[0].selected_transfers)
      EXPECT_EQ((cryptonote::subaddress_index{0, c.minor}), r.w->m_transfers[idx].m_subaddr_index) << idx;
  }
}

}  // namespace wallet2_planner_test
