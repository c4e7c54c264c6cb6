// How busy the machine is and what powers it, for mining only while the
// machine is idle and on mains power.
#pragma once

#include <cstdint>
#include <string>

namespace platform
{
  // The first "cpu" line of <proc_root>/stat: total is the sum of its first
  // eight fields, idle is idle plus iowait, cumulative since boot, in the
  // unit of process_cpu_time (100 ns) rather than the kernel's clock ticks.
  // False, writing nothing, when it cannot be read or does not fit 64 bits.
  bool system_cpu_times(std::uint64_t &total, std::uint64_t &idle, const std::string &proc_root = "/proc");

  // CPU time this process has used, in 100 ns units.
  bool process_cpu_time(std::uint64_t &time);

  enum class power_source
  {
    mains,
    battery,
    unknown,
  };

  // From <sys_root>/class/power_supply: an online "Mains" supply is mains; a
  // discharging "Battery" with no online mains is battery; no supply at all
  // is mains (a desktop); a tree that cannot be read is unknown.
  power_source current_power_source(const std::string &sys_root = "/sys");
}
