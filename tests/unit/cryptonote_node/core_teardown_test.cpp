// The core's end: deinit and destruction, while mining, after a failed
// start-up and without any start-up. Run under AddressSanitizer too: a
// mining thread that outlives a member it calls back into is a use after
// free there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "core_rig.h"

namespace cryptonote
{
  struct core_teardown_tag;

  template <>
  struct core_test_access<core_teardown_tag>
  {
    // Heap memory of a member the core releases before its miner, and which
    // the found-block path reaches through the relay.
    static size_t data_dir_length(const core &c) { return std::string(c.data_dir).size(); }
  };
}

namespace
{
namespace core_teardown_test
{
namespace
{
  namespace fs = boost::filesystem;
  using access = cryptonote::core_test_access<cryptonote::core_teardown_tag>;
  using core_test::core_rig;

  // A network layer that outlives the core and, on each relay, reads a
  // member of the core that destruction releases early: it counts the calls
  // that come after the core is gone.
  class watching_protocol : public cryptonote::i_cryptonote_protocol
  {
  public:
    bool synchronized_with_network() const override { return true; }
    bool relay_new_block(cryptonote::NOTIFY_NEW_FLUFFY_BLOCK::request &,
                         const larch::net_utils::connection_context &) override
    {
      note_call();
      return true;
    }
    bool relay_new_transactions(cryptonote::NOTIFY_NEW_TRANSACTIONS::request &, const boost::uuids::uuid &,
                                larch::net_utils::zone, cryptonote::relay_method) override
    {
      note_call();
      return true;
    }

    std::atomic<const cryptonote::core *> watched{nullptr};
    std::atomic<bool> core_gone{false};
    std::atomic<int> calls{0};
    std::atomic<int> calls_after_the_core{0};

  private:
    void note_call()
    {
      ++calls;
      if (core_gone)
        ++calls_after_the_core;
      else if (const cryptonote::core *c = watched.load())
      {
        EXPECT_GT(access::data_dir_length(*c), 0u);
      }
    }
  };

  // Blocks of version 1 are hashed without RandomX, whose mining dataset
  // would take gigabytes.
  const std::vector<std::string> version_1_blocks{"--regtest-hard-fork-version", "1"};

  void let_the_miner_run(cryptonote::miner &miner)
  {
    for (int i = 0; i < 1000 && !miner.is_mining(); ++i)
      usleep(1000);
    ASSERT_TRUE(miner.is_mining());
    // Long enough for the threads to be in their loop, hashing and calling
    // back; the test holds whatever phase they are in.
    usleep(300 * 1000);
  }

  TEST_F(core_rig, a_core_destroyed_while_mining_stops_its_miner_before_it_lets_go_of_anything)
  {
    watching_protocol protocol;
    ASSERT_TRUE(start(version_1_blocks, &protocol));
    protocol.watched = &core();
    ASSERT_TRUE(miner().start(account().get_keys().m_account_address, 2));
    let_the_miner_run(miner());
    destroy();
    protocol.core_gone = true;
    usleep(100 * 1000);
    EXPECT_EQ(protocol.calls_after_the_core, 0);

    // The store was closed in order: a restart finds the chain the miner
    // left behind.
    ASSERT_TRUE(restart(version_1_blocks));
    EXPECT_GE(core().get_current_blockchain_height(), 1u);
  }

  TEST_F(core_rig, deinit_stops_the_miner_then_closes_the_chain)
  {
    ASSERT_TRUE(start(version_1_blocks));
    ASSERT_TRUE(miner().start(account().get_keys().m_account_address, 2));
    let_the_miner_run(miner());
    EXPECT_TRUE(core().deinit());
    EXPECT_FALSE(miner().is_mining());
    // Again, and then destruction: each step finds the work already done.
    EXPECT_TRUE(core().deinit());
    destroy();
    ASSERT_TRUE(restart(version_1_blocks));
    EXPECT_GE(core().get_current_blockchain_height(), 1u);
  }

  // Locks, the pool's and the core's, that were never taken; a chain that
  // never had a store.
  TEST(core_teardown, a_core_that_never_started_is_destroyed_cleanly_with_or_without_deinit)
  {
    {
      cryptonote::core core(nullptr);
    }
    {
      cryptonote::core core(nullptr);
      EXPECT_TRUE(core.deinit());
    }
  }

  TEST_F(core_rig, a_core_whose_start_up_failed_part_way_is_destroyed_cleanly)
  {
    // Past the store, the chain and the pool: the update level is refused.
    ASSERT_FALSE(start_with({"--regtest", "--fixed-difficulty", "1", "--offline", "--check-updates", "weekly",
                             "--data-dir", data_dir()},
                            nullptr, true));
    destroy();
    // Before the store.
    ASSERT_FALSE(start({"--regtest-hard-fork-version", "17"}));
    destroy();
  }

  TEST_F(core_rig, destruction_without_deinit_writes_nothing_and_loses_nothing)
  {
    ASSERT_TRUE(start());
    add_block_through_chain();
    add_block_through_chain();
    const crypto::hash top = chain().get_tail_id();
    destroy();
    ASSERT_TRUE(restart());
    EXPECT_EQ(core().get_current_blockchain_height(), 3u);
    EXPECT_EQ(chain().get_tail_id(), top);
  }
}
}  // namespace core_teardown_test
}
