#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "miner_fakes.h"

namespace
{
namespace miner_background_test
{
namespace
{
  using miner_test::eventually;
  using miner_test::rig;
  using miner_test::system_sample;

  const std::string started_90 =
    "cpu is 100% idle, idle threshold is 90%, ac power : 1, background mining started, good luck!";

  // Whether `want` occurs in `got` in this order, other lines between.
  bool in_order(const std::vector<std::string> &got, const std::vector<std::string> &want)
  {
    size_t i = 0;
    for (const std::string &line : got)
      if (i < want.size() && line == want[i])
        ++i;
    return i == want.size();
  }
}

TEST(miner_background, percentages_are_rounded_up_and_cut_to_8_bits)
{
  struct case_t
  {
    uint64_t part, total;
    unsigned percent;
  };
  const case_t cases[] = {
    {0, 0, 0},    {5, 0, 0},      {0, 256, 0},   {1, 3, 34},  {115, 256, 45},
    {256, 256, 100}, {1, 1000, 1}, {768, 256, 44}, // 300 % cut to 8 bits
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.percent, cryptonote::miner::get_percentage(c.part, c.total)) << c.part << "/" << c.total;
}

TEST(miner_background, the_setters_keep_their_ranges)
{
  rig r;
  struct case_t
  {
    const char *name;
    std::function<bool()> set;
    bool taken;
  };
  const case_t cases[] = {
    {"min idle 10", [&] { return r.m.set_min_idle_seconds(10); }, true},
    {"min idle 3600", [&] { return r.m.set_min_idle_seconds(3600); }, true},
    {"min idle 9", [&] { return r.m.set_min_idle_seconds(9); }, false},
    {"min idle 3601", [&] { return r.m.set_min_idle_seconds(3601); }, false},
    {"idle threshold 99", [&] { return r.m.set_idle_threshold(99); }, true},
    {"idle threshold 100", [&] { return r.m.set_idle_threshold(100); }, false},
    {"mining target 1", [&] { return r.m.set_mining_target(1); }, true},
    {"mining target 100", [&] { return r.m.set_mining_target(100); }, true},
    {"mining target 0", [&] { return r.m.set_mining_target(0); }, false},
    {"mining target 101", [&] { return r.m.set_mining_target(101); }, false},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(c.taken, c.set()) << c.name;
  EXPECT_EQ(3600u, r.m.get_min_idle_seconds());
  EXPECT_EQ(99u, r.m.get_idle_threshold());
  EXPECT_EQ(100u, r.m.get_mining_target());
}

// Each case scripts the machine: the first system sample, then one per pass
// that samples; process times; power answers (mains when none is left). The
// controller runs `passes` passes, then waits for `stop`.
TEST(miner_background, the_controller_follows_idle_time_power_and_its_own_share)
{
  struct case_t
  {
    const char *name;
    uint8_t threshold;
    bool ignore_battery;
    std::vector<system_sample> system;
    std::vector<uint64_t> process;
    std::vector<boost::logic::tribool> battery;
    unsigned passes;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    unsigned battery_queries;
  };
  const boost::logic::tribool unknown = boost::logic::indeterminate;
  // Per open pass: 256 ticks, 141 idle (56 %) and 115 of the miner (45 %).
  const std::vector<system_sample> busy45 = {{0, 0}, {256, 256}, {512, 397}, {768, 538}};
  std::vector<system_sample> idle_machine = {{0, 0}, {256, 256}};
  for (uint64_t i = 2; i <= 13; ++i)
    idle_machine.push_back({256 * i, 256 * i});
  const case_t cases[] = {
    {"miner above target: the sleep grows by 5 a pass", 90, false, busy45, {0, 115, 230}, {}, 3,
     {started_90, "idle percentage is 56%, miner percentage is 45%, ac power : 1", "m_miner_extra_sleep 405",
      "m_miner_extra_sleep 410"},
     {}, 3},
    {"miner idle: the sleep falls by 40 a pass, to 5", 90, false, idle_machine, std::vector<uint64_t>(13, 0), {}, 13,
     {started_90, "m_miner_extra_sleep 360", "m_miner_extra_sleep 40", "m_miner_extra_sleep 5",
      "m_miner_extra_sleep 5"},
     {"m_miner_extra_sleep 0"}, 13},
    {"threshold 0 opens on the first pass", 0, false, {{0, 0}, {256, 0}}, {0}, {}, 1,
     {"idle percentage is 0",
      "cpu is 0% idle, idle threshold is 0%, ac power : 1, background mining started, good luck!"},
     {}, 1},
    {"a busy machine keeps the gate closed", 90, false, {{0, 0}, {256, 128}, {512, 384}}, {0}, {}, 2,
     {"idle percentage is 50", "idle percentage is 100", started_90}, {}, 2},
    {"no time passed is 0 %", 90, false, {{100, 50}, {100, 50}}, {}, {}, 1, {"idle percentage is 0"}, {started_90}, 1},
    {"unknown power keeps a closed gate closed, without sampling", 90, false, {{0, 0}}, {}, {unknown, unknown}, 2, {},
     {started_90, "idle percentage is 0"}, 2},
    {"battery power keeps a closed gate closed", 90, false, {{0, 0}}, {}, {true}, 1, {}, {"idle percentage is 0"}, 1},
    {"unknown power closes an open gate", 90, false, {{0, 0}, {256, 256}, {512, 512}}, {0, 0}, {false, unknown}, 2,
     {started_90, "idle percentage is 100%, miner percentage is 0%, ac power : 0",
      "cpu is 100% idle, idle threshold is 90%, ac power : 0, background mining stopping, thanks for your "
      "contribution!"},
     {}, 2},
    {"ignoring the battery never asks", 90, true, {{0, 0}, {256, 256}}, {0}, {true}, 1, {started_90}, {}, 0},
    {"a busy machine closes an open gate", 90, false, {{0, 0}, {256, 256}, {512, 256 + 25}}, {0, 0}, {}, 2,
     {started_90,
      "cpu is 10% idle, idle threshold is 90%, ac power : 1, background mining stopping, thanks for your "
      "contribution!"},
     {}, 2},
  };
  for (const case_t &c : cases)
  {
    rig r;
    r.hash.unlimited();
    r.env.system.assign(c.system.begin(), c.system.end());
    r.env.process.assign(c.process.begin(), c.process.end());
    r.env.battery.assign(c.battery.begin(), c.battery.end());
    r.env.passes = c.passes;
    ASSERT_TRUE(r.m.set_idle_threshold(c.threshold));
    common_test::log_records logs("*:WARNING,miner:DEBUG", {"miner", "global"});
    ASSERT_TRUE(r.m.start(cryptonote::account_public_address{}, 1, true, c.ignore_battery)) << c.name;
    ASSERT_TRUE(eventually([&] { return r.env.script_done(); })) << c.name;
    ASSERT_TRUE(r.m.stop()) << c.name;
    std::vector<std::string> got;
    for (const auto &record : logs.take())
      if (record.category == "miner")
        got.push_back(record.message);
    EXPECT_TRUE(in_order(got, c.lines)) << c.name;
    for (const std::string &line : c.absent)
      EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), line)) << c.name << ": " << line;
    EXPECT_EQ(c.battery_queries, r.env.battery_queries) << c.name;
  }
}

