// The frame around a batch of incoming blocks over a real store: the opening
// and its wait for a store batch another thread holds, the closing's commit
// or abort, its sync rules per mode and threshold, the release of the pool
// on every way out, the drop of the compiled-in expectations far behind the
// chain, the work done ahead of a batch, the pool give-back of a refused
// block, the flush of listed pool transactions and the notifier lists. A
// child killed inside a batch shows the store keeps all of it or nothing.

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../blockchain_db/synthetic_chain.h"
#include "../common/log_records.h"
#include "chain_test_rig.h"
#include "common/pruning.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/block_utils.h"
#include "hex.h"
#include "platform/process.h"

namespace cryptonote
{
  // The tag merely names a specialisation of the access template for this test, so it needs no
  // definition.
  struct batches_access_tag;

  // Most accessors return references, so a test can set the chain's state between the opening and
  // the closing of a batch as well as read it.
  template <>
  struct blockchain_test_access<batches_access_tag>
  {
    using taken_txs = Blockchain::taken_txs;
    using taken_tx_record = Blockchain::taken_tx_record;

    static bool &batch_success(Blockchain &bc) { return bc.m_batch_success; }
    static uint64_t &sync_counter(Blockchain &bc) { return bc.m_sync_counter; }
    static uint64_t &bytes_to_sync(Blockchain &bc) { return bc.m_bytes_to_sync; }
    static uint64_t &sync_threshold(Blockchain &bc) { return bc.m_db_sync_threshold; }
    static bool &sync_on_blocks(Blockchain &bc) { return bc.m_db_sync_on_blocks; }
    static blockchain_db_sync_mode &sync_mode(Blockchain &bc) { return bc.m_db_sync_mode; }
    static uint64_t &window_height(Blockchain &bc) { return bc.m_timestamps_and_difficulties_height; }
    static bool &reset_window(Blockchain &bc) { return bc.m_reset_timestamps_and_difficulties_height; }
    static auto &longhash_table(Blockchain &bc) { return bc.m_block_longhash_table; }
    static auto &output_scan_table(Blockchain &bc) { return bc.m_output_scan_table; }
    static auto &hash_check(Blockchain &bc) { return bc.m_blocks_hash_check; }
    static std::atomic<bool> &cancelled(Blockchain &bc) { return bc.m_cancel; }
    static bool &template_valid(Blockchain &bc) { return bc.m_btc_valid; }
    static auto &block_notifiers(Blockchain &bc) { return bc.m_block_notifiers; }
    static auto &miner_notifiers(Blockchain &bc) { return bc.m_miner_notifiers; }
    static void start_async_syncs(Blockchain &bc) { bc.start_async_syncs(); }
    static void return_taken(Blockchain &bc, taken_txs &taken) { bc.return_taken_txs_to_pool(taken); }
    static bool chain_lock_is_free(Blockchain &bc)
    {
      // The try runs on another thread because a recursive lock would let its owner in again.
      // Waiting for the result keeps `bc` valid for the lambda.
      return std::async(std::launch::async, [&bc] {
               if (!bc.m_blockchain_lock.try_lock())
                 return false;
               bc.m_blockchain_lock.unlock();
               return true;
             })
          .get();
    }
  };
}

namespace
{
namespace blockchain_batches_test
{
namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::batches_access_tag>;
  using chain_test::recorded_pool;

  // Counts the syncs the chain asks for (not the one of closing), can fail
  // a commit the way LMDB does (the transaction is gone, the batch with it,
  // and the error goes up) and can fail the bulk output lookup.
  class counting_store : public cryptonote::BlockchainLMDB
  {
  public:
    // The counter belongs to the caller and is held by reference, so the count can still be read
    // after the chain has closed and dropped this store.
    counting_store(std::atomic<int> &syncs, bool batches) : BlockchainLMDB(batches), m_syncs(syncs) {}
    void sync() override
    {
      if (!m_closing)
        ++m_syncs;
      BlockchainLMDB::sync();
    }
    void close() override
    {
      // This has to be set before the base class closes, since a sync made during closing would
      // otherwise be counted.
      m_closing = true;
      BlockchainLMDB::close();
    }
    void batch_stop() override
    {
      if (fail_commit)
      {
        // The abort comes before the throw, so the caller's error handling meets a store with no
        // batch left open.
        BlockchainLMDB::batch_abort();
        throw cryptonote::DB_ERROR("injected commit failure");
      }
      BlockchainLMDB::batch_stop();
    }
    void get_output_key(const larch::span<const uint64_t> &amounts, const std::vector<uint64_t> &offsets,
                        std::vector<cryptonote::output_data_t> &outputs, bool allow_partial) const override
    {
      // Throwing ahead of the base call leaves `outputs` as the caller passed it.
      if (fail_lookup)
        throw cryptonote::DB_ERROR("injected lookup failure");
      BlockchainLMDB::get_output_key(amounts, offsets, outputs, allow_partial);
    }
    bool update_pruning() override
    {
      ++pruning_updates;
      // The base update runs even when a failure is injected; the flag changes the answer and not
      // the work.
      return BlockchainLMDB::update_pruning() && !fail_pruning_update;
    }
    bool fail_commit = false;
    bool fail_lookup = false;
    bool fail_pruning_update = false;
    int pruning_updates = 0;

