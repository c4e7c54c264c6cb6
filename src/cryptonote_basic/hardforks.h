// The fork schedules of the three public networks. Chain parameters: every
// node and wallet of a network must use exactly these rows.
#pragma once

#include <stdint.h>

#include "cryptonote_basic/hardfork.h"

namespace cryptonote
{
  // Row v - 1 holds version v in every table.
  extern const hard_fork_row mainnet_hard_forks[];
  extern const uint64_t num_mainnet_hard_forks;
  extern const uint64_t mainnet_hard_fork_version_1_till;

  extern const hard_fork_row testnet_hard_forks[];
  extern const uint64_t num_testnet_hard_forks;
  extern const uint64_t testnet_hard_fork_version_1_till;

  extern const hard_fork_row stagenet_hard_forks[];
  extern const uint64_t num_stagenet_hard_forks;
}
