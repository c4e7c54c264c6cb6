// The readers and writers of the proof texts, apart from
// the daemon calls and the cryptography around them, so that their handling
// of outside bytes can be driven on its own.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "wallet/wallet2.h"

namespace tools
{
  namespace proofs
  {
    // The signature blocks of a spend proof text, header included, for key
    // inputs with these ring sizes, one list per input. False when the
    // text's length does not fit them (nothing is decoded then); throws
    // wallet_internal_error "Signature decoding error" for a block that is
    // no 64-byte signature.
    bool decode_spend_proof_signatures(const std::string &sig_str, const std::vector<size_t> &ring_sizes,
                                       std::vector<std::vector<crypto::signature>> &signatures);
  }
}
