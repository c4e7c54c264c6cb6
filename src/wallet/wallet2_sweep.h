// How a sweep shares what one transaction sends between its target outputs
// and the fee treasury, and the extra that proves the share to nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tools
{
  namespace detail
  {
    struct sweep_split
    {
      std::vector<uint64_t> targets; // the first ones take the remainder, a unit each
      uint64_t treasury = 0;         // a four-hundredth of the whole, rounded down
      std::vector<uint8_t> extra;    // the caller's bytes and the proof nonce
    };

    // The caller's extra followed by the nonce proving that `receivers` and
    // `treasury` are the split of their sum, the treasury being destination
    // `treasury_index` and the receivers starting at 0.
    std::vector<uint8_t> extra_with_fee_proof(const std::vector<uint8_t> &extra, uint64_t receivers,
                                              uint64_t treasury, size_t treasury_index);

    // `sent` over `outputs` targets and the treasury, whose output follows
    // the targets'. Throws when the treasury's share would be 0: nodes take
    // no proof without both outputs.
    sweep_split split_sweep(uint64_t sent, size_t outputs, const std::vector<uint8_t> &extra);
  }
}
