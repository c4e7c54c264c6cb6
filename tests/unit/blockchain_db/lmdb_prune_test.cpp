// Pruning of the LMDB store, mostly on a synthetic store of 50000 heights
// with a version 1 and a version 2 transaction per block, written with raw
// puts once per shape and copied for every test.

#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_records.h"
#include "lmdb_engine_fixture.h"
#include "platform/process.h"
#include "pruned_store.h"

namespace
{
namespace lmdb_prune_test
{
namespace
{
  namespace fs = boost::filesystem;
  using namespace cryptonote;
  using db_test::expect_throw_text;
  using db_test::lmdb_test_store;
  using db_test::pruned_store_shape;

  const char *const lmdb_category = "blockchain.db.lmdb";
  const pruned_store_shape big{50000, true};
  // With 100 heights the whole chain lies inside the 5500-block tip, so a prune of this store
  // stores a seed but deletes no prunable part.
  const pruned_store_shape small{100, true};
  // Stripe 3 of 8: heights 8192-12287, 40960-45055, ...
  constexpr uint32_t seed_386 = 386;

  // Reads the 8 bytes in the machine's own order, as the table keys hold them. memcpy avoids an
  // unaligned load, and the string must hold at least 8 bytes.
  uint64_t id_of(const std::string &key)
  {
    uint64_t v;
    memcpy(&v, key.data(), 8);
    return v;
  }

  // Gives each test a private folder, while the costly synthetic stores are built once per shape
  // and shared by the suite as templates. Tests call open_copy to get a writable copy, so the
  // templates themselves stay unpruned.
  class prune_store : public testing::Test
  {
  protected:
    prune_store()
    {
      const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
      // The process id and the test name keep concurrent runs and different tests out of each
      // other's folders.
      root = fs::path(testing::TempDir()) / ("chainprune_" + std::to_string(getpid()) + "_" + info->name());
      fs::remove_all(root);
      fs::create_directories(root);
      folder = (root / "lmdb").string();
    }
    ~prune_store() override
    {
      // The environment must be closed before its files are deleted. Left to the member's own
      // destructor, the close would come after remove_all.
      db.reset();
      fs::remove_all(root);
    }

    static void TearDownTestSuite()
    {
      // The stored path ends in "lmdb", so its parent is the template's whole folder.
      for (const auto &t : templates())
        fs::remove_all(fs::path(t.second).parent_path());
      templates().clear();
    }

    // Maps a shape, as height count and version 1 flag, to the folder holding its template.
    static std::map<std::pair<uint64_t, bool>, std::string> &templates()
    {
      static std::map<std::pair<uint64_t, bool>, std::string> t;
      return t;
    }

    // The shape's store, written once, then copied into this test's folder.
    void open_copy(const pruned_store_shape &shape)
    {
      // operator[] adds an empty string for a shape not seen yet, and empty means not built. The
      // reference is filled in as the last step, so a build that throws is tried again by the next
      // test.
      std::string &from = templates()[{shape.heights, shape.with_v1}];
      if (from.empty())
      {
        const fs::path t = fs::path(testing::TempDir()) / ("chainprune_template_" + std::to_string(getpid()) + "_" +
                                                           std::to_string(shape.heights) + (shape.with_v1 ? "v1" : ""));
        fs::remove_all(t);
        fs::create_directories(t / "lmdb");
        lmdb_test_store s;
        s.open((t / "lmdb").string(), db_fast);
        db_test::append_synthetic_heights(s, shape, 0, shape.heights, false);
        // Closed before its file is copied, so that no open environment is still working on
        // data.mdb.
        s.close();
        from = (t / "lmdb").string();
      }
      fs::create_directories(folder);
      // Copying the data file is enough, since LMDB makes a new lock file when the copy is opened.
      fs::copy_file(fs::path(from) / "data.mdb", fs::path(folder) / "data.mdb");
      reopen();
    }

    void reopen()
    {
      // reset destroys the previous store before the new one is opened on the next line, because
      // one process must not have the same LMDB environment open twice.
      db.reset(new lmdb_test_store());
      db->open(folder, db_fast);
    }

    std::set<uint64_t> prunable_ids() const
    {
      std::set<uint64_t> ids;
      for (const auto &r : db_test::raw_records(db->environment(), "txs_prunable"))
        ids.insert(id_of(r.first));
      return ids;
    }

