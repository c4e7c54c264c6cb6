// The state of one signer of an M/N multisig wallet across the key exchange.
#pragma once

#include <stdint.h>

namespace multisig
{
  // Main key-exchange rounds of an M/N set-up: N - M + 1. Throws
  // std::runtime_error for a threshold of 0 or above the signer count.
  uint32_t multisig_kex_rounds_required(const uint32_t num_signers, const uint32_t threshold);
  // The main rounds and the post-exchange verification round.
  uint32_t multisig_setup_rounds_required(const uint32_t num_signers, const uint32_t threshold);
}
