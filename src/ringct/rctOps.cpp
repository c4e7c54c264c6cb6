/*
 * Implements scalar and point arithmetic on 32-byte keys, together with the Keccak hashes that
 * turn data into keys, scalars and points. A typical operation decodes its points into extended
 * coordinates through decode_or_throw, works there, and encodes the result as its last step, so an
 * output may be the same key as an input. Forms that take a ge_dsmp table skip the decoding;
 * precomp builds such a table once for many uses. The state shared between calls is the decoded H,
 * made on first use.
 */
#include "ringct/rctOps.h"

#include <string.h>

#include <stdexcept>
#include <string>

#include "crypto/crypto.h"
#include "crypto/keccak.h"
#include "memwipe.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "ringct"

namespace
{
  // The number of each decoding check appears in the error text that callers
  // and logs see ("ge_frombytes_vartime failed at 434"); they must stay fixed.
  enum decode_check : int
  {
    check_scalarmultKey_out = 371,
    check_scalarmultKey = 380,
    check_scalarmult8 = 400,
    check_scalarmult8_p3 = 415,
    check_addKeys_B = 434,
    check_addKeys_A = 435,
    check_addKeysV_first = 454,
    check_addKeysV_next = 457,
    check_addKeys2_B = 481,
    check_precomp_B = 490,
    check_addKeys3_A = 500,
    check_subKeys_B = 536,
    check_subKeys_A = 537,
  };

  // The log line and the exception share one string, so they cannot differ; check_subKeys_A, for
  // example, gives "ge_frombytes_vartime failed at 537".
  [[noreturn]] void fail_decode(decode_check check)
  {
    const std::string text = "ge_frombytes_vartime failed at " + std::to_string(static_cast<int>(check));
    MWARNING(text);
    throw std::runtime_error(text);
  }

  // ge_frombytes_vartime returns 0 on success. Callers decode into locals before they write a
  // result, which is what leaves their outputs untouched on a throw.
  void decode_or_throw(ge_p3 &p, const rct::key &k, decode_check check)
  {
    if (ge_frombytes_vartime(&p, k.bytes) != 0)
      fail_decode(check);
  }

  // l, little-endian.
  constexpr rct::key curve_order = {{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}};

  // H in extended coordinates, so that the constant-time multiplications by
  // H never decode it. H is a constant that decodes, so this cannot fail.
  const ge_p3 &H_extended()
  {
    // A function static is initialised once, under the language's own guard, so threads may call
    // this at the same time.
    static const ge_p3 value = [] {
      ge_p3 p;
      if (ge_frombytes_vartime(&p, rct::H.bytes) != 0)
        throw std::logic_error("the commitment generator does not decode");
      return p;
    }();
    return value;
  }

  // The digest is exactly as long as a key. It is not reduced here, so it may be l or more when
  // read as a scalar.
  void keccak256(rct::key &out, const void *data, size_t length)
  {
    keccak(static_cast<const uint8_t *>(data), length, out.bytes, 32);
  }
}

void sc_reduce32copy(unsigned char *out, const unsigned char *in)
{
  // Reducing a copy reads the whole input before the output is written, so
  // in and out may be the same buffer.
  tools::scrubbed<rct::key> tmp;
  memcpy(tmp.bytes, in, 32);
  sc_reduce32(tmp.bytes);
  memcpy(out, tmp.bytes, 32);
}

namespace rct
{
  key curveOrder()
  {
    return curve_order;
  }

  // --- random values ----------------------------------------------------------

  void skGen(key &sk)
  {
    crypto::random_scalar(reinterpret_cast<crypto::ec_scalar &>(sk));
  }

  key skGen()
  {
    key sk;
    skGen(sk);
    return sk;
  }

  keyV skvGen(size_t rows)
  {
    if (rows == 0)
    {
      MERROR("0 keys requested");
      throw std::runtime_error("0 keys requested");
    }
    keyV rv(rows);
    for (key &k : rv)
      skGen(k);
    return rv;
  }

  // A multiple of G lies in the prime-order subgroup. The scalar is dropped on return, so the
  // caller gets a point without its secret key.
  key pointGen()
  {
    tools::scrubbed<key> s;
    skGen(s);
    return scalarmultBaseKey(s);
  }

