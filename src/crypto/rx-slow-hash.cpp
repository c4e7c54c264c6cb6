/*
 * Computes RandomX hashes for two seeds at once: a main seed, served from a full dataset or a
 * light cache, and a secondary seed, served from a cache of its own. Setting the main seed starts
 * a detached thread that rebuilds the main cache and then the dataset under exclusive locks;
 * hashing threads hold the matching lock shared while they compute. Virtual machines belong to one
 * thread each, while caches, dataset and seeds are process-wide. A hash that cannot use the main
 * seed's data falls through to the secondary cache, which is re-initialised for whatever seed is
 * asked for.
 */
#include "crypto/rx-slow-hash.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <randomx.h>

#include "misc_log_ex.h"
#include "platform/rwlock.h"

#define RX_LOG_CATEGORY "randomx"

namespace
{
  constexpr int flag_large_pages = RANDOMX_FLAG_LARGE_PAGES;
  constexpr int flag_full_mem = RANDOMX_FLAG_FULL_MEM;
  constexpr int flag_jit = RANDOMX_FLAG_JIT;
  constexpr int flag_secure = RANDOMX_FLAG_SECURE;

  // A seed hash that may be compared without a lock: the comparison is only a
  // shortcut, every decision is confirmed again under the guarding lock.
  struct seed_cell
  {
    // Set once and left set, so while a later store is running an unlocked reader can see a mix of
    // old and new words. That is why a match has to be confirmed under the lock.
    std::atomic<bool> set{false};
    std::atomic<uint64_t> words[4]{};

    bool equals(const char *seed) const
    {
      if (!set.load(std::memory_order_acquire))
        return false;
      for (int i = 0; i < 4; ++i)
      {
        uint64_t w;
        std::memcpy(&w, seed + 8 * i, 8);
        if (words[i].load(std::memory_order_relaxed) != w)
          return false;
      }
      return true;
    }

    void store(const char *seed)
    {
      for (int i = 0; i < 4; ++i)
      {
        uint64_t w;
        std::memcpy(&w, seed + 8 * i, 8);
        words[i].store(w, std::memory_order_relaxed);
      }
      // The release pairs with the acquire in equals: a reader that sees set also sees the words
      // of the first store.
      set.store(true, std::memory_order_release);
    }
  };

  // Process-wide, created on first use and never freed: detached seed
  // threads may still run while the process exits.
  struct rx_globals
  {
    // Written only with both main locks held exclusively, so holding either one shared is enough
    // to keep it still.
    seed_cell main_seed;
    std::atomic<randomx_cache *> main_cache{nullptr};
    std::atomic<randomx_dataset *> main_dataset{nullptr};
    seed_cell secondary_seed;
    std::atomic<randomx_cache *> secondary_cache{nullptr};
    // Lock order: main dataset before main cache.
    platform::rwlock main_dataset_lock;
    platform::rwlock main_cache_lock;
    // Not nested with the main locks: rx_slow_hash releases those before it turns to the secondary
    // cache.
    platform::rwlock secondary_cache_lock;
  };

  rx_globals &globals()
  {
    static rx_globals *g = new rx_globals;
    return *g;
  }

  // In these four cells -1 means not read yet; lazy_setting fills them on first use, so a later
  // change of the environment has no effect.
  std::atomic<int> rx_umask{-1};
  std::atomic<int> rx_cpu_flags{-1};
  std::atomic<int> rx_epoch_blocks{-1};
  std::atomic<int> rx_epoch_lag{-1};

  std::atomic<bool> printed_light_large_pages{false};
  std::atomic<bool> printed_full_large_pages{false};
  std::atomic<bool> printed_dataset_not_enabled{false};
  std::atomic<bool> printed_dataset_disabled{false};

