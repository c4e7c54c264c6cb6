// The node's pool of unconfirmed transactions. The transactions themselves
// live in the chain store's pool tables; the pool keeps what the store cannot
// answer quickly: a key-image index, a fee-ordered index, the lists of recent
// additions and removals, two caches, the running weight and a change counter,
// all under one recursive lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blockchain_db/blockchain_db.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/verification_context.h"
#include "span.h"
#include "syncobj.h"

namespace cryptonote
{
  class Blockchain;
  struct tx_backlog_entry;
  struct tx_info;
  struct spent_key_image_info;
  namespace rpc
  {
    struct tx_in_pool;
  }

  // One pool transaction that a block template could take, in the order the
  // template would take them.
  struct tx_block_template_backlog_entry
  {
    crypto::hash id;
    uint64_t weight;
    uint64_t fee;
  };

  // One bin of the waiting-time histogram.
  struct txpool_histo
  {
    uint32_t tx_count;
    uint64_t total_weight;
  };

  // A summary of the pool; callers pass it zero-initialised.
  struct txpool_stats
  {
    uint64_t total_weight;
    uint32_t min_weight;
    uint32_t max_weight;
    uint32_t median_weight;
    uint64_t total_fee;
    uint64_t oldest_receive_time;
    uint32_t tx_count;
    uint32_t failing_count;
    uint32_t older_than_10m_count;
    uint32_t not_relayed_count;
    uint64_t age_98th_percentile;
    std::vector<txpool_histo> age_histogram;
    uint32_t double_spend_count;
  };

  // ((fee per byte, receive time), id)
  using tx_by_fee_and_receive_time_entry = std::pair<std::pair<double, std::time_t>, crypto::hash>;

  // Highest fee per byte first, then the older transaction, then the smaller
  // id as bytes.
  struct txCompare
  {
    bool operator()(const tx_by_fee_and_receive_time_entry &a, const tx_by_fee_and_receive_time_entry &b) const;
  };

  using sorted_tx_container = std::set<tx_by_fee_and_receive_time_entry, txCompare>;

  // Tests replace the source of the random words that draw relay embargoes;
  // null restores the system's cryptographic generator.
  using pool_random_words_t = uint64_t (*)();
  void set_pool_random_words(pool_random_words_t source);

  // Tests reach the pool's fields through specialisations of their own.
  template <typename Tag>
  struct tx_pool_test_access;

  class tx_memory_pool
  {
  public:
    // Throws std::runtime_error when the clock reads before 1970.
    explicit tx_memory_pool(Blockchain &bchs);
    ~tx_memory_pool();
    tx_memory_pool(const tx_memory_pool &) = delete;
    tx_memory_pool &operator=(const tx_memory_pool &) = delete;

    // The pool's recursive lock: every chain change holds it before the
    // chain's own lock.
    void lock() const;
    void unlock() const;
    // The change counter: it moves whenever the pool's contents change, so a
    // block template cached with it is stale once they differ.
    uint64_t cookie() const { return m_change_cookie; }

    // --- admission ---------------------------------------------------------

    // True when the transaction is in the pool afterwards; tvc.m_added_to_pool
    // tells whether this call put it there.
    bool add_tx(transaction &tx, const crypto::hash &id, const blobdata &blob, size_t tx_weight,
                tx_verification_context &tvc, relay_method tx_relay, bool relayed, uint8_t version,
                uint8_t checked_version = 0);
    // Serialises the transaction and computes its id and weight first.
    bool add_tx(transaction &tx, tx_verification_context &tvc, relay_method tx_relay, bool relayed, uint8_t version,
                uint8_t checked_version = 0);
    // The entry `id` held from now on as kept by a block, which no prune
    // takes; false when the pool does not hold it.
    bool keep_for_block(const crypto::hash &id);

    // --- start-up, revalidation and removal --------------------------------

    // Rebuilds the indices from the store; a max weight of 0 means the default.
    bool init(size_t max_txpool_weight = 0, bool mine_stem_txes = false);
    // The indices rebuilt from the store as init builds them, keeping the
    // settings: after the store dropped writes the pool had already made in
    // memory.
    bool reload_from_store();
    bool deinit();
    // Re-admits every unpruned pool transaction under `version`; the number
    // dropped.
    size_t validate(uint8_t version);
    bool take_tx(const crypto::hash &id, transaction &tx, blobdata &txblob, size_t &tx_weight, uint64_t &fee,
                 bool &relayed, bool &do_not_relay, bool &double_spend_seen, bool &pruned,
                 bool suppress_missing_msg = false);

    // --- chain events ------------------------------------------------------

    bool on_chain_block_added(uint64_t new_block_height, const crypto::hash &top_block_id);
    bool on_chain_block_removed(uint64_t new_block_height, const crypto::hash &top_block_id);

