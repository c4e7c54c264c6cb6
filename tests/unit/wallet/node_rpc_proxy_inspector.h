// Reads the node proxy's caches, which have no public getters, so that the
// tests can see what construction, invalidate and the wallet did to them.
#pragma once

#include "wallet/node_rpc_proxy.h"

namespace tools
{
  // Pairs a writer with a checker: a test calls fill_caches, runs the action under test, then asks
  // caches_reset whether the fields are back at their constructed values. The two lists are kept
  // by hand, so a cache added to NodeRPCProxy needs a line in both. All members are static and no
  // state is held here.
  struct node_rpc_proxy_inspector
  {
    static const crypto::secret_key &client_secret_key(const NodeRPCProxy &p) { return p.client_secret_key; }
    static bool offline(const NodeRPCProxy &p) { return p.offline; }
    // Each scalar gets a value other than the one caches_reset expects, so a field that a reset
    // misses shows up. The same proxy comes back by reference, so the call can be chained.
    static NodeRPCProxy &fill_caches(NodeRPCProxy &p)
    {
      p.height = 1;
      for (uint64_t &h : p.earliest_height)
        h = 2;
      p.fee_estimate = 3;
      p.fee_estimate_height = 4;
      p.fee_estimate_grace_blocks = 5;
      p.fee_estimate_fees = {6, 7};
      p.fee_quantization_mask = 8;
      p.adjusted_time = 9;
      p.rpc_version = 10;
      p.target_height = 11;
      p.block_weight_limit = 12;
      p.get_info_time = 13;
      p.rpc_payment_info_time = 14;
      p.rpc_payment_diff = 15;
      p.rpc_payment_credits_per_hash_found = 16;
      p.rpc_payment_blob = "blob";
      p.rpc_payment_height = 17;
      p.rpc_payment_seed_height = 18;
      // One non-zero byte is enough to make the hash differ from crypto::null_hash.
      p.rpc_payment_seed_hash.data[0] = 19;
      p.rpc_payment_next_seed_hash.data[0] = 20;
      p.rpc_payment_cookie = 21;
      p.height_time = 22;
      p.target_height_time = 23;
      p.daemon_hard_forks = {{1, 24}};
      return p;
    }
    // True when every cache holds its value after construction.
    static bool caches_reset(const NodeRPCProxy &p)
    {
      for (uint64_t h : p.earliest_height)
        if (h != 0)
          return false;
      // The quantization mask is the one number that resets to 1, not 0.
      return p.height == 0 && p.fee_estimate == 0 && p.fee_estimate_height == 0 &&
             p.fee_estimate_grace_blocks == 0 && p.fee_estimate_fees.empty() && p.fee_quantization_mask == 1 &&
             p.adjusted_time == 0 && p.rpc_version == 0 && p.target_height == 0 && p.block_weight_limit == 0 &&
             p.get_info_time == 0 && p.rpc_payment_info_time == 0 && p.rpc_payment_diff == 0 &&
             p.rpc_payment_credits_per_hash_found == 0 && p.rpc_payment_height == 0 &&
             p.rpc_payment_seed_height == 0 && p.rpc_payment_seed_hash == crypto::null_hash &&
             p.rpc_payment_next_seed_hash == crypto::null_hash && p.rpc_payment_cookie == 0 && p.height_time == 0 &&
             p.target_height_time == 0 && p.daemon_hard_forks.empty();
    }
    // caches_reset does not compare the blob; a test that needs it reads it here.
    static const cryptonote::blobdata &rpc_payment_blob(const NodeRPCProxy &p) { return p.rpc_payment_blob; }
    static uint64_t height(const NodeRPCProxy &p) { return p.height; }
    static int64_t height_time(const NodeRPCProxy &p) { return p.height_time; }
    static int64_t target_height_time(const NodeRPCProxy &p) { return p.target_height_time; }
  };
}
