// The opening of a batch of incoming blocks over a real store: how the batch
// is split among the proof-of-work workers, which entries are parsed, when
// the work ahead is skipped, the scan table's rings and its cache limit, the
// refusals, the cancel flag, and the locks and store batch it leaves to the
// clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "../cryptonote_core/tx_checks_chain.h"
#include "blockchain_db/lmdb/db_lmdb.h"
#include "chain_rig.h"
#include "lock_probe.h"
#include "common/threadpool.h"
#include "cryptonote_core/pow.h"

namespace cryptonote
{
  // Exercises the preparation and clean-up of a block batch on a real chain, then reads the
  // chain's private tables, flags and locks through the access structs below. The fixture makes
  // linked blocks without adding them, and small builders turn blocks and hand-made transactions
  // into the entries the preparation takes. A test attaches a chain, makes its batch, marks the
  // tables where it must tell "untouched" from "cleared", prepares, inspects and cleans up. Each
  // test that prepares a batch must also clean up, because the preparation leaves the pool locked
  // even when it refuses or throws. A second fixture swaps in a store with hooks, so that a cancel
  // or a refused store batch happens at a known moment.
  struct batch_prepare_tag;

  // Hands out the chain's private members by reference, so a test can both read a table and plant
  // marks, limits or sentinel values in it. The prepare height is the exception: it comes back by
  // value from a const chain and can only be observed.
  template <>
  struct blockchain_test_access<batch_prepare_tag>
  {
    using batch_split = Blockchain::batch_split;
    // Passes straight through to the static splitter, so the split can be checked with no chain
    // attached and with any concurrency, whatever the machine has.
    static batch_split split(uint64_t height, uint64_t nblocks, uint64_t concurrency, uint64_t limit)
    {
      return Blockchain::split_incoming_batch(height, nblocks, concurrency, limit);
    }
    static auto &longhash_table(Blockchain &bc) { return bc.m_block_longhash_table; }
    static auto &output_scan_table(Blockchain &bc) { return bc.m_output_scan_table; }
    static auto &hash_check(Blockchain &bc) { return bc.m_blocks_hash_check; }
    static std::atomic<bool> &cancelled(Blockchain &bc) { return bc.m_cancel; }
    static uint64_t &threads_limit(Blockchain &bc) { return bc.m_max_prepare_blocks_threads; }
    static uint64_t &pow_time(Blockchain &bc) { return bc.m_fake_pow_calc_time; }
    static uint64_t &scan_time(Blockchain &bc) { return bc.m_fake_scan_time; }
    static uint64_t prepare_height(const Blockchain &bc) { return bc.m_prepare_height; }
    static bool chain_lock_is_free(Blockchain &bc) { return chain_rig_test::free_for_other_threads(bc.m_blockchain_lock); }
  };

  // The pool's counterpart of the access above. It exposes nothing but the state of the pool lock,
  // which the preparation takes and the clean-up gives back.
  template <>
  struct tx_pool_test_access<batch_prepare_tag>
  {
    static bool is_free(tx_memory_pool &pool) { return chain_rig_test::free_for_other_threads(pool.m_pool_lock); }
  };
}

namespace
{
namespace batch_prepare_test
{
namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::batch_prepare_tag>;
  using pool_access = cryptonote::tx_pool_test_access<cryptonote::batch_prepare_tag>;
  using chain_rig_test::made_block;
  using cryptonote::block_complete_entry;

  // Differs from machine to machine. Tests that depend on the number of workers either take the
  // minimum of this and their limit, or skip the row.
  unsigned pool_concurrency() { return tools::threadpool::compute_instance().get_max_concurrency(); }

  // A transaction prefix with key inputs only: the preparation reads no
  // more of a transaction than its inputs.
  cryptonote::transaction ring_tx(const std::vector<std::pair<uint64_t, std::vector<uint64_t>>> &inputs,
                                  uint64_t key_image_seed)
  {
    cryptonote::transaction tx;
    tx.version = 2;
    tx.unlock_time = 0;
    // Inputs get consecutive key images starting at the seed: seed 40 with two inputs uses 40 and
    // 41. Two transactions therefore share an image exactly when their seed ranges overlap, which
    // the key image rows rely on.
    uint64_t seed = key_image_seed;
    for (const auto &in : inputs)
    {
      cryptonote::txin_to_key k;
      k.amount = in.first;
      // Offsets are stored as differences, the first one counted from zero: members 1, 3, 7 become
      // 1, 2, 4. Callers give the global indices in ascending order.
      k.key_offsets = cryptonote::absolute_output_offsets_to_relative(in.second);
      memcpy(k.k_image.data, &seed, sizeof(seed));
      ++seed;
      tx.vin.push_back(k);
    }
    cryptonote::tx_out o;
    o.amount = 0;
    o.target = cryptonote::txout_to_key{};
    tx.vout.push_back(o);
    // The null type carries no commitments or proofs, so the transaction serializes and parses
    // again without any signatures having been made.
    tx.rct_signatures.type = rct::rct_type_null;
    return tx;
  }

  // Sets the blob alone; the other fields of the entry keep their defaults.
  cryptonote::tx_blob_entry blob_entry(const cryptonote::transaction &tx)
  {
    cryptonote::tx_blob_entry e;
    e.blob = cryptonote::tx_to_blob(tx);
    return e;
  }

  // With no transactions given, the entry holds just the block blob, which is enough for the rows
  // that look at splitting, hashing and linking.
  block_complete_entry entry_of(const made_block &m, const std::vector<cryptonote::tx_blob_entry> &txs = {})
  {
    block_complete_entry e;
    e.block = m.blob;
    e.txs = txs;
    return e;
  }

