// Category-tagged log statements, the printf-style entries and the log
// configuration.
//
// Every statement asks el::ext::Loggers::allowed first and builds nothing when
// the answer is no. A unit chooses its default category by redefining
// CORVAN_DEFAULT_LOG_CATEGORY after including this header:
//
//   #undef CORVAN_DEFAULT_LOG_CATEGORY
//   #define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"
#pragma once

#include <cstdarg>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>

#include "easylogging++.h"
#include "el_registry.h"

#ifndef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "default"
#endif
// Older spelling kept for headers that name it; follows the redefinable one.
#ifndef LARCH_DEFAULT_LOG_CATEGORY
#define LARCH_DEFAULT_LOG_CATEGORY CORVAN_DEFAULT_LOG_CATEGORY
#endif

// One record: level, category, colour (el::ext::LogColor), dispatch action and
// a message streamed with <<.
#define MCLOG_TYPE(level, cat, color, type, x)                                                   \
  do                                                                                             \
  {                                                                                              \
    if (::el::ext::Loggers::allowed(level, cat))                                                 \
    {                                                                                            \
      ::el::ext::record_color_scope corvan_record_color_(color);                                 \
      ::el::base::Writer(level, __FILE__, __LINE__, ELPP_FUNC, type).construct(1, cat) << x;     \
    }                                                                                            \
  } while (0)

#define MCLOG(level, cat, color, x) MCLOG_TYPE(level, cat, color, ::el::ext::dispatch_normal, x)
#define MCLOG_FILE(level, cat, x) MCLOG_TYPE(level, cat, ::el::ext::color_default, ::el::ext::dispatch_file_only, x)

#define MCFATAL(cat, x) MCLOG(::el::Level::Fatal, cat, ::el::ext::color_default, x)
#define MCERROR(cat, x) MCLOG(::el::Level::Error, cat, ::el::ext::color_default, x)
#define MCWARNING(cat, x) MCLOG(::el::Level::Warning, cat, ::el::ext::color_default, x)
#define MCINFO(cat, x) MCLOG(::el::Level::Info, cat, ::el::ext::color_default, x)
#define MCDEBUG(cat, x) MCLOG(::el::Level::Debug, cat, ::el::ext::color_default, x)
#define MCTRACE(cat, x) MCLOG(::el::Level::Trace, cat, ::el::ext::color_default, x)

#define MCLOG_COLOR(level, cat, color, x) MCLOG(level, cat, color, x)
#define MCLOG_RED(level, cat, x) MCLOG(level, cat, ::el::ext::color_red, x)
#define MCLOG_GREEN(level, cat, x) MCLOG(level, cat, ::el::ext::color_green, x)
#define MCLOG_YELLOW(level, cat, x) MCLOG(level, cat, ::el::ext::color_yellow, x)
#define MCLOG_BLUE(level, cat, x) MCLOG(level, cat, ::el::ext::color_blue, x)
#define MCLOG_MAGENTA(level, cat, x) MCLOG(level, cat, ::el::ext::color_magenta, x)
#define MCLOG_CYAN(level, cat, x) MCLOG(level, cat, ::el::ext::color_cyan, x)

#define MLOG_RED(level, x) MCLOG_RED(level, CORVAN_DEFAULT_LOG_CATEGORY, x)
#define MLOG_GREEN(level, x) MCLOG_GREEN(level, CORVAN_DEFAULT_LOG_CATEGORY, x)
#define MLOG_YELLOW(level, x) MCLOG_YELLOW(level, CORVAN_DEFAULT_LOG_CATEGORY, x)
#define MLOG_BLUE(level, x) MCLOG_BLUE(level, CORVAN_DEFAULT_LOG_CATEGORY, x)
#define MLOG_MAGENTA(level, x) MCLOG_MAGENTA(level, CORVAN_DEFAULT_LOG_CATEGORY, x)
#define MLOG_CYAN(level, x) MCLOG_CYAN(level, CORVAN_DEFAULT_LOG_CATEGORY, x)

