// The chain database: the one interface through which the node-side chain
// code reaches stored blocks, transactions, outputs, the pool, fork versions
// and the NFT records. The engine behind it (LMDB) implements every pure
// operation; the virtual operations stay in this declaration order.
#pragma once

#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/program_options/options_description.hpp>

#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_block.h"
#include "cryptonote_basic/difficulty.h"
#include "cryptonote_basic/verification_context.h"
#include "ringct/rctTypes.h"
#include "span.h"

namespace cryptonote
{
  class HardFork;

  class DB_EXCEPTION : public std::exception
  {
  public:
    explicit DB_EXCEPTION(const char *s) : m(s) {}
    explicit DB_EXCEPTION(const std::string &s) : m(s) {}
    const char *what() const noexcept override { return m.c_str(); }

  private:
    std::string m;
  };

#define CORVAN_DB_EXCEPTION(name)                                  \
  class name : public DB_EXCEPTION                                 \
  {                                                                \
  public:                                                          \
    explicit name(const char *s) : DB_EXCEPTION(s) {}              \
    explicit name(const std::string &s) : DB_EXCEPTION(s) {}       \
  }
  CORVAN_DB_EXCEPTION(DB_ERROR);
  CORVAN_DB_EXCEPTION(DB_ERROR_TXN_START);
  CORVAN_DB_EXCEPTION(DB_OPEN_FAILURE);
  CORVAN_DB_EXCEPTION(BLOCK_DNE);
  CORVAN_DB_EXCEPTION(BLOCK_PARENT_DNE);
  CORVAN_DB_EXCEPTION(BLOCK_EXISTS);
  CORVAN_DB_EXCEPTION(TX_DNE);
  CORVAN_DB_EXCEPTION(TX_EXISTS);
  CORVAN_DB_EXCEPTION(OUTPUT_DNE);
  CORVAN_DB_EXCEPTION(KEY_IMAGE_EXISTS);
#undef CORVAN_DB_EXCEPTION

  // Bits of open's flags word.
  constexpr int db_safe = 1;
  constexpr int db_fast = 2;
  constexpr int db_fastest = 4;
  constexpr int db_read_only = 8;
  constexpr int db_salvage = 16;

  // Which pool transactions a query selects.
  enum class relay_category : uint8_t
  {
    broadcasted = 0,
    relayable = 1,
    broadcasted_or_none = 2,
    all = 3,
  };

  bool matches_category(relay_method method, relay_category category) noexcept;

  // The value of a "txpool_meta" record, stored byte for byte: its size and
  // offsets are a file format and must never change.
  struct txpool_tx_meta_t
  {
    crypto::hash max_used_block_id;
    crypto::hash last_failed_id;
    uint64_t weight;
    uint64_t fee;
    uint64_t max_used_block_height;
    uint64_t last_failed_height;
    uint64_t receive_time;
    uint64_t last_relayed_time;
    uint8_t kept_by_block;
    uint8_t relayed;
    uint8_t do_not_relay;
    uint8_t double_spend_seen : 1;
    uint8_t pruned : 1;
    uint8_t is_local : 1;
    uint8_t is_stem : 1;
    uint8_t is_forwarding : 1;
    uint8_t bf_padding : 3;
    uint8_t padding[76];

    void set_relay_method(relay_method method) noexcept;
    relay_method get_relay_method() const noexcept;
    // Moves the method up its ranking only, never back.
    bool upgrade_relay_method(relay_method method) noexcept;
  };
  static_assert(sizeof(txpool_tx_meta_t) == 192, "a txpool_meta record is 192 bytes");
  static_assert(offsetof(txpool_tx_meta_t, weight) == 64 && offsetof(txpool_tx_meta_t, last_relayed_time) == 104 &&
                    offsetof(txpool_tx_meta_t, kept_by_block) == 112 && offsetof(txpool_tx_meta_t, relayed) == 113 &&
                    offsetof(txpool_tx_meta_t, do_not_relay) == 114 && offsetof(txpool_tx_meta_t, padding) == 116,
                "txpool_meta field offsets are a file format");

