// Starting programs from an argument vector. Nothing here goes through a
// shell: every element reaches the program as exactly one argument.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform
{
  // Starts `path` with `args` as its argument vector (args[0] is the name the
  // program sees; `path` itself when args is empty), with this process's
  // environment, folder and standard streams; no other descriptor of ours
  // stays open in it. False with errno in `error`.
  bool start_process(const std::string &path, const std::vector<std::string> &args, int &pid, int &error);

  // Waits for the child to end. The exit code is the child's own, or 128 plus
  // the signal number when a signal ended it. False with errno on failure.
  bool wait_process(int pid, int &exit_code, int &error);

  // Collects the child's exit status on a thread of its own, so that a child
  // nobody waits for does not linger as a zombie.
  void reap_in_background(int pid);

  // Closes every descriptor from `first` through 65535, ignoring errors.
  void close_descriptors_from(int first);

  // Runs `path` with `args`, feeds `input` to its standard input and collects
  // its standard output until it ends. `environment` entries ("NAME=value")
  // are added to this process's environment, replacing same-named ones; a
  // "NAME=" entry with nothing after it removes the variable. For test
  // fixtures and tools that need a program's output.
  bool run_with_pipes(const std::string &path, const std::vector<std::string> &args,
                      const std::vector<std::string> &environment, const std::string &input,
                      std::string &output, int &exit_code);

  // Forks and runs `child` in the new process, whose return value becomes its
  // exit code; waits for it. For checks that need a second process holding
  // the same state as this one. -1 when the fork or the wait fails.
  int run_in_forked_child(int (*child)(void *), void *context);

  // The same, with the child's standard output going to `watch` as it
  // arrives, in pieces of any size; when `watch` returns false the child is
  // killed (SIGKILL) at once. For checks that interrupt a process at a point
  // it announces.
  int run_in_forked_child_watched(int (*child)(void *), void *context,
                                  const std::function<bool(const std::string &)> &watch);
}
