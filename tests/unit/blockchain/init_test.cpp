// The chain's start-up over real stores: the genesis block of each network,
// what start-up refuses, and what it repairs in a store written before.
#include "chain_rig.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain_markers.h"
#include "nft/awards.h"
#include "nft_blocks.h"
#include "nft/catalogue.h"
#include "cryptonote_basic/hardforks.h"
#include "test_paths.h"
#include <lmdb.h>

#include "blockchain_db/lmdb/db_lmdb.h"
#include "checkpoints/checkpoints.h"
#include "hex.h"

namespace cryptonote
{
  struct init_test_tag;

  template <>
  struct blockchain_test_access<init_test_tag>
  {
    static checkpoints &points(Blockchain &bc) { return bc.m_checkpoints; }
    static network_type nettype(const Blockchain &bc) { return bc.m_nettype; }
    static uint64_t long_term_window(const Blockchain &bc) { return bc.m_long_term_block_weights_window; }
    static HardFork *hard_fork(const Blockchain &bc) { return bc.m_hardfork; }
    static bool syncs_started(const Blockchain &bc) { return static_cast<bool>(bc.m_async); }
    static int32_t long_term_median_capacity(const Blockchain &bc)
    {
      return bc.m_long_term_block_weights_cache_rolling_median.capacity();
    }
  };
}

