// The checks of a block's miner transaction: which shapes are refused, in
// which order and with which line, and how the claimed amount is held
// against the reward (from the right median) plus the fees.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../blockchain_db/synthetic_chain.h"
#include "../common/log_records.h"
#include "chain_test_rig.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"

namespace cryptonote
{
  struct miner_tx_tag;

  template <>
  struct blockchain_test_access<miner_tx_tag>
  {
    static void set_effective_median(Blockchain &bc, uint64_t median)
    {
      bc.m_current_cumulative_block_weight_median = median;
    }
  };
}

namespace
{
namespace blockchain_miner_tx_test
{
namespace
{
  using namespace cryptonote;
  using access = blockchain_test_access<miner_tx_tag>;

  // The reward with nothing generated yet: the whole supply shifted by the
  // emission speed, 19 from version 2.
  constexpr uint64_t full_reward_v2 = 35184372088831; // (2^64 - 1) >> 19

  std::string angled(const crypto::hash &h)
  {
    return "<" + larch::to_hex::string(larch::as_byte_span(h)) + ">";
  }

  tx_out output_of(uint64_t amount, bool tagged)
  {
    tx_out o;
    o.amount = amount;
    crypto::public_key key{};
    key.data[0] = static_cast<char>(amount & 0x7f);
    if (tagged)
      o.target = txout_to_tagged_key{key, crypto::view_tag{}};
    else
      o.target = txout_to_key{key};
    return o;
  }

  // A miner transaction as a block of `hf_version` carries it at `height`:
  // transaction version 2 from 12, tagged outputs from 15.
  block miner_block(uint64_t height, uint8_t hf_version, const std::vector<uint64_t> &amounts)
  {
    block b;
    b.major_version = hf_version;
    b.minor_version = hf_version;
    transaction &tx = b.miner_tx;
    tx.version = hf_version >= 12 ? 2 : 1;
    tx.unlock_time = height + 60;
    tx.vin.push_back(txin_gen{height});
    for (uint64_t a : amounts)
      tx.vout.push_back(output_of(a, hf_version >= 15));
    return b;
  }

  // Single digits times powers of ten, as a decomposing miner pays them.
  std::vector<uint64_t> decomposed(uint64_t amount)
  {
    std::vector<uint64_t> out;
    for (uint64_t order = 1; amount != 0; amount /= 10, order *= 10)
      if (amount % 10 != 0)
        out.push_back(amount % 10 * order);
    return out;
  }

  // Lines of the checks' own categories at warning level or above.
  std::vector<std::string> complaints(const std::vector<common_test::record> &records, const std::string &category)
  {
    std::vector<std::string> out;
    for (const common_test::record &r : records)
      if (r.category == category && (r.level == el::Level::Error || r.level == el::Level::Warning))
        out.push_back(r.message);
    return out;
  }

  bool saw(const std::vector<common_test::record> &records, const std::string &category, el::Level level,
           const std::string &message)
  {
    for (const common_test::record &r : records)
      if (r.category == category && r.level == level && r.message == message)
        return true;
    return false;
  }

  class miner_tx_checks : public chain_test::chain_rig
  {
  protected:
    void SetUp() override
    {
      chain_rig::SetUp();
      make_chain();
    }

    // Stores a chain whose blocks weigh as given, oldest first.
    void store_blocks_weighing(const std::vector<size_t> &weights)
    {
      std::vector<db_test::chain_block> blocks = db_test::make_chain(weights.size());
      db().batch_start(weights.size(), 0);
      for (size_t i = 0; i < weights.size(); ++i)
      {
        blocks[i].weight = weights[i];
        db_test::add_chain_block(db(), blocks[i]);
      }
      db().batch_stop();
    }

    common_test::log_records logs{"*:WARNING,blockchain:DEBUG,verify:DEBUG", {"blockchain", "verify", "cn"}};
  };

  struct shape_case
  {
    const char *name;
    uint8_t hf_version;
    std::function<void(block &)> change; // applied to a sound miner block at height 8
    el::Level level;                     // of the refusal
    std::string refusal;                 // empty: the shape passes
  };

