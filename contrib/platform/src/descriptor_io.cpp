/*
 * Loops over read and write until the whole job is done, since either call may move fewer bytes
 * than asked or be interrupted by a signal.
 */
#include "descriptor_io.h"

#include <cerrno>
#include <unistd.h>

namespace platform
{
  namespace detail
  {
    bool write_all(int fd, const char *data, std::size_t length)
    {
      std::size_t done = 0;
      while (done < length)
      {
        const ssize_t put = ::write(fd, data + done, length - done);
        if (put < 0 && errno == EINTR)
          continue;
        if (put <= 0)
          return false;
        // After a short write the next round sends the rest: if 4 of 10 bytes went out, it offers
        // 6 from data + 4.
        done += static_cast<std::size_t>(put);
      }
      return true;
    }

    void read_to_end(int fd, std::string &out)
    {
      char buffer[4096];
      for (;;)
      {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
          continue;
        if (got <= 0)
          return;
        out.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
}
