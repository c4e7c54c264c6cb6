#include "platform/terminal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/process.h"
#include "descriptor_io.h"
#include "program_arguments.h"

namespace platform
{
  static_assert(sizeof(termios) <= 128, "saved terminal mode does not fit");

  raw_input_mode::raw_input_mode(bool hide) : m_saved(), m_active(false)
  {
    termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
      return;
    std::memcpy(m_saved, &mode, sizeof(mode));
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    if (hide)
      mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    m_active = tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
  }

  raw_input_mode::~raw_input_mode()
  {
    if (!m_active)
      return;
    termios mode;
    std::memcpy(&mode, m_saved, sizeof(mode));
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  }

  bool is_erase_byte(char c)
  {
    if (c == 0x08 || c == 0x7f)
      return true;
    termios mode;
    return tcgetattr(STDIN_FILENO, &mode) == 0 && mode.c_cc[VERASE] != _POSIX_VDISABLE &&
           static_cast<unsigned char>(c) == mode.c_cc[VERASE];
  }

  void discard_pending_input()
  {
    tcflush(STDIN_FILENO, TCIFLUSH);
  }

  namespace
  {
    // Signalled once and never taken back: like a closed standard input, an
    // ended console gives no answer again, so a question asked after the end
    // returns at once too.
    int terminal_reads_ended_fd()
    {
      static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      return fd;
    }

    // Waits until a line can be read from the terminal `fd`; false once the
    // terminal reads are ended (or the wait fails), with nothing read.
    bool wait_for_terminal_line(int fd)
    {
      // Without the event descriptor poll skips the negative entry and the
      // read waits as a plain read would.
      pollfd fds[2] = {{fd, POLLIN, 0}, {terminal_reads_ended_fd(), POLLIN, 0}};
      for (;;)
      {
        const int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
          continue;
        if (r < 0 || (fds[1].revents & POLLIN))
          return false;
        // A hung-up terminal counts as ready: the read then sees the end.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
          return true;
      }
    }
  }

  void end_terminal_reads()
  {
    const int fd = terminal_reads_ended_fd();
    if (fd < 0)
      return;
    const std::uint64_t one = 1;
    ssize_t r;
    do
      r = write(fd, &one, sizeof(one));
    while (r < 0 && errno == EINTR);
    (void)r;
  }

  std::string read_terminal_line(std::size_t max_bytes)
  {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
      return std::string();
    tcflush(fd, TCIFLUSH);
    termios saved;
    const bool have_mode = tcgetattr(fd, &saved) == 0;
    if (have_mode)
    {
      termios mode = saved;
      mode.c_lflag |= ICANON | ECHO | ISIG;
      tcsetattr(fd, TCSANOW, &mode);
    }
    std::string line(max_bytes, '\0');
    ssize_t n = 0;
    if (wait_for_terminal_line(fd))
    {
      do
        n = read(fd, &line[0], line.size());
      while (n < 0 && errno == EINTR);
    }
    else
    {
      // The question's line is closed on screen as Enter would close it, so
      // what the program writes next does not run on after the "^C".
      const char end = '\n';
      ssize_t w;
      do
        w = write(fd, &end, 1);
      while (w < 0 && errno == EINTR);
      (void)w;
    }
    line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (have_mode)
      tcsetattr(fd, TCSANOW, &saved);
    close(fd);
    return line;
  }

  bool start_on_pseudo_terminal(const std::string &path, const std::vector<std::string> &args,
                                const std::vector<std::string> &environment, pty_process &out)
  {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
      return false;
    if (grantpt(master) != 0 || unlockpt(master) != 0)
    {
      close(master);
      return false;
    }
    const char *slave_name = ptsname(master);
    if (!slave_name)
    {
      close(master);
      return false;
    }
    const std::string slave(slave_name);

    std::vector<std::string> env = detail::merged_environment(environment);
    std::vector<char *> envp = detail::as_envp(env);
    std::vector<char *> argv = detail::as_argv(path, args);

    const pid_t pid = fork();
    if (pid < 0)
    {
      close(master);
      return false;
    }
    if (pid == 0)
    {
      setsid();
      const int s = open(slave.c_str(), O_RDWR);
      if (s < 0)
        _exit(127);
      ioctl(s, TIOCSCTTY, 0);
      dup2(s, STDIN_FILENO);
      dup2(s, STDOUT_FILENO);
      dup2(s, STDERR_FILENO);
      if (s > STDERR_FILENO)
        close(s);
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    out.master = master;
    out.pid = pid;
    return true;
  }

  bool write_terminal(const pty_process &p, const std::string &bytes)
  {
    return detail::write_all(p.master, bytes.data(), bytes.size());
  }

  bool pseudo_terminal_mode(const pty_process &p, bool &canonical, bool &echo)
  {
    // Both ends of a pseudo-terminal share one set of modes.
    termios mode;
    if (tcgetattr(p.master, &mode) != 0)
      return false;
    canonical = (mode.c_lflag & ICANON) != 0;
    echo = (mode.c_lflag & ECHO) != 0;
    return true;
  }

  bool read_terminal_until(const pty_process &p, const std::string &marker, std::string &output)
  {
    char buffer[1024];
    while (output.find(marker) == std::string::npos)
    {
      const ssize_t n = read(p.master, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR)
        continue;
      // EIO: every slave descriptor is closed, the program has ended.
      if (n <= 0)
        return false;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  bool finish_pseudo_terminal(pty_process &p, std::string &output, int &exit_code)
  {
    detail::read_to_end(p.master, output);
    close(p.master);
    p.master = -1;
    int error = 0;
    const bool ok = wait_process(p.pid, exit_code, error);
    p.pid = -1;
    return ok;
  }
}