  private:
    // Atomic because queued syncs may run on another thread than the test.
    std::atomic<int> &m_syncs;
    bool m_closing = false;
  };

  // No transactions beyond the one version 1 transfer of height 1.
  std::vector<db_test::chain_block> plain_chain(size_t n)
  {
    db_test::chain_shape shape;
    // Both limits are set beyond the heights used here, so neither version 2 transfers nor
    // repeated version 1 transfers appear.
    shape.v2_from = std::numeric_limits<uint64_t>::max();
    shape.v1_every = std::numeric_limits<uint64_t>::max();
    return db_test::make_chain(n, shape);
  }

  // Whether another thread can take the pool's lock now: the lock is
  // recursive, so this thread's own try would always succeed.
  bool pool_is_free()
  {
    return std::async(std::launch::async, [] {
             if (!recorded_pool().lock.try_lock())
               return false;
             recorded_pool().lock.unlock();
             return true;
           })
        .get();
  }

  // Counts whole lines that are equal to `line`; a line that merely contains it does not count.
  size_t count_of(const std::vector<std::string> &lines, const std::string &line)
  {
    return std::count(lines.begin(), lines.end(), line);
  }

  class blockchain_batches : public chain_test::chain_rig
  {
  protected:
    void make_counting_chain(bool batches = true)
    {
      // The old chain has to go before its folder is removed, as it may still hold the LMDB files
      // open. From here until the new store is assigned, `store` must not be used.
      node.reset();
      boost::filesystem::remove_all(root / "lmdb");
      std::unique_ptr<counting_store> db(new counting_store(syncs, batches));
      db->open((root / "lmdb").string(), cryptonote::db_fast);
      std::unique_ptr<cryptonote::HardFork> hf(new cryptonote::HardFork(*db, 1, 0, 0, 0, 1000, 80));
      hf->add_fork(1, 0, 0);
      hf->init();
      db->set_hard_fork(hf.get());
      // The chain receives the store below through release(), so this is a plain pointer without
      // ownership, good until the chain is closed.
      store = db.get();
      node.reset(new chain_test::chain_and_pool());
      cryptonote::blockchain_test_access<cryptonote::attach_tag>::attach(node->chain, db.release(), hf.release(),
                                                                             cryptonote::TESTNET);
      // The async mode posts its stores to a queue, which has to be running for those cases to be
      // counted.
      access::start_async_syncs(chain());
    }

    // Closes the chain after its queued syncs ran; the count is final then.
    int syncs_after_deinit()
    {
      chain().deinit();
      // Cleared so that no test reaches for the store after the chain has closed it.
      store = nullptr;
      return syncs.load();
    }

    // Lives in the fixture and so outlasts each chain; tests that build several chains and check
    // the count set it to 0 themselves.
    std::atomic<int> syncs{0};
    counting_store *store = nullptr;
  };

