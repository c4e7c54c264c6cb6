// The chain's difficulty and time rules over a real store: the next
// difficulty with its window cache against a plain recomputation of the
// window, the alternative chain's window, the repair of drifted cumulative
// difficulties, the timestamp checks, the adjusted time and unlock times.
// Every clock reading comes from a pinned chain clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "chain_test_rig.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/difficulty.h"
#include "difficulty_chain.h"
#include "hex.h"

namespace cryptonote
{
  struct difficulty_access_tag;

  template <>
  struct blockchain_test_access<difficulty_access_tag>
  {
    static std::vector<uint64_t> &timestamps(Blockchain &bc) { return bc.m_timestamps; }
    static std::vector<difficulty_type> &difficulties(Blockchain &bc) { return bc.m_difficulties; }
    static uint64_t &window_height(Blockchain &bc) { return bc.m_timestamps_and_difficulties_height; }
    static bool &reset_window(Blockchain &bc) { return bc.m_reset_timestamps_and_difficulties_height; }
    static crypto::hash &cached_top(Blockchain &bc) { return bc.m_difficulty_for_next_block_top_hash; }
    static difficulty_type &cached_difficulty(Blockchain &bc) { return bc.m_difficulty_for_next_block; }
    static difficulty_type &fixed_difficulty(Blockchain &bc) { return bc.m_fixed_difficulty; }
  };
}

namespace
{
namespace blockchain_difficulty_test
{
namespace
{
  using cryptonote::difficulty_type;
  using access = cryptonote::blockchain_test_access<cryptonote::difficulty_access_tag>;

  constexpr uint64_t genesis_time = 1600000000;
  // The pinned local clock: far from every chain timestamp, so that a result
  // shows which of the two it came from.
  constexpr uint64_t local_clock = 1700000000;
  uint64_t pinned_clock() { return local_clock; }

  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // The window of the next block written out plainly: heights max(1, n - 735)
  // to n - 1.
  difficulty_type window_difficulty(const std::vector<uint64_t> &ts, const std::vector<difficulty_type> &cd, uint64_t n,
                                    size_t target)
  {
    const uint64_t first = std::max<uint64_t>(1, n > 735 ? n - 735 : 0);
    if (first >= n)
      return cryptonote::next_difficulty({}, {}, target);
    return cryptonote::next_difficulty(std::vector<uint64_t>(ts.begin() + first, ts.begin() + n),
                                       std::vector<difficulty_type>(cd.begin() + first, cd.begin() + n), target);
  }

  // Blocks faster than the 120 s target, so that the difficulty grows and a
  // wrong window shows in the result: a minute apart, each pushed ahead by up
  // to 48 s, so that they are out of order and the window's sort and cut
  // have work to do.
  uint64_t jittered_time(uint64_t h) { return genesis_time + 60 * h + (h * 7919) % 49; }

  class blockchain_difficulty : public chain_test::chain_rig
  {
  protected:
    void SetUp() override
    {
      chain_rig::SetUp();
      cryptonote::set_chain_clock(&pinned_clock);
    }

    void TearDown() override
    {
      cryptonote::set_chain_clock(nullptr);
      chain_rig::TearDown();
    }

    // A new store and chain; version 2 (target 120 s) from `fork_height`,
    // none when 0. Rows without a vote threshold, so that the current
    // version follows the blocks at once.
    void open(uint64_t fork_height)
    {
      node.reset(new chain_test::chain_and_pool());
      std::vector<chain_test::fork_row> forks = {{1, 0, 0}};
      if (fork_height)
        forks.push_back({2, fork_height, 0});
      chain_test::attach_new_store(node->chain, (root / "lmdb").string(), forks);
      fork = fork_height;
      timestamps.clear();
      cumulative.clear();
      ids.clear();
    }

    uint8_t version_at(uint64_t h) const { return fork && h >= fork ? 2 : 1; }
    size_t target_at(uint64_t h) const { return version_at(h) < 2 ? 60 : 120; }

    // Stores the next block with this timestamp and cumulative difficulty.
    void add(uint64_t timestamp, difficulty_type cum)
    {
      const uint64_t h = db().height();
      ids.push_back(difficulty_chain::add_block(db(), ids.empty() ? crypto::null_hash : ids.back(), timestamp,
                                                version_at(h), cum, rng));
      timestamps.push_back(timestamp);
      cumulative.push_back(cum);
    }

