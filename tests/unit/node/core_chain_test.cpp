// The test node's chain over the node core, driven in-process through the
// chain interface with the fixture builder's wallets on the main network's
// addresses: held pool transactions, double spends and young ring members as
// the core's own pool judges them, and a restart over the same data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chain.h"
#include "chain_kinds.h"
#include "common/temp_folder.h"
#include "core_chain.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "fixture_builder.h"
#include "hex.h"
#include "member_spend.h"
#include "node_process.h"
#include "test_paths.h"

namespace
{
namespace core_chain_test
{
namespace
{
  using namespace test_node;
  using cryptonote::transaction;

  // Mined coins stay locked 60 blocks; a ring of 16 needs as many unlocked
  // outputs beside.
  constexpr std::uint64_t first_blocks = 90;

  // The bytes are viewed in place as unsigned and are not copied before they are encoded.
  std::string to_hex(const std::string &blob)
  {
    return larch::to_hex::string(
      larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(blob.data()), blob.size()));
  }

  std::string hash_hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // A failed parse marks the test as failed but does not stop it, since ASSERT cannot be used in a
  // function that returns a value.
  transaction parse(const std::string &blob)
  {
    transaction tx;
    EXPECT_TRUE(cryptonote::parse_and_validate_tx_from_blob(cryptonote::blobdata_ref(blob.data(), blob.size()), tx));
    return tx;
  }

  // A core chain in a folder of the test's own, with unlocked coins of the
  // first fixture wallet on it: a copy of one store mined once, as proof of
  // work makes every block cost two hashes. The build's test setup mines it
  // once for all the cases (node.make_core_chain_store); a case run without
  // that setup mines it for its own process.
  class core_chain_test : public testing::Test
  {
  protected:
    // Prepares the store that every case copies. A ready-made store is used when there is one;
    // otherwise the blocks are mined here. Either way the builder ends up knowing the coins of
    // wallet 0, which the transfers spend.
    static void SetUpTestSuite()
    {
      s_base = std::make_unique<common_test::temp_folder>();
      const std::string mined = corvan_test::bin_dir() + "/../core_chain_store";
      const bool made = std::filesystem::exists(mined);
      auto base = make_core_chain({}, s_base->path("data"), made ? mined : std::string());
      auto builder = std::make_unique<fixture_builder>(*base, 11, cryptonote::MAINNET);
      std::string error;
      if (made)
      {
        // Genesis and 90 mined blocks make a height of 91; a store made with another number of
        // blocks is stopped here and not in some later case.
        ASSERT_EQ(base->height(), first_blocks + 1) << mined << " is not the chain these tests start from";
        // The builder did not mine these blocks itself, so it has to learn of wallet 0's coins
        // from the chain.
        ASSERT_TRUE(builder->learn_mined(0, error)) << error;
      }
      else
      {
        ASSERT_TRUE(builder->mine_to(0, first_blocks, error)) << error;
      }
      // Set last, because a failed ASSERT above returns early and leaves it null for SetUp to
      // notice. The chain in `base` closes as this function returns, so the stored builder may
      // only be copied and retargeted from then on.
      s_builder = std::move(builder);
    }

    static void TearDownTestSuite()
    {
      s_builder.reset();
      s_base.reset();
    }

    // Each case works on its own copy of the store and of the builder, so what it mines, pops or
    // pools is not seen by the others.
    void SetUp() override
    {
      ASSERT_TRUE(s_builder) << "the suite's chain was not made";
      std::filesystem::copy(s_base->path("data"), dir.path("data"), std::filesystem::copy_options::recursive);
      open();
      // The copy brings along the coins learned for the suite but still refers to the closed
      // chain, so retarget() must come before it is used.
      builder = std::make_unique<fixture_builder>(*s_builder);
      builder->retarget(*c);
    }

    // For a restart `c` must be reset first: the new chain is made before the assignment lets go
    // of the old one, and two would then be open on the same folder.
    void open() { c = make_core_chain({}, dir.path("data")); }