  TEST_F(blockchain_batches, the_sync_rules_by_mode_threshold_and_force)
  {
    struct case_t
    {
      const char *name;
      cryptonote::blockchain_db_sync_mode mode;
      bool on_blocks;
      uint64_t threshold;
      // `counter` and `bytes` are the state just before the closing, and the two `_after` fields
      // what it must leave behind. `stores` is the number of real syncs.
      uint64_t counter;
      uint64_t bytes;
      bool force;
      int stores;
      uint64_t counter_after;
      uint64_t bytes_after;
      bool threshold_met;
    };
    using cryptonote::db_async;
    using cryptonote::db_defaultsync;
    using cryptonote::db_nosync;
    using cryptonote::db_sync;
    // With threshold 5, four blocks leave the counters at 4 and 700, while five post a store and
    // set both to 0. In byte mode 999 of 1000 is too little even after 9 blocks. A forced sync
    // zeroes the block counter alone and keeps the 700 bytes. A counter of 0 stores nothing,
    // forced or not.
    const case_t cases[] = {
        {"async at the block threshold posts one store", db_async, true, 5, 5, 700, false, 1, 0, 0, true},
        {"async past the block threshold", db_async, true, 5, 9, 700, false, 1, 0, 0, true},
        {"async below the block threshold", db_async, true, 5, 4, 700, false, 0, 4, 700, false},
        {"sync stores at once and leaves the counters", db_sync, true, 5, 5, 700, false, 1, 5, 700, true},
        {"nosync at the threshold does nothing", db_nosync, true, 5, 5, 700, false, 0, 5, 700, true},
        {"defaultsync at the threshold does nothing", db_defaultsync, true, 5, 5, 700, false, 0, 5, 700, true},
        {"async at the byte threshold", db_async, false, 1000, 1, 1000, false, 1, 0, 0, true},
        {"async below the byte threshold", db_async, false, 1000, 9, 999, false, 0, 9, 999, false},
        {"threshold 0 never syncs by itself", db_async, true, 0, 100, 100000, false, 0, 100, 100000, false},
        {"threshold 0 with a forced sync", db_async, true, 0, 3, 700, true, 1, 0, 700, false},
        {"a forced sync below the threshold", db_sync, true, 5, 1, 700, true, 1, 0, 700, false},
        {"a forced sync in nosync only zeroes the counter", db_nosync, true, 5, 3, 700, true, 0, 0, 700, false},
        {"a forced sync at counter 0 stores nothing", db_async, true, 5, 0, 700, true, 0, 0, 700, false},
        {"counter 0 at the byte threshold", db_async, false, 1000, 0, 5000, false, 0, 0, 5000, false},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      syncs = 0;
      make_counting_chain();
      cryptonote::Blockchain &bc = chain();
      common_test::log_records logs("blockchain:DEBUG", {"blockchain"});
      bc.prepare_handle_single_incoming_block(100);
      // The opening adds the size it is given to the byte count, so the row's values are written
      // after it and not before.
      EXPECT_EQ(100u, access::bytes_to_sync(bc));
      access::sync_mode(bc) = c.mode;
      access::sync_on_blocks(bc) = c.on_blocks;
      access::sync_threshold(bc) = c.threshold;
      access::sync_counter(bc) = c.counter;
      access::bytes_to_sync(bc) = c.bytes;
      ASSERT_TRUE(bc.cleanup_handle_incoming_blocks(c.force));
      EXPECT_EQ(c.counter_after, access::sync_counter(bc));
      EXPECT_EQ(c.bytes_after, access::bytes_to_sync(bc));
      EXPECT_EQ(c.threshold_met ? 1u : 0u, count_of(logs.messages("blockchain"), "Sync threshold met, syncing"));
      // The count is read only after deinit, since an async store may still be queued when the
      // closing returns.
      EXPECT_EQ(c.stores, syncs_after_deinit());
    }
  }

  TEST_F(blockchain_batches, commit_or_abort_and_the_difficulty_window_cache)
  {
    const std::vector<db_test::chain_block> blocks = plain_chain(1);
    for (const bool success : {true, false})
    {
      SCOPED_TRACE(success ? "committed" : "aborted");
      syncs = 0;
      make_counting_chain();
      cryptonote::Blockchain &bc = chain();
      bc.prepare_handle_single_incoming_block(blocks[0].blk.second.size());
      EXPECT_EQ((std::vector<std::string>{"lock"}), recorded_pool().calls);
      EXPECT_FALSE(pool_is_free());
      EXPECT_TRUE(access::chain_lock_is_free(bc)) << "only the pool stays locked between opening and closing";
      // The block goes straight into the store, inside the open batch, so its height afterwards
      // shows whether the batch was kept.
      db_test::add_chain_block(db(), blocks[0]);
      // The closing commits or aborts by this flag, which the test sets in place of the block
      // handling.
      access::batch_success(bc) = success;
      access::window_height(bc) = 7;
      access::reset_window(bc) = true;
      // One block against a threshold of 1 in sync mode makes a store due, and the count of 1
      // below holds for the aborted batch too.
      access::sync_counter(bc) = 1;
      access::sync_threshold(bc) = 1;
      access::sync_mode(bc) = cryptonote::db_sync;
      access::longhash_table(bc)[crypto::hash{}] = crypto::hash{};
      // Indexing alone creates an entry, so both tables have something to lose.
      access::output_scan_table(bc)[crypto::hash{}];
      EXPECT_TRUE(bc.cleanup_handle_incoming_blocks(false));
      EXPECT_EQ(success ? 1u : 0u, db().height());
      // A commit carries out the requested reset: 7 becomes 0 and the request is cleared. After an
      // abort the chain has not changed, so the cached height and the request both stay.
      EXPECT_EQ(success ? 0u : 7u, access::window_height(bc));
      EXPECT_EQ(!success, access::reset_window(bc));
      EXPECT_TRUE(access::longhash_table(bc).empty());
      EXPECT_TRUE(access::output_scan_table(bc).empty());
      // An abort drops what the batch's blocks had done to the pool's
      // records, and the pool indexes the store's records again.
      const std::vector<std::string> expected_calls =
          success ? std::vector<std::string>{"lock", "unlock", "lock", "unlock"}
                  : std::vector<std::string>{"lock", "reload_from_store", "unlock", "lock", "unlock"};
      EXPECT_EQ(expected_calls, recorded_pool().calls)
          << "the pruning update takes the pool again after the batch released it";
      EXPECT_TRUE(pool_is_free());
      EXPECT_EQ(1, syncs_after_deinit());
      // The recorded pool is shared by both passes, and calls left over from the first would spoil
      // the second's exact list.
      recorded_pool().reset();
    }
  }