    // What a sound chain stores: every block carries the difficulty its
    // window asked for, at the target of its height's version.
    difficulty_type sound_cumulative(uint64_t h) const
    {
      if (h == 0)
        return 1;
      return cumulative[h - 1] + window_difficulty(timestamps, cumulative, h, target_at(h));
    }

    void grow(uint64_t to_height, const std::function<uint64_t(uint64_t)> &time_at = jittered_time)
    {
      while (db().height() < to_height)
      {
        const uint64_t h = db().height();
        add(time_at(h), sound_cumulative(h));
      }
    }

    // The next difficulty written out from what the test stored; the
    // version in force is already that of the next block.
    difficulty_type expected_next() const
    {
      const uint64_t n = timestamps.size();
      return window_difficulty(timestamps, cumulative, n, target_at(n));
    }

    // Pops `popped` blocks from the store and adds `added` new ones, their
    // timestamps `shift` seconds off the usual and their difficulties
    // `step` each.
    void replace_top(size_t popped, size_t added, int64_t shift, difficulty_type step)
    {
      for (size_t i = 0; i < popped; ++i)
      {
        db().pop_block();
        timestamps.pop_back();
        cumulative.pop_back();
        ids.pop_back();
      }
      for (size_t i = 0; i < added; ++i)
        add(jittered_time(timestamps.size()) + shift, cumulative.back() + step);
    }

    // The store's cumulative difficulties of the whole chain.
    std::vector<difficulty_type> stored_cumulative()
    {
      std::vector<difficulty_type> out;
      for (uint64_t h = 0; h < db().height(); ++h)
        out.push_back(db().get_block_cumulative_difficulty(h));
      return out;
    }

    // Adds `delta` to every stored cumulative difficulty from height h on,
    // as a drift would leave them.
    void shift_cumulative(uint64_t h, difficulty_type delta)
    {
      std::vector<difficulty_type> rest(cumulative.begin() + h, cumulative.end());
      for (difficulty_type &c : rest)
        c += delta;
      db().correct_block_cumulative_difficulties(h, rest);
    }

    // What the one-block step would make of a window cached before the top
    // changed.
    difficulty_type one_block_step(std::vector<uint64_t> ts, std::vector<difficulty_type> cd) const
    {
      ts.push_back(timestamps.back());
      cd.push_back(cumulative.back());
      ts.erase(ts.begin());
      cd.erase(cd.begin());
      return cryptonote::next_difficulty(ts, cd, target_at(timestamps.size()));
    }

    std::mt19937_64 rng{105};
    uint64_t fork = 0;
    std::vector<uint64_t> timestamps;
    std::vector<difficulty_type> cumulative;
    std::vector<crypto::hash> ids;
  };

  TEST_F(blockchain_difficulty, next_difficulty_matches_its_window_at_every_height_cached_or_not)
  {
    open(1);
    EXPECT_EQ(chain().get_difficulty_for_next_block(), 1) << "empty chain";
    for (uint64_t h = 0; h < 800; ++h)
    {
      add(jittered_time(h), sound_cumulative(h));
      const difficulty_type got = chain().get_difficulty_for_next_block();
      ASSERT_EQ(got, expected_next()) << "chain height " << h + 1;
      if (h + 1 == 2)
      {
        EXPECT_EQ(got, 1) << "one entry, height 1, gives 1";
      }
      ASSERT_EQ(access::window_height(chain()), h + 1);
      ASSERT_EQ(access::timestamps(chain()).size(), std::min<uint64_t>(h, 735));
    }
    // The last 63 heights went through the one-block step; the window is the
    // store's newest 735 blocks.
    EXPECT_EQ(access::timestamps(chain()), std::vector<uint64_t>(timestamps.end() - 735, timestamps.end()));
    EXPECT_EQ(access::difficulties(chain()), std::vector<difficulty_type>(cumulative.end() - 735, cumulative.end()));
    EXPECT_GT(expected_next(), 1000u) << "the chain's difficulty has grown, so equality above means something";
  }

