#include "misc_log_ex.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>

#include "log_rotation.h"
#include "platform/files.h"
#include "string_tools.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "logging"

namespace
{
  const char default_log_format[] = "%datetime{%Y-%M-%d %H:%m:%s.%g}\t%thread\t%level\t%logger\t%loc\t%msg";

  const char *const presets[] = {
    ("*:WARNING,net:FATAL,net.http:FATAL,net.ssl:FATAL,net.p2p:FATAL,net.cn:FATAL,daemon.rpc:FATAL,global:INFO,"
     "verify:FATAL,serialization:FATAL,daemon.rpc.payment:ERROR,stacktrace:INFO,logging:INFO,msgwriter:INFO"),
    "*:INFO,global:INFO,stacktrace:INFO,logging:INFO,msgwriter:INFO,perf.*:DEBUG",
    "*:DEBUG",
    "*:TRACE,*.dump:DEBUG",
    "*:TRACE",
  };

  std::atomic<std::uint32_t> fallback_stamp_counter{0};

  struct rotation_settings
  {
    std::string base;
    std::size_t max_files = 0;
  };
  std::mutex g_rotation_mutex;
  rotation_settings g_rotation;

  std::string rotation_stamp(std::time_t now)
  {
    char buffer[200];
    std::tm tm;
    if (gmtime_r(&now, &tm) && std::strftime(buffer, sizeof(buffer), "%Y-%m-%d-%H-%M-%S", &tm) > 0)
    {
      buffer[sizeof(buffer) - 1] = 0;
      return buffer;
    }
    std::snprintf(buffer, sizeof(buffer), "part-%u", static_cast<unsigned>(++fallback_stamp_counter));
    buffer[sizeof(buffer) - 1] = 0;
    return buffer;
  }

  // A copy rolled within the same second as an earlier one (or after an
  // earlier run's "-part-N") would get the same name, and the rename would
  // replace that copy with its log text: the later one takes the first free
  // "-1", "-2", ... after the stamp instead. A name whose state cannot be read
  // is taken as it is; the rename then tells.
  std::string free_rolled_name(const std::string &first)
  {
    namespace fs = boost::filesystem;
    std::string name = first;
    for (unsigned long long sequence = 1;; ++sequence)
    {
      boost::system::error_code ec;
      const fs::file_type type = fs::symlink_status(name, ec).type();
      if (type == fs::file_not_found || type == fs::status_error)
        return name;
      name = first + "-" + std::to_string(sequence);
    }
  }

  bool all_digits(const std::string &text, std::size_t from, std::size_t to)
  {
    return from < to && std::all_of(text.begin() + from, text.begin() + to, [](char c) { return c >= '0' && c <= '9'; });
  }

  // Where a rolled copy stands among its kind: its stamp, then the number
  // that set it apart from earlier copies of the same stamp (0 for none).
  struct rolled_copy
  {
    std::time_t written;
    std::string stamp;
    unsigned long long sequence;
    boost::filesystem::path path;

    bool operator<(const rolled_copy &other) const
    {
      if (written != other.written)
        return written < other.written;
      if (stamp != other.stamp)
        return stamp < other.stamp;
      return sequence < other.sequence;
    }
  };

