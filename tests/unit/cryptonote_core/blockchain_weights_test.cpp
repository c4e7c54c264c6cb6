// Block weights and dynamic fees over a real store: the fee formulas against
// hand-computed figures, the weight limit and long-term weight per version,
// the three paths of the long-term median against a plain sort, and the fee
// check and estimates at their edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain_test_rig.h"
#include "../blockchain_db/synthetic_chain.h"
#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "misc_language.h"

namespace cryptonote
{
  struct weights_tag;

  template <>
  struct blockchain_test_access<weights_tag>
  {
    static void set_limit(Blockchain &bc, uint64_t limit) { bc.m_current_cumulative_block_weight_limit = limit; }
    static void set_long_term_median(Blockchain &bc, uint64_t median)
    {
      bc.m_long_term_effective_median_block_weight = median;
    }
    static uint64_t long_term_median(const Blockchain &bc) { return bc.m_long_term_effective_median_block_weight; }
    static std::vector<std::pair<crypto::hash, uint64_t>> &hash_check(Blockchain &bc) { return bc.m_blocks_hash_check; }
    // As test options do at start-up: another window, and a rolling median
    // rebuilt for it.
    static void set_long_term_window(Blockchain &bc, uint64_t window)
    {
      using median_t = larch::misc_utils::rolling_median_t<uint64_t>;
      bc.m_long_term_block_weights_window = window;
      bc.m_long_term_block_weights_cache_rolling_median.~median_t();
      new (&bc.m_long_term_block_weights_cache_rolling_median) median_t(static_cast<int32_t>(window));
      bc.m_long_term_block_weights_cache_tip_hash = crypto::hash{};
    }
  };
}

namespace
{
namespace blockchain_weights_test
{
namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::weights_tag>;
  using cryptonote::Blockchain;

  // The reward of an empty chain from version 2: (2^64 - 1) >> 19.
  constexpr uint64_t first_reward = 35184372088831;

  uint8_t g_block_version = 1;
  uint8_t block_version(uint64_t) { return g_block_version; }

  uint64_t plain_median(std::vector<uint64_t> values) { return larch::misc_utils::median(values); }

  class chain_weights : public chain_test::chain_rig
  {
  protected:
    // A store whose blocks all carry `version`, which is in force from
    // height 0; `blocks` are made but not added.
    void make_versioned_chain(uint8_t version, size_t count)
    {
      g_block_version = version;
      // Each call starts from an empty store.
      node.reset();
      boost::filesystem::remove_all(root / "lmdb");
      make_chain({{version, 0}});
      db_test::chain_shape shape;
      shape.v1_every = 1000000; // no transfers: only the weights matter here
      shape.major_version = block_version;
      blocks = db_test::make_chain(count, shape);
      next = 0;
    }

    // The next block with the given weights, added without the chain's
    // rules.
    void add_raw(uint64_t weight, uint64_t long_term_weight)
    {
      db_test::chain_block &cb = blocks.at(next++);
      cb.weight = weight;
      cb.long_term_weight = long_term_weight;
      add_block(cb);
    }

    // As the block handler does: the long-term weight from the chain, then
    // the store, then the limit for the block after.
    void add_as_handler(uint64_t weight)
    {
      add_raw(weight, chain().get_next_long_term_block_weight(weight));
      update_limit();
    }

    void add_block(const db_test::chain_block &cb)
    {
      cryptonote::db_wtxn_guard guard(db());
      db_test::add_chain_block(db(), cb);
    }

    uint64_t update_limit()
    {
      cryptonote::db_wtxn_guard guard(db());
      uint64_t long_term = 0;
      EXPECT_TRUE(chain().update_next_cumulative_weight_limit(&long_term));
      return long_term;
    }

    std::vector<uint64_t> stored_long_term_weights()
    {
      const uint64_t h = db().height();
      return h == 0 ? std::vector<uint64_t>{} : db().get_long_term_block_weights(0, h);
    }

