/*
 * Exercises the parsers that turn a raw blob into a whole transaction, its base part or its
 * prefix, and the function that reads just the version. The tests build a sample, write it with
 * tx_to_blob, pad or damage it, and compare how the parsers treat the same bytes. The full parser
 * has to account for the whole blob, while the other two stop early and leave the rest unread.
 * Many refusals are checked twice, by the return value and by the line caught in the log.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "log_capture.h"
#include "ringct/rctOps.h"
#include "tx_samples.h"

namespace
{
namespace blob_parsing_test
{
namespace
{
  cryptonote::blobdata_ref as_ref(const std::string &s) { return cryptonote::blobdata_ref(s.data(), s.size()); }

  // A coinbase whose extra field pads the blob to exactly `size` bytes.
  std::string coinbase_blob_of_size(size_t size)
  {
    cryptonote::transaction tx;
    tx.version = 1;
    tx.vin.push_back(cryptonote::txin_gen{0});
    cryptonote::tx_out out;
    out.amount = 1;
    out.target = cryptonote::txout_to_key{};
    tx.vout.push_back(out);
    // The first guess is too large on purpose: the rest of the transaction takes more than 20
    // bytes, the output key alone being 32. The loop then drops one byte of extra at a time and
    // writes the blob anew, because the length prefix of extra counts towards the size too.
    for (size_t guess = size - 20;; --guess)
    {
      tx.extra.assign(guess, 0);
      const std::string blob = cryptonote::tx_to_blob(tx);
      if (blob.size() == size)
        return blob;
      if (blob.size() < size)
      {
        tx.extra.push_back(0);
        const std::string grown = cryptonote::tx_to_blob(tx);
        if (grown.size() == size)
          return grown;
      }
    }
  }
}

TEST(blob_parsing, size_check_refuses_blobs_above_one_million_bytes)
{
  log_capture::scope logs;
  const std::string limit = coinbase_blob_of_size(1000000);
  const std::string over = coinbase_blob_of_size(1000001);
  ASSERT_EQ(1000001u, over.size());
  cryptonote::transaction tx;
  cryptonote::transaction_prefix prefix;
  EXPECT_TRUE(cryptonote::parse_and_validate_tx_from_blob(as_ref(limit), tx, true));

  EXPECT_FALSE(cryptonote::parse_and_validate_tx_from_blob(as_ref(over), tx, true));
  EXPECT_TRUE(logs.saw("cn", "Tx blob too big"));
  EXPECT_FALSE(cryptonote::parse_and_validate_tx_base_from_blob(as_ref(over), tx, true));
  EXPECT_TRUE(logs.saw("cn", "Tx blob too big"));
  EXPECT_FALSE(cryptonote::parse_and_validate_tx_prefix_from_blob(as_ref(over), prefix, true));
  EXPECT_TRUE(logs.saw("cn", "Tx blob too big"));

  // With the check switched off the same 1000001 bytes parse, which shows that size alone caused
  // the three refusals above.
  EXPECT_TRUE(cryptonote::parse_and_validate_tx_from_blob(as_ref(over), tx, false));
  EXPECT_TRUE(tx.blob_size_valid);
  EXPECT_EQ(1000001u, tx.blob_size);
}

// The base and prefix parsers ignore what follows the part they read, so an extra byte goes
// unnoticed there. The fourth argument of the base parser makes it strict, and then leftover bytes
// are an error.
TEST(blob_parsing, trailing_byte_fails_the_full_parser_only)
{
  log_capture::scope logs;
  std::mt19937_64 rng(104);
  const cryptonote::transaction samples[] = {tx_samples::random_v1(rng, 2, 2, 3),
                                             tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 2, 2, 4),
                                             tx_samples::random_v2(rng, rct::rct_type_clsag, 1, 3, 4)};
  for (const cryptonote::transaction &sample : samples)
  {
    // The zero is added as a char; as a string literal it would end at once and add nothing.
    const std::string blob = cryptonote::tx_to_blob(sample) + '\x00';
    cryptonote::transaction tx;
    cryptonote::transaction_prefix prefix;
    EXPECT_FALSE(cryptonote::parse_and_validate_tx_from_blob(as_ref(blob), tx));
    EXPECT_TRUE(logs.saw("cn", "Failed to parse transaction from blob"));
    EXPECT_TRUE(cryptonote::parse_and_validate_tx_base_from_blob(as_ref(blob), tx, true, false));
    EXPECT_TRUE(tx.pruned);
    EXPECT_TRUE(cryptonote::parse_and_validate_tx_prefix_from_blob(as_ref(blob), prefix));
    EXPECT_FALSE(cryptonote::parse_and_validate_tx_base_from_blob(as_ref(blob), tx, true, true));
    EXPECT_TRUE(logs.saw("cn", "Unexpected trailing data after transaction base"));
  }
}

TEST(blob_parsing, full_parse_restores_ringct_fields_and_caches_the_size)
{
  std::mt19937_64 rng(105);
  cryptonote::transaction sample = tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 2, 3, 4);
  // The full parse refuses a commitment that is not a curve point, so the sample's masks are
  // replaced by random multiples of the base point.
  for (rct::ctkey &pk : sample.rct_signatures.outPk)
    pk.mask = rct::scalarmultBaseKey(rct::skGen());
  const std::string blob = cryptonote::tx_to_blob(sample);
  cryptonote::transaction tx;
  crypto::hash id, prefix_hash;
  ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(as_ref(blob), tx, id, prefix_hash));
  EXPECT_EQ(cryptonote::get_transaction_prefix_hash(tx), prefix_hash);
  EXPECT_TRUE(tx.blob_size_valid);
  EXPECT_EQ(blob.size(), cryptonote::get_transaction_blob_size(tx));
  ASSERT_EQ(3u, tx.rct_signatures.outPk.size());
  // The parse has to fill V from the output commitments, one entry for each of the three outputs,
  // and dest from the output keys.
  ASSERT_EQ(3u, tx.rct_signatures.p.bulletproofs_plus[0].V.size());
  for (size_t i = 0; i < 3; ++i)
  {
    const auto &key = boost::get<cryptonote::txout_to_tagged_key>(tx.vout[i].target).key;
    EXPECT_EQ(0, memcmp(key.data, tx.rct_signatures.outPk[i].dest.bytes, 32));
  }

  // The base parse of the same blob has the pruned part; its hash needs the
  // prunable hash from elsewhere.
  cryptonote::transaction base;
  ASSERT_TRUE(cryptonote::parse_and_validate_tx_base_from_blob(as_ref(blob), base));
  EXPECT_TRUE(base.pruned);
  // Only part of the blob was read, so its length must not be cached as the size of this object.
  EXPECT_FALSE(base.blob_size_valid);
  crypto::hash h;
  EXPECT_FALSE(cryptonote::calculate_transaction_hash(base, h, nullptr));
  // The prunable hash comes from the full parse above; joined with the base it must give the same
  // id, so a pruned copy can still be matched to its transaction.
  ASSERT_TRUE(cryptonote::get_pruned_transaction_hash(base, cryptonote::get_transaction_prunable_hash(tx), h));
  EXPECT_EQ(id, h);
}

TEST(blob_parsing, a_commitment_that_is_no_point_fails_the_full_parse_without_throwing)
{
  log_capture::scope logs;
  std::mt19937_64 rng(107);
  cryptonote::transaction sample = tx_samples::random_v2(rng, rct::rct_type_clsag, 1, 2, 4);
  for (rct::ctkey &pk : sample.rct_signatures.outPk)
    pk.mask = rct::scalarmultBaseKey(rct::skGen());
  // 32 bytes of 0xff do not encode a curve point. The first output stays good, so the failure must
  // come from checking the second one as well.
  memset(sample.rct_signatures.outPk[1].mask.bytes, 0xff, 32);
  const std::string blob = cryptonote::tx_to_blob(sample);
  cryptonote::transaction tx;
  EXPECT_FALSE(cryptonote::parse_and_validate_tx_from_blob(as_ref(blob), tx));
  EXPECT_TRUE(logs.saw("cn", "Failed to expand transaction data"));
  // The pruned form carries no proofs to fill.
  EXPECT_TRUE(cryptonote::parse_and_validate_tx_base_from_blob(as_ref(blob), tx));
}

TEST(blob_parsing, a_v1_base_parse_reads_only_the_prefix)
{
  std::mt19937_64 rng(106);
  const cryptonote::transaction sample = tx_samples::random_v1(rng, 1, 2, 2);
  const std::string blob = cryptonote::tx_to_blob(sample);
  // The object last held a signed two-input transaction: its signatures
  // belong to other inputs and must not survive the parse.
  const std::string earlier = cryptonote::tx_to_blob(tx_samples::random_v1(rng, 2, 2, 3));
  cryptonote::transaction tx;
  ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(as_ref(earlier), tx));
  ASSERT_EQ(2u, tx.signatures.size());
  ASSERT_TRUE(cryptonote::parse_and_validate_tx_base_from_blob(as_ref(blob), tx));
  EXPECT_TRUE(tx.pruned);
  EXPECT_EQ(1u, tx.vin.size());
  // Two sets of signatures beside a single input would contradict each other when the object is
  // written.
  EXPECT_EQ(0u, tx.signatures.size());
  EXPECT_FALSE(cryptonote::obj_to_json_str(tx).empty()) << "the parsed object writes again";
  EXPECT_FALSE(cryptonote::parse_and_validate_tx_base_from_blob(as_ref(blob), tx, true, true));
}

// A varint holds seven bits per byte, lowest first, and a set high bit asks for another byte.
// Versions 0 and 1 count as v1; 82 01 is 2 + 128 = 130 and does not. Lengths are given explicitly
// because some blobs contain zero bytes.
TEST(blob_parsing, is_v1_tx_blob_reads_the_version_varint)
{
  struct case_t
  {
    std::string blob;
    bool expected;
  };
  const case_t cases[] = {
    {std::string("\x01\x3c", 2), true},
    {std::string("\x00", 1), true},
    {std::string("\x02", 1), false},
    {std::string("\x81", 1), true}, // cut in the middle: judged on the bits read
    {std::string("\x80\x80", 2), true},
    {std::string(9, '\xff'), false},
    {std::string("\x82\x01", 2), false},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.expected, cryptonote::is_v1_tx_blob(as_ref(c.blob)));
  // These have no valid value: nothing to read, a needless zero as last group, and ten full
  // groups, which make 70 bits and overflow 64. They must throw, since false would read as a later
  // version.
  for (const std::string &bad :
       {std::string(), std::string("\x80\x00", 2), std::string(10, '\xff'), std::string(10, '\xff') + '\x01'})
  {
    try
    {
      cryptonote::is_v1_tx_blob(as_ref(bad));
      ADD_FAILURE() << bad.size();
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ("Internal error getting transaction version", e.what());
    }
  }
}
}  // namespace blob_parsing_test
}
