// The coin's NFT markers as the chain reads them from a transaction: the
// input checks, the block handler and popping ask the same questions, so
// they share one answer. Private to the chain code.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hash.h"

#include "cryptonote_basic/cryptonote_config.h"
#include "nft/markers.h"

namespace cryptonote
{
  class BlockchainDB;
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

  // The markers a block's transactions carry that the chain accepted, each
  // with its transaction's id, in block order.
  using tvk_nft_purchases = std::vector<std::pair<tvk_nft::purchase_marker, crypto::hash>>;
  using tvk_nft_awards = std::vector<std::pair<tvk_nft::award_marker, crypto::hash>>;

  // Before the block at `height` is stored: every purchase, then every award,
  // against the rules and the records stored so far. False refuses the block;
  // the lists are filled only as far as the check went.
  bool check_tvk_nft_markers_in_block(BlockchainDB &db,
                                      const std::vector<std::pair<const transaction *, crypto::hash>> &txs,
                                      network_type nettype, uint64_t height, tvk_nft_purchases &purchases,
                                      tvk_nft_awards &awards);

  // The NFT ids that a block's earlier transactions bought and awarded.
  struct tvk_nft_block_ids
  {
    std::set<std::string> purchased;
    std::set<std::string> awarded;
  };

  // The block check above for one more transaction of the block at `height`,
  // after the transactions that took `taken`: a block of transactions that
  // each pass in turn is one the block check accepts. True takes the
  // transaction's ids into `taken`; false leaves `taken` as it was and puts
  // the block check's refusal line in `why` (empty where it logs none).
  bool check_tvk_nft_markers_of_next_tx(BlockchainDB &db, const transaction &tx, network_type nettype, uint64_t height,
                                        tvk_nft_block_ids &taken, std::string &why);

  // After the block at `height` is stored: mints the catalogue NFTs of that
  // height, then writes one owner record per purchase and award. False at the
  // first record that cannot be written; the store may throw.
  bool store_tvk_nft_ownership_for_block(BlockchainDB &db, uint64_t height, const crypto::hash &block_id,
                                         const tvk_nft_purchases &purchases, const tvk_nft_awards &awards);
}
