/*
 * Checks the random number code at two levels. The first tests drive the Keccak draw and mix steps
 * on a local, fixed state, so the expected bytes can be recomputed with keccak_permutation alone.
 * Later ones use the process-wide generator and look at range, distinctness, and what follows a
 * wipe or a failing system call. The tests share that generator, so one that wipes it has to seed
 * it again before it returns.
 */
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "crypto/keccak.h"
#include "crypto/random.h"
#include "key_test_util.h"

namespace
{
namespace random_test
{
namespace
{
  struct generator_state
  {
    uint64_t lanes[25];
    const unsigned char *bytes() const { return reinterpret_cast<const unsigned char *>(lanes); }
  };

  // The multiplier is odd, so the 25 products stay distinct modulo 2^64. Each call builds the same
  // state, so expectations can start from a fresh copy.
  generator_state seeded_state()
  {
    generator_state s;
    for (int i = 0; i < 25; ++i)
      s.lanes[i] = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
    return s;
  }

  // Works on its own copy, so the caller's state is left alone; with times = 0 it comes back
  // unchanged, as the empty request in the cases below expects.
  generator_state permuted(generator_state s, int times)
  {
    for (int i = 0; i < times; ++i)
      keccak_permutation(s.lanes);
    return s;
  }

  const char *const group_order_hex = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  // 15·l, little-endian: the lowest byte comes from 0xed * 15 = 0xde3, so e3 with 0x0d carried. No
  // larger multiple of l fits in 32 bytes, and below it every residue modulo l occurs exactly 15
  // times, so reducing adds no bias.
  const char *const limit_hex = "e36a67728bce13298f30828c0ba41039010000000000000000000000000000f0";
}

TEST(random_generator, every_request_starts_with_one_permutation_per_136_bytes)
{
  struct case_t
  {
    size_t n;
    int permutations;
  };
  // The expected count is n / 136 rounded up, tried on both sides of a block edge: 136 needs one
  // permutation, 137 a second.
  const case_t cases[] = {{0, 0}, {1, 1}, {32, 1}, {136, 1}, {137, 2}, {272, 2}, {273, 3}};
  for (const case_t &c : cases)
  {
    generator_state s = seeded_state();
    std::vector<unsigned char> out(c.n + 1, 0xaa);
    crypto::keccak_generator_draw(s.lanes, c.n, out.data());
    const generator_state expect = permuted(seeded_state(), c.permutations);
    EXPECT_EQ(0, memcmp(s.lanes, expect.lanes, sizeof(s.lanes))) << c.n;
    // Full blocks come from the states along the way, the tail from the last.
    generator_state walk = seeded_state();
    for (size_t at = 0; at < c.n; at += 136)
    {
      walk = permuted(walk, 1);
      const size_t take = c.n - at < 136 ? c.n - at : 136;
      EXPECT_EQ(0, memcmp(out.data() + at, walk.bytes(), take)) << c.n << " at " << at;
    }
    EXPECT_EQ(0xaa, out[c.n]) << "wrote past the request";
  }
  // 137 bytes: the last output byte is state byte 0 after the second permutation.
  generator_state s = seeded_state();
  unsigned char out[137];
  crypto::keccak_generator_draw(s.lanes, sizeof(out), out);
  EXPECT_EQ(permuted(seeded_state(), 2).bytes()[0], out[136]);
}

TEST(random_generator, two_requests_differ_from_one_request_of_their_total)
{
  generator_state a = seeded_state(), b = seeded_state();
  unsigned char two[64], one[64];
  crypto::keccak_generator_draw(a.lanes, 32, two);
  crypto::keccak_generator_draw(a.lanes, 32, two + 32);
  crypto::keccak_generator_draw(b.lanes, 64, one);
  EXPECT_EQ(0, memcmp(two, one, 32));
  // The second request permutes again rather than going on at byte 32 of the first block, whose
  // remainder is never handed out.
  EXPECT_NE(0, memcmp(two + 32, one + 32, 32));
  EXPECT_EQ(0, memcmp(two + 32, permuted(seeded_state(), 2).bytes(), 32));
}

TEST(random_generator, extra_entropy_is_permuted_in_136_byte_pieces)
{
  std::vector<unsigned char> data(137);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>(i * 5 + 1);
  generator_state s = seeded_state();
  crypto::keccak_generator_mix(s.lanes, data.data(), data.size());

  // Each piece is XORed in after a permutation, not before, and the last piece is left unpermuted.
  // data[136] is 681 mod 256 = 169, not zero, so losing that final byte would show.
  generator_state expect = permuted(seeded_state(), 1);
  unsigned char *bytes = reinterpret_cast<unsigned char *>(expect.lanes);
  for (size_t i = 0; i < 136; ++i)
    bytes[i] ^= data[i];
  expect = permuted(expect, 1);
  bytes = reinterpret_cast<unsigned char *>(expect.lanes);
  bytes[0] ^= data[136];
  EXPECT_EQ(0, memcmp(s.lanes, expect.lanes, sizeof(s.lanes)));

  // An empty mix must not even permute.
  generator_state untouched = seeded_state();
  crypto::keccak_generator_mix(untouched.lanes, data.data(), 0);
  EXPECT_EQ(0, memcmp(untouched.lanes, seeded_state().lanes, sizeof(untouched.lanes)));
}

TEST(random_scalar, draws_at_or_above_fifteen_l_or_reducing_to_zero_are_redrawn)
{
  const std::string l = group_order_hex;
  struct case_t
  {
    std::string draw;
    bool accepted;
    std::string reduced;
  };
  const case_t cases[] = {
    {limit_hex, false, ""},
    {std::string(64, 'f'), false, ""},
    {std::string(64, '0'), false, ""},
    {l, false, ""},
    // 14·l, the largest multiple of l below the limit.
    {"f6967115716b01d1b8938ae92caa3124010000000000000000000000000000e0", false, ""},
    // limit - 1 = 15·l - 1 is accepted and reduces to l - 1.
    {"e26a67728bce13298f30828c0ba41039010000000000000000000000000000f0", true,
     "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"},
    {"0100000000000000000000000000000000000000000000000000000000000000", true,
     "0100000000000000000000000000000000000000000000000000000000000000"},
    // l + 1 reduces to 1.
    {"eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", true,
     "0100000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const case_t &c : cases)
  {
    // accept_scalar_draw also reduces s in place, so the later comparison reads its result; for a
    // refused draw the content of s is not checked.
    crypto::ec_scalar s = key_test::from_hex_as<crypto::ec_scalar>(c.draw);
    EXPECT_EQ(c.accepted, crypto::detail::accept_scalar_draw(s)) << c.draw;
    if (c.accepted)
    {
      EXPECT_EQ(c.reduced, key_test::to_hex(s)) << c.draw;
    }
  }
}

TEST(random_scalar, results_are_canonical_nonzero_and_distinct)
{
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i)
  {
    crypto::ec_scalar s;
    crypto::random_scalar(s);
    EXPECT_EQ(0, sc_check(s.data));
    EXPECT_EQ(1, sc_isnonzero(s.data));
    seen.insert(key_test::to_hex(s));
  }
  EXPECT_EQ(200u, seen.size());
}

TEST(random_index, stays_below_the_bound)
{
  for (uint64_t n : {1ULL, 2ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 63) + 1, ~0ULL})
    for (int i = 0; i < 200; ++i)
      ASSERT_LT(crypto::random_index(n), n) << n;
  // Every index of a small bound turns up.
  std::set<uint64_t> hit;
  // With uniform draws, the chance that 400 of them miss one of the five values is at most 5 *
  // 0.8^400, under 1e-38.
  for (int i = 0; i < 400; ++i)
    hit.insert(crypto::random_index(5));
  EXPECT_EQ(5u, hit.size());
}

TEST(random_generator, exit_step_zeroes_state_and_container_key)
{
  crypto::generate_random_bytes_thread_safe(0, nullptr);
  deinit_random();
  const unsigned char zero16[16] = {};
  EXPECT_EQ(0, memcmp(crypto::hash_container_key, zero16, 16));
  // From a zeroed state the next draw is the permutation of the zero state.
  unsigned char drawn[32];
  crypto::generate_random_bytes_thread_safe(sizeof(drawn), drawn);
  // Permuted in place on the next line, so from there on it holds the expected output and no
  // longer zeros.
  uint64_t zero_state[25] = {};
  keccak_permutation(zero_state);
  EXPECT_EQ(0, memcmp(drawn, zero_state, sizeof(drawn)));
  // Reseed, so that the rest of this process draws real randomness again.
  init_random();
  EXPECT_NE(0, memcmp(crypto::hash_container_key, zero16, 16));
  crypto::generate_random_bytes_thread_safe(sizeof(drawn), drawn);
  EXPECT_NE(0, memcmp(drawn, zero_state, sizeof(drawn)));
}

namespace
{
  // From here on every getrandom call of this process fails with EPERM.
  bool make_getrandom_fail()
  {
    // Loads the call number; on a match the jump goes 0 instructions ahead, to the EPERM return,
    // otherwise it skips 1 and reaches the allow.
    struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // The kernel takes a filter from an unprivileged process only once no_new_privs is set, hence
    // the order. Neither setting can be undone, so this belongs in a child process that is about
    // to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
  }
}

TEST(random_generator_death, failing_system_source_ends_the_process_with_its_message)
{
  // This style starts the test program anew for the child, so the filter lands there and the test
  // process keeps its getrandom.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      if (!make_getrandom_fail())
      {
        fputs("could not install the filter", stderr);
        _Exit(2);
      }
      unsigned char out[32];
      generate_system_random_bytes(sizeof(out), out);
      _Exit(0);
    },
    ::testing::ExitedWithCode(1), "^Failed: getrandom\\(result, n, 0\\)$");
}

TEST(random_generator, concurrent_draws_never_hand_out_the_same_bytes)
{
  constexpr int threads = 4, draws = 500;
  // Sized before the threads start; each writes only its own row, so the rows need no lock.
  std::vector<std::vector<crypto::hash>> out(threads, std::vector<crypto::hash>(draws));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&out, t] {
      for (crypto::hash &h : out[t])
        crypto::generate_random_bytes_thread_safe(sizeof(h), &h);
    });
  for (std::thread &w : workers)
    w.join();
  std::set<std::string> seen;
  for (const auto &v : out)
    for (const crypto::hash &h : v)
      seen.insert(key_test::to_hex(h));
  EXPECT_EQ(size_t(threads * draws), seen.size());
}
}  // namespace random_test
}
