// Blocks of alternative chains in the LMDB store: the 40-byte record and
// the blob under the block's hash, their order, and dropping them all.

#include <cstring>
#include <string>
#include <vector>

#include "lmdb_engine_fixture.h"
#include "synthetic_chain.h"

namespace
{
namespace lmdb_alt_blocks_test
{
namespace
{
  using namespace cryptonote;
  using db_test::expect_throw_text;
  using alt_store = db_test::engine_store;

  // Sets one byte of an otherwise zero hash. `at` must be below 32, since nothing checks it. The
  // position decides the sort order: as a little-endian number, a 1 at byte 0 is 1 and a 1 at byte
  // 16 is 2^128.
  crypto::hash hash_with(size_t at, uint8_t byte)
  {
    crypto::hash h{};
    h.data[at] = byte;
    return h;
  }

  // The seed fixes all five fields, so a test can rebuild the expected record instead of keeping
  // it. Seed 1 gives 2, 1007, 2^64-2, 2^40 and 2^64-2, which would expose a field cut to 32 bits.
  alt_block_data_t record(uint64_t seed)
  {
    return alt_block_data_t{seed + 1, seed * 1000 + 7, ~seed, seed << 40, 0xffffffffffffffffull - seed};
  }

  // Compares records as raw memory, which works because five 8-byte fields leave no padding in the
  // 40 bytes.
  std::string bytes_of(const alt_block_data_t &d) { return std::string(reinterpret_cast<const char *>(&d), sizeof(d)); }

  // Commits each block in a write transaction of its own, so it must not be called while one is
  // already open.
  void add(db_test::lmdb_test_store &db, const crypto::hash &h, const alt_block_data_t &d, const std::string &blob)
  {
    db.block_wtxn_start();
    db.add_alt_block(h, d, blobdata_ref(blob.data(), blob.size()));
    db.block_wtxn_stop();
  }

  TEST_F(alt_store, a_block_comes_back_as_stored_and_a_second_add_is_refused)
  {
    struct case_t
    {
      crypto::hash hash;
      std::string blob;
    };
    const case_t cases[] = {{hash_with(5, 1), "a block blob"}, {hash_with(6, 1), ""}, {hash_with(7, 1), std::string(5000, 'b')}};
    uint64_t n = 0;
    for (const case_t &c : cases)
      add(*db, c.hash, record(n++), c.blob);
    EXPECT_EQ(3u, db->get_alt_block_count());

    // Restarting at 0 pairs each hash with the seed it was added under.
    n = 0;
    for (const case_t &c : cases)
    {
      alt_block_data_t d;
      // The preset text shows that a stored empty blob overwrites the output rather than leaving
      // it alone.
      blobdata blob = "unchanged";
      ASSERT_TRUE(db->get_alt_block(c.hash, &d, &blob));
      EXPECT_EQ(bytes_of(record(n)), bytes_of(d));
      EXPECT_EQ(c.blob, blob);
      // Either output may be null, which turns the call into a plain existence check.
      EXPECT_TRUE(db->get_alt_block(c.hash, nullptr, nullptr));
      ++n;
    }
    // The value is the record's 40 bytes, then the blob: an empty blob
    // leaves exactly 40.
    const auto raw = db_test::raw_records(db->environment(), "alt_blocks");
    ASSERT_EQ(3u, raw.size());
    // Hash order puts byte 5 before byte 6, so index 1 is the block with the empty blob.
    EXPECT_EQ(bytes_of(record(1)), raw[1].second);
    EXPECT_EQ(bytes_of(record(0)) + "a block blob", raw[0].second);

    db->block_wtxn_start();
    const std::string other = "other";
    // The refused add carries a different record and blob, and its transaction is still committed,
    // so the lookup afterwards proves that the first value was kept.
    expect_throw_text<DB_ERROR>([&] { db->add_alt_block(cases[0].hash, record(9), blobdata_ref(other.data(), other.size())); },
                                "Attempting to add alternate block that's already in the db");
    db->block_wtxn_stop();
    alt_block_data_t d;
    blobdata blob;
    ASSERT_TRUE(db->get_alt_block(cases[0].hash, &d, &blob));
    EXPECT_EQ(bytes_of(record(0)), bytes_of(d));
    EXPECT_EQ("a block blob", blob);

    // An absent hash answers false and touches neither output.
    memset(&d, 0x5a, sizeof(d));
    blob = "unchanged";
    EXPECT_FALSE(db->get_alt_block(hash_with(0, 9), &d, &blob));
    EXPECT_EQ(0x5a5a5a5a5a5a5a5aull, d.height);
    EXPECT_EQ("unchanged", blob);
  }

  TEST_F(alt_store, removing_takes_one_block_and_an_absent_one_is_an_error)
  {
    const crypto::hash h = hash_with(0, 1);
    add(*db, h, record(1), "x");
    add(*db, hash_with(1, 1), record(2), "y");
    db->block_wtxn_start();
    db->remove_alt_block(h);
    // The second removal runs in the same transaction and already sees the first one, before any
    // commit. The text prints the hash from byte 0 on, hence the leading 01.
    expect_throw_text<DB_ERROR>([&] { db->remove_alt_block(h); },
                                "Error locating alternate block 0100000000000000000000000000000000000000000000000000000000000000"
                                " in the db: MDB_NOTFOUND: No matching key/data pair found");
    db->block_wtxn_stop();
    EXPECT_FALSE(db->get_alt_block(h, nullptr, nullptr));
    EXPECT_EQ(1u, db->get_alt_block_count());
    // The block is absent here too, yet the missing transaction is what gets reported, with its
    // own exception type.
    expect_throw_text<DB_ERROR_TXN_START>([&] { db->remove_alt_block(h); },
                                          "Attempted to write with no write txn in remove_alt_block");
  }

