// Bodies for the chain-store operations a test store does not provide: each
// throws, so a test that reaches one by mistake fails loudly instead of
// reading made-up data. record_operations<Base> covers the record readers and
// writers, pool_and_statistics<Base> the pool, alternative blocks, pruning and
// output statistics, store_operations<Base> the environment, file and
// transaction operations that an engine provides.
#pragma once

#include <stdexcept>
#include <string>

#include "blockchain_db/blockchain_db.h"

namespace db_test
{
  // Raises std::logic_error with the operation's name, so a call to height() on a bare store ends
  // with "test store has no height". The [[noreturn]] mark is what lets the overrides below that
  // return bool, uint64_t or a vector leave out a return statement: the compiler knows control
  // does not come back, and without the mark it could warn about a value not returned. It is
  // inline because a header may be included in several translation units.
  [[noreturn]] inline void unbuilt(const char *name)
  {
    // The prefix is turned into a std::string first because two character pointers cannot be added
    // together.
    throw std::logic_error(std::string("test store has no ") + name);
  }

  // A layer that can be put on top of a chosen Base: it derives from its template argument and
  // inherits the constructors, so layers stack without code to join them. The override on each
  // body makes the compiler reject one whose parameters or constness no longer match the
  // declaration in Base, so a change of that interface shows up as a build error here and not as a
  // second, unrelated function.
  template <class Base>
  class pool_and_statistics : public Base
  {
  public:
    using Base::Base;
    using hash = crypto::hash;
    // Parameters have no names throughout these layers because the bodies do not read them, which
    // also avoids unused-parameter warnings. A store that needs one of these operations overrides
    // it in its own class and leaves the rest as they are.
    void add_txpool_tx(const hash &, const cryptonote::blobdata_ref &, const cryptonote::txpool_tx_meta_t &) override { unbuilt("add_txpool_tx"); }
    void update_txpool_tx(const hash &, const cryptonote::txpool_tx_meta_t &) override { unbuilt("update_txpool_tx"); }
    uint64_t get_txpool_tx_count(cryptonote::relay_category) const override { unbuilt("get_txpool_tx_count"); }
    // Throwing matters most for yes-or-no questions like this one: a default of false would read
    // as "not in the pool", and a test could pass on an answer that nobody gave.
    bool txpool_has_tx(const hash &, cryptonote::relay_category) const override { unbuilt("txpool_has_tx"); }
    void remove_txpool_tx(const hash &) override { unbuilt("remove_txpool_tx"); }
    bool get_txpool_tx_meta(const hash &, cryptonote::txpool_tx_meta_t &) const override { unbuilt("get_txpool_tx_meta"); }
    // This overload and the next share a name, so both report "get_txpool_tx_blob" and the message
    // alone does not tell which was called. A derived class that overrides one of them hides the
    // other from calls made on the derived type, unless it adds a using-declaration; calls through
    // a base reference still reach both.
    bool get_txpool_tx_blob(const hash &, cryptonote::blobdata &, cryptonote::relay_category) const override { unbuilt("get_txpool_tx_blob"); }
    cryptonote::blobdata get_txpool_tx_blob(const hash &, cryptonote::relay_category) const override { unbuilt("get_txpool_tx_blob"); }
    void prune_outputs(uint64_t) override { unbuilt("prune_outputs"); }
    bool prune_blockchain(uint32_t) override { unbuilt("prune_blockchain"); }
    bool update_pruning() override { unbuilt("update_pruning"); }
    bool check_pruning() override { unbuilt("check_pruning"); }
    void add_alt_block(const hash &, const cryptonote::alt_block_data_t &, const cryptonote::blobdata_ref &) override { unbuilt("add_alt_block"); }
    bool get_alt_block(const hash &, cryptonote::alt_block_data_t *, cryptonote::blobdata *) override { unbuilt("get_alt_block"); }
    void remove_alt_block(const hash &) override { unbuilt("remove_alt_block"); }
    // Throws instead of returning 0, since a zero count could not be told apart from a store that
    // really holds no alternative blocks.
    uint64_t get_alt_block_count() override { unbuilt("get_alt_block_count"); }
    void drop_alt_blocks() override { unbuilt("drop_alt_blocks"); }
    // The visitor is not called, not even once, before the exception. A caller that gathers
    // results through its callback therefore cannot mistake this for a pass over an empty pool.
    bool for_all_txpool_txes(std::function<bool(const hash &, const cryptonote::txpool_tx_meta_t &, const cryptonote::blobdata_ref *)>,
                             bool, cryptonote::relay_category) const override { unbuilt("for_all_txpool_txes"); }
    bool for_all_alt_blocks(std::function<bool(const hash &, const cryptonote::alt_block_data_t &, const cryptonote::blobdata_ref *)>,
                            bool) const override { unbuilt("for_all_alt_blocks"); }
    // An empty map would be a believable histogram for a chain without matching outputs, so here
    // too the call ends in an exception and not in a default value.
    std::map<uint64_t, std::tuple<uint64_t, uint64_t, uint64_t>>
    get_output_histogram(const std::vector<uint64_t> &, bool, uint64_t, uint64_t) const override { unbuilt("get_output_histogram"); }
    // The two output references at the end are left as the caller set them, because the throw
    // comes before any write.
    bool get_output_distribution(uint64_t, uint64_t, uint64_t, std::vector<uint64_t> &, uint64_t &) const override { unbuilt("get_output_distribution"); }
  };

