/*
 * Checks the software device's share in building a transaction: the transaction key, one-time
 * output keys, encoded amounts, transfer proofs, the prefix hash and the MLSAG and CLSAG signing
 * steps. What the device makes for the sender is checked from the other end, where scan plays the
 * receiving wallet through the crypto layer, or by equations on scalars and points. fixture_t
 * gives the output tests a device, two accounts and one transaction key pair, all keys drawn from
 * a fixed seed. Tests of refused input also check that the caller's values stay as they were and
 * what is logged.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/keccak.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/tx_entries.h"
#include "device/device_default.hpp"
#include "device_test_util.h"

namespace
{
namespace device_tx_test
{
using key_test::to_hex;

namespace
{
  const uint64_t seed = 0x5eed0118;

  // What the receiving wallet computes for one output, with the crypto layer
  // directly (not through the device under test).
  struct scan_t
  {
    crypto::key_derivation derivation;
    crypto::public_key spend_key; // the (sub)address spend key the output pays
    crypto::view_tag tag;
    // A scalar hashed from the derivation and the output index. Sender and receiver both reach it,
    // and the amount is encoded under it.
    crypto::ec_scalar amount_key;
  };
  // Works back from the output: the derivation is 8·a·R, and taking Hs(derivation, index)·G off
  // the one-time key leaves a spend key. The function does not know which address was paid, so the
  // caller compares that spend key with the expected one. The index must be the sender's, or all
  // the values except the derivation come out different.
  scan_t scan(const crypto::public_key &tx_pub, const crypto::secret_key &view_secret,
              const crypto::public_key &one_time_key, size_t index)
  {
    scan_t s;
    EXPECT_TRUE(crypto::generate_key_derivation(tx_pub, view_secret, s.derivation));
    EXPECT_TRUE(crypto::derive_subaddress_public_key(one_time_key, s.derivation, index, s.spend_key));
    crypto::derive_view_tag(s.derivation, index, s.tag);
    crypto::derivation_to_scalar(s.derivation, index, s.amount_key);
    return s;
  }

  struct fixture_t
  {
    hw::core::device_default dev;
    rct_test::scalar_source src{seed};
    cryptonote::account_keys sender, receiver;
    crypto::secret_key r;
    crypto::public_key R;

    // The order of the draws is fixed: two secrets for the sender, two for the receiver, then r.
    // Tests that take more from src start with the sixth scalar.
    fixture_t()
    {
      device_test::make_account(sender, src);
      device_test::make_account(receiver, src);
      r = device_test::secret_from(src);
      R = device_test::public_of(r);
    }

    cryptonote::tx_destination_entry to(const cryptonote::account_public_address &addr, bool is_subaddress)
    {
      cryptonote::tx_destination_entry d;
      d.addr = addr;
      d.is_subaddress = is_subaddress;
      // A filler: no test here reads this amount back, and the test of encoded amounts brings its
      // own value.
      d.amount = 1000;
      return d;
    }
  };
}

TEST(device_tx, open_tx_draws_a_fresh_transaction_key)
{
  hw::core::device_default dev;
  crypto::secret_key a, b;
  // Two keys are opened on the same device, so a key kept from the first call would show as an
  // equal pair.
  ASSERT_TRUE(dev.open_tx(a));
  ASSERT_TRUE(dev.open_tx(b));
  // sc_check returns 0 for a scalar below the group order. A zero key would pass that test, hence
  // the separate check that it is not zero.
  EXPECT_EQ(sc_check(reinterpret_cast<const unsigned char *>(a.data)), 0);
  EXPECT_NE(sc_isnonzero(reinterpret_cast<const unsigned char *>(a.data)), 0);
  EXPECT_NE(to_hex(a), to_hex(b));
}

TEST(device_tx, outputs_are_recognised_by_the_receiver)
{
  fixture_t f;
  const cryptonote::subaddress_index sub_index{2, 7};
  const cryptonote::account_public_address sub = f.dev.get_subaddress(f.receiver, sub_index);
  const cryptonote::account_public_address &main = f.receiver.m_account_address;
  // An index other than 0 shows that the position really enters the derivation and selects the
  // additional key.
  const size_t index = 3;
  // The additional keys of outputs 0 to 3; only entry `index` is used.
  std::vector<crypto::secret_key> additional_secrets;
  for (size_t i = 0; i <= index; ++i)
    additional_secrets.push_back(device_test::secret_from(f.src));
  const crypto::secret_key &s = additional_secrets[index];

  // With a single subaddress destination and no additional keys the sender
  // publishes R = r·D instead of r·G.
  const crypto::public_key R_sub = rct::rct2pk(rct::scalarmultKey(rct::pk2rct(sub.m_spend_public_key), rct::sk2rct(f.r)));

  struct case_t
  {
    const char *what;
    cryptonote::account_public_address addr;
    bool is_subaddress, need_additional;
    crypto::public_key tx_pub;
    crypto::public_key expected_additional; // checked when need_additional
    // Additional keys are published for both kinds of address, but only a subaddress is paid
    // through its own. For a main address the shared secret still comes from r, so the receiver
    // scans with R.
    bool receiver_uses_additional;          // else it scans with tx_pub
  } cases[] = {
      {"main address", main, false, false, f.R, {}, false},
      {"main address with additional keys", main, false, true, f.R, device_test::public_of(s), false},
      {"subaddress with additional keys", sub, true, true, f.R,
       rct::rct2pk(rct::scalarmultKey(rct::pk2rct(sub.m_spend_public_key), rct::sk2rct(s))), true},
      {"subaddress alone", sub, true, false, R_sub, {}, false},
  };

  for (const case_t &c : cases)
  {
    std::vector<crypto::public_key> additional_pubs;
    std::vector<rct::key> amount_keys;
    crypto::public_key one_time_key;
    crypto::view_tag tag;
    // The arguments ask for a version 2 transaction, no change address and a view tag.
    ASSERT_TRUE(f.dev.generate_output_ephemeral_keys(2, f.sender, c.tx_pub, f.r, f.to(c.addr, c.is_subaddress),
                                                     boost::none, index, c.need_additional, additional_secrets,
                                                     additional_pubs, amount_keys, one_time_key, true, tag))
        << c.what;
    // The call appends to the caller's vectors: one public key if additional keys are needed,
    // otherwise none, and one amount key in either case.
    ASSERT_EQ(additional_pubs.size(), c.need_additional ? 1u : 0u) << c.what;
    if (c.need_additional)
    {
      EXPECT_EQ(to_hex(additional_pubs[0]), to_hex(c.expected_additional)) << c.what;
    }
    ASSERT_EQ(amount_keys.size(), 1u) << c.what;

    // With an additional key s the published point is s·D, and a·(s·D) equals s·(a·D), the
    // sender's side of the same secret.
    const crypto::public_key &scan_key = c.receiver_uses_additional ? additional_pubs[0] : c.tx_pub;
    const scan_t got = scan(scan_key, f.receiver.m_view_secret_key, one_time_key, index);
    // Getting the address's own spend key back proves that the output pays this address and no
    // other.
    EXPECT_EQ(to_hex(got.spend_key), to_hex(c.addr.m_spend_public_key)) << c.what;
    EXPECT_EQ(got.tag.data, tag.data) << c.what;
    EXPECT_EQ(to_hex(got.amount_key), to_hex(amount_keys[0])) << c.what;

    // And the receiver can spend it: its one-time secret opens the key.
    crypto::secret_key spend = f.receiver.m_spend_secret_key;
    // The subaddress spend key is D = B + m·G, so its secret is b + m. For the main address b
    // alone is enough.
    if (c.is_subaddress)
    {
      const crypto::secret_key m = f.dev.get_subaddress_secret_key(f.receiver.m_view_secret_key, sub_index);
      sc_add(spend.data, spend.data, m.data);
    }
    crypto::secret_key one_time_secret;
    // The one-time secret is Hs(derivation, index) + spend, and its public key must be the
    // one-time key itself. This is stronger than recognising the output, since it needs the spend
    // secret.
    crypto::derive_secret_key(got.derivation, index, spend, one_time_secret);
    EXPECT_EQ(to_hex(device_test::public_of(one_time_secret)), to_hex(one_time_key)) << c.what;
  }
}

TEST(device_tx, amounts_sent_through_the_device_open_for_the_receiver)
{
  fixture_t f;
  std::vector<crypto::public_key> additional_pubs;
  std::vector<rct::key> amount_keys;
  crypto::public_key one_time_key;
  crypto::view_tag tag;
  const size_t index = 1;
  ASSERT_TRUE(f.dev.generate_output_ephemeral_keys(2, f.sender, f.R, f.r, f.to(f.receiver.m_account_address, false),
                                                   boost::none, index, false, {}, additional_pubs, amount_keys,
                                                   one_time_key, true, tag));
  ASSERT_EQ(amount_keys.size(), 1u);
  const rct::key &sender_secret = amount_keys[0];
  const scan_t got = scan(f.R, f.receiver.m_view_secret_key, one_time_key, index);
  rct::key receiver_secret;
  // The two sides hold the same 32 bytes in different types, ec_scalar and rct::key, hence the
  // copy.
  memcpy(receiver_secret.bytes, &got.amount_key, sizeof(receiver_secret.bytes));
  // Stops the test here if the secrets differ, because decoding below would then fail for a reason
  // that has nothing to do with the encoding.
  ASSERT_EQ(sender_secret, receiver_secret);

  const rct::cvn_amount amount = 123456789012ull;
  // The long form carries a random mask next to the amount; the compact form carries the amount
  // alone.
  for (const bool compact : {true, false})
  {
    // The compact form sends no mask: both ends derive it from the secret.
    const rct::key mask = compact ? f.dev.genCommitmentMask(sender_secret) : f.src.scalar();
    if (compact)
    {
      EXPECT_EQ(mask, rct::genCommitmentMask(sender_secret));
    }
    // The commitment is made from the plain values before encoding, because ecdhEncode overwrites
    // the tuple in place.
    const rct::key C = rct::commit(amount, mask);

    rct::ecdhTuple t{mask, rct::d2h(amount)};
    ASSERT_TRUE(f.dev.ecdhEncode(t, sender_secret, compact));
    rct::ecdhTuple reference{mask, rct::d2h(amount)};
    rct::ecdhEncode(reference, sender_secret, compact);
    EXPECT_EQ(t.mask, reference.mask) << "compact " << compact;
    EXPECT_EQ(t.amount, reference.amount) << "compact " << compact;
    // Agreement with the reference would not show that anything was hidden, so the encoded amount
    // must also differ from the plain one.
    EXPECT_NE(rct::key_to_amount(t.amount), amount) << "compact " << compact;

    // Decodes in place with the receiver's copy of the secret. In the compact case the mask has to
    // be worked out anew from that secret.
    ASSERT_TRUE(f.dev.ecdhDecode(t, receiver_secret, compact));
    EXPECT_EQ(rct::key_to_amount(t.amount), amount) << "compact " << compact;
    EXPECT_EQ(t.mask, mask) << "compact " << compact;
    // This is the check a wallet relies on: the decoded amount and mask must open the commitment
    // on the chain, or the output could not be spent later.
    EXPECT_EQ(rct::commit(rct::key_to_amount(t.amount), t.mask), C) << "compact " << compact;
  }
}

// The proof shows that one secret r lies behind both R and D = r·A without giving r away. For a
// subaddress R is built on B instead of G, so signer and verifier must both be given B.
TEST(device_tx, transaction_proofs_verify_for_both_kinds_of_receiver)
{
  fixture_t f;
  const crypto::hash prefix_hash = {{0x11, 0x22, 0x33}};
  const cryptonote::account_public_address sub = f.dev.get_subaddress(f.receiver, {0, 4});
  struct case_t
  {
    const char *what;
    cryptonote::account_public_address addr;
    bool is_subaddress;
  } cases[] = {{"main address", f.receiver.m_account_address, false}, {"subaddress", sub, true}};
  for (const case_t &c : cases)
  {
    // R = r·G for a main address and r·B for a subaddress; D = r·A.
    const crypto::public_key R =
        c.is_subaddress ? rct::rct2pk(rct::scalarmultKey(rct::pk2rct(c.addr.m_spend_public_key), rct::sk2rct(f.r)))
                        : f.R;
    const crypto::public_key D =
        rct::rct2pk(rct::scalarmultKey(rct::pk2rct(c.addr.m_view_public_key), rct::sk2rct(f.r)));
    const boost::optional<crypto::public_key> B =
        c.is_subaddress ? boost::optional<crypto::public_key>(c.addr.m_spend_public_key) : boost::none;
    crypto::signature sig;
    f.dev.generate_tx_proof(prefix_hash, R, c.addr.m_view_public_key, B, D, f.r, sig);
    // The signer takes B as an optional and the verifier takes it as a pointer, null for a main
    // address. Both must agree on whether B is there, since it decides the base point of R.
    const crypto::public_key *Bp = c.is_subaddress ? &c.addr.m_spend_public_key : nullptr;
    EXPECT_TRUE(crypto::check_tx_proof(prefix_hash, R, c.addr.m_view_public_key, Bp, D, sig, 2)) << c.what;
    // The proof is bound to the shared secret it states.
    const crypto::public_key wrong_D = f.R;
    // The wrong D is a valid curve point, so the refusal must come from the proof's equation and
    // not from a failed decoding.
    EXPECT_FALSE(crypto::check_tx_proof(prefix_hash, R, c.addr.m_view_public_key, Bp, wrong_D, sig, 2)) << c.what;
  }
}

TEST(device_tx, prefix_hash_is_keccak_of_the_prefix_bytes)
{
  hw::core::device_default dev;
  rct_test::scalar_source src(seed + 3);
  const crypto::public_key K = device_test::public_of(device_test::secret_from(src));

  cryptonote::transaction_prefix empty;
  cryptonote::transaction_prefix full;
  full.version = 2;
  // 300 takes two bytes as a varint: the low seven bits 0x2c with the continuation bit give 0xac,
  // and the remaining 2 gives 0x02.
  full.unlock_time = 300;
  // In the hand-written bytes this input is 0xff, the tag of a generating input, followed by the
  // height 5; the 0x01 before it counts the inputs.
  cryptonote::txin_gen gen;
  gen.height = 5;
  full.vin.push_back(gen);
  cryptonote::tx_out out;
  out.amount = 0;
  // The output is written as its amount 0, the tag 0x02 for a plain key target and the 32 key
  // bytes. There is no view tag in this form.
  cryptonote::txout_to_key target;
  target.key = K;
  out.target = target;
  full.vout.push_back(out);
  full.extra = {0x01, 0x02};

  // The binary form written out by hand: version, unlock time, the inputs,
  // the outputs (tagged variants) and the extra bytes, each counted.
  std::string full_bytes = std::string("\x02\xac\x02", 3) + std::string("\x01\xff\x05", 3) +
                           std::string("\x01\x00\x02", 3) + std::string(reinterpret_cast<const char *>(K.data), 32) +
                           std::string("\x02\x01\x02", 3);
  struct case_t
  {
    const char *what;
    const cryptonote::transaction_prefix *prefix;
    // The strings are built with explicit lengths because they contain zero bytes, at which a
    // plain literal would end. The default prefix is version 1, unlock time 0 and three empty
    // counts: five bytes.
    std::string bytes;
  } cases[] = {
      {"default prefix", &empty, std::string("\x01\x00\x00\x00\x00", 5)},
      {"version 2 with an input, an output and extra", &full, full_bytes},
  };
  for (const case_t &c : cases)
  {
    crypto::hash expected;
    keccak(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), reinterpret_cast<uint8_t *>(expected.data), 32);
    crypto::hash h{};
    dev.get_transaction_prefix_hash(*c.prefix, h);
    EXPECT_EQ(to_hex(h), to_hex(expected)) << c.what;
  }
}

// When the destination is the change address, the sender knows the view secret a and can derive
// from a·R instead of r·A. Both give the same point, so an ordinary scan with the sender's account
// must find the output.
TEST(device_tx, change_is_derived_from_the_senders_view_key)
{
  fixture_t f;
  const cryptonote::account_public_address &own = f.sender.m_account_address;
  std::vector<crypto::public_key> additional_pubs;
  std::vector<rct::key> amount_keys;
  crypto::public_key one_time_key;
  crypto::view_tag tag;
  // The same address is passed as destination and as change, which is what selects the change
  // derivation.
  ASSERT_TRUE(f.dev.generate_output_ephemeral_keys(2, f.sender, f.R, f.r, f.to(own, false), own, 0, false, {},
                                                   additional_pubs, amount_keys, one_time_key, true, tag));
  // The sender's own scan: derivation from R and its view secret key.
  const scan_t got = scan(f.R, f.sender.m_view_secret_key, one_time_key, 0);
  EXPECT_EQ(to_hex(got.spend_key), to_hex(own.m_spend_public_key));
  EXPECT_EQ(got.tag.data, tag.data);

  // A change address that differs from the destination changes nothing.
  std::vector<rct::key> amount_keys2;
  crypto::public_key to_receiver;
  // Here the two addresses differ, so the derivation must use the receiver's view key. With the
  // sender's own view secret the receiver could never find the output.
  ASSERT_TRUE(f.dev.generate_output_ephemeral_keys(2, f.sender, f.R, f.r, f.to(f.receiver.m_account_address, false),
                                                   own, 0, false, {}, additional_pubs, amount_keys2, to_receiver,
                                                   true, tag));
  EXPECT_EQ(to_hex(scan(f.R, f.receiver.m_view_secret_key, to_receiver, 0).spend_key),
            to_hex(f.receiver.m_account_address.m_spend_public_key));
}

TEST(device_tx, version_one_and_untagged_outputs_skip_their_extras)
{
  fixture_t f;
  std::vector<crypto::public_key> additional_pubs;
  std::vector<rct::key> amount_keys;
  crypto::public_key one_time_key;
  crypto::view_tag tag{0x5a};
  // Version 1 amounts are not hidden, so no amount key is made. With view tags switched off the
  // caller's tag is left alone, which the preset 0x5a makes visible.
  ASSERT_TRUE(f.dev.generate_output_ephemeral_keys(1, f.sender, f.R, f.r, f.to(f.receiver.m_account_address, false),
                                                   boost::none, 0, false, {}, additional_pubs, amount_keys,
                                                   one_time_key, false, tag));
  EXPECT_TRUE(amount_keys.empty());
  EXPECT_EQ(tag.data, 0x5a);
}

TEST(device_tx, output_key_failures_log_public_values_only)
{
  fixture_t f;
  cryptonote::account_public_address bad_view = f.receiver.m_account_address;
  bad_view.m_view_public_key = device_test::undecodable_pub();
  cryptonote::account_public_address bad_spend = f.receiver.m_account_address;
  bad_spend.m_spend_public_key = device_test::undecodable_pub();
  // The log writes public keys as hex in angle brackets, so the expected messages are put together
  // from the same form.
  const std::string bad_hex = "<" + to_hex(device_test::undecodable_pub()) + ">";
  // A single additional key: it serves output 0, while index 1 in the last case runs past the end
  // of the list.
  const std::vector<crypto::secret_key> one_additional{device_test::secret_from(f.src)};

  struct case_t
  {
    const char *what;
    cryptonote::account_public_address addr;
    // Set in the second case only, where it equals the destination. The derivation then uses R and
    // the sender's view secret, and the message must show a fixed word in place of that secret.
    boost::optional<cryptonote::account_public_address> change;
    crypto::public_key tx_pub;
    bool need_additional;
    size_t index;
    std::string expected;
    // The bad spend key is first decoded when the one-time key is derived. By then the additional
    // public key and the amount key have been added, so that case expects 1; the others fail
    // before anything is appended.
    size_t appended; // entries added to each output vector before the failure
  } cases[] = {
      {"undecodable view key", bad_view, boost::none, f.R, false, 0,
       "at creation outs: failed to generate_key_derivation(" + bad_hex + ")", 0},
      {"undecodable R of a change output", f.sender.m_account_address, f.sender.m_account_address,
       device_test::undecodable_pub(), false, 0,
       "at creation outs: failed to generate_key_derivation(" + bad_hex + ", <viewkey>)", 0},
      {"undecodable spend key", bad_spend, boost::none, f.R, true, 0,
       "at creation outs: failed to derive_public_key(0, " + bad_hex + ")", 1},
      {"no additional key for the output", f.receiver.m_account_address, boost::none, f.R, true, 1,
       "at creation outs: no additional tx key for output 1", 0},
  };

  rct_test::records log("*:ERROR");
  for (const case_t &c : cases)
  {
    std::vector<crypto::public_key> additional_pubs;
    std::vector<rct::key> amount_keys;
    // Starts from a recognisable value, like the tag below, so the later checks can tell that a
    // failed call wrote to neither.
    crypto::public_key one_time_key = device_test::undecodable_pub();
    crypto::view_tag tag{0x77};
    EXPECT_FALSE(f.dev.generate_output_ephemeral_keys(2, f.sender, c.tx_pub, f.r, f.to(c.addr, false), c.change,
                                                      c.index, c.need_additional, one_additional, additional_pubs,
                                                      amount_keys, one_time_key, true, tag))
        << c.what;
    EXPECT_EQ(additional_pubs.size(), c.appended) << c.what;
    EXPECT_EQ(amount_keys.size(), c.appended) << c.what;
    EXPECT_EQ(one_time_key, device_test::undecodable_pub()) << c.what;
    EXPECT_EQ(tag.data, 0x77) << c.what;

    const std::vector<rct_test::record_t> lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].category, "serialization") << c.what;
    EXPECT_EQ(lines[0].message, c.expected) << c.what;
    // The secrets this call works with: the transaction key, the sender's view key and the
    // additional key. The log must contain none of them as hex, whichever step failed.
    const crypto::secret_key *secrets[] = {&f.r, &f.sender.m_view_secret_key, &one_additional[0]};
    for (const crypto::secret_key *secret : secrets)
      EXPECT_EQ(lines[0].message.find(to_hex(*secret)), std::string::npos) << c.what << ": a secret reached the log";
  }
}

TEST(device_tx, mlsag_responses_open_to_their_nonces)
{
  hw::core::device_default dev;
  rct_test::scalar_source src(seed + 1);
  const rct::key c = src.scalar();
  const rct::keyV xx{src.scalar(), src.scalar()}, alpha{src.scalar(), src.scalar()};
  rct::keyV ss(2);
  // Each response is ss[j] = alpha[j] - c·xx[j] modulo the group order. With two rows and dsRows
  // at 1, both rows must still be filled in.
  ASSERT_TRUE(dev.mlsag_sign(c, xx, alpha, 2, 1, ss));
  for (size_t j = 0; j < 2; ++j)
  {
    // ss + c·xx = alpha
    rct::key back;
    // sc_muladd computes c·xx + ss, which undoes the subtraction and must give the nonce back.
    sc_muladd(back.bytes, c.bytes, xx[j].bytes, ss[j].bytes);
    EXPECT_EQ(back, alpha[j]) << "row " << j;
  }
  rct::keyV none;
  // With no rows there is nothing to sign, and the call succeeds on empty vectors.
  EXPECT_TRUE(dev.mlsag_sign(c, {}, {}, 0, 0, none));

  struct case_t
  {
    // Each case breaks a single condition and keeps the others intact. In the first, all three
    // vectors have the 2 entries that rows asks for, and only dsRows at 3 is too large.
    size_t xx, alpha, ss, rows, dsRows;
    const char *expected;
  } cases[] = {
      {2, 2, 2, 2, 3, "dsRows greater than rows"},
      {1, 2, 2, 2, 2, "xx size does not match rows"},
      {2, 3, 2, 2, 2, "alpha size does not match rows"},
      {2, 2, 1, 2, 2, "ss size does not match rows"},
  };
  rct_test::records log("*:ERROR");
  for (const case_t &k : cases)
  {
    const rct::keyV x(k.xx, c), a(k.alpha, c);
    // The responses start as a known filler, so the comparison after the call shows that the sizes
    // are checked before anything is written.
    rct::keyV s(k.ss, rct::I);
    try
    {
      dev.mlsag_sign(c, x, a, k.rows, k.dsRows, s);
      ADD_FAILURE() << "no exception for " << k.expected;
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), k.expected);
    }
    EXPECT_EQ(s, rct::keyV(k.ss, rct::I)) << k.expected;
    const std::vector<rct_test::record_t> lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << k.expected;
    EXPECT_EQ(lines[0].category, "serialization");
    EXPECT_EQ(lines[0].message, k.expected);
  }
}

TEST(device_tx, clsag_steps_satisfy_the_signature_equation)
{
  hw::core::device_default dev;
  rct_test::scalar_source src(seed + 2);
  const rct::key p = src.scalar(), z = src.scalar();
  // H plays the hashed output key. The relations checked here hold for any valid point, so a
  // random one will do.
  const rct::key H = rct::scalarmultBaseKey(src.scalar());
  rct::key I, D, a, aG, aH;
  // The device draws the nonce a itself and returns it with a·G and a·H, next to the two images
  // p·H and z·H. The test can therefore rebuild all four points from scalars it knows.
  ASSERT_TRUE(dev.clsag_prepare(p, z, I, D, H, a, aG, aH));
  EXPECT_EQ(aG, rct::scalarmultBaseKey(a));
  EXPECT_EQ(aH, rct::scalarmultKey(H, a));
  EXPECT_EQ(I, rct::scalarmultKey(H, p));
  EXPECT_EQ(D, rct::scalarmultKey(H, z));

  // s·G + c·(mu_P·P + mu_C·Z) = a·G, checked on points.
  const rct::key c = src.scalar(), mu_P = src.scalar(), mu_C = src.scalar();
  rct::key s;
  // The response is s = a - c·(mu_P·p + mu_C·z). The same a must be passed in that clsag_prepare
  // returned, or the equation would not close on aG.
  ASSERT_TRUE(dev.clsag_sign(c, a, p, z, mu_P, mu_C, s));
  const rct::key P = rct::scalarmultBaseKey(p), Z = rct::scalarmultBaseKey(z);
  rct::key cmuP, cmuC;
  // c is multiplied into both weights first, so each public point needs a single scalar
  // multiplication below.
  sc_mul(cmuP.bytes, c.bytes, mu_P.bytes);
  sc_mul(cmuC.bytes, c.bytes, mu_C.bytes);
  const rct::key lhs = rct::addKeys(rct::addKeys(rct::scalarmultBaseKey(s), rct::scalarmultKey(P, cmuP)),
                                    rct::scalarmultKey(Z, cmuC));
  EXPECT_EQ(to_hex(lhs), to_hex(aG));

  rct::key s0;
  ASSERT_TRUE(dev.clsag_sign(rct::key{}, a, p, z, mu_P, mu_C, s0));
  EXPECT_EQ(s0, a);

  rct::key hash, prehash, c_mlsag;
  const rct::keyV data{p, z, H};
  ASSERT_TRUE(dev.clsag_hash(data, hash));
  ASSERT_TRUE(dev.mlsag_hash(data, c_mlsag));
  // The prehash depends on the keys alone here: neither the text nor the two counts changes the
  // result. It is the plain Keccak hash, while the other two calls reduce theirs to a scalar.
  ASSERT_TRUE(dev.mlsag_prehash("ignored", 1, 2, data, {}, prehash));
  EXPECT_EQ(hash, c_mlsag);
  EXPECT_EQ(prehash, rct::cn_fast_hash_keyV(data));
  EXPECT_EQ(hash, rct::hash_to_scalar_keyV(data));

  rct::key ma, maG, maHP, mII;
  ASSERT_TRUE(dev.mlsag_prepare(H, p, ma, maG, maHP, mII));
  EXPECT_EQ(maG, rct::scalarmultBaseKey(ma));
  EXPECT_EQ(maHP, rct::scalarmultKey(H, ma));
  // The MLSAG step must give the same key image for p and H as the CLSAG step did. An output has
  // one image whichever signature spends it, and double spends are found by it.
  EXPECT_EQ(mII, I);

  rct_test::records log;
  // H has to be decoded before it can be multiplied, so a point that does not decode ends in an
  // exception, not in a false result.
  EXPECT_THROW(dev.clsag_prepare(p, z, I, D, rct_test::undecodable(), a, aG, aH), std::runtime_error);
}
}  // namespace device_tx_test
}
