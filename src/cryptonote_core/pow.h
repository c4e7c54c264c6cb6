// The proof-of-work hash (long hash) of a block: CryptoNight variants up to
// major version 11, RandomX from 12 on.
#pragma once

#include <stdint.h>

#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_block.h"

namespace cryptonote
{
  // From this major version on, blocks are hashed with RandomX under a seed
  // block; below it, with the CryptoNight variants.
  constexpr uint8_t first_randomx_version = 12;

  // What the long hash needs of the chain: the ids of the RandomX seed blocks,
  // including those of a batch that is being added and not stored yet.
  class i_pending_block_ids
  {
  public:
    virtual ~i_pending_block_ids() = default;
    virtual crypto::hash get_pending_block_id_by_height(uint64_t height) const = 0;
  };

  // The seed, for RandomX, is `seed_hash` when given, else the chain's block at
  // the seed height, else all zero. Always true; throws std::logic_error for a
  // variant-1 blob shorter than 43 bytes.
  bool get_block_longhash(const i_pending_block_ids *chain, const blobdata &hashing_blob, crypto::hash &res,
                          uint64_t height, int major_version, const crypto::hash *seed_hash);
  // The miner thread count has no effect on the hash.
  bool get_block_longhash(const i_pending_block_ids *chain, const block &b, crypto::hash &res, uint64_t height,
                          const crypto::hash *seed_hash, unsigned int miner_threads);
  crypto::hash compute_block_longhash(const i_pending_block_ids *chain, const block &b, uint64_t height,
                                      const crypto::hash *seed_hash, unsigned int miner_threads);
  // RandomX under `seed_hash` whatever the major version: alternative chains
  // pick their seeds themselves.
  void get_block_longhash_with_seed(const block &b, crypto::hash &res, const crypto::hash &seed_hash);
}
