// Following the daemon's chain: the refresh loop, the block locator, the
// hash-only catch-up below the scan start, and the block pulls whose parsing
// runs on the compute pool one batch ahead of the scan.

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/threadpool.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/hardforks.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"
#include "memwipe.h"
#include "misc_language.h"
#include "misc_log_ex.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    using cryptonote::CORE_RPC_STATUS_OK;

    // A locator entry kept for the daemon to find the fork point once it has
    // passed the newest ones.
    constexpr size_t dense_locator_entries = 10;
    // Blocks per locator step on a first refresh from an untrusted daemon, so
    // that the locator says little about which blocks the wallet cares for.
    constexpr uint64_t untrusted_granularity = 1024;
    // Restarts of the block pulls that one refresh survives.
    constexpr uint64_t max_pull_tries = 3;
    // A fast refresh that must yield to a block limit stops after this many
    // hash pulls.
    constexpr uint64_t limited_hash_pulls = 3;
    // Fewer hashes than this mean the daemon has nothing the wallet lacks.
    constexpr size_t min_useful_hashes = 3;
    // Targets below this never skip to a checkpoint.
    constexpr uint64_t checkpoint_shortcut_min_target = 1000;
    // Batches of fewer blocks are not worth building the use tracker for.
    constexpr size_t output_tracker_min_batch = 10;

    uint64_t growth(uint64_t before, uint64_t after) { return after > before ? after - before : 0; }
  }

  void check_block_hard_fork_version(cryptonote::network_type nettype, uint8_t version, uint64_t height,
                                     bool &wallet_is_outdated, bool &daemon_is_outdated)
  {
    const cryptonote::hard_fork_row *table = cryptonote::mainnet_hard_forks;
    uint64_t entries = cryptonote::num_mainnet_hard_forks;
    if (nettype == cryptonote::TESTNET)
    {
      table = cryptonote::testnet_hard_forks;
      entries = cryptonote::num_testnet_hard_forks;
    }
    else if (nettype == cryptonote::STAGENET)
    {
      table = cryptonote::stagenet_hard_forks;
      entries = cryptonote::num_stagenet_hard_forks;
    }

    wallet_is_outdated = version > entries;
    if (wallet_is_outdated)
      return;
    // No row describes version 0: no node of any version makes such a block.
    if (version == 0)
    {
      daemon_is_outdated = true;
      return;
    }
    // Row v - 1 describes version v: a block is too old for its height when
    // the next version has started there, too new when its own has not.
    daemon_is_outdated = (version < entries && height >= table[version].height) ||
                         (version != 1 && height < table[version - 1].height);
  }

  void drop_from_short_history(std::list<crypto::hash> &short_chain_history, size_t num)
  {
    if (short_chain_history.size() <= num)
      return;
    // The genesis hash at the end always stays.
    auto last = std::prev(short_chain_history.end());
    auto first = last;
    for (size_t i = 0; i < num; ++i)
      --first;
    short_chain_history.erase(first, last);
  }

  // ------------------------------------------------------------ the locator

  void wallet2::get_short_chain_history(std::list<crypto::hash> &ids, uint64_t granularity) const
  {
    const uint64_t size = m_blockchain.size();
    const uint64_t offset = m_blockchain.offset();
    const uint64_t top = granularity ? size - (size % granularity) : size;
    if (top <= offset)
    {
      if (offset < size)
        ids.push_back(m_blockchain[offset]);
      ids.push_back(m_blockchain.genesis());
      return;
    }

    // Dense near the top, then doubling gaps, so the locator grows with the
    // logarithm of the height and the daemon still finds any recent fork.
    const uint64_t n = top - offset;
    uint64_t i = 1;
    uint64_t step = 1;
    size_t count = 0;
    while (i < n)
    {
      ids.push_back(m_blockchain[top - i]);
      if (count < dense_locator_entries)
      {
        ++i;
      }
      else
      {
        step *= 2;
        i += step;
      }
      ++count;
    }
    ids.push_back(m_blockchain[offset]);
    if (offset != 0)
      ids.push_back(m_blockchain.genesis());
  }

  // ------------------------------------------------------------ hash pulls

  void wallet2::pull_hashes(uint64_t start_height, uint64_t &blocks_start_height,
                            const std::list<crypto::hash> &short_chain_history, std::vector<crypto::hash> &hashes)
  {
    cryptonote::COMMAND_RPC_GET_HASHES_FAST::request req;
    cryptonote::COMMAND_RPC_GET_HASHES_FAST::response res;
    req.block_ids = short_chain_history;
    req.start_height = start_height;

    {
      std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      const uint64_t pre_call_credits = m_rpc_payment_state.credits;
      req.client = get_client_signature();
      const bool r = larch::net_utils::invoke_http_bin("/gethashes.bin", req, res, *m_http_client, rpc_timeout,
                                                       "POST", wallet_conversion_log_category);
      throw_on_rpc_response_error(r, {0, std::string()}, res.status, "gethashes.bin");
      WALLET_THROW_IF(res.status != CORE_RPC_STATUS_OK, error::get_hashes_error,
                      get_rpc_status(res.status));
      check_rpc_cost("/gethashes.bin", res.credits, pre_call_credits, 1 + res.m_block_ids.size() * 0.002);
    }

    blocks_start_height = res.start_height;
    hashes = std::move(res.m_block_ids);
  }

  bool wallet2::fast_refresh(uint64_t stop_height, uint64_t &blocks_start_height,
                             std::list<crypto::hash> &short_chain_history, bool force, uint64_t max_iterations)
  {
    if (stop_height >= checkpoint_shortcut_min_target && !force)
    {
      // Everything below a checkpoint is settled: the wallet may skip it
      // without ever holding its hashes.
      const uint64_t checkpoint_height = m_checkpoints.get_highest_height_below(stop_height);
      if (m_blockchain.size() <= checkpoint_height)
      {
        while (m_blockchain.size() < checkpoint_height)
          m_blockchain.push_back(crypto::null_hash);
        m_blockchain.push_back(m_checkpoints.get_hash_checkpoints().at(checkpoint_height));
        m_blockchain.trim(checkpoint_height);
        short_chain_history.clear();
        get_short_chain_history(short_chain_history, 1);
      }
    }

    uint64_t current = m_blockchain.size();
    uint64_t iterations = 0;
    while (true)
    {
      if (!m_run.load(std::memory_order_relaxed) || current >= stop_height)
        return true;
      if (max_iterations != 0 && iterations >= max_iterations)
        return false;
      ++iterations;

      std::vector<crypto::hash> hashes;
      pull_hashes(0, blocks_start_height, short_chain_history, hashes);
      if (hashes.size() <= min_useful_hashes)
        return true;
      if (blocks_start_height < m_blockchain.offset())
      {
        MERROR("Blocks start before blockchain offset: " << blocks_start_height << " " << m_blockchain.offset());
        return true;
      }
      // Hashes that start above the wallet's height would land at the wrong
      // heights: a daemon that answers so is not followed by hashes.
      if (blocks_start_height > m_blockchain.size())
      {
        MERROR("Blocks start above blockchain height: " << blocks_start_height << " " << m_blockchain.size());
        return true;
      }

      current = blocks_start_height;
      if (current + hashes.size() < stop_height)
      {
        drop_from_short_history(short_chain_history, 3);
        auto it = hashes.end();
        for (int k = 0; k < 3; ++k)
          short_chain_history.push_front(*--it);
      }

      for (const crypto::hash &h : hashes)
      {
        if (current >= m_blockchain.size())
        {
          if (current % 1024 == 0)
            MDEBUG("Skipped block by height: " << current);
          m_blockchain.push_back(h);
          if (m_callback)
          {
            const cryptonote::block empty_block{};
            m_callback->on_new_block(current, empty_block);
          }
        }
        else if (h != m_blockchain[current])
        {
          // The block pull deals with the divergence.
          return true;
        }
        ++current;
        if (current >= stop_height)
          return true;
      }
    }
  }

  // ------------------------------------------------------------ block pulls

  void wallet2::pull_blocks(bool first, bool try_incremental, uint64_t start_height, uint64_t &blocks_start_height,
                            const std::list<crypto::hash> &short_chain_history,
                            std::vector<cryptonote::block_complete_entry> &blocks,
                            std::vector<cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::block_output_indices> &o_indices,
                            uint64_t &current_height)
  {
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request req;
    cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res;
    req.block_ids = short_chain_history;
    req.start_height = start_height;
    req.prune = true;
    req.no_miner_tx = m_refresh_type == RefreshNoCoinbase;
    const bool asks_for_pool = first && !m_background_syncing;
    req.requested_info = asks_for_pool ? 1 : 0;
    req.pool_info_since = try_incremental && !m_background_syncing ? m_pool_info_query_time : 0;
    req.max_block_count = 0;

    MDEBUG("Pulling blocks: start_height " << start_height);
    {
      std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      const uint64_t pre_call_credits = m_rpc_payment_state.credits;
      req.client = get_client_signature();
      const bool r = larch::net_utils::invoke_http_bin("/getblocks.bin", req, res, *m_http_client, rpc_timeout,
                                                       "POST", wallet_conversion_log_category);
      throw_on_rpc_response_error(r, {0, std::string()}, res.status, "getblocks.bin");
      WALLET_THROW_IF(res.status != CORE_RPC_STATUS_OK, error::get_blocks_error,
                      get_rpc_status(res.status));
      WALLET_THROW_IF(res.blocks.size() != res.output_indices.size(), error::wallet_internal_error,
                      "mismatched blocks (" + std::to_string(res.blocks.size()) + ") and output_indices (" +
                          std::to_string(res.output_indices.size()) + ") sizes from daemon");
      const double pool_cost = std::floor(0.5 * res.added_pool_txs.size() +
                                          0.01 * (res.remaining_added_pool_txids.size() +
                                                  res.removed_pool_txids.size()));
      check_rpc_cost("/getblocks.bin", res.credits, pre_call_credits, 1 + res.blocks.size() * 0.05 + pool_cost);
    }

    blocks_start_height = res.start_height;
    blocks = std::move(res.blocks);
    o_indices = std::move(res.output_indices);
    current_height = res.current_height;
    // Only the pull that asked for the pool hands its pool data on (below).
    // Pool data that came unasked with a later pull is dropped, and its time
    // taken alone would make the next incremental query skip the pool
    // changes in between; later pulls also run while the refresh thread scans.
    if (asks_for_pool && res.pool_info_extent != 0)
      m_pool_info_query_time = res.daemon_time;

    MDEBUG("Pulled blocks: blocks_start_height " << blocks_start_height << ", count " << blocks.size() << ", height "
                                                 << blocks_start_height + blocks.size() << ", node height "
                                                 << current_height << ", pool info "
                                                 << static_cast<unsigned>(res.pool_info_extent));

    if (asks_for_pool)
    {
      if (res.pool_info_extent != 0)
        process_pool_info_extent(res, m_process_pool_txs, true);
      else
        update_pool_state_by_pool_query(m_process_pool_txs, true);
    }
  }

  void wallet2::pull_and_parse_next_blocks(bool first, bool try_incremental, uint64_t start_height,
                                           uint64_t &blocks_start_height,
                                           std::list<crypto::hash> &short_chain_history,
                                           const std::vector<cryptonote::block_complete_entry> &prev_blocks,
                                           const std::vector<parsed_block> &prev_parsed_blocks,
                                           std::vector<cryptonote::block_complete_entry> &blocks,
                                           std::vector<parsed_block> &parsed_blocks, bool &last, bool &error,
                                           std::exception_ptr &exception, uint64_t &node_height)
  {
    error = false;
    last = false;
    exception = std::exception_ptr();
    drop_from_short_history(short_chain_history, 3);

    try
    {
      WALLET_THROW_IF(prev_blocks.size() != prev_parsed_blocks.size(), error::wallet_internal_error,
                      "size mismatch");

      // The newest blocks of the batch being scanned lead the locator, so the
      // daemon continues right after them.
      const size_t lead = std::min<size_t>(3, prev_parsed_blocks.size());
      for (size_t k = prev_parsed_blocks.size() - lead; k < prev_parsed_blocks.size(); ++k)
        short_chain_history.push_front(prev_parsed_blocks[k].hash);

      std::vector<cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::block_output_indices> o_indices;
      uint64_t current_height = 0;
      pull_blocks(first, try_incremental, start_height, blocks_start_height, short_chain_history, blocks, o_indices,
                  current_height);
      node_height = current_height;
      WALLET_THROW_IF(blocks.size() != o_indices.size(), error::wallet_internal_error,
                      "Mismatched sizes of blocks and o_indices");

      tools::threadpool &tpool = tools::threadpool::compute_instance();
      parsed_blocks.resize(blocks.size());
      {
        tools::threadpool::waiter waiter(tpool);
        for (size_t i = 0; i < blocks.size(); ++i)
        {
          tpool.submit(
              &waiter,
              [&blocks, &parsed_blocks, i] {
                parsed_block &pb = parsed_blocks[i];
                pb.error = !cryptonote::parse_and_validate_block_from_blob(blocks[i].block, pb.block, &pb.hash);
              },
              true);
        }
        WALLET_THROW_IF(!waiter.wait(), error::wallet_internal_error, "Exception in thread pool");
      }

      for (size_t i = 0; i < blocks.size(); ++i)
      {
        if (parsed_blocks[i].error)
        {
          error = true;
          break;
        }
        if (!m_allow_mismatched_daemon_version)
        {
          const uint8_t version = parsed_blocks[i].block.major_version;
          const uint64_t height = blocks_start_height + i;
          bool wallet_is_outdated = false, daemon_is_outdated = false;
          check_block_hard_fork_version(m_nettype, version, height, wallet_is_outdated, daemon_is_outdated);
          WALLET_THROW_IF(wallet_is_outdated || daemon_is_outdated, error::incorrect_fork_version,
                          "Unexpected hard fork version v" + std::to_string(version) + " at height " +
                              std::to_string(height) + ". " +
                              (wallet_is_outdated ? "Make sure your wallet is up to date"
                                                  : "Make sure the node you are connected to is running the latest "
                                                    "version"));
        }
        parsed_blocks[i].o_indices = std::move(o_indices[i]);
      }

      std::mutex error_lock;
      {
        tools::threadpool::waiter waiter(tpool);
        for (size_t j = 0; j < blocks.size(); ++j)
        {
          parsed_blocks[j].txes.resize(blocks[j].txs.size());
          for (size_t k = 0; k < blocks[j].txs.size(); ++k)
          {
            tpool.submit(
                &waiter,
                [&blocks, &parsed_blocks, &error, &error_lock, j, k] {
                  // The chain, not the blob-size limit, decides what a block
                  // may hold: a transaction it took must scan, whatever its
                  // size.
                  if (!cryptonote::parse_and_validate_tx_base_from_blob(blocks[j].txs[k].blob,
                                                                        parsed_blocks[j].txes[k], false))
                  {
                    std::lock_guard<std::mutex> guard(error_lock);
                    error = true;
                  }
                },
                true);
          }
        }
        WALLET_THROW_IF(!waiter.wait(), error::wallet_internal_error, "Exception in thread pool");
      }

      last = !blocks.empty() && cryptonote::get_block_height(parsed_blocks.back().block) + 1 == current_height;
    }
    catch (...)
    {
      error = true;
      exception = std::current_exception();
    }
  }

  // ------------------------------------------------------------ refresh

  std::shared_ptr<std::map<std::pair<uint64_t, uint64_t>, size_t>> wallet2::create_output_tracker_cache() const
  {
    auto cache = std::make_shared<std::map<std::pair<uint64_t, uint64_t>, size_t>>();
    for (size_t i = 0; i < m_transfers.size(); ++i)
    {
      const transfer_details &td = m_transfers[i];
      // emplace keeps the first entry of a key: the lowest index wins.
      cache->emplace(std::make_pair(td.is_rct() ? 0 : td.amount(), td.m_global_output_index), i);
    }
    return cache;
  }

  void wallet2::refresh(bool trusted_daemon)
  {
    uint64_t blocks_fetched = 0;
    refresh(trusted_daemon, 0, blocks_fetched);
  }

  void wallet2::refresh(bool trusted_daemon, uint64_t start_height, uint64_t &blocks_fetched)
  {
    bool received_money = false;
    refresh(trusted_daemon, start_height, blocks_fetched, received_money);
  }

  bool wallet2::refresh(bool trusted_daemon, uint64_t &blocks_fetched, bool &received_money, bool &ok)
  {
    try
    {
      refresh(trusted_daemon, 0, blocks_fetched, received_money);
      ok = true;
    }
    catch (...)
    {
      ok = false;
    }
    return ok;
  }

  void wallet2::refresh(bool trusted_daemon, uint64_t start_height, uint64_t &blocks_fetched, bool &received_money,
                        bool check_pool, bool try_incremental, uint64_t max_blocks)
  {
    if (m_offline)
    {
      blocks_fetched = 0;
      received_money = false;
      return;
    }

    if (!m_first_refresh_done)
    {
      m_pool_info_query_time = 0;
      m_scanned_pool_txs[0].clear();
      m_scanned_pool_txs[1].clear();
      m_unconfirmed_payments.clear();
    }

    received_money = false;
    blocks_fetched = 0;
    const crypto::hash last_txid_before = m_transfers.empty() ? crypto::null_hash : m_transfers.back().m_txid;

    // A light-wallet server scans for the wallet: its summary and its
    // transaction list take the place of pulling blocks.
    if (m_light_wallet)
    {
      COMMAND_RPC_GET_ADDRESS_INFO::response res;
      if (!light_wallet_get_address_info(res))
      {
        m_light_wallet_connected = false;
        return;
      }
      const uint64_t prev_height = m_light_wallet_blockchain_height;
      m_light_wallet_scanned_block_height = res.scanned_block_height;
      m_light_wallet_blockchain_height = res.blockchain_height;
      if (m_light_wallet_blockchain_height != prev_height)
      {
        MDEBUG("new block since last time!");
        if (m_callback)
          m_callback->on_lw_new_block(m_light_wallet_blockchain_height - 1);
      }
      m_light_wallet_connected = true;
      MDEBUG("lw scanned block height: " << m_light_wallet_scanned_block_height);
      MDEBUG("lw blockchain height: " << m_light_wallet_blockchain_height);
      MDEBUG(m_light_wallet_blockchain_height - m_light_wallet_scanned_block_height << " blocks behind");
      light_wallet_get_address_txs();
      return;
    }

    // The working state of the fetch job lives before the waiter, so that
    // the waiter, gone first, has waited for the job on every way out.
    std::list<crypto::hash> short_chain_history;
    std::vector<cryptonote::block_complete_entry> blocks, next_blocks;
    std::vector<parsed_block> parsed_blocks, next_parsed_blocks;
    uint64_t blocks_start_height = 0, next_blocks_start_height = 0;
    // The daemon's height as its latest blocks reply gave it.
    uint64_t node_height = 0;
    bool first = true, last = false, error = false;
    std::exception_ptr exception;
    std::shared_ptr<std::map<std::pair<uint64_t, uint64_t>, size_t>> output_tracker_cache;

    tools::threadpool &tpool = tools::threadpool::compute_instance();
    tools::threadpool::waiter waiter(tpool);
    hw::device &hwdev = m_account.get_device();

    const uint64_t granularity = m_first_refresh_done || trusted_daemon ? 1 : untrusted_granularity;
    get_short_chain_history(short_chain_history, granularity);

    m_run.store(true);

    const uint64_t chain_size = m_blockchain.size();
    bool fast = false;
    if (chain_size < start_height)
    {
      fast = true;
    }
    else if (!(chain_size >= m_refresh_from_block_height && chain_size >= m_skip_to_height))
    {
      if (start_height == 0)
        start_height = std::max(m_refresh_from_block_height, m_skip_to_height);
      fast = true;
    }
    if (fast)
    {
      const uint64_t max_iterations = max_blocks == std::numeric_limits<uint64_t>::max() ? 0 : limited_hash_pulls;
      if (!fast_refresh(start_height, blocks_start_height, short_chain_history, false, max_iterations))
      {
        blocks_fetched = growth(chain_size, m_blockchain.size());
        return;
      }
      short_chain_history.clear();
      get_short_chain_history(short_chain_history, granularity);
    }

    if (!m_run.load())
      return;

    start_height = 0;
    // Run in reverse order on every way out from here.
    auto unlock_keys = larch::misc_utils::make_call_befor_die([this] { m_scan_keys_unlocker.reset(); });
    auto stop_key_images = larch::misc_utils::make_call_befor_die([&hwdev] {
      try
      {
        hwdev.computing_key_images(false);
      }
      catch (...)
      {
      }
    });
    m_process_pool_txs.clear();
    // Only a detach takes txids out of the scanned pool sets while the loop
    // runs; process_pool_state, which adds them, runs after it.
    const auto scanned_pool_count = [this] { return m_scanned_pool_txs[0].size() + m_scanned_pool_txs[1].size(); };
    const size_t scanned_pool_before = scanned_pool_count();

    uint64_t try_count = 0;
    const auto wait_for_fetch = [&waiter] {
      WALLET_THROW_IF(!waiter.wait(), error::wallet_internal_error, "Exception in thread pool");
    };

    while (m_run.load() && blocks_fetched < max_blocks)
    {
      uint64_t added_blocks = 0;
      try
      {
        next_blocks.clear();
        next_parsed_blocks.clear();
        exception = std::exception_ptr();
        error = false;

        bool top_reached = !first && blocks.empty();
        if (!top_reached)
        {
          if (!last)
          {
            const bool job_first = first;
            const uint64_t job_start_height = start_height;
            tpool.submit(
                &waiter,
                [&, job_first, job_start_height] {
                  pull_and_parse_next_blocks(job_first, try_incremental, job_start_height, next_blocks_start_height,
                                             short_chain_history, blocks, parsed_blocks, next_blocks,
                                             next_parsed_blocks, last, error, exception, node_height);
                },
                false);
          }

          if (!first)
          {
            try
            {
              process_parsed_blocks(blocks_start_height, blocks, parsed_blocks, added_blocks,
                                    output_tracker_cache.get());
              blocks_fetched += added_blocks;
            }
            catch (const error::out_of_hashchain_bounds_error &)
            {
              blocks_fetched += added_blocks;
              waiter.wait();
              MINFO("Daemon claims next refresh block is out of hash chain bounds, resetting hash chain");
              const uint64_t stop_height = m_blockchain.offset();
              std::vector<crypto::hash> held;
              for (uint64_t h = m_blockchain.offset(); h < m_blockchain.size(); ++h)
                held.push_back(m_blockchain[h]);
              m_blockchain.clear();
              cryptonote::block genesis;
              generate_genesis(genesis);
              m_blockchain.push_back(cryptonote::get_block_hash_value(genesis));
              short_chain_history.clear();
              get_short_chain_history(short_chain_history, 1);
              fast_refresh(stop_height, blocks_start_height, short_chain_history, true, 0);
              WALLET_THROW_IF(!(m_blockchain.size() == stop_height || (m_blockchain.size() == 1 && stop_height == 0)),
                              error::wallet_internal_error, "Unexpected hashchain size");
              WALLET_THROW_IF(m_blockchain.offset() != 0, error::wallet_internal_error,
                              "Unexpected hashchain offset");
              // An untrimmed chain held the genesis hash too: it is back
              // already, and a second copy would shift every height.
              for (uint64_t h = m_blockchain.size(); h < stop_height + held.size(); ++h)
                m_blockchain.push_back(held[h - stop_height]);
              short_chain_history.clear();
              get_short_chain_history(short_chain_history, 1);
              throw std::runtime_error("");
            }
            catch (const std::exception &e)
            {
              blocks_fetched += added_blocks;
              waiter.wait();
              MERROR("Error parsing blocks: " << e.what());
              error = true;
              exception = std::current_exception();
            }
          }

          wait_for_fetch();
          if (error)
          {
            if (exception)
              std::rethrow_exception(exception);
            throw std::runtime_error("proxy exception in refresh thread");
          }
          m_has_ever_refreshed_from_node = true;

          top_reached = !first && next_blocks_start_height == blocks_start_height;
        }

        if (top_reached)
        {
          // The daemon's own height, not the wallet's: a node whose chain is
          // a shorter prefix of the wallet's (another node, or one that
          // popped blocks) leaves the wallet above it, and the wallet's
          // height taken for the daemon's would call the wallet synced and
          // the node at a height it does not have.
          m_node_rpc_proxy.set_height(node_height);
          break;
        }

        first = false;
        if (m_track_uses && (!output_tracker_cache || output_tracker_cache->empty()) &&
            next_blocks.size() >= output_tracker_min_batch)
          output_tracker_cache = create_output_tracker_cache();
        blocks_start_height = next_blocks_start_height;
        blocks = std::move(next_blocks);
        parsed_blocks = std::move(next_parsed_blocks);
      }
      catch (const error::password_needed &)
      {
        wait_for_fetch();
        throw;
      }
      catch (const error::payment_required &)
      {
        wait_for_fetch();
        throw;
      }
      catch (const error::reorg_depth_error &)
      {
        wait_for_fetch();
        throw;
      }
      catch (const error::incorrect_fork_version &)
      {
        wait_for_fetch();
        throw;
      }
      catch (const std::exception &)
      {
        wait_for_fetch();
        if (try_count >= max_pull_tries)
        {
          MERROR("pull_blocks failed, try_count=" << try_count);
          throw;
        }
        MINFO("Another try pull_blocks (try_count=" << try_count << ")...");
        first = true;
        last = false;
        start_height = 0;
        blocks.clear();
        parsed_blocks.clear();
        short_chain_history.clear();
        get_short_chain_history(short_chain_history, 1);
        ++try_count;
      }
    }

    const crypto::hash last_txid_after = m_transfers.empty() ? crypto::null_hash : m_transfers.back().m_txid;
    received_money = last_txid_after != last_txid_before;

    if (check_pool && m_run.load())
    {
      try
      {
        // The pool was read with the first pull, before the blocks that
        // brought a reorganisation. A transaction of a detached block that
        // waits in the pool was skipped then as already seen; scanned only by
        // the next refresh, what it spends would count unspent until then.
        if (scanned_pool_count() < scanned_pool_before)
          update_pool_state(m_process_pool_txs, true, try_incremental);
        if (!m_process_pool_txs.empty())
          process_pool_state(m_process_pool_txs);
      }
      catch (...)
      {
        MINFO("Failed to check pending transactions");
      }
    }

    m_first_refresh_done = true;
    if (m_background_syncing || m_is_background_wallet)
      m_background_sync_data.first_refresh_done = true;

    m_multisig_rescan_info.clear();
    for (std::vector<rct::key> &k : m_multisig_rescan_k)
      memwipe(k.data(), k.size() * sizeof(rct::key));
    m_multisig_rescan_k.clear();

    MINFO("Refresh done, blocks received: " << blocks_fetched << ", balance (all accounts): "
                                            << cryptonote::print_money(balance_all(false))
                                            << ", unlocked: " << cryptonote::print_money(unlocked_balance_all(false)));
  }
}
