// The node's chain logic over the chain store, beside the transaction pool.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "blockchain_db/blockchain_db.h"
#include "checkpoints/checkpoints.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account_types.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/difficulty.h"
#include "cryptonote_basic/hardfork.h"
#include "cryptonote_basic/verification_context.h"
#include "cryptonote_core/cryptonote_protocol_defs.h"
#include "cryptonote_core/pow.h"
#include "cryptonote_core/tx_pool.h"
#include "cryptonote_core/tx_verification_utils.h"
#include "rolling_median.h"
#include "ringct/rctTypes.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "span.h"
#include "syncobj.h"

namespace tools
{
  class Notify;
}

namespace cryptonote
{
  // How block batches sync the store once they reach the sync threshold.
  enum blockchain_db_sync_mode : uint32_t
  {
    db_defaultsync = 0, // an input to set_sync_options only; never stored
    db_sync = 1,
    db_async = 2,
    db_nosync = 3,
  };

  // One transaction that has just become public, as the pool-event notifier
  // receives it; listeners ignore `tx` when `res` is false.
  struct txpool_event
  {
    transaction tx;
    crypto::hash hash;
    uint64_t blob_size;
    uint64_t weight;
    bool res;
  };

  // The compiled-in block-hash blob of a network; empty when there is none.
  using GetCheckpointsCallback = std::function<larch::span<const unsigned char>(network_type)>;

  // The chain's one source of the time of day, in seconds since 1970: the
  // timestamp rules, unlock times and the hard-fork state read it. Tests pin
  // it; null restores the system clock.
  using chain_clock_t = uint64_t (*)();
  void set_chain_clock(chain_clock_t clock);
  uint64_t chain_clock_now();
  // The same clock in microseconds, for the pool's timers. A pinned
  // microsecond clock also drives chain_clock_now (whole seconds) unless a
  // seconds clock is pinned too; a pinned seconds clock alone reads here as
  // whole seconds.
  void set_chain_clock_us(chain_clock_t clock);
  uint64_t chain_clock_now_us();

  // A test chain's fork list, ended by a row of version 0, and its long-term
  // weight window (0 keeps the default).
  struct test_options
  {
    std::vector<std::pair<uint8_t, uint64_t>> hard_forks;
    uint64_t long_term_block_weight_window = 0;
  };

  // Tests reach the chain's fields through specialisations of their own.
  template <typename Tag>
  struct blockchain_test_access;
  struct tvk_nft_block_ids;

  class Blockchain : public i_pending_block_ids
  {
  public:
    // A block in the context of its chain: alternative chains, invalid blocks
    // and templates keep one each. A bare block carries zeros beside it.
    struct block_extended_info
    {
      cryptonote::block block;
      uint64_t height = 0;
      // The weight of this one block: its miner transaction and its
      // transactions; 0 when one of them was found neither in the pool nor in
      // the store.
      uint64_t cumulative_weight = 0;
      difficulty_type cumulative_difficulty = 0;
      // Saturates at the largest 64-bit value.
      uint64_t already_generated_coins = 0;
    };

    // Where have_block found an id.
    enum
    {
      BLOCK_FOUND_MAIN_CHAIN = 0,
      BLOCK_FOUND_ALT_CHAIN = 1,
      BLOCK_FOUND_INVALID = 2,
    };

    using block_supplement =
        std::vector<std::pair<std::pair<blobdata, crypto::hash>, std::vector<std::pair<crypto::hash, blobdata>>>>;
    using txpool_notifier = boost::function<void(std::vector<txpool_event>)>;
    using block_notifier = boost::function<void(uint64_t, larch::span<const block>)>;
    using miner_notifier = boost::function<void(uint8_t major_version, uint64_t height, const crypto::hash &prev_id,
                                                const crypto::hash &seed_hash, difficulty_type difficulty,
                                                uint64_t median_weight, uint64_t already_generated_coins,
                                                const std::vector<tx_block_template_backlog_entry> &tx_backlog)>;

    // Most block ids one id supplement returns, and the byte limit of one
    // block supplement.
    static constexpr size_t SUPPLEMENT_MAX_BLOCK_IDS = 10000;
    static constexpr size_t SUPPLEMENT_MAX_BYTES = 104857600;
    // Blocks per compiled-in hash-of-hashes entry.
    static constexpr uint64_t HASH_OF_HASHES_STEP = 512;

    // --- The object, its locks and its life cycle.

    explicit Blockchain(tx_memory_pool &tx_pool);
    ~Blockchain() override;
    Blockchain(const Blockchain &) = delete;
    Blockchain &operator=(const Blockchain &) = delete;

    void lock();
    void unlock();

    crypto::hash get_tail_id() const;
    crypto::hash get_tail_id(uint64_t &height) const;

