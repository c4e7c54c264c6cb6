// Alternative blocks: the verdict, flags, message and stored record of each
// way a block off the main chain is taken or refused; the branches rebuilt
// from the store; and the listings of stored alternative blocks and chains.
#include <functional>
#include <limits>
#include <set>

#include "alt_rig.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/pow.h"
#include "hex.h"

namespace
{
namespace alt_chain_test
{
namespace
{
  using alt_test::access;
  using alt_test::alt_record;
  using alt_test::verdict;
  using chain_rig_test::made_block;
  using cryptonote::block;

  // Bare hex without brackets: the two miner-transaction messages print an id this way, while the
  // other messages with an id wrap it in angle brackets through bracketed(). The comparison is
  // exact, so the two spellings cannot be swapped.
  std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }
  std::string bracketed(const crypto::hash &h) { return "<" + hex(h) + ">"; }

  crypto::hash some_hash(uint8_t fill)
  {
    crypto::hash h;
    memset(h.data, fill, sizeof(h.data));
    return h;
  }

  // Public: the cases' lambdas reach it through a reference.
  class alt_chain : public alt_test::alt_rig
  {
  public:
    // A main chain of 6 written straight into the store: genesis and 1 to 5.
    void main_chain_of_6(const std::string &name = "lmdb")
    {
      // The cases call this once per row with a new name, so that no row sees the blocks another
      // one stored.
      attach_chain({{1, 0, 0}}, name);
      // Assigning drops the blocks of an earlier call, which keeps the index equal to the height:
      // main[2] is the block at height 2.
      main.assign(1, genesis());
      for (int i = 0; i < 5; ++i)
      {
        // The block is made on the current top, so the one before it has to be in the store
        // already; making all five first and storing them afterwards would not give a chain.
        main.push_back(make_block_on_top());
        store_block(main.back());
      }
    }

    // The same main chain in a fresh store, then every stored alternative
    // block handled again lowest first: the tables must be equal.
    db_test::table_digests replayed_over_stored_main()
    {
      // Lowest first puts a parent into the fresh store before its child, which would otherwise be
      // taken for an orphan.
      const std::vector<alt_record> alts = alt_records();
      chain_rig_test::block_maker fresh;
      // The counter gives the fresh store a directory of its own, since one test replays many
      // times under the same root.
      fresh.attach_chain(fork_rows, (root / ("fresh" + std::to_string(++fresh_count))).string());
      // Starts at 1 because attaching the chain already supplies the genesis block.
      for (size_t i = 1; i < main.size(); ++i)
        fresh.store_block(main[i]);
      for (const alt_record &r : alts)
      {
        // No supplement is passed, so the replay runs with an empty one whatever the case put into
        // the fixture's.
        const verdict v = handle_alt_in(fresh, r.b);
        EXPECT_TRUE(v.ok) << "replaying height " << r.data.height;
      }
      return digests_of(fresh.db());
    }

    // Indexed by height; main[5] is the top that the cases expect to stay in place.
    std::vector<made_block> main;
    // Handed to handle_alt for each case. A case's make function can fill it, and the loop empties
    // it before the next case.
    cryptonote::pool_supplement supplement;
  };

  // Expected values of four verdict flags, given in this order in the rows. The loop requires the
  // remaining flags it looks at to be false for all rows.
  struct flags
  {
    bool added, failed, orphaned, bad_pow;
  };

