/*
 * Derives keys, key images and view tags, and makes and checks plain signatures, ring signatures
 * and transaction proofs on Ed25519. Points arrive as 32-byte encodings and are decoded before any
 * arithmetic; a failed decode is reported as false, as an exception or as the identity, depending
 * on the function. Signing commits to a random k, hashes statement and commitments into a
 * challenge c, and answers with r = k - c*secret. Checking rebuilds the commitments from c and r
 * and compares the hash, so both sides must lay out the hashed bytes identically. Secret scalars
 * go through the constant-time multiplications, while the _vartime ones get public values.
 */
#include "crypto/crypto.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "crypto/crypto-ops.h"

namespace crypto
{
  namespace
  {
    // 15·l, the largest multiple of l below 2^256: draws at or above it would make
    // the small residues more likely than the others.
    const unsigned char random_scalar_limit[32] = {
      0xe3, 0x6a, 0x67, 0x72, 0x8b, 0xce, 0x13, 0x29, 0x8f, 0x30, 0x82, 0x8c, 0x0b, 0xa4, 0x10, 0x39,
      0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0};

    // The identity has x = 0 and y = 1: a little-endian 1 with the sign bit clear.
    const unsigned char identity_encoding[32] = {1};

    // Longest varint of a 64-bit index.
    constexpr size_t max_varint_size = 10;

    [[noreturn]] void crypto_abort(const char *message)
    {
      // _Exit runs no destructors or exit handlers, so nothing else of the program executes after
      // the message.
      fputs(message, stderr);
      fputs("\n", stderr);
      _Exit(1);
    }

    size_t write_varint(unsigned char *out, uint64_t v)
    {
      // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
      // 0xac 0x02, and 0 takes one byte. The caller provides room for max_varint_size bytes.
      size_t n = 0;
      while (v >= 0x80)
      {
        out[n++] = static_cast<unsigned char>(v & 0x7f) | 0x80;
        v >>= 7;
      }
      out[n++] = static_cast<unsigned char>(v);
      return n;
    }

    // Branch-free little-endian a < b over 32 bytes: the borrow out of a - b.
    bool less_than_32(const unsigned char *a, const unsigned char *b)
    {
      unsigned borrow = 0;
      // Runs from the lowest byte up. A negative difference wraps to a value with bit 31 set, so 3
      // - 5 gives borrow 1, while differences from 0 to 255 give 0.
      for (size_t i = 0; i < 32; ++i)
        borrow = (static_cast<unsigned>(a[i]) - b[i] - borrow) >> 31;
      return borrow != 0;
    }

    // The challenge input of a plain signature: message, key, commitment.
    struct signature_comm
    {
      hash h;
      ec_point key;
      ec_point comm;
    };
    // The struct is hashed as raw bytes, so padding would put undefined bytes into the challenge.
    static_assert(sizeof(signature_comm) == 96, "challenge input is 96 bytes");

    // The transaction-proof challenge input; version 1 hashes the first 128 bytes.
    struct tx_proof_comm
    {
      // Field order is hash order. The first four fields make up the whole version 1 input, so
      // moving or inserting one invalidates existing proofs.
      hash msg;
      ec_point D;
      ec_point X;
      ec_point Y;
      hash sep;
      ec_point R;
      ec_point A;
      ec_point B;
    };
    static_assert(sizeof(tx_proof_comm) == 256, "proof input is 256 bytes");
    constexpr size_t tx_proof_v1_size = 128;

    const hash &tx_proof_separator()
    {
      // Computed once, on first use; initialisation of a local static is thread-safe. The length
      // 10 leaves out the terminating zero.
      static const hash sep = cn_fast_hash("TXPROOF_V2", 10);
      return sep;
    }

    // Every field but the commitments X and Y, which prover and checker
    // compute their own ways. A missing B is 32 zero bytes.
    void set_proof_statement(tx_proof_comm &buf, const hash &prefix_hash, const public_key &R, const public_key &A,
                             const public_key *B, const public_key &D)
    {
      // X and Y are still unset on return, and the caller must fill them before hashing.
      buf.msg = prefix_hash;
      memcpy(buf.D.data, D.data, sizeof(D.data));
      buf.sep = tx_proof_separator();
      memcpy(buf.R.data, R.data, sizeof(R.data));
      memcpy(buf.A.data, A.data, sizeof(A.data));
      if (B)
        memcpy(buf.B.data, B->data, sizeof(B->data));
      else
        memset(buf.B.data, 0, sizeof(buf.B.data));
    }
  }

