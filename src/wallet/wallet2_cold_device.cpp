// Signing on a device that holds the spend key and signs whole transactions
// itself: the built transactions are checked before anything leaves the
// wallet, handed over as construction data with every owned output, and what
// the device signed is checked again before anyone may relay it.
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include <boost/optional/optional.hpp>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "device/device.hpp"
#include "device/device_cold_sign.hpp"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/pending_tx_validation.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_cold_sign.h"
#include "wallet/wallet2_tx_sets.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{

  void wallet2::cold_sign_tx(const std::vector<pending_tx> &ptx_vector, signed_tx_set &exported_txs,
                             std::vector<cryptonote::address_parse_info> &dsts_info,
                             std::vector<std::string> &tx_device_aux)
  {
    tools::wallet::check_consistent_ins_outs(ptx_vector);
    for (const pending_tx &ptx : ptx_vector)
      tools::wallet::sanity_check_tx_construction_data(ptx.construction_data);

    hw::device &hwdev = m_account.get_device();
    if (!hwdev.has_tx_cold_sign())
      throw std::invalid_argument("Device does not support cold sign protocol");

    unsigned_tx_set txs;
    for (const pending_tx &ptx : ptx_vector)
      txs.txes.push_back(tx_sets::construction_data_with_plain_payment_id(ptx, hwdev));
    txs.transfers = std::make_tuple(0, m_transfers.size(), m_transfers);

    // A cold device signs sets through the signer interface it offers beside.
    hw::device_cold_signer *dev_cold =
        dynamic_cast<hw::device_cold *>(&hwdev) ? dynamic_cast<hw::device_cold_signer *>(&hwdev) : nullptr;
    if (dev_cold == nullptr)
    {
      MERROR("Device does not implement cold signing interface");
      throw std::runtime_error("Device does not implement cold signing interface");
    }

    hw::cold_sign_aux_data aux_data;
    aux_data.recipients = dsts_info;
    // The device must build the range proofs the chain takes at this height.
    if (use_fork_rules(15, 10))
      aux_data.bulletproof_version = 4;
    else if (use_fork_rules(13, 10))
      aux_data.bulletproof_version = 3;
    else if (use_fork_rules(10, 10))
      aux_data.bulletproof_version = 2;
    else
      aux_data.bulletproof_version = 1;
    aux_data.hard_fork = get_current_hard_fork();

    // The device names transfers by their place in the set's copy, which
    // holds every transfer from the first.
    const std::vector<transfer_details> &set_transfers = std::get<2>(txs.transfers);
    hw::device_cold::cold_sign_wallet_hooks hooks;
    hooks.get_tx_pub_key_from_received_outs = [this, &set_transfers](size_t i) {
      return get_tx_pub_key_from_received_outs(set_transfers.at(i));
    };
    hw::cold_signed_tx_set signed_set{exported_txs};
    dev_cold->sign_transactions(hooks, hw::cold_unsigned_tx_set{txs}, signed_set, aux_data);
    tx_device_aux = aux_data.device_aux;

    MDEBUG("Signed tx data from hw: " << exported_txs.ptx.size() << " transactions");
    boost::optional<std::function<const crypto::key_image(uint64_t)>> no_resolver;
    sanity_check_pending_txs(exported_txs.ptx, true, false, no_resolver, false);
    for (const pending_tx &ptx : exported_txs.ptx)
      MWARNING(cryptonote::obj_to_json_str(ptx.tx));
  }

  void wallet2::cold_tx_aux_import(const std::vector<pending_tx> &ptx, const std::vector<std::string> &tx_device_aux)
  {
    if (ptx.size() != tx_device_aux.size())
    {
      MERROR("TX aux has invalid size");
      throw std::runtime_error("TX aux has invalid size");
    }
    for (size_t i = 0; i < ptx.size(); ++i)
      m_tx_device[cryptonote::get_transaction_hash(ptx[i].tx)] = tx_device_aux[i];
  }

  uint8_t wallet2::get_current_hard_fork()
  {
    if (m_offline)
      return 0;

    cryptonote::COMMAND_RPC_HARD_FORK_INFO::request req_t{};
    cryptonote::COMMAND_RPC_HARD_FORK_INFO::response resp_t{};
    req_t.version = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      const bool r = larch::net_utils::invoke_http_json_rpc<cryptonote::COMMAND_RPC_HARD_FORK_INFO>(
          "/json_rpc", "hard_fork_info", req_t, resp_t, *m_http_client, rpc_timeout, "POST", "0",
          wallet_conversion_log_category);
      WALLET_THROW_IF(!r, error::no_connection_to_daemon, "hard_fork_info");
    }
    // The error log names the failed check by the statuses' own names.
    using cryptonote::CORE_RPC_STATUS_BUSY;
    using cryptonote::CORE_RPC_STATUS_OK;
    WALLET_THROW_IF(resp_t.status == CORE_RPC_STATUS_BUSY, error::daemon_busy, "hard_fork_info");
    WALLET_THROW_IF(resp_t.status != CORE_RPC_STATUS_OK, error::wallet_generic_rpc_error,
                    "hard_fork_info", m_trusted_daemon ? resp_t.status : std::string("daemon error"));
    return resp_t.version;
  }
}