  // Runs a table of cases. For each one a new main chain is built, make() prepares it and returns
  // a block, the block goes straight to the alternative handling, and then the verdict, the log,
  // the block counts and the tables are checked.
  TEST_F(alt_chain, each_verdict_with_its_flags_message_and_record)
  {
    struct case_t
    {
      // Not only a label: a name containing "record" or "branch" skips the table comparison at the
      // end of the loop, so renaming a case can change what is checked.
      const char *name;
      // Makes the block to offer; may prepare the chain first.
      std::function<made_block(alt_chain &)> make;
      // The return value of the handling, which is not the same as being stored: the orphan case
      // returns true and leaves 0 alternative blocks.
      bool result;
      flags expected;
      // The one message of the refusal (or the alternative line), built from
      // the block; empty: none expected.
      std::function<std::string(const made_block &)> message;
      // The log category searched for the message; the same text logged under another category
      // does not count.
      const char *category;
      // Counts all alternative records, including those make() stored itself and those that do not
      // parse.
      size_t alt_blocks_after;
    };
    // Two hours are 7200 seconds, so this is one second beyond the limit.
    const uint64_t future = now() + 7201;
    const case_t cases[] = {
        {"parent in neither chain",
         [](alt_chain &t) {
           // Made at height 4 but never offered, so its child at height 5 names a parent that
           // neither the main chain nor the alternative store holds.
           const made_block unseen = t.make_block(t.main[3].id);
           return t.make_block(unseen.id);
         },
         true, {false, false, true, false},
         [this](const made_block &m) {
           return "Block recognized as orphaned and rejected, id = " + bracketed(m.id) +
                  ", height 5, parent in alt 0, parent in main 0 (parent " + bracketed(m.b.prev_id) +
                  ", current top " + bracketed(main[5].id) + ", chain height 6)";
         },
         "verify", 0},
        {"miner transaction claims height 0",
         [](alt_chain &t) {
           made_block m = t.make_block(t.main[2].id);
           boost::get<cryptonote::txin_gen>(m.b.miner_tx.vin[0]).height = 0;
           // The transaction caches its hash. Without this the block would be rebuilt over the
           // hash of the unchanged miner transaction; rebuilt() only drops the block's own cached
           // hashes.
           m.b.miner_tx.invalidate_hashes();
           return t.rebuilt(m);
         },
         false, {false, true, false, false},
         [](const made_block &m) {
           return "Block with id: " + hex(m.id) + " (as alternative), but miner tx says height is 0.";
         },
         "verify", 0},
        {"at or below the checkpoint the chain has passed",
         [](alt_chain &t) {
           // The checkpoint carries the main chain's own hash at height 4, so it agrees with the
           // chain. What refuses the block is its height, 3, which lies below a checkpoint that a
           // chain of height 6 has passed.
           EXPECT_TRUE(access::points(t.chain()).add_checkpoint(4, hex(t.main[4].id)));
           return t.make_block(t.main[2].id);
         },
         false, {false, true, false, false},
         [](const made_block &m) {
           return "Block with id: " + bracketed(m.id) +
                  "\n can't be accepted for alternative chain, block height: 3\n blockchain height: 6";
         },
         "verify", 0},
        {"a version the fork table does not give its height",
         [](alt_chain &t) {
           made_block m = t.make_block(t.main[2].id);
           // The version is part of the hashed header, so the block needs rebuilt() for its blob
           // and id to match again.
           m.b.major_version = 2;
           return t.rebuilt(m);
         },
         false, {false, true, false, false},
         [](const made_block &m) { return "Block with id: " + bracketed(m.id) + "\nhas old version for height 3"; },
         "blockchain", 0},
        {"a timestamp past local time and two hours",
         [future](alt_chain &t) { return t.make_block(t.main[2].id, {}, future); },
         false, {false, true, false, false},
         [future](const made_block &m) {
           return "Block with id: " + bracketed(m.id) + "\n for alternative chain, has invalid timestamp: " +
                  std::to_string(future);
         },
         "verify", 0},
        {"another hash at a checkpoint of its height",
         [](alt_chain &t) {
           // Three branch blocks stored first: the fourth is at height 6,
           // above the chain, where a checkpoint does not shut the window.
           crypto::hash parent = t.main[2].id;
           // The three blocks take heights 3 to 5 and reach cumulative difficulty 4, 5 and 6. That
           // only ties with the main chain's 6, so they stay alternative and the count afterwards
           // is 3.
           for (int i = 0; i < 3; ++i)
           {
             const made_block m = t.make_block(parent);
             EXPECT_TRUE(t.handle_alt(m.b).ok);
             parent = m.id;
           }
           // This hash belongs to no block made here, so whichever block arrives at height 6
           // mismatches it.
           EXPECT_TRUE(access::points(t.chain()).add_checkpoint(6, hex(some_hash(7))));
           return t.make_block(parent);
         },
         false, {false, true, false, false}, [](const made_block &) { return std::string("CHECKPOINT VALIDATION FAILED"); },
         "blockchain", 3},
        {"a proof of work short of the difficulty",
         [](alt_chain &t) {
           // Set after the main chain is stored, so only the offered block has to meet it. At
           // 2^127 a hash passes with a chance of about 1 in 2^127; the message prints the same
           // number in decimal.
           access::set_fixed_difficulty(t.chain(), cryptonote::difficulty_type(1) << 127);
           return t.make_block(t.main[2].id);
         },
         false, {false, true, false, true},
         [](const made_block &m) {
           crypto::hash pow;
           // The expected hash is computed from the block itself, at height 3, because it differs
           // with the block's contents and cannot be written out in the table.
           cryptonote::get_block_longhash(nullptr, m.b, pow, 3, nullptr, 0);
           return "Block with id: " + bracketed(m.id) + "\n for alternative chain, does not have enough proof of work: " +
                  bracketed(pow) + "\n expected difficulty: 170141183460469231731687303715884105728";
         },
         "verify", 0},
        {"a miner transaction for another height",
         [](alt_chain &t) {
           made_block m = t.make_block(t.main[2].id);
           // The block sits at height 3 and claims 4. A claim other than 0 gets past the refusal
           // of height 0 and fails on the comparison with the height that follows from the parent.
           boost::get<cryptonote::txin_gen>(m.b.miner_tx.vin[0]).height = 4;
           m.b.miner_tx.invalidate_hashes();
           return t.rebuilt(m);
         },
         false, {false, true, false, false},
         [](const made_block &m) {
           return "Block with id: " + hex(m.id) + " (as alternative) has incorrect miner transaction.";
         },
         "verify", 0},
        {"a parent record that does not parse",
         [](alt_chain &t) {
           made_block m = t.make_block(t.main[2].id);
           // The parent is replaced by an id under which only the junk below is stored, so the
           // lookup finds a record but no block in it. None of the flags is set: the fault is in
           // the store, not in the offered block.
           m.b.prev_id = some_hash(9);
           const std::string junk = "not a block";
           // Direct writes to the store get a batch of their own, which is closed before the block
           // is handled inside another one.
           t.db().batch_start(1, 0);
           t.db().add_alt_block(m.b.prev_id, {3, 100, 3, 0, 0}, larch::to_span(junk));
           t.db().batch_stop();
           return t.rebuilt(m);
         },
         false, {false, false, false, false}, [](const made_block &) { return std::string("Failed to parse alt block"); },
         "blockchain", 1},
        {"a branch whose oldest block hangs from no main-chain block",
         [](alt_chain &t) {
           made_block loose = t.make_block(t.main[2].id);
           // Given a parent that is stored nowhere. Offered normally the block would be an orphan
           // and not be kept, so its record is written by hand, and a child is then offered on top
           // of it.
           loose.b.prev_id = some_hash(5);
           loose = t.rebuilt(loose);
           t.db().batch_start(1, 0);
           t.db().add_alt_block(loose.id, {3, 100, 4, 0, loose.coins}, larch::to_span(loose.blob));
           t.db().batch_stop();
           return t.make_block(loose.id);
         },
         false, {false, false, false, false},
         [](const made_block &) { return std::string("alternate chain does not appear to connect to main chain..."); },
         "blockchain", 1},
        {"a branch whose record puts it at another height than its parent",
         [](alt_chain &t) {
           const made_block m = t.make_block(t.main[2].id);
           t.db().batch_start(1, 0);
           // The block is a child of main[2] and so belongs at height 3, but its record says 4.
           // The blob is intact; only the record's height disagrees with the fork point.
           t.db().add_alt_block(m.id, {4, 100, 5, 0, m.coins}, larch::to_span(m.blob));
           t.db().batch_stop();
           return t.make_block(m.id);
         },
         false, {false, false, false, false},
         [](const made_block &) { return std::string("alternative chain has wrong connection to main chain"); },
         "blockchain", 1},
        {"a branch record above the main chain's top",
         [](alt_chain &t) {
           const made_block m = t.make_block(t.main[2].id);
           t.db().batch_start(1, 0);
           // Height 6 is one above the top, 5, so the main chain has no block at the height where
           // this branch claims to start.
           t.db().add_alt_block(m.id, {6, 100, 5, 0, m.coins}, larch::to_span(m.blob));
           t.db().batch_stop();
           return t.make_block(m.id);
         },
         false, {false, false, false, false},
         [](const made_block &) { return std::string("main blockchain wrong height"); }, "blockchain", 1},
        {"a supplement transaction that fails the non-input rules",
         [](alt_chain &t) {
           cryptonote::transaction bad;
           bad.version = 0;
           // The key and the blob are arbitrary. The entry reaches the check because the loop
           // passes this same supplement along with the block.
           t.supplement.txs_by_txid.emplace(some_hash(3), std::make_pair(bad, cryptonote::blobdata("x")));
           return t.make_block(t.main[2].id);
         },
         false, {false, true, false, false},
         [](const made_block &m) { return "Transaction pool supplement verification failure for alt block " + bracketed(m.id); },
         "verify", 0},
        {"already stored",
         [](alt_chain &t) {
           // Stored once here and returned, so the loop offers the same block a second time. That
           // is refused without any flag, and the count stays 1.
           const made_block m = t.make_block(t.main[2].id);
           EXPECT_TRUE(t.handle_alt(m.b).ok);
           return m;
         },
         false, {false, false, false, false},
         [](const made_block &) { return std::string("insertion of new alternative block returned as it already exists"); },
         "blockchain", 1},
        {"equal work stays alternative",
         [](alt_chain &t) {
           const made_block a = t.make_block(t.main[2].id);
           const made_block b = t.make_block(a.id);
           EXPECT_TRUE(t.handle_alt(a.b).ok);
           EXPECT_TRUE(t.handle_alt(b.b).ok);
           // The branch starts from cumulative difficulty 3 at main[2] and adds 1 per block: 4, 5,
           // then 6 for this one. The main chain's top also has 6, and a tie does not switch.
           return t.make_block(b.id);
         },
         true, {false, false, false, false},
         [](const made_block &m) {
           crypto::hash pow;
           cryptonote::get_block_longhash(nullptr, m.b, pow, 5, nullptr, 0);
           // The difficulty printed is the block's own, 1, not the branch's cumulative 6.
           return "----- BLOCK ADDED AS ALTERNATIVE ON HEIGHT 5\nid:\t" + bracketed(m.id) + "\nPoW:\t" + bracketed(pow) +
                  "\ndifficulty:\t1";
         },
         "global", 3},
    };

    int n = 0;
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      main_chain_of_6("lmdb" + std::to_string(++n));
      supplement.txs_by_txid.clear();
      // Runs before the log recorder exists, so messages from the preparation cannot satisfy the
      // search below.
      const made_block m = c.make(*this);
      // Taken after make(), because make() may store records itself; only what the offered block
      // changes is to be measured.
      const std::vector<alt_record> before = alt_records();
      std::vector<std::string> messages;
      verdict v;
      {
        // The scope ends the recording before the checks, so the replay's own log lines stay out
        // of it.
        common_test::log_records logs("verify:INFO,blockchain:INFO,global:INFO", {"verify", "blockchain", "global"});
        v = handle_alt(m.b, &supplement);
        messages = logs.messages(c.category);
      }
      EXPECT_EQ(c.result, v.ok);
      EXPECT_EQ(c.expected.added, v.bvc.m_added_to_main_chain);
      EXPECT_EQ(c.expected.failed, v.bvc.m_verification_failed);
      EXPECT_EQ(c.expected.orphaned, v.bvc.m_marked_orphaned);
      EXPECT_EQ(c.expected.bad_pow, v.bvc.m_bad_pow);
      // m_already_exists stays false even in the case where the block is already stored; that
      // refusal shows only in the return value and the log.
      EXPECT_FALSE(v.bvc.m_already_exists || v.bvc.m_partial_block_reward || v.bvc.m_missing_txs);
      const std::string expected = c.message(m);
      // Other messages in the category are allowed, but one of them has to equal the expected text
      // in full.
      EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end())
          << "expected: " << expected << "\nlogged:\n" << ::testing::PrintToString(messages);
      EXPECT_EQ(c.alt_blocks_after, db().get_alt_block_count());
      EXPECT_EQ(6u, db().height());
      EXPECT_EQ(main[5].id, chain().get_tail_id());

