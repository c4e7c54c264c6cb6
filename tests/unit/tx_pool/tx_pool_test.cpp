// The pool object: construction against the clock, the fee order, the small
// queries before and after the store holds transactions, what the chain's
// change hooks touch, and the pool lock taken again by its holder.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "../cryptonote_basic/tx_samples.h"
#include "cryptonote_core/tx_pool.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "pool_rig.h"
#include "rpc/core_rpc_server_commands_defs.h"

namespace pool_model_test
{
  // Left incomplete on purpose: the tag is never instantiated and serves just to pick out the
  // specialization of the access template written below.
  struct model_tag;
}

namespace cryptonote
{
  // Reports how many entries two of the pool's caches hold. Both functions take the pool by const
  // reference, so a test can read the counts between operations without disturbing what it
  // measures.
  template <>
  struct tx_pool_test_access<pool_model_test::model_tag>
  {
    static size_t checked(const tx_memory_pool &p) { return p.m_input_check_cache.size(); }
    static size_t parsed(const tx_memory_pool &p) { return p.m_parsed_txs.size(); }
  };
}

namespace
{
namespace tx_pool_test
{
namespace
{
  using model = cryptonote::tx_pool_test_access<pool_model_test::model_tag>;
  using cryptonote::relay_method;
  using cryptonote::tx_verification_context;
  using cryptonote::tx_by_fee_and_receive_time_entry;
  using pool_test::pool_rig;

  // Sets the two end bytes and leaves the 30 between them zero, so a pair of ids can disagree at
  // opposite ends and show from which end the comparison starts.
  crypto::hash id_of(unsigned char first, unsigned char last = 0)
  {
    crypto::hash h{};
    h.data[0] = static_cast<char>(first);
    h.data[31] = static_cast<char>(last);
    return h;
  }

  TEST(tx_pool_order, fee_per_byte_then_receive_time_then_id_bytes)
  {
    // The comparator is called in both directions for each row. A strict order may hold one way at
    // most, and for equal entries it must hold neither way.
    const cryptonote::txCompare before;
    struct row
    {
      const char *what;
      tx_by_fee_and_receive_time_entry a, b;
      bool a_first, b_first;
    };
    // Each row ties on the earlier keys and often sets a later key against the expected result.
    // Ids 01..ff and 80..00 give a first because byte 0 decides; starting from byte 31 would give
    // b. As signed chars, 0x80 would be -128 and come before 0x7f, and a time of -5 read as
    // unsigned would come after 5.
    const row rows[] = {
        {"higher fee first", {{2.0, 50}, id_of(9)}, {{1.0, 10}, id_of(1)}, true, false},
        {"older first at equal fee", {{1.0, 10}, id_of(9)}, {{1.0, 50}, id_of(1)}, true, false},
        {"negative times compare signed", {{1.0, -5}, id_of(9)}, {{1.0, 5}, id_of(1)}, true, false},
        {"smaller id bytes last", {{1.0, 10}, id_of(0x01, 0xff)}, {{1.0, 10}, id_of(0x80)}, true, false},
        {"id bytes are unsigned", {{1.0, 10}, id_of(0x7f)}, {{1.0, 10}, id_of(0x80)}, true, false},
        {"equal on all keys", {{1.0, 10}, id_of(3)}, {{1.0, 10}, id_of(3)}, false, false},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      EXPECT_EQ(r.a_first, before(r.a, r.b));
      EXPECT_EQ(r.b_first, before(r.b, r.a));
    }
    // The container finds duplicates through the order itself: when neither entry comes before the
    // other they are one key. The id as last key is what keeps two transactions with equal fee and
    // time apart.
    cryptonote::sorted_tx_container set;
    EXPECT_TRUE(set.insert({{1.0, 10}, id_of(3)}).second);
    EXPECT_FALSE(set.insert({{1.0, 10}, id_of(3)}).second) << "an entry equal on all three keys is not added";
  }

  class tx_pool_object : public pool_rig
  {
  };

  // All bits set reads as -1 once converted to a signed time, one second before the epoch. It is a
  // plain function because the clock hook is given a function pointer.
  uint64_t minus_one() { return ~uint64_t(0); }

  TEST_F(tx_pool_object, a_clock_before_1970_refuses_construction)
  {
    // The rig's own pool and chain are built while the clock is still normal; with the clock
    // already replaced, this construction would meet the same refusal.
    make_pool();
    cryptonote::set_chain_clock(&minus_one);
    try
    {
      cryptonote::tx_memory_pool refused(chain());
      ADD_FAILURE() << "constructed";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ("Unexpected time_t (system clock) value", e.what());
    }
    // The clock is set through a free function, not through the rig, so it has to be put back
    // here. Both the failure branch and the handler run on to this line.
    cryptonote::set_chain_clock(nullptr);
  }