    std::vector<db_test::chain_block> blocks;
    size_t next = 0;
  };
}

TEST(dynamic_base_fee, per_kb_and_per_byte_figures)
{
  struct case_t
  {
    uint64_t reward;
    uint64_t median;
    uint8_t version;
    uint64_t fee;
  };
  const case_t cases[] = {
    // Per kB: 400000000 x 300000 / 300000 x R / 10^13.
    {600000000000, 300000, 7, 24000000},
    {600000000000, 300000, 5, 24000000},
    // Below version 5 the base is 2000000000 and the floor 60000.
    {600000000000, 300000, 4, 24000000},
    {600000000000, 1000, 4, 120000000},
    // lo 24000001 is rounded up to the next multiple of 10000.
    {600000025000, 300000, 7, 24010000},
    // Per byte: R x 3000 / m / 300000 / 5.
    {600000000000, 300000, 13, 4000},
    {600000000000, 300000, 8, 4000},
    // The second division is by the floor, not by the median.
    {600000000000, 600000, 13, 2000},
    {600000000000, 100, 13, 4000},
    // 2021 form: lo = R x 3000 / m / m, less a twentieth.
    {600000000000, 300000, 16, 19000},
    {600000000000, 300000, 15, 19000},
    {600000000000, 600000, 16, 4750},
    // Never 0.
    {1, 300000, 15, 1},
    {0, 300000, 16, 1},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.fee, Blockchain::get_dynamic_base_fee(c.reward, c.median, c.version))
        << "R " << c.reward << " m " << c.median << " v" << unsigned(c.version);
}

TEST_F(chain_weights, fee_levels_of_2021_are_rounded_up_to_two_digits)
{
  make_chain();
  struct case_t
  {
    uint64_t reward, mnw, mlw;
    std::vector<uint64_t> levels;
  };
  const case_t cases[] = {
    {600000000000, 300000, 300000, {20000, 80000, 320000, 4000000}},
    // A larger short-term median halves the priority level only.
    {600000000000, 600000, 300000, {20000, 80000, 320000, 2000000}},
    // 1172812, 4691249, 18764998, 234562475 before rounding.
    {first_reward, 300000, 300000, {1200000, 4700000, 19000000, 240000000}},
    // 2314, 9259, 49382; the priority level is 4 x 49382 = 197528 or
    // 4 x Mfw x 49382 / (Mnw x 96000 / 300000), whichever is larger.
    {123456789012, 1000000, 400000, {2400, 9300, 50000, 250000}},
    {123456789012, 400000, 1000000, {2400, 9300, 50000, 620000}},
  };
  for (const case_t &c : cases)
  {
    std::vector<uint64_t> fees{1, 2, 3, 4, 5, 6};
    chain().get_2021_scaling_fee_levels(c.reward, c.mnw, c.mlw, fees);
    EXPECT_EQ(c.levels, fees) << "R " << c.reward << " Mnw " << c.mnw << " Mlw " << c.mlw;
  }
}

TEST_F(chain_weights, long_term_weight_of_a_new_block_per_version)
{
  struct case_t
  {
    uint8_t version;
    uint64_t weight;
    uint64_t long_term;
  };
  // An empty store: M is the floor 300000.
  const case_t cases[] = {
    {9, 5000000, 5000000},
    {1, 0, 0},
    {10, 0, 0},
    {14, 0, 0},
    {10, 1000000, 420000}, // M + 2M/5
    {14, 420001, 420000},
    {15, 0, 176470},       // 300000 x 10 / 17
    {16, 176471, 176471},
    {15, 1000000, 510000}, // M + 7M/10
  };
  for (const case_t &c : cases)
  {
    make_versioned_chain(c.version, 0);
    EXPECT_EQ(c.long_term, chain().get_next_long_term_block_weight(c.weight)) << "v" << unsigned(c.version)
                                                                                << " weight " << c.weight;
  }

  // One stored block: the median is over that block alone.
  make_versioned_chain(10, 1);
  add_raw(1000000, 1000000);
  EXPECT_EQ(1400000u, chain().get_next_long_term_block_weight(2000000));
  EXPECT_EQ(0u, chain().get_next_long_term_block_weight(0));
}

TEST_F(chain_weights, a_chain_that_starts_at_version_10_stores_its_genesis)
{
  make_versioned_chain(10, 2);
  EXPECT_EQ(420000u, chain().get_next_long_term_block_weight(1000000));
  EXPECT_EQ(300000u, update_limit());
  EXPECT_EQ(300000u, chain().get_current_cumulative_block_weight_median());
  EXPECT_EQ(600000u, chain().get_current_cumulative_block_weight_limit());
  EXPECT_EQ(600000u, db().get_max_block_size());

  add_as_handler(1000000); // stored as 420000
  EXPECT_EQ(std::vector<uint64_t>{420000}, stored_long_term_weights());
  EXPECT_EQ(420000u, access::long_term_median(chain()));
  // Short-term median 1000000, within 50 long-term medians.
  EXPECT_EQ(1000000u, chain().get_current_cumulative_block_weight_median());
  EXPECT_EQ(2000000u, db().get_max_block_size());
}

TEST_F(chain_weights, weight_limit_per_version)
{
  struct case_t
  {
    const char *what;
    uint8_t version;
    std::vector<std::pair<uint64_t, uint64_t>> blocks; // weight, long-term weight
    uint64_t median;
    uint64_t long_term;  // 0: unchanged from 0
  };
  const std::vector<std::pair<uint64_t, uint64_t>> light(10, {1000, 1000});
  std::vector<std::pair<uint64_t, uint64_t>> mixed;
  for (uint64_t i = 0; i < 120; ++i)
    mixed.push_back({i < 20 ? 9000000 : 100000 + i * 1000, 500000});  // the last 100: 120000 .. 219000
  const std::vector<std::pair<uint64_t, uint64_t>> surge(5, {20000000, 300000});
  const std::vector<std::pair<uint64_t, uint64_t>> long_above_short(5, {350000, 400000});
  const case_t cases[] = {
    {"empty, floor of version 1", 1, {}, 20000, 0},
    {"light blocks, floor of version 2", 2, light, 60000, 0},
    {"light blocks, floor of version 5", 9, light, 300000, 0},
    {"the last 100 of 120 blocks", 4, mixed, 169500, 0},
    {"v10 floor", 10, mixed, 300000, 500000},
    {"v10 surge cap: 50 x 300000", 10, surge, 15000000, 300000},
    {"v14 short term below the long term", 14, long_above_short, 350000, 400000},
    {"v15 at least the long term", 15, long_above_short, 400000, 400000},
    {"v16 surge cap", 16, surge, 15000000, 300000},
    {"v15 empty", 15, {}, 300000, 300000},
  };
  for (const case_t &c : cases)
  {
    make_versioned_chain(c.version, c.blocks.size());
    for (const auto &b : c.blocks)
      add_raw(b.first, b.second);
    EXPECT_EQ(c.long_term, update_limit()) << c.what;
    EXPECT_EQ(c.median, chain().get_current_cumulative_block_weight_median()) << c.what;
    EXPECT_EQ(2 * c.median, chain().get_current_cumulative_block_weight_limit()) << c.what;
    EXPECT_EQ(2 * c.median, db().get_max_block_size()) << c.what;
  }
}

TEST_F(chain_weights, the_cached_incremental_and_uncached_medians_agree)
{
  const size_t height = 260;
  make_versioned_chain(1, height + 1);
  access::set_long_term_window(chain(), 100);
  std::mt19937_64 rng(104);
  std::vector<uint64_t> long_term;
  for (size_t i = 0; i < height; ++i)
  {
    long_term.push_back(rng() % 2 ? rng() % 1000 : rng() % 1000000);
    add_raw(1000, long_term.back());
  }
  auto expected = [&](uint64_t start, uint64_t count) {
    const uint64_t end = std::min<uint64_t>(start + count, long_term.size());
    return plain_median(std::vector<uint64_t>(long_term.begin() + start, long_term.begin() + end));
  };

  common_test::log_records log("*:WARNING,blockchain:TRACE", {"blockchain"});
  auto ask = [&](uint64_t start, uint64_t count, const char *path) {
    EXPECT_EQ(expected(start, count), chain().get_long_term_block_weight_median(start, count))
        << start << " + " << count;
    const std::vector<std::string> lines = log.messages("blockchain");
    const std::string line = "requesting " + std::to_string(count) + " from " + std::to_string(start) + ", " + path;
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << line;
  };

  struct step_t
  {
    uint64_t start, count;
    const char *path;
  };
  std::vector<step_t> steps = {
    {0, 100, "uncached"}, // the window held another length
    {0, 100, "uncached"}, // the tip is known from here on
    {0, 100, "cached"},
  };
  for (uint64_t start = 1; start <= 160; ++start)
    steps.push_back({start, 100, "incremental"});
  steps.insert(steps.end(), {
    {160, 100, "cached"},
    {10, 100, "uncached"},
    {10, 100, "cached"},
    // A range shorter than the window: one more insertion would lengthen
    // it rather than move it.
    {10, 50, "uncached"},
    {10, 50, "uncached"},
    {11, 50, "uncached"},
    {11, 50, "cached"},
    // Reaching past the top: only the stored blocks count, and nothing is
    // cached.
    {200, 100, "uncached"},
    {200, 100, "uncached"},
    {159, 100, "uncached"}, // the window held 60 values
    {159, 100, "uncached"},
    {160, 100, "incremental"},
  });
  for (const step_t &step : steps)
    ask(step.start, step.count, step.path);

  // The top block replaced by another of the same height: its id differs,
  // so the window is rebuilt.
  db_test::chain_block other = blocks[height - 1];
  other.blk.first.nonce += 1000;
  other.blk.first.invalidate_hashes();
  other.blk.second = cryptonote::block_to_blob(other.blk.first);
  other.long_term_weight = 5000000;
  db().pop_block();
  add_block(other);
  long_term.back() = 5000000;
  ask(160, 100, "uncached");
  ask(160, 100, "cached");
  db().pop_block();
  long_term.pop_back();
  ask(159, 100, "uncached");

  EXPECT_THROW(chain().get_long_term_block_weight_median(5, 0), std::runtime_error);
  const std::vector<std::string> lines = log.messages("blockchain");
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "count == 0"));
}

