// The NFT and NFT-owner records of the LMDB store: their keys and values in
// "properties", the first claim that stands, and which transaction a change
// belongs to.

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lmdb_engine_fixture.h"
#include "platform/process.h"
#include "synthetic_chain.h"

namespace
{
namespace lmdb_nft_test
{
namespace
{
  using namespace cryptonote;
  using db_test::expect_throw_text;
  using db_test::lmdb_test_store;
  using nft_store = db_test::engine_store;

  // Both kinds of record are compared as raw table bytes against keys built by hand: prefix, id,
  // then one NUL byte that counts as part of the key. The values must come back without such a
  // terminator.
  TEST_F(nft_store, keys_carry_their_nul_and_values_do_not)
  {
    struct case_t
    {
      std::string id;
      std::string text;
    };
    // The explicit length 3 keeps the NUL inside the value. A plain literal would end at "a" and
    // could not show a value being cut at its first NUL.
    const case_t cases[] = {{"", "empty id"}, {"GENESIS_0001", "id=GENESIS_0001;tier=rare"}, {"F", std::string("a\0b", 3)}};
    for (const case_t &c : cases)
    {
      EXPECT_TRUE(db->store_tvk_nft_record(c.id, c.text));
      EXPECT_TRUE(db->store_tvk_nft_owner(c.id, "owner of " + c.text));
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const case_t &c : cases)
    {
      expected.emplace_back(std::string("tvk_nft:") + c.id + '\0', c.text);
      expected.emplace_back(std::string("tvk_nft_owner:") + c.id + '\0', "owner of " + c.text);
    }
    std::vector<std::pair<std::string, std::string>> stored;
    // "tvk_nft" begins both "tvk_nft:" and "tvk_nft_owner:", so one filter collects both kinds and
    // skips the table's other properties.
    for (const auto &r : db_test::raw_records(db->environment(), "properties"))
      if (r.first.rfind("tvk_nft", 0) == 0)
        stored.push_back(r);
    std::sort(expected.begin(), expected.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(expected, stored);
    for (const case_t &c : cases)
    {
      std::string key = "tvk_nft:" + c.id;
      // The 8 is the length of "tvk_nft:" and the 1 takes in the string's own terminating NUL. For
      // "GENESIS_0001" the key is 8 + 12 + 1 = 21 bytes.
      EXPECT_EQ(c.text.size(), db->property_size(MDB_val{8 + c.id.size() + 1, &key[0]})) << c.id;
      key = "tvk_nft_owner:" + c.id;
      // "tvk_nft_owner:" is 14 characters long, and the 9 is the length of "owner of ", which was
      // put before the text.
      EXPECT_EQ(c.text.size() + 9, db->property_size(MDB_val{14 + c.id.size() + 1, &key[0]})) << c.id;
    }
    // Values only, in key order ("" first), owner records left out.
    EXPECT_EQ(std::vector<std::string>({"empty id", std::string("a\0b", 3), "id=GENESIS_0001;tier=rare"}),
              db->get_tvk_nft_records());
  }

  TEST_F(nft_store, the_first_claim_stands_until_removed_and_records_and_owners_are_apart)
  {
    // The text lets the check below see that a failed lookup leaves the caller's string alone.
    std::string out = "unchanged";
    EXPECT_FALSE(db->get_tvk_nft_record("A", out));
    EXPECT_FALSE(db->remove_tvk_nft_record("A"));
    EXPECT_FALSE(db->remove_tvk_nft_owner("A"));
    EXPECT_EQ("unchanged", out);

    EXPECT_TRUE(db->store_tvk_nft_record("A", "first"));
    EXPECT_FALSE(db->store_tvk_nft_record("A", "second"));
    ASSERT_TRUE(db->get_tvk_nft_record("A", out));
    EXPECT_EQ("first", out);
    // The record "A" does not answer for an owner "A", and `out` still holds the text of the last
    // successful read.
    EXPECT_FALSE(db->get_tvk_nft_owner("A", out));
    EXPECT_EQ("first", out);

    EXPECT_TRUE(db->store_tvk_nft_owner("A", "alice"));
    EXPECT_FALSE(db->store_tvk_nft_owner("A", "bob"));
    // Removing the record must leave the owner under the same id, which the next two reads
    // confirm.
    EXPECT_TRUE(db->remove_tvk_nft_record("A"));
    EXPECT_FALSE(db->get_tvk_nft_record("A", out));
    ASSERT_TRUE(db->get_tvk_nft_owner("A", out));
    EXPECT_EQ("alice", out);

    // Once the first claim is removed the id is free, so the text refused earlier is now accepted.
    EXPECT_TRUE(db->store_tvk_nft_record("A", "second"));
    ASSERT_TRUE(db->get_tvk_nft_record("A", out));
    EXPECT_EQ("second", out);
    EXPECT_TRUE(db->remove_tvk_nft_owner("A"));
    EXPECT_TRUE(db->store_tvk_nft_owner("A", "bob"));
    ASSERT_TRUE(db->get_tvk_nft_owner("A", out));
    EXPECT_EQ("bob", out);
    EXPECT_EQ(0u, mdb_txn_safe::active_txn_count());

    db->close();
    expect_throw_text<DB_ERROR>([&] { db->store_tvk_nft_record("B", "x"); }, "DB operation attempted on a not-open DB instance");
    expect_throw_text<DB_ERROR>([&] { db->get_tvk_nft_owner("B", out); }, "DB operation attempted on a not-open DB instance");
    expect_throw_text<DB_ERROR>([&] { db->remove_tvk_nft_owner("B"); }, "DB operation attempted on a not-open DB instance");
  }

  // Runs the same changes in a block transaction and in a batch, each aborted and committed. The
  // owner exists beforehand and the record does not, so one insertion and one removal are followed
  // through every ending.
  TEST_F(nft_store, inside_a_write_transaction_changes_are_the_writers_until_it_ends)
  {
    struct case_t
    {
      bool batch;
      bool commit;
    };
    int n = 0;
    for (const case_t c : {case_t{false, false}, case_t{false, true}, case_t{true, false}, case_t{true, true}})
    {
      // A fresh id per case, N0 to N3, keeps what an earlier case committed out of the next one.
      const std::string id = "N" + std::to_string(n++);
      // No write transaction is open yet, so this store commits by itself and the other thread can
      // see the owner later.
      EXPECT_TRUE(db->store_tvk_nft_owner(id, "before"));
      if (c.batch)
        ASSERT_TRUE(db->batch_start(0, 0));
      else
        db->block_wtxn_start();
      EXPECT_TRUE(db->store_tvk_nft_record(id, "inside"));
      // The duplicate check sees the writer's own uncommitted record, just as the second removal
      // below sees the first.
      EXPECT_FALSE(db->store_tvk_nft_record(id, "again"));
      EXPECT_TRUE(db->remove_tvk_nft_owner(id));
      EXPECT_FALSE(db->remove_tvk_nft_owner(id));
      std::string out;
      EXPECT_TRUE(db->get_tvk_nft_record(id, out));
      EXPECT_FALSE(db->get_tvk_nft_owner(id, out));
      // Both start as the opposite of what is expected, so a lookup that did not run would fail
      // the checks.
      bool other_sees_record = true, other_sees_owner = false;
      // The thread is joined before the transaction ends, so its reads happen while the changes
      // are uncommitted and must show the earlier state: no record, owner still there.
      std::thread([&] {
        std::string seen;
        other_sees_record = db->get_tvk_nft_record(id, seen);
        other_sees_owner = db->get_tvk_nft_owner(id, seen);
        // Another thread may not write into the owner's transaction.
        expect_throw_text<DB_ERROR_TXN_START>([&] { db->store_tvk_nft_record("X", "x"); },
                                              "Attempted to write from the wrong thread in store_tvk_nft_record");
        expect_throw_text<DB_ERROR_TXN_START>([&] { db->remove_tvk_nft_owner(id); },
                                              "Attempted to write from the wrong thread in remove_tvk_nft_owner");
      }).join();
      EXPECT_FALSE(other_sees_record);
      EXPECT_TRUE(other_sees_owner);
      if (c.batch)
        c.commit ? db->batch_stop() : db->batch_abort();
      else
        c.commit ? db->block_wtxn_stop() : db->block_wtxn_abort();
      // A commit keeps the new record and an abort drops it. The owner's removal goes the other
      // way, hence the negated flag on the next line.
      EXPECT_EQ(c.commit, db->get_tvk_nft_record(id, out)) << n;
      EXPECT_EQ(!c.commit, db->get_tvk_nft_owner(id, out)) << n;
      EXPECT_FALSE(db->get_tvk_nft_record("X", out));
    }
  }

  struct child_args
  {
    const char *folder;
    bool owner;
  };
  // Runs in a forked child. SIGKILL skips destructors, so the store is not closed and just what
  // the call itself committed can survive. Reaching the return value 3 means the store was refused
  // or threw.
  int store_and_die(void *context)
  {
    const child_args &a = *static_cast<child_args *>(context);
    try
    {
      lmdb_test_store db;
      db.open(a.folder, db_fast);
      if (a.owner ? db.store_tvk_nft_owner("K", "kept owner") : db.store_tvk_nft_record("K", "kept record"))
        std::raise(SIGKILL);
    }
    catch (...)
    {
    }
    return 3;
  }

  TEST_F(nft_store, a_change_outside_a_write_transaction_is_committed_when_the_call_returns)
  {
    // The parent closes its environment first, because an open LMDB environment must not be
    // carried across a fork.
    db.reset();
    for (const bool owner : {false, true})
    {
      child_args args{folder.c_str(), owner};
      // 128 plus the signal number reports death by that signal, which tells the intended kill
      // from the child's ordinary return of 3.
      EXPECT_EQ(128 + SIGKILL, platform::run_in_forked_child(store_and_die, &args));
    }
    reopen();
    std::string out;
    ASSERT_TRUE(db->get_tvk_nft_record("K", out));
    EXPECT_EQ("kept record", out);
    ASSERT_TRUE(db->get_tvk_nft_owner("K", out));
    EXPECT_EQ("kept owner", out);
  }
}
}  // namespace lmdb_nft_test
}
