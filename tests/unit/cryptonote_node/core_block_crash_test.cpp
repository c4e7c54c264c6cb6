// Durability of a found block: a node killed while the block it found is
// being added, inside the batch the core opened for it, starts again at the
// height before that block or after it, never between, and its pool still
// holds what it held: the block's transaction unless the block made it, and
// every other transaction.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "../tx_pool/pool_invariants.h"
#include "core_intake_support.h"
#include "core_rig.h"
#include "hidden_child.h"

namespace
{
namespace core_block_crash_test
{
namespace
{
  using core_intake_test::spend;

  const char *const env_folder = "CORVAN_CORE_CRASH_FOLDER";
  const char *const env_block = "CORVAN_CORE_CRASH_BLOCK";
  const char *const env_now = "CORVAN_CORE_CRASH_NOW";

  void write_file(const std::string &path, const std::string &bytes)
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }

  std::string read_file(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  bool admit(cryptonote::tx_memory_pool &pool, cryptonote::Blockchain &chain, const spend &s)
  {
    cryptonote::transaction tx = s.tx;
    cryptonote::tx_verification_context tvc{};
    return pool.add_tx(tx, s.id, s.blob, s.weight, tvc, cryptonote::relay_method::fluff, true,
                       chain.get_current_hard_fork_version()) &&
           tvc.m_added_to_pool;
  }

  TEST(core_block_crash_child, DISABLED_dies_while_its_found_block_is_added)
  {
    const char *folder = std::getenv(env_folder);
    if (!folder)
      GTEST_SKIP() << "only as the child of a durability test";
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    core_test::pinned_clock::pin(std::stoull(std::getenv(env_now)));
    core_test::core_maker maker(folder);
    ASSERT_TRUE(maker.restart());
    cryptonote::block found;
    ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(read_file(std::getenv(env_block)), found));
    // Called by acceptance once the store holds the block, before the
    // batch is committed.
    maker.chain().add_block_notify([](uint64_t, larch::span<const cryptonote::block>) { std::raise(SIGKILL); });
    cryptonote::block_verification_context bvc{};
    maker.core().handle_block_found(found, bvc);
    std::exit(3); // alive: it never reached the kill
  }

  class core_block_crash : public core_test::core_rig
  {
  };

  TEST_F(core_block_crash, killed_inside_the_batch_of_a_found_block)
  {
    ASSERT_TRUE(start());
    for (int i = 0; i < 80; ++i)
      add_block_through_chain();
    const spend in_block = core_intake_test::spend_mined_output(chain(), account(), 2);
    const spend stays = core_intake_test::spend_mined_output(chain(), account(), 3);
    ASSERT_TRUE(admit(pool(), chain(), in_block));
    // Mined before the second transaction comes in, so that the block holds
    // only the first.
    const cryptonote::block found =
        core_intake_test::mine_block(core(), chain(), account().get_keys().m_account_address);
    ASSERT_EQ(std::vector<crypto::hash>{in_block.id}, found.tx_hashes);
    ASSERT_TRUE(admit(pool(), chain(), stays));
    const crypto::hash found_id = cryptonote::get_block_hash_value(found);
    const uint64_t height = chain().get_current_blockchain_height();
    const crypto::hash top = chain().get_tail_id();
    stop();

    const std::string block_file = (root / "found.blob").string();
    write_file(block_file, cryptonote::block_to_blob(found));
    std::string output;
    int code = -1;
    ASSERT_TRUE(test_child::run_hidden_test(
        "unit_cryptonote_node", "core_block_crash_child.DISABLED_dies_while_its_found_block_is_added",
        {std::string(env_folder) + "=" + data_dir(), std::string(env_block) + "=" + block_file,
         std::string(env_now) + "=" + std::to_string(now())},
        output, code));
    ASSERT_EQ(128 + SIGKILL, code) << "died where it should:\n" << output;

    ASSERT_TRUE(restart());
    const uint64_t reopened = chain().get_current_blockchain_height();
    ASSERT_TRUE(reopened == height || reopened == height + 1) << reopened;
    const bool joined = reopened == height + 1;
    EXPECT_EQ(joined ? found_id : top, chain().get_tail_id());
    EXPECT_EQ(joined, chain().get_db().tx_exists(in_block.id));
    EXPECT_EQ(!joined, pool().have_tx(in_block.id, cryptonote::relay_category::all))
        << "the block's transaction is the pool's unless the block joined";
    EXPECT_TRUE(pool().have_tx(stays.id, cryptonote::relay_category::all));
    EXPECT_EQ("", pool_test::pool_invariant_faults(pool(), chain()));

    // The node goes on: the found block joins, or is known already.
    cryptonote::block again = found;
    cryptonote::block_verification_context bvc{};
    core().handle_block_found(again, bvc);
    EXPECT_EQ(found_id, chain().get_tail_id());
    EXPECT_TRUE(chain().get_db().tx_exists(in_block.id));
    EXPECT_FALSE(pool().have_tx(in_block.id, cryptonote::relay_category::all));
    EXPECT_TRUE(pool().have_tx(stays.id, cryptonote::relay_category::all));
  }
}
}  // namespace core_block_crash_test
}
