// The block maker's chain in a folder of its own for each test, under a
// pinned clock.
#pragma once

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "test_folder.h"
#include "../cryptonote_core/pinned_chain_clock.h"
#include "block_maker.h"
#include "misc_log_ex.h"

namespace chain_rig_test
{
  // The clock every "now" of the chain and the pool reads while a rig lives.
  using chain_clock_test::pinned_us;
  using chain_clock_test::read_pinned_us;

  class chain_rig : public testing::Test, public block_maker
  {
  protected:
    void SetUp() override
    {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      set_now(1700000000);
      chain_clock_test::pin();
      root = test_folder::fresh("chainrig");
    }

    void TearDown() override
    {
      node.reset();
      boost::filesystem::remove_all(root);
      chain_clock_test::unpin();
    }

    // In the folder `name` under the rig's root.
    void attach_chain(std::vector<chain_test::fork_row> forks = {{16, 0, 0}}, const std::string &name = "lmdb")
    {
      block_maker::attach_chain(forks, (root / name).string());
    }
    // Start-up stores the network's genesis block, of version 1, through the
    // chain's own checks: the fork list must give version 1 at height 0.
    bool init_chain(std::vector<chain_test::fork_row> forks = {{1, 0, 0}, {16, 1, 0}},
                    const std::string &name = "lmdb")
    {
      return block_maker::init_chain(forks, (root / name).string());
    }

    static void set_now(uint64_t seconds) { pinned_us() = seconds * 1000000; }
    static void step(uint64_t seconds) { pinned_us() += seconds * 1000000; }
    static uint64_t now() { return pinned_us() / 1000000; }

    boost::filesystem::path root;
    std::mt19937_64 rng{66};
  };
}
