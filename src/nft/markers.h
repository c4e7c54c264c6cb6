// The purchase and award markers: the records a Founder purchase and a miner
// award carry in their tx-extra fields. Nodes parse them from outside bytes;
// the layouts must never change.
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

    constexpr uint8_t award_marker_tag = 0xD9;
    constexpr size_t award_marker_v1_fixed_size = 20; // + id and winner
    constexpr size_t award_signature_size = 64;

    struct award_marker
    {
      std::string nft_id;
      std::string winner;
      uint64_t window_start = 0;
      uint64_t window_end = 0;
      uint8_t version = 0;
      // Version 2 only: the NFT Rewards wallet's signature.
      std::string signature;
    };

    // False, with `out` untouched, for a malformed award; false with `out`
    // written when the encoding does not fit the award field.
    bool serialize_award_marker(const award_marker &marker, std::string &out);
    // The input must hold exactly one award and nothing after it.
    bool parse_award_marker(const std::string &in, award_marker &marker);
    // What the NFT Rewards wallet signs: the award domain, the network byte
    // and the award's version-1 encoding. Empty when the award does not
    // encode.
    std::string get_award_signing_payload(const award_marker &marker, int nettype);
  }
}
