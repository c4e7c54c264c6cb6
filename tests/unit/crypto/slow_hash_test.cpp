#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/keccak.h"
#include "crypto/slow-hash.h"
#include "crypto/variant2_int_sqrt.h"
#include "key_test_util.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "slow_hash_reference.h"
#include "test_paths.h"

namespace
{
namespace slow_hash_test
{
namespace
{
  using slow_hash_digest = std::array<uint8_t, 32>;
  using key_test::to_hex;

  std::string hash_hex(const std::string &in, int variant, uint64_t height = 0)
  {
    uint8_t out[32];
    cn_slow_hash(in.data(), in.size(), reinterpret_cast<char *>(out), variant, 0, height);
    return to_hex(out, 32);
  }

  std::string hash_with(const std::string &in, int variant, uint64_t height, bool hw, bool jit)
  {
    uint8_t out[32];
    crypto::slow_hash_detail::cn_slow_hash_with(in.data(), in.size(), reinterpret_cast<char *>(out), variant, 0,
                                                height, hw, jit);
    return to_hex(out, 32);
  }

  const std::string test_phrase = "This is a test This is a test This is a test";

  // Where the system refuses executable memory, the slow hash interprets the
  // random program even when asked to compile it.
  bool executable_memory_available()
  {
    void *p = platform::map_code_memory(4096);
    platform::unmap_code_memory(p, 4096);
    return p != nullptr;
  }

  std::atomic<int> signals_handled{0};
  void count_signal(int) { signals_handled.fetch_add(1); }
}

// The published CryptoNight test vector (CryptoNote standard CNS008).
TEST(slow_hash, variant0_matches_published_vector)
{
  EXPECT_EQ(hash_hex("This is a test", 0), "a084f01d1437a09c6985401b60d43554ae105802c5f5d8a9b3253649c0be6605");
}

// A plain second implementation: the published digest vouches for the core
// that all variants share, and each variant's own steps are then met by more
// than one input. Comparing the library's own paths with each other would
// miss a slip that all of them share.
TEST(slow_hash, every_variant_agrees_with_a_plain_implementation)
{
  EXPECT_EQ(to_hex(slow_hash_reference::cn_slow_hash("This is a test", 0, 0).data(), 32),
            "a084f01d1437a09c6985401b60d43554ae105802c5f5d8a9b3253649c0be6605");
  struct case_t
  {
    std::string input;
    int variant;
    uint64_t height;
  };
  std::string bytes43(43, '\0'), binary(76, '\0');
  for (std::size_t i = 0; i < bytes43.size(); ++i)
    bytes43[i] = char(0xA5 ^ (i * 29));
  for (std::size_t i = 0; i < binary.size(); ++i)
    binary[i] = char(i * 37 + 11);
  const case_t cases[] = {
      {test_phrase, 1, 0}, {bytes43, 1, 0},           {binary, 2, 0},
      {test_phrase, 2, 0}, {test_phrase, 4, 1806260}, {bytes43, 4, 0xFFFFFFFFFFFFFFFFull},
  };
  for (const case_t &c : cases)
  {
    const std::vector<uint8_t> expected = slow_hash_reference::cn_slow_hash(c.input, c.variant, c.height);
    EXPECT_EQ(hash_hex(c.input, c.variant, c.height), to_hex(expected.data(), 32))
        << "variant " << c.variant << " length " << c.input.size() << " height " << c.height;
  }
}

// Every variant gives one digest whatever computes it: AES instructions or
// tables, generated code or interpreter.
TEST(slow_hash, digest_does_not_depend_on_implementation_path)
{
  const bool hw = platform::cpu_has_aes();
  if (!executable_memory_available())
    std::printf("note: no executable memory here, the generated-code runs used the interpreter\n");
  if (!hw)
    std::printf("note: no AES instructions here, only the table path was checked\n");
  struct case_t
  {
    std::string input;
    int variant;
    uint64_t height;
  };
  const std::string bytes43(43, '\x5a');
  std::string binary(76, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i)
    binary[i] = char(i * 37 + 11);
  // Variant 4 over several heights, so that different programs (and with
  // them different rotation counts and register uses) run through both the
  // generated code and the interpreter.
  const case_t cases[] = {
      {"", 0, 0},          {test_phrase, 0, 0},       {test_phrase, 1, 0},    {bytes43, 1, 0},
      {binary, 2, 0},      {test_phrase, 2, 0},       {test_phrase, 3, 0},    {test_phrase, 4, 1806260},
      {binary, 4, 1806261}, {bytes43, 4, 0},          {test_phrase, 4, 1806262}, {test_phrase, 4, 1806263},
      {binary, 4, 4000000}, {bytes43, 5, 0xFFFFFFFFFFFFFFFFull},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE("variant " + std::to_string(c.variant) + " length " + std::to_string(c.input.size()));
    const std::string reference = hash_with(c.input, c.variant, c.height, false, false);
    EXPECT_EQ(hash_with(c.input, c.variant, c.height, false, true), reference);
    if (hw)
    {
      EXPECT_EQ(hash_with(c.input, c.variant, c.height, true, false), reference);
      EXPECT_EQ(hash_with(c.input, c.variant, c.height, true, true), reference);
    }
    EXPECT_EQ(hash_hex(c.input, c.variant, c.height), reference) << "process switches";
  }
}

// The generated code holds r4 in the stack-pointer register. A handler run
// meanwhile would push its frame through that register and crash the
// process, so signals sent to the hashing thread must wait until the main
// loop is done, and then be delivered.
TEST(slow_hash, signals_wait_while_generated_code_runs)
{
  if (!executable_memory_available())
    GTEST_SKIP() << "the system refuses executable memory";
  struct sigaction handler = {}, previous = {};
  handler.sa_handler = count_signal;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &handler, &previous));

