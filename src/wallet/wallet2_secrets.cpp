// Secret keys in memory: the password key and the keys derived from it, the
// protected state of the account's spend and multisig keys with the scope
// object that lifts it for one action, and the encryption with a secret key
// that export and transaction-set files use.
//
// Every key made here lives in a chacha_key (page-locked, wiped on release),
// so the early returns and throws below leave nothing behind.

#include <cstring>
#include <mutex>

#include <sodium/crypto_verify_32.h>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "mlocker.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // A password key proves the password only by its hash, so the comparison
    // must not tell how many leading bytes of a guess were right.
    bool operator!=(const crypto::chacha_key &a, const crypto::chacha_key &b)
    {
      static_assert(sizeof(crypto::chacha_key) == 32, "compared as 32 bytes");
      return crypto_verify_32(a.data(), b.data()) != 0;
    }

    bool protection_applies(const wallet2 &w)
    {
      return w.ask_password() == wallet2::AskPasswordToDecrypt && !w.is_unattended() && !w.watch_only();
    }
  }

  unsigned int wallet_keys_unlocker::lockers = 0;
  std::mutex wallet_keys_unlocker::lockers_lock;

  crypto::chacha_key derive_cache_key(const crypto::chacha_key &keys_data_key, unsigned char domain)
  {
    larch::mlocked<tools::scrubbed<std::array<unsigned char, sizeof(crypto::chacha_key) + 1>>> input;
    memcpy(input.data(), keys_data_key.data(), sizeof(crypto::chacha_key));
    input[sizeof(crypto::chacha_key)] = domain;
    crypto::chacha_key derived;
    static_assert(sizeof(crypto::chacha_key) == HASH_SIZE, "a derived key is one Keccak hash");
    ::cn_fast_hash(input.data(), input.size(), derived.data());
    return derived;
  }

  void derive_background_keys_file_key(const larch::wipeable_string &password, crypto::chacha_key &key,
                                       uint64_t kdf_rounds)
  {
    crypto::chacha_key password_key;
    crypto::generate_chacha_key(password.data(), password.size(), password_key, kdf_rounds);
    key = derive_cache_key(password_key, cryptonote::config::background_keys_file_key_domain);
  }

  void wallet2::setup_keys(const larch::wipeable_string &password)
  {
    crypto::chacha_key key;
    derive_password_key(password, key);

    // The ring database key is a hash of the secret keys as the account holds
    // them. Taken from the protected form it would change with every fresh IV
    // and the rings stored under it would be lost, so it is cached while the
    // keys are still plain.
    get_ringdb_key();

    if (protection_applies(*this))
    {
      m_account.encrypt_keys(key);
      m_account.decrypt_viewkey(key);
    }
    m_cache_key = derive_cache_key(key, cryptonote::config::cache_key_domain);
  }

  crypto::chacha_key wallet2::get_cache_key()
  {
    if (m_background_sync_type == BackgroundSyncCustomPassword && m_background_syncing)
    {
      WALLET_THROW_IF(!m_custom_background_key, error::wallet_internal_error, "Custom background key not set");
      return derive_cache_key(*m_custom_background_key, cryptonote::config::background_cache_key_domain);
    }
    return m_cache_key;
  }

  void wallet2::verify_password_with_cached_key(const crypto::chacha_key &key)
  {
    const crypto::chacha_key cache_key = derive_cache_key(key, cryptonote::config::cache_key_domain);
    WALLET_THROW_IF(cache_key != m_cache_key, error::invalid_password);
  }

  void wallet2::verify_password_with_cached_key(const larch::wipeable_string &password)
  {
    crypto::chacha_key key;
    derive_password_key(password, key);
    verify_password_with_cached_key(key);
  }

  void wallet2::decrypt_keys(const crypto::chacha_key &key)
  {
    verify_password_with_cached_key(key);
    // The view key goes back under the stream first, so that one pass of the
    // stream takes every secret key to plain.
    m_account.encrypt_viewkey(key);
    m_account.decrypt_keys(key);
  }

  void wallet2::decrypt_keys(const larch::wipeable_string &password)
  {
    crypto::chacha_key key;
    derive_password_key(password, key);
    decrypt_keys(key);
  }

  void wallet2::encrypt_keys(const crypto::chacha_key &key)
  {
    m_account.encrypt_keys(key);
    m_account.decrypt_viewkey(key);
  }

  void wallet2::encrypt_keys(const larch::wipeable_string &password)
  {
    crypto::chacha_key key;
    derive_password_key(password, key);
    encrypt_keys(key);
  }

  void wallet2::derive_password_key(const larch::wipeable_string &password, crypto::chacha_key &key) const
  {
    crypto::generate_chacha_key(password.data(), password.size(), key, m_kdf_rounds);
  }

  // ---- the unlocker ------------------------------------------------------

  wallet_keys_unlocker::wallet_keys_unlocker(wallet2 &w, const boost::optional<tools::password_container> &password)
    : w(w), locked(password != boost::none), key()
  {
    std::lock_guard<std::mutex> lock(lockers_lock);
    if (lockers++ > 0)
      locked = false;
    if (!locked || w.is_unattended() || w.ask_password() != wallet2::AskPasswordToDecrypt || w.watch_only() ||
        w.is_background_syncing())
    {
      locked = false;
      return;
    }
    // No destructor runs after a throwing constructor: the count taken above
    // would stay raised for good and make every later unlocker inert.
    try
    {
      const larch::wipeable_string pass = password->password();
      crypto::generate_chacha_key(pass.data(), pass.size(), key, w.m_kdf_rounds);
      w.decrypt_keys(key);
    }
    catch (...)
    {
      --lockers;
      throw;
    }
  }

  wallet_keys_unlocker::wallet_keys_unlocker(wallet2 &w, bool locked, const larch::wipeable_string &password)
    : w(w), locked(locked), key()
  {
    std::lock_guard<std::mutex> lock(lockers_lock);
    if (lockers++ > 0)
      this->locked = false;
    if (!this->locked)
      return;
    try
    {
      crypto::generate_chacha_key(password.data(), password.size(), key, w.m_kdf_rounds);
      w.decrypt_keys(key);
    }
    catch (...)
    {
      --lockers;
      throw;
    }
  }

  wallet_keys_unlocker::~wallet_keys_unlocker()
  {
    try
    {
      std::lock_guard<std::mutex> lock(lockers_lock);
      if (lockers == 0)
      {
        MERROR("There are no lockers in wallet_keys_unlocker dtor");
        return;
      }
      --lockers;
      if (!locked)
        return;
      w.encrypt_keys(key);
    }
    catch (...)
    {
      MERROR("Failed to re-encrypt wallet keys");
    }
  }

  // ---- encryption with a secret key ------------------------------------------

  std::string wallet2::encrypt(const char *plaintext, size_t len, const crypto::secret_key &skey,
                               bool authenticated) const
  {
    crypto::chacha_key key;
    crypto::generate_chacha_key(&skey, sizeof(skey), key, m_kdf_rounds);
    const crypto::chacha_iv iv = crypto::rand<crypto::chacha_iv>();
    const size_t prefix = sizeof(iv);
    const size_t suffix = authenticated ? sizeof(crypto::signature) : 0;
    std::string ciphertext(prefix + len + suffix, '\0');
    memcpy(&ciphertext[0], &iv, sizeof(iv));
    crypto::chacha20(plaintext, len, key, iv, &ciphertext[prefix]);
    if (authenticated)
    {
      crypto::hash hash;
      crypto::cn_fast_hash(ciphertext.data(), prefix + len, hash);
      crypto::public_key pkey{};
      crypto::secret_key_to_public_key(skey, pkey);
      crypto::signature signature;
      crypto::generate_signature(hash, pkey, skey, signature);
      memcpy(&ciphertext[prefix + len], &signature, sizeof(signature));
    }
    return ciphertext;
  }

  std::string wallet2::encrypt(const larch::span<char> &span, const crypto::secret_key &skey, bool authenticated) const
  {
    return encrypt(span.data(), span.size(), skey, authenticated);
  }

  std::string wallet2::encrypt(const std::string &plaintext, const crypto::secret_key &skey, bool authenticated) const
  {
    return encrypt(plaintext.data(), plaintext.size(), skey, authenticated);
  }

  std::string wallet2::encrypt(const larch::wipeable_string &plaintext, const crypto::secret_key &skey,
                               bool authenticated) const
  {
    return encrypt(plaintext.data(), plaintext.size(), skey, authenticated);
  }

  std::string wallet2::encrypt_with_view_secret_key(const std::string &plaintext, bool authenticated) const
  {
    return encrypt(plaintext, get_account().get_keys().m_view_secret_key, authenticated);
  }

  template <typename T>
  T wallet2::decrypt(const std::string &ciphertext, const crypto::secret_key &skey, bool authenticated) const
  {
    const size_t prefix = sizeof(crypto::chacha_iv) + (authenticated ? sizeof(crypto::signature) : 0);
    WALLET_THROW_IF(ciphertext.size() < prefix, error::wallet_internal_error, "Unexpected ciphertext size");

    crypto::chacha_key key;
    crypto::generate_chacha_key(&skey, sizeof(skey), key, m_kdf_rounds);
    crypto::chacha_iv iv;
    memcpy(&iv, ciphertext.data(), sizeof(iv));
    if (authenticated)
    {
      crypto::hash hash;
      crypto::cn_fast_hash(ciphertext.data(), ciphertext.size() - sizeof(crypto::signature), hash);
      crypto::public_key pkey{};
      crypto::secret_key_to_public_key(skey, pkey);
      crypto::signature signature;
      memcpy(&signature, ciphertext.data() + ciphertext.size() - sizeof(signature), sizeof(signature));
      WALLET_THROW_IF(!crypto::check_signature(hash, pkey, signature), error::wallet_internal_error,
                      "Failed to authenticate ciphertext");
    }
    const size_t body = ciphertext.size() - prefix;
    // The plaintext exists only in this wiped buffer and in the result.
    larch::wipeable_string buffer;
    buffer.resize(body);
    crypto::chacha20(ciphertext.data() + sizeof(iv), body, key, iv, buffer.data());
    return T(buffer.data(), buffer.size());
  }

  template std::string wallet2::decrypt<std::string>(const std::string &, const crypto::secret_key &, bool) const;
  template larch::wipeable_string wallet2::decrypt<larch::wipeable_string>(const std::string &,
                                                                          const crypto::secret_key &, bool) const;

  std::string wallet2::decrypt_with_view_secret_key(const std::string &ciphertext, bool authenticated) const
  {
    return decrypt(ciphertext, get_account().get_keys().m_view_secret_key, authenticated);
  }
}
