/*
 * Builds and reads the signed texts of the multisig key exchange. One constructor checks its
 * arguments, stores the payload, derives the signer's public key, then signs and encodes; the
 * other decodes a text into the same fields and accepts it when the signature matches. Both meet
 * in get_msg_to_sign, which hashes the fields and not the text, so the fields must be complete
 * before it runs. A failed check logs and throws, so a constructor that returns leaves a message
 * whose text and fields agree.
 */
#include "multisig/multisig_kex_msg.h"

#include <string.h>

#include <sstream>
#include <stdexcept>

#include "common/base58.h"
#include "crypto/crypto-ops.h"
#include "memwipe.h"
#include "ringct/rctOps.h"
#include "serialization/binary_archive.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "multisig"

namespace multisig
{
  namespace
  {
    // Message magics travel in every exchange text; they must never change.
    const char MSG_MAGIC_V1[] = "MultisigV1";
    const char MSG_MAGIC_V1_ALT[] = "MultisigxV1";
    const char MSG_MAGIC_V2_R1[] = "MultisigxV2R1";
    const char MSG_MAGIC_V2_RN[] = "MultisigxV2Rn";
    // Both version 2 magics have 13 characters, so one length cuts either off the text;
    // parse_and_validate_msg asserts that they stay equal.
    constexpr size_t magic_length = sizeof(MSG_MAGIC_V2_R1) - 1;
    constexpr size_t round1_payload_size = 32 + 32 + 64;

    [[noreturn]] void fail(const char *text)
    {
      MERROR(text);
      throw std::runtime_error(text);
    }

    bool starts_with(const std::string &s, const char *prefix)
    {
      return s.compare(0, strlen(prefix), prefix) == 0;
    }

    // The identity passes the subgroup tests, since any multiple of it is itself, so it needs a
    // test of its own.
    bool is_null_or_identity(const crypto::public_key &key)
    {
      return key == crypto::null_pkey || rct::pk2rct(key) == rct::identity();
    }

    bool is_canonical_nonzero(const crypto::secret_key &key)
    {
      return sc_check(key.data) == 0 && key != crypto::secret_key();
    }

    // The decoded round-1 payload holds a secret key: wiped on every exit.
    struct wiped_bytes
    {
      std::string bytes;
      // Reaches the buffer held at the end and no earlier one, so code that appends a secret
      // reserves first to keep growth from leaving copies behind.
      ~wiped_bytes()
      {
        if (!bytes.empty())
          memwipe(&bytes[0], bytes.size());
      }
    };
  }

  multisig_kex_msg::multisig_kex_msg(const uint32_t round, const crypto::secret_key &signing_privkey,
                                     std::vector<crypto::public_key> msg_pubkeys,
                                     const crypto::secret_key &msg_privkey)
    : m_kex_round(round)
  {
    if (round == 0)
      fail("Kex round must be > 0.");
    if (!is_canonical_nonzero(signing_privkey))
      fail("Invalid msg signing key.");

    if (round == 1)
    {
      if (!is_canonical_nonzero(msg_privkey))
        fail("Invalid msg privkey.");
      m_msg_privkey = msg_privkey;
    }
    else
    {
      // The group order times a point of the prime-order subgroup gives the identity; a point with
      // a small-order part gives something else. An empty list passes.
      for (const crypto::public_key &key : msg_pubkeys)
      {
        if (is_null_or_identity(key))
          fail("Pubkey for message was invalid.");
        // Our own keys come from our own arithmetic, so a key that does not
        // decode is a caller bug: the multiplication's decoding error is left
        // to travel rather than being reported as a subgroup failure.
        if (rct::scalarmultKey(rct::pk2rct(key), rct::curveOrder()) != rct::identity())
          fail("Pubkey for message was not in prime subgroup.");
      }
      m_msg_pubkeys = std::move(msg_pubkeys);
    }

    // The hash covers this key and the signature is made under it, so it has to be set before
    // construct_msg runs.
    if (!crypto::secret_key_to_public_key(signing_privkey, m_signing_pubkey))
      fail("Failed to derive public key");

    construct_msg(signing_privkey);
  }

  multisig_kex_msg::multisig_kex_msg(std::string msg) : m_msg(std::move(msg))
  {
    parse_and_validate_msg();
  }

  // Hashes magic, round, signer key and payload in one fixed layout shared by signing and
  // checking. The round goes in as four little-endian bytes, 2 as 02 00 00 00, so a signature for
  // one round does not fit another.
  crypto::hash multisig_kex_msg::get_msg_to_sign() const
  {
    std::string data;
    // The exact final size: 13 + 2 * 32 + 4 = 81 bytes in round 1, 13 + 4 * 32 + 4 = 145 for three
    // keys in a later one. Without growth the wipe at the end covers the one buffer that held the
    // private key.
    data.reserve(magic_length + (m_msg_pubkeys.size() + (m_kex_round == 1 ? 1 : 0) + 1) * 32 + 4);
    data.append(m_kex_round == 1 ? MSG_MAGIC_V2_R1 : MSG_MAGIC_V2_RN, magic_length);
    for (int i = 0; i < 4; ++i)
      data.push_back(static_cast<char>((m_kex_round >> (8 * i)) & 0xff));
    data.append(reinterpret_cast<const char *>(m_signing_pubkey.data), 32);
    if (m_kex_round == 1)
      data.append(reinterpret_cast<const char *>(m_msg_privkey.data), 32);
    else
      for (const crypto::public_key &key : m_msg_pubkeys)
        data.append(reinterpret_cast<const char *>(key.data), 32);
    const crypto::hash h = crypto::cn_fast_hash(data.data(), data.size());
    memwipe(&data[0], data.size());
    return h;
  }

