// The preparation of a batch of 200 RandomX blocks (major version 16) from a
// peer: `prepare_handle_incoming_blocks` then `cleanup_handle_incoming_blocks`,
// with at most 1 and at most 4 proof-of-work workers, in the same run. The
// proof-of-work hashes are nearly all of the work and run in parallel, so 4
// workers on at least 4 free cores should prepare at least 0.8 x 4 times as
// many blocks per second as 1.
//
// The blocks have no transactions, so the scan phase is empty. Every block's
// RandomX seed is the genesis block, so the seed's cache is built once, by
// the warm-up batch before the timings. The counter "blocks/s" is the figure
// to compare.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../unit/blockchain/block_maker.h"
#include "common/threadpool.h"
#include "misc_log_ex.h"

namespace
{
  constexpr size_t batch_blocks = 200;

  struct prepared_chain
  {
    chain_rig_test::block_maker maker;
    std::string folder;
    std::vector<cryptonote::block_complete_entry> entries;

    prepared_chain() : folder("/tmp/bench_chain_prepare_" + std::to_string(getpid()))
    {
      maker.attach_chain({{16, 0, 0}}, folder);
      crypto::hash parent = maker.chain().get_tail_id();
      for (size_t i = 0; i < batch_blocks; ++i)
      {
        const chain_rig_test::made_block m = maker.make_block(parent);
        cryptonote::block_complete_entry e;
        e.block = m.blob;
        entries.push_back(e);
        parent = m.id;
      }
      prepare(4);
    }
    ~prepared_chain()
    {
      maker.node.reset();
      boost::filesystem::remove_all(folder);
    }

    void prepare(uint64_t threads)
    {
      maker.chain().set_sync_options(threads, true, 0, cryptonote::db_nosync, true);
      std::vector<cryptonote::block> blocks;
      const bool ok = maker.chain().prepare_handle_incoming_blocks(entries, blocks);
      maker.chain().cleanup_handle_incoming_blocks(false);
      if (!ok || blocks.size() != batch_blocks)
        throw std::runtime_error("the batch was not prepared");
    }
  };

  prepared_chain &chain()
  {
    static prepared_chain c;
    return c;
  }

  void prepare_batch(benchmark::State &state)
  {
    const uint64_t threads = static_cast<uint64_t>(state.range(0));
    if (tools::threadpool::compute_instance().get_max_concurrency() < threads)
    {
      state.SkipWithError("the compute pool has fewer threads than asked for");
      return;
    }
    prepared_chain &c = chain();
    for (auto _ : state)
      c.prepare(threads);
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch_blocks), benchmark::Counter::kIsRate);
  }
}

BENCHMARK(prepare_batch)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