  TEST_F(blockchain_batches, a_failed_commit_is_reported_and_still_releases_everything)
  {
    make_counting_chain();
    cryptonote::Blockchain &bc = chain();
    common_test::log_records logs("blockchain:ERROR", {"blockchain"});
    bc.prepare_handle_single_incoming_block(100);
    db_test::add_chain_block(db(), plain_chain(1)[0]);
    // Set after the opening, so that the failure hits the commit at the closing.
    store->fail_commit = true;
    access::window_height(bc) = 7;
    access::reset_window(bc) = true;
    // With three blocks counted and a forced closing, a sync would be due if the commit had
    // worked.
    access::sync_counter(bc) = 3;
    access::longhash_table(bc)[crypto::hash{}] = crypto::hash{};
    EXPECT_FALSE(bc.cleanup_handle_incoming_blocks(true));
    EXPECT_EQ((std::vector<std::string>{"Exception in cleanup_handle_incoming_blocks: injected commit failure"}),
              logs.messages("blockchain"));
    // The added block is gone with the aborted transaction.
    EXPECT_EQ(0u, db().height());
    EXPECT_EQ(7u, access::window_height(bc));
    EXPECT_TRUE(access::reset_window(bc));
    EXPECT_EQ(3u, access::sync_counter(bc)) << "no sync follows a failed commit, forced or not";
    EXPECT_TRUE(access::longhash_table(bc).empty());
    EXPECT_TRUE(pool_is_free());
    EXPECT_EQ(0, syncs_after_deinit());
  }

  TEST_F(blockchain_batches, the_compiled_in_hashes_go_once_4096_blocks_past_them)
  {
    // One block more than is stored at first; the last one is kept back to cross the limit in the
    // second frame.
    const std::vector<db_test::chain_block> blocks = plain_chain(4098);
    make_counting_chain();
    cryptonote::Blockchain &bc = chain();
    ASSERT_TRUE(db().batch_start(4097, 0));
    for (size_t h = 0; h < 4097; ++h)
      db_test::add_chain_block(db(), blocks[h]);
    db().batch_stop();
    // One expected hash puts the limit at 1 + 4096 = 4097. The store is at exactly that height
    // now, and the list must go only above it.
    access::hash_check(bc).resize(1);
    // A threshold of 0 keeps automatic syncs out of this test.
    access::sync_threshold(bc) = 0;

    common_test::log_records logs("blockchain:INFO", {"blockchain"});
    bc.prepare_handle_single_incoming_block(100);
    ASSERT_TRUE(bc.cleanup_handle_incoming_blocks(false));
    EXPECT_EQ(1u, access::hash_check(bc).size()) << "height 4097 is size + 4096";
    EXPECT_EQ(0u, count_of(logs.messages("blockchain"), "Dumping block hashes, we're now 4k past 1"));

    bc.prepare_handle_single_incoming_block(100);
    // This lifts the height to 4098, the first value past the limit.
    db_test::add_chain_block(db(), blocks[4097]);
    ASSERT_TRUE(bc.cleanup_handle_incoming_blocks(false));
    EXPECT_EQ(4098u, db().height());
    EXPECT_TRUE(access::hash_check(bc).empty());
    // A capacity of 0 shows that the memory was given back, which clearing the list alone would
    // not do.
    EXPECT_EQ(0u, access::hash_check(bc).capacity());
    EXPECT_EQ(1u, count_of(logs.messages("blockchain"), "Dumping block hashes, we're now 4k past 1"));
  }

