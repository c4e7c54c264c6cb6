// Construction of the older signature forms: the full RingCT form (one input,
// Borromean range proofs, one MLSAG over the input with the fee as a trailing
// amount), the simple Borromean form it gives way to with two inputs, the
// main-address convenience form, and version 1 from a view-only account.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "ringct/rctSigs.h"
#include "tx_test_util.h"

namespace
{
namespace construct_tx_full_test
{
using namespace tx_test;
using cryptonote::account_public_address;
using cryptonote::tx_destination_entry;

namespace
{
  // With this config one input builds rct_type_full and two inputs build rct_type_simple; the
  // tests below assert both, so the input count alone picks the form.
  const rct::RCTConfig borromean{0, 0};

  // Gives one ring per source, in the order of `sources`, each entry holding a member's key and
  // commitment. The order must be that of the transaction's inputs, so callers pass the vector
  // that construction was given by reference and not an earlier copy.
  rct::ctkeyM rings_of(const std::vector<cryptonote::tx_source_entry> &sources)
  {
    rct::ctkeyM rings;
    for (const auto &src : sources)
    {
      rings.emplace_back();
      for (const auto &o : src.outputs)
        rings.back().push_back(o.second);
    }
    return rings;
  }

  // What the chain does before it checks a full signature: expand it from the
  // rings, then check the MLSAG.
  bool full_signature_verifies(cryptonote::transaction tx, const std::vector<cryptonote::tx_source_entry> &sources)
  {
    // `tx` is taken by value because the expansion writes into its signature; the caller's
    // transaction stays as built and can be checked again. The prefix hash is computed afresh
    // here, so a change to an input reaches the signed message too.
    if (!cryptonote::Blockchain::expand_transaction_2(tx, cryptonote::get_transaction_prefix_hash(tx),
                                                      rings_of(sources)))
      return false;
    // The flag picks the half that is checked: true for the range proofs, which need no ring,
    // false for the MLSAG over the expanded rings. Both must pass, since neither half covers the
    // other.
    return rct::verRct(tx.rct_signatures, true) && rct::verRct(tx.rct_signatures, false);
  }

  // The receiver's amount of a full-form output.
  bool decode_full(const wallet &w, const cryptonote::transaction &tx, size_t i, uint64_t &amount)
  {
    // Uses only the main transaction key and the wallet's main spend key, so an output paid to a
    // subaddress is not recognised. False therefore means "not this wallet's main address", which
    // lets a caller try every output in turn.
    crypto::key_derivation derivation;
    if (!crypto::generate_key_derivation(cryptonote::get_tx_pub_key_from_extra(tx), w.keys().m_view_secret_key,
                                         derivation))
      return false;
    crypto::public_key expected, key;
    if (!crypto::derive_public_key(derivation, i, w.address().m_spend_public_key, expected) ||
        !cryptonote::get_output_public_key(tx.vout[i], key) || !(key == expected))
      return false;
    // The same derivation and index that gave the one-time key give the scalar that unmasks the
    // amount, so a wrong `i` would already have failed the key comparison above.
    crypto::secret_key scalar;
    crypto::derivation_to_scalar(derivation, i, scalar);
    rct::key mask;
    amount = rct::decodeRct(tx.rct_signatures, rct::sk2rct(scalar), static_cast<unsigned>(i), mask,
                            software_device());
    return true;
  }

  // Holds one construction with fresh wallets. `build` appends to `sources`, so use a new object
  // for each transaction. Construction receives `sources` itself, and the checks then read the
  // rings from it.
  struct build_t
  {
    wallet sender, receiver;
    std::vector<cryptonote::tx_source_entry> sources;
    cryptonote::transaction tx;
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional;

