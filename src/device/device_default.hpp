// The software device: every key operation in process memory. Registered as
// "default"; code that needs a private device (the validation of pending
// transactions) may also construct its own.
//
// Where one operation uses another (subaddress keys, the payment id, open_tx,
// the output keys), it calls the virtual one, so that a derived device that
// overrides the inner step changes the outer one too.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/thread/recursive_mutex.hpp>

#include "device/device.hpp"

namespace hw
{
  namespace core
  {
    // Runs every key operation on the caller's keys in process memory; the only state declared
    // here is the lock. To build a ring signature, a prepare call draws the nonce, the hash call
    // turns the transcript into the challenge, and the sign call combines challenge, nonce and
    // secret into the response. The nonce travels through the caller, who must keep it secret and
    // use it for one challenge only: two responses from the same nonce reveal the secret key.
    class device_default : public hw::device
    {
    public:
      device_default();
      ~device_default() override;

      // A constant, whatever init or connect did before, so it tells nothing about whether the
      // device is ready.
      explicit operator bool() const override { return false; }

      bool set_name(const std::string &name) override;
      std::string get_name() const override;
      bool init() override;
      bool release() override;
      bool connect() override;
      bool disconnect() override;
      bool set_mode(device_mode mode) override;
      device_mode get_mode() const override;
      device_type get_type() const override { return device_type::SOFTWARE; }
      device_protocol_t device_protocol() const override { return PROTOCOL_DEFAULT; }

      // Recursive: a thread that holds the device may call operations that
      // take the lock themselves.
      void lock() override;
      void unlock() override;
      bool try_lock() override;

      // The software device holds no keys of its own: both always throw.
      bool get_public_address(cryptonote::account_public_address &pubkey) override;
      bool get_secret_keys(crypto::secret_key &viewkey, crypto::secret_key &spendkey) override;
      bool generate_chacha_key(const cryptonote::account_keys &keys, crypto::chacha_key &key,
                               uint64_t kdf_rounds) override;

      bool derive_subaddress_public_key(const crypto::public_key &pub, const crypto::key_derivation &derivation,
                                        const size_t output_index, crypto::public_key &derived_pub) override;
      crypto::public_key get_subaddress_spend_public_key(const cryptonote::account_keys &keys,
                                                         const cryptonote::subaddress_index &index) override;
      std::vector<crypto::public_key> get_subaddress_spend_public_keys(const cryptonote::account_keys &keys,
                                                                       uint32_t account, uint32_t begin,
                                                                       uint32_t end) override;
      cryptonote::account_public_address get_subaddress(const cryptonote::account_keys &keys,
                                                        const cryptonote::subaddress_index &index) override;
      crypto::secret_key get_subaddress_secret_key(const crypto::secret_key &sec,
                                                   const cryptonote::subaddress_index &index) override;

      bool verify_keys(const crypto::secret_key &secret_key, const crypto::public_key &public_key) override;
      bool scalarmultKey(rct::key &aP, const rct::key &P, const rct::key &a) override;
      bool scalarmultBase(rct::key &aG, const rct::key &a) override;
      bool sc_secret_add(crypto::secret_key &r, const crypto::secret_key &a, const crypto::secret_key &b) override;
      // Default arguments follow the static type of the call, not the override, so a default
      // changed here alone would not reach calls made through hw::device.
      crypto::secret_key generate_keys(crypto::public_key &pub, crypto::secret_key &sec,
                                       const crypto::secret_key &recovery_key = crypto::secret_key(),
                                       bool recover = false) override;
      bool generate_key_derivation(const crypto::public_key &pub, const crypto::secret_key &sec,
                                   crypto::key_derivation &derivation) override;
      bool conceal_derivation(crypto::key_derivation &derivation, const crypto::public_key &tx_pub_key,
                              const std::vector<crypto::public_key> &additional_tx_pub_keys,
                              const crypto::key_derivation &main_derivation,
                              const std::vector<crypto::key_derivation> &additional_derivations) override;
      bool derivation_to_scalar(const crypto::key_derivation &derivation, const size_t output_index,
                                crypto::ec_scalar &res) override;
      bool derive_secret_key(const crypto::key_derivation &derivation, const size_t output_index,
                             const crypto::secret_key &sec, crypto::secret_key &derived_sec) override;
      bool derive_public_key(const crypto::key_derivation &derivation, const size_t output_index,
                             const crypto::public_key &pub, crypto::public_key &derived_pub) override;
      bool secret_key_to_public_key(const crypto::secret_key &sec, crypto::public_key &pub) override;
      bool generate_key_image(const crypto::public_key &pub, const crypto::secret_key &sec,
                              crypto::key_image &image) override;
      bool derive_view_tag(const crypto::key_derivation &derivation, const size_t output_index,
                           crypto::view_tag &view_tag) override;

