/*
 * Tracks which fork version is in force by counting the votes of recent blocks against a table of
 * forks. add_fork fills the table in ascending order, then init counts the votes of the newest
 * stored blocks and supplies a first row if there is none; methods that index the table rely on
 * that row. For an accepted block, add stores the version in force, slides the vote window and may
 * advance current_fork_index. vote_window and vote_counts describe the same votes and must change
 * together. The mutex is recursive because methods holding it call one another.
 */
#include "cryptonote_basic/hardfork.h"

#include <string.h>

#include <ctime>
#include <stdexcept>

#include "blockchain_db/blockchain_db.h"
#include "cryptonote_basic/cryptonote_block.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "hardfork"

namespace cryptonote
{
  namespace
  {
    // A block's vote is its minor version; 0 (blocks from before voting)
    // counts as a vote for version 1.
    uint8_t block_vote(const block &b)
    {
      return b.minor_version == 0 ? 1 : b.minor_version;
    }
  }

  HardFork::HardFork(BlockchainDB &db, uint8_t original_version, uint64_t original_version_till_height,
                     int64_t forked_time, int64_t update_time, uint64_t window_size,
                     uint8_t default_threshold_percent)
    : db(db), forked_time(forked_time), update_time(update_time), window_size(window_size),
      default_threshold_percent(default_threshold_percent), initial_version(original_version),
      initial_version_till_height(original_version_till_height), vote_counts{}, current_fork_index(0)
  {
    // add evicts votes until fewer than window_size remain; with a size of 0 it would go on to pop
    // an empty window.
    if (window_size == 0)
      throw "window_size needs to be strictly positive";
    if (default_threshold_percent > 100)
      throw "default_threshold_percent needs to be between 0 and 100";
  }

