// The chain store's records: blocks, transactions, outputs, spent key
// images and fork versions as the shared add and pop logic writes and
// removes them through the LMDB engine.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/log_records.h"
#include "cryptonote_basic/hardfork.h"
#include "hex.h"
#include "lmdb_engine_fixture.h"
#include "lmdb_test_store.h"
#include "platform/process.h"
#include "ringct/rctOps.h"
#include "synthetic_chain.h"

namespace
{
namespace lmdb_records_test
{
namespace
{
  namespace fs = boost::filesystem;
  using namespace cryptonote;
  using db_test::chain_block;
  using db_test::lmdb_test_store;

  using db_test::expect_throw_text;

  uint64_t u64_at(const std::string &s, size_t offset)
  {
    uint64_t v;
    memcpy(&v, s.data() + offset, sizeof(v));
    return v;
  }

  template <typename T>
  std::string bytes_of(const T &v)
  {
    return std::string(reinterpret_cast<const char *>(&v), sizeof(v));
  }

  // An open store in a folder of its own, with the fork state the shared
  // add logic reports every block to.
  class records_store : public testing::Test
  {
  protected:
    records_store()
    {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
      root = fs::path(testing::TempDir()) / ("chainrecords_" + std::to_string(getpid()) + "_" + info->name());
      fs::remove_all(root);
      fs::create_directories(root);
      folder = (root / "lmdb").string();
      open_store(db_fast);
    }
    ~records_store() override
    {
      hf.reset();
      db.reset();
      fs::remove_all(root);
    }

    void open_store(int flags)
    {
      hf.reset();
      db.reset(new lmdb_test_store());
      db->open(folder, flags);
      hf.reset(new HardFork(*db));
      hf->init();
      db->set_hard_fork(hf.get());
    }

    void add(const chain_block &cb)
    {
      db_wtxn_guard guard(*db);
      try
      {
        db_test::add_chain_block(*db, cb);
      }
      catch (...)
      {
        guard.abort();
        throw;
      }
    }

    void add_all(const std::vector<chain_block> &chain, size_t from = 0)
    {
      db->batch_start(chain.size() - from, 0);
      for (size_t h = from; h < chain.size(); ++h)
        db_test::add_chain_block(*db, chain[h]);
      db->batch_stop();
    }

    fs::path root;
    std::string folder;
    std::unique_ptr<lmdb_test_store> db;
    std::unique_ptr<HardFork> hf;
  };

  // What the store should hold for a chain prefix: ids, output ids and
  // amount indices as they are handed out in chain order.
  struct expected_outputs
  {
    struct output
    {
      uint64_t amount; // as stored: 0 for RingCT and version 2 miner outputs
      uint64_t amount_index;
      crypto::hash tx;
      uint64_t local_index;
      uint64_t height;
      rct::key commitment;
    };
    std::vector<output> by_id;
    std::vector<crypto::hash> tx_by_id;
    std::vector<std::vector<uint64_t>> indices_by_tx;
    std::map<uint64_t, uint64_t> count_by_amount;

    void add_tx(const transaction &tx, uint64_t height)
    {
      const crypto::hash h = get_transaction_hash(tx);
      const bool miner = boost::get<txin_gen>(&tx.vin[0]) != nullptr;
      tx_by_id.push_back(h);
      std::vector<uint64_t> indices;
      for (size_t i = 0; i < tx.vout.size(); ++i)
      {
        const bool stored_as_rct = tx.version == 2;
        const uint64_t amount = stored_as_rct ? 0 : tx.vout[i].amount;
        rct::key commitment = rct::zeroCommit(tx.vout[i].amount);
        if (tx.version == 2 && !miner)
          commitment = tx.rct_signatures.outPk[i].mask;
        const uint64_t index = count_by_amount[amount]++;
        indices.push_back(index);
        by_id.push_back({amount, index, h, i, height, commitment});
      }
      indices_by_tx.push_back(indices);
    }

    void add_block(const chain_block &cb, uint64_t height)
    {
      add_tx(cb.blk.first.miner_tx, height);
      for (const auto &t : cb.txs)
        add_tx(t.first, height);
    }
  };

  // The store's answers for ids, outputs, key images and heights of the
  // first `n` blocks of `chain`, and nothing above them.
  void expect_chain_prefix(const lmdb_test_store &db, const std::vector<chain_block> &chain, size_t n)
  {
    ASSERT_EQ(n, db.height());
    expected_outputs e;
    for (size_t h = 0; h < n; ++h)
      e.add_block(chain[h], h);
    EXPECT_EQ(e.tx_by_id.size(), db.get_tx_count());
    EXPECT_EQ(e.by_id.size(), db.num_outputs());
    for (size_t id = 0; id < e.tx_by_id.size(); ++id)
    {
      uint64_t tx_id = ~0ull;
      ASSERT_TRUE(db.tx_exists(e.tx_by_id[id], tx_id));
      EXPECT_EQ(id, tx_id);
      EXPECT_EQ(e.indices_by_tx[id], db.get_tx_amount_output_indices(id, 1).front());
    }
    for (size_t id = 0; id < e.by_id.size(); ++id)
    {
      const auto &o = e.by_id[id];
      const tx_out_index where = db.get_output_tx_and_index_from_global(id);
      EXPECT_EQ(o.tx, where.first);
      EXPECT_EQ(o.local_index, where.second);
      const output_data_t data = db.get_output_key(o.amount, o.amount_index);
      EXPECT_EQ(o.height, data.height);
      EXPECT_EQ(o.commitment, data.commitment) << "output id " << id;
    }
    for (const auto &c : e.count_by_amount)
      EXPECT_EQ(c.second, db.get_num_outputs(c.first));
    for (size_t h = 0; h < chain.size(); ++h)
    {
      EXPECT_EQ(h < n, db.block_exists(chain[h].id)) << h;
      for (const auto &t : chain[h].txs)
        for (const txin_v &in : t.first.vin)
          EXPECT_EQ(h < n, db.has_key_image(boost::get<txin_to_key>(in).k_image)) << h;
    }
  }

  TEST_F(records_store, a_chain_pops_back_to_the_bytes_of_every_height_and_adds_again)
  {
    // Enough blocks for runs of block records over many pages; few large
    // RingCT transfers, since every table is read after every change.
    const std::vector<chain_block> chain = db_test::make_chain(2000, {1000, 1500, 1600, 5, 25, 0});
    open_store(db_fastest);
    std::vector<db_test::table_digests> at_height;
    at_height.push_back(db_test::digest_tables(db->environment()));
    for (size_t h = 0; h < chain.size(); ++h)
    {
      add(chain[h]);
      at_height.push_back(db_test::digest_tables(db->environment()));
    }
    expect_chain_prefix(*db, chain, chain.size());

    // Popping a height leaves its fork version in place: the next block at
    // that height replaces it.
    const db_test::table_digests full = at_height.back();
    for (size_t h = chain.size(); h-- > 0;)
    {
      block blk;
      std::vector<transaction> txs;
      db->pop_block(blk, txs);
      EXPECT_EQ(chain[h].id, get_block_hash_value(blk));
      ASSERT_EQ(chain[h].txs.size(), txs.size());
      for (size_t i = 0; i < txs.size(); ++i)
        EXPECT_EQ(chain[h].blk.first.tx_hashes[txs.size() - 1 - i], get_transaction_hash(txs[i]));
      db_test::table_digests now = db_test::digest_tables(db->environment());
      EXPECT_EQ(full.at("hf_versions"), now.at("hf_versions"));
      now.erase("hf_versions");
      db_test::table_digests then = at_height[h];
      then.erase("hf_versions");
      ASSERT_EQ(then, now) << "after popping height " << h;
    }
    EXPECT_EQ(0u, db->height());

    for (size_t h = 0; h < chain.size(); ++h)
    {
      add(chain[h]);
      if (h % 97 == 0)
      {
        db_test::table_digests now = db_test::digest_tables(db->environment());
        db_test::table_digests then = at_height[h + 1];
        now.erase("hf_versions");
        then.erase("hf_versions");
        ASSERT_EQ(then, now) << "after adding height " << h << " again";
      }
    }
    EXPECT_EQ(full, db_test::digest_tables(db->environment()));
  }

