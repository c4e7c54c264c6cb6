// The wallet's height questions: which network a wallet file belongs to, the
// daemon's height, target height and clock, whether the wallet has caught up,
// the link's traffic, and the block hash chain taken out and put back whole.
#include <string>
#include <tuple>
#include <vector>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "misc_log_ex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // What an untrusted daemon's failure shows as: its own text could be
    // anything, meant for the user's eyes.
    constexpr const char untrusted_daemon_error[] = "daemon error";
  }

  void wallet2::check_genesis(const crypto::hash &genesis_hash) const
  {
    const std::string what = "Genesis block mismatch. You probably use wallet without testnet (or stagenet) flag "
                             "with blockchain from test (or stage) network or vice versa";
    WALLET_THROW_IF(genesis_hash != m_blockchain.genesis(), error::wallet_internal_error, what);
  }

  uint64_t wallet2::get_daemon_blockchain_height(std::string &err)
  {
    uint64_t height = 0;
    const boost::optional<std::string> result = m_node_rpc_proxy.get_height(height);
    if (result)
    {
      err = m_trusted_daemon ? *result : std::string(untrusted_daemon_error);
      return 0;
    }
    err = "";
    return height;
  }

  uint64_t wallet2::get_daemon_blockchain_target_height(std::string &err)
  {
    err = "";
    uint64_t target_height = 0;
    const boost::optional<std::string> result = m_node_rpc_proxy.get_target_height(target_height);
    if (result && *result != cryptonote::CORE_RPC_STATUS_OK)
    {
      err = m_trusted_daemon ? *result : std::string(untrusted_daemon_error);
      return 0;
    }
    return target_height;
  }

  bool wallet2::is_synced()
  {
    uint64_t height = 0;
    const boost::optional<std::string> result = m_node_rpc_proxy.get_height(height);
    if (result && *result != cryptonote::CORE_RPC_STATUS_OK)
      return false;
    return m_blockchain.size() >= height;
  }

  uint64_t wallet2::get_bytes_sent() const
  {
    return m_http_client->get_bytes_sent();
  }

  uint64_t wallet2::get_bytes_received() const
  {
    return m_http_client->get_bytes_received();
  }

  uint64_t wallet2::get_daemon_adjusted_time()
  {
    uint64_t adjusted_time = 0;
    const boost::optional<std::string> result = m_node_rpc_proxy.get_adjusted_time(adjusted_time);
    WALLET_THROW_IF(result, error::wallet_internal_error, "Invalid adjusted time from daemon");
    return adjusted_time;
  }

  std::tuple<size_t, crypto::hash, std::vector<crypto::hash>> wallet2::export_blockchain() const
  {
    std::tuple<size_t, crypto::hash, std::vector<crypto::hash>> bc;
    std::get<0>(bc) = m_blockchain.offset();
    std::get<1>(bc) = m_blockchain.size() > 0 ? m_blockchain.genesis() : crypto::null_hash;
    for (size_t height = m_blockchain.offset(); height < m_blockchain.size(); ++height)
      std::get<2>(bc).push_back(m_blockchain[height]);
    return bc;
  }

  void wallet2::import_blockchain(const std::tuple<size_t, crypto::hash, std::vector<crypto::hash>> &bc)
  {
    m_blockchain.clear();
    const size_t offset = std::get<0>(bc);
    if (offset)
    {
      // The hashes below the offset were never exported: the genesis hash
      // stands in for the one at offset - 1, as if it had been pushed for
      // every height and trimmed away to the last. Placed directly, since
      // an offset taken from outside must not cost one hash per height.
      m_blockchain.push_back(std::get<1>(bc));
      m_blockchain.m_offset = offset - 1;
    }
    for (const crypto::hash &hash : std::get<2>(bc))
      m_blockchain.push_back(hash);

    cryptonote::block genesis;
    generate_genesis(genesis);
    check_genesis(cryptonote::get_block_hash_value(genesis));
    m_last_block_reward = cryptonote::get_outs_money_amount(genesis.miner_tx);
  }
}
