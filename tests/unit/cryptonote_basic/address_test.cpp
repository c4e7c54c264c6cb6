/*
 * Covers how public addresses are printed and parsed: the base58 form with its network prefix, the
 * older hex form with a one-byte checksum, and names resolved through an installed lookup. Failure
 * cases are checked by result and often by logged reason too. Two parsers are compared: the
 * standard one also refuses keys that decode but lie outside the prime-order subgroup, while the
 * consensus one accepts them. The log capture and the resolver keep state between calls, so tests
 * drain the first and reset the second.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/base58.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/network_config.h"
#include "hex.h"
#include "log_capture.h"
#include "ringct/rctOps.h"

namespace
{
namespace address_test
{
namespace
{
  using cryptonote::account_public_address;
  using cryptonote::address_parse_info;

  // Both calls write to the same sec, so the secrets are dropped; the tests need just the public
  // keys.
  account_public_address random_address()
  {
    account_public_address a;
    crypto::secret_key sec;
    crypto::generate_keys(a.m_spend_public_key, sec);
    crypto::generate_keys(a.m_view_public_key, sec);
    return a;
  }

  // hex must hold 64 digits, since that many are read. The check is non-fatal because a gtest
  // ASSERT returns without a value and cannot be used in a function that has a result.
  crypto::public_key key_from_hex(const char *hex)
  {
    crypto::public_key k;
    EXPECT_TRUE(larch::from_hex::to_buffer(larch::span<std::uint8_t>(k.data, 32), larch::span<const char>(hex, 64)));
    return k;
  }

  // The identity point, and a point of order 2 (y = -1): both decode, neither
  // is a usable public key.
  const char identity_hex[] = "0100000000000000000000000000000000000000000000000000000000000000";
  const char order_two_hex[] = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

  // A point of the prime-order subgroup plus the point of order 2: it decodes
  // and is not the identity, yet l times it is not the identity either.
  crypto::public_key mixed_order_key()
  {
    crypto::public_key p;
    crypto::secret_key s;
    crypto::generate_keys(p, s);
    // With T as the point of order 2 and P in the subgroup, l·(P + T) = l·T = T, because l·P is
    // the identity and l is odd.
    return rct::rct2pk(rct::addKeys(rct::pk2rct(p), rct::pk2rct(key_from_hex(order_two_hex))));
  }

  // 32 bytes that decode to no curve point.
  crypto::public_key undecodable_key()
  {
    crypto::public_key k{};
    // Tries encodings whose first byte runs from 2 to 255 with the rest zero. y is one byte, so
    // 255 + 1 wraps to 0 and ends the loop. About half of all y values belong to no curve point,
    // so an early return is expected.
    for (unsigned char y = 2; y != 0; ++y)
    {
      k.data[0] = y;
      if (!crypto::check_key(k))
        return k;
    }
    ADD_FAILURE() << "no undecodable key found";
    return k;
  }

  // Spend key then view key, 64 bytes: the payload of a base58 address, and also a simple way to
  // compare two addresses.
  std::string body_of(const account_public_address &a)
  {
    return std::string(reinterpret_cast<const char *>(&a.m_spend_public_key), 32) +
           std::string(reinterpret_cast<const char *>(&a.m_view_public_key), 32);
  }

  // Lays out version, spend key, view key and checksum: 1 + 32 + 32 + 1 = 66 bytes, or 132 hex
  // digits. The checksum is computed from the blob, so the version and keys must be in place
  // first. A checksum_delta of 1 gives a wrong checksum even at 255, where the cast wraps to 0.
  std::string legacy_hex(const account_public_address &a, uint8_t version, int checksum_delta)
  {
    uint8_t blob[66];
    blob[0] = version;
    memcpy(blob + 1, &a.m_spend_public_key, 32);
    memcpy(blob + 33, &a.m_view_public_key, 32);
    blob[65] = static_cast<uint8_t>(cryptonote::get_account_address_checksum(blob) + checksum_delta);
    return larch::to_hex::string(larch::span<const std::uint8_t>(blob, sizeof(blob)));
  }
}

TEST(address, random_keys_print_to_network_lengths_and_parse_back)
{
  struct case_t
  {
    cryptonote::network_type net;
    size_t standard, integrated;
  };
  // This base58 turns each 8-byte block into 11 characters. On mainnet the prefix takes two bytes:
  // 2 + 64 + 4 checksum bytes = 70, which is eight full blocks and 6 bytes, or 88 + 9 = 97. The
  // other networks have one-byte prefixes, so 5 bytes remain and 88 + 7 = 95. The 8-byte payment
  // id adds 11 in both cases.
  const case_t cases[] = {
    {cryptonote::MAINNET, 97, 108},
    {cryptonote::TESTNET, 95, 106},
    {cryptonote::STAGENET, 95, 106},
  };
  for (const case_t &c : cases)
  {
    for (int i = 0; i < 16; ++i)
    {
      const account_public_address a = random_address();
      crypto::hash8 pid;
      crypto::generate_random_bytes_thread_safe(sizeof(pid), reinterpret_cast<uint8_t *>(&pid));

      const std::string standard = cryptonote::get_account_address_as_str(c.net, false, a);
      const std::string sub = cryptonote::get_account_address_as_str(c.net, true, a);
      const std::string integrated = cryptonote::get_account_integrated_address_as_str(c.net, a, pid);
      EXPECT_EQ(c.standard, standard.size());
      EXPECT_EQ(c.standard, sub.size());
      EXPECT_EQ(c.integrated, integrated.size());

      // The same info goes through all three parses, so each has to set the flags anew:
      // is_subaddress is true after the second and must be false again after the third.
      address_parse_info info;
      ASSERT_TRUE(cryptonote::get_account_address_from_str(info, c.net, standard));
      EXPECT_EQ(body_of(a), body_of(info.address));
      EXPECT_FALSE(info.is_subaddress);
      EXPECT_FALSE(info.has_payment_id);

      ASSERT_TRUE(cryptonote::get_account_address_from_str(info, c.net, sub));
      EXPECT_EQ(body_of(a), body_of(info.address));
      EXPECT_TRUE(info.is_subaddress);
      EXPECT_FALSE(info.has_payment_id);

      ASSERT_TRUE(cryptonote::get_account_address_from_str(info, c.net, integrated));
      EXPECT_EQ(body_of(a), body_of(info.address));
      EXPECT_FALSE(info.is_subaddress);
      ASSERT_TRUE(info.has_payment_id);
      EXPECT_EQ(0, memcmp(&pid, &info.payment_id, sizeof(pid)));
    }
  }
}

TEST(address, address_of_another_network_fails_with_the_prefix_message)
{
  log_capture::scope logs;
  // A standard mainnet address carries prefix 391. The messages below list the three prefixes that
  // the requested network accepts.
  const std::string main = cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, random_address());
  address_parse_info info;
  EXPECT_FALSE(cryptonote::get_account_address_from_str(info, cryptonote::TESTNET, main));
  EXPECT_TRUE(logs.saw("cn", "Wrong address prefix: 391, expected 53 or 54 or 63"));
  EXPECT_FALSE(cryptonote::get_account_address_from_str(info, cryptonote::STAGENET, main));
  EXPECT_TRUE(logs.saw("cn", "Wrong address prefix: 391, expected 24 or 25 or 36"));
}

TEST(address, identity_and_off_subgroup_keys_fail_the_standard_parser_but_pass_the_consensus_one)
{
  log_capture::scope logs;
  struct case_t
  {
    const char *name;
    crypto::public_key key;
  };
  const case_t cases[] = {
    {"identity", key_from_hex(identity_hex)},
    {"order two", key_from_hex(order_two_hex)},
    {"mixed order", mixed_order_key()},
  };
  for (const case_t &c : cases)
  {
    // The key decodes, so the refusal below must come from the stricter check and not from a
    // failed decoding.
    ASSERT_TRUE(crypto::check_key(c.key)) << c.name;
    // Round 0 spoils the spend key and round 1 the view key, each beside a good partner.
    for (int which = 0; which < 2; ++which)
    {
      account_public_address a = random_address();
      (which == 0 ? a.m_spend_public_key : a.m_view_public_key) = c.key;
      EXPECT_FALSE(cryptonote::check_account_address_keys(a)) << c.name;
      const std::string text = cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, a);
      address_parse_info info;
      // Empties the capture, so that the record looked for below comes from this parse and not
      // from an earlier round.
      logs.take();
      EXPECT_FALSE(cryptonote::get_account_address_from_str(info, cryptonote::MAINNET, text)) << c.name;
      EXPECT_TRUE(logs.saw("cn", "Failed to validate address keys")) << c.name;
      EXPECT_TRUE(cryptonote::get_account_address_from_str_legacy_tvk_consensus(info, cryptonote::MAINNET, text))
        << c.name;
      EXPECT_EQ(body_of(a), body_of(info.address));
    }
  }

  // A key that is no point at all fails both parsers in the base58 form.
  for (int which = 0; which < 2; ++which)
  {
    account_public_address a = random_address();
    (which == 0 ? a.m_spend_public_key : a.m_view_public_key) = undecodable_key();
    // Printing does not refuse bad keys, which is what makes it possible to build this text.
    const std::string text = cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, a);
    address_parse_info info;
    logs.take();
    EXPECT_FALSE(cryptonote::get_account_address_from_str(info, cryptonote::MAINNET, text));
    EXPECT_FALSE(cryptonote::get_account_address_from_str_legacy_tvk_consensus(info, cryptonote::MAINNET, text));
    EXPECT_TRUE(logs.saw("cn", "Failed to validate address keys"));
  }
}

TEST(address, legacy_hex_form_needs_version_zero_and_the_checksum)
{
  log_capture::scope logs;
  const account_public_address a = random_address();
  address_parse_info info;

  // Shows that the helper builds a good address, so the altered ones below fail for the reason
  // given.
  ASSERT_TRUE(cryptonote::get_account_address_from_str(info, cryptonote::MAINNET, legacy_hex(a, 0, 0)));
  EXPECT_EQ(body_of(a), body_of(info.address));
  EXPECT_FALSE(info.is_subaddress);
  EXPECT_FALSE(info.has_payment_id);

  struct case_t
  {
    std::string text;
    const char *message; // null: fails without a message
  };
  const case_t cases[] = {
    {legacy_hex(a, 1, 0), "Unknown version of public address: 1, expected 0"},
    {legacy_hex(a, 0, 1), "Wrong public address checksum"},
    {std::string(132, 'z'), nullptr}, // 132 base58 characters are taken for hex
  };
  for (const case_t &c : cases)
  {
    logs.take();
    EXPECT_FALSE(cryptonote::get_account_address_from_str(info, cryptonote::MAINNET, c.text));
    const auto got = logs.take();
    // The message has to match in full; where it is null, not a single record may be logged.
    if (c.message)
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const log_capture::record_t &r) { return r.message == c.message; }))
        << c.message;
    else
      EXPECT_TRUE(got.empty());
  }

  // Undecodable keys pass the consensus parser in this form: it stops at the checksum.
  account_public_address junk;
  memset(junk.m_spend_public_key.data, 0xff, 32);
  memset(junk.m_view_public_key.data, 0xff, 32);
  // The standard parser goes on to check the keys after the checksum and so refuses the same text.
  EXPECT_FALSE(cryptonote::get_account_address_from_str(info, cryptonote::MAINNET, legacy_hex(junk, 0, 0)));
  EXPECT_TRUE(cryptonote::get_account_address_from_str_legacy_tvk_consensus(info, cryptonote::MAINNET,
                                                                            legacy_hex(junk, 0, 0)));
}

TEST(address, bodies_of_the_wrong_length_and_bad_text_fail)
{
  log_capture::scope logs;
  const std::string body = body_of(random_address());
  const std::string pid(8, '\x07');
  address_parse_info info;
  struct case_t
  {
    std::string text;
    const char *message;
  };
  // Prefix and length must agree: 392 is given 64 bytes without a payment id, 391 is given 72
  // bytes with one, and 393 is given 63. The last two texts are not base58 addresses at all and
  // get another message.
  const case_t cases[] = {
    {tools::base58::encode_addr(392, body), "Account public address keys can't be parsed"},
    {tools::base58::encode_addr(391, body + pid), "Account public address keys can't be parsed"},
    {tools::base58::encode_addr(393, body.substr(1)), "Account public address keys can't be parsed"},
    {"not an address", "Invalid address format"},
    {"", "Invalid address format"},
  };
  for (const case_t &c : cases)
  {
    EXPECT_FALSE(cryptonote::get_account_address_from_str(info, cryptonote::MAINNET, c.text));
    EXPECT_TRUE(logs.saw("cn", c.message)) << c.message;
  }
}

TEST(address, openalias_fallback_runs_only_for_text_that_is_no_address)
{
  const account_public_address a = random_address();
  const std::string text = cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, a);
  int lookups = 0;
  std::string answer;
  // The lambda captures lookups and answer by reference, so changing answer later changes what the
  // next lookup returns. The resolver outlives this scope unless it is replaced, and it refers to
  // locals, which is why the test removes it at the end.
  cryptonote::set_openalias_resolver(
    [&](const std::string &, bool &dnssec_valid, const cryptonote::openalias_confirm_callback &) {
      ++lookups;
      dnssec_valid = true;
      return answer;
    });

  address_parse_info info;
  EXPECT_TRUE(cryptonote::get_account_address_from_str_or_url(info, cryptonote::MAINNET, text));
  EXPECT_EQ(0, lookups);

  // The lookup runs, but answer is still empty, so there is no address to parse.
  EXPECT_FALSE(cryptonote::get_account_address_from_str_or_url(info, cryptonote::MAINNET, "donate.example.org"));
  EXPECT_EQ(1, lookups);

  answer = text;
  ASSERT_TRUE(cryptonote::get_account_address_from_str_or_url(info, cryptonote::MAINNET, "donate.example.org"));
  EXPECT_EQ(body_of(a), body_of(info.address));

  // A looked-up address still has to belong to the network asked for.
  EXPECT_FALSE(cryptonote::get_account_address_from_str_or_url(info, cryptonote::TESTNET, "donate.example.org"));

  // The confirmation callback reaches the lookup unchanged, and its choice is
  // what gets parsed.
  cryptonote::set_openalias_resolver(
    [&](const std::string &name, bool &dnssec_valid, const cryptonote::openalias_confirm_callback &confirm) {
      dnssec_valid = false;
      // Offers one candidate and returns whatever the callback picks; with no callback the result
      // is empty.
      return confirm ? confirm(name, {text}, dnssec_valid) : std::string();
    });
  std::string asked;
  const cryptonote::openalias_confirm_callback choose_first = [&](const std::string &name,
                                                                  const std::vector<std::string> &candidates, bool) {
    asked = name;
    return candidates.front();
  };
  // Returning an empty string declines the candidates, and the parse then fails.
  const cryptonote::openalias_confirm_callback choose_none = [](const std::string &, const std::vector<std::string> &,
                                                                bool) { return std::string(); };
  ASSERT_TRUE(cryptonote::get_account_address_from_str_or_url(info, cryptonote::MAINNET, "donate.example.org",
                                                              choose_first));
  EXPECT_EQ("donate.example.org", asked);
  EXPECT_EQ(body_of(a), body_of(info.address));
  EXPECT_FALSE(
    cryptonote::get_account_address_from_str_or_url(info, cryptonote::MAINNET, "donate.example.org", choose_none));

  // An empty function removes the resolver, so a name that resolved before now fails.
  cryptonote::set_openalias_resolver({});
  EXPECT_FALSE(cryptonote::get_account_address_from_str_or_url(info, cryptonote::MAINNET, "donate.example.org"));
}

TEST(address, openalias_fallback_tells_the_caller_whether_dnssec_validated)
{
  const account_public_address a = random_address();
  const std::string text = cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, a);
  // Read through the capture at each lookup, so the loop can change the resolver's verdict without
  // installing it again.
  bool validated = false;
  cryptonote::set_openalias_resolver(
    [&](const std::string &, bool &dnssec_valid, const cryptonote::openalias_confirm_callback &) {
      dnssec_valid = validated;
      return text;
    });
  struct case_t
  {
    const char *input;
    bool resolver_validates;
    bool expected;
  };
  const case_t cases[] = {
    {"donate.example.org", true, true},
    {"donate.example.org", false, false},
    // A plain address needs no lookup, so there is nothing to distrust.
    {text.c_str(), false, true},
  };
  for (const case_t &c : cases)
  {
    validated = c.resolver_validates;
    // Starts as the opposite of what is expected, so the comparison holds only if the call writes
    // the flag.
    bool dnssec_valid = !c.expected;
    address_parse_info info;
    ASSERT_TRUE(cryptonote::get_account_address_from_str_or_url(info, cryptonote::MAINNET, c.input, dnssec_valid))
      << c.input;
    EXPECT_EQ(c.expected, dnssec_valid) << c.input << " " << c.resolver_validates;
    EXPECT_EQ(body_of(a), body_of(info.address));
  }

  // No resolver installed: the name fails and nothing vouches for it.
  cryptonote::set_openalias_resolver({});
  // Starts true, so the call has to clear it even though it fails.
  bool dnssec_valid = true;
  address_parse_info info;
  EXPECT_FALSE(
    cryptonote::get_account_address_from_str_or_url(info, cryptonote::MAINNET, "donate.example.org", dnssec_valid));
  EXPECT_FALSE(dnssec_valid);
}
}  // namespace address_test
}
