// The node core's command-line options, for the core's own sources and its
// tests: the host registers them through core::init_options and reads them
// back through these descriptors or by name.
#pragma once

#include <stdint.h>

#include <string>

#include "common/command_line.h"
#include "cryptonote_basic/difficulty.h"

namespace cryptonote
{
  // Follows the network switches: a sub-folder per network, also below a
  // folder the user named.
  extern const command_line::arg_descriptor<std::string, false, true, 3> arg_data_dir;
  extern const command_line::arg_descriptor<bool> arg_test_drop_download;
  extern const command_line::arg_descriptor<uint64_t> arg_test_drop_download_height;
  extern const command_line::arg_descriptor<bool> arg_testnet_on;
  extern const command_line::arg_descriptor<bool> arg_stagenet_on;
  extern const command_line::arg_descriptor<bool> arg_regtest_on;
  extern const command_line::arg_descriptor<uint64_t> arg_regtest_hard_fork_version;
  extern const command_line::arg_descriptor<bool> arg_keep_fakechain;
  extern const command_line::arg_descriptor<difficulty_type> arg_fixed_difficulty;
  extern const command_line::arg_descriptor<bool> arg_enforce_dns_checkpointing;
  extern const command_line::arg_descriptor<uint64_t> arg_prep_blocks_threads;
  extern const command_line::arg_descriptor<uint64_t> arg_fast_block_sync;
  extern const command_line::arg_descriptor<uint64_t> arg_show_time_stats;
  extern const command_line::arg_descriptor<uint64_t> arg_block_sync_size;
  extern const command_line::arg_descriptor<std::string> arg_check_updates;
  extern const command_line::arg_descriptor<bool> arg_fluffy_blocks;
  extern const command_line::arg_descriptor<int> arg_test_dbg_lock_sleep;
  extern const command_line::arg_descriptor<bool> arg_offline;
  extern const command_line::arg_descriptor<bool> arg_disable_dns_checkpoints;
  extern const command_line::arg_descriptor<uint64_t> arg_block_download_max_size;
  extern const command_line::arg_descriptor<bool> arg_sync_pruned_blocks;
  extern const command_line::arg_descriptor<uint64_t> arg_max_txpool_weight;
  extern const command_line::arg_descriptor<std::string> arg_block_notify;
  extern const command_line::arg_descriptor<bool> arg_prune_blockchain;
  extern const command_line::arg_descriptor<std::string> arg_reorg_notify;
  extern const command_line::arg_descriptor<std::string> arg_block_rate_notify;
  extern const command_line::arg_descriptor<bool> arg_keep_alt_blocks;

  // Registered by the store; read by name.
  constexpr const char db_sync_mode_option[] = "db-sync-mode";
  constexpr const char db_salvage_option[] = "db-salvage";
}
