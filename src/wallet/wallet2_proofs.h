// The readers and writers of the spend and reserve proof texts, apart from
// the daemon calls and the cryptography around them, so that their handling
// of outside bytes can be driven on its own.
#pragma once

#include <stddef.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/crypto.h"
#include "wallet/wallet2.h"

namespace tools
{
  namespace proofs
  {
    using reserve_proof_keys = std::unordered_map<crypto::public_key, crypto::signature>;

    // The signature blocks of a spend proof text, header included, for key
    // inputs with these ring sizes, one list per input. False when the
    // text's length does not fit them (nothing is decoded then); throws
    // wallet_internal_error "Signature decoding error" for a block that is
    // no 64-byte signature.
    bool decode_spend_proof_signatures(const std::string &sig_str, const std::vector<size_t> &ring_sizes,
                                       std::vector<std::vector<crypto::signature>> &signatures);

    // The binary payload of a reserve proof: the entries, then the map of
    // subaddress spend keys to their signatures.
    bool write_reserve_proof_payload(const std::vector<wallet2::reserve_proof_entry> &entries,
                                     const reserve_proof_keys &keys, std::string &payload);
    // False unless the whole payload is one entry list and one map.
    bool read_reserve_proof_payload(const std::string &payload, std::vector<wallet2::reserve_proof_entry> &entries,
                                    reserve_proof_keys &keys);
    // The same from a legacy portable archive; false on any exception of
    // the archive or its loaders.
    bool read_legacy_reserve_proof_payload(const std::string &payload,
                                           std::vector<wallet2::reserve_proof_entry> &entries,
                                           reserve_proof_keys &keys);
  }
}
