#pragma once

#include <cstddef>

namespace platform
{
  // Writes the running executable's full path into out as a NUL-terminated
  // text of at most size - 1 characters (cut when longer) and returns its
  // length; 0, with out empty, when the system does not tell.
  std::size_t executable_path(char *out, std::size_t size);
}