TEST(miner_background, the_controller_samples_every_min_idle_seconds_closed_and_every_10_s_open)
{
  rig r;
  r.hash.unlimited();
  r.env.system = {{0, 0}, {256, 128}, {512, 384}, {768, 640}};
  r.env.process = {0, 0};
  r.env.passes = 3;
  ASSERT_TRUE(r.m.set_min_idle_seconds(25));
  ASSERT_TRUE(r.m.start(cryptonote::account_public_address{}, 2, true));
  ASSERT_TRUE(eventually([&] { return r.env.script_done(); }));
  // Once the gate is open the mining threads hash.
  EXPECT_TRUE(eventually([&] { return r.hash.calls() > 0; }));
  ASSERT_TRUE(r.m.stop());
  // Closed (50 %), closed then opened (100 %), open, then the wait for stop.
  EXPECT_EQ((std::vector<uint64_t>{25000, 25000, 10000, 10000}), r.env.pass_sleeps());
}

// The controller divides this process's CPU time by the machine's, as the
// real counters give them: a thread on the CPU between two samples is one
// core's share of the machine, a sleeping process next to none. What the
// share ought to be comes from the standard clocks: the CPU time the process
// got over the cores times the time that passed. A loaded machine gives the
// burner less than a whole core, and the machine's total, which counts every
// core's time whoever uses it, still grows by the cores times the time. The
// cores are those the total counts, the single-core lines of /proc/stat: a
// process limited to fewer processors (a CPU set, a container) still sees the
// machine's total.
TEST(miner_background, the_real_counters_give_the_miner_its_share_of_the_machine)
{
  using wall_clock = std::chrono::steady_clock;
  unsigned cores = 0;
  {
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line))
      if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && line[3] >= '0' && line[3] <= '9')
        ++cores;
  }
  ASSERT_GT(cores, 0u);
  struct case_t
  {
    const char *name;
    bool burn;
  };
  const case_t cases[] = {{"one core busy", true}, {"asleep", false}};
  for (const case_t &c : cases)
  {
    uint64_t total0 = 0, idle0 = 0, process0 = 0, total1 = 0, idle1 = 0, process1 = 0;
    ASSERT_TRUE(cryptonote::miner::get_system_times(total0, idle0)) << c.name;
    ASSERT_TRUE(cryptonote::miner::get_process_time(process0)) << c.name;
    const wall_clock::time_point wall0 = wall_clock::now();
    const std::clock_t cpu0 = std::clock();
    if (c.burn)
    {
      // Half a second on the CPU, however long the machine keeps this
      // thread waiting for it (bounded, should it never get it).
      volatile uint64_t x = 0;
      while (std::clock() - cpu0 < CLOCKS_PER_SEC / 2 && wall_clock::now() - wall0 < std::chrono::seconds(20))
        for (int i = 0; i < 100000; ++i)
          x += i;
    }
    else
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const std::clock_t cpu1 = std::clock();
    const wall_clock::time_point wall1 = wall_clock::now();
    ASSERT_TRUE(cryptonote::miner::get_process_time(process1)) << c.name;
    ASSERT_TRUE(cryptonote::miner::get_system_times(total1, idle1)) << c.name;

    const unsigned share = cryptonote::miner::get_percentage(process1 - process0, total1 - total0);
    const double cpu_seconds = static_cast<double>(cpu1 - cpu0) / CLOCKS_PER_SEC;
    const double wall_seconds = std::chrono::duration<double>(wall1 - wall0).count();
    const double expected = 100.0 * cpu_seconds / (cores * wall_seconds);
    RecordProperty(std::string(c.name) + " share", std::to_string(share));
    RecordProperty(std::string(c.name) + " expected", std::to_string(expected));
    if (c.burn)
    {
      EXPECT_GE(cpu_seconds, 0.5) << "the burner never got the CPU";
    }
    // The band is wide: the kernel charges the machine's time a tick at a
    // time on each core. The miner's share is rounded up to a whole percent
    // and cut to 8 bits, so the share before rounding is held to it too.
    const double unrounded = 100.0 * static_cast<double>(process1 - process0) / static_cast<double>(total1 - total0);
    EXPECT_LE(expected * 0.5, unrounded) << c.name << ": " << cores << " cores";
    EXPECT_GE(expected * 1.5 + 0.5, unrounded) << c.name << ": " << cores << " cores";
    EXPECT_LE(std::floor(expected * 0.5), share) << c.name << ": expected " << expected << " %";
    EXPECT_GE(std::ceil(expected * 1.5 + 0.5), share) << c.name << ": expected " << expected << " %";
    // Idle time runs in the same unit: it never exceeds the total.
    EXPECT_LE(idle1 - idle0, total1 - total0) << c.name;
  }
}
}  // namespace miner_background_test
}