  TEST_F(blockchain_difficulty, cached_next_difficulty_belongs_to_the_top_block)
  {
    open(1);
    grow(300);
    const difficulty_type d = chain().get_difficulty_for_next_block();
    EXPECT_EQ(access::cached_top(chain()), ids.back());
    EXPECT_EQ(access::cached_difficulty(chain()), d);
    // Same top: the cached value comes back without a computation.
    access::cached_difficulty(chain()) = 42;
    EXPECT_EQ(chain().get_difficulty_for_next_block(), 42);
    grow(301);
    EXPECT_EQ(chain().get_difficulty_for_next_block(), expected_next());
    EXPECT_EQ(access::cached_top(chain()), ids.back());
  }

  TEST_F(blockchain_difficulty, a_pop_forces_a_rebuild_even_where_the_window_height_fits)
  {
    open(1);
    grow(759);
    ASSERT_EQ(chain().get_difficulty_for_next_block(), expected_next());
    ASSERT_EQ(access::window_height(chain()), 759u);

    // 80 blocks replaced by 81 others: height 760, and the window, made for
    // 759, looks one block short. The formula reads the cumulative
    // difficulties 60 and 659 places into the window (heights 85 and 684),
    // so the replacement reaches into what it reads.
    const std::vector<uint64_t> stale_ts = access::timestamps(chain());
    const std::vector<difficulty_type> stale_cd = access::difficulties(chain());
    replace_top(80, 81, 3600, 5000);
    ASSERT_NE(one_block_step(stale_ts, stale_cd), expected_next())
        << "the stale window must give another answer for this test to show anything";
    // What popping does to the window cache, without clearing the window
    // height.
    access::reset_window(chain()) = true;

    EXPECT_EQ(chain().get_difficulty_for_next_block(), expected_next());
    EXPECT_EQ(access::timestamps(chain()), std::vector<uint64_t>(timestamps.end() - 735, timestamps.end()));
    EXPECT_TRUE(access::reset_window(chain())) << "only the end of a batch clears the flag";

    // Still set: the next one-block step rebuilds too.
    const std::vector<uint64_t> stale_ts2 = access::timestamps(chain());
    const std::vector<difficulty_type> stale_cd2 = access::difficulties(chain());
    replace_top(80, 81, -30, 7);
    ASSERT_EQ(access::window_height(chain()), 760u);
    ASSERT_EQ(db().height(), 761u);
    ASSERT_NE(one_block_step(stale_ts2, stale_cd2), expected_next());
    EXPECT_EQ(chain().get_difficulty_for_next_block(), expected_next());
    EXPECT_EQ(access::difficulties(chain()), std::vector<difficulty_type>(cumulative.end() - 735, cumulative.end()));

    // Once the flag is cleared, one more block is the one-block step again.
    access::reset_window(chain()) = false;
    replace_top(0, 1, 0, 9);
    EXPECT_EQ(chain().get_difficulty_for_next_block(), expected_next());
    EXPECT_EQ(access::window_height(chain()), 762u);
  }