      void generate_tx_proof(const crypto::hash &prefix_hash, const crypto::public_key &R,
                             const crypto::public_key &A, const boost::optional<crypto::public_key> &B,
                             const crypto::public_key &D, const crypto::secret_key &r,
                             crypto::signature &sig) override;
      // Draws a fresh key through the virtual generate_keys with recover false and drops the
      // public half; a caller that needs the public key must compute it from tx_key.
      bool open_tx(crypto::secret_key &tx_key) override;
      void get_transaction_prefix_hash(const cryptonote::transaction_prefix &tx, crypto::hash &h) override;
      bool encrypt_payment_id(crypto::hash8 &payment_id, const crypto::public_key &public_key,
                              const crypto::secret_key &secret_key) override;
      rct::key genCommitmentMask(const rct::key &amount_key) override;
      bool ecdhEncode(rct::ecdhTuple &unmasked, const rct::key &sharedSec, bool short_amount) override;
      bool ecdhDecode(rct::ecdhTuple &masked, const rct::key &sharedSec, bool short_amount) override;
      bool generate_output_ephemeral_keys(
          const size_t tx_version, const cryptonote::account_keys &sender_account_keys,
          const crypto::public_key &txkey_pub, const crypto::secret_key &tx_key,
          const cryptonote::tx_destination_entry &dst_entr,
          const boost::optional<cryptonote::account_public_address> &change_addr, const size_t output_index,
          const bool &need_additional_txkeys, const std::vector<crypto::secret_key> &additional_tx_keys,
          std::vector<crypto::public_key> &additional_tx_public_keys, std::vector<rct::key> &amount_keys,
          crypto::public_key &out_eph_public_key, const bool use_view_tags, crypto::view_tag &view_tag) override;

      // Only hashes goes into prehash, as one hash over the entries in the order given, so
      // reordering them changes the message that is signed.
      bool mlsag_prehash(const std::string &blob, size_t inputs_size, size_t outputs_size, const rct::keyV &hashes,
                         const rct::ctkeyV &outPk, rct::key &prehash) override;
      // For a row with a key image: draws a random nonce a, then sets aG = a·G, aHP = a·H and rvII
      // = xx·H. The last is the key image when H is the hash-to-point of the row's public key.
      bool mlsag_prepare(const rct::key &H, const rct::key &xx, rct::key &a, rct::key &aG, rct::key &aHP,
                         rct::key &rvII) override;
      // For a row without a key image: just the nonce and its commitment a·G.
      bool mlsag_prepare(rct::key &a, rct::key &aG) override;
      bool mlsag_hash(const rct::keyV &long_message, rct::key &c) override;
      // Sets ss[j] = alpha[j] - c·xx[j] modulo the group order for every row. With c = 3, xx = 5
      // and alpha = 20 the response is 5, and a verifier gets the nonce back as 5 + 3·5 = 20. The
      // caller must size ss to rows beforehand; a wrong size throws before anything is written.
      // dsRows is only checked against rows: it does not change the result.
      bool mlsag_sign(const rct::key &c, const rct::keyV &xx, const rct::keyV &alpha, const size_t rows,
                      const size_t dsRows, rct::keyV &ss) override;
      // One nonce a serves both commitments, aG = a·G and aH = a·H, which ties the two equations
      // of the signature together. I = p·H and D = z·H are the images of the two secrets on the
      // same point H.
      bool clsag_prepare(const rct::key &p, const rct::key &z, rct::key &I, rct::key &D, const rct::key &H,
                         rct::key &a, rct::key &aG, rct::key &aH) override;
      bool clsag_hash(const rct::keyV &data, rct::key &hash) override;
      // Folds both secrets into one response. With mu_P = 2, p = 3, mu_C = 4 and z = 5 the
      // combined secret is 6 + 20 = 26; then c = 2 and a = 60 give s = 60 - 52 = 8. The value a
      // must be the one clsag_prepare returned for this signature.
      bool clsag_sign(const rct::key &c, const rct::key &a, const rct::key &p, const rct::key &z,
                      const rct::key &mu_P, const rct::key &mu_C, rct::key &s) override;
      bool close_tx() override;

    private:
      // Counts its acquisitions: another thread gets in only after the owner has unlocked as often
      // as it locked. The member also makes the device non-copyable; mutable lets const methods
      // take the lock.
      mutable boost::recursive_mutex recursive_lock;
    };

    // Adds the software device under "default"; run once by the registry.
    void register_all(std::map<std::string, std::unique_ptr<device>> &registry);
  }
}