  TEST_F(tx_pool_object, transactions_of_the_rig_pass_every_check_admission_runs)
  {
    make_pool();
    make_tx();
    pool_test::offered_tx o = make_tx();
    cryptonote::tx_verification_context tvc{};
    // The checks are called one by one instead of through the pool, so a rig transaction that
    // stops being valid fails at the check concerned and not as a bare refused admission in some
    // other test.
    EXPECT_TRUE(cryptonote::verify_non_input_consensus(o.tx, tvc, version));
    EXPECT_TRUE(chain().check_fee(o.weight, o.fee)) << o.fee << " for " << o.weight;
    // Starts at zero so that the last expectation can tell that the input check wrote a height.
    uint64_t max_height = 0;
    crypto::hash max_id{};
    EXPECT_TRUE(chain().check_tx_inputs(o.tx, max_height, max_id, tvc, false));
    EXPECT_NE(0u, max_height);
  }

  // ---- the data model's edge cases ------------------------------------------

  class tx_pool_model : public pool_rig
  {
  protected:
    // The largest size_t stands for "use the transaction's own weight". Zero can't play that part,
    // since a test below admits with a weight of 0. The result is returned as well as expected, so
    // callers can stop with ASSERT_TRUE.
    bool admit(pool_test::offered_tx &o, relay_method how = relay_method::fluff, size_t weight = ~size_t(0))
    {
      tx_verification_context tvc{};
      const bool in =
          pool().add_tx(o.tx, o.id, o.blob, weight == ~size_t(0) ? o.weight : weight, tvc, how, false, version);
      EXPECT_TRUE(in) << "refused " << o.id;
      EXPECT_TRUE(tvc.m_added_to_pool);
      return in;
    }

    double fee_per_byte_of(const crypto::hash &id)
    {
      // A linear search, because the container is ordered by fee and time before id. The -1
      // returned on a miss equals no real fee rate, so the caller's comparison fails too.
      for (const auto &entry : pool_test::invariants::sorted(pool()))
        if (entry.second == id)
          return entry.first.first;
      ADD_FAILURE() << id << " has no fee entry";
      return -1;
    }

    // The stored pool records, id by id.
    std::map<crypto::hash, std::string> stored()
    {
      std::map<crypto::hash, std::string> records;
      chain().for_all_txpool_txes(
          [&](const crypto::hash &id, const cryptonote::txpool_tx_meta_t &meta, const cryptonote::blobdata_ref *blob) {
            // The raw bytes of the record followed by the blob, so comparing two maps shows a
            // change in any field without naming the fields.
            records[id] = std::string(reinterpret_cast<const char *>(&meta), sizeof(meta)) +
                          std::string(blob->data(), blob->size());
            return true;
          },
          true, cryptonote::relay_category::all);
      return records;
    }
  };

  TEST_F(tx_pool_model, a_fresh_pool_sees_nothing_of_the_stored_pool_until_init_and_weight_0_sorts_by_fee)
  {
    make_pool();
    struct row
    {
      uint64_t weight, fee;
      double fee_per_byte;
    };
    // The rate is fee over weight, 7000 / 2000 = 3.5. With weight 0 the fee itself is the rate,
    // 7000.0, and the last row must give 0.0 where a plain division would give NaN, which has no
    // place in an ordering.
    const row rows[] = {{0, 7000, 7000.0}, {2000, 7000, 3.5}, {0, 0, 0.0}};
    std::vector<crypto::hash> ids;
    size_t weights = 0;
    {
      // The records go straight to the store, past the pool's admission, and are committed before
      // the second pool is built and before init reads them.
      cryptonote::LockedTXN txn(db());
      for (const row &r : rows)
      {
        const pool_test::offered_tx o = offer(tx_samples::random_v1(rng, 2, 2, 2));
        cryptonote::txpool_tx_meta_t meta{};
        meta.weight = r.weight;
        meta.fee = r.fee;
        meta.receive_time = now();
        meta.last_relayed_time = ~uint64_t(0);
        meta.set_relay_method(relay_method::fluff);
        chain().add_txpool_tx(o.id, o.blob, meta);
        ids.push_back(o.id);
        weights += r.weight;
      }
      txn.commit();
    }
    // The rig's pool, built before the store was written, breaks the
    // invariants until its init below.
    cryptonote::tx_memory_pool fresh(chain());
    // Total weight, fee order and spenders live in the pool object and are filled by init, so they
    // start empty although three records are stored.
    EXPECT_EQ(0u, fresh.get_total_weight());
    EXPECT_TRUE(pool_test::invariants::sorted(fresh).empty());
    EXPECT_TRUE(pool_test::invariants::spenders(fresh).empty());
    EXPECT_EQ(3u, fresh.get_pool_tx_count()) << "the count is the store's";

    ASSERT_TRUE(pool().init());
    EXPECT_TRUE(invariants_hold());
    // The weights add up to 0 + 2000 + 0 = 2000; the weightless records count as transactions but
    // add nothing to the total.
    EXPECT_EQ(weights, pool().get_total_weight());
    for (size_t i = 0; i < ids.size(); ++i)
      EXPECT_DOUBLE_EQ(rows[i].fee_per_byte, fee_per_byte_of(ids[i])) << "row " << i;

    // Admission computes it the same way.
    make_tx();
    pool_test::offered_tx weightless = make_tx();
    ASSERT_TRUE(admit(weightless, relay_method::fluff, 0));
    EXPECT_TRUE(invariants_hold()) << "the weightless admission";
    EXPECT_DOUBLE_EQ(double(weightless.fee), fee_per_byte_of(weightless.id));
  }

