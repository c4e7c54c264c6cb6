// The chain's read side over a synthetic chain in a real store: the short
// history, the split point and the supplements a syncing peer gets, outputs,
// distributions, timestamps, transaction blobs and the pruning entry points.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../blockchain_db/synthetic_chain.h"
#include "../common/log_records.h"
#include "chain_test_rig.h"
#include "common/pruning.h"
#include "cryptonote_basic/output_ownership.h"
#include "hex.h"

namespace cryptonote
{
  // Used just as a template argument, so the declaration is enough. It makes the specialization
  // below a type of its own, apart from what other tags may select.
  struct queries_access_tag;

  // Sets chain members directly that the tests need in states a synthetic store does not produce:
  // ids marked invalid, difficulty checkpoints, and a batch of blocks under preparation.
  template <>
  struct blockchain_test_access<queries_access_tag>
  {
    // The entry's value is left default constructed, since the tests here depend on the id being
    // present as a key and on nothing stored under it.
    static void mark_invalid(Blockchain &bc, const crypto::hash &id) { bc.m_invalid_blocks[id] = {}; }
    static checkpoints &checkpoints_of(Blockchain &bc) { return bc.m_checkpoints; }
    // Hooks up `blocks` as the batch whose first block has this height. The chain keeps the
    // pointer and makes no copy, so the vector must outlive its use; passing 0 and nullptr unhooks
    // it again, with a count of 0.
    static void prepare_batch(Blockchain &bc, uint64_t height, std::vector<block> *blocks)
    {
      bc.m_prepare_height = height;
      bc.m_prepare_nblocks = blocks ? blocks->size() : 0;
      bc.m_prepare_blocks = blocks;
    }
  };
}

namespace
{
namespace blockchain_queries_test
{
namespace
{
  using cryptonote::Blockchain;
  using access = cryptonote::blockchain_test_access<cryptonote::queries_access_tag>;

  // Gives the form in which ids appear in the expected log lines, and in which checkpoints take
  // their hash.
  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // An id with every byte equal to `fill`. It stands for a block or transaction the synthetic
  // chain does not hold, and different fills keep several such ids apart within one test.
  crypto::hash foreign_id(uint8_t fill)
  {
    crypto::hash h;
    memset(h.data, fill, sizeof(h.data));
    return h;
  }

  // Stores the blocks above the store's top up to `height`, in one batch.
  void add_blocks(cryptonote::BlockchainDB &db, const std::vector<db_test::chain_block> &blocks, size_t height)
  {
    // The batch is announced with the number of blocks about to be added. `height` must not be
    // below the store's own height, because the unsigned difference would wrap; an equal height
    // gives 0 and the loop adds nothing.
    db.batch_start(height - db.height());
    // The index starts at the store's current height, so blocks already stored are skipped and the
    // new ones go in strictly in height order.
    for (size_t h = db.height(); h < height; ++h)
      db_test::add_chain_block(db, blocks[h]);
    db.batch_stop();
  }

  // Keeps the synthetic blocks beside the store filled from them, so a test takes its expected
  // values from `blocks` and its actual ones from `chain()`. The rig must have made a chain before
  // anything is added; `build` does both in that order.
  class chain_queries : public chain_test::chain_rig
  {
  protected:
    // A derived fixture can pass other rules to change which categories are written. The default
    // rules do not name the store's category; store_traced_queries turns it on.
    explicit chain_queries(const char *log_rules = "net.p2p:DEBUG,blockchain:DEBUG,verify:DEBUG")
      : logs(log_rules, {"net.p2p", "blockchain", "verify", "blockchain.db.lmdb"})
    {
    }

    // A store of `n` synthetic blocks (added up to `stored`, all when 0).
    void build(size_t n, const db_test::chain_shape &shape = {}, const std::vector<chain_test::fork_row> &forks = {},
               cryptonote::network_type nettype = cryptonote::TESTNET, size_t stored = 0)
    {
      // The chain over an empty store has to exist before add_up_to, which writes through db().
      make_chain(forks, nettype);
      // All `n` blocks are generated even when fewer are stored, so a test can grow the store
      // later with add_up_to and already know every id.
      blocks = db_test::make_chain(n, shape);
      // As 0 means all blocks, an empty store cannot be asked for here; the tests of an empty
      // chain call the rig's make_chain directly.
      add_up_to(stored ? stored : n);
    }

    // Can only grow the store, so a test that walks through several heights has to visit them in
    // ascending order.
    void add_up_to(size_t height) { add_blocks(db(), blocks, height); }

    // Reads the synthetic chain and not the store, so it also answers for blocks that are
    // generated but not yet stored.
    crypto::hash id(uint64_t height) const { return blocks[height].id; }

    // A peer's history: the ids at these heights, then the genesis id.
    std::list<crypto::hash> history(std::initializer_list<uint64_t> heights, bool foreign_first = false) const
    {
      // The order matters, as the search takes the first entry it knows. For example, history({17,
      // 12}, true) gives a foreign id, then the ids of 17, 12 and 0, while history({}) is the
      // genesis id alone.
      std::list<crypto::hash> ids;
      if (foreign_first)
        ids.push_back(foreign_id(0xab));
      for (uint64_t h : heights)
        ids.push_back(id(h));
      ids.push_back(id(0));
      return ids;
    }

    // Tests that call this repeatedly count on getting just the lines written since the last call:
    // the refusal test below sees one line, then one other line, then two.
    std::vector<std::string> messages(const char *category) { return logs.messages(category); }

    common_test::log_records logs;
    std::vector<db_test::chain_block> blocks;
  };

