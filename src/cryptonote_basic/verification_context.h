// The verdicts of the node's checks on one transaction and on one block. The
// pool caches a transaction's by value, so both stay plain records of
// one-byte fields.
#pragma once

#include <stdint.h>

namespace cryptonote
{
  // How a transaction reached the pool, and so how it may be relayed.
  enum class relay_method : uint8_t
  {
    none = 0,
    local = 1,
    forward = 2,
    stem = 3,
    fluff = 4,
    block = 5,
  };

  // A check that refuses a transaction sets m_verification_failed together
  // with the flag of its reason.
  struct tx_verification_context
  {
    relay_method m_relay;
    bool m_verification_failed;
    bool m_soft_reject;
    bool m_verification_impossible;
    bool m_added_to_pool;
    bool m_low_mixin;
    bool m_double_spend;
    bool m_invalid_input;
    bool m_invalid_output;
    bool m_too_big;
    bool m_overspend;
    bool m_fee_too_low;
    bool m_too_few_outputs;
    bool m_tx_extra_too_big;
    bool m_nonzero_unlock_time;
  };

  // Callers pass it cleared; checks only set flags.
  struct block_verification_context
  {
    bool m_added_to_main_chain;
    bool m_verification_failed;
    bool m_marked_orphaned; // the parent is in neither chain
    bool m_already_exists;
    bool m_partial_block_reward;
    bool m_bad_pow;
    bool m_missing_txs;
  };
}