    // Every transaction's prunable part is there exactly when a store of
    // that height pruned with that seed keeps it.
    void expect_pruned_as(const pruned_store_shape &shape, uint64_t heights, uint64_t height, uint32_t seed)
    {
      // Ids are handed out in height order, version 1 before version 2 within a block. The loops
      // count `id` along in the same way: height h has ids 2h and 2h + 1, or just h when the shape
      // lacks version 1.
      const std::set<uint64_t> ids = prunable_ids();
      // Counts all mismatches, but the short-circuit in the condition reports the first five
      // alone, so a badly wrong store does not flood the output.
      size_t wrong = 0;
      uint64_t id = 0;
      for (uint64_t h = 0; h < heights; ++h)
        for (int v = shape.with_v1 ? 1 : 2; v <= 2; ++v, ++id)
          if (db_test::keeps_prunable(h, height, seed, v) != (ids.count(id) == 1) && wrong++ < 5)
            ADD_FAILURE() << "height " << h << " version " << v << " kept " << ids.count(id);
      EXPECT_EQ(0u, wrong);
    }

    fs::path root;
    std::string folder;
    std::unique_ptr<lmdb_test_store> db;
  };

  // An empty prefix matches all messages, which is how the tests count the errors of any text.
  // Each comparison adds 0 or 1 to the sum.
  size_t count_of(const std::vector<common_test::record> &records, el::Level level, const std::string &prefix)
  {
    size_t n = 0;
    for (const common_test::record &r : records)
      n += r.level == level && r.message.rfind(prefix, 0) == 0;
    return n;
  }

  // Returns the first summary of either a prune or a check, or an empty string if there is none,
  // in which case the callers' searches for text fail.
  std::string summary_of(const std::vector<common_test::record> &records)
  {
    for (const common_test::record &r : records)
      if (r.level == el::Level::Info &&
          (r.message.rfind("Pruned blockchain in ", 0) == 0 || r.message.rfind("Checked blockchain in ", 0) == 0))
        return r.message;
    return "";
  }