  void skpkGen(key &sk, key &pk)
  {
    skGen(sk);
    scalarmultBase(pk, sk);
  }

  std::tuple<key, key> skpkGen()
  {
    key sk, pk;
    skpkGen(sk, pk);
    return std::make_tuple(sk, pk);
  }

  cvn_amount randomAmountBelow(cvn_amount upper_limit)
  {
    // No caller asks for an amount below 0; a modulo by 0 would end the process.
    if (upper_limit == 0)
      throw std::invalid_argument("randomAmountBelow: the limit must not be 0");
    // The result lies in 0 .. upper_limit − 1; a limit of 1 gives 0.
    return key_to_amount(skGen()) % upper_limit;
  }

  keyM makeKeyM(size_t rows, size_t cols)
  {
    // The outer vector is the columns: makeKeyM(2, 3) gives 3 vectors of 2 keys, and the last
    // element is [2][1].
    return keyM(cols, keyV(rows, key{}));
  }

  // --- scalar multiplication ----------------------------------------------------

  void scalarmultBase(key &aG, const key &a)
  {
    // The constant-time multiplication takes scalars below 2^255; reducing
    // first also makes a and a + l give the same point.
    tools::scrubbed<key> reduced;
    sc_reduce32copy(reduced.bytes, a.bytes);
    ge_p3 point;
    ge_scalarmult_base(&point, reduced.bytes);
    ge_p3_tobytes(aG.bytes, &point);
  }

  key scalarmultBaseKey(const key &a)
  {
    key aG;
    scalarmultBase(aG, a);
    return aG;
  }

  // Same product as the overload below, but with its own check number, so the error text tells
  // which of the two was called.
  void scalarmultKey(key &aP, const key &P, const key &a)
  {
    ge_p3 A;
    decode_or_throw(A, P, check_scalarmultKey_out);
    ge_p2 R;
    ge_scalarmult(&R, a.bytes, &A);
    ge_tobytes(aP.bytes, &R);
  }

  key scalarmultKey(const key &P, const key &a)
  {
    ge_p3 A;
    decode_or_throw(A, P, check_scalarmultKey);
    ge_p2 R;
    ge_scalarmult(&R, a.bytes, &A);
    key aP;
    ge_tobytes(aP.bytes, &R);
    return aP;
  }

  // There is no point to decode here, so unlike scalarmultKey this has no decoding error to
  // report.
  key scalarmultByH(const key &a)
  {
    ge_p2 R;
    ge_scalarmult(&R, a.bytes, &H_extended());
    key aH;
    ge_tobytes(aH.bytes, &R);
    return aH;
  }

  // The curve's cofactor is 8, so multiplying by 8 removes any small-order part and leaves a point
  // of the prime-order subgroup. It also undoes a division by 8 made with INV_EIGHT.
  key scalarmult8(const key &P)
  {
    ge_p3 p3;
    decode_or_throw(p3, P, check_scalarmult8);
    ge_p2 p2;
    ge_p3_to_p2(&p2, &p3);
    ge_p1p1 p1;
    ge_mul8(&p1, &p2);
    ge_p1p1_to_p2(&p2, &p1);
    key res;
    ge_tobytes(res.bytes, &p2);
    return res;
  }

  // Leaves the product in extended coordinates, which spares a caller that goes on calculating an
  // encoding and a second decoding.
  void scalarmult8(ge_p3 &res, const key &P)
  {
    ge_p3 p3;
    decode_or_throw(p3, P, check_scalarmult8_p3);
    ge_p2 p2;
    ge_p3_to_p2(&p2, &p3);
    ge_p1p1 p1;
    ge_mul8(&p1, &p2);
    ge_p1p1_to_p3(&res, &p1);
  }

  // R is filled as soon as the bytes decode, so it must be used only after a true result. The
  // neutral point passes, as l·I = I.
  bool decodeAndCheckOrder(ge_p3 &R, const key &bytes)
  {
    if (ge_frombytes_vartime(&R, bytes.bytes) != 0)
      return false;
    // l·R is the identity exactly for points of the prime-order subgroup;
    // the cofactor is deliberately left out.
    ge_p2 lR;
    // l goes in unreduced: mod l it would be 0, and then every point would pass.
    ge_scalarmult(&lR, curve_order.bytes, &R);
    // Projective coordinates of one point are not unique, so the comparison is made on the
    // encoding.
    key encoded;
    ge_tobytes(encoded.bytes, &lR);
    return encoded == I;
  }

