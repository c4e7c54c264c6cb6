// Serving stored blocks: one by id from the main chain or the alternative
// store, runs by height with and without their transactions, and a peer's
// object request, over a synthetic chain in a real store; and what a pruned
// store cannot serve.
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../blockchain_db/synthetic_chain.h"
#include "../common/log_records.h"
#include "chain_rig.h"
#include "common/pruning.h"
#include "cryptonote_basic/block_utils.h"
#include "hex.h"

namespace
{
namespace serving_test
{
namespace
{
  using block_list = std::vector<std::pair<cryptonote::blobdata, cryptonote::block>>;

  // Fills all the bytes with one value, so ids made from different values differ from one another
  // and stand for blocks the chain does not have.
  crypto::hash foreign_id(uint8_t fill)
  {
    crypto::hash h;
    std::memset(h.data, fill, sizeof(h.data));
    return h;
  }

  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // Counts the lines that begin with `prefix`. A line shorter than the prefix compares unequal and
  // does not throw, because position 0 is valid even in an empty string.
  size_t count_prefixed(const std::vector<std::string> &lines, const std::string &prefix)
  {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string &l) { return l.compare(0, prefix.size(), prefix) == 0; });
  }

  // A synthetic chain written straight into a new store beside the real pool.
  class serving : public chain_rig_test::chain_rig
  {
  protected:
    // The blockchain category is captured from DEBUG up, since the tests below count its lines and
    // one of them relies on a line being absent.
    serving() : logs("blockchain:DEBUG", {"blockchain"}) {}

    // Replaces the rig's node with one whose store holds `n` synthetic blocks. The generated
    // blocks stay in `blocks`, so a test compares what the chain serves with what was written.
    void build(size_t n, const db_test::chain_shape &shape)
    {
      blocks = db_test::make_chain(n, shape);
      // Destroys the old node before the new one is constructed. The next line alone would
      // construct the new one first, and both would exist for a moment.
      node.reset();
      node.reset(new chain_test::chain_and_pool());
      chain_test::attach_new_store(node->chain, (root / "lmdb").string(), {}, cryptonote::TESTNET,
                                   [this](cryptonote::BlockchainDB &store) {
                                     // All the blocks go in under one batch, in height order,
                                     // straight through the store and not through the chain's own
                                     // block handling.
                                     store.batch_start(blocks.size());
                                     for (const db_test::chain_block &cb : blocks)
                                       db_test::add_chain_block(store, cb);
                                     store.batch_stop();
                                   });
    }

    // Transactions at heights 1, 4, 7, 10 (version 1) and 3, 7, 11
    // (RingCT); heights 0, 2, 5, 6, 8 and 9 hold the miner transaction alone.
    void build_small()
    {
      // The two series meet at height 7, so that one block exercises both transaction versions at
      // once.
      db_test::chain_shape shape;
      shape.v2_from = 2;
      shape.v1_every = 3;
      shape.v2_every = 4;
      build(12, shape);
    }

    // An alternative block beside height `h`: the block there with another
    // nonce, kept with `blob` (its own when empty).
    crypto::hash store_alt(uint64_t h, uint32_t nonce, const cryptonote::blobdata &blob = {})
    {
      cryptonote::block b = blocks[h].blk.first;
      b.nonce = nonce;
      // The copy may carry the hash cached for the main-chain block. Without this the id below
      // could be the old one, and the record would not be a separate block.
      b.invalidate_hashes();
      const cryptonote::blobdata own = cryptonote::block_to_blob(b);
      // Binds to one of two strings that both outlive the store call, so the reference passed on
      // stays valid. The id comes from the block and not from `kept`, which lets a test file an
      // unreadable blob under a well-formed id.
      const cryptonote::blobdata &kept = blob.empty() ? own : blob;
      const crypto::hash id = cryptonote::get_block_hash_value(b);
      cryptonote::db_wtxn_guard guard(db());
      // The size recorded is that of the real block even when another blob is kept in its place.
      const cryptonote::alt_block_data_t data{h, own.size(), 1, 0, 0};
      db().add_alt_block(id, data, cryptonote::blobdata_ref(kept.data(), kept.size()));
      return id;
    }

    crypto::hash id(uint64_t h) const { return blocks[h].id; }

    // Joins the transaction blobs of the given heights in the order asked, as the expected output
    // of a run by height. Miner transactions are not among them.
    std::vector<cryptonote::blobdata> full_blobs(std::initializer_list<uint64_t> heights) const
    {
      std::vector<cryptonote::blobdata> out;
      for (uint64_t h : heights)
        for (const auto &tx : blocks[h].txs)
          out.push_back(tx.second);
      return out;
    }

