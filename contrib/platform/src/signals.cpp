#include "platform/signals.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace
{
  int g_pipe[2] = {-1, -1};
  std::atomic<bool (*)(int)> g_dispatch{nullptr};

  // The only thing done in signal context: hand the number to the thread.
  // write() on a pipe is async-signal-safe; errno is the interrupted code's.
  void on_signal(int sig)
  {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    ssize_t r = write(g_pipe[1], &b, 1);
    (void)r;
    errno = saved;
  }

  int event_of(int sig)
  {
    switch (sig)
    {
    case SIGINT: return platform::console_event_interrupt;
    case SIGQUIT: return platform::console_event_break;
    case SIGHUP: return platform::console_event_close;
    default: return platform::console_event_shutdown;
    }
  }

  void dispatch_loop()
  {
    for (;;)
    {
      unsigned char b = 0;
      const ssize_t n = read(g_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      const int sig = b;
      bool (*dispatch)(int) = g_dispatch.load();
      if (dispatch && dispatch(event_of(sig)))
        continue;
      // Not handled: let the system's default action end the process.
      signal(sig, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      kill(getpid(), sig);
    }
  }
}

namespace platform
{
  bool install_console_event_thread(bool (*dispatch)(int event))
  {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    static bool started = false;
    if (!started)
    {
      if (pipe2(g_pipe, O_CLOEXEC) != 0)
        return false;
      // A handler must never block: with the pipe full (a flood of signals
      // while the handler thread is busy) the extra events are dropped
      // instead of hanging whichever thread the signal interrupted.
      const int flags = fcntl(g_pipe[1], F_GETFL);
      if (flags < 0 || fcntl(g_pipe[1], F_SETFL, flags | O_NONBLOCK) != 0)
      {
        close(g_pipe[0]);
        close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
        return false;
      }
      try
      {
        std::thread(dispatch_loop).detach();
      }
      catch (...)
      {
        close(g_pipe[0]);
        close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
        return false;
      }
      struct sigaction sa = {};
      sa.sa_handler = on_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
        if (sigaction(sig, &sa, nullptr) != 0)
          return false;
      started = true;
    }
    g_dispatch.store(dispatch);
    return true;
  }
}
