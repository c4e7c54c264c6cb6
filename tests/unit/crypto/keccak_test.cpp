/*
 * Checks the project's Keccak against independent answers: fixed digests, a plain textbook
 * permutation and OpenSSL's SHA-3. The trust runs in steps. The project's keccakf is first
 * compared with reference_keccakf, then reference_sponge, which is built on that same keccakf, is
 * compared with OpenSSL using SHA-3 padding, and then the sponge with pad 0x01 judges keccak,
 * keccak1600 and cn_fast_hash. The incremental interface is compared with the one-shot hash, and
 * misuse is run in child processes that must exit with an error.
 */
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "key_test_util.h"

namespace
{
namespace keccak_test
{
namespace
{
  // A second, deliberately plain Keccak-f[1600]: the textbook theta, rho, pi,
  // chi, iota over a 5x5 array, one round at a time.
  // Round constants from their definition, the LFSR x^8 + x^6 + x^5 + x^4 + 1:
  // round i takes seven of its output bits into bit positions 2^j - 1.
  struct round_constants
  {
    uint64_t rc[24] = {};
    round_constants()
    {
      // The register runs on from round to round and is not reset. Round 0 outputs 1 and then six
      // zeros, giving 0x1. Round 1 starts from 0x80 and outputs ones at j = 1, 3 and 4, which set
      // bits 1, 7 and 15 and give 0x8082.
      uint8_t lfsr = 1;
      for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 7; ++j)
        {
          if (lfsr & 1)
            rc[i] |= uint64_t(1) << ((1 << j) - 1);
          lfsr = static_cast<uint8_t>((lfsr & 0x80) ? (lfsr << 1) ^ 0x71 : lfsr << 1);
        }
    }
  };
  const round_constants reference_rc;

  // A shift by 64 is undefined, so n = 0 needs its own branch; lane (0, 0) takes it, since its
  // rotation offset is 0.
  uint64_t rotl(uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

  void reference_keccakf(uint64_t a[25], int rounds)
  {
    // Rotation offsets from the rho walk: (x, y) -> (y, 2x + 3y), offset (t+1)(t+2)/2.
    unsigned rho[25] = {0};
    // The 24 steps visit each lane except (0, 0), which keeps offset 0. The walk starts at (1, 0)
    // with offset 1, then goes to (0, 2) with 3 and (2, 1) with 6.
    for (unsigned t = 0, x = 1, y = 0; t < 24; ++t)
    {
      rho[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
      const unsigned nx = y, ny = (2 * x + 3 * y) % 5;
      x = nx;
      y = ny;
    }
    for (int round = 0; round < rounds; ++round)
    {
      uint64_t c[5], b[25];
      // The column parities are all taken before theta changes a lane, so theta can then work in
      // place.
      for (int x = 0; x < 5; ++x)
        c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
      for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y)
          a[x + 5 * y] ^= c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      // Rho and pi are done in one step, moving each rotated lane to its new place. They write to
      // b because in place they would overwrite lanes not yet read; chi then reads only b for the
      // same reason.
      for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y)
          b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], rho[x + 5 * y]);
      for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y)
          a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
      a[0] ^= reference_rc.rc[round];
    }
  }

  // A byte-at-a-time sponge over keccakf, with a selectable padding byte, so that
  // the same permutation can be checked against OpenSSL's SHA-3 (pad 0x06) and
  // then used as the oracle of our Keccak (pad 0x01).
  std::vector<unsigned char> reference_sponge(const std::vector<unsigned char> &msg, size_t rate,
                                              unsigned char pad, size_t outlen)
  {
    uint64_t st[25] = {};
    // Message bytes go straight into the lanes through this view, which matches Keccak's lane
    // order only on a little-endian machine.
    unsigned char *bytes = reinterpret_cast<unsigned char *>(st);
    size_t pos = 0;
    for (unsigned char m : msg)
    {
      bytes[pos++] ^= m;
      // Permuting as soon as a block is full keeps pos below rate, so there is room for the
      // padding byte after the loop.
      if (pos == rate)
      {
        keccakf(st, 24);
        pos = 0;
      }
    }
    // An empty message, or one that ends on a block boundary, gets a block of padding alone. When
    // pos is rate - 1 both marks land in the same byte, which is why they are XORed in: 0x01 and
    // 0x80 become 0x81.
    bytes[pos] ^= pad;
    bytes[rate - 1] ^= 0x80;
    keccakf(st, 24);
    // Output is read from a single final state, so outlen may be at most 200.
    return std::vector<unsigned char>(bytes, bytes + outlen);
  }

  std::vector<unsigned char> pattern(size_t n, unsigned seed)
  {
    std::vector<unsigned char> v(n);
    // Without the i >> 8 term the bytes would repeat every 256 positions, and blocks swapped or
    // read at a wrong offset could go unnoticed.
    for (size_t i = 0; i < n; ++i)
      v[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return v;
  }

  std::vector<unsigned char> openssl_digest(const EVP_MD *md, const std::vector<unsigned char> &msg)
  {
    std::vector<unsigned char> out(EVP_MD_size(md));
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(msg.data(), msg.size(), out.data(), &len, md, nullptr));
    return out;
  }

  std::vector<unsigned char> keccak_of(const std::vector<unsigned char> &msg, int mdlen)
  {
    std::vector<unsigned char> out(mdlen);
    keccak(msg.data(), msg.size(), out.data(), mdlen);
    return out;
  }
}