    common_test::log_records logs;
    // The index is the height. Expected ids, blobs and weights are read from here, so it must stay
    // as it was when the store was filled.
    std::vector<db_test::chain_block> blocks;
  };

  // Asks for each id with and without the flag argument, then for an alternative record that
  // cannot be parsed, which must throw and not report a miss.
  TEST_F(serving, block_by_hash_from_the_main_chain_or_the_alternative_store)
  {
    build_small();
    const crypto::hash alt = store_alt(5, 0xa17);

    struct case_t
    {
      const char *what;
      crypto::hash id;
      bool found;
      bool orphan;
      crypto::hash served;
    } cases[] = {
        {"a main-chain block", id(7), true, false, id(7)},
        {"an alternative block", alt, true, true, alt},
        {"a block in neither store leaves the argument as it was", foreign_id(0x31), false, false, id(2)},
    };
    for (const case_t &c : cases)
    {
      for (bool with_flag : {true, false})
      {
        SCOPED_TRACE(std::string(c.what) + (with_flag ? ", with a flag" : ", without a flag"));
        // Starts from a block that is not asked for, so a miss shows as block 2 still being there,
        // and a hit as the id having changed.
        cryptonote::block b = blocks[2].blk.first;
        // Starts as the opposite of the expected answer, so a call that finds the block but leaves
        // the flag alone fails the check below.
        bool orphan = !c.orphan;
        EXPECT_EQ(chain().get_block_by_hash(c.id, b, with_flag ? &orphan : nullptr), c.found);
        EXPECT_EQ(cryptonote::get_block_hash_value(b), c.served);
        if (with_flag && c.found)
        {
          EXPECT_EQ(orphan, c.orphan);
        }
      }
    }

    // An alternative record whose blob does not parse is the store's fault,
    // not a miss.
    const crypto::hash broken = store_alt(6, 0xb0b, "not a block");
    // Leaves the lines logged so far out of the count that follows.
    logs.take();
    cryptonote::block b;
    try
    {
      chain().get_block_by_hash(broken, b);
      ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), "Found block in alt chain, but failed to parse it");
    }
    const std::vector<std::string> lines = logs.messages("blockchain");
    // The exception text does not say which block was at fault; the log line does, and it must
    // appear exactly once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Found block <" + hex_of(broken) + "> in alt chain, but failed to parse it"),
              1);
  }

  // Both forms over the same rows: the blocks alone, and the blocks with the
  // full blobs of their transactions, never the miner transaction.
  TEST_F(serving, runs_of_main_chain_blocks_by_height_with_and_without_their_transactions)
  {
    build_small();
    // 12 blocks, so the top height is 11 and a start of 12 is already refused.
    const uint64_t H = blocks.size();
    // In the last row start + count wraps in 64 bits: 5 + (2^64 - 1) is 4, below the start. An end
    // computed that way would serve nothing, while 12 - 5 = 7 blocks are expected.
    struct case_t
    {
      const char *what;
      uint64_t start;
      size_t count;
      bool ok;
      size_t served;
    } cases[] = {
        {"a start at the height", H, 1, false, 0},
        {"a start past the height", H + 5, 1, false, 0},
        {"the top block alone, though ten are asked for", H - 1, 10, true, 1},
        {"no block asked for", 0, 0, true, 0},
        {"three from the middle", 2, 3, true, 3},
        {"blocks with the miner transaction alone", 5, 2, true, 2},
        {"the whole chain", 0, H, true, H},
        {"a count that would pass the largest height ends at the top", 5, std::numeric_limits<size_t>::max(), true,
         H - 5},
    };
    for (const case_t &c : cases)
    {
      for (bool with_txs : {false, true})
      {
        SCOPED_TRACE(std::string(c.what) + (with_txs ? ", with transactions" : ""));
        // Appended to what the lists hold already.
        block_list list{{"kept", cryptonote::block()}};
        std::vector<cryptonote::blobdata> txs{"kept"};
        EXPECT_EQ(with_txs ? chain().get_blocks(c.start, c.count, list, txs) : chain().get_blocks(c.start, c.count, list),
                  c.ok);
        // The entry put there beforehand counts too. This is an ASSERT because the loop below
        // indexes the list up to that size.
        ASSERT_EQ(list.size(), 1 + c.served);
        EXPECT_EQ(list[0].first, "kept");
        // Gathers the expected transactions across the whole run in block order. For start 2 and
        // count 3 these are the ones of heights 3 and 4, since height 2 has none.
        std::vector<cryptonote::blobdata> wanted_txs{"kept"};
        for (size_t i = 0; i < c.served; ++i)
        {
          const db_test::chain_block &cb = blocks[c.start + i];
          EXPECT_EQ(list[1 + i].first, cb.blk.second);
          // The parsed block is checked through its hash and the blob by its bytes, so both halves
          // of the pair must belong to the same height.
          EXPECT_EQ(cryptonote::get_block_hash_value(list[1 + i].second), cb.id);
          for (const auto &tx : cb.txs)
            wanted_txs.push_back(tx.second);
        }
        // On a refused start this still proves that the transaction list was left with its one
        // earlier entry.
        if (with_txs)
        {
          EXPECT_EQ(txs, wanted_txs);
        }
      }
    }
  }

  // Runs each request whole and pruned. Unknown and alternative ids must come back in `missed_ids`
  // in the order asked, and the call still succeeds.
  TEST_F(serving, a_peer_gets_the_main_chain_blocks_it_asked_for_and_the_ids_it_cannot_have)
  {
    build_small();
    // Shares height 3 with a main-chain block, so one request can name both and show that the
    // choice goes by id and not by height.
    const crypto::hash alt = store_alt(3, 0x5e);
    const crypto::hash X = foreign_id(0x58), Z = foreign_id(0x5a);

    struct case_t
    {
      const char *what;
      std::vector<crypto::hash> wanted;
      std::vector<uint64_t> served;
      std::vector<crypto::hash> missed;
    } cases[] = {
        {"only the middle one of three is on the main chain", {X, id(7), Z}, {7}, {X, Z}},
        {"an alternative block is not served", {alt, id(3)}, {3}, {alt}},
        {"an id asked for twice is served twice", {id(4), id(1), id(4)}, {4, 1, 4}, {}},
        {"no id is known", {Z, X}, {}, {Z, X}},
        {"nothing asked", {}, {}, {}},
    };
    for (const case_t &c : cases)
    {
      for (bool prune : {false, true})
      {
        SCOPED_TRACE(std::string(c.what) + (prune ? ", pruned" : ", whole"));
        cryptonote::NOTIFY_REQUEST_GET_OBJECTS::request req;
        req.blocks = c.wanted;
        req.prune = prune;
        cryptonote::NOTIFY_RESPONSE_GET_OBJECTS::request rsp;
        EXPECT_TRUE(chain().handle_get_objects(req, rsp));
        // This is the number of blocks, 12, and not the top height 11. It is filled in even when
        // nothing was asked for or found.
        EXPECT_EQ(rsp.current_blockchain_height, blocks.size());
        EXPECT_EQ(rsp.missed_ids, c.missed);
        ASSERT_EQ(rsp.blocks.size(), c.served.size());
        for (size_t i = 0; i < c.served.size(); ++i)
        {
          const db_test::chain_block &cb = blocks[c.served[i]];
          const cryptonote::block_complete_entry &e = rsp.blocks[i];
          EXPECT_EQ(e.pruned, prune);
          EXPECT_EQ(e.block, cb.blk.second);
          // The weight is sent with a pruned block alone; in a whole reply the field stays zero.
          EXPECT_EQ(e.block_weight, prune ? cb.weight : 0u);
          ASSERT_EQ(e.txs.size(), cb.txs.size());
          for (size_t k = 0; k < cb.txs.size(); ++k)
          {
            // The block's hash list runs parallel to `txs`, without the miner transaction, so one
            // index k serves both.
            const crypto::hash tx_id = cb.blk.first.tx_hashes[k];
            if (!prune)
            {
              EXPECT_EQ(e.txs[k].blob, cb.txs[k].second);
              // A whole blob travels with a zero prunable hash; the hash accompanies a blob that
              // had its prunable part removed.
              EXPECT_EQ(e.txs[k].prunable_hash, crypto::null_hash);
              continue;
            }
            // A version 1 transaction has no prunable part: it goes whole.
            cryptonote::blobdata pruned_blob;
            crypto::hash prunable_hash = crypto::null_hash;
            if (cb.txs[k].first.version == 1)
            {
              pruned_blob = cb.txs[k].second;
            }
            else
            {
              // The expected pruned blob and hash are read from the store. The two checks after
              // them make sure the expectation is a real one: a shorter blob and a hash that is
              // not zero.
              ASSERT_TRUE(db().get_pruned_tx_blob(tx_id, pruned_blob));
              ASSERT_TRUE(db().get_prunable_tx_hash(tx_id, prunable_hash));
              EXPECT_LT(pruned_blob.size(), cb.txs[k].second.size());
              EXPECT_NE(prunable_hash, crypto::null_hash);
            }
            EXPECT_EQ(e.txs[k].blob, pruned_blob);
            EXPECT_EQ(e.txs[k].prunable_hash, prunable_hash);
          }
        }
      }
    }
  }

  // Past the never-pruned tip with the second stripe pruned: heights 4096 up
  // to the tip keep only the pruned part of their RingCT transactions.
  TEST_F(serving, a_pruned_store_serves_pruned_blocks_only_pruned_and_says_so_only_where_it_should_hold_them)
  {
    db_test::chain_shape shape;
    // A spacing far longer than the chain keeps version 1 transactions away from the heights
    // tested, where each block must hold a single RingCT transaction.
    shape.v1_every = 1ull << 40;
    shape.v2_from = 4090;
    shape.v2_every = 7; // RingCT transactions at heights 4091, 4098, ..., 4196, 4203, ...
    // The last PRUNING_TIP_BLOCKS blocks are exempt from pruning, so heights from 4200 up stay
    // whole. That leaves 4096 to 4199 as the range that loses data.
    const size_t length = 4200 + tools::PRUNING_TIP_BLOCKS;
    build(length, shape);
    ASSERT_TRUE(chain().prune_blockchain(tools::make_pruning_seed(1, tools::PRUNING_LOG_STRIPES)));
    // Read back from the store, so the checks below use the seed it recorded and not the one
    // passed in.
    const uint32_t seed = db().get_blockchain_pruning_seed();
    const uint64_t kept_h = 4091, pruned_h = 4098, tip_h = 4203;
    // These assertions test the setup itself: 4091 is in the stripe that is kept, 4098 is in a
    // pruned one below the tip, and 4203 is in the tip. If the pruning constants change, the test
    // stops here.
    ASSERT_FALSE(tools::has_unpruned_block(pruned_h, length, seed));
    ASSERT_TRUE(tools::has_unpruned_block(kept_h, length, seed));
    ASSERT_TRUE(tools::has_unpruned_block(tip_h, length, seed));
    for (uint64_t h : {pruned_h, kept_h, tip_h})
      ASSERT_EQ(blocks[h].txs.size(), 1u) << h;
    const crypto::hash pruned_tx = blocks[pruned_h].blk.first.tx_hashes[0];
    logs.take();

    // In the first row 4091 is served, 4098 begins an entry and fails, and 4203 is not reached,
    // hence two entries and one missed transaction.
    struct case_t
    {
      const char *what;
      std::vector<uint64_t> wanted;
      bool prune;
      bool ok;
      size_t entries;
      std::vector<crypto::hash> missed;
    } cases[] = {
        {"a pruned block asked for whole fails with its transaction missed", {kept_h, pruned_h, tip_h}, false, false,
         2, {pruned_tx}},
        {"the same blocks asked for pruned", {kept_h, pruned_h, tip_h}, true, true, 3, {}},
        {"blocks the store holds whole", {tip_h, kept_h}, false, true, 2, {}},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.what);
      cryptonote::NOTIFY_REQUEST_GET_OBJECTS::request req;
      for (uint64_t h : c.wanted)
        req.blocks.push_back(id(h));
      req.prune = c.prune;
      cryptonote::NOTIFY_RESPONSE_GET_OBJECTS::request rsp;
      EXPECT_EQ(chain().handle_get_objects(req, rsp), c.ok);
      EXPECT_EQ(rsp.missed_ids, c.missed);
      ASSERT_EQ(rsp.blocks.size(), c.entries);
      if (!c.ok)
      {
        // The last entry was begun but holds no block.
        EXPECT_TRUE(rsp.blocks.back().block.empty());
        // The block finished before the failure stays in the reply.
        EXPECT_EQ(rsp.blocks.front().block, blocks[c.wanted[0]].blk.second);
      }
    }
    // The node is not meant to hold that block whole: no error line.
    EXPECT_EQ(count_prefixed(logs.messages("blockchain"), "Error retrieving blocks"), 0u);

    // A run by height cannot hand out the pruned block's transaction whole.
    block_list list;
    std::vector<cryptonote::blobdata> txs;
    // Asks for 4098 - 4091 + 1 = 8 blocks, with the pruned one last. The call fails there, but the
    // transaction of 4091 has already been appended and stays.
    EXPECT_FALSE(chain().get_blocks(kept_h, pruned_h - kept_h + 1, list, txs));
    EXPECT_EQ(txs, full_blobs({kept_h}));
    const std::vector<std::string> lines = logs.messages("blockchain");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "has missed transactions in own block in main blockchain"), 1);
    // Fresh lists, because the failed call left its partial results in the others and these calls
    // append.
    block_list tip_list;
    std::vector<cryptonote::blobdata> tip_txs;
    // Height 4203 lies in the same pruned stripe as 4098 and is served whole because of the tip
    // rule alone.
    EXPECT_TRUE(chain().get_blocks(tip_h, 1, tip_list, tip_txs));
    EXPECT_EQ(tip_txs, full_blobs({tip_h}));
  }
}
}  // namespace serving_test
}
