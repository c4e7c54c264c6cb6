// Popping blocks over a real store: how many blocks go, what reaches the
// pool, the fork version and the pool's re-validation, the NFT owner records
// a popped purchase or award leaves behind, every table's bytes after a pop
// of ten, a failing pop inside a batch, and a process killed inside one. The
// catalogue records of the NFT heights, far above any test chain, are popped
// over a store double that stands that tall.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chain_test_rig.h"
#include "crypto/rx-slow-hash.h"
#include "../blockchain_db/lmdb_test_store.h"
#include "../blockchain_db/memory_blockchain_db.h"
#include "../blockchain_db/synthetic_chain.h"
#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "nft/awards.h"
#include "nft/catalogue.h"
#include "nft/founder_claims.h"
#include "nft/markers.h"
#include "platform/process.h"

namespace cryptonote
{
  // The tag picks a specialization of blockchain_test_access of its own, so the helpers here can
  // sit beside the ones the rig provides under attach_tag.
  struct pop_tag;

  template <>
  struct blockchain_test_access<pop_tag>
  {
    // Reads the version from the chain's fork state, not from a block or the store, so a test can
    // see whether that state followed a pop or a rollback.
    static uint8_t version(const Blockchain &bc) { return bc.m_hardfork->get_current_version(); }
    // Marks every cache that depends on the top as filled.
    static void fill_top_caches(Blockchain &bc)
    {
      // Each of the five members gets the opposite of what top_caches_dropped looks for, so a pop
      // that forgets just one of them is caught.
      bc.m_btc_valid = true;
      bc.m_block_longhash_table[crypto::hash{}] = crypto::hash{};
      // Indexing alone is enough here: operator[] inserts an empty entry under the null hash, and
      // the table is no longer empty.
      bc.m_output_scan_table[crypto::hash{}];
      // The 7 matters only in being other than 0, the value expected after a drop.
      bc.m_timestamps_and_difficulties_height = 7;
      bc.m_reset_timestamps_and_difficulties_height = false;
    }
    static bool top_caches_dropped(const Blockchain &bc)
    {
      // The reset flag works the other way round from the rest: dropped means it is true, because
      // it asks for the cached timestamps and difficulties to be built anew.
      return !bc.m_btc_valid && bc.m_block_longhash_table.empty() && bc.m_output_scan_table.empty() &&
             bc.m_timestamps_and_difficulties_height == 0 && bc.m_reset_timestamps_and_difficulties_height;
    }
  };
}

namespace
{
namespace blockchain_pop_test
{
namespace
{
  using chain_test::recorded_pool;
  using cryptonote::transaction;
  using access = cryptonote::blockchain_test_access<cryptonote::attach_tag>;
  using peek = cryptonote::blockchain_test_access<cryptonote::pop_tag>;

  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // Linked blocks at the next heights, each with a version 1 miner
  // transaction and the given transfers.
  struct block_maker
  {
    // The fixed seed makes each run draw the same keys and transfers. Assigning a new block_maker
    // restarts the sequence along with the heights.
    std::mt19937_64 rng{62};
    // The list doubles as the height counter: the next block is made at height blocks.size(). A
    // test that pops a block and wants another at the same height must drop the last entry here
    // too.
    std::vector<db_test::chain_block> blocks;
    cryptonote::difficulty_type cumulative = 0;
    uint64_t coins = 0;

    // Builds the next block and appends it, but does not store it. The returned reference points
    // into the vector, so it is good only until the next make or a removal; use what is needed
    // from it before growing the chain further.
    const db_test::chain_block &make(uint8_t version, const std::vector<transaction> &txs = {})
    {
      const uint64_t h = blocks.size();
      db_test::chain_block cb;
      cryptonote::block &b = cb.blk.first;
      b.major_version = version;
      b.minor_version = version;
      b.timestamp = 1600000000 + h * 120;
      // The first block has no predecessor and gets the null hash; each later one links to the id
      // of the last block in the list.
      b.prev_id = h ? blocks.back().id : crypto::hash{};
      b.nonce = static_cast<uint32_t>(h);
      transaction miner;
      miner.version = 1;
      miner.unlock_time = h + 60;
      miner.vin.push_back(cryptonote::txin_gen{h});
      cryptonote::tx_out out = tx_samples::random_output(rng, false);
      // The amount grows with the height, so heights 0, 1 and 2 pay 1000, 2000 and 3000, and coins
      // stands at 6000 after the third.
      out.amount = (h + 1) * 1000;
      miner.vout.push_back(out);
      cryptonote::add_tx_pub_key_to_extra(miner, tx_samples::random_pod<crypto::public_key>(rng));
      b.miner_tx = db_test::parsed(miner).first;
      // Sealing waits until the header and the miner transaction are final, because the block id
      // is a hash that depends on them and the next block takes it as prev_id.
      db_test::seal_block(cb, txs);
      // Both totals run over the whole chain, and the block gets the sums that include itself:
      // after heights 0, 1 and 2 the cumulative difficulty is 100 + 101 + 102 = 303.
      cumulative += 100 + h;
      coins += (h + 1) * 1000;
      cb.cumulative_difficulty = cumulative;
      cb.coins = coins;
      blocks.push_back(std::move(cb));
      return blocks.back();
    }

