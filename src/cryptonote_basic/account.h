// The key set of one wallet: its address keys, secret keys, multisig keys,
// the device that performs key operations and the account's creation time.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "storages/portable_storage.h"

namespace hw
{
  class device;
}

namespace cryptonote
{
  struct account_keys
  {
    account_public_address m_account_address;
    crypto::secret_key m_spend_secret_key;
    crypto::secret_key m_view_secret_key;
    std::vector<crypto::secret_key> m_multisig_keys;
    hw::device *m_device; // shared, never null
    crypto::chacha_iv m_encryption_iv{};

    account_keys();
    // Members are destroyed in reverse order: multisig keys, then the view
    // key, then the spend key are unlocked and wiped.
    ~account_keys() = default;
    account_keys(const account_keys &) = default;
    account_keys &operator=(const account_keys &) = default;

    hw::device &get_device() const;
    void set_device(hw::device &hwdev);

    // XORs the secret keys with the key stream of `key` and the stored IV.
    void xor_with_key_stream(const crypto::chacha_key &key);
  };

  class account_base
  {
  public:
    account_base();

    // Returns the spend seed: the recovery key when recovering, else the
    // random scalar drawn.
    crypto::secret_key generate(const crypto::secret_key &recovery_key = crypto::secret_key(), bool recover = false,
                                bool two_random = false);
    void create_from_keys(const account_public_address &address, const crypto::secret_key &spendkey,
                          const crypto::secret_key &viewkey);
    void create_from_viewkey(const account_public_address &address, const crypto::secret_key &viewkey);
    // Throw std::runtime_error when the device cannot give its keys.
    void create_from_device(hw::device &hwdev);
    void create_from_device(const std::string &device_name);
    bool make_multisig(const crypto::secret_key &view_secret_key, const crypto::secret_key &spend_secret_key,
                       const crypto::public_key &spend_public_key,
                       const std::vector<crypto::secret_key> &multisig_keys);
    // Throws std::runtime_error "Unexpected derived public spend key" when the
    // key does not belong to the account.
    void set_spend_key(const crypto::secret_key &spend_secret_key);
    void forget_spend_key();
    void deinit();
    void set_null();

    const account_keys &get_keys() const { return m_keys; }
    hw::device &get_device() const { return m_keys.get_device(); }
    void set_device(hw::device &hwdev) { m_keys.set_device(hwdev); }
    std::string get_public_address_str(network_type nettype) const;
    std::string get_public_integrated_address_str(const crypto::hash8 &payment_id, network_type nettype) const;

    uint64_t get_createtime() const { return m_creation_timestamp; }
    void set_createtime(uint64_t val) { m_creation_timestamp = val; }

    // The account does not record whether its keys are encrypted: callers
    // alternate these with the same key.
    void encrypt_keys(const crypto::chacha_key &key);
    void decrypt_keys(const crypto::chacha_key &key);
    // Only the view key, with the stored IV, so that it can be used while the
    // spend key stays encrypted.
    void encrypt_viewkey(const crypto::chacha_key &key);
    void decrypt_viewkey(const crypto::chacha_key &key);

    // The keys file's account record; entries that are absent or of the wrong
    // size leave their field as it was (a zero IV for the IV).
    bool load(larch::serialization::portable_storage &storage,
              larch::serialization::portable_storage::hsection section);

  private:
    account_keys m_keys;
    uint64_t m_creation_timestamp;
  };
}
