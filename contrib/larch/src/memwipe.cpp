#include "memwipe.h"

#include <cstring>

namespace
{
  // Calling through a volatile pointer forces a real, out-of-line memset that
  // the compiler cannot prove to be the library's, so it cannot drop it.
  void *(*const volatile wipe_with)(void *, int, std::size_t) = std::memset;
}

extern "C" void *memwipe(void *src, size_t n)
{
  if (n == 0)
    return src;
  wipe_with(src, 0, n);
  // The barrier claims to read all memory through src, so the stores above are
  // never dead, whatever the caller does with the memory next.
  __asm__ __volatile__("" : : "r"(src) : "memory");
  return src;
}