#define MFATAL(x) MCFATAL(CORVAN_DEFAULT_LOG_CATEGORY, x)
#define MERROR(x) MCERROR(CORVAN_DEFAULT_LOG_CATEGORY, x)
#define MWARNING(x) MCWARNING(CORVAN_DEFAULT_LOG_CATEGORY, x)
#define MINFO(x) MCINFO(CORVAN_DEFAULT_LOG_CATEGORY, x)
#define MDEBUG(x) MCDEBUG(CORVAN_DEFAULT_LOG_CATEGORY, x)
#define MTRACE(x) MCTRACE(CORVAN_DEFAULT_LOG_CATEGORY, x)
#define MLOG(level, x) MCLOG(level, CORVAN_DEFAULT_LOG_CATEGORY, ::el::ext::color_default, x)
#define MLOG_FILE(level, x) MCLOG_FILE(level, CORVAN_DEFAULT_LOG_CATEGORY, x)

// The "global" category: start-up and progress lines meant for the user.
#define MGINFO(x) MCINFO("global", x)
#define MGINFO_RED(x) MCLOG_RED(::el::Level::Info, "global", x)
#define MGINFO_GREEN(x) MCLOG_GREEN(::el::Level::Info, "global", x)
#define MGINFO_YELLOW(x) MCLOG_YELLOW(::el::Level::Info, "global", x)
#define MGINFO_BLUE(x) MCLOG_BLUE(::el::Level::Info, "global", x)
#define MGINFO_MAGENTA(x) MCLOG_MAGENTA(::el::Level::Info, "global", x)
#define MGINFO_CYAN(x) MCLOG_CYAN(::el::Level::Info, "global", x)

// Numbered levels of the older statements: 0 warning, 1 info, 2 debug, 3 and 4 trace.
#define LOG_ERROR(x) MERROR(x)
#define LOG_PRINT_L0(x) MWARNING(x)
#define LOG_PRINT_L1(x) MINFO(x)
#define LOG_PRINT_L2(x) MDEBUG(x)
#define LOG_PRINT_L3(x) MTRACE(x)
#define LOG_PRINT_L4(x) MTRACE(x)
#define LOG_PRINT_RED(x, level) MLOG_RED(level, x)
#define LOG_PRINT_GREEN(x, level) MLOG_GREEN(level, x)
#define LOG_PRINT_YELLOW(x, level) MLOG_YELLOW(level, x)
#define LOG_PRINT_BLUE(x, level) MLOG_BLUE(level, x)
#define LOG_PRINT_MAGENTA(x, level) MLOG_MAGENTA(level, x)
#define LOG_PRINT_CYAN(x, level) MLOG_CYAN(level, x)
#define LOG_PRINT_RED_L0(x) MLOG_RED(::el::Level::Warning, x)
#define LOG_PRINT_GREEN_L0(x) MLOG_GREEN(::el::Level::Warning, x)
#define LOG_PRINT_YELLOW_L0(x) MLOG_YELLOW(::el::Level::Warning, x)
#define LOG_ERROR_CC(ctx, x) MERROR(x)

// Assertion style of the lower layers: log at error level under the unit's
// category, then return (or throw std::runtime_error with the same text).
#define CHECK_AND_ASSERT_MES(expr, fail_ret_val, message) \
  do                                                      \
  {                                                       \
    if (!(expr))                                          \
    {                                                     \
      MERROR(message);                                    \
      return fail_ret_val;                                \
    }                                                     \
  } while (0)

#define CHECK_AND_ASSERT_MES_NO_RET(expr, message) \
  do                                               \
  {                                                \
    if (!(expr))                                   \
    {                                              \
      MERROR(message);                             \
      return;                                      \
    }                                              \
  } while (0)

#define CHECK_AND_NO_ASSERT_MES_L(expr, fail_ret_val, l, message) \
  do                                                              \
  {                                                               \
    if (!(expr))                                                  \
    {                                                             \
      LOG_PRINT_L##l(message);                                    \
      return fail_ret_val;                                        \
    }                                                             \
  } while (0)

#define CHECK_AND_NO_ASSERT_MES(expr, fail_ret_val, message) CHECK_AND_NO_ASSERT_MES_L(expr, fail_ret_val, 0, message)

