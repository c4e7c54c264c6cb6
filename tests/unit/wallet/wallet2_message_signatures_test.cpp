// Message signatures: the bytes a version-2 signature hashes, which key and
// address a signature verifies for, the version-1 form still read, and the
// texts that are no signature.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "common/base58.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "hex.h"
#include "wallet/message_signature_domain.h"
#include "wallet/wallet2.h"

namespace wallet2_message_signatures_test
{
namespace
{
  using sig_type = tools::wallet2::message_signature_type_t;
  constexpr sig_type spend_key = tools::wallet2::sign_with_spend_key;
  constexpr sig_type view_key = tools::wallet2::sign_with_view_key;
  // A value outside the two signing modes. `verify` reports it when no key matches, and `sign` has
  // to refuse it.
  constexpr sig_type no_key = static_cast<sig_type>(2);

  std::unique_ptr<tools::wallet2> new_wallet()
  {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(cryptonote::TESTNET, 1, true));
    w->m_account.generate();
    // The wallet keeps its address apart from the account, so it has to be set again after
    // `generate` has made new keys.
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->setup_new_blockchain();
    // The tests sign and check with minor indexes up to 2 in account 0, so the wallet has to know
    // these subaddresses.
    w->expand_subaddresses({0, 2});
    return w;
  }

  // The first five characters are the header and the rest is base58. A wrong length is reported
  // but does not stop the function, so the copy is limited to the shorter size and the rest of the
  // signature stays zero.
  crypto::signature signature_of(const std::string &text)
  {
    std::string raw;
    EXPECT_TRUE(tools::base58::decode(text.substr(5), raw));
    crypto::signature s{};
    EXPECT_EQ(raw.size(), sizeof(s));
    memcpy(&s, raw.data(), std::min(raw.size(), sizeof(s)));
    return s;
  }

  // Takes any header and any bytes, so a test can pair a real signature with the wrong header or
  // encode one of the wrong length.
  std::string text_of(const std::string &header, const std::string &raw)
  {
    return header + tools::base58::encode(raw);
  }

  std::string text_of(const std::string &header, const crypto::signature &s)
  {
    return text_of(header, std::string(reinterpret_cast<const char *>(&s), sizeof(s)));
  }

  std::string key_bytes(const crypto::public_key &k) { return std::string(reinterpret_cast<const char *>(k.data), sizeof(k.data)); }

  std::string from_hex(const std::string &hex)
  {
    std::string out;
    EXPECT_TRUE(larch::from_hex::to_string(out, larch::strspan<char>(hex))) << hex;
    return out;
  }
}

// The version-2 hash, rebuilt here byte by byte: the 32-byte domain text,
// both public keys of the signing address, the mode byte, the message
// length as a varint, the message.
TEST(wallet2_message_signatures, version_2_hashes_domain_keys_mode_length_and_message)
{
  const auto w = new_wallet();
  const cryptonote::account_public_address main = w->get_address();
  // The text has 31 characters, and its terminating zero is the 32nd byte. That zero is part of
  // what gets hashed, so it is spelled out here.
  ASSERT_EQ(std::string(tools::message_signature_domain, 32),
            std::string("TessaldoVarnickMessageSignature") + std::string(1, '\0'));

  struct case_t
  {
    // The sizes sit around the point where the varint grows to two bytes. 127 fits in seven bits
    // as 7f. 128 has zero in its low seven bits, so it gives 80 with the continuation bit and then
    // 01. 300 is 2 * 128 + 44, which gives ac and then 02.
    size_t message_size;
    const char *length_bytes;
  } cases[] = {{0, "00"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}};
  for (const case_t &c : cases)
  {
    // The pattern includes a zero byte in the longer messages: at index 73 the value is 512, which
    // is cut to 0. Code that treated the message as a C string would stop there and hash too
    // little.
    std::string message(c.message_size, '\0');
    for (size_t i = 0; i < message.size(); ++i)
      message[i] = static_cast<char>(i * 7 + 1);
    for (sig_type type : {spend_key, view_key})
    {
      const std::string text = w->sign(message, type);
      // Base58 here turns each 8 bytes into 11 characters, so the 64 bytes of a signature take 88,
      // and the header adds 5.
      EXPECT_EQ(text.size(), 93u);
      EXPECT_EQ(text.substr(0, 5), "SigV2");
      const std::string hashed = std::string(tools::message_signature_domain, 32) +
                                 key_bytes(main.m_spend_public_key) + key_bytes(main.m_view_public_key) +
                                 std::string(1, static_cast<char>(type)) + from_hex(c.length_bytes) + message;
      const crypto::hash expected = crypto::cn_fast_hash(hashed.data(), hashed.size());
      const crypto::public_key &signer = type == spend_key ? main.m_spend_public_key : main.m_view_public_key;
      // Checked with the crypto function and not with `verify`. If signing and verifying shared
      // the same mistake in the hash, they would still agree with each other.
      EXPECT_TRUE(crypto::check_signature(expected, signer, signature_of(text)))
        << c.message_size << " bytes, type " << type;
    }
  }
}

