#pragma once

#include <stddef.h>

namespace platform
{
  // Fills out with n bytes from the kernel's cryptographic random source
  // (getrandom, blocking until the pool is initialised). False when the source
  // fails; out is then not fully written.
  bool system_random_bytes(void *out, size_t n);
}
