// Installs the console control handler and then raises the signal named by
// its argument ("hup", "term", "int"), for tests of what each event does to
// the process. Prints "HANDLED <event>" when the installed handler ran.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/signal_handler.h"
#include "misc_log_ex.h"

int main(int argc, char **argv)
{
  if (argc < 2)
    return 2;
  // Console logging, so that the line an unhandled event logs is seen.
  clog_configure("", true);
  // Set by the handler thread, read here.
  static std::atomic<int> handled{-1};
  if (!tools::signal_handler::install([](int event) { handled = event; }))
    return 3;
  const int sig = std::strcmp(argv[1], "hup") == 0 ? SIGHUP : std::strcmp(argv[1], "term") == 0 ? SIGTERM : SIGINT;
  std::raise(sig);
  // The event is handled on another thread; an unhandled one ends the process
  // meanwhile. The bound only keeps a broken build from hanging the test.
  for (int i = 0; i < 20000 && handled == -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("HANDLED %d\n", handled.load());
  return 0;
}
