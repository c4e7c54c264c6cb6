#include "platform/rwlock.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <pthread.h>

static_assert(sizeof(pthread_rwlock_t) <= 64, "pthread_rwlock_t does not fit the lock's storage");

namespace
{
  pthread_rwlock_t *native(unsigned char *storage)
  {
    return std::launder(reinterpret_cast<pthread_rwlock_t *>(storage));
  }

  [[noreturn]] void lock_failure(const char *what)
  {
    // A failed lock operation means a corrupted lock or a programming error;
    // carrying on would break the exclusion the lock exists for.
    std::fprintf(stderr, "rwlock: %s failed\n", what);
    std::_Exit(1);
  }
}

namespace platform
{
  rwlock::rwlock()
  {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // glibc's default lets readers overtake a waiting writer indefinitely.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_t *l = new (m_storage) pthread_rwlock_t;
    if (pthread_rwlock_init(l, &attr) != 0)
      lock_failure("init");
    pthread_rwlockattr_destroy(&attr);
  }

  rwlock::~rwlock() { pthread_rwlock_destroy(native(m_storage)); }

  void rwlock::lock_shared()
  {
    if (pthread_rwlock_rdlock(native(m_storage)) != 0)
      lock_failure("shared lock");
  }

  bool rwlock::try_lock_shared() { return pthread_rwlock_tryrdlock(native(m_storage)) == 0; }

  void rwlock::unlock_shared()
  {
    if (pthread_rwlock_unlock(native(m_storage)) != 0)
      lock_failure("unlock");
  }

  void rwlock::lock()
  {
    if (pthread_rwlock_wrlock(native(m_storage)) != 0)
      lock_failure("exclusive lock");
  }

  void rwlock::unlock()
  {
    if (pthread_rwlock_unlock(native(m_storage)) != 0)
      lock_failure("unlock");
  }
}
