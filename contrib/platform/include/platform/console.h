// The console as the logging and the console loop see it: terminal tests,
// text attributes, and waiting on standard input with a time-out that another
// thread can cut short.
#pragma once

#include <ostream>
#include <string>

namespace platform
{
  bool stdout_is_terminal();
  bool stdin_is_terminal();

  // Output needs no mode switch on a POSIX terminal; true when standard output
  // is one (escape sequences will be understood).
  bool enable_virtual_terminal_output();

  // Writes the escape sequence that shows later text in `attribute`: a sum of
  // blue 1, green 2, red 4 and intensity 8; plain white (7) is the terminal's
  // default colours.
  void write_text_attribute(std::ostream &out, int attribute);

  // Waits on standard input. wake() may be called from any thread and makes
  // every later wait return `woken` at once (the waker stays signalled).
  class stdin_waiter
  {
  public:
    enum class result
    {
      ready,
      timeout,
      woken,
      failed
    };

    stdin_waiter();
    ~stdin_waiter();
    stdin_waiter(const stdin_waiter &) = delete;
    stdin_waiter &operator=(const stdin_waiter &) = delete;

    result wait(int timeout_ms);
    void wake();
    // Takes back a wake, for a waker that is not meant to end the waiting for good.
    void reset();

  private:
    int m_wake_fd;
  };

  enum class read_result
  {
    byte,
    would_block, // standard input was left non-blocking and has nothing yet
    end_of_input,
    failed
  };

  // Reads one byte of standard input, unbuffered: nothing is read ahead, so a
  // line that the console loop has not asked for stays for whoever reads
  // standard input next (a password or confirmation prompt). A closed
  // descriptor or a vanished terminal counts as end of input.
  read_result read_stdin_byte(char &c);
}
