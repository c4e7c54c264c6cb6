// The wallet's account of what paid daemon calls cost it.
#pragma once

#include <stdint.h>

#include <string>

// Credits the daemon reported and how the charges compare with what the
// wallet expected them to be.
struct rpc_payment_state_t
{
  uint64_t credits = 0;
  uint64_t expected_spent = 0; // wraps modulo 2^64
  uint64_t discrepancy = 0;    // saturates at the largest u64
  std::string top_hash;
  bool stale = true;
};

namespace tools
{
  // Books one paid call that succeeded. The expected cost counts in whole
  // credits, truncated, never fewer than 1. The lines it logs go to `category`:
  // the node proxy's own calls have always logged as "serialization", the
  // wallet's calls as "default".
  void check_rpc_cost(rpc_payment_state_t &rpc_payment_state, const char *call, uint64_t post_call_credits,
                      uint64_t pre_call_credits, double expected_cost, const char *category = "default");
}
