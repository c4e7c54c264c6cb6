#pragma once

// Comparison and container hashing for the fixed-size byte types of the crypto
// layer. Equality runs in constant time: the same operators serve secret keys
// and derivations. Container hashing is keyed SipHash-2-4 under a per-process
// key, so that peers cannot choose keys that collide in our hash tables.

#include <stddef.h>
#include <string.h>

#include <functional>

#include <sodium/crypto_shorthash.h>
#include <sodium/utils.h>

namespace crypto
{
  // Seeded from the system random source before main; zeroed at exit.
  extern unsigned char hash_container_key[16];

  inline size_t container_hash_of(const void *data, size_t size)
  {
    static_assert(crypto_shorthash_BYTES == 8 && sizeof(size_t) <= 8, "SipHash gives 8 bytes");
    static_assert(crypto_shorthash_KEYBYTES == sizeof(hash_container_key), "SipHash key is 16 bytes");
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, static_cast<const unsigned char *>(data), size, hash_container_key);
    size_t h;
    memcpy(&h, out, sizeof(h));
    return h;
  }
}

#define CRYPTO_MAKE_COMPARABLE_CONSTANT_TIME(type)                                  \
  namespace crypto                                                                 \
  {                                                                                \
    inline bool operator==(const type &a, const type &b)                           \
    {                                                                              \
      return sodium_memcmp(&a, &b, sizeof(type)) == 0;                             \
    }                                                                              \
    inline bool operator!=(const type &a, const type &b) { return !(a == b); }     \
  }

// Ordered containers of public values (keys, images, hashes) need an order; it
// is the byte order and is not constant time.
#define CRYPTO_MAKE_HASHABLE(type)                                                 \
  CRYPTO_MAKE_COMPARABLE_CONSTANT_TIME(type)                                       \
  namespace crypto                                                                 \
  {                                                                                \
    inline bool operator<(const type &a, const type &b)                            \
    {                                                                              \
      return memcmp(&a, &b, sizeof(type)) < 0;                                     \
    }                                                                              \
    inline size_t hash_value(const type &v) { return container_hash_of(&v, sizeof(type)); } \
  }                                                                                \
  namespace std                                                                    \
  {                                                                                \
    template <>                                                                    \
    struct hash<crypto::type>                                                      \
    {                                                                              \
      size_t operator()(const crypto::type &v) const                               \
      {                                                                            \
        return crypto::container_hash_of(&v, sizeof(crypto::type));                \
      }                                                                            \
    };                                                                             \
  }
