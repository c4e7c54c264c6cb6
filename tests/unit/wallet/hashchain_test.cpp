// The chain of scanned block hashes: heights, the genesis hash, trimming,
// the repair operations and its binary form.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "serialization/serialization.h"
#include "wallet/wallet2.h"

namespace hashchain_test
{
namespace
{
  crypto::hash hash_of(unsigned char b)
  {
    crypto::hash h;
    memset(&h, b, sizeof(h));
    return h;
  }

  // A chain whose first kept hash is at `offset`, holding hashes of bytes
  // offset, offset + 1, ... for `count` blocks.
  tools::hashchain chain_at(uint64_t offset, size_t count, unsigned char genesis = 0xee)
  {
    tools::hashchain c;
    c.m_offset = offset;
    c.m_genesis = hash_of(genesis);
    for (size_t i = 0; i < count; ++i)
      c.push_back(hash_of(static_cast<unsigned char>(offset + i)));
    return c;
  }

  std::vector<crypto::hash> kept(const tools::hashchain &c)
  {
    return std::vector<crypto::hash>(c.m_blockchain.begin(), c.m_blockchain.end());
  }
}

TEST(hashchain, first_hash_of_a_new_chain_is_the_genesis)
{
  tools::hashchain c;
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.genesis(), crypto::null_hash);
  c.push_back(hash_of(1));
  c.push_back(hash_of(2));
  EXPECT_EQ(c.genesis(), hash_of(1));
  EXPECT_EQ(c.size(), 2u);
  EXPECT_FALSE(c.empty());

  // A chain that starts above block 0 has its genesis from elsewhere.
  tools::hashchain later;
  later.m_offset = 5;
  later.push_back(hash_of(5));
  EXPECT_EQ(later.genesis(), crypto::null_hash);
  EXPECT_EQ(later.size(), 6u);
}

TEST(hashchain, heights_map_onto_kept_hashes)
{
  const tools::hashchain c = chain_at(10, 5);
  EXPECT_EQ(c.size(), 15u);
  EXPECT_EQ(c.offset(), 10u);
  for (size_t h = 0; h < 20; ++h)
  {
    EXPECT_EQ(c.is_in_bounds(h), h >= 10 && h <= 14) << h;
    if (c.is_in_bounds(h))
    {
      EXPECT_EQ(c[h], hash_of(static_cast<unsigned char>(h))) << h;
    }
  }
}

TEST(hashchain, trim_drops_old_hashes_but_keeps_the_newest)
{
  struct case_t
  {
    uint64_t offset;
    size_t count;
    size_t height;
    uint64_t offset_after;
    size_t kept_after;
  } cases[] = {
      {10, 5, 9, 10, 5},   // below the offset: nothing
      {10, 5, 10, 10, 5},  // at the offset: nothing
      {10, 5, 12, 12, 3},  // two dropped
      {10, 5, 14, 14, 1},  // down to the newest
      {10, 5, 100, 14, 1}, // never past the newest
      {10, 1, 100, 10, 1}, // a single hash stays
      {0, 0, 5, 0, 0},     // nothing to drop
  };
  for (const case_t &c : cases)
  {
    tools::hashchain chain = chain_at(c.offset, c.count);
    const crypto::hash genesis = chain.genesis();
    chain.trim(c.height);
    EXPECT_EQ(chain.offset(), c.offset_after) << c.height;
    EXPECT_EQ(chain.m_blockchain.size(), c.kept_after) << c.height;
    EXPECT_EQ(chain.size(), c.offset + c.count) << "trimming never changes the height";
    EXPECT_EQ(chain.genesis(), genesis);
    if (c.kept_after > 0)
    {
      EXPECT_EQ(chain[chain.size() - 1], hash_of(static_cast<unsigned char>(c.offset + c.count - 1)));
    }
  }
}

TEST(hashchain, clear_crop_refill_and_empty)
{
  tools::hashchain c = chain_at(0, 6);
  EXPECT_EQ(c.genesis(), hash_of(0));

  c.crop(4);
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(kept(c).back(), hash_of(3));

  c.trim(3);
  EXPECT_EQ(c.offset(), 3u);
  c.crop(3);
  EXPECT_EQ(c.size(), 3u) << "crop to the offset leaves no hash";
  EXPECT_TRUE(c.m_blockchain.empty());
  EXPECT_FALSE(c.empty()) << "a chain with an offset still covers blocks";

  // The repair of a chain that lost all its hashes: the last one comes
  // back, one below the old offset.
  c.refill(hash_of(2));
  EXPECT_EQ(c.offset(), 2u);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2], hash_of(2));

  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.offset(), 0u);
  EXPECT_EQ(c.genesis(), hash_of(0)) << "clear keeps the genesis";
  // After a clear the next hash pushed is block 0's again.
  c.push_back(hash_of(9));
  EXPECT_EQ(c.genesis(), hash_of(9));
}

TEST(hashchain, copies_are_independent)
{
  tools::hashchain a = chain_at(3, 2);
  tools::hashchain b = a;
  b.push_back(hash_of(7));
  b.m_genesis = hash_of(1);
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(a.genesis(), hash_of(0xee));
  a = b;
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(kept(a), kept(b));
}

TEST(hashchain, binary_form)
{
  const auto bytes = [](std::initializer_list<int> l) {
    std::string s;
    for (int b : l)
      s.push_back(static_cast<char>(b));
    return s;
  };
  struct case_t
  {
    const char *what;
    tools::hashchain chain;
    std::string expected;
  } cases[] = {
      {"empty", tools::hashchain(), bytes({0, 0}) + std::string(32, '\0') + bytes({0})},
      {"offset 300, two hashes", chain_at(300, 2, 0x11),
       bytes({0, 0xac, 0x02}) + std::string(32, '\x11') + bytes({2}) + std::string(32, '\x2c') +
           std::string(32, '\x2d')},
  };
  for (const case_t &c : cases)
  {
    std::string blob;
    ASSERT_TRUE(serialization::to_binary(c.chain, blob)) << c.what;
    EXPECT_EQ(blob, c.expected) << c.what;

    tools::hashchain back;
    ASSERT_TRUE(serialization::from_binary(blob, back)) << c.what;
    EXPECT_EQ(back.offset(), c.chain.offset()) << c.what;
    EXPECT_EQ(back.genesis(), c.chain.genesis()) << c.what;
    EXPECT_EQ(kept(back), kept(c.chain)) << c.what;

    // Any version is taken.
    std::string other_version = blob;
    other_version[0] = '\x05';
    tools::hashchain v5;
    ASSERT_TRUE(serialization::from_binary(other_version, v5)) << c.what;
    EXPECT_EQ(kept(v5), kept(c.chain)) << c.what;

    for (size_t n = 0; n < blob.size(); ++n)
    {
      tools::hashchain cut;
      EXPECT_FALSE(serialization::from_binary(blob.substr(0, n), cut)) << c.what << " cut to " << n;
    }
  }
}

}  // namespace hashchain_test
