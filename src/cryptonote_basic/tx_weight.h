// Transaction weight (size plus the range-proof clawback), fees, amount sums
// with their overflow checks, structural input and output checks, and the
// RingCT fields that a parse restores from the outputs.
#pragma once

#include <stdint.h>

#include "cryptonote_basic/cryptonote_basic.h"

namespace cryptonote
{
  // Throw std::runtime_error for more than 16 outputs or an impossible proof size.
  uint64_t get_transaction_weight_clawback(const transaction &tx, size_t n_padded_outputs);
  // The maximum value for a pruned transaction; throws "Weight overflow".
  uint64_t get_transaction_weight(const transaction &tx, size_t blob_size);
  uint64_t compute_transaction_weight(const transaction &tx);
  // Estimate for a pruned version-2 transaction; the maximum value when it
  // cannot be estimated.
  uint64_t get_pruned_transaction_weight(const transaction &tx);

  bool get_tx_fee(const transaction &tx, uint64_t &fee);
  uint64_t get_tx_fee_or_zero(const transaction &tx);

  bool get_inputs_money_amount(const transaction &tx, uint64_t &money);
  // Wraps modulo 2^64.
  uint64_t get_outs_money_amount(const transaction &tx);
  bool check_inputs_overflow(const transaction &tx);
  bool check_outs_overflow(const transaction &tx);
  bool check_money_overflow(const transaction &tx);

  bool check_inputs_types_supported(const transaction &tx);
  bool check_outs_valid(const transaction &tx);
  bool check_output_types(const transaction &tx, uint8_t hf_version);

  // Fills outPk's destination keys and, unless base_only, the proofs' V from
  // the outputs after a parse.
  bool expand_transaction_1(transaction &tx, bool base_only);
}
