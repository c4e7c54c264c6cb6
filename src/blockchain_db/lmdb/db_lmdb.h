// The LMDB engine of the chain store: one environment, one read transaction
// per thread reused from call to call, one write transaction (or batch) for
// the whole store owned by one thread at a time, and a cursor per table and
// transaction.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blockchain_db/blockchain_db.h"

namespace cryptonote
{
  // Orders of keys or duplicate values; each is part of the file format.
  int order_by_u64(const MDB_val *a, const MDB_val *b);
  int order_by_hash(const MDB_val *a, const MDB_val *b);
  int order_by_text(const MDB_val *a, const MDB_val *b);

  constexpr uint32_t lmdb_db_version = 5; // the format version this engine writes; never changes for this layout
  constexpr uint64_t lmdb_min_map_size = 1ull << 30;
  constexpr uint64_t lmdb_default_growth = 1ull << 30;
  constexpr uint64_t lmdb_min_free_disk = 1ull << 30;
  constexpr uint64_t lmdb_min_batch_growth = 1ull << 29;

  // Whether a map of `map_size` bytes with `used` in use must grow before a
  // write of `threshold` bytes (0: none given).
  bool map_needs_growth(uint64_t map_size, uint64_t used, uint64_t threshold);

  // Cursor slots of a transaction, in this order.
  enum cursor_slot : unsigned
  {
    slot_blocks, slot_block_heights, slot_block_info, slot_output_txs, slot_output_amounts, slot_txs,
    slot_txs_pruned, slot_txs_prunable, slot_txs_prunable_hash, slot_txs_prunable_tip, slot_tx_indices,
    slot_tx_outputs, slot_spent_keys, slot_txpool_meta, slot_txpool_blob, slot_alt_blocks, slot_hf_versions,
    slot_properties, cursor_slot_count
  };

  struct mdb_txn_cursors
  {
    MDB_cursor *slots[cursor_slot_count] = {};
    void clear() { for (MDB_cursor *&c : slots) c = nullptr; }
  };

  // live: the thread's read transaction is begun or renewed and not reset;
  // renewed[s]: slot s's cursor belongs to that live transaction.
  struct mdb_read_flags
  {
    bool live = false;
    bool renewed[cursor_slot_count] = {};
    void clear() { *this = mdb_read_flags(); }
  };

  // One thread's read state in one opening of one store. `generation`
  // names that opening: a state of an earlier opening is never renewed or
  // freed through LMDB, since close has already released it.
  struct mdb_threadinfo
  {
    explicit mdb_threadinfo(uint64_t generation) : generation(generation), owner(std::this_thread::get_id()) {}
    mdb_threadinfo(const mdb_threadinfo &) = delete;
    mdb_threadinfo &operator=(const mdb_threadinfo &) = delete;
    ~mdb_threadinfo() { release(); }
    // Closes the cursors and aborts the transaction.
    void release();

    const uint64_t generation;
    const std::thread::id owner;
    MDB_txn *read_txn = nullptr;
    mdb_txn_cursors read_cursors;
    mdb_read_flags read_flags;
    // A read transaction started by block_rtxn_start holds one unit of the
    // transaction counts until it is stopped or aborted.
    bool holds_unit = false;
    bool released = false;
  };

  // Owns one LMDB transaction and, when counted, one unit of the counts that
  // a map resize waits on.
  class mdb_txn_safe
  {
  public:
    explicit mdb_txn_safe(bool counted = true);
    mdb_txn_safe(const mdb_txn_safe &) = delete;
    mdb_txn_safe &operator=(const mdb_txn_safe &) = delete;
    ~mdb_txn_safe();

    void stop_counting();
    void commit(std::string message = "");
    void abort();

    static uint64_t active_txn_count();
    static void close_creation_gate();
    static void wait_until_no_active_txns();
    static void open_creation_gate();
    static bool creation_gate_closed();
    static void add_to_txn_count(int n);