  // The scan table is keyed by this prefix hash and not by the transaction id, so lookups in the
  // table go through here.
  crypto::hash prefix_hash_of(const cryptonote::transaction &tx)
  {
    crypto::hash h;
    cryptonote::calculate_transaction_prefix_hash(tx, h);
    return h;
  }

  // Compares whole messages, so a line that merely contains the text does not count.
  size_t count_of(const std::vector<std::string> &lines, const std::string &line)
  {
    return std::count(lines.begin(), lines.end(), line);
  }

  // Adds batch building and table marking to the chain rig. Helpers that use the chain need one
  // attached first, since blocks are linked to the current tail.
  class batch_prepare : public chain_rig_test::chain_rig
  {
  protected:
    // `n` blocks on the top, linked to each other; made, not added.
    std::vector<made_block> chain_of(size_t n)
    {
      // The first block names the tail as its parent and each later one names the block before it.
      // As nothing is stored, the tail stays where it was and the whole batch is still new to the
      // chain.
      std::vector<made_block> out;
      crypto::hash parent = chain().get_tail_id();
      for (size_t i = 0; i < n; ++i)
      {
        out.push_back(make_block(parent));
        parent = out.back().id;
      }
      return out;
    }

    std::vector<block_complete_entry> entries_of(const std::vector<made_block> &blocks)
    {
      std::vector<block_complete_entry> out;
      for (const made_block &m : blocks)
        out.push_back(entry_of(m));
      return out;
    }

    // True when this thread's store batch is the one open: the store then
    // refuses another.
    bool store_batch_open()
    {
      if (!db().batch_start(1, 0))
        return true;
      // The probe has just opened a batch of its own. Without the abort it would stay open, and
      // the next batch_start would be refused because of the probe.
      db().batch_abort();
      return false;
    }

    // Marks both tables, so that a row can tell "left alone" from "cleared".
    void mark_tables()
    {
      crypto::hash mark;
      memset(mark.data, 0xee, sizeof(mark.data));
      access::longhash_table(chain())[mark] = mark;
      // Indexing alone creates the entry, with an empty map of rings as its value; its presence is
      // all that is checked later.
      access::output_scan_table(chain())[mark];
    }
    // Needs both marks. A false result shows that at least one table was cleared, so rows that
    // expect a full preparation check the table sizes as well.
    bool tables_marked()
    {
      crypto::hash mark;
      memset(mark.data, 0xee, sizeof(mark.data));
      return access::longhash_table(chain()).count(mark) == 1 && access::output_scan_table(chain()).count(mark) == 1;
    }
  };

  TEST_F(batch_prepare, a_batch_is_split_over_consecutive_heights)
  {
    // One worker's share: the height of its first block, the position of that block in the batch
    // and how many blocks follow from there. In the cases below the height is always 50 plus the
    // position.
    struct job_t
    {
      uint64_t height;
      size_t first;
      size_t count;
    };
    struct case_t
    {
      const char *name;
      uint64_t nblocks, concurrency, limit;
      // The number of workers, the blocks each one gets, and the remainder that is handed out one
      // by one to the first jobs.
      uint64_t threads, per_thread, extra;
      std::vector<job_t> jobs;
    };
    // Workers are the smaller of concurrency and limit, each raised to at least 1. For ten blocks
    // and min(8, 4) = 4 workers, 10 / 4 gives 2 each with 2 left over, so the first two jobs take
    // 3 blocks and start at 50 and 53, the others take 2 and start at 56 and 58. With three blocks
    // the share is 0 and the remainder 3: the worker count stays 4 but there are only three jobs,
    // as no empty job is made.
    const case_t cases[] = {
        {"ten blocks, four workers of eight", 10, 8, 4, 4, 2, 2, {{50, 0, 3}, {53, 3, 3}, {56, 6, 2}, {58, 8, 2}}},
        {"three blocks, four workers", 3, 8, 4, 4, 0, 3, {{50, 0, 1}, {51, 1, 1}, {52, 2, 1}}},
        {"one block", 1, 8, 4, 4, 0, 1, {{50, 0, 1}}},
        {"the pool's concurrency bounds the workers", 10, 2, 4, 2, 5, 0, {{50, 0, 5}, {55, 5, 5}}},
        {"a limit of 0 counts as 1", 10, 8, 0, 1, 10, 0, {{50, 0, 10}}},
        {"a concurrency of 0 counts as 1", 10, 0, 4, 1, 10, 0, {{50, 0, 10}}},
        {"an even split", 8, 8, 4, 4, 2, 0, {{50, 0, 2}, {52, 2, 2}, {54, 4, 2}, {56, 6, 2}}},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      const access::batch_split s = access::split(50, c.nblocks, c.concurrency, c.limit);
      EXPECT_EQ(s.threads, c.threads);
      EXPECT_EQ(s.per_thread, c.per_thread);
      EXPECT_EQ(s.extra, c.extra);
      // Fatal on a mismatch, because the loop below indexes both job lists by the same position.
      ASSERT_EQ(s.jobs.size(), c.jobs.size());
      for (size_t i = 0; i < c.jobs.size(); ++i)
      {
        EXPECT_EQ(s.jobs[i].height, c.jobs[i].height) << "job " << i;
        EXPECT_EQ(s.jobs[i].first, c.jobs[i].first) << "job " << i;
        EXPECT_EQ(s.jobs[i].count, c.jobs[i].count) << "job " << i;
      }
    }
  }

