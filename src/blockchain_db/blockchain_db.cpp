/*
 * Breaks blocks and transactions down into the write calls of a concrete store, and rebuilds them
 * from stored blobs when they are read or popped. Adding a block writes its transactions, then the
 * block record, then the hard fork state; popping removes the record first and then the
 * transactions from last to first. Alongside this are the mapping between a pool transaction's
 * relay method and its flags, a batch holder whose commit and abort log exceptions instead of
 * passing them on, the timing counters, and the factory for the LMDB store.
 */
#include "blockchain_db/blockchain_db.h"
#include "blockchain_db/lmdb/db_lmdb.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "common/command_line.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/hardfork.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "ringct/rctCommitments.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain.db"

namespace cryptonote
{
  namespace
  {
    // With no option given, the value is fast mode with an asynchronous sync counted in bytes,
    // every 250000000 of them.
    const command_line::arg_descriptor<std::string> arg_db_sync_mode = {
        "db-sync-mode",
        "Specify sync option, using format "
        "[safe|fast|fastest]:[sync|async]:[<nblocks_per_sync>[blocks]|<nbytes_per_sync>[bytes]].",
        "fast:async:250000000bytes", false};
    const command_line::arg_descriptor<bool> arg_db_salvage = {
        "db-salvage", "Try to salvage a blockchain database if it seems corrupted", false, false};

    // The counters add whole milliseconds: both readings are truncated
    // before they are subtracted.
    uint64_t monotonic_ms()
    {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    }

    // The main network's genesis block id: the only chain whose stores
    // could miss spent key images that fixup puts back.
    const char fixup_genesis_id[] = "418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3";
    // Key images missing from stores of that chain above the given heights:
    // 511 above the first, 13 above the second. Their values are not in this
    // tree, so both lists are empty and fixup adds none; it still runs its
    // (empty) batch there.
    const char *const fixup_images_1[] = {nullptr};
    constexpr size_t fixup_images_1_count = 0;
    constexpr uint64_t fixup_height_1 = 202612;
    const char *const fixup_images_2[] = {nullptr};
    constexpr size_t fixup_images_2_count = 0;
    constexpr uint64_t fixup_height_2 = 685498;

