// The pool's records and the store walks as the chain passes them on, the
// pool-event notifier's shield, the miner notifications and the miner data,
// and the lock order of the miner data path beside block handling and pool
// work (run under ThreadSanitizer to see an inversion).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../blockchain_db/synthetic_chain.h"
#include "../common/log_records.h"
#include "chain_test_rig.h"
#include "crypto/rx-slow-hash.h"
#include "syncobj.h"

namespace cryptonote
{
  struct pool_records_tag;

  template <>
  struct blockchain_test_access<pool_records_tag>
  {
    static void set_effective_median(Blockchain &bc, uint64_t median)
    {
      bc.m_current_cumulative_block_weight_median = median;
    }
    static void set_fixed_difficulty(Blockchain &bc, difficulty_type d) { bc.m_fixed_difficulty = d; }
    // Registration itself belongs to block handling's set-up; the list is
    // what the notifications walk.
    static void add_miner_notifier(Blockchain &bc, Blockchain::miner_notifier n)
    {
      bc.m_miner_notifiers.push_back(std::move(n));
    }
    static bool notifier_lock_is_free(const Blockchain &bc)
    {
      if (!bc.m_txpool_notifier_lock.try_lock())
        return false;
      bc.m_txpool_notifier_lock.unlock();
      return true;
    }
  };
}

namespace
{
namespace blockchain_pool_records_test
{
namespace
{
  using namespace cryptonote;
  using access = blockchain_test_access<pool_records_tag>;
  using chain_test::recorded_pool;

  crypto::hash hash_of(uint8_t byte0)
  {
    crypto::hash h{};
    h.data[0] = static_cast<char>(byte0);
    return h;
  }

  txpool_tx_meta_t meta_of(relay_method method, uint64_t fee)
  {
    txpool_tx_meta_t m;
    std::memset(&m, 0, sizeof(m));
    m.fee = fee;
    m.set_relay_method(method);
    return m;
  }

  uint8_t version_12(uint64_t) { return 12; }

  // What a miner is told: by a notifier (numbered from 1), or by the miner
  // data (0).
  struct miner_call
  {
    int notifier = 0;
    uint8_t major_version = 0;
    uint64_t height = 0;
    crypto::hash prev_id{}, seed_hash{};
    difficulty_type difficulty = 0;
    uint64_t median_weight = 0, coins = 0;
    std::vector<tx_block_template_backlog_entry> backlog;
  };

  bool fetch_miner_data(Blockchain &bc, miner_call &m)
  {
    return bc.get_miner_data(m.major_version, m.height, m.prev_id, m.seed_hash, m.difficulty, m.median_weight, m.coins,
                             m.backlog);
  }

  class pool_records : public chain_test::chain_rig
  {
  protected:
    // Stores `n` synthetic blocks over the given fork table.
    std::vector<db_test::chain_block> stored_chain(size_t n, const std::vector<chain_test::fork_row> &forks = {},
                                                   uint8_t (*major_version)(uint64_t) = nullptr)
    {
      // Each call starts from an empty store.
      node.reset();
      boost::filesystem::remove_all(root / "lmdb");
      make_chain(forks);
      db_test::chain_shape shape;
      shape.major_version = major_version;
      std::vector<db_test::chain_block> blocks = db_test::make_chain(n, shape);
      db().batch_start(n, 0);
      for (const db_test::chain_block &cb : blocks)
        db_test::add_chain_block(db(), cb);
      db().batch_stop();
      return blocks;
    }

    Blockchain::miner_notifier recording_notifier(int id, std::vector<miner_call> &calls)
    {
      return [id, &calls](uint8_t major_version, uint64_t height, const crypto::hash &prev_id,
                          const crypto::hash &seed_hash, difficulty_type difficulty, uint64_t median_weight,
                          uint64_t coins, const std::vector<tx_block_template_backlog_entry> &backlog) {
        calls.push_back({id, major_version, height, prev_id, seed_hash, difficulty, median_weight, coins, backlog});
      };
    }
  };

