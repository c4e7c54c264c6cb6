// The node's chain and pool locks: recursive, because a thread that holds one
// calls code that takes it again (the chain re-enters its lock through the
// pool, and the pool through the chain).
#pragma once

#include <mutex>

namespace larch
{
  class critical_section
  {
  public:
    critical_section() = default;
    critical_section(const critical_section &) = delete;
    critical_section &operator=(const critical_section &) = delete;

    void lock() { m_section.lock(); }
    void unlock() { m_section.unlock(); }
    bool try_lock() { return m_section.try_lock(); }

  private:
    std::recursive_mutex m_section;
  };

  // Holds any object with lock and unlock for a scope. `unlock` may end the
  // hold early (before logging, or before returning from the middle); the end
  // of the scope then releases nothing more.
  template <typename t_lock>
  class critical_region_t
  {
  public:
    explicit critical_region_t(t_lock &cs) : m_locker(cs) { m_locker.lock(); }
    ~critical_region_t() { unlock(); }
    critical_region_t(const critical_region_t &) = delete;
    critical_region_t &operator=(const critical_region_t &) = delete;

    void unlock()
    {
      if (m_unlocked)
        return;
      m_unlocked = true;
      m_locker.unlock();
    }

  private:
    t_lock &m_locker;
    bool m_unlocked = false;
  };
}
