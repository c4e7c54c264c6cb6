// The nonce search over a given block.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "cryptonote_basic/miner.h"

namespace
{
namespace miner_test_file
{
namespace
{
  // A hash that meets any difficulty (all zero) at the chosen nonce and no
  // difficulty above 1 (all 0xff) elsewhere.
  struct scripted_hash
  {
    uint32_t winning_nonce;
    // Nonces in the order they were hashed, with the thread argument of the same call at the same
    // index in threads. Neither vector is locked, so the calls must come one at a time.
    std::vector<uint32_t> tried;
    std::vector<unsigned int> threads;

    // The returned function points back to this object, which has to outlive it.
    cryptonote::miner::block_hash_function fn()
    {
      return [this](const cryptonote::block &b, uint64_t, const crypto::hash *, unsigned int t, crypto::hash &out) {
        tried.push_back(b.nonce);
        threads.push_back(t);
        out = crypto::hash{};
        // A hash passes when hash * difficulty stays below 2^256. All 0xff bytes still pass at
        // difficulty 1 but overflow from 2 upwards.
        if (b.nonce != winning_nonce)
          for (auto &c : out.data)
            c = 0xff;
        return true;
      };
    }
  };
}

// Starting at 5 with 7 winning, the nonces 5, 6 and 7 are hashed, hence three calls. Starting at
// 0xFFFFFFFD, only that nonce and 0xFFFFFFFE are hashed: the search ends on 0xFFFFFFFF without
// trying it, even though it would win.
TEST(miner_find_nonce, searches_upwards_from_the_current_nonce)
{
  struct case_t
  {
    const char *what;
    uint32_t start;
    uint32_t winning;
    uint64_t difficulty;
    bool found;
    uint32_t final_nonce;
    size_t hashes;
  };
  const case_t cases[] = {
    {"difficulty 1 takes the first nonce", 10000, 0, 1, true, 10000, 1},
    {"found after three tries", 5, 7, 50, true, 7, 3},
    {"exhausted nonce is not tried", 0xFFFFFFFF, 0, 1, false, 0xFFFFFFFF, 0},
    {"stops before 0xFFFFFFFF", 0xFFFFFFFD, 0xFFFFFFFF, 50, false, 0xFFFFFFFF, 2},
  };
  for (const case_t &c : cases)
  {
    scripted_hash h{c.winning, {}, {}};
    cryptonote::block b;
    b.nonce = c.start;
    // Set beforehand to show that the search clears it, even when no nonce is left to try; a
    // cached hash would not match a changed nonce.
    b.hash_valid = true;
    EXPECT_EQ(cryptonote::miner::find_nonce(h.fn(), b, c.difficulty, 0, nullptr), c.found) << c.what;
    EXPECT_EQ(b.nonce, c.final_nonce) << c.what;
    EXPECT_EQ(h.tried.size(), c.hashes) << c.what;
    EXPECT_FALSE(b.hash_valid) << c.what;
  }
}

// The boundary lies between 100, where each call gets thread argument 0, and 101, where it is
// above 0.
TEST(miner_find_nonce, small_difficulties_hash_on_no_extra_threads)
{
  scripted_hash h{3, {}, {}};
  cryptonote::block b;
  ASSERT_TRUE(cryptonote::miner::find_nonce(h.fn(), b, 100, 0, nullptr));
  for (unsigned int t : h.threads)
    EXPECT_EQ(t, 0u);
  h = scripted_hash{0, {}, {}};
  // The search only goes upwards, so from the nonce 3 found above it would never reach the new
  // winning nonce 0.
  b.nonce = 0;
  ASSERT_TRUE(cryptonote::miner::find_nonce(h.fn(), b, 101, 0, nullptr));
  ASSERT_EQ(h.threads.size(), 1u);
  EXPECT_GT(h.threads[0], 0u);
}

// The exception comes from calling an empty std::function, and find_nonce lets it through to the
// caller.
TEST(miner_find_nonce, empty_function_throws)
{
  cryptonote::block b;
  EXPECT_THROW(cryptonote::miner::find_nonce({}, b, 1, 0, nullptr), std::bad_function_call);
}
}  // namespace miner_test_file
}