TEST_F(chain_weights, fee_check_below_version_4_charges_per_started_kb_with_2_percent_tolerance)
{
  make_versioned_chain(3, 0);
  struct case_t
  {
    size_t weight;
    uint64_t fee;
    bool passes;
  };
  const case_t cases[] = {
    {1025, 3920000000, true},  // 2 kB: 4000000000 less a fiftieth
    {1025, 3919999999, false},
    {1024, 1960000000, true},
    {1024, 1959999999, false},
    {1, 1960000000, true},
    {0, 0, true},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.passes, chain().check_fee(c.weight, c.fee)) << c.weight << " " << c.fee;

  common_test::log_records log("*:WARNING,verify:ERROR", {"verify"});
  EXPECT_FALSE(chain().check_fee(1025, 3919999999));
  EXPECT_EQ(std::vector<std::string>{"transaction fee is not enough: 0.003919999999, minimum fee: 0.004000000000"},
            log.messages("verify"));
}

TEST_F(chain_weights, fee_check_per_byte_caps_the_median_by_the_long_term_one_from_version_10)
{
  struct case_t
  {
    uint8_t version;
    uint64_t fee_median; // the median the fee per byte must come from
  };
  // Half the limit is 1000000; the long-term median is 300000.
  const case_t cases[] = {{8, 1000000}, {9, 1000000}, {10, 300000}, {14, 300000}, {16, 300000}};
  for (const case_t &c : cases)
  {
    make_versioned_chain(c.version, 0);
    access::set_limit(chain(), 2000000);
    access::set_long_term_median(chain(), 300000);
    const uint64_t per_byte = Blockchain::get_dynamic_base_fee(first_reward, c.fee_median, c.version);
    const uint64_t weight = 1237;
    const uint64_t needed = (weight * per_byte + 9999) / 10000 * 10000;
    EXPECT_TRUE(chain().check_fee(weight, needed - needed / 50)) << unsigned(c.version);
    EXPECT_FALSE(chain().check_fee(weight, needed - needed / 50 - 1)) << unsigned(c.version);
  }

  // Per kB from version 4, at the full median.
  make_versioned_chain(7, 0);
  access::set_limit(chain(), 1200000);
  const uint64_t per_kb = Blockchain::get_dynamic_base_fee(first_reward, 600000, 7);
  EXPECT_TRUE(chain().check_fee(2049, 3 * per_kb - 3 * per_kb / 50));
  EXPECT_FALSE(chain().check_fee(2049, 3 * per_kb - 3 * per_kb / 50 - 1));
}

