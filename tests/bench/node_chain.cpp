// The loopback node's chain at ten thousand blocks, the size of the large
// fixture: a wallet's whole sync through "/getblocks.bin" supplements, one
// ring's worth of "/get_outs.bin", the amount-0 distribution, the fixture's
// chain file written and read back, and the blocks loaded into a fresh
// chain (what starting a node on that fixture costs).
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "chain.h"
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

  void BM_sync_whole_chain(benchmark::State &state)
  {
    test_node::chain &c = *the_chain().chain;
    std::uint64_t blocks = 0;
    for (auto _ : state)
    {
      // A fresh wallet: genesis only, then the last id of each reply.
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
          break;
        history.push_front(c.block_id(last));
      }
    }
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
}
