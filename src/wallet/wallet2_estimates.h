// Size and weight of a transaction that does not exist yet, from its shape
// alone: the counts of inputs, decoys and outputs, the extra's length and the
// proof kinds the forks call for. The planner and the builder of one
// transaction size their fees and splits with these before anything is built.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tools
{
  // `mixin` counts the decoys of each input (ring size - 1).
  size_t estimate_rct_tx_size(int n_inputs, int mixin, int n_outputs, size_t extra_size, bool bulletproof, bool clsag,
                              bool bulletproof_plus, bool use_view_tags);
  size_t estimate_tx_size(bool use_rct, int n_inputs, int mixin, int n_outputs, size_t extra_size, bool bulletproof,
                          bool clsag, bool bulletproof_plus, bool use_view_tags);
  uint64_t estimate_tx_weight(bool use_rct, int n_inputs, int mixin, int n_outputs, size_t extra_size,
                              bool bulletproof, bool clsag, bool bulletproof_plus, bool use_view_tags);
}
