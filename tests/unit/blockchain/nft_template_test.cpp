// Pool transactions whose NFT markers the next block could not hold: a
// template takes none of them, so that the block mined from it joins the
// chain, and relayed ones are not admitted at all. Also across a
// reorganisation that brings two competing purchases of one NFT back in turn.
#include <algorithm>
#include <string>
#include <vector>

#include "alt_rig.h"
#include "hooked_store.h"
#include "nft_blocks.h"

namespace
{
namespace nft_template_test
{
namespace
{
  using alt_test::verdict;
  using chain_rig_test::made_block;
  using cryptonote::transaction;
  using nft_blocks::award_marker;
  using nft_blocks::fakechain_address;
  using nft_blocks::founder_purchase;
  using nft_blocks::genesis_award;
  using nft_blocks::purchase_marker;

  // Version 1 takes the version-1 transactions that carry unproven purchases.
  const std::vector<chain_test::fork_row> forks = {{1, 0, 0}};

  crypto::hash id_of(const transaction &tx) { return cryptonote::get_transaction_hash(tx); }

  bool holds(const std::vector<crypto::hash> &ids, const crypto::hash &id)
  {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  class nft_template : public alt_test::alt_rig
  {
  protected:
    // A chain of its own in `folder`, with the catalogue NFTs that the rows
    // buy and award minted as start-up backfills them.
    void fresh_chain(const std::string &folder)
    {
      attach_chain(forks, folder);
      ASSERT_TRUE(pool().init());
      nft_blocks::mint_test_nfts(db());
    }

    // The same over a store whose reads the row can make fail.
    chain_rig_test::hooked_store &fresh_hooked_chain(const std::string &folder)
    {
      chain_rig_test::hooked_store &store = chain_rig_test::attach_hooked_chain(*this, forks, (root / folder).string());
      EXPECT_TRUE(pool().init());
      nft_blocks::mint_test_nfts(db());
      return store;
    }

    // A spendable transaction carrying one purchase or one award, paying
    // the fee a peer's transaction must pay.
    static constexpr uint64_t paying_input = 100000000000;
    transaction buying(const purchase_marker &m)
    {
      return nft_blocks::legacy_tx(chain(), 1, rng, {m}, {}, paying_input);
    }
    transaction awarding(const award_marker &m)
    {
      return nft_blocks::legacy_tx(chain(), 1, rng, {}, {m}, paying_input);
    }

    // Admitted as a peer relays it, or as the pool takes back a transaction
    // of a block that left the main chain.
    bool admit(transaction tx, cryptonote::relay_method how)
    {
      cryptonote::tx_verification_context tvc{};
      return admit(tx, how, tvc);
    }
    bool admit(transaction tx, cryptonote::relay_method how, cryptonote::tx_verification_context &tvc)
    {
      const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);
      const bool kept = how == cryptonote::relay_method::block;
      return pool().add_tx(tx, id_of(tx), blob, cryptonote::get_transaction_weight(tx, blob.size()), tvc, how, true,
                           1, kept ? 1 : 0) &&
             !tvc.m_verification_failed;
    }

    bool in_pool(const transaction &tx) { return pool().have_tx(id_of(tx), cryptonote::relay_category::all); }

    // Through acceptance with the transactions beside the block.
    verdict offer_with(const made_block &m, const std::vector<transaction> &txs)
    {
      cryptonote::pool_supplement s;
      for (const transaction &tx : txs)
        s.txs_by_txid.emplace(id_of(tx), std::make_pair(tx, cryptonote::tx_to_blob(tx)));
      return offer(m.b, &s);
    }

    // A template on the top, mined (any nonce solves difficulty 1) and
    // offered: whether the chain put it on top, with the ids it held.
    bool mine_template(std::vector<crypto::hash> &held)
    {
      cryptonote::block b;
      cryptonote::difficulty_type difficulty = 0;
      uint64_t height = 0, reward = 0, seed_height = 0;
      crypto::hash seed{};
      if (!chain().create_block_template(b, nullptr, miner.get_keys().m_account_address, difficulty, height, reward,
                                         {}, seed_height, seed, true))
        return false;
      held = b.tx_hashes;
      b.nonce = 0x4e46;
      b.invalidate_hashes();
      const verdict v = offer(b);
      if (!v.ok || !v.bvc.m_added_to_main_chain)
        return false;
      // Kept as the rig's own, so that a branch can grow on it once it left
      // the main chain.
      const crypto::hash id = cryptonote::get_block_hash_value(b);
      known[id] = parent_of(id);
      return true;
    }

    // The pool's records in the order its store walks them, which the
    // backlog follows.
    std::vector<crypto::hash> store_order()
    {
      std::vector<crypto::hash> ids;
      db().for_all_txpool_txes(
        [&](const crypto::hash &id, const cryptonote::txpool_tx_meta_t &, const cryptonote::blobdata_ref *) {
          ids.push_back(id);
          return true;
        },
        false, cryptonote::relay_category::all);
      return ids;
    }

    std::vector<crypto::hash> backlog_ids()
    {
      std::vector<cryptonote::tx_block_template_backlog_entry> backlog;
      pool().get_block_template_backlog(backlog, true);
      std::vector<crypto::hash> ids;
      for (const auto &e : backlog)
        ids.push_back(e.id);
      return ids;
    }
  };

