// How long the daemon's pool would keep a transaction of a given fee
// waiting, in blocks of the full reward zone, and the choice of the lowest
// priority when neither the pool nor the last blocks say that would wait.
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "misc_log_ex.h"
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
    // What the daemon charges for each pool record it lists.
    constexpr double backlog_cost_per_record = 0.2;
    // Serves three uses that must agree: the shortest chain accepted, the width of the header
    // range asked for, and the number of headers the reply must hold.
    constexpr uint64_t recent_blocks = 10;
    // Before per-byte fees the base fee is per kilobyte: 12/13 of it per
    // 1024 bytes.
    constexpr double per_kb_fee_to_per_byte = 0.0009014423076923077;
    // Compared with a strict greater-than against a rounded-down percentage, so exactly 80 still
    // counts as room.
    constexpr uint64_t full_blocks_percent = 80;

    // One JSON-RPC call under the daemon RPC mutex, held from the credits read
    // to the booking so that no other paid call lands between the two.
    template <class Command, class OnStatus>
    void paid_json_rpc_call(wallet2 &w, const char *method, const char *cost_name, double cost_per_unit,
                            typename Command::request &req, typename Command::response &res, OnStatus check_status,
                            size_t (*units)(const typename Command::response &))
    {
      std::lock_guard<std::recursive_mutex> lock(w.daemon_rpc_mutex());
      // The balance before the call is the baseline against which check_rpc_cost compares the
      // balance in the reply, so it has to be read before the request goes out.
      const uint64_t pre_call_credits = w.rpc_payment_state().credits;
      req.client = w.get_client_signature();
      larch::json_rpc::error error{};
      const bool r = larch::net_utils::invoke_http_json_rpc("/json_rpc", method, req, res, error, w.http_client(),
                                                            rpc_timeout, "POST", "0", wallet_conversion_log_category);
      // Failures of the call itself throw here first, so check_status and the cost booking work
      // only on a reply that came through.
      w.throw_on_rpc_response_error(r, error, res.status, method);
      check_status(res);
      // The expected cost depends on the reply: 50 pool records at 0.2 each give 10 credits, while
      // a caller whose units function returns 1 pays a flat price.
      w.check_rpc_cost(cost_name, res.credits, pre_call_credits, cost_per_unit * static_cast<double>(units(res)));
    }
  }

  // Takes pairs of fee per byte, lower first, and returns one pair per level in the same order. It
  // adds up the pool weight paying at least that fee and divides by the full reward zone. The pool
  // and the weight limit are fetched once, and a failure of either call throws.
  std::vector<std::pair<uint64_t, uint64_t>> wallet2::estimate_backlog(
      const std::vector<std::pair<double, double>> &fee_levels)
  {
    for (const std::pair<double, double> &fee_level : fee_levels)
    {
      WALLET_THROW_IF(fee_level.first == 0.0, error::wallet_internal_error, "Invalid 0 fee");
      WALLET_THROW_IF(fee_level.second == 0.0, error::wallet_internal_error, "Invalid 0 fee");
      // Equal bounds are accepted; adjust_priority relies on that to ask about a single fee.
      WALLET_THROW_IF(fee_level.second < fee_level.first, error::wallet_internal_error,
                      "Minimum fee cannot be less than maximum fee");
    }

    using backlog_command = cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG;
    backlog_command::request req{};
    backlog_command::response res{};
    // The last argument is taken as a plain function pointer, so that lambda has to stay without
    // captures.
    paid_json_rpc_call<backlog_command>(
        *this, "get_txpool_backlog", "get_txpool_backlog", backlog_cost_per_record, req, res,
        [](const backlog_command::response &res) {
          using cryptonote::CORE_RPC_STATUS_OK;
          WALLET_THROW_IF(res.status != CORE_RPC_STATUS_OK, error::get_tx_pool_error);
        },
        [](const backlog_command::response &r) { return r.backlog.size(); });

    uint64_t block_weight_limit = 0;
    const boost::optional<std::string> result = m_node_rpc_proxy.get_block_weight_limit(block_weight_limit);
    WALLET_THROW_IF(result, error::wallet_internal_error, "Invalid block weight limit from daemon");
    // Integer halving turns a limit of 1 into 0 as well, so the zero test is made on the result,
    // which is the divisor further down.
    const uint64_t full_reward_zone = block_weight_limit / 2;
    WALLET_THROW_IF(full_reward_zone == 0, error::wallet_internal_error, "Invalid block weight limit from daemon");

    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    for (const std::pair<double, double> &fee_level : fee_levels)
    {
      // The suffix names the fee bound, not the size of the sum: the lower fee has at least as
      // much weight ahead of it, so priority_weight_min is never the smaller of the two.
      uint64_t priority_weight_min = 0, priority_weight_max = 0;
      for (const cryptonote::tx_backlog_entry &row : res.backlog)
      {
        // The weight is the divisor of the fee per byte below.
        if (row.weight == 0)
        {
          MWARNING("Got 0 weight tx from txpool, ignored");
          continue;
        }
        const double fee_per_byte = static_cast<double>(row.fee) / static_cast<double>(row.weight);
        // A pool transaction paying exactly the same rate counts as being ahead.
        if (fee_per_byte >= fee_level.first)
          priority_weight_min += row.weight;
        if (fee_per_byte >= fee_level.second)
          priority_weight_max += row.weight;
      }

      // Rounds down, so less than one full zone ahead means no wait: with a zone of 300000, a
      // weight of 299999 gives 0 blocks and 750000 gives 2.
      const uint64_t nblocks_min = priority_weight_min / full_reward_zone;
      const uint64_t nblocks_max = priority_weight_max / full_reward_zone;
      MDEBUG("estimate_backlog: given a block weight of " << full_reward_zone << " you will need to wait "
                                                          << nblocks_max << " when paying " << fee_level.second
                                                          << " picocorvan per byte and " << nblocks_min
                                                          << " when paying " << fee_level.first
                                                          << " picocorvans per byte.");
      // The order is reversed from the input pair: first is the wait at the higher fee, so the
      // shorter one, and second the wait at the lower fee.
      blocks.emplace_back(nblocks_max, nblocks_min);
    }
    return blocks;
  }

  std::vector<std::pair<uint64_t, uint64_t>> wallet2::estimate_backlog(uint64_t min_tx_weight, uint64_t max_tx_weight,
                                                                       const std::vector<uint64_t> &fees)
  {
    // Both weights become divisors below.
    WALLET_THROW_IF(min_tx_weight == 0, error::wallet_internal_error, "Invalid 0 fee");
    WALLET_THROW_IF(max_tx_weight == 0, error::wallet_internal_error, "Invalid 0 fee");
    for (uint64_t fee : fees)
      WALLET_THROW_IF(fee == 0, error::wallet_internal_error, "Invalid 0 fee");

    // The larger transaction pays the lower fee per byte.
    std::vector<std::pair<double, double>> fee_levels;
    // For a fee of 6000 and weights from 2000 to 3000 the level is {2.0, 3.0}. The minimum weight
    // must not exceed the maximum, or the pair comes out reversed and the other overload throws.
    for (uint64_t fee : fees)
      fee_levels.emplace_back(static_cast<double>(fee) / static_cast<double>(max_tx_weight),
                              static_cast<double>(fee) / static_cast<double>(min_tx_weight));
    return estimate_backlog(fee_levels);
  }

  // Returns the priority unchanged if the caller chose one, a default is set or the automatic
  // choice is off. Otherwise the answer is 2 when the pool or the recent blocks are busy, and 1
  // when they are not or when a check fails.
  uint32_t wallet2::adjust_priority(uint32_t priority)
  {
    if (priority != 0 || m_default_priority != 0 || !m_auto_low_priority)
      return priority;

    try
    {
      double fee_level = static_cast<double>(get_base_fee(1));
      if (!use_fork_rules(8, 0))
        fee_level *= per_kb_fee_to_per_byte;
      // With the same fee as both bounds the two waits are equal, so looking at first below is
      // enough.
      const std::vector<std::pair<uint64_t, uint64_t>> blocks = estimate_backlog({{fee_level, fee_level}});
      if (blocks.size() != 1)
      {
        MERROR("Bad estimated backlog array size");
        return 1;
      }
      if (blocks[0].first > 0)
      {
        MINFO("We don't use the low priority because there's a backlog in the tx pool.");
        return 2;
      }

      uint64_t block_weight_limit = 0;
      // A zone of 0 has already failed the backlog estimate above; asked
      // again, the daemon could still answer it, and it divides below.
      if (m_node_rpc_proxy.get_block_weight_limit(block_weight_limit) || block_weight_limit / 2 == 0)
        return 1;

      const uint64_t height = m_blockchain.size();
      // Keeps the unsigned subtraction for start_height from wrapping around on a short chain.
      if (height < recent_blocks)
      {
        MERROR("The blockchain is too short");
        return 1;
      }

      using headers_command = cryptonote::COMMAND_RPC_GET_BLOCK_HEADERS_RANGE;
      headers_command::request req{};
      headers_command::response res{};
      req.start_height = height - recent_blocks;
      // Both ends are included: a height of 1000 asks for blocks 990 to 999, which is ten headers.
      req.end_height = height - 1;
      paid_json_rpc_call<headers_command>(
          *this, "getblockheadersrange", "/getblockheadersrange", 1.0, req, res,
          [this](const headers_command::response &getbh_res) {
            using cryptonote::CORE_RPC_STATUS_OK;
            WALLET_THROW_IF(getbh_res.status != CORE_RPC_STATUS_OK, error::get_blocks_error,
                            get_rpc_status(getbh_res.status));
          },
          [](const headers_command::response &) -> size_t { return 1; });

      // The average below divides by the fixed block count, so a reply of another length would
      // skew it.
      if (res.headers.size() != recent_blocks)
      {
        MERROR("Bad blockheaders size");
        return 1;
      }
      uint64_t block_weight_sum = 0;
      for (const cryptonote::block_header_response &header : res.headers)
        block_weight_sum += header.block_weight;

      // With a zone of 300000, ten blocks weighing 2400000 together give 80 and keep the low
      // priority; 2430000 gives 81 and raises it.
      const uint64_t p = 100 * block_weight_sum / (recent_blocks * (block_weight_limit / 2));
      MINFO("The last " << recent_blocks << " blocks fill roughly " << p << "% of the full reward zone.");
      if (p > full_blocks_percent)
      {
        MINFO("We don't use the low priority because recent blocks are quite full.");
        return 2;
      }
      MINFO("We'll use the low priority because probably it's safe to do so.");
      return 1;
    }
    catch (const std::exception &e)
    {
      // Errors thrown by the fee lookup or the daemon calls end here, so a failed estimate yields
      // priority 1 instead of stopping the caller.
      MERROR(e.what());
      return 1;
    }
  }
}
