// A pause, in milliseconds, that the node's lock-taking code inserts so that
// tests can widen lock races; 0, no pause, unless the node's option sets it.
#pragma once

#include <atomic>

namespace larch
{
  namespace debug
  {
    inline std::atomic<unsigned> lock_sleep{0};
  }
}