namespace
{
namespace init_test
{
namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::init_test_tag>;
  using chain_rig_test::chain_rig;
  using chain_rig_test::made_block;

  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  bool has_line(const std::vector<std::string> &lines, const std::string &start)
  {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.compare(0, start.size(), start) == 0; });
  }

  // A store that writes the block it is given and then fails, as a store
  // does that runs out of room after the first tables.
  class failing_after_write_store : public cryptonote::BlockchainLMDB
  {
  public:
    uint64_t add_block(const std::pair<cryptonote::block, cryptonote::blobdata> &blk, size_t block_weight,
                       uint64_t long_term_block_weight, const cryptonote::difficulty_type &cumulative_difficulty,
                       const uint64_t &coins_generated,
                       const std::vector<std::pair<cryptonote::transaction, cryptonote::blobdata>> &txs) override
    {
      cryptonote::BlockchainLMDB::add_block(blk, block_weight, long_term_block_weight, cumulative_difficulty,
                                            coins_generated, txs);
      throw cryptonote::DB_ERROR("planted failure after the block was written");
    }
  };

  // A store whose first commit of a write transaction outside a batch after
  // `armed` is set fails, as on a full map: LMDB has ended the transaction
  // and leaves the handle to it until an abort releases it.
  class commit_failing_store : public cryptonote::BlockchainLMDB
  {
  public:
    bool armed = false;
    int failures = 0;

    void block_wtxn_stop() override
    {
      if (armed && !m_batch_in_progress)
      {
        armed = false;
        ++failures;
        m_write_txn.load()->abort();
        throw cryptonote::DB_ERROR(
            "Failed to commit a transaction to the db: MDB_MAP_FULL: Environment mapsize limit reached");
      }
      BlockchainLMDB::block_wtxn_stop();
    }
  };

  class chain_init : public chain_rig
  {
  protected:
    std::string folder(const std::string &name = "lmdb") const { return (root / name).string(); }

    static std::unique_ptr<cryptonote::BlockchainDB> open_store(const std::string &path, int flags = cryptonote::db_fast)
    {
      std::unique_ptr<cryptonote::BlockchainDB> store(cryptonote::new_db());
      store->open(path, flags);
      return store;
    }

    // A new chain and pool, as a node that starts builds them.
    void new_node()
    {
      node.reset();
      node.reset(new chain_test::chain_and_pool());
    }

    // Start-up of a new node over the store in `path` on a public network.
    bool start(cryptonote::network_type nettype, const std::string &path, int flags = cryptonote::db_fast)
    {
      new_node();
      return chain().init(open_store(path, flags).release(), nettype, true);
    }

    // Start-up of a new node over the store in `path` as a fake chain with
    // these fork rows.
    bool start_fake(const std::vector<chain_test::fork_row> &forks, const std::string &path,
                    uint64_t long_term_window = 0, int flags = cryptonote::db_fast)
    {
      new_node();
      fork_rows = forks;
      options.hard_forks.clear();
      for (const chain_test::fork_row &r : forks)
        options.hard_forks.emplace_back(r.version, r.height);
      options.hard_forks.emplace_back(0, 0);
      options.long_term_block_weight_window = long_term_window;
      return chain().init(open_store(path, flags).release(), cryptonote::FAKECHAIN, true, &options, 1);
    }

    // Made on the top with major version `version` and written straight
    // into the store.
    made_block store_on_top(uint8_t version, const std::vector<cryptonote::transaction> &txs = {})
    {
      made_block m = make_block_on_top(txs);
      if (m.b.major_version != version)
      {
        known.erase(m.id);
        m.b.major_version = version;
        m.b.minor_version = version;
        m.b.invalidate_hashes();
        m.blob = cryptonote::block_to_blob(m.b);
        m.id = cryptonote::get_block_hash_value(m.b);
      }
      store_block(m);
      return m;
    }
  };

  TEST_F(chain_init, start_up_refuses_what_it_cannot_run_on)
  {
    common_test::log_records logs("blockchain:ERROR", {"blockchain"});
    // The store stays the test's: start-up refuses before it takes it.
    std::unique_ptr<cryptonote::BlockchainDB> opened = open_store(folder());
    new_node();
    EXPECT_FALSE(chain().init(opened.get(), cryptonote::FAKECHAIN, true, nullptr, 1));
    EXPECT_EQ(logs.messages("blockchain"), std::vector<std::string>{"fake chain network type used without options"});
    EXPECT_EQ(opened->height(), 0u);

    EXPECT_FALSE(chain().init(nullptr, cryptonote::TESTNET, true));
    EXPECT_EQ(logs.messages("blockchain"), std::vector<std::string>{"Attempted to init Blockchain with null DB"});

    // An unopened store is the chain's from here on: it is destroyed.
    EXPECT_FALSE(chain().init(cryptonote::new_db(), cryptonote::TESTNET, true));
    EXPECT_EQ(logs.messages("blockchain"), std::vector<std::string>{"Attempted to init Blockchain with unopened DB"});
  }

  TEST_F(chain_init, an_empty_store_gets_the_genesis_block_of_its_network_once)
  {
    struct case_t
    {
      cryptonote::network_type nettype;
      const char *genesis;
    };
    const case_t cases[] = {
        {cryptonote::TESTNET, "48ca7cd3c8de5b6a4d53d2861fbdaedca141553559f9be9520068053cda8430b"},
        {cryptonote::STAGENET, "76ee3cc98646292206cd3e86f74d88b4dcc1d937088645e9b0cbca84b7ce74eb"},
        {cryptonote::MAINNET, "418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3"},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.genesis);
      const std::string path = folder(std::to_string(c.nettype));
      common_test::log_records logs("blockchain:INFO,global:INFO", {"blockchain", "global"});
      // The network's built-in checkpoints, as the core loads them before
      // start-up: acceptance holds the genesis block against the one at 0,
      // and start-up its difficulty.
      new_node();
      ASSERT_TRUE(access::points(chain()).init_default_checkpoints(c.nettype));
      ASSERT_TRUE(chain().init(open_store(path).release(), c.nettype, true));
      std::vector<std::string> lines = logs.messages("blockchain");
      EXPECT_TRUE(has_line(lines, "Blockchain not loaded, generating genesis block."));
      EXPECT_TRUE(has_line(lines, "+++++ BLOCK SUCCESSFULLY ADDED"));
      EXPECT_FALSE(has_line(lines, "Difficulty drift detected!"));
      ASSERT_EQ(db().height(), 1u);
      const crypto::hash id = db().get_block_hash_from_height(0);
      EXPECT_EQ(hex_of(id), c.genesis);
      cryptonote::checkpoints built_in;
      ASSERT_TRUE(built_in.init_default_checkpoints(c.nettype));
      bool is_checkpoint = false;
      EXPECT_TRUE(built_in.check_block(0, id, is_checkpoint));
      EXPECT_EQ(is_checkpoint, c.nettype != cryptonote::MAINNET);
      if (is_checkpoint)
      {
        EXPECT_EQ(built_in.get_difficulty_checkpoints().at(0), db().get_block_cumulative_difficulty(0));
      }

      // A restarted node finds its chain.
      ASSERT_TRUE(start(c.nettype, path));
      lines = logs.messages("blockchain");
      EXPECT_FALSE(has_line(lines, "Blockchain not loaded, generating genesis block."));
      EXPECT_TRUE(has_line(lines, "Blockchain initialized. last block: 0, "));
      EXPECT_EQ(db().height(), 1u);
      EXPECT_EQ(db().get_block_hash_from_height(0), id);
      node.reset();
    }
  }

  TEST_F(chain_init, a_refused_genesis_block_leaves_the_store_empty)
  {
    struct case_t
    {
      const char *name;
      bool failing_store;
      const char *checkpoint_at_0;
    };
    const case_t cases[] = {
        // Refused before the store is asked.
        {"checkpoint", false, "0000000000000000000000000000000000000000000000000000000000000001"},
        // Refused after the store wrote it into the open write transaction.
        {"store", true, nullptr},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      const std::string path = folder(c.name);
      common_test::log_records logs("blockchain:ERROR", {"blockchain"});
      new_node();
      if (c.checkpoint_at_0)
      {
        ASSERT_TRUE(access::points(chain()).add_checkpoint(0, c.checkpoint_at_0));
      }
      std::unique_ptr<cryptonote::BlockchainDB> store(c.failing_store ? new failing_after_write_store()
                                                                       : cryptonote::new_db());
      store->open(path, cryptonote::db_fast);
      EXPECT_FALSE(chain().init(store.release(), cryptonote::TESTNET, true));
      EXPECT_TRUE(has_line(logs.messages("blockchain"), "Failed to add genesis block to blockchain"));
      EXPECT_EQ(db().height(), 0u);
      node.reset();
      std::unique_ptr<cryptonote::BlockchainDB> reopened = open_store(path);
      EXPECT_EQ(reopened->height(), 0u);
    }
  }

  TEST_F(chain_init, a_write_whose_commit_fails_fails_the_call_and_leaves_the_store_usable)
  {
    struct case_t
    {
      const char *name;
      bool stored_chain; // the store holds two blocks before
      bool restart;      // the restart from a genesis block fails, not start-up
      uint64_t height_after;
    };
    const case_t cases[] = {
        {"genesis", false, false, 0},
        {"weight", true, false, 2},
        // The store was emptied in a transaction of its own before.
        {"restart", true, true, 0},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      const std::string path = folder(c.name);
      if (c.stored_chain)
      {
        ASSERT_TRUE(init_chain({{1, 0, 0}}, c.name));
        add_block();
        node.reset();
      }
      new_node();
      options.hard_forks = {{1, 0}, {0, 0}};
      std::unique_ptr<commit_failing_store> owned(new commit_failing_store());
      commit_failing_store &store = *owned;
      store.open(path, cryptonote::db_fast);
      if (c.restart)
      {
        ASSERT_TRUE(chain().init(owned.release(), cryptonote::FAKECHAIN, true, &options, 1));
        store.armed = true;
        EXPECT_THROW(chain().reset_and_set_genesis_block(genesis().b), cryptonote::DB_ERROR);
      }
      else
      {
        store.armed = true;
        EXPECT_THROW(chain().init(owned.release(), cryptonote::FAKECHAIN, true, &options, 1), cryptonote::DB_ERROR);
      }
      EXPECT_EQ(1, store.failures);
      EXPECT_NO_THROW({
        db().block_wtxn_start();
        db().block_wtxn_abort();
      }) << "the failed commit's transaction was released";
      EXPECT_EQ(c.height_after, db().height());
      node.reset();
      EXPECT_EQ(c.height_after, open_store(path)->height());
    }
  }

  TEST_F(chain_init, test_options_make_a_fake_chain_of_their_fork_rows)
  {
    // Version 1 at 0 and 2 at 10, asked for as the test network.
    new_node();
    options.hard_forks = {{1, 0}, {2, 10}, {0, 0}, {3, 20}};
    ASSERT_TRUE(chain().init(open_store(folder()).release(), cryptonote::TESTNET, true, &options, 1));
    EXPECT_EQ(access::nettype(chain()), cryptonote::FAKECHAIN);
    EXPECT_EQ(db().height(), 1u);
    // The row after the version 0 row is not added: the last row is version 2
    // from height 10.
    uint32_t window = 0, votes = 0, threshold = 0;
    uint64_t earliest = 0;
    uint8_t voting = 0;
    chain().get_hard_fork_voting_info(2, window, votes, threshold, earliest, voting);
    EXPECT_EQ(voting, 2);
    EXPECT_EQ(earliest, 10u);

    // The last row's time is its position, 2: the fork state turns at 2 plus
    // the update time and 2 plus the forked time.
    struct state_case
    {
      uint64_t now;
      cryptonote::HardFork::State state;
    };
    const state_case states[] = {
        {2 + 15778800 - 1, cryptonote::HardFork::Ready},
        {2 + 15778800, cryptonote::HardFork::UpdateNeeded},
        {2 + 31557600 - 1, cryptonote::HardFork::UpdateNeeded},
        {2 + 31557600, cryptonote::HardFork::LikelyForked},
    };
    for (const state_case &s : states)
    {
      set_now(s.now);
      EXPECT_EQ(chain().get_hard_fork_state(), s.state) << s.now;
    }

    // Fixup is skipped on the fake chain. Over a read-only store it only
    // logs that it skips its check, which shows whether it ran.
    struct fixup_case
    {
      bool with_options;
      bool fixup_runs;
    };
    const fixup_case restarts[] = {{true, false}, {false, true}};
    for (const fixup_case &r : restarts)
    {
      SCOPED_TRACE(r.with_options ? "with test options" : "as the test network");
      new_node();
      common_test::log_records db_logs("blockchain.db:INFO", {"blockchain.db"});
      ASSERT_TRUE(chain().init(open_store(folder(), cryptonote::db_read_only).release(), cryptonote::TESTNET, true,
                               r.with_options ? &options : nullptr, 1));
      EXPECT_EQ(r.fixup_runs,
                has_line(db_logs.messages("blockchain.db"), "Database is opened read only - skipping fixup check"));
    }
  }
}