  bool ends_with(const std::string &s, const std::string &tail)
  {
    // The length test has to come first, since the subtraction would wrap around for a string
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  // The tip begins at 50000 - 5500 = 44500. Below it the stripe keeps 8192 to 12287 and 40960 to
  // 44499, that is 4096 + 3540 heights, so 44500 - 7636 = 36864 version 2 transactions lose their
  // prunable part.
  TEST_F(prune_store, seed_386_keeps_its_stripes_the_tip_and_every_version_1_transaction)
  {
    open_copy(big);
    const db_test::table_digests before = db_test::digest_tables(db->environment());
    // Each deleted record is counted as its 8-byte key plus its value. Version 2 transactions have
    // the odd ids 2h + 1, and version 1 transactions are left out because they are kept.
    uint64_t bytes = 0;
    for (uint64_t h = 0; h < big.heights; ++h)
      if (!db_test::keeps_prunable(h, big.heights, seed_386, 2))
        bytes += 8 + db_test::synthetic_prunable(2 * h + 1).size();
    {
      common_test::log_records logs("*:WARNING,blockchain.db.lmdb:DEBUG", {lmdb_category});
      ASSERT_TRUE(db->prune_blockchain(seed_386));
      const auto records = logs.take();
      EXPECT_EQ(1u, count_of(records, el::Level::Info, "Pruning blockchain..."));
      // 36864 deletions divided by 4096 per checkpoint give exactly nine commits.
      EXPECT_EQ(9u, count_of(records, el::Level::Debug, "Committing txn at checkpoint..."));
      EXPECT_EQ(36864u, count_of(records, el::Level::Debug, "Pruning at height "));
      EXPECT_EQ(1u, count_of(records, el::Level::Debug, "Pruning at height 0/50000"));
      std::ostringstream mb;
      // Single-precision division and default stream formatting have to yield the same digits as
      // the log line this is compared with.
      mb << bytes / 1024.0f / 1024.0f;
      const std::string summary = summary_of(records);
      EXPECT_EQ(0u, summary.rfind("Pruned blockchain in ", 0)) << summary;
      EXPECT_NE(std::string::npos, summary.find(" ms: " + mb.str() + " MB (")) << summary;
      EXPECT_NE(std::string::npos, summary.find(" MB) pruned in 36864 records (")) << summary;
      EXPECT_NE(std::string::npos, summary.find(" 4096 byte pages), ")) << summary;
      EXPECT_TRUE(ends_with(summary, ", 36864/100000 pruned records")) << summary;
    }
    EXPECT_EQ(seed_386, db->get_blockchain_pruning_seed());
    expect_pruned_as(big, big.heights, big.heights, seed_386);
    // The stated ranges, version 2 transactions (odd ids).
    const std::set<uint64_t> ids = prunable_ids();
    struct edge_t
    {
      uint64_t height;
      bool kept;
    };
    // Checks both sides of the stripe's edges. Height 45056 lies just past the stripe's second
    // range and 49999 far outside it, so both are there because of the tip, which starts at 44500.
    for (const edge_t e : {edge_t{0, false}, {8191, false}, {8192, true}, {12287, true}, {12288, false}, {40959, false},
                           {40960, true}, {44499, true}, {45055, true}, {45056, true}, {49999, true}})
      EXPECT_EQ(e.kept, ids.count(2 * e.height + 1) == 1) << e.height;
    EXPECT_EQ(100000u - 36864u, ids.size());

    const db_test::table_digests after = db_test::digest_tables(db->environment());
    // Pruning removes the prunable bytes alone. The indices, pruned parts, hashes of the prunable
    // parts and blocks must keep their digests.
    for (const char *table : {"tx_indices", "txs_pruned", "txs_prunable_hash", "blocks"})
      EXPECT_EQ(before.at(table), after.at(table)) << table;
    // The tip table lists the newest 5500 blocks' transactions.
    const auto tip = db_test::raw_records(db->environment(), "txs_prunable_tip");
    ASSERT_EQ(11000u, tip.size());
    // Entries map a transaction id to its height. The first belongs to the version 1 transaction
    // of block 44500, with id 89000.
    EXPECT_EQ(2 * 44500u, id_of(tip.front().first));
    EXPECT_EQ(44500u, id_of(tip.front().second));

    blobdata blob;
    // Id 1 is the version 2 transaction of height 0. Its full blob can no longer be put together,
    // but the pruned part can still be read.
    EXPECT_FALSE(db->get_tx_blob(db_test::synthetic_tx_hash(1), blob));
    ASSERT_TRUE(db->get_pruned_tx_blob(db_test::synthetic_tx_hash(1), blob));
    EXPECT_EQ("\x02prefix", blob);
    // Id 0 is the version 1 transaction of the same block, so its blob is still the pruned part
    // followed by the prunable one.
    ASSERT_TRUE(db->get_tx_blob(db_test::synthetic_tx_hash(0), blob));
    EXPECT_EQ("\x01prefix" + db_test::synthetic_prunable(0), blob);

    {
      common_test::log_records logs("*:WARNING,blockchain.db.lmdb:INFO", {lmdb_category});
      ASSERT_TRUE(db->check_pruning());
      const auto records = logs.take();
      EXPECT_EQ(0u, count_of(records, el::Level::Error, ""));
      EXPECT_EQ(1u, count_of(records, el::Level::Info, "Checking blockchain pruning..."));
      const std::string summary = summary_of(records);
      EXPECT_EQ(0u, summary.rfind("Checked blockchain in ", 0)) << summary;
      EXPECT_NE(std::string::npos, summary.find(" ms: 0 MB (0 MB) pruned in 0 records (0/")) << summary;
      EXPECT_TRUE(ends_with(summary, ", 0/100000 pruned records")) << summary;
    }
    // The check runs in a write transaction of its own, so it matters that the digests show no
    // change.
    EXPECT_EQ(after, db_test::digest_tables(db->environment()));

    // Again with the stored stripe: nothing left to delete, every prunable
    // record counted again.
    {
      common_test::log_records logs("*:WARNING,blockchain.db.lmdb:DEBUG", {lmdb_category});
      // Seed 0 asks for no particular stripe, so the stored one is used again.
      ASSERT_TRUE(db->prune_blockchain(0));
      const auto records = logs.take();
      EXPECT_EQ(36864u, count_of(records, el::Level::Debug, "Already pruned at height "));
      // Checkpoints are driven by deletions, not by records visited, so a pass that deletes
      // nothing has none.
      EXPECT_EQ(0u, count_of(records, el::Level::Debug, "Committing txn at checkpoint..."));
      EXPECT_NE(std::string::npos, summary_of(records).find(" MB) pruned in 0 records ("));
      EXPECT_TRUE(ends_with(summary_of(records), ", 36864/100000 pruned records"));
    }
    EXPECT_EQ(after, db_test::digest_tables(db->environment()));
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
  }

  // Damages a correctly pruned store in three ways, one for each message: a deleted part put back,
  // a kept part removed, and a tip entry removed.
  TEST_F(prune_store, a_check_reports_each_inconsistency_and_still_answers_true)
  {
    open_copy(big);
    ASSERT_TRUE(db->prune_blockchain(seed_386));
    db->block_wtxn_start();
    // Id 1 is the version 2 transaction of height 0, which lies outside the stripe and was pruned.
    db->put_raw(slot_txs_prunable, db_test::u64_bytes(1), "should be gone");
    db->block_wtxn_stop();
    {
      MDB_txn *txn;
      // A plain LMDB transaction is used for the deletions. LMDB allows one writer at a time, so
      // the store's own write transaction had to end first or this call would wait for it.
      ASSERT_EQ(0, mdb_txn_begin(db->environment(), nullptr, 0, &txn));
      MDB_dbi prunable, tip;
      ASSERT_EQ(0, mdb_dbi_open(txn, "txs_prunable", 0, &prunable));
      ASSERT_EQ(0, mdb_dbi_open(txn, "txs_prunable_tip", 0, &tip));
      // 16385 is the version 2 transaction of the stripe's first block, and 99999 that of the
      // newest block, which belongs in the tip table.
      uint64_t kept_id = 2 * 8192 + 1, tip_id = 2 * 49999 + 1;
      MDB_val k{8, &kept_id};
      ASSERT_EQ(0, mdb_del(txn, prunable, &k, nullptr));
      k = MDB_val{8, &tip_id};
      ASSERT_EQ(0, mdb_del(txn, tip, &k, nullptr));
      ASSERT_EQ(0, mdb_txn_commit(txn));
    }
    const db_test::table_digests before = db_test::digest_tables(db->environment());
    common_test::log_records logs("*:WARNING,blockchain.db.lmdb:INFO", {lmdb_category});
    EXPECT_TRUE(db->check_pruning());
    std::vector<std::string> errors;
    for (const common_test::record &r : logs.take())
      if (r.level == el::Level::Error)
        errors.push_back(r.message);
    // Messages come in height order. The seed is printed in hexadecimal: 386 is 0x182.
    EXPECT_EQ(std::vector<std::string>({"Prunable data found for pruned height 0/50000, seed 182",
                                        "Prunable data not found for unpruned height 8192/50000, seed 182",
                                        "Transaction not found in prunable tip table for height 49999/50000, seed 182"}),
              errors);
    // The check reports but repairs nothing.
    EXPECT_EQ(before, db_test::digest_tables(db->environment()));
  }

  // Goes through the refusals in turn: no seed, a read-only store, an impossible seed, an unusable
  // stored seed, a write transaction already held, and finally a seed that differs from the stored
  // one.
  TEST_F(prune_store, seeds_are_checked_before_the_store_and_a_stored_one_never_changes)
  {
    open_copy(small);
    const db_test::table_digests unpruned = db_test::digest_tables(db->environment());
    {
      common_test::log_records logs("*:WARNING,blockchain.db.lmdb:DEBUG", {lmdb_category});
      // A store without a seed is a normal state for update and check: they log it, answer true
      // and change nothing.
      EXPECT_TRUE(db->update_pruning());
      EXPECT_TRUE(db->check_pruning());
      EXPECT_EQ(2u, count_of(logs.take(), el::Level::Debug, "Pruning not enabled, nothing to do"));
    }
    EXPECT_EQ(unpruned, db_test::digest_tables(db->environment()));
    EXPECT_EQ(0u, db->get_blockchain_pruning_seed());

    // Update and check begin their own write transaction before they look
    // for a seed, as a prune does, so a store opened read-only refuses them
    // even when it has no seed.
    db.reset(new lmdb_test_store());
    db->open(folder, db_read_only);
    ASSERT_TRUE(db->is_open());
    struct mode_case
    {
      const char *what;
      std::function<bool()> run;
    };
    const mode_case mode_cases[] = {
        {"update", [&] { return db->update_pruning(); }},
        {"check", [&] { return db->check_pruning(); }},
    };
    for (const mode_case &c : mode_cases)
    {
      SCOPED_TRACE(c.what);
      // The refusal is LMDB's own when asked for a write transaction on a read-only environment.
      // Had the seed been looked up first, the calls would have returned true as above.
      expect_throw_text<DB_ERROR>(c.run, "Failed to create a transaction for the db: Permission denied");
    }
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
    reopen();

    // A seed that can never be right is refused before the store is
    // looked at, even a closed one.
    db->close();
    // A seed holds log2 of the stripe count above bit 7 and the stripe minus one below it. 258
    // means 4 stripes instead of 8, 392 has stripe index 8 where 7 is the highest, and 898 has a
    // log2 of 7.
    for (const uint32_t bad : {(2u << 7) | 2u, (3u << 7) | 8u, (7u << 7) | 2u})
      expect_throw_text<DB_ERROR>([&] { db->prune_blockchain(bad); }, "Pruning seed not in range");
    // A seed in range gets past the first check, so now the closed store is what is reported.
    expect_throw_text<DB_ERROR>([&] { db->prune_blockchain(seed_386); }, "DB operation attempted on a not-open DB instance");
    reopen();

    // Stored seeds the pass cannot use.
    struct stored_case
    {
      std::string value;
      // The seed passed to prune_blockchain, where 0 accepts whatever is stored.
      uint32_t asked;
      const char *text;
    };
    // `stripe_128` is 511: the right stripe count of 8, but index 127, so it passes the comparison
    // of bases and fails the range check.
    const uint32_t log2_stripes_2 = (2u << 7) | 2u, zero = 0, stripe_128 = (3u << 7) | 127u;
    // The stored value must be exactly 4 bytes, which 3 and 8 bytes are not, even when the 8 bytes
    // spell the requested seed. A stored 0 fails on its base if no seed is asked for, and as a
    // different seed if 386 is.
    const stored_case stored_cases[] = {
        {std::string(3, '\x01'), 0, "Failed to retrieve or create pruning seed: unexpected value size"},
        {db_test::u64_bytes(seed_386), seed_386, "Failed to retrieve or create pruning seed: unexpected value size"},
        {std::string(reinterpret_cast<const char *>(&zero), 4), 0, "Blockchain already pruned with different base"},
        {std::string(reinterpret_cast<const char *>(&zero), 4), seed_386, "Blockchain already pruned with different seed"},
        {std::string(reinterpret_cast<const char *>(&log2_stripes_2), 4), 0, "Blockchain already pruned with different base"},
        {std::string(reinterpret_cast<const char *>(&stripe_128), 4), 0, "Pruning seed not in range"},
    };
    for (const stored_case &c : stored_cases)
    {
      // The bad value is committed before the prune, which needs to begin a write transaction
      // itself.
      db->block_wtxn_start();
      db->put_property("pruning_seed", c.value);
      db->block_wtxn_stop();
      expect_throw_text<DB_ERROR>([&] { db->prune_blockchain(c.asked); }, c.text);
      // Update and check do not take a seed from the caller, so the stored one has to be
      // range-checked by them as well.
      if (c.value == std::string(reinterpret_cast<const char *>(&stripe_128), 4))
      {
        expect_throw_text<DB_ERROR>([&] { db->update_pruning(); }, c.text);
        expect_throw_text<DB_ERROR>([&] { db->check_pruning(); }, c.text);
      }
    }
    db->block_wtxn_start();
    db->del_property("pruning_seed");
    db->block_wtxn_stop();
    // With the planted property gone the store equals its first state, so none of the refused
    // passes left a change behind.
    EXPECT_EQ(unpruned, db_test::digest_tables(db->environment()));

    // Its own write transaction would wait for the one this thread holds.
    for (const bool batch : {false, true})
    {
      if (batch)
        ASSERT_TRUE(db->batch_start(0, 0));
      else
        db->block_wtxn_start();
      expect_throw_text<DB_ERROR_TXN_START>([&] { db->prune_blockchain(seed_386); },
                                            "Attempted to start new write txn when write txn already exists in prune_worker");
      // Ends the transaction with the call that matches how it was started, leaving the next pass
      // without a writer.
      batch ? db->batch_abort() : db->block_wtxn_abort();
    }
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());

    ASSERT_TRUE(db->prune_blockchain(seed_386));
    const db_test::table_digests pruned = db_test::digest_tables(db->environment());
    // 385 is a valid seed for stripe 2, so it is refused purely because the store is already
    // pruned to stripe 3.
    expect_throw_text<DB_ERROR>([&] { db->prune_blockchain(385); }, "Blockchain already pruned with different seed");
    EXPECT_EQ(pruned, db_test::digest_tables(db->environment()));
    EXPECT_EQ(seed_386, db->get_blockchain_pruning_seed());
  }

