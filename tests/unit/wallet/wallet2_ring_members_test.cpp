// The gate every decoy passes on its way into a ring.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"

namespace wallet2_ring_members_test
{
namespace
{
  using ring_t = std::vector<tools::wallet2::get_outs_entry>;

  // Gives seed times the base point. The scalar is read little-endian, so seed 3 in byte 0 is the
  // number 3. Different small seeds give different points, all inside the prime-order subgroup.
  rct::key point_of(std::uint8_t seed)
  {
    // The empty braces zero the other 31 bytes, without which the scalar would hold leftover
    // memory.
    rct::key scalar{};
    scalar.bytes[0] = seed;
    return rct::scalarmultBaseKey(scalar);
  }

  // (0, -1): the point of order 2, outside the prime-order subgroup.
  rct::key torsion_point()
  {
    rct::key k;
    // The encoding is the y coordinate in little-endian order. With p = 2^255 - 19, y = -1 is
    // 2^255 - 20, that is 0xec, thirty bytes of 0xff, then 0x7f. The top bit is the sign of x and
    // stays clear because x is 0.
    std::memset(k.bytes, 0xff, sizeof(k.bytes));
    k.bytes[0] = 0xec;
    k.bytes[31] = 0x7f;
    return k;
  }
}

TEST(wallet2_ring_members, a_decoy_enters_the_last_ring_only_when_it_passes_every_check)
{
  const std::unique_ptr<tools::wallet2> w(new tools::wallet2(cryptonote::TESTNET, 1, true));
  const crypto::public_key key = rct::rct2pk(point_of(3));
  const rct::key mask = point_of(4);
  const crypto::public_key other_key = rct::rct2pk(point_of(5));
  const crypto::public_key bad_key = rct::rct2pk(torsion_point());
  const rct::key bad_mask = torsion_point();
  const uint64_t real = 7;

  // The first row passes, and the later rows alter it to reach a refusal or to show where a check
  // stops applying.
  struct case_t
  {
    const char *name;
    std::vector<ring_t> outs;
    std::unordered_set<crypto::public_key> cache;
    uint64_t index;
    crypto::public_key key;
    rct::key mask;
    bool unlocked;
    bool added;
  } cases[] = {
    {"unlocked, new, in the subgroup", {{{real, other_key, mask}}}, {}, 9, key, mask, true, true},
    {"locked", {{{real, other_key, mask}}}, {}, 9, key, mask, false, false},
    {"the real index", {{{real, other_key, mask}}}, {}, real, key, mask, true, false},
    {"no ring at all", {}, {}, 9, key, mask, true, false},
    {"the same triple first in the last ring", {{{9, key, mask}, {real, other_key, mask}}}, {}, 9, key, mask, true,
     false},
    {"the same triple last in the last ring", {{{real, other_key, mask}, {9, key, mask}}}, {}, 9, key, mask, true,
     false},
    // Only the last ring counts: the same triple in an earlier one is no repeat.
    {"the same triple in an earlier ring", {{{9, key, mask}}, {{real, other_key, mask}}}, {}, 9, key, mask, true,
     true},
    {"the same key at another index", {{{real, other_key, mask}, {10, key, mask}}}, {}, 9, key, mask, true, true},
    {"a key outside the main subgroup", {{{real, other_key, mask}}}, {}, 9, bad_key, mask, true, false},
    {"a commitment outside the main subgroup", {{{real, other_key, mask}}}, {}, 9, key, bad_mask, true, false},
    // A point already in the cache is not tested again.
    {"a cached key", {{{real, other_key, mask}}}, {bad_key}, 9, bad_key, mask, true, true},
    {"a cached commitment", {{{real, other_key, mask}}}, {rct::rct2pk(bad_mask)}, 9, key, bad_mask, true, true},
  };
  for (case_t &c : cases)
  {
    // The call works on the rings and the cache in place, so both are copied first to have
    // something to compare with.
    const std::vector<ring_t> before = c.outs;
    const std::unordered_set<crypto::public_key> cache_before = c.cache;
    const bool added = w->tx_add_fake_output(c.outs, c.index, c.key, c.mask, real, c.unlocked, c.cache);
    EXPECT_EQ(c.added, added) << c.name;
    // A refusal must leave the rings untouched, and a success must append one entry to the last
    // ring. The row without rings expects a refusal, so back() is not reached on an empty list.
    std::vector<ring_t> expected = before;
    if (c.added)
      expected.back().push_back(tools::wallet2::get_outs_entry{c.index, c.key, c.mask});
    EXPECT_EQ(expected, c.outs) << c.name;
    // After a success both points must be in the cache, whether they were tested in this call or
    // cached before it.
    if (c.added)
    {
      EXPECT_TRUE(c.cache.count(c.key)) << c.name;
      EXPECT_TRUE(c.cache.count(rct::rct2pk(c.mask))) << c.name;
    }
    // A point that failed the test never enters the cache.
    for (const crypto::public_key &bad : {bad_key, rct::rct2pk(bad_mask)})
      EXPECT_EQ(cache_before.count(bad), c.cache.count(bad)) << c.name;
  }
}

}  // namespace wallet2_ring_members_test
