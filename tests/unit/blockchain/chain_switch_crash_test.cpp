// Durability of a reorganisation: a node killed anywhere inside the intake
// batch of the block that switches five blocks reopens on the old chain, and
// one killed after the batch committed reopens on the new one; either way
// whole, with the alternative records of that chain.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "alt_rig.h"
#include "hidden_child.h"

namespace
{
namespace chain_switch_crash_test
{
namespace
{
  using alt_test::verdict;
  using chain_rig_test::made_block;

  // LMDB that counts its block writes and ends the process at a chosen one.
  class killing_store : public cryptonote::BlockchainLMDB
  {
  public:
    uint64_t add_block(const std::pair<cryptonote::block, cryptonote::blobdata> &blk, size_t block_weight,
                       uint64_t long_term_block_weight, const cryptonote::difficulty_type &cumulative_difficulty,
                       const uint64_t &coins_generated,
                       const std::vector<std::pair<cryptonote::transaction, cryptonote::blobdata>> &txs) override
    {
      const uint64_t h = BlockchainLMDB::add_block(blk, block_weight, long_term_block_weight, cumulative_difficulty,
                                                   coins_generated, txs);
      count("add_block");
      return h;
    }
    void pop_block(cryptonote::block &blk, std::vector<cryptonote::transaction> &txs) override
    {
      BlockchainLMDB::pop_block(blk, txs);
      count("pop_block");
    }
    void add_alt_block(const crypto::hash &id, const cryptonote::alt_block_data_t &data,
                       const cryptonote::blobdata_ref &blob) override
    {
      BlockchainLMDB::add_alt_block(id, data, blob);
      count("add_alt_block");
    }
    void remove_alt_block(const crypto::hash &id) override
    {
      BlockchainLMDB::remove_alt_block(id);
      count("remove_alt_block");
    }

    std::string die_at;
    int die_after = 0;

  private:
    void count(const std::string &op)
    {
      if (op == die_at && --die_after == 0)
        std::raise(SIGKILL);
    }
  };

  // An existing store in `folder`, attached as start-up attaches it, on the
  // fake chain of fixed difficulty 1.
  killing_store *reopen(chain_test::chain_and_pool &node, const std::string &folder)
  {
    std::unique_ptr<killing_store> db(new killing_store());
    db->open(folder, cryptonote::db_fast);
    std::unique_ptr<cryptonote::HardFork> hf(new cryptonote::HardFork(*db, 1, 0, 0, 0, 1000, 80));
    hf->add_fork(1, 0, 0, 0);
    hf->init();
    db->set_hard_fork(hf.get());
    killing_store *store = db.get();
    cryptonote::blockchain_test_access<cryptonote::attach_tag>::attach(node.chain, db.release(), hf.release(),
                                                                       cryptonote::FAKECHAIN);
    cryptonote::blockchain_test_access<cryptonote::chain_rig_tag>::make_fake_chain(node.chain, 1);
    if (!node.chain.update_next_cumulative_weight_limit() || !node.pool.init())
      throw std::runtime_error("the reopened chain");
    return store;
  }

  // The child is this program started afresh: a forked child would inherit
  // the compute thread pool without its threads.
  const char *const env_folder = "CORVAN_ALT_CRASH_FOLDER";
  const char *const env_op = "CORVAN_ALT_CRASH_OP";
  const char *const env_count = "CORVAN_ALT_CRASH_COUNT";
  const char *const env_now = "CORVAN_ALT_CRASH_NOW_US";
  const char *const block_file = "switching.blob"; // beside the store folder

  std::string env(const char *name)
  {
    const char *v = std::getenv(name);
    return v ? v : "";
  }
  uint64_t child_now_us() { return std::stoull(env(env_now)); }

