// The pool part of a "/getblocks.bin" reply: transactions the daemon sent in
// full, ids of further ones it only named, and ids that left the pool. The
// named ones are fetched so that the wallet sees the pool as one list.
#include "wallet/wallet2.h"

#include <tuple>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  void wallet2::process_pool_info_extent(const cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response &res,
                                         std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> &process_txs,
                                         bool refreshed)
  {
    std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> added_pool_txs;
    added_pool_txs.reserve(res.added_pool_txs.size() + res.remaining_added_pool_txids.size());

    // Every delivered blob is parsed before anything is fetched or handed
    // on, so that one bad blob leaves the wallet's pool view as it was.
    for (const auto &pool_tx : res.added_pool_txs)
    {
      cryptonote::transaction tx;
      WALLET_THROW_IF(!cryptonote::parse_and_validate_tx_base_from_blob(pool_tx.tx_blob, tx, true),
                      error::wallet_internal_error, "Failed to validate transaction base from daemon");
      // The daemon's id is kept: a pruned transaction cannot be hashed again.
      added_pool_txs.emplace_back(std::move(tx), pool_tx.tx_hash, pool_tx.double_spend_seen);
    }

    if (!res.remaining_added_pool_txids.empty())
    {
      // Transactions the daemon fails to give are left out; the pool view is
      // still brought up to date with what did arrive.
      m_node_rpc_proxy.get_transactions(
          res.remaining_added_pool_txids,
          [this, &res, &added_pool_txs](const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request &req_t,
                                        const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response &res_t, bool r) {
            read_pool_txs(req_t, res_t, r, res.remaining_added_pool_txids, added_pool_txs);
            if (!r || res_t.status != cryptonote::CORE_RPC_STATUS_OK)
              MWARNING("Error calling gettransactions daemon RPC: r " << (r ? 1 : 0) << ", status "
                                                                      << get_rpc_status(res_t.status));
          });
    }

    update_pool_state_from_pool_data(res.pool_info_extent == 1, res.removed_pool_txids, added_pool_txs,
                                     process_txs, refreshed);
  }
}
