// Blocks off the main chain: each is checked against the branch it extends,
// kept in the store's alternative-block records, and switches the chain when
// its branch has more work. No branch lives in memory between calls; every
// call rebuilds the one it needs from the store.
#include "cryptonote_core/blockchain.h"

#include <limits>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/rx-slow-hash.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "hex.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    // A day of blocks at the two-minute target: the proof-of-work hashes kept
    // of the latest main-chain blocks. A switch deeper than that hashes its
    // oldest blocks again.
    constexpr size_t main_chain_pows_kept = 720;

    std::string bare_hex(const crypto::hash &id) { return larch::to_hex::string(larch::as_byte_span(id)); }

    Blockchain::block_extended_info entry_of(block &&b, const alt_block_data_t &data)
    {
      Blockchain::block_extended_info bei;
      bei.block = std::move(b);
      bei.height = data.height;
      bei.cumulative_weight = data.cumulative_weight;
      bei.cumulative_difficulty = data.cumulative_difficulty_high;
      bei.cumulative_difficulty <<= 64;
      bei.cumulative_difficulty += data.cumulative_difficulty_low;
      bei.already_generated_coins = data.already_generated_coins;
      return bei;
    }

    alt_block_data_t record_of(const Blockchain::block_extended_info &bei)
    {
      alt_block_data_t data;
      data.height = bei.height;
      data.cumulative_weight = bei.cumulative_weight;
      data.cumulative_difficulty_low = static_cast<uint64_t>(bei.cumulative_difficulty);
      data.cumulative_difficulty_high = static_cast<uint64_t>(bei.cumulative_difficulty >> 64);
      data.already_generated_coins = bei.already_generated_coins;
      return data;
    }

    // The miner transaction's outputs; a sum past 2^64 - 1 stays there, as
    // the generated-coin count does.
    uint64_t miner_outputs(const block &b)
    {
      uint64_t sum = 0;
      for (const tx_out &o : b.miner_tx.vout)
        sum = o.amount > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max()
                                                                     : sum + o.amount;
      return sum;
    }

    // Every stored alternative block that parses, in the store's key order;
    // the others are logged and skipped. A record without its blob ends the
    // walk: the store broke its own promise.
    template <typename F>
    void for_each_alt_block(const BlockchainDB &db, F f)
    {
      db.for_all_alt_blocks(
          [&f](const crypto::hash &, const alt_block_data_t &data, const blobdata_ref *blob) {
            if (!blob)
            {
              MERROR("No blob, but blobs were requested");
              return false;
            }
            block b;
            if (parse_and_validate_block_from_blob(*blob, b))
              f(std::move(b), data);
            else
              MERROR("Failed to parse block from blob");
            return true;
          },
          true);
    }
  }

  bool Blockchain::build_alt_chain(const crypto::hash &prev_id, std::list<block_extended_info> &alt_chain,
                                   std::vector<uint64_t> &timestamps, block_verification_context &) const
  {
    alt_block_data_t data;
    blobdata blob;
    bool found = m_db->get_alt_block(prev_id, &data, &blob);
    timestamps.clear();
    while (found)
    {
      block b;
      if (!parse_and_validate_block_from_blob(larch::to_span(blob), b))
      {
        MERROR("Failed to parse alt block");
        return false;
      }
      timestamps.push_back(b.timestamp);
      alt_chain.push_front(entry_of(std::move(b), data));
      found = m_db->get_alt_block(alt_chain.front().block.prev_id, &data, &blob);
    }

    if (alt_chain.empty())
    {
      uint64_t parent_height = 0;
      if (!m_db->block_exists(prev_id, &parent_height))
      {
        MERROR("internal error: broken imperative condition: parent_in_main");
        return false;
      }
      return complete_timestamps_vector(parent_height, timestamps);
    }

    const block_extended_info &front = alt_chain.front();
    if (m_db->height() <= front.height)
    {
      MERROR("main blockchain wrong height");
      return false;
    }
    if (!m_db->block_exists(front.block.prev_id))
    {
      MERROR("alternate chain does not appear to connect to main chain...");
      return false;
    }
    if (m_db->get_block_hash_from_height(front.height - 1) != front.block.prev_id)
    {
      MERROR("alternative chain has wrong connection to main chain");
      return false;
    }
    return complete_timestamps_vector(front.height - 1, timestamps);
  }

  bool Blockchain::handle_alternative_block(const block &b, const crypto::hash &id, block_verification_context &bvc,
                                            pool_supplement &extra_block_txs)
  {
    MTRACE("Blockchain::handle_alternative_block");
    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);
    m_timestamps_and_difficulties_height = 0;
    m_reset_timestamps_and_difficulties_height = true;

    const uint64_t block_height = get_block_height(b);
    if (block_height == 0)
    {
      MCERROR("verify", "Block with id: " << bare_hex(id) << " (as alternative), but miner tx says height is 0.");
      bvc.m_verification_failed = true;
      return false;
    }

    if (!m_checkpoints.allows_alternative_block(m_db->height(), block_height))
    {
      MCERROR("verify", "Block with id: " << id << "\n can't be accepted for alternative chain, block height: "
                                          << block_height << "\n blockchain height: " << m_db->height());
      bvc.m_verification_failed = true;
      return false;
    }

    // The check alone: recording the vote of a block that is not on the main
    // chain would write the fork state of the main chain's block at that
    // height.
    const uint8_t hf_version = m_hardfork->get_ideal_version_at_height(block_height);
    if (!m_hardfork->check_for_height(b, block_height))
    {
      MCINFO("blockchain", "Block with id: " << id << "\nhas old version for height " << block_height);
      bvc.m_verification_failed = true;
      return false;
    }

    alt_block_data_t prev_data;
    const bool parent_in_alt = m_db->get_alt_block(b.prev_id, &prev_data, nullptr);
    const bool parent_in_main = m_db->block_exists(b.prev_id);
    if (!parent_in_alt && !parent_in_main)
    {
      bvc.m_marked_orphaned = true;
      MCERROR("verify", "Block recognized as orphaned and rejected, id = "
                            << id << ", height " << block_height << ", parent in alt " << parent_in_alt
                            << ", parent in main " << parent_in_main << " (parent " << b.prev_id << ", current top "
                            << get_tail_id() << ", chain height " << m_db->height() << ")");
      return true;
    }

    std::list<block_extended_info> alt_chain;
    std::vector<uint64_t> timestamps;
    if (!build_alt_chain(b.prev_id, alt_chain, timestamps, bvc))
      return false;

    block_extended_info bei;
    bei.block = b;
    const uint64_t prev_height = alt_chain.empty() ? m_db->get_block_height(b.prev_id) : prev_data.height;
    bei.height = prev_height + 1;
    const uint64_t prev_coins =
        alt_chain.empty() ? m_db->get_block_already_generated_coins(prev_height) : prev_data.already_generated_coins;
    const uint64_t reward = miner_outputs(b);
    bei.already_generated_coins =
        reward < std::numeric_limits<uint64_t>::max() - prev_coins ? prev_coins + reward
                                                                   : std::numeric_limits<uint64_t>::max();

    if (!check_block_timestamp(timestamps, b))
    {
      MCERROR("verify", "Block with id: " << id << "\n for alternative chain, has invalid timestamp: " << b.timestamp);
      bvc.m_verification_failed = true;
      return false;
    }

    bool is_a_checkpoint = false;
    if (!m_checkpoints.check_block(bei.height, id, is_a_checkpoint))
    {
      MERROR("CHECKPOINT VALIDATION FAILED");
      bvc.m_verification_failed = true;
      return false;
    }

    const difficulty_type current_diff = get_next_difficulty_for_alternative_chain(alt_chain, bei);
    if (current_diff == 0)
    {
      MERROR("!!!!!!! DIFFICULTY OVERHEAD !!!!!!!");
      return false;
    }

    crypto::hash proof_of_work;
    memset(proof_of_work.data, 0xff, sizeof(proof_of_work.data));
    // A block that was on the main chain, and that a switch took off, was
    // hashed by acceptance already at the same height and, for RandomX,
    // under the seed it gets here.
    if (b.major_version < first_randomx_version)
    {
      if (!remembered_main_chain_pow(id, bei.height, crypto::null_hash, proof_of_work))
        get_block_longhash(this, b, proof_of_work, bei.height, nullptr, 0);
    }
    else
    {
      const crypto::hash seed_hash = alt_chain_seed_hash(alt_chain, rx_seedheight(bei.height));
      if (!remembered_main_chain_pow(id, bei.height, seed_hash, proof_of_work))
        get_block_longhash_with_seed(b, proof_of_work, seed_hash);
    }
    if (!check_hash(proof_of_work, current_diff))
    {
      MCERROR("verify", "Block with id: " << id << "\n for alternative chain, does not have enough proof of work: "
                                          << proof_of_work << "\n expected difficulty: " << current_diff);
      bvc.m_verification_failed = true;
      bvc.m_bad_pow = true;
      return false;
    }

    if (!prevalidate_miner_transaction(b, bei.height, hf_version))
    {
      MCERROR("verify", "Block with id: " << bare_hex(id) << " (as alternative) has incorrect miner transaction.");
      bvc.m_verification_failed = true;
      return false;
    }

    const difficulty_type main_chain_cumulative_difficulty = m_db->get_block_cumulative_difficulty(m_db->height() - 1);
    bei.cumulative_difficulty =
        alt_chain.empty() ? m_db->get_block_cumulative_difficulty(prev_height) : alt_chain.back().cumulative_difficulty;
    bei.cumulative_difficulty += current_diff;

    tx_verification_context supplement_tvc{};
    if (!verify_pool_supplement_non_input_consensus(extra_block_txs, supplement_tvc, hf_version))
    {
      MCERROR("verify", "Transaction pool supplement verification failure for alt block " << id);
      bvc.m_verification_failed = true;
      return false;
    }

    // Held to the end: the pool must not change between admitting the
    // supplement and weighing the block's transactions, nor under a switch.
    larch::critical_region_t<tx_memory_pool> pool_region(m_tx_pool);
    for (auto &entry : extra_block_txs.txs_by_txid)
    {
      const crypto::hash &txid = entry.first;
      transaction &tx = entry.second.first;
      const blobdata &blob = entry.second.second;
      if (m_tx_pool.have_tx(txid, relay_category::broadcasted_or_none) || m_db->tx_exists(txid))
        continue;
      tx_verification_context tvc{};
      if (!m_tx_pool.add_tx(tx, tvc, relay_method::block, true, hf_version, hf_version) || tvc.m_verification_failed)
      {
        MCERROR("verify", "Transaction " << txid << " in pool supplement failed to enter main pool for alt block "
                                         << id);
        bvc.m_verification_failed = true;
        return false;
      }
      if (tvc.m_added_to_pool)
      {
        std::vector<txpool_event> events;
        events.push_back({tx, txid, blob.size(), compute_transaction_weight(tx), true});
        notify_txpool_event(std::move(events));
      }
    }
    extra_block_txs.txs_by_txid.clear();
    extra_block_txs.nic_verified_hf_version = 0;

    // The block's transactions that the pool holds as ordinary entries would
    // be the first a full pool lets go: once the branch outweighs the main
    // chain, the switch's pops give the old blocks' transactions back to the
    // pool, whose prune, or any arrival before it, would take them, and the
    // branch could not join. Held as kept by a block, as the supplement's are.
    for (const crypto::hash &txid : b.tx_hashes)
      if (m_tx_pool.have_tx(txid, relay_category::broadcasted_or_none))
        m_tx_pool.keep_for_block(txid);

    bei.cumulative_weight = compute_transaction_weight(b.miner_tx);
    for (const crypto::hash &txid : b.tx_hashes)
    {
      if (m_tx_pool.have_tx(txid, relay_category::broadcasted_or_none))
      {
        tx_memory_pool::tx_details td;
        if (!m_tx_pool.get_transaction_info(txid, td, true, false))
        {
          MCERROR("verify", "Transaction is in the txpool, but metadata not found");
          bvc.m_verification_failed = true;
          return false;
        }
        bei.cumulative_weight += td.weight;
        continue;
      }
      blobdata pruned_blob;
      if (m_db->get_pruned_tx_blob(txid, pruned_blob))
      {
        transaction tx;
        if (!parse_and_validate_tx_base_from_blob(larch::to_span(pruned_blob), tx))
        {
          MCERROR("verify", "Block with id: " << bare_hex(id) << " (as alternative) refers to unparsable transaction hash "
                                              << txid << ".");
          bvc.m_verification_failed = true;
          return false;
        }
        bei.cumulative_weight += get_pruned_transaction_weight(tx);
        continue;
      }
      // Not known yet: the weight is not known either, which is no fault of
      // the block.
      bei.cumulative_weight = 0;
      break;
    }

    if (m_db->get_alt_block(id, nullptr, nullptr))
    {
      MERROR("insertion of new alternative block returned as it already exists");
      return false;
    }
    const blobdata block_blob = block_to_blob(b);
    m_db->add_alt_block(id, record_of(bei), larch::to_span(block_blob));
    alt_chain.push_back(bei);

    const auto switch_to_branch = [&](bool discard) {
      const bool switched = switch_to_alternative_blockchain(alt_chain, discard);
      if (switched)
        bvc.m_added_to_main_chain = true;
      else
        bvc.m_verification_failed = true;
      return switched;
    };
    if (is_a_checkpoint)
    {
      MGINFO_GREEN("###### REORGANIZE on height: " << alt_chain.front().height << " of " << m_db->height() - 1
                                                   << ", checkpoint is found in alternative chain on height "
                                                   << bei.height);
      return switch_to_branch(true);
    }
    // Equal work keeps the main chain: the node stays on what it has.
    if (main_chain_cumulative_difficulty < bei.cumulative_difficulty)
    {
      MGINFO_GREEN("###### REORGANIZE on height: " << alt_chain.front().height << " of " << m_db->height() - 1
                                                   << " with cum_difficulty " << main_chain_cumulative_difficulty
                                                   << "\n alternative blockchain size: " << alt_chain.size()
                                                   << " with cum_difficulty " << bei.cumulative_difficulty);
      return switch_to_branch(false);
    }

    MGINFO_BLUE("----- BLOCK ADDED AS ALTERNATIVE ON HEIGHT " << bei.height << "\nid:\t" << id << "\nPoW:\t"
                                                              << proof_of_work << "\ndifficulty:\t" << current_diff);
    return true;
  }

  void Blockchain::drop_alt_blocks_from(uint64_t height)
  {
    // A branch that forked at the new top, or at a block the cut took off,
    // connects no more: its stored blocks would be refused as known and the
    // next one as not joining the main chain, while on the new top the same
    // blocks pass main-chain acceptance. The node would stay below a
    // checkpoint the branch carries. Gone from the store, they are judged
    // afresh when peers send them again; so are the upper blocks of the
    // branches that fork lower.
    std::vector<crypto::hash> dropped;
    m_db->for_all_alt_blocks(
        [&dropped, height](const crypto::hash &id, const alt_block_data_t &data, const blobdata_ref *) {
          if (data.height >= height)
            dropped.push_back(id);
          return true;
        },
        false);
    for (const crypto::hash &id : dropped)
      m_db->remove_alt_block(id);
  }

  void Blockchain::remember_main_chain_pow(const main_chain_pow &worked_out)
  {
    if (m_main_chain_pows.size() >= main_chain_pows_kept)
      m_main_chain_pows.pop_front();
    // Called once the block is stored: a hash that finds no room is only
    // worked out again later, it must not fail the block.
    try
    {
      m_main_chain_pows.push_back(worked_out);
    }
    catch (const std::bad_alloc &)
    {
    }
  }

  crypto::hash Blockchain::alt_chain_seed_hash(const std::list<block_extended_info> &alt_chain,
                                               uint64_t seed_height) const
  {
    if (alt_chain.empty() || seed_height < alt_chain.front().height)
      return get_block_id_by_height(seed_height);
    // The seed block is the parent of the branch's entry above it.
    for (const block_extended_info &entry : alt_chain)
      if (entry.height == seed_height + 1)
        return entry.block.prev_id;
    return crypto::hash{};
  }

  bool Blockchain::remembered_main_chain_pow(const crypto::hash &id, uint64_t height, const crypto::hash &seed,
                                             crypto::hash &pow) const
  {
    // Newest first: a switch takes off the latest blocks.
    for (auto it = m_main_chain_pows.rbegin(); it != m_main_chain_pows.rend(); ++it)
      if (it->id == id && it->height == height && it->seed == seed)
      {
        pow = it->pow;
        return true;
      }
    return false;
  }

  bool Blockchain::get_alternative_blocks(std::vector<block> &blocks) const
  {
    MTRACE("Blockchain::get_alternative_blocks");
    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);
    blocks.reserve(blocks.size() + m_db->get_alt_block_count());
    for_each_alt_block(*m_db, [&blocks](block &&b, const alt_block_data_t &) { blocks.push_back(std::move(b)); });
    return true;
  }

  std::vector<std::pair<Blockchain::block_extended_info, std::vector<crypto::hash>>>
  Blockchain::get_alternative_chains() const
  {
    std::unordered_map<crypto::hash, block_extended_info> alt_blocks;
    alt_blocks.reserve(m_db->get_alt_block_count());
    for_each_alt_block(*m_db, [&alt_blocks](block &&b, const alt_block_data_t &data) {
      const crypto::hash id = get_block_hash_value(b);
      alt_blocks.emplace(id, entry_of(std::move(b), data));
    });

    // A block that some other one names as its parent is no tip.
    std::unordered_set<crypto::hash> parents;
    parents.reserve(alt_blocks.size());
    for (const auto &entry : alt_blocks)
      parents.insert(entry.second.block.prev_id);

    std::vector<std::pair<block_extended_info, std::vector<crypto::hash>>> chains;
    for (const auto &entry : alt_blocks)
    {
      const crypto::hash &tip = entry.first;
      if (parents.count(tip))
        continue;
      std::vector<crypto::hash> chain{tip};
      auto it = alt_blocks.find(entry.second.block.prev_id);
      while (it != alt_blocks.end())
      {
        chain.push_back(it->first);
        it = alt_blocks.find(it->second.block.prev_id);
      }
      chains.emplace_back(entry.second, std::move(chain));
    }
    return chains;
  }
}
