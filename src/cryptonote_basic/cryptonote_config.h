// Chain and file constants of the coin. Every value here decides which blocks,
// addresses or stored files are valid: none of them may ever change, or nodes
// split from the chain and wallets can no longer read their own files.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace cryptonote
{
  enum network_type : uint8_t
  {
    MAINNET = 0,
    TESTNET = 1,
    STAGENET = 2,
    FAKECHAIN = 3, // the local test chain; it uses the main network's record
  };

  namespace config
  {
    // ---- emission and block weight ----------------------------------------
    constexpr uint64_t money_supply = UINT64_MAX;
    constexpr unsigned emission_speed_factor_v1 = 20;
    constexpr unsigned emission_speed_factor_v2 = 19;
    constexpr uint64_t final_subsidy_v1 = 300000000000ull;
    constexpr uint64_t final_subsidy_v2 = 2 * final_subsidy_v1;
    constexpr uint64_t full_reward_zone_v1 = 20000;
    constexpr uint64_t full_reward_zone_v2 = 60000;
    constexpr uint64_t full_reward_zone_v5 = 300000;
    constexpr size_t max_tx_size = 1000000;

    // ---- blocks ------------------------------------------------------------
    constexpr size_t max_block_tx_hashes = 0x10000000;
    // A miner transaction's outputs unlock exactly this many blocks above its
    // block: its unlock time is the block height plus this window.
    constexpr uint64_t mined_money_unlock_window = 60;
    // An output may be spent, and used as a ring member, once its block is
    // this many blocks deep.
    constexpr uint64_t tx_spendable_age = 10;

    // The one block height whose id is not the hash of its hashing blob: a
    // block at that height whose complete blob hashes to the first value gets
    // the second value as its id, and any other block claiming that id is
    // refused. The blob chosen is the main genesis block with its miner input
    // set to that height; its previous id is zero, so no block of a real chain
    // can ever be it. Fixed once for this chain; they must never change.
    constexpr uint64_t exceptional_block_height = 202612;
    constexpr const char exceptional_block_blob_hash[] =
      "e708f36b4a87098696db65aaa33636d5ee6057048731a6dcb6cca0130890cedd";
    constexpr const char exceptional_block_id[] =
      "d2b44dc229a70754b4cae9474975cbb8c8a056a480ebc076beba161752e4e0fc";

    // ---- rings ---------------------------------------------------------------
    // The fewest decoys (ring size less one) a transaction's rings must have
    // at hard-fork version `hf`; from version 15 the ring size is exact.
    constexpr size_t min_ring_mixin(uint8_t hf)
    {
      return hf >= 15 ? 15 : hf >= 8 ? 10 : hf == 7 ? 6 : hf == 6 ? 4 : 2;
    }

    // ---- difficulty --------------------------------------------------------
    constexpr size_t difficulty_window = 720;
    constexpr size_t difficulty_cut = 60; // timestamps cut at each end of a full window
    constexpr size_t difficulty_target_v1 = 60;
    constexpr size_t difficulty_target_v2 = 120;
    // Blocks below the next one whose timestamps and cumulative difficulties
    // the chain hands to next_difficulty: its window and the newest blocks it
    // leaves out, whose timestamps are still open to dispute.
    constexpr size_t difficulty_blocks_count = 735;
    // A block's timestamp may not lie below the median of this many blocks
    // before it, nor further than the limit ahead of the local clock.
    constexpr size_t timestamp_check_window = 60;
    constexpr uint64_t block_future_time_limit = 7200;

    // ---- hard forks --------------------------------------------------------
    constexpr uint8_t hard_fork_initial_version = 1;
    constexpr int64_t hard_fork_forked_time = 31557600; // 365.25 days
    constexpr int64_t hard_fork_update_time = 15778800; // 182.625 days
    constexpr uint64_t hard_fork_window_size = 10080;
    constexpr uint8_t hard_fork_default_threshold_percent = 80;
    // From this version on every output carries a view tag.
    constexpr uint8_t hf_version_view_tags = 15;

    // ---- transaction weight ------------------------------------------------
    constexpr size_t bulletproof_max_outputs = 16;
    constexpr uint64_t bulletproof_plus_base_size = 320;
    constexpr uint64_t bulletproof_base_size = 368;

    // ---- account keys ------------------------------------------------------
    // Appended to the wallet's chacha key before the slow hash that gives the
    // key stream of the in-memory encryption of secret keys. Keys files store
    // secret keys encrypted with that stream, so this byte must never change.
    constexpr unsigned char account_key_stream_domain = 0x6b;
    // Appended to a 32-byte chacha key before the Keccak hash that derives:
    // the key of the cache file from the wallet's password key (and the proof
    // of that password held in memory); the key of a background-sync cache
    // from the custom background key; the key of the background wallet's keys
    // file from the background password's key. Each names files already on
    // disk, so none may ever change, and all four bytes here differ.
    constexpr unsigned char cache_key_domain = 0x8e;
    constexpr unsigned char background_cache_key_domain = 0x8f;
    constexpr unsigned char background_keys_file_key_domain = 0x90;

    // ---- ring database -----------------------------------------------------
    // Hashed with the key image and the wallet's ring-database key into the IV
    // of every ring entry (seven characters and the NUL: 8 bytes). Entries,
    // table keys included, written under one value cannot be found under
    // another, and wallets of every build share one database: never change it.
    constexpr const char ringdb_iv_domain[8] = "CVRNGDB";

    // Creation dates given to restored and imported accounts (local midnight).
    constexpr int restored_account_year = 2014, restored_account_month = 6, restored_account_day = 8;
    constexpr int imported_account_year = 2014, imported_account_month = 4, imported_account_day = 15;
  }
}