  namespace detail
  {
    bool accept_scalar_draw(ec_scalar &draw)
    {
      // The accepted range holds each residue exactly 15 times, so the reduction below stays
      // uniform. About one draw in 16 is refused here.
      if (!less_than_32(draw.data, random_scalar_limit))
        return false;
      sc_reduce32(draw.data);
      // Zero, which 0 and the multiples of l reduce to, is refused as well. By then the draw has
      // been overwritten with its residue.
      return sc_isnonzero(draw.data) != 0;
    }
  }

  // Loops until a draw is accepted, so the result lies between 1 and l - 1 and is already reduced.
  void random_scalar(ec_scalar &res)
  {
    // The lock is taken per draw, not across the loop: other threads may draw
    // between attempts.
    do
      generate_random_bytes_thread_safe(sizeof(res.data), res.data);
    while (!detail::accept_scalar_draw(res));
  }

  // Multiplying by the cofactor puts the point in the prime-order subgroup for
  // every input, whichever of the map's branches it took.
  void hash_to_ec(const public_key &key, ge_p3 &res)
  {
    hash h;
    ge_p2 point;
    ge_p1p1 point2;
    cn_fast_hash(&key, sizeof(key), h);
    ge_fromfe_frombytes_vartime(&point, h.data);
    ge_mul8(&point2, &point);
    // Extended form, because the callers feed the point into a further scalar multiplication.
    ge_p1p1_to_p3(&res, &point2);
  }

  void hash_to_scalar(const void *data, size_t length, ec_scalar &res)
  {
    ::cn_fast_hash(data, length, res.data);
    // The hash can be any 256-bit number while l is little above 2^252. Reducing gives the one
    // form that sc_check accepts. The result may be zero, so a caller that cannot use zero must
    // test for it.
    sc_reduce32(res.data);
  }

  bool check_key(const public_key &key)
  {
    ge_p3 point;
    // True means only that the bytes decode to a curve point. Points outside the prime-order
    // subgroup pass too.
    return ge_frombytes_vartime(&point, key.data) == 0;
  }

  public_key clear_torsion(const public_key &key)
  {
    public_key res;
    ge_p3 point;
    if (ge_frombytes_vartime(&point, key.data) != 0)
    {
      // An undecodable key gives the identity, the same result as a point of small order, so the
      // caller cannot tell the two apart from the return value.
      memcpy(res.data, identity_encoding, sizeof(res.data));
      return res;
    }
    ge_p3_clear_torsion_tobytes(res.data, &point);
    return res;
  }

  bool secret_key_to_public_key(const secret_key &sec, public_key &pub)
  {
    // An unreduced scalar is refused, not reduced, and pub is left unwritten.
    if (sc_check(sec.data) != 0)
      return false;
    ge_p3 point;
    ge_scalarmult_base(&point, sec.data);
    ge_p3_tobytes(pub.data, &point);
    return true;
  }

  secret_key generate_keys(public_key &pub, secret_key &sec, const secret_key &recovery_key, bool recover)
  {
    secret_key seed;
    if (recover)
      seed = recovery_key;
    else
      random_scalar(seed);
    // sec is the reduced seed, while the seed itself is returned as given. A recovery key of l or
    // more therefore differs from sec, yet s and s + l lead to the same key pair.
    sec = seed;
    sc_reduce32(sec.data);
    ge_p3 point;
    ge_scalarmult_base(&point, sec.data);
    ge_p3_tobytes(pub.data, &point);
    return seed;
  }

  bool generate_key_derivation(const public_key &key1, const secret_key &key2, key_derivation &derivation)
  {
    ge_p3 point;
    ge_p2 point2;
    ge_p1p1 point3;
    if (ge_frombytes_vartime(&point, key1.data) != 0)
      return false;
    ge_scalarmult(&point2, key2.data, &point);
    // The factor 8 removes any small-order part of key1. Both parties reach the same point, since
    // 8*r*(a*G) = 8*a*(r*G).
    ge_mul8(&point3, &point2);
    ge_p1p1_to_p2(&point2, &point3);
    ge_tobytes(derivation.data, &point2);
    // Both hold the shared secret in projective form. The decoded key1 is public and needs no
    // wiping.
    memwipe(&point2, sizeof(point2));
    memwipe(&point3, sizeof(point3));
    return true;
  }

