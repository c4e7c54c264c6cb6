// The core's start-up.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "core_rig.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"

namespace
{
  namespace fs = boost::filesystem;
  using core_test::core_rig;

  TEST_F(core_rig, a_fresh_core_comes_up_at_the_genesis_of_a_fixed_difficulty_regression_test_chain)
  {
    ASSERT_TRUE(start());
    EXPECT_EQ(core().get_nettype(), cryptonote::FAKECHAIN);
    EXPECT_EQ(core().get_current_blockchain_height(), 1u);
    EXPECT_EQ(chain().get_difficulty_for_next_block(), 1);
    EXPECT_FALSE(core().synchronized_with_network());

    cryptonote::block genesis;
    const cryptonote::network_config &config = cryptonote::get_config(cryptonote::FAKECHAIN);
    ASSERT_TRUE(cryptonote::generate_genesis_block(genesis, config.genesis_tx, config.genesis_nonce));
    EXPECT_EQ(chain().get_block_id_by_height(0), cryptonote::get_block_hash_value(genesis));
    EXPECT_TRUE(fs::exists(fs::path(store_folder()) / "data.mdb"));

    EXPECT_TRUE(core().deinit());
    destroy();
    // The store was closed and let go: the next core opens it again.
    ASSERT_TRUE(restart());
    EXPECT_EQ(core().get_current_blockchain_height(), 1u);
  }
}