      // A refusal leaves no trace: the stored records are those before it,
      // and equal those of a store that saw only the accepted blocks.
      if (!c.result)
      {
        // Compares the number of records that parse. Junk records are left out of both lists and
        // are covered by the count above.
        const std::vector<alt_record> after = alt_records();
        ASSERT_EQ(before.size(), after.size());
      }
      // Leaves out the cases that write records into the store by hand. The handling would not
      // produce such records from the blocks alone, so a replay could not arrive at equal tables.
      if (std::string(c.name).find("record") == std::string::npos &&
          std::string(c.name).find("branch") == std::string::npos)
      {
        EXPECT_EQ(digests_of(db()), replayed_over_stored_main());
      }
    }
  }

  TEST_F(alt_chain, the_stored_record_carries_the_block_in_its_context)
  {
    main_chain_of_6();
    const made_block a = make_block(main[2].id);
    const made_block b = make_block(a.id);
    // A transaction neither the pool nor the store knows: its weight is
    // unknown, and so the block's; that is no fault of the block.
    made_block unknown_tx = make_block(b.id);
    // Added after the block was made, so its id changes; from here on c is the block to use, not
    // unknown_tx.
    unknown_tx.b.tx_hashes.push_back(some_hash(0x42));
    const made_block c = rebuilt(unknown_tx);
    for (const made_block *m : {&a, &b, &c})
    {
      const verdict v = handle_alt(m->b);
      EXPECT_TRUE(v.ok);
      EXPECT_FALSE(v.bvc.m_added_to_main_chain || v.bvc.m_verification_failed || v.bvc.m_marked_orphaned);
    }
    const std::vector<alt_record> records = alt_records();
    ASSERT_EQ(3u, records.size());
    const made_block *made[] = {&a, &b, &c};
    // The records come lowest first and the three blocks have heights 3, 4 and 5, so index i means
    // the same block in both lists.
    for (size_t i = 0; i < 3; ++i)
    {
      const cryptonote::alt_block_data_t &d = records[i].data;
      EXPECT_EQ(3 + i, d.height);
      EXPECT_EQ(made[i]->id, cryptonote::get_block_hash_value(records[i].b));
      // Fixed difficulty 1 over main blocks of cumulative difficulty 1 to 3.
      EXPECT_EQ(4 + i, d.cumulative_difficulty_low);
      EXPECT_EQ(0u, d.cumulative_difficulty_high);
      EXPECT_EQ(made[i]->coins, d.already_generated_coins);
      // The first two blocks weigh what their miner transaction weighs. The third lists a
      // transaction of unknown weight, which makes the whole figure 0 and not just that
      // transaction's share.
      EXPECT_EQ(i < 2 ? cryptonote::compute_transaction_weight(made[i]->b.miner_tx) : 0u, d.cumulative_weight);
    }
  }

  TEST_F(alt_chain, coins_saturate_at_the_largest_count)
  {
    main_chain_of_6();
    // A parent record that claims nearly every coin there is.
    const made_block a = make_block(main[2].id);
    db().batch_start(1, 0);
    // Written by hand, since handling the block would record its real coin count. Only 5 units
    // remain below the largest value, so the child's reward goes past it; plain addition would
    // wrap round to a small number.
    db().add_alt_block(a.id, {3, 100, 4, 0, std::numeric_limits<uint64_t>::max() - 5}, larch::to_span(a.blob));
    db().batch_stop();
    const made_block b = make_block(a.id);
    ASSERT_TRUE(handle_alt(b.b).ok);
    cryptonote::alt_block_data_t d{};
    ASSERT_TRUE(db().get_alt_block(b.id, &d, nullptr));
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), d.already_generated_coins);
  }

  TEST_F(alt_chain, a_branch_is_rebuilt_oldest_first_with_its_timestamps_newest_first)
  {
    main_chain_of_6();
    const made_block a = make_block(main[2].id, {}, main[2].b.timestamp + 7);
    const made_block b = make_block(a.id, {}, a.b.timestamp + 11);
    ASSERT_TRUE(handle_alt(a.b).ok);
    ASSERT_TRUE(handle_alt(b.b).ok);

    std::list<cryptonote::Blockchain::block_extended_info> branch;
    // A leftover value that the rebuild must discard: the expected list below has no 99 in it.
    std::vector<uint64_t> timestamps = {99};
    ASSERT_TRUE(access::build_alt_chain(chain(), b.id, branch, timestamps));
    ASSERT_EQ(2u, branch.size());
    EXPECT_EQ(a.id, cryptonote::get_block_hash_value(branch.front().block));
    EXPECT_EQ(b.id, cryptonote::get_block_hash_value(branch.back().block));
    EXPECT_EQ(3u, branch.front().height);
    EXPECT_EQ(4u, branch.back().height);
    // The branch's own, then the main chain's from the fork down, without
    // the genesis block.
    EXPECT_EQ((std::vector<uint64_t>{b.b.timestamp, a.b.timestamp, main[2].b.timestamp, main[1].b.timestamp}),
              timestamps);

    // From a main-chain parent: nothing in the branch, the main chain's
    // timestamps from the parent down.
    branch.clear();
    // The timestamps still hold the four values of the first call, so this also shows that the
    // list is replaced and not extended.
    ASSERT_TRUE(access::build_alt_chain(chain(), main[4].id, branch, timestamps));
    EXPECT_TRUE(branch.empty());
    EXPECT_EQ((std::vector<uint64_t>{main[4].b.timestamp, main[3].b.timestamp, main[2].b.timestamp, main[1].b.timestamp}),
              timestamps);

    common_test::log_records logs("blockchain:ERROR", {"blockchain"});
    // An id known to neither the main chain nor the alternative store: the walk has nowhere to
    // connect, and the call returns false with an internal error in the log.
    EXPECT_FALSE(access::build_alt_chain(chain(), some_hash(1), branch, timestamps));
    EXPECT_EQ((std::vector<std::string>{"internal error: broken imperative condition: parent_in_main"}),
              logs.messages("blockchain"));
  }

  TEST_F(alt_chain, listings_of_alternative_blocks_and_chains)
  {
    main_chain_of_6();
    // Starts with one element so that appending nothing can be told from clearing the list.
    std::vector<block> listed(1);
    EXPECT_TRUE(chain().get_alternative_blocks(listed));
    EXPECT_EQ(1u, listed.size()) << "an empty store appends nothing";
    EXPECT_TRUE(chain().get_alternative_chains().empty());

    // One branch of three, then a second tip on its first block, and a lone
    // block on the main chain.
    const made_block a = make_block(main[2].id);
    const made_block b = make_block(a.id);
    const made_block c = make_block(b.id);
    for (const made_block *m : {&a, &b, &c})
      ASSERT_TRUE(handle_alt(m->b).ok);
    auto chains = chain().get_alternative_chains();
    ASSERT_EQ(1u, chains.size());
    // A chain's ids run from the tip back to the fork, the reverse of the order in which the
    // blocks were stored.
    EXPECT_EQ((std::vector<crypto::hash>{c.id, b.id, a.id}), chains[0].second);
    EXPECT_EQ(c.id, cryptonote::get_block_hash_value(chains[0].first.block));
    EXPECT_EQ(5u, chains[0].first.height);
    // 3 at the fork plus 1 for each of three blocks. This equals the main chain's top, so the
    // branch is still an alternative to be listed.
    EXPECT_EQ(6u, chains[0].first.cumulative_difficulty);

    // A sibling of b on the same parent; the explicit timestamp sets it apart. Neither this block
    // nor e outweighs the main chain: d reaches 5 and e reaches 6.
    const made_block d = make_block(a.id, {}, a.b.timestamp + 1);
    const made_block e = make_block(main[4].id);
    ASSERT_TRUE(handle_alt(d.b).ok);
    ASSERT_TRUE(handle_alt(e.b).ok);
    chains = chain().get_alternative_chains();
    // A set, so the test does not depend on the order in which the chains are returned.
    std::set<std::vector<crypto::hash>> got;
    for (const auto &entry : chains)
    {
      EXPECT_EQ(entry.second.front(), cryptonote::get_block_hash_value(entry.first.block));
      got.insert(entry.second);
    }
    // Block a appears in two chains, since both tips descend from it, while e forms a chain of
    // one.
    EXPECT_EQ((std::set<std::vector<crypto::hash>>{{c.id, b.id, a.id}, {d.id, a.id}, {e.id}}), got);

    // An unreadable record is skipped with its message.
    const std::string junk = "junk";
    db().batch_start(1, 0);
    db().add_alt_block(some_hash(0), {9, 0, 0, 0, 0}, larch::to_span(junk));
    db().batch_stop();
    listed.clear();
    common_test::log_records logs("blockchain:ERROR", {"blockchain"});
    EXPECT_TRUE(chain().get_alternative_blocks(listed));
    std::set<crypto::hash> ids;
    for (const block &x : listed)
      ids.insert(cryptonote::get_block_hash_value(x));
    EXPECT_EQ((std::set<crypto::hash>{a.id, b.id, c.id, d.id, e.id}), ids);
    // The junk record adds no chain. This second listing runs under the same recorder, so the one
    // bad record is logged twice in total.
    EXPECT_EQ(3u, chain().get_alternative_chains().size());
    EXPECT_EQ((std::vector<std::string>{"Failed to parse block from blob", "Failed to parse block from blob"}),
              logs.messages("blockchain"));
  }
}
}  // namespace alt_chain_test
}