  void derivation_to_scalar(const key_derivation &derivation, size_t output_index, ec_scalar &res)
  {
    unsigned char buf[sizeof(key_derivation) + max_varint_size];
    memcpy(buf, &derivation, sizeof(derivation));
    // Only the bytes written are hashed, so the input length varies with the index: index 0 adds
    // one byte, index 300 adds two.
    const size_t len = sizeof(derivation) + write_varint(buf + sizeof(derivation), output_index);
    hash_to_scalar(buf, len, res);
    memwipe(buf, sizeof(buf));
  }

  // base + s*G (add) or base - s*G (subtract), s the output's derivation scalar.
  static bool offset_by_derivation(const key_derivation &derivation, size_t output_index, const public_key &base,
                                   bool subtract, public_key &derived_key)
  {
    ge_p3 point1;
    // Decoding comes first, so on failure no secret scalar has been computed and derived_key is
    // untouched.
    if (ge_frombytes_vartime(&point1, base.data) != 0)
      return false;
    ec_scalar scalar;
    ge_p3 point2;
    ge_cached point3;
    ge_p1p1 point4;
    ge_p2 point5;
    derivation_to_scalar(derivation, output_index, scalar);
    ge_scalarmult_base(&point2, scalar.data);
    ge_p3_to_cached(&point3, &point2);
    if (subtract)
      ge_sub(&point4, &point1, &point3);
    else
      ge_add(&point4, &point1, &point3);
    // Encoding does not read T, so the projective form is enough.
    ge_p1p1_to_p2(&point5, &point4);
    ge_tobytes(derived_key.data, &point5);
    memwipe(&scalar, sizeof(scalar));
    return true;
  }

  bool derive_public_key(const key_derivation &derivation, size_t output_index, const public_key &base,
                         public_key &derived_key)
  {
    return offset_by_derivation(derivation, output_index, base, false, derived_key);
  }

  void derive_secret_key(const key_derivation &derivation, size_t output_index, const secret_key &base,
                         secret_key &derived_key)
  {
    ec_scalar scalar;
    derivation_to_scalar(derivation, output_index, scalar);
    // Matches derive_public_key: (base + s)*G = base*G + s*G for the same derivation and index.
    sc_add(derived_key.data, base.data, scalar.data);
    memwipe(&scalar, sizeof(scalar));
  }

  bool derive_subaddress_public_key(const public_key &out_key, const key_derivation &derivation,
                                    size_t output_index, public_key &derived_key)
  {
    // Undoes derive_public_key: an output key made from base with this derivation and index gives
    // base back.
    return offset_by_derivation(derivation, output_index, out_key, true, derived_key);
  }

  void derive_view_tag(const key_derivation &derivation, size_t output_index, view_tag &vt)
  {
    // The prefix keeps this hash input apart from that of derivation_to_scalar, which starts with
    // the derivation itself. The array has no terminating zero.
    static const char salt[8] = {'v', 'i', 'e', 'w', '_', 't', 'a', 'g'};
    unsigned char buf[sizeof(salt) + sizeof(key_derivation) + max_varint_size];
    memcpy(buf, salt, sizeof(salt));
    memcpy(buf + sizeof(salt), &derivation, sizeof(derivation));
    const size_t len =
      sizeof(salt) + sizeof(derivation) + write_varint(buf + sizeof(salt) + sizeof(derivation), output_index);
    hash h;
    cn_fast_hash(buf, len, h);
    // One byte is kept, so an unrelated output still matches about once in 256 times. A match is a
    // hint, to be confirmed by the full derivation.
    vt.data = h.data[0];
    memwipe(buf, sizeof(buf));
    // Just the first byte is meant to leave this function, so the rest of the hash is wiped along
    // with the input.
    memwipe(&h, sizeof(h));
  }

  void generate_key_image(const public_key &pub, const secret_key &sec, key_image &image)
  {
    ge_p3 point;
    ge_p2 point2;
    hash_to_ec(pub, point);
    // The image depends on the key pair alone, so signing twice with one key gives the same image.
    // That pub belongs to sec is not checked.
    ge_scalarmult(&point2, sec.data, &point);
    ge_tobytes(image.data, &point2);
  }

