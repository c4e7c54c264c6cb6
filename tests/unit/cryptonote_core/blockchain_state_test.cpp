// The chain object's own state: what a new object holds, the store's sync
// policy, syncing the store and shutting down, over a real LMDB store that
// records what the chain asked of it.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../blockchain_db/synthetic_chain.h"
#include "../common/log_records.h"
#include "chain_test_rig.h"

namespace cryptonote
{
  // These tests drive a chain through its public calls and a few accessors, then compare its
  // fields, the calls its store received and the lines it logged with exact expected values. The
  // chain is handed a store that passes work on to a real LMDB database while writing what
  // happened into a record owned by the fixture, so results can be read even after the store is
  // deleted. Fields are compared as one list of text, so an unexpected change in a listed field
  // fails a test. A test that needs a store builds its chain first and sets failure switches in
  // the record before making the call under test.
  struct state_tag;

  // The specialisation is selected by the tag, which keeps these accessors apart from those of
  // other tags, such as the attach_tag one used by the fixture.
  template <>
  struct blockchain_test_access<state_tag>
  {
    // The fields a new object sets, as "name=value".
    static std::vector<std::string> describe(const Blockchain &bc)
    {
      // Pointers are reported as set or not, containers by their size, and the two hash fields by
      // whether they equal null_hash, so "true" there means that no hash is held yet.
      auto b = [](bool v) { return std::string(v ? "true" : "false"); };
      auto u = [](uint64_t v) { return std::to_string(v); };
      // The order matters: the result is compared element by element with new_object, so a field
      // added here needs its entry at the same position there.
      return {
          "m_db=" + b(bc.m_db != nullptr),
          "m_current_cumulative_block_weight_limit=" + u(bc.m_current_cumulative_block_weight_limit),
          "m_current_cumulative_block_weight_median=" + u(bc.m_current_cumulative_block_weight_median),
          "m_blocks_hash_of_hashes=" + u(bc.m_blocks_hash_of_hashes.size()),
          "m_blocks_hash_check=" + u(bc.m_blocks_hash_check.size()),
          "m_db_sync_mode=" + u(bc.m_db_sync_mode),
          "m_fast_sync=" + b(bc.m_fast_sync),
          "m_show_time_stats=" + b(bc.m_show_time_stats),
          "m_db_default_sync=" + b(bc.m_db_default_sync),
          "m_db_sync_on_blocks=" + b(bc.m_db_sync_on_blocks),
          "m_db_sync_threshold=" + u(bc.m_db_sync_threshold),
          "m_max_prepare_blocks_threads=" + u(bc.m_max_prepare_blocks_threads),
          "m_sync_counter=" + u(bc.m_sync_counter),
          "m_bytes_to_sync=" + u(bc.m_bytes_to_sync),
          "m_timestamps_and_difficulties_height=" + u(bc.m_timestamps_and_difficulties_height),
          "m_reset_timestamps_and_difficulties_height=" + b(bc.m_reset_timestamps_and_difficulties_height),
          "m_long_term_block_weights_window=" + u(bc.m_long_term_block_weights_window),
          "m_long_term_effective_median_block_weight=" + u(bc.m_long_term_effective_median_block_weight),
          "m_long_term_block_weights_cache_tip_hash=" + b(bc.m_long_term_block_weights_cache_tip_hash == crypto::null_hash),
          "m_long_term_block_weights_cache_rolling_median=" + u(bc.m_long_term_block_weights_cache_rolling_median.size()),
          "m_difficulty_for_next_block_top_hash=" + b(bc.m_difficulty_for_next_block_top_hash == crypto::null_hash),
          "m_difficulty_for_next_block=" + u(static_cast<uint64_t>(bc.m_difficulty_for_next_block)),
          "m_invalid_blocks=" + u(bc.m_invalid_blocks.size()),
          "m_enforce_dns_checkpoints=" + b(bc.m_enforce_dns_checkpoints),
          "m_hardfork=" + b(bc.m_hardfork != nullptr),
          "m_fixed_difficulty=" + u(static_cast<uint64_t>(bc.m_fixed_difficulty)),
          "m_cancel=" + b(bc.m_cancel),
          "m_btc_include_unrelayed=" + b(bc.m_btc_include_unrelayed),
          "m_btc_valid=" + b(bc.m_btc_valid),
          "m_batch_success=" + b(bc.m_batch_success),
          "m_prepare_height=" + u(bc.m_prepare_height),
      };
    }

