/*
 * Tests the block-wise base-58 codec in tools::base58 and the address format built on it, which is
 * a varint tag, the data and a four-byte checksum. Expected texts come from fixed tables and from
 * a second encoder written here with 128-bit arithmetic, so the codec is not judged only by its
 * own inverse. Refusals are probed at the limits of length, block value, alphabet and tag size.
 * The random tests use fixed seeds, so a failing run can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/base58.h"
#include "common/varint.h"
#include "crypto/hash.h"

namespace
{
namespace base58_test
{
namespace
{
  // The position of a character is its digit value, from '1' for 0 to 'z' for 57. The digit 0 and
  // the letters I, O and l are left out.
  const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // Indexed by the number of bytes in a block, giving its width in characters: a full block of 8
  // bytes takes 11, a lone byte takes 2. Lengths such as 1, 4 and 8 do not occur, which is what
  // makes some text lengths impossible.
  const std::size_t encoded_sizes[] = {0, 2, 3, 5, 6, 7, 9, 10, 11};

  // Builds the string byte by byte so that zero bytes are kept; a conversion from a C string would
  // stop at the first one.
  std::string bytes(std::initializer_list<unsigned> values)
  {
    std::string out;
    for (unsigned v : values)
      out += static_cast<char>(v);
    return out;
  }

  std::string random_bytes(std::mt19937_64 &rng, std::size_t n)
  {
    std::string out(n, '\0');
    for (char &c : out)
      c = static_cast<char>(rng());
    return out;
  }

  // Base-58 digits of v, `width` characters wide, computed independently of
  // the encoder (128-bit, so values past 2^64 can be written too).
  std::string base58_digits(unsigned __int128 v, std::size_t width)
  {
    // Starting from all '1' characters, the zero digit, gives the leading padding for free. The
    // loop fills digits from the right and drops whatever does not fit in width, so callers must
    // choose a width that holds v.
    std::string out(width, '1');
    for (std::size_t i = width; i > 0 && v > 0; --i)
    {
      out[i - 1] = alphabet[static_cast<unsigned>(v % 58)];
      v /= 58;
    }
    return out;
  }

  // The address text of a raw body, with a correct checksum.
  std::string addr_text(const std::string &body)
  {
    const crypto::hash h = crypto::cn_fast_hash(body.data(), body.size());
    return tools::base58::encode(body + std::string(reinterpret_cast<const char *>(h.data), 4));
  }
}

TEST(base58, known_texts)
{
  struct case_t
  {
    std::string data;
    const char *text;
  };
  // The byte 0xff shows the digits: 255 is 4 * 58 + 23, and positions 4 and 23 of the alphabet are
  // '5' and 'Q'. Leading zero bytes are not lost, because the width depends only on the byte
  // count.
  const case_t cases[] = {
    {"", ""},
    {bytes({0}), "11"},
    {std::string(8, '\0'), "11111111111"},
    {bytes({1}), "12"},
    {bytes({0xff}), "5Q"},
    {std::string(8, '\xff'), "jpXCZedGfVQ"},
    {"abc", "1ZiCa"},
    {bytes({0, 1}), "112"},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.text, tools::base58::encode(c.data));
    // Old contents must be replaced, not appended to.
    std::string decoded = "stale";
    ASSERT_TRUE(tools::base58::decode(c.text, decoded)) << c.text;
    EXPECT_EQ(c.data, decoded) << c.text;
  }
}

TEST(base58, text_length_follows_from_byte_count)
{
  struct case_t
  {
    std::size_t data_size, text_size;
  };
  // For 69 bytes, eight full blocks give 88 characters and the remaining 5 bytes give 7, so 95 in
  // all.
  const case_t cases[] = {{32, 44}, {64, 88}, {69, 95}, {70, 97}, {71, 98}};
  for (const case_t &c : cases)
    EXPECT_EQ(c.text_size, tools::base58::encode(std::string(c.data_size, 'x')).size()) << c.data_size;
}

TEST(base58, random_data_round_trips_at_every_length)
{
  const std::uint64_t seed = 0x5eed58;
  std::mt19937_64 rng(seed);
  for (std::size_t n = 0; n <= 80; ++n)
  {
    // The extremes of every block size, then random contents.
    std::vector<std::string> samples = {std::string(n, '\0'), std::string(n, '\xff')};
    for (int i = 0; i < 20; ++i)
      samples.push_back(random_bytes(rng, n));
    for (const std::string &data : samples)
    {
      const std::string text = tools::base58::encode(data);
      // A length of 13, for example, is one full block and 5 bytes: 11 + 7 = 18 characters.
      ASSERT_EQ(n / 8 * 11 + encoded_sizes[n % 8], text.size()) << "seed " << seed << ", length " << n;
      ASSERT_EQ(std::string::npos, text.find_first_not_of(alphabet));
      std::string decoded;
      ASSERT_TRUE(tools::base58::decode(text, decoded)) << "seed " << seed << ", text " << text;
      ASSERT_EQ(data, decoded) << "seed " << seed << ", text " << text;
    }
  }
}

TEST(base58, decode_rejects_impossible_lengths)
{
  // Each of these leaves a remainder of 1, 4 or 8 after the full 11-character blocks, and no byte
  // count encodes to such a tail.
  for (std::size_t length : {1, 4, 8, 12, 15, 19, 23})
  {
    // Refused on the length alone, before the output is touched.
    std::string out = "kept";
    EXPECT_FALSE(tools::base58::decode(std::string(length, '1'), out)) << length;
    EXPECT_EQ("kept", out) << length;
  }
}

TEST(base58, every_byte_value_reads_as_its_digit_or_is_refused)
{
  // Each character as the low digit of a one-byte block: the value is its
  // position in the alphabet, and every other byte value is refused.
  for (int c = 0; c < 256; ++c)
  {
    const char ch = static_cast<char>(c);
    // strchr also matches the terminating zero of the alphabet, so the zero byte has to be ruled
    // out first or it would count as a digit.
    const char *pos = ch == '\0' ? nullptr : std::strchr(alphabet, ch);
    std::string out;
    // The leading '1' is a zero high digit, so the block's value is just the digit of ch, at most
    // 57, and fits in one byte.
    const bool ok = tools::base58::decode(std::string("1") + ch, out);
    EXPECT_EQ(pos != nullptr, ok) << c;
    if (pos != nullptr && ok)
    {
      EXPECT_EQ(bytes({static_cast<unsigned>(pos - alphabet)}), out) << c;
    }
  }
}

TEST(base58, encoder_agrees_with_an_independent_block_encoder)
{
  const std::uint64_t seed = 0xb10c58;
  std::mt19937_64 rng(seed);
  for (std::size_t n = 1; n <= 40; ++n)
  {
    for (int i = 0; i < 10; ++i)
    {
      const std::string data = random_bytes(rng, n);
      std::string expected;
      for (std::size_t at = 0; at < n; at += 8)
      {
        const std::size_t k = std::min<std::size_t>(8, n - at);
        unsigned __int128 v = 0;
        // Bytes are read big-endian, the first one being the most significant.
        for (std::size_t j = 0; j < k; ++j)
          v = v << 8 | static_cast<unsigned char>(data[at + j]);
        expected += base58_digits(v, encoded_sizes[k]);
      }
      ASSERT_EQ(expected, tools::base58::encode(data)) << "seed " << seed << ", length " << n;
    }
  }
}

TEST(base58, decode_rejects_blocks_too_large_for_their_byte_count)
{
  // For every block size, the largest value decodes and the next one does not.
  for (std::size_t k = 1; k <= 8; ++k)
  {
    // The first value that needs more than k bytes. For k = 8 this is 2^64, which is why the type
    // is 128 bits wide; it still fits in 11 digits, so only the range check can refuse it.
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << (8 * k);
    std::string out;
    EXPECT_TRUE(tools::base58::decode(base58_digits(limit - 1, encoded_sizes[k]), out)) << k;
    EXPECT_FALSE(tools::base58::decode(base58_digits(limit, encoded_sizes[k]), out)) << k;
    // The same block after a full one.
    EXPECT_FALSE(tools::base58::decode("11111111111" + base58_digits(limit, encoded_sizes[k]), out)) << k;
  }
  std::string out;
  // "5R" is 4 * 58 + 24 = 256, one more than a byte can hold.
  EXPECT_FALSE(tools::base58::decode("5R", out));
  EXPECT_FALSE(tools::base58::decode(std::string(11, 'z'), out));
}

TEST(base58, decode_rejects_characters_outside_the_alphabet)
{
  // Twenty bytes encode to 11 + 11 + 6 = 28 characters, so the positions 0, 14 and 27 tried below
  // fall in the first, second and last block.
  const std::string valid = tools::base58::encode(std::string(20, '\x5a'));
  for (char bad : {'0', 'I', 'O', 'l', ' ', '+', '/', '\0', '\x80', '\xff', '{'})
  {
    for (std::size_t pos : {std::size_t(0), valid.size() / 2, valid.size() - 1})
    {
      std::string text = valid;
      text[pos] = bad;
      std::string out;
      EXPECT_FALSE(tools::base58::decode(text, out)) << int(bad) << " at " << pos;
    }
  }
}

TEST(base58, addresses_round_trip_for_every_tag_boundary)
{
  std::mt19937_64 rng(0xadd7);
  // The pairs sit where the varint grows: 127 is the last one-byte tag, 16383 the last of two
  // bytes, and 2^63 the first that needs ten.
  const std::uint64_t tags[] = {0,
                                1,
                                127,
                                128,
                                16383,
                                16384,
                                0x3b0c,
                                UINT64_C(0x7fffffffffffffff),
                                UINT64_C(0x8000000000000000),
                                UINT64_C(0xffffffffffffffff)};
  for (std::uint64_t tag : tags)
  {
    for (std::size_t size : {0, 1, 8, 32, 64, 65, 69})
    {
      const std::string data = random_bytes(rng, size);
      const std::string text = tools::base58::encode_addr(tag, data);
      EXPECT_EQ(addr_text(tools::get_varint_data(tag) + data), text);
      std::uint64_t read_tag = 0;
      std::string read_data;
      ASSERT_TRUE(tools::base58::decode_addr(text, read_tag, read_data)) << tag << " " << size;
      EXPECT_EQ(tag, read_tag);
      EXPECT_EQ(data, read_data);
    }
  }
}

TEST(base58, decode_addr_refusals)
{
  struct case_t
  {
    const char *what;
    std::string text;
  };
  // The hash of an empty body supplies a matching checksum, so the "four bytes" case must be
  // refused for having nothing in front of the checksum, not for a mismatch.
  const crypto::hash empty_hash = crypto::cn_fast_hash("", 0);
  std::string bad_checksum = addr_text(bytes({0x12, 1, 2, 3, 4, 5}));
  // Picks a digit that differs from the present one but is still in the alphabet, so the text
  // decodes and the checksum is what fails.
  bad_checksum[3] = bad_checksum[3] == '2' ? '3' : '2';
  // In the tag cases the checksum is correct and the varint is at fault. Bytes 80 00 spell zero in
  // two bytes where one would do. Nine ff bytes already fill 63 bits, so a tenth byte of 02 would
  // set bit 64, and 81 asks for yet another byte.
  const case_t cases[] = {
    {"not base58", "0OIl"},
    {"four bytes", tools::base58::encode(std::string(reinterpret_cast<const char *>(empty_hash.data), 4))},
    {"three bytes", tools::base58::encode(bytes({1, 2, 3}))},
    {"empty", ""},
    {"checksum mismatch", bad_checksum},
    {"zero continuation byte", addr_text(bytes({0x80, 0x00, 0x11}))},
    {"tag past 64 bits", addr_text(bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}))},
    {"tag still open at bit 63", addr_text(bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x00}))},
  };
  for (const case_t &c : cases)
  {
    std::uint64_t tag = 0;
    std::string data = "untouched";
    EXPECT_FALSE(tools::base58::decode_addr(c.text, tag, data)) << c.what;
    EXPECT_EQ("untouched", data) << c.what;
  }
}

TEST(base58, decode_addr_reads_a_varint_open_at_the_end_of_the_body)
{
  std::uint64_t tag = 99;
  std::string data = "x";
  // Both bytes carry only the continuation bit, so the body ends before the varint closes. It is
  // accepted as tag 0 with no data, and the starting values 99 and "x" prove that both outputs are
  // written.
  ASSERT_TRUE(tools::base58::decode_addr(addr_text(bytes({0x80, 0x80})), tag, data));
  EXPECT_EQ(0u, tag);
  EXPECT_EQ("", data);
}
}  // namespace base58_test
}