  bool isInMainSubgroup(const key &A)
  {
    ge_p3 p;
    return decodeAndCheckOrder(p, A);
  }

  // --- point addition and multi-scalar forms --------------------------------------

  void addKeys(key &AB, const key &A, const key &B)
  {
    // B first: with both operands bad, the error names B's check.
    ge_p3 B3, A3;
    decode_or_throw(B3, B, check_addKeys_B);
    decode_or_throw(A3, A, check_addKeys_A);
    ge_cached Bc;
    ge_p3_to_cached(&Bc, &B3);
    ge_p1p1 sum;
    ge_add(&sum, &A3, &Bc);
    ge_p3 S;
    ge_p1p1_to_p3(&S, &sum);
    ge_p3_tobytes(AB.bytes, &S);
  }

  key addKeys(const key &A, const key &B)
  {
    key AB;
    addKeys(AB, A, B);
    return AB;
  }

  // The running sum stays in extended coordinates, so n points cost n decodings and a single
  // encoding. A bad first element fails with check 454, a later one with 457.
  key addKeys(const keyV &A)
  {
    if (A.empty())
      return I;
    ge_p3 sum;
    decode_or_throw(sum, A[0], check_addKeysV_first);
    for (size_t i = 1; i < A.size(); ++i)
    {
      ge_p3 p;
      decode_or_throw(p, A[i], check_addKeysV_next);
      ge_cached pc;
      ge_p3_to_cached(&pc, &p);
      ge_p1p1 t;
      ge_add(&t, &sum, &pc);
      ge_p1p1_to_p3(&sum, &t);
    }
    key res;
    ge_p3_tobytes(res.bytes, &sum);
    return res;
  }

  // Goes through the encoded form at every step, unlike addKeys on a vector; that is why sum holds
  // a usable partial total when an element fails.
  void totalKeys(key &sum, const keyV &A)
  {
    sum = I;
    for (const key &k : A)
      addKeys(sum, sum, k);
  }

  // Computes A − B with the same order of checks as addKeys. Equal operands give the neutral
  // point.
  void subKeys(key &AB, const key &A, const key &B)
  {
    ge_p3 B3, A3;
    decode_or_throw(B3, B, check_subKeys_B);
    decode_or_throw(A3, A, check_subKeys_A);
    ge_cached Bc;
    ge_p3_to_cached(&Bc, &B3);
    ge_p1p1 diff;
    ge_sub(&diff, &A3, &Bc);
    ge_p3 D;
    ge_p1p1_to_p3(&D, &diff);
    ge_p3_tobytes(AB.bytes, &D);
  }

  // scalarmultBaseKey reduces a first, so a and a + l give the same result; a bad B is reported as
  // check_addKeys_B.
  void addKeysBase(key &aGB, const key &a, const key &B)
  {
    const key aG = scalarmultBaseKey(a);
    addKeys(aGB, aG, B);
  }

  void addKeys2(key &aGbB, const key &a, const key &b, const key &B)
  {
    ge_p3 B3;
    decode_or_throw(B3, B, check_addKeys2_B);
    ge_p2 R;
    // The library call takes the scalar of B3 first and the scalar of G last, the reverse of this
    // function's parameters. Swapping a and b would compile and give b·G + a·B.
    ge_double_scalarmult_base_vartime(&R, b.bytes, &B3, a.bytes);
    ge_tobytes(aGbB.bytes, &R);
  }

  // Worth building when one point meets many scalars, such as a key image used in each step of a
  // ring.
  void precomp(ge_dsmp rv, const key &B)
  {
    ge_p3 B3;
    decode_or_throw(B3, B, check_precomp_B);
    ge_dsm_precomp(rv, &B3);
  }

  void addKeys3(key &aAbB, const key &a, const key &A, const key &b, const ge_dsmp B)
  {
    ge_p3 A3;
    decode_or_throw(A3, A, check_addKeys3_A);
    ge_p2 R;
    ge_double_scalarmult_precomp_vartime(&R, a.bytes, &A3, b.bytes, B);
    ge_tobytes(aAbB.bytes, &R);
  }

