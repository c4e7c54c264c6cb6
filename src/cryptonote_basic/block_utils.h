// Block ids, the Merkle root of a block's transactions, the height in the
// miner transaction, and the parsers that turn outside blobs into checked
// transactions and blocks.
#pragma once

#include <stdint.h>

#include <vector>

#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_block.h"

namespace cryptonote
{
  // ---- blocks and their ids ------------------------------------------------

  // `blob` receives the bytes even on failure.
  bool block_to_blob(const block &b, blobdata &blob);
  blobdata block_to_blob(const block &b);

  // Throws std::runtime_error "Failed to calculate transaction hash" when the
  // miner transaction cannot be hashed (for example when it is pruned).
  crypto::hash get_tx_tree_hash(const block &b);
  // At least one hash.
  void get_tx_tree_hash(const std::vector<crypto::hash> &tx_hashes, crypto::hash &h);
  crypto::hash get_tx_tree_hash(const std::vector<crypto::hash> &tx_hashes);

  // The input of the block id and of the proof-of-work hash.
  blobdata get_block_hashing_blob(const block &b);

  // Without the cache. `blob`, when given, must be the block's binary form.
  bool calculate_block_hash(const block &b, crypto::hash &res, const blobdata_ref *blob = nullptr);
  bool get_block_hash(const block &b, crypto::hash &res);
  crypto::hash get_block_hash_value(const block &b);

  // 0 when the miner transaction is malformed.
  uint64_t get_block_height(const block &b);

  // ---- parsing outside blobs -----------------------------------------------

  bool parse_and_validate_tx_from_blob(const blobdata_ref &tx_blob, transaction &tx, bool check_size = true);
  bool parse_and_validate_tx_from_blob(const blobdata_ref &tx_blob, transaction &tx, crypto::hash &tx_hash,
                                       bool check_size = true);
  bool parse_and_validate_tx_from_blob(const blobdata_ref &tx_blob, transaction &tx, crypto::hash &tx_hash,
                                       crypto::hash &tx_prefix_hash, bool check_size = true);
  // The pruned form (prefix and RingCT base). A full blob passes too, and
  // yields its pruned part, unless `fail_on_trailing_data` is set.
  bool parse_and_validate_tx_base_from_blob(const blobdata_ref &tx_blob, transaction &tx, bool check_size = true,
                                            bool fail_on_trailing_data = false);
  bool parse_and_validate_tx_prefix_from_blob(const blobdata_ref &tx_blob, transaction_prefix &tx,
                                              bool check_size = true);

  bool parse_and_validate_block_from_blob(const blobdata_ref &b_blob, block &b, crypto::hash *block_hash);
  bool parse_and_validate_block_from_blob(const blobdata_ref &b_blob, block &b);
  bool parse_and_validate_block_from_blob(const blobdata_ref &b_blob, block &b, crypto::hash &block_hash);

  // Whether the version varint at the start is at most 1. Throws
  // std::runtime_error "Internal error getting transaction version" when the
  // blob is empty or the varint is not canonical.
  bool is_v1_tx_blob(const blobdata_ref &tx_blob);
}