  // Cryptonight variant 4 (major version 10) hashes the height in: a block
  // hashed at a wrong height shows in the precomputed table.
  TEST_F(batch_prepare, each_block_is_hashed_at_its_own_height)
  {
    // Major version 10 holds from height 0, so each block in this test is hashed with the variant
    // that depends on the height.
    attach_chain({{10, 0, 0}});
    for (int i = 0; i < 3; ++i)
      store_block(make_block_on_top());
    // The store's height is its number of blocks, and so also the height the first block of the
    // batch will take; block i of the batch belongs at H + i.
    const uint64_t H = db().height();
    access::threads_limit(chain()) = 4;
    const std::vector<made_block> made = chain_of(10);
    std::vector<cryptonote::block> blocks;
    // Mirrors the splitter's rule. On a pool of four or more the logged share is 10 / 4 = 2, on a
    // pool of two it is 10 / 2 = 5.
    const uint64_t threads = std::min<uint64_t>(4, pool_concurrency());
    {
      common_test::log_records logs("blockchain:DEBUG", {"blockchain"});
      ASSERT_TRUE(chain().prepare_handle_incoming_blocks(entries_of(made), blocks));
      EXPECT_EQ(count_of(logs.messages("blockchain"), "block_batches: " + std::to_string(10 / threads)), 1u);
    }
    EXPECT_EQ(access::prepare_height(chain()), 0u) << "the prepare window is withdrawn";
    ASSERT_EQ(blocks.size(), 10u);
    // The size is checked before the lookups below, since indexing the table with a missing id
    // would insert an entry instead of failing.
    ASSERT_EQ(access::longhash_table(chain()).size(), 10u);
    for (size_t i = 0; i < made.size(); ++i)
    {
      EXPECT_EQ(cryptonote::get_block_hash_value(blocks[i]), made[i].id);
      // The expected hash is computed again, one block at a time, from the block as it was made. A
      // worker that started from the wrong height would disagree here even though its block is
      // right.
      EXPECT_EQ(access::longhash_table(chain())[made[i].id],
                cryptonote::compute_block_longhash(&chain(), made[i].b, H + i, nullptr, 0))
          << "block " << i;
    }
    EXPECT_TRUE(chain().cleanup_handle_incoming_blocks(false));
    EXPECT_TRUE(access::longhash_table(chain()).empty());
  }

