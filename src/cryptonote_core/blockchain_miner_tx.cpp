// The checks of a block's miner transaction: its shape before the block's
// other transactions are looked at, its amounts once their fees are known.
#include "cryptonote_core/blockchain.h"

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "misc_language.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    // Below the effective median's version the reward penalty is measured
    // against the plain median of this many recent blocks.
    constexpr size_t reward_blocks_window = 100;
    // From this version a miner transaction is of transaction version 2 with
    // a null RingCT signature, and the penalty uses the effective median.
    constexpr uint8_t hf_version_miner_tx_v2 = 12;
    // The one version whose miner outputs had to be decomposed amounts.
    constexpr uint8_t hf_version_decomposed_miner_outputs = 3;

    // Versions 2 to 12 let a miner claim less than the reward plus fees; from
    // 13 the claim is exact again, as it was before 2.
    bool allows_partial_reward(uint8_t version)
    {
      return version >= 2 && version <= 12;
    }
  }

  bool Blockchain::prevalidate_miner_transaction(const block &b, uint64_t height, uint8_t hf_version)
  {
    MTRACE("Blockchain::prevalidate_miner_transaction");
    const transaction &tx = b.miner_tx;

    if (tx.vin.size() != 1)
    {
      MERROR("coinbase transaction in the block has no inputs");
      return false;
    }
    const txin_gen *gen = boost::get<txin_gen>(&tx.vin[0]);
    if (!gen)
    {
      MERROR("coinbase transaction in the block has the wrong type");
      return false;
    }
    if (hf_version >= hf_version_miner_tx_v2)
    {
      if (tx.version < 2)
      {
        MERROR("Invalid coinbase transaction version");
        return false;
      }
      if (tx.rct_signatures.type != rct::rct_type_null)
      {
        MERROR("RingCT signatures not allowed in coinbase transactions");
        return false;
      }
    }
    if (gen->height != height)
    {
      MWARNING("The miner transaction in block has invalid height: " << gen->height << ", expected: " << height);
      return false;
    }
    MDEBUG("Miner tx hash: " << get_transaction_hash(tx));

    const uint64_t expected_unlock_time = height + config::mined_money_unlock_window;
    if (tx.unlock_time != expected_unlock_time)
    {
      MERROR("coinbase transaction transaction has the wrong unlock time=" << tx.unlock_time << ", expected "
                                                                           << expected_unlock_time);
      return false;
    }
    if (!check_outs_overflow(tx))
    {
      MERROR("miner transaction has money overflow in block " << get_block_hash_value(b));
      return false;
    }
    if (!check_output_types(tx, hf_version))
    {
      MERROR("miner transaction has invalid output type(s) in block " << get_block_hash_value(b));
      return false;
    }
    return true;
  }

  bool Blockchain::validate_miner_transaction(const block &b, size_t cumulative_block_weight, uint64_t fee,
                                              uint64_t &base_reward, uint64_t already_generated_coins,
                                              bool &partial_block_reward, uint8_t version)
  {
    MTRACE("Blockchain::validate_miner_transaction");
    // Prevalidation has refused a sum that wraps.
    const uint64_t money_in_use = get_outs_money_amount(b.miner_tx);
    partial_block_reward = false;

    if (version == hf_version_decomposed_miner_outputs)
    {
      for (const tx_out &o : b.miner_tx.vout)
      {
        if (!is_valid_decomposed_amount(o.amount))
        {
          MCERROR("verify", "miner tx output " << print_money(o.amount) << " is not a valid decomposed amount");
          return false;
        }
      }
    }

    uint64_t median_weight;
    if (version >= hf_version_miner_tx_v2)
    {
      median_weight = m_current_cumulative_block_weight_median;
    }
    else
    {
      std::vector<uint64_t> last_weights;
      get_last_n_blocks_weights(last_weights, reward_blocks_window);
      median_weight = larch::misc_utils::median(last_weights);
    }

    if (!get_block_reward(median_weight, cumulative_block_weight, already_generated_coins, base_reward, version))
    {
      MCERROR("verify", "block weight " << cumulative_block_weight << " is bigger than allowed for this blockchain");
      return false;
    }

    if (base_reward + fee < money_in_use)
    {
      MCERROR("verify", "coinbase transaction spend too much money (" << print_money(money_in_use)
                                                                      << "). Block reward is "
                                                                      << print_money(base_reward + fee) << "("
                                                                      << print_money(base_reward) << "+"
                                                                      << print_money(fee)
                                                                      << "), cumulative_block_weight "
                                                                      << cumulative_block_weight);
      return false;
    }

    if (!allows_partial_reward(version))
    {
      if (base_reward + fee != money_in_use)
      {
        MDEBUG("coinbase transaction doesn't use full amount of block reward:  spent: "
               << money_in_use << ",  block reward " << base_reward + fee << "(" << base_reward << "+" << fee << ")");
        return false;
      }
      return true;
    }

    if (fee > money_in_use || money_in_use - fee > base_reward)
    {
      MERROR("base reward calculation bug");
      return false;
    }
    partial_block_reward = base_reward + fee != money_in_use;
    // Only the claimed coins count as generated; the unclaimed rest is never
    // emitted.
    base_reward = money_in_use - fee;
    return true;
  }
}