  TEST_F(records_store, records_hold_their_fields_at_the_format_offsets)
  {
    const std::vector<chain_block> chain = db_test::make_chain(6, {/*v2_from*/ 2, /*three_outputs_at*/ 3,
                                                                   /*no_outputs_at*/ 4, 5, 7, 0});
    std::vector<chain_block> c = chain;
    c[1].cumulative_difficulty = (difficulty_type(1) << 64) + 5;
    add_all(c);
    const auto info = db_test::raw_records(db->environment(), "block_info");
    ASSERT_EQ(6u, info.size());
    for (size_t h = 0; h < info.size(); ++h)
    {
      EXPECT_EQ(std::string(8, '\0'), info[h].first);
      ASSERT_EQ(96u, info[h].second.size());
      EXPECT_EQ(h, u64_at(info[h].second, 0));
      EXPECT_EQ(c[h].blk.first.timestamp, u64_at(info[h].second, 8));
      EXPECT_EQ(c[h].coins, u64_at(info[h].second, 16));
      EXPECT_EQ(c[h].weight, u64_at(info[h].second, 24));
      EXPECT_EQ(bytes_of(c[h].id), info[h].second.substr(48, 32));
      EXPECT_EQ(c[h].long_term_weight, u64_at(info[h].second, 88));
    }
    EXPECT_EQ(5u, u64_at(info[1].second, 32));
    EXPECT_EQ(1u, u64_at(info[1].second, 40));
    EXPECT_EQ((difficulty_type(1) << 64) + 5, db->get_block_cumulative_difficulty(1));
    EXPECT_EQ((difficulty_type(1) << 64) + 5 - c[0].cumulative_difficulty, db->get_block_difficulty(1));

    // Heights 3 (three outputs) and 4 (none) carry version 2 miner
    // transactions: stored as amount 0 with the mask-1 commitment of their
    // amounts, computed here as G + a*H.
    const transaction &miner = c[3].blk.first.miner_tx;
    ASSERT_EQ(3u, miner.vout.size());
    uint64_t miner_id = 0;
    ASSERT_TRUE(db->tx_exists(get_transaction_hash(miner), miner_id));
    const std::vector<uint64_t> indices = db->get_tx_amount_output_indices(miner_id, 1).front();
    ASSERT_EQ(3u, indices.size());
    for (size_t i = 0; i < 3; ++i)
    {
      const rct::key expected = rct::addKeys(rct::G, rct::scalarmultKey(rct::H, rct::d2h(miner.vout[i].amount)));
      EXPECT_EQ(expected, db->get_output_key(0, indices[i]).commitment);
    }
    const auto outputs = db_test::raw_records(db->environment(), "tx_outputs");
    ASSERT_EQ(db->get_tx_count(), outputs.size());
    size_t empty = 0;
    for (const auto &r : outputs)
      empty += r.second.empty();
    EXPECT_EQ(1u, empty);
    for (const auto &r : db_test::raw_records(db->environment(), "output_amounts"))
      EXPECT_EQ(u64_at(r.first, 0) == 0 ? 96u : 64u, r.second.size());
    for (const auto &r : db_test::raw_records(db->environment(), "block_heights"))
      EXPECT_EQ(40u, r.second.size());
    for (const auto &r : db_test::raw_records(db->environment(), "tx_indices"))
      EXPECT_EQ(56u, r.second.size());
    for (const auto &r : db_test::raw_records(db->environment(), "output_txs"))
      EXPECT_EQ(48u, r.second.size());
  }

  TEST_F(records_store, ringct_counts_run_on_from_major_version_four)
  {
    struct case_t
    {
      uint8_t major;
      size_t rct_outputs; // version 2 miner outputs
      uint64_t stored;
    };
    // The first block's own count stands even at version 4: there is no
    // record below it.
    const case_t cases[] = {{4, 7, 7}, {3, 2, 2}, {4, 3, 5}, {3, 10, 10}, {4, 3, 13}};
    std::vector<chain_block> chain = db_test::make_chain(5, {0, 99, 99, 1, 1, 0});
    crypto::hash prev{};
    std::mt19937_64 rng(7);
    for (size_t h = 0; h < 5; ++h)
    {
      block &b = chain[h].blk.first;
      b.major_version = cases[h].major;
      b.prev_id = prev;
      transaction miner = b.miner_tx;
      miner.vout.clear();
      for (size_t i = 0; i < cases[h].rct_outputs; ++i)
        miner.vout.push_back(tx_samples::random_output(rng, true));
      b.miner_tx = db_test::parsed(miner).first;
      b.invalidate_hashes();
      chain[h].blk.second = block_to_blob(b);
      chain[h].id = get_block_hash_value(b);
      prev = chain[h].id;
    }
    add_all(chain);
    std::vector<uint64_t> heights = {0, 1, 2, 3, 4};
    const std::vector<uint64_t> got = db->get_block_cumulative_rct_outputs(heights);
    for (size_t h = 0; h < 5; ++h)
      EXPECT_EQ(cases[h].stored, got[h]) << h;
  }

  TEST_F(records_store, refusals_carry_their_texts)
  {
    const std::vector<chain_block> chain = db_test::make_chain(5, {2, 99, 99, 5, 7, 0});
    add_all({chain[0], chain[1], chain[2]});
    const std::string notfound = "MDB_NOTFOUND: No matching key/data pair found";

    chain_block orphan = chain[4]; // its parent, height 3, is not stored
    chain_block stale = chain[3];
    stale.blk.first.prev_id = chain[0].id;
    stale.blk.first.invalidate_hashes();
    chain_block unequal = chain[3];
    unequal.txs.clear();
    chain_block bad_rct = chain[3];
    bad_rct.blk.first.miner_tx.version = 1;
    bad_rct.blk.first.miner_tx.vout[0].amount = 0;
    bad_rct.blk.first.invalidate_hashes();
    // Ids so far: 0 and 1 the first two miner transactions, 2 the transfer
    // of height 1, 3 the miner transaction of height 2. A transaction
    // without key inputs reaches the index check.
    chain_block again = chain[3];
    again.txs.push_back({chain[2].blk.first.miner_tx, tx_to_blob(chain[2].blk.first.miner_tx)});
    again.blk.first.tx_hashes.push_back(get_transaction_hash(chain[2].blk.first.miner_tx));
    again.blk.first.invalidate_hashes();
    // A second spend of the key image of height 1's transfer.
    chain_block twice = chain[3];
    transaction spender = chain[1].txs[0].first;
    spender.unlock_time += 1;
    spender.invalidate_hashes();
    twice.txs.push_back(db_test::parsed(spender));
    twice.blk.first.tx_hashes.push_back(get_transaction_hash(twice.txs.back().first));
    twice.blk.first.invalidate_hashes();

    struct case_t
    {
      const char *what;
      std::function<void()> call;
      std::string text;
    };
    const auto in_txn = [this](std::function<void()> f) {
      return [this, f] {
        db_wtxn_guard guard(*db);
        try
        {
          f();
        }
        catch (...)
        {
          guard.abort();
          throw;
        }
      };
    };
    const case_t db_errors[] = {
        {"parent absent", in_txn([&] { db_test::add_chain_block(*db, orphan); }),
         "Failed to get top block hash to check for new block's parent: " + notfound},
        {"plain output without amount", in_txn([&] { db_test::add_chain_block(*db, bad_rct); }),
         "RCT output without commitment"},
        {"size list", [&] { db->correct_block_cumulative_difficulties(0, {1}); },
         "Incorrect new_cumulative_difficulties size"},
        {"fork version", [&] { db->get_hard_fork_version(99); },
         "Error attempting to retrieve a hard fork version at height 99 from the db: " + notfound},
    };
    for (const case_t &c : db_errors)
    {
      SCOPED_TRACE(c.what);
      expect_throw_text<DB_ERROR>(c.call, c.text);
    }
    // The block id is taken from the block's cached id: a new block under a
    // stored id, whose transactions are new, reaches the block check.
    chain_block stored_id = chain[3];
    stored_id.blk.first.hash = chain[1].id;
    stored_id.blk.first.hash_valid = true;
    expect_throw_text<BLOCK_EXISTS>(in_txn([&] { db_test::add_chain_block(*db, stored_id); }),
                                    "Attempting to add block that's already in the db");
    expect_throw_text<BLOCK_PARENT_DNE>(in_txn([&] { db_test::add_chain_block(*db, stale); }),
                                        "Top block is not new block's parent");
    expect_throw_text<std::runtime_error>(in_txn([&] { db_test::add_chain_block(*db, unequal); }),
                                          "Inconsistent tx/hashes sizes");
    expect_throw_text<TX_DNE>([&] { db->get_tx_unlock_time(chain[3].id); },
                              "tx data with hash " + larch::to_hex::string(larch::as_byte_span(chain[3].id)) +
                                  " not found in db: " + notfound);

    expect_throw_text<TX_EXISTS>(in_txn([&] { db_test::add_chain_block(*db, again); }),
                                 "Attempting to add transaction that's already in the db (tx id 3)");
    expect_throw_text<KEY_IMAGE_EXISTS>(in_txn([&] { db_test::add_chain_block(*db, twice); }),
                                        "Attempting to add spent key image that's already in the db");

    EXPECT_EQ(3u, db->height());
    std::vector<output_data_t> outs;
    const uint64_t amount0[] = {0};
    expect_throw_text<OUTPUT_DNE>([&] { db->get_output_key(larch::span<const uint64_t>(amount0, 1), {0, 9}, outs); },
                                  "Attempting to get output pubkey by global index (amount 0, index 9, count 1), "
                                  "but key does not exist (current height 3)");
    common_test::log_records logs("blockchain.db.lmdb:DEBUG", {"blockchain.db.lmdb"});
    const uint64_t plain[] = {chain[1].txs[0].first.vout[0].amount};
    const uint64_t have = db->get_num_outputs(plain[0]);
    db->get_output_key(larch::span<const uint64_t>(plain, 1), {0, have - 1, have + 5}, outs, true);
    EXPECT_EQ(2u, outs.size());
    bool partial = false;
    for (const auto &r : logs.take())
      partial |= r.message == "Partial result: 2/3";
    EXPECT_TRUE(partial);

    db->pop_block();
    db->pop_block();
    db->pop_block();
    expect_throw_text<BLOCK_DNE>([&] { db->pop_block(); }, "Attempting to remove block from an empty blockchain");
    EXPECT_EQ(0u, db->height());
  }