TEST_F(chain_weights, fee_estimate_counts_at_most_99_grace_blocks)
{
  make_versioned_chain(1, 0);
  EXPECT_EQ(2000000000u, chain().get_dynamic_base_fee_estimate(10));

  // Per kB at version 5 over 100 blocks of 600000.
  make_versioned_chain(5, 100);
  for (int i = 0; i < 100; ++i)
    add_raw(600000, 600000);
  update_limit();
  uint64_t reward = 0;
  ASSERT_TRUE(cryptonote::get_block_reward(600000, 1, blocks[99].coins, reward, 5));
  EXPECT_EQ(Blockchain::get_dynamic_base_fee(reward, 600000, 5), chain().get_dynamic_base_fee_estimate(0));
  // One real block and 99 of the floor.
  const uint64_t at_99 = Blockchain::get_dynamic_base_fee(reward, 300000, 5);
  EXPECT_EQ(at_99, chain().get_dynamic_base_fee_estimate(99));
  common_test::log_records log("*:WARNING,blockchain:DEBUG", {"blockchain"});
  EXPECT_EQ(at_99, chain().get_dynamic_base_fee_estimate(500));
  const std::vector<std::string> lines = log.messages("blockchain");
  const std::string line = "Estimating 99-block fee at " + cryptonote::print_money(at_99) + "/kB";
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << line;

  // From version 10 the median is capped by the long-term one.
  make_versioned_chain(12, 100);
  for (int i = 0; i < 100; ++i)
    add_raw(600000, 300000);
  update_limit();
  ASSERT_TRUE(cryptonote::get_block_reward(600000, 1, blocks[99].coins, reward, 12));
  EXPECT_EQ(Blockchain::get_dynamic_base_fee(reward, 300000, 12), chain().get_dynamic_base_fee_estimate(0));
}