  TEST_F(prune_store, seed_0_picks_a_stripe_and_prunes_to_it)
  {
    open_copy(big);
    ASSERT_TRUE(db->prune_blockchain(0));
    const uint32_t seed = db->get_blockchain_pruning_seed();
    // The choice is not predictable, but the base is: 3 << 7 is 384, so stripes 1 to 8 give the
    // seeds 384 to 391. The checks below use whichever was stored.
    EXPECT_GE(seed, 384u);
    EXPECT_LE(seed, 391u);
    expect_pruned_as(big, big.heights, big.heights, seed);
    common_test::log_records logs("*:WARNING,blockchain.db.lmdb:INFO", {lmdb_category});
    ASSERT_TRUE(db->check_pruning());
    EXPECT_EQ(0u, count_of(logs.take(), el::Level::Error, ""));
  }

  TEST_F(prune_store, ten_thousand_deletions_commit_after_4096_and_8192_and_at_the_end)
  {
    // One version 2 transaction per block; stripe 8 holds none of the
    // 10000 heights below the tip.
    const pruned_store_shape shape{15500, false};
    // Seed 391 is stripe 8, whose first heights are 28672 to 32767, above this whole chain. The
    // tip starts at 15500 - 5500 = 10000, so every height below it is pruned.
    open_copy(shape);
    std::vector<size_t> deleted_at_commits;
    // The hook counts through a separate read of the table, which sees committed data alone. The
    // numbers therefore show what is already durable in the store at each checkpoint, not what is
    // pending.
    db->on_pruning_checkpoint = [&] { deleted_at_commits.push_back(15500 - prunable_ids().size()); };
    ASSERT_TRUE(db->prune_blockchain(391));
    // 10000 is 4096 + 4096 + 1808. The last 1808 deletions go with the final commit, which does
    // not call the hook.
    EXPECT_EQ(std::vector<size_t>({4096, 8192}), deleted_at_commits);
    EXPECT_EQ(5500u, prunable_ids().size());
    expect_pruned_as(shape, shape.heights, shape.heights, 391);
  }