  TEST_F(tx_pool_model, a_limit_below_the_total_removes_nothing_until_the_next_admission_prunes)
  {
    make_pool();
    pool_test::offered_tx txs[] = {make_tx(), make_tx(), make_tx()};
    ASSERT_TRUE(admit(txs[0]));
    EXPECT_TRUE(invariants_hold());
    ASSERT_TRUE(admit(txs[1]));
    EXPECT_TRUE(invariants_hold());
    const size_t two = pool().get_total_weight();
    EXPECT_EQ(txs[0].weight + txs[1].weight, two);

    // A limit of 1 is below the weight of a single transaction, so the next prune must take all
    // that it is allowed to take.
    pool().set_max_total_weight(1);
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(2u, pool().get_pool_tx_count());
    EXPECT_EQ(two, pool().get_total_weight());

    // Only the first in the fee order, which pruning never takes, is left;
    // the three were received in the same second and may pay alike.
    const cryptonote::txCompare before;
    // The receive time is set to 0 for all three, which is harmless as they share one second; the
    // order then rests on the fee rate and, at equal rates, on the id.
    const auto entry = [](const pool_test::offered_tx &o) {
      return tx_by_fee_and_receive_time_entry{{double(o.fee) / double(o.weight), 0}, o.id};
    };
    const pool_test::offered_tx *best = &txs[0];
    for (const pool_test::offered_tx &o : txs)
      if (before(entry(o), entry(*best)))
        best = &o;
    // Taken by the prune of its own admission unless it is that first one,
    // and then refused.
    tx_verification_context tvc{};
    EXPECT_EQ(best == &txs[2],
              pool().add_tx(txs[2].tx, txs[2].id, txs[2].blob, txs[2].weight, tvc, relay_method::fluff, false, version));
    EXPECT_TRUE(invariants_hold());
    // One transaction stays even though its weight alone exceeds the limit of 1.
    EXPECT_EQ(1u, pool().get_pool_tx_count());
    EXPECT_EQ(best->weight, pool().get_total_weight());
    EXPECT_TRUE(pool().have_tx(best->id, cryptonote::relay_category::all));
  }

  TEST_F(tx_pool_model, chain_changes_empty_both_caches_and_leave_the_indices_and_the_store)
  {
    for (bool added : {true, false})
    {
      SCOPED_TRACE(added ? "a block joined" : "a block left");
      make_pool();
      pool_test::offered_tx own = make_tx();
      pool_test::offered_tx from_block = make_tx();
      ASSERT_TRUE(admit(own));
      EXPECT_TRUE(invariants_hold());
      // The relay method decides which cache an admission fills, so one transaction of each kind
      // is needed to have both caches non-empty before the hook runs.
      ASSERT_TRUE(admit(from_block, relay_method::block));
      EXPECT_TRUE(invariants_hold());
      EXPECT_EQ(1u, model::checked(pool())) << "the verdict of the transaction that came on its own";
      EXPECT_EQ(1u, model::parsed(pool())) << "the copy of the block's transaction";

      // Snapshots taken before the hook. The cookie is among them, so the hook must not count as a
      // change of the pool's contents.
      const cryptonote::sorted_tx_container sorted = pool_test::invariants::sorted(pool());
      const auto spenders = pool_test::invariants::spenders(pool());
      const auto records = stored();
      const uint64_t cookie = pool().cookie();
      const size_t weight = pool().get_total_weight();
      if (added)
        EXPECT_TRUE(pool().on_chain_block_added(db().height(), db().top_block_hash()));
      else
        EXPECT_TRUE(pool().on_chain_block_removed(db().height(), db().top_block_hash()));
      EXPECT_TRUE(invariants_hold());
      EXPECT_EQ(0u, model::checked(pool()));
      EXPECT_EQ(0u, model::parsed(pool()));
      EXPECT_EQ(sorted, pool_test::invariants::sorted(pool()));
      EXPECT_EQ(spenders, pool_test::invariants::spenders(pool()));
      EXPECT_EQ(records, stored());
      EXPECT_EQ(cookie, pool().cookie());
      EXPECT_EQ(weight, pool().get_total_weight());
    }
  }