namespace
{
  TEST_F(chain_init, the_age_of_the_top_block_is_counted_from_the_chain_clock)
  {
    // The genesis block's timestamp is 0: its age counts from the first
    // moment the coin knows.
    set_now(1397818133 + 86400 + 3600 + 60 + 1);
    {
      common_test::log_records logs("blockchain:INFO", {"blockchain"});
      ASSERT_TRUE(init_chain({{1, 0, 0}}));
      EXPECT_TRUE(has_line(logs.messages("blockchain"),
                           "Blockchain initialized. last block: 0, d1.h1.m1.s1 time ago, current difficulty: 1"));
    }
    const made_block top = add_block();
    set_now(top.b.timestamp + 3 * 86400 + 5);
    common_test::log_records logs("blockchain:INFO", {"blockchain"});
    ASSERT_TRUE(start_fake({{1, 0, 0}}, folder()));
    EXPECT_TRUE(has_line(logs.messages("blockchain"),
                         "Blockchain initialized. last block: 1, d3.h0.m0.s5 time ago, current difficulty: 1"));
  }

  TEST_F(chain_init, top_blocks_whose_version_disagrees_with_their_height_are_popped)
  {
    // Written under a schedule with version 3 from height 6, which the one
    // the chain starts with no longer has.
    attach_chain({{1, 0, 0}, {2, 1, 0}, {3, 6, 0}});
    for (int i = 0; i < 5; ++i)
      store_on_top(2);
    const crypto::hash last_good = chain().get_tail_id();
    for (int i = 0; i < 250; ++i)
      store_on_top(3);
    ASSERT_EQ(db().height(), 256u);
    const crypto::hash wrong_top = chain().get_tail_id();

    common_test::log_records logs("global:INFO", {"global"});
    ASSERT_TRUE(start_fake({{1, 0, 0}, {2, 1, 0}}, folder()));
    EXPECT_EQ(db().height(), 6u);
    EXPECT_EQ(chain().get_tail_id(), last_good);
    const std::vector<std::string> expected = {
        "Current top block <" + hex_of(wrong_top) + "> at height 255 has version 3 which disagrees with the ideal "
        "version 2",
        "Popping blocks... 255",
        "Popping blocks... 155",
        "Popping blocks... 55",
        "Initial popping done, top block: <" + hex_of(last_good) + ">, top height: 5, block version: 2",
    };
    std::vector<std::string> lines;
    for (const std::string &l : logs.messages("global"))
      if (l.find("op") != std::string::npos)
        lines.push_back(l);
    EXPECT_EQ(lines, expected);
    // The chain goes on from the new top.
    add_block();
    EXPECT_EQ(db().height(), 7u);

    // A chain whose versions agree is left as it is.
    logs.take();
    ASSERT_TRUE(start_fake({{1, 0, 0}, {2, 1, 0}}, folder()));
    EXPECT_EQ(db().height(), 7u);
    EXPECT_FALSE(has_line(logs.messages("global"), "Popping blocks... "));
  }