  // A rolled copy of `prefix` is prefix + "-YYYY-MM-DD-hh-mm-ss" (or the
  // "-part-N" fall-back), perhaps followed by "-" and the number that
  // free_rolled_name gave it, and nothing else: a wallet's "w.keys" beside a
  // log "w" is no rolled copy and must never be pruned.
  bool read_rolled_copy(const std::string &name, const std::string &prefix, std::string &stamp,
                        unsigned long long &sequence)
  {
    if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '-')
      return false;
    const std::size_t start = prefix.size() + 1;
    std::size_t end = std::string::npos;
    static const char pattern[] = "dddd-dd-dd-dd-dd-dd";
    const std::size_t pattern_size = sizeof(pattern) - 1;
    if (name.size() >= start + pattern_size)
    {
      bool match = true;
      for (std::size_t i = 0; i < pattern_size && match; ++i)
      {
        const char c = name[start + i];
        match = pattern[i] == 'd' ? (c >= '0' && c <= '9') : c == '-';
      }
      if (match)
        end = start + pattern_size;
    }
    if (end == std::string::npos && name.compare(start, 5, "part-") == 0)
    {
      end = name.find('-', start + 5);
      if (end == std::string::npos)
        end = name.size();
      if (!all_digits(name, start + 5, end))
        return false;
    }
    if (end == std::string::npos)
      return false;
    stamp = name.substr(start, end - start);
    sequence = 0;
    if (end == name.size())
      return true;
    if (name[end] != '-' || !all_digits(name, end + 1, name.size()) || name.size() - end - 1 > 19)
      return false;
    sequence = std::stoull(name.substr(end + 1));
    return true;
  }

  std::string quoted(const boost::filesystem::path &p)
  {
    std::ostringstream s;
    s << p;
    return s.str();
  }
}

const char *clog_preset(int level) noexcept
{
  return level >= 0 && level <= 4 ? presets[level] : nullptr;
}

void rotate_log_file(const char *current_file_name, std::size_t)
{
  rotate_log_file_at(current_file_name, std::time(nullptr));
}

void rotate_log_file_at(const char *current_file_name, std::time_t now)
{
  rotation_settings settings;
  {
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    settings = g_rotation;
  }
  const std::string rolled = free_rolled_name(settings.base + "-" + rotation_stamp(now));
  if (std::rename(current_file_name, rolled.c_str()) != 0)
    return;
  // The library opens the live file again by its name: found in place, the
  // file keeps its owner-only mode.
  platform::make_owner_only_file(current_file_name);
  if (settings.max_files == 0)
    return;

  namespace fs = boost::filesystem;
  const fs::path base(settings.base);
  const fs::path folder = base.has_parent_path() ? base.parent_path() : fs::path(".");
  const std::string prefix = base.filename().string();

  std::vector<rolled_copy> found;
  boost::system::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
  {
    rolled_copy copy{0, {}, 0, it->path()};
    if (read_rolled_copy(copy.path.filename().string(), prefix, copy.stamp, copy.sequence))
      found.push_back(std::move(copy));
  }
  if (found.size() < settings.max_files)
    return;

  for (rolled_copy &copy : found)
  {
    boost::system::error_code time_ec;
    copy.written = fs::last_write_time(copy.path, time_ec);
    if (time_ec)
    {
      MERROR("Failed to get timestamp from " << quoted(copy.path) << ": " << time_ec.category().name() << ":"
                                              << time_ec.value());
      copy.written = now;
    }
  }
  // Equal times (files rolled within one second) fall back to the stamp,
  // which sorts in time order too, and then to the number that set a later
  // copy of the same stamp apart.
  std::sort(found.begin(), found.end());

  // max_files - 1 rolled copies stay; with the live file reopened next that is max_files.
  const std::size_t remove = found.size() - settings.max_files + 1;
  for (std::size_t i = 0; i < remove; ++i)
  {
    const fs::path &p = found[i].path;
    try
    {
      boost::system::error_code remove_ec;
      fs::remove(p, remove_ec);
      if (remove_ec)
        MERROR("Failed to remove " << quoted(p) << ": " << remove_ec.category().name() << ":" << remove_ec.value());
    }
    catch (const std::exception &e)
    {
      MERROR("Failed to remove " << quoted(p) << ": " << e.what());
    }
  }
}

