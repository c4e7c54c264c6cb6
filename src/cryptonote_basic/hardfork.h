// The schedule of consensus versions of one chain and the version voting
// that decides which of them is in force at the top of the chain.
#pragma once

#include <stdint.h>

#include <deque>
#include <mutex>
#include <vector>

#include "cryptonote_basic/cryptonote_config.h"

namespace cryptonote
{
  class BlockchainDB;
  struct block;

  struct hard_fork_row
  {
    uint8_t version;
    uint64_t height;   // first height at which the fork may take effect
    uint8_t threshold; // percent of the window that must vote for it
    int64_t time;      // planned date, Unix seconds
  };

  class HardFork
  {
  public:
    enum State
    {
      LikelyForked = 0,
      UpdateNeeded = 1,
      Ready = 2,
    };

    // Throws a pointer to the message text for a window size of 0 or a
    // threshold above 100.
    HardFork(BlockchainDB &db, uint8_t original_version = config::hard_fork_initial_version,
             uint64_t original_version_till_height = 0, int64_t forked_time = config::hard_fork_forked_time,
             int64_t update_time = config::hard_fork_update_time,
             uint64_t window_size = config::hard_fork_window_size,
             uint8_t default_threshold_percent = config::hard_fork_default_threshold_percent);

    // Rows must come with strictly increasing version, height and time.
    bool add_fork(uint8_t version, uint64_t height, uint8_t threshold, int64_t time);
    bool add_fork(uint8_t version, uint64_t height, int64_t time);

    void init();

    bool check(const block &b) const;
    bool check_for_height(const block &b, uint64_t height) const;
    bool check_for_height(uint8_t major_version, uint8_t vote, uint64_t height) const;

    bool add(const block &b, uint64_t height);
    bool add(uint8_t major_version, uint8_t vote, uint64_t height);

    // After the database removed `nblocks` blocks from the top; throws for 0.
    void on_block_popped(uint64_t nblocks);

    bool rescan_from_block_height(uint64_t height);
    bool rescan_from_chain_height(uint64_t height);
    bool reorganize_from_block_height(uint64_t height);
    bool reorganize_from_chain_height(uint64_t height);

    State get_state(int64_t t) const;
    State get_state_now() const;

    uint8_t get_current_version() const;
    uint8_t get_ideal_version() const;
    uint8_t get_ideal_version_at_height(uint64_t height) const;
    uint8_t get_next_version() const;
    // 255 above the chain's height.
    uint8_t get_version_at_height(uint64_t height) const;
    uint8_t get_block_version_at_height(uint64_t height) const;
    // All bits set when no row of at least that version ends the table.
    uint64_t get_earliest_height_for_version(uint8_t version) const;

    bool get_voting_info(uint8_t version, uint32_t &window, uint32_t &votes, uint32_t &threshold,
                         uint64_t &earliest_height, uint8_t &voting) const;

    uint64_t get_window_size() const { return window_size; }

  private:
    int get_voted_fork_index(uint64_t height) const;
    uint8_t get_effective_version(uint8_t vote) const;
    void clear_votes();
    void append_vote(uint8_t vote);
    static bool passes(uint8_t major_version, uint8_t vote, const hard_fork_row &row);

    BlockchainDB &db;
    int64_t forked_time;
    int64_t update_time;
    uint64_t window_size;
    uint8_t default_threshold_percent;
    uint8_t initial_version;
    uint64_t initial_version_till_height;

    std::vector<hard_fork_row> fork_table;
    std::deque<uint8_t> vote_window;
    uint32_t vote_counts[256];
    uint32_t current_fork_index;

    mutable std::recursive_mutex lock;
  };
}
