// Block templates and the template backlog over the real pool and store: the
// fee-order walk with its weight, reward, relay and key-image rules, the
// records it writes back, its failures, and the backlog's bound and order.
//
// The transactions are real ones from the construction code, so that the
// readiness check verifies them against the chain. Their pool records are
// written into the store directly and indexed by init: the walk reads only
// the records' weights, fees and relay flags, so a record may give a real
// transaction whatever weight and fee a case needs, and a case may choose
// its median instead of growing a chain to it.
#include <gtest/gtest.h>

#include <lmdb.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../blockchain_db/lmdb_test_store.h"
#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/hardfork.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "pool_rig.h"

namespace pool_template_test
{
  struct access_tag;
}

namespace cryptonote
{
  template <>
  struct tx_pool_test_access<pool_template_test::access_tag>
  {
    static larch::critical_section &pool_lock(tx_memory_pool &p) { return p.m_pool_lock; }
  };

  template <>
  struct blockchain_test_access<pool_template_test::access_tag>
  {
    static void set_median(Blockchain &bc, uint64_t median) { bc.m_current_cumulative_block_weight_median = median; }
  };
}

namespace
{
namespace tx_pool_template_test
{
namespace
{
  using namespace cryptonote;
  using pool_test::offered_tx;
  using pool_access = tx_pool_test_access<pool_template_test::access_tag>;
  using chain_access = blockchain_test_access<pool_template_test::access_tag>;

  // Coins emitted so that the base reward is 2^44, which a float holds
  // exactly: the threshold then equals the running coinbase until fees
  // make it odd.
  constexpr uint64_t coins_for_base(uint64_t base) { return UINT64_MAX - (base << 19); }
  constexpr uint64_t plain_coins = coins_for_base(uint64_t(1) << 44);

  // A store that can lose a pool blob while the record stays.
  class blob_dropping_store : public db_test::lmdb_test_store
  {
  public:
    void drop_pool_blob(const crypto::hash &id)
    {
      MDB_cursor *c = write_cursor(slot_txpool_blob, "drop_pool_blob");
      MDB_val k{sizeof(id), const_cast<unsigned char *>(id.data)};
      MDB_val v;
      if (mdb_cursor_get(c, &k, &v, MDB_SET) == 0)
        mdb_cursor_del(c, 0);
    }
    void put_pool_blob(const crypto::hash &id, const blobdata &blob)
    {
      put_raw(slot_txpool_blob, std::string(reinterpret_cast<const char *>(id.data), sizeof(id.data)), blob);
    }
  };

  // One pool record of a case: which transaction, and what its record says.
  struct seeded
  {
    size_t tx;
    uint64_t weight;
    uint64_t fee;
    relay_method method = relay_method::fluff;
    bool pruned = false;
  };

  struct filled
  {
    bool ok = false;
    std::vector<crypto::hash> ids;
    size_t weight = 0;
    uint64_t fee = 0;
    uint64_t reward = 0;
  };

  bool logged(const std::vector<common_test::record> &records, const std::string &prefix)
  {
    for (const common_test::record &r : records)
      if (r.category == "txpool" && r.message.compare(0, prefix.size(), prefix) == 0)
        return true;
    return false;
  }

  size_t count_logged(const std::vector<common_test::record> &records, const std::string &prefix)
  {
    size_t n = 0;
    for (const common_test::record &r : records)
      if (r.category == "txpool" && r.message.compare(0, prefix.size(), prefix) == 0)
        ++n;
    return n;
  }

  class tx_pool_template : public pool_test::pool_rig
  {
  protected:
    // The pool over a store that can drop blobs, attached as the rig attaches
    // its own.
    blob_dropping_store &make_dropping_pool()
    {
      node.reset();
      boost::filesystem::remove_all(root / "lmdb");
      node.reset(new chain_test::chain_and_pool());
      std::unique_ptr<blob_dropping_store> store(new blob_dropping_store());
      store->open((root / "lmdb").string(), db_fast);
      std::unique_ptr<HardFork> hf(new HardFork(*store, 1, 0, 0, 0, 1000, 80));
      hf->add_fork(version, 0, 0);
      hf->init();
      store->set_hard_fork(hf.get());
      blob_dropping_store &kept = *store;
      blockchain_test_access<attach_tag>::attach(chain(), store.release(), hf.release(), TESTNET);
      return kept;
    }