    transaction transfer() { return db_test::v1_transfer(rng, 2); }
  };

  // Works on a copy of the transaction. The marker goes into extra, which the transaction hash
  // covers, so take the hash from the result and not from the transaction passed in.
  transaction with_purchase(transaction tx, const cryptonote::tvk_nft::purchase_marker &m)
  {
    std::string blob;
    EXPECT_TRUE(cryptonote::tvk_nft::serialize_purchase_marker(m, blob));
    EXPECT_TRUE(cryptonote::add_tvk_nft_purchase_to_tx_extra(tx.extra, blob));
    return tx;
  }

  transaction with_award(transaction tx, const cryptonote::tvk_nft::award_marker &m)
  {
    std::string blob;
    EXPECT_TRUE(cryptonote::tvk_nft::serialize_award_marker(m, blob));
    EXPECT_TRUE(cryptonote::add_tvk_genesis_award_to_tx_extra(tx.extra, blob));
    return tx;
  }

  // The amounts add up: 1250000000000000 of fee and 498750000000000000 for the seller make the
  // price of 500000000000000000. Only a version 2 marker carries keys and proofs.
  cryptonote::tvk_nft::purchase_marker purchase(const std::string &id, const std::string &owner, uint8_t version)
  {
    cryptonote::tvk_nft::purchase_marker m;
    m.nft_id = id;
    m.owner = owner;
    m.price = 500000000000000000ull;
    m.fee = 1250000000000000ull;
    m.seller_amount = 498750000000000000ull;
    m.version = version;
    if (version == 2)
    {
      // The keys are 32 bytes and the proofs 64, filled with one repeated letter each. They give
      // the marker its shape and prove no payment.
      m.sales_tx_key.assign(32, 's');
      m.sales_proof.assign(64, 'p');
      m.fee_tx_key.assign(32, 'f');
      m.fee_proof.assign(64, 'q');
    }
    return m;
  }

  cryptonote::tvk_nft::award_marker award(const std::string &id)
  {
    cryptonote::tvk_nft::award_marker m;
    m.nft_id = id;
    m.winner = "winner-address";
    m.window_start = 100;
    m.window_end = 200;
    m.version = 1;
    return m;
  }

  struct fork
  {
    uint8_t version;
    uint64_t height;
  };

  // Forks take effect at their heights: no votes are needed.
  std::unique_ptr<cryptonote::HardFork> fork_table(cryptonote::BlockchainDB &db, const std::vector<fork> &forks)
  {
    // The table refers to the store it is built over, so the store must outlive it.
    std::unique_ptr<cryptonote::HardFork> hf(new cryptonote::HardFork(db, 1, 0, 0, 0, 1000, 80));
    int64_t t = 0;
    // Each row gets a time later than the row before it, counted up from 0 in the order of the
    // list; the list must therefore run in fork order.
    for (const fork &f : forks)
      hf->add_fork(f.version, f.height, 0, t++);
    hf->init();
    // The store is handed a plain pointer while ownership goes back to the caller, who must keep
    // the table alive for as long as the store uses it.
    db.set_hard_fork(hf.get());
    return hf;
  }

  // Holds a chain over a real store in a temporary folder. Tests call open_chain first, then add
  // blocks straight to the store, past the chain's own block handling, and finally pop them
  // through the chain.
  class chain_pop : public chain_test::chain_rig
  {
  protected:
    std::string folder() const { return (root / "lmdb").string(); }

    // A new store, or the one in the folder, with a chain over it.
    void open_chain(const std::vector<fork> &forks = {{1, 0}})
    {
      // The old node goes first, since it owns the store that has this folder open; LMDB does not
      // allow one process to open the same environment twice at a time.
      node.reset();
      std::unique_ptr<db_test::lmdb_test_store> db(new db_test::lmdb_test_store());
      db->open(folder(), cryptonote::db_fast);
      // The plain pointer is taken before release() hands the store to the chain. From then on the
      // chain owns it, and this pointer dies with the node.
      store = db.get();
      std::unique_ptr<cryptonote::HardFork> hf = fork_table(*db, forks);
      node.reset(new chain_test::chain_and_pool());
      access::attach(chain(), db.release(), hf.release(), cryptonote::TESTNET);
    }

    // Each block is written in a write transaction of its own, so it is committed before the next
    // one or a pop begins.
    void add(const db_test::chain_block &cb)
    {
      cryptonote::db_wtxn_guard guard(*store);
      db_test::add_chain_block(*store, cb);
    }

