#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include <boost/filesystem.hpp>

#include "platform/machine_load.h"

namespace
{
namespace machine_load_test
{
namespace
{
  // A folder standing in for /proc or /sys, removed afterwards.
  struct sample_tree
  {
    sample_tree()
      : root((boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("load-%%%%-%%%%")).string())
    {
      boost::filesystem::create_directories(root);
    }
    ~sample_tree()
    {
      boost::system::error_code ec;
      boost::filesystem::remove_all(root, ec);
    }
    void write(const std::string &relative, const std::string &text) const
    {
      const boost::filesystem::path file = boost::filesystem::path(root) / relative;
      boost::filesystem::create_directories(file.parent_path());
      std::ofstream(file.string(), std::ios::binary) << text;
    }
    std::string root;
  };
}

TEST(machine_load, cpu_times_come_from_the_first_cpu_line_of_proc_stat)
{
  struct case_t
  {
    const char *name;
    const char *stat; // null: no stat file
    bool ok;
    uint64_t total, idle;
  };
  // The kernel counts USER_HZ ticks, 100 a second on every Linux target: one
  // tick is 100,000 units of 100 ns.
  constexpr uint64_t tick = 100000;
  const case_t cases[] = {
    {"ten fields, guest time left out", "cpu  10 20 30 400 50 6 7 8 900 1000\ncpu0 1 2 3 4 5 6 7 8 9 10\n", true,
     531 * tick, 450 * tick},
    {"exactly eight fields", "cpu 1 2 3 4 5 6 7 8\n", true, 36 * tick, 9 * tick},
    {"no line end", "cpu 1 1 1 1 1 1 1 1", true, 8 * tick, 2 * tick},
    {"the most ticks that fit in 100 ns units", "cpu 184467440737095 0 0 0 0 0 0 0\n", true,
     18446744073709500000u, 0},
    {"one tick more than fits in 100 ns units", "cpu 184467440737096 0 0 0 0 0 0 0\n", false, 0, 0},
    {"idle past 64 bits in 100 ns units", "cpu 0 0 0 184467440737096 0 0 0 0\n", false, 0, 0},
    {"seven fields", "cpu 1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7 8\n", false, 0, 0},
    {"a single core first", "cpu0 1 2 3 4 5 6 7 8\ncpu 1 2 3 4 5 6 7 8\n", false, 0, 0},
    {"a field not a number", "cpu 1 2 3 x 5 6 7 8\n", false, 0, 0},
    {"a field past 64 bits", "cpu 1 2 3 18446744073709551616 5 6 7 8\n", false, 0, 0},
    {"a sum past 64 bits", "cpu 18446744073709551615 1 0 0 0 0 0 0\n", false, 0, 0},
    {"empty", "", false, 0, 0},
    {"no file", nullptr, false, 0, 0},
  };
  for (const case_t &c : cases)
  {
    sample_tree proc;
    if (c.stat)
      proc.write("stat", c.stat);
    uint64_t total = 4242, idle = 4343;
    EXPECT_EQ(c.ok, platform::system_cpu_times(total, idle, proc.root)) << c.name;
    EXPECT_EQ(c.ok ? c.total : 4242u, total) << c.name;
    EXPECT_EQ(c.ok ? c.idle : 4343u, idle) << c.name;
  }
}

TEST(machine_load, the_power_source_follows_mains_and_discharging_batteries)
{
  using platform::power_source;
  struct case_t
  {
    const char *name;
    bool has_folder;
    std::map<std::string, std::string> files; // below class/power_supply
    power_source expected;
  };
  const case_t cases[] = {
    {"no power_supply folder", false, {}, power_source::unknown},
    {"no supply at all: a desktop", true, {}, power_source::mains},
    {"mains online, battery discharging", true,
     {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"}},
     power_source::mains},
    {"mains offline, battery discharging", true,
     {{"AC/type", "Mains\n"}, {"AC/online", "0\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"}},
     power_source::battery},
    {"only a discharging battery", true, {{"BAT1/type", "Battery\n"}, {"BAT1/status", "Discharging\n"}},
     power_source::battery},
    {"a charging battery", true, {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Charging\n"}}, power_source::mains},
    {"a mouse battery and mains", true,
     {{"hid/type", "Battery\n"}, {"hid/status", "Discharging\n"}, {"ADP1/type", "Mains\n"}, {"ADP1/online", "1\n"}},
     power_source::mains},
    {"a USB supply only", true, {{"usb/type", "USB\n"}}, power_source::mains},
    {"a supply without its type", true, {{"AC/online", "1\n"}}, power_source::unknown},
    {"mains without online", true, {{"AC/type", "Mains\n"}}, power_source::unknown},
  };
  for (const case_t &c : cases)
  {
    sample_tree sys;
    if (c.has_folder)
      boost::filesystem::create_directories(sys.root + "/class/power_supply");
    for (const auto &f : c.files)
      sys.write("class/power_supply/" + f.first, f.second);
    EXPECT_EQ(static_cast<int>(c.expected), static_cast<int>(platform::current_power_source(sys.root))) << c.name;
  }
}

TEST(machine_load, process_time_counts_this_process_in_100_ns_units)
{
  uint64_t before = 0, after = 0;
  ASSERT_TRUE(platform::process_cpu_time(before));
  // Some CPU work: well over the clock's resolution.
  volatile uint64_t x = 0;
  for (uint64_t i = 0; i < 50000000; ++i)
    x += i;
  ASSERT_TRUE(platform::process_cpu_time(after));
  EXPECT_GT(after, before);
  // Less than the wall time it could have taken on all cores, in 100 ns.
  EXPECT_LT(after - before, 600ull * 10000000ull);
  uint64_t total = 0, idle = 0;
  EXPECT_TRUE(platform::system_cpu_times(total, idle));
  EXPECT_GE(total, idle);
}

// This process's CPU time is part of the machine's busy time (total less
// idle) over the same span, which holds only while both count in one unit:
// ticks against 100 ns units would put the process 10^5 times over.
TEST(machine_load, process_time_is_a_part_of_the_machines_busy_time)
{
  uint64_t total0 = 0, idle0 = 0, process0 = 0, total1 = 0, idle1 = 0, process1 = 0;
  ASSERT_TRUE(platform::system_cpu_times(total0, idle0));
  ASSERT_TRUE(platform::process_cpu_time(process0));
  // A third of a second on the CPU, however long the machine's other work
  // keeps this thread waiting (bounded, should it never get the CPU).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  volatile uint64_t x = 0;
  do
  {
    for (int i = 0; i < 100000; ++i)
      x += i;
    ASSERT_TRUE(platform::process_cpu_time(process1));
  } while (process1 - process0 < 3000000 && std::chrono::steady_clock::now() < give_up);
  ASSERT_TRUE(platform::system_cpu_times(total1, idle1));
  const uint64_t busy = (total1 - idle1) - (total0 - idle0);
  // The kernel charges busy time a tick at a time on each core: a few ticks
  // (10 ms each) may still be missing at the second sample.
  const uint64_t slack = 5 * 100000;
  EXPECT_GE(process1 - process0, 3000000u);
  EXPECT_LE(process1 - process0, busy + slack) << "process " << process1 - process0 << ", busy " << busy;
  EXPECT_GE(total1 - total0, busy);
}
}  // namespace machine_load_test
}
