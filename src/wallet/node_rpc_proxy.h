// The wallet's caching front for questions about the daemon's state: each
// answer is kept for a while, so that asking again costs no exchange.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional/optional.hpp>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"
#include "net/abstract_http_client.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "wallet/wallet_rpc_helpers.h"

namespace tools
{
  class NodeRPCProxy
  {
  public:
    // Whole seconds since the Unix epoch. Every cache age is measured on it;
    // an empty one reads the system clock.
    using clock_fn = std::function<int64_t()>;

    NodeRPCProxy(larch::net_utils::http::abstract_http_client &http_client, rpc_payment_state_t &rpc_payment_state,
                 std::recursive_mutex &mutex, clock_fn clock = clock_fn());

    void set_client_secret_key(const crypto::secret_key &skey);
    // Forgets every cached daemon value; the key, the offline flag and the
    // payment blob stay.
    void invalidate();
    void set_offline(bool is_offline);
    void set_height(uint64_t h);

    boost::optional<std::string> get_rpc_version(uint32_t &rpc_version,
                                                 std::vector<std::pair<uint8_t, uint64_t>> &daemon_hard_forks,
                                                 uint64_t &height, uint64_t &target_height);
    boost::optional<std::string> get_height(uint64_t &height);
    boost::optional<std::string> get_target_height(uint64_t &height);
    boost::optional<std::string> get_block_weight_limit(uint64_t &block_weight_limit);
    boost::optional<std::string> get_adjusted_time(uint64_t &adjusted_time);
    boost::optional<std::string> get_earliest_height(uint8_t version, uint64_t &earliest_height);
    boost::optional<std::string> get_dynamic_base_fee_estimate(uint64_t grace_blocks, uint64_t &fee);
    boost::optional<std::string> get_dynamic_base_fee_estimate_2021_scaling(uint64_t grace_blocks,
                                                                            std::vector<uint64_t> &fees);
    boost::optional<std::string> get_fee_quantization_mask(uint64_t &fee_quantization_mask);
    boost::optional<std::string> get_rpc_payment_info(bool mining, bool &payment_required, uint64_t &credits,
                                                      uint64_t &diff, uint64_t &credits_per_hash_found,
                                                      cryptonote::blobdata &blob, uint64_t &height,
                                                      uint64_t &seed_height, crypto::hash &seed_hash,
                                                      crypto::hash &next_seed_hash, uint32_t &cookie);
    boost::optional<std::string> get_block_header_by_height(uint64_t height,
                                                            cryptonote::block_header_response &block_header);
    boost::optional<std::string> get_transactions(
        const std::vector<crypto::hash> &txids,
        const std::function<void(const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request &,
                                 const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response &, bool)> &f);

  private:
    // Lets the unit tests read the caches without a daemon.
    friend struct node_rpc_proxy_inspector;

    // What get_info leaves, read under the lock that checked or wrote it:
    // another thread may forget the caches as soon as that lock is free.
    struct info_answer
    {
      uint64_t height = 0;
      uint64_t target_height = 0;
      uint64_t block_weight_limit = 0;
      uint64_t adjusted_time = 0;
    };
    boost::optional<std::string> get_info(info_answer &answer);
    int64_t now() const;
    // Expects `cache_mutex` held, or the proxy not yet shared.
    void reset_caches();
    // Signs with the key as it is now; takes `cache_mutex` itself.
    std::string client_signature() const;
    // One JSON-RPC exchange under the daemon RPC mutex, its outcome turned
    // into the error text; the paid form also signs the request and books
    // the credits when an expected cost is given.
    template<typename COMMAND>
    boost::optional<std::string> exchange(const char *method, const typename COMMAND::request &req,
                                          typename COMMAND::response &res);
    template<typename COMMAND>
    boost::optional<std::string> paid_exchange(const char *method, typename COMMAND::request &req,
                                               typename COMMAND::response &res,
                                               boost::optional<double> expected_cost);

    larch::net_utils::http::abstract_http_client &http_client;
    rpc_payment_state_t &rpc_payment_state;
    std::recursive_mutex &daemon_rpc_mutex;
    // Guards the key, the offline flag and every cache below. It is never
    // held across an exchange.
    mutable std::mutex cache_mutex;
    crypto::secret_key client_secret_key;
    bool offline;

    // Caches; `invalidate` sets each back to its value after construction.
    uint64_t height;
    uint64_t earliest_height[256];
    uint64_t fee_estimate;
    uint64_t fee_estimate_height;
    uint64_t fee_estimate_grace_blocks;
    std::vector<uint64_t> fee_estimate_fees;
    uint64_t fee_quantization_mask;
    uint64_t adjusted_time;
    uint32_t rpc_version;
    uint64_t target_height;
    uint64_t block_weight_limit;
    int64_t get_info_time;
    int64_t rpc_payment_info_time;
    uint64_t rpc_payment_diff;
    uint64_t rpc_payment_credits_per_hash_found;
    cryptonote::blobdata rpc_payment_blob;
    uint64_t rpc_payment_height;
    uint64_t rpc_payment_seed_height;
    crypto::hash rpc_payment_seed_hash;
    crypto::hash rpc_payment_next_seed_hash;
    uint32_t rpc_payment_cookie;
    int64_t height_time;
    int64_t target_height_time;
    std::vector<std::pair<uint8_t, uint64_t>> daemon_hard_forks;
    clock_fn clock_now;
  };
}