    mdb_threadinfo *thread_info = nullptr; // not owned
    MDB_txn *m_txn = nullptr;
    bool is_batch = false;
    bool counted;
  };

  // Adopts the map size another process has grown the store to.
  void lmdb_resized(MDB_env *env, int caller_is_active);

  std::string lmdb_error_text(const std::string &prefix, int code);

  // Keeps the store's files out of transparent compression, which LMDB's
  // memory map cannot work with. File systems here have none: always true.
  bool disable_ntfs_compression(const std::string &path);

  struct mdb_block_info;

  class BlockchainLMDB : public BlockchainDB
  {
  public:
    explicit BlockchainLMDB(bool batch_transactions = true);
    ~BlockchainLMDB() override;

    void open(const std::string &filename, const int db_flags = 0) override;
    void close() override;
    void sync() override;
    void safesyncmode(const bool onoff) override;
    void reset() override;

    // NFT and NFT-owner records (db_lmdb_nft.cpp).
    bool remove_tvk_nft_record(const std::string &id) override;
    bool store_tvk_nft_record(const std::string &id, const std::string &record) override;
    bool get_tvk_nft_record(const std::string &id, std::string &record) override;
    std::vector<std::string> get_tvk_nft_records() override;
    bool store_tvk_nft_owner(const std::string &id, const std::string &owner) override;
    bool get_tvk_nft_owner(const std::string &id, std::string &owner) override;
    bool remove_tvk_nft_owner(const std::string &id) override;

    std::vector<std::string> get_filenames() const override;
    bool remove_data_file(const std::string &folder) const override;
    std::string get_db_name() const override;
    bool lock() override;
    void unlock() override;

    bool batch_start(uint64_t batch_num_blocks = 0, uint64_t batch_bytes = 0) override;
    void batch_stop() override;
    void batch_abort() override;
    void set_batch_transactions(bool batch_transactions) override;

    void block_wtxn_start() override;
    void block_wtxn_stop() override;
    void block_wtxn_abort() override;
    bool block_rtxn_start(MDB_txn **mtxn, mdb_txn_cursors **mcur) const;
    bool block_rtxn_start() const override;
    void block_rtxn_stop() const override;
    void block_rtxn_abort() const override;

    uint64_t height() const override;
    uint64_t get_indexing_base() const override { return 0; }
    bool can_thread_bulk_indices() const override { return true; }

    // Blocks.
    uint64_t add_block(const std::pair<block, blobdata> &blk, size_t block_weight, uint64_t long_term_block_weight,
                       const difficulty_type &cumulative_difficulty, const uint64_t &coins_generated,
                       const std::vector<std::pair<transaction, blobdata>> &txs) override;
    bool block_exists(const crypto::hash &h, uint64_t *height = nullptr) const override;
    blobdata get_block_blob(const crypto::hash &h) const override;
    uint64_t get_block_height(const crypto::hash &h) const override;
    block_header get_block_header(const crypto::hash &h) const override;
    blobdata get_block_blob_from_height(const uint64_t &height) const override;
    uint64_t get_block_timestamp(const uint64_t &height) const override;
    std::vector<uint64_t> get_block_cumulative_rct_outputs(const std::vector<uint64_t> &heights) const override;
    uint64_t get_top_block_timestamp() const override;
    size_t get_block_weight(const uint64_t &height) const override;
    std::vector<uint64_t> get_block_weights(uint64_t start_height, size_t count) const override;
    difficulty_type get_block_cumulative_difficulty(const uint64_t &height) const override;
    difficulty_type get_block_difficulty(const uint64_t &height) const override;
    void correct_block_cumulative_difficulties(const uint64_t &start_height,
                                               const std::vector<difficulty_type> &new_cumulative_difficulties) override;
    uint64_t get_block_already_generated_coins(const uint64_t &height) const override;
    uint64_t get_block_long_term_weight(const uint64_t &height) const override;
    std::vector<uint64_t> get_long_term_block_weights(uint64_t start_height, size_t count) const override;
    crypto::hash get_block_hash_from_height(const uint64_t &height) const override;
    std::vector<block> get_blocks_range(const uint64_t &h1, const uint64_t &h2) const override;
    std::vector<crypto::hash> get_hashes_range(const uint64_t &h1, const uint64_t &h2) const override;
    crypto::hash top_block_hash(uint64_t *block_height = nullptr) const override;
    block get_top_block() const override;
    using BlockchainDB::pop_block;
    void pop_block(block &blk, std::vector<transaction> &txs) override;
    bool for_blocks_range(const uint64_t &h1, const uint64_t &h2,
                          std::function<bool(uint64_t, const crypto::hash &, const block &)>) const override;
    bool get_blocks_from(uint64_t start_height, size_t min_block_count, size_t max_block_count, size_t max_tx_count,
                         size_t max_size,
                         std::vector<std::pair<std::pair<blobdata, crypto::hash>,
                                               std::vector<std::pair<crypto::hash, blobdata>>>> &blocks,
                         bool pruned, bool skip_coinbase, bool get_miner_tx_hash) const override;

