// Stored transactions by id: what each lookup appends for found and missing
// ids, on a whole and on a pruned store, and what a failing read leaves.
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "../common/log_records.h"
#include "../cryptonote_core/tx_checks_chain.h"
#include "chain_rig.h"
#include "common/pruning.h"
#include "cryptonote_basic/block_utils.h"
#include "hooked_store.h"

namespace
{
namespace tx_lookup_test
{
namespace
{
  using chain_rig_test::chain_rig;
  using chain_rig_test::hooked_store;
  using cryptonote::blobdata;
  using cryptonote::transaction;
  using split_entry = std::tuple<crypto::hash, blobdata, crypto::hash, blobdata>;

  class tx_lookup : public chain_rig
  {
  protected:
    tx_lookup() : logs("*:WARNING,blockchain:DEBUG", {"blockchain", "default"}) {}

    // A version-1 and a version-2 transaction stored in one block, under a
    // few blocks of padding (the pruned test needs many more).
    void SetUp() override
    {
      chain_rig::SetUp();
      store = &chain_rig_test::attach_hooked_chain(*this, {{1, 0, 0}}, (root / "lmdb").string());
      v1 = db_test::parsed(db_test::v1_transfer(rng, 2)).first;
      v2 = ringct_tx();
      v1_id = cryptonote::get_transaction_hash(v1);
      v2_id = cryptonote::get_transaction_hash(v2);
      tx_checks_chain::block_writer blocks(db(), 1);
      blocks.add({v1, v2});
      blocks.add({}, 2);
      logs.take();
    }

    // A RingCT transaction whose output keys and commitments are points.
    transaction ringct_tx()
    {
      std::vector<rct::ctkey> outputs(2);
      for (rct::ctkey &k : outputs)
      {
        k.dest = std::get<1>(rct::skpkGen());
        k.mask = std::get<1>(rct::skpkGen());
      }
      return db_test::parsed(tx_checks_chain::members_tx(rng, outputs)).first;
    }

    static crypto::hash unknown(char c)
    {
      crypto::hash h;
      memset(h.data, c, sizeof(h.data));
      return h;
    }

    static blobdata blob_of(const transaction &tx) { return cryptonote::tx_to_blob(tx); }

    split_entry split_of(const transaction &tx, bool with_prunable = true) const
    {
      // The pruned part is the blob up to the end of the RingCT base, as
      // the parser measured it.
      const blobdata whole = blob_of(tx);
      transaction parsed;
      EXPECT_TRUE(cryptonote::parse_and_validate_tx_from_blob(whole, parsed));
      const blobdata pruned = whole.substr(0, parsed.unprunable_size.load());
      // A version-1 transaction's signatures are its prunable part, but it
      // has no prunable hash.
      return split_entry{cryptonote::get_transaction_hash(tx), pruned,
                         tx.version == 1 ? crypto::null_hash : cryptonote::get_transaction_prunable_hash(tx),
                         with_prunable ? whole.substr(pruned.size()) : blobdata()};
    }

    hooked_store *store = nullptr;
    transaction v1, v2;
    crypto::hash v1_id, v2_id;
    common_test::log_records logs;
  };

