// An intake batch the store does not keep: when the store cannot write the
// third block of a span of three, the abort takes the two blocks before it out
// too, and the node must then be what a node started afresh over the same
// store is: the same top, the same pool with the same indices and template
// candidates, the same fork state and the same weight limit. The store that
// has just failed may fail again while the node rebuilds: the node lives on,
// rebuilds the rest and says the close failed.
#include "accept_rig.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tx_pool/pool_invariants.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"

namespace
{
namespace lost_batch_test
{
namespace
{
  using chain_accept_test::rig_tx;
  using chain_rig_test::made_block;
  using cryptonote::transaction;

  // Far above the floor of the reward median: blocks of this weight hold
  // the median up until enough small blocks join.
  const uint64_t heavy_weight = 200000;

  // Where the rebuild meets the store failing again.
  enum class rebuild_fault
  {
    none,
    put,       // the weight limit's record cannot be written
    commit,    // it is written, but its transaction cannot be committed
    pool_walk, // the walk over the pool's records ends early, without a throw
  };

  // The hooked store, whose first write of the weight limit, or first walk
  // over the pool's records, outside a batch after `armed` is set fails as
  // on a full map.
  class rebuild_failing_store : public chain_rig_test::hooked_store
  {
  public:
    rebuild_fault fault = rebuild_fault::none;
    mutable int failures = 0;

    void add_max_block_size(uint64_t sz) override
    {
      if (armed && !m_batch_in_progress)
      {
        if (fault == rebuild_fault::put)
        {
          disarm();
          throw cryptonote::DB_ERROR("Failed to add max block size: MDB_MAP_FULL: Environment mapsize limit reached");
        }
        m_commit_fails = fault == rebuild_fault::commit;
      }
      BlockchainLMDB::add_max_block_size(sz);
    }

    bool for_all_txpool_txes(
        std::function<bool(const crypto::hash &, const cryptonote::txpool_tx_meta_t &, const cryptonote::blobdata_ref *)> f,
        bool include_blob, cryptonote::relay_category category) const override
    {
      if (armed && fault == rebuild_fault::pool_walk && !m_batch_in_progress)
      {
        armed = false;
        ++failures;
        return false;
      }
      return BlockchainLMDB::for_all_txpool_txes(f, include_blob, category);
    }

    void block_wtxn_stop() override
    {
      if (m_commit_fails && !m_batch_in_progress)
      {
        disarm();
        // As LMDB leaves a commit that failed: the transaction has ended,
        // the handle to it stays until an abort releases it.
        m_write_txn.load()->abort();
        throw cryptonote::DB_ERROR(
            "Failed to commit a transaction to the db: MDB_MAP_FULL: Environment mapsize limit reached");
      }
      BlockchainLMDB::block_wtxn_stop();
    }

    // Set inside the batch, read by the rebuild's const walk after it.
    mutable bool armed = false;

  private:
    void disarm()
    {
      armed = false;
      m_commit_fails = false;
      ++failures;
    }

    bool m_commit_fails = false;
  };

  class lost_batch : public chain_accept_test::accept_rig
  {
  protected:
    // A version-1 transfer over the same inputs: the same key images.
    static rig_tx legacy_respend(tx_checks_chain::built_tx &b)
    {
      std::vector<cryptonote::tx_destination_entry> dsts = {
          tx_test::destination(1000000000000, b.receiver.address()),
          tx_test::destination(2000000000000, b.sender.address())};
      transaction tx;
      if (!cryptonote::construct_tx(b.sender.keys(), b.sources, dsts, b.sender.address(), {}, tx))
        throw std::runtime_error("the second spend");
      return chain_accept_test::as_rig_tx(db_test::parsed(tx).first);
    }

    rig_tx legacy(tx_checks_chain::built_tx &b)
    {
      tx_checks_chain::build_over_store(db(), 1, rng, b, {3000000000000, 3000000000000}, 4, {0, 0}, false);
      return chain_accept_test::as_rig_tx(b.tx);
    }

    // Written straight into the store with a heavy weight.
    void store_heavy_block()
    {
      const made_block m = make_block_on_top();
      db().batch_start(1, 0);
      db().add_block({m.b, m.blob}, heavy_weight, heavy_weight, m.cumulative_difficulty, m.coins, {});
      db().batch_stop();
    }
  };

