// One transaction asked of the daemon by id: what checking a transaction
// key and the payment and spend proofs read from the chain.
#include <string>

#include "hex.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "span.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  // how.reply_check picks between two ways of reporting failure: when it is null, a failed call
  // and a wrong count both raise how.call_failed; otherwise the call, the status and the count are
  // checked in turn, with a message for each. tx is filled before the id is compared, so a caller
  // that catches an error must not use what it holds.
  cryptonote::COMMAND_RPC_GET_TRANSACTIONS::entry wallet2::fetch_one_tx(const crypto::hash &txid,
                                                                        const one_tx_fetch &how,
                                                                        cryptonote::transaction &tx)
  {
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req;
    cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res;
    req.txs_hashes.push_back(larch::to_hex::string(larch::as_byte_span(txid)));
    req.decode_as_json = false;
    req.prune = true;
    req.split = false;
    {
      // Held from the reading of the credits to the cost check, so that another thread's call
      // under this mutex cannot change the balance between the two.
      const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      req.client = get_client_signature();
      const uint64_t pre_call_credits = m_rpc_payment_state.credits;
      const bool r = larch::net_utils::invoke_http_json("/gettransactions", req, res, *m_http_client, how.timeout,
                                                        "POST", wallet_conversion_log_category);
      if (how.reply_check == nullptr)
      {
        WALLET_THROW_IF(!r || res.txs.size() != 1, error::wallet_internal_error, how.call_failed);
      }
      else
      {
        throw_on_rpc_response_error(r, {0, std::string()}, res.status, how.reply_check);
        WALLET_THROW_IF(res.status != cryptonote::CORE_RPC_STATUS_OK, error::wallet_generic_rpc_error,
                        how.reply_check, get_rpc_status(res.status));
        WALLET_THROW_IF(res.txs.size() != 1, error::wallet_internal_error,
                        "daemon returned wrong response for gettransactions, wrong txs count = " +
                            std::to_string(res.txs.size()) + ", expected 1");
      }
      check_rpc_cost("/gettransactions", res.credits, pre_call_credits, 0.5);
    }

    crypto::hash tx_hash;
    WALLET_THROW_IF(!get_pruned_tx(res.txs.front(), tx, tx_hash), error::wallet_internal_error, how.parse_failed);
    // A count of one does not tell which transaction came back, so its id is compared with the one
    // asked for.
    WALLET_THROW_IF(tx_hash != txid, error::wallet_internal_error, how.wrong_tx);
    // front() is an lvalue: without the move the whole entry would be copied.
    return std::move(res.txs.front());
  }
}
