/*
 * Signs with freshly made rings and checks that a signature stops verifying once the message, key
 * image, a member key or a scalar changes. A ring object fixes the keys, the signer's index, the
 * image and the message; tests sign from it, then spoil one part of a copy and check again. Since
 * keys and messages are random, the single-member case is tied to an outside result by recomputing
 * it with libsodium.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "key_test_util.h"
#include "key_test_util_sodium.h"

namespace
{
namespace ring_signature_test
{
using key_test::from_hex_as;
using key_test::to_hex;

namespace
{
  using key_test::l_hex;
  using key_test::no_x_hex;

  // keys repeats the public halves of members so that a test can spoil a public key and still sign
  // with the intact secret.
  struct ring
  {
    std::vector<key_test::keypair> members;
    std::vector<crypto::public_key> keys;
    size_t real;
    crypto::key_image image;
    crypto::hash message;

    // Needs real_index < n. The image is made after the loop because it depends on the signer's
    // finished key pair.
    ring(size_t n, size_t real_index) : members(n), keys(n), real(real_index)
    {
      for (size_t i = 0; i < n; ++i)
      {
        members[i] = key_test::new_keypair();
        keys[i] = members[i].pub;
      }
      crypto::generate_key_image(keys[real], members[real].sec, image);
      message = crypto::rand<crypto::hash>();
    }

    // Built anew on each call: the pointers lead into this object's own keys, so a copied ring
    // checks its own altered keys. They hold as long as the ring lives and keys is not resized.
    std::vector<const crypto::public_key *> pointers() const
    {
      std::vector<const crypto::public_key *> p;
      for (const crypto::public_key &k : keys)
        p.push_back(&k);
      return p;
    }

    std::vector<crypto::signature> sign() const
    {
      std::vector<crypto::signature> sig(keys.size());
      // ASSERT_TRUE would not compile in a function that returns a value; after a failure is
      // recorded here, the test goes on with whatever sig holds.
      EXPECT_TRUE(crypto::generate_ring_signature(message, image, pointers(), members[real].sec, real, sig.data()));
      return sig;
    }

    bool check(const std::vector<crypto::signature> &sig) const
    {
      return crypto::check_ring_signature(message, image, pointers(), sig.data());
    }
  };
}

TEST(ring_signatures, verify_for_every_ring_size_and_real_position)
{
  struct case_t
  {
    size_t n;
    size_t real;
  };
  const case_t cases[] = {{1, 0}, {2, 0}, {2, 1}, {5, 0}, {5, 2}, {5, 4}, {16, 7}, {16, 15}};
  for (const case_t &c : cases)
  {
    const ring r(c.n, c.real);
    const std::vector<crypto::signature> sig = r.sign();
    EXPECT_TRUE(r.check(sig)) << c.n << " members, real at " << c.real;
    for (const crypto::signature &s : sig)
    {
      EXPECT_EQ(0, sc_check(s.c.data));
      EXPECT_EQ(0, sc_check(s.r.data));
    }
  }
}

TEST(ring_signatures, single_member_signature_is_a_schnorr_proof_over_both_bases)
{
  // c = Hs(m || r·G + c·P || r·Hp(P) + c·I), computed here with libsodium.
  const ring r(1, 0);
  const std::vector<crypto::signature> sig = r.sign();
  const crypto::public_key hp = key_test::hash_to_point(r.keys[0]);
  const crypto::public_key a =
    key_test::sodium_add(key_test::sodium_base_mult(sig[0].r.data).data, key_test::sodium_mult(sig[0].c.data, r.keys[0].data).data);
  const crypto::public_key b =
    key_test::sodium_add(key_test::sodium_mult(sig[0].r.data, hp.data).data, key_test::sodium_mult(sig[0].c.data, r.image.data).data);
  unsigned char input[96];
  memcpy(input, r.message.data, 32);
  memcpy(input + 32, a.data, 32);
  memcpy(input + 64, b.data, 32);
  // Only a ring of one allows this direct comparison: with more members the hash equals the sum of
  // the c values modulo l.
  EXPECT_EQ(to_hex(key_test::sodium_hash_to_scalar(input, sizeof(input))), to_hex(sig[0].c));
}

TEST(ring_signatures, every_single_byte_flip_fails)
{
  const ring r(4, 2);
  const std::vector<crypto::signature> sig = r.sign();
  // Without this, the refusals below could come from a signature that never verified.
  ASSERT_TRUE(r.check(sig));
  for (const unsigned char mask : key_test::flip_masks)
  {
    SCOPED_TRACE(testing::Message() << "mask " << int(mask));
    for (size_t i = 0; i < 32; ++i)
    {
      // A fresh copy for every flip, so exactly one byte differs from what was signed.
      ring m = r;
      key_test::flip_byte(m.message, i, mask);
      EXPECT_FALSE(m.check(sig)) << "message byte " << i;
      ring im = r;
      key_test::flip_byte(im.image, i, mask);
      EXPECT_FALSE(im.check(sig)) << "key image byte " << i;
      for (size_t k = 0; k < r.keys.size(); ++k)
      {
        ring pk = r;
        key_test::flip_byte(pk.keys[k], i, mask);
        EXPECT_FALSE(pk.check(sig)) << "member " << k << " byte " << i;
      }
    }
    for (size_t k = 0; k < sig.size(); ++k)
      for (size_t i = 0; i < sizeof(crypto::signature); ++i)
      {
        std::vector<crypto::signature> s = sig;
        key_test::flip_byte(s[k], i, mask);
        EXPECT_FALSE(r.check(s)) << "signature " << k << " byte " << i;
      }
  }
}

TEST(ring_signatures, wrong_signer_or_non_canonical_scalars_fail)
{
  const ring r(3, 1);
  const std::vector<crypto::signature> valid = r.sign();
  const crypto::ec_scalar l = from_hex_as<crypto::ec_scalar>(l_hex);

  // Signed with another member's secret but the real member's image.
  std::vector<crypto::signature> forged(3);
  // Signing succeeds here because the generator does not refuse a secret that belongs to another
  // member than the given index; the mismatch shows only in the check.
  ASSERT_TRUE(crypto::generate_ring_signature(r.message, r.image, r.pointers(), r.members[0].sec, 1, forged.data()));
  EXPECT_FALSE(r.check(forged));

  // l is the smallest value sc_check refuses, so it tests the edge of the canonical range.
  std::vector<crypto::signature> c_is_l = valid, r_is_l = valid;
  c_is_l[0].c = l;
  r_is_l[2].r = l;
  EXPECT_FALSE(r.check(c_is_l));
  EXPECT_FALSE(r.check(r_is_l));
  EXPECT_TRUE(r.check(valid));
}

TEST(ring_signatures, undecodable_ring_member_fails_without_ending_the_process)
{
  ring r(4, 1);
  r.keys[3] = from_hex_as<crypto::public_key>(no_x_hex);
  std::vector<crypto::signature> sig(4);
  // The fill pattern lets the comparison below show that a failed signing leaves the output
  // untouched.
  memset(sig.data(), 0xaa, sig.size() * sizeof(crypto::signature));
  const std::vector<crypto::signature> before = sig;
  EXPECT_FALSE(crypto::generate_ring_signature(r.message, r.image, r.pointers(), r.members[1].sec, 1, sig.data()));
  EXPECT_EQ(0, memcmp(before.data(), sig.data(), sig.size() * sizeof(crypto::signature)));

  // A valid signature whose ring has a member replaced by an undecodable key.
  const ring ok(4, 1);
  const std::vector<crypto::signature> valid = ok.sign();
  ring broken = ok;
  broken.keys[3] = from_hex_as<crypto::public_key>(no_x_hex);
  EXPECT_FALSE(broken.check(valid));
}

TEST(ring_signatures, bad_arguments_fail)
{
  ring r(3, 0);
  std::vector<crypto::signature> sig(3);
  const auto keys = r.pointers();
  EXPECT_FALSE(crypto::generate_ring_signature(r.message, r.image, keys, r.members[0].sec, 3, sig.data()));
  EXPECT_FALSE(crypto::generate_ring_signature(r.message, r.image, nullptr, 0, r.members[0].sec, 0, sig.data()));
  EXPECT_FALSE(crypto::check_ring_signature(r.message, r.image, nullptr, 0, sig.data()));
  const crypto::key_image bad_image = from_hex_as<crypto::key_image>(no_x_hex);
  EXPECT_FALSE(crypto::generate_ring_signature(r.message, bad_image, keys, r.members[0].sec, 0, sig.data()));
  // Made with the good image, so the image is the only thing wrong in the last check.
  const std::vector<crypto::signature> valid = r.sign();
  EXPECT_FALSE(crypto::check_ring_signature(r.message, bad_image, keys, valid.data()));
}

// The checker sees ring sizes from outside: when the hash input cannot be
// allocated it fails like any other bad input instead of ending the process.
TEST(ring_signatures, checker_fails_when_the_hash_input_cannot_be_allocated)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer allocators end the process on a refused allocation";
#endif
  const ring r(1, 0);
  const std::vector<crypto::signature> sig = r.sign();
  // There is only one pointer behind the huge ring sizes claimed below, so the refusal has to come
  // before a second entry is read. At 64 bytes of hash input per member, the second size, 2^59 - 1
  // members, needs at least 2^65 - 64 bytes, which overflows 64 bits.
  const crypto::public_key *const member = &r.keys[0];
  // 2^56 bytes of hash input: more than any address space gives, so the
  // allocation is refused before a single member is read.
  EXPECT_FALSE(crypto::check_ring_signature(r.message, r.image, &member, size_t(1) << 50, sig.data()));
  // Sizes whose hash input would not even fit in a size_t.
  EXPECT_FALSE(crypto::check_ring_signature(r.message, r.image, &member, ~size_t(0) / 32, sig.data()));
  EXPECT_TRUE(r.check(sig));
}
}  // namespace ring_signature_test
}
