// The compiled-in block hashes: which blobs the chain takes, and how many
// offered block ids one group hash vouches for, over a real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../blockchain_db/synthetic_chain.h"
#include "../common/log_records.h"
#include "chain_test_rig.h"
#include "crypto/hash.h"
#include "hex.h"

namespace cryptonote
{
  // Declared and left incomplete: it is a template argument that picks the access specialization
  // below, and no object of it is made.
  struct block_hashes_tag;

  // Both accessors return references to the chain's own vectors, so a test can plant or clear
  // entries as well as read them.
  template <>
  struct blockchain_test_access<block_hashes_tag>
  {
    // One pair per group of G heights: the hash of the group's ids first, the hash of its weights
    // second.
    static std::vector<std::pair<crypto::hash, crypto::hash>> &hash_of_hashes(Blockchain &bc)
    {
      return bc.m_blocks_hash_of_hashes;
    }
    // One pair per height: the expected id and weight, filled in when a group hash matches. A null
    // id or a weight of 0 means that half is not recorded yet.
    static std::vector<std::pair<crypto::hash, uint64_t>> &hash_check(Blockchain &bc) { return bc.m_blocks_hash_check; }
  };
}

namespace
{
namespace blockchain_block_hashes_test
{
namespace
{
  using namespace cryptonote;
  using access = blockchain_test_access<block_hashes_tag>;
  using bytes = std::vector<unsigned char>;

  // Heights per group. The tests below rely on it being 512: group 0 is heights 0 to 511, group 1
  // is 512 to 1023.
  constexpr uint64_t G = Blockchain::HASH_OF_HASHES_STEP;

  // Version 2 miner transactions and no transfers: the cheapest blocks the
  // store takes.
  const db_test::chain_shape miners_only{0, 99999, 99999, 1, 2, 0};

  // Writes the low byte first, so a count of 2 becomes the bytes 2, 0, 0, 0.
  void put_u32(bytes &b, uint32_t v)
  {
    for (int i = 0; i < 4; ++i)
      b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }

  void put_hash(bytes &b, const crypto::hash &h) { b.insert(b.end(), h.data, h.data + sizeof(h.data)); }

  // The group hashes written out by hand, independently of the chain's code:
  // ids concatenated, weights as u64 little-endian concatenated.
  crypto::hash ids_hash(const std::vector<crypto::hash> &ids, size_t from)
  {
    // Reads G entries starting at `from` with no bounds check, so ids must reach at least from +
    // G.
    bytes b;
    for (size_t i = from; i < from + G; ++i)
      put_hash(b, ids[i]);
    return crypto::cn_fast_hash(b.data(), b.size());
  }

  crypto::hash weights_hash(const std::vector<uint64_t> &weights, size_t from)
  {
    // Eight bytes per weight, low byte first, so the digest does not depend on the host's byte
    // order. A group is 512 * 8 = 4096 bytes.
    bytes b;
    for (size_t i = from; i < from + G; ++i)
      for (int k = 0; k < 8; ++k)
        b.push_back(static_cast<unsigned char>(weights[i] >> (8 * k)));
    return crypto::cn_fast_hash(b.data(), b.size());
  }

  // Takes one draw from the generator per byte, so adding or dropping a call shifts the ids and
  // weights drawn after it.
  crypto::hash random_hash(std::mt19937_64 &rng)
  {
    crypto::hash h;
    for (unsigned char &c : h.data)
      c = static_cast<unsigned char>(rng());
    return h;
  }

  std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // Compares whole messages: a text that merely contains m does not count.
  bool has(const std::vector<std::string> &messages, const std::string &m)
  {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  }

  class block_hashes : public chain_test::chain_rig
  {
  protected:
    // A store of `stored` blocks, and the ids and weights of a chain of
    // `total` heights whose first `stored` are the store's.
    void make_heights(uint64_t stored, uint64_t total, network_type nettype = TESTNET)
    {
      make_chain({}, nettype);
      // With no stored blocks the rig's store is left as make_chain set it up, and the ids and
      // weights are all made up.
      if (stored)
      {
        const std::vector<db_test::chain_block> blocks = db_test::make_chain(stored, miners_only);
        db().batch_start(blocks.size(), 0);
        for (const db_test::chain_block &cb : blocks)
          db_test::add_chain_block(db(), cb);
        db().batch_stop();
      }
      ids.clear();
      weights.clear();
      // A fixed seed gives the same made-up ids and weights on each run.
      std::mt19937_64 rng(7);
      for (uint64_t h = 0; h < total; ++h)
      {
        ids.push_back(h < stored ? db().get_block_hash_from_height(h) : random_hash(rng));
        // A made-up weight lies between 1000 and 100999. It must not be 0, because
        // recorded_heights reads a weight of 0 as not recorded.
        weights.push_back(h < stored ? db().get_block_weight(h) : 1000 + rng() % 100000);
      }
    }

