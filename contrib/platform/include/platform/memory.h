#pragma once

#include <cstddef>

namespace platform
{
  // Read-write memory of `size` bytes, from 2 MiB huge pages when the system
  // grants them, else from ordinary anonymous pages. `huge` tells which.
  // Returns null only when no memory can be had at all.
  void *map_memory(std::size_t size, bool &huge);
  void unmap_memory(void *p, std::size_t size);

  // Memory for generated machine code. It is never writable and executable at
  // the same time: it starts writable, `make_code_executable` flips it to
  // read+execute before a call, `make_code_writable` back before rewriting.
  // Returns null when the system refuses such mappings.
  void *map_code_memory(std::size_t size);
  bool make_code_executable(void *p, std::size_t size);
  bool make_code_writable(void *p, std::size_t size);
  void unmap_code_memory(void *p, std::size_t size);

  // Blocks every asynchronous signal on the calling thread for the guard's
  // lifetime. Generated code that borrows the stack-pointer register as a
  // general register must not be interrupted by a handler, which would push
  // its frame through that register.
  class signal_block_guard
  {
  public:
    signal_block_guard();
    ~signal_block_guard();
    signal_block_guard(const signal_block_guard &) = delete;
    signal_block_guard &operator=(const signal_block_guard &) = delete;
    // False when the mask could not be changed; the caller must not run such code then.
    bool active() const { return m_active; }

  private:
    alignas(8) unsigned char m_saved[128];
    bool m_active;
  };
}
