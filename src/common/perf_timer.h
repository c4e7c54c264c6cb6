// Cheap scope timing with the processor's tick counter; logging timers write
// "PERF" lines to the log file, indented by the running timers around them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "easylogging++.h"

namespace tools
{
  std::uint64_t get_tick_count();
  std::uint64_t read_tick_counter();
  // Ticks per nanosecond, times 256; never 0.
  std::uint64_t get_ticks_per_ns();
  // The rate is scaled by 256: a rate value of 768 stands for 3 ticks per nanosecond, so 3000
  // ticks make 1000 ns.
  std::uint64_t ticks_to_nanoseconds(std::uint64_t ticks);

  extern el::Level performance_timer_log_level;
  void set_performance_timer_log_level(el::Level level);

  class TickTimer
  {
  public:
    explicit TickTimer(bool paused = false);
    void pause();
    void resume();
    void restart();
    std::uint64_t elapsed_ns() const;
    bool paused() const { return m_paused; }

  protected:
    std::uint64_t m_ticks;
    bool m_paused;
  };

  class LoggingPerformanceTimer : public TickTimer
  {
  public:
    LoggingPerformanceTimer(const std::string &s, const std::string &cat, std::uint64_t unit, el::Level l = el::Level::Info);
    ~LoggingPerformanceTimer();
    LoggingPerformanceTimer(const LoggingPerformanceTimer &) = delete;
    LoggingPerformanceTimer &operator=(const LoggingPerformanceTimer &) = delete;

  private:
    std::string m_name;
    std::string m_cat;
    std::uint64_t m_unit;
    el::Level m_level;
  };
}

#define PERF_TIMER_NAME(name) corvan_perf_timer_##name
// Declares a local object that lives to the end of the enclosing scope, so the macro cannot be
// wrapped in a block. The category is joined from adjacent literals, so
// CORVAN_DEFAULT_LOG_CATEGORY must be a string literal where the macro is used.
#define PERF_TIMER_UNIT(name, unit) \
  tools::LoggingPerformanceTimer PERF_TIMER_NAME(name)(#name, "perf." CORVAN_DEFAULT_LOG_CATEGORY, unit, tools::performance_timer_log_level)
#define PERF_TIMER_UNIT_L(name, unit, l) \
  tools::LoggingPerformanceTimer PERF_TIMER_NAME(name)(#name, "perf." CORVAN_DEFAULT_LOG_CATEGORY, unit, l)
#define PERF_TIMER(name) PERF_TIMER_UNIT(name, 1000000)
#define PERF_TIMER_L(name, l) PERF_TIMER_UNIT_L(name, 1000000, l)
// Holds the timer by pointer so that it can end before its scope does. The level is fixed at Info,
// whatever performance_timer_log_level says.
#define PERF_TIMER_START_UNIT(name, unit) \
  std::unique_ptr<tools::LoggingPerformanceTimer> PERF_TIMER_NAME(name)(new tools::LoggingPerformanceTimer(#name, "perf." CORVAN_DEFAULT_LOG_CATEGORY, unit, el::Level::Info))
#define PERF_TIMER_START(name) PERF_TIMER_START_UNIT(name, 1000000)
// Resetting the pointer destroys the timer at once; a second stop finds null and does nothing.
#define PERF_TIMER_STOP(name) \
  do                          \
  {                           \
    PERF_TIMER_NAME(name).reset(nullptr); \
  } while (0)
// Works only on timers made by the START macros, as it goes through their pointer, which is null
// after PERF_TIMER_STOP.
#define PERF_TIMER_PAUSE(name) PERF_TIMER_NAME(name)->pause()
#define PERF_TIMER_RESUME(name) PERF_TIMER_NAME(name)->resume()
