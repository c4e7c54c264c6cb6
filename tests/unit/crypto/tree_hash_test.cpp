/*
 * Checks crypto::tree_hash against roots worked out separately with cn_fast_hash. The leaves are
 * hashes of one-byte seeds, so the input is the same in each run. Counts one to nine are compared
 * with trees written out by hand, larger counts with a level built by formula and then folded in
 * pairs. A call with no hashes has to end the process with exit code 1.
 */
#include <string.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "key_test_util.h"

namespace
{
namespace tree_hash_test
{
namespace
{
  // Parent of two nodes: the hash of the 64 bytes left || right. Swapping the arguments changes
  // the value, so the expected trees also pin the order of the children.
  crypto::hash H(const crypto::hash &left, const crypto::hash &right)
  {
    unsigned char both[64];
    memcpy(both, left.data, 32);
    memcpy(both + 32, right.data, 32);
    return crypto::cn_fast_hash(both, sizeof(both));
  }

  std::vector<crypto::hash> leaves(size_t n)
  {
    std::vector<crypto::hash> h(n);
    for (size_t i = 0; i < n; ++i)
    {
      // The seed is one byte and wraps at 256: with 257 leaves, leaf 256 equals leaf 0. Both sides
      // of the comparison read the same vector.
      const unsigned char seed = static_cast<unsigned char>(i);
      h[i] = crypto::cn_fast_hash(&seed, 1);
    }
    return h;
  }
}

TEST(tree_hash, shapes_for_one_to_nine_leaves_follow_the_consensus_tree)
{
  using leaves_t = std::vector<crypto::hash>;
  struct case_t
  {
    size_t count;
    std::function<crypto::hash(const leaves_t &)> root;
  };
  // Counts that are not powers of two carry their leading leaves up a level
  // unchanged and pair only the trailing ones at the bottom.
  const case_t cases[] = {
    {1, [](const leaves_t &h) { return h[0]; }},
    {2, [](const leaves_t &h) { return H(h[0], h[1]); }},
    {3, [](const leaves_t &h) { return H(h[0], H(h[1], h[2])); }},
    {4, [](const leaves_t &h) { return H(H(h[0], h[1]), H(h[2], h[3])); }},
    {5, [](const leaves_t &h) { return H(H(h[0], h[1]), H(h[2], H(h[3], h[4]))); }},
    {6, [](const leaves_t &h) { return H(H(h[0], h[1]), H(H(h[2], h[3]), H(h[4], h[5]))); }},
    {7, [](const leaves_t &h) { return H(H(h[0], H(h[1], h[2])), H(H(h[3], h[4]), H(h[5], h[6]))); }},
    {8,
     [](const leaves_t &h) {
       return H(H(H(h[0], h[1]), H(h[2], h[3])), H(H(h[4], h[5]), H(h[6], h[7])));
     }},
    {9,
     [](const leaves_t &h) {
       return H(H(H(h[0], h[1]), H(h[2], h[3])), H(H(h[4], h[5]), H(h[6], H(h[7], h[8]))));
     }},
  };
  for (const case_t &c : cases)
  {
    const leaves_t h = leaves(c.count);
    crypto::hash root;
    crypto::tree_hash(h.data(), h.size(), root);
    EXPECT_EQ(key_test::to_hex(c.root(h)), key_test::to_hex(root)) << c.count << " leaves";
  }
}

TEST(tree_hash, larger_counts_agree_with_recursive_definition)
{
  // The same shape stated recursively: a power-of-two count is a complete tree;
  // otherwise the first 2*cnt - count leaves sit one level up beside the pairs.
  std::function<crypto::hash(const std::vector<crypto::hash> &)> complete =
    [&](const std::vector<crypto::hash> &level) {
      if (level.size() == 1)
        return level[0];
      std::vector<crypto::hash> up;
      // Needs an even size, or level[i + 1] would read past the end; a power of two stays even
      // until one node is left.
      for (size_t i = 0; i < level.size(); i += 2)
        up.push_back(H(level[i], level[i + 1]));
      return complete(up);
    };
  for (size_t count : {10, 15, 16, 17, 31, 33, 100, 257})
  {
    const std::vector<crypto::hash> h = leaves(count);
    // Ends as the largest power of two strictly below count: 8 for 10, also 8 for 16, and 256 for
    // 257.
    size_t cnt = 1;
    while (cnt * 2 < count)
      cnt *= 2;
    // For count 10, cnt is 8: leaves 0 to 5 are carried up and 6 to 9 form two pairs, which gives
    // 8 nodes. For 16 nothing is carried and 8 pairs are made.
    std::vector<crypto::hash> level(h.begin(), h.begin() + (2 * cnt - count));
    for (size_t i = 2 * cnt - count; i < count; i += 2)
      level.push_back(H(h[i], h[i + 1]));
    crypto::hash root;
    crypto::tree_hash(h.data(), h.size(), root);
    EXPECT_EQ(key_test::to_hex(complete(level)), key_test::to_hex(root)) << count << " leaves";
  }
}

TEST(tree_hash_death, no_hashes_is_a_programming_error)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      crypto::hash root;
      crypto::tree_hash(nullptr, 0, root);
    },
    ::testing::ExitedWithCode(1), "tree_hash of no hashes");
}
}  // namespace tree_hash_test
}