    cryptonote::COMMAND_RPC_SEND_RAW_TX::response send(const std::string &blob)
    {
      cryptonote::COMMAND_RPC_SEND_RAW_TX::request req{};
      cryptonote::COMMAND_RPC_SEND_RAW_TX::response res{};
      req.tx_as_hex = to_hex(blob);
      req.do_sanity_checks = true;
      // True means the call was handled, not that the transaction was taken; the verdict is in the
      // status and flags of the reply.
      EXPECT_TRUE(c->send_raw_transaction(req, res));
      return res;
    }

    std::vector<crypto::hash> pool()
    {
      cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request req{};
      cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response res{};
      EXPECT_TRUE(c->get_transaction_pool_hashes(req, res));
      return res.tx_hashes;
    }

    bool in_pool(const crypto::hash &id)
    {
      const std::vector<crypto::hash> p = pool();
      return std::find(p.begin(), p.end(), id) != p.end();
    }

    // The chain's answer for one id, pooled or mined. If no entry comes back, the check fails and
    // an empty one is returned, as front() on an empty vector is undefined.
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry lookup(const crypto::hash &id)
    {
      cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req{};
      cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res{};
      req.txs_hashes.push_back(hash_hex(id));
      EXPECT_TRUE(c->get_transactions(req, res));
      EXPECT_EQ(res.txs.size(), 1u);
      return res.txs.empty() ? cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry{} : res.txs.front();
    }

    // The transactions of the block at `height`.
    std::vector<crypto::hash> block_txs(std::uint64_t height)
    {
      cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
      cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
      req.heights = {height};
      EXPECT_TRUE(c->get_blocks_by_height(req, res));
      cryptonote::block b;
      if (res.blocks.size() != 1 || !cryptonote::parse_and_validate_block_from_blob(
                                        cryptonote::blobdata_ref(res.blocks[0].block.data(), res.blocks[0].block.size()), b))
        return {};
      // The list leaves out the miner transaction, so a block that took nothing from the pool
      // gives an empty one.
      return b.tx_hashes;
    }

    // The reward goes to the third wallet, apart from the two that transfer() uses. The result is
    // returned so that a case can stop with ASSERT_TRUE, which ends only the function it stands
    // in.
    bool mine(std::uint64_t blocks, bool include_pool)
    {
      std::vector<crypto::hash> ids;
      const bool mined = c->mine(blocks, fixture_wallets()[2].address({0, 0}), include_pool, ids, error);
      EXPECT_TRUE(mined) << error;
      return mined;
    }

    // A pooled transfer of the first wallet to the second.
    crypto::hash transfer(std::string &blob, tx_placement where = tx_placement::pool)
    {
      crypto::hash id{};
      // `blob` receives the raw transaction, which cases compare with the pool's copy or change
      // and send again. `where` decides whether it only waits in the pool or is also placed in the
      // next block.
      EXPECT_TRUE(builder->transfer(0, 0, {{1, {0, 0}, 2000000000000ull}}, {}, where, id, blob, error)) << error;
      return id;
    }

    // A spend whose ring holds `member`, paying above what the core's fee
    // check asks of a spend of this size.
    std::string spend_with_member(std::uint64_t member)
    {
      cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE::request freq{};
      cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE::response fres{};
      EXPECT_TRUE(c->get_fee_estimate(freq, fres));
      // The fee is scaled from the chain's own estimate, so that a refusal of this spend comes
      // from its ring and not from its fee.
      return node_test::spend_with_member(*c, builder->coins(), member, 4000 * fres.fee);
    }

    // Shared by the suite: the folder with the store and the builder that knows its coins. They
    // are made once and serve only as sources for copies.
    static std::unique_ptr<common_test::temp_folder> s_base;
    static std::unique_ptr<fixture_builder> s_builder; // its chain is closed; the store stays

    // Members are destroyed from the last to the first: the builder goes before the chain it
    // refers to, and the chain closes before its folder is removed.
    common_test::temp_folder dir;
    std::unique_ptr<chain> c;
    std::unique_ptr<fixture_builder> builder;
    std::string error;
  };
  std::unique_ptr<common_test::temp_folder> core_chain_test::s_base;
  std::unique_ptr<fixture_builder> core_chain_test::s_builder;

