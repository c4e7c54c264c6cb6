/*
 * Checks Ed25519 keys, derivations, one-time keys, key images and signatures against fixed
 * encodings, libsodium results and the relations between the operations themselves. The tests take
 * key pairs from shared helpers, run the function under test and compare bytes as hex, so that a
 * mismatch prints both values. Rejection cases feed undecodable points, unreduced scalars or
 * altered signatures, and where a failed call must not touch its output, that output is first
 * filled with a known pattern. No fixture or mutable state is shared between the tests.
 */
#include <string.h>

#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "key_test_util.h"
#include "key_test_util_sodium.h"

namespace
{
namespace crypto_test
{
using key_test::from_hex_as;
using key_test::to_hex;

namespace
{
  // An encoding holds y in little-endian order with the sign of x in the top bit, so this is y =
  // 1, x = 0.
  const std::string identity_hex = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string base_point_hex = "5866666666666666666666666666666666666666666666666666666666666666";
  // Undecodable: y = 2 has no x (key_test::no_x_hex); y = p is not canonical.
  using key_test::no_x_hex;
  // Reduced mod p this would be y = 0, which does decode, so only a check for canonical form can
  // refuse it.
  const std::string y_is_p_hex = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  // (0, -1), the point of order two.
  const std::string order_two_hex = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  // y = 0: a point of order four.
  const std::string order_four_hex = "0000000000000000000000000000000000000000000000000000000000000000";
  using key_test::l_hex;

  crypto::key_derivation random_derivation()
  {
    // Only one half of each pair is used: the public key of a and the secret key of b give a valid
    // derivation.
    const key_test::keypair a = key_test::new_keypair(), b = key_test::new_keypair();
    crypto::key_derivation d;
    EXPECT_TRUE(crypto::generate_key_derivation(a.pub, b.sec, d));
    return d;
  }

  crypto::hash random_hash()
  {
    return crypto::rand<crypto::hash>();
  }
}

TEST(keys, public_key_of_secret_key_known_answers)
{
  struct case_t
  {
    std::string secret;
    bool ok;
    std::string pub;
  };
  // Zero is an accepted secret and gives the identity, while l itself, the first unreduced value,
  // is refused.
  const case_t cases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", true, identity_hex},
    {"0100000000000000000000000000000000000000000000000000000000000000", true, base_point_hex},
    // l - 1 gives -B: B's encoding with the sign bit flipped.
    {"ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", true,
     "58666666666666666666666666666666666666666666666666666666666666e6"},
    {l_hex, false, ""},
    {std::string(64, 'f'), false, ""},
  };
  for (const case_t &c : cases)
  {
    const crypto::secret_key sec = from_hex_as<crypto::secret_key>(c.secret);
    // The pattern shows whether a refused secret still wrote to the output: those rows expect the
    // 64 'a' digits back.
    crypto::public_key pub = from_hex_as<crypto::public_key>(std::string(64, 'a'));
    EXPECT_EQ(c.ok, crypto::secret_key_to_public_key(sec, pub)) << c.secret;
    EXPECT_EQ(c.ok ? c.pub : std::string(64, 'a'), to_hex(pub)) << c.secret;
  }
}

TEST(keys, generated_keys_agree_with_libsodium)
{
  for (int i = 0; i < 20; ++i)
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    const crypto::secret_key seed = crypto::generate_keys(pub, sec);
    // sc_check returns 0 only for a scalar below l.
    EXPECT_EQ(0, sc_check(sec.data));
    EXPECT_EQ(to_hex(seed), to_hex(sec)) << "a random seed is already reduced";
    EXPECT_EQ(to_hex(key_test::sodium_base_mult(sec.data)), to_hex(pub));
  }
}

TEST(keys, recovery_keeps_the_unreduced_seed)
{
  const crypto::secret_key recovery = from_hex_as<crypto::secret_key>(std::string(64, 'f'));
  crypto::public_key pub;
  crypto::secret_key sec;
  // With the recovery flag set the seed comes from the caller; the return value keeps it as given,
  // while sec receives it reduced mod l.
  const crypto::secret_key seed = crypto::generate_keys(pub, sec, recovery, true);
  EXPECT_EQ(std::string(64, 'f'), to_hex(seed));
  // The input is 2^256 - 1, and taking away 15 l leaves this value, which is below l.
  EXPECT_EQ("1c95988d7431ecd670cf7d73f45befc6feffffffffffffffffffffffffffff0f", to_hex(sec));
  EXPECT_EQ(to_hex(key_test::sodium_base_mult(sec.data)), to_hex(pub));
}