  void multisig_kex_msg::construct_msg(const crypto::secret_key &signing_privkey)
  {
    crypto::signature signature;
    crypto::generate_signature(get_msg_to_sign(), m_signing_pubkey, signing_privkey, signature);

    wiped_bytes payload;
    if (m_kex_round == 1)
    {
      payload.bytes.reserve(round1_payload_size);
      payload.bytes.append(reinterpret_cast<const char *>(m_msg_privkey.data), 32);
      payload.bytes.append(reinterpret_cast<const char *>(m_signing_pubkey.data), 32);
      payload.bytes.append(reinterpret_cast<const char *>(&signature), 64);
    }
    else
    {
      std::ostringstream stream;
      binary_archive<true> ar(stream);
      // The fields go out in the order parse_and_validate_msg reads them: round, key count, keys,
      // signer key, signature.
      uint32_t round = m_kex_round;
      ar.serialize_varint(round);
      ar.begin_array(m_msg_pubkeys.size());
      for (const crypto::public_key &key : m_msg_pubkeys)
        ar.serialize_blob(key.data, sizeof(key.data));
      ar.serialize_blob(m_signing_pubkey.data, sizeof(m_signing_pubkey.data));
      ar.serialize_blob(&signature, sizeof(signature));
      if (!ar.good())
        fail("Failed to serialize multisig kex msg");
      payload.bytes = stream.str();
    }

    m_msg.clear();
    m_msg.append(m_kex_round == 1 ? MSG_MAGIC_V2_R1 : MSG_MAGIC_V2_RN, magic_length);
    m_msg.append(tools::base58::encode(payload.bytes));
  }

  void multisig_kex_msg::parse_and_validate_msg()
  {
    static_assert(sizeof(MSG_MAGIC_V2_R1) == sizeof(MSG_MAGIC_V2_RN) && sizeof(MSG_MAGIC_V2_R1) >= sizeof(MSG_MAGIC_V1),
                  "Multisig kex msg magic inconsistency.");
    // Also keeps the substr below in range, which would otherwise throw std::out_of_range instead
    // of the promised std::runtime_error.
    if (m_msg.size() < magic_length)
      fail("Kex message unexpectedly small.");
    if (starts_with(m_msg, MSG_MAGIC_V1) || starts_with(m_msg, MSG_MAGIC_V1_ALT))
      fail("V1 multisig kex messages are deprecated (unsafe).");

    wiped_bytes payload;
    if (!tools::base58::decode(m_msg.substr(magic_length), payload.bytes))
      fail("Multisig kex msg decoding error.");

    crypto::signature signature;
    if (starts_with(m_msg, MSG_MAGIC_V2_R1))
    {
      // The exact length keeps the copies at offsets 0, 32 and 64 inside the payload and refuses
      // trailing bytes.
      if (payload.bytes.size() != round1_payload_size)
        fail("Deserializing kex msg failed.");
      m_kex_round = 1;
      memcpy(m_msg_privkey.data, payload.bytes.data(), 32);
      memcpy(m_signing_pubkey.data, payload.bytes.data() + 32, 32);
      memcpy(&signature, payload.bytes.data() + 64, 64);
    }
    else if (starts_with(m_msg, MSG_MAGIC_V2_RN))
    {
      binary_archive<false> ar(payload.bytes.data(), payload.bytes.size());
      uint32_t round = 0;
      ar.serialize_varint(round);
      size_t count = 0;
      ar.begin_array(count);
      // A forged count fails before anything is allocated.
      if (!ar.good() || ar.remaining_bytes() / 32 < count)
        fail("Deserializing kex msg failed.");
      // With 200 bytes left a count of 7 is refused and 6 passes, as 200 / 32 = 6. The 96 bytes of
      // signer key and signature are not part of that bound; if they are missing, the stream check
      // after the reads fails.
      std::vector<crypto::public_key> pubkeys(count);
      for (crypto::public_key &key : pubkeys)
        ar.serialize_blob(key.data, sizeof(key.data));
      ar.serialize_blob(m_signing_pubkey.data, sizeof(m_signing_pubkey.data));
      ar.serialize_blob(&signature, sizeof(signature));
      if (!ar.good() || !ar.eof())
        fail("Deserializing kex msg failed.");
      m_kex_round = round;
      m_msg_privkey = crypto::secret_key();
      m_msg_pubkeys = std::move(pubkeys);
      // Round 1 has its own layout and get_msg_to_sign chooses by this number, so 0 and 1 are
      // refused under the general magic.
      if (m_kex_round <= 1)
        fail("Invalid kex message round (must be > 1 for the general msg type).");
    }
    else
      fail("Only v2 multisig kex messages are supported.");

    for (const crypto::public_key &key : m_msg_pubkeys)
    {
      if (is_null_or_identity(key))
        fail("Pubkey from message was invalid.");
      if (!rct::isInMainSubgroup(rct::pk2rct(key)))
        fail("Pubkey from message was not in prime subgroup.");
    }
    if (is_null_or_identity(m_signing_pubkey))
      fail("Message signing key was invalid.");
    if (!rct::isInMainSubgroup(rct::pk2rct(m_signing_pubkey)))
      fail("Message signing key was not in prime subgroup.");

    // Comes last because the hash is rebuilt from the parsed fields; a changed round or key no
    // longer matches the signature.
    if (!crypto::check_signature(get_msg_to_sign(), m_signing_pubkey, signature))
      fail("Multisig kex msg signature invalid.");
  }
}