  TEST_F(tx_pool_model, the_backlog_counts_no_time_in_the_pool_for_a_receive_time_ahead_of_the_clock)
  {
    make_pool();
    pool_test::offered_tx o = make_tx();
    ASSERT_TRUE(admit(o));
    EXPECT_TRUE(invariants_hold());
    // Read after the admission with the rig's clock not moved in between, so it equals the stored
    // receive time.
    const uint64_t received = now();
    struct row
    {
      int64_t offset;
      uint64_t in_pool;
    };
    // With the clock 50 seconds behind, an unsigned subtraction would wrap to nearly 2^64; the
    // expected value is 0. At equal times it is 0 as well, and 30 seconds later it is 30.
    for (const row &r : {row{-50, 0}, row{-1, 0}, row{0, 0}, row{30, 30}})
    {
      SCOPED_TRACE(r.offset);
      set_now(static_cast<uint64_t>(static_cast<int64_t>(received) + r.offset));
      std::vector<cryptonote::tx_backlog_entry> backlog;
      pool().get_transaction_backlog(backlog, true);
      EXPECT_TRUE(invariants_hold());
      ASSERT_EQ(1u, backlog.size());
      EXPECT_EQ(r.in_pool, backlog[0].time_in_pool);
      EXPECT_EQ(o.weight, backlog[0].weight);
      EXPECT_EQ(o.fee, backlog[0].fee);
    }
  }

  TEST_F(tx_pool_model, the_holder_of_the_pool_and_chain_locks_calls_pool_operations_again)
  {
    make_pool();
    pool_test::offered_tx o = make_tx();
    // As the chain holds them while it changes the chain; released on every
    // way out of the test.
    struct held
    {
      cryptonote::tx_memory_pool &pool;
      cryptonote::Blockchain &chain;
      held(cryptonote::tx_memory_pool &p, cryptonote::Blockchain &c) : pool(p), chain(c)
      {
        // The pool lock is taken before the chain lock, and the destructor releases them in
        // reverse. Taking them the other way round could deadlock against a thread that uses this
        // order.
        pool.lock();
        chain.lock();
      }
      ~held()
      {
        chain.unlock();
        pool.unlock();
      }
    } locks(pool(), chain());
    // From here to the end each call runs while this thread already holds both locks, so an
    // operation that takes either again relies on the lock being recursive; otherwise the test
    // would hang here.
    EXPECT_TRUE(admit(o));
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(1u, pool().get_pool_tx_count());
    EXPECT_TRUE(pool().have_tx(o.id, cryptonote::relay_category::broadcasted));
    cryptonote::blobdata blob;
    EXPECT_TRUE(pool().get_pool_tx_blob(o.id, blob, cryptonote::relay_category::all));
    EXPECT_EQ(o.blob, blob);
    std::vector<crypto::hash> ids;
    pool().get_transaction_hashes(ids, true);
    EXPECT_EQ(std::vector<crypto::hash>{o.id}, ids);
    std::vector<bool> spent;
    EXPECT_TRUE(pool().check_key_images_in_pool(
        {boost::get<cryptonote::txin_to_key>(o.tx.vin[0]).k_image}, spent));
    EXPECT_EQ(std::vector<bool>{true}, spent);
    // The limit equals the current total, so the prune goes through its locking but has nothing to
    // remove, and the transaction is still there to be taken out below.
    pool().set_max_total_weight(pool().get_total_weight());
    pool().prune();
    EXPECT_TRUE(pool().on_chain_block_added(db().height(), db().top_block_hash()));
    EXPECT_TRUE(pool_test::take_out(pool(), o.id));
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(0u, pool().get_pool_tx_count(true));
  }
}
}  // namespace tx_pool_test
}
