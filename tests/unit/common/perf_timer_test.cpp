/*
 * Checks the lines that scoped timers log when they end, by way of caught records, and the pausing
 * rules of the plain tick timer. Timers take account of the others still running, so the
 * indentation of a line depends on the order in which scopes open, pause and close. The log tests
 * compare text and order but not the measured times, which differ from run to run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/perf_timer.h"
#include "log_records.h"

namespace
{
namespace perf_timer_test
{
namespace
{
  // "PERF ", the 10 columns of the time, then indentation and name.
  std::string tail(const std::string &line)
  {
    // Five characters of "PERF " and ten of time make the 15 that are cut. A shorter line becomes
    // a text that fails the comparison and shows what was logged.
    return line.size() > 15 ? line.substr(15) : "<short line: " + line + ">";
  }
}

TEST(perf_timer, nested_timers_indent_by_running_enclosing_timers)
{
  common_test::log_records records("perf.test:INFO", {"perf.test"});
  {
    tools::LoggingPerformanceTimer a("outer", "perf.test", 1000000, el::Level::Info);
    {
      tools::LoggingPerformanceTimer b("inner", "perf.test", 1000000, el::Level::Info);
      {
        tools::LoggingPerformanceTimer c("innermost", "perf.test", 1000000, el::Level::Info);
      }
      b.pause();
      {
        // A paused enclosing timer does not count.
        tools::LoggingPerformanceTimer d("beside", "perf.test", 1000000, el::Level::Info);
      }
    }
  }
  const std::vector<std::string> lines = records.messages("perf.test");
  // Four timers give five lines: one header, then a line per timer as it ends, so the innermost
  // comes first. Each level adds two blanks: outer has 2, inner 4, innermost 6. "beside" has only
  // 4 because inner is paused by then.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "PERF             ----------");
  EXPECT_EQ(tail(lines[1]), "      innermost");
  EXPECT_EQ(tail(lines[2]), "    beside");
  EXPECT_EQ(tail(lines[3]), "    inner");
  EXPECT_EQ(tail(lines[4]), "  outer");
  for (std::size_t i = 1; i < lines.size(); ++i)
  {
    EXPECT_EQ(lines[i].substr(0, 5), "PERF ");
    // These are the last two of the ten time columns. Of the time itself only the presence of a
    // digit is checked.
    EXPECT_EQ(lines[i].substr(13, 2), "  ");
    EXPECT_NE(lines[i].find_first_of("0123456789"), std::string::npos);
  }

  // Each outermost scope starts with its own header.
  {
    tools::LoggingPerformanceTimer again("again", "perf.test", 1000000, el::Level::Info);
  }
  const std::vector<std::string> second = records.messages("perf.test");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], "PERF             ----------");
}

TEST(perf_timer, disabled_categories_write_nothing)
{
  common_test::log_records records("perf.test:WARNING", {"perf.test"});
  {
    tools::LoggingPerformanceTimer a("quiet", "perf.test", 1000000, el::Level::Info);
    tools::LoggingPerformanceTimer b("loud", "perf.test", 1000000, el::Level::Warning);
  }
  const std::vector<std::string> lines = records.messages("perf.test");
  // The header belongs to the first (disabled) timer and is not written.
  ASSERT_EQ(lines.size(), 1u);
  // The four blanks show that the disabled outer timer still counts as a level, although it writes
  // nothing.
  EXPECT_EQ(tail(lines[0]), "    loud");
}

TEST(perf_timer, wrong_levels_fall_back_to_info)
{
  common_test::log_records records("perf:ERROR", {"perf"});
  struct case_t
  {
    el::Level level;
    const char *name;
  };
  // The library's level values are single bits, so 3 matches no level and is reported as UNKNOWN.
  const case_t bad[] = {{el::Level::Verbose, "VERBOSE"}, {el::Level::Global, "GLOBAL"}, {static_cast<el::Level>(3), "UNKNOWN"}};
  for (const case_t &c : bad)
  {
    tools::set_performance_timer_log_level(c.level);
    EXPECT_EQ(tools::performance_timer_log_level, el::Level::Info);
    // Reading the messages also empties the list, so each round sees only its own error.
    EXPECT_EQ(records.messages("perf"), std::vector<std::string>{std::string("Wrong log level: ") + c.name + ", using Info"});
  }
  // The level is a global that outlives the test; with Info last, the loop leaves it at the
  // fallback value.
  for (el::Level good : {el::Level::Trace, el::Level::Debug, el::Level::Fatal, el::Level::Error, el::Level::Warning, el::Level::Info})
  {
    tools::set_performance_timer_log_level(good);
    EXPECT_EQ(tools::performance_timer_log_level, good);
  }
  EXPECT_TRUE(records.messages("perf").empty());
}

TEST(tick_timer, pausing_freezes_and_resuming_keeps_the_elapsed_time)
{
  EXPECT_GE(tools::get_ticks_per_ns(), 1u);
  tools::TickTimer paused(true);
  EXPECT_EQ(paused.elapsed_ns(), 0u);
  tools::TickTimer t;
  // volatile keeps the compiler from removing the loops, so that some time really passes.
  volatile unsigned sink = 0;
  for (unsigned i = 0; i < 100000; ++i)
    sink = sink + i;
  t.pause();
  const std::uint64_t frozen = t.elapsed_ns();
  for (unsigned i = 0; i < 100000; ++i)
    sink = sink + i;
  // Exact equality is right here: a paused timer returns its stored amount, however long the
  // second loop took.
  EXPECT_EQ(t.elapsed_ns(), frozen);
  t.resume();
  EXPECT_GE(t.elapsed_ns(), frozen);
  t.pause();
  t.restart();
  // Zero is exact only because the timer was paused before restart, which clears the time without
  // setting it running.
  EXPECT_EQ(t.elapsed_ns(), 0u);
  EXPECT_EQ(tools::ticks_to_nanoseconds(0), 0u);
}
}  // namespace perf_timer_test
}
