// The pool's records in the LMDB store: the 192-byte record and the blob
// under one hash, and which records each relay category selects.

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lmdb_engine_fixture.h"
#include "synthetic_chain.h"

namespace
{
namespace lmdb_pool_test
{
namespace
{
  using namespace cryptonote;
  using db_test::expect_throw_text;
  using pool_store = db_test::engine_store;

  // Hashes made here differ in byte 31 alone, so a test can recover a record's index from its
  // hash, and records are walked in rising order of that byte.
  crypto::hash hash_of(uint8_t byte31)
  {
    crypto::hash h{};
    h.data[31] = byte31;
    return h;
  }

  // How a record arrived, set through its flags as the pool sets them.
  struct flags_t
  {
    uint8_t kept_by_block, do_not_relay, is_local, is_forwarding, is_stem;
  };
  // Value-initialisation zeroes the remaining fields. The fee serves as a tag: the walk test
  // stores the case index there and compares it with the index taken from the hash.
  txpool_tx_meta_t meta_with(const flags_t &f, uint64_t fee)
  {
    txpool_tx_meta_t m{};
    m.fee = fee;
    m.kept_by_block = f.kept_by_block;
    m.do_not_relay = f.do_not_relay;
    m.is_local = f.is_local;
    m.is_forwarding = f.is_forwarding;
    m.is_stem = f.is_stem;
    return m;
  }

  // Matches for the categories broadcasted, relayable, broadcasted_or_none,
  // all and the value 4.
  struct category_case
  {
    const char *name;
    flags_t flags;
    // Indexed by the numeric value of the category, so the column order has to follow the enum.
    bool matches[5];
  };
  // One flag alone gives its own state, while no flag or two flags count as fluff. `relayable`
  // leaves out just the do_not_relay row, `broadcasted_or_none` is `broadcasted` plus that row,
  // and the value 4 selects nothing.
  const category_case category_cases[] = {
      {"no flag: fluff", {0, 0, 0, 0, 0}, {true, true, true, true, false}},
      {"do_not_relay: none", {0, 1, 0, 0, 0}, {false, false, true, true, false}},
      {"kept_by_block: block", {1, 0, 0, 0, 0}, {true, true, true, true, false}},
      {"is_local: local", {0, 0, 1, 0, 0}, {false, true, false, true, false}},
      {"forwarding: forward", {0, 0, 0, 1, 0}, {false, true, false, true, false}},
      {"stem: stem", {0, 0, 0, 0, 1}, {false, true, false, true, false}},
      {"two flags: fluff", {1, 1, 0, 0, 0}, {true, true, true, true, false}},
      {"local and stem: fluff", {0, 0, 1, 0, 1}, {true, true, true, true, false}},
  };

  TEST_F(pool_store, a_record_comes_back_byte_for_byte_with_its_reserved_bytes)
  {
    // The fixed seed makes the bytes the same on each run.
    std::mt19937_64 rng(59);
    txpool_tx_meta_t meta;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(&meta);
    // Fills the object through a byte pointer, so reserved bytes that no named field covers get
    // non-zero values too and would show up if the store dropped them.
    for (size_t i = 0; i < sizeof(meta); ++i)
      bytes[i] = static_cast<unsigned char>(rng());
    const crypto::hash h = hash_of(7);
    const std::string blob = "the transaction's blob";
    db->block_wtxn_start();
    db->add_txpool_tx(h, blobdata_ref(blob.data(), blob.size()), meta);
    db->block_wtxn_stop();

    txpool_tx_meta_t back;
    // Cleared first, so bytes the read failed to write would differ from the random ones in
    // `meta`.
    memset(&back, 0, sizeof(back));
    ASSERT_TRUE(db->get_txpool_tx_meta(h, back));
    EXPECT_EQ(0, memcmp(&meta, &back, sizeof(meta)));
    const auto raw = db_test::raw_records(db->environment(), "txpool_meta");
    ASSERT_EQ(1u, raw.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&h), 32), raw[0].first);
    // The literal 192 pins the stored size: a struct that grew or shrank would fail here even if
    // writing and reading still agreed with each other.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&meta), 192), raw[0].second);
    EXPECT_EQ(blob, db->get_txpool_tx_blob(h, relay_category::all));

