/*
 * Keeps one handler for the whole process and passes interrupt and break events to it, under a
 * mutex shared with installation. Other events are logged and reported as not handled.
 */
#include "common/signal_handler.h"

#include <mutex>

#include "misc_log_ex.h"
#include "platform/signals.h"

namespace
{
  std::mutex &handler_mutex()
  {
    static std::mutex m;
    return m;
  }

  std::function<void(int)> &installed()
  {
    static std::function<void(int)> h;
    return h;
  }

  bool dispatch(int event)
  {
    return tools::signal_handler::win_handler(static_cast<std::uint32_t>(event));
  }
}

namespace tools
{
  bool signal_handler::win_handler(std::uint32_t event)
  {
    if (event == platform::console_event_interrupt || event == platform::console_event_break)
    {
      // The lock is held while the handler runs, so the handler must not call install(), which
      // takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(handler_mutex());
      if (installed())
        installed()(static_cast<int>(event));
      return true;
    }
    MGINFO_RED("Got control signal " << event << ". Exiting without saving...");
    return false;
  }

  bool signal_handler::install(std::function<void(int)> handler)
  {
    // The hook goes in first; an interrupt arriving before the handler is stored finds it empty
    // and is still reported as handled.
    if (!platform::install_console_event_thread(&dispatch))
      return false;
    std::lock_guard<std::mutex> lock(handler_mutex());
    installed() = std::move(handler);
    return true;
  }
}