    // Transactions.
    bool tx_exists(const crypto::hash &h) const override;
    bool tx_exists(const crypto::hash &h, uint64_t &tx_id) const override;
    uint64_t get_tx_unlock_time(const crypto::hash &h) const override;
    bool get_tx_blob(const crypto::hash &h, blobdata &tx) const override;
    bool get_pruned_tx_blob(const crypto::hash &h, blobdata &tx) const override;
    bool get_pruned_tx_blobs_from(const crypto::hash &h, size_t count, std::vector<blobdata> &bd) const override;
    bool get_prunable_tx_blob(const crypto::hash &h, blobdata &tx) const override;
    bool get_prunable_tx_hash(const crypto::hash &tx_hash, crypto::hash &prunable_hash) const override;
    uint64_t get_tx_count() const override;
    std::vector<transaction> get_tx_list(const std::vector<crypto::hash> &hlist) const override;
    uint64_t get_tx_block_height(const crypto::hash &h) const override;
    uint32_t get_blockchain_pruning_seed() const override;
    bool for_all_transactions(std::function<bool(const crypto::hash &, const transaction &)>, bool pruned) const override;

    // Outputs.
    uint64_t get_num_outputs(const uint64_t &amount) const override;
    uint64_t num_outputs() const;
    output_data_t get_output_key(const uint64_t &amount, const uint64_t &index,
                                 bool include_commitment = true) const override;
    void get_output_key(const larch::span<const uint64_t> &amounts, const std::vector<uint64_t> &offsets,
                        std::vector<output_data_t> &outputs, bool allow_partial = false) const override;
    uint64_t get_output_key_and_height(const larch::span<const uint64_t> &amounts, const std::vector<uint64_t> &offsets,
                                       std::vector<output_data_t> &outputs) const override;
    tx_out_index get_output_tx_and_index_from_global(const uint64_t &index) const override;
    void get_output_tx_and_index_from_global(const std::vector<uint64_t> &global_indices,
                                             std::vector<tx_out_index> &tx_out_indices) const;
    tx_out_index get_output_tx_and_index(const uint64_t &amount, const uint64_t &index) const override;
    void get_output_tx_and_index(const uint64_t &amount, const std::vector<uint64_t> &offsets,
                                 std::vector<tx_out_index> &indices) const override;
    std::vector<std::vector<uint64_t>> get_tx_amount_output_indices(const uint64_t tx_id,
                                                                    size_t n_txes = 1) const override;
    bool for_all_outputs(std::function<bool(uint64_t amount, const crypto::hash &tx_hash, uint64_t height,
                                            size_t tx_idx)> f) const override;
    bool for_all_outputs(uint64_t amount, const std::function<bool(uint64_t height)> &f) const override;

