// The NFT record operations of the chain database, the write transaction
// guard around them, and the in-memory store the NFT rules are tested on,
// which must answer as the LMDB store does.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "memory_blockchain_db.h"

namespace
{
namespace nft_records_test
{
using db_test::memory_blockchain_db;

// blockless_db overrides none of the NFT operations, so the answers come from what it inherits.
// Both getters share one string, so a write by either would show in the last check.
TEST(blockchain_db_nft_records, a_store_without_them_holds_none_and_takes_none)
{
  db_test::blockless_db db;
  std::string out = "unchanged";
  EXPECT_FALSE(db.store_tvk_nft_record("GENESIS_0001", "id=GENESIS_0001"));
  EXPECT_FALSE(db.get_tvk_nft_record("GENESIS_0001", out));
  EXPECT_FALSE(db.remove_tvk_nft_record("GENESIS_0001"));
  EXPECT_TRUE(db.get_tvk_nft_records().empty());
  EXPECT_FALSE(db.store_tvk_nft_owner("GENESIS_0001", "owner=x"));
  EXPECT_FALSE(db.get_tvk_nft_owner("GENESIS_0001", out));
  EXPECT_FALSE(db.remove_tvk_nft_owner("GENESIS_0001"));
  EXPECT_EQ(out, "unchanged");
}

TEST(blockchain_db_nft_records, never_overwrite_and_answer_false_when_absent)
{
  memory_blockchain_db db;
  std::string out = "unchanged";
  EXPECT_FALSE(db.get_tvk_nft_record("A", out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_FALSE(db.remove_tvk_nft_record("A"));

  EXPECT_TRUE(db.store_tvk_nft_record("A", "first"));
  // The store inserts with map emplace, which leaves an existing key alone and reports false, so
  // "first" survives.
  EXPECT_FALSE(db.store_tvk_nft_record("A", "second"));
  ASSERT_TRUE(db.get_tvk_nft_record("A", out));
  EXPECT_EQ(out, "first");

  // The owner record of an id is a record of its own.
  EXPECT_FALSE(db.get_tvk_nft_owner("A", out));
  EXPECT_TRUE(db.store_tvk_nft_owner("A", "owner=x"));
  // The two kinds live under different keys, "tvk_nft:A" and "tvk_nft_owner:A", so erasing one
  // leaves the other.
  EXPECT_TRUE(db.remove_tvk_nft_record("A"));
  EXPECT_FALSE(db.get_tvk_nft_record("A", out));
  ASSERT_TRUE(db.get_tvk_nft_owner("A", out));
  EXPECT_EQ(out, "owner=x");

  // A scan for records never meets owner records.
  EXPECT_TRUE(db.store_tvk_nft_record("B", "b"));
  // The owner record of A is still in the map here. The scan compares eight characters, and
  // "tvk_nft:" differs from "tvk_nft_" in the last of them.
  EXPECT_EQ(db.get_tvk_nft_records(), std::vector<std::string>{"b"});

  // Replacing a value takes a remove first, since a store alone would be refused.
  EXPECT_TRUE(db.remove_tvk_nft_record("B"));
  EXPECT_TRUE(db.store_tvk_nft_record("B", "replaced"));
  EXPECT_EQ(db.get_tvk_nft_records(), std::vector<std::string>{"replaced"});
}

TEST(blockchain_db_nft_records, one_write_transaction_at_a_time_and_none_inside_the_owners_batch)
{
  memory_blockchain_db db;
  db.block_wtxn_start();
  try
  {
    db.block_wtxn_start();
    FAIL() << "a second write transaction started";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_STREQ(e.what(), "Attempted to start new write txn when write txn already exists in block_wtxn_start");
  }
  // The refused start threw before changing any state, so the first transaction is still open and
  // this stop succeeds; the next one finds none and throws.
  db.block_wtxn_stop();
  EXPECT_THROW(db.block_wtxn_stop(), std::runtime_error);

  ASSERT_TRUE(db.batch_start(0, 0));
  // Inside a batch, a start from the batch's own thread returns early and keeps the snapshot taken
  // by batch_start.
  db.block_wtxn_start();
  EXPECT_TRUE(db.store_tvk_nft_record("A", "a"));
  db.block_wtxn_stop();
  EXPECT_TRUE(db.in_write_txn()); // the batch goes on
  std::string thread_error;
  std::thread other([&] {
    // An exception leaving the thread's function would terminate the process, so it is caught here
    // and its text is read only after the join.
    try
    {
      db.block_wtxn_start();
    }
    catch (const std::runtime_error &e)
    {
      thread_error = e.what();
    }
  });
  other.join();
  EXPECT_EQ(thread_error, "Attempted to start new write txn when batch txn already exists in block_wtxn_start");
  // This restores the empty map saved at batch_start, so A goes even though its inner transaction
  // was stopped normally.
  db.batch_abort();
  std::string out;
  EXPECT_FALSE(db.get_tvk_nft_record("A", out)); // the batch took it back
}

TEST(db_wtxn_guard, commits_when_left_aborts_when_asked_and_starts_nothing_it_cannot)
{
  memory_blockchain_db db;
  {
    cryptonote::db_wtxn_guard txn(db);
    EXPECT_TRUE(db.in_write_txn());
    EXPECT_TRUE(db.store_tvk_nft_owner("A", "kept"));
  }
  EXPECT_FALSE(db.in_write_txn());
  EXPECT_EQ(db.wtxn_stops, 1u);
  {
    cryptonote::db_wtxn_guard txn(db);
    EXPECT_TRUE(db.store_tvk_nft_owner("B", "dropped"));
    txn.abort();
  }
  // Still 1 from the first guard: after an explicit abort, the end of the scope adds no stop.
  EXPECT_EQ(db.wtxn_stops, 1u);
  EXPECT_EQ(db.wtxn_aborts, 1u);
  std::string out;
  EXPECT_TRUE(db.get_tvk_nft_owner("A", out));
  EXPECT_FALSE(db.get_tvk_nft_owner("B", out));

  db.block_wtxn_start();
  // A constructor that throws leaves no object to destroy, so no guard destructor runs and the
  // transaction opened by hand stays open.
  EXPECT_THROW(cryptonote::db_wtxn_guard second(db), std::runtime_error);
  EXPECT_EQ(db.wtxn_stops, 1u); // the failed guard stopped nothing
  db.block_wtxn_stop();
}

TEST(db_wtxn_guard, a_stop_or_an_abort_that_throws_is_not_tried_again_when_the_guard_ends)
{
  // Each case pairs the knob that makes one ending fail with the guard method that triggers it,
  // and gives the expected call counts.
  struct case_t
  {
    const char *name;
    bool memory_blockchain_db::*fails_next;
    void (cryptonote::db_txn_guard::*end)();
    size_t stops, aborts;
  } cases[] = {
      {"stop", &memory_blockchain_db::fail_next_commit, &cryptonote::db_txn_guard::stop, 1, 0},
      {"abort", &memory_blockchain_db::fail_next_abort, &cryptonote::db_txn_guard::abort, 0, 1},
  };
  for (const case_t &c : cases)
  {
    memory_blockchain_db db;
    db.*c.fails_next = true;
    {
      cryptonote::db_wtxn_guard txn(db);
      EXPECT_THROW((txn.*c.end)(), std::runtime_error) << c.name;
    } // a second call here would throw out of the destructor
    // The store counts a call before it throws, so the failed ending counts once and a retry by
    // the destructor would make it 2.
    EXPECT_EQ(db.wtxn_stops, c.stops) << c.name;
    EXPECT_EQ(db.wtxn_aborts, c.aborts) << c.name;
    EXPECT_TRUE(db.in_write_txn()) << c.name;
    // The injected failure left the transaction open. The knob cleared itself when it fired, so
    // this abort succeeds in both cases.
    if (db.in_write_txn())
      db.block_wtxn_abort();
  }
}
}  // namespace nft_records_test
}
