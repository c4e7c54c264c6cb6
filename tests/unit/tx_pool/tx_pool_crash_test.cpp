// Durability: a node killed inside the store batch of an admission, of the
// pruning that follows it, or of a revalidation, starts again over a store
// whose pool records all have their blobs and whose indices rebuild.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "cryptonote_basic/block_utils.h"
#include "hidden_child.h"
#include "seamed_pool_rig.h"

namespace
{
namespace tx_pool_crash_test
{
namespace
{
  using cryptonote::relay_method;
  using cryptonote::txpool_tx_meta_t;
  using pool_test::offered_tx;

  // The child is this program started afresh, not a fork: a forked child
  // inherits the compute thread pool without its threads, and the input
  // checks would wait for them for ever. It runs the one disabled test below,
  // which the environment tells what to do.
  const char *const env_folder = "CORVAN_POOL_CRASH_FOLDER";
  const char *const env_work = "CORVAN_POOL_CRASH_WORK";   // "admit" or "validate"
  const char *const env_die = "CORVAN_POOL_CRASH_DIE";     // the store write after which it dies
  const char *const env_max = "CORVAN_POOL_CRASH_MAX";     // the pool's weight limit, 0 the default
  const char *const env_now = "CORVAN_POOL_CRASH_NOW_US";  // the pinned clock
  const char *const arrival_file = "arrival.blob";         // beside the store folder

  std::string env(const char *name)
  {
    const char *v = std::getenv(name);
    return v ? v : "";
  }

  uint64_t child_now_us() { return std::stoull(env(env_now)); }

  TEST(tx_pool_crash_child, DISABLED_works_and_dies)
  {
    if (env(env_folder).empty())
      GTEST_SKIP() << "only as the child of a durability test";
    cryptonote::set_chain_clock_us(&child_now_us);
    const boost::filesystem::path folder(env(env_folder));
    const uint8_t version = 16;
    chain_test::chain_and_pool node;
    pool_test::seamed_store *store = pool_test::attach_seamed_store(node.chain, folder.string(), version);
    ASSERT_TRUE(node.chain.update_next_cumulative_weight_limit());
    ASSERT_TRUE(node.pool.init(std::stoull(env(env_max))));
    const std::string die_after = env(env_die);
    store->after = [&die_after](const std::string &op) {
      if (op == die_after)
        std::raise(SIGKILL);
    };
    if (env(env_work) == "admit")
    {
      std::ifstream in((folder.parent_path() / arrival_file).string(), std::ios::binary);
      const cryptonote::blobdata blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      cryptonote::transaction tx;
      crypto::hash id;
      ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(blob, tx, id));
      cryptonote::tx_verification_context tvc{};
      node.pool.add_tx(tx, id, blob, cryptonote::get_transaction_weight(tx, blob.size()), tvc, relay_method::fluff,
                       false, version);
    }
    else
    {
      node.pool.validate(version);
    }
    std::exit(3); // alive: it never reached the write
  }

  class tx_pool_crash : public pool_test::seamed_rig
  {
  protected:
    void SetUp() override
    {
      seamed_rig::SetUp();
      make_seamed_pool();
      ASSERT_TRUE(pool().init());
    }

    offered_tx admitted(relay_method how)
    {
      offered_tx o = make_tx();
      bool ok = false;
      admit(o, how, &ok);
      EXPECT_TRUE(ok);
      EXPECT_TRUE(invariants_hold());
      return o;
    }

    // Every record with its blob, as whole bytes.
    std::map<crypto::hash, std::pair<std::string, std::string>> stored()
    {
      std::map<crypto::hash, std::pair<std::string, std::string>> records;
      db().for_all_txpool_txes(
          [&records](const crypto::hash &id, const txpool_tx_meta_t &meta, const cryptonote::blobdata_ref *blob) {
            records[id] = {std::string(reinterpret_cast<const char *>(&meta), sizeof(meta)),
                           blob ? std::string(blob->data(), blob->size()) : std::string()};
            return true;
          },
          true, cryptonote::relay_category::all);
      return records;
    }

    // Runs the child over the closed store and opens it again afterwards.
    void kill_child(const std::string &work, const offered_tx *arrival, const std::string &die_after,
                    size_t max_weight = 0)
    {
      if (arrival)
      {
        std::ofstream out((root / arrival_file).string(), std::ios::binary);
        out.write(arrival->blob.data(), static_cast<std::streamsize>(arrival->blob.size()));
      }
      store = nullptr;
      node.reset();
      std::string output;
      int code = -1;
      ASSERT_TRUE(test_child::run_hidden_test(
          "unit_tx_pool", "tx_pool_crash_child.DISABLED_works_and_dies",
          {std::string(env_folder) + "=" + folder(), std::string(env_work) + "=" + work,
           std::string(env_die) + "=" + die_after, std::string(env_max) + "=" + std::to_string(max_weight),
           std::string(env_now) + "=" + std::to_string(pool_test::pinned_us().load())},
          output, code));
      EXPECT_EQ(128 + SIGKILL, code) << "died where it should:\n" << output;
      reopen();
      ASSERT_TRUE(pool().init());
      EXPECT_TRUE(invariants_hold());
    }
  };

  TEST_F(tx_pool_crash, killed_inside_the_admission_batch)
  {
    admitted(relay_method::fluff);
    offered_tx fresh = make_tx();
    const auto before = stored();
    kill_child("admit", &fresh, "add_txpool_tx");
    EXPECT_EQ(before, stored()) << "the admission left nothing";
    EXPECT_EQ(-1, pool_test::stored_method(db(), fresh.id));
  }

  TEST_F(tx_pool_crash, killed_between_removing_and_writing_again_a_moving_transaction)
  {
    offered_tx local = admitted(relay_method::local);
    const auto before = stored();
    kill_child("admit", &local, "remove_txpool_tx");
    EXPECT_EQ(before, stored()) << "the stored copy survives its own rewrite";
    EXPECT_EQ(static_cast<int>(relay_method::local), pool_test::stored_method(db(), local.id));
  }

  TEST_F(tx_pool_crash, killed_inside_the_pruning_after_an_admission)
  {
    const offered_tx a = admitted(relay_method::fluff);
    admitted(relay_method::fluff);
    admitted(relay_method::fluff);
    offered_tx fresh = make_tx();
    const auto before = stored();
    // Room for one transaction: the admission commits, then pruning starts.
    kill_child("admit", &fresh, "remove_txpool_tx", a.weight);
    const auto after = stored();
    EXPECT_EQ(before.size() + 1, after.size()) << "the admission committed, the pruning did not";
    for (const auto &r : before)
      EXPECT_EQ(1u, after.count(r.first));
    EXPECT_EQ(static_cast<int>(relay_method::fluff), pool_test::stored_method(db(), fresh.id));
  }

  TEST_F(tx_pool_crash, killed_inside_the_revalidation_batch)
  {
    admitted(relay_method::local);
    admitted(relay_method::fluff);
    admitted(relay_method::block);
    const auto before = stored();
    step(1000);
    // After the first transaction was taken out, admitted again and its
    // record written back.
    kill_child("validate", nullptr, "update_txpool_tx");
    EXPECT_EQ(before, stored()) << "all as before the revalidation";
  }
}
}  // namespace tx_pool_crash_test
}