    // --- small queries -----------------------------------------------------

    uint64_t get_pool_tx_count(bool include_sensitive = false) const;
    bool have_tx(const crypto::hash &id, relay_category tx_category) const;
    bool get_pool_tx_blob(const crypto::hash &id, blobdata &txblob, relay_category tx_category) const;
    void get_transaction_hashes(std::vector<crypto::hash> &txs, bool include_sensitive = false) const;
    void get_transaction_backlog(std::vector<tx_backlog_entry> &backlog, bool include_sensitive = false) const;
    size_t get_total_weight() const;
    void set_max_total_weight(size_t bytes);

    // --- key images --------------------------------------------------------

    // Whether one of the prefix's key images is in `k_images`.
    static bool have_key_images(const std::unordered_set<crypto::key_image> &k_images, const transaction_prefix &tx);
    // Adds the prefix's key images to `k_images`; false on a repeat.
    static bool append_key_images(std::unordered_set<crypto::key_image> &k_images, const transaction_prefix &tx);
    // For each key image, whether a broadcast pool transaction spends it.
    bool check_key_images_in_pool(const std::vector<crypto::key_image> &key_images, std::vector<bool> &spent) const;

    // --- relay -------------------------------------------------------------

    // The transactions due for (re-)relay; false when no scan is due yet.
    bool get_relayable_transactions(std::vector<std::tuple<crypto::hash, blobdata, relay_method>> &txs);
    // `just_broadcasted` gets one flag per id: whether this relay made it public.
    void set_relayed(larch::span<const crypto::hash> hashes, relay_method tx_relay,
                     std::vector<bool> &just_broadcasted);
    // The blobs of the broadcast transactions whose ids are not in `hashes`.
    bool get_complement(std::vector<crypto::hash> hashes, std::vector<blobdata> &txes) const;

    // --- weight limit and stuck transactions -------------------------------

    // Drops the worst-paying transactions until the pool weighs at most
    // `bytes` (0: the pool's limit).
    void prune(size_t bytes = 0);
    // Runs the removal of stuck transactions at most every 30 seconds.
    void on_idle();

    // --- block templates ---------------------------------------------------

    bool fill_block_template(block &bl, size_t median_weight, uint64_t already_generated_coins,
                             size_t &total_weight, uint64_t &fee, uint64_t &expected_reward, uint8_t version,
                             bool include_unrelayed_txes);
    void get_block_template_backlog(std::vector<tx_block_template_backlog_entry> &backlog,
                                    bool include_sensitive = false) const;

    // --- queries and listings ----------------------------------------------

    struct tx_details
    {
      transaction tx;
      blobdata tx_blob;
      size_t blob_size;
      size_t weight;
      uint64_t fee;
      crypto::hash max_used_block_id;
      uint64_t max_used_block_height;
      bool kept_by_block;
      uint64_t last_failed_height;
      crypto::hash last_failed_id;
      std::time_t receive_time;
      std::time_t last_relayed_time;
      bool relayed;
      bool do_not_relay;
      bool double_spend_seen;
    };

    bool get_transaction_info(const crypto::hash &txid, tx_details &td, bool include_sensitive,
                              bool include_blob = false) const;
    void get_transactions(std::vector<transaction> &txs, bool include_sensitive = false) const;
    bool get_transactions_details(const std::vector<crypto::hash> &hashes,
                                  std::vector<std::pair<crypto::hash, tx_details>> &txs,
                                  bool include_sensitive = false) const;
    bool get_pool_info(std::time_t start_time, bool include_sensitive, size_t max_tx_count,
                       std::vector<std::pair<crypto::hash, tx_details>> &added_txs,
                       std::vector<crypto::hash> &remaining_added_txids, std::vector<crypto::hash> &removed_txs,
                       bool &incremental) const;
    bool get_pool_for_rpc(std::vector<rpc::tx_in_pool> &tx_infos,
                          std::unordered_map<crypto::key_image, std::vector<crypto::hash>> &key_image_infos,
                          bool include_sensitive) const;
    bool get_transactions_and_spent_keys_info(std::vector<tx_info> &tx_infos,
                                              std::vector<spent_key_image_info> &key_image_infos,
                                              bool include_sensitive = false) const;
    std::string print_pool(bool short_format) const;
    void get_transaction_stats(txpool_stats &stats, bool include_sensitive = false) const;

  private:
    template <typename Tag>
    friend struct tx_pool_test_access;

    // Supplies the transaction an input check needs, parsing only when called.
    using tx_supplier = std::function<const transaction &()>;

    // One removal, and whether the transaction was still private then.
    struct removed_tx_info
    {
      crypto::hash txid;
      bool sensitive;
    };

