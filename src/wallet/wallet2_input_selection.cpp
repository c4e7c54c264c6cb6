// Which owned outputs a transfer may spend: the preferred one or two RingCT
// inputs, the outputs that are old enough and whole, and the outputs whose
// amounts the chain does (or does not) hold enough of to hide them in a ring.
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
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
    constexpr const char histogram_method[] = "get_output_histogram";

    // What the daemon charges for a histogram: per amount named, or for all
    // of them when none is.
    constexpr double histogram_cost_per_amount = 25000;
    constexpr double histogram_cost_all_amounts = 5000000;


    bool within(uint64_t amount, uint64_t below, uint64_t above) { return amount >= below && amount <= above; }

    void log_ignored(size_t index, uint64_t amount, uint64_t below, uint64_t above)
    {
      MDEBUG("Ignoring output " << index << " of amount " << cryptonote::print_money(amount)
                                << " which is outside prescribed range [" << cryptonote::print_money(below) << ", "
                                << cryptonote::print_money(above) << "]");
    }

    using histogram_command = cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM;

    // One histogram call. The daemon RPC mutex is held from the credits read
    // to the booking, so no other paid call lands between the two balances;
    // `check` judges the reply before its cost is booked.
    template <class Check>
    void request_histogram(wallet2 &w, histogram_command::request &req, histogram_command::response &res,
                           double expected_cost, Check check)
    {
      std::lock_guard<std::recursive_mutex> lock(w.daemon_rpc_mutex());
      const uint64_t pre_call_credits = w.rpc_payment_state().credits;
      req.client = w.get_client_signature();
      const bool r = larch::net_utils::invoke_http_json_rpc<histogram_command>(
          "/json_rpc", histogram_method, req, res, w.http_client(), rpc_timeout, "POST", "0",
          wallet_conversion_log_category);
      w.throw_on_rpc_response_error(r, {0, std::string()}, res.status, histogram_method);
      WALLET_THROW_IF(res.status != cryptonote::CORE_RPC_STATUS_OK, error::get_histogram_error,
                      w.get_rpc_status(res.status));
      check(res);
      w.check_rpc_cost(histogram_method, res.credits, pre_call_credits, expected_cost);
    }
  }

  float wallet2::get_output_relatedness(const transfer_details &td0, const transfer_details &td1) const
  {
    // Outputs of one transaction are known to belong together.
    if (td0.m_txid == td1.m_txid)
      return 1.0f;

    // Outputs received close together in time are likely to be one owner's.
    const uint64_t dh = td0.m_block_height > td1.m_block_height ? td0.m_block_height - td1.m_block_height
                                                                : td1.m_block_height - td0.m_block_height;
    if (dh == 0)
      return 0.9f;
    if (dh == 1)
      return 0.8f;
    if (dh < 10)
      return 0.2f;
    return 0.0f;
  }

  std::vector<size_t> wallet2::pick_preferred_rct_inputs(uint64_t needed_money, uint32_t subaddr_account,
                                                         const std::set<uint32_t> &subaddr_indices)
  {
    std::vector<size_t> picks;
    float current_output_relatedness = 1.0f;

    MDEBUG("pick_preferred_rct_inputs: needed_money " << cryptonote::print_money(needed_money));

    // A partial multisig key image is not the output's key image: whatever
    // spends it would be signed with the wrong one, so neither search takes
    // such an output.
    const auto spendable_rct = [&](const transfer_details &td) {
      return !is_spent(td, false) && !td.m_frozen && !td.m_key_image_partial && td.is_rct() &&
             is_transfer_unlocked(td);
    };

    for (size_t i = 0; i < m_transfers.size(); ++i)
    {
      const transfer_details &td = m_transfers[i];
      if (td.amount() < needed_money || !spendable_rct(td) || td.m_subaddr_index.major != subaddr_account ||
          subaddr_indices.count(td.m_subaddr_index.minor) != 1)
        continue;
      if (within(td.amount(), m_ignore_outputs_below, m_ignore_outputs_above))
      {
        MDEBUG("We can use " << i << " alone: " << cryptonote::print_money(td.amount()));
        picks.push_back(i);
        return picks;
      }
      log_ignored(i, td.amount(), m_ignore_outputs_below, m_ignore_outputs_above);
    }

    // No single output: the pair least likely to be linked to each other.
    for (size_t i = 0; i < m_transfers.size(); ++i)
    {
      const transfer_details &td = m_transfers[i];
      if (!spendable_rct(td) || td.m_subaddr_index.major != subaddr_account ||
          subaddr_indices.count(td.m_subaddr_index.minor) != 1)
        continue;
      if (!within(td.amount(), m_ignore_outputs_below, m_ignore_outputs_above))
      {
        log_ignored(i, td.amount(), m_ignore_outputs_below, m_ignore_outputs_above);
        continue;
      }
      MDEBUG("Considering input " << i << ", " << cryptonote::print_money(td.amount()));
      for (size_t j = i + 1; j < m_transfers.size(); ++j)
      {
        const transfer_details &td2 = m_transfers[j];
        if (!within(td2.amount(), m_ignore_outputs_below, m_ignore_outputs_above))
        {
          log_ignored(j, td2.amount(), m_ignore_outputs_below, m_ignore_outputs_above);
          continue;
        }
        if (td.amount() + td2.amount() < needed_money || !spendable_rct(td2) ||
            td2.m_subaddr_index != td.m_subaddr_index)
          continue;
        const float relatedness = get_output_relatedness(td, td2);
        MDEBUG("  with input " << j << ", " << cryptonote::print_money(td2.amount()) << ", relatedness "
                               << relatedness);
        if (relatedness < current_output_relatedness)
        {
          // Only a strictly better pair replaces the one found first.
          picks.clear();
          picks.push_back(i);
          picks.push_back(j);
          MWARNING("we could use " << i << " and " << j);
          if (relatedness == 0.0f)
            return picks;
          current_output_relatedness = relatedness;
        }
      }
    }
    return picks;
  }

  std::vector<uint64_t> wallet2::get_unspent_amounts(bool strict) const
  {
    std::set<uint64_t> amounts;
    for (const transfer_details &td : m_transfers)
      if (!is_spent(td, strict) && !td.m_frozen)
        amounts.insert(td.is_rct() ? 0 : td.amount());
    return std::vector<uint64_t>(amounts.begin(), amounts.end());
  }

  std::vector<size_t> wallet2::select_available_outputs(const std::function<bool(const transfer_details &td)> &f)
  {
    std::vector<size_t> outputs;
    const uint64_t height = get_blockchain_current_height();
    for (size_t n = 0; n < m_transfers.size(); ++n)
    {
      const transfer_details &td = m_transfers[n];
      if (is_spent(td, false) || td.m_frozen || td.m_key_image_partial)
        continue;
      if (!is_tx_spendtime_unlocked(td.m_tx.unlock_time, td.m_block_height))
        continue;
      if (td.m_block_height + cryptonote::config::tx_spendable_age > height)
        continue;
      if (f(td))
        outputs.push_back(n);
    }
    return outputs;
  }

  std::vector<size_t> wallet2::select_available_outputs_from_histogram(uint64_t count, bool atleast, bool unlocked,
                                                                       bool allow_rct)
  {
    histogram_command::request req{};
    histogram_command::response res{};
    // An untrusted daemon is not told which amounts the wallet holds.
    if (m_trusted_daemon)
      req.amounts = get_unspent_amounts(false);
    req.min_count = count;
    req.max_count = 0;
    req.unlocked = unlocked;
    req.recent_cutoff = 0;
    const double expected_cost = req.amounts.empty()
                                     ? histogram_cost_all_amounts
                                     : histogram_cost_per_amount * static_cast<double>(req.amounts.size());
    request_histogram(*this, req, res, expected_cost, [](const histogram_command::response &) {});

    std::set<uint64_t> mixable;
    for (const auto &entry : res.histogram)
      mixable.insert(entry.amount);

    return select_available_outputs([&](const transfer_details &td) {
      if (!allow_rct && td.is_rct())
        return false;
      const uint64_t amount = td.is_rct() ? 0 : td.amount();
      const bool listed = mixable.count(amount) != 0;
      return atleast ? listed : !listed;
    });
  }

  std::vector<size_t> wallet2::select_available_unmixable_outputs()
  {
    return select_available_outputs_from_histogram(get_min_ring_size(), false, true, false);
  }

  std::vector<size_t> wallet2::select_available_mixable_outputs()
  {
    return select_available_outputs_from_histogram(get_min_ring_size(), true, true, true);
  }

  void wallet2::discard_unmixable_outputs()
  {
    // Asked in full before the first freeze: a failed request freezes nothing.
    const std::vector<size_t> unmixable = select_available_unmixable_outputs();
    for (size_t idx : unmixable)
      freeze(idx);
  }

  uint64_t wallet2::get_num_rct_outputs()
  {
    histogram_command::request req{};
    histogram_command::response res{};
    req.amounts.push_back(0);
    req.min_count = 0;
    req.max_count = 0;
    req.unlocked = true;
    req.recent_cutoff = 0;
    request_histogram(*this, req, res, histogram_cost_per_amount, [](const histogram_command::response &reply) {
      WALLET_THROW_IF(reply.histogram.size() != 1, error::get_histogram_error, "Expected exactly one response");
      WALLET_THROW_IF(reply.histogram[0].amount != 0, error::get_histogram_error, "Expected 0 amount");
    });
    return res.histogram[0].total_instances;
  }
}
