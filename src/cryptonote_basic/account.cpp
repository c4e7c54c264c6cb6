/*
 * Holds an account's key material and fills it from generation, given keys, a key device, multisig
 * values or a stored record. Encryption XORs the secret keys with one key stream, so the same
 * operation hides and restores them. The stream has a fixed layout of spend key, view key, then
 * multisig keys in order, which lets the view key be opened alone. It also depends on the stored
 * IV, so the IV has to be kept together with the encrypted keys.
 */
#include "cryptonote_basic/account.h"

#include <string.h>

#include <ctime>
#include <stdexcept>
#include <typeinfo>

#include "crypto/crypto-ops.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "device/device.hpp"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "mlocker.h"
#include "serialization/keyvalue_serialization_overloads.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "account"

namespace cryptonote
{
  namespace
  {
    // Local midnight with daylight saving off; 0 when the conversion fails.
    uint64_t local_midnight(int year, int month, int day)
    {
      // std::tm counts years from 1900 and months from 0, so 2014, 6, 8 becomes 114, 5, 8. The
      // result depends on the machine's time zone.
      std::tm t{};
      t.tm_year = year - 1900;
      t.tm_mon = month - 1;
      t.tm_mday = day;
      t.tm_isdst = 0;
      const std::time_t r = std::mktime(&t);
      return r == static_cast<std::time_t>(-1) ? 0 : static_cast<uint64_t>(r);
    }

    [[noreturn]] void fail(const char *message)
    {
      MERROR(message);
      throw std::runtime_error(message);
    }

    // Page-locked and wiped on release, like the keys it encrypts.
    class locked_buffer
    {
    public:
      // The vector is never resized after this, so the locked range stays the same until the
      // destructor.
      explicit locked_buffer(size_t n) : m_bytes(n, 0) { larch::mlocker::lock(m_bytes.data(), m_bytes.size()); }
      ~locked_buffer()
      {
        // The wipe comes before the unlock: an unlocked page could be swapped out with the stream
        // still in it.
        memwipe(m_bytes.data(), m_bytes.size());
        larch::mlocker::unlock(m_bytes.data(), m_bytes.size());
      }
      locked_buffer(const locked_buffer &) = delete;
      locked_buffer &operator=(const locked_buffer &) = delete;
      char *data() { return m_bytes.data(); }
      size_t size() const { return m_bytes.size(); }

    private:
      std::vector<char> m_bytes;
    };

    // ChaCha20 with a key derived from the base key and the domain byte, over
    // n zero bytes.
    void key_stream(const crypto::chacha_key &base, const crypto::chacha_iv &iv, locked_buffer &stream)
    {
      larch::mlocked<tools::scrubbed<std::array<unsigned char, 33>>> input;
      memcpy(input.data(), base.data(), 32);
      // The added byte makes a 33-byte input, so the derived key differs from a slow hash of the
      // 32-byte base key alone.
      input[32] = config::account_key_stream_domain;
      crypto::chacha_key derived;
      ::cn_slow_hash(input.data(), input.size(), reinterpret_cast<char *>(derived.data()), 0, 0, 0);
      // Encrypting zeros yields the bare ChaCha20 stream. A shorter request gives a prefix of a
      // longer one, which encrypt_viewkey relies on.
      locked_buffer zeros(stream.size());
      crypto::chacha20(zeros.data(), zeros.size(), derived, iv, stream.data());
    }

    void xor_into(crypto::secret_key &key, const char *stream)
    {
      for (size_t i = 0; i < sizeof(key.data); ++i)
        key.data[i] ^= static_cast<unsigned char>(stream[i]);
    }
  }

  account_keys::account_keys() : m_device(&hw::get_device("default")) {}

  hw::device &account_keys::get_device() const
  {
    return *m_device;
  }

  void account_keys::set_device(hw::device &hwdev)
  {
    // Only the pointer is kept, so the device must outlive this object and its copies.
    m_device = &hwdev;
    MCDEBUG("device", "account_keys::set_device device type: " << typeid(hwdev).name());
  }

  // Two multisig keys need 128 bytes, the second taking bytes 96 to 127. A second run restores the
  // keys only if the IV and the number and order of the multisig keys have not changed in between.
  void account_keys::xor_with_key_stream(const crypto::chacha_key &key)
  {
    locked_buffer stream(64 + 32 * m_multisig_keys.size());
    key_stream(key, m_encryption_iv, stream);
    xor_into(m_spend_secret_key, stream.data());
    xor_into(m_view_secret_key, stream.data() + 32);
    for (size_t i = 0; i < m_multisig_keys.size(); ++i)
      xor_into(m_multisig_keys[i], stream.data() + 64 + 32 * i);
  }

