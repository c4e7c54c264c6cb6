// Handing a signed transaction to the daemon or the light-wallet server, and
// recording it once the peer took it: the unconfirmed entry, the secret keys
// and the spent inputs.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "span.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/pending_tx_validation.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_tx_sets.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"
#include "wallet/wallet_light_rpc.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    constexpr double send_raw_tx_cost = 100;

    std::string rejection_reason(const cryptonote::COMMAND_RPC_SEND_RAW_TX::response &res)
    {
      const std::pair<bool, const char *> flags[] = {
          {res.low_mixin, "bad ring size"},
          {res.double_spend, "double spend"},
          {res.invalid_input, "invalid input"},
          {res.invalid_output, "invalid output"},
          {res.too_few_outputs, "too few outputs"},
          {res.too_big, "too big"},
          {res.overspend, "overspend"},
          {res.fee_too_low, "fee too low"},
          {res.sanity_check_failed, "tx sanity check failed"},
          {res.not_relayed, "tx was not relayed"},
      };
      std::string reason;
      for (const auto &f : flags)
        if (f.first)
          reason += (reason.empty() ? "" : ", ") + std::string(f.second);
      return reason;
    }

    // A signed set's stand-in for the key it does not carry, stored, would
    // be answered as the transaction's key.
    bool is_real_tx_key(const crypto::secret_key &key)
    {
      return key != crypto::secret_key{} && key != tx_sets::placeholder_tx_key();
    }
  }

  void wallet2::commit_tx(pending_tx &ptx)
  {
    using namespace cryptonote;

    // Checked before anything leaves: a transaction relayed but left out
    // of the records would spend outputs the wallet still counts.
    for (size_t idx : ptx.selected_transfers)
      WALLET_THROW_IF(idx >= m_transfers.size(), error::wallet_internal_error,
                      "Bad output index in selected transfers: " + std::to_string(idx));

    const std::string tx_hex = larch::to_hex::string(larch::strspan<std::uint8_t>(tx_to_blob(ptx.tx)));
    bool outcome_unknown = false;
    if (m_light_wallet)
    {
      COMMAND_RPC_SUBMIT_RAW_TX::request oreq;
      COMMAND_RPC_SUBMIT_RAW_TX::response ores;
      oreq.address = get_account_address_as_str(m_nettype, false, m_account.get_keys().m_account_address);
      oreq.view_key = larch::to_hex::string(larch::as_byte_span(m_account.get_keys().m_view_secret_key));
      oreq.tx = tx_hex;
      // Sent as every other request to the server: nothing while offline, and
      // the view key it carries only where the others may take theirs.
      const bool r = light_wallet_rpc::invoke_with_view_key(*m_http_client, m_daemon_rpc_mutex, m_offline,
                                                            m_light_wallet_route, "/submit_raw_tx", oreq, ores);
      memwipe(&oreq.view_key[0], oreq.view_key.size());
      WALLET_THROW_IF(!r, error::no_connection_to_daemon, "submit_raw_tx");
      WALLET_THROW_IF(ores.status != "OK" && ores.status != "success", error::tx_rejected, ptx.tx,
                      get_rpc_status(ores.status), ores.error);
    }
    else
    {
      COMMAND_RPC_SEND_RAW_TX::request req;
      req.tx_as_hex = tx_hex;
      req.do_not_relay = false;
      req.do_sanity_checks = true;
      COMMAND_RPC_SEND_RAW_TX::response daemon_send_resp;
      const std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      const uint64_t pre_call_credits = m_rpc_payment_state.credits;
      req.client = get_client_signature();
      const bool r = larch::net_utils::invoke_http_json("/sendrawtransaction", req, daemon_send_resp, *m_http_client,
                                                        rpc_timeout, "POST", wallet_conversion_log_category);
      // A request that went out whole and got no answer may be in the node's
      // pool and on its way into a block. Reported as no connection with
      // nothing recorded, it would leave its inputs looking unspent: the user
      // might pay again by other means, and a retry would be refused as a
      // double spend. It is recorded as if accepted instead, and the pool
      // watch settles it: found in the pool or a block, or failed with its
      // inputs freed.
      outcome_unknown = !r && m_http_client->request_unanswered();
      if (!outcome_unknown)
      {
        throw_on_rpc_response_error(r, {0, std::string()}, daemon_send_resp.status, "sendrawtransaction");
        WALLET_THROW_IF(daemon_send_resp.status != CORE_RPC_STATUS_OK, error::tx_rejected, ptx.tx,
                        get_rpc_status(daemon_send_resp.status), rejection_reason(daemon_send_resp));
        check_rpc_cost("/sendrawtransaction", daemon_send_resp.credits, pre_call_credits, send_raw_tx_cost);
      }
    }

    const crypto::hash txid = get_transaction_hash(ptx.tx);
    // Without store-tx-info the record keeps no payment id, destinations or
    // key, but it still holds what went in and what went out (the sum of
    // the destinations' amounts, never their addresses): the amount and fee
    // of every listing are taken from those two sums, and a record without
    // them would show amount 0 and a fee wrapped below zero, where a restore
    // from the chain shows both right.
    uint64_t amount_in = 0;
    for (size_t idx : ptx.selected_transfers)
      amount_in += m_transfers[idx].amount();
    add_unconfirmed_tx(txid, ptx.tx, amount_in, ptx.dests, store_tx_info() ? get_payment_id(ptx) : crypto::null_hash,
                       ptx.change_dts.amount, ptx.construction_data.subaddr_account,
                       ptx.construction_data.subaddr_indices);
    if (!store_tx_info())
      m_unconfirmed_txs[txid].m_dests.clear();
    if (store_tx_info() && is_real_tx_key(ptx.tx_key))
    {
      m_tx_keys[txid] = ptx.tx_key;
      m_additional_tx_keys[txid] = ptx.additional_tx_keys;
    }

    MDEBUG("transaction " << "<" << larch::to_hex::string(larch::as_byte_span(txid)) << ">"
                          << " generated ok and sent to daemon, key_images: [" << ptx.key_images << "]");

    for (size_t idx : ptx.selected_transfers)
    {
      set_spent(idx, 0);
      // The nonces of a spent output must never sign again: a second use
      // with another message gives its key away.
      std::vector<rct::key> &nonces = m_transfers[idx].m_multisig_k;
      if (!nonces.empty())
        memwipe(nonces.data(), nonces.size() * sizeof(rct::key));
      nonces.clear();
    }

    WALLET_THROW_IF(outcome_unknown, error::tx_outcome_unknown, txid);

    const uint32_t account = ptx.construction_data.subaddr_account;
    MINFO("Transaction successfully sent. <" << "<" << larch::to_hex::string(larch::as_byte_span(txid)) << ">"
                                             << ">" << std::endl
                                             << "Commission: " << print_money(ptx.fee)
                                             << " (dust sent to dust addr: "
                                             << print_money(ptx.dust_added_to_fee ? 0 : ptx.dust) << ")" << std::endl
                                             << "Balance: " << print_money(balance(account, false)) << std::endl
                                             << "Unlocked: " << print_money(unlocked_balance(account, false))
                                             << std::endl
                                             << "Please, wait for confirmation for your balance to be unlocked.");
  }

  void wallet2::commit_tx(std::vector<pending_tx> &ptx_vector)
  {
    for (pending_tx &ptx : ptx_vector)
      commit_tx(ptx);
  }

  void wallet2::sanity_check_pending_txs(const std::vector<pending_tx> &ptx_vector, bool skip_tx_key_checks,
                                         bool expect_imported_key_images,
                                         boost::optional<std::function<const crypto::key_image(uint64_t)>> &resolver,
                                         bool read_only) const
  {
    resolver = make_transfer_ki_resolver(m_transfers, expect_imported_key_images, resolver);
    tools::wallet::sanity_check_pending_txes(ptx_vector, m_nettype, m_account.get_keys(), m_subaddresses,
                                             m_transfers, skip_tx_key_checks, resolver, read_only);
  }
}