  TEST_F(nft_template, a_template_leaves_out_what_the_block_check_would_refuse)
  {
    const std::string alice = fakechain_address(), bob = fakechain_address();
    const award_marker carols = genesis_award("GENESIS_0001", fakechain_address(), 5, 9);
    const award_marker daves = genesis_award("GENESIS_0001", fakechain_address(), 5, 9);

    // On the chain first, each in a block of its own; then the pool's, in
    // order. A stored owner record keeps a relayed one out of the pool, and
    // one of a block in the pool but out of the template; two that each fit
    // alone go in, and the template takes only one.
    struct case_t
    {
      const char *name;
      std::vector<purchase_marker> chain_purchases;
      std::vector<award_marker> chain_awards;
      std::vector<purchase_marker> pool_purchases;
      std::vector<award_marker> pool_awards;
      bool relayed_refused;
    };
    const case_t cases[] = {
      {"owned purchase", {founder_purchase("FOUNDER_CROWN_001", alice)}, {},
       {founder_purchase("FOUNDER_CROWN_001", bob)}, {}, true},
      {"awarded award", {}, {carols}, {}, {daves}, true},
      {"two purchases of one id", {}, {},
       {founder_purchase("FOUNDER_CROWN_001", alice), founder_purchase("FOUNDER_CROWN_001", bob)}, {}, false},
      {"two awards of one id", {}, {}, {}, {carols, daves}, false},
      // The signature of an award covers only its marker: anyone can put a
      // copy into a transaction of their own.
      {"a copied award", {}, {carols}, {}, {carols}, true},
    };
    int folder = 0;
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      fresh_chain("row" + std::to_string(folder++));
      std::vector<transaction> on_chain;
      for (const purchase_marker &m : c.chain_purchases)
        on_chain.push_back(buying(m));
      for (const award_marker &m : c.chain_awards)
        on_chain.push_back(awarding(m));
      std::vector<transaction> pooled;
      for (const purchase_marker &m : c.pool_purchases)
        pooled.push_back(buying(m));
      for (const award_marker &m : c.pool_awards)
        pooled.push_back(awarding(m));
      for (const transaction &tx : on_chain)
        ASSERT_TRUE(offer_with(make_block_on_top({tx}), {tx}).bvc.m_added_to_main_chain);

      for (const transaction &tx : pooled)
      {
        EXPECT_EQ(admit(tx, cryptonote::relay_method::fluff), !c.relayed_refused);
        EXPECT_EQ(in_pool(tx), !c.relayed_refused);
        if (c.relayed_refused)
        {
          EXPECT_TRUE(admit(tx, cryptonote::relay_method::block));
          EXPECT_TRUE(in_pool(tx));
        }
      }
      // One of two that compete (the backlog walks the pool in its own
      // order); none that the chain's records already refuse.
      const size_t wanted = c.relayed_refused ? 0 : 1;
      std::vector<crypto::hash> pooled_ids;
      for (const transaction &tx : pooled)
        pooled_ids.push_back(id_of(tx));
      const std::vector<crypto::hash> backlog = backlog_ids();
      EXPECT_EQ(backlog.size(), wanted);
      for (const crypto::hash &id : backlog)
        EXPECT_TRUE(holds(pooled_ids, id));
      std::vector<crypto::hash> held;
      EXPECT_TRUE(mine_template(held));
      EXPECT_EQ(held.size(), wanted);
      for (const crypto::hash &id : held)
        EXPECT_TRUE(holds(pooled_ids, id));
      // What the template left out stays in the pool.
      for (const transaction &tx : pooled)
        EXPECT_NE(in_pool(tx), holds(held, id_of(tx)));
      // And with the chain now holding the id, the next template is empty.
      EXPECT_TRUE(mine_template(held));
      EXPECT_TRUE(held.empty());
    }
  }

