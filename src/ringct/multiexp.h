// Multi-scalar multiplication on ed25519: the sum of s_i·P_i over a list of
// terms, by Straus, Pippenger or Bos-Coster, with optional precomputed caches
// over fixed generators. Everything here is variable time: public data only.
//
// Failures log under "multiexp" and throw std::runtime_error with the same text.
#pragma once

#include <stddef.h>

#include <memory>
#include <vector>

#include "crypto/crypto-ops.h"
#include "ringct/rctTypes.h"

namespace rct
{
  // d·B_j for every base point B_j and digit d = 1 … 15, digit-major: entry
  // (d, j) is multiples[(d − 1)·size + j], so one window reads one plane.
  struct straus_cached_data
  {
    size_t size = 0;
    ge_cached *multiples = nullptr;
    ~straus_cached_data();
  };

  // The cached form of each base point.
  struct pippenger_cached_data
  {
    size_t size = 0;
    ge_cached *cached_points = nullptr;
    ~pippenger_cached_data();
  };

  // Scalars are read as full 256-bit integers (no reduction). With a cache the
  // terms' points must be the cache's first base points, in order.
  key straus(const std::vector<MultiexpData> &data,
             const std::shared_ptr<straus_cached_data> &cache = nullptr, size_t block_size = 0);
  // cache_size 0 means the whole cache; c 0 means pippenger_window_width(n).
  key pippenger(const std::vector<MultiexpData> &data,
                const std::shared_ptr<pippenger_cached_data> &cache = nullptr, size_t cache_size = 0,
                size_t c = 0);
  // Scalars below l.
  key bos_coster_heap_conv(std::vector<MultiexpData> data);
  key bos_coster_heap_conv_robust(std::vector<MultiexpData> data);

  std::shared_ptr<straus_cached_data> straus_init_cache(const std::vector<MultiexpData> &data, size_t N = 0);
  std::shared_ptr<pippenger_cached_data> pippenger_init_cache(const std::vector<MultiexpData> &data,
                                                              size_t start_offset = 0, size_t N = 0);
  size_t straus_cache_bytes(const std::shared_ptr<straus_cached_data> &cache);
  size_t pippenger_cache_bytes(const std::shared_ptr<pippenger_cached_data> &cache);
  size_t pippenger_window_width(size_t N);
  key pow2(size_t n);
}
