// Key-exchange messages: their text lengths, the round trip through the text,
// and every refusal of the parser and of the builder with its exact text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base58.h"
#include "multisig/multisig_kex_msg.h"
#include "multisig_test_support.h"
#include "ringct/rctOps.h"

namespace
{
namespace multisig_kex_msg_test
{
using multisig::multisig_kex_msg;
using multisig_test::fails_with;
using multisig_test::public_of;
using multisig_test::random_secret;

namespace
{
  // Each key is the public half of a random secret, so these keys pass the validity and subgroup
  // checks.
  std::vector<crypto::public_key> random_pubkeys(size_t n)
  {
    std::vector<crypto::public_key> keys;
    for (size_t i = 0; i < n; ++i)
      keys.push_back(public_of(random_secret()));
    return keys;
  }

  // Appends raw bytes with an explicit length, so zero bytes inside a key do not end the copy.
  void put_key(std::string &s, const void *key, size_t size = 32)
  {
    s.append(static_cast<const char *>(key), size);
  }

  // A general payload written out by hand: varint round, varint count, keys,
  // signing key, a zero signature.
  std::string general_text(uint8_t round, const std::vector<crypto::public_key> &keys,
                           const crypto::public_key &signing, int count = -1)
  {
    std::string payload;
    // One byte is a complete varint only below 128, which limits the rounds and counts this helper
    // can write.
    payload.push_back(static_cast<char>(round));
    // A negative count means the true number of keys. Another value lets the text claim keys that
    // are not there.
    payload.push_back(static_cast<char>(count < 0 ? keys.size() : size_t(count)));
    for (const crypto::public_key &k : keys)
      put_key(payload, k.data);
    put_key(payload, signing.data);
    // The zero signature is enough because the cases built here must be refused earlier, for their
    // round, their count or a key.
    payload.append(64, '\0');
    return "MultisigxV2Rn" + tools::base58::encode(payload);
  }

  crypto::public_key bytes_key(std::initializer_list<unsigned char> bytes)
  {
    // Bytes not given stay zero. The list may hold at most 32 bytes, since the loop does not check
    // the size of the key.
    crypto::public_key k{};
    size_t i = 0;
    for (unsigned char b : bytes)
      k.data[i++] = b;
    return k;
  }

  // A point of order 8: it decodes, but lies outside the prime-order subgroup.
  crypto::public_key torsion_point()
  {
    const unsigned char bytes[32] = {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
                                     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
                                     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};
    crypto::public_key k;
    memcpy(k.data, bytes, 32);
    return k;
  }