  TEST(chain_switch_crash_child, DISABLED_switches_and_dies)
  {
    if (env(env_folder).empty())
      GTEST_SKIP() << "only as the child of a durability test";
    cryptonote::set_chain_clock_us(&child_now_us);
    const boost::filesystem::path folder(env(env_folder));
    chain_test::chain_and_pool node;
    killing_store *store = reopen(node, folder.string());
    store->die_at = env(env_op);
    store->die_after = std::stoi(env(env_count));
    std::ifstream in((folder.parent_path() / block_file).string(), std::ios::binary);
    const cryptonote::blobdata blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cryptonote::block b;
    ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(larch::to_span(blob), b));
    cryptonote::block_verification_context bvc{};
    cryptonote::pool_supplement none;
    node.chain.prepare_handle_single_incoming_block(blob.size());
    const bool added = node.chain.add_new_block(b, bvc, none);
    node.chain.cleanup_handle_incoming_blocks();
    if (added && bvc.m_added_to_main_chain && store->die_at == "committed")
      std::raise(SIGKILL);
    std::exit(3); // alive: the switch never reached the write
  }

  class chain_switch_crash : public alt_test::alt_rig
  {
  protected:
    std::set<crypto::hash> alt_ids()
    {
      std::set<crypto::hash> ids;
      for (const alt_test::alt_record &r : alt_records())
        ids.insert(cryptonote::get_block_hash_value(r.b));
      return ids;
    }
  };

  TEST_F(chain_switch_crash, a_node_killed_during_a_five_block_switch_reopens_on_one_whole_chain)
  {
    struct case_t
    {
      const char *op;
      int count;
      bool new_chain;
    };
    const case_t cases[] = {
        {"pop_block", 2, false},        // taking the old chain off
        {"add_block", 3, false},        // connecting the branch
        {"add_alt_block", 2, false},    // keeping the old blocks as alternative
        {"remove_alt_block", 4, false}, // tidying the branch away
        {"committed", 0, true},         // after the intake batch committed
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.op);
      attach_chain({{1, 0, 0}});
      std::vector<made_block> main{genesis()};
      for (int i = 0; i < 5; ++i)
        main.push_back(grow(main.back().id));
      // Four branch blocks from height 2 tie with the main chain; the fifth
      // switches.
      std::vector<made_block> side;
      crypto::hash parent = main[1].id;
      for (int i = 0; i < 5; ++i)
      {
        side.push_back(make_block(parent, {}, parent_of(parent).b.timestamp + 121));
        parent = side.back().id;
      }
      for (int i = 0; i < 4; ++i)
        ASSERT_FALSE(offer(side[i].b).bvc.m_added_to_main_chain);
      const std::vector<crypto::hash> old_main = main_ids();
      const std::set<crypto::hash> old_alt = alt_ids();
      const db_test::table_digests old_tables = digests_of(db());
      {
        std::ofstream out((root / block_file).string(), std::ios::binary);
        out.write(side[4].blob.data(), static_cast<std::streamsize>(side[4].blob.size()));
      }

      node.reset();
      std::string output;
      int code = -1;
      ASSERT_TRUE(test_child::run_hidden_test(
          "unit_blockchain", "chain_switch_crash_child.DISABLED_switches_and_dies",
          {std::string(env_folder) + "=" + (root / "lmdb").string(), std::string(env_op) + "=" + c.op,
           std::string(env_count) + "=" + std::to_string(c.count),
           std::string(env_now) + "=" + std::to_string(chain_rig_test::pinned_us().load())},
          output, code));
      EXPECT_EQ(128 + SIGKILL, code) << "died where it should:\n" << output;

      node.reset(new chain_test::chain_and_pool());
      reopen(*node, (root / "lmdb").string());
      if (c.new_chain)
      {
        std::vector<crypto::hash> expected(old_main.begin(), old_main.begin() + 2);
        for (const made_block &m : side)
          expected.push_back(m.id);
        EXPECT_EQ(expected, main_ids());
        EXPECT_EQ(std::set<crypto::hash>(old_main.begin() + 2, old_main.end()), alt_ids());
        EXPECT_EQ(digests_of(db()), replayed_digests());
      }
      else
      {
        EXPECT_EQ(old_main, main_ids());
        EXPECT_EQ(old_alt, alt_ids());
        EXPECT_EQ(old_tables, digests_of(db()));
      }
      // Either way the chain goes on: on the old one the switching block is
      // taken again.
      if (!c.new_chain)
      {
        const verdict v = offer(side[4].b);
        EXPECT_TRUE(v.ok && v.bvc.m_added_to_main_chain);
      }
      EXPECT_EQ(side[4].id, chain().get_tail_id());
    }
  }
}
}  // namespace chain_switch_crash_test
}
