#include "misc_log_ex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/console.h"

namespace
{
  // NO_COLOR counts only when it is set to something: an empty value leaves colours on.
  bool no_color_from_environment()
  {
    const char *v = std::getenv("NO_COLOR");
    return v && *v;
  }

  // The log palette keeps its own copy of the flag, taken on its first use.
  bool log_palette_no_color()
  {
    static const bool no_color = no_color_from_environment();
    return no_color;
  }

  int level_color(el::Level level)
  {
    switch (level)
    {
    case el::Level::Fatal:
    case el::Level::Error: return el::ext::color_red;
    case el::Level::Warning: return el::ext::color_yellow;
    case el::Level::Info: return el::ext::color_cyan;
    case el::Level::Debug: return el::ext::color_green;
    case el::Level::Trace: return el::ext::color_magenta;
    default: return el::ext::color_default;
    }
  }

  thread_local int t_record_color = 0;

  std::mutex g_prefix_mutex;
  std::string g_source_prefix;

  // The logger's message stream is the library's; the one public way to reach
  // it is a stream manipulator through a MessageBuilder. We use that to give a
  // copy of the record one line of the message (the library's LogMessage takes
  // its text from that stream).
  thread_local const std::string *t_stream_text = nullptr;
  std::ostream &replace_stream_text(std::ostream &os)
  {
    if (auto *ss = dynamic_cast<std::stringstream *>(&os))
      ss->str(t_stream_text ? *t_stream_text : std::string());
    return os;
  }

  void set_logger_stream(el::Logger *logger, const std::string &text)
  {
    t_stream_text = &text;
    el::base::MessageBuilder builder;
    builder.initialize(logger);
    builder << replace_stream_text;
    t_stream_text = nullptr;
  }

  // Pieces that end at a "\n" are lines, empty ones included; the text after
  // the last "\n" is a line only when not empty.
  std::vector<std::string> split_message_lines(const std::string &text)
  {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;)
    {
      const std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos)
        break;
      lines.emplace_back(text, start, nl - start);
      start = nl + 1;
    }
    if (start < text.size() || lines.empty())
      lines.emplace_back(text, start);
    return lines;
  }

  class console_dispatch final : public el::LogDispatchCallback
  {
  protected:
    void handle(const el::LogDispatchData *data) override
    {
      el::LogDispatchCallback::handle(data);
      el::base::threading::ScopedLock file_lock(fileHandle(data));

      const el::LogMessage *record = data->logMessage();
      el::Logger *logger = record->logger();
      const el::base::DispatchAction action = data->dispatchAction();
      if (action != el::ext::dispatch_normal && action != el::ext::dispatch_file_only)
        return;

      const std::string message = record->message();
      const std::string file = el::ext::strip_source_prefix(record->file().c_str());
      const std::vector<std::string> lines = split_message_lines(message);
      for (const std::string &line : lines)
      {
        set_logger_stream(logger, line);
        const el::LogMessage copy(record->level(), file, record->line(), record->func(), record->verboseLevel(), logger);
        std::string log_line = logger->logBuilder()->build(&copy, true);

        el::base::TypedConfigurations *tc = logger->typedConfigurations();
        std::string header = el::base::utils::DateTime::getDateTime(
          tc->logFormat(record->level()).dateTimeFormat().c_str(), &tc->subsecondPrecision(record->level()));
        header += '\t';
        header += el::level_short_name(record->level());
        header += ' ';

        dispatch(*record, action, header, line, log_line);
      }
      // The writer clears the stream after dispatch; leave it as it found it.
      set_logger_stream(logger, message);
    }

  private:
    void dispatch(const el::LogMessage &record, el::base::DispatchAction action, const std::string &header,
                  std::string console_text, const std::string &log_line)
    {
      el::Logger *logger = record.logger();
      el::base::TypedConfigurations *tc = logger->typedConfigurations();
      const el::Level level = record.level();

      if (tc->toFile(level))
      {
        el::base::type::fstream_t *fs = tc->fileStream(level);
        if (fs)
        {
          fs->write(log_line.data(), log_line.size());
          if (!fs->fail())
          {
            // Without a configured threshold every line is flushed; the flush
            // is also where the library checks the size and rolls the file.
            if (el::Loggers::hasFlag(el::LoggingFlag::ImmediateFlush) || logger->isFlushNeeded(level))
              logger->flush(level, fs);
          }
        }
      }

      if (action != el::ext::dispatch_normal || !tc->toStandardOutput(level))
        return;

      const int c = level_color(level);
      el::setConsoleColor(c, false);
      std::cout << header;
      const int record_color = el::ext::current_record_color();
      if (record_color != el::ext::color_default)
        el::setConsoleColor(record_color, true);
      else
        el::setConsoleColor(c, false);
      // Sanitised before its line break is added: a sequence cut short at the
      // end of the line must not swallow the "\n".
      try
      {
        el::sanitizeUtf8(console_text);
      }
      catch (const std::exception &)
      {
        console_text = "<Invalid UTF-8 in log>";
      }
      std::cout << console_text << '\n';
      el::setConsoleColor(el::ext::color_default, false);
      std::cout << std::flush;
    }
  };
}

