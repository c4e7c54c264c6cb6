// A cold-signing device for tests: the software device's key operations, and
// transaction keys rebuilt from the string the device hands the wallet when
// it signs. The string is a flag byte, a 32-byte salt, the prefix hash when
// the flag is set, and the secret keys under ChaCha20 with a key only the
// device (its own secret), the wallet (its view key) and the transaction
// (its prefix hash) give together. Given the account's keys, it also signs
// key images as the wallet's own export does.
#pragma once

#include <stdint.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/output_ownership.h"
#include "device/device.hpp"
#include "device/device_default.hpp"

namespace device_test
{
  class cold_test_device : public hw::core::device_default, public hw::device_cold
  {
  public:
    cold_test_device(const crypto::secret_key &device_secret, bool recovers)
      : m_secret(device_secret), m_recovers(recovers)
    {
    }

    device_type get_type() const override { return COLD; }
    device_protocol_t device_protocol() const override { return PROTOCOL_COLD; }
    bool can_recover_tx_keys() const override { return m_recovers; }
    bool has_ki_cold_sync() const override { return true; }

    void read_tx_key_aux(tx_key_record &record, const std::string &aux) override
    {
      ++reads;
      record = tx_key_record{};
      if (aux.size() < 33)
        return;
      const bool with_prefix_hash = aux[0] != 0;
      record.salt1 = aux.substr(1, 32);
      size_t at = 33;
      if (with_prefix_hash)
      {
        record.tx_prefix_hash = aux.substr(at, 32);
        at += 32;
      }
      record.tx_enc_keys = aux.substr(at);
    }

    void recover_tx_keys(std::vector<crypto::secret_key> &tx_keys, const tx_key_record &record,
                         const crypto::secret_key &view_secret_key) override
    {
      tx_keys.clear();
      last_prefix_hash = record.tx_prefix_hash;
      const std::string plain = apply_cipher(record.tx_enc_keys, record.salt1, record.tx_prefix_hash, view_secret_key);
      for (size_t at = 0; at + 32 <= plain.size(); at += 32)
      {
        crypto::secret_key k;
        memcpy(k.data, plain.data() + at, 32);
        tx_keys.push_back(k);
      }
    }

    //! The string this device would hand the wallet for a transaction.
    std::string make_aux(const std::vector<crypto::secret_key> &tx_keys, const crypto::secret_key &view_secret_key,
                         const crypto::hash &prefix_hash, bool with_prefix_hash) const
    {
      const std::string salt(32, '\x5a');
      const std::string hash(reinterpret_cast<const char *>(prefix_hash.data), 32);
      std::string plain;
      for (const crypto::secret_key &k : tx_keys)
        plain.append(reinterpret_cast<const char *>(k.data), 32);
      std::string aux(1, with_prefix_hash ? '\1' : '\0');
      aux += salt;
      if (with_prefix_hash)
        aux += hash;
      return aux + apply_cipher(plain, salt, hash, view_secret_key);
    }

    // Without the account's keys the device signs nothing and fails.
    void sync_key_images(const cold_sign_wallet_hooks &hooks, const std::vector<cold_transfer> &transfers,
                         std::vector<std::pair<crypto::key_image, crypto::signature>> &signed_key_images) override
    {
      ++syncs;
      if (!m_keys)
        throw std::runtime_error("the test device holds no account keys");
      for (size_t i = 0; i < transfers.size(); ++i)
      {
        const cold_transfer &t = transfers[i];
        std::unordered_map<crypto::public_key, cryptonote::subaddress_index> subaddresses;
        subaddresses[get_subaddress_spend_public_key(*m_keys, t.subaddr_index)] = t.subaddr_index;
        cryptonote::keypair eph;
        crypto::key_image ki;
        if (!cryptonote::generate_key_image_helper(*m_keys, subaddresses, t.output_key,
                                                   hooks.get_tx_pub_key_from_received_outs(i), t.additional_tx_keys,
                                                   t.internal_output_index, eph, ki, *this))
          throw std::runtime_error("the test device cannot derive key image " + std::to_string(i));
        const crypto::public_key *ring = &t.output_key;
        crypto::signature sig;
        crypto::generate_ring_signature(reinterpret_cast<const crypto::hash &>(ki), ki, &ring, 1, eph.sec, 0, &sig);
        signed_key_images.emplace_back(ki, sig);
      }
      for (size_t k = 0; k < extra_records; ++k)
        signed_key_images.push_back(signed_key_images.empty() ? std::pair<crypto::key_image, crypto::signature>{}
                                                              : signed_key_images.back());
    }

    //! The account whose key images the device signs.
    void hold_keys(const cryptonote::account_keys &keys) { m_keys = &keys; }

    unsigned reads = 0;
    unsigned syncs = 0;
    size_t extra_records = 0; // records signed beyond the transfers
    std::string last_prefix_hash;

  private:
    std::string apply_cipher(const std::string &in, const std::string &salt, const std::string &prefix_hash,
                             const crypto::secret_key &view_secret_key) const
    {
      std::string material(reinterpret_cast<const char *>(m_secret.data), 32);
      material.append(reinterpret_cast<const char *>(view_secret_key.data), 32);
      material += salt + prefix_hash;
      const crypto::hash h = crypto::cn_fast_hash(material.data(), material.size());
      crypto::chacha_key key;
      memcpy(key.data(), h.data, sizeof(h.data));
      const crypto::chacha_iv iv{};
      std::string out(in.size(), '\0');
      crypto::chacha20(in.data(), in.size(), key, iv, &out[0]);
      return out;
    }

    crypto::secret_key m_secret;
    bool m_recovers;
    const cryptonote::account_keys *m_keys = nullptr;
  };
}
