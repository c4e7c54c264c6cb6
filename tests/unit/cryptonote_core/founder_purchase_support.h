// A Founder purchase made by transaction construction, the way the wallet
// makes one: a buyer with two version-1 outputs pays the Founder Sales Wallet
// and the fee treasury, with a purchase marker in the extra.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "cryptonote_basic/tx_extra.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "nft/founder_payment.h"
#include "nft/markers.h"
#include "tx_test_util.h"

namespace tx_test
{
  // Amounts in these tests are in the smallest unit, 10^12 of them to a coin. The largest sum used
  // here, 500001 * coin, is about 5 * 10^17 and fits well within uint64_t.
  constexpr uint64_t coin = 1000000000000ull;

  inline cryptonote::tvk_nft::purchase_marker unproven_marker(const wallet &buyer)
  {
    cryptonote::tvk_nft::purchase_marker m;
    m.version = 2;
    m.nft_id = "FOUNDER_ELITE_002";
    m.owner = buyer.account.get_public_address_str(cryptonote::MAINNET);
    m.price = cryptonote::tvk_nft::founder_price;
    m.fee = cryptonote::tvk_nft::founder_fee;
    m.seller_amount = cryptonote::tvk_nft::founder_seller_amount;
    // The four payment fields start as zero bytes at their full length. Construction overwrites
    // them with real values, except when the device is in TRANSACTION_CREATE_FAKE mode, which
    // leaves the zeros in place.
    m.sales_tx_key = std::string(cryptonote::tvk_nft::payment_tx_key_size, '\0');
    m.sales_proof = std::string(cryptonote::tvk_nft::payment_proof_size, '\0');
    m.fee_tx_key = std::string(cryptonote::tvk_nft::payment_tx_key_size, '\0');
    m.fee_proof = std::string(cryptonote::tvk_nft::payment_proof_size, '\0');
    return m;
  }

  // A buyer with two version-1 outputs paying for one Founder NFT.
  struct purchase
  {
    wallet buyer;
    cryptonote::account_public_address sales, treasury;
    std::vector<cryptonote::tx_source_entry> sources;
    cryptonote::transaction tx;
    // Filled by build(). Tests combine it with a recipient's view public key to recompute the
    // shared key and find that recipient's outputs.
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional_keys;
    uint64_t change = 0;

    purchase()
    {
      EXPECT_TRUE(cryptonote::tvk_nft::get_founder_payment_addresses(cryptonote::MAINNET, sales, treasury));
      // The two inputs add up to 500001 coins, the total that build() subtracts from, so a change
      // here needs the same change there.
      for (uint64_t amount : {300000 * coin, 200001 * coin})
      {
        // The size is read before the push, so the two sources get different values: 2 and 70000
        // for the first, 7 and 70900 for the second.
        sources.push_back(make_source(buyer, amount, 16, sources.size() * 5 + 2, 70000 + 900 * sources.size()));
        sources.back().rct = false;
      }
    }

    std::vector<uint8_t> extra_with(const cryptonote::tvk_nft::purchase_marker &m) const
    {
      std::string encoded;
      EXPECT_TRUE(cryptonote::tvk_nft::serialize_purchase_marker(m, encoded));
      std::vector<uint8_t> extra;
      EXPECT_TRUE(cryptonote::add_tvk_nft_purchase_to_tx_extra(extra, encoded));
      return extra;
    }

    bool build(uint64_t to_sales, uint64_t to_fee, const std::vector<uint8_t> &extra, bool rct = false,
               bool view_tags = false)
    {
      // The network fee stays at coin / 100 whatever the two payments are: one unit more to sales
      // means one unit less change. The payments together must stay below 500000.99 coins, or the
      // unsigned subtraction wraps around.
      change = 500001 * coin - to_sales - to_fee - coin / 100; // what is left after a small network fee
      std::vector<cryptonote::tx_destination_entry> dsts = {destination(to_sales, sales), destination(to_fee, treasury),
                                                destination(change, buyer.address())};
      return cryptonote::construct_tx_with_new_tx_key(buyer.keys(), buyer.subaddresses, sources, dsts,
                                                      buyer.address(), extra, tx, tx_key, additional_keys, rct,
                                                      rct ? rct::RCTConfig{2, 4} : rct::RCTConfig{0, 0}, view_tags);
    }
  };
}
