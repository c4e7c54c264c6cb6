#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <randomx.h>
#include <string>
#include <thread>
#include <vector>

#include "crypto/rx-slow-hash.h"
#include "../common/log_records.h"
#include "key_test_util.h"

namespace
{
namespace rx_slow_hash_test
{
namespace
{
  using key_test::to_hex;

  // The library alone, in light mode with its default flags.
  std::string library_hash(const char *seed, const std::string &data)
  {
    randomx_cache *cache = randomx_alloc_cache(RANDOMX_FLAG_DEFAULT);
    randomx_init_cache(cache, seed, 32);
    randomx_vm *vm = randomx_create_vm(RANDOMX_FLAG_DEFAULT, cache, nullptr);
    char out[32];
    randomx_calculate_hash(vm, data.data(), data.size(), out);
    randomx_destroy_vm(vm);
    randomx_release_cache(cache);
    return to_hex(out, 32);
  }
}

TEST(rx_slow_hash, seed_heights_with_default_epochs)
{
  struct case_t
  {
    uint64_t height, seed_height;
  };
  const case_t cases[] = {{0, 0}, {2048, 0}, {2112, 0}, {2113, 2048}, {4160, 2048}, {4161, 4096}, {6209, 6144}};
  for (const case_t &c : cases)
  {
    EXPECT_EQ(crypto::rx_detail::seedheight_with(c.height, 2048, 64), c.seed_height) << c.height;
    if (!std::getenv("SEEDHASH_EPOCH_BLOCKS") && !std::getenv("SEEDHASH_EPOCH_LAG"))
    {
      EXPECT_EQ(rx_seedheight(c.height), c.seed_height) << c.height;
    }
  }
  EXPECT_EQ(crypto::rx_detail::seedheight_with(1040, 1024, 16), 0u);
  EXPECT_EQ(crypto::rx_detail::seedheight_with(1041, 1024, 16), 1024u);
}

TEST(rx_slow_hash, seed_heights_pairs_give_the_next_seed)
{
  if (std::getenv("SEEDHASH_EPOCH_BLOCKS") || std::getenv("SEEDHASH_EPOCH_LAG"))
    GTEST_SKIP() << "epoch settings come from the environment";
  struct case_t
  {
    uint64_t height, seed, next;
  };
  const case_t cases[] = {{2048, 0, 0}, {2049, 0, 2048}, {4097, 2048, 4096}};
  for (const case_t &c : cases)
  {
    uint64_t seed = 1, next = 1;
    rx_seedheights(c.height, &seed, &next);
    EXPECT_EQ(seed, c.seed) << c.height;
    EXPECT_EQ(next, c.next) << c.height;
  }
}

TEST(rx_slow_hash, settings_from_environment_values)
{
  struct case_t
  {
    const char *value;
    int blocks, lag, umask;
  };
  const case_t cases[] = {
      {nullptr, 2048, 64, 0}, {"1024", 1024, 64, 1024}, {"16", 16, 16, 16},  {" +32", 32, 32, 32},
      {"3000", 2048, 64, 3000}, {"1000", 2048, 64, 1000}, {"1", 2048, 1, 1}, {"0", 2048, 64, 0},
      {"-2048", 2048, 64, 0}, {"abc", 2048, 64, 0},     {"65", 2048, 64, 65}, {"48", 2048, 64, 48},
      {"128", 128, 64, 128},  {"0x8", 2048, 64, 8},     {"010", 2048, 64, 8}, {"12ab", 2048, 64, 12},
      {"-1", 2048, 64, 0},    {"2147483647", 2048, 64, 0}, {"2147483646", 2048, 64, 2147483646},
  };
  for (const case_t &c : cases)
  {
    const std::string name = c.value ? c.value : "unset";
    EXPECT_EQ(crypto::rx_detail::epoch_blocks_from(c.value), c.blocks) << name;
    EXPECT_EQ(crypto::rx_detail::epoch_lag_from(c.value), c.lag) << name;
    EXPECT_EQ(crypto::rx_detail::umask_from(c.value), c.umask) << name;
  }
}

TEST(rx_slow_hash, dataset_fill_parts_cover_every_item_once)
{
  const uint32_t items = 34078719;
  struct case_t
  {
    uint64_t max_threads;
    std::size_t parts;
  };
  const case_t cases[] = {{0, 1}, {1, 1}, {3, 1}, {4, 2}, {8, 6}, {64, 62}};
  for (const case_t &c : cases)
  {
    const auto slices = crypto::rx_detail::dataset_slices(c.max_threads, items);
    ASSERT_EQ(slices.size(), c.parts) << c.max_threads;
    uint64_t next = 0;
    for (const auto &s : slices)
    {
      EXPECT_EQ(s.first, next);
      next += s.count;
    }
    EXPECT_EQ(next, items);
    EXPECT_EQ(slices[0].count, items / c.parts);
  }
  EXPECT_EQ(crypto::rx_detail::dataset_slices(8, items).back().count, items / 6 + 3);
}

// Seeds through the secondary cache, then one as the main seed: the digests
// equal the library's own light-mode hash, and the info lines under
// "randomx" tell which cache was (re)initialised. Kept to five cache fills
// (about two seconds each).
TEST(rx_slow_hash, every_path_gives_the_library_hash_and_logs_its_cache_changes)
{
  // librandomx leaks its 72-byte cache record when a large-page allocation
  // fails (as it does on machines without reserved huge pages), which the
  // leak checker of sanitizer builds reports. Mask large pages off unless the
  // caller chose a mask; the mask is read at the first hash.
  setenv("CORVAN_RANDOMX_UMASK", "1", 0);
  char seed[32], other[32];
  for (int i = 0; i < 32; ++i)
  {
    seed[i] = char(0x40 + i);
    other[i] = char(0x80 + i);
  }
  const std::string seed_hex = to_hex(seed, 32), other_hex = to_hex(other, 32);
  const std::string data = "RandomX test blob";
  const std::string expected = library_hash(seed, data);

  common_test::log_records records("randomx:INFO", {"randomx"});
  const auto secondary_lines = [](const std::string &hex) {
    return std::vector<std::string>{"RandomX new secondary seed hash is " + hex, "RandomX secondary cache updated"};
  };
  char out[32];

  // Before any main seed, every hash goes by the secondary path.
  rx_slow_hash(seed, data.data(), data.size(), out);
  EXPECT_EQ(to_hex(out, 32), expected) << "secondary path";
  EXPECT_EQ(records.messages("randomx"), secondary_lines(seed_hex));
  rx_slow_hash(seed, data.data(), data.size(), out);
  EXPECT_EQ(to_hex(out, 32), expected);
  EXPECT_TRUE(records.messages("randomx").empty()) << "the same secondary seed needs no new cache";

  // Every switch between two other seeds initialises the cache again.
  rx_slow_hash(other, data.data(), data.size(), out);
  EXPECT_NE(to_hex(out, 32), expected);
  EXPECT_EQ(records.messages("randomx"), secondary_lines(other_hex));
  rx_slow_hash(seed, data.data(), data.size(), out);
  EXPECT_EQ(to_hex(out, 32), expected) << "secondary path after a switch";
  EXPECT_EQ(records.messages("randomx"), secondary_lines(seed_hex));

  rx_set_main_seedhash(seed, 1);
  for (int i = 0; i < 600 && !crypto::rx_detail::main_seed_is(seed); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(crypto::rx_detail::main_seed_is(seed)) << "the seed thread did not install the seed";
  if (!std::getenv("CORVAN_RANDOMX_FULL_MEM"))
  {
    const std::vector<std::string> main_lines = {
        "RandomX new main seed hash is " + seed_hex,
        "RandomX dataset is not enabled by default. Use CORVAN_RANDOMX_FULL_MEM environment variable to enable it.",
        "RandomX main cache initialized"};
    EXPECT_EQ(records.messages("randomx"), main_lines);
  }
  else
    records.take();

  rx_set_main_seedhash(seed, 1);  // the installed seed again: no new thread
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(records.messages("randomx").empty()) << "an installed seed starts no seed thread";
  rx_slow_hash(seed, data.data(), data.size(), out);
  EXPECT_EQ(to_hex(out, 32), expected) << "main light path";
  EXPECT_TRUE(records.messages("randomx").empty());
  rx_release_thread_state();
}
}  // namespace rx_slow_hash_test
}
