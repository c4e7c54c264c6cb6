#pragma once

// Byte-buffer forms of the fast hash and the tree hash, callable from C.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HASH_SIZE 32
#define HASH_DATA_AREA 136

// Keccak-256 (padding byte 0x01, rate 136) of length bytes into 32 bytes at hash.
void cn_fast_hash(const void *data, size_t length, void *hash);

// Merkle root of count >= 1 hashes; the tree shape for counts that are not powers
// of two is a consensus rule. count 0 is a programming error and ends the process.
void tree_hash(const unsigned char (*hashes)[HASH_SIZE], size_t count, unsigned char *root_hash);

#ifdef __cplusplus
}
#endif