  TEST_F(chain_init, a_read_only_store_is_not_popped)
  {
    attach_chain({{1, 0, 0}, {2, 1, 0}, {3, 2, 0}});
    store_on_top(2);
    store_on_top(3);
    store_on_top(3);
    node.reset();

    common_test::log_records logs("global:INFO", {"global"});
    ASSERT_TRUE(start_fake({{1, 0, 0}, {2, 1, 0}}, folder(), 0, cryptonote::db_read_only));
    EXPECT_EQ(db().height(), 4u);
    EXPECT_FALSE(has_line(logs.messages("global"), "Popping blocks... "));
    // Computed inside a read transaction.
    EXPECT_GT(chain().get_current_cumulative_block_weight_limit(), 0u);
  }

  TEST_F(chain_init, version_popping_takes_a_purchase_back_and_leaves_the_nft_minted)
  {
    attach_chain({{1, 0, 0}, {2, 1, 0}});
    store_on_top(2);
    cryptonote::account_base owner;
    owner.generate();
    const cryptonote::transaction purchase = nft_blocks::marker_tx(
        {nft_blocks::founder_purchase("FOUNDER_CROWN_001", owner.get_public_address_str(cryptonote::MAINNET))});
    const made_block bought = store_on_top(2, {purchase});

    // The Crown is minted and then bought in the block above, as acceptance
    // records both on the main network.
    cryptonote::store_tvk_nft_for_height(db(), 100000, chain().get_block_id_by_height(1), false);
    cryptonote::tvk_nft_purchases purchases;
    cryptonote::tvk_nft_awards awards;
    const std::vector<std::pair<const cryptonote::transaction *, crypto::hash>> block_txs = {
        {&purchase, cryptonote::get_transaction_hash(purchase)}};
    ASSERT_TRUE(cryptonote::check_tvk_nft_markers_in_block(db(), block_txs, cryptonote::MAINNET, 150000, purchases,
                                                           awards));
    ASSERT_EQ(purchases.size(), 1u);
    ASSERT_TRUE(cryptonote::store_tvk_nft_ownership_for_block(db(), 150000, bought.id, purchases, awards));
    std::string record;
    ASSERT_TRUE(db().get_tvk_nft_owner("FOUNDER_CROWN_001", record));
    node.reset();

    // A schedule in which version 3 starts at height 2 disowns the purchase
    // block.
    ASSERT_TRUE(start_fake({{1, 0, 0}, {2, 1, 0}, {3, 2, 0}}, folder()));
    EXPECT_EQ(db().height(), 2u);
    EXPECT_TRUE(db().get_tvk_nft_record("FOUNDER_CROWN_001", record)) << "minted";
    EXPECT_FALSE(db().get_tvk_nft_owner("FOUNDER_CROWN_001", record)) << "owned by " << record;
    EXPECT_FALSE(db().tx_exists(cryptonote::get_transaction_hash(purchase)));
    // Its transactions are dropped, not given to the pool.
    EXPECT_EQ(pool().get_pool_tx_count(true), 0u);
  }

