// ChaCha20 beside libsodium's crypto_stream_chacha20 (the same 64-bit-nonce cipher).

#include <benchmark/benchmark.h>

#include <sodium.h>
#include <vector>

#include "crypto/chacha.h"

namespace
{
  // The fixed key and 8-byte nonce go to every benchmark here, so each cipher does the same work;
  // array elements not listed are zero.
  const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t iv[8] = {9, 10, 11, 12};

  // The cipher as callers get it: the best code path of this processor.
  void bm_chacha20(benchmark::State &state)
  {
    std::vector<uint8_t> buf(std::size_t(state.range(0)), 0x5a);
    for (auto _ : state)
    {
      // Input and output are the same buffer, so each pass enciphers the result of the pass
      // before, with no refill inside the timed loop.
      chacha20(buf.data(), buf.size(), key, iv, reinterpret_cast<char *>(buf.data()));
      benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  }

  // Each code path on its own, for processors without the faster ones.
  void bm_chacha20_kernel(benchmark::State &state, crypto::chacha_detail::kernel k)
  {
    // A path this processor lacks is skipped before its first call.
    if (!crypto::chacha_detail::kernel_available(k))
    {
      state.SkipWithError("not available on this processor");
      return;
    }
    std::vector<uint8_t> buf(std::size_t(state.range(0)), 0x5a);
    for (auto _ : state)
    {
      crypto::chacha_detail::chacha_with(k, 20, buf.data(), buf.size(), key, iv, reinterpret_cast<char *>(buf.data()));
      benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  }

  void bm_sodium_chacha20(benchmark::State &state)
  {
    // sodium_init returns 1 when the library is already set up, as on a repeated run, so only a
    // negative result is a failure.
    if (sodium_init() < 0)
    {
      state.SkipWithError("sodium_init failed");
      return;
    }
    std::vector<uint8_t> buf(std::size_t(state.range(0)), 0x5a);
    for (auto _ : state)
    {
      // The nonce comes before the key here, the reverse of the chacha20 call.
      crypto_stream_chacha20_xor(buf.data(), buf.data(), buf.size(), iv, key);
      benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  }
}

BENCHMARK(bm_chacha20)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(bm_chacha20_kernel, avx2, crypto::chacha_detail::kernel::avx2)->Arg(1024)->Arg(1 << 20);
BENCHMARK_CAPTURE(bm_chacha20_kernel, scalar, crypto::chacha_detail::kernel::scalar)->Arg(1024)->Arg(1 << 20);
BENCHMARK(bm_sodium_chacha20)->Arg(1024)->Arg(1 << 20);