  // Every closing updates the store's pruning, whether the store has a seed
  // or not, and whether the chain or an earlier run gave it one; the update
  // answers what the store answers, each time.
  TEST_F(blockchain_batches, the_pruning_update_reaches_the_store_on_every_closing)
  {
    const uint32_t seed = tools::make_pruning_seed(2, tools::PRUNING_LOG_STRIPES);
    // One pass prunes the store directly, behind the chain's back; the other lets the chain do it
    // later, after the first frames.
    for (const bool pruned_before : {false, true})
    {
      SCOPED_TRACE(pruned_before ? "pruned before the chain saw it" : "pruned by the chain");
      make_counting_chain();
      cryptonote::Blockchain &bc = chain();
      const std::vector<db_test::chain_block> blocks = plain_chain(3);
      ASSERT_TRUE(db().batch_start(3, 0));
      for (const db_test::chain_block &b : blocks)
        db_test::add_chain_block(db(), b);
      db().batch_stop();
      if (pruned_before)
      {
        ASSERT_TRUE(db().prune_blockchain(seed));
      }
      // An ASSERT inside the lambda leaves the lambda only, so the counts checked after each call
      // also catch frames that were cut short.
      auto frames = [&bc](int n) {
        for (int i = 0; i < n; ++i)
        {
          bc.prepare_handle_single_incoming_block(100);
          ASSERT_TRUE(bc.cleanup_handle_incoming_blocks(false));
        }
      };
      frames(3);
      EXPECT_EQ(3, store->pruning_updates);
      // The answer changes from failure to success and back, so a remembered result would be
      // caught.
      for (const bool fails : {true, false, true})
      {
        store->fail_pruning_update = fails;
        EXPECT_EQ(!fails, bc.update_blockchain_pruning());
      }
      store->fail_pruning_update = false;
      // Three closings and three direct calls make six.
      EXPECT_EQ(6, store->pruning_updates);
      if (!pruned_before)
      {
        ASSERT_TRUE(bc.prune_blockchain(seed));
      }
      ASSERT_EQ(seed, db().get_blockchain_pruning_seed());
      // Starts again from 0, so that the two frames below are counted apart from whatever the
      // pruning itself did.
      store->pruning_updates = 0;
      frames(2);
      EXPECT_EQ(2, store->pruning_updates);
      EXPECT_TRUE(pool_is_free());
      syncs_after_deinit();
      recorded_pool().reset();
    }
  }

  // The one test that sleeps: the opening's second try comes after its
  // 1000 ms wait. Nothing here depends on how long that takes.
  TEST_F(blockchain_batches, the_opening_waits_for_a_batch_another_thread_holds)
  {
    make_counting_chain();
    cryptonote::Blockchain &bc = chain();
    std::atomic<bool> held{false};
    // A plain bool will do, because it is read after join(), which orders the holder's write
    // before the read.
    bool stopped = false;
    std::thread holder([&] {
      held = db().batch_start(1, 0);
      if (!held)
        return;
      // The opening records the pool's release before it lets the lock go;
      // the batch ends under the pool's lock, so its retry sees it ended.
      for (;;)
      {
        {
          // The guard sits in its own block so that the lock is free again before the yield; held
          // any longer, it would keep the opening from taking the pool back.
          std::lock_guard<std::recursive_mutex> guard(recorded_pool().lock);
          if (count_of(recorded_pool().calls, "unlock") > 0)
          {
            // The batch ends on the thread that began it, because LMDB ties a write transaction to
            // its thread.
            db().batch_stop();
            stopped = true;
            return;
          }
        }
        std::this_thread::yield();
      }
    });
    // The opening must not start before the batch is held, or its first try would succeed and
    // there would be no wait to test.
    while (!held)
      std::this_thread::yield();
    bc.prepare_handle_single_incoming_block(100);
    holder.join();
    EXPECT_TRUE(stopped);
    // The first lock belongs to the failed try, the unlock to the wait, and the second lock to the
    // try that succeeds and keeps the pool.
    EXPECT_EQ((std::vector<std::string>{"lock", "unlock", "lock"}), recorded_pool().calls);
    EXPECT_TRUE(access::batch_success(bc));
    // The batch won after the wait must work like one obtained at once, up to its commit.
    db_test::add_chain_block(db(), plain_chain(1)[0]);
    EXPECT_TRUE(bc.cleanup_handle_incoming_blocks(false));
    EXPECT_EQ(1u, db().height());
    EXPECT_TRUE(pool_is_free());
  }

  TEST_F(blockchain_batches, the_opening_releases_both_locks_when_the_store_throws)
  {
    make_counting_chain(false); // a store without batches refuses by throwing
    cryptonote::Blockchain &bc = chain();
    EXPECT_THROW(bc.prepare_handle_single_incoming_block(100), cryptonote::DB_ERROR);
    // The opening takes the pool before it asks the store, so a throw has to undo that, or later
    // users of the pool would block.
    EXPECT_EQ((std::vector<std::string>{"lock", "unlock"}), recorded_pool().calls);
    EXPECT_TRUE(pool_is_free());
    EXPECT_TRUE(access::chain_lock_is_free(bc));
  }

