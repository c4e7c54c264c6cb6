// A pause, in milliseconds, that the node's lock-taking code inserts so that
// tests can widen lock races; 0, no pause, unless the node's option sets it.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace larch
{
  namespace debug
  {
    inline std::atomic<unsigned> lock_sleep{0};

    // Called before a region of the chain or the pool is entered.
    inline void sleep_before_lock()
    {
      const unsigned ms = lock_sleep.load(std::memory_order_relaxed);
      if (ms != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
}
