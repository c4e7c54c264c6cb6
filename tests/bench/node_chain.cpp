// The loopback node's chain at ten thousand blocks, the size of the large
// fixture: a wallet's whole sync through "/getblocks.bin" supplements, one
// ring's worth of "/get_outs.bin", the amount-0 distribution, the fixture's
// chain file written and read back, and the blocks loaded into a fresh
// chain (what starting a node on that fixture costs).
//
// Beside them, one block mined on the chain kept by the node core against
// the two RandomX light hashes such a block costs (the miner's search and
// the core's check of the block it is handed), timed in one loop.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain.h"
#include "core_chain.h"
#include "crypto/rx-slow-hash.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "misc_log_ex.h"
#include "fixture_builder.h"
#include "fixture_file.h"
#include "byte_slice.h"
#include "storages/portable_storage_template_helper.h"

namespace
{
  constexpr std::uint64_t chain_height = 10000;

  struct large_chain
  {
    std::unique_ptr<test_node::chain> chain;
    test_node::fixture_chain_file file;
    std::string file_bytes;
  };

  large_chain &the_chain()
  {
    static large_chain c = [] {
      large_chain l;
      l.chain = test_node::make_memory_chain();
      const auto wallets = test_node::fixture_wallets();
      std::vector<crypto::hash> ids;
      std::string error;
      for (std::uint64_t h = 1; h < chain_height; ++h)
        if (!l.chain->mine(1, wallets[h % wallets.size()].address({0, 0}), false, ids, error))
          std::abort();
      if (!test_node::export_chain(*l.chain, {}, l.file, error))
        std::abort();
      larch::byte_slice bytes;
      if (!larch::serialization::store_t_to_binary(l.file, bytes, 1 << 20))
        std::abort();
      l.file_bytes.assign(reinterpret_cast<const char *>(bytes.data()), bytes.size());
      return l;
    }();
    return c;
  }

  // A fresh wallet's whole sync: genesis only, then the last id of each
  // reply. Returns the blocks received.
  std::uint64_t sync_whole_chain(test_node::chain &c)
  {
    std::uint64_t blocks = 0;
    std::list<crypto::hash> history{c.block_id(0)};
    for (;;)
    {
      cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request req{};
      cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res{};
      req.block_ids = history;
      req.prune = true;
      if (!c.get_blocks(req, res))
        std::abort();
      blocks += res.blocks.size();
      const std::uint64_t last = res.start_height + res.blocks.size() - 1;
      if (last + 1 >= res.current_height)
        return blocks;
      history.push_front(c.block_id(last));
    }
  }

  void BM_sync_whole_chain(benchmark::State &state)
  {
    test_node::chain &c = *the_chain().chain;
    std::uint64_t blocks = 0;
    for (auto _ : state)
      blocks += sync_whole_chain(c);
    state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  }
  BENCHMARK(BM_sync_whole_chain)->Unit(benchmark::kMillisecond);

  void BM_get_outs_ring(benchmark::State &state)
  {
    test_node::chain &c = *the_chain().chain;
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<std::uint64_t> pick(0, chain_height - 2);
    for (auto _ : state)
    {
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request req{};
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res{};
      for (int i = 0; i < 16; ++i)
        req.outputs.push_back({0, pick(rng)});
      req.get_txid = true;
      if (!c.get_outs(req, res))
        std::abort();
      benchmark::DoNotOptimize(res.outs.data());
    }
  }
  BENCHMARK(BM_get_outs_ring);

  void BM_rct_distribution(benchmark::State &state)
  {
    test_node::chain &c = *the_chain().chain;
    for (auto _ : state)
    {
      cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request req{};
      cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response res{};
      req.amounts = {0};
      req.binary = true;
      req.compress = true;
      if (!c.get_output_distribution(req, res))
        std::abort();
      benchmark::DoNotOptimize(res.distributions.data());
    }
  }
  BENCHMARK(BM_rct_distribution)->Unit(benchmark::kMicrosecond);

  void BM_chain_file_roundtrip(benchmark::State &state)
  {
    large_chain &l = the_chain();
    for (auto _ : state)
    {
      larch::byte_slice bytes;
      if (!larch::serialization::store_t_to_binary(l.file, bytes, 1 << 20))
        std::abort();
      test_node::fixture_chain_file back;
      std::string error;
      if (!test_node::parse_chain_file(l.file_bytes, back, error))
        std::abort();
      benchmark::DoNotOptimize(back.blocks.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * l.file_bytes.size()));
  }
  BENCHMARK(BM_chain_file_roundtrip)->Unit(benchmark::kMillisecond);

  void BM_load_fixture_into_fresh_chain(benchmark::State &state)
  {
    large_chain &l = the_chain();
    for (auto _ : state)
    {
      auto fresh = test_node::make_memory_chain();
      std::string error;
      if (!test_node::import_chain(*fresh, l.file, error))
        std::abort();
      benchmark::DoNotOptimize(fresh.get());
    }
  }
  BENCHMARK(BM_load_fixture_into_fresh_chain)->Unit(benchmark::kMillisecond);