  const std::string expected = hash_with(test_phrase, 4, 1806260, false, false);
  const bool hw = platform::cpu_has_aes();
  for (bool aes_instructions : {false, true})
  {
    if (aes_instructions && !hw)
      continue;
    signals_handled = 0;
    std::atomic<bool> done{false};
    std::string got;
    std::thread hasher([&] {
      got = hash_with(test_phrase, 4, 1806260, aes_instructions, true);
      hash_free_state();
      done = true;
    });
    int sent = 0;
    while (!done)
    {
      pthread_kill(hasher.native_handle(), SIGUSR1);
      ++sent;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    hasher.join();
    EXPECT_EQ(got, expected) << "AES instructions " << aes_instructions;
    EXPECT_GT(sent, 10);
    EXPECT_GT(signals_handled.load(), 0) << "blocked signals are delivered afterwards";
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(slow_hash, variants_map_onto_five_behaviours)
{
  const std::string v0 = hash_hex(test_phrase, 0, 5), v1 = hash_hex(test_phrase, 1, 5);
  const std::string v2 = hash_hex(test_phrase, 2, 5), v4 = hash_hex(test_phrase, 4, 5);
  EXPECT_EQ(hash_hex(test_phrase, -1, 5), v0);
  EXPECT_EQ(hash_hex(test_phrase, 3, 5), v2);
  EXPECT_EQ(hash_hex(test_phrase, 5, 5), v4);
  EXPECT_NE(v0, v1);
  EXPECT_NE(v1, v2);
  EXPECT_NE(v2, v4);
  // Only variant 4 reads the height.
  EXPECT_EQ(hash_hex(test_phrase, 0, 6), v0);
  EXPECT_EQ(hash_hex(test_phrase, 2, 6), v2);
  EXPECT_NE(hash_hex(test_phrase, 4, 6), v4);
}

TEST(slow_hash, variant1_tweak_reads_the_last_eight_of_43_bytes)
{
  std::string a(43, '\x01'), b = a;
  b[42] = '\x02';
  EXPECT_NE(hash_hex(a, 1), hash_hex(b, 1));
  b = a;
  b[34] = '\x02';  // outside the tweak bytes, but still hashed by Keccak
  EXPECT_NE(hash_hex(a, 1), hash_hex(b, 1));
}

TEST(slow_hash_death, variant1_refuses_42_bytes)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string input(42, 'x');
  EXPECT_EXIT(hash_hex(input, 1), testing::ExitedWithCode(1), "^Cryptonight variant 1 needs at least 43 bytes of data$");
}

TEST(slow_hash, prehashed_state_equals_hashing_the_input)
{
  uint8_t state[200];
  keccak1600(reinterpret_cast<const uint8_t *>(test_phrase.data()), test_phrase.size(), state);
  for (int variant : {0, 2, 4})
  {
    uint8_t out[32];
    cn_slow_hash(state, sizeof(state), reinterpret_cast<char *>(out), variant, 1, 1806260);
    EXPECT_EQ(to_hex(out, 32), hash_hex(test_phrase, variant, 1806260)) << "variant " << variant;
  }
}

TEST(slow_hash, hashing_into_the_input_buffer_equals_hashing_a_copy)
{
  uint8_t buf[32];
  for (int i = 0; i < 32; ++i)
    buf[i] = uint8_t(i);
  const std::string expected = hash_hex(std::string(reinterpret_cast<char *>(buf), 32), 0);
  cn_slow_hash(buf, 32, reinterpret_cast<char *>(buf), 0, 0, 0);
  EXPECT_EQ(to_hex(buf, 32), expected);
}

TEST(slow_hash, threads_hash_independently_and_free_their_state)
{
  const std::string inputs[2] = {"first thread", "second thread"};
  const std::string expected[2] = {hash_hex(inputs[0], 4, 77), hash_hex(inputs[1], 2)};
  std::string got[2];
  std::thread t0([&] {
    hash_allocate_state();
    got[0] = hash_hex(inputs[0], 4, 77);
    hash_free_state();
  });
  std::thread t1([&] {
    got[1] = hash_hex(inputs[1], 2);
    hash_free_state();
    // The next hash after a release allocates again.
    got[1] = hash_hex(inputs[1], 2);
    hash_free_state();
  });
  t0.join();
  t1.join();
  EXPECT_EQ(got[0], expected[0]);
  EXPECT_EQ(got[1], expected[1]);
}

TEST(slow_hash, environment_switch_values)
{
  struct case_t
  {
    const char *value;
    bool software_aes, jit;
  };
  const case_t cases[] = {
      {nullptr, false, true}, {"0", false, false}, {"no", false, false}, {"No", true, true},
      {"", true, true},       {"1", true, true},   {"yes", true, true},  {"no ", true, true},
  };
  for (const case_t &c : cases)
  {
    const std::string name = c.value ? std::string("\"") + c.value + "\"" : "unset";
    EXPECT_EQ(crypto::slow_hash_detail::software_aes_forced_by(c.value), c.software_aes) << name;
    EXPECT_EQ(crypto::slow_hash_detail::random_math_jit_by(c.value), c.jit) << name;
  }
}

// The hashing program sees the switches from its own environment.
TEST(slow_hash, hash_program_agrees_under_forced_switches)
{
  const std::string expected = hash_hex(test_phrase, 4, 1806260);
  const std::string cmd = std::string("CORVAN_USE_SOFTWARE_AES=1 CORVAN_USE_CNV4_JIT=no ") + corvan_test::bin_dir() +
                          "/test_program_cn_hash " + to_hex(reinterpret_cast<const uint8_t *>(test_phrase.data()),
                                                            test_phrase.size()) +
                          " 4 1806260";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  const bool read = std::fgets(line, sizeof(line), p) != nullptr;
  const int status = pclose(p);
  if (!read && status != 0)
    GTEST_SKIP() << "test_program_cn_hash is not built";
  EXPECT_EQ(std::string(line), expected + "\n");
}

TEST(slow_hash, integer_sqrt_step_is_exact)
{
  EXPECT_EQ(variant2_integer_sqrt(0), 0u);
  EXPECT_EQ(variant2_integer_sqrt(0xFFFFFFFFFFFFFFFFull), 3558067407u);
  std::mt19937_64 rng(64);
  for (int i = 0; i < 20000; ++i)
  {
    // Random values, and values next to the squares where rounding bites.
    uint64_t n = rng();
    if (i % 2)
    {
      const uint64_t r = rng() & 0xFFFFFFFFull;
      const unsigned __int128 root = ((unsigned __int128)1 << 33) + r;
      n = uint64_t(((root * root) >> 2) - ((unsigned __int128)1 << 64)) + (rng() % 3) - 1;
    }
    ASSERT_EQ(variant2_integer_sqrt(n), slow_hash_reference::integer_sqrt_step(n)) << "n = " << n << ", seed 64";
  }
}
}  // namespace slow_hash_test
}
