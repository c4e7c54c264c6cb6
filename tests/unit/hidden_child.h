// A test program's own hidden test, run as a child program. A child forked
// from a program whose compute threads have started inherits their pool
// without the threads and waits on them for ever, so the child starts afresh
// and reads what to do from its environment.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace test_child
{
  // `test` names one DISABLED_ test of `program`, which is this very
  // program; false when the child could not be run.
  inline bool run_hidden_test(const std::string &program, const std::string &test,
                              const std::vector<std::string> &environment, std::string &output, int &code)
  {
    return platform::run_with_pipes("/proc/self/exe",
                                    {program, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"},
                                    environment, "", output, code);
  }
}
