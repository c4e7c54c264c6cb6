#pragma once

// Keccak as submitted to the SHA-3 competition (padding byte 0x01), not FIPS 202
// SHA-3 (0x06). Every hash of the protocol depends on this choice; it must never
// change.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KECCAK_ROUNDS 24
// Rate of the 32-byte fast hash and of the incremental form, in bytes.
#define KECCAK_RATE 136
#define KECCAK_STATE_BYTES 200

// Lane i of the state holds state bytes 8i..8i+7, little-endian.
typedef struct keccak_context
{
  uint64_t state[25];
  uint8_t buffer[KECCAK_RATE];
  // Low bits: bytes held in buffer. KECCAK_FINISHED marks a finished context.
  uint64_t rest;
} keccak_context;

#define KECCAK_FINISHED 0x80000000u

// Applies rounds 0 .. rounds-1; rounds <= 0 leaves the state as it is. More than
// 24 rounds is a programming error and ends the process.
void keccakf(uint64_t st[25], int rounds);
void keccak_permutation(uint64_t st[25]);
// keccak_permutation of each of `count` independent states; eight at a time
// where the processor has 512-bit vectors.
void keccak_permutations(uint64_t (*states)[25], size_t count);

// mdlen must be a multiple of 8 from 32 to 96, or 200 (the whole state after
// absorbing, rate 136). Anything else ends the process with "Bad keccak use".
void keccak(const uint8_t *in, size_t inlen, uint8_t *md, int mdlen);
void keccak1600(const uint8_t *in, size_t inlen, uint8_t *md);
// The same, writing the state as lanes (the form the slow hash starts from).
void keccak1600_state(uint64_t st[25], const uint8_t *in, size_t inlen);

void keccak_init(keccak_context *ctx);
void keccak_update(keccak_context *ctx, const uint8_t *in, size_t inlen);
// md (32 bytes) may be null; finishing again returns the same digest.
void keccak_finish(keccak_context *ctx, uint8_t *md);

#ifdef __cplusplus
}

inline void keccak1600(uint64_t st[25], const uint8_t *in, size_t inlen)
{
  keccak1600_state(st, in, inlen);
}
#endif
