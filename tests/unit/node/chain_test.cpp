// The loopback node's chain: the answers a syncing wallet relies on (split
// point, block and id supplements, outputs, the amount-0 distribution, pool
// changes by daemon time), reorganisations by pop and mine, the transaction
// forms, and a fixture that survives its files.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <list>
#include <memory>
#include <string>

#include "chain.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/genesis.h"
#include "fixture_builder.h"
#include "fixture_file.h"
#include "hex.h"
#include "byte_slice.h"
#include "storages/portable_storage_template_helper.h"

namespace
{
namespace chain_test_file
{
namespace
{
  using namespace test_node;
  using namespace cryptonote;

  // Gives the hex text of a value's own bytes, the form in which replies carry ids and key images;
  // a 32-byte hash gives 64 digits. It reads the object's memory as it lies, so T must be a plain
  // type without padding or pointers.
  template <class T>
  std::string pod_hex(const T &pod)
  {
    return larch::to_hex::string(
      larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(&pod), sizeof(pod)));
  }

  // Turns reply hex back into bytes. The check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value; on bad hex the test is marked failed and the caller still gets
  // whatever was decoded.
  std::string unhex(const std::string &text)
  {
    std::string out;
    EXPECT_TRUE(larch::from_hex::to_string(out, larch::span<const char>(text.data(), text.size())));
    return out;
  }

  // The address at index {0, 0} of fixture wallet w. The index is not checked, so w must be below
  // the number of fixture wallets.
  account_public_address wallet_address(std::size_t w) { return fixture_wallets()[w].address({0, 0}); }

  // Mines n blocks paying wallet w, with `pool` asking for the waiting pool transactions to go in
  // too. A failed ASSERT leaves just this helper, and the calling test runs on, so later failures
  // in a test may follow from one reported here.
  void mine(chain &c, std::uint64_t n, std::size_t w = 0, bool pool = false)
  {
    std::vector<crypto::hash> ids;
    std::string error;
    ASSERT_TRUE(c.mine(n, wallet_address(w), pool, ids, error)) << error;
    ASSERT_EQ(ids.size(), n);
  }

  // A wallet's short history: dense near the top, sparse below, genesis last.
  std::list<crypto::hash> short_history(const chain &c)
  {
    // With 30 blocks the loop takes heights 29 down to 20 one by one, then 19, 17, 13 and 5 as the
    // step doubles, and genesis is added at the end. Newest comes first, which the search for a
    // shared block depends on.
    std::list<crypto::hash> ids;
    const std::uint64_t sz = c.height();
    std::uint64_t back = 1, step = 1;
    // Stopping while back < sz keeps the lowest height taken here at 1 or more, so genesis is not
    // listed twice. On a chain of one block the loop does not run and the history is genesis
    // alone.
    for (std::uint64_t i = 0; sz > 1 && back < sz; ++i)
    {
      ids.push_back(c.block_id(sz - back));
      if (i < 10)
        ++back;
      else
        back += (step *= 2);
    }
    ids.push_back(c.block_id(0));
    return ids;
  }

  // Asks for pruned blocks from a history and checks that the call succeeds or fails as `expect`
  // says. The response is returned in both cases, so a caller expecting a refusal should not read
  // blocks from it.
  COMMAND_RPC_GET_BLOCKS_FAST::response get_blocks(chain &c, const std::list<crypto::hash> &ids, std::uint64_t start = 0,
                                                   bool expect = true)
  {
    COMMAND_RPC_GET_BLOCKS_FAST::request req{};
    COMMAND_RPC_GET_BLOCKS_FAST::response res{};
    req.block_ids = ids;
    req.start_height = start;
    req.prune = true;
    EXPECT_EQ(c.get_blocks(req, res), expect) << res.status;
    return res;
  }

  // Scans the chain from genesis up for an id. When the id is not there, `height` keeps the value
  // the caller gave it, so the result must be read together with the return value.
  bool height_of(const chain &c, const crypto::hash &id, std::uint64_t &height)
  {
    for (std::uint64_t h = 0; h < c.height(); ++h)
      if (c.block_id(h) == id)
      {
        height = h;
        return true;
      }
    return false;
  }

  // Computes the id from the block's serialized bytes, so a comparison with block_id() checks the
  // content the node sent and not merely a number or name beside it.
  crypto::hash block_hash_of(const block_complete_entry &e)
  {
    block bl;
    crypto::hash id;
    EXPECT_TRUE(parse_and_validate_block_from_blob(blobdata_ref(e.block.data(), e.block.size()), bl, id));
    return id;
  }

  // The expected genesis block is generated here from the test network's configuration,
  // independently of the chain, so this also pins the test network as the default of
  // make_memory_chain().
  TEST(memory_chain, starts_at_the_networks_genesis_block)
  {
    auto c = make_memory_chain();
    const network_config &cfg = get_config(TESTNET);
    block genesis;
    ASSERT_TRUE(generate_genesis_block(genesis, cfg.genesis_tx, cfg.genesis_nonce));
    EXPECT_EQ(c->height(), 1u);
    EXPECT_EQ(c->block_id(0), get_block_hash_value(genesis));
  }

  // Sets version, first timestamp and spacing away from the defaults and pays wallet 1, then reads
  // blocks 1 and 3 back by height. Skipping block 2 shows that the reply follows the heights asked
  // for and is not a plain run of blocks.
  TEST(memory_chain, mined_blocks_carry_the_chosen_version_and_pay_the_miner)
  {
    chain_options o;
    o.major_version = 15;
    o.first_timestamp = 1800000000;
    o.block_spacing = 60;
    auto c = make_memory_chain(o);
    mine(*c, 3, 1);
    COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
    COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
    req.heights = {1, 3};
    ASSERT_TRUE(c->get_blocks_by_height(req, res));
    ASSERT_EQ(res.blocks.size(), 2u);
    const fixture_wallet bob = fixture_wallets()[1];
    for (std::size_t i = 0; i < 2; ++i)
    {
      block bl;
      ASSERT_TRUE(parse_and_validate_block_from_blob(blobdata_ref(res.blocks[i].block.data(), res.blocks[i].block.size()), bl));
      EXPECT_EQ(bl.major_version, 15);
      // The schedule starts at height 1, so block 1 has 1800000000 and block 3, two spacings
      // later, has 1800000120.
      EXPECT_EQ(bl.timestamp, 1800000000u + 60 * 2 * i);
      EXPECT_EQ(bl.prev_id, c->block_id(req.heights[i] - 1));
      ASSERT_EQ(bl.miner_tx.vout.size(), 1u);
      crypto::public_key key;
      ASSERT_TRUE(get_output_public_key(bl.miner_tx.vout[0], key));
      // Ownership is tested as a wallet would do it: the output key, the transaction's public key,
      // the output's position 0 and its view tag must together match bob's keys.
      EXPECT_TRUE(is_out_to_acc(bob.account.get_keys(), key, get_tx_pub_key_from_extra(bl.miner_tx), {}, 0,
                                get_output_view_tag(bl.miner_tx.vout[0])));
    }
  }

