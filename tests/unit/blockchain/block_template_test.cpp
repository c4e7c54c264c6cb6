// Block templates: the cache and what moves it, the timestamp floor, the miner
// transaction fitted to the weight it pays for, and templates on a given
// block of the main chain or of an alternative branch.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "../cryptonote_core/tx_checks_chain.h"
#include "chain_rig.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"

namespace
{
namespace block_template_test
{
namespace
{
  using chain_rig_test::made_block;

  // What one request hands back.
  struct template_reply
  {
    bool ok = false;
    cryptonote::block b;
    cryptonote::difficulty_type difficulty = 0;
    uint64_t height = 0;
    uint64_t expected_reward = 0;
    uint64_t seed_height = 0;
    crypto::hash seed_hash{};
  };

  uint64_t paid(const cryptonote::transaction &miner_tx)
  {
    uint64_t sum = 0;
    for (const cryptonote::tx_out &o : miner_tx.vout)
      sum += o.amount;
    return sum;
  }

  bool has(const std::vector<std::string> &lines, const std::string &line)
  {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  bool has_prefix(const std::vector<std::string> &lines, const std::string &prefix)
  {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.compare(0, prefix.size(), prefix) == 0; });
  }

  // The coins that leave a base reward of exactly `reward` at version 2 and
  // later: the reward is what is left of the supply, shifted by 19.
  uint64_t coins_for_base_reward(uint64_t reward)
  {
    return std::numeric_limits<uint64_t>::max() - (reward << 19);
  }

  // Version 1 at genesis as on every network, then the modern rules.
  const std::vector<chain_test::fork_row> modern = {{1, 0, 0}, {16, 1, 0}};

  class block_template : public chain_rig_test::chain_rig
  {
  protected:
    block_template() : logs("blockchain:DEBUG,txpool:DEBUG", {"blockchain", "txpool"}) {}

    template_reply request(const cryptonote::blobdata &nonce = {}, bool include_unrelayed = true,
                           const crypto::hash *from = nullptr)
    {
      template_reply r;
      r.seed_hash.data[0] = 0x5a; // must be cleared by every call
      r.ok = chain().create_block_template(r.b, from, miner.get_keys().m_account_address, r.difficulty, r.height,
                                           r.expected_reward, nonce, r.seed_height, r.seed_hash,
                                           include_unrelayed);
      return r;
    }

    template_reply request_from(const crypto::hash &from, const cryptonote::blobdata &nonce = {})
    {
      return request(nonce, true, &from);
    }

    std::vector<std::string> lines(const char *category = "blockchain") { return logs.messages(category); }

    // A ring-16 transaction over members written on top of the store; the
    // store's top moves by twelve blocks.
    tx_checks_chain::built_tx build_tx()
    {
      tx_checks_chain::built_tx t;
      tx_checks_chain::build_over_store(db(), 16, rng, t, {4000000000000, 2000000000000}, 16, {2, 4}, true);
      EXPECT_TRUE(chain().update_next_cumulative_weight_limit());
      return t;
    }

    void admit(cryptonote::transaction tx)
    {
      const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);
      cryptonote::tx_verification_context tvc{};
      ASSERT_TRUE(pool().add_tx(tx, cryptonote::get_transaction_hash(tx), blob,
                                cryptonote::get_transaction_weight(tx, blob.size()), tvc,
                                cryptonote::relay_method::fluff, true, 16));
    }

    // A pool record of the chosen weight and fee around a transaction that
    // passes the input checks, read in by the pool's start-up as records of
    // an earlier run are: the template arithmetic sees only the record.
    void plant_pool_record(const cryptonote::transaction &tx, uint64_t weight, uint64_t fee)
    {
      cryptonote::txpool_tx_meta_t meta;
      std::memset(&meta, 0, sizeof(meta));
      meta.weight = weight;
      meta.fee = fee;
      meta.receive_time = now();
      meta.set_relay_method(cryptonote::relay_method::fluff);
      meta.relayed = 1;
      {
        cryptonote::LockedTXN txn(db());
        chain().add_txpool_tx(cryptonote::get_transaction_hash(tx), cryptonote::tx_to_blob(tx), meta);
        txn.commit();
      }
      ASSERT_TRUE(pool().init());
    }