  // The tail of a "tx_indices" record.
  struct tx_data_t
  {
    uint64_t tx_id;
    uint64_t unlock_time;
    uint64_t block_id;
  };
  static_assert(sizeof(tx_data_t) == 24, "tx_data_t is bytes 32 to 55 of a tx_indices record");

  // The tail of an "output_amounts" record.
  struct output_data_t
  {
    crypto::public_key pubkey;
    uint64_t unlock_time;
    uint64_t height;
    rct::key commitment;
  };
  static_assert(sizeof(output_data_t) == 80, "output_data_t is bytes 16 to 95 of an amount-output record");

  // The head of an "alt_blocks" record.
  struct alt_block_data_t
  {
    uint64_t height;
    uint64_t cumulative_weight;
    uint64_t cumulative_difficulty_low;
    uint64_t cumulative_difficulty_high;
    uint64_t already_generated_coins;
  };
  static_assert(sizeof(alt_block_data_t) == 40, "an alt-block record starts with 40 bytes");

  // Transaction hash and index of an output inside it.
  using tx_out_index = std::pair<crypto::hash, uint64_t>;

  class BlockchainDB
  {
  public:
    BlockchainDB() = default;
    BlockchainDB(const BlockchainDB &) = delete;
    BlockchainDB &operator=(const BlockchainDB &) = delete;

    static void init_options(boost::program_options::options_description &desc);

    void reset_stats();
    void show_stats();
    bool is_open() const { return m_open; }
    bool txpool_tx_matches_category(const crypto::hash &tx_hash, relay_category category);

  private:
    virtual void add_block(const block &blk, size_t block_weight, uint64_t long_term_block_weight,
                           const difficulty_type &cumulative_difficulty, const uint64_t &coins_generated,
                           uint64_t num_rct_outs, const crypto::hash &blk_hash) = 0;
    virtual void remove_block() = 0;
    virtual uint64_t add_transaction_data(const crypto::hash &blk_hash, const std::pair<transaction, blobdata_ref> &tx,
                                          const crypto::hash &tx_hash, const crypto::hash &tx_prunable_hash) = 0;
    // add_transaction_data with the transaction and its blob apart, so that
    // a block's transactions reach the store without a copy of each into a
    // pair. A store that has only the pair form pays that copy here.
    virtual uint64_t add_transaction_data_of(const crypto::hash &blk_hash, const transaction &tx,
                                             const blobdata_ref &blob, const crypto::hash &tx_hash,
                                             const crypto::hash &tx_prunable_hash)
    {
      return add_transaction_data(blk_hash, std::pair<transaction, blobdata_ref>(tx, blob), tx_hash, tx_prunable_hash);
    }
    virtual void remove_transaction_data(const crypto::hash &tx_hash, const transaction &tx) = 0;
    virtual uint64_t add_output(const crypto::hash &tx_hash, const tx_out &tx_output, const uint64_t &local_index,
                                const uint64_t unlock_time, const rct::key *commitment) = 0;
    virtual void add_tx_amount_output_indices(const uint64_t tx_id, const std::vector<uint64_t> &amount_output_indices) = 0;
    virtual void add_spent_key(const crypto::key_image &k_image) = 0;
    virtual void remove_spent_key(const crypto::key_image &k_image) = 0;

  public:
    virtual ~BlockchainDB() = default;

    virtual void open(const std::string &filename, const int db_flags = 0) = 0;
    virtual void close() = 0;
    virtual void sync() = 0;
    virtual void safesyncmode(const bool onoff) = 0;
    virtual void reset() = 0;

