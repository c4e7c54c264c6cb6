#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform
{
  // Whole-file reading and writing by UTF-8 path, one system call per
  // transfer where the size allows it.

  // A regular file open for reading at given offsets, so that a large file
  // can be taken in pieces through one buffer.
  class file_reader
  {
  public:
    file_reader() = default;
    ~file_reader();
    file_reader(const file_reader &) = delete;
    file_reader &operator=(const file_reader &) = delete;

    // False when the file cannot be opened, is no regular file, its size
    // cannot be had or it is larger than max_size.
    bool open(const std::string &path, std::size_t max_size);
    // The size when it was opened.
    std::uint64_t size() const noexcept { return size_; }
    // Exactly `length` bytes from `offset`: false on an error or when the
    // file ends sooner.
    bool read_at(std::uint64_t offset, char *data, std::size_t length) const;

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
  };

  // Reads the whole regular file. False when it cannot be opened, its size
  // cannot be had, it is larger than max_size (out then untouched), or fewer
  // bytes than its size could be read (out may already be resized).
  bool read_file(const std::string &path, std::string &out, std::size_t max_size);

  // Creates or truncates the file and writes all `length` bytes. False on any
  // failure, which may leave a partial file.
  bool write_file(const std::string &path, const char *data, std::size_t length);
}
