// Error records and log-and-throw refusals of the portable storage.
//
// Message texts are built by plain concatenation, never through a stream: the
// program runs under the user's locale and a refusal text must not grow digit
// separators or a decimal comma.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>

#include "misc_log_ex.h"

namespace larch
{
namespace serialization
{
  // The category of a refused conversion whose caller names none. A category
  // passed in its place must live as long as the program: a storage keeps the
  // pointer, not a copy.
  constexpr const char default_log_category[] = "default";

namespace detail
{
  inline void append_text(std::string& out, const std::string& s) { out += s; }
  inline void append_text(std::string& out, const char* s) { out += s; }
  inline void append_text(std::string& out, char c) { out += c; }
  template<class T>
  std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, char>::value && !std::is_same<T, bool>::value>
  append_text(std::string& out, T v)
  {
    if constexpr (std::is_signed<T>::value)
      out += std::to_string(static_cast<long long>(v));
    else
      out += std::to_string(static_cast<unsigned long long>(v));
  }

  template<class... Args>
  std::string concat(const Args&... args)
  {
    std::string out;
    (append_text(out, args), ...);
    return out;
  }
}
}
}

// One error record under the given category; the text is built only when the
// record is let through.
#define LARCH_PS_LOG_CAT(cat, ...) MCERROR(cat, ::larch::serialization::detail::concat(__VA_ARGS__))

// Templates log under the default category in force where their header is included.
#define LARCH_PS_LOG(...) LARCH_PS_LOG_CAT(CORVAN_DEFAULT_LOG_CATEGORY, __VA_ARGS__)

// Log the refusal, then throw it with the same text.
#define LARCH_PS_THROW_CAT(cat, ...)                                                      \
  do                                                                                      \
  {                                                                                       \
    std::string larch_ps_msg_ = ::larch::serialization::detail::concat(__VA_ARGS__);      \
    LARCH_PS_LOG_CAT(cat, larch_ps_msg_);                                                 \
    throw std::runtime_error(larch_ps_msg_);                                              \
  } while (0)

#define LARCH_PS_THROW(...) LARCH_PS_THROW_CAT(CORVAN_DEFAULT_LOG_CATEGORY, __VA_ARGS__)