    // `n` blocks of version 1 below height `from`, of `later` from there.
    void grow(size_t n, uint64_t from = UINT64_MAX, uint8_t later = 2)
    {
      for (size_t i = 0; i < n; ++i)
      {
        // The height comes from the maker and not from the loop, so repeated calls carry on where
        // the last one stopped. Odd heights get one transfer: grow(5) on an empty chain puts
        // transfers at heights 1 and 3.
        const uint64_t h = maker.blocks.size();
        add(maker.make(h >= from ? later : 1, h % 2 ? std::vector<transaction>{maker.transfer()}
                                                   : std::vector<transaction>{}));
      }
    }

    db_test::table_digests digests() const { return db_test::digest_tables(store->environment()); }

    // Matches the start of a recorded call, because the pool records arguments after the name, as
    // in "on_chain_block_removed 2". A short prefix can match more than meant: "validate v1" would
    // also count "validate v12".
    size_t calls_of(const std::string &prefix) const
    {
      const std::vector<std::string> &c = recorded_pool().calls;
      return std::count_if(c.begin(), c.end(), [&](const std::string &s) { return s.compare(0, prefix.size(), prefix) == 0; });
    }

    // Not owned. It is null until open_chain runs and stays null in tall_chain, so add and digests
    // cannot be used there.
    db_test::lmdb_test_store *store = nullptr;
    block_maker maker;
  };

  TEST_F(chain_pop, pops_at_most_all_but_the_genesis_block_and_recomputes_the_weight_limit)
  {
    struct case_t
    {
      // With 2 blocks and 10 asked, one pop happens and the genesis block stays; with 6 blocks and
      // 3 asked, heights 5, 4 and 3 go; asking for 0 pops nothing.
      size_t height;
      uint64_t asked;
      uint64_t left;
    };
    for (const case_t c : {case_t{2, 10, 1}, case_t{1, 10, 1}, case_t{6, 3, 3}, case_t{6, 0, 6}})
    {
      // The node must close the store before its folder is deleted, and the maker must start over
      // so that its heights match the empty store.
      node.reset();
      boost::filesystem::remove_all(root / "lmdb");
      maker = block_maker();
      open_chain();
      grow(c.height);
      recorded_pool().reset();
      // The limit starts at 0 on a freshly attached chain. That makes the later check for a value
      // above 0 prove a recomputation, even in the cases where no block is popped.
      ASSERT_EQ(0u, chain().get_current_cumulative_block_weight_limit());
      chain().pop_blocks(c.asked);
      EXPECT_EQ(c.left, store->height()) << c.height << " asked " << c.asked;
      // The pool hears of each popped block once, so a call asking for more than can go must not
      // report the surplus.
      EXPECT_EQ(c.height - c.left, calls_of("on_chain_block_removed")) << c.height;
      EXPECT_GT(chain().get_current_cumulative_block_weight_limit(), 0u) << "recomputed at height " << c.height;
      EXPECT_EQ(maker.blocks[c.left - 1].id, store->top_block_hash());
      // The pool lock is taken first and let go last.
      ASSERT_FALSE(recorded_pool().calls.empty());
      EXPECT_EQ("lock", recorded_pool().calls.front());
      EXPECT_EQ("unlock", recorded_pool().calls.back());
    }
  }

  TEST_F(chain_pop, the_genesis_block_is_never_popped)
  {
    open_chain();
    grow(1);
    // Digests of the tables taken beforehand show that the refusal comes before anything is
    // written.
    const db_test::table_digests before = digests();
    common_test::log_records logs("blockchain:ERROR", {"blockchain"});
    try
    {
      chain().pop_block_from_blockchain();
      FAIL() << "popped the genesis block";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ("Cannot pop the genesis block", e.what());
    }
    EXPECT_EQ(std::vector<std::string>{"Cannot pop the genesis block"}, logs.messages("blockchain"));
    EXPECT_EQ(before, digests());
    // The direct call records no pool lock either, unlike pop_blocks, which takes it even when it
    // pops nothing.
    EXPECT_TRUE(recorded_pool().calls.empty());
  }

