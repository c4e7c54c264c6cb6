/*
 * Exercises generate_tx_proof and check_tx_proof on random keys, with the points computed by the
 * sodium helpers. A proof_case holds one consistent set of inputs; prove() signs it and check()
 * verifies a signature against the same fields. The tests then change one part, such as a byte, a
 * point, the version or the presence of the spend key, and expect the check to fail or the
 * generation to throw.
 */
#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "key_test_util.h"
#include "key_test_util_sodium.h"

namespace
{
namespace tx_proof_test
{
using key_test::from_hex_as;
using key_test::to_hex;

namespace
{
  using key_test::l_hex;
  using key_test::no_x_hex;

  // A payment proof: R = r·G and D = r·A for a main address, or R = r·B and
  // D = r·A for a subaddress (spend key B).
  struct proof_case
  {
    crypto::hash m;
    crypto::public_key R, A, B, D;
    crypto::secret_key r;
    bool with_b;
    // Null tells the proof functions that there is no spend key. The pointer refers to this
    // object's own B, so a copied case hands out its own, possibly altered, key.
    const crypto::public_key *b() const { return with_b ? &B : nullptr; }

    explicit proof_case(bool subaddress) : with_b(subaddress)
    {
      m = crypto::rand<crypto::hash>();
      const key_test::keypair view = key_test::new_keypair(), spend = key_test::new_keypair(),
                              tx = key_test::new_keypair();
      A = view.pub;
      // Filled for a main address too, so a test can pass a B that the proof was not made with.
      B = spend.pub;
      r = tx.sec;
      R = subaddress ? key_test::sodium_mult(r.data, B.data) : tx.pub;
      D = key_test::sodium_mult(r.data, A.data);
    }

    crypto::signature prove() const
    {
      crypto::signature sig;
      crypto::generate_tx_proof(m, R, A, b(), D, r, sig);
      return sig;
    }