  // The hash is looked up before its record is put: a lookup that fails
  // otherwise than by finding nothing says so, at info level, and nothing
  // is put.
  TEST_F(records_store, a_failed_index_lookup_is_named_before_the_put)
  {
    const std::vector<chain_block> chain = db_test::make_chain(2);
    add_all(std::vector<chain_block>(chain.begin(), chain.begin() + 1));
    const crypto::hash miner_hash = get_transaction_hash(chain[1].blk.first.miner_tx);
    const std::string text = "Error checking if tx index exists for tx hash " +
                             larch::to_hex::string(larch::as_byte_span(miner_hash)) + ": " +
                             mdb_strerror(MDB_INCOMPATIBLE);
    common_test::log_records logs("*:WARNING,blockchain.db.lmdb:INFO", {"blockchain.db.lmdb"});
    db->block_wtxn_start();
    // The index lookup then runs in a table of one record per key.
    db->misroute_write_cursor(slot_tx_indices, slot_properties);
    expect_throw_text<DB_ERROR>([&] { db_test::add_chain_block(*db, chain[1]); }, text);
    uint64_t zero = 0;
    EXPECT_EQ(0u, db->property_size(MDB_val{sizeof(zero), &zero})) << "no index record went in its place";
    db->block_wtxn_abort();
    const std::vector<common_test::record> records = logs.take();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(text, records[0].message);
    EXPECT_EQ(el::Level::Info, records[0].level);
    EXPECT_EQ(1u, db->height());
  }

  // The index records share one key, so their hash is the only thing that
  // tells them apart: a second record under a stored hash must neither be
  // added nor replace the first, whether the records still sit beside
  // their key (a few) or fill a table of their own (many).
  TEST_F(records_store, a_transaction_already_indexed_is_refused_and_its_record_kept)
  {
    const std::vector<chain_block> chain = db_test::make_chain(201, {2, 99999, 99999, 5, 7, 0});
    // Id 1 is the miner transaction of height 1; it has no key inputs, so
    // a block that lists it again reaches the index.
    const transaction &stored = chain[1].blk.first.miner_tx;
    const crypto::hash stored_hash = get_transaction_hash(stored);
    for (const size_t height : {size_t(3), size_t(200)})
    {
      SCOPED_TRACE(height);
      add_all(std::vector<chain_block>(chain.begin(), chain.begin() + height), db->height());
      chain_block again = chain[height];
      again.txs.push_back({stored, tx_to_blob(stored)});
      again.blk.first.tx_hashes.push_back(stored_hash);
      again.blk.first.invalidate_hashes();

      db_wtxn_guard guard(*db);
      expect_throw_text<TX_EXISTS>([&] { db_test::add_chain_block(*db, again); },
                                   "Attempting to add transaction that's already in the db (tx id 1)");
      uint64_t id = 0;
      ASSERT_TRUE(db->tx_exists(stored_hash, id));
      EXPECT_EQ(1u, id);
      EXPECT_EQ(1u, db->get_tx_block_height(stored_hash));
      guard.abort();
    }
  }

