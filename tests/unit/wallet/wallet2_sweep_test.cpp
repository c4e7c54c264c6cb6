// Sweeps against the loopback test node: the treasury's share and its proof,
// relaying below and above the height from which nodes demand the proof,
// the device's modes, the picking of dust, and the choice of outputs by the
// entry points.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device_default.hpp"
#include "error_text.h"
#include "hex.h"
#include "nft/nft_config.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_sweep.h"
#include "wallet/wallet_errors.h"
#include "wallet2_proof_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_sweep_test
{
namespace
{
  using wallet_test::error_text;
  using proof_test::coin;
  constexpr size_t fake_outs = 15;

  std::string hex_of(const std::vector<uint8_t> &bytes)
  {
    return larch::to_hex::string(larch::span<const uint8_t>(bytes.data(), bytes.size()));
  }

  cryptonote::account_public_address treasury()
  {
    cryptonote::address_parse_info info;
    EXPECT_TRUE(cryptonote::get_account_address_from_str(info, cryptonote::MAINNET,
                                                         cryptonote::tvk_nft::fee_treasury_address));
    return info.address;
  }

  bool same(const cryptonote::account_public_address &a, const cryptonote::account_public_address &b)
  {
    return a.m_spend_public_key == b.m_spend_public_key && a.m_view_public_key == b.m_view_public_key;
  }

  // The software device, telling what the wallet asks of it.
  struct recording_device : hw::core::device_default
  {
    void lock() override
    {
      ++locks;
      device_default::lock();
    }
    void unlock() override
    {
      ++unlocks;
      device_default::unlock();
    }
    bool set_mode(device_mode m) override
    {
      modes.push_back(m);
      return device_default::set_mode(m);
    }
    unsigned locks = 0, unlocks = 0;
    std::vector<device_mode> modes;
  };

  uint64_t inputs_total(const tools::wallet2 &w, const tools::wallet2::pending_tx &ptx)
  {
    uint64_t total = 0;
    for (size_t i : ptx.selected_transfers)
      total += w.m_transfers[i].amount();
    return total;
  }

  // Outputs of `w` in one account, of at least `least`, unlocked.
  std::vector<size_t> unlocked_outputs(tools::wallet2 &w, uint32_t account, size_t count, uint64_t least = 0)
  {
    std::vector<size_t> out;
    for (size_t i = 0; i < w.m_transfers.size() && out.size() < count; ++i)
    {
      const auto &td = w.m_transfers[i];
      if (!td.m_spent && !td.m_frozen && td.m_subaddr_index.major == account && td.amount() >= least &&
          w.is_transfer_unlocked(td))
        out.push_back(i);
    }
    return out;
  }
}

TEST(wallet2_sweep_split, the_treasury_takes_a_four_hundredth_and_the_proof_says_so)
{
  const std::vector<uint8_t> caller{0x01, 0xaa};
  struct case_t
  {
    uint64_t sent;
    size_t outputs;
    std::vector<uint64_t> targets; // empty: refused
    uint64_t treasury;
    const char *nonce_hex; // the field the proof adds, after the caller's bytes
  } cases[] = {
      {4010, 3, {1334, 1333, 1333}, 10,
       "0223d60101" "0000000000000000" "0300000000000000" "0a00000000000000" "0000000000000000"},
      {4010, 1, {4000}, 10,
       "0223d60101" "0000000000000000" "0100000000000000" "0a00000000000000" "0000000000000000"},
      {400, 2, {200, 199}, 1,
       "0223d60101" "0000000000000000" "0200000000000000" "0000000000000000" "0000000000000000"},
      {399, 1, {}, 0, ""},
      {0, 2, {}, 0, ""},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.sent);
    if (c.targets.empty())
    {
      EXPECT_EQ("TVK fee proof requires receiver output and fee output",
                error_text([&] { tools::detail::split_sweep(c.sent, c.outputs, caller); }));
      continue;
    }
    const tools::detail::sweep_split split = tools::detail::split_sweep(c.sent, c.outputs, caller);
    EXPECT_EQ(c.targets, split.targets);
    EXPECT_EQ(c.treasury, split.treasury);
    EXPECT_EQ("01aa" + std::string(c.nonce_hex), hex_of(split.extra));
    // The trial's placeholder weighs what the proof does.
    EXPECT_EQ(split.extra.size(), tools::detail::extra_with_fee_proof(caller, 1, 0, c.outputs).size());
  }
  EXPECT_EQ(37u, tools::detail::extra_with_fee_proof({}, 1, 0, 3).size());
}

