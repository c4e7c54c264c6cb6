// Whole-buffer reads and writes on a descriptor, retried across signals.
#pragma once

#include <cstddef>
#include <string>

namespace platform
{
  namespace detail
  {
    // Writes all `length` bytes; false on the first error or a zero write.
    bool write_all(int fd, const char *data, std::size_t length);

    // Appends everything up to end of input (or the first error, such as
    // EIO on a pseudo-terminal whose other side has closed) to `out`.
    void read_to_end(int fd, std::string &out);
  }
}
