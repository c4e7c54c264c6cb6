// The pool's answers in the shapes the node's RPC replies carry them: plain
// records, filled by the pool's listings.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_basic.h"

namespace cryptonote
{
  namespace rpc
  {
    struct tx_in_pool
    {
      transaction tx;
      crypto::hash tx_hash;
      uint64_t blob_size;
      uint64_t weight;
      uint64_t fee;
      crypto::hash max_used_block_hash;
      uint64_t max_used_block_height;
      bool kept_by_block;
      crypto::hash last_failed_block_hash;
      uint64_t last_failed_block_height;
      uint64_t receive_time;
      uint64_t last_relayed_time;
      bool relayed;
      bool do_not_relay;
      bool double_spend_seen;
    };

    using key_images_with_tx_hashes = std::unordered_map<crypto::key_image, std::vector<crypto::hash>>;
  }

  // One pool transaction in text form: ids as 64 hex digits, the transaction
  // as JSON, the blob as raw bytes. A move takes the five texts and leaves
  // them empty in the source (whatever the library's moved-from strings
  // hold), so a listing hands its records on without copying the JSON and
  // the blob; the numbers are copied. Assignment always copies.
  struct tx_info
  {
    tx_info() = default;
    tx_info(const tx_info &) = default;
    tx_info &operator=(const tx_info &) = default;
    tx_info(tx_info &&other) noexcept
      : id_hash(std::move(other.id_hash)), tx_json(std::move(other.tx_json)), blob_size(other.blob_size),
        weight(other.weight), fee(other.fee), max_used_block_id_hash(std::move(other.max_used_block_id_hash)),
        max_used_block_height(other.max_used_block_height), kept_by_block(other.kept_by_block),
        last_failed_height(other.last_failed_height), last_failed_id_hash(std::move(other.last_failed_id_hash)),
        receive_time(other.receive_time), relayed(other.relayed), last_relayed_time(other.last_relayed_time),
        do_not_relay(other.do_not_relay), double_spend_seen(other.double_spend_seen),
        tx_blob(std::move(other.tx_blob))
    {
      other.id_hash.clear();
      other.tx_json.clear();
      other.max_used_block_id_hash.clear();
      other.last_failed_id_hash.clear();
      other.tx_blob.clear();
    }
    ~tx_info() = default;

    std::string id_hash;
    std::string tx_json;
    uint64_t blob_size = 0;
    uint64_t weight = 0;
    uint64_t fee = 0;
    std::string max_used_block_id_hash;
    uint64_t max_used_block_height = 0;
    bool kept_by_block = false;
    uint64_t last_failed_height = 0;
    std::string last_failed_id_hash;
    uint64_t receive_time = 0;
    bool relayed = false;
    uint64_t last_relayed_time = 0;
    bool do_not_relay = false;
    bool double_spend_seen = false;
    std::string tx_blob;
  };

  // A key image spent in the pool, in hex, with the hex ids of its spenders.
  struct spent_key_image_info
  {
    std::string id_hash;
    std::vector<std::string> txs_hashes;
  };
}