TEST(wallet2_sweep, sweeps_are_relayed_below_and_above_the_proof_height_and_pay_the_treasury)
{
  struct case_t
  {
    const char *name;
    std::vector<std::string> options;
    size_t outputs;
    size_t inputs;
  } cases[] = {
      {"below the proof height, one target", {}, 1, 1},
      // The core's consensus has the rule only from its fixed height, far
      // above the fixture: the in-memory chain applies it from any height.
      {"above the proof height, three targets", wallet_node_test::memory_node({"--fee-proof-height", "0"}), 3, 2},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options{"--fixture", wallet_node_test::fixture_dir()};
    options.insert(options.end(), c.options.begin(), c.options.end());
    wallet_node_test::node_process node(options);
    wallet_node_test::control_client client(node);
    std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(node, "alice");
    std::unique_ptr<tools::wallet2> bob = wallet_node_test::synced_fixture_wallet(node, "bob");
    const std::vector<size_t> inputs = unlocked_outputs(*alice, 0, c.inputs, coin / 100);
    ASSERT_EQ(c.inputs, inputs.size());

    recording_device dev;
    alice->m_account.set_device(dev);
    client.clear_log();
    std::vector<tools::wallet2::pending_tx> ptxs =
        alice->create_transactions_from(bob->get_address(), false, c.outputs, inputs, {}, fake_outs, 0, {});
    alice->m_account.set_device(hw::get_device("default"));
    ASSERT_EQ(1u, ptxs.size());
    const tools::wallet2::pending_tx &ptx = ptxs[0];

    // One lock for the whole call; trial, real, then none.
    EXPECT_EQ(1u, dev.locks);
    EXPECT_EQ(1u, dev.unlocks);
    EXPECT_EQ((std::vector<hw::device::device_mode>{hw::device::TRANSACTION_CREATE_FAKE,
                                                    hw::device::TRANSACTION_CREATE_REAL, hw::device::NONE}),
              dev.modes);
    // Rings are fetched once, at the trial; the rebuilds reuse them.
    EXPECT_EQ(1u, client.calls_to("/get_outs.bin"));

    // The targets, then the treasury; everything in is out or fee.
    ASSERT_EQ(c.outputs + 1, ptx.dests.size());
    EXPECT_EQ(c.outputs + 1, ptx.tx.vout.size()) << "no zero-change dummy";
    uint64_t receivers = 0;
    for (size_t i = 0; i < c.outputs; ++i)
    {
      EXPECT_TRUE(same(bob->get_address(), ptx.dests[i].addr));
      receivers += ptx.dests[i].amount;
    }
    const uint64_t share = ptx.dests[c.outputs].amount;
    EXPECT_TRUE(same(treasury(), ptx.dests[c.outputs].addr));
    const uint64_t sent = inputs_total(*alice, ptx) - ptx.fee;
    EXPECT_EQ(sent, receivers + share);
    EXPECT_EQ(sent / 400, share);
    EXPECT_EQ(0u, ptx.change_dts.amount);
    for (size_t i = 1; i < c.outputs; ++i)
      EXPECT_LE(ptx.dests[i].amount, ptx.dests[i - 1].amount);

    // The relayed extra proves exactly this split.
    const std::vector<uint8_t> proof = tools::detail::extra_with_fee_proof({}, receivers, share, c.outputs);
    const std::string extra_hex = hex_of(ptx.tx.extra);
    EXPECT_NE(std::string::npos, extra_hex.find(hex_of(proof))) << extra_hex;

    alice->commit_tx(ptxs);
    client.mine(1, proof_test::address_text(alice->get_address()));
    const crypto::hash txid = cryptonote::get_transaction_hash(ptx.tx);
    bob->refresh(true);
    uint64_t bob_got = 0;
    for (const auto &td : bob->m_transfers)
      if (td.m_txid == txid)
        bob_got += td.amount();
    EXPECT_EQ(receivers, bob_got);

    // A payment proof shows the treasury its share.
    uint64_t received = 0;
    const std::string sig = alice->get_tx_proof(ptx.tx, ptx.tx_key, ptx.additional_tx_keys, treasury(), false, "t");
    ASSERT_TRUE(alice->check_tx_proof(ptx.tx, treasury(), false, "t", sig, received));
    EXPECT_EQ(share, received);
  }
}

