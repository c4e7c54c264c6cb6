// The console control-event hook: Ctrl-C and Ctrl-\ (break) reach the handler
// the program installs, on a thread of their own; a hang-up or termination
// request is logged and left to the system, which ends the process unsaved.
#pragma once

#include <cstdint>
#include <functional>

namespace tools
{
  class signal_handler
  {
  public:
    // False when the system refused the hook; nothing is stored then.
    static bool install(std::function<void(int)> handler);

    // The control handler the system calls (here from the event thread, never
    // from a signal handler) for every event; true when handled.
    static bool win_handler(std::uint32_t event);
  };
}
