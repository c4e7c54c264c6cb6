/*
 * Small wrappers over uname, getrlimit and setenv that report failure as an empty string, an
 * unlimited value or false.
 */
#include "platform/sysinfo.h"

#include <cstdlib>

#include <sys/resource.h>
#include <sys/utsname.h>

namespace platform
{
  std::string os_version_string()
  {
    utsname u;
    if (uname(&u) != 0)
      return std::string();
    std::string s = u.sysname;
    s += ' ';
    s += u.release;
    s += ' ';
    s += u.version;
    s += ' ';
    s += u.machine;
    return s;
  }

  std::uint64_t lockable_memory_limit()
  {
    rlimit r;
    // A failed query reads the same as no limit: both give the largest 64-bit value.
    if (getrlimit(RLIMIT_MEMLOCK, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
      return ~static_cast<std::uint64_t>(0);
    return static_cast<std::uint64_t>(r.rlim_cur);
  }

  bool set_environment_variable(const char *name, const char *value)
  {
    return setenv(name, value, 1) == 0;
  }
}