    // The NFT records ("tvk_nft:" + id) and ownership records
    // ("tvk_nft_owner:" + id). A store never overwrites: it is false when the
    // id already has a record, and a remove is false when it has none. A
    // store without NFT records answers as one that holds none and takes
    // none.
    virtual bool remove_tvk_nft_record(const std::string & /*id*/) { return false; }
    virtual bool store_tvk_nft_record(const std::string & /*id*/, const std::string & /*record*/) { return false; }
    virtual bool get_tvk_nft_record(const std::string & /*id*/, std::string & /*record*/) { return false; }
    virtual std::vector<std::string> get_tvk_nft_records() { return {}; }
    virtual bool store_tvk_nft_owner(const std::string & /*id*/, const std::string & /*owner*/) { return false; }
    virtual bool get_tvk_nft_owner(const std::string & /*id*/, std::string & /*owner*/) { return false; }
    virtual bool remove_tvk_nft_owner(const std::string & /*id*/) { return false; }

    virtual std::vector<std::string> get_filenames() const = 0;
    virtual bool remove_data_file(const std::string &folder) const = 0;
    virtual std::string get_db_name() const = 0;
    virtual bool lock() = 0;
    virtual void unlock() = 0;

    // True when a new batch was started; false when one is already active,
    // in which case the caller must not end it.
    virtual bool batch_start(uint64_t batch_num_blocks = 0, uint64_t batch_bytes = 0) = 0;
    virtual void batch_stop() = 0;
    virtual void batch_abort() = 0;
    virtual void set_batch_transactions(bool) = 0;

    virtual void block_wtxn_start() = 0;
    virtual void block_wtxn_stop() = 0;
    virtual void block_wtxn_abort() = 0;
    // True when this call opened or renewed the thread's read transaction,
    // which the caller then ends with block_rtxn_stop.
    virtual bool block_rtxn_start() const = 0;
    virtual void block_rtxn_stop() const = 0;
    virtual void block_rtxn_abort() const = 0;

    // The database calls the fork object's add for every block it stores.
    virtual void set_hard_fork(HardFork *hf) { m_hardfork = hf; }

    // Stores the miner transaction, then every transaction, then the block
    // record, in the caller's write transaction; returns the height the
    // block got. A failure leaves the partial writes for the caller to
    // abort.
    virtual uint64_t add_block(const std::pair<block, blobdata> &blk, size_t block_weight,
                               uint64_t long_term_block_weight, const difficulty_type &cumulative_difficulty,
                               const uint64_t &coins_generated,
                               const std::vector<std::pair<transaction, blobdata>> &txs);
    virtual bool block_exists(const crypto::hash &h, uint64_t *height = nullptr) const = 0;
    virtual blobdata get_block_blob(const crypto::hash &h) const = 0;
    virtual block get_block(const crypto::hash &h) const;
    virtual uint64_t get_block_height(const crypto::hash &h) const = 0;
    virtual block_header get_block_header(const crypto::hash &h) const = 0;
    virtual blobdata get_block_blob_from_height(const uint64_t &height) const = 0;
    virtual block get_block_from_height(const uint64_t &height) const;
    virtual uint64_t get_block_timestamp(const uint64_t &height) const = 0;
    virtual std::vector<uint64_t> get_block_cumulative_rct_outputs(const std::vector<uint64_t> &heights) const = 0;
    virtual uint64_t get_top_block_timestamp() const = 0;
    virtual size_t get_block_weight(const uint64_t &height) const = 0;
    virtual std::vector<uint64_t> get_block_weights(uint64_t start_height, size_t count) const = 0;
    virtual difficulty_type get_block_cumulative_difficulty(const uint64_t &height) const = 0;
    virtual difficulty_type get_block_difficulty(const uint64_t &height) const = 0;
    virtual void correct_block_cumulative_difficulties(const uint64_t &start_height,
                                                       const std::vector<difficulty_type> &new_cumulative_difficulties) = 0;
    virtual uint64_t get_block_already_generated_coins(const uint64_t &height) const = 0;
    virtual uint64_t get_block_long_term_weight(const uint64_t &height) const = 0;
    virtual std::vector<uint64_t> get_long_term_block_weights(uint64_t start_height, size_t count) const = 0;
    virtual crypto::hash get_block_hash_from_height(const uint64_t &height) const = 0;
    virtual std::vector<block> get_blocks_range(const uint64_t &h1, const uint64_t &h2) const = 0;
    virtual std::vector<crypto::hash> get_hashes_range(const uint64_t &h1, const uint64_t &h2) const = 0;
    virtual crypto::hash top_block_hash(uint64_t *block_height = nullptr) const = 0;
    virtual block get_top_block() const = 0;
    // The number of blocks, which is also the height of the next block.
    virtual uint64_t height() const = 0;
    // The block's transactions are appended newest first.
    virtual void pop_block(block &blk, std::vector<transaction> &txs);
    void pop_block();

