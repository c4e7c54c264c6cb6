// A heuristic on the ring members a transaction references: rings that reuse
// the same outputs too often, or that are drawn mostly from old outputs, give
// the real spend away, so the wallet refuses them before it signs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <set>

#include "cryptonote_basic/blobdatatype.h"

namespace cryptonote
{
  // `rct_indices` are the distinct global RingCT output indices over all rings,
  // `n_indices` the ring members counted with duplicates, `rct_outs_available`
  // the RingCT outputs on the chain. True also when the check does not apply.
  bool tx_sanity_check(const std::set<uint64_t> &rct_indices, size_t n_indices, size_t rct_outs_available);

  bool tx_sanity_check(const cryptonote::blobdata &tx_blob, uint64_t rct_outs_available);
}
