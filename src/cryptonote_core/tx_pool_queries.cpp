// The pool's read-only answers: one transaction's details, the listings in
// the shapes of the node's RPC replies, the incremental view of what changed
// since a time, and the operator's dump. Each runs under the pool lock and
// the chain lock for its whole length, so it sees the store, the key-image
// index and the transient lists in one state.
//
// Privacy: a caller without sensitive rights sees only broadcast
// transactions, and never a receive time or a relay time, which would tell
// when this node first saw a transaction. A stem transaction's stored relay
// time is its embargo time, so nobody is shown it.
#include <algorithm>
#include <sstream>
#include <string>
#include <utility>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "cryptonote_core/tx_pool_locks.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "common/perf_timer.h"
#include "rpc/pool_records.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "txpool"

namespace cryptonote
{
  namespace
  {
    // Turns the caller's right into the filter the store walks and the key-image listings share,
    // so both halves of one reply leave out the same transactions.
    relay_category category_for(bool include_sensitive)
    {
      return include_sensitive ? relay_category::all : relay_category::broadcasted;
    }

    // A record marked pruned holds only the prefix and the RingCT base.
    bool parse_pool_blob(const txpool_tx_meta_t &meta, const blobdata_ref &blob, const crypto::hash &id,
                         transaction &tx)
    {
      // The parser has to follow the record's flag: the full one would go on to look for the
      // prunable part, which a pruned blob does not hold.
      const bool parsed =
          meta.pruned ? parse_and_validate_tx_base_from_blob(blob, tx) : parse_and_validate_tx_from_blob(blob, tx);
      if (!parsed)
      {
        MERROR("Failed to parse tx from txpool");
        return false;
      }
      // The id comes from the store's key, so nothing is hashed again; the base of a pruned
      // transaction alone would not be enough to compute it.
      tx.hash = id;
      tx.hash_valid = true;
      return true;
    }

    // 0 stands for a withheld time: a record received at 1700000000 shows that value to a
    // sensitive caller and 0 to any other.
    std::time_t shown_receive_time(const txpool_tx_meta_t &meta, bool include_sensitive)
    {
      return include_sensitive ? static_cast<std::time_t>(meta.receive_time) : 0;
    }

    // For a stem transaction set_relayed stores the current time plus a random embargo, so one
    // relayed at 1000 with a draw of 39 holds 1039, a time still to come. It shows as 0 even to a
    // sensitive caller.
    std::time_t shown_relay_time(const txpool_tx_meta_t &meta, bool include_sensitive)
    {
      return include_sensitive && !meta.is_stem ? static_cast<std::time_t>(meta.last_relayed_time) : 0;
    }

    // Two lowercase digits a byte, so a 32-byte hash or key image gives 64 characters.
    std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }
    std::string hex_of(const crypto::key_image &k) { return larch::to_hex::string(larch::as_byte_span(k)); }

