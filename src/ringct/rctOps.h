// RingCT key arithmetic: the operations on 32-byte keys (scalars or points)
// that range proofs, ring signatures, commitments and the key device share.
//
// Every operation that decodes a point handed in by the caller logs a warning
// under "ringct" and throws std::runtime_error("ge_frombytes_vartime failed at
// N") when it does not decode; N names the check and its output is untouched.
// Operations named for a scalar multiplication by G reduce their scalar first;
// the others take the scalar bytes as given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <tuple>

#include "crypto/crypto-ops.h"
#include "ringct/rctTypes.h"

// out = in mod l; out may be the same buffer as in.
void sc_reduce32copy(unsigned char *out, const unsigned char *in);

namespace rct
{
  // The neutral point, and read as a scalar the number 1.
  inline constexpr key I = {{0x01}};
  // The Ed25519 base point.
  inline constexpr key G = {{0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                             0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                             0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66}};
  // The amount generator of commitments: 8 times the point whose encoding is
  // the Keccak-256 of G's encoding. Every commitment on the chain depends on
  // it, so it is a fixed constant and must never change.
  inline constexpr key H = {{0x8b, 0x65, 0x59, 0x70, 0x15, 0x37, 0x99, 0xaf, 0x2a, 0xea, 0xdc,
                             0x9f, 0xf1, 0xad, 0xd0, 0xea, 0x6c, 0x72, 0x51, 0xd5, 0x41, 0x54,
                             0xcf, 0xa9, 0x2c, 0x17, 0x3a, 0x0d, 0xd3, 0x9c, 0x1f, 0x94}};

  inline key identity() { return I; }
  // The group order l as a key.
  key curveOrder();

  // --- random values (scalars are uniform in 1 .. l-1) -----------------------

  key skGen();
  void skGen(key &sk);
  // Throws std::runtime_error("0 keys requested") for rows == 0.
  keyV skvGen(size_t rows);
  key pointGen();
  void skpkGen(key &sk, key &pk);
  std::tuple<key, key> skpkGen();
  // Throws std::invalid_argument for upper_limit == 0.
  cvn_amount randomAmountBelow(cvn_amount upper_limit);
  // cols vectors of rows zero keys: indexed [column][row].
  keyM makeKeyM(size_t rows, size_t cols);

  // --- scalar multiplication --------------------------------------------------

  void scalarmultBase(key &aG, const key &a);
  key scalarmultBaseKey(const key &a);
  void scalarmultKey(key &aP, const key &P, const key &a);
  key scalarmultKey(const key &P, const key &a);
  key scalarmultByH(const key &a);
  key scalarmult8(const key &P);
  void scalarmult8(ge_p3 &res, const key &P);
  // True when A decodes and l·A is the neutral point; never throws.
  bool isInMainSubgroup(const key &A);
  bool decodeAndCheckOrder(ge_p3 &R, const key &bytes);

  // --- point addition and multi-scalar forms ------------------------------------

  void addKeys(key &AB, const key &A, const key &B);
  key addKeys(const key &A, const key &B);
  // The identity for an empty vector.
  key addKeys(const keyV &A);
  // sum starts as the identity; when an element does not decode, sum holds
  // the total of the elements before it.
  void totalKeys(key &sum, const keyV &A);
  void subKeys(key &AB, const key &A, const key &B);
  // a·G + B
  void addKeysBase(key &aGB, const key &a, const key &B);
  // a·G + b·B, variable time: public scalars only.
  void addKeys2(key &aGbB, const key &a, const key &b, const key &B);
  void precomp(ge_dsmp rv, const key &B);
  // a·A + b·B, variable time.
  void addKeys3(key &aAbB, const key &a, const key &A, const key &b, const ge_dsmp B);
  void addKeys3(key &aAbB, const key &a, const ge_dsmp A, const key &b, const ge_dsmp B);
  // a·G + b·B + c·D, variable time.
  void addKeysTripleBase(key &out, const key &a, const key &b, const ge_dsmp B, const key &c, const ge_dsmp D);
  // a·A + b·B + c·D, variable time.
  void addKeysTriple(key &out, const key &a, const ge_dsmp A, const key &b, const ge_dsmp B, const key &c,
                     const ge_dsmp D);
  // Compares all 32 bytes without stopping early.
  bool equalKeys(const key &a, const key &b);

  // --- hashing (Keccak-256; the scalar forms reduce the digest mod l) -----------

  void cn_fast_hash_bytes(key &hash, const void *data, size_t length);
  void hash_to_scalar_bytes(key &hash, const void *data, size_t length);
  void cn_fast_hash_key(key &hash, const key &in);
  key cn_fast_hash_key(const key &in);
  void hash_to_scalar(key &hash, const key &in);
  key hash_to_scalar(const key &in);
  key cn_fast_hash_128bytes(const void *in);
  key hash_to_scalar_128bytes(const void *in);
  key cn_fast_hash_keyV(const keyV &keys);
  key hash_to_scalar_keyV(const keyV &keys);
  key cn_fast_hash_ctkeyV(const ctkeyV &keys);
  key hash_to_scalar_ctkeyV(const ctkeyV &keys);
  key cn_fast_hash_64keys(const key64 keys);
  key hash_to_scalar_64keys(const key64 keys);
  // A point of the prime-order subgroup; never fails.
  void hash_to_p3(ge_p3 &hash8_p3, const key &k);
}

// Callers that use the arithmetic also expect the commitments beside it.
#include "ringct/rctCommitments.h"
