// Chain switching: a heavier branch or a checkpointed block moves the main
// chain, a branch block the main chain refuses brings the old chain back, and
// in each case the store ends as one that received the same blocks afresh.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../cryptonote_core/tx_checks_chain.h"
#include "alt_rig.h"
#include "crypto/rx-slow-hash.h"
#include "hex.h"
#include "hidden_child.h"
#include "recorder_run.h"
#include "test_paths.h"

namespace
{
namespace chain_switch_test
{
namespace
{
  using alt_test::access;
  using alt_test::verdict;
  using chain_rig_test::made_block;
  using cryptonote::block;

  std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // The reorganisation notifier runs the recorder, which leaves its argument
  // vector in a file of the test's folder.
  using recorder_run::recording;

  bool contains(const std::vector<std::string> &messages, const std::string &m)
  {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  }

  class chain_switch : public alt_test::alt_rig
  {
  public:
    // Genesis and `n` blocks through the chain's acceptance.
    void main_chain(size_t n, std::vector<chain_test::fork_row> forks = {{1, 0, 0}})
    {
      attach_chain(forks);
      main.assign(1, genesis());
      for (size_t i = 0; i < n; ++i)
        main.push_back(grow(main.back().id));
    }

    // `n` blocks on `parent`, each made on the one before.
    std::vector<made_block> branch(const crypto::hash &parent, size_t n)
    {
      std::vector<made_block> out;
      crypto::hash p = parent;
      for (size_t i = 0; i < n; ++i)
      {
        // A second apart from the main chain's, so that no id repeats.
        out.push_back(make_block(p, {}, parent_of(p).b.timestamp + 121));
        p = out.back().id;
      }
      return out;
    }

    std::vector<crypto::hash> ids_of(const std::vector<made_block> &blocks, size_t from = 0, size_t to = SIZE_MAX)
    {
      std::vector<crypto::hash> ids;
      for (size_t i = from; i < std::min(to, blocks.size()); ++i)
        ids.push_back(blocks[i].id);
      return ids;
    }

    // Offered with the info lines of `category` caught.
    verdict offer_logged(const block &b, const std::string &category, std::vector<std::string> &lines)
    {
      common_test::log_records logs((category + ":INFO").c_str(), {category.c_str()});
      const verdict v = offer(b);
      lines = logs.messages(category);
      return v;
    }

    std::vector<std::pair<uint64_t, crypto::hash>> notified;
    void record_block_notifications()
    {
      chain().add_block_notify([this](uint64_t height, larch::span<const block> blocks) {
        for (const block &b : blocks)
          notified.emplace_back(height, cryptonote::get_block_hash_value(b));
      });
    }

    void attach(std::vector<chain_test::fork_row> forks) { attach_chain(forks); }

    // A version-16 transaction over outputs of 2 * `amount` and `amount`
    // that the store now holds; its fee is a quarter of its inputs.
    cryptonote::transaction modern_tx(uint64_t amount = 2000000000000)
    {
      tx_checks_chain::built_tx b;
      tx_checks_chain::build_over_store(db(), 16, rng, b, {2 * amount, amount}, 16, {2, 4}, true);
      if (!chain().update_next_cumulative_weight_limit())
        throw std::runtime_error("the weight limit");
      return b.tx;
    }
    std::string file(const char *name) const { return (root / name).string(); }

    std::vector<made_block> main;
  };