    virtual bool tx_exists(const crypto::hash &h) const = 0;
    virtual bool tx_exists(const crypto::hash &h, uint64_t &tx_id) const = 0;
    virtual uint64_t get_tx_unlock_time(const crypto::hash &h) const = 0;
    virtual transaction get_tx(const crypto::hash &h) const;
    virtual transaction get_pruned_tx(const crypto::hash &h) const;
    virtual bool get_tx(const crypto::hash &h, transaction &tx) const;
    virtual bool get_pruned_tx(const crypto::hash &h, transaction &tx) const;
    virtual bool get_tx_blob(const crypto::hash &h, blobdata &tx) const = 0;
    virtual bool get_pruned_tx_blob(const crypto::hash &h, blobdata &tx) const = 0;
    virtual bool get_pruned_tx_blobs_from(const crypto::hash &h, size_t count, std::vector<blobdata> &bd) const = 0;
    virtual bool get_blocks_from(uint64_t start_height, size_t min_block_count, size_t max_block_count,
                                 size_t max_tx_count, size_t max_size,
                                 std::vector<std::pair<std::pair<blobdata, crypto::hash>,
                                                       std::vector<std::pair<crypto::hash, blobdata>>>> &blocks,
                                 bool pruned, bool skip_coinbase, bool get_miner_tx_hash) const = 0;
    virtual bool get_prunable_tx_blob(const crypto::hash &h, blobdata &tx) const = 0;
    virtual bool get_prunable_tx_hash(const crypto::hash &tx_hash, crypto::hash &prunable_hash) const = 0;
    virtual uint64_t get_tx_count() const = 0;
    virtual std::vector<transaction> get_tx_list(const std::vector<crypto::hash> &hlist) const = 0;
    virtual uint64_t get_tx_block_height(const crypto::hash &h) const = 0;

    virtual uint64_t get_num_outputs(const uint64_t &amount) const = 0;
    virtual uint64_t get_indexing_base() const { return 0; }
    virtual output_data_t get_output_key(const uint64_t &amount, const uint64_t &index,
                                         bool include_commitment = true) const = 0;
    virtual tx_out_index get_output_tx_and_index_from_global(const uint64_t &index) const = 0;
    virtual tx_out_index get_output_tx_and_index(const uint64_t &amount, const uint64_t &index) const = 0;
    virtual void get_output_tx_and_index(const uint64_t &amount, const std::vector<uint64_t> &offsets,
                                         std::vector<tx_out_index> &indices) const = 0;
    virtual void get_output_key(const larch::span<const uint64_t> &amounts, const std::vector<uint64_t> &offsets,
                                std::vector<output_data_t> &outputs, bool allow_partial = false) const = 0;
    // The list lookup above, without a partial result, and the chain height,
    // both from one snapshot of the store: what a caller that judges the
    // outputs' unlock times against the height needs, without a read
    // transaction of its own around two calls.
    virtual uint64_t get_output_key_and_height(const larch::span<const uint64_t> &amounts,
                                               const std::vector<uint64_t> &offsets,
                                               std::vector<output_data_t> &outputs) const;
    virtual bool can_thread_bulk_indices() const = 0;
    virtual std::vector<std::vector<uint64_t>> get_tx_amount_output_indices(const uint64_t tx_id, size_t n_txes = 1) const = 0;
    virtual bool has_key_image(const crypto::key_image &img) const = 0;