    // Two transactions over the same two inputs, hence the same key images;
    // the second pays half the fee of the first.
    std::pair<offered_tx, offered_tx> make_double_spend()
    {
      tx_checks_chain::built_tx b;
      const uint64_t in0 = 4000000000000, in1 = 2000000000000, total = in0 + in1;
      tx_checks_chain::build_over_store(db(), version, rng, b, {in0, in1}, 16, {2, 4}, true);
      EXPECT_TRUE(chain().update_next_cumulative_weight_limit());
      std::vector<tx_destination_entry> dsts = {tx_test::destination(total / 2 + total / 8, b.receiver.address()),
                                                tx_test::destination(total / 4, b.sender.address())};
      transaction second;
      crypto::secret_key tx_key;
      std::vector<crypto::secret_key> additional;
      EXPECT_TRUE(construct_tx_with_new_tx_key(b.sender.keys(), b.sender.subaddresses, b.sources, dsts,
                                               b.sender.address(), {}, second, tx_key, additional, true, {2, 4},
                                               version >= 15));
      return {offer(b.tx), offer(db_test::parsed(second).first)};
    }

    // The transaction with one signature scalar changed: it parses, has an
    // id of its own and fails the input check.
    static offered_tx unverifiable(const offered_tx &o)
    {
      transaction tx = o.tx;
      tx.rct_signatures.p.CLSAGs[0].s[0].bytes[0] ^= 1;
      tx.invalidate_hashes();
      return offer(db_test::parsed(tx).first);
    }

    txpool_tx_meta_t record(uint64_t weight, uint64_t fee, relay_method method = relay_method::fluff)
    {
      txpool_tx_meta_t meta{};
      meta.weight = weight;
      meta.fee = fee;
      meta.receive_time = now();
      meta.set_relay_method(method);
      meta.relayed = matches_category(method, relay_category::broadcasted);
      meta.last_relayed_time = meta.relayed ? now() : ~uint64_t(0);
      return meta;
    }

    void seed(const crypto::hash &id, const blobdata &blob, const txpool_tx_meta_t &meta)
    {
      LockedTXN txn(db());
      chain().add_txpool_tx(id, blob, meta);
      txn.commit();
    }

    // Replaces the pool's contents with the case's records, indexed by init.
    void seed_case(const std::vector<offered_tx> &txs, const std::vector<seeded> &records, bool stem = false)
    {
      std::vector<crypto::hash> ids;
      db().for_all_txpool_txes(
          [&ids](const crypto::hash &id, const txpool_tx_meta_t &, const blobdata_ref *) {
            ids.push_back(id);
            return true;
          },
          false, relay_category::all);
      {
        LockedTXN txn(db());
        for (const crypto::hash &id : ids)
          chain().remove_txpool_tx(id);
        txn.commit();
      }
      for (const seeded &s : records)
      {
        txpool_tx_meta_t meta = record(s.weight, s.fee, s.method);
        meta.pruned = s.pruned;
        seed(txs[s.tx].id, txs[s.tx].blob, meta);
      }
      ASSERT_TRUE(pool().init(0, stem));
      EXPECT_TRUE(invariants_hold());
    }

    filled fill(uint8_t hf, size_t median, bool unrelayed, uint64_t coins = plain_coins)
    {
      filled f;
      block bl;
      f.reward = 12345;
      f.weight = 777;
      f.fee = 777;
      f.ok = pool().fill_block_template(bl, median, coins, f.weight, f.fee, f.reward, hf, unrelayed);
      f.ids = bl.tx_hashes;
      return f;
    }

