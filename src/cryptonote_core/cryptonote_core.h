// The node core: it owns the transaction pool, the chain and the miner, ties
// them to a network layer, takes blocks and transactions in and runs the
// node's periodic duties. The checks of a transaction on its own need no core
// object and no shared state, so any component may call them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "checkpoints/checkpoints.h"
#include "common/download.h"
#include "common/notify.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/difficulty.h"
#include "cryptonote_basic/miner.h"
#include "cryptonote_basic/verification_context.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/i_core_events.h"
#include "cryptonote_core/i_cryptonote_protocol.h"
#include "cryptonote_core/tx_pool.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "span.h"

namespace cryptonote
{
  struct tx_info;
  struct spent_key_image_info;
  namespace rpc
  {
    struct tx_in_pool;
  }

  // Tests reach the core's fields through specialisations of their own.
  template <typename Tag>
  struct core_test_access;

  // What "db-sync-mode" asks of the store: the open flags (safe 1, fast 2,
  // fastest 4), the sync mode, after how many blocks or bytes a batch
  // syncs, and which of the two the threshold counts.
  struct db_sync_options
  {
    int db_flags = 0;
    blockchain_db_sync_mode sync_mode = db_defaultsync;
    uint64_t threshold = 1;
    bool sync_on_blocks = true;
  };

  // `defaulted`: the option was not given, so every mode it names counts as
  // the default. False when the third piece is neither a number nor a
  // number followed by "blocks" or "bytes"; `bad_piece` then holds it.
  bool parse_db_sync_mode(const std::string &text, bool defaulted, db_sync_options &options,
                          std::string &bad_piece);

  // The block as the miner found it, with its transactions' blobs from the
  // pool; throws std::runtime_error for a repeated id or one the pool lacks.
  block_complete_entry get_block_complete_entry(const block &b, const tx_memory_pool &pool);

  class core : public i_miner_handler, public i_core_events
  {
  public:
    // Null runs the core on its own do-nothing network layer.
    explicit core(i_cryptonote_protocol *pprotocol);
    ~core() override;
    core(const core &) = delete;
    core &operator=(const core &) = delete;

    // --- Life cycle and options.

    void set_protocol(i_cryptonote_protocol *pprotocol);
    // The node's options, then the miner's and the store's; a name the
    // description already holds is left as it is.
    static void init_options(boost::program_options::options_description &desc);
    bool handle_command_line(const boost::program_options::variables_map &vm);
    bool init(const boost::program_options::variables_map &vm, const test_options *test_options = nullptr,
              const GetCheckpointsCallback &get_checkpoints = nullptr, bool allow_dns = true);
    // Refreshes the checkpoints from the file, and from DNS at most hourly;
    // a conflict raises the termination signal and gives false.
    bool update_checkpoints(bool skip_dns = false);
    bool deinit();
    // Raises SIGTERM in this process: the host's handler ends the node.
    void graceful_exit();
    // Stops the miner, cancels the chain's long work and a running update
    // download. Any thread may call it.
    void stop();

    network_type get_nettype() const { return nettype; }

    // --- The miner's owner.

    bool handle_block_found(block &b, block_verification_context &bvc) override;
    bool get_block_template(block &b, const account_public_address &adr, difficulty_type &diffic, uint64_t &height,
                            uint64_t &expected_reward, const blobdata &ex_nonce, uint64_t &seed_height,
                            crypto::hash &seed_hash) override;
    virtual bool get_block_template(block &b, const crypto::hash *prev_block, const account_public_address &adr,
                                    difficulty_type &diffic, uint64_t &height, uint64_t &expected_reward,
                                    const blobdata &ex_nonce, uint64_t &seed_height, crypto::hash &seed_hash,
                                    bool include_unrelayed);

    // --- What the relay layer sees.

    void on_transactions_relayed(larch::span<const blobdata> tx_blobs, relay_method tx_relay) override;
    uint64_t get_current_blockchain_height() const override;
    bool synchronized_with_network() const override;

    // --- Transaction intake.

    // True when the node now holds the transaction or already did, and no
    // verdict went against it; the verdict is in `tvc`.
    bool handle_incoming_tx(const blobdata &tx_blob, tx_verification_context &tvc, relay_method tx_relay,
                            bool relayed);
    // The caller serialises intake; these take no core lock.
    bool add_new_tx(transaction &tx, const crypto::hash &tx_hash, const blobdata &blob, size_t tx_weight,
                    tx_verification_context &tvc, relay_method tx_relay, bool relayed);
    bool add_new_tx(transaction &tx, tx_verification_context &tvc, relay_method tx_relay, bool relayed);