  TEST_F(records_store, damaged_records_are_refused_not_misread)
  {
    const std::vector<chain_block> chain = db_test::make_chain(2, {0, 99, 99, 99, 99, 0});
    add_all(chain);
    const std::string zero(8, '\0');
    struct case_t
    {
      cursor_slot slot;
      std::string key, value;
      std::function<void()> read;
      std::string text;
    };
    // Each damage is written, read and taken back in one write transaction.
    db->block_wtxn_start();
    db->put_raw(slot_tx_outputs, bytes_of(uint64_t(99)), "1234567", MDB_APPEND);
    expect_throw_text<DB_ERROR>([&] { db->get_tx_amount_output_indices(99, 1); }, "Unexpected record size in tx_outputs");
    db->put_raw(slot_hf_versions, bytes_of(uint64_t(99)), "", 0);
    expect_throw_text<DB_ERROR>([&] { db->get_hard_fork_version(99); }, "Unexpected record size in hf_versions");
    db->put_raw(slot_properties, std::string("max_block_size", 15), "1234", 0);
    expect_throw_text<DB_ERROR>([&] { db->get_max_block_size(); },
                                "Failed to retrieve or create max block size: unexpected value size");
    db->block_wtxn_abort();

    // Fixed-size duplicate tables hold one record size each, so damage to
    // them is made in a fresh store.
    fs::remove_all(folder);
    open_store(db_fast);
    db->block_wtxn_start();
    db->put_raw(slot_block_info, zero, std::string(95, '\0'), 0);
    db->put_raw(slot_blocks, zero, "b", MDB_APPEND);
    db->put_raw(slot_block_heights, zero, std::string(39, '\0'), 0);
    db->put_raw(slot_tx_indices, zero, std::string(55, '\0'), 0);
    db->put_raw(slot_output_txs, zero, std::string(47, '\0'), 0);
    db->put_raw(slot_output_amounts, zero, std::string(64, '\0'), 0);
    db->put_raw(slot_output_amounts, bytes_of(uint64_t(5)), std::string(96, '\0'), 0);
    const case_t fresh[] = {
        {slot_block_info, "", "", [&] { db->get_block_timestamp(0); }, "Unexpected record size in block_info"},
        {slot_block_info, "", "", [&] { db->get_block_weights(0, 1); }, "Unexpected record size in block_info"},
        {slot_block_heights, "", "", [&] { db->block_exists(crypto::hash{}); }, "Unexpected record size in block_heights"},
        {slot_tx_indices, "", "", [&] { db->tx_exists(crypto::hash{}); }, "Unexpected record size in tx_indices"},
        {slot_output_txs, "", "", [&] { db->get_output_tx_and_index_from_global(0); },
         "Unexpected record size in output_txs"},
        {slot_output_amounts, "", "", [&] { db->get_output_key(0, 0); }, "Unexpected record size in output_amounts"},
        {slot_output_amounts, "", "", [&] { db->get_output_key(5, 0); }, "Unexpected record size in output_amounts"},
    };
    for (const case_t &c : fresh)
      expect_throw_text<DB_ERROR>(c.read, c.text);
    db->block_wtxn_abort();
  }
}

namespace
{
  TEST_F(records_store, range_queries_agree_with_the_per_height_getters)
  {
    const std::vector<chain_block> chain = db_test::make_chain(300, {150, 200, 201, 5, 7, 0});
    add_all(chain);
    const uint64_t H = 300;
    struct run_t
    {
      uint64_t start;
      size_t count;
      size_t expected;
    };
    for (const run_t r : {run_t{0, 300, 300}, run_t{7, 100, 100}, run_t{41, 1, 1}, run_t{250, 100, 50},
                          run_t{299, 5, 1}, run_t{3, 0, 0}})
    {
      const std::vector<uint64_t> w = db->get_block_weights(r.start, r.count);
      const std::vector<uint64_t> lt = db->get_long_term_block_weights(r.start, r.count);
      ASSERT_EQ(r.expected, w.size()) << r.start;
      ASSERT_EQ(r.expected, lt.size());
      for (size_t i = 0; i < w.size(); ++i)
      {
        EXPECT_EQ(db->get_block_weight(r.start + i), w[i]);
        EXPECT_EQ(db->get_block_long_term_weight(r.start + i), lt[i]);
      }
    }
    expect_throw_text<DB_ERROR>([&] { db->get_block_weights(H, 1); }, "Height 300 not in blockchain");

    const auto info = db_test::raw_records(db->environment(), "block_info");
    std::vector<uint64_t> all(H);
    for (uint64_t h = 0; h < H; ++h)
      all[h] = h;
    for (const std::vector<uint64_t> &heights : {std::vector<uint64_t>{5, 6, 7, 3}, all, std::vector<uint64_t>{299, 0}})
    {
      const std::vector<uint64_t> got = db->get_block_cumulative_rct_outputs(heights);
      ASSERT_EQ(heights.size(), got.size());
      for (size_t i = 0; i < heights.size(); ++i)
        EXPECT_EQ(u64_at(info[heights[i]].second, 80), got[i]) << heights[i];
    }
    expect_throw_text<BLOCK_DNE>([&] { db->get_block_cumulative_rct_outputs({5, H}); },
                                 "Attempt to get rct distribution from height 300 failed -- block size not in db");
    EXPECT_TRUE(db->get_block_cumulative_rct_outputs({}).empty());

    struct range_t
    {
      uint64_t first, last;
      std::vector<uint64_t> visited;
    };
    for (const range_t &r : {range_t{0, 0, {0}}, range_t{5, 2, {5}}, range_t{297, 1000, {297, 298, 299}},
                             range_t{400, 500, {}}})
    {
      std::vector<uint64_t> seen;
      EXPECT_TRUE(db->for_blocks_range(r.first, r.last, [&](uint64_t h, const crypto::hash &id, const block &) {
        EXPECT_EQ(chain[h].id, id);
        seen.push_back(h);
        return true;
      }));
      EXPECT_EQ(r.visited, seen) << r.first << "-" << r.last;
    }
    int calls = 0;
    EXPECT_FALSE(db->for_blocks_range(0, 10, [&](uint64_t, const crypto::hash &, const block &) { return ++calls > 5; }));
    EXPECT_EQ(1, calls);

    EXPECT_TRUE(db->get_blocks_range(4, 2).empty());
    EXPECT_TRUE(db->get_hashes_range(4, 2).empty());
    const std::vector<crypto::hash> ids = db->get_hashes_range(10, 12);
    EXPECT_EQ((std::vector<crypto::hash>{chain[10].id, chain[11].id, chain[12].id}), ids);
    uint64_t top = 0;
    EXPECT_EQ(chain[299].id, db->top_block_hash(&top));
    EXPECT_EQ(299u, top);
    EXPECT_EQ(chain[299].blk.first.timestamp, db->get_top_block_timestamp());
    EXPECT_EQ(chain[42].blk.first.timestamp, db->get_block_header(chain[42].id).timestamp);
    EXPECT_EQ(42u, db->get_tx_block_height(get_transaction_hash(chain[42].blk.first.miner_tx)));

    // The open check comes before the empty list's shortcut.
    db->close();
    expect_throw_text<DB_ERROR>([&] { db->get_block_cumulative_rct_outputs({}); },
                                "DB operation attempted on a not-open DB instance");
  }

  // The list lookup with the height answers as the list lookup and height()
  // do, alone or inside an outer read transaction; the writer sees its own
  // block in both, the others the committed height; a missing index or a
  // wrong amount list fails the lookup whole, with the list lookup's text.
  TEST_F(records_store, output_keys_come_with_the_height_of_their_snapshot)
  {
    const std::vector<chain_block> chain = db_test::make_chain(41, {20, 99, 99, 5, 7, 0});
    add_all(std::vector<chain_block>(chain.begin(), chain.end() - 1));
    expected_outputs e;
    for (size_t h = 0; h < chain.size(); ++h)
      e.add_block(chain[h], h);
    const expected_outputs::output &newest = e.by_id.back();
    ASSERT_EQ(0u, newest.amount);
    ASSERT_EQ(40u, newest.height);

    struct lists_t
    {
      std::vector<uint64_t> amounts;
      std::vector<uint64_t> offsets;
    };
    lists_t several, ringct;
    for (size_t id = 0; id < e.by_id.size() - 1; id += 7)
    {
      several.amounts.push_back(e.by_id[id].amount);
      several.offsets.push_back(e.by_id[id].amount_index);
    }
    ringct.amounts = {0};
    ringct.offsets = {0, newest.amount_index - 1, 3, 0};
    const auto expect_same = [&](const lists_t &l, uint64_t height) {
      std::vector<output_data_t> listed, with_height{output_data_t{}};
      db->get_output_key(larch::span<const uint64_t>(l.amounts.data(), l.amounts.size()), l.offsets, listed);
      EXPECT_EQ(height, db->get_output_key_and_height(larch::span<const uint64_t>(l.amounts.data(), l.amounts.size()),
                                                      l.offsets, with_height));
      EXPECT_EQ(height, db->height());
      ASSERT_EQ(l.offsets.size(), with_height.size());
      ASSERT_EQ(listed.size(), with_height.size());
      for (size_t i = 0; i < listed.size(); ++i)
        EXPECT_EQ(0, memcmp(&listed[i], &with_height[i], sizeof(output_data_t))) << i;
    };
    for (const lists_t *l : {&several, &ringct})
    {
      expect_same(*l, 40);
      db_rtxn_guard outer(*db);
      expect_same(*l, 40);
    }

    const auto error_of = [&](const std::function<void()> &f) -> std::string {
      try
      {
        f();
      }
      catch (const DB_EXCEPTION &ex)
      {
        return ex.what();
      }
      return "no error";
    };
    const uint64_t amount0[] = {0};
    const uint64_t two[] = {0, 0};
    std::vector<output_data_t> outs;
    const std::vector<uint64_t> missing{0, newest.amount_index};
    EXPECT_EQ(error_of([&] { db->get_output_key(larch::span<const uint64_t>(amount0, 1), missing, outs); }),
              error_of([&] { db->get_output_key_and_height(larch::span<const uint64_t>(amount0, 1), missing, outs); }));
    expect_throw_text<OUTPUT_DNE>(
        [&] { db->get_output_key_and_height(larch::span<const uint64_t>(amount0, 1), missing, outs); },
        "Attempting to get output pubkey by global index (amount 0, index " + std::to_string(newest.amount_index) +
            ", count " + std::to_string(newest.amount_index) + "), but key does not exist (current height 40)");
    expect_throw_text<DB_ERROR>(
        [&] { db->get_output_key_and_height(larch::span<const uint64_t>(two, 2), {0, 1, 2}, outs); },
        "Invalid sizes of amounts and offsets");

    // The writer reads its uncommitted block; another thread does not.
    db_wtxn_guard writer(*db);
    db_test::add_chain_block(*db, chain.back());
    const std::vector<uint64_t> newest_only{newest.amount_index};
    EXPECT_EQ(41u, db->get_output_key_and_height(larch::span<const uint64_t>(amount0, 1), newest_only, outs));
    ASSERT_EQ(1u, outs.size());
    EXPECT_EQ(40u, outs[0].height);
    EXPECT_EQ(newest.commitment, outs[0].commitment);
    const std::string other = std::async(std::launch::async, [&] {
                                return error_of([&] {
                                  std::vector<output_data_t> o;
                                  db->get_output_key_and_height(larch::span<const uint64_t>(amount0, 1), newest_only, o);
                                });
                              }).get();
    EXPECT_NE(other.find("current height 40"), std::string::npos) << other;
    writer.abort();
  }

