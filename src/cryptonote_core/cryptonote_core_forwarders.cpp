// The core's small operations: each hands its call to the chain, the store,
// the pool or the miner, which lock themselves, so none takes a core lock.
#include "cryptonote_core/cryptonote_core.h"

#include "rpc/pool_records.h"

namespace cryptonote
{
  // --- The chain, the store and the hard forks.

  bool core::get_chain_top(uint64_t &height, crypto::hash &top_id) const
  {
    // The id and the height come out of one call to the chain. Asking for them in two calls would
    // let another thread add a block in between, and the id of one block could then be paired with
    // the height of another.
    top_id = chain.get_tail_id(height);
    return true;
  }

  crypto::hash core::get_tail_id() const { return chain.get_tail_id(); }

  bool core::get_blocks(uint64_t start_offset, size_t count, std::vector<std::pair<blobdata, block>> &blocks,
                        std::vector<blobdata> &txs) const
  {
    return chain.get_blocks(start_offset, count, blocks, txs);
  }

  bool core::get_blocks(uint64_t start_offset, size_t count, std::vector<std::pair<blobdata, block>> &blocks) const
  {
    return chain.get_blocks(start_offset, count, blocks);
  }

  // Blocks without their blobs, appended to whatever the caller's vector already holds; it is not
  // cleared first. The chain hands out blob and block together, so the pairs are fetched into a
  // local vector and only the parsed halves are kept.
  bool core::get_blocks(uint64_t start_offset, size_t count, std::vector<block> &blocks) const
  {
    std::vector<std::pair<blobdata, block>> pairs;
    // Returning here leaves the caller's vector exactly as it was, since nothing is appended until
    // the whole range has been fetched.
    if (!chain.get_blocks(start_offset, count, pairs))
      return false;
    // Room for the old contents as well as the new: with 3 blocks already in the vector and 10
    // fetched, this reserves 13. Reserving only pairs.size() could force a reallocation during the
    // loop.
    blocks.reserve(blocks.size() + pairs.size());
    // The reference must stay non-const: std::move on a member of a const pair would quietly copy
    // each block instead of moving it. The pairs are local, so emptying them harms nobody.
    for (std::pair<blobdata, block> &p : pairs)
      blocks.push_back(std::move(p.second));
    return true;
  }

  bool core::get_transactions_blobs(const std::vector<crypto::hash> &txs_ids, std::vector<blobdata> &txs,
                                    std::vector<crypto::hash> &missed_txs, bool pruned) const
  {
    return chain.get_transactions_blobs(txs_ids, txs, missed_txs, pruned);
  }

  bool core::get_split_transactions_blobs(
      const std::vector<crypto::hash> &txs_ids,
      std::vector<std::tuple<crypto::hash, blobdata, crypto::hash, blobdata>> &txs,
      std::vector<crypto::hash> &missed_txs) const
  {
    return chain.get_split_transactions_blobs(txs_ids, txs, missed_txs);
  }

  bool core::get_transactions(const std::vector<crypto::hash> &txs_ids, std::vector<transaction> &txs,
                              std::vector<crypto::hash> &missed_txs, bool pruned) const
  {
    return chain.get_transactions(txs_ids, txs, missed_txs, pruned);
  }

  bool core::get_alternative_blocks(std::vector<block> &blocks) const { return chain.get_alternative_blocks(blocks); }

  size_t core::get_alternative_blocks_count() const { return chain.get_alternative_blocks_count(); }

  bool core::reset_and_set_genesis_block(const block &b) { return chain.reset_and_set_genesis_block(b); }

  // Looks at the chain only. A key image used by a transaction still waiting in the pool is
  // answered by key_images_spent_in_pool, so a caller that wants both has to ask both.
  bool core::key_image_spent(const crypto::key_image &key_im) const { return chain.have_tx_keyimg_as_spent(key_im); }

  // One answer for each key image, in the order given: spent[i] belongs to key_im[i], and a
  // repeated image gets a repeated answer. An empty list gives an empty result. The return value
  // is true whatever the answers are, so callers must read the vector. No core lock spans the
  // loop, so a block added by another thread midway may show in the later answers and not in the
  // earlier ones.
  bool core::key_images_spent(const std::vector<crypto::key_image> &key_im, std::vector<bool> &spent) const
  {
    // The answers are matched by position, so entries left from an earlier call would shift every
    // new one.
    spent.clear();
    spent.reserve(key_im.size());
    for (const crypto::key_image &ki : key_im)
      spent.push_back(chain.have_tx_keyimg_as_spent(ki));
    return true;
  }

