// The node RPC proxy: daemon state cached for a while, each query turned into
// at most one exchange, and every failure into one error text.
//
// Caches are written only after the exchange that filled them succeeded and
// the daemon RPC mutex was released; a failed query changes nothing, so the
// next one asks the daemon again at once.
//
// The shell's idle thread and its commands ask the same proxy, so every read
// and write of the key, the offline flag and the caches holds `cache_mutex`.
// It is taken after the daemon RPC mutex, which callers may hold already,
// and never held across an exchange or a call of another query: that keeps
// the two locks in one order, and a slow daemon from blocking the other
// thread's cached answers. Two threads that find the same cache stale may
// therefore both ask the daemon; each writes a whole answer. A query answers
// with what it read or wrote in one hold of the mutex, never with a second
// read after it: the other thread may have forgotten the caches between the
// two.
#include "wallet/node_rpc_proxy.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "hex.h"
#include "rpc/rpc_payment_signature.h"
#include "span.h"
#include "storages/http_abstract_invoke.h"

#include "misc_log_ex.h"
#include "wallet/wallet_internal.h"
#include "wallet/wallet_log_categories.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "net.http"

namespace
{
  // Ages of the caches, in seconds.
  constexpr uint64_t get_info_lifetime = 30;
  constexpr uint64_t rpc_payment_info_lifetime = 300;
  constexpr uint64_t rpc_payment_info_lifetime_mining = 10;

  // Mining writes its nonce at bytes 39 to 42 of the hashing blob: a
  // shorter blob has no room for it.
  constexpr size_t min_hashing_blob_size = 43;

  // A stamp is fresh for `lifetime` seconds. One later than now (the clock
  // was set back) is stale: trusting it could keep a cache for years.
  bool expired(int64_t stamp, int64_t now, uint64_t lifetime)
  {
    if (stamp > now)
      return true;
    // now >= stamp, so the difference fits a u64 whatever the two are.
    return static_cast<uint64_t>(now) - static_cast<uint64_t>(stamp) >= lifetime;
  }

  // An empty text gives the all-zero hash; anything else must be exactly
  // the 64 hex digits of one.
  bool decode_seed_hash(const std::string &text, crypto::hash &out)
  {
    if (text.empty())
    {
      out = crypto::null_hash;
      return true;
    }
    if (text.size() != 2 * sizeof(crypto::hash))
      return false;
    return larch::from_hex::to_buffer(larch::as_mut_byte_span(out), larch::strspan<char>(text));
  }
}

namespace tools
{
  NodeRPCProxy::NodeRPCProxy(larch::net_utils::http::abstract_http_client &http_client,
                             rpc_payment_state_t &rpc_payment_state, std::recursive_mutex &mutex, clock_fn clock)
    : http_client(http_client),
      rpc_payment_state(rpc_payment_state),
      daemon_rpc_mutex(mutex),
      client_secret_key(),
      offline(false),
      clock_now(std::move(clock))
  {
    reset_caches();
  }

  int64_t NodeRPCProxy::now() const
  {
    if (clock_now)
      return clock_now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void NodeRPCProxy::set_client_secret_key(const crypto::secret_key &skey)
  {
    const std::lock_guard<std::mutex> lock(cache_mutex);
    client_secret_key = skey;
  }

  void NodeRPCProxy::set_offline(bool is_offline)
  {
    const std::lock_guard<std::mutex> lock(cache_mutex);
    offline = is_offline;
  }

  void NodeRPCProxy::invalidate()
  {
    const std::lock_guard<std::mutex> lock(cache_mutex);
    reset_caches();
  }

  void NodeRPCProxy::reset_caches()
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
    const int64_t t = now();
    const std::lock_guard<std::mutex> lock(cache_mutex);
    height = h;
    height_time = t;
  }

  std::string NodeRPCProxy::client_signature() const
  {
    const std::lock_guard<std::mutex> lock(cache_mutex);
    return cryptonote::make_rpc_payment_signature(client_secret_key);
  }

  // ------------------------------------------------------------ exchanges

