/*
 * Checks the two forms of tx_sanity_check, which turns down transactions whose rings repeat too
 * many outputs or lean on old ones. The set form is driven with hand-made index sets just at and
 * beyond each limit. The blob form is fed serialized transactions, to show which inputs it gathers
 * and which transactions it refuses before counting. Refusals are matched with the logged message
 * where the reason matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/tx_sanity_check.h"
#include "tx_test_util.h"

namespace
{
namespace tx_sanity_check_test
{
namespace
{
  // A step of 0 would collapse to a single value, since a set drops duplicates.
  std::set<uint64_t> range_set(uint64_t first, uint64_t count, uint64_t step = 1)
  {
    std::set<uint64_t> s;
    for (uint64_t i = 0; i < count; ++i)
      s.insert(first + i * step);
    return s;
  }

  // A version 1 transaction whose key inputs carry these amounts and these
  // absolute ring indices.
  cryptonote::blobdata tx_blob(const std::vector<std::pair<uint64_t, std::vector<uint64_t>>> &inputs)
  {
    cryptonote::transaction tx;
    tx.version = 1;
    for (const auto &in : inputs)
    {
      cryptonote::txin_to_key k;
      k.amount = in.first;
      // Ring indices travel as the first value followed by differences: 100, 101, 102 become 100,
      // 1, 1.
      k.key_offsets = cryptonote::absolute_output_offsets_to_relative(in.second);
      tx.vin.push_back(k);
      // One signature slot per ring member; a version 1 transaction with mismatched counts does
      // not serialize.
      tx.signatures.emplace_back(in.second.size());
    }
    cryptonote::tx_out out;
    out.amount = 1;
    out.target = cryptonote::txout_to_key{};
    tx.vout.push_back(out);
    return cryptonote::tx_to_blob(tx);
  }
}

TEST(tx_sanity_check, set_form_thresholds)
{
  // Up to 10 indices, or fewer than 10000 available outputs, pass unchecked. Otherwise the
  // distinct count must reach 8/10 of the total, rounded down: 16 gives 12, so 11 fails. The
  // median must reach 6/10 of the available outputs: the 21 values from 59989 have median 59999,
  // below 60000.
  struct case_t
  {
    const char *name;
    std::set<uint64_t> indices;
    size_t n_indices;
    size_t available;
    bool expected;
    const char *message; // logged at error level, or nullptr
  } cases[] = {
    {"ten_members_unchecked", {5}, 10, 20000, true, nullptr},
    {"eleven_same_output", {19999}, 11, 20000, false, "amount of unique indices is too low (amount of rct indices is 1, out of total 11indices."},
    {"sixteen_twelve_distinct", range_set(90000, 12), 16, 100000, true, nullptr},
    {"sixteen_eleven_distinct", range_set(90000, 11), 16, 100000, false, "amount of unique indices is too low"},
    {"young_chain", {1}, 16, 9999, true, nullptr},
    {"median_59999", range_set(59989, 21), 21, 100000, false,
     "median offset index is too low (median is 59999 out of total 100000offsets). Transactions should contain a higher fraction of recent outputs."},
    {"median_60000", range_set(59990, 21), 21, 100000, true, nullptr},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    tx_test::log_catch log;
    EXPECT_EQ(c.expected, cryptonote::tx_sanity_check(c.indices, c.n_indices, c.available));
    if (c.message)
    {
      EXPECT_TRUE(log.saw("verify", c.message));
    }
  }
}

TEST(tx_sanity_check, even_median_rounds_down)
{
  // 14 distinct values, middle pair 60007 and 60008: median 60007 passes a
  // threshold of 60007 and fails one of 60008.
  const std::set<uint64_t> s = range_set(60001, 14);
  // All 14 indices are distinct, so the count rule is met and the median alone decides.
  EXPECT_TRUE(cryptonote::tx_sanity_check(s, 14, 100013)); // floor(100013*6/10) = 60007
  EXPECT_FALSE(cryptonote::tx_sanity_check(s, 14, 100014)); // 60008
}

TEST(tx_sanity_check, blob_form_gathers_rct_rings_only)
{
  std::vector<uint64_t> old_ring, recent_ring;
  for (uint64_t i = 0; i < 16; ++i)
  {
    old_ring.push_back(100 + i);
    recent_ring.push_back(90000 + 3 * i);
  }
  {
    tx_test::log_catch log;
    // Both inputs have non-zero amounts, so no index is gathered and the old rings do no harm.
    EXPECT_TRUE(cryptonote::tx_sanity_check(tx_blob({{5, old_ring}, {7, old_ring}}), 100000));
    EXPECT_TRUE(log.saw("verify", "n_indices is only 0, not checking"));
  }
  EXPECT_FALSE(cryptonote::tx_sanity_check(tx_blob({{0, old_ring}}), 100000));
  // Had the amount 5 ring been counted, the median of the 32 indices would be 115 and the check
  // would fail.
  EXPECT_TRUE(cryptonote::tx_sanity_check(tx_blob({{0, recent_ring}, {5, old_ring}}), 100000));

  {
    tx_test::log_catch log;
    EXPECT_FALSE(cryptonote::tx_sanity_check(cryptonote::blobdata("\x01\x02garbage", 9), 100000));
    EXPECT_TRUE(log.saw("verify", "Failed to parse transaction"));
  }
  {
    cryptonote::transaction coinbase;
    coinbase.version = 1;
    coinbase.vin.push_back(cryptonote::txin_gen{7});
    cryptonote::tx_out out;
    out.amount = 1;
    out.target = cryptonote::txout_to_key{};
    coinbase.vout.push_back(out);
    tx_test::log_catch log;
    // A generation input is refused outright, not passed as having too few indices.
    EXPECT_FALSE(cryptonote::tx_sanity_check(cryptonote::tx_to_blob(coinbase), 100000));
    EXPECT_TRUE(log.saw("verify", "Transaction is coinbase"));
  }
}
}  // namespace tx_sanity_check_test
}