  size_t core::get_total_transactions() const { return chain.get_total_transactions(); }

  bool core::get_miner_data(uint8_t &major_version, uint64_t &height, crypto::hash &prev_id, crypto::hash &seed_hash,
                            difficulty_type &difficulty, uint64_t &median_weight, uint64_t &already_generated_coins,
                            std::vector<tx_block_template_backlog_entry> &tx_backlog)
  {
    return chain.get_miner_data(major_version, height, prev_id, seed_hash, difficulty, median_weight,
                                already_generated_coins, tx_backlog);
  }

  bool core::find_blockchain_supplement(const std::list<crypto::hash> &qblock_ids, bool clip_pruned,
                                        NOTIFY_RESPONSE_CHAIN_ENTRY::request &resp) const
  {
    return chain.find_blockchain_supplement(qblock_ids, clip_pruned, resp);
  }

  // The limits and flags reach the chain unchanged. Nothing is clamped and no default is filled in
  // here, so a caller that must bound the size of the reply has to choose max_block_count and
  // max_tx_count itself.
  bool core::find_blockchain_supplement(uint64_t req_start_block, const std::list<crypto::hash> &qblock_ids,
                                        Blockchain::block_supplement &blocks, uint64_t &total_height,
                                        uint64_t &start_height, bool pruned, bool get_miner_tx_hash,
                                        size_t max_block_count, size_t max_tx_count) const
  {
    return chain.find_blockchain_supplement(req_start_block, qblock_ids, blocks, total_height, start_height, pruned,
                                            get_miner_tx_hash, max_block_count, max_tx_count);
  }

  bool core::get_outs(const COMMAND_RPC_GET_OUTPUTS_BIN::request &req,
                      COMMAND_RPC_GET_OUTPUTS_BIN::response &res) const
  {
    return chain.get_outs(req, res);
  }

  bool core::get_output_distribution(uint64_t amount, uint64_t from_height, uint64_t to_height,
                                     uint64_t &start_height, std::vector<uint64_t> &distribution,
                                     uint64_t &base) const
  {
    return chain.get_output_distribution(amount, from_height, to_height, start_height, distribution, base);
  }

  bool core::get_tx_outputs_gindexs(const crypto::hash &tx_id, std::vector<uint64_t> &indexs) const
  {
    return chain.get_tx_outputs_gindexs(tx_id, indexs);
  }

  bool core::get_tx_outputs_gindexs(const crypto::hash &tx_id, size_t n_txes,
                                    std::vector<std::vector<uint64_t>> &indexs) const
  {
    return chain.get_tx_outputs_gindexs(tx_id, n_txes, indexs);
  }

  void core::safesyncmode(bool onoff) { chain.safesyncmode(onoff); }

  // The bare step of adding a block. It skips what the intake methods put around it: the blob size
  // check and the miner's template update in handle_incoming_block, and the intake lock with its
  // prepare and cleanup in handle_single_incoming_block. A caller that needs any of these must go
  // through those methods or do the work itself.
  bool core::add_new_block(const block &b, block_verification_context &bvc, pool_supplement &extra_block_txs)
  {
    return chain.add_new_block(b, bvc, extra_block_txs);
  }

  difficulty_type core::get_block_cumulative_difficulty(uint64_t height) const
  {
    // Read straight from the store instead of through a method of the chain, as
    // get_blockchain_pruning_seed does too.
    return chain.get_db().get_block_cumulative_difficulty(height);
  }

  bool core::have_block_unlocked(const crypto::hash &id, int *where) const
  {
    return chain.have_block_unlocked(id, where);
  }

  bool core::have_block(const crypto::hash &id, int *where) const { return chain.have_block(id, where); }

  bool core::get_short_chain_history(std::list<crypto::hash> &ids) const
  {
    // The chain's call takes a height besides the list. This interface has no parameter for it, so
    // the local is dropped on return and only the ids reach the caller.
    uint64_t height = 0;
    return chain.get_short_chain_history(ids, height);
  }

