// The records the chain fills for a peer. The node here speaks no peer
// protocol, so they are plain structures without a wire form.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_block.h"

namespace cryptonote
{
  struct NOTIFY_RESPONSE_CHAIN_ENTRY
  {
    struct request
    {
      uint64_t start_height = 0;
      uint64_t total_height = 0;
      // The top block's cumulative difficulty, low and high 64 bits.
      uint64_t cumulative_difficulty = 0;
      uint64_t cumulative_difficulty_top64 = 0;
      std::vector<crypto::hash> m_block_ids;
      std::vector<uint64_t> m_block_weights;
    };
  };

  // A peer's request for blocks by id, and the answer.
  struct NOTIFY_REQUEST_GET_OBJECTS
  {
    struct request
    {
      std::vector<crypto::hash> blocks;
      bool prune = false;
    };
  };

  // A block announced to peers without its transactions, which they take
  // from their own pools, and the chain height with it.
  struct NOTIFY_NEW_FLUFFY_BLOCK
  {
    struct request
    {
      block_complete_entry b;
      uint64_t current_blockchain_height = 0;
    };
  };

  // Transactions handed to the relay layer.
  struct NOTIFY_NEW_TRANSACTIONS
  {
    struct request
    {
      std::vector<blobdata> txs;
      std::string _;
      bool dandelionpp_fluff = false;
    };
  };

  struct NOTIFY_RESPONSE_GET_OBJECTS
  {
    struct request
    {
      std::vector<block_complete_entry> blocks;
      std::vector<crypto::hash> missed_ids;
      uint64_t current_blockchain_height = 0;
    };
  };
}
