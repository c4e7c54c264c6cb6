// Binary forms of the wallet's records: owned outputs, payments, sent
// transfers, the address book, built transactions, construction data,
// multisig signing attempts, the compact exported outputs, the unsigned and
// signed set bodies and the background-sync records.
//
// These bytes are what the cache file and the transaction-set files hold:
// field orders, versions and integer widths here must never change. Each
// record is one operation run by both the reader and the writer, so the two
// directions cannot drift apart. Readers return false at the first malformed
// field; the caller discards the record (and the whole body around it).
//
// The operations are instantiated below for the binary reader and writer;
// other files reach them through the declarations in wallet2.h.

#include <limits>

#include "cryptonote_basic/output_ownership.h"
#include "misc_log_ex.h"
#include "serialization/containers.h"
#include "serialization/crypto.h"
#include "serialization/pair.h"
#include "serialization/serialization.h"
#include "serialization/string.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Versions the writers put in front of the records that carry one.
    constexpr uint32_t payment_details_version = 0;
    constexpr uint32_t pool_payment_details_version = 0;
    constexpr uint32_t unconfirmed_transfer_details_version = 1;
    constexpr uint32_t confirmed_transfer_details_version = 1;
    constexpr uint32_t address_book_row_version = 0;
    constexpr uint32_t exported_transfer_details_version = 1;
    constexpr uint32_t pending_tx_version = 1;
    constexpr uint32_t multisig_sig_version = 1;
    constexpr uint32_t rct_config_version = 0;
    constexpr uint32_t unsigned_tx_set_version = 2;
    constexpr uint32_t signed_tx_set_version = 0;
    constexpr uint32_t background_synced_tx_version = 0;
    constexpr uint32_t background_sync_data_version = 0;

    constexpr uint8_t construction_flag_rct = 0x01;
    constexpr uint8_t construction_flag_view_tags = 0x02;

    // The writer puts `written` out; the reader leaves what it found in
    // `version` for the record's own gates.
    template <class Archive>
    bool record_version(Archive &ar, uint32_t &version, uint32_t written)
    {
      if constexpr (Archive::is_saving)
        version = written;
      return field_varint(ar, "version", version);
    }

    // A signed 32-bit member travels as the varint of its 32 bits.
    template <class Archive>
    bool varint32_of_signed(Archive &ar, const char *name, int32_t &v)
    {
      uint32_t u = static_cast<uint32_t>(v);
      if (!field_varint(ar, name, u))
        return false;
      if constexpr (!Archive::is_saving)
        v = static_cast<int32_t>(u);
      return true;
    }

    // The fixed-width integer form, for the 64-bit members stored as 8 bytes.
    template <class Archive>
    bool u64le(Archive &ar, const char *name, uint64_t &v)
    {
      return field_int(ar, name, v);
    }

    // The transfers of an unsigned set: an array of `expected_members`
    // values (2: first index and records, the end implied by their count;
    // 3: first index, end index and records).
    template <class Archive, class Record>
    bool read_counted_transfers(Archive &ar, size_t expected_members,
                                std::tuple<uint64_t, uint64_t, std::vector<Record>> &out)
    {
      size_t members = 0;
      ar.begin_array(members);
      if (!ar.good() || members != expected_members)
      {
        ar.set_fail();
        return false;
      }
      uint64_t first = 0, end = 0;
      if (!field_varint(ar, "first", first))
        return false;
      if (expected_members == 3 && !field_varint(ar, "end", end))
        return false;
      std::vector<Record> records;
      if (!field(ar, "transfers", records))
        return false;
      if (expected_members == 2)
      {
        // An index range that wraps around cannot describe any wallet's
        // transfers; taking it would hand the signer a nonsense window.
        if (records.size() > std::numeric_limits<uint64_t>::max() - first)
        {
          ar.set_fail();
          return false;
        }
        end = first + records.size();
      }
      out = std::make_tuple(first, end, std::move(records));
      return ar.good();
    }
  }

  // ------------------------------------------------------ owned outputs

  template <class Archive>
  bool wallet2::multisig_info::LR::serialize(Archive &ar)
  {
    ar.begin_object();
    if (!field(ar, "m_L", m_L) || !field(ar, "m_R", m_R))
      return false;
    ar.end_object();
    return ar.good();
  }

  template <class Archive>
  bool wallet2::multisig_info::serialize(Archive &ar)
  {
    ar.begin_object();
    if (!field(ar, "m_signer", m_signer_public_key) || !field(ar, "m_LR", m_lr_pairs) ||
        !field(ar, "m_partial_key_images", m_partial_key_images))
      return false;
    ar.end_object();
    return ar.good();
  }

  // No version: the cache body's own version governs this record.
  template <class Archive>
  bool wallet2::transfer_details::serialize(Archive &ar)
  {
    ar.begin_object();
    if (!u64le(ar, "m_block_height", m_block_height) || !field(ar, "m_tx", m_tx) || !field(ar, "m_txid", m_txid) ||
        !u64le(ar, "m_internal_output_index", m_internal_output_index) ||
        !u64le(ar, "m_global_output_index", m_global_output_index) || !field(ar, "m_spent", m_spent) ||
        !field(ar, "m_frozen", m_frozen) || !u64le(ar, "m_spent_height", m_spent_height) ||
        !field(ar, "m_key_image", m_key_image) || !field(ar, "m_mask", m_mask) || !u64le(ar, "m_amount", m_amount) ||
        !field(ar, "m_rct", m_rct) || !field(ar, "m_key_image_known", m_key_image_known) ||
        !field(ar, "m_key_image_request", m_key_image_request) || !u64le(ar, "m_pk_index", m_pk_index) ||
        !field(ar, "m_subaddr_index", m_subaddr_index) || !field(ar, "m_key_image_partial", m_key_image_partial) ||
        !field(ar, "m_multisig_k", m_multisig_k) || !field(ar, "m_multisig_info", m_multisig_info) ||
        !field(ar, "m_uses", m_uses))
      return false;
    ar.end_object();
    return ar.good();
  }

  crypto::public_key wallet2::transfer_details::get_public_key() const
  {
    WALLET_THROW_IF(m_tx.vout.size() <= m_internal_output_index, error::wallet_internal_error,
                    "Too few outputs, outputs may be corrupted");
    crypto::public_key output_public_key;
    WALLET_THROW_IF(!cryptonote::get_output_public_key(m_tx.vout[m_internal_output_index], output_public_key),
                    error::wallet_internal_error, "Unable to get output public key from output");
    return output_public_key;
  }

  // ----------------------------------------------------------- payments

  // Unlike the owned-output record, every integer here is a varint.
  template <class Archive>
  bool wallet2::payment_details::serialize(Archive &ar)
  {
    ar.begin_object();
    uint32_t version = 0;
    if (!record_version(ar, version, payment_details_version))
      return false;
    if (!field(ar, "m_tx_hash", m_tx_hash) || !field_varint(ar, "m_amount", m_amount) ||
        !field(ar, "m_amounts", m_amounts) || !field_varint(ar, "m_fee", m_fee) ||
        !field_varint(ar, "m_block_height", m_block_height) || !field_varint(ar, "m_unlock_time", m_unlock_time) ||
        !field_varint(ar, "m_timestamp", m_timestamp) || !field(ar, "m_coinbase", m_coinbase) ||
        !field(ar, "m_subaddr_index", m_subaddr_index))
      return false;
    ar.end_object();
    return ar.good();
  }

  template <class Archive>
  bool wallet2::pool_payment_details::serialize(Archive &ar)
  {
    ar.begin_object();
    uint32_t version = 0;
    if (!record_version(ar, version, pool_payment_details_version))
      return false;
    if (!field(ar, "m_pd", m_pd) || !field(ar, "m_double_spend_seen", m_double_spend_seen))
      return false;
    ar.end_object();
    return ar.good();
  }

  // ------------------------------------------------------ sent transfers

  template <class Archive>
  bool wallet2::unconfirmed_transfer_details::serialize(Archive &ar)
  {
    ar.begin_object();
    uint32_t version = 0;
    if (!record_version(ar, version, unconfirmed_transfer_details_version))
      return false;
    if (!field(ar, "m_tx", m_tx) || !field_varint(ar, "m_amount_in", m_amount_in) ||
        !field_varint(ar, "m_amount_out", m_amount_out) || !field_varint(ar, "m_change", m_change) ||
        !field_varint(ar, "m_sent_time", m_sent_time) || !field(ar, "m_dests", m_dests) ||
        !field(ar, "m_payment_id", m_payment_id))
      return false;
    // Records of version 0 had no state; they keep the one they have.
    if (version >= 1)
    {
      uint32_t state = static_cast<uint32_t>(m_state);
      if (!field_varint(ar, "m_state", state))
        return false;
      if constexpr (!Archive::is_saving)
        m_state = static_cast<decltype(m_state)>(state);
    }
    if (!field_varint(ar, "m_timestamp", m_timestamp) || !field_varint(ar, "m_subaddr_account", m_subaddr_account) ||
        !field(ar, "m_subaddr_indices", m_subaddr_indices) || !field(ar, "m_rings", m_rings))
      return false;
    ar.end_object();
    return ar.good();
  }

  wallet2::confirmed_transfer_details::confirmed_transfer_details(const unconfirmed_transfer_details &utd,
                                                                  uint64_t height)
    : m_tx(utd.m_tx), m_amount_in(utd.m_amount_in), m_amount_out(utd.m_amount_out), m_change(utd.m_change),
      m_block_height(height), m_dests(utd.m_dests), m_payment_id(utd.m_payment_id), m_timestamp(utd.m_timestamp),
      m_unlock_time(utd.m_tx.unlock_time), m_subaddr_account(utd.m_subaddr_account),
      m_subaddr_indices(utd.m_subaddr_indices), m_rings(utd.m_rings)
  {
  }

  template <class Archive>
  bool wallet2::confirmed_transfer_details::serialize(Archive &ar)
  {
    ar.begin_object();
    uint32_t version = 0;
    if (!record_version(ar, version, confirmed_transfer_details_version))
      return false;
    // Records of version 0 carried no prefix; they keep the one they have.
    if (version >= 1 && !field(ar, "m_tx", m_tx))
      return false;
    if (!field_varint(ar, "m_amount_in", m_amount_in) || !field_varint(ar, "m_amount_out", m_amount_out) ||
        !field_varint(ar, "m_change", m_change) || !field_varint(ar, "m_block_height", m_block_height) ||
        !field(ar, "m_dests", m_dests) || !field(ar, "m_payment_id", m_payment_id) ||
        !field_varint(ar, "m_timestamp", m_timestamp) || !field_varint(ar, "m_unlock_time", m_unlock_time) ||
        !field_varint(ar, "m_subaddr_account", m_subaddr_account) ||
        !field(ar, "m_subaddr_indices", m_subaddr_indices) || !field(ar, "m_rings", m_rings))
      return false;
    ar.end_object();
    return ar.good();
  }

  // -------------------------------------------------------- address book

  template <class Archive>
  bool wallet2::address_book_row::serialize(Archive &ar)
  {
    ar.begin_object();
    uint32_t version = 0;
    if (!record_version(ar, version, address_book_row_version))
      return false;
    if (!field(ar, "m_spend_public_key", m_address.m_spend_public_key) ||
        !field(ar, "m_view_public_key", m_address.m_view_public_key) || !field(ar, "m_payment_id", m_payment_id) ||
        !field(ar, "m_description", m_description) || !field(ar, "m_is_subaddress", m_is_subaddress) ||
        !field(ar, "m_has_payment_id", m_has_payment_id))
      return false;
    ar.end_object();
    return ar.good();
  }

  // -------------------------------------------------- exported outputs

  template <class Archive>
  bool wallet2::exported_transfer_details::serialize(Archive &ar)
  {
    ar.begin_object();
    // Read and not tested: every version so far has these fields.
    uint32_t version = 0;
    if (!record_version(ar, version, exported_transfer_details_version))
      return false;
    if (!field(ar, "m_pubkey", m_pubkey) || !field_varint(ar, "m_internal_output_index", m_internal_output_index) ||
        !field_varint(ar, "m_global_output_index", m_global_output_index) ||
        !field(ar, "m_tx_pubkey", m_tx_pubkey) || !field(ar, "m_flags", m_flags) ||
        !field_varint(ar, "m_amount", m_amount) || !field(ar, "m_additional_tx_keys", m_additional_tx_keys) ||
        !field_varint(ar, "m_subaddr_index_major", m_subaddr_index_major) ||
        !field_varint(ar, "m_subaddr_index_minor", m_subaddr_index_minor))
      return false;
    ar.end_object();
    return ar.good();
  }

  // ------------------------------------------------- built transactions

  // No version of its own: the enclosing pending transaction or set has one.
  template <class Archive>
  bool wallet2::tx_construction_data::serialize(Archive &ar)
  {
    ar.begin_object();
    if (!field(ar, "sources", sources) || !field(ar, "change_dts", change_dts) ||
        !field(ar, "splitted_dsts", splitted_dsts) || !field(ar, "selected_transfers", selected_transfers) ||
        !field(ar, "extra", extra) || !field_int(ar, "unlock_time", unlock_time))
      return false;

    if constexpr (Archive::is_saving)
      construction_flags = static_cast<uint8_t>((use_rct ? construction_flag_rct : 0) |
                                                (use_view_tags ? construction_flag_view_tags : 0));
    if (!field(ar, "construction_flags", construction_flags))
      return false;
    if constexpr (!Archive::is_saving)
    {
      // Bits a later writer might add are ignored, not refused.
      use_rct = (construction_flags & construction_flag_rct) != 0;
      use_view_tags = (construction_flags & construction_flag_view_tags) != 0;
    }

    ar.tag("rct_config");
    ar.begin_object();
    uint32_t config_version = 0;
    if (!record_version(ar, config_version, rct_config_version) ||
        !varint32_of_signed(ar, "range_proof_type", rct_config.range_proof_type) ||
        !varint32_of_signed(ar, "bp_version", rct_config.bp_version))
      return false;
    ar.end_object();

    if (!field(ar, "dests", dests) || !field_int(ar, "subaddr_account", subaddr_account) ||
        !field(ar, "subaddr_indices", subaddr_indices))
      return false;
    ar.end_object();
    return ar.good();
  }

  template <class Archive>
  bool wallet2::multisig_sig::serialize(Archive &ar)
  {
    // A c/mu_p mismatch cannot be signed with; it is not written at all.
    if constexpr (Archive::is_saving)
    {
      if (!msout.mu_p.empty() && msout.mu_p.size() != msout.c.size())
      {
        ar.set_fail();
        return false;
      }
    }
    ar.begin_object();
    uint32_t version = 0;
    if (!record_version(ar, version, multisig_sig_version))
      return false;
    // Version 0 attempts lack the nonces that signing now needs.
    if (version < 1)
    {
      ar.set_fail();
      return false;
    }
    if (!field(ar, "sigs", sigs) || !field(ar, "ignore", ignore) || !field(ar, "used_L", used_L) ||
        !field(ar, "signing_keys", signing_keys) || !field(ar, "msout", msout))
      return false;
    if (!msout.mu_p.empty() && msout.mu_p.size() != msout.c.size())
    {
      ar.set_fail();
      return false;
    }
    if (!field(ar, "total_alpha_G", total_alpha_G) || !field(ar, "total_alpha_H", total_alpha_H) ||
        !field(ar, "c_0", c_0) || !field(ar, "s", s))
      return false;
    ar.end_object();
    return ar.good();
  }

  // The stream order differs from the member order: the construction data
  // comes before the multisig attempts.
  template <class Archive>
  bool wallet2::pending_tx::serialize(Archive &ar)
  {
    ar.begin_object();
    uint32_t version = 0;
    if (!record_version(ar, version, pending_tx_version))
      return false;
    if (!field(ar, "tx", tx) || !field_int(ar, "dust", dust) || !field_int(ar, "fee", fee) ||
        !field(ar, "dust_added_to_fee", dust_added_to_fee) || !field(ar, "change_dts", change_dts) ||
        !field(ar, "selected_transfers", selected_transfers) || !field(ar, "key_images", key_images) ||
        !field(ar, "tx_key", tx_key) || !field(ar, "additional_tx_keys", additional_tx_keys) ||
        !field(ar, "dests", dests) || !field(ar, "construction_data", construction_data) ||
        !field(ar, "multisig_sigs", multisig_sigs))
      return false;
    if (version >= 1)
    {
      if (!field(ar, "multisig_tx_key_entropy", multisig_tx_key_entropy))
        return false;
    }
    else
      multisig_tx_key_entropy = crypto::secret_key();
    ar.end_object();
    return ar.good();
  }

  // Version 0 carried full owned-output records, version 1 the compact ones
  // with a start index, version 2 the compact ones with start and end.
  template <class Archive>
  bool wallet2::unsigned_tx_set::serialize(Archive &ar)
  {
    ar.begin_object();
    uint32_t version = 0;
    if (!record_version(ar, version, unsigned_tx_set_version))
      return false;
    if (!field(ar, "txes", txes))
      return false;
    if constexpr (Archive::is_saving)
    {
      if (!field(ar, "new_transfers", new_transfers))
        return false;
    }
    else
    {
      ar.tag("transfers");
      if (version == 0)
      {
        if (!read_counted_transfers(ar, 2, transfers))
          return false;
      }
      else if (!read_counted_transfers(ar, version == 1 ? 2 : 3, new_transfers))
        return false;
    }
    ar.end_object();
    return ar.good();
  }

  // Every version so far has the same fields: the version is read and not
  // tested. The map's entries are pairs: 0x02, output key, key image.
  template <class Archive>
  bool wallet2::signed_tx_set::serialize(Archive &ar)
  {
    ar.begin_object();
    uint32_t version = 0;
    if (!record_version(ar, version, signed_tx_set_version))
      return false;
    if (!field(ar, "ptx", ptx) || !field(ar, "key_images", key_images) || !field(ar, "tx_key_images", tx_key_images))
      return false;
    ar.end_object();
    return ar.good();
  }

  // A multisig set carries no version of its own: its transactions do.
  template <class Archive>
  bool wallet2::multisig_tx_set::serialize(Archive &ar)
  {
    ar.begin_object();
    if (!field(ar, "m_ptx", m_ptx) || !field(ar, "m_signers", m_signers))
      return false;
    ar.end_object();
    return ar.good();
  }

  // ------------------------------------------------------ background sync

  template <class Archive>
  bool wallet2::background_synced_tx_t::serialize(Archive &ar)
  {
    ar.begin_object();
    uint32_t version = 0;
    if (!record_version(ar, version, background_synced_tx_version))
      return false;
    if (!field_varint(ar, "index_in_background_sync_data", index_in_background_sync_data))
      return false;

    // Only the prefix and the RingCT base: the background wallet scans with
    // the view key and never needs the signatures, which are most of a
    // transaction's bytes.
    ar.tag("tx");
    if constexpr (Archive::is_saving)
    {
      if (!tx.serialize_base_binary(ar))
        return false;
    }
    else
    {
      tx.pruned = true;
      if (!tx.deserialize_binary(ar))
        return false;
      tx.pruned = true;
    }

    if (!field(ar, "output_indices", output_indices) || !field_varint(ar, "height", height) ||
        !field_varint(ar, "block_timestamp", block_timestamp) || !field(ar, "double_spend_seen", double_spend_seen))
      return false;
    ar.end_object();
    return ar.good();
  }

  template <class Archive>
  bool wallet2::background_sync_data_t::serialize(Archive &ar)
  {
    ar.begin_object();
    uint32_t version = 0;
    if (!record_version(ar, version, background_sync_data_version))
      return false;
    if (!field(ar, "first_refresh_done", first_refresh_done) || !field_int(ar, "start_height", start_height) ||
        !field(ar, "txs", txs) ||
        !field_int(ar, "wallet_refresh_from_block_height", wallet_refresh_from_block_height) ||
        !field_varint(ar, "subaddress_lookahead_major", subaddress_lookahead_major) ||
        !field_varint(ar, "subaddress_lookahead_minor", subaddress_lookahead_minor))
      return false;

    // Kept as written, whatever its value: the merge decides on it, and a
    // stored record writes it back unchanged.
    uint32_t refresh_type = static_cast<uint32_t>(wallet_refresh_type);
    if (!field_varint(ar, "wallet_refresh_type", refresh_type))
      return false;
    if constexpr (!Archive::is_saving)
      wallet_refresh_type = static_cast<RefreshType>(refresh_type);
    ar.end_object();
    return ar.good();
  }