  bool core::handle_get_objects(const NOTIFY_REQUEST_GET_OBJECTS::request &arg,
                                NOTIFY_RESPONSE_GET_OBJECTS::request &rsp)
  {
    return chain.handle_get_objects(arg, rsp);
  }

  crypto::hash core::get_block_id_by_height(uint64_t height) const { return chain.get_block_id_by_height(height); }

  bool core::get_block_by_hash(const crypto::hash &h, block &blk, bool *orphan) const
  {
    return chain.get_block_by_hash(h, blk, orphan);
  }

  void core::flush_invalid_blocks() { chain.flush_invalid_blocks(); }

  bool core::check_blockchain_pruning() { return chain.check_blockchain_pruning(); }

  uint64_t core::prevalidate_block_hashes(uint64_t height, const std::vector<crypto::hash> &hashes,
                                          const std::vector<uint64_t> &weights)
  {
    return chain.prevalidate_block_hashes(height, hashes, weights);
  }

  uint32_t core::get_blockchain_pruning_seed() const { return chain.get_db().get_blockchain_pruning_seed(); }

  bool core::prune_blockchain(uint32_t pruning_seed) { return chain.prune_blockchain(pruning_seed); }

  bool core::is_within_compiled_block_hash_area(uint64_t height) const
  {
    return chain.is_within_compiled_block_hash_area(height);
  }

  bool core::has_block_weights(uint64_t height, uint64_t nblocks) const
  {
    return chain.has_block_weights(height, nblocks);
  }

  uint8_t core::get_ideal_hard_fork_version() const { return chain.get_ideal_hard_fork_version(); }

  uint8_t core::get_ideal_hard_fork_version(uint64_t height) const
  {
    return chain.get_ideal_hard_fork_version(height);
  }

  uint8_t core::get_hard_fork_version(uint64_t height) const { return chain.get_hard_fork_version(height); }

  uint64_t core::get_earliest_ideal_height_for_version(uint8_t version) const
  {
    return chain.get_earliest_ideal_height_for_version(version);
  }

  // --- Checkpoints.

  const checkpoints &core::checkpoint_set() const { return chain.get_checkpoints(); }

  // The set is handed on as an rvalue, so the caller should not count on its contents after this
  // call. It replaces the chain's set; to extend the present one, copy it from checkpoint_set, add
  // to the copy and pass that in.
  void core::replace_checkpoints(checkpoints &&points) { chain.replace_checkpoints(std::move(points)); }

  // Only remembers the path. No file is opened here, so a wrong path goes unnoticed at this point
  // and the chain's checkpoints stay as they are.
  void core::set_checkpoints_path(const std::string &path) { checkpoints_path = path; }

  void core::set_enforce_dns_checkpoints(bool enforce_dns) { chain.set_enforce_dns_checkpoints(enforce_dns); }

  // --- The pool.

  bool core::get_pool_backlog(std::vector<tx_backlog_entry> &backlog, bool include_sensitive) const
  {
    // The true below says only that the pool was asked, not that it held anything: an empty
    // backlog returns true as well. The same goes for get_pool_transactions,
    // get_pool_transaction_hashes and get_pool_transaction_stats.
    pool.get_transaction_backlog(backlog, include_sensitive);
    return true;
  }

  // The pool's counterpart of key_images_spent. Here the return value is the pool's own, so it has
  // to be checked before the answers are used, whereas key_images_spent returns true every time.
  bool core::key_images_spent_in_pool(const std::vector<crypto::key_image> &key_im, std::vector<bool> &spent) const
  {
    // Cleared before the pool is asked, so that answers from an earlier call cannot be taken for
    // new ones, even if the pool reports failure.
    spent.clear();
    return pool.check_key_images_in_pool(key_im, spent);
  }

  size_t core::get_pool_tx_count(bool include_sensitive) const { return pool.get_pool_tx_count(include_sensitive); }

  bool core::get_pool_transactions_details(const std::vector<crypto::hash> &txids,
                                           std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> &txs,
                                           bool include_sensitive) const
  {
    return pool.get_transactions_details(txids, txs, include_sensitive);
  }

  bool core::get_pool_transactions(std::vector<transaction> &txs, bool include_sensitive) const
  {
    pool.get_transactions(txs, include_sensitive);
    return true;
  }

