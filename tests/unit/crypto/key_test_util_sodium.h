#pragma once

// Independent answers from libsodium's Ed25519 arithmetic. libsodium refuses
// small-order points, non-canonical encodings and identity results, so these
// oracles serve only prime-order inputs.

#include <string.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"

namespace key_test
{
  inline crypto::public_key sodium_base_mult(const unsigned char *scalar)
  {
    crypto::public_key out;
    EXPECT_EQ(0, crypto_scalarmult_ed25519_base_noclamp(out.data, scalar));
    return out;
  }

  inline crypto::public_key sodium_mult(const unsigned char *scalar, const unsigned char *point)
  {
    crypto::public_key out;
    EXPECT_EQ(0, crypto_scalarmult_ed25519_noclamp(out.data, scalar, point));
    return out;
  }

  inline crypto::public_key sodium_add(const unsigned char *p, const unsigned char *q)
  {
    crypto::public_key out;
    EXPECT_EQ(0, crypto_core_ed25519_add(out.data, p, q));
    return out;
  }

  // Reduction of a 32-byte value mod l, through libsodium's 64-byte reducer.
  inline crypto::ec_scalar sodium_reduce32(const unsigned char *s)
  {
    unsigned char wide[64] = {};
    memcpy(wide, s, 32);
    crypto::ec_scalar out;
    crypto_core_ed25519_scalar_reduce(out.data, wide);
    return out;
  }

  inline crypto::ec_scalar sodium_hash_to_scalar(const void *data, size_t size)
  {
    const crypto::hash h = crypto::cn_fast_hash(data, size);
    return sodium_reduce32(h.data);
  }

  // Hp(P) = 8·M(Keccak-256(P)), the base point of key images.
  inline crypto::public_key hash_to_point(const crypto::public_key &key)
  {
    const crypto::hash h = crypto::cn_fast_hash(key.data, sizeof(key.data));
    ge_p2 point;
    ge_p1p1 times8;
    ge_fromfe_frombytes_vartime(&point, h.data);
    ge_mul8(&times8, &point);
    ge_p1p1_to_p2(&point, &times8);
    crypto::public_key out;
    ge_tobytes(out.data, &point);
    return out;
  }

  struct keypair
  {
    crypto::public_key pub;
    crypto::secret_key sec;
  };

  inline keypair new_keypair()
  {
    keypair k;
    crypto::generate_keys(k.pub, k.sec);
    return k;
  }
}