  account_base::account_base() : m_creation_timestamp(0)
  {
    set_null();
  }

  void account_base::set_null()
  {
    // This also puts the device back to the default one.
    m_keys = account_keys();
    m_creation_timestamp = 0;
  }

  void account_base::deinit()
  {
    try
    {
      m_keys.get_device().disconnect();
    }
    catch (const std::exception &e)
    {
      MERROR("Device disconnect exception: " << e.what());
    }
  }

  // The address and the view key stay, which leaves a view-only account. The multisig keys go as
  // well, and set_spend_key does not bring them back.
  void account_base::forget_spend_key()
  {
    m_keys.m_spend_secret_key = crypto::secret_key();
    m_keys.m_multisig_keys.clear();
  }

  void account_base::set_spend_key(const crypto::secret_key &spend_secret_key)
  {
    // The check comes before the write, so a key that does not match throws and leaves the account
    // unchanged. The address must already be set.
    crypto::public_key derived;
    if (!crypto::secret_key_to_public_key(spend_secret_key, derived) ||
        derived != m_keys.m_account_address.m_spend_public_key)
      fail("Unexpected derived public spend key");
    m_keys.m_spend_secret_key = spend_secret_key;
  }

  crypto::secret_key account_base::generate(const crypto::secret_key &recovery_key, bool recover, bool two_random)
  {
    // The spend pair has to be made first, because the view seed below is hashed from the secret
    // key written here.
    const crypto::secret_key first = crypto::generate_keys(m_keys.m_account_address.m_spend_public_key,
                                                           m_keys.m_spend_secret_key, recovery_key, recover);

    // The view key follows from the spend key, so that the spend seed alone
    // restores the whole account.
    crypto::secret_key second;
    crypto::hash h = crypto::cn_fast_hash(m_keys.m_spend_secret_key.data, sizeof(m_keys.m_spend_secret_key.data));
    memcpy(second.data, h.data, sizeof(second.data));
    memwipe(&h, sizeof(h));
    // The last argument selects recovery. By default the view pair is built from the hash; with
    // two_random it is drawn independently, and the spend seed alone no longer restores it.
    crypto::generate_keys(m_keys.m_account_address.m_view_public_key, m_keys.m_view_secret_key, second, !two_random);

    // A recovered seed carries no creation time, so a configured date stands in for it.
    if (recover)
      m_creation_timestamp = local_midnight(config::restored_account_year, config::restored_account_month,
                                            config::restored_account_day);
    else
      m_creation_timestamp = static_cast<uint64_t>(std::time(nullptr));
    return first;
  }

  void account_base::create_from_keys(const account_public_address &address, const crypto::secret_key &spendkey,
                                      const crypto::secret_key &viewkey)
  {
    // The keys are not compared with the address, so the caller must pass ones that belong
    // together. The device, IV and multisig keys stay as they were.
    m_keys.m_account_address = address;
    m_keys.m_spend_secret_key = spendkey;
    m_keys.m_view_secret_key = viewkey;
    m_creation_timestamp = local_midnight(config::imported_account_year, config::imported_account_month,
                                          config::imported_account_day);
  }

  void account_base::create_from_viewkey(const account_public_address &address, const crypto::secret_key &viewkey)
  {
    create_from_keys(address, crypto::secret_key(), viewkey);
  }

  void account_base::create_from_device(hw::device &hwdev)
  {
    // The device is stored before it is initialised, so it stays set even when a later step
    // throws.
    m_keys.set_device(hwdev);
    MCDEBUG("device", "device type: " << typeid(hwdev).name());
    if (!hwdev.init())
      fail("Device init failed");
    if (!hwdev.connect())
      fail("Device connect failed");
    // The device is connected from here on, so a std::exception, including those fail throws, must
    // pass through the disconnect. The bare rethrow keeps its original type.
    try
    {
      if (!hwdev.get_public_address(m_keys.m_account_address))
        fail("Cannot get a device address");
      // The view key comes before the spend key here. Both have the same type, so the compiler
      // would not notice a swap.
      if (!hwdev.get_secret_keys(m_keys.m_view_secret_key, m_keys.m_spend_secret_key))
        fail("Cannot get device secret");
    }
    catch (const std::exception &)
    {
      hwdev.disconnect();
      throw;
    }
    m_creation_timestamp = local_midnight(config::imported_account_year, config::imported_account_month,
                                          config::imported_account_day);
  }

  void account_base::create_from_device(const std::string &device_name)
  {
    hw::device &hwdev = hw::get_device(device_name);
    hwdev.set_name(device_name);
    create_from_device(hwdev);
  }

