// Blocks into the chain through the core: batches from peers, single blocks,
// and the blocks the node's own miner finds, which go out to peers without
// their transactions. Also the sync-step size, the coinbase sums, stopping the
// core and the thin forwarders of its miner interface.
#include "cryptonote_core/cryptonote_core.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "misc_language.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  namespace
  {
    // A blob may exceed the weight limit by this much: the limit counts the
    // block's weight, the blob carries a little framing besides.
    constexpr uint64_t block_blob_size_margin = 100;

    // Blocks below these heights sync in large steps: their hashes are
    // compiled in, so a step costs little checking.
    constexpr uint64_t mainnet_fast_sync_height = 1220516;
    constexpr uint64_t testnet_fast_sync_height = 801219;
    constexpr size_t blocks_per_step_fast = 100;
    constexpr size_t blocks_per_step = 20;
    constexpr size_t default_sync_cap = 2048;

    // "SEEDHASH_EPOCH_BLOCKS" as a signed 64-bit number: leading blanks and
    // a sign are allowed and what follows the digits is ignored; no digits,
    // or a number outside 64 bits, counts as 0.
    int64_t epoch_blocks_setting(const char *text)
    {
      if (!text)
        return 0;
      errno = 0;
      char *end = nullptr;
      const long long v = std::strtoll(text, &end, 10);
      if (end == text || errno == ERANGE)
        return 0;
      return static_cast<int64_t>(v);
    }

    // The most blocks one sync step asks for: 2048 unless the epoch setting
    // says otherwise, rounded up to a power of two.
    size_t sync_cap_from(int64_t v)
    {
      if (v <= 0)
        return default_sync_cap;
      size_t cap = 1;
      while (cap < static_cast<uint64_t>(v))
        cap <<= 1;
      return cap;
    }

    uint64_t fast_sync_height_of(network_type nettype)
    {
      switch (nettype)
      {
        case MAINNET:
          return mainnet_fast_sync_height;
        case TESTNET:
          return testnet_fast_sync_height;
        default:
          return 0;
      }
    }
  }

  block_complete_entry get_block_complete_entry(const block &b, const tx_memory_pool &pool)
  {
    const std::unordered_set<crypto::hash> distinct(b.tx_hashes.begin(), b.tx_hashes.end());
    if (distinct.size() != b.tx_hashes.size())
    {
      MERROR("Duplicate transaction hashes in block");
      throw std::runtime_error("Duplicate transaction hashes in block");
    }
    block_complete_entry entry;
    entry.pruned = false;
    entry.block = block_to_blob(b);
    entry.block_weight = 0;
    entry.txs.reserve(b.tx_hashes.size());
    for (const crypto::hash &id : b.tx_hashes)
    {
      blobdata blob;
      if (!pool.get_pool_tx_blob(id, blob, relay_category::all))
      {
        MERROR("Transaction not found in pool");
        throw std::runtime_error("Transaction not found in pool");
      }
      entry.txs.push_back(tx_blob_entry{std::move(blob), crypto::null_hash});
    }
    return entry;
  }

  bool core::prepare_handle_incoming_blocks(const std::vector<block_complete_entry> &blocks_entry,
                                            std::vector<block> &blocks)
  {
    // Released by cleanup_handle_incoming_blocks, on whichever call ends the
    // batch: here after a failure, else the caller's.
    incoming_tx_lock.lock();
    try
    {
      if (chain.prepare_handle_incoming_blocks(blocks_entry, blocks))
        return true;
    }
    catch (const std::exception &e)
    {
      MERROR("Failed prepare handle incoming blocks: " << e.what());
    }
    catch (...)
    {
      MERROR("Failed prepare handling incoming blocks");
    }
    cleanup_handle_incoming_blocks(false);
    return false;
  }

  bool core::cleanup_handle_incoming_blocks(bool force_sync)
  {
    bool success = false;
    try
    {
      success = chain.cleanup_handle_incoming_blocks(force_sync);
    }
    catch (...)
    {
    }
    incoming_tx_lock.unlock();
    return success;
  }

  bool core::handle_incoming_block(const blobdata &block_blob, const block *b, block_verification_context &bvc,
                                   pool_supplement &extra_block_txs, bool update_miner_blocktemplate)
  {
    bvc = block_verification_context{};
    try
    {
      if (!check_incoming_block_size(block_blob))
      {
        bvc.m_verification_failed = true;
        return false;
      }
      block parsed;
      if (!b)
      {
        if (!parse_and_validate_block_from_blob(block_blob, parsed))
        {
          MINFO("Failed to parse and validate new block");
          bvc.m_verification_failed = true;
          return false;
        }
        b = &parsed;
      }
      chain.add_new_block(*b, bvc, extra_block_txs);
      if (update_miner_blocktemplate && bvc.m_added_to_main_chain)
        miner.on_block_chain_update();
      return true;
    }
    catch (const std::exception &e)
    {
      MERROR("Exception at [" << "core::handle_incoming_block()" << "], what=" << e.what());
    }
    catch (...)
    {
      MERROR("Exception at [" << "core::handle_incoming_block()" << "], generic exception \"...\"");
    }
    return false;
  }

  bool core::handle_incoming_block(const blobdata &block_blob, const block *b, block_verification_context &bvc,
                                   bool update_miner_blocktemplate)
  {
    pool_supplement none_supplied;
    return handle_incoming_block(block_blob, b, bvc, none_supplied, update_miner_blocktemplate);
  }

  bool core::handle_single_incoming_block(const blobdata &block_blob, const block *b, block_verification_context &bvc,
                                          pool_supplement &extra_block_txs, bool update_miner_blocktemplate)
  {
    uint64_t size_estimate = block_blob.size();
    for (const auto &supplied : extra_block_txs.txs_by_txid)
      size_estimate += supplied.second.second.size();

    // Declared before the batch's guard, so that the batch ends (store batch
    // closed, pool released) before the intake lock goes.
    std::lock_guard<std::recursive_mutex> intake(incoming_tx_lock);
    chain.prepare_handle_single_incoming_block(size_estimate);
    const auto end_batch = larch::misc_utils::make_call_befor_die([this]() {
      try
      {
        chain.cleanup_handle_incoming_blocks(false);
      }
      catch (...)
      {
      }
    });
    return handle_incoming_block(block_blob, b, bvc, extra_block_txs, update_miner_blocktemplate);
  }

  bool core::check_incoming_block_size(const blobdata &block_blob) const
  {
    const uint64_t limit = chain.get_current_cumulative_block_weight_limit();
    if (block_blob.size() > limit + block_blob_size_margin)
    {
      MINFO("WRONG BLOCK BLOB, sanity check failed on size " << block_blob.size() << ", rejected");
      return false;
    }
    return true;
  }

  size_t core::get_block_sync_size(uint64_t height) const
  {
    // Process-wide and fixed by the first call: the network of the first
    // core that asks, and the environment as the process found it.
    static const uint64_t fast_sync_height = fast_sync_height_of(nettype);
    static const size_t cap = sync_cap_from(epoch_blocks_setting(std::getenv("SEEDHASH_EPOCH_BLOCKS")));
    static std::atomic<bool> warned{false};

    size_t res = block_sync_size;
    if (res == 0)
      res = height < fast_sync_height ? blocks_per_step_fast : blocks_per_step;
    if (res > cap)
    {
      if (!warned.exchange(true))
        MWARNING("Clamping block sync size to " << cap);
      res = cap;
    }
    return res;
  }

  bool core::handle_block_found(block &b, block_verification_context &bvc)
  {
    bvc = block_verification_context{};
    miner.pause();
    std::vector<block_complete_entry> entries;
    try
    {
      entries.push_back(get_block_complete_entry(b, pool));
    }
    catch (const std::exception &)
    {
      miner.resume();
      return false;
    }

    std::vector<block> parsed;
    if (!prepare_handle_incoming_blocks(entries, parsed))
    {
      MERROR("Block found, but failed to prepare to add");
      miner.resume();
      return false;
    }
    try
    {
      chain.add_new_block(b, bvc);
    }
    catch (...)
    {
      // A batch left open would hold the intake lock and the pool for good.
      cleanup_handle_incoming_blocks(true);
      miner.resume();
      throw;
    }
    cleanup_handle_incoming_blocks(true);
    miner.on_block_chain_update();
    miner.resume();

    if (bvc.m_verification_failed)
    {
      MERROR("mined block failed verification");
      return false;
    }
    if (bvc.m_added_to_main_chain)
    {
      NOTIFY_NEW_FLUFFY_BLOCK::request arg;
      arg.b = std::move(entries.front());
      // Peers rebuild the transactions from their own pools.
      arg.b.txs.clear();
      // The height the block made, read from the block itself: once the
      // miner runs again another thread may already have added the next.
      arg.current_blockchain_height = get_block_height(b) + 1;
      const larch::net_utils::connection_context no_peer_excluded{};
      protocol->relay_new_block(arg, no_peer_excluded);
    }
    return true;
  }

  std::pair<boost::multiprecision::uint128_t, boost::multiprecision::uint128_t>
  core::get_coinbase_tx_sum(uint64_t start_offset, size_t count)
  {
    boost::multiprecision::uint128_t emission = 0;
    boost::multiprecision::uint128_t fees = 0;
    if (count == 0)
      return {emission, fees};
    // A count that runs past the last height reads to the chain's end
    // instead of wrapping round to a range that ends before it starts.
    const uint64_t last = count - 1 > UINT64_MAX - start_offset ? UINT64_MAX : start_offset + (count - 1);
    const auto add_block_sums = [this, &emission, &fees](uint64_t, const crypto::hash &, const block &b) {
      const uint64_t coinbase = get_outs_money_amount(b.miner_tx);
      std::vector<transaction> txs;
      std::vector<crypto::hash> missed;
      chain.get_transactions(b.tx_hashes, txs, missed, true);
      uint64_t tx_fees = 0;
      for (const transaction &tx : txs)
        tx_fees += get_tx_fee_or_zero(tx);
      // A miner may take less than the fees (a partial reward): such a block
      // burns coins and emits none, it does not wrap the sum by 2^64.
      if (coinbase > tx_fees)
        emission += coinbase - tx_fees;
      fees += tx_fees;
      return true;
    };
    chain.for_blocks_range(start_offset, last, add_block_sums);
    return {emission, fees};
  }

  void core::stop()
  {
    miner.stop();
    chain.cancel();
    cancel_update_download();
  }

  void core::cancel_update_download()
  {
    tools::download_async_handle pending;
    {
      std::lock_guard<std::mutex> guard(update_lock);
      pending.swap(update_download);
    }
    if (pending)
      tools::download_cancel(pending);
  }

  bool core::get_block_template(block &b, const account_public_address &adr, difficulty_type &diffic,
                                uint64_t &height, uint64_t &expected_reward, const blobdata &ex_nonce,
                                uint64_t &seed_height, crypto::hash &seed_hash)
  {
    return chain.create_block_template(b, nullptr, adr, diffic, height, expected_reward, ex_nonce, seed_height,
                                       seed_hash, true);
  }

  bool core::get_block_template(block &b, const crypto::hash *prev_block, const account_public_address &adr,
                                difficulty_type &diffic, uint64_t &height, uint64_t &expected_reward,
                                const blobdata &ex_nonce, uint64_t &seed_height, crypto::hash &seed_hash,
                                bool include_unrelayed)
  {
    return chain.create_block_template(b, prev_block, adr, diffic, height, expected_reward, ex_nonce, seed_height,
                                       seed_hash, include_unrelayed);
  }

  bool core::update_blockchain_pruning() { return chain.update_blockchain_pruning(); }

  bool core::recalculate_difficulties()
  {
    chain.recalculate_difficulties();
    return true;
  }
}