  TEST_F(prune_store, an_update_trims_exactly_the_entries_that_left_the_tip)
  {
    open_copy(big);
    ASSERT_TRUE(db->prune_blockchain(seed_386));
    // The new height is 55600, so the tip now starts at 50100. All blocks of the old tip have left
    // it, and so have the first 100 appended ones.
    const uint64_t n = 100, height = big.heights + 5500 + n;
    db_test::append_synthetic_heights(*db, big, big.heights, height, true);
    const uint64_t before = prunable_ids().size();
    {
      common_test::log_records logs("*:WARNING,blockchain.db.lmdb:INFO", {lmdb_category});
      ASSERT_TRUE(db->update_pruning());
      const std::string summary = summary_of(logs.take());
      // Heights 44500 to 50099 left; of them 45056 to 50099 are outside the stripe.
      EXPECT_NE(std::string::npos, summary.find(" MB) pruned in 5044 records (")) << summary;
      // The total is 2 × 5600 = 11200, the transactions of heights 44500 to 50099: an update looks
      // at the entries that left the tip, not at the whole chain.
      EXPECT_TRUE(ends_with(summary, ", 5044/11200 pruned records")) << summary;
    }
    EXPECT_EQ(before - 5044, prunable_ids().size());
    expect_pruned_as(big, height, height, seed_386);
    const auto tip = db_test::raw_records(db->environment(), "txs_prunable_tip");
    ASSERT_EQ(2 * 5500u, tip.size());
    // The oldest remaining entry is the version 1 transaction of height 50100, with id 100200.
    // From there the ids must run on without a gap, two to a height.
    uint64_t id = 2 * (big.heights + n);
    for (const auto &r : tip)
    {
      EXPECT_EQ(id, id_of(r.first));
      EXPECT_EQ(id / 2, id_of(r.second));
      ++id;
    }
    common_test::log_records logs("*:WARNING,blockchain.db.lmdb:INFO", {lmdb_category});
    ASSERT_TRUE(db->check_pruning());
    EXPECT_EQ(0u, count_of(logs.take(), el::Level::Error, ""));
  }