  TEST_F(chain_switch, an_equal_branch_stays_alternative_and_one_block_more_switches)
  {
    main_chain(5);
    const std::string recorder = recorder_run::program();
    recording rec((root / "reorg-argv").string());
    access::set_reorg_notify(chain(), recorder + " %s %h %n %d");
    record_block_notifications();

    const std::vector<made_block> side = branch(main[2].id, 4);
    for (size_t i = 0; i < 3; ++i)
    {
      common_test::log_records logs("global:INFO", {"global"});
      const verdict v = offer(side[i].b);
      EXPECT_TRUE(v.ok);
      EXPECT_FALSE(v.bvc.m_added_to_main_chain || v.bvc.m_verification_failed);
      const std::vector<std::string> lines = logs.messages("global");
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(0u, lines[0].find("----- BLOCK ADDED AS ALTERNATIVE ON HEIGHT " + std::to_string(3 + i) + "\nid:\t<" +
                                  hex(side[i].id) + ">\nPoW:\t<"))
          << lines[0];
    }
    EXPECT_EQ(main[5].id, chain().get_tail_id()) << "the main chain wins a tie";

    std::vector<std::string> lines;
    const verdict v = offer_logged(side[3].b, "global", lines);
    EXPECT_TRUE(v.ok);
    EXPECT_TRUE(v.bvc.m_added_to_main_chain);
    EXPECT_FALSE(v.bvc.m_verification_failed);
    EXPECT_TRUE(contains(lines, "###### REORGANIZE on height: 3 of 5 with cum_difficulty 6\n alternative blockchain "
                                "size: 4 with cum_difficulty 7"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(contains(lines, "REORGANIZE SUCCESS! on height: 3, new blockchain size: 7"))
        << ::testing::PrintToString(lines);

    std::vector<crypto::hash> expected = ids_of(main, 0, 3);
    for (const made_block &m : side)
      expected.push_back(m.id);
    EXPECT_EQ(expected, main_ids());
    // The old chain's blocks are alternative now; the branch's are not.
    EXPECT_EQ(ids_of(main, 3), [this] {
      std::vector<crypto::hash> ids;
      for (const alt_test::alt_record &r : alt_records())
        ids.push_back(cryptonote::get_block_hash_value(r.b));
      return ids;
    }());
    EXPECT_EQ((std::vector<std::string>{recorder, "3", "7", "4", "3"}), rec.take());

    // The switch tells of the branch once, from the split height up; the
    // acceptance of each branch block inside it tells nothing.
    std::vector<std::pair<uint64_t, crypto::hash>> switched;
    for (size_t i = 0; i < side.size(); ++i)
      switched.emplace_back(3 + i, side[i].id);
    EXPECT_EQ(switched, notified);

    // A block on the new top, outside any switch, is told of once.
    const made_block next = grow(side.back().id);
    switched.emplace_back(7, next.id);
    EXPECT_EQ(switched, notified);

    EXPECT_EQ(digests_of(db()), replayed_digests());
  }

  // The old blocks a switch stores as alternative ones keep the
  // proof-of-work hash acceptance worked out for them, where it was worked
  // out at the same height under the same seed; otherwise they are hashed
  // again. Each remembered hash is changed to one no hashing gives, so that
  // the block's line shows where its hash came from.
  TEST_F(chain_switch, old_blocks_keep_the_proof_of_work_acceptance_worked_out)
  {
    main_chain(5);
    struct case_t
    {
      size_t height;
      const char *change;
      bool remembered_hash_shown;
    };
    const case_t cases[] = {
        {3, "only the hash", true},
        {4, "the seed", false},
        {5, "the height", false},
    };
    crypto::hash marker;
    memset(marker.data, 0x5a, sizeof(marker.data));
    auto &remembered = access::remembered_pows(chain());
    ASSERT_EQ(5u, remembered.size()) << "every block acceptance hashed, genesis excepted";
    for (const case_t &c : cases)
      for (auto &r : remembered)
        if (r.id == main[c.height].id)
        {
          ASSERT_EQ(c.height, r.height);
          EXPECT_EQ(crypto::null_hash, r.seed) << "no seed before RandomX";
          EXPECT_EQ(cryptonote::compute_block_longhash(nullptr, main[c.height].b, c.height, nullptr, 0), r.pow);
          r.pow = marker;
          if (c.height == 4)
            r.seed.data[0] = 1;
          if (c.height == 5)
            r.height = 6;
        }

    const std::vector<made_block> side = branch(main[2].id, 4);
    for (size_t i = 0; i < 3; ++i)
      ASSERT_TRUE(offer(side[i].b).ok);
    std::vector<std::string> lines;
    const verdict v = offer_logged(side[3].b, "global", lines);
    ASSERT_TRUE(v.ok && v.bvc.m_added_to_main_chain);

    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.change);
      const made_block &old = main[c.height];
      const crypto::hash pow = c.remembered_hash_shown
                                   ? marker
                                   : cryptonote::compute_block_longhash(nullptr, old.b, c.height, nullptr, 0);
      EXPECT_TRUE(contains(lines, "----- BLOCK ADDED AS ALTERNATIVE ON HEIGHT " + std::to_string(c.height) +
                                      "\nid:\t<" + hex(old.id) + ">\nPoW:\t<" + hex(pow) + ">\ndifficulty:\t1"))
          << ::testing::PrintToString(lines);
      EXPECT_TRUE(in_alt_store(old.id));
    }
  }

