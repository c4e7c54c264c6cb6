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
  // Keccak of "TessaldoVarnick_msig_seed" (25 characters): the first item of
  // the hash that makes the seed of a multisig transaction's secret keys from
  // the entropy and the key images.
  const rct::key &get_multisig_tx_key_seed_domain();
  // Keccak of "TessaldoVarnick_txsk" (20 characters): hashed with that seed
  // into the first transaction secret key.
  const rct::key &get_multisig_tx_key_domain();
  // "TessaldoVarnick_CLSAG_merge" (27 characters): the merge factor of a
  // signer's two nonces per input; none of CLSAG's own domains.
  const rct::key &get_multisig_clsag_merge_domain();
}
