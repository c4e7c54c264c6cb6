#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/final_hashes.h"
#include "key_test_util.h"
#include "test_paths.h"

namespace
{
namespace final_hashes_test
{
namespace
{
  using key_test::to_hex;

  // "-" stands for the empty input in the table.
  std::vector<uint8_t> from_hex(const std::string &s)
  {
    return s == "-" ? std::vector<uint8_t>() : key_test::from_hex(s);
  }

  struct npm_row
  {
    std::vector<uint8_t> input;
    std::string blake256, groestl512, jh512, skein512;
  };

  std::vector<npm_row> load_npm_table()
  {
    std::ifstream f(corvan_test::data_dir() + "/crypto/final_hashes.txt");
    std::vector<npm_row> rows;
    std::string line;
    while (std::getline(f, line))
    {
      if (line.empty() || line[0] == '#')
        continue;
      std::istringstream ss(line);
      std::string in;
      npm_row r;
      ss >> in >> r.blake256 >> r.groestl512 >> r.jh512 >> r.skein512;
      r.input = from_hex(in);
      rows.push_back(r);
    }
    return rows;
  }
}

// The table was produced by independent JavaScript implementations from the
// npm registry (see the file's first line). Most of them offer only the
// 512-bit members of the Groestl, JH and Skein families. JH and Skein share
// their permutation with the 256-bit members used here; Groestl-512 runs the
// larger of Groestl's two permutation pairs, so Groestl-256 rests on the
// published digests of the next test.
TEST(final_hashes, match_independent_implementations)
{
  const std::vector<npm_row> rows = load_npm_table();
  ASSERT_GE(rows.size(), 10u);
  for (const npm_row &r : rows)
  {
    SCOPED_TRACE("input length " + std::to_string(r.input.size()));
    uint8_t out[64];
    cn_final_blake256(r.input.data(), r.input.size(), out);
    EXPECT_EQ(to_hex(out, 32), r.blake256);
    crypto::groestl512(r.input.data(), r.input.size(), out);
    EXPECT_EQ(to_hex(out, 64), r.groestl512);
    crypto::jh_hash(512, r.input.data(), r.input.size(), out);
    EXPECT_EQ(to_hex(out, 64), r.jh512);
    crypto::skein512_hash(512, r.input.data(), r.input.size(), out);
    EXPECT_EQ(to_hex(out, 64), r.skein512);
  }
}

// Digests of the 256-bit members as published by their designers (the empty
// message, from the SHA-3 competition's known-answer files) and the pangram
// examples shown with each algorithm's public description; these pin the
// initial values that differ from the 512-bit members above.
TEST(final_hashes, published_digests_of_the_256_bit_members)
{
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct case_t
  {
    cn_final_hash_fn fn;
    const char *name;
    std::string input;
    const char *digest;
  };
  const case_t cases[] = {
      {cn_final_blake256, "blake256", "", "716f6e863f744b9ac22c97ec7b76ea5f5908bc5b2f67c61510bfc4751384ea7a"},
      {cn_final_blake256, "blake256", fox, "7576698ee9cad30173080678e5965916adbb11cb5245d386bf1ffda1cb26c9d7"},
      {cn_final_groestl256, "groestl256", "", "1a52d11d550039be16107f9c58db9ebcc417f16f736adb2502567119f0083467"},
      {cn_final_groestl256, "groestl256", fox, "8c7ad62eb26a21297bc39c2d7293b4bd4d3399fa8afab29e970471739e28b301"},
      {cn_final_groestl256, "groestl256", fox + ".",
       "f48290b1bcacee406a0429b993adb8fb3d065f4b09cbcdb464a631d4a0080aaf"},
      {cn_final_jh256, "jh256", "", "46e64619c18bb0a92a5e87185a47eef83ca747b8fcc8e1412921357e326df434"},
      {cn_final_jh256, "jh256", fox, "6a049fed5fc6874acfdc4a08b568a4f8cbac27de933496f031015b38961608a0"},
      {cn_final_skein256, "skein512-256", "", "39ccc4554a8b31853b9de7a1fe638a24cce6b35a55f2431009e18780335d2621"},
      {cn_final_skein256, "skein512-256", fox, "b3250457e05d3060b1a4bbc1428bc75a3f525ca389aeab96cfa34638d96e492a"},
  };
  for (const case_t &c : cases)
  {
    uint8_t out[32];
    c.fn(c.input.data(), c.input.size(), out);
    EXPECT_EQ(to_hex(out, 32), c.digest) << c.name << " of \"" << c.input << "\"";
  }
}

TEST(final_hashes, table_order_is_blake_groestl_jh_skein)
{
  EXPECT_EQ(cn_final_hashes[0], &cn_final_blake256);
  EXPECT_EQ(cn_final_hashes[1], &cn_final_groestl256);
  EXPECT_EQ(cn_final_hashes[2], &cn_final_jh256);
  EXPECT_EQ(cn_final_hashes[3], &cn_final_skein256);
}

// The random-math generator refills its 32-byte block with its own digest.
TEST(final_hashes, hash_in_place_equals_hash_from_copy)
{
  for (cn_final_hash_fn fn : cn_final_hashes)
  {
    uint8_t buf[32], copy[32], expected[32];
    for (int i = 0; i < 32; ++i)
      buf[i] = copy[i] = uint8_t(i * 13 + 1);
    fn(copy, 32, expected);
    fn(buf, 32, buf);
    EXPECT_EQ(0, std::memcmp(buf, expected, 32));
  }
}
}  // namespace final_hashes_test
}
