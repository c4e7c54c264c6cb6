// Facts about the machine and the process that the system reports or obeys.
#pragma once

#include <cstdint>
#include <string>

namespace platform
{
  // "sysname release version machine" of the running kernel; empty when the
  // system does not tell.
  std::string os_version_string();

  // The soft limit of memory this process may lock, in bytes; all bits set
  // when there is no limit or none can be read.
  std::uint64_t lockable_memory_limit();

  // Sets an environment variable of this process (replacing it); false when
  // the system refuses.
  bool set_environment_variable(const char *name, const char *value);
}
