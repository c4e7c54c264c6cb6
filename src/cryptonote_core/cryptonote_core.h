// The node core: here the checks of a transaction on its own, which need no
// core object and no shared state, so any component may call them.
#pragma once

#include <stdint.h>

#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/verification_context.h"

namespace cryptonote
{
  class core
  {
  public:
    // Whether the transaction is well formed without looking at the chain; on
    // the first broken rule sets m_verification_failed and the reason's flag.
    static bool check_tx_semantic(const transaction &tx, tx_verification_context &tvc, uint8_t hf_version);

    static bool check_tx_inputs_keyimages_diff(const transaction &tx);
    // From hard-fork version 6, no ring may name a member twice.
    static bool check_tx_inputs_ring_members_diff(const transaction &tx, uint8_t hf_version);
    // Throws when a key image is not a curve point.
    static bool check_tx_inputs_keyimages_domain(const transaction &tx);
  };
}