    void set_sync_options(uint64_t maxthreads, bool sync_on_blocks, uint64_t sync_threshold,
                          blockchain_db_sync_mode sync_mode, bool fast_sync);
    void safesyncmode(bool onoff);
    void cancel();
    void set_enforce_dns_checkpoints(bool enforce);
    void set_show_time_stats(bool stats) { m_show_time_stats = stats; }
    bool store_blockchain();
    bool deinit();
    void flush_invalid_blocks();
    bool is_within_compiled_block_hash_area(uint64_t height) const;

    // --- Queries. Those without the chain lock leave a consistent view of
    // several calls to their caller.

    bool have_tx(const crypto::hash &id) const;
    bool have_tx_keyimg_as_spent(const crypto::key_image &key_im) const;
    uint64_t get_current_blockchain_height() const;
    size_t get_total_transactions() const;
    crypto::hash get_block_id_by_height(uint64_t height) const;
    // Also sees the blocks of a batch that is being prepared.
    crypto::hash get_pending_block_id_by_height(uint64_t height) const override;
    bool have_block_unlocked(const crypto::hash &id, int *where = nullptr) const;
    bool have_block(const crypto::hash &id, int *where = nullptr) const;
    uint64_t get_num_mature_outputs(uint64_t amount) const;
    crypto::public_key get_output_key(uint64_t amount, uint64_t global_index) const;
    // Over the difficulty checkpoints below the chain height: (true, the
    // height of the last one) when all match the chain, else (false, the
    // height of the last one that matched, 0 when none did).
    std::pair<bool, uint64_t> check_difficulty_checkpoints() const;
    bool get_output_distribution(uint64_t amount, uint64_t from_height, uint64_t to_height, uint64_t &start_height,
                                 std::vector<uint64_t> &distribution, uint64_t &base) const;
    std::map<uint64_t, std::tuple<uint64_t, uint64_t, uint64_t>>
    get_output_histogram(const std::vector<uint64_t> &amounts, bool unlocked, uint64_t recent_cutoff,
                         uint64_t min_count = 0) const;
    HardFork::State get_hard_fork_state() const;
    bool get_hard_fork_voting_info(uint8_t version, uint32_t &window, uint32_t &votes, uint32_t &threshold,
                                   uint64_t &earliest_height, uint8_t &voting) const;
    uint64_t get_difficulty_target() const;
    const checkpoints &get_checkpoints() const { return m_checkpoints; }
    // Both maps of the checkpoint set, as the node's start-up loads them.
    void replace_checkpoints(checkpoints &&points) { m_checkpoints = std::move(points); }
    // The fork versions of the chain's fork table: in force now, the ideal
    // one (its last row), the ideal one at a height, the one in force at a
    // height (255 above the chain) and the earliest height of a version.
    uint8_t get_current_hard_fork_version() const { return m_hardfork->get_current_version(); }
    uint8_t get_ideal_hard_fork_version() const { return m_hardfork->get_ideal_version(); }
    uint8_t get_ideal_hard_fork_version(uint64_t height) const { return m_hardfork->get_ideal_version_at_height(height); }
    uint8_t get_hard_fork_version(uint64_t height) const { return m_hardfork->get_version_at_height(height); }
    uint64_t get_earliest_ideal_height_for_version(uint8_t version) const
    {
      return m_hardfork->get_earliest_height_for_version(version);
    }
    BlockchainDB &get_db() { return *m_db; }
    const BlockchainDB &get_db() const { return *m_db; }

    size_t get_alternative_blocks_count() const;
    bool get_short_chain_history(std::list<crypto::hash> &ids, uint64_t &current_height) const;
    // The split point: the height of the newest of the peer's ids that the
    // main chain holds.
    bool find_blockchain_supplement(const std::list<crypto::hash> &qblock_ids, uint64_t &starter_offset) const;
    bool find_blockchain_supplement(const std::list<crypto::hash> &qblock_ids, std::vector<crypto::hash> &hashes,
                                    std::vector<uint64_t> *weights, uint64_t &start_height,
                                    uint64_t &current_height, bool clip_pruned) const;
    bool find_blockchain_supplement(const std::list<crypto::hash> &qblock_ids, bool clip_pruned,
                                    NOTIFY_RESPONSE_CHAIN_ENTRY::request &resp) const;
    bool find_blockchain_supplement(uint64_t req_start_block, const std::list<crypto::hash> &qblock_ids,
                                    block_supplement &blocks, uint64_t &total_height, uint64_t &start_height,
                                    bool pruned, bool get_miner_tx_hash, size_t max_block_count,
                                    size_t max_tx_count) const;
    bool get_tx_outputs_gindexs(const crypto::hash &tx_id, size_t n_txes,
                                std::vector<std::vector<uint64_t>> &indexs) const;
    bool get_tx_outputs_gindexs(const crypto::hash &tx_id, std::vector<uint64_t> &indexs) const;
    std::vector<uint64_t> get_last_block_timestamps(unsigned int blocks) const;
    bool get_outs(const COMMAND_RPC_GET_OUTPUTS_BIN::request &req, COMMAND_RPC_GET_OUTPUTS_BIN::response &res) const;
    bool get_transactions_blobs(const std::vector<crypto::hash> &txs_ids, std::vector<blobdata> &txs,
                                std::vector<crypto::hash> &missed_txs, bool pruned = false) const;
    bool get_transactions_blobs(const std::vector<crypto::hash> &txs_ids, std::vector<tx_blob_entry> &txs,
                                std::vector<crypto::hash> &missed_txs, bool pruned = false) const;

