#include "platform/machine_load.h"

#include <cerrno>
#include <limits>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace platform
{
  namespace
  {
    // Kernel files report no useful size: read until end of file, up to a
    // bound that no real /proc/stat or sysfs attribute comes near.
    bool read_small_file(const std::string &path, std::string &out)
    {
      constexpr std::size_t limit = 1 << 20;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        return false;
      std::string text;
      char buffer[4096];
      bool ok = true;
      for (;;)
      {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
          continue;
        if (got < 0 || text.size() + static_cast<std::size_t>(got) > limit)
        {
          ok = false;
          break;
        }
        if (got == 0)
          break;
        text.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(fd);
      if (ok)
        out.swap(text);
      return ok;
    }

    // The attribute's first line, without its line end.
    bool read_attribute(const std::string &path, std::string &value)
    {
      std::string text;
      if (!read_small_file(path, text))
        return false;
      value = text.substr(0, text.find('\n'));
      return true;
    }

    bool read_decimal(const std::string &text, std::size_t &pos, std::uint64_t &value)
    {
      while (pos < text.size() && text[pos] == ' ')
        ++pos;
      const std::size_t first = pos;
      std::uint64_t v = 0;
      for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
      {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
          return false;
        v = v * 10 + digit;
      }
      if (pos == first)
        return false;
      value = v;
      return true;
    }

    // /proc/stat counts in the kernel's clock ticks (USER_HZ), the process
    // clock in nanoseconds: both are handed out in 100 ns units, so that the
    // one divided by the other is a share and not a factor of 10^5 off.
    bool ticks_to_100ns(std::uint64_t ticks, std::uint64_t &units)
    {
      static const long per_second = ::sysconf(_SC_CLK_TCK);
      if (per_second <= 0)
        return false;
      constexpr std::uint64_t units_per_second = 10000000;
      const std::uint64_t hz = static_cast<std::uint64_t>(per_second);
      const std::uint64_t whole = ticks / hz;
      // A remainder below hz, times 10^7, stays inside 64 bits for any real tick rate.
      const std::uint64_t rest = ticks % hz * units_per_second / hz;
      if (whole > (std::numeric_limits<std::uint64_t>::max() - rest) / units_per_second)
        return false;
      units = whole * units_per_second + rest;
      return true;
    }

    class directory
    {
    public:
      explicit directory(const std::string &path) : m_dir(::opendir(path.c_str())) {}
      ~directory()
      {
        if (m_dir)
          ::closedir(m_dir);
      }
      directory(const directory &) = delete;
      directory &operator=(const directory &) = delete;
      DIR *get() const { return m_dir; }

    private:
      DIR *m_dir;
    };
  }

  bool system_cpu_times(std::uint64_t &total, std::uint64_t &idle, const std::string &proc_root)
  {
    std::string text;
    if (!read_small_file(proc_root + "/stat", text))
      return false;
    // The aggregate line comes first; "cpu0" and the like are single cores.
    static const char prefix[] = "cpu ";
    if (text.compare(0, sizeof(prefix) - 1, prefix) != 0)
      return false;
    const std::string line = text.substr(0, text.find('\n'));
    std::size_t pos = sizeof(prefix) - 1;
    // user nice system idle iowait irq softirq steal; guest time is already
    // inside user and nice, so the later fields are not added.
    std::uint64_t fields[8];
    std::uint64_t sum = 0;
    for (std::uint64_t &field : fields)
    {
      if (!read_decimal(line, pos, field))
        return false;
      if (sum > std::numeric_limits<std::uint64_t>::max() - field)
        return false;
      sum += field;
    }
    if (fields[3] > std::numeric_limits<std::uint64_t>::max() - fields[4])
      return false;
    std::uint64_t total_units = 0, idle_units = 0;
    if (!ticks_to_100ns(sum, total_units) || !ticks_to_100ns(fields[3] + fields[4], idle_units))
      return false;
    total = total_units;
    idle = idle_units;
    return true;
  }

  bool process_cpu_time(std::uint64_t &time)
  {
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
      return false;
    time = static_cast<std::uint64_t>(ts.tv_sec) * 10000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
    return true;
  }

  power_source current_power_source(const std::string &sys_root)
  {
    const std::string folder = sys_root + "/class/power_supply";
    directory dir(folder);
    if (!dir.get())
      return power_source::unknown;

    bool mains_online = false;
    bool battery_discharging = false;
    for (;;)
    {
      errno = 0;
      const dirent *entry = ::readdir(dir.get());
      if (!entry)
      {
        if (errno != 0)
          return power_source::unknown;
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      const std::string supply = folder + "/" + name;
      std::string type;
      if (!read_attribute(supply + "/type", type))
        return power_source::unknown;
      if (type == "Mains")
      {
        std::string online;
        if (!read_attribute(supply + "/online", online))
          return power_source::unknown;
        mains_online = mains_online || online == "1";
      }
      else if (type == "Battery")
      {
        std::string status;
        if (!read_attribute(supply + "/status", status))
          return power_source::unknown;
        battery_discharging = battery_discharging || status == "Discharging";
      }
    }
    if (mains_online)
      return power_source::mains;
    return battery_discharging ? power_source::battery : power_source::mains;
  }
}
