// The wallet's picture of the node's transaction pool: which of its own sent
// transactions are in it, which pool payments have left it, and which pool
// transactions still need a scan. The pool is learnt either from pool
// information in a "/getblocks.bin" reply (full or incremental) or from the
// list of pool hashes followed by a fetch of the unscanned transactions; both
// end in the same reconciliation and the same kind of scan list.
#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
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
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // Generation 0 of the scanned pool ids is retired once it holds more than
    // this many: the wallet then remembers between 5000 and about 10000 recent
    // pool transactions, the older half being forgotten in one step.
    constexpr size_t scanned_pool_txs_generation_size = 5000;

    using pool_tx_entry = std::tuple<cryptonote::transaction, crypto::hash, bool>;

    // Output scanning may have unlocked the spend key to compute key images;
    // whatever ends a pool update must let the keys be encrypted again.
    struct scan_keys_release
    {
      // Held by reference, so the guard has to be a local inside a wallet2 method and die before
      // the wallet does.
      wallet2 &w;
      ~scan_keys_release() { w.m_scan_keys_unlocker.reset(); }
    };

    // The id is read from the payment details and not from the map's key. One transaction can have
    // several entries in the multimap; they collapse into one id here, which makes the later
    // lookup a single hash probe.
    std::unordered_set<crypto::hash> pool_payment_txids(
        const std::unordered_multimap<crypto::hash, wallet2::pool_payment_details> &payments)
    {
      std::unordered_set<crypto::hash> txids;
      for (const auto &entry : payments)
        txids.insert(entry.second.m_pd.m_tx_hash);
      return txids;
    }
  }

  // Appends to txs without clearing it, so it can run once per reply while one list builds up. The
  // req argument holds the hashes of this call alone, whereas txids is the whole list the wallet
  // wanted.
  void read_pool_txs(const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request &req,
                     const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response &res, bool r,
                     const std::vector<crypto::hash> &txids, std::vector<pool_tx_entry> &txs)
  {
    if (!r || res.status != cryptonote::CORE_RPC_STATUS_OK)
      return;
    MDEBUG("Reading pool txs");
    // A count mismatch rejects the whole reply: with 100 hashes requested and 99 entries returned,
    // none of the 99 is used. The ids stay unmarked as scanned, so a later update can ask for them
    // again.
    if (res.txs.size() != req.txs_hashes.size())
    {
      MWARNING("Expected " << req.txs_hashes.size() << " out of " << txids.size() << " tx(es), got "
                           << res.txs.size());
      return;
    }
    for (const auto &entry : res.txs)
    {
      // The transaction can be mined or dropped between the listing of hashes and this fetch. Such
      // an entry is skipped on its own and the rest of the reply is still read.
      if (!entry.in_pool)
      {
        MINFO("Transaction from daemon was in pool, but is no more");
        continue;
      }
      cryptonote::transaction tx;
      crypto::hash tx_hash;
      if (!get_pruned_tx(entry, tx, tx_hash))
      {
        MWARNING("Failed to parse transaction from daemon");
        continue;
      }
      // The hash compared is the one get_pruned_tx gave back for this entry, so an unrequested
      // transaction never gets as far as scanning. The search is linear over all wanted ids, for
      // each entry.
      if (std::find(txids.begin(), txids.end(), tx_hash) == txids.end())
      {
        MERROR("Got txid " << tx_hash << " which we did not ask for");
        continue;
      }
      txs.emplace_back(std::move(tx), tx_hash, entry.double_spend_seen);
    }
  }

  // Fills process_txs with the transactions that process_pool_state should scan next. It tries the
  // incremental request first, if allowed, and falls back to the hash list when that is ruled out
  // or brings no pool information.
  void wallet2::update_pool_state(std::vector<pool_tx_entry> &process_txs, bool refreshed, bool try_incremental)
  {
    // Cleared before any return, so a background-syncing wallet hands its caller an empty list and
    // not leftovers from an earlier round.
    process_txs.clear();
    if (m_background_syncing)
      return;

    // A query time of zero means there is no earlier daemon time to ask from, so the incremental
    // request is skipped and the full hash list is used.
    if (m_pool_info_query_time != 0 && try_incremental)
    {
      cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request req;
      cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res;
      req.requested_info = 2; // pool information only
      req.start_height = 0;
      req.prune = true;
      req.no_miner_tx = false;
      req.pool_info_since = m_pool_info_query_time;
      req.max_block_count = 0;
      {
        const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
        // Read under the same lock as the call, so that the credit difference checked below
        // belongs to this request and not to another thread's.
        const uint64_t pre_call_credits = m_rpc_payment_state.credits;
        req.client = get_client_signature();
        const bool r = larch::net_utils::invoke_http_bin("/getblocks.bin", req, res, *m_http_client, rpc_timeout,
                                                         "POST", wallet_conversion_log_category);
        throw_on_rpc_response_error(r, {0, std::string()}, res.status, "getblocks.bin");
        using cryptonote::CORE_RPC_STATUS_OK;
        WALLET_THROW_IF(res.status != CORE_RPC_STATUS_OK, error::get_blocks_error, get_rpc_status(res.status));
        // Bare ids count 0.01 each and full transactions 0.5. With 3 removed ids, 2 remaining
        // added ids and 4 added transactions the expected cost is 0.01 * 5 + 0.5 * 4 = 2.05.
        const double expected_cost =
            0.01 * static_cast<double>(res.removed_pool_txids.size() + res.remaining_added_pool_txids.size()) +
            0.5 * static_cast<double>(res.added_pool_txs.size());
        check_rpc_cost("/getblocks.bin", res.credits, pre_call_credits, expected_cost);
      }
      // Takes the daemon's clock, not the local one, because the value goes back to the daemon as
      // pool_info_since. It moves only after the checks above have passed; if one throws, the next
      // request starts from the old time and misses nothing.
      m_pool_info_query_time = res.daemon_time;
      if (res.pool_info_extent != 0)
      {
        process_pool_info_extent(res, process_txs, refreshed);
        return;
      }
    }
    update_pool_state_by_pool_query(process_txs, refreshed);
  }

  // Works from a full list of pool hashes: it updates the wallet's own sent transactions, drops
  // payments that have left, then fetches only those transactions that
  // accept_pool_tx_for_processing lets through.
  void wallet2::update_pool_state_by_pool_query(std::vector<pool_tx_entry> &process_txs, bool refreshed)
  {
    // Declared first so that its destructor also runs when one of the RPC checks below throws.
    const scan_keys_release release{*this};
    MTRACE("update_pool_state_by_pool_query start");
    process_txs.clear();

    cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request req;
    cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response res;
    {
      const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      const uint64_t pre_call_credits = m_rpc_payment_state.credits;
      req.client = get_client_signature();
      // JSON, whatever the path's suffix says: that is what the daemon serves there.
      const bool r = larch::net_utils::invoke_http_json("/get_transaction_pool_hashes.bin", req, res, *m_http_client,
                                                        rpc_timeout, "POST", wallet_conversion_log_category);
      throw_on_rpc_response_error(r, {0, std::string()}, res.status, "get_transaction_pool_hashes.bin");
      using cryptonote::CORE_RPC_STATUS_OK;
      // Throwing here, before any state is touched, keeps a failed listing from being taken for an
      // empty pool, which would make every pool payment look gone.
      WALLET_THROW_IF(res.status != CORE_RPC_STATUS_OK, error::get_tx_pool_error);
      // One for the call plus 0.01 for each hash: 200 hashes give 1 + 2 = 3.
      check_rpc_cost("/get_transaction_pool_hashes.bin", res.credits, pre_call_credits,
                     1 + 0.01 * static_cast<double>(res.tx_hashes.size()));
    }

    MTRACE("update_pool_state_by_pool_query got pool");
    // Taken once, so that all sent transactions are judged against the same instant.
    const auto now = std::chrono::system_clock::now();
    const std::unordered_set<crypto::hash> pool(res.tx_hashes.begin(), res.tx_hashes.end());
    for (auto &entry : m_unconfirmed_txs)
    {
      const crypto::hash &txid = entry.first;
      MDEBUG("Checking m_unconfirmed_txs entry " << txid);
      // The first argument is false because this is a complete listing: a hash that is not in it
      // is not in the pool.
      process_unconfirmed_transfer(false, txid, entry.second, pool.count(txid) != 0, now, refreshed);
      MDEBUG("New state of that entry: " << static_cast<uint32_t>(entry.second.m_state));
    }
    MTRACE("update_pool_state_by_pool_query done first loop");

    // Only a wallet at the top of the chain can tell a payment that left the
    // pool from one that was mined in a block it has not seen yet.
    if (refreshed)
      remove_obsolete_pool_txs(pool, false);
    MTRACE("update_pool_state_by_pool_query done second loop");

    // Built after the removals above, so a payment just dropped no longer counts as known.
    const std::unordered_set<crypto::hash> known = pool_payment_txids(m_unconfirmed_payments);
    std::vector<crypto::hash> txids;
    for (const crypto::hash &txid : res.tx_hashes)
      if (accept_pool_tx_for_processing(txid, known))
        txids.push_back(txid);

    // A failed fetch is only logged, not thrown. Its transactions never reach process_pool_state,
    // so they are not marked as scanned and are picked up again by a later query if they are still
    // in the pool.
    m_node_rpc_proxy.get_transactions(
        txids, [this, &txids, &process_txs](const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request &chunk_req,
                                           const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response &chunk_res,
                                           bool r) {
          read_pool_txs(chunk_req, chunk_res, r, txids, process_txs);
          if (!r || chunk_res.status != cryptonote::CORE_RPC_STATUS_OK)
            MWARNING("Error calling gettransactions daemon RPC: r " << r << ", status "
                                                                    << get_rpc_status(chunk_res.status));
        });
    MTRACE("update_pool_state_by_pool_query end");
  }

  // Does the same reconciliation as the hash list path, but from transactions already delivered,
  // so it makes no request of its own. With incremental set, added_pool_txs holds only new
  // arrivals; otherwise it is the whole pool.
  void wallet2::update_pool_state_from_pool_data(bool incremental, const std::vector<crypto::hash> &removed_pool_txids,
                                                 const std::vector<pool_tx_entry> &added_pool_txs,
                                                 std::vector<pool_tx_entry> &process_txs, bool refreshed)
  {
    const scan_keys_release release{*this};
    MTRACE("update_pool_state_from_pool_data start");
    std::unordered_set<crypto::hash> added;
    for (const pool_tx_entry &entry : added_pool_txs)
      added.insert(std::get<1>(entry));

    if (refreshed)
    {
      // Incremental data names what left the pool; a full listing is the
      // whole pool, so whatever it does not hold has left.
      if (incremental)
        remove_obsolete_pool_txs(removed_pool_txids, true);
      else
        remove_obsolete_pool_txs(added, false);
    }

    const auto now = std::chrono::system_clock::now();
    for (auto &entry : m_unconfirmed_txs)
    {
      const crypto::hash &txid = entry.first;
      MDEBUG("Checking m_unconfirmed_txs entry " << txid);
      // In incremental mode a missing id only means that the transaction is not among the new
      // arrivals; it may have been in the pool all along. The flag is passed on so that absence
      // can be read accordingly.
      process_unconfirmed_transfer(incremental, txid, entry.second, added.count(txid) != 0, now, refreshed);
      MDEBUG("Resulting state of that entry: " << static_cast<uint32_t>(entry.second.m_state));
    }

    process_txs.clear();
    const std::unordered_set<crypto::hash> known = pool_payment_txids(m_unconfirmed_payments);
    for (const pool_tx_entry &entry : added_pool_txs)
      if (accept_pool_tx_for_processing(std::get<1>(entry), known))
        process_txs.push_back(entry);
    MTRACE("update_pool_state_from_pool_data end");
  }

  // Decides whether a pool transaction needs a scan. Recorded payments and ids already scanned are
  // refused; among the rest, the wallet's own sent transactions are refused too, unless they pay
  // another of its accounts.
  bool wallet2::accept_pool_tx_for_processing(const crypto::hash &txid,
                                              const std::unordered_set<crypto::hash> &known_pool_payment_txids)
  {
    if (known_pool_payment_txids.count(txid) != 0)
      return false;
    // Both generations must be checked, since process_pool_state moves ids from the first to the
    // second when the first fills up.
    if (m_scanned_pool_txs[0].count(txid) != 0 || m_scanned_pool_txs[1].count(txid) != 0)
    {
      MDEBUG("Already seen " << txid << ", and not for us, skipped");
      return false;
    }
    MINFO("Found new pool tx: " << txid);
    const auto sent = m_unconfirmed_txs.find(txid);
    if (sent == m_unconfirmed_txs.end())
      return true;

    // Money sent to another of the wallet's own accounts is incoming there.
    for (const cryptonote::tx_destination_entry &dest : sent->second.m_dests)
    {
      const auto own = m_subaddresses.find(dest.addr.m_spend_public_key);
      // For a transaction sent from account 0, a destination in account 1 makes it worth scanning,
      // while one that returns to account 0 does not.
      if (own != m_subaddresses.end() && own->second.major != sent->second.m_subaddr_account)
        return true;
    }
    MINFO("We sent that one");
    return false;
  }

  void wallet2::remove_obsolete_pool_txs(const std::vector<crypto::hash> &tx_hashes, bool remove_if_found)
  {
    remove_obsolete_pool_txs(std::unordered_set<crypto::hash>(tx_hashes.begin(), tx_hashes.end()), remove_if_found);
  }

  // The flag selects the meaning of the set. With true, the set names what has left and matches
  // are erased; with false, it names what is still there and everything else is erased. An empty
  // set therefore removes nothing in the first case and all payments in the second.
  void wallet2::remove_obsolete_pool_txs(const std::unordered_set<crypto::hash> &tx_hashes, bool remove_if_found)
  {
    auto it = m_unconfirmed_payments.begin();
    while (it != m_unconfirmed_payments.end())
    {
      const bool found = tx_hashes.count(it->second.m_pd.m_tx_hash) != 0;
      if (found != remove_if_found)
      {
        ++it;
        continue;
      }
      // Copied, not referenced, because the erase below destroys the entry while the log and the
      // callback still need the id. The callback runs once per erased entry, so a transaction with
      // two payments is reported twice.
      const crypto::hash txid = it->second.m_pd.m_tx_hash;
      MDEBUG("Removing " << txid << " from unconfirmed payments");
      it = m_unconfirmed_payments.erase(it);
      if (m_callback)
        m_callback->on_pool_tx_removed(txid);
    }
  }

  // Scans the list prepared by update_pool_state and remembers each id, so that
  // accept_pool_tx_for_processing turns it away next time.
  void wallet2::process_pool_state(const std::vector<pool_tx_entry> &txs)
  {
    MTRACE("process_pool_state start");
    const uint64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const pool_tx_entry &entry : txs)
    {
      const cryptonote::transaction &tx = std::get<0>(entry);
      const crypto::hash &txid = std::get<1>(entry);
      process_new_transaction(txid, tx, std::vector<uint64_t>(), 0, 0, now, false, true, std::get<2>(entry),
                              tx_cache_data(), nullptr, false);
      // Recorded only after the scan returns. If the scan throws, this id and those after it stay
      // unmarked and can be offered again.
      m_scanned_pool_txs[0].insert(txid);
      if (m_scanned_pool_txs[0].size() > scanned_pool_txs_generation_size)
      {
        // The 5001st id triggers this: the full set becomes generation 1, and the former
        // generation 1, now in slot 0, is cleared. Clearing before the swap would lose the recent
        // ids and keep the old ones.
        std::swap(m_scanned_pool_txs[0], m_scanned_pool_txs[1]);
        m_scanned_pool_txs[0].clear();
      }
    }
    MTRACE("process_pool_state end");
  }
}
