// The fee-treasury proof: the split rule its make step enforces and the
// record every node parses out of a transaction's extra bytes.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "hex.h"
#include "nft/fee_proof.h"

namespace
{
namespace fee_proof_test
{
namespace
{
  // Amounts are in atomic units, 10^12 to a coin. The 500000-coin total used below is 5 * 10^17,
  // well inside 64 bits.
  constexpr uint64_t coin = 1000000000000ull;

  std::string to_hex(const std::string &bytes)
  {
    return larch::to_hex::string(larch::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
  }

  // Writes the record by hand, so the parser is measured against a fixed layout and not against
  // the serializer. Three single bytes and four 8-byte integers make 35 bytes before the blob. The
  // blob size is passed apart from the tail so that a case can declare a length the input does not
  // have.
  std::string encoded(uint8_t version, uint8_t kind, uint64_t remainder, uint64_t blob_size, const std::string &tail)
  {
    std::string out;
    out.push_back(static_cast<char>(0xD6));
    out.push_back(static_cast<char>(version));
    out.push_back(static_cast<char>(kind));
    // The fixed indexes 7 and 9 are what the parse test expects back as receiver_index and
    // fee_index; being different, they reveal swapped fields.
    cryptonote::append_u64_le(out, 7);
    cryptonote::append_u64_le(out, 9);
    cryptonote::append_u64_le(out, remainder);
    cryptonote::append_u64_le(out, blob_size);
    return out + tail;
  }
}

// The total is 498750 + 1250 = 500000 coins, and 500000 / 400 = 1250 exactly, so the remainder is
// 0.
TEST(fee_proof, founder_purchase_split_has_the_known_encoding)
{
  cryptonote::tvk_fee_proof proof;
  ASSERT_TRUE(cryptonote::make_tvk_fee_proof(498750 * coin, 1250 * coin, 0, 1, proof));
  EXPECT_EQ(proof.remainder, 0u);
  std::string out;
  ASSERT_TRUE(cryptonote::serialize_tvk_fee_proof(proof, out));
  ASSERT_EQ(out.size(), 35u);
  // Reads as tag, version and kind, then receiver index 0, fee index 1 with its low byte first,
  // remainder 0 and blob size 0.
  EXPECT_EQ(to_hex(out), "d601010000000000000000010000000000000000000000000000000000000000000000");
}

// The fee must equal floor((receivers + fee) / 400), and the rest of that division is stored as
// the remainder.
TEST(fee_proof, make_accepts_only_the_exact_floor_share)
{
  struct case_t
  {
    const char *what;
    uint64_t receivers_total;
    uint64_t fee;
    bool ok;
    uint64_t remainder;
  };
  // A total of 1598 has floor 3, so a fee of 2 is refused. One unit less on the fee makes the
  // total 500000 coins - 1, whose floor is also one unit lower, leaving 399. In the last row
  // 400399 / 400 gives 1000 and 399. The overflow row would wrap to a total of 0.
  const case_t cases[] = {
    {"founder purchase", 498750 * coin, 1250 * coin, true, 0},
    {"below the divisor pays nothing", 399, 0, true, 399},
    {"total zero", 0, 0, false, 0},
    {"overflow", std::numeric_limits<uint64_t>::max(), 1, false, 0},
    {"two cuts of 799 fall short of floor(1598/400)", 1596, 2, false, 0},
    {"one unit too much", 498750 * coin, 1250 * coin + 1, false, 0},
    {"one unit moved from fee to receivers", 498750 * coin + 1, 1250 * coin - 1, false, 0},
    {"a unit less on both sides keeps the floor", 498750 * coin, 1250 * coin - 1, true, 399},
    {"remainder kept", 400 * 1000 + 399 - 1000, 1000, true, 399},
  };
  for (const case_t &c : cases)
  {
    cryptonote::tvk_fee_proof proof;
    // Sentinel values: success has to overwrite the index and clear the blob, while a refusal has
    // to leave both alone.
    proof.receiver_index = 77;
    proof.blob = "kept";
    ASSERT_EQ(cryptonote::make_tvk_fee_proof(c.receivers_total, c.fee, 0, 3, proof), c.ok) << c.what;
    if (c.ok)
    {
      EXPECT_TRUE(proof.is_valid()) << c.what;
      EXPECT_EQ(proof.remainder, c.remainder) << c.what;
      EXPECT_EQ(proof.receiver_index, 0u) << c.what;
      EXPECT_EQ(proof.fee_index, 3u) << c.what;
      EXPECT_TRUE(proof.blob.empty()) << c.what;
    }
    else
    {
      // A refused split leaves the proof as it was.
      EXPECT_EQ(proof.receiver_index, 77u) << c.what;
      EXPECT_EQ(proof.blob, "kept") << c.what;
    }
  }
}

TEST(fee_proof, parse_reads_the_record_and_ignores_what_follows)
{
  struct case_t
  {
    const char *what;
    std::string input;
    bool ok;
    std::string blob;
  };
  // A minimal valid record of exactly 35 bytes, cut short or given another tag in the rows below.
  const std::string valid = encoded(1, 1, 5, 0, "");
  // The length near 2^64 guards the bounds check: 35 + (2^64 - 1) wraps to 34, which a check by
  // plain addition would find inside the 38-byte input. A remainder of 400 is refused because
  // dividing by 400 leaves at most 399.
  const case_t cases[] = {
    {"exactly 35 bytes", valid, true, ""},
    {"34 bytes", valid.substr(0, 34), false, ""},
    {"wrong tag", std::string(1, '\x02') + valid.substr(1), false, ""},
    {"blob and trailing fields", encoded(1, 1, 399, 3, "abc\x01zz"), true, "abc"},
    {"blob one byte longer than the input", encoded(1, 1, 0, 4, "abc"), false, ""},
    {"blob length near 2^64", encoded(1, 1, 0, std::numeric_limits<uint64_t>::max(), "abc"), false, ""},
    {"version 2", encoded(2, 1, 0, 0, ""), false, ""},
    {"kind 0", encoded(1, 0, 0, 0, ""), false, ""},
    {"remainder 400", encoded(1, 1, 400, 0, ""), false, ""},
  };
  for (const case_t &c : cases)
  {
    cryptonote::tvk_fee_proof proof;
    ASSERT_EQ(cryptonote::parse_tvk_fee_proof(c.input, proof), c.ok) << c.what;
    if (c.ok)
    {
      EXPECT_EQ(proof.blob, c.blob) << c.what;
      EXPECT_EQ(proof.receiver_index, 7u) << c.what;
      EXPECT_EQ(proof.fee_index, 9u) << c.what;
    }
  }
}

TEST(fee_proof, serialize_refuses_invalid_records_without_touching_the_output)
{
  struct case_t
  {
    uint8_t version;
    uint8_t kind;
    uint64_t remainder;
  };
  // The first three rows break one field each; the last breaks version and kind together.
  const case_t cases[] = {{2, 1, 0}, {1, 0, 0}, {1, 1, 400}, {0, 0, 0}};
  for (const case_t &c : cases)
  {
    cryptonote::tvk_fee_proof proof;
    proof.version = c.version;
    proof.kind = c.kind;
    proof.remainder = c.remainder;
    std::string out = "untouched";
    EXPECT_FALSE(cryptonote::serialize_tvk_fee_proof(proof, out));
    EXPECT_EQ(out, "untouched");
  }
}

TEST(fee_proof, encoding_round_trips_with_a_blob)
{
  cryptonote::tvk_fee_proof proof;
  proof.version = 1;
  proof.kind = 1;
  // Eight different bytes make the byte order visible: the encoded field has to begin with 08 and
  // end with 01.
  proof.receiver_index = 0x0102030405060708ull;
  proof.fee_index = std::numeric_limits<uint64_t>::max();
  proof.remainder = 399;
  // The explicit length keeps the leading zero byte, so the blob must travel by its length and not
  // as a C string.
  proof.blob = std::string("\x00\xff opaque", 8);
  // Serializing replaces earlier contents rather than appending to them, which the size check
  // below would notice.
  std::string out = "old contents";
  ASSERT_TRUE(cryptonote::serialize_tvk_fee_proof(proof, out));
  ASSERT_EQ(out.size(), 35u + proof.blob.size());
  // Skips tag, version and kind to reach the receiver index.
  EXPECT_EQ(to_hex(out.substr(3, 8)), "0807060504030201");

  cryptonote::tvk_fee_proof back;
  ASSERT_TRUE(cryptonote::parse_tvk_fee_proof(out, back));
  EXPECT_EQ(back.receiver_index, proof.receiver_index);
  EXPECT_EQ(back.fee_index, proof.fee_index);
  EXPECT_EQ(back.remainder, proof.remainder);
  EXPECT_EQ(back.blob, proof.blob);
}
}  // namespace fee_proof_test
}