    virtual void add_txpool_tx(const crypto::hash &txid, const blobdata_ref &blob, const txpool_tx_meta_t &details) = 0;
    virtual void update_txpool_tx(const crypto::hash &txid, const txpool_tx_meta_t &details) = 0;
    virtual uint64_t get_txpool_tx_count(relay_category tx_category = relay_category::broadcasted) const = 0;
    virtual bool txpool_has_tx(const crypto::hash &txid, relay_category tx_category) const = 0;
    virtual void remove_txpool_tx(const crypto::hash &txid) = 0;
    virtual bool get_txpool_tx_meta(const crypto::hash &txid, txpool_tx_meta_t &meta) const = 0;
    virtual bool get_txpool_tx_blob(const crypto::hash &txid, blobdata &bd, relay_category tx_category) const = 0;
    virtual blobdata get_txpool_tx_blob(const crypto::hash &txid, relay_category tx_category) const = 0;

    virtual void prune_outputs(uint64_t amount) = 0;
    virtual uint32_t get_blockchain_pruning_seed() const = 0;
    virtual bool prune_blockchain(uint32_t pruning_seed = 0) = 0;
    virtual bool update_pruning() = 0;
    virtual bool check_pruning() = 0;

    virtual uint64_t get_max_block_size() = 0;
    virtual void add_max_block_size(uint64_t sz) = 0;

    virtual void add_alt_block(const crypto::hash &blkid, const alt_block_data_t &data, const blobdata_ref &blob) = 0;
    virtual bool get_alt_block(const crypto::hash &blkid, alt_block_data_t *data, blobdata *blob) = 0;
    virtual void remove_alt_block(const crypto::hash &blkid) = 0;
    virtual uint64_t get_alt_block_count() = 0;
    virtual void drop_alt_blocks() = 0;

    virtual bool for_all_txpool_txes(std::function<bool(const crypto::hash &, const txpool_tx_meta_t &, const blobdata_ref *)>,
                                     bool include_blob = false,
                                     relay_category category = relay_category::broadcasted) const = 0;
    virtual bool for_all_key_images(std::function<bool(const crypto::key_image &)>) const = 0;
    virtual bool for_blocks_range(const uint64_t &h1, const uint64_t &h2,
                                  std::function<bool(uint64_t, const crypto::hash &, const block &)>) const = 0;
    virtual bool for_all_transactions(std::function<bool(const crypto::hash &, const transaction &)>, bool pruned) const = 0;
    virtual bool for_all_outputs(std::function<bool(uint64_t amount, const crypto::hash &tx_hash, uint64_t height,
                                                    size_t tx_idx)> f) const = 0;
    virtual bool for_all_outputs(uint64_t amount, const std::function<bool(uint64_t height)> &f) const = 0;
    virtual bool for_all_alt_blocks(std::function<bool(const crypto::hash &, const alt_block_data_t &, const blobdata_ref *)> f,
                                    bool include_blob = false) const = 0;

    virtual void set_hard_fork_version(uint64_t height, uint8_t version) = 0;
    virtual uint8_t get_hard_fork_version(uint64_t height) const = 0;
    virtual void check_hard_fork_info() = 0;
    virtual void drop_hard_fork_info() = 0;

    virtual std::map<uint64_t, std::tuple<uint64_t, uint64_t, uint64_t>>
    get_output_histogram(const std::vector<uint64_t> &amounts, bool unlocked, uint64_t recent_cutoff,
                         uint64_t min_count) const = 0;
    virtual bool get_output_distribution(uint64_t amount, uint64_t from_height, uint64_t to_height,
                                         std::vector<uint64_t> &distribution, uint64_t &base) const = 0;

    virtual bool is_read_only() const = 0;
    virtual uint64_t get_database_size() const = 0;

    virtual void fixup();

