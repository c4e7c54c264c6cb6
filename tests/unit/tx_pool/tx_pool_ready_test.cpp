// Readiness of pool transactions for the next block and the cache of input
// verdicts: how often the chain's verification really runs, when the blob is
// parsed, and what the pool record remembers of a failure.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "../common/log_records.h"
#include "../cryptonote_basic/tx_samples.h"
#include "../cryptonote_core/tx_checks_chain.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "pool_rig.h"

namespace pool_ready_test
{
  // The tag selects its own specializations of the pool's and the chain's test access templates,
  // which let the tests call the readiness check and the cached input check and look at both
  // caches. Each test builds a pool and a transaction, asks for a verdict several times, and
  // counts how much work each answer cost. Work shows in three ways: the movement of the chain's
  // verification counter or its error log, calls to the transaction supplier, and whether the
  // output transaction was filled. Between questions the tests change the chain or the pool
  // record, so the order of steps inside a test decides which answer is due.
  struct ready_tag;
}

namespace cryptonote
{
  template <>
  struct tx_pool_test_access<pool_ready_test::ready_tag>
  {
    using supplier = tx_memory_pool::tx_supplier;
    static bool ready(const tx_memory_pool &p, txpool_tx_meta_t &meta, const crypto::hash &id, const blobdata &blob,
                      transaction &tx)
    {
      return p.is_transaction_ready_to_go(meta, id, blob, tx);
    }
    static bool ready(const tx_memory_pool &p, txpool_tx_meta_t &meta, const crypto::hash &id,
                      const blobdata_ref &blob, transaction &tx)
    {
      return p.is_transaction_ready_to_go(meta, id, blob, tx);
    }
    // The transaction comes through a callable instead of a reference, so a test can count how
    // often the check really asks for it.
    static bool check(const tx_memory_pool &p, const supplier &get, const crypto::hash &id, uint64_t &height,
                      crypto::hash &top, tx_verification_context &tvc, bool kept_by_block)
    {
      return p.check_tx_inputs_cached(get, id, height, top, tvc, kept_by_block);
    }
    static size_t cached(const tx_memory_pool &p) { return p.m_input_check_cache.size(); }
  };

  template <>
  struct blockchain_test_access<pool_ready_test::ready_tag>
  {
    static rct_ver_cache_t &verified(Blockchain &bc) { return bc.m_rct_ver_cache; }
  };
}

namespace
{
namespace tx_pool_ready_test
{
namespace
{
  using access = cryptonote::tx_pool_test_access<pool_ready_test::ready_tag>;
  using chain_access = cryptonote::blockchain_test_access<pool_ready_test::ready_tag>;
  using cryptonote::transaction;
  using cryptonote::tx_verification_context;
  using cryptonote::txpool_tx_meta_t;
  using pool_test::offered_tx;

  // Every helper that touches the pool also checks its invariants, so a broken state shows at the
  // step that caused it and not at the end of the test.
  class pool_ready : public pool_test::pool_rig
  {
  protected:
    // The chain's ring-signature verifications since the last call. Its
    // cache of verified transactions is emptied each time, so that every
    // verification of the chain, not only the first, adds a key and moves
    // the counter.
    uint64_t verifications()
    {
      cryptonote::rct_ver_cache_t &cache = chain_access::verified(chain());
      const uint64_t n = cache.counter - m_counted;
      // Clearing the keys does not touch the counter, so the count must be taken against a
      // baseline that moves with each call. A call straight after another returns 0.
      m_counted = cache.counter;
      cache.keys.clear();
      return n;
    }

    // A block on top of the store, and the chain telling the pool, as block
    // acceptance does.
    void new_top()
    {
      // The block must be in the store before the pool is told, because the height and top hash
      // passed on the next line are read from the store and have to be those of the new block.
      tx_checks_chain::block_writer(db(), version).add();
      EXPECT_TRUE(pool().on_chain_block_added(db().height(), db().top_block_hash()));
      EXPECT_TRUE(invariants_hold());
    }

    bool ready(txpool_tx_meta_t &meta, const offered_tx &o, transaction &tx)
    {
      const bool ready = access::ready(pool(), meta, o.id, o.blob, tx);
      EXPECT_TRUE(invariants_hold());
      return ready;
    }

    // A default-constructed transaction has no inputs, while the samples used here have some, so a
    // filled input list shows that the blob was read into it.
    static bool parsed(const transaction &tx) { return !tx.vin.empty(); }

    uint64_t m_counted = 0;
  };

