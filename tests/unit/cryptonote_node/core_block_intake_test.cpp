// The core's block intake over a core brought up by its own start-up on the
// regression-test network: the size check, single blocks and peer batches,
// the blocks the node's miner finds and what goes out to peers of them, the
// coinbase sums, the sync-step size and stopping the core.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../blockchain_db/synthetic_chain.h"
#include "../common/log_records.h"
#include "../tx_pool/pool_invariants.h"
#include "core_intake_support.h"
#include "core_rig.h"
#include "hidden_child.h"
#include "loopback_http_server.h"

namespace
{
namespace core_block_intake_test
{
namespace
{
  using core_intake_test::intake_access;
  using core_intake_test::recording_protocol;
  using cryptonote::block;
  using cryptonote::blobdata;
  using cryptonote::block_verification_context;

  using pool_lock = cryptonote::tx_pool_test_access<cryptonote::block_intake_tag>;
  using chain_state = cryptonote::blockchain_test_access<cryptonote::block_intake_tag>;

  // The category, the level and the whole message must match. A record that only contains the text
  // does not count, so the expected strings have to be kept equal to what the core logs.
  bool saw(const std::vector<common_test::record> &records, const std::string &category, el::Level level,
           const std::string &message)
  {
    return std::any_of(records.begin(), records.end(), [&](const common_test::record &r) {
      return r.category == category && r.level == level && r.message == message;
    });
  }

  // The level is left out here. For the checks that a message is absent, this makes a record at
  // whatever level count against the test.
  bool saw_text(const std::vector<common_test::record> &records, const std::string &category,
                const std::string &message)
  {
    return std::any_of(records.begin(), records.end(),
                       [&](const common_test::record &r) { return r.category == category && r.message == message; });
  }

  // A context with the flags already raised. A test that then finds a flag false knows that the
  // call cleared it, which a zeroed context could not show.
  block_verification_context all_flags_set()
  {
    block_verification_context bvc;
    bvc.m_added_to_main_chain = bvc.m_verification_failed = bvc.m_marked_orphaned = bvc.m_already_exists =
        bvc.m_partial_block_reward = bvc.m_bad_pow = bvc.m_missing_txs = true;
    return bvc;
  }

  // The fixture for the tests that need a running core. Each test gets its own started core with
  // `relay` as its outgoing side, so `relay.blocks()` holds just what that test's core sent out.
  class block_intake : public core_test::core_rig
  {
  protected:
    void SetUp() override
    {
      core_rig::SetUp();
      // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use the
      // core without checking again that it started.
      ASSERT_TRUE(start({}, &relay));
    }

    const cryptonote::account_public_address &address() { return account().get_keys().m_account_address; }

    // Only mines: the block is not handed to the chain, so the caller decides how it goes in. A
    // null `prev` builds on the top, and a given one makes a block for a side branch.
    block mine(const crypto::hash *prev = nullptr)
    {
      return core_intake_test::mine_block(core(), chain(), address(), prev);
    }

    // Blocks mined on the top and then taken off again: a batch the chain
    // has not seen, as a peer would send it.
    std::vector<block> blocks_not_on_the_chain(size_t n)
    {
      // Each block is made on top of the one before it, so a caller has to hand them in in the
      // order of the vector.
      std::vector<block> made;
      for (size_t i = 0; i < n; ++i)
        made.push_back(add_block_through_chain());
      // Taking off exactly the `n` blocks just added puts the chain back at its earlier height,
      // with the first made block fitting on the top again.
      chain().pop_blocks(n);
      return made;
    }

    // The question is asked on behalf of other threads, because in the peer batch test the calling
    // thread is itself the one that holds the locks.
    bool intake_free() { return chain_rig_test::free_for_other_threads(intake_access::incoming_tx_lock(core())); }
    bool pool_free() { return chain_rig_test::free_for_other_threads(pool_lock::lock(pool())); }

    recording_protocol relay;
  };

  // The boundary is tried from both sides: with a limit L, a blob of L + 100 bytes passes and one
  // of L + 101 is refused. An empty blob passes too, as only the upper bound is checked here.
  TEST_F(block_intake, the_size_check_admits_the_weight_limit_plus_100_bytes_and_no_more)
  {
    // Read from the running chain instead of written as a number, so the boundary cases follow
    // whatever the limit is at this height.
    const uint64_t limit = chain().get_current_cumulative_block_weight_limit();
    ASSERT_GT(limit, 0u);
    struct case_t
    {
      uint64_t size;
      bool passes;
    } cases[] = {{0, true}, {limit, true}, {limit + 100, true}, {limit + 101, false}, {2 * limit, false}};
    for (const case_t &c : cases)
    {
      // A new capture for each case, so that the refusal logged for one size cannot satisfy the
      // check for the next.
      common_test::log_records logs("*:WARNING,cn:INFO", {"cn", "verify"});
      const blobdata blob(c.size, '\x01');
      EXPECT_EQ(c.passes, core().check_incoming_block_size(blob)) << c.size;
      const std::string refusal =
          "WRONG BLOCK BLOB, sanity check failed on size " + std::to_string(c.size) + ", rejected";
      // Checked in both directions: the refusal is logged when the size is over the bound, and
      // nothing of the kind is logged when it is within it.
      EXPECT_EQ(!c.passes, saw(logs.take(), "cn", el::Level::Info, refusal)) << c.size;
    }

    // An oversized blob is refused before any parsing.
    common_test::log_records logs("*:WARNING,cn:INFO", {"cn", "verify"});
    block_verification_context bvc = all_flags_set();
    // The null second argument means that no parsed block comes along, so the blob would have to
    // be parsed, if the size check let it get that far.
    EXPECT_FALSE(core().handle_incoming_block(blobdata(limit + 101, '\x01'), nullptr, bvc));
    EXPECT_TRUE(bvc.m_verification_failed);
    EXPECT_FALSE(bvc.m_added_to_main_chain || bvc.m_marked_orphaned || bvc.m_already_exists ||
                 bvc.m_partial_block_reward || bvc.m_bad_pow || bvc.m_missing_txs)
        << "every flag is cleared on entry";
    // The missing parse message is what proves the order. Had parsing run first, this blob of
    // equal bytes would have been reported as unparsable.
    EXPECT_FALSE(saw_text(logs.take(), "cn", "Failed to parse and validate new block"));
  }

