// Scanning transactions the user names: fetching them (and any the wallet
// must process again around them) from the daemon, ordering them as the
// chain holds them, and rebuilding the wallet's history from the lowest of
// them on. Also the rebuilding of one "/gettransactions" entry, shared with
// the pool update.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "span.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Turns a set of transaction ids into an ordered replay of wallet history. scan_tx drives it:
// get_tx_entries runs first for the named ids and again for those that detaching the chain took
// out of the wallet, with get_pruned_tx rebuilding each entry on the way. process_scan_txs merges
// both lists, has sort_scan_tx_entries put them in chain order and feeds them one by one to
// process_new_transaction. The detached_blockchain_data made at the detach carries the removed
// ids, the old destinations and the former chain size through to the reattach. Failures of the
// daemon's transaction and block requests are thrown, not returned.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // The most ids a daemon serves in one "/gettransactions" request.
    constexpr size_t get_transactions_slice_size = 100;

    // On false, `out` is not to be used; callers turn that into their own failure.
    bool decode_hex(const std::string &text, cryptonote::blobdata &out)
    {
      return larch::from_hex::to_string(out, larch::to_span(text));
    }

    bool decode_hash(const std::string &text, crypto::hash &out)
    {
      return larch::from_hex::to_buffer(larch::as_mut_byte_span(out), larch::to_span(text));
    }

    // This text is both what requests send as an id and what a daemon's own hash text is compared
    // with, so its form must stay the one the daemon uses.
    std::string hash_hex(const crypto::hash &h)
    {
      return larch::to_hex::string(larch::as_byte_span(h));
    }

    // Whether the wallet already knows something at or above `height` that
    // came with a transaction the user did not name: re-processing that
    // stretch would then rest on what an untrusted daemon says about
    // transactions the user never asked for.
    bool has_nonrequested_tx_at_height_or_above_requested(
        uint64_t height, const std::unordered_set<crypto::hash> &txids, const wallet2::transfer_container &transfers,
        const wallet2::payment_container &payments,
        const std::unordered_map<crypto::hash, wallet2::confirmed_transfer_details> &confirmed_txs)
    {
      // The bound is inclusive because a detach starts at `height` itself: with height 100, an
      // unnamed transfer at 100 counts and one at 99 does not.
      for (const wallet2::transfer_details &td : transfers)
        if (td.m_block_height >= height && txids.find(td.m_txid) == txids.end())
          return true;
      // The transaction id is taken from the payment's details, not from the container's key. In
      // the confirmed transfers below, the key itself is the id.
      for (const auto &payment : payments)
        if (payment.second.m_block_height >= height && txids.find(payment.second.m_tx_hash) == txids.end())
          return true;
      for (const auto &confirmed : confirmed_txs)
        if (confirmed.second.m_block_height >= height && txids.find(confirmed.first) == txids.end())
          return true;
      return false;
    }
  }

  // Accepts three shapes of entry: the whole transaction in one field, the same split in two
  // halves, or the pruned half with a hash standing for the rest. On false, `tx` and `tx_hash` may
  // be partly filled and must not be used.
  bool get_pruned_tx(const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry &entry, cryptonote::transaction &tx,
                     crypto::hash &tx_hash)
  {
    if (!entry.as_hex.empty() || (!entry.prunable_as_hex.empty() && !entry.pruned_as_hex.empty()))
    {
      cryptonote::blobdata blob;
      // The pruned half comes first because the serialized transaction has it first; joining the
      // hex texts gives the same bytes as joining the decoded halves.
      const std::string hex = entry.as_hex.empty() ? entry.pruned_as_hex + entry.prunable_as_hex : entry.as_hex;
      if (!decode_hex(hex, blob))
      {
        MERROR("Failed to parse tx data");
        return false;
      }
      if (!cryptonote::parse_and_validate_tx_from_blob(blob, tx))
      {
        MERROR("Invalid tx data");
        return false;
      }
      // With the full data at hand the id is computed rather than taken from the entry. An entry
      // that states no hash skips the comparison below and the computed id stands.
      tx_hash = cryptonote::get_transaction_hash(tx);
      // A plain text comparison: the daemon writes lower-case hex.
      if (!entry.tx_hash.empty() && entry.tx_hash != hash_hex(tx_hash))
      {
        MERROR("Response claims a different hash than the data yields");
        return false;
      }
      return true;
    }
    // Reached only when the pruned half is missing too, and a prunable half alone cannot be
    // parsed.
    if (!entry.prunable_as_hex.empty())
      return false;
    // A pruned entry needs the prunable hash, since the id of a transaction above version 1 is a
    // hash over the hashes of its parts, the dropped one included.
    if (entry.pruned_as_hex.empty() || entry.prunable_hash.empty())
      return false;

    crypto::hash prunable_hash;
    if (!decode_hash(entry.prunable_hash, prunable_hash))
    {
      MERROR("Failed to parse prunable hash");
      return false;
    }
    cryptonote::blobdata blob;
    if (!decode_hex(entry.pruned_as_hex, blob))
    {
      MERROR("Failed to parse pruned data");
      return false;
    }
    // Only the base parser fits here: the full one would go on to look for the signatures and
    // proofs that pruning cut off.
    if (!cryptonote::parse_and_validate_tx_base_from_blob(blob, tx))
    {
      MERROR("Invalid base tx data");
      return false;
    }
    // The version varint is the first byte; a version-1 id needs the
    // signatures, which a pruned blob lacks, so the daemon's word is taken.
    if (static_cast<signed char>(blob[0]) > 1)
    {
      if (!cryptonote::get_pruned_transaction_hash(tx, prunable_hash, tx_hash))
      {
        MERROR("Failed to get pruned tx hash");
        return false;
      }
    }
    else if (!decode_hash(entry.tx_hash, tx_hash))
    {
      MERROR("Failed to parse tx hash");
      return false;
    }
    return true;
  }

  // Fetches and parses the entries for `txids`, in no useful order since the set has none, and
  // tracks the height range of the mined ones. An empty set sends no request and returns no
  // entries.
  wallet2::tx_entry_data wallet2::get_tx_entries(const std::unordered_set<crypto::hash> &txids)
  {
    tx_entry_data tx_entries;
    tx_entries.tx_entries.reserve(txids.size());

    auto it = txids.begin();
    while (it != txids.end())
    {
      cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req;
      cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res;
      // The iterator lives outside the batch loop, so each request goes on where the last one
      // stopped: 250 ids go out as 100, 100 and 50.
      for (; it != txids.end() && req.txs_hashes.size() < get_transactions_slice_size; ++it)
        req.txs_hashes.push_back(hash_hex(*it));
      req.decode_as_json = false;
      req.prune = true;
      req.split = false;

      {
        // The lock covers only the exchange with the daemon; parsing below runs without it.
        const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
        req.client = get_client_signature();
        const bool r = larch::net_utils::invoke_http_json("/gettransactions", req, res, *m_http_client, rpc_timeout,
                                                          "POST", wallet_conversion_log_category);
        WALLET_THROW_IF(!r, error::wallet_internal_error, "Failed to get transaction from daemon");
        // A daemon that leaves out an unknown id answers with fewer entries, and one missing id
        // fails the whole call instead of being skipped quietly.
        WALLET_THROW_IF(res.txs.size() != req.txs_hashes.size(), error::wallet_internal_error,
                        "Failed to get transaction from daemon");
      }

      for (cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry &tx_info : res.txs)
      {
        // A pool entry has no place in the chain yet, so its height must not widen the range that
        // later decides where to detach and how far to skip.
        if (!tx_info.in_pool)
        {
          tx_entries.lowest_height = std::min(tx_entries.lowest_height, tx_info.block_height);
          tx_entries.highest_height = std::max(tx_entries.highest_height, tx_info.block_height);
        }
        cryptonote::transaction tx;
        crypto::hash tx_hash;
        WALLET_THROW_IF(!get_pruned_tx(tx_info, tx, tx_hash), error::wallet_internal_error,
                        "Failed to get transaction from daemon");
        // The entry is moved from, so this must stay the last use of `tx_info`.
        tx_entries.tx_entries.push_back(process_tx_entry_t{std::move(tx_info), std::move(tx), tx_hash});
      }
    }
    return tx_entries;
  }

  // Sorts in place: lower heights first, within a block the coinbase first and the others as the
  // block lists them, pool entries last. Throws if the daemon's blocks cannot settle an order.
  void wallet2::sort_scan_tx_entries(std::vector<process_tx_entry_t> &unsorted_tx_entries)
  {
    // Only a height with two or more mined, non-coinbase entries needs its
    // block: every other pair is ordered by the entries alone.
    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req;
    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res;
    {
      std::unordered_set<uint64_t> seen, requested;
      for (const process_tx_entry_t &e : unsorted_tx_entries)
      {
        if (e.tx_entry.in_pool || cryptonote::is_coinbase(e.tx))
          continue;
        const uint64_t height = e.tx_entry.block_height;
        // The first entry at a height only marks it; a second one shows that the block is needed.
        // Heights 10, 10, 10, 12 request just 10, once, because `requested` stops the third entry
        // from adding it again.
        if (seen.insert(height).second)
          continue;
        if (requested.insert(height).second)
          req.heights.push_back(height);
      }
    }

    {
      const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      req.client = get_client_signature();
      const bool r = larch::net_utils::invoke_http_bin("/getblocks_by_height.bin", req, res, *m_http_client,
                                                       rpc_timeout, "POST", wallet_conversion_log_category);
      WALLET_THROW_IF(!r, error::wallet_internal_error, "Failed to get blocks by height from daemon");
      // Blocks are matched to heights by position alone below, so a differing count would pair
      // them wrongly or read past the end of `req.heights`.
      WALLET_THROW_IF(res.blocks.size() != req.heights.size(), error::wallet_internal_error,
                      "Failed to get blocks by height from daemon");
    }

    std::unordered_map<uint64_t, cryptonote::block> parsed_blocks;
    for (size_t i = 0; i < res.blocks.size(); ++i)
    {
      const cryptonote::block_complete_entry &blk = res.blocks[i];
      cryptonote::block parsed_block;
      WALLET_THROW_IF(!cryptonote::parse_and_validate_block_from_blob(blk.block, parsed_block),
                      error::wallet_internal_error, "Failed to parse block");
      parsed_blocks[req.heights[i]] = std::move(parsed_block);
    }

    // The comparator must be a strict weak ordering, or std::sort has undefined behaviour. The
    // order of the tests matters, as each relies on the ones before it having ruled out their
    // cases.
    std::sort(unsorted_tx_entries.begin(), unsorted_tx_entries.end(),
              [&parsed_blocks](const process_tx_entry_t &l, const process_tx_entry_t &r) {
                // Testing the left side first makes two pool entries equal: neither comes before
                // the other.
                if (l.tx_entry.in_pool)
                  return false;
                if (r.tx_entry.in_pool)
                  return true;
                if (l.tx_entry.block_height < r.tx_entry.block_height)
                  return true;
                if (l.tx_entry.block_height > r.tx_entry.block_height)
                  return false;
                // Heights are equal from here on. Testing the right side first also keeps a
                // coinbase from sorting before itself.
                if (cryptonote::is_coinbase(r.tx))
                  return false;
                if (cryptonote::is_coinbase(l.tx))
                  return true;
                // A sort may compare an element with itself. This has to come before the block
                // lookup, since a lone entry at its height has no block fetched and would throw
                // there.
                if (l.tx_hash == r.tx_hash)
                  return false;

                WALLET_THROW_IF(parsed_blocks.find(l.tx_entry.block_height) == parsed_blocks.end(),
                                error::wallet_internal_error,
                                "Expected block not returned by daemon, " + std::string("left tx: ") +
                                    hash_hex(l.tx_hash) + ", right tx: " + hash_hex(r.tx_hash));
                // Whichever hash the block lists first decides. For a block listing X, Y,
                // comparing Y with X meets X, the right side, and returns false; comparing X with
                // Y returns true.
                for (const crypto::hash &h : parsed_blocks[l.tx_entry.block_height].tx_hashes)
                {
                  if (h == r.tx_hash)
                    return false;
                  if (h == l.tx_hash)
                    return true;
                }
                // The block at the claimed height lists neither transaction, so the entries and
                // the block contradict each other and no order can be trusted.
                WALLET_THROW(error::wallet_internal_error, "Tx hashes not found in block");
              });
  }

  // `dbd` is not const because the saved destinations are moved out of it.
  // `tx_hashes_to_reprocess` serves only to tell the two kinds of entry apart once they are
  // merged.
  void wallet2::process_scan_txs(const tx_entry_data &txs_to_scan, const tx_entry_data &txs_to_reprocess,
                                 const std::unordered_set<crypto::hash> &tx_hashes_to_reprocess,
                                 detached_blockchain_data &dbd)
  {
    MWARNING("Processing " << txs_to_scan.tx_entries.size() << " txs, re-processing "
                           << txs_to_reprocess.tx_entries.size() << " txs");

    // The lists are merged before sorting, not processed one after the other, because a named
    // transaction may lie between two that are processed again.
    std::vector<process_tx_entry_t> all_tx_entries;
    all_tx_entries.reserve(txs_to_scan.tx_entries.size() + txs_to_reprocess.tx_entries.size());
    all_tx_entries.insert(all_tx_entries.end(), txs_to_scan.tx_entries.begin(), txs_to_scan.tx_entries.end());
    all_tx_entries.insert(all_tx_entries.end(), txs_to_reprocess.tx_entries.begin(),
                          txs_to_reprocess.tx_entries.end());
    sort_scan_tx_entries(all_tx_entries);

    for (const process_tx_entry_t &e : all_tx_entries)
    {
      // Only what the user asked for is news to the user.
      const bool ignore_callbacks = tx_hashes_to_reprocess.find(e.tx_hash) != tx_hashes_to_reprocess.end();
      process_new_transaction(e.tx_hash, e.tx, e.tx_entry.output_indices, e.tx_entry.block_height, 0,
                              e.tx_entry.block_timestamp, cryptonote::is_coinbase(e.tx), e.tx_entry.in_pool,
                              e.tx_entry.double_spend_seen, tx_cache_data(), nullptr, ignore_callbacks);

      // The chain does not hold the destinations the user typed: a confirmed
      // transfer rebuilt from it gets them back from before the detach.
      const auto confirmed = m_confirmed_txs.find(e.tx_hash);
      // Looked up after processing, since the detach may have removed the confirmed transfer and
      // only processing puts it back. If either side is missing, nothing is restored.
      const auto dests = dbd.detached_confirmed_txs_dests.find(e.tx_hash);
      if (confirmed != m_confirmed_txs.end() && dests != dbd.detached_confirmed_txs_dests.end())
        confirmed->second.m_dests = std::move(dests->second);
    }

    MWARNING("Done processing " << txs_to_scan.tx_entries.size() << " txs and re-processing "
                                << txs_to_reprocess.tx_entries.size() << " txs");
  }

  void wallet2::scan_tx(const std::unordered_set<crypto::hash> &txids)
  {
    WALLET_THROW_IF(m_background_syncing || m_is_background_wallet, error::wallet_internal_error,
                    "cannot scan tx from background wallet");

    // Fetched before anything is detached, so an unknown id or a dead connection throws while the
    // wallet's history is still whole.
    const tx_entry_data txs_to_scan = get_tx_entries(txids);
    if (txs_to_scan.tx_entries.empty())
      return;

    detached_blockchain_data dbd;
    // Counts only when no detach follows; otherwise the assignment below replaces the whole
    // structure.
    dbd.original_chain_size = m_blockchain.size();
    // At or above the wallet's chain size there is nothing to rewind, and the named transactions
    // are simply added.
    if (txs_to_scan.lowest_height < m_blockchain.size())
    {
      WALLET_THROW_IF(!is_trusted_daemon() &&
                          has_nonrequested_tx_at_height_or_above_requested(txs_to_scan.lowest_height, txids,
                                                                           m_transfers, m_payments, m_confirmed_txs),
                      error::wont_reprocess_recent_txs_via_untrusted_daemon);
      MWARNING("Re-processing wallet's existing txs (if any) starting from height " << txs_to_scan.lowest_height);
      dbd = detach_blockchain(txs_to_scan.lowest_height);
    }

    std::unordered_set<crypto::hash> tx_hashes_to_reprocess(std::max<size_t>(1, dbd.detached_tx_hashes.size()));
    // Named ids are already in `txs_to_scan` and would be processed twice. If the detach removed
    // A, B, C and the user named B, D, then A and C are fetched again beside B and D.
    for (const crypto::hash &h : dbd.detached_tx_hashes)
      if (txids.find(h) == txids.end())
        tx_hashes_to_reprocess.insert(h);

    const tx_entry_data txs_to_reprocess = get_tx_entries(tx_hashes_to_reprocess);
    process_scan_txs(txs_to_scan, txs_to_reprocess, tx_hashes_to_reprocess, dbd);
    // Comes after the replay and before the size check below, which needs the chain's length as it
    // is once reattached.
    reattach_blockchain(m_blockchain, dbd);

    // Named transactions beyond the wallet's chain: hash the blocks below
    // them instead of scanning them, then refresh from there.
    const uint64_t skip_to_height = txs_to_scan.highest_height + 1;
    // With a highest named height of 500 the target is 501: a chain of 450 blocks skips ahead,
    // while one of 501 already holds block 500 and is left alone.
    if (m_blockchain.size() < skip_to_height)
    {
      m_skip_to_height = skip_to_height;
      MWARNING("Skipping refresh to height " << skip_to_height);
      try
      {
        cryptonote::block_header_response block_header;
        // A true result means failure here. The throw only leads to the handler below, which logs
        // it; the last block reward then keeps its old value and the refresh still runs.
        if (m_node_rpc_proxy.get_block_header_by_height(txs_to_scan.highest_height, block_header))
          throw std::runtime_error("Failed to request block header by height");
        m_last_block_reward = block_header.reward;
      }
      catch (...)
      {
        MERROR("Failed getting block header at height " << txs_to_scan.highest_height);
      }

      uint64_t blocks_fetched = 0;
      bool received_money = false;
      refresh(is_trusted_daemon(), 0, blocks_fetched, received_money, true, true,
              std::numeric_limits<uint64_t>::max());
    }
  }
}
