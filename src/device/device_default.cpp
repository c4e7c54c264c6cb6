/*
 * Carries out the key operations of hw::device in ordinary process memory, mostly by forwarding to
 * the crypto, rct and cryptonote functions and turning their outcome into the bool the interface
 * expects. Two results are assembled here instead: the subaddress secret scalar and the payment-id
 * pad, both hashes over a fixed byte layout. The state in play is the inherited name and mode plus
 * one recursive mutex, which callers hold across multi-step work and which the mode accessors also
 * take. Reading out the wallet's own address or secret keys throws, since this device is handed
 * keys per call. At the end, one instance is put into the registry map under "default".
 */
#include "device/device_default.hpp"

#include <string.h>

#include <array>
#include <stdexcept>

#include <boost/thread/lock_guard.hpp>

#include "crypto/crypto-ops.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"

namespace hw
{
  namespace core
  {
    namespace
    {
      // Fixed for the error texts of the operations that only hardware
      // devices support; callers and logs match on them.
      constexpr int line_get_public_address = 128;
      constexpr int line_get_secret_keys = 131;

      [[noreturn]] void not_supported(const char *operation, int line)
      {
        throw std::runtime_error(std::string("device function not supported: ") + operation + " (device line " +
                                 std::to_string(line) + ").");
      }

      // Domain byte of the payment-id pad. Senders and receivers hash the
      // same 33 bytes: it must never change.
      constexpr unsigned char payment_id_domain = 0x8d;
    }

    device_default::device_default() = default;

    device_default::~device_default() = default;

    bool device_default::set_name(const std::string &new_name)
    {
      name = new_name;
      return true;
    }

    std::string device_default::get_name() const
    {
      return name;
    }

    // There is no session to open or close, so init, release, connect and disconnect report
    // success without touching any state. They may be repeated or called in any order, and none of
    // them resets the name or the mode.
    bool device_default::init()
    {
      return true;
    }

    bool device_default::release()
    {
      return true;
    }

    bool device_default::connect()
    {
      return true;
    }

    bool device_default::disconnect()
    {
      return true;
    }

    bool device_default::set_mode(device_mode m)
    {
      // The mutex is recursive, so a thread already inside a lock and unlock bracket can change
      // the mode without blocking on itself, while other threads wait until the bracket ends.
      boost::lock_guard<boost::recursive_mutex> guard(recursive_lock);
      return device::set_mode(m);
    }

    device::device_mode device_default::get_mode() const
    {
      boost::lock_guard<boost::recursive_mutex> guard(recursive_lock);
      return device::get_mode();
    }

    // Every lock, and every try_lock that returned true, needs its own unlock from the same
    // thread; after two locks a single unlock still keeps other threads out.
    void device_default::lock()
    {
      recursive_lock.lock();
    }

    void device_default::unlock()
    {
      recursive_lock.unlock();
    }

    // Returns false at once if another thread holds the mutex; the owning thread succeeds again
    // and goes one level deeper.
    bool device_default::try_lock()
    {
      return recursive_lock.try_lock();
    }

    // Throws rather than returning false, so a caller cannot probe for support through the result;
    // the output arguments stay untouched.
    bool device_default::get_public_address(cryptonote::account_public_address &)
    {
      not_supported("get_public_address", line_get_public_address);
    }

    bool device_default::get_secret_keys(crypto::secret_key &, crypto::secret_key &)
    {
      not_supported("get_secret_keys", line_get_secret_keys);
    }

    // --- subaddresses ------------------------------------------------------------

    bool device_default::derive_subaddress_public_key(const crypto::public_key &pub,
                                                      const crypto::key_derivation &derivation,
                                                      const size_t output_index, crypto::public_key &derived_pub)
    {
      return crypto::derive_subaddress_public_key(pub, derivation, output_index, derived_pub);
    }