    static blockchain_db_sync_mode sync_mode(const Blockchain &bc) { return bc.m_db_sync_mode; }
    static bool default_sync(const Blockchain &bc) { return bc.m_db_default_sync; }
    // Returned by mutable reference so that a test can set the number of groups directly, without
    // loading any hashes.
    static std::vector<std::pair<crypto::hash, crypto::hash>> &hash_of_hashes(Blockchain &bc)
    {
      return bc.m_blocks_hash_of_hashes;
    }
    static std::unordered_map<crypto::hash, Blockchain::block_extended_info> &invalid_blocks(Blockchain &bc)
    {
      return bc.m_invalid_blocks;
    }
    static void start_async_syncs(Blockchain &bc) { bc.start_async_syncs(); }
    static void post_store_blockchain(Blockchain &bc) { bc.post_store_blockchain(); }
  };
}

namespace
{
namespace blockchain_state_test
{
namespace
{
  using namespace cryptonote;
  using access = blockchain_test_access<state_tag>;

  // What the chain asked of its store. It outlives the store, which the
  // chain deletes.
  struct store_record
  {
    // Calls in the order they arrive; a sync is entered before it is made to fail, so failed ones
    // appear too.
    std::vector<std::string> calls;
    // 0: sync succeeds; 1: it throws a std::exception; 2: something else.
    int sync_failure = 0;
    // The throw comes after the real close has finished, so the database itself is shut even when
    // the chain sees a failure.
    bool close_throws = false;
    // Overwritten by each recorded sync, so it describes the latest one only.
    bool sync_lock_held_by_caller = false;
    bool deleted = false;
  };

  class recording_store : public BlockchainLMDB
  {
  public:
    explicit recording_store(store_record &record) : m_record(record) {}
    ~recording_store() override { m_record.deleted = true; }

    void sync() override
    {
      // Once close has begun, a sync goes straight to the base class. Otherwise a sync made as
      // part of closing would show up as an extra "sync" after "close" and break the exact lists
      // the tests expect.
      if (m_closing)
        return BlockchainLMDB::sync();
      // The probe needs a thread of its own, which std::launch::async guarantees: a lock that its
      // owner may take again would look free from the calling thread. Waiting in get() finishes
      // the probe before the sync goes on. With the lock held, try_lock gives false and the flag
      // becomes true.
      m_record.calls.push_back("sync");
      // Another thread must not get the lock while the chain syncs.
      m_record.sync_lock_held_by_caller = !std::async(std::launch::async, [this] {
                                             // This must not block: the caller waits for this
                                             // thread while holding the lock, so a plain lock()
                                             // here would hang both.
                                             const bool got = m_sync_lock.try_lock();
                                             // A lock that was obtained has to be given back by
                                             // the same thread, or later syncs could not take it.
                                             if (got)
                                               m_sync_lock.unlock();
                                             return got;
                                           }).get();
      if (m_record.sync_failure == 1)
        throw DB_ERROR("disk is gone");
      // An int is not derived from std::exception, so only a catch-all handler in the chain can
      // see it.
      if (m_record.sync_failure == 2)
        throw 7;
      BlockchainLMDB::sync();
    }

    void safesyncmode(const bool onoff) override
    {
      m_record.calls.push_back(std::string("safesyncmode ") + (onoff ? "true" : "false"));
      BlockchainLMDB::safesyncmode(onoff);
    }

    void close() override
    {
      m_record.calls.push_back("close");
      // Set before the base close runs, so that syncs made during it are already left out of the
      // record.
      m_closing = true;
      BlockchainLMDB::close();
      if (m_record.close_throws)
        throw std::runtime_error("lock file is gone");
    }

  private:
    store_record &m_record;
    bool m_closing = false;
  };

