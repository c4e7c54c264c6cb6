// Constant-time check of the curve and scalar operations that see secrets.
//
// Run under valgrind:  valgrind --error-exitcode=3 -q build/bin/test_program_crypto_ops_ctime
// The secret inputs are marked undefined, so memcheck reports every branch and
// every memory address that depends on them: a clean run reports no error and
// exits 0. The AVX2 and the portable forms are both exercised.
#include <cstdio>
#include <cstring>

#include "crypto/crypto-ops-impl.h"
#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED(p, n)
#define PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED(p, n)
#else
#define SECRET(p, n) ((void)(p), (void)(n))
#define PUBLIC(p, n) ((void)(p), (void)(n))
#endif

int main()
{
  unsigned char a[32], b[32], c[32], out[32], wide[64];
  for (int i = 0; i < 32; ++i) {
    a[i] = (unsigned char)(7 * i + 1);
    b[i] = (unsigned char)(13 * i + 5);
    c[i] = (unsigned char)(3 * i + 9);
  }
  a[31] &= 0x0f;
  b[31] &= 0x0f;
  for (int i = 0; i < 64; ++i)
    wide[i] = (unsigned char)(11 * i);

  // Public set-up: a point, the base table and the processor check.
  ge_p3 P, r3, s3;
  ge_p2 r2;
  ge_p1p1 t;
  ge_scalarmult_base(&P, c);

  SECRET(a, sizeof a);
  SECRET(b, sizeof b);
  SECRET(wide, sizeof wide);

  ge_scalarmult_base(&r3, a);
  ge_p3_tobytes(out, &r3);
  crypto::ops::scalarmult_base_portable(&r3, a);
  ge_p3_tobytes(out, &r3);
  ge_scalarmult(&r2, a, &P);
  ge_tobytes(out, &r2);
  crypto::ops::scalarmult_portable(&t, a, &P);
  ge_scalarmult_p3(&r3, b, &P);
  ge_p3_clear_torsion_tobytes(out, &r3);

  sc_add(out, a, b);
  sc_sub(out, a, b);
  sc_mul(out, a, b);
  sc_muladd(out, a, b, c);
  sc_mulsub(out, a, b, c);
  sc_reduce32(a);
  sc_reduce(wide);
  (void)sc_isnonzero(b);

  // Field elements and points derived from a secret.
  fe f, g, h;
  ge_scalarmult_base(&s3, b);
  fe_mul(h, s3.X, s3.Y);
  fe_sq(h, s3.X);
  fe_sq2(h, s3.Z);
  fe_invert(f, s3.Z);
  fe_divpowm1(g, s3.X, s3.Y);
  crypto::ops::invert(f, s3.Z);
  crypto::ops::divpowm1(g, s3.X, s3.Y);
  fe_cmov(f, g, a[0] & 1);
  fe_tobytes(out, f);
  (void)fe_isnonzero(f);

  ge_precomp pc;
  ge_cached cc;
  ge_select_base(&pc, 3, (signed char)((a[1] & 15) - 8));
  ge_p3_to_cached(&cc, &s3);
  ge_add(&t, &s3, &cc);
  ge_sub(&t, &s3, &cc);
  ge_madd(&t, &s3, &pc);
  ge_msub(&t, &s3, &pc);
  ge_p3_to_p2(&r2, &s3);
  ge_p2_dbl(&t, &r2);
  ge_mul8(&t, &r2);
  ge_p1p1_to_p3(&r3, &t);
  ge_p1p1_to_p2(&r2, &t);
  ge_p3_tobytes(out, &r3);

  // The key layer on a secret key and on the shared secret derived from it.
  // Left out: secret_key_to_public_key, whose canonical-form test may branch,
  // and generate_signature, which redraws its nonce when r = k - c*x is zero (a
  // branch on the published r).
  crypto::secret_key sec, sec2, derived;
  crypto::public_key pub, pub2, one_time;
  crypto::key_derivation derivation;
  crypto::key_image image;
  crypto::view_tag tag;
  crypto::hash m{};
  ge_p3_tobytes(pub.data, &P);
  std::memcpy(sec.data, c, 32);
  sc_reduce32(sec.data);
  SECRET(sec.data, sizeof sec.data);

  (void)crypto::generate_keys(pub2, sec2, sec, true);
  crypto::generate_key_derivation(pub, sec, derivation);
  crypto::derive_secret_key(derivation, 5, sec, derived);
  crypto::derive_public_key(derivation, 5, pub, one_time);
  crypto::derive_view_tag(derivation, 5, tag);
  crypto::generate_key_image(pub, sec, image);

  // Outputs that are published become public inputs of what follows.
  PUBLIC(pub2.data, sizeof pub2.data);
  PUBLIC(image.data, sizeof image.data);
  PUBLIC(one_time.data, sizeof one_time.data);
  crypto::signature proof;
  crypto::generate_tx_proof(m, pub2, pub, nullptr, one_time, sec, proof);
  crypto::signature ring_sig[3];
  const crypto::public_key *ring[3] = {&pub, &pub2, &one_time};
  crypto::generate_ring_signature(m, image, ring, 3, sec, 1, ring_sig);

  PUBLIC(out, sizeof out);
  std::printf("done (%02x)\n", out[0]);
  return 0;
}