TEST(keys, check_key_follows_the_decoder)
{
  struct case_t
  {
    std::string key;
    bool ok;
  };
  // Points of order two and four pass, so a true result means that the key decodes, not that it
  // lies in the prime-order subgroup. The second row is y = 1 with the sign bit set: x is 0 there
  // and has no negative, so the encoding is refused. The last row holds y = 2^255 - 1, which is
  // above p.
  const case_t cases[] = {
    {identity_hex, true},
    {"0100000000000000000000000000000000000000000000000000000000000080", false},
    {base_point_hex, true},
    {order_two_hex, true},
    {order_four_hex, true},
    {no_x_hex, false},
    {y_is_p_hex, false},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.ok, crypto::check_key(from_hex_as<crypto::public_key>(c.key))) << c.key;
}

TEST(keys, clear_torsion_keeps_only_the_prime_order_part)
{
  // B + T, with T of order four.
  ge_p3 b, t;
  ge_cached t_cached;
  ge_p1p1 sum;
  ASSERT_EQ(0, ge_frombytes_vartime(&b, from_hex_as<crypto::public_key>(base_point_hex).data));
  ASSERT_EQ(0, ge_frombytes_vartime(&t, from_hex_as<crypto::public_key>(order_four_hex).data));
  ge_p3_to_cached(&t_cached, &t);
  // T has y = 0 and B has prime order, so the sum decodes as a valid point but lies outside the
  // subgroup of B.
  ge_add(&sum, &b, &t_cached);
  ge_p3 b_plus_t;
  ge_p1p1_to_p3(&b_plus_t, &sum);
  crypto::public_key torsioned;
  ge_p3_tobytes(torsioned.data, &b_plus_t);

  const key_test::keypair k = key_test::new_keypair();
  struct case_t
  {
    std::string key;
    std::string expected;
  };
  // Points already in the subgroup come back unchanged, so the function does not simply multiply
  // by eight. Undecodable input yields the identity, the same answer as pure torsion, so a caller
  // can't tell the two apart from the result.
  const case_t cases[] = {
    {base_point_hex, base_point_hex},
    {to_hex(k.pub), to_hex(k.pub)},
    {to_hex(torsioned), base_point_hex},
    {order_two_hex, identity_hex},
    {order_four_hex, identity_hex},
    {no_x_hex, identity_hex},
    {y_is_p_hex, identity_hex},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.expected, to_hex(crypto::clear_torsion(from_hex_as<crypto::public_key>(c.key)))) << c.key;
}

TEST(derivations, key_derivation_is_eight_times_the_shared_point_from_either_side)
{
  // The scalar 8 in little-endian order; the other 31 bytes are zero.
  const unsigned char eight[32] = {8};
  for (int i = 0; i < 10; ++i)
  {
    const key_test::keypair view = key_test::new_keypair(), tx = key_test::new_keypair();
    crypto::key_derivation recv, send;
    ASSERT_TRUE(crypto::generate_key_derivation(tx.pub, view.sec, recv));
    ASSERT_TRUE(crypto::generate_key_derivation(view.pub, tx.sec, send));
    // Both sides reach 8·v·t·G, where v and t are the two secrets.
    EXPECT_EQ(to_hex(recv), to_hex(send));
    unsigned char eight_a[32];
    // The product is reduced mod l, which leaves the result unchanged because tx.pub is a multiple
    // of the base point, whose order is l.
    crypto_core_ed25519_scalar_mul(eight_a, view.sec.data, eight);
    EXPECT_EQ(to_hex(key_test::sodium_mult(eight_a, tx.pub.data)), to_hex(recv));
  }
}

TEST(derivations, small_order_keys_derive_the_identity)
{
  // The cofactor clears any torsion a sender could slip into its transaction key.
  const key_test::keypair view = key_test::new_keypair();
  // Eight is a multiple of the orders one, two and four, so the view secret has no influence on
  // the result.
  for (const std::string &key : {order_two_hex, order_four_hex, identity_hex})
  {
    crypto::key_derivation d;
    ASSERT_TRUE(crypto::generate_key_derivation(from_hex_as<crypto::public_key>(key), view.sec, d));
    EXPECT_EQ(identity_hex, to_hex(d)) << key;
  }
}

