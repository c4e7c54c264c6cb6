// test_node's RandomX caches are filled when a hash first needs them, not
// when the core installs a seed.
//
// The core installs the main seed as soon as it has loaded its chain, and the
// seed thread then fills the 256 MiB cache: seconds of processor time and a
// quarter of a gigabyte touched, in every node a test starts. Most tests
// never hash a block on that node (the fixture's prepared store is opened
// without checking its blocks again); those that mine or import blocks pay
// the fill at their first hash instead.
//
// The library's entry points are defined here, in the program itself, so the
// project's code reaches these before the shared library's, which they then
// call. A fill the seed thread asks for is only noted; every call that reads
// a cache (a machine made or rebound on it, a dataset filled from it) first
// performs the fill noted for it. The node's hashes therefore come out as
// they would with the fill done at once: the project's hashing code rebinds
// a light machine to its cache before every hash and fills a dataset only
// from a cache, and it never hashes with a cache it is re-initialising.

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <randomx.h>

#include "real_symbol.h"

namespace
{
  using test_interpose::real;

  struct deferred_fills
  {
    std::mutex lock;
    std::map<randomx_cache *, std::vector<unsigned char>> keys; // cache -> the key of its pending fill
  };

  // Left alive on purpose: the core's detached seed thread may still call in
  // while the process exits.
  deferred_fills &fills()
  {
    static deferred_fills *f = new deferred_fills;
    return *f;
  }

  void fill_now(randomx_cache *cache)
  {
    static const auto init = real<void (*)(randomx_cache *, const void *, size_t)>("randomx_init_cache");
    deferred_fills &f = fills();
    // Held through the fill: a second user of the same cache waits for it.
    std::lock_guard<std::mutex> guard(f.lock);
    const auto pending = f.keys.find(cache);
    if (pending == f.keys.end())
      return;
    init(cache, pending->second.data(), pending->second.size());
    f.keys.erase(pending);
  }
}

extern "C"
{
  void randomx_init_cache(randomx_cache *cache, const void *key, size_t keySize)
  {
    const unsigned char *bytes = static_cast<const unsigned char *>(key);
    deferred_fills &f = fills();
    std::lock_guard<std::mutex> guard(f.lock);
    // A later key replaces a fill not yet made: the cache is only ever read
    // with its latest key.
    f.keys[cache].assign(bytes, bytes + keySize);
  }

  randomx_vm *randomx_create_vm(randomx_flags flags, randomx_cache *cache, randomx_dataset *dataset)
  {
    static const auto create = real<randomx_vm *(*)(randomx_flags, randomx_cache *, randomx_dataset *)>("randomx_create_vm");
    if (cache)
      fill_now(cache);
    return create(flags, cache, dataset);
  }

  void randomx_vm_set_cache(randomx_vm *machine, randomx_cache *cache)
  {
    static const auto set = real<void (*)(randomx_vm *, randomx_cache *)>("randomx_vm_set_cache");
    if (cache)
      fill_now(cache);
    set(machine, cache);
  }

  void randomx_release_cache(randomx_cache *cache)
  {
    static const auto release = real<void (*)(randomx_cache *)>("randomx_release_cache");
    {
      deferred_fills &f = fills();
      std::lock_guard<std::mutex> guard(f.lock);
      f.keys.erase(cache);
    }
    release(cache);
  }

  void randomx_init_dataset(randomx_dataset *dataset, randomx_cache *cache, unsigned long startItem,
                            unsigned long itemCount)
  {
    static const auto init = real<void (*)(randomx_dataset *, randomx_cache *, unsigned long, unsigned long)>(
        "randomx_init_dataset");
    if (cache)
      fill_now(cache);
    init(dataset, cache, startItem, itemCount);
  }
}