  class chain_state : public chain_test::chain_rig
  {
  protected:
    // A chain over a recording store of `blocks` synthetic blocks.
    void make_recorded_chain(uint64_t blocks = 0)
    {
      // The old node is dropped first because the new store opens the same directory, and LMDB
      // does not allow one environment to be opened twice in a process.
      node.reset();
      std::unique_ptr<recording_store> db(new recording_store(record));
      db->open((root / "lmdb").string(), db_fast);
      // The two objects refer to each other: this one is built on the store, and the store is
      // given its pointer below. They therefore have to be handed to the chain together.
      std::unique_ptr<HardFork> hf(new HardFork(*db, 1, 0, 0, 0, 1000, 80));
      hf->add_fork(1, 0, 0);
      hf->init();
      db->set_hard_fork(hf.get());
      if (blocks)
      {
        // Cleared so that an index in chain_ids equals the height of the block, with chain_ids[0]
        // as the first block.
        chain_ids.clear();
        // One batch encloses all the added blocks, and it is ended before the chain takes over the
        // store.
        db->batch_start(blocks, 0);
        for (const db_test::chain_block &cb : db_test::make_chain(blocks, {0, 99999, 99999, 1, 2, 0}))
        {
          db_test::add_chain_block(*db, cb);
          chain_ids.push_back(cb.id);
        }
        db->batch_stop();
      }
      node.reset(new chain_test::chain_and_pool());
      // Until this point the unique pointers free both objects if a step throws; release() gives
      // up that ownership to the chain.
      blockchain_test_access<attach_tag>::attach(node->chain, db.release(), hf.release(), TESTNET);
    }

    store_record record;
    std::vector<crypto::hash> chain_ids;
  };

  // Expected text for an untouched object, in the order describe() produces it. The deinit tests
  // use it as well, since shutting down must bring a chain back to these values.
  const std::vector<std::string> new_object = {
      "m_db=false",
      "m_current_cumulative_block_weight_limit=0",
      "m_current_cumulative_block_weight_median=0",
      "m_blocks_hash_of_hashes=0",
      "m_blocks_hash_check=0",
      "m_db_sync_mode=2",
      "m_fast_sync=true",
      "m_show_time_stats=false",
      "m_db_default_sync=false",
      "m_db_sync_on_blocks=true",
      "m_db_sync_threshold=1",
      "m_max_prepare_blocks_threads=4",
      "m_sync_counter=0",
      "m_bytes_to_sync=0",
      "m_timestamps_and_difficulties_height=0",
      "m_reset_timestamps_and_difficulties_height=true",
      "m_long_term_block_weights_window=100000",
      "m_long_term_effective_median_block_weight=0",
      "m_long_term_block_weights_cache_tip_hash=true",
      "m_long_term_block_weights_cache_rolling_median=0",
      "m_difficulty_for_next_block_top_hash=true",
      "m_difficulty_for_next_block=1",
      "m_invalid_blocks=0",
      "m_enforce_dns_checkpoints=false",
      "m_hardfork=false",
      "m_fixed_difficulty=0",
      "m_cancel=false",
      "m_btc_include_unrelayed=true",
      "m_btc_valid=false",
      "m_batch_success=true",
      "m_prepare_height=0",
  };

  // Besides the fields, this checks that building the pair makes no recorded call on the pool.
  TEST_F(chain_state, a_new_object_holds_the_initial_values_and_no_store)
  {
    chain_test::chain_and_pool fresh;
    EXPECT_EQ(new_object, access::describe(fresh.chain));
    EXPECT_TRUE(chain_test::recorded_pool().calls.empty());
  }

  TEST_F(chain_state, the_settings_are_stored_as_given)
  {
    chain_test::chain_and_pool fresh;
    // Every value given here and below differs from the initial one, for example 7 threads against
    // 4, so a setter that stored nothing would be noticed.
    fresh.chain.set_sync_options(7, false, 123456, db_sync, false);
    fresh.chain.set_enforce_dns_checkpoints(true);
    fresh.chain.set_show_time_stats(true);
    fresh.chain.cancel();
    // Starting from the full initial list and editing only the affected entries also proves that
    // the setters leave the other listed fields alone.
    std::vector<std::string> expected = new_object;
    for (std::string &field : expected)
    {
      // The part before '=' selects the entry, so "m_db_sync_mode=2" gives "m_db_sync_mode" and is
      // rewritten in place as "m_db_sync_mode=1".
      const std::string name = field.substr(0, field.find('='));
      if (name == "m_db_sync_mode")
        field = name + "=1";
      else if (name == "m_fast_sync" || name == "m_db_sync_on_blocks")
        field = name + "=false";
      else if (name == "m_db_sync_threshold")
        field = name + "=123456";
      else if (name == "m_max_prepare_blocks_threads")
        field = name + "=7";
      else if (name == "m_enforce_dns_checkpoints" || name == "m_show_time_stats" || name == "m_cancel")
        field = name + "=true";
    }
    EXPECT_EQ(expected, access::describe(fresh.chain));
  }

