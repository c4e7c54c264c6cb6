// The miner transaction: how the reward splits into outputs under each
// fork's rules, that every output pays the miner, and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_core/miner_tx.h"

namespace
{
namespace miner_tx_test
{
namespace
{
  // Weight exactly twice the full-reward zone: the penalty takes the whole base
  // reward, so the block pays just its fees and a test picks the reward.
  size_t weight_for_fee_only(uint8_t version) { return 2 * cryptonote::get_min_block_weight(version); }

  // GoogleTest builds a new fixture for each test, so every test pays a freshly generated address.
  // construct_miner_tx receives just the public address; the view secret stays here so that a test
  // can find the outputs again from the miner's side.
  class miner_tx_test : public ::testing::Test
  {
  protected:
    miner_tx_test()
      : logs("*:FATAL,serialization:DEBUG,cn:DEBUG", {"serialization", "cn"})
    {
      crypto::generate_keys(address.m_spend_public_key, spend_sec);
      crypto::generate_keys(address.m_view_public_key, view_sec);
    }

    // Keeps the order of vout, so comparing the result with a literal list checks the order of the
    // outputs as well as their values.
    std::vector<uint64_t> amounts(const cryptonote::transaction &tx)
    {
      std::vector<uint64_t> out;
      for (const cryptonote::tx_out &o : tx.vout)
        out.push_back(o.amount);
      return out;
    }

    // Takes the collected records before searching them, so one call serves one expectation;
    // category and message must both match exactly, not as a substring.
    bool saw(const std::string &category, const std::string &message)
    {
      const auto got = logs.take();
      return std::any_of(got.begin(), got.end(),
                         [&](const common_test::record &r) { return r.category == category && r.message == message; });
    }

