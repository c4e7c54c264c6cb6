// Blocks for the difficulty tests and benchmarks: linked blocks carrying
// only a miner transaction, with the timestamp and cumulative difficulty the
// caller chooses, stored through the store's own block adding.
#pragma once

#include <random>
#include <utility>

#include "../blockchain_db/synthetic_chain.h"
#include "blockchain_db/blockchain_db.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain.h"

namespace difficulty_chain
{
  // Stores the block at the store's next height on top of `prev` and
  // returns its id.
  inline crypto::hash add_block(cryptonote::BlockchainDB &db, const crypto::hash &prev, uint64_t timestamp,
                                uint8_t major_version, cryptonote::difficulty_type cumulative_difficulty,
                                std::mt19937_64 &rng)
  {
    const uint64_t h = db.height();
    db_test::chain_block cb;
    cryptonote::block &b = cb.blk.first;
    b.major_version = major_version;
    b.minor_version = major_version;
    b.timestamp = timestamp;
    b.prev_id = prev;
    b.nonce = static_cast<uint32_t>(h);
    cryptonote::transaction miner;
    miner.version = 1;
    miner.unlock_time = h + 60;
    miner.vin.push_back(cryptonote::txin_gen{h});
    miner.vout.push_back(tx_samples::random_output(rng, false));
    miner.vout.back().amount = 1000;
    cryptonote::add_tx_pub_key_to_extra(miner, tx_samples::random_pod<crypto::public_key>(rng));
    b.miner_tx = db_test::parsed(miner).first;
    db_test::seal_block(cb);
    cb.coins = 1000 * (h + 1);
    cb.cumulative_difficulty = cumulative_difficulty;
    cryptonote::db_wtxn_guard guard(db);
    db_test::add_chain_block(db, cb);
    guard.stop();
    return cb.id;
  }
}