    // A cached input-check verdict against the current chain top.
    using input_check_entry = std::tuple<bool, tx_verification_context, uint64_t, crypto::hash>;

    struct interval_timer
    {
      uint64_t last_run_us = 0;
      uint64_t interval_us = 30000000;
    };

    // --- helpers of start-up -----------------------------------------------
    // Empties the indices and fills them from the store's pool records; the
    // caller holds both locks.
    bool index_stored_txs();

    // --- helpers of the data model -----------------------------------------
    // Linear from the highest fee; end() when absent. Caller holds the lock.
    sorted_tx_container::iterator find_in_sorted_txs(const crypto::hash &id) const;
    // The pool's "now" in seconds, from the chain's clock.
    static std::time_t now_seconds();

    // --- helpers of key images and double spends ---------------------------
    bool insert_key_images(const transaction_prefix &tx, const crypto::hash &id, relay_method tx_relay);
    bool remove_transaction_keyimages(const transaction_prefix &tx, const crypto::hash &id);
    bool spends_pool_key_images(const transaction &tx, const crypto::hash &id) const;
    bool key_image_spent_in_pool(const crypto::key_image &key_im, const crypto::hash &id) const;
    void mark_double_spend(const transaction &tx);
    // Takes `id` off these key images' spender sets, erasing the sets it
    // leaves empty: the undo of an insertion that must not stand.
    void unlist_spender(const std::vector<crypto::key_image> &images, const crypto::hash &id);

    // --- helpers of readiness ----------------------------------------------
    bool check_tx_inputs_cached(const tx_supplier &get_tx, const crypto::hash &txid, uint64_t &max_used_block_height,
                                crypto::hash &max_used_block_id, tx_verification_context &tvc,
                                bool kept_by_block = false) const;
    bool is_transaction_ready_to_go(txpool_tx_meta_t &txd, const crypto::hash &txid, const blobdata_ref &txblob,
                                    transaction &tx) const;
    bool is_transaction_ready_to_go(txpool_tx_meta_t &txd, const crypto::hash &txid, const blobdata &txblob,
                                    transaction &tx) const;
    // The chain top a readiness check measures against: the height below
    // the chain's and the id there.
    struct chain_top
    {
      uint64_t height;
      crypto::hash id;
    };
    chain_top current_chain_top() const;
    // The same check against a top the caller read once, for walks that hold
    // the chain lock over many transactions, so the top cannot move.
    bool is_transaction_ready_to_go(txpool_tx_meta_t &txd, const crypto::hash &txid, const blobdata_ref &txblob,
                                    transaction &tx, const chain_top &top) const;

    // --- helpers of relay and the transient lists --------------------------
    void add_tx_to_transient_lists(const crypto::hash &txid, double fee, std::time_t receive_time);
    void remove_tx_from_transient_lists(const sorted_tx_container::iterator &sorted_it, const crypto::hash &txid,
                                        bool sensitive);
    void track_removed_tx(const crypto::hash &txid, bool sensitive);
    // A Poisson draw of whole seconds with the given mean, from the pool's
    // random words.
    static uint64_t draw_embargo_seconds(double mean_seconds);
    // now - then in seconds, 0 when then lies after now: a clock stepped back
    // must not make a fresh transaction look ancient.
    static uint64_t elapsed_seconds(uint64_t now, uint64_t then);
    // The fee index's key: fee over weight, the fee itself at weight 0.
    static double fee_per_byte(const txpool_tx_meta_t &meta);

    // --- helpers of the weight limit and stuck transactions ----------------
    void reduce_txpool_weight(size_t weight);
    bool remove_stuck_transactions();

    mutable larch::critical_section m_pool_lock;
    std::unordered_map<crypto::key_image, std::unordered_set<crypto::hash>> m_key_image_spenders;
    // How many of those key images more than one pool transaction spends:
    // while none does, no two pool transactions can conflict in a template.
    size_t m_contested_key_images = 0;
    interval_timer m_stuck_check_timer;
    sorted_tx_container m_sorted_txs;
    std::atomic<uint64_t> m_change_cookie;
    std::unordered_map<crypto::hash, std::time_t> m_added_txs;
    std::time_t m_added_txs_since;
    std::multimap<std::time_t, removed_tx_info> m_removed_txs;
    std::time_t m_removed_txs_since;
    std::unordered_set<crypto::hash> m_expired_txs;
    Blockchain &m_chain;
    size_t m_max_total_weight;
    size_t m_total_weight;
    bool m_template_includes_stem;
    mutable std::unordered_map<crypto::hash, input_check_entry> m_input_check_cache;
    std::unordered_map<crypto::hash, transaction> m_parsed_txs;
    std::atomic<std::time_t> m_next_relay_check;
  };
}
