#include "cryptonote_core/genesis.h"

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/miner.h"
#include "cryptonote_core/pow.h"
#include "hex.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "serialization"

namespace cryptonote
{
  bool generate_genesis_block(block &bl, const std::string &genesis_tx, uint32_t nonce)
  {
    bl = block();

    blobdata tx_blob;
    if (!larch::from_hex::to_string(tx_blob, larch::span<const char>(genesis_tx.data(), genesis_tx.size())) ||
        !parse_and_validate_tx_from_blob(tx_blob, bl.miner_tx))
    {
      MERROR("failed to parse coinbase tx from hard coded blob");
      return false;
    }

    bl.major_version = 1;
    bl.minor_version = 0;
    bl.timestamp = 0;
    bl.nonce = nonce;

    // Every hash meets difficulty 1, so the search keeps the configured
    // nonce; it runs so that the genesis block goes through the same path as
    // any mined block.
    const miner::block_hash_function genesis_hash = [](const block &b, uint64_t height,
                                                       const crypto::hash *seed_hash, unsigned int threads,
                                                       crypto::hash &hash) {
      return get_block_longhash(nullptr, b, hash, height, seed_hash, threads);
    };
    miner::find_nonce(genesis_hash, bl, 1, 0, nullptr);

    bl.invalidate_hashes();
    return true;
  }
}
