// A Founder purchase built by transaction construction: the wallet puts a
// version-2 marker with zero-filled proofs in the extra, construction's hook
// fills in both payment proofs before the inputs are signed, and the node,
// reading the relayed blob, accepts the proofs exactly when both payments are
// exact.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_extra.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "nft/founder_payment.h"
#include "nft/markers.h"
#include "founder_purchase_support.h"
#include "tx_test_util.h"

namespace
{
namespace founder_purchase_roundtrip_test
{
using namespace tx_test;
using cryptonote::account_public_address;
using cryptonote::tx_destination_entry;
using namespace cryptonote::tvk_nft;

namespace
{
  bool marker_of(const cryptonote::transaction &tx, purchase_marker &m)
  {
    std::vector<cryptonote::tx_extra_field> fields;
    cryptonote::tx_extra_tvk_nft_purchase field;
    return cryptonote::parse_tx_extra(tx.extra, fields) && cryptonote::find_tx_extra_field_by_type(fields, field) &&
           parse_purchase_marker(field.marker, m);
  }

  // Clear amounts of the version-1 outputs that r·A derives for `to`: what the
  // sender (or anyone holding D = r·A) can see it paid.
  uint64_t paid_to(const cryptonote::transaction &tx, const crypto::secret_key &tx_key,
                   const account_public_address &to, size_t &outputs)
  {
    crypto::key_derivation derivation;
    EXPECT_TRUE(crypto::generate_key_derivation(to.m_view_public_key, tx_key, derivation));
    uint64_t total = 0;
    outputs = 0;
    for (size_t i = 0; i < tx.vout.size(); ++i)
    {
      crypto::public_key expected, key;
      EXPECT_TRUE(crypto::derive_public_key(derivation, i, to.m_spend_public_key, expected));
      EXPECT_TRUE(cryptonote::get_output_public_key(tx.vout[i], key));
      if (key == expected)
      {
        total += tx.vout[i].amount;
        ++outputs;
      }
    }
    return total;
  }

  // The buyer's own scan of a version-1 transaction: its view key and the
  // transaction public key.
  uint64_t received_by(const wallet &w, const cryptonote::transaction &tx, size_t &outputs)
  {
    crypto::key_derivation derivation;
    EXPECT_TRUE(crypto::generate_key_derivation(cryptonote::get_tx_pub_key_from_extra(tx), w.keys().m_view_secret_key,
                                                derivation));
    uint64_t total = 0;
    outputs = 0;
    for (size_t i = 0; i < tx.vout.size(); ++i)
    {
      crypto::public_key expected, key;
      EXPECT_TRUE(crypto::derive_public_key(derivation, i, w.address().m_spend_public_key, expected));
      EXPECT_TRUE(cryptonote::get_output_public_key(tx.vout[i], key));
      if (key == expected)
      {
        total += tx.vout[i].amount;
        ++outputs;
      }
    }
    return total;
  }

}

TEST(founder_purchase, construction_proves_both_payments_and_the_node_accepts_them)
{
  purchase p;
  const purchase_marker unproven = unproven_marker(p.buyer);
  ASSERT_TRUE(p.build(founder_seller_amount, founder_fee, p.extra_with(unproven)));
  EXPECT_EQ(1u, p.tx.version);
  EXPECT_LE(p.tx.extra.size(), cryptonote::max_tx_extra_size);
  EXPECT_TRUE(cryptonote::get_additional_tx_pub_keys_from_extra(p.tx).empty());

  // The proofs were written before signing: the ring signatures cover them.
  EXPECT_TRUE(tx_test::ring_signatures_hold(p.tx, p.sources));

  purchase_marker proven;
  ASSERT_TRUE(marker_of(p.tx, proven));
  EXPECT_EQ(unproven.nft_id, proven.nft_id);
  EXPECT_EQ(unproven.owner, proven.owner);
  const rct::key Ds = rct::scalarmultKey(rct::pk2rct(p.sales.m_view_public_key), rct::sk2rct(p.tx_key));
  const rct::key Df = rct::scalarmultKey(rct::pk2rct(p.treasury.m_view_public_key), rct::sk2rct(p.tx_key));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(Ds.bytes), 32), proven.sales_tx_key);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(Df.bytes), 32), proven.fee_tx_key);
  EXPECT_NE(std::string(payment_proof_size, '\0'), proven.sales_proof);
  EXPECT_NE(std::string(payment_proof_size, '\0'), proven.fee_proof);

  // The node's reading: the relayed blob, its marker, the check.
  const cryptonote::blobdata blob = cryptonote::tx_to_blob(p.tx);
  cryptonote::transaction relayed;
  ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(blob, relayed));
  purchase_marker seen;
  ASSERT_TRUE(marker_of(relayed, seen));
  EXPECT_TRUE(verify_founder_payment(relayed, seen, cryptonote::MAINNET));

  // Each party finds exactly its own payment.
  size_t n = 0;
  EXPECT_EQ(founder_seller_amount, paid_to(relayed, p.tx_key, p.sales, n));
  EXPECT_EQ(1u, n);
  EXPECT_EQ(founder_fee, paid_to(relayed, p.tx_key, p.treasury, n));
  EXPECT_EQ(1u, n);
  EXPECT_EQ(p.change, received_by(p.buyer, relayed, n));
  EXPECT_EQ(1u, n);

  // A proof does not carry over to another statement.
  purchase_marker other_owner = seen;
  wallet someone;
  other_owner.owner = someone.account.get_public_address_str(cryptonote::MAINNET);
  EXPECT_FALSE(verify_founder_payment(relayed, other_owner, cryptonote::MAINNET));
}