  void generate_signature(const hash &prefix_hash, const public_key &pub, const secret_key &sec,
                          signature &sig)
  {
    signature_comm buf;
    buf.h = prefix_hash;
    memcpy(buf.key.data, pub.data, sizeof(pub.data));
    ec_scalar k;
    for (;;)
    {
      ge_p3 tmp3;
      // Each attempt needs a fresh k. Two signatures sharing k would reveal the key, since r1 - r2
      // = (c2 - c1)*sec.
      random_scalar(k);
      ge_scalarmult_base(&tmp3, k.data);
      ge_p3_tobytes(buf.comm.data, &tmp3);
      hash_to_scalar(&buf, sizeof(buf), sig.c);
      // check_signature refuses c = 0, so such a draw has to be repeated.
      if (!sc_isnonzero(sig.c.data))
        continue;
      // With r = k - c*sec, c*P + r*G comes back to k*G, which is what the checker recomputes.
      sc_mulsub(sig.r.data, sig.c.data, sec.data, k.data);
      if (!sc_isnonzero(sig.r.data))
        continue;
      break;
    }
    memwipe(&k, sizeof(k));
  }

  bool check_signature(const hash &prefix_hash, const public_key &pub, const signature &sig)
  {
    ge_p3 tmp3;
    if (ge_frombytes_vartime(&tmp3, pub.data) != 0)
      return false;
    // Requiring reduced values leaves one encoding per signature; otherwise r + l would pass as
    // well. With c = 0 the commitment would not depend on the key at all.
    if (sc_check(sig.c.data) != 0 || sc_check(sig.r.data) != 0 || !sc_isnonzero(sig.c.data))
      return false;
    signature_comm buf;
    buf.h = prefix_hash;
    memcpy(buf.key.data, pub.data, sizeof(pub.data));
    ge_p2 tmp2;
    ge_double_scalarmult_base_vartime(&tmp2, sig.c.data, &tmp3, sig.r.data);
    ge_tobytes(buf.comm.data, &tmp2);
    // A commitment at the identity would let a forger pick r = 0 against a
    // small-order key.
    if (memcmp(buf.comm.data, identity_encoding, sizeof(identity_encoding)) == 0)
      return false;
    ec_scalar c;
    hash_to_scalar(&buf, sizeof(buf), c);
    // Both values are reduced, so their difference is zero exactly when they are equal.
    sc_sub(c.data, c.data, sig.c.data);
    return sc_isnonzero(c.data) == 0;
  }

  namespace
  {
    // The ring-signature hash input: the message, then a_i and b_i of every member.
    class rs_comm
    {
    public:
      // ok() is false when the buffer could not be had: the signer then ends the
      // process, the checker only fails.
      explicit rs_comm(size_t n)
      {
        const size_t per_member = 2 * sizeof(ec_point);
        // Without this bound the size could wrap to a small number and later writes would run past
        // the buffer. Returning early leaves bytes_ null, which ok() reports.
        if (n > (SIZE_MAX - sizeof(hash)) / per_member)
          return;
        size_ = sizeof(hash) + per_member * n;
        bytes_.reset(new (std::nothrow) unsigned char[size_]);
      }
      // The accessors below use the buffer unchecked, so ok() must be tested first.
      bool ok() const { return bytes_ != nullptr; }
      void set_message(const hash &h) { memcpy(bytes_.get(), h.data, sizeof(h.data)); }
      // The message takes 32 bytes and each member 64, so for member 1 a starts at byte 96 and b
      // at 128. The buffer starts uninitialised, so every slot must be written before challenge().
      unsigned char *a(size_t i) { return bytes_.get() + sizeof(hash) + 2 * sizeof(ec_point) * i; }
      unsigned char *b(size_t i) { return a(i) + sizeof(ec_point); }
      void challenge(ec_scalar &h) const { hash_to_scalar(bytes_.get(), size_, h); }

    private:
      size_t size_ = 0;
      std::unique_ptr<unsigned char[]> bytes_;
    };
  }