#define CHECK_AND_ASSERT(expr, fail_ret_val) \
  do                                         \
  {                                          \
    if (!(expr))                             \
    {                                        \
      MERROR("WRONG EXPRESSION: " #expr);    \
      return fail_ret_val;                   \
    }                                        \
  } while (0)

#define ASSERT_MES_AND_THROW(message)          \
  do                                           \
  {                                            \
    std::ostringstream corvan_throw_ss_;       \
    corvan_throw_ss_ << message;               \
    MERROR(corvan_throw_ss_.str());            \
    throw std::runtime_error(corvan_throw_ss_.str()); \
  } while (0)

#define CHECK_AND_ASSERT_THROW_MES(expr, message) \
  do                                              \
  {                                               \
    if (!(expr))                                  \
      ASSERT_MES_AND_THROW(message);              \
  } while (0)

// Catch-all wrappers: "Exception at [label], what=..." for standard exceptions,
// "Exception at [label], generic exception \"...\"" for anything else.
#define TRY_ENTRY() \
  try               \
  {
#define CATCH_ENTRY(location, return_val)                                         \
  }                                                                               \
  catch (const std::exception &corvan_ex_)                                        \
  {                                                                               \
    MERROR("Exception at [" << location << "], what=" << corvan_ex_.what());      \
    return return_val;                                                            \
  }                                                                               \
  catch (...)                                                                     \
  {                                                                               \
    MERROR("Exception at [" << location << "], generic exception \"...\"");       \
    return return_val;                                                            \
  }
#define CATCH_ENTRY_L0(location, return_val) CATCH_ENTRY(location, return_val)
#define CATCH_ENTRY_L1(location, return_val) CATCH_ENTRY(location, return_val)

// Printf-style entries with plain, unmangled names, for code that is not a
// class. They format before filtering; a disabled statement returns true.
bool clog(el::Level level, const char *category, const char *format, va_list args);
extern "C"
{
  bool clog_error(const char *category, const char *format, ...) __attribute__((format(printf, 2, 3)));
  bool clog_warning(const char *category, const char *format, ...) __attribute__((format(printf, 2, 3)));
  bool clog_info(const char *category, const char *format, ...) __attribute__((format(printf, 2, 3)));
  bool clog_debug(const char *category, const char *format, ...) __attribute__((format(printf, 2, 3)));
  bool clog_trace(const char *category, const char *format, ...) __attribute__((format(printf, 2, 3)));
}

// Log configuration.
// Default values of the start-up options "max-log-file-size" and "max-log-files".
constexpr std::size_t CORVAN_DEFAULT_LOG_FILE_SIZE = 104850000;
constexpr std::size_t CORVAN_DEFAULT_LOG_FILES = 50;

void clog_configure(const std::string &filename_base, bool console,
                    std::size_t max_log_file_size = CORVAN_DEFAULT_LOG_FILE_SIZE,
                    std::size_t max_log_files = CORVAN_DEFAULT_LOG_FILES);
std::string clog_default_log_path(const char *default_filename);
void clog_set_log(const char *log);
void clog_set_categories(const char *categories);
void clog_set_level(int level);
inline void clog_set_log_level(int level) { clog_set_level(level); }
std::string clog_current_categories();
inline std::string clog_get_categories() { return clog_current_categories(); }

// The roll-out callback that clog_configure installs.
void rotate_log_file(const char *current_file_name, std::size_t size);

// The rule text of a numeric preset 0 to 4; null for any other level.
const char *clog_preset(int level) noexcept;

// Console palette (codes of larch::console_colour), used by the console loop
// and message printing: nothing unless standard output is a terminal and
// NO_COLOR is unset or empty.
bool console_no_color();
// Text attribute of a console palette code; -1 for a code that changes nothing.
int console_palette_attribute(int color, bool bright) noexcept;
bool console_is_tty();
void console_set_color(int color, bool bright);
void console_reset_color();
bool enable_console_virtual_terminal();

namespace larch
{
  enum console_colour
  {
    console_color_default = 0,
    console_color_white = 1,
    console_color_red = 2,
    console_color_green = 3,
    console_color_blue = 4,
    console_color_cyan = 5,
    console_color_magenta = 6,
    console_color_yellow = 7
  };

  inline void set_console_color(int color, bool bright) { ::console_set_color(color, bright); }
  inline void reset_console_color() { ::console_reset_color(); }
}