  TEST_F(chain_queries, short_history_is_dense_below_the_top_then_doubles_and_ends_in_genesis)
  {
    // Only the genesis block is stored at first; the loop extends the store to each case's height.
    build(100, {}, {}, cryptonote::TESTNET, 1);
    // Eleven ids run down from the top one by one, then the gap doubles. At height 100 these are
    // 99 to 89, then steps of 2, 4, 8, 16 and 32 to 87, 83, 75, 59 and 27; a step of 64 would pass
    // below 0, so genesis closes the list. At height 12 the dense part is 11 to 1 and genesis
    // follows at once.
    struct case_t
    {
      uint64_t height;
      std::vector<uint64_t> heights;
    } cases[] = {
        {1, {0}},
        {2, {1, 0}},
        {12, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {100, {99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 87, 83, 75, 59, 27, 0}},
    };
    for (const case_t &c : cases)
    {
      // The cases must stay sorted by height, since blocks are added and never taken away.
      add_up_to(c.height);
      std::list<crypto::hash> ids;
      uint64_t current = 0;
      ASSERT_TRUE(chain().get_short_chain_history(ids, current));
      EXPECT_EQ(current, c.height);
      std::vector<crypto::hash> expected;
      for (uint64_t h : c.heights)
        expected.push_back(id(h));
      EXPECT_EQ(std::vector<crypto::hash>(ids.begin(), ids.end()), expected) << "height " << c.height;
    }
  }

  TEST_F(chain_queries, short_history_of_an_empty_chain_is_empty_and_true)
  {
    make_chain();
    std::list<crypto::hash> ids;
    // Starts at a value other than 0, so the check below shows that the call wrote the height.
    uint64_t current = 7;
    EXPECT_TRUE(chain().get_short_chain_history(ids, current));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(current, 0u);
  }

  TEST_F(chain_queries, split_point_is_the_first_history_entry_this_chain_holds)
  {
    build(30);
    // Later entries may match as well, but the first match decides: with a foreign id, 17, 12 and
    // 0 the split is 17. A foreign entry is passed over and does not make the search fail.
    struct case_t
    {
      const char *what;
      std::list<crypto::hash> ids;
      uint64_t split;
    } cases[] = {
        {"own top", history({29, 28, 20}), 29},
        {"foreign first entry", history({17, 12}, true), 17},
        {"only genesis in common", history({}, true), 0},
    };
    for (const case_t &c : cases)
    {
      // 99 lies outside the 30-block chain, so even the expected split of 0 must have been written
      // by the call.
      uint64_t split = 99;
      EXPECT_TRUE(chain().find_blockchain_supplement(c.ids, split)) << c.what;
      EXPECT_EQ(split, c.split) << c.what;
    }
  }

  TEST_F(chain_queries, split_point_refuses_an_empty_history_and_a_foreign_genesis_with_their_texts)
  {
    build(5);
    uint64_t split = 99;
    EXPECT_FALSE(chain().find_blockchain_supplement(std::list<crypto::hash>{}, split));
    EXPECT_EQ(messages("net.p2p"),
              std::vector<std::string>{"Client sent wrong NOTIFY_REQUEST_CHAIN: m_block_ids.size()=0, dropping connection"});

    // The history's last entry is the one held against this chain's genesis. The known id(3) in
    // front does not help: a foreign last entry gets the whole history refused.
    const crypto::hash other_genesis = foreign_id(0x11);
    EXPECT_FALSE(chain().find_blockchain_supplement(std::list<crypto::hash>{id(3), other_genesis}, split));
    EXPECT_EQ(messages("net.p2p"),
              std::vector<std::string>{"Client sent wrong NOTIFY_REQUEST_CHAIN: genesis block mismatch: \nid: <" +
                                       hex_of(other_genesis) + ">, \nexpected: <" + hex_of(id(0)) +
                                       ">,\n dropping connection"});
    // Neither refusal touched the caller's split height.
    EXPECT_EQ(split, 99u);

    // The other supplements go through the same search and fail with it.
    std::vector<crypto::hash> hashes;
    // The starting values do not matter for the next two calls, of which just the result and the
    // log are checked.
    uint64_t start = 0, current = 0;
    EXPECT_FALSE(chain().find_blockchain_supplement(std::list<crypto::hash>{}, hashes, nullptr, start, current, false));
    Blockchain::block_supplement supplement;
    uint64_t total = 0;
    EXPECT_FALSE(
        chain().find_blockchain_supplement(0, std::list<crypto::hash>{other_genesis}, supplement, total, start, false, false, 10, 10));
    // One line from each of the two calls: the empty history in the first, the foreign genesis in
    // the second.
    EXPECT_EQ(messages("net.p2p").size(), 2u);
  }

  TEST_F(chain_queries, id_supplement_starts_at_the_split_block_with_its_weights)
  {
    build(40);
    // The split block itself is part of the answer, so the ids run from it to the top: 1 id for a
    // split at 39, 15 for a split at 25 and all 40 for genesis.
    struct case_t
    {
      const char *what;
      std::list<crypto::hash> ids;
      uint64_t start;
    } cases[] = {
        {"split at the top", history({39, 38}), 39},
        {"split below a foreign entry", history({25, 20}, true), 25},
        {"split at genesis", history({}, true), 0},
    };
    for (const case_t &c : cases)
    {
      std::vector<crypto::hash> hashes;
      std::vector<uint64_t> weights;
      uint64_t start = 0, current = 0;
      ASSERT_TRUE(chain().find_blockchain_supplement(c.ids, hashes, &weights, start, current, false)) << c.what;
      EXPECT_EQ(start, c.start) << c.what;
      EXPECT_EQ(current, 40u) << c.what;
      std::vector<crypto::hash> expected_ids;
      std::vector<uint64_t> expected_weights;
      // The expected lists come from the synthetic blocks and are built in step, so ids and
      // weights must agree in both length and order.
      for (uint64_t h = c.start; h < 40; ++h)
      {
        expected_ids.push_back(id(h));
        expected_weights.push_back(blocks[h].weight);
      }
      EXPECT_EQ(hashes, expected_ids) << c.what;
      EXPECT_EQ(weights, expected_weights) << c.what;

      // Without a weight list only the ids come back.
      std::vector<crypto::hash> only_ids;
      ASSERT_TRUE(chain().find_blockchain_supplement(c.ids, only_ids, nullptr, start, current, false));
      EXPECT_EQ(only_ids, expected_ids) << c.what;
    }
  }

  TEST_F(chain_queries, chain_entry_reply_carries_both_halves_of_the_top_cumulative_difficulty)
  {
    // The steps of `build` are done by hand here, because the top block's difficulty has to be
    // replaced before the block is stored.
    make_chain();
    blocks = db_test::make_chain(6);
    // A value wider than 64 bits whose two halves differ, so a dropped upper half or swapped
    // halves would show in the reply.
    const cryptonote::difficulty_type top =
        (cryptonote::difficulty_type(0x0123456789abcdefull) << 64) | cryptonote::difficulty_type(0xfedcba9876543210ull);
    blocks.back().cumulative_difficulty = top;
    add_up_to(6);

    cryptonote::NOTIFY_RESPONSE_CHAIN_ENTRY::request reply;
    // The peer's history is a foreign id, block 3 and genesis. The split is therefore 3, and the
    // reply carries blocks 3, 4 and 5 of the 6.
    ASSERT_TRUE(chain().find_blockchain_supplement(history({3}, true), false, reply));
    EXPECT_EQ(reply.start_height, 3u);
    EXPECT_EQ(reply.total_height, 6u);
    EXPECT_EQ(reply.cumulative_difficulty, 0xfedcba9876543210ull);
    EXPECT_EQ(reply.cumulative_difficulty_top64, 0x0123456789abcdefull);
    EXPECT_EQ(reply.m_block_ids, (std::vector<crypto::hash>{id(3), id(4), id(5)}));
    EXPECT_EQ(reply.m_block_weights, (std::vector<uint64_t>{blocks[3].weight, blocks[4].weight, blocks[5].weight}));

    cryptonote::NOTIFY_RESPONSE_CHAIN_ENTRY::request refused;
    // The single foreign id stands where the genesis id belongs, so the search refuses it and both
    // difficulty halves keep their 0.
    EXPECT_FALSE(chain().find_blockchain_supplement(std::list<crypto::hash>{foreign_id(1)}, false, refused));
    EXPECT_EQ(refused.cumulative_difficulty, 0u);
    EXPECT_EQ(refused.cumulative_difficulty_top64, 0u);
  }

  TEST_F(chain_queries, block_supplement_from_a_requested_start_or_from_the_split_point)
  {
    db_test::chain_shape shape;
    shape.v1_every = 2; // a transfer in every odd block
    build(20, shape);

    // A nonzero `requested` sets the start and bypasses the history: the first two cases pass an
    // empty one, which the search would refuse, and the last starts at 19 though its history
    // splits at 3. A `requested` of 0 uses the split. Without a limit the count is 20 minus the
    // start, so 13 for 7, 9 for 11 and 1 for 19; a limit of 4 cuts the 13 to 4.
    struct case_t
    {
      const char *what;
      uint64_t requested;
      std::list<crypto::hash> ids;
      bool miner_hash;
      size_t max_blocks;
      uint64_t start;
      size_t count;
    } cases[] = {
        {"requested start", 7, {}, false, 100, 7, 13},
        {"requested start, block limit", 7, {}, true, 4, 7, 4},
        {"split point", 0, history({11, 10}, true), true, 100, 11, 9},
        {"requested top block", 19, history({3}), false, 100, 19, 1},
    };
    for (const case_t &c : cases)
    {
      Blockchain::block_supplement supplement;
      uint64_t total = 0, start = 0;
      ASSERT_TRUE(chain().find_blockchain_supplement(c.requested, c.ids, supplement, total, start, false, c.miner_hash,
                                                     c.max_blocks, 1000))
          << c.what;
      // The total is the chain's height, whatever the start or the block limit.
      EXPECT_EQ(total, 20u) << c.what;
      EXPECT_EQ(start, c.start) << c.what;
      ASSERT_EQ(supplement.size(), c.count) << c.what;
      for (size_t i = 0; i < c.count; ++i)
      {
        const db_test::chain_block &cb = blocks[c.start + i];
        EXPECT_EQ(supplement[i].first.first, cb.blk.second) << c.what << " block " << i;
        // The miner transaction's hash is filled in on request; otherwise the field holds the null
        // hash.
        EXPECT_EQ(supplement[i].first.second,
                  c.miner_hash ? cryptonote::get_transaction_hash(cb.blk.first.miner_tx) : crypto::null_hash)
            << c.what << " block " << i;
        // The miner transaction is left out of the transaction list.
        ASSERT_EQ(supplement[i].second.size(), cb.txs.size()) << c.what << " block " << i;
        // Transactions must come in the order in which the block lists their hashes, each hash
        // paired with its own blob.
        for (size_t t = 0; t < cb.txs.size(); ++t)
        {
          EXPECT_EQ(supplement[i].second[t].first, cb.blk.first.tx_hashes[t]);
          EXPECT_EQ(supplement[i].second[t].second, cb.txs[t].second);
        }
      }
    }
  }

  TEST_F(chain_queries, block_supplement_at_or_past_the_top_is_false_without_a_log)
  {
    build(5);
    // Block 4 is the top, so 5 is the first height without a block. The history passed is valid in
    // each round, which leaves the start as the sole reason for the refusal.
    for (uint64_t requested : {5u, 6u, 1000u})
    {
      Blockchain::block_supplement supplement;
      uint64_t total = 77, start = 77;
      EXPECT_FALSE(
          chain().find_blockchain_supplement(requested, history({4}), supplement, total, start, false, false, 10, 10));
      EXPECT_TRUE(supplement.empty());
      // The start height still holds the caller's 77, as a refused request does not write it.
      EXPECT_EQ(start, 77u);
    }
    // Nothing may appear in any recorded category, unlike the refused histories above, which each
    // leave a line.
    EXPECT_TRUE(logs.take().empty());
  }

  TEST_F(chain_queries, last_block_timestamps_are_newest_first_and_at_most_the_height)
  {
    build(3);
    // Asking for 5 of 3 blocks gives the 3 there are, with no padding and no failure.
    EXPECT_EQ(chain().get_last_block_timestamps(5),
              (std::vector<uint64_t>{blocks[2].blk.first.timestamp, blocks[1].blk.first.timestamp,
                                     blocks[0].blk.first.timestamp}));
    EXPECT_EQ(chain().get_last_block_timestamps(2),
              (std::vector<uint64_t>{blocks[2].blk.first.timestamp, blocks[1].blk.first.timestamp}));
    EXPECT_TRUE(chain().get_last_block_timestamps(0).empty());
  }

  // The store's RingCT count per height, worked out from the synthetic chain
  // itself: a block adds every output of a version 2 miner transaction and
  // each amount-0 output of the others; the count runs on from major version
  // 4, and below it each block holds its own count only.
  std::vector<uint64_t> stored_rct_counts(const std::vector<db_test::chain_block> &blocks)
  {
    std::vector<uint64_t> counts;
    for (const db_test::chain_block &cb : blocks)
    {
      // Here the transaction version decides and the amounts are not looked at: each output of a
      // version 2 miner transaction counts, and a version 1 miner transaction adds nothing.
      uint64_t own = cb.blk.first.miner_tx.version == 2 ? cb.blk.first.miner_tx.vout.size() : 0;
      for (const auto &tx : cb.txs)
        for (const cryptonote::tx_out &o : tx.first.vout)
          own += o.amount == 0;
      // The running sum picks up from the last block below version 4, whose entry is its own count
      // alone. With own counts 1 and 2 below version 4 and then 1 at version 4, the result is 1,
      // 2, 3 and not 1, 2, 4. The test for empty covers a first block, which has nothing to run on
      // from.
      counts.push_back(own + (cb.blk.first.major_version >= 4 && !counts.empty() ? counts.back() : 0));
    }
    return counts;
  }

  // Blocks as the fork rows v1@0, v4@10 have them, RingCT outputs from 4.
  db_test::chain_shape v4_from_10()
  {
    db_test::chain_shape shape;
    // Has to agree with the rows of v4_at_10, because the block versions come from here and the
    // chain's fork heights from that table.
    shape.major_version = [](uint64_t h) -> uint8_t { return h < 10 ? 1 : 4; };
    // Starting below the fork at 10 puts RingCT outputs under it, which the base needs in order to
    // differ from 0.
    shape.v2_from = 4;
    shape.v2_every = 3;
    return shape;
  }
  const std::vector<chain_test::fork_row> v4_at_10 = {{1, 0}, {4, 10}};

  TEST_F(chain_queries, ringct_distribution_starts_at_the_first_version_4_height_with_the_count_below_as_base)
  {
    build(30, v4_from_10(), v4_at_10);
    const std::vector<uint64_t> counts = stored_rct_counts(blocks);
    // For a start of 10 the base is counts[9], the count of block 9 alone. Were it 0, an answer
    // that forgot the base would look the same as a right one.
    ASSERT_NE(counts[9], 0u); // the base must show

    // A `from` below 10 is raised to 10, and a later one is kept. A `to` of 9 is the lowest that
    // still succeeds: the expected range then begins and ends at index 10 and is empty.
    struct case_t
    {
      uint64_t from, to;
      uint64_t start;
    } cases[] = {
        {0, 29, 10},
        {0, 10, 10},
        {15, 20, 15},
        {10, 29, 10},
        {0, 9, 10}, // ends just below the start: the base alone
    };
    for (const case_t &c : cases)
    {
      uint64_t start = 0, base = 0;
      // The leftover 42 must be gone from the answer, so the call has to replace the list and not
      // append to it.
      std::vector<uint64_t> distribution{42};
      ASSERT_TRUE(chain().get_output_distribution(0, c.from, c.to, start, distribution, base)) << c.from << ".." << c.to;
      EXPECT_EQ(start, c.start);
      // The base is the stored count one block below the start, so counts[14] for a start of 15.
      EXPECT_EQ(base, counts[c.start - 1]);
      // The entries are the stored running counts as they are, neither differences nor values with
      // the base taken off. Both ends are included: 15 to 20 gives 6 entries.
      EXPECT_EQ(distribution, std::vector<uint64_t>(counts.begin() + c.start, counts.begin() + c.to + 1));
    }
  }

  TEST_F(chain_queries, ringct_distribution_refuses_ranges_it_cannot_answer_with_nothing_in_its_outputs)
  {
    build(30, v4_from_10(), v4_at_10);
    // The start is written even for a refused range: 10 when `from` lies below it, otherwise
    // `from` itself. Of these ranges just 20 to 15 is turned down before the list is cleared. A
    // `to` of 0 passes that early check, as 31 to 0 shows, and is refused later with the list
    // already empty.
    struct case_t
    {
      const char *what;
      uint64_t from, to;
      uint64_t start;
      bool cleared; // a range refused before the distribution is cleared leaves it alone
    } cases[] = {
        {"to below the first RingCT height", 0, 5, 10, true},
        {"to 0 below the first RingCT height", 0, 0, 10, true},
        {"to below from", 20, 15, 10, false},
        {"to at the height", 0, 30, 10, true},
        {"from past the top, to 0", 31, 0, 31, true},
    };
    for (const case_t &c : cases)
    {
      // Values other than the expected ones, so both the base of 0 and the start must have been
      // written by the failing call.
      uint64_t start = 99, base = 99;
      std::vector<uint64_t> distribution{42};
      EXPECT_FALSE(chain().get_output_distribution(0, c.from, c.to, start, distribution, base)) << c.what;
      EXPECT_EQ(base, 0u) << c.what;
      EXPECT_EQ(start, c.start) << c.what;
      EXPECT_EQ(distribution.empty(), c.cleared) << c.what;
    }
  }

  TEST_F(chain_queries, ringct_distribution_of_a_test_chain_starts_at_0_without_base)
  {
    // The same blocks and fork rows as above, so the network type alone moves the start from 10 to
    // 0.
    build(12, v4_from_10(), v4_at_10, cryptonote::FAKECHAIN);
    const std::vector<uint64_t> counts = stored_rct_counts(blocks);
    uint64_t start = 99, base = 99;
    std::vector<uint64_t> distribution;
    ASSERT_TRUE(chain().get_output_distribution(0, 0, 11, start, distribution, base));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(distribution, counts);

    // From a later height the count below it is the base.
    ASSERT_TRUE(chain().get_output_distribution(0, 5, 8, start, distribution, base));
    EXPECT_EQ(start, 5u);
    EXPECT_EQ(base, counts[4]);
    // Heights 5 to 8 make four entries; the end iterator stands one past the last.
    EXPECT_EQ(distribution, std::vector<uint64_t>(counts.begin() + 5, counts.begin() + 9));
  }

  TEST_F(chain_queries, distribution_of_an_empty_chain_is_false)
  {
    make_chain(v4_at_10);
    uint64_t start = 0, base = 0;
    std::vector<uint64_t> distribution;
    // Amount 0 asks for the RingCT outputs and 10 for a plain amount; with no blocks stored both
    // are refused.
    EXPECT_FALSE(chain().get_output_distribution(0, 0, 0, start, distribution, base));
    EXPECT_FALSE(chain().get_output_distribution(10, 0, 0, start, distribution, base));
  }

  TEST_F(chain_queries, have_block_reports_main_then_alternative_then_invalid)
  {
    build(3);
    // `both` is going to be an alternative block and also marked invalid, to show which of the two
    // is reported.
    const crypto::hash alt = foreign_id(0x21), invalid = foreign_id(0x22), both = foreign_id(0x23),
                       unknown = foreign_id(0x24);
    // The alternative blocks are written straight to the store, so the test opens and closes the
    // write transaction itself.
    db().block_wtxn_start();
    for (const crypto::hash &h : {alt, both})
      db().add_alt_block(h, cryptonote::alt_block_data_t{}, cryptonote::blobdata_ref("x", 1));
    db().block_wtxn_stop();
    access::mark_invalid(chain(), invalid);
    access::mark_invalid(chain(), both);
    // A block of the main chain is marked invalid too; the first case expects the main chain to
    // win regardless.
    access::mark_invalid(chain(), id(1));

    struct case_t
    {
      crypto::hash id;
      bool found;
      int where;
    } cases[] = {
        {id(1), true, Blockchain::BLOCK_FOUND_MAIN_CHAIN},
        {alt, true, Blockchain::BLOCK_FOUND_ALT_CHAIN},
        {invalid, true, Blockchain::BLOCK_FOUND_INVALID},
        {both, true, Blockchain::BLOCK_FOUND_ALT_CHAIN},
        {unknown, false, -7},
    };
    for (const case_t &c : cases)
    {
      // -7 is what the unknown id's case expects back, as a block that is not found leaves `where`
      // unwritten.
      int where = -7;
      EXPECT_EQ(chain().have_block(c.id, &where), c.found) << hex_of(c.id);
      EXPECT_EQ(where, c.where) << hex_of(c.id);
      EXPECT_EQ(chain().have_block_unlocked(c.id), c.found);
    }
    // Counts `alt` and `both`; the ids marked invalid do not add to it.
    EXPECT_EQ(chain().get_alternative_blocks_count(), 2u);
  }

  TEST_F(chain_queries, block_ids_by_height_come_from_the_store_or_a_prepared_batch)
  {
    build(4);
    EXPECT_EQ(chain().get_block_id_by_height(2), id(2));
    // With 4 blocks the top is 3, so height 4 gives the null hash and does not throw.
    EXPECT_EQ(chain().get_block_id_by_height(4), crypto::null_hash);
    // Without a batch hooked up, the pending lookup answers from the store alone.
    EXPECT_EQ(chain().get_pending_block_id_by_height(3), id(3));

    // The batch's blocks carry the ids preparation computed; they are
    // returned as cached, not hashed again.
    std::vector<db_test::chain_block> more = db_test::make_chain(6);
    std::vector<cryptonote::block> batch{more[4].blk.first, more[5].blk.first};
    // A planted id that does not match the block's content: getting it back shows that the cached
    // value was used. batch[1] is left as generated and must still give its real id.
    batch[0].hash = foreign_id(0x31);
    batch[0].hash_valid = true;
    // The batch starts at 4, just above the stored top. Height 5 is then batch[1], height 6 is
    // past its two blocks and gives the null hash, and height 3 still comes from the store.
    access::prepare_batch(chain(), 4, &batch);
    EXPECT_EQ(chain().get_pending_block_id_by_height(4), foreign_id(0x31));
    EXPECT_EQ(chain().get_pending_block_id_by_height(5), more[5].id);
    EXPECT_EQ(chain().get_pending_block_id_by_height(6), crypto::null_hash);
    EXPECT_EQ(chain().get_pending_block_id_by_height(3), id(3));
    // Unhooked before `batch` goes out of scope, since the chain holds a pointer to it and lives
    // longer than this function.
    access::prepare_batch(chain(), 0, nullptr);
    EXPECT_EQ(chain().get_pending_block_id_by_height(4), crypto::null_hash);
  }

  TEST_F(chain_queries, mature_outputs_of_an_amount_are_those_at_least_ten_blocks_deep)
  {
    db_test::chain_shape shape;
    shape.v1_every = 3; // amounts 10 and 20 in blocks 1, 4, 7, ...
    // Stored up to the genesis block, so the loop can check the count at several heights as the
    // chain grows.
    build(40, shape, {}, cryptonote::TESTNET, 1);
    for (uint64_t height : {1u, 11u, 12u, 20u, 31u, 40u})
    {
      add_up_to(height);
      for (uint64_t amount : {10u, 20u})
      {
        uint64_t mature = 0;
        // Written as a sum, because height - 10 would wrap for height 1. At height 11 block 1
        // qualifies, as 1 + 10 <= 11, and at height 20 the transfers of blocks 1, 4, 7 and 10 do.
        for (uint64_t h = 0; h + 10 <= height; ++h)
          for (const auto &tx : blocks[h].txs)
            for (const cryptonote::tx_out &o : tx.first.vout)
              mature += o.amount == amount;
        EXPECT_EQ(chain().get_num_mature_outputs(amount), mature) << "amount " << amount << " height " << height;
      }
    }
    // An amount no output has gives 0 and not an error.
    EXPECT_EQ(chain().get_num_mature_outputs(12345), 0u);
  }

  TEST_F(chain_queries, difficulty_checkpoints_below_the_top_must_match_the_chain)
  {
    build(10);
    // Checkpoints take the cumulative difficulty as text, so the expected value is written out the
    // same way.
    auto cumulative = [&](uint64_t h) { return blocks[h].cumulative_difficulty.str(); };
    // The second half of the result is the height of the last checkpoint that matched, or 0 if
    // none did. Checking stops at the first mismatch: with 2 right and 5 wrong the answer is false
    // and 2, and the right one at 8 does not count. The chain ends at block 9, so the wrong value
    // at 10 has nothing to be compared with.
    struct case_t
    {
      const char *what;
      std::vector<std::pair<uint64_t, std::string>> points;
      std::pair<bool, uint64_t> result;
    } cases[] = {
        {"none", {}, {true, 0}},
        {"all match", {{2, cumulative(2)}, {6, cumulative(6)}}, {true, 6}},
        {"one at the top is not checked", {{3, cumulative(3)}, {10, "1"}}, {true, 3}},
        {"a mismatch after a match", {{2, cumulative(2)}, {5, "7"}, {8, cumulative(8)}}, {false, 2}},
        {"a first mismatch", {{4, "7"}}, {false, 0}},
    };
    for (const case_t &c : cases)
    {
      // A reference to the chain's own checkpoints; assigning a fresh object drops those of the
      // case before.
      cryptonote::checkpoints &points = access::checkpoints_of(chain());
      points = cryptonote::checkpoints();
      // A checkpoint needs a hash as well. Height 10 has no block, so the index is held at 9 to
      // stay inside the chain; the comparison under test is about the difficulty.
      for (const auto &p : c.points)
        ASSERT_TRUE(points.add_checkpoint(p.first, hex_of(id(std::min<uint64_t>(p.first, 9))), p.second));
      EXPECT_EQ(chain().check_difficulty_checkpoints(), c.result) << c.what;
    }
  }

  TEST_F(chain_queries, output_indices_of_one_transaction_or_a_run_of_them)
  {
    db_test::chain_shape shape;
    shape.v1_every = 2;
    build(4, shape);
    // The run below counts on exactly one transfer between the miner transactions of blocks 1 and
    // 2.
    ASSERT_EQ(blocks[1].txs.size(), 1u);
    const crypto::hash miner1 = cryptonote::get_transaction_hash(blocks[1].blk.first.miner_tx);
    // Stored in order: miner 0, miner 1, the transfer of block 1, miner 2.
    std::vector<std::vector<uint64_t>> run;
    // The run starts at the given transaction and goes on in stored order across the block
    // boundary. The miner outputs of blocks 1 and 2 both have index 0, which an output gets by
    // being the first of its amount.
    ASSERT_TRUE(chain().get_tx_outputs_gindexs(miner1, 3, run));
    ASSERT_EQ(run.size(), 3u);
    EXPECT_EQ(run[0], std::vector<uint64_t>{0});
    EXPECT_EQ(run[1].size(), blocks[1].txs[0].first.vout.size());
    EXPECT_EQ(run[2], std::vector<uint64_t>{0});

    std::vector<uint64_t> one;
    ASSERT_TRUE(chain().get_tx_outputs_gindexs(cryptonote::get_transaction_hash(blocks[1].txs[0].first), one));
    // Asking for the transfer alone must agree with its place in the run.
    EXPECT_EQ(one, run[1]);

    const crypto::hash missing = foreign_id(0x41);
    EXPECT_FALSE(chain().get_tx_outputs_gindexs(missing, one));
    EXPECT_FALSE(chain().get_tx_outputs_gindexs(missing, 2, run));
    // Each of the two forms writes the same line once for the missing transaction.
    EXPECT_EQ(messages("verify"),
              std::vector<std::string>(2, "get_tx_outputs_gindexs failed to find transaction with id = <" +
                                              hex_of(missing) + ">"));
  }

  TEST_F(chain_queries, transaction_blobs_full_pruned_and_with_prunable_hashes)
  {
    db_test::chain_shape shape;
    shape.v2_from = 0; // a version 1 transfer in block 1, a RingCT one in block 3
    build(4, shape);
    ASSERT_EQ(blocks[1].txs.size(), 1u);
    ASSERT_EQ(blocks[3].txs.size(), 1u);
    const auto &v1 = blocks[1].txs[0];
    const auto &v2 = blocks[3].txs[0];
    ASSERT_EQ(v1.first.version, 1u);
    ASSERT_EQ(v2.first.version, 2u);
    const crypto::hash v1_id = cryptonote::get_transaction_hash(v1.first);
    const crypto::hash v2_id = cryptonote::get_transaction_hash(v2.first);
    const crypto::hash missing = foreign_id(0x51);
    cryptonote::blobdata v1_pruned, v2_pruned;
    // The reference blobs are read directly from the store, so the chain's answers are compared
    // with what the store itself calls pruned.
    ASSERT_TRUE(db().get_pruned_tx_blob(v1_id, v1_pruned));
    ASSERT_TRUE(db().get_pruned_tx_blob(v2_id, v2_pruned));
    // If pruning removed nothing, the full and pruned answers could not be told apart.
    ASSERT_LT(v2_pruned.size(), v2.second.size());

    // The missing id stands between two known ones: it must not end the search, nor leave a gap in
    // the list of blobs.
    const std::vector<crypto::hash> wanted{v1_id, missing, v2_id};
    {
      // This form returns plain blobs and prunes by the store's rule alone, so a pruned request
      // gives v1_pruned for the version 1 transaction. The entry form below returns that
      // transaction whole.
      std::vector<cryptonote::blobdata> txs;
      std::vector<crypto::hash> missed;
      ASSERT_TRUE(chain().get_transactions_blobs(wanted, txs, missed, false));
      EXPECT_EQ(txs, (std::vector<cryptonote::blobdata>{v1.second, v2.second}));
      EXPECT_EQ(missed, std::vector<crypto::hash>{missing});
      // Emptied between the calls, so that each answer is checked by itself.
      txs.clear();
      missed.clear();
      ASSERT_TRUE(chain().get_transactions_blobs(wanted, txs, missed, true));
      EXPECT_EQ(txs, (std::vector<cryptonote::blobdata>{v1_pruned, v2_pruned}));
      EXPECT_EQ(missed, std::vector<crypto::hash>{missing});
    }
    {
      // Entries also carry a prunable hash, which stays null unless a pruned blob is returned.
      std::vector<cryptonote::tx_blob_entry> txs;
      std::vector<crypto::hash> missed;
      ASSERT_TRUE(chain().get_transactions_blobs(wanted, txs, missed, false));
      ASSERT_EQ(txs.size(), 2u);
      EXPECT_EQ(txs[0].blob, v1.second);
      EXPECT_EQ(txs[1].blob, v2.second);
      EXPECT_EQ(txs[0].prunable_hash, crypto::null_hash);
      EXPECT_EQ(txs[1].prunable_hash, crypto::null_hash);
      EXPECT_EQ(missed, std::vector<crypto::hash>{missing});

      // Pruned: a version 1 transaction whole, a later one pruned with the
      // hash of what was left out.
      txs.clear();
      missed.clear();
      ASSERT_TRUE(chain().get_transactions_blobs(wanted, txs, missed, true));
      ASSERT_EQ(txs.size(), 2u);
      EXPECT_EQ(txs[0].blob, v1.second);
      EXPECT_EQ(txs[0].prunable_hash, crypto::null_hash);
      EXPECT_EQ(txs[1].blob, v2_pruned);
      EXPECT_EQ(txs[1].prunable_hash, cryptonote::get_transaction_prunable_hash(v2.first));
      EXPECT_EQ(missed, std::vector<crypto::hash>{missing});
    }
    // Four requests included the missing id, two full and two pruned, so each text is expected
    // twice.
    const std::vector<std::string> debug = messages("blockchain");
    for (const char *text : {"Transaction blob not found for <", "Pruned transaction blob not found for <"})
      EXPECT_EQ(std::count(debug.begin(), debug.end(), text + hex_of(missing) + ">"), 2) << text;
  }

  // One stored output as the store's amount index sees it, read from the
  // synthetic chain rather than from the store.
  struct stored_output
  {
    crypto::public_key key;
    rct::key mask;
    // Compared with the chain's height: the output counts as unlocked once the height has reached
    // this value.
    uint64_t unlock_time;
    uint64_t height;
    crypto::hash txid;
  };

  // Rebuilds the store's numbering: an output's position in its amount's list is the index
  // get_outs is asked for. That holds because blocks, transactions and outputs are visited in the
  // order they are stored.
  std::map<uint64_t, std::vector<stored_output>> outputs_by_amount(const std::vector<db_test::chain_block> &blocks)
  {
    std::map<uint64_t, std::vector<stored_output>> outputs;
    for (uint64_t h = 0; h < blocks.size(); ++h)
    {
      // The miner transaction has to come first, both for the numbering and because the loop below
      // recognizes it by its place at the front.
      std::vector<const cryptonote::transaction *> txs{&blocks[h].blk.first.miner_tx};
      for (const auto &tx : blocks[h].txs)
        txs.push_back(&tx.first);
      for (const cryptonote::transaction *tx : txs)
        for (size_t i = 0; i < tx->vout.size(); ++i)
        {
          const cryptonote::tx_out &o = tx->vout[i];
          const bool miner = tx == txs.front();
          stored_output s;
          EXPECT_TRUE(cryptonote::get_output_public_key(o, s.key));
          // An output with a plain amount has no commitment of its own, so one is derived from the
          // amount. A version 2 miner output is such a case as well; only the other RingCT outputs
          // bring theirs in outPk.
          s.mask = tx->version == 1 || miner ? rct::zeroCommit(o.amount) : tx->rct_signatures.outPk[i].mask;
          s.unlock_time = tx->unlock_time;
          s.height = h;
          s.txid = cryptonote::get_transaction_hash(*tx);
          // Version 1 outputs are listed under their amount and all outputs of later versions
          // under 0, the miner's included, even though their amount is in the clear.
          outputs[tx->version == 1 ? o.amount : 0].push_back(s);
        }
    }
    return outputs;
  }

  TEST_F(chain_queries, get_outs_answers_each_requested_output_in_request_order)
  {
    db_test::chain_shape shape;
    shape.v2_from = 30;
    build(80, shape);
    const auto outputs = outputs_by_amount(blocks);
    // The request below goes up to index 45 of amount 0 and index 2 of amount 10, so the chain
    // must hold at least that many.
    ASSERT_GE(outputs.at(0).size(), 50u);
    ASSERT_GE(outputs.at(10).size(), 3u);

    // Miner outputs unlock 60 blocks after their own: at height 80 those of
    // blocks 20 and below are unlocked, later ones not.
    const std::vector<std::pair<uint64_t, uint64_t>> wanted{
        {0, 45}, {10, 2}, {0, 0}, {(20 + 1) * 1000, 0}, {(21 + 1) * 1000, 0}, {20, 1}, {0, 3}, {0, 45}};
    // Amounts are mixed, out of order and {0, 45} comes twice, so an answer grouped by amount or
    // stripped of duplicates would not line up with the request.
    for (bool get_txid : {false, true})
    {
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request req;
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res;
      req.get_txid = get_txid;
      for (const auto &w : wanted)
        req.outputs.push_back({w.first, w.second});
      // Three leftover entries, fewer than the eight asked for; the reply must end up at the
      // request's size.
      res.outs.resize(3);
      ASSERT_TRUE(chain().get_outs(req, res));
      ASSERT_EQ(res.outs.size(), wanted.size());
      // Make sure the request covers both sides. Block 20's output unlocks at 20 + 60 = 80 and is
      // free at height 80, while block 21's needs 81.
      bool some_locked = false, some_unlocked = false;
      for (size_t i = 0; i < wanted.size(); ++i)
      {
        const stored_output &s = outputs.at(wanted[i].first).at(wanted[i].second);
        const auto &got = res.outs[i];
        EXPECT_EQ(got.key, s.key) << i;
        EXPECT_EQ(got.mask, s.mask) << i;
        EXPECT_EQ(got.height, s.height) << i;
        EXPECT_EQ(got.unlocked, 80 >= s.unlock_time) << i << " unlock time " << s.unlock_time;
        EXPECT_EQ(got.txid, get_txid ? s.txid : crypto::null_hash) << i;
        (got.unlocked ? some_unlocked : some_locked) = true;
      }
      EXPECT_TRUE(some_locked && some_unlocked);
    }
  }

  // A reply the caller reuses is written whole: what a longer answer, or one
  // with transaction ids, left in it does not show through, and a failed
  // request leaves it empty. The requests run one after the other through
  // the chain's kept lists: one amount, several, and more outputs than the
  // chain keeps its lists for.
  TEST_F(chain_queries, get_outs_writes_a_reused_reply_whole)
  {
    db_test::chain_shape shape;
    shape.v2_from = 30;
    build(80, shape);
    const auto outputs = outputs_by_amount(blocks);
    ASSERT_GE(outputs.at(0).size(), 50u);
    ASSERT_GE(outputs.at(10).size(), 3u);

    using wanted_t = std::vector<std::pair<uint64_t, uint64_t>>;
    // 1001 requests for the same RingCT output, with one plain amount in the middle. That entry
    // must still come back at position 500.
    wanted_t large(1001, {0, 7});
    large[500] = {10, 1};
    struct case_t
    {
      const char *what;
      wanted_t wanted;
      bool get_txid;
      bool found;
    };
    // The order is part of the test: short replies follow longer ones, replies without ids follow
    // ones with them, and successes follow failures. The size of an amount's list is used as the
    // first index past its end.
    const case_t cases[] = {
        {"several amounts with ids", {{0, 45}, {10, 2}, {0, 0}, {(20 + 1) * 1000, 0}, {20, 1}}, true, true},
        {"RingCT outputs alone", {{0, 49}, {0, 1}}, false, true},
        {"one plain amount", {{10, 0}, {10, 2}, {10, 1}}, false, true},
        {"a missing index", {{0, 1}, {10, outputs.at(10).size()}}, false, false},
        {"more than the kept lists", large, false, true},
        {"ids after the large one", {{20, 1}, {0, 2}}, true, true},
        {"a missing RingCT index", {{0, outputs.at(0).size()}}, true, false},
        {"nothing", {}, false, true},
    };
    // One reply object serves all the cases, so each call meets what the one before it left
    // behind.
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res;
    res.outs.resize(12);
    // Filled with patterns no real entry has, and a height above the 80 blocks, so a field the
    // first call does not write shows up as a mismatch.
    for (auto &e : res.outs)
    {
      memset(&e.key, 0xab, sizeof(e.key));
      memset(&e.mask, 0xcd, sizeof(e.mask));
      memset(&e.txid, 0xef, sizeof(e.txid));
      e.unlocked = true;
      e.height = 999;
    }
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.what);
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request req;
      req.get_txid = c.get_txid;
      for (const auto &w : c.wanted)
        req.outputs.push_back({w.first, w.second});
      ASSERT_EQ(c.found, chain().get_outs(req, res));
      if (!c.found)
      {
        EXPECT_TRUE(res.outs.empty());
        continue;
      }
      ASSERT_EQ(res.outs.size(), c.wanted.size());
      // Assertions end the test at the first wrong entry; the large case could otherwise report
      // the same fault a thousand times.
      for (size_t i = 0; i < c.wanted.size(); ++i)
      {
        const stored_output &s = outputs.at(c.wanted[i].first).at(c.wanted[i].second);
        const auto &got = res.outs[i];
        ASSERT_EQ(got.key, s.key) << i;
        ASSERT_EQ(got.mask, s.mask) << i;
        ASSERT_EQ(got.height, s.height) << i;
        ASSERT_EQ(got.unlocked, 80 >= s.unlock_time) << i;
        ASSERT_EQ(got.txid, c.get_txid ? s.txid : crypto::null_hash) << i;
      }
    }
  }

