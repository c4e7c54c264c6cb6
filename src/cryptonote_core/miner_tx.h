// The miner (coinbase) transaction of a new block: the block reward plus the
// block's fees, paid to the miner through one-time output keys.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_basic.h"

namespace cryptonote
{
  // Logs in "serialization" and returns false on failure, leaving `tx` partly
  // filled. Each call draws a new transaction key.
  bool construct_miner_tx(size_t height, size_t median_weight, uint64_t already_generated_coins,
                          size_t current_block_weight, uint64_t fee, const account_public_address &miner_address,
                          transaction &tx, const blobdata &extra_nonce = blobdata(), size_t max_outs = 1,
                          uint8_t hard_fork_version = 1);

  // The reward's amounts in the order they become outputs, smallest first:
  // digit chunks, with those that add up to at most `dust_threshold` gathered
  // into one leading dust amount.
  std::vector<uint64_t> decompose_miner_reward(uint64_t reward, uint64_t dust_threshold);
}