  bool core::get_pool_transaction_hashes(std::vector<crypto::hash> &txs, bool include_sensitive) const
  {
    pool.get_transaction_hashes(txs, include_sensitive);
    return true;
  }

  bool core::get_pool_info(std::time_t start_time, bool include_sensitive, size_t max_tx_count,
                           std::vector<std::pair<crypto::hash, tx_memory_pool::tx_details>> &added_txs,
                           std::vector<crypto::hash> &remaining_added_txids, std::vector<crypto::hash> &removed_txs,
                           bool &incremental) const
  {
    return pool.get_pool_info(start_time, include_sensitive, max_tx_count, added_txs, remaining_added_txids,
                              removed_txs, incremental);
  }

  bool core::get_pool_transaction_stats(txpool_stats &stats, bool include_sensitive) const
  {
    pool.get_transaction_stats(stats, include_sensitive);
    return true;
  }

  bool core::get_pool_transaction(const crypto::hash &id, blobdata &tx_blob, relay_category tx_category) const
  {
    return pool.get_pool_tx_blob(id, tx_blob, tx_category);
  }

  bool core::pool_has_tx(const crypto::hash &txid) const
  {
    // The category is fixed here, while get_pool_transaction lets its caller choose and
    // get_block_complete_entry asks under relay_category::all. The answers may therefore differ
    // for the same id, and false here does not prove that the pool lacks the transaction.
    return pool.have_tx(txid, relay_category::broadcasted_or_none);
  }

  bool core::get_pool_transactions_and_spent_keys_info(std::vector<tx_info> &tx_infos,
                                                       std::vector<spent_key_image_info> &key_image_infos,
                                                       bool include_sensitive) const
  {
    return pool.get_transactions_and_spent_keys_info(tx_infos, key_image_infos, include_sensitive);
  }

  bool core::get_pool_for_rpc(std::vector<rpc::tx_in_pool> &tx_infos,
                              std::unordered_map<crypto::key_image, std::vector<crypto::hash>> &key_image_infos,
                              bool include_sensitive) const
  {
    return pool.get_pool_for_rpc(tx_infos, key_image_infos, include_sensitive);
  }

  std::string core::print_pool(bool short_format) const { return pool.print_pool(short_format); }

  bool core::get_txpool_complement(const std::vector<crypto::hash> &hashes, std::vector<blobdata> &txes)
  {
    return pool.get_complement(hashes, txes);
  }

  // --- The miner.

  void core::pause_mining() { miner.pause(); }

  // The other half of pause_mining. Whoever pauses must resume on every way out, failures
  // included, as handle_block_found does even before it rethrows; otherwise the miner is left
  // paused.
  void core::resume_mining() { miner.resume(); }

  void core::on_synchronized() { miner.on_synchronized(); }

  // Makes the same miner call that handle_incoming_block makes once a block has joined the main
  // chain, for callers that need it at another time. The result is true in every case and tells
  // nothing about the new template.
  bool core::refresh_miner_template()
  {
    miner.on_block_chain_update();
    return true;
  }

  // --- What the network layer keeps here.

  bool core::keeps_downloaded_blocks() const { return keep_downloaded_blocks; }

  // Works in one direction: it clears the flag that keeps_downloaded_blocks reports, and calling
  // it again changes nothing.
  void core::drop_downloaded_blocks() { keep_downloaded_blocks = false; }

  void core::set_drop_download_height(uint64_t height) { drop_download_height = height; }

  // A height of 0 means that no limit is set, so the answer is true without asking the chain.
  // Otherwise the limit itself still counts as below: with 1000 set, a chain height of 1000 gives
  // true and 1001 gives false. The chain is asked afresh each time, so the answer can change as
  // blocks arrive.
  bool core::below_drop_download_height() const
  {
    return drop_download_height == 0 || chain.get_current_blockchain_height() <= drop_download_height;
  }

  // Stores the value as given, with no comparison against the chain's height or the previous
  // target. The target can therefore go down as well as up, and may lie below the height already
  // reached.
  void core::set_target_blockchain_height(uint64_t target_blockchain_height)
  {
    target_height = target_blockchain_height;
  }

  uint64_t core::get_target_blockchain_height() const { return target_height; }

  std::time_t core::get_start_time() const { return start_time; }
}