  // The check of a relayed transaction's markers reads the store; a read
  // that fails is no verdict, and the transaction stays out until one is.
  TEST_F(nft_template, a_relayed_transaction_whose_marker_check_fails_to_read_is_refused)
  {
    chain_rig_test::hooked_store &store = fresh_hooked_chain("hooked");
    const transaction tx = buying(founder_purchase("FOUNDER_CROWN_001", fakechain_address()));
    store.throwing_records.insert("FOUNDER_CROWN_001");
    cryptonote::tx_verification_context tvc{};
    EXPECT_FALSE(admit(tx, cryptonote::relay_method::fluff, tvc));
    EXPECT_TRUE(tvc.m_verification_failed);
    EXPECT_TRUE(tvc.m_invalid_input);
    EXPECT_FALSE(tvc.m_added_to_pool);
    EXPECT_FALSE(in_pool(tx));
    EXPECT_TRUE(store_order().empty()) << "nothing stored";
    EXPECT_EQ(cryptonote::relay_method::none, tvc.m_relay) << "nothing to pass on";
    EXPECT_TRUE(backlog_ids().empty());

    // Once the record reads again, the same transaction goes in.
    store.throwing_records.clear();
    EXPECT_TRUE(admit(tx, cryptonote::relay_method::fluff));
    EXPECT_TRUE(in_pool(tx));
  }

  // A transaction the template leaves out takes no id with it: its
  // purchase passed, its award did not, and another purchase of that id
  // goes into the block in its place.
  TEST_F(nft_template, a_transaction_left_out_frees_the_id_its_purchase_named)
  {
    fresh_chain("lmdb");
    const award_marker carols = genesis_award("GENESIS_0001", fakechain_address(), 5, 9);
    const transaction on_chain = awarding(carols);
    ASSERT_TRUE(offer_with(make_block_on_top({on_chain}), {on_chain}).bvc.m_added_to_main_chain);

    // Brought back by a block: the pool keeps it, the next block may not
    // hold it. It pays four times the fee, so the template weighs it first.
    // The backlog walks the store's order, by id: a relayed purchase of the
    // same id that the walk reaches after the kept one. Ids are random, and
    // a kept one drawn high would leave almost no relayed one above it, so
    // both are drawn again until the pair falls in that order.
    const auto take_out = [this](const transaction &tx) {
      transaction taken;
      cryptonote::blobdata blob;
      size_t weight = 0;
      uint64_t fee = 0;
      bool was_relayed = false, do_not_relay = false, double_spend_seen = false, pruned = false;
      return pool().take_tx(id_of(tx), taken, blob, weight, fee, was_relayed, do_not_relay, double_spend_seen,
                            pruned);
    };
    transaction kept, relayed;
    for (int attempt = 0;; ++attempt)
    {
      ASSERT_LT(attempt, 40);
      kept = nft_blocks::legacy_tx(chain(), 1, rng, {founder_purchase("FOUNDER_CROWN_001", fakechain_address())},
                                   {carols}, 4 * paying_input);
      ASSERT_TRUE(admit(kept, cryptonote::relay_method::block));
      relayed = buying(founder_purchase("FOUNDER_CROWN_001", fakechain_address()));
      ASSERT_TRUE(admit(relayed, cryptonote::relay_method::fluff));
      const std::vector<crypto::hash> order = store_order();
      ASSERT_EQ(2u, order.size());
      if (order[0] == id_of(kept))
        break;
      ASSERT_TRUE(take_out(kept));
      ASSERT_TRUE(take_out(relayed));
    }

    EXPECT_EQ(backlog_ids(), std::vector<crypto::hash>{id_of(relayed)});
    std::vector<crypto::hash> held;
    ASSERT_TRUE(mine_template(held));
    EXPECT_EQ(held, std::vector<crypto::hash>{id_of(relayed)});
    EXPECT_TRUE(in_pool(kept));
  }

