#pragma once

#include <string>

namespace larch
{
  class console_handlers_binder;
}

namespace cryptonote
{
  //! The format with its one "%s" replaced; the shell's translated formats
  //! hold exactly one.
  std::string format_one(const char *format, const std::string &value);

  //! "usage: <usage>" as a failure line.
  void print_usage(const char *usage);

  //! The console loop's prompt printer. Before the loop has started (a refresh
  //! during start-up, the idle thread mining) there is no prompt to print, and
  //! that is no reason to fail.
  void reprint_prompt(larch::console_handlers_binder &binder);
}
