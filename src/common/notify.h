// A program to start on an event: a path and its arguments, some holding
// tags (such as "%s") that each event replaces with its own values.
#pragma once

#include <string>
#include <vector>

namespace tools
{
  class Notify
  {
  public:
    // Items are separated by runs of spaces and tabs; there is no quoting.
    // Throws std::runtime_error for a missing command text or program.
    explicit Notify(const char *command);

    // Pairs of tag and value, ended by a null tag. Each value stays inside
    // the argument that held its tag, whatever characters it contains.
    int notify(const char *tag, const char *s, ...) const;

  private:
    std::string filename;
    std::vector<std::string> args;
  };
}
