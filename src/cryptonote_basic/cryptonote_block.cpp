/*
 * Copies and moves blocks together with their cached id, so that a copy need not be hashed again.
 */
#include "cryptonote_basic/cryptonote_block.h"

namespace cryptonote
{
  block::block(const block &other) : block_header(other), miner_tx(other.miner_tx), tx_hashes(other.tx_hashes)
  {
    copy_from(other);
  }

  block::block(block &&other) noexcept
    : block_header(other), miner_tx(std::move(other.miner_tx)), tx_hashes(std::move(other.tx_hashes))
  {
    // Runs after the moves, but reads just the cached id and its flag, which they leave alone.
    copy_from(other);
  }

  block &block::operator=(const block &other)
  {
    if (this == &other)
      return *this;
    block_header::operator=(other);
    miner_tx = other.miner_tx;
    tx_hashes = other.tx_hashes;
    copy_from(other);
    return *this;
  }

  block &block::operator=(block &&other) noexcept
  {
    // Keeps a self-move from emptying the block's own hash list.
    if (this == &other)
      return *this;
    block_header::operator=(other);
    miner_tx = std::move(other.miner_tx);
    tx_hashes = std::move(other.tx_hashes);
    copy_from(other);
    return *this;
  }

  // The cached id is taken over only when it is valid in the source.
  void block::copy_from(const block &other)
  {
    hash_valid = other.hash_valid;
    // Otherwise the old `hash` bytes remain, so check `hash_valid` before reading them.
    if (hash_valid)
      hash = other.hash;
  }
}
