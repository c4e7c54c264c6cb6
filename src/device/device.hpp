// The key device: every operation of the wallet that touches a secret key goes
// through an hw::device, so that a device holding the secrets itself could do
// the step instead. The software device (device_default.hpp) is the only one
// this system has; devices are found by name in a process-wide registry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional/optional.hpp>

#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "ringct/rctTypes.h"
#include "wipeable_string.h"

namespace cryptonote
{
  struct account_keys;
  struct keypair;
  struct tx_destination_entry;
  class transaction_prefix;
}

namespace hw
{
  // What a device reports while a long operation runs. No device of this
  // system sends one.
  class device_progress
  {
  };

  // How a device asks its user for attention; implemented by the wallet.
  class i_device_callback
  {
  public:
    virtual void on_button_request(uint64_t code) = 0;
    virtual void on_button_pressed() = 0;
    virtual boost::optional<larch::wipeable_string> on_pin_request() = 0;
    // Setting on_device asks the device to take the passphrase itself.
    virtual boost::optional<larch::wipeable_string> on_passphrase_request(bool &on_device) = 0;
    virtual void on_progress(const device_progress &event) = 0;
    virtual ~i_device_callback() = default;
  };

  class device
  {
  protected:
    std::string name;

  public:
    // As the wallet uses them; a device may act on the mode, the software
    // device only stores it.
    enum device_mode : uint32_t
    {
      NONE = 0,
      TRANSACTION_CREATE_REAL = 1, // final construction of planned transactions
      TRANSACTION_CREATE_FAKE = 2, // candidate transactions while planning
      TRANSACTION_PARSE = 3,       // deriving keys to parse transactions and outputs
    };

    enum device_type : unsigned
    {
      SOFTWARE = 0,
      LEDGER = 1,
      COLD = 2, // signs offline; then also a device_cold
    };

    enum device_protocol_t : unsigned
    {
      PROTOCOL_DEFAULT = 0,
      PROTOCOL_COLD = 2,
    };

    device() = default;
    device(const device &) = delete;
    device &operator=(const device &) = delete;
    virtual ~device() = default;

    explicit virtual operator bool() const = 0;

    // --- set-up ---------------------------------------------------------------

    virtual bool set_name(const std::string &name) = 0;
    virtual std::string get_name() const = 0;
    virtual bool init() = 0;
    virtual bool release() = 0;
    virtual bool connect() = 0;
    virtual bool disconnect() = 0;
    virtual bool set_mode(device_mode m)
    {
      mode = m;
      return true;
    }
    virtual device_mode get_mode() const { return mode; }
    virtual device_type get_type() const = 0;
    virtual device_protocol_t device_protocol() const { return PROTOCOL_DEFAULT; }
    virtual void set_callback(i_device_callback *callback) { (void)callback; }
    virtual void set_derivation_path(const std::string &derivation_path) { (void)derivation_path; }
    virtual void set_pin(const larch::wipeable_string &pin) { (void)pin; }
    virtual void set_passphrase(const larch::wipeable_string &passphrase) { (void)passphrase; }

    // Callers bracket multi-step work with lock and unlock.
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual bool try_lock() = 0;

    // --- wallet keys ------------------------------------------------------------

    virtual bool get_public_address(cryptonote::account_public_address &pubkey) = 0;
    virtual bool get_secret_keys(crypto::secret_key &viewkey, crypto::secret_key &spendkey) = 0;
    virtual bool generate_chacha_key(const cryptonote::account_keys &keys, crypto::chacha_key &key,
                                     uint64_t kdf_rounds) = 0;

    // --- subaddresses -------------------------------------------------------------

    virtual bool derive_subaddress_public_key(const crypto::public_key &pub, const crypto::key_derivation &derivation,
                                              const size_t output_index, crypto::public_key &derived_pub) = 0;
    virtual crypto::public_key get_subaddress_spend_public_key(const cryptonote::account_keys &keys,
                                                               const cryptonote::subaddress_index &index) = 0;
    virtual std::vector<crypto::public_key> get_subaddress_spend_public_keys(const cryptonote::account_keys &keys,
                                                                             uint32_t account, uint32_t begin,
                                                                             uint32_t end) = 0;
    virtual cryptonote::account_public_address get_subaddress(const cryptonote::account_keys &keys,
                                                              const cryptonote::subaddress_index &index) = 0;
    virtual crypto::secret_key get_subaddress_secret_key(const crypto::secret_key &sec,
                                                         const cryptonote::subaddress_index &index) = 0;

    // --- derivations and keys ------------------------------------------------------

