// The chain database: the one interface through which the node-side chain
// code reaches stored blocks, transactions, outputs and fork versions. The
// engine behind it (LMDB) implements every pure operation.
//
// This is the part of the interface that the hard-fork table and the NFT
// rules need: the store's height, blocks by height, the per-height fork
// versions, the NFT and ownership records, and the read, write and batch
// transactions around them. The rest of the interface joins it in the same
// declaration order.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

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

    // The NFT records ("tvk_nft:" + id) and ownership records
    // ("tvk_nft_owner:" + id). A store never overwrites: it is false when the
    // id already has a record, and a remove is false when it has none. A
    // store without NFT records answers as one that holds none and takes
    // none.
    virtual bool remove_tvk_nft_record(const std::string & /*id*/) { return false; }
    virtual bool store_tvk_nft_record(const std::string & /*id*/, const std::string & /*record*/) { return false; }
    virtual bool get_tvk_nft_record(const std::string & /*id*/, std::string & /*record*/) { return false; }
    virtual std::vector<std::string> get_tvk_nft_records() { return {}; }
    virtual bool store_tvk_nft_owner(const std::string & /*id*/, const std::string & /*owner*/) { return false; }
    virtual bool get_tvk_nft_owner(const std::string & /*id*/, std::string & /*owner*/) { return false; }
    virtual bool remove_tvk_nft_owner(const std::string & /*id*/) { return false; }

    bool is_open() const { return m_open; }

  protected:
    HardFork *m_hardfork = nullptr; // not owned
    bool m_open = false;
  };

  // Ends the transaction it holds when it goes out of scope. Leaving the
  // scope by an exception therefore commits a write transaction: a user that
  // must not commit calls abort before it lets the exception go on.
  class db_txn_guard
  {
  public:
    db_txn_guard(const db_txn_guard &) = delete;
    db_txn_guard &operator=(const db_txn_guard &) = delete;
    virtual ~db_txn_guard()
    {
      if (active)
        stop();
    }

    // Each gives up the transaction before it asks the store: a stop or an
    // abort that throws is not tried a second time by the destructor, where
    // a second throw would end the program.
    void stop()
    {
      active = false;
      if (readonly)
        db->block_rtxn_stop();
      else
        db->block_wtxn_stop();
    }

    void abort()
    {
      active = false;
      if (readonly)
        db->block_rtxn_abort();
      else
        db->block_wtxn_abort();
    }

  protected:
    db_txn_guard(BlockchainDB *db, bool readonly) : db(db), readonly(readonly) {}

    BlockchainDB *db; // not owned
    bool readonly;
    bool active = false;
  };

  // A start that throws leaves no guard behind, so nothing is stopped.
  class db_wtxn_guard : public db_txn_guard
  {
  public:
    explicit db_wtxn_guard(BlockchainDB *db) : db_txn_guard(db, false)
    {
      db->block_wtxn_start();
      active = true;
    }
    explicit db_wtxn_guard(BlockchainDB &db) : db_wtxn_guard(&db) {}
  };
}