    bool build(const std::vector<uint64_t> &inputs, uint64_t to_receiver, uint64_t change,
               const rct::RCTConfig &config = borromean)
    {
      // Rings have 11 members, and the real one moves with the input: position 7 for the first, (4
      // + 7) % 11 = 0 for the second.
      for (size_t i = 0; i < inputs.size(); ++i)
        sources.push_back(make_source(sender, inputs[i], 11, (4 * i + 7) % 11, 3000 + 700 * i));
      // A change of 0 adds no destination at all, which is how a case gets a transaction with a
      // single output. Whatever inputs exceed outputs by becomes the fee.
      std::vector<tx_destination_entry> dsts = {destination(to_receiver, receiver.address())};
      if (change)
        dsts.push_back(destination(change, sender.address()));
      return cryptonote::construct_tx_with_new_tx_key(sender.keys(), sender.subaddresses, sources, dsts,
                                                      sender.address(), {}, tx, tx_key, additional, true, config,
                                                      false);
    }
  };
}

TEST(construct_tx_full, one_borromean_input_gives_the_full_form_with_the_fee_trailing)
{
  // The three fees are 5000000 - 3000000 - 1500000 = 500000, then 0, then 5000000 - 1 = 4999999.
  // The last case has no change, so it also covers a single output.
  struct case_t
  {
    const char *name;
    uint64_t input, to_receiver, change;
  } cases[] = {
    {"with a fee", 5000000, 3000000, 1500000},
    {"zero fee", 5000000, 3000000, 2000000},
    {"one output, all of it fee but one unit", 5000000, 1, 0},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    build_t b;
    ASSERT_TRUE(b.build({c.input}, c.to_receiver, c.change));
    const rct::rctSig &rv = b.tx.rct_signatures;
    const size_t outputs = c.change ? 2 : 1;
    EXPECT_EQ(rct::rct_type_full, rv.type);
    EXPECT_EQ(c.input - c.to_receiver - c.change, rv.txnFee);
    // The fee rides as a trailing amount of the MLSAG, never as an output.
    EXPECT_EQ(outputs, b.tx.vout.size());
    // Commitments, masked amounts and range proofs come one per output. A fee counted as an output
    // would make each of these one too many.
    EXPECT_EQ(outputs, rv.outPk.size());
    EXPECT_EQ(outputs, rv.ecdhInfo.size());
    EXPECT_EQ(outputs, rv.p.rangeSigs.size());
    EXPECT_EQ(1u, rv.p.MGs.size());
    // The full form balances inputs against outputs inside its one MLSAG, so it needs no pseudo
    // output commitments in either place that can hold them.
    EXPECT_TRUE(rv.p.pseudoOuts.empty() && rv.pseudoOuts.empty());
    for (const cryptonote::tx_out &o : b.tx.vout)
      EXPECT_EQ(0u, o.amount);
    EXPECT_EQ(0u, boost::get<cryptonote::txin_to_key>(b.tx.vin[0]).amount);

    EXPECT_TRUE(full_signature_verifies(b.tx, b.sources));
    // This check needs no rings, so it takes the signature as built, without the expansion done
    // above.
    EXPECT_TRUE(cryptonote::ver_mixed_rct_semantics({&rv}));

    uint64_t amount = 0;
    bool found_receiver = false;
    // The test does not assume which index the receiver's output has. It tries them all, and
    // `found_receiver` keeps the loop from passing when none decodes.
    for (size_t i = 0; i < b.tx.vout.size(); ++i)
      if (decode_full(b.receiver, b.tx, i, amount))
      {
        found_receiver = true;
        EXPECT_EQ(c.to_receiver, amount);
      }
    EXPECT_TRUE(found_receiver);
  }
}

// Each case alters its own copy of one transaction whose amounts are those of the first case
// above, where the unaltered form verifies. A failure here thus comes from the single edit.
TEST(construct_tx_full, tampered_full_signatures_fail)
{
  build_t b;
  ASSERT_TRUE(b.build({5000000}, 3000000, 1500000));

  cryptonote::transaction commitment = b.tx;
  // Index 1 exists because the non-zero change gives two outputs.
  commitment.rct_signatures.outPk[1].mask.bytes[7] ^= 1;
  EXPECT_FALSE(full_signature_verifies(commitment, b.sources));

  // A fee raised by one unit no longer balances against the MLSAG.
  cryptonote::transaction fee = b.tx;
  fee.rct_signatures.txnFee += 1;
  EXPECT_FALSE(full_signature_verifies(fee, b.sources));

  cryptonote::transaction image = b.tx;
  // The new image is a valid point, so the refusal comes from the signature and not from decoding.
  // It also changes the prefix hash, as the image is part of the input.
  boost::get<cryptonote::txin_to_key>(image.vin[0]).k_image =
    rct::rct2ki(rct::scalarmultBaseKey(rct::skGen()));
  EXPECT_FALSE(full_signature_verifies(image, b.sources));

  // Another ring, same signature.
  std::vector<cryptonote::tx_source_entry> other = b.sources;
  // The real member is at 7, so this replaces the decoy at (7 + 1) % 11 = 8. The 11 has to match
  // the ring size used in `build`.
  other[0].outputs[(b.sources[0].real_output + 1) % 11].second.dest = rct::scalarmultBaseKey(rct::skGen());
  EXPECT_FALSE(full_signature_verifies(b.tx, other));

  rct::rctSig range = b.tx.rct_signatures;
  // Range proofs are checked apart from the rings, so this edit is tested through the semantics
  // check.
  range.p.rangeSigs[0].asig.ee.bytes[0] ^= 1;
  EXPECT_FALSE(cryptonote::ver_mixed_rct_semantics({&range}));
}

TEST(construct_tx_full, two_borromean_inputs_give_the_simple_form)
{
  build_t b;
  ASSERT_TRUE(b.build({2500000, 2500000}, 3000000, 1500000));
  rct::rctSig rv = b.tx.rct_signatures;
  EXPECT_EQ(rct::rct_type_simple, rv.type);
  EXPECT_EQ(500000u, rv.txnFee);
  // Pseudo outputs and MLSAGs come one per input, range proofs one per output; all are 2 here
  // because both counts happen to be 2.
  EXPECT_EQ(2u, rv.pseudoOuts.size());
  EXPECT_EQ(2u, rv.p.MGs.size());
  EXPECT_EQ(2u, rv.p.rangeSigs.size());
  EXPECT_TRUE(cryptonote::ver_mixed_rct_semantics({&rv}));

  // The chain's ring check of a type it does not cache.
  cryptonote::rct_ver_cache_t cache;
  // The check expands the transaction it is handed, so it gets a copy and `b.tx` stays unexpanded
  // for the broken variant below.
  cryptonote::transaction tx = b.tx;
  EXPECT_TRUE(cryptonote::ver_rct_non_semantics_simple_cached(tx, rings_of(b.sources), cache,
                                                              rct::rct_type_bulletproof_plus));
  // Only the type named in the last argument is cached, so a simple signature leaves the counter
  // at 0 and the broken copy cannot be answered from the earlier success.
  EXPECT_EQ(0u, cache.counter);
  cryptonote::transaction broken = b.tx;
  broken.rct_signatures.pseudoOuts[1].bytes[2] ^= 1;
  EXPECT_FALSE(cryptonote::ver_rct_non_semantics_simple_cached(broken, rings_of(b.sources), cache,
                                                               rct::rct_type_bulletproof_plus));

  // The receivers decode with the simple decoder.
  const auto found = scan(b.receiver, b.tx);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(3000000u, found[0].amount);
}

TEST(construct_tx_full, main_address_form_builds_signed_version_1)
{
  wallet sender, receiver;
  std::vector<cryptonote::tx_source_entry> sources;
  // The real member is at position 1 in the first ring and 2 in the second. Clearing `rct` marks
  // the spent outputs as having plain amounts, which a version 1 transaction spends.
  for (uint64_t amount : {4000000ull, 3000000ull})
  {
    sources.push_back(make_source(sender, amount, 5, sources.size() + 1, 100 + 50 * sources.size()));
    sources.back().rct = false;
  }
  // Outputs total 6500000 against inputs of 7000000. Version 1 has no fee field, so the 500000
  // left over is the fee.
  const std::vector<tx_destination_entry> dsts = {destination(5000000, receiver.address()),
                                                  destination(1500000, sender.address())};
  cryptonote::transaction tx;
  ASSERT_TRUE(cryptonote::construct_tx(sender.keys(), sources, dsts, sender.address(), {}, tx));

  EXPECT_EQ(1u, tx.version);
  EXPECT_EQ(0u, tx.unlock_time);
  EXPECT_EQ(rct::rct_type_null, tx.rct_signatures.type);
  ASSERT_EQ(2u, tx.vin.size());
  ASSERT_EQ(2u, tx.vout.size());
  uint64_t out_money = 0;
  for (const cryptonote::tx_out &o : tx.vout)
  {
    EXPECT_TRUE(boost::get<cryptonote::txout_to_key>(&o.target) != nullptr); // no view tags
    out_money += o.amount;
  }
  EXPECT_EQ(6500000u, out_money);
  // The transaction key came from the device, not the all-zero start.
  const crypto::public_key R = cryptonote::get_tx_pub_key_from_extra(tx);
  EXPECT_FALSE(R == crypto::null_pkey);
  EXPECT_TRUE(crypto::check_key(R));

  EXPECT_TRUE(tx_test::ring_signatures_hold(tx, sources));

  // Only the main address is the sender's here: change to one of its
  // subaddresses is not recognised.
  const account_public_address sub = sender.subaddress(0, 1);
  // Construction takes the sources by reference, so the refused attempt works on a copy.
  std::vector<cryptonote::tx_source_entry> again = sources;
  log_catch log;
  EXPECT_FALSE(cryptonote::construct_tx(sender.keys(), again,
                                        {destination(5000000, receiver.address()), destination(1500000, sub, true)},
                                        sub, {}, tx));
  EXPECT_TRUE(log.saw("serialization",
                      "Non-zero amount change address is not recognized as belonging to the sender account"));
}

TEST(construct_tx_full, version_1_with_a_ring_member_that_is_no_point_is_not_built)
{
  // y = 2 has no x on the curve: the key does not decode.
  rct::key no_point{};
  no_point.bytes[0] = 2;
  struct case_t
  {
    const char *what;
    size_t input;
    size_t member; // counted from the real one
  } cases[] = {
      {"a decoy of the first input", 0, 1},
      {"a decoy of the second input", 1, 3},
      {"the decoy just before the real one", 1, 4},
  };
  for (const case_t &c : cases)
  {
    wallet sender, receiver;
    std::vector<cryptonote::tx_source_entry> sources;
    for (uint64_t amount : {4000000ull, 3000000ull})
    {
      sources.push_back(make_source(sender, amount, 5, sources.size() + 1, 100 + 50 * sources.size()));
      sources.back().rct = false;
    }
    cryptonote::tx_source_entry &src = sources[c.input];
    // Counting from the real member and wrapping gives a decoy for any offset from 1 to 4. The
    // cases hit (1 + 1) % 5 = 2, (2 + 3) % 5 = 0 and (2 + 4) % 5 = 1.
    src.outputs[(src.real_output + c.member) % src.outputs.size()].second.dest = no_point;
    const std::vector<tx_destination_entry> dsts = {destination(5000000, receiver.address()),
                                                    destination(1500000, sender.address())};
    cryptonote::transaction tx;
    log_catch log;
    EXPECT_FALSE(cryptonote::construct_tx(sender.keys(), sources, dsts, sender.address(), {}, tx)) << c.what;
    // The text is matched only up to the input number, so the case does not depend on where
    // ordering by key image puts the bad ring.
    EXPECT_TRUE(log.saw("serialization", "Failed to generate ring signature for input ")) << c.what;
  }
}

TEST(construct_tx_full, view_only_account_builds_version_1_with_zero_signatures)
{
  wallet watcher, receiver;
  // Address and view key are copied out first, because create_from_viewkey replaces the account
  // they are read from.
  const account_public_address address = watcher.address();
  const crypto::secret_key view = watcher.keys().m_view_secret_key;
  watcher.account.create_from_viewkey(address, view);
  ASSERT_TRUE(watcher.keys().m_spend_secret_key == crypto::secret_key{});

  std::vector<cryptonote::tx_source_entry> sources = {make_source(watcher, 4000000, 6, 2, 800)};
  sources[0].rct = false;
  std::vector<tx_destination_entry> dsts = {destination(3000000, receiver.address()),
                                            destination(900000, watcher.address())};
  cryptonote::transaction tx;
  crypto::secret_key tx_key;
  std::vector<crypto::secret_key> additional;
  log_catch log;
  // Success is expected although nothing can be signed: a zero spend key makes construction skip
  // signing instead of failing.
  ASSERT_TRUE(cryptonote::construct_tx_with_new_tx_key(watcher.keys(), watcher.subaddresses, sources, dsts,
                                                       watcher.address(), {}, tx, tx_key, additional, false,
                                                       borromean, false));
  EXPECT_TRUE(log.saw("serialization", "Null secret key, skipping signatures"));
  ASSERT_EQ(1u, tx.signatures.size());
  // The signature slots still match the ring of 6, so the transaction has its full shape with
  // every signature zero.
  ASSERT_EQ(6u, tx.signatures[0].size());
  const crypto::signature zero{};
  for (const crypto::signature &s : tx.signatures[0])
    EXPECT_EQ(0, memcmp(&s, &zero, sizeof(s)));
}
}  // namespace construct_tx_full_test
}
