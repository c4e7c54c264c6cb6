// The miner's own cost per hash: one mining thread over the RandomX light
// hash against the same hash function called in a bare loop. The loop around
// the hash (template check, pause and stop flags, counters) must cost next to
// nothing beside it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cryptonote_basic/miner.h"
#include "cryptonote_core/pow.h"

namespace
{
  crypto::hash seed()
  {
    crypto::hash s{};
    s.data[0] = 7;
    return s;
  }

  std::atomic<uint64_t> hashes{0};

  bool light_hash(const cryptonote::block &b, uint64_t, const crypto::hash *, unsigned, crypto::hash &out)
  {
    static const crypto::hash s = seed();
    cryptonote::get_block_longhash_with_seed(b, out, s);
    ++hashes;
    return true;
  }

  cryptonote::block sample_block()
  {
    cryptonote::block b;
    // Below the RandomX fork version, so the miner sets up no dataset of its
    // own; the hash function uses RandomX all the same.
    b.major_version = 1;
    b.timestamp = 1700000000;
    return b;
  }

  // Templates that no hash meets, so the thread never stops to submit.
  struct template_source final : cryptonote::i_miner_handler
  {
    bool handle_block_found(cryptonote::block &, cryptonote::block_verification_context &) override { return false; }
    bool get_block_template(cryptonote::block &b, const cryptonote::account_public_address &,
                            cryptonote::difficulty_type &difficulty, uint64_t &height, uint64_t &reward,
                            const cryptonote::blobdata &, uint64_t &, crypto::hash &) override
    {
      b = sample_block();
      difficulty = cryptonote::difficulty_type(1) << 100;
      height = 5000;
      reward = 0;
      return true;
    }
  };

  void BM_hash_bare_loop(benchmark::State &state)
  {
    cryptonote::block b = sample_block();
    crypto::hash h;
    light_hash(b, 5000, nullptr, 1, h); // the cache and machine once
    for (auto _ : state)
    {
      ++b.nonce;
      b.hash_valid = false;
      light_hash(b, 5000, nullptr, 1, h);
      benchmark::DoNotOptimize(h);
    }
    state.counters["hashes"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
  BENCHMARK(BM_hash_bare_loop)->UseRealTime()->MinTime(5.0);

  // One iteration is one second of mining; the counter is hashes per second.
  void BM_hash_mining_thread(benchmark::State &state)
  {
    template_source handler;
    cryptonote::miner m(&handler, light_hash);
    cryptonote::block b = sample_block();
    crypto::hash h;
    light_hash(b, 5000, nullptr, 1, h);
    m.start(cryptonote::account_public_address{}, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint64_t counted = 0;
    for (auto _ : state)
    {
      const uint64_t before = hashes;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      counted += hashes - before;
    }
    m.stop();
    state.counters["hashes"] = benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kIsRate);
  }
  BENCHMARK(BM_hash_mining_thread)->UseRealTime()->Iterations(5);
}