TEST(wallet2_sweep, a_transfer_without_the_proof_is_refused_where_a_sweep_is_taken)
{
  // The refusal needs the rule from the first block on: the in-memory chain.
  wallet_node_test::node_process node(
      wallet_node_test::memory_node({"--fixture", wallet_node_test::fixture_dir(), "--fee-proof-height", "0"}));
  wallet_node_test::control_client client(node);
  std::unique_ptr<tools::wallet2> alice = wallet_node_test::synced_fixture_wallet(node, "alice");
  cryptonote::tx_destination_entry d;
  d.amount = coin / 10;
  d.addr = alice->get_subaddress({0, 1});
  d.is_subaddress = true;
  std::vector<tools::wallet2::pending_tx> bare = alice->create_transactions_2({d}, fake_outs, 0, {}, 0, {});
  ASSERT_EQ(1u, bare.size());
  cryptonote::COMMAND_RPC_SEND_RAW_TX::request req{};
  cryptonote::COMMAND_RPC_SEND_RAW_TX::response res{};
  req.tx_as_hex = larch::to_hex::string(larch::strspan<std::uint8_t>(cryptonote::tx_to_blob(bare[0].tx)));
  ASSERT_TRUE(client.json<cryptonote::COMMAND_RPC_SEND_RAW_TX>("/sendrawtransaction", req, res));
  EXPECT_EQ("Failed", res.status);
  EXPECT_EQ("TVK consensus: transaction rejected because it is missing a valid TVK fee proof", res.reason);

  // The same output swept goes through.
  std::vector<tools::wallet2::pending_tx> swept = alice->create_transactions_single(
      alice->m_transfers[bare[0].selected_transfers[0]].m_key_image, alice->get_subaddress({0, 1}), true, 1,
      fake_outs, 0, {});
  ASSERT_EQ(1u, swept.size());
  alice->commit_tx(swept);
  EXPECT_EQ(1u, alice->m_unconfirmed_txs.count(cryptonote::get_transaction_hash(swept[0].tx)));

  // Sixteen targets and the treasury are more outputs than a transaction holds.
  const std::vector<size_t> one = unlocked_outputs(*alice, 0, 1, coin / 100);
  ASSERT_EQ(1u, one.size());
  EXPECT_EQ("maximum number of outputs is 16 per transaction",
            error_text([&] { alice->create_transactions_from(alice->get_address(), false, 16, one, {}, fake_outs, 0, {}); }));
  EXPECT_EQ("Sweep needs at least one output",
            error_text([&] { alice->create_transactions_from(alice->get_address(), false, 0, one, {}, fake_outs, 0, {}); }));
  EXPECT_EQ(hw::device::NONE, alice->m_account.get_device().get_mode());
}

// Dave holds, in account 0, two outputs on the main address and two on
// subaddress 3; in account 1 a tiny one on subaddress 1 and, on subaddress
// 2, one just above the fee of a one-output trial but below the fee of
// three targets and the treasury.
struct sweep_rig
{
  sweep_rig() : alice(wallet_node_test::synced_fixture_wallet(r.node, "alice"))
  {
    // The fixture's older coinbase outputs are spendable: no blocks to mine
    // for them.
    dave = proof_test::fresh_synced_wallet(r);
    const uint64_t base_fee = dave->get_base_fee(0);
    const uint64_t mask = dave->get_fee_quantization_mask();
    const uint64_t trial_fee = dave->estimate_fee(true, true, 1, fake_outs, 2, 37, true, true, true, true, base_fee,
                                                  mask);
    short_of_fee = trial_fee + 10000;
    const std::vector<size_t> from = proof_test::spendable(*alice, 1, coin);
    proof_test::send(r, *alice, from,
                     {{dave->get_address(), false, coin / 10},
                      {dave->get_address(), false, coin / 10 + 1},
                      {dave->get_subaddress({0, 3}), true, coin / 10 + 2},
                      {dave->get_subaddress({0, 3}), true, coin / 10 + 3},
                      {dave->get_subaddress({1, 1}), true, tiny},
                      {dave->get_subaddress({1, 2}), true, short_of_fee}},
                     alice->get_address(), 10);
    dave->refresh(true);
  }

  size_t index_of(uint64_t amount) const
  {
    for (size_t i = 0; i < dave->m_transfers.size(); ++i)
      if (dave->m_transfers[i].amount() == amount)
        return i;
    throw std::runtime_error("no output of that amount");
  }