  TEST_F(block_intake, an_unparsable_blob_is_refused_without_reaching_the_chain)
  {
    const uint64_t height = chain().get_current_blockchain_height();
    // The blockchain category is captured down to TRACE because the test relies on a trace message
    // being absent. At a higher threshold it would be absent in every case and prove nothing.
    common_test::log_records logs("*:WARNING,cn:INFO,blockchain:TRACE", {"cn", "blockchain", "verify"});
    // An empty blob, a truncated one and a longer one of equal bytes. The explicit length 3 fixes
    // the size without looking for a terminator.
    for (const blobdata &blob : {blobdata(), blobdata("\x10\x10\x10", 3), blobdata(200, '\xff')})
    {
      block_verification_context bvc = all_flags_set();
      EXPECT_FALSE(core().handle_incoming_block(blob, nullptr, bvc));
      EXPECT_TRUE(bvc.m_verification_failed);
      EXPECT_FALSE(bvc.m_added_to_main_chain || bvc.m_marked_orphaned || bvc.m_already_exists || bvc.m_bad_pow);
    }
    // The records of all three blobs are taken together, so the absence of
    // `Blockchain::add_new_block` holds for each of them, while the parse refusal is shown for at
    // least one.
    const std::vector<common_test::record> records = logs.take();
    EXPECT_TRUE(saw(records, "cn", el::Level::Info, "Failed to parse and validate new block"));
    EXPECT_FALSE(saw_text(records, "blockchain", "Blockchain::add_new_block"));
    EXPECT_EQ(height, chain().get_current_blockchain_height());
  }

  // The same block is handed in twice, first as a blob alone and then with its parsed form as
  // well. One loop thus covers both ways of calling and also the duplicate.
  TEST_F(block_intake, a_single_block_joins_in_a_batch_of_its_own)
  {
    const block b = mine();
    const blobdata blob = cryptonote::block_to_blob(b);
    const uint64_t height = chain().get_current_blockchain_height();
    cryptonote::pool_supplement none;
    // The order matters: the pass without the parsed block is the one that joins, and the checks
    // below tie `m_already_exists` to the second pass.
    for (const bool give_parsed : {false, true})
    {
      block_verification_context bvc = all_flags_set();
      // True is expected both times. The return value says that the block was handled, while the
      // context says whether it joined.
      EXPECT_TRUE(core().handle_single_incoming_block(blob, give_parsed ? &b : nullptr, bvc, none));
      if (!give_parsed)
      {
        EXPECT_TRUE(bvc.m_added_to_main_chain);
        EXPECT_FALSE(bvc.m_verification_failed || bvc.m_already_exists);
      }
      else
      {
        EXPECT_TRUE(bvc.m_already_exists) << "the second time";
        EXPECT_FALSE(bvc.m_added_to_main_chain);
      }
      // Checked after both passes, so neither the joining nor the duplicate path may leave a lock
      // held.
      EXPECT_TRUE(intake_free());
      EXPECT_TRUE(pool_free());
    }
    // Two calls, but one more block: the repeat must not change the height or the top.
    EXPECT_EQ(height + 1, chain().get_current_blockchain_height());
    EXPECT_EQ(cryptonote::get_block_hash_value(b), chain().get_tail_id());
    EXPECT_TRUE(relay.blocks().empty()) << "blocks from peers are not relayed here";
  }

