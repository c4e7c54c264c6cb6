// The rig's blocks are what the chain records: linked, versioned, and paying
// the reward the chain computes.
#include "chain_rig.h"

#include "cryptonote_basic/cryptonote_basic_impl.h"

namespace
{
namespace chain_rig_test_file
{
namespace
{
  using chain_rig_test::chain_rig;
  using chain_rig_test::made_block;

  TEST_F(chain_rig, made_blocks_pay_the_reward_on_their_parent)
  {
    attach_chain({{1, 0, 0}, {16, 3, 0}});
    EXPECT_EQ(db().height(), 1u);
    const made_block g = genesis();
    EXPECT_EQ(chain().get_tail_id(), g.id);

    const made_block a = make_block_on_top();
    EXPECT_EQ(a.height, 1u);
    EXPECT_EQ(a.b.prev_id, g.id);
    EXPECT_EQ(a.b.major_version, 1);
    uint64_t reward = 0;
    ASSERT_TRUE(cryptonote::get_block_reward(300000, 0, g.coins, reward, 1));
    EXPECT_EQ(a.coins, g.coins + reward);
    EXPECT_EQ(a.b.miner_tx.vin.size(), 1u);

    // Made blocks branch from any block the rig knows.
    const made_block b = make_block(a.id);
    const made_block c = make_block(b.id);
    EXPECT_EQ(c.height, 3u);
    EXPECT_EQ(c.b.major_version, 16);
    EXPECT_EQ(c.cumulative_difficulty, 4u);
    EXPECT_EQ(c.b.timestamp, g.b.timestamp + 360);
  }
}
}  // namespace chain_rig_test_file
}