  TEST_F(chain_pop, returned_transactions_reach_the_pool_as_block_transactions_with_a_fresh_context)
  {
    open_chain({{1, 0}, {2, 3}});
    grow(3);
    const transaction a = maker.transfer(), b = maker.transfer();
    // The top block stands at height 3, where version 2 begins. After the pop the next height is 3
    // again, so the returned transfers are offered to the pool under version 2.
    const db_test::chain_block &top = maker.make(2, {a, b});
    add(top);
    recorded_pool().reset();
    // The caches are filled right before the pop, so the check after it cannot pass just because
    // they were empty all along.
    peek::fill_top_caches(chain());

    const cryptonote::block popped = chain().pop_block_from_blockchain();
    EXPECT_TRUE(peek::top_caches_dropped(chain()));
    EXPECT_EQ(top.id, cryptonote::get_block_hash_value(popped));
    EXPECT_EQ(3u, store->height());
    EXPECT_EQ(maker.blocks[2].id, store->top_block_hash());

    std::vector<crypto::hash> ids;
    for (const chain_test::pool_record::added_tx &t : recorded_pool().added)
    {
      ids.push_back(t.id);
      EXPECT_EQ(cryptonote::relay_method::block, t.relay);
      EXPECT_TRUE(t.relayed);
      EXPECT_TRUE(t.clean_context);
      EXPECT_EQ(2, t.version) << "the ideal version at the new height";
    }
    // The order in which the transactions come back is left open; both lists are sorted so that
    // only their contents count.
    std::sort(ids.begin(), ids.end());
    std::vector<crypto::hash> expected = {top.blk.first.tx_hashes[0], top.blk.first.tx_hashes[1]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ids) << "the two transfers, never the miner transaction";
    const std::vector<std::string> &calls = recorded_pool().calls;
    // Two additions and one notification, and no lock among them: popping a single block directly
    // leaves locking the pool to the caller.
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("on_chain_block_removed 2", calls.back()) << "the new top's height, after the transactions";

    // A refusal is logged and the pop goes on.
    maker.blocks.pop_back();
    // The popped block has also been dropped from the maker, so the next one is made at height 3
    // again and links to the block at height 2.
    recorded_pool().reset();
    const transaction refused = maker.transfer();
    // The refusal has to be registered before the pop and after the reset. The pool goes by the
    // transaction's hash, so the hash is taken from the same transaction that goes into the block.
    recorded_pool().refused.push_back(cryptonote::get_transaction_hash(refused));
    add(maker.make(2, {refused}));
    common_test::log_records logs("blockchain:ERROR", {"blockchain"});
    chain().pop_block_from_blockchain();
    EXPECT_EQ(std::vector<std::string>{"Error returning transaction to tx_pool"}, logs.messages("blockchain"));
    EXPECT_EQ(3u, store->height());
    EXPECT_EQ(1u, calls_of("on_chain_block_removed"));
  }

  TEST_F(chain_pop, a_pop_that_lowers_the_fork_version_revalidates_the_pool_for_it)
  {
    open_chain({{1, 0}, {2, 5}});
    // Heights 0 to 4 are version 1, and 5 and 6 are version 2, which puts the fork's first block
    // two below the next height.
    grow(7, 5);
    ASSERT_EQ(2, peek::version(chain()));
    struct step
    {
      // Popping to height 4 is the one step that changes the version, from 2 to 1. Going on to 3
      // keeps version 1, so the pool must not be validated a second time.
      uint64_t height_after;
      bool revalidates;
    };
    // The version in force for the next block stays 2 down to height 5.
    for (const step s : {step{6, false}, step{5, false}, step{4, true}, step{3, false}})
    {
      recorded_pool().reset();
      common_test::log_records logs("blockchain:INFO", {"blockchain"});
      chain().pop_block_from_blockchain();
      EXPECT_EQ(s.height_after, store->height());
      std::vector<std::string> revalidation;
      // The first 22 characters are the fixed part of the message; the version after them is left
      // for the comparison below.
      for (const std::string &m : logs.messages("blockchain"))
        if (m.compare(0, 22, "Validating txpool for ") == 0)
          revalidation.push_back(m);
      EXPECT_EQ(s.revalidates ? std::vector<std::string>{"Validating txpool for v1"} : std::vector<std::string>{},
                revalidation)
          << s.height_after;
      EXPECT_EQ(s.revalidates ? 1u : 0u, calls_of("validate v1")) << s.height_after;
      EXPECT_EQ(0u, calls_of("validate v2"));
    }
  }