  // A refusal by the chain still returns true from the intake call, unlike an unparsable or
  // oversized blob, which returns false. A caller has to read the flags to learn the outcome.
  TEST_F(block_intake, a_block_the_chain_refuses_is_handled_and_the_verdict_is_in_the_context)
  {
    // This block has a second use as the duplicate case. The height is read after it joins, so all
    // three refusals are measured against the same value.
    const block top = add_block_through_chain();
    const uint64_t height = chain().get_current_blockchain_height();

    // One unit more than the miner may take is enough to fail. The hash cached when the block was
    // mined has to be dropped after the change, or the block would still answer with its old id.
    block overpaying = mine();
    overpaying.miner_tx.vout[0].amount += 1;
    overpaying.invalidate_hashes();
    // The parent id is the hash of a text of 14 characters, so it names no block on the chain.
    // Everything else in the block stays as mined.
    block orphan = mine();
    orphan.prev_id = crypto::cn_fast_hash("no such parent", 14);
    orphan.invalidate_hashes();

    struct case_t
    {
      const char *name;
      block b;
      // A pointer to member lets each row name the flag it expects, so that one loop body can
      // check three different verdicts.
      bool block_verification_context::*flag;
    } cases[] = {
        {"already on the chain", top, &block_verification_context::m_already_exists},
        {"miner takes too much", overpaying, &block_verification_context::m_verification_failed},
        {"unknown parent", orphan, &block_verification_context::m_marked_orphaned},
    };
    for (const case_t &c : cases)
    {
      const blobdata blob = cryptonote::block_to_blob(c.b);
      cryptonote::pool_supplement none;
      block_verification_context bvc{};
      EXPECT_TRUE(core().handle_single_incoming_block(blob, nullptr, bvc, none)) << c.name;
      EXPECT_TRUE(bvc.*c.flag) << c.name;
      EXPECT_FALSE(bvc.m_added_to_main_chain) << c.name;
      EXPECT_EQ(height, chain().get_current_blockchain_height()) << c.name;
      EXPECT_TRUE(intake_free()) << c.name;
      EXPECT_TRUE(pool_free()) << c.name;
    }
  }

  // The protocol of a batch is prepare, then each block in order, then cleanup. Both the intake
  // lock and the pool's lock are held from the first step to the last, which keeps other threads
  // out between the blocks.
  TEST_F(block_intake, a_peer_batch_holds_the_intake_lock_from_preparation_to_cleanup)
  {
    const std::vector<block> batch = blocks_not_on_the_chain(3);
    const uint64_t height = chain().get_current_blockchain_height();
    // The entries carry the block blobs only. These blocks were mined with an empty pool, so there
    // are no transactions to send with them.
    std::vector<cryptonote::block_complete_entry> entries;
    for (const block &b : batch)
    {
      cryptonote::block_complete_entry e;
      e.block = cryptonote::block_to_blob(b);
      entries.push_back(e);
    }

    std::vector<block> parsed;
    // Preparation parses the entries into `parsed`, one block for each entry and in the same
    // order. The loop below depends on this when it pairs `entries[i]` with `parsed[i]`.
    ASSERT_TRUE(core().prepare_handle_incoming_blocks(entries, parsed));
    EXPECT_FALSE(intake_free());
    EXPECT_FALSE(pool_free());
    ASSERT_EQ(batch.size(), parsed.size());
    for (size_t i = 0; i < parsed.size(); ++i)
    {
      block_verification_context bvc{};
      EXPECT_TRUE(core().handle_incoming_block(entries[i].block, &parsed[i], bvc, false)) << i;
      EXPECT_TRUE(bvc.m_added_to_main_chain) << i;
    }
    // Cleanup is the step that ends the batch. Without it both locks would stay held after the
    // last block.
    EXPECT_TRUE(core().cleanup_handle_incoming_blocks());
    EXPECT_TRUE(intake_free());
    EXPECT_TRUE(pool_free());
    EXPECT_EQ(height + batch.size(), chain().get_current_blockchain_height());
    EXPECT_EQ(cryptonote::get_block_hash_value(batch.back()), chain().get_tail_id());
  }

  // When preparation returns false the caller must not expect a batch to be open, so no cleanup
  // call follows here, and both locks must already be free.
  TEST_F(block_intake, a_preparation_that_fails_has_already_ended_the_batch)
  {
    cryptonote::block_complete_entry unparsable;
    unparsable.block = blobdata(40, '\x07');
    // Two ways to fail: no entries at all, and one entry of 40 bytes that does not parse as a
    // block.
    const std::vector<std::vector<cryptonote::block_complete_entry>> cases = {{}, {unparsable}};
    for (const auto &entries : cases)
    {
      std::vector<block> parsed;
      EXPECT_FALSE(core().prepare_handle_incoming_blocks(entries, parsed)) << entries.size();
      EXPECT_TRUE(intake_free()) << entries.size();
      EXPECT_TRUE(pool_free()) << entries.size();
    }
    // The core is not left half in a batch: the next block goes in.
    const block b = mine();
    block_verification_context bvc{};
    cryptonote::pool_supplement none;
    EXPECT_TRUE(core().handle_single_incoming_block(cryptonote::block_to_blob(b), nullptr, bvc, none));
    EXPECT_TRUE(bvc.m_added_to_main_chain);
  }

  // A found block's notice: the block alone, weight 0, and the height the
  // block made; no peer excluded.
  void expect_found_block_notice(const recording_protocol::relayed &r, const block &found, uint64_t height)
  {
    EXPECT_FALSE(r.notice.b.pruned);
    EXPECT_EQ(cryptonote::block_to_blob(found), r.notice.b.block);
    EXPECT_EQ(0u, r.notice.b.block_weight);
    EXPECT_TRUE(r.notice.b.txs.empty());
    // Heights count from 0, so a block at height 81 makes the chain 82 blocks high, and 82 is what
    // the notice has to say.
    EXPECT_EQ(height + 1, r.notice.current_blockchain_height);
    // A nil connection id matches no peer. A block that came from this node's own miner has no
    // sender to leave out.
    EXPECT_TRUE(r.exclude.connection_id.is_nil());
    EXPECT_FALSE(r.exclude.is_incoming);
  }

