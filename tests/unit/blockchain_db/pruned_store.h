// A store of many heights written with raw puts, holding what pruning
// reads: a block entry per height and per block a version 1 and a version
// 2 transaction (or only the latter) with their index, pruned, prunable and
// prunable-hash records. Transaction hashes carry the id in their most
// significant bytes, so every table is written in key order.
#pragma once

#include <lmdb.h>
#include <string.h>

#include <string>

#include "lmdb_test_store.h"

namespace db_test
{
  struct pruned_store_shape
  {
    uint64_t heights;
    bool with_v1;
  };

  inline uint64_t txs_per_block(const pruned_store_shape &shape) { return shape.with_v1 ? 2 : 1; }

  inline crypto::hash synthetic_tx_hash(uint64_t tx_id)
  {
    crypto::hash h{};
    memcpy(h.data + 24, &tx_id, 8);
    return h;
  }

  inline std::string u64_bytes(uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

  inline std::string synthetic_prunable(uint64_t tx_id) { return "prunable part of " + std::to_string(tx_id); }

  // Appends heights [from, to): with a seed stored, the transaction writer
  // also lists every new transaction in the tip table, and so does this.
  inline void append_synthetic_heights(lmdb_test_store &db, const pruned_store_shape &shape, uint64_t from, uint64_t to,
                                       bool tip_entries)
  {
    db.block_wtxn_start();
    uint64_t tx_id = from * txs_per_block(shape);
    for (uint64_t h = from; h < to; ++h)
    {
      db.put_raw(cryptonote::slot_blocks, u64_bytes(h), "block", MDB_APPEND);
      for (int v = shape.with_v1 ? 1 : 2; v <= 2; ++v, ++tx_id)
      {
        const crypto::hash hash = synthetic_tx_hash(tx_id);
        std::string index(reinterpret_cast<const char *>(&hash), 32);
        index += u64_bytes(tx_id) + u64_bytes(0) + u64_bytes(h);
        db.put_raw(cryptonote::slot_tx_indices, u64_bytes(0), index, MDB_APPENDDUP);
        db.put_raw(cryptonote::slot_txs_pruned, u64_bytes(tx_id), std::string(1, char(v)) + "prefix", MDB_APPEND);
        db.put_raw(cryptonote::slot_txs_prunable, u64_bytes(tx_id), synthetic_prunable(tx_id), MDB_APPEND);
        if (v == 2)
          db.put_raw(cryptonote::slot_txs_prunable_hash, u64_bytes(tx_id), std::string(32, char(tx_id)), MDB_APPEND);
        if (tip_entries)
          db.put_raw(cryptonote::slot_txs_prunable_tip, u64_bytes(tx_id), u64_bytes(h), MDB_APPEND);
      }
    }
    db.block_wtxn_stop();
  }

  // Whether a pruned store of `height` blocks and this seed of 8 stripes
  // keeps the prunable part of a transaction of this version at block h:
  // the newest 5500 blocks, the seed's runs of 4096 and version 1.
  inline bool keeps_prunable(uint64_t h, uint64_t height, uint32_t seed, int version)
  {
    return version == 1 || h + 5500 >= height || ((h / 4096) % 8) + 1 == (seed & 0x7f) + 1;
  }
}