  TEST_F(chain_switch, the_cases_of_switching_and_rolling_back)
  {
    struct case_t
    {
      const char *name;
      // Runs the case; returns false where it could not set it up.
      std::function<void(chain_switch &)> run;
    };
    const case_t cases[] = {
        {"a five-block branch failing at its third",
         [](chain_switch &t) {
           t.main_chain(4);
           t.record_block_notifications();
           std::vector<made_block> side = t.branch(t.main[0].id, 2);
           // The third pays its miner more than the reward: only the main
           // chain's checks see that.
           made_block greedy = t.make_block(side[1].id, {}, side[1].b.timestamp + 121);
           greedy.b.miner_tx.vout[0].amount += 1;
           greedy.b.miner_tx.invalidate_hashes();
           side.push_back(t.rebuilt(greedy));
           for (const made_block &m : t.branch(side[2].id, 2))
             side.push_back(m);
           for (size_t i = 0; i < 4; ++i)
           {
             const verdict v = t.offer(side[i].b);
             EXPECT_TRUE(v.ok && !v.bvc.m_added_to_main_chain) << i;
           }
           const std::vector<crypto::hash> before = t.main_ids();
           std::vector<std::string> messages;
           const verdict v = t.offer_logged(side[4].b, "blockchain", messages);
           EXPECT_FALSE(v.ok);
           EXPECT_TRUE(v.bvc.m_verification_failed);
           EXPECT_FALSE(v.bvc.m_added_to_main_chain);
           EXPECT_EQ(before, t.main_ids());
           for (const char *line : {"Failed to switch to alternative blockchain", "Rollback to height 1 was successful.",
                                    "Restoration to previous blockchain successful as well."})
             EXPECT_TRUE(contains(messages, line)) << line;
           // Passed by the main chain's checks: still candidates.
           EXPECT_TRUE(t.in_alt_store(side[0].id));
           EXPECT_TRUE(t.in_alt_store(side[1].id));
           for (size_t i = 2; i < 5; ++i)
             EXPECT_FALSE(t.in_alt_store(side[i].id)) << i;
           EXPECT_EQ(2u, t.db().get_alt_block_count());
           // Neither the two branch blocks that joined and were popped
           // again nor the old blocks put back are told of; the next block
           // on the old top is, once.
           EXPECT_TRUE(t.notified.empty()) << t.notified.size();
           const made_block next = t.grow(t.main.back().id);
           EXPECT_EQ((std::vector<std::pair<uint64_t, crypto::hash>>{{5, next.id}}), t.notified);
         }},
        {"a checkpoint switches a lighter branch and drops the old blocks",
         [](chain_switch &t) {
           // The old chain written straight into the store, each block
           // claiming a hundred times the work: only the checkpoint can
           // move the chain.
           t.attach({{1, 0, 0}});
           t.main.assign(1, t.genesis());
           for (int i = 0; i < 3; ++i)
           {
             made_block m = t.make_block_on_top();
             m.cumulative_difficulty = 1 + 100 * m.height;
             t.known[m.id] = m;
             t.store_block(m);
             t.main.push_back(m);
           }
           const std::vector<made_block> side = t.branch(t.main[0].id, 4);
           for (size_t i = 0; i < 3; ++i)
             EXPECT_TRUE(t.offer(side[i].b).ok);
           EXPECT_TRUE(access::points(t.chain()).add_checkpoint(4, hex(side[3].id)));
           std::vector<std::string> lines;
           const verdict v = t.offer_logged(side[3].b, "global", lines);
           EXPECT_TRUE(v.ok);
           EXPECT_TRUE(v.bvc.m_added_to_main_chain);
           EXPECT_TRUE(contains(lines, "###### REORGANIZE on height: 1 of 3, checkpoint is found in alternative chain "
                                       "on height 4"))
               << ::testing::PrintToString(lines);
           std::vector<crypto::hash> expected{t.main[0].id};
           for (const made_block &m : side)
             expected.push_back(m.id);
           EXPECT_EQ(expected, t.main_ids());
           EXPECT_EQ(0u, t.db().get_alt_block_count()) << "the old blocks are dropped, the branch is main";
         }},
        {"a branch on the top block pops nothing",
         [](chain_switch &t) {
           t.main_chain(5);
           const std::string recorder = recorder_run::program();
           recording rec(t.file("reorg-argv"));
           access::set_reorg_notify(t.chain(), recorder + " %s %h %n %d");
           const made_block m = t.make_block_on_top();
           std::list<cryptonote::Blockchain::block_extended_info> branch(1);
           branch.front().block = m.b;
           branch.front().height = m.height;
           branch.front().already_generated_coins = m.coins;
           branch.front().cumulative_difficulty = m.cumulative_difficulty;
           t.chain().prepare_handle_single_incoming_block(m.blob.size());
           t.db().add_alt_block(m.id, {m.height, 0, 7, 0, m.coins}, larch::to_span(m.blob));
           EXPECT_TRUE(access::switch_to(t.chain(), branch, false));
           t.chain().cleanup_handle_incoming_blocks();
           EXPECT_EQ(m.id, t.chain().get_tail_id());
           EXPECT_EQ(0u, t.db().get_alt_block_count());
           EXPECT_EQ((std::vector<std::string>{recorder, "6", "7", "1", "0"}), rec.take());
         }},
        {"switching with nothing, or to a branch the main chain does not hold the parent of",
         [](chain_switch &t) {
           t.main_chain(2);
           const auto before = t.digests_of(t.db());
           std::list<cryptonote::Blockchain::block_extended_info> branch;
           common_test::log_records logs("blockchain:ERROR", {"blockchain"});
           EXPECT_FALSE(access::switch_to(t.chain(), branch, true));
           branch.emplace_back();
           branch.back().block = t.make_block(t.main[1].id).b;
           branch.back().block.prev_id = crypto::hash{};
           EXPECT_FALSE(access::switch_to(t.chain(), branch, true));
           EXPECT_EQ((std::vector<std::string>{"switch_to_alternative_blockchain: empty chain passed",
                                               "Attempting to move to an alternate chain, but it doesn't appear to "
                                               "connect to the main chain!"}),
                     logs.messages("blockchain"));
           EXPECT_EQ(before, t.digests_of(t.db()));
         }},
        {"a rollback above the chain does nothing, an empty one only pops",
         [](chain_switch &t) {
           t.main_chain(5);
           const auto before = t.digests_of(t.db());
           std::list<block> none;
           std::vector<std::string> messages;
           {
             common_test::log_records logs("blockchain:INFO", {"blockchain"});
             t.chain().prepare_handle_single_incoming_block(0);
             EXPECT_TRUE(access::rollback(t.chain(), none, 7));
             t.chain().cleanup_handle_incoming_blocks();
             EXPECT_TRUE(logs.messages("blockchain").empty());
             EXPECT_EQ(before, t.digests_of(t.db()));

             t.chain().prepare_handle_single_incoming_block(0);
             EXPECT_TRUE(access::rollback(t.chain(), none, 3));
             t.chain().cleanup_handle_incoming_blocks();
             messages = logs.messages("blockchain");
           }
           EXPECT_EQ(t.ids_of(t.main, 0, 3), t.main_ids());
           EXPECT_TRUE(contains(messages, "Rollback to height 3 was successful."));
           EXPECT_FALSE(contains(messages, "Restoration to previous blockchain successful as well."));
         }},
    };

    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      notified.clear();
      c.run(*this);
      EXPECT_EQ(digests_of(db()), replayed_digests());
    }
  }