  TEST(memory_chain, mined_blocks_take_the_nodes_clock_unless_a_schedule_is_set)
  {
    // One chain through every step, each mining `timestamps.size()` blocks.
    struct case_t
    {
      const char *name;
      std::uint64_t daemon_time;
      bool set_schedule;
      std::uint64_t next_timestamp, spacing;
      std::vector<std::uint64_t> timestamps;
    };
    // The order of the rows matters, since each starts from the state the one before it left. The
    // fourth sets no schedule and moves the clock, yet expects 1900000120: two blocks of the third
    // row used 1900000000 and 1900000060, and the schedule outranks the clock until a timestamp of
    // 0 ends it.
    const case_t cases[] = {
      {"the clock, however many blocks", 1800000000, false, 0, 0, {1800000000, 1800000000}},
      {"the clock moved on", 1800000500, false, 0, 0, {1800000500}},
      {"a schedule", 1800000500, true, 1900000000, 60, {1900000000, 1900000060}},
      {"the schedule goes on", 1800000900, false, 0, 0, {1900000120}},
      {"timestamp 0: the clock again", 1800000700, true, 0, 60, {1800000700}},
    };
    auto c = make_memory_chain();
    for (const case_t &tc : cases)
    {
      SCOPED_TRACE(tc.name);
      c->set_daemon_time(tc.daemon_time);
      // Rows without a schedule must not call this at all: passing their zeros would end a running
      // schedule, which the fourth row needs to still be in force.
      if (tc.set_schedule)
        c->set_block_timestamps(tc.next_timestamp, tc.spacing);
      // The height before mining is the height the first new block will get, so the range from
      // here to the new top covers exactly this row's blocks.
      const std::uint64_t first = c->height();
      mine(*c, tc.timestamps.size());
      COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::request req{};
      COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::response res{};
      req.start_height = first;
      req.end_height = c->height() - 1;
      ASSERT_TRUE(c->get_block_headers_range(req, res));
      std::vector<std::uint64_t> got;
      for (const auto &hdr : res.headers)
        got.push_back(hdr.timestamp);
      EXPECT_EQ(got, tc.timestamps);
    }

    // Left to the wall clock, a block is stamped with the time it was mined.
    c->set_daemon_time(0);
    const auto wall = [] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    };
    // The two readings enclose the mining. All three times are in whole seconds and may be equal,
    // hence the inclusive comparisons below. The last row above ended the schedule, without which
    // the block would not take the wall clock.
    const std::uint64_t before = wall();
    mine(*c, 1);
    const std::uint64_t after = wall();
    COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request req{};
    COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response res{};
    req.height = c->height() - 1;
    ASSERT_TRUE(c->get_block_header_by_height(req, res));
    EXPECT_GE(res.block_header.timestamp, before);
    EXPECT_LE(res.block_header.timestamp, after);
  }

  // Each case mines a chain, removes its top and grows another branch, then syncs with the history
  // a wallet kept from the old branch. The first changed height must have a new id, the height
  // below it the old one.
  TEST(memory_chain, pop_plus_mine_changes_the_block_id_at_the_split_height)
  {
    struct case_t
    {
      std::uint64_t height, popped, mined;
    };
    // The rows cover a branch as long as the old one, a longer one, a much shorter one (30 blocks
    // become 12) and one where everything above genesis is replaced (height 3, 2 popped).
    const case_t cases[] = {{12, 1, 1}, {12, 3, 5}, {30, 20, 2}, {3, 2, 2}};
    for (const case_t &tc : cases)
    {
      SCOPED_TRACE(std::to_string(tc.height) + " pop " + std::to_string(tc.popped));
      auto c = make_memory_chain();
      // The height counts genesis, so one block fewer than the wanted height is mined.
      mine(*c, tc.height - 1, 0);
      // The history must be taken before the pop, while the ids of the blocks about to be removed
      // can still be read.
      const std::list<crypto::hash> old_history = short_history(*c);
      const std::uint64_t split = tc.height - tc.popped; // first height that changes
      const crypto::hash old_id = c->block_id(split);
      const crypto::hash kept = c->block_id(split - 1);

      std::string error;
      ASSERT_TRUE(c->pop(tc.popped, error)) << error;
      EXPECT_EQ(c->height(), split);
      // The new branch pays wallet 1 where the old one paid wallet 0, so the block at the split
      // height differs in content and therefore in id.
      mine(*c, tc.mined, 1);
      EXPECT_NE(c->block_id(split), old_id);
      EXPECT_EQ(c->block_id(split - 1), kept);

      // A wallet on the old branch learns the new one from its history:
      // the reply starts at the last block both share.
      const auto res = get_blocks(*c, old_history);
      std::uint64_t shared = 0;
      // The history runs from newest to oldest, so the first id still on the chain is the highest
      // shared block listed. Genesis is at the end and cannot be popped, so the search finds
      // something.
      for (const crypto::hash &id : old_history)
        if (height_of(*c, id, shared))
          break;
      EXPECT_LE(shared, split - 1);
      EXPECT_EQ(res.start_height, shared);
      EXPECT_EQ(res.current_height, split + tc.mined);
      // For height 30 with 20 popped and 2 mined, the split is 10 and the history holds 13, 5 and
      // 0 around it. The shared block is therefore 5, not 9; the new height is 12, so 7 blocks
      // come back, and the first changed one is at position 10 - 5 = 5.
      ASSERT_EQ(res.blocks.size(), split + tc.mined - shared);
      EXPECT_EQ(block_hash_of(res.blocks[split - shared]), c->block_id(split));
      EXPECT_NE(block_hash_of(res.blocks[split - shared]), old_id);
    }
  }

