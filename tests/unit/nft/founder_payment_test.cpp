// The Founder payment proof: a version-1 purchase built here the way the
// wallet builds it gets its proofs from the hook, and the node's check then
// holds exactly when both payments are exact.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "device/device.hpp"
#include "nft/founder_payment.h"
#include "nft/nft_config.h"

namespace
{
namespace founder_payment_test
{
namespace
{
  using namespace cryptonote;
  using namespace cryptonote::tvk_nft;

  // The address is a borrowed pointer into the fixture (buyer, sales or fee), so the fixture must
  // outlive any purchase that holds it.
  struct payment_t
  {
    const account_public_address *to;
    uint64_t amount;
  };

  // The pieces of a purchase that a case may change before it is built.
  struct purchase_t
  {
    // Order matters: a payment's position becomes its output index, which also goes into the
    // output key. The cases rely on 0 being the buyer, 1 the sales wallet and 2 the fee treasury.
    std::vector<payment_t> payments;
    size_t version = 1;
    uint64_t unlock_time = 0;
    bool tagged = false;
    bool coinbase_input = false;
    size_t pub_keys = 1;
    bool additional_keys = false;
    bool award = false;
    // Kept apart from the payments, so a case can make the marker and the outputs disagree on one
    // side only.
    purchase_marker marker;
  };

  // Holds the addresses and keys that the payments point to, plus the secret key of the last
  // transaction built. The usual path is standard(), a change to the purchase, build(), the hook
  // with tx_key, then marker_of() to see what was written.
  class founder_payment_test : public ::testing::Test
  {
  protected:
    founder_payment_test()
    {
      // EXPECT is used because the ASSERT macros return from the enclosing function, which a
      // constructor does not allow.
      EXPECT_TRUE(get_founder_payment_addresses(MAINNET, sales, fee));
      buyer.generate();
    }

    // Version 2 cannot be encoded with missing proofs, so zeros of the exact key and proof lengths
    // hold their places until the hook fills them in.
    purchase_marker zero_marker() const
    {
      purchase_marker m;
      m.version = 2;
      m.nft_id = "FOUNDER_ELITE_002";
      m.owner = buyer.get_public_address_str(MAINNET);
      m.price = founder_price;
      m.fee = founder_fee;
      m.seller_amount = founder_seller_amount;
      m.sales_tx_key = std::string(32, '\0');
      m.sales_proof = std::string(64, '\0');
      m.fee_tx_key = std::string(32, '\0');
      m.fee_proof = std::string(64, '\0');
      return m;
    }

    // A purchase the hook accepts. The 7 units to the buyer stand for an output that counts toward
    // neither Founder payment.
    purchase_t standard() const
    {
      purchase_t p;
      p.payments = {{&buyer.get_keys().m_account_address, 7}, {&sales, founder_seller_amount}, {&fee, founder_fee}};
      p.marker = zero_marker();
      return p;
    }

    // A transaction as construction leaves it just before the hook runs.
    transaction build(const purchase_t &p)
    {
      // Each step follows one setting of the purchase, so a case that changes one setting yields a
      // transaction that differs from the standard one in that respect only.
      transaction tx;
      tx.version = p.version;
      tx.unlock_time = p.unlock_time;
      if (p.coinbase_input)
        tx.vin.push_back(txin_gen{});
      else
      {
        txin_to_key in;
        in.amount = 1;
        in.key_offsets = {1};
        tx.vin.push_back(in);
      }
      crypto::public_key R;
      // This overwrites the fixture's tx_key, so the hook has to be called with it before the next
      // build, or the key belongs to another transaction.
      crypto::generate_keys(R, tx_key);
      for (size_t i = 0; i < p.payments.size(); ++i)
      {
        crypto::key_derivation d;
        // The shared secret comes from the receiver's view key and the transaction secret key.
        // Together with the output index and the spend key it gives the one-time output key, so
        // whoever holds tx_key can work out again which outputs pay an address.
        EXPECT_TRUE(crypto::generate_key_derivation(p.payments[i].to->m_view_public_key, tx_key, d));
        crypto::public_key out_key;
        EXPECT_TRUE(crypto::derive_public_key(d, i, p.payments[i].to->m_spend_public_key, out_key));
        crypto::view_tag tag;
        // The tag is computed in every case, but the output carries it only when p.tagged is set.
        crypto::derive_view_tag(d, i, tag);
        tx_out out;
        set_tx_out(p.payments[i].amount, out_key, p.tagged, tag, out);
        tx.vout.push_back(out);
      }
      // The first key is the real one and later ones are random. A count of 0 leaves the
      // transaction without a public key, and 2 adds one that matches no output.
      for (size_t i = 0; i < p.pub_keys; ++i)
      {
        crypto::public_key extra_key = R;
        crypto::secret_key unused;
        if (i > 0)
          crypto::generate_keys(extra_key, unused);
        add_tx_pub_key_to_extra(tx, extra_key);
      }
      // The list holds R again, so this case adds the extra field without bringing in a new key.
      if (p.additional_keys)
        add_additional_tx_pub_keys_to_extra(tx.extra, {R});
      if (p.award)
        add_tvk_genesis_award_to_tx_extra(tx.extra, std::string("\xD9\x01", 2));
      std::string encoded;
      // Encoding looks at lengths and version, not at whether the price is right, so markers with
      // wrong amounts still get this far and are left for the hook to refuse.
      EXPECT_TRUE(serialize_purchase_marker(p.marker, encoded));
      EXPECT_TRUE(add_tvk_nft_purchase_to_tx_extra(tx.extra, encoded));
      EXPECT_TRUE(add_extra_nonce_to_tx_extra(tx.extra, std::string(35, '\xD6')));
      // Sorting comes last, once every field is present, and writes back into the same vector.
      EXPECT_TRUE(sort_tx_extra(tx.extra, tx.extra));
      return tx;
    }

