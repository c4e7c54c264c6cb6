// Booking of paid daemon calls: what each was expected to cost against what
// the daemon took.
#include "wallet/wallet_rpc_helpers.h"

#include <cmath>
#include <limits>
#include <string>

#include "misc_log_ex.h"

namespace
{
  uint64_t expected_credits_of(double expected_cost) noexcept
  {
    // A conversion of a double outside [0, 2^64) to an unsigned integer is
    // undefined, so the edges are decided before it. 2^64 is exact in a
    // double; every value below it truncates into range.
    constexpr double two_to_64 = 18446744073709551616.0;
    uint64_t credits = 0;
    if (std::isnan(expected_cost) || expected_cost <= 0.0)
      credits = 0;
    else if (expected_cost >= two_to_64)
      credits = std::numeric_limits<uint64_t>::max();
    else
      credits = static_cast<uint64_t>(expected_cost);
    // Every paid call is reckoned at one credit at least, whatever fraction
    // its caller expected.
    return credits == 0 ? 1 : credits;
  }
}

namespace tools
{
  void check_rpc_cost(rpc_payment_state_t &rpc_payment_state, const char *call, uint64_t post_call_credits,
                      uint64_t pre_call_credits, double expected_cost, const char *category)
  {
    const uint64_t expected_credits = expected_credits_of(expected_cost);
    rpc_payment_state.credits = post_call_credits;
    rpc_payment_state.expected_spent += expected_credits;

    // Credits earned meanwhile (mining) can outweigh the charge: nothing to judge.
    if (post_call_credits >= pre_call_credits)
      return;

    const uint64_t cost = pre_call_credits - post_call_credits;
    if (cost == expected_credits)
    {
      MCDEBUG(category, "Call " << call << " cost " << std::to_string(cost) << " credits");
      return;
    }
    MCWARNING(category, "Call " << call << " cost " << std::to_string(cost) << " credits, expected "
                                << std::to_string(expected_credits));

    if (cost > expected_credits)
    {
      const uint64_t over = cost - expected_credits;
      const uint64_t sum = rpc_payment_state.discrepancy + over;
      if (sum < over)
      {
        MCERROR(category, "Integer overflow in credit discrepancy calculation, setting to max");
        rpc_payment_state.discrepancy = std::numeric_limits<uint64_t>::max();
      }
      else
      {
        rpc_payment_state.discrepancy = sum;
      }
    }
  }
}
