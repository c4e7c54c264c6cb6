// Miner NFT awards on the node: the check of an award marker against the
// catalogue, the window rules and the NFT Rewards wallet's signature; the
// ownership record an award leaves; and the NFT record the chain writes for
// every catalogue NFT at its mint height. Records are key=value texts
// separated by ";" that peers read: their keys and order never change.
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

  // With `rewards_address` the signer's main-network standard address; the
  // short forms use nft_rewards_wallet_address.
  bool verify_tvk_genesis_award(const tvk_nft::award_marker &marker, network_type nettype, uint64_t height,
                                const std::string &rewards_address);
  bool verify_tvk_genesis_award(const tvk_nft::award_marker &marker, network_type nettype, uint64_t height);

  // At most one award field, and it must hold a valid award.
  bool check_tvk_genesis_awards_in_tx(const transaction &tx, network_type nettype, uint64_t height,
                                      const std::string &rewards_address);
  bool check_tvk_genesis_awards_in_tx(const transaction &tx, network_type nettype, uint64_t height);

  std::string build_tvk_genesis_award_owner_record(const tvk_nft::award_marker &marker, const crypto::hash &tx_hash,
                                                   uint64_t height);

  // Stores the NFT record of every catalogue NFT minted at `height`; a record
  // that exists already stays as it is.
  void store_tvk_nft_for_height(BlockchainDB &db, uint64_t height, const crypto::hash &block_hash, bool backfill);
}