    // Spent key images.
    bool has_key_image(const crypto::key_image &img) const override;
    bool for_all_key_images(std::function<bool(const crypto::key_image &)>) const override;

    // Fork versions and the largest block size limit.
    void set_hard_fork_version(uint64_t height, uint8_t version) override;
    uint8_t get_hard_fork_version(uint64_t height) const override;
    void check_hard_fork_info() override;
    void drop_hard_fork_info() override;
    uint64_t get_max_block_size() override;
    void add_max_block_size(uint64_t sz) override;

    // Pool records (db_lmdb_pool.cpp).
    void add_txpool_tx(const crypto::hash &txid, const blobdata_ref &blob, const txpool_tx_meta_t &meta) override;
    void update_txpool_tx(const crypto::hash &txid, const txpool_tx_meta_t &meta) override;
    uint64_t get_txpool_tx_count(relay_category category = relay_category::broadcasted) const override;
    bool txpool_has_tx(const crypto::hash &txid, relay_category category) const override;
    void remove_txpool_tx(const crypto::hash &txid) override;
    bool get_txpool_tx_meta(const crypto::hash &txid, txpool_tx_meta_t &meta) const override;
    bool get_txpool_tx_blob(const crypto::hash &txid, blobdata &bd, relay_category category) const override;
    blobdata get_txpool_tx_blob(const crypto::hash &txid, relay_category category) const override;
    bool for_all_txpool_txes(std::function<bool(const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *)> f,
                             bool include_blob = false,
                             relay_category category = relay_category::broadcasted) const override;

    // Alternative blocks (db_lmdb_alt_blocks.cpp).
    void add_alt_block(const crypto::hash &blkid, const alt_block_data_t &data, const blobdata_ref &blob) override;
    bool get_alt_block(const crypto::hash &blkid, alt_block_data_t *data, blobdata *blob) override;
    void remove_alt_block(const crypto::hash &blkid) override;
    uint64_t get_alt_block_count() override;
    void drop_alt_blocks() override;
    bool for_all_alt_blocks(std::function<bool(const crypto::hash &, const alt_block_data_t &, const blobdata_ref *)> f,
                            bool include_blob = false) const override;

    // Output statistics (db_lmdb_stats.cpp).
    std::map<uint64_t, std::tuple<uint64_t, uint64_t, uint64_t>>
    get_output_histogram(const std::vector<uint64_t> &amounts, bool unlocked, uint64_t recent_cutoff,
                         uint64_t min_count) const override;
    bool get_output_distribution(uint64_t amount, uint64_t from_height, uint64_t to_height,
                                 std::vector<uint64_t> &distribution, uint64_t &base) const override;

    // Pruning (db_lmdb_prune.cpp).
    void prune_outputs(uint64_t amount) override;
    bool prune_blockchain(uint32_t pruning_seed = 0) override;
    bool update_pruning() override;
    bool check_pruning() override;

    void fixup() override;

    bool is_read_only() const override;
    uint64_t get_database_size() const override;

    void batch_commit();
    uint64_t get_estimated_batch_size(uint64_t batch_num_blocks, uint64_t batch_bytes) const;
    bool need_resize(uint64_t threshold_size = 0) const;
    void do_resize(uint64_t size_increase = 0);
    void check_and_resize_for_batch(uint64_t batch_num_blocks, uint64_t batch_bytes);