  TEST_F(block_intake, a_found_block_joins_and_goes_out_without_its_transactions)
  {
    // Mined outputs stay locked for 60 blocks, so a chain of more than 80 blocks leaves the early
    // ones spendable.
    for (int i = 0; i < 80; ++i)
      add_block_through_chain();
    const core_intake_test::spend taken = core_intake_test::spend_mined_output(chain(), account(), 2);
    cryptonote::tx_verification_context tvc{};
    cryptonote::transaction tx = taken.tx;
    ASSERT_TRUE(pool().add_tx(tx, taken.id, taken.blob, taken.weight, tvc, cryptonote::relay_method::fluff, true,
                              chain().get_current_hard_fork_version()));
    ASSERT_TRUE(tvc.m_added_to_pool);

    block found = mine();
    // The template must have picked up the pool's transaction and nothing else. The later checks
    // on fees and on the pool have meaning only if this holds.
    ASSERT_EQ(std::vector<crypto::hash>{taken.id}, found.tx_hashes);
    // The entry is rebuilt while the transaction is still in the pool, since joining the chain
    // removes it from there. It carries the transaction's full blob, unlike the notice sent to
    // peers further down.
    const cryptonote::block_complete_entry entry = cryptonote::get_block_complete_entry(found, pool());
    EXPECT_FALSE(entry.pruned);
    EXPECT_EQ(cryptonote::block_to_blob(found), entry.block);
    EXPECT_EQ(0u, entry.block_weight);
    ASSERT_EQ(1u, entry.txs.size());
    EXPECT_EQ(taken.blob, entry.txs[0].blob);
    EXPECT_EQ(crypto::null_hash, entry.txs[0].prunable_hash);

    const uint64_t height = chain().get_current_blockchain_height();
    // The flags start raised, so the false ones below were cleared by the call itself.
    block_verification_context bvc = all_flags_set();
    ASSERT_TRUE(core().handle_block_found(found, bvc));
    EXPECT_TRUE(bvc.m_added_to_main_chain);
    EXPECT_FALSE(bvc.m_verification_failed || bvc.m_already_exists || bvc.m_marked_orphaned);
    EXPECT_EQ(height + 1, chain().get_current_blockchain_height());
    // The transaction moves as a whole: it is in the store and no longer in the pool, whichever
    // relay category is asked for.
    EXPECT_TRUE(chain().get_db().tx_exists(taken.id));
    EXPECT_FALSE(pool().have_tx(taken.id, cryptonote::relay_category::all));
    EXPECT_TRUE(intake_free());
    EXPECT_TRUE(pool_free());
    const auto relayed = relay.blocks();
    ASSERT_EQ(1u, relayed.size());
    expect_found_block_notice(relayed[0], found, height);

    // The sums over that block: its fee, and a coinbase of the reward and
    // the fee of which only the reward is emission.
    const auto sums = core().get_coinbase_tx_sum(height, 1);
    // The store keeps a running total of coins, so one block's reward is the difference between
    // two neighbours. Totals of 1000 and then 1050 would mean a reward of 50. `height` was read
    // before the block joined and is therefore the block's own height.
    const uint64_t reward = chain().get_db().get_block_already_generated_coins(height) -
                            chain().get_db().get_block_already_generated_coins(height - 1);
    EXPECT_EQ(taken.fee, sums.second);
    EXPECT_EQ(reward, sums.first);
    EXPECT_EQ(reward + taken.fee, cryptonote::get_outs_money_amount(found.miner_tx));
  }

  // Kept and joined are different outcomes: the call returns true, yet nothing goes out, because
  // only a block on the main chain is announced.
  TEST_F(block_intake, a_found_block_on_a_side_branch_is_kept_and_not_relayed)
  {
    add_block_through_chain();
    add_block_through_chain();
    const uint64_t height = chain().get_current_blockchain_height();
    // With height 3 the blocks are 0, 1 and 2. `height - 2` is block 1, so the new block sits
    // beside the top at height 2. A branch no longer than the main chain does not replace it.
    const crypto::hash below_top = chain().get_block_id_by_height(height - 2);
    block side = mine(&below_top);
    block_verification_context bvc{};
    EXPECT_TRUE(core().handle_block_found(side, bvc));
    EXPECT_FALSE(bvc.m_added_to_main_chain);
    EXPECT_FALSE(bvc.m_verification_failed);
    EXPECT_EQ(1u, chain().get_alternative_blocks_count());
    EXPECT_EQ(height, chain().get_current_blockchain_height());
    EXPECT_TRUE(relay.blocks().empty());
    EXPECT_TRUE(intake_free());
  }

