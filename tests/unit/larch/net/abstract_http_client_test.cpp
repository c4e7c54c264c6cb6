/*
 * Checks the percent-encoding helpers of larch::net_utils against expectations worked out
 * separately from them. Encoding is tested over all 256 byte values and on fixed strings, decoding
 * on complete and broken escapes, and the round trip on random byte strings. Inside the loops the
 * failing byte, string or round goes into the message, so that the case can be found again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "net/abstract_http_client.h"

namespace
{
namespace abstract_http_client_test
{
namespace
{
  // Written from the byte list, apart from the code under test.
  bool passes_unchanged(unsigned char b)
  {
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'))
      return true;
    // strchr also finds the terminating zero of the list, so byte 0 would count as a listed mark
    // without the second test.
    return std::strchr("'()*-./=?_", b) != nullptr && b != 0;
  }
}

TEST(url_encode, escapes_all_but_letters_digits_and_ten_marks)
{
  for (unsigned b = 0; b < 256; ++b)
  {
    const unsigned char byte = static_cast<unsigned char>(b);
    EXPECT_EQ(larch::net_utils::url_escape_needed(byte), !passes_unchanged(byte)) << b;
    const std::string one(1, char(byte));
    // Room for three characters and the terminating zero: byte 10 gives "%0A".
    char escaped[4];
    std::snprintf(escaped, sizeof(escaped), "%%%02X", b);
    EXPECT_EQ(larch::net_utils::url_encode(one), passes_unchanged(byte) ? one : std::string(escaped)) << b;
    EXPECT_EQ(larch::net_utils::url_encode_all(one), escaped) << b;
    EXPECT_EQ(larch::net_utils::url_decode(escaped), one) << b;
  }
}

TEST(url_encode, known_answers)
{
  struct case_t
  {
    const char *text;
    const char *encoded;
  };
  const case_t cases[] = {
    {"", ""},
    {" ", "%20"},
    {"/", "/"},
    {"?", "?"},
    {"~", "%7E"},
    {"\xe9", "%E9"},
    {"+", "%2B"},
    {"a b&c=d", "a%20b%26c=d"},
    {"Caf\xc3\xa9 (1)", "Caf%C3%A9%20(1)"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(larch::net_utils::url_encode(c.text), c.encoded) << c.text;
  EXPECT_EQ(larch::net_utils::url_encode_all("A/"), "%41%2F");
}

TEST(url_decode, keeps_what_is_no_complete_escape)
{
  struct case_t
  {
    const char *text;
    const char *decoded;
  };
  // A broken escape is kept and passed over as three characters, so "%%41" is read as "%%4" and
  // "1", and its inner "%41" stays. Decoding is done once: "%2541" gives "%41", not "A".
  const case_t cases[] = {
    {"%41", "A"},       {"%4", "%4"},         {"x%4", "x%4"},     {"%", "%"},
    {"%zz1", "%zz1"},   {"%4z%41", "%4zA"},   {"a+b", "a+b"},     {"%2B", "+"},
    {"%e9", "\xe9"},    {"%2541", "%41"},     {"%%41", "%%41"},   {"", ""},
    {"100%", "100%"},   {"%41%", "A%"},       {"%41%4", "A%4"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(larch::net_utils::url_decode(c.text), c.decoded) << c.text;
}

TEST(url_decode, undoes_url_encode)
{
  // The fixed seed gives the same 200 strings in each run. They are 0 to 39 bytes long and may
  // hold zero bytes.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 200; ++round)
  {
    std::string text(rng() % 40, '\0');
    for (char &c : text)
      c = char(rng() & 0xff);
    EXPECT_EQ(larch::net_utils::url_decode(larch::net_utils::url_encode(text)), text) << "seed 20261215 round " << round;
    EXPECT_EQ(larch::net_utils::url_decode(larch::net_utils::url_encode_all(text)), text) << "seed 20261215 round " << round;
  }
}

TEST(url_escape_helpers, hex_pairs)
{
  EXPECT_EQ(larch::net_utils::byte_to_hex_pair(0), "00");
  EXPECT_EQ(larch::net_utils::byte_to_hex_pair(10), "0A");
  EXPECT_EQ(larch::net_utils::byte_to_hex_pair(255), "FF");
  EXPECT_EQ(larch::net_utils::url_escape_byte(0x7e), "%7E");
  EXPECT_EQ(larch::net_utils::url_unescape_pair("7e"), "~");
  EXPECT_EQ(larch::net_utils::url_unescape_pair("g1"), "%g1");
}
}  // namespace abstract_http_client_test
}