  bool generate_ring_signature(const hash &prefix_hash, const key_image &image, const public_key *const *pubs,
                               size_t pubs_count, const secret_key &sec, size_t sec_index, signature *sig)
  {
    // sig must have room for pubs_count entries, one per ring member.
    if (pubs_count == 0 || sec_index >= pubs_count)
      return false;
    rs_comm buf(pubs_count);
    if (!buf.ok())
      crypto_abort("malloc failure");
    // Ring members other than our own come from the node as decoys: one that does
    // not decode fails this signature, before anything is drawn or written.
    ge_p3 image_unp;
    if (ge_frombytes_vartime(&image_unp, image.data) != 0)
      return false;
    std::vector<ge_p3> members(pubs_count);
    for (size_t i = 0; i < pubs_count; ++i)
      if (ge_frombytes_vartime(&members[i], pubs[i]->data) != 0)
        return false;

    ge_dsmp image_pre;
    // The image is multiplied once for every other member, so its odd multiples are computed a
    // single time.
    ge_dsm_precomp(image_pre, &image_unp);
    buf.set_message(prefix_hash);
    ec_scalar sum, k, h;
    sc_0(sum.data);
    for (size_t i = 0; i < pubs_count; ++i)
    {
      ge_p2 tmp2;
      ge_p3 tmp3;
      if (i == sec_index)
      {
        // For our own member the commitments are k*G and k*Hp, Hp being hash_to_ec of its key. k
        // is secret, hence the constant-time multiplications.
        random_scalar(k);
        ge_scalarmult_base(&tmp3, k.data);
        ge_p3_tobytes(buf.a(i), &tmp3);
        hash_to_ec(*pubs[i], tmp3);
        ge_scalarmult(&tmp2, k.data, &tmp3);
        ge_tobytes(buf.b(i), &tmp2);
      }
      else
      {
        // For the others c and r are drawn first and the commitments computed to fit them, which
        // needs no secret key. These values end up in the signature, so variable time is
        // acceptable.
        random_scalar(sig[i].c);
        random_scalar(sig[i].r);
        ge_double_scalarmult_base_vartime(&tmp2, sig[i].c.data, &members[i], sig[i].r.data);
        ge_tobytes(buf.a(i), &tmp2);
        hash_to_ec(*pubs[i], tmp3);
        ge_double_scalarmult_precomp_vartime(&tmp2, sig[i].r.data, &tmp3, sig[i].c.data, image_pre);
        ge_tobytes(buf.b(i), &tmp2);
        sc_add(sum.data, sum.data, sig[i].c.data);
      }
    }
    // The hash covers the commitments of all members, so it can be taken only after the loop has
    // filled every slot.
    buf.challenge(h);
    // Makes all c values add up to h. With three members and sec_index 1, c1 = h - c0 - c2, and
    // the finished signature does not show which one was computed last.
    sc_sub(sig[sec_index].c.data, h.data, sum.data);
    sc_mulsub(sig[sec_index].r.data, sig[sec_index].c.data, sec.data, k.data);
    memwipe(&k, sizeof(k));
    return true;
  }

  bool check_ring_signature(const hash &prefix_hash, const key_image &image, const public_key *const *pubs,
                            size_t pubs_count, const signature *sig)
  {
    if (pubs_count == 0)
      return false;
    rs_comm buf(pubs_count);
    if (!buf.ok())
      return false;
    ge_p3 image_unp;
    if (ge_frombytes_vartime(&image_unp, image.data) != 0)
      return false;
    ge_dsmp image_pre;
    ge_dsm_precomp(image_pre, &image_unp);
    buf.set_message(prefix_hash);
    ec_scalar sum, h;
    sc_0(sum.data);
    for (size_t i = 0; i < pubs_count; ++i)
    {
      ge_p2 tmp2;
      ge_p3 tmp3;
      // As in check_signature, unreduced values would allow several encodings of one signature.
      if (sc_check(sig[i].c.data) != 0 || sc_check(sig[i].r.data) != 0)
        return false;
      if (ge_frombytes_vartime(&tmp3, pubs[i]->data) != 0)
        return false;
      ge_double_scalarmult_base_vartime(&tmp2, sig[i].c.data, &tmp3, sig[i].r.data);
      ge_tobytes(buf.a(i), &tmp2);
      // tmp3 held the decoded member key until the line above and is now reused for its hashed
      // point.
      hash_to_ec(*pubs[i], tmp3);
      ge_double_scalarmult_precomp_vartime(&tmp2, sig[i].r.data, &tmp3, sig[i].c.data, image_pre);
      ge_tobytes(buf.b(i), &tmp2);
      sc_add(sum.data, sum.data, sig[i].c.data);
    }
    buf.challenge(h);
    // The single test for the whole ring: the c values must sum to the hash of the rebuilt
    // commitments. A wrong c or r in any entry changes that hash.
    sc_sub(h.data, h.data, sum.data);
    return sc_isnonzero(h.data) == 0;
  }

