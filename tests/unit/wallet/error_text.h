// The message of the exception of kind E that `f` throws, or "(no error)":
// a failure's text is what the user sees, so tests compare it whole.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace wallet_test
{
  template <class E = std::exception>
  std::string error_text(const std::function<void()> &f)
  {
    try
    {
      f();
    }
    catch (const E &e)
    {
      return e.what();
    }
    return "(no error)";
  }
}