    // Milliseconds of the monotonic clock (num_calls counts blocks). Read on
    // every thread, so atomic.
    std::atomic<uint64_t> num_calls{0};
    std::atomic<uint64_t> time_blk_hash{0};
    std::atomic<uint64_t> time_add_block1{0};
    std::atomic<uint64_t> time_add_transaction{0};
    mutable std::atomic<uint64_t> time_tx_exists{0}; // added to by const lookups
    std::atomic<uint64_t> time_commit1{0};

  protected:
    // With no hash given, the hash (and for version 2 the prunable hash) is
    // computed from the transaction.
    void add_transaction(const crypto::hash &blk_hash, const std::pair<transaction, blobdata_ref> &tx,
                         const crypto::hash *tx_hash_ptr = nullptr, const crypto::hash *tx_prunable_hash_ptr = nullptr);
    void add_transaction(const crypto::hash &blk_hash, const transaction &tx, const blobdata_ref &blob,
                         const crypto::hash *tx_hash_ptr = nullptr, const crypto::hash *tx_prunable_hash_ptr = nullptr);
    void remove_transaction(const crypto::hash &tx_hash);

  private:
    void fixup_missing_spent_keys();

  protected:

    HardFork *m_hardfork = nullptr; // not owned
    bool m_open = false;

  public:
    // Held while the map size changes, and by the chain around a sync, so
    // that the two never overlap.
    mutable std::recursive_mutex m_sync_lock;
  };

  // Ends the transaction it holds when it goes out of scope. Leaving the
  // scope by an exception therefore commits a write transaction: a user that
  // must not commit calls abort before it lets the exception go on.
  class db_txn_guard
  {
  public:
    db_txn_guard(const db_txn_guard &) = delete;
    db_txn_guard &operator=(const db_txn_guard &) = delete;
    virtual ~db_txn_guard()
    {
      if (active)
        stop();
    }

    // Each gives up the transaction before it asks the store: a stop or an
    // abort that throws is not tried a second time by the destructor, where
    // a second throw would end the program. An early stop ends the
    // transaction once, as the destructor would: a guard that joined an outer
    // scope's transaction, or already ended its own, leaves the thread's
    // transaction alone.
    void stop()
    {
      if (!active)
        return;
      active = false;
      if (readonly)
        db->block_rtxn_stop();
      else
        db->block_wtxn_stop();
    }

    void abort()
    {
      active = false;
      if (readonly)
        db->block_rtxn_abort();
      else
        db->block_wtxn_abort();
    }

  protected:
    db_txn_guard(BlockchainDB *db, bool readonly) : db(db), readonly(readonly) {}

    BlockchainDB *db; // not owned
    bool readonly;
    bool active = false;
  };

  // A guard made inside another read scope of the same thread is inactive:
  // the outermost scope ends the shared transaction.
  class db_rtxn_guard : public db_txn_guard
  {
  public:
    explicit db_rtxn_guard(BlockchainDB *db) : db_txn_guard(db, true) { active = db->block_rtxn_start(); }
    explicit db_rtxn_guard(BlockchainDB &db) : db_rtxn_guard(&db) {}
  };

  // A start that throws leaves no guard behind, so nothing is stopped.
  class db_wtxn_guard : public db_txn_guard
  {
  public:
    explicit db_wtxn_guard(BlockchainDB *db) : db_txn_guard(db, false)
    {
      db->block_wtxn_start();
      active = true;
    }
    explicit db_wtxn_guard(BlockchainDB &db) : db_wtxn_guard(&db) {}
  };

  // The pool's batch: leaving the scope without commit aborts it. Inside a
  // batch another holder began, it touches nothing; the outer owner ends it.
  // A new, unopened store of the one engine there is, owned by the caller.
  BlockchainDB *new_db();

  class LockedTXN
  {
  public:
    explicit LockedTXN(BlockchainDB &db);
    LockedTXN(const LockedTXN &) = delete;
    LockedTXN &operator=(const LockedTXN &) = delete;
    ~LockedTXN() { abort(); }
    void commit();
    void abort();

  private:
    BlockchainDB &db;
    bool batch = false;
    bool active = false;
  };
}