  TEST_F(chain_queries, get_outs_with_a_missing_index_is_false_without_a_line_of_its_own)
  {
    build(20);
    const auto outputs = outputs_by_amount(blocks);
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request req;
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res;
    req.outputs.push_back({10, 0});
    // One past the last index of this amount. The request before it is valid, yet the whole call
    // fails and no partial answer stays in the reply.
    req.outputs.push_back({10, outputs.at(10).size()});
    EXPECT_FALSE(chain().get_outs(req, res));
    EXPECT_TRUE(res.outs.empty());
    for (const std::string &m : messages("blockchain"))
      EXPECT_EQ(m.find("Unexpected output data size"), std::string::npos) << m;

    // An empty request is answered with nothing.
    req.outputs.clear();
    EXPECT_TRUE(chain().get_outs(req, res));
    EXPECT_TRUE(res.outs.empty());
  }

  // The store's own trace of a lookup.
  class store_traced_queries : public chain_queries
  {
  protected:
    // Turns on trace output for the store's category in place of the base fixture's rules.
    store_traced_queries() : chain_queries("blockchain.db.lmdb:TRACE") {}
  };

  // The keys come from the store's list lookup, which writes its own lines.
  TEST_F(store_traced_queries, get_outs_reads_the_keys_with_the_store_list_lookup)
  {
    build(20);
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request req;
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res;
    req.outputs.push_back({10, 0});
    req.outputs.push_back({10, 1});
    // Drops the lines written while the chain was built, so the counts below belong to get_outs
    // alone.
    logs.take();
    ASSERT_TRUE(chain().get_outs(req, res));
    ASSERT_EQ(2u, res.outs.size());
    // Two outputs are requested but one lookup line is expected: both keys must come from a single
    // list call, where fetching them one by one would write two.
    size_t lookups = 0, timings = 0;
    for (const std::string &m : messages("blockchain.db.lmdb"))
    {
      lookups += m == "BlockchainLMDB::get_output_key";
      // Just the prefix is compared, as the rest of the line is not fixed.
      timings += m.compare(0, 5, "db3: ") == 0;
    }
    EXPECT_EQ(1u, lookups);
    EXPECT_EQ(1u, timings);
  }

