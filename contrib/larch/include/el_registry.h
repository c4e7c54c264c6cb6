// Our additions beside the easylogging++ back end: the category rules with
// their lock-free fast rejection, the level parser, the console palettes of
// log records and the UTF-8 sanitiser of console text.
//
// Stock easylogging++ has no category rules, so these live in namespace
// el::ext rather than inside the library's own classes, which we leave as
// Debian ships them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "easylogging++.h"

namespace el
{
  // Lower is more severe; 7 for Global, Unknown and anything else.
  int level_priority(Level level) noexcept;

  // "GLOBAL", "TRACE", ... and "UNKNOWN" for any other value.
  const char *level_long_name(Level level) noexcept;

  // One-letter name of the console header: "F", "E", "W", "I", "D", "V", "T", "G", "?".
  const char *level_short_name(Level level) noexcept;

  // The level whose upper- or lower-case name begins `text`; Unknown otherwise.
  Level levelFromNamePrefix(const char *text) noexcept;

  // Log palette (el::LogColor codes: 0 default, 1 red, 2 green, 3 yellow,
  // 4 blue, 5 magenta, 6 cyan). Silent under NO_COLOR and when standard
  // output is not a terminal: an attribute is text in the stream, and a file
  // or pipe must not receive it.
  void setConsoleColor(int log_color, bool bright);

  // Rewrites `text` in place as printable UTF-8; throws std::runtime_error
  // ("Invalid UTF-8", "Invalid code point UTF-8 transformation").
  void sanitizeUtf8(std::string &text);

  namespace ext
  {
    // Colour codes that a record may carry (el::LogColor).
    enum LogColor : int
    {
      color_default = 0,
      color_red = 1,
      color_green = 2,
      color_yellow = 3,
      color_blue = 4,
      color_magenta = 5,
      color_cyan = 6
    };

    // Text attribute (blue 1, green 2, red 4, intensity 8) of a log palette code.
    int log_palette_attribute(int color, bool bright) noexcept;

    // Dispatch actions of our records: the library's normal logging, and
    // file-only for callers that print the text to the console themselves.
    constexpr base::DispatchAction dispatch_normal = base::DispatchAction::NormalLog;
    constexpr base::DispatchAction dispatch_file_only = static_cast<base::DispatchAction>(8);

    // Highest priority any rule lets through, read without a lock by every
    // check (relaxed: a check racing a rule change may see either value, and
    // the registry check behind it is serialised). 2147483647 until the first
    // clearing set: every check then reaches the registry, which has no rules
    // and refuses.
    extern std::atomic<std::int32_t> max_rule_priority;

    class VRegistry
    {
    public:
      bool allowed(Level level, const std::string &category);
      bool allowed(int priority, const std::string &category);
      void setCategories(const char *categories, bool clear);
      std::string getCategories();

    private:
      void add_rule(const std::string &pattern, Level level);

      std::mutex m_mutex;
      std::vector<std::pair<std::string, Level>> m_rules;
      std::map<std::string, int> m_cache;
      std::string m_categories;
    };

    // The one registry of the process, created on first use so that static
    // initialisers of any unit may already ask it.
    VRegistry &vregistry();

    struct Loggers
    {
      // The check before every log statement; category must not be null.
      static bool allowed(Level level, const char *category)
      {
        const int p = level_priority(level);
        if (max_rule_priority.load(std::memory_order_relaxed) < p)
          return false;
        return vregistry().allowed(p, std::string(category));
      }
      static void setCategories(const char *categories, bool clear) { vregistry().setCategories(categories, clear); }
      static std::string getCategories() { return vregistry().getCategories(); }

      // Source locations in log lines lose this prefix.
      static void setFilenameCommonPrefix(const std::string &prefix);
      static std::string getFilenameCommonPrefix();
    };

    // The colour of the record being built on this thread; records nest
    // (a roll-over logs from inside a dispatch), so the scope restores.
    int current_record_color() noexcept;
    class record_color_scope
    {
    public:
      explicit record_color_scope(int color) noexcept;
      ~record_color_scope();
      record_color_scope(const record_color_scope &) = delete;
      record_color_scope &operator=(const record_color_scope &) = delete;

    private:
      int m_saved;
    };

    // What this build's source locations carry in front of their place in the
    // tree, as the units built alone name their files ("/path/to/tree/",
    // "../" or "../tree/").
    const std::string &source_tree_prefix();
    // Every form of the tree's root this build's source locations carry: the
    // one above and the tree's absolute path.
    const std::vector<std::string> &source_tree_prefixes();
    // `file` without the longest of `prefixes` that it starts with.
    std::string strip_source_prefix(const char *file, const std::vector<std::string> &prefixes);
    // `file` without the build's own forms of the root or the registered prefix.
    std::string strip_source_prefix(const char *file);

    // Installs our dispatch in place of the library's default one; idempotent.
    void install_dispatch();
  }
}