  TEST_F(pool_records, pool_records_reach_the_store_and_the_count_hides_unbroadcast_ones_unless_asked)
  {
    stored_chain(1);
    const relay_method methods[] = {relay_method::none, relay_method::local, relay_method::forward,
                                    relay_method::stem, relay_method::fluff, relay_method::block};
    db().block_wtxn_start();
    for (uint8_t i = 0; i < 6; ++i)
      chain().add_txpool_tx(hash_of(i + 1), "blob " + std::to_string(i), meta_of(methods[i], 100 + i));
    db().block_wtxn_stop();

    // Only what has been broadcast (fluff) or came in a block counts without
    // the sensitive ones.
    EXPECT_EQ(2u, chain().get_txpool_tx_count());
    EXPECT_EQ(2u, chain().get_txpool_tx_count(false));
    EXPECT_EQ(6u, chain().get_txpool_tx_count(true));

    txpool_tx_meta_t meta;
    ASSERT_TRUE(chain().get_txpool_tx_meta(hash_of(5), meta));
    EXPECT_EQ(104u, meta.fee);
    EXPECT_FALSE(chain().get_txpool_tx_meta(hash_of(9), meta));

    blobdata blob;
    EXPECT_TRUE(chain().get_txpool_tx_blob(hash_of(2), blob, relay_category::all));
    EXPECT_EQ("blob 1", blob);
    EXPECT_FALSE(chain().get_txpool_tx_blob(hash_of(2), blob, relay_category::broadcasted));
    EXPECT_EQ("blob 4", chain().get_txpool_tx_blob(hash_of(5), relay_category::broadcasted));
    // A record of another category fails like an absent one.
    for (const crypto::hash &id : {hash_of(2), hash_of(9)})
    {
      try
      {
        chain().get_txpool_tx_blob(id, relay_category::broadcasted);
        ADD_FAILURE() << "no exception";
      }
      catch (const DB_ERROR &e)
      {
        EXPECT_STREQ("Tx not found in txpool: ", e.what());
      }
    }
    EXPECT_TRUE(chain().txpool_tx_matches_category(hash_of(4), relay_category::relayable));
    EXPECT_FALSE(chain().txpool_tx_matches_category(hash_of(4), relay_category::broadcasted));

    std::vector<std::string> walked;
    EXPECT_TRUE(chain().for_all_txpool_txes(
        [&](const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *b) {
          walked.push_back(b ? std::string(b->data(), b->size()) : "no blob");
          return true;
        },
        true, relay_category::broadcasted));
    EXPECT_EQ((std::vector<std::string>{"blob 4", "blob 5"}), walked);
    size_t visited = 0;
    EXPECT_FALSE(chain().for_all_txpool_txes(
        [&](const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *) { return ++visited < 3; }, false,
        relay_category::all));
    EXPECT_EQ(3u, visited);

    db().block_wtxn_start();
    chain().update_txpool_tx(hash_of(1), meta_of(relay_method::fluff, 7));
    chain().remove_txpool_tx(hash_of(5));
    db().block_wtxn_stop();
    EXPECT_EQ(2u, chain().get_txpool_tx_count());
    EXPECT_EQ(5u, chain().get_txpool_tx_count(true));
    ASSERT_TRUE(chain().get_txpool_tx_meta(hash_of(1), meta));
    EXPECT_EQ(7u, meta.fee);
    // The pool reached the store only, never the pool object.
    EXPECT_TRUE(recorded_pool().calls.empty());
  }

