// The block: a header, the miner transaction that pays the reward, and the
// hashes of the other transactions it confirms (those travel beside it).
#pragma once

#include <stdint.h>

#include <vector>

#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "serialization/crypto.h"
#include "serialization/serialization.h"

namespace cryptonote
{
  struct block_header
  {
    uint8_t major_version = 0; // consensus version the block was made under
    uint8_t minor_version = 0; // the version its miner votes for
    uint64_t timestamp = 0;
    crypto::hash prev_id{};
    uint32_t nonce = 0;

    template <class Archive>
    bool serialize_header(Archive &ar)
    {
      if (!field_varint(ar, "major_version", major_version) || !field_varint(ar, "minor_version", minor_version) ||
          !field_varint(ar, "timestamp", timestamp) || !field(ar, "prev_id", prev_id) ||
          !field_int(ar, "nonce", nonce))
        return false;
      return ar.good();
    }

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!serialize_header(ar))
        return false;
      ar.end_object();
      return ar.good();
    }
    bool serialize_binary(binary_archive<true> &ar) { return serialize(ar); }
    bool deserialize_binary(binary_archive<false> &ar) { return serialize(ar); }
  };

  struct block : public block_header
  {
    // The id cache. Nothing clears it when a field changes: code that edits
    // a block after its id was taken clears `hash_valid` itself.
    mutable bool hash_valid = false;
    transaction miner_tx;
    std::vector<crypto::hash> tx_hashes;
    mutable crypto::hash hash{};

    block() = default;
    block(const block &other);
    block(block &&other) noexcept;
    block &operator=(const block &other);
    block &operator=(block &&other) noexcept;

    void invalidate_hashes() { hash_valid = false; }

    template <class Archive>
    bool serialize(Archive &ar)
    {
      if constexpr (!Archive::is_saving)
        hash_valid = false;
      ar.begin_object();
      if (!serialize_header(ar))
        return false;
      if (!field(ar, "miner_tx", miner_tx))
        return false;
      ar.tag("tx_hashes");
      if (!do_serialize(ar, tx_hashes))
        return false;
      // Checked after the hashes, as the chain always did: a writer has then
      // already produced the bytes, a reader has consumed them.
      if (tx_hashes.size() > config::max_block_tx_hashes)
      {
        if constexpr (!Archive::is_saving)
          ar.set_fail();
        return false;
      }
      ar.end_object();
      return ar.good();
    }

  private:
    void copy_from(const block &other);
  };

  struct tx_blob_entry
  {
    blobdata blob;
    crypto::hash prunable_hash{};
  };

  // A block as the node delivers it, with its transactions.
  struct block_complete_entry
  {
    bool pruned = false;
    blobdata block;
    uint64_t block_weight = 0;
    std::vector<tx_blob_entry> txs;
  };
}