  // Both points come as tables, so nothing is decoded and nothing can fail here.
  void addKeys3(key &aAbB, const key &a, const ge_dsmp A, const key &b, const ge_dsmp B)
  {
    ge_p2 R;
    ge_double_scalarmult_precomp_vartime2(&R, a.bytes, A, b.bytes, B);
    ge_tobytes(aAbB.bytes, &R);
  }

  // The scalar a belongs to G, which needs no table argument; b pairs with B and c with D.
  void addKeysTripleBase(key &out, const key &a, const key &b, const ge_dsmp B, const key &c, const ge_dsmp D)
  {
    ge_p2 R;
    ge_triple_scalarmult_base_vartime(&R, a.bytes, b.bytes, B, c.bytes, D);
    ge_tobytes(out.bytes, &R);
  }

  void addKeysTriple(key &out, const key &a, const ge_dsmp A, const key &b, const ge_dsmp B, const key &c,
                     const ge_dsmp D)
  {
    ge_p2 R;
    ge_triple_scalarmult_precomp_vartime(&R, a.bytes, A, b.bytes, B, c.bytes, D);
    ge_tobytes(out.bytes, &R);
  }

  bool equalKeys(const key &a, const key &b)
  {
    // The key equality is the constant-time one: keys are also masks.
    return a == b;
  }

  // --- hashing ------------------------------------------------------------------

  void cn_fast_hash_bytes(key &hash, const void *data, size_t length)
  {
    keccak256(hash, data, length);
  }

  // A 256-bit digest can exceed l, so it is reduced to the range that sc_check accepts.
  void hash_to_scalar_bytes(key &hash, const void *data, size_t length)
  {
    keccak256(hash, data, length);
    sc_reduce32(hash.bytes);
  }

  void cn_fast_hash_key(key &hash, const key &in)
  {
    keccak256(hash, in.bytes, sizeof(in.bytes));
  }

  key cn_fast_hash_key(const key &in)
  {
    key hash;
    cn_fast_hash_key(hash, in);
    return hash;
  }

  void hash_to_scalar(key &hash, const key &in)
  {
    hash_to_scalar_bytes(hash, in.bytes, sizeof(in.bytes));
  }

  key hash_to_scalar(const key &in)
  {
    key hash;
    hash_to_scalar(hash, in);
    return hash;
  }

  // The caller must supply 128 readable bytes, the length of four keys; nothing here can check it.
  key cn_fast_hash_128bytes(const void *in)
  {
    key hash;
    keccak256(hash, in, 128);
    return hash;
  }

  key hash_to_scalar_128bytes(const void *in)
  {
    key hash;
    hash_to_scalar_bytes(hash, in, 128);
    return hash;
  }

  // Vectors are hashed over their contiguous storage; the static_asserts of
  // the types guarantee there is no padding between elements.
  key cn_fast_hash_keyV(const keyV &keys)
  {
    key hash;
    keccak256(hash, keys.data(), keys.size() * sizeof(key));
    return hash;
  }

  key hash_to_scalar_keyV(const keyV &keys)
  {
    key hash;
    hash_to_scalar_bytes(hash, keys.data(), keys.size() * sizeof(key));
    return hash;
  }

  key cn_fast_hash_ctkeyV(const ctkeyV &keys)
  {
    key hash;
    keccak256(hash, keys.data(), keys.size() * sizeof(ctkey));
    return hash;
  }

  key hash_to_scalar_ctkeyV(const ctkeyV &keys)
  {
    key hash;
    hash_to_scalar_bytes(hash, keys.data(), keys.size() * sizeof(ctkey));
    return hash;
  }

  // An array parameter is really a pointer, so the size has to be spelled out: 64 keys of 32 bytes
  // are 2048 bytes, while sizeof(keys) would be the size of a pointer.
  key cn_fast_hash_64keys(const key64 keys)
  {
    key hash;
    keccak256(hash, keys, 64 * sizeof(key));
    return hash;
  }

  key hash_to_scalar_64keys(const key64 keys)
  {
    key hash;
    hash_to_scalar_bytes(hash, keys, 64 * sizeof(key));
    return hash;
  }

  // The key-image base: one map, so that the two layers cannot drift apart.
  void hash_to_p3(ge_p3 &hash8_p3, const key &k)
  {
    crypto::hash_to_ec(rct2pk(k), hash8_p3);
  }
}
