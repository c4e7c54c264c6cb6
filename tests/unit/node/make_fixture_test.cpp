// The fixture maker's chains as an outside reader of its files sees them:
// every ring of every transaction, mined or pooled, holds only outputs with
// at least the spendable age on top of them where the ring stands. The walk
// numbers the amount-0 outputs itself, in chain order, instead of asking
// the node that made the chain.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "chain.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/network_config.h"
#include "cryptonote_core/genesis.h"
#include "fixture_file.h"
#include "hex.h"
#include "platform/process.h"
#include "test_paths.h"

namespace
{
namespace make_fixture_test
{
namespace
{
  using namespace cryptonote;

  struct ring_walk
  {
    std::vector<std::uint64_t> heights; // of each amount-0 output, by global index
    std::uint64_t youngest = std::numeric_limits<std::uint64_t>::max();
    std::size_t rings = 0;

    void index_outputs(const transaction &tx, std::uint64_t height)
    {
      if (tx.version >= 2)
        heights.insert(heights.end(), tx.vout.size(), height);
    }

    // `at`: the height of the block that holds the transaction, or would.
    void check_rings(const transaction &tx, std::uint64_t at, const std::string &where)
    {
      for (const txin_v &in : tx.vin)
      {
        const txin_to_key *k = boost::get<txin_to_key>(&in);
        if (!k || k->amount != 0)
          continue;
        ++rings;
        EXPECT_EQ(k->key_offsets.size(), 16u) << where;
        for (std::uint64_t g : relative_output_offsets_to_absolute(k->key_offsets))
        {
          ASSERT_LT(g, heights.size()) << where << ": member " << g << " is no output before it";
          const std::uint64_t age = at - heights[g];
          youngest = std::min(youngest, age);
          EXPECT_GE(age, test_node::spendable_age)
            << where << ": member " << g << " from block " << heights[g] << " used at " << at;
        }
      }
    }
  };

  std::string tx_name(const transaction &tx)
  {
    return larch::to_hex::string(larch::as_byte_span(get_transaction_hash(tx)));
  }

  // The small fixture the build's test setup makes with seed 1, when it is
  // there: the maker's run of that seed would make the same files again.
  std::filesystem::path setup_fixture(const std::string &seed)
  {
    if (seed != "1")
      return {};
    const std::filesystem::path made = std::filesystem::path(corvan_test::bin_dir()) / ".." / "node_fixture";
    if (!std::filesystem::exists(made / test_node::fixture_manifest_name) ||
        !std::filesystem::exists(made / test_node::fixture_chain_name))
      return {};
    return made;
  }

  // A maker's run, started at once and waited for later: each spends most
  // of its time on proof of work, so two run side by side.
  struct maker_run
  {
    explicit maker_run(const std::string &seed)
      : made_by_setup(setup_fixture(seed)),
        dir(made_by_setup.empty() ? std::filesystem::temp_directory_path() /
                                        ("make_fixture_rings_" + std::to_string(::getpid()) + "_" + seed)
                                  : made_by_setup)
    {
      if (!made_by_setup.empty())
      {
        exit_code = 0;
        std::promise<bool> ran;
        ran.set_value(true);
        done = ran.get_future();
        return;
      }
      done = std::async(std::launch::async, [this, seed] {
        const std::string program = corvan_test::bin_dir() + "/make_fixture";
        return platform::run_with_pipes(program, {program, "--out", dir.string(), "--seed", seed}, {}, "", output,
                                        exit_code);
      });
    }
    ~maker_run()
    {
      if (done.valid())
        done.wait();
      if (!made_by_setup.empty())
        return;
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }

    const std::filesystem::path made_by_setup;
    const std::filesystem::path dir;
    std::string output;
    int exit_code = -1;
    std::future<bool> done;
  };

  TEST(make_fixture, every_ring_member_has_the_spendable_age)
  {
    std::map<std::string, std::unique_ptr<maker_run>> runs;
    for (const char *seed : {"1", "2"})
      runs[seed] = std::make_unique<maker_run>(seed);
    for (auto &run : runs)
    {
      const std::string &seed = run.first;
      maker_run &made = *run.second;
      SCOPED_TRACE("seed " + seed);
      ASSERT_TRUE(made.done.get());
      ASSERT_EQ(made.exit_code, 0) << made.output;
      test_node::fixture_chain_file file;
      test_node::fixture_manifest manifest;
      std::string error;
      ASSERT_TRUE(test_node::load_chain_file((made.dir / test_node::fixture_chain_name).string(), file, error)) << error;
      ASSERT_TRUE(test_node::load_manifest((made.dir / test_node::fixture_manifest_name).string(), manifest, error))
        << error;
      EXPECT_EQ(manifest.nettype, "mainnet");

      // The node core's chain grows the main network's genesis block.
      ring_walk walk;
      const network_config &cfg = get_config(MAINNET);
      block genesis;
      ASSERT_TRUE(generate_genesis_block(genesis, cfg.genesis_tx, cfg.genesis_nonce));
      walk.index_outputs(genesis.miner_tx, 0);
      ASSERT_FALSE(file.blocks.empty());
      {
        block first;
        ASSERT_TRUE(parse_and_validate_block_from_blob(
          blobdata_ref(file.blocks[0].block.data(), file.blocks[0].block.size()), first));
        EXPECT_EQ(first.prev_id, get_block_hash_value(genesis));
      }
      std::uint64_t h = 1;
      for (const block_complete_entry &entry : file.blocks)
      {
        block bl;
        ASSERT_TRUE(parse_and_validate_block_from_blob(blobdata_ref(entry.block.data(), entry.block.size()), bl));
        // The maker's schedule, not the clock of the machine that ran it.
        EXPECT_EQ(bl.timestamp, 1700000000u + 120u * (h - 1)) << "block " << h;
        EXPECT_EQ(bl.major_version, 16u) << "block " << h;
        walk.index_outputs(bl.miner_tx, h);
        for (const tx_blob_entry &t : entry.txs)
        {
          transaction tx;
          ASSERT_TRUE(parse_and_validate_tx_from_blob(blobdata_ref(t.blob.data(), t.blob.size()), tx));
          walk.check_rings(tx, h, "block " + std::to_string(h) + " tx " + tx_name(tx));
          walk.index_outputs(tx, h);
        }
        ++h;
      }
      const std::size_t mined_rings = walk.rings;
      ASSERT_FALSE(file.pool_txs.empty());
      for (const std::string &blob : file.pool_txs)
      {
        transaction tx;
        ASSERT_TRUE(parse_and_validate_tx_from_blob(blobdata_ref(blob.data(), blob.size()), tx));
        walk.check_rings(tx, h, "pool tx " + tx_name(tx));
      }
      // Rings in blocks and in the pool were looked at, not none at all.
      EXPECT_GT(mined_rings, 0u);
      EXPECT_GT(walk.rings, mined_rings);
      ::testing::Test::RecordProperty("youngest_ring_member_seed_" + seed,
                                      std::to_string(walk.youngest));
    }
  }
}
}  // namespace make_fixture_test
}