    // --- Block intake.

    // On true the calling thread holds the intake lock, the pool and a store
    // batch until cleanup_handle_incoming_blocks; on false the cleanup has run.
    bool prepare_handle_incoming_blocks(const std::vector<block_complete_entry> &blocks_entry,
                                        std::vector<block> &blocks);
    bool cleanup_handle_incoming_blocks(bool force_sync = false);
    // True when the block was handled; whether it was taken is in `bvc`.
    bool handle_incoming_block(const blobdata &block_blob, const block *b, block_verification_context &bvc,
                               pool_supplement &extra_block_txs, bool update_miner_blocktemplate = true);
    bool handle_incoming_block(const blobdata &block_blob, const block *b, block_verification_context &bvc,
                               bool update_miner_blocktemplate = true);
    // The same inside a batch of its own.
    bool handle_single_incoming_block(const blobdata &block_blob, const block *b, block_verification_context &bvc,
                                      pool_supplement &extra_block_txs, bool update_miner_blocktemplate = true);
    bool check_incoming_block_size(const blobdata &block_blob) const;
    size_t get_block_sync_size(uint64_t height) const;
    // (coins emitted, fees) over `count` blocks from `start_offset`.
    std::pair<boost::multiprecision::uint128_t, boost::multiprecision::uint128_t>
    get_coinbase_tx_sum(uint64_t start_offset, size_t count);

    // --- Periodic duties.

    // The host calls it over and over on its idle thread.
    bool on_idle();
    bool check_updates();
    bool check_disk_space();
    bool check_block_rate();
    // Bytes free to this process where the data folder lies; throws the
    // file-system error.
    uint64_t get_free_space() const;
    static double factorial(unsigned int n);
    bool update_blockchain_pruning();
    bool recalculate_difficulties();

    // --- The chain, the store and the hard forks.

    // For a host that drives the chain past what the core forwards: popping
    // blocks, editing a pool record.
    Blockchain &get_blockchain_storage() { return chain; }
    const Blockchain &get_blockchain_storage() const { return chain; }
    bool get_chain_top(uint64_t &height, crypto::hash &top_id) const;
    crypto::hash get_tail_id() const;
    bool get_blocks(uint64_t start_offset, size_t count, std::vector<std::pair<blobdata, block>> &blocks,
                    std::vector<blobdata> &txs) const;
    bool get_blocks(uint64_t start_offset, size_t count, std::vector<std::pair<blobdata, block>> &blocks) const;
    // Appends to `blocks`.
    bool get_blocks(uint64_t start_offset, size_t count, std::vector<block> &blocks) const;
    bool get_transactions_blobs(const std::vector<crypto::hash> &txs_ids, std::vector<blobdata> &txs,
                                std::vector<crypto::hash> &missed_txs, bool pruned = false) const;
    bool get_split_transactions_blobs(const std::vector<crypto::hash> &txs_ids,
                                      std::vector<std::tuple<crypto::hash, blobdata, crypto::hash, blobdata>> &txs,
                                      std::vector<crypto::hash> &missed_txs) const;
    bool get_transactions(const std::vector<crypto::hash> &txs_ids, std::vector<transaction> &txs,
                          std::vector<crypto::hash> &missed_txs, bool pruned = false) const;
    bool get_alternative_blocks(std::vector<block> &blocks) const;
    size_t get_alternative_blocks_count() const;
    bool reset_and_set_genesis_block(const block &b);
    bool key_image_spent(const crypto::key_image &key_im) const;
    bool key_images_spent(const std::vector<crypto::key_image> &key_im, std::vector<bool> &spent) const;
    size_t get_total_transactions() const;
    bool get_miner_data(uint8_t &major_version, uint64_t &height, crypto::hash &prev_id, crypto::hash &seed_hash,
                        difficulty_type &difficulty, uint64_t &median_weight, uint64_t &already_generated_coins,
                        std::vector<tx_block_template_backlog_entry> &tx_backlog);
    bool find_blockchain_supplement(const std::list<crypto::hash> &qblock_ids, bool clip_pruned,
                                    NOTIFY_RESPONSE_CHAIN_ENTRY::request &resp) const;
    bool find_blockchain_supplement(uint64_t req_start_block, const std::list<crypto::hash> &qblock_ids,
                                    Blockchain::block_supplement &blocks, uint64_t &total_height,
                                    uint64_t &start_height, bool pruned, bool get_miner_tx_hash,
                                    size_t max_block_count, size_t max_tx_count) const;
    bool get_outs(const COMMAND_RPC_GET_OUTPUTS_BIN::request &req, COMMAND_RPC_GET_OUTPUTS_BIN::response &res) const;
    bool get_output_distribution(uint64_t amount, uint64_t from_height, uint64_t to_height, uint64_t &start_height,
                                 std::vector<uint64_t> &distribution, uint64_t &base) const;
    bool get_tx_outputs_gindexs(const crypto::hash &tx_id, std::vector<uint64_t> &indexs) const;
    bool get_tx_outputs_gindexs(const crypto::hash &tx_id, size_t n_txes,
                                std::vector<std::vector<uint64_t>> &indexs) const;
    void safesyncmode(bool onoff);
    bool add_new_block(const block &b, block_verification_context &bvc, pool_supplement &extra_block_txs);
    difficulty_type get_block_cumulative_difficulty(uint64_t height) const;
    bool have_block_unlocked(const crypto::hash &id, int *where = nullptr) const;
    bool have_block(const crypto::hash &id, int *where = nullptr) const;
    bool get_short_chain_history(std::list<crypto::hash> &ids) const;
    bool handle_get_objects(const NOTIFY_REQUEST_GET_OBJECTS::request &arg, NOTIFY_RESPONSE_GET_OBJECTS::request &rsp);
    crypto::hash get_block_id_by_height(uint64_t height) const;
    bool get_block_by_hash(const crypto::hash &h, block &blk, bool *orphan = nullptr) const;
    void flush_invalid_blocks();
    bool check_blockchain_pruning();
    uint64_t prevalidate_block_hashes(uint64_t height, const std::vector<crypto::hash> &hashes,
                                      const std::vector<uint64_t> &weights);
    uint32_t get_blockchain_pruning_seed() const;
    bool prune_blockchain(uint32_t pruning_seed = 0);
    bool is_within_compiled_block_hash_area(uint64_t height) const;
    bool has_block_weights(uint64_t height, uint64_t nblocks) const;
    uint8_t get_ideal_hard_fork_version() const;
    uint8_t get_ideal_hard_fork_version(uint64_t height) const;
    // 255 above the chain's height.
    uint8_t get_hard_fork_version(uint64_t height) const;
    uint64_t get_earliest_ideal_height_for_version(uint8_t version) const;

