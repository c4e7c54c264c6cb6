#pragma once

// RandomX glue: seed heights, the main and secondary caches, the optional
// dataset and per-thread machines over the RandomX library.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t rx_seedheight(uint64_t height);
void rx_seedheights(uint64_t height, uint64_t *seed_height, uint64_t *next_height);
// Returns at once; a new seed is installed by a detached thread.
void rx_set_main_seedhash(const char *seedhash, size_t max_dataset_init_threads);
void rx_slow_hash(const char *seedhash, const void *data, size_t length, char *result_hash);
void rx_set_miner_thread(uint32_t value, size_t max_dataset_init_threads);
void rx_allocate_thread_state(void);
void rx_release_thread_state(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <vector>

namespace crypto
{
  namespace rx_detail
  {
    // The settings as the environment values decide them (null: unset).
    int epoch_blocks_from(const char *value);
    int epoch_lag_from(const char *value);
    int umask_from(const char *value);

    uint64_t seedheight_with(uint64_t height, uint64_t epoch_blocks, uint64_t epoch_lag);

    struct dataset_slice
    {
      uint32_t first;
      uint32_t count;
    };
    // How a dataset of `items` is split among the fill threads for a
    // maximum of `max_threads` (two processors are left to the system).
    std::vector<dataset_slice> dataset_slices(uint64_t max_threads, uint32_t items);

    // Whether the main seed thread has installed this seed (under its lock).
    bool main_seed_is(const char *seedhash);
  }
}
#endif