    virtual bool verify_keys(const crypto::secret_key &secret_key, const crypto::public_key &public_key) = 0;
    virtual bool scalarmultKey(rct::key &aP, const rct::key &P, const rct::key &a) = 0;
    virtual bool scalarmultBase(rct::key &aG, const rct::key &a) = 0;
    virtual bool sc_secret_add(crypto::secret_key &r, const crypto::secret_key &a, const crypto::secret_key &b) = 0;
    virtual crypto::secret_key generate_keys(crypto::public_key &pub, crypto::secret_key &sec,
                                             const crypto::secret_key &recovery_key = crypto::secret_key(),
                                             bool recover = false) = 0;
    virtual bool generate_key_derivation(const crypto::public_key &pub, const crypto::secret_key &sec,
                                         crypto::key_derivation &derivation) = 0;
    virtual bool conceal_derivation(crypto::key_derivation &derivation, const crypto::public_key &tx_pub_key,
                                    const std::vector<crypto::public_key> &additional_tx_pub_keys,
                                    const crypto::key_derivation &main_derivation,
                                    const std::vector<crypto::key_derivation> &additional_derivations) = 0;
    virtual bool derivation_to_scalar(const crypto::key_derivation &derivation, const size_t output_index,
                                      crypto::ec_scalar &res) = 0;
    virtual bool derive_secret_key(const crypto::key_derivation &derivation, const size_t output_index,
                                   const crypto::secret_key &sec, crypto::secret_key &derived_sec) = 0;
    virtual bool derive_public_key(const crypto::key_derivation &derivation, const size_t output_index,
                                   const crypto::public_key &pub, crypto::public_key &derived_pub) = 0;
    virtual bool secret_key_to_public_key(const crypto::secret_key &sec, crypto::public_key &pub) = 0;
    virtual bool generate_key_image(const crypto::public_key &pub, const crypto::secret_key &sec,
                                    crypto::key_image &image) = 0;
    virtual bool derive_view_tag(const crypto::key_derivation &derivation, const size_t output_index,
                                 crypto::view_tag &view_tag) = 0;

    // --- transactions ----------------------------------------------------------------

    virtual void generate_tx_proof(const crypto::hash &prefix_hash, const crypto::public_key &R,
                                   const crypto::public_key &A, const boost::optional<crypto::public_key> &B,
                                   const crypto::public_key &D, const crypto::secret_key &r,
                                   crypto::signature &sig) = 0;
    virtual bool open_tx(crypto::secret_key &tx_key) = 0;
    virtual void get_transaction_prefix_hash(const cryptonote::transaction_prefix &tx, crypto::hash &h) = 0;
    // Encrypts and decrypts alike.
    virtual bool encrypt_payment_id(crypto::hash8 &payment_id, const crypto::public_key &public_key,
                                    const crypto::secret_key &secret_key) = 0;
    virtual rct::key genCommitmentMask(const rct::key &amount_key) = 0;
    virtual bool ecdhEncode(rct::ecdhTuple &unmasked, const rct::key &sharedSec, bool short_amount) = 0;
    virtual bool ecdhDecode(rct::ecdhTuple &masked, const rct::key &sharedSec, bool short_amount) = 0;
    virtual bool generate_output_ephemeral_keys(
        const size_t tx_version, const cryptonote::account_keys &sender_account_keys,
        const crypto::public_key &txkey_pub, const crypto::secret_key &tx_key,
        const cryptonote::tx_destination_entry &dst_entr,
        const boost::optional<cryptonote::account_public_address> &change_addr, const size_t output_index,
        const bool &need_additional_txkeys, const std::vector<crypto::secret_key> &additional_tx_keys,
        std::vector<crypto::public_key> &additional_tx_public_keys, std::vector<rct::key> &amount_keys,
        crypto::public_key &out_eph_public_key, const bool use_view_tags, crypto::view_tag &view_tag) = 0;

    virtual bool mlsag_prehash(const std::string &blob, size_t inputs_size, size_t outputs_size,
                               const rct::keyV &hashes, const rct::ctkeyV &outPk, rct::key &prehash) = 0;
    virtual bool mlsag_prepare(const rct::key &H, const rct::key &xx, rct::key &a, rct::key &aG, rct::key &aHP,
                               rct::key &rvII) = 0;
    virtual bool mlsag_prepare(rct::key &a, rct::key &aG) = 0;
    virtual bool mlsag_hash(const rct::keyV &long_message, rct::key &c) = 0;
    virtual bool mlsag_sign(const rct::key &c, const rct::keyV &xx, const rct::keyV &alpha, const size_t rows,
                            const size_t dsRows, rct::keyV &ss) = 0;
    virtual bool clsag_prepare(const rct::key &p, const rct::key &z, rct::key &I, rct::key &D, const rct::key &H,
                               rct::key &a, rct::key &aG, rct::key &aH) = 0;
    virtual bool clsag_hash(const rct::keyV &data, rct::key &hash) = 0;
    virtual bool clsag_sign(const rct::key &c, const rct::key &a, const rct::key &p, const rct::key &z,
                            const rct::key &mu_P, const rct::key &mu_C, rct::key &s) = 0;
    virtual bool close_tx() = 0;

