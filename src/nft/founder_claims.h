// Founder purchases on the node: the per-transaction purchase check, the
// ownership record (a claim) that a purchase leaves in the chain database,
// and its writer and its undo on a pop. A claim is a text of key=value pairs
// separated by ";"; peers read each other's claims, so its keys and their
// order never change.
#pragma once

#include <stdint.h>

#include <string>

#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "nft/markers.h"

namespace cryptonote
{
  class BlockchainDB;
  class transaction;

  // The claim of a purchase in the block at `height`, without a previous claim.
  std::string build_tvk_nft_purchase_owner_record(const tvk_nft::purchase_marker &marker, const crypto::hash &tx_hash,
                                                  uint64_t height);

  namespace tvk_nft
  {
    // The value of the first `key`, empty when there is none.
    std::string get_record_field(const std::string &record, const std::string &key);

    // Whether a proven purchase by `marker`'s owner may replace the claim
    // that owner left with an unproven one.
    bool is_legacy_founder_claim_of_owner(const std::string &claim, const purchase_marker &marker);

    // Every purchase field the rules of `height` look at must hold a proven
    // purchase of a minted Founder NFT, and at most one may.
    bool check_founder_purchase_markers(const transaction &tx, network_type nettype, uint64_t height);

    // Stores `claim` as the owner of `marker.nft_id`, replacing only the
    // owner's own legacy claim, whose text it keeps inside the new one.
    // Throws std::runtime_error when a failed store cannot put the old claim
    // back; exceptions of the store abort its write transaction.
    bool write_founder_claim(BlockchainDB &db, const purchase_marker &marker, const std::string &claim);

    // Undoes write_founder_claim when the purchase `tx_hash_hex` leaves the
    // chain: true, and nothing changed, when the claim is not that purchase's.
    bool restore_founder_claim_on_pop(BlockchainDB &db, const std::string &nft_id, const std::string &tx_hash_hex);

    std::string annotate_legacy_founder_claim(const std::string &claim, bool payment_verified);
  }
}
