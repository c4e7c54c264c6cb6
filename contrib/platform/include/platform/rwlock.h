#pragma once

namespace platform
{
  // Reader-writer lock that favours writers: once a writer waits, new readers
  // queue behind it. A stream of readers (hashing threads) must never starve
  // the thread that installs a new seed. Not recursive.
  class rwlock
  {
  public:
    rwlock();
    ~rwlock();
    rwlock(const rwlock &) = delete;
    rwlock &operator=(const rwlock &) = delete;

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

  private:
    alignas(16) unsigned char m_storage[64];
  };
}