  TEST_F(core_chain_test, a_relayed_spend_is_pooled_and_mined_with_the_pool)
  {
    std::string blob;
    const crypto::hash id = transfer(blob);
    EXPECT_TRUE(in_pool(id));
    const auto pooled = lookup(id);
    EXPECT_TRUE(pooled.in_pool);
    // The pool must give back the very bytes that were sent.
    EXPECT_EQ(pooled.as_hex, to_hex(blob));

    ASSERT_TRUE(mine(1, true));
    EXPECT_FALSE(in_pool(id));
    // The height counts the blocks from genesis on, so the top block is at height less one.
    EXPECT_EQ(block_txs(c->height() - 1), std::vector<crypto::hash>{id});
    const auto mined = lookup(id);
    EXPECT_FALSE(mined.in_pool);
    EXPECT_EQ(mined.block_height, c->height() - 1);
    // A mined transaction has an index on the chain for each of its outputs; the ring member test
    // takes its member from such an index.
    EXPECT_EQ(mined.output_indices.size(), parse(blob).vout.size());
  }

  TEST_F(core_chain_test, a_held_transaction_stays_in_the_pool_replies_and_out_of_mined_blocks)
  {
    std::string blob;
    const crypto::hash id = transfer(blob);
    // Held before anything is mined; otherwise the first block would take it.
    ASSERT_TRUE(c->hold_pool_tx(id, error)) << error;
    // The height of the next block to be mined, and so the first one the loop below looks at.
    const std::uint64_t from = c->height();
    // One block alone and then two in one call, so that the hold is seen to last within a run of
    // blocks as well as between calls.
    ASSERT_TRUE(mine(1, true));
    ASSERT_TRUE(mine(2, true));
    for (std::uint64_t h = from; h < c->height(); ++h)
      EXPECT_TRUE(block_txs(h).empty()) << h;

    // Every query still shows it as an ordinary pool transaction.
    EXPECT_TRUE(in_pool(id));
    EXPECT_TRUE(lookup(id).in_pool);
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request req{};
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res{};
    // With genesis as the known block, the request is valid on this chain; what matters here is
    // the pool part of the reply.
    req.block_ids.push_back(c->block_id(0));
    req.requested_info = 2;
    ASSERT_TRUE(c->get_blocks(req, res));
    ASSERT_EQ(res.added_pool_txs.size(), 1u);
    EXPECT_EQ(res.added_pool_txs[0].tx_hash, id);
    cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG::request breq{};
    cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG::response bres{};
    ASSERT_TRUE(c->get_txpool_backlog(breq, bres));
    EXPECT_EQ(bres.backlog.size(), 1u);

    // Mined without the pool, it stays out whether held or not.
    ASSERT_TRUE(c->release_pool_tx(id, error)) << error;
    // The hold is gone now, so it is only the false flag that keeps the transaction out. The next
    // block, mined with the pool, takes it.
    ASSERT_TRUE(mine(1, false));
    EXPECT_TRUE(block_txs(c->height() - 1).empty());
    ASSERT_TRUE(mine(1, true));
    EXPECT_EQ(block_txs(c->height() - 1), std::vector<crypto::hash>{id});
    EXPECT_FALSE(in_pool(id));
  }

  TEST_F(core_chain_test, pool_controls_drop_mark_and_place_in_the_next_block)
  {
    std::string first, second;
    const crypto::hash a = transfer(first);
    EXPECT_FALSE(lookup(a).double_spend_seen);
    ASSERT_TRUE(c->mark_double_spend_seen(a, true, error)) << error;
    EXPECT_TRUE(lookup(a).double_spend_seen);
    ASSERT_TRUE(c->drop_pool_tx(a, error)) << error;
    EXPECT_FALSE(in_pool(a));
    // The second drop finds nothing to remove and must say so, not pass quietly.
    EXPECT_FALSE(c->drop_pool_tx(a, error));
    EXPECT_NE(error.find("no pool transaction"), std::string::npos) << error;

    // Placed in the next block: the block takes it though it leaves the pool.
    const crypto::hash b = transfer(second, tx_placement::next_block);
    EXPECT_TRUE(in_pool(b)) << "pooled before its block is mined";
    // Mined without the pool and still expected to hold the transaction: the placement made by
    // transfer() works apart from that flag.
    ASSERT_TRUE(mine(1, false));
    EXPECT_EQ(block_txs(c->height() - 1), std::vector<crypto::hash>{b});
  }