  TEST_F(chain_pop, a_popped_purchase_or_award_takes_back_only_the_owner_records_it_wrote)
  {
    using namespace cryptonote::tvk_nft;
    open_chain();
    grow(3);
    const std::string elite = "FOUNDER_ELITE_001", core = "FOUNDER_CORE_001", other = "FOUNDER_CORE_002";
    const std::string awarded = "GENESIS_0005", kept_award = "GENESIS_0006";
    // 64 hex digits, the length of a transaction hash, but not the hash of a transaction in the
    // popped block. Records that name it must survive the pop.
    const std::string someone_else = std::string(64, 'e');

    // Alice's unproven claim, which her proven purchase supersedes.
    const std::string legacy = "owner=alice;purchase_tx=" + std::string(64, 'a') + ";purchase_height=1";
    // These records exist before the block does, so they stand for what earlier heights left in
    // the store.
    ASSERT_TRUE(store->store_tvk_nft_owner(elite, legacy));
    ASSERT_TRUE(store->store_tvk_nft_owner(other, "owner=carol;purchase_tx=" + someone_else + ";purchase_height=2"));
    ASSERT_TRUE(store->store_tvk_nft_owner(kept_award, "owner=dan;award_tx=" + someone_else + ";award_height=2"));

    // The first purchase takes over an existing claim and the second opens a new one. The pop must
    // therefore restore a record in one case and delete it in the other.
    const purchase_marker superseding = purchase(elite, "alice", 2), first = purchase(core, "bob", 1);
    const db_test::chain_block &top =
        maker.make(1, {with_purchase(maker.transfer(), superseding), with_purchase(maker.transfer(), first),
                       with_purchase(maker.transfer(), purchase(other, "mallory", 1)),
                       with_award(maker.transfer(), award(awarded)), with_award(maker.transfer(), award(kept_award))});
    add(top);
    // The hashes follow the order of the list above: 0 is alice's purchase, 1 bob's, 2 mallory's,
    // 3 the new award and 4 the one whose owner stays. The pointer reaches into the maker's last
    // block, so no block may be made while it is in use.
    const crypto::hash *h = top.blk.first.tx_hashes.data();
    // The claims and the award as the block handler writes them.
    ASSERT_TRUE(write_founder_claim(*store, superseding, cryptonote::build_tvk_nft_purchase_owner_record(superseding, h[0], 3)));
    ASSERT_TRUE(write_founder_claim(*store, first, cryptonote::build_tvk_nft_purchase_owner_record(first, h[1], 3)));
    // Nothing is written for hashes 2 and 4: those two transactions carry a marker but did not win
    // the record. Undoing them by NFT id alone would wipe out carol's and dan's ownership.
    ASSERT_TRUE(store->store_tvk_nft_owner(awarded, cryptonote::build_tvk_genesis_award_owner_record(award(awarded), h[3], 3)));
    std::string record;
    ASSERT_TRUE(store->get_tvk_nft_owner(elite, record));
    // The old claim travels inside the new record, and the pop restores it from there. Without
    // this field the later check could not tell a lost claim from one that was never saved.
    ASSERT_NE(std::string::npos, record.find(";previous_claim=")) << record;

    chain().pop_block_from_blockchain();
    ASSERT_TRUE(store->get_tvk_nft_owner(elite, record)) << "the earlier owner is back";
    EXPECT_EQ(legacy, record);
    EXPECT_FALSE(store->get_tvk_nft_owner(core, record)) << "no earlier owner: the owner goes";
    ASSERT_TRUE(store->get_tvk_nft_owner(other, record)) << "another purchase's owner stays";
    EXPECT_EQ("owner=carol;purchase_tx=" + someone_else + ";purchase_height=2", record);
    EXPECT_FALSE(store->get_tvk_nft_owner(awarded, record)) << "the popped award's owner goes";
    ASSERT_TRUE(store->get_tvk_nft_owner(kept_award, record)) << "another award's owner stays";
    EXPECT_EQ(3u, store->height());
  }

  TEST_F(chain_pop, after_popping_ten_blocks_every_table_holds_its_bytes_of_that_height)
  {
    open_chain();
    db_test::chain_shape shape;
    shape.v2_from = 4;
    shape.v2_every = 2;
    shape.extra_txs = 1;
    const std::vector<db_test::chain_block> blocks = db_test::make_chain(30, shape);
    for (size_t i = 0; i < 20; ++i)
      add(blocks[i]);
    // The weight limit is stored at that height, as a pop recomputes it.
    ASSERT_TRUE(store->batch_start());
    // The update writes to the store and so runs inside a batch. Left out, the table bytes could
    // differ after the pop merely because pop_blocks stores a recomputed limit.
    ASSERT_TRUE(chain().update_next_cumulative_weight_limit());
    store->batch_stop();
    const db_test::table_digests at_20 = digests();
    ASSERT_NE(0u, at_20.at("spent_keys"));
    // Kept as raw records, because this table gets more entries than height 20 had and its digest
    // cannot be compared as a whole.
    const auto versions_at_20 = db_test::raw_records(store->environment(), "hf_versions");
    for (size_t i = 20; i < 30; ++i)
      add(blocks[i]);
    // Makes sure the ten added blocks changed the tables; otherwise equality after the pop would
    // say nothing.
    ASSERT_NE(at_20, digests());

    chain().pop_blocks(10);
    EXPECT_EQ(20u, store->height());
    const db_test::table_digests after = digests();
    for (const auto &table : at_20)
      EXPECT_TRUE(table.first == "hf_versions" || table.second == after.at(table.first)) << table.first;
    // The store keeps the versions of popped heights, which are rewritten
    // when blocks come at those heights again; those below are untouched.
    auto versions = db_test::raw_records(store->environment(), "hf_versions");
    // All 30 entries are still there, those of heights 20 to 29 included. Cutting the list to 20
    // leaves the entries for heights 0 to 19 to compare.
    ASSERT_EQ(30u, versions.size());
    versions.resize(20);
    EXPECT_EQ(versions_at_20, versions);
    EXPECT_EQ(10u, calls_of("on_chain_block_removed"));
  }