TEST(derivations, undecodable_points_fail_and_leave_the_output_alone)
{
  const key_test::keypair k = key_test::new_keypair();
  // A valid derivation, so that the bad point is the only reason for the two derive calls below to
  // fail.
  const crypto::key_derivation d = random_derivation();
  const std::string untouched(64, 'a');
  for (const std::string &bad : {no_x_hex, y_is_p_hex})
  {
    const crypto::public_key key = from_hex_as<crypto::public_key>(bad);
    crypto::key_derivation dout = from_hex_as<crypto::key_derivation>(untouched);
    EXPECT_FALSE(crypto::generate_key_derivation(key, k.sec, dout));
    EXPECT_EQ(untouched, to_hex(dout));
    crypto::public_key out = from_hex_as<crypto::public_key>(untouched);
    EXPECT_FALSE(crypto::derive_public_key(d, 0, key, out));
    EXPECT_EQ(untouched, to_hex(out));
    // The same output is used again without a refill, since the check above has just shown that it
    // still holds the pattern.
    EXPECT_FALSE(crypto::derive_subaddress_public_key(key, d, 0, out));
    EXPECT_EQ(untouched, to_hex(out));
  }
}

TEST(derivations, output_index_is_hashed_as_a_varint)
{
  const crypto::key_derivation d = random_derivation();
  struct case_t
  {
    size_t index;
    std::string varint;
  };
  // Seven bits go into each byte, lowest group first, with the top bit set on all but the last
  // byte. For 300 the low seven bits are 0x2c, stored as ac, and 300 >> 7 = 2 follows as 02. The
  // largest 64-bit index fills nine such bytes and leaves one bit for a tenth.
  const case_t cases[] = {
    {0, "00"},
    {1, "01"},
    {127, "7f"},
    {128, "8001"},
    {300, "ac02"},
    {16384, "808001"},
    {size_t(1) << 32, "8080808010"},
    {~size_t(0), "ffffffffffffffffff01"},
  };
  for (const case_t &c : cases)
  {
    const std::vector<unsigned char> suffix = key_test::from_hex(c.varint);
    // The hashed message is the 32 derivation bytes followed directly by the varint, with no
    // separator or length.
    std::vector<unsigned char> input(d.data, d.data + 32);
    input.insert(input.end(), suffix.begin(), suffix.end());
    crypto::ec_scalar s;
    crypto::derivation_to_scalar(d, c.index, s);
    EXPECT_EQ(to_hex(key_test::sodium_hash_to_scalar(input.data(), input.size())), to_hex(s)) << c.index;

    static const char salt[] = "view_tag";
    // Only the eight letters go in; the array also holds a terminating zero, which would change
    // the hash.
    std::vector<unsigned char> tag_input(salt, salt + 8);
    tag_input.insert(tag_input.end(), d.data, d.data + 32);
    tag_input.insert(tag_input.end(), suffix.begin(), suffix.end());
    crypto::view_tag vt;
    crypto::derive_view_tag(d, c.index, vt);
    // The tag is the first byte of the plain hash, which is not reduced mod l as the scalar above
    // is.
    EXPECT_EQ(crypto::cn_fast_hash(tag_input.data(), tag_input.size()).data[0], vt.data) << c.index;
  }
}

TEST(derivations, one_time_keys_match_their_secret_keys_and_lead_back_to_the_address)
{
  // 127 and 128 lie on either side of the step from a one-byte to a two-byte varint, and 70000
  // needs three bytes.
  for (size_t index : {size_t(0), size_t(1), size_t(127), size_t(128), size_t(70000)})
  {
    const key_test::keypair spend = key_test::new_keypair();
    const crypto::key_derivation d = random_derivation();
    crypto::public_key one_time, from_secret, back;
    crypto::secret_key one_time_sec;
    ASSERT_TRUE(crypto::derive_public_key(d, index, spend.pub, one_time));
    crypto::derive_secret_key(d, index, spend.sec, one_time_sec);
    // The derived secret is the spend secret plus the same hash scalar, so its public key must
    // equal the point that was derived without any secret.
    ASSERT_TRUE(crypto::secret_key_to_public_key(one_time_sec, from_secret));
    EXPECT_EQ(to_hex(from_secret), to_hex(one_time)) << index;
    // Undoes the derivation by subtracting the hash scalar times G, which works only with the same
    // derivation and index.
    ASSERT_TRUE(crypto::derive_subaddress_public_key(one_time, d, index, back));
    EXPECT_EQ(to_hex(spend.pub), to_hex(back)) << index;

    // B + Hs(D || index)·G, from libsodium.
    crypto::ec_scalar s;
    crypto::derivation_to_scalar(d, index, s);
    const crypto::public_key sG = key_test::sodium_base_mult(s.data);
    EXPECT_EQ(to_hex(key_test::sodium_add(spend.pub.data, sG.data)), to_hex(one_time)) << index;
  }
}

