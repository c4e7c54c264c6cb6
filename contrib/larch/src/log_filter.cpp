/*
 * Decides which log records pass, from an ordered list of pattern and level rules. setCategories
 * parses text into rules; allowed finds the last rule that matches a category and compares
 * priority numbers, where a smaller number is more severe. The rules, their text and the
 * remembered matches sit behind one mutex in a single registry, and adding a rule drops the
 * remembered matches so that later lookups see the new order.
 */
#include "el_registry.h"

#include <cstring>

namespace el
{
  // A rule admits records whose number is not above its own: a WARNING rule is 2, so Error (1)
  // passes and Info (3) does not. Global lands in the default 7, so a GLOBAL rule admits every
  // level.
  int level_priority(Level level) noexcept
  {
    switch (level)
    {
    case Level::Fatal: return 0;
    case Level::Error: return 1;
    case Level::Warning: return 2;
    case Level::Info: return 3;
    case Level::Debug: return 4;
    case Level::Verbose: return 5;
    case Level::Trace: return 6;
    default: return 7;
    }
  }

  const char *level_long_name(Level level) noexcept
  {
    switch (level)
    {
    case Level::Global: return "GLOBAL";
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Verbose: return "VERBOSE";
    case Level::Info: return "INFO";
    default: return "UNKNOWN";
    }
  }

  const char *level_short_name(Level level) noexcept
  {
    switch (level)
    {
    case Level::Fatal: return "F";
    case Level::Error: return "E";
    case Level::Warning: return "W";
    case Level::Info: return "I";
    case Level::Debug: return "D";
    case Level::Verbose: return "V";
    case Level::Trace: return "T";
    case Level::Global: return "G";
    default: return "?";
    }
  }

  Level levelFromNamePrefix(const char *text) noexcept
  {
    // Exactly the upper- or the lower-case spelling: 'Info' is no level.
    static const struct
    {
      const char *upper;
      const char *lower;
      Level level;
    } names[] = {
      {"DEBUG", "debug", Level::Debug},
      {"INFO", "info", Level::Info},
      {"WARNING", "warning", Level::Warning},
      {"ERROR", "error", Level::Error},
      {"FATAL", "fatal", Level::Fatal},
      {"VERBOSE", "verbose", Level::Verbose},
      {"TRACE", "trace", Level::Trace},
    };
    for (const auto &n : names)
    {
      // One length serves both spellings, and the text may run on past the name, as in
      // 'INFO,net:ERROR'.
      const std::size_t len = std::strlen(n.upper);
      if (std::strncmp(text, n.upper, len) == 0 || std::strncmp(text, n.lower, len) == 0)
        return n.level;
    }
    return Level::Unknown;
  }

  namespace ext
  {
    // A clearing setCategories drops this to 0 and an added rule can only raise it, so 0 stands
    // both for no rules and for FATAL rules alone.
    std::atomic<std::int32_t> max_rule_priority{2147483647};

    VRegistry &vregistry()
    {
      static VRegistry registry;
      return registry;
    }

    bool VRegistry::allowed(Level level, const std::string &category)
    {
      return allowed(level_priority(level), category);
    }

    bool VRegistry::allowed(int priority, const std::string &category)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto cached = m_cache.find(category);
      if (cached != m_cache.end())
        return cached->second >= priority;
      if (m_rules.empty())
        return false;
      // The rule written last wins, so scan from the end.
      for (auto rule = m_rules.rbegin(); rule != m_rules.rend(); ++rule)
      {
        if (base::utils::Str::wildCardMatch(category.c_str(), rule->first.c_str()))
        {
          const int v = level_priority(rule->second);
          // The rule's priority is kept rather than the yes or no, so one entry answers for every
          // level. With '*:INFO,net:FATAL', category net stores 0, and an Info record (3) is
          // refused without trying '*'.
          m_cache.emplace(category, v);
          return v >= priority;
        }
      }
      // Remembered as "no rule": the category stays refused until the rules change.
      m_cache.emplace(category, -1);
      return false;
    }

    // The caller must already hold m_mutex; it is not recursive, so it must not be locked again
    // here.
    void VRegistry::add_rule(const std::string &pattern, Level level)
    {
      m_rules.emplace_back(pattern, level);
      m_cache.clear();
      const int p = level_priority(level);
      if (p > max_rule_priority.load(std::memory_order_relaxed))
        max_rule_priority.store(p, std::memory_order_relaxed);
    }

    void VRegistry::setCategories(const char *categories, bool clear)
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (clear)
      {
        max_rule_priority.store(0, std::memory_order_relaxed);
        m_rules.clear();
        m_cache.clear();
        m_categories.clear();
      }
      if (!categories)
        return;

      if (!m_categories.empty())
        m_categories += ",";
      m_categories += categories;

      std::string name;
      Level level = Level::Unknown;
      bool in_level = false;
      const char *p = categories;
      while (*p)
      {
        const char c = *p;
        if (c == ',')
        {
          // A piece without a name or a level adds no rule, though its text stays in m_categories.
          if (!name.empty() && level != Level::Unknown)
            add_rule(name, level);
          name.clear();
          level = Level::Unknown;
          in_level = false;
          ++p;
        }
        else if (c == ':')
        {
          in_level = true;
          ++p;
        }
        else if (!in_level)
        {
          name += c;
          ++p;
        }
        else if (std::strncmp(p, "GLOBAL", 6) == 0 || std::strncmp(p, "global", 6) == 0)
        {
          level = Level::Global;
          p += 6;
        }
        else
        {
          // An unknown character overwrites a level already read: 'net:INFOx'
          // adds nothing, while 'net:xINFO' skips the x.
          level = levelFromNamePrefix(p);
          // Both spellings are as long as the long name; the step of 1 on no match keeps the loop
          // moving.
          p += level == Level::Unknown ? 1 : std::strlen(level_long_name(level));
        }
      }
      // The last piece has no comma behind it, so its rule is added here.
      if (!name.empty() && level != Level::Unknown)
        add_rule(name, level);
    }

    std::string VRegistry::getCategories()
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_categories;
    }
  }
}