  // A cut-back of the chain (a failing checkpoint, from a checkpoint file or
  // the chain's set, or popped blocks) to where a held lighter branch forks,
  // at the new top or at the block after it: sent again, the branch joins the
  // main chain block by block and reaches the checkpoint it carries.
  TEST_F(chain_switch, a_branch_held_across_a_cut_back_to_its_fork_becomes_the_chain)
  {
    enum class cut
    {
      checkpoint_file,
      checkpoint_set,
      popped_blocks,
    };
    struct case_t
    {
      const char *name;
      cut how;
      size_t fork_parent; // the main-chain block the branch grows on
    };
    // The checkpoint at 5 cuts the chain back to height 3, as do the six
    // pops off height 9: the new top is the block at 2.
    const case_t cases[] = {
        {"a checkpoint file, the branch forking at the new top", cut::checkpoint_file, 2},
        {"the chain's checkpoints, the branch forking at the block after the new top", cut::checkpoint_set, 3},
        {"popped blocks, the branch forking at the new top", cut::popped_blocks, 2},
    };
    const uint64_t checkpoint_height = 5;
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      main_chain(8);
      const std::vector<made_block> side = branch(main[c.fork_parent].id, checkpoint_height - c.fork_parent);
      // All but the checkpointed block held as a lighter branch.
      for (size_t i = 0; i + 1 < side.size(); ++i)
      {
        const verdict v = offer(side[i].b);
        ASSERT_TRUE(v.ok && !v.bvc.m_added_to_main_chain) << i;
      }
      const std::string demanded = hex(side.back().id);
      switch (c.how)
      {
      case cut::checkpoint_file:
      {
        const std::string path = file("checkpoints.json");
        std::ofstream(path) << "{\"hashlines\": [{\"height\": " << checkpoint_height << ", \"hash\": \"" << demanded
                            << "\"}]}";
        ASSERT_TRUE(chain().update_checkpoints(path, false));
        break;
      }
      case cut::checkpoint_set:
        ASSERT_TRUE(access::points(chain()).add_checkpoint(checkpoint_height, demanded));
        chain().check_against_checkpoints(access::points(chain()), true);
        break;
      case cut::popped_blocks:
        ASSERT_TRUE(access::points(chain()).add_checkpoint(checkpoint_height, demanded));
        chain().pop_blocks(6);
        break;
      }
      ASSERT_EQ(3u, db().height());

      std::vector<made_block> again(main.begin() + 3, main.begin() + 1 + c.fork_parent);
      again.insert(again.end(), side.begin(), side.end());
      for (const made_block &m : again)
      {
        const verdict v = offer(m.b);
        EXPECT_TRUE(v.ok) << m.height;
        EXPECT_TRUE(v.bvc.m_added_to_main_chain) << m.height;
        EXPECT_FALSE(v.bvc.m_already_exists) << m.height;
      }
      EXPECT_EQ(checkpoint_height + 1, db().height());
      EXPECT_EQ(side.back().id, chain().get_tail_id());
      node.reset();
    }
  }

