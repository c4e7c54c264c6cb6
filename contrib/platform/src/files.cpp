#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform
{
  namespace
  {
    // Whether the open file is still the one that the name leads to.
    bool names_this_file(int fd, const std::string &path)
    {
      struct stat held;
      struct stat named;
      if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0)
        return false;
      return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }
  }

  int open_locked(const std::string &path, bool &locking, int &error)
  {
    // A holder replaces a locked file by renaming a new, already locked file
    // over its name. Whoever opened the old file just before that rename gets
    // its lock once the holder lets the old file go, yet holds nothing that
    // the name still leads to: such a lock is dropped and the name opened
    // again. A handful of rounds is plenty, as each one needs a rename to land
    // between our open and our lock.
    constexpr int attempts = 64;
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
      locking = false;
      error = 0;
      // Close-on-exec: a notification program must not inherit, and so keep,
      // the wallet's lock.
      const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0)
      {
        error = errno;
        return -1;
      }
      locking = true;
      // flock, not fcntl record locks: those belong to the process, so a
      // second lock from the same process would silently succeed, and closing
      // any descriptor of the file would drop them.
      int r;
      do
        r = flock(fd, LOCK_EX | LOCK_NB);
      while (r != 0 && errno == EINTR);
      if (r != 0)
      {
        error = errno;
        close(fd);
        return -1;
      }
      if (names_this_file(fd, path))
        return fd;
      close(fd);
    }
    error = EAGAIN;
    return -1;
  }

  void close_descriptor(int fd)
  {
    if (fd >= 0)
      close(fd);
  }

  int replace_file(const std::string &from, const std::string &to)
  {
    const int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return errno;
    int r = fsync(fd);
    const int sync_error = errno;
    close(fd);
    if (r != 0)
      return sync_error;
    if (rename(from.c_str(), to.c_str()) != 0)
      return errno;
    // The rename itself lives in the folder; make it durable too. A folder
    // that cannot be synced does not undo a rename that already happened.
    const std::string::size_type slash = to.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0)
    {
      (void)fsync(dfd);
      close(dfd);
    }
    return 0;
  }

  std::FILE *open_owner_only_for_writing(const std::string &path, int &error)
  {
    error = 0;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
    {
      error = errno;
      return nullptr;
    }
    // The mode of open applies only to a file it creates: one left behind by
    // an earlier run keeps whatever it had, so it is narrowed before the
    // first byte goes in.
    if (fchmod(fd, 0600) != 0)
    {
      error = errno;
      close(fd);
      return nullptr;
    }
    std::FILE *f = fdopen(fd, "wb");
    if (!f)
    {
      error = errno;
      close(fd);
    }
    return f;
  }

  int make_owner_only_file(const std::string &path)
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
      return errno;
    // As above: the mode of open holds only for a file it creates.
    const int error = fchmod(fd, 0600) == 0 ? 0 : errno;
    close(fd);
    return error;
  }

  std::FILE *create_private_file(const std::string &path, bool &fd_opened, int &error)
  {
    fd_opened = false;
    error = 0;
    // Read-only for the owner from the first instant: the descriptor opened
    // here writes, later opens can only read, and nobody else has any right.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
    if (fd < 0)
    {
      error = errno;
      return nullptr;
    }
    fd_opened = true;
    std::FILE *f = fdopen(fd, "w");
    if (!f)
    {
      error = errno;
      close(fd);
    }
    return f;
  }

  std::string home_folder()
  {
    const char *home = std::getenv("HOME");
    if (home && *home)
      return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw;
    passwd *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      return found->pw_dir;
    return std::string();
  }

  bool available_space(const std::string &path, uint64_t &bytes, int &error)
  {
    struct statvfs st;
    if (statvfs(path.c_str(), &st) != 0)
    {
      error = errno;
      return false;
    }
    bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
  }
}