    // Under the pool lock, then the chain lock.
    bool check_blockchain_pruning();
    bool update_blockchain_pruning();
    bool prune_blockchain(uint32_t pruning_seed = 0);

    // --- The pool's records, reached through the chain; no lock of their own.

    void add_txpool_tx(const crypto::hash &txid, const blobdata &blob, const txpool_tx_meta_t &meta);
    void update_txpool_tx(const crypto::hash &txid, const txpool_tx_meta_t &meta);
    void remove_txpool_tx(const crypto::hash &txid);
    uint64_t get_txpool_tx_count(bool include_sensitive = false) const;
    bool get_txpool_tx_meta(const crypto::hash &txid, txpool_tx_meta_t &meta) const;
    bool get_txpool_tx_blob(const crypto::hash &txid, blobdata &bd, relay_category tx_category) const;
    blobdata get_txpool_tx_blob(const crypto::hash &txid, relay_category tx_category) const;
    bool for_all_txpool_txes(std::function<bool(const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *)> f,
                             bool include_blob = false, relay_category tx_category = relay_category::broadcasted) const;
    bool txpool_tx_matches_category(const crypto::hash &tx_hash, relay_category category);

    bool for_blocks_range(const uint64_t &h1, const uint64_t &h2,
                          std::function<bool(uint64_t, const crypto::hash &, const block &)> f) const;
    bool for_all_key_images(std::function<bool(const crypto::key_image &)> f) const;
    bool for_all_transactions(std::function<bool(const crypto::hash &, const transaction &)> f, bool pruned) const;
    bool for_all_outputs(std::function<bool(uint64_t amount, const crypto::hash &tx_hash, uint64_t height, size_t tx_idx)> f) const;
    bool for_all_outputs(uint64_t amount, std::function<bool(uint64_t height)> f) const;

    // --- Notifications and miner data.

    void set_txpool_notify(txpool_notifier &&notify);
    void notify_txpool_event(std::vector<txpool_event> &&event) const;
    void send_miner_notifications(uint64_t height, const crypto::hash &seed_hash, const crypto::hash &prev_id,
                                  uint64_t already_generated_coins);
    bool get_miner_data(uint8_t &major_version, uint64_t &height, crypto::hash &prev_id, crypto::hash &seed_hash,
                        difficulty_type &difficulty, uint64_t &median_weight, uint64_t &already_generated_coins,
                        std::vector<tx_block_template_backlog_entry> &tx_backlog);

    // --- Block weights and fees.

    uint64_t get_current_cumulative_block_weight_limit() const;
    uint64_t get_current_cumulative_block_weight_median() const;
    void get_last_n_blocks_weights(std::vector<uint64_t> &weights, size_t count) const;
    uint64_t get_long_term_block_weight_median(uint64_t start_height, size_t count) const;
    uint64_t get_next_long_term_block_weight(uint64_t block_weight) const;
    bool update_next_cumulative_weight_limit(uint64_t *long_term_effective_median_block_weight = nullptr);
    // The same in a transaction of its own, read-only on a read-only store;
    // a write transaction is committed or aborted before it returns.
    bool update_next_cumulative_weight_limit_in_own_transaction();
    static uint64_t get_dynamic_base_fee(uint64_t block_reward, size_t median_block_weight, uint8_t version);
    bool check_fee(size_t tx_weight, uint64_t fee) const;
    uint64_t get_dynamic_base_fee_estimate(uint64_t grace_blocks) const;
    void get_dynamic_base_fee_estimate_2021_scaling(uint64_t grace_blocks, std::vector<uint64_t> &fees) const;
    void get_2021_scaling_fee_levels(uint64_t base_reward, uint64_t Mnw, uint64_t Mlw,
                                     std::vector<uint64_t> &fees) const;
    bool has_block_weights(uint64_t height, uint64_t nblocks) const;

