// The argument vector and environment of a program about to be started, in
// the form that posix_spawn and exec take. Everything is built before a fork:
// between fork and exec a child of a threaded process may only make plain
// system calls.
#pragma once

#include <string>
#include <vector>

namespace platform
{
  namespace detail
  {
    // args[0] is the name the program sees; `path` itself when args is empty.
    // The pointers point into the strings given, which must outlive them.
    std::vector<char *> as_argv(const std::string &path, const std::vector<std::string> &args);

    // This process's environment with `changes` ("NAME=value") applied: a
    // same-named entry is replaced, and "NAME=" with nothing after it removes
    // the variable.
    std::vector<std::string> merged_environment(const std::vector<std::string> &changes);

    // Null-terminated pointers into `env`, which must outlive them.
    std::vector<char *> as_envp(std::vector<std::string> &env);
  }
}