    char flag_letter(bool set) { return set ? 'T' : 'F'; }
  }

  // Returns false for an absent, hidden or unparsable transaction and for a store error alike. The
  // parse writes straight into td.tx, so td is to be read only after true.
  bool tx_memory_pool::get_transaction_info(const crypto::hash &txid, tx_details &td, bool include_sensitive,
                                            bool include_blob) const
  {
    PERF_TIMER(get_transaction_info);
    // get_transactions_details calls this with both locks already held, so the same thread must be
    // able to take each of them again.
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    try
    {
      // Reads only: the batch is left to abort.
      LockedTXN batch(m_chain.get_db());
      txpool_tx_meta_t meta;
      if (!m_chain.get_txpool_tx_meta(txid, meta))
      {
        MDEBUG("Failed to find tx in txpool: " << txid);
        return false;
      }
      // A hidden transaction gets the same plain false as an absent one, so the answer does not
      // give away that the pool holds it. The test stands before anything is written to td.
      if (!include_sensitive && !matches_category(meta.get_relay_method(), relay_category::broadcasted))
        return false;
      // The visibility test above has already decided, so the blob is fetched under the widest
      // category. It is needed even when the parse is cached, for its size and perhaps for the
      // reply.
      blobdata txblob = m_chain.get_txpool_tx_blob(txid, relay_category::all);

      // A transaction parsed earlier is copied instead of parsed again. The hash is set on the
      // copy, so the cached entry stays as it was.
      const auto parsed = m_parsed_txs.find(txid);
      if (parsed != m_parsed_txs.end())
      {
        td.tx = parsed->second;
        td.tx.hash = txid;
        td.tx.hash_valid = true;
      }
      else if (!parse_pool_blob(meta, txblob, txid, td.tx))
        return false;

      // Read before the blob is moved into td.tx_blob further down; after the move the size would
      // no longer be that of the transaction.
      td.blob_size = txblob.size();
      td.weight = meta.weight;
      td.fee = meta.fee;
      td.max_used_block_id = meta.max_used_block_id;
      td.max_used_block_height = meta.max_used_block_height;
      td.kept_by_block = meta.kept_by_block != 0;
      td.last_failed_height = meta.last_failed_height;
      td.last_failed_id = meta.last_failed_id;
      td.receive_time = shown_receive_time(meta, include_sensitive);
      td.last_relayed_time = shown_relay_time(meta, include_sensitive);
      td.relayed = meta.relayed != 0;
      td.do_not_relay = meta.do_not_relay != 0;
      td.double_spend_seen = meta.double_spend_seen;
      if (include_blob)
        td.tx_blob = std::move(txblob);
      return true;
    }
    catch (const std::exception &e)
    {
      // The store reports some failures by throwing; they end here, so one bad record costs
      // get_transactions_details a single entry and not the whole list.
      MERROR("Failed to get tx from txpool: " << e.what());
      return false;
    }
  }

  // Appends to txs without clearing it, and leaves out records that do not parse, so the number
  // added can be smaller than the store's count.
  void tx_memory_pool::get_transactions(std::vector<transaction> &txs, bool include_sensitive) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    txs.reserve(txs.size() + m_chain.get_txpool_tx_count(include_sensitive));
    // The true after the callback asks the store for the blobs as well; without it the blob
    // pointer could not be dereferenced here.
    m_chain.for_all_txpool_txes(
        [&txs](const crypto::hash &id, const txpool_tx_meta_t &meta, const blobdata_ref *blob) {
          transaction tx;
          if (parse_pool_blob(meta, *blob, id, tx))
            txs.push_back(std::move(tx));
          // Also after a failed parse, so that one unreadable record does not cut the listing
          // short.
          return true;
        },
        true, category_for(include_sensitive));
  }

  // Ids that are gone, hidden or unparsable are skipped: three ids of which one has left the pool
  // give two entries. The rest keep the order of hashes, which is why each entry carries its id.
  // The result is true even when nothing was found.
  bool tx_memory_pool::get_transactions_details(const std::vector<crypto::hash> &hashes,
                                                std::vector<std::pair<crypto::hash, tx_details>> &txs,
                                                bool include_sensitive) const
  {
    // Held across the whole loop, so that no transaction can leave or enter between two lookups
    // and all entries describe one state.
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    txs.clear();
    txs.reserve(hashes.size());
    for (const crypto::hash &id : hashes)
    {
      tx_details details{};
      if (get_transaction_info(id, details, include_sensitive, true))
        txs.emplace_back(id, std::move(details));
    }
    return true;
  }

  // The transient lists are complete only from their "since" times on, so an
  // answer from a start at or before either would miss changes: the caller
  // then gets the whole pool instead.
  bool tx_memory_pool::get_pool_info(std::time_t start_time, bool include_sensitive, size_t max_tx_count,
                                     std::vector<std::pair<crypto::hash, tx_details>> &added_txs,
                                     std::vector<crypto::hash> &remaining_added_txids,
                                     std::vector<crypto::hash> &removed_txs, bool &incremental) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    // A since time of 0 means that list has not been started yet. With additions complete from
    // 1000 and removals from 1300, a start of 1300 gets the whole pool and 1301 the changes only,
    // because times count whole seconds and part of second 1300 may be untracked.
    incremental = start_time != 0 && m_added_txs_since != 0 && m_removed_txs_since != 0 &&
                  start_time > std::max(m_added_txs_since, m_removed_txs_since);
    added_txs.clear();
    remaining_added_txids.clear();
    removed_txs.clear();

    // In this branch removed_txs stays empty: the reply is the pool itself, not a change to what
    // the caller had.
    if (!incremental)
    {
      MDEBUG("Giving back the whole pool");
      std::vector<crypto::hash> ids;
      get_transaction_hashes(ids, include_sensitive);
      // With 250 ids and a limit of 100, the first 100 come with details and the other 150 as bare
      // ids, which the caller can ask for later. The tail has to be copied before resize drops it.
      if (ids.size() > max_tx_count)
      {
        remaining_added_txids.assign(ids.begin() + max_tx_count, ids.end());
        ids.resize(max_tx_count);
      }
      get_transactions_details(ids, added_txs, include_sensitive);
      return true;
    }

    // The limit counts what was found, so ids that have left the pool since
    // do not use it up.
    std::vector<crypto::hash> ids;
    // The map is keyed by id, not by time, so every entry is looked at. The start second itself
    // counts: a caller may be told of a transaction twice, but does not miss one added later in
    // that same second.
    for (const auto &added : m_added_txs)
      if (added.second >= start_time)
        ids.push_back(added.first);
    // The added list does not record which transactions are private, so this call is also what
    // filters them out for a caller without sensitive rights.
    get_transactions_details(ids, added_txs, include_sensitive);
    // Five found with a limit of 3 leave three with details and the last two as ids. The ids are
    // taken before the erase, which destroys the entries they are read from.
    if (added_txs.size() > max_tx_count)
    {
      remaining_added_txids.reserve(added_txs.size() - max_tx_count);
      for (size_t i = max_tx_count; i < added_txs.size(); ++i)
        remaining_added_txids.push_back(added_txs[i].first);
      added_txs.erase(added_txs.begin() + max_tx_count, added_txs.end());
    }

    // This list is ordered by time, so the search lands on the first removal at or after the
    // start. A private removal is held back from an ordinary caller, who would otherwise learn of
    // a transaction it was never shown.
    for (auto it = m_removed_txs.lower_bound(start_time); it != m_removed_txs.end(); ++it)
      if (include_sensitive || !it->second.sensitive)
        removed_txs.push_back(it->second.txid);
    return true;
  }

  // Whatever the caller may see, private transactions and the key images
  // only they spend stay out of this reply: it mirrors what peers know.
  bool tx_memory_pool::get_pool_for_rpc(std::vector<rpc::tx_in_pool> &tx_infos,
                                        std::unordered_map<crypto::key_image, std::vector<crypto::hash>> &key_image_infos,
                                        bool include_sensitive) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    // False counts the broadcast transactions only, matching the fixed category of the walk below.
    // The count just sizes the containers.
    const uint64_t count = m_chain.get_txpool_tx_count(false);
    tx_infos.reserve(tx_infos.size() + count);
    key_image_infos.reserve(count);
    m_chain.for_all_txpool_txes(
        [&tx_infos, include_sensitive](const crypto::hash &id, const txpool_tx_meta_t &meta, const blobdata_ref *blob) {
          rpc::tx_in_pool info{};
          if (!parse_pool_blob(meta, *blob, id, info.tx))
            return true;
          info.tx_hash = id;
          info.blob_size = blob->size();
          info.weight = meta.weight;
          info.fee = meta.fee;
          info.max_used_block_hash = meta.max_used_block_id;
          info.max_used_block_height = meta.max_used_block_height;
          info.kept_by_block = meta.kept_by_block != 0;
          info.last_failed_block_hash = meta.last_failed_id;
          info.last_failed_block_height = meta.last_failed_height;
          // The two times are the only fields here that depend on include_sensitive; without it
          // both are 0.
          info.receive_time = static_cast<uint64_t>(shown_receive_time(meta, include_sensitive));
          info.last_relayed_time = static_cast<uint64_t>(shown_relay_time(meta, include_sensitive));
          info.relayed = meta.relayed != 0;
          info.do_not_relay = meta.do_not_relay != 0;
          info.double_spend_seen = meta.double_spend_seen;
          tx_infos.push_back(std::move(info));
          return true;
        },
        true, relay_category::broadcasted);

    // The index also covers private transactions, so each spender is checked against the store. A
    // key image spent by one fluff and one stem transaction lists the fluff one alone.
    for (const auto &spent : m_key_image_spenders)
    {
      std::vector<crypto::hash> ids;
      for (const crypto::hash &id : spent.second)
        if (m_chain.txpool_tx_matches_category(id, relay_category::broadcasted))
          ids.push_back(id);
      // An image left without ids is dropped whole, since its mere presence would show that some
      // private transaction spends it.
      if (!ids.empty())
        key_image_infos[spent.first] = std::move(ids);
    }
    return true;
  }

  // The textual counterpart of get_pool_for_rpc, with hashes in hex and the transaction as JSON.
  // Here a sensitive caller does get the private transactions and their key images. Both output
  // vectors are appended to.
  bool tx_memory_pool::get_transactions_and_spent_keys_info(std::vector<tx_info> &tx_infos,
                                                            std::vector<spent_key_image_info> &key_image_infos,
                                                            bool include_sensitive) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    const relay_category category = category_for(include_sensitive);
    const uint64_t count = m_chain.get_txpool_tx_count(include_sensitive);
    tx_infos.reserve(tx_infos.size() + count);
    key_image_infos.reserve(key_image_infos.size() + count);
    m_chain.for_all_txpool_txes(
        [&tx_infos, include_sensitive](const crypto::hash &id, const txpool_tx_meta_t &meta, const blobdata_ref *blob) {
          tx_info info;
          info.id_hash = hex_of(id);
          // The raw bytes, not hex, copied with an explicit length because a blob may contain zero
          // bytes.
          info.tx_blob.assign(blob->data(), blob->size());
          transaction tx;
          if (!parse_pool_blob(meta, *blob, id, tx))
            return true;
          info.tx_json = obj_to_json_str(tx);
          info.blob_size = blob->size();
          info.weight = meta.weight;
          info.fee = meta.fee;
          info.max_used_block_id_hash = hex_of(meta.max_used_block_id);
          info.max_used_block_height = meta.max_used_block_height;
          info.kept_by_block = meta.kept_by_block != 0;
          info.last_failed_height = meta.last_failed_height;
          info.last_failed_id_hash = hex_of(meta.last_failed_id);
          info.receive_time = static_cast<uint64_t>(shown_receive_time(meta, include_sensitive));
          info.relayed = meta.relayed != 0;
          info.last_relayed_time = static_cast<uint64_t>(shown_relay_time(meta, include_sensitive));
          info.do_not_relay = meta.do_not_relay != 0;
          info.double_spend_seen = meta.double_spend_seen;
          tx_infos.push_back(std::move(info));
          return true;
        },
        true, category);

    // Uses the same category as the walk above, so an ordinary caller finds no spender here that
    // was withheld from the transaction list.
    for (const auto &spent : m_key_image_spenders)
    {
      spent_key_image_info info;
      info.id_hash = hex_of(spent.first);
      for (const crypto::hash &id : spent.second)
        if (m_chain.txpool_tx_matches_category(id, category))
          info.txs_hashes.push_back(hex_of(id));
      if (!info.txs_hashes.empty())
        key_image_infos.push_back(std::move(info));
    }
    return true;
  }

  // Covers every relay category, private transactions and the is_local flag included, so the text
  // is for the node's operator and not for a remote caller. It prints no receive or relay time.
  std::string tx_memory_pool::print_pool(bool short_format) const
  {
    std::ostringstream out;
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    m_chain.for_all_txpool_txes(
        [&out, short_format](const crypto::hash &id, const txpool_tx_meta_t &meta, const blobdata_ref *blob) {
          // Written before the parse, so in the long format a record that cannot be parsed still
          // leaves its id line in the dump.
          out << "id: " << id << "\n";
          if (!short_format)
          {
            transaction tx;
            if (!parse_pool_blob(meta, *blob, id, tx))
              return true;
            out << obj_to_json_str(tx) << "\n";
          }
          // The short format does not ask the store for blobs, which keeps it cheap, so there is
          // no size to read and a dash takes its place. The blob pointer may be used only in the
          // long format.
          out << "blob_size: ";
          if (short_format)
            out << "-";
          else
            out << blob->size();
          out << "\n"
              << "weight: " << meta.weight << "\n"
              << "fee: " << print_money(meta.fee) << "\n"
              << "kept_by_block: " << flag_letter(meta.kept_by_block) << "\n"
              << "is_local: " << flag_letter(meta.is_local) << "\n"
              << "double_spend_seen: " << flag_letter(meta.double_spend_seen) << "\n"
              << "max_used_block_height: " << meta.max_used_block_height << "\n"
              << "max_used_block_id: " << meta.max_used_block_id << "\n"
              << "last_failed_height: " << meta.last_failed_height << "\n"
              << "last_failed_id: " << meta.last_failed_id << "\n";
          return true;
        },
        !short_format, relay_category::all);
    return out.str();
  }
}