  struct child_args
  {
    const char *folder;
    // The checkpoint, counted from 1, at which the child kills itself.
    int checkpoints;
  };
  // The hook raises SIGKILL at the chosen checkpoint, so no destructor or later commit runs. A
  // return of 3 means the pass ended or threw before that checkpoint was reached.
  int prune_until_killed(void *context)
  {
    const child_args &a = *static_cast<child_args *>(context);
    try
    {
      lmdb_test_store db;
      db.open(a.folder, db_fast);
      int seen = 0;
      db.on_pruning_checkpoint = [&] {
        if (++seen == a.checkpoints)
          std::raise(SIGKILL);
      };
      db.prune_blockchain(seed_386);
    }
    catch (...)
    {
    }
    return 3;
  }

  // The result of one uninterrupted pass is the reference. Then, for each of the four checkpoints,
  // a fresh copy is pruned by a child that dies there, and a second pass must bring it to the same
  // digests.
  TEST_F(prune_store, a_pass_killed_after_any_checkpoint_and_run_again_ends_as_an_unbroken_one)
  {
    // 16404 deletions: four checkpoints, then 20 more and the tip entries
    // of the last 5500 blocks before the final commit.
    const pruned_store_shape shape{26000, true};
    // The tip starts at 20500, and the stripe keeps 4096 heights below it, so 20500 - 4096 = 16404
    // are deleted. This call also builds the template that the loop copies from.
    open_copy(shape);
    ASSERT_TRUE(db->prune_blockchain(seed_386));
    const db_test::table_digests unbroken = db_test::digest_tables(db->environment());
    EXPECT_EQ(2 * 26000u - 16404u, prunable_ids().size());
    // Closed before its folder is replaced and before the fork, since the child opens the store
    // itself.
    db.reset();
    for (int k = 1; k <= 4; ++k)
    {
      fs::remove_all(folder);
      fs::create_directories(folder);
      fs::copy_file(templates()[{shape.heights, shape.with_v1}] + "/data.mdb", fs::path(folder) / "data.mdb");
      child_args args{folder.c_str(), k};
      ASSERT_EQ(128 + SIGKILL, platform::run_in_forked_child(prune_until_killed, &args)) << k;
      reopen();
      // What the killed pass committed stays: k checkpoints of 4096.
      EXPECT_EQ(2 * 26000u - 4096u * k, prunable_ids().size()) << k;
      // The tip entries are written with the final commit, so no killed pass has left one.
      EXPECT_TRUE(db_test::raw_records(db->environment(), "txs_prunable_tip").empty()) << k;
      // The seed is already there after the first checkpoint. The second pass therefore continues
      // with the same stripe, and a different seed would be refused.
      EXPECT_EQ(seed_386, db->get_blockchain_pruning_seed());
      ASSERT_TRUE(db->prune_blockchain(seed_386));
      EXPECT_EQ(unbroken, db_test::digest_tables(db->environment())) << k;
      common_test::log_records logs("*:WARNING,blockchain.db.lmdb:INFO", {lmdb_category});
      ASSERT_TRUE(db->check_pruning());
      EXPECT_EQ(0u, count_of(logs.take(), el::Level::Error, "")) << k;
      db.reset();
    }
  }