  TEST_F(chain_init, the_long_term_weight_window_of_test_options_replaces_the_default)
  {
    ASSERT_TRUE(init_chain({{1, 0, 0}}));
    EXPECT_EQ(access::long_term_window(chain()), 100000u);
    add_block();
    ASSERT_TRUE(start_fake({{1, 0, 0}}, folder(), 5000));
    EXPECT_EQ(access::long_term_window(chain()), 5000u);
    EXPECT_EQ(access::long_term_median_capacity(chain()), 5000);
  }

  TEST_F(chain_init, a_stored_cumulative_difficulty_that_drifted_from_a_checkpoint_is_repaired)
  {
    // The test network computes its difficulties, where the fake chain's are
    // fixed.
    ASSERT_TRUE(start(cryptonote::TESTNET, folder()));
    fork_rows = {{1, 0, 0}};
    for (int i = 0; i < 8; ++i)
      store_on_top(1);
    chain().recalculate_difficulties(0);
    std::vector<cryptonote::difficulty_type> right;
    for (uint64_t h = 0; h < db().height(); ++h)
      right.push_back(db().get_block_cumulative_difficulty(h));

    std::vector<cryptonote::difficulty_type> drifted;
    for (uint64_t h = 3; h < db().height(); ++h)
      drifted.push_back(right[h] + 1000);
    db().correct_block_cumulative_difficulties(3, drifted);
    const crypto::hash at_5 = db().get_block_hash_from_height(5);
    node.reset();

    common_test::log_records logs("blockchain:INFO", {"blockchain"});
    new_node();
    ASSERT_TRUE(access::points(chain()).add_checkpoint(5, hex_of(at_5), right[5].str()));
    ASSERT_TRUE(chain().init(open_store(folder()).release(), cryptonote::TESTNET, true));
    EXPECT_TRUE(has_line(logs.messages("blockchain"), "Difficulty drift detected!"));
    for (uint64_t h = 0; h < db().height(); ++h)
      EXPECT_EQ(db().get_block_cumulative_difficulty(h), right[h]) << h;

    // Repaired: the next start-up finds nothing.
    ASSERT_TRUE(start(cryptonote::TESTNET, folder()));
    EXPECT_FALSE(has_line(logs.messages("blockchain"), "Difficulty drift detected!"));
  }

