// The daemon link as the rest of the wallet sees it: whether it is usable and
// compatible, the translation of every daemon reply into the wallet's typed
// errors, the status text that may be shown, and the daemon's public nodes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cryptonote_basic/hardforks.h"
#include "misc_log_ex.h"
#include "net/parse.h"
#include "rpc/core_rpc_server_commands_defs.h"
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
    constexpr const char public_nodes_uri[] = "/get_public_nodes";

    // What a proxy query reports when the daemon does not know a fork.
    constexpr uint64_t unknown_height = std::numeric_limits<uint64_t>::max();

    struct fork_table
    {
      const cryptonote::hard_fork_row *rows;
      uint64_t count;
    };

    fork_table fork_table_of(cryptonote::network_type nettype)
    {
      switch (nettype)
      {
      case cryptonote::TESTNET:
        return {cryptonote::testnet_hard_forks, cryptonote::num_testnet_hard_forks};
      case cryptonote::STAGENET:
        return {cryptonote::stagenet_hard_forks, cryptonote::num_stagenet_hard_forks};
      default:
        return {cryptonote::mainnet_hard_forks, cryptonote::num_mainnet_hard_forks};
      }
    }

    // The daemon's texts for its JSON-RPC error codes.
    std::string rpc_server_error_message(int64_t code)
    {
      switch (code)
      {
      case -1: return "Invalid parameter";
      case -2: return "Height is too large";
      case -3: return "Reserve size is too large";
      case -4: return "Wrong wallet address";
      case -5: return "Internal error";
      case -6: return "Wrong block blob";
      case -7: return "Block not accepted";
      case -9: return "Core is busy";
      case -10: return "Wrong block blob size";
      case -11: return "Unsupported RPC";
      case -12: return "Mining to subaddress is not supported";
      case -13: return "Regtest mode required";
      case -14: return "Payment required";
      case -15: return "Invalid client";
      case -16: return "Payment too low";
      case -17: return "Duplicate payment";
      case -18: return "Stale payment";
      case -19: return "Parameters beyond restricted allowance";
      case -20: return "Command is unsupported in bootstrap mode";
      case -21: return "Payments not enabled";
      default:
        MERROR("Unknown error: " << std::to_string(code));
        return "Unknown error";
      }
    }

    // A node is offered only under the host text its address prints as, so
    // that what the user picks connects where the daemon said.
    bool usable_public_node(cryptonote::public_node &node)
    {
      if (node.rpc_port == 0)
        return false;
      const net::expect<larch::net_utils::network_address> address = net::parse_network_address(node.host, node.rpc_port);
      if (!address)
        return false;
      try
      {
        const std::string host = address->host_str();
        if (node.host != host && node.host != address->str())
          return false;
        node.host = host;
        return true;
      }
      catch (const std::exception &)
      {
        // An address the system cannot print is no address to offer.
        return false;
      }
    }
  }

  // ---------------------------------------------------------- connection check

  bool wallet2::check_connection(uint32_t *version, bool *ssl, uint32_t timeout, bool *wallet_is_outdated,
                                 bool *daemon_is_outdated)
  {
    WALLET_THROW_IF(!m_is_initialized, error::wallet_not_initialized);

    if (m_offline)
    {
      m_rpc_version = 0;
      if (version)
        *version = 0;
      if (ssl)
        *ssl = false;
      return false;
    }

    if (m_light_wallet)
    {
      m_rpc_version = 0;
      if (version)
        *version = 0;
      if (ssl)
        *ssl = m_light_wallet_connected;
      return m_light_wallet_connected;
    }

    {
      std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      if (!m_http_client->is_connected(ssl))
      {
        // Whatever the proxy learnt belongs to the link that went away; the
        // next daemon may be another one.
        m_rpc_version = 0;
        m_node_rpc_proxy.invalidate();
        if (!m_http_client->connect(std::chrono::milliseconds(timeout)))
          return false;
        if (!m_http_client->is_connected(ssl))
          return false;
      }
    }

    // Released first: the proxy takes the mutex again for its own request.
    if (m_rpc_version == 0 && !check_version(version, wallet_is_outdated, daemon_is_outdated))
      return false;
    if (version)
      *version = m_rpc_version;
    return true;
  }

  bool wallet2::check_version(uint32_t *version, bool *wallet_is_outdated, bool *daemon_is_outdated)
  {
    uint32_t rpc_version = 0;
    std::vector<std::pair<uint8_t, uint64_t>> daemon_hard_forks;
    uint64_t height = 0;
    uint64_t target_height = 0;
    if (m_node_rpc_proxy.get_rpc_version(rpc_version, daemon_hard_forks, height, target_height))
    {
      if (version)
        *version = 0;
      return false;
    }

    if (!m_allow_mismatched_daemon_version &&
        !check_hard_fork_version(m_nettype, daemon_hard_forks, height, target_height, wallet_is_outdated,
                                 daemon_is_outdated))
      return false;

    m_rpc_version = rpc_version;
    return true;
  }

  bool wallet2::check_hard_fork_version(cryptonote::network_type nettype,
                                        const std::vector<std::pair<uint8_t, uint64_t>> &daemon_hard_forks,
                                        const uint64_t height, const uint64_t target_height,
                                        bool *wallet_is_outdated, bool *daemon_is_outdated)
  {
    const fork_table table = fork_table_of(nettype);
    const uint64_t wallet_forks = table.count;
    const uint64_t daemon_forks = daemon_hard_forks.size();
    const uint64_t current = std::max(height, target_height);

    if (daemon_forks == 0)
    {
      // An older daemon lists no forks; ask it whether it knows the wallet's
      // last but one version.
      uint64_t earliest = unknown_height;
      if (m_node_rpc_proxy.get_earliest_height(static_cast<uint8_t>(wallet_forks - 1), earliest))
      {
        // A daemon that cannot say is taken as one that does not know it.
        earliest = unknown_height;
      }
      const bool unknown = earliest == unknown_height;
      if (daemon_is_outdated)
        *daemon_is_outdated = unknown;
      if (!unknown)
        return true;
      return current < table.rows[wallet_forks - 2].height;
    }

    if (daemon_is_outdated)
      *daemon_is_outdated = daemon_forks < wallet_forks;
    if (wallet_is_outdated)
      *wallet_is_outdated = daemon_forks > wallet_forks;

    // Either side lacking forks is accepted until the chain reaches the first
    // fork that it lacks.
    if (daemon_forks < wallet_forks)
      return current < table.rows[daemon_forks].height;
    if (daemon_forks > wallet_forks)
      return current < daemon_hard_forks[wallet_forks].second;
    return true;
  }

  // ------------------------------------------------------------- RPC results

  void wallet2::throw_on_rpc_response_error(bool r, const larch::json_rpc::error &error,
                                            const std::string &status, const char *method) const
  {
    // A coded refusal says more than a lost link, so it is tested first. The
    // daemon's code is tested and named in all its 64 bits: cut to 32 first,
    // 2^32 would read as no error and 2^32 - 1 as "Invalid parameter". Only
    // the error record, which holds 32 bits, carries it cut.
    WALLET_THROW_IF(error.code != 0, error::wallet_coded_rpc_error, method,
                    static_cast<int32_t>(static_cast<uint32_t>(error.code)), rpc_server_error_message(error.code));
    WALLET_THROW_IF(!r, error::no_connection_to_daemon, method);
    // An empty status is what a reply that never came leaves behind.
    WALLET_THROW_IF(status.empty(), error::no_connection_to_daemon, method);
    WALLET_THROW_IF(status == cryptonote::CORE_RPC_STATUS_BUSY, error::daemon_busy, method);
    WALLET_THROW_IF(status == cryptonote::CORE_RPC_STATUS_PAYMENT_REQUIRED, error::payment_required, method);
  }

  std::string wallet2::get_rpc_status(const std::string &s) const
  {
    if (m_trusted_daemon)
      return s;
    // An untrusted daemon's own words could be anything, meant for the
    // user's eyes or a log: only the statuses the wallet acts on pass.
    if (s == cryptonote::CORE_RPC_STATUS_OK || s == cryptonote::CORE_RPC_STATUS_BUSY ||
        s == cryptonote::CORE_RPC_STATUS_PAYMENT_REQUIRED)
      return s;
    return "<error>";
  }

  // ------------------------------------------------------------- public nodes

  std::vector<cryptonote::public_node> wallet2::get_public_nodes(bool white_only)
  {
    cryptonote::COMMAND_RPC_GET_PUBLIC_NODES::request req{};
    cryptonote::COMMAND_RPC_GET_PUBLIC_NODES::response res{};
    req.gray = !white_only;
    req.white = true;
    req.include_blocked = false;

    {
      std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      const bool r =
          larch::net_utils::invoke_http_json(public_nodes_uri, req, res, *m_http_client, rpc_timeout, "POST",
                                             wallet_conversion_log_category);
      throw_on_rpc_response_error(r, {0, std::string()}, res.status, public_nodes_uri);
      WALLET_THROW_IF(res.status != cryptonote::CORE_RPC_STATUS_OK, error::wallet_generic_rpc_error,
                      public_nodes_uri, get_rpc_status(res.status));
    }

    std::vector<cryptonote::public_node> nodes;
    nodes.reserve(res.white.size() + res.gray.size());
    for (cryptonote::public_node &node : res.white)
      if (usable_public_node(node))
        nodes.push_back(std::move(node));
    for (cryptonote::public_node &node : res.gray)
      if (usable_public_node(node))
        nodes.push_back(std::move(node));
    return nodes;
  }
}
