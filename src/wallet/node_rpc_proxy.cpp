// Construction and cache resets of the node RPC proxy.
#include "wallet/node_rpc_proxy.h"

#include <algorithm>
#include <chrono>

namespace tools
{
  NodeRPCProxy::NodeRPCProxy(larch::net_utils::http::abstract_http_client &http_client,
                             rpc_payment_state_t &rpc_payment_state, std::recursive_mutex &mutex)
    : http_client(http_client),
      rpc_payment_state(rpc_payment_state),
      daemon_rpc_mutex(mutex),
      client_secret_key(),
      offline(false)
  {
    invalidate();
  }

  void NodeRPCProxy::invalidate()
  {
    height = 0;
    std::fill(std::begin(earliest_height), std::end(earliest_height), 0);
    fee_estimate = 0;
    fee_estimate_height = 0;
    fee_estimate_grace_blocks = 0;
    fee_estimate_fees.clear();
    fee_quantization_mask = 1;
    adjusted_time = 0;
    rpc_version = 0;
    target_height = 0;
    block_weight_limit = 0;
    get_info_time = 0;
    rpc_payment_info_time = 0;
    rpc_payment_diff = 0;
    rpc_payment_credits_per_hash_found = 0;
    rpc_payment_height = 0;
    rpc_payment_seed_height = 0;
    rpc_payment_seed_hash = crypto::null_hash;
    rpc_payment_next_seed_hash = crypto::null_hash;
    rpc_payment_cookie = 0;
    height_time = 0;
    target_height_time = 0;
    daemon_hard_forks.clear();
  }

  void NodeRPCProxy::set_height(uint64_t h)
  {
    height = h;
    height_time = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  }
}