  // The default mode is stored as db_async plus a flag. With the flag set, safesyncmode(true)
  // moves the chain to db_nosync, safesyncmode(false) moves it back, and both calls reach the
  // store. An explicitly chosen mode stays as it is and the store hears nothing.
  TEST_F(chain_state, only_the_default_sync_mode_follows_safe_sync)
  {
    struct case_t
    {
      blockchain_db_sync_mode given;
      blockchain_db_sync_mode stored;
      bool default_flag;
      // After safesyncmode(true), then safesyncmode(false).
      blockchain_db_sync_mode after_true, after_false;
      // An empty list means that the chain must not pass the call on at all.
      std::vector<std::string> store_calls;
    };
    const case_t cases[] = {
        {db_defaultsync, db_async, true, db_nosync, db_async, {"safesyncmode true", "safesyncmode false"}},
        {db_sync, db_sync, false, db_sync, db_sync, {}},
        {db_nosync, db_nosync, false, db_nosync, db_nosync, {}},
        {db_async, db_async, false, db_async, db_async, {}},
    };
    for (const case_t &c : cases)
    {
      make_recorded_chain();
      chain().set_sync_options(4, true, 1, c.given, true);
      EXPECT_EQ(c.stored, access::sync_mode(chain())) << c.given;
      EXPECT_EQ(c.default_flag, access::default_sync(chain())) << c.given;
      chain().safesyncmode(true);
      EXPECT_EQ(c.after_true, access::sync_mode(chain())) << c.given;
      chain().safesyncmode(false);
      EXPECT_EQ(c.after_false, access::sync_mode(chain())) << c.given;
      EXPECT_EQ(c.store_calls, record.calls) << c.given;
      // The node goes before the record is renewed, because its store still writes to the record
      // while it is being destroyed. Assigning afterwards clears those entries for the next case.
      node.reset();
      record = store_record();
    }
  }

  TEST_F(chain_state, the_compiled_in_area_ends_at_the_last_groups_end)
  {
    chain_test::chain_and_pool fresh;
    // With no groups loaded the area is empty, so even height 0 lies outside it.
    for (const uint64_t h : {uint64_t(0), uint64_t(1), uint64_t(1535), UINT64_MAX})
      EXPECT_FALSE(fresh.chain.is_within_compiled_block_hash_area(h)) << h;
    // Three groups cover 1536 heights, 512 each, so 1535 is the last height inside and 1536 the
    // first outside. UINT64_MAX guards against arithmetic that wraps: adding one to it would give
    // 0, which would look like a height inside.
    access::hash_of_hashes(fresh.chain).resize(3);
    struct case_t
    {
      uint64_t height;
      bool within;
    };
    for (const case_t c : {case_t{0, true}, case_t{1535, true}, case_t{1536, false}, case_t{UINT64_MAX, false}})
      EXPECT_EQ(c.within, fresh.chain.is_within_compiled_block_hash_area(c.height)) << c.height;
  }

  TEST_F(chain_state, store_blockchain_syncs_under_the_stores_sync_lock)
  {
    make_recorded_chain();
    common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
    EXPECT_TRUE(chain().store_blockchain());
    EXPECT_EQ(std::vector<std::string>{"sync"}, record.calls);
    EXPECT_TRUE(record.sync_lock_held_by_caller);
    // Nothing above TRACE without time statistics.
    EXPECT_TRUE(logs.take().empty());

    chain().set_show_time_stats(true);
    EXPECT_TRUE(chain().store_blockchain());
    const std::vector<std::string> messages = logs.messages("blockchain");
    // Fatal on mismatch, since the lines below index messages[0].
    ASSERT_EQ(1u, messages.size());
    const std::string prefix = "Blockchain stored OK, took: ", suffix = " ms";
    // Strictly greater, so at least one character is left for the number and the unsigned
    // subtractions below cannot wrap.
    ASSERT_GT(messages[0].size(), prefix.size() + suffix.size());
    EXPECT_EQ(prefix, messages[0].substr(0, prefix.size()));
    EXPECT_EQ(suffix, messages[0].substr(messages[0].size() - suffix.size()));
    // The elapsed time varies, so only its form is checked. For "Blockchain stored OK, took: 5 ms"
    // the sizes are 32 - 28 - 3 = 1, which leaves "5".
    const std::string number = messages[0].substr(prefix.size(), messages[0].size() - prefix.size() - suffix.size());
    EXPECT_EQ(std::string::npos, number.find_first_not_of("0123456789")) << number;
  }