  template<typename COMMAND>
  boost::optional<std::string> NodeRPCProxy::exchange(const char *method, const typename COMMAND::request &req,
                                                      typename COMMAND::response &res)
  {
    const std::lock_guard<std::recursive_mutex> lock(daemon_rpc_mutex);
    larch::json_rpc::error error{};
    // The id goes out as the JSON string "0", as daemons expect it.
    const bool r = larch::net_utils::invoke_http_json_rpc("/json_rpc", method, req, res, error, http_client,
                                                          rpc_timeout, "POST", "0",
                                                          tools::node_rpc_proxy_conversion_log_category);
    if (!r)
    {
      MERROR("Failed to connect to daemon");
      return std::string("Failed to connect to daemon");
    }
    if (res.status.empty())
    {
      MERROR("No connection to daemon");
      return res.status;
    }
    if (res.status == cryptonote::CORE_RPC_STATUS_BUSY)
    {
      MERROR("Daemon busy");
      return res.status;
    }
    if (res.status == cryptonote::CORE_RPC_STATUS_PAYMENT_REQUIRED)
    {
      MERROR("Payment required");
      return res.status;
    }
    if (res.status != cryptonote::CORE_RPC_STATUS_OK)
    {
      MERROR("Error calling " << method << " daemon RPC");
      return res.status;
    }
    return boost::none;
  }

  template<typename COMMAND>
  boost::optional<std::string> NodeRPCProxy::paid_exchange(const char *method, typename COMMAND::request &req,
                                                           typename COMMAND::response &res,
                                                           boost::optional<double> expected_cost)
  {
    // Held from the credits read through the booking, so that no other paid
    // call of the wallet lands between the two balances compared.
    const std::lock_guard<std::recursive_mutex> lock(daemon_rpc_mutex);
    const uint64_t pre_call_credits = rpc_payment_state.credits;
    req.client = client_signature();
    if (auto error = exchange<COMMAND>(method, req, res))
      return error;
    if (expected_cost)
      check_rpc_cost(rpc_payment_state, method, res.credits, pre_call_credits, *expected_cost, "serialization");
    return boost::none;
  }

  // ------------------------------------------------------------ get_info and heights

  boost::optional<std::string> NodeRPCProxy::get_info(info_answer &answer)
  {
    const auto read_answer = [&] {
      answer.height = height;
      answer.target_height = target_height;
      answer.block_weight_limit = block_weight_limit;
      answer.adjusted_time = adjusted_time;
    };
    int64_t t = 0;
    {
      const std::lock_guard<std::mutex> lock(cache_mutex);
      if (offline)
        return std::string("offline");
      t = now();
      if (!expired(get_info_time, t, get_info_lifetime))
      {
        read_answer();
        return boost::none;
      }
    }

    cryptonote::COMMAND_RPC_GET_INFO::request req;
    cryptonote::COMMAND_RPC_GET_INFO::response res;
    if (auto error = paid_exchange<cryptonote::COMMAND_RPC_GET_INFO>("get_info", req, res, 1.0))
      return error;

    const std::lock_guard<std::mutex> lock(cache_mutex);
    height = res.height;
    target_height = res.target_height;
    // Daemons from before the weight rules report only the size limit.
    block_weight_limit = res.block_weight_limit ? res.block_weight_limit : res.block_size_limit;
    adjusted_time = res.adjusted_time;
    get_info_time = t;
    height_time = t;
    target_height_time = t;
    read_answer();
    return boost::none;
  }

  boost::optional<std::string> NodeRPCProxy::get_height(uint64_t &out_height)
  {
    const int64_t t = now();
    {
      const std::lock_guard<std::mutex> lock(cache_mutex);
      if (!expired(height_time, t, get_info_lifetime))
      {
        out_height = height;
        return boost::none;
      }
    }
    info_answer answer;
    if (auto error = get_info(answer))
      return error;
    out_height = answer.height;
    return boost::none;
  }

  boost::optional<std::string> NodeRPCProxy::get_target_height(uint64_t &out_height)
  {
    const int64_t t = now();
    {
      const std::lock_guard<std::mutex> lock(cache_mutex);
      if (!expired(target_height_time, t, get_info_lifetime))
      {
        out_height = target_height;
        return boost::none;
      }
    }
    info_answer answer;
    if (auto error = get_info(answer))
      return error;
    out_height = answer.target_height;
    return boost::none;
  }

  boost::optional<std::string> NodeRPCProxy::get_block_weight_limit(uint64_t &out_block_weight_limit)
  {
    info_answer answer;
    if (auto error = get_info(answer))
      return error;
    out_block_weight_limit = answer.block_weight_limit;
    return boost::none;
  }

