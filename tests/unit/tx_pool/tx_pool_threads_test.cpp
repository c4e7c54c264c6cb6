// Several threads on one pool, as a node runs it: peers' transactions are
// admitted on four threads while the idle loop scans for relays, records the
// relays and prunes. Every operation must keep the one lock order; under
// ThreadSanitizer a race or an inverted order is reported here.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "relay_rig.h"

namespace
{
namespace tx_pool_threads_test
{
namespace
{
  using cryptonote::relay_method;
  using pool_test::offered_tx;
  using pool_test::relay_access;

  class tx_pool_threads : public pool_test::relay_rig
  {
  };

  TEST_F(tx_pool_threads, admission_on_four_threads_beside_relay_scans_and_pruning)
  {
    constexpr size_t admitters = 4;
    constexpr size_t per_thread = 2;
    std::vector<offered_tx> txs;
    for (size_t i = 0; i < admitters * per_thread; ++i)
      txs.push_back(make_tx());
    // Pruning down to about three transactions' weight, so that both the
    // pruning thread and admission itself have work while the others admit.
    const size_t bound = 3 * txs.front().weight;
    pool().set_max_total_weight(bound);

    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::atomic<size_t> admitting{admitters};
    std::atomic<size_t> refused{0};
    // One slot per transaction, each written by its own thread: refused as
    // paying too little, when the prune of its own admission took it.
    std::vector<char> pruned_at_once(txs.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < admitters; ++t)
      threads.emplace_back([&, t]() {
        started.wait();
        for (size_t i = 0; i < per_thread; ++i)
        {
          const offered_tx &o = txs[t * per_thread + i];
          cryptonote::transaction tx = o.tx;
          cryptonote::tx_verification_context tvc{};
          const relay_method method = i % 2 ? relay_method::stem : relay_method::fluff;
          if (pool().add_tx(tx, o.id, o.blob, o.weight, tvc, method, false, version))
            continue;
          if (tvc.m_fee_too_low)
            pruned_at_once[t * per_thread + i] = 1;
          else
            ++refused;
        }
        --admitting;
      });

    // The idle loop's side: relay scans with their relays recorded, pruning
    // and the stuck check; at least a few rounds, and on until admission ends.
    size_t scans = 0;
    threads.emplace_back([&]() {
      started.wait();
      for (size_t round = 0; round < 4 || admitting.load() != 0; ++round)
      {
        std::vector<std::tuple<crypto::hash, cryptonote::blobdata, relay_method>> due;
        // A few due scans; the removed list keeps its entries meanwhile
        // (less than 30 minutes pass).
        if (round < 8)
          step(121);
        if (pool().get_relayable_transactions(due))
          ++scans;
        std::vector<crypto::hash> ids;
        for (const auto &d : due)
          ids.push_back(std::get<0>(d));
        std::vector<bool> flags;
        pool().set_relayed(larch::span<const crypto::hash>(ids.data(), ids.size()), relay_method::fluff, flags);
        std::this_thread::yield();
      }
    });
    threads.emplace_back([&]() {
      started.wait();
      for (size_t round = 0; round < 4 || admitting.load() != 0; ++round)
      {
        pool().prune(bound);
        pool().on_idle();
        std::this_thread::yield();
      }
    });

    go.set_value();
    for (std::thread &t : threads)
      t.join();

    EXPECT_TRUE(invariants_hold());
    EXPECT_EQ(0u, refused.load());
    EXPECT_GE(scans, 4u);
    EXPECT_LE(pool().get_total_weight(), bound);
    // Every transaction either is in the pool or was recorded as removed.
    const auto removed = relay_access::removed(pool());
    for (size_t i = 0; i < txs.size(); ++i)
    {
      const offered_tx &o = txs[i];
      bool gone = false;
      for (const auto &r : removed)
        gone = gone || std::get<1>(r) == o.id;
      EXPECT_NE(stored(o.id), gone) << o.id;
      if (pruned_at_once[i])
      {
        EXPECT_TRUE(gone) << o.id;
      }
    }
  }
}
}  // namespace tx_pool_threads_test
}
