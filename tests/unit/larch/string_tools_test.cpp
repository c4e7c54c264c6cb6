/*
 * Pins down the behaviour of larch's text helpers: number and address parsing, trimming and
 * padding, file extensions, the running program's path, and conversion between UTF-8 and UTF-16.
 * Most tests loop over a table of inputs and expected results, including what an output argument
 * holds after a failed call. The UTF converters are also compared with two plain reference
 * encoders on seeded random text. The module tests depend on the name of the test binary, and one
 * of them changes process-wide state and puts it back.
 */
#include "string_tools.h"

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace st = larch::string_tools;

namespace
{
namespace string_tools_test
{
TEST(string_tools, number_parser_takes_digits_only)
{
  struct case_t
  {
    std::string text;
    bool ok16, ok32, ok64;
    std::uint64_t value;
  };
  // The limits of each width are tried on both sides: 65535 fits 16 bits and 65536 does not, and
  // likewise for 32 and 64 bits. Signs, blanks, separators and an embedded NUL are refused rather
  // than skipped, while leading zeros are accepted and stay decimal.
  const case_t cases[] = {
    {"0", true, true, true, 0},
    {"007", true, true, true, 7},
    {"65535", true, true, true, 65535},
    {"65536", false, true, true, 65536},
    {"4294967295", false, true, true, 4294967295u},
    {"4294967296", false, false, true, 4294967296u},
    {"18446744073709551615", false, false, true, 18446744073709551615u},
    {"18446744073709551616", false, false, false, 0},
    {"99999999999999999999999", false, false, false, 0},
    {"", false, false, false, 0},
    {"+5", false, false, false, 0},
    {"-0", false, false, false, 0},
    {"1 2", false, false, false, 0},
    {" 12", false, false, false, 0},
    {"12 ", false, false, false, 0},
    {"1,000", false, false, false, 0},
    {"0x10", false, false, false, 0},
    {"1e3", false, false, false, 0},
    {std::string("1\0", 2), false, false, false, 0},
  };
  for (const case_t &c : cases)
  {
    // The three start values differ from each other and from the values in the table, so an output
    // that was left alone cannot be mistaken for a parsed one.
    std::uint16_t v16 = 11;
    std::uint32_t v32 = 22;
    std::uint64_t v64 = 33;
    EXPECT_EQ(c.ok16, st::get_xtype_from_string(v16, c.text)) << '"' << c.text << '"';
    EXPECT_EQ(c.ok32, st::get_xtype_from_string(v32, c.text)) << '"' << c.text << '"';
    EXPECT_EQ(c.ok64, st::get_xtype_from_string(v64, c.text)) << '"' << c.text << '"';
    // A failed parse leaves the output as it was.
    EXPECT_EQ(c.ok16 ? c.value : 11u, v16) << c.text;
    EXPECT_EQ(c.ok32 ? c.value : 22u, v32) << c.text;
    EXPECT_EQ(c.ok64 ? c.value : 33u, v64) << c.text;
  }
  unsigned long long wide = 0;
  EXPECT_TRUE(st::get_xtype_from_string(wide, "123"));
  EXPECT_EQ(123u, wide);
}

TEST(string_tools, ip_and_port_parsing)
{
  struct case_t
  {
    std::string text;
    bool ok;
    std::string address; // dotted form of the parsed address, when ok
    std::uint16_t port;  // the port afterwards (untouched stays 9)
  };
  const case_t cases[] = {
    {"10.0.0.1:18080", true, "10.0.0.1", 18080},
    {"10.0.0.1", true, "10.0.0.1", 0},
    {"10.0.0.1:", false, "", 9},
    {"10.0.0.1:70000", false, "", 9},
    {"10.0.0.1:-1", false, "", 9},
    {"10.0.0.1:80:81", false, "", 9},
    {"nonsense:80", false, "", 9},
    {"255.255.255.255", false, "", 0},
    {"127.0.0.1:65535", true, "127.0.0.1", 65535},
  };
  for (const case_t &c : cases)
  {
    std::uint32_t address = 5;
    std::uint16_t port = 9;
    EXPECT_EQ(c.ok, st::parse_ip_port(address, port, c.text)) << c.text;
    EXPECT_EQ(c.port, port) << c.text;
    if (c.ok)
    {
      EXPECT_EQ(c.address, st::get_ip_string_from_int32(address)) << c.text;
    }
  }
}

TEST(string_tools, ip_addresses_are_in_network_byte_order)
{
  std::uint32_t address = 0;
  ASSERT_TRUE(st::get_ip_int32_from_string(address, "1.2.3.4"));
  // Reading the bytes in memory order makes the check independent of the host: the first octet has
  // the lowest address. On a little-endian machine the integer itself is 0x04030201.
  const auto *octets = reinterpret_cast<const unsigned char *>(&address);
  EXPECT_EQ(1, octets[0]);
  EXPECT_EQ(4, octets[3]);
  EXPECT_EQ("1.2.3.4", st::get_ip_string_from_int32(address));
  // The broadcast address is refused, yet the output becomes all ones, so a false result here does
  // not mean that the output was left alone.
  EXPECT_FALSE(st::get_ip_int32_from_string(address, "255.255.255.255"));
  EXPECT_EQ(0xffffffffu, address);
  EXPECT_FALSE(st::get_ip_int32_from_string(address, "1.2.3.4.5"));
  EXPECT_EQ("0.0.0.0", st::get_ip_string_from_int32(0));
}

TEST(string_tools, small_text_helpers)
{
  EXPECT_TRUE(st::validate_hex(64, std::string(64, 'F')));
  EXPECT_TRUE(st::validate_hex(4, "0aB9"));
  EXPECT_FALSE(st::validate_hex(64, std::string(63, 'a')));
  EXPECT_FALSE(st::validate_hex(64, std::string(65, 'a')));
  EXPECT_FALSE(st::validate_hex(1, "g"));
  EXPECT_TRUE(st::validate_hex(0, ""));

  // The result is true when the texts differ and false when they match apart from case, so a
  // caller that looks for equality must negate it.
  EXPECT_FALSE(st::compare_no_case("Content-Length", "content-length"));
  EXPECT_TRUE(st::compare_no_case("abc", "abcd"));
  EXPECT_TRUE(st::compare_no_case("abc", "abd"));
  EXPECT_FALSE(st::compare_no_case("", ""));

  struct trim_case
  {
    std::string text, trimmed;
  };
  const trim_case trims[] = {{" \tabc\t ", "abc"}, {"", ""}, {" \r\n\v\f", ""}, {"a b", "a b"}, {"\nx", "x"}};
  for (const trim_case &c : trims)
  {
    std::string text = c.text;
    // trim works in place and returns its own argument, not a copy.
    EXPECT_EQ(&text, &st::trim(text));
    EXPECT_EQ(c.trimmed, text) << '"' << c.text << '"';
  }

  EXPECT_EQ("ab   ", st::pad_to_width("ab", 5));
  // The last argument puts the padding on the left. A text already wider than the width comes back
  // whole, as "abcdef" does below.
  EXPECT_EQ("000ab", st::pad_to_width("ab", 5, '0', true));
  EXPECT_EQ("abcdef", st::pad_to_width("abcdef", 3));

  // INT64_MIN has no positive counterpart in 64 bits, so a conversion that negates first would
  // overflow on it.
  EXPECT_EQ("-9223372036854775808", st::int64_to_string(INT64_MIN));
  EXPECT_EQ("9223372036854775807", st::int64_to_string(INT64_MAX));
  EXPECT_EQ("0", st::int64_to_string(0));
  EXPECT_EQ("-1", st::int64_to_string(-1));

  EXPECT_EQ("0", st::uint32_to_hex_string(0));
  EXPECT_EQ("ff", st::uint32_to_hex_string(255));
  EXPECT_EQ("deadbeef", st::uint32_to_hex_string(0xdeadbeef));
}

TEST(string_tools, extensions_of_the_last_path_component)
{
  struct case_t
  {
    std::string path, extension, stripped;
  };
  // Only the last path component counts, so the dot in "dir.d/noext" is ignored. A leading dot
  // does start an extension, as in ".bashrc", but "." and ".." have none. "name." has an empty
  // extension and still loses its dot, so an empty extension does not imply an unchanged path.
  const case_t cases[] = {
    {"wallet.keys", "keys", "wallet"},
    {"archive.tar.gz", "gz", "archive.tar"},
    {"noext", "", "noext"},
    {"dir.d/noext", "", "dir.d/noext"},
    {"dir/wallet.keys", "keys", "dir/wallet"},
    {"/home/u/.bashrc", "bashrc", "/home/u/"},
    {"dir/", "", "dir/"},
    {".", "", "."},
    {"a/..", "", "a/.."},
    {"name.", "", "name"},
    {"", "", ""},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.extension, st::extension_of(c.path)) << c.path;
    EXPECT_EQ(c.stripped, st::strip_extension(c.path)) << c.path;
  }
}

TEST(string_tools, module_name_and_folder_come_from_the_running_program)
{
  const std::string path = st::current_module_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ('/', path[0]);
  // The name expected below is that of the test binary, not the argument given here. Renaming the
  // binary breaks this test and the next one.
  st::init_module_name_and_folder("ignored");
  EXPECT_EQ("unit_larch", st::current_module_name());
  EXPECT_EQ(path, st::current_module_folder() + "/" + st::current_module_name());
}

TEST(string_tools, program_folder_holds_the_running_program_whatever_start_up_recorded)
{
  const std::string path = st::current_module_path();
  const std::string folder = st::program_folder();
  EXPECT_EQ(path, folder + "/unit_larch");
  // current_module_folder() hands out a reference to state shared by the whole process. The old
  // value is put back at the end because later tests in the same run would otherwise see
  // "/elsewhere".
  const std::string saved = st::current_module_folder();
  st::current_module_folder() = "/elsewhere";
  EXPECT_EQ(folder, st::program_folder());
  st::current_module_folder() = saved;
}

namespace
{
  // Text is built from numeric code units because wchar_t has 32 bits on Linux, where a wide
  // literal would hold U+1F600 as one element instead of the surrogate pair these tests expect.
  std::wstring units(std::initializer_list<unsigned> list)
  {
    std::wstring w;
    for (unsigned u : list)
      w.push_back(static_cast<wchar_t>(u));
    return w;
  }
}

TEST(string_tools, utf8_and_utf16_convert_with_replacement_of_bad_input)
{
  struct case_t
  {
    std::string utf8;
    std::wstring utf16;
    bool round_trips;
  };
  // A cut-off but valid start such as e2 82 counts as one bad sequence. In ed a0 80 the second
  // byte cannot follow the first, so the three bytes are replaced one by one.
  const case_t cases[] = {
    {"", units({}), true},
    {"abc", units({'a', 'b', 'c'}), true},
    {"\xc3\xa9", units({0xe9}), true},
    {"\xe2\x82\xac", units({0x20ac}), true},
    {"\xf0\x9f\x98\x80", units({0xd83d, 0xde00}), true},
    {"\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff}), true},
    {"\xef\xbf\xbf", units({0xffff}), true},
    {std::string("a\0b", 3), units({'a', 0, 'b'}), true},
    // Ill-formed UTF-8: each bad sequence becomes one U+FFFD.
    {"\xff", units({0xfffd}), false},
    {"a\x80z", units({'a', 0xfffd, 'z'}), false},
    {"\xc0\xaf", units({0xfffd, 0xfffd}), false},         // overlong '/'
    {"\xed\xa0\x80", units({0xfffd, 0xfffd, 0xfffd}), false}, // a surrogate
    {"\xf4\x90\x80\x80", units({0xfffd, 0xfffd, 0xfffd, 0xfffd}), false}, // above U+10FFFF
    {"\xe2\x82", units({0xfffd}), false},                 // cut short
    {"\xe2\x82z", units({0xfffd, 'z'}), false},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(c.utf16, st::utf8_to_utf16(c.utf8)) << c.utf8;
    // Replaced input cannot come back: U+FFFD encodes as ef bf bd, whatever the bad bytes were.
    if (c.round_trips)
    {
      EXPECT_EQ(c.utf8, st::utf16_to_utf8(c.utf16)) << c.utf8;
    }
  }

  struct back_case
  {
    std::wstring utf16;
    std::string utf8;
  };
  const back_case backs[] = {
    {units({0xd83d}), "\xef\xbf\xbd"},                  // lone high surrogate
    {units({0xde00, 'x'}), "\xef\xbf\xbdx"},            // lone low surrogate
    {units({0xd83d, 'x'}), "\xef\xbf\xbdx"},
    {units({0xdc00, 0xd800}), "\xef\xbf\xbd\xef\xbf\xbd"}, // pair in the wrong order
  };
  for (const back_case &c : backs)
    EXPECT_EQ(c.utf8, st::utf16_to_utf8(c.utf16));
}

namespace
{
  // A second, plain encoder to cross-check random code points against.
  void reference_utf8(std::string &out, char32_t cp)
  {
    // Shifts bind tighter than & and |, so the expressions need no more brackets. U+20AC takes the
    // third branch: 0xe0 | 0x2 is e2, 0x80 | 0x02 is 82 and 0x80 | 0x2c is ac.
    if (cp < 0x80)
      out += static_cast<char>(cp);
    else if (cp < 0x800)
      out += {static_cast<char>(0xc0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3f))};
    else if (cp < 0x10000)
      out += {static_cast<char>(0xe0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3f)),
              static_cast<char>(0x80 | (cp & 0x3f))};
    else
      out += {static_cast<char>(0xf0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3f)),
              static_cast<char>(0x80 | (cp >> 6 & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
  }

  void reference_utf16(std::wstring &out, char32_t cp)
  {
    // Above U+FFFF the offset from 0x10000 has 20 bits, split into two halves of ten. For U+1F600
    // the offset is 0xf600, which gives 0xd800 + 0x3d = d83d and 0xdc00 + 0x200 = de00.
    if (cp < 0x10000)
      out += static_cast<wchar_t>(cp);
    else
      out += {static_cast<wchar_t>(0xd800 + ((cp - 0x10000) >> 10)), static_cast<wchar_t>(0xdc00 + ((cp - 0x10000) & 0x3ff))};
  }
}

TEST(string_tools, utf_conversions_agree_with_a_reference_on_random_text)
{
  const std::uint32_t seed = 16;
  std::mt19937 random(seed);
  for (int round = 0; round < 200; ++round)
  {
    std::string utf8;
    std::wstring utf16;
    const int length = random() % 40;
    for (int i = 0; i < length; ++i)
    {
      // Surrogates are drawn again because they are not characters: the converters would replace
      // them and the comparison would fail. About 94% of the remaining values lie above U+FFFF, so
      // the shorter forms turn up less often here.
      char32_t cp;
      do
        cp = random() % 0x110000;
      while (cp >= 0xd800 && cp <= 0xdfff);
      reference_utf8(utf8, cp);
      reference_utf16(utf16, cp);
    }
    ASSERT_EQ(utf16, st::utf8_to_utf16(utf8)) << "seed " << seed << " round " << round;
    ASSERT_EQ(utf8, st::utf16_to_utf8(utf16)) << "seed " << seed << " round " << round;
  }
}
}  // namespace string_tools_test
}