    // --- cold signing and key images ----------------------------------------------------

    virtual bool has_ki_cold_sync() const { return false; }
    virtual bool has_tx_cold_sign() const { return false; }
    virtual bool has_ki_live_refresh() const { return true; }
    // Lets a device make the one-time key pair and key image itself; false
    // leaves the outputs untouched and the caller derives them.
    virtual bool compute_key_image(const cryptonote::account_keys &ack, const crypto::public_key &out_key,
                                   const crypto::key_derivation &recv_derivation, size_t real_output_index,
                                   const cryptonote::subaddress_index &received_index,
                                   cryptonote::keypair &in_ephemeral, crypto::key_image &ki)
    {
      (void)ack, (void)out_key, (void)recv_derivation, (void)real_output_index, (void)received_index,
          (void)in_ephemeral, (void)ki;
      return false;
    }
    virtual void computing_key_images(bool started) { (void)started; }
    virtual void set_network_type(cryptonote::network_type network_type) { (void)network_type; }
    virtual void display_address(const cryptonote::subaddress_index &index,
                                 const boost::optional<crypto::hash8> &payment_id)
    {
      (void)index, (void)payment_id;
    }

  protected:
    device_mode mode = NONE;
  };

  // Devices that sign transaction sets and key images offline. None of this
  // system's devices is one, so the wallet's run-time test for it fails.
  class device_cold
  {
  public:
    // What a device needs to derive a transaction's secret keys again. The
    // first three fields are the device's own, read from the string it gave
    // the wallet when it signed; the prefix hash (32 raw bytes) may be left
    // empty, and the wallet then fills it from the chain.
    struct tx_key_record
    {
      std::string salt1;
      std::string salt2;
      std::string tx_enc_keys;
      std::string tx_prefix_hash;
    };

    // One owned output as the wallet hands it to the device: this layer sits
    // below the wallet and cannot read the wallet's own records.
    struct cold_transfer
    {
      crypto::public_key output_key{};
      std::vector<crypto::public_key> additional_tx_keys;
      uint64_t internal_output_index = 0;
      cryptonote::subaddress_index subaddr_index{};
    };

    // What the device asks of the wallet while it works; transfers are named
    // by their index in the list handed over.
    struct cold_sign_wallet_hooks
    {
      std::function<crypto::public_key(size_t transfer)> get_tx_pub_key_from_received_outs;
    };

    virtual ~device_cold() = default;

    // One key image per transfer, in order from transfer 0, each with the
    // one-member ring signature over its own bytes that the wallet's key
    // image import checks.
    virtual void sync_key_images(const cold_sign_wallet_hooks &hooks, const std::vector<cold_transfer> &transfers,
                                 std::vector<std::pair<crypto::key_image, crypto::signature>> &signed_key_images) = 0;

    virtual bool can_recover_tx_keys() const { return false; }
    virtual void read_tx_key_aux(tx_key_record &record, const std::string &tx_aux_data) = 0;
    // The transaction secret key first, then the additional keys in output
    // order; empty when the device cannot derive them.
    virtual void recover_tx_keys(std::vector<crypto::secret_key> &tx_keys, const tx_key_record &record,
                                 const crypto::secret_key &view_secret_key) = 0;
  };

  class device_registry
  {
  public:
    device_registry();
    // The name is the descriptor up to its first ':'. Throws
    // std::runtime_error("device not found: " + descriptor) for any other name.
    device &get_device(const std::string &device_descriptor);
    // Takes ownership on success; false (the caller keeps the device) when
    // the name is taken.
    bool register_device(const std::string &device_name, device *hw_device);

  private:
    std::map<std::string, std::unique_ptr<device>> registry;
  };

  // The process-wide registry, created on first use with the software device
  // as "default". clear destroys it (at exit) and returns null.
  device_registry *get_device_registry(bool clear = false);
  device &get_device(const std::string &device_descriptor);
  bool register_device(const std::string &device_name, device *hw_device);
  // Hardware drivers would register here; this system has none.
  void register_hardware_devices();
}
