/*
 * Checks the logging library from the bytes of a message to the files on disk: text sanitizing,
 * colour palettes, category filtering, line formats, printf-style entries, console output, and
 * rolling and pruning of log files. The logger is shared by the whole process, so the fixtures
 * configure it for a temporary folder and reconfigure it before that folder is removed. Formats
 * are passed through environment variables set just around clog_configure. Tests on log content
 * move an offset past what is already in the file and compare what follows, while rotation tests
 * compare folder listings.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/log_records.h"
#include "log_rotation.h"
#include "misc_log_ex.h"
#include "string_tools.h"

namespace fs = boost::filesystem;

namespace
{
namespace log_output_test
{
namespace
{
  // A missing file gives an empty string, the same as an empty one, because a stream that failed
  // to open has no characters to copy.
  std::string read_file(const fs::path &p)
  {
    std::ifstream in(p.string(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A log file of its own, a bare line format, and every category at trace:
  // makes what a record writes to the file visible.
  class log_file_test : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      dir = fs::temp_directory_path() / fs::unique_path("corvan-log-%%%%-%%%%");
      fs::create_directories(dir);
      file = dir / "out.log";
      // Both variables have to be set before clog_configure and are removed right after it, so
      // that a later configuration in this process does not pick them up.
      setenv("CORVAN_LOG_FORMAT", "%level %logger %msg", 1);
      // Leaves "quiet" with fatal records only, which gives the tests a category whose other
      // levels are off.
      setenv("CORVAN_LOGS", "*:TRACE,quiet:FATAL", 1);
      clog_configure(file.string(), false, 0, 0);
      unsetenv("CORVAN_LOG_FORMAT");
      unsetenv("CORVAN_LOGS");
      // Taken last, so that anything written while logging was being configured stays out of
      // written().
      offset = read_file(file).size();
    }

    void TearDown() override
    {
      // Logging is reconfigured before the folder is removed, since the logger outlives the
      // fixture.
      clog_configure("", false, 0, 0);
      boost::system::error_code ec;
      fs::remove_all(dir, ec);
    }

    // What records wrote since set-up.
    std::string written() { return read_file(file).substr(offset); }

    fs::path dir;
    fs::path file;
    // Tests move this to the current file size to start a new window. It must not pass the end of
    // the file, or substr in written() throws.
    std::size_t offset = 0;
  };

  // Takes numbers instead of an escaped literal, so zero bytes survive and a hex escape cannot
  // swallow the letters that follow it.
  std::string bytes(std::initializer_list<unsigned> list)
  {
    std::string s;
    for (unsigned b : list)
      s += static_cast<char>(b);
    return s;
  }
}

TEST(log_sanitizer, byte_table)
{
  // Sequences are decoded to a code point, filtered and written again in their shortest form. C1
  // 81 gives 1 * 64 + 1 = 0x41 and comes out as "A"; C0 80 and E0 80 80 give 0, a control
  // character, and become one "?". Only the low six bits of a following byte count, so C3 41 gives
  // 0xC1, written as C3 81. F4 8F BF BF is 0x10FFFF, the last value accepted, and F4 90 80 80 is
  // one past it.
  struct case_t
  {
    std::string input;
    std::string output; // ignored when error is set
    const char *error;
  } cases[] = {
    {"a\tb\r\n", "a\tb\r\n", nullptr},
    {bytes({0x01}), "?", nullptr},
    {bytes({0x7F}), "?", nullptr},
    {bytes({0x00}), "?", nullptr},
    {bytes({0x1B}) + "[31m", "?[31m", nullptr},
    {bytes({0xC2, 0x85}), "?", nullptr},
    {bytes({0xC2, 0x9F}), "?", nullptr},
    {bytes({0xC2, 0xA0}), bytes({0xC2, 0xA0}), nullptr},
    {bytes({0xC3, 0xA9}), bytes({0xC3, 0xA9}), nullptr},
    {bytes({0xC0, 0x80}), "?", nullptr},
    {bytes({0xC1, 0x81}), "A", nullptr},
    {bytes({0xC3, 0x41}), bytes({0xC3, 0x81}), nullptr},
    {bytes({0xE2, 0x82, 0xAC}), bytes({0xE2, 0x82, 0xAC}), nullptr},
    {bytes({0xED, 0xA0, 0x80}), bytes({0xED, 0xA0, 0x80}), nullptr},
    {bytes({0xF0, 0x9F, 0x98, 0x80}), bytes({0xF0, 0x9F, 0x98, 0x80}), nullptr},
    {bytes({0xF4, 0x8F, 0xBF, 0xBF}), bytes({0xF4, 0x8F, 0xBF, 0xBF}), nullptr},
    {"x" + bytes({0xE0, 0x80, 0x80}) + "y", "x?y", nullptr},
    {"", "", nullptr},
    {bytes({0xE2, 0x82}), "", "Invalid UTF-8"},
    {bytes({0x80}), "", "Invalid UTF-8"},
    {bytes({0xBF}), "", "Invalid UTF-8"},
    {bytes({0xF8, 0x80, 0x80, 0x80, 0x80}), "", "Invalid UTF-8"},
    {bytes({0xFF}), "", "Invalid UTF-8"},
    {"ok" + bytes({0xC3}), "", "Invalid UTF-8"},
    {bytes({0xF4, 0x90, 0x80, 0x80}), "", "Invalid code point UTF-8 transformation"},
    {bytes({0xF7, 0xBF, 0xBF, 0xBF}), "", "Invalid code point UTF-8 transformation"},
  };
  for (const auto &c : cases)
  {
    // A copy, because sanitizeUtf8 changes its argument in place.
    std::string text = c.input;
    if (c.error)
    {
      try
      {
        el::sanitizeUtf8(text);
        ADD_FAILURE() << "no error for " << c.input.size() << " bytes";
      }
      catch (const std::runtime_error &e)
      {
        EXPECT_STREQ(c.error, e.what());
      }
    }
    else
    {
      el::sanitizeUtf8(text);
      EXPECT_EQ(c.output, text) << "input of " << c.input.size() << " bytes";
    }
  }
}

TEST(log_palettes, attributes_by_code)
{
  // The two palettes number their colours differently: bright code 1 is 15 on the console and 12
  // in the log palette. Bright adds 8 to the normal attribute, except for console code 4, which is
  // 9 both ways. For codes 8 and 9 the console palette answers -1, while the log palette falls
  // back to 7, or 15 when bright.
  struct case_t
  {
    int code;
    bool bright;
    int console_attribute;
    int log_attribute;
  } cases[] = {
    {0, false, 7, 7},  {0, true, 15, 15}, {1, false, 7, 4},   {1, true, 15, 12}, {2, false, 4, 2},
    {2, true, 12, 10}, {3, false, 2, 6},  {3, true, 10, 14},  {4, false, 9, 1},  {4, true, 9, 9},
    {5, false, 3, 5},  {5, true, 11, 13}, {6, false, 5, 3},   {6, true, 13, 11}, {7, false, 6, 7},
    {7, true, 14, 15}, {8, true, -1, 15}, {9, false, -1, 7},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(c.console_attribute, console_palette_attribute(c.code, c.bright)) << c.code << " " << c.bright;
    EXPECT_EQ(c.log_attribute, el::ext::log_palette_attribute(c.code, c.bright)) << c.code << " " << c.bright;
  }
}

TEST_F(log_file_test, message_lines_become_file_lines)
{
  // Each line of a message gets a header of its own. A closing newline ends the last line without
  // starting another, so "a\nb\n" makes two records, yet "\n" alone still makes one empty record.
  struct case_t
  {
    const char *message;
    const char *expected;
  } cases[] = {
    {"plain", "INFO split plain\n"},
    {"a\nb\n", "INFO split a\nINFO split b\n"},
    {"a\n\nb", "INFO split a\nINFO split \nINFO split b\n"},
    {"\n", "INFO split \n"},
  };
  for (const auto &c : cases)
  {
    offset = read_file(file).size();
    MCINFO("split", c.message);
    EXPECT_EQ(c.expected, written()) << c.message;
  }
}

TEST_F(log_file_test, disabled_statement_writes_nothing_and_builds_nothing)
{
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // The level is tested before the streamed expression is evaluated, so callers must not rely on
  // side effects inside a log statement.
  MCERROR("quiet", "x" << count());
  MCTRACE("quiet", "x" << count());
  EXPECT_EQ(0, evaluated);
  MCFATAL("quiet", "shown " << count());
  // Exactly 1: the two disabled statements did not count, and the enabled one built its message
  // once.
  EXPECT_EQ(1, evaluated);
  EXPECT_EQ("FATAL quiet shown 1\n", written());
}

TEST_F(log_file_test, printf_entries)
{
  // Long enough to show that formatting is not cut at a small fixed buffer.
  const std::string big(10000, 'r');
  EXPECT_TRUE(clog_info("randomx", "%s", big.c_str()));
  EXPECT_EQ("INFO randomx " + big + "\n", written());

  offset = read_file(file).size();
  // The casts and suffixes matter: a variadic call converts nothing to fit the format, so each
  // argument must already have the type its specifier names. The largest unsigned 64-bit value
  // shows that no digits are lost.
  EXPECT_TRUE(clog_error("a", "%d-%zu-%llu-%s", -5, std::size_t{7}, 18446744073709551615ull, "z"));
  EXPECT_TRUE(clog_warning("b", "w"));
  EXPECT_TRUE(clog_debug("c", "d"));
  EXPECT_TRUE(clog_trace("d", "t"));
  EXPECT_EQ("ERROR a -5-7-18446744073709551615-z\nWARNING b w\nDEBUG c d\nTRACE d t\n", written());

  offset = read_file(file).size();
  // A disabled category is a success; a null one is not.
  EXPECT_TRUE(clog_info("quiet", "hidden"));
  EXPECT_FALSE(clog_info(nullptr, "nowhere"));
  EXPECT_EQ("", written());
}

TEST_F(log_file_test, file_only_records_and_colours_reach_the_file)
{
  // Colour belongs to the console, so the coloured macros must leave no escape sequences in the
  // file. The last macro names no category and its record lands in "global".
  MCLOG_FILE(el::Level::Info, "perf.test", "timer 12");
  MCLOG_RED(el::Level::Warning, "coloured", "red text");
  MGINFO_GREEN("found");
  EXPECT_EQ("INFO perf.test timer 12\nWARNING coloured red text\nINFO global found\n", written());
}

TEST_F(log_file_test, source_locations_are_relative_to_the_tree)
{
  setenv("CORVAN_LOG_FORMAT", "%loc|%msg", 1);
  clog_configure(file.string(), false, 0, 0);
  unsetenv("CORVAN_LOG_FORMAT");
  // The fixture has already removed CORVAN_LOGS, so after the second clog_configure the categories
  // have to be set by hand.
  el::ext::Loggers::setCategories("*:INFO", true);
  offset = read_file(file).size();
  MCINFO("where", "here");
  // Must stay directly below the log statement, because the expected line number is this one minus
  // 1.
  const int line = __LINE__ - 1;
  EXPECT_EQ("tests/unit/larch/log_output_test.cpp:" + std::to_string(line) + "|here\n", written());
}

// The printf-style entries are plain functions that share clog, so %loc and %func name clog in the
// library's own source and not the caller.
TEST_F(log_file_test, printf_records_carry_the_location_of_clog)
{
  setenv("CORVAN_LOG_FORMAT", "%loc|%func|%msg", 1);
  clog_configure(file.string(), false, 0, 0);
  unsetenv("CORVAN_LOG_FORMAT");
  el::ext::Loggers::setCategories("*:TRACE", true);
  using entry = bool (*)(const char *, const char *, ...);
  const struct
  {
    const char *name;
    entry log;
  } cases[] = {
    {"clog_error", clog_error}, {"clog_warning", clog_warning}, {"clog_info", clog_info},
    {"clog_debug", clog_debug}, {"clog_trace", clog_trace},
  };
  // Compilers spell a function signature differently, so the space before '*' is optional and the
  // last parameter's type is left open. The line number is open too, which lets the library source
  // change freely.
  const std::regex line("contrib/larch/src/log_output\\.cpp:[0-9]+\\|bool clog\\(el::Level, const char ?\\*, "
                        "const char ?\\*, [^)]*\\)\\|text\n");
  for (const auto &c : cases)
  {
    offset = read_file(file).size();
    EXPECT_TRUE(c.log("where", "%s", "text")) << c.name;
    const std::string written_line = written();
    // regex_match has to cover the whole text, so a second record or a stray line would fail here.
    EXPECT_TRUE(std::regex_match(written_line, line)) << c.name << ": " << written_line;
  }
}

TEST_F(log_file_test, invalid_level_is_reported)
{
  // Applies a valid level first, and the offset is taken after it so that its own messages are not
  // counted.
  clog_set_log("0");
  offset = read_file(file).size();
  clog_set_log("7");
  EXPECT_EQ("ERROR logging Invalid numerical log level: 7\n", written());
  offset = read_file(file).size();
  clog_set_log("1");
  // Searched for and not compared whole, since the list of categories goes on after this part.
  EXPECT_NE(std::string::npos, written().find("INFO logging New log categories: *:INFO,global:INFO"));
}

TEST(log_default_path, beside_the_executable)
{
  // These are references to strings shared by the process, so the test works on them directly and
  // has to put the old values back at the end.
  std::string &name = larch::string_tools::current_module_name();
  std::string &folder = larch::string_tools::current_module_folder();
  const std::string saved_name = name, saved_folder = folder;
  struct case_t
  {
    const char *exe;
    const char *expected;
  } cases[] = {
    {"shell.exe", "/opt/wallet/shell.log"},
    {"a.b.exe", "/opt/wallet/a.b.log"},
    {"TessaldoVarnick-wallet-cli", "/opt/wallet/TessaldoVarnick-wallet-cli.log"},
    {".exe", "/opt/wallet/fallback.log"},
    {"", "/opt/wallet/fallback.log"},
  };
  folder = "/opt/wallet";
  for (const auto &c : cases)
  {
    name = c.exe;
    EXPECT_EQ(c.expected, clog_default_log_path("fallback.log")) << c.exe;
  }
  name = saved_name;
  folder = saved_folder;
}

namespace
{
  // Gives each test a folder in which rolled copies can be laid out with chosen names and times
  // before a roll-over. The tests then compare the listing, or the count of names with a plain
  // time stamp, with what should have survived.
  class rotation_test : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      dir = fs::temp_directory_path() / fs::unique_path("corvan-rot-%%%%-%%%%");
      fs::create_directories(dir);
    }
    void TearDown() override
    {
      clog_configure("", false, 0, 0);
      boost::system::error_code ec;
      fs::remove_all(dir, ec);
    }

    void touch(const std::string &name, std::time_t when)
    {
      // The temporary stream closes at the end of this statement. The time must be set after that,
      // because flushing the text later would replace it with the current time.
      std::ofstream((dir / name).string()) << name;
      fs::last_write_time(dir / name, when);
    }

    std::vector<std::string> listing()
    {
      std::vector<std::string> names;
      for (fs::directory_iterator it(dir), end; it != end; ++it)
        names.push_back(it->path().filename().string());
      // Folder iteration has no defined order, so the names are sorted to make whole listings
      // comparable.
      std::sort(names.begin(), names.end());
      return names;
    }

    std::size_t rolled_count(const std::string &base)
    {
      std::size_t n = 0;
      for (const std::string &name : listing())
        n += name.size() == base.size() + 20 && name.compare(0, base.size() + 1, base + "-") == 0;
      return n;
    }

    // Logs to `base` with a 200-byte limit until the library has rolled it.
    void fill_until_rolled(const std::string &base)
    {
      setenv("CORVAN_LOG_FORMAT", "%msg", 1);
      clog_configure(base, false, 200, 5);
      unsetenv("CORVAN_LOG_FORMAT");
      el::ext::Loggers::setCategories("*:INFO", true);
      // With its newline a record takes 61 bytes, so ten of them make 610 bytes against a limit of
      // 200 and force at least one roll-over.
      const std::string line(60, 'x');
      for (int i = 0; i < 10; ++i)
        MCINFO("roll", line);
    }

    fs::path dir;
  };
}

TEST_F(rotation_test, keeps_max_minus_one_rolled_copies_and_strangers)
{
  // Base "w": the wallet "w" keeps "w.keys" and friends in the same folder.
  const std::string base = (dir / "w").string();
  // The file times rise in step with the stamps in the names, so both agree on which copies are
  // oldest.
  const std::time_t t0 = 1700000000;
  for (int i = 0; i < 4; ++i)
    touch("w-2023-01-01-00-00-0" + std::to_string(i), t0 + i);
  // Strangers: names that start like the log but are not its rolled copies,
  // oldest of all so that a prefix match would delete them first.
  for (const char *stranger : {"w.keys", "w.address.txt", "w-watchonly.keys", "w.mms", "w-2023", "w-part-x"})
    touch(stranger, t0 - 1000);
  touch("w", t0 + 100);

  clog_configure(base, false, 0, 4);
  rotate_log_file(base.c_str(), 0);

  const std::vector<std::string> names = listing();
  // Five rolled copies (four old and the one just made) with a maximum of
  // four: the two oldest go, three stay beside the live file to come.
  EXPECT_EQ(3u, rolled_count("w"));
  for (const char *gone : {"w-2023-01-01-00-00-00", "w-2023-01-01-00-00-01"})
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), gone)) << gone;
  // The live file's content went with the rename; the file in its place is new.
  EXPECT_EQ("", read_file(dir / "w"));
  for (const char *kept : {"w-2023-01-01-00-00-02", "w-2023-01-01-00-00-03", "w.keys", "w.address.txt",
                           "w-watchonly.keys", "w.mms", "w-2023", "w-part-x"})
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), kept)) << kept;
}

TEST_F(rotation_test, fewer_copies_than_the_maximum_are_all_kept)
{
  // Two old copies and the new one make 3, which is exactly the maximum less one: the largest
  // number that needs no pruning.
  const std::string base = (dir / "w.log").string();
  for (int i = 0; i < 2; ++i)
    touch("w.log-2023-01-01-00-00-0" + std::to_string(i), 1700000000 + i);
  touch("w.log", 1700000100);
  clog_configure(base, false, 0, 4);
  rotate_log_file(base.c_str(), 0);
  EXPECT_EQ(3u, rolled_count("w.log"));
}

TEST_F(rotation_test, no_maximum_renames_but_never_deletes)
{
  const std::string base = (dir / "w.log").string();
  for (int i = 0; i < 5; ++i)
    touch("w.log-2023-01-01-00-00-0" + std::to_string(i), 1700000000 + i);
  touch("w.log", 1700000100);
  // A maximum of 0 means no limit, so the five old copies and the new one all stay.
  clog_configure(base, false, 0, 0);
  rotate_log_file(base.c_str(), 0);
  EXPECT_EQ(6u, rolled_count("w.log"));
  // The content went with the rename: the live file is a new one.
  EXPECT_EQ("", read_file(dir / "w.log"));
}

TEST_F(rotation_test, failed_rename_prunes_nothing)
{
  const std::string base = (dir / "w.log").string();
  for (int i = 0; i < 5; ++i)
    touch("w.log-2023-01-01-00-00-0" + std::to_string(i), 1700000000 + i);
  clog_configure(base, false, 0, 2);
  // There is no such file to rename. Had pruning gone ahead with a maximum of 2, the five copies
  // would have shrunk to one; old logs may go only once a new copy exists.
  rotate_log_file((dir / "missing.log").string().c_str(), 0);
  EXPECT_EQ(5u, rolled_count("w.log"));
}

TEST_F(rotation_test, roll_overs_within_one_second_keep_every_copy)
{
  const std::string base = (dir / "w.log").string();
  clog_configure(base, false, 0, 0);
  // 2023-11-14 22:13:20 UTC, for every roll-over.
  const std::time_t now = 1700000000;
  for (const char *text : {"first", "second", "third"})
  {
    // Replaces the empty live file left by the previous roll-over, so each copy can be recognised
    // by its text.
    std::ofstream(base, std::ios::trunc) << text;
    rotate_log_file_at(base.c_str(), now);
  }
  const std::string stamp = "w.log-2023-11-14-22-13-20";
  // The second and third roll-overs find their name taken and add a number, where a plain rename
  // would overwrite the earlier copy.
  EXPECT_EQ((std::vector<std::string>{"w.log", stamp, stamp + "-1", stamp + "-2"}), listing());
  EXPECT_EQ("first", read_file(dir / stamp));
  EXPECT_EQ("second", read_file(dir / (stamp + "-1")));
  EXPECT_EQ("third", read_file(dir / (stamp + "-2")));
}

TEST_F(rotation_test, copies_of_one_second_are_pruned_in_the_order_they_were_rolled)
{
  const std::string base = (dir / "w.log").string();
  // Eleven copies of one second, written within that second: the stamp and
  // then the number that followed it tell their order, "-10" after "-2".
  const std::string stamp = "w.log-2023-01-01-00-00-00";
  // This is 2023-01-01 00:00:00 UTC, matching the stamp; 100 seconds later gives the 00-01-40 copy
  // expected below.
  const std::time_t t0 = 1672531200;
  touch(stamp, t0);
  // The file times are all equal and cannot decide the order, and sorting the names as text would
  // put "-10" before "-2". The number has to be compared as a number.
  for (int i = 1; i <= 10; ++i)
    touch(stamp + "-" + std::to_string(i), t0);
  touch("w.log", t0 + 100);
  clog_configure(base, false, 0, 10);
  rotate_log_file_at(base.c_str(), t0 + 100);
  // Twelve copies with a maximum of ten: the three oldest go.
  const std::vector<std::string> names = listing();
  // Eleven old copies and the new one make 12, and 10 - 1 = 9 may stay, so 12 - 9 = 3 go.
  for (const std::string &gone : {stamp, stamp + "-1", stamp + "-2"})
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), gone)) << gone;
  for (const std::string &kept : {stamp + "-3", stamp + "-10", std::string("w.log-2023-01-01-00-01-40")})
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), kept)) << kept;
  // Nine copies and the new live file.
  EXPECT_EQ(10u, names.size());
  EXPECT_EQ("", read_file(dir / "w.log"));
}

TEST_F(rotation_test, a_copy_without_a_readable_time_is_reported_with_its_error_code)
{
  const std::string base = (dir / "w.log").string();
  for (int i = 0; i < 2; ++i)
    touch("w.log-2023-01-01-00-00-0" + std::to_string(i), 1700000000 + i);
  // A link to nothing: listed in the folder, without a time of its own.
  const fs::path dangling = dir / "w.log-2023-01-01-00-00-09";
  fs::create_symlink(dir / "nowhere", dangling);
  touch("w.log", 1700000100);
  // The link, the two old copies and the new one make four, more than the two that a maximum of 3
  // leaves, so pruning has to look at their times.
  clog_configure(base, false, 0, 3);
  std::ostringstream path;
  // Boost puts quotes around a streamed path, so the expected message is built by the same
  // operator.
  path << dangling;
  // Has to exist before the roll-over, or the message would be logged with nobody collecting it.
  common_test::log_records records{"logging:ERROR", {"logging"}};
  rotate_log_file_at(base.c_str(), 1700000200);
  const std::vector<std::string> messages = records.messages("logging");
  EXPECT_EQ((std::vector<std::string>{"Failed to get timestamp from " + path.str() + ": system:" + std::to_string(ENOENT)}),
            messages);
}

TEST_F(rotation_test, full_log_file_is_rolled_by_the_library)
{
  const std::string base = (dir / "big.log").string();
  fill_until_rolled(base);
  EXPECT_GE(rolled_count("big.log"), 1u);
  // The live file may pass the limit by less than one record: 200 + 61 = 261 bytes is the bound,
  // itself excluded.
  EXPECT_LT(fs::file_size(base), 200u + 61u);
}

// The log holds which outputs the wallet received and spent: the file and
// every copy rolled from it are for their owner only, whatever the umask
// and whatever mode a file left by an earlier run had.
TEST_F(rotation_test, the_log_file_and_its_rolled_copies_are_owner_only)
{
  struct case_t
  {
    const char *name;
    bool left_readable; // an earlier run left the file readable by all
    bool folder_made;   // the log's folder is there before logging starts
  } cases[] = {{"a new file", false, true},
               {"a file left readable by all", true, true},
               {"a folder not made yet", false, false}};
  // With this umask a file created the ordinary way is readable by everyone, so owner-only modes
  // can come only from the logger. The umask belongs to the whole process and is restored after
  // the loop.
  const mode_t saved_umask = ::umask(022);
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name / "logs";
    if (c.folder_made)
      fs::create_directories(folder);
    const std::string base = (folder / "w.log").string();
    if (c.left_readable)
    {
      std::ofstream(base) << "an earlier run\n";
      // Mode 0644, which the logger has to tighten on a file that already exists.
      fs::permissions(base, fs::owner_read | fs::owner_write | fs::group_read | fs::others_read);
    }
    fill_until_rolled(base);

    std::size_t files = 0;
    // Covers the live file and its rolled copies alike. The count guards against a loop that
    // passes because there was nothing to look at.
    for (fs::directory_iterator it(folder), end; it != end; ++it, ++files)
      EXPECT_EQ(fs::owner_read | fs::owner_write, fs::status(it->path()).permissions()) << it->path();
    EXPECT_GE(files, 2u) << "nothing was rolled";
  }
  ::umask(saved_umask);
}

namespace
{
  // Console lines without any colour sequences (present only when the test
  // itself runs on a terminal).
  std::string strip_colours(const std::string &s)
  {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i)
    {
      if (s[i] == '\033')
      {
        // Stops on the 'm' that closes the sequence, and the outer loop then steps over it:
        // "\033[31mhi" becomes "hi". A sequence without an 'm' drops the rest of the text.
        while (i < s.size() && s[i] != 'm')
          ++i;
        continue;
      }
      out += s[i];
    }
    return out;
  }

  // Redirects std::cout into a string for as long as the object lives. The destructor gives the
  // old buffer back before m_buffer is destroyed, so std::cout is never left pointing at a dead
  // buffer.
  class console_capture
  {
  public:
    console_capture() : m_saved(std::cout.rdbuf(m_buffer.rdbuf())) {}
    ~console_capture() { std::cout.rdbuf(m_saved); }
    std::string text() const { return strip_colours(m_buffer.str()); }

  private:
    // Must stay declared before m_saved: members are built in this order, and the initializer of
    // m_saved already uses m_buffer.
    std::ostringstream m_buffer;
    std::streambuf *m_saved;
  };
}

TEST_F(log_file_test, console_lines_have_a_short_header_and_valid_text)
{
  // The console header takes its time pattern from the format's %datetime.
  setenv("CORVAN_LOG_FORMAT", "%datetime{%Y-%M-%d %H:%m:%s.%g} %level %logger %msg", 1);
  clog_configure(file.string(), true, 0, 0);
  unsetenv("CORVAN_LOG_FORMAT");
  el::ext::Loggers::setCategories("*:TRACE", true);
  offset = read_file(file).size();
  std::string shown;
  {
    console_capture capture;
    MCINFO("console", "hello\nworld");
    MCERROR("console", "bad " << bytes({0xE2, 0x82}));
    MCLOG_FILE(el::Level::Info, "console", "file only");
    // Copied out while the capture is still alive, since its text goes with it at the end of the
    // block.
    shown = capture.text();
  }
  std::vector<std::string> lines;
  std::istringstream in(shown);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  // Two lines from the first message and one from the second; the file-only record must not show
  // up on the console.
  ASSERT_EQ(3u, lines.size()) << shown;
  struct case_t
  {
    const char *level;
    const char *text;
  } expected[] = {{"I", "hello"}, {"I", "world"}, {"E", "<Invalid UTF-8 in log>"}};
  for (std::size_t i = 0; i < 3; ++i)
  {
    // "2024-05-01 12:00:00.123", a tab, the level letter, a space, the text.
    const std::string &l = lines[i];
    // An ASSERT, so that a short line ends the test before the fixed positions below are read.
    ASSERT_GT(l.size(), 24u) << l;
    EXPECT_EQ('\t', l[23]) << l;
    EXPECT_EQ('.', l[19]) << l;
    EXPECT_EQ(std::string(expected[i].level) + " " + expected[i].text, l.substr(24)) << l;
  }
  // The file keeps the bytes as they were.
  const std::string f = written();
  // Each file line starts with a time that changes from run to run, so the rest of the line is
  // searched for. The incomplete sequence is replaced on the console only.
  EXPECT_NE(std::string::npos, f.find(" ERROR console bad " + bytes({0xE2, 0x82}) + "\n")) << f;
  EXPECT_NE(std::string::npos, f.find(" INFO console file only\n")) << f;
}
}  // namespace log_output_test
}