  TEST_F(chain_queries, pruning_entry_points_hold_the_pool_lock_around_the_store_operation)
  {
    build(3);
    EXPECT_TRUE(chain().check_blockchain_pruning());
    EXPECT_TRUE(chain().update_blockchain_pruning());
    EXPECT_TRUE(chain().prune_blockchain(tools::make_pruning_seed(2, tools::PRUNING_LOG_STRIPES)));
    EXPECT_EQ(db().get_blockchain_pruning_seed(), tools::make_pruning_seed(2, tools::PRUNING_LOG_STRIPES));
    // One pair for each of the three calls above, in strict turn: the lock is released before the
    // next operation takes it.
    EXPECT_EQ(chain_test::recorded_pool().calls,
              (std::vector<std::string>{"lock", "unlock", "lock", "unlock", "lock", "unlock"}));

    // A store that throws still gets the pool unlocked.
    chain_test::recorded_pool().calls.clear();
    // The store already carries the seed of stripe 2, and asking it for stripe 3 makes it throw.
    EXPECT_THROW(chain().prune_blockchain(tools::make_pruning_seed(3, tools::PRUNING_LOG_STRIPES)),
                 cryptonote::DB_ERROR);
    EXPECT_EQ(chain_test::recorded_pool().calls, (std::vector<std::string>{"lock", "unlock"}));
    EXPECT_TRUE(chain_test::recorded_pool().lock.try_lock());
    // Gives back the lock that the successful try_lock took, or the pool would stay locked for its
    // next user.
    chain_test::recorded_pool().lock.unlock();
  }
}

namespace
{
  // Past 10000 blocks and past the never-pruned tip with a stripe pruned
  // below it: one chain for the whole group, since it takes a while to make.
  class long_chain_queries : public chain_test::chain_rig
  {
  protected:
    // Ten blocks more than the cap of 10000 ids, so an answer from genesis has to be cut.
    static constexpr size_t length = 10010;

