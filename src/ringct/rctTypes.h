// The vocabulary of RingCT: keys, commitments, encrypted amounts, ring
// signatures, range proofs and the signature of a transaction. Plain values:
// vectors own their elements and copies are deep.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "crypto/generic-ops.h"
#include "crypto/hash.h"
#include "serialization/crypto.h"
#include "serialization/serialization.h"

namespace rct
{
  // A point or a scalar; which one is each user's business.
  struct key
  {
    unsigned char bytes[32];

    unsigned char &operator[](size_t i) { return bytes[i]; }
    const unsigned char &operator[](size_t i) const { return bytes[i]; }
    // Constant time: keys are also masks and nonces.
    bool operator==(const key &other) const;
    bool operator!=(const key &other) const { return !(*this == other); }
  };
  static_assert(sizeof(key) == 32, "a key is 32 bytes");

  using keyV = std::vector<key>;
  using keyM = std::vector<keyV>;
  using cvn_amount = uint64_t;
  // Bit i of an amount in entry i, least significant first.
  typedef int32_t amount_bits[64];
  typedef key key64[64];

  // `dest` is a one-time key (or its secret), `mask` a commitment (or its
  // blinding factor).
  struct ctkey
  {
    key dest;
    key mask;
  };
  static_assert(sizeof(ctkey) == 64, "a ctkey is 64 bytes");
  using ctkeyV = std::vector<ctkey>;
  using ctkeyM = std::vector<ctkeyV>;

  struct multisig_kLRki
  {
    key k; // secret nonce
    key L;
    key R;
    key ki;
  };

