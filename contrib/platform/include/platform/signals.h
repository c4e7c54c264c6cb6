// Console control events (Ctrl-C, Ctrl-\, terminal hang-up, termination
// request) delivered to ordinary code on a thread of their own.
#pragma once

namespace platform
{
  // Event codes as the console layer numbers them.
  enum console_event
  {
    console_event_interrupt = 0, // SIGINT, Ctrl-C
    console_event_break = 1,     // SIGQUIT, Ctrl-backslash
    console_event_close = 2,     // SIGHUP, the terminal went away
    console_event_shutdown = 6   // SIGTERM
  };

  // Routes the four signals to `dispatch`, which runs on a dedicated thread,
  // never inside a signal handler, one event at a time. When it returns false
  // for an event, the signal's default action then ends the process. The first
  // successful call starts the thread; later calls only replace `dispatch`.
  bool install_console_event_thread(bool (*dispatch)(int event));
}
