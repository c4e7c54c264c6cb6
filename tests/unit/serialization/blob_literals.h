// Byte strings written as lists of byte values, for the known-answer tests of
// the binary formats.
#pragma once

#include <initializer_list>
#include <string>

namespace blob_literals
{
  inline std::string bytes(std::initializer_list<int> list)
  {
    std::string s;
    for (int b : list)
      s.push_back(static_cast<char>(b));
    return s;
  }
}
