// A deadline helper private to the connection units of the network library.
#pragma once

#include <chrono>

namespace larch
{
  namespace net_utils
  {
    namespace
    {
      // The time `timeout` after now, held at the clock's limits instead of
      // wrapping: an unlimited or negative timeout must not turn into a
      // deadline on the wrong side of now.
      inline std::chrono::steady_clock::time_point saturating_deadline(std::chrono::milliseconds timeout)
      {
        using clock = std::chrono::steady_clock;
        const auto now = clock::now();
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(clock::duration::max());
        if (timeout >= limit)
          return clock::time_point::max();
        if (timeout <= -limit)
          return clock::time_point::min();
        const clock::duration span = std::chrono::duration_cast<clock::duration>(timeout);
        if (span > clock::duration::zero() && now > clock::time_point::max() - span)
          return clock::time_point::max();
        if (span < clock::duration::zero() && now < clock::time_point::min() - span)
          return clock::time_point::min();
        return now + span;
      }
    }
  }
}
