// Multisig key-exchange texts come from other signers, by hand or through the
// message store. The first byte picks the form:
//   0: the rest is the text as it is;
//   1: the rest gives a round, keys and a signing key, and a message is built
//      from them, so that parsing sees signed texts of every shape.
// A text must end in std::runtime_error (anything else escapes and ends the
// run) or in a message whose fields, with its signature, build the same text
// again and parse back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base58.h"
#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "misc_log_ex.h"
#include "multisig/multisig_kex_msg.h"
#include "ringct/rctOps.h"

namespace
{
  bool same_fields(const multisig::multisig_kex_msg &a, const multisig::multisig_kex_msg &b)
  {
    return a.get_round() == b.get_round() && a.get_msg_pubkeys() == b.get_msg_pubkeys() &&
           a.get_msg_privkey() == b.get_msg_privkey() && a.get_signing_pubkey() == b.get_signing_pubkey();
  }

  void append_varint(std::string &s, uint64_t v)
  {
    while (v >= 0x80)
    {
      s.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    s.push_back(static_cast<char>(v));
  }

  // The text of the fields, written out here, with the signature taken from
  // the end of the parsed payload.
  std::string text_of(const multisig::multisig_kex_msg &m)
  {
    std::string payload;
    if (!tools::base58::decode(m.get_msg().substr(13), payload) || payload.size() < 64)
      std::abort();
    const std::string signature = payload.substr(payload.size() - 64);
    std::string body;
    if (m.get_round() == 1)
    {
      body.append(reinterpret_cast<const char *>(m.get_msg_privkey().data), 32);
      body.append(reinterpret_cast<const char *>(m.get_signing_pubkey().data), 32);
      return "MultisigxV2R1" + tools::base58::encode(body + signature);
    }
    append_varint(body, m.get_round());
    append_varint(body, m.get_msg_pubkeys().size());
    for (const crypto::public_key &k : m.get_msg_pubkeys())
      body.append(reinterpret_cast<const char *>(k.data), 32);
    body.append(reinterpret_cast<const char *>(m.get_signing_pubkey().data), 32);
    return "MultisigxV2Rn" + tools::base58::encode(body + signature);
  }

  crypto::secret_key scalar_from(const uint8_t *bytes)
  {
    crypto::secret_key k;
    memcpy(k.data, bytes, 32);
    sc_reduce32(k.data);
    return k;
  }

  void check_parsed(const std::string &text)
  {
    try
    {
      const multisig::multisig_kex_msg parsed(text);
      const std::string again = text_of(parsed);
      const multisig::multisig_kex_msg reparsed(again);
      if (again != parsed.get_msg() || !same_fields(parsed, reparsed))
        std::abort();
    }
    catch (const std::runtime_error &)
    {
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static const bool quiet = [] {
    el::ext::Loggers::setCategories("*:FATAL", true);
    return true;
  }();
  (void)quiet;
  if (size == 0)
    return 0;

  if (data[0] == 1 && size >= 1 + 1 + 64)
  {
    const uint32_t round = data[1] % 8;
    const crypto::secret_key signing = scalar_from(data + 2);
    const crypto::secret_key privkey = scalar_from(data + 34);
    std::vector<crypto::public_key> keys;
    for (size_t at = 66; at + 32 <= size && keys.size() < 8; at += 32)
    {
      crypto::public_key k;
      memcpy(k.data, rct::scalarmultBaseKey(rct::sk2rct(scalar_from(data + at))).bytes, 32);
      keys.push_back(k);
    }
    std::string text;
    try
    {
      text = multisig::multisig_kex_msg(round, signing, keys, privkey).get_msg();
    }
    catch (const std::runtime_error &)
    {
      return 0;
    }
    // A built text must always parse, to the fields it was built from.
    try
    {
      const multisig::multisig_kex_msg parsed(text);
      const bool fields_ok = round == 1 ? parsed.get_msg_pubkeys().empty() && parsed.get_msg_privkey() == privkey
                                        : parsed.get_msg_pubkeys() == keys &&
                                            parsed.get_msg_privkey() == crypto::secret_key();
      crypto::public_key signing_public;
      if (!crypto::secret_key_to_public_key(signing, signing_public) || parsed.get_round() != round || !fields_ok ||
          !(parsed.get_signing_pubkey() == signing_public))
        std::abort();
    }
    catch (const std::runtime_error &)
    {
      std::abort();
    }
    check_parsed(text);
    return 0;
  }

  check_parsed(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
  return 0;
}