    // The blob of `groups` groups over the chain's ids and weights.
    bytes blob_of(uint32_t groups) const
    {
      // Layout: the group count as four bytes, then 64 bytes per group, ids hash before weights
      // hash. One group gives 4 + 64 = 68 bytes, two give 132. ids and weights must already cover
      // groups * G heights.
      bytes b;
      put_u32(b, groups);
      for (uint32_t g = 0; g < groups; ++g)
      {
        put_hash(b, ids_hash(ids, g * G));
        put_hash(b, weights_hash(weights, g * G));
      }
      return b;
    }

    // The span handed to the chain points into `blob` and is not a copy, so the blob has to live
    // through the call. The network argument is ignored here.
    void load(const bytes &blob)
    {
      chain().load_compiled_in_block_hashes(
          [&blob](network_type) { return larch::span<const unsigned char>(blob.data(), blob.size()); });
    }

    // Loads a list of `groups` groups, whatever the chain's height.
    void set_list(uint32_t groups)
    {
      // Writes the chain's members directly, so none of the loader's checks on size, digest or
      // height run and the pool is not touched.
      access::hash_of_hashes(chain()).clear();
      for (uint32_t g = 0; g < groups; ++g)
        access::hash_of_hashes(chain()).emplace_back(ids_hash(ids, g * G), weights_hash(weights, g * G));
      // Resets each height to unrecorded as well as sizing the table, which lets a test call
      // set_list again to start its next case afresh.
      access::hash_check(chain()).assign(groups * G, {crypto::null_hash, 0});
    }

    // Copies the ids of heights from to from + count - 1. The range must lie inside ids, since the
    // iterators are not checked.
    std::vector<crypto::hash> offered(uint64_t from, uint64_t count) const
    {
      return std::vector<crypto::hash>(ids.begin() + from, ids.begin() + from + count);
    }
    std::vector<uint64_t> offered_weights(uint64_t from, uint64_t count) const
    {
      return std::vector<uint64_t>(weights.begin() + from, weights.begin() + from + count);
    }

    // The heights whose expected id (and weight) have been recorded.
    std::vector<uint64_t> recorded_heights(bool weight)
    {
      // Heights come out in ascending order, so the result can be compared directly with range().
      std::vector<uint64_t> out;
      const auto &check = access::hash_check(chain());
      for (uint64_t h = 0; h < check.size(); ++h)
        if (weight ? check[h].second != 0 : check[h].first != crypto::null_hash)
          out.push_back(h);
      return out;
    }

    // The end is excluded: range(0, G) is heights 0 to 511.
    static std::vector<uint64_t> range(uint64_t from, uint64_t to)
    {
      std::vector<uint64_t> out;
      for (uint64_t h = from; h < to; ++h)
        out.push_back(h);
      return out;
    }

    // Indexed by height, in step with weights. The list of group hashes and the offered runs are
    // both cut from these two, so they match unless a test alters one.
    std::vector<crypto::hash> ids;
    std::vector<uint64_t> weights;
  };