  TEST_F(chain_init, a_chain_reset_to_a_genesis_block_holds_only_that_block)
  {
    ASSERT_TRUE(init_chain({{1, 0, 0}}));
    add_block();
    add_block();
    const made_block g = genesis();
    const made_block alt = make_block(g.id);
    ASSERT_TRUE(db().batch_start());
    cryptonote::alt_block_data_t data{1, alt.blob.size(), 2, 0, alt.coins};
    db().add_alt_block(alt.id, data, cryptonote::blobdata_ref(alt.blob.data(), alt.blob.size()));
    db().batch_stop();
    ASSERT_EQ(db().get_alt_block_count(), 1u);

    EXPECT_TRUE(chain().reset_and_set_genesis_block(g.b));
    EXPECT_EQ(db().height(), 1u);
    EXPECT_EQ(chain().get_tail_id(), g.id);
    EXPECT_EQ(db().get_alt_block_count(), 0u);
    // The chain goes on from it.
    add_block();
    EXPECT_EQ(db().height(), 2u);

    // A block that does not start a chain leaves it empty.
    EXPECT_FALSE(chain().reset_and_set_genesis_block(make_block(g.id).b));
    EXPECT_EQ(db().height(), 0u);
  }
}

namespace
{
  // Stores of the main network's schedule with `blocks` version 1 blocks,
  // written through the store's add_block once per build tree and kept
  // beside the test executable: the NFT backfill needs a chain past height
  // 100000, which nothing else makes cheaply. Each is renamed into place only
  // once complete, so a run stopped midway leaves nothing that looks usable.
  // Only the used pages: a store's file is as large as its memory map.
  void compact_copy(const std::string &from, const std::string &to)
  {
    boost::filesystem::create_directories(to);
    MDB_env *env = nullptr;
    if (mdb_env_create(&env) != 0)
      throw std::runtime_error("no LMDB environment");
    mdb_env_set_maxdbs(env, 32);
    const int open_rc = mdb_env_open(env, from.c_str(), MDB_RDONLY, 0644);
    const int copy_rc = open_rc == 0 ? mdb_env_copy2(env, to.c_str(), MDB_CP_COMPACT) : open_rc;
    mdb_env_close(env);
    if (copy_rc != 0)
      throw std::runtime_error("copying the store in " + from + ": " + mdb_strerror(copy_rc));
  }