    // Returns only the hashed scalar m; the key a goes into the hash and is not added to the
    // result. Index 0/0 gets no special treatment here, so it yields a hash like any other index.
    crypto::secret_key device_default::get_subaddress_secret_key(const crypto::secret_key &a,
                                                                 const cryptonote::subaddress_index &index)
    {
      // "SubAddr\0" || a || major || minor (little-endian): every wallet
      // derives the same subaddresses from the same keys.
      static constexpr char prefix[8] = "SubAddr";
      // Holds the view of a secret key in plain bytes, hence the locked and wiped wrapper. The
      // size is exact, 8 + 32 + 4 + 4 = 48, and the whole array is hashed, so a change in size
      // changes every derived key.
      larch::mlocked<tools::scrubbed<std::array<unsigned char, 48>>> data;
      // sizeof counts the terminating zero, so 8 bytes are copied and the key starts at offset 8.
      memcpy(data.data(), prefix, sizeof(prefix));
      memcpy(data.data() + 8, a.data, 32);
      for (int i = 0; i < 4; ++i)
      {
        // Shifting makes the byte order independent of the host: major 258 is stored as 2, 1, 0, 0
        // in bytes 40 to 43, and minor fills 44 to 47 the same way.
        data[40 + i] = static_cast<unsigned char>(index.major >> (8 * i));
        data[44 + i] = static_cast<unsigned char>(index.minor >> (8 * i));
      }
      crypto::secret_key m;
      crypto::hash_to_scalar(data.data(), data.size(), m);
      return m;
    }

    // --- derivations and keys ------------------------------------------------------

    bool device_default::verify_keys(const crypto::secret_key &secret_key, const crypto::public_key &public_key)
    {
      crypto::public_key calculated;
      // A secret key from which no public key can be computed counts as a mismatch, so false does
      // not tell the two cases apart.
      if (!crypto::secret_key_to_public_key(secret_key, calculated))
        return false;
      return calculated == public_key;
    }

    bool device_default::scalarmultKey(rct::key &aP, const rct::key &P, const rct::key &a)
    {
      rct::scalarmultKey(aP, P, a);
      return true;
    }

    bool device_default::scalarmultBase(rct::key &aG, const rct::key &a)
    {
      rct::scalarmultBase(aG, a);
      return true;
    }

    bool device_default::sc_secret_add(crypto::secret_key &r, const crypto::secret_key &a,
                                       const crypto::secret_key &b)
    {
      // The sum is taken modulo the group order, so the result is again a reduced scalar.
      sc_add(r.data, a.data, b.data);
      return true;
    }

    crypto::secret_key device_default::generate_keys(crypto::public_key &pub, crypto::secret_key &sec,
                                                     const crypto::secret_key &recovery_key, bool recover)
    {
      return crypto::generate_keys(pub, sec, recovery_key, recover);
    }

    bool device_default::generate_key_derivation(const crypto::public_key &pub, const crypto::secret_key &sec,
                                                 crypto::key_derivation &derivation)
    {
      return crypto::generate_key_derivation(pub, sec, derivation);
    }

    bool device_default::conceal_derivation(crypto::key_derivation &, const crypto::public_key &,
                                            const std::vector<crypto::public_key> &, const crypto::key_derivation &,
                                            const std::vector<crypto::key_derivation> &)
    {
      // Nothing to conceal: the derivation never leaves this process.
      return true;
    }

    bool device_default::derivation_to_scalar(const crypto::key_derivation &derivation, const size_t output_index,
                                              crypto::ec_scalar &res)
    {
      crypto::derivation_to_scalar(derivation, output_index, res);
      return true;
    }

    bool device_default::derive_secret_key(const crypto::key_derivation &derivation, const size_t output_index,
                                           const crypto::secret_key &sec, crypto::secret_key &derived_sec)
    {
      crypto::derive_secret_key(derivation, output_index, sec, derived_sec);
      return true;
    }

    bool device_default::derive_public_key(const crypto::key_derivation &derivation, const size_t output_index,
                                           const crypto::public_key &pub, crypto::public_key &derived_pub)
    {
      // Unlike derive_secret_key, this can fail, for instance when pub is not a valid curve point,
      // so callers must check the result before using derived_pub.
      return crypto::derive_public_key(derivation, output_index, pub, derived_pub);
    }

