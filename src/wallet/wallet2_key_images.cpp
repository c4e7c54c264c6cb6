// Key images between a wallet that holds the spend key and its view-only
// twin: the signed export, its checked import with the spent status the
// daemon gives, the plain import of a signed set's key images, the sync
// with a cold-signing device, and the spent flags checked against the daemon.
#include <algorithm>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/perf_timer.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "device/device.hpp"
#include "hex.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "span.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_exports.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Moves key images between wallets and turns them into spent flags and balances. The export
// recomputes each image from the secret keys and signs the stored one; the signed import checks
// those signatures, stores the images through a helper that keeps m_transfers and m_key_images in
// step, can ask the daemon which are spent, and then hands the spends on to be turned into
// outgoing payments. The cold-device sync feeds that same import. Images are matched to transfers
// by position, so the offset and the order of m_transfers decide which output an image belongs to.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    constexpr std::chrono::milliseconds spent_status_timeout{210000};
    // Images asked about in one call of the rescan: 2500 transfers go out as batches of 1000, 1000
    // and 500.
    constexpr size_t spent_rescan_batch = 1000;

    // Reads the object's raw bytes, so T must be a plain fixed-size type; a 32-byte key image
    // gives 64 digits.
    template <class T>
    std::string hex_of(const T &pod)
    {
      return larch::to_hex::string(larch::as_byte_span(pod));
    }

    // A key image outside the prime-order subgroup could be one of several
    // images of the same output, each spendable once: l · I must be the
    // identity. An encoding that is no point at all is refused by the
    // arithmetic itself, whose error leaves the import before anything is
    // stored, as the subgroup refusal does.
    bool key_image_in_validity_domain(const crypto::key_image &ki)
    {
      // Multiplying by the group order sends the points of the prime-order subgroup to the
      // identity. A point with a small-order part added keeps that part, since the order shares no
      // factor with the cofactor 8.
      const rct::key l_ki = rct::scalarmultKey(rct::ki2rct(ki), rct::curveOrder());
      return rct::equalKeys(l_ki, rct::identity());
    }

    // The entry of a transfer's earlier image must not outlive it: a block
    // spending that image would mark this output spent.
    void store_key_image(wallet2 &w, size_t index, const crypto::key_image &ki)
    {
      wallet2::transfer_details &td = w.m_transfers[index];
      if (td.m_key_image != ki)
      {
        // The old entry goes only if it still points at this transfer. Had transfers 4 and 7 been
        // stored in that order with the same image, the map would hold 7 for it, and giving 4 a
        // new image must leave that entry to 7.
        const auto old = w.m_key_images.find(td.m_key_image);
        if (old != w.m_key_images.end() && old->second == index)
          w.m_key_images.erase(old);
      }
      td.m_key_image = ki;
      w.m_key_images[ki] = index;
      td.m_key_image_known = true;
      // Clears the request that a partial export starts from, so a transfer stored here no longer
      // pulls export_key_images(false) back to its position.
      td.m_key_image_request = false;
      td.m_key_image_partial = false;
    }
  }

  namespace
  {
    // One "/is_key_image_spent" call for every image of `req`, under the
    // daemon lock for the call alone. A status other than "OK" is the
    // rescan's own error, or the import's generic one.
    void ask_spent_status(wallet2 &w, cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::request &req,
                          cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::response &res, bool rescan)
    {
      const size_t n = req.key_images.size();
      // The mutex is recursive, so a caller on the same thread that already holds it can come
      // through here.
      const std::lock_guard<std::recursive_mutex> lock(w.m_daemon_rpc_mutex);
      req.client = w.get_client_signature();
      const uint64_t pre_call_credits = w.m_rpc_payment_state.credits;
      const bool r = w.invoke_http_json("/is_key_image_spent", req, res, spent_status_timeout);
      w.throw_on_rpc_response_error(r, {0, std::string()}, res.status, "is_key_image_spent");
      if (rescan)
        WALLET_THROW_IF(res.status != cryptonote::CORE_RPC_STATUS_OK, error::is_key_image_spent_error,
                        w.get_rpc_status(res.status));
      else
        WALLET_THROW_IF(res.status != cryptonote::CORE_RPC_STATUS_OK, error::wallet_generic_rpc_error,
                        "is_key_image_spent", res.status);
      // Callers read spent_status by the position of the image in the request, so a reply of
      // another length is refused before it can be indexed.
      WALLET_THROW_IF(res.spent_status.size() != n, error::wallet_internal_error,
                      "daemon returned wrong response for is_key_image_spent, wrong amounts count = " +
                          std::to_string(res.spent_status.size()) + ", expected " + std::to_string(n));
      w.check_rpc_cost("/is_key_image_spent", res.credits, pre_call_credits, 0.01 * n);
    }
  }

  // ------------------------------------------------------------- export

  std::pair<uint64_t, std::vector<std::pair<crypto::key_image, crypto::signature>>>
  wallet2::export_key_images(bool all) const
  {
    PERF_TIMER(export_key_images_raw);
    // With eight transfers and requests on 3 and 5, the export starts at 3 and carries 3 to 7, the
    // unflagged ones too, because the importer places images by counting on from the offset. With
    // no request at all the offset ends at the list's size and the list is empty, a result the
    // signed import accepts.
    size_t offset = 0;
    if (!all)
      while (offset < m_transfers.size() && !m_transfers[offset].m_key_image_request)
        ++offset;

    std::vector<std::pair<crypto::key_image, crypto::signature>> ski;
    ski.reserve(m_transfers.size() - offset);
    const cryptonote::account_keys &keys = m_account.get_keys();
    hw::device &hwdev = m_account.get_device();
    for (size_t n = offset; n < m_transfers.size(); ++n)
    {
      const transfer_details &td = m_transfers[n];
      const crypto::public_key pkey = td.get_public_key();
      const crypto::public_key tx_pub_key = get_tx_pub_key_from_received_outs(td);
      const std::vector<crypto::public_key> additional_tx_pub_keys =
          cryptonote::get_additional_tx_pub_keys_from_extra(td.m_tx);

      cryptonote::keypair in_ephemeral;
      crypto::key_image ki;
      // The image is worked out afresh, not to be exported but to be held against the stored one
      // and to yield the one-time secret key that signs.
      WALLET_THROW_IF(!cryptonote::generate_key_image_helper(keys, m_subaddresses, pkey, tx_pub_key,
                                                             additional_tx_pub_keys, td.m_internal_output_index,
                                                             in_ephemeral, ki, hwdev),
                      error::wallet_internal_error, "Failed to generate key image");
      WALLET_THROW_IF(td.m_key_image_known && !td.m_key_image_partial && ki != td.m_key_image,
                      error::wallet_internal_error, "key_image generated not matched with cached key image");
      // The derived one-time key must be the output's own, or the signature below would be made
      // with a secret that does not belong to pkey.
      WALLET_THROW_IF(in_ephemeral.pub != pkey, error::wallet_internal_error,
                      "key_image generated ephemeral public key not matched with output_key");

      const crypto::public_key *ring = &pkey;
      // The stored key image is what is signed; one that is not a point
      // (a record whose image was never worked out) has no signature.
      crypto::signature signature;
      // A ring of one hides nothing: it proves that whoever made the signature holds this output's
      // secret key. The image's bytes also serve as the message, and the 0 is the signer's place
      // in the ring. The import has to check with the same message and ring.
      WALLET_THROW_IF(!crypto::generate_ring_signature(reinterpret_cast<const crypto::hash &>(td.m_key_image),
                                                       td.m_key_image, &ring, 1, in_ephemeral.sec, 0, &signature),
                      error::wallet_internal_error, "Failed to generate ring signature");
      ski.emplace_back(td.m_key_image, signature);
    }
    return std::make_pair(static_cast<uint64_t>(offset), std::move(ski));
  }

  bool wallet2::export_key_images(const std::string &filename, bool all) const
  {
    // The body names the account by its two public keys, so that the import can refuse another
    // wallet's file; only the magic stays readable outside the encryption.
    PERF_TIMER(export_key_images);
    const auto ski = export_key_images(all);
    const cryptonote::account_public_address &address = m_account.get_keys().m_account_address;
    const std::string body =
        exports::write_key_image_body(static_cast<uint32_t>(ski.first), address.m_spend_public_key,
                                      address.m_view_public_key, ski.second);
    std::string ciphertext;
    {
      PERF_TIMER(export_key_images_encrypt);
      // Both twins hold the view secret key, so the view-only wallet can decrypt what the full one
      // wrote.
      ciphertext = encrypt_with_view_secret_key(body, true);
    }
    return save_to_file(filename, exports::key_image_export_magic + ciphertext, false);
  }

  // ------------------------------------------------------------- import

  uint64_t wallet2::import_key_images(const std::string &filename, uint64_t &spent, uint64_t &unspent)
  {
    // Checks run from the outside in: magic, decryption, account, offset, records. Each failure
    // throws, and no transfer is changed until the signed-image overload takes over.
    PERF_TIMER(import_key_images_fsu);
    std::string data;
    WALLET_THROW_IF(!load_from_file(filename, data), error::wallet_internal_error,
                    std::string(tr("failed to read file ")) + filename);
    const std::string &magic = exports::key_image_export_magic;
    WALLET_THROW_IF(data.size() < magic.size() || data.compare(0, magic.size(), magic) != 0,
                    error::wallet_internal_error, "Bad key image export file magic in " + filename);

    std::string body;
    // Doubles as the failure flag: empty means the decryption went through. An exception with an
    // empty text is therefore given a placeholder, or it would pass for success with an empty
    // body.
    std::string decrypt_failure;
    try
    {
      PERF_TIMER(import_key_images_decrypt);
      body = decrypt_with_view_secret_key(data.substr(magic.size()), true);
    }
    catch (const std::exception &e)
    {
      decrypt_failure = e.what();
      if (decrypt_failure.empty())
        decrypt_failure = "unknown error";
    }
    WALLET_THROW_IF(!decrypt_failure.empty(), error::wallet_internal_error,
                    "Failed to decrypt " + filename + ": " + decrypt_failure);

    uint32_t offset = 0;
    crypto::public_key spend_public_key, view_public_key;
    WALLET_THROW_IF(!exports::read_key_image_body_head(body, offset, spend_public_key, view_public_key),
                    error::wallet_internal_error, "Bad data size from file " + filename);
    const cryptonote::account_public_address &address = m_account.get_keys().m_account_address;
    WALLET_THROW_IF(spend_public_key != address.m_spend_public_key || view_public_key != address.m_view_public_key,
                    error::wallet_internal_error, "Key images from " + filename + " are for a different account");
    WALLET_THROW_IF(offset > m_transfers.size(), error::wallet_internal_error, "Offset larger than known outputs");
    std::vector<exports::signed_key_image> ski;
    WALLET_THROW_IF(!exports::read_key_image_records(body, ski), error::wallet_internal_error,
                    "Bad data size from file " + filename);
    return import_key_images(ski, offset, spent, unspent, true);
  }

  uint64_t wallet2::import_key_images(const std::vector<std::pair<crypto::key_image, crypto::signature>> &signed_key_images,
                                      size_t offset, uint64_t &spent, uint64_t &unspent, bool check_spent)
  {
    // The order of the stages matters. Every image is checked before the first is stored, so a bad
    // one leaves the wallet as it was. Storing comes before the daemon call, so a failed call
    // leaves the new images in place with the spent flags as they were. The outgoing step comes
    // last because it looks the images up in m_key_images.
    PERF_TIMER(import_key_images_lots);
    const size_t n = signed_key_images.size();
    WALLET_THROW_IF(offset > m_transfers.size(), error::wallet_internal_error, "Offset larger than known outputs");
    // Subtracting after the offset check cannot wrap, whereas offset + n might. With 10 transfers
    // and offset 8, two images fit and three throw.
    WALLET_THROW_IF(n > m_transfers.size() - offset, error::wallet_internal_error,
                    "The blockchain is out of date compared to the signed key images");
    // Leaves before the return at the end, which reads index offset + n - 1 and would wrap at
    // zero.
    if (n == 0 && offset == 0)
    {
      spent = 0;
      unspent = 0;
      return 0;
    }

    cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::request req{};
    cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::response daemon_resp{};
    req.key_images.reserve(n);
    {
      PERF_TIMER(import_key_images_A);
      for (size_t k = 0; k < n; ++k)
      {
        const crypto::key_image &ki = signed_key_images[k].first;
        const transfer_details &td = m_transfers[offset + k];
        // An image the wallet already holds as known for this transfer skips the curve arithmetic
        // of both checks.
        if (!td.m_key_image_known || td.m_key_image != ki)
        {
          WALLET_THROW_IF(!key_image_in_validity_domain(ki), error::wallet_internal_error,
                          "Key image out of validity domain: input " + std::to_string(offset + k) + "/" +
                              std::to_string(n) + ", key image " + hex_of(ki));
          const crypto::public_key pkey = td.get_public_key();
          const crypto::public_key *ring = &pkey;
          // The ring holds just this output's key, so a set shifted by one position fails here:
          // signature k would meet the key of another output.
          WALLET_THROW_IF(!crypto::check_ring_signature(reinterpret_cast<const crypto::hash &>(ki), ki, &ring, 1,
                                                        &signed_key_images[k].second),
                          error::signature_check_failed,
                          std::to_string(offset + k) + "/" + std::to_string(n) + ", key image " + hex_of(ki) +
                              ", signature " + hex_of(signed_key_images[k].second) + ", pubkey " + hex_of(pkey));
        }
        // Pushed for images that skipped the checks too, so that spent_status[k] stays in line
        // with signed_key_images[k].
        req.key_images.push_back(hex_of(ki));
      }
    }

    {
      PERF_TIMER(import_key_images_B);
      for (size_t k = 0; k < n; ++k)
        store_key_image(*this, offset + k, signed_key_images[k].first);
    }

    if (check_spent)
    {
      PERF_TIMER(import_key_images_RPC);
      ask_spent_status(*this, req, daemon_resp, false);
      for (size_t k = 0; k < n; ++k)
        m_transfers[offset + k].m_spent = daemon_resp.spent_status[k] != 0;
    }

    spent = 0;
    unspent = 0;
    // Every transaction that paid this wallet, by the key images it spends:
    // a spend of ours that paid change back is among them.
    std::unordered_map<crypto::key_image, crypto::hash> spent_in_paying_tx;
    {
      PERF_TIMER(import_key_images_C);
      // All transfers are walked, not only the imported range, because the change of a spend may
      // sit at any position. Where two transfers came from one transaction, emplace meets the same
      // images again and keeps the first entry.
      for (const transfer_details &td : m_transfers)
        for (const cryptonote::txin_v &in : td.m_tx.vin)
          if (const cryptonote::txin_to_key *key_in = boost::get<cryptonote::txin_to_key>(&in))
            spent_in_paying_tx.emplace(key_in->k_image, td.m_txid);
    }

    // Transfers before the offset were not part of the set, so they enter the totals by the flags
    // they already have; frozen ones count on neither side.
    for (size_t i = 0; i < offset; ++i)
    {
      const transfer_details &td = m_transfers[i];
      if (td.m_frozen)
        continue;
      (td.m_spent ? spent : unspent) += td.m_amount;
    }

    // A set, because several inputs of one transaction lead to the same id, which must be fetched
    // and processed once.
    std::unordered_set<crypto::hash> spent_txids;
    std::vector<size_t> swept_transfers;
    {
      PERF_TIMER(import_key_images_D);
      for (size_t k = 0; k < n; ++k)
      {
        const transfer_details &td = m_transfers[offset + k];
        if (td.m_frozen)
          continue;
        (td.m_spent ? spent : unspent) += td.m_amount;
        MDEBUG("Transfer " << k << ": " << cryptonote::print_money(td.m_amount) << " (" << td.m_global_output_index
                           << "): " << (td.m_spent ? "spent" : "unspent") << " (key image "
                           << hex_of(signed_key_images[k].first) << ")");
        // Other non-zero statuses say spent without a block to look in.
        if (check_spent && daemon_resp.spent_status[k] == 1)
        {
          // A hit means the spend paid something back and its transaction id is known: an output
          // of 5 spent with 2 returned is found through the transfer of 2. A miss means no known
          // transfer came from the spending transaction.
          const auto found = spent_in_paying_tx.find(td.m_key_image);
          if (found != spent_in_paying_tx.end())
            spent_txids.insert(found->second);
          else
            swept_transfers.push_back(offset + k);
        }
      }
    }
    MDEBUG("Total: " << cryptonote::print_money(spent) << " spent, " << cryptonote::print_money(unspent)
                     << " unspent");

    if (check_spent)
      import_key_images_outgoing(spent_txids, swept_transfers);

    // Height of the last transfer covered; with no images and a nonzero offset this is the one
    // just before the offset.
    return m_transfers[offset + n - 1].m_block_height;
  }

  bool wallet2::import_key_images(std::vector<crypto::key_image> key_images, size_t offset,
                                  boost::optional<std::unordered_set<size_t>> selected_transfers)
  {
    if (key_images.size() + offset > m_transfers.size())
    {
      MINFO("More key images returned that we know outputs for");
      return false;
    }
    for (size_t j = 0; j < key_images.size(); ++j)
    {
      // The position keeps counting over skipped entries, so image j belongs to transfer offset +
      // j with or without a selection. With offset 10 and only 12 selected, just the third image
      // is stored.
      const size_t i = offset + j;
      if (selected_transfers && selected_transfers->count(i) == 0)
        continue;
      transfer_details &td = m_transfers[i];
      const crypto::key_image &ki = key_images[j];
      if (td.m_key_image_known && !td.m_key_image_partial && td.m_key_image != ki)
        MWARNING("WARNING: imported key image differs from previously known key image at index "
                 << j << ": trusting imported one");
      store_key_image(*this, i, ki);
      m_pub_keys[td.get_public_key()] = i;
    }
    return true;
  }

  // ------------------------------------------------- cold key-image sync

  uint64_t wallet2::cold_key_image_sync(uint64_t &spent, uint64_t &unspent)
  {
    hw::device &hwdev = m_account.get_device();
    if (!hwdev.has_ki_cold_sync())
    {
      MERROR("Device does not support cold ki sync protocol");
      throw std::runtime_error("Device does not support cold ki sync protocol");
    }
    // Reporting support is not enough: sync_key_images is called through the device_cold
    // interface, so the object must be one as well.
    hw::device_cold *dev_cold = dynamic_cast<hw::device_cold *>(&hwdev);
    if (dev_cold == nullptr)
    {
      MERROR("Device does not implement cold signing interface");
      throw std::runtime_error("Device does not implement cold signing interface");
    }

    hw::device_cold::cold_sign_wallet_hooks hooks;
    // The hook takes a transfer's index, so the list below keeps the order of m_transfers; at()
    // throws on an index outside it.
    hooks.get_tx_pub_key_from_received_outs = [this](size_t i) {
      return get_tx_pub_key_from_received_outs(m_transfers.at(i));
    };
    std::vector<hw::device_cold::cold_transfer> transfers;
    transfers.reserve(m_transfers.size());
    for (const transfer_details &td : m_transfers)
    {
      hw::device_cold::cold_transfer t;
      t.output_key = td.get_public_key();
      t.additional_tx_keys = cryptonote::get_additional_tx_pub_keys_from_extra(td.m_tx);
      t.internal_output_index = td.m_internal_output_index;
      t.subaddr_index = td.m_subaddr_index;
      transfers.push_back(std::move(t));
    }

    std::vector<std::pair<crypto::key_image, crypto::signature>> ski;
    dev_cold->sync_key_images(hooks, transfers, ski);
    // The images start at transfer 0. A daemon that is not trusted is not asked about them, and
    // the totals then come from the spent flags as they stand.
    const uint64_t height = import_key_images(ski, 0, spent, unspent, is_trusted_daemon());
    // Reached only when the import did not throw, so the time marks the last completed sync.
    m_device_last_key_image_sync = static_cast<uint64_t>(std::time(nullptr));
    return height;
  }

  // ---------------------------------------------------- spent-status rescan

  void wallet2::rescan_spent()
  {
    std::vector<uint64_t> spent_status;
    spent_status.reserve(m_transfers.size());
    for (size_t start = 0; start < m_transfers.size(); start += spent_rescan_batch)
    {
      const size_t n = std::min(spent_rescan_batch, m_transfers.size() - start);
      MDEBUG("Calling is_key_image_spent on " << start << " - " << (start + n - 1) << ", out of "
                                              << m_transfers.size());
      cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::request req{};
      cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::response daemon_resp{};
      req.key_images.reserve(n);
      for (size_t i = start; i < start + n; ++i)
        req.key_images.push_back(larch::to_hex::string(larch::as_byte_span(m_transfers[i].m_key_image)));

      ask_spent_status(*this, req, daemon_resp, true);
      // The helper has made sure of n entries, and appending them batch by batch keeps entry i in
      // line with transfer i.
      spent_status.insert(spent_status.end(), daemon_resp.spent_status.begin(), daemon_resp.spent_status.end());
    }

    // Only now that every batch answered: a failure above leaves every flag.
    // The inputs of the wallet's own transfers still waiting for a block are
    // left to the pool check. The daemon calls them unspent once such a
    // transfer has left its pool; freeing them here, with the transfer still
    // pending, would count them and its change both. The pool check fails
    // the transfer and frees its inputs together.
    const std::unordered_set<crypto::key_image> held_by_pending = key_images_spent_by_pending();
    for (size_t i = 0; i < m_transfers.size(); ++i)
    {
      const transfer_details &td = m_transfers[i];
      // What the daemon says of an image the wallet does not fully know says
      // nothing about the output.
      if (!td.m_key_image_known || td.m_key_image_partial || held_by_pending.count(td.m_key_image) != 0)
        continue;
      const bool spent = spent_status[i] != 0;
      if (spent == td.m_spent)
        continue;
      const std::string image = "<" + larch::to_hex::string(larch::as_byte_span(td.m_key_image)) + ">";
      if (td.m_spent)
      {
        MWARNING("Marking output " << i << "(" << image << ") as unspent, it was marked as spent");
        set_unspent(i);
      }
      else
      {
        MWARNING("Marking output " << i << "(" << image << ") as spent, it was marked as unspent");
        // The spent status carries no height, so the one on record is passed back in.
        set_spent(i, td.m_spent_height);
      }
    }
  }
}
