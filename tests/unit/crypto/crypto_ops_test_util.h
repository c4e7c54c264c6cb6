// Helpers shared by the curve and scalar tests: hex, seeded random bytes, and
// OpenSSL big numbers as an independent oracle for field and scalar results.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto-ops.h"
#include "key_test_util.h"

namespace crypto_ops_test {

using bytes32 = std::array<unsigned char, 32>;

// Shorter texts give the low bytes; the rest stay zero.
inline bytes32 from_hex(const std::string &hex)
{
  const std::vector<unsigned char> bytes = key_test::from_hex(hex);
  bytes32 out{};
  // Without this check the copy below would write past the end of the 32-byte array.
  if (bytes.size() > out.size())
    throw std::invalid_argument("more than 32 bytes: " + hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

inline std::string to_hex(const unsigned char *p, size_t n = 32) { return key_test::to_hex(p, n); }

inline std::string to_hex(const bytes32 &b) { return to_hex(b.data()); }

// Fixed seed: a failure names it so the run can be repeated.
constexpr uint64_t seed = 0x5eed0c1u;

// Each instance restarts from the same seed, so tests that create their own see the same sequence,
// and an added draw shifts the values of later ones.
struct rng {
  std::mt19937_64 gen{seed};
  void fill(unsigned char *p, size_t n)
  {
    for (size_t i = 0; i < n; ++i)
      p[i] = (unsigned char)gen();
  }
  bytes32 bytes()
  {
    bytes32 b;
    fill(b.data(), 32);
    return b;
  }
  // Uniform enough below l: 252 random bits.
  bytes32 scalar()
  {
    bytes32 b = bytes();
    // Clearing the top four bits leaves a value below 2^252, and l is slightly above 2^252, so the
    // scalar is already canonical without a reduction.
    b[31] &= 0x0f;
    return b;
  }
};

struct bn_free {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;

struct bn_ctx_free {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};

inline bn_ptr bn_le(const unsigned char *p, size_t n = 32)
{
  // Passing nullptr makes OpenSSL allocate the number, which bn_ptr then owns and frees.
  return bn_ptr(BN_lebin2bn(p, int(n), nullptr));
}

inline bytes32 bn_to_le(const BIGNUM *b)
{
  bytes32 out{};
  // Pads with zero high bytes; a number that needs more than 32 bytes returns -1 and fails the
  // running test.
  EXPECT_EQ(BN_bn2lebinpad(b, out.data(), 32), 32);
  return out;
}

inline bn_ptr bn_dec(const char *dec)
{
  // BN_dec2bn allocates a new number only when the pointer it is given holds null.
  BIGNUM *b = nullptr;
  BN_dec2bn(&b, dec);
  return bn_ptr(b);
}

inline bn_ptr bn_field_p()
{
  // 2^255 - 19, the field prime.
  return bn_dec("57896044618658097711785492504343953926634992332820282019728792003956564819949");
}

inline bn_ptr bn_group_l()
{
  // The prime order of the base point, 2^252 plus a number of about 125 bits.
  return bn_dec("7237005577332262213973186563042994240857116359379907606001950938285454250989");
}

inline bytes32 encode(const ge_p3 &p)
{
  bytes32 s;
  ge_p3_tobytes(s.data(), &p);
  return s;
}

inline bytes32 encode(const ge_p2 &p)
{
  bytes32 s;
  ge_tobytes(s.data(), &p);
  return s;
}

inline ge_p3 decode(const bytes32 &s)
{
  ge_p3 p;
  // A failed decode marks the test as failed but does not stop it, so the returned point means
  // nothing then.
  EXPECT_EQ(ge_frombytes_vartime(&p, s.data()), 0) << to_hex(s);
  return p;
}

inline ge_p3 to_p3(const ge_p1p1 &t)
{
  ge_p3 r;
  ge_p1p1_to_p3(&r, &t);
  return r;
}

inline ge_p3 add(const ge_p3 &a, const ge_p3 &b)
{
  ge_cached c;
  ge_p1p1 t;
  // ge_add takes its second operand in cached form and leaves a p1p1 result, hence the conversions
  // on both sides.
  ge_p3_to_cached(&c, &b);
  ge_add(&t, &a, &c);
  return to_p3(t);
}

const bytes32 identity_bytes = from_hex("01");
const bytes32 base_bytes =
    from_hex("5866666666666666666666666666666666666666666666666666666666666666");

inline bytes32 scalar_of(uint64_t v)
{
  bytes32 s{};
  // Low byte first: 300 = 0x012c gives 2c 01 and then zeros.
  for (int i = 0; i < 8; ++i)
    s[i] = (unsigned char)(v >> (8 * i));
  return s;
}

inline bytes32 base_mult(const bytes32 &a)
{
  ge_p3 r;
  ge_scalarmult_base(&r, a.data());
  return encode(r);
}

}  // namespace crypto_ops_test
