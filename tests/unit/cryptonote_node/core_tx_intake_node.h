// What the transaction-intake tests, fuzz target and benchmark share, without
// GoogleTest: the core's pool, chain and intake lock, a recording pool-event
// listener, and transactions from the construction code that spend ring
// members written into the core's own store.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "../cryptonote_core/tx_checks_chain.h"
#include "core_maker.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/cryptonote_core.h"
#include "cryptonote_core/tx_pool.h"

namespace core_txin_test
{
  struct tag;
}

namespace cryptonote
{
  template <>
  struct core_test_access<core_txin_test::tag>
  {
    static tx_memory_pool &pool(core &c) { return c.pool; }
    static Blockchain &chain(core &c) { return c.chain; }
    static std::recursive_mutex &intake_lock(core &c) { return c.incoming_tx_lock; }
    static bool publish_broadcast_txs(core &c, larch::span<const blobdata> blobs,
                                      larch::span<const crypto::hash> hashes, larch::span<const transaction> txs,
                                      const std::vector<bool> &just_broadcasted)
    {
      return c.publish_broadcast_txs(blobs, hashes, txs, just_broadcasted);
    }
  };
}

namespace core_txin_test
{
  using access = cryptonote::core_test_access<tag>;

  // Every batch the chain's pool-event listener received, in order.
  // `during`, when set, runs inside the listener, where the core still
  // holds whatever it holds while it publishes.
  class event_recorder
  {
  public:
    void listen_to(cryptonote::Blockchain &chain)
    {
      chain.set_txpool_notify([this](std::vector<cryptonote::txpool_event> events) {
        std::function<void()> inside;
        {
          std::lock_guard<std::mutex> guard(m_lock);
          m_batches.push_back(std::move(events));
          inside = during;
        }
        if (inside)
          inside();
      });
    }

    std::vector<std::vector<cryptonote::txpool_event>> take()
    {
      std::lock_guard<std::mutex> guard(m_lock);
      std::vector<std::vector<cryptonote::txpool_event>> out;
      out.swap(m_batches);
      return out;
    }

    std::function<void()> during;

  private:
    std::mutex m_lock;
    std::vector<std::vector<cryptonote::txpool_event>> m_batches;
  };

  // A two-input, two-output ring-16 CLSAG/Bulletproofs+ transaction over
  // members written into the core's store, ten blocks below its new top, as
  // the pool's own tests build them. Each call writes twelve blocks. The
  // chain's weight limits are then computed as start-up computes them, so
  // that the fee check passes.
  inline cryptonote::transaction build_tx(cryptonote::core &c, std::mt19937_64 &rng,
                                          uint64_t in0 = 4000000000000, uint64_t in1 = 2000000000000)
  {
    cryptonote::Blockchain &chain = access::chain(c);
    tx_checks_chain::built_tx b;
    tx_checks_chain::build_over_store(chain.get_db(), 16, rng, b, {in0, in1}, 16, {2, 4}, true);
    if (!chain.update_next_cumulative_weight_limit())
      throw std::runtime_error("the chain's weight limits cannot be computed");
    return b.tx;
  }

  // A core of its own in a temporary folder, brought up by its start-up as
  // the tests' rig brings it up, for the programs that run without
  // GoogleTest (the fuzz target and the benchmark), with `count` valid
  // transactions built over its store and none of them in the pool. The
  // caller pins the chain's clock first, if it wants it pinned.
  struct intake_node
  {
    intake_node(const std::string &name, size_t count, uint64_t seed)
      : folder(boost::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid())))
    {
      boost::filesystem::remove_all(folder);
      boost::filesystem::create_directories(folder);
      maker.set_data_dir((folder / "data").string());
      if (!maker.start())
        throw std::runtime_error("the core does not start");
      std::mt19937_64 rng(seed);
      for (size_t i = 0; i < count; ++i)
        valid.push_back(build_tx(core(), rng));
    }

    ~intake_node()
    {
      maker.stop();
      boost::filesystem::remove_all(folder);
    }

    intake_node(const intake_node &) = delete;
    intake_node &operator=(const intake_node &) = delete;

    cryptonote::core &core() { return maker.core(); }
    cryptonote::tx_memory_pool &pool() { return maker.pool(); }
    cryptonote::Blockchain &chain() { return maker.chain(); }

    boost::filesystem::path folder;
    core_test::core_maker maker;
    std::vector<cryptonote::transaction> valid;
  };
}