    // Reward for the template's weight plus its fees: what the miner gets.
    static uint64_t miner_total(size_t median, size_t weight, uint64_t fees, uint8_t hf, uint64_t coins = plain_coins)
    {
      uint64_t reward = 0;
      EXPECT_TRUE(get_block_reward(median, weight, coins, reward, hf));
      return reward + fees;
    }

    txpool_tx_meta_t stored(const crypto::hash &id)
    {
      txpool_tx_meta_t meta{};
      EXPECT_TRUE(chain().get_txpool_tx_meta(id, meta));
      return meta;
    }

    std::vector<crypto::hash> store_order()
    {
      std::vector<crypto::hash> ids;
      pool().get_transaction_hashes(ids, true);
      return ids;
    }

    crypto::hash top() { return chain().get_block_id_by_height(chain().get_current_blockchain_height() - 1); }
  };

  TEST_F(tx_pool_template, the_walk_takes_what_may_be_mined_in_fee_order)
  {
    make_pool();
    std::vector<offered_tx> txs;
    for (int i = 0; i < 5; ++i)
      txs.push_back(make_tx());
    const std::pair<offered_tx, offered_tx> pair = make_double_spend();
    txs.push_back(pair.first);                        // 5
    txs.push_back(pair.second);                       // 6
    txs.push_back(unverifiable(txs[4]));              // 7: fails its input check
    offered_tx truncated = txs[4];                    // 8: its prefix parses, the rest does not
    truncated.blob.resize(truncated.blob.size() - 100);
    truncated.id = crypto::cn_fast_hash(truncated.blob.data(), truncated.blob.size());
    txs.push_back(truncated);

    const relay_method none = relay_method::none, local = relay_method::local, forward = relay_method::forward,
                       stem = relay_method::stem, block_m = relay_method::block;
    struct row
    {
      const char *what;
      uint8_t version;
      size_t median;
      bool unrelayed;
      bool stem;
      std::vector<seeded> pool;
      std::vector<size_t> chosen;  // positions in `pool`, in template order
      const char *line;            // a line of the walk's log
    };
    // Fees per byte order the walk; at version 16 the median 300000 gives a
    // limit of 599400, at version 4 the median 60000 one of 77400.
    const row rows[] = {
        {"an empty pool gives the empty block's reward", 16, 300000, false, false, {}, {},
         "Block template filled with 0 txes, weight 0/599400"},
        {"a transaction past the limit is skipped, a later lighter one taken", 16, 300000, false, false,
         {{0, 599401, 10000000000000}, {1, 2000, 1000000000}}, {1}, "  would exceed maximum block weight"},
        {"a fee below the reward penalty of its weight is skipped", 16, 300000, false, false,
         {{0, 400000, 4000000000}, {1, 2000, 10000000}}, {1}, "  would decrease coinbase to "},
        {"a fee above the penalty is taken past the median", 16, 300000, false, false,
         {{0, 400000, 6000000000000}}, {0}, "  added, new block weight 400000/599400"},
        {"below version 5 the walk ends one transaction above the median", 4, 60000, false, false,
         {{0, 50000, 5000000000}, {1, 20000, 1000000000}, {2, 1000, 10000000}, {3, 500, 1000000}}, {0, 1},
         "  would exceed median block weight"},
        {"below version 5 the fees are not weighed against the penalty", 4, 60000, false, false,
         {{0, 70000, 1000}}, {0}, "  added, new block weight 70000/77400"},
        {"relay method none is left out of a broadcast-only template", 16, 300000, false, false,
         {{0, 2000, 1000000000, none}}, {}, "  tx relay method is 0"},
        {"relay method none is taken when unrelayed ones are asked for", 16, 300000, true, false,
         {{0, 2000, 1000000000, none}}, {0}, "  added"},
        {"a stem transaction is left out unless the pool mines stem ones", 16, 300000, true, false,
         {{0, 2000, 1000000000, stem}}, {}, "  tx relay method is 3"},
        {"a stem transaction is taken when the pool mines stem ones", 16, 300000, false, true,
         {{0, 2000, 1000000000, stem}}, {0}, "  added"},
        {"a local transaction is never taken", 16, 300000, true, true, {{0, 2000, 1000000000, local}}, {},
         "  tx relay method is 1"},
        {"a forwarded transaction is never taken", 16, 300000, true, true, {{0, 2000, 1000000000, forward}}, {},
         "  tx relay method is 2"},
        {"fluff and block transactions are taken", 16, 300000, false, false,
         {{0, 2000, 1000000000}, {1, 2000, 2000000000, block_m}}, {1, 0}, "  added"},
        {"a pruned transaction is skipped", 16, 300000, false, false,
         {{0, 2000, 1000000000, relay_method::fluff, true}, {1, 2000, 900000000}}, {1}, "  tx is pruned"},
        {"of two spenders of one key image the better placed one is taken", 16, 300000, false, false,
         {{6, 2000, 1000000000, block_m}, {5, 2000, 2000000000}, {0, 2000, 10000000}}, {1, 2},
         "  key images already seen"},
        {"the better placed spender is taken whichever came first", 16, 300000, false, false,
         {{5, 2000, 1000000000}, {6, 2000, 2000000000, block_m}}, {1}, "  key images already seen"},
        {"a transaction that fails its input check is not ready", 16, 300000, false, false,
         {{7, 2000, 2000000000}, {0, 2000, 1000000000}}, {1}, "  not ready to go"},
        {"a blob that does not parse is not ready", 16, 300000, false, false,
         {{8, 2000, 2000000000}, {0, 2000, 1000000000}}, {1},
         "Failed to check transaction readiness: failed to parse transaction blob"},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      seed_case(txs, r.pool, r.stem);
      // The second walk meets the input checks' cached verdicts, which leave
      // the transactions unparsed; the template must not change.
      for (int walk = 0; walk < 2; ++walk)
      {
        SCOPED_TRACE(walk == 0 ? "first walk" : "second walk");
        common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
        const filled f = fill(r.version, r.median, r.unrelayed);
        EXPECT_TRUE(invariants_hold());
        EXPECT_TRUE(f.ok);
        std::vector<crypto::hash> expected;
        size_t weight = 0;
        uint64_t fees = 0;
        for (size_t i : r.chosen)
        {
          expected.push_back(txs[r.pool[i].tx].id);
          weight += r.pool[i].weight;
          fees += r.pool[i].fee;
        }
        EXPECT_EQ(expected, f.ids);
        EXPECT_EQ(weight, f.weight);
        EXPECT_EQ(fees, f.fee);
        EXPECT_EQ(miner_total(r.median, weight, fees, r.version), f.reward);
        EXPECT_TRUE(logged(logs.take(), r.line)) << r.line;
      }
    }
  }

