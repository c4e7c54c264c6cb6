/*
 * Checks larch's base64 encoder and decoder from two sides. Fixed tables pin down the padded text
 * of short inputs and the point where decoding stops. A seeded random run then compares the
 * results with OpenSSL's encoder and libsodium's decoder, so that a mistake shared by encoder and
 * decoder cannot hide behind a matching round trip. The small helpers convert between std::string
 * and the byte pointers that the libraries take.
 */
#include "string_coding.h"

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace
{
namespace string_coding_test
{
namespace
{
  std::string encode(const std::string &raw)
  {
    return larch::string_encoding::base64_encode(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
  }

  std::string openssl_base64(const std::string &raw)
  {
    // Base64 gives four characters per started group of three bytes, and EVP_EncodeBlock also
    // writes a closing NUL, hence the extra byte. For 4 raw bytes that is 4 * 2 + 1 = 9, cut back
    // to the returned length of 8.
    std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]),
                                  reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(raw.size()));
    text.resize(n);
    return text;
  }

  // The unpadded alphabet form decoded by libsodium: an independent decoder.
  bool sodium_unpadded_decode(const std::string &text, std::string &raw)
  {
    raw.assign(text.size(), '\0');
    std::size_t n = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(&raw[0]), raw.size(), text.data(), text.size(), nullptr,
                          &n, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
      return false;
    raw.resize(n);
    return true;
  }
}

TEST(base64, encoding_follows_rfc4648)
{
  struct case_t
  {
    std::string raw;
    std::string text;
  };
  // RFC 4648, section 10, and bytes that use the last two alphabet characters.
  const case_t cases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/"},
    {std::string("\x00\x00", 2), "AAA="},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.text, encode(c.raw)) << c.raw;
    EXPECT_EQ(c.raw, larch::string_encoding::base64_decode(c.text)) << c.text;
  }
}

TEST(base64, decoding_stops_quietly_at_the_first_character_outside_the_alphabet)
{
  struct case_t
  {
    std::string text;
    std::string raw;
  };
  // Only whole bytes come out: "Z" carries 6 bits and yields nothing, "Zm9" carries 18 and yields
  // two bytes. The caller gets what was decoded before the stop and no sign that text was left
  // over.
  const case_t cases[] = {
    {"Zg", "f"},
    {"Zg==", "f"},
    {"Z", ""},
    {"Zm9", "fo"},
    {"Zm9v Zm9v", "foo"},
    {"Zm!9v", "f"},
    {"Zm9v\nZm9v", "foo"},
    {"Zm9v=Zm9v", "foo"},
    {"=Zm9v", ""},
    {"Zm\xc3\xa9", "f"},
    {"", ""},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.raw, larch::string_encoding::base64_decode(c.text)) << c.text;
}

TEST(base64, agrees_with_openssl_and_libsodium)
{
  const std::uint32_t seed = 4648;
  std::mt19937 random(seed);
  for (int round = 0; round < 300; ++round)
  {
    // Lengths run from 0 to 69, so empty input and all three padding cases (none, one or two '=')
    // can occur.
    std::string raw(random() % 70, '\0');
    for (char &c : raw)
      c = static_cast<char>(random());
    const std::string text = encode(raw);
    ASSERT_EQ(openssl_base64(raw), text) << "seed " << seed << " round " << round;
    ASSERT_EQ(raw, larch::string_encoding::base64_decode(text)) << "seed " << seed << " round " << round;

    // Unpadded text decodes the same, and as libsodium reads it.
    const std::string unpadded = text.substr(0, text.find('='));
    std::string expected;
    ASSERT_TRUE(sodium_unpadded_decode(unpadded, expected));
    ASSERT_EQ(expected, larch::string_encoding::base64_decode(unpadded)) << "seed " << seed << " round " << round;
  }
}
}  // namespace string_coding_test
}