  // Cryptonight variant 4 hashes the height in: one id at two heights has
  // two proof-of-work hashes, so the map shows which one it kept.
  TEST_F(blockchain_batches, longhash_worker_keeps_the_first_hash_of_an_id_and_stops_on_cancel)
  {
    make_chain();
    cryptonote::Blockchain &bc = chain();
    std::vector<cryptonote::block> blocks = {plain_chain(3)[1].blk.first, plain_chain(3)[2].blk.first};
    // The version is part of the hashed header, so the ids further down are computed after this
    // change.
    for (cryptonote::block &b : blocks)
      b.major_version = b.minor_version = 10;
    // The first block appears again as the third entry. Counting from height 100, the copy stands
    // for 102 and would get a different hash if it were stored.
    blocks.push_back(blocks[0]);
    auto expected = [](const cryptonote::block &b, uint64_t height) {
      const cryptonote::blobdata blob = cryptonote::get_block_hashing_blob(b);
      crypto::hash h;
      crypto::cn_slow_hash(blob.data(), blob.size(), h, 4, height);
      return h;
    };
    const crypto::hash id0 = cryptonote::get_block_hash_value(blocks[0]);
    const crypto::hash id1 = cryptonote::get_block_hash_value(blocks[1]);
    // Guards the test itself: were the two hashes equal, the map could not show which of them was
    // kept.
    ASSERT_NE(expected(blocks[0], 100), expected(blocks[0], 102));

    std::unordered_map<crypto::hash, crypto::hash> map;
    bc.longhash_worker(100, larch::span<const cryptonote::block>(blocks.data(), blocks.size()), map);
    // Three blocks but two ids, so two entries.
    EXPECT_EQ(2u, map.size());
    EXPECT_EQ(expected(blocks[0], 100), map[id0]);
    EXPECT_EQ(expected(blocks[1], 101), map[id1]);

    // An id the map has already keeps its hash.
    std::unordered_map<crypto::hash, crypto::hash> prefilled = {{id1, crypto::hash{}}};
    // The zero hash stored beforehand under `id1` is a marker that recomputing would overwrite,
    // while the missing `id0` is still filled in.
    bc.longhash_worker(100, larch::span<const cryptonote::block>(blocks.data(), blocks.size()), prefilled);
    EXPECT_EQ(crypto::hash{}, prefilled[id1]);
    EXPECT_EQ(expected(blocks[0], 100), prefilled[id0]);

    // Comes last because the flag stays set on this chain and would stop the earlier calls too.
    access::cancelled(bc) = true;
    std::unordered_map<crypto::hash, crypto::hash> cancelled;
    bc.longhash_worker(100, larch::span<const cryptonote::block>(blocks.data(), blocks.size()), cancelled);
    EXPECT_TRUE(cancelled.empty());
  }

  TEST_F(blockchain_batches, output_scan_worker_answers_as_the_store_does)
  {
    make_counting_chain();
    const std::vector<db_test::chain_block> blocks = plain_chain(4);
    ASSERT_TRUE(db().batch_start(4, 0));
    for (const db_test::chain_block &b : blocks)
      db_test::add_chain_block(db(), b);
    db().batch_stop();
    // Height 1's transfer has two outputs of amounts 10 or 20; miner
    // outputs carry (height + 1) * 1000, one each.
    for (const uint64_t amount : {uint64_t(1000), uint64_t(3000)})
    {
      // The amounts 1000 and 3000 belong to the miner outputs of heights 0 and 2, so index 0 is
      // the one entry of each.
      std::vector<cryptonote::output_data_t> outputs;
      chain().output_scan_worker(amount, {0}, outputs);
      ASSERT_EQ(1u, outputs.size());
      EXPECT_EQ(db().get_output_key(amount, 0).pubkey, outputs[0].pubkey);
    }
    // Partial results: what was found before the missing index stays.
    common_test::log_records logs("verify:ERROR", {"verify"});
    std::vector<cryptonote::output_data_t> outputs;
    // Amount 2000 has index 0 but no index 5, so one key comes back. A missing index is no error
    // here, hence the empty log.
    chain().output_scan_worker(2000, {0, 5}, outputs);
    EXPECT_EQ(1u, outputs.size());
    EXPECT_TRUE(logs.messages("verify").empty());

    // A lookup that throws is different: the worker catches the exception and logs it, and the
    // caller does not see it.
    store->fail_lookup = true;
    outputs.clear();
    chain().output_scan_worker(2000, {0}, outputs);
    EXPECT_EQ((std::vector<std::string>{"EXCEPTION: injected lookup failure"}), logs.messages("verify"));
  }

  // Differs in the first byte alone, which is enough to tell the few ids of a test apart.
  crypto::hash id_of(uint8_t n)
  {
    crypto::hash h{};
    h.data[0] = n;
    return h;
  }

  // Builds a hash in the form the log lines show it, hex between angle brackets.
  std::string bracketed(const crypto::hash &h) { return "<" + larch::to_hex::string(larch::as_byte_span(h)) + ">"; }