  private:
    void add_block(const block &blk, size_t block_weight, uint64_t long_term_block_weight,
                   const difficulty_type &cumulative_difficulty, const uint64_t &coins_generated,
                   uint64_t num_rct_outs, const crypto::hash &blk_hash) override;
    void remove_block() override;
    uint64_t add_transaction_data(const crypto::hash &blk_hash, const std::pair<transaction, blobdata_ref> &tx,
                                  const crypto::hash &tx_hash, const crypto::hash &tx_prunable_hash) override;
    uint64_t add_transaction_data_of(const crypto::hash &blk_hash, const transaction &tx, const blobdata_ref &blob,
                                     const crypto::hash &tx_hash, const crypto::hash &tx_prunable_hash) override;
    uint64_t add_output(const crypto::hash &tx_hash, const tx_out &tx_output, const uint64_t &local_index,
                        const uint64_t unlock_time, const rct::key *commitment) override;
    void add_tx_amount_output_indices(const uint64_t tx_id, const std::vector<uint64_t> &amount_output_indices) override;
    void add_spent_key(const crypto::key_image &k_image) override;
    void remove_spent_key(const crypto::key_image &k_image) override;

    // mode 0 prunes, 1 brings a pruned store up to date, 2 checks.
    bool prune_worker(int mode, uint32_t pruning_seed);
    // An NFT record write: put (`value` set, never overwriting) or delete.
    bool change_nft_property(const std::string &key, const std::string *value, const char *name,
                             const char *begin_error, const char *change_error);
    bool get_nft_property(const std::string &key, std::string &value, const char *error) const;

    void remove_tx_outputs(const uint64_t tx_id, const transaction &tx);
    void remove_output(const uint64_t amount, const uint64_t &out_index);
    std::vector<uint64_t> get_block_info_64bit_fields(uint64_t start_height, size_t count, size_t offset) const;
    // The pruned or prunable part of a transaction, false when absent.
    bool tx_part_of(cursor_slot slot, const crypto::hash &h, blobdata &bd) const;
    // One block_info record; `what` and `dne_tail` name it in the not-found text.
    mdb_block_info block_info_at(const uint64_t &height, const char *what, const char *dne_tail,
                                 const char *error) const;
    // Runs `change` in the caller's write transaction when this thread owns
    // one, else in a write transaction of its own that it commits.
    template <typename F>
    void in_write_txn(const char *name, F change);

    // Format conversions of an older store, run by open in this order from
    // the stored version up (db_lmdb_migrations.cpp).
    void run_migrations(uint32_t version);
    void migrate_0_1();
    void migrate_1_2();
    void migrate_2_3();
    void migrate_3_4();
    void migrate_4_5();
    void migrate_0_1_txs();
    void add_converted_tx(const transaction &tx, const blobdata &blob, const crypto::hash *hash);
    // The shared copy of the block_info steps: every old record of
    // `old_size` bytes becomes one of `old_size` + 8 bytes.
    class block_info_step;
    void migrate_block_info(uint32_t from, block_info_step &step);
    // The height the transaction and output writers record: the chain
    // height, or while old transactions are re-added, the block they
    // belong to.
    uint64_t writer_height();

    // What the writers of one block's records would otherwise read from the
    // store again for every transaction and output. Each figure is read the
    // first time it is asked for and then carried forward by the writer
    // that adds the next record, so it stays what the store would answer.
    // Only add_block sets it up, on the writing thread, and it ends with
    // that call, thrown or not: nothing else can write in between.
    struct block_write_memo
    {
      bool active = false;
      bool height_known = false, tx_count_known = false, output_count_known = false, seed_known = false;
      uint64_t height = 0, tx_count = 0, output_count = 0;
      uint32_t seed = 0;
      // (amount, outputs stored under it): a block holds few amounts.
      std::vector<std::pair<uint64_t, uint64_t>> amount_counts;
      void begin(uint64_t chain_height);
      void end() { active = false; }
      uint64_t *amount_count(uint64_t amount);
    };
    class block_write_scope;
    // The chain height, the transaction count, the output count and the
    // pruning seed as a writer sees them.
    uint64_t height_for_writers();
    uint64_t writer_tx_count();
    uint64_t writer_output_count();
    uint32_t writer_pruning_seed();
    block_write_memo m_block_memo;

