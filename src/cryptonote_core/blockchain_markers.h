// The coin's NFT markers as the chain reads them from a transaction: the
// input checks, the block handler and popping ask the same questions, so
// they share one answer. Private to the chain code.
#pragma once

#include <stdint.h>

#include "cryptonote_basic/cryptonote_config.h"
#include "nft/markers.h"

namespace cryptonote
{
  class transaction;

  // The first purchase field of the extra, decoded; false when the extra
  // does not parse, has no purchase field or the field does not decode.
  bool get_tvk_nft_purchase_from_tx_extra(const transaction &tx, tvk_nft::purchase_marker &marker);

  // The first award field of the extra, decoded and acceptable at `height`:
  // below 200000 only version-1 awards are.
  bool get_tvk_genesis_award_from_tx_extra(const transaction &tx, tvk_nft::award_marker &marker, uint64_t height);

  // The Founder price rule: a catalogue id, the fixed price split into the
  // treasury fee and the seller's part, and an owner address of `nettype`.
  bool is_valid_tvk_founder_purchase(const tvk_nft::purchase_marker &marker, network_type nettype);
}