TEST(key_images, image_is_the_secret_times_the_hashed_point)
{
  for (int i = 0; i < 10; ++i)
  {
    const key_test::keypair k = key_test::new_keypair();
    crypto::key_image image, again;
    crypto::generate_key_image(k.pub, k.sec, image);
    // The second call must give identical bytes: an image depends on the key pair alone, with no
    // random part.
    crypto::generate_key_image(k.pub, k.sec, again);
    EXPECT_EQ(to_hex(image), to_hex(again));
    const crypto::public_key hp = key_test::hash_to_point(k.pub);
    EXPECT_EQ(to_hex(key_test::sodium_mult(k.sec.data, hp.data)), to_hex(image));
    // The image lies in the prime-order subgroup.
    crypto::public_key image_as_key;
    // clear_torsion takes a public_key, so the image's bytes are copied into that type.
    memcpy(&image_as_key, &image, sizeof(image));
    EXPECT_EQ(to_hex(image), to_hex(crypto::clear_torsion(image_as_key)));
  }
}

TEST(key_images, the_hashed_point_is_the_image_base_in_the_subgroup)
{
  for (int i = 0; i < 10; ++i)
  {
    const key_test::keypair k = key_test::new_keypair();
    ge_p3 hp3;
    crypto::hash_to_ec(k.pub, hp3);
    crypto::public_key hp;
    ge_p3_tobytes(hp.data, &hp3);
    EXPECT_EQ(to_hex(hp), to_hex(key_test::hash_to_point(k.pub)));
    // An unchanged result shows that the hashed point carries no torsion, so its multiples, the
    // images, carry none either.
    EXPECT_EQ(to_hex(hp), to_hex(crypto::clear_torsion(hp)));
    crypto::key_image image;
    crypto::generate_key_image(k.pub, k.sec, image);
    EXPECT_EQ(to_hex(key_test::sodium_mult(k.sec.data, hp.data)), to_hex(image));
  }
}

TEST(signatures, valid_signatures_verify)
{
  for (int i = 0; i < 10; ++i)
  {
    const key_test::keypair k = key_test::new_keypair();
    const crypto::hash m = random_hash();
    crypto::signature sig;
    crypto::generate_signature(m, k.pub, k.sec, sig);
    EXPECT_TRUE(crypto::check_signature(m, k.pub, sig));
    // Both halves must come out below l, since the verifier refuses unreduced scalars.
    EXPECT_EQ(0, sc_check(sig.c.data));
    EXPECT_EQ(0, sc_check(sig.r.data));
  }
}

TEST(signatures, every_single_byte_flip_fails)
{
  const key_test::keypair k = key_test::new_keypair();
  const crypto::hash m = random_hash();
  crypto::signature sig;
  crypto::generate_signature(m, k.pub, k.sec, sig);
  // Stops here if the untouched signature fails, because the rejections below would then prove
  // nothing.
  ASSERT_TRUE(crypto::check_signature(m, k.pub, sig));
  for (const unsigned char mask : key_test::flip_masks)
  {
    SCOPED_TRACE(testing::Message() << "mask " << int(mask));
    for (size_t i = 0; i < 32; ++i)
    {
      crypto::hash m2 = m;
      key_test::flip_byte(m2, i, mask);
      EXPECT_FALSE(crypto::check_signature(m2, k.pub, sig)) << "message byte " << i;
      // A changed key may decode to another point or not decode at all; both must end in a
      // refusal.
      crypto::public_key pub2 = k.pub;
      key_test::flip_byte(pub2, i, mask);
      EXPECT_FALSE(crypto::check_signature(m, pub2, sig)) << "key byte " << i;
    }
    // Runs over the whole structure, so both c and r are covered; each round starts from a fresh
    // copy and carries a single change.
    for (size_t i = 0; i < sizeof(sig); ++i)
    {
      crypto::signature sig2 = sig;
      key_test::flip_byte(sig2, i, mask);
      EXPECT_FALSE(crypto::check_signature(m, k.pub, sig2)) << "signature byte " << i;
    }
  }
}

