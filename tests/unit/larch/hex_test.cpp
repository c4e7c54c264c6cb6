/*
 * Checks larch's hexadecimal encoders and its strict and lenient decoders with tables of cases,
 * then compares random input with libsodium. The helpers bytes() and text() wrap a string as the
 * span that encoders and decoders take. The strict decoders report bad input as false, while the
 * lenient one throws, and its exception type tells a wrong digit count from a wrong character.
 * Several tests preset their output, so that the tables can also pin what is left behind after a
 * failure.
 */
#include "hex.h"

#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

namespace
{
namespace hex_test
{
namespace
{
  // The span points into the string and owns nothing. A temporary argument is fine only because it
  // lives until the end of the full expression that makes the call.
  larch::span<const std::uint8_t> bytes(const std::string &s) { return larch::strspan<std::uint8_t>(s); }
  larch::span<const char> text(const std::string &s) { return {s.data(), s.size()}; }

  std::string sodium_hex(const std::string &raw)
  {
    // libsodium writes two digits per byte and a closing zero byte, so 3 raw bytes need room for 7
    // characters; the last one is dropped again below.
    std::string hex(raw.size() * 2 + 1, '\0');
    sodium_bin2hex(&hex[0], hex.size(), reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
    hex.pop_back();
    return hex;
  }
}

TEST(hex, encoders_write_lower_case_pairs)
{
  struct case_t
  {
    std::string raw;
    std::string hex;
  };
  // Raw values with a zero byte are built with a length, or they would be cut at that byte.
  const case_t cases[] = {
    {"", ""},
    {std::string("\x00\xab\xff", 3), "00abff"},
    {"\x01\x23\x45\x67\x89\xab\xcd\xef", "0123456789abcdef"},
    {std::string(1, '\0'), "00"},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.hex, larch::to_hex::string(bytes(c.raw)));
    const larch::wipeable_string w = larch::to_hex::wipeable(bytes(c.raw));
    EXPECT_EQ(c.hex, std::string(w.data(), w.size()));
    EXPECT_EQ(c.hex.size(), w.capacity()) << "sized once, before it is filled";

    // One guard character on each side shows a write outside the digits, including a closing zero:
    // "00abff" must fill positions 1 to 6 of 8 and leave 0 and 7 as '#'.
    std::string buffer(c.hex.size() + 2, '#');
    larch::to_hex::buffer(&buffer[1], bytes(c.raw));
    EXPECT_EQ("#" + c.hex + "#", buffer);

    std::ostringstream raw_out, framed;
    larch::to_hex::raw(raw_out, bytes(c.raw));
    EXPECT_EQ(c.hex, raw_out.str());
    // The same stream has to come back, so that calls can be chained.
    EXPECT_EQ(&framed, &larch::to_hex::formatted(framed, bytes(c.raw)));
    EXPECT_EQ("<" + c.hex + ">", framed.str());
  }
}

TEST(hex, raw_writes_nothing_to_a_stream_without_a_buffer)
{
  // A stream built on a null buffer starts with badbit set, so the state to preserve is already a
  // bad one.
  std::ostream sink(nullptr);
  const std::ios::iostate before = sink.rdstate();
  larch::to_hex::raw(sink, bytes("\x12\x34"));
  EXPECT_EQ(before, sink.rdstate());
}

TEST(hex, strict_decoding_refuses_odd_lengths_and_non_hex)
{
  struct case_t
  {
    std::string hex;
    bool ok;
    std::string raw;      // the whole result on success
    std::size_t out_size; // what to_string leaves in its output either way
  };
  // The output size is half the input length rounded down, even on failure: "0A1" leaves 1 byte
  // and "0a 1" leaves 2, as the space counts like any other character.
  const case_t cases[] = {
    {"0A1b", true, "\x0a\x1b", 2},
    {"", true, "", 0},
    {"ffFF00", true, std::string("\xff\xff\x00", 3), 3},
    {"0A1", false, "", 1},
    {"0g", false, "", 1},
    {"g0", false, "", 1},
    {"0a 1", false, "", 2},
    {std::string("0\0", 2), false, "", 1},
    {"\xff\xff", false, "", 1},
  };
  for (const case_t &c : cases)
  {
    // Eight characters, longer than any result in the table, so a decoder that failed to resize
    // its output would be noticed.
    std::string out = "previous";
    EXPECT_EQ(c.ok, larch::from_hex::to_string(out, text(c.hex))) << c.hex;
    EXPECT_EQ(c.out_size, out.size()) << c.hex;
    if (c.ok)
    {
      EXPECT_EQ(c.raw, out) << c.hex;
    }
  }
  // The bytes before a fault stay decoded.
  std::string partial;
  EXPECT_FALSE(larch::from_hex::to_string(partial, text("abcdzz")));
  EXPECT_EQ("\xab\xcd", partial.substr(0, 2));
}

TEST(hex, to_buffer_needs_exactly_twice_the_buffer_size)
{
  const std::string hex64(64, 'a');
  struct case_t
  {
    std::string hex;
    bool ok;
  };
  // Half the length, rounded down, is compared with 32: 63 and 62 characters give 31 and stop
  // there, while 65 gives 32 and gets through to the odd-length test.
  const case_t cases[] = {
    {hex64, true},
    {hex64.substr(0, 63), false},
    {hex64 + "a", false}, // passes the size test, fails as odd
    {hex64.substr(0, 62), false},
    {hex64.substr(0, 62) + "ag", false},
  };
  for (const case_t &c : cases)
  {
    std::uint8_t out[32];
    std::fill(std::begin(out), std::end(out), 0x11);
    EXPECT_EQ(c.ok, larch::from_hex::to_buffer(out, text(c.hex))) << c.hex.size();
    if (c.ok)
    {
      EXPECT_EQ(std::vector<std::uint8_t>(32, 0xaa), std::vector<std::uint8_t>(out, out + 32));
    }
    else if (c.hex.size() / 2 != 32)
    {
      // The 65-character and "ag" cases are left out of this check, because they pass the size
      // test and bytes may be written before the fault is found.
      EXPECT_EQ(std::vector<std::uint8_t>(32, 0x11), std::vector<std::uint8_t>(out, out + 32))
        << "nothing is written when the length is wrong";
    }
  }
}

TEST(hex, lenient_decoding_skips_separators_between_bytes_only)
{
  struct case_t
  {
    std::string hex;
    std::vector<std::uint8_t> raw;
    const char *error; // what() of the expected exception, or null
  };
  // Separators are left out of the count, and an odd count is a length error: "a bc" counts 3.
  // With an even count, a separator inside a pair or a non-digit is a range error: "a:b" counts 2
  // but splits its pair. '-' is no separator, so "a-b" counts 3 and "a-bc" counts 4.
  const case_t cases[] = {
    {"AB:cd ef", {0xab, 0xcd, 0xef}, nullptr},
    {"", {}, nullptr},
    {" :\t\n", {}, nullptr},
    {"01:23:45:67", {0x01, 0x23, 0x45, 0x67}, nullptr},
    {" ab\tcd:\nef ", {0xab, 0xcd, 0xef}, nullptr},
    {"a:b", {}, "Invalid hexadecimal input"},
    {"A:BCD", {}, "Invalid hexadecimal input"},
    {"a b", {}, "Invalid hexadecimal input"},
    {"0:1:2:3", {}, "Invalid hexadecimal input"},
    {"ABC", {}, "Invalid hexadecimal input length"},
    {"a bc", {}, "Invalid hexadecimal input length"},
    {"a:b:c", {}, "Invalid hexadecimal input length"},
    {"zz", {}, "Invalid hexadecimal input"},
    {"a:z", {}, "Invalid hexadecimal input"},
    {"a-b", {}, "Invalid hexadecimal input length"},
    {"a-bc", {}, "Invalid hexadecimal input"},
  };
  for (const case_t &c : cases)
  {
    if (!c.error)
    {
      EXPECT_EQ(c.raw, larch::from_hex::to_vector_lenient(text(c.hex))) << c.hex;
      continue;
    }
    try
    {
      larch::from_hex::to_vector_lenient(text(c.hex));
      ADD_FAILURE() << c.hex << " passed";
    }
    catch (const std::length_error &e)
    {
      // The message and the exception type are checked together, so the right text thrown as the
      // wrong type still fails.
      EXPECT_STREQ(c.error, e.what()) << c.hex;
      EXPECT_STREQ("Invalid hexadecimal input length", c.error) << "a length error for " << c.hex;
    }
    catch (const std::range_error &e)
    {
      EXPECT_STREQ(c.error, e.what()) << c.hex;
      EXPECT_STREQ("Invalid hexadecimal input", c.error) << "a range error for " << c.hex;
    }
  }
}

TEST(hex, round_trips_agree_with_libsodium)
{
  const std::uint32_t seed = 20261215;
  // The output of mt19937 for a given seed is fixed by the C++ standard, so the seed and round in
  // a failure message are enough to repeat it.
  std::mt19937 random(seed);
  for (int round = 0; round < 300; ++round)
  {
    // Lengths run from 0 to 79, so empty input is part of the range.
    std::string raw(random() % 80, '\0');
    for (char &c : raw)
      c = static_cast<char>(random());
    const std::string hex = larch::to_hex::string(bytes(raw));
    ASSERT_EQ(sodium_hex(raw), hex) << "seed " << seed << " round " << round;

    // The encoder writes lower case, so the digits are raised to cover the decoder's upper-case
    // half as well.
    std::string upper = hex;
    for (char &c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string back;
    ASSERT_TRUE(larch::from_hex::to_string(back, text(upper))) << "seed " << seed << " round " << round;
    ASSERT_EQ(raw, back) << "seed " << seed << " round " << round;
  }
}
}  // namespace hex_test
}