    std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }
  }

  uint64_t BlockchainDB::add_block(const std::pair<block, blobdata> &blck, size_t block_weight,
                                   uint64_t long_term_block_weight, const difficulty_type &cumulative_difficulty,
                                   const uint64_t &coins_generated,
                                   const std::vector<std::pair<transaction, blobdata>> &txs)
  {
    const block &blk = blck.first;
    // The loop below pairs transactions with hashes by index, and only the counts are compared
    // here. The caller must pass txs in the order of blk.tx_hashes, because each hash is stored as
    // given and not recomputed.
    if (blk.tx_hashes.size() != txs.size())
      throw std::runtime_error("Inconsistent tx/hashes sizes");

    uint64_t started = monotonic_ms();
    const crypto::hash blk_hash = get_block_hash_value(blk);
    time_blk_hash += monotonic_ms() - started;

    // Read before anything is written, so it is the height the new block will have; the hard fork
    // state and the caller both get this value.
    const uint64_t prev_height = height();

    started = monotonic_ms();
    // The transactions go to the store as they are, beside views of their
    // bytes: no copy of any. The miner transaction's bytes are written into
    // one buffer per writing thread, which keeps its capacity from block to
    // block.
    thread_local blobdata miner_blob;
    tx_to_blob(blk.miner_tx, miner_blob);
    add_transaction(blk_hash, blk.miner_tx, blobdata_ref(miner_blob.data(), miner_blob.size()));
    // Counts the outputs stored under amount 0. All outputs of a version 2 miner transaction
    // count, whatever their clear amount, because add_transaction stores them that way; in other
    // transactions only those with amount 0 do. A version 2 miner transaction with one output plus
    // two transactions with two zero-amount outputs each gives 5.
    uint64_t num_rct_outs = blk.miner_tx.version == 2 ? blk.miner_tx.vout.size() : 0;
    for (size_t i = 0; i < txs.size(); ++i)
    {
      const blobdata &blob = txs[i].second;
      add_transaction(blk_hash, txs[i].first, blobdata_ref(blob.data(), blob.size()), &blk.tx_hashes[i]);
      for (const tx_out &out : txs[i].first.vout)
        if (out.amount == 0)
          ++num_rct_outs;
    }
    time_add_transaction += monotonic_ms() - started;

    started = monotonic_ms();
    // This overload writes the block record itself. It comes after the transactions because it
    // needs their RingCT output count.
    add_block(blk, block_weight, long_term_block_weight, cumulative_difficulty, coins_generated, num_rct_outs, blk_hash);
    time_add_block1 += monotonic_ms() - started;

    m_hardfork->add(blk, prev_height);

    // Reached only when every step above succeeded, so a block that throws is not counted, though
    // the time it spent may already be in the other counters.
    ++num_calls;
    return prev_height;
  }

  void BlockchainDB::add_transaction(const crypto::hash &blk_hash, const std::pair<transaction, blobdata_ref> &txp,
                                     const crypto::hash *tx_hash_ptr, const crypto::hash *tx_prunable_hash_ptr)
  {
    add_transaction(blk_hash, txp.first, txp.second, tx_hash_ptr, tx_prunable_hash_ptr);
  }

  // Stores one transaction: the key images it spends, then its data, then its outputs, and last
  // the list of output indices, filed under the id that the data write returned. An unsupported
  // input throws when it is met, by which time key images of earlier inputs may have been added,
  // so the caller has to discard the partial write.
  void BlockchainDB::add_transaction(const crypto::hash &blk_hash, const transaction &tx, const blobdata_ref &blob,
                                     const crypto::hash *tx_hash_ptr, const crypto::hash *tx_prunable_hash_ptr)
  {
    crypto::hash tx_hash;
    if (tx_hash_ptr)
      tx_hash = *tx_hash_ptr;
    else
    {
      tx_hash = get_transaction_hash(tx);
      MTRACE("null tx_hash_ptr - needed to compute: " << tx_hash);
    }
    // Version 1 transactions keep this all-zero value. For later versions the hash is computed
    // from the blob unless the caller supplies it.
    crypto::hash tx_prunable_hash{};
    if (tx.version >= 2)
      tx_prunable_hash = tx_prunable_hash_ptr ? *tx_prunable_hash_ptr : get_transaction_prunable_hash(tx, &blob);

    bool miner_tx = false;
    for (const txin_v &in : tx.vin)
    {
      if (const txin_to_key *key = boost::get<txin_to_key>(&in))
        add_spent_key(key->k_image);
      else if (boost::get<txin_gen>(&in))
        miner_tx = true;
      else
      {
        MINFO("Unsupported input type, aborting transaction addition");
        throw std::runtime_error("Unexpected input type, aborting");
      }
    }

    const uint64_t tx_id = add_transaction_data_of(blk_hash, tx, blob, tx_hash, tx_prunable_hash);

    // A version 2 miner transaction's outputs are stored as RingCT outputs
    // of amount 0, committed to their clear amount with mask 1, so that they
    // can be ring members of RingCT spends.
    thread_local std::vector<uint64_t> amount_output_indices;
    // The vector is kept per thread between calls, so it is resized and cleared for each
    // transaction; one without outputs ends up with an empty list.
    amount_output_indices.assign(tx.vout.size(), 0);
    for (size_t i = 0; i < tx.vout.size(); ++i)
    {
      if (miner_tx && tx.version == 2)
      {
        tx_out out = tx.vout[i];
        // The commitment must be taken before the amount is zeroed on the next line, or it would
        // commit to 0. The work is done on a copy because the transaction itself must keep its
        // clear amounts.
        const rct::key commitment = rct::zeroCommit(out.amount);
        out.amount = 0;
        amount_output_indices[i] = add_output(tx_hash, out, i, tx.unlock_time, &commitment);
      }
      else
        amount_output_indices[i] = add_output(tx_hash, tx.vout[i], i, tx.unlock_time,
                                              tx.version > 1 ? &tx.rct_signatures.outPk[i].mask : nullptr);
    }
    // Entry i belongs to output i of the transaction, so the order of tx.vout must be kept.
    add_tx_amount_output_indices(tx_id, amount_output_indices);
  }

  // Removes the top block and returns it with its transactions. They are appended to txs, which is
  // not cleared, in reverse block order: hashes A, B, C come back as C, B, A.
  void BlockchainDB::pop_block(block &blk, std::vector<transaction> &txs)
  {
    blk = get_top_block();
    remove_block();
    for (auto it = blk.tx_hashes.rbegin(); it != blk.tx_hashes.rend(); ++it)
    {
      transaction tx;
      // Each transaction must be read before it is removed. If the full form is absent the pruned
      // one is returned, so a caller may get transactions without their prunable part.
      if (!get_tx(*it, tx) && !get_pruned_tx(*it, tx))
        throw DB_ERROR("Failed to get pruned or unpruned transaction from the db");
      txs.push_back(std::move(tx));
      remove_transaction(*it);
    }
    // The miner transaction is not listed in tx_hashes. It was added first, so it is removed last,
    // and callers find it in blk.miner_tx and not in txs.
    remove_transaction(get_transaction_hash(blk.miner_tx));
  }

  void BlockchainDB::pop_block()
  {
    block blk;
    std::vector<transaction> txs;
    pop_block(blk, txs);
  }

  // Undoes add_transaction for one hash. The pruned form is enough because it still carries the
  // inputs, so this works whether or not the prunable part is stored. An unknown hash throws
  // TX_DNE before anything is removed.
  void BlockchainDB::remove_transaction(const crypto::hash &tx_hash)
  {
    const transaction tx = get_pruned_tx(tx_hash);
    for (const txin_v &in : tx.vin)
      if (const txin_to_key *key = boost::get<txin_to_key>(&in))
        remove_spent_key(key->k_image);
    remove_transaction_data(tx_hash, tx);
  }

  // Returns false only when the store has no blob for the hash. A blob that is there but does not
  // parse means damaged data and throws, so the two cases cannot be confused.
  bool BlockchainDB::get_tx(const crypto::hash &h, transaction &tx) const
  {
    blobdata blob;
    if (!get_tx_blob(h, blob))
      return false;
    if (!parse_and_validate_tx_from_blob(blobdata_ref(blob.data(), blob.size()), tx))
      throw DB_ERROR("Failed to parse transaction from blob retrieved from the db");
    return true;
  }

  // Same contract as get_tx, but only the base of the transaction is parsed; the prunable data is
  // not filled in.
  bool BlockchainDB::get_pruned_tx(const crypto::hash &h, transaction &tx) const
  {
    blobdata blob;
    if (!get_pruned_tx_blob(h, blob))
      return false;
    if (!parse_and_validate_tx_base_from_blob(blobdata_ref(blob.data(), blob.size()), tx))
      throw DB_ERROR("Failed to parse transaction base from blob retrieved from the db");
    return true;
  }

  // For callers that expect the transaction to exist: absence becomes TX_DNE, while a blob that
  // does not parse still surfaces as DB_ERROR.
  transaction BlockchainDB::get_tx(const crypto::hash &h) const
  {
    transaction tx;
    if (!get_tx(h, tx))
      throw TX_DNE("tx with hash " + hex_of(h) + " not found in db");
    return tx;
  }

  transaction BlockchainDB::get_pruned_tx(const crypto::hash &h) const
  {
    transaction tx;
    if (!get_pruned_tx(h, tx))
      throw TX_DNE("pruned tx with hash " + hex_of(h) + " not found in db");
    return tx;
  }

  block BlockchainDB::get_block(const crypto::hash &h) const
  {
    const blobdata blob = get_block_blob(h);
    block b;
    if (!parse_and_validate_block_from_blob(blobdata_ref(blob.data(), blob.size()), b))
      throw DB_ERROR("Failed to parse block from blob retrieved from the db");
    return b;
  }

  block BlockchainDB::get_block_from_height(const uint64_t &height) const
  {
    const blobdata blob = get_block_blob_from_height(height);
    block b;
    if (!parse_and_validate_block_from_blob(blobdata_ref(blob.data(), blob.size()), b))
      throw DB_ERROR("Failed to parse block from blob retrieved from the db");
    return b;
  }

  uint64_t BlockchainDB::get_output_key_and_height(const larch::span<const uint64_t> &amounts,
                                                   const std::vector<uint64_t> &offsets,
                                                   std::vector<output_data_t> &outputs) const
  {
    // One read guard covers both calls, so that the height belongs to the same view of the chain
    // as the outputs. The cast is needed because the guard takes a non-const pointer.
    db_rtxn_guard guard(const_cast<BlockchainDB *>(this));
    get_output_key(amounts, offsets, outputs, false);
    return height();
  }

  // Runs the repairs as one batch, which is either stopped normally or aborted with the exception
  // passed on to the caller. A read-only database is left as it is.
  void BlockchainDB::fixup()
  {
    if (is_read_only())
    {
      MINFO("Database is opened read only - skipping fixup check");
      return;
    }
    // Batch mode has to be on before a batch is started.
    set_batch_transactions(true);
    batch_start(0, 0);
    try
    {
      fixup_missing_spent_keys();
    }
    catch (...)
    {
      // The batch would otherwise stay open and hold every later writer.
      batch_abort();
      throw;
    }
    batch_stop();
  }

  void BlockchainDB::fixup_missing_spent_keys()
  {
    crypto::hash genesis_id;
    // The array size includes the terminating zero, which is not a hex digit, hence the minus 1.
    larch::from_hex::to_buffer(larch::as_mut_byte_span(genesis_id),
                               larch::span<const char>(fixup_genesis_id, sizeof(fixup_genesis_id) - 1));
    if (get_block_hash_from_height(0) == genesis_id)
    {
      const auto add_missing = [this](const char *const *images, size_t count) {
        for (size_t i = 0; i < count; ++i)
        {
          crypto::key_image ki;
          // Reads exactly 64 characters, the hex form of a 32-byte key image, so every list entry
          // must have that length.
          larch::from_hex::to_buffer(larch::as_mut_byte_span(ki), larch::span<const char>(images[i], 64));
          // Images already present are skipped, which lets fixup run again on the same store.
          if (!has_key_image(ki))
          {
            MINFO("Fixup: adding missing spent key " << ki);
            add_spent_key(ki);
          }
        }
      };
      // The two limits are tested independently and strictly: a store at height 300000 goes
      // through the first list only, one at 700000 through both, and one at exactly 202612 through
      // neither.
      if (height() > fixup_height_1)
        add_missing(fixup_images_1, fixup_images_1_count);
      if (height() > fixup_height_2)
        add_missing(fixup_images_2, fixup_images_2_count);
    }
  }

  // Local, forward and stem transactions are relayable but not broadcasted, so a query for the
  // broadcasted category leaves them out. A category outside the listed values matches nothing.
  bool matches_category(relay_method method, relay_category category) noexcept
  {
    switch (category)
    {
    case relay_category::broadcasted:
      return method == relay_method::fluff || method == relay_method::block;
    case relay_category::relayable:
      return method != relay_method::none;
    case relay_category::broadcasted_or_none:
      return method == relay_method::fluff || method == relay_method::block || method == relay_method::none;
    case relay_category::all:
      return true;
    }
    return false;
  }

  // Clears every flag before setting at most one, since get_relay_method reads a combination of
  // flags as fluff. Fluff itself is the state with no flag set.
  void txpool_tx_meta_t::set_relay_method(relay_method method) noexcept
  {
    kept_by_block = 0;
    do_not_relay = 0;
    is_local = 0;
    is_stem = 0;
    is_forwarding = 0;
    switch (method)
    {
    case relay_method::none:
      do_not_relay = 1;
      break;
    case relay_method::local:
      is_local = 1;
      break;
    case relay_method::forward:
      is_forwarding = 1;
      break;
    case relay_method::stem:
      is_stem = 1;
      break;
    case relay_method::fluff:
      break;
    case relay_method::block:
      kept_by_block = 1;
      break;
    }
  }

  relay_method txpool_tx_meta_t::get_relay_method() const noexcept
  {
    // Exactly one flag names a method; none, or several, read as fluff. The
    // bytes are added as stored, so a byte other than 0 or 1 lands outside
    // the single-flag entries too.
    static const relay_method by_code[16] = {
        relay_method::block, relay_method::none,  relay_method::fluff, relay_method::local,
        relay_method::fluff, relay_method::fluff, relay_method::fluff, relay_method::forward,
        relay_method::fluff, relay_method::fluff, relay_method::fluff, relay_method::fluff,
        relay_method::fluff, relay_method::fluff, relay_method::fluff, relay_method::stem};
    // Each flag has its own weight, and subtracting 1 makes the sum a table index: local alone
    // gives 4 - 1 = 3, stem alone 16 - 1 = 15. With no flag the result is -1, which wraps to 255
    // and is caught by the range test below. Two flags such as kept_by_block and do_not_relay give
    // 2, a fluff entry.
    const uint8_t code = static_cast<uint8_t>(kept_by_block + 2 * do_not_relay + 4 * is_local + 8 * is_forwarding +
                                              16 * is_stem - 1);
    return code > 15 ? relay_method::fluff : by_code[code];
  }

  // Only ever moves to a method with a higher numeric value, so the order of the relay_method
  // enumerators is part of the logic and must not be changed freely. An equal or lower method
  // leaves the flags alone and returns false.
  bool txpool_tx_meta_t::upgrade_relay_method(relay_method method) noexcept
  {
    if (static_cast<uint8_t>(get_relay_method()) < static_cast<uint8_t>(method))
    {
      set_relay_method(method);
      return true;
    }
    return false;
  }

  void BlockchainDB::init_options(boost::program_options::options_description &desc)
  {
    command_line::add_arg(desc, arg_db_sync_mode);
    command_line::add_arg(desc, arg_db_salvage);
  }

  void BlockchainDB::reset_stats()
  {
    num_calls = 0;
    time_blk_hash = 0;
    time_add_block1 = 0;
    time_add_transaction = 0;
    time_tx_exists = 0;
    time_commit1 = 0;
  }

  void BlockchainDB::show_stats()
  {
    // Leaves early so that the text is not built when it would not be logged.
    if (!el::ext::Loggers::allowed(el::Level::Info, CORVAN_DEFAULT_LOG_CATEGORY))
      return;
    const std::string stars(33, '*');
    std::ostringstream s;
    s << "\n"
      << stars << "\n"
      << "num_calls: " << num_calls << "\n"
      << "time_blk_hash: " << time_blk_hash << "ms\n"
      << "time_tx_exists: " << time_tx_exists << "ms\n"
      << "time_add_block1: " << time_add_block1 << "ms\n"
      << "time_add_transaction: " << time_add_transaction << "ms\n"
      << "time_commit1: " << time_commit1 << "ms\n"
      << stars << "\n";
    MINFO(s.str());
  }

  // False can mean that the transaction is in another category, that it has no metadata, or that
  // the lookup threw; only the last two are logged. Callers cannot tell them apart from the
  // result.
  bool BlockchainDB::txpool_tx_matches_category(const crypto::hash &tx_hash, relay_category category)
  {
    try
    {
      txpool_tx_meta_t meta{};
      if (!get_txpool_tx_meta(tx_hash, meta))
      {
        MERROR("Failed to get tx meta from txpool");
        return false;
      }
      return matches_category(meta.get_relay_method(), category);
    }
    catch (const std::exception &e)
    {
      MERROR("Failed to get tx meta from txpool: " << e.what());
    }
    return false;
  }

  LockedTXN::LockedTXN(BlockchainDB &db) : db(db)
  {
    // The result decides whether this object has a batch to finish: when it is false, commit and
    // abort do nothing.
    batch = db.batch_start();
    active = true;
  }

  void LockedTXN::commit()
  {
    try
    {
      if (batch && active)
      {
        db.batch_stop();
        // Cleared only after the stop has succeeded. If batch_stop throws, the object stays active
        // and a later abort can still act; after a success, further calls to commit or abort have
        // no effect. The caller is not told of a failure, which is only logged.
        active = false;
      }
    }
    catch (const std::exception &e)
    {
      MCWARNING("serialization", "LockedTXN::commit filtering exception: " << e.what());
    }
  }

  // Drops the batch under the same rules as commit: it acts at most once successfully, and
  // exceptions derived from std::exception end in the log.
  void LockedTXN::abort()
  {
    try
    {
      if (batch && active)
      {
        db.batch_abort();
        active = false;
      }
    }
    catch (const std::exception &e)
    {
      MCWARNING("serialization", "LockedTXN::abort filtering exception: " << e.what());
    }
  }

  // The caller owns the returned object and has to delete it.
  BlockchainDB *new_db() { return new BlockchainLMDB(true); }
}
