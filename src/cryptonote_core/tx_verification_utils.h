// Node-side checks between the pool and block handling and the RingCT
// verifier: the checks that need no ring members, batched over a block's
// transactions, and the ring-signature check with its cache of successes.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/verification_context.h"
#include "ringct/rctTypes.h"

namespace cryptonote
{
  // Keys of (transaction, mix ring) pairs whose ring signatures verified. It
  // forgets first in, first out: a hit does not renew a key.
  struct rct_ver_cache_t
  {
    static constexpr size_t capacity = 8192;

    std::mutex lock;
    std::unordered_set<crypto::hash> keys;
    std::vector<crypto::hash> slots = std::vector<crypto::hash>(capacity);
    uint64_t counter = 0;
  };

  // The transactions that came with a block.
  struct pool_supplement
  {
    std::unordered_map<crypto::hash, std::pair<transaction, blobdata>> txs_by_txid;
    // The hard-fork version at which the whole supplement last passed the
    // non-input checks, 0 for never; written through read-only references.
    mutable std::atomic<uint8_t> nic_verified_hf_version{0};
  };

  // Batch-verifies the range proofs of the modern types; reorders its copy.
  bool ver_mixed_rct_semantics(std::vector<const rct::rctSig *> rvv);

  bool verify_non_input_consensus(const transaction &tx, tx_verification_context &tvc, uint8_t hf_version);

  bool verify_pool_supplement_non_input_consensus(const pool_supplement &ps, tx_verification_context &tvc,
                                                   uint8_t hf_version);

  // Expands `tx` on a miss; only pairs of `rct_type_to_cache` enter the cache.
  bool ver_rct_non_semantics_simple_cached(transaction &tx, const rct::ctkeyM &mix_ring, rct_ver_cache_t &cache,
                                           uint8_t rct_type_to_cache);
}