  // Sits on top of the pool layer, so naming this class brings in both sets of bodies. The hash
  // alias is declared again here because the base depends on a template parameter, and unqualified
  // names are not looked up in such a base. As the alias is private, a store deriving from this
  // class has to write crypto::hash or declare an alias of its own.
  template <class Base>
  class record_operations : public pool_and_statistics<Base>
  {
  public:
    using pool_and_statistics<Base>::pool_and_statistics;

  private:
    using hash = crypto::hash;
    // The per-record writers are private here, yet they can still be reached and replaced: access
    // is checked against the static type of the call, so a base class that calls its own virtual
    // function arrives here, and a derived store may override a private virtual function.
    void add_block(const cryptonote::block &, size_t, uint64_t, const cryptonote::difficulty_type &, const uint64_t &,
                   uint64_t, const hash &) override { unbuilt("add_block"); }
    void remove_block() override { unbuilt("remove_block"); }
    uint64_t add_transaction_data(const hash &, const std::pair<cryptonote::transaction, cryptonote::blobdata_ref> &,
                                  const hash &, const hash &) override { unbuilt("add_transaction_data"); }
    void remove_transaction_data(const hash &, const cryptonote::transaction &) override { unbuilt("remove_transaction_data"); }
    // The const on a by-value parameter is not part of a function's type, so it has no effect on
    // whether this matches the declaration in Base. The const in a reference parameter does count
    // and has to agree.
    uint64_t add_output(const hash &, const cryptonote::tx_out &, const uint64_t &, const uint64_t,
                        const rct::key *) override { unbuilt("add_output"); }
    void add_tx_amount_output_indices(const uint64_t, const std::vector<uint64_t> &) override { unbuilt("add_tx_amount_output_indices"); }
    void add_spent_key(const crypto::key_image &) override { unbuilt("add_spent_key"); }
    void remove_spent_key(const crypto::key_image &) override { unbuilt("remove_spent_key"); }

