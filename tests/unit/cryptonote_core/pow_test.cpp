// The block proof-of-work hash: which slow hash each major version selects,
// and where RandomX takes its seed from.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/rx-slow-hash.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"
#include "cryptonote_core/pow.h"

namespace
{
namespace pow_test
{
namespace
{
  // A chain of made-up block ids that records which heights were asked for.
  class table_chain : public cryptonote::i_pending_block_ids
  {
  public:
    // Writes the height into the first eight bytes, lowest byte first, so each height has its own
    // id: 2048 sets byte 1 to 8. The fixed last byte keeps the id of height 0 apart from a
    // value-initialized hash, which the test without a seed compares against.
    crypto::hash get_pending_block_id_by_height(uint64_t height) const override
    {
      asked.push_back(height);
      crypto::hash h{};
      for (size_t i = 0; i < 8; ++i)
        h.data[i] = static_cast<uint8_t>((height >> (8 * i)) & 0xff);
      h.data[31] = 0x5a;
      return h;
    }
    // Mutable because the overridden getter is const. Direct calls from a test are recorded too,
    // so it has to be cleared before each measured call.
    mutable std::vector<uint64_t> asked;
  };

  // Expected value for the CryptoNight versions: the test names the variant itself, so the
  // selection in get_block_longhash is checked against an independent choice.
  crypto::hash cn_direct(const std::string &blob, int variant, uint64_t height)
  {
    crypto::hash h;
    crypto::cn_slow_hash(blob.data(), blob.size(), h, variant, height);
    return h;
  }

  // The same for RandomX, with the seed given outright instead of being looked up.
  crypto::hash rx_direct(const crypto::hash &seed, const std::string &blob)
  {
    crypto::hash h;
    rx_slow_hash(reinterpret_cast<const char *>(seed.data), blob.data(), blob.size(), reinterpret_cast<char *>(h.data));
    return h;
  }