  TEST_F(pool_ready, two_checks_between_chain_changes_verify_once_and_the_second_takes_the_cached_values)
  {
    make_pool();
    const offered_tx o = make_tx();
    uint64_t max_height = 0;
    crypto::hash max_id{};
    tx_verification_context tvc{};
    transaction copy = o.tx;
    // Asking the chain directly bypasses the pool's cache. It supplies the height and block id the
    // pool must report, and leaves the first readiness check below with a verification still to
    // do.
    ASSERT_TRUE(chain().check_tx_inputs(copy, max_height, max_id, tvc, false));
    ASSERT_EQ(1u, verifications()) << "the counter sees a verification of the chain";

    txpool_tx_meta_t first{};
    transaction tx1;
    EXPECT_TRUE(ready(first, o, tx1));
    EXPECT_EQ(1u, verifications());
    EXPECT_EQ(max_height, first.max_used_block_height);
    EXPECT_EQ(max_id, first.max_used_block_id);
    EXPECT_TRUE(parsed(tx1));
    // The check already knows the id, so the parsed transaction must carry it as a valid hash.
    EXPECT_TRUE(tx1.hash_valid);
    EXPECT_EQ(o.id, tx1.hash);
    EXPECT_EQ(1u, access::cached(pool()));

    txpool_tx_meta_t second{};
    transaction tx2;
    EXPECT_TRUE(ready(second, o, tx2));
    EXPECT_EQ(0u, verifications()) << "the second check is answered by the pool's cache";
    EXPECT_FALSE(parsed(tx2)) << "a cached verdict needs no transaction";
    EXPECT_EQ(max_height, second.max_used_block_height);
    EXPECT_EQ(max_id, second.max_used_block_id);

    // Each chain change empties the cache: the next check verifies again.
    for (bool added : {true, false})
    {
      SCOPED_TRACE(added ? "a block joined" : "a block left");
      if (added)
      {
        new_top();
      }
      else
      {
        // Only the notification is sent here; the store still holds the block. That is enough,
        // since the test is about the pool dropping its verdicts when told of a change.
        EXPECT_TRUE(pool().on_chain_block_removed(db().height(), db().top_block_hash()));
        EXPECT_TRUE(invariants_hold());
      }
      EXPECT_EQ(0u, access::cached(pool()));
      txpool_tx_meta_t again{};
      transaction tx3;
      EXPECT_TRUE(ready(again, o, tx3));
      EXPECT_EQ(1u, verifications());
      EXPECT_TRUE(parsed(tx3));
    }
  }

  TEST_F(pool_ready, a_transaction_that_failed_against_the_top_is_refused_unparsed_until_the_top_changes)
  {
    make_pool();
    const offered_tx o = make_tx();
    // Another block took it: its key images are spent on the chain now.
    tx_checks_chain::block_writer(db(), version).add({o.tx});
    EXPECT_TRUE(pool().on_chain_block_added(db().height(), db().top_block_hash()));
    // This test counts refusals by the error line that the chain logs for a spent key image, not
    // by the counter of ring-signature verifications.
    common_test::log_records logs("verify:ERROR", {"verify"});
    const auto chain_checks = [&logs]() {
      size_t n = 0;
      // Searching backwards from position 0 can match only at the start of the message, so this is
      // a prefix test, and its result adds 0 or 1. The counts expected below are per check, not
      // running totals.
      for (const std::string &m : logs.messages("verify"))
        n += m.rfind("Key image already spent in blockchain: ", 0) == 0;
      return n;
    };

    txpool_tx_meta_t meta{};
    transaction tx;
    EXPECT_FALSE(ready(meta, o, tx));
    EXPECT_EQ(1u, chain_checks());
    // The store's height is a number of blocks, so the top block sits at height minus one. The
    // record names that block by both height and id.
    EXPECT_EQ(db().height() - 1, meta.last_failed_height);
    EXPECT_EQ(db().top_block_hash(), meta.last_failed_id);

    // The record decides before the blob is looked at: a corrupt one does
    // not even throw.
    const offered_tx corrupt{o.tx, "\x02", o.id, o.weight, o.fee};
    transaction untouched;
    EXPECT_FALSE(ready(meta, corrupt, untouched));
    EXPECT_EQ(0u, chain_checks());
    EXPECT_FALSE(parsed(untouched));

    // A record that does not know of the failure gets the cached refusal,
    // with the flags of the first verdict.
    txpool_tx_meta_t fresh{};
    transaction tx2;
    EXPECT_FALSE(ready(fresh, o, tx2));
    EXPECT_EQ(0u, chain_checks());
    EXPECT_FALSE(parsed(tx2));
    EXPECT_EQ(meta.last_failed_id, fresh.last_failed_id);
    size_t supplied = 0;
    const access::supplier count_supplies = [&]() -> const transaction & {
      ++supplied;
      return o.tx;
    };
    uint64_t max_height = 0;
    crypto::hash max_id{};
    tx_verification_context tvc{};
    EXPECT_FALSE(access::check(pool(), count_supplies, o.id, max_height, max_id, tvc, false));
    // The supplier is not called, so this flag can only come from the stored verdict. A cache
    // holding just true or false would lose the reason for the refusal.
    EXPECT_TRUE(tvc.m_double_spend);
    EXPECT_EQ(0u, supplied);
    EXPECT_TRUE(invariants_hold());

    const uint64_t failed_height = meta.last_failed_height;
    new_top();
    transaction tx3;
    // The record still names the old top, so it no longer settles the matter. The key images
    // remain spent, so the repeated verification refuses again and the record moves on to the new
    // top.
    EXPECT_FALSE(ready(meta, o, tx3));
    EXPECT_EQ(1u, chain_checks()) << "a new top, a new verification";
    EXPECT_TRUE(parsed(tx3));
    EXPECT_EQ(failed_height + 1, meta.last_failed_height);
    EXPECT_EQ(db().top_block_hash(), meta.last_failed_id);
  }

