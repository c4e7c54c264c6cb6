// One block in a batch of its own through the core
// (`handle_single_incoming_block`) beside the same frame opened by hand on the
// chain (`prepare_handle_single_incoming_block`, `add_new_block`,
// `cleanup_handle_incoming_blocks`), over the same blocks in the same run.
// What the core adds is its intake lock, the size estimate, the size check
// and the scope guard; the proof-of-work check and the store's writes are the
// chain's on both sides, so the core's path should take at most 1.05 times
// as long.
//
// Both sides add the same 16 blocks, mined once on a core brought up by its
// own start-up on the regression-test network, on top of the same chain; the
// blocks are taken off again between iterations, outside the timing. The
// core's side hands the parsed block over, as a batch from a peer does.
// Beside the two plain figures, a paired run takes both sides in turn in each
// iteration and reports the core's time over the frame's as "ratio".

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "../unit/cryptonote_node/core_intake_support.h"
#include "misc_log_ex.h"

namespace
{
  namespace fs = boost::filesystem;

  constexpr size_t blocks_per_iteration = 16;

  struct intake_fixture
  {
    intake_fixture()
    {
      // Ordinary pages for RandomX, as the machine may have no large ones.
      setenv("CORVAN_RANDOMX_UMASK", "1", 1);
      core_test::pinned_clock::pin();
      folder = fs::temp_directory_path() / ("bench_core_block_intake_" + std::to_string(getpid()));
      fs::remove_all(folder);
      maker.reset(new core_test::core_maker((folder / "data").string()));
      if (!maker->start())
        throw std::runtime_error("the core did not start");
      for (int i = 0; i < 4; ++i)
        maker->add_block_through_chain();
      base_height = maker->chain().get_current_blockchain_height();
      for (size_t i = 0; i < blocks_per_iteration; ++i)
      {
        blocks.push_back(maker->add_block_through_chain());
        blobs.push_back(cryptonote::block_to_blob(blocks.back()));
      }
      back_to_base();
    }
    ~intake_fixture()
    {
      maker.reset();
      fs::remove_all(folder);
    }

    void back_to_base()
    {
      cryptonote::Blockchain &chain = maker->chain();
      const uint64_t height = chain.get_current_blockchain_height();
      if (height != base_height + blocks_per_iteration && height != base_height)
        throw std::runtime_error("a block was refused");
      if (height > base_height)
        chain.pop_blocks(height - base_height);
    }

    fs::path folder;
    std::unique_ptr<core_test::core_maker> maker;
    uint64_t base_height = 0;
    std::vector<cryptonote::block> blocks;
    std::vector<cryptonote::blobdata> blobs;
  };

  intake_fixture &fixture()
  {
    static intake_fixture f;
    return f;
  }

  void add_through_core(intake_fixture &f, benchmark::State &state)
  {
    cryptonote::core &core = f.maker->core();
    for (size_t i = 0; i < blocks_per_iteration; ++i)
    {
      cryptonote::block_verification_context bvc{};
      cryptonote::pool_supplement none;
      core.handle_single_incoming_block(f.blobs[i], &f.blocks[i], bvc, none);
      if (!bvc.m_added_to_main_chain)
        state.SkipWithError("a block was refused");
    }
  }

  void add_through_chain_frame(intake_fixture &f, benchmark::State &state)
  {
    cryptonote::Blockchain &chain = f.maker->chain();
    for (size_t i = 0; i < blocks_per_iteration; ++i)
    {
      cryptonote::block_verification_context bvc{};
      cryptonote::pool_supplement none;
      chain.prepare_handle_single_incoming_block(f.blobs[i].size());
      chain.add_new_block(f.blocks[i], bvc, none);
      chain.cleanup_handle_incoming_blocks(false);
      if (!bvc.m_added_to_main_chain)
        state.SkipWithError("a block was refused");
    }
  }

  template <void (*add)(intake_fixture &, benchmark::State &)>
  void blocks_added(benchmark::State &state)
  {
    intake_fixture &f = fixture();
    for (auto _ : state)
    {
      add(f, state);
      state.PauseTiming();
      f.back_to_base();
      state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * blocks_per_iteration);
  }

  void chain_frame_by_hand(benchmark::State &state) { blocks_added<add_through_chain_frame>(state); }
  void core_single_block(benchmark::State &state) { blocks_added<add_through_core>(state); }

  // Both sides in turn within each iteration, so that a load that changes
  // over the run weighs on both alike: the iteration time is the core's, and
  // "ratio" is the core's time over the chain frame's.
  void core_over_chain_frame(benchmark::State &state)
  {
    using clock = std::chrono::steady_clock;
    intake_fixture &f = fixture();
    double core_seconds = 0, chain_seconds = 0;
    for (auto _ : state)
    {
      const clock::time_point t0 = clock::now();
      add_through_chain_frame(f, state);
      const clock::time_point t1 = clock::now();
      f.back_to_base();
      const clock::time_point t2 = clock::now();
      add_through_core(f, state);
      const clock::time_point t3 = clock::now();
      f.back_to_base();
      const double core_side = std::chrono::duration<double>(t3 - t2).count();
      chain_seconds += std::chrono::duration<double>(t1 - t0).count();
      core_seconds += core_side;
      state.SetIterationTime(core_side);
    }
    state.counters["chain_ms_per_block"] = 1000 * chain_seconds / (state.iterations() * blocks_per_iteration);
    state.counters["core_ms_per_block"] = 1000 * core_seconds / (state.iterations() * blocks_per_iteration);
    state.counters["ratio"] = chain_seconds > 0 ? core_seconds / chain_seconds : 0;
  }
}

BENCHMARK(chain_frame_by_hand)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(core_single_block)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(core_over_chain_frame)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(20);
