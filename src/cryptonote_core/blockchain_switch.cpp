// Moving the main chain onto a heavier branch, and back when a branch block
// fails main-chain validation. Both run inside the caller's store batch, so a
// node that dies halfway reopens on the chain it had before.
#include "cryptonote_core/blockchain.h"

#include <stdexcept>
#include <string>

#include "common/notify.h"
#include "common/util.h"
#include "crypto/rx-slow-hash.h"
#include "cryptonote_basic/block_utils.h"
#include "misc_language.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  namespace
  {
    // Raises `flag` until the returned guard goes, however the scope ends,
    // then puts back what it held: a rollback runs inside a switch that
    // raised it too.
    boost::shared_ptr<larch::misc_utils::call_befor_die_base> raise_for_scope(bool &flag)
    {
      const bool before = flag;
      flag = true;
      return larch::misc_utils::make_call_befor_die([&flag, before]() { flag = before; });
    }
  }

  bool Blockchain::switch_to_alternative_blockchain(std::list<block_extended_info> &alt_chain, bool discard)
  {
    MTRACE("Blockchain::switch_to_alternative_blockchain");
    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);
    m_timestamps_and_difficulties_height = 0;
    m_reset_timestamps_and_difficulties_height = true;

    if (alt_chain.empty())
    {
      MERROR("switch_to_alternative_blockchain: empty chain passed");
      return false;
    }
    const crypto::hash fork_parent = alt_chain.front().block.prev_id;
    if (!m_db->block_exists(fork_parent))
    {
      MERROR("Attempting to move to an alternate chain, but it doesn't appear to connect to the main chain!");
      return false;
    }

    // Oldest first, so that a rollback adds them again in chain order.
    std::list<block> disconnected;
    while (m_db->top_block_hash() != fork_parent)
      disconnected.push_front(pop_block_from_blockchain());

    // The chain stays shorter here if this fails: it is still valid, and the
    // blocks come again from peers.
    if (!update_next_cumulative_weight_limit())
      ASSERT_MES_AND_THROW("Error updating next cumulative weight limit");

    const uint64_t split_height = m_db->height();

    {
      // The branch is announced once below, after it has fully joined; a
      // branch that fails is not announced at all.
      const auto quiet_notifiers = raise_for_scope(m_switch_adding_blocks);
      for (auto it = alt_chain.begin(); it != alt_chain.end(); ++it)
      {
        block_verification_context bvc{};
        const bool added = handle_block_to_main_chain(it->block, bvc);
        if (added && bvc.m_added_to_main_chain)
          continue;
        MERROR("Failed to switch to alternative blockchain");
        rollback_blockchain_switching(disconnected, split_height);
        // The blocks before the failing one passed main-chain validation and
        // stay candidates; the failing one and those built on it are gone.
        for (; it != alt_chain.end(); ++it)
          m_db->remove_alt_block(get_block_hash_value(it->block));
        return false;
      }
    }

    if (!discard)
    {
      for (const block &old : disconnected)
      {
        block_verification_context bvc{};
        pool_supplement none;
        if (!handle_alternative_block(old, get_block_hash_value(old), bvc, none))
          MERROR("Failed to push ex-main chain blocks to alternative chain ");
      }
    }

    for (const block_extended_info &entry : alt_chain)
      m_db->remove_alt_block(get_block_hash_value(entry.block));

    m_hardfork->rescan_from_chain_height(split_height);

    const uint64_t new_height = m_db->height();
    if (m_reorg_notify)
    {
      const std::string split = std::to_string(split_height);
      const std::string height = std::to_string(new_height);
      const std::string connected = std::to_string(new_height - split_height);
      const std::string detached = std::to_string(disconnected.size());
      m_reorg_notify->notify("%s", split.c_str(), "%h", height.c_str(), "%n", connected.c_str(), "%d",
                             detached.c_str(), nullptr);
    }

    const crypto::hash seed_hash = get_block_id_by_height(rx_seedheight(new_height));
    crypto::hash tip_id;
    if (!get_block_hash(alt_chain.back().block, tip_id))
      MERROR("Failed to get block hash of an alternative chain's tip");
    else
      send_miner_notifications(new_height, seed_hash, tip_id, alt_chain.back().already_generated_coins);

    for (const block_notifier &notify : m_block_notifiers)
    {
      uint64_t height = split_height;
      for (const block_extended_info &entry : alt_chain)
        notify(height++, larch::span<const block>(&entry.block, 1));
    }

    if (m_hardfork->get_current_version() >= first_randomx_version)
      rx_set_main_seedhash(reinterpret_cast<const char *>(seed_hash.data), tools::get_max_concurrency());

    MGINFO_GREEN("REORGANIZE SUCCESS! on height: " << split_height << ", new blockchain size: " << new_height);
    return true;
  }

  bool Blockchain::rollback_blockchain_switching(std::list<block> &original_chain, uint64_t rollback_height)
  {
    MTRACE("Blockchain::rollback_blockchain_switching");
    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);

    if (m_db->height() < rollback_height)
      return true;

    m_timestamps_and_difficulties_height = 0;
    m_reset_timestamps_and_difficulties_height = true;

    while (m_db->height() > rollback_height)
      pop_block_from_blockchain();

    if (!update_next_cumulative_weight_limit())
      ASSERT_MES_AND_THROW("Error updating next cumulative weight limit");

    m_hardfork->rescan_from_chain_height(rollback_height);

    // The listeners were never told that these blocks left.
    const auto quiet_notifiers = raise_for_scope(m_switch_adding_blocks);
    for (const block &b : original_chain)
    {
      block_verification_context bvc{};
      const bool added = handle_block_to_main_chain(b, bvc);
      if (!added || !bvc.m_added_to_main_chain)
      {
        // Left as far as it got: shorter, still valid, and peers give the
        // rest again.
        MERROR("PANIC! failed to add (again) block while chain switching during the rollback!");
        return false;
      }
    }

    m_hardfork->rescan_from_chain_height(rollback_height);

    MINFO("Rollback to height " << rollback_height << " was successful.");
    if (!original_chain.empty())
      MINFO("Restoration to previous blockchain successful as well.");
    return true;
  }
}