  // The threshold is the running coinbase rounded to a float. Between 2^39
  // and 2^40 a float step is 65536: a coinbase 32767 above a step rounds
  // down, one 32769 above rounds up.
  TEST_F(tx_pool_template, the_coinbase_threshold_is_the_running_coinbase_rounded_to_a_float)
  {
    make_pool();
    const std::vector<offered_tx> txs = {make_tx()};
    const size_t median = 300000, weight = 400000;
    const uint64_t step = uint64_t(1) << 16;
    // Above the tail emission's floor of 6 x 10^11.
    const uint64_t steps = (uint64_t(1) << 22) + 12345;
    const uint64_t below_half = (uint64_t(1) << 39) + steps * step + 32767;
    const uint64_t above_half = (uint64_t(1) << 39) + steps * step + 32769;
    struct row
    {
      const char *what;
      uint64_t base;         // the empty block's reward, the first running coinbase
      int64_t offset;        // the candidate's coinbase minus the running one
      bool taken;
    };
    const row rows[] = {
        {"rounded down: a coinbase at the rounded value is taken below the exact one", below_half, -32767, true},
        {"rounded down: one unit less is refused", below_half, -32768, false},
        {"rounded up: a coinbase above the exact one is refused", above_half, 1, false},
        {"rounded up: a coinbase at the rounded value is taken", above_half, 32767, true},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      const uint64_t coins = coins_for_base(r.base);
      uint64_t penalised = 0;
      ASSERT_TRUE(get_block_reward(median, weight, coins, penalised, 16));
      ASSERT_LT(penalised, r.base);
      const uint64_t candidate = r.base + static_cast<uint64_t>(r.offset);
      seed_case(txs, {{0, weight, candidate - penalised}});
      common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
      const filled f = fill(16, median, false, coins);
      EXPECT_TRUE(invariants_hold());
      EXPECT_TRUE(f.ok);
      EXPECT_EQ(r.taken ? 1u : 0u, f.ids.size());
      EXPECT_EQ(r.taken ? candidate : r.base, f.reward);
      EXPECT_EQ(!r.taken, logged(logs.take(), "  would decrease coinbase to " + print_money(candidate)));
    }
  }