  TEST_F(alt_store, the_walk_runs_in_little_endian_hash_order_with_or_without_blobs)
  {
    int calls = 0;
    // Walking an empty table counts as a complete walk: true, with no calls.
    EXPECT_TRUE(db->for_all_alt_blocks([&](const crypto::hash &, const alt_block_data_t &, const blobdata_ref *) {
      ++calls;
      return true;
    }, true));
    EXPECT_EQ(0, calls);

    // Inserted high first: the walk must sort, not replay.
    add(*db, hash_with(31, 1), record(31), std::string(31, 'h'));
    add(*db, hash_with(16, 1), record(16), "");
    add(*db, hash_with(0, 1), record(0), "l");
    for (const bool include_blob : {false, true})
    {
      std::vector<std::string> seen;
      EXPECT_TRUE(db->for_all_alt_blocks(
          [&](const crypto::hash &h, const alt_block_data_t &d, const blobdata_ref *blob) {
            // The pointer is set even when blobs are not asked for; the blob is then just empty.
            EXPECT_NE(nullptr, blob);
            // Finds the nonzero byte again, which is also the seed the block was added with. The
            // bound keeps an all-zero hash from running past the end.
            size_t at = 0;
            while (at < 32 && h.data[at] == 0)
              ++at;
            EXPECT_EQ(bytes_of(record(at)), bytes_of(d));
            seen.push_back(std::to_string(at) + ":" + std::string(blob->data(), blob->size()));
            return true;
          },
          include_blob));
      if (include_blob)
        EXPECT_EQ(std::vector<std::string>({"0:l", "16:", "31:" + std::string(31, 'h')}), seen);
      else
        EXPECT_EQ(std::vector<std::string>({"0:", "16:", "31:"}), seen);
    }
    calls = 0;
    // A callback returning false ends the walk at the first of the three blocks, and the walk
    // passes that false on.
    EXPECT_FALSE(db->for_all_alt_blocks([&](const crypto::hash &, const alt_block_data_t &, const blobdata_ref *) {
      ++calls;
      return false;
    }));
    EXPECT_EQ(1, calls);
  }

  TEST_F(alt_store, dropping_lasts_with_its_transaction_and_leaves_other_tables)
  {
    const std::string image(32, '\x11');
    db->block_wtxn_start();
    // A row in another table, there to show that the drop empties only the alternative blocks.
    db->put_raw(slot_spent_keys, std::string(8, '\0'), image);
    db->block_wtxn_stop();
    add(*db, hash_with(0, 1), record(1), "a");
    add(*db, hash_with(1, 1), record(2), "b");

    ASSERT_TRUE(db->batch_start(0, 0));
    db->drop_alt_blocks();
    // Inside the batch the drop is already visible; aborting brings both blocks back.
    EXPECT_EQ(0u, db->get_alt_block_count());
    db->batch_abort();
    EXPECT_EQ(2u, db->get_alt_block_count());

    ASSERT_TRUE(db->batch_start(0, 0));
    db->drop_alt_blocks();
    db->batch_stop();
    EXPECT_EQ(0u, db->get_alt_block_count());

    add(*db, hash_with(2, 1), record(3), "c");
    // With no batch open, the drop runs and commits in a transaction of its own.
    db->drop_alt_blocks();
    EXPECT_EQ(0u, db->get_alt_block_count());
    EXPECT_EQ(1u, db_test::raw_records(db->environment(), "spent_keys").size());

    // Its own begin would wait for the write transaction this thread holds.
    db->block_wtxn_start();
    expect_throw_text<DB_ERROR_TXN_START>(
        [&] { db->drop_alt_blocks(); }, "Attempted to start new write txn when write txn already exists in drop_alt_blocks");
    db->block_wtxn_abort();
    // Neither the refused drop nor the earlier calls may leave a transaction counted as active.
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
    db->close();
    expect_throw_text<DB_ERROR>([&] { db->drop_alt_blocks(); }, "DB operation attempted on a not-open DB instance");
    expect_throw_text<DB_ERROR>([&] { db->get_alt_block_count(); }, "DB operation attempted on a not-open DB instance");
  }

  TEST_F(alt_store, a_value_shorter_than_its_record_is_refused)
  {
    // The two edges of a short value: nothing at all, and one byte less than the 40-byte record.
    for (const size_t size : {size_t(0), size_t(39)})
    {
      const crypto::hash h = hash_with(3, 3);
      db->block_wtxn_start();
      // Written directly to the table, because add_alt_block puts a whole record in front of the
      // blob.
      db->put_raw(slot_alt_blocks, std::string(reinterpret_cast<const char *>(&h), 32), std::string(size, '\x02'));
      db->block_wtxn_stop();
      alt_block_data_t d;
      expect_throw_text<DB_ERROR>([&] { db->get_alt_block(h, &d, nullptr); }, "Record size is less than expected");
      expect_throw_text<DB_ERROR>(
          [&] {
            db->for_all_alt_blocks([](const crypto::hash &, const alt_block_data_t &, const blobdata_ref *) { return true; });
          },
          "alt_blocks record is too small");
      // Both sizes use the same hash, so the table is emptied before the next one.
      db->drop_alt_blocks();
    }
  }
}
}  // namespace lmdb_alt_blocks_test
}