  static constexpr uint64_t tiny = 1000000;
  proof_test::node_rig r;
  std::unique_ptr<tools::wallet2> alice, dave;
  uint64_t short_of_fee = 0;
};

TEST(wallet2_sweep, picks_alternate_to_dust_and_a_transaction_must_pay_for_itself)
{
  sweep_rig s;
  tools::wallet2 &dave = *s.dave;
  const cryptonote::account_public_address to = s.alice->get_address();

  // Odd counts take dust; then the total passes the threshold and dust goes
  // first while any is left.
  const std::vector<size_t> non_dust{s.index_of(coin / 10), s.index_of(coin / 10 + 1)};
  const std::vector<size_t> dust{s.index_of(coin / 10 + 2), s.index_of(coin / 10 + 3)};
  {
    common_test::log_records logs("*:FATAL,wallet.wallet2:DEBUG", {"wallet.wallet2"});
    const auto ptxs = dave.create_transactions_from(to, false, 2, non_dust, dust, fake_outs, 0, {});
    ASSERT_EQ(1u, ptxs.size());
    std::string picked;
    for (const auto &rec : logs.take())
      if (rec.message.rfind("Picking output ", 0) == 0)
      {
        const size_t idx = std::stoul(rec.message.substr(15));
        picked += std::find(dust.begin(), dust.end(), idx) != dust.end() ? "D" : "N";
      }
    EXPECT_EQ("NDDN", picked);
    EXPECT_EQ(inputs_total(dave, ptxs[0]), ptxs[0].fee + ptxs[0].dests[0].amount + ptxs[0].dests[1].amount +
                                               ptxs[0].dests[2].amount);
  }

  // Enough for the trial's one-unit outputs and its estimated fee, not for
  // the fee of what it built.
  recording_device dev;
  dave.m_account.set_device(dev);
  const std::vector<size_t> short_one{s.index_of(s.short_of_fee)};
  EXPECT_EQ("Transaction cannot pay for itself",
            error_text([&] { dave.create_transactions_from(to, false, 3, short_one, {}, fake_outs, 0, {}); }));
  EXPECT_EQ((std::vector<hw::device::device_mode>{hw::device::TRANSACTION_CREATE_FAKE, hw::device::NONE}), dev.modes);
  EXPECT_EQ(dev.locks, dev.unlocks);

  // A builder's failure leaves the device idle and free as well.
  dev.modes.clear();
  s.r.client.rule("fail", "/get_outs.bin", 1, "busy");
  EXPECT_EQ("daemon is busy",
            error_text([&] { dave.create_transactions_from(to, false, 1, non_dust, {}, fake_outs, 0, {}); }));
  EXPECT_EQ((std::vector<hw::device::device_mode>{hw::device::TRANSACTION_CREATE_FAKE, hw::device::NONE}), dev.modes);
  EXPECT_EQ(2u, dev.locks);
  EXPECT_EQ(2u, dev.unlocks);
  EXPECT_TRUE(dev.try_lock());
  dev.unlock();
  dave.m_account.set_device(hw::get_device("default"));

  // Nothing to sweep builds nothing.
  EXPECT_TRUE(dave.create_transactions_from(to, false, 1, {}, {}, fake_outs, 0, {}).empty());
}

// Two draws for one input would show the real output where their candidates
// overlap: every build of a sweep, trial, final and real, takes the ring
// first drawn for each input, and each input is drawn once.
TEST(wallet2_sweep, every_build_of_a_sweep_keeps_the_rings_first_drawn)
{
  sweep_rig s;
  tools::wallet2 &dave = *s.dave;
  const std::vector<uint64_t> amounts{coin / 10, coin / 10 + 1, coin / 10 + 2, coin / 10 + 3};
  s.r.client.clear_log();
  common_test::log_records logs("*:FATAL,wallet.wallet2:DEBUG", {"wallet.wallet2"});
  const auto ptxs = dave.create_transactions_all(0, s.alice->get_address(), false, 1, fake_outs, 0, {}, 0, {0, 3});
  ASSERT_EQ(1u, ptxs.size());
  ASSERT_EQ(amounts.size(), ptxs[0].selected_transfers.size());

  // Each build logs every input's amount and ring members.
  std::map<std::string, std::vector<std::string>> rings_by_amount;
  size_t draws = 0;
  for (const auto &rec : logs.take())
  {
    if (rec.message.rfind("Looking for ", 0) == 0)
      ++draws;
    const size_t at = rec.message.find(", indexes: ");
    if (rec.message.rfind("amount=", 0) == 0 && at != std::string::npos)
      rings_by_amount[rec.message.substr(7, at - 7)].push_back(rec.message.substr(at + 11));
  }
  EXPECT_EQ(1u, s.r.client.calls_to("/get_outs.bin"));
  EXPECT_EQ(amounts.size(), draws);
  ASSERT_EQ(amounts.size(), rings_by_amount.size());
  for (const uint64_t amount : amounts)
  {
    const std::vector<std::string> &rings = rings_by_amount[cryptonote::print_money(amount)];
    ASSERT_GE(rings.size(), 3u) << amount;
    for (const std::string &ring : rings)
      EXPECT_EQ(rings.front(), ring) << amount;
  }
}