    // --- Difficulty, timestamps and unlock times.

    difficulty_type get_difficulty_for_next_block();
    difficulty_type get_next_difficulty_for_alternative_chain(const std::list<block_extended_info> &alt_chain,
                                                              block_extended_info &bei) const;
    // The number of corrected blocks.
    size_t recalculate_difficulties(boost::optional<uint64_t> start_height = boost::none);
    difficulty_type block_difficulty(uint64_t i) const;
    // Sorts `timestamps` when it holds at least the check window.
    static bool check_block_timestamp(std::vector<uint64_t> &timestamps, const block &b, uint64_t *median_ts = nullptr);
    bool check_block_timestamp_main_chain(const block &b, uint64_t *median_ts = nullptr) const;
    bool complete_timestamps_vector(uint64_t start_height, std::vector<uint64_t> &timestamps) const;
    uint64_t get_adjusted_time(uint64_t height) const;
    bool is_tx_spendtime_unlocked(uint64_t unlock_time, uint8_t hf_version) const;

    // --- Miner transactions.

    bool prevalidate_miner_transaction(const block &b, uint64_t height, uint8_t hf_version);
    bool validate_miner_transaction(const block &b, size_t cumulative_block_weight, uint64_t fee,
                                    uint64_t &base_reward, uint64_t already_generated_coins,
                                    bool &partial_block_reward, uint8_t version);

    // --- Compiled-in block hashes.

    void load_compiled_in_block_hashes(const GetCheckpointsCallback &get_checkpoints);
    // How many of the offered blocks, counted from the first, the compiled-in
    // hashes vouch for; 0 on an inconsistency.
    uint64_t prevalidate_block_hashes(uint64_t height, const std::vector<crypto::hash> &hashes,
                                      const std::vector<uint64_t> &weights);

    // --- Transaction input checks.

    // Key images seen so far by a caller of check_for_double_spend.
    using key_images_container = std::unordered_set<crypto::key_image>;

    // The pool's gate: the coin's marker and fee-proof rules, then the ring
    // rules under the chain lock. On success the two outputs name the newest
    // block that created a ring member.
    bool check_tx_inputs(transaction &tx, uint64_t &max_used_block_height, crypto::hash &max_used_block_id,
                         tx_verification_context &tvc, bool kept_by_block = false) const;
    // The ring rules alone, as a block's transactions pass them; the caller
    // holds the chain lock. A null pointer: the height is not wanted.
    bool check_tx_inputs(transaction &tx, tx_verification_context &tvc,
                         uint64_t *pmax_used_block_height = nullptr) const;
    // The NFT marker rules of block acceptance for `tx` as one more
    // transaction of the next block on the top, after the ones that took
    // `taken`, against the records stored now: true takes its ids into
    // `taken`; false says why in `why` when the block check would log it.
    // The caller holds the chain lock.
    bool check_tvk_nft_markers_for_next_block(const transaction &tx, tvk_nft_block_ids &taken,
                                              std::string &why) const;
    bool have_tx_keyimges_as_spent(const transaction &tx) const;
    // Adds the key images to `keys_this_block`; false on a double spend.
    bool check_for_double_spend(const transaction &tx, key_images_container &keys_this_block) const;
    void get_output_key_commitment_unlocked(uint64_t amount, uint64_t i, crypto::public_key &key, rct::key &mask,
                                            bool &unlocked) const;

    // --- Incoming block batches.

    // Opens a one-block batch: the pool stays locked and a store write batch
    // stays open until cleanup_handle_incoming_blocks, which every opening
    // must be paired with on the same thread. Waits while the store refuses
    // the batch.
    void prepare_handle_single_incoming_block(uint64_t block_byte_estimate);
    // Commits the batch (aborts it after a failed block), syncs the store by
    // the sync rules and releases the pool; false when committing or aborting
    // failed.
    bool cleanup_handle_incoming_blocks(bool force_sync = false);
    // Proof-of-work hashes of consecutive blocks from `height`, for the
    // batch preparation's jobs; an id already in `map` keeps its hash.
    void longhash_worker(uint64_t height, const larch::span<const block> &blocks,
                         std::unordered_map<crypto::hash, crypto::hash> &map) const;
    // The ring members of one amount, looked up ahead for the input checks;
    // a store failure leaves what was found before it.
    void output_scan_worker(uint64_t amount, const std::vector<uint64_t> &offsets,
                            std::vector<output_data_t> &outputs) const;
    bool flush_txes_from_pool(const std::vector<crypto::hash> &txids);
    void invalidate_block_template_cache();
    void add_block_notify(block_notifier &&notify);
    void set_reorg_notify(const std::shared_ptr<tools::Notify> &notify) { m_reorg_notify = notify; }
    void add_miner_notify(miner_notifier &&notify);