  TEST_F(pool_records, store_walks_through_the_chain_see_the_stored_chain_and_stop_when_asked)
  {
    const std::vector<db_test::chain_block> blocks = stored_chain(12);

    std::vector<uint64_t> heights;
    EXPECT_TRUE(chain().for_blocks_range(3, 6, [&](uint64_t h, const crypto::hash &id, const block &b) {
      EXPECT_EQ(blocks[h].id, id);
      EXPECT_EQ(blocks[h].blk.first.nonce, b.nonce);
      heights.push_back(h);
      return true;
    }));
    EXPECT_EQ((std::vector<uint64_t>{3, 4, 5, 6}), heights);
    EXPECT_FALSE(
        chain().for_blocks_range(0, 11, [](uint64_t h, const crypto::hash &, const block &) { return h < 2; }));

    // Transfers at heights 1, 6 and 11, each spending one key image.
    size_t txs = 0, key_images = 0;
    EXPECT_TRUE(chain().for_all_transactions([&](const crypto::hash &, const transaction &) { return ++txs, true; },
                                             false));
    EXPECT_EQ(12u + 3u, txs);
    EXPECT_TRUE(chain().for_all_key_images([&](const crypto::key_image &) { return ++key_images, true; }));
    EXPECT_EQ(3u, key_images);

    size_t outputs = 0;
    EXPECT_TRUE(
        chain().for_all_outputs([&](uint64_t, const crypto::hash &, uint64_t, size_t) { return ++outputs, true; }));
    EXPECT_EQ(12u + 3u * 2u, outputs);
    // The miner output of height 4 pays 5000.
    std::vector<uint64_t> paid_at;
    EXPECT_TRUE(chain().for_all_outputs(5000, [&](uint64_t h) { return paid_at.push_back(h), true; }));
    EXPECT_EQ((std::vector<uint64_t>{4}), paid_at);
    EXPECT_FALSE(chain().for_all_outputs([](uint64_t, const crypto::hash &, uint64_t, size_t) { return false; }));
  }

