#include "crypto/random.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "memwipe.h"

#include "crypto/keccak.h"
#include "platform/random.h"

namespace crypto
{
  unsigned char hash_container_key[16] = {};
}

namespace
{
  // The generator: a Keccak-f[1600] state, zero at load, seeded before main. The
  // lock is constant-initialised, so it is usable from the load-time constructor.
  alignas(8) uint64_t generator_state[25] = {};
  std::mutex random_lock;
}

extern "C" {

void generate_system_random_bytes(size_t n, void *out)
{
  if (!platform::system_random_bytes(out, n))
  {
    fputs("Failed: getrandom(result, n, 0)", stderr);
    _Exit(1);
  }
}

// Runs among the first load-time initialisers, before the static initialisers of
// every other unit, so that nothing can draw from an unseeded generator.
__attribute__((constructor(101))) void init_random(void)
{
  generate_system_random_bytes(32, generator_state);
  generate_system_random_bytes(sizeof(crypto::hash_container_key), crypto::hash_container_key);
}

__attribute__((destructor(101))) void deinit_random(void)
{
  memwipe(generator_state, sizeof(generator_state));
  memwipe(crypto::hash_container_key, sizeof(crypto::hash_container_key));
}

void generate_random_bytes_not_thread_safe(size_t n, void *out)
{
  crypto::keccak_generator_draw(generator_state, n, out);
}

void add_extra_entropy_not_thread_safe(const void *data, size_t length)
{
  crypto::keccak_generator_mix(generator_state, data, length);
}
}

namespace crypto
{
  void keccak_generator_draw(uint64_t state[25], size_t n, void *out)
  {
    unsigned char *dst = static_cast<unsigned char *>(out);
    // Every request starts with a permutation, so output bytes left in the state
    // are never handed out twice.
    while (n > 0)
    {
      keccak_permutation(state);
      const size_t take = n > KECCAK_RATE ? KECCAK_RATE : n;
      memcpy(dst, state, take);
      dst += take;
      n -= take;
    }
  }

  void keccak_generator_mix(uint64_t state[25], const void *data, size_t length)
  {
    const unsigned char *src = static_cast<const unsigned char *>(data);
    unsigned char *bytes = reinterpret_cast<unsigned char *>(state);
    while (length > 0)
    {
      keccak_permutation(state);
      const size_t take = length > KECCAK_RATE ? KECCAK_RATE : length;
      for (size_t i = 0; i < take; ++i)
        bytes[i] ^= src[i];
      src += take;
      length -= take;
    }
  }

  void generate_random_bytes_thread_safe(size_t n, void *out)
  {
    std::lock_guard<std::mutex> lock(random_lock);
    generate_random_bytes_not_thread_safe(n, out);
  }

  void add_extra_entropy_thread_safe(const void *data, size_t length)
  {
    std::lock_guard<std::mutex> lock(random_lock);
    add_extra_entropy_not_thread_safe(data, length);
  }

  uint64_t random_index(uint64_t n)
  {
    if (n == 0)
      return rand<uint64_t>();
    return uniform_below(n, [] { return rand<uint64_t>(); });
  }
}