  // One machine per thread and role, created on the first hash that needs it and kept until
  // rx_release_thread_state. A machine keeps the flags it was created with.
  thread_local randomx_vm *full_vm = nullptr;
  thread_local randomx_vm *main_light_vm = nullptr;
  thread_local randomx_vm *secondary_light_vm = nullptr;
  thread_local uint32_t miner_thread = 0;

  [[noreturn]] void rx_fatal(const char *text)
  {
    clog_error(RX_LOG_CATEGORY, "%s", text);
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    // Ends the process at once, without running static destructors or exit handlers while other
    // threads may still be hashing.
    std::_Exit(1);
  }

  void rx_seedhash_hex(const char *seed, char out[65])
  {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
    {
      const unsigned char b = static_cast<unsigned char>(seed[i]);
      out[2 * i] = digits[b >> 4];
      out[2 * i + 1] = digits[b & 15];
    }
    out[64] = '\0';
  }

  // Racing first callers may each parse the setting; no lock is needed because they work from the
  // same source and store the same value. The parser must return a non-negative number, or it
  // would run again on every call.
  template <typename Parse>
  int lazy_setting(std::atomic<int> &cell, Parse parse)
  {
    int v = cell.load(std::memory_order_relaxed);
    if (v < 0)
    {
      v = parse();
      cell.store(v, std::memory_order_relaxed);
    }
    return v;
  }

  int umask_value()
  {
    return lazy_setting(rx_umask, [] { return crypto::rx_detail::umask_from(std::getenv("CORVAN_RANDOMX_UMASK")); });
  }

  int epoch_blocks()
  {
    return lazy_setting(rx_epoch_blocks,
                        [] { return crypto::rx_detail::epoch_blocks_from(std::getenv("SEEDHASH_EPOCH_BLOCKS")); });
  }

  int epoch_lag()
  {
    return lazy_setting(rx_epoch_lag, [] { return crypto::rx_detail::epoch_lag_from(std::getenv("SEEDHASH_EPOCH_LAG")); });
  }

  // Bits set in the mask are switched off. Flags 10 with mask 8 leave 2. It has to be applied
  // last, after optional flags are added, or those would escape the mask.
  int masked(int flags) { return flags & ~umask_value(); }

  int cpu_flags_masked()
  {
    return masked(lazy_setting(rx_cpu_flags, [] { return int(randomx_get_flags()); }));
  }

  inline randomx_flags as_flags(int f) { return static_cast<randomx_flags>(f); }

  // The exchange lets exactly one caller see false, so the message appears once even when threads
  // race.
  bool log_once(std::atomic<bool> &printed) { return !printed.exchange(true); }

  // Allocates only; the caller must hold the lock guarding the slot exclusively and fill the cache
  // with randomx_init_cache. An existing cache is kept and re-keyed in place, so its address stays
  // the same across seeds. Large pages are tried first, then ordinary memory; without a cache no
  // hash is possible, so a second failure is fatal.
  void rx_ensure_cache(int f, std::atomic<randomx_cache *> &slot)
  {
    if (slot.load())
      return;
    randomx_cache *cache = randomx_alloc_cache(as_flags(masked(f | flag_large_pages)));
    if (!cache)
    {
      clog_debug(RX_LOG_CATEGORY, "Couldn't allocate RandomX cache using large pages");
      cache = randomx_alloc_cache(as_flags(masked(f)));
      if (!cache)
        rx_fatal("Couldn't allocate RandomX cache");
    }
    slot.store(cache);
  }