  // Each row prepares one batch and checks what it leaves for the blocks'
  // acceptance and for the clean-up.
  TEST_F(batch_prepare, what_a_batch_leaves_prepared)
  {
    // What the row expects of the two tables. The states differ in how far the preparation got:
    // stopped before the tables were reset, finished, or refused while collecting rings.
    enum tables_t
    {
      untouched,   // the marks of before stay
      prepared,    // filled by this batch
      scan_cleared // the scan table emptied by a refusal
    };
    // One row's input together with the per-position and per-transaction results expected of it.
    // Positions listed neither as parsed nor as unchecked must hold a default block.
    struct batch_t
    {
      batch_t() = default;
      batch_t(std::vector<block_complete_entry> e, std::vector<size_t> p, std::vector<cryptonote::transaction> s = {},
              std::vector<cryptonote::transaction> u = {}, std::vector<size_t> c = {})
        : entries(std::move(e)), parsed(std::move(p)), scanned(std::move(s)), unscanned(std::move(u)),
          unchecked(std::move(c))
      {
      }
      std::vector<block_complete_entry> entries;
      // Positions of the output list that must hold their entry's block; the
      // others stay default-constructed.
      std::vector<size_t> parsed;
      // Transactions that must have a scan entry, and those that must not.
      std::vector<cryptonote::transaction> scanned, unscanned;
      // Positions that a failed parse left partly filled.
      std::vector<size_t> unchecked;
    };
    struct case_t
    {
      const char *name;
      unsigned min_threads;      // rows that need more workers skip below it
      uint64_t limit;            // prepare-threads limit
      // A function and not a ready batch, because the blocks must link to the tail of the chain
      // that the loop attaches for this row. It may also change that chain, as the rows on
      // compiled-in hashes do.
      std::function<batch_t()> make;
      bool result;
      size_t blocks_out;
      tables_t tables;
      // Compared for the scan_cleared rows too: a refusal during the ring scan empties the scan
      // table but leaves the proof-of-work hashes already computed.
      size_t longhashes;         // when prepared
      // Each of these must appear exactly once; other lines of the category are tolerated.
      std::vector<std::string> blockchain_lines;
      // The full list of errors in order, so an empty list means that nothing may be logged there,
      // even when the call returns false.
      std::vector<std::string> verify_lines;
      // Whether a store batch is open after the call. It stays open after refusals and skips as
      // well; the empty batch is the one row that sets this to false.
      bool batch_open = true;
    };

    const cryptonote::transaction one = ring_tx({{0, {0, 1, 2}}}, 1);
    const cryptonote::transaction two = ring_tx({{0, {2, 3}}}, 20);
    // Holds images 40 and 41, and the next transaction holds 40 again. The shared image sits in
    // two transactions with different prefixes.
    const cryptonote::transaction same_ki_a = ring_tx({{0, {1, 2}}, {0, {3, 4}}}, 40);
    const cryptonote::transaction same_ki_b = ring_tx({{0, {5}}}, 40);

    const case_t cases[] = {
        {"an empty batch opens no store batch", 1, 4, [] { return batch_t{}; }, false, 0, untouched, 0, {}, {}, false},
        {"a batch below the end of the compiled-in hashes is left to them", 1, 4,
         [&] {
           // Three blocks on height h end just below h + 3. A table of h + 4 hashes reaches beyond
           // that, so the call succeeds with no block parsed and no table touched.
           access::hash_check(chain()).resize(db().height() + 3 + 1);
           return batch_t{entries_of(chain_of(3)), {}, {}, {}};
         },
         true, 0, untouched, 0, {}, {}},
        {"a batch that reaches the end of the compiled-in hashes is prepared", 1, 4,
         [&] {
           // One hash fewer than in the row before: h + 3 is no longer below the table's size, and
           // the same three blocks are parsed and hashed in full.
           access::hash_check(chain()).resize(db().height() + 3);
           return batch_t{entries_of(chain_of(3)), {0, 1, 2}, {}, {}};
         },
         true, 3, prepared, 3, {}, {}},
        {"ten blocks with four workers", 4, 4,
         [&] { return batch_t{entries_of(chain_of(10)), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, {}}; }, true, 10,
         prepared, 10, {"block_batches: 2"}, {}},
        {"three blocks with four workers: three jobs of one", 4, 4,
         [&] { return batch_t{entries_of(chain_of(3)), {0, 1, 2}, {}, {}}; }, true, 3, prepared, 3,
         {"block_batches: 0"}, {}},
        {"three blocks with four workers: the first is still checked against the top", 4, 4,
         [&] {
           // Three blocks over four workers give a share of 0, so the whole batch is remainder.
           // Dropping the first of four linked blocks leaves a front block whose parent is not the
           // tail, which must be noticed on this path too.
           std::vector<made_block> blocks = chain_of(4);
           blocks.erase(blocks.begin());
           return batch_t{entries_of(blocks), {}, {}, {}};
         },
         true, 0, untouched, 0, {"Skipping prepare blocks. New blocks don't belong to chain."}, {}},
        {"a batch that does not go on from the top", 1, 1,
         [&] {
           // The same gap with one worker, where the front block belongs to the even share. Not
           // linking to the top is no failure: the call returns true and merely prepares nothing.
           std::vector<made_block> blocks = chain_of(3);
           blocks.erase(blocks.begin());
           return batch_t{entries_of(blocks), {}, {}, {}};
         },
         true, 0, untouched, 0, {"Skipping prepare blocks. New blocks don't belong to chain."}, {}},
        {"a known block among the evenly split entries: all of those are parsed, no more", 2, 2,
         [&] {
           // Two workers: entries 0 to 3 are split evenly, entry 4 is the
           // remainder.
           std::vector<made_block> blocks = chain_of(4);
           // The genesis block is already stored, which makes it the known block, and it lands at
           // position 1. The output list still has all 5 places, but place 4 keeps a default block
           // because the remainder is never parsed.
           blocks.insert(blocks.begin() + 1, genesis());
           return batch_t{entries_of(blocks), {0, 1, 2, 3}, {}, {}};
         },
         true, 5, untouched, 0, {"Skipping remainder of prepare blocks. Blocks exist."}, {}},
        {"a known block in the remainder: its parse stops after it", 4, 4,
         [&] {
           // Four workers over 7 entries: 0 to 3 evenly, 4 to 6 the remainder.
           std::vector<made_block> blocks = chain_of(6);
           // The known block lands at position 5, inside the remainder. Position 5 is parsed in
           // order to be recognised, and position 6 is left as a default block.
           blocks.insert(blocks.begin() + 5, genesis());
           return batch_t{entries_of(blocks), {0, 1, 2, 3, 4, 5}, {}, {}};
         },
         true, 7, untouched, 0, {"Skipping remainder of prepare blocks. Blocks exist."}, {}},
        {"700000 ring references: the cache stops after the one that passed 624999", 1, 1,
         [&] {
           // Seven blocks of ten transactions of 10000 references each: the
           // 63rd transaction brings the count to 630000.
           std::vector<uint64_t> ring;
           // Multiples of three from 0 to 29997: 10000 distinct members in ascending order.
           for (uint64_t i = 0; i < 10000; ++i)
             ring.push_back(3 * i);
           const std::vector<made_block> blocks = chain_of(7);
           batch_t b;
           for (size_t k = 0; k < blocks.size(); ++k)
           {
             std::vector<cryptonote::tx_blob_entry> txs;
             for (size_t t = 0; t < 10; ++t)
             {
               // After 62 transactions the count is 620000, still within 624999, so transaction 63
               // is cached as well and the rest are not. That is six full blocks and three
               // transactions of the seventh. The running seed gives each transaction its own key
               // image and so its own prefix hash; equal ones would be refused as duplicates.
               const cryptonote::transaction tx = ring_tx({{0, ring}}, 1000 + 10 * k + t);
               txs.push_back(blob_entry(tx));
               (10 * k + t < 63 ? b.scanned : b.unscanned).push_back(tx);
             }
             b.entries.push_back(entry_of(blocks[k], txs));
             b.parsed.push_back(k);
           }
           return b;
         },
         true, 7, prepared, 7, {"Preparing large batch to sync, we exceeded our cache limit"}, {}},
        {"two transactions with one prefix", 1, 1,
         [&] {
           // Both entries carry the same blob, hence one prefix hash for two transactions. The
           // batch is refused after both blocks were hashed, which is why two proof-of-work hashes
           // remain while the scan table is empty.
           const std::vector<made_block> blocks = chain_of(2);
           return batch_t{{entry_of(blocks[0], {blob_entry(one)}), entry_of(blocks[1], {blob_entry(one)})},
                          {0, 1}, {}, {one}};
         },
         false, 2, scan_cleared, 2, {}, {"Duplicate tx found from incoming blocks."}},
        {"a key image twice in the batch is left to the acceptance", 1, 1,
         [&] {
           // Rings are stored per transaction first and per key image second, so the repeated
           // image collides with nothing here, and all three transactions get their entries.
           const std::vector<made_block> blocks = chain_of(2);
           return batch_t{{entry_of(blocks[0], {blob_entry(same_ki_a), blob_entry(two)}),
                           entry_of(blocks[1], {blob_entry(same_ki_b)})},
                          {0, 1}, {same_ki_a, two, same_ki_b}, {}};
         },
         true, 2, prepared, 2, {}, {}},
        {"a transaction blob that does not parse", 1, 1,
         [&] {
           // Half a blob cannot be parsed. The first block's transaction is fine, yet it must have
           // no entry afterwards either, since the refusal empties the whole scan table.
           const std::vector<made_block> blocks = chain_of(2);
           cryptonote::tx_blob_entry bad = blob_entry(two);
           bad.blob.resize(bad.blob.size() / 2);
           return batch_t{{entry_of(blocks[0], {blob_entry(one)}), entry_of(blocks[1], {bad})}, {0, 1}, {}, {one}};
         },
         false, 2, scan_cleared, 2, {}, {"Could not parse tx from incoming blocks."}},
        {"a block blob that does not parse", 1, 1,
         [&] {
           // Cut to 10 bytes, the second block fails to parse. The first is already in the output,
           // the third is never reached, and what the failed parse left at position 1 is not
           // looked at.
           batch_t b{entries_of(chain_of(3)), {0}, {}, {}, {1}};
           b.entries[1].block.resize(10);
           return b;
         },
         false, 3, untouched, 0, {}, {}},
    };

    // The order inside the loop matters: the chain is attached before the batch is made on its
    // tail, and the tables are marked last, so that just the preparation itself can disturb the
    // marks.
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      if (pool_concurrency() < c.min_threads)
      {
        std::cout << "[ SKIPPED  ] row \"" << c.name << "\": the compute pool has " << pool_concurrency()
                  << " threads, the row needs " << c.min_threads << std::endl;
        continue;
      }
      attach_chain({{10, 0, 0}});
      store_block(make_block_on_top());
      access::threads_limit(chain()) = c.limit;
      // Turned on for the scan timing line that is checked at the end of the row.
      chain().set_show_time_stats(true);
      const batch_t batch = c.make();
      mark_tables();
      // A value the preparation would not produce by chance. It survives when the call returns
      // before the scan and becomes 0 when a prepared batch has no transactions.
      access::scan_time(chain()) = 77;

      common_test::log_records logs("blockchain:DEBUG,verify:ERROR", {"blockchain", "verify"});
      std::vector<cryptonote::block> blocks;
      EXPECT_EQ(chain().prepare_handle_incoming_blocks(batch.entries, blocks), c.result);
      // Taken right after the call, so that lines logged by the probes below are not counted as
      // the preparation's own.
      const std::vector<common_test::record> records = logs.take();

      // The lock state is the same for each row, success or refusal: the chain lock is given back
      // and the pool lock is kept.
      EXPECT_TRUE(access::chain_lock_is_free(chain()));
      EXPECT_FALSE(pool_access::is_free(pool())) << "the pool stays locked for the clean-up";
      EXPECT_EQ(store_batch_open(), c.batch_open);
      ASSERT_EQ(blocks.size(), c.blocks_out);
      for (size_t k = 0; k < blocks.size(); ++k)
      {
        // The content of a block whose parse failed is unspecified, so neither comparison below
        // would mean anything.
        if (std::find(batch.unchecked.begin(), batch.unchecked.end(), k) != batch.unchecked.end())
          continue;
        const bool parsed = std::find(batch.parsed.begin(), batch.parsed.end(), k) != batch.parsed.end();
        const crypto::hash id = cryptonote::get_block_hash_value(blocks[k]);
        if (parsed)
          EXPECT_EQ(cryptonote::block_to_blob(blocks[k]), batch.entries[k].block) << "block " << k;
        else
          EXPECT_EQ(id, cryptonote::get_block_hash_value(cryptonote::block{})) << "block " << k;
      }

      switch (c.tables)
      {
      case untouched:
        EXPECT_TRUE(tables_marked());
        EXPECT_EQ(access::scan_time(chain()), 77u);
        break;
      case prepared:
        EXPECT_FALSE(tables_marked());
        EXPECT_EQ(access::longhash_table(chain()).size(), c.longhashes);
        // An exact size, so an entry for a transaction that should not have been scanned fails
        // here even if the row does not list it.
        EXPECT_EQ(access::output_scan_table(chain()).size(), batch.scanned.size());
        break;
      case scan_cleared:
        EXPECT_EQ(access::longhash_table(chain()).size(), c.longhashes);
        EXPECT_TRUE(access::output_scan_table(chain()).empty());
        break;
      }
      for (const cryptonote::transaction &tx : batch.scanned)
        EXPECT_EQ(access::output_scan_table(chain()).count(prefix_hash_of(tx)), 1u);
      for (const cryptonote::transaction &tx : batch.unscanned)
        EXPECT_EQ(access::output_scan_table(chain()).count(prefix_hash_of(tx)), 0u);
      // Limited to prepared rows without transactions: a real scan may take any time, including
      // one too short to measure, so its value cannot be checked.
      if (c.result && c.tables == prepared && batch.scanned.empty() && batch.unscanned.empty())
      {
        EXPECT_EQ(access::scan_time(chain()), 0u) << "a batch without transactions credits no scan time";
      }

      std::vector<std::string> blockchain_lines, verify_lines;
      bool scantable_timed = false;
      // The timing message ends in a varying duration, so it is recognised by its beginning and
      // kept apart from the lines that are compared as a whole.
      for (const common_test::record &r : records)
      {
        if (r.category == "verify")
          verify_lines.push_back(r.message);
        else if (r.category == "blockchain" && r.message.rfind("Prepare scantable took: ", 0) == 0)
          scantable_timed = true;
        else if (r.category == "blockchain")
          blockchain_lines.push_back(r.message);
      }
      for (const std::string &line : c.blockchain_lines)
        EXPECT_EQ(count_of(blockchain_lines, line), 1u) << line;
      EXPECT_EQ(verify_lines, c.verify_lines);
      // A scan that was refused, or that had nothing to look up, must not report a time.
      EXPECT_EQ(scantable_timed, c.result && c.tables == prepared && !batch.scanned.empty());

      // Needed after refused rows too. It releases the pool and ends the store batch before the
      // next row replaces the chain.
      chain().cleanup_handle_incoming_blocks(false);
      EXPECT_TRUE(pool_access::is_free(pool()));
      EXPECT_TRUE(access::longhash_table(chain()).empty());
      EXPECT_TRUE(access::output_scan_table(chain()).empty());
    }
  }