TEST(wallet2_sweep, entry_points_choose_the_outputs_as_the_rules_say)
{
  sweep_rig s;
  tools::wallet2 &dave = *s.dave;
  const cryptonote::account_public_address to = s.alice->get_address();
  const size_t tiny = s.index_of(sweep_rig::tiny);

  // Funds on subaddresses 0 and 3: only 3 is swept.
  {
    const auto ptxs = dave.create_transactions_all(0, to, false, 1, fake_outs, 0, {}, 0, {});
    ASSERT_EQ(1u, ptxs.size());
    ASSERT_EQ(2u, ptxs[0].selected_transfers.size());
    for (size_t i : ptxs[0].selected_transfers)
      EXPECT_EQ(3u, dave.m_transfers[i].m_subaddr_index.minor);
  }

  dave.freeze(tiny);
  dave.freeze(s.index_of(s.short_of_fee));
  struct case_t
  {
    const char *name;
    uint64_t below;
    uint32_t account;
    std::set<uint32_t> minors;
    bool ignore_fractional;
    std::string refusal;
    bool logs_ignoring;
    std::string condition; // the failed check, as the error log names it
  } cases[] = {
      {"nothing below 1", 1, 0, {}, false, "The smallest amount found is not below the specified threshold", false,
       "unused_transfer_dust_indices_per_subaddr.empty()"},
      {"only frozen outputs", 0, 1, {}, false, "No unlocked balance in the specified account", false,
       "unlocked_balance(subaddr_account, false) == 0"},
      {"no funds on subaddress 2", 0, 0, {2}, false, "No unlocked balance in the specified subaddress(es)", false,
       "!fund_found"},
      {"the tiny one ignored", 0, 1, {1}, true, "No unlocked balance in the specified subaddress(es)", true,
       "!fund_found"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    if (c.logs_ignoring)
      dave.thaw(tiny);
    dave.ignore_fractional_outputs(c.ignore_fractional);
    common_test::log_records logs("*:FATAL,wallet.wallet2:DEBUG", {"wallet.wallet2"});
    EXPECT_EQ(c.refusal, error_text([&] {
                dave.create_transactions_all(c.below, to, false, 1, fake_outs, 0, {}, c.account, c.minors);
              }));
    bool ignoring = false;
    std::vector<std::string> errors;
    for (const auto &rec : logs.take())
    {
      ignoring = ignoring || rec.message.rfind("Ignoring output " + std::to_string(tiny) + " of amount ", 0) == 0;
      if (rec.category == "wallet.wallet2" && rec.level == el::Level::Error)
        errors.push_back(rec.message);
    }
    EXPECT_EQ(c.logs_ignoring, ignoring);
    EXPECT_EQ(std::vector<std::string>{c.condition + ". THROW EXCEPTION: error::wallet_internal_error"}, errors);
  }
  dave.ignore_fractional_outputs(false);

  // An image no spendable output carries, and no unmixable outputs: nothing.
  crypto::key_image unknown;
  crypto::public_key p;
  crypto::secret_key k;
  crypto::generate_keys(p, k);
  crypto::generate_key_image(p, k, unknown);
  EXPECT_TRUE(dave.create_transactions_single(unknown, to, false, 1, fake_outs, 0, {}).empty());
  EXPECT_TRUE(dave.create_unmixable_sweep_transactions().empty());

  // One output by its image.
  const size_t one = s.index_of(coin / 10);
  const auto single = dave.create_transactions_single(dave.m_transfers[one].m_key_image, to, false, 1, fake_outs, 0, {});
  ASSERT_EQ(1u, single.size());
  EXPECT_EQ(std::vector<size_t>{one}, single[0].selected_transfers);
}

}  // namespace wallet2_sweep_test
