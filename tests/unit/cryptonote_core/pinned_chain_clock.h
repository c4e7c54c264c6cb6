// A clock that tests step by hand, for every "now" of the chain and the pool:
// pin() points the chain's clock hook at it, unpin() gives the system clock
// back.
#pragma once

#include <stdint.h>

#include <atomic>

#include "cryptonote_core/blockchain.h"

namespace chain_clock_test
{
  inline std::atomic<uint64_t> &pinned_us()
  {
    static std::atomic<uint64_t> now{0};
    return now;
  }
  inline uint64_t read_pinned_us() { return pinned_us().load(); }

  inline void pin()
  {
    cryptonote::set_chain_clock(nullptr);
    cryptonote::set_chain_clock_us(&read_pinned_us);
  }
  inline void unpin() { cryptonote::set_chain_clock_us(nullptr); }
}