    // Below version 4 the reward is paid in one output per decimal digit,
    // and a block weighing a little more than the median pays less. A base
    // reward of 600100000000, rounded to 10^8 as versions 2 and 3 round it,
    // loses its 10^8 output once the miner transaction's own weight is
    // counted, so the transaction comes out 37 bytes lighter than the weight
    // it pays for and is padded. With the extra field near 128 bytes the
    // padding grows the field's length prefix by one byte.
    void padded_template(size_t nonce_size, const std::vector<std::string> &wanted,
                         const std::vector<std::string> &unwanted)
    {
      const uint64_t base_reward = 600100000000;
      const uint64_t pool_weight = 60000;
      attach_chain({{1, 0, 0}, {2, 1, 0}});
      tx_checks_chain::built_tx spend;
      tx_checks_chain::build_over_store(db(), 2, rng, spend, {1000000000000}, 3, {0, 0}, false);
      made_block top = make_block_on_top();
      top.coins = coins_for_base_reward(base_reward);
      store_block(top);
      ASSERT_TRUE(chain().update_next_cumulative_weight_limit());
      const uint64_t median = chain().get_current_cumulative_block_weight_limit() / 2;
      ASSERT_EQ(median, pool_weight);
      plant_pool_record(spend.tx, pool_weight, 0);
      lines();

      const template_reply r = request(cryptonote::blobdata(nonce_size, 'p'));
      ASSERT_TRUE(r.ok);
      ASSERT_EQ(r.b.major_version, 2);
      ASSERT_EQ(r.b.tx_hashes.size(), 1u);
      const std::vector<std::string> l = lines();
      for (const std::string &w : wanted)
        EXPECT_TRUE(has(l, w)) << w;
      for (const std::string &u : unwanted)
        EXPECT_FALSE(has_prefix(l, u)) << u;

      // The miner transaction pays exactly the reward of the block's real
      // weight, rounded down to 10^8: one output, the 10^8 digit gone.
      const uint64_t block_weight = pool_weight + cryptonote::compute_transaction_weight(r.b.miner_tx);
      uint64_t reward = 0;
      ASSERT_TRUE(cryptonote::get_block_reward(median, block_weight, top.coins, reward, 2));
      EXPECT_LT(reward, base_reward);
      EXPECT_EQ(paid(r.b.miner_tx), reward - reward % 100000000);
      EXPECT_EQ(r.b.miner_tx.vout.size(), 1u);
    }

    common_test::log_records logs;
  };