  TEST_F(records_store, blocks_from_a_height_stop_at_their_limits)
  {
    db_test::chain_shape shape{0, 99, 99, 1000, 1000, 2};
    const std::vector<chain_block> chain = db_test::make_chain(20, shape);
    add_all(chain);
    using entries = std::vector<std::pair<std::pair<blobdata, crypto::hash>, std::vector<std::pair<crypto::hash, blobdata>>>>;
    struct case_t
    {
      const char *what;
      uint64_t start;
      size_t min_blocks, max_blocks, max_txs, max_bytes;
      bool skip_coinbase;
      size_t blocks;
    };
    const case_t cases[] = {
        {"past the byte limit, still the minimum", 2, 3, 100, 1000, 1, true, 3},
        {"the maximum count below the minimum", 2, 3, 2, 1000, 1, true, 2},
        {"transactions without the miner ones", 0, 1, 100, 6, 1u << 30, true, 3},
        {"transactions with the miner ones", 0, 1, 100, 6, 1u << 30, false, 2},
        {"the end of the chain", 17, 1, 100, 1000, 1u << 30, true, 3},
        {"above the chain", 20, 1, 100, 1000, 1u << 30, true, 0},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.what);
      entries got;
      ASSERT_TRUE(db->get_blocks_from(c.start, c.min_blocks, c.max_blocks, c.max_txs, c.max_bytes, got, false,
                                      c.skip_coinbase, true));
      ASSERT_EQ(c.blocks, got.size());
      for (size_t i = 0; i < got.size(); ++i)
      {
        const chain_block &cb = chain[c.start + i];
        EXPECT_EQ(cb.blk.second, got[i].first.first);
        EXPECT_EQ(get_transaction_hash(cb.blk.first.miner_tx), got[i].first.second);
        ASSERT_EQ(cb.txs.size(), got[i].second.size());
        for (size_t t = 0; t < cb.txs.size(); ++t)
        {
          EXPECT_EQ(cb.blk.first.tx_hashes[t], got[i].second[t].first);
          EXPECT_EQ(cb.txs[t].second, got[i].second[t].second);
        }
      }
    }
    entries got;
    ASSERT_TRUE(db->get_blocks_from(5, 1, std::numeric_limits<size_t>::max(), 1000, 1, got, true, true, false));
    EXPECT_EQ(10000u, got.capacity());
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(crypto::hash{}, got[0].first.second);
    blobdata pruned;
    ASSERT_TRUE(db->get_pruned_tx_blob(chain[5].blk.first.tx_hashes[0], pruned));
    EXPECT_EQ(pruned, got[0].second[0].second);
  }

  TEST_F(records_store, fork_versions_and_the_block_size_limit_are_kept)
  {
    EXPECT_EQ(18446744073709551615ull, db->get_max_block_size());
    const std::vector<std::pair<uint64_t, uint64_t>> steps = {{300000, 300000}, {200000, 300000}, {400000, 400000}};
    for (const auto &step : steps)
    {
      db->add_max_block_size(step.first);
      EXPECT_EQ(step.second, db->get_max_block_size());
    }
    db->set_hard_fork_version(10, 1);
    db->set_hard_fork_version(11, 2);
    db->set_hard_fork_version(12, 3);
    db->set_hard_fork_version(11, 7);
    EXPECT_EQ(1, db->get_hard_fork_version(10));
    EXPECT_EQ(7, db->get_hard_fork_version(11));
    EXPECT_EQ(3, db->get_hard_fork_version(12));
    db->check_hard_fork_info();

    // Inside the writer's transaction both join it and vanish with it.
    db->block_wtxn_start();
    db->add_max_block_size(900000);
    db->set_hard_fork_version(13, 4);
    EXPECT_EQ(900000u, db->get_max_block_size());
    db->block_wtxn_abort();
    EXPECT_EQ(400000u, db->get_max_block_size());
    expect_throw_text<DB_ERROR>([&] { db->get_hard_fork_version(13); },
                                "Error attempting to retrieve a hard fork version at height 13 from the db: "
                                "MDB_NOTFOUND: No matching key/data pair found");

    ASSERT_TRUE(db->batch_start(0, 0));
    db->drop_hard_fork_info();
    db->batch_stop();
    db->close();
    open_store(db_fast);
    expect_throw_text<DB_ERROR>([&] { db->get_hard_fork_version(10); },
                                "Error attempting to retrieve a hard fork version at height 10 from the db: "
                                "MDB_NOTFOUND: No matching key/data pair found");
  }

  TEST_F(records_store, key_images_walk_as_little_endian_numbers)
  {
    std::vector<chain_block> chain = db_test::make_chain(2, {0, 99, 99, 1, 1, 0});
    crypto::key_image images[4] = {};
    images[0].data[0] = 0xff;
    images[1].data[31] = 0x01;
    images[2].data[0] = 0x02;
    images[3].data[1] = 0x01;
    std::mt19937_64 rng(3);
    block &b = chain[1].blk.first;
    for (const crypto::key_image &ki : images)
    {
      transaction tx = db_test::v1_transfer(rng, 1);
      boost::get<txin_to_key>(tx.vin[0]).k_image = ki;
      chain[1].txs.push_back(db_test::parsed(tx));
      b.tx_hashes.push_back(get_transaction_hash(chain[1].txs.back().first));
    }
    b.invalidate_hashes();
    add_all(chain);
    std::vector<crypto::key_image> seen;
    EXPECT_TRUE(db->for_all_key_images([&](const crypto::key_image &ki) {
      seen.push_back(ki);
      return true;
    }));
    EXPECT_EQ((std::vector<crypto::key_image>{images[2], images[0], images[3], images[1]}), seen);
    int calls = 0;
    EXPECT_FALSE(db->for_all_key_images([&](const crypto::key_image &) { return ++calls > 9; }));
    EXPECT_EQ(1, calls);
    db->pop_block();
    for (const crypto::key_image &ki : images)
      EXPECT_FALSE(db->has_key_image(ki));
    EXPECT_TRUE(db->for_all_key_images([](const crypto::key_image &) { return false; }));
  }

  TEST_F(records_store, a_batch_is_seen_by_its_writer_only)
  {
    db_test::chain_shape shape{0, 9999, 9999, 1000, 1000, 0};
    std::vector<chain_block> chain = db_test::make_chain(503, shape);
    for (chain_block &cb : chain)
      cb.weight = 6000;
    ASSERT_TRUE(db->batch_start(3, 0));
    for (size_t h = 0; h < 3; ++h)
      EXPECT_EQ(h + 1, db->add_block(chain[h].blk, chain[h].weight, chain[h].long_term_weight,
                                     chain[h].cumulative_difficulty, chain[h].coins, chain[h].txs));
    const auto other_thread = [&] {
      return std::async(std::launch::async, [&] { return std::make_pair(db->height(), db->block_exists(chain[2].id)); })
          .get();
    };
    EXPECT_EQ(3u, db->height());
    EXPECT_TRUE(db->block_exists(chain[2].id));
    EXPECT_EQ(std::make_pair(uint64_t(0), false), other_thread());
    db->batch_stop();
    EXPECT_EQ(std::make_pair(uint64_t(3), true), other_thread());

    add_all(chain, 3);
    EXPECT_EQ(503u, db->added_block_count());
    EXPECT_EQ(503u * 6000, db->added_weight_sum());
    // The counters' average (6000) rather than a walk of stored weights.
    EXPECT_EQ(uint64_t(6000 * 4.5f * 5000.0f), db->get_estimated_batch_size(10, 0));
    EXPECT_EQ(0u, db->added_block_count());
    EXPECT_EQ(0u, db->added_weight_sum());
  }