  TEST_F(core_chain_test, a_second_spend_of_a_key_image_is_refused_as_a_double_spend)
  {
    struct case_t
    {
      const char *name;
      bool mine_first; // the first spend is in a block, else in the pool
    } cases[] = {{"spent by a pool transaction", false}, {"spent by a block", true}};
    // Both cases run on one chain. The spend of the first is still pooled when the second starts
    // and is offered to the block mined there together with the new one.
    for (const case_t &tc : cases)
    {
      SCOPED_TRACE(tc.name);
      std::string blob;
      const crypto::hash first = transfer(blob);
      if (tc.mine_first)
      {
        ASSERT_TRUE(mine(1, true));
      }
      // Read from the pool and not assumed, because the number differs between the two cases.
      const std::size_t before = pool().size();

      // The same inputs under another hash.
      transaction tx = parse(blob);
      // One more byte in the extra field gives the transaction another hash but keeps its inputs
      // and their key images. The old signatures no longer cover it, yet the reply has to name the
      // double spend.
      tx.extra.push_back(0);
      // The hash is cached in the object; without this the changed transaction could still go by
      // its old one.
      tx.invalidate_hashes();
      const auto res = send(cryptonote::tx_to_blob(tx));
      EXPECT_EQ(res.status, "Failed");
      EXPECT_TRUE(res.double_spend);
      EXPECT_NE(res.reason.find("double spend"), std::string::npos) << res.reason;
      EXPECT_EQ(pool().size(), before);
      // The first spend must stay where it was: in the pool in one case, in its block in the
      // other.
      EXPECT_EQ(lookup(first).in_pool, !tc.mine_first);
    }
  }

  TEST_F(core_chain_test, a_ring_member_younger_than_the_spendable_age_is_refused)
  {
    // A transfer mined now: its first output becomes the young member.
    std::string blob;
    // Placed in the next block, so that its height is known and its outputs get their indices on
    // the chain at once.
    const crypto::hash spend = transfer(blob, tx_placement::next_block);
    ASSERT_TRUE(mine(1, false));
    const std::uint64_t member_height = c->height() - 1;
    const auto mined = lookup(spend);
    ASSERT_FALSE(mined.output_indices.empty());
    const std::uint64_t member = mined.output_indices[0];
    // Built once and sent again at each age, so nothing but the height differs between refusal and
    // acceptance.
    const std::string young = spend_with_member(member);
    ASSERT_FALSE(young.empty());

    // The age is the height of the block that would take the spend less the
    // member's.
    struct case_t
    {
      // The ages must rise, as the loop can only mine forward. With the member at height H the
      // chain is at H + 1, which is age 1 with nothing more mined; age 9 then takes 8 more blocks.
      std::uint64_t age;
      bool accepted;
    } cases[] = {{1, false}, {9, false}, {spendable_age, true}};
    for (const case_t &tc : cases)
    {
      SCOPED_TRACE("age " + std::to_string(tc.age));
      // Skipped at age 1: the subtraction below is unsigned and mining is needed only when it is
      // above zero.
      if (member_height + tc.age > c->height())
      {
        ASSERT_TRUE(mine(member_height + tc.age - c->height(), false));
      }
      ASSERT_EQ(c->height() - member_height, tc.age);
      const std::size_t before = pool().size();
      const auto res = send(young);
      if (tc.accepted)
      {
        EXPECT_EQ(res.status, "OK") << res.reason;
        EXPECT_EQ(pool().size(), before + 1);
        continue;
      }
      EXPECT_EQ(res.status, "Failed");
      EXPECT_FALSE(res.reason.empty());
      // None of the specific flags may be set, which rules out a double spend, a small ring or a
      // low fee as the cause.
      EXPECT_FALSE(res.double_spend || res.low_mixin || res.fee_too_low);
      EXPECT_EQ(pool().size(), before);
    }
  }