    // --- Main-chain block acceptance.

    // Under the pool lock, then the chain lock. True when the block joined
    // the main chain, or was kept on or switched to an alternative chain.
    bool add_new_block(const block &bl, block_verification_context &bvc, pool_supplement &extra_block_txs);
    bool add_new_block(const block &bl, block_verification_context &bvc);

    // --- Initialisation and genesis.

    // The chain owns `db` once it is accepted.
    bool init(BlockchainDB *db, network_type nettype = MAINNET, bool offline = false,
              const test_options *test_options = nullptr, difficulty_type fixed_difficulty = 0,
              const GetCheckpointsCallback &get_checkpoints = nullptr);
    // Uses `hf` when it is set; otherwise hands back the chain's own.
    bool init(BlockchainDB *db, HardFork *&hf, network_type nettype = MAINNET, bool offline = false);
    bool reset_and_set_genesis_block(const block &b);

    // --- Checkpoint enforcement.

    void check_against_checkpoints(const checkpoints &points, bool enforce);
    bool update_checkpoints(const std::string &file_path, bool check_dns);

    // --- Alternative blocks.

    // Appends; the list is not cleared first.
    bool get_alternative_blocks(std::vector<block> &blocks) const;
    // One entry per alternative-chain tip: the tip and the ids of its branch.
    std::vector<std::pair<block_extended_info, std::vector<crypto::hash>>> get_alternative_chains() const;

    // --- Block templates.

    bool create_block_template(block &b, const crypto::hash *from_block, const account_public_address &miner_address,
                               difficulty_type &di, uint64_t &height, uint64_t &expected_reward,
                               const blobdata &ex_nonce, uint64_t &seed_height, crypto::hash &seed_hash,
                               bool include_unrelayed = true);
    bool create_block_template(block &b, const account_public_address &miner_address, difficulty_type &di,
                               uint64_t &height, uint64_t &expected_reward, const blobdata &ex_nonce,
                               uint64_t &seed_height, crypto::hash &seed_hash, bool include_unrelayed = true);

    // --- Serving blocks and objects. These append to their output lists.

    bool get_block_by_hash(const crypto::hash &h, block &blk, bool *orphan = nullptr) const;
    bool get_blocks(uint64_t start_offset, size_t count, std::vector<std::pair<blobdata, block>> &blocks) const;
    bool get_blocks(uint64_t start_offset, size_t count, std::vector<std::pair<blobdata, block>> &blocks,
                    std::vector<blobdata> &txs) const;
    bool handle_get_objects(const NOTIFY_REQUEST_GET_OBJECTS::request &arg, NOTIFY_RESPONSE_GET_OBJECTS::request &rsp);

    // --- Incoming block batch preparation.

    // Once the locks are taken the pool stays locked on return, whatever the
    // result: the caller must call cleanup_handle_incoming_blocks.
    bool prepare_handle_incoming_blocks(const std::vector<block_complete_entry> &blocks_entry,
                                        std::vector<block> &blocks);

    // --- Transaction lookup by id. These append to their output lists.

    bool get_transactions(const std::vector<crypto::hash> &txs_ids, std::vector<transaction> &txs,
                          std::vector<crypto::hash> &missed_txs, bool pruned = false) const;
    // (id, pruned blob, prunable hash, prunable blob) per found transaction.
    bool get_split_transactions_blobs(const std::vector<crypto::hash> &txs_ids,
                                      std::vector<std::tuple<crypto::hash, blobdata, crypto::hash, blobdata>> &txs,
                                      std::vector<crypto::hash> &missed_txs) const;

    // --- Popping blocks.

    // Under the chain lock; the pool lock, when the caller needs it, is
    // taken first. Throws when the block cannot be popped or a Founder claim
    // cannot be restored.
    block pop_block_from_blockchain();
    // min(nblocks, height - 1) blocks in one store batch, then the weight
    // limit and the RandomX seed for the new top. A failing pop is logged and
    // leaves the store as it was.
    void pop_blocks(uint64_t nblocks);

    // --- Output rules and RingCT expansion, which need no chain state.

    // Which outputs, RingCT types and range proofs a transaction may carry at
    // `hf_version`; sets m_invalid_output on refusal.
    static bool check_tx_outputs(const transaction &tx, tx_verification_context &tvc, uint8_t hf_version);

    // Fills what a version 2 signature does not store: the message, the mix
    // ring (one row per input of `pubkeys`) and, unless pruned, the key images.
    static bool expand_transaction_2(transaction &tx, const crypto::hash &tx_prefix_hash,
                                     const std::vector<std::vector<rct::ctkey>> &pubkeys);