    // A second add is refused and leaves the first as it was.
    txpool_tx_meta_t other{};
    const std::string other_blob = "other";
    db->block_wtxn_start();
    // The store is asked to replace both halves, and the transaction is committed after the
    // refusal. Had the refused call already written the blob or the record, the commit would keep
    // it and the reads below would show it.
    expect_throw_text<DB_ERROR>([&] { db->add_txpool_tx(h, blobdata_ref(other_blob.data(), other_blob.size()), other); },
                                "Attempting to add txpool tx metadata that's already in the db");
    db->block_wtxn_stop();
    ASSERT_TRUE(db->get_txpool_tx_meta(h, back));
    EXPECT_EQ(0, memcmp(&meta, &back, sizeof(meta)));
    EXPECT_EQ(blob, db->get_txpool_tx_blob(h, relay_category::all));

    // An update changes the record only.
    db->block_wtxn_start();
    // `other` is all zero, so the old random bytes must be fully replaced, while the blob is read
    // back afterwards to show that it stayed.
    db->update_txpool_tx(h, other);
    db->block_wtxn_stop();
    ASSERT_TRUE(db->get_txpool_tx_meta(h, back));
    EXPECT_EQ(0, memcmp(&other, &back, sizeof(other)));
    EXPECT_EQ(blob, db->get_txpool_tx_blob(h, relay_category::all));
  }

  // Stores one record per row of category_cases, then asks for each category through the presence
  // check, both blob reads, the count and the walk. They must agree with the table and so with one
  // another.
  TEST_F(pool_store, categories_select_the_same_records_for_counts_reads_and_walks)
  {
    const size_t n = sizeof(category_cases) / sizeof(category_cases[0]);
    db->block_wtxn_start();
    for (size_t i = 0; i < n; ++i)
    {
      const std::string blob = "blob " + std::to_string(i);
      // Case i gets hash byte i + 1 and fee i, so a record can be traced back to its row from
      // either value.
      db->add_txpool_tx(hash_of(static_cast<uint8_t>(i + 1)), blobdata_ref(blob.data(), blob.size()),
                        meta_with(category_cases[i].flags, i));
    }
    db->block_wtxn_stop();

    // Runs through the four named categories and the value 4. For category 0 the selected rows are
    // 0, 2, 6 and 7, so the count must be 4.
    for (int c = 0; c < 5; ++c)
    {
      const relay_category category = static_cast<relay_category>(c);
      std::vector<size_t> expected;
      for (size_t i = 0; i < n; ++i)
      {
        const category_case &cc = category_cases[i];
        const crypto::hash h = hash_of(static_cast<uint8_t>(i + 1));
        EXPECT_EQ(cc.matches[c], db->txpool_has_tx(h, category)) << cc.name << " category " << c;
        // A read that finds nothing must return false and leave this text in place, whether the
        // record is absent or merely outside the category.
        blobdata blob = "unchanged";
        EXPECT_EQ(cc.matches[c], db->get_txpool_tx_blob(h, blob, category)) << cc.name << " category " << c;
        EXPECT_EQ(cc.matches[c] ? "blob " + std::to_string(i) : "unchanged", blob);
        // For a row outside the category, the overload that returns the blob throws where the one
        // above returned false.
        if (cc.matches[c])
          expected.push_back(i);
        else
          expect_throw_text<DB_ERROR>([&] { db->get_txpool_tx_blob(h, category); }, "Tx not found in txpool: ");
      }
      EXPECT_EQ(expected.size(), db->get_txpool_tx_count(category)) << "category " << c;
      for (const bool include_blob : {false, true})
      {
        std::vector<size_t> walked;
        EXPECT_TRUE(db->for_all_txpool_txes(
            [&](const crypto::hash &h, const txpool_tx_meta_t &meta, const blobdata_ref *blob) {
              // The pointer is set even when blobs were not asked for. It then refers to an empty
              // blob, so a callback can read it without a null check.
              EXPECT_NE(nullptr, blob);
              walked.push_back(h.data[31] - 1);
              // The hash is the key and the fee comes from the value, so equality shows that the
              // walk pairs them correctly.
              EXPECT_EQ(meta.fee, walked.back());
              const std::string want = include_blob ? "blob " + std::to_string(walked.back()) : "";
              EXPECT_EQ(want, std::string(blob->data(), blob->size()));
              return true;
            },
            include_blob, category));
        // Comparing vectors rather than sets also checks the order and that no record is visited
        // twice.
        EXPECT_EQ(expected, walked) << "category " << c << " blobs " << include_blob;
      }
    }

    // A callback that stops at the first record ends the walk.
    int calls = 0;
    // False from the walk means that the callback stopped it. Eight records match here, so a
    // single call proves the early end.
    EXPECT_FALSE(db->for_all_txpool_txes([&](const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *) {
      ++calls;
      return false;
    }, false, relay_category::all));
    EXPECT_EQ(1, calls);
  }

