// The console control-event hook: Ctrl-C and Ctrl-\ (break) reach the handler
// the program installs, on a thread of their own; a hang-up or termination
// request is logged and left to the system, which ends the process unsaved.
#pragma once

#include <functional>

namespace tools
{
  class signal_handler
  {
  public:
    // False when the system refused the hook; nothing is stored then.
    static bool install(std::function<void(int)> handler);

    // Runs for every event on the event thread; true when handled.
    static bool handle_event(int event);
  };
}
