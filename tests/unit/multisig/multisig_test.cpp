// The key helpers of a multisig signer: the blinding (against a hash written
// out here), partial key images, nonce commitments, and the composite key
// image that must count every foreign share once and none of its own.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "crypto/crypto-ops.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/output_ownership.h"
#include "multisig/multisig.h"
#include "multisig_test_support.h"
#include "ringct/rctOps.h"

namespace
{
namespace multisig_test_file
{
using multisig_test::fails_with;
using multisig_test::public_of;
using multisig_test::random_secret;

namespace
{
  // Compresses the library's own hash_to_ec result to its 32-byte encoding, the form that
  // libsodium's scalar multiplication takes and that the tests can compare bytewise.
  crypto::public_key hash_to_point(const crypto::public_key &key)
  {
    ge_p3 point;
    crypto::hash_to_ec(key, point);
    crypto::public_key out;
    ge_p3_tobytes(out.data, &point);
    return out;
  }

  // Adds two encoded points with libsodium, which returns non-zero when either is no valid point.
  // EXPECT is used because ASSERT cannot leave a function that returns a value.
  crypto::public_key point_add(const crypto::public_key &a, const crypto::public_key &b)
  {
    crypto::public_key out;
    EXPECT_EQ(crypto_core_ed25519_add(out.data, a.data, b.data), 0);
    return out;
  }
}

TEST(multisig_keys, blinding_is_keccak_of_key_and_domain_reduced)
{
  // The two bytes are the low and high ends of a little-endian scalar: {0x01, 0x00} is 1 and
  // {0x00, 0x01} is 2^248. Even with 0x0f on top the key stays below the group order, which is
  // slightly above 2^252.
  struct case_t
  {
    unsigned char first, last;
  } cases[] = {{0x01, 0x00}, {0x00, 0x01}, {0x5a, 0x07}, {0xff, 0x0f}};
  for (const case_t &c : cases)
  {
    crypto::secret_key key;
    key.data[0] = c.first;
    key.data[31] = c.last;
    // key || "Multisig" || 24 zero bytes, Keccak-256, reduced by libsodium.
    unsigned char input[64] = {};
    memcpy(input, key.data, 32);
    memcpy(input + 32, "Multisig", 8);
    const crypto::hash digest = crypto::cn_fast_hash(input, sizeof(input));
    // The scalar reduction reads 64 little-endian bytes. The digest fills the lower half, and the
    // zero upper half leaves its value unchanged.
    unsigned char wide[64] = {};
    memcpy(wide, digest.data, 32);
    unsigned char expected[32];
    crypto_core_ed25519_scalar_reduce(expected, wide);

    const crypto::secret_key blinded = multisig::get_multisig_blinded_secret_key(key);
    EXPECT_EQ(memcmp(blinded.data, expected, 32), 0) << int(c.first) << "/" << int(c.last);
    // sc_check returns 0 only for a scalar below the group order. The call after it shows that the
    // same key gives the same blinded key each time.
    EXPECT_EQ(sc_check(blinded.data), 0);
    EXPECT_TRUE(multisig::get_multisig_blinded_secret_key(key) == blinded);
  }
  EXPECT_TRUE(fails_with([] { multisig::get_multisig_blinded_secret_key(crypto::secret_key()); },
                         "Unexpected null secret key (danger!)."));
}

TEST(multisig_keys, partial_key_image_needs_an_index_below_the_key_count)
{
  cryptonote::account_keys keys;
  const crypto::public_key out_key = public_of(random_secret());
  crypto::key_image ki{};
  EXPECT_FALSE(multisig::generate_multisig_key_image(keys, 0, out_key, ki));

  keys.m_multisig_keys = {random_secret(), random_secret()};
  // With two keys the valid indexes are 0 and 1, so 2 is the first one refused. Neither this
  // refusal nor the one without keys may touch ki, which still has to equal its initial value.
  EXPECT_FALSE(multisig::generate_multisig_key_image(keys, 2, out_key, ki));
  EXPECT_TRUE(ki == crypto::key_image{});
  for (size_t i = 0; i < 2; ++i)
  {
    ASSERT_TRUE(multisig::generate_multisig_key_image(keys, i, out_key, ki));
    unsigned char expected[32];
    const crypto::public_key hp = hash_to_point(out_key);
    // The multiplication must not clamp: that would change bits of the share and give another
    // multiple of the point.
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(expected, keys.m_multisig_keys[i].data, hp.data), 0);
    EXPECT_EQ(memcmp(ki.data, expected, 32), 0);
  }
}

TEST(multisig_keys, nonce_commitments_are_k_times_g_and_k_times_hp)
{
  const crypto::public_key pkey = public_of(random_secret());
  crypto::secret_key one;
  // With k = 1 the products are the base points themselves, so L must be G and R the point hashed
  // from pkey. This ties each output to its base before a random k is tried.
  one.data[0] = 1;
  crypto::public_key L, R;
  multisig::generate_multisig_LR(pkey, one, L, R);
  EXPECT_TRUE(rct::pk2rct(L) == rct::G);
  EXPECT_TRUE(R == hash_to_point(pkey));

  const crypto::secret_key k = random_secret();
  multisig::generate_multisig_LR(pkey, k, L, R);
  unsigned char kg[32], khp[32];
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(kg, k.data), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(khp, k.data, hash_to_point(pkey).data), 0);
  EXPECT_EQ(memcmp(L.data, kg, 32), 0);
  EXPECT_EQ(memcmp(R.data, khp, 32), 0);
}

