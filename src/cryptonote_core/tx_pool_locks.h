// The one order in which pool operations lock: the pool, the debug pause, the
// chain. Private to the pool's sources.
#pragma once

#include "cryptonote_core/blockchain.h"
#include "debug_lock_sleep.h"
#include "syncobj.h"

namespace cryptonote
{
  class pool_and_chain_lock
  {
  public:
    pool_and_chain_lock(larch::critical_section &pool_lock, Blockchain &chain)
      : m_pool(pool_lock), m_chain((larch::debug::sleep_before_lock(), chain))
    {
    }

    // Lets the operation log or prune without holding the chain.
    void unlock_chain() { m_chain.unlock(); }

  private:
    larch::critical_region_t<larch::critical_section> m_pool;
    larch::critical_region_t<Blockchain> m_chain;
  };
}