  // Called with the main dataset lock held exclusively.
  void rx_ensure_dataset(int f, bool miner)
  {
    rx_globals &g = globals();
    if (g.main_dataset.load())
      return;
    if (umask_value() & flag_full_mem)
    {
      if (log_once(printed_dataset_disabled))
        clog_info(RX_LOG_CATEGORY, "RandomX dataset is disabled by CORVAN_RANDOMX_UMASK environment variable.");
      return;
    }
    // A miner gets the dataset without the variable; other callers need it to be present, whatever
    // its value.
    if (!miner && !std::getenv("CORVAN_RANDOMX_FULL_MEM"))
    {
      if (log_once(printed_dataset_not_enabled))
        clog_info(RX_LOG_CATEGORY,
                  "RandomX dataset is not enabled by default. Use CORVAN_RANDOMX_FULL_MEM environment variable to enable it.");
      return;
    }
    randomx_dataset *ds = randomx_alloc_dataset(as_flags(masked(f | flag_large_pages)));
    if (!ds)
    {
      clog_debug(RX_LOG_CATEGORY, "Couldn't allocate RandomX dataset using large pages");
      ds = randomx_alloc_dataset(as_flags(masked(f)));
      if (!ds)
      {
        // Not fatal, unlike a missing cache: main_dataset stays null and hashing goes on with
        // light machines.
        clog_error(RX_LOG_CATEGORY, "Couldn't allocate RandomX dataset");
        return;
      }
    }
    g.main_dataset.store(ds);
  }

  // Miner threads run JIT code as is; every other thread asks for secure JIT
  // (never writable and executable at once) whenever JIT is in use.
  int with_secure_jit(int f)
  {
    if ((f & flag_jit) && miner_thread == 0)
      f |= flag_secure;
    return f;
  }

  // The caller must hold the cache's lock from here until the hash is done, so that the cache is
  // not re-keyed under the machine.
  void rx_prepare_light_vm(int f, randomx_vm *&slot, randomx_cache *cache)
  {
    if (slot)
    {
      // The cache may have been given a new key since this thread's last hash, at the same
      // address, so the machine is attached again every time.
      randomx_vm_set_cache(slot, cache);
      return;
    }
    const int g = with_secure_jit(f) & ~flag_full_mem;
    slot = randomx_create_vm(as_flags(masked(g | flag_large_pages)), cache, nullptr);
    if (!slot)
    {
      if (log_once(printed_light_large_pages))
        clog_debug(RX_LOG_CATEGORY, "Couldn't allocate RandomX light VM using large pages (will print only once)");
      slot = randomx_create_vm(as_flags(masked(g)), cache, nullptr);
      if (!slot)
        rx_fatal("Couldn't allocate RandomX light VM");
    }
  }

  // Returns null when both attempts fail; rx_slow_hash then takes the secondary path instead of
  // ending the process.
  randomx_vm *create_full_vm(int f, randomx_dataset *ds)
  {
    const int g = with_secure_jit(f);
    randomx_vm *vm = randomx_create_vm(as_flags(masked(g | flag_large_pages | flag_full_mem)), nullptr, ds);
    if (!vm)
    {
      if (log_once(printed_full_large_pages))
        clog_debug(RX_LOG_CATEGORY, "Couldn't allocate RandomX full VM using large pages (will print only once)");
      vm = randomx_create_vm(as_flags(masked(g | flag_full_mem)), nullptr, ds);
      if (!vm)
        clog_error(RX_LOG_CATEGORY, "Couldn't allocate RandomX full VM");
    }
    return vm;
  }

  // Called with the main dataset lock held exclusively and the main cache
  // initialised.
  void rx_fill_dataset(uint64_t max_threads)
  {
    rx_globals &g = globals();
    randomx_dataset *ds = g.main_dataset.load();
    const std::vector<crypto::rx_detail::dataset_slice> slices =
        crypto::rx_detail::dataset_slices(max_threads, uint32_t(randomx_dataset_item_count()));

    std::unique_ptr<std::thread[]> threads(new (std::nothrow) std::thread[slices.size()]);
    if (!threads)
      rx_fatal("Couldn't allocate RandomX mining threadlist");

    // A shared hold is enough, since filling only reads the cache, and light hashing can go on
    // beside it. No new seed can slip in before this line, because a seed thread needs the dataset
    // lock that the caller holds.
    g.main_cache_lock.lock_shared();
    randomx_cache *cache = g.main_cache.load();
    for (std::size_t i = 0; i + 1 < slices.size(); ++i)
    {
      try
      {
        const crypto::rx_detail::dataset_slice s = slices[i];
        threads[i] = std::thread([ds, cache, s] { randomx_init_dataset(ds, cache, s.first, s.count); });
      }
      catch (const std::system_error &)
      {
        rx_fatal("Couldn't start RandomX seed thread");
      }
    }
    // The calling thread fills the last slice itself, so n slices need n - 1 extra threads. All of
    // them are joined before the cache lock is released, as they read the cache.
    randomx_init_dataset(ds, cache, slices.back().first, slices.back().count);
    for (std::size_t i = 0; i + 1 < slices.size(); ++i)
      threads[i].join();
    g.main_cache_lock.unlock_shared();
    clog_info(RX_LOG_CATEGORY, "RandomX dataset initialized");
  }