  TEST_F(core_chain_test, a_restart_over_the_same_folder_brings_back_chain_and_pool)
  {
    std::string blob;
    const crypto::hash id = transfer(blob);
    const std::uint64_t height = c->height();
    const crypto::hash top = c->block_id(height - 1);
    // The builder refers to the chain and goes first; then the chain closes, so that open() finds
    // the folder free.
    builder.reset();
    c.reset();

    open();
    EXPECT_EQ(c->height(), height);
    EXPECT_EQ(c->block_id(height - 1), top);
    EXPECT_EQ(pool(), std::vector<crypto::hash>{id});
    EXPECT_EQ(lookup(id).as_hex, to_hex(blob));
    ASSERT_TRUE(mine(1, true));
    // `height` was read before the restart, and nothing was mined in between, so the first new
    // block stands there and takes the reloaded transaction.
    EXPECT_EQ(block_txs(height), std::vector<crypto::hash>{id});
  }

  TEST_F(core_chain_test, controls_the_core_cannot_honour_are_refused_with_the_reason)
  {
    crypto::hash id{};
    // Refused on this kind of chain, with an address and an amount given, and the message must
    // name the control.
    EXPECT_FALSE(c->mint(fixture_wallets()[0].address({0, 0}), {1000}, id, error));
    EXPECT_NE(error.find("mint"), std::string::npos) << error;

    // A block whose parent is not the top: here one already on the chain.
    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
    // The parent of block 3 is block 2, far below the top of this chain.
    req.heights = {3};
    ASSERT_TRUE(c->get_blocks_by_height(req, res));
    ASSERT_EQ(res.blocks.size(), 1u);
    const std::uint64_t height = c->height();
    EXPECT_FALSE(c->append_block(res.blocks[0], error));
    EXPECT_NE(error.find("parent"), std::string::npos) << error;
    EXPECT_EQ(c->height(), height);
  }