TEST(founder_purchase, construction_fails_unless_the_purchase_can_be_proven)
{
  struct case_t
  {
    const char *name;
    uint64_t to_sales, to_fee;
    bool rct, view_tags;
    uint8_t marker_version;
  } cases[] = {
    {"sales one unit over", founder_seller_amount + 1, founder_fee, false, false, 2},
    {"sales one unit short", founder_seller_amount - 1, founder_fee, false, false, 2},
    {"fee one unit over", founder_seller_amount, founder_fee + 1, false, false, 2},
    {"fee one unit short", founder_seller_amount, founder_fee - 1, false, false, 2},
    {"version 2 transaction", founder_seller_amount, founder_fee, true, false, 2},
    {"view-tagged outputs", founder_seller_amount, founder_fee, false, true, 2},
    {"version 1 marker", founder_seller_amount, founder_fee, false, false, 1},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    purchase p;
    purchase_marker m = unproven_marker(p.buyer);
    m.version = c.marker_version;
    log_catch log; // the refusals log nothing of their own; keep the rest quiet
    EXPECT_FALSE(p.build(c.to_sales, c.to_fee, p.extra_with(m), c.rct, c.view_tags));
    // The same payments without a purchase field build: the proof alone refused.
    purchase plain;
    EXPECT_TRUE(plain.build(c.to_sales, c.to_fee, {}, c.rct, c.view_tags));
  }
}

TEST(founder_purchase, marker_amounts_one_unit_off_are_not_proven)
{
  struct case_t
  {
    const char *name;
    uint64_t purchase_marker::*field;
    int64_t delta;
  } cases[] = {
    {"price +1", &purchase_marker::price, 1},
    {"price -1", &purchase_marker::price, -1},
    {"fee +1", &purchase_marker::fee, 1},
    {"seller amount -1", &purchase_marker::seller_amount, -1},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    purchase p;
    purchase_marker m = unproven_marker(p.buyer);
    m.*c.field = static_cast<uint64_t>(static_cast<int64_t>(m.*c.field) + c.delta);
    log_catch log;
    EXPECT_FALSE(p.build(founder_seller_amount, founder_fee, p.extra_with(m)));
  }
}

TEST(founder_purchase, trial_builds_keep_the_zero_proofs)
{
  purchase p;
  hw::device &dev = p.buyer.keys().get_device();
  const hw::device::device_mode saved = dev.get_mode();
  dev.set_mode(hw::device::TRANSACTION_CREATE_FAKE);
  const bool built = p.build(founder_seller_amount, founder_fee, p.extra_with(unproven_marker(p.buyer)));
  dev.set_mode(saved);
  ASSERT_TRUE(built);

  purchase_marker m;
  ASSERT_TRUE(marker_of(p.tx, m));
  EXPECT_EQ(std::string(payment_tx_key_size, '\0'), m.sales_tx_key);
  EXPECT_EQ(std::string(payment_proof_size, '\0'), m.sales_proof);
  EXPECT_EQ(std::string(payment_tx_key_size, '\0'), m.fee_tx_key);
  EXPECT_EQ(std::string(payment_proof_size, '\0'), m.fee_proof);
  EXPECT_FALSE(verify_founder_payment(p.tx, m, cryptonote::MAINNET));
}
}  // namespace founder_purchase_roundtrip_test
}
