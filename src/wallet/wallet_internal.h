#pragma once

#include <chrono>
#include <string>

namespace tools
{
  //! How long one daemon request may take: a node answering a large block
  //! range or a busy pool can be slow without being gone.
  inline constexpr std::chrono::milliseconds rpc_timeout{210000};

  //! A status query that fails counts as "no file": whoever goes on then fails
  //! later, when the file is written, rather than on a guess.
  bool file_present(const std::string &name);
}

namespace mms
{
  //! The message store's texts, in their translation context.
  const char *tr(const char *str);
}