  struct seed_request
  {
    char seed[32];
    uint64_t max_threads;
  };

  void rx_main_seed_thread(std::unique_ptr<seed_request> req)
  {
    rx_globals &g = globals();
    g.main_dataset_lock.lock();
    g.main_cache_lock.lock();
    // Several requests for one seed may be queued; the first does the work and the others leave
    // here.
    if (g.main_seed.equals(req->seed))
    {
      g.main_cache_lock.unlock();
      g.main_dataset_lock.unlock();
      return;
    }
    // The seed is recorded before the cache matches it. Readers that confirm the seed under a main
    // lock cannot get in until that lock is released, by which time the data it guards has been
    // rebuilt.
    g.main_seed.store(req->seed);
    char hex[65];
    rx_seedhash_hex(req->seed, hex);
    clog_info(RX_LOG_CATEGORY, "RandomX new main seed hash is %s", hex);

    const int f = cpu_flags_masked();
    rx_ensure_dataset(f, false);
    rx_ensure_cache(f, g.main_cache);
    randomx_init_cache(g.main_cache.load(), req->seed, 32);
    clog_info(RX_LOG_CATEGORY, "RandomX main cache initialized");
    // Released before the long dataset fill, so light machines can already serve the new seed
    // while the dataset lock keeps full machines out.
    g.main_cache_lock.unlock();

    if (g.main_dataset.load())
      rx_fill_dataset(req->max_threads);
    g.main_dataset_lock.unlock();
  }

  void hash_with_secondary(int f, const char *seed, const void *data, size_t length, char *out)
  {
    rx_globals &g = globals();
    char hex[65];
    // Must run with the secondary lock held exclusively, since it overwrites the cache that shared
    // holders hash from.
    auto install = [&] {
      rx_seedhash_hex(seed, hex);
      clog_info(RX_LOG_CATEGORY, "RandomX new secondary seed hash is %s", hex);
      rx_ensure_cache(f, g.secondary_cache);
      randomx_init_cache(g.secondary_cache.load(), seed, 32);
      clog_info(RX_LOG_CATEGORY, "RandomX secondary cache updated");
      g.secondary_seed.store(seed);
    };

    if (!g.secondary_cache.load())
    {
      g.secondary_cache_lock.lock();
      // Checked again under the lock, because another thread may have installed a cache while this
      // one waited.
      if (!g.secondary_cache.load())
        install();
      g.secondary_cache_lock.unlock();
    }

    // Another thread may have switched the seed since the step above, so it is compared again
    // here. The lock stays held through the hash to keep the cache on this seed.
    g.secondary_cache_lock.lock_shared();
    if (g.secondary_seed.equals(seed))
    {
      rx_prepare_light_vm(f, secondary_light_vm, g.secondary_cache.load());
      randomx_calculate_hash(secondary_light_vm, data, length, out);
      g.secondary_cache_lock.unlock_shared();
      return;
    }
    g.secondary_cache_lock.unlock_shared();

    // A new secondary seed: one re-initialisation under the exclusive lock
    // serves every thread waiting for the same seed.
    g.secondary_cache_lock.lock();
    if (!g.secondary_seed.equals(seed))
      install();
    // The hash is computed before the exclusive lock is dropped; releasing it first would let
    // another thread install a different seed in between.
    rx_prepare_light_vm(f, secondary_light_vm, g.secondary_cache.load());
    randomx_calculate_hash(secondary_light_vm, data, length, out);
    g.secondary_cache_lock.unlock();
  }
}

