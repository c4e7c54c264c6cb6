// The rounds that fit a template's miner transaction to the weight it pays
// for: a transaction that keeps growing as it is rebuilt never fits, and the
// template fails after the tenth round, with nothing cached.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../blockchain/chain_rig.h"
#include "../common/log_records.h"
#include "chain_test_rig.h"

namespace cryptonote
{
  struct template_fit_tag;

  template <>
  struct blockchain_test_access<template_fit_tag>
  {
    static void set_fit_probe(Blockchain &bc, std::function<void(transaction &)> probe)
    {
      bc.m_miner_tx_fit_probe = std::move(probe);
    }
    static bool template_cached(const Blockchain &bc) { return bc.m_btc_valid; }
  };
}

namespace
{
namespace blockchain_template_test
{
namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::template_fit_tag>;

  bool has(const std::vector<std::string> &lines, const std::string &line)
  {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  using template_fit = chain_rig_test::chain_rig;

  TEST_F(template_fit, a_miner_transaction_that_keeps_growing_fails_after_ten_rounds)
  {
    struct case_t
    {
      const char *name;
      // Each round's rebuilt transaction gets one byte more of extra than the
      // round before, for this many rounds.
      size_t growing_rounds;
      bool built;
      size_t rounds;
    };
    const case_t cases[] = {
        {"left alone it fits in the first round", 0, true, 1},
        {"growing for nine rounds it fits in the tenth", 9, true, 10},
        {"growing in every round it never fits", 10, false, 10},
    };
    const char *const out_of_rounds = "Failed to create_block_template with 10 tries";
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      chain_test::recorded_pool().reset();
      chain_test::recorded_pool().fills_template = true;
      chain_test::recorded_pool().template_reward = 17000000000;
      attach_chain();
      add_block();
      size_t rounds = 0;
      access::set_fit_probe(chain(), [&](cryptonote::transaction &miner_tx) {
        ++rounds;
        miner_tx.extra.insert(miner_tx.extra.end(), std::min(rounds, c.growing_rounds), 0);
        miner_tx.invalidate_hashes();
      });

      cryptonote::block b;
      cryptonote::difficulty_type difficulty = 0;
      uint64_t height = 0, expected_reward = 0, seed_height = 0;
      crypto::hash seed_hash{};
      common_test::log_records logs("blockchain:DEBUG", {"blockchain"});
      const bool built = chain().create_block_template(b, miner.get_keys().m_account_address, difficulty, height,
                                                       expected_reward, {}, seed_height, seed_hash, true);
      const std::vector<std::string> lines = logs.messages("blockchain");
      EXPECT_EQ(c.built, built);
      EXPECT_EQ(c.rounds, rounds);
      EXPECT_EQ(!c.built, has(lines, out_of_rounds)) << ::testing::PrintToString(lines);
      EXPECT_EQ(c.built, access::template_cached(chain()));
      // Written as the steps went, whether or not the template came out.
      EXPECT_EQ(2u, height);
      EXPECT_EQ(1u, difficulty);
      EXPECT_EQ(17000000000u, expected_reward);
      if (c.built)
      {
        // The last round's transaction is the template's.
        ASSERT_GE(b.miner_tx.extra.size(), c.growing_rounds);
        EXPECT_TRUE(std::all_of(b.miner_tx.extra.end() - c.growing_rounds, b.miner_tx.extra.end(),
                                [](uint8_t x) { return x == 0; }));
      }
    }
  }
}
}
}
