// Durability of an intake batch: a node killed after the fifth of ten blocks
// of one batch has joined starts again over a store that holds none of the
// batch, and a pool that starts over it with the transaction one of those
// blocks had taken.
#include "accept_rig.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tx_pool/pool_invariants.h"
#include "hidden_child.h"

namespace
{
namespace accept_crash_test
{
namespace
{
  using chain_rig_test::made_block;

  // The child is this program started afresh, not a fork: a forked child
  // inherits the compute thread pool without its threads, and the batch
  // preparation would wait for them for ever.
  const char *const env_folder = "CORVAN_ACCEPT_CRASH_FOLDER";
  const char *const env_blocks = "CORVAN_ACCEPT_CRASH_BLOCKS";
  const char *const env_now = "CORVAN_ACCEPT_CRASH_NOW_US";
  const std::vector<chain_test::fork_row> forks = {{1, 0, 0}};
  const size_t batch_blocks = 10;
  const size_t die_after = 5;

  std::string env(const char *name)
  {
    const char *v = std::getenv(name);
    return v ? v : "";
  }

  uint64_t child_now_us() { return std::stoull(env(env_now)); }

  // Blobs, each after its 32-bit little-endian length.
  void write_blobs(const std::string &path, const std::vector<made_block> &blocks)
  {
    std::ofstream out(path, std::ios::binary);
    for (const made_block &m : blocks)
    {
      const uint32_t n = static_cast<uint32_t>(m.blob.size());
      for (int b = 0; b < 4; ++b)
        out.put(static_cast<char>(n >> (8 * b)));
      out << m.blob;
    }
  }

  std::vector<cryptonote::block_complete_entry> read_entries(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<cryptonote::block_complete_entry> entries;
    for (size_t at = 0; at + 4 <= bytes.size();)
    {
      uint32_t n = 0;
      for (int b = 0; b < 4; ++b)
        n |= uint32_t(static_cast<unsigned char>(bytes[at + b])) << (8 * b);
      at += 4;
      cryptonote::block_complete_entry e;
      e.block = bytes.substr(at, n);
      at += n;
      entries.push_back(std::move(e));
    }
    return entries;
  }

  TEST(chain_accept_crash_child, DISABLED_joins_five_blocks_of_a_batch_and_dies)
  {
    if (env(env_folder).empty())
      GTEST_SKIP() << "only as the child of a durability test";
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    cryptonote::set_chain_clock_us(&child_now_us);
    chain_rig_test::block_maker maker;
    chain_rig_test::attach_hooked_chain(maker, forks, env(env_folder), false);
    ASSERT_TRUE(maker.pool().init());
    const std::vector<cryptonote::block_complete_entry> entries = read_entries(env(env_blocks));
    ASSERT_EQ(batch_blocks, entries.size());
    std::vector<cryptonote::block> blocks;
    ASSERT_TRUE(maker.chain().prepare_handle_incoming_blocks(entries, blocks));
    for (size_t i = 0; i < blocks.size(); ++i)
    {
      cryptonote::block_verification_context bvc{};
      ASSERT_TRUE(maker.chain().add_new_block(blocks[i], bvc)) << "block " << i;
      ASSERT_TRUE(bvc.m_added_to_main_chain);
      if (i + 1 == die_after)
        std::raise(SIGKILL);
    }
    std::exit(3); // alive: it never reached the kill
  }

  class chain_accept_crash : public chain_accept_test::accept_rig
  {
  };

  TEST_F(chain_accept_crash, killed_inside_a_ten_block_intake_batch_after_the_fifth_block)
  {
    const std::string folder = (root / "lmdb").string();
    attach_seamed(forks);
    ASSERT_TRUE(pool().init());
    const chain_accept_test::rig_tx taken = legacy_transfer();
    ASSERT_TRUE(admit(taken, 1));
    for (int i = 0; i < 3; ++i)
      add_block();

    std::vector<made_block> batch;
    for (size_t i = 0; i < batch_blocks; ++i)
    {
      const crypto::hash parent = batch.empty() ? chain().get_tail_id() : batch.back().id;
      batch.push_back(make_block(parent, i == 2 ? std::vector<cryptonote::transaction>{taken.tx}
                                                : std::vector<cryptonote::transaction>{}));
    }
    const uint64_t height = db().height();
    const crypto::hash top = chain().get_tail_id();
    const std::string blobs = (root / "batch.blobs").string();
    write_blobs(blobs, batch);
    store = nullptr;
    node.reset();

    std::string output;
    int code = -1;
    ASSERT_TRUE(test_child::run_hidden_test(
        "unit_blockchain", "chain_accept_crash_child.DISABLED_joins_five_blocks_of_a_batch_and_dies",
        {std::string(env_folder) + "=" + folder, std::string(env_blocks) + "=" + blobs,
         std::string(env_now) + "=" + std::to_string(chain_rig_test::pinned_us().load())},
        output, code));
    ASSERT_EQ(128 + SIGKILL, code) << "died where it should:\n" << output;

    chain_rig_test::attach_hooked_chain(*this, forks, folder, false);
    EXPECT_EQ(height, db().height()) << "none of the batch";
    EXPECT_EQ(top, chain().get_tail_id());
    for (const made_block &m : batch)
      EXPECT_FALSE(db().block_exists(m.id));
    EXPECT_FALSE(db().tx_exists(taken.id));
    ASSERT_TRUE(pool().init());
    EXPECT_TRUE(in_pool(taken.id)) << "the transaction the third block took is the pool's again";
    EXPECT_EQ("", pool_test::pool_invariant_faults(pool(), chain()));

    // The node goes on: the same batch joins in full.
    for (const made_block &m : batch)
    {
      cryptonote::block_verification_context bvc{};
      cryptonote::pool_supplement none_supplied;
      EXPECT_TRUE(offer_block(m, bvc, none_supplied));
    }
    EXPECT_EQ(height + batch_blocks, db().height());
    EXPECT_TRUE(db().tx_exists(taken.id));
  }
}
}  // namespace accept_crash_test
}