  TEST_F(blockchain_difficulty, alternative_chain_window_joins_the_main_chain_below_the_fork)
  {
    open(100);
    // Blocks 0 and 1 stamped days early: whether the window holds them
    // shows in its time span.
    grow(800, [](uint64_t h) { return h == 0 ? genesis_time - 2000000 : h == 1 ? genesis_time - 1000000 : jittered_time(h); });
    auto branch = [&](uint64_t from, size_t count) {
      std::list<cryptonote::Blockchain::block_extended_info> alt;
      difficulty_type cum = cumulative[from - 1];
      for (size_t i = 0; i < count; ++i)
      {
        cryptonote::Blockchain::block_extended_info e;
        e.height = from + i;
        e.block.timestamp = genesis_time + 120 * from + 61 * i;
        cum += 3000 + 17 * i;
        e.cumulative_difficulty = cum;
        alt.push_back(e);
      }
      return alt;
    };
    // The formula over main-chain heights [first, stop) and the branch.
    auto joined = [&](const std::list<cryptonote::Blockchain::block_extended_info> &alt, uint64_t first, uint64_t stop,
                      size_t target) {
      std::vector<uint64_t> ts(timestamps.begin() + first, timestamps.begin() + stop);
      std::vector<difficulty_type> cd(cumulative.begin() + first, cumulative.begin() + stop);
      for (const auto &e : alt)
      {
        ts.push_back(e.block.timestamp);
        cd.push_back(e.cumulative_difficulty);
      }
      return cryptonote::next_difficulty(ts, cd, target);
    };

    {
      // Forking at 500 with 3 entries: heights 1 .. 499, then the 3: 502.
      const auto alt = branch(500, 3);
      cryptonote::Blockchain::block_extended_info bei;
      bei.height = 503;
      const difficulty_type got = chain().get_next_difficulty_for_alternative_chain(alt, bei);
      EXPECT_EQ(got, joined(alt, 1, 500, 120));
      EXPECT_NE(got, joined(alt, 0, 500, 120)) << "503 entries would differ";
      EXPECT_NE(got, joined(alt, 2, 500, 120)) << "501 entries would differ";
    }
    {
      // An empty branch stops at the new block's own height; height 50 lies
      // before version 2, so the target is 60 s.
      const std::list<cryptonote::Blockchain::block_extended_info> none;
      cryptonote::Blockchain::block_extended_info bei;
      bei.height = 50;
      EXPECT_EQ(chain().get_next_difficulty_for_alternative_chain(none, bei), joined(none, 1, 50, 60));
      bei.height = 300;
      EXPECT_EQ(chain().get_next_difficulty_for_alternative_chain(none, bei), joined(none, 1, 300, 120));
    }
    {
      // 10 entries from 780: 725 main-chain blocks fill the window to 735.
      const auto alt = branch(780, 10);
      cryptonote::Blockchain::block_extended_info bei;
      bei.height = 790;
      EXPECT_EQ(chain().get_next_difficulty_for_alternative_chain(alt, bei), joined(alt, 780 - 725, 780, 120));
    }
    {
      // A branch of 740 blocks needs no main-chain block: its newest 735.
      auto alt = branch(400, 740);
      cryptonote::Blockchain::block_extended_info bei;
      bei.height = 1140;
      const difficulty_type got = chain().get_next_difficulty_for_alternative_chain(alt, bei);
      for (int i = 0; i < 5; ++i)
        alt.pop_front();
      EXPECT_EQ(got, joined(alt, 0, 0, 120));
    }
  }

  TEST_F(blockchain_difficulty, fixed_difficulty_stands_in_for_every_computation)
  {
    open(1);
    access::fixed_difficulty(chain()) = 5000;
    const std::list<cryptonote::Blockchain::block_extended_info> none;
    cryptonote::Blockchain::block_extended_info bei;
    EXPECT_EQ(chain().get_difficulty_for_next_block(), 1) << "empty store";
    EXPECT_EQ(chain().get_next_difficulty_for_alternative_chain(none, bei), 1) << "empty store";
    grow(20);
    EXPECT_EQ(chain().get_difficulty_for_next_block(), 5000);
    bei.height = 20;
    EXPECT_EQ(chain().get_next_difficulty_for_alternative_chain(none, bei), 5000);
    shift_cumulative(10, 99);
    EXPECT_EQ(chain().recalculate_difficulties(0), 0u) << "a fixed difficulty repairs nothing";
    EXPECT_EQ(db().get_block_cumulative_difficulty(10), cumulative[10] + 99);
  }

  TEST_F(blockchain_difficulty, repair_pass_finds_nothing_on_a_sound_chain_from_any_start)
  {
    // Version 2 from 100: the pass takes each height's target from its own
    // version, across the fork.
    open(100);
    grow(800);
    const std::vector<difficulty_type> before = stored_cumulative();
    ASSERT_EQ(before, cumulative);
    for (uint64_t start : {0, 1, 2, 3, 99, 100, 500, 735, 736, 737, 799, 800, 900})
    {
      common_test::log_records log("*:WARNING,blockchain:ERROR", {"blockchain", "global"});
      EXPECT_EQ(chain().recalculate_difficulties(start), 0u) << "from " << start;
      EXPECT_TRUE(log.messages("blockchain").empty()) << "from " << start;
    }
    EXPECT_EQ(stored_cumulative(), before);
  }

