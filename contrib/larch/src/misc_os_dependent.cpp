/*
 * Blocks the calling thread for a number of milliseconds, treating a negative count as zero.
 */
#include "misc_os_dependent.h"

#include <chrono>
#include <thread>

namespace larch
{
  namespace misc_utils
  {
    bool sleep_ms(std::int32_t ms)
    {
      const auto wake = std::chrono::system_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
      std::this_thread::sleep_until(wake);
      return true;
    }
  }
}
