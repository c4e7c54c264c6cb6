// Owned outputs between a view-only wallet that follows the chain and its
// offline twin that holds the spend key: the compact export, and the import
// that rebuilds each output in place and computes its key image.
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/perf_timer.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "device/device.hpp"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_exports.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Packs the wallet's transfers into compact records that are encrypted under the view secret key,
// and turns such records back into transfers on the other side. Export reads a slice of the
// transfer list, puts the account's public keys before the serialized records, encrypts both and
// prefixes a magic string. Import undoes these steps in reverse order and hands the records to one
// of two overloads, for compact or for full records. Both overloads share a preparation step that
// sizes the list and a step that derives the key image and enters it in the wallet's lookup maps.
// Records are tied to transfers by position alone, so offset and total travel with them.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Bits of the one-byte m_flags in an exported record. The values are part of the file format:
    // changing one would make files already written read wrongly. A spent RingCT output with a
    // known key image has 0x01 | 0x04 | 0x08 = 0x0d. The partial bit is written by the export, but
    // the import sets that field to false whatever the bit says.
    constexpr uint8_t flag_spent = 0x01;
    constexpr uint8_t flag_frozen = 0x02;
    constexpr uint8_t flag_rct = 0x04;
    constexpr uint8_t flag_key_image_known = 0x08;
    constexpr uint8_t flag_key_image_request = 0x10;
    constexpr uint8_t flag_key_image_partial = 0x20;

    // A rebuilt output's transaction holds one output per index below it, so
    // an index from the file decides an allocation.
    constexpr uint64_t internal_output_index_limit = 65536;

    // The account keys a file's plaintext begins with.
    std::string account_keys_head(const cryptonote::account_public_address &address)
    {
      // Raw key bytes, spend key first and view key second. Export and import both build the head
      // here, so the comparison on import stays byte for byte.
      std::string head(reinterpret_cast<const char *>(&address.m_spend_public_key), sizeof(crypto::public_key));
      head.append(reinterpret_cast<const char *>(&address.m_view_public_key), sizeof(crypto::public_key));
      return head;
    }

    // The message of the exception `f` throws, empty when it throws none.
    template <class F>
    std::string failure_of(F &&f)
    {
      try
      {
        f();
      }
      catch (const std::exception &e)
      {
        const std::string what = e.what();
        // An empty result means success to the callers, so an exception with an empty message must
        // still give some text.
        return what.empty() ? "unknown error" : what;
      }
      return std::string();
    }

    // Only the output the record names: the rest of the original transaction
    // stays with the hot wallet.
    cryptonote::transaction_prefix synthetic_tx(const wallet2::exported_transfer_details &etd)
    {
      cryptonote::transaction_prefix tx;
      tx.version = 1;
      tx.unlock_time = 0;
      // The output has to stay at its original index, because the key derivation and
      // get_public_key use that index. Index 3 gives four outputs, of which the first three are
      // blank fillers. The caller must have checked the index against the limit before this line.
      tx.vout.resize(etd.m_internal_output_index + 1);
      cryptonote::tx_out &out = tx.vout.back();
      out.amount = etd.m_amount;
      cryptonote::txout_to_key target;
      target.key = etd.m_pubkey;
      out.target = target;
      cryptonote::add_tx_pub_key_to_extra_bytes(tx.extra, etd.m_tx_pubkey);
      // Additional keys belong to transactions that carry one key per output; without them an
      // output sent to a subaddress that way could not be derived again.
      if (!etd.m_additional_tx_keys.empty())
        cryptonote::add_additional_tx_pub_keys_to_extra(tx.extra, etd.m_additional_tx_keys);
      return tx;
    }
  }

  namespace
  {
    // What both forms of the import check and resize before any record: the
    // transfers from `offset` on are replaced, and the list ends at `total`.
    // Returns the number of transfers before.
    size_t prepare_output_import(wallet2 &w, uint64_t offset, size_t records, uint64_t total,
                                 const char *omits_known_outputs)
    {
      WALLET_THROW_IF(w.m_has_ever_refreshed_from_node, error::wallet_internal_error,
                      "Hot wallets cannot import outputs");
      // An offset equal to the size just appends; a larger one would leave a gap of transfers that
      // no record fills.
      WALLET_THROW_IF(offset > w.m_transfers.size(), error::wallet_internal_error, omits_known_outputs);
      // The sum cannot wrap, since the offset was just bounded by the size of the list in memory.
      WALLET_THROW_IF(offset + records > total, error::wallet_internal_error, "Offset is larger than total outputs");
      const size_t original_size = w.m_transfers.size();
      // With offset 4 and 3 records, a list of 4 grows to 7, even if the total is 10: later
      // batches bring the rest. A list of 12 with total 10 is cut to 10 instead.
      if (offset + records > original_size)
        w.m_transfers.resize(offset + records);
      else if (total < original_size)
      {
        // The key image and public key maps hold positions in this list, so entries from the new
        // end on must not outlive the transfers they point to.
        w.trim_transfer_index_maps(total);
        w.m_transfers.resize(total);
      }
      // The size before resizing lets the callers tell transfers that were already there from
      // slots just created.
      return original_size;
    }

    // The key image of the output at transfer `j`, from the account's own
    // keys: nothing the file says of it is taken. `settled` holds the
    // subaddresses this import has already registered and expanded to: both
    // steps change nothing the second time, and the expansion walks the whole
    // subaddress table, so repeating it per output would make an import of n
    // outputs cost n times the table.
    void rebuild_key_image(wallet2 &w, size_t j, wallet2::transfer_details &td, const crypto::public_key &out_key,
                           const crypto::public_key &tx_pub_key, const std::vector<crypto::public_key> &additional,
                           std::unordered_set<cryptonote::subaddress_index> &settled)
    {
      const bool settle = settled.count(td.m_subaddr_index) == 0 && w.should_expand(td.m_subaddr_index);
      // The helper below looks the output's owner up in m_subaddresses, so the subaddress has to
      // be registered before the call.
      if (settle)
        w.create_one_off_subaddress(td.m_subaddr_index);
      cryptonote::keypair in_ephemeral;
      WALLET_THROW_IF(!cryptonote::generate_key_image_helper(w.get_account().get_keys(), w.m_subaddresses, out_key,
                                                             tx_pub_key, additional, td.m_internal_output_index,
                                                             in_ephemeral, td.m_key_image, w.get_account().get_device()),
                      error::wallet_internal_error, "Failed to generate key image");
      if (settle && w.should_expand(td.m_subaddr_index))
      {
        w.expand_subaddresses(td.m_subaddr_index);
        settled.insert(td.m_subaddr_index);
      }
      // These replace the flags copied from the record, as the key image has now been computed
      // here. The request flag also makes an incremental export start no later than this transfer.
      td.m_key_image_partial = false;
      td.m_key_image_known = true;
      td.m_key_image_request = true;
      // The derived one-time public key must equal the output's own key, otherwise the key image
      // belongs to some other output. The check comes before the maps are touched, so a mismatch
      // adds no entry to them.
      WALLET_THROW_IF(in_ephemeral.pub != out_key, error::wallet_internal_error,
                      "key_image generated ephemeral public key not matched with output_key at index " +
                          std::to_string(j));
      w.m_key_images[td.m_key_image] = j;
      w.m_pub_keys[out_key] = j;
    }
  }

  // Registers the spend key of a single subaddress without filling in its neighbours, however far
  // the index lies beyond the table. Repeating it stores the same pair again.
  void wallet2::create_one_off_subaddress(const cryptonote::subaddress_index &index)
  {
    const crypto::public_key pkey = m_account.get_device().get_subaddress_spend_public_key(m_account.get_keys(), index);
    m_subaddresses[pkey] = index;
  }

  // ------------------------------------------------------------- export

  std::tuple<size_t, size_t, std::vector<wallet2::exported_transfer_details>>
  wallet2::export_outputs(bool all, uint32_t start, uint32_t count) const
  {
    // Returns the first position exported, the size of the whole list and the records. With 10
    // transfers, start 4 and count 3 in full mode, that is 4, 10 and the records of transfers 4 to
    // 6.
    PERF_TIMER(export_outputs);
    WALLET_THROW_IF(count == 0, error::wallet_internal_error, "Nothing requested");
    WALLET_THROW_IF(!all && start > 0, error::wallet_internal_error,
                    "Incremental mode is incompatible with non-zero start");

    // Incremental mode skips only the leading run of transfers whose key image is known and not
    // requested. If transfer 5 is the first to break that run, everything from 5 on is eligible,
    // including later ones that are already settled, because records must be contiguous.
    size_t offset = 0;
    if (all)
      offset = start;
    else
      while (offset < m_transfers.size() && m_transfers[offset].m_key_image_known &&
             !m_transfers[offset].m_key_image_request)
        ++offset;
    // The room for the records is sized from the start; one beyond the end
    // fails as the sizing would, before anything is allocated.
    if (offset > m_transfers.size())
      throw std::length_error("vector::reserve");

    std::vector<exported_transfer_details> outs;
    outs.reserve(m_transfers.size() - offset);
    for (size_t n = offset; n < m_transfers.size() && outs.size() < count; ++n)
    {
      const transfer_details &td = m_transfers[n];
      exported_transfer_details etd;
      etd.m_pubkey = td.get_public_key();
      // m_pk_index selects the right key when the extra field holds several. The record carries
      // just that one, which is why the import sets m_pk_index to 0.
      etd.m_tx_pubkey = cryptonote::get_tx_pub_key_from_extra(td.m_tx, static_cast<size_t>(td.m_pk_index));
      etd.m_internal_output_index = td.m_internal_output_index;
      etd.m_global_output_index = td.m_global_output_index;
      etd.m_flags = static_cast<uint8_t>((td.m_spent ? flag_spent : 0) | (td.m_frozen ? flag_frozen : 0) |
                                         (td.m_rct ? flag_rct : 0) |
                                         (td.m_key_image_known ? flag_key_image_known : 0) |
                                         (td.m_key_image_request ? flag_key_image_request : 0) |
                                         (td.m_key_image_partial ? flag_key_image_partial : 0));
      etd.m_amount = td.m_amount;
      etd.m_additional_tx_keys = cryptonote::get_additional_tx_pub_keys_from_extra(td.m_tx);
      etd.m_subaddr_index_major = td.m_subaddr_index.major;
      etd.m_subaddr_index_minor = td.m_subaddr_index.minor;
      outs.push_back(std::move(etd));
    }
    // The total counts all transfers, not those exported, so that the importer can drop surplus
    // ones at its end.
    return std::make_tuple(offset, m_transfers.size(), std::move(outs));
  }

  std::string wallet2::export_outputs_to_str(bool all, uint32_t start, uint32_t count) const
  {
    PERF_TIMER(export_outputs_to_str);
    auto outs = export_outputs(all, start, count);
    const exports::exported_outputs payload_tuple(std::get<0>(outs), std::get<1>(outs), std::move(std::get<2>(outs)));
    std::string payload;
    WALLET_THROW_IF(!exports::write_exported_outputs(payload_tuple, payload), error::wallet_internal_error,
                    "Failed to serialize output data");
    // The account keys go inside the encrypted part, where the import compares them before it
    // parses any record.
    const std::string plaintext = account_keys_head(m_account.get_keys().m_account_address) + payload;
    std::string ciphertext;
    {
      PERF_TIMER(export_outputs_encryption);
      ciphertext = encrypt_with_view_secret_key(plaintext, true);
    }
    // The magic stays outside the encryption, so a file of another kind is refused before
    // decryption is tried.
    return exports::output_export_magic + ciphertext;
  }

  // ------------------------------------------------------------- import

  size_t wallet2::import_outputs(
      const std::tuple<uint64_t, uint64_t, std::vector<tools::wallet2::exported_transfer_details>> &outputs)
  {
    PERF_TIMER(import_outputs);
    const uint64_t offset = std::get<0>(outputs);
    const std::vector<exported_transfer_details> &records = std::get<2>(outputs);
    // Must run before any reference into m_transfers is taken, since it may resize the list.
    const size_t original_size =
        prepare_output_import(*this, offset, records.size(), std::get<1>(outputs),
                              "Imported outputs omit more outputs that we know of. Try using export_outputs all.");

    std::unordered_set<cryptonote::subaddress_index> settled;
    for (size_t r = 0; r < records.size(); ++r)
    {
      const size_t j = offset + r;
      const exported_transfer_details &etd = records[r];
      transfer_details &td = m_transfers[j];
      // A compact record brings no block height, transaction id or mask, so these get neutral
      // values, also on a transfer that was imported before.
      td.m_block_height = 0;
      td.m_txid = crypto::null_hash;
      td.m_global_output_index = etd.m_global_output_index;
      td.m_spent = (etd.m_flags & flag_spent) != 0;
      td.m_frozen = (etd.m_flags & flag_frozen) != 0;
      td.m_spent_height = 0;
      td.m_mask = rct::identity();
      td.m_amount = etd.m_amount;
      td.m_rct = (etd.m_flags & flag_rct) != 0;
      // Taken from the file for now: the test below relies on it to decide whether the stored key
      // image may stand. A record without this bit is always rebuilt.
      td.m_key_image_known = (etd.m_flags & flag_key_image_known) != 0;
      td.m_key_image_request = (etd.m_flags & flag_key_image_request) != 0;
      td.m_key_image_partial = false;
      td.m_subaddr_index = {etd.m_subaddr_index_major, etd.m_subaddr_index_minor};

      // Already imported: the stored transaction and key image stand. A slot
      // that an interrupted import left without its output is rebuilt.
      if (j < original_size && td.m_key_image_known && td.m_internal_output_index == etd.m_internal_output_index &&
          td.m_internal_output_index < td.m_tx.vout.size() && td.get_public_key() == etd.m_pubkey)
        continue;

      // The old transaction goes before the record is judged: a refused record
      // leaves its transfer with no output at all, never with the output of
      // the record before it beside the new amount and flags.
      td.m_tx = cryptonote::transaction_prefix();
      WALLET_THROW_IF(etd.m_internal_output_index >= internal_output_index_limit, error::wallet_internal_error,
                      "internal output index seems outrageously high, rejecting");
      td.m_internal_output_index = etd.m_internal_output_index;
      td.m_tx = synthetic_tx(etd);
      td.m_pk_index = 0;

      rebuild_key_image(*this, j, td, etd.m_pubkey, etd.m_tx_pubkey, etd.m_additional_tx_keys, settled);
    }
    // The length of the whole list, not the number of records: 3 records imported at offset 4 into
    // a list of 4 return 7.
    return m_transfers.size();
  }

  size_t wallet2::import_outputs(
      const std::tuple<uint64_t, uint64_t, std::vector<tools::wallet2::transfer_details>> &outputs)
  {
    PERF_TIMER(import_outputs);
    const uint64_t offset = std::get<0>(outputs);
    const std::vector<transfer_details> &records = std::get<2>(outputs);
    const size_t original_size = prepare_output_import(*this, offset, records.size(), std::get<1>(outputs),
                                                       "Imported outputs omit more outputs that we know of");

    std::unordered_set<cryptonote::subaddress_index> settled;
    for (size_t r = 0; r < records.size(); ++r)
    {
      const size_t j = offset + r;
      // Work is done on a copy that is stored only once it is complete, so a refused record leaves
      // an existing transfer as it was. Records before it stay imported.
      transfer_details td = records[r];
      if (j < original_size)
      {
        const transfer_details &stored = m_transfers[j];
        // Same transaction, index and key image: the derivation can be skipped and the map entries
        // for this position still hold.
        if (stored.m_key_image_known && stored.m_txid == td.m_txid && stored.m_key_image == td.m_key_image &&
            stored.m_internal_output_index == td.m_internal_output_index &&
            cryptonote::get_transaction_prefix_hash(stored.m_tx) == cryptonote::get_transaction_prefix_hash(td.m_tx))
        {
          // The file's version still replaces the stored one, which brings over fields that may
          // have changed, such as height or spent state.
          m_transfers[j] = std::move(td);
          continue;
        }
      }

      WALLET_THROW_IF(td.m_tx.vout.empty(), error::wallet_internal_error,
                      "tx with no outputs at index " + std::to_string(j));
      const crypto::public_key tx_pub_key = get_tx_pub_key_from_received_outs(td);
      const std::vector<crypto::public_key> additional_tx_pub_keys =
          cryptonote::get_additional_tx_pub_keys_from_extra(td.m_tx);
      // Has to precede get_public_key, which reads the output at this index.
      WALLET_THROW_IF(td.m_internal_output_index >= td.m_tx.vout.size(), error::wallet_internal_error,
                      "Internal index is out of range");
      rebuild_key_image(*this, j, td, td.get_public_key(), tx_pub_key, additional_tx_pub_keys, settled);
      m_transfers[j] = std::move(td);
    }
    return m_transfers.size();
  }

  size_t wallet2::import_outputs_from_str(const std::string &outputs_st)
  {
    PERF_TIMER(import_outputs_from_str);
    const std::string &magic = exports::output_export_magic;
    WALLET_THROW_IF(outputs_st.size() < magic.size() || outputs_st.compare(0, magic.size(), magic) != 0,
                    error::wallet_internal_error, "Bad magic from outputs");

    std::string plaintext;
    // Failures are caught as text and thrown again below, so the caller sees one error type with a
    // prefix naming the stage that failed.
    const std::string decrypt_failure = failure_of([&] {
      PERF_TIMER(import_outputs_decrypt);
      plaintext = decrypt_with_view_secret_key(outputs_st.substr(magic.size()), true);
    });
    WALLET_THROW_IF(!decrypt_failure.empty(), error::wallet_internal_error,
                    "Failed to decrypt outputs: " + decrypt_failure);

    const std::string keys_head = account_keys_head(m_account.get_keys().m_account_address);
    // The length is checked first so that a short plaintext is reported as bad data, not as
    // another account's file.
    WALLET_THROW_IF(plaintext.size() < keys_head.size(), error::wallet_internal_error, "Bad data size for outputs");
    WALLET_THROW_IF(plaintext.compare(0, keys_head.size(), keys_head) != 0, error::wallet_internal_error,
                    "Outputs from are for a different account");

    size_t imported = 0;
    const std::string import_failure = failure_of([&] {
      const std::string body = plaintext.substr(keys_head.size());
      exports::exported_outputs current;
      exports::full_outputs full;
      // The compact form is tried first, and one that parses but holds no records counts as no
      // match. The full form follows, then the portable one, but only if deprecated formats are
      // enabled.
      if (!exports::read_exported_outputs(body, current) || std::get<2>(current).empty())
      {
        if (!exports::read_full_outputs(body, full) && m_load_deprecated_formats)
          exports::read_portable_full_outputs(body, full);
      }
      // If no form yields a record, neither overload runs: the transfers stay untouched, nothing
      // is trimmed and 0 is returned.
      if (!std::get<2>(current).empty())
        imported = import_outputs(current);
      else if (!std::get<2>(full).empty())
        imported = import_outputs(full);
    });
    WALLET_THROW_IF(!import_failure.empty(), error::wallet_internal_error,
                    "Failed to import outputs: " + import_failure);
    return imported;
  }
}