    // Runs before each test of the group, so a further test on this fixture means generating and
    // storing the 10010 blocks once more.
    void SetUp() override
    {
      chain_rig::SetUp();
      make_chain();
      db_test::chain_shape shape;
      // The interval is far longer than the chain, so no transfer falls due, which keeps the build
      // short.
      shape.v1_every = 1ull << 40; // miner transactions only
      blocks = db_test::make_chain(length, shape);
      add_blocks(db(), blocks, length);
    }

    // The shortest history with a chosen split: the block at `height`, then the genesis id the
    // search requires at the end.
    std::list<crypto::hash> history(uint64_t height) const { return {blocks[height].id, blocks[0].id}; }

    // `to` is exclusive, so a chain height or an id count can be passed as it is.
    std::vector<crypto::hash> ids(uint64_t from, uint64_t to) const
    {
      std::vector<crypto::hash> out;
      for (uint64_t h = from; h < to; ++h)
        out.push_back(blocks[h].id);
      return out;
    }

    std::vector<db_test::chain_block> blocks;
  };

  TEST_F(long_chain_queries, id_supplement_is_capped_and_clipped_at_the_pruned_stripes)
  {
    std::vector<crypto::hash> hashes;
    std::vector<uint64_t> weights;
    uint64_t start = 0, current = 0;

    // Split at genesis: 10010 blocks follow, 10000 ids come back, clipped or not.
    for (bool clip : {false, true})
    {
      hashes.clear();
      weights.clear();
      ASSERT_TRUE(chain().find_blockchain_supplement(history(0), hashes, &weights, start, current, clip));
      EXPECT_EQ(start, 0u);
      EXPECT_EQ(current, length);
      EXPECT_EQ(hashes, ids(0, Blockchain::SUPPLEMENT_MAX_BLOCK_IDS));
      EXPECT_EQ(weights.size(), Blockchain::SUPPLEMENT_MAX_BLOCK_IDS);
    }

    // Keep the first of eight stripes: heights 4096 up to the 5500-block tip
    // lose their prunable data.
    const uint32_t seed = tools::make_pruning_seed(1, tools::PRUNING_LOG_STRIPES);
    ASSERT_TRUE(chain().prune_blockchain(seed));
    ASSERT_EQ(db().get_blockchain_pruning_seed(), seed);

    // Created after the queries above, so the line count at the end covers just the ones below.
    common_test::log_records logs("blockchain:DEBUG", {"blockchain"});
    // The tip starts at 10010 - 5500 = 4510, which leaves 4096 to 4509 pruned. A split at 100
    // yields 3996 ids up to the first pruned height, 4200 falls into the gap and is refused, and
    // 9000 yields the 1010 ids up to the top. `stop` is exclusive and unused when the request is
    // refused.
    struct case_t
    {
      const char *what;
      uint64_t split;
      bool ok;
      uint64_t stop;
    } cases[] = {
        {"in the kept stripe: up to the first pruned height", 100, true, 4096},
        {"in a pruned stripe", 4200, false, 0},
        {"in the tip", 9000, true, length},
    };
    for (const case_t &c : cases)
    {
      hashes.clear();
      EXPECT_EQ(chain().find_blockchain_supplement(history(c.split), hashes, nullptr, start, current, true), c.ok)
          << c.what;
      // The split height is reported even when the request is then refused.
      EXPECT_EQ(start, c.split) << c.what;
      if (c.ok)
        EXPECT_EQ(hashes, ids(c.split, c.stop)) << c.what;
      else
        EXPECT_TRUE(hashes.empty()) << c.what;
    }
    const std::vector<std::string> lines = logs.messages("blockchain");
    // Written for the split at 4200 alone; a clipped answer leaves no such line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "We only have a pruned version of the common ancestor"), 1);

    // Without clipping a pruned split is still answered.
    hashes.clear();
    // From 4200 there are 5810 blocks to the top, fewer than the cap, so the ids run to the end.
    ASSERT_TRUE(chain().find_blockchain_supplement(history(4200), hashes, nullptr, start, current, false));
    EXPECT_EQ(hashes, ids(4200, length));
  }
}
}  // namespace blockchain_queries_test
}
