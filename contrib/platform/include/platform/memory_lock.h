#pragma once

#include <cstddef>

namespace platform
{
  // The size of one memory page; 0 when the system does not say.
  std::size_t memory_page_size();

  // Pin the pages covering [start, start + length) in RAM, out of swap, and
  // release them again. False when the system refuses (for example over the
  // locked-memory limit); the memory stays usable either way.
  bool lock_memory(void *start, std::size_t length);
  bool unlock_memory(void *start, std::size_t length);
}