  boost::optional<std::string> NodeRPCProxy::get_adjusted_time(uint64_t &out_adjusted_time)
  {
    info_answer answer;
    if (auto error = get_info(answer))
      return error;
    out_adjusted_time = answer.adjusted_time;
    return boost::none;
  }

  // ------------------------------------------------------------ fees

  boost::optional<std::string> NodeRPCProxy::get_dynamic_base_fee_estimate_2021_scaling(uint64_t grace_blocks,
                                                                                        std::vector<uint64_t> &fees)
  {
    uint64_t h = 0;
    if (auto error = get_height(h))
      return error;
    {
      const std::lock_guard<std::mutex> lock(cache_mutex);
      if (offline)
        return std::string("offline");

      // A filled list is never empty (a reply without one gives its scalar
      // fee), so an empty one means nothing was fetched for this key yet: the
      // mask query moves the height key without a list. Answering it from the
      // cache would hand the caller no fee at all, and the scalar form would
      // read the first element of an empty list.
      if (h == fee_estimate_height && grace_blocks == fee_estimate_grace_blocks && !fee_estimate_fees.empty())
      {
        fees = fee_estimate_fees;
        return boost::none;
      }
    }

    cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE::request req;
    cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE::response res;
    req.grace_blocks = grace_blocks;
    if (auto error =
            paid_exchange<cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE>("get_fee_estimate", req, res, 1.0))
      return error;

    const std::lock_guard<std::mutex> lock(cache_mutex);
    fee_estimate = res.fee;
    fee_estimate_height = h;
    fee_estimate_grace_blocks = grace_blocks;
    if (res.fees.empty())
      fee_estimate_fees.assign(1, res.fee);
    else
      fee_estimate_fees = std::move(res.fees);
    fee_quantization_mask = res.quantization_mask;
    fees = fee_estimate_fees;
    return boost::none;
  }

  boost::optional<std::string> NodeRPCProxy::get_dynamic_base_fee_estimate(uint64_t grace_blocks, uint64_t &fee)
  {
    std::vector<uint64_t> fees;
    if (auto error = get_dynamic_base_fee_estimate_2021_scaling(grace_blocks, fees))
      return error;
    fee = fees.front();
    return boost::none;
  }

  boost::optional<std::string> NodeRPCProxy::get_fee_quantization_mask(uint64_t &out_fee_quantization_mask)
  {
    uint64_t h = 0;
    if (auto error = get_height(h))
      return error;

    uint64_t mask = 0;
    uint64_t grace_blocks = 0;
    bool cached = false;
    {
      const std::lock_guard<std::mutex> lock(cache_mutex);
      if (offline)
        return std::string("offline");
      cached = h == fee_estimate_height;
      mask = fee_quantization_mask;
      grace_blocks = fee_estimate_grace_blocks;
    }

    if (!cached)
    {
      cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE::request req;
      cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE::response res;
      req.grace_blocks = grace_blocks;
      if (auto error =
              paid_exchange<cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE>("get_fee_estimate", req, res, 1.0))
        return error;
      const std::lock_guard<std::mutex> lock(cache_mutex);
      // The fee list keeps its own key: only the mask and scalar move on.
      fee_quantization_mask = res.quantization_mask;
      fee_estimate = res.fee;
      fee_estimate_height = h;
      mask = fee_quantization_mask;
    }

    out_fee_quantization_mask = mask;
    if (out_fee_quantization_mask == 0)
    {
      // A zero mask would round every fee to zero.
      MERROR("Fee quantization mask is 0, forcing to 1");
      out_fee_quantization_mask = 1;
    }
    return boost::none;
  }

  // ------------------------------------------------------------ versions and forks