    // --- Checkpoints.

    const checkpoints &checkpoint_set() const;
    void replace_checkpoints(checkpoints &&points);
    void set_checkpoints_path(const std::string &path);
    void set_enforce_dns_checkpoints(bool enforce_dns);

    // --- The pool.

    bool get_pool_backlog(std::vector<tx_backlog_entry> &backlog, bool include_sensitive = false) const;
    bool key_images_spent_in_pool(const std::vector<crypto::key_image> &key_im, std::vector<bool> &spent) const;
    size_t get_pool_tx_count(bool include_sensitive = false) const;
    bool get_pool_transactions_details(const std::vector<crypto::hash> &txids,
                                       std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> &txs,
                                       bool include_sensitive = false) const;
    bool get_pool_transactions(std::vector<transaction> &txs, bool include_sensitive = false) const;
    bool get_pool_transaction_hashes(std::vector<crypto::hash> &txs, bool include_sensitive = false) const;
    bool get_pool_info(std::time_t start_time, bool include_sensitive, size_t max_tx_count,
                       std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> &added_txs,
                       std::vector<crypto::hash> &remaining_added_txids, std::vector<crypto::hash> &removed_txs,
                       bool &incremental) const;
    bool get_pool_transaction_stats(txpool_stats &stats, bool include_sensitive = false) const;
    bool get_pool_transaction(const crypto::hash &id, blobdata &tx_blob, relay_category tx_category) const;
    bool pool_has_tx(const crypto::hash &txid) const;
    bool get_pool_transactions_and_spent_keys_info(std::vector<tx_info> &tx_infos,
                                                   std::vector<spent_key_image_info> &key_image_infos,
                                                   bool include_sensitive = false) const;
    bool get_pool_for_rpc(std::vector<rpc::tx_in_pool> &tx_infos,
                          std::unordered_map<crypto::key_image, std::vector<crypto::hash>> &key_image_infos,
                          bool include_sensitive) const;
    std::string print_pool(bool short_format) const;
    bool get_txpool_complement(const std::vector<crypto::hash> &hashes, std::vector<blobdata> &txes);

