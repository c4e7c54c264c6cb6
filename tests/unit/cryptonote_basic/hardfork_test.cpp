/*
 * Drives HardFork against an in-memory chain and checks how votes, heights, stored versions and
 * the clock decide which block version is in force. memory_db plays the store: its add_block asks
 * the fork object first and appends only what that accepts, and its pop_blocks shortens the chain
 * before it tells the fork object. A typical test fills the table with add_fork, calls init, and
 * then adds, pops, rescans or reorganises; both sides meet in the stored version of each height.
 * Further tests load the real network tables and check their boundary heights.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "blockchain_db/blockchain_db.h"
#include "cryptonote_basic/hardfork.h"
#include "cryptonote_basic/hardforks.h"
#include "log_capture.h"
#include "blockchain_db/unbuilt_operations.h"

namespace
{
namespace hardfork_test
{
namespace
{
  using cryptonote::HardFork;

  // The chain store as the fork table sees it: blocks by height and the
  // stored fork version of each height.
  class memory_db : public db_test::unbuilt_store
  {
  public:
    // Refuses a second batch while one is open, and counts only the batches that really began, so
    // a test can tell how many a call opened.
    bool batch_start(uint64_t, uint64_t) override
    {
      if (in_batch)
        return false;
      in_batch = true;
      ++batches;
      return true;
    }
    void batch_stop() override { in_batch = false; }
    // Only an abort raises this counter; batch_stop leaves no trace but the cleared flag.
    // Comparing batches and aborts therefore shows whether a batch was committed or given up.
    void batch_abort() override
    {
      in_batch = false;
      ++aborts;
    }
    void block_wtxn_start() override {}
    void block_wtxn_stop() override {}
    void block_wtxn_abort() override {}
    // Returns false when a read transaction is already open, so that a nested caller knows it does
    // not own it. The flag is mutable because the store's read interface is const.
    bool block_rtxn_start() const override
    {
      if (in_rtxn)
        return false;
      in_rtxn = true;
      return true;
    }
    void block_rtxn_stop() const override { in_rtxn = false; }
    void block_rtxn_abort() const override { in_rtxn = false; }

    cryptonote::block get_block_from_height(const uint64_t &height) const override
    {
      // Counted before anything can throw, so even a failed read shows up. A height beyond the
      // chain fails through at() with std::out_of_range, which is not a std::runtime_error, and so
      // cannot pass for the failure planted at unreadable_height.
      ++block_reads;
      if (height == unreadable_height)
        throw std::runtime_error("Attempt to get block from height " + std::to_string(height) +
                                 " failed -- block not in db");
      return blocks.at(height);
    }
    uint64_t height() const override { return blocks.size(); }
    void set_hard_fork_version(uint64_t height, uint8_t version) override { versions[height] = version; }
    uint8_t get_hard_fork_version(uint64_t height) const override
    {
      // A missing version throws instead of giving a default, so a test can make a reorganisation
      // fail just by erasing one entry.
      const auto it = versions.find(height);
      if (it == versions.end())
        throw std::runtime_error("Error attempting to retrieve a hard fork version at height " +
                                 std::to_string(height));
      return it->second;
    }

    // The store's block-adding path: the fork object sees every block with
    // the height it gets.
    bool add_block(HardFork &hf, uint8_t major, uint8_t minor)
    {
      // The fork object is asked before the block is appended, so blocks.size() is the height the
      // block will get. A refused block leaves the chain as it was.
      cryptonote::block b;
      b.major_version = major;
      b.minor_version = minor;
      if (!hf.add(b, blocks.size()))
        return false;
      blocks.push_back(b);
      return true;
    }

    // The blocks go first and the fork object hears of it afterwards, because it must see the
    // lowered height. n must be at least 1, as on_block_popped refuses 0, and at most the number
    // of stored blocks.
    void pop_blocks(HardFork &hf, uint64_t n)
    {
      // The stored versions of popped heights stay until overwritten.
      for (uint64_t i = 0; i < n; ++i)
        blocks.pop_back();
      hf.on_block_popped(n);
    }

    std::vector<cryptonote::block> blocks;
    std::map<uint64_t, uint8_t> versions;
    mutable bool in_rtxn = false;
    mutable uint64_t block_reads = 0;
    bool in_batch = false;
    int batches = 0;
    int aborts = 0;
    // The default is the largest height, which no chain built here reaches, so every read works
    // until a test sets it.
    uint64_t unreadable_height = ~uint64_t(0);
  };

  // The constructor reports bad arguments by throwing a string literal, hence the catch of const
  // char *. An empty result means that construction succeeded; an exception of another type would
  // pass through to the test.
  std::string constructor_error(memory_db &db, uint64_t window, uint8_t threshold)
  {
    try
    {
      HardFork hf(db, 1, 0, 100, 50, window, threshold);
    }
    catch (const char *e)
    {
      return e;
    }
    return "";
  }

  // Pairs a network's rows with the last height that is known to be version 1. For the stage
  // network that height is 0, and the checks that depend on it are skipped.
  struct network_table_t
  {
    const char *name;
    const cryptonote::hard_fork_row *rows;
    uint64_t count;
    uint64_t version_1_till;
  };

  const network_table_t network_tables[] = {
    {"main", cryptonote::mainnet_hard_forks, cryptonote::num_mainnet_hard_forks,
     cryptonote::mainnet_hard_fork_version_1_till},
    {"test", cryptonote::testnet_hard_forks, cryptonote::num_testnet_hard_forks,
     cryptonote::testnet_hard_fork_version_1_till},
    {"stage", cryptonote::stagenet_hard_forks, cryptonote::num_stagenet_hard_forks, 0},
  };

  // Rows must go in by table order, since add_fork refuses one that does not increase. ASSERT_TRUE
  // leaves only this helper: after a refused row the test is marked failed, but its caller still
  // continues with a partly filled table.
  void load(HardFork &hf, const network_table_t &t)
  {
    for (uint64_t i = 0; i < t.count; ++i)
      ASSERT_TRUE(hf.add_fork(t.rows[i].version, t.rows[i].height, t.rows[i].threshold, t.rows[i].time))
        << t.name << " row " << i;
  }
}

TEST(hardfork, constructor_checks_the_window_before_the_threshold)
{
  memory_db db;
  // Both arguments are wrong here, so the message shows which check runs first. The last call
  // shows that 100 percent itself is allowed.
  EXPECT_EQ("window_size needs to be strictly positive", constructor_error(db, 0, 101));
  EXPECT_EQ("default_threshold_percent needs to be between 0 and 100", constructor_error(db, 10, 101));
  EXPECT_EQ("", constructor_error(db, 10, 100));
}

TEST(hardfork, add_fork_needs_strictly_increasing_rows_and_a_valid_threshold)
{
  memory_db db;
  HardFork hf(db);
  EXPECT_FALSE(hf.add_fork(1, 0, 101, 0)); // even on an empty table
  EXPECT_FALSE(hf.add_fork(0, 0, 0, 0));
  ASSERT_TRUE(hf.add_fork(1, 0, 0, 0));
  struct case_t
  {
    uint8_t version;
    uint64_t height;
    int64_t time;
  };
  // Measured against the row (1, 0, time 0), each case breaks one rule: the same version, the same
  // height, the same time, and a lower version. The accepted row after the loop raises all three.
  const case_t refused[] = {{1, 10, 10}, {2, 0, 10}, {2, 10, 0}, {0, 10, 10}};
  for (const case_t &c : refused)
    EXPECT_FALSE(hf.add_fork(c.version, c.height, 0, c.time));
  EXPECT_TRUE(hf.add_fork(2, 10, 10));
}

TEST(hardfork, init_on_an_empty_table_and_chain_gives_the_initial_row)
{
  memory_db db;
  HardFork hf(db, 1);
  log_capture::scope logs;
  hf.init();
  EXPECT_TRUE(logs.saw("hardfork", "init done"));
  EXPECT_EQ(1, hf.get_current_version());
  EXPECT_EQ(1, hf.get_ideal_version());
  EXPECT_EQ(HardFork::Ready, hf.get_state(0));
  // The outputs start at 7, a value none of the expected results has, so a result that was never
  // written would be noticed.
  uint32_t window = 7, votes = 7, threshold = 7;
  uint64_t earliest = 7;
  uint8_t voting = 7;
  EXPECT_TRUE(hf.get_voting_info(1, window, votes, threshold, earliest, voting));
  EXPECT_EQ(0u, window);
  EXPECT_EQ(0u, votes);
  EXPECT_EQ(0u, earliest);
  EXPECT_EQ(1, voting);
}

// The threshold is taken from the full window, not from the votes cast so far: 10080 * 80 / 100 =
// 8064. Every block here votes for 2, yet 8063 of them are not enough, although the fork's height
// was passed long before.
TEST(hardfork, a_row_with_threshold_80_needs_8064_votes_of_a_10080_window)
{
  memory_db db;
  HardFork hf(db);
  ASSERT_TRUE(hf.add_fork(1, 0, 0, 0));
  ASSERT_TRUE(hf.add_fork(2, 1, 80, 1));
  hf.init();
  for (int i = 0; i < 8063; ++i)
    ASSERT_TRUE(db.add_block(hf, 1, 2));
  EXPECT_EQ(1, hf.get_current_version());
  ASSERT_TRUE(db.add_block(hf, 1, 2));
  EXPECT_EQ(2, hf.get_current_version());
  EXPECT_EQ(1, db.versions.at(8063)); // the block itself was made under version 1
  // Once version 2 is in force, a block of major version 1 is refused even if it votes for 2.
  EXPECT_FALSE(db.add_block(hf, 1, 2));
  EXPECT_TRUE(db.add_block(hf, 2, 2));
}

TEST(hardfork, blocks_of_another_version_or_a_lower_vote_are_refused_and_not_stored)
{
  memory_db db;
  HardFork hf(db, 1, 0, 100, 50, 5, 0);
  // A window of five, no votes required, and a table that jumps from version 1 to 3 at height 4,
  // so the switch depends on the height alone.
  ASSERT_TRUE(hf.add_fork(1, 0, 0, 0));
  ASSERT_TRUE(hf.add_fork(3, 4, 0, 1));
  hf.init();
  cryptonote::block b;
  b.major_version = 1;
  b.minor_version = 0; // counts as a vote for 1
  EXPECT_TRUE(hf.check(b));
  b.major_version = 2;
  EXPECT_FALSE(hf.check(b));
  EXPECT_FALSE(hf.add(b, 0));
  EXPECT_TRUE(db.versions.empty());

  // Votes above the last row count for the last row; the window keeps five.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(db.add_block(hf, 1, 200));
  EXPECT_EQ(3, hf.get_current_version());
  b.major_version = 3;
  b.minor_version = 2;
  EXPECT_FALSE(hf.check(b)); // vote below the version in force
  // Eight blocks have now voted and the window holds the last five: one vote of 200, one of 3 and
  // three of 9. All of them count for version 3, which gives the 5 votes below.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(db.add_block(hf, 3, 0 == i ? 3 : 9));
  uint32_t window = 0, votes = 0, threshold = 0;
  uint64_t earliest = 0;
  uint8_t voting = 0;
  EXPECT_TRUE(hf.get_voting_info(3, window, votes, threshold, earliest, voting));
  EXPECT_EQ(5u, window);
  EXPECT_EQ(5u, votes);
  EXPECT_EQ(4u, earliest);
  EXPECT_EQ(3, voting);
  // Version 4 lies above the last row, so it has no votes, and UINT64_MAX stands for a height that
  // never comes.
  EXPECT_FALSE(hf.get_voting_info(4, window, votes, threshold, earliest, voting));
  EXPECT_EQ(0u, votes);
  EXPECT_EQ(UINT64_MAX, earliest);
  // The chain height is that of the next block, and asking for it gives the version in force. One
  // further up nothing is known and 255 is returned; below it the stored version answers.
  EXPECT_EQ(255, hf.get_version_at_height(db.height() + 1));
  EXPECT_EQ(3, hf.get_version_at_height(db.height()));
  EXPECT_EQ(1, hf.get_version_at_height(0));
}

TEST(hardfork, state_follows_the_age_of_the_last_row)
{
  memory_db db;
  // With a single row there is no later fork to be late for, so the state stays Ready however old
  // the row is.
  HardFork one(db, 1, 0, 100, 50, 10, 0);
  ASSERT_TRUE(one.add_fork(1, 0, 0, 1000));
  one.init();
  EXPECT_EQ(HardFork::Ready, one.get_state(1000000));

  HardFork hf(db, 1, 0, 100, 50, 10, 0);
  ASSERT_TRUE(hf.add_fork(1, 0, 0, 0));
  ASSERT_TRUE(hf.add_fork(2, 10, 0, 1000));
  hf.init();
  struct case_t
  {
    int64_t t;
    HardFork::State expected;
  };
  // The last row has time 1000 and the constructor got 100 and 50. From 1000 + 50 an update is
  // needed, and from 1000 + 100 a fork is likely; both limits belong to the later state.
  const case_t cases[] = {{1049, HardFork::Ready}, {1050, HardFork::UpdateNeeded}, {1099, HardFork::UpdateNeeded},
                          {1100, HardFork::LikelyForked}};
  for (const case_t &c : cases)
    EXPECT_EQ(c.expected, hf.get_state(c.t)) << c.t;
  EXPECT_EQ(1, hf.get_ideal_version_at_height(0)); // row 1 starts above 0
  EXPECT_EQ(2, hf.get_ideal_version_at_height(10));
}

TEST(hardfork, popping_blocks_restores_stored_versions_at_the_front_of_the_window)
{
  memory_db db;
  HardFork hf(db, 1, 0, 100, 50, 4, 0);
  ASSERT_TRUE(hf.add_fork(1, 0, 0, 0));
  ASSERT_TRUE(hf.add_fork(2, 3, 0, 1));
  hf.init();
  EXPECT_THROW(hf.on_block_popped(0), std::runtime_error);
  // Heights 0 to 2 vote for 1 and heights 3 to 5 for 2, so the window of four holds 1, 2, 2, 2
  // before anything is popped.
  for (uint8_t v : {1, 1, 1})
    ASSERT_TRUE(db.add_block(hf, v, 1));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(db.add_block(hf, 2, 2));
  ASSERT_EQ(2, hf.get_current_version());
  db.pop_blocks(hf, 2);
  uint32_t window = 0, votes = 0, threshold = 0;
  uint64_t earliest = 0;
  uint8_t voting = 0;
  hf.get_voting_info(1, window, votes, threshold, earliest, voting);
  EXPECT_EQ(4u, window);
  // The two newest votes (2, 2) left at the back; the stored versions of the
  // popped heights 5 and 4 (2, 2) entered at the front: 2, 2, 1, 2.
  hf.get_voting_info(2, window, votes, threshold, earliest, voting);
  EXPECT_EQ(3u, votes);
  // Still at height 4, version 2 is in force.
  EXPECT_EQ(2, hf.get_current_version());
  // The chain height falls to 2, below the fork at 3, so version 1 is back in force and a version
  // 1 block is accepted again.
  db.pop_blocks(hf, 2);
  EXPECT_EQ(1, hf.get_current_version());
  EXPECT_TRUE(db.add_block(hf, 1, 1));
}

TEST(hardfork, popping_into_an_empty_window_leaves_the_stored_version_of_the_new_top)
{
  memory_db db;
  HardFork hf(db, 1, 0, 100, 50, 4, 0);
  ASSERT_TRUE(hf.add_fork(1, 0, 0, 0));
  ASSERT_TRUE(hf.add_fork(2, 2, 0, 1));
  hf.init();
  // Blocks stored before the fork object was given to the store: its window
  // is empty when they are popped.
  for (uint8_t v : {1, 1, 2, 2})
  {
    cryptonote::block b;
    b.major_version = v;
    b.minor_version = v;
    // Written straight into the store without calling hf.add, so the fork object has counted no
    // vote for these blocks.
    db.versions[db.blocks.size()] = v;
    db.blocks.push_back(b);
  }
  uint32_t window = 0, votes = 0, threshold = 0;
  uint64_t earliest = 0;
  uint8_t voting = 0;
  hf.get_voting_info(1, window, votes, threshold, earliest, voting);
  ASSERT_EQ(0u, window);
  // Heights 3, 2 and 1 are popped in that order, and their stored versions 2, 2 and 1 pass through
  // the window one after another.
  db.pop_blocks(hf, 3);
  // Only the first pop finds nothing to give up; each later one gives up the
  // vote the one before put in. What stays is the version stored at the new
  // top, height 1, and the counts describe exactly that.
  hf.get_voting_info(1, window, votes, threshold, earliest, voting);
  EXPECT_EQ(1u, window);
  EXPECT_EQ(1u, votes);
  hf.get_voting_info(2, window, votes, threshold, earliest, voting);
  EXPECT_EQ(0u, votes);
  EXPECT_EQ(1, hf.get_current_version());
}

TEST(hardfork, rescan_and_reorganisation_rebuild_the_state_from_the_chain)
{
  memory_db db;
  {
    // This first fork object only builds the chain: versions 1 at heights 0 to 2 and 2 at heights
    // 3 to 5. The one after this scope has seen none of these blocks and must learn its state from
    // the store during init.
    HardFork hf(db, 1, 0, 100, 50, 4, 0);
    ASSERT_TRUE(hf.add_fork(1, 0, 0, 0));
    ASSERT_TRUE(hf.add_fork(2, 3, 0, 1));
    hf.init();
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(db.add_block(hf, 1, 1));
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(db.add_block(hf, 2, 2));
  }
  HardFork hf(db, 1, 0, 100, 50, 4, 0);
  ASSERT_TRUE(hf.add_fork(1, 0, 0, 0));
  ASSERT_TRUE(hf.add_fork(2, 3, 0, 1));
  hf.init();
  EXPECT_EQ(2, hf.get_current_version());
  EXPECT_FALSE(db.in_rtxn);
  // The blocks are numbered 0 to 5, so 6 is the first height without one. A chain height counts
  // blocks, so 0 leaves no top block to start from.
  EXPECT_FALSE(hf.rescan_from_block_height(6));
  EXPECT_FALSE(hf.rescan_from_chain_height(0));
  EXPECT_FALSE(hf.reorganize_from_chain_height(0));

  db.versions.clear();
  ASSERT_TRUE(db.versions.empty());
  // The reorganisation reads the stored version of the height it starts from, so this one entry
  // has to exist; those above it are worked out again from the blocks.
  db.versions[1] = 1;
  ASSERT_TRUE(hf.reorganize_from_block_height(1));
  EXPECT_EQ(1, db.batches);
  EXPECT_FALSE(db.in_batch);
  // Every block above the new window has its version stored again.
  for (uint64_t h = 2; h < 6; ++h)
    EXPECT_EQ(h < 3 ? 1 : 2, db.versions.at(h)) << h;
  EXPECT_EQ(2, hf.get_current_version());
  EXPECT_EQ(0, db.aborts);

  // A read that fails part-way ends the batch the reorganisation began:
  // the chain goes on after such a failure, and a batch left open would
  // hold back every later block batch.
  struct case_t
  {
    const char *what;
    std::function<void()> break_store;
  };
  const case_t cases[] = {
      {"the stored version", [&] { db.versions.erase(1); }},
      {"a block of the window", [&] { db.unreadable_height = 0; }},
      {"a block above the window", [&] { db.unreadable_height = 4; }},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Copied before the store is broken, since a saved copy lacking the erased entry would spoil
    // the later cases. The copy also undoes versions that a failed run may have written before it
    // threw.
    const std::map<uint64_t, uint8_t> versions = db.versions;
    const int batches = db.batches, aborts = db.aborts;
    c.break_store();
    EXPECT_THROW(hf.reorganize_from_block_height(1), std::runtime_error);
    EXPECT_FALSE(db.in_batch);
    EXPECT_EQ(batches + 1, db.batches);
    EXPECT_EQ(aborts + 1, db.aborts);
    db.versions = versions;
    db.unreadable_height = ~uint64_t(0);
  }
}

TEST(hardfork, network_tables_load_and_switch_at_their_boundary_heights)
{
  for (const network_table_t &t : network_tables)
  {
    memory_db db;
    HardFork hf(db, 1, t.version_1_till);
    load(hf, t);
    hf.init();
    ASSERT_EQ(16u, t.count);
    EXPECT_EQ(16, hf.get_ideal_version()) << t.name;
    for (uint64_t i = 0; i < t.count; ++i)
      EXPECT_EQ(i + 1, t.rows[i].version);
    // One below each fork's height the previous version is still scheduled.
    for (uint64_t i = 1; i < t.count; ++i)
    {
      // The height in a row is the first one at which its version applies, so both sides of each
      // boundary are checked. Row 0 starts at height 0 and has nothing below it, which is why the
      // loop begins at 1.
      EXPECT_EQ(t.rows[i].version, hf.get_ideal_version_at_height(t.rows[i].height)) << t.name << " " << i;
      EXPECT_EQ(t.rows[i - 1].version, hf.get_ideal_version_at_height(t.rows[i].height - 1)) << t.name << " " << i;
      EXPECT_EQ(0, t.rows[i].threshold);
    }
    // Up to the version-1 height no block is read.
    if (t.version_1_till > 0)
    {
      // The chain is empty, so any read would fail. The answer must come from the version-1 height
      // alone, and the zero read count confirms that.
      EXPECT_EQ(1, hf.get_block_version_at_height(t.version_1_till));
      EXPECT_EQ(0u, db.block_reads);
      EXPECT_EQ(t.version_1_till + 1, t.rows[1].height);
    }
  }
}

TEST(hardfork, main_network_known_heights)
{
  memory_db db;
  HardFork hf(db, 1, cryptonote::mainnet_hard_fork_version_1_till);
  load(hf, network_tables[0]);
  hf.init();
  struct case_t
  {
    uint64_t height;
    uint8_t version;
  };
  // Most entries are pairs on either side of a switch, such as 2689607 and 2689608. The largest
  // height shows that the last row has no upper end.
  const case_t cases[] = {{0, 1},        {1009826, 1},  {1009827, 2},  {1978433, 12},
                          {2688887, 14}, {2688888, 15}, {2689607, 15}, {2689608, 16}, {UINT64_MAX, 16}};
  for (const case_t &c : cases)
    EXPECT_EQ(c.version, hf.get_ideal_version_at_height(c.height)) << c.height;
  EXPECT_EQ(2689608u, hf.get_earliest_height_for_version(16));
  EXPECT_EQ(1009827u, hf.get_earliest_height_for_version(2));
}

TEST(hardfork, test_and_stage_network_known_heights_and_anchors)
{
  struct case_t
  {
    size_t table; // index into network_tables
    uint64_t height;
    uint8_t version;
  };
  const case_t cases[] = {
    {1, 0, 1},        {1, 624633, 1},   {1, 624634, 2},   {1, 1057057, 7},  {1, 1057058, 8},
    {1, 1982799, 14}, {1, 1982800, 15}, {1, 1983519, 15}, {1, 1983520, 16},
    {2, 0, 1},        {2, 31999, 1},    {2, 32000, 2},    {2, 36999, 6},    {2, 37000, 7},
    {2, 176455, 7},   {2, 176456, 8},   {2, 1150999, 14}, {2, 1151000, 15}, {2, 1151719, 15},
    {2, 1151720, 16},
  };
  for (const case_t &c : cases)
  {
    const network_table_t &t = network_tables[c.table];
    // Each case gets a fresh store and fork object, so no result depends on the case before it.
    memory_db db;
    HardFork hf(db, 1, t.version_1_till);
    load(hf, t);
    hf.init();
    EXPECT_EQ(c.version, hf.get_ideal_version_at_height(c.height)) << t.name << " " << c.height;
  }

  // The wallet's height estimate anchors on the last row of each table.
  EXPECT_EQ(2689608u, cryptonote::mainnet_hard_forks[15].height);
  EXPECT_EQ(1656629118, cryptonote::mainnet_hard_forks[15].time);
  EXPECT_EQ(1983520u, cryptonote::testnet_hard_forks[15].height);
  EXPECT_EQ(1652813400, cryptonote::testnet_hard_forks[15].time);
  EXPECT_EQ(1151720u, cryptonote::stagenet_hard_forks[15].height);
  EXPECT_EQ(1656629118, cryptonote::stagenet_hard_forks[15].time);
  EXPECT_EQ(1009826u, cryptonote::mainnet_hard_fork_version_1_till);
  EXPECT_EQ(624633u, cryptonote::testnet_hard_fork_version_1_till);

  // Stage network versions 2 to 7 follow one rule.
  for (uint64_t i = 0; i < 6; ++i)
  {
    // Row 0 is version 1, hence the offset. For i = 5 the rule gives version 7, height 32000 +
    // 5000 = 37000 and time 1521000000 + 600000 = 1521600000.
    const cryptonote::hard_fork_row &row = cryptonote::stagenet_hard_forks[1 + i];
    EXPECT_EQ(2 + i, row.version);
    EXPECT_EQ(32000 + 1000 * i, row.height);
    EXPECT_EQ(static_cast<int64_t>(1521000000 + 120000 * i), row.time);
  }
}

TEST(hardfork, with_zero_thresholds_the_height_alone_moves_the_main_network_to_version_16)
{
  memory_db db;
  HardFork hf(db, 1, cryptonote::mainnet_hard_fork_version_1_till);
  load(hf, network_tables[0]);
  hf.init();
  // One block of each version just below the next fork's height.
  for (uint64_t i = 1; i < cryptonote::num_mainnet_hard_forks; ++i)
  {
    const uint8_t v = cryptonote::mainnet_hard_forks[i - 1].version;
    // This overload takes the versions and the height directly, so the heights can jump without
    // millions of blocks. Adding a block fixes the version of the height after it: version 15 at
    // 2689607 puts 16 in force for 2689608.
    ASSERT_TRUE(hf.add(v, v, cryptonote::mainnet_hard_forks[i].height - 1)) << int(v);
  }
  EXPECT_EQ(15, db.versions.at(2689607));
  EXPECT_EQ(16, hf.get_current_version());
  cryptonote::block b;
  b.major_version = 15;
  b.minor_version = 15;
  EXPECT_FALSE(hf.check(b));
  b.major_version = 16;
  b.minor_version = 16;
  EXPECT_TRUE(hf.check(b));
  EXPECT_TRUE(hf.check_for_height(b, 2689608));
  EXPECT_FALSE(hf.check_for_height(15, 15, 2689608));
}

TEST(hardfork, a_fake_chain_list_becomes_rows_timed_by_position)
{
  // (1, 0), (2, 5), then the terminating (0, 0).
  const std::pair<uint8_t, uint64_t> list[] = {{1, 0}, {2, 5}, {0, 0}};
  memory_db db;
  HardFork hf(db);
  int64_t position = 0;
  for (const auto &p : list)
  {
    if (p.first == 0)
      break;
    // add_fork wants strictly increasing times and the list has none, so the position serves: the
    // rows get times 1 and 2. The terminating entry must not reach add_fork, which refuses version
    // 0.
    ASSERT_TRUE(hf.add_fork(p.first, p.second, 0, ++position));
  }
  hf.init();
  EXPECT_EQ(2, hf.get_ideal_version());
  EXPECT_EQ(1, hf.get_ideal_version_at_height(4));
  EXPECT_EQ(2, hf.get_ideal_version_at_height(5));
  // The time asked about has to be on the same scale as the rows. The last row has time 2, so its
  // age here is 0.
  EXPECT_EQ(HardFork::Ready, hf.get_state(2));
}
}  // namespace hardfork_test
}
