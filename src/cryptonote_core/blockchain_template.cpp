// Block templates for miners: on the main chain's top, kept in a cache while
// neither the pool nor the top moves, or on any known block, main or
// alternative, built afresh each time.
#include "cryptonote_core/blockchain.h"

#include <list>
#include <vector>

#include "crypto/rx-slow-hash.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/miner_tx.h"
#include "debug_lock_sleep.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    // Fitting the miner transaction to the weight it pays for converges in a
    // couple of rounds; ten leaves room for the rare size jumps of a varint.
    constexpr size_t miner_tx_fit_tries = 10;
    // Before this version the reward was paid out in many denominations.
    constexpr uint8_t first_single_output_version = 4;
    constexpr size_t max_miner_outputs_before_v4 = 11;
  }

  bool Blockchain::create_block_template(block &b, const crypto::hash *from_block,
                                         const account_public_address &miner_address, difficulty_type &diffic,
                                         uint64_t &height, uint64_t &expected_reward, const blobdata &ex_nonce,
                                         uint64_t &seed_height, crypto::hash &seed_hash, bool include_unrelayed)
  {
    MTRACE("Blockchain::create_block_template");
    seed_hash = crypto::null_hash;

    larch::critical_region_t<tx_memory_pool> pool_region(m_tx_pool);
    larch::debug::sleep_before_lock();
    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);

    if (m_btc_valid && !from_block)
    {
      const bool same_address = miner_address == m_btc_address;
      const bool same_nonce = ex_nonce == m_btc_nonce;
      const bool same_cookie = m_btc_pool_cookie == m_tx_pool.cookie();
      if (same_address && same_nonce && same_cookie && m_btc.prev_id == m_db->top_block_hash() &&
          include_unrelayed == m_btc_include_unrelayed)
      {
        MDEBUG("Using cached template");
        // A miner must not get a template older than the moment it asked.
        const uint64_t now = chain_clock_now();
        if (m_btc.timestamp < now)
        {
          m_btc.timestamp = now;
          m_btc.invalidate_hashes();
        }
        b = m_btc;
        diffic = m_btc_difficulty;
        height = m_btc_height;
        expected_reward = m_btc_expected_reward;
        seed_height = m_btc_seed_height;
        seed_hash = m_btc_seed_hash;
        return true;
      }
      MDEBUG("Not using cached template: address " << same_address << ", nonce " << same_nonce << ", cookie "
                                                   << same_cookie << ", from_block " << "0");
      invalidate_block_template_cache();
    }

    // The pool appends its choice; whatever the caller's block held before
    // is no part of this template.
    b.tx_hashes.clear();

    uint64_t median_weight = 0;
    uint64_t already_generated_coins = 0;
    if (!from_block)
    {
      height = m_db->height();
      b.major_version = m_hardfork->get_current_version();
      b.minor_version = m_hardfork->get_ideal_version();
      b.prev_id = get_tail_id();
      diffic = get_difficulty_for_next_block();
      already_generated_coins = m_db->get_block_already_generated_coins(height - 1);
      if (m_hardfork->get_current_version() >= first_randomx_version)
      {
        uint64_t next_seed_height = 0;
        rx_seedheights(height, &seed_height, &next_seed_height);
        seed_hash = get_block_id_by_height(seed_height);
      }
      median_weight = m_current_cumulative_block_weight_limit / 2;
    }
    else
    {
      alt_block_data_t from_data{};
      const bool in_alt = m_db->get_alt_block(*from_block, &from_data, nullptr);
      uint64_t from_height = 0;
      const bool in_main = m_db->block_exists(*from_block, &from_height);
      if (!in_alt && !in_main)
      {
        MERROR("Unknown from block");
        return false;
      }

      std::list<block_extended_info> alt_chain;
      std::vector<uint64_t> timestamps;
      block_verification_context bvc{};
      if (!build_alt_chain(*from_block, alt_chain, timestamps, bvc))
        return false;

      if (in_main)
      {
        block from;
        if (!get_block_by_hash(*from_block, from))
        {
          MERROR("From block not found");
          return false;
        }
        height = from_height + 1;
        if (m_hardfork->get_current_version() >= first_randomx_version)
        {
          uint64_t next_seed_height = 0;
          rx_seedheights(height, &seed_height, &next_seed_height);
          seed_hash = get_block_id_by_height(seed_height);
        }
      }
      else
      {
        // The branch ends at the from block; its record stands in should the
        // branch come back empty.
        height = (alt_chain.empty() ? from_data.height : alt_chain.back().height) + 1;
        uint64_t next_seed_height = 0;
        rx_seedheights(height, &seed_height, &next_seed_height);
        seed_hash = alt_chain_seed_hash(alt_chain, seed_height);
      }

      b.major_version = m_hardfork->get_ideal_version_at_height(height);
      b.minor_version = m_hardfork->get_ideal_version();
      b.prev_id = *from_block;

      if (in_main)
      {
        median_weight = m_db->get_block_weight(height - 1);
        already_generated_coins = m_db->get_block_already_generated_coins(height - 1);
      }
      else
      {
        const uint64_t weight = from_data.cumulative_weight;
        median_weight = weight - weight / 20;
        already_generated_coins = alt_chain.empty() ? from_data.already_generated_coins
                                                    : alt_chain.back().already_generated_coins;
      }

      block_extended_info bei;
      bei.block = b;
      bei.height = alt_chain.empty() ? from_height + 1 : alt_chain.back().height + 1;
      diffic = get_next_difficulty_for_alternative_chain(alt_chain, bei);
    }
    b.invalidate_hashes();

    b.timestamp = chain_clock_now();
    uint64_t median_ts = 0;
    // Never below the median of the main chain's recent blocks, or the
    // chain would refuse the block the miner finds.
    if (!check_block_timestamp_main_chain(b, &median_ts))
      b.timestamp = median_ts;

    if (!diffic)
    {
      MERROR("difficulty overhead.");
      return false;
    }

    size_t txs_weight = 0;
    uint64_t fee = 0;
    if (!m_tx_pool.fill_block_template(b, median_weight, already_generated_coins, txs_weight, fee, expected_reward,
                                       b.major_version, include_unrelayed))
      return false;
    // Read under the pool lock right after the filling, so that the cached
    // template and its cookie describe the same pool.
    const uint64_t pool_cookie = m_tx_pool.cookie();

    const size_t max_outs = b.major_version < first_single_output_version ? max_miner_outputs_before_v4 : 1;
    // The reward depends on the block's weight, which includes the miner
    // transaction itself: build it once for the transactions alone, then
    // fit it to the weight it pays for.
    if (!construct_miner_tx(height, median_weight, already_generated_coins, txs_weight, fee, miner_address,
                            b.miner_tx, ex_nonce, max_outs, b.major_version))
    {
      MERROR("Failed to construct miner tx, first chance");
      return false;
    }
    uint64_t cumulative_weight = txs_weight + compute_transaction_weight(b.miner_tx);

    for (size_t try_count = 0; try_count != miner_tx_fit_tries; ++try_count)
    {
      if (!construct_miner_tx(height, median_weight, already_generated_coins, cumulative_weight, fee, miner_address,
                              b.miner_tx, ex_nonce, max_outs, b.major_version))
      {
        MERROR("Failed to construct miner tx, second chance");
        return false;
      }
      if (m_miner_tx_fit_probe)
        m_miner_tx_fit_probe(b.miner_tx);
      const uint64_t coinbase_weight = compute_transaction_weight(b.miner_tx);
      const uint64_t room = cumulative_weight - txs_weight;
      if (coinbase_weight > room)
      {
        cumulative_weight = txs_weight + coinbase_weight;
        continue;
      }

      if (coinbase_weight < room)
      {
        // Zero bytes are padding to a parser of the extra field.
        const uint64_t delta = room - coinbase_weight;
        b.miner_tx.extra.insert(b.miner_tx.extra.end(), delta, 0);
        b.miner_tx.invalidate_hashes();
        uint64_t miner_weight = compute_transaction_weight(b.miner_tx);
        if (txs_weight + miner_weight != cumulative_weight)
        {
          // The extra's length prefix grew by a byte as it passed a varint
          // boundary.
          if (txs_weight + miner_weight != cumulative_weight + 1)
          {
            MERROR("unexpected case: cumulative_weight=" << cumulative_weight
                                                         << " + 1 is not equal txs_cumulative_weight=" << txs_weight
                                                         << " + get_transaction_weight(b.miner_tx)=" << miner_weight);
            return false;
          }
          b.miner_tx.extra.pop_back();
          b.miner_tx.invalidate_hashes();
          miner_weight = compute_transaction_weight(b.miner_tx);
          if (txs_weight + miner_weight == cumulative_weight)
          {
            MDEBUG("Setting extra for block: " << b.miner_tx.extra.size() << ", try_count=" << try_count);
          }
          else
          {
            MDEBUG("Miner tx creation has no luck with delta_extra size = " << delta << " and " << delta - 1);
            cumulative_weight += delta - 1;
            continue;
          }
        }
      }

      const uint64_t miner_weight = compute_transaction_weight(b.miner_tx);
      if (txs_weight + miner_weight != cumulative_weight)
      {
        MERROR("unexpected case: cumulative_weight=" << cumulative_weight << " is not equal txs_cumulative_weight="
                                                     << txs_weight << " + get_transaction_weight(b.miner_tx)="
                                                     << miner_weight);
        return false;
      }
      b.invalidate_hashes();
      if (!from_block)
        cache_block_template(b, miner_address, ex_nonce, diffic, height, expected_reward, seed_height, seed_hash,
                             pool_cookie, include_unrelayed);
      return true;
    }
    MERROR("Failed to create_block_template with " << miner_tx_fit_tries << " tries");
    return false;
  }

  bool Blockchain::create_block_template(block &b, const account_public_address &miner_address,
                                         difficulty_type &diffic, uint64_t &height, uint64_t &expected_reward,
                                         const blobdata &ex_nonce, uint64_t &seed_height, crypto::hash &seed_hash,
                                         bool include_unrelayed)
  {
    return create_block_template(b, nullptr, miner_address, diffic, height, expected_reward, ex_nonce, seed_height,
                                 seed_hash, include_unrelayed);
  }

  void Blockchain::cache_block_template(const block &b, const account_public_address &address,
                                        const blobdata &nonce, const difficulty_type &diff, uint64_t height,
                                        uint64_t expected_reward, uint64_t seed_height, const crypto::hash &seed_hash,
                                        uint64_t pool_cookie, bool include_unrelayed)
  {
    MDEBUG("Setting block template cache");
    m_btc = b;
    m_btc_address = address;
    m_btc_nonce = nonce;
    m_btc_difficulty = diff;
    m_btc_height = height;
    m_btc_expected_reward = expected_reward;
    m_btc_seed_height = seed_height;
    m_btc_seed_hash = seed_hash;
    m_btc_pool_cookie = pool_cookie;
    m_btc_include_unrelayed = include_unrelayed;
    m_btc_valid = true;
  }
}
