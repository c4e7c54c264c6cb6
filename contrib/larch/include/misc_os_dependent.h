#pragma once

#include <cstdint>

namespace larch
{
  namespace misc_utils
  {
    // Sleeps until `ms` milliseconds (0 when negative) after now on the
    // system clock, then returns true.
    bool sleep_ms(std::int32_t ms);
  }
}