// Which address and key a signature verifies for: the hash binds the
// signing address's own keys and the key's mode.
TEST(wallet2_message_signatures, signature_verifies_for_its_own_address_and_key_only)
{
  const auto w = new_wallet();
  const cryptonote::subaddress_index main{0, 0}, sub{0, 1};
  struct case_t
  {
    sig_type type;
    cryptonote::subaddress_index signed_by;
    cryptonote::subaddress_index checked_against;
    bool valid;
    // The rows on top check a signature against the address that made it, for both keys. The
    // others swap the main address with a subaddress, or one subaddress with another, and must
    // find no key at all.
    sig_type found;
  } cases[] = {
    {spend_key, main, main, true, spend_key},  {view_key, main, main, true, view_key},
    {spend_key, sub, sub, true, spend_key},    {view_key, sub, sub, true, view_key},
    {spend_key, sub, main, false, no_key},     {spend_key, main, sub, false, no_key},
    {view_key, sub, main, false, no_key},      {spend_key, sub, {0, 2}, false, no_key},
  };
  const std::string message = "pay to the order of";
  for (const case_t &c : cases)
  {
    const std::string text = w->sign(message, c.type, c.signed_by);
    const auto r = w->verify(message, w->get_subaddress(c.checked_against), text);
    EXPECT_EQ(r.valid, c.valid) << c.type << " " << c.signed_by.minor << " " << c.checked_against.minor;
    EXPECT_EQ(r.type, c.found) << c.type << " " << c.signed_by.minor << " " << c.checked_against.minor;
    // A failed check reports version 0, even though the text carries a version-2 header.
    EXPECT_EQ(r.version, c.valid ? 2u : 0u);
    EXPECT_FALSE(r.old);
    EXPECT_FALSE(w->verify(message + ".", w->get_subaddress(c.checked_against), text).valid);
  }

  // A fresh nonce each time; both texts hold.
  const std::string a = w->sign(message, spend_key), b = w->sign(message, spend_key);
  EXPECT_NE(a, b);
  EXPECT_TRUE(w->verify(message, w->get_address(), a).valid);
  EXPECT_TRUE(w->verify(message, w->get_address(), b).valid);
}