  TEST_F(tx_lookup, found_ids_are_appended_in_order_and_missing_ones_listed)
  {
    const crypto::hash a = unknown('a'), b = unknown('b');
    struct case_t
    {
      const char *what;
      std::vector<crypto::hash> ids;
      std::vector<crypto::hash> found, missed;
    };
    const case_t cases[] = {
      {"no ids", {}, {}, {}},
      {"none stored", {a, b, a}, {}, {a, b, a}},
      {"stored and missing mixed", {b, v2_id, a, v1_id}, {v2_id, v1_id}, {b, a}},
      {"one id twice", {v1_id, v1_id}, {v1_id, v1_id}, {}},
    };
    const transaction earlier = db_test::v1_transfer(rng, 1);
    const crypto::hash earlier_missed = unknown('z');
    for (const case_t &c : cases)
    {
      for (bool pruned : {false, true})
      {
        // Both append after what the caller's lists already hold.
        std::vector<transaction> txs = {earlier};
        std::vector<crypto::hash> missed = {earlier_missed};
        ASSERT_TRUE(chain().get_transactions(c.ids, txs, missed, pruned)) << c.what;
        // A pruned transaction cannot be hashed whole: its prefix tells.
        std::vector<crypto::hash> found, expected;
        for (size_t i = 1; i < txs.size(); ++i)
          found.push_back(cryptonote::get_transaction_prefix_hash(txs[i]));
        for (const crypto::hash &id : c.found)
          expected.push_back(cryptonote::get_transaction_prefix_hash(id == v1_id ? v1 : v2));
        EXPECT_EQ(found, expected) << c.what << " pruned " << pruned;
        std::vector<crypto::hash> expected_missed = {earlier_missed};
        expected_missed.insert(expected_missed.end(), c.missed.begin(), c.missed.end());
        EXPECT_EQ(missed, expected_missed) << c.what;
        EXPECT_EQ(cryptonote::get_transaction_prefix_hash(txs[0]), cryptonote::get_transaction_prefix_hash(earlier));
      }

      std::vector<split_entry> split = {split_of(v1)};
      std::vector<crypto::hash> missed = {earlier_missed};
      ASSERT_TRUE(chain().get_split_transactions_blobs(c.ids, split, missed)) << c.what;
      std::vector<split_entry> expected = {split_of(v1)};
      for (const crypto::hash &id : c.found)
        expected.push_back(split_of(id == v1_id ? v1 : v2));
      EXPECT_EQ(split, expected) << c.what;
      std::vector<crypto::hash> expected_missed = {earlier_missed};
      expected_missed.insert(expected_missed.end(), c.missed.begin(), c.missed.end());
      EXPECT_EQ(missed, expected_missed) << c.what;
    }
  }

  TEST_F(tx_lookup, whole_and_pruned_transactions_are_parsed_from_their_own_blobs)
  {
    std::vector<transaction> whole, pruned;
    std::vector<crypto::hash> missed;
    ASSERT_TRUE(chain().get_transactions({v1_id, v2_id}, whole, missed, false));
    ASSERT_TRUE(chain().get_transactions({v1_id, v2_id}, pruned, missed, true));
    ASSERT_EQ(whole.size(), 2u);
    ASSERT_EQ(pruned.size(), 2u);
    EXPECT_EQ(blob_of(whole[0]), blob_of(v1));
    EXPECT_EQ(blob_of(whole[1]), blob_of(v2));
    EXPECT_FALSE(whole[1].pruned);
    // Pruned: the prefix and the RingCT base only.
    EXPECT_TRUE(pruned[1].pruned);
    EXPECT_EQ(pruned[1].rct_signatures.type, v2.rct_signatures.type);
    EXPECT_TRUE(pruned[1].rct_signatures.p.bulletproofs_plus.empty());
    EXPECT_EQ(cryptonote::get_transaction_prefix_hash(pruned[1]), cryptonote::get_transaction_prefix_hash(v2));
    EXPECT_TRUE(missed.empty());

    // No fallback: without its pruned blob a transaction is missed by the
    // pruned lookup even though its whole blob is there.
    store->no_pruned_blob.insert(v2_id);
    pruned.clear();
    ASSERT_TRUE(chain().get_transactions({v2_id, v1_id}, pruned, missed, true));
    EXPECT_EQ(missed, std::vector<crypto::hash>{v2_id});
    ASSERT_EQ(pruned.size(), 1u);
    whole.clear();
    missed.clear();
    ASSERT_TRUE(chain().get_transactions({v2_id}, whole, missed, false));
    EXPECT_EQ(whole.size(), 1u);
    EXPECT_TRUE(missed.empty());
  }

  TEST_F(tx_lookup, a_version_1_transaction_has_a_zero_prunable_hash_without_asking_the_store)
  {
    std::vector<split_entry> split;
    std::vector<crypto::hash> missed;
    store->prunable_hash_reads = 0;
    ASSERT_TRUE(chain().get_split_transactions_blobs({v1_id}, split, missed));
    EXPECT_EQ(store->prunable_hash_reads, 0u);
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(std::get<2>(split[0]), crypto::null_hash);
    EXPECT_EQ(split[0], split_of(v1));

    ASSERT_TRUE(chain().get_split_transactions_blobs({v2_id}, split, missed));
    EXPECT_EQ(store->prunable_hash_reads, 1u);
  }