  // Here the call returns false, whereas the same kind of overpaying block from a peer is reported
  // as handled, with the verdict in the context only.
  TEST_F(block_intake, a_found_block_that_fails_verification_is_refused_and_not_relayed)
  {
    block bad = mine();
    bad.miner_tx.vout[0].amount += 1;
    bad.invalidate_hashes();
    const uint64_t height = chain().get_current_blockchain_height();
    common_test::log_records logs("*:WARNING,cn:INFO,miner:DEBUG", {"cn", "miner", "verify"});
    block_verification_context bvc{};
    EXPECT_FALSE(core().handle_block_found(bad, bvc));
    EXPECT_TRUE(bvc.m_verification_failed);
    const std::vector<common_test::record> records = logs.take();
    EXPECT_TRUE(saw(records, "cn", el::Level::Error, "mined block failed verification"));
    // The count going from 1 back to 0 shows that the miner is let go again on the failure path
    // too. If it were not, one bad block would leave mining paused.
    EXPECT_TRUE(saw_text(records, "miner", "miner::resume: 1 -> 0"));
    EXPECT_EQ(height, chain().get_current_blockchain_height());
    EXPECT_TRUE(relay.blocks().empty());
    EXPECT_TRUE(intake_free());
    EXPECT_TRUE(pool_free());
  }

  // Rebuilding the block's entry from the pool comes before the batch is opened. A failure there
  // must leave nothing to clean up, resume the miner and keep the pool as it was.
  TEST_F(block_intake, a_found_block_whose_transactions_cannot_be_rebuilt_opens_no_batch)
  {
    for (int i = 0; i < 80; ++i)
      add_block_through_chain();
    const core_intake_test::spend in_pool = core_intake_test::spend_mined_output(chain(), account(), 2);
    cryptonote::tx_verification_context tvc{};
    cryptonote::transaction tx = in_pool.tx;
    ASSERT_TRUE(pool().add_tx(tx, in_pool.id, in_pool.blob, in_pool.weight, tvc, cryptonote::relay_method::fluff,
                              true, chain().get_current_hard_fork_version()));
    const block found = mine();
    ASSERT_EQ(1u, found.tx_hashes.size());

    // Both variants start from the valid block and get one hash too many: one already listed, and
    // one that the pool does not have.
    block repeated = found;
    repeated.tx_hashes.push_back(in_pool.id);
    block missing = found;
    missing.tx_hashes.push_back(crypto::cn_fast_hash("not in the pool", 15));
    struct case_t
    {
      const char *message;
      block b;
    } cases[] = {{"Duplicate transaction hashes in block", repeated}, {"Transaction not found in pool", missing}};

    const uint64_t height = chain().get_current_blockchain_height();
    for (case_t &c : cases)
    {
      // The helper itself throws. The core has to catch that, log the reason and return false,
      // which the lines below check for the same block.
      EXPECT_THROW(cryptonote::get_block_complete_entry(c.b, pool()), std::runtime_error) << c.message;
      // TRACE for the blockchain category is needed for the two checks that neither the
      // preparation nor the cleanup of a batch was entered.
      common_test::log_records logs("*:WARNING,cn:INFO,miner:DEBUG,blockchain:TRACE",
                                    {"cn", "miner", "blockchain", "verify"});
      block_verification_context bvc{};
      EXPECT_FALSE(core().handle_block_found(c.b, bvc)) << c.message;
      const std::vector<common_test::record> records = logs.take();
      EXPECT_TRUE(saw(records, "cn", el::Level::Error, c.message));
      EXPECT_TRUE(saw_text(records, "miner", "miner::resume: 1 -> 0")) << c.message;
      EXPECT_FALSE(saw_text(records, "blockchain", "Blockchain::prepare_handle_incoming_blocks")) << c.message;
      EXPECT_FALSE(saw_text(records, "blockchain", "Blockchain::cleanup_handle_incoming_blocks")) << c.message;
      EXPECT_EQ(height, chain().get_current_blockchain_height());
      // The refused blocks both list this transaction. It must still be in the pool, or the valid
      // block at the end of the test could not be rebuilt.
      EXPECT_TRUE(pool().have_tx(in_pool.id, cryptonote::relay_category::all));
    }
    EXPECT_TRUE(relay.blocks().empty());

    // The block as found still goes in.
    block as_found = found;
    block_verification_context bvc{};
    EXPECT_TRUE(core().handle_block_found(as_found, bvc));
    EXPECT_TRUE(bvc.m_added_to_main_chain);
  }

  // With the real miner: its own thread finds the block on the top and hands
  // it to the core, which relays it. Run as a child with the RandomX dataset
  // masked off: a mining thread would otherwise build the full dataset.
  const char *const env_miner_folder = "CORVAN_BLOCK_INTAKE_MINER_FOLDER";