  // 2 is not the y of any curve point.
  crypto::public_key undecodable_point() { return bytes_key({0x02}); }
}

// Base58 turns each 8-byte block into 11 characters, after a 13-character magic. Round 1 holds 32
// + 32 + 64 = 128 bytes, or 16 blocks: 13 + 176 = 189. A general payload without keys has 1 + 1 +
// 32 + 64 = 98 bytes, or 12 blocks and 2 bytes that take 3 characters: 13 + 132 + 3 = 148. Each
// key adds 4 blocks, or 44 characters.
TEST(multisig_kex_msg, texts_have_the_lengths_of_their_payloads)
{
  const crypto::secret_key signing = random_secret();
  EXPECT_EQ(multisig_kex_msg(1, signing, {}, random_secret()).get_msg().size(), 189u);
  for (size_t n = 0; n < 5; ++n)
    EXPECT_EQ(multisig_kex_msg(2, signing, random_pubkeys(n), crypto::secret_key()).get_msg().size(), 148 + 44 * n)
      << n;
  // The verification message carries two keys.
  EXPECT_EQ(multisig_kex_msg(7, signing, random_pubkeys(2), crypto::secret_key()).get_msg().size(), 236u);
}

TEST(multisig_kex_msg, a_built_text_parses_back_to_its_fields)
{
  const crypto::secret_key signing = random_secret();
  const crypto::secret_key privkey = random_secret();
  // The three keys are passed on purpose. Round 1 has no place for them, so the parsed message
  // must come back without keys.
  const multisig_kex_msg first(1, signing, random_pubkeys(3), privkey);
  const multisig_kex_msg first_parsed(first.get_msg());
  EXPECT_EQ(first_parsed.get_round(), 1u);
  EXPECT_TRUE(first_parsed.get_msg_pubkeys().empty());
  EXPECT_TRUE(first_parsed.get_msg_privkey() == privkey);
  EXPECT_TRUE(first_parsed.get_signing_pubkey() == public_of(signing));
  EXPECT_EQ(first_parsed.get_msg(), first.get_msg());

  // The larger rounds need longer varints: 200 takes two bytes and 70000 three. The key count is
  // round % 5, so rounds 2 and 3 carry two and three keys, and the other two carry none.
  for (uint32_t round : {2u, 3u, 200u, 70000u})
  {
    const std::vector<crypto::public_key> keys = random_pubkeys(round % 5);
    const multisig_kex_msg built(round, signing, keys, privkey);
    // A private key was passed in, but the builder drops it after round 1, so it is already null
    // in the built message and not merely lost in the text.
    EXPECT_TRUE(built.get_msg_privkey() == crypto::secret_key()) << round;
    const multisig_kex_msg parsed(built.get_msg());
    EXPECT_EQ(parsed.get_round(), round);
    EXPECT_EQ(parsed.get_msg_pubkeys(), keys);
    EXPECT_TRUE(parsed.get_msg_privkey() == crypto::secret_key());
    EXPECT_TRUE(parsed.get_signing_pubkey() == public_of(signing));
  }
}

// Signing uses fresh randomness, so equal inputs still give different texts. Code that looks for
// repeated messages must compare the parsed fields and not the strings.
TEST(multisig_kex_msg, two_builds_differ_only_in_the_signature_characters)
{
  const crypto::secret_key signing = random_secret();
  const crypto::secret_key privkey = random_secret();
  struct case_t
  {
    uint32_t round;
    size_t keys;
  } cases[] = {{1, 0}, {2, 0}, {2, 1}, {3, 2}, {4, 5}};
  for (const case_t &c : cases)
  {
    // The keys are drawn once per case and used for both builds; otherwise the texts would differ
    // before the signature.
    const std::vector<crypto::public_key> keys = random_pubkeys(c.keys);
    const std::string a = multisig_kex_msg(c.round, signing, keys, privkey).get_msg();
    const std::string b = multisig_kex_msg(c.round, signing, keys, privkey).get_msg();
    ASSERT_EQ(a.size(), b.size());
    // Bytes before the signature; every whole 8-byte block of them encodes
    // to the same 11 characters.
    const size_t unsigned_bytes = c.round == 1 ? 64 : 2 + 32 * c.keys + 32;
    // Round 2 with one key has 2 + 32 + 32 = 66 bytes before the signature. The division keeps 8
    // whole blocks, so 13 + 88 = 101 characters must match. The 2 bytes left over share a block
    // with the start of the signature, and that block's characters may change.
    const size_t same = 13 + 11 * (unsigned_bytes / 8);
    EXPECT_EQ(a.substr(0, same), b.substr(0, same)) << c.round << "/" << c.keys;
    EXPECT_NE(a.substr(same), b.substr(same)) << c.round << "/" << c.keys;
  }
}

TEST(multisig_kex_msg, parsing_refuses_malformed_texts_with_their_texts)
{
  const crypto::secret_key signing = random_secret();
  const crypto::public_key signing_pub = public_of(signing);
  const std::string good_round1 = multisig_kex_msg(1, signing, {}, random_secret()).get_msg();
  const std::string good_general = multisig_kex_msg(3, signing, random_pubkeys(2), crypto::secret_key()).get_msg();
  std::string round1_payload;
  // The first 13 characters are the magic, which is not base58 data and must be removed before
  // decoding.
  ASSERT_TRUE(tools::base58::decode(good_round1.substr(13), round1_payload));
  std::string general_payload;
  ASSERT_TRUE(tools::base58::decode(good_general.substr(13), general_payload));
  std::string bad_signature = general_payload;
  // Flipping one bit of the last byte keeps the length and all other fields, so the signature
  // check is the one that must refuse the text.
  bad_signature[bad_signature.size() - 1] ^= 1;
  const crypto::public_key identity = rct::rct2pk(rct::I);

  // The texts fix the order of the parser's steps. Twelve characters are too short for a magic,
  // while 13 pass the length test and fail for lack of a payload. The old magics are 10 and 11
  // characters long, so the cases cut the good text there to keep its length. The character 0 is
  // outside the base58 alphabet.
  struct case_t
  {
    const char *name;
    std::string text;
    const char *error;
  } cases[] = {
    {"magic alone", "MultisigxV2R1", "Deserializing kex msg failed."},
    {"12 characters", "MultisigxV2R", "Kex message unexpectedly small."},
    {"oldest magic", "MultisigV1" + good_round1.substr(10), "V1 multisig kex messages are deprecated (unsafe)."},
    {"older magic", "MultisigxV1" + good_round1.substr(11), "V1 multisig kex messages are deprecated (unsafe)."},
    {"unknown magic", "MultisigxV2R2" + good_round1.substr(13), "Only v2 multisig kex messages are supported."},
    {"not base58", good_round1.substr(0, 20) + "0" + good_round1.substr(21), "Multisig kex msg decoding error."},
    {"round-1 payload of 129 bytes", "MultisigxV2R1" + tools::base58::encode(round1_payload + "x"),
     "Deserializing kex msg failed."},
    {"round-1 payload of 127 bytes", "MultisigxV2R1" + tools::base58::encode(round1_payload.substr(1)),
     "Deserializing kex msg failed."},
    {"general payload with a trailing byte", "MultisigxV2Rn" + tools::base58::encode(general_payload + "x"),
     "Deserializing kex msg failed."},
    {"general payload cut short", "MultisigxV2Rn" + tools::base58::encode(general_payload.substr(1)),
     "Deserializing kex msg failed."},
    {"key count beyond the payload", general_text(2, {}, signing_pub, 4),
     "Deserializing kex msg failed."},
    {"general payload of round 1", general_text(1, {}, signing_pub),
     "Invalid kex message round (must be > 1 for the general msg type)."},
    {"general payload of round 0", general_text(0, {}, signing_pub),
     "Invalid kex message round (must be > 1 for the general msg type)."},
    {"zero key", general_text(2, {crypto::public_key{}}, signing_pub), "Pubkey from message was invalid."},
    {"identity key", general_text(2, {identity}, signing_pub), "Pubkey from message was invalid."},
    {"torsion key", general_text(2, {torsion_point()}, signing_pub), "Pubkey from message was not in prime subgroup."},
    {"undecodable key", general_text(2, {undecodable_point()}, signing_pub),
     "Pubkey from message was not in prime subgroup."},
    {"zero signing key", general_text(2, {}, crypto::public_key{}), "Message signing key was invalid."},
    {"identity signing key", general_text(2, {}, identity), "Message signing key was invalid."},
    {"torsion signing key", general_text(2, {}, torsion_point()), "Message signing key was not in prime subgroup."},
    {"bad signature", "MultisigxV2Rn" + tools::base58::encode(bad_signature), "Multisig kex msg signature invalid."},
  };
  // Many cases carry a zero signature and yet report a bad round or key. Moving the signature
  // check ahead of those checks would change their errors.
  for (const case_t &c : cases)
    EXPECT_TRUE(fails_with([&] { multisig_kex_msg m(c.text); }, c.error)) << c.name;

  // A general message without keys is valid.
  const multisig_kex_msg empty(multisig_kex_msg(5, signing, {}, crypto::secret_key()).get_msg());
  // The count of zero is accepted after round 1, so callers that need keys must check for them on
  // their own.
  EXPECT_EQ(empty.get_round(), 5u);
  EXPECT_TRUE(empty.get_msg_pubkeys().empty());
}

// Changes one character at a time over the whole encoded body, in both message types. The loop
// starts at 13 because the magic has its own cases above.
TEST(multisig_kex_msg, any_changed_character_is_refused)
{
  const crypto::secret_key signing = random_secret();
  for (const std::string &text : {multisig_kex_msg(1, signing, {}, random_secret()).get_msg(),
                                  multisig_kex_msg(2, signing, random_pubkeys(2), crypto::secret_key()).get_msg()})
    for (size_t i = 13; i < text.size(); ++i)
    {
      // A new copy for each position keeps the change to a single character.
      std::string changed = text;
      // Both replacements belong to the base58 alphabet, so a refusal cannot come from the
      // alphabet alone. Swapping z for y ensures that the character really changes.
      changed[i] = changed[i] == 'z' ? 'y' : 'z';
      try
      {
        // The error depends on which field the character falls in, so any runtime_error will do
        // here and the text is not compared.
        multisig_kex_msg m(changed);
        ADD_FAILURE() << "accepted with character " << i << " changed";
      }
      catch (const std::runtime_error &)
      {
      }
    }
}

TEST(multisig_kex_msg, building_refuses_bad_inputs_with_their_texts)
{
  const crypto::secret_key good = random_secret();
  // The group order l is not null, yet it equals zero modulo l. It shows that a secret must be a
  // reduced scalar and that a test for null alone would not be enough.
  crypto::secret_key order;
  const rct::key l = rct::curveOrder();
  memcpy(order.data, l.bytes, 32);
  const crypto::public_key identity = rct::rct2pk(rct::I);

  // Each bad value is used in a round that reads it: message keys in round 1, public keys in round
  // 2. The identity stands second, behind a good key, so the check has to go through the list.
  struct case_t
  {
    const char *name;
    uint32_t round;
    crypto::secret_key signing;
    std::vector<crypto::public_key> keys;
    crypto::secret_key privkey;
    const char *error;
  } cases[] = {
    {"round 0", 0, good, {}, good, "Kex round must be > 0."},
    {"null signing key", 1, crypto::secret_key(), {}, good, "Invalid msg signing key."},
    {"l as signing key", 2, order, {}, good, "Invalid msg signing key."},
    {"l as message key", 1, good, {}, order, "Invalid msg privkey."},
    {"null message key", 1, good, {}, crypto::secret_key(), "Invalid msg privkey."},
    {"zero key", 2, good, {crypto::public_key{}}, crypto::secret_key(), "Pubkey for message was invalid."},
    {"identity key", 2, good, {public_of(good), identity}, crypto::secret_key(), "Pubkey for message was invalid."},
    {"torsion key", 2, good, {torsion_point()}, crypto::secret_key(), "Pubkey for message was not in prime subgroup."},
  };
  for (const case_t &c : cases)
    EXPECT_TRUE(fails_with([&] { multisig_kex_msg m(c.round, c.signing, c.keys, c.privkey); }, c.error)) << c.name;

  // The subgroup test is the multiplication by l, whose own decoding error
  // reaches the caller for a key that is not a point. Its number belongs to
  // the key arithmetic, not to this message.
  try
  {
    // The builder differs from the parser here, which reports the same key as outside the prime
    // subgroup. The bad key again follows a good one.
    multisig_kex_msg m(3, good, {public_of(good), undecodable_point()}, crypto::secret_key());
    ADD_FAILURE() << "undecodable key accepted";
  }
  catch (const std::runtime_error &e)
  {
    // The pattern must match the whole text, so only the number may vary.
    EXPECT_THAT(e.what(), testing::MatchesRegex("ge_frombytes_vartime failed at [0-9]+"));
  }

  // Round 1 ignores keys, later rounds ignore the private key.
  EXPECT_NO_THROW(multisig_kex_msg(1, good, {identity}, good));
  // The same value of l was refused as a round 1 message key above, so its acceptance here shows
  // that round 2 does not look at it.
  EXPECT_NO_THROW(multisig_kex_msg(2, good, {}, order));
}
}  // namespace multisig_kex_msg_test
}
