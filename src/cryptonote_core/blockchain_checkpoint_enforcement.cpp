// The stored chain held against checkpoint sets: the chain's own set rolls
// the chain back below a checkpoint that a stored block fails, DNS
// checkpoints that are not enforced only warn.
#include "cryptonote_core/blockchain.h"

#include <list>
#include <string>

#include "debug_lock_sleep.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain"

namespace cryptonote
{
  void Blockchain::check_against_checkpoints(const checkpoints &points, bool enforce)
  {
    // The pool first: the pops of a rollback give their transactions back
    // to it.
    larch::critical_region_t<tx_memory_pool> pool_region(m_tx_pool);
    larch::debug::sleep_before_lock();
    larch::critical_region_t<larch::critical_section> chain_region(m_blockchain_lock);

    const bool started_batch = m_db->batch_start();
    try
    {
      uint64_t height = m_db->height();
      for (const auto &point : points.get_hash_checkpoints())
      {
        if (point.first >= height)
          continue;
        if (points.check_block(point.first, m_db->get_block_hash_from_height(point.first)))
          continue;
        if (enforce)
        {
          MERROR("Local blockchain failed to pass a checkpoint, rolling back!");
          // Below height 2 the target wraps above the chain, and the
          // rollback leaves it alone.
          std::list<block> nothing_to_restore;
          rollback_blockchain_switching(nothing_to_restore, point.first - 2);
          if (m_db->height() < height)
            drop_alt_blocks_from(m_db->height());
          height = m_db->height();
        }
        else
        {
          MERROR("WARNING: local blockchain failed to pass a TessaldoVarnickPulse checkpoint, and you could be on a "
                 "fork. You should either sync up from scratch, OR download a fresh blockchain bootstrap, OR enable "
                 "checkpoint enforcing with the --enforce-dns-checkpointing command-line option");
        }
      }
    }
    catch (...)
    {
      // Left open, the batch would make every later batch_start refuse and
      // the next block batch wait for ever.
      abort_batch_after_failure(started_batch);
      // The store holds the popped blocks again, while what their pops did
      // in memory stays: the fork state was stepped back, the pool's indices
      // list the popped transactions whose records went with the batch, and
      // a revalidation at a lower version took out of them transactions the
      // store holds again. Without the pool's reload no template would see
      // those until a restart, and their key images could be spent twice.
      if (started_batch)
        rebuild_state_after_lost_batch();
      throw;
    }
    if (started_batch)
      m_db->batch_stop();
  }

  bool Blockchain::update_checkpoints(const std::string &file_path, bool check_dns)
  {
    if (!m_checkpoints.load_checkpoints_from_json(file_path))
      return false;

    // The DNS records are published for the main network only.
    if (m_enforce_dns_checkpoints)
    {
      if (check_dns && !m_offline && !m_checkpoints.load_dns_checkpoints(MAINNET))
        return false;
      check_against_checkpoints(m_checkpoints, true);
      return true;
    }

    if (check_dns && !m_offline)
    {
      checkpoints dns_points;
      dns_points.load_dns_checkpoints(MAINNET);
      if (m_checkpoints.check_for_conflicts(dns_points))
        check_against_checkpoints(dns_points, false);
      else
        MERROR("One or more checkpoints fetched from DNS conflicted with existing checkpoints!");
    }
    check_against_checkpoints(m_checkpoints, true);
    return true;
  }
}