  TEST_F(tx_pool_template, a_record_changed_by_the_readiness_check_is_stored_even_when_not_taken)
  {
    make_pool();
    const offered_tx good = make_tx();
    const offered_tx bad = unverifiable(make_tx());
    seed_case({good, bad}, {{0, 2000, 1000000000}, {1, 2000, 2000000000}});
    const uint64_t cookie = pool().cookie();

    const filled f = fill(16, 300000, false);
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(std::vector<crypto::hash>{good.id}, f.ids);
    const txpool_tx_meta_t failed = stored(bad.id);
    EXPECT_EQ(top(), failed.last_failed_id);
    EXPECT_EQ(chain().get_current_blockchain_height() - 1, failed.last_failed_height);
    // The check also records the newest block the inputs use.
    EXPECT_NE(0u, stored(good.id).max_used_block_height);
    EXPECT_EQ(cookie, pool().cookie()) << "a template changes nothing the pool counts as a change";
  }

  TEST_F(tx_pool_template, a_missing_blob_leaves_the_walk_and_abandons_its_batch)
  {
    blob_dropping_store &store = make_dropping_pool();
    const offered_tx good = make_tx();
    const offered_tx bad = unverifiable(make_tx());
    // The failing transaction comes first, so that its record is rewritten
    // inside the batch before the walk meets the missing blob.
    seed_case({good, bad}, {{0, 2000, 1000000000}, {1, 2000, 2000000000}});
    {
      LockedTXN txn(db());
      store.drop_pool_blob(good.id);
      txn.commit();
    }

    try
    {
      fill(16, 300000, false);
      ADD_FAILURE() << "the walk went on without the blob";
    }
    catch (const std::exception &e)
    {
      EXPECT_EQ(0, std::string(e.what()).find("Tx not found in txpool: ")) << e.what();
    }
    EXPECT_EQ(crypto::null_hash, stored(bad.id).last_failed_id) << "the batch was committed";
    bool free = false;
    std::thread other([&] {
      larch::critical_section &lock = pool_access::pool_lock(pool());
      free = lock.try_lock();
      if (free)
        lock.unlock();
    });
    other.join();
    EXPECT_TRUE(free) << "the pool lock is still held";

    {
      LockedTXN txn(db());
      store.put_pool_blob(good.id, good.blob);
      txn.commit();
    }
    EXPECT_TRUE(invariants_hold());
    const filled f = fill(16, 300000, false);
    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(std::vector<crypto::hash>{good.id}, f.ids);
    EXPECT_EQ(top(), stored(bad.id).last_failed_id);
  }

  TEST_F(tx_pool_template, a_record_gone_from_the_store_is_skipped_with_one_line_per_process)
  {
    static size_t printed_before = 0;
    make_pool();
    const std::vector<offered_tx> txs = {make_tx(), make_tx(), make_tx()};
    seed_case(txs, {{0, 2000, 3000000000}, {1, 2000, 2000000000}, {2, 2000, 1000000000}});
    {
      LockedTXN txn(db());
      chain().remove_txpool_tx(txs[0].id);
      chain().remove_txpool_tx(txs[1].id);
      txn.commit();
    }
    // The fee index now names two ids the store lost: the invariants are
    // broken on purpose until init rebuilds the index.
    common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
    const filled f = fill(16, 300000, false);
    EXPECT_EQ(std::vector<crypto::hash>{txs[2].id}, f.ids);
    const size_t lines = count_logged(logs.take(), "  failed to find tx meta: ");
    EXPECT_EQ(printed_before == 0 ? 1u : 0u, lines);
    printed_before += lines;
    ASSERT_TRUE(pool().init());
    EXPECT_TRUE(invariants_hold());
  }