    bool device_default::secret_key_to_public_key(const crypto::secret_key &sec, crypto::public_key &pub)
    {
      return crypto::secret_key_to_public_key(sec, pub);
    }

    bool device_default::generate_key_image(const crypto::public_key &pub, const crypto::secret_key &sec,
                                            crypto::key_image &image)
    {
      crypto::generate_key_image(pub, sec, image);
      return true;
    }

    bool device_default::derive_view_tag(const crypto::key_derivation &derivation, const size_t output_index,
                                         crypto::view_tag &view_tag)
    {
      crypto::derive_view_tag(derivation, output_index, view_tag);
      return true;
    }

    // --- transactions --------------------------------------------------------------

    void device_default::generate_tx_proof(const crypto::hash &prefix_hash, const crypto::public_key &R,
                                           const crypto::public_key &A, const boost::optional<crypto::public_key> &B,
                                           const crypto::public_key &D, const crypto::secret_key &r,
                                           crypto::signature &sig)
    {
      // An absent B becomes a null pointer; otherwise the pointer refers to the caller's own
      // optional, so nothing is copied.
      crypto::generate_tx_proof(prefix_hash, R, A, B ? &*B : nullptr, D, r, sig);
    }

    void device_default::get_transaction_prefix_hash(const cryptonote::transaction_prefix &tx, crypto::hash &h)
    {
      cryptonote::calculate_transaction_prefix_hash(tx, h);
    }

    bool device_default::encrypt_payment_id(crypto::hash8 &payment_id, const crypto::public_key &public_key,
                                            const crypto::secret_key &secret_key)
    {
      tools::scrubbed<crypto::key_derivation> derivation;
      // Failure returns before payment_id is touched, so the caller still has its original bytes.
      if (!generate_key_derivation(public_key, secret_key, derivation))
        return false;
      // The pad is derived from the shared secret only, so the same call
      // encrypts and decrypts.
      larch::mlocked<tools::scrubbed<std::array<unsigned char, 33>>> data;
      memcpy(data.data(), derivation.data, 32);
      data[32] = payment_id_domain;
      tools::scrubbed<crypto::hash> pad;
      crypto::cn_fast_hash(data.data(), data.size(), pad);
      // Only the first 8 of the 32 hash bytes are used. XOR undoes itself: a byte 0x5a under pad
      // byte 0x0f becomes 0x55, and a second call with the same shared secret turns it back into
      // 0x5a.
      for (size_t i = 0; i < sizeof(payment_id.data); ++i)
        payment_id.data[i] ^= pad.data[i];
      return true;
    }

    rct::key device_default::genCommitmentMask(const rct::key &amount_key)
    {
      return rct::genCommitmentMask(amount_key);
    }

    bool device_default::ecdhEncode(rct::ecdhTuple &unmasked, const rct::key &sharedSec, bool short_amount)
    {
      rct::ecdhEncode(unmasked, sharedSec, short_amount);
      return true;
    }

    bool device_default::ecdhDecode(rct::ecdhTuple &masked, const rct::key &sharedSec, bool short_amount)
    {
      rct::ecdhDecode(masked, sharedSec, short_amount);
      return true;
    }

    bool device_default::close_tx()
    {
      return true;
    }

    // Fills the map it is given instead of calling hw::register_device. The registry's constructor
    // runs this inside the call_once of get_device_registry, and going back through that function
    // would wait on itself.
    void register_all(std::map<std::string, std::unique_ptr<device>> &registry)
    {
      std::unique_ptr<device> software(new device_default());
      // Must come before the move, which leaves the pointer empty. This name is what get_name
      // reports; lookups use the map key "default" instead.
      software->set_name("default_core_device");
      // Were the name taken, the new device would simply be destroyed.
      registry.try_emplace("default", std::move(software));
    }
  }
}
