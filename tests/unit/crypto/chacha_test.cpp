#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sodium.h>
#include <string>
#include <vector>

#include "crypto/chacha.h"
#include "crypto/chacha_streams.h"
#include "crypto/slow-hash.h"
#include "key_test_util.h"

namespace
{
namespace chacha_test
{
namespace
{
  constexpr unsigned seed = 7539;
  using key_test::to_hex;

  // A random text, key and nonce for a comparison with libsodium.
  struct random_input
  {
    std::vector<uint8_t> in;
    uint8_t key[32], iv[8];

    random_input(std::mt19937 &rng, std::size_t n) : in(n)
    {
      for (auto &b : in)
        b = uint8_t(rng());
      for (auto &b : key)
        b = uint8_t(rng());
      for (auto &b : iv)
        b = uint8_t(rng());
    }
  };
}

// The first keystream block for an all-zero key and nonce, as published with
// the ChaCha20 test vectors (RFC 7539, appendix A.1, test vector 1); with a
// zero nonce and counter the 64- and 96-bit nonce layouts coincide.
TEST(chacha, chacha20_zero_key_block_matches_published_vector)
{
  const uint8_t key[32] = {}, iv[8] = {}, zero[64] = {};
  char out[64];
  chacha20(zero, sizeof(zero), key, iv, out);
  EXPECT_EQ(to_hex(out, 64), "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                             "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
}

// Eight rounds, zero key and IV: test case 1 of the published ChaCha test
// vectors for reduced round counts (Strombergson's draft).
TEST(chacha, chacha8_zero_key_block_matches_published_vector)
{
  const uint8_t key[32] = {}, iv[8] = {}, zero[64] = {};
  char out[64];
  chacha8(zero, sizeof(zero), key, iv, out);
  EXPECT_EQ(to_hex(out, 64), "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
                             "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
}

// libsodium's crypto_stream_chacha20 is the same 64-bit-nonce cipher. The
// lengths cross the single-block tail and the eight-block vector paths; every
// code path this processor has is checked, and so is the default choice.
TEST(chacha, chacha20_equals_libsodium_on_random_inputs)
{
  using crypto::chacha_detail::kernel;
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(seed);
  const std::size_t lengths[] = {1, 7, 63, 64, 65, 127, 511, 512, 513, 1023, 1024, 4096 + 7, 65536 + 130};
  for (kernel k : {kernel::scalar, kernel::avx2, kernel::avx512vl})
  {
    if (!crypto::chacha_detail::kernel_available(k))
      continue;
    for (std::size_t n : lengths)
    {
      const random_input input(rng, n);
      const std::vector<uint8_t> &in = input.in;
      const uint8_t *key = input.key, *iv = input.iv;
      std::vector<uint8_t> ours(n), theirs(n);
      crypto::chacha_detail::chacha_with(k, 20, in.data(), n, key, iv, reinterpret_cast<char *>(ours.data()));
      crypto_stream_chacha20_xor(theirs.data(), in.data(), n, iv, key);
      ASSERT_EQ(ours, theirs) << "kernel " << int(k) << ", length " << n << ", seed " << seed;

      // In place gives the same bytes, and a second pass restores the input.
      std::vector<uint8_t> buf = in;
      chacha20(buf.data(), n, key, iv, reinterpret_cast<char *>(buf.data()));
      ASSERT_EQ(buf, ours);
      chacha20(buf.data(), n, key, iv, reinterpret_cast<char *>(buf.data()));
      ASSERT_EQ(buf, in);
    }
  }
}

// Entered inside the key stream: libsodium's crypto_stream_chacha20_xor_ic
// takes the same starting block. The blocks cross the carry from the low to
// the high counter word inside an eight-block group, on every code path.
TEST(chacha, chacha20_from_a_block_equals_libsodium)
{
  using crypto::chacha_detail::kernel;
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(seed);
  const uint64_t first_blocks[] = {0, 1, 7, 8, 1024, 0xFFFFFFFFull - 2, 0xFFFFFFFFull, 0x10000000005ull};
  const std::size_t lengths[] = {1, 64, 100, 512, 640 + 17, 4096};
  for (kernel k : {kernel::scalar, kernel::avx2, kernel::avx512vl})
  {
    if (!crypto::chacha_detail::kernel_available(k))
      continue;
    for (uint64_t first : first_blocks)
      for (std::size_t n : lengths)
      {
        const random_input input(rng, n);
        std::vector<uint8_t> ours(n), theirs(n);
        crypto::chacha_detail::chacha_with(k, 20, input.in.data(), n, input.key, input.iv,
                                           reinterpret_cast<char *>(ours.data()), first);
        crypto_stream_chacha20_xor_ic(theirs.data(), input.in.data(), n, input.iv, first, input.key);
        ASSERT_EQ(ours, theirs) << "kernel " << int(k) << ", block " << first << ", length " << n;
      }
  }
}

// Block 0 of many streams at once is each stream's own first block, as
// libsodium gives it. The counts cross the eight-stream groups and their
// single-stream tail, on every code path.
TEST(chacha, chacha20_first_blocks_equal_libsodium_streams)
{
  using crypto::chacha_detail::kernel;
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(seed);
  const std::size_t counts[] = {0, 1, 7, 8, 9, 16, 23};
  for (kernel k : {kernel::scalar, kernel::avx2, kernel::avx512vl})
  {
    if (!crypto::chacha_detail::kernel_available(k))
      continue;
    for (std::size_t count : counts)
    {
      uint8_t key[32];
      for (auto &b : key)
        b = uint8_t(rng());
      std::vector<uint8_t> ivs(count * CHACHA_IV_SIZE + 1), ours(count * 64 + 1), theirs(64);
      for (auto &b : ivs)
        b = uint8_t(rng());
      crypto::chacha_detail::first_blocks_with(k, key, reinterpret_cast<const uint8_t(*)[CHACHA_IV_SIZE]>(ivs.data()),
                                               count, reinterpret_cast<uint8_t(*)[64]>(ours.data()));
      for (std::size_t i = 0; i < count; ++i)
      {
        crypto_stream_chacha20(theirs.data(), theirs.size(), ivs.data() + i * CHACHA_IV_SIZE, key);
        ASSERT_EQ(to_hex(ours.data() + i * 64, 64), to_hex(theirs.data(), 64))
          << "kernel " << int(k) << ", stream " << i << " of " << count << ", seed " << seed;
      }
    }
  }
}

// What a reader in pieces relies on: whole-block pieces, each entered at its
// own block, give the bytes of one pass over the whole text.
TEST(chacha, chacha20_in_pieces_of_whole_blocks_equals_one_pass)
{
  std::vector<uint8_t> in(5 * 512 + 77);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = uint8_t(i * 13 + 5);
  const uint8_t key[32] = {3, 1, 4, 1, 5}, iv[8] = {9, 2, 6};
  std::vector<uint8_t> whole(in.size()), pieces(in.size());
  chacha20(in.data(), in.size(), key, iv, reinterpret_cast<char *>(whole.data()));
  for (const std::size_t piece : {std::size_t(64), std::size_t(192), std::size_t(1024)})
  {
    for (std::size_t at = 0; at < in.size(); at += piece)
    {
      const std::size_t n = std::min(piece, in.size() - at);
      chacha20(in.data() + at, n, key, iv, at / 64, reinterpret_cast<char *>(pieces.data() + at));
    }
    EXPECT_EQ(pieces, whole) << "pieces of " << piece;
  }
}

TEST(chacha, chacha8_is_the_same_on_every_code_path)
{
  using crypto::chacha_detail::kernel;
  std::vector<uint8_t> in(4096 + 100);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = uint8_t(i * 7);
  const uint8_t key[32] = {9, 8, 7}, iv[8] = {6, 5};
  std::vector<uint8_t> reference(in.size()), out(in.size());
  crypto::chacha_detail::chacha_with(kernel::scalar, 8, in.data(), in.size(), key, iv,
                                     reinterpret_cast<char *>(reference.data()));
  for (kernel k : {kernel::avx2, kernel::avx512vl})
  {
    if (!crypto::chacha_detail::kernel_available(k))
      continue;
    crypto::chacha_detail::chacha_with(k, 8, in.data(), in.size(), key, iv, reinterpret_cast<char *>(out.data()));
    EXPECT_EQ(out, reference) << "kernel " << int(k);
  }
}

TEST(chacha, every_call_starts_at_block_counter_zero)
{
  uint8_t key[32], iv[8], data[65];
  for (int i = 0; i < 32; ++i)
    key[i] = uint8_t(i);
  for (int i = 0; i < 8; ++i)
    iv[i] = uint8_t(0xa0 + i);
  std::memset(data, 0, sizeof(data));
  char whole[65], first[64], second[1];
  chacha20(data, 65, key, iv, whole);
  chacha20(data, 64, key, iv, first);
  chacha20(data + 64, 1, key, iv, second);
  EXPECT_EQ(0, std::memcmp(whole, first, 64));
  // The 65th byte comes from block 1; a fresh call's first byte from block 0.
  EXPECT_EQ(second[0], whole[0]);
  EXPECT_NE(second[0], whole[64]);
}

TEST(chacha, chacha8_and_chacha20_differ_from_the_first_byte)
{
  const uint8_t key[32] = {1}, iv[8] = {2}, zero[16] = {};
  char a[16], b[16];
  chacha8(zero, 16, key, iv, a);
  chacha20(zero, 16, key, iv, b);
  EXPECT_NE(a[0], b[0]);
}

TEST(chacha, zero_length_writes_nothing)
{
  const uint8_t key[32] = {}, iv[8] = {};
  char out[4] = {'x', 'x', 'x', 'x'};
  chacha20(nullptr, 0, key, iv, out);
  chacha8(nullptr, 0, key, iv, out);
  EXPECT_EQ(std::string(out, 4), "xxxx");
}

TEST(chacha, key_derivation_iterates_the_slow_hash)
{
  const char password[] = "correct horse";
  crypto::chacha_key three, one, zero;
  crypto::generate_chacha_key(password, sizeof(password) - 1, three, 3);
  crypto::generate_chacha_key(password, sizeof(password) - 1, one, 1);
  crypto::generate_chacha_key(password, sizeof(password) - 1, zero, 0);

  char h[32];
  cn_slow_hash(password, sizeof(password) - 1, h, 0, 0, 0);
  EXPECT_EQ(0, std::memcmp(one.data(), h, 32));
  EXPECT_EQ(0, std::memcmp(zero.data(), h, 32)) << "0 rounds means one hash";
  cn_slow_hash(h, 32, h, 0, 0, 0);
  cn_slow_hash(h, 32, h, 0, 0, 0);
  EXPECT_EQ(0, std::memcmp(three.data(), h, 32));

  crypto::chacha_key from_string;
  crypto::generate_chacha_key(larch::wipeable_string(password), from_string, 3);
  EXPECT_EQ(0, std::memcmp(from_string.data(), three.data(), 32));
}
}  // namespace chacha_test
}