  TEST_F(block_hashes, blobs_the_loader_takes_or_refuses)
  {
    // Nothing is stored, so no list is refused for reaching no further than the chain. Two groups
    // of ids are needed for blob_of(2).
    make_heights(0, 2 * G);
    const bytes one_group = blob_of(1);
    ASSERT_EQ(68u, one_group.size());
    bytes longer = one_group;
    longer.push_back(0);
    bytes count_too_high = one_group;
    // Raises the low byte of the count from 1 to 2: the blob now announces 132 bytes but still
    // holds 68.
    count_too_high[0] = 2;
    bytes too_large;
    // One more than the largest count below. It is refused by its own limit, with a different
    // message from a size mismatch, though the byte count is wrong here too.
    put_u32(too_large, 134217728);
    too_large.resize(68);
    bytes largest_count;
    // Passes the limit, then fails on size: at 64 bytes a group it would need more than 8 GB, and
    // 68 bytes are given.
    put_u32(largest_count, 134217727);
    largest_count.resize(68);

    // `groups` is how many groups should end up loaded. A null `error` means that no complaint is
    // expected, which holds for accepted and for silently ignored blobs.
    struct case_t
    {
      const char *name;
      bytes blob;
      size_t groups;
      const char *error;
    };
    const case_t cases[] = {
        {"four bytes are ignored silently", bytes{1, 0, 0, 0}, 0, nullptr},
        {"fewer than four bytes too", bytes{1, 0}, 0, nullptr},
        {"68 bytes with N = 1 load one group", one_group, 1, nullptr},
        {"two groups", blob_of(2), 2, nullptr},
        {"one byte too many", longer, 0, "Failed to load hashes - unexpected data size"},
        {"a count the bytes do not hold", count_too_high, 0, "Failed to load hashes - unexpected data size"},
        {"the largest count, short bytes", largest_count, 0, "Failed to load hashes - unexpected data size"},
        {"a count above the limit", too_large, 0, "Block hash data is too large"},
    };
    for (const case_t &c : cases)
    {
      // A new chain per case, so that a list loaded by one case cannot satisfy the next. The ids
      // from make_heights stay in the fixture.
      make_chain();
      // Reset before load, because the pool check further down asks whether this one load made any
      // calls.
      chain_test::recorded_pool().reset();
      common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
      load(c.blob);
      const std::vector<std::string> messages = logs.messages("blockchain");
      EXPECT_EQ(c.groups, access::hash_of_hashes(chain()).size()) << c.name;
      ASSERT_EQ(c.groups * G, access::hash_check(chain()).size()) << c.name;
      for (size_t g = 0; g < c.groups; ++g)
        EXPECT_EQ(ids_hash(ids, g * G), access::hash_of_hashes(chain())[g].first) << c.name;
      // Loading sizes the per-height table but records nothing in it; that is left to
      // prevalidate_block_hashes.
      EXPECT_EQ(0u, recorded_heights(false).size() + recorded_heights(true).size()) << c.name;
      // This line is logged before the blob is judged, so refused and ignored blobs produce it
      // too.
      EXPECT_TRUE(has(messages, "Loading precomputed blocks (" + std::to_string(c.blob.size()) + " bytes)")) << c.name;
      EXPECT_EQ(c.groups != 0, has(messages, std::to_string(c.groups) + " block hashes loaded")) << c.name;
      if (c.error)
      {
        EXPECT_TRUE(has(messages, c.error)) << c.name;
      }
      else if (!c.groups)
      {
        // An ignored blob leaves just the loading message, with no error and no count of loaded
        // groups.
        EXPECT_EQ(1u, messages.size()) << c.name;
      }
      // A refused blob leaves the pool alone.
      EXPECT_EQ(c.groups != 0, !chain_test::recorded_pool().calls.empty()) << c.name;
      EXPECT_EQ(c.groups != 0, chain().is_within_compiled_block_hash_area(0)) << c.name;
    }
  }

  TEST_F(block_hashes, nothing_is_asked_without_a_callback_a_blob_or_fast_sync)
  {
    make_heights(0, G);
    const bytes blob = blob_of(1);
    common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});

    // First an empty callback, then one that returns an empty span. Neither gets as far as the
    // loading message.
    chain().load_compiled_in_block_hashes(GetCheckpointsCallback());
    chain().load_compiled_in_block_hashes([](network_type) { return larch::span<const unsigned char>(); });
    EXPECT_TRUE(logs.messages("blockchain").empty());

    int asked = 0;
    // The final false turns fast sync off. It has to be set before the load, and then the callback
    // is not even called, although its blob would be accepted.
    chain().set_sync_options(4, true, 1, db_async, false);
    chain().load_compiled_in_block_hashes([&](network_type) {
      ++asked;
      return larch::span<const unsigned char>(blob.data(), blob.size());
    });
    EXPECT_EQ(0, asked);
    EXPECT_TRUE(access::hash_of_hashes(chain()).empty());
    EXPECT_TRUE(chain_test::recorded_pool().calls.empty());
  }

