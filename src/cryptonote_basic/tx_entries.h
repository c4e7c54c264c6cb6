// The inputs and outputs handed to transaction construction. The wallet keeps
// them with every transaction it builds (transaction sets, the cache), so
// their binary forms are part of its files.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "cryptonote_basic/account_types.h"
#include "memwipe.h"
#include "ringct/rctTypes.h"
#include "serialization/crypto.h"
#include "serialization/serialization.h"

namespace cryptonote
{
  // One input to spend, with its ring.
  struct tx_source_entry
  {
    using output_entry = std::pair<uint64_t, rct::ctkey>; // global index, (key, commitment)

    std::vector<output_entry> outputs;
    uint64_t real_output = 0; // position in `outputs` of the output spent
    crypto::public_key real_out_tx_key{};
    std::vector<crypto::public_key> real_out_additional_tx_keys;
    uint64_t real_output_in_tx_index = 0;
    uint64_t amount = 0;
    bool rct = false;
    rct::key mask{}; // opens the commitment: gives the amount away
    rct::multisig_kLRki multisig_kLRki{}; // k is a secret nonce

    tx_source_entry() = default;
    tx_source_entry(const tx_source_entry &) = default;
    tx_source_entry(tx_source_entry &&) = default;
    tx_source_entry &operator=(const tx_source_entry &) = default;
    tx_source_entry &operator=(tx_source_entry &&) = default;
    // Every copy wipes its mask and its multisig nonce when it goes.
    ~tx_source_entry()
    {
      memwipe(&mask, sizeof(mask));
      memwipe(&multisig_kLRki.k, sizeof(multisig_kLRki.k));
    }

    // Fails in both directions when `real_output` is not a ring position; the
    // writer has by then written the entry's bytes.
    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field(ar, "outputs", outputs) || !field_varint(ar, "real_output", real_output) ||
          !field(ar, "real_out_tx_key", real_out_tx_key) ||
          !field(ar, "real_out_additional_tx_keys", real_out_additional_tx_keys) ||
          !field_varint(ar, "real_output_in_tx_index", real_output_in_tx_index) ||
          !field_varint(ar, "amount", amount) || !field(ar, "rct", rct) || !field(ar, "mask", mask) ||
          !field(ar, "multisig_kLRki", multisig_kLRki))
        return false;
      ar.end_object();
      return real_output < outputs.size() && ar.good();
    }
    bool serialize_binary(binary_archive<true> &ar) { return serialize(ar); }
    bool deserialize_binary(binary_archive<false> &ar) { return serialize(ar); }
  };

  // One output to create.
  struct tx_destination_entry
  {
    std::string original; // the address text as the user gave it
    uint64_t amount = 0;
    account_public_address addr;
    bool is_subaddress = false;
    bool is_integrated = false;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field(ar, "original", original) || !field_varint(ar, "amount", amount) ||
          !field(ar, "m_spend_public_key", addr.m_spend_public_key) ||
          !field(ar, "m_view_public_key", addr.m_view_public_key) || !field(ar, "is_subaddress", is_subaddress) ||
          !field(ar, "is_integrated", is_integrated))
        return false;
      ar.end_object();
      return ar.good();
    }
  };

  bool operator==(const tx_destination_entry &a, const tx_destination_entry &b);
  inline bool operator!=(const tx_destination_entry &a, const tx_destination_entry &b) { return !(a == b); }
}