  private:
    template <typename Tag>
    friend struct blockchain_test_access;

    // The posted syncs' one background thread: an I/O context, its work
    // object and the thread that runs it.
    struct async_syncer;

    // Starts the one thread that runs posted syncs (start-up does it once),
    // and queues a sync of the store on it; deinit runs what is queued before
    // the store closes.
    void start_async_syncs();
    void post_store_blockchain();

    // Helpers of the queries.

    // Helpers of the weights and fees.

    // max(300000, the long-term median of the last window of blocks below
    // `db_height`); an empty store has median 0.
    uint64_t long_term_median_below(uint64_t db_height) const;
    // The top block's generated-coin total; 0 on an empty store.
    uint64_t top_already_generated_coins() const;
    // The reward of a one-byte block at half the current limit, which the fee
    // formulas scale by; false when it cannot be computed.
    bool fee_base_reward(uint8_t version, uint64_t &reward) const;
    uint64_t fee_base_reward_or_placeholder(uint8_t version) const;

    // Helpers of the difficulty and timestamps.

    // The unlock rule at a chain height the caller already read under the
    // chain lock, so that a run of outputs asks the store once.
    bool is_tx_spendtime_unlocked_at(uint64_t unlock_time, uint8_t hf_version, uint64_t chain_height) const;
    // Below this an unlock time is a block height, from there a Unix time:
    // heights stay far below it for centuries.
    static constexpr uint64_t max_block_number = 500000000;
    // The rule for an unlock time below max_block_number. Inline, because
    // get_outs applies it to every output it returns.
    static bool height_lock_open(uint64_t unlock_time, uint64_t chain_height) { return chain_height >= unlock_time; }

    // Helpers of the miner transaction checks.

    // Helpers of the compiled-in block hashes.

    // Helpers of the transaction input checks.

    // Receives the ring members of one input in ring order.
    struct outputs_visitor;

    bool check_tx_input(size_t tx_version, const txin_to_key &txin, const crypto::hash &tx_prefix_hash,
                        const std::vector<crypto::signature> &sig, const rct::rctSig &rct_signatures,
                        std::vector<rct::ctkey> &output_keys, uint64_t *pmax_related_block_height,
                        uint8_t hf_version) const;
    bool scan_outputkeys_for_indexes(size_t tx_version, const txin_to_key &tx_in_to_key, outputs_visitor &vis,
                                     const crypto::hash &tx_prefix_hash,
                                     uint64_t *pmax_related_block_height) const;
    void check_input_ring_signature(const crypto::hash &tx_prefix_hash, const crypto::key_image &key_image,
                                    const std::vector<rct::ctkey> &pubkeys,
                                    const std::vector<crypto::signature> &sig, uint64_t &result) const;
    // The full (type 1) RingCT signature against the ring members.
    bool check_full_rct_signature(transaction &tx, const crypto::hash &tx_prefix_hash,
                                  const std::vector<std::vector<rct::ctkey>> &pubkeys) const;

    // Helpers of the incoming block batches.

    // What a block handler took from the pool for one block: each transaction
    // with its blob and, at the same position, its record, so that a refused
    // block can give the pool back what it had.
    struct taken_tx_record
    {
      bool taken_from_pool = false;
      uint64_t weight = 0;
      crypto::hash id{};
    };
    struct taken_txs
    {
      std::vector<std::pair<transaction, blobdata>> txs;
      std::vector<taken_tx_record> txs_meta;
      uint8_t hf_version = 0;
    };
    // The handler's give-back, which it runs through a closure of no
    // arguments over its own lists.
    void return_taken_txs_to_pool(taken_txs &taken);
    // After a batch the store did not keep: the fork state, the weight
    // limit, the pool's indices and the caches built again from the store,
    // as start-up builds them. False when a part could not be rebuilt.
    bool rebuild_state_after_lost_batch();

    // Helpers of main-chain block acceptance.

    bool handle_block_to_main_chain(const block &bl, const crypto::hash &id, block_verification_context &bvc,
                                    pool_supplement &extra_block_txs);
    bool handle_block_to_main_chain(const block &bl, block_verification_context &bvc);
    // Takes a stored block out again after it was refused. A pop that fails
    // clears the batch-success flag, so that the batch's abort takes the
    // block out instead, and gives back what the block took from the pool.
    void pop_refused_block(const crypto::hash &id, taken_txs &taken);

    // Helpers of initialisation and genesis.

    // The top block out of the store, its NFT records with it, in one store
    // batch; its transactions are dropped. Logs and rethrows a failure, the
    // store left as it was.
    void pop_block_with_nft_records();
    // Abandons a batch the caller started, on its way out after a failure;
    // a failing abort is logged, not thrown over the first failure.
    void abort_batch_after_failure(bool started_batch);

