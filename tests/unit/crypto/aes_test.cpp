// OpenSSL's low-level key schedule is the independent reference for the
// round keys; it is deprecated in OpenSSL 3 but still exported.
#include <gtest/gtest.h>

#include <cstring>
#include <openssl/aes.h>
#include <random>

#include "crypto/aes.h"
#include "crypto/oaes_lib.h"
#include "platform/cpu.h"

// The calls into OpenSSL's deprecated interfaces are on purpose; the warnings are
// silenced here rather than by a macro before the first OpenSSL header, which
// another file of a batch may have included already.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace
{
namespace aes_test
{
namespace
{
  constexpr unsigned seed = 20261215;

  void random_bytes(std::mt19937 &rng, uint8_t *p, std::size_t n)
  {
    for (std::size_t i = 0; i < n; ++i)
      p[i] = uint8_t(rng());
  }

  // OpenSSL's portable C code keeps round-key words big-endian, but its
  // x86-64 assembly stores the expansion's bytes as they are. Accept the
  // layout whose first words equal the raw key.
  void openssl_round_key_bytes(const AES_KEY &k, const uint8_t *key, int words, uint8_t *out)
  {
    std::memcpy(out, k.rd_key, 4 * words);
    if (std::memcmp(out, key, 16) == 0)
      return;
    for (int i = 0; i < words; ++i)
      for (int b = 0; b < 4; ++b)
        out[4 * i + b] = uint8_t(k.rd_key[i] >> (24 - 8 * b));
  }
}

TEST(aes, sbox_and_table_known_values)
{
  struct case_t
  {
    int x;
    uint8_t s;
  };
  const case_t cases[] = {{0x00, 0x63}, {0x01, 0x7c}, {0x53, 0xed}, {0x10, 0xca}, {0x80, 0xcd}, {0xff, 0x16}};
  for (const case_t &c : cases)
    EXPECT_EQ(crypto::aes_sbox[c.x], c.s) << "S[" << c.x << "]";
  EXPECT_EQ(crypto::aes_te[0][0], 0xA56363C6u);
  for (int x = 0; x < 256; ++x)
  {
    const uint32_t t0 = crypto::aes_te[0][x];
    ASSERT_EQ(crypto::aes_te[1][x], (t0 << 8) | (t0 >> 24));
    ASSERT_EQ(crypto::aes_te[2][x], (t0 << 16) | (t0 >> 16));
    ASSERT_EQ(crypto::aes_te[3][x], (t0 << 24) | (t0 >> 8));
  }
}

TEST(aes, zero_block_rounds_give_known_bytes)
{
  const uint8_t zero[160] = {};
  uint8_t out[16];
  crypto::soft_aes_round(zero, out, zero);
  for (uint8_t b : out)
    EXPECT_EQ(b, 0x63);
  crypto::soft_aes_ten_rounds(zero, out, zero);
  for (uint8_t b : out)
    EXPECT_EQ(b, 0x36);
}

TEST(aes, table_rounds_equal_aes_instructions)
{
  if (!platform::cpu_has_aes())
    GTEST_SKIP() << "no AES instructions on this processor";
  std::mt19937 rng(seed);
  for (int i = 0; i < 200; ++i)
  {
    uint8_t in[16], keys[160], soft[16], hw[16];
    random_bytes(rng, in, sizeof(in));
    random_bytes(rng, keys, sizeof(keys));
    crypto::soft_aes_round(in, soft, keys);
    crypto::aesni_round(in, hw, keys);
    ASSERT_EQ(0, std::memcmp(soft, hw, 16)) << "seed " << seed << " case " << i;
    crypto::soft_aes_ten_rounds(in, soft, keys);
    crypto::aesni_ten_rounds(in, hw, keys);
    ASSERT_EQ(0, std::memcmp(soft, hw, 16)) << "seed " << seed << " case " << i;

    // In place gives the same as separate buffers.
    uint8_t inplace[16];
    std::memcpy(inplace, in, 16);
    crypto::soft_aes_ten_rounds(inplace, inplace, keys);
    ASSERT_EQ(0, std::memcmp(inplace, soft, 16));
    std::memcpy(inplace, in, 16);
    crypto::soft_aes_round(inplace, inplace, keys);
    crypto::aesni_round(in, hw, keys);
    ASSERT_EQ(0, std::memcmp(inplace, hw, 16));
  }
}

TEST(aes, key_schedule_equals_openssl_round_keys)
{
  std::mt19937 rng(seed + 1);
  for (int bits : {128, 192, 256})
    for (int i = 0; i < 50; ++i)
    {
      uint8_t key[32];
      random_bytes(rng, key, bits / 8);
      AES_KEY ref;
      ASSERT_EQ(0, AES_set_encrypt_key(key, bits, &ref));
      const int nk = bits / 32;
      const int words = 4 * (nk + 7);
      uint8_t expected[240];
      openssl_round_key_bytes(ref, key, words, expected);

      crypto::oaes_context *ctx = crypto::oaes_context_new();
      ASSERT_NE(ctx, nullptr);
      ASSERT_EQ(crypto::OAES_RET_SUCCESS, crypto::oaes_set_key(ctx, key, bits / 8));
      EXPECT_EQ(ctx->key->num_keys, uint64_t(nk + 7));
      ASSERT_EQ(ctx->key->exp_data_len, uint64_t(4 * words));
      EXPECT_EQ(0, std::memcmp(ctx->key->exp_data, expected, 4 * words)) << bits << "-bit key, seed " << seed + 1;

      if (bits == 256 && platform::cpu_has_aes())
      {
        uint8_t hw[176];
        crypto::aesni_round_keys(key, hw);
        EXPECT_EQ(0, std::memcmp(hw, expected, sizeof(hw)));
      }
      crypto::oaes_context_free(&ctx);
    }
}

// FIPS-197 appendix A: the keys of the key-expansion examples and the last
// four words of each expansion.
TEST(aes, key_schedule_matches_fips197_examples)
{
  struct case_t
  {
    uint8_t key[32];
    std::size_t length;
    uint8_t last[16];
  };
  const case_t cases[] = {
      {{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c},
       16,
       {0xd0, 0x14, 0xf9, 0xa8, 0xc9, 0xee, 0x25, 0x89, 0xe1, 0x3f, 0x0c, 0xc8, 0xb6, 0x63, 0x0c, 0xa6}},
      {{0x8e, 0x73, 0xb0, 0xf7, 0xda, 0x0e, 0x64, 0x52, 0xc8, 0x10, 0xf3, 0x2b,
        0x80, 0x90, 0x79, 0xe5, 0x62, 0xf8, 0xea, 0xd2, 0x52, 0x2c, 0x6b, 0x7b},
       24,
       {0xe9, 0x8b, 0xa0, 0x6f, 0x44, 0x8c, 0x77, 0x3c, 0x8e, 0xcc, 0x72, 0x04, 0x01, 0x00, 0x22, 0x02}},
      {{0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
        0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4},
       32,
       {0xfe, 0x48, 0x90, 0xd1, 0xe6, 0x18, 0x8d, 0x0b, 0x04, 0x6d, 0xf3, 0x44, 0x70, 0x6c, 0x63, 0x1e}},
  };
  for (const case_t &c : cases)
  {
    crypto::oaes_context *ctx = crypto::oaes_context_new();
    ASSERT_EQ(crypto::OAES_RET_SUCCESS, crypto::oaes_set_key(ctx, c.key, c.length));
    const crypto::oaes_key_schedule *ks = ctx->key;
    EXPECT_EQ(ks->exp_data_len, (c.length / 4 + 7) * 16);
    EXPECT_EQ(0, std::memcmp(ks->exp_data, c.key, c.length)) << "the first round keys are the key itself";
    EXPECT_EQ(0, std::memcmp(ks->exp_data + ks->exp_data_len - 16, c.last, 16)) << c.length << "-byte key";
    crypto::oaes_context_free(&ctx);
  }
}

TEST(aes, key_schedule_rejects_bad_arguments_and_keeps_its_key)
{
  uint8_t key[33];
  for (int i = 0; i < 33; ++i)
    key[i] = uint8_t(i);
  crypto::oaes_context *ctx = crypto::oaes_context_new();
  ASSERT_EQ(crypto::OAES_RET_SUCCESS, crypto::oaes_set_key(ctx, key, 32));
  uint8_t before[240];
  std::memcpy(before, ctx->key->exp_data, 240);

  for (std::size_t length : {0, 8, 20, 33})
  {
    EXPECT_EQ(crypto::OAES_RET_ARG3, crypto::oaes_set_key(ctx, key, length)) << length;
    ASSERT_NE(ctx->key, nullptr);
    EXPECT_EQ(0, std::memcmp(ctx->key->exp_data, before, 240));
  }
  EXPECT_EQ(crypto::OAES_RET_ARG1, crypto::oaes_set_key(nullptr, key, 32));
  EXPECT_EQ(crypto::OAES_RET_ARG2, crypto::oaes_set_key(ctx, nullptr, 32));
  EXPECT_EQ(crypto::OAES_RET_ARG1, crypto::oaes_expand_key(nullptr));

  // Expanding the held key again gives the same round keys.
  ASSERT_EQ(crypto::OAES_RET_SUCCESS, crypto::oaes_expand_key(ctx));
  EXPECT_EQ(0, std::memcmp(ctx->key->exp_data, before, 240));

  // A second key replaces the whole schedule.
  ASSERT_EQ(crypto::OAES_RET_SUCCESS, crypto::oaes_set_key(ctx, key + 1, 16));
  EXPECT_EQ(ctx->key->exp_data_len, 176u);
  EXPECT_EQ(0, std::memcmp(ctx->key->exp_data, key + 1, 16));

  crypto::oaes_context *empty = crypto::oaes_context_new();
  EXPECT_EQ(crypto::OAES_RET_NOKEY, crypto::oaes_expand_key(empty));

  EXPECT_EQ(crypto::OAES_RET_SUCCESS, crypto::oaes_context_free(&ctx));
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(crypto::OAES_RET_SUCCESS, crypto::oaes_context_free(&ctx)) << "freeing twice is harmless";
  EXPECT_EQ(crypto::OAES_RET_SUCCESS, crypto::oaes_context_free(&empty));
  EXPECT_EQ(crypto::OAES_RET_ARG1, crypto::oaes_context_free(nullptr));
}
}  // namespace aes_test
}
#pragma GCC diagnostic pop
