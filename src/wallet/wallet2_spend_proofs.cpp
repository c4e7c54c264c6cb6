// Spend proofs: for every key input of a transaction, a ring signature with
// the input's own key image over the very ring it references, signing the
// transaction id and a message of the prover's choosing. Checking needs the
// daemon alone, no keys.
#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/base58.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_proofs.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Writes and checks a text showing that its maker holds the keys behind a transaction's inputs.
// Both directions fetch the transaction by id, walk its key inputs in order and ask the daemon for
// the keys of each ring. The prover signs with the one-time secret of its own ring member; the
// checker verifies against the same keys. The text carries no counts or separators, so its layout
// follows from the ring sizes in the transaction itself. Prover and checker must therefore agree
// on input order, ring order and the signed hash.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // The checker compares this exactly, so another value here makes it reject proofs already
    // handed out.
    const std::string header = "SpendProofV1";
    // Three and a half minutes, for the transaction fetch and for each ring fetch alike.
    constexpr std::chrono::milliseconds daemon_timeout{210000};

    // Base58 writes every full 8-byte group as 11 characters, so each
    // signature takes the same room as the all-zero one.
    size_t signature_text_size()
    {
      // Encoded once, on first use. Two 32-byte scalars make eight groups, hence 88 characters.
      static const size_t size = tools::base58::encode(std::string(sizeof(crypto::signature), '\0')).size();
      return size;
    }

    // No length and no separator: the id is of fixed size.
    crypto::hash spend_proof_prefix_hash(const crypto::hash &txid, const std::string &message)
    {
      // The raw bytes of the id are hashed, not its hex text. Prover and checker both come through
      // here, so a changed layout would break existing proofs.
      std::string data(reinterpret_cast<const char *>(txid.data), sizeof(txid.data));
      data += message;
      return crypto::cn_fast_hash(data.data(), data.size());
    }

    // Keys are returned in ring order, the order in which they are requested. The prover's
    // secret_index and the checker's signature array both count by it.
    std::vector<crypto::public_key> fetch_ring(wallet2 &w, const cryptonote::txin_to_key &in)
    {
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request req{};
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res{};
      // An input stores its first index in full and each later one as a step from the one before:
      // 100, 5, 20 stands for 100, 105, 125.
      for (uint64_t index : cryptonote::relative_output_offsets_to_absolute(in.key_offsets))
        req.outputs.push_back({in.amount, index});
      req.get_txid = false;
      {
        // Held from the credits snapshot to the cost check, so that another thread using the same
        // lock cannot change the credits in between.
        const std::lock_guard<std::recursive_mutex> lock(w.m_daemon_rpc_mutex);
        req.client = w.get_client_signature();
        const uint64_t pre_call_credits = w.m_rpc_payment_state.credits;
        // An offline wallet sends nothing.
        const bool r = !w.m_offline &&
                       larch::net_utils::invoke_http_bin("/get_outs.bin", req, res, *w.m_http_client, daemon_timeout,
                                                         "POST", wallet_conversion_log_category);
        w.throw_on_rpc_response_error(r, {0, std::string()}, res.status, "get_outs.bin");
        WALLET_THROW_IF(res.status != cryptonote::CORE_RPC_STATUS_OK, error::get_outs_error,
                        w.get_rpc_status(res.status));
        // The signature arrays are sized by ring length, so a reply with more or fewer keys must
        // not get as far as signing or checking.
        WALLET_THROW_IF(res.outs.size() != req.outputs.size(), error::wallet_internal_error,
                        "daemon returned wrong response for get_outs.bin, wrong amounts count = " +
                            std::to_string(res.outs.size()) + ", expected " + std::to_string(req.outputs.size()));
        w.check_rpc_cost("/get_outs.bin", res.credits, pre_call_credits, static_cast<double>(req.outputs.size()));
      }
      std::vector<crypto::public_key> ring;
      ring.reserve(res.outs.size());
      for (const auto &out : res.outs)
        ring.push_back(out.key);
      return ring;
    }

    // The pointers lead into the caller's vector, which must outlive them and must not be resized
    // meanwhile.
    std::vector<const crypto::public_key *> pointers_to(const std::vector<crypto::public_key> &ring)
    {
      std::vector<const crypto::public_key *> pubs;
      pubs.reserve(ring.size());
      for (const crypto::public_key &key : ring)
        pubs.push_back(&key);
      return pubs;
    }
  }

  namespace proofs
  {
    // Cuts the text into one vector of signatures per ring. It skips the header by length only;
    // the caller has compared it. With 88-character blocks, two rings of 11 need 12 + 22 * 88 =
    // 1948 characters. A wrong length returns false, an undecodable block throws.
    bool decode_spend_proof_signatures(const std::string &sig_str, const std::vector<size_t> &ring_sizes,
                                       std::vector<std::vector<crypto::signature>> &signatures)
    {
      const size_t block = signature_text_size();
      size_t members = 0;
      for (size_t n : ring_sizes)
        members += n;
      // The size test comes first because the subtractions are unsigned. Dividing the text length,
      // instead of multiplying members by block, cannot overflow.
      if (sig_str.size() < header.size() || (sig_str.size() - header.size()) / block != members ||
          (sig_str.size() - header.size()) % block != 0)
        return false;
      // Touched only once the length fits, so a false return leaves the caller's vector as it was.
      signatures.clear();
      signatures.reserve(ring_sizes.size());
      size_t offset = header.size();
      for (size_t n : ring_sizes)
      {
        signatures.emplace_back(n);
        for (crypto::signature &s : signatures.back())
        {
          std::string decoded;
          const bool ok = tools::base58::decode(sig_str.substr(offset, block), decoded);
          // A block of the right length may still hold characters outside the alphabet. The size
          // test also protects the memcpy below, which copies a full signature.
          WALLET_THROW_IF(!ok || decoded.size() != sizeof(crypto::signature), error::wallet_internal_error,
                          "Signature decoding error");
          memcpy(&s, decoded.data(), sizeof(s));
          offset += block;
        }
      }
      return true;
    }
  }

  std::string wallet2::get_spend_proof(const crypto::hash &txid, const std::string &message)
  {
    WALLET_THROW_IF(m_watch_only, error::wallet_internal_error,
                    "get_spend_proof requires spend secret key and is not available for a watch-only wallet");
    cryptonote::transaction tx;
    fetch_one_tx(txid,
                 {daemon_timeout, "gettransactions", "", "Failed to get tx from daemon",
                  "Failed to get the right transaction from daemon"},
                 tx);
    const crypto::hash prefix_hash = spend_proof_prefix_hash(txid, message);

    hw::device &hwdev = m_account.get_device();
    std::vector<std::vector<crypto::signature>> signatures;
    for (size_t i = 0; i < tx.vin.size(); ++i)
    {
      const cryptonote::txin_to_key *in = boost::get<cryptonote::txin_to_key>(&tx.vin[i]);
      if (in == nullptr)
        continue;
      // Counted over all inputs: a transaction that opens with a foreign
      // key input is no transaction of this wallet.
      const auto found = m_key_images.find(in->k_image);
      // The two tests differ only in their text: a foreign key image at input 0 reaches the
      // second, at a later input the first. Past both, found can be dereferenced.
      WALLET_THROW_IF(found == m_key_images.end() && i > 0, error::wallet_internal_error,
                      "subset of key images belong to us, very weird!");
      WALLET_THROW_IF(found == m_key_images.end(), error::wallet_internal_error,
                      "This tx wasn't generated by this wallet!");
      WALLET_THROW_IF(found->second >= m_transfers.size(), error::wallet_internal_error,
                      "Key images cache contains illegal transfer offset: " + std::to_string(found->second) +
                          " m_transfers.size() = " + std::to_string(m_transfers.size()));
      const transfer_details &td = m_transfers[found->second];
      const crypto::public_key tx_pub_key = cryptonote::get_tx_pub_key_from_extra(td.m_tx, td.m_pk_index);
      const std::vector<crypto::public_key> additional = cryptonote::get_additional_tx_pub_keys_from_extra(td.m_tx);
      cryptonote::keypair in_ephemeral;
      crypto::key_image key_image;
      // Derives the one-time key pair again from the transaction that created the output: the
      // secret half signs, the public half finds our place in the ring.
      WALLET_THROW_IF(!cryptonote::generate_key_image_helper(m_account.get_keys(), m_subaddresses,
                                                             td.get_public_key(), tx_pub_key, additional,
                                                             td.m_internal_output_index, in_ephemeral, key_image,
                                                             hwdev),
                      error::wallet_internal_error, "failed to generate key image");
      // The signature is made for the input's key image, so a derived secret that belongs to
      // another image must stop here.
      WALLET_THROW_IF(key_image != in->k_image, error::wallet_internal_error, "key image mismatch");

      const std::vector<crypto::public_key> ring = fetch_ring(*this, *in);
      // Our position in the ring is not stored, so it is searched for by key; reaching the end
      // means the daemon's ring lacks our output.
      size_t secret_index = 0;
      while (secret_index < ring.size() && ring[secret_index] != in_ephemeral.pub)
        ++secret_index;
      WALLET_THROW_IF(secret_index == ring.size(), error::wallet_internal_error, "secret index not found");

      // The decoys are the daemon's word: one that is no point fails the
      // proof here instead of reaching the curve arithmetic.
      signatures.emplace_back(ring.size());
      WALLET_THROW_IF(!crypto::generate_ring_signature(prefix_hash, in->k_image, pointers_to(ring), in_ephemeral.sec,
                                                       secret_index, signatures.back().data()),
                      error::wallet_internal_error, "Failed to generate ring signature");
    }

    // All signatures of the first key input, then those of the next: the order in which the
    // decoder cuts them.
    std::string text = header;
    for (const auto &input : signatures)
      for (const crypto::signature &s : input)
        text += tools::base58::encode(std::string(reinterpret_cast<const char *>(&s), sizeof(s)));
    return text;
  }

  // True only when the signatures of each key input verify. A wrong length or a failed signature
  // gives false; a bad header, a failed fetch or an undecodable block throws.
  bool wallet2::check_spend_proof(const crypto::hash &txid, const std::string &message, const std::string &sig_str)
  {
    WALLET_THROW_IF(sig_str.size() < header.size() || sig_str.compare(0, header.size(), header) != 0,
                    error::wallet_internal_error, "Signature header check error");
    cryptonote::transaction tx;
    fetch_one_tx(txid,
                 {daemon_timeout, "gettransactions", "", "failed to get tx from daemon",
                  "Failed to get the right transaction from daemon"},
                 tx);

    // These point into tx.vin, so tx must stay unchanged until the last ring is checked.
    std::vector<const cryptonote::txin_to_key *> inputs;
    std::vector<size_t> ring_sizes;
    for (const cryptonote::txin_v &v : tx.vin)
      if (const cryptonote::txin_to_key *in = boost::get<cryptonote::txin_to_key>(&v))
      {
        inputs.push_back(in);
        ring_sizes.push_back(in->key_offsets.size());
      }
    std::vector<std::vector<crypto::signature>> signatures;
    if (!proofs::decode_spend_proof_signatures(sig_str, ring_sizes, signatures))
      return false;

    const crypto::hash prefix_hash = spend_proof_prefix_hash(txid, message);
    // inputs and signatures were filled from the same walk, so k names the same input in both. The
    // first failure ends the check and spares the remaining daemon calls.
    for (size_t k = 0; k < inputs.size(); ++k)
    {
      const std::vector<crypto::public_key> ring = fetch_ring(*this, *inputs[k]);
      if (!crypto::check_ring_signature(prefix_hash, inputs[k]->k_image, pointers_to(ring), signatures[k].data()))
        return false;
    }
    return true;
  }
}
