/*
 * Wraps the system calls that keep pages from being swapped out and that report the page size.
 */
#include "platform/memory_lock.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform
{
  std::size_t memory_page_size()
  {
    const long size = ::sysconf(_SC_PAGESIZE);
    // Zero means the size is unknown.
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }

  bool lock_memory(void *start, std::size_t length)
  {
    return ::mlock(start, length) == 0;
  }

  bool unlock_memory(void *start, std::size_t length)
  {
    // Locks do not nest: one unlock releases a page however often it was locked.
    return ::munlock(start, length) == 0;
  }
}