  // At height 3 a pop of 3 would take genesis. It is refused as a whole, leaving the height at 3
  // instead of removing the two blocks it could; a pop of 2 then succeeds and leaves genesis
  // alone.
  TEST(memory_chain, pop_never_removes_the_genesis_block)
  {
    auto c = make_memory_chain();
    mine(*c, 2);
    std::string error;
    EXPECT_FALSE(c->pop(3, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(c->height(), 3u);
    EXPECT_TRUE(c->pop(2, error));
    EXPECT_EQ(c->height(), 1u);
  }

  TEST(memory_chain, split_point_follows_the_first_known_id)
  {
    auto c = make_memory_chain();
    mine(*c, 20);
    const crypto::hash genesis = c->block_id(0);
    // An id no block of this chain has, standing for a block of some other branch.
    crypto::hash foreign{};
    foreign.data[0] = 1;
    struct case_t
    {
      const char *name;
      std::list<crypto::hash> ids;
      bool ok;
      std::uint64_t start;
    };
    // An unknown id is passed over in favour of the next one, but the last id has to be this
    // chain's genesis: the final row is refused although block 5 is known. For refused rows
    // `start` is not looked at.
    const case_t cases[] = {
      {"top block", {c->block_id(20), genesis}, true, 20},
      {"foreign first, known second", {foreign, c->block_id(7), genesis}, true, 7},
      {"genesis alone", {genesis}, true, 0},
      {"empty history", {}, false, 0},
      {"foreign genesis", {c->block_id(5), foreign}, false, 0},
    };
    for (const case_t &tc : cases)
    {
      SCOPED_TRACE(tc.name);
      COMMAND_RPC_GET_HASHES_FAST::request req{};
      COMMAND_RPC_GET_HASHES_FAST::response res{};
      req.block_ids = tc.ids;
      EXPECT_EQ(c->get_hashes(req, res), tc.ok);
      if (!tc.ok)
      {
        EXPECT_NE(res.status, "OK");
        continue;
      }
      EXPECT_EQ(res.start_height, tc.start);
      EXPECT_EQ(res.current_height, 21u);
      // The split block itself is part of the reply. With 21 blocks, a start of 20 gives one id
      // and a start of 0 gives all 21.
      ASSERT_EQ(res.m_block_ids.size(), 21 - tc.start);
      EXPECT_EQ(res.m_block_ids.front(), c->block_id(tc.start));
      EXPECT_EQ(res.m_block_ids.back(), c->block_id(20));

      // The call for whole blocks must settle on the same split point as the call for ids, with
      // one record of output indices per block.
      const auto blocks = get_blocks(*c, tc.ids);
      EXPECT_EQ(blocks.start_height, tc.start);
      EXPECT_EQ(blocks.blocks.size(), blocks.output_indices.size());
    }
  }

  TEST(memory_chain, block_supplement_honours_start_height_and_limits)
  {
    auto c = make_memory_chain();
    mine(*c, 9);
    const std::list<crypto::hash> genesis_only{c->block_id(0)};
    // The history alone would start the reply at genesis; a start height of 4 takes precedence
    // over it.
    EXPECT_EQ(get_blocks(*c, genesis_only, 4).start_height, 4u);
    get_blocks(*c, genesis_only, 10, false); // at the height: nothing to give

    COMMAND_RPC_GET_BLOCKS_FAST::request req{};
    COMMAND_RPC_GET_BLOCKS_FAST::response res{};
    req.block_ids = genesis_only;
    // The limit cuts the reply after blocks 0 to 3, though ten are available from genesis.
    req.max_block_count = 4;
    ASSERT_TRUE(c->get_blocks(req, res));
    EXPECT_EQ(res.blocks.size(), 4u);
    // The miner transaction's output indices come first in each record.
    ASSERT_EQ(res.output_indices.size(), 4u);
    EXPECT_EQ(res.output_indices[2].indices.size(), 1u);
    // Position 2 is block 2, which holds its miner transaction and nothing else. That output has
    // index 1 because counting under amount 0 begins with block 1, whose output is 0; the genesis
    // output is not counted there.
    EXPECT_EQ(res.output_indices[2].indices[0].indices, std::vector<std::uint64_t>{1});

    // Only the pool: no blocks.
    COMMAND_RPC_GET_BLOCKS_FAST::response pool_only{};
    // The request still carries its history and block limit, so the empty block list comes from
    // this setting. The extent of 2 marks the reply as the whole pool, where 1 marks changes since
    // a given time.
    req.requested_info = 2;
    ASSERT_TRUE(c->get_blocks(req, pool_only));
    EXPECT_TRUE(pool_only.blocks.empty());
    EXPECT_EQ(pool_only.pool_info_extent, 2);
  }

  // A chain whose pool and blocks hold transfers, built once.
  class chain_with_transfers : public ::testing::Test
  {
  protected:
    // Runs anew before each test, so a test may mine, pop or drop freely. It leaves height 77:
    // blocks 1 to 75 pay wallet 0, block 76 pays wallet 2 and holds mined_tx, and pool_tx waits in
    // the pool.
    void SetUp() override
    {
      c = make_memory_chain();
      c->set_daemon_time(1000);
      b = std::make_unique<fixture_builder>(*c, 3, TESTNET);
      std::string error;
      // Mined coins stay locked for 60 blocks, so 75 blocks leave wallet 0 with a number of
      // unlocked outputs to spend and to draw decoys from.
      ASSERT_TRUE(b->mine_to(0, 75, error)) << error;
      cryptonote::blobdata blob;
      ASSERT_TRUE(b->transfer(0, 0, {{1, {0, 1}, 3000000000000ull}, {1, {1, 0}, 1000000000000ull}}, {},
                              tx_placement::next_block, mined_tx, blob, error))
        << error;
      // The transfer above was placed for the next block, so this is the block that takes it in,
      // at height 76.
      ASSERT_TRUE(b->mine_to(2, 1, error)) << error;
      // Moving the clock before the second transfer gives pool_tx a received time of its own,
      // 2000, which the tests on received times and pool changes count on.
      c->set_daemon_time(2000);
      ASSERT_TRUE(b->transfer(0, 0, {{2, {0, 0}, 1000000000000ull}}, {}, tx_placement::pool, pool_tx, blob, error))
        << error;
    }

    // Members are destroyed in reverse order of declaration, so the builder goes before the chain
    // it was made on. Keep this order.
    std::unique_ptr<chain> c;
    std::unique_ptr<fixture_builder> b;
    crypto::hash mined_tx{}, pool_tx{};
  };

  TEST_F(chain_with_transfers, gettransactions_answers_in_each_form)
  {
    struct case_t
    {
      const char *name;
      tx_reply_form forced;
      bool prune, split;
      tx_reply_form expected;
    };
    // The forced form wins over the request in the last three rows, and as_requested lets the
    // prune and split flags decide. Each forced row asks for something else, so a node that
    // ignored the setting would fail.
    const case_t cases[] = {
      {"whole by request", tx_reply_form::as_requested, false, false, tx_reply_form::whole},
      {"pruned by request", tx_reply_form::as_requested, true, false, tx_reply_form::pruned},
      {"split by request", tx_reply_form::as_requested, false, true, tx_reply_form::split},
      {"pruned though whole asked", tx_reply_form::pruned, false, false, tx_reply_form::pruned},
      {"split though pruned asked", tx_reply_form::split, true, false, tx_reply_form::split},
      {"whole though split asked", tx_reply_form::whole, false, true, tx_reply_form::whole},
    };
    for (const case_t &tc : cases)
    {
      SCOPED_TRACE(tc.name);
      c->set_tx_reply_form(tc.forced);
      COMMAND_RPC_GET_TRANSACTIONS::request req{};
      COMMAND_RPC_GET_TRANSACTIONS::response res{};
      // One id from a block, one from the pool and one that neither has. The unknown one must be
      // listed as missed without failing the call or leaving a gap among the found ones.
      req.txs_hashes = {pod_hex(mined_tx), pod_hex(pool_tx), std::string(64, '0')};
      req.prune = tc.prune;
      req.split = tc.split;
      ASSERT_TRUE(c->get_transactions(req, res));
      ASSERT_EQ(res.txs.size(), 2u);
      EXPECT_EQ(res.missed_tx, std::vector<std::string>{std::string(64, '0')});
      for (const auto &e : res.txs)
      {
        transaction tx;
        crypto::hash id;
        if (tc.expected == tx_reply_form::whole)
        {
          const std::string blob = unhex(e.as_hex);
          // The id is computed from the returned bytes, so a matching tx_hash proves that the blob
          // is complete.
          ASSERT_TRUE(parse_and_validate_tx_from_blob(blobdata_ref(blob.data(), blob.size()), tx, id));
          EXPECT_EQ(pod_hex(id), e.tx_hash);
          EXPECT_TRUE(e.pruned_as_hex.empty());
          continue;
        }
        EXPECT_TRUE(e.as_hex.empty());
        const std::string pruned = unhex(e.pruned_as_hex);
        // The pruned part lacks the prunable data, so it has to go through the parser for the base
        // of a transaction; the one for whole transactions would expect the rest.
        ASSERT_TRUE(parse_and_validate_tx_base_from_blob(blobdata_ref(pruned.data(), pruned.size()), tx));
        crypto::hash prunable_hash;
        ASSERT_TRUE(larch::from_hex::to_buffer(
          larch::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(&prunable_hash), sizeof(prunable_hash)),
          larch::span<const char>(e.prunable_hash.data(), e.prunable_hash.size())));
        // The id follows from the pruned part and the prunable hash.
        ASSERT_TRUE(get_pruned_transaction_hash(tx, prunable_hash, id));
        EXPECT_EQ(pod_hex(id), e.tx_hash);
        if (tc.expected == tx_reply_form::split)
        {
          // The two parts of a split reply, joined in this order, must be the very bytes of the
          // whole transaction. The prunable hash must also be the hash of the second part, tying
          // it to the id check above.
          const std::string whole = pruned + unhex(e.prunable_as_hex);
          transaction joined;
          ASSERT_TRUE(parse_and_validate_tx_from_blob(blobdata_ref(whole.data(), whole.size()), joined, id));
          EXPECT_EQ(pod_hex(id), e.tx_hash);
          EXPECT_EQ(get_blob_hash(unhex(e.prunable_as_hex)), prunable_hash);
        }
        else
          EXPECT_TRUE(e.prunable_as_hex.empty());
      }
      // The found transactions come in the order asked: the mined one first, then the pool one.
      EXPECT_FALSE(res.txs[0].in_pool);
      EXPECT_EQ(res.txs[0].block_height, 76u);
      // The block at height 76 is the top of a chain of height 77, which counts as one
      // confirmation. The three outputs are the two payments and the change.
      EXPECT_EQ(res.txs[0].confirmations, 1u);
      EXPECT_EQ(res.txs[0].output_indices.size(), 3u);
      EXPECT_TRUE(res.txs[1].in_pool);
      EXPECT_EQ(res.txs[1].received_timestamp, 2000u);
    }
  }

  TEST_F(chain_with_transfers, key_images_are_spent_by_chain_or_pool)
  {
    std::string chain_ki, pool_ki, unspent_ki;
    // The builder records which transaction spent each coin, so its list supplies one key image of
    // each kind. Outputs of the waiting transaction are left out of the unspent pick, since they
    // are not on the chain yet.
    for (const fixture_coin &k : b->coins())
    {
      if (k.spent && k.spent_by == mined_tx)
        chain_ki = pod_hex(k.key_image);
      else if (k.spent && k.spent_by == pool_tx)
        pool_ki = pod_hex(k.key_image);
      else if (!k.spent && !k.in_pool)
        unspent_ki = pod_hex(k.key_image);
    }
    COMMAND_RPC_IS_KEY_IMAGE_SPENT::request req{};
    COMMAND_RPC_IS_KEY_IMAGE_SPENT::response res{};
    req.key_images = {chain_ki, pool_ki, unspent_ki};
    ASSERT_TRUE(c->is_key_image_spent(req, res));
    // The answers follow the order of the request: 1 for spent in a block, 2 for spent in the
    // pool, 0 for unspent.
    EXPECT_EQ(res.spent_status, (std::vector<int>{1, 2, 0}));

    req.key_images = {"not hex"};
    EXPECT_FALSE(c->is_key_image_spent(req, res));
  }

  // Follows one transaction through the pool as the daemon's clock moves from 3000 to 5000:
  // present, unchanged, mined and back again. The same request object is reused, so each step
  // inherits the fields the previous one set.
  TEST_F(chain_with_transfers, pool_changes_are_reported_by_daemon_time)
  {
    const std::list<crypto::hash> top{c->block_id(c->height() - 1), c->block_id(0)};
    COMMAND_RPC_GET_BLOCKS_FAST::request req{};
    req.block_ids = top;
    // This value asks for blocks and pool together. No starting time is set yet, so the first
    // reply has to be the whole pool.
    req.requested_info = 1;

    // The whole pool, and the time to ask from next.
    c->set_daemon_time(3000);
    COMMAND_RPC_GET_BLOCKS_FAST::response full{};
    ASSERT_TRUE(c->get_blocks(req, full));
    EXPECT_EQ(full.pool_info_extent, 2);
    EXPECT_EQ(full.daemon_time, 3000u);
    ASSERT_EQ(full.added_pool_txs.size(), 1u);
    EXPECT_EQ(full.added_pool_txs[0].tx_hash, pool_tx);

    // Nothing new since then.
    req.pool_info_since = full.daemon_time + 1;
    COMMAND_RPC_GET_BLOCKS_FAST::response quiet{};
    ASSERT_TRUE(c->get_blocks(req, quiet));
    EXPECT_EQ(quiet.pool_info_extent, 1);
    EXPECT_TRUE(quiet.added_pool_txs.empty());
    EXPECT_TRUE(quiet.removed_pool_txids.empty());

    // Mined: it left the pool after that time.
    c->set_daemon_time(4000);
    // The last argument asks for pool transactions, so pool_tx leaves the pool at time 4000. The
    // request still asks for changes from 3001 on and must report it as removed.
    mine(*c, 1, 2, true);
    COMMAND_RPC_GET_BLOCKS_FAST::response after{};
    ASSERT_TRUE(c->get_blocks(req, after));
    EXPECT_EQ(after.pool_info_extent, 1);
    EXPECT_TRUE(after.added_pool_txs.empty());
    EXPECT_EQ(after.removed_pool_txids, std::vector<crypto::hash>{pool_tx});

    // Popped: it is back, added anew.
    std::string error;
    c->set_daemon_time(5000);
    ASSERT_TRUE(c->pop(1, error)) << error;
    // The transaction first arrived at 2000, before this time, so it can be reported as added just
    // because the pop at 5000 gave it a new time of entry.
    req.pool_info_since = 4500;
    req.block_ids = {c->block_id(0)};
    COMMAND_RPC_GET_BLOCKS_FAST::response back{};
    ASSERT_TRUE(c->get_blocks(req, back));
    ASSERT_EQ(back.added_pool_txs.size(), 1u);
    EXPECT_EQ(back.added_pool_txs[0].tx_hash, pool_tx);
  }

  TEST_F(chain_with_transfers, held_pool_transaction_stays_until_released)
  {
    std::string error;
    ASSERT_TRUE(c->hold_pool_tx(pool_tx, error)) << error;
    // This block asks for the pool's transactions, yet the held one must stay behind. The same
    // call after the release takes it, which shows that the hold was the cause.
    mine(*c, 1, 2, true);
    COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request req{};
    COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response res{};
    ASSERT_TRUE(c->get_transaction_pool_hashes(req, res));
    EXPECT_EQ(res.tx_hashes, std::vector<crypto::hash>{pool_tx});

    // The flag is set by hand, without a real conflicting transaction, and must show up in the
    // reply for that id.
    ASSERT_TRUE(c->mark_double_spend_seen(pool_tx, true, error));
    COMMAND_RPC_GET_TRANSACTIONS::request treq{};
    COMMAND_RPC_GET_TRANSACTIONS::response tres{};
    treq.txs_hashes = {pod_hex(pool_tx)};
    ASSERT_TRUE(c->get_transactions(treq, tres));
    ASSERT_EQ(tres.txs.size(), 1u);
    EXPECT_TRUE(tres.txs[0].double_spend_seen);

    ASSERT_TRUE(c->release_pool_tx(pool_tx, error));
    mine(*c, 1, 2, true);
    res = {};
    ASSERT_TRUE(c->get_transaction_pool_hashes(req, res));
    EXPECT_TRUE(res.tx_hashes.empty());

    crypto::hash unknown{};
    // Holding or dropping a transaction the pool does not have is reported as a failure, not
    // quietly accepted.
    EXPECT_FALSE(c->hold_pool_tx(unknown, error));
    EXPECT_FALSE(c->drop_pool_tx(unknown, error));
  }

  TEST_F(chain_with_transfers, dropped_pool_transaction_is_gone)
  {
    std::string error;
    // Dropping takes the transaction out without a block: it is then neither in the pool nor on
    // the chain, so a query by id lists it as missed.
    ASSERT_TRUE(c->drop_pool_tx(pool_tx, error)) << error;
    COMMAND_RPC_GET_TRANSACTIONS::request req{};
    COMMAND_RPC_GET_TRANSACTIONS::response res{};
    req.txs_hashes = {pod_hex(pool_tx)};
    ASSERT_TRUE(c->get_transactions(req, res));
    EXPECT_TRUE(res.txs.empty());
    EXPECT_EQ(res.missed_tx.size(), 1u);
  }

  TEST_F(chain_with_transfers, outputs_are_found_by_global_index)
  {
    COMMAND_RPC_GET_OUTPUTS_BIN::request req{};
    COMMAND_RPC_GET_OUTPUTS_BIN::response res{};
    // The first coinbase output is unlocked (60 blocks on), the newest is
    // not. Block 76 holds coinbase output 75, then the transfer's 76 to 78.
    const std::uint64_t newest = 75;
    // Each pair is an amount and a global index within it; RingCT outputs share amount 0. Two
    // entries with different lock states show that `unlocked` is worked out per output.
    req.outputs = {{0, 0}, {0, newest}};
    req.get_txid = true;
    ASSERT_TRUE(c->get_outs(req, res));
    ASSERT_EQ(res.outs.size(), 2u);
    EXPECT_TRUE(res.outs[0].unlocked);
    EXPECT_EQ(res.outs[0].height, 1u);
    EXPECT_FALSE(res.outs[1].unlocked);
    EXPECT_EQ(res.outs[1].height, c->height() - 1);

    // Looks up the builder's own record of output 0 to compare key and transaction id. Coins still
    // in the pool are passed over because they have no place in the chain's index.
    const fixture_coin *first = nullptr;
    for (const fixture_coin &k : b->coins())
      if (k.global_index == 0 && !k.in_pool)
        first = &k;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(res.outs[0].key, first->key);
    EXPECT_EQ(res.outs[0].txid, first->txid);

    // The chain holds 79 such outputs, 0 to 78: 76 from mining and three from the transfer. Index
    // 79 is the first one missing, and it fails the whole request although the other entry is
    // good.
    req.outputs = {{0, 0}, {0, 79}};
    EXPECT_FALSE(c->get_outs(req, res));
  }

  TEST_F(chain_with_transfers, rct_distribution_starts_at_the_first_ringct_height)
  {
    COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request req{};
    COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response res{};
    req.amounts = {0};
    req.binary = true;
    req.compress = true;
    ASSERT_TRUE(c->get_output_distribution(req, res));
    ASSERT_EQ(res.distributions.size(), 1u);
    const auto &d = res.distributions[0];
    EXPECT_EQ(d.start_height, 1u);
    EXPECT_EQ(d.base, 0u);
    // One coinbase output per block; the transfer's block also has three.
    std::vector<std::uint64_t> expected(c->height() - 1, 1);
    // Position 0 stands for height 1, so position 75 is height 76, the transfer's block: one
    // coinbase output and three from the transfer.
    expected[75] = 4;
    EXPECT_EQ(d.distribution, expected);

    req.cumulative = true;
    req.from_height = 10;
    res = {};
    ASSERT_TRUE(c->get_output_distribution(req, res));
    EXPECT_EQ(res.distributions[0].start_height, 10u);
    // Cumulative counts start from the 9 outputs at heights 1 to 9, given as the base. The first
    // entry adds height 10 and is 10; the last is 76 + 3 = 79, the total.
    EXPECT_EQ(res.distributions[0].base, 9u);
    EXPECT_EQ(res.distributions[0].distribution.front(), 10u);
    EXPECT_EQ(res.distributions[0].distribution.back(), c->height() - 1 + 3);

    // A range that ends before it starts is refused, and so is one whose end equals the chain
    // height, as the top block is one below that.
    req.from_height = 10;
    req.to_height = 5;
    EXPECT_FALSE(c->get_output_distribution(req, res));
    req.from_height = 0;
    req.to_height = c->height();
    EXPECT_FALSE(c->get_output_distribution(req, res));
  }

  TEST_F(chain_with_transfers, popped_transactions_return_to_the_pool)
  {
    std::string error;
    const std::uint64_t h = c->height();
    // With height 77 this pops one block and leaves 75 as the top.
    ASSERT_TRUE(c->pop(h - 76, error)) << error; // down to below the transfer's block
    COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request req{};
    COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response res{};
    ASSERT_TRUE(c->get_transaction_pool_hashes(req, res));
    // The transaction from the popped block joins the one that was already waiting, which must not
    // be lost.
    EXPECT_EQ(res.tx_hashes.size(), 2u);
    COMMAND_RPC_GET_OUTPUTS_BIN::request oreq{};
    COMMAND_RPC_GET_OUTPUTS_BIN::response ores{};
    // Index 75 was the coinbase output of block 76. With that block gone the last index is 74.
    oreq.outputs = {{0, 75}};
    EXPECT_FALSE(c->get_outs(oreq, ores)); // the outputs went with the block
  }

  TEST(memory_chain, version_and_fork_info_describe_the_chains_table)
  {
    auto c = make_memory_chain();
    mine(*c, 2);
    COMMAND_RPC_GET_VERSION::request vreq{};
    COMMAND_RPC_GET_VERSION::response vres{};
    ASSERT_TRUE(c->get_version(vreq, vres));
    // The major number is in the upper 16 bits and the minor in the lower: 3 * 65536 + 12 =
    // 196620.
    EXPECT_EQ(vres.version, (3u << 16) | 12u);
    ASSERT_EQ(vres.hard_forks.size(), 2u);
    EXPECT_EQ(vres.hard_forks[0].hf_version, 1);
    EXPECT_EQ(vres.hard_forks[0].height, 0u);
    EXPECT_EQ(vres.hard_forks[1].hf_version, 16);
    EXPECT_EQ(vres.hard_forks[1].height, 1u);

    struct case_t
    {
      std::uint8_t asked;
      std::uint64_t earliest;
      bool enabled;
    };
    // Asking for 0 means the current version, 16. Version 4 has no entry of its own but is covered
    // once the chain reaches 16 at height 1. Version 17 is not reached, which is shown by the
    // largest 64-bit value and enabled = false.
    const case_t cases[] = {{0, 1, true}, {1, 0, true}, {4, 1, true}, {16, 1, true},
                            {17, std::numeric_limits<std::uint64_t>::max(), false}};
    for (const case_t &tc : cases)
    {
      SCOPED_TRACE(int(tc.asked));
      COMMAND_RPC_HARD_FORK_INFO::request req{};
      COMMAND_RPC_HARD_FORK_INFO::response res{};
      req.version = tc.asked;
      ASSERT_TRUE(c->hard_fork_info(req, res));
      // The reply gives the chain's current version, whichever one was asked about.
      EXPECT_EQ(res.version, 16);
      EXPECT_EQ(res.earliest_height, tc.earliest);
      EXPECT_EQ(res.enabled, tc.enabled);
    }
  }

  TEST(memory_chain, headers_name_their_blocks)
  {
    auto c = make_memory_chain();
    mine(*c, 4);
    COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::request req{};
    COMMAND_RPC_GET_BLOCK_HEADERS_RANGE::response res{};
    req.start_height = 1;
    req.end_height = 4;
    ASSERT_TRUE(c->get_block_headers_range(req, res));
    ASSERT_EQ(res.headers.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
    {
      EXPECT_EQ(res.headers[i].height, i + 1);
      EXPECT_EQ(res.headers[i].hash, pod_hex(c->block_id(i + 1)));
      EXPECT_EQ(res.headers[i].prev_hash, pod_hex(c->block_id(i)));
      // Depth counts the blocks above: with the top at 4, block 1 has depth 3 and block 4 has
      // depth 0.
      EXPECT_EQ(res.headers[i].depth, 3 - i);
      EXPECT_GT(res.headers[i].reward, 0u);
    }
    // Height 5 is one past the top. The range is refused outright rather than shortened to the
    // blocks that exist.
    req.end_height = 5;
    EXPECT_FALSE(c->get_block_headers_range(req, res));
    COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request hreq{};
    COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response hres{};
    hreq.height = 5;
    EXPECT_FALSE(c->get_block_header_by_height(hreq, hres));
    hreq.height = 0;
    ASSERT_TRUE(c->get_block_header_by_height(hreq, hres));
    EXPECT_EQ(hres.block_header.hash, pod_hex(c->block_id(0)));
  }

  TEST(memory_chain, mining_calls_record_who_asked)
  {
    auto c = make_memory_chain();
    COMMAND_RPC_START_MINING::request req{};
    COMMAND_RPC_START_MINING::response res{};
    req.miner_address = get_account_address_as_str(TESTNET, false, wallet_address(0));
    req.threads_count = 2;
    ASSERT_TRUE(c->start_mining(req, res));
    COMMAND_RPC_MINING_STATUS::request sreq{};
    COMMAND_RPC_MINING_STATUS::response sres{};
    ASSERT_TRUE(c->mining_status(sreq, sres));
    EXPECT_TRUE(sres.active);
    EXPECT_EQ(sres.address, req.miner_address);
    EXPECT_EQ(sres.threads_count, 2u);
    COMMAND_RPC_STOP_MINING::request stop{};
    COMMAND_RPC_STOP_MINING::response stopped{};
    // The first stop ends the mining started above; the second finds none active and is refused.
    EXPECT_TRUE(c->stop_mining(stop, stopped));
    EXPECT_FALSE(c->stop_mining(stop, stopped));
    req.miner_address = "not an address";
    EXPECT_FALSE(c->start_mining(req, res));
  }

  // Mints three amounts in one block under three block versions, checks the transaction's form and
  // owner, then finds the outputs again through the chain's index. The expected heights come from
  // two blocks mined first: the minted block is 3 and the height after it 4.
  TEST(memory_chain, minted_outputs_pay_the_amounts_in_the_chains_form)
  {
    constexpr std::uint64_t coin = 1000000000000ull;
    const std::vector<std::uint64_t> amounts{1000, 600000 * coin, 7};
    // Version 3 blocks carry a version 1 miner transaction, indexed under each output's amount.
    // From 4 on it is version 2, indexed under 0 though the amounts stay readable, and at 16 the
    // outputs have view tags as well.
    struct case_t
    {
      std::uint8_t major_version;
      std::size_t tx_version;
      bool view_tags;
      std::uint64_t indexed_amount; // 0 for RingCT outputs, else the output's own
    } cases[] = {
      {3, 1, false, 1000},
      {4, 2, false, 0},
      {16, 2, true, 0},
    };
    const fixture_wallet bob = fixture_wallets()[1];
    for (const case_t &tc : cases)
    {
      SCOPED_TRACE(int(tc.major_version));
      chain_options o;
      o.major_version = tc.major_version;
      auto c = make_memory_chain(o);
      mine(*c, 2);
      crypto::hash id{};
      std::string error;
      ASSERT_TRUE(c->mint(bob.address({0, 0}), amounts, id, error)) << error;
      ASSERT_EQ(c->height(), 4u);
      EXPECT_EQ(c->block_id(3), id);

      COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
      COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
      req.heights = {3};
      ASSERT_TRUE(c->get_blocks_by_height(req, res));
      block bl;
      ASSERT_TRUE(parse_and_validate_block_from_blob(blobdata_ref(res.blocks[0].block.data(), res.blocks[0].block.size()), bl));
      const transaction &tx = bl.miner_tx;
      EXPECT_EQ(bl.major_version, tc.major_version);
      EXPECT_EQ(tx.version, tc.tx_version);
      EXPECT_TRUE(bl.tx_hashes.empty());
      EXPECT_EQ(tx.unlock_time, 3u + 60u) << "locked as mined coins are";
      ASSERT_EQ(tx.vin.size(), 1u);
      ASSERT_EQ(tx.vin[0].type(), typeid(txin_gen));
      EXPECT_EQ(boost::get<txin_gen>(tx.vin[0]).height, 3u);
      ASSERT_EQ(tx.vout.size(), amounts.size());
      for (std::size_t i = 0; i < amounts.size(); ++i)
      {
        EXPECT_EQ(tx.vout[i].amount, amounts[i]);
        EXPECT_EQ(bool(get_output_view_tag(tx.vout[i])), tc.view_tags);
        crypto::public_key key;
        ASSERT_TRUE(get_output_public_key(tx.vout[i], key));
        // The output's position goes into the key derivation, so i must be the output's own index;
        // with a wrong one the second and third outputs would not be recognised.
        EXPECT_TRUE(is_out_to_acc(bob.account.get_keys(), key, get_tx_pub_key_from_extra(tx), {}, i,
                                  get_output_view_tag(tx.vout[i])))
            << i;
      }

      // The first output is found under its amount, or under 0 with RingCT,
      // past the reward outputs of the two blocks before it.
      COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request hreq{};
      COMMAND_RPC_GET_OUTPUT_HISTOGRAM::response hres{};
      hreq.amounts = {tc.indexed_amount};
      ASSERT_TRUE(c->get_output_histogram(hreq, hres));
      ASSERT_EQ(hres.histogram.size(), 1u);
      // The position of the first minted output in the index. For version 3 there is one output of
      // amount 1000, so it is 0. With RingCT there are 2 + 3 = 5 under amount 0, and 5 - 3 = 2,
      // just past the two rewards.
      const std::uint64_t last = hres.histogram[0].total_instances - (tc.indexed_amount ? 1 : amounts.size());
      EXPECT_EQ(hres.histogram[0].total_instances, tc.indexed_amount ? 1u : 2u + amounts.size());
      COMMAND_RPC_GET_OUTPUTS_BIN::request oreq{};
      COMMAND_RPC_GET_OUTPUTS_BIN::response ores{};
      oreq.outputs = {{tc.indexed_amount, last}};
      ASSERT_TRUE(c->get_outs(oreq, ores));
      crypto::public_key first;
      ASSERT_TRUE(get_output_public_key(tx.vout[0], first));
      EXPECT_EQ(ores.outs[0].key, first);
      EXPECT_FALSE(ores.outs[0].unlocked);

      COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request bhreq{};
      COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response bhres{};
      bhreq.height = 3;
      ASSERT_TRUE(c->get_block_header_by_height(bhreq, bhres));
      // The reward of a minted block is the sum of its amounts: 600000 coins and 1000 + 7 on top.
      EXPECT_EQ(bhres.block_header.reward, 600000 * coin + 1007);
      // Mining goes on from the minted block.
      mine(*c, 1);
      EXPECT_EQ(c->height(), 5u);
    }
  }

  TEST(memory_chain, a_mint_without_amounts_or_past_64_bits_changes_nothing)
  {
    auto c = make_memory_chain();
    mine(*c, 1);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct case_t
    {
      const char *name;
      std::vector<std::uint64_t> amounts;
    } cases[] = {
      {"no amount", {}},
      {"a zero amount", {5, 0}},
      {"a total past 64 bits", {max, 1}},
      {"generated coins past 64 bits", {max - 1}},
    };
    // The rows share one chain, so a refused mint that still added a block would show up as a
    // height other than 2, here or in a later row.
    for (const case_t &tc : cases)
    {
      crypto::hash id{};
      std::string error;
      EXPECT_FALSE(c->mint(wallet_address(1), tc.amounts, id, error)) << tc.name;
      EXPECT_FALSE(error.empty()) << tc.name;
      EXPECT_EQ(c->height(), 2u) << tc.name;
    }
  }

  // Builds a chain with a payment in block 81 and a second transfer in the pool, writes chain and
  // manifest to files, reads them back and imports the chain into a fresh one.
  TEST(fixture, chain_survives_its_files)
  {
    auto made = make_memory_chain();
    fixture_builder b(*made, 11, TESTNET);
    std::string error;
    ASSERT_TRUE(b.mine_to(0, 80, error)) << error;
    // Both transfers write to this variable. After the second it names the pool transaction, so
    // the payment's own id is taken from the builder's records further down.
    crypto::hash txid;
    cryptonote::blobdata blob;
    ASSERT_TRUE(b.transfer(0, 0, {{1, {1, 2}, 1000000000000ull}}, {"0011223344556677"}, tx_placement::next_block,
                           txid, blob, error))
      << error;
    ASSERT_TRUE(b.mine_to(1, 1, error)) << error;
    ASSERT_TRUE(b.transfer(0, 0, {{2, {0, 0}, 1000000000000ull}}, {}, tx_placement::pool, txid, blob, error))
      << error;

    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("node_fixture_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "_" + std::to_string(reinterpret_cast<std::uintptr_t>(&b)));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / fixture_chain_name).string();
    fixture_chain_file file, loaded;
    ASSERT_TRUE(export_chain(*made, b.pool_txids(), file, error)) << error;
    ASSERT_TRUE(save_chain_file(file, path, error)) << error;
    ASSERT_TRUE(load_chain_file(path, loaded, error)) << error;

    fixture_manifest manifest, read_back;
    manifest.seed = 11;
    manifest.height = made->height();
    manifest.pool_txids = {pod_hex(txid)};
    manifest_wallet mw;
    mw.name = "bob";
    mw.subaddresses.push_back({1, 2, "address", 1000000000000ull, 1000000000000ull, 0});
    mw.payments.push_back({"0011223344556677", true, 1000000000000ull, pod_hex(b.payments()[0].txid), 81, 1, 2});
    manifest.wallets.push_back(mw);
    const std::string manifest_path = (dir / fixture_manifest_name).string();
    ASSERT_TRUE(save_manifest(manifest, manifest_path, error)) << error;
    ASSERT_TRUE(load_manifest(manifest_path, read_back, error)) << error;
    EXPECT_EQ(read_back.height, manifest.height);
    EXPECT_EQ(read_back.pool_txids, manifest.pool_txids);
    ASSERT_EQ(read_back.wallets.size(), 1u);
    ASSERT_EQ(read_back.wallets[0].payments.size(), 1u);
    EXPECT_EQ(read_back.wallets[0].payments[0].payment_id, "0011223344556677");
    EXPECT_TRUE(read_back.wallets[0].payments[0].encrypted);
    ASSERT_EQ(read_back.wallets[0].subaddresses.size(), 1u);
    EXPECT_EQ(read_back.wallets[0].subaddresses[0].minor, 2u);
    std::filesystem::remove_all(dir);

    // A truncated chain file is refused, not half loaded.
    std::string bytes;
    {
      larch::byte_slice slice;
      ASSERT_TRUE(larch::serialization::store_t_to_binary(file, slice, 1 << 16));
      // Keeps the first half of a valid file, so the beginning is well formed and the damage is
      // met partway through reading.
      bytes.assign(reinterpret_cast<const char *>(slice.data()), slice.size() / 2);
    }
    fixture_chain_file cut;
    EXPECT_FALSE(parse_chain_file(bytes, cut, error));

    auto copy = make_memory_chain();
    ASSERT_TRUE(import_chain(*copy, loaded, error)) << error;
    EXPECT_EQ(copy->height(), made->height());
    // A block's id covers the id of the block before it, so equal top ids at equal heights mean
    // that the whole chains below are equal.
    EXPECT_EQ(copy->block_id(copy->height() - 1), made->block_id(made->height() - 1));
    COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request req{};
    COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response res{};
    ASSERT_TRUE(copy->get_transaction_pool_hashes(req, res));
    // The pool is part of the file too: the transfer that was still waiting must be waiting in the
    // copy.
    EXPECT_EQ(res.tx_hashes, std::vector<crypto::hash>{txid});

    // A second import would stack the blocks on a chain that has them.
    EXPECT_FALSE(import_chain(*copy, loaded, error));

    // The payment with its id is where the construction put it.
    ASSERT_EQ(b.payments().size(), 1u);
    EXPECT_EQ(b.payments()[0].payment_id, "0011223344556677");
    EXPECT_TRUE(b.payments()[0].encrypted);
    EXPECT_EQ(b.payments()[0].height, 81u);
  }

  TEST(fixture, same_seed_makes_the_same_choices)
  {
    // Transaction keys and decoys follow the seed; the coinbase keys do not,
    // so compare what the construction chose.
    auto run = [](std::uint64_t seed) {
      auto c = make_memory_chain();
      fixture_builder b(*c, seed, TESTNET);
      std::string error;
      crypto::hash txid;
      cryptonote::blobdata blob;
      EXPECT_TRUE(b.mine_to(0, 80, error)) << error;
      EXPECT_TRUE(b.transfer(0, 0, {{1, {0, 3}, 1000000000000ull}}, {}, tx_placement::pool, txid, blob, error))
        << error;
      transaction tx;
      EXPECT_TRUE(parse_and_validate_tx_from_blob(blobdata_ref(blob.data(), blob.size()), tx));
      // The offsets name the ring members of the first input and so reflect the decoys drawn. The
      // fee is returned beside them as a second choice of the construction.
      std::vector<std::uint64_t> ring = boost::get<txin_to_key>(tx.vin.at(0)).key_offsets;
      return std::make_pair(ring, get_tx_fee_or_zero(tx));
    };
    EXPECT_EQ(run(5), run(5));
    // Only the rings are compared here, as two seeds may well arrive at the same fee.
    EXPECT_NE(run(5).first, run(6).first);
  }
}
}  // namespace chain_test_file
}