  TEST_F(lost_batch, a_span_whose_third_block_the_store_cannot_write_leaves_the_node_as_a_fresh_start_finds_it)
  {
    struct case_t
    {
      const char *what;
      rebuild_fault fault;
      bool closes; // what the close reports
    };
    const case_t cases[] = {
        {"the rebuild succeeds", rebuild_fault::none, true},
        {"the weight limit's record cannot be written", rebuild_fault::put, false},
        {"the weight limit's transaction cannot be committed", rebuild_fault::commit, false},
        // The pool's indices stay as far as the walk got, here empty, until
        // a restart; the rest is rebuilt.
        {"the walk over the pool's records ends early", rebuild_fault::pool_walk, false},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.what);
      // The store cannot write the third block, as on a full disk.
      const std::string folder = (root / "lmdb").string();
      attach_seamed({{1, 0, 0}});
      tx_checks_chain::built_tx a_built;
      const rig_tx a = legacy(a_built);
      const rig_tx a_again = legacy_respend(a_built);
      // Heavy blocks one more than the small ones: the reward median is
      // theirs until the span's two small blocks join.
      for (uint64_t small = db().height(), i = 0; i <= small; ++i)
        store_heavy_block();

      // The span raises the version at its second block.
      const uint64_t h = db().height();
      const std::vector<chain_test::fork_row> forks = {{1, 0, 0}, {2, h + 1, 0}};
      store = nullptr;
      std::unique_ptr<rebuild_failing_store> owned(new rebuild_failing_store());
      rebuild_failing_store &hooked = *owned;
      attach_store_chain(std::move(owned), forks, folder, false, false);
      hooked.fault = c.fault;
      ASSERT_TRUE(pool().init());
      ASSERT_TRUE(admit(a, 1));
      const node_view before = view();

      const made_block first = make_block_on_top({a.tx});
      const made_block second = make_block(first.id);
      const made_block third = make_block(second.id);
      hooked.after_add_block = [&](chain_rig_test::hooked_store &, const cryptonote::block &bl) {
        if (cryptonote::get_block_hash_value(bl) != third.id)
          return;
        hooked.armed = true;
        throw cryptonote::DB_ERROR("MDB_MAP_FULL: Environment mapsize limit reached");
      };

      std::vector<cryptonote::block_complete_entry> entries;
      for (const made_block *m : {&first, &second, &third})
      {
        cryptonote::block_complete_entry e;
        e.block = m->blob;
        entries.push_back(e);
      }
      std::vector<cryptonote::block> blocks;
      ASSERT_TRUE(chain().prepare_handle_incoming_blocks(entries, blocks));
      ASSERT_EQ(3u, blocks.size());
      for (size_t i = 0; i < blocks.size(); ++i)
      {
        cryptonote::pool_supplement supplement;
        cryptonote::block_verification_context bvc{};
        EXPECT_EQ(i < 2, chain().add_new_block(blocks[i], bvc, supplement)) << "block " << i;
        EXPECT_EQ(i < 2, bvc.m_added_to_main_chain) << "block " << i;
        if (i == 1)
        {
          ASSERT_EQ(2, chain().get_current_hard_fork_version()) << "the second block raised the version";
        }
      }
      EXPECT_EQ(c.closes, chain().cleanup_handle_incoming_blocks(false));
      EXPECT_EQ(c.fault == rebuild_fault::none ? 0 : 1, hooked.failures) << "the rebuild met the failure";
      hooked.after_add_block = nullptr;
      hooked.armed = false;

      const bool pool_rebuilt = c.fault != rebuild_fault::pool_walk;
      const node_view after = view();
      EXPECT_EQ(h, after.height) << "the abort took the whole span out";
      EXPECT_EQ(before.weight_limit, after.weight_limit);
      ASSERT_NE(before.weight_limit, 2 * cryptonote::get_min_block_weight(1))
          << "the heavy blocks hold the limit above its floor";
      if (pool_rebuilt)
      {
        EXPECT_EQ("", pool_test::pool_invariant_faults(pool(), chain()));
        EXPECT_TRUE(after.spenders == before.spenders);
        // The pool holds the spender of the key image the span's first
        // block had taken: a second spend of it stays out.
        EXPECT_FALSE(admit(a_again, chain().get_current_hard_fork_version()));
      }

      node.reset();
      chain_rig_test::attach_hooked_chain(*this, forks, folder, false);
      ASSERT_TRUE(pool().init());
      const node_view fresh = view();
      EXPECT_EQ(fresh.height, after.height);
      EXPECT_EQ(fresh.top, after.top);
      EXPECT_EQ(1u, fresh.pool_ids.count(a.id));
      if (pool_rebuilt)
      {
        EXPECT_TRUE(fresh.pool_ids == after.pool_ids) << "the pool's ids";
        EXPECT_TRUE(fresh.spenders == after.spenders) << "the key-image index";
        EXPECT_TRUE(fresh.template_ids == after.template_ids) << "the template candidates";
        EXPECT_EQ(1u, after.template_ids.count(a.id));
      }
      EXPECT_EQ(int(fresh.version), int(after.version)) << "the version in force";
      EXPECT_TRUE(fresh.voting == after.voting) << "the votes";
      EXPECT_EQ(fresh.weight_limit, after.weight_limit);
      EXPECT_EQ(fresh.weight_median, after.weight_median);
      node.reset();
    }
  }
}
}  // namespace lost_batch_test
}
