// Random transactions of every version and RingCT type through the binary
// form and back, and through the JSON dump.

#include <gtest/gtest.h>

#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "tx_samples.h"

namespace
{
namespace tx_roundtrip_test
{
namespace
{
  // The ASSERT macros return from this helper alone, so a transaction that will not serialise or
  // parse ends its own checks while the calling loop goes on. `what` is what ties a failure to its
  // seed, round and type.
  void expect_round_trip(const cryptonote::transaction &tx, const std::string &what)
  {
    cryptonote::blobdata blob;
    ASSERT_TRUE(cryptonote::tx_to_blob(tx, blob)) << what;
    cryptonote::transaction back;
    ASSERT_TRUE(tx_samples::parse(blob, back)) << what;
    EXPECT_EQ(cryptonote::tx_to_blob(back), blob) << what;
    // The parsed object must carry the same two sizes as its source, which equal blobs alone would
    // not show.
    EXPECT_EQ(back.prefix_size.load(), tx.prefix_size.load()) << what;
    EXPECT_EQ(back.unprunable_size.load(), tx.unprunable_size.load()) << what;
    EXPECT_EQ(cryptonote::get_transaction_hash(back), cryptonote::get_transaction_hash(tx)) << what;

    // The two dumps are compared with each other, so the test does not pin the JSON layout.
    const std::string json = cryptonote::obj_to_json_str(tx);
    EXPECT_FALSE(json.empty()) << what;
    EXPECT_EQ(cryptonote::obj_to_json_str(back), json) << what;
  }
}

TEST(tx_roundtrip, random_transactions_of_every_version_and_type)
{
  // A fixed seed repeats the same transactions on each run, and `tag` puts it into the failure
  // text.
  const uint64_t seed = 20261215;
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 20; ++round)
  {
    const std::string tag = "seed " + std::to_string(seed) + " round " + std::to_string(round);
    // This gives 1 to 3 inputs, 1 to 4 outputs and rings of 1 to 16 members.
    const size_t inputs = 1 + rng() % 3, outputs = 1 + rng() % 4, ring = 1 + rng() % 16;
    expect_round_trip(tx_samples::random_v1(rng, inputs, outputs, ring), tag + " v1");
    expect_round_trip(tx_samples::random_coinbase(rng, 1), tag + " v1 coinbase");
    expect_round_trip(tx_samples::random_coinbase(rng, 2), tag + " v2 coinbase");
    for (uint8_t type = 0; type <= 6; ++type)
    {
      // The full type is tried with one input, the others with the drawn count.
      const size_t n = type == rct::rct_type_full ? 1 : inputs;
      expect_round_trip(tx_samples::random_v2(rng, type, n, outputs, ring),
                        tag + " v2 type " + std::to_string(type));
    }
  }
}

TEST(tx_roundtrip, every_truncation_of_a_valid_blob_is_refused)
{
  std::mt19937_64 rng(77);
  for (uint8_t type = 1; type <= 6; ++type)
  {
    const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx_samples::random_v2(rng, type, 1, 2, 3));
    // Lengths run from 0 to size - 1, so empty input is tried and the whole blob is not.
    for (size_t len = 0; len < blob.size(); ++len)
    {
      cryptonote::transaction tx;
      EXPECT_FALSE(tx_samples::parse(blob.substr(0, len), tx)) << int(type) << " " << len;
    }
  }
}
}  // namespace tx_roundtrip_test
}