  TEST_F(records_store, a_batch_estimate_on_an_emptied_chain_keeps_the_added_blocks_for_later)
  {
    db_test::chain_shape shape{0, 9999, 9999, 1000, 1000, 0};
    std::vector<chain_block> chain = db_test::make_chain(500, shape);
    for (chain_block &cb : chain)
      cb.weight = 6000;
    add_all(chain, 0);
    while (db->height() > 0)
      db->pop_block();
    // An empty chain takes the 4096-byte floor and leaves the counters for
    // the first estimate over a chain that holds blocks again.
    EXPECT_EQ(500u, db->added_block_count());
    EXPECT_EQ(uint64_t(4096 * 4.5f * 5000.0f), db->get_estimated_batch_size(10, 0));
    EXPECT_EQ(500u, db->added_block_count());
    EXPECT_EQ(500u * 6000u, db->added_weight_sum());
  }

  struct child_args
  {
    const char *folder;
    const std::vector<chain_block> *chain;
    unsigned seed;
    bool pop;
  };

  // Adds the rest of the chain in safe-mode batches of ten, or pops every
  // block one by one, until a timer kills it at a random moment.
  int child_main(void *context)
  {
    const child_args &a = *static_cast<child_args *>(context);
    std::thread killer([&a] {
      std::mt19937 rng(a.seed);
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
      std::raise(SIGKILL);
    });
    killer.detach();
    try
    {
      lmdb_test_store db;
      db.open(a.folder, 0);
      HardFork hf(db);
      hf.init();
      db.set_hard_fork(&hf);
      if (a.pop)
        for (;;)
          db.pop_block();
      for (uint64_t h = db.height(); h < a.chain->size(); h += 10)
      {
        db.batch_start(10, 0);
        for (uint64_t i = h; i < h + 10 && i < a.chain->size(); ++i)
          db_test::add_chain_block(db, (*a.chain)[i]);
        db.batch_stop();
      }
      for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    catch (...)
    {
    }
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  TEST_F(records_store, killed_writers_leave_a_committed_height)
  {
    const std::vector<chain_block> chain = db_test::make_chain(400, {200, 250, 260, 5, 7, 0});
    db.reset();
    for (unsigned run = 0; run < 4; ++run)
    {
      child_args args{folder.c_str(), &chain, 1000 + run, false};
      EXPECT_EQ(128 + SIGKILL, platform::run_in_forked_child(child_main, &args));
      open_store(0);
      const uint64_t h = db->height();
      EXPECT_EQ(0u, h % 10) << h;
      expect_chain_prefix(*db, chain, h);
      db.reset();
    }

    // A store of known heights, then pops killed at random: every state
    // found is the state of some height.
    open_store(db_fast);
    std::vector<db_test::table_digests> at_height;
    const auto digest = [this] {
      db_test::table_digests d = db_test::digest_tables(db->environment());
      d.erase("hf_versions");
      return d;
    };
    while (db->height() > 0)
      db->pop_block();
    at_height.push_back(digest());
    for (size_t h = 0; h < chain.size(); ++h)
    {
      add(chain[h]);
      at_height.push_back(digest());
    }
    db.reset();
    for (unsigned run = 0; run < 4; ++run)
    {
      child_args args{folder.c_str(), &chain, 2000 + run, true};
      EXPECT_EQ(128 + SIGKILL, platform::run_in_forked_child(child_main, &args));
      open_store(0);
      const uint64_t h = db->height();
      EXPECT_EQ(at_height[h], digest()) << "after a pop killed at height " << h;
      db.reset();
    }
  }
}

namespace
{
  TEST_F(records_store, damaged_lists_and_indices_fail_the_pop_or_walk_whole)
  {
    const std::vector<chain_block> chain = db_test::make_chain(2, {0, 99, 99, 5, 1, 0});
    add_all(chain);
    const db_test::table_digests before = db_test::digest_tables(db->environment());
    // Height 1's transfer (id 2) has two outputs; a list of one cannot say
    // which records to remove, and the pop takes nothing back.
    uint64_t id = 0;
    ASSERT_TRUE(db->tx_exists(chain[1].blk.first.tx_hashes[0], id));
    ASSERT_EQ(2u, id);
    db->block_wtxn_start();
    db->put_raw(slot_tx_outputs, bytes_of(id), bytes_of(uint64_t(0)), 0);
    db->block_wtxn_stop();
    const db_test::table_digests damaged = db_test::digest_tables(db->environment());
    expect_throw_text<DB_ERROR>([&] { db->pop_block(); }, "tx has outputs, but no output indices found");
    EXPECT_EQ(damaged, db_test::digest_tables(db->environment()));
    EXPECT_NE(before, damaged);

    // A plain output read without its commitment carries none.
    const uint64_t amount = chain[1].txs[0].first.vout[0].amount;
    EXPECT_EQ(rct::key{}, db->get_output_key(amount, 0, false).commitment);
    EXPECT_EQ(rct::zeroCommit(amount), db->get_output_key(amount, 0, true).commitment);

    // An indexed transaction without its pruned part is no end of the walk.
    db->block_wtxn_start();
    std::string index(56, '\0');
    index[0] = 1;
    const uint64_t missing_id = 77;
    memcpy(&index[32], &missing_id, 8);
    db->put_raw(slot_tx_indices, std::string(8, '\0'), index, 0);
    db->block_wtxn_stop();
    for (const bool pruned : {true, false})
      expect_throw_text<DB_ERROR>(
          [&] { db->for_all_transactions([](const crypto::hash &, const transaction &) { return true; }, pruned); },
          "Failed to enumerate transactions: MDB_NOTFOUND: No matching key/data pair found");
  }

  TEST_F(records_store, a_key_image_read_that_fails_is_no_answer)
  {
    const std::vector<chain_block> chain = db_test::make_chain(2, {0, 99, 99, 5, 1, 0});
    add_all(chain);
    const crypto::key_image spent = boost::get<txin_to_key>(chain[1].txs[0].first.vin[0]).k_image;
    ASSERT_TRUE(db->has_key_image(spent));
    // A write that runs out of map leaves the writer's transaction failed:
    // every later read in it fails too, and must not read as "not spent".
    db->shrink_map();
    db->block_wtxn_start();
    EXPECT_TRUE(db->has_key_image(spent)); // the writer's cursor is open from here
    EXPECT_THROW(db->put_raw(slot_properties, "big", std::string(2 << 20, 'x')), DB_ERROR);
    expect_throw_text<DB_ERROR>([&] { db->has_key_image(spent); },
                                std::string("Failed to check spent key image: ") + mdb_strerror(MDB_BAD_TXN));
    db->block_wtxn_abort();
  }

  TEST_F(records_store, fixup_runs_an_empty_batch_and_writes_nothing)
  {
    // A chain whose first block carries the main network's id: the stored
    // id is the block's cached one.
    std::vector<chain_block> chain = db_test::make_chain(3, {0, 99, 99, 5, 1, 0});
    crypto::hash main_id;
    const std::string main_hex = "418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3";
    ASSERT_TRUE(larch::from_hex::to_buffer(larch::as_mut_byte_span(main_id),
                                           larch::span<const char>(main_hex.data(), main_hex.size())));
    chain[0].blk.first.hash = main_id;
    chain[0].blk.first.hash_valid = true;
    for (size_t h = 1; h < chain.size(); ++h)
    {
      chain[h].blk.first.prev_id = h == 1 ? main_id : get_block_hash_value(chain[h - 1].blk.first);
      chain[h].blk.first.invalidate_hashes();
    }
    add_all(chain);
    ASSERT_EQ(main_id, db->get_block_hash_from_height(0));
    const db_test::table_digests before = db_test::digest_tables(db->environment());
    db->fixup();
    EXPECT_EQ(before, db_test::digest_tables(db->environment()));
    ASSERT_TRUE(db->batch_start(0, 0)); // fixup left no batch behind
    db->batch_abort();

    db->close();
    open_store(db_read_only);
    common_test::log_records logs("blockchain.db:INFO", {"blockchain.db"});
    db->fixup();
    bool skipped = false;
    for (const auto &r : logs.take())
      skipped |= r.message == "Database is opened read only - skipping fixup check";
    EXPECT_TRUE(skipped);
  }
}

namespace
{
  // The transactions of a chain in id order, as the store numbers them:
  // block by block, the miner transaction first.
  std::vector<std::pair<crypto::hash, transaction>> transactions_by_id(const std::vector<chain_block> &chain)
  {
    std::vector<std::pair<crypto::hash, transaction>> out;
    for (const chain_block &cb : chain)
    {
      out.emplace_back(get_transaction_hash(cb.blk.first.miner_tx), cb.blk.first.miner_tx);
      for (const auto &t : cb.txs)
        out.emplace_back(get_transaction_hash(t.first), t.first);
    }
    return out;
  }

  // An index record as the store lays it out: hash, id, unlock time, height.
  std::string index_record(const crypto::hash &h, uint64_t tx_id)
  {
    return std::string(reinterpret_cast<const char *>(h.data), 32) + bytes_of(tx_id) + bytes_of(uint64_t(0)) +
           bytes_of(uint64_t(0));
  }

  std::map<std::string, size_t> record_counts(MDB_env *env)
  {
    std::map<std::string, size_t> counts;
    for (const char *name : db_test::chain_table_names())
      counts[name] = db_test::raw_records(env, name).size();
    return counts;
  }

  // Heights 0 and 1 carry version 1 miner transactions, 2 to 4 version 2
  // ones (4 without outputs); height 1 a version 1 transfer, height 3 a
  // RingCT one. Ids: 0 and 1 the first miner transactions, 2 the version 1
  // transfer, 3 and 4 miner transactions, 5 the RingCT transfer, 6 the
  // miner transaction without outputs.
  const db_test::chain_shape tx_records_shape{2, 99, 4, 5, 4, 0};

  TEST_F(records_store, pruned_blob_runs_start_at_a_hash_and_end_with_the_last_transaction)
  {
    const std::vector<chain_block> chain = db_test::make_chain(5, tx_records_shape);
    add_all(chain);
    const auto by_id = transactions_by_id(chain);
    ASSERT_EQ(7u, by_id.size());
    ASSERT_EQ(by_id.size(), db->get_tx_count());
    // The pruned part is the blob up to its unprunable size: for the
    // RingCT transfer that is less than the whole.
    std::vector<blobdata> pruned;
    for (const auto &t : by_id)
      pruned.push_back(tx_to_blob(t.second).substr(0, t.second.unprunable_size));
    ASSERT_LT(pruned[5].size(), tx_to_blob(by_id[5].second).size());

    const crypto::hash absent = crypto::cn_fast_hash("absent", 6);
    // Indexed, but its pruned part is not stored.
    const crypto::hash damaged = crypto::cn_fast_hash("damaged", 7);
    db->block_wtxn_start();
    db->put_raw(slot_tx_indices, std::string(8, '\0'), index_record(damaged, 77), 0);
    db->block_wtxn_stop();

    struct case_t
    {
      const char *what;
      crypto::hash start;
      size_t count;
      std::vector<blobdata> listed; // the list before the call
      bool result;
      size_t first_id, appended; // the ids appended: first_id, first_id + 1, ...
    };
    const std::vector<blobdata> two = {"listed before", ""};
    const case_t cases[] = {
        {"nothing asked of an absent hash", absent, 0, two, true, 0, 0},
        {"the first alone", by_id[0].first, 1, {}, true, 0, 1},
        {"a run from the middle after what is listed", by_id[2].first, 3, two, true, 2, 3},
        {"a run to the last exactly", by_id[3].first, 4, {}, true, 3, 4},
        {"the last alone", by_id[6].first, 1, {}, true, 6, 1},
        {"all of them", by_id[0].first, 7, {}, true, 0, 7},
        {"past the last: the ones there are", by_id[4].first, 5, two, false, 4, 3},
        {"an absent hash", absent, 2, two, false, 0, 0},
        {"an index record without its pruned part", damaged, 2, {}, false, 0, 0},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.what);
      std::vector<blobdata> list = c.listed;
      EXPECT_EQ(c.result, db->get_pruned_tx_blobs_from(c.start, c.count, list));
      std::vector<blobdata> expected = c.listed;
      expected.insert(expected.end(), pruned.begin() + c.first_id, pruned.begin() + c.first_id + c.appended);
      EXPECT_EQ(expected, list);
    }

    // The open check comes before the empty run's shortcut.
    db->close();
    for (const size_t count : {size_t(0), size_t(2)})
    {
      std::vector<blobdata> list;
      expect_throw_text<DB_ERROR>([&] { db->get_pruned_tx_blobs_from(by_id[0].first, count, list); },
                                  "DB operation attempted on a not-open DB instance");
      EXPECT_TRUE(list.empty());
    }
  }

  TEST_F(records_store, removing_a_transaction_deletes_its_records_or_refuses_before_it_deletes)
  {
    const std::vector<chain_block> chain = db_test::make_chain(5, tx_records_shape);
    const auto by_id = transactions_by_id(chain);
    const std::string notfound = "MDB_NOTFOUND: No matching key/data pair found";
    const crypto::hash absent = crypto::cn_fast_hash("absent", 6);
    const crypto::hash damaged = crypto::cn_fast_hash("damaged", 7);
    transaction read_as_v2 = by_id[2].second;
    read_as_v2.version = 2;

    struct case_t
    {
      const char *what;
      crypto::hash hash;
      transaction tx;                       // as the caller read it back
      std::function<void()> damage;         // committed before the removal
      std::string refusal;                  // "" when it is removed
      bool not_stored;                      // refused as TX_DNE, having deleted nothing
      std::map<std::string, size_t> removed; // records gone, by table
      std::string line;                     // an info line it writes, "" none
    };
    const std::map<std::string, size_t> v1_transfer = {{"txs_pruned", 1},  {"txs_prunable", 1}, {"tx_indices", 1},
                                                       {"tx_outputs", 1},  {"output_txs", 2},   {"output_amounts", 2}};
    std::map<std::string, size_t> with_tip = v1_transfer;
    with_tip["txs_prunable_tip"] = 1;
    const case_t cases[] = {
        {"a version 1 transfer", by_id[2].first, by_id[2].second, {}, "", false, v1_transfer, ""},
        {"a version 1 transfer with a tip record", by_id[2].first, by_id[2].second,
         [&] { db->put_raw(slot_txs_prunable_tip, bytes_of(uint64_t(2)), bytes_of(uint64_t(1)), 0); }, "", false,
         with_tip, ""},
        {"a version 1 miner transaction: under its own amount", by_id[1].first, by_id[1].second, {}, "", false,
         {{"txs_pruned", 1}, {"txs_prunable", 1}, {"tx_indices", 1}, {"tx_outputs", 1}, {"output_txs", 1},
          {"output_amounts", 1}},
         ""},
        {"a version 2 miner transaction: under amount 0", by_id[3].first, by_id[3].second, {}, "", false,
         {{"txs_pruned", 1}, {"txs_prunable", 1}, {"txs_prunable_hash", 1}, {"tx_indices", 1}, {"tx_outputs", 1},
          {"output_txs", 1}, {"output_amounts", 1}},
         ""},
        {"a RingCT transfer", by_id[5].first, by_id[5].second, {}, "", false,
         {{"txs_pruned", 1}, {"txs_prunable", 1}, {"txs_prunable_hash", 1}, {"tx_indices", 1}, {"tx_outputs", 1},
          {"output_txs", 2}, {"output_amounts", 2}},
         ""},
        {"a RingCT transfer whose prunable part was pruned", by_id[5].first, by_id[5].second,
         [&] { ASSERT_TRUE(db->del_raw(slot_txs_prunable, bytes_of(uint64_t(5)))); }, "", false,
         {{"txs_pruned", 1}, {"txs_prunable_hash", 1}, {"tx_indices", 1}, {"tx_outputs", 1}, {"output_txs", 2},
          {"output_amounts", 2}},
         ""},
        {"no outputs and no output list", by_id[6].first, by_id[6].second,
         [&] { ASSERT_TRUE(db->del_raw(slot_tx_outputs, bytes_of(uint64_t(6)))); }, "", false,
         {{"txs_pruned", 1}, {"txs_prunable", 1}, {"txs_prunable_hash", 1}, {"tx_indices", 1}},
         "tx has no outputs to remove: <" + larch::to_hex::string(larch::as_byte_span(by_id[6].first)) + ">"},
        {"an absent hash", absent, by_id[2].second, {}, "Attempting to remove transaction that isn't in the db", true,
         {}, ""},
        {"an index record without its pruned part", damaged, by_id[2].second,
         [&] { db->put_raw(slot_tx_indices, std::string(8, '\0'), index_record(damaged, 77), 0); },
         "Failed to locate pruned tx for removal: " + notfound, false, {}, ""},
        {"read back as version 2, stored without a prunable hash", by_id[2].first, read_as_v2, {},
         "Failed to locate prunable hash tx for removal: " + notfound, false, {}, ""},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.what);
      fs::remove_all(folder);
      open_store(db_fast);
      add_all(chain);
      if (c.damage)
      {
        db->block_wtxn_start();
        c.damage();
        db->block_wtxn_stop();
      }
      const std::map<std::string, size_t> before = record_counts(db->environment());
      const db_test::table_digests digests = db_test::digest_tables(db->environment());
      common_test::log_records logs("blockchain.db.lmdb:INFO", {"blockchain.db.lmdb"});
      db->block_wtxn_start();
      if (c.refusal.empty())
      {
        db->remove_transaction_data(c.hash, c.tx);
        db->block_wtxn_stop();
      }
      else if (c.not_stored)
      {
        expect_throw_text<TX_DNE>([&] { db->remove_transaction_data(c.hash, c.tx); }, c.refusal);
        db->block_wtxn_stop();
        EXPECT_EQ(digests, db_test::digest_tables(db->environment())) << "deletes nothing";
        continue;
      }
      else
      {
        expect_throw_text<DB_ERROR>([&] { db->remove_transaction_data(c.hash, c.tx); }, c.refusal);
        db->block_wtxn_abort();
        continue;
      }
      bool logged = false;
      for (const auto &r : logs.take())
        logged |= r.message == c.line && r.level == el::Level::Info;
      EXPECT_EQ(!c.line.empty(), logged);

      const std::map<std::string, size_t> after = record_counts(db->environment());
      for (const auto &t : before)
      {
        const auto gone = c.removed.find(t.first);
        EXPECT_EQ(t.second - (gone == c.removed.end() ? 0 : gone->second), after.at(t.first)) << t.first;
      }
      EXPECT_FALSE(db->tx_exists(c.hash));
      for (size_t id = 0; id < by_id.size(); ++id)
      {
        uint64_t stored_id = ~0ull;
        if (by_id[id].first != c.hash)
        {
          EXPECT_TRUE(db->tx_exists(by_id[id].first, stored_id)) << id;
          EXPECT_EQ(id, stored_id);
        }
      }
    }

    db->close();
    expect_throw_text<DB_ERROR>([&] { db->remove_transaction_data(by_id[2].first, by_id[2].second); },
                                "DB operation attempted on a not-open DB instance");
  }