  class backfill_stores
  {
  public:
    static std::string path(uint64_t blocks)
    {
      return corvan_test::bin_dir() + "/chain_init_main_store_" + std::to_string(blocks);
    }

    // Both stores, made if missing; `sizes` ascending.
    static void ensure(const std::vector<uint64_t> &sizes)
    {
      bool all = true;
      for (uint64_t n : sizes)
        all = all && boost::filesystem::exists(path(n) + "/data.mdb");
      if (all)
        return;
      const std::string work = corvan_test::bin_dir() + "/chain_init_main_store_work_" + std::to_string(getpid());
      boost::filesystem::remove_all(work);
      boost::filesystem::create_directories(work);
      std::unique_ptr<cryptonote::BlockchainDB> db(cryptonote::new_db());
      db->open(work, cryptonote::db_fastest);
      cryptonote::HardFork hf(*db, 1, cryptonote::mainnet_hard_fork_version_1_till);
      for (uint64_t i = 0; i < cryptonote::num_mainnet_hard_forks; ++i)
      {
        const cryptonote::hard_fork_row &r = cryptonote::mainnet_hard_forks[i];
        hf.add_fork(r.version, r.height, r.threshold, r.time);
      }
      hf.init();
      db->set_hard_fork(&hf);
      crypto::hash prev{};
      uint64_t h = 0;
      for (uint64_t n : sizes)
      {
        while (h < n)
        {
          const uint64_t end = std::min<uint64_t>(n, h + 5000);
          db->batch_start(end - h, (end - h) * 400);
          for (; h < end; ++h)
            prev = add_plain_block(*db, h, prev);
          db->batch_stop();
        }
        // LMDB allows one open environment per file and process.
        db->close();
        const std::string part = path(n) + ".part";
        boost::filesystem::remove_all(part);
        compact_copy(work, part);
        boost::filesystem::remove_all(path(n));
        boost::filesystem::rename(part, path(n));
        db->open(work, cryptonote::db_fastest);
        db->set_hard_fork(&hf);
      }
      db->close();
      db.reset();
      boost::filesystem::remove_all(work);
    }

  private:
    static crypto::hash add_plain_block(cryptonote::BlockchainDB &db, uint64_t h, const crypto::hash &prev)
    {
      cryptonote::block b;
      b.major_version = 1;
      b.minor_version = 0;
      b.timestamp = 1500000000 + h * 120;
      b.prev_id = prev;
      b.nonce = static_cast<uint32_t>(h);
      cryptonote::transaction &miner = b.miner_tx;
      miner.version = 1;
      miner.unlock_time = h + 60;
      miner.vin.push_back(cryptonote::txin_gen{h});
      cryptonote::tx_out out;
      out.amount = 1000;
      cryptonote::txout_to_key to;
      const crypto::hash seed = crypto::cn_fast_hash(&h, sizeof(h));
      memcpy(to.key.data, seed.data, sizeof(to.key.data));
      out.target = to;
      miner.vout.push_back(out);
      cryptonote::add_tx_pub_key_to_extra(miner, to.key);
      miner.invalidate_hashes();
      b.invalidate_hashes();
      const cryptonote::blobdata blob = cryptonote::block_to_blob(b);
      db.add_block({b, blob}, blob.size(), blob.size(), h + 1, (h + 1) * 1000, {});
      return cryptonote::get_block_hash_value(b);
    }
  };