  // A block buys an NFT on one branch, a competing block buys it on another;
  // each switch brings the losing branch's purchase back into the pool, kept
  // by its block, while the winning branch owns the NFT.
  TEST_F(nft_template, across_a_reorganisation_and_back_the_templates_join)
  {
    fresh_chain("lmdb");
    const transaction on_a = buying(founder_purchase("FOUNDER_CROWN_001", fakechain_address()));
    const transaction on_b = buying(founder_purchase("FOUNDER_CROWN_001", fakechain_address()));
    const crypto::hash fork = chain().get_tail_id();
    const uint64_t fork_ts = parent_of(fork).b.timestamp;
    std::vector<crypto::hash> held;

    const made_block a1 = make_block_on_top({on_a});
    ASSERT_TRUE(offer_with(a1, {on_a}).bvc.m_added_to_main_chain);
    // The competing block arrives as an alternative and leaves its purchase
    // in the pool.
    const made_block b1 = make_block(fork, {on_b}, fork_ts + 121);
    verdict v = offer_with(b1, {on_b});
    ASSERT_TRUE(v.ok);
    ASSERT_FALSE(v.bvc.m_added_to_main_chain);
    ASSERT_TRUE(in_pool(on_b));
    ASSERT_TRUE(mine_template(held)) << "on A with B's purchase in the pool";
    EXPECT_TRUE(held.empty());
    const crypto::hash a2 = chain().get_tail_id();

    // B overtakes: A's purchase comes back, B's owns the NFT.
    const made_block b2 = make_block(b1.id);
    ASSERT_TRUE(offer(b2.b).ok);
    const made_block b3 = make_block(b2.id);
    v = offer(b3.b);
    ASSERT_TRUE(v.bvc.m_added_to_main_chain);
    ASSERT_EQ(chain().get_tail_id(), b3.id);
    ASSERT_TRUE(in_pool(on_a));
    ASSERT_FALSE(in_pool(on_b));
    ASSERT_TRUE(mine_template(held)) << "on B with A's purchase back";
    EXPECT_TRUE(held.empty());

    // And A overtakes again, with the roles turned.
    crypto::hash parent = a2;
    for (int i = 0; i < 3; ++i)
    {
      const made_block a = make_block(parent);
      ASSERT_TRUE(offer(a.b).ok) << i;
      parent = a.id;
    }
    ASSERT_EQ(chain().get_tail_id(), parent);
    ASSERT_TRUE(in_pool(on_b));
    ASSERT_FALSE(in_pool(on_a));
    ASSERT_TRUE(mine_template(held)) << "on A again with B's purchase back";
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(in_pool(on_b)) << "kept by its block, it stays";
  }
}
}  // namespace nft_template_test
}
