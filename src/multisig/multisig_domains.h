// The domain separators the multisig protocol hashes with: ASCII texts padded
// with zero bytes to 32. Every signer must hash the same values, so they must
// never change.
#pragma once

#include "ringct/rctTypes.h"

namespace multisig
{
  // "Multisig": blinds a signer's keys and turns derivations into shares.
  const rct::key &get_multisig_blinding_domain();
  // "Multisig_key_agg": the aggregation coefficients of the multisig key.
  const rct::key &get_multisig_key_aggregation_domain();
}