  TEST_F(block_hashes, the_callback_is_asked_for_the_chains_network)
  {
    make_heights(0, G, STAGENET);
    const bytes blob = blob_of(1);
    std::vector<network_type> asked;
    chain().load_compiled_in_block_hashes([&](network_type n) {
      asked.push_back(n);
      return larch::span<const unsigned char>(blob.data(), blob.size());
    });
    // Comparing the whole vector checks the network and also that the callback ran exactly once.
    EXPECT_EQ(std::vector<network_type>{STAGENET}, asked);
    // No digest is checked off the main network.
    EXPECT_EQ(1u, access::hash_of_hashes(chain()).size());
  }

  TEST_F(block_hashes, a_list_that_reaches_no_further_than_the_chain_is_not_loaded)
  {
    make_heights(2 * G, 3 * G);
    // Two groups cover heights 0 to 1023, which is just what a store of height 1024 already holds,
    // so that list adds nothing.
    ASSERT_EQ(1024u, db().height());
    {
      common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
      load(blob_of(2));
      EXPECT_TRUE(access::hash_of_hashes(chain()).empty());
      EXPECT_TRUE(access::hash_check(chain()).empty());
      // Having nothing to add is not an error: no complaint follows the loading message.
      EXPECT_EQ(std::vector<std::string>{"Loading precomputed blocks (132 bytes)"}, logs.messages("blockchain"));
      EXPECT_TRUE(chain_test::recorded_pool().calls.empty());
    }
    // A third group reaches height 1536, past the chain. The list is then kept whole, including
    // the two groups the chain already has.
    load(blob_of(3));
    EXPECT_EQ(3u, access::hash_of_hashes(chain()).size());
    EXPECT_EQ(3 * G, access::hash_check(chain()).size());
  }

  TEST_F(block_hashes, the_main_network_takes_only_the_blob_of_the_expected_digest)
  {
    make_heights(0, G, MAINNET);
    const std::string digest = "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119";
    {
      common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
      // The blob is well formed and would load on another network; the digest alone turns it away.
      load(blob_of(1));
      EXPECT_TRUE(access::hash_of_hashes(chain()).empty());
      const std::vector<std::string> messages = logs.messages("blockchain");
      EXPECT_TRUE(has(messages, "Block hash data does not match expected hash"));
      EXPECT_FALSE(has(messages, "1 block hashes loaded"));
      EXPECT_TRUE(chain_test::recorded_pool().calls.empty());
    }
    {
      // The digest is that of a group count of 0, which loads nothing.
      common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
      // Passes the digest check, as the computed and expected values in the message agree, and
      // still leaves the list empty.
      load(bytes{0, 0, 0, 0});
      EXPECT_EQ((std::vector<std::string>{"Loading precomputed blocks (4 bytes)",
                                          "precomputed blocks hash: <" + digest + ">, expected " + digest}),
                logs.messages("blockchain"));
      EXPECT_TRUE(access::hash_of_hashes(chain()).empty());
    }
  }

  TEST_F(block_hashes, loading_empties_the_pool_under_its_lock)
  {
    make_heights(0, G);
    std::mt19937_64 rng(3);
    std::vector<crypto::hash> pool_ids;
    for (int i = 0; i < 3; ++i)
    {
      const transaction tx = db_test::parsed(db_test::v1_transfer(rng, 2)).first;
      chain_test::recorded_pool().transactions.push_back(tx);
      pool_ids.push_back(get_transaction_hash(tx));
    }
    load(blob_of(1));
    // The exact sequence matters: the pool is listed once and emptied in listing order, with both
    // steps between lock and unlock.
    const std::vector<std::string> expected = {
        "lock", "get_transactions all", "take_tx " + hex(pool_ids[0]), "take_tx " + hex(pool_ids[1]),
        "take_tx " + hex(pool_ids[2]), "unlock"};
    EXPECT_EQ(expected, chain_test::recorded_pool().calls);
    EXPECT_EQ(pool_ids, chain_test::recorded_pool().taken);
  }

