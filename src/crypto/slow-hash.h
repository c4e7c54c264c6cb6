#pragma once

// The CryptoNight slow hash: the key derivation of wallet files (variant 0)
// and the proof of work of block versions below 12 (variants 1 to 4).

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Variants below 1 behave as 0, 3 as 2, 4 and above as 4. `prehashed` means
// `data` already holds the 200-byte Keccak state. `height` seeds variant 4's
// program. `hash` (32 bytes) may overlap `data`.
void cn_slow_hash(const void *data, size_t length, char *hash, int variant, int prehashed, uint64_t height);

// Per-thread scratchpad and code window: threads that hash call the first
// when they start and the second before they end (nothing frees them at
// thread exit); any other thread gets them on its first hash.
void hash_allocate_state(void);
void hash_free_state(void);

#ifdef __cplusplus
}

#include "crypto/hash.h"

namespace crypto
{
  inline void cn_slow_hash(const void *data, size_t length, hash &out, int variant = 0, uint64_t height = 0)
  {
    ::cn_slow_hash(data, length, reinterpret_cast<char *>(out.data), variant, 0, height);
  }

  namespace slow_hash_detail
  {
    // The process-wide switches as the environment values decide them
    // (null for an unset variable).
    bool software_aes_forced_by(const char *value);
    bool random_math_jit_by(const char *value);

    // One hash with the implementation choices given instead of taken from
    // the process switches; the digest must not depend on them. `hw_aes`
    // needs the AES instructions; `jit` falls back to the interpreter where
    // the system refuses executable memory.
    void cn_slow_hash_with(const void *data, size_t length, char *hash, int variant, int prehashed, uint64_t height,
                           bool hw_aes, bool jit);
  }
}
#endif