  // At difficulty 1 the first nonce tried meets the target, so a mined block
  // costs one hash in the miner's search and one in the core's check of the
  // block: everything else a block costs is the node's own. The two sides
  // alternate in one loop so a busy machine slows both alike; the hashes are
  // of a blob of the mined blocks' hashing size under the chain's seed, on
  // this thread, through the entry point the core hashes with. The first
  // block and hash happen before the loop, so the seed's cache and this
  // thread's machine are built on both sides.
  void BM_core_mine_one_block_over_two_light_hashes(benchmark::State &state)
  {
    using clock = std::chrono::steady_clock;
    el::ext::Loggers::setCategories("*:ERROR", true);
    std::unique_ptr<test_node::chain> core;
    try
    {
      core = test_node::make_core_chain({});
    }
    catch (const std::exception &e)
    {
      state.SkipWithError(e.what());
      return;
    }
    const auto miner = test_node::fixture_wallets()[0].address({0, 0});
    std::vector<crypto::hash> ids;
    std::string error;
    if (!core->mine(1, miner, false, ids, error))
    {
      state.SkipWithError(error.c_str());
      return;
    }

    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request req{};
    cryptonote::COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response res{};
    req.heights = {core->height() - 1};
    cryptonote::block mined;
    if (!core->get_blocks_by_height(req, res) || res.blocks.size() != 1 ||
        !cryptonote::parse_and_validate_block_from_blob(res.blocks[0].block, mined))
    {
      state.SkipWithError("the mined block cannot be read back");
      return;
    }
    // Blocks of this height range all hash under the genesis block's id.
    if (rx_seedheight(core->height() + 1000) != 0)
    {
      state.SkipWithError("the loop would cross a seed change");
      return;
    }
    const crypto::hash seed = core->block_id(0);
    const std::string blob = cryptonote::get_block_hashing_blob(mined);
    char out[32];
    rx_slow_hash(reinterpret_cast<const char *>(seed.data), blob.data(), blob.size(), out);

    double mine_sum = 0, hash_sum = 0;
    double mine_best = 1e30, hash_best = 1e30;
    std::uint32_t nonce = mined.nonce;
    for (auto _ : state)
    {
      const auto t0 = clock::now();
      if (!core->mine(1, miner, false, ids, error))
      {
        state.SkipWithError(error.c_str());
        return;
      }
      const auto t1 = clock::now();
      // A new nonce for each, as the two hashes of a block differ in input.
      std::string blobs[2];
      for (std::string &b : blobs)
      {
        mined.nonce = ++nonce;
        b = cryptonote::get_block_hashing_blob(mined);
      }
      const auto t2 = clock::now();
      for (const std::string &b : blobs)
      {
        rx_slow_hash(reinterpret_cast<const char *>(seed.data), b.data(), b.size(), out);
        benchmark::DoNotOptimize(out);
      }
      const auto t3 = clock::now();
      const double m = std::chrono::duration<double, std::milli>(t1 - t0).count();
      const double h = std::chrono::duration<double, std::milli>(t3 - t2).count();
      mine_sum += m;
      hash_sum += h;
      mine_best = std::min(mine_best, m);
      hash_best = std::min(hash_best, h);
    }
    const double n = double(state.iterations());
    state.counters["mine_ms"] = mine_sum / n;
    state.counters["two_hashes_ms"] = hash_sum / n;
    state.counters["ratio"] = mine_sum / hash_sum;
    state.counters["best_mine_ms"] = mine_best;
    state.counters["best_two_hashes_ms"] = hash_best;
    state.counters["best_ratio"] = mine_best / hash_best;
    state.counters["blob_bytes"] = double(blob.size());
  }
  BENCHMARK(BM_core_mine_one_block_over_two_light_hashes)->Unit(benchmark::kMillisecond)->MinTime(5.0);

  // The same sync from the node core's chain and from the in-memory one,
  // each of the same coinbase blocks' shape, alternating in one loop: what
  // the core's store and queries cost a wallet per block served. The core's
  // chain is short because each of its blocks costs real proof of work.
  void BM_sync_core_beside_memory(benchmark::State &state)
  {
    using clock = std::chrono::steady_clock;
    el::ext::Loggers::setCategories("*:ERROR", true);
    const std::uint64_t height = static_cast<std::uint64_t>(state.range(0));
    std::unique_ptr<test_node::chain> core, memory;
    test_node::chain_options options;
    options.nettype = cryptonote::MAINNET;
    try
    {
      core = test_node::make_core_chain(options);
    }
    catch (const std::exception &e)
    {
      state.SkipWithError(e.what());
      return;
    }
    memory = test_node::make_memory_chain(options);
    const auto wallets = test_node::fixture_wallets();
    std::vector<crypto::hash> ids;
    std::string error;
    for (test_node::chain *c : {core.get(), memory.get()})
      for (std::uint64_t h = 1; h < height; ++h)
        if (!c->mine(1, wallets[h % wallets.size()].address({0, 0}), false, ids, error))
        {
          state.SkipWithError(error.c_str());
          return;
        }
    double core_s = 0, memory_s = 0;
    std::uint64_t core_blocks = 0, memory_blocks = 0;
    for (auto _ : state)
    {
      const auto t0 = clock::now();
      core_blocks += sync_whole_chain(*core);
      const auto t1 = clock::now();
      memory_blocks += sync_whole_chain(*memory);
      const auto t2 = clock::now();
      core_s += std::chrono::duration<double>(t1 - t0).count();
      memory_s += std::chrono::duration<double>(t2 - t1).count();
    }
    if (core_blocks != memory_blocks)
      state.SkipWithError("the two chains served different numbers of blocks");
    const double n = double(state.iterations());
    state.counters["core_ms"] = core_s / n * 1e3;
    state.counters["memory_ms"] = memory_s / n * 1e3;
    state.counters["core_us_per_block"] = core_s / double(core_blocks) * 1e6;
    state.counters["memory_us_per_block"] = memory_s / double(memory_blocks) * 1e6;
    state.counters["core_speed"] = memory_s / core_s;
  }
  BENCHMARK(BM_sync_core_beside_memory)->Arg(300)->Unit(benchmark::kMillisecond);
}