  // A std::exception has its text put into the log line, while anything else gets a general
  // message. In both cases the caller must receive the original type, DB_ERROR or int.
  TEST_F(chain_state, store_blockchain_logs_a_failed_sync_and_rethrows_it)
  {
    make_recorded_chain();
    common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
    record.sync_failure = 1;
    EXPECT_THROW(chain().store_blockchain(), DB_ERROR);
    EXPECT_EQ(std::vector<std::string>{"Error syncing blockchain db: disk is gone-- shutting down now to prevent issues!"},
              logs.messages("blockchain"));
    record.sync_failure = 2;
    EXPECT_THROW(chain().store_blockchain(), int);
    // Only the new line is expected, so messages() must not return the one already read above.
    EXPECT_EQ(std::vector<std::string>{"There was an issue storing the blockchain, shutting down now to prevent issues!"},
              logs.messages("blockchain"));
    // The lock is released on the way out.
    record.sync_failure = 0;
    EXPECT_TRUE(chain().store_blockchain());
    EXPECT_TRUE(record.sync_lock_held_by_caller);
  }

  TEST_F(chain_state, deinit_closes_and_deletes_the_store_once)
  {
    make_recorded_chain();
    common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
    EXPECT_TRUE(chain().deinit());
    EXPECT_EQ(std::vector<std::string>{"close"}, record.calls);
    EXPECT_TRUE(record.deleted);
    // The store pointer is null again, which matters for the second deinit: it succeeds without
    // another "close" in the record.
    EXPECT_EQ(new_object, access::describe(chain()));
    EXPECT_TRUE(chain().deinit());
    EXPECT_EQ(std::vector<std::string>{"close"}, record.calls);
    EXPECT_TRUE(logs.take().empty());
  }

  // A chain without a store must accept deinit, even repeatedly, and report success with its
  // fields unchanged.
  TEST_F(chain_state, deinit_of_an_object_never_started_touches_no_store)
  {
    chain_test::chain_and_pool fresh;
    EXPECT_TRUE(fresh.chain.deinit());
    EXPECT_TRUE(fresh.chain.deinit());
    EXPECT_EQ(new_object, access::describe(fresh.chain));
  }

  TEST_F(chain_state, deinit_logs_a_failed_close_and_still_deletes_the_store)
  {
    make_recorded_chain();
    record.close_throws = true;
    common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
    // A failed close is logged but not passed on: deinit still returns true and goes on to delete
    // the store and reset the fields.
    EXPECT_TRUE(chain().deinit());
    EXPECT_EQ(std::vector<std::string>{"Error closing blockchain db: lock file is gone"}, logs.messages("blockchain"));
    EXPECT_TRUE(record.deleted);
    EXPECT_EQ(new_object, access::describe(chain()));
  }

  TEST_F(chain_state, deinit_runs_the_posted_syncs_before_it_closes_the_store)
  {
    make_recorded_chain();
    access::start_async_syncs(chain());
    // A second start keeps the one thread.
    access::start_async_syncs(chain());
    for (int i = 0; i < 3; ++i)
      access::post_store_blockchain(chain());
    EXPECT_TRUE(chain().deinit());
    // Three syncs followed by "close" show that shutdown waits for queued work instead of dropping
    // it. The list has no lock of its own, so it is read only after deinit has returned.
    EXPECT_EQ((std::vector<std::string>{"sync", "sync", "sync", "close"}), record.calls);
    EXPECT_TRUE(chain().deinit());
  }

  TEST_F(chain_state, the_tail_is_the_top_block)
  {
    make_recorded_chain(3);
    EXPECT_EQ(chain_ids[2], chain().get_tail_id());
    // Starts at a value that cannot be right, so a call that leaves the height unwritten fails.
    // Three blocks have heights 0 to 2, which makes the top 2.
    uint64_t height = 99;
    EXPECT_EQ(chain_ids[2], chain().get_tail_id(height));
    EXPECT_EQ(2u, height);
  }

  TEST_F(chain_state, flushing_invalid_blocks_empties_the_set)
  {
    make_recorded_chain();
    // Flushing a set that is already empty has to work too.
    chain().flush_invalid_blocks();
    EXPECT_TRUE(access::invalid_blocks(chain()).empty());
    // Indexing a map with a missing key inserts a default entry, which is enough here because only
    // the presence of entries counts.
    access::invalid_blocks(chain())[crypto::hash{{1}}];
    access::invalid_blocks(chain())[crypto::hash{{2}}];
    chain().flush_invalid_blocks();
    EXPECT_TRUE(access::invalid_blocks(chain()).empty());
  }
}
}  // namespace blockchain_state_test
}
