// The offline half of cold signing: the wallet that holds the spend key
// learns the view-only wallet's outputs from an unsigned set, builds and
// signs every planned transaction afresh under keys of its own, and answers
// with the signed transactions and the key images the other side cannot
// compute. It keeps the transaction keys for itself; the set it writes holds
// only a stand-in for them.
#include <string>
#include <unordered_set>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "hex.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "span.h"
#include "wallet/pending_tx_validation.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_sources.h"
#include "wallet/wallet2_tx_sets.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Both arguments are taken by reference, so the caller's own storage is cleared. memwipe is
    // used because a plain memset on memory about to die may be dropped by the optimiser.
    void wipe_keys(crypto::secret_key &tx_key, std::vector<crypto::secret_key> &additional_tx_keys)
    {
      memwipe(&tx_key, sizeof(tx_key));
      if (!additional_tx_keys.empty())
        memwipe(additional_tx_keys.data(), additional_tx_keys.size() * sizeof(crypto::secret_key));
    }

    // A derivation that cannot be formed still lets the scan go on, with
    // one that matches no output: the identity point.
    void set_to_identity(crypto::key_derivation &derivation)
    {
      // The memcpy below takes its length from the derivation, so the two types must have the same
      // size or it would read past the end of the identity key.
      static_assert(sizeof(derivation) == sizeof(rct::key), "a derivation is one point");
      memcpy(&derivation, rct::identity().bytes, sizeof(derivation));
    }

    std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }
  }

  // Signs the whole set in one pass and reports failure by throwing. Each transaction ends up in
  // two places: signed_txes.ptx, which is written out and carries a placeholder key, and txs,
  // which stays with the caller and carries the real keys. The later passes need those keys and
  // therefore read txs. Entries already in txs are kept, and new ones are appended after them.
  bool wallet2::sign_tx(unsigned_tx_set &exported_txs, std::vector<pending_tx> &txs, signed_tx_set &signed_txes)
  {
    const cryptonote::account_keys &keys = m_account.get_keys();
    // Runs before the import and the signing loop, so a set that fails here leaves the wallet's
    // transfers and stored keys as they were.
    tools::wallet::sanity_check_unsigned_txes(exported_txs.txes, keys, m_subaddresses);

    // new_transfers wins when it holds outputs; transfers is looked at only when it does not, and
    // with both empty nothing is imported. This must come before the passes below, which index
    // m_transfers.
    if (!std::get<2>(exported_txs.new_transfers).empty())
      import_outputs(exported_txs.new_transfers);
    else if (!std::get<2>(exported_txs.transfers).empty())
      import_outputs(exported_txs.transfers);

    // The kept entries are matched to the set's transactions by position.
    const size_t first = txs.size();
    // If txs arrives with 2 entries and the set plans 3 transactions, first is 2 and the later
    // loops visit entries 2 to 4 only.
    for (size_t n = 0; n < exported_txs.txes.size(); ++n)
    {
      tx_construction_data &sd = exported_txs.txes[n];
      // This check also makes the sources[0] in the log line below valid.
      WALLET_THROW_IF(sd.sources.empty(), error::wallet_internal_error, "Empty sources");
      WALLET_THROW_IF(sd.unlock_time != 0, error::nonzero_unlock_time);
      MINFO(" " << (n + 1) << ": " << sd.sources.size() << " inputs, ring size " << sd.sources[0].outputs.size());
      signed_txes.ptx.push_back(pending_tx());
      pending_tx &ptx = signed_txes.ptx.back();

      crypto::secret_key tx_key;
      std::vector<crypto::secret_key> additional_tx_keys;
      // Declared after the two keys, so it is destroyed before them, while the vector still owns
      // its memory. The keys are thus wiped at the end of each round and also when a check throws
      // midway.
      struct keys_wiped_on_exit
      {
        crypto::secret_key &k;
        std::vector<crypto::secret_key> &a;
        ~keys_wiped_on_exit() { wipe_keys(k, a); }
      } wipe{tx_key, additional_tx_keys};
      const bool r = cryptonote::construct_tx_with_new_tx_key(
          keys, m_subaddresses, sd.sources, sd.splitted_dsts,
          boost::optional<cryptonote::account_public_address>(sd.change_dts.addr), sd.extra, ptx.tx, tx_key,
          additional_tx_keys, sd.use_rct, sd.rct_config, sd.use_view_tags);
      WALLET_THROW_IF(!r, error::tx_not_constructed, sd.sources, sd.splitted_dsts, m_nettype);
      // The signer builds for the set's planner, who has measured the
      // weight already; a second opinion here would only disagree on fees.

      const crypto::hash txid = cryptonote::get_transaction_hash(ptx.tx);
      // The record is made as soon as the transaction is built, so it stays in the wallet even if
      // a later check throws or the file cannot be saved.
      if (store_tx_info() && tx_key != crypto::secret_key())
      {
        m_tx_keys[txid] = tx_key;
        m_additional_tx_keys[txid] = additional_tx_keys;
      }

      ptx.key_images = detail::key_images_text(ptx.tx);
      // The fee is what the inputs hold beyond the destinations: inputs of 7 and 5 with
      // destinations of 8 and 3 leave 1. change_dts is not subtracted separately, so the change
      // has to be among splitted_dsts already.
      uint64_t fee = 0;
      for (const cryptonote::tx_source_entry &src : sd.sources)
        fee += src.amount;
      for (const cryptonote::tx_destination_entry &d : sd.splitted_dsts)
        fee -= d.amount;
      ptx.fee = fee;
      ptx.dust = 0;
      ptx.dust_added_to_fee = false;
      ptx.change_dts = sd.change_dts;
      ptx.selected_transfers = sd.selected_transfers;
      ptx.tx_key = tx_sets::placeholder_tx_key();
      ptx.dests = sd.dests;
      ptx.construction_data = sd;

      // The copy takes the placeholder along, so both key fields are overwritten in txs right
      // after. Done the other way round, the real key would end up in the set that is written out.
      txs.push_back(ptx);
      txs.back().tx_key = tx_key;
      txs.back().additional_tx_keys = additional_tx_keys;
    }

    // The outputs of the new transactions that come back to this wallet:
    // the other side sees them arrive but cannot compute their key images.
    hw::device &hwdev = m_account.get_device();
    for (size_t n = first; n < txs.size(); ++n)
    {
      const pending_tx &kept = txs[n];
      const cryptonote::transaction &tx = kept.tx;
      crypto::public_key tx_pub_key;
      // Derived from the kept secret key; the entry in signed_txes.ptx could not serve here, as it
      // holds the placeholder.
      crypto::secret_key_to_public_key(kept.tx_key, tx_pub_key);
      std::vector<crypto::public_key> additional_tx_pub_keys;
      for (const crypto::secret_key &k : kept.additional_tx_keys)
      {
        additional_tx_pub_keys.resize(additional_tx_pub_keys.size() + 1);
        crypto::secret_key_to_public_key(k, additional_tx_pub_keys.back());
      }

      hwdev.set_mode(hw::device::TRANSACTION_PARSE);
      const std::string txid = hex_of(cryptonote::get_transaction_hash(tx));
      crypto::key_derivation derivation;
      if (!hwdev.generate_key_derivation(tx_pub_key, keys.m_view_secret_key, derivation))
      {
        MWARNING("Failed to generate key derivation from tx pubkey in <" << txid << ">, skipping");
        set_to_identity(derivation);
      }
      // Kept in the order of the additional keys, one slot for each, so a failed derivation must
      // fill its slot rather than be left out, or the later ones would shift.
      std::vector<crypto::key_derivation> additional_derivations(additional_tx_pub_keys.size());
      for (size_t i = 0; i < additional_tx_pub_keys.size(); ++i)
        if (!hwdev.generate_key_derivation(additional_tx_pub_keys[i], keys.m_view_secret_key,
                                           additional_derivations[i]))
        {
          MWARNING("Failed to generate key derivation from additional tx pubkey in <" << txid << ">, skipping");
          set_to_identity(additional_derivations[i]);
        }

      for (size_t i = 0; i < tx.vout.size(); ++i)
      {
        crypto::public_key output_public_key;
        if (!cryptonote::get_output_public_key(tx.vout[i], output_public_key))
          continue;
        const auto received =
            cryptonote::is_out_to_acc_precomp(m_subaddresses, output_public_key, derivation, additional_derivations, i,
                                              hwdev, cryptonote::get_output_view_tag(tx.vout[i]));
        if (!received)
          continue;
        cryptonote::keypair in_ephemeral;
        crypto::key_image ki;
        // Results are filed under the output's public key, not its position. A failure is only
        // logged: that output gets no entry and signing continues.
        if (cryptonote::generate_key_image_helper(keys, m_subaddresses, output_public_key, tx_pub_key,
                                                  additional_tx_pub_keys, i, in_ephemeral, ki, hwdev))
          signed_txes.tx_key_images[output_public_key] = ki;
        else
          MERROR("Failed to calculate key image");
        // The one-time secret key of the output is needed only for its key image, and is wiped
        // whether or not that succeeded.
        memwipe(&in_ephemeral.sec, sizeof(in_ephemeral.sec));
      }
    }

    // One slot for each transfer, in the order of m_transfers. An unknown or partial image draws a
    // warning but still takes its slot, so entry i keeps referring to transfer i.
    signed_txes.key_images.resize(m_transfers.size());
    for (size_t i = 0; i < m_transfers.size(); ++i)
    {
      const transfer_details &td = m_transfers[i];
      if (!td.m_key_image_known || td.m_key_image_partial)
        MWARNING("WARNING: key image not known in signing wallet at index " << i);
      signed_txes.key_images[i] = td.m_key_image;
    }

    // With 10 transfers on record, a selected index of 10 or more throws here, before the set is
    // written out.
    for (size_t n = first; n < txs.size(); ++n)
      for (size_t idx : txs[n].selected_transfers)
        WALLET_THROW_IF(idx >= m_transfers.size(), error::wallet_internal_error,
                        "Cold wallet signing: No record of output " + std::to_string(idx) +
                            " in this wallet, run `export_outputs all` on the online wallet and `import_outputs` "
                            "here.");

    // Passed in empty; sanity_check_pending_txs fills it with a resolver made from m_transfers.
    // Its second argument is false, so the transaction key checks are not skipped, which calls for
    // the real keys in txs.
    boost::optional<std::function<const crypto::key_image(uint64_t)>> resolver;
    sanity_check_pending_txs(txs, false, true, resolver, false);
    return true;
  }

  // The returned text is made from signed_txes alone; the real keys reach the caller only through
  // ptx.
  std::string wallet2::sign_tx_dump_to_str(unsigned_tx_set &exported_txs, std::vector<pending_tx> &ptx,
                                           signed_tx_set &signed_txes)
  {
    if (!sign_tx(exported_txs, ptx, signed_txes))
    {
      MWARNING("Failed to sign unsigned_tx_set");
      return std::string();
    }
    return tx_sets::write_signed(*this, signed_txes);
  }

  bool wallet2::sign_tx(unsigned_tx_set &exported_txs, const std::string &signed_filename,
                        std::vector<pending_tx> &txs, bool export_raw)
  {
    signed_tx_set signed_txes;
    const std::string text = sign_tx_dump_to_str(exported_txs, txs, signed_txes);
    if (text.empty())
    {
      MWARNING("Failed to sign unsigned_tx_set");
      return false;
    }
    if (!save_to_file(signed_filename, text, false))
    {
      MWARNING("Failed to save file to " << signed_filename);
      return false;
    }
    // The signed file is already on disk at this point. A raw file that fails to save returns
    // false but leaves it and the earlier raw files in place.
    if (export_raw)
    {
      const size_t n = signed_txes.ptx.size();
      for (size_t i = 0; i < n; ++i)
      {
        const std::string hex =
            larch::to_hex::string(larch::strspan<std::uint8_t>(cryptonote::tx_to_blob(signed_txes.ptx[i].tx)));
        // For a signed file "out", a single transaction goes to "out_raw", while three go to
        // "out_raw_0", "out_raw_1" and "out_raw_2".
        const std::string raw_filename = signed_filename + "_raw" + (n > 1 ? "_" + std::to_string(i) : "");
        if (!save_to_file(raw_filename, hex, false))
        {
          MWARNING("Failed to save file to " << raw_filename);
          return false;
        }
      }
    }
    return true;
  }

  bool wallet2::sign_tx(const std::string &unsigned_filename, const std::string &signed_filename,
                        std::vector<pending_tx> &txs, std::function<bool(const unsigned_tx_set &)> accept_func,
                        bool export_raw)
  {
    unsigned_tx_set exported_txs;
    if (!load_unsigned_tx(unsigned_filename, exported_txs))
      return false;
    // The callback is the caller's chance to refuse the loaded set before sign_tx imports outputs
    // or signs; a null callback counts as consent.
    if (accept_func && !accept_func(exported_txs))
    {
      MINFO("Transactions rejected by callback");
      return false;
    }
    return sign_tx(exported_txs, signed_filename, txs, export_raw);
  }

  bool wallet2::import_key_images(signed_tx_set &signed_tx, size_t offset, bool only_selected_transfers)
  {
    // Left unset, it stands for no restriction, which differs from a set that is present but
    // empty. Transactions that select {3, 5} and {5, 9} together give {3, 5, 9}.
    boost::optional<std::unordered_set<size_t>> selected;
    if (only_selected_transfers)
    {
      selected = std::unordered_set<size_t>();
      for (const pending_tx &ptx : signed_tx.ptx)
        selected->insert(ptx.selected_transfers.begin(), ptx.selected_transfers.end());
    }
    return import_key_images(signed_tx.key_images, offset, selected);
  }
}
