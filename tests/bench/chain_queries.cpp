// The chain's `get_outs` for 16 RingCT outputs beside the store's list lookup
// of the same 16 keys (`get_output_key`, list form), in the same run. What the
// chain adds is the chain lock, the request copied into the store's lists, the
// chain height read in the lookup's snapshot, the unlock rule per output and
// the reply records; beside the store's reads it should stay within a tenth
// (at most 1.1 times the store's time).
//
// Both sides read the same store: 400 synthetic blocks whose miner outputs
// are all RingCT outputs, unlocked by height 60 blocks after their own; the
// 16 outputs asked for come from blocks far enough down to be unlocked.
// Building the chain is not timed. Logging runs at the program's default
// rules, under which the trace lines are not built.

#include <benchmark/benchmark.h>

#include <vector>

#include "../unit/cryptonote_core/standalone_chain.h"
#include "misc_log_ex.h"

namespace
{
  constexpr size_t chain_length = 400;
  constexpr size_t wanted_outputs = 16;

  std::vector<db_test::chain_block> ringct_miner_blocks()
  {
    db_test::chain_shape shape;
    shape.v2_from = 0;           // every miner output is a RingCT output
    shape.v1_every = 1ull << 40; // and there are no transfers
    return db_test::make_chain(chain_length, shape);
  }

  struct chain_fixture
  {
    chain_fixture() : node((quiet(), "chain_queries_bench"), ringct_miner_blocks())
    {
      // Spread over the unlocked part of the chain (blocks 0 to 340).
      for (size_t i = 0; i < wanted_outputs; ++i)
      {
        amounts.push_back(0);
        offsets.push_back(3 + i * 21);
        request.outputs.push_back({0, offsets.back()});
      }
      request.get_txid = false;
    }

    static bool quiet()
    {
      el::ext::Loggers::setCategories("*:WARNING", true);
      return true;
    }

    standalone::chain_node node;
    std::vector<uint64_t> amounts;
    std::vector<uint64_t> offsets;
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request request;
  };

  chain_fixture &fixture()
  {
    static chain_fixture f;
    return f;
  }

  void chain_get_outs(benchmark::State &state)
  {
    chain_fixture &f = fixture();
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res;
    for (auto _ : state)
    {
      if (!f.node.chain.get_outs(f.request, res) || res.outs.size() != wanted_outputs || !res.outs.back().unlocked)
      {
        state.SkipWithError("get_outs failed");
        break;
      }
      benchmark::DoNotOptimize(res.outs.data());
    }
  }

  void store_output_key_list(benchmark::State &state)
  {
    chain_fixture &f = fixture();
    std::vector<cryptonote::output_data_t> outputs;
    for (auto _ : state)
    {
      outputs.clear();
      f.node.store->get_output_key(larch::span<const uint64_t>(f.amounts.data(), f.amounts.size()), f.offsets,
                                   outputs, false);
      benchmark::DoNotOptimize(outputs.data());
    }
  }
}

BENCHMARK(chain_get_outs)->Unit(benchmark::kMicrosecond);
BENCHMARK(store_output_key_list)->Unit(benchmark::kMicrosecond);
