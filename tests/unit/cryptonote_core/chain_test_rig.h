// A chain object over a real LMDB store in a folder of its own, beside a
// recording pool: the pool's members the chain calls are defined by the test
// (recording_pool.cpp), so each test sees what the chain asked of the pool
// and sets what the pool answers.
#pragma once

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_folder.h"
#include "chain_attach.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "misc_log_ex.h"

namespace chain_test
{
  // What the chain asked of the pool, in order, and what the pool answers.
  struct pool_record
  {
    std::recursive_mutex lock;  // the pool's lock as the chain takes it
    std::vector<std::string> calls;
    std::vector<cryptonote::transaction> transactions;  // get_transactions' answer
    std::vector<cryptonote::tx_block_template_backlog_entry> backlog;  // get_block_template_backlog's
    std::vector<crypto::hash> taken;
    // What each add_tx was handed, beside the id; the short overload, which
    // hashes the transaction itself, leaves the weight 0.
    struct added_tx
    {
      crypto::hash id;
      size_t weight;
      cryptonote::relay_method relay;
      bool relayed;
      uint8_t version;
      uint8_t checked_version;
      bool clean_context;  // every flag of the verification context clear
    };
    std::vector<added_tx> added;
    std::vector<crypto::hash> held;     // have_tx answers true for these
    std::vector<crypto::hash> refused;  // add_tx and take_tx fail for these
    // fill_block_template fills when set, with nothing: no weight, no fee,
    // and this expected reward.
    bool fills_template = false;
    uint64_t template_reward = 0;
    // Runs inside on_chain_block_removed, after the call is recorded.
    std::function<void()> on_block_removed;
    // The chain the pool was made for: the backlog takes its lock after the
    // pool's, as the real pool does.
    cryptonote::Blockchain *chain = nullptr;

    void reset()
    {
      calls.clear();
      transactions.clear();
      backlog.clear();
      taken.clear();
      added.clear();
      held.clear();
      refused.clear();
      fills_template = false;
      template_reward = 0;
      on_block_removed = nullptr;
    }
  };
  pool_record &recorded_pool();

  class chain_rig : public testing::Test
  {
  protected:
    void SetUp() override
    {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      recorded_pool().reset();
      root = test_folder::fresh("chainrig");
    }

    void TearDown() override
    {
      node.reset();
      boost::filesystem::remove_all(root);
    }

    // Opens a new store with the given fork table (version 1 from height 0
    // when empty) and a chain object over it.
    void make_chain(const std::vector<fork_row> &forks = {}, cryptonote::network_type nettype = cryptonote::TESTNET)
    {
      node.reset();
      node.reset(new chain_and_pool());
      attach_new_store(node->chain, (root / "lmdb").string(), forks, nettype);
    }

    cryptonote::Blockchain &chain() { return node->chain; }
    cryptonote::BlockchainDB &db() { return node->chain.get_db(); }

    boost::filesystem::path root;
    std::unique_ptr<chain_and_pool> node;
  };
}
