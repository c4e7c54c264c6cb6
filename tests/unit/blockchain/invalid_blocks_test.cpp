// The invalid-block record: one entry per id, kept until flushed, and seen by
// the block lookup as known.
#include "accept_rig.h"

#include <algorithm>
#include <sstream>

namespace
{
namespace invalid_blocks_test
{
namespace
{
  using chain_accept_test::access;
  using chain_rig_test::made_block;

  class invalid_blocks : public chain_accept_test::accept_rig
  {
  };

  // Goes through the hash's own stream operator, so the expected text takes the same form as a
  // hash streamed into a log line.
  std::string bracketed(const crypto::hash &h)
  {
    std::ostringstream s;
    s << h;
    return s.str();
  }

  TEST_F(invalid_blocks, an_id_is_recorded_once_and_again_after_a_flush)
  {
    attach_chain({{1, 0, 0}});
    const made_block a = make_block_on_top();
    // Both blocks sit on the same parent; the later timestamp makes b differ from a, so that it
    // gets its own id.
    const made_block b = make_block_on_top({}, a.b.timestamp + 1);
    common_test::log_records logs("blockchain:INFO", {"blockchain"});

    struct step
    {
      const made_block *block;
      bool flush_first;
      bool added;
      size_t count; // entries afterwards
    };
    // Traced: a is new (1), a again is refused (still 1), b joins it (2), then the flush drops
    // both, so a counts as new and the size is 1, not 3.
    const step steps[] = {
        {&a, false, true, 1},
        {&a, false, false, 1},
        {&b, false, true, 2},
        {&a, true, true, 1},
    };
    for (const step &s : steps)
    {
      if (s.flush_first)
        chain().flush_invalid_blocks();
      EXPECT_EQ(s.added, access::add_invalid(chain(), s.block->b, s.block->id));
      // Taken once per step, after the insertion: the exact comparison for a repeat holds only if
      // lines of earlier steps are no longer returned.
      const std::vector<std::string> lines = logs.messages("blockchain");
      if (s.added)
      {
        const std::string expected = "BLOCK ADDED AS INVALID: " + bracketed(s.block->id) + "\n, prev_id=" +
                                     bracketed(s.block->b.prev_id) + ", m_invalid_blocks count=" +
                                     std::to_string(s.count);
        // Searches among the captured lines, so other messages may stand beside this one; the
        // repeat case below compares the whole list instead.
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
      }
      else
      {
        const std::vector<std::string> expected = {"at insertion invalid by tx returned status existed"};
        EXPECT_EQ(expected, lines) << "no count line follows a repeat";
      }
      EXPECT_EQ(s.count, access::invalid(chain()).size());
    }
  }

  TEST_F(invalid_blocks, the_block_form_keeps_the_block_with_zeros_and_the_first_record_stays)
  {
    attach_chain({{1, 0, 0}});
    const made_block a = make_block_on_top();
    ASSERT_TRUE(access::add_invalid(chain(), a.b, a.id));
    const cryptonote::Blockchain::block_extended_info &bei = access::invalid(chain()).at(a.id);
    EXPECT_EQ(a.blob, cryptonote::block_to_blob(bei.block));
    // This form is handed only a block and an id, so there are no chain figures to store.
    EXPECT_EQ(0u, bei.height);
    EXPECT_EQ(0u, bei.cumulative_weight);
    EXPECT_EQ(0u, bei.cumulative_difficulty);
    EXPECT_EQ(0u, bei.already_generated_coins);

    // The extended form stores what it is given, under the caller's id; a
    // second record for the same id changes nothing.
    cryptonote::Blockchain::block_extended_info other;
    // Same block, but with nonzero figures: had the second call overwritten the record, the height
    // would read 9 instead of 0.
    other.block = a.b;
    other.height = 9;
    other.cumulative_weight = 8;
    other.cumulative_difficulty = 7;
    other.already_generated_coins = 6;
    EXPECT_FALSE(access::add_invalid(chain(), other, a.id));
    EXPECT_EQ(0u, access::invalid(chain()).at(a.id).height);
    // Hash of the six characters, unrelated to the block's own, which shows that the key isn't
    // recomputed from the block.
    const crypto::hash chosen = crypto::cn_fast_hash("chosen", 6);
    EXPECT_TRUE(access::add_invalid(chain(), other, chosen));
    EXPECT_EQ(9u, access::invalid(chain()).at(chosen).height);
    EXPECT_EQ(7u, access::invalid(chain()).at(chosen).cumulative_difficulty);
  }

  TEST_F(invalid_blocks, a_recorded_id_is_known_to_the_block_lookup_as_invalid)
  {
    attach_chain({{1, 0, 0}});
    const made_block a = make_block_on_top();
    int where = -1;
    // Establishes that the id is unknown beforehand, so the later hit can only come from the
    // record.
    EXPECT_FALSE(chain().have_block(a.id, &where));
    ASSERT_TRUE(access::add_invalid(chain(), a.b, a.id));
    EXPECT_TRUE(chain().have_block(a.id, &where));
    EXPECT_EQ(cryptonote::Blockchain::BLOCK_FOUND_INVALID, where);
    // Neither the store nor the alternative blocks gained anything.
    EXPECT_FALSE(db().block_exists(a.id));
    EXPECT_EQ(0u, chain().get_alternative_blocks_count());
  }
}
}  // namespace invalid_blocks_test
}