  TEST_F(block_hashes, runs_that_complete_no_group_are_taken_unhashed)
  {
    make_heights(0, 3 * G);
    set_list(2);
    // Heights 0 to 510, one short of completing group 0, so there is nothing to compare with a
    // group hash.
    std::vector<crypto::hash> wrong = offered(0, 511);
    // A null id that hashing would expose. The full count returned shows that the run was not
    // hashed.
    wrong[5] = crypto::null_hash;
    EXPECT_EQ(511u, chain().prevalidate_block_hashes(0, wrong, {}));
    EXPECT_EQ(100u, chain().prevalidate_block_hashes(300, offered(300, 100), {}));
    EXPECT_TRUE(recorded_heights(false).empty());
    // At the list's end or past it, and once the expectations are freed.
    EXPECT_EQ(7u, chain().prevalidate_block_hashes(2 * G, offered(2 * G, 7), {}));
    access::hash_check(chain()).clear();
    // The run now completes group 0 with the null id still in it. It is counted in full because
    // the per-height table is empty.
    wrong.push_back(ids[511]);
    EXPECT_EQ(512u, chain().prevalidate_block_hashes(0, wrong, {}));
  }

  TEST_F(block_hashes, a_group_that_matches_records_its_ids_and_weights)
  {
    make_heights(0, 3 * G);
    struct case_t
    {
      const char *name;
      bool with_weights;
    };
    for (const case_t c : {case_t{"ids only", false}, case_t{"ids and weights", true}})
    {
      // Clears what the previous case recorded, so the ids-only case and the weights case do not
      // affect each other.
      set_list(2);
      const std::vector<uint64_t> w = c.with_weights ? offered_weights(0, G) : std::vector<uint64_t>{};
      EXPECT_EQ(512u, chain().prevalidate_block_hashes(0, offered(0, G), w)) << c.name;
      EXPECT_EQ(range(0, G), recorded_heights(false)) << c.name;
      EXPECT_EQ(c.with_weights ? range(0, G) : std::vector<uint64_t>{}, recorded_heights(true)) << c.name;
      for (uint64_t h = 0; h < G; ++h)
      {
        EXPECT_EQ(ids[h], access::hash_check(chain())[h].first);
        if (c.with_weights)
        {
          EXPECT_EQ(weights[h], access::hash_check(chain())[h].second);
        }
      }
      // Both groups, and the run past the list's end counts in full.
      const std::vector<uint64_t> w2 = c.with_weights ? offered_weights(0, 3 * G - 5) : std::vector<uint64_t>{};
      // 1531 blocks: groups 0 and 1 are checked and the last 507 lie past the list. Group 0 was
      // recorded by the call above, and offering the same ids again agrees with it.
      EXPECT_EQ(3 * G - 5, chain().prevalidate_block_hashes(0, offered(0, 3 * G - 5), w2)) << c.name;
      EXPECT_EQ(range(0, 2 * G), recorded_heights(false)) << c.name;
    }
  }

