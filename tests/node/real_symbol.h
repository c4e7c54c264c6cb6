// For a program that defines a library function of its own in front of the
// shared library's: the definition it stands in front of, the next one the
// dynamic linker finds.
#pragma once

#include <dlfcn.h>

#include <cstdlib>

namespace test_interpose
{
  template <typename F>
  F real(const char *name)
  {
    void *f = dlsym(RTLD_NEXT, name);
    if (!f)
      std::abort();
    return reinterpret_cast<F>(f);
  }
}