TEST(multisig_keys, composite_key_image_adds_each_foreign_share_once_and_never_its_own)
{
  // A multisig account that received one output to its main address.
  cryptonote::account_keys keys;
  keys.m_view_secret_key = random_secret();
  keys.m_spend_secret_key = random_secret();
  keys.m_multisig_keys = {random_secret(), random_secret()};
  keys.m_account_address.m_view_public_key = public_of(keys.m_view_secret_key);
  // Drawn apart from m_spend_secret_key, because one signer's secret does not give the account's
  // spend key. The key image helper below must accept the output all the same.
  keys.m_account_address.m_spend_public_key = public_of(random_secret());
  const std::unordered_map<crypto::public_key, cryptonote::subaddress_index> subaddresses = {
    {keys.m_account_address.m_spend_public_key, {0, 0}}};
  const crypto::secret_key tx_secret = random_secret();
  const crypto::public_key tx_public = public_of(tx_secret);
  crypto::key_derivation derivation;
  // The sender's side of the key exchange: tx_secret with the view public key gives the same
  // derivation as the view secret with tx_public. The output index 1 used next must be the one
  // passed to the calls below.
  ASSERT_TRUE(crypto::generate_key_derivation(keys.m_account_address.m_view_public_key, tx_secret, derivation));
  crypto::public_key out_key;
  ASSERT_TRUE(crypto::derive_public_key(derivation, 1, keys.m_account_address.m_spend_public_key, out_key));

  cryptonote::keypair ephemeral{};
  crypto::key_image own_share;
  ASSERT_TRUE(cryptonote::generate_key_image_helper(keys, subaddresses, out_key, tx_public, {}, 1, ephemeral,
                                                    own_share, keys.get_device()));
  crypto::key_image own0, own1;
  ASSERT_TRUE(multisig::generate_multisig_key_image(keys, 0, out_key, own0));
  ASSERT_TRUE(multisig::generate_multisig_key_image(keys, 1, out_key, own1));
  crypto::key_image f1, f2;
  crypto::generate_key_image(out_key, random_secret(), f1);
  crypto::generate_key_image(out_key, random_secret(), f2);
  auto plus = [](const crypto::key_image &a, const crypto::key_image &b) {
    crypto::key_image out;
    static_cast<crypto::public_key &>(static_cast<crypto::ec_point &>(out)) =
      point_add(reinterpret_cast<const crypto::public_key &>(a), reinterpret_cast<const crypto::public_key &>(b));
    return out;
  };

  // Each expected sum starts from own_share, this signer's part. In "mixed", own0 and own1 are
  // left out and the second f1 is ignored, which leaves own_share + f1 + f2.
  struct case_t
  {
    const char *name;
    std::vector<crypto::key_image> pkis;
    crypto::key_image expected;
  } cases[] = {
    {"none", {}, own_share},
    {"one foreign", {f1}, plus(own_share, f1)},
    {"foreign twice", {f1, f1}, plus(own_share, f1)},
    {"own only", {own0, own1}, own_share},
    {"mixed", {f1, own0, f2, f1, own1}, plus(plus(own_share, f1), f2)},
  };
  for (const case_t &c : cases)
  {
    crypto::key_image ki;
    ASSERT_TRUE(multisig::generate_multisig_composite_key_image(keys, subaddresses, out_key, tx_public, {}, 1,
                                                                c.pkis, ki))
      << c.name;
    EXPECT_TRUE(ki == c.expected) << c.name;
  }

  // An output of someone else: the helper fails, and so does the composite.
  crypto::key_image ki;
  EXPECT_FALSE(multisig::generate_multisig_composite_key_image(keys, subaddresses, public_of(random_secret()),
                                                               tx_public, {}, 1, {f1}, ki));
}
}  // namespace multisig_test_file
}