  TEST_F(blockchain_batches, the_give_back_returns_only_what_the_pool_supplied)
  {
    make_chain();
    common_test::log_records logs("blockchain:ERROR", {"blockchain"});
    access::taken_txs taken;
    taken.hf_version = 16;
    for (uint8_t i = 1; i <= 4; ++i)
    {
      taken.txs.emplace_back(cryptonote::transaction{}, cryptonote::blobdata(i, 'b'));
      // The first field says whether the pool supplied the transaction. It is false for number 2
      // alone, so that one must not be handed back.
      taken.txs_meta.push_back({i != 2, uint64_t(1000) * i, id_of(i)});
    }
    // The pool turns number 3 down but still records the attempt, so three calls are expected and
    // number 4 shows that the loop went on.
    recorded_pool().refused = {id_of(3)};
    access::return_taken(chain(), taken);
    const auto &added = recorded_pool().added;
    ASSERT_EQ(3u, added.size());
    const uint8_t ids[] = {1, 3, 4};
    for (size_t i = 0; i < added.size(); ++i)
    {
      SCOPED_TRACE(i);
      EXPECT_EQ(id_of(ids[i]), added[i].id);
      // The weight comes from the stored record, 1000 times the number, and is not worked out
      // again from the blob of 1 to 4 bytes.
      EXPECT_EQ(1000u * ids[i], added[i].weight);
      EXPECT_EQ(cryptonote::relay_method::block, added[i].relay);
      EXPECT_TRUE(added[i].relayed);
      EXPECT_EQ(16, added[i].version);
      EXPECT_EQ(16, added[i].checked_version);
      EXPECT_TRUE(added[i].clean_context);
    }
    EXPECT_EQ((std::vector<std::string>{"Failed to return taken transaction with hash: " + bracketed(id_of(3)) +
                                        " to tx_pool"}),
              logs.messages("blockchain"));

    // Lists out of step return nothing.
    recorded_pool().reset();
    // Four transactions now face three records, and without a sure pairing the give-back must
    // leave the pool alone.
    taken.txs_meta.pop_back();
    access::return_taken(chain(), taken);
    EXPECT_TRUE(recorded_pool().added.empty());
    EXPECT_EQ((std::vector<std::string>{"BUG: txs_meta and txs not matching size!!!"}), logs.messages("blockchain"));
  }

  TEST_F(blockchain_batches, flushing_takes_listed_pool_transactions_out)
  {
    make_chain();
    common_test::log_records logs("blockchain:INFO", {"blockchain"});
    // Number 2 is missing from the pool on purpose.
    recorded_pool().held = {id_of(1), id_of(3)};
    EXPECT_TRUE(chain().flush_txes_from_pool({id_of(1), id_of(2), id_of(3)})) << "an absent hash is no error";
    EXPECT_EQ((std::vector<crypto::hash>{id_of(1), id_of(3)}), recorded_pool().taken);
    // The lock comes first and the unlock last, so the whole list is handled under one hold of the
    // pool.
    EXPECT_EQ("lock", recorded_pool().calls.front());
    EXPECT_EQ("unlock", recorded_pool().calls.back());
    std::vector<std::string> expected;
    for (uint8_t i = 1; i <= 3; ++i)
      expected.push_back("Removing txid " + bracketed(id_of(i)) + " from the pool");
    // The removal is announced before the pool is asked, so the absent number 2 has a line as
    // well. Reading the messages also uses them up: the next check lists new lines alone.
    EXPECT_EQ(expected, logs.messages("blockchain"));

    // A refusal makes the overall answer false but does not stop the flush; number 3 still gets
    // its turn.
    recorded_pool().refused = {id_of(1)};
    EXPECT_FALSE(chain().flush_txes_from_pool({id_of(1), id_of(3)}));
    EXPECT_EQ((std::vector<std::string>{"Removing txid " + bracketed(id_of(1)) + " from the pool",
                                        "Failed to remove txid " + bracketed(id_of(1)) + " from the pool",
                                        "Removing txid " + bracketed(id_of(3)) + " from the pool"}),
              logs.messages("blockchain"));
    EXPECT_TRUE(pool_is_free());
  }

  TEST_F(blockchain_batches, the_template_switch_and_the_notifier_lists)
  {
    make_chain();
    cryptonote::Blockchain &bc = chain();
    common_test::log_records logs("blockchain:DEBUG", {"blockchain"});
    access::template_valid(bc) = true;
    bc.invalidate_block_template_cache();
    EXPECT_FALSE(access::template_valid(bc));
    EXPECT_EQ(1u, count_of(logs.messages("blockchain"), "Invalidating block template cache"));

    std::vector<int> called;
    // Empty notifiers are mixed in at the front and in the middle. They must be dropped when
    // added, leaving two that are called in the order they came.
    bc.add_block_notify(cryptonote::Blockchain::block_notifier());
    bc.add_block_notify([&called](uint64_t, larch::span<const cryptonote::block>) { called.push_back(1); });
    bc.add_block_notify(cryptonote::Blockchain::block_notifier());
    bc.add_block_notify([&called](uint64_t, larch::span<const cryptonote::block>) { called.push_back(2); });
    ASSERT_EQ(2u, access::block_notifiers(bc).size());
    for (auto &n : access::block_notifiers(bc))
      n(0, {});
    EXPECT_EQ((std::vector<int>{1, 2}), called);

    bc.add_miner_notify(cryptonote::Blockchain::miner_notifier());
    EXPECT_TRUE(access::miner_notifiers(bc).empty());
    bc.add_miner_notify([](uint8_t, uint64_t, const crypto::hash &, const crypto::hash &, cryptonote::difficulty_type,
                           uint64_t, uint64_t, const std::vector<cryptonote::tx_block_template_backlog_entry> &) {});
    EXPECT_EQ(1u, access::miner_notifiers(bc).size());
  }