  boost::optional<std::string> NodeRPCProxy::get_rpc_version(uint32_t &out_rpc_version,
                                                             std::vector<std::pair<uint8_t, uint64_t>> &out_hard_forks,
                                                             uint64_t &out_height, uint64_t &out_target_height)
  {
    bool known = false;
    int64_t t = 0;
    {
      const std::lock_guard<std::mutex> lock(cache_mutex);
      if (offline)
        return std::string("offline");
      known = rpc_version != 0;
      if (known)
      {
        out_rpc_version = rpc_version;
        out_hard_forks = daemon_hard_forks;
      }
      else
        t = now();
    }
    if (!known)
    {
      cryptonote::COMMAND_RPC_GET_VERSION::request req;
      cryptonote::COMMAND_RPC_GET_VERSION::response res;
      if (auto error = exchange<cryptonote::COMMAND_RPC_GET_VERSION>("get_version", req, res))
        return error;
      const std::lock_guard<std::mutex> lock(cache_mutex);
      rpc_version = res.version;
      daemon_hard_forks.clear();
      daemon_hard_forks.reserve(res.hard_forks.size());
      for (const auto &fork : res.hard_forks)
        daemon_hard_forks.emplace_back(fork.hf_version, fork.height);
      // Older daemons leave both out; their zeros are no heights.
      if (res.current_height != 0 || res.target_height != 0)
      {
        height = res.current_height;
        target_height = res.target_height;
        height_time = t;
        target_height_time = t;
      }
      out_rpc_version = rpc_version;
      out_hard_forks = daemon_hard_forks;
    }

    if (auto error = get_height(out_height))
      return error;
    if (auto error = get_target_height(out_target_height))
      return error;
    return boost::none;
  }

  boost::optional<std::string> NodeRPCProxy::get_earliest_height(uint8_t version, uint64_t &out_earliest_height)
  {
    {
      const std::lock_guard<std::mutex> lock(cache_mutex);
      if (offline)
        return std::string("offline");
      // 0 marks a slot not learned yet, so a daemon answering 0 is asked again.
      if (earliest_height[version] != 0)
      {
        out_earliest_height = earliest_height[version];
        return boost::none;
      }
    }

    cryptonote::COMMAND_RPC_HARD_FORK_INFO::request req;
    cryptonote::COMMAND_RPC_HARD_FORK_INFO::response res;
    req.version = version;
    if (auto error = paid_exchange<cryptonote::COMMAND_RPC_HARD_FORK_INFO>("hard_fork_info", req, res, 1.0))
      return error;

    {
      const std::lock_guard<std::mutex> lock(cache_mutex);
      earliest_height[version] = res.earliest_height;
    }
    out_earliest_height = res.earliest_height;
    return boost::none;
  }

  // ------------------------------------------------------------ headers and transactions

  boost::optional<std::string> NodeRPCProxy::get_block_header_by_height(uint64_t h,
                                                                        cryptonote::block_header_response &block_header)
  {
    {
      const std::lock_guard<std::mutex> lock(cache_mutex);
      if (offline)
        return std::string("offline");
    }

    cryptonote::COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::request req;
    cryptonote::COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT::response res;
    req.height = h;
    req.fill_pow_hash = false;
    if (auto error =
            paid_exchange<cryptonote::COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT>("getblockheaderbyheight", req, res, 0.1))
      return error;

    block_header = std::move(res.block_header);
    return boost::none;
  }

  boost::optional<std::string> NodeRPCProxy::get_transactions(
      const std::vector<crypto::hash> &txids,
      const std::function<void(const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request &,
                               const cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response &, bool)> &f)
  {
    // Daemons refuse longer lists on this endpoint.
    constexpr size_t max_ids_per_request = 100;
    for (size_t offset = 0; offset < txids.size(); offset += max_ids_per_request)
    {
      const size_t n = std::min(max_ids_per_request, txids.size() - offset);
      cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request req;
      cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response res;
      req.txs_hashes.reserve(n);
      for (size_t i = offset; i < offset + n; ++i)
        req.txs_hashes.push_back(larch::to_hex::string(larch::as_byte_span(txids[i])));
      req.decode_as_json = false;
      req.prune = true;
      req.split = false;
      MDEBUG("asking for " << std::to_string(n) << " transactions");

      bool ok = false;
      {
        const std::lock_guard<std::recursive_mutex> lock(daemon_rpc_mutex);
        const uint64_t pre_call_credits = rpc_payment_state.credits;
        req.client = client_signature();
        ok = larch::net_utils::invoke_http_json("/gettransactions", req, res, http_client, rpc_timeout, "POST",
                                                tools::node_rpc_proxy_conversion_log_category);
        if (ok && res.status == cryptonote::CORE_RPC_STATUS_OK)
          check_rpc_cost(rpc_payment_state, "/gettransactions", res.credits, pre_call_credits,
                         0.5 * static_cast<double>(res.txs.size()), "serialization");
      }
      // Outside the mutex: the callback may call the daemon itself. It judges
      // the reply, whatever its status.
      f(req, res, ok);
    }
    return boost::none;
  }