  TEST_F(block_hashes, a_group_that_does_not_match_vouches_for_nothing_of_it)
  {
    make_heights(0, 2 * G);
    set_list(2);
    common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});

    std::vector<crypto::hash> wrong_id = offered(0, 2 * G);
    // Height 515, in group 1. Group 0 still matches, so the answer is its 512 blocks and group 1
    // records nothing.
    wrong_id[G + 3] = crypto::null_hash;
    EXPECT_EQ(512u, chain().prevalidate_block_hashes(0, wrong_id, {}));
    EXPECT_EQ(range(0, G), recorded_heights(false));
    EXPECT_TRUE(has(logs.messages("blockchain"), "invalid hash for blocks 512 - 1023"));

    std::vector<uint64_t> wrong_weight = offered_weights(0, 2 * G);
    // The ids are right, but one weight off by one is enough to fail group 0. Group 1 matches, yet
    // it is neither counted nor recorded after that failure.
    wrong_weight[2] += 1;
    EXPECT_EQ(0u, chain().prevalidate_block_hashes(0, offered(0, 2 * G), wrong_weight));
    EXPECT_TRUE(has(logs.messages("blockchain"), "invalid hash for blocks 0 - 511"));
    EXPECT_TRUE(recorded_heights(true).empty());
  }

  TEST_F(block_hashes, a_run_that_connects_to_the_chain_is_completed_from_it)
  {
    make_heights(100, 2 * G);
    set_list(2);
    common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
    // The run starts at 100, right where the store ends, so the store supplies heights 0 to 99 and
    // 100 + 412 fills group 0. The answer counts the offered 412, while all 512 heights are
    // recorded.
    EXPECT_EQ(412u, chain().prevalidate_block_hashes(100, offered(100, 412), offered_weights(100, 412)));
    EXPECT_EQ(range(0, G), recorded_heights(false));
    EXPECT_EQ(range(0, G), recorded_heights(true));
    const std::vector<std::string> messages = logs.messages("blockchain");
    EXPECT_TRUE(has(messages, "Blocks 100 - 511 start at 0 and end at 0"));
    EXPECT_TRUE(has(messages, "usable: 412 / 412"));

    // A first group that fails leaves the count below zero.
    std::vector<crypto::hash> wrong = offered(100, 412);
    wrong[0] = crypto::null_hash;
    EXPECT_EQ(0u, chain().prevalidate_block_hashes(100, wrong, {}));
    EXPECT_TRUE(has(logs.messages("blockchain"), "usable is negative"));
  }

  TEST_F(block_hashes, a_run_that_does_not_connect_skips_to_the_next_group)
  {
    make_heights(300, 3 * G);
    set_list(3);
    // Group 1 cannot be checked from 600 on; a wrong entry for it shows it
    // is never hashed.
    access::hash_of_hashes(chain())[1].first = crypto::null_hash;
    // The store ends at 300, so heights 512 to 599 are missing and group 1 cannot be completed.
    // Its remaining 1024 - 600 = 424 ids are counted without a check.
    EXPECT_EQ(424u, chain().prevalidate_block_hashes(600, offered(600, 424), {}));
    EXPECT_TRUE(recorded_heights(false).empty());

    std::vector<crypto::hash> run = offered(600, 3 * G - 600);
    run[0] = crypto::null_hash;  // among the 424 skipped
    // 936 blocks: 424 skipped plus the 512 of group 2, which is whole in the run and gets hashed
    // and recorded.
    EXPECT_EQ(3 * G - 600, chain().prevalidate_block_hashes(600, run, offered_weights(600, 3 * G - 600)));
    EXPECT_EQ(range(2 * G, 3 * G), recorded_heights(false));
    EXPECT_EQ(range(2 * G, 3 * G), recorded_heights(true));
  }

  TEST_F(block_hashes, inconsistent_input_or_records_answer_zero)
  {
    make_heights(0, G);
    set_list(1);
    {
      common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
      EXPECT_EQ(0u, chain().prevalidate_block_hashes(0, offered(0, G), offered_weights(0, G - 1)));
      // Height 1024 is past the one-group list, where a run would otherwise count in full. The
      // answer of 0 shows that the size check comes first.
      EXPECT_EQ(0u, chain().prevalidate_block_hashes(2 * G, offered(0, 3), {1}));
      EXPECT_EQ((std::vector<std::string>{"Unexpected weights size", "Unexpected weights size"}),
                logs.messages("blockchain"));
    }
    struct case_t
    {
      const char *name;
      std::pair<crypto::hash, uint64_t> recorded;
      bool with_weights;
    };
    // Both entries go in at height 7. The first holds the id of height 0; the second holds the
    // right id with a weight one too high, which shows up only if weights are offered.
    const case_t cases[] = {
        {"another id recorded", {ids[0], 0}, false},
        {"another weight recorded", {ids[7], weights[7] + 1}, true},
    };
    for (const case_t &c : cases)
    {
      set_list(1);
      access::hash_check(chain())[7] = c.recorded;
      common_test::log_records logs("*:WARNING,blockchain:DEBUG", {"blockchain"});
      // The group hash matches here; the disagreement with the entry planted at height 7 is what
      // makes the answer 0.
      EXPECT_EQ(0u, chain().prevalidate_block_hashes(0, offered(0, G),
                                                     c.with_weights ? offered_weights(0, G) : std::vector<uint64_t>{}))
          << c.name;
      EXPECT_TRUE(has(logs.messages("blockchain"), "Consistency failure in m_blocks_hash_check construction")) << c.name;
    }
    // A weight recorded earlier and an id not yet recorded agree.
    set_list(1);
    // An unrecorded id is not a conflict, and the recorded weight equals the offered one, so the
    // group counts in full.
    access::hash_check(chain())[7] = {crypto::null_hash, weights[7]};
    EXPECT_EQ(512u, chain().prevalidate_block_hashes(0, offered(0, G), offered_weights(0, G)));
  }
}
}  // namespace blockchain_block_hashes_test
}
