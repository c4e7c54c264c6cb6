// Where the tests find their helper programs and committed data. Neither path
// is compiled in, so a test's object file does not depend on where the tree or
// the build folder lies, and a clone elsewhere reuses the compiler cache.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/executable.h"

namespace corvan_test
{
  // The folder of the running test executable: the helper programs are built
  // beside it.
  inline std::string bin_dir()
  {
    char path[4096];
    const std::size_t length = platform::executable_path(path, sizeof(path));
    const std::string exe(path, length);
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
      throw std::runtime_error("the test executable's folder is unknown");
    return exe.substr(0, slash);
  }

  // tests/data of the source tree, which the build records beside the tests.
  inline std::string data_dir()
  {
    std::ifstream f(bin_dir() + "/corvan_test_data_dir");
    std::string dir;
    if (!std::getline(f, dir) || dir.empty())
      throw std::runtime_error("bin/corvan_test_data_dir is missing: configure the build again");
    return dir;
  }
}