  cryptonote::block sample_block(uint8_t major_version)
  {
    const cryptonote::network_config &cfg = cryptonote::get_config(cryptonote::MAINNET);
    cryptonote::block b;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a block.
    EXPECT_TRUE(cryptonote::generate_genesis_block(b, cfg.genesis_tx, cfg.genesis_nonce));
    b.major_version = major_version;
    b.timestamp = 1700000000;
    // The two fields above changed after the block was generated, so any hash cached in it would
    // describe the old contents.
    b.invalidate_hashes();
    return b;
  }
}

TEST(block_longhash, major_versions_select_their_cryptonight_variant)
{
  struct case_t
  {
    int major_version;
    int variant;
  };
  // Versions up to 6 use variant 0; from 7 to 11 the variant is the version minus 6, so 10 gives
  // 4.
  const case_t cases[] = {{1, 0}, {2, 0}, {6, 0}, {7, 1}, {8, 2}, {9, 3}, {10, 4}, {11, 5}};
  const std::string blob(76, '\x42');
  const uint64_t height = 1234567;
  for (const case_t &c : cases)
  {
    crypto::hash got;
    // No chain is needed here, since these versions take no seed.
    ASSERT_TRUE(cryptonote::get_block_longhash(nullptr, blob, got, height, c.major_version, nullptr));
    EXPECT_EQ(got, cn_direct(blob, c.variant, height)) << "major version " << c.major_version;
  }
  // The random-math variants feed the height into the program; 8 does not.
  crypto::hash a, b;
  cryptonote::get_block_longhash(nullptr, blob, a, 1000, 10, nullptr);
  cryptonote::get_block_longhash(nullptr, blob, b, 1001, 10, nullptr);
  EXPECT_NE(a, b);
  cryptonote::get_block_longhash(nullptr, blob, a, 1000, 8, nullptr);
  cryptonote::get_block_longhash(nullptr, blob, b, 1001, 8, nullptr);
  EXPECT_EQ(a, b);
}

TEST(block_longhash, variant_1_needs_43_bytes)
{
  crypto::hash h;
  try
  {
    cryptonote::get_block_longhash(nullptr, std::string(42, 'x'), h, 0, 7, nullptr);
    // FAIL records the failure and returns instead of throwing, so the handler below cannot
    // swallow it.
    FAIL() << "42 bytes were hashed";
  }
  catch (const std::logic_error &e)
  {
    EXPECT_STREQ(e.what(), "Cryptonight variant 1 is undefined for inputs of less than 43 bytes");
  }
  EXPECT_NO_THROW(cryptonote::get_block_longhash(nullptr, std::string(43, 'x'), h, 0, 7, nullptr));
  EXPECT_EQ(h, cn_direct(std::string(43, 'x'), 1, 0));
}

TEST(block_longhash, randomx_seed_comes_from_the_chain_at_the_seed_height)
{
  struct case_t
  {
    uint64_t height;
    uint64_t seed_height;
  };
  // The seed height moves in steps of 2048 and a new seed block comes into use 65 blocks after its
  // own height: 2113 is the first height to use 2048, 2112 still uses 0, and 4160 is the last
  // before 4096 takes over.
  const case_t cases[] = {{2112, 0}, {2113, 2048}, {4160, 2048}};
  const std::string blob(76, '\x17');
  table_chain chain;
  for (const case_t &c : cases)
  {
    chain.asked.clear();
    crypto::hash got;
    ASSERT_TRUE(cryptonote::get_block_longhash(&chain, blob, got, c.height, 12, nullptr));
    // Must come before the direct hash below, whose own lookup adds another height to the list.
    // Comparing the whole vector also proves the chain was asked exactly once.
    ASSERT_EQ(chain.asked, std::vector<uint64_t>{c.seed_height}) << "height " << c.height;
    EXPECT_EQ(got, rx_direct(chain.get_pending_block_id_by_height(c.seed_height), blob)) << "height " << c.height;
  }
}

TEST(block_longhash, given_seed_wins_and_no_seed_means_zero)
{
  const std::string blob(76, '\x33');
  crypto::hash given{};
  given.data[0] = 1;
  table_chain chain;
  crypto::hash got;
  // At height 5000 the chain would have been asked for a seed; the given one must replace that
  // lookup, not merely override its result.
  ASSERT_TRUE(cryptonote::get_block_longhash(&chain, blob, got, 5000, 13, &given));
  EXPECT_TRUE(chain.asked.empty());
  EXPECT_EQ(got, rx_direct(given, blob));

  // With neither chain nor seed the call still succeeds and hashes with a value-initialized seed.
  ASSERT_TRUE(cryptonote::get_block_longhash(nullptr, blob, got, 5000, 16, nullptr));
  EXPECT_EQ(got, rx_direct(crypto::hash{}, blob));
}

TEST(block_longhash, block_forms_hash_the_hashing_blob)
{
  // Major version 7 selects variant 1, which gives the direct hash below its variant number.
  const cryptonote::block b = sample_block(7);
  const std::string blob = cryptonote::get_block_hashing_blob(b);
  crypto::hash one, many;
  ASSERT_TRUE(cryptonote::get_block_longhash(nullptr, b, one, 77, nullptr, 0));
  ASSERT_TRUE(cryptonote::get_block_longhash(nullptr, b, many, 77, nullptr, 8));
  EXPECT_EQ(one, many);
  EXPECT_EQ(one, cn_direct(blob, 1, 77));
  // The last argument, 0, 8 and 3 across these calls, must not change the hash, and the returning
  // form must agree with the filling one.
  EXPECT_EQ(cryptonote::compute_block_longhash(nullptr, b, 77, nullptr, 3), one);
}

TEST(block_longhash, with_seed_is_randomx_even_for_version_1)
{
  // Through get_block_longhash version 1 would select CryptoNight variant 0; the seeded form
  // ignores the version and goes straight to RandomX.
  const cryptonote::block b = sample_block(1);
  crypto::hash seed{};
  seed.data[5] = 9;
  crypto::hash got;
  cryptonote::get_block_longhash_with_seed(b, got, seed);
  EXPECT_EQ(got, rx_direct(seed, cryptonote::get_block_hashing_blob(b)));
}
}  // namespace pow_test
}