  // Writes hand-made records and asks for their version through a cursor. The version is a varint
  // at the start of the record, and what follows it does not matter.
  TEST_F(prune_store, the_version_is_read_from_the_pruned_record)
  {
    open_copy(small);
    struct case_t
    {
      std::string record;
      bool v1;
      const char *text; // thrown instead of an answer
    };
    // Version 0 counts as version 1 here. In the varint 128 the byte 0x80 gives seven zero bits
    // and says that more follow, then 0x01 adds 1 << 7. The same byte followed by 0x00 is rejected
    // as malformed.
    const case_t cases[] = {
        {"\x01", true, nullptr},
        {"\x01rest", true, nullptr},
        {"\x02rest", false, nullptr},
        {std::string(1, '\0'), true, nullptr},
        {std::string("\x80\x01", 2), false, nullptr}, // the varint 128
        {"", false, "Invalid transaction pruned data"},
        {std::string("\x80\x00", 2), false, "Internal error getting transaction version"},
    };
    db->block_wtxn_start();
    // MDB_APPEND requires keys above the last one in the table. The small store's ids end at 199,
    // so counting up from 1000 is in order.
    uint64_t id = 1000;
    for (const case_t &c : cases)
      db->put_raw(slot_txs_pruned, db_test::u64_bytes(id++), c.record, MDB_APPEND);
    db->block_wtxn_stop();

    MDB_txn *txn;
    ASSERT_EQ(0, mdb_txn_begin(db->environment(), nullptr, MDB_RDONLY, &txn));
    MDB_dbi dbi;
    ASSERT_EQ(0, mdb_dbi_open(txn, "txs_pruned", 0, &dbi));
    MDB_cursor *c;
    ASSERT_EQ(0, mdb_cursor_open(txn, dbi, &c));
    id = 1000;
    for (const case_t &cs : cases)
    {
      MDB_val key{8, &id};
      // An empty record is reported as DB_ERROR by the store, while a malformed varint surfaces as
      // a plain runtime_error, hence the separate branches.
      if (!cs.text)
        EXPECT_EQ(cs.v1, db->pruned_tx_is_v1(c, &key)) << id;
      else if (cs.record.empty())
        expect_throw_text<DB_ERROR>([&] { db->pruned_tx_is_v1(c, &key); }, cs.text);
      else
        expect_throw_text<std::runtime_error>([&] { db->pruned_tx_is_v1(c, &key); }, cs.text);
      ++id;
    }
    // No transaction has this id, so the failure comes from the key lookup and not from the
    // record's content.
    uint64_t missing = 5000;
    MDB_val key{8, &missing};
    expect_throw_text<DB_ERROR>([&] { db->pruned_tx_is_v1(c, &key); },
                                "Failed to find transaction pruned data: MDB_NOTFOUND: No matching key/data pair found");
    // LMDB does not free the cursor of a read-only transaction when that transaction ends, so it
    // is closed by hand.
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
  }

