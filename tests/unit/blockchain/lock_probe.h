// Whether another thread could take a lock now. The chain's and the pool's
// locks are recursive, so the holding thread's own try always succeeds: only
// a try from elsewhere shows that a lock was left held. Free of GoogleTest.
#pragma once

#include <future>

namespace chain_rig_test
{
  template <typename Lock>
  bool free_for_other_threads(Lock &lock)
  {
    return std::async(std::launch::async, [&lock] {
             if (!lock.try_lock())
               return false;
             lock.unlock();
             return true;
           })
        .get();
  }
}
