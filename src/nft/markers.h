// The purchase marker: the record a Founder purchase carries in its tx-extra
// purchase field. Nodes parse it from outside bytes; the layout must never
// change.
#pragma once

#include <stdint.h>

#include <string>

namespace cryptonote
{
  namespace tvk_nft
  {
    constexpr uint8_t purchase_marker_tag = 0xD7;
    constexpr size_t purchase_marker_v1_fixed_size = 28;  // + id and owner
    // The proofs follow the amounts directly: 28 + 32 + 64 + 32 + 64.
    constexpr size_t purchase_marker_v2_fixed_size = 220; // + id and owner
    constexpr size_t marker_max_id_size = 64;
    constexpr size_t marker_max_owner_size = 128;
    constexpr size_t payment_tx_key_size = 32;
    constexpr size_t payment_proof_size = 64;

    struct purchase_marker
    {
      std::string nft_id;
      std::string owner;
      uint64_t price = 0;
      uint64_t fee = 0;
      uint64_t seller_amount = 0;
      uint8_t version = 0;
      // Version 2 only: the payment proofs for the sales wallet and the
      // fee treasury.
      std::string sales_tx_key;
      std::string sales_proof;
      std::string fee_tx_key;
      std::string fee_proof;
    };

    // Version 1 leaves the proof fields out whatever they hold. False, with
    // `out` untouched, for a malformed marker; false with `out` written when
    // the encoding is longer than the purchase field allows.
    bool serialize_purchase_marker(const purchase_marker &marker, std::string &out);
    // Bytes after a version-1 marker are ignored; a version-2 marker must
    // fill the input exactly.
    bool parse_purchase_marker(const std::string &in, purchase_marker &marker);
  }
}