  // Runs only when the parent test has set the folder variable, and otherwise skips itself. Its
  // results reach the parent through the exit code and the printed gtest summary.
  TEST(block_intake_child, DISABLED_the_real_miner_finds_a_block_that_is_relayed)
  {
    const char *folder = std::getenv(env_miner_folder);
    if (!folder)
      GTEST_SKIP() << "only as the child of a block intake test";
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    core_test::pinned_clock::pin();
    // Declared outside the inner block so that it outlives the core, which reports to it from the
    // mining thread.
    recording_protocol relay;
    {
      core_test::core_maker maker(folder);
      ASSERT_TRUE(maker.start({}, &relay));
      const uint64_t height = maker.chain().get_current_blockchain_height();
      ASSERT_TRUE(maker.miner().start(maker.account().get_keys().m_account_address, 1));
      // The miner is stopped before the result is asserted, because a failed ASSERT returns at
      // once and would leave the mining thread running.
      const bool relayed = relay.wait_for(1);
      maker.miner().stop();
      ASSERT_TRUE(relayed);
      // The miner may find more blocks before it is stopped, so the first notice is the one that
      // is compared with the starting height. The height check at the end is a lower bound for the
      // same reason.
      const recording_protocol::relayed first = relay.blocks().front();
      block found;
      ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(first.notice.b.block, found));
      EXPECT_EQ(height, cryptonote::get_block_height(found));
      expect_found_block_notice(first, found, height);
      EXPECT_EQ(cryptonote::get_block_hash_value(found), maker.chain().get_block_id_by_height(height));
      EXPECT_GE(maker.chain().get_current_blockchain_height(), height + relay.blocks().size());
    }
    core_test::pinned_clock::unpin();
  }

  TEST_F(block_intake, the_real_miner_relays_the_block_it_finds)
  {
    // The fixture's own core is not needed here. The child brings up its own in a separate folder
    // under `root`.
    stop();
    std::string output;
    int code = -1;
    ASSERT_TRUE(test_child::run_hidden_test(
        "unit_cryptonote_node", "block_intake_child.DISABLED_the_real_miner_finds_a_block_that_is_relayed",
        {std::string(env_miner_folder) + "=" + (root / "miner").string(), "CORVAN_RANDOMX_UMASK=4"}, output, code));
    EXPECT_EQ(0, code) << output;
    // An exit code of 0 is not enough, since a run that skipped its test also ends with 0. The
    // summary line shows that one test really ran and passed.
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
  }

  // These blocks hold nothing but their miner transaction, so the fee sum is 0 for every range,
  // and the emission is a difference of the store's running totals.
  TEST_F(block_intake, coinbase_sums_are_the_emission_and_fees_of_the_range)
  {
    for (int i = 0; i < 6; ++i)
      add_block_through_chain();
    cryptonote::BlockchainDB &db = chain().get_db();
    const uint64_t top = db.height() - 1;
    const auto generated = [&](uint64_t h) { return db.get_block_already_generated_coins(h); };

    EXPECT_EQ(0u, core().get_coinbase_tx_sum(0, 0).first);
    EXPECT_EQ(0u, core().get_coinbase_tx_sum(3, 0).second);
    // A range of `count` blocks ends at `start + count - 1`. Start 1 and count 3 cover blocks 1, 2
    // and 3, which gives the total at 3 less the total at 0. A range that starts above the top
    // yields 0.
    struct case_t
    {
      uint64_t start;
      size_t count;
      uint64_t emission;
    } cases[] = {
        {0, 1, generated(0)},
        {1, 3, generated(3) - generated(0)},
        {0, static_cast<size_t>(top + 1), generated(top)},
        // Past the top the range ends at the top; also for a count so large
        // that start + count wraps.
        {2, 1000, generated(top) - generated(1)},
        {2, SIZE_MAX, generated(top) - generated(1)},
        {top + 1, 5, 0},
    };
    for (const case_t &c : cases)
    {
      const auto sums = core().get_coinbase_tx_sum(c.start, c.count);
      EXPECT_EQ(c.emission, sums.first) << c.start << " +" << c.count;
      EXPECT_EQ(0u, sums.second) << c.start << " +" << c.count;
    }
  }

  // A block written straight into the store, past the chain's rules: a
  // miner transaction paying `coinbase` and one version 1 transfer paying
  // `fee`.
  void store_block_with_fee(cryptonote::BlockchainDB &db, uint64_t coinbase, uint64_t fee, std::mt19937_64 &rng)
  {
    // The height before the block is added is the height the new block will have, so its parent's
    // totals are found at `h - 1`.
    const uint64_t h = db.height();
    db_test::chain_block cb;
    block &b = cb.blk.first;
    b.major_version = b.minor_version = 16;
    b.timestamp = core_test::rig_start_seconds + h;
    b.prev_id = db.top_block_hash();
    cryptonote::transaction miner;
    miner.version = 2;
    miner.unlock_time = h + 60;
    miner.vin.push_back(cryptonote::txin_gen{h});
    // The random output supplies a valid shape, and its amount is then replaced, since the sums
    // under test read the coinbase from there.
    cryptonote::tx_out o = tx_samples::random_output(rng, true);
    o.amount = coinbase;
    miner.vout.push_back(o);
    cryptonote::add_tx_pub_key_to_extra(miner, tx_samples::random_pod<crypto::public_key>(rng));
    b.miner_tx = db_test::parsed(miner).first;
    cryptonote::transaction transfer = db_test::v1_transfer(rng, 1);
    // Version 1 amounts are in the clear and the fee is what the inputs exceed the outputs by:
    // with a fee of 600, the input is 1000 and the output 400.
    transfer.vout[0].amount = 400;
    boost::get<cryptonote::txin_to_key>(transfer.vin[0]).amount = 400 + fee;
    db_test::seal_block(cb, {transfer});
    cb.cumulative_difficulty = db.get_block_cumulative_difficulty(h - 1) + 1;
    // The running total grows only by what the coinbase takes beyond the fees. 5000 with fees of
    // 600 adds 4400, while 100 with fees of 600 adds 0, as the unsigned subtraction would
    // otherwise wrap.
    cb.coins = db.get_block_already_generated_coins(h - 1) + (coinbase > fee ? coinbase - fee : 0);
    db.batch_start(1, 0);
    db_test::add_chain_block(db, cb);
    db.batch_stop();
  }