namespace crypto
{
  namespace rx_detail
  {
    namespace
    {
      bool power_of_two(long long v) { return v > 0 && (v & (v - 1)) == 0; }

      // The variable's value read as a decimal (leading blanks and a sign
      // allowed, no digits gives 0) when it is a power of two in [low, high];
      // otherwise, and when it is absent, `high`.
      int power_of_two_setting(const char *value, long long low, long long high)
      {
        if (value)
        {
          const long long v = std::strtoll(value, nullptr, 10);
          if (v >= low && v <= high && power_of_two(v))
            return int(v);
        }
        return int(high);
      }
    }

    // The result must be a power of two, because seedheight_with uses it as a bit mask. A value of
    // 1000 is refused and gives 2048.
    int epoch_blocks_from(const char *value) { return power_of_two_setting(value, 2, 2048); }

    int epoch_lag_from(const char *value) { return power_of_two_setting(value, 1, 64); }

    int umask_from(const char *value)
    {
      if (!value)
        return 0;
      // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal. Anything without digits,
      // negative or above the limit counts as no mask, so the result never collides with the -1
      // marker.
      char *end = nullptr;
      const long long v = std::strtoll(value, &end, 0);
      if (end == value || v < 0 || v > 2147483646)
        return 0;
      return int(v);
    }

    // Rounds down to an epoch start, with the change delayed by the lag. With 2048 and 64, height
    // 2112 still gives 0, while 2113 gives 2048 & ~2047 = 2048. The early return also keeps the
    // subtraction from wrapping at small heights.
    uint64_t seedheight_with(uint64_t height, uint64_t epoch_blocks, uint64_t epoch_lag)
    {
      if (height <= epoch_blocks + epoch_lag)
        return 0;
      return (height - epoch_lag - 1) & ~(epoch_blocks - 1);
    }

    std::vector<dataset_slice> dataset_slices(uint64_t max_threads, uint32_t items)
    {
      // Two threads are held back from the requested number, but at least one slice remains: 0 to
      // 3 give 1 part, 5 gives 3. Taking the maximum first prevents unsigned wrap-around.
      const uint64_t parts = std::max<uint64_t>(max_threads, 3) - 2;
      std::vector<dataset_slice> slices;
      try
      {
        slices.resize(parts);
      }
      catch (const std::bad_alloc &)
      {
        rx_fatal("Couldn't allocate RandomX mining threadinfo");
      }
      const uint32_t per = uint32_t(items / parts);
      for (uint64_t i = 0; i + 1 < parts; ++i)
        slices[i] = {uint32_t(i * per), per};
      // The last slice takes the remainder, so the slices cover every item once: 10 items in 3
      // parts become 3, 3 and 4.
      slices[parts - 1] = {uint32_t((parts - 1) * per), uint32_t(items - (parts - 1) * per)};
      return slices;
    }

    // A true answer also means the main cache has been initialised for this seed, since both
    // change within one exclusive hold of this lock.
    bool main_seed_is(const char *seedhash)
    {
      rx_globals &g = globals();
      g.main_cache_lock.lock_shared();
      const bool same = g.main_seed.equals(seedhash);
      g.main_cache_lock.unlock_shared();
      return same;
    }
  }
}

extern "C" uint64_t rx_seedheight(uint64_t height)
{
  return crypto::rx_detail::seedheight_with(height, uint64_t(epoch_blocks()), uint64_t(epoch_lag()));
}

