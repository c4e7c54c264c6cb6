#pragma once

#include <string>
#include <vector>

namespace tools
{
  // Starts `filename` with `args` as its argument vector (args[0] the program
  // name), with no shell in between. Without wait: 0 once started. With
  // wait: the child's exit code. -1 on any failure.
  int spawn(const char *filename, const std::vector<std::string> &args, bool wait);
}
