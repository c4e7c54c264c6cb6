/*
 * Finds the running program's own path by reading the /proc/self/exe link.
 */
#include "platform/executable.h"

#include <unistd.h>

namespace platform
{
  std::size_t executable_path(char *out, std::size_t size)
  {
    if (size == 0)
      return 0;
    // readlink adds no terminator, so one byte is held back for it; on failure the result is an
    // empty string.
    const ssize_t length = ::readlink("/proc/self/exe", out, size - 1);
    const std::size_t kept = length > 0 ? static_cast<std::size_t>(length) : 0;
    out[kept] = '\0';
    return kept;
  }
}