  // Admission leaves its verdict in the input-check cache, so the walk finds
  // the first spender ready without parsing it; the block's second spender
  // of the same key images must still stay out.
  TEST_F(tx_pool_template, admitted_spenders_of_one_key_image_give_one_template_transaction)
  {
    make_pool();
    ASSERT_TRUE(pool().init());
    std::pair<offered_tx, offered_tx> pair = make_double_spend();
    tx_verification_context tvc{};
    ASSERT_TRUE(pool().add_tx(pair.first.tx, pair.first.id, pair.first.blob, pair.first.weight, tvc,
                              relay_method::fluff, true, version));
    EXPECT_TRUE(invariants_hold());
    tvc = {};
    ASSERT_TRUE(pool().add_tx(pair.second.tx, pair.second.id, pair.second.blob, pair.second.weight, tvc,
                              relay_method::block, true, version));
    EXPECT_TRUE(invariants_hold());

    for (int walk = 0; walk < 2; ++walk)
    {
      SCOPED_TRACE(walk == 0 ? "first walk" : "second walk");
      const filled f = fill(16, 300000, false);
      EXPECT_TRUE(invariants_hold());
      EXPECT_EQ(std::vector<crypto::hash>{pair.first.id}, f.ids);
      EXPECT_EQ(pair.first.fee, f.fee);
    }
  }

  // The one way the empty block's reward could fail is a weight above twice
  // the median, and an empty block weighs nothing: every median gives one.
  TEST_F(tx_pool_template, every_median_gives_an_empty_block_a_reward)
  {
    make_pool();
    for (size_t median : {size_t(0), size_t(1), size_t(300000), size_t(1) << 40})
      for (uint8_t hf : {uint8_t(1), uint8_t(4), uint8_t(16)})
      {
        SCOPED_TRACE(std::to_string(median) + " at version " + std::to_string(hf));
        common_test::log_records logs{"*:WARNING,txpool:DEBUG", {"txpool"}};
        const filled f = fill(hf, median, false);
        EXPECT_TRUE(invariants_hold());
        EXPECT_TRUE(f.ok);
        EXPECT_EQ(miner_total(median, 0, 0, hf), f.reward);
        EXPECT_FALSE(logged(logs.take(), "Failed to get block reward for empty block"));
      }
  }

