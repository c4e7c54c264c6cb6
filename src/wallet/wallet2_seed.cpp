// Seed words: only a wallet whose view key is derived from its spend key can
// be written down as words and restored from them. A finished multisig wallet
// has a seed of its own: its keys as hex, optionally encrypted.
#include "wallet/wallet2.h"

#include <iostream>

#include "crypto/crypto-ops.h"
#include "crypto/hash.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/output_ownership.h"
#include "hex.h"
#include "memwipe.h"
#include "mnemonics/electrum-words.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Exports the account's secrets as text that can bring the wallet back. get_seed gives words for
// an ordinary wallet once is_deterministic confirms that the spend key alone is enough;
// get_multisig_seed packs the keys into bytes and writes them as hex. Both report an unsuitable
// wallet on standard output and return false, and both fill a wipeable string owned by the caller.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  bool wallet2::is_deterministic() const
  {
    const cryptonote::account_keys &keys = m_account.get_keys();
    // The derived view key is as secret as the real one: locked, wiped, and
    // compared in constant time.
    crypto::secret_key derived;
    crypto::cn_fast_hash(&keys.m_spend_secret_key, sizeof(crypto::secret_key),
                         reinterpret_cast<crypto::hash &>(derived));
    // A hash can be any 32-byte value, while the view key is a scalar below the group order;
    // without the reduction most derived values would not match.
    sc_reduce32(reinterpret_cast<unsigned char *>(&derived));
    return static_cast<const crypto::ec_scalar &>(derived) ==
           static_cast<const crypto::ec_scalar &>(keys.m_view_secret_key);
  }

  bool wallet2::get_seed(larch::wipeable_string &electrum_words, const larch::wipeable_string &passphrase) const
  {
    if (!is_deterministic())
    {
      std::cout << "This is not a deterministic wallet" << std::endl;
      return false;
    }
    // The word list is chosen by language, so without one there is nothing to encode with.
    if (m_seed_language.empty())
    {
      std::cout << "seed_language not set" << std::endl;
      return false;
    }

    // A copy, so that applying the passphrase leaves the account's own key alone. The words then
    // encode the changed key, and restoring them without the passphrase yields a different wallet.
    crypto::secret_key key = m_account.get_keys().m_spend_secret_key;
    if (!passphrase.empty())
      key = cryptonote::encrypt_key_with_passphrase(key, passphrase);
    const bool encoded = crypto::ElectrumWords::bytes_to_words(key, electrum_words, m_seed_language);
    if (!encoded)
      std::cout << "Failed to create seed from key for language: " << m_seed_language << std::endl;
    return encoded;
  }

  bool wallet2::is_deprecated() const { return m_is_old_file_format; }

  bool wallet2::get_multisig_seed(larch::wipeable_string &seed, const larch::wipeable_string &passphrase) const
  {
    bool ready = false;
    uint32_t threshold = 0, total = 0;
    if (!multisig(&ready, &threshold, &total))
    {
      std::cout << "This is not a multisig wallet" << std::endl;
      return false;
    }
    if (!ready)
    {
      std::cout << "This multisig wallet is not yet finalized" << std::endl;
      return false;
    }
    const cryptonote::account_keys &keys = m_account.get_keys();
    // The seed stores no key count: a reader has to work it out from threshold and total, so a
    // differing number would make the layout unreadable.
    const uint64_t expected_keys = num_priv_multisig_keys_post_setup(threshold, total);
    WALLET_THROW_IF(keys.m_multisig_keys.size() != expected_keys, error::wallet_internal_error,
                    "Unexpected number of private multisig keys");

    // Every secret of the wallet passes through this buffer: it is wiped.
    larch::wipeable_string data;
    const auto append = [&data](const void *p, size_t n) { data.append(static_cast<const char *>(p), n); };
    // Written byte by byte, lowest first, so the seed is the same on any machine: a threshold of 2
    // becomes 02 00 00 00.
    const auto append_u32 = [&append](uint32_t v) {
      const unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                   static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
      append(le, sizeof(le));
    };
    append_u32(threshold);
    append_u32(total);
    // The order is the format, as nothing labels the fields. Two counts and four keys take 8 + 4 *
    // 32 = 136 bytes; 2 multisig keys and 3 signers add 160, giving 296 bytes or 592 hex digits.
    append(&keys.m_spend_secret_key, sizeof(crypto::secret_key));
    append(&keys.m_account_address.m_spend_public_key, sizeof(crypto::public_key));
    append(&keys.m_view_secret_key, sizeof(crypto::secret_key));
    append(&keys.m_account_address.m_view_public_key, sizeof(crypto::public_key));
    for (const crypto::secret_key &key : keys.m_multisig_keys)
      append(&key, sizeof(crypto::secret_key));
    for (const crypto::public_key &signer : m_multisig_signers)
      append(&signer, sizeof(crypto::public_key));

    if (!passphrase.empty())
    {
      crypto::secret_key key;
      crypto::cn_slow_hash(passphrase.data(), passphrase.size(), reinterpret_cast<crypto::hash &>(key));
      // encrypt also signs with this key, which therefore has to be a valid scalar.
      sc_reduce32(reinterpret_cast<unsigned char *>(&key));
      // The result carries a fresh random IV in front and a signature behind, so the same
      // passphrase gives a different seed each time. The cipher key also depends on the wallet's
      // `m_kdf_rounds`, which decrypting must match.
      const std::string cipher = encrypt(data, key, true);
      // Wiped before it is emptied, since clearing alone need not overwrite the plain keys.
      data.wipe();
      data.clear();
      data.append(cipher.data(), cipher.size());
    }

    // Without a passphrase this hex is the plain keys, hence the wipeable form.
    seed = larch::to_hex::wipeable(
        larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(data.data()), data.size()));
    return true;
  }
}