  TEST_F(blockchain_difficulty, repair_pass_rewrites_a_drifted_chain_and_forgets_the_cached_difficulty)
  {
    open(100);
    grow(800);
    const difficulty_type sound_next = expected_next();
    const difficulty_type sound_700 = cumulative[700];
    shift_cumulative(700, 12345);
    // The drift reaches the window of the next block: a different answer,
    // cached for the top.
    ASSERT_NE(chain().get_difficulty_for_next_block(), sound_next);

    common_test::log_records log("*:WARNING,blockchain:ERROR,global:INFO", {"blockchain", "global"});
    EXPECT_EQ(chain().recalculate_difficulties(600), 100u) << "700 .. 799";
    const std::vector<common_test::record> records = log.take();
    std::vector<std::string> chain_errors, global_infos;
    for (const common_test::record &r : records)
    {
      if (r.category == "blockchain" && r.level == el::Level::Error)
        chain_errors.push_back(r.message);
      if (r.category == "global" && r.level == el::Level::Info)
        global_infos.push_back(r.message);
    }
    EXPECT_EQ(global_infos, std::vector<std::string>{"Recalculating difficulties from height 600 to height 799"});
    const std::vector<std::string> expected_errors = {
        "Difficulty drift found at height:700, hash:<" + hex_of(ids[700]) +
            ">, existing:" + (sound_700 + 12345).str() + ", recalculated:" + sound_700.str(),
        "Writing to the DB...",
        "Corrected difficulties for 100 blocks",
    };
    EXPECT_EQ(chain_errors, expected_errors);

    EXPECT_EQ(stored_cumulative(), cumulative);
    EXPECT_EQ(access::cached_top(chain()), crypto::null_hash);
    EXPECT_EQ(access::window_height(chain()), 0u);
    EXPECT_EQ(chain().get_difficulty_for_next_block(), sound_next);
    EXPECT_EQ(chain().recalculate_difficulties(0), 0u);
  }

  TEST_F(blockchain_difficulty, repair_pass_without_a_start_begins_at_the_last_matching_checkpoint)
  {
    open(100);
    grow(300);
    shift_cumulative(10, 1);
    EXPECT_EQ(chain().recalculate_difficulties(), 290u) << "no difficulty checkpoints: from 0";
    EXPECT_EQ(stored_cumulative(), cumulative);
  }

  TEST_F(blockchain_difficulty, repair_pass_refuses_a_sum_beyond_128_bits)
  {
    open(1);
    grow(790);
    // Block 788 at the largest value: the next-but-one block's sum cannot
    // be stored. The 15 newest blocks of the window do not enter the
    // formula, so the difficulty itself stays small.
    const difficulty_type top = std::numeric_limits<difficulty_type>::max();
    db().correct_block_cumulative_difficulties(788, {top, top});
    common_test::log_records log("*:WARNING,blockchain:ERROR", {"blockchain", "global"});
    try
    {
      chain().recalculate_difficulties(789);
      ADD_FAILURE() << "no throw";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), "Difficulty overflow!");
    }
    EXPECT_EQ(log.messages("blockchain"), std::vector<std::string>{"Difficulty overflow!"});
  }

  TEST_F(blockchain_difficulty, stored_block_difficulty_is_the_step_of_its_cumulative_difficulty)
  {
    open(1);
    grow(10);
    EXPECT_EQ(chain().block_difficulty(0), 1);
    EXPECT_EQ(chain().block_difficulty(9), cumulative[9] - cumulative[8]);
    common_test::log_records log("*:WARNING,blockchain:ERROR", {"blockchain", "blockchain.db.lmdb"});
    EXPECT_EQ(chain().block_difficulty(10), 0);
    EXPECT_EQ(log.messages("blockchain"),
              std::vector<std::string>{"Attempted to get block difficulty for height above blockchain height"});
  }

