// Payment proofs: per transaction public key, the shared secret with the
// address's view key and a signature that it was formed honestly, so that a
// third party can see which outputs paid the address without a secret key.
#include <cstring>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "common/base58.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device.hpp"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_tx_fetch.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    const char out_proof_header[] = "OutProofV2";
    const char in_proof_header[] = "InProofV2";

    // The proof binds the transaction and the caller's message together.
    crypto::hash proof_prefix_hash(const crypto::hash &txid, const std::string &message)
    {
      // The txid has a fixed 32 bytes, so the point where the message starts is unambiguous: a
      // 3-byte message gives 35 bytes to hash, and an empty one hashes the txid alone. Prover and
      // verifier must use identical message bytes, or the signature will not verify.
      std::string buf(reinterpret_cast<const char *>(txid.data), sizeof(txid.data));
      buf += message;
      return crypto::cn_fast_hash(buf.data(), buf.size());
    }

    // 8·D: the derivation a shared secret D stands for.
    crypto::key_derivation derivation_of(const crypto::public_key &shared_secret)
    {
      crypto::key_derivation derivation;
      // The encoding of the identity point, read as a scalar, is the number 1. Key derivation
      // computes 8·a·P, so with a = 1 and P = D it gives 8·D, the value the output scan expects.
      // It fails, and throws, if D does not decode to a curve point, which can happen with a
      // secret read from a proof string.
      WALLET_THROW_IF(!crypto::generate_key_derivation(shared_secret, rct::rct2sk(rct::I), derivation),
                      error::wallet_internal_error, "Failed to generate key derivation");
      return derivation;
    }

    // Encodes the object's raw bytes, so T must be a plain type with no pointers or padding.
    template <class T>
    std::string base58_of(const T &pod)
    {
      return tools::base58::encode(std::string(reinterpret_cast<const char *>(&pod), sizeof(pod)));
    }

    template <class T>
    bool pod_from_base58(const std::string &text, T &pod)
    {
      std::string bytes;
      // The size must match exactly before the copy: fewer bytes would make memcpy read past the
      // string, and more would be silently cut off.
      if (!tools::base58::decode(text, bytes) || bytes.size() != sizeof(pod))
        return false;
      memcpy(&pod, bytes.data(), sizeof(pod));
      return true;
    }

    // Computes a·P through the given device, since the wallet's secret scalar may be usable only
    // there. No factor 8 is applied; derivation_of adds it later.
    crypto::public_key scalarmult(hw::device &hwdev, const crypto::public_key &P, const crypto::secret_key &a)
    {
      rct::key aP;
      hwdev.scalarmultKey(aP, rct::pk2rct(P), rct::sk2rct(a));
      return rct::rct2pk(aP);
    }
  }

  // Builds the string that check_tx_proof reads: a header, then one pair of shared secret and
  // signature for the main transaction key and one for each additional key. Before returning, it
  // runs the same output scan as the verifier and throws if the address received nothing, so no
  // proof is issued for an empty payment.
  std::string wallet2::get_tx_proof(const cryptonote::transaction &tx, const crypto::secret_key &tx_key,
                                    const std::vector<crypto::secret_key> &additional_tx_keys,
                                    const cryptonote::account_public_address &address, bool is_subaddress,
                                    const std::string &message) const
  {
    hw::device &hwdev = m_account.get_device();
    const crypto::hash prefix_hash = proof_prefix_hash(cryptonote::get_transaction_hash(tx), message);
    // Set just for a subaddress, whose transaction key is formed on its spend key instead of G;
    // the signature has to be made over that same base.
    const boost::optional<crypto::public_key> B =
        is_subaddress ? boost::make_optional(address.m_spend_public_key) : boost::none;

    std::vector<crypto::public_key> shared_secret;
    std::vector<crypto::signature> sig;
    std::string header;
    // An address in the wallet's own table is proved as recipient, with the view key; tx_key and
    // additional_tx_keys then go unused. Any other address is proved as sender and needs both.
    if (m_subaddresses.count(address.m_spend_public_key) == 0)
    {
      // Outbound: the sender's transaction keys r, r_i with R = r·G (r·S to a
      // subaddress) and D = r·V.
      const size_t num_sigs = 1 + additional_tx_keys.size();
      // One pair for the main key plus one per additional key: two additional keys give three
      // pairs, with index 0 for tx_key and index i for additional_tx_keys[i - 1].
      shared_secret.resize(num_sigs);
      sig.resize(num_sigs);
      for (size_t i = 0; i < num_sigs; ++i)
      {
        const crypto::secret_key &r = i == 0 ? tx_key : additional_tx_keys[i - 1];
        shared_secret[i] = scalarmult(hwdev, address.m_view_public_key, r);
        crypto::public_key R;
        if (is_subaddress)
          R = scalarmult(hwdev, address.m_spend_public_key, r);
        else
          hwdev.secret_key_to_public_key(r, R);
        hwdev.generate_tx_proof(prefix_hash, R, address.m_view_public_key, B, shared_secret[i], r, sig[i]);
      }
      header = out_proof_header;
    }
    else
    {
      // Inbound: the recipient's view key a with R = V and D = a·P for each
      // transaction public key P.
      const crypto::secret_key &a = m_account.get_keys().m_view_secret_key;
      std::vector<cryptonote::tx_extra_field> tx_extra_fields;
      cryptonote::parse_tx_extra(tx.extra, tx_extra_fields);
      cryptonote::tx_extra_pub_key pub_key_field;
      WALLET_THROW_IF(!cryptonote::find_tx_extra_field_by_type(tx_extra_fields, pub_key_field, 0),
                      error::wallet_internal_error, "Tx pubkey was not found");

      // The small-order component is removed from each public key before use, and check_tx_proof
      // does the same for inbound proofs. Both sides must treat the keys alike, since the
      // signature covers these points.
      crypto::public_key tx_pub_key = crypto::clear_torsion(pub_key_field.pub_key);
      std::vector<crypto::public_key> additional_tx_pub_keys = cryptonote::get_additional_tx_pub_keys_from_extra(tx);
      for (crypto::public_key &k : additional_tx_pub_keys)
        k = crypto::clear_torsion(k);
      const size_t num_sigs = 1 + additional_tx_pub_keys.size();
      shared_secret.resize(num_sigs);
      sig.resize(num_sigs);

      shared_secret[0] = scalarmult(hwdev, tx_pub_key, a);
      // Tests a candidate secret by itself, without additional derivations, so that a hit can be
      // credited to the main key alone.
      const auto unlocks_something = [&](const crypto::public_key &D) {
        uint64_t received = 0;
        check_tx_key_helper(tx, derivation_of(D), {}, address, received);
        // A zero sum is taken as no match, so an output of amount 0 does not select a key.
        return received != 0;
      };
      // A transaction may carry more than one public-key field; the one that
      // paid the address is the one to prove.
      if (cryptonote::find_tx_extra_field_by_type(tx_extra_fields, pub_key_field, 1) &&
          !unlocks_something(shared_secret[0]))
      {
        for (size_t index = 1; cryptonote::find_tx_extra_field_by_type(tx_extra_fields, pub_key_field, index);
             ++index)
        {
          const crypto::public_key candidate = crypto::clear_torsion(pub_key_field.pub_key);
          const crypto::public_key D = scalarmult(hwdev, candidate, a);
          if (unlocks_something(D))
          {
            // The key and its secret must change together, because the signature below ties one to
            // the other.
            tx_pub_key = candidate;
            shared_secret[0] = D;
            break;
          }
        }
      }

      // The roles are swapped compared with the outbound case: the secret is a, its public key is
      // V, and the transaction key takes the place that the view key has there. The same signature
      // scheme thus proves that D = a·P uses the a behind V.
      hwdev.generate_tx_proof(prefix_hash, address.m_view_public_key, tx_pub_key, B, shared_secret[0], a, sig[0]);
      for (size_t i = 1; i < num_sigs; ++i)
      {
        shared_secret[i] = scalarmult(hwdev, additional_tx_pub_keys[i - 1], a);
        hwdev.generate_tx_proof(prefix_hash, address.m_view_public_key, additional_tx_pub_keys[i - 1], B,
                                shared_secret[i], a, sig[i]);
      }
      header = in_proof_header;
    }

    // The secrets that go into the proof, not the keys they came from, are turned into
    // derivations, so this scan sees what the verifier will see.
    const crypto::key_derivation derivation = derivation_of(shared_secret[0]);
    std::vector<crypto::key_derivation> additional_derivations;
    for (size_t i = 1; i < shared_secret.size(); ++i)
      additional_derivations.push_back(derivation_of(shared_secret[i]));
    uint64_t received = 0;
    check_tx_key_helper(tx, derivation, additional_derivations, address, received);
    WALLET_THROW_IF(received == 0, error::wallet_internal_error, tr("No funds received in this tx."));

    std::string proof = header;
    // Main pair first, then the additional ones in order. Nothing separates the parts, so the
    // verifier relies on fixed encoded lengths to split them.
    for (size_t i = 0; i < shared_secret.size(); ++i)
      proof += base58_of(shared_secret[i]) + base58_of(sig[i]);
    return proof;
  }

  // Splits the proof string, verifies each pair against the public keys in the transaction, and
  // counts the outputs that the verified secrets unlock. Malformed or mismatched input throws;
  // false means that no signature verified, and received is then left untouched.
  bool wallet2::check_tx_proof(const cryptonote::transaction &tx, const cryptonote::account_public_address &address,
                               bool is_subaddress, const std::string &message, const std::string &sig_str,
                               uint64_t &received) const
  {
    const bool outbound = sig_str.substr(0, 3) == "Out";
    // The arrays include a terminating zero, hence the - 1: 10 characters for the outbound header
    // and 9 for the inbound one.
    const size_t header_len = outbound ? sizeof(out_proof_header) - 1 : sizeof(in_proof_header) - 1;
    const std::string header = sig_str.substr(0, header_len);
    // The version follows the words "OutProof" (8 characters) or "InProof" (7), which gives the
    // two offsets.
    const int version = sig_str.substr(outbound ? 8 : 7, 2) == "V1" ? 1 : 2;

    // The encoded length depends on the number of bytes and not on their content, so a sample
    // object of each type is enough to measure it once.
    static const size_t key_len = base58_of(crypto::public_key{}).size();
    static const size_t sig_len = base58_of(crypto::signature{}).size();
    const size_t pair_len = key_len + sig_len;
    // If a key took 44 characters and a signature 88, a pair would be 132; a string of 274 with a
    // 10-character header then gives 264 / 132 = 2 pairs. The division rounds down, so the check
    // below catches leftover characters.
    const size_t num_sigs = (sig_str.size() - header.size()) / pair_len;
    WALLET_THROW_IF(sig_str.size() != header.size() + num_sigs * pair_len, error::wallet_internal_error,
                    "Wrong signature size");

    std::vector<crypto::public_key> shared_secret(num_sigs);
    std::vector<crypto::signature> sig(num_sigs);
    for (size_t i = 0; i < num_sigs; ++i)
    {
      // With those lengths, pair 1 starts at 10 + 132 = 142 and its signature at 186.
      const size_t at = header.size() + i * pair_len;
      const bool decoded = pod_from_base58(sig_str.substr(at, key_len), shared_secret[i]) &&
                           pod_from_base58(sig_str.substr(at + key_len, sig_len), sig[i]);
      WALLET_THROW_IF(!decoded, error::wallet_internal_error, "Signature decoding error");
    }

    std::vector<cryptonote::tx_extra_field> tx_extra_fields;
    cryptonote::parse_tx_extra(tx.extra, tx_extra_fields);
    cryptonote::tx_extra_pub_key pub_key_field;
    WALLET_THROW_IF(!cryptonote::find_tx_extra_field_by_type(tx_extra_fields, pub_key_field, 0),
                    error::wallet_internal_error, "Tx pubkey was not found");

    std::vector<crypto::public_key> additional_tx_pub_keys = cryptonote::get_additional_tx_pub_keys_from_extra(tx);
    if (!outbound)
      for (crypto::public_key &k : additional_tx_pub_keys)
        k = crypto::clear_torsion(k);
    // There must be one pair for the main key and one per additional key. This also rejects a
    // string with no pairs, so index 0 exists in the vectors from here on.
    WALLET_THROW_IF(additional_tx_pub_keys.size() + 1 != num_sigs, error::wallet_internal_error,
                    "Signature size mismatch with additional tx pubkeys");

    const crypto::hash prefix_hash = proof_prefix_hash(cryptonote::get_transaction_hash(tx), message);
    const crypto::public_key *B = is_subaddress ? &address.m_spend_public_key : nullptr;
    const crypto::public_key &V = address.m_view_public_key;

    std::vector<int> good(num_sigs, 0);
    bool tried = false;
    // The proof does not say which public-key field its first pair belongs to, so the fields are
    // tried in turn until the signature verifies against one.
    for (size_t index = 0;
         !good[0] && cryptonote::find_tx_extra_field_by_type(tx_extra_fields, pub_key_field, index); ++index)
    {
      if (outbound)
      {
        // Null keys are skipped without setting tried, so a transaction holding nothing but null
        // keys ends in the error below instead of a plain failed proof.
        if (pub_key_field.pub_key == crypto::null_pkey)
          continue;
        tried = true;
        good[0] = crypto::check_tx_proof(prefix_hash, pub_key_field.pub_key, V, B, shared_secret[0], sig[0], version);
      }
      else
      {
        tried = true;
        good[0] = crypto::check_tx_proof(prefix_hash, V, crypto::clear_torsion(pub_key_field.pub_key), B,
                                         shared_secret[0], sig[0], version);
      }
    }
    WALLET_THROW_IF(!tried, error::wallet_internal_error, "Tx pubkey was not found");

    for (size_t i = 1; i < num_sigs; ++i)
    {
      const crypto::public_key &Q = additional_tx_pub_keys[i - 1];
      // Additional keys are matched by position, with no search. The order of Q and V follows the
      // proof's direction, as it did when the signature was made.
      good[i] = outbound ? crypto::check_tx_proof(prefix_hash, Q, V, B, shared_secret[i], sig[i], version)
                         : crypto::check_tx_proof(prefix_hash, V, Q, B, shared_secret[i], sig[i], version);
    }

    // One verified pair is enough to go on; the failed ones do not void the proof.
    bool any_good = false;
    for (int g : good)
      any_good = any_good || g > 0;
    if (!any_good)
      return false;

    // A pair whose signature fails proves nothing: its zero derivation
    // unlocks no output.
    const crypto::key_derivation derivation = good[0] ? derivation_of(shared_secret[0]) : crypto::key_derivation{};
    // Failed pairs keep their slot, so entry i - 1 still lines up with pair i and with the output
    // at that position.
    std::vector<crypto::key_derivation> additional_derivations(num_sigs - 1);
    for (size_t i = 1; i < num_sigs; ++i)
      if (good[i])
        additional_derivations[i - 1] = derivation_of(shared_secret[i]);
    check_tx_key_helper(tx, derivation, additional_derivations, address, received);
    // True says that a signature verified, not that money arrived: received can still be 0, and
    // callers have to look at both.
    return true;
  }

  // Fetches the transaction and, where needed, its secret keys, then hands over to the overload
  // that builds the proof.
  std::string wallet2::get_tx_proof(const crypto::hash &txid, const cryptonote::account_public_address &address,
                                    bool is_subaddress, const std::string &message)
  {
    cryptonote::transaction tx;
    fetch_one_tx(txid, interactive_tx_fetch, tx);

    crypto::secret_key tx_key = crypto::secret_key();
    std::vector<crypto::secret_key> additional_tx_keys;
    // This is the same test by which the other overload picks its direction, and the two must
    // agree. For one of the wallet's own addresses the keys stay null, as the inbound proof signs
    // with the view key.
    if (m_subaddresses.count(address.m_spend_public_key) == 0)
      WALLET_THROW_IF(!get_tx_key(txid, tx_key, additional_tx_keys), error::wallet_internal_error,
                      "Tx secret key wasn't found in the wallet file.");

    return get_tx_proof(tx, tx_key, additional_tx_keys, address, is_subaddress, message);
  }

  // Runs the check on a transaction fetched by its id and adds where it stands in the chain.
  // in_pool and confirmations are written only when the proof holds, so callers must not read them
  // after false.
  bool wallet2::check_tx_proof(const crypto::hash &txid, const cryptonote::account_public_address &address,
                               bool is_subaddress, const std::string &message, const std::string &sig_str,
                               uint64_t &received, bool &in_pool, uint64_t &confirmations)
  {
    cryptonote::transaction tx;
    const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry entry = fetch_one_tx(txid, interactive_tx_fetch, tx);

    if (!check_tx_proof(tx, address, is_subaddress, message, sig_str, received))
      return false;

    in_pool = entry.in_pool;
    confirmations = 0;
    if (!in_pool)
    {
      std::string err;
      const uint64_t bc_height = get_daemon_blockchain_height(err);
      // A transaction in block 500 with the chain at height 510 has 10 confirmations. A failed
      // height query leaves 0 and does not void the proof, which has already been verified.
      if (err.empty() && entry.block_height < bc_height)
        confirmations = bc_height - entry.block_height;
    }
    return true;
  }
}