TEST_F(chain_weights, fee_estimate_of_2021_over_the_rolling_median)
{
  // Nothing computed yet: the empty window counts as the floor.
  make_versioned_chain(16, 130);
  std::vector<uint64_t> fees;
  std::vector<uint64_t> expected;
  chain().get_2021_scaling_fee_levels(first_reward, 300000, 300000, expected);
  chain().get_dynamic_base_fee_estimate_2021_scaling(0, fees);
  EXPECT_EQ(expected, fees);
  chain().get_dynamic_base_fee_estimate_2021_scaling(7, fees);
  EXPECT_EQ(expected, fees);

  // A window that the chain does not fill, and one it does, where each
  // grace block pushes out the oldest weight.
  for (const uint64_t window : {100000, 100})
  {
    make_versioned_chain(16, 130);
    access::set_long_term_window(chain(), window);
    // Heavy blocks through the handler's rules, so that both medians rise
    // above the floor.
    update_limit();
    std::mt19937_64 rng(2021);
    for (int i = 0; i < 130; ++i)
      add_as_handler(400000 + rng() % 600000);
    const std::vector<uint64_t> long_term = stored_long_term_weights();
    ASSERT_GT(plain_median(long_term), 300000u);

    // The last 0 runs again after the others: their grace blocks went into
    // copies, not into the window of the tip.
    for (uint64_t grace : {0, 1, 37, 99, 100, 0})
    {
      std::vector<uint64_t> lt(long_term.end() - std::min<uint64_t>(window, long_term.size()), long_term.end());
      lt.insert(lt.end(), grace, 0);
      if (lt.size() > window)
        lt.erase(lt.begin(), lt.end() - window);
      const uint64_t mlw = std::max<uint64_t>(plain_median(lt), 300000);
      std::vector<uint64_t> st;
      if (grace < 100)
        st = db().get_block_weights(130 - (100 - grace), 100 - grace);
      st.insert(st.end(), grace, 0);
      const uint64_t mnw = std::min(std::max(plain_median(st), mlw), 50 * mlw);
      uint64_t reward = 0;
      ASSERT_TRUE(cryptonote::get_block_reward(chain().get_current_cumulative_block_weight_limit() / 2, 1,
                                               blocks[129].coins, reward, 16));
      chain().get_2021_scaling_fee_levels(reward, mnw, mlw, expected);
      chain().get_dynamic_base_fee_estimate_2021_scaling(grace, fees);
      EXPECT_EQ(expected, fees) << grace << " grace blocks, window " << window;
    }
  }

  // The single-value estimate is the lowest level; grace blocks beyond 99
  // are 99 there, and throw in the 2021 form beyond 100.
  chain().get_dynamic_base_fee_estimate_2021_scaling(99, expected);
  EXPECT_EQ(expected[0], chain().get_dynamic_base_fee_estimate(500));
  common_test::log_records log("*:WARNING,blockchain:ERROR", {"blockchain"});
  try
  {
    chain().get_dynamic_base_fee_estimate_2021_scaling(101, fees);
    ADD_FAILURE() << "101 grace blocks accepted";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ("Grace blocks invalid In 2021 fee scaling estimate.", e.what());
  }
  EXPECT_EQ(std::vector<std::string>{"Grace blocks invalid In 2021 fee scaling estimate."}, log.messages("blockchain"));
}