  TEST_F(chain_pop, from_version_12_the_seed_of_the_new_top_is_installed)
  {
    open_chain({{1, 0}, {12, 3}});
    // Heights 3 to 5 are version 12. Two pops leave height 3 on top, still version 12, so the seed
    // is needed for it.
    grow(6, 3, 12);
    chain().pop_blocks(2);
    ASSERT_EQ(4u, store->height());
    // The seed height of every height this low is 0: the genesis block.
    const char *seed = reinterpret_cast<const char *>(maker.blocks[0].id.data);
    // The seed thread runs on its own; its cache takes a while to build.
    for (int i = 0; i < 1200 && !crypto::rx_detail::main_seed_is(seed); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above ends early once the seed is in place and gives up after 1200 rounds of 50 ms,
    // one minute. This check turns running out of time into a failure.
    EXPECT_TRUE(crypto::rx_detail::main_seed_is(seed));
  }

  // Block 5 carries a purchase whose claim cannot be restored: its previous
  // claim is not hex.
  class failing_pop : public chain_pop
  {
  protected:
    // The chain is laid out so that some pops succeed before one fails: version 1 up to height 6,
    // the broken block at 5, version 2 at 7 and 8. Popping from the top removes 8, 7 and 6, then
    // fails on 5.
    void SetUp() override
    {
      chain_pop::SetUp();
      open_chain({{1, 0}, {2, 7}});
      grow(5);
      const db_test::chain_block &broken =
          maker.make(1, {with_purchase(maker.transfer(), purchase("FOUNDER_CORE_003", "eve", 1))});
      add(broken);
      // The record names the block's own transaction, so the pop takes it for one it must undo and
      // goes on to read the previous claim. With another hash it would leave the record alone and
      // the failure would not happen.
      claim = "owner=eve;purchase_tx=" + hex_of(broken.blk.first.tx_hashes[0]) + ";previous_claim=zz";
      ASSERT_TRUE(store->store_tvk_nft_owner("FOUNDER_CORE_003", claim));
      grow(3, 7);
      ASSERT_EQ(9u, store->height());
      ASSERT_EQ(2, peek::version(chain()));
      ASSERT_EQ(2, store->get_hard_fork_version(8));
    }
    std::string claim;
  };

  TEST_F(failing_pop, leaves_the_store_as_it_was)
  {
    const db_test::table_digests before = digests();
    common_test::log_records logs("blockchain:ERROR", {"blockchain"});
    // Six pops are asked for and the fourth fails. The call returns normally all the same: the
    // failure shows in the log and in the store, so a caller gets no exception to catch.
    chain().pop_blocks(6);
    const std::vector<std::string> errors = logs.messages("blockchain");
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ("Cannot restore prior NFT claim after reorg", errors[0]);
    EXPECT_EQ("Error when popping blocks after processing 3 blocks: Cannot restore prior NFT claim after reorg",
              errors[1]);
    EXPECT_EQ(9u, store->height());
    EXPECT_EQ(before, digests());
    std::string record;
    ASSERT_TRUE(store->get_tvk_nft_owner("FOUNDER_CORE_003", record));
    EXPECT_EQ(claim, record);
    EXPECT_EQ(0u, chain().get_current_cumulative_block_weight_limit()) << "the weight limit is left alone";
    // The third pop stepped the fork state back to version 1; it describes
    // the restored top again.
    EXPECT_EQ(1u, calls_of("validate v1"));
    EXPECT_EQ(2, peek::version(chain()));
    EXPECT_EQ(maker.blocks[8].id, chain().get_tail_id());
    // The popped transfers went to the pool, and its records of them went
    // with the batch: the pool is rebuilt from the store after the last add.
    const std::vector<std::string> &calls = recorded_pool().calls;
    const auto is_add = [](const std::string &c) { return c.compare(0, 6, "add_tx") == 0; };
    const auto last_add = std::find_if(calls.rbegin(), calls.rend(), is_add);
    ASSERT_NE(calls.rend(), last_add);
    // Searching backwards, the range from rbegin to last_add holds just the calls made after the
    // last addition. Finding nothing returns last_add itself, so inequality means the reload came
    // after it.
    EXPECT_NE(last_add, std::find(calls.rbegin(), last_add, "reload_from_store"));
  }

  // Dies when the chain tells the pool of its third pop, inside the batch,
  // or once pop_blocks has returned.
  struct kill_args
  {
    // Borrowed: the string must stay alive in the parent until the child has been forked.
    const char *folder;
    bool after;
  };

  // Runs in the forked child, which opens the store itself and builds its own chain. SIGKILL
  // cannot be caught and runs no destructors, so nothing gets a chance to commit, abort or close
  // the store in an orderly way.
  int pop_and_die(void *context)
  {
    const kill_args &a = *static_cast<kill_args *>(context);
    try
    {
      std::unique_ptr<db_test::lmdb_test_store> db(new db_test::lmdb_test_store());
      db->open(a.folder, cryptonote::db_fast);
      std::unique_ptr<cryptonote::HardFork> hf = fork_table(*db, {{1, 0}});
      chain_test::chain_and_pool node;
      access::attach(node.chain, db.release(), hf.release(), cryptonote::TESTNET);
      int pops = 0;
      recorded_pool().on_block_removed = [&]() {
        // The third of five pops lies well inside the batch: some blocks are already gone from it,
        // and more are still to go.
        if (!a.after && ++pops == 3)
          std::raise(SIGKILL);
      };
      node.chain.pop_blocks(5);
      std::raise(SIGKILL);
    }
    catch (...)
    {
    }
    // Reached only if the child was not killed, for example after an exception while opening. The
    // parent expects 128 + SIGKILL, so a 3 shows as a failure and not as a passed kill.
    return 3;
  }

  TEST_F(chain_pop, a_process_killed_inside_pop_blocks_reopens_with_all_or_nothing)
  {
    open_chain();
    grow(12);
    const db_test::table_digests at_12 = digests();
    // The order counts, as both rounds use one folder. The first must leave all 12 blocks, and
    // from those the second pops 5 and leaves 7.
    for (const bool after : {false, true})
    {
      // The parent closes its store before forking: an LMDB environment must not be carried across
      // a fork, and the child opens the same folder.
      node.reset();
      const std::string path = folder();
      kill_args args{path.c_str(), after};
      EXPECT_EQ(128 + SIGKILL, platform::run_in_forked_child(pop_and_die, &args));
      open_chain();
      EXPECT_EQ(after ? 7u : 12u, store->height()) << (after ? "all" : "nothing");
      // The maker still holds all 12 blocks, so the block just below the reopened height tells
      // which one must be on top, whichever way the round ended.
      EXPECT_EQ(maker.blocks[store->height() - 1].id, store->top_block_hash());
      if (!after)
      {
        EXPECT_EQ(at_12, digests());
      }
    }
  }

  // A store double as tall as the NFT heights: its top blocks are a stack,
  // every lower block is version 1, and the NFT records live in memory.
  class tall_store : public db_test::memory_blockchain_db
  {
  public:
    uint64_t height() const override { return tall; }
    crypto::hash top_block_hash(uint64_t *block_height) const override
    {
      if (block_height)
        *block_height = tall - 1;
      return crypto::hash{};
    }
    // The height is ignored: a version 1 block comes back for any of them, which spares the double
    // from holding a hundred thousand blocks.
    cryptonote::block get_block_from_height(const uint64_t &) const override
    {
      cryptonote::block b;
      b.major_version = 1;
      b.minor_version = 1;
      return b;
    }
    void pop_block(cryptonote::block &blk, std::vector<transaction> &txs) override
    {
      // Both failures come before anything changes, so a failed pop leaves the height where it
      // was.
      if (pop_throws == 1)
        throw std::runtime_error("injected pop failure");
      if (pop_throws == 2)
        throw 7;
      blk = cryptonote::block();
      txs = popped_txs;
      // The height is a plain counter that an aborted batch does not put back. After an abort,
      // look at the NFT records and not at the height for the rollback.
      --tall;
    }
    uint64_t tall = 0;
    int pop_throws = 0;  // 1: a standard exception, 2: another one
    // Handed out in full by each successful pop, and not used up by it.
    std::vector<transaction> popped_txs;
  };

  class tall_chain : public chain_pop
  {
  protected:
    void SetUp() override
    {
      chain_pop::SetUp();
      std::unique_ptr<tall_store> db(new tall_store());
      tall = db.get();
      std::unique_ptr<cryptonote::HardFork> hf = fork_table(*db, {{1, 0}});
      node.reset(new chain_test::chain_and_pool());
      access::attach(chain(), db.release(), hf.release(), cryptonote::TESTNET);
      // Set only after the chain is attached, so the fork table and the chain are set up over a
      // store of height 0. The top block is then at 100001, and two pops reach both heights with
      // catalogue entries.
      tall->tall = 100002;
      for (uint64_t height : {uint64_t(100000), uint64_t(100001)})
        for (const cryptonote::tvk_nft::catalogue_entry &e : cryptonote::tvk_nft::get_catalogue_entries(height))
        {
          ASSERT_TRUE(tall->store_tvk_nft_record(e.id, "minted at " + std::to_string(height)));
          minted[height].push_back(e.id);
        }
      // Without these checks an empty catalogue at either height would let the loops over minted
      // pass without testing anything.
      ASSERT_FALSE(minted[100000].empty());
      ASSERT_FALSE(minted[100001].empty());
    }
    bool has_record(const std::string &id)
    {
      std::string record;
      return tall->get_tvk_nft_record(id, record);
    }
    tall_store *tall = nullptr;
    std::map<uint64_t, std::vector<std::string>> minted;
  };

  TEST_F(tall_chain, a_pop_deletes_the_catalogue_records_minted_at_its_height)
  {
    // The first pop takes height 100001 and the second 100000. Checking between them shows that
    // the records are chosen by the popped block's height and not by the new top's.
    chain().pop_block_from_blockchain();
    for (const std::string &id : minted[100001])
      EXPECT_FALSE(has_record(id)) << id;
    for (const std::string &id : minted[100000])
      EXPECT_TRUE(has_record(id)) << id << " belongs to the block below";
    chain().pop_block_from_blockchain();
    for (const std::string &id : minted[100000])
      EXPECT_FALSE(has_record(id)) << id;
  }

  TEST_F(tall_chain, a_throwing_weight_limit_update_aborts_the_batch_of_pops)
  {
    // The double has no block weights: the recomputation throws.
    EXPECT_THROW(chain().pop_blocks(1), std::logic_error);
    // Here the pop itself succeeds and the failure comes afterwards, in the recomputation. It
    // leaves pop_blocks as an exception, unlike a standard exception thrown by a pop, and the
    // batch must still be closed on that way out.
    EXPECT_FALSE(tall->in_write_txn()) << "the batch is not left open";
    for (const std::string &id : minted[100001])
      EXPECT_TRUE(has_record(id)) << id << " is back with the aborted batch";
  }
}

namespace
{
  TEST_F(tall_chain, a_failing_store_pop_is_logged_and_rethrown_and_pop_blocks_aborts_its_batch)
  {
    struct case_t
    {
      int pop_throws;
      const char *pop_log;
    };
    for (const case_t c : {case_t{1, "Error popping block from blockchain: injected pop failure"},
                           case_t{2, "Error popping block from blockchain, throwing!"}})
    {
      // The setting stays on for both calls below, so the same failure is seen first from a direct
      // pop and then from inside pop_blocks.
      tall->pop_throws = c.pop_throws;
      common_test::log_records logs("blockchain:ERROR", {"blockchain"});
      if (c.pop_throws == 1)
        EXPECT_THROW(chain().pop_block_from_blockchain(), std::runtime_error);
      else
        EXPECT_THROW(chain().pop_block_from_blockchain(), int);
      EXPECT_EQ(std::vector<std::string>{c.pop_log}, logs.messages("blockchain"));

      // Inside pop_blocks a standard exception ends the call; any other
      // passes on; the batch is gone either way.
      if (c.pop_throws == 1)
      {
        EXPECT_NO_THROW(chain().pop_blocks(3));
        // The failure is logged twice, once by the single pop and once by pop_blocks. The count is
        // 0 because the very first pop failed.
        EXPECT_EQ((std::vector<std::string>{c.pop_log, "Error when popping blocks after processing 0 blocks: "
                                                       "injected pop failure"}),
                  logs.messages("blockchain"));
      }
      else
      {
        EXPECT_THROW(chain().pop_blocks(3), int);
      }
      EXPECT_FALSE(tall->in_write_txn()) << c.pop_throws;
      EXPECT_EQ(100002u, tall->height());
      EXPECT_EQ(0u, chain().get_current_cumulative_block_weight_limit()) << "no recomputation after a failed pop";
    }
  }

  TEST_F(tall_chain, pruned_and_miner_transactions_stay_out_of_the_pool)
  {
    // Hides the fixture's maker. Only its transfers are used, so no block is made.
    block_maker maker;
    transaction pruned = maker.transfer(), kept = maker.transfer();
    pruned.pruned = true;
    transaction miner;
    miner.version = 1;
    // The generating input is what marks this as a miner transaction; the rest is left at its
    // defaults.
    miner.vin.push_back(cryptonote::txin_gen{5});
    // The pruned transaction is listed twice, which gives the 2 in the warning. The miner
    // transaction is skipped without being counted, and the good one sits between them to show
    // that skipping does not end the loop.
    tall->popped_txs = {pruned, miner, kept, pruned};
    common_test::log_records logs("blockchain:WARNING", {"blockchain"});
    chain().pop_block_from_blockchain();
    ASSERT_EQ(1u, recorded_pool().added.size());
    EXPECT_EQ(cryptonote::get_transaction_hash(kept), recorded_pool().added[0].id);
    EXPECT_EQ(std::vector<std::string>{"2 pruned txes could not be added back to the txpool"},
              logs.messages("blockchain"));
  }
}
}  // namespace blockchain_pop_test
}
