// The real pool beside a chain object over a real LMDB store in a folder of
// its own, a pinned clock that tests step, transactions from the construction
// code that spend outputs the store holds, and the pool's invariants, which
// every test checks after every operation.
#pragma once

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "test_folder.h"
#include "../cryptonote_core/chain_attach.h"
#include "../cryptonote_core/pinned_chain_clock.h"
#include "../cryptonote_core/tx_checks_chain.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "misc_log_ex.h"
#include "pool_invariants.h"

namespace pool_test
{
  // The clock every "now" of the chain and the pool reads while a rig lives.
  using chain_clock_test::pinned_us;
  using chain_clock_test::read_pinned_us;

  // A transaction ready to be offered: parsed as it travels, its blob, id
  // and weight.
  struct offered_tx
  {
    cryptonote::transaction tx;
    cryptonote::blobdata blob;
    crypto::hash id;
    size_t weight = 0;
    uint64_t fee = 0;
  };

  // The set flags of a context, by name, in field order.
  inline std::string flags_of(const cryptonote::tx_verification_context &tvc)
  {
    std::string s;
    const auto add = [&s](bool on, const char *name) {
      if (on)
        s += s.empty() ? name : std::string(" ") + name;
    };
    add(tvc.m_verification_failed, "failed");
    add(tvc.m_soft_reject, "soft");
    add(tvc.m_verification_impossible, "impossible");
    add(tvc.m_added_to_pool, "added");
    add(tvc.m_low_mixin, "low_mixin");
    add(tvc.m_double_spend, "double_spend");
    add(tvc.m_invalid_input, "invalid_input");
    add(tvc.m_invalid_output, "invalid_output");
    add(tvc.m_too_big, "too_big");
    add(tvc.m_overspend, "overspend");
    add(tvc.m_fee_too_low, "fee_too_low");
    add(tvc.m_too_few_outputs, "too_few_outputs");
    add(tvc.m_tx_extra_too_big, "extra_too_big");
    add(tvc.m_nonzero_unlock_time, "nonzero_unlock");
    return s;
  }

  // Whether the pool's indices agree with the store (pool_invariants.h).
  inline testing::AssertionResult pool_invariants_hold(const cryptonote::tx_memory_pool &pool,
                                                       cryptonote::Blockchain &chain)
  {
    const std::string fault = pool_invariant_faults(pool, chain);
    if (fault.empty())
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << fault;
  }

  class pool_rig : public testing::Test
  {
  protected:
    void SetUp() override
    {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      set_now(1700000000);
      chain_clock_test::pin();
      root = test_folder::fresh("poolrig");
    }

    void TearDown() override
    {
      if (node)
      {
        EXPECT_TRUE(pool_invariants_hold(pool(), chain())) << "at the end of the test";
      }
      node.reset();
      boost::filesystem::remove_all(root);
      chain_clock_test::unpin();
      cryptonote::set_pool_random_words(nullptr);
    }

    // A new store with one fork version from height 0, a chain object over
    // it and a pool before it, as the core holds them.
    void make_pool(uint8_t hf_version = 16)
    {
      node.reset();
      boost::filesystem::remove_all(root / "lmdb");
      version = hf_version;
      node.reset(new chain_test::chain_and_pool());
      chain_test::attach_new_store(node->chain, (root / "lmdb").string(), {{hf_version, 0}});
    }

    // A two-input, two-output ring-16 CLSAG/Bulletproofs+ transaction over
    // members the store now holds, ten blocks below the top. Its fee is a
    // quarter of its inputs, which clears the chain's fee check once the
    // weight limits are computed as start-up computes them. Each call writes
    // twelve blocks on top of the store's.
    offered_tx make_tx(uint64_t in0 = 4000000000000, uint64_t in1 = 2000000000000)
    {
      tx_checks_chain::built_tx b;
      tx_checks_chain::build_over_store(db(), version, rng, b, {in0, in1}, 16, {2, 4}, true);
      EXPECT_TRUE(chain().update_next_cumulative_weight_limit());
      return offer(b.tx);
    }

    static offered_tx offer(const cryptonote::transaction &tx)
    {
      offered_tx o;
      o.tx = tx;
      o.blob = cryptonote::tx_to_blob(tx);
      o.id = cryptonote::get_transaction_hash(tx);
      o.weight = cryptonote::get_transaction_weight(tx, o.blob.size());
      cryptonote::get_tx_fee(tx, o.fee);
      return o;
    }

    static void set_now(uint64_t seconds, uint64_t micros = 0) { pinned_us() = seconds * 1000000 + micros; }
    static void step(uint64_t seconds) { pinned_us() += seconds * 1000000; }
    static uint64_t now() { return pinned_us() / 1000000; }

    testing::AssertionResult invariants_hold() { return pool_invariants_hold(pool(), chain()); }

    cryptonote::tx_memory_pool &pool() { return node->pool; }
    cryptonote::Blockchain &chain() { return node->chain; }
    cryptonote::BlockchainDB &db() { return node->chain.get_db(); }

    boost::filesystem::path root;
    std::unique_ptr<chain_test::chain_and_pool> node;
    uint8_t version = 16;
    std::mt19937_64 rng{64};
  };
}
