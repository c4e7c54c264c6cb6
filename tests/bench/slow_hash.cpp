// Slow-hash throughput per thread on each implementation path.

#include <benchmark/benchmark.h>

#include <cstring>

#include "crypto/chacha.h"
#include "crypto/slow-hash.h"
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

BENCHMARK(bm_cn_v0_aesni)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_cn_v0_tables)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_cn_v4_aesni_jit)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_cn_v4_aesni_interpreter)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_cn_v4_tables_jit)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_cn_v4_tables_interpreter)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_generate_chacha_key_1_round)->Unit(benchmark::kMillisecond);