  TEST_F(pool_records, pool_events_reach_the_notifier_and_its_failures_stop_there)
  {
    make_chain();
    const auto events = [] {
      std::vector<txpool_event> e(2);
      e[0].hash = hash_of(1);
      e[1].hash = hash_of(2);
      e[1].res = true;
      return e;
    };

    // Nobody listens: the caller keeps its list.
    std::vector<txpool_event> list = events();
    chain().notify_txpool_event(std::move(list));
    EXPECT_EQ(2u, list.size());

    std::vector<crypto::hash> heard;
    auto first_owner = std::make_shared<int>(0);
    chain().set_txpool_notify([&heard, first_owner](std::vector<txpool_event> e) {
      for (const txpool_event &ev : e)
        heard.push_back(ev.hash);
    });
    EXPECT_EQ(2, first_owner.use_count());
    list = events();
    chain().notify_txpool_event(std::move(list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ((std::vector<crypto::hash>{hash_of(1), hash_of(2)}), heard);

    // A subscriber that fails is logged and ignored; the one it replaced is
    // gone.
    chain().set_txpool_notify([](std::vector<txpool_event>) { throw std::runtime_error("subscriber gone"); });
    EXPECT_EQ(1, first_owner.use_count());
    {
      common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
      EXPECT_NO_THROW(chain().notify_txpool_event(events()));
      const std::vector<common_test::record> said = logs.take();
      ASSERT_EQ(1u, said.size());
      EXPECT_EQ("blockchain", said[0].category);
      EXPECT_EQ(el::Level::Debug, said[0].level);
      EXPECT_EQ("During Blockchain::notify_txpool_event(), ignored exception: subscriber gone", said[0].message);
    }

    // What is no std::exception passes through, and the notifier's mutex is
    // released on the way out.
    chain().set_txpool_notify([](std::vector<txpool_event>) { throw 61; });
    EXPECT_THROW(chain().notify_txpool_event(events()), int);
    EXPECT_TRUE(access::notifier_lock_is_free(chain()));
    chain().set_txpool_notify(Blockchain::txpool_notifier());
    list = events();
    chain().notify_txpool_event(std::move(list));
    EXPECT_EQ(2u, list.size());
  }

  TEST_F(pool_records, miner_notifications_without_listeners_ask_nothing)
  {
    stored_chain(3);
    common_test::log_records logs("*:WARNING,blockchain:TRACE", {"blockchain"});
    chain().send_miner_notifications(3, hash_of(1), hash_of(2), 1000);
    EXPECT_TRUE(recorded_pool().calls.empty());
    for (const std::string &line : logs.messages("blockchain"))
      EXPECT_EQ(std::string::npos, line.find("get_difficulty_for_next_block")) << line;
  }

  TEST_F(pool_records, miner_notifications_reach_every_listener_in_order_with_one_reading_of_the_chain)
  {
    const std::vector<db_test::chain_block> blocks = stored_chain(3, {{1, 0}, {2, 5}});
    access::set_fixed_difficulty(chain(), 123456789);
    access::set_effective_median(chain(), 333333);
    recorded_pool().backlog = {{hash_of(7), 1500, 30}, {hash_of(8), 2500, 20}};

    std::vector<miner_call> calls;
    access::add_miner_notifier(chain(), recording_notifier(1, calls));
    access::add_miner_notifier(chain(), recording_notifier(2, calls));

    const crypto::hash seed = hash_of(0x5e), prev = hash_of(0x9e);
    std::vector<std::string> asked;
    {
      // As block handling holds them: the pool's lock, then the chain's.
      larch::critical_region_t<tx_memory_pool> pool_region(node->pool);
      larch::critical_region_t<Blockchain> chain_region(chain());
      recorded_pool().calls.clear();
      chain().send_miner_notifications(7, seed, prev, 987654);
      asked = recorded_pool().calls;
    }

    ASSERT_EQ(2u, calls.size());
    for (size_t i = 0; i < 2; ++i)
    {
      const miner_call &c = calls[i];
      EXPECT_EQ(static_cast<int>(i + 1), c.notifier);
      EXPECT_EQ(2, c.major_version); // the ideal version at height 7, not the chain's 1
      EXPECT_EQ(7u, c.height);
      EXPECT_EQ(prev, c.prev_id);
      EXPECT_EQ(seed, c.seed_hash);
      EXPECT_EQ(difficulty_type(123456789), c.difficulty);
      EXPECT_EQ(333333u, c.median_weight);
      EXPECT_EQ(987654u, c.coins);
      ASSERT_EQ(2u, c.backlog.size());
      EXPECT_EQ(hash_of(7), c.backlog[0].id);
      EXPECT_EQ(2500u, c.backlog[1].weight);
    }
    // One backlog for both listeners.
    EXPECT_EQ((std::vector<std::string>{"get_block_template_backlog public"}), asked);
  }

  TEST_F(pool_records, a_failing_miner_listener_stops_the_notifications)
  {
    stored_chain(2);
    std::vector<miner_call> calls;
    access::add_miner_notifier(chain(), [](uint8_t, uint64_t, const crypto::hash &, const crypto::hash &,
                                           difficulty_type, uint64_t, uint64_t,
                                           const std::vector<tx_block_template_backlog_entry> &) {
      throw std::runtime_error("miner gone");
    });
    access::add_miner_notifier(chain(), recording_notifier(2, calls));
    EXPECT_THROW(chain().send_miner_notifications(2, hash_of(1), hash_of(2), 0), std::runtime_error);
    EXPECT_TRUE(calls.empty());
  }

  struct miner_data_case
  {
    const char *name;
    std::vector<chain_test::fork_row> forks;
    uint8_t (*block_version)(uint64_t);
    size_t blocks;
    uint8_t major_version;
    bool seeded; // the seed hash is the block at the seed height, else zero
  };

  TEST_F(pool_records, miner_data_describe_the_next_block)
  {
    const miner_data_case cases[] = {
        {"genesis only", {}, nullptr, 1, 1, false},
        // The ideal version of the next height, but the seed follows the
        // chain's current version, still 1.
        {"version 12 due at the next height", {{1, 0}, {12, 1}}, nullptr, 1, 12, false},
        // The seed follows version 12 in force while the next height is
        // already due for 13.
        {"version 12 in force, genesis only", {{12, 0}, {13, 1}}, version_12, 1, 13, true},
        {"version 12 in force, three blocks", {{12, 0}, {13, 3}}, version_12, 3, 13, true},
    };
    for (const miner_data_case &c : cases)
    {
      SCOPED_TRACE(c.name);
      const std::vector<db_test::chain_block> blocks = stored_chain(c.blocks, c.forks, c.block_version);
      access::set_fixed_difficulty(chain(), 4242);
      access::set_effective_median(chain(), 300001);
      recorded_pool().reset();
      recorded_pool().backlog = {{hash_of(3), 900, 12}};

      miner_call m;
      m.seed_hash = hash_of(0xff);
      EXPECT_TRUE(fetch_miner_data(chain(), m));
      EXPECT_EQ(c.major_version, m.major_version);
      EXPECT_EQ(c.blocks, m.height);
      EXPECT_EQ(blocks.back().id, m.prev_id);
      // The height for which the seed stands: the genesis block until the
      // first seed epoch is reached.
      ASSERT_EQ(0u, rx_seedheight(m.height));
      EXPECT_EQ(c.seeded ? blocks[0].id : crypto::null_hash, m.seed_hash);
      EXPECT_EQ(difficulty_type(4242), m.difficulty);
      EXPECT_EQ(chain().get_difficulty_for_next_block(), m.difficulty);
      EXPECT_EQ(300001u, m.median_weight);
      // Generated up to and including the top block.
      EXPECT_EQ(blocks.back().coins, m.coins);
      ASSERT_EQ(1u, m.backlog.size());
      EXPECT_EQ(hash_of(3), m.backlog[0].id);
      EXPECT_EQ((std::vector<std::string>{"get_block_template_backlog public"}), recorded_pool().calls);
    }
  }

  // The miner data path (no lock of its own; the next difficulty takes the
  // difficulty lock, then the chain lock and the difficulty lock inside it;
  // the backlog takes the pool lock, then the chain lock) runs beside block
  // handling (pool, chain, then the notifications with the same inner locks),
  // pool work (pool, chain) and a bare next-difficulty reader. Every path
  // keeps the order pool, chain, difficulty; ThreadSanitizer reports any
  // pair taken the other way round, even when no thread happens to block.
  TEST_F(pool_records, the_miner_data_path_keeps_the_pool_chain_difficulty_order_beside_other_paths)
  {
    const size_t first = 30, added = 20;
    std::vector<db_test::chain_block> blocks = db_test::make_chain(first + added, [] {
      db_test::chain_shape s;
      s.major_version = version_12;
      return s;
    }());
    make_chain({{12, 0}});
    db().batch_start(first, 0);
    for (size_t h = 0; h < first; ++h)
      db_test::add_chain_block(db(), blocks[h]);
    db().batch_stop();
    recorded_pool().backlog = {{hash_of(1), 1000, 10}};

    std::atomic<size_t> notified{0};
    access::add_miner_notifier(chain(), [&notified](uint8_t, uint64_t, const crypto::hash &, const crypto::hash &,
                                                    difficulty_type difficulty, uint64_t, uint64_t,
                                                    const std::vector<tx_block_template_backlog_entry> &) {
      EXPECT_NE(difficulty_type(0), difficulty);
      ++notified;
    });

    std::atomic<bool> bad_miner_data{false};
    std::thread block_handler([&] {
      for (size_t h = first; h < first + added; ++h)
      {
        larch::critical_region_t<tx_memory_pool> pool_region(node->pool);
        larch::critical_region_t<Blockchain> chain_region(chain());
        db().batch_start(1, 0);
        db_test::add_chain_block(db(), blocks[h]);
        db().batch_stop();
        chain().send_miner_notifications(h + 1, blocks[0].id, blocks[h].id, blocks[h].coins);
      }
    });
    std::thread miner_data([&] {
      for (int i = 0; i < 200; ++i)
      {
        miner_call m;
        fetch_miner_data(chain(), m);
        if (m.height < first || m.height > first + added || m.prev_id != blocks[m.height - 1].id ||
            m.seed_hash != blocks[0].id || m.difficulty == 0 || m.backlog.size() != 1)
          bad_miner_data = true;
      }
    });
    std::thread pool_work([&] {
      for (int i = 0; i < 200; ++i)
      {
        larch::critical_region_t<tx_memory_pool> pool_region(node->pool);
        larch::critical_region_t<Blockchain> chain_region(chain());
        uint64_t top = 0;
        chain().get_tail_id(top);
        chain().get_txpool_tx_count(true);
      }
    });
    std::thread difficulty_reader([&] {
      for (int i = 0; i < 200; ++i)
        chain().get_difficulty_for_next_block();
    });
    block_handler.join();
    miner_data.join();
    pool_work.join();
    difficulty_reader.join();

    EXPECT_FALSE(bad_miner_data);
    EXPECT_EQ(added, notified.load());
    miner_call m;
    fetch_miner_data(chain(), m);
    EXPECT_EQ(first + added, m.height);
    EXPECT_EQ(blocks.back().id, m.prev_id);
  }
}
}  // namespace blockchain_pool_records_test
}