// Attribute of an el::LogColor code; above 6 is white.
int el::ext::log_palette_attribute(int color, bool bright) noexcept
{
  switch (color)
  {
  case 1: return bright ? 12 : 4;
  case 2: return bright ? 10 : 2;
  case 3: return bright ? 14 : 6;
  case 4: return bright ? 9 : 1;
  case 5: return bright ? 13 : 5;
  case 6: return bright ? 11 : 3;
  default: return bright ? 15 : 7;
  }
}

// Attribute of a console_colour code; -1 for codes that change nothing.
int console_palette_attribute(int color, bool bright) noexcept
{
  switch (color)
  {
  case 0:
  case 1: return bright ? 15 : 7;
  case 2: return bright ? 12 : 4;
  case 3: return bright ? 10 : 2;
  case 4: return 9; // plain blue is too dark to read on a black console
  case 5: return bright ? 11 : 3;
  case 6: return bright ? 13 : 5;
  case 7: return bright ? 14 : 6;
  default: return -1;
  }
}

namespace el
{
  void setConsoleColor(int log_color, bool bright)
  {
    // On a POSIX system an attribute is text in the stream, so unlike a
    // console call that fails harmlessly it must not reach a file or pipe.
    if (log_palette_no_color() || !console_is_tty())
      return;
    platform::write_text_attribute(std::cout, ext::log_palette_attribute(log_color, bright));
  }

