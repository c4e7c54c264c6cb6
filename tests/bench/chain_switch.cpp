// A chain switch of 10 blocks beside its parts done by hand, in the same run:
// `switch` moves a main chain with 10 blocks above the fork onto a stored
// branch of 10 (the old blocks are kept as alternative ones, as a switch by
// difficulty keeps them); `pops_and_adds` pops the same 10 blocks and adds
// the same 10 branch blocks through main-chain acceptance. Both run inside
// one intake batch, as a block from a peer does. The switch should take at
// most 1.2 times as long. For comparison, `switch/1` is the same switch
// dropping the old blocks, as a switch to a checkpointed branch does: it saves
// re-checking them as alternative blocks, which takes their proof-of-work
// hashes from those acceptance worked out.
//
// Each iteration starts from a fresh store (untimed): the main chain up to the
// fork written straight into it, the 10 blocks above the fork added through
// the chain's acceptance, as a running node took them from its peers, and the
// branch as alternative records, on a fake chain of fixed difficulty 1 at
// major version 1 (CryptoNight hashing). Logging runs at the program's
// default rules.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <boost/filesystem.hpp>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "../unit/blockchain/block_maker.h"
#include "misc_log_ex.h"

namespace cryptonote
{
  struct switch_bench_tag;

  template <>
  struct blockchain_test_access<switch_bench_tag>
  {
    static bool switch_to(Blockchain &bc, std::list<Blockchain::block_extended_info> &chain, bool discard)
    {
      return bc.switch_to_alternative_blockchain(chain, discard);
    }
  };
}

namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::switch_bench_tag>;
  using chain_rig_test::made_block;

  constexpr size_t blocks_switched = 10;
  constexpr size_t below_fork = 5;

  uint64_t fixed_now() { return 1700000000; }

  // Removed at exit; the name outlives every static that could use it.
  char bench_folder_name[] = "/tmp/bench_chain_switch_XXXXXX";

  std::string bench_folder()
  {
    static const bool made = [] {
      if (!mkdtemp(bench_folder_name))
        abort();
      std::atexit([] { boost::filesystem::remove_all(bench_folder_name); });
      return true;
    }();
    (void)made;
    return bench_folder_name;
  }

  // The store as both sides start: genesis, `below_fork` blocks, then 10
  // more on the main chain through acceptance and a branch of 10 from the
  // same fork in the alternative records.
  struct start
  {
    std::unique_ptr<chain_rig_test::block_maker> maker;
    std::list<cryptonote::Blockchain::block_extended_info> branch;
    std::vector<made_block> branch_blocks;

    // The baseline adds the branch blocks as new ones: no records of them.
    explicit start(bool branch_stored)
    {
      cryptonote::set_chain_clock(&fixed_now);
      maker.reset(new chain_rig_test::block_maker());
      maker->attach_chain({{1, 0, 0}}, bench_folder() + "/lmdb");
      for (size_t i = 0; i < below_fork; ++i)
        maker->store_block(maker->make_block_on_top());
      for (size_t i = 0; i < blocks_switched; ++i)
        maker->add_block();
      crypto::hash parent = maker->db().get_block_hash_from_height(below_fork);
      maker->db().batch_start(0, 0);
      for (size_t i = 0; i < blocks_switched; ++i)
      {
        const made_block m = maker->make_block(parent, {}, maker->parent_of(parent).b.timestamp + 121);
        cryptonote::Blockchain::block_extended_info bei;
        bei.block = m.b;
        bei.height = m.height;
        bei.cumulative_weight = m.blob.size();
        bei.cumulative_difficulty = m.cumulative_difficulty;
        bei.already_generated_coins = m.coins;
        branch.push_back(bei);
        branch_blocks.push_back(m);
        const cryptonote::alt_block_data_t data{m.height, bei.cumulative_weight,
                                                static_cast<uint64_t>(m.cumulative_difficulty), 0, m.coins};
        if (branch_stored)
          maker->db().add_alt_block(m.id, data, larch::to_span(m.blob));
        parent = m.id;
      }
      maker->db().batch_stop();
    }

    cryptonote::Blockchain &chain() { return maker->chain(); }
  };

  void quiet()
  {
    static const bool once = [] {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      return true;
    }();
    (void)once;
  }

  // range(0): 1 drops the old blocks, as a switch to a checkpointed branch
  // does.
  void BM_switch(benchmark::State &state)
  {
    quiet();
    const bool discard = state.range(0) != 0;
    for (auto _ : state)
    {
      state.PauseTiming();
      std::unique_ptr<start> s(new start(true));
      state.ResumeTiming();
      s->chain().prepare_handle_single_incoming_block(0);
      const bool ok = access::switch_to(s->chain(), s->branch, discard);
      s->chain().cleanup_handle_incoming_blocks();
      state.PauseTiming();
      if (!ok || s->chain().get_tail_id() != s->branch_blocks.back().id)
      {
        state.SkipWithError("the switch failed");
        break;
      }
      s.reset();
      state.ResumeTiming();
    }
  }

  void BM_pops_and_adds(benchmark::State &state)
  {
    quiet();
    for (auto _ : state)
    {
      state.PauseTiming();
      std::unique_ptr<start> s(new start(false));
      state.ResumeTiming();
      s->chain().prepare_handle_single_incoming_block(0);
      for (size_t i = 0; i < blocks_switched; ++i)
        s->chain().pop_block_from_blockchain();
      bool ok = s->chain().update_next_cumulative_weight_limit();
      for (const made_block &m : s->branch_blocks)
      {
        cryptonote::block_verification_context bvc{};
        ok = s->chain().add_new_block(m.b, bvc) && bvc.m_added_to_main_chain && ok;
      }
      s->chain().cleanup_handle_incoming_blocks();
      state.PauseTiming();
      if (!ok || s->chain().get_tail_id() != s->branch_blocks.back().id)
      {
        state.SkipWithError("popping and adding failed");
        break;
      }
      s.reset();
      state.ResumeTiming();
    }
  }
}

BENCHMARK(BM_switch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_pops_and_adds)->Unit(benchmark::kMillisecond)->Iterations(20);