  TEST_F(block_intake, a_miner_that_took_less_than_the_fees_emits_nothing)
  {
    cryptonote::BlockchainDB &db = chain().get_db();
    // A fixed seed gives the same keys and outputs on each run, so a failure can be repeated.
    std::mt19937_64 rng(112);
    const uint64_t first = db.height();
    // Version 2 to 12 let a miner take less than the block's reward and
    // fees; the shortfall is burnt, not a wrap of the sum by 2^64.
    store_block_with_fee(db, 100, 600, rng);
    store_block_with_fee(db, 5000, 600, rng);
    store_block_with_fee(db, 600, 600, rng);

    // The shortfall is cut off for each block and not over the range. The three coinbases sum to
    // 5700 and the fees to 1800, which would give 3900, but the right emission is 0 + 4400 + 0 =
    // 4400.
    struct case_t
    {
      uint64_t start;
      size_t count;
      uint64_t emission;
      uint64_t fees;
    } cases[] = {
        {first, 1, 0, 600},
        {first + 1, 1, 4400, 600},
        {first + 2, 1, 0, 600},
        {first, 3, 4400, 1800},
    };
    for (const case_t &c : cases)
    {
      const auto sums = core().get_coinbase_tx_sum(c.start, c.count);
      EXPECT_EQ(c.emission, sums.first) << c.start << " +" << c.count;
      EXPECT_EQ(c.fees, sums.second) << c.start << " +" << c.count;
    }
    // The blocks below go in unchanged.
    const auto with_genesis = core().get_coinbase_tx_sum(0, first + 3);
    // The range runs from the genesis block to the last stored one. The total at `first - 1`
    // covers the ordinary blocks, and the three written here add 4400 to it.
    EXPECT_EQ(db.get_block_already_generated_coins(first - 1) + 4400, with_genesis.first);
  }

  TEST_F(block_intake, stop_ends_the_miner_the_chains_long_work_and_a_running_download)
  {
    // A reply that trickles in for minutes: still running when the core stops.
    net_test::loopback_http_server slow([](const net_test::http_request &) {
      // One MiB cut into pieces of 1024 bytes makes 1024 pieces. At 200 ms each, the reply takes
      // about 205 seconds, far longer than the test needs.
      net_test::http_reply r = net_test::http_reply::with_body(200, std::string(1 << 20, 'u'));
      return r.cut_every(1024).paused(std::chrono::milliseconds(200));
    });
    // A reference to the core's own handle, so the assignment below puts the download where `stop`
    // will look for it.
    tools::download_async_handle &pending = intake_access::update_download(core());
    pending = tools::download_async((root / "update.bin").string(),
                                    "http://127.0.0.1:" + slow.port_text() + "/update.bin",
                                    [](const std::string &, const std::string &, bool) {});
    // A second handle to the same download. The core empties its own one when it stops, and the
    // final state can then only be asked through this copy.
    const tools::download_async_handle held = pending;
    ASSERT_TRUE(miner().start(address(), 1));

    core().stop();
    EXPECT_FALSE(miner().is_mining());
    EXPECT_TRUE(chain_state::cancelled(chain()));
    EXPECT_FALSE(pending) << "taken out";
    EXPECT_TRUE(tools::download_finished(held)) << "cancelled and its thread joined";
    // A cancelled download counts as an error as well as finished, so it cannot be taken for a
    // complete file.
    EXPECT_TRUE(tools::download_error(held));

    // Nothing to cancel the second time.
    core().stop();
  }

  // The sync-step size keeps its fast-sync height, cap and warned mark per
  // process, so each variant runs in a child of its own.
  const char *const env_sync_case = "CORVAN_SYNC_SIZE_CASE";

  // The variable holds the network number, the fixed size and then the heights, separated by
  // spaces. The answers go to standard output as lines that begin with `size` or `warning`, which
  // the parent picks out.
  TEST(block_sync_size_child, DISABLED_prints_the_sizes_of_the_heights)
  {
    const char *spec = std::getenv(env_sync_case);
    if (!spec)
      GTEST_SKIP() << "only as the child of a sync size test";
    std::istringstream in(spec);
    unsigned net = 0;
    size_t fixed = 0;
    in >> net >> fixed;
    // The core is never started. The two fields set below stand in for what start-up would have
    // put there.
    cryptonote::core core(nullptr);
    intake_access::nettype(core) = static_cast<cryptonote::network_type>(net);
    intake_access::block_sync_size(core) = fixed;
    common_test::log_records logs("*:WARNING", {"cn", "verify"});
    uint64_t height = 0;
    // The heights are asked in the order given. This matters because the clamp warning appears
    // once per process, at the first height that needs it.
    while (in >> height)
      std::cout << "size " << height << " " << core.get_block_sync_size(height) << "\n";
    // Warnings of other categories are dropped, so that the parent's exact comparison covers only
    // those of the core.
    for (const common_test::record &r : logs.take())
      if (r.category == "cn" && r.level == el::Level::Warning)
        std::cout << "warning " << r.message << "\n";
    std::cout << std::flush;
  }

