// Block making: the miner transaction, and the RandomX long hash in light
// mode against the library called directly with the same flags (the glue's
// lookups, seed handling and locks must cost next to nothing).

#include <benchmark/benchmark.h>

#include <randomx.h>

#include <string>

#include "crypto/crypto.h"
#include "cryptonote_core/miner_tx.h"
#include "cryptonote_core/pow.h"

namespace
{
  const std::string blob(76, '\x5c');

  void BM_construct_miner_tx(benchmark::State &state)
  {
    cryptonote::account_public_address address;
    crypto::secret_key spend, view;
    crypto::generate_keys(address.m_spend_public_key, spend);
    crypto::generate_keys(address.m_view_public_key, view);
    for (auto _ : state)
    {
      cryptonote::transaction tx;
      if (!cryptonote::construct_miner_tx(3000000, 300000, 1ull << 62, 0, 123456789, address, tx, {}, 1, 16))
        state.SkipWithError("construct_miner_tx failed");
      benchmark::DoNotOptimize(tx);
    }
  }
  BENCHMARK(BM_construct_miner_tx);

  void BM_longhash_randomx_light(benchmark::State &state)
  {
    crypto::hash seed{};
    seed.data[0] = 7;
    crypto::hash h;
    cryptonote::get_block_longhash(nullptr, blob, h, 5000, 12, &seed); // builds the cache and machine once
    for (auto _ : state)
    {
      cryptonote::get_block_longhash(nullptr, blob, h, 5000, 12, &seed);
      benchmark::DoNotOptimize(h);
    }
  }
  BENCHMARK(BM_longhash_randomx_light);

  void BM_randomx_library_light(benchmark::State &state)
  {
    const randomx_flags flags = randomx_get_flags();
    randomx_cache *cache = randomx_alloc_cache(flags);
    crypto::hash seed{};
    seed.data[0] = 7;
    randomx_init_cache(cache, seed.data, sizeof(seed.data));
    randomx_vm *vm = randomx_create_vm(flags, cache, nullptr);
    char out[32];
    for (auto _ : state)
    {
      randomx_calculate_hash(vm, blob.data(), blob.size(), out);
      benchmark::DoNotOptimize(out);
    }
    randomx_destroy_vm(vm);
    randomx_release_cache(cache);
  }
  BENCHMARK(BM_randomx_library_light);
}
