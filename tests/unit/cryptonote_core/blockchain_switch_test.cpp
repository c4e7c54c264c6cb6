// A rollback that cannot put the old chain back: a checkpoint learnt after
// the old blocks were accepted names the branch's block at one of their
// heights, and the branch breaks below it. The chain is left as far as the
// rollback got, and the store stays one that received those blocks afresh.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "../blockchain/alt_rig.h"
#include "chain_test_rig.h"
#include "hex.h"

namespace
{
namespace blockchain_switch_test
{
namespace
{
  using alt_test::access;
  using alt_test::verdict;
  using chain_rig_test::made_block;

  const char *const panic_line = "PANIC! failed to add (again) block while chain switching during the rollback!";

  bool contains(const std::vector<std::string> &lines, const std::string &line)
  {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  class rollback_panic : public alt_test::alt_rig
  {
  public:
    // Genesis and four blocks through the chain's acceptance, on a new store.
    void start()
    {
      chain_test::recorded_pool().reset();
      attach_chain({{1, 0, 0}});
      main.assign(1, genesis());
      for (size_t i = 0; i < 4; ++i)
        main.push_back(grow(main.back().id));
    }

    // Five blocks on genesis, a second apart from the main chain's so that
    // no id repeats; the third pays its miner one unit more than the reward,
    // which only the main chain's checks see.
    std::vector<made_block> broken_branch()
    {
      std::vector<made_block> side;
      crypto::hash parent = main[0].id;
      for (size_t i = 0; i < 5; ++i)
      {
        made_block m = make_block(parent, {}, parent_of(parent).b.timestamp + 121);
        if (i == 2)
        {
          m.b.miner_tx.vout[0].amount += 1;
          m.b.miner_tx.invalidate_hashes();
          m = rebuilt(m);
        }
        side.push_back(m);
        parent = m.id;
      }
      return side;
    }

    // The node learns a checkpoint at `height` that the main chain's block
    // there does not match.
    void checkpoint(uint64_t height, const crypto::hash &id)
    {
      ASSERT_TRUE(access::points(chain()).add_checkpoint(height, larch::to_hex::string(larch::as_byte_span(id))));
    }

    std::vector<made_block> main;
  };

  TEST_F(rollback_panic, leaves_the_chain_where_the_old_blocks_stopped_coming_back)
  {
    struct case_t
    {
      const char *name;
      // Runs the case; the lines of category "blockchain" it logged come back.
      std::function<void(rollback_panic &, std::vector<std::string> &)> run;
    };
    const case_t cases[] = {
        {"a switch whose branch breaks at its third block",
         [](rollback_panic &t, std::vector<std::string> &lines) {
           const std::vector<made_block> side = t.broken_branch();
           for (size_t i = 0; i < 4; ++i)
           {
             const verdict v = t.offer(side[i].b);
             ASSERT_TRUE(v.ok && !v.bvc.m_added_to_main_chain) << i;
           }
           t.checkpoint(4, side[3].id);
           common_test::log_records logs("blockchain:INFO", {"blockchain"});
           const verdict v = t.offer(side[4].b);
           lines = logs.messages("blockchain");
           EXPECT_FALSE(v.ok);
           EXPECT_TRUE(v.bvc.m_verification_failed);
           EXPECT_FALSE(v.bvc.m_added_to_main_chain);
           EXPECT_TRUE(contains(lines, "Failed to switch to alternative blockchain"));
           // The branch's blocks that passed stay candidates, the rest goes;
           // the old block the checkpoint turned away is nowhere.
           EXPECT_TRUE(t.in_alt_store(side[0].id));
           EXPECT_TRUE(t.in_alt_store(side[1].id));
           for (size_t i = 2; i < 5; ++i)
             EXPECT_FALSE(t.in_alt_store(side[i].id)) << i;
           EXPECT_FALSE(t.in_alt_store(t.main[4].id));
         }},
        {"a rollback handed the old blocks itself",
         [](rollback_panic &t, std::vector<std::string> &lines) {
           crypto::hash other;
           memset(other.data, 0x5a, sizeof(other.data));
           t.checkpoint(4, other);
           std::list<cryptonote::block> old{t.main[3].b, t.main[4].b};
           common_test::log_records logs("blockchain:INFO", {"blockchain"});
           t.chain().prepare_handle_single_incoming_block(0);
           EXPECT_FALSE(access::rollback(t.chain(), old, 3));
           t.chain().cleanup_handle_incoming_blocks();
           lines = logs.messages("blockchain");
         }},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      start();
      std::vector<std::string> lines;
      c.run(*this, lines);
      EXPECT_TRUE(contains(lines, "CHECKPOINT VALIDATION FAILED")) << ::testing::PrintToString(lines);
      EXPECT_TRUE(contains(lines, panic_line)) << ::testing::PrintToString(lines);
      EXPECT_FALSE(contains(lines, "Rollback to height 1 was successful.") ||
                   contains(lines, "Rollback to height 3 was successful."));
      EXPECT_FALSE(contains(lines, "Restoration to previous blockchain successful as well."));
      std::vector<crypto::hash> expected;
      for (size_t i = 0; i < 4; ++i)
        expected.push_back(main[i].id);
      EXPECT_EQ(expected, main_ids());
      EXPECT_EQ(main[3].id, chain().get_tail_id());
      // Shorter, but whole: what a fresh store holds after the same blocks.
      EXPECT_EQ(digests_of(db()), replayed_digests());
    }
  }
}
}
}