  TEST_F(blockchain_difficulty, block_timestamp_lies_between_the_median_and_two_hours_ahead)
  {
    std::vector<uint64_t> window;
    for (uint64_t i = 0; i < 60; ++i)
      window.push_back(local_clock - 10000 + (i * 37) % 60 * 10);
    // Sorted: -10000 .. -9410 in steps of 10; the median is the mean of the
    // 30th and 31st.
    const uint64_t median = local_clock - 10000 + 295;
    struct case_t
    {
      const char *name;
      size_t count;
      uint64_t timestamp;
      bool ok;
      uint64_t median_out;
    } cases[] = {
        {"at the median", 60, median, true, median},
        {"below the median", 60, median - 1, false, median},
        {"local time + 7200", 60, local_clock + 7200, true, median},
        {"local time + 7201", 60, local_clock + 7201, false, 0},
        {"59 blocks: no median", 59, 0, true, 0},
        {"59 blocks, too far ahead", 59, local_clock + 7201, false, 0},
    };
    for (const case_t &c : cases)
    {
      std::vector<uint64_t> ts(window.begin(), window.begin() + c.count);
      cryptonote::block b;
      b.timestamp = c.timestamp;
      uint64_t median_out = 12345;
      common_test::log_records log("*:WARNING,verify:ERROR", {"verify"});
      EXPECT_EQ(cryptonote::Blockchain::check_block_timestamp(ts, b, &median_out), c.ok) << c.name;
      EXPECT_EQ(median_out, c.median_out) << c.name;
      const std::vector<std::string> errors = log.messages("verify");
      const std::string id = "<" + hex_of(cryptonote::get_block_hash_value(b)) + ">";
      if (c.ok)
      {
        EXPECT_TRUE(errors.empty()) << c.name;
      }
      else if (c.timestamp > local_clock)
      {
        EXPECT_EQ(errors, std::vector<std::string>{"Timestamp of block with id: " + id + ", " +
                                                   std::to_string(c.timestamp) + ", bigger than local time + 2 hours"})
            << c.name;
      }
      else
      {
        EXPECT_EQ(errors, std::vector<std::string>{"Timestamp of block with id: " + id + ", " +
                                                   std::to_string(c.timestamp) + ", less than median of last 60 blocks, " +
                                                   std::to_string(median)})
            << c.name;
      }
      if (c.count == 60 && c.median_out)
      {
        EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end())) << c.name;
      }
    }
  }

  TEST_F(blockchain_difficulty, main_chain_timestamp_check_takes_the_60_newest_blocks_genesis_included)
  {
    open(1);
    // Genesis far in the past: it lowers the median while it is in the window.
    grow(60, [](uint64_t h) { return h == 0 ? uint64_t(1000) : genesis_time + 100 * h; });
    cryptonote::block b;
    uint64_t median = 0;
    // Sorted: 1000, then heights 1 .. 59; the mean of heights 29 and 30.
    const uint64_t with_genesis = genesis_time + 2950;
    b.timestamp = with_genesis;
    EXPECT_TRUE(chain().check_block_timestamp_main_chain(b, &median));
    EXPECT_EQ(median, with_genesis);
    b.timestamp = with_genesis - 1;
    EXPECT_FALSE(chain().check_block_timestamp_main_chain(b, &median));

    grow(100, [](uint64_t h) { return genesis_time + 100 * h; });
    // Heights 40 .. 99: the mean of heights 69 and 70.
    b.timestamp = genesis_time + 6950;
    EXPECT_TRUE(chain().check_block_timestamp_main_chain(b, &median));
    EXPECT_EQ(median, genesis_time + 6950);
    b.timestamp -= 1;
    EXPECT_FALSE(chain().check_block_timestamp_main_chain(b));
  }

  TEST_F(blockchain_difficulty, main_chain_timestamp_check_of_a_short_chain_only_limits_the_future)
  {
    open(1);
    grow(30);
    cryptonote::block b;
    b.timestamp = 0;
    uint64_t median = 7;
    EXPECT_TRUE(chain().check_block_timestamp_main_chain(b, &median));
    EXPECT_EQ(median, 0u);
    b.timestamp = local_clock + 7201;
    EXPECT_FALSE(chain().check_block_timestamp_main_chain(b));
  }

  // Heights 0 .. 59 four minutes apart, then 60 .. 119 half a minute apart:
  // at 60 the projected median is the earlier bound, at 120 the newest
  // block's margin.
  uint64_t two_speed_time(uint64_t h) { return h < 60 ? genesis_time + 240 * h : genesis_time + 240 * 59 + 30 * (h - 59); }

  TEST_F(blockchain_difficulty, adjusted_time_projects_the_median_but_stays_near_the_newest_block)
  {
    open(100);
    grow(120, two_speed_time);
    EXPECT_EQ(chain().get_adjusted_time(0), local_clock);
    EXPECT_EQ(chain().get_adjusted_time(59), local_clock) << "below the window: the local clock";
    // Heights 0 .. 59: median 240 × 29.5 = 7080, + 3660; newest 14160 + 120.
    EXPECT_EQ(chain().get_adjusted_time(60), genesis_time + 7080 + 3660);
    // Heights 60 .. 119: median 14160 + 30 × 30.5, + 3660; newest 14160 + 1800, + 120.
    EXPECT_EQ(chain().get_adjusted_time(120), genesis_time + 14160 + 1800 + 120);
  }

  TEST_F(blockchain_difficulty, unlock_time_is_a_height_below_500000000_and_a_time_from_there)
  {
    open(100);
    grow(120, two_speed_time);
    const uint64_t adjusted = genesis_time + 14160 + 1800 + 120;
    struct case_t
    {
      uint64_t unlock_time;
      uint8_t hf_version;
      bool unlocked;
    } cases[] = {
        {0, 1, true},
        {120, 1, true},
        {121, 1, false},
        {499999999, 16, false},         // a height no chain reaches
        {500000000, 1, true},           // a time long past
        {local_clock + 120, 12, true},  // the local clock below version 13, 120 s ahead from version 2
        {local_clock + 121, 12, false},
        {adjusted + 120, 13, true},     // the chain's adjusted time from 13
        {adjusted + 121, 13, false},
        {local_clock, 13, false},
    };
    for (const case_t &c : cases)
      EXPECT_EQ(chain().is_tx_spendtime_unlocked(c.unlock_time, c.hf_version), c.unlocked)
          << c.unlock_time << " at v" << unsigned(c.hf_version);

    // Below version 2 the margin is one 60 s block.
    open(0);
    grow(10);
    EXPECT_TRUE(chain().is_tx_spendtime_unlocked(local_clock + 60, 12));
    EXPECT_FALSE(chain().is_tx_spendtime_unlocked(local_clock + 61, 12));
  }

  TEST_F(blockchain_difficulty, completing_timestamps_reads_down_to_the_window_never_the_genesis_block)
  {
    open(1);
    grow(120);
    auto heights = [&](std::initializer_list<std::pair<uint64_t, uint64_t>> ranges) {
      std::vector<uint64_t> out;
      for (const auto &r : ranges)
        for (uint64_t h = r.first; h + 1 > r.second; --h)
          out.push_back(timestamps[h]);
      return out;
    };

    std::vector<uint64_t> ts;
    EXPECT_TRUE(chain().complete_timestamps_vector(10, ts));
    EXPECT_EQ(ts, heights({{10, 1}})) << "10 entries, height 0 left out";

    ts.clear();
    EXPECT_TRUE(chain().complete_timestamps_vector(100, ts));
    EXPECT_EQ(ts, heights({{100, 41}}));

    ts.assign(55, 7);
    EXPECT_TRUE(chain().complete_timestamps_vector(30, ts));
    std::vector<uint64_t> expected(55, 7);
    for (uint64_t t : heights({{30, 26}}))
      expected.push_back(t);
    EXPECT_EQ(ts, expected);

    ts.assign(60, 7);
    EXPECT_TRUE(chain().complete_timestamps_vector(5, ts));
    EXPECT_EQ(ts, std::vector<uint64_t>(60, 7)) << "already full";

    ts.clear();
    common_test::log_records log("*:WARNING,blockchain:ERROR", {"blockchain"});
    EXPECT_FALSE(chain().complete_timestamps_vector(120, ts));
    EXPECT_TRUE(ts.empty());
    EXPECT_EQ(log.messages("blockchain"),
              std::vector<std::string>{"internal error: passed start_height not <  m_db->height() -- 120 >= 120"});
  }
}
}  // namespace blockchain_difficulty_test
}