  TEST_F(miner_tx_checks, each_shape_refusal_names_its_reason_and_ends_the_checks)
  {
    const uint64_t height = 8;
    std::mt19937_64 rng(106);
    // A version 2 transaction with a real MLSAG-and-Bulletproof signature, so
    // that it still hashes when the checks let it through.
    const auto with_ringct = [&rng](block &b) {
      transaction tx = tx_samples::random_v2(rng, rct::rct_type_bulletproof, 1, 1, 2);
      tx.vin[0] = txin_gen{8};
      tx.unlock_time = 68;
      for (tx_out &o : tx.vout)
        o.amount = 0;
      b.miner_tx = tx;
    };
    const std::vector<shape_case> cases = {
        {"two inputs, the second height also wrong", 1,
         [](block &b) { b.miner_tx.vin.push_back(txin_gen{9}); }, el::Level::Error,
         "coinbase transaction in the block has no inputs"},
        {"no input", 1, [](block &b) { b.miner_tx.vin.clear(); }, el::Level::Error,
         "coinbase transaction in the block has no inputs"},
        {"a key input, whose height is no height", 1,
         [&rng](block &b) { b.miner_tx.vin[0] = tx_samples::key_input(rng, 1); }, el::Level::Error,
         "coinbase transaction in the block has the wrong type"},
        {"transaction version 1 at version 11", 11, [](block &b) { b.miner_tx.version = 1; }, el::Level::Error, ""},
        {"transaction version 1 at version 12", 12, [](block &b) { b.miner_tx.version = 1; }, el::Level::Error,
         "Invalid coinbase transaction version"},
        {"a RingCT signature at version 11", 11, with_ringct, el::Level::Error, ""},
        {"a RingCT signature at version 12", 12, with_ringct, el::Level::Error,
         "RingCT signatures not allowed in coinbase transactions"},
        {"the input of the block below", 12, [](block &b) { b.miner_tx.vin[0] = txin_gen{7}; }, el::Level::Warning,
         "The miner transaction in block has invalid height: 7, expected: 8"},
        {"unlocked one block early", 12, [](block &b) { b.miner_tx.unlock_time = 67; }, el::Level::Error,
         "coinbase transaction transaction has the wrong unlock time=67, expected 68"},
        {"unlocked one block late", 1, [](block &b) { b.miner_tx.unlock_time = 69; }, el::Level::Error,
         "coinbase transaction transaction has the wrong unlock time=69, expected 68"},
        {"a sum past 64 bits", 2,
         [](block &b) { b.miner_tx.vout = {output_of(UINT64_MAX, false), output_of(1, false)}; }, el::Level::Error,
         "miner transaction has money overflow in block "},
        {"an untagged output at version 16", 16, [](block &b) { b.miner_tx.vout = {output_of(7, false)}; },
         el::Level::Error, "miner transaction has invalid output type(s) in block "},
        {"a tagged output at version 16", 16, [](block &) {}, el::Level::Error, ""},
        {"an untagged output at version 14", 14, [](block &) {}, el::Level::Error, ""},
    };

    for (const shape_case &c : cases)
    {
      block b = miner_block(height, c.hf_version, {1000, 20000});
      c.change(b);
      logs.take();
      const bool passed = chain().prevalidate_miner_transaction(b, height, c.hf_version);
      const std::vector<common_test::record> records = logs.take();
      const std::vector<std::string> said = complaints(records, "blockchain");
      if (c.refusal.empty())
      {
        EXPECT_TRUE(passed) << c.name;
        EXPECT_TRUE(said.empty()) << c.name << ": " << (said.empty() ? "" : said[0]);
        const std::string hash_line = "Miner tx hash: " + angled(get_transaction_hash(b.miner_tx));
        EXPECT_TRUE(saw(records, "blockchain", el::Level::Debug, hash_line))
            << c.name;
        continue;
      }
      EXPECT_FALSE(passed) << c.name;
      // The two refusals that name the block end with its id.
      const bool names_block = c.refusal.back() == ' ';
      const std::string expected = names_block ? c.refusal + angled(get_block_hash_value(b)) : c.refusal;
      ASSERT_EQ(1u, said.size()) << c.name;
      EXPECT_EQ(expected, said[0]) << c.name;
      EXPECT_TRUE(saw(records, "blockchain", c.level, expected)) << c.name;
    }
  }

  struct amount_case
  {
    const char *name;
    uint8_t version;
    std::vector<uint64_t> outputs;
    uint64_t fee;
    bool valid;
    bool partial;          // when valid
    uint64_t base_reward;  // when valid
    const char *category;  // of the refusal
    std::string refusal;
  };

