// The rules that follow the chain's hard forks as the daemon reports them
// (ring sizes, fee algorithm, base fee and its quantisation, the weight limit
// of one transaction), and the size, weight and fee of a transaction that is
// still only planned.
#include "wallet/wallet2_estimates.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cryptonote_basic/cryptonote_config.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // The daemon's earliest height of a version it has no fork height for.
    constexpr uint64_t no_fork_height = std::numeric_limits<uint64_t>::max();

    // Per-kB fee before the daemon knew a dynamic one, and the fallback when
    // it cannot be asked before per-byte fees; the per-byte fallback after.
    constexpr uint64_t per_kb_fee_fallback = 2000000000;
    constexpr uint64_t per_byte_fee_fallback = 300000;
    // Blocks of slack every daemon fee estimate is asked for, so that a fee
    // taken now still suffices when the transaction is mined a little later.
    constexpr uint64_t fee_estimate_grace_blocks = 10;

    // No segregation height: far beyond any chain these networks will reach.
    constexpr uint64_t segregation_fork_height_none = 99999999;

    // Room left in a block's weight limit for its coinbase transaction.
    constexpr uint64_t coinbase_blob_reserved_size = 600;

    // A non-RingCT ring member costs an input this much in size estimates.
    constexpr size_t pre_rct_bytes_per_ring_member = 80;

    struct fee_multipliers
    {
      uint32_t count;
      uint64_t multipliers[4];
    };

    // One row per fee algorithm; priority p takes the p-th multiplier.
    constexpr fee_multipliers fee_multiplier_table[] = {
      {3, {1, 2, 3, 0}},
      {3, {1, 20, 166, 0}},
      {4, {1, 4, 20, 166}},
      {4, {1, 5, 25, 1000}},
    };

    // Smallest L with 2^L >= n, and never below `floor`.
    size_t log2_ceiling(int n, size_t floor)
    {
      size_t l = floor;
      while ((size_t(1) << l) < static_cast<size_t>(n))
        ++l;
      return l;
    }

    // An aggregate range proof is weighed as if each output had a proof of
    // its own, less a fifth of the saving: verifying it costs about that
    // much, and the weight must not reward packing outputs together.
    uint64_t bulletproof_clawback(int n_outputs, bool bulletproof_plus)
    {
      const uint64_t fields = bulletproof_plus ? 6 : 9;
      const uint64_t base =
          bulletproof_plus ? cryptonote::config::bulletproof_plus_base_size : cryptonote::config::bulletproof_base_size;
      const size_t l = log2_ceiling(n_outputs, 2);
      const uint64_t padded_outputs = uint64_t(1) << l;
      const uint64_t proof = 32 * (fields + 2 * (6 + l));
      return (base * padded_outputs - proof) * 4 / 5;
    }
  }

  size_t estimate_rct_tx_size(int n_inputs, int mixin, int n_outputs, size_t extra_size, bool bulletproof, bool clsag,
                              bool bulletproof_plus, bool use_view_tags)
  {
    const size_t inputs = static_cast<size_t>(n_inputs);
    const size_t outputs = static_cast<size_t>(n_outputs);
    const size_t ring = static_cast<size_t>(mixin) + 1;
    size_t size = 0;

    // Prefix: version, unlock time and the counts.
    size += 1 + 6;
    // Inputs: tag, amount and count, two bytes per ring offset, key image.
    size += inputs * (1 + 6 + 2 * ring + 32);
    // Outputs: amount and tag, key.
    size += outputs * (6 + 32);
    size += extra_size;
    // RingCT type.
    size += 1;

    if (bulletproof || bulletproof_plus)
    {
      const size_t l = log2_ceiling(n_outputs, 0);
      size += (2 * (6 + l) + (bulletproof_plus ? 6 : 9)) * 32 + 3;
    }
    else
    {
      size += (2 * 64 * 32 + 32 + 64 * 32) * outputs;
    }

    if (clsag)
      size += inputs * (32 * ring + 2 * 32);
    else
      size += inputs * (64 * ring + 32);

    if (use_view_tags)
      size += outputs * sizeof(crypto::view_tag);

    // Pseudo outputs, encrypted amounts, output commitments and the fee; the
    // ring members are not in the blob.
    size += 32 * inputs;
    size += 8 * outputs;
    size += 32 * outputs;
    size += 4;

    const char *kind = bulletproof_plus ? "bulletproof plus" : bulletproof ? "bulletproof" : "borromean";
    MDEBUG("estimated " << kind << " rct tx size for " << n_inputs << " inputs with ring size " << ring
                              << " and " << n_outputs << " outputs: " << size << " ("
                              << (32 * (2 * inputs * ring + inputs + outputs)) << " saved)");
    return size;
  }

  size_t estimate_tx_size(bool use_rct, int n_inputs, int mixin, int n_outputs, size_t extra_size, bool bulletproof,
                          bool clsag, bool bulletproof_plus, bool use_view_tags)
  {
    if (use_rct)
      return estimate_rct_tx_size(n_inputs, mixin, n_outputs, extra_size, bulletproof, clsag, bulletproof_plus,
                                  use_view_tags);
    const size_t ring = static_cast<size_t>(mixin) + 1;
    return static_cast<size_t>(n_inputs) * ring * pre_rct_bytes_per_ring_member + extra_size +
           (use_view_tags ? static_cast<size_t>(n_outputs) * sizeof(crypto::view_tag) : 0);
  }

  uint64_t estimate_tx_weight(bool use_rct, int n_inputs, int mixin, int n_outputs, size_t extra_size,
                              bool bulletproof, bool clsag, bool bulletproof_plus, bool use_view_tags)
  {
    const size_t size = estimate_tx_size(use_rct, n_inputs, mixin, n_outputs, extra_size, bulletproof, clsag,
                                         bulletproof_plus, use_view_tags);
    if (use_rct && (bulletproof || bulletproof_plus) && n_outputs > 2)
    {
      const uint64_t clawback = bulletproof_clawback(n_outputs, bulletproof_plus);
      MDEBUG("clawback on size " << size << ": " << clawback);
      return size + clawback;
    }
    return size;
  }

  uint64_t wallet2::estimate_fee(bool use_per_byte_fee, bool use_rct, int n_inputs, int mixin, int n_outputs,
                                 size_t extra_size, bool bulletproof, bool clsag, bool bulletproof_plus,
                                 bool use_view_tags, uint64_t base_fee, uint64_t fee_quantization_mask) const
  {
    if (use_per_byte_fee)
    {
      const uint64_t weight = estimate_tx_weight(use_rct, n_inputs, mixin, n_outputs, extra_size, bulletproof, clsag,
                                                 bulletproof_plus, use_view_tags);
      return (base_fee * weight + fee_quantization_mask - 1) / fee_quantization_mask * fee_quantization_mask;
    }
    const size_t size = estimate_tx_size(use_rct, n_inputs, mixin, n_outputs, extra_size, bulletproof, clsag,
                                         bulletproof_plus, use_view_tags);
    return base_fee * ((size + 1023) / 1024);
  }

  // ------------------------------------------------------------- fork rules

  bool wallet2::use_fork_rules(uint8_t version, int64_t early_blocks)
  {
    // A light-wallet server builds on the current chain: every rule holds.
    if (m_light_wallet)
      return true;

    uint64_t height = 0;
    boost::optional<std::string> result = m_node_rpc_proxy.get_height(height);
    WALLET_THROW_IF(result, error::wallet_internal_error, "Failed to get height");
    uint64_t earliest_height = 0;
    result = m_node_rpc_proxy.get_earliest_height(version, earliest_height);
    WALLET_THROW_IF(result, error::wallet_internal_error, "Failed to get earliest fork height");

    // Signed, so that a rule starting before the fork can be asked of a fork
    // near height 0; the difference wraps rather than overflows for the
    // daemon's huge heights, which the all-ones test then rules out.
    const int64_t starts = static_cast<int64_t>(earliest_height - static_cast<uint64_t>(early_blocks));
    const bool close_enough = static_cast<int64_t>(height) >= starts && earliest_height != no_fork_height;
    if (close_enough)
      MDEBUG("Using v" << static_cast<unsigned>(version) << " rules");
    else
      MDEBUG("Not using v" << static_cast<unsigned>(version) << " rules");
    return close_enough;
  }

  uint64_t wallet2::get_segregation_fork_height() const
  {
    switch (m_nettype)
    {
    case cryptonote::TESTNET:
    case cryptonote::STAGENET:
      return segregation_fork_height_none;
    case cryptonote::MAINNET:
      return m_segregation_height > 0 ? m_segregation_height : segregation_fork_height_none;
    default:
      WALLET_THROW(error::wallet_internal_error, "Invalid network type");
    }
  }

  // ------------------------------------------------------------------- fees

  int wallet2::get_fee_algorithm()
  {
    if (use_fork_rules(8, 0))
      return 3;
    if (use_fork_rules(5, 0))
      return 2;
    if (use_fork_rules(3, -420))
      return 1;
    return 0;
  }

  uint64_t wallet2::get_fee_multiplier(uint32_t priority, int fee_algorithm)
  {
    if (fee_algorithm == -1)
      fee_algorithm = get_fee_algorithm();

    if (priority == 0)
    {
      priority = m_default_priority;
      if (priority == 0)
        priority = fee_algorithm >= 2 ? 2 : 1;
    }

    constexpr int algorithms = static_cast<int>(sizeof(fee_multiplier_table) / sizeof(fee_multiplier_table[0]));
    WALLET_THROW_IF(fee_algorithm < 0 || fee_algorithm >= algorithms, error::invalid_priority);

    const fee_multipliers &row = fee_multiplier_table[fee_algorithm];
    if (priority >= 1 && priority <= row.count)
      return row.multipliers[priority - 1];
    return 1;
  }

  uint64_t wallet2::get_dynamic_base_fee_estimate()
  {
    uint64_t fee = 0;
    const boost::optional<std::string> result =
        m_node_rpc_proxy.get_dynamic_base_fee_estimate(fee_estimate_grace_blocks, fee);
    if (!result)
      return fee;
    const uint64_t base_fee = use_fork_rules(8, 0) ? per_byte_fee_fallback : per_kb_fee_fallback;
    MINFO("Failed to query base fee, using " << cryptonote::print_money(base_fee));
    return base_fee;
  }

  uint64_t wallet2::get_base_fee()
  {
    if (m_light_wallet)
    {
      if (use_fork_rules(8, 0))
        return m_light_wallet_per_kb_fee / 1024;
      return m_light_wallet_per_kb_fee;
    }
    if (use_fork_rules(4, -30))
      return get_dynamic_base_fee_estimate();
    return per_kb_fee_fallback;
  }

  uint64_t wallet2::get_base_fee(uint32_t priority)
  {
    if (!use_fork_rules(15, -30))
      return get_base_fee() * get_fee_multiplier(priority);

    // The daemon's list is already one fee per priority, lowest first; an
    // unset priority takes the lowest, not the default.
    if (priority == 0)
      priority = 1;
    else if (priority > 4)
      priority = 4;
    const uint32_t index = priority - 1;

    std::vector<uint64_t> fees;
    const boost::optional<std::string> result =
        m_node_rpc_proxy.get_dynamic_base_fee_estimate_2021_scaling(fee_estimate_grace_blocks, fees);
    if (result)
    {
      MERROR("Failed to determine base fee, using default");
      return per_byte_fee_fallback;
    }
    if (index >= fees.size())
    {
      MERROR("Failed to determine base fee for priority " << index << ", using default");
      return per_byte_fee_fallback;
    }
    return fees[index];
  }

  uint64_t wallet2::get_fee_quantization_mask()
  {
    if (m_light_wallet)
      return 1;
    if (!use_fork_rules(8, 0))
      return 1;
    uint64_t mask = 1;
    if (m_node_rpc_proxy.get_fee_quantization_mask(mask))
      return 1;
    return mask;
  }

  // ------------------------------------------------------------- ring sizes

  uint64_t wallet2::get_min_ring_size()
  {
    if (use_fork_rules(15, 0))
      return 16;
    if (use_fork_rules(8, 10))
      return 11;
    if (use_fork_rules(7, 10))
      return 7;
    if (use_fork_rules(6, 10))
      return 5;
    if (use_fork_rules(2, 10))
      return 3;
    return 0;
  }

  uint64_t wallet2::get_max_ring_size()
  {
    if (use_fork_rules(15, 0))
      return 16;
    if (use_fork_rules(8, 10))
      return 11;
    return 0;
  }

  uint64_t wallet2::adjust_mixin(uint64_t mixin)
  {
    const uint64_t min_ring_size = get_min_ring_size();
    if (mixin + 1 < min_ring_size)
    {
      MWARNING("Requested ring size " << (mixin + 1) << " too low, using " << min_ring_size);
      mixin = min_ring_size - 1;
    }
    const uint64_t max_ring_size = get_max_ring_size();
    if (max_ring_size && mixin + 1 > max_ring_size)
    {
      MWARNING("Requested ring size " << (mixin + 1) << " too high, using " << max_ring_size);
      mixin = max_ring_size - 1;
    }
    return mixin;
  }

  // ------------------------------------------------------- weight estimates

  uint64_t wallet2::get_upper_transaction_weight_limit()
  {
    if (m_upper_transaction_weight_limit > 0)
      return m_upper_transaction_weight_limit;
    uint64_t full_reward_zone = cryptonote::config::full_reward_zone_v1;
    if (use_fork_rules(5, 10))
      full_reward_zone = cryptonote::config::full_reward_zone_v5;
    else if (use_fork_rules(2, 10))
      full_reward_zone = cryptonote::config::full_reward_zone_v2;
    if (use_fork_rules(8, 10))
      return full_reward_zone / 2 - coinbase_blob_reserved_size;
    return full_reward_zone - coinbase_blob_reserved_size;
  }

  std::pair<size_t, uint64_t> wallet2::estimate_tx_size_and_weight(bool use_rct, int n_inputs, int ring_size,
                                                                   int n_outputs, size_t extra_size)
  {
    WALLET_THROW_IF(n_inputs <= 0, error::wallet_internal_error, "Invalid n_inputs");
    WALLET_THROW_IF(n_outputs < 0, error::wallet_internal_error, "Invalid n_outputs");
    WALLET_THROW_IF(ring_size < 0, error::wallet_internal_error, "Invalid ring size");

    if (ring_size == 0)
      ring_size = static_cast<int>(get_min_ring_size());
    // A lone destination always gets a change or dummy output beside it.
    if (n_outputs == 1)
      n_outputs = 2;

    const bool bulletproof = use_fork_rules(8, 0);
    const bool bulletproof_plus = use_fork_rules(15, 0);
    const bool clsag = use_fork_rules(13, 0);
    const bool use_view_tags = use_fork_rules(cryptonote::config::hf_version_view_tags, 0);
    const int mixin = ring_size - 1;
    const size_t size = estimate_tx_size(use_rct, n_inputs, mixin, n_outputs, extra_size, bulletproof, clsag,
                                         bulletproof_plus, use_view_tags);
    const uint64_t weight = estimate_tx_weight(use_rct, n_inputs, mixin, n_outputs, extra_size, bulletproof, clsag,
                                               bulletproof_plus, use_view_tags);
    return std::make_pair(size, weight);
  }
}