    // --- The miner.

    void pause_mining();
    void resume_mining();
    void on_synchronized();
    bool refresh_miner_template();

    // --- What the network layer keeps here.

    bool keeps_downloaded_blocks() const;
    void drop_downloaded_blocks();
    void set_drop_download_height(uint64_t height);
    bool below_drop_download_height() const;
    void set_target_blockchain_height(uint64_t target_blockchain_height);
    uint64_t get_target_blockchain_height() const;
    std::time_t get_start_time() const;

    // --- The checks of a transaction on its own.

    // Whether the transaction is well formed without looking at the chain; on
    // the first broken rule sets m_verification_failed and the reason's flag.
    static bool check_tx_semantic(const transaction &tx, tx_verification_context &tvc, uint8_t hf_version);

    static bool check_tx_inputs_keyimages_diff(const transaction &tx);
    // From hard-fork version 6, no ring may name a member twice.
    static bool check_tx_inputs_ring_members_diff(const transaction &tx, uint8_t hf_version);
    // Throws when a key image is not a curve point.
    static bool check_tx_inputs_keyimages_domain(const transaction &tx);

  private:
    template <typename Tag>
    friend struct core_test_access;

    enum update_level_t : int
    {
      UPDATES_DISABLED = 0,
      UPDATES_NOTIFY = 1,
      UPDATES_DOWNLOAD = 2,
      UPDATES_UPDATE = 3,
    };

    // A duty that runs when more than its interval has passed since its
    // last run, on the chain's clock in microseconds. Only differences
    // count, so a last run of 0 is due at once.
    struct periodic_timer
    {
      uint64_t last_run_us;
      uint64_t interval_us;

      template <typename Duty>
      void run_if_due(Duty &&duty)
      {
        const uint64_t now = chain_clock_now_us();
        if (now - last_run_us > interval_us)
        {
          duty();
          last_run_us = chain_clock_now_us();
        }
      }
    };

    // Tells "block-notify" the hash of each new block.
    struct hash_notify
    {
      std::shared_ptr<tools::Notify> notify;
      void operator()(uint64_t height, larch::span<const block> blocks) const;
    };

    bool relay_pool_transactions();
    // Starts the download of an update into `tmppath`, moved to `path` once
    // its hash is `hash`; called with update_lock held and no download set.
    void start_update_download(const std::string &url, const std::string &tmppath, const std::string &path,
                               const std::string &hash);
    // Takes a running update download out of update_download, cancels it
    // outside update_lock, which its callbacks take, and waits for its end.
    void cancel_update_download();
    // Pool events for the transactions of a relayed batch that have just
    // become public; false when the four lists differ in length.
    bool publish_broadcast_txs(larch::span<const blobdata> tx_blobs, larch::span<const crypto::hash> tx_hashes,
                               larch::span<const transaction> txs, const std::vector<bool> &just_broadcasted);

    bool keep_downloaded_blocks = true;
    uint64_t drop_download_height = 0;
    tx_memory_pool pool;
    Blockchain chain;
    i_cryptonote_protocol *protocol;
    std::recursive_mutex incoming_tx_lock;
    cryptonote::miner miner;
    std::string data_dir;
    cryptonote_protocol_stub protocol_stub;
    periodic_timer update_check_timer;
    periodic_timer disk_space_timer;
    periodic_timer block_rate_timer;
    periodic_timer pruning_timer;
    periodic_timer difficulty_recalc_timer;
    std::atomic<bool> starter_message_shown{false};
    uint64_t target_height = 0;
    network_type nettype = static_cast<network_type>(255);
    std::atomic<bool> update_available{false};
    std::string checkpoints_path;
    std::time_t last_dns_checkpoints_update = 0;
    std::time_t last_json_checkpoints_update = 0;
    std::atomic_flag checkpoints_updating = ATOMIC_FLAG_INIT;
    bool dns_checkpoints_disabled = false;
    size_t block_sync_size = 0;
    std::time_t start_time = 0;
    update_level_t update_level = UPDATES_DISABLED;
    tools::download_async_handle update_download;
    // Counts the downloads started, under update_lock: the number of the one
    // update_download holds, unless the stop took it out.
    uint64_t update_download_serial = 0;
    // Written by the download thread's progress and reset by the idle
    // thread's check; a download the stop cancelled may still report while
    // the next one starts.
    std::atomic<size_t> last_update_length{0};
    std::mutex update_lock;
    bool offline = false;
    std::shared_ptr<tools::Notify> block_rate_notify;
  };
}