  // ---- a batch killed with its process -------------------------------------

  struct child_args
  {
    const char *folder;
    int mode; // 0: die with the batch open; 1: die after a failed batch's clean-up; 2: die after a commit
  };

  // Runs in the forked child and is meant to end by the signal. A returned value means that
  // something went wrong: 4 for a refused closing, 3 for an exception or a child that outlived the
  // signal.
  int batch_child(void *context)
  {
    const child_args &a = *static_cast<child_args *>(context);
    try
    {
      std::unique_ptr<cryptonote::BlockchainDB> db(cryptonote::new_db());
      db->open(a.folder, 0);
      std::unique_ptr<cryptonote::HardFork> hf(new cryptonote::HardFork(*db, 1, 0, 0, 0, 1000, 80));
      hf->add_fork(1, 0, 0);
      hf->init();
      db->set_hard_fork(hf.get());
      // Taken before release() empties the unique_ptr, so the blocks can still be added to the
      // store that the chain now holds.
      cryptonote::BlockchainDB &store = *db;
      chain_test::chain_and_pool node;
      cryptonote::blockchain_test_access<cryptonote::attach_tag>::attach(node.chain, db.release(), hf.release(),
                                                                             cryptonote::TESTNET);
      const std::vector<db_test::chain_block> blocks = plain_chain(5);
      node.chain.prepare_handle_single_incoming_block(3000);
      // Heights 2 to 4 continue the two blocks the parent has stored.
      for (size_t h = 2; h < 5; ++h)
        db_test::add_chain_block(store, blocks[h]);
      if (a.mode == 1)
        access::batch_success(node.chain) = false;
      // Mode 0 skips the closing, so the process dies with three blocks in an uncommitted batch.
      if (a.mode != 0 && !node.chain.cleanup_handle_incoming_blocks(false))
        return 4;
      // SIGKILL cannot be caught, so no destructor runs and the store is not closed; what the next
      // open finds is what had reached the file.
      std::raise(SIGKILL);
    }
    catch (...)
    {
    }
    return 3;
  }

  TEST_F(blockchain_batches, a_batch_killed_with_its_process_is_kept_whole_or_not_at_all)
  {
    // Parent and child each build this chain, and comparing the top id works because both builds
    // give the same blocks.
    const std::vector<db_test::chain_block> blocks = plain_chain(5);
    const std::string folder = (root / "lmdb").string();
    {
      std::unique_ptr<cryptonote::BlockchainDB> db(cryptonote::new_db());
      db->open(folder, 0);
      cryptonote::HardFork hf(*db, 1, 0, 0, 0, 1000, 80);
      hf.add_fork(1, 0, 0);
      hf.init();
      db->set_hard_fork(&hf);
      ASSERT_TRUE(db->batch_start(2, 0));
      for (size_t h = 0; h < 2; ++h)
        db_test::add_chain_block(*db, blocks[h]);
      db->batch_stop();
      // Closed before the first fork, because an open LMDB environment must not be used across
      // one.
      db->close();
    }
    struct case_t
    {
      int mode;
      uint64_t height;
    };
    // The order matters, as the cases share one folder. Modes 0 and 1 must leave the height at 2,
    // which is where the child of the next case starts adding, while mode 2 moves it to 5 and so
    // has to be last.
    for (const case_t c : {case_t{0, 2}, case_t{1, 2}, case_t{2, 5}})
    {
      SCOPED_TRACE(c.mode);
      child_args args{folder.c_str(), c.mode};
      // A child ended by a signal is reported as 128 plus its number, 137 for SIGKILL, which sets
      // it apart from the returned 3 and 4.
      EXPECT_EQ(128 + SIGKILL, platform::run_in_forked_child(batch_child, &args));
      std::unique_ptr<cryptonote::BlockchainDB> db(cryptonote::new_db());
      db->open(folder, 0);
      ASSERT_TRUE(db->is_open());
      EXPECT_EQ(c.height, db->height());
      // The top id is checked besides the height, since the right number of blocks could still end
      // in the wrong one.
      EXPECT_EQ(blocks[c.height - 1].id, db->top_block_hash());
      // The parent lets go of the store before the next child opens the same folder.
      db->close();
    }
  }
}
}  // namespace blockchain_batches_test
}