  void generate_tx_proof(const hash &prefix_hash, const public_key &R, const public_key &A,
                         const public_key *B, const public_key &D, const secret_key &r, signature &sig)
  {
    // R_p3 and D_p3 are decoded only to validate their encodings. Every throw comes before sig is
    // written.
    ge_p3 R_p3, A_p3, B_p3, D_p3;
    if (ge_frombytes_vartime(&R_p3, R.data) != 0)
      throw std::runtime_error("tx pubkey is invalid");
    if (ge_frombytes_vartime(&A_p3, A.data) != 0)
      throw std::runtime_error("recipient view pubkey is invalid");
    if (B && ge_frombytes_vartime(&B_p3, B->data) != 0)
      throw std::runtime_error("recipient spend pubkey is invalid");
    if (ge_frombytes_vartime(&D_p3, D.data) != 0)
      throw std::runtime_error("key derivation is invalid");

    ec_scalar k;
    random_scalar(k);

    tx_proof_comm buf;
    set_proof_statement(buf, prefix_hash, R, A, B, D);

    // The proof shows one r behind both R and D: D = r*A, and R = r*B or, without B, R = r*G.
    // Using the same k for X and Y is what ties the two together.
    if (B)
    {
      ge_p2 X_p2;
      ge_scalarmult(&X_p2, k.data, &B_p3);
      ge_tobytes(buf.X.data, &X_p2);
    }
    else
    {
      ge_p3 X_p3;
      ge_scalarmult_base(&X_p3, k.data);
      ge_p3_tobytes(buf.X.data, &X_p3);
    }
    ge_p2 Y_p2;
    ge_scalarmult(&Y_p2, k.data, &A_p3);
    ge_tobytes(buf.Y.data, &Y_p2);

    // The full 256 bytes are hashed, so the result verifies as version 2 and not as version 1.
    hash_to_scalar(&buf, sizeof(buf), sig.c);
    sc_mulsub(sig.r.data, sig.c.data, r.data, k.data);
    memwipe(&k, sizeof(k));
  }

  bool check_tx_proof(const hash &prefix_hash, const public_key &R, const public_key &A, const public_key *B,
                      const public_key &D, const signature &sig, int version)
  {
    // Other versions must be stopped here, because the length choice further down treats
    // everything except 1 as version 2.
    if (version != 1 && version != 2)
      return false;
    ge_p3 R_p3, A_p3, B_p3, D_p3;
    if (ge_frombytes_vartime(&R_p3, R.data) != 0 || ge_frombytes_vartime(&A_p3, A.data) != 0 ||
        (B && ge_frombytes_vartime(&B_p3, B->data) != 0) || ge_frombytes_vartime(&D_p3, D.data) != 0)
      return false;
    if (sc_check(sig.c.data) != 0 || sc_check(sig.r.data) != 0)
      return false;

    tx_proof_comm buf;
    set_proof_statement(buf, prefix_hash, R, A, B, D);

    // Every value here is public, so the variable-time double multiplications
    // serve: X = c·R + r·B (or r·G), Y = c·D + r·A.
    ge_p2 tmp2;
    if (B)
    {
      ge_dsmp B_pre;
      ge_dsm_precomp(B_pre, &B_p3);
      // With R = r*B and the answer k - c*r, this sum comes back to k*B, the prover's X.
      ge_double_scalarmult_precomp_vartime(&tmp2, sig.c.data, &R_p3, sig.r.data, B_pre);
    }
    else
    {
      ge_double_scalarmult_base_vartime(&tmp2, sig.c.data, &R_p3, sig.r.data);
    }
    ge_tobytes(buf.X.data, &tmp2);
    ge_dsmp A_pre;
    ge_dsm_precomp(A_pre, &A_p3);
    // D takes the place of R and A that of B, which gives k*A, the prover's Y.
    ge_double_scalarmult_precomp_vartime(&tmp2, sig.c.data, &D_p3, sig.r.data, A_pre);
    ge_tobytes(buf.Y.data, &tmp2);

    ec_scalar c;
    // Version 1 stops after Y, so the separator and the keys R, A and B, though filled in, stay
    // outside its hash.
    hash_to_scalar(&buf, version == 1 ? tx_proof_v1_size : sizeof(buf), c);
    sc_sub(c.data, c.data, sig.c.data);
    return sc_isnonzero(c.data) == 0;
  }
}