  // The RandomX seed epochs are read from the environment once per process:
  // the seed case runs in a child started afresh with small ones.
  const char *const seed_child_flag = "CORVAN_ALT_SEED_CHILD";

  // Epochs of 2 blocks and a lag of 1: the seed of height h > 3 is the block
  // at (h - 2) rounded down to even.
  TEST_F(chain_switch, DISABLED_seed_child)
  {
    if (!std::getenv(seed_child_flag))
      GTEST_SKIP() << "only as the child of the seed test";
    ASSERT_EQ(4u, rx_seedheight(6));
    main_chain(5, {{1, 0, 0}, {12, 1, 0}});
    // From height 2: at height 5 the seed height is 2, which the branch
    // holds; the main chain's block there is another.
    const std::vector<made_block> side = branch(main[1].id, 5);
    for (size_t i = 0; i < 3; ++i)
      ASSERT_TRUE(offer(side[i].b).ok);
    std::vector<std::string> lines;
    {
      common_test::log_records logs("global:INFO", {"global"});
      const verdict v = offer(side[3].b);
      EXPECT_TRUE(v.ok);
      EXPECT_FALSE(v.bvc.m_added_to_main_chain);
      lines = logs.messages("global");
    }
    const auto pow_with_seed = [](const block &b, const crypto::hash &seed) {
      const cryptonote::blobdata blob = cryptonote::get_block_hashing_blob(b);
      crypto::hash h;
      rx_slow_hash(reinterpret_cast<const char *>(seed.data), blob.data(), blob.size(),
                   reinterpret_cast<char *>(h.data));
      return "<" + hex(h) + ">";
    };
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("----- BLOCK ADDED AS ALTERNATIVE ON HEIGHT 5\nid:\t<" + hex(side[3].id) + ">\nPoW:\t" +
                  pow_with_seed(side[3].b, side[0].id) + "\ndifficulty:\t1",
              lines[0]);
    EXPECT_NE(pow_with_seed(side[3].b, side[0].id), pow_with_seed(side[3].b, main[2].id));

    // The old blocks of heights 3 and 5 keep the hashes acceptance
    // remembered, under the seeds they get as alternative blocks: the
    // genesis, and at 5 the old block of height 2, which the old branch now
    // holds. Changed to one no hashing gives, each hash shows where it came
    // from. The block of height 4, remembered under another seed, is hashed
    // again.
    crypto::hash marker;
    memset(marker.data, 0x5a, sizeof(marker.data));
    for (auto &r : access::remembered_pows(chain()))
    {
      if (r.id == main[3].id || r.id == main[5].id)
        r.pow = marker;
      if (r.id == main[4].id)
      {
        EXPECT_EQ(main[2].id, r.seed);
        r.pow = marker;
        r.seed = side[0].id;
      }
    }

    // One more: the switch, whose blocks the main chain hashes with its own
    // seeds, now the branch's.
    {
      common_test::log_records logs("global:INFO", {"global"});
      const verdict v = offer(side[4].b);
      EXPECT_TRUE(v.ok);
      EXPECT_TRUE(v.bvc.m_added_to_main_chain);
      lines = logs.messages("global");
    }
    EXPECT_EQ(side[4].id, chain().get_tail_id());
    const auto old_line = [&](uint64_t height, const std::string &pow) {
      return "----- BLOCK ADDED AS ALTERNATIVE ON HEIGHT " + std::to_string(height) + "\nid:\t<" +
             hex(main[height].id) + ">\nPoW:\t" + pow + "\ndifficulty:\t1";
    };
    for (const std::string &line :
         {old_line(3, "<" + hex(marker) + ">"), old_line(4, pow_with_seed(main[4].b, main[2].id)),
          old_line(5, "<" + hex(marker) + ">")})
      EXPECT_TRUE(contains(lines, line)) << line << "\n" << ::testing::PrintToString(lines);
    EXPECT_EQ(digests_of(db()), replayed_digests());
  }