TEST_F(chain_weights, block_weights_known_from_the_compiled_in_data)
{
  make_chain();
  std::vector<std::pair<crypto::hash, uint64_t>> &known = access::hash_check(chain());
  known.assign(10, {crypto::hash{}, 500});
  known[6].second = 0;
  struct case_t
  {
    uint64_t height, nblocks;
    bool known;
  };
  const case_t cases[] = {
    {0, 6, true}, {0, 7, false}, {5, 1, true}, {6, 1, false}, {7, 3, true}, {7, 4, false}, {9, 1, true},
    {10, 1, false},
    // A height near the top of the range must not wrap around to the start.
    {UINT64_MAX, 2, false}, {1, UINT64_MAX, false},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.known, chain().has_block_weights(c.height, c.nblocks)) << c.height << " + " << c.nblocks;

  common_test::log_records log("*:WARNING,blockchain:ERROR", {"blockchain"});
  EXPECT_FALSE(chain().has_block_weights(0, 0));
  EXPECT_EQ(std::vector<std::string>{"nblocks is 0"}, log.messages("blockchain"));
}

TEST_F(chain_weights, last_n_block_weights)
{
  make_versioned_chain(1, 5);
  std::vector<uint64_t> weights{42};
  chain().get_last_n_blocks_weights(weights, 3);
  EXPECT_EQ(std::vector<uint64_t>{42}, weights); // an empty store leaves it as it was
  for (uint64_t w : {10, 20, 30, 40, 50})
    add_raw(w, w);
  chain().get_last_n_blocks_weights(weights, 3);
  EXPECT_EQ((std::vector<uint64_t>{30, 40, 50}), weights);
  chain().get_last_n_blocks_weights(weights, 100);
  EXPECT_EQ((std::vector<uint64_t>{10, 20, 30, 40, 50}), weights);
  chain().get_last_n_blocks_weights(weights, 0);
  EXPECT_TRUE(weights.empty());
}
}  // namespace blockchain_weights_test
}