  TEST_F(miner_tx_checks, the_claim_is_held_against_reward_and_fees_with_partial_claims_from_2_to_12)
  {
    store_blocks_weighing({1000, 1000, 1000});
    const uint64_t R = full_reward_v2, fee = 5000;
    const std::string spend_too_much = "coinbase transaction spend too much money (35.184372093832). Block reward is "
                                       "35.184372093831(35.184372088831+0.000000005000), cumulative_block_weight 1000";
    const std::string not_full = "coinbase transaction doesn't use full amount of block reward:  "
                                 "spent: 35184372093830,  block reward 35184372093831(35184372088831+5000)";
    std::vector<amount_case> cases;
    for (uint8_t v : {2, 3, 4, 11, 12, 13, 16})
    {
      const bool partial_allowed = v >= 2 && v <= 12;
      cases.push_back({"reward and fees exactly", v, decomposed(R + fee), fee, true, false, R, "", ""});
      cases.push_back({"one unit above", v, decomposed(R + fee + 1), fee, false, false, 0, "verify", spend_too_much});
      if (partial_allowed)
        cases.push_back({"one unit short", v, decomposed(R + fee - 1), fee, true, true, R - 1, "", ""});
      else
        cases.push_back({"one unit short", v, decomposed(R + fee - 1), fee, false, false, 0, "blockchain", not_full});
    }
    for (uint8_t v : {2, 12})
      cases.push_back(
          {"less than the fees", v, {4000}, fee, false, false, 0, "blockchain", "base reward calculation bug"});
    // Only version 3 wanted decomposed outputs.
    cases.push_back({"two digits at version 3", 3, {1100}, 0, false, false, 0, "verify",
                     "miner tx output 0.000000001100 is not a valid decomposed amount"});
    cases.push_back({"two digits at version 2", 2, {1100}, 0, true, true, 1100, "", ""});
    cases.push_back({"two digits at version 4", 4, {1100}, 0, true, true, 1100, "", ""});
    // Version 1 has its own emission speed and exact claims.
    cases.push_back({"version 1 exactly", 1, {17592186044415 + fee}, fee, true, false, 17592186044415, "", ""});
    cases.push_back({"version 1 one unit short", 1, {17592186044415 + fee - 1}, fee, false, false, 0, "blockchain",
                     "coinbase transaction doesn't use full amount of block reward:  spent: 17592186049414,  "
                     "block reward 17592186049415(17592186044415+5000)"});

    for (const amount_case &c : cases)
    {
      const block b = miner_block(10, c.version, c.outputs);
      uint64_t base_reward = 0;
      bool partial = true; // cleared by every call
      logs.take();
      const bool valid = chain().validate_miner_transaction(b, 1000, c.fee, base_reward, 0, partial, c.version);
      const std::string label = std::string(c.name) + " at version " + std::to_string(c.version);
      EXPECT_EQ(c.valid, valid) << label;
      const std::vector<common_test::record> records = logs.take();
      if (c.valid)
      {
        EXPECT_EQ(c.partial, partial) << label;
        EXPECT_EQ(c.base_reward, base_reward) << label;
        EXPECT_TRUE(complaints(records, "verify").empty()) << label;
        EXPECT_TRUE(complaints(records, "blockchain").empty()) << label;
        continue;
      }
      EXPECT_FALSE(partial) << label;
      // Only the inexact claim is a debug line.
      const bool inexact = c.refusal.rfind("coinbase transaction doesn't", 0) == 0;
      const el::Level level = inexact ? el::Level::Debug : el::Level::Error;
      EXPECT_TRUE(saw(records, c.category, level, c.refusal)) << label;
    }
  }

  // Below version 12 the penalty's median is that of the last 100 stored
  // blocks, whatever the effective median says; from 12 it is the effective
  // median, whatever the stored blocks weigh.
  TEST_F(miner_tx_checks, the_penalty_median_is_the_last_100_blocks_below_12_and_the_effective_one_from_12)
  {
    // The last 100 of these 101 blocks: fifty of 200000 and fifty of 100000,
    // whose median is 150000. One block more or less would give 200000 or
    // 100000.
    std::vector<size_t> weights(101, 100000);
    for (size_t h = 0; h <= 50; ++h)
      weights[h] = 200000;
    store_blocks_weighing(weights);
    access::set_effective_median(chain(), 400000);

    struct weight_case
    {
      uint8_t version;
      size_t weight;
      bool valid;
      uint64_t reward;
    };
    const weight_case cases[] = {
        // 150000 lies above version 2's full-reward zone of 60000.
        {2, 150000, true, full_reward_v2},
        {2, 225000, true, 26388279066623}, // three quarters, rounded down
        {2, 300000, true, 0},
        {2, 300001, false, 0},
        {11, 600000, true, 0}, // the zone of 300000 is above the median
        {11, 600001, false, 0},
        {12, 800000, true, 0},
        {12, 800001, false, 0},
        {16, 800001, false, 0},
    };
    for (const weight_case &c : cases)
    {
      // Claims exactly what the reward allows, plus a fee of 1000.
      const block b = miner_block(101, c.version, decomposed(c.reward + 1000));
      uint64_t base_reward = 0;
      bool partial = false;
      logs.take();
      const bool valid = chain().validate_miner_transaction(b, c.weight, 1000, base_reward, 0, partial, c.version);
      const std::string label = "weight " + std::to_string(c.weight) + " at version " + std::to_string(c.version);
      EXPECT_EQ(c.valid, valid) << label;
      const std::vector<common_test::record> records = logs.take();
      if (c.valid)
      {
        EXPECT_EQ(c.reward, base_reward) << label;
        EXPECT_FALSE(partial) << label;
      }
      else
      {
        EXPECT_TRUE(saw(records, "verify", el::Level::Error,
                        "block weight " + std::to_string(c.weight) + " is bigger than allowed for this blockchain"))
            << label;
      }
    }
  }
}
}  // namespace blockchain_miner_tx_test
}