  TEST_F(chain_init, a_store_past_the_mint_heights_gets_the_catalogue_records_of_the_heights_it_passed)
  {
    backfill_stores::ensure({100001, 101001});
    struct case_t
    {
      uint64_t blocks;
      uint64_t first, last; // the heights whose records are backfilled
    };
    const case_t cases[] = {
        {100001, 100000, 100000},
        {101001, 100000, 101000},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.blocks);
      const std::string path = folder(std::to_string(c.blocks));
      compact_copy(backfill_stores::path(c.blocks), path);

      common_test::log_records logs("blockchain:INFO", {"blockchain"});
      ASSERT_TRUE(start(cryptonote::MAINNET, path));
      ASSERT_EQ(db().height(), c.blocks);

      std::vector<std::string> expected;
      for (uint64_t h = c.first; h <= c.last; ++h)
        for (const cryptonote::tvk_nft::catalogue_entry &e : cryptonote::tvk_nft::get_catalogue_entries(h))
        {
          std::string record;
          ASSERT_TRUE(db().get_tvk_nft_record(e.id, record)) << e.id;
          EXPECT_NE(record.find(";height=" + std::to_string(h) + ";"), std::string::npos) << record;
          EXPECT_NE(record.find(";block_hash=" + hex_of(db().get_block_hash_from_height(h))), std::string::npos)
              << record;
          expected.push_back("TVK NFT BACKFILLED: " + e.id + " at original block height " + std::to_string(h) +
                             " hash <" + hex_of(db().get_block_hash_from_height(h)) + ">");
        }
      EXPECT_EQ(db().get_tvk_nft_records().size(), expected.size());
      std::vector<std::string> backfilled;
      for (const std::string &l : logs.messages("blockchain"))
        if (l.compare(0, 19, "TVK NFT BACKFILLED:") == 0)
          backfilled.push_back(l);
      EXPECT_EQ(backfilled, expected);

      // The records stay; a restart writes none again.
      ASSERT_TRUE(start(cryptonote::MAINNET, path));
      for (const std::string &l : logs.messages("blockchain"))
        EXPECT_NE(l.compare(0, 19, "TVK NFT BACKFILLED:"), 0) << l;
      EXPECT_EQ(db().get_tvk_nft_records().size(), expected.size());
      node.reset();
    }
  }
}

namespace
{
  TEST_F(chain_init, the_short_form_hands_the_fork_object_back_or_uses_the_callers)
  {
    new_node();
    cryptonote::HardFork *hf = nullptr;
    ASSERT_TRUE(chain().init(open_store(folder("own")).release(), hf, cryptonote::TESTNET, true));
    EXPECT_EQ(hf, access::hard_fork(chain()));
    EXPECT_TRUE(access::syncs_started(chain()));
    EXPECT_EQ(hf->get_ideal_version_at_height(624633), 1);
    EXPECT_EQ(hf->get_ideal_version_at_height(624634), 2);
    node.reset();

    // The caller's object gets the network's rows too, and the chain keeps
    // it.
    new_node();
    std::unique_ptr<cryptonote::BlockchainDB> store = open_store(folder("given"));
    cryptonote::HardFork *given = new cryptonote::HardFork(*store);
    cryptonote::HardFork *passed = given;
    ASSERT_TRUE(chain().init(store.release(), passed, cryptonote::STAGENET, true));
    EXPECT_EQ(passed, given);
    EXPECT_EQ(access::hard_fork(chain()), given);
    EXPECT_EQ(given->get_ideal_version_at_height(32000), 2);
    EXPECT_EQ(db().height(), 1u);
  }
}
}  // namespace init_test
}
