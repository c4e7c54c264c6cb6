/*
 * Checks that an account recognises the transaction outputs paid to it and derives their one-time
 * key pairs and key images. A fixture plays the sender: from fixed secret keys it derives output
 * keys and view tags and puts five outputs in one transaction, each paid through the transaction
 * key or an additional key. The tests then act as the recipient, rebuilding the derivations from
 * the view secret key and comparing the lookup results with the fixture's layout. The rest covers
 * view-only and multisig accounts, passphrase, hash and point helpers, and a device that counts
 * point derivations.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/crypto-ops.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "device/device.hpp"
#include "device/device_default.hpp"
#include "log_capture.h"
#include "ringct/rctOps.h"

namespace
{
namespace ownership_test
{
namespace
{
  using cryptonote::subaddress_index;

  // Fixed keys, so that which view tags collide is known.
  crypto::secret_key scalar(const std::string &label)
  {
    crypto::ec_scalar s;
    // The hash is reduced modulo the group order, so any label gives a usable private key, and the
    // same label gives the same key on each run.
    crypto::hash_to_scalar(label.data(), label.size(), s);
    crypto::secret_key k;
    memcpy(k.data, s.data, 32);
    return k;
  }

  crypto::public_key pub_of(const crypto::secret_key &k)
  {
    crypto::public_key p;
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT; a
    // failure is recorded and the helper goes on.
    EXPECT_TRUE(crypto::secret_key_to_public_key(k, p));
    return p;
  }

  crypto::public_key scalarmult(const crypto::public_key &P, const crypto::secret_key &a)
  {
    // Plain a·P with no cofactor. The fixture needs it for subaddress payments, whose additional
    // key is built on the spend key instead of the base point.
    const rct::key r = rct::scalarmultKey(rct::pk2rct(P), rct::sk2rct(a));
    return rct::rct2pk(r);
  }

  crypto::view_tag tag_of(const crypto::key_derivation &d, size_t i)
  {
    crypto::view_tag t;
    // The tag is a single byte hashed from the derivation and the output index, so an unrelated
    // derivation matches it by chance about once in 256. That is why the tests depend on fixed
    // labels.
    crypto::derive_view_tag(d, i, t);
    return t;
  }

  // The key image x·Hp(P), composed here from the group operations: Hp maps
  // the Keccak hash of P onto the curve and multiplies by the cofactor 8.
  crypto::key_image key_image_of(const crypto::public_key &P, const crypto::secret_key &x)
  {
    const crypto::hash h = crypto::cn_fast_hash(P.data, sizeof(P.data));
    ge_p2 point;
    ge_fromfe_frombytes_vartime(&point, reinterpret_cast<const unsigned char *>(h.data));
    ge_p1p1 times8;
    ge_mul8(&times8, &point);
    ge_p3 hp;
    // ge_scalarmult reads its point in p3 form while ge_mul8 leaves a p1p1, hence the conversion
    // between the two steps.
    ge_p1p1_to_p3(&hp, &times8);
    ge_p2 image;
    ge_scalarmult(&image, x.data, &hp);
    crypto::key_image ki;
    ge_tobytes(reinterpret_cast<unsigned char *>(ki.data), &image);
    return ki;
  }

  // The software device, counting the point arithmetic that the view-tag
  // check is there to avoid.
  class counting_device : public hw::core::device_default
  {
  public:
    bool derive_public_key(const crypto::key_derivation &derivation, const size_t output_index,
                           const crypto::public_key &pub, crypto::public_key &derived_pub) override
    {
      // Count first, then forward to the software device, so results stay the same as without the
      // counter. Computing the shared derivation from a public key is not counted, just the step
      // from derivation and index to a point.
      ++point_derivations;
      return device_default::derive_public_key(derivation, output_index, pub, derived_pub);
    }
    bool derive_subaddress_public_key(const crypto::public_key &pub, const crypto::key_derivation &derivation,
                                      const size_t output_index, crypto::public_key &derived_pub) override
    {
      ++point_derivations;
      return device_default::derive_subaddress_public_key(pub, derivation, output_index, derived_pub);
    }
    // Not reset by the device itself; a test sets it to zero before each call it measures.
    int point_derivations = 0;
  };

  // A recipient address (spend D, view C) paid at output index i with
  // transaction key r and transaction public key R = r·base.
  struct payment_t
  {
    crypto::public_key out_key;
    crypto::view_tag tag;
    crypto::key_derivation derivation; // as the sender computes it
  };
  // The sender's side: the derivation is 8·r·C and the output key is Hs(derivation, i)·G + D. The
  // recipient, holding the view secret c, reaches the same derivation as 8·c·R, which is what lets
  // the lookup functions recognise the key.
  payment_t pay(const cryptonote::account_public_address &to, const crypto::secret_key &r, size_t i)
  {
    payment_t p;
    EXPECT_TRUE(crypto::generate_key_derivation(to.m_view_public_key, r, p.derivation));
    EXPECT_TRUE(crypto::derive_public_key(p.derivation, i, to.m_spend_public_key, p.out_key));
    p.tag = tag_of(p.derivation, i);
    return p;
  }

  // The hand-built transaction: the account's main address, a subaddress
  // through its additional key, a stranger, an untagged output to the main
  // address, and a main-address output whose main-key view tag mismatches but
  // whose additional key matches.
  struct fixture_t
  {
    cryptonote::account_base account, stranger;
    cryptonote::account_public_address sub;
    // Major index 0, minor index 1: the first subaddress after the main address, which is {0, 0}.
    subaddress_index sub_index{0, 1};
    crypto::secret_key r;
    crypto::public_key R;
    std::vector<crypto::public_key> additional;
    cryptonote::transaction tx;
    // Maps a public spend key to its address index. The precomputed lookup recovers a candidate
    // spend key from an output and searches for it here, so an address that is not listed would
    // not be found.
    std::unordered_map<crypto::public_key, subaddress_index> subaddresses;

    fixture_t()
    {
      // The true flag makes generate take the given key as the spend secret instead of drawing a
      // random one, which keeps the addresses and view tags the same on each run.
      account.generate(scalar("account"), true);
      stranger.generate(scalar("stranger"), true);
      hw::device &dev = hw::get_device("default");
      sub = dev.get_subaddress(account.get_keys(), sub_index);
      // The main address must be in the table too, or its own outputs would be missed by the
      // precomputed lookup.
      subaddresses[account.get_keys().m_account_address.m_spend_public_key] = {0, 0};
      subaddresses[sub.m_spend_public_key] = sub_index;

      r = scalar("tx key");
      R = pub_of(r);
      const cryptonote::account_public_address &main = account.get_keys().m_account_address;
      struct out_t
      {
        const cryptonote::account_public_address *to;
        bool via_additional;
        bool tagged;
        uint64_t amount;
      };
      // The position in this table is the output index used by all tests below. The amounts double
      // from 100 upwards, so a sum shows which outputs were counted: 2500 can be reached just as
      // 100 + 800 + 1600.
      const out_t outs[] = {
        {&main, false, true, 100},
        {&sub, true, true, 200},
        {&stranger.get_keys().m_account_address, false, true, 400},
        {&main, false, false, 800},
        {&main, true, true, 1600},
      };
      tx.version = 2;
      for (size_t i = 0; i < sizeof(outs) / sizeof(outs[0]); ++i)
      {
        const out_t &o = outs[i];
        // One additional key is made per output, even for those paid through the transaction key,
        // because the list must have as many entries as the transaction has outputs.
        const crypto::secret_key ri = scalar("additional " + std::to_string(i));
        // The additional key of a subaddress payment is ri·D, else ri·G.
        const bool to_sub = o.to == &sub;
        // A subaddress has the view key C = c·D, so the recipient's c·(ri·D) equals the sender's
        // ri·C. With ri·G the two sides would arrive at different derivations.
        additional.push_back(to_sub ? scalarmult(sub.m_spend_public_key, ri) : pub_of(ri));
        const payment_t p = pay(*o.to, o.via_additional ? ri : r, i);
        cryptonote::tx_out out;
        // The tag is computed for each output, but the tagged flag decides whether it is stored,
        // so output 3 carries the bare key.
        cryptonote::set_tx_out(o.amount, p.out_key, o.tagged, p.tag, out);
        tx.vout.push_back(out);
      }
    }

    crypto::key_derivation main_derivation() const
    {
      crypto::key_derivation d;
      // The recipient's half of the exchange: the public transaction key with the view secret,
      // where pay() used the secret transaction key with the public view key.
      EXPECT_TRUE(crypto::generate_key_derivation(R, account.get_keys().m_view_secret_key, d));
      return d;
    }
    std::vector<crypto::key_derivation> additional_derivations() const
    {
      std::vector<crypto::key_derivation> v;
      // Order matters: entry i belongs to output i, and callers index the result by output number.
      for (const crypto::public_key &k : additional)
      {
        crypto::key_derivation d;
        EXPECT_TRUE(crypto::generate_key_derivation(k, account.get_keys().m_view_secret_key, d));
        v.push_back(d);
      }
      return v;
    }
    crypto::public_key out_key(size_t i) const
    {
      crypto::public_key k;
      EXPECT_TRUE(cryptonote::get_output_public_key(tx.vout[i], k));
      return k;
    }
  };
}

// Guards the fixture's own assumption. Outputs 1 and 4 are paid through additional keys, and later
// tests count on the main derivation failing their view tags. If a changed label made a one-byte
// tag collide, this test would fail first and explain wrong counts elsewhere.
TEST(ownership, fixture_main_view_tags_mismatch_where_the_additional_key_pays)
{
  const fixture_t f;
  const crypto::key_derivation main = f.main_derivation();
  for (size_t i : {1u, 4u})
  {
    const boost::optional<crypto::view_tag> tag = cryptonote::get_output_view_tag(f.tx.vout[i]);
    ASSERT_TRUE(tag);
    EXPECT_FALSE(tag_of(main, i) == *tag) << i;
    EXPECT_FALSE(cryptonote::out_can_be_to_acc(tag, main, i));
    EXPECT_TRUE(cryptonote::out_can_be_to_acc(tag, f.additional_derivations()[i], i, &hw::get_device("default")));
  }
  EXPECT_FALSE(cryptonote::get_output_view_tag(f.tx.vout[3]));
  // A missing tag cannot rule an output out, so the answer is true and the full key comparison has
  // to decide.
  EXPECT_TRUE(cryptonote::out_can_be_to_acc(boost::none, main, 3));
}

TEST(ownership, main_address_outputs_are_found_by_key_and_view_tag)
{
  const fixture_t f;
  std::vector<size_t> outs = {99}; // appended to, not cleared
  uint64_t amount = 0;
  ASSERT_TRUE(cryptonote::lookup_acc_outs(f.account.get_keys(), f.tx, f.R, f.additional, outs, amount));
  // Outputs 0 and 3 match through the main derivation and 4 through its additional key. Output 1
  // belongs to the same account but is absent, since this lookup compares with the main spend key
  // alone.
  EXPECT_EQ((std::vector<size_t>{99, 0, 3, 4}), outs);
  EXPECT_EQ(100u + 800u + 1600u, amount);

  // Without additional keys only the main derivation is tried.
  outs.clear();
  ASSERT_TRUE(cryptonote::lookup_acc_outs(f.account.get_keys(), f.tx, f.R, {}, outs, amount));
  // Output 4 drops out because the key that pays it was not passed in.
  EXPECT_EQ((std::vector<size_t>{0, 3}), outs);

  outs.clear();
  ASSERT_TRUE(cryptonote::lookup_acc_outs(f.stranger.get_keys(), f.tx, f.R, f.additional, outs, amount));
  EXPECT_EQ((std::vector<size_t>{2}), outs);
  // The variable still held the account's earlier sum, so the exact 400 shows that the amount is
  // set afresh by each lookup, unlike the appended index list.
  EXPECT_EQ(400u, amount);

  // A wrong tag hides an output that the key alone would match.
  cryptonote::transaction wrong = f.tx;
  // Flipping one bit guarantees a different tag. The one-time key is left as it was, so a lookup
  // that ignored tags would still find output 0.
  boost::get<cryptonote::txout_to_tagged_key>(wrong.vout[0].target).view_tag.data ^= 1;
  outs.clear();
  ASSERT_TRUE(cryptonote::lookup_acc_outs(f.account.get_keys(), wrong, f.R, {}, outs, amount));
  // Output 3 survives because it has no tag to mismatch.
  EXPECT_EQ((std::vector<size_t>{3}), outs);
}

TEST(ownership, short_lookup_takes_the_keys_from_extra)
{
  // Not const, unlike in the other tests, because the keys are written into the transaction's
  // extra field halfway through.
  fixture_t f;
  std::vector<size_t> outs = {7};
  uint64_t amount = 5;
  // With no transaction key to read, the call fails before it touches its results: the 7 and the 5
  // placed there beforehand must still be present.
  EXPECT_FALSE(cryptonote::lookup_acc_outs(f.account.get_keys(), f.tx, outs, amount)); // no key in extra
  EXPECT_EQ((std::vector<size_t>{7}), outs);
  EXPECT_EQ(5u, amount);

  ASSERT_TRUE(cryptonote::add_tx_pub_key_to_extra(f.tx, f.R));
  ASSERT_TRUE(cryptonote::add_additional_tx_pub_keys_to_extra(f.tx.extra, f.additional));
  outs.clear();
  ASSERT_TRUE(cryptonote::lookup_acc_outs(f.account.get_keys(), f.tx, outs, amount));
  // The same outputs as the long form finds when it is given both kinds of key.
  EXPECT_EQ((std::vector<size_t>{0, 3, 4}), outs);
}

TEST(ownership, lookup_refuses_a_wrong_number_of_additional_keys_before_testing_outputs)
{
  log_capture::scope logs;
  const fixture_t f;
  std::vector<size_t> outs;
  uint64_t amount = 0;
  // Two keys for five outputs: neither empty nor one per output, so the lookup rejects the list as
  // a whole.
  const std::vector<crypto::public_key> two(f.additional.begin(), f.additional.begin() + 2);
  EXPECT_FALSE(cryptonote::lookup_acc_outs(f.account.get_keys(), f.tx, f.R, two, outs, amount));
  EXPECT_TRUE(logs.saw("cn", "wrong number of additional pubkeys"));
  EXPECT_TRUE(outs.empty());

  // Past the additional keys, after the main key did not match.
  EXPECT_FALSE(cryptonote::is_out_to_acc(f.account.get_keys(), f.out_key(2), f.R, two, 2,
                                         cryptonote::get_output_view_tag(f.tx.vout[2])));
  EXPECT_TRUE(logs.saw("cn", "wrong number of additional tx pubkeys"));
  // The same short list does no harm here: output 0 matches the main key, and the additional keys
  // are not consulted.
  EXPECT_TRUE(cryptonote::is_out_to_acc(f.account.get_keys(), f.out_key(0), f.R, two, 0,
                                        cryptonote::get_output_view_tag(f.tx.vout[0])));
}

TEST(ownership, subaddress_outputs_are_found_with_the_derivation_that_matched)
{
  const fixture_t f;
  const crypto::key_derivation main = f.main_derivation();
  const std::vector<crypto::key_derivation> additional = f.additional_derivations();
  hw::device &dev = hw::get_device("default");
  struct case_t
  {
    size_t index;
    bool found;
    subaddress_index sub;
    bool via_additional;
  };
  // Expected result per output: whether it is found, at which address index, and whether the
  // additional derivation matched. Output 1 is now found as {0, 1}, since this form searches the
  // whole subaddress table.
  const case_t cases[] = {
    {0, true, {0, 0}, false}, {1, true, {0, 1}, true}, {2, false, {}, false},
    {3, true, {0, 0}, false}, {4, true, {0, 0}, true},
  };
  for (const case_t &c : cases)
  {
    const auto info = cryptonote::is_out_to_acc_precomp(f.subaddresses, f.out_key(c.index), main, additional, c.index,
                                                        dev, cryptonote::get_output_view_tag(f.tx.vout[c.index]));
    ASSERT_EQ(c.found, bool(info)) << c.index;
    if (!info)
      continue;
    EXPECT_EQ(c.sub, info->index) << c.index;
    // The returned derivation has to be the one that matched, because the output's secret key is
    // later derived from it. The main derivation for output 4 would give a key that does not open
    // it.
    EXPECT_EQ(c.via_additional ? additional[c.index] : main, info->derivation) << c.index;
  }
  log_capture::scope logs;
  // Two derivations again leave index 2 out of range once the main derivation has failed on the
  // stranger's output.
  EXPECT_FALSE(cryptonote::is_out_to_acc_precomp(f.subaddresses, f.out_key(2), main,
                                                 std::vector<crypto::key_derivation>(2), 2, dev));
  EXPECT_TRUE(logs.saw("cn", "wrong number of additional derivations"));
}

TEST(ownership, key_images_of_owned_outputs_match_their_one_time_keys)
{
  log_capture::scope logs;
  const fixture_t f;
  hw::device &dev = hw::get_device("default");
  const crypto::key_derivation main = f.main_derivation();
  const std::vector<crypto::key_derivation> additional = f.additional_derivations();
  std::vector<crypto::key_image> images;
  for (size_t i : {0u, 1u, 3u, 4u})
  {
    cryptonote::keypair kp;
    crypto::key_image ki;
    // The helper finds the matching derivation itself, so the loop passes main-key and
    // additional-key outputs in the same way.
    ASSERT_TRUE(cryptonote::generate_key_image_helper(f.account.get_keys(), f.subaddresses, f.out_key(i), f.R,
                                                      f.additional, i, kp, ki, dev))
      << i;
    EXPECT_EQ(f.out_key(i), kp.pub);
    // Ties the two halves together: the secret must generate the output's public key, or the owner
    // could not sign for it.
    EXPECT_EQ(kp.pub, pub_of(kp.sec));
    EXPECT_EQ(key_image_of(kp.pub, kp.sec), ki) << i;
    // Outputs to the main address: x = Hs(derivation, i) + spend key, with the
    // derivation that paid them.
    if (i != 1)
    {
      crypto::secret_key x;
      crypto::derive_secret_key(i == 4 ? additional[i] : main, i, f.account.get_keys().m_spend_secret_key, x);
      EXPECT_TRUE(x == kp.sec) << i;
    }
    images.push_back(ki);
  }
  // The network treats a repeated key image as a double spend, so outputs that shared one could
  // not all be spent. The four images give six pairs.
  for (size_t a = 0; a < images.size(); ++a)
    for (size_t b = a + 1; b < images.size(); ++b)
      EXPECT_NE(images[a], images[b]);
  cryptonote::keypair kp;
  crypto::key_image ki;
  EXPECT_FALSE(cryptonote::generate_key_image_helper(f.account.get_keys(), f.subaddresses, f.out_key(2), f.R,
                                                     f.additional, 2, kp, ki, dev));
  EXPECT_TRUE(logs.saw("cn", "key image helper: given output pubkey doesn't seem to belong to this address"));

  // A transaction key that is no point: the main derivation becomes the
  // identity and the additional keys still find their outputs.
  crypto::public_key bad;
  memset(bad.data, 0xff, 32);
  // Output 1 is the one to ask for here, since it is paid through its additional key and does not
  // need the main derivation.
  ASSERT_TRUE(cryptonote::generate_key_image_helper(f.account.get_keys(), f.subaddresses, f.out_key(1), bad,
                                                    f.additional, 1, kp, ki, dev));
  EXPECT_EQ(f.out_key(1), kp.pub);
}

TEST(ownership, view_only_and_multisig_accounts_get_their_key_pairs)
{
  const fixture_t f;
  hw::device &dev = hw::get_device("default");
  cryptonote::account_base view_only;
  // Such an account knows the view secret and the public address but holds no spend secret.
  view_only.create_from_viewkey(f.account.get_keys().m_account_address, f.account.get_keys().m_view_secret_key);
  cryptonote::keypair kp;
  crypto::key_image ki;
  ASSERT_TRUE(cryptonote::generate_key_image_helper_precomp(view_only.get_keys(), f.out_key(0), f.main_derivation(),
                                                            0, {0, 0}, kp, ki, dev));
  EXPECT_EQ(f.out_key(0), kp.pub);
  // Without a spend secret there is nothing to derive from, so the secret half stays a
  // default-constructed key while the public half is still the output key.
  EXPECT_TRUE(kp.sec == crypto::secret_key());

  // Multisig keys k1, k2 with the public spend key (k1 + k2)·G.
  const crypto::secret_key k1 = scalar("k1"), k2 = scalar("k2");
  crypto::secret_key sum;
  // Addition modulo the group order, so sum·G equals k1·G + k2·G, the public spend key handed to
  // make_multisig.
  sc_add(sum.data, k1.data, k2.data);
  cryptonote::account_base ms;
  // The spend secret passed here, "ms spend", is unrelated to the public spend key. A helper that
  // used it instead of the multisig keys would get a pair that does not match the output.
  ASSERT_TRUE(ms.make_multisig(scalar("ms view"), scalar("ms spend"), pub_of(sum), {k1, k2}));
  // Paid with the fixture's transaction key, so f.R serves as the transaction public key when the
  // recipient derives below.
  const payment_t p = pay(ms.get_keys().m_account_address, f.r, 0);
  crypto::key_derivation d;
  ASSERT_TRUE(crypto::generate_key_derivation(f.R, ms.get_keys().m_view_secret_key, d));
  ASSERT_TRUE(cryptonote::generate_key_image_helper_precomp(ms.get_keys(), p.out_key, d, 0, {0, 0}, kp, ki, dev));
  crypto::secret_key expected_sec;
  // Derived from the sum of both multisig keys, which is what the helper has to add up by itself.
  crypto::derive_secret_key(d, 0, sum, expected_sec);
  EXPECT_TRUE(expected_sec == kp.sec);
  EXPECT_EQ(p.out_key, kp.pub);
}

TEST(ownership, output_keys_of_targets_without_one_fail)
{
  log_capture::scope logs;
  cryptonote::tx_out out;
  out.target = cryptonote::txout_to_script{};
  crypto::public_key k;
  EXPECT_FALSE(cryptonote::get_output_public_key(out, k));
  // The message ends in the mangled type name of the Itanium C++ ABI, where 10 and 15 are the
  // lengths of the two names that follow them.
  EXPECT_TRUE(logs.saw("cn", "Unexpected output target type found: N10cryptonote15txout_to_scriptE"));
  // Asking for a view tag gives an empty result here, whereas asking for the key reports failure.
  EXPECT_FALSE(cryptonote::get_output_view_tag(out));
}

TEST(ownership, passphrase_shift_is_undone_and_short_hash_text_is_twenty_characters)
{
  const crypto::secret_key k = scalar("seed");
  for (const char *p : {"", "correct horse", "\xe2\x82\xac"})
  {
    // strlen counts bytes, not characters, so the last passphrase is three bytes long.
    const larch::wipeable_string pass(p, strlen(p));
    const crypto::secret_key enc = cryptonote::encrypt_key_with_passphrase(k, pass);
    EXPECT_FALSE(enc == k) << p; // even the empty passphrase changes the key
    EXPECT_TRUE(cryptonote::decrypt_key_with_passphrase(enc, pass) == k) << p;
  }
  EXPECT_EQ("00000000....00000000", cryptonote::short_hash_str(crypto::null_hash));
  crypto::hash h;
  for (size_t i = 0; i < 32; ++i)
    h.data[i] = static_cast<unsigned char>(i);
  // The first four and last four bytes, 0 to 3 and 28 to 31, as eight hex digits each with four
  // dots between: 8 + 4 + 8 = 20 characters.
  EXPECT_EQ("00010203....1c1d1e1f", cryptonote::short_hash_str(h));
}

TEST(ownership, add_public_key_adds_points_and_names_the_one_that_fails)
{
  const crypto::secret_key a = scalar("a"), b = scalar("b");
  crypto::secret_key ab;
  // Scalars and points must agree: (a + b)·G is the same point as a·G + b·G.
  sc_add(ab.data, a.data, b.data);
  crypto::public_key sum;
  cryptonote::add_public_key(sum, pub_of(a), pub_of(b));
  EXPECT_EQ(pub_of(ab), sum);
  crypto::public_key bad;
  memset(bad.data, 0xff, 32);
  struct case_t
  {
    crypto::public_key A, B;
    const char *message;
  };
  // The message differs with the argument that fails to decode, 96 for the second point and 97 for
  // the first, so a caller can tell them apart.
  const case_t cases[] = {{pub_of(a), bad, "ge_frombytes_vartime failed at 96"},
                          {bad, pub_of(b), "ge_frombytes_vartime failed at 97"}};
  for (const case_t &c : cases)
  {
    try
    {
      cryptonote::add_public_key(sum, c.A, c.B);
      // Reached when nothing was thrown; without it a call that accepted the bad point would pass
      // unnoticed.
      ADD_FAILURE() << c.message;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(c.message, e.what());
    }
  }
}

TEST(ownership, a_mismatching_view_tag_skips_the_point_arithmetic)
{
  const fixture_t f;
  counting_device dev;
  cryptonote::account_keys keys = f.account.get_keys();
  // is_out_to_acc takes its device from the account keys, so a copy of the keys is pointed at the
  // counter and the const fixture is left alone.
  keys.set_device(dev);
  cryptonote::transaction wrong = f.tx;
  boost::get<cryptonote::txout_to_tagged_key>(wrong.vout[0].target).view_tag.data ^= 1;
  const std::vector<crypto::public_key> none;

  struct case_t
  {
    const char *name;
    const cryptonote::transaction *tx;
    size_t index;
    bool with_additional;
    bool owned;
    int point_derivations;
  };
  // The last column is the number of derivations allowed. In the last row the main tag mismatches
  // at no cost and the additional key's tag matches, which gives one derivation instead of two.
  const case_t cases[] = {
    {"right tag", &f.tx, 0, false, true, 1},
    {"wrong tag", &wrong, 0, false, false, 0},
    {"no tag: key alone", &f.tx, 3, false, true, 1},
    // Main tag mismatches, the additional key's tag matches: one derivation,
    // against the main spend key, which the subaddress payment does not give.
    {"subaddress via additional key", &f.tx, 1, true, false, 1},
    {"main address via additional key", &f.tx, 4, true, true, 1},
  };
  for (const case_t &c : cases)
  {
    // Each row starts from zero, so its count does not include the rows before it.
    dev.point_derivations = 0;
    crypto::public_key key;
    ASSERT_TRUE(cryptonote::get_output_public_key(c.tx->vout[c.index], key));
    EXPECT_EQ(c.owned, cryptonote::is_out_to_acc(keys, key, f.R, c.with_additional ? f.additional : none, c.index,
                                                 cryptonote::get_output_view_tag(c.tx->vout[c.index])))
      << c.name;
    EXPECT_EQ(c.point_derivations, dev.point_derivations) << c.name;
  }

  // The precomputed form: the subaddress output costs one derivation too.
  dev.point_derivations = 0;
  const auto info = cryptonote::is_out_to_acc_precomp(f.subaddresses, f.out_key(1), f.main_derivation(),
                                                      f.additional_derivations(), 1, dev,
                                                      cryptonote::get_output_view_tag(f.tx.vout[1]));
  ASSERT_TRUE(info);
  EXPECT_EQ(f.sub_index, info->index);
  EXPECT_EQ(1, dev.point_derivations);
  dev.point_derivations = 0;
  // The key is still the account's own and just the tag is wrong, so a count of zero shows that
  // the tag was tested before any point work.
  EXPECT_FALSE(cryptonote::is_out_to_acc_precomp(f.subaddresses, f.out_key(0), f.main_derivation(), {}, 0, dev,
                                                 cryptonote::get_output_view_tag(wrong.vout[0])));
  EXPECT_EQ(0, dev.point_derivations);
}
}  // namespace ownership_test
}
