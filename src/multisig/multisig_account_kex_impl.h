// Checks of the key-exchange round engine that run before any message is
// evaluated; the account calls them, and they stand alone for their callers'
// tests. Each logs its text under "multisig" and throws std::runtime_error.
#pragma once

#include <stdint.h>

#include <vector>

namespace multisig
{
  class multisig_kex_msg;

  void check_multisig_config(const uint32_t round, const uint32_t threshold, const uint32_t num_signers);
  // Every message must belong to expected_round.
  void check_messages_round(const std::vector<multisig_kex_msg> &msgs, const uint32_t expected_round);
}