  // ------------------------------------------------------------ paid access

  boost::optional<std::string> NodeRPCProxy::get_rpc_payment_info(bool mining, bool &payment_required,
                                                                  uint64_t &credits, uint64_t &diff,
                                                                  uint64_t &credits_per_hash_found,
                                                                  cryptonote::blobdata &blob, uint64_t &out_height,
                                                                  uint64_t &seed_height, crypto::hash &seed_hash,
                                                                  crypto::hash &next_seed_hash, uint32_t &cookie)
  {
    const int64_t t = now();
    bool stale = false;
    {
      // The wallet's paid calls book the payment state under this mutex.
      const std::lock_guard<std::recursive_mutex> lock(daemon_rpc_mutex);
      stale = rpc_payment_state.stale;
    }
    const auto read_answer = [&] {
      payment_required = rpc_payment_diff > 0;
      diff = rpc_payment_diff;
      credits_per_hash_found = rpc_payment_credits_per_hash_found;
      blob = rpc_payment_blob;
      out_height = rpc_payment_height;
      seed_height = rpc_payment_seed_height;
      seed_hash = rpc_payment_seed_hash;
      next_seed_hash = rpc_payment_next_seed_hash;
      cookie = rpc_payment_cookie;
    };
    bool refetch = stale;
    {
      const std::lock_guard<std::mutex> lock(cache_mutex);
      refetch = refetch || expired(rpc_payment_info_time, t, rpc_payment_info_lifetime) ||
                (mining && expired(rpc_payment_info_time, t, rpc_payment_info_lifetime_mining));
      if (!refetch)
        read_answer();
    }
    if (refetch)
    {
      cryptonote::COMMAND_RPC_ACCESS_INFO::request req;
      cryptonote::COMMAND_RPC_ACCESS_INFO::response res;
      cryptonote::blobdata new_blob;
      crypto::hash new_seed_hash = crypto::null_hash;
      crypto::hash new_next_seed_hash = crypto::null_hash;
      {
        // One hold from the request through clearing `stale`, so that a
        // top hash change booked meanwhile is not lost.
        const std::lock_guard<std::recursive_mutex> lock(daemon_rpc_mutex);
        if (auto error = paid_exchange<cryptonote::COMMAND_RPC_ACCESS_INFO>("rpc_access_info", req, res, boost::none))
          return error;

        // Nothing is taken unless all three decode: a half-updated set of
        // terms would have the wallet mine the wrong blob.
        if (res.diff != 0)
        {
          if (!larch::from_hex::to_string(new_blob, larch::strspan<char>(res.hashing_blob)) ||
              new_blob.size() < min_hashing_blob_size)
          {
            MERROR("Invalid hashing blob: " << res.hashing_blob);
            return std::string("Invalid hashing blob");
          }
        }
        if (!decode_seed_hash(res.seed_hash, new_seed_hash))
        {
          MERROR("Invalid seed_hash: " << res.seed_hash);
          return std::string("Invalid seed hash");
        }
        if (!decode_seed_hash(res.next_seed_hash, new_next_seed_hash))
        {
          MERROR("Invalid next_seed_hash: " << res.next_seed_hash);
          return std::string("Invalid next seed hash");
        }
        rpc_payment_state.stale = false;
      }

      const std::lock_guard<std::mutex> lock(cache_mutex);
      rpc_payment_cookie = res.cookie;
      rpc_payment_diff = res.diff;
      rpc_payment_credits_per_hash_found = res.credits_per_hash_found;
      rpc_payment_height = res.height;
      rpc_payment_seed_height = res.seed_height;
      rpc_payment_blob = std::move(new_blob);
      rpc_payment_seed_hash = new_seed_hash;
      rpc_payment_next_seed_hash = new_next_seed_hash;
      rpc_payment_info_time = t;
      read_answer();
    }

    const std::lock_guard<std::recursive_mutex> lock(daemon_rpc_mutex);
    credits = rpc_payment_state.credits;
    return boost::none;
  }
}
