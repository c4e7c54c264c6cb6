#include "platform/console.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform
{
  bool stdout_is_terminal()
  {
    return isatty(STDOUT_FILENO) == 1;
  }

  bool stdin_is_terminal()
  {
    return isatty(STDIN_FILENO) == 1;
  }

  bool enable_virtual_terminal_output()
  {
    return stdout_is_terminal();
  }

  void write_text_attribute(std::ostream &out, int attribute)
  {
    attribute &= 15;
    if (attribute == 7)
    {
      out << "\033[0m";
      return;
    }
    // The attribute's colour bits run blue-green-red; ANSI numbers them
    // red-green-blue.
    const int ansi = ((attribute & 4) ? 1 : 0) | ((attribute & 2) ? 2 : 0) | ((attribute & 1) ? 4 : 0);
    out << "\033[0;" << ((attribute & 8) ? 90 + ansi : 30 + ansi) << 'm';
  }

  stdin_waiter::stdin_waiter()
    : m_wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
  {
  }

  stdin_waiter::~stdin_waiter()
  {
    if (m_wake_fd >= 0)
      close(m_wake_fd);
  }

  stdin_waiter::result stdin_waiter::wait(int timeout_ms)
  {
    if (m_wake_fd < 0)
      return result::failed;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
    int r;
    do
      r = poll(fds, 2, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0)
      return result::failed;
    if (fds[1].revents & POLLIN)
      return result::woken;
    if (r == 0)
      return result::timeout;
    // A hung-up pipe, an error or a closed descriptor is "readable": the read
    // then reports end of input or failure.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
      return result::ready;
    return result::timeout;
  }

  void stdin_waiter::wake()
  {
    if (m_wake_fd < 0)
      return;
    const uint64_t one = 1;
    ssize_t r;
    do
      r = write(m_wake_fd, &one, sizeof(one));
    while (r < 0 && errno == EINTR);
    (void)r;
  }

  void stdin_waiter::reset()
  {
    if (m_wake_fd < 0)
      return;
    uint64_t count;
    ssize_t r;
    do
      r = read(m_wake_fd, &count, sizeof(count));
    while (r < 0 && errno == EINTR);
    (void)r;
  }

  read_result read_stdin_byte(char &c)
  {
    for (;;)
    {
      const ssize_t r = read(STDIN_FILENO, &c, 1);
      if (r == 1)
        return read_result::byte;
      if (r == 0)
        return read_result::end_of_input;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return read_result::would_block;
      // No standard input at all, or a terminal that is gone: no line can
      // ever come, and a failure reported each time would only spin the loop.
      if (errno == EBADF || errno == EIO)
        return read_result::end_of_input;
      if (errno != EINTR)
        return read_result::failed;
    }
  }
}