  TEST_F(tx_lookup, a_failed_read_ends_the_lookup_with_what_came_before_it)
  {
    const crypto::hash a = unknown('a');
    const std::string v2_hex = "<" + larch::to_hex::string(larch::as_byte_span(v2_id)) + ">";

    // A blob that does not parse: its transaction is not left in the list.
    store->replaced_blobs[v2_id] = "\x02\x00garbage";
    for (bool pruned : {false, true})
    {
      std::vector<transaction> txs;
      std::vector<crypto::hash> missed;
      logs.take();
      EXPECT_FALSE(chain().get_transactions({v1_id, a, v2_id, v1_id}, txs, missed, pruned));
      ASSERT_EQ(txs.size(), 1u) << pruned;
      EXPECT_EQ(cryptonote::get_transaction_prefix_hash(txs[0]), cryptonote::get_transaction_prefix_hash(v1));
      EXPECT_EQ(missed, std::vector<crypto::hash>{a});
      EXPECT_EQ(logs.messages("blockchain"), std::vector<std::string>{"Invalid transaction"});
    }
    store->replaced_blobs.clear();

    // A version-2 transaction without its prunable hash: its tuple stays,
    // with a zero hash.
    store->no_prunable_hash.insert(v2_id);
    {
      std::vector<split_entry> split;
      std::vector<crypto::hash> missed;
      logs.take();
      EXPECT_FALSE(chain().get_split_transactions_blobs({v1_id, a, v2_id, v1_id}, split, missed));
      split_entry partial = split_of(v2);
      std::get<2>(partial) = crypto::null_hash;
      std::get<3>(partial).clear();
      EXPECT_EQ(split, (std::vector<split_entry>{split_of(v1), partial}));
      EXPECT_EQ(missed, std::vector<crypto::hash>{a});
      const std::vector<std::string> lines = logs.messages("blockchain");
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Prunable data hash not found for " + v2_hex), lines.end());
    }
    store->no_prunable_hash.clear();

    // A throwing store: false, the results so far kept, the chain lock free.
    store->throwing.insert(v2_id);
    std::vector<transaction> txs;
    std::vector<split_entry> split;
    std::vector<crypto::hash> missed;
    EXPECT_FALSE(chain().get_transactions({v1_id, a, v2_id, v1_id}, txs, missed, false));
    EXPECT_EQ(txs.size(), 1u);
    EXPECT_FALSE(chain().get_split_transactions_blobs({v1_id, v2_id}, split, missed));
    EXPECT_EQ(split.size(), 1u);
    EXPECT_EQ(missed, std::vector<crypto::hash>{a});
    auto other = std::async(std::launch::async, [this] { return chain().get_current_blockchain_height(); });
    EXPECT_EQ(other.get(), db().height());
  }

  TEST_F(tx_lookup, a_pruned_store_answers_the_split_lookup_without_prunable_blobs)
  {
    // Past the never-pruned tip: stripe 1 of 8 keeps heights below 4096, so
    // a block at 4200 loses its prunable data.
    tx_checks_chain::block_writer padding(db(), 1);
    padding.add({}, 4200 - db().height());
    const transaction old_v2 = ringct_tx();
    const crypto::hash old_id = cryptonote::get_transaction_hash(old_v2);
    padding.add({old_v2});
    padding.add({}, tools::PRUNING_TIP_BLOCKS + 10);
    ASSERT_TRUE(chain().prune_blockchain(tools::make_pruning_seed(1, tools::PRUNING_LOG_STRIPES)));

    std::vector<split_entry> split;
    std::vector<crypto::hash> missed;
    ASSERT_TRUE(chain().get_split_transactions_blobs({old_id, v1_id}, split, missed));
    EXPECT_EQ(split, (std::vector<split_entry>{split_of(old_v2, false), split_of(v1)}));
    EXPECT_TRUE(missed.empty());

    // The whole lookup cannot rebuild it; the pruned one still parses it.
    std::vector<transaction> txs;
    ASSERT_TRUE(chain().get_transactions({old_id}, txs, missed, true));
    EXPECT_EQ(txs.size(), 1u);
    ASSERT_TRUE(chain().get_transactions({old_id}, txs, missed, false));
    EXPECT_EQ(missed, std::vector<crypto::hash>{old_id});
  }
}
}  // namespace tx_lookup_test
}
