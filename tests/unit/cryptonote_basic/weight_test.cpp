/*
 * Checks transaction weights, fees, amount sums, output rules and the expansion of RingCT fields
 * against worked numbers. Cases that need only a few fields build a bare transaction by hand,
 * while those that depend on a real size serialise a random one from tx_samples. Several refusals
 * share one return value, so the tests tell them apart by the logged message or the exception
 * text. A log scope therefore has to be opened before the call whose message it is asked for.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "log_capture.h"
#include "ringct/rctOps.h"
#include "tx_samples.h"

namespace
{
namespace weight_test
{
namespace
{
  // Both weight functions answer this value when they refuse a transaction; it also serves as the
  // operand that pushes sums past 64 bits.
  constexpr uint64_t max_value = std::numeric_limits<uint64_t>::max();

  // Apart from version, type and output count the transaction stays at its defaults, so it suits
  // functions that look at those and not ones that need a complete blob.
  cryptonote::transaction with_outputs(uint8_t type, size_t outputs)
  {
    cryptonote::transaction tx;
    tx.version = 2;
    tx.rct_signatures.type = type;
    tx.vout.resize(outputs);
    return tx;
  }

  // Gives the text of the runtime_error, or an empty string if nothing was thrown. An exception of
  // another type passes through and fails the test.
  std::string error_of(const cryptonote::transaction &tx, size_t n)
  {
    try
    {
      cryptonote::get_transaction_weight_clawback(tx, n);
    }
    catch (const std::runtime_error &e)
    {
      return e.what();
    }
    return "";
  }

  // One ring member is enough here, since the sums under test depend on the amount.
  cryptonote::txin_to_key key_in(uint64_t amount)
  {
    cryptonote::txin_to_key in;
    in.amount = amount;
    in.key_offsets = {1};
    return in;
  }
}

TEST(weight, clawback_known_answers)
{
  struct case_t
  {
    uint8_t type;
    // `outputs` is the real length of vout, and `padded` is the count handed to the function,
    // which need not match it.
    size_t outputs, padded;
    uint64_t expected;
  };
  // The value for type 6 with 4 outputs fits (4 * 320 - 704) * 4 / 5 = 460, rounded down. Here 320
  // is half of a two-output proof of 32 * (6 + 2 * 7) bytes, and 704 is the four-output proof, 32
  // * (6 + 2 * 8).
  const case_t cases[] = {
    {6, 3, 3, 204}, {6, 4, 4, 460},   {6, 8, 8, 1433}, {6, 16, 16, 3430},
    {5, 4, 4, 537}, {5, 16, 16, 3968},
    {6, 17, 1, 0},  {6, 17, 2, 0}, // n of 2 or less needs no output check
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.expected, cryptonote::get_transaction_weight_clawback(with_outputs(c.type, c.outputs), c.padded))
      << int(c.type) << " " << c.padded;
  // The same 17 outputs gave 0 above with a count of 1 or 2; with 3 the limit is checked and the
  // call throws.
  EXPECT_EQ("maximum number of outputs is 16 per transaction", error_of(with_outputs(6, 17), 3));
}

TEST(weight, weight_is_the_blob_size_plus_the_clawback)
{
  std::mt19937_64 rng(122);
  const cryptonote::transaction v1 = tx_samples::random_v1(rng, 1, 2, 2);
  EXPECT_EQ(cryptonote::tx_to_blob(v1).size(), cryptonote::compute_transaction_weight(v1));
  // This one has three outputs and still weighs just its blob size, so the output count alone does
  // not bring a clawback.
  const cryptonote::transaction simple = tx_samples::random_v2(rng, rct::rct_type_simple, 1, 3, 2);
  EXPECT_EQ(cryptonote::tx_to_blob(simple).size(), cryptonote::compute_transaction_weight(simple));

  // The 460 expected below is the table's value for a count of 4; without padding it would be the
  // 204 listed for 3.
  cryptonote::transaction bpp = tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 1, 3, 4);
  const size_t size = cryptonote::tx_to_blob(bpp).size();
  // Three outputs pad to four amounts in the proof.
  EXPECT_EQ(size + 460, cryptonote::compute_transaction_weight(bpp));

  log_capture::scope logs;
  // Setting the flag is enough for a refusal by log and return value. It has to be cleared again
  // before the last check, which expects an exception from the weight sum itself.
  bpp.pruned = true;
  EXPECT_EQ(max_value, cryptonote::get_transaction_weight(bpp, size));
  EXPECT_TRUE(logs.saw("cn", "get_transaction_weight does not support pruned txes"));
  bpp.pruned = false;
  // Only 10 more fit below the 64-bit limit, while the clawback adds 460.
  EXPECT_THROW(cryptonote::get_transaction_weight(bpp, max_value - 10), std::runtime_error); // "Weight overflow"
}

TEST(weight, pruned_weight_estimate_and_its_refusals)
{
  std::mt19937_64 rng(123);
  log_capture::scope logs;
  for (size_t outputs : {1u, 2u})
  {
    cryptonote::transaction tx = tx_samples::random_v2(rng, rct::rct_type_bulletproof_plus, 2, outputs, 16);
    const std::string blob = cryptonote::tx_to_blob(tx);
    cryptonote::transaction pruned;
    ASSERT_TRUE(cryptonote::parse_and_validate_tx_base_from_blob(
      cryptonote::blobdata_ref(blob.data(), blob.size()), pruned, true, false));
    // The pruned object is written out by itself, so `s` counts the bytes that remain after
    // pruning and the terms below stand for what is gone.
    std::ostringstream ss;
    binary_archive<true> ar(ss);
    ASSERT_TRUE(pruned.serialize_binary(ar));
    const uint64_t s = ss.str().size();
    // The proof has 6 rounds for one output and one more for each doubling. With 2 inputs and ring
    // 16 the expected weight is s + 1795 for one output and s + 1859 for two.
    const uint64_t nlr = outputs == 1 ? 6 : 7; // n = 1 or 2: no clawback
    EXPECT_EQ(s + 3 + 32 * 2 + 32 * (6 + 2 * nlr) + 2 * (16 + 2) * 32, cryptonote::get_pruned_transaction_weight(pruned));
  }

  struct case_t
  {
    bool pruned;
    uint64_t version;
    uint8_t type;
    bool inputs;
    const char *message;
  };
  // Each row breaks one condition and meets the other three, so the message proves which check
  // answered. The return value is the same for all four.
  const case_t cases[] = {
    {false, 2, 6, true, "get_pruned_transaction_weight does not support non pruned txes"},
    {true, 1, 6, true, "get_pruned_transaction_weight does not support v1 txes"},
    {true, 2, 3, true, "Unsupported rct_signatures type in get_pruned_transaction_weight"},
    {true, 2, 6, false, "empty vin"},
  };
  for (const case_t &c : cases)
  {
    cryptonote::transaction tx = with_outputs(c.type, 1);
    tx.version = c.version;
    tx.pruned = c.pruned;
    if (c.inputs)
      tx.vin.push_back(key_in(0));
    EXPECT_EQ(max_value, cryptonote::get_pruned_transaction_weight(tx)) << c.message;
    EXPECT_TRUE(logs.saw("cn", c.message)) << c.message;
  }
}

TEST(weight, fees_and_sums_of_amounts)
{
  log_capture::scope logs;
  cryptonote::transaction v1;
  v1.version = 1;
  v1.vin = {key_in(10), key_in(5)};
  v1.vout.resize(2);
  v1.vout[0].amount = 4;
  v1.vout[1].amount = 3;
  uint64_t fee = 0;
  // Inputs of 10 + 5 less outputs of 4 + 3 leave a fee of 8.
  ASSERT_TRUE(cryptonote::get_tx_fee(v1, fee));
  EXPECT_EQ(8u, fee);
  // Now the outputs add up to 34 against inputs of 15, and the call has to fail instead of
  // wrapping below zero.
  v1.vout[1].amount = 30;
  EXPECT_FALSE(cryptonote::get_tx_fee(v1, fee));
  EXPECT_TRUE(logs.saw("cn", "transaction spend (15) more than it has (34)"));

  cryptonote::transaction coinbase;
  coinbase.version = 1;
  coinbase.vin.push_back(cryptonote::txin_gen{3});
  EXPECT_FALSE(cryptonote::get_tx_fee(coinbase, fee));
  EXPECT_TRUE(logs.saw("cn", "unexpected type id in transaction"));
  // The variant without an error result turns the same failure into a fee of 0.
  EXPECT_EQ(0u, cryptonote::get_tx_fee_or_zero(coinbase));
  uint64_t money = 1;
  EXPECT_FALSE(cryptonote::get_inputs_money_amount(coinbase, money));
  // The message contains mangled type names as GCC and Clang spell them, so the expected text
  // depends on that ABI.
  EXPECT_TRUE(logs.saw("cn", "wrong variant type: N10cryptonote8txin_genE, expected N10cryptonote11txin_to_keyE"));
  EXPECT_FALSE(cryptonote::check_inputs_types_supported(coinbase));

  cryptonote::transaction v2 = with_outputs(6, 0);
  // For version 2 the fee is read from the signature data; this transaction has no inputs or
  // outputs to compute it from.
  v2.rct_signatures.txnFee = 1234;
  EXPECT_EQ(1234u, cryptonote::get_tx_fee_or_zero(v2));

  cryptonote::transaction big;
  // Twice 2^63 is 2^64, which is 0 in 64 bits. Summing still reports success with 0, so callers
  // need the separate overflow check to notice.
  big.vin = {key_in(uint64_t(1) << 63), key_in(uint64_t(1) << 63)};
  EXPECT_FALSE(cryptonote::check_inputs_overflow(big));
  ASSERT_TRUE(cryptonote::get_inputs_money_amount(big, money));
  EXPECT_EQ(0u, money); // wrapped
  big.vout.resize(2);
  // The outputs wrap the same way: the largest value plus 1 is 0.
  big.vout[0].amount = max_value;
  big.vout[1].amount = 1;
  EXPECT_FALSE(cryptonote::check_outs_overflow(big));
  EXPECT_EQ(0u, cryptonote::get_outs_money_amount(big));
  EXPECT_FALSE(cryptonote::check_money_overflow(big));
  EXPECT_TRUE(cryptonote::check_outs_overflow(cryptonote::transaction()));
}

TEST(weight, output_types_follow_the_view_tag_fork)
{
  std::mt19937_64 rng(124);
  cryptonote::transaction tagged, untagged, mixed;
  for (int i = 0; i < 2; ++i)
  {
    tagged.vout.push_back(tx_samples::random_output(rng, true));
    untagged.vout.push_back(tx_samples::random_output(rng, false));
  }
  // One output of each kind, to show that a transaction may not combine them even where both are
  // allowed.
  mixed.vout = {untagged.vout[0], tagged.vout[0]};
  struct case_t
  {
    uint8_t version;
    bool tagged_ok, untagged_ok, mixed_ok;
  };
  // Version 14 takes untagged outputs, 16 takes tagged ones, and 15 takes either as long as the
  // whole transaction agrees. A transaction without outputs passes in all three.
  const case_t cases[] = {{14, false, true, false}, {15, true, true, false}, {16, true, false, false}};
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.tagged_ok, cryptonote::check_output_types(tagged, c.version)) << int(c.version);
    EXPECT_EQ(c.untagged_ok, cryptonote::check_output_types(untagged, c.version)) << int(c.version);
    EXPECT_EQ(c.mixed_ok, cryptonote::check_output_types(mixed, c.version)) << int(c.version);
    EXPECT_TRUE(cryptonote::check_output_types(cryptonote::transaction(), c.version));
  }
}

TEST(weight, outputs_need_a_readable_point_and_v1_amounts_above_zero)
{
  cryptonote::transaction tx;
  tx.version = 2;
  cryptonote::tx_out out;
  out.amount = 0;
  // The key is a real curve point, so until it is overwritten the verdict depends on version and
  // amount alone.
  out.target = cryptonote::txout_to_key{rct::rct2pk(rct::scalarmultBaseKey(rct::skGen()))};
  tx.vout.push_back(out);
  EXPECT_TRUE(cryptonote::check_outs_valid(tx)); // zero amounts are fine from version 2
  tx.version = 1;
  EXPECT_FALSE(cryptonote::check_outs_valid(tx));
  tx.vout[0].amount = 1;
  EXPECT_TRUE(cryptonote::check_outs_valid(tx));
  // Version 1 and amount 1 have just passed, so the refusal now comes from the key bytes.
  memset(boost::get<cryptonote::txout_to_key>(tx.vout[0].target).key.data, 0xff, 32);
  EXPECT_FALSE(cryptonote::check_outs_valid(tx));
  tx.vout[0].target = cryptonote::txout_to_scripthash{};
  EXPECT_FALSE(cryptonote::check_outs_valid(tx));
}

TEST(weight, expand_fills_destination_keys_and_proof_commitments)
{
  std::mt19937_64 rng(125);
  cryptonote::transaction tx = tx_samples::random_v2(rng, rct::rct_type_bulletproof, 1, 2, 3);
  // Expansion does curve arithmetic on the masks, so the random ones are replaced by real points.
  for (rct::ctkey &pk : tx.rct_signatures.outPk)
    pk.mask = rct::scalarmultBaseKey(rct::skGen());
  // Seven entries are 6 + 1 rounds, which is room for 2^1 = 2 amounts; the capacity check at the
  // end rests on this.
  ASSERT_EQ(7u, tx.rct_signatures.p.bulletproofs[0].L.size());

  // The base-only call has to come first, because the full one fills V for good.
  ASSERT_TRUE(cryptonote::expand_transaction_1(tx, true));
  EXPECT_TRUE(tx.rct_signatures.p.bulletproofs[0].V.empty()); // base only leaves V
  ASSERT_TRUE(cryptonote::expand_transaction_1(tx, false));
  ASSERT_EQ(2u, tx.rct_signatures.p.bulletproofs[0].V.size());
  // V holds the commitment divided by 8, so multiplying by 8 must give the mask back.
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(tx.rct_signatures.outPk[i].mask, rct::scalarmult8(tx.rct_signatures.p.bulletproofs[0].V[i]));

  // Seven L entries cover at most two outputs.
  tx.vout.push_back(tx.vout[0]);
  // The new output gets its own outPk entry, so the count rule holds and the refusal is due to the
  // proof's capacity. A base-only expansion does not look at the proof and passes.
  tx.rct_signatures.outPk.push_back(tx.rct_signatures.outPk[0]);
  log_capture::scope logs;
  EXPECT_FALSE(cryptonote::expand_transaction_1(tx, false));
  EXPECT_TRUE(cryptonote::expand_transaction_1(tx, true));
  // Three outputs now face two outPk entries, which even the base-only call refuses.
  tx.rct_signatures.outPk.pop_back();
  EXPECT_FALSE(cryptonote::expand_transaction_1(tx, true)); // one outPk per output
}
}  // namespace weight_test
}
