// The chain object's rules that need no chain state.
#pragma once

#include <stdint.h>

#include <vector>

#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/verification_context.h"
#include "ringct/rctTypes.h"

namespace cryptonote
{
  class Blockchain
  {
  public:
    // Which outputs, RingCT types and range proofs a transaction may carry at
    // `hf_version`; sets m_invalid_output on refusal.
    static bool check_tx_outputs(const transaction &tx, tx_verification_context &tvc, uint8_t hf_version);

    // Fills what a version 2 signature does not store: the message, the mix
    // ring (one row per input of `pubkeys`) and, unless pruned, the key images.
    static bool expand_transaction_2(transaction &tx, const crypto::hash &tx_prefix_hash,
                                     const std::vector<std::vector<rct::ctkey>> &pubkeys);
  };
}