  TEST_F(chain_switch, for_randomx_blocks_the_seed_inside_a_branch_comes_from_the_branch)
  {
    std::string output;
    int code = -1;
    ASSERT_TRUE(test_child::run_hidden_test(
        "unit_blockchain", "chain_switch.DISABLED_seed_child",
        {"SEEDHASH_EPOCH_BLOCKS=2", "SEEDHASH_EPOCH_LAG=1", std::string(seed_child_flag) + "=1"}, output, code));
    EXPECT_EQ(0, code) << output;
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
  }

  // Transactions across a switch: those of the old chain's blocks go back to
  // the pool as kept by a block, those of the new chain's leave it, and the
  // transactions that came beside an alternative block are admitted even when
  // the block itself is then refused.
  TEST_F(chain_switch, the_pool_across_a_switch)
  {
    // The fork table's first row is the version the chain starts with, as
    // on every network.
    attach({{1, 0, 0}, {16, 1, 0}});
    ASSERT_TRUE(pool().init());
    const cryptonote::transaction old_tx = modern_tx();
    const cryptonote::transaction new_tx = modern_tx();
    const cryptonote::transaction beside = modern_tx();
    const crypto::hash old_id = cryptonote::get_transaction_hash(old_tx);
    const crypto::hash new_id = cryptonote::get_transaction_hash(new_tx);
    const crypto::hash beside_id = cryptonote::get_transaction_hash(beside);
    const auto supplement_of = [](cryptonote::pool_supplement &s, const cryptonote::transaction &tx) {
      s.txs_by_txid.emplace(cryptonote::get_transaction_hash(tx), std::make_pair(tx, cryptonote::tx_to_blob(tx)));
    };
    std::vector<cryptonote::txpool_event> events;
    chain().set_txpool_notify([&events](std::vector<cryptonote::txpool_event> e) {
      events.insert(events.end(), e.begin(), e.end());
    });

    const crypto::hash fork = chain().get_tail_id();
    const made_block m1 = make_block_on_top({old_tx});
    cryptonote::pool_supplement s1;
    supplement_of(s1, old_tx);
    ASSERT_TRUE(offer(m1.b, &s1).bvc.m_added_to_main_chain);
    const made_block m2 = grow(m1.id);
    EXPECT_FALSE(pool().have_tx(old_id, cryptonote::relay_category::all));
    events.clear();

    // The branch's first block brings its transaction beside it: admitted to
    // the pool as the block is kept alternative, and made public.
    const made_block b1 = make_block(fork, {new_tx}, parent_of(fork).b.timestamp + 121);
    cryptonote::pool_supplement s2;
    supplement_of(s2, new_tx);
    verdict v = offer(b1.b, &s2);
    ASSERT_TRUE(v.ok);
    ASSERT_FALSE(v.bvc.m_added_to_main_chain);
    EXPECT_TRUE(s2.txs_by_txid.empty());
    EXPECT_TRUE(pool().have_tx(new_id, cryptonote::relay_category::all));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(new_id, events[0].hash);
    EXPECT_TRUE(events[0].res);
    EXPECT_EQ(cryptonote::tx_to_blob(new_tx).size(), events[0].blob_size);
    // The stored record weighs its transaction as the pool has it.
    cryptonote::tx_memory_pool::tx_details td;
    ASSERT_TRUE(pool().get_transaction_info(new_id, td, true));
    cryptonote::alt_block_data_t d{};
    ASSERT_TRUE(db().get_alt_block(b1.id, &d, nullptr));
    EXPECT_EQ(cryptonote::compute_transaction_weight(b1.b.miner_tx) + td.weight, d.cumulative_weight);

    // Refused as already stored, after its supplement went in.
    cryptonote::pool_supplement s3;
    supplement_of(s3, beside);
    v = handle_alt(b1.b, &s3);
    EXPECT_FALSE(v.ok);
    EXPECT_TRUE(pool().have_tx(beside_id, cryptonote::relay_category::all));

    const made_block b2 = make_block(b1.id);
    ASSERT_FALSE(offer(b2.b).bvc.m_added_to_main_chain);
    const made_block b3 = make_block(b2.id);
    v = offer(b3.b);
    ASSERT_TRUE(v.ok);
    ASSERT_TRUE(v.bvc.m_added_to_main_chain);
    EXPECT_EQ(b3.id, chain().get_tail_id());

    ASSERT_TRUE(pool().get_transaction_info(old_id, td, true));
    EXPECT_TRUE(td.kept_by_block) << "the old chain's transaction is back, kept by a block";
    EXPECT_FALSE(pool().have_tx(new_id, cryptonote::relay_category::all));
    EXPECT_TRUE(db().tx_exists(new_id));
    EXPECT_FALSE(db().tx_exists(old_id));
    EXPECT_TRUE(pool().have_tx(beside_id, cryptonote::relay_category::all));
    EXPECT_TRUE(in_alt_store(m1.id));
    EXPECT_TRUE(in_alt_store(m2.id));
  }