// The second result is the seed height one lag ahead, which lets a caller prepare early. With the
// default settings, heights 2049 to 2112 give 0 and 2048.
extern "C" void rx_seedheights(uint64_t height, uint64_t *seed_height, uint64_t *next_height)
{
  *seed_height = rx_seedheight(height);
  *next_height = rx_seedheight(height + uint64_t(epoch_lag()));
}

// Returns without waiting for the rebuild. Until the seed thread has finished with the cache,
// hashes for the new seed may be served by the secondary cache or wait for the main one.
extern "C" void rx_set_main_seedhash(const char *seedhash, size_t max_dataset_init_threads)
{
  if (globals().main_seed.equals(seedhash))
    return;
  std::unique_ptr<seed_request> req(new (std::nothrow) seed_request);
  if (!req)
    rx_fatal("Couldn't allocate RandomX mining threadinfo");
  // Copied because the detached thread can outlive the caller's buffer; the request itself is
  // owned by that thread.
  std::memcpy(req->seed, seedhash, 32);
  req->max_threads = max_dataset_init_threads;
  try
  {
    std::thread(rx_main_seed_thread, std::move(req)).detach();
  }
  catch (const std::system_error &)
  {
    rx_fatal("Couldn't start RandomX seed thread");
  }
}

extern "C" void rx_slow_hash(const char *seedhash, const void *data, size_t length, char *result_hash)
{
  rx_globals &g = globals();
  const int f = cpu_flags_masked();

  if (g.main_seed.equals(seedhash))
  {
    // The full path never waits: while a seed thread rebuilds the dataset the
    // light machine serves the main seed.
    if (g.main_dataset.load() && g.main_dataset_lock.try_lock_shared())
    {
      randomx_dataset *ds = g.main_dataset.load();
      // Confirmed under the lock: a seed thread may have replaced the seed after the first
      // comparison.
      if (g.main_seed.equals(seedhash))
      {
        // A kept machine stays usable across seeds, because the dataset is allocated once and
        // refilled in place.
        if (!full_vm)
          full_vm = create_full_vm(f, ds);
        if (full_vm)
        {
          randomx_calculate_hash(full_vm, data, length, result_hash);
          g.main_dataset_lock.unlock_shared();
          return;
        }
      }
      g.main_dataset_lock.unlock_shared();
    }
    else
    {
      g.main_cache_lock.lock_shared();
      if (g.main_seed.equals(seedhash))
      {
        rx_prepare_light_vm(f, main_light_vm, g.main_cache.load());
        randomx_calculate_hash(main_light_vm, data, length, result_hash);
        g.main_cache_lock.unlock_shared();
        return;
      }
      g.main_cache_lock.unlock_shared();
    }
  }
  hash_with_secondary(f, seedhash, data, length, result_hash);
}

// The value applies to the calling thread, and 0 means it is not a miner. Call it before the
// thread's first hash, as machines already created keep their JIT mode. When it has to fill the
// dataset, it returns only after the fill is complete.
extern "C" void rx_set_miner_thread(uint32_t value, size_t max_dataset_init_threads)
{
  miner_thread = value;
  rx_globals &g = globals();
  g.main_dataset_lock.lock();
  if (!g.main_dataset.load())
  {
    rx_ensure_dataset(cpu_flags_masked(), true);
    // Before the first main seed there is no cache to fill from; the seed
    // thread fills the dataset when it installs one.
    if (g.main_dataset.load() && g.main_seed.set.load())
      rx_fill_dataset(max_dataset_init_threads);
  }
  g.main_dataset_lock.unlock();
}

extern "C" void rx_allocate_thread_state(void) {}

// Frees the machines of the calling thread only, so each hashing thread must call it for itself.
// Nulling the slots lets a later hash create them anew.
extern "C" void rx_release_thread_state(void)
{
  for (randomx_vm **vm : {&full_vm, &main_light_vm, &secondary_light_vm})
    if (*vm)
    {
      randomx_destroy_vm(*vm);
      *vm = nullptr;
    }
}