  TEST_F(pool_ready, a_kept_by_block_check_neither_reads_nor_fills_the_cache)
  {
    make_pool();
    const offered_tx o = make_tx();
    transaction tx = o.tx;
    size_t supplied = 0;
    const access::supplier supply = [&]() -> const transaction & {
      ++supplied;
      return tx;
    };
    // The columns count differently: verified is the work of this step alone, supplied is a
    // running total over the steps, and cached is the size of the cache after the step.
    struct step
    {
      bool kept_by_block;
      uint64_t verified, supplied, cached;
    };
    const step steps[] = {
        {true, 1, 1, 0},  // an id not cached yet stays uncached
        {false, 1, 2, 1}, // so the ordinary check verifies
        {true, 1, 3, 1},  // and a cached verdict is not read
        {false, 0, 3, 1},
    };
    for (const step &s : steps)
    {
      // The index comes from the element's address, so the loop variable has to stay a reference
      // into the array.
      SCOPED_TRACE(std::to_string(&s - steps));
      uint64_t max_height = 0;
      crypto::hash max_id{};
      tx_verification_context tvc{};
      EXPECT_TRUE(access::check(pool(), supply, o.id, max_height, max_id, tvc, s.kept_by_block));
      EXPECT_TRUE(invariants_hold());
      // The outputs must be filled on each path, also in the last step, where the answer comes
      // from the cache and nothing is verified.
      EXPECT_NE(0u, max_height);
      EXPECT_EQ(s.verified, verifications());
      EXPECT_EQ(s.supplied, supplied);
      EXPECT_EQ(s.cached, access::cached(pool()));
    }
  }

  TEST_F(pool_ready, a_blob_that_does_not_parse_throws_and_leaves_the_record_as_it_was)
  {
    make_pool();
    tx_checks_chain::block_writer(db(), version).add();
    const std::string whole = cryptonote::tx_to_blob(tx_samples::random_v1(rng, 2, 2, 3));
    // The four cases are no bytes at all, a transaction cut in half, bytes that form no
    // transaction, and a complete transaction followed by eight more bytes. The last one shows
    // that the blob must be used up to its end.
    const std::string blobs[] = {"", whole.substr(0, whole.size() / 2), std::string(40, '\xff'),
                                 whole + "trailing"};
    crypto::hash earlier{};
    // No block of the chain has this id, so the earlier failure does not answer the question and
    // the check goes on to the blob.
    earlier.data[5] = 9;
    for (const std::string &blob : blobs)
    {
      SCOPED_TRACE(blob.size());
      txpool_tx_meta_t meta{};
      meta.last_failed_height = 5;
      meta.last_failed_id = earlier;
      transaction tx;
      crypto::hash id{};
      id.data[0] = static_cast<char>(blob.size());
      try
      {
        access::ready(pool(), meta, id, cryptonote::blobdata_ref{blob.data(), blob.size()}, tx);
        // Reached only if nothing was thrown. The failure is not fatal, so the record is still
        // compared below.
        ADD_FAILURE() << "no exception";
      }
      catch (const std::runtime_error &e)
      {
        EXPECT_STREQ("failed to parse transaction blob", e.what());
      }
      EXPECT_TRUE(invariants_hold());
      EXPECT_EQ(5u, meta.last_failed_height);
      EXPECT_EQ(earlier, meta.last_failed_id);
      // A parse failure is no verdict on the inputs, so nothing may be cached under this id.
      EXPECT_EQ(0u, access::cached(pool()));
    }
  }
}
}  // namespace tx_pool_ready_test
}
