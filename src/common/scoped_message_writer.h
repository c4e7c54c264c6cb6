// A message for the user: streamed into, then logged and printed (in colour
// on a terminal) with a newline when the writer goes out of scope.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "easylogging++.h"
#include "misc_log_ex.h"

namespace tools
{
  class scoped_message_writer
  {
  public:
    scoped_message_writer(int color = larch::console_color_default, bool bright = false,
                          std::string prefix = std::string(), el::Level log_level = el::Level::Info);
    scoped_message_writer(scoped_message_writer &&rhs);
    scoped_message_writer(const scoped_message_writer &) = delete;
    scoped_message_writer &operator=(const scoped_message_writer &) = delete;
    scoped_message_writer &operator=(scoped_message_writer &&) = delete;
    ~scoped_message_writer();

    // Shown on the console and left out of the log file, for a message that
    // echoes what was typed: a line that names no command may be a secret.
    scoped_message_writer &console_only()
    {
      m_log_copy = false;
      return *this;
    }

    template <typename T> scoped_message_writer &operator<<(const T &value)
    {
      m_oss << value;
      return *this;
    }

  private:
    bool m_flush;
    bool m_log_copy;
    std::ostringstream m_oss;
    int m_color;
    bool m_bright;
    el::Level m_log_level;
  };

  inline scoped_message_writer msg_writer(int color = larch::console_color_default)
  {
    return scoped_message_writer(color, false, std::string(), el::Level::Info);
  }

  inline scoped_message_writer success_msg_writer(bool color = false)
  {
    return scoped_message_writer(color ? larch::console_color_green : larch::console_color_default, false,
                                 std::string(), el::Level::Info);
  }

  scoped_message_writer fail_msg_writer();

  // How many messages at error level (the fail writer's) this process has
  // shown. Many commands report a failure only by such a line and still
  // return as handled: two readings around a command tell whether it failed.
  uint64_t error_messages_shown();
}
