/*
 * Pins the JSON form of portable_storage in both directions: the exact bytes the writer produces,
 * the types the reader stores and the messages it logs when it refuses a text. Trees built by hand
 * go through dump or dump_one and are compared with literal text, while literal text goes through
 * load_from_json and is compared as entries, as array indexes or as a second dump. The fixture
 * selects the process-wide locale before a test body runs, and the bodies themselves know nothing
 * of it. The last two tests replace literals with random data from fixed seeds, one checking round
 * trips and the other using the standard streams as a reference.
 */
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage_test_util.h"
#include "storages/parserse_base_utils.h"
#include "storages/portable_storage.h"
#include "test_paths.h"

namespace
{
namespace json_format_test
{
using namespace larch::serialization;
using storage_test::records;

// Present only in sanitizer builds.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace
{
  // The C library's newlocale keeps 47 bytes of the LOCPATH list for good;
  // that is not ours to report.
  std::locale load_locale(const std::string& name)
  {
    // A weak function that no linked library defines has a null address, so both hooks must be
    // tested before they are called.
    if (__lsan_disable)
      __lsan_disable();
    // A destructor does the re-enabling because std::locale throws on an unknown name, and leak
    // tracking must come back on that path too. On success the returned locale is built before the
    // guard is destroyed, so its allocations still fall in the untracked stretch.
    struct reenable
    {
      ~reenable()
      {
        if (__lsan_enable)
          __lsan_enable();
      }
    } guard;
    return std::locale(name);
  }

  // A failed dump marks the test as failed but does not stop it; the caller still gets whatever
  // text was written.
  std::string dump(portable_storage& ps, bool newlines = true)
  {
    std::string out;
    EXPECT_TRUE(ps.dump_as_json(out, 0, newlines));
    return out;
  }

  // A tree with one value of each kind the writer formats, an empty section and
  // an empty array element among them.
  void fill_example(portable_storage& ps)
  {
    ps.set_value("amount", std::uint64_t(1500), nullptr);
    ps.open_section("empty", nullptr, true);
    ps.set_value("fee", 0.25, nullptr);
    section* child = nullptr;
    harray items = ps.insert_first_section("items", child, nullptr);
    ps.set_value("k", std::string("v"), child);
    // The second element is left without values on purpose, to show how an empty section looks
    // inside an array.
    ps.insert_next_section(items, child);
    // This array is built directly through its variant alternative, not with insert_first_value.
    // It is not the alternative the reader picks for whole numbers, which is index 1, so only its
    // text survives a reload, not its type.
    storage_entry list{array_entry(std::in_place_index<4>)};
    std::get<4>(std::get<array_entry>(list).as_variant()).m_items = {1, 255};
    ps.set_value("list", std::move(list), nullptr);
    ps.set_value("ok", true, nullptr);
    ps.set_value("path", std::string("a/b\"c"), nullptr);
    ps.set_value("x", storage_entry(std::int32_t(-7)), ps.open_section("sub", nullptr, true));
  }

  // Each level indents by two spaces, lines end in CR LF, and neighbouring sections of an array
  // share a line as "},{". Arrays of plain values stay on one line, and the slash in a string is
  // escaped as well as the quote.
  const char* const example_text =
    "{\r\n"
    "  \"amount\": 1500,\r\n"
    "  \"empty\": {\r\n"
    "  },\r\n"
    "  \"fee\": 0.25,\r\n"
    "  \"items\": [{\r\n"
    "    \"k\": \"v\"\r\n"
    "  },{\r\n"
    "  }],\r\n"
    "  \"list\": [1,255],\r\n"
    "  \"ok\": true,\r\n"
    "  \"path\": \"a\\/b\\\"c\",\r\n"
    "  \"sub\": {\r\n"
    "    \"x\": -7\r\n"
    "  }\r\n"
    "}";

  // Without newlines only the CR LF pairs go and the indentation stays, which is why four spaces
  // stand before "x" and two before the names at the top level.
  const char* const example_line =
    "{  \"amount\": 1500,  \"empty\": {  },  \"fee\": 0.25,  \"items\": [{    \"k\": \"v\"  },{  }],  \"list\": "
    "[1,255],  \"ok\": true,  \"path\": \"a\\/b\\\"c\",  \"sub\": {    \"x\": -7  }}";

  std::string dump_one(const storage_entry& value)
  {
    // The prefix is 8 characters and the closing brace 1, hence the 8 and the 9 below. For 0.5 the
    // dump has 12 characters, and substr(8, 3) gives "0.5". This holds only for the one-line
    // layout and the one-letter name.
    portable_storage ps;
    ps.set_value("v", storage_entry(value), nullptr);
    std::string out = dump(ps, false);
    // "{  \"v\": " ... "}"
    return out.substr(8, out.size() - 9);
  }

  // Every known answer of the JSON form, in both directions. Run once as the
  // process starts and once more under a decimal-comma locale.
  void check_known_answers()
  {
    {
      portable_storage ps;
      fill_example(ps);
      EXPECT_EQ(example_text, dump(ps));
      EXPECT_EQ(example_line, dump(ps, false));
    }

    struct number_case_t
    {
      storage_entry value;
      const char* text;
    };
    // Doubles are written with six significant digits, so 1234567.0 becomes 1.23457e+06 while the
    // integer 1234567 keeps all its digits. A whole double loses its point, as 100.0 gives "100",
    // and would be read back as an integer. Infinity and NaN have no JSON number and become null.
    const number_case_t numbers[] = {
      {0.5, "0.5"},
      {100.0, "100"},
      {123456.0, "123456"},
      {1234567.0, "1.23457e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.00001234, "1.234e-05"},
      {3.14159265, "3.14159"},
      {2.0 / 3.0, "0.666667"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::uint64_t(18446744073709551615ull), "18446744073709551615"},
      {std::int64_t(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {std::uint8_t(255), "255"},
      {std::int8_t(-128), "-128"},
      {std::uint32_t(1234567), "1234567"},
    };
    for (const auto& c : numbers)
      EXPECT_EQ(c.text, dump_one(c.value));

    struct read_case_t
    {
      const char* text;
      storage_entry expected;
    };
    // The text alone decides the type: a point or an exponent gives a double, a leading minus a
    // signed integer, anything else an unsigned one. In "1.5.5" the conversion stops at the second
    // point and the rest of the token is dropped without an error.
    const read_case_t reads[] = {
      {"{\"v\": 0.25}", 0.25},
      {"{\"v\": 1.0}", 1.0},
      {"{\"v\": 1e3}", 1000.0},
      {"{\"v\": -1.5e-3}", -0.0015},
      {"{\"v\": 1.5.5}", 1.5},
      {"{\"v\": 1234567}", std::uint64_t(1234567)},
      {"{\"v\": -1}", std::int64_t(-1)},
    };
    for (const auto& c : reads)
    {
      portable_storage ps;
      ASSERT_TRUE(ps.load_from_json(c.text)) << c.text;
      EXPECT_EQ(c.expected, *ps.find_storage_entry("v", ps.root())) << c.text;
    }

    // Text is compared here and not trees, because the reader chooses its own integer widths: the
    // -7 stored as 32 bits comes back as 64 bits yet prints the same.
    portable_storage back;
    ASSERT_TRUE(back.load_from_json(example_text));
    EXPECT_EQ(example_text, dump(back));
  }

  // load_from_json only reports that it failed, so the reason is taken from the last line held by
  // the recorder, which is created before the load. An empty result means nothing was recorded.
  std::string parse_refusal(const std::string& text)
  {
    records rec;
    portable_storage ps;
    EXPECT_FALSE(ps.load_from_json(text)) << text;
    const auto lines = rec.take();
    return lines.empty() ? std::string() : lines.back();
  }
}

// Every JSON test runs twice: under the locale the process starts with, and
// under a decimal-comma one. The program sets the user's locale at start;
// numbers on the wire must not follow it.
class json_format : public ::testing::TestWithParam<const char*>
{
protected:
  void SetUp() override
  {
    const std::string name = GetParam();
    // The empty parameter stands for the locale the process started with, so nothing is switched
    // and TearDown has nothing to undo.
    if (name.empty())
      return;
    std::locale wanted;
    if (!find_locale(name, wanted))
      GTEST_SKIP() << "no " << name << " locale, and localedef could not make one";
    m_previous = std::locale::global(wanted);
    m_previous_c = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, name.c_str());
    // Set before the assertions below: googletest runs TearDown even after a fatal failure in
    // SetUp, and the locale has to be undone then as well. A skipped run leaves the flag false.
    m_switched = true;
    // The C++ streams and the C conversions take their decimal mark from separate places, so both
    // are checked. Under a decimal-point locale strtod would stop at the comma and return 1.
    // Without these checks a switch that had no effect would let every test pass for nothing.
    ASSERT_EQ(',', std::use_facet<std::numpunct<char>>(std::locale()).decimal_point());
    ASSERT_EQ(1.5, std::strtod("1,5", nullptr)) << "the C locale did not switch";
  }

  void TearDown() override
  {
    if (!m_switched)
      return;
    std::setlocale(LC_ALL, m_previous_c.c_str());
    std::locale::global(m_previous);
  }

private:
  // Tries the locales already installed, then one made with localedef. Returns false if neither
  // loads, which the caller turns into a skip and not a failure; out is assigned only on success.
  static bool find_locale(const std::string& name, std::locale& out)
  {
    try
    {
      out = load_locale(name);
      return true;
    }
    catch (const std::exception&)
    {
    }
    // Made once per build folder, in a scratch folder renamed into place so
    // that tests running in parallel never load a half-written locale. The C
    // library remembers failed lookups, so it must exist before the first try
    // under LOCPATH.
    const std::string dir = corvan_test::bin_dir() + "/locales";
    const std::string target = dir + "/" + name;
    // The scratch folder lies inside the target's parent so that mv is a plain rename on one file
    // system. If another process got there first, mv -T fails instead of moving into the existing
    // folder, and the final test -d still reports success. The exit codes of localedef and mv are
    // ignored; only the presence of the target counts. The source is fixed to de_DE in UTF-8
    // whatever the name, so a further locale needs a change here.
    const std::string cmd = "test -d '" + target + "' || { mkdir -p '" + dir + "' && t=$(mktemp -d '" + dir +
      "/.make.XXXXXX') && { localedef -i de_DE -f UTF-8 \"$t/" + name + "\" >/dev/null 2>&1; mv -T \"$t/" + name +
      "\" '" + target + "' 2>/dev/null; rm -rf \"$t\"; test -d '" + target + "'; }; }";
    if (std::system(cmd.c_str()) != 0)
      return false;
    ::setenv("LOCPATH", dir.c_str(), 1);
    try
    {
      out = load_locale(name);
      return true;
    }
    catch (const std::exception&)
    {
      return false;
    }
  }

  std::locale m_previous;
  std::string m_previous_c;
  bool m_switched = false;
};

INSTANTIATE_TEST_SUITE_P(locales, json_format, ::testing::Values("", "de_DE.UTF-8"),
  [](const ::testing::TestParamInfo<const char*>& info) {
    // Test names may hold only letters, digits and underscores, so the locale name itself cannot
    // serve. Every non-empty parameter maps to the same name, and names must be unique, so a third
    // locale would need its own.
    return std::string(info.param).empty() ? std::string("start_locale") : std::string("decimal_comma_locale");
  });

TEST_P(json_format, writes_and_reads_the_known_answers)
{
  check_known_answers();
}

TEST_P(json_format, layout_of_empty_and_nested_values)
{
  struct case_t
  {
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*fill)(portable_storage&);
    const char* text;
  };
  const case_t cases[] = {
    {"empty root", [](portable_storage&) {}, "{\r\n}"},
    {"empty section last", [](portable_storage& ps) { ps.open_section("e", nullptr, true); },
     "{\r\n  \"e\": {\r\n  }\r\n}"},
    {"two empty sections in an array",
     [](portable_storage& ps) {
       section* c = nullptr;
       harray a = ps.insert_first_section("a", c, nullptr);
       ps.insert_next_section(a, c);
     },
     "{\r\n  \"a\": [{\r\n  },{\r\n  }]\r\n}"},
    {"array of arrays",
     [](portable_storage& ps) {
       // Built by hand and checked only in the writing direction, since the reader refuses an
       // array inside an array. The second inner array has no elements and must still appear as
       // "[]".
       storage_entry e{array_entry(std::in_place_index<13>)};
       auto& outer = std::get<13>(std::get<array_entry>(e).as_variant()).m_items;
       array_entry inner(std::in_place_index<1>);
       std::get<1>(inner.as_variant()).m_items = {1, 2};
       outer.push_back(inner);
       outer.push_back(array_entry(std::in_place_index<1>));
       ps.set_value("a", std::move(e), nullptr);
     },
     "{\r\n  \"a\": [[1,2],[]]\r\n}"},
    {"empty and bool arrays",
     [](portable_storage& ps) {
       // The writer keeps an array without elements as "[]", but the reader makes no entry from
       // that text, so such a tree does not survive a round trip.
       ps.set_value("e", storage_entry(array_entry(std::in_place_index<11>)), nullptr);
       harray b = ps.insert_first_value("b", true, nullptr);
       ps.insert_next_value(b, false);
     },
     "{\r\n  \"b\": [true,false],\r\n  \"e\": []\r\n}"},
    {"names escaped and in byte order",
     [](portable_storage& ps) {
       // The names are added in the opposite order to the expected text: 'B' is 0x42 and 'a' is
       // 0x61, so the upper-case name comes first.
       ps.set_value("a", true, nullptr);
       ps.set_value("B\"", false, nullptr);
     },
     "{\r\n  \"B\\\"\": false,\r\n  \"a\": true\r\n}"},
  };
  for (const auto& c : cases)
  {
    portable_storage ps;
    c.fill(ps);
    EXPECT_EQ(c.text, dump(ps)) << c.what;
  }
  portable_storage empty;
  EXPECT_EQ("{}", dump(empty, false));
}

TEST_P(json_format, escaping_covers_exactly_nine_bytes)
{
  using larch::misc_utils::parse::escape_json_string;
  struct case_t
  {
    std::string in;
    std::string out;
  };
  // The nine are six control characters plus the quote, the slash and the backslash. Other control
  // bytes, a zero byte, 0x7f and UTF-8 sequences pass through unchanged; the explicit length of 6
  // keeps the literal from ending at its zero byte.
  const case_t cases[] = {
    {"plain", "plain"},
    {"\b\t\n\v\f\r", "\\b\\t\\n\\v\\f\\r"},
    {"\"/\\", "\\\"\\/\\\\"},
    {std::string("\x01\x00\x1f\x7f\xc3\xa9", 6), std::string("\x01\x00\x1f\x7f\xc3\xa9", 6)},
    {"ab/cd", "ab\\/cd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.out, escape_json_string(c.in));
}

TEST_P(json_format, reader_refuses_malformed_text_with_its_message)
{
  struct case_t
  {
    std::string text;
    std::string message;
  };
  const std::string p = "Failed to parse json, what: ";
  // The messages are matched in full, odd spelling and leading spaces included. A number needs a
  // character after it, so text ending in a digit is an invalid number, while text ending after a
  // closed string is an unexpected end. The first element fixes an array's type: in [1, -1] the 1
  // makes it unsigned and -1 no longer fits. Sections and arrays under an empty name are refused,
  // though a single plain value there is accepted and dropped.
  const case_t cases[] = {
    {"[1]", "Unexpected character in JSON data"},
    {"\"s\"", "Unexpected character in JSON data"},
    {"\xef\xbb\xbf{}", "Unexpected character in JSON data"},
    {"{\"a\": [1,]}", "Unexpected character in JSON data"},
    {"{\"a\": 1,,}", "Unexpected character in JSON data"},
    {"{\"a\": [1,,2]}", "Unexpected character in JSON data"},
    {"{\"a\": 1", "Invalid number in JSON entry"},
    {"{\"a\": tru", "Invalid word in JSON entry"},
    {"{\"a\": \"x", "Unterminated JSON string"},
    {"{\"a\": \"x\\", "Unterminated JSON string"},
    {"{\"a\": -", "Invalid number in JSON entry"},
    {"{\"a\": yes}", "Unknown value keyword yes"},
    {"{\"a\": [null]}", "Unknown value keyword null"},
    {"{\"a\": [true, maybe]}", "Unknown value keyword maybe"},
    {"{\"a\": 18446744073709551616}", "Invalid number: 18446744073709551616"},
    {"{\"a\": -9223372036854775809}", "Invalid number: -9223372036854775809"},
    {"{\"a\": 1e400}", "Invalid number: 1e400"},
    {"{\"a\": 1e-400}", "Invalid number: 1e-400"},
    {"{\"a\": [[1]]}", "array of array not suppoerted yet :( sorry"},
    {"{\"a\": [1, -1]}", "Failed to insert next value"},
    {"{\"a\": [0.5, 2]}", "Failed to insert next value"},
    {"{\"a\": [1, \"s\"]}", "Unexpected character in JSON data"},
    {"{\"a\": \"\\x\"}", "Invalid escape sequence in JSON string"},
    {"{\"a\": \"\\u12g4\"}", "Bad Unicode encoding"},
    {"{\"a\": \"\\u12\"", "Invalid Unicode escape sequence"},
    {"{\"a\": \x80}", "Unexpected character in JSON data"},
    {"{\"\": {}}", "Failed to insert new section in JSON data"},
    {"{\"\": [{}]}", "failed to create new section"},
    {"{\"\": [\"s\"]}", " failed to insert values entry"},
    {"{\"\": [1]}", " failed to insert values section entry"},
    {"{\"\": [true]}", " failed to insert values section entry"},
    // Truncated text is refused, at any depth.
    {"{", "Unexpected end of JSON data"},
    {"{\"a\": \"x\"", "Unexpected end of JSON data"},
    {"{\"a\"", "Unexpected end of JSON data"},
    {"{\"a\": {", "Unexpected end of JSON data"},
    {"{\"a\": {\"b\": 1}", "Unexpected end of JSON data"},
    {"{\"a\": [1,", "Unexpected end of JSON data"},
    {"{\"a\": [{\"b\": true}", "Unexpected end of JSON data"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p + c.message, parse_refusal(c.text)) << c.text;
}

TEST_P(json_format, reader_recursion_limit_counts_objects_only)
{
  // Wraps an innermost "{}" in the given number of objects, so nested(2, false) is {"a": {"a":
  // {}}} and holds three. The limit of 100 is therefore met exactly by 99 levels and passed by
  // 100.
  auto nested = [](int levels, bool via_arrays) {
    std::string open, close;
    for (int i = 0; i < levels; ++i)
    {
      open += via_arrays ? "{\"a\": [" : "{\"a\": ";
      close = (via_arrays ? "]}" : "}") + close;
    }
    return open + "{}" + close;
  };
  portable_storage ok;
  EXPECT_TRUE(ok.load_from_json(nested(99, false)));
  EXPECT_EQ("Failed to parse json, what: Wrong JSON data: recursion limitation (100) exceeded",
    parse_refusal(nested(100, false)));
  // Arrays add no level, but the sections inside them do.
  portable_storage arrays;
  // This text has 99 arrays and 100 objects open at its deepest point, so it could not load if
  // arrays counted towards the limit.
  EXPECT_TRUE(arrays.load_from_json(nested(99, true)));
  EXPECT_FALSE(arrays.load_from_json(nested(100, true)));
}

TEST_P(json_format, reader_types_values_from_their_text)
{
  portable_storage ps;
  // Unusual forms that are accepted: a lone minus is a signed 0, 007 is decimal 7, 1+2 stops at
  // the plus and gives 1, and keywords ignore case. Both null and an empty array leave no entry at
  // all.
  ASSERT_TRUE(ps.load_from_json(
    "{\"u\": 18446744073709551615, \"i\": -9223372036854775808, \"z\": 0, \"m\": -, \"lead\": 007,"
    " \"plus\": 1+2, \"t\": TRUE, \"f\": False, \"n\": null, \"s\": \"\\u00e9\\u20ac\\ud83d\\ude00\\u0000\\'\\v\","
    " \"raw\": \"\x01\n\", \"e\": [], \"su\": [1, 2], \"si\": [-1, -2], \"sd\": [0.5, 1e3], \"sb\": [true, FALSE],"
    " \"ss\": [\"a\", \"b\"], \"so\": [{\"k\": 1}, {}]}"));
  const section& r = ps.root_section();
  EXPECT_EQ(storage_entry(std::uint64_t(18446744073709551615ull)), r.m_entry_map.at("u"));
  EXPECT_EQ(storage_entry(std::numeric_limits<std::int64_t>::min()), r.m_entry_map.at("i"));
  EXPECT_EQ(storage_entry(std::uint64_t(0)), r.m_entry_map.at("z"));
  EXPECT_EQ(storage_entry(std::int64_t(0)), r.m_entry_map.at("m"));
  EXPECT_EQ(storage_entry(std::uint64_t(7)), r.m_entry_map.at("lead"));
  EXPECT_EQ(storage_entry(std::uint64_t(1)), r.m_entry_map.at("plus"));
  EXPECT_EQ(storage_entry(true), r.m_entry_map.at("t"));
  EXPECT_EQ(storage_entry(false), r.m_entry_map.at("f"));
  EXPECT_EQ(0u, r.m_entry_map.count("n"));
  EXPECT_EQ(0u, r.m_entry_map.count("e")) << "an empty array makes no entry";
  EXPECT_EQ(storage_entry(std::string("\xc3\xa9\xe2\x82\xac\xed\xa0\xbd\xed\xb8\x80\0'\v", 14)), r.m_entry_map.at("s"));
  EXPECT_EQ(storage_entry(std::string("\x01\n")), r.m_entry_map.at("raw"));

  // These are positions in the array variant, so reordering its alternatives breaks the
  // expectations below. They also show that [1, 2] is stored as unsigned and [-1, -2] as signed.
  const auto array_index = [&](const char* name) { return std::get<array_entry>(r.m_entry_map.at(name)).index(); };
  EXPECT_EQ(1u, array_index("su"));
  EXPECT_EQ(5u, array_index("si"));
  EXPECT_EQ(9u, array_index("sd"));
  EXPECT_EQ(10u, array_index("sb"));
  EXPECT_EQ(11u, array_index("ss"));
  EXPECT_EQ(ARRAY_OF_SECTIONS_INDEX, array_index("so"));
}

TEST_P(json_format, reader_lenient_layout_and_repeated_names)
{
  struct case_t
  {
    const char* text;
    const char* dump_after;  // one-line dump of the tree
  };
  // Blank text counts as an empty tree, and whatever follows the closing brace of the root is
  // ignored. For a repeated name the later value replaces the earlier one, except that two
  // sections merge: x stays 1 and y goes from 2 to 3. A later null or empty array changes nothing,
  // so "a" keeps its 5.
  const case_t cases[] = {
    {"", "{}"},
    {" \t\r\n\v\f", "{}"},
    {"{\"a\": 1,}", "{  \"a\": 1}"},
    {"{\"a\": 1} trailing [garbage", "{  \"a\": 1}"},
    {"{\"a\": 1, \"a\": \"s\"}", "{  \"a\": \"s\"}"},
    {"{\"a\": {\"x\": 1, \"y\": 2}, \"a\": {\"y\": 3}}", "{  \"a\": {    \"x\": 1,    \"y\": 3  }}"},
    {"{\"a\": 1, \"a\": {\"y\": 3}}", "{  \"a\": {    \"y\": 3  }}"},
    {"{\"a\": [1, 2], \"a\": [\"s\"]}", "{  \"a\": [\"s\"]}"},
    {"{\"a\": 5, \"a\": null, \"a\": []}", "{  \"a\": 5}"},
    {"{\"\": 1, \"\": \"s\", \"\": true}", "{}"},
  };
  for (const auto& c : cases)
  {
    portable_storage ps;
    ASSERT_TRUE(ps.load_from_json(c.text)) << c.text;
    EXPECT_EQ(c.dump_after, dump(ps, false)) << c.text;
  }

  portable_storage keep;
  keep.set_value("old", true, nullptr);
  ASSERT_TRUE(keep.load_from_json("{\"new\": 1}"));
  EXPECT_EQ("{  \"new\": 1,  \"old\": true}", dump(keep, false)) << "loading adds to what is there";
}

namespace
{
  // A double whose six-digit text is exact, so that it survives the JSON form.
  double six_digit_double(std::mt19937_64& rng)
  {
    // At most five digits and the half make six, for example "12345.5e-3", which is 12.3455. The
    // half also guarantees a point or an exponent in the written text; a whole value would come
    // back as an integer.
    const std::string text = std::to_string(rng() % 100000) + ".5e-" + std::to_string(rng() % 9);
    double d = 0;
    // from_chars ignores the locale, whereas strtod would stop at the point under the
    // decimal-comma one.
    std::from_chars(text.data(), text.data() + text.size(), d);
    return (rng() & 1) ? -d : d;
  }
}

TEST_P(json_format, every_json_tree_the_writer_produces_reads_back_equal)
{
  // Trees made of what the reader stores (its own number kinds, doubles of six
  // digits, no mixed arrays): dump, load and compare, with both layouts.
  const std::uint64_t seed = 7;
  std::mt19937_64 rng(seed);
  // Fills one section with one to six entries and calls itself for nested ones, with depth falling
  // by one each time.
  std::function<void(portable_storage&, section*, int)> fill = [&](portable_storage& ps, section* s, int depth) {
    const unsigned count = 1 + rng() % 6;
    for (unsigned i = 0; i < count; ++i)
    {
      // The prefix keeps names from being empty, which the reader would drop or refuse, and keeps
      // them unique, since i is a single digit from 0 to 5. The random bytes after it run from 1
      // to 255.
      std::string name = "n" + std::to_string(i);
      for (unsigned k = rng() % 4; k; --k)
        name += static_cast<char>(1 + rng() % 255);
      std::string text(rng() % 12, '\0');
      for (auto& ch : text)
        ch = static_cast<char>(rng());
      // At depth 0 only the first seven cases can be drawn, so no more sections are opened and the
      // recursion ends.
      switch (rng() % (depth ? 9 : 7))
      {
      case 0: ps.set_value(name, std::uint64_t(rng()), s); break;
      // Strictly negative, from -1 down to the smallest 64-bit value, and without overflow. Zero
      // or a positive number would be read back as unsigned and the trees would differ.
      case 1: ps.set_value(name, std::int64_t(-1 - static_cast<std::int64_t>(rng() >> 1)), s); break;
      case 2: ps.set_value(name, six_digit_double(rng), s); break;
      case 3: ps.set_value(name, (rng() & 1) != 0, s); break;
      case 4: ps.set_value(name, std::move(text), s); break;
      case 5:
      {
        // At least one element is put in, since an array without any would vanish on reading.
        harray a = ps.insert_first_value(name, std::uint64_t(rng()), s);
        for (unsigned k = rng() % 4; k; --k)
          ps.insert_next_value(a, std::uint64_t(rng()));
        break;
      }
      case 6:
      {
        harray a = ps.insert_first_value(name, std::move(text), s);
        ps.insert_next_value(a, std::string("\\\"/"));
        break;
      }
      case 7: fill(ps, ps.open_section(name, s, true), depth - 1); break;
      default:
      {
        section* child = nullptr;
        harray a = ps.insert_first_section(name, child, s);
        // The first section is filled before the next insertion because child is then reused for
        // the second element.
        fill(ps, child, depth - 1);
        ps.insert_next_section(a, child);
        fill(ps, child, depth - 1);
      }
      }
    }
  };
  for (int round = 0; round < 200; ++round)
  {
    portable_storage ps;
    fill(ps, ps.root(), 3);
    for (const bool newlines : {true, false})
    {
      const std::string text = dump(ps, newlines);
      portable_storage back;
      ASSERT_TRUE(back.load_from_json(text)) << "seed " << seed << " round " << round << "\n" << text;
      EXPECT_EQ(ps.root_section(), back.root_section()) << "seed " << seed << " round " << round << "\n" << text;
    }
  }
}

TEST_P(json_format, doubles_agree_with_the_streams_of_the_classic_locale)
{
  // The standard streams imbued with the classic locale are a second
  // implementation of the same %g and decimal conversions; they must agree
  // with the writer and the reader on random values, whatever the global locale.
  const std::uint64_t seed = 1105;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i)
  {
    double d = 0;
    // Odd rounds take random bit patterns, which cover the whole exponent range. Even rounds scale
    // a 53-bit integer, which a double holds exactly, by a power of two from -100 to 19, so that
    // ordinary magnitudes, whole numbers among them, turn up as well.
    if (i % 2)
    {
      const std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof(d));
      // Infinity and NaN are left out because the writer turns them into null, which the streams
      // do not.
      if (!std::isfinite(d) || std::fpclassify(d) == FP_SUBNORMAL)
        continue;
    }
    else
      d = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 100) * ((rng() & 1) ? -1 : 1);

    std::ostringstream expected_text;
    expected_text.imbue(std::locale::classic());
    expected_text << d;
    EXPECT_EQ(expected_text.str(), dump_one(d)) << "seed " << seed << " value " << i;

    // Reading: a full-precision text of the value, and the six-digit one.
    std::ostringstream full;
    full.imbue(std::locale::classic());
    // In scientific form this gives 18 significant digits, more than the 17 that identify a double
    // uniquely.
    full.precision(17);
    full << std::scientific << d;
    for (const std::string& text : {full.str(), expected_text.str()})
    {
      std::istringstream in(text);
      in.imbue(std::locale::classic());
      double wanted = 0;
      in >> wanted;
      // Needed although subnormal values of d were skipped above: rounding to six digits can turn
      // a value just over the smallest normal double, about 2.225074e-308, into 2.22507e-308,
      // which is subnormal.
      if (wanted == 0 || std::fpclassify(wanted) == FP_SUBNORMAL)
        continue;
      portable_storage ps;
      ASSERT_TRUE(ps.load_from_json("{\"v\": " + text + "}")) << text;
      const storage_entry& got = *ps.find_storage_entry("v", ps.root());
      // Only the six-digit text can lack a mark, as 123456.0 is written "123456". The reader then
      // stores an integer, so the expected entry is an integer of matching sign; with at most six
      // digits the cast is exact.
      const bool has_mark = text.find_first_of(".eE") != std::string::npos;
      if (has_mark)
        EXPECT_EQ(storage_entry(wanted), got) << "seed " << seed << " text " << text;
      else if (wanted < 0)
        EXPECT_EQ(storage_entry(static_cast<std::int64_t>(wanted)), got) << text;
      else
        EXPECT_EQ(storage_entry(static_cast<std::uint64_t>(wanted)), got) << text;
    }
  }
}
}  // namespace json_format_test
}