    // Helpers of checkpoint enforcement.

    // Helpers of alternative blocks and chain switching.

    // The id of the RandomX seed block at `seed_height` seen from the tip of
    // `alt_chain`: the branch's own block when the branch reaches back past
    // it, else the main chain's.
    crypto::hash alt_chain_seed_hash(const std::list<block_extended_info> &alt_chain, uint64_t seed_height) const;

    bool handle_alternative_block(const block &b, const crypto::hash &id, block_verification_context &bvc,
                                  pool_supplement &extra_block_txs);
    // The branch ending at `prev_id`, front next to the main chain, and the
    // timestamps for the timestamp check; `bvc` is never touched.
    bool build_alt_chain(const crypto::hash &prev_id, std::list<block_extended_info> &alt_chain,
                         std::vector<uint64_t> &timestamps, block_verification_context &bvc) const;
    bool switch_to_alternative_blockchain(std::list<block_extended_info> &alt_chain, bool discard);
    bool rollback_blockchain_switching(std::list<block> &original_chain, uint64_t rollback_height);
    // After the chain was cut back to `height`: the alternative records at
    // that height and above leave the store.
    void drop_alt_blocks_from(uint64_t height);
    // A proof-of-work hash main-chain acceptance worked out itself: of the
    // block `id` at `height`, under the RandomX `seed` (all zero before
    // RandomX). Hashing is a function of these alone, so the hash holds
    // wherever the block goes later.
    struct main_chain_pow
    {
      crypto::hash id{};
      uint64_t height = 0;
      crypto::hash seed{};
      crypto::hash pow{};
    };
    // Kept for a switch that takes the block off again and stores it as an
    // alternative one; the oldest go once the bound is reached. Never throws.
    void remember_main_chain_pow(const main_chain_pow &worked_out);
    // The remembered hash of `id` at `height` under `seed`; false when none.
    bool remembered_main_chain_pow(const crypto::hash &id, uint64_t height, const crypto::hash &seed,
                                   crypto::hash &pow) const;

    // Helpers of block templates.

    void cache_block_template(const block &b, const account_public_address &address, const blobdata &nonce,
                              const difficulty_type &diff, uint64_t height, uint64_t expected_reward,
                              uint64_t seed_height, const crypto::hash &seed_hash, uint64_t pool_cookie,
                              bool include_unrelayed);

    // Helpers of serving blocks and objects.

    // Helpers of invalid blocks. The id is the caller's, not recomputed.

    bool add_block_as_invalid(const block_extended_info &bei, const crypto::hash &h);
    bool add_block_as_invalid(const block &bl, const crypto::hash &h);

    // Helpers of incoming block batch preparation.

    // One proof-of-work job of a batch: the height of its first block, and
    // where its blocks lie in the batch.
    struct longhash_job
    {
      uint64_t height = 0;
      size_t first = 0;
      size_t count = 0;
    };
    // How a batch of `nblocks` from `height` on is shared among at most
    // min(`concurrency`, `threads_limit`) workers, a 0 of either counting as
    // 1: each worker takes `per_thread` blocks, the first `extra` one more,
    // over consecutive heights.
    struct batch_split
    {
      uint64_t threads = 1;
      uint64_t per_thread = 0;
      uint64_t extra = 0;
      std::vector<longhash_job> jobs;
    };
    static batch_split split_incoming_batch(uint64_t height, uint64_t nblocks, uint64_t concurrency,
                                            uint64_t threads_limit);
    // The proof-of-work phase over the parsed batch; false when a job failed
    // or the chain was cancelled.
    bool prepare_batch_longhashes(uint64_t height, std::vector<block> &blocks, const batch_split &split);
    // The ring members the batch's transactions reference, fetched in bulk
    // into the scan table; false on a malformed or repeated transaction and
    // when the chain was cancelled.
    bool prepare_batch_output_scan(const std::vector<block_complete_entry> &blocks_entry, size_t tx_count);

    // Helpers of transaction lookup.

    // Helpers of popping blocks.

    // The owner records the popped block's purchases and awards wrote, and
    // the catalogue records minted at `height`, the popped block's.
    void undo_nft_records(const block &popped, const std::vector<transaction> &txs, uint64_t height);
    void return_popped_txs_to_pool(std::vector<transaction> &txs, uint64_t height);

    BlockchainDB *m_db = nullptr;
    tx_memory_pool &m_tx_pool;
    mutable larch::critical_section m_blockchain_lock;

    // Read without the chain lock.
    std::atomic<uint64_t> m_current_cumulative_block_weight_limit{0};
    std::atomic<uint64_t> m_current_cumulative_block_weight_median{0};

