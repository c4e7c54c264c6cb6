/*
 * Turns a command line into a program path and argument list once, then starts that program for
 * each event with the event's values filled in. Splitting happens before any value is known, so a
 * value containing blanks cannot become several arguments. Each call works on a copy, leaving the
 * stored arguments ready for the next event.
 */
#include "common/notify.h"

#include <cstdarg>
#include <stdexcept>

#include "common/spawn.h"
#include "file_io_utils.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "notify"

namespace
{
  void replace_all(std::string &item, const std::string &tag, const std::string &value)
  {
    // An empty tag matches at every position, so the loop would never end.
    if (tag.empty())
      return;
    std::string::size_type pos = 0;
    while ((pos = item.find(tag, pos)) != std::string::npos)
    {
      item.replace(pos, tag.size(), value);
      // Stepping over the inserted value keeps a value that contains its own tag from being
      // replaced again.
      pos += value.size();
    }
  }
}

namespace tools
{
  Notify::Notify(const char *command)
  {
    if (!command)
    {
      MERROR("Null spec");
      throw std::runtime_error("Null spec");
    }
    const std::string s(command);
    std::string::size_type start = 0;
    for (;;)
    {
      const std::string::size_type pos = s.find_first_of(" \t", start);
      args.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
      if (pos == std::string::npos)
        break;
      start = s.find_first_not_of(" \t", pos);
      if (start == std::string::npos)
      {
        // Blanks at the end of the command yield one last, empty argument.
        args.push_back(std::string());
        break;
      }
    }
    if (args.empty())
    {
      MERROR("Failed to parse spec");
      throw std::runtime_error("Failed to parse spec");
    }
    if (s.find_first_of("'\"\\") != std::string::npos)
      MWARNING("A notification spec contains a quote or backslash: note that these are handled verbatim, which may not be the intent");
    filename = args[0];
    if (!larch::file_io_utils::file_exists(filename))
    {
      MERROR("File not found: " << filename);
      throw std::runtime_error("File not found: " + filename);
    }
  }

  int Notify::notify(const char *tag, const char *s, ...) const
  {
    std::vector<std::string> items = args;
    va_list ap;
    va_start(ap, s);
    while (tag)
    {
      // Pairs apply in order, so a later tag is also replaced inside values inserted earlier.
      const std::string t(tag), v(s ? s : "");
      for (std::string &item : items)
        replace_all(item, t, v);
      // The value is fetched only after a non-null tag; the list must end with a null of pointer
      // type.
      tag = va_arg(ap, const char *);
      if (tag)
        s = va_arg(ap, const char *);
    }
    va_end(ap);
    return spawn(filename.c_str(), items, false);
  }
}