  public:
    // The whole-block form of add_block, an overload of the private one above with the same name
    // in its message. Because it is overridden too, a call to it stops here and does not go on to
    // the per-record writers. A store that wants blocks added through this entry must supply its
    // own body.
    uint64_t add_block(const std::pair<cryptonote::block, cryptonote::blobdata> &, size_t, uint64_t,
                       const cryptonote::difficulty_type &, const uint64_t &,
                       const std::vector<std::pair<cryptonote::transaction, cryptonote::blobdata>> &) override { unbuilt("add_block"); }
    // The height pointer is not written, so a caller that catches the exception still has the
    // value it put there.
    bool block_exists(const hash &, uint64_t *) const override { unbuilt("block_exists"); }
    cryptonote::blobdata get_block_blob(const hash &) const override { unbuilt("get_block_blob"); }
    cryptonote::block get_block(const hash &) const override { unbuilt("get_block"); }
    uint64_t get_block_height(const hash &) const override { unbuilt("get_block_height"); }
    cryptonote::block_header get_block_header(const hash &) const override { unbuilt("get_block_header"); }
    cryptonote::blobdata get_block_blob_from_height(const uint64_t &) const override { unbuilt("get_block_blob_from_height"); }
    cryptonote::block get_block_from_height(const uint64_t &) const override { unbuilt("get_block_from_height"); }
    uint64_t get_block_timestamp(const uint64_t &) const override { unbuilt("get_block_timestamp"); }
    std::vector<uint64_t> get_block_cumulative_rct_outputs(const std::vector<uint64_t> &) const override { unbuilt("get_block_cumulative_rct_outputs"); }
    uint64_t get_top_block_timestamp() const override { unbuilt("get_top_block_timestamp"); }
    size_t get_block_weight(const uint64_t &) const override { unbuilt("get_block_weight"); }
    std::vector<uint64_t> get_block_weights(uint64_t, size_t) const override { unbuilt("get_block_weights"); }
    cryptonote::difficulty_type get_block_cumulative_difficulty(const uint64_t &) const override { unbuilt("get_block_cumulative_difficulty"); }
    cryptonote::difficulty_type get_block_difficulty(const uint64_t &) const override { unbuilt("get_block_difficulty"); }
    void correct_block_cumulative_difficulties(const uint64_t &, const std::vector<cryptonote::difficulty_type> &) override { unbuilt("correct_block_cumulative_difficulties"); }
    uint64_t get_block_already_generated_coins(const uint64_t &) const override { unbuilt("get_block_already_generated_coins"); }
    uint64_t get_block_long_term_weight(const uint64_t &) const override { unbuilt("get_block_long_term_weight"); }
    std::vector<uint64_t> get_long_term_block_weights(uint64_t, size_t) const override { unbuilt("get_long_term_block_weights"); }
    hash get_block_hash_from_height(const uint64_t &) const override { unbuilt("get_block_hash_from_height"); }
    std::vector<cryptonote::block> get_blocks_range(const uint64_t &, const uint64_t &) const override { unbuilt("get_blocks_range"); }
    std::vector<hash> get_hashes_range(const uint64_t &, const uint64_t &) const override { unbuilt("get_hashes_range"); }
    hash top_block_hash(uint64_t *) const override { unbuilt("top_block_hash"); }
    cryptonote::block get_top_block() const override { unbuilt("get_top_block"); }
    // Code that asks for the chain length before doing anything else stops here, which makes this
    // one of the first bodies a working test store has to replace. A return of 0 would look like
    // an empty chain.
    uint64_t height() const override { unbuilt("height"); }
    void pop_block(cryptonote::block &, std::vector<cryptonote::transaction> &) override { unbuilt("pop_block"); }
    // Overriding one tx_exists leaves the other throwing, as neither forwards to the other. A
    // store that answers lookups should cover both forms, or code that also wants the second
    // argument filled in will fail.
    bool tx_exists(const hash &) const override { unbuilt("tx_exists"); }
    bool tx_exists(const hash &, uint64_t &) const override { unbuilt("tx_exists"); }
    uint64_t get_tx_unlock_time(const hash &) const override { unbuilt("get_tx_unlock_time"); }
    // The by-value get_tx and the bool form further down are separate virtual functions with the
    // same message. The same holds for get_pruned_tx.
    cryptonote::transaction get_tx(const hash &) const override { unbuilt("get_tx"); }
    cryptonote::transaction get_pruned_tx(const hash &) const override { unbuilt("get_pruned_tx"); }
    bool get_tx(const hash &, cryptonote::transaction &) const override { unbuilt("get_tx"); }
    bool get_pruned_tx(const hash &, cryptonote::transaction &) const override { unbuilt("get_pruned_tx"); }
    bool get_tx_blob(const hash &, cryptonote::blobdata &) const override { unbuilt("get_tx_blob"); }
    bool get_pruned_tx_blob(const hash &, cryptonote::blobdata &) const override { unbuilt("get_pruned_tx_blob"); }
    bool get_pruned_tx_blobs_from(const hash &, size_t, std::vector<cryptonote::blobdata> &) const override { unbuilt("get_pruned_tx_blobs_from"); }
    bool get_blocks_from(uint64_t, size_t, size_t, size_t, size_t,
                         std::vector<std::pair<std::pair<cryptonote::blobdata, hash>,
                                               std::vector<std::pair<hash, cryptonote::blobdata>>>> &,
                         bool, bool, bool) const override { unbuilt("get_blocks_from"); }
    bool get_prunable_tx_blob(const hash &, cryptonote::blobdata &) const override { unbuilt("get_prunable_tx_blob"); }
    bool get_prunable_tx_hash(const hash &, hash &) const override { unbuilt("get_prunable_tx_hash"); }
    uint64_t get_tx_count() const override { unbuilt("get_tx_count"); }
    std::vector<cryptonote::transaction> get_tx_list(const std::vector<hash> &) const override { unbuilt("get_tx_list"); }
    uint64_t get_tx_block_height(const hash &) const override { unbuilt("get_tx_block_height"); }
    uint64_t get_num_outputs(const uint64_t &) const override { unbuilt("get_num_outputs"); }
    // Looks up one output, while the overload below that takes a span and a vector handles many.
    // The two are not connected here, so a body for the single lookup does not make the bulk one
    // work.
    cryptonote::output_data_t get_output_key(const uint64_t &, const uint64_t &, bool) const override { unbuilt("get_output_key"); }
    cryptonote::tx_out_index get_output_tx_and_index_from_global(const uint64_t &) const override { unbuilt("get_output_tx_and_index_from_global"); }
    cryptonote::tx_out_index get_output_tx_and_index(const uint64_t &, const uint64_t &) const override { unbuilt("get_output_tx_and_index"); }
    void get_output_tx_and_index(const uint64_t &, const std::vector<uint64_t> &, std::vector<cryptonote::tx_out_index> &) const override { unbuilt("get_output_tx_and_index"); }
    void get_output_key(const larch::span<const uint64_t> &, const std::vector<uint64_t> &,
                        std::vector<cryptonote::output_data_t> &, bool) const override { unbuilt("get_output_key"); }
    // Even a plain question about what the store can do throws, so a test that goes through bulk
    // index code needs an answer for this as well as the data itself.
    bool can_thread_bulk_indices() const override { unbuilt("can_thread_bulk_indices"); }
    std::vector<std::vector<uint64_t>> get_tx_amount_output_indices(const uint64_t, size_t) const override { unbuilt("get_tx_amount_output_indices"); }
    // A default of false would mean that the key image is unspent, and a double-spend test could
    // then pass without having looked at any record.
    bool has_key_image(const crypto::key_image &) const override { unbuilt("has_key_image"); }
    uint32_t get_blockchain_pruning_seed() const override { unbuilt("get_blockchain_pruning_seed"); }
    uint64_t get_max_block_size() override { unbuilt("get_max_block_size"); }
    void add_max_block_size(uint64_t) override { unbuilt("add_max_block_size"); }
    bool for_all_key_images(std::function<bool(const crypto::key_image &)>) const override { unbuilt("for_all_key_images"); }
    bool for_blocks_range(const uint64_t &, const uint64_t &,
                          std::function<bool(uint64_t, const hash &, const cryptonote::block &)>) const override { unbuilt("for_blocks_range"); }
    bool for_all_transactions(std::function<bool(const hash &, const cryptonote::transaction &)>, bool) const override { unbuilt("for_all_transactions"); }
    bool for_all_outputs(std::function<bool(uint64_t, const hash &, uint64_t, size_t)>) const override { unbuilt("for_all_outputs"); }
    bool for_all_outputs(uint64_t, const std::function<bool(uint64_t)> &) const override { unbuilt("for_all_outputs"); }
    void set_hard_fork_version(uint64_t, uint8_t) override { unbuilt("set_hard_fork_version"); }
    uint8_t get_hard_fork_version(uint64_t) const override { unbuilt("get_hard_fork_version"); }
    void check_hard_fork_info() override { unbuilt("check_hard_fork_info"); }
    void drop_hard_fork_info() override { unbuilt("drop_hard_fork_info"); }
    // Takes the place of any fixup that Base has. A test whose code path runs this step needs its
    // own body, even if that body is empty.
    void fixup() override { unbuilt("fixup"); }
  };