  TEST_F(pool_store, an_empty_pool_counts_nothing_and_walks_nothing)
  {
    for (int c = 0; c < 5; ++c)
    {
      EXPECT_EQ(0u, db->get_txpool_tx_count(static_cast<relay_category>(c)));
      // With nothing to visit the walk counts as completed and returns true, so false stays
      // reserved for a callback that stopped it.
      EXPECT_TRUE(db->for_all_txpool_txes([](const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *) {
        ADD_FAILURE() << "called on an empty pool";
        return true;
      }, true, static_cast<relay_category>(c)));
    }
    txpool_tx_meta_t meta;
    // The fill pattern shows that a lookup of an absent hash does not touch the caller's record.
    // Byte 100 is taken as a sample.
    memset(&meta, 0xab, sizeof(meta));
    EXPECT_FALSE(db->get_txpool_tx_meta(hash_of(1), meta));
    EXPECT_EQ(0xab, reinterpret_cast<unsigned char *>(&meta)[100]);
    EXPECT_FALSE(db->txpool_has_tx(hash_of(1), relay_category::all));
  }

  // Record and blob live in two tables. Raw puts create one half without the other, a state that
  // add_txpool_tx does not leave, to pin down which table each reader consults.
  TEST_F(pool_store, missing_halves_and_absent_hashes_answer_as_the_tables_hold_them)
  {
    const crypto::hash record_only = hash_of(1), blob_only = hash_of(2), absent = hash_of(3);
    const std::string blob = "lonely blob";
    db->block_wtxn_start();
    // 192 zero bytes are a record of valid size with no flag set, so the categories treat it like
    // the first row of category_cases.
    db->put_raw(slot_txpool_meta, std::string(reinterpret_cast<const char *>(&record_only), 32),
                std::string(192, '\0'));
    db->put_raw(slot_txpool_blob, std::string(reinterpret_cast<const char *>(&blob_only), 32), blob);
    // Removing what is not there is silent; a lone blob goes too.
    db->remove_txpool_tx(absent);
    // Unlike a removal, an update of an absent record is an error. The transaction stays usable
    // and is committed below with both raw halves.
    expect_throw_text<DB_ERROR>([&] { db->update_txpool_tx(absent, txpool_tx_meta_t{}); },
                                "Error finding txpool tx meta to update: MDB_NOTFOUND: No matching key/data pair found");
    db->block_wtxn_stop();

    // With `all` the record is not consulted.
    EXPECT_EQ(blob, db->get_txpool_tx_blob(blob_only, relay_category::all));
    blobdata out;
    // Other categories need the record's flags to decide, and this blob has no record, so it is
    // not found.
    EXPECT_FALSE(db->get_txpool_tx_blob(blob_only, out, relay_category::broadcasted));
    EXPECT_FALSE(db->get_txpool_tx_blob(record_only, out, relay_category::all));
    // Asked for blobs, the walk reaches the lone record and throws instead of passing an empty
    // blob to the callback.
    expect_throw_text<DB_ERROR>(
        [&] {
          db->for_all_txpool_txes([](const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *) { return true; },
                                  true, relay_category::all);
        },
        "Failed to find txpool tx blob to match metadata");
    // Without blobs, or in a category that skips the record, no blob is looked for.
    EXPECT_TRUE(db->for_all_txpool_txes([](const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *) { return true; },
                                        false, relay_category::all));
    // The value 4 matches no record, so the missing blob goes unnoticed even though blobs are
    // requested.
    EXPECT_TRUE(db->for_all_txpool_txes([](const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *) { return true; },
                                        true, static_cast<relay_category>(4)));

    db->block_wtxn_start();
    // Each half must be removable without the other, or leftovers like these could not be cleared.
    db->remove_txpool_tx(blob_only);
    db->remove_txpool_tx(record_only);
    db->block_wtxn_stop();
    EXPECT_TRUE(db_test::raw_records(db->environment(), "txpool_meta").empty());
    EXPECT_TRUE(db_test::raw_records(db->environment(), "txpool_blob").empty());
    // The count also covers the walk that threw above: its read transaction must have been
    // released.
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
  }