    // The hook changes only the bytes in tx.extra, so the proofs have to be parsed back out of the
    // transaction. The marker in the purchase still holds zeros.
    static purchase_marker marker_of(const transaction &tx)
    {
      std::vector<tx_extra_field> fields;
      EXPECT_TRUE(parse_tx_extra(tx.extra, fields));
      tx_extra_tvk_nft_purchase field;
      EXPECT_TRUE(find_tx_extra_field_by_type(fields, field));
      purchase_marker m;
      EXPECT_TRUE(parse_purchase_marker(field.marker, m));
      return m;
    }

    // The device is shared by the whole process, so a test that changes its mode must put the old
    // mode back.
    hw::device &dev = hw::get_device("default");
    account_public_address sales, fee;
    account_base buyer;
    crypto::secret_key tx_key;
  };
}

TEST_F(founder_payment_test, settings_parse_as_two_distinct_main_network_addresses)
{
  EXPECT_EQ(std::string(fee_treasury_address).size(), 97u);
  EXPECT_EQ(std::string(founder_sales_wallet_address).size(), 97u);
  EXPECT_FALSE(sales.m_spend_public_key == fee.m_spend_public_key);
  account_public_address s, f;
  // The fake chain has payment addresses as the main network does, while the two test networks
  // have none and the call reports failure.
  EXPECT_TRUE(get_founder_payment_addresses(FAKECHAIN, s, f));
  EXPECT_FALSE(get_founder_payment_addresses(TESTNET, s, f));
  EXPECT_FALSE(get_founder_payment_addresses(STAGENET, s, f));
}

TEST_F(founder_payment_test, hook_writes_both_proofs_and_the_check_accepts_them)
{
  transaction tx = build(standard());
  const std::vector<uint8_t> before = tx.extra;
  ASSERT_TRUE(add_founder_payment_proof(tx, tx_key, MAINNET, dev));
  EXPECT_NE(tx.extra, before);
  const purchase_marker m = marker_of(tx);
  EXPECT_NE(m.sales_proof, std::string(64, '\0'));
  EXPECT_NE(m.fee_tx_key, std::string(32, '\0'));
  EXPECT_TRUE(verify_founder_payment(tx, m, MAINNET));
  EXPECT_TRUE(verify_founder_payment(tx, m, FAKECHAIN));
  EXPECT_FALSE(verify_founder_payment(tx, m, TESTNET));

  // The same statement hashes alike on the main network and the fake chain.
  crypto::public_key R0, R3;
  crypto::hash h0, h3;
  // Equal hashes explain why a proof made for MAINNET also passed the FAKECHAIN check above.
  ASSERT_TRUE(get_founder_payment_message_hash(tx, m, MAINNET, R0, h0));
  ASSERT_TRUE(get_founder_payment_message_hash(tx, m, FAKECHAIN, R3, h3));
  EXPECT_EQ(h0, h3);

  // A proof for the wrong statement, or a tampered one, does not hold.
  purchase_marker flipped = m;
  // One flipped bit in the fee proof is enough, even though the sales proof still holds.
  flipped.fee_proof[5] ^= 1;
  EXPECT_FALSE(verify_founder_payment(tx, flipped, MAINNET));
  purchase_marker swapped = m;
  // Each key stays with its own proof, so both pairs are still well formed but now stand for the
  // other payment.
  std::swap(swapped.sales_tx_key, swapped.fee_tx_key);
  std::swap(swapped.sales_proof, swapped.fee_proof);
  EXPECT_FALSE(verify_founder_payment(tx, swapped, MAINNET));
  transaction changed = tx;
  // Output 0 pays the buyer, so both Founder sums are still exact. The check fails because the
  // proofs were made for the transaction as it was.
  changed.vout[0].amount += 1;
  EXPECT_FALSE(verify_founder_payment(changed, m, MAINNET));
}

TEST_F(founder_payment_test, only_exact_version_1_untagged_purchases_are_proven)
{
  struct case_t
  {
    const char *what;
    std::function<void(purchase_t &)> change;
  };
  // Each entry breaks one rule and leaves the rest of the standard purchase intact. In the split
  // case, 100 units less on output 1 and 101 on a new output make the sum one unit too high.
  const case_t cases[] = {
    {"sales one unit short", [&](purchase_t &p) { p.payments[1].amount -= 1; }},
    {"sales one unit over, split over two outputs",
     [&](purchase_t &p) {
       p.payments[1].amount -= 100;
       p.payments.push_back({&sales, 101});
     }},
    {"fee one unit short", [&](purchase_t &p) { p.payments[2].amount -= 1; }},
    {"price one unit off", [&](purchase_t &p) { p.marker.price += 1; }},
    {"fee field one unit off", [&](purchase_t &p) { p.marker.fee -= 1; }},
    {"seller amount one unit off", [&](purchase_t &p) { p.marker.seller_amount += 1; }},
    {"not a Founder id", [&](purchase_t &p) { p.marker.nft_id = "GENESIS_0001"; }},
    {"version 2 transaction", [&](purchase_t &p) { p.version = 2; }},
    {"view-tagged outputs", [&](purchase_t &p) { p.tagged = true; }},
    {"unlock time", [&](purchase_t &p) { p.unlock_time = 10; }},
    {"coinbase input", [&](purchase_t &p) { p.coinbase_input = true; }},
    {"no tx public key", [&](purchase_t &p) { p.pub_keys = 0; }},
    {"two tx public keys", [&](purchase_t &p) { p.pub_keys = 2; }},
    {"additional public keys", [&](purchase_t &p) { p.additional_keys = true; }},
    {"award field", [&](purchase_t &p) { p.award = true; }},
    {"version 1 marker", [&](purchase_t &p) { p.marker.version = 1; }},
  };
  for (const case_t &c : cases)
  {
    // Every case starts from a fresh purchase, so changes do not pile up.
    purchase_t p = standard();
    c.change(p);
    transaction tx = build(p);
    EXPECT_FALSE(add_founder_payment_proof(tx, tx_key, MAINNET, dev)) << c.what;
  }

  // Split payments that add up exactly are counted together; payments to
  // others are skipped.
  purchase_t split = standard();
  // Outputs 1 and 3 now both pay the sales wallet: 100 less plus 100 gives the exact amount again.
  split.payments[1].amount -= 100;
  split.payments.push_back({&sales, 100});
  transaction tx = build(split);
  EXPECT_TRUE(add_founder_payment_proof(tx, tx_key, MAINNET, dev));
}

TEST_F(founder_payment_test, hook_leaves_other_transactions_and_trial_builds_alone)
{
  // No purchase field.
  transaction plain = build(standard());
  // build() always adds the purchase field, so it is taken out here. The hook must then report
  // success, since a transaction without a purchase is not an error.
  ASSERT_TRUE(remove_field_from_tx_extra(plain.extra, typeid(tx_extra_tvk_nft_purchase)));
  const std::vector<uint8_t> plain_extra = plain.extra;
  EXPECT_TRUE(add_founder_payment_proof(plain, tx_key, MAINNET, dev));
  EXPECT_EQ(plain.extra, plain_extra);

  // Mode 2: zero proofs stay.
  transaction trial = build(standard());
  const std::vector<uint8_t> trial_extra = trial.extra;
  const auto saved = dev.get_mode();
  dev.set_mode(hw::device::TRANSACTION_CREATE_FAKE);
  // The result is kept in a variable so that the shared device gets its mode back before anything
  // is checked.
  const bool r = add_founder_payment_proof(trial, tx_key, MAINNET, dev);
  dev.set_mode(saved);
  EXPECT_TRUE(r);
  EXPECT_EQ(trial.extra, trial_extra);
  EXPECT_EQ(marker_of(trial).sales_proof, std::string(64, '\0'));

  // A key that is not the transaction's own.
  transaction other = build(standard());
  crypto::public_key unused;
  crypto::secret_key wrong;
  // A fresh random key does not match the public key in the transaction's extra field, so the hook
  // has to refuse it.
  crypto::generate_keys(unused, wrong);
  EXPECT_FALSE(add_founder_payment_proof(other, wrong, MAINNET, dev));
}
}  // namespace founder_payment_test
}