  // Every edge of the cache, the timestamp floor, a refused nonce and the
  // padding of the miner transaction, each from a chain of its own.
  TEST_F(block_template, cache_timestamp_nonce_and_padding_cases)
  {
    struct case_t
    {
      const char *what;
      std::function<void()> run;
    };
    const case_t cases[] = {
        {"a second request alike is served from the cache with the time of asking",
         [this] {
           attach_chain();
           const template_reply first = request();
           ASSERT_TRUE(first.ok);
           EXPECT_EQ(first.height, 1u);
           EXPECT_EQ(first.b.timestamp, now());
           EXPECT_TRUE(has(lines(), "Setting block template cache"));
           step(45);
           const template_reply second = request();
           ASSERT_TRUE(second.ok);
           const std::vector<std::string> l = lines();
           EXPECT_TRUE(has(l, "Using cached template"));
           EXPECT_FALSE(has(l, "Setting block template cache"));
           EXPECT_EQ(second.b.timestamp, now());
           // The same block otherwise: the miner transaction was not built again.
           cryptonote::block moved = first.b;
           moved.timestamp = second.b.timestamp;
           EXPECT_EQ(cryptonote::get_block_hash_value(moved), cryptonote::get_block_hash_value(second.b));
           EXPECT_EQ(second.height, first.height);
           EXPECT_EQ(second.expected_reward, first.expected_reward);
           EXPECT_EQ(second.seed_hash, first.seed_hash);
           EXPECT_EQ(second.seed_height, first.seed_height);
           EXPECT_EQ(second.difficulty, first.difficulty);
         }},
        {"the include-unrelayed flag flipped is not served from the cache and invalidates it",
         [this] {
           attach_chain();
           ASSERT_TRUE(request().ok);
           lines();
           ASSERT_TRUE(request({}, false).ok);
           const std::vector<std::string> l = lines();
           EXPECT_TRUE(has(l, "Not using cached template: address 1, nonce 1, cookie 1, from_block 0"));
           EXPECT_TRUE(has(l, "Invalidating block template cache"));
           EXPECT_TRUE(has(l, "Setting block template cache"));
           EXPECT_FALSE(has(l, "Using cached template"));
         }},
        {"another nonce or address is not served from the cache",
         [this] {
           attach_chain();
           ASSERT_TRUE(request("abc").ok);
           lines();
           ASSERT_TRUE(request("abd").ok);
           EXPECT_TRUE(has(lines(), "Not using cached template: address 1, nonce 0, cookie 1, from_block 0"));
           miner.generate();
           ASSERT_TRUE(request("abd").ok);
           EXPECT_TRUE(has(lines(), "Not using cached template: address 0, nonce 1, cookie 1, from_block 0"));
         }},
        {"a pool change that moves the cookie makes the next request rebuild",
         [this] {
           attach_chain();
           const tx_checks_chain::built_tx tx = build_tx();
           const template_reply empty = request();
           ASSERT_TRUE(empty.ok);
           EXPECT_TRUE(empty.b.tx_hashes.empty());
           admit(tx.tx);
           lines();
           const template_reply full = request();
           ASSERT_TRUE(full.ok);
           EXPECT_TRUE(has(lines(), "Not using cached template: address 1, nonce 1, cookie 0, from_block 0"));
           EXPECT_EQ(full.b.tx_hashes, std::vector<crypto::hash>{cryptonote::get_transaction_hash(tx.tx)});
         }},
        {"a new top block makes the next request rebuild on it",
         [this] {
           attach_chain();
           ASSERT_TRUE(request().ok);
           const made_block top = make_block_on_top();
           store_block(top);
           lines();
           const template_reply next = request();
           ASSERT_TRUE(next.ok);
           // The top is not among the tests the line prints.
           EXPECT_TRUE(has(lines(), "Not using cached template: address 1, nonce 1, cookie 1, from_block 0"));
           EXPECT_EQ(next.b.prev_id, top.id);
           EXPECT_EQ(next.height, 2u);
         }},
        {"a from-block request neither reads nor writes the cache",
         [this] {
           attach_chain();
           ASSERT_TRUE(request("n").ok);
           lines();
           const crypto::hash top = chain().get_tail_id();
           ASSERT_TRUE(request_from(top, "n").ok);
           std::vector<std::string> l = lines();
           EXPECT_FALSE(has_prefix(l, "Using cached template"));
           EXPECT_FALSE(has_prefix(l, "Not using cached template"));
           EXPECT_FALSE(has(l, "Invalidating block template cache"));
           EXPECT_FALSE(has(l, "Setting block template cache"));
           ASSERT_TRUE(request_from(top, "other").ok);
           ASSERT_TRUE(request("n").ok);
           EXPECT_TRUE(has(lines(), "Using cached template"));
         }},
        {"a clock behind the median of the last 60 timestamps gives the template that median",
         [this] {
           attach_chain();
           std::vector<uint64_t> stamps;
           for (uint64_t i = 1; i <= 60; ++i)
           {
             stamps.push_back(now() + 100 * i);
             store_block(make_block_on_top({}, stamps.back()));
           }
           const template_reply r = request();
           ASSERT_TRUE(r.ok);
           // The median of an even count is the mean of the middle two.
           EXPECT_EQ(r.b.timestamp, (stamps[29] + stamps[30]) / 2);
           EXPECT_TRUE(chain().check_block_timestamp_main_chain(r.b));
         }},
        {"an extra nonce of 256 bytes cannot go into the miner transaction",
         [this] {
           attach_chain();
           EXPECT_FALSE(request(cryptonote::blobdata(256, 'x')).ok);
           const std::vector<std::string> l = lines();
           EXPECT_TRUE(has(l, "Failed to construct miner tx, first chance"));
           EXPECT_FALSE(has(l, "Setting block template cache"));
           // 255 bytes still fi
           EXPECT_TRUE(request(cryptonote::blobdata(255, 'x')).ok);
         }},
        {"padding within one length byte fits at once",
         [this] { padded_template(20, {}, {"Setting extra for block: ", "Miner tx creation"}); }},
        {"padding one byte too heavy loses a byte again and fits within the same try",
         [this] { padded_template(70, {"Setting extra for block: 141, try_count=0"}, {"Miner tx creation"}); }},
        {"padding a byte off either way pays for more weight in the next try",
         [this] {
           padded_template(56,
                           {"Miner tx creation has no luck with delta_extra size = 37 and 36",
                            "Setting extra for block: 163, try_count=1"},
                           {});
         }},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.what);
      set_now(1700000000);
      lines();
      c.run();
    }
  }

  // Against a miner transaction built alone, the padding cases of the table
  // sit where the fixture's comment says: 35 bytes besides the nonce.
  TEST_F(block_template, unpadded_extra_sizes_of_the_padding_cases)
  {
    attach_chain();
    for (const std::pair<size_t, size_t> &c : {std::make_pair<size_t, size_t>(20, 55), {70, 105}, {56, 91}})
    {
      cryptonote::transaction tx;
      ASSERT_TRUE(cryptonote::construct_miner_tx(5, 60000, 0, 0, 0, miner.get_keys().m_account_address, tx,
                                                 cryptonote::blobdata(c.first, 'p'), 11, 2));
      EXPECT_EQ(tx.extra.size(), c.second) << c.first;
    }
  }

  TEST_F(block_template, from_a_main_chain_block_builds_on_it_with_its_weight_and_coins)
  {
    attach_chain(modern);
    std::vector<made_block> chain_blocks;
    for (int i = 0; i < 4; ++i)
    {
      chain_blocks.push_back(make_block_on_top());
      store_block(chain_blocks.back());
    }
    ASSERT_TRUE(chain().update_next_cumulative_weight_limit());
    const made_block &from = chain_blocks[1]; // height 2, two below the top
    lines("txpool");

    const template_reply r = request_from(from.id);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.height, from.height + 1);
    EXPECT_EQ(r.b.prev_id, from.id);
    EXPECT_EQ(r.b.major_version, 16);
    EXPECT_EQ(r.difficulty, 1u);
    // The from block's own stored weight stands in for the median.
    EXPECT_TRUE(has_prefix(lines("txpool"),
                           "Filling block template, median weight " + std::to_string(from.blob.size()) + ","));
    uint64_t reward = 0;
    ASSERT_TRUE(cryptonote::get_block_reward(0, 0, from.coins, reward, 16));
    EXPECT_EQ(r.expected_reward, reward);
    EXPECT_EQ(paid(r.b.miner_tx), reward);
    EXPECT_EQ(r.seed_height, 0u);
    EXPECT_EQ(r.seed_hash, genesis().id);
    EXPECT_EQ(r.b.timestamp, now());
  }

  TEST_F(block_template, from_an_alternative_block_builds_on_its_branch_with_95_percent_of_its_weight)
  {
    attach_chain(modern);
    std::vector<made_block> main;
    for (int i = 0; i < 3; ++i)
    {
      main.push_back(make_block_on_top());
      store_block(main.back());
    }
    ASSERT_TRUE(chain().update_next_cumulative_weight_limit());

    // A branch of two from height 1, kept in the alternative store with
    // record values of the test's choosing.
    const uint64_t alt_weight = 400000;
    const uint64_t alt_coins = coins_for_base_reward(700000000000);
    made_block a1 = make_block(main[0].id, {}, main[0].b.timestamp + 7);
    made_block a2 = make_block(a1.id, {}, a1.b.timestamp + 7);
    {
      cryptonote::db_wtxn_guard guard(db());
      cryptonote::alt_block_data_t d1{a1.height, a1.blob.size(), 2, 0, a1.coins};
      db().add_alt_block(a1.id, d1, cryptonote::blobdata_ref(a1.blob.data(), a1.blob.size()));
      cryptonote::alt_block_data_t d2{a2.height, alt_weight, 3, 0, alt_coins};
      db().add_alt_block(a2.id, d2, cryptonote::blobdata_ref(a2.blob.data(), a2.blob.size()));
    }
    lines("txpool");

    const template_reply r = request_from(a2.id);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.height, a2.height + 1);
    EXPECT_EQ(r.height, 4u);
    EXPECT_EQ(r.b.prev_id, a2.id);
    EXPECT_EQ(r.b.major_version, 16);
    EXPECT_EQ(r.difficulty, 1u);
    EXPECT_TRUE(has_prefix(lines("txpool"), "Filling block template, median weight " +
                                                std::to_string(alt_weight - alt_weight / 20) + ","));
    // The coins are those of the branch's tip, not of the main chain.
    EXPECT_EQ(r.expected_reward, 700000000000u);
    EXPECT_EQ(paid(r.b.miner_tx), 700000000000u);
    EXPECT_EQ(r.seed_height, 0u);
    EXPECT_EQ(r.seed_hash, genesis().id);

    // Neither a block the chain does not know nor the branch leaves a trace
    // in the cache.
    crypto::hash unknown;
    std::memset(unknown.data, 0x77, sizeof(unknown.data));
    lines();
    EXPECT_FALSE(request_from(unknown).ok);
    const std::vector<std::string> l = lines();
    EXPECT_TRUE(has(l, "Unknown from block"));
    EXPECT_FALSE(has(l, "Setting block template cache"));
  }
}

