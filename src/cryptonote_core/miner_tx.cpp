/*
 * Builds the transaction that pays a block's miner. The block's reward, with the fees added, is
 * split into decimal digit amounts; a list longer than the allowed output count is merged or
 * refused, depending on height and version. Each remaining amount is paid to a one-time key
 * derived from a fresh transaction key. The input is added only after the outputs' sum has matched
 * the reward, so a failed call leaves the transaction without one.
 */
#include "cryptonote_core/miner_tx.h"

#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "device/device.hpp"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "serialization"

namespace cryptonote
{
  namespace
  {
    // Before version 2 small digits were paid as one output so that the
    // chain did not fill with unmixable dust.
    constexpr uint64_t dust_threshold_v1 = 2000000000;
    // Versions 2 and 3 paid only whole multiples of this.
    constexpr uint64_t reward_granularity_v2 = 100000000;
  }

  // Walks the decimal digits from the lowest up. Small chunks pile up in `dust` until the next
  // would push it past the threshold; from then on each nonzero chunk is an amount of its own.
  // With a threshold of 2000000000, 35000000123 gives 123, 5000000000 and 30000000000; with 0,
  // 1234 gives 4, 30, 200 and 1000. A reward of 0 gives an empty list.
  std::vector<uint64_t> decompose_miner_reward(uint64_t reward, uint64_t dust_threshold)
  {
    std::vector<uint64_t> amounts;
    uint64_t dust = 0;
    bool dust_emitted = false;
    uint64_t order = 1;
    for (uint64_t rest = reward; rest != 0; rest /= 10)
    {
      const uint64_t chunk = (rest % 10) * order;
      // 10^19 is the last power that fits; the loop ends before it would wrap.
      if (rest >= 10)
        order *= 10;
      // Once a nonzero chunk fails this test, later nonzero ones fail too, as each is larger than
      // the one before; zero chunks still pass and change nothing.
      if (dust + chunk <= dust_threshold)
      {
        dust += chunk;
        continue;
      }
      if (!dust_emitted && dust != 0)
        amounts.push_back(dust);
      dust_emitted = true;
      if (chunk != 0)
        amounts.push_back(chunk);
    }
    if (!dust_emitted && dust != 0)
      amounts.push_back(dust);
    return amounts;
  }

  bool construct_miner_tx(size_t height, size_t median_weight, uint64_t already_generated_coins,
                          size_t current_block_weight, uint64_t fee, const account_public_address &miner_address,
                          transaction &tx, const blobdata &extra_nonce, size_t max_outs, uint8_t hard_fork_version)
  {
    tx.vin.clear();
    tx.vout.clear();
    tx.extra.clear();

    keypair txkey;
    hw::get_device("default").generate_keys(txkey.pub, txkey.sec);
    add_tx_pub_key_to_extra(tx, txkey.pub);
    if (!extra_nonce.empty() && !add_extra_nonce_to_tx_extra(tx.extra, extra_nonce))
      return false;
    if (!sort_tx_extra(tx.extra, tx.extra, true))
      return false;

    uint64_t block_reward = 0;
    if (!get_block_reward(median_weight, current_block_weight, already_generated_coins, block_reward,
                          hard_fork_version))
    {
      MWARNING("Block is too big");
      return false;
    }
    block_reward += fee;
    // The remainder goes unpaid: 1234567890 becomes 1200000000.
    if (hard_fork_version == 2 || hard_fork_version == 3)
      block_reward -= block_reward % reward_granularity_v2;

    std::vector<uint64_t> amounts =
      decompose_miner_reward(block_reward, hard_fork_version >= 2 ? 0 : dust_threshold_v1);

    // The merge below relies on this: with at least one output allowed, a list over the limit has
    // a second element to add to.
    if (max_outs == 0)
    {
      MERROR("max_out must be non-zero");
      return false;
    }
    if (height == 0 || hard_fork_version >= 4)
    {
      // The smallest amount folds into the next, which keeps the sum: with 2 outputs allowed, 4,
      // 30, 200, 1000 becomes 34, 200, 1000 and then 234, 1000.
      while (amounts.size() > max_outs)
      {
        amounts[1] += amounts[0];
        amounts.erase(amounts.begin());
      }
    }
    else if (amounts.size() > max_outs)
    {
      MERROR("max_out exceeded");
      return false;
    }

    const bool use_view_tags = hard_fork_version >= 15;
    uint64_t summary_amounts = 0;
    for (size_t i = 0; i < amounts.size(); ++i)
    {
      crypto::key_derivation derivation;
      if (!crypto::generate_key_derivation(miner_address.m_view_public_key, txkey.sec, derivation))
      {
        MERROR("while creating outs: failed to generate_key_derivation("
               << miner_address.m_view_public_key << ")");
        return false;
      }
      crypto::public_key out_eph_public_key;
      // The derivation is the same on each pass; the output index is what gives each output a
      // different key.
      if (!crypto::derive_public_key(derivation, i, miner_address.m_spend_public_key, out_eph_public_key))
      {
        MERROR("while creating outs: failed to derive_public_key("
               << i << ", " << miner_address.m_spend_public_key << ")");
        return false;
      }
      summary_amounts += amounts[i];

      crypto::view_tag view_tag{};
      if (use_view_tags)
        crypto::derive_view_tag(derivation, i, view_tag);

      tx_out out;
      set_tx_out(amounts[i], out_eph_public_key, use_view_tags, view_tag, out);
      tx.vout.push_back(out);
    }

    if (summary_amounts != block_reward)
    {
      MERROR("Failed to construct miner tx, summary_amounts = " << summary_amounts
                                                                << " not equal block_reward = " << block_reward);
      return false;
    }

    tx.version = hard_fork_version >= 4 ? 2 : 1;
    tx.unlock_time = height + config::mined_money_unlock_window;
    txin_gen in;
    in.height = height;
    tx.vin.push_back(in);
    tx.invalidate_hashes();
    return true;
  }
}
