// Slow-hash throughput per thread on each implementation path, and the
// RandomX light-mode long hash through the glue beside the library called
// directly with the flags the glue asks for on a thread that is not a miner.

#include <benchmark/benchmark.h>

#include <randomx.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "crypto/chacha.h"
#include "crypto/hash.h"
#include "crypto/slow-hash.h"
#include "cryptonote_core/pow.h"
#include "platform/cpu.h"

namespace
{
  const char input[] = "This is a test This is a test This is a test";

  void run(benchmark::State &state, int variant, bool hw_aes, bool jit)
  {
    if (hw_aes && !platform::cpu_has_aes())
    {
      state.SkipWithError("no AES instructions");
      return;
    }
    char out[32];
    uint64_t height = 1806260;
    for (auto _ : state)
    {
      crypto::slow_hash_detail::cn_slow_hash_with(input, sizeof(input) - 1, out, variant, 0, height, hw_aes, jit);
      benchmark::DoNotOptimize(out);
    }
    state.counters["hashes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  }

  void bm_cn_v0_aesni(benchmark::State &s) { run(s, 0, true, false); }
  void bm_cn_v0_tables(benchmark::State &s) { run(s, 0, false, false); }
  void bm_cn_v4_aesni_jit(benchmark::State &s) { run(s, 4, true, true); }
  void bm_cn_v4_aesni_interpreter(benchmark::State &s) { run(s, 4, true, false); }
  void bm_cn_v4_tables_jit(benchmark::State &s) { run(s, 4, false, true); }
  void bm_cn_v4_tables_interpreter(benchmark::State &s) { run(s, 4, false, false); }

  void bm_generate_chacha_key_1_round(benchmark::State &state)
  {
    const char password[] = "password";
    crypto::chacha_key key;
    for (auto _ : state)
    {
      crypto::generate_chacha_key(password, sizeof(password) - 1, key, 1);
      benchmark::DoNotOptimize(key.data());
    }
  }
}

namespace
{
  const std::string block_blob(76, '\x5c');

  crypto::hash rx_seed()
  {
    crypto::hash seed{};
    seed.data[0] = 7;
    return seed;
  }

  // The library on its own, set up as the glue sets up a light machine for a
  // thread that is not a miner: large pages tried first, secure JIT whenever
  // JIT is on.
  struct direct_light_vm
  {
    randomx_cache *cache = nullptr;
    randomx_vm *vm = nullptr;

    explicit direct_light_vm(bool secure_jit = true)
    {
      int f = int(randomx_get_flags());
      cache = randomx_alloc_cache(randomx_flags(f | RANDOMX_FLAG_LARGE_PAGES));
      if (!cache)
        cache = randomx_alloc_cache(randomx_flags(f));
      const crypto::hash seed = rx_seed();
      randomx_init_cache(cache, seed.data, sizeof(seed.data));
      if (secure_jit && (f & RANDOMX_FLAG_JIT))
        f |= RANDOMX_FLAG_SECURE;
      f &= ~RANDOMX_FLAG_FULL_MEM;
      vm = randomx_create_vm(randomx_flags(f | RANDOMX_FLAG_LARGE_PAGES), cache, nullptr);
      if (!vm)
        vm = randomx_create_vm(randomx_flags(f), cache, nullptr);
    }
    ~direct_light_vm()
    {
      if (vm)
        randomx_destroy_vm(vm);
      if (cache)
        randomx_release_cache(cache);
    }

    void hash(char out[32]) { randomx_calculate_hash(vm, block_blob.data(), block_blob.size(), out); }
  };

  // Major version 12, a seed that is not the chain's main seed: the glue's
  // secondary cache and this thread's light machine, made by the first call.
  void glue_longhash(crypto::hash &h)
  {
    const crypto::hash seed = rx_seed();
    cryptonote::get_block_longhash(nullptr, block_blob, h, 5000, 12, &seed);
  }

  void bm_rx_light_longhash_glue(benchmark::State &state)
  {
    crypto::hash h;
    glue_longhash(h);
    for (auto _ : state)
    {
      glue_longhash(h);
      benchmark::DoNotOptimize(h);
    }
  }

  void bm_rx_light_library_direct(benchmark::State &state)
  {
    direct_light_vm direct;
    if (!direct.vm)
    {
      state.SkipWithError("no RandomX machine");
      return;
    }
    char out[32];
    for (auto _ : state)
    {
      direct.hash(out);
      benchmark::DoNotOptimize(out);
    }
  }

  // Both alternating in one loop, so that a busy machine slows them alike; the
  // fastest round of each is its own cost. The two must agree on the hash.
  // The library without secure JIT, as a miner thread runs it, is timed in the
  // same loop to show what the secure flag itself costs.
  void bm_rx_light_glue_over_library(benchmark::State &state)
  {
    using clock = std::chrono::steady_clock;
    direct_light_vm direct;
    direct_light_vm miner_like(false);
    if (!direct.vm || !miner_like.vm)
    {
      state.SkipWithError("no RandomX machine");
      return;
    }
    crypto::hash h;
    glue_longhash(h);
    char out[32];
    direct.hash(out);
    if (std::memcmp(out, h.data, 32) != 0)
    {
      state.SkipWithError("glue and library disagree");
      return;
    }
    double best_glue = 1e30, best_direct = 1e30, best_miner_like = 1e30;
    for (auto _ : state)
    {
      const auto t0 = clock::now();
      glue_longhash(h);
      const auto t1 = clock::now();
      direct.hash(out);
      const auto t2 = clock::now();
      miner_like.hash(out);
      const auto t3 = clock::now();
      benchmark::DoNotOptimize(h);
      benchmark::DoNotOptimize(out);
      best_glue = std::min(best_glue, std::chrono::duration<double, std::milli>(t1 - t0).count());
      best_direct = std::min(best_direct, std::chrono::duration<double, std::milli>(t2 - t1).count());
      best_miner_like = std::min(best_miner_like, std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    state.counters["glue_ms"] = best_glue;
    state.counters["library_ms"] = best_direct;
    state.counters["library_no_secure_ms"] = best_miner_like;
    // Speed relative to the library: 1 means no cost of the glue's own.
    state.counters["speed_ratio"] = best_direct / best_glue;
  }
}

BENCHMARK(bm_rx_light_longhash_glue)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_rx_light_library_direct)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_rx_light_glue_over_library)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(bm_cn_v0_aesni)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_cn_v0_tables)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_cn_v4_aesni_jit)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_cn_v4_aesni_interpreter)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_cn_v4_tables_jit)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_cn_v4_tables_interpreter)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_generate_chacha_key_1_round)->Unit(benchmark::kMillisecond);