  // A write that runs out of map fails the writer's transaction: every
  // later lookup in it fails, and each read says which one.
  TEST_F(records_store, transaction_lookups_in_a_failed_transaction_say_which_lookup)
  {
    const std::vector<chain_block> chain = db_test::make_chain(2, {0, 99, 99, 5, 1, 0});
    add_all(chain);
    const crypto::hash h = chain[1].blk.first.tx_hashes[0];
    const transaction &tx = chain[1].txs[0].first;
    const std::string hex = larch::to_hex::string(larch::as_byte_span(h));
    const std::string bad_txn = mdb_strerror(MDB_BAD_TXN);
    db->shrink_map();
    db->block_wtxn_start();
    // Every cursor these use is opened while the transaction is sound.
    blobdata blob;
    ASSERT_TRUE(db->get_tx_blob(h, blob));
    expect_throw_text<TX_DNE>([&] { db->remove_transaction_data(crypto::hash{}, tx); },
                              "Attempting to remove transaction that isn't in the db");
    EXPECT_THROW(db->put_raw(slot_properties, "big", std::string(2 << 20, 'x')), DB_ERROR);

    struct case_t
    {
      const char *what;
      std::function<void()> call;
      std::string text;
      bool not_stored; // TX_DNE rather than DB_ERROR
    };
    uint64_t id = 0;
    std::vector<blobdata> list;
    const case_t cases[] = {
        {"existence", [&] { db->tx_exists(h); },
         "DB error attempting to fetch transaction index from hash " + hex + ": " + bad_txn, false},
        {"existence with the id", [&] { db->tx_exists(h, id); },
         "DB error attempting to fetch transaction from hash" + bad_txn, false},
        {"the whole blob", [&] { db->get_tx_blob(h, blob); }, "DB error attempting to fetch tx from hash" + bad_txn,
         false},
        {"the pruned blob", [&] { db->get_pruned_tx_blob(h, blob); },
         "DB error attempting to fetch tx from hash" + bad_txn, false},
        {"a run of pruned blobs", [&] { db->get_pruned_tx_blobs_from(h, 2, list); },
         "DB error attempting to fetch tx from hash" + bad_txn, false},
        {"the removal", [&] { db->remove_transaction_data(h, tx); },
         "Attempting to remove transaction that isn't in the db", true},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.what);
      if (c.not_stored)
        expect_throw_text<TX_DNE>(c.call, c.text);
      else
        expect_throw_text<DB_ERROR>(c.call, c.text);
    }
    EXPECT_TRUE(list.empty());
    db->block_wtxn_abort();
  }