TEST(signatures, malformed_signatures_are_rejected)
{
  const key_test::keypair k = key_test::new_keypair();
  const crypto::hash m = random_hash();
  crypto::signature valid;
  crypto::generate_signature(m, k.pub, k.sec, valid);
  const crypto::ec_scalar l = from_hex_as<crypto::ec_scalar>(l_hex);

  // c and r plus l are the same residues but not canonical: no malleability.
  crypto::signature c_plus_l = valid, r_plus_l = valid, c_zero = valid, c_is_l = valid;
  sc_0(c_zero.c.data);
  c_is_l.c = l;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i)
  {
    // Adds byte by byte from the low end: 0xff + 0xed = 0x1ec stores ec and carries 1. Both
    // numbers are at most l, so the sum stays below 2^254 and nothing is carried out of the last
    // byte.
    carry += c_plus_l.c.data[i] + l.data[i];
    c_plus_l.c.data[i] = static_cast<unsigned char>(carry);
    carry >>= 8;
  }
  carry = 0;
  for (size_t i = 0; i < 32; ++i)
  {
    carry += r_plus_l.r.data[i] + l.data[i];
    r_plus_l.r.data[i] = static_cast<unsigned char>(carry);
    carry >>= 8;
  }
  // r = -c·x makes the commitment c·P + r·G the identity.
  crypto::signature identity_commitment;
  crypto::random_scalar(identity_commitment.c);
  const unsigned char zero[32] = {};
  // sc_mulsub(s, a, b, c) sets s to c - a·b mod l, so a zero last operand leaves the negated
  // product.
  sc_mulsub(identity_commitment.r.data, identity_commitment.c.data, k.sec.data, zero);

  struct case_t
  {
    const char *what;
    crypto::signature sig;
    crypto::public_key pub;
  };
  // The first five rows alter the signature under the right key; the last keeps the valid
  // signature and swaps in a key with no point.
  const case_t cases[] = {
    {"c zero", c_zero, k.pub},
    {"c equal to l", c_is_l, k.pub},
    {"c plus l", c_plus_l, k.pub},
    {"r plus l", r_plus_l, k.pub},
    {"identity commitment", identity_commitment, k.pub},
    {"undecodable key", valid, from_hex_as<crypto::public_key>(no_x_hex)},
  };
  for (const case_t &c : cases)
    EXPECT_FALSE(crypto::check_signature(m, c.pub, c.sig)) << c.what;
  EXPECT_TRUE(crypto::check_signature(m, k.pub, valid));
}

TEST(key_types, compare_by_bytes_and_work_as_hash_keys)
{
  const key_test::keypair a = key_test::new_keypair(), b = key_test::new_keypair();
  // a.pub is listed twice, so a size of two shows that equal bytes collapse into one entry.
  std::unordered_set<crypto::public_key> keys{a.pub, b.pub, a.pub};
  EXPECT_EQ(2u, keys.size());
  EXPECT_TRUE(keys.count(a.pub) == 1 && keys.count(b.pub) == 1);
  EXPECT_TRUE(a.pub == a.pub);
  EXPECT_TRUE(a.pub != b.pub);
  EXPECT_TRUE(a.sec == a.sec);
  EXPECT_FALSE(a.sec == b.sec);
  // For two different keys exactly one direction of a strict order may hold, so the two
  // comparisons must disagree.
  EXPECT_NE(a.pub < b.pub, b.pub < a.pub);
}

TEST(key_types, locked_public_keys_hash_and_compare_like_public_keys)
{
  const key_test::keypair a = key_test::new_keypair(), b = key_test::new_keypair();
  const crypto::public_key_memsafe la(a.pub), lb(b.pub);
  std::unordered_set<crypto::public_key_memsafe> keys{la, lb, la};
  EXPECT_EQ(2u, keys.size());
  // Equal bytes must hash alike in both types, whichever one holds the key.
  EXPECT_EQ(std::hash<crypto::public_key>()(a.pub), std::hash<crypto::public_key_memsafe>()(la));
  EXPECT_TRUE(la == a.pub);
  EXPECT_FALSE(la == lb);
}

TEST(key_types, public_values_print_as_bracketed_hex)
{
  const crypto::public_key pub = from_hex_as<crypto::public_key>(base_point_hex);
  // Length 0 hashes no bytes; the digest expected below is that of Keccak-256 with its own
  // padding, which differs from SHA3-256.
  const crypto::hash h = crypto::cn_fast_hash("", 0);
  std::ostringstream out;
  out << pub << ' ' << h;
  EXPECT_EQ("<" + base_point_hex + "> <c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470>", out.str());
}
}  // namespace crypto_test
}