// Version 1 signed the plain fast hash of the message; that signature
// verifies under its own header and not behind the current one.
TEST(wallet2_message_signatures, version_1_signature_over_the_plain_hash_reads_as_old)
{
  const auto w = new_wallet();
  const std::string message = "an older wallet signed this";
  // Neither the address nor the mode goes into this hash, so the signature fits whichever key made
  // it, and `verify` has to find out which one that was.
  const crypto::hash plain = crypto::cn_fast_hash(message.data(), message.size());
  const cryptonote::account_keys &keys = w->m_account.get_keys();
  struct case_t
  {
    const crypto::public_key *signer;
    const crypto::secret_key *secret;
    sig_type found;
  } cases[] = {{&keys.m_account_address.m_spend_public_key, &keys.m_spend_secret_key, spend_key},
               {&keys.m_account_address.m_view_public_key, &keys.m_view_secret_key, view_key}};
  for (const case_t &c : cases)
  {
    crypto::signature s;
    // Made with the crypto function directly, because `sign` writes only the version-2 form.
    crypto::generate_signature(plain, *c.signer, *c.secret, s);
    const auto v1 = w->verify(message, w->get_address(), text_of("SigV1", s));
    EXPECT_TRUE(v1.valid);
    EXPECT_EQ(v1.version, 1u);
    EXPECT_TRUE(v1.old);
    EXPECT_EQ(v1.type, c.found);
    // The same bytes behind the newer header are checked against the version-2 hash, which differs
    // from the plain one, so they must fail and not fall back to version 1.
    const auto v2 = w->verify(message, w->get_address(), text_of("SigV2", s));
    EXPECT_FALSE(v2.valid);
    EXPECT_EQ(v2.version, 0u);
    EXPECT_FALSE(v2.old);
    EXPECT_EQ(v2.type, no_key);
  }
}

TEST(wallet2_message_signatures, text_that_is_no_signature_fails_with_its_warning)
{
  const auto w = new_wallet();
  const std::string message = "m";
  const std::string good = w->sign(message, spend_key);
  const std::string body = good.substr(5);
  // The first three rows carry a valid body, so only the header can be at fault; its letter case
  // counts too. The rows with 63 and 65 bytes are valid base58 of the wrong length. The last row
  // keeps the right length of 88 characters but ends in "0", which is not in the base58 alphabet.
  struct case_t
  {
    std::string text;
    const char *warning;
  } cases[] = {
    {"sigv2" + body, "Signature header check error"},
    {"SIGV2" + body, "Signature header check error"},
    {"SigV3" + body, "Signature header check error"},
    {"SigV", "Signature header check error"},
    {"", "Signature header check error"},
    {text_of("SigV2", std::string(63, '\x11')), "Signature decoding error"},
    {text_of("SigV2", std::string(65, '\x11')), "Signature decoding error"},
    {"SigV2", "Signature decoding error"},
    {"SigV2" + body.substr(0, 87) + "0", "Signature decoding error"},
  };
  for (const case_t &c : cases)
  {
    // A new recorder for each row, so a warning from an earlier row cannot satisfy a later one.
    common_test::log_records logs{"*:WARNING", {"wallet.wallet2", "default"}};
    const auto r = w->verify(message, w->get_address(), c.text);
    EXPECT_FALSE(r.valid) << c.text;
    EXPECT_EQ(r.version, 0u);
    EXPECT_FALSE(r.old);
    EXPECT_EQ(r.type, no_key);
    const auto got = logs.take();
    // One matching record is enough, so other messages may be logged beside it, but the category,
    // the level and the text must all fit the same record.
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const common_test::record &rec) {
      return rec.category == "wallet.wallet2" && rec.level == el::Level::Warning && rec.message == c.warning;
    })) << c.text;
  }
}

TEST(wallet2_message_signatures, sign_refuses_a_type_that_names_no_key)
{
  const auto w = new_wallet();
  // Tried for the main address and for a subaddress, since the secret keys of a subaddress have to
  // be derived first and the refusal must hold there too.
  for (const cryptonote::subaddress_index index : {cryptonote::subaddress_index{0, 0}, cryptonote::subaddress_index{0, 1}})
  {
    common_test::log_records logs{"*:WARNING", {"wallet.wallet2", "default"}};
    try
    {
      w->sign("m", no_key, index);
      ADD_FAILURE() << "signed with type 2";
    }
    catch (const std::runtime_error &e)
    {
      EXPECT_STREQ(e.what(), "Invalid signature type requested");
    }
  }
}

}  // namespace wallet2_message_signatures_test