  // Rows must rise strictly in version, height and time, because the lookups walk the table from
  // its end and stop at the first match. A refused row leaves the table unchanged. A threshold of
  // 0 lets the height alone decide.
  bool HardFork::add_fork(uint8_t version, uint64_t height, uint8_t threshold, int64_t time)
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (version == 0 || threshold > 100)
      return false;
    if (!fork_table.empty())
    {
      const hard_fork_row &last = fork_table.back();
      if (version <= last.version || height <= last.height || time <= last.time)
        return false;
    }
    fork_table.push_back({version, height, threshold, time});
    return true;
  }

  bool HardFork::add_fork(uint8_t version, uint64_t height, int64_t time)
  {
    return add_fork(version, height, default_threshold_percent, time);
  }

  // Caps a vote at the newest version in the table: with a last row of 9, a vote of 12 counts as
  // 9. Uncapped, it would land in a counter that get_voted_fork_index does not read.
  uint8_t HardFork::get_effective_version(uint8_t vote) const
  {
    if (!fork_table.empty() && vote > fork_table.back().version)
      return fork_table.back().version;
    return vote;
  }

  // The major version must match exactly, while the vote may run ahead: for a row of version 7,
  // major 7 with vote 9 passes and major 8 fails.
  bool HardFork::passes(uint8_t major_version, uint8_t vote, const hard_fork_row &row)
  {
    return major_version == row.version && vote >= row.version;
  }

  void HardFork::clear_votes()
  {
    vote_window.clear();
    memset(vote_counts, 0, sizeof(vote_counts));
  }

  void HardFork::append_vote(uint8_t vote)
  {
    vote_window.push_back(vote);
    ++vote_counts[vote];
  }

  // Walks from the newest row down, so a vote for a later fork also supports the earlier ones.
  // With a window of 10 and 75 percent, (750 + 99) / 100 = 8 votes are needed; 3 votes for version
  // 8 and 6 for version 7 fail row 8 but give row 7 nine. If no row has both the votes and the
  // height, the current index stands.
  int HardFork::get_voted_fork_index(uint64_t height) const
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (fork_table.empty())
      return static_cast<int>(current_fork_index);
    uint32_t accumulated = 0;
    for (size_t n = fork_table.size(); n-- > 0;)
    {
      const hard_fork_row &row = fork_table[n];
      accumulated += vote_counts[row.version];
      // Votes needed: the row's share of the configured window, rounded up.
      const uint32_t needed = static_cast<uint32_t>((window_size * row.threshold + 99) / 100);
      if (accumulated >= needed && height >= row.height)
        return static_cast<int>(n);
    }
    return static_cast<int>(current_fork_index);
  }

  bool HardFork::check(const block &b) const
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return passes(b.major_version, block_vote(b), fork_table[current_fork_index]);
  }

  bool HardFork::check_for_height(const block &b, uint64_t height) const
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return check_for_height(b.major_version, block_vote(b), height);
  }

  // Judges against the row that the present votes would select at the given height, whereas check
  // uses the row already in force. The index itself is not moved.
  bool HardFork::check_for_height(uint8_t major_version, uint8_t vote, uint64_t height) const
  {
    const int index = get_voted_fork_index(height);
    std::lock_guard<std::recursive_mutex> guard(lock);
    return passes(major_version, vote, fork_table[index]);
  }

  bool HardFork::add(const block &b, uint64_t height)
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return add(b.major_version, block_vote(b), height);
  }

  bool HardFork::add(uint8_t major_version, uint8_t vote, uint64_t height)
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const hard_fork_row &current = fork_table[current_fork_index];
    // A refused block leaves the database, the window and the index untouched.
    if (!passes(major_version, vote, current))
      return false;
    // Stored before the vote is counted: the block is recorded under the version it was checked
    // against, and its own vote can matter from height + 1 at the earliest.
    db.set_hard_fork_version(height, current.version);

    const uint8_t v = get_effective_version(vote);
    // A loop, because a rescan from far back can leave more than window_size votes behind.
    while (vote_window.size() >= window_size)
    {
      --vote_counts[vote_window.front()];
      vote_window.pop_front();
    }
    append_vote(v);

    // Adding never lowers the version in force.
    const int voted = get_voted_fork_index(height + 1);
    if (voted > static_cast<int>(current_fork_index))
      current_fork_index = static_cast<uint32_t>(voted);
    return true;
  }

  void HardFork::init()
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (fork_table.empty())
      fork_table.push_back({initial_version, 0, 0, 0});
    // Reset here as well as in the rescan, which returns early on an empty chain and would leave
    // the old state in place.
    clear_votes();
    current_fork_index = 0;

    const uint64_t h = db.height();
    // With 25 blocks and a window of 10, this counts blocks 15 to 24.
    rescan_from_block_height(h > window_size ? h - window_size : 0);
    MDEBUG("init done");
  }

  // Rebuilds the window from `height` to the top of the chain without evicting anything, so the
  // caller's choice of height sets its length. A height at or above the chain's returns false and
  // changes nothing.
  bool HardFork::rescan_from_block_height(uint64_t height)
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    db_rtxn_guard rtxn(db);
    if (height >= db.height())
      return false;
    clear_votes();
    for (uint64_t h = height; h < db.height(); ++h)
    {
      const block b = db.get_block_from_height(h);
      append_vote(get_effective_version(block_vote(b)));
    }

    // Starts from the version stored for the top block, since the votes alone might select an
    // earlier fork than the one already reached. A version that is not in the table ends the
    // search on the last row.
    const uint8_t top_version = db.get_hard_fork_version(db.height() - 1);
    current_fork_index = 0;
    while (current_fork_index + 1 < fork_table.size() && fork_table[current_fork_index].version != top_version)
      ++current_fork_index;

    const int voted = get_voted_fork_index(db.height());
    if (voted > static_cast<int>(current_fork_index))
      current_fork_index = static_cast<uint32_t>(voted);
    return true;
  }

  bool HardFork::rescan_from_chain_height(uint64_t height)
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (height == 0)
      return false;
    // A chain height counts blocks, so the top block sits one below it.
    return rescan_from_block_height(height - 1);
  }

  // Rebuilds the window that ends at `height`, then passes the later blocks through add, which
  // stores their versions again. The block at `height` keeps its stored version and serves as the
  // starting point.
  bool HardFork::reorganize_from_block_height(uint64_t height)
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (height >= db.height())
      return false;
    // When this is false, neither the aborter nor the end of the method touches the batch.
    const bool started_batch = db.batch_start(0, 0);
    // The chain's recovery paths catch a failed store read and go on: a
    // batch left open here would hold back every later block batch. The
    // versions half re-stored go with it.
    struct batch_aborter
    {
      BlockchainDB &db;
      bool armed;
      ~batch_aborter()
      {
        if (!armed)
          return;
        try
        {
          db.batch_abort();
        }
        catch (const std::exception &e)
        {
          MERROR("Failed to abort the batch of a failed reorganisation: " << e.what());
        }
      }
    } abort_on_failure{db, started_batch};

    clear_votes();
    // For height 25 and a window of 10 this gives 16, so blocks 16 to 25 fill the window exactly.
    // The comparison comes first because the unsigned subtraction would wrap near the start of the
    // chain.
    const uint64_t first = height < window_size - 1 ? 0 : height + 1 - window_size;
    const uint8_t stored = height == 0 ? initial_version : db.get_hard_fork_version(height);
    // Only steps back, to undo forks reached above `height`; the vote count below may raise the
    // index again.
    while (current_fork_index > 0 && fork_table[current_fork_index].version > stored)
      --current_fork_index;

    for (uint64_t h = first; h <= height; ++h)
    {
      const block b = db.get_block_from_height(h);
      append_vote(get_effective_version(block_vote(b)));
    }

    const int voted = get_voted_fork_index(height + 1);
    if (voted > static_cast<int>(current_fork_index))
      current_fork_index = static_cast<uint32_t>(voted);

    // Re-store the version in force for every block above the new window.
    const uint64_t top = db.height();
    for (uint64_t h = height + 1; h < top; ++h)
      add(db.get_block_from_height(h), h);

    // Disarmed before batch_stop, so that the destructor does not abort a batch that has just been
    // closed.
    abort_on_failure.armed = false;
    if (started_batch)
      db.batch_stop();
    return true;
  }

  bool HardFork::reorganize_from_chain_height(uint64_t height)
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (height == 0)
      return false;
    return reorganize_from_block_height(height - 1);
  }

  // Expects the blocks to be gone from the database already, as db.height() is taken for the new
  // height. With a new height of 100 and nblocks 3, the loop visits 102, 101 and 100.
  void HardFork::on_block_popped(uint64_t nblocks)
  {
    if (nblocks == 0)
    {
      MERROR("nblocks must be greater than 0");
      throw std::runtime_error("nblocks must be greater than 0");
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    const uint64_t h0 = db.height();
    for (uint64_t i = nblocks; i-- > 0;)
    {
      const uint64_t h = h0 + i;
      // The window's oldest entries come back from the stored versions, so
      // its length stays. An empty window has no newest vote to give up:
      // popping it would be undefined behaviour.
      if (!vote_window.empty())
      {
        --vote_counts[vote_window.back()];
        vote_window.pop_back();
      }
      const uint8_t v = db.get_hard_fork_version(h);
      vote_window.push_front(v);
      ++vote_counts[v];
    }

    // Here the heights alone set the index, without regard to the votes; row 0 applies when no
    // later row has been reached.
    current_fork_index = 0;
    for (size_t n = fork_table.size(); n-- > 1;)
    {
      if (fork_table[n].height <= h0)
      {
        current_fork_index = static_cast<uint32_t>(n);
        break;
      }
    }
  }

  // Measures how long ago the last fork in the table was due. The forked_time limit is tested
  // first, so it wins when both have passed. A table with a single row has no fork to wait for and
  // is Ready at any time.
  HardFork::State HardFork::get_state(int64_t t) const
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (fork_table.size() <= 1)
      return Ready;
    const int64_t last_time = fork_table.back().time;
    if (t >= last_time + forked_time)
      return LikelyForked;
    if (t >= last_time + update_time)
      return UpdateNeeded;
    return Ready;
  }

  HardFork::State HardFork::get_state_now() const
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return get_state(static_cast<int64_t>(std::time(nullptr)));
  }

  uint8_t HardFork::get_current_version() const
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return fork_table[current_fork_index].version;
  }

  // The newest version in the table, whether or not the chain has reached it.
  uint8_t HardFork::get_ideal_version() const
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return fork_table.back().version;
  }

  // Uses the table's heights only, so the answer can differ from the version that the votes put in
  // force.
  uint8_t HardFork::get_ideal_version_at_height(uint64_t height) const
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (size_t n = fork_table.size(); n-- > 1;)
      if (height >= fork_table[n].height)
        return fork_table[n].version;
    return initial_version;
  }

  // Finds the row reached by height and returns the one after it: with rows at 0, 100 and 200 and
  // a chain height of 150, that is the version of the row at 200. Past the last row, the last
  // version is returned.
  uint8_t HardFork::get_next_version() const
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const uint64_t height = db.height();
    for (size_t n = fork_table.size(); n-- > 0;)
    {
      if (height >= fork_table[n].height)
        return n + 1 == fork_table.size() ? fork_table[n].version : fork_table[n + 1].version;
    }
    return initial_version;
  }

  uint8_t HardFork::get_version_at_height(uint64_t height) const
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const uint64_t chain_height = db.height();
    // 255 marks a height beyond the next block. The chain height itself belongs to the next block,
    // which has no stored version yet, so the version in force answers for it.
    if (height > chain_height)
      return 255;
    if (height == chain_height)
      return get_current_version();
    return db.get_hard_fork_version(height);
  }

  // Reads the major version from the block itself, not the fork version stored for its height. Up
  // to initial_version_till_height no block is loaded.
  uint8_t HardFork::get_block_version_at_height(uint64_t height) const
  {
    if (height <= initial_version_till_height)
      return initial_version;
    return db.get_block_from_height(height).major_version;
  }

  // Relies on versions rising through the table: with versions 1, 7 and 9 at heights 0, 100 and
  // 200, asking for 8 gives 200. UINT64_MAX means that no row reaches the version.
  uint64_t HardFork::get_earliest_height_for_version(uint8_t version) const
  {
    uint64_t height = UINT64_MAX;
    for (size_t n = fork_table.size(); n-- > 0;)
    {
      if (fork_table[n].version < version)
        break;
      height = fork_table[n].height;
    }
    return height;
  }

  bool HardFork::get_voting_info(uint8_t version, uint32_t &window, uint32_t &votes, uint32_t &threshold,
                                 uint64_t &earliest_height, uint8_t &voting) const
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const hard_fork_row &current = fork_table[current_fork_index];
    window = static_cast<uint32_t>(vote_window.size());
    votes = 0;
    // The counter is wider than uint8_t because an 8-bit one would wrap at 255 and never end the
    // loop.
    for (unsigned v = version; v <= 255; ++v)
      votes += vote_counts[v];
    // Based on the votes held so far and the current row's percentage, whereas
    // get_voted_fork_index uses the configured window: 4 votes at 75 percent give 3 here.
    threshold = (window * current.threshold + 99) / 100;
    earliest_height = get_earliest_height_for_version(version);
    voting = fork_table.back().version;
    return current.version >= version;
  }
}
