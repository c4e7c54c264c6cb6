// The Founder payment proof: transaction proofs, made with the transaction's
// secret key, that a Founder purchase paid the Founder Sales Wallet and the
// fee treasury their exact shares. The proofs ride in the purchase marker.
#pragma once

#include <stdint.h>

#include <string>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "nft/markers.h"

namespace hw
{
  class device;
}

namespace cryptonote
{
  namespace tvk_nft
  {
    constexpr uint64_t founder_price = 500000ull * 1000000000000ull;
    constexpr uint64_t founder_fee = 1250ull * 1000000000000ull;
    constexpr uint64_t founder_seller_amount = 498750ull * 1000000000000ull;

    // A point of the prime-order subgroup other than the identity.
    bool is_valid_payment_key(const crypto::public_key &key);

    // Fails on the test and stage networks, where the main-network texts do
    // not parse.
    bool get_founder_payment_addresses(network_type nettype, account_public_address &sales,
                                       account_public_address &fee);

    // The hash both proofs sign: it binds them to the transaction without its
    // purchase field and to the marker without its proofs.
    bool get_founder_payment_message_hash(const transaction &tx, const purchase_marker &marker,
                                          network_type nettype, crypto::public_key &tx_pub_key,
                                          crypto::hash &message_hash);

    // Whether the proof holds and the plain outputs to `address` add up to
    // exactly `expected_amount`.
    bool verify_founder_payment_output(const transaction &tx, const crypto::public_key &tx_pub_key,
                                       const account_public_address &address, const crypto::hash &message_hash,
                                       const std::string &tx_key, const std::string &proof,
                                       uint64_t expected_amount);

    bool verify_founder_payment(const transaction &tx, const purchase_marker &marker, network_type nettype);

    // Called by transaction construction after the extra is sorted and
    // before the inputs are signed. True and no change for a transaction
    // without a purchase field, and while the device only plans (mode 2).
    // Exceptions of the device pass through.
    bool add_founder_payment_proof(transaction &tx, const crypto::secret_key &tx_key, network_type nettype,
                                   hw::device &hwdev);
  }
}
