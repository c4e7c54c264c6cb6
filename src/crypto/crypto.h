#pragma once

// Keys, key derivations, one-time output keys, key images, view tags, plain and
// ring signatures and transaction proofs. Every hash input built here is a byte
// format that every node and wallet of the network must reproduce.

#include <stddef.h>
#include <stdint.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "crypto/generic-ops.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "memwipe.h"
#include "mlocker.h"

struct ge_p3;

namespace crypto
{
  struct ec_point
  {
    unsigned char data[32];
  };
  struct ec_scalar
  {
    unsigned char data[32];
  };

  struct public_key : ec_point
  {
  };
  using secret_key = larch::mlocked<tools::scrubbed<ec_scalar>>;
  // A public key that is, or may become, a shared secret (a DH derivation).
  using public_key_memsafe = larch::mlocked<tools::scrubbed<public_key>>;

  struct key_derivation : ec_point
  {
  };
  struct key_image : ec_point
  {
  };

  struct signature
  {
    ec_scalar c, r;
  };

  struct view_tag
  {
    unsigned char data;
  };

  static_assert(sizeof(ec_point) == 32 && sizeof(ec_scalar) == 32, "keys are 32 bytes");
  static_assert(sizeof(public_key) == 32 && sizeof(key_derivation) == 32 && sizeof(key_image) == 32,
                "points are 32 bytes");
  static_assert(sizeof(secret_key) == 32 && sizeof(public_key_memsafe) == 32, "secret wrappers add no field");
  static_assert(sizeof(signature) == 64 && sizeof(view_tag) == 1, "wire sizes");

  inline constexpr public_key null_pkey = {};

  // Public values only: secret keys and derivations have no stream form, so that
  // they cannot reach a log line by accident.
  inline std::ostream &operator<<(std::ostream &o, const public_key &v)
  {
    return larch::to_hex::formatted(o, larch::span<const std::uint8_t>(v.data, sizeof(v.data)));
  }
  inline std::ostream &operator<<(std::ostream &o, const key_image &v)
  {
    return larch::to_hex::formatted(o, larch::span<const std::uint8_t>(v.data, sizeof(v.data)));
  }
  inline std::ostream &operator<<(std::ostream &o, const signature &v)
  {
    return larch::to_hex::formatted(o, larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(&v), sizeof(v)));
  }

  // Uniform in 1 .. l-1.
  void random_scalar(ec_scalar &res);

  void hash_to_scalar(const void *data, size_t length, ec_scalar &res);

  // Hp(P) = 8·M(Keccak-256(P)), M being ge_fromfe_frombytes_vartime: the base of
  // key images and the hash-to-point of the RingCT code. Never fails; runs in
  // variable time, so P must be public.
  void hash_to_ec(const public_key &key, ge_p3 &res);

  // Decodes as a curve point; subgroup membership is not checked.
  bool check_key(const public_key &key);
  // The prime-order component of a decodable key; the identity otherwise.
  public_key clear_torsion(const public_key &key);

  // False, leaving pub untouched, when sec is not below l.
  bool secret_key_to_public_key(const secret_key &sec, public_key &pub);
  // Returns the seed: recovery_key when recover is set, else a random scalar;
  // sec is the seed reduced mod l. Callers that do not recover pass zero bytes.
  secret_key generate_keys(public_key &pub, secret_key &sec, const secret_key &recovery_key = secret_key(),
                           bool recover = false);

  // 8·(a·P). a is used as given; callers pass reduced keys.
  bool generate_key_derivation(const public_key &key1, const secret_key &key2, key_derivation &derivation);
  void derivation_to_scalar(const key_derivation &derivation, size_t output_index, ec_scalar &res);
  bool derive_public_key(const key_derivation &derivation, size_t output_index, const public_key &base,
                         public_key &derived_key);
  void derive_secret_key(const key_derivation &derivation, size_t output_index, const secret_key &base,
                         secret_key &derived_key);
  bool derive_subaddress_public_key(const public_key &out_key, const key_derivation &derivation,
                                    size_t output_index, public_key &derived_key);
  void derive_view_tag(const key_derivation &derivation, size_t output_index, view_tag &vt);

  void generate_key_image(const public_key &pub, const secret_key &sec, key_image &image);

  void generate_signature(const hash &prefix_hash, const public_key &pub, const secret_key &sec,
                          signature &sig);
  bool check_signature(const hash &prefix_hash, const public_key &pub, const signature &sig);

  // The public key at sec_index must be sec·G and image sec·Hp of it. False (and
  // sig untouched) when the image or a ring member does not decode, or when
  // sec_index is out of range.
  bool generate_ring_signature(const hash &prefix_hash, const key_image &image, const public_key *const *pubs,
                               size_t pubs_count, const secret_key &sec, size_t sec_index, signature *sig);
  bool check_ring_signature(const hash &prefix_hash, const key_image &image, const public_key *const *pubs,
                            size_t pubs_count, const signature *sig);

  inline bool generate_ring_signature(const hash &prefix_hash, const key_image &image,
                                      const std::vector<const public_key *> &pubs, const secret_key &sec,
                                      size_t sec_index, signature *sig)
  {
    return generate_ring_signature(prefix_hash, image, pubs.data(), pubs.size(), sec, sec_index, sig);
  }
  inline bool check_ring_signature(const hash &prefix_hash, const key_image &image,
                                   const std::vector<const public_key *> &pubs, const signature *sig)
  {
    return check_ring_signature(prefix_hash, image, pubs.data(), pubs.size(), sig);
  }

  // Proves that D = r·A (B null: R = r·G) or D = r·A with R = r·B (B given).
  // Throws std::runtime_error naming the first undecodable point.
  void generate_tx_proof(const hash &prefix_hash, const public_key &R, const public_key &A,
                         const public_key *B, const public_key &D, const secret_key &r, signature &sig);
  bool check_tx_proof(const hash &prefix_hash, const public_key &R, const public_key &A, const public_key *B,
                      const public_key &D, const signature &sig, int version);

  namespace detail
  {
    // The acceptance step of random_scalar on one 32-byte draw: false when the
    // draw is not below 15·l or reduces to zero; otherwise draw is reduced mod l.
    bool accept_scalar_draw(ec_scalar &draw);
  }
}

CRYPTO_MAKE_COMPARABLE_CONSTANT_TIME(ec_scalar)
CRYPTO_MAKE_HASHABLE(ec_point)
CRYPTO_MAKE_HASHABLE(public_key)
CRYPTO_MAKE_HASHABLE(key_derivation)
CRYPTO_MAKE_HASHABLE(key_image)
CRYPTO_MAKE_COMPARABLE_CONSTANT_TIME(signature)
CRYPTO_MAKE_COMPARABLE_CONSTANT_TIME(view_tag)

namespace std
{
  template <>
  struct hash<crypto::public_key_memsafe> : hash<crypto::public_key>
  {
  };
}
