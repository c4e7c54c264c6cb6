#pragma once

#include <cstddef>
#include <string>

namespace platform
{
  // Whole-file reading and writing by UTF-8 path, one system call per
  // transfer where the size allows it.

  // Reads the whole regular file. False when it cannot be opened, its size
  // cannot be had, it is larger than max_size (out then untouched), or fewer
  // bytes than its size could be read (out may already be resized).
  bool read_file(const std::string &path, std::string &out, std::size_t max_size);

  // Creates or truncates the file and writes all `length` bytes. False on any
  // failure, which may leave a partial file.
  bool write_file(const std::string &path, const char *data, std::size_t length);
}