  // The rings the scan table holds are the store's records in ring order,
  // cut before the first member the store does not have; a repeated key
  // image in one transaction keeps its first ring.
  TEST_F(batch_prepare, the_scan_table_holds_each_ring_as_far_as_the_store_has_it)
  {
    attach_chain({{10, 0, 0}});
    // Blocks whose miner transactions hold one output of amount 1000 each.
    tx_checks_chain::block_writer writer(db(), 10);
    writer.add({}, 5);
    const uint64_t stored = db().get_num_outputs(1000);
    ASSERT_GE(stored, 5u);
    // Valid indices run from 0 to stored - 1, so this one lies past the end; with 5 outputs stored
    // it would be 7.
    const uint64_t past = stored + 2;
    access::threads_limit(chain()) = 1;

    // The first ring asks for 1, 3 and two missing members and must come back as 1 and 3. The
    // second is complete, which shows that a cut ring does not stop the inputs after it.
    const cryptonote::transaction tx = ring_tx({{1000, {1, 3, past, past + 1}}, {1000, {0, 2}}}, 7);
    cryptonote::transaction repeated = ring_tx({{1000, {2, 4}}, {1000, {0, 1}}}, 9);
    // Gives the second input the first one's image. The table can then hold one ring for both, and
    // it must be the one of members 2 and 4.
    boost::get<cryptonote::txin_to_key>(repeated.vin[1]).k_image =
        boost::get<cryptonote::txin_to_key>(repeated.vin[0]).k_image;
    // Not one member of this ring exists. The entry must still be there, with an empty ring, as
    // the lookup by at() throws on a missing one.
    const cryptonote::transaction none = ring_tx({{1000, {past}}}, 11);

    const made_block b = make_block_on_top();
    std::vector<cryptonote::block> blocks;
    ASSERT_TRUE(chain().prepare_handle_incoming_blocks(
        {entry_of(b, {blob_entry(tx), blob_entry(repeated), blob_entry(none)})}, blocks));

    // Looks up in two steps, by the transaction's prefix hash and then by the input's key image.
    // Using at() turns a missing entry into an exception instead of quietly creating an empty one.
    const auto ring = [&](const cryptonote::transaction &t, size_t input) {
      const auto &by_tx = access::output_scan_table(chain()).at(prefix_hash_of(t));
      const auto &k = boost::get<cryptonote::txin_to_key>(t.vin[input]);
      return by_tx.at(k.k_image);
    };
    const auto stored_ring = [&](const std::vector<uint64_t> &indices) {
      std::vector<cryptonote::output_data_t> out;
      for (uint64_t i : indices)
        out.push_back(db().get_output_key(1000, i));
      return out;
    };
    const auto same = [](const std::vector<cryptonote::output_data_t> &a,
                         const std::vector<cryptonote::output_data_t> &b) {
      // The sizes are compared first because this form of std::equal reads the second list as far
      // as the first one goes.
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto &x, const auto &y) {
               return x.pubkey == y.pubkey && x.unlock_time == y.unlock_time && x.height == y.height &&
                      x.commitment == y.commitment;
             });
    };
    EXPECT_TRUE(same(ring(tx, 0), stored_ring({1, 3}))) << "the ring ends before its first missing member";
    EXPECT_TRUE(same(ring(tx, 1), stored_ring({0, 2})));
    EXPECT_TRUE(same(ring(repeated, 0), stored_ring({2, 4}))) << "a repeated key image keeps its first ring";
    EXPECT_TRUE(ring(none, 0).empty());
    EXPECT_EQ(access::output_scan_table(chain()).at(prefix_hash_of(repeated)).size(), 1u);
    chain().cleanup_handle_incoming_blocks(false);
  }

  TEST_F(batch_prepare, an_input_that_is_not_a_key_input_leaves_by_an_exception)
  {
    attach_chain({{10, 0, 0}});
    access::threads_limit(chain()) = 1;
    // The parser lets one input kind besides key inputs through: a lone
    // generation input.
    cryptonote::transaction tx;
    tx.version = 1;
    // Parsing succeeds, so the batch gets as far as the ring scan. There the input is read as a
    // key input, and boost::get on a reference throws bad_get for any other kind.
    tx.vin.push_back(cryptonote::txin_gen{5});
    tx.vout.push_back(cryptonote::tx_out{});
    std::vector<cryptonote::block> blocks;
    EXPECT_THROW(chain().prepare_handle_incoming_blocks({entry_of(make_block_on_top(), {blob_entry(tx)})}, blocks),
                 boost::bad_get);
    // Unwinding gives back the chain lock but not the pool lock, so a caller has to run the
    // clean-up after an exception as well.
    EXPECT_TRUE(access::chain_lock_is_free(chain()));
    EXPECT_FALSE(pool_access::is_free(pool()));
    chain().cleanup_handle_incoming_blocks(false);
    EXPECT_TRUE(pool_access::is_free(pool()));
  }

  // A store that can cancel the chain when a proof-of-work job asks it for
  // a RandomX seed, so that the cancel lands inside the phase whatever the
  // machine's speed, and that counts the batches it refused.
  class prepare_store : public cryptonote::BlockchainLMDB
  {
  public:
    crypto::hash get_block_hash_from_height(const uint64_t &height) const override
    {
      // The prepare height is non-zero only while the phase runs, so lookups made before or after
      // it do not cancel anything.
      if (cancel_in_phase && access::prepare_height(*cancel_in_phase) != 0)
      {
        access::cancelled(*cancel_in_phase) = true;
        ++asked_in_phase;
      }
      // The real hash is still returned: the job that triggered the cancel gets a usable seed, and
      // the failure comes from the flag alone.
      return BlockchainLMDB::get_block_hash_from_height(height);
    }
    bool batch_start(uint64_t batch_num_blocks, uint64_t batch_bytes) override
    {
      // The store's own answer is passed on unchanged; refusals are merely counted, which lets
      // another thread see that the preparation has tried and been turned away.
      const bool started = BlockchainLMDB::batch_start(batch_num_blocks, batch_bytes);
      if (!started)
        ++refused;
      return started;
    }
    // Null leaves the hook off. A test sets it just around the call it wants cancelled.
    cryptonote::Blockchain *cancel_in_phase = nullptr;
    // Mutable because the lookup that counts is const, and atomic because several proof-of-work
    // workers may ask at once.
    mutable std::atomic<int> asked_in_phase{0};
    std::atomic<int> refused{0};
  };

  class batch_prepare_hooked : public batch_prepare
  {
  protected:
    // As the rig's attach_chain, over a prepare_store.
    prepare_store &attach_prepare_store(const std::vector<chain_test::fork_row> &forks)
    {
      // Drops the old node before a new one is built; passing the new one straight to reset would
      // keep both alive for a moment.
      node.reset();
      fork_rows = forks;
      node.reset(new chain_test::chain_and_pool());
      std::unique_ptr<prepare_store> store(new prepare_store());
      store->open((root / "lmdb").string(), cryptonote::db_fast);
      std::unique_ptr<cryptonote::HardFork> hf(new cryptonote::HardFork(*store, 1, 0, 0, 0, 1000, 80));
      // Fork rows must be added with rising times, so a simple counter stands in for real dates.
      int64_t t = 0;
      for (const chain_test::fork_row &r : forks)
        hf->add_fork(r.version, r.height, 0, t++);
      hf->init();
      store->set_hard_fork(hf.get());
      // Taken before release() empties the pointer. The chain holds the store from then on, and
      // the reference is good for as long as this node is.
      prepare_store &seen = *store;
      cryptonote::blockchain_test_access<cryptonote::attach_tag>::attach(chain(), store.release(), hf.release(),
                                                                         cryptonote::FAKECHAIN);
      cryptonote::blockchain_test_access<cryptonote::chain_rig_tag>::make_fake_chain(chain(), 1);
      store_block(genesis());
      // Throws because the fatal gtest assertions return without a value and cannot be used in a
      // function that returns a reference.
      if (!chain().update_next_cumulative_weight_limit())
        throw std::runtime_error("the weight limit of the attached chain");
      return seen;
    }
  };

  TEST_F(batch_prepare_hooked, a_cancel_during_the_proof_of_work_phase_fails_the_batch)
  {
    // RandomX (major version 12) reads its seed id, below the batch, from
    // the store.
    prepare_store &store = attach_prepare_store({{12, 0}});
    access::threads_limit(chain()) = 4;
    const std::vector<made_block> made = chain_of(8);
    mark_tables();
    // Armed after the blocks are made and the tables marked, and disarmed right after the call, so
    // the cancel can come from nowhere but the preparation.
    store.cancel_in_phase = &chain();
    std::vector<cryptonote::block> blocks;
    EXPECT_FALSE(chain().prepare_handle_incoming_blocks(entries_of(made), blocks));
    store.cancel_in_phase = nullptr;
    // Proves that the hook fired inside the phase; without it, a failure for some other reason
    // could pass for a cancel.
    EXPECT_GE(store.asked_in_phase.load(), 1);
    EXPECT_FALSE(tables_marked()) << "the phase had begun";
    EXPECT_TRUE(access::longhash_table(chain()).empty()) << "a cancelled phase merges nothing";
    EXPECT_EQ(access::prepare_height(chain()), 0u);
    EXPECT_TRUE(access::chain_lock_is_free(chain()));
    EXPECT_TRUE(store_batch_open());
    chain().cleanup_handle_incoming_blocks(false);
    EXPECT_TRUE(pool_access::is_free(pool()));
  }

  // While another thread holds the store's batch, the preparation waits for
  // it with both locks released: the holder can take the pool, end its batch,
  // and the preparation then goes on.
  TEST_F(batch_prepare_hooked, the_preparation_waits_for_a_batch_another_thread_holds)
  {
    prepare_store &store = attach_prepare_store({{10, 0}});
    access::threads_limit(chain()) = 2;
    const std::vector<made_block> made = chain_of(2);
    std::atomic<bool> held{false};
    // A plain bool is enough: the holder writes it and this thread reads it after join(), which
    // orders the two.
    bool pool_taken = false;
    std::thread holder([&] {
      held = db().batch_start(1, 0);
      if (!held)
        return;
      // Waits until the preparation has been refused at least once, so the pool lock below is
      // requested while the preparation is really waiting.
      while (store.refused == 0)
        std::this_thread::yield();
      // Would block for good if the preparation kept the pool locked while waiting, since the
      // batch it waits for ends only after this lock is obtained.
      pool().lock();
      pool_taken = true;
      db().batch_stop();
      pool().unlock();
    });
    // The preparation must not start before the other thread has the batch, or it would get the
    // batch itself and have nothing to wait for.
    while (!held)
      std::this_thread::yield();
    std::vector<cryptonote::block> blocks;
    EXPECT_TRUE(chain().prepare_handle_incoming_blocks(entries_of(made), blocks));
    holder.join();
    EXPECT_TRUE(pool_taken);
    EXPECT_GE(store.refused.load(), 1);
    EXPECT_EQ(blocks.size(), 2u);
    EXPECT_EQ(access::longhash_table(chain()).size(), 2u);
    EXPECT_TRUE(store_batch_open());
    EXPECT_TRUE(chain().cleanup_handle_incoming_blocks(false));
    EXPECT_TRUE(pool_access::is_free(pool()));
  }

  // The acceptance takes each block's proof-of-work hash from the prepared
  // table and its rings from the scan table; the clean-up then commits the
  // whole batch.
  TEST_F(batch_prepare, a_prepared_batch_is_accepted_and_committed)
  {
    attach_chain({{16, 0, 0}});
    ASSERT_TRUE(pool().init());
    std::vector<cryptonote::transaction> txs;
    for (int i = 0; i < 2; ++i)
    {
      tx_checks_chain::built_tx built;
      tx_checks_chain::build_over_store(db(), 16, rng, built, {4000000000000, 2000000000000}, 16, {2, 4}, true);
      txs.push_back(built.tx);
    }
    ASSERT_TRUE(chain().update_next_cumulative_weight_limit());
    // Read after the transactions are built, so whatever the builder put into the store lies below
    // the batch.
    const uint64_t H = db().height();

    std::vector<made_block> made;
    // The first two blocks carry one transaction each and the last two carry none, so the batch
    // mixes blocks with and without rings to look up.
    made.push_back(make_block_on_top({txs[0]}));
    made.push_back(make_block(made.back().id, {txs[1]}));
    made.push_back(make_block(made.back().id));
    made.push_back(make_block(made.back().id));
    std::vector<block_complete_entry> entries;
    for (const made_block &m : made)
    {
      std::vector<cryptonote::tx_blob_entry> blobs;
      for (const cryptonote::transaction &tx : m.txs)
        blobs.push_back(blob_entry(tx));
      entries.push_back(entry_of(m, blobs));
    }

    std::vector<cryptonote::block> blocks;
    ASSERT_TRUE(chain().prepare_handle_incoming_blocks(entries, blocks));
    ASSERT_EQ(blocks.size(), made.size());
    // A copy on purpose: the clean-up empties the table, and the hashes are needed again at the
    // end of the test.
    const auto longhashes = access::longhash_table(chain());
    ASSERT_EQ(longhashes.size(), made.size());
    ASSERT_EQ(access::output_scan_table(chain()).size(), 2u);
    for (const cryptonote::transaction &tx : txs)
    {
      const auto &rings = access::output_scan_table(chain()).at(prefix_hash_of(tx));
      // One ring for each input, which also shows that the inputs' key images are distinct, as
      // equal ones would share a ring.
      ASSERT_EQ(rings.size(), tx.vin.size());
      for (const auto &ring : rings)
        EXPECT_EQ(ring.second.size(), 16u) << "every member of the ring was fetched";
    }

    // Starts after the preparation, so the proof-of-work lines examined below were logged while
    // the blocks were being accepted.
    common_test::log_records logs("blockchain:INFO", {"blockchain"});
    for (size_t i = 0; i < blocks.size(); ++i)
    {
      // Hands the block's transactions to the acceptance directly, keyed by transaction id, each
      // parsed afresh from the blob that was in the batch.
      cryptonote::pool_supplement supplement;
      for (const cryptonote::tx_blob_entry &e : entries[i].txs)
      {
        cryptonote::transaction tx;
        ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(e.blob, tx));
        supplement.txs_by_txid.emplace(cryptonote::get_transaction_hash(tx), std::make_pair(tx, e.blob));
      }
      // The braces zero the context, so the flag checked below is true only if this call set it.
      cryptonote::block_verification_context bvc{};
      ASSERT_TRUE(chain().add_new_block(blocks[i], bvc, supplement)) << "block " << i;
      EXPECT_TRUE(bvc.m_added_to_main_chain) << "block " << i;
    }
    EXPECT_TRUE(chain().cleanup_handle_incoming_blocks(false));
    EXPECT_TRUE(pool_access::is_free(pool()));
    EXPECT_TRUE(access::longhash_table(chain()).empty());
    EXPECT_TRUE(access::output_scan_table(chain()).empty());
    // With the store batch gone, the height, tail and transactions read below are what was
    // committed.
    EXPECT_FALSE(store_batch_open()) << "the batch was committed";
    EXPECT_EQ(db().height(), H + made.size());
    EXPECT_EQ(chain().get_tail_id(), made.back().id);
    for (const cryptonote::transaction &tx : txs)
      EXPECT_TRUE(db().tx_exists(cryptonote::get_transaction_hash(tx)));

    const std::vector<std::string> lines = logs.messages("blockchain");
    for (size_t i = 0; i < made.size(); ++i)
    {
      // Position i in the batch is height H + i, so the prepared hash is checked against one
      // computed for exactly that height before it is searched for in the log.
      const crypto::hash pow = longhashes.at(made[i].id);
      EXPECT_EQ(pow, cryptonote::compute_block_longhash(&chain(), made[i].b, H + i, nullptr, 0)) << "block " << i;
      std::ostringstream expected;
      expected << "PoW:\t" << pow;
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string &l) { return l.find(expected.str()) != std::string::npos; }))
          << "block " << i << " was accepted on its prepared hash";
    }
  }
}
}  // namespace batch_prepare_test
}
