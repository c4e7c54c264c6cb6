#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/util.h"
#include "log_records.h"

namespace
{
namespace util_text_test
{
TEST(human_readable, timestamps)
{
  EXPECT_EQ(tools::get_human_readable_timestamp(0), "<unknown>");
  EXPECT_EQ(tools::get_human_readable_timestamp(1234567889), "<unknown>");
  EXPECT_EQ(tools::get_human_readable_timestamp(1234567890), "2009-02-13 23:31:30");
  EXPECT_EQ(tools::get_human_readable_timestamp(1700000000), "2023-11-14 22:13:20");
}

TEST(human_readable, timespans)
{
  struct case_t
  {
    std::uint64_t seconds;
    const char *text;
  };
  const case_t cases[] = {
    {0, "0 seconds"},
    {59, "59 seconds"},
    {60, "1.0 minutes"},
    {90, "1.5 minutes"},
    {3599, "60.0 minutes"},
    {3600, "1.0 hours"},
    {86400, "1.0 days"},
    {2635200, "1.0 months"},
    // The month and year bounds are met in single precision, where
    // 31557599 is 31557600; 31557598 is exact there.
    {31557598, "12.0 months"},
    {31557599, "1.0 years"},
    {31557600, "1.0 years"},
    {3155760000ull, "100.0 years"},
    {3155760127ull, "100.0 years"},
    {3155760128ull, "a long time"},
    {std::numeric_limits<std::uint64_t>::max(), "a long time"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(tools::get_human_readable_timespan(c.seconds), c.text) << c.seconds;
}

TEST(human_readable, bytes)
{
  struct case_t
  {
    std::uint64_t bytes;
    const char *text;
  };
  const case_t cases[] = {
    {0, "0 B"},
    {1023, "1023 B"},
    {1024, "1.00 kB"},
    {1536, "1.50 kB"},
    {1048576, "1.00 MB"},
    {1073741824ull, "1.00 GB"},
    {1099511627776ull, "1.00 TB"},
    {1125899906842624ull, "1024.00 TB"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(tools::get_human_readable_bytes(c.bytes), c.text) << c.bytes;
}

TEST(string_width, prefixes_count_one_column_per_character)
{
  struct case_t
  {
    std::string text;
    std::size_t columns;
    std::string prefix;
    std::size_t width;
  };
  const case_t cases[] = {
    {"abcdef", 3, "abc", 3},
    {"abc", 3, "abc", 3},
    {"", 5, "", 0},
    {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t", 2},
    {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80", 1},
    {"\xe4\xb8\xad\xe6\x96\x87", 9, "\xe4\xb8\xad\xe6\x96\x87", 2},
  };
  for (const case_t &c : cases)
  {
    const auto r = tools::get_string_prefix_by_width(c.text, c.columns);
    EXPECT_EQ(r.first, c.prefix) << c.text;
    EXPECT_EQ(r.second, c.width) << c.text;
  }
  EXPECT_EQ(tools::get_string_width("\xc3\xa9\xc3\xa9"), 2u);
}

TEST(string_width, invalid_utf8_comes_back_whole)
{
  common_test::log_records records("util:ERROR", {"util"});
  for (const std::string &bad : {std::string("ab\x80"), std::string("x\xc3"), std::string("\xf8zz")})
  {
    const auto r = tools::get_string_prefix_by_width(bad, 10);
    EXPECT_EQ(r.first, bad);
    EXPECT_EQ(r.second, bad.size());
    EXPECT_EQ(records.messages("util"), std::vector<std::string>{"Invalid UTF-8"});
  }
}

TEST(split_by_width, wraps_words_and_cuts_long_ones)
{
  typedef std::vector<std::pair<std::string, std::size_t>> lines_t;
  const std::string w100(100, 'a'), w20a(20, 'b'), w20b(20, 'c'), w30(30, 'd');
  EXPECT_EQ(tools::split_line_by_width(w100, 45),
            (lines_t{{std::string(45, 'a'), 45}, {std::string(45, 'a'), 45}, {std::string(10, 'a'), 10}}));
  EXPECT_EQ(tools::split_line_by_width(w20a + " " + w20b, 45), (lines_t{{w20a + " " + w20b, 41}}));
  EXPECT_EQ(tools::split_line_by_width(w30 + "  " + w20a, 45), (lines_t{{w30, 30}, {w20a, 20}}));
  EXPECT_EQ(tools::split_line_by_width("ab", 0), (lines_t{{"a", 1}, {"b", 1}}));

  EXPECT_EQ(tools::split_string_by_width("one\n\ntwo", 45), (lines_t{{"one", 3}, {"two", 3}}));
  EXPECT_EQ(tools::split_string_by_width("one\n", 45), (lines_t{{"one", 3}, {"", 0}}));
  EXPECT_EQ(tools::split_string_by_width("", 45), (lines_t{{"", 0}}));
}

TEST(compare_versions, field_by_field)
{
  struct case_t
  {
    const char *a, *b;
    int result;
  };
  const case_t cases[] = {
    {"1.5.4", "1.5.10", -6}, {"1.2", "1.2.0", -1}, {"1.2.0", "1.2", 1}, {"1.2", "1.2", 0},
    {"1-2", "1.2", 0}, {"0.18.5.4", "0.18.5.3", 1}, {"1..2", "1.0.2", 0},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(tools::compare_versions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(parse_subaddress_lookahead, accepts_two_plain_numbers)
{
  struct case_t
  {
    const char *text;
    bool ok;
    std::uint32_t major, minor;
  };
  const case_t cases[] = {
    {"50:200", true, 50, 200}, {"5:4294967295", true, 5, 4294967295u}, {"0:0", true, 0, 0},
    {":200", false, 0, 0}, {"50:", false, 0, 0}, {"50", false, 0, 0}, {"1:2:3", false, 0, 0},
    {"+1:2", false, 0, 0}, {"1:4294967296", false, 0, 0}, {" 1:2", false, 0, 0}, {"1:-2", false, 0, 0},
  };
  for (const case_t &c : cases)
  {
    const auto r = tools::parse_subaddress_lookahead(c.text);
    ASSERT_EQ(bool(r), c.ok) << c.text;
    if (r)
    {
      EXPECT_EQ(r->first, c.major);
      EXPECT_EQ(r->second, c.minor);
    }
  }
}

TEST(glob_to_regex, translates_wildcards_and_escapes)
{
  struct case_t
  {
    const char *glob, *regex;
  };
  const case_t cases[] = {
    {"*", ".*"}, {"?", "."}, {"*.keys", ".*.keys"}, {"\\*", "\\*"}, {"\\\\*", "\\\\.*"}, {"a\\?b?", "a\\?b."},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(tools::glob_to_regex(c.glob), c.regex) << c.glob;
}

TEST(cumulative_block_sync_weight, walks_the_table)
{
  EXPECT_EQ(tools::cumulative_block_sync_weight(0, 0, 10000), 4420000u);
  EXPECT_EQ(tools::cumulative_block_sync_weight(0, 9999, 2), 442u + 1211u);
  EXPECT_EQ(tools::cumulative_block_sync_weight(0, 0, 0), 0u);
  EXPECT_EQ(tools::cumulative_block_sync_weight(0, 2410000, 7), 7u * 50616);
  EXPECT_EQ(tools::cumulative_block_sync_weight(0, 1360000, 1), 251584u);
  // The last table entry and the blocks beyond it weigh the same.
  EXPECT_EQ(tools::cumulative_block_sync_weight(0, 2409999, 3), 3u * 50616);
  EXPECT_EQ(tools::cumulative_block_sync_weight(1, 0, 12345), 12345u);
  EXPECT_EQ(tools::cumulative_block_sync_weight(2, 5, 3), 3u);
}
}  // namespace util_text_test
}
