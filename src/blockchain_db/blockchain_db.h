// The chain database: the one interface through which the node-side chain
// code reaches stored blocks, transactions, outputs and fork versions. The
// engine behind it (LMDB) implements every pure operation.
//
// This is the part of the interface that the hard-fork table needs: its
// store's height, blocks by height, the per-height fork versions, and the
// read, write and batch transactions around them. The rest of the interface
// joins it in the same declaration order.
#pragma once

#include <stdint.h>

#include "cryptonote_basic/cryptonote_block.h"

namespace cryptonote
{
  class HardFork;

  class BlockchainDB
  {
  public:
    BlockchainDB() = default;
    BlockchainDB(const BlockchainDB &) = delete;
    BlockchainDB &operator=(const BlockchainDB &) = delete;
    virtual ~BlockchainDB() = default;

    // True when a new batch was started; false when one is already active,
    // in which case the caller must not end it.
    virtual bool batch_start(uint64_t batch_num_blocks = 0, uint64_t batch_bytes = 0) = 0;
    virtual void batch_stop() = 0;
    virtual void batch_abort() = 0;

    virtual void block_wtxn_start() = 0;
    virtual void block_wtxn_stop() = 0;
    virtual void block_wtxn_abort() = 0;
    // True when this call opened or renewed the thread's read transaction,
    // which the caller then ends with block_rtxn_stop.
    virtual bool block_rtxn_start() const = 0;
    virtual void block_rtxn_stop() const = 0;
    virtual void block_rtxn_abort() const = 0;

    // The database calls the fork object's add for every block it stores.
    virtual void set_hard_fork(HardFork *hf) { m_hardfork = hf; }

    virtual block get_block_from_height(const uint64_t &height) const = 0;

    // The number of blocks, which is also the height of the next block.
    virtual uint64_t height() const = 0;

    virtual void set_hard_fork_version(uint64_t height, uint8_t version) = 0;
    virtual uint8_t get_hard_fork_version(uint64_t height) const = 0;

    bool is_open() const { return m_open; }

  protected:
    HardFork *m_hardfork = nullptr; // not owned
    bool m_open = false;
  };
}
