/*
 * Tests the checkpoint set itself: how entries are added, which heights they cover, and how
 * blocks, alternative blocks and other sets are judged against them. Most tests start from an
 * empty set or from one with points at 100 and 200, then compare return values, stored maps and
 * captured log messages. Hash and difficulty are stored in separate maps and in that order, so a
 * call can fail and still leave its hash behind. The last test loads the built-in tables of the
 * four networks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/log_records.h"
#include "checkpoints/checkpoints.h"
#include "hex.h"
#include "span.h"

namespace
{
namespace checkpoints_test
{
namespace
{
  const std::string hash_a = "d76da9fa7d2afc2ed56030e0067861db2d6a251043a6d14891915cf0d1215fae";
  const std::string hash_b = "48ca7cd3c8de5b6a4d53d2861fbdaedca141553559f9be9520068053cda8430b";

  // Uses EXPECT because ASSERT returns without a value and so works only in void functions. After
  // a failed conversion the test goes on with whatever h holds, but is already marked as failed.
  crypto::hash to_hash(const std::string &hex)
  {
    crypto::hash h;
    EXPECT_TRUE(larch::from_hex::to_buffer(larch::as_mut_byte_span(h), larch::span<const char>(hex.data(), hex.size())));
    return h;
  }

  cryptonote::checkpoints at_100_and_200()
  {
    cryptonote::checkpoints cp;
    EXPECT_TRUE(cp.add_checkpoint(100, hash_a));
    EXPECT_TRUE(cp.add_checkpoint(200, hash_b));
    return cp;
  }

  // Collects what the checkpoints category logs from its construction on. Tests create it after
  // the set-up calls whose messages they do not want to count.
  struct logged
  {
    logged() : records("checkpoints:DEBUG", {"checkpoints"}) {}
    std::vector<std::string> messages()
    {
      std::vector<std::string> out;
      for (const auto &r : records.take())
        out.push_back(r.message);
      return out;
    }
    common_test::log_records records;
  };
}

TEST(checkpoints, an_empty_set_covers_nothing_and_allows_every_alternative_but_genesis)
{
  const cryptonote::checkpoints cp;
  for (uint64_t h : {0ull, 1ull, 1000000ull})
  {
    EXPECT_FALSE(cp.covers_height(h));
    // Height 0 is refused even with no checkpoints at all, so the first block cannot be replaced.
    EXPECT_EQ(cp.allows_alternative_block(h + 10, h), h != 0);
    // 0 stands for "none below", so the result alone does not tell an empty set from a checkpoint
    // at height 0.
    EXPECT_EQ(cp.get_highest_height_below(h), 0u);
    // Starts as true so that the check after the call proves the flag was written. The null hash
    // passes because there is nothing at this height to compare it with.
    bool is_checkpoint = true;
    EXPECT_TRUE(cp.check_block(h, crypto::null_hash, is_checkpoint));
    EXPECT_FALSE(is_checkpoint);
  }
  EXPECT_EQ(cp.get_highest_height(), 0u);
}

TEST(checkpoints, heights_around_two_checkpoints)
{
  const cryptonote::checkpoints cp = at_100_and_200();
  struct case_t
  {
    uint64_t chain_height, block_height;
    // A checkpoint counts once the chain height is above it. At chain height 100 the point at 100
    // does not count yet, so block 50 is allowed; at 101 it does, so block 100 is refused and 101
    // allowed. At 201 the point at 200 decides, which refuses 150 although that is above 100.
    bool allowed;
  } alternatives[] = {{100, 50, true}, {101, 100, false}, {101, 101, true}, {250, 200, false},
                      {250, 201, true}, {250, 0, false},  {100, 0, false}, {201, 150, false}};
  for (const case_t &c : alternatives)
    EXPECT_EQ(cp.allows_alternative_block(c.chain_height, c.block_height), c.allowed)
        << c.chain_height << ", " << c.block_height;

  EXPECT_TRUE(cp.covers_height(0));
  // Covered means at or below the highest checkpoint, so 150 counts although no checkpoint is
  // stored there.
  EXPECT_TRUE(cp.covers_height(150));
  EXPECT_TRUE(cp.covers_height(200));
  EXPECT_FALSE(cp.covers_height(201));

  struct below_t
  {
    // Strictly below: asking at 200 gives 100, and asking at 100 finds nothing and gives 0.
    uint64_t height, below;
  } belows[] = {{200, 100}, {201, 200}, {100, 0}, {101, 100}, {0, 0}};
  for (const below_t &b : belows)
    EXPECT_EQ(cp.get_highest_height_below(b.height), b.below) << b.height;
  EXPECT_EQ(cp.get_highest_height(), 200u);
}

TEST(checkpoints, check_block_compares_the_stored_hash_and_logs_the_outcome)
{
  const cryptonote::checkpoints cp = at_100_and_200();
  logged log;
  bool is_checkpoint = false;
  EXPECT_TRUE(cp.check_block(100, to_hash(hash_a), is_checkpoint));
  EXPECT_TRUE(is_checkpoint);
  EXPECT_FALSE(cp.check_block(100, to_hash(hash_b), is_checkpoint));
  // The flag says whether the height has a checkpoint, not whether the block matched it, so it is
  // true after a mismatch too.
  EXPECT_TRUE(is_checkpoint);
  EXPECT_TRUE(cp.check_block(150, to_hash(hash_b), is_checkpoint));
  EXPECT_FALSE(is_checkpoint);
  EXPECT_FALSE(cp.check_block(200, to_hash(hash_a)));
  const std::vector<std::string> messages = log.messages();
  // Four blocks were checked but three messages are expected, as height 150 has no checkpoint and
  // logs nothing. ASSERT stops the test here if the count is wrong, before the list is indexed.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "CHECKPOINT PASSED FOR HEIGHT 100 <" + hash_a + ">");
  EXPECT_EQ(messages[1], "CHECKPOINT FAILED FOR HEIGHT 100. EXPECTED HASH: <" + hash_a + ">, FETCHED HASH: <" +
                             hash_b + ">");
}

TEST(checkpoints, add_checkpoint_accepts_only_64_hex_digits)
{
  // The rows with a leading blank, a "0x" or a final g are still 64 characters long, so they are
  // refused for their characters and not for their length.
  struct case_t
  {
    std::string text;
    bool ok;
  } cases[] = {
      {hash_a, true},
      {"D76DA9FA7D2AFC2ED56030E0067861DB2D6A251043A6D14891915CF0D1215FAE", true},
      {hash_a.substr(1), false},
      {hash_a + "0", false},
      {hash_a.substr(1) + "g", false},
      {" " + hash_a.substr(1), false},
      {"0x" + hash_a.substr(2), false},
      {"", false},
  };
  for (const case_t &c : cases)
  {
    cryptonote::checkpoints cp;
    logged log;
    EXPECT_EQ(cp.add_checkpoint(5, c.text), c.ok) << c.text;
    EXPECT_EQ(cp.get_hash_checkpoints().size(), c.ok ? 1u : 0u);
    // The upper case row is compared with the lower case hash as well, which shows that the binary
    // value is stored and not the text.
    if (c.ok)
      EXPECT_EQ(cp.get_hash_checkpoints().at(5), to_hash(hash_a));
    else
      EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to parse checkpoint hash string into binary representation!"});
  }
}

TEST(checkpoints, a_height_never_changes_its_values)
{
  cryptonote::checkpoints cp;
  ASSERT_TRUE(cp.add_checkpoint(7, hash_a, "0x10"));
  // The same values again are accepted.
  EXPECT_TRUE(cp.add_checkpoint(7, hash_a, "0x10"));
  EXPECT_EQ(cp.get_hash_checkpoints().size(), 1u);
  EXPECT_EQ(cp.get_difficulty_checkpoints().size(), 1u);

  logged log;
  EXPECT_FALSE(cp.add_checkpoint(7, hash_b));
  // The hash agrees this time, so the call gets past the hash comparison and is refused for the
  // difficulty, 17 against the stored 16.
  EXPECT_FALSE(cp.add_checkpoint(7, hash_a, "0x11"));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Checkpoint at given height already exists, and hash for new checkpoint was different!",
                "Difficulty checkpoint at given height already exists, and difficulty for new checkpoint was different!"}));
  EXPECT_EQ(cp.get_hash_checkpoints().at(7), to_hash(hash_a));
  EXPECT_EQ(cp.get_difficulty_checkpoints().at(7), 16);
  // A hash without difficulty leaves the stored difficulty alone.
  EXPECT_TRUE(cp.add_checkpoint(7, hash_a));
  EXPECT_EQ(cp.get_difficulty_checkpoints().at(7), 16);
}

TEST(checkpoints, difficulty_texts_in_each_notation)
{
  using cryptonote::difficulty_type;
  struct case_t
  {
    const char *text;
    bool ok;
    difficulty_type value;
  } cases[] = {
      {"26", true, 26},
      {"0x1a", true, 26},
      {"0X1A", true, 26},
      {"032", true, 26},
      {"0", true, 0},
      {"340282366920938463463374607431768211455", true, ~difficulty_type(0)},
      {"0x12g", false, 0},
      {"12a", false, 0},
      {"089", false, 0},
  };
  for (const case_t &c : cases)
  {
    cryptonote::checkpoints cp;
    logged log;
    EXPECT_EQ(cp.add_checkpoint(1, hash_a, c.text), c.ok) << c.text;
    const auto messages = log.messages();
    if (c.ok)
    {
      EXPECT_EQ(cp.get_difficulty_checkpoints().at(1), c.value) << c.text;
      EXPECT_TRUE(messages.empty());
    }
    else
    {
      EXPECT_TRUE(cp.get_difficulty_checkpoints().empty());
      EXPECT_EQ(messages, std::vector<std::string>{std::string("Failed to parse difficulty checkpoint: ") + c.text});
    }
    // The hash is stored before the difficulty is looked at.
    EXPECT_EQ(cp.get_hash_checkpoints().size(), 1u);
    bool is_checkpoint = false;
    // A false result from add_checkpoint therefore does not mean that nothing changed: the hash is
    // enforced from now on.
    EXPECT_TRUE(cp.check_block(1, to_hash(hash_a), is_checkpoint));
    EXPECT_TRUE(is_checkpoint);
  }
}

TEST(checkpoints, conflicts_are_different_hashes_at_shared_heights)
{
  const cryptonote::checkpoints cp = at_100_and_200();
  cryptonote::checkpoints disjoint, agreeing, disagreeing;
  ASSERT_TRUE(disjoint.add_checkpoint(300, hash_a));
  // Carries a difficulty that the other set lacks at height 100. That is no conflict, since the
  // hashes are the same.
  ASSERT_TRUE(agreeing.add_checkpoint(100, hash_a, "0x99"));
  ASSERT_TRUE(disagreeing.add_checkpoint(200, hash_a));
  EXPECT_TRUE(cp.check_for_conflicts(disjoint));
  EXPECT_TRUE(cp.check_for_conflicts(agreeing));
  EXPECT_TRUE(cp.check_for_conflicts(cryptonote::checkpoints()));
  logged log;
  EXPECT_FALSE(cp.check_for_conflicts(disagreeing));
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "Checkpoint at given height already exists, and hash for new checkpoint was different!"});
}

TEST(checkpoints, built_in_tables_per_network)
{
  struct case_t
  {
    cryptonote::network_type nettype;
    // Sizes of the two maps after loading. They differ where a table has an entry without a
    // difficulty, as on the main network with 1 hash and 0 difficulties.
    size_t hashes, difficulties;
    uint64_t highest;
  } cases[] = {{cryptonote::MAINNET, 1, 0, 186796},
               {cryptonote::TESTNET, 4, 4, 1450000},
               {cryptonote::STAGENET, 3, 3, 550000},
               {cryptonote::FAKECHAIN, 1, 0, 186796}};
  for (const case_t &c : cases)
  {
    cryptonote::checkpoints cp;
    EXPECT_TRUE(cp.init_default_checkpoints(c.nettype));
    EXPECT_EQ(cp.get_hash_checkpoints().size(), c.hashes);
    EXPECT_EQ(cp.get_difficulty_checkpoints().size(), c.difficulties);
    EXPECT_EQ(cp.get_highest_height(), c.highest);
    // Twice is fine: the same values are accepted again.
    EXPECT_TRUE(cp.init_default_checkpoints(c.nettype));
  }
  cryptonote::checkpoints testnet;
  ASSERT_TRUE(testnet.init_default_checkpoints(cryptonote::TESTNET));
  EXPECT_EQ(testnet.get_hash_checkpoints().at(1000000), to_hash("46b690b710a07ea051bc4a6b6842ac37be691089c0f7758cfeec4d5fc0b4a258"));
  EXPECT_EQ(testnet.get_difficulty_checkpoints().at(1450000), cryptonote::difficulty_type("0xa639e2930e"));
  EXPECT_EQ(testnet.get_difficulty_checkpoints().at(0), 1);

  cryptonote::checkpoints clash;
  // A different hash already stored at the built-in height makes the built-in load fail, so what
  // was added first is not overwritten.
  ASSERT_TRUE(clash.add_checkpoint(186796, hash_b));
  EXPECT_FALSE(clash.init_default_checkpoints(cryptonote::MAINNET));

  // The first refused entry stops the load; the ones before it stay.
  cryptonote::checkpoints partial;
  ASSERT_TRUE(partial.add_checkpoint(1058600, hash_a));
  EXPECT_FALSE(partial.init_default_checkpoints(cryptonote::TESTNET));
  // Two table entries below 1058600 plus the one added by hand. The entry at 1058600 is refused,
  // so 1450000 is not reached.
  EXPECT_EQ(partial.get_hash_checkpoints().size(), 3u);
  EXPECT_EQ(partial.get_hash_checkpoints().count(1450000), 0u);
}
}  // namespace checkpoints_test
}
