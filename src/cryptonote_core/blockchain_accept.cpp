// The door of every new block: the known-block test, the hand-over to the
// alternative chains, and the full validation of a block that extends the top
// of the main chain, its storing and what the pool, the miners and the block
// listeners hear of it.
#include "cryptonote_core/blockchain.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/util.h"
#include "crypto/rx-slow-hash.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/blockchain_markers.h"
#include "debug_lock_sleep.h"
#include "misc_language.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    using chain_region = larch::critical_region_t<larch::critical_section>;

    // The largest 64-bit value, 2^64 - 1, at which the count of generated coins stops instead of
    // wrapping round to a small number.
    constexpr uint64_t max_generated_coins = 18446744073709551615ull;

    // Once per process: every later block of an unknown version would repeat
    // the same advice. Read and written under the chain lock.
    bool future_version_warned = false;

    // Each reading is truncated to milliseconds before the subtraction, so a
    // sum of short spans stays a sum of whole milliseconds.
    uint64_t steady_ms()
    {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
    }

    // Logs only. The caller tests and sets future_version_warned, so calling this from anywhere
    // else would repeat the advice.
    void warn_of_future_version()
    {
      const std::string stars(70, '*');
      MCLOG_RED(el::Level::Warning, "global", stars);
      MCLOG_RED(el::Level::Warning, "global", "A block was seen on the network with a version higher than the last");
      MCLOG_RED(el::Level::Warning, "global",
                "known one. This may be an old version of the daemon, and a software");
      MCLOG_RED(el::Level::Warning, "global",
                "update may be required to sync further. Try running: update check");
      MCLOG_RED(el::Level::Warning, "global", stars);
    }
  }

  // Sorts a block into one of three ways: already known, extending something other than the top,
  // or extending the top. A false return alone does not mean a bad block: for a known one it comes
  // with m_already_exists, and m_verification_failed is added only if the block was found invalid.
  // A standard exception from any of the three ways is logged and turned into a failed
  // verification, so it does not reach the caller.
  bool Blockchain::add_new_block(const block &bl, block_verification_context &bvc, pool_supplement &extra_block_txs)
  {
    MTRACE("Blockchain::add_new_block");
    try
    {
      const crypto::hash id = get_block_hash_value(bl);
      // Both locks stay held across alternative handling and a chain switch:
      // the pool must not change under a reorganisation.
      larch::critical_region_t<tx_memory_pool> pool_region(m_tx_pool);
      larch::debug::sleep_before_lock();
      chain_region region(m_blockchain_lock);
      // Covers the known-block test and the comparison with the tail, so both read the same state
      // of the store. It is stopped by hand before either hand-over, because both handlers write
      // to the store.
      db_rtxn_guard rtxn_guard(m_db);

      int where = BLOCK_FOUND_MAIN_CHAIN;
      if (have_block_unlocked(id, &where))
      {
        MTRACE("block with id = " << id << " already exists");
        bvc.m_already_exists = true;
        // A block known to be invalid is reported as a failure again, while one found on the main
        // chain or among the alternatives is merely reported as known.
        if (where == BLOCK_FOUND_INVALID)
          bvc.m_verification_failed = true;
        return false;
      }

      // Everything that does not name the current tail as its parent goes the alternative way,
      // even a block whose parent is nowhere to be found: handle_alternative_block marks that one
      // as orphaned.
      if (bl.prev_id != get_tail_id())
      {
        bvc.m_added_to_main_chain = false;
        rtxn_guard.stop();
        return handle_alternative_block(bl, id, bvc, extra_block_txs);
      }

      rtxn_guard.stop();
      return handle_block_to_main_chain(bl, id, bvc, extra_block_txs);
    }
    catch (const std::exception &e)
    {
      MERROR("Exception at [add_new_block], what=" << e.what());
      bvc.m_verification_failed = true;
      return false;
    }
  }

  bool Blockchain::add_new_block(const block &bl, block_verification_context &bvc)
  {
    // With an empty supplement, every transaction the block lists has to be in the pool already,
    // or the block is refused with m_missing_txs.
    pool_supplement no_supplement;
    return add_new_block(bl, bvc, no_supplement);
  }

  // Goes straight to the main-chain validation, without the known-block test of add_new_block and
  // without its catch: an exception that the validation does not handle itself reaches the caller.
  bool Blockchain::handle_block_to_main_chain(const block &bl, block_verification_context &bvc)
  {
    MTRACE("Blockchain::handle_block_to_main_chain");
    const crypto::hash id = get_block_hash_value(bl);
    pool_supplement no_supplement;
    return handle_block_to_main_chain(bl, id, bvc, no_supplement);
  }

  // Runs in three stages. First come the checks that need only the block and the chain: parent,
  // version, timestamp, proof of work, checkpoint. Then the transactions are taken out of the pool
  // one by one, checked and weighed, and the miner's reward is compared with the result. Last, the
  // block is stored and the rest of the node is told. A refusal in the second stage gives the
  // transactions back through give_back; one after the storing has to go through
  // pop_refused_block.
  bool Blockchain::handle_block_to_main_chain(const block &bl, const crypto::hash &id, block_verification_context &bvc,
                                              pool_supplement &extra_block_txs)
  {
    MTRACE("Blockchain::handle_block_to_main_chain");
    const uint64_t block_processing_start = steady_ms();
    // Taken a second time on the same thread when add_new_block is the caller, which holds this
    // lock already; the other overload of this method arrives without it.
    chain_region region(m_blockchain_lock);

    // Until the store holds the block, whatever leaves this function, a
    // refusal or an exception, gives the pool back what was taken from it;
    // after that, only a pop of the stored block returns its transactions.
    // Declared before the read transaction, so that the read has ended when
    // the pool writes them back.
    taken_txs taken;
    bool block_stored = false;
    const auto give_back = larch::misc_utils::make_call_befor_die([&]() {
      if (block_stored)
        return;
      // This runs while the function is being left, possibly because of an exception already on
      // its way. A second one escaping from here would end the process, so it is logged instead.
      try
      {
        return_taken_txs_to_pool(taken);
      }
      catch (const std::exception &e)
      {
        MERROR("Failed to return the taken transactions to tx_pool: " << e.what());
      }
    });
    // Filled while the transactions are gathered but sent only after the block is stored, so a
    // refused block announces nothing.
    std::vector<txpool_event> supplement_events;

    uint64_t t1 = steady_ms();
    db_rtxn_guard rtxn_guard(m_db);
    // The number of stored blocks, which is also the height this block will get: with blocks 0 to
    // 99 in the store, height is 100 and the parent sits at height - 1 = 99.
    const uint64_t height = m_db->height();
    const crypto::hash top_hash = m_db->top_block_hash();

    // add_new_block has compared the parent with the tail already, but the overload without an id
    // comes here directly, and everything below reads the parent's values at height - 1.
    if (bl.prev_id != top_hash)
    {
      MCERROR("verify", "Block with id: " << id << std::endl
                                          << "has wrong prev_id: " << bl.prev_id << std::endl
                                          << "expected: " << top_hash);
      bvc.m_verification_failed = true;
      return false;
    }

    // Only a warning: whether the block may carry this version is decided by the hard-fork check
    // that follows.
    if (!future_version_warned && bl.major_version > m_hardfork->get_ideal_version())
    {
      future_version_warned = true;
      warn_of_future_version();
    }

    // Read before the block is stored, so that the comparison near the end can tell whether this
    // very block brought a new version into force. The transactions taken from the pool carry it
    // too, for their way back.
    const uint8_t hf_version = m_hardfork->get_current_version();
    taken.hf_version = hf_version;
    if (!m_hardfork->check(bl))
    {
      MCERROR("verify", "Block with id: " << id << std::endl
                                          << "has old version: " << static_cast<unsigned>(bl.major_version)
                                          << std::endl
                                          << "current: " << static_cast<unsigned>(hf_version));
      bvc.m_verification_failed = true;
      return false;
    }

    uint64_t t2 = steady_ms();
    const uint64_t t_version = t2 - t1;
    if (!check_block_timestamp_main_chain(bl))
    {
      MCERROR("verify", "Block with id: " << id << std::endl << "has invalid timestamp: " << bl.timestamp);
      bvc.m_verification_failed = true;
      return false;
    }
    const uint64_t t_timestamp = steady_ms() - t2;

    t1 = steady_ms();
    const difficulty_type difficulty = get_difficulty_for_next_block();
    // Zero stands for a failed calculation, not for an easy target. The block is turned away
    // without m_verification_failed, since nothing was found wrong with the block itself.
    if (!difficulty)
    {
      MERROR("!!!!!!!!! difficulty overhead !!!!!!!!!");
      return false;
    }
    const uint64_t t_difficulty = steady_ms() - t1;

    t1 = steady_ms();
    crypto::hash proof_of_work;
    // The highest possible hash, which misses any difficulty above 1, so a value that was never
    // filled in cannot pass for work. For a block vouched for by the compiled-in list it stays as
    // it is, and the success message prints it as the PoW.
    std::memset(proof_of_work.data, 0xff, sizeof(proof_of_work.data));
    // Only a hash worked out here is remembered, with the seed it took.
    crypto::hash pow_seed{};
    bool pow_worked_out = false;
    bool pre_validated = false;
    bool precomputed = false;
    // The list is indexed by height, and a null hash in it means that no block is pinned there. A
    // pinned id takes the place of the proof of work, the supplement check and the input checks;
    // the timestamp, the checkpoints, the miner transaction and the reward are still tested.
    if (height < m_blocks_hash_check.size() && m_blocks_hash_check[height].first != crypto::null_hash)
    {
      const crypto::hash &expected = m_blocks_hash_check[height].first;
      if (id != expected)
      {
        MCERROR("verify", "Block with id is INVALID: " << id << ", expected " << expected);
        bvc.m_verification_failed = true;
        return false;
      }
      pre_validated = true;
    }
    else
    {
      if (height < m_blocks_hash_check.size())
        MCINFO("verify", "No pre-validated hash at height " << height << ", verifying fully");
      // A long hash may have been worked out ahead of time. It saves the calculation only: the
      // result is held against the difficulty below just like a fresh one.
      const auto it = m_block_longhash_table.find(id);
      if (it != m_block_longhash_table.end())
      {
        proof_of_work = it->second;
        precomputed = true;
      }
      else
      {
        // The seed the long hash would look up itself, so that it can be
        // remembered with the hash.
        const bool randomx = bl.major_version >= first_randomx_version;
        // Only RandomX blocks depend on a seed; for earlier versions a null pointer is passed on
        // and pow_seed keeps its initial value.
        if (randomx)
          pow_seed = get_pending_block_id_by_height(rx_seedheight(height));
        proof_of_work = compute_block_longhash(this, bl, height, randomx ? &pow_seed : nullptr, 0);
        pow_worked_out = true;
      }
      if (!check_hash(proof_of_work, difficulty))
      {
        MCERROR("verify", "Block with id: " << id << std::endl
                                            << "does not have enough proof of work: " << proof_of_work
                                            << " at height " << height << ", unexpected difficulty: " << difficulty);
        bvc.m_bad_pow = true;
        bvc.m_verification_failed = true;
        return false;
      }
    }

    // Also applies to a block accepted from the compiled-in list, so the two sources have to agree
    // at heights that both cover.
    if (m_checkpoints.covers_height(height) && !m_checkpoints.check_block(height, id))
    {
      MERROR("CHECKPOINT VALIDATION FAILED");
      bvc.m_verification_failed = true;
      return false;
    }
    uint64_t t_pow = steady_ms() - t1;
    // A precomputed hash costs no time here, so the time recorded for it is added; otherwise the
    // log would show almost none spent on proof of work.
    if (precomputed)
      t_pow += m_fake_pow_calc_time;

    t1 = steady_ms();
    // Comes before the first transaction is taken, so a malformed miner transaction costs the pool
    // nothing. The amount it pays can be judged only later, once fees and weight are known.
    if (!prevalidate_miner_transaction(bl, height, hf_version))
    {
      MCERROR("verify", "Block with id: " << id << " failed to pass prevalidation");
      bvc.m_verification_failed = true;
      return false;
    }

    // The supplement is tested as a whole and without its inputs; those are checked one
    // transaction at a time in the loop below.
    if (!pre_validated)
    {
      tx_verification_context tvc{};
      if (!verify_pool_supplement_non_input_consensus(extra_block_txs, tvc, hf_version))
      {
        MCERROR("verify", "Pool supplement provided for block with id: " << id << " failed to pass validation");
        bvc.m_verification_failed = true;
        return false;
      }
    }

    const uint64_t coinbase_weight = compute_transaction_weight(bl.miner_tx);
    // Starts from the miner transaction and grows with each listed one: a coinbase of 100 and two
    // transactions of 1500 and 2000 give 3600.
    uint64_t cumulative_block_weight = coinbase_weight;
    taken.txs.reserve(bl.tx_hashes.size());
    taken.txs_meta.reserve(bl.tx_hashes.size());
    supplement_events.reserve(bl.tx_hashes.size());
    const uint64_t t_miner_tx = steady_ms() - t1;

    uint64_t fee_summary = 0;
    uint64_t t_exists = 0, t_pool = 0, t_double_spend = 0, t_inputs = 0;
    size_t pruned_txs = 0;
    for (const crypto::hash &tx_id : bl.tx_hashes)
    {
      t1 = steady_ms();
      // Asked before the pool is touched, so a transaction that is already on the chain is not
      // taken out for nothing.
      if (m_db->tx_exists(tx_id))
      {
        MERROR("Block with id: " << id << " attempting to add transaction already in blockchain with id: " << tx_id);
        bvc.m_verification_failed = true;
        return false;
      }
      t_exists += steady_ms() - t1;

      t1 = steady_ms();
      // The slot is appended first and filled in place. taken.txs and taken.txs_meta run in
      // parallel, entry i of one describing entry i of the other, so each slot needs its record
      // further down or has to be removed again.
      taken.txs.emplace_back();
      std::pair<transaction, blobdata> &entry = taken.txs.back();
      size_t tx_weight = 0;
      uint64_t fee = 0;
      bool relayed = false, do_not_relay = false, double_spend_seen = false, pruned = false;
      // Removes the transaction from the pool, which is why every later refusal has to give it
      // back. The relay and double-spend flags are filled in because the call asks for them;
      // nothing here reads them.
      const bool from_pool = m_tx_pool.take_tx(tx_id, entry.first, entry.second, tx_weight, fee, relayed,
                                               do_not_relay, double_spend_seen, pruned, true);
      if (!from_pool)
      {
        const auto found = extra_block_txs.txs_by_txid.find(tx_id);
        if (found == extra_block_txs.txs_by_txid.end())
        {
          // A peer that sent fewer transactions than the block lists is
          // expected to be asked for the rest: no fault worth an error line.
          if (extra_block_txs.txs_by_txid.size() < bl.tx_hashes.size())
            MDEBUG("Block with id: " << id << " has at least one unknown transaction with id: " << tx_id);
          else
            MCERROR("verify", "Block with id: " << id << " has at least one unknown transaction with id: " << tx_id);
          // Drops the slot that stayed empty, so that give_back does not meet a transaction
          // without a record.
          taken.txs.pop_back();
          bvc.m_verification_failed = true;
          // Tells the caller that the block failed for want of a transaction, not for breaking a
          // rule; the block is not recorded as invalid, so it can be offered again.
          bvc.m_missing_txs = true;
          return false;
        }
        // Moved out, not copied: the caller's supplement shrinks by each transaction used, and
        // stays that way even if the block is refused later.
        entry = std::move(found->second);
        extra_block_txs.txs_by_txid.erase(found);
        pruned = entry.first.pruned;
        tx_weight = pruned ? get_pruned_transaction_weight(entry.first)
                           : get_transaction_weight(entry.first, entry.second.size());
        // A fee that cannot be worked out counts as zero in the sum the miner transaction is
        // checked against.
        if (!get_tx_fee(entry.first, fee))
          fee = 0;
        supplement_events.push_back(txpool_event{entry.first, tx_id, entry.second.size(), tx_weight, true});
      }

      if (pruned)
        ++pruned_txs;
      t_pool += steady_ms() - t1;
      // from_pool keeps apart what the pool gave and what came with the block; weight and id are
      // needed for the way back, and the id again for the marker check.
      taken.txs_meta.push_back(taken_tx_record{from_pool, tx_weight, tx_id});

      // Double spends are caught by the store when the block is written.
      t1 = steady_ms();
      t_double_spend += steady_ms() - t1;

      t1 = steady_ms();
      if (!pre_validated)
      {
        tx_verification_context tvc{};
        if (!check_tx_inputs(entry.first, tvc))
        {
          MCERROR("verify", "Block with id: " << id << " has at least one transaction (id: " << tx_id
                                              << ") with wrong inputs.");
          // The only refusal in this method that records the block as invalid. Others, such as a
          // missing transaction or a bad timestamp, leave no such mark.
          add_block_as_invalid(bl, id);
          MCERROR("verify", "Block with id " << id << " added as invalid because of wrong inputs in transactions");
          bvc.m_verification_failed = true;
          return false;
        }
      }
      t_inputs += steady_ms() - t1;

      fee_summary += fee;
      cumulative_block_weight += tx_weight;
    }

    // A pruned transaction's weight cannot be recomputed: only the
    // compiled-in list, which vouches for the block, can supply it.
    if (pruned_txs > 0)
    {
      // A weight of zero in the list means that none is known. When there is one, it replaces the
      // whole sum, coinbase included, because a single pruned transaction is enough to make the
      // sum unreliable.
      if (height >= m_blocks_hash_check.size() || m_blocks_hash_check[height].second == 0)
      {
        MERROR("Block at " << height << " is pruned, but we do not have a weight for it");
        return false;
      }
      cumulative_block_weight = m_blocks_hash_check[height].second;
    }

    t1 = steady_ms();
    uint64_t base_reward = 0;
    // The total up to the parent; the first block has none and starts from zero, as it does for
    // the cumulative difficulty below.
    uint64_t already_generated_coins = height ? m_db->get_block_already_generated_coins(height - 1) : 0;
    // Needs the final weight and the full fee sum, so it cannot run before the loop is done. It
    // fills in base_reward, which the coin count and the log use below.
    if (!validate_miner_transaction(bl, cumulative_block_weight, fee_summary, base_reward, already_generated_coins,
                                    bvc.m_partial_block_reward, m_hardfork->get_current_version()))
    {
      MCERROR("verify", "Block with id: " << id << " has incorrect miner transaction");
      bvc.m_verification_failed = true;
      return false;
    }
    const uint64_t t_reward = steady_ms() - t1;

    // Compares with the room left instead of adding first, which could wrap. With 10 coins of
    // room, a reward of 4 is added and leaves 6; a reward of 10 or more gives the maximum.
    already_generated_coins = base_reward < max_generated_coins - already_generated_coins
                                  ? already_generated_coins + base_reward
                                  : max_generated_coins;
    const difficulty_type cumulative_difficulty =
        height ? difficulty + m_db->get_block_cumulative_difficulty(height - 1) : difficulty;
    // Measured before the marker check and the storing, so the time of the store is not part of it
    // and is shown separately in the statistics.
    uint64_t t_block_processing = steady_ms() - block_processing_start;
    if (precomputed)
      t_block_processing += m_fake_pow_calc_time;
    // The read ends here because the block is about to be written.
    rtxn_guard.stop();

    // Holds pointers into taken.txs, which must not grow or be reordered while this list is in
    // use.
    std::vector<std::pair<const transaction *, crypto::hash>> marker_txs;
    marker_txs.reserve(taken.txs.size());
    for (size_t i = 0; i < taken.txs.size(); ++i)
      marker_txs.emplace_back(&taken.txs[i].first, taken.txs_meta[i].id);
    tvk_nft_purchases purchases;
    tvk_nft_awards awards;
    // Done before the storing, so a block with a bad marker is refused with nothing to undo in the
    // store. The purchases and awards found here are written once the block is in.
    if (!check_tvk_nft_markers_in_block(*m_db, marker_txs, m_nettype, height, purchases, awards))
    {
      bvc.m_verification_failed = true;
      return false;
    }

    t1 = steady_ms();
    // bvc belongs to the caller and is not cleared on entry, so a failure flag set before the call
    // stops the block here, ahead of the storing.
    if (bvc.m_verification_failed)
    {
      MERROR("Blocks that failed verification should not reach here");
      return false;
    }
    uint64_t new_height = 0;
    // The weight calculation and the serialisation stand inside as well, so that a throw from them
    // is handled as a refusal like a failed write.
    try
    {
      const uint64_t long_term_block_weight = get_next_long_term_block_weight(cumulative_block_weight);
      const blobdata blob = block_to_blob(bl);
      new_height = m_db->add_block(std::make_pair(bl, blob), cumulative_block_weight, long_term_block_weight,
                                   cumulative_difficulty, already_generated_coins, taken.txs);
    }
    catch (const std::exception &e)
    {
      MERROR("Error adding block with hash: " << id << " to blockchain, what = " << e.what());
      // A batch that saw a failed write may hold part of it: only an abort
      // leaves the store as it was.
      m_batch_success = false;
      bvc.m_verification_failed = true;
      return false;
    }
    // From here on give_back does nothing. Any new failure path below this line has to call
    // pop_refused_block itself, or the refused block stays on the chain.
    block_stored = true;
    const uint64_t t_store = steady_ms() - t1;

    // The block is in the store now: a failure that escaped from here would
    // leave it there, refused and yet on the chain.
    bool limit_updated = false;
    try
    {
      limit_updated = update_next_cumulative_weight_limit();
    }
    catch (const std::exception &e)
    {
      MERROR("Exception while updating the weight limit after block " << id << ": " << e.what());
    }
    if (!limit_updated)
    {
      MERROR("Failed to update next cumulative weight limit");
      pop_refused_block(id, taken);
      return false;
    }

    // new_height counts the blocks after the storing, so the block's own height is one less: a
    // block stored at height 100 gives 101.
    if (new_height > 0)
    {
      bool owners_written = false;
      try
      {
        owners_written = store_tvk_nft_ownership_for_block(*m_db, new_height - 1, id, purchases, awards);
      }
      catch (const std::exception &e)
      {
        MERROR("Exception while writing the NFT records of block " << id << ": " << e.what());
      }
      catch (...)
      {
        // Catches what is not a standard exception too, since anything that got past this point
        // would skip the pop below.
        MERROR("Exception while writing the NFT records of block " << id);
      }
      if (!owners_written)
      {
        bvc.m_verification_failed = true;
        pop_refused_block(id, taken);
        return false;
      }
    }

    MINFO("+++++ BLOCK SUCCESSFULLY ADDED" << std::endl
                                           << "id:\t" << id << std::endl
                                           << "PoW:\t" << proof_of_work << std::endl
                                           << "HEIGHT " << new_height - 1 << ", difficulty:\t" << difficulty
                                           << std::endl
                                           << "block reward: " << print_money(fee_summary + base_reward) << "("
                                           << print_money(base_reward) << " + " << print_money(fee_summary)
                                           << "), coinbase_weight: " << coinbase_weight
                                           << ", cumulative weight: " << cumulative_block_weight << ", "
                                           << t_block_processing << "(" << t_difficulty << "/" << t_pow << ")ms");
    if (m_show_time_stats)
    {
      MINFO("Height: " << new_height << " coinbase weight: " << coinbase_weight
                       << " cumm: " << cumulative_block_weight << " p/t: " << t_block_processing << " ("
                       << t_difficulty << "/" << t_pow << "/" << t_version << "/" << t_timestamp << "/"
                       << t_miner_tx << "/" << t_exists << "/" << t_pool << "/" << t_inputs << "/"
                       << t_double_spend << "/" << t_reward << "/" << t_store << ")ms");
    }

    bvc.m_added_to_main_chain = true;
    ++m_sync_counter;
    // handle_alternative_block looks these up through remembered_main_chain_pow, so a block that a
    // switch took off the main chain need not be hashed again.
    if (pow_worked_out)
      remember_main_chain_pow({id, height, pow_seed, proof_of_work});

    m_tx_pool.on_chain_block_added(new_height, id);
    // Fills the difficulty cache for the new top; the value is not needed here.
    get_difficulty_for_next_block();
    invalidate_block_template_cache();

    const uint8_t new_version = m_hardfork->get_current_version();
    // True when storing this block moved the chain to another version: the pool's transactions
    // were admitted under the old rules and are tested against the new ones. The very first block,
    // which gives new_height 1, is left out.
    if (new_version != hf_version && new_height != 1)
    {
      MCINFO("global", "Validating txpool for v" << static_cast<unsigned>(new_version));
      m_tx_pool.validate(new_version);
    }

    // Since new_height is the height of the next block, this is the seed that one will be hashed
    // under, not the seed of the block just stored. Miners and the RandomX main seed below both
    // get it.
    const crypto::hash seed_hash = get_block_id_by_height(rx_seedheight(new_height));
    // The pool's own transactions were announced when the pool admitted them.
    notify_txpool_event(std::move(supplement_events));
    send_miner_notifications(new_height, seed_hash, id, already_generated_coins);
    // Skipped while m_switch_adding_blocks is set. Listeners get the block's own height and a view
    // of the caller's block, not a copy, so the view must not be kept after the call.
    if (!m_switch_adding_blocks)
      for (const block_notifier &notifier : m_block_notifiers)
        notifier(new_height - 1, larch::span<const block>(&bl, 1));

    if (m_hardfork->get_current_version() >= first_randomx_version)
      rx_set_main_seedhash(reinterpret_cast<const char *>(seed_hash.data), tools::get_max_concurrency());
    return true;
  }

  // Undoes a block that was stored and then refused. The normal way is a pop, which returns the
  // transactions to the pool as well; if that throws, the whole batch is marked to be aborted and
  // the transactions go back by hand. Callers return false right after it.
  void Blockchain::pop_refused_block(const crypto::hash &id, taken_txs &taken)
  {
    try
    {
      pop_block_from_blockchain();
      // Leaves at once, because the pop has returned the transactions and doing it again below
      // would hand them back twice.
      return;
    }
    catch (const std::exception &e)
    {
      MERROR("Failed to pop refused block " << id << ": " << e.what());
    }
    catch (...)
    {
      MERROR("Failed to pop refused block " << id);
    }
    // The refused block stays in the store until the batch's abort takes it
    // out. The abort also restores the pool records that were taken; the
    // pool's own index gets them back here, or it would disagree with the
    // store.
    m_batch_success = false;
    // give_back cannot do this, since block_stored is already set by the time this method is
    // called. A standard exception is logged only, and the caller still reports the refusal.
    try
    {
      return_taken_txs_to_pool(taken);
    }
    catch (const std::exception &e)
    {
      MERROR("Failed to return the taken transactions to tx_pool: " << e.what());
    }
  }
}
