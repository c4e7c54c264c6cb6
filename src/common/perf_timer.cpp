/*
 * Measures elapsed time in processor ticks and logs how long nested scopes took. A calibration
 * against the steady clock supplies the factor that turns ticks into nanoseconds. Logging timers
 * register in a per-thread stack when built and write their line when destroyed, so an inner
 * scope's line precedes that of the scope around it. They must therefore end in reverse order of
 * creation, on the thread that created them.
 */
#include "common/perf_timer.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "perf"

namespace
{
  // The timers alive on this thread, innermost last; absent between
  // outermost scopes, so each outermost scope starts with a header line.
  thread_local std::unique_ptr<std::vector<tools::LoggingPerformanceTimer *>> performance_timers;

  std::uint64_t steady_ns()
  {
    return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }

  // Calibrated once; the namespace-scope reference below makes that happen
  // during static initialisation, before the timed work, while a timer in
  // another unit's initialiser still finds the factor ready.
  std::uint64_t factor()
  {
    static const std::uint64_t f = tools::get_ticks_per_ns();
    return f;
  }
  [[maybe_unused]] const std::uint64_t calibrated_at_start = factor();

  // File only, and decided by the category rules alone, as the callers asked.
  void write_record(el::Level level, const std::string &category, const std::string &text)
  {
    el::ext::record_color_scope color(el::ext::color_default);
    el::base::Writer(level, __FILE__, __LINE__, ELPP_FUNC, el::ext::dispatch_file_only).construct(1, category.c_str())
      << text;
  }
}

namespace tools
{
  el::Level performance_timer_log_level = el::Level::Info;

  std::uint64_t read_tick_counter()
  {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    // Here a tick is a nanosecond, and the calibrated factor comes out near 256.
    return steady_ns();
#endif
  }

  std::uint64_t get_tick_count()
  {
    return read_tick_counter();
  }

  // The result is in 256ths of a tick per nanosecond, which keeps a fraction in integer
  // arithmetic. At 3 GHz, 100000000 ns span 300000000 ticks, giving 768. The loop spins for just
  // over 100 ms.
  std::uint64_t get_ticks_per_ns()
  {
    const std::uint64_t t0 = steady_ns();
    const std::uint64_t r0 = read_tick_counter();
    std::uint64_t t1;
    do
      t1 = steady_ns();
    while (t1 - t0 <= 100000000);
    const std::uint64_t r1 = read_tick_counter();
    const std::uint64_t scaled = 256 * (r1 - r0);
    // The quotient would be zero here, and callers divide by it.
    if (scaled < t1 - t0)
      return 1;
    return scaled / (t1 - t0);
  }

  std::uint64_t ticks_to_nanoseconds(std::uint64_t ticks)
  {
    // With a factor of 768, 3000 ticks give 1000 ns. The product fits 64 bits only while ticks
    // stays below 2^56.
    return 256 * ticks / factor();
  }

  void set_performance_timer_log_level(el::Level level)
  {
    switch (level)
    {
    case el::Level::Trace:
    case el::Level::Debug:
    case el::Level::Fatal:
    case el::Level::Error:
    case el::Level::Warning:
    case el::Level::Info:
      break;
    default:
      MERROR("Wrong log level: " << el::level_long_name(level) << ", using Info");
      level = el::Level::Info;
    }
    performance_timer_log_level = level;
  }

  // While running, m_ticks holds the start reading; while paused, the ticks gathered so far.
  TickTimer::TickTimer(bool paused) : m_ticks(paused ? 0 : read_tick_counter()), m_paused(paused) {}

  void TickTimer::pause()
  {
    if (m_paused)
      return;
    m_ticks = read_tick_counter() - m_ticks;
    m_paused = true;
  }

  void TickTimer::resume()
  {
    if (!m_paused)
      return;
    // Moves the start back by the time already gathered. Started at 1000 and paused at 1500, the
    // timer holds 500; resumed at 4000 it holds 3500, so a reading at 4200 gives 700.
    m_ticks = read_tick_counter() - m_ticks;
    m_paused = false;
  }

  void TickTimer::restart()
  {
    m_ticks = m_paused ? 0 : read_tick_counter();
  }

  std::uint64_t TickTimer::elapsed_ns() const
  {
    return ticks_to_nanoseconds(m_paused ? m_ticks : read_tick_counter() - m_ticks);
  }

  LoggingPerformanceTimer::LoggingPerformanceTimer(const std::string &s, const std::string &cat, std::uint64_t unit, el::Level l)
    : TickTimer(false), m_name(s), m_cat(cat), m_unit(unit), m_level(l)
  {
    if (!performance_timers)
    {
      // The outermost timer's level and category alone decide whether the header appears.
      if (el::ext::vregistry().allowed(m_level, m_cat))
        write_record(m_level, m_cat, "PERF             ----------");
      performance_timers.reset(new std::vector<LoggingPerformanceTimer *>());
      performance_timers->reserve(16);
    }
    performance_timers->push_back(this);
  }

  LoggingPerformanceTimer::~LoggingPerformanceTimer()
  {
    pause();
    // Removes this timer, taken to be the last one, so the count below covers just the enclosing
    // timers.
    performance_timers->pop_back();
    if (el::ext::vregistry().allowed(m_level, m_cat))
    {
      // The unit must lie between 1 and 1000000000, or a divisor becomes zero. A unit of 1000
      // prints milliseconds: 6000000 ticks at factor 768 are 2000000 ns, shown as 2.
      char s[12];
      // Units per second: 1e9 / unit nanoseconds each.
      std::snprintf(s, sizeof(s), "%8llu  ",
                    static_cast<unsigned long long>(m_ticks * 256 / factor() / (1000000000 / m_unit)));
      // Paused outer timers add no indentation.
      std::size_t running = 0;
      for (const LoggingPerformanceTimer *t : *performance_timers)
        if (!t->paused())
          ++running;
      write_record(m_level, m_cat, "PERF " + std::string(s) + std::string(running * 2, ' ') + "  " + m_name);
    }
    if (performance_timers->empty())
      performance_timers.reset();
  }
}
