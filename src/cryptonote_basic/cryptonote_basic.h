// The transaction: its inputs, outputs, extra bytes and signatures, and the one
// serialize operation that gives its binary form (wire, storage and hashing)
// and its JSON dump.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include <boost/variant.hpp>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"
#include "ringct/rctTypes.h"
#include "serialization/crypto.h"
#include "serialization/serialization.h"

namespace cryptonote
{
  // Consensus limits of the transaction format. They decide which blobs are
  // transactions at all, so they must never change.
  constexpr size_t max_tx_inputs = 31250;
  constexpr size_t max_key_offsets = 31250;
  // The sum of ring sizes over all inputs must stay below this.
  constexpr uint64_t max_total_key_offsets = 31249;
  constexpr size_t max_tx_outputs = 31250;
  // Miner transactions (and transactions without inputs) may pay many more.
  constexpr size_t max_coinbase_outputs = 3125000;

  struct txout_to_script
  {
    std::vector<crypto::public_key> keys;
    std::vector<uint8_t> script;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field(ar, "keys", keys) || !field(ar, "script", script))
        return false;
      ar.end_object();
      return ar.good();
    }
  };

  struct txout_to_scripthash
  {
    crypto::hash hash{};

    template <class Archive>
    bool serialize(Archive &ar)
    {
      return do_serialize(ar, hash);
    }
  };

  struct txout_to_key
  {
    crypto::public_key key{}; // the one-time output key

    template <class Archive>
    bool serialize(Archive &ar)
    {
      return do_serialize(ar, key);
    }
  };

  struct txout_to_tagged_key
  {
    crypto::public_key key{};
    crypto::view_tag view_tag{};

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field(ar, "key", key) || !field(ar, "view_tag", view_tag))
        return false;
      ar.end_object();
      return ar.good();
    }
  };

  struct txin_gen
  {
    uint64_t height = 0; // of the block whose miner transaction this is

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field_varint(ar, "height", height))
        return false;
      ar.end_object();
      return ar.good();
    }
  };

  struct txin_to_script
  {
    crypto::hash prev{};
    uint64_t prevout = 0;
    std::vector<uint8_t> sigset;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field(ar, "prev", prev) || !field_varint(ar, "prevout", prevout) || !field(ar, "sigset", sigset))
        return false;
      ar.end_object();
      return ar.good();
    }
  };

  struct txin_to_scripthash
  {
    crypto::hash prev{};
    uint64_t prevout = 0;
    txout_to_script script;
    std::vector<uint8_t> sigset;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field(ar, "prev", prev) || !field_varint(ar, "prevout", prevout) || !field(ar, "script", script) ||
          !field(ar, "sigset", sigset))
        return false;
      ar.end_object();
      return ar.good();
    }
  };

  struct txin_to_key
  {
    uint64_t amount = 0;
    // Ring members as global output indices: the first absolute, each further
    // one relative to its predecessor.
    std::vector<uint64_t> key_offsets;
    crypto::key_image k_image{};

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field_varint(ar, "amount", amount) || !field_container(ar, "key_offsets", key_offsets, max_key_offsets) ||
          !field(ar, "k_image", k_image))
        return false;
      ar.end_object();
      return ar.good();
    }
  };

  using txin_v = boost::variant<txin_gen, txin_to_script, txin_to_scripthash, txin_to_key>;
  using txout_target_v = boost::variant<txout_to_script, txout_to_scripthash, txout_to_key, txout_to_tagged_key>;

  struct tx_out
  {
    uint64_t amount = 0;
    txout_target_v target;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field_varint(ar, "amount", amount) || !field(ar, "target", target))
        return false;
      ar.end_object();
      return ar.good();
    }
  };

  // The signed content of a transaction.
  class transaction_prefix
  {
  public:
    uint64_t version = 1; // 1 or 2; nothing else is read or written
    uint64_t unlock_time = 0;
    std::vector<txin_v> vin;
    std::vector<tx_out> vout;
    std::vector<uint8_t> extra;

    template <class Archive>
    bool serialize(Archive &ar);

    bool deserialize_binary(binary_archive<false> &ar);
    bool serialize_binary(binary_archive<true> &ar);
    bool serialize_json(json_archive<true> &ar);

  protected:
    template <class Archive>
    bool serialize_prefix_fields(Archive &ar);
  };

  class transaction : public transaction_prefix
  {
  public:
    // Caches of the hashing operations. They are filled through constant
    // references, and nothing clears them when a field changes: code that
    // changes a hashed transaction clears them itself.
    mutable bool hash_valid = false;
    mutable bool prunable_hash_valid = false;
    mutable bool blob_size_valid = false;

    std::vector<std::vector<crypto::signature>> signatures; // version 1: one list per input
    rct::rctSig rct_signatures;                             // version 2

    mutable crypto::hash hash{};
    mutable crypto::hash prunable_hash{};
    mutable uint64_t blob_size = 0;

    // The signature data is absent: the object came from a pruned form.
    bool pruned = false;

    // Positions within this transaction's own binary form, as last recorded by
    // a binary read or write: the end of the prefix, and the end of the RingCT
    // base (version 2) or of the prefix (version 1).
    mutable std::atomic<uint32_t> unprunable_size{0};
    mutable std::atomic<uint32_t> prefix_size{0};

    transaction() = default;
    transaction(const transaction &other);
    transaction(transaction &&other) noexcept;
    transaction &operator=(const transaction &other);
    transaction &operator=(transaction &&other) noexcept;
    virtual ~transaction() = default;

    // Clears the three valid flags.
    void invalidate_hashes();

    template <class Archive>
    bool serialize(Archive &ar);

    bool deserialize_binary(binary_archive<false> &ar);
    bool serialize_binary(binary_archive<true> &ar);
    bool serialize_json(json_archive<true> &ar);
    // The pruned form (prefix and RingCT base) whatever `pruned` says; records
    // no sizes.
    bool serialize_base_binary(binary_archive<true> &ar);

  private:
    void copy_caches_from(const transaction &other);
  };

  // A block's miner transaction: exactly one input, and that one the
  // generator. A transaction without inputs is not one.
  bool is_coinbase(const transaction &tx);
}

SERIALIZATION_VARIANT_TAG(cryptonote::txin_gen, 0xff, "gen")
SERIALIZATION_VARIANT_TAG(cryptonote::txin_to_script, 0x00, "script")
SERIALIZATION_VARIANT_TAG(cryptonote::txin_to_scripthash, 0x01, "scripthash")
SERIALIZATION_VARIANT_TAG(cryptonote::txin_to_key, 0x02, "key")
SERIALIZATION_VARIANT_TAG(cryptonote::txout_to_script, 0x00, "script")
SERIALIZATION_VARIANT_TAG(cryptonote::txout_to_scripthash, 0x01, "scripthash")
SERIALIZATION_VARIANT_TAG(cryptonote::txout_to_key, 0x02, "key")
SERIALIZATION_VARIANT_TAG(cryptonote::txout_to_tagged_key, 0x03, "tagged_key")