  bool account_base::make_multisig(const crypto::secret_key &view_secret_key, const crypto::secret_key &spend_secret_key,
                                   const crypto::public_key &spend_public_key,
                                   const std::vector<crypto::secret_key> &multisig_keys)
  {
    // The public spend key is taken as given; only the public view key is derived from its secret.
    // When that fails the result is false, with the other fields already replaced.
    m_keys.m_account_address.m_spend_public_key = spend_public_key;
    m_keys.m_view_secret_key = view_secret_key;
    m_keys.m_spend_secret_key = spend_secret_key;
    m_keys.m_multisig_keys = multisig_keys;
    return crypto::secret_key_to_public_key(view_secret_key, m_keys.m_account_address.m_view_public_key);
  }

  std::string account_base::get_public_address_str(network_type nettype) const
  {
    return get_account_address_as_str(nettype, false, m_keys.m_account_address);
  }

  std::string account_base::get_public_integrated_address_str(const crypto::hash8 &payment_id,
                                                              network_type nettype) const
  {
    return get_account_integrated_address_as_str(nettype, m_keys.m_account_address, payment_id);
  }

  void account_base::encrypt_keys(const crypto::chacha_key &key)
  {
    // The new IV must be in place before the stream is made. Encrypting twice in a row would
    // overwrite the IV needed to undo the first pass.
    crypto::generate_random_bytes_thread_safe(sizeof(m_keys.m_encryption_iv), m_keys.m_encryption_iv.data);
    m_keys.xor_with_key_stream(key);
  }

  void account_base::decrypt_keys(const crypto::chacha_key &key)
  {
    m_keys.xor_with_key_stream(key);
  }

  // Makes 64 bytes and uses the upper half, the same bytes encrypt_keys applies to the view key.
  // After encrypt_keys, decrypt_viewkey therefore opens the view key alone, and encrypt_viewkey
  // must close it again before decrypt_keys runs.
  void account_base::encrypt_viewkey(const crypto::chacha_key &key)
  {
    locked_buffer stream(64);
    key_stream(key, m_keys.m_encryption_iv, stream);
    xor_into(m_keys.m_view_secret_key, stream.data() + 32);
  }

  void account_base::decrypt_viewkey(const crypto::chacha_key &key)
  {
    encrypt_viewkey(key);
  }

  bool account_base::load(larch::serialization::portable_storage &storage,
                          larch::serialization::portable_storage::hsection section)
  {
    namespace kv = larch::serialization;
    // A record whose entry can't be converted (a negative creation time, say)
    // fails the load with the reason logged, as every other stored structure
    // does; what was read before it stays read.
    try
    {
      // A record without this section is no error: the keys stay untouched and the load can still
      // return true.
      kv::portable_storage::hsection keys = storage.open_section("m_keys", section, false);
      if (keys)
      {
        if (kv::portable_storage::hsection address = storage.open_section("m_account_address", keys, false))
        {
          kv::unserialize_t_val_as_blob(m_keys.m_account_address.m_spend_public_key, storage, address,
                                        "m_spend_public_key");
          kv::unserialize_t_val_as_blob(m_keys.m_account_address.m_view_public_key, storage, address,
                                        "m_view_public_key");
        }
        // The key bytes are taken as stored; if they were saved encrypted, the caller still has to
        // decrypt them.
        kv::unserialize_t_val_as_blob(m_keys.m_spend_secret_key, storage, keys, "m_spend_secret_key");
        kv::unserialize_t_val_as_blob(m_keys.m_view_secret_key, storage, keys, "m_view_secret_key");
        // Cleared first so that keys from an earlier state do not remain, and again after a failed
        // read so that no partial list does.
        m_keys.m_multisig_keys.clear();
        if (!kv::unserialize_stl_container_pod_val_as_blob(m_keys.m_multisig_keys, storage, keys, "m_multisig_keys"))
          m_keys.m_multisig_keys.clear();
        m_keys.m_encryption_iv = crypto::chacha_iv{};
        if (!kv::unserialize_t_val_as_blob(m_keys.m_encryption_iv, storage, keys, "m_encryption_iv"))
          m_keys.m_encryption_iv = crypto::chacha_iv{};
      }
      unsigned long long created = m_creation_timestamp;
      if (kv::unserialize_t_val(created, storage, section, "m_creation_timestamp"))
        m_creation_timestamp = created;
    }
    catch (const std::exception &e)
    {
      MCERROR("serialization", "Exception on unserializing: " << e.what());
      return false;
    }
    return true;
  }
}
