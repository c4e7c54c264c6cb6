#pragma once

// The process-wide random generator: a Keccak-f[1600] state seeded from the
// system random source before main and stirred for every request.

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

namespace crypto
{
  // Under the random lock; any thread.
  void generate_random_bytes_thread_safe(size_t n, void *out);
  void add_extra_entropy_thread_safe(const void *data, size_t length);

  // Uniform in 0 .. n-1; any 64-bit value when n is 0.
  uint64_t random_index(uint64_t n);

  // Uniform in 0 .. n-1 (n > 0) from any source of uniform 64-bit values.
  // Lemire's multiply-and-reject: the high half of w*n is uniform once the
  // low halves below 2^64 mod n, which would favour small values, are
  // drawn again.
  template <class Draw64>
  uint64_t uniform_below(uint64_t n, Draw64 &&draw)
  {
    const uint64_t threshold = (0 - n) % n;
    for (;;)
    {
      const unsigned __int128 m = static_cast<unsigned __int128>(draw()) * n;
      if (static_cast<uint64_t>(m) >= threshold)
        return static_cast<uint64_t>(m >> 64);
    }
  }

  // The generator step and the mixing step over an explicit state; the
  // process-wide generator runs them on its own state under its lock.
  void keccak_generator_draw(uint64_t state[25], size_t n, void *out);
  void keccak_generator_mix(uint64_t state[25], const void *data, size_t length);

  template <typename T>
  T rand()
  {
    static_assert(std::is_trivially_copyable<T>::value, "rand fills raw bytes");
    typename std::remove_cv<T>::type res;
    generate_random_bytes_thread_safe(sizeof(T), &res);
    return res;
  }
}

extern "C" {
// Unlocked forms: only under the random lock, or while one thread runs.
void generate_random_bytes_not_thread_safe(size_t n, void *out);
void add_extra_entropy_not_thread_safe(const void *data, size_t length);
// n bytes from the operating system; ends the process when it fails.
void generate_system_random_bytes(size_t n, void *out);
// Start-up and exit steps; run by the loader around main.
void init_random(void);
void deinit_random(void);
}

// The start-up source under the name the wallet's process-wide code uses.
inline void read_system_random(size_t n, void *out)
{
  generate_system_random_bytes(n, out);
}