  // Independent of the two record layers: it derives straight from Base, so it can be used alone
  // or below them. In unbuilt_store the chain runs from record_operations through
  // pool_and_statistics and this class down to cryptonote::BlockchainDB, and a body in an upper
  // layer would win over one with the same signature below it.
  template <class Base>
  class store_operations : public Base
  {
  public:
    using Base::Base;
    void open(const std::string &, const int) override { unbuilt("open"); }
    // A derived store that closes itself in its destructor needs its own body for this.
    // Destructors are noexcept by default, so an exception leaving one ends the whole test program
    // instead of failing a single test.
    void close() override { unbuilt("close"); }
    void sync() override { unbuilt("sync"); }
    void safesyncmode(const bool) override { unbuilt("safesyncmode"); }
    void reset() override { unbuilt("reset"); }
    std::vector<std::string> get_filenames() const override { unbuilt("get_filenames"); }
    bool remove_data_file(const std::string &) const override { unbuilt("remove_data_file"); }
    std::string get_db_name() const override { unbuilt("get_db_name"); }
    // The exception comes before any lock is taken, so a caller that sees it has nothing to
    // release. The matching unlock throws as well, and a guard object calling it from a destructor
    // would terminate the program; a store that offers one should offer both.
    bool lock() override { unbuilt("lock"); }
    void unlock() override { unbuilt("unlock"); }
    void set_batch_transactions(bool) override { unbuilt("set_batch_transactions"); }
    bool is_read_only() const override { unbuilt("is_read_only"); }
    uint64_t get_database_size() const override { unbuilt("get_database_size"); }
  };

  // The base of an in-memory test store: it writes its own transaction,
  // block and fork-version bodies over these.
  using unbuilt_store = record_operations<store_operations<cryptonote::BlockchainDB>>;
}