  TEST_F(tx_pool_template, the_backlog_is_sorted_only_past_its_bound_and_keeps_the_crossing_entry)
  {
    make_pool();
    std::vector<offered_tx> txs;
    for (int i = 0; i < 4; ++i)
      txs.push_back(make_tx());
    const std::pair<offered_tx, offered_tx> pair = make_double_spend();
    txs.push_back(pair.first);                  // 4
    txs.push_back(pair.second);                 // 5
    txs.push_back(unverifiable(make_tx()));     // 6

    const relay_method none = relay_method::none, block_m = relay_method::block;
    constexpr size_t visiting = ~size_t(0);
    struct row
    {
      const char *what;
      uint64_t median;  // the bound is the median plus an eighth
      bool sensitive;
      std::vector<seeded> pool;
      // Positions in `pool` in backlog order; `visiting` alone: all of the
      // ready ones in the store's order.
      std::vector<size_t> expected;
    };
    const row rows[] = {
        {"within the bound the store's order stays", 100000, false,
         {{0, 1000, 10000000}, {1, 2000, 800000000}, {2, 3000, 3000000000}}, {visiting}},
        {"at exactly the bound the store's order stays", 8000, false,
         {{0, 4000, 4000000}, {1, 3000, 3000000000}, {2, 2000, 200000000}}, {visiting}},
        {"past the bound the best ratio leads and the entry that crosses it stays", 8000, false,
         {{0, 4000, 4000000000}, {1, 4000, 8000000000}, {2, 2000, 1000000000}, {3, 1000, 100000000}}, {1, 0, 2}},
        {"a conflicting spender with the worse ratio is left out", 1000, false,
         {{4, 500, 5000000000}, {5, 700, 700000000, block_m}}, {0}},
        {"a transaction that fails its input check is left out", 100000, false,
         {{6, 2000, 2000000000}, {0, 2000, 1000000000}}, {1}},
        {"unless sensitive ones are asked for only broadcast ones are listed", 100000, false,
         {{0, 2000, 1000000000, none}, {1, 2000, 1000000000}}, {1}},
        {"sensitive ones are listed when asked for", 100000, true,
         {{0, 2000, 1000000000, none}, {1, 2000, 1000000000}}, {visiting}},
        // 2^62 x 4 wraps to 0 and 2^61 x 4 does not: the smaller ratio leads.
        {"the ratio products wrap in 64 bits", 4, false,
         {{0, 4, uint64_t(1) << 62}, {1, 4, uint64_t(1) << 61}}, {1, 0}},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      seed_case(txs, r.pool);
      chain_access::set_median(chain(), r.median);
      std::vector<tx_block_template_backlog_entry> backlog(3);
      pool().get_block_template_backlog(backlog, r.sensitive);
      EXPECT_TRUE(invariants_hold());

      std::vector<crypto::hash> expected;
      if (r.expected == std::vector<size_t>{visiting})
        expected = store_order();
      else
        for (size_t i : r.expected)
          expected.push_back(txs[r.pool[i].tx].id);
      std::vector<crypto::hash> got;
      for (const tx_block_template_backlog_entry &e : backlog)
      {
        got.push_back(e.id);
        const auto it = std::find_if(r.pool.begin(), r.pool.end(),
                                     [&](const seeded &s) { return txs[s.tx].id == e.id; });
        ASSERT_NE(r.pool.end(), it);
        EXPECT_EQ(it->weight, e.weight);
        EXPECT_EQ(it->fee, e.fee);
      }
      EXPECT_EQ(expected, got);
    }
  }

  // Three transactions of one ratio behind a better one, past the bound: the
  // sort is stable, so the three keep the store's order, and the third of
  // them, which crosses the bound, stays.
  TEST_F(tx_pool_template, equal_ratios_in_the_backlog_keep_the_store_order)
  {
    make_pool();
    const std::vector<offered_tx> txs = {make_tx(), make_tx(), make_tx(), make_tx()};
    seed_case(txs, {{0, 4000, 4000000000}, {1, 4000, 4000000000}, {2, 4000, 4000000000}, {3, 1000, 2000000000}});
    chain_access::set_median(chain(), 8000);
    std::vector<tx_block_template_backlog_entry> backlog;
    pool().get_block_template_backlog(backlog, false);
    EXPECT_TRUE(invariants_hold());

    std::vector<crypto::hash> expected = {txs[3].id};
    for (const crypto::hash &id : store_order())
      if (id != txs[3].id)
        expected.push_back(id);
    std::vector<crypto::hash> got;
    for (const tx_block_template_backlog_entry &e : backlog)
      got.push_back(e.id);
    EXPECT_EQ(expected, got);
  }

  TEST_F(tx_pool_template, the_backlog_writes_no_record_back)
  {
    make_pool();
    const offered_tx bad = unverifiable(make_tx());
    seed_case({bad}, {{0, 2000, 1000000000}});
    const txpool_tx_meta_t before = stored(bad.id);
    std::vector<tx_block_template_backlog_entry> backlog;
    pool().get_block_template_backlog(backlog, true);
    EXPECT_TRUE(invariants_hold());
    EXPECT_TRUE(backlog.empty());
    const txpool_tx_meta_t after = stored(bad.id);
    EXPECT_EQ(0, memcmp(&before, &after, sizeof(before)));
  }
}
}  // namespace tx_pool_template_test
}