  struct multisig_out
  {
    keyV c;
    keyV mu_p;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field(ar, "c", c) || !field(ar, "mu_p", mu_p))
        return false;
      ar.end_object();
      return ar.good();
    }
  };

  // In the compact format (types 4 to 6) only bytes 0 to 7 of `amount` carry
  // anything and `mask` is not stored.
  struct ecdhTuple
  {
    key mask;
    key amount;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      ar.begin_object();
      if (!field(ar, "mask", mask) || !field(ar, "amount", amount))
        return false;
      ar.end_object();
      return ar.good();
    }
  };

  struct boroSig
  {
    key64 s0;
    key64 s1;
    key ee;
  };
  static_assert(sizeof(boroSig) == 4128, "a Borromean signature is one block of 4128 bytes");

  struct rangeSig
  {
    boroSig asig;
    key64 Ci;

    template <class Archive>
    bool serialize(Archive &ar);
  };
  static_assert(sizeof(rangeSig) == 6176, "a range signature is 6176 bytes");

  // MLSAG. `II` (the key images) is never stored: the transaction supplies it.
  struct mgSig
  {
    keyM ss;
    key cc;
    keyV II;

    template <class Archive>
    bool serialize(Archive &ar);
  };

  // CLSAG. `I` (the key image) is never stored: the transaction supplies it.
  struct clsag
  {
    keyV s;
    key c1;
    key I;
    key D;

    template <class Archive>
    bool serialize(Archive &ar);
  };

  // `V` (the commitments covered) is never stored: the outputs supply it.
  struct Bulletproof
  {
    keyV V;
    key A, S, T1, T2;
    key taux, mu;
    keyV L, R;
    key a, b, t;

    template <class Archive>
    bool serialize(Archive &ar);
  };

  struct BulletproofPlus
  {
    keyV V;
    key A, A1, B;
    key r1, s1, d1;
    keyV L, R;

    template <class Archive>
    bool serialize(Archive &ar);
  };

  // RingCT type numbers; they are part of the transaction format.
  enum : uint8_t
  {
    rct_type_null = 0,
    rct_type_full = 1,
    rct_type_simple = 2,
    rct_type_bulletproof = 3,
    rct_type_bulletproof2 = 4,
    rct_type_clsag = 5,
    rct_type_bulletproof_plus = 6,
  };

  struct RCTConfig
  {
    int32_t range_proof_type;
    int32_t bp_version;
  };

  // The part of the signature that is never pruned. `message` and `mixRing`
  // are not in the transaction form: the transaction fills them in (prefix
  // hash, ring members) before signatures are checked.
  struct rctSigBase
  {
    uint8_t type = rct_type_null;
    key message{};
    ctkeyM mixRing;
    keyV pseudoOuts; // type 2 only
    std::vector<ecdhTuple> ecdhInfo;
    ctkeyV outPk;
    cvn_amount txnFee = 0;

    // Transaction form: the counts come from the transaction prefix.
    template <class Archive>
    bool serialize_rctsig_base(Archive &ar, size_t inputs, size_t outputs);

    // Object form: every member with its own count.
    template <class Archive>
    bool serialize_object(Archive &ar);
    template <class Archive>
    bool serialize(Archive &ar)
    {
      return serialize_object(ar);
    }
  };

  struct rctSigPrunable
  {
    std::vector<rangeSig> rangeSigs;
    std::vector<Bulletproof> bulletproofs;
    std::vector<BulletproofPlus> bulletproofs_plus;
    std::vector<mgSig> MGs;
    std::vector<clsag> CLSAGs;
    keyV pseudoOuts; // types 3 to 6

    template <class Archive>
    bool serialize_rctsig_prunable(Archive &ar, uint8_t type, size_t inputs, size_t outputs, size_t mixin);

    template <class Archive>
    bool serialize_object(Archive &ar);
    template <class Archive>
    bool serialize(Archive &ar)
    {
      return serialize_object(ar);
    }
  };

  struct rctSig : public rctSigBase
  {
    rctSigPrunable p;

    template <class Archive>
    bool serialize(Archive &ar)
    {
      return rctSigBase::serialize_object(ar) && p.serialize_object(ar);
    }
  };

  // One term scalar·point of a multi-exponentiation.
  struct MultiexpData
  {
    key scalar;
    ge_p3 point;

    MultiexpData() = default;
    MultiexpData(const key &s, const ge_p3 &p) : scalar(s), point(p) {}
    // Throws std::runtime_error when the point does not decode.
    MultiexpData(const key &s, const key &p);
  };

  bool is_rct_simple(int type);
  bool is_rct_bulletproof(int type);
  bool is_rct_bulletproof_plus(int type);
  bool is_rct_borromean(int type);
  bool is_rct_clsag(int type);

  key d2h(cvn_amount amount);
  void d2h(key &out, cvn_amount amount);
  cvn_amount key_to_amount(const key &k);
  void amount_to_bits(amount_bits out, cvn_amount amount);
  void key_to_bits(amount_bits out, const key &k);
  void bits_to_key(key &out, const amount_bits bits);
  cvn_amount bits_to_amount(const amount_bits bits);

  // Amount counts of range proofs; 0 means the proof is malformed (logged).
  size_t n_bulletproof_max_amounts_base(size_t L, size_t R);
  size_t n_bulletproof_max_amounts(const Bulletproof &proof);
  size_t n_bulletproof_max_amounts(const std::vector<Bulletproof> &proofs);
  size_t n_bulletproof_plus_max_amounts(const BulletproofPlus &proof);
  size_t n_bulletproof_plus_max_amounts(const std::vector<BulletproofPlus> &proofs);
  size_t n_bulletproof_amounts_base(size_t L, size_t R, size_t V);
  size_t n_bulletproof_amounts(const Bulletproof &proof);
  size_t n_bulletproof_amounts(const std::vector<Bulletproof> &proofs);
  size_t n_bulletproof_plus_amounts(const BulletproofPlus &proof);
  size_t n_bulletproof_plus_amounts(const std::vector<BulletproofPlus> &proofs);

  void debug_print(const key &k);
  void debug_print(const keyV &v);
  void debug_print(const keyM &m);
  void debug_print(bool flag);
  void debug_print(const unsigned char *data, int length);
  void debug_print(cvn_amount amount);
  void debug_print(int32_t value);
  void debug_print(const amount_bits bits);
  void debug_print(const std::string &text);

  // Byte-for-byte views between RingCT keys and the crypto layer's types.
  inline const crypto::public_key &rct2pk(const key &k) { return reinterpret_cast<const crypto::public_key &>(k); }
  inline const crypto::secret_key &rct2sk(const key &k) { return reinterpret_cast<const crypto::secret_key &>(k); }
  inline const crypto::key_image &rct2ki(const key &k) { return reinterpret_cast<const crypto::key_image &>(k); }
  inline const crypto::hash &rct2hash(const key &k) { return reinterpret_cast<const crypto::hash &>(k); }
  inline const crypto::key_derivation &rct2kd(const key &k)
  {
    return reinterpret_cast<const crypto::key_derivation &>(k);
  }
  inline const key &pk2rct(const crypto::public_key &pk) { return reinterpret_cast<const key &>(pk); }
  inline const key &sk2rct(const crypto::secret_key &sk) { return reinterpret_cast<const key &>(sk); }
  inline const key &ki2rct(const crypto::key_image &ki) { return reinterpret_cast<const key &>(ki); }
  inline const key &hash2rct(const crypto::hash &h) { return reinterpret_cast<const key &>(h); }
  inline const key &kd2rct(const crypto::key_derivation &kd) { return reinterpret_cast<const key &>(kd); }
}

SERIALIZATION_BLOB_TYPE(rct::key)
SERIALIZATION_BLOB_TYPE(rct::ctkey)
SERIALIZATION_BLOB_TYPE(rct::multisig_kLRki)

namespace std
{
  template <>
  struct hash<rct::key>
  {
    size_t operator()(const rct::key &k) const { return crypto::container_hash_of(&k, sizeof(k)); }
  };
}