  // The store's existence time: the form that also gives the id times every
  // lookup, a failed one too, while the yes-or-no form leaves failed lookups
  // out. A lookup is far shorter than a millisecond, so each form runs until
  // the clock has ticked inside one of its lookups or a window has passed.
  TEST_F(records_store, existence_time_counts_failed_lookups_only_in_the_form_with_the_id)
  {
    const std::vector<chain_block> chain = db_test::make_chain(2, {0, 99, 99, 5, 1, 0});
    add_all(chain);
    const crypto::hash h = chain[1].blk.first.tx_hashes[0];
    struct case_t
    {
      const char *what;
      std::function<void(uint64_t &)> call;
      bool failures_timed;
    };
    const case_t cases[] = {
        {"existence", [&](uint64_t &) { db->tx_exists(h); }, false},
        {"existence with the id", [&](uint64_t &id) { db->tx_exists(h, id); }, true},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.what);
      db->shrink_map();
      db->block_wtxn_start();
      // The index cursor is opened while the transaction is sound.
      ASSERT_TRUE(db->tx_exists(h));
      EXPECT_THROW(db->put_raw(slot_properties, "big", std::string(2 << 20, 'x')), DB_ERROR);
      db->time_tx_exists = 0;
      uint64_t id = 7;
      const auto window_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (db->time_tx_exists == 0 && std::chrono::steady_clock::now() < window_end)
        EXPECT_THROW(c.call(id), DB_ERROR);
      EXPECT_EQ(db->time_tx_exists != 0, c.failures_timed);
      EXPECT_EQ(id, 7u);
      db->block_wtxn_abort();
    }
  }
}
}  // namespace lmdb_records_test
}