  void sanitizeUtf8(std::string &text)
  {
    std::size_t in = 0, out = 0;
    const std::size_t size = text.size();
    while (in < size)
    {
      const unsigned char b = static_cast<unsigned char>(text[in]);
      std::size_t extra;
      std::uint32_t cp;
      if (b < 0x80)
      {
        extra = 0;
        cp = b;
      }
      else if ((b & 0xE0) == 0xC0)
      {
        extra = 1;
        cp = b & 0x1F;
      }
      else if ((b & 0xF0) == 0xE0)
      {
        extra = 2;
        cp = b & 0x0F;
      }
      else if ((b & 0xF8) == 0xF0)
      {
        extra = 3;
        cp = b & 0x07;
      }
      else
        throw std::runtime_error("Invalid UTF-8");
      if (size - in - 1 < extra)
        throw std::runtime_error("Invalid UTF-8");
      // Only the low six bits of a continuation byte count; a bad top pair is
      // not refused, and the re-encoding below makes the output valid anyway.
      for (std::size_t i = 1; i <= extra; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[in + i]) & 0x3F);
      in += extra + 1;

      if (cp == 9 || cp == 10 || cp == 13)
        text[out++] = static_cast<char>(cp);
      else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
        text[out++] = '?';
      else if (cp < 0x80)
        text[out++] = static_cast<char>(cp);
      else if (cp > 0x10FFFF)
        throw std::runtime_error("Invalid code point UTF-8 transformation");
      else if (cp < 0x800)
      {
        text[out++] = static_cast<char>(0xC0 | (cp >> 6));
        text[out++] = static_cast<char>(0x80 | (cp & 0x3F));
      }
      else if (cp < 0x10000)
      {
        text[out++] = static_cast<char>(0xE0 | (cp >> 12));
        text[out++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text[out++] = static_cast<char>(0x80 | (cp & 0x3F));
      }
      else
      {
        text[out++] = static_cast<char>(0xF0 | (cp >> 18));
        text[out++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        text[out++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text[out++] = static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    text.resize(out);
  }

  namespace ext
  {
    int current_record_color() noexcept
    {
      return t_record_color;
    }

    record_color_scope::record_color_scope(int color) noexcept
      : m_saved(t_record_color)
    {
      t_record_color = color;
    }

    record_color_scope::~record_color_scope()
    {
      t_record_color = m_saved;
    }

    void Loggers::setFilenameCommonPrefix(const std::string &prefix)
    {
      std::lock_guard<std::mutex> lock(g_prefix_mutex);
      g_source_prefix = prefix;
    }

    std::string Loggers::getFilenameCommonPrefix()
    {
      std::lock_guard<std::mutex> lock(g_prefix_mutex);
      return g_source_prefix;
    }

    // The build takes the tree's prefix off every unit's file names where the
    // compiler has a prefix map. Elsewhere a unit names its file by absolute
    // path, or, when ccache made the command line relative, by its path from
    // the build folder ("../" with the build folder inside the tree,
    // "../<tree>/" with it beside). This file's own name shows the form its
    // unit got, and so the form of every unit built alone; nothing
    // path-dependent is compiled into it for that.
    const std::string &source_tree_prefix()
    {
      static const std::string prefix = [] {
        static const char in_tree[] = "contrib/larch/src/log_output.cpp";
        const std::string file = __FILE__;
        const std::size_t tail = sizeof(in_tree) - 1;
        if (file.size() >= tail && file.compare(file.size() - tail, tail, in_tree) == 0)
          return file.substr(0, file.size() - tail);
        return std::string();
      }();
      return prefix;
    }

    // Units built in batches include their files by absolute path, which
    // ccache does not shorten: the tree's root as the build knows it is the
    // other form. Only this file carries it.
    const std::vector<std::string> &source_tree_prefixes()
    {
      static const std::vector<std::string> prefixes = [] {
        std::vector<std::string> forms;
#ifdef CORVAN_SOURCE_ROOT
        forms.push_back(CORVAN_SOURCE_ROOT);
#endif
        if (!source_tree_prefix().empty() &&
            std::find(forms.begin(), forms.end(), source_tree_prefix()) == forms.end())
          forms.push_back(source_tree_prefix());
        return forms;
      }();
      return prefixes;
    }

    // Of the prefixes that match, the longest: the forms of one root differ in
    // length, and what follows the root must stay whole.
    static std::size_t longest_match(const char *file, const std::vector<std::string> &prefixes)
    {
      std::size_t cut = 0;
      for (const std::string &prefix : prefixes)
        if (prefix.size() > cut && std::strncmp(file, prefix.c_str(), prefix.size()) == 0)
          cut = prefix.size();
      return cut;
    }

    std::string strip_source_prefix(const char *file, const std::vector<std::string> &prefixes)
    {
      return file + longest_match(file, prefixes);
    }

    std::string strip_source_prefix(const char *file)
    {
      std::size_t cut = longest_match(file, source_tree_prefixes());
      const std::string registered = Loggers::getFilenameCommonPrefix();
      if (registered.size() > cut && std::strncmp(file, registered.c_str(), registered.size()) == 0)
        cut = registered.size();
      return file + cut;
    }

    void install_dispatch()
    {
      el::Helpers::uninstallLogDispatchCallback<el::base::DefaultLogDispatchCallback>("DefaultLogDispatchCallback");
      el::Helpers::installLogDispatchCallback<console_dispatch>("CorvanConsoleDispatch");
    }
  }
}

// The record is written here, not in a helper: its source location is that
// of clog itself, whichever entry the caller used.
bool clog(el::Level level, const char *category, const char *format, va_list args)
{
  va_list measure;
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0)
    return false;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(n) + 1]);
  if (!buffer)
    return false;
  if (std::vsnprintf(buffer.get(), static_cast<std::size_t>(n) + 1, format, args) < 0)
    return false;
  try
  {
    if (!el::ext::Loggers::allowed(level, category))
      return true;
    el::ext::record_color_scope color(el::ext::color_default);
    el::base::Writer(level, __FILE__, __LINE__, ELPP_FUNC, el::ext::dispatch_normal).construct(1, category)
      << std::string(buffer.get(), static_cast<std::size_t>(n));
    return true;
  }
  catch (...)
  {
    return false;
  }
}

#define CORVAN_CLOG_WRAPPER(name, level)                    \
  extern "C" bool name(const char *category, const char *format, ...) \
  {                                                         \
    va_list args;                                           \
    va_start(args, format);                                 \
    const bool r = clog(level, category, format, args);     \
    va_end(args);                                           \
    return r;                                               \
  }

CORVAN_CLOG_WRAPPER(clog_error, el::Level::Error)
CORVAN_CLOG_WRAPPER(clog_warning, el::Level::Warning)
CORVAN_CLOG_WRAPPER(clog_info, el::Level::Info)
CORVAN_CLOG_WRAPPER(clog_debug, el::Level::Debug)
CORVAN_CLOG_WRAPPER(clog_trace, el::Level::Trace)

bool console_no_color()
{
  static const bool no_color = no_color_from_environment();
  return no_color;
}

bool console_is_tty()
{
  static const bool tty = platform::stdout_is_terminal();
  return tty;
}

void console_set_color(int color, bool bright)
{
  if (!console_is_tty() || console_no_color())
    return;
  const int attribute = console_palette_attribute(color, bright);
  if (attribute >= 0)
    platform::write_text_attribute(std::cout, attribute);
}

void console_reset_color()
{
  if (!console_is_tty() || console_no_color())
    return;
  platform::write_text_attribute(std::cout, 7);
}

bool enable_console_virtual_terminal()
{
  return platform::enable_virtual_terminal_output();
}