  // A chain of 20 blocks, each miner output of amount 0.
  using outputs_store = db_test::engine_store;

  TEST_F(outputs_store, pruning_an_amount_removes_its_outputs_from_both_tables)
  {
    add_chain(db_test::make_chain(20, {0, 99999, 99999, 1, 2, 0}));
    ASSERT_EQ(20u, db->get_num_outputs(0));
    const db_test::table_digests before = db_test::digest_tables(db->environment());
    common_test::log_records logs("*:WARNING,blockchain.db.lmdb:INFO", {lmdb_category});
    db->block_wtxn_start();
    // No output has amount 5. The call is logged but must succeed quietly and leave all tables as
    // they were.
    db->prune_outputs(5);
    db->block_wtxn_stop();
    EXPECT_EQ(before, db_test::digest_tables(db->environment()));
    auto records = logs.take();
    EXPECT_EQ(1u, count_of(records, el::Level::Info, "Pruning outputs for amount 5"));
    EXPECT_EQ(0u, count_of(records, el::Level::Info, "20 outputs found"));

    db->block_wtxn_start();
    db->prune_outputs(0);
    db->block_wtxn_stop();
    records = logs.take();
    EXPECT_EQ(1u, count_of(records, el::Level::Info, "Pruning outputs for amount 0"));
    EXPECT_EQ(1u, count_of(records, el::Level::Info, "20 outputs found"));
    EXPECT_EQ(0u, db->get_num_outputs(0));
    // Every output of this chain has amount 0, so pruning that amount must empty both the table by
    // amount and the table by output.
    EXPECT_TRUE(db_test::raw_records(db->environment(), "output_amounts").empty());
    EXPECT_TRUE(db_test::raw_records(db->environment(), "output_txs").empty());
    // prune_outputs relies on the caller's write transaction, unlike prune_blockchain, which
    // begins its own and refuses to run inside another.
    expect_throw_text<DB_ERROR_TXN_START>([&] { db->prune_outputs(0); }, "Attempted to write with no write txn in prune_outputs");
  }
}
}  // namespace lmdb_prune_test
}