    common_test::log_records logs;
    cryptonote::account_public_address address;
    crypto::secret_key spend_sec;
    crypto::secret_key view_sec;
  };
}

TEST_F(miner_tx_test, reward_splits_into_outputs_by_fork_rules)
{
  // One call of construct_miner_tx per row. The median weight passed is 0, so the full-reward zone
  // is the minimum one for the version: a weight of 0 pays the whole base reward, while
  // weight_for_fee_only leaves just the fee. The expected amounts stand in vout order, smallest
  // first.
  struct case_t
  {
    const char *what;
    size_t height;
    uint64_t generated;
    size_t weight;
    uint64_t fee;
    size_t max_outs;
    uint8_t version;
    std::vector<uint64_t> expected;
  };
  // Genesis amount worked through: 17592186044415 loses its nine lowest digits, 186044415, as one
  // dust output, and the remaining digits 2, 9, 5, 7 and 1 give an output each. From version 4 a
  // low limit merges from the small end: 321 with a limit of 2 joins 1 and 20 into 21 and keeps
  // 300. Versions 2 and 3 drop what lies below 10^8, so 1234567891 becomes 1200000000, and
  // 99999999 becomes nothing, which still succeeds with no outputs.
  const case_t cases[] = {
    {"genesis amount, dust of the nine lowest digits", 1, 0, 0, 0, 100, 1,
     {186044415, 2000000000, 90000000000, 500000000000, 7000000000000, 10000000000000}},
    {"height 0 merges whatever the version", 0, 0, 0, 0, 1, 1, {17592186044415}},
    {"version 4: one output per digit", 7, 0, weight_for_fee_only(4), 321, 100, 4, {1, 20, 300}},
    {"version 4: the two smallest merge", 7, 0, weight_for_fee_only(4), 321, 2, 4, {21, 300}},
    {"version 4: all merged", 7, 0, weight_for_fee_only(4), 321, 1, 4, {321}},
    {"version 3 cuts to whole 10^8", 5, 0, weight_for_fee_only(3), 1234567891, 2, 3, {200000000, 1000000000}},
    {"version 2 cuts too", 5, 0, weight_for_fee_only(2), 99999999, 2, 2, {}},
    {"version 4 cuts nothing", 5, 0, weight_for_fee_only(4), 1234567891, 100, 4,
     {1, 90, 800, 7000, 60000, 500000, 4000000, 30000000, 200000000, 1000000000}},
  };
  for (const case_t &c : cases)
  {
    cryptonote::transaction tx;
    ASSERT_TRUE(cryptonote::construct_miner_tx(c.height, 0, c.generated, c.weight, c.fee, address, tx, {},
                                               c.max_outs, c.version))
      << c.what;
    EXPECT_EQ(amounts(tx), c.expected) << c.what;
  }
}

TEST_F(miner_tx_test, every_output_pays_the_miner_with_view_tags_from_version_15)
{
  // The rows sit on both sides of two changes: transaction version 2 begins at block version 4,
  // and view tags begin at 15.
  struct case_t
  {
    uint8_t version;
    uint64_t tx_version;
    bool tagged;
  };
  const case_t cases[] = {{1, 1, false}, {3, 1, false}, {4, 2, false}, {14, 2, false}, {15, 2, true}, {16, 2, true}};
  for (const case_t &c : cases)
  {
    cryptonote::transaction tx;
    const size_t height = 1000;
    // The weight takes away the base reward, so the fee of 987654321 is all there is to pay and
    // the total can be checked exactly. The limit of 100 outputs leaves room for one per digit.
    ASSERT_TRUE(cryptonote::construct_miner_tx(height, 0, 0, weight_for_fee_only(c.version), 987654321, address,
                                               tx, {}, 100, c.version));
    EXPECT_EQ(tx.version, c.tx_version);
    // The outputs stay locked for 60 blocks after the block's own height, here until 1060.
    EXPECT_EQ(tx.unlock_time, height + 60);
    ASSERT_EQ(tx.vin.size(), 1u);
    const auto *gen = boost::get<cryptonote::txin_gen>(&tx.vin[0]);
    ASSERT_NE(gen, nullptr);
    EXPECT_EQ(gen->height, height);

    // The transaction public key travels in extra. Without it the miner could not rebuild the
    // shared secret, hence the stop if it is missing.
    const crypto::public_key R = cryptonote::get_tx_pub_key_from_extra(tx);
    ASSERT_NE(R, crypto::null_pkey);
    crypto::key_derivation derivation;
    // Combining R with the view secret gives the same derivation the builder got from its
    // transaction secret and the view public key, so the check runs as a wallet's scan would.
    ASSERT_TRUE(crypto::generate_key_derivation(R, view_sec, derivation));
    ASSERT_FALSE(tx.vout.empty());
    uint64_t total = 0;
    for (size_t i = 0; i < tx.vout.size(); ++i)
    {
      crypto::public_key expected;
      // The output index enters the one-time key, so outputs of the same address get different
      // keys, and a builder that mixed up positions would fail here.
      ASSERT_TRUE(crypto::derive_public_key(derivation, i, address.m_spend_public_key, expected));
      crypto::public_key got;
      ASSERT_TRUE(cryptonote::get_output_public_key(tx.vout[i], got));
      EXPECT_EQ(got, expected) << "version " << int(c.version) << " output " << i;
      const auto tag = cryptonote::get_output_view_tag(tx.vout[i]);
      // Presence is compared first, so a tag that is missing from version 15 on, or present before
      // it, fails even though the value check below is skipped for an absent tag.
      ASSERT_EQ(static_cast<bool>(tag), c.tagged);
      if (tag)
      {
        crypto::view_tag want;
        crypto::derive_view_tag(derivation, i, want);
        EXPECT_EQ(tag->data, want.data);
      }
      total += tx.vout[i].amount;
    }
    // Versions 2 and 3 round the reward down to a multiple of 10^8: 987654321 becomes 900000000.
    // The other versions in the table pay all of it.
    const uint64_t cut = (c.version == 2 || c.version == 3) ? 900000000 : 987654321;
    EXPECT_EQ(total, cut) << "version " << int(c.version);
  }
}

TEST_F(miner_tx_test, refusals_log_their_reason)
{
  struct case_t
  {
    const char *what;
    size_t height;
    size_t weight;
    uint64_t fee;
    size_t max_outs;
    uint8_t version;
    size_t nonce_size;
    const char *category;
    const char *message;
  };
  // In the first row the reward is cut to 1200000000, which needs two outputs; before version 4
  // nothing is merged to fit, so a limit of 1 is refused. The third row is one unit over the
  // weight at which the reward reaches zero, and the last is one byte over the longest nonce.
  const case_t cases[] = {
    {"limit below the digit count before version 4", 5, weight_for_fee_only(3), 1234567891, 1, 3, 0,
     "serialization", "max_out exceeded"},
    {"limit 0", 5, weight_for_fee_only(4), 0, 0, 4, 0, "serialization", "max_out must be non-zero"},
    {"block above twice the zone", 5, weight_for_fee_only(4) + 1, 0, 1, 4, 0, "serialization",
     "Block is too big"},
    {"nonce of 256 bytes", 5, 0, 0, 1, 4, 256, "cn", "extra nonce could be 255 bytes max"},
  };
  for (const case_t &c : cases)
  {
    // Empties the collector first, so that a message left from an earlier row cannot satisfy this
    // one.
    logs.take();
    cryptonote::transaction tx;
    EXPECT_FALSE(cryptonote::construct_miner_tx(c.height, 0, 0, c.weight, c.fee, address, tx,
                                                std::string(c.nonce_size, 'n'), c.max_outs, c.version))
      << c.what;
    EXPECT_TRUE(saw(c.category, c.message)) << c.what;
  }
}

TEST_F(miner_tx_test, extra_holds_the_key_and_a_nonce_of_up_to_255_bytes)
{
  cryptonote::transaction tx;
  const std::string nonce(255, '\x07');
  // At version 1 nothing is merged, so the limit must cover every part of the reward; the first
  // test's split of the full base reward has six, well under 11.
  ASSERT_TRUE(cryptonote::construct_miner_tx(3, 0, 0, 0, 0, address, tx, nonce, 11, 1));
  std::vector<cryptonote::tx_extra_field> fields;
  ASSERT_TRUE(cryptonote::parse_tx_extra(tx.extra, fields));
  // Exactly two fields, key first and nonce second: the nonce must come back as one whole field,
  // with no padding or leftover bytes parsed as a third.
  ASSERT_EQ(fields.size(), 2u);
  ASSERT_NE(boost::get<cryptonote::tx_extra_pub_key>(&fields[0]), nullptr);
  const auto *n = boost::get<cryptonote::tx_extra_nonce>(&fields[1]);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->nonce, nonce);
}

TEST_F(miner_tx_test, each_call_draws_a_new_transaction_key)
{
  cryptonote::transaction a, b;
  ASSERT_TRUE(cryptonote::construct_miner_tx(9, 0, 0, 0, 0, address, a, {}, 11, 1));
  ASSERT_TRUE(cryptonote::construct_miner_tx(9, 0, 0, 0, 0, address, b, {}, 11, 1));
  // Equal arguments give equal amounts, so the differences checked below come from the transaction
  // key alone.
  EXPECT_EQ(amounts(a), amounts(b));
  EXPECT_NE(cryptonote::get_tx_pub_key_from_extra(a), cryptonote::get_tx_pub_key_from_extra(b));
  crypto::public_key ka, kb;
  ASSERT_TRUE(cryptonote::get_output_public_key(a.vout[0], ka));
  ASSERT_TRUE(cryptonote::get_output_public_key(b.vout[0], kb));
  // Both outputs have index 0 and the same address, so their one-time keys can differ just through
  // the transaction key.
  EXPECT_NE(ka, kb);
}

TEST(miner_reward_decomposition, zero_and_the_largest_reward)
{
  EXPECT_TRUE(cryptonote::decompose_miner_reward(0, 0).empty());
  EXPECT_TRUE(cryptonote::decompose_miner_reward(0, 2000000000).empty());
  // 18446744073709551615: twenty digits, two of them zero, the last chunk 10^19.
  const std::vector<uint64_t> got = cryptonote::decompose_miner_reward(UINT64_MAX, 0);
  ASSERT_EQ(got.size(), 18u);
  // 10^19 is the largest power of ten that fits in 64 bits. A split that went on to multiply by
  // ten once more before using the top digit would wrap and lose this chunk.
  EXPECT_EQ(got.back(), 10000000000000000000ull);
  uint64_t sum = 0;
  for (uint64_t a : got)
    sum += a;
  EXPECT_EQ(sum, UINT64_MAX);
}
}  // namespace miner_tx_test
}