  // A branch whose transaction the pool held before the branch came, in a
  // pool with room for two transactions: neither the prune after the
  // switch's pops give the old block's better paying transaction back, nor
  // that of a better paying arrival before the switch, may take it, or the
  // heavier branch could not join.
  TEST_F(chain_switch, a_full_pool_keeps_the_transactions_of_a_heavier_branch)
  {
    struct case_t
    {
      const char *name;
      bool arrival_before_switch;
    };
    const case_t cases[] = {
        {"pruned as the switch's pops fill the pool", false},
        {"pruned as a better paying transaction arrives", true},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      attach({{1, 0, 0}, {16, 1, 0}});
      ASSERT_TRUE(pool().init());
      const cryptonote::transaction old_tx = modern_tx(4000000000000);
      const cryptonote::transaction arriving = modern_tx(4000000000000);
      const cryptonote::transaction branch_tx = modern_tx(2000000000000);
      const auto weight_of = [](const cryptonote::transaction &tx) {
        return cryptonote::get_transaction_weight(tx, cryptonote::tx_to_blob(tx).size());
      };
      const auto admit = [this](cryptonote::transaction tx) {
        cryptonote::tx_verification_context tvc{};
        return pool().add_tx(tx, tvc, cryptonote::relay_method::fluff, true, 16) && tvc.m_added_to_pool;
      };

      const crypto::hash fork = chain().get_tail_id();
      const made_block m1 = make_block_on_top({old_tx});
      cryptonote::pool_supplement s1;
      s1.txs_by_txid.emplace(cryptonote::get_transaction_hash(old_tx),
                             std::make_pair(old_tx, cryptonote::tx_to_blob(old_tx)));
      ASSERT_TRUE(offer(m1.b, &s1).bvc.m_added_to_main_chain);
      const made_block m2 = grow(m1.id);

      pool().set_max_total_weight(weight_of(branch_tx) + std::min(weight_of(old_tx), weight_of(arriving)) - 1);
      ASSERT_TRUE(admit(branch_tx));
      const made_block b1 = make_block(fork, {branch_tx}, parent_of(fork).b.timestamp + 121);
      verdict v = offer(b1.b);
      ASSERT_TRUE(v.ok && !v.bvc.m_added_to_main_chain);
      if (c.arrival_before_switch)
      {
        ASSERT_TRUE(admit(arriving));
      }
      const made_block b2 = make_block(b1.id);
      v = offer(b2.b);
      ASSERT_TRUE(v.ok && !v.bvc.m_added_to_main_chain);

      v = offer(make_block(b2.id).b);
      EXPECT_TRUE(v.ok);
      EXPECT_TRUE(v.bvc.m_added_to_main_chain);
      EXPECT_FALSE(v.bvc.m_verification_failed);
      EXPECT_EQ(b1.id, db().get_block_hash_from_height(b1.height));
      EXPECT_TRUE(db().tx_exists(cryptonote::get_transaction_hash(branch_tx)));
      EXPECT_EQ(b1.height + 3, db().height());
      node.reset();
    }
  }
}
}  // namespace chain_switch_test
}
