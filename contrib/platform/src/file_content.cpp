/*
 * Reads regular files up to a size limit and writes whole files. Opening a reader checks the file
 * through its descriptor, not its name, so what was checked is what gets read later. The size is
 * noted at that moment, and read_file relies on it to size its buffer before a single positioned
 * read fetches everything.
 */
#include "platform/file_content.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor_io.h"

namespace
{
  // Owns one descriptor so that an early return cannot leak it; release passes the ownership on.
  class descriptor
  {
  public:
    explicit descriptor(int fd) noexcept : fd_(fd) {}
    ~descriptor()
    {
      if (fd_ >= 0)
        ::close(fd_);
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;

    int get() const noexcept { return fd_; }
    int release() noexcept
    {
      const int fd = fd_;
      fd_ = -1;
      return fd;
    }
    // The member is cleared before the call, so the destructor cannot close the same number a
    // second time.
    bool close() noexcept
    {
      const int fd = fd_;
      fd_ = -1;
      return ::close(fd) == 0;
    }

  private:
    int fd_;
  };
}

namespace platform
{
  file_reader::~file_reader()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }

  bool file_reader::open(const std::string &path, std::size_t max_size)
  {
    // Without O_NONBLOCK the open of a FIFO waits for a writer, which may
    // never come, before the check below could refuse it; the flag is taken
    // off again for the reads once the file is known to be a regular one.
    descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
      return false;
    struct stat status{};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0)
      return false;
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return false;
    const auto size = static_cast<unsigned long long>(status.st_size);
    if (size > max_size)
      return false;
    // The new file has passed all checks, so only now is an earlier one given up; a failed open
    // leaves the reader as it was.
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = file.release();
    size_ = size;
    return true;
  }

  bool file_reader::read_at(std::uint64_t offset, char *data, std::size_t length) const
  {
    std::size_t done = 0;
    while (done < length)
    {
      const ssize_t got = ::pread(fd_, data + done, length - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR)
        continue;
      // Zero means the file ends before offset + length, perhaps because it shrank after open.
      // That is a failure, though data may already be partly filled.
      if (got <= 0)
        return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  bool read_file(const std::string &path, std::string &out, std::size_t max_size)
  {
    file_reader file;
    if (!file.open(path, max_size))
      return false;
    out.resize(static_cast<std::size_t>(file.size()));
    return out.empty() || file.read_at(0, &out[0], out.size());
  }

  bool write_file(const std::string &path, const char *data, std::size_t length)
  {
    descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0)
      return false;
    if (!detail::write_all(file.get(), data, length))
      return false;
    // Some file systems report a failed write only on close, so its result decides as well.
    return file.close();
  }
}