  struct sync_case
  {
    const char *name;
    cryptonote::network_type net;
    size_t block_sync_size;
    const char *epoch_blocks; // null: unset
    // Pairs of a height and the size expected for it, in the order in which the child is to ask
    // for them.
    std::vector<std::pair<uint64_t, size_t>> sizes;
    std::vector<std::string> warnings;
  };

  TEST(block_sync_size, follows_the_network_the_option_and_the_epoch_cap)
  {
    using cryptonote::MAINNET;
    using cryptonote::STAGENET;
    using cryptonote::TESTNET;
    const std::string clamp = "Clamping block sync size to ";
    // The adaptive size is 100 below the main network's height 1220516 and 20 from there on. The
    // cap is the epoch setting rounded up to a power of two: 3 gives 4 and 5000 gives 8192. Zero,
    // negative, unreadable or overflowing settings fall back to 2048. With an epoch of 64, the 100
    // is cut to 64 but the later 20 stays, as it is already under the cap.
    const sync_case cases[] = {
        {"main, adaptive", MAINNET, 0, nullptr, {{0, 100}, {1220515, 100}, {1220516, 20}, {5000000, 20}}, {}},
        {"test, adaptive", TESTNET, 0, nullptr, {{0, 100}, {801218, 100}, {801219, 20}}, {}},
        {"stage, adaptive", STAGENET, 0, nullptr, {{0, 20}, {1220515, 20}, {1220516, 20}}, {}},
        {"fake, adaptive", cryptonote::FAKECHAIN, 0, nullptr, {{0, 20}, {1220515, 20}}, {}},
        {"fixed", MAINNET, 300, nullptr, {{0, 300}, {2000000, 300}}, {}},
        {"over the cap, warned once", MAINNET, 5000, nullptr, {{0, 2048}, {1, 2048}, {2000000, 2048}},
         {clamp + "2048"}},
        {"epoch 3", MAINNET, 5000, "3", {{0, 4}, {2000000, 4}}, {clamp + "4"}},
        {"epoch 0", MAINNET, 5000, "0", {{0, 2048}}, {clamp + "2048"}},
        {"epoch negative", MAINNET, 5000, "-9", {{0, 2048}}, {clamp + "2048"}},
        {"epoch 1", MAINNET, 5000, "1", {{0, 1}}, {clamp + "1"}},
        {"epoch letters", MAINNET, 5000, "many", {{0, 2048}}, {clamp + "2048"}},
        {"epoch beyond 64 bits", MAINNET, 5000, "99999999999999999999", {{0, 2048}}, {clamp + "2048"}},
        {"epoch 5000 caps at 8192", MAINNET, 5000, "5000", {{0, 5000}}, {}},
        {"epoch 16 caps the adaptive size", MAINNET, 0, "16", {{0, 16}, {2000000, 16}}, {clamp + "16"}},
        {"epoch 64 leaves 20", MAINNET, 0, "64", {{0, 64}, {2000000, 20}}, {clamp + "64"}},
    };
    for (const sync_case &c : cases)
    {
      std::ostringstream spec;
      // The network is written as a number because the child reads it back into an unsigned and
      // casts it to the enum.
      spec << unsigned(c.net) << " " << c.block_sync_size;
      for (const auto &s : c.sizes)
        spec << " " << s.first;
      std::string output;
      int code = -1;
      ASSERT_TRUE(test_child::run_hidden_test(
          "unit_cryptonote_node", "block_sync_size_child.DISABLED_prints_the_sizes_of_the_heights",
          {std::string(env_sync_case) + "=" + spec.str(),
           std::string("SEEDHASH_EPOCH_BLOCKS=") + (c.epoch_blocks ? c.epoch_blocks : "")},
          output, code))
          << c.name;
      ASSERT_EQ(0, code) << c.name << "\n" << output;
      // The child's output also holds gtest's own lines, so only lines that start with one of the
      // two prefixes are parsed. The offsets 5 and 8 are the lengths of those prefixes, with their
      // trailing space.
      std::vector<std::pair<uint64_t, size_t>> sizes;
      std::vector<std::string> warnings;
      std::istringstream lines(output);
      std::string line;
      while (std::getline(lines, line))
      {
        if (line.rfind("size ", 0) == 0)
        {
          std::istringstream l(line.substr(5));
          uint64_t h = 0;
          size_t n = 0;
          l >> h >> n;
          sizes.emplace_back(h, n);
        }
        else if (line.rfind("warning ", 0) == 0)
          warnings.push_back(line.substr(8));
      }
      // Whole vectors are compared, so a missing, extra or reordered line fails the case as surely
      // as a wrong size does.
      EXPECT_EQ(c.sizes, sizes) << c.name;
      // An empty expected list also matters: it requires that no warning was given at all. A list
      // of one shows that several clamped heights still warn just once.
      EXPECT_EQ(c.warnings, warnings) << c.name;
    }
  }
}
}  // namespace core_block_intake_test
}