  protected:
    // A reader's table accesses run inside one of these: the thread's read
    // transaction (or the owner's write transaction), begun or renewed here
    // and reset at the end when this scope began it.
    class read_scope
    {
    public:
      explicit read_scope(const BlockchainLMDB &db);
      read_scope(const read_scope &) = delete;
      read_scope &operator=(const read_scope &) = delete;
      MDB_cursor *cursor(cursor_slot slot);
      MDB_txn *txn() const { return m_txn; }

    private:
      const BlockchainLMDB &m_db;
      mdb_txn_safe m_guard;
      MDB_txn *m_txn = nullptr;
      mdb_txn_cursors *m_cursors = nullptr;
      mdb_threadinfo *m_state = nullptr; // null when reading in the owner's write transaction
    };

    // A writer's cursor on the write transaction the caller holds; refuses
    // a caller that holds none, or a thread that does not own it.
    MDB_cursor *write_cursor(cursor_slot slot, const char *writer);
    void require_open() const;
    MDB_dbi table_of(cursor_slot slot) const;
    // Whether the transaction whose id `key` holds is of version 1, read
    // from its "txs_pruned" record through `cursor`.
    bool pruned_tx_is_v1(MDB_cursor *cursor, MDB_val *key) const;
    // Reachable by a test store: the base class's removal reads the
    // transaction back first, so it never hands this one an absent hash or
    // a record the index no longer matches.
    void remove_transaction_data(const crypto::hash &tx_hash, const transaction &tx) override;
    // The list lookup of get_output_key through an "output_amounts" cursor
    // of the caller's read scope.
    void read_output_keys(MDB_cursor *cursor, const larch::span<const uint64_t> &amounts,
                          const std::vector<uint64_t> &offsets, std::vector<output_data_t> &outputs,
                          bool allow_partial) const;

    // Seams a test replaces: the free space of the store's volume and the
    // process's thread count.
    virtual bool available_space(uint64_t &bytes) const;
    virtual unsigned max_concurrency() const;
    // Called by the pruning pass after each intermediate commit; a test
    // stops the process there.
    virtual void pruning_checkpoint_committed() {}

    MDB_env *m_environment = nullptr;
    MDB_dbi m_blocks = 0, m_block_heights = 0, m_block_info = 0, m_txs = 0, m_txs_pruned = 0, m_txs_prunable = 0,
            m_txs_prunable_hash = 0, m_txs_prunable_tip = 0, m_tx_indices = 0, m_tx_outputs = 0, m_output_txs = 0,
            m_output_amounts = 0, m_spent_keys = 0, m_txpool_meta = 0, m_txpool_blob = 0, m_alt_blocks = 0,
            m_hf_starting_heights = 0, m_hf_versions = 0, m_properties = 0;
    mutable uint64_t m_size_sum = 0;
    mutable uint32_t m_size_count = 0;
    std::string m_store_folder;
    // Set and read on every thread: the owner test of a reader runs
    // anywhere.
    std::atomic<mdb_txn_safe *> m_write_txn{nullptr};
    std::unique_ptr<mdb_txn_safe> m_batch_txn;
    std::atomic<std::thread::id> m_writer_thread{};
    bool m_batch_enabled;
    bool m_batch_in_progress = false;
    mdb_txn_cursors m_write_cursors;
    bool m_converting_txs = false;
    uint64_t m_converting_height = 0;

  private:
    class thread_states;
    mdb_threadinfo *thread_info() const;
    bool start_read(MDB_txn **mtxn, mdb_txn_cursors **mcur, mdb_threadinfo **state_out) const;
    mdb_threadinfo *new_thread_info() const;
    void end_read() const;
    void release_batch();
    // Commits the batch and ends it, even when the commit fails.
    void commit_batch(const char *done);
    bool owns_write_txn() const;
    void close_environment();

    std::unique_ptr<thread_states> m_thread_info;
    uint64_t m_generation = 0;
  };
}