    // Looked up in advance for a prepared batch: transaction prefix hash ->
    // key image -> the ring's outputs in ring order, and block id -> its
    // proof-of-work hash.
    std::unordered_map<crypto::hash, std::unordered_map<crypto::key_image, std::vector<output_data_t>>>
        m_output_scan_table;
    std::unordered_map<crypto::hash, crypto::hash> m_block_longhash_table;

    // Per group of 512 blocks: the hash of their ids and of their weights;
    // per height: the expected id and weight, zero while not known.
    std::vector<std::pair<crypto::hash, crypto::hash>> m_blocks_hash_of_hashes;
    std::vector<std::pair<crypto::hash, uint64_t>> m_blocks_hash_check;

    blockchain_db_sync_mode m_db_sync_mode = db_async;
    bool m_fast_sync = true;
    bool m_show_time_stats = false;
    bool m_db_default_sync = false;
    bool m_db_sync_on_blocks = true;
    uint64_t m_db_sync_threshold = 1;
    uint64_t m_max_prepare_blocks_threads = 4;
    uint64_t m_fake_pow_calc_time = 0;
    uint64_t m_fake_scan_time = 0;
    uint64_t m_sync_counter = 0;
    uint64_t m_bytes_to_sync = 0;

    std::vector<uint64_t> m_timestamps;
    std::vector<difficulty_type> m_difficulties;
    uint64_t m_timestamps_and_difficulties_height = 0;
    bool m_reset_timestamps_and_difficulties_height = true;

    uint64_t m_long_term_block_weights_window = 100000;
    std::atomic<uint64_t> m_long_term_effective_median_block_weight{0};
    mutable crypto::hash m_long_term_block_weights_cache_tip_hash{};
    mutable larch::misc_utils::rolling_median_t<uint64_t> m_long_term_block_weights_cache_rolling_median;

    larch::critical_section m_difficulty_lock;
    crypto::hash m_difficulty_for_next_block_top_hash{};
    difficulty_type m_difficulty_for_next_block = 1;

    std::unique_ptr<async_syncer> m_async;

    std::unordered_map<crypto::hash, block_extended_info> m_invalid_blocks;
    checkpoints m_checkpoints;
    bool m_enforce_dns_checkpoints = false;
    HardFork *m_hardfork = nullptr;
    network_type m_nettype = network_type::MAINNET;
    bool m_offline = false;
    difficulty_type m_fixed_difficulty = 0;
    std::atomic<bool> m_cancel{false};

    // The block-template cache.
    block m_btc;
    account_public_address m_btc_address{};
    blobdata m_btc_nonce;
    difficulty_type m_btc_difficulty = 0;
    uint64_t m_btc_height = 0;
    uint64_t m_btc_pool_cookie = 0;
    uint64_t m_btc_expected_reward = 0;
    crypto::hash m_btc_seed_hash{};
    uint64_t m_btc_seed_height = 0;
    bool m_btc_include_unrelayed = true;
    bool m_btc_valid = false;
    // Sees, and may change, the miner transaction each round of fitting it
    // to the weight it pays for builds: the rounds settle within their limit
    // on any real chain, and only a test can make them run out. Empty in a
    // node.
    std::function<void(transaction &)> m_miner_tx_fit_probe;

    bool m_batch_success = true;

    txpool_notifier m_txpool_notifier;
    mutable std::mutex m_txpool_notifier_lock;
    std::vector<block_notifier> m_block_notifiers;
    std::vector<miner_notifier> m_miner_notifiers;
    std::shared_ptr<tools::Notify> m_reorg_notify;

    // The batch being prepared; height 0 means none. The blocks are not owned.
    uint64_t m_prepare_height = 0;
    uint64_t m_prepare_nblocks = 0;
    std::vector<block> *m_prepare_blocks = nullptr;

    mutable rct_ver_cache_t m_rct_ver_cache;

    // The lists get_outs hands the store, kept between its calls (always
    // under the chain lock) so that a request of usual size allocates
    // nothing.
    struct outs_scratch
    {
      std::vector<uint64_t> amounts;
      std::vector<uint64_t> offsets;
      std::vector<output_data_t> data;
    };
    mutable outs_scratch m_outs_scratch;

    // Set while a chain switch, or the rollback of one, adds blocks to the
    // main chain: acceptance then leaves the block notifiers alone. The
    // switch tells them of its branch once it has succeeded, and the old
    // blocks a rollback puts back were never announced as gone.
    bool m_switch_adding_blocks = false;

    // The proof-of-work hashes acceptance worked out for the latest
    // main-chain blocks, oldest first, under the chain lock: a switch stores
    // the blocks it takes off as alternative ones without hashing them again.
    std::deque<main_chain_pow> m_main_chain_pows;
  };
}