    bool check(const crypto::signature &sig, int version = 2) const
    {
      return crypto::check_tx_proof(m, R, A, b(), D, sig, version);
    }
  };
}

TEST(tx_proofs, version_two_proofs_verify_only_as_version_two)
{
  for (bool subaddress : {false, true})
  {
    const proof_case p(subaddress);
    const crypto::signature sig = p.prove();
    EXPECT_TRUE(p.check(sig, 2)) << subaddress;
    for (int version : {0, 1, 3, -1})
      EXPECT_FALSE(p.check(sig, version)) << subaddress << " version " << version;
  }
}

TEST(tx_proofs, proof_without_spend_key_verifies_only_without_it)
{
  const proof_case main_address(false);
  const crypto::signature sig = main_address.prove();
  // Each proof is checked with its own fields except for B: here it is added to a proof made
  // without it, and below it is withheld from a proof made with it.
  EXPECT_FALSE(crypto::check_tx_proof(main_address.m, main_address.R, main_address.A, &main_address.B,
                                      main_address.D, sig, 2));
  const proof_case subaddress(true);
  const crypto::signature sub_sig = subaddress.prove();
  EXPECT_FALSE(crypto::check_tx_proof(subaddress.m, subaddress.R, subaddress.A, nullptr, subaddress.D, sub_sig, 2));
}

TEST(tx_proofs, version_one_proofs_hash_the_first_128_bytes)
{
  // Built here from the formula: X = k·G, Y = k·A, c = Hs(m || D || X || Y),
  // r' = k - c·r.
  const proof_case p(false);
  crypto::ec_scalar k;
  crypto::random_scalar(k);
  const crypto::public_key X = key_test::sodium_base_mult(k.data), Y = key_test::sodium_mult(k.data, p.A.data);
  // Four 32-byte parts fill the 128 bytes; R, A and B are not among them.
  unsigned char input[128];
  memcpy(input, p.m.data, 32);
  memcpy(input + 32, p.D.data, 32);
  memcpy(input + 64, X.data, 32);
  memcpy(input + 96, Y.data, 32);
  crypto::signature sig;
  sig.c = key_test::sodium_hash_to_scalar(input, sizeof(input));
  // Stores k - c·r modulo l. The verifier can then get X back, since r'·G + c·R = k·G, and
  // likewise Y from r'·A + c·D = k·A.
  sc_mulsub(sig.r.data, sig.c.data, p.r.data, k.data);
  EXPECT_TRUE(p.check(sig, 1));
  EXPECT_FALSE(p.check(sig, 2));
}

TEST(tx_proofs, every_single_byte_flip_fails)
{
  for (bool subaddress : {false, true})
  {
    const proof_case p(subaddress);
    const crypto::signature sig = p.prove();
    // Without a valid starting point the failures expected below would prove nothing.
    ASSERT_TRUE(p.check(sig));
    for (const unsigned char mask : key_test::flip_masks)
    {
      SCOPED_TRACE(testing::Message() << "mask " << int(mask));
      for (size_t i = 0; i < 32; ++i)
      {
        crypto::public_key proof_case::*const keys[] = {&proof_case::R, &proof_case::A, &proof_case::B,
                                                        &proof_case::D};
        for (crypto::public_key proof_case::*key : keys)
        {
          // For a main address b() returns null, so a changed B never reaches the check and the
          // proof would still verify.
          if (key == &proof_case::B && !subaddress)
            continue;
          // A new copy for each flip keeps exactly one byte wrong at a time.
          proof_case q = p;
          key_test::flip_byte(q.*key, i, mask);
          EXPECT_FALSE(q.check(sig)) << subaddress << " key byte " << i;
        }
        proof_case q = p;
        key_test::flip_byte(q.m, i, mask);
        EXPECT_FALSE(q.check(sig)) << subaddress << " message byte " << i;
      }
      // These 64 bytes cover both scalars, c and r.
      for (size_t i = 0; i < sizeof(sig); ++i)
      {
        crypto::signature s = sig;
        key_test::flip_byte(s, i, mask);
        EXPECT_FALSE(p.check(s)) << subaddress << " signature byte " << i;
      }
    }
  }
}

TEST(tx_proofs, non_canonical_scalars_and_undecodable_points_fail)
{
  const proof_case p(true);
  const crypto::signature sig = p.prove();
  crypto::signature c_is_l = sig, r_is_l = sig;
  c_is_l.c = from_hex_as<crypto::ec_scalar>(l_hex);
  r_is_l.r = from_hex_as<crypto::ec_scalar>(l_hex);
  EXPECT_FALSE(p.check(c_is_l));
  EXPECT_FALSE(p.check(r_is_l));
  const crypto::public_key bad = from_hex_as<crypto::public_key>(no_x_hex);
  for (crypto::public_key proof_case::*key : {&proof_case::R, &proof_case::A, &proof_case::B, &proof_case::D})
  {
    // The case is a subaddress, so a bad B is really passed to the check.
    proof_case q = p;
    q.*key = bad;
    EXPECT_FALSE(q.check(sig));
  }
}

TEST(tx_proofs, generation_names_the_first_undecodable_point)
{
  const crypto::public_key bad = from_hex_as<crypto::public_key>(no_x_hex);
  struct case_t
  {
    bool bad_r, bad_a, bad_b, bad_d;
    const char *message;
  };
  // Rows with several bad points fix the order of the checks: with R and A both bad the tx pubkey
  // is named, and with A, B and D all bad the view pubkey is.
  const case_t cases[] = {
    {true, false, false, false, "tx pubkey is invalid"},
    {false, true, false, false, "recipient view pubkey is invalid"},
    {true, true, false, false, "tx pubkey is invalid"},
    {false, false, true, false, "recipient spend pubkey is invalid"},
    {false, false, false, true, "key derivation is invalid"},
    {false, true, true, true, "recipient view pubkey is invalid"},
  };
  for (const case_t &c : cases)
  {
    // Made as a subaddress so that b() is not null and bad_b has an effect.
    proof_case p(true);
    if (c.bad_r)
      p.R = bad;
    if (c.bad_a)
      p.A = bad;
    if (c.bad_b)
      p.B = bad;
    if (c.bad_d)
      p.D = bad;
    crypto::signature sig;
    // A known fill reveals a write that comes before the throw: 64 bytes of 0xaa print as 128
    // letters a.
    memset(&sig, 0xaa, sizeof(sig));
    try
    {
      crypto::generate_tx_proof(p.m, p.R, p.A, p.b(), p.D, p.r, sig);
      ADD_FAILURE() << "no exception for " << c.message;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(c.message, e.what());
    }
    EXPECT_EQ(std::string(128, 'a'), to_hex(sig)) << "signature written before the throw";
  }
}
}  // namespace tx_proof_test
}
