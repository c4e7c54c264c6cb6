#include "platform/random.h"

#include <errno.h>
#include <sys/random.h>

namespace platform
{
  bool system_random_bytes(void *out, size_t n)
  {
    unsigned char *p = static_cast<unsigned char *>(out);
    // getrandom may return fewer bytes than asked for large requests or when a
    // signal arrives; keep asking until all are there.
    while (n > 0)
    {
      const ssize_t got = getrandom(p, n, 0);
      if (got < 0)
      {
        if (errno == EINTR)
          continue;
        return false;
      }
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
}
