// Signatures of arbitrary messages with one of the account's keys, and their
// check against any address.
//
// A version-2 signature hashes the signer's two public keys and the key it
// was made with into the message hash, so it verifies for that one address
// and key alone; version 1 hashed the message bytes only and is still read.
#include <string.h>

#include <stdexcept>
#include <string>

#include "common/base58.h"
#include "common/varint.h"
#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "misc_log_ex.h"
#include "wallet/message_signature_domain.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Both header texts are exactly this long. verify uses the one constant to compare the header
    // and to cut it off, so a header of another length would need its own size.
    constexpr size_t header_size = 5;
    const std::string header_v1 = "SigV1";
    const std::string header_v2 = "SigV2";

    // sign and verify both come here, so the two sides can't drift apart. The order of the fields,
    // their widths and the numeric value of the mode byte are all part of the signature format: a
    // change to any of them makes every version-2 signature already given out fail.
    crypto::hash get_message_hash(const std::string &data, const crypto::public_key &spend_key,
                                  const crypto::public_key &view_key, uint8_t mode)
    {
      keccak_context ctx;
      keccak_init(&ctx);
      keccak_update(&ctx, reinterpret_cast<const uint8_t *>(message_signature_domain),
                    sizeof(message_signature_domain));
      keccak_update(&ctx, reinterpret_cast<const uint8_t *>(spend_key.data), sizeof(spend_key.data));
      keccak_update(&ctx, reinterpret_cast<const uint8_t *>(view_key.data), sizeof(view_key.data));
      keccak_update(&ctx, &mode, sizeof(mode));
      // A varint carries seven bits a byte, so a 64-bit size needs at most ten bytes. write_varint
      // moves end forward: a message of 300 bytes gives AC 02 and leaves end at length + 2.
      char length[10];
      char *end = length;
      tools::write_varint(end, static_cast<uint64_t>(data.size()));
      if (end == length || end - length > static_cast<std::ptrdiff_t>(sizeof(length)))
      {
        MERROR("Length overflow");
        throw std::runtime_error("Length overflow");
      }
      // The length goes in ahead of the text, so the hash commits to where the message ends as
      // well as to its bytes.
      keccak_update(&ctx, reinterpret_cast<const uint8_t *>(length), static_cast<size_t>(end - length));
      keccak_update(&ctx, reinterpret_cast<const uint8_t *>(data.data()), data.size());
      crypto::hash hash;
      keccak_finish(&ctx, reinterpret_cast<uint8_t *>(hash.data));
      return hash;
    }

    // Addition modulo the order of the curve's base point, so the sum is again a usable secret
    // scalar.
    crypto::secret_key scalar_sum(const crypto::secret_key &a, const crypto::secret_key &b)
    {
      crypto::secret_key sum;
      sc_add(reinterpret_cast<unsigned char *>(sum.data), reinterpret_cast<const unsigned char *>(a.data),
             reinterpret_cast<const unsigned char *>(b.data));
      return sum;
    }

    crypto::secret_key scalar_product(const crypto::secret_key &a, const crypto::secret_key &b)
    {
      crypto::secret_key product;
      sc_mul(reinterpret_cast<unsigned char *>(product.data), reinterpret_cast<const unsigned char *>(a.data),
             reinterpret_cast<const unsigned char *>(b.data));
      return product;
    }

    // Being noreturn, it lets the default cases in sign end without a break: no path reaches the
    // hashing with secret unset.
    [[noreturn]] void throw_invalid_type()
    {
      MERROR("Invalid signature type requested");
      throw std::runtime_error("Invalid signature type requested");
    }
  }

  // Picks a secret and its matching public key, hashes the message with both public keys of the
  // signing address, and returns the version-2 header followed by the signature in base58. An
  // unknown type throws before anything is signed.
  std::string wallet2::sign(const std::string &data, message_signature_type_t signature_type,
                            cryptonote::subaddress_index index) const
  {
    const cryptonote::account_keys &keys = m_account.get_keys();
    // crypto::secret_key is page-locked and wiped on release, so every
    // scalar below is gone on every path out of here.
    crypto::secret_key secret;
    crypto::public_key public_key;
    crypto::hash hash;
    // Index 0/0 is the main address, whose keys the account holds ready made; for every other
    // index they have to be derived first.
    if (index.major == 0 && index.minor == 0)
    {
      switch (signature_type)
      {
      case sign_with_spend_key:
        secret = keys.m_spend_secret_key;
        public_key = keys.m_account_address.m_spend_public_key;
        break;
      case sign_with_view_key:
        secret = keys.m_view_secret_key;
        public_key = keys.m_account_address.m_view_public_key;
        break;
      default:
        throw_invalid_type();
      }
      hash = get_message_hash(data, keys.m_account_address.m_spend_public_key,
                              keys.m_account_address.m_view_public_key, static_cast<uint8_t>(signature_type));
    }
    else
    {
      // A subaddress adds m to the account's spend secret, and its view public key is the view
      // secret times the subaddress's spend key, not times the base point. With small numbers,
      // view 3, spend 5 and m 7 give a spend secret of 12 and a view secret of 36.
      const crypto::secret_key m = keys.get_device().get_subaddress_secret_key(keys.m_view_secret_key, index);
      const crypto::secret_key spend_secret = scalar_sum(keys.m_spend_secret_key, m);
      const crypto::secret_key view_secret = scalar_product(keys.m_view_secret_key, spend_secret);
      // Both public keys are needed whichever one signs, since both are hashed. They must equal
      // those in the subaddress handed to verify, or the check fails there.
      crypto::public_key spend_public, view_public;
      crypto::secret_key_to_public_key(spend_secret, spend_public);
      crypto::secret_key_to_public_key(view_secret, view_public);
      switch (signature_type)
      {
      case sign_with_spend_key:
        secret = spend_secret;
        break;
      case sign_with_view_key:
        secret = view_secret;
        break;
      default:
        throw_invalid_type();
      }
      crypto::secret_key_to_public_key(secret, public_key);
      hash = get_message_hash(data, spend_public, view_public, static_cast<uint8_t>(signature_type));
    }
    crypto::signature signature;
    crypto::generate_signature(hash, public_key, secret, signature);
    return header_v2 + tools::base58::encode(std::string(reinterpret_cast<const char *>(&signature),
                                                         sizeof(signature)));
  }

  // Works from its arguments alone and reads no key of this wallet. For a subaddress the caller
  // passes that subaddress's own two public keys; no index is needed.
  wallet2::message_signature_result_t wallet2::verify(const std::string &data,
                                                      const cryptonote::account_public_address &address,
                                                      const std::string &signature) const
  {
    const message_signature_result_t failed{};
    // compare shortens the range to what the string has, so an empty or four-character signature
    // is merely unequal and doesn't throw ahead of the size test.
    const bool v1 = signature.compare(0, header_size, header_v1) == 0;
    const bool v2 = signature.compare(0, header_size, header_v2) == 0;
    if (signature.size() < header_size || (!v1 && !v2))
    {
      MWARNING("Signature header check error");
      return failed;
    }
    crypto::hash hash;
    // Version 1 has one hash for both keys, so it is made once, outside the loop.
    if (v1)
      crypto::cn_fast_hash(data.data(), data.size(), hash);
    std::string decoded;
    // The exact size matters for the memcpy below: a shorter text would be read past its end, and
    // a longer one would have its tail silently ignored.
    if (!tools::base58::decode(signature.substr(header_size), decoded) || decoded.size() != sizeof(crypto::signature))
    {
      MWARNING("Signature decoding error");
      return failed;
    }
    crypto::signature s;
    memcpy(&s, decoded.data(), sizeof(s));

    // The two arrays run in parallel: entry k of one belongs to entry k of the other. A version-2
    // view-key signature fails at k = 0 and passes at k = 1, which is how the result learns its
    // type.
    const message_signature_type_t types[] = {sign_with_spend_key, sign_with_view_key};
    const crypto::public_key *keys[] = {&address.m_spend_public_key, &address.m_view_public_key};
    for (size_t k = 0; k < 2; ++k)
    {
      // The mode byte is part of the version-2 hash: a view-key signature
      // never passes as a spend-key one.
      if (v2)
        hash = get_message_hash(data, address.m_spend_public_key, address.m_view_public_key,
                                static_cast<uint8_t>(types[k]));
      if (crypto::check_signature(hash, *keys[k], s))
      {
        message_signature_result_t result;
        result.valid = true;
        result.version = v1 ? 1 : 2;
        result.old = v1;
        result.type = types[k];
        return result;
      }
    }
    return failed;
  }
}
