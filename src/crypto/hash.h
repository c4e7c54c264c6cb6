/*
 * Gives the C hash functions typed digests: fixed-size byte structs that can be compared, ordered,
 * printed and used as keys in hashed containers. The wrappers pass raw bytes through to the global
 * functions of the same name, which do the work. The structs hold nothing but their bytes, which
 * the casts, comparisons and container hashing rely on.
 */
#pragma once

#include <stddef.h>
#include <string.h>

#include <cstdint>
#include <ostream>

#include "crypto/generic-ops.h"
#include "crypto/hash-ops.h"
#include "hex.h"

namespace crypto
{
  // Keccak-256 digest; also payment ids, transaction and block ids.
  struct hash
  {
    unsigned char data[HASH_SIZE];
  };
  // Encrypted payment id.
  struct hash8
  {
    unsigned char data[8];
  };

  static_assert(sizeof(hash) == HASH_SIZE, "hash must be 32 bytes");
  static_assert(sizeof(hash8) == 8, "hash8 must be 8 bytes");

  inline constexpr hash null_hash = {};
  inline constexpr hash8 null_hash8 = {};

  inline void cn_fast_hash(const void *data, size_t length, hash &out)
  {
    ::cn_fast_hash(data, length, out.data);
  }

  inline hash cn_fast_hash(const void *data, size_t length)
  {
    hash out;
    ::cn_fast_hash(data, length, out.data);
    return out;
  }

  // Logs and the console show hashes as "<" hex ">".
  inline std::ostream &operator<<(std::ostream &o, const hash &v)
  {
    return larch::to_hex::formatted(o, larch::span<const std::uint8_t>(v.data, sizeof(v.data)));
  }
  inline std::ostream &operator<<(std::ostream &o, const hash8 &v)
  {
    return larch::to_hex::formatted(o, larch::span<const std::uint8_t>(v.data, sizeof(v.data)));
  }

  inline void tree_hash(const hash *hashes, size_t count, hash &root)
  {
    static_assert(sizeof(hash) == sizeof(unsigned char[HASH_SIZE]), "hash arrays are packed");
    ::tree_hash(reinterpret_cast<const unsigned char (*)[HASH_SIZE]>(hashes), count, root.data);
  }
}

// These macros open namespaces crypto and std themselves, so they must stand at global scope,
// after the types.
CRYPTO_MAKE_HASHABLE(hash)
CRYPTO_MAKE_HASHABLE(hash8)
