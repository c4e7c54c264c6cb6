// File operations that need more than the standard library offers: locks
// that hold between processes, durable replacement and owner-only creation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform
{
  // Opens the file (creating it, owner-only, when missing) and takes an
  // exclusive lock on it without waiting. The lock belongs to this open file:
  // a second lock on the same file fails in this process as well as in any
  // other, and it ends when the descriptor is closed. The lock is returned
  // only while the name still leads to the locked file, so that a file
  // renamed over the name in between is not taken for it. Returns the
  // descriptor, or -1 with `error` set (errno) and `locking` telling whether
  // the open worked and the lock did not.
  int open_locked(const std::string &path, bool &locking, int &error);
  void close_descriptor(int fd);

  // Flushes `from` to disk and renames it over `to`, so that `to` is either
  // the old or the complete new file even after a power cut. 0 or errno.
  int replace_file(const std::string &from, const std::string &to);

  // Creates the file, or empties an existing one, with read and write for its
  // owner only, from before the first byte is written. Null with errno in
  // `error` on failure.
  std::FILE *open_owner_only_for_writing(const std::string &path, int &error);

  // Creates the file owner-only (read and write) when it is missing, and
  // narrows an existing one to that, keeping its content: for a file that
  // another writer then opens by name. 0 or errno.
  int make_owner_only_file(const std::string &path);

  // Creates a new file that only its owner may read and nobody may open for
  // writing: the stream returned is the one writer. Fails when the name
  // exists. Null with errno in `error` on failure; `fd_opened` tells whether
  // the file itself was created (its name then needs removing).
  std::FILE *create_private_file(const std::string &path, bool &fd_opened, int &error);

  // The user's home folder: $HOME, else the password database; empty when
  // neither tells.
  std::string home_folder();
  // Bytes of the volume holding `path` that an unprivileged caller may still
  // use (statvfs). False with errno in `error` when the system cannot tell.
  bool available_space(const std::string &path, uint64_t &bytes, int &error);
}