  // Blocks another core mined enter through the core's batch intake, with
  // their transactions, as a fixture's blocks do.
  TEST_F(core_chain_test, blocks_of_another_core_enter_through_the_batch_intake)
  {
    std::string blob;
    const crypto::hash id = transfer(blob, tx_placement::next_block);
    // The first block takes the transfer and the second lies on top of it.
    ASSERT_TRUE(mine(2, false));

    common_test::temp_folder other_dir;
    auto other = make_core_chain({}, other_dir.path("data"));
    // Starts at 1 because the new chain already has the same genesis block.
    for (std::uint64_t h = 1; h < c->height(); ++h)
    {
      cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
      cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
      req.heights = {h};
      ASSERT_TRUE(c->get_blocks_by_height(req, res));
      ASSERT_EQ(res.blocks.size(), 1u);
      ASSERT_TRUE(other->append_block(res.blocks[0], error)) << h << ": " << error;
    }
    EXPECT_EQ(other->height(), c->height());
    // A block's id covers the id of its parent, so equal tops mean equal chains all the way down.
    EXPECT_EQ(other->block_id(c->height() - 1), c->block_id(c->height() - 1));

    // A block with one of its transactions changed is refused, the chain
    // left as it was.
    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
    // Looked up before the pop, while the transaction still has a block. After the suite's 90
    // blocks that is height 91.
    req.heights = {lookup(id).block_height};
    ASSERT_TRUE(c->get_blocks_by_height(req, res));
    ASSERT_EQ(res.blocks.size(), 1u);
    ASSERT_EQ(res.blocks[0].txs.size(), 1u);
    ASSERT_TRUE(c->pop(c->height() - req.heights[0], error)) << error;
    // Takes off the block with the transfer and all above it: at height 93 with the transfer in
    // block 91, two blocks go and 91 is the next height.
    ASSERT_TRUE(other->pop(other->height() - req.heights[0], error)) << error;
    // A copy, as the unchanged entry is needed again at the end.
    cryptonote::block_complete_entry changed = res.blocks[0];
    transaction tx = parse(changed.txs[0].blob);
    tx.extra.push_back(0);
    tx.invalidate_hashes();
    // The block still lists the old hash of this transaction, so the new bytes no longer match it.
    changed.txs[0].blob = cryptonote::tx_to_blob(tx);
    const std::uint64_t height = other->height();
    EXPECT_FALSE(other->append_block(changed, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(other->height(), height);
    // The same block unchanged goes in right after, so the refusal left nothing behind that blocks
    // it.
    EXPECT_TRUE(other->append_block(res.blocks[0], error)) << error;
  }

  // The blocks in one call, as a fixture's import hands them over: taken in
  // the core's batches, or refused at the block that breaks the run, with
  // its height named and no block from it on taken. Each case appends the
  // last blocks to a copy of one chain that took the ones before them.
  TEST_F(core_chain_test, a_run_of_blocks_enters_in_batches_or_is_refused_where_it_breaks)
  {
    using entries = std::vector<cryptonote::block_complete_entry>;
    std::string blob;
    const crypto::hash id = transfer(blob, tx_placement::next_block);
    ASSERT_TRUE(mine(2, false));
    const std::uint64_t tx_height = lookup(id).block_height;
    entries run;
    {
      cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
      cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
      // Genesis is left out, so entry i of the run is the block at height i + 1.
      for (std::uint64_t h = 1; h < c->height(); ++h)
        req.heights.push_back(h);
      ASSERT_TRUE(c->get_blocks_by_height(req, res));
      run = res.blocks;
    }
    ASSERT_EQ(run.size(), c->height() - 1);
    // Leaves six blocks up to and including the one with the transfer, and the block after it.
    // With the transfer at height 91 the base keeps blocks 1 to 85 and the tail holds 86 to 92.
    const std::uint64_t kept = tx_height - 6;
    common_test::temp_folder base_dir;
    {
      // The inner scope closes this chain before its folder is copied for the cases.
      auto base = make_core_chain({}, base_dir.path("data"));
      ASSERT_TRUE(base->append_blocks(entries(run.begin(), run.begin() + kept), error)) << error;
      ASSERT_EQ(base->height(), kept + 1);
    }
    const entries tail(run.begin() + kept, run.end());
    // Gives each case a chain of its own at the same height. The folder must outlive the returned
    // chain, so callers declare it first.
    const auto from_base = [&](const common_test::temp_folder &d) {
      std::filesystem::copy(base_dir.path("data"), d.path("data"), std::filesystem::copy_options::recursive);
      return make_core_chain({}, d.path("data"));
    };
    {
      // The unspoilt tail must go in, or the refusals below would prove nothing.
      common_test::temp_folder d;
      auto other = from_base(d);
      ASSERT_TRUE(other->append_blocks(tail, error)) << error;
      EXPECT_EQ(other->height(), c->height());
      EXPECT_EQ(other->block_id(c->height() - 1), c->block_id(c->height() - 1));
    }

    const auto at = [kept](entries &v, std::uint64_t height) -> cryptonote::block_complete_entry & {
      // The first tail block is at height kept + 1, so with 85 kept, height 91 is entry 5. at()
      // throws if a height lies outside the tail.
      return v.at(height - kept - 1);
    };
    struct case_t
    {
      const char *name;
      std::function<void(entries &)> spoil;
      // The height is the place in the run, not the one the block was mined at. With 85 kept,
      // swapping 87 and 88 puts 88 where 87 belongs, so 87 is named; leaving out entry 2, block
      // 88, puts 89 in its place, so 88 is named.
      std::uint64_t refused_at;
      const char *reason;
    } cases[] = {
      {"two blocks swapped", [&](entries &v) { std::swap(at(v, kept + 2), at(v, kept + 3)); }, kept + 2, "parent"},
      {"a block left out", [&](entries &v) { v.erase(v.begin() + 2); }, kept + 3, "parent"},
      {"a block without its transactions", [&](entries &v) { at(v, tx_height).txs.clear(); }, tx_height,
       "transactions whole"},
      {"a transaction changed",
       [&](entries &v) {
         transaction tx = parse(at(v, tx_height).txs[0].blob);
         // The block keeps the old hash in its list while the entry now holds other bytes.
         tx.extra.push_back(0);
         tx.invalidate_hashes();
         at(v, tx_height).txs[0].blob = cryptonote::tx_to_blob(tx);
       },
       tx_height, "does not match its hash"},
      {"the top block stamped a day ahead",
       [&](entries &v) {
         cryptonote::block b;
         ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(
           cryptonote::blobdata_ref(v.back().block.data(), v.back().block.size()), b));
         // Only the top block can be restamped like this: a new id for a lower one would break the
         // parent link of the block above it first.
         b.timestamp = static_cast<std::uint64_t>(std::time(nullptr)) + 86400;
         b.invalidate_hashes();
         v.back().block = cryptonote::block_to_blob(b);
       },
       run.size(), "refused"},
    };
    for (const case_t &k : cases)
    {
      SCOPED_TRACE(k.name);
      // Spoils a copy, so each case starts from the same good blocks.
      entries spoilt = tail;
      k.spoil(spoilt);
      common_test::temp_folder d;
      auto other = from_base(d);
      EXPECT_FALSE(other->append_blocks(spoilt, error));
      // The colon ends the number, so that a message about height 870 cannot pass for one about
      // 87.
      EXPECT_NE(error.find("block at height " + std::to_string(k.refused_at) + ":"), std::string::npos) << error;
      EXPECT_NE(error.find(k.reason), std::string::npos) << error;
      // An upper bound: a refusal at 87 leaves at most blocks 0 to 86, a height of 87, and it may
      // be lower if the blocks before it were not taken either.
      EXPECT_LE(other->height(), k.refused_at);
    }
  }

  // The node process over "--data-dir": stopped and started again, it serves
  // the same chain.
  TEST(core_chain_process, a_restart_on_the_same_data_dir_serves_the_same_chain)
  {
    common_test::temp_folder dir;
    // Both nodes get the same options, so the second can know of the blocks only through the
    // folder.
    const std::vector<std::string> options{"--chain", "core", "--data-dir", dir.path("node")};
    cryptonote::account_base miner;
    miner.generate();
    // Declared outside the inner scope to outlast the first node, whose top block the second is
    // compared with.
    cryptonote::COMMAND_RPC_GET_INFO::response first{};
    {
      node_test::node_process node{options};
      node_test::node_client client{node};
      control_rpc::mine_params p{};
      p.count = 3;
      p.address = miner.get_public_address_str(cryptonote::MAINNET);
      // Genesis and the three mined blocks.
      EXPECT_EQ(client.control<control_rpc::chain_result>("mine", p).height, 4u);
      cryptonote::COMMAND_RPC_GET_INFO::request req{};
      ASSERT_TRUE(client.json<cryptonote::COMMAND_RPC_GET_INFO>("/get_info", req, first));
      // The first node has to end, and end cleanly with exit code 0, before another one opens the
      // same folder.
      EXPECT_EQ(node.stop(), 0);
    }
    node_test::node_process node{options};
    node_test::node_client client{node};
    cryptonote::COMMAND_RPC_GET_INFO::request req{};
    cryptonote::COMMAND_RPC_GET_INFO::response again{};
    ASSERT_TRUE(client.json<cryptonote::COMMAND_RPC_GET_INFO>("/get_info", req, again));
    EXPECT_EQ(again.height, 4u);
    EXPECT_EQ(again.top_block_hash, first.top_block_hash);

    // Options that do not fit together stop the start: the core chain on the test network, a data
    // folder for the memory chain, and a chain kind that does not exist.
    EXPECT_THROW(node_test::node_process({"--chain", "core", "--network", "test"}), std::runtime_error);
    EXPECT_THROW(node_test::node_process({"--chain", "memory", "--data-dir", dir.path("x")}), std::runtime_error);
    EXPECT_THROW(node_test::node_process({"--chain", "disk"}), std::runtime_error);
  }
}
}  // namespace core_chain_test
}