#define WALLET2_RECORD_INSTANTIATE(Record)                                                                   \
  template bool wallet2::Record::serialize(binary_archive<false> &ar);                                      \
  template bool wallet2::Record::serialize(binary_archive<true> &ar);

  WALLET2_RECORD_INSTANTIATE(multisig_info::LR)
  WALLET2_RECORD_INSTANTIATE(multisig_info)
  WALLET2_RECORD_INSTANTIATE(transfer_details)
  WALLET2_RECORD_INSTANTIATE(payment_details)
  WALLET2_RECORD_INSTANTIATE(pool_payment_details)
  WALLET2_RECORD_INSTANTIATE(unconfirmed_transfer_details)
  WALLET2_RECORD_INSTANTIATE(confirmed_transfer_details)
  WALLET2_RECORD_INSTANTIATE(address_book_row)
  WALLET2_RECORD_INSTANTIATE(exported_transfer_details)
  WALLET2_RECORD_INSTANTIATE(tx_construction_data)
  WALLET2_RECORD_INSTANTIATE(multisig_sig)
  WALLET2_RECORD_INSTANTIATE(pending_tx)
  WALLET2_RECORD_INSTANTIATE(unsigned_tx_set)
  WALLET2_RECORD_INSTANTIATE(signed_tx_set)
  WALLET2_RECORD_INSTANTIATE(multisig_tx_set)
  WALLET2_RECORD_INSTANTIATE(background_synced_tx_t)
  WALLET2_RECORD_INSTANTIATE(background_sync_data_t)
#undef WALLET2_RECORD_INSTANTIATE
}
