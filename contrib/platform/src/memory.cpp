#include "platform/memory.h"

#include <csignal>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

static_assert(sizeof(sigset_t) <= 128, "signal set does not fit the guard's buffer");

namespace platform
{
  void *map_memory(std::size_t size, bool &huge)
  {
    huge = false;
#ifdef MAP_HUGETLB
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    if (p != MAP_FAILED)
    {
      huge = true;
      return p;
    }
#endif
    // Transparent huge pages, where the kernel has them, give most of the
    // benefit without a reserved pool, but only for 2 MiB-aligned ranges:
    // map a little more and trim to an aligned start.
    const std::size_t huge_page = std::size_t(2) << 20;
    const std::size_t span = size + huge_page;
    void *q = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED)
      return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(q);
    const uintptr_t aligned = (start + huge_page - 1) & ~uintptr_t(huge_page - 1);
    if (aligned > start)
      munmap(q, aligned - start);
    const uintptr_t end = start + span;
    if (end > aligned + size)
      munmap(reinterpret_cast<void *>(aligned + size), end - (aligned + size));
    void *p_aligned = reinterpret_cast<void *>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(p_aligned, size, MADV_HUGEPAGE);  // refusal is harmless
#endif
    return p_aligned;
  }

  void unmap_memory(void *p, std::size_t size)
  {
    if (p)
      munmap(p, size);
  }

  void *map_code_memory(std::size_t size)
  {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      return nullptr;
    // Some systems forbid executable mappings altogether: find out now, so
    // that the caller falls back to interpreting instead of failing later.
    if (mprotect(p, size, PROT_READ | PROT_EXEC) != 0 || mprotect(p, size, PROT_READ | PROT_WRITE) != 0)
    {
      munmap(p, size);
      return nullptr;
    }
    return p;
  }

  bool make_code_executable(void *p, std::size_t size)
  {
    return mprotect(p, size, PROT_READ | PROT_EXEC) == 0;
  }

  bool make_code_writable(void *p, std::size_t size)
  {
    return mprotect(p, size, PROT_READ | PROT_WRITE) == 0;
  }

  void unmap_code_memory(void *p, std::size_t size)
  {
    if (p)
      munmap(p, size);
  }

  signal_block_guard::signal_block_guard() : m_saved{}, m_active(false)
  {
    sigset_t all;
    sigfillset(&all);
    // Faults raised by the code itself cannot be deferred; leaving them
    // unblocked keeps their default (fatal) action instead of a silent hang.
    sigdelset(&all, SIGSEGV);
    sigdelset(&all, SIGBUS);
    sigdelset(&all, SIGILL);
    sigdelset(&all, SIGFPE);
    sigset_t old;
    if (pthread_sigmask(SIG_BLOCK, &all, &old) == 0)
    {
      std::memcpy(m_saved, &old, sizeof(old));
      m_active = true;
    }
  }

  signal_block_guard::~signal_block_guard()
  {
    if (!m_active)
      return;
    sigset_t old;
    std::memcpy(&old, m_saved, sizeof(old));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}