  // Readers that look at the record's flags or copy it out check that the value is exactly 192
  // bytes long, so 191 and 193 are refused as firmly as an empty value.
  TEST_F(pool_store, a_record_of_another_size_is_refused_by_every_reader)
  {
    for (const size_t size : {size_t(0), size_t(115), size_t(191), size_t(193)})
    {
      const crypto::hash h = hash_of(9);
      db->block_wtxn_start();
      db->put_raw(slot_txpool_meta, std::string(reinterpret_cast<const char *>(&h), 32), std::string(size, '\x01'));
      db->put_raw(slot_txpool_blob, std::string(reinterpret_cast<const char *>(&h), 32), "b");
      db->block_wtxn_stop();
      const std::string text = "Unexpected record size in txpool_meta";
      txpool_tx_meta_t meta;
      blobdata out;
      expect_throw_text<DB_ERROR>([&] { db->get_txpool_tx_meta(h, meta); }, text);
      expect_throw_text<DB_ERROR>([&] { db->txpool_has_tx(h, relay_category::broadcasted); }, text);
      expect_throw_text<DB_ERROR>([&] { db->get_txpool_tx_blob(h, out, relay_category::relayable); }, text);
      // Counting a category other than `all` has to read the flags, so the size check applies here
      // too.
      expect_throw_text<DB_ERROR>([&] { db->get_txpool_tx_count(relay_category::relayable); }, text);
      expect_throw_text<DB_ERROR>(
          [&] {
            db->for_all_txpool_txes([](const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *) { return true; },
                                    false, relay_category::all);
          },
          text);
      // Presence with `all` and the entry count need no record bytes.
      EXPECT_TRUE(db->txpool_has_tx(h, relay_category::all));
      EXPECT_EQ(1u, db->get_txpool_tx_count(relay_category::all));
      db->block_wtxn_start();
      // Removal does not mind the odd size. The hash is reused in the next pass, which therefore
      // starts from an empty pool.
      db->remove_txpool_tx(h);
      db->block_wtxn_stop();
    }
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());
  }

  TEST_F(pool_store, writers_need_the_write_transaction_and_an_open_store)
  {
    const std::string blob = "b";
    // A pool write does not open a transaction of its own. The caller must have started one, as
    // the other tests do with block_wtxn_start.
    expect_throw_text<DB_ERROR_TXN_START>([&] { db->add_txpool_tx(hash_of(1), blobdata_ref(blob.data(), 1), {}); },
                                          "Attempted to write with no write txn in add_txpool_tx");
    db->close();
    txpool_tx_meta_t meta;
    expect_throw_text<DB_ERROR>([&] { db->get_txpool_tx_meta(hash_of(1), meta); },
                                "DB operation attempted on a not-open DB instance");
    expect_throw_text<DB_ERROR>([&] { db->get_txpool_tx_count(relay_category::all); },
                                "DB operation attempted on a not-open DB instance");
    // There is no write transaction here either, yet the message names the closed store, so that
    // check comes first.
    expect_throw_text<DB_ERROR>([&] { db->remove_txpool_tx(hash_of(1)); },
                                "DB operation attempted on a not-open DB instance");
  }
}
}  // namespace lmdb_pool_test
}