void clog_configure(const std::string &filename_base, bool console, std::size_t max_log_file_size, std::size_t max_log_files)
{
  el::Configurations c;
  // The start-up's first configuration has no file yet; the library would
  // complain on standard error, once per level, about an empty file name.
  if (!filename_base.empty())
  {
    c.setGlobally(el::ConfigurationType::Filename, filename_base);
    // Even the default level's lines tell which outputs the wallet received
    // and spent, so the file is its owner's alone, as the wallet's other
    // files are. The library opens it by name and keeps the mode of a file
    // it finds; its rolled copies are this file renamed. A reader who opened
    // the file before the mode was narrowed would keep reading, so the file
    // exists owner-only before the library's first open.
    const boost::filesystem::path file(filename_base);
    boost::system::error_code ec;
    if (file.has_parent_path())
      boost::filesystem::create_directories(file.parent_path(), ec);
    platform::make_owner_only_file(filename_base);
  }
  c.setGlobally(el::ConfigurationType::ToFile, filename_base.empty() ? "false" : "true");
  const char *format = std::getenv("CORVAN_LOG_FORMAT");
  c.setGlobally(el::ConfigurationType::Format, format ? format : default_log_format);
  c.setGlobally(el::ConfigurationType::ToStandardOutput, console ? "true" : "false");
  c.setGlobally(el::ConfigurationType::MaxLogFileSize, std::to_string(max_log_file_size));
  el::Loggers::setDefaultConfigurations(c, true);

  el::Loggers::addFlag(el::LoggingFlag::HierarchicalLogging);
  el::Loggers::addFlag(el::LoggingFlag::CreateLoggerAutomatically);
  el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
  el::Loggers::addFlag(el::LoggingFlag::ColoredTerminalOutput);
  el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
  // With hierarchical logging the library compares each record with its own
  // threshold, which starts above every level; our category rules decide.
  el::Loggers::setLoggingLevel(el::Level::Global);

  {
    std::lock_guard<std::mutex> lock(g_rotation_mutex);
    g_rotation.base = filename_base;
    g_rotation.max_files = max_log_files;
  }
  el::Helpers::installPreRollOutCallback(rotate_log_file);
  el::ext::install_dispatch();
  el::ext::Loggers::setFilenameCommonPrefix(el::ext::source_tree_prefix());

  const char *logs = std::getenv("CORVAN_LOGS");
  clog_set_log(logs ? logs : presets[0]);
  enable_console_virtual_terminal();
}

std::string clog_default_log_path(const char *default_filename)
{
  std::string name = larch::string_tools::current_module_name();
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos)
    name.erase(dot);
  name = name.empty() ? std::string(default_filename) : name + ".log";
  return (boost::filesystem::path(larch::string_tools::current_module_folder()) / name).string();
}

void clog_set_log(const char *log)
{
  if (!*log)
  {
    clog_set_categories("");
    return;
  }
  char *end = nullptr;
  const long value = std::strtol(log, &end, 10);
  const std::uint32_t level = static_cast<std::uint32_t>(value);
  if (*end == 0)
  {
    if (level <= 4)
      clog_set_categories(presets[level]);
    else
      MERROR("Invalid numerical log level: " << log);
    return;
  }
  if (*end == ',')
  {
    std::string rules = level <= 4 ? presets[level] : "";
    rules += end;
    clog_set_categories(rules.c_str());
    return;
  }
  clog_set_categories(log);
}

void clog_set_categories(const char *categories)
{
  std::string rules;
  if (categories[0] == '+')
  {
    rules = el::ext::Loggers::getCategories();
    const char *rest = categories + 1;
    if (*rest)
    {
      if (!rules.empty())
        rules += ",";
      rules += rest;
    }
  }
  else if (categories[0] == '-')
  {
    rules = el::ext::Loggers::getCategories();
    const std::string rest = categories + 1;
    std::size_t start = 0;
    while (start < rest.size())
    {
      std::size_t comma = rest.find(',', start);
      if (comma == std::string::npos)
        comma = rest.size();
      if (comma > start)
      {
        const std::string piece = rest.substr(start, comma - start);
        const std::size_t at = rules.find(piece);
        if (at != std::string::npos)
          rules.erase(at, piece.size());
      }
      start = comma + 1;
    }
  }
  else
    rules = categories;

  el::ext::Loggers::setCategories(rules.c_str(), true);
  MINFO("New log categories: " << el::ext::Loggers::getCategories());
}

void clog_set_level(int level)
{
  clog_set_categories(level >= 0 && level <= 4 ? presets[level] : "");
}

std::string clog_current_categories()
{
  return el::ext::Loggers::getCategories();
}
