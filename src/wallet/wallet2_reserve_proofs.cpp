// Reserve proofs: a list of owned outputs, each with a transaction-proof
// signature of the shared secret that decodes it (knowledge of the view
// key), a one-member ring signature with its key image (ownership of its
// one-time key), and a signature by the spend key of every subaddress that
// received one. All sign one hash over the message, the address and every
// key image, so no part can be lifted into another proof.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/serialization/vector.hpp>

#include "common/base58.h"
#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "device/device.hpp"
#include "hex.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "serialization/binary_archive.h"
#include "serialization/containers.h"
#include "serialization/crypto.h"
#include "serialization/legacy/crypto_types.h"
#include "serialization/legacy/portable_binary_iarchive.h"
#include "serialization/legacy/unordered_containers.h"
#include "serialization/pair.h"
#include "serialization/serialization.h"
#include "span.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_legacy.h"
#include "wallet/wallet2_proofs.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Both headers must be exactly this long: the check compares this many leading characters and
    // decodes everything after them.
    constexpr size_t header_size = 14;
    const std::string header_v1 = "ReserveProofV1";
    const std::string header_v2 = "ReserveProofV2";
    // Written at the front of each entry. The reader accepts whatever value it finds there, so
    // changing the number alone makes no proof unreadable.
    constexpr uint32_t reserve_proof_entry_version = 0;
    // 15 seconds for fetching the transactions, against 210 seconds below for the key image query.
    constexpr std::chrono::milliseconds transactions_timeout{15000};
    constexpr std::chrono::milliseconds spent_status_timeout{210000};
    // The check refuses daemons older than RPC version 1.0.
    constexpr uint32_t oldest_daemon_rpc_version = 1u << 16;

    // Hashes the message, spend key, view key and then each key image in entry order, with no
    // separators. A 5-byte message with three entries gives 5 + 64 + 96 = 165 bytes. Prover and
    // checker must both call this with the entries in the same order, since reordering, adding or
    // dropping one changes the hash and fails every signature.
    crypto::hash reserve_proof_prefix_hash(const std::string &message, const cryptonote::account_public_address &address,
                                           const std::vector<wallet2::reserve_proof_entry> &entries)
    {
      std::string data = message;
      data.append(reinterpret_cast<const char *>(address.m_spend_public_key.data),
                  sizeof(address.m_spend_public_key.data));
      data.append(reinterpret_cast<const char *>(address.m_view_public_key.data),
                  sizeof(address.m_view_public_key.data));
      for (const wallet2::reserve_proof_entry &e : entries)
        data.append(reinterpret_cast<const char *>(e.key_image.data), sizeof(e.key_image.data));
      return crypto::cn_fast_hash(data.data(), data.size());
    }

    crypto::key_derivation derivation_of(const crypto::public_key &shared_secret)
    {
      // 8 · shared secret: the derivation the sender computed as 8 · r · A.
      // Three doublings give what a multiplication by one and then by eight
      // would, byte for byte.
      ge_p3 point;
      // Decoding fails when the 32 bytes are not a curve point. In a check the shared secret comes
      // from the proof string, so this throws rather than returning false.
      WALLET_THROW_IF(ge_frombytes_vartime(&point, reinterpret_cast<const unsigned char *>(shared_secret.data)) != 0,
                      error::wallet_internal_error, "Failed to generate key derivation");
      ge_p2 p2;
      ge_p3_to_p2(&p2, &point);
      ge_p1p1 p1;
      ge_mul8(&p1, &p2);
      ge_p1p1_to_p2(&p2, &p1);
      crypto::key_derivation derivation;
      ge_tobytes(reinterpret_cast<unsigned char *>(derivation.data), &p2);
      return derivation;
    }

    // Runs the sender's derivation backwards: it subtracts the point derived from the derivation
    // and output index from the one-time key, leaving the spend key the output was sent to. The
    // prover looks the result up among its subaddresses, the checker among the proof's signed
    // spend keys.
    crypto::public_key receiving_spend_key(const crypto::public_key &output_key,
                                           const crypto::key_derivation &derivation, uint64_t index_in_tx)
    {
      crypto::public_key spend_key;
      WALLET_THROW_IF(!crypto::derive_subaddress_public_key(output_key, derivation, index_in_tx, spend_key),
                      error::wallet_internal_error, "Failed to derive subaddress public key");
      return spend_key;
    }

    // Few outputs that cover `minimum`: the smallest one that covers it
    // alone, if there is one, else the shortest run of the largest ones.
    std::vector<size_t> select_for_minimum(const wallet2::transfer_container &transfers,
                                           std::vector<size_t> candidates, uint64_t minimum)
    {
      // Largest first. The stable sort keeps equal amounts in their original order, so the same
      // transfers always give the same selection.
      std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
        return transfers[a].amount() > transfers[b].amount();
      });
      // Drops the largest while the next one still covers the minimum alone. With 9, 6, 5, 2 and a
      // minimum of 5, this removes 9 and 6 and stops at 5, because 2 is too small.
      while (candidates.size() >= 2 && transfers[candidates[1]].amount() >= minimum)
        candidates.erase(candidates.begin());
      // Adds from the front until the minimum is reached. After the loop above that is one output
      // if a single one suffices; with 9, 6, 5, 2 and a minimum of 12 nothing was dropped, and 9 +
      // 6 = 15 takes two.
      uint64_t sum = 0;
      size_t n = 0;
      while (n < candidates.size() && sum < minimum)
        sum += transfers[candidates[n++]].amount();
      // A light wallet's balance is the server's word, not a sum over these
      // outputs, so the balance check before does not promise cover.
      WALLET_THROW_IF(sum < minimum, error::wallet_internal_error,
                      "Not enough balance in this account for the requested minimum reserve amount");
      candidates.resize(n);
      return candidates;
    }
  }

  namespace
  {
    // l · I is the identity exactly for the points of the prime-order
    // subgroup. Key images are public, so the variable-time forms serve,
    // and the identity is told apart without encoding the point.
    bool in_prime_order_subgroup(const crypto::key_image &image)
    {
      ge_p3 point;
      if (ge_frombytes_vartime(&point, reinterpret_cast<const unsigned char *>(image.data)) != 0)
        return false;
      // The routine computes a · A + b · B with B the base point. A zero b leaves only l · I.
      static const unsigned char zero[32] = {};
      const rct::key l = rct::curveOrder();
      ge_p3 l_point;
      ge_double_scalarmult_base_vartime_p3(&l_point, l.bytes, &point, zero);
      return ge_p3_is_point_at_infinity(&l_point) != 0;
    }

    // The fields get_pruned_tx reads: equal fields rebuild the same.
    bool same_tx_data(const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry &a,
                      const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry &b)
    {
      // The hash alone is not enough, since two entries may name the same transaction and still
      // carry different data. Any difference makes the caller rebuild and verify the transaction
      // again.
      return a.tx_hash == b.tx_hash && a.as_hex == b.as_hex && a.pruned_as_hex == b.pruned_as_hex &&
             a.prunable_as_hex == b.prunable_as_hex && a.prunable_hash == b.prunable_hash;
    }

    // One transaction of a check, rebuilt once, with its public keys
    // torsion-cleared when first needed.
    struct checked_tx
    {
      // Points into the daemon's response, so that response must outlive this object and its list
      // must not be resized meanwhile.
      const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry *source = nullptr;
      cryptonote::transaction tx;
      // The transaction public keys found in the extra field, in order. The additional keys below
      // are different: they are indexed by output.
      std::vector<crypto::public_key> field_keys;
      std::vector<crypto::public_key> additional;
      // Runs parallel to field_keys; an empty slot means that key has not been cleared yet.
      std::vector<boost::optional<crypto::public_key>> cleared;

      // Clears key k on first use and returns the stored result afterwards, so ten outputs of one
      // transaction clear its main key once. k must be below field_keys.size().
      const crypto::public_key &cleared_field_key(size_t k)
      {
        if (cleared.size() < field_keys.size())
          cleared.resize(field_keys.size());
        if (!cleared[k])
          cleared[k] = crypto::clear_torsion(field_keys[k]);
        return *cleared[k];
      }
    };
  }

  // One function both reads and writes, depending on the archive. The order of the fields and
  // their varint or fixed encoding are the proof format, so changing either makes existing proofs
  // unreadable.
  template <class Archive>
  bool wallet2::reserve_proof_entry::serialize(Archive &ar)
  {
    ar.begin_object();
    // Read and not tested: every version so far has these fields.
    uint32_t version = reserve_proof_entry_version;
    if (!field_varint(ar, "version", version))
      return false;
    if (!field(ar, "txid", txid) || !field_varint(ar, "index_in_tx", index_in_tx) ||
        !field(ar, "shared_secret", shared_secret) || !field(ar, "key_image", key_image) ||
        !field(ar, "shared_secret_signature", shared_secret_signature) ||
        !field(ar, "key_image_signature", key_image_signature))
      return false;
    ar.end_object();
    return ar.good();
  }
  // The template body is visible only in this source file, so both the reading and the writing
  // form are instantiated here.
  template bool wallet2::reserve_proof_entry::serialize(binary_archive<false> &ar);
  template bool wallet2::reserve_proof_entry::serialize(binary_archive<true> &ar);

  namespace proofs
  {
    bool write_reserve_proof_payload(const std::vector<wallet2::reserve_proof_entry> &entries,
                                     const reserve_proof_keys &keys, std::string &payload)
    {
      std::ostringstream out;
      binary_archive<true> ar(out);
      // The serializers are shared with reading and so take mutable references, hence the casts;
      // writing leaves the entries unchanged. Entries go first and spend key signatures second,
      // the order the reader expects.
      if (!do_serialize(ar, const_cast<std::vector<wallet2::reserve_proof_entry> &>(entries)) ||
          !do_serialize(ar, const_cast<reserve_proof_keys &>(keys)) || !ar.good() || !out.good())
        return false;
      payload = out.str();
      return true;
    }

    bool read_reserve_proof_payload(const std::string &payload, std::vector<wallet2::reserve_proof_entry> &entries,
                                    reserve_proof_keys &keys)
    {
      binary_archive<false> ar(payload.data(), payload.size());
      // The end-of-data test rejects a payload with bytes left over after the two containers.
      return do_serialize(ar, entries) && do_serialize(ar, keys) && ar.good() && ar.eof();
    }

    bool read_legacy_reserve_proof_payload(const std::string &payload,
                                           std::vector<wallet2::reserve_proof_entry> &entries,
                                           reserve_proof_keys &keys)
    {
      // The Boost archive reports malformed input by throwing. Turning that into false lets the
      // caller report one parse error for both formats.
      try
      {
        std::istringstream in(payload);
        boost::archive::portable_binary_iarchive ar(in, 0);
        ar >> entries >> keys;
        return true;
      }
      catch (...)
      {
        return false;
      }
    }
  }

  std::string wallet2::get_reserve_proof(const boost::optional<std::pair<uint32_t, uint64_t>> &account_minreserve,
                                         const std::string &message)
  {
    // A watch-only wallet lacks the spend key and a multisig wallet holds only a share of it,
    // while the key image and subaddress signatures below need the whole key.
    WALLET_THROW_IF(m_watch_only || m_multisig, error::wallet_internal_error,
                    "Reserve proof can only be generated by a full wallet");
    WALLET_THROW_IF(balance_all(true) == 0, error::wallet_internal_error, "Zero balance");
    WALLET_THROW_IF(account_minreserve && balance(account_minreserve->first, true) < account_minreserve->second,
                    error::wallet_internal_error,
                    "Not enough balance in this account for the requested minimum reserve amount");

    // Outputs spent only by a transaction still in the pool are proven too:
    // the spend may never be mined.
    std::vector<size_t> selected;
    for (size_t i = 0; i < m_transfers.size(); ++i)
    {
      const transfer_details &td = m_transfers[i];
      // A spent output with height 0 is one whose spend is not yet mined, so it stays in. Frozen
      // outputs are left out.
      if ((td.m_spent && td.m_spent_height > 0) || td.m_frozen)
        continue;
      if (account_minreserve && td.m_subaddr_index.major != account_minreserve->first)
        continue;
      selected.push_back(i);
    }
    if (account_minreserve)
    {
      // A minimum of zero would pass the balance check, but the selection would stop before taking
      // any output and yield an empty proof.
      WALLET_THROW_IF(account_minreserve->second == 0, error::wallet_internal_error,
                      "Proved amount must be greater than 0");
      selected = select_for_minimum(m_transfers, std::move(selected), account_minreserve->second);
    }

    const cryptonote::account_keys &keys = m_account.get_keys();
    hw::device &hwdev = m_account.get_device();
    std::vector<reserve_proof_entry> entries(selected.size());
    // Every key image has to be in place before the hash is taken, because each signature made
    // below covers all of them. The remaining fields are not hashed and can be filled in later.
    for (size_t n = 0; n < selected.size(); ++n)
      entries[n].key_image = m_transfers[selected[n]].m_key_image;
    const crypto::hash prefix_hash = reserve_proof_prefix_hash(message, keys.m_account_address, entries);

    // The main address is always included, even if it received none of the selected outputs,
    // because the checker requires a signature under the address's own spend key. The set keeps
    // one signature per subaddress however many outputs it received.
    std::set<std::pair<uint32_t, uint32_t>> subaddress_indices{{0, 0}};
    for (size_t n = 0; n < selected.size(); ++n)
    {
      const transfer_details &td = m_transfers[selected[n]];
      reserve_proof_entry &proof = entries[n];
      proof.txid = td.m_txid;
      proof.index_in_tx = td.m_internal_output_index;
      subaddress_indices.insert({td.m_subaddr_index.major, td.m_subaddr_index.minor});

      std::vector<cryptonote::tx_extra_field> fields;
      cryptonote::parse_tx_extra(td.m_tx.extra, fields);
      cryptonote::tx_extra_pub_key pub_key_field;
      // An extra field can hold several transaction public keys; m_pk_index selects the one
      // recorded for this transfer.
      WALLET_THROW_IF(!cryptonote::find_tx_extra_field_by_type(fields, pub_key_field, td.m_pk_index),
                      error::wallet_internal_error, "The tx public key isn't found");
      const crypto::public_key tx_pub_key = pub_key_field.pub_key;
      const std::vector<crypto::public_key> additional = cryptonote::get_additional_tx_pub_keys_from_extra(td.m_tx);

      // The output was derived from the main key or from its own additional
      // key; only the one that leads to a subaddress of ours proves it.
      const crypto::public_key output_key = td.get_public_key();
      // The checker verifies against torsion-cleared keys, so the shared secret has to be computed
      // from the cleared key too.
      crypto::public_key derived_from = crypto::clear_torsion(tx_pub_key);
      // Pass 0 tries the main key and pass 1 the additional key at this output's index; a miss on
      // pass 1 throws. On leaving the loop, derived_from and proof.shared_secret belong together,
      // which the signature after it relies on.
      for (int pass = 0;; ++pass)
      {
        rct::key shared;
        WALLET_THROW_IF(!hwdev.scalarmultKey(shared, rct::pk2rct(derived_from), rct::sk2rct(keys.m_view_secret_key)),
                        error::wallet_internal_error, "Failed to generate key derivation");
        // This is the view secret times the key without the factor 8. The proof stores this form,
        // and derivation_of applies the 8 on both sides.
        proof.shared_secret = rct::rct2pk(shared);
        const crypto::public_key spend_key =
          receiving_spend_key(output_key, derivation_of(proof.shared_secret), proof.index_in_tx);
        if (m_subaddresses.count(spend_key) != 0)
          break;
        WALLET_THROW_IF(proof.index_in_tx >= additional.size(), error::wallet_internal_error,
                        "Normal tx pub key doesn't derive the expected output, and no additional tx pub key exists "
                        "for this output index");
        WALLET_THROW_IF(pass > 0, error::wallet_internal_error,
                        "Neither normal tx pub key nor additional tx pub key derive the expected output key");
        derived_from = crypto::clear_torsion(additional[proof.index_in_tx]);
      }
      // Shows that one secret links the view public key to the base point and the shared secret to
      // derived_from, without revealing it. No separate base point is passed, because the view
      // public key is the main address's.
      hwdev.generate_tx_proof(prefix_hash, keys.m_account_address.m_view_public_key, derived_from, boost::none,
                              proof.shared_secret, keys.m_view_secret_key, proof.shared_secret_signature);

      cryptonote::keypair ephemeral;
      crypto::key_image key_image;
      // Called for the one-time secret key in ephemeral. It takes the transaction keys as they
      // stand in the extra field, not the cleared ones.
      WALLET_THROW_IF(!cryptonote::generate_key_image_helper(keys, m_subaddresses, output_key, tx_pub_key, additional,
                                                             td.m_internal_output_index, ephemeral, key_image, hwdev),
                      error::wallet_internal_error, "Failed to generate key image");
      // A secret for some other output key would produce a signature the checker rejects, so the
      // mismatch is caught here.
      WALLET_THROW_IF(ephemeral.pub != output_key, error::wallet_internal_error,
                      "Derived public key doesn't agree with the stored one");
      // With a single member the ring hides nothing: the signature shows that the key image
      // belongs to this very output key. The real index is therefore 0.
      const std::vector<const crypto::public_key *> ring{&ephemeral.pub};
      // The stored key image is what is signed; one that is not a point (a
      // damaged record) fails the proof here rather than ending the program
      // in the signer.
      WALLET_THROW_IF(!crypto::generate_ring_signature(prefix_hash, td.m_key_image, ring, ephemeral.sec, 0,
                                                       &proof.key_image_signature),
                      error::wallet_internal_error, "Failed to generate ring signature");
    }

    proofs::reserve_proof_keys spend_keys;
    for (const auto &index : subaddress_indices)
    {
      // The main address signs with the spend secret itself; any other index adds its subaddress
      // secret to it. The signature is stored under the matching public key, so the checker can
      // look it up by the spend key it recovers from an output.
      crypto::secret_key secret = keys.m_spend_secret_key;
      if (index.first != 0 || index.second != 0)
      {
        const crypto::secret_key m = hwdev.get_subaddress_secret_key(keys.m_view_secret_key, {index.first, index.second});
        hwdev.sc_secret_add(secret, keys.m_spend_secret_key, m);
      }
      crypto::public_key public_key;
      WALLET_THROW_IF(!crypto::secret_key_to_public_key(secret, public_key), error::wallet_internal_error,
                      "Failed to derive subaddress spend key");
      crypto::generate_signature(prefix_hash, public_key, secret, spend_keys[public_key]);
    }

    std::string payload;
    WALLET_THROW_IF(!proofs::write_reserve_proof_payload(entries, spend_keys, payload), error::wallet_internal_error,
                    "Failed to serialize proof");
    // The header stays outside the base58 text, so the version can be read before anything is
    // decoded.
    return header_v2 + tools::base58::encode(payload);
  }

  // Returns false when a signature does not verify, and throws for malformed proofs, daemon
  // failures and data that does not match. The totals count only on a true return; after false
  // they may hold partial sums.
  bool wallet2::check_reserve_proof(const cryptonote::account_public_address &address, const std::string &message,
                                    const std::string &sig_str, uint64_t &total, uint64_t &spent)
  {
    uint32_t rpc_version = 0;
    WALLET_THROW_IF(!check_connection(&rpc_version), error::wallet_internal_error,
                    "Failed to connect to daemon: " + get_daemon_address());
    WALLET_THROW_IF(rpc_version < oldest_daemon_rpc_version, error::wallet_internal_error,
                    "Daemon RPC version is too old");

    // Comparing a string shorter than the header is well defined and simply unequal, so short
    // input ends in the header error before substr is reached.
    const bool v1 = sig_str.compare(0, header_size, header_v1) == 0;
    const bool v2 = sig_str.compare(0, header_size, header_v2) == 0;
    WALLET_THROW_IF(sig_str.size() < header_size || (!v1 && !v2), error::wallet_internal_error,
                    "Signature header check error");
    std::string payload;
    WALLET_THROW_IF(!tools::base58::decode(sig_str.substr(header_size), payload), error::wallet_internal_error,
                    "Signature decoding error");

    std::vector<reserve_proof_entry> entries;
    proofs::reserve_proof_keys spend_keys;
    // The older Boost format is tried only if the current one fails and the wallet is set to load
    // deprecated formats.
    const bool parsed = proofs::read_reserve_proof_payload(payload, entries, spend_keys) ||
                        (m_load_deprecated_formats &&
                         proofs::read_legacy_reserve_proof_payload(payload, entries, spend_keys));
    WALLET_THROW_IF(!parsed, error::wallet_internal_error, "Failed to parse reserve proof signature data");

    // One output counted twice would inflate the total; a key image off the
    // prime-order subgroup could be spent under another image.
    std::unordered_set<crypto::key_image> seen_key_images;
    std::set<std::pair<crypto::hash, uint64_t>> seen_outputs;
    for (const reserve_proof_entry &e : entries)
    {
      WALLET_THROW_IF(!seen_key_images.insert(e.key_image).second, error::wallet_internal_error,
                      "Duplicate key image in reserve proof");
      WALLET_THROW_IF(!seen_outputs.insert({e.txid, e.index_in_tx}).second, error::wallet_internal_error,
                      "Duplicate output in reserve proof");
      // The identity needs its own test, since l times the identity is again the identity and it
      // would pass the subgroup test.
      WALLET_THROW_IF(rct::ki2rct(e.key_image) == rct::identity() || !in_prime_order_subgroup(e.key_image),
                      error::wallet_internal_error,
                      "Invalid key image in reserve proof");
    }
    // Without this signature nothing would tie the listed outputs to the spend key of the address
    // being checked.
    WALLET_THROW_IF(spend_keys.count(address.m_spend_public_key) == 0, error::wallet_internal_error,
                    "The given address isn't found in the proof");

    const crypto::hash prefix_hash = reserve_proof_prefix_hash(message, address, entries);

    // One hash is requested per entry, repeats included, so that txs[i] answers entries[i]. Three
    // outputs of one transaction ask for it three times.
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request gettx_req;
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response gettx_res;
    for (const reserve_proof_entry &e : entries)
      gettx_req.txs_hashes.push_back(larch::to_hex::string(larch::as_byte_span(e.txid)));
    gettx_req.decode_as_json = false;
    gettx_req.prune = true;
    gettx_req.split = false;
    {
      // The lock spans reading the credits, the call and the cost check, so another request cannot
      // change the credits in between.
      const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      gettx_req.client = get_client_signature();
      const uint64_t pre_call_credits = m_rpc_payment_state.credits;
      const bool ok = invoke_http_json("/gettransactions", gettx_req, gettx_res, transactions_timeout);
      WALLET_THROW_IF(!ok || gettx_res.txs.size() != entries.size(), error::wallet_internal_error,
                      "Failed to get transaction from daemon");
      // The expected cost grows with the entries: ten of them give 0.5 * 10 = 5.
      check_rpc_cost("/gettransactions", gettx_res.credits, pre_call_credits, 0.5 * entries.size());
    }

    cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::request kispent_req;
    cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::response kispent_res;
    // Same order as the entries, because spent_status[i] is later read as the answer for entry i.
    for (const reserve_proof_entry &e : entries)
      kispent_req.key_images.push_back(larch::to_hex::string(larch::as_byte_span(e.key_image)));
    {
      const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      kispent_req.client = get_client_signature();
      const uint64_t pre_call_credits = m_rpc_payment_state.credits;
      const bool ok = invoke_http_json("/is_key_image_spent", kispent_req, kispent_res, spent_status_timeout);
      WALLET_THROW_IF(!ok || kispent_res.spent_status.size() != entries.size(), error::wallet_internal_error,
                      "Failed to get key image spent status from daemon");
      check_rpc_cost("/is_key_image_spent", kispent_res.credits, pre_call_credits, 0.01 * entries.size());
    }

    total = spent = 0;
    // The header chooses the transaction-proof version for all entries. This wallet's own proofs
    // carry the V2 header.
    const int tx_proof_version = v1 ? 1 : 2;
    std::unordered_map<crypto::hash, checked_tx> checked;
    for (size_t i = 0; i < entries.size(); ++i)
    {
      const reserve_proof_entry &proof = entries[i];
      const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry &tx_entry = gettx_res.txs[i];
      // An unmined transaction may never confirm, so its outputs are not accepted as reserves.
      WALLET_THROW_IF(tx_entry.in_pool, error::wallet_internal_error, "Tx is unconfirmed");
      // Many outputs of one transaction come with as many copies of it; a
      // copy the same as the one rebuilt before rebuilds the same.
      auto found = checked.find(proof.txid);
      if (found == checked.end() || !same_tx_data(*found->second.source, tx_entry))
      {
        checked_tx rebuilt;
        rebuilt.source = &tx_entry;
        crypto::hash tx_hash;
        WALLET_THROW_IF(!get_pruned_tx(tx_entry, rebuilt.tx, tx_hash), error::wallet_internal_error,
                        "Failed to parse transaction from daemon");
        // The hash is computed from the data received, so the daemon cannot substitute another
        // transaction for the one the proof names.
        WALLET_THROW_IF(tx_hash != proof.txid, error::wallet_internal_error,
                        "Failed to get the right transaction from daemon");
        std::vector<cryptonote::tx_extra_field> fields;
        cryptonote::parse_tx_extra(rebuilt.tx.extra, fields);
        cryptonote::tx_extra_pub_key pub_key_field;
        // The proof does not say which transaction key was used, so all are collected. The search
        // fails once k passes the last one, which ends the loop.
        for (size_t k = 0; cryptonote::find_tx_extra_field_by_type(fields, pub_key_field, k); ++k)
          rebuilt.field_keys.push_back(pub_key_field.pub_key);
        rebuilt.additional = cryptonote::get_additional_tx_pub_keys_from_extra(rebuilt.tx);
        // Replaces an earlier copy whose data differed, so the entry is judged on the data
        // returned for it.
        found = checked.insert_or_assign(proof.txid, std::move(rebuilt)).first;
      }
      checked_tx &view = found->second;
      const cryptonote::transaction &tx = view.tx;
      // index_in_tx comes from the proof string and indexes vout several times below, so it is
      // bounded first.
      WALLET_THROW_IF(proof.index_in_tx >= tx.vout.size(), error::wallet_internal_error,
                      "index_in_tx is out of bound");
      crypto::public_key output_key;
      WALLET_THROW_IF(!cryptonote::get_output_public_key(tx.vout[proof.index_in_tx], output_key),
                      error::wallet_internal_error, "Output key wasn't found");
      WALLET_THROW_IF(view.field_keys.empty(), error::wallet_internal_error, "The tx public key isn't found");

      bool proven = false;
      // Tries each transaction key until one verifies, then falls back to the additional key at
      // this output's index. These are the same two sources the prover chooses from.
      for (size_t k = 0; !proven && k < view.field_keys.size(); ++k)
        proven = crypto::check_tx_proof(prefix_hash, address.m_view_public_key, view.cleared_field_key(k), nullptr,
                                        proof.shared_secret, proof.shared_secret_signature, tx_proof_version);
      if (!proven && proof.index_in_tx < view.additional.size())
        proven = crypto::check_tx_proof(prefix_hash, address.m_view_public_key,
                                        crypto::clear_torsion(view.additional[proof.index_in_tx]), nullptr,
                                        proof.shared_secret, proof.shared_secret_signature, tx_proof_version);
      if (!proven)
        return false;

      const std::vector<const crypto::public_key *> ring{&output_key};
      // Ties the key image to this output key. Without it, an entry could name an unrelated
      // unspent image and hide that the output was spent.
      if (!crypto::check_ring_signature(prefix_hash, proof.key_image, ring, &proof.key_image_signature))
        return false;

      // The shared secret has just been verified, so the spend key recovered from it is the real
      // recipient. It must be among the proof's spend keys, whose signatures are checked after the
      // loop.
      const crypto::key_derivation derivation = derivation_of(proof.shared_secret);
      const crypto::public_key spend_key = receiving_spend_key(output_key, derivation, proof.index_in_tx);
      WALLET_THROW_IF(spend_keys.count(spend_key) == 0, error::wallet_internal_error,
                      "The address doesn't seem to have received the fund");

      // A nonzero amount is public and used as it stands. RingCT outputs show zero here, and their
      // hidden amount is decoded with the derivation.
      uint64_t amount = tx.vout[proof.index_in_tx].amount;
      if (amount == 0)
      {
        // The proof stands on public data: the software device decodes it,
        // whatever device holds this wallet's keys.
        rct::key mask;
        amount = tools::decodeRct(tx.rct_signatures, derivation, static_cast<unsigned int>(proof.index_in_tx), mask,
                                  hw::get_device("default"));
      }
      total += amount;
      // Any nonzero status counts as spent. The amount stays in total as well, so the unspent
      // reserve is total minus spent: outputs of 5 and 3 with the 3 spent give 8 and 3.
      if (kispent_res.spent_status[i] != 0)
        spent += amount;
    }

    // The loop above only looked spend keys up; this verifies them. Every listed key must have
    // signed, including any that matched no output, so one bad signature fails the whole proof.
    for (const auto &entry : spend_keys)
      if (!crypto::check_signature(prefix_hash, entry.first, entry.second))
        return false;
    return true;
  }
}