TEST(keccak, fast_hash_known_answers)
{
  struct case_t
  {
    std::string input;
    const char *digest;
  };
  const case_t cases[] = {
    {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
    {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
  };
  for (const case_t &c : cases)
  {
    const crypto::hash h = crypto::cn_fast_hash(c.input.data(), c.input.size());
    EXPECT_EQ(c.digest, key_test::to_hex(h)) << '"' << c.input << '"';
  }
}

TEST(keccak, empty_input_is_not_sha3)
{
  const crypto::hash h = crypto::cn_fast_hash("", 0);
  EXPECT_EQ("c5d24601", key_test::to_hex(h.data, 4));
  // These are the first bytes of SHA3-256 of the empty string, which differs from this hash only
  // in the padding byte.
  EXPECT_NE("a7ffc6f8", key_test::to_hex(h.data, 4));
}

TEST(keccak, permutation_matches_plain_reference_for_every_round_count)
{
  // A negative count must behave as zero rounds and leave the state as it was, so the reference is
  // given 0 for -1.
  for (int rounds = -1; rounds <= 24; ++rounds)
  {
    uint64_t ours[25], ref[25];
    for (int i = 0; i < 25; ++i)
      ours[i] = ref[i] = 0x0123456789abcdefULL * static_cast<uint64_t>(i + 1) ^ static_cast<uint64_t>(rounds);
    keccakf(ours, rounds);
    reference_keccakf(ref, rounds < 0 ? 0 : rounds);
    EXPECT_EQ(0, memcmp(ours, ref, sizeof(ours))) << "rounds " << rounds;
  }
  uint64_t st[25] = {}, ref[25] = {};
  keccak_permutation(st);
  reference_keccakf(ref, 24);
  EXPECT_EQ(0, memcmp(st, ref, sizeof(st)));
}

TEST(keccak, permutations_side_by_side_equal_one_at_a_time)
{
  // Counts below, at and past the eight states one vector pass takes.
  for (size_t count : {0, 1, 7, 8, 9, 16, 19})
  {
    std::vector<uint64_t> many(25 * count), one(25 * count);
    // The count goes into the top byte, so each batch size works on different states.
    for (size_t i = 0; i < many.size(); ++i)
      many[i] = one[i] = 0x9e3779b97f4a7c15ULL * (i + 1) ^ (count << 56);
    keccak_permutations(reinterpret_cast<uint64_t(*)[25]>(many.data()), count);
    for (size_t k = 0; k < count; ++k)
    {
      reference_keccakf(&one[25 * k], 24);
      EXPECT_EQ(0, memcmp(&many[25 * k], &one[25 * k], 25 * sizeof(uint64_t))) << "state " << k << " of " << count;
    }
  }
}

TEST(keccak, reference_sponge_agrees_with_openssl_sha3)
{
  // Validates the oracle below: the same permutation with SHA-3's padding.
  for (size_t n : {0, 1, 71, 72, 73, 135, 136, 137, 271, 272, 273, 1000})
  {
    const std::vector<unsigned char> msg = pattern(n, 1);
    // The rate is 200 minus twice the digest size: 136 for 32 bytes, 72 for 64. The lengths lie
    // just below, on and just above one and two blocks of 136, and around one block of 72.
    EXPECT_EQ(openssl_digest(EVP_sha3_256(), msg), reference_sponge(msg, 136, 0x06, 32)) << n;
    EXPECT_EQ(openssl_digest(EVP_sha3_512(), msg), reference_sponge(msg, 72, 0x06, 64)) << n;
  }
}

TEST(keccak, sponge_matches_oracle_for_every_length_and_output_size)
{
  // Up to 420 covers three full blocks of 136 (408 bytes) and the start of a fourth.
  for (size_t n = 0; n <= 420; ++n)
  {
    const std::vector<unsigned char> msg = pattern(n, 2);
    const std::vector<unsigned char> fast = keccak_of(msg, 32);
    ASSERT_EQ(reference_sponge(msg, 136, 0x01, 32), fast) << n;
    crypto::hash h;
    crypto::cn_fast_hash(msg.data(), msg.size(), h);
    ASSERT_EQ(0, memcmp(h.data, fast.data(), 32)) << n;
    // The whole state after absorbing; its first 32 bytes are the fast hash.
    std::vector<unsigned char> state(200);
    keccak1600(msg.data(), msg.size(), state.data());
    ASSERT_EQ(reference_sponge(msg, 136, 0x01, 200), state) << n;
    uint64_t lanes[25];
    keccak1600(lanes, msg.data(), msg.size());
    ASSERT_EQ(0, memcmp(lanes, state.data(), 200)) << n;
  }
  // The rate shrinks from 120 at mdlen 40 to 8 at mdlen 96. The larger outputs are longer than the
  // rate, yet they are still taken from one final state without another permutation, as the oracle
  // does.
  for (int mdlen = 40; mdlen <= 96; mdlen += 8)
    for (size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 103, 104, 105, 300})
    {
      const std::vector<unsigned char> msg = pattern(n, 3);
      EXPECT_EQ(reference_sponge(msg, 200 - 2 * mdlen, 0x01, mdlen), keccak_of(msg, mdlen))
        << "mdlen " << mdlen << " length " << n;
    }
}

TEST(keccak, incremental_form_equals_one_shot_for_any_split)
{
  struct case_t
  {
    std::vector<size_t> pieces;
  };
  // The pieces end before, on and after the 136-byte block boundary, include empty updates, and
  // finish with 137 updates of one byte.
  const case_t cases[] = {
    {{}},
    {{0, 0}},
    {{100, 36, 1}},
    {{136}},
    {{135, 1}},
    {{1, 135, 136, 2}},
    {{137}},
    {{50, 500, 3}},
    {std::vector<size_t>(137, 1)},
  };
  for (const case_t &c : cases)
  {
    size_t total = 0;
    for (size_t p : c.pieces)
      total += p;
    const std::vector<unsigned char> msg = pattern(total, 4);
    keccak_context ctx;
    keccak_init(&ctx);
    size_t at = 0;
    for (size_t p : c.pieces)
    {
      keccak_update(&ctx, msg.data() + at, p);
      at += p;
    }
    unsigned char first[32], second[32];
    keccak_finish(&ctx, first);
    keccak_finish(&ctx, second);
    const crypto::hash h = crypto::cn_fast_hash(msg.data(), msg.size());
    EXPECT_EQ(key_test::to_hex(h), key_test::to_hex(first, 32)) << c.pieces.size() << " pieces, " << total;
    EXPECT_EQ(0, memcmp(first, second, 32)) << "a second finish must not permute again";
  }
}

TEST(keccak, finish_with_null_output_still_finishes)
{
  keccak_context ctx;
  keccak_init(&ctx);
  keccak_update(&ctx, reinterpret_cast<const uint8_t *>("abc"), 3);
  keccak_finish(&ctx, nullptr);
  // The marker in rest tells later calls that padding is done; the next finish must still deliver
  // the digest from the same context.
  EXPECT_EQ(static_cast<uint64_t>(KECCAK_FINISHED), ctx.rest);
  unsigned char md[32];
  keccak_finish(&ctx, md);
  EXPECT_EQ("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45", key_test::to_hex(md, 32));
}

using keccak_death = ::testing::Test;

TEST(keccak_death, misuse_ends_the_process_with_bad_keccak_use)
{
  // This style runs the death test in a freshly started copy of the test program, not in a bare
  // fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sizes accepted by the tests above are 32 and 40 to 96 in steps of 8. These values sit
  // beside that set or far outside it: 104 would give a rate of -8, and -8 a rate of 216, larger
  // than the state.
  for (int mdlen : {0, 1, 28, 31, 33, 97, 100, 104, 199, 201, -8})
  {
    EXPECT_EXIT(
      {
        // A length that slips past the check may absorb forever (mdlen 100 has
        // rate 0): the alarm turns that into a failure instead of a hang.
        alarm(10);
        unsigned char md[256];
        keccak(reinterpret_cast<const uint8_t *>("x"), 1, md, mdlen);
      },
      ::testing::ExitedWithCode(1), "Bad keccak use")
      << "mdlen " << mdlen;
  }
  // Once finished, a context accepts no more input, even when no digest was taken from it.
  EXPECT_EXIT(
    {
      keccak_context ctx;
      keccak_init(&ctx);
      keccak_finish(&ctx, nullptr);
      keccak_update(&ctx, reinterpret_cast<const uint8_t *>("x"), 1);
    },
    ::testing::ExitedWithCode(1), "Bad keccak use");
  // There are only 24 round constants, so a 25th round must be refused and not read past them.
  EXPECT_EXIT(
    {
      uint64_t st[25] = {};
      keccakf(st, 25);
    },
    ::testing::ExitedWithCode(1), "Bad keccak use");
}
}  // namespace keccak_test
}