namespace
{
  // Mined at difficulty 1, where any nonce is a solution, a template is a
  // block the chain's acceptance takes: the reward, the weight and the pool
  // transaction it carries are what acceptance computes for itself.
  TEST_F(block_template, mined_templates_join_the_main_chain)
  {
    attach_chain(modern);
    const tx_checks_chain::built_tx spend = build_tx();
    const crypto::hash spend_id = cryptonote::get_transaction_hash(spend.tx);
    for (int round = 0; round < 3; ++round)
    {
      SCOPED_TRACE(round);
      // The pool's transaction goes into the second template.
      if (round == 1)
        admit(spend.tx);
      const template_reply r = request();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.height, db().height());
      EXPECT_EQ(r.b.tx_hashes.size(), round == 1 ? 1u : 0u);

      made_block m;
      m.b = r.b;
      m.b.nonce = 0x2b1d + round;
      m.b.invalidate_hashes();
      m.blob = cryptonote::block_to_blob(m.b);
      m.id = cryptonote::get_block_hash_value(m.b);
      cryptonote::block_verification_context bvc{};
      cryptonote::pool_supplement supplement;
      lines();
      ASSERT_TRUE(offer_block(m, bvc, supplement));
      EXPECT_TRUE(bvc.m_added_to_main_chain);
      EXPECT_FALSE(bvc.m_verification_failed);
      EXPECT_EQ(chain().get_tail_id(), m.id);
      EXPECT_EQ(db().height(), r.height + 1);
      // The block that joined leaves no cached template behind.
      EXPECT_TRUE(has(lines(), "Invalidating block template cache"));
    }
    EXPECT_TRUE(chain().have_tx(spend_id));
    EXPECT_EQ(pool().get_pool_tx_count(true), 0u);
  }
}
}  // namespace block_template_test
}
